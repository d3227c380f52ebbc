// The window device (device flag 0x4000) on platform/gdi, and the scaled bit
// copy into a port that glyphs, icons and images use.
#include <cstring>

#include "kel/gr/gr_internal.h"

namespace grdib {

// Undoes GrDibOpen for both memory contexts and copes with a half-made surface, since each handle
// is tested for null. GDI does not delete a bitmap that is still selected into a context, so the
// saved old object goes back first, then the bitmap is deleted, then its context.
void Release(TYgrDevBlkNative* n) {
    if (n->dc2 != nullptr) {
        if (n->oldDib != nullptr) GdiSelectObject(n->dc2, n->oldDib);
    }
    if (n->dib != nullptr) GdiDeleteObject(n->dib);
    if (n->dc2 != nullptr) GdiDeleteDc(n->dc2);
    if (n->dc1 != nullptr) {
        if (n->oldBitmap != nullptr) GdiSelectObject(n->dc1, n->oldBitmap);
    }
    if (n->bitmap != nullptr) GdiDeleteObject(n->bitmap);
    if (n->dc1 != nullptr) GdiDeleteDc(n->dc1);
    // Zeroed handles make a second Release do nothing, and let the drawing functions notice a
    // closed surface by their null tests on dc1.
    std::memset(n, 0, sizeof *n);
}

bool IsWindow(const TYgrDevBlk* dev) { return dev != nullptr && (dev->flags & GR_DEVF_GDI) != 0 && dev->native != nullptr; }

}  // namespace grdib

// Builds two surfaces of the device's size: dc1 with a screen-compatible bitmap that is drawn to,
// and dc2 with a 1-bit DIB that GrDibCopyBits uses as scratch space. The native block must already
// be attached to the device.
KelErr GrDibOpen(TYgrDevBlk* dev) {
    if (!grdib::IsWindow(dev)) return GR_ERR_NO_DEVICE;
    TYgrDevBlkNative* n = dev->native;
    const int w = dev->bitmap.bounds.right - dev->bitmap.bounds.left;
    const int h = dev->bitmap.bounds.bottom - dev->bitmap.bounds.top;
    GdiDc* screen = GdiScreenDcGet();
    n->dc1 = GdiCreateCompatibleDc(screen);
    // Made from the screen context, not from dc1: a fresh memory context holds a monochrome
    // bitmap, so a bitmap compatible with it would be monochrome too.
    n->bitmap = n->dc1 != nullptr ? GdiCreateCompatibleBitmap(screen, w, h) : nullptr;
    if (n->bitmap != nullptr) n->oldBitmap = GdiSelectObject(n->dc1, n->bitmap);
    if (n->dc1 != nullptr) dev->bitmap.bitsPixel = static_cast<std::uint8_t>(GdiGetDeviceCaps(n->dc1, GDI_BITSPIXEL));
    GdiScreenDcRelease(screen);
    n->dc2 = n->dc1 != nullptr ? GdiCreateCompatibleDc(n->dc1) : nullptr;
    // DIB rows are padded to whole 32-bit words. A width of 100 gives (131 / 32) * 4 = 16 bytes.
    n->dibRowBytes = static_cast<std::int16_t>(((w + 31) / 32) * 4);
    if (n->dc2 != nullptr) {
        GdiBitmapInfo info{};
        info.headerSize = 40;
        info.width = w;
        // A negative height makes the DIB top-down, so row j starts at dibBits + j * dibRowBytes,
        // which GrDibCopyBits relies on.
        info.height = -h;
        info.planes = 1;
        info.bitCount = 1;
        info.compression = 0;
        info.sizeImage = static_cast<std::uint32_t>(n->dibRowBytes) * static_cast<std::uint32_t>(h);
        info.colors[0] = GdiRgbQuad{0xFF, 0xFF, 0xFF, 0};   // clear bits: white
        info.colors[1] = GdiRgbQuad{0, 0, 0, 0};            // set bits: black
        void* bits = nullptr;
        n->dib = GdiCreateDibSection(n->dc1, &info, &bits);
        n->dibBits = static_cast<std::uint8_t*>(bits);
        if (n->dib != nullptr) n->oldDib = GdiSelectObject(n->dc2, n->dib);
    }
    // A surface that could not be made fails the creation (nothing half-made stays).
    if (n->dc1 == nullptr || n->bitmap == nullptr || n->dc2 == nullptr || n->dib == nullptr) {
        grdib::Release(n);
        return GR_ERR_DIB;
    }
    return KEL_OK;
}

// Frees what the native block holds but not the block itself. A device that is no window device
// counts as closed already.
KelErr GrDibClose(TYgrDevBlk* dev) {
    if (!grdib::IsWindow(dev)) return KEL_OK;
    grdib::Release(dev->native);
    return KEL_OK;
}

