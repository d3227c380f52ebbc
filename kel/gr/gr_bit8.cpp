// The 8-bit renderer: one palette index per pixel.
#include <cstring>

#include "kel/gr/gr_internal.h"

namespace grbit8 {

// Row counts from baseAddr, not from bounds.top, so Direct and Scaled subtract the top of the
// bounds first. Nothing is checked here; the callers clip before they ask. The widening cast keeps
// row * rowBytes from being worked out in int.
inline std::uint8_t* Row8(const TYgrBitMap& bm, int row) {
    return bm.baseAddr + static_cast<std::ptrdiff_t>(row) * bm.rowBytes;
}

// Row handlers of 8-bit sources: (source, destination, width, invert, F, B).
using Line8Fn = void (*)(const std::uint8_t* s, std::uint8_t* d, int n, bool inv, std::uint8_t f, std::uint8_t b);

// Inversion complements the palette index itself and does not swap F and B: index 0x05 becomes
// 0xFA.
void GrLine8Copy(const std::uint8_t* s, std::uint8_t* d, int n, bool inv, std::uint8_t, std::uint8_t) {
    if (!inv) {
        std::memcpy(d, s, static_cast<std::size_t>(n));
        return;
    }
    for (int i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(~s[i]);
}
// A pixel equal to B counts as unset and leaves the destination alone. With B = 0, the source
// 0,7,0 over 9,9,9 gives 9,7,9; inverted with F = 1 it gives 1,9,1, since only the former
// background is painted.
void GrLine8Or(const std::uint8_t* s, std::uint8_t* d, int n, bool inv, std::uint8_t f, std::uint8_t b) {
    for (int i = 0; i < n; ++i) {
        if (!inv && s[i] != b) d[i] = s[i];
        if (inv && s[i] == b) d[i] = f;
    }
}
void GrLine8Xor(const std::uint8_t* s, std::uint8_t* d, int n, bool inv, std::uint8_t, std::uint8_t b) {
    for (int i = 0; i < n; ++i) {
        // Comparing with inv flips the set test without a second loop. The destination index is
        // complemented, so the same row drawn twice restores it: 0x0F to 0xF0 and back.
        if ((s[i] != b) != inv) d[i] = static_cast<std::uint8_t>(~d[i]);
    }
}
void GrLine8Bic(const std::uint8_t* s, std::uint8_t* d, int n, bool inv, std::uint8_t, std::uint8_t b) {
    for (int i = 0; i < n; ++i) {
        // Set pixels are erased to B; the source's own index is used only for the test.
        if ((s[i] != b) != inv) d[i] = b;
    }
}
// Indexed by mode & 3, so the order is part of the mode numbering and must match the Op numbers of
// GrLine1to8. Mode bit 4 travels apart, as inv.
constexpr Line8Fn kLine8[4] = {&GrLine8Copy, &GrLine8Or, &GrLine8Xor, &GrLine8Bic};

// Row handlers of 1-bit sources: (source row, start bit, destination, width, invert, F, B).
template <int Op>
void GrLine1to8(const std::uint8_t* s, int bit, std::uint8_t* d, int n, bool inv, std::uint8_t f, std::uint8_t b) {
    for (int i = 0; i < n; ++i) {
        // Pixels run from the high bit down. With bit = 3 and i = 7, c is 10: byte 1, mask 0x80 >>
        // 2 = 0x20.
        const int c = bit + i;
        bool set = (s[c >> 3] & (0x80u >> (c & 7))) != 0;
        if (inv) set = !set;
        // Op is a template argument, so each table entry has its operation fixed and the switch
        // does not depend on the pixel. Here inversion has already flipped set, so an inverted
        // copy swaps F and B, unlike GrLine8Copy.
        switch (Op) {
            case 0: d[i] = set ? f : b; break;
            case 1: if (set) d[i] = f; break;
            case 2: if (set) d[i] = static_cast<std::uint8_t>(~d[i]); break;
            default: if (set) d[i] = b; break;
        }
    }
}
using Line1to8Fn = void (*)(const std::uint8_t*, int, std::uint8_t*, int, bool, std::uint8_t, std::uint8_t);
constexpr Line1to8Fn kLine1to8[4] = {&GrLine1to8<0>, &GrLine1to8<1>, &GrLine1to8<2>, &GrLine1to8<3>};

// The destination clip: the port's visRect and clipRect when the copy goes into
// the port's own bitmap, and always the destination bitmap's bounds.
TYgrRect DstClip(const TYgrPort* port, const TYgrBitMap* dst, const TYgrRect& dstRect) {
    TYgrRect c = GrRectAnd(dstRect, dst->bounds);
    // Bitmaps are matched by pixel address, so another TYgrBitMap over the same pixels is held to
    // the port's clip too. The result may be empty, which the callers test.
    if (port != nullptr && port->portBits.baseAddr == dst->baseAddr) {
        c = GrRectAnd(GrRectAnd(c, port->visRect), port->clipRect);
    }
    return c;
}

// Copies without scaling, for rectangles of equal size. A source rectangle that reaches past its
// bitmap is trimmed, together with the part of the destination it would have fed.
KelErr Direct(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect& sr, const TYgrRect& dr,
              std::uint32_t mode) {
    if (src->bitsPixel != 1 && src->bitsPixel != 8) return GR_ERR_NO_BITMAP;
    TYgrRect c = DstClip(port, dst, dr);
    // The source corner follows the destination; limit to the source bitmap.
    const int ox = dr.left - sr.left;
    const int oy = dr.top - sr.top;
    const TYgrRect sv = GrRectAnd(sr, src->bounds);
    // The usable source moved into destination coordinates. For sr 10..40, dr 50..80 and a source
    // ending at 30, sv is 10..30 and ox is 40, so the copy is cut to 50..70. With equal sizes a
    // non-empty sv lands inside dr, so the casts to 16 bits lose nothing.
    c = GrRectAnd(c, TYgrRect{static_cast<std::int16_t>(sv.left + ox), static_cast<std::int16_t>(sv.top + oy),
                              static_cast<std::int16_t>(sv.right + ox), static_cast<std::int16_t>(sv.bottom + oy)});
    if (GrRectIsEmpty(c)) return KEL_OK;
    const bool inv = (mode & 4) != 0;
    // The low byte of the port's colour is the palette index. Without a port both F and B are 0,
    // so index 0 is the background of the row handlers.
    const std::uint8_t f = port != nullptr ? static_cast<std::uint8_t>(port->fgColor) : 0;
    const std::uint8_t b = port != nullptr ? static_cast<std::uint8_t>(port->bkColor) : 0;
    const int n = c.right - c.left;
    // Counted in source pixels from the left of its bounds; the clip above keeps it from going
    // below 0.
    const int sx = c.left - ox - src->bounds.left;
    const int dx = c.left - dst->bounds.left;
    for (int y = c.top; y < c.bottom; ++y) {
        const std::uint8_t* srow = Row8(*src, y - oy - src->bounds.top);
        std::uint8_t* drow = Row8(*dst, y - dst->bounds.top) + dx;
        // For 8 bits a pixel is a byte, so sx can move the pointer. In a 1-bit row sx may fall
        // inside a byte, so it is passed on as the start bit.
        if (src->bitsPixel == 8) {
            kLine8[mode & 3](srow + sx, drow, n, inv, f, b);
        } else {
            kLine1to8[mode & 3](srow, sx, drow, n, inv, f, b);
        }
    }
    return KEL_OK;
}

// Widens a line of ls pixels (8-bit, or 1-bit turned into F / B) to ld pixels.
void GrLineScale(const std::uint8_t* s, int ls, bool oneBit, std::uint8_t* d, int ld, std::uint8_t f, std::uint8_t b,
                 const std::vector<GrAxisRun>& map) {
    auto at = [&](int k) -> std::uint8_t {
        if (!oneBit) return s[k];
        return (s[k >> 3] & (0x80u >> (k & 7))) != 0 ? f : b;
    };
    // The map is read only in the last branch; equal and doubled widths need no lookup. When
    // doubling, source pixel 3 fills 6 and 7.
    if (ls == ld) {
        for (int i = 0; i < ld; ++i) d[i] = at(i);
    } else if (ld == 2 * ls) {
        for (int i = 0; i < ls; ++i) d[2 * i] = d[2 * i + 1] = at(i);
    } else {
        // Each destination pixel takes one source pixel and blends nothing, as palette indices
        // cannot be averaged. The map must hold ld entries.
        for (int i = 0; i < ld; ++i) d[i] = at(map[static_cast<std::size_t>(i)].last);
    }
}

// Each source line needed is brought to the full destination width in wide, then the clipped part
// goes through the 8-bit row handlers. One-bit sources become F / B indices on the way, so kLine8
// serves both depths.
KelErr Scaled(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect& sr, const TYgrRect& dr,
              std::uint32_t mode) {
    if (src->bitsPixel != 1 && src->bitsPixel != 8) return GR_ERR_NO_BITMAP;
    const int sw = sr.right - sr.left, sh = sr.bottom - sr.top;
    const int dw = dr.right - dr.left, dh = dr.bottom - dr.top;
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return KEL_OK;
    // The source rectangle must lie in the source bitmap: its lines are read whole.
    if (GrRectInside(&sr, &src->bounds) != KEL_OK) return GR_ERR_EMPTY;
    void* lineMem = nullptr;
    void* wideMem = nullptr;
    // The extra byte is needed: for a 1-bit source the memset below clears (sw + 7) / 8 + 1 bytes,
    // which for sw = 1 is 2, exactly sw + 1.
    if (GrMemCalloc(static_cast<std::size_t>(sw) + 1, "GrCopyBits8 line", &lineMem) != KEL_OK) return GR_ERR_NO_MEMORY;
    if (GrMemCalloc(static_cast<std::size_t>(dw) + 1, "GrCopyBits8 wide", &wideMem) != KEL_OK) {
        GrMemFree(lineMem, "GrCopyBits8 line");
        return GR_ERR_NO_MEMORY;
    }
    const TYgrRect c = DstClip(port, dst, dr);
    if (!GrRectIsEmpty(c)) {
        auto* line = static_cast<std::uint8_t*>(lineMem);
        auto* wide = static_cast<std::uint8_t*>(wideMem);
        const bool oneBit = src->bitsPixel == 1;
        const bool inv = (mode & 4) != 0;
        const std::uint8_t f = port != nullptr ? static_cast<std::uint8_t>(port->fgColor) : 0;
        const std::uint8_t b = port != nullptr ? static_cast<std::uint8_t>(port->bkColor) : 0;
        std::vector<GrAxisRun> xmap, ymap;
        GrAxisMap(sw, dw, xmap);
        GrAxisMap(sh, dh, ymap);
        const int sx = sr.left - src->bounds.left;
        // No source line has the number -1, so the first visible row is sure to load one.
        int loaded = -1;
        // The loop walks the whole destination height, not just the clip, because ymap is indexed
        // from dr.top. Starting at c.top with j = 0 would shift the picture.
        for (int j = 0; j < dh; ++j) {
            const int y = dr.top + j;
            if (y < c.top || y >= c.bottom) continue;
            const int sline = ymap[static_cast<std::size_t>(j)].last;
            // Neighbouring destination rows that map to the same source line reuse wide, so an
            // enlarged line is read and scaled once.
            if (sline != loaded) {
                const std::uint8_t* srow = Row8(*src, sr.top + sline - src->bounds.top);
                if (oneBit) {
                    // The 1-bit line shifted to start at bit 0.
                    std::memset(line, 0, static_cast<std::size_t>((sw + 7) / 8) + 1);
                    // With sx = 3, pixel 0 is read with mask 0x10 and stored with mask 0x80.
                    // GrLineScale counts its bits from 0 and knows no start bit.
                    for (int k = 0; k < sw; ++k) {
                        if ((srow[(sx + k) >> 3] & (0x80u >> ((sx + k) & 7))) != 0) line[k >> 3] |= 0x80u >> (k & 7);
                    }
                } else {
                    std::memcpy(line, srow + sx, static_cast<std::size_t>(sw));
                }
                GrLineScale(line, sw, oneBit, wide, dw, f, b, xmap);
                loaded = sline;
            }
            // The clip cuts the scaled line, not the source, so the scaling does not change with
            // what is visible. For dr.left = -4 and c.left = 0, the row starts at wide[4].
            const int i0 = c.left - dr.left, i1 = c.right - dr.left;
            std::uint8_t* drow = Row8(*dst, y - dst->bounds.top) + (c.left - dst->bounds.left);
            kLine8[mode & 3](wide + i0, drow, i1 - i0, inv, f, b);
        }
    }
    // An empty clip comes through here too, so both buffers are released when nothing was drawn.
    GrMemFree(wideMem, "GrCopyBits8 wide");
    GrMemFree(lineMem, "GrCopyBits8 line");
    return KEL_OK;
}

}  // namespace grbit8

// The point is used directly as row and column from baseAddr. With rgb null the call just tells
// whether the point lies in the bitmap.
KelErr GrGetPixel8(TYgrPort* port, TYgrPoint point, std::uint32_t* rgb) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    const TYgrBitMap& bm = port->portBits;
    if (bm.baseAddr == nullptr) return GR_ERR_NO_BITMAP;
    const TYgrRect ext = GrBitsExtent(bm);
    if (point.x < ext.left || point.x >= ext.right || point.y < ext.top || point.y >= ext.bottom) return GR_ERR_EMPTY;
    if (rgb != nullptr) *rgb = GrPalRgb(grbit8::Row8(bm, point.y)[point.x]);
    return KEL_OK;
}

