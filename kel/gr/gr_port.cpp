// Ports: set-up, placement, visible rectangle, palette, patterns, pen, text
// positioning, the half-turn rotation of bitmap rows and the composite
// rectangle helpers.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kel/gr/gr_internal.h"

namespace grport {

// The ten built-in 16 x 16 patterns, 16 rows of two bytes each.
constexpr std::uint8_t kPatterns[GR_PATTERN_COUNT][32] = {
    // 0 solid
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    // 1 dark grey
    {0x77, 0x77, 0xDD, 0xDD, 0x77, 0x77, 0xDD, 0xDD, 0x77, 0x77, 0xDD, 0xDD, 0x77, 0x77, 0xDD, 0xDD,
     0x77, 0x77, 0xDD, 0xDD, 0x77, 0x77, 0xDD, 0xDD, 0x77, 0x77, 0xDD, 0xDD, 0x77, 0x77, 0xDD, 0xDD},
    // 2 50 % checkerboard
    {0xAA, 0xAA, 0x55, 0x55, 0xAA, 0xAA, 0x55, 0x55, 0xAA, 0xAA, 0x55, 0x55, 0xAA, 0xAA, 0x55, 0x55,
     0xAA, 0xAA, 0x55, 0x55, 0xAA, 0xAA, 0x55, 0x55, 0xAA, 0xAA, 0x55, 0x55, 0xAA, 0xAA, 0x55, 0x55},
    // 3 light grey
    {0x88, 0x88, 0x22, 0x22, 0x88, 0x88, 0x22, 0x22, 0x88, 0x88, 0x22, 0x22, 0x88, 0x88, 0x22, 0x22,
     0x88, 0x88, 0x22, 0x22, 0x88, 0x88, 0x22, 0x22, 0x88, 0x88, 0x22, 0x22, 0x88, 0x88, 0x22, 0x22},
    // 4 empty
    {0},
    // 5 sparse dots
    {0x10, 0x10, 0x10, 0x10, 0x11, 0x11, 0x11, 0x11, 0x10, 0x10, 0x10, 0x10, 0x11, 0x11, 0x11, 0x11,
     0x10, 0x10, 0x10, 0x10, 0x11, 0x11, 0x11, 0x11, 0x10, 0x10, 0x10, 0x10, 0x11, 0x11, 0x11, 0x11},
    // 6 diagonal stripes
    {0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44,
     0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11},
    // 7 sparse dots
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
     0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02},
    // 8 diamonds
    {0x10, 0x10, 0x28, 0x28, 0x44, 0x44, 0x82, 0x82, 0x44, 0x44, 0x28, 0x28, 0x10, 0x10, 0x00, 0x00,
     0x10, 0x10, 0x28, 0x28, 0x44, 0x44, 0x82, 0x82, 0x44, 0x44, 0x28, 0x28, 0x10, 0x10, 0x00, 0x00},
    // 9 8 x 8 checkerboard
    {0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF,
     0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00},
};

constexpr std::uint8_t kL8[8] = {0, 36, 73, 109, 146, 182, 219, 255};
constexpr std::uint8_t kL4[4] = {0, 101, 170, 255};

void RectInfoLine(const char* label, const TYgrRect& r) {
    GR_TRACE(1, "INFO:%*s%*s = (%d,%d ... %d,%d)\n", 4, "", -24, label, r.left, r.top, r.right, r.bottom);
}

}  // namespace grport

const std::uint8_t* GrPattern(int index) {
    // An index outside the table gives the solid pattern instead of an error, so the result is
    // never null. The pointer leads into the constant table: ports keep it without owning it, and
    // it must not be freed.
    if (index < 0 || index >= GR_PATTERN_COUNT) index = GR_PAT_SOLID;
    return grport::kPatterns[index];
}

std::uint32_t GrPalRgb(unsigned index) {
    // An index holds three bits of red, three of green and two of blue, from the top down. Index
    // 100 is 011 001 00: red step 3 is 109, green step 1 is 36 and blue step 0 is 0, which makes
    // 0x6D2400. Above 255 the result is black, which also keeps the red lookup inside its eight
    // entries.
    if (index > 255) return 0;
    const std::uint32_t r = grport::kL8[index >> 5];
    const std::uint32_t g = grport::kL8[(index >> 2) & 7];
    const std::uint32_t b = grport::kL4[index & 3];
    return r << 16 | g << 8 | b;
}