// Sets the clip region of the window surface; a null rect selects the port's own clipRect. A port
// without an open window surface is left alone and gives KEL_OK.
KelErr GrDibClipSet(TYgrPort* port, const TYgrRect* rect) {
    if (port == nullptr || !grdib::IsWindow(port->device)) return KEL_OK;
    TYgrDevBlkNative* n = port->device->native;
    if (n->dc1 == nullptr) return KEL_OK;
    const TYgrRect r = rect != nullptr ? *rect : port->clipRect;
    const int ox = port->portBits.bounds.left;
    const int oy = port->portBits.bounds.top;
    // Port coordinates become surface coordinates by taking off the origin of the port's bounds:
    // with bounds.left 10, a clip edge at 25 lands at 15.
    GdiObject* rgn = GdiCreateRectRgn(r.left - ox, r.top - oy, r.right - ox, r.bottom - oy);
    if (rgn == nullptr) return GR_ERR_DIB;
    GdiSelectClipRgn(n->dc1, rgn);
    // GDI keeps its own copy of a selected clip region, so this handle can go at once.
    GdiDeleteObject(rgn);
    return KEL_OK;
}

KelErr GrGdiClipSet(TYgrPort* port, const TYgrRect* rect) { return GrDibClipSet(port, rect); }

KelErr GrDibPatFill(TYgrPort* port, const TYgrRect* rect, std::uint32_t, const std::uint8_t* pattern) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (!grdib::IsWindow(port->device) || rect == nullptr) return GR_ERR_NO_BITMAP;
    TYgrDevBlkNative* n = port->device->native;
    if (n->dc1 == nullptr) return GR_ERR_NO_BITMAP;
    // Solid fills only: an empty first row paints the background, any other the foreground.
    const bool empty = pattern != nullptr && pattern[0] == 0x00 && pattern[1] == 0x00;
    // Without a pattern the fill counts as non-empty and takes the foreground colour.
    GdiObject* brush = GdiCreateSolidBrush(GrRgbToColorRef(empty ? port->bkColorI : port->fgColorI));
    if (brush == nullptr) return GR_ERR_DIB;
    GdiFillRect(n->dc1, rect->left, rect->top, rect->right, rect->bottom, brush);
    GdiDeleteObject(brush);
    return KEL_OK;
}

KelErr GrDibCopyBits(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                     const TYgrRect* dstRect, std::uint32_t mode, const TYgrRect*) {
    // Works in two steps: the source bits are copied unscaled into the scratch DIB, then the DIB
    // is stretched onto dc1. The last parameter is ignored here; clipping comes from the region
    // that GrDibClipSet selected into dc1.
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (mode != GR_MODE_COPY && mode != GR_MODE_OR) return GR_ERR_MODE;
    if (src == nullptr || srcRect == nullptr || dstRect == nullptr || !grdib::IsWindow(port->device)) return KEL_OK;
    TYgrDevBlkNative* n = port->device->native;
    const int sw = srcRect->right - srcRect->left;
    const int sh = srcRect->bottom - srcRect->top;
    // An empty source rectangle, or a source that is not 1 bit deep, draws nothing and still
    // reports success.
    if (sw <= 0 || sh <= 0 || src->baseAddr == nullptr || src->bitsPixel != 1) return KEL_OK;
    if (n->dibBits != nullptr) {
        // The source rectangle, bit for bit, into the DIB from its top-left
        // (limited to the DIB and to the source bitmap).
        const int dibW = port->device->bitmap.bounds.right - port->device->bitmap.bounds.left;
        const int dibH = port->device->bitmap.bounds.bottom - port->device->bitmap.bounds.top;
        const TYgrRect ext = GrBitsExtent(*src);
        // Source positions are counted from the bitmap's own top-left, as the extent test and the
        // row address below expect.
        const int sx0 = srcRect->left - src->bounds.left;
        const int sy0 = srcRect->top - src->bounds.top;
        for (int j = 0; j < sh && j < dibH; ++j) {
            const int sy = sy0 + j;
            std::uint8_t* drow = n->dibBits + static_cast<std::ptrdiff_t>(j) * n->dibRowBytes;
            for (int i = 0; i < sw && i < dibW; ++i) {
                const int sx = sx0 + i;
                bool set = false;
                // Pixels beyond the source extent are not read and count as clear, so a rectangle
                // that sticks out of the bitmap is filled up with background bits.
                if (sx >= ext.left && sx < ext.right && sy >= ext.top && sy < ext.bottom) {
                    const std::uint8_t* srow = src->baseAddr + static_cast<std::ptrdiff_t>(sy) * src->rowBytes;
                    // The leftmost pixel is the highest bit of a byte: sx = 10 reads byte 1 with
                    // mask 0x80 >> 2 = 0x20.
                    set = (srow[sx >> 3] & (0x80u >> (sx & 7))) != 0;
                }
                const std::uint8_t m = static_cast<std::uint8_t>(0x80u >> (i & 7));
                if (set) {
                    drow[i >> 3] |= m;
                } else {
                    // Clear bits must be written as well, because the DIB still holds the bits of
                    // the previous copy.
                    drow[i >> 3] &= static_cast<std::uint8_t>(~m);
                }
            }
        }
    }
    if (n->dc1 == nullptr || n->dc2 == nullptr) return KEL_OK;
    // Without a destination bitmap, dstRect is taken as surface coordinates already.
    const int ox = dst != nullptr ? dst->bounds.left : 0;
    const int oy = dst != nullptr ? dst->bounds.top : 0;
    const int dx = dstRect->left - ox;
    const int dy = dstRect->top - oy;
    const int dw = dstRect->right - dstRect->left;
    const int dh = dstRect->bottom - dstRect->top;
    if (mode == GR_MODE_OR) {
        GdiObject* brush = GdiCreateSolidBrush(GrRgbToColorRef(port->fgColorI));
        if (brush == nullptr) return GR_ERR_DIB;
        GdiObject* old = GdiSelectObject(n->dc1, brush);
        // This raster operation computes ((D ^ P) & S) ^ P: a white source pixel keeps the
        // destination, a black one takes the brush colour.
        GdiStretchBlt(n->dc1, dx, dy, dw, dh, n->dc2, 0, 0, sw, sh, GDI_PSDPXAX);
        // The brush has to leave the context before it can be deleted.
        GdiSelectObject(n->dc1, old);
        GdiDeleteObject(brush);
        return KEL_OK;
    }
    const std::uint32_t bk = port->bkColorI, fg = port->fgColorI;
    const GdiRgbQuad table[2] = {
        {static_cast<std::uint8_t>(bk), static_cast<std::uint8_t>(bk >> 8), static_cast<std::uint8_t>(bk >> 16), 0},
        {static_cast<std::uint8_t>(fg), static_cast<std::uint8_t>(fg >> 8), static_cast<std::uint8_t>(fg >> 16), 0},
    };
    // The stretch turns DIB bits into colours through this table: index 0 is the background, index
    // 1 the foreground. Entries are stored low byte first, so 0xFF8000 becomes {0x00, 0x80, 0xFF,
    // 0}.
    GdiSetDibColorTable(n->dc2, 0, 2, table);
    GdiStretchBlt(n->dc1, dx, dy, dw, dh, n->dc2, 0, 0, sw, sh, GDI_SRCCOPY);
    return KEL_OK;
}

