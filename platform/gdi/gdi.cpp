// The in-memory window surface (see gdi.h).
#include "platform/gdi/gdi.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

enum class GdiKind { Bitmap, Brush, Region };

// One struct serves all three kinds, and kind tells which group of fields counts. Stock objects
// live inside a GdiDc and are refused by GdiDeleteObject.
struct GdiObject {
    explicit GdiObject(GdiKind k) : kind(k) {}

    GdiKind kind;
    bool stock = false;
    // Bitmap.
    int width = 0;
    int height = 0;
    int bitsPixel = 0;
    // Bytes from one stored row to the next, padding to a multiple of 4 included.
    int rowBytes = 0;
    // Whether the first stored row is the top one; RowOf turns the row number round when it is
    // not.
    bool topDown = true;
    std::vector<std::uint8_t> pixels;
    GdiRgbQuad colors[256] = {};
    // Brush.
    GdiColorRef color = 0;
    // Region.
    int left = 0, top = 0, right = 0, bottom = 0;
};

// The drawing state. bitmap and brush point at the DC's own stock members until something is
// selected, so a copied DC would point into the one it came from. Selected objects are not owned:
// deleting the DC leaves them alive.
struct GdiDc {
    bool screen = false;
    GdiObject* bitmap = nullptr;   // the stock bitmap (1 x 1) until one is selected
    GdiObject* brush = nullptr;
    bool clipped = false;
    // The clip rectangle counts its left and top edges in and its right and bottom edges out.
    int clipL = 0, clipT = 0, clipR = 0, clipB = 0;
    int stretchMode = GDI_COLORONCOLOR;
    GdiObject stockBitmap{GdiKind::Bitmap};
    GdiObject stockBrush{GdiKind::Brush};
};