KelErr GrPalRgbGet(unsigned index, std::uint32_t* out) {
    if (out != nullptr) *out = GrPalRgb(index);
    return KEL_OK;
}

KelErr GrFgColorPalSet(TYgrPort* port, unsigned index) {
    GR_TRACE(1, "GrFgColorPalSet(%p,%x): \n", static_cast<void*>(port), index);
    if (port == nullptr) return GR_ERR_NULL_PORT;
    // The index and its RGB value are kept side by side and must change together. An index past
    // 255 is still stored, with black beside it.
    port->fgColor = static_cast<std::uint16_t>(index);
    port->fgColorI = GrPalRgb(index);
    GR_TRACE(1, " fgColor=%x\n", port->fgColor);
    GR_TRACE(1, " fgColorI=%x\n", port->fgColorI);
    return KEL_OK;
}

KelErr GrBkColorPalSet(TYgrPort* port, unsigned index) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    port->bkColor = static_cast<std::uint16_t>(index);
    port->bkColorI = GrPalRgb(index);
    return KEL_OK;
}

KelErr GrBkColorSet(TYgrPort* port, unsigned index) { return GrBkColorPalSet(port, index); }

KelErr GrPenPatSet(TYgrPort* port, int index) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    port->pnInfo.pnPat = GrPattern(index);
    return KEL_OK;
}

KelErr GrFillPatSet(TYgrPort* port, int index) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    port->fillPat = GrPattern(index);
    return KEL_OK;
}

KelErr GrFillPattSet(TYgrPort* port, int index) { return GrFillPatSet(port, index); }

KelErr GrBkPatSet(TYgrPort* port, int index) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    // GrPattern would turn a bad index into solid, so the background is sent to the empty pattern
    // first: index 12 gives empty here but solid in GrFillPatSet.
    if (index < 0 || index >= GR_PATTERN_COUNT) index = GR_PAT_EMPTY;
    port->bkPat = GrPattern(index);
    return KEL_OK;
}

KelErr GrBkPattSet(TYgrPort* port, int index) { return GrBkPatSet(port, index); }

// ---------------------------------------------------------------------------
// Pen
// ---------------------------------------------------------------------------
KelErr GrPenSize(TYgrPort* port, std::int16_t width, std::int16_t height) {
    GR_TRACE(1, "GrPenSize(%p,%d,%d): \n", static_cast<void*>(port), width, height);
    if (port == nullptr) return GR_ERR_NULL_PORT;
    port->pnInfo.pnSize = TYgrPoint{width, height};
    return KEL_OK;
}

KelErr GrPenNormal(TYgrPort* port) {
    GR_TRACE(1, "GrPenNormal(%p): \n", static_cast<void*>(port));
    if (port == nullptr) return GR_ERR_NULL_PORT;
    // Mode, size and pattern go back to copy, 1 x 1 and solid, but pnLoc is left alone, so the pen
    // can be reset in the middle of a drawing without losing its place.
    port->pnInfo.pnMode = GR_MODE_COPY;
    GrPenSize(port, 1, 1);
    port->pnInfo.pnPat = GrPattern(GR_PAT_SOLID);
    return KEL_OK;
}

KelErr GrPenModeSet(TYgrPort* port, std::uint32_t mode) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    port->pnInfo.pnMode = mode;
    return KEL_OK;
}

KelErr GrMoveTo(TYgrPort* port, std::int16_t x, std::int16_t y) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    GR_TRACE(1, "GrMoveTo(%p,%d,%d): \n", static_cast<void*>(port), x, y);
    port->pnInfo.pnLoc = TYgrPoint{x, y};
    return KEL_OK;
}

KelErr GrPenStateGet(const TYgrPort* port, TYgrPenInfo* out) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (out != nullptr) *out = port->pnInfo;
    return KEL_OK;
}

KelErr GrPenStateSet(TYgrPort* port, const TYgrPenInfo* in) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (in != nullptr) port->pnInfo = *in;
    return KEL_OK;
}

KelErr GrPenInfoGet(const TYgrPort* port, TYgrPenInfo* out) { return GrPenStateGet(port, out); }
KelErr GrPenInfoPut(TYgrPort* port, const TYgrPenInfo* in) { return GrPenStateSet(port, in); }

