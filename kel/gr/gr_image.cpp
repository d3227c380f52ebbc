// Image objects: capture from a device, crop, plot and paint into a port.
#include <cstring>

#include "kel/gr/gr_image.h"
#include "kel/gr/gr_internal.h"

namespace grimage {

// Resetting the whole bitmap record leaves baseAddr null, the sign for "no Kel bits" that
// GrImageIsEmpty and the drawing code test.
void KelBitsFree(TYgrImage* image) {
    if (image->kelBits.baseAddr != nullptr) GrMemFree(image->kelBits.baseAddr, "TYgrImage bits");
    image->kelBits = TYgrBitMap{};
}

// Empties the image of both its parts but keeps the object, its mark and its size fields, so it
// can be filled again.
void PartsFree(TYgrImage* image) {
    KelBitsFree(image);
    if (image->gdi != nullptr) GrImageGdiFree(1, image->gdi);
    image->gdi = nullptr;
}

// Colour table of a device's bitmap: set bits black for 1 bit, the palette for 8.
void DeviceColors(int bitsPixel, std::uint32_t* colors) {
    // At 1 bit just the first two entries are set; the rest of the table stays as it was.
    if (bitsPixel == 1) {
        colors[0] = 0xFFFFFF;
        colors[1] = 0x000000;
        return;
    }
    for (unsigned i = 0; i < 256; ++i) colors[i] = GrPalRgb(i);
}

// Paints Kel bits (1 or 8 bits per pixel with a colour table) into a new surface part.
KelErr GdiFromKelBits(const TYgrBitMap& bits, const std::uint32_t* colors, TYgrImageGdi** out) {
    const int w = bits.bounds.right - bits.bounds.left;
    const int h = bits.bounds.bottom - bits.bounds.top;
    TYgrImageGdi* part = nullptr;
    // The part belongs to this function until it is stored in *out, so the failure path below has
    // to free it.
    KelErr err = GrImageGdiAlloc(&part, w, h);
    if (err != KEL_OK) return err;
    GdiDc* dc = GdiCreateCompatibleDc(part->dc);
    GdiBitmapInfo info{};
    info.headerSize = 40;
    info.width = w;
    // Top-down, like the Kel rows, so that y names the same row in both buffers during the copy.
    info.height = -h;
    info.planes = 1;
    info.bitCount = bits.bitsPixel;
    const int n = bits.bitsPixel == 1 ? 2 : 256;
    for (int i = 0; i < n; ++i) {
        info.colors[i] = GdiRgbQuad{static_cast<std::uint8_t>(colors[i]), static_cast<std::uint8_t>(colors[i] >> 8),
                                    static_cast<std::uint8_t>(colors[i] >> 16), 0};
    }
    void* mem = nullptr;
    GdiObject* dib = dc != nullptr ? GdiCreateDibSection(dc, &info, &mem) : nullptr;
    if (dib == nullptr) {
        if (dc != nullptr) GdiDeleteDc(dc);
        GrImageGdiFree(1, part);
        return GR_ERR_DIB;
    }
    const int dibRow = ((w * bits.bitsPixel + 31) / 32) * 4;
    // The two row lengths may be padded differently, so the shorter one is copied. At 8 bits and
    // width 10 a DIB row has ((80 + 31) / 32) * 4 = 12 bytes; from a Kel row of 10 bytes, 10 are
    // copied and neither buffer is overrun.
    const int copy = dibRow < bits.rowBytes ? dibRow : bits.rowBytes;
    for (int y = 0; y < h; ++y) {
        std::memcpy(static_cast<std::uint8_t*>(mem) + static_cast<std::ptrdiff_t>(y) * dibRow,
                    bits.baseAddr + static_cast<std::ptrdiff_t>(y) * bits.rowBytes, static_cast<std::size_t>(copy));
    }
    GdiObject* old = GdiSelectObject(dc, dib);
    // The blit translates the indexes through the DIB's colour table into the surface's own pixel
    // format, after which the DIB is no longer needed.
    GdiBitBlt(part->dc, 0, 0, w, h, dc, 0, 0, GDI_SRCCOPY);
    GdiSelectObject(dc, old);
    GdiDeleteObject(dib);
    GdiDeleteDc(dc);
    *out = part;
    return KEL_OK;
}

// The mark is set by GrImageAlloc and cleared by GrImageFree; the image functions test it before
// they use the other fields.
bool ImageOk(const TYgrImage* image) { return image != nullptr && image->mark == GR_IMAGE_MARK; }

}  // namespace grimage