namespace gdimem {

// DCs, bitmaps, brushes and regions created and not yet deleted. The screen DC and stock objects
// are not counted.
std::atomic<int> g_live{0};
std::atomic<int> g_screenDepth{32};
std::mutex g_failLock;
// Indexed by GdiFail: the number of calls that still succeed before one fails, or -1 when no
// failure is planned.
int g_failAfter[5] = {-1, -1, -1, -1, -1};

// Counts down one planned failure. Set to 2, it lets two calls pass, fails the third and goes back
// to -1, so the fourth succeeds again.
bool ShouldFail(GdiFail what) {
    std::lock_guard<std::mutex> lock(g_failLock);
    int& n = g_failAfter[static_cast<int>(what)];
    if (n < 0) return false;
    if (n == 0) {
        n = -1;
        return true;
    }
    --n;
    return false;
}

GdiDc g_screen;

// Must run before a DC is used, since the bitmap and brush pointers are null until then. The stock
// bitmap is one black pixel with a black and white table; its row of one bit is padded to 4 bytes.
void InitDc(GdiDc* dc) {
    dc->stockBitmap.stock = true;
    dc->stockBitmap.width = 1;
    dc->stockBitmap.height = 1;
    dc->stockBitmap.bitsPixel = 1;
    dc->stockBitmap.rowBytes = 4;
    dc->stockBitmap.pixels.assign(4, 0);
    dc->stockBitmap.colors[1] = GdiRgbQuad{255, 255, 255, 0};
    dc->stockBrush.stock = true;
    dc->stockBrush.color = GdiRgb(255, 255, 255);
    dc->bitmap = &dc->stockBitmap;
    dc->brush = &dc->stockBrush;
}

// A GdiColorRef has red in its lowest byte, pixels are handled here as 0xRRGGBB, so both functions
// swap red and blue: 0x0000FF becomes 0xFF0000. The top byte is dropped.
inline std::uint32_t ToRgb(GdiColorRef c) { return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF); }
inline GdiColorRef FromRgb(std::uint32_t rgb) { return ((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16); }

// In a bottom-up bitmap of height 10, y = 0 is stored row 9. Nothing is checked here; callers must
// have tested y first.
std::uint8_t* RowOf(GdiObject* bm, int y) {
    const int row = bm->topDown ? y : bm->height - 1 - y;
    return bm->pixels.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(bm->rowBytes);
}

// 0xRRGGBB of a pixel.
std::uint32_t PixelRgb(GdiObject* bm, int x, int y) {
    const std::uint8_t* row = RowOf(bm, y);
    switch (bm->bitsPixel) {
        case 1: {
            // The leftmost pixel is the highest bit: x = 10 is bit 5 of byte 1.
            const int i = (row[x >> 3] >> (7 - (x & 7))) & 1;
            const GdiRgbQuad& q = bm->colors[i];
            return static_cast<std::uint32_t>(q.red) << 16 | static_cast<std::uint32_t>(q.green) << 8 | q.blue;
        }
        case 8: {
            const GdiRgbQuad& q = bm->colors[row[x]];
            return static_cast<std::uint32_t>(q.red) << 16 | static_cast<std::uint32_t>(q.green) << 8 | q.blue;
        }
        case 16: {
            const unsigned v = row[2 * x] | (row[2 * x + 1] << 8);
            // Five bits for each colour, stretched so that 31 becomes 255; 16 becomes 131.
            const unsigned r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
            return (r * 255 / 31) << 16 | (g * 255 / 31) << 8 | (b * 255 / 31);
        }
        default: {
            const std::uint8_t* p = row + 4 * x;
            return static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
        }
    }
}

// Nearest colour-table index of a 1- or 8-bit DIB (exact match, else by distance).
int NearestIndex(GdiObject* bm, std::uint32_t rgb) {
    const int n = bm->bitsPixel == 1 ? 2 : 256;
    int best = 0;
    long bestDist = -1;
    for (int i = 0; i < n; ++i) {
        const GdiRgbQuad& q = bm->colors[i];
        const long dr = static_cast<long>((rgb >> 16) & 0xFF) - q.red;
        const long dg = static_cast<long>((rgb >> 8) & 0xFF) - q.green;
        const long db = static_cast<long>(rgb & 0xFF) - q.blue;
        const long d = dr * dr + dg * dg + db * db;
        // A strict comparison, so of equally near or duplicate entries the lowest index wins.
        if (bestDist < 0 || d < bestDist) {
            bestDist = d;
            best = i;
        }
    }
    return best;
}

// The reverse of PixelRgb, with the same duty on the caller to check x and y. Formats with a
// colour table store the nearest entry, so the colour read back may differ from the one put.
void PixelPut(GdiObject* bm, int x, int y, std::uint32_t rgb) {
    std::uint8_t* row = RowOf(bm, y);
    switch (bm->bitsPixel) {
        case 1: {
            const std::uint8_t m = static_cast<std::uint8_t>(0x80 >> (x & 7));
            if (NearestIndex(bm, rgb) != 0) {
                row[x >> 3] |= m;
            } else {
                row[x >> 3] &= static_cast<std::uint8_t>(~m);
            }
            break;
        }
        case 8: row[x] = static_cast<std::uint8_t>(NearestIndex(bm, rgb)); break;
        case 16: {
            // Keeps the top five bits of each colour. A value read by PixelRgb comes back
            // unchanged: 16 is read as 131, and 131 >> 3 is 16.
            const unsigned v = (((rgb >> 19) & 31) << 10) | (((rgb >> 11) & 31) << 5) | ((rgb >> 3) & 31);
            row[2 * x] = static_cast<std::uint8_t>(v);
            row[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
            break;
        }
        default: {
            std::uint8_t* p = row + 4 * x;
            p[0] = static_cast<std::uint8_t>(rgb);
            p[1] = static_cast<std::uint8_t>(rgb >> 8);
            p[2] = static_cast<std::uint8_t>(rgb >> 16);
            p[3] = 0;
        }
    }
}

// The guard before each PixelPut of the drawing calls. The bitmap's bounds are tested even with a
// clip set, since a region may reach beyond the bitmap.
bool Inside(GdiDc* dc, int x, int y) {
    GdiObject* bm = dc->bitmap;
    if (x < 0 || y < 0 || x >= bm->width || y >= bm->height) return false;
    if (dc->clipped && (x < dc->clipL || x >= dc->clipR || y < dc->clipT || y >= dc->clipB)) return false;
    return true;
}

GdiObject* NewBitmap(int width, int height, int bitsPixel, bool topDown) {
    if (width <= 0 || height <= 0) return nullptr;
    auto* bm = new (std::nothrow) GdiObject{GdiKind::Bitmap};
    if (bm == nullptr) return nullptr;
    bm->width = width;
    bm->height = height;
    bm->bitsPixel = bitsPixel;
    // Rounds up to whole 32-bit words: 10 pixels of 1 bit take 4 bytes, 5 pixels of 8 bits take 8.
    bm->rowBytes = ((width * bitsPixel + 31) / 32) * 4;
    bm->topDown = topDown;
    bm->pixels.assign(static_cast<std::size_t>(bm->rowBytes) * static_cast<std::size_t>(height), 0);
    ++g_live;
    return bm;
}

}  // namespace gdimem

// The one screen DC is set up on the first call, once even when several threads ask at the same
// time. It is static and must not be deleted.
GdiDc* GdiScreenDcGet() {
    static std::once_flag once;
    std::call_once(once, [] {
        gdimem::InitDc(&gdimem::g_screen);
        gdimem::g_screen.screen = true;
    });
    return &gdimem::g_screen;
}

// Nothing to free, as every caller shares the same static DC.
void GdiScreenDcRelease(GdiDc*) {}

// Changes just the depth that GdiGetDeviceCaps reports; compatible bitmaps are still made with 32
// bits.
void GdiScreenDepthSet(int bits) { gdimem::g_screenDepth = bits; }

GdiDc* GdiCreateCompatibleDc(GdiDc*) {
    // Asked before the allocation, so a planned failure leaves nothing behind and the live count
    // untouched.
    if (gdimem::ShouldFail(GdiFail::CompatibleDc)) return nullptr;
    auto* dc = new (std::nothrow) GdiDc;
    if (dc == nullptr) return nullptr;
    gdimem::InitDc(dc);
    ++gdimem::g_live;
    return dc;
}

bool GdiDeleteDc(GdiDc* dc) {
    if (dc == nullptr || dc->screen) return false;
    delete dc;
    --gdimem::g_live;
    return true;
}

int GdiGetDeviceCaps(GdiDc* dc, int index) {
    if (dc == nullptr || index != GDI_BITSPIXEL) return 0;
    // With no bitmap selected a memory DC answers like the screen, not with the 1 bit of its stock
    // bitmap.
    if (dc->screen || dc->bitmap->stock) return gdimem::g_screenDepth;
    return dc->bitmap->bitsPixel;
}

GdiObject* GdiCreateCompatibleBitmap(GdiDc* reference, int width, int height) {
    // A null reference returns before ShouldFail is asked, so it does not use up a planned
    // failure.
    if (reference == nullptr || gdimem::ShouldFail(GdiFail::CompatibleBitmap)) return nullptr;
    return gdimem::NewBitmap(width, height, 32, true);
}

GdiObject* GdiCreateDibSection(GdiDc*, const GdiBitmapInfo* info, void** bits) {
    // Cleared first, so the caller finds null here after any failure below.
    if (bits != nullptr) *bits = nullptr;
    if (info == nullptr || gdimem::ShouldFail(GdiFail::DibSection)) return nullptr;
    const int bpp = info->bitCount;
    if (bpp != 1 && bpp != 8 && bpp != 16 && bpp != 32) return nullptr;
    if (info->planes != 1 || info->compression != 0) return nullptr;
    const int h = info->height < 0 ? -info->height : info->height;
    // The sign of the height gives the row order: -20 makes 20 rows with the top one first, 20
    // makes them bottom-up.
    GdiObject* bm = gdimem::NewBitmap(info->width, h, bpp, info->height < 0);
    if (bm == nullptr) return nullptr;
    // Only these depths have a colour table: 2 entries for 1 bit, 256 for 8 bits.
    if (bpp <= 8) std::memcpy(bm->colors, info->colors, sizeof(GdiRgbQuad) * (1u << bpp));
    // The caller draws straight into the bitmap's own storage. The pointer holds until the bitmap
    // is deleted, because the pixels are not resized after creation.
    if (bits != nullptr) *bits = bm->pixels.data();
    return bm;
}

GdiObject* GdiCreateSolidBrush(GdiColorRef color) {
    if (gdimem::ShouldFail(GdiFail::Brush)) return nullptr;
    auto* b = new (std::nothrow) GdiObject{GdiKind::Brush};
    if (b == nullptr) return nullptr;
    b->color = color;
    ++gdimem::g_live;
    return b;
}

// The edges are kept as given. When right is not beyond left, or bottom not beyond top, selecting
// the region clips everything away.
GdiObject* GdiCreateRectRgn(int left, int top, int right, int bottom) {
    if (gdimem::ShouldFail(GdiFail::Region)) return nullptr;
    auto* r = new (std::nothrow) GdiObject{GdiKind::Region};
    if (r == nullptr) return nullptr;
    r->left = left;
    r->top = top;
    r->right = right;
    r->bottom = bottom;
    ++gdimem::g_live;
    return r;
}

// Select the object out of its DC first: the DC keeps a plain pointer and is not told of the
// deletion.
bool GdiDeleteObject(GdiObject* object) {
    if (object == nullptr || object->stock) return false;
    delete object;
    --gdimem::g_live;
    return true;
}

// For a bitmap or brush the result is the one selected before, which the caller selects again to
// restore the DC. A region replaces nothing that could be handed back, so it is returned itself.
GdiObject* GdiSelectObject(GdiDc* dc, GdiObject* object) {
    if (dc == nullptr || object == nullptr) return nullptr;
    GdiObject* old = nullptr;
    if (object->kind == GdiKind::Bitmap) {
        old = dc->bitmap;
        dc->bitmap = object;
    } else if (object->kind == GdiKind::Brush) {
        old = dc->brush;
        dc->brush = object;
    } else {
        GdiSelectClipRgn(dc, object);
        return object;
    }
    return old;
}

int GdiSelectClipRgn(GdiDc* dc, GdiObject* region) {
    if (dc == nullptr) return 0;
    if (region == nullptr) {
        dc->clipped = false;
        return 1;
    }
    // The edges are copied, so the region may be deleted while the clip stays in force. A null
    // region lifts the clip.
    dc->clipped = true;
    dc->clipL = region->left;
    dc->clipT = region->top;
    dc->clipR = region->right;
    dc->clipB = region->bottom;
    return 1;
}

// Right and bottom are left out: 0 to 3 fills three columns. Pixels outside the bitmap or the clip
// are skipped without making the call fail.
bool GdiFillRect(GdiDc* dc, int left, int top, int right, int bottom, GdiObject* brush) {
    if (dc == nullptr || brush == nullptr || brush->kind != GdiKind::Brush) return false;
    const std::uint32_t rgb = gdimem::ToRgb(brush->color);
    for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
            if (gdimem::Inside(dc, x, y)) gdimem::PixelPut(dc->bitmap, x, y, rgb);
        }
    }
    return true;
}