// ---------------------------------------------------------------------------
// Ports
// ---------------------------------------------------------------------------
KelErr GrPortInit(TYgrDevBlk* dev, TYgrPort* port) {
    GR_TRACE(1, "GrPortInit(%p,%p): \n", static_cast<void*>(dev), static_cast<void*>(port));
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (dev != nullptr) {
        GR_TRACE(1, "%s%s%s", (dev->flags & GR_DEVF_OPEN) ? "OPEN " : "", (dev->flags & GR_DEVF_EXIT_HOOK) ? "WINDOW " : "",
                 (dev->flags & GR_DEVF_ID) ? "ID " : "");
    }
    port->device = dev;
    port->status = GR_ERR_PORT_INIT;
    GrPenNormal(port);
    port->changeFlags |= GR_CHG_INIT;
    port->bkPat = GrPattern(GR_PAT_EMPTY);
    // A fill pattern already set survives a second init, and changeFlags above is only added to.
    // Both steps read what the port held before, so the port must come in zeroed or initialised
    // earlier.
    if (port->fillPat == nullptr) port->fillPat = GrPattern(GR_PAT_SOLID);
    port->fgColor = 0;
    port->fgColorI = 0;
    port->bkColor = 255;
    port->bkColorI = 0xFFFFFF;
    port->colorWord3 = 0;
    GrTextInfoDefault(&port->txParam);
    // The port gets a copy of the device's bitmap record and starts with its own rectangle and its
    // visible rectangle equal to the bitmap's bounds. Without a device these three fields keep
    // what the caller had in them.
    if (dev != nullptr) {
        port->portBits = dev->bitmap;
        port->portRect = dev->bitmap.bounds;
        port->visRect = dev->bitmap.bounds;
    }
    port->clipRect = GR_RECT_UNLIMITED;
    if (dev != nullptr && dev->bitmap.bitsPixel == 8) {
        port->fgColor = 0;
        port->bkColor = 255;
    }
    return KEL_OK;
}

KelErr GrPortMove(TYgrPort* port, std::int16_t x, std::int16_t y) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    GR_TRACE(1, "GrPortMove():\n");
    // The port's own rectangle stays and the bitmap's bounds slide beneath it, so that the port's
    // top left corner falls on pixel (x, y) of the bitmap. With portRect.left 0 and x 10 the
    // bounds start at -10, and port column 0 is bitmap column 10. Width and height are measured
    // first because all four edges are rewritten.
    TYgrRect& b = port->portBits.bounds;
    const int w = b.right - b.left;
    const int h = b.bottom - b.top;
    b.left = static_cast<std::int16_t>(port->portRect.left - x);
    b.top = static_cast<std::int16_t>(port->portRect.top - y);
    b.right = static_cast<std::int16_t>(b.left + w);
    b.bottom = static_cast<std::int16_t>(b.top + h);
    grport::RectInfoLine("grafHdl->portBits.bounds", b);
    return KEL_OK;
}

KelErr GrPortSize(TYgrPort* port, std::int16_t width, std::int16_t height) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    GR_TRACE(1, "GrPortSize():\n");
    port->portRect.right = static_cast<std::int16_t>(port->portRect.left + width);
    port->portRect.bottom = static_cast<std::int16_t>(port->portRect.top + height);
    grport::RectInfoLine("grafHdl->portRect", port->portRect);
    return KEL_OK;
}

KelErr GrVisRectSet(TYgrPort* port, const TYgrRect* rect) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (rect == nullptr) return GR_ERR_EMPTY;
    GR_TRACE(1, "GrViewSet(%p): \n", static_cast<void*>(port));
    // The rectangle is in bitmap pixels, counted from the bitmap's first one. Both calls must come
    // before the visible rectangle is computed, as it is the overlap of the bounds and the
    // portRect they set. On a 100 x 30 bitmap with portRect starting at (0, 0), the rectangle (10,
    // 20)-(50, 60) gives bounds (-10, -20)-(90, 10), portRect (0, 0)-(40, 40) and visRect (0,
    // 0)-(40, 10).
    GrPortMove(port, rect->left, rect->top);
    GrPortSize(port, static_cast<std::int16_t>(rect->right - rect->left),
               static_cast<std::int16_t>(rect->bottom - rect->top));
    GrClipRectReset(port);
    port->visRect = GrRectAnd(port->portBits.bounds, port->portRect);
    GR_TRACE(1, "GrVisRectSet():\n");
    grport::RectInfoLine("grafHdl->visRect", port->visRect);
    return KEL_OK;
}