KelErr GrImageAlloc(TYgrImage** out) {
    if (out == nullptr) return GR_ERR_NULL_PORT;
    void* p = nullptr;
    // Apart from the mark no field is set here, so the null part pointers of a new image depend on
    // this allocation being zeroed.
    const KelErr err = GrMemCalloc(sizeof(TYgrImage), "TYgrImage", &p);
    *out = static_cast<TYgrImage*>(p);
    if (err != KEL_OK) return err;
    (*out)->mark = GR_IMAGE_MARK;
    return KEL_OK;
}

KelErr GrImageFree(int, TYgrImage* image) {
    if (!grimage::ImageOk(image)) return GR_ERR_NULL_PORT;
    grimage::PartsFree(image);
    image->mark = 0;
    GrMemFree(image, "TYgrImage");
    return KEL_OK;
}

TYgrImage* GrImageGet(TYgrImage* image) { return grimage::ImageOk(image) ? image : nullptr; }

// An image counts as filled with either part alone; an image taken from a window device has just
// the surface part.
bool GrImageIsEmpty(const TYgrImage* image) {
    return image == nullptr || (image->gdi == nullptr && image->kelBits.baseAddr == nullptr);
}

// Makes a memory context with a screen-compatible bitmap selected into it. The caller owns the
// result and gives it back through GrImageGdiFree; on failure *out is null and nothing is kept.
KelErr GrImageGdiAlloc(TYgrImageGdi** out, int width, int height) {
    if (out == nullptr) return GR_ERR_NULL_PORT;
    *out = nullptr;
    void* p = nullptr;
    KelErr err = GrMemCalloc(sizeof(TYgrImageGdi), "TYgrImageGdi", &p);
    if (err != KEL_OK) return err;
    auto* part = static_cast<TYgrImageGdi*>(p);
    GdiDc* screen = GdiScreenDcGet();
    part->dc = GdiCreateCompatibleDc(screen);
    part->bitmap = part->dc != nullptr ? GdiCreateCompatibleBitmap(screen, width, height) : nullptr;
    GdiScreenDcRelease(screen);
    if (part->bitmap == nullptr) {
        if (part->dc != nullptr) GdiDeleteDc(part->dc);
        GrMemFree(part, "TYgrImageGdi");
        return GR_ERR_DIB;
    }
    // The context's original bitmap is remembered, because GrImageGdiFree must select it back
    // before it can delete ours.
    part->old = GdiSelectObject(part->dc, part->bitmap);
    *out = part;
    return KEL_OK;
}

KelErr GrImageGdiFree(int, TYgrImageGdi* part) {
    if (part == nullptr) return KEL_OK;
    if (part->dc != nullptr && part->old != nullptr) GdiSelectObject(part->dc, part->old);
    if (part->bitmap != nullptr) GdiDeleteObject(part->bitmap);
    if (part->dc != nullptr) GdiDeleteDc(part->dc);
    GrMemFree(part, "TYgrImageGdi");
    return KEL_OK;
}