bool GdiStretchBlt(GdiDc* dst, int x, int y, int width, int height, GdiDc* src, int sx, int sy, int sw, int sh,
                   std::uint32_t rop) {
    if (dst == nullptr || src == nullptr || width <= 0 || height <= 0 || sw <= 0 || sh <= 0) return false;
    if (rop != GDI_SRCCOPY && rop != GDI_PSDPXAX) return false;
    GdiObject* sb = src->bitmap;
    const std::uint32_t pat = gdimem::ToRgb(dst->brush->color);
    for (int j = 0; j < height; ++j) {
        // Takes the nearest source pixel, rounding down, without blending: 4 source columns over 8
        // put column 2 at i = 4 and i = 5.
        const int syy = sy + static_cast<int>(static_cast<long>(j) * sh / height);
        for (int i = 0; i < width; ++i) {
            const int dx = x + i, dy = y + j;
            if (!gdimem::Inside(dst, dx, dy)) continue;
            const int sxx = sx + static_cast<int>(static_cast<long>(i) * sw / width);
            // Where the source has no pixel, the destination keeps its own.
            if (sxx < 0 || syy < 0 || sxx >= sb->width || syy >= sb->height) continue;
            const std::uint32_t s = gdimem::PixelRgb(sb, sxx, syy);
            std::uint32_t out = s;
            if (rop == GDI_PSDPXAX) {
                const std::uint32_t d = gdimem::PixelRgb(dst->bitmap, dx, dy);
                // Chooses bit by bit: where the source bit is 1 the destination stays, where it is
                // 0 the brush colour comes in. A white source thus keeps the picture and a black
                // one paints the brush.
                out = (((d ^ pat) & s) ^ pat) & 0xFFFFFF;
            }
            gdimem::PixelPut(dst->bitmap, dx, dy, out);
        }
    }
    return true;
}