KelErr GrPortStateReset(TYgrPort* port, std::uint16_t value) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    port->status = value;
    return KEL_OK;
}

// ---------------------------------------------------------------------------
// Text positioning
// ---------------------------------------------------------------------------
namespace grport {
// A pen moved past the coordinate range stays at its edge (it never wraps
// round to the other side, where it would draw again).
std::int16_t Moved(std::int16_t at, int by) {
    return static_cast<std::int16_t>(std::clamp<int>(at + by, GR_COORD_MIN, GR_COORD_MAX));
}
}  // namespace grport

KelErr GrTextMoveH(TYgrPort* port, TYgrPoint* point, std::int16_t distance) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    TYgrPoint* p = point != nullptr ? point : &port->pnInfo.pnLoc;
    GR_TRACE(1, "GrTextMoveH(%p,%d/%d,%d): \n", static_cast<void*>(port), p->x, p->y, distance);
    grport::TextMoveHUntraced(port, p, distance);
    return KEL_OK;
}

void grport::TextMoveHUntraced(const TYgrPort* port, TYgrPoint* p, std::int16_t distance) {
    // Held in int so that the mirrored value of -32768 is a proper 32768. Mirroring is applied
    // before the direction, so mirrored text in direction 2 turns the sign twice and moves towards
    // larger x.
    int d = distance;
    if ((port->txParam.txFlags & GR_TXF_MIRROR) != 0) d = -d;
    switch (port->txDir & 3) {
        case 0: p->x = grport::Moved(p->x, d); break;
        case 1: p->y = grport::Moved(p->y, d); break;
        case 2: p->x = grport::Moved(p->x, -d); break;
        default: p->y = grport::Moved(p->y, -d); break;
    }
}

KelErr GrTextMoveV(TYgrPort* port, TYgrPoint* point, std::int16_t distance) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    TYgrPoint* p = point != nullptr ? point : &port->pnInfo.pnLoc;
    GR_TRACE(1, "GrTextMoveV(%p,%d/%d,%d): \n", static_cast<void*>(port), p->x, p->y, distance);
    const int d = distance;
    // Lines advance a quarter turn away from the text direction of GrTextMoveH: where text runs
    // towards larger x they go towards larger y, and where it runs towards larger y they go
    // towards smaller x. The mirror flag plays no part, so mirrored text keeps its line order.
    switch (port->txDir & 3) {
        case 0: p->y = grport::Moved(p->y, d); break;
        case 1: p->x = grport::Moved(p->x, -d); break;
        case 2: p->y = grport::Moved(p->y, -d); break;
        default: p->x = grport::Moved(p->x, d); break;
    }
    return KEL_OK;
}