// Fills with a 16 x 16 pattern of 32 bytes. A null rect or pattern, or a mode above 7, draws
// nothing and is still KEL_OK. Just the rectangle and the bitmap's extent limit the fill; visRect
// and clipRect are not consulted here.
KelErr GrPatFill8(TYgrPort* port, const TYgrRect* rect, std::uint32_t mode, const std::uint8_t* pattern) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    const TYgrBitMap& bm = port->portBits;
    if (bm.baseAddr == nullptr) return GR_ERR_NO_BITMAP;
    if (rect == nullptr || pattern == nullptr || mode > 7) return KEL_OK;
    const TYgrRect r = GrRectAnd(*rect, GrBitsExtent(bm));
    if (GrRectIsEmpty(r)) return KEL_OK;
    const std::uint8_t f = static_cast<std::uint8_t>(port->fgColor);
    const std::uint8_t b = static_cast<std::uint8_t>(port->bkColor);
    for (int y = r.top; y < r.bottom; ++y) {
        // Big-endian: the first byte holds the left eight pixels.
        const int pr = (y & 15) * 2;
        // The row comes from y itself, not from the distance to r.top, so fills side by side join
        // without a seam. For y = 18, row 2 is used: bytes 4 and 5, and 0x80, 0x01 give 0x8001.
        const std::uint16_t word = static_cast<std::uint16_t>((pattern[pr] << 8) | pattern[pr + 1]);
        std::uint8_t* row = grbit8::Row8(bm, y);
        for (int x = r.left; x < r.right; ++x) {
            const bool set = (word & GrBitMask16(x)) != 0;
            std::uint8_t& d = row[x];
            // Modes 4 to 7 repeat 0 to 3 with the set test turned round; mode 4 therefore swaps F
            // and B and does not complement an index.
            switch (mode) {
                case 0: d = set ? f : b; break;
                case 1: if (set) d = f; break;
                case 2: if (set) d = static_cast<std::uint8_t>(~d); break;
                case 3: if (set) d = b; break;
                case 4: d = set ? b : f; break;
                case 5: if (!set) d = f; break;
                case 6: if (!set) d = static_cast<std::uint8_t>(~d); break;
                default: if (!set) d = b; break;
            }
        }
    }
    return KEL_OK;
}

// The mode is not range-checked: the row code looks at its low three bits, two for the operation
// and one for inversion, so 9 acts as 1.
KelErr GrCopyBits8(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                   const TYgrRect* dstRect, std::uint32_t mode, const TYgrRect*) {
    if (src == nullptr || dst == nullptr || srcRect == nullptr || dstRect == nullptr) return GR_ERR_NO_BITMAP;
    if (src->baseAddr == nullptr || dst->baseAddr == nullptr || dst->bitsPixel != 8) return GR_ERR_NO_BITMAP;
    // A difference in either width or height is enough for the scaled path. The two also differ at
    // the source's edge: Direct trims, Scaled refuses.
    const bool same = (srcRect->right - srcRect->left) == (dstRect->right - dstRect->left) &&
                      (srcRect->bottom - srcRect->top) == (dstRect->bottom - dstRect->top);
    return same ? grbit8::Direct(port, src, dst, *srcRect, *dstRect, mode)
                : grbit8::Scaled(port, src, dst, *srcRect, *dstRect, mode);
}