bool GdiBitBlt(GdiDc* dst, int x, int y, int width, int height, GdiDc* src, int sx, int sy, std::uint32_t rop) {
    // With equal sizes the scaling steps one source pixel for each destination pixel.
    return GdiStretchBlt(dst, x, y, width, height, src, sx, sy, width, height, rop);
}

int GdiSetStretchBltMode(GdiDc* dc, int mode) {
    if (dc == nullptr) return 0;
    const int old = dc->stretchMode;
    dc->stretchMode = mode;
    return old;
}

unsigned GdiSetDibColorTable(GdiDc* dc, unsigned start, unsigned count, const GdiRgbQuad* colors) {
    if (dc == nullptr || colors == nullptr || dc->bitmap->stock || dc->bitmap->bitsPixel > 8) return 0;
    const unsigned n = 1u << dc->bitmap->bitsPixel;
    unsigned set = 0;
    // Stops at the end of the table: start 254 with count 5 sets two entries at 8 bits and returns
    // 2. Pixels hold indices, so those already drawn change colour with the table.
    for (unsigned i = start; i < n && set < count; ++i, ++set) dc->bitmap->colors[i] = colors[set];
    return set;
}

GdiColorRef GdiPixelGet(GdiDc* dc, int x, int y) {
    // No colour equals this value, as FromRgb leaves the top byte 0. The clip plays no part in
    // reading.
    if (dc == nullptr || dc->bitmap->stock) return 0xFFFFFFFFu;
    GdiObject* bm = dc->bitmap;
    if (x < 0 || y < 0 || x >= bm->width || y >= bm->height) return 0xFFFFFFFFu;
    return gdimem::FromRgb(gdimem::PixelRgb(bm, x, y));
}

bool GdiBitmapGet(GdiObject* bitmap, int* width, int* height, int* bitsPixel) {
    if (bitmap == nullptr || bitmap->kind != GdiKind::Bitmap) return false;
    if (width != nullptr) *width = bitmap->width;
    if (height != nullptr) *height = bitmap->height;
    if (bitsPixel != nullptr) *bitsPixel = bitmap->bitsPixel;
    return true;
}

GdiObject* GdiCurrentBitmap(GdiDc* dc) {
    // The stock bitmap is not given out; null means that none has been selected.
    if (dc == nullptr || dc->bitmap->stock) return nullptr;
    return dc->bitmap;
}

// An after of 0 fails the very next call of that kind, and a new value replaces a countdown still
// running.
void GdiFailSet(GdiFail what, int after) {
    std::lock_guard<std::mutex> lock(gdimem::g_failLock);
    gdimem::g_failAfter[static_cast<int>(what)] = after;
}

void GdiFailClear() {
    std::lock_guard<std::mutex> lock(gdimem::g_failLock);
    for (int& n : gdimem::g_failAfter) n = -1;
}

// Back at its earlier value once a caller is done, it shows that everything made in between was
// deleted.
int GdiLiveCount() { return gdimem::g_live.load(); }