// ---------------------------------------------------------------------------
// Half-turn rotation
// ---------------------------------------------------------------------------
namespace grport {

// Reverses the bits of a byte (pixel order within a byte).
constexpr std::uint8_t kBitRev[256] = {
#define GRPORT_R2(n) n, n + 2 * 64, n + 1 * 64, n + 3 * 64
#define GRPORT_R4(n) GRPORT_R2(n), GRPORT_R2(n + 2 * 16), GRPORT_R2(n + 1 * 16), GRPORT_R2(n + 3 * 16)
#define GRPORT_R6(n) GRPORT_R4(n), GRPORT_R4(n + 2 * 4), GRPORT_R4(n + 1 * 4), GRPORT_R4(n + 3 * 4)
    GRPORT_R6(0), GRPORT_R6(2), GRPORT_R6(1), GRPORT_R6(3)
#undef GRPORT_R6
#undef GRPORT_R4
#undef GRPORT_R2
};

// The leftmost pixel is the highest bit of a byte: x 10 is byte 1, mask 0x20. x must not be
// negative, and the row's length is not checked.
inline bool Bit1(const std::uint8_t* row, int x) { return (row[x >> 3] & (0x80 >> (x & 7))) != 0; }
inline void Put1(std::uint8_t* row, int x, bool v) {
    const std::uint8_t m = static_cast<std::uint8_t>(0x80 >> (x & 7));
    if (v) {
        row[x >> 3] |= m;
    } else {
        row[x >> 3] &= static_cast<std::uint8_t>(~m);
    }
}

// Exchanges row a reversed with row b reversed over columns [x0, x1) (a may equal b).
void SwapRows1(std::uint8_t* a, std::uint8_t* b, int x0, int x1) {
    // One row against itself stops at the middle. The byte path below runs over the full width and
    // would exchange each pair twice, giving back the row it started from, so this case must be
    // taken first.
    if (a == b) {
        for (int i = x0, j = x1 - 1; i < j; ++i, --j) {
            const bool vi = Bit1(a, i);
            Put1(a, i, Bit1(a, j));
            Put1(a, j, vi);
        }
        return;
    }
    if ((x0 & 7) == 0 && (x1 & 7) == 0) {
        // Whole bytes: reverse the byte order and the bits in each byte.
        const int n = (x1 - x0) >> 3;
        std::uint8_t* pa = a + (x0 >> 3);
        std::uint8_t* pb = b + (x0 >> 3);
        // With columns 0 to 16, byte 0 of a receives byte 1 of b bit-reversed, and byte 1 of b
        // receives the old byte 0 of a. Both ends of the span must lie on byte limits, or
        // neighbouring pixels would be moved as well.
        for (int i = 0; i < n; ++i) {
            const std::uint8_t va = pa[i];
            pa[i] = kBitRev[pb[n - 1 - i]];
            pb[n - 1 - i] = kBitRev[va];
        }
        return;
    }
    // Column i pairs with x0 + x1 - 1 - i: for the span [3, 10) that is 3 with 9, 4 with 8, and on
    // to 9 with 3. The full width is walked because the partners lie in different rows.
    for (int i = x0, j = x1 - 1; i < x1; ++i, --j) {
        const bool va = Bit1(a, i);
        Put1(a, i, Bit1(b, j));
        Put1(b, j, va);
    }
}

void SwapRows8(std::uint8_t* a, std::uint8_t* b, int x0, int x1) {
    if (a == b) {
        for (int i = x0, j = x1 - 1; i < j; ++i, --j) {
            const std::uint8_t t = a[i];
            a[i] = a[j];
            a[j] = t;
        }
        return;
    }
    for (int i = x0, j = x1 - 1; i < x1; ++i, --j) {
        const std::uint8_t t = a[i];
        a[i] = b[j];
        b[j] = t;
    }
}

}  // namespace grport

void GrBspRotate(TYgrPort* port, const TYgrRect* band, std::int16_t limit) {
    if (port == nullptr || band == nullptr || port->portBits.baseAddr == nullptr) return;
    const TYgrBitMap& bm = port->portBits;
    const TYgrRect extent = GrBitsExtent(bm);
    // Columns are turned from port to bitmap coordinates; the band's rows and the limit are used
    // as bitmap rows as they are. The limit is exclusive, like band->bottom.
    int x0 = port->portRect.left - bm.bounds.left;
    int x1 = port->portRect.right - bm.bounds.left;
    int top = band->top;
    int bottom = band->bottom < limit ? band->bottom : limit;
    GR_TRACE(1, "\nGrBspRotate: %d %d -- %d %d ", x0, top, x1, bottom);
    // Only the bitmap's own pixels are touched.
    if (x0 < extent.left) x0 = extent.left;
    if (x1 > extent.right) x1 = extent.right;
    if (top < 0) top = 0;
    if (bottom > extent.bottom) bottom = extent.bottom;
    // The turn is about the centre of the clipped area, not of the port: a port from column -4 to
    // 20 turns columns 0 to 19, and column 0 changes places with 19.
    if (x0 >= x1 || top >= bottom) return;
    // Rows are taken in pairs from both ends. A band of five rows gives 0 with 4, 1 with 3 and 2
    // with 2; the last pair is one row, which the swap helpers see as a == b and reverse in
    // itself.
    for (int y0 = top, y1 = bottom - 1; y0 <= y1; ++y0, --y1) {
        std::uint8_t* a = bm.baseAddr + static_cast<std::ptrdiff_t>(y0) * bm.rowBytes;
        std::uint8_t* b = bm.baseAddr + static_cast<std::ptrdiff_t>(y1) * bm.rowBytes;
        if (bm.bitsPixel == 8) {
            grport::SwapRows8(a, b, x0, x1);
        } else {
            grport::SwapRows1(a, b, x0, x1);
        }
    }
}