// ---------------------------------------------------------------------------
// Bit copies into a port
// ---------------------------------------------------------------------------
KelErr GrBitsCopyZ(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                   const TYgrRect* dstRect, std::uint32_t zoomMode, std::uint32_t) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    GrCopyBitsFunc copy = nullptr;
    // The device's own copy routine has priority; a port without a device gets the memory routine
    // for its depth, 8 bits or else 1 bit.
    if (port->device != nullptr) {
        copy = port->device->copyBits;
    } else {
        copy = port->portBits.bitsPixel == 8 ? &GrCopyBits8 : &GrCopyBits1;
    }
    // A device without a copy routine draws nothing, which is not treated as an error.
    if (copy == nullptr) return KEL_OK;
    std::uint64_t t = 0;
    if (g_GrTraceTime > 0) GrTimeStart(&t);
    // zoomMode is handed on as the transfer mode, and no extra clip rectangle is passed.
    const KelErr err = copy(port, src, dst, srcRect, dstRect, zoomMode, nullptr);
    if (g_GrTraceTime > 0 && dstRect != nullptr) {
        GrTimeStop(&t);
        const long long w = dstRect->right - dstRect->left, h = dstRect->bottom - dstRect->top;
        // Keeps the division below from hitting zero: a 20 by 0 rectangle counts as one pixel.
        const long long px = w * h > 0 ? w * h : 1;
        GR_TRACE(1, "GrBitsCopyZ: #pixel=%d (%d,%d) time=%lldns time/pixel=%lldns", static_cast<int>(w * h),
                 static_cast<int>(w), static_cast<int>(h), static_cast<long long>(t), static_cast<long long>(t) / px);
    }
    return err;
}

// Stretches the whole bitmap into rect with the port's pen mode as transfer mode. A missing bitmap
// or rectangle is accepted and draws nothing.
KelErr GrBitsCopyZ1(TYgrPort* port, const TYgrBitMap* bitmap, const TYgrRect* rect) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (bitmap == nullptr || rect == nullptr) return KEL_OK;
    return GrBitsCopyZ(port, bitmap, &port->portBits, &bitmap->bounds, rect, port->pnInfo.pnMode, 0);
}

KelErr GrBitsCopyZ(TYgrPort* port, const TYgrBitMap* bitmap, const TYgrRect* rect) {
    return GrBitsCopyZ1(port, bitmap, rect);
}