// Replaces the image's contents with a copy of the whole device. A window device yields a surface
// part; a memory device yields Kel bits plus a surface part painted from them, so the picture can
// be drawn on both kinds of port.
KelErr GrImageFromDevice(TYgrImage* image, std::uint16_t deviceId) {
    if (!grimage::ImageOk(image)) return GR_ERR_NULL_PORT;
    TYgrDevBlk* dev = GrDevGet(deviceId);
    if (dev == nullptr) return GR_ERR_NO_DEVICE;
    // The old picture goes before the new one is taken, so a capture that fails from here on
    // leaves the image empty.
    grimage::PartsFree(image);
    const int w = dev->bitmap.bounds.right - dev->bitmap.bounds.left;
    const int h = dev->bitmap.bounds.bottom - dev->bitmap.bounds.top;
    image->width = static_cast<std::int16_t>(w);
    image->height = static_cast<std::int16_t>(h);
    image->bitsPixel = dev->bitmap.bitsPixel;
    if ((dev->flags & GR_DEVF_GDI) != 0) {
        if (dev->native == nullptr || dev->native->dc1 == nullptr) return GR_ERR_DIB;
        TYgrImageGdi* part = nullptr;
        KelErr err = GrImageGdiAlloc(&part, w, h);
        if (err != KEL_OK) return err;
        GdiBitBlt(part->dc, 0, 0, w, h, dev->native->dc1, 0, 0, GDI_SRCCOPY);
        image->gdi = part;
        return KEL_OK;
    }
    if (dev->bitmap.baseAddr == nullptr) return GR_ERR_NO_BITMAP;
    if (dev->bitmap.bitsPixel != 1 && dev->bitmap.bitsPixel != 8) return GR_ERR_DIB;
    const std::size_t size = static_cast<std::size_t>(dev->bitmap.rowBytes) * static_cast<std::size_t>(h);
    void* mem = nullptr;
    KelErr err = GrMemCalloc(size, "TYgrImage bits", &mem);
    if (err != KEL_OK) return err;
    std::memcpy(mem, dev->bitmap.baseAddr, size);
    // Depth and row length are taken over from the device, then the address is pointed at the
    // private copy and the bounds are moved to start at 0,0. Sharing the device's address would
    // make KelBitsFree release the device's memory.
    image->kelBits = dev->bitmap;
    image->kelBits.baseAddr = static_cast<std::uint8_t*>(mem);
    image->kelBits.bounds = TYgrRect{0, 0, static_cast<std::int16_t>(w), static_cast<std::int16_t>(h)};
    grimage::DeviceColors(dev->bitmap.bitsPixel, image->colors);
    err = grimage::GdiFromKelBits(image->kelBits, image->colors, &image->gdi);
    if (err != KEL_OK) {
        grimage::PartsFree(image);
        return GR_ERR_DIB;
    }
    return KEL_OK;
}

// Cuts the image down to rect, given in image coordinates from the top-left. The new parts are
// finished before the old ones are released, so a failed allocation leaves the image unchanged. A
// null rect keeps the whole picture.
KelErr GrImageCrop(TYgrImage* image, const TYgrRect* rect) {
    if (!grimage::ImageOk(image)) return GR_ERR_NULL_PORT;
    if (GrImageIsEmpty(image)) return GR_ERR_NO_BITMAP;
    if (rect == nullptr) return KEL_OK;
    const TYgrRect whole{0, 0, image->width, image->height};
    TYgrRect r;
    // Limits the cut to the picture: on a 100 by 80 image, a rectangle from 90,10 to 120,30 leaves
    // 10 by 20 pixels.
    if (GrRectSect(rect, &whole, &r) != KEL_OK) return GR_ERR_EMPTY;
    const int w = r.right - r.left, h = r.bottom - r.top;
    TYgrImageGdi* part = nullptr;
    if (image->gdi != nullptr) {
        KelErr err = GrImageGdiAlloc(&part, w, h);
        if (err != KEL_OK) return err;
        GdiBitBlt(part->dc, 0, 0, w, h, image->gdi->dc, r.left, r.top, GDI_SRCCOPY);
    }
    if (image->kelBits.baseAddr != nullptr) {
        const TYgrBitMap& old = image->kelBits;
        TYgrBitMap nb = old;
        nb.rowBytes = GrRowBytes(static_cast<std::int16_t>(w), old.bitsPixel);
        nb.bounds = TYgrRect{0, 0, static_cast<std::int16_t>(w), static_cast<std::int16_t>(h)};
        void* mem = nullptr;
        KelErr err = GrMemCalloc(static_cast<std::size_t>(nb.rowBytes) * static_cast<std::size_t>(h), "TYgrImage bits", &mem);
        if (err != KEL_OK) {
            // The new surface part is not attached to the image yet, so it has to be freed here.
            GrImageGdiFree(1, part);
            return err;
        }
        nb.baseAddr = static_cast<std::uint8_t*>(mem);
        // At 8 bits a pixel is one byte and r.left serves as a byte offset. Other depths go
        // through the bit copy, since a cut may start in the middle of a byte.
        if (old.bitsPixel == 8) {
            for (int y = 0; y < h; ++y) {
                std::memcpy(nb.baseAddr + static_cast<std::ptrdiff_t>(y) * nb.rowBytes,
                            old.baseAddr + static_cast<std::ptrdiff_t>(r.top + y) * old.rowBytes + r.left,
                            static_cast<std::size_t>(w));
            }
        } else {
            const TYgrRect dr{0, 0, static_cast<std::int16_t>(w), static_cast<std::int16_t>(h)};
            GrCopyBits1R0(nullptr, &old, &nb, &r, &dr, GR_MODE_COPY, &dr);
        }
        // old refers to image->kelBits itself, so this must come after the last read of the old
        // rows.
        grimage::KelBitsFree(image);
        image->kelBits = nb;
    }
    if (image->gdi != nullptr) GrImageGdiFree(1, image->gdi);
    image->gdi = part;
    image->width = static_cast<std::int16_t>(w);
    image->height = static_cast<std::int16_t>(h);
    return KEL_OK;
}