// ---------------------------------------------------------------------------
// Composite rectangle helpers
// ---------------------------------------------------------------------------
KelErr GrRectFrameDouble(TYgrPort* port, const TYgrRect* rect) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (rect == nullptr) rect = &port->portRect;
    // The caller's pen mode, size and pattern are replaced here and end up normal, not restored.
    GrPenNormal(port);
    GrPenSize(port, 2, 2);
    TYgrRect inner = *rect;
    GrRectInset(&inner, port->pnInfo.pnSize.x, port->pnInfo.pnSize.y);
    GrRectFrame(port, &inner);
    std::int16_t w = static_cast<std::int16_t>(port->pnInfo.pnSize.x / 2);
    std::int16_t h = static_cast<std::int16_t>(port->pnInfo.pnSize.y / 2);
    GrPenSize(port, w < 1 ? 1 : w, h < 1 ? 1 : h);
    GrRectFrame(port, rect);
    GrPenNormal(port);
    return KEL_OK;
}

KelErr GrRectShadow(TYgrPort* port, const TYgrRect* rect, int corner, std::int16_t width) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (rect == nullptr) rect = &port->portRect;
    auto s = [](int v) { return static_cast<std::int16_t>(v); };
    const int l = rect->left, t = rect->top, r = rect->right, b = rect->bottom, w = width;
    TYgrRect frame, p1, p2;
    // The corner says where the shadow falls: 0 bottom right, 1 bottom left, 2 top left, 3 top
    // right. For (0, 0)-(100, 50), width 4 and corner 0, the frame is (0, 0)-(96, 46), the right
    // strip (96, 4)-(100, 46) and the bottom strip (4, 46)-(100, 50).
    switch (corner) {
        case 0:
            frame = {s(l), s(t), s(r - w), s(b - w)};
            p1 = {s(r - w), s(t + w), s(r), s(b - w)};
            p2 = {s(l + w), s(b - w), s(r), s(b)};
            break;
        case 1:
            frame = {s(l + w), s(t), s(r), s(b - w)};
            p1 = {s(l), s(t + w), s(l + w), s(b)};
            p2 = {s(l), s(b - w), s(r - w), s(b)};
            break;
        case 2:
            frame = {s(l + w), s(t + w), s(r), s(b)};
            p1 = {s(l), s(t), s(l + w), s(b - w)};
            p2 = {s(l), s(t), s(r - w), s(t + w)};
            break;
        case 3:
            frame = {s(l), s(t + w), s(r - w), s(b)};
            p1 = {s(r - w), s(t), s(r), s(b - w)};
            p2 = {s(l + w), s(t), s(r - w), s(t + w)};
            break;
        // An unknown corner draws nothing, not even the frame, and counts as success.
        default: return KEL_OK;
    }
    KelErr err = GrRectFrame(port, &frame);
    TYgrPenInfo saved = port->pnInfo;
    // The frame was drawn with the caller's pen; the strips take a solid one in copy mode. For
    // corners 1 and 2 the strips share a w x w square, and copying solid twice leaves it the same
    // as once.
    GrPenNormal(port);
    port->pnInfo.pnLoc = saved.pnLoc;
    port->pnInfo.pnSize = saved.pnSize;
    // Both strips are tried even after a failure; the result is that of the last call that failed.
    if (const KelErr e = GrRectPaint(port, &p1); e != KEL_OK) err = e;
    if (const KelErr e = GrRectPaint(port, &p2); e != KEL_OK) err = e;
    port->pnInfo = saved;
    return err;
}

KelErr GrRectDim(TYgrPort* port, const TYgrRect* rect) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    // The pen ends normal rather than as the caller had it, unlike in GrRectShadow. Pattern 2 is
    // the 50 % checkerboard, so only every other pixel is affected.
    GrPenModeSet(port, GR_MODE_BIC);
    GrPenPatSet(port, 2);
    const KelErr err = GrRectPaint(port, rect);
    GrPenNormal(port);
    return err;
}

KelErr GrRectPatPaint(TYgrPort* port, const TYgrRect* rect, int pattern) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    // An index outside the table paints solid, as GrPenPatSet goes through GrPattern. The result
    // of the paint is held until the pen is normal again, on failure too.
    GrPenModeSet(port, GR_MODE_OR);
    GrPenPatSet(port, pattern);
    const KelErr err = GrRectPaint(port, rect);
    GrPenNormal(port);
    return err;
}