namespace grimage {

// Shared by GrImagePlot and GrImagePaint. A window port is served from the surface part, any other
// port from the Kel bits; an image that lacks the part needed gives GR_ERR_NO_BITMAP.
KelErr Draw(TYgrPort* port, const TYgrRect& target, TYgrImage* image, bool scaled) {
    if (!ImageOk(image)) return GR_ERR_NULL_PORT;
    if (GrImageIsEmpty(image)) return GR_ERR_NO_BITMAP;
    if (port == nullptr) return GR_ERR_NULL_PORT;
    TYgrDevBlk* dev = port->device;
    if (dev != nullptr && (dev->flags & GR_DEVF_GDI) != 0) {
        if (image->gdi == nullptr || dev->native == nullptr || dev->native->dc1 == nullptr) return GR_ERR_NO_BITMAP;
        // From port to surface coordinates: with bounds.left 10, a target at 30 is drawn at 20.
        const int x = target.left - port->portBits.bounds.left;
        const int y = target.top - port->portBits.bounds.top;
        if (!scaled) {
            // Unscaled drawing takes just the position from target; the size is the image's own.
            GdiBitBlt(dev->native->dc1, x, y, image->width, image->height, image->gdi->dc, 0, 0, GDI_SRCCOPY);
        } else {
            // Halftone mode averages source pixels when shrinking instead of dropping them. The
            // context is shared with other drawing on the device, so the former mode is put back
            // afterwards.
            const int old = GdiSetStretchBltMode(dev->native->dc1, GDI_HALFTONE);
            GdiStretchBlt(dev->native->dc1, x, y, target.right - target.left, target.bottom - target.top, image->gdi->dc, 0,
                          0, image->width, image->height, GDI_SRCCOPY);
            GdiSetStretchBltMode(dev->native->dc1, old);
        }
        return KEL_OK;
    }
    if (image->kelBits.baseAddr == nullptr) return GR_ERR_NO_BITMAP;
    // Clears the target first, because with a pen mode such as GR_MODE_OR the copy adds set bits
    // and would let the old contents show through.
    KelErr err = GrRectClear(port, &target);
    if (err != KEL_OK) return err;
    // The copy maps the full Kel bounds onto target, so scaling follows from the rectangle sizes
    // and the scaled flag is not consulted here.
    return GrBitsCopyZ(port, &image->kelBits, &port->portBits, &image->kelBits.bounds, &target, port->pnInfo.pnMode, 0);
}

}  // namespace grimage

KelErr GrImagePlot(TYgrPort* port, std::int16_t x, std::int16_t y, TYgrImage* image) {
    if (!grimage::ImageOk(image)) return GR_ERR_NULL_PORT;
    // The target has exactly the image's size: a 40 by 30 image at 5,6 covers 5,6 to 45,36. The
    // image is checked first because its width and height are read here.
    const TYgrRect target{x, y, static_cast<std::int16_t>(x + image->width), static_cast<std::int16_t>(y + image->height)};
    return grimage::Draw(port, target, image, false);
}

// Fits the whole image into rect, stretching each direction on its own, so the proportions are not
// preserved.
KelErr GrImagePaint(TYgrPort* port, const TYgrRect* rect, TYgrImage* image) {
    if (!grimage::ImageOk(image)) return GR_ERR_NULL_PORT;
    if (rect == nullptr) return GR_ERR_EMPTY;
    return grimage::Draw(port, *rect, image, true);
}
