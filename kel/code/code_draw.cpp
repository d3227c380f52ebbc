// Drawing helpers shared by the barcode encoders: the bar-row painters, the
// size checks and rectangle operations in symbol coordinates (mapped to the
// port by codeAngle), direct 1-bit fills and the data accessors.
#include <algorithm>
#include <cstring>

#include "kel/code/code.h"
#include "kel/code/code_text.h"
#include "kel/trace/trace.h"

namespace code_draw {

// Places rows of module bits, solid bars and rectangles, given in symbol coordinates, on the port
// for symbols at any of four quarter-turn angles. CodeRowPaint and CodeRectCheck pick a horizontal
// or vertical variant from tables indexed by the low two bits of codeAngle, while clears and solid
// bars are turned by CodeRectMap. Horizontal rows go straight into the bitmap bytes when port and
// pen mode allow it, otherwise through the port's drawing calls. Painters take port, image,
// rectangle and dots per module from the block, so these must be set beforehand.
std::int16_t Clamp16(int v) {
    return static_cast<std::int16_t>(std::clamp(v, static_cast<int>(GR_COORD_MIN), static_cast<int>(GR_COORD_MAX)));
}

TYgrRect MakeRect(int l, int t, int r, int b) { return TYgrRect{Clamp16(l), Clamp16(t), Clamp16(r), Clamp16(b)}; }

// Rectangles that do not overlap give left >= right or top >= bottom, so the result needs the
// Empty test before its size is used.
TYgrRect Intersect(const TYgrRect& a, const TYgrRect& b) {
    return TYgrRect{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                    std::min(a.bottom, b.bottom)};
}

bool Empty(const TYgrRect& r) { return r.left >= r.right || r.top >= r.bottom; }

// Sets the bits [x0, x1) of a 1-bit row, whole bytes at a time.
void RowBitsSet(std::uint8_t* row, int x0, int x1) {
    if (x0 >= x1) return;
    const int b0 = x0 >> 3;
    const int b1 = (x1 - 1) >> 3;
    // Pixel 0 sits in the top bit of its byte. For x0 = 3 and x1 = 6 the masks are 0x1F and 0xFC;
    // combined they give 0x1C, which is bits 3, 4 and 5.
    const std::uint8_t first = static_cast<std::uint8_t>(0xFFu >> (x0 & 7));
    const std::uint8_t last = static_cast<std::uint8_t>(0xFFu << (7 - ((x1 - 1) & 7)));
    if (b0 == b1) {
        row[b0] |= static_cast<std::uint8_t>(first & last);
        return;
    }
    row[b0] |= first;
    if (b1 > b0 + 1) std::memset(row + b0 + 1, 0xFF, static_cast<std::size_t>(b1 - b0 - 1));
    row[b1] |= last;
}

bool Bit(const std::uint8_t* bits, int i) { return (bits[i >> 3] & (0x80u >> (i & 7))) != 0; }

// Plain 1-bit memory bitmap that can be written byte by byte.
bool DirectBitmap(const TYgrPort* port) {
    // A port without a device qualifies. One whose device has GR_DEVF_GDI set is left to the
    // port's drawing calls even if it has a base address.
    if (port->portBits.baseAddr == nullptr || port->portBits.bitsPixel != 1) return false;
    return port->device == nullptr || (port->device->flags & GR_DEVF_GDI) == 0;
}

// Copies a row of module bits, each module `dots` columns wide, into every
// row of the target rectangle (port coordinates) in copy or OR mode,
// clipped to the port's clip and visible rectangles. Works on whole bytes.
void RowBlit(TYgrPort* port, const std::uint8_t* bits, int modules, int dots, const TYgrRect& target, bool orMode) {
    // Builds one finished bitmap row and then applies it to each row of the clipped target, so the
    // runs are worked out only once. In copy mode light modules clear the pixels under them, in OR
    // mode they leave them alone.
    TYgrRect clip{};
    if (GrClipRectGet(port, &clip) != 0) return;
    const TYgrRect r = Intersect(Intersect(target, clip), port->portBits.bounds);
    if (Empty(r)) return;
    const int ox = port->portBits.bounds.left;
    const int oy = port->portBits.bounds.top;
    const int bx0 = r.left - ox;
    const int bx1 = r.right - ox;
    const int by0 = r.top - oy;
    const int by1 = r.bottom - oy;
    const int byte0 = bx0 >> 3;
    const int byte1 = (bx1 - 1) >> 3;
    const int nbytes = byte1 - byte0 + 1;
    // One bitmap row of the bars, positioned at the target's bit offset.
    std::uint8_t stackLine[256];
    std::uint8_t* line = stackLine;
    std::uint8_t* heap = nullptr;
    if (nbytes > static_cast<int>(sizeof stackLine)) {
        heap = new std::uint8_t[static_cast<std::size_t>(nbytes)];
        line = heap;
    }
    std::memset(line, 0, static_cast<std::size_t>(nbytes));
    // The line buffer starts at a byte border, not at the target's left edge. With bx0 = 10, byte0
    // is 1 and base is 8, so the first pixel is bit 2 of line[0].
    const int base = byte0 * 8;
    int i = 0;
    while (i < modules) {
        if (!Bit(bits, i)) {
            ++i;
            continue;
        }
        int j = i + 1;
        while (j < modules && Bit(bits, j)) ++j;
        // Each dark run is clipped on its own, as the clip may cut through it. With target.left =
        // 20, dots = 3 and modules 2 to 4 dark, the run covers columns 26 up to but not including
        // 35.
        const int c0 = std::max(target.left + i * dots, static_cast<int>(r.left)) - ox;
        const int c1 = std::min(target.left + j * dots, static_cast<int>(r.right)) - ox;
        if (c0 < c1) RowBitsSet(line, c0 - base, c1 - base);
        i = j;
    }
    // These masks mark the pixels of the two edge bytes that belong to the target; copy mode keeps
    // the others as they were. For bx0 = 10 and bx1 = 21 they are 0x3F and 0xF8.
    const std::uint8_t firstMask = static_cast<std::uint8_t>(0xFFu >> (bx0 & 7));
    const std::uint8_t lastMask = static_cast<std::uint8_t>(0xFFu << (7 - ((bx1 - 1) & 7)));
    const std::ptrdiff_t stride = port->portBits.rowBytes;
    for (int y = by0; y < by1; ++y) {
        std::uint8_t* dst = port->portBits.baseAddr + y * stride + byte0;
        if (orMode) {
            // No edge masks are needed, as line holds only zeros outside the clipped target.
            for (int k = 0; k < nbytes; ++k) dst[k] |= line[k];
            continue;
        }
        // When the row lies within one byte, both masks must act in a single write; either mask
        // alone would overwrite pixels beyond the other edge.
        if (nbytes == 1) {
            const std::uint8_t m = firstMask & lastMask;
            dst[0] = static_cast<std::uint8_t>((dst[0] & ~m) | (line[0] & m));
            continue;
        }
        dst[0] = static_cast<std::uint8_t>((dst[0] & ~firstMask) | (line[0] & firstMask));
        if (nbytes > 2) std::memcpy(dst + 1, line + 1, static_cast<std::size_t>(nbytes - 2));
        dst[nbytes - 1] = static_cast<std::uint8_t>((dst[nbytes - 1] & ~lastMask) | (line[nbytes - 1] & lastMask));
    }
    delete[] heap;
}

}  // namespace code_draw

bool CodeModulesDirect(const TYgrPort* port) { return port != nullptr && code_draw::DirectBitmap(port); }

// ORs whatever the port's pen mode is. False means nothing was drawn and the caller needs another
// way; true says only that the port was direct, even if clipping left no pixel to set.
bool CodeModulesOr(TYgrPort* port, const std::uint8_t* bits, int modules, int dots, const TYgrRect& target) {
    if (!CodeModulesDirect(port)) return false;
    code_draw::RowBlit(port, bits, modules, dots, target, true);
    return true;
}

// ---------------------------------------------------------------------------
// Rotation tables.
// ---------------------------------------------------------------------------
namespace code_draw {

KelErr RectClear0(TYcodeBlk* blk, const TYgrRect* r) { return CodeRectClear(blk, r); }

}  // namespace code_draw

// Opposite angles share a painter: 0 and 2 run along x, 1 and 3 along y. Each painter looks at
// codeAngle again to tell its two directions apart.
TYcodeRowPainter g_CodeRowPainter[4] = {CodeRowPaintHor, CodeRowPaintVer, CodeRowPaintHor, CodeRowPaintVer};
TYcodeRectCheck g_CodeRectCheck[4] = {CodeRectCheckHor, CodeRectCheckVer, CodeRectCheckHor, CodeRectCheckVer};
TYcodeRectClear g_CodeRectClear[4] = {code_draw::RectClear0, code_draw::RectClear0, code_draw::RectClear0,
                                      code_draw::RectClear0};

void CodeRotTablesInstall() {
    g_CodeRowPainter[0] = CodeRowPaintHor;
    g_CodeRowPainter[1] = CodeRowPaintVer;
    g_CodeRowPainter[2] = CodeRowPaintHor;
    g_CodeRowPainter[3] = CodeRowPaintVer;
    g_CodeRectCheck[0] = CodeRectCheckHor;
    g_CodeRectCheck[1] = CodeRectCheckVer;
    g_CodeRectCheck[2] = CodeRectCheckHor;
    g_CodeRectCheck[3] = CodeRectCheckVer;
    for (auto& f : g_CodeRectClear) f = code_draw::RectClear0;
}

// ---------------------------------------------------------------------------
// Painters.
// ---------------------------------------------------------------------------
KelErr CodeRowPaint(TYcodeBlk* blk, std::uint16_t modules, std::int16_t x, std::int16_t y, std::int16_t extra) {
    return g_CodeRowPainter[blk->codeAngle & 3](blk, modules, x, y, extra);
}

// The row starts x dots along the symbol and y dots down it. Bars are codeHeight plus extra long,
// so a negative extra shortens them. No modules or no image counts as nothing to draw, not as an
// error.
KelErr CodeRowPaintHor(TYcodeBlk* blk, std::uint16_t modules, std::int16_t x, std::int16_t y, std::int16_t extra) {
    TYgrPort* port = blk->grafHdl;
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (modules == 0 || blk->codeImage == nullptr) return 0;
    const int dots = blk->codeDots;
    const int len = blk->codeHeight + extra;
    const int width = modules * dots;
    const TYgrRect& cr = blk->codeRect;
    const std::uint8_t* src = blk->codeImage;
    TYgrRect target{};
    if ((blk->codeAngle & 3) == 2) {
        const int rowBytes = (modules + 7) / 8;
        // At angle 2 the mirrored row is written into codeImage itself, behind the original and at
        // an even offset. The buffer must have that room: 95 modules take 12 bytes, so the mirror
        // fills bytes 12 to 23.
        std::uint8_t* mirror = blk->codeImage + ((rowBytes + 1) & ~1);
        CodeBitsMirror(blk->codeImage, mirror, modules);
        src = mirror;
        target = code_draw::MakeRect(cr.right - x - width, cr.bottom - y - len, cr.right - x, cr.bottom - y);
    } else {
        target = code_draw::MakeRect(cr.left + x, cr.top + y, cr.left + x + width, cr.top + y + len);
    }
    CodeTextDirSet(port, 0);
    if (code_draw::Empty(target)) return 0;
    const std::uint32_t mode = port->pnInfo.pnMode;
    // RowBlit knows only copy and OR, so other pen modes take the bitmap call below even on a
    // direct port.
    if (code_draw::DirectBitmap(port) && (mode == GR_MODE_COPY || mode == GR_MODE_OR)) {
        code_draw::RowBlit(port, src, modules, dots, target, mode == GR_MODE_OR);
        return 0;
    }
    TYgrBitMap bm{};
    bm.baseAddr = const_cast<std::uint8_t*>(src);
    // The source is a single row with one pixel per module, its length rounded up to 16 bits: 67
    // modules give 10 bytes, not 9. The size in dots comes from the target.
    bm.rowBytes = static_cast<std::int16_t>(((modules + 15) / 16) * 2);
    bm.bounds = TYgrRect{0, 0, static_cast<std::int16_t>(modules), 1};
    bm.bitsPixel = 1;
    GrBitsCopyZ(port, &bm, &target);
    return 0;
}

// Paints each run of dark modules as one rectangle and leaves what lies under the light ones
// untouched.
KelErr CodeRowPaintVer(TYcodeBlk* blk, std::uint16_t modules, std::int16_t x, std::int16_t y, std::int16_t extra) {
    TYgrPort* port = blk->grafHdl;
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (blk->codeImage == nullptr) return 0;
    GrPenNormal(port);
    const int dots = blk->codeDots;
    const int len = blk->codeHeight + extra;
    const TYgrRect& cr = blk->codeRect;
    const bool angle1 = (blk->codeAngle & 3) == 1;
    int i = 0;
    while (i < modules) {
        if (!code_draw::Bit(blk->codeImage, i)) {
            ++i;
            continue;
        }
        int j = i + 1;
        while (j < modules && code_draw::Bit(blk->codeImage, j)) ++j;
        TYgrRect r{};
        if (angle1) {
            r = code_draw::MakeRect(cr.right - y - len, cr.top + x + i * dots, cr.right - y, cr.top + x + j * dots);
        } else {
            // At angle 3 modules advance upwards from the bottom edge, so the run's end j gives
            // the top and its start i the bottom.
            r = code_draw::MakeRect(cr.left + y, cr.bottom - x - j * dots, cr.left + y + len, cr.bottom - x - i * dots);
        }
        GrRectPaint(port, &r);
        i = j;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Size checks and symbol rectangles.
// ---------------------------------------------------------------------------
KelErr CodeInfoSizeSet(TYcodeBlk* blk, std::int64_t width, std::int64_t height) {
    // The test needs the 64-bit values, because the 16-bit fields below would wrap a large size to
    // a small one. On failure codeInfo keeps its former size.
    if (!CodeExtentFits(width) || !CodeExtentFits(height)) {
        TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "CodeInfoSizeSet(%s): %lldx%lld dots, more than %lld\n",
                 CodeIdName(blk->codeID), static_cast<long long>(width), static_cast<long long>(height),
                 static_cast<long long>(CODE_EXTENT_MAX));
        return CODE_DAT_SIZE_E;
    }
    blk->codeInfo.codeBreite = static_cast<std::uint16_t>(width);
    blk->codeInfo.codeHoehe = static_cast<std::uint16_t>(height);
    return 0;
}

KelErr CodeRectCheckHor(int width, int height, const TYgrRect* rect) {
    const int dx = rect->right - rect->left;
    const int dy = rect->bottom - rect->top;
    if (dx >= width && dy >= height) return 0;
    TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "CodeRectCheckHor: breite=%d dx=%d, hoehe=%d dy=%d\n", width, dx,
             height, dy);
    return CODE_OVF_E;
}

// width and height are those of the upright symbol; a quarter turn lays the width along dy and the
// height along dx. An exact fit passes.
KelErr CodeRectCheckVer(int width, int height, const TYgrRect* rect) {
    const int dx = rect->right - rect->left;
    const int dy = rect->bottom - rect->top;
    return (dy >= width && dx >= height) ? KelErr{0} : KelErr{CODE_OVF_E};
}

KelErr CodeRectCheck(const TYcodeBlk* blk, int width, int height) {
    return g_CodeRectCheck[blk->codeAngle & 3](width, height, &blk->codeRect);
}

// With codeRect 100,50 to 200,350 and s = 10,20 to 30,60, angle 1 gives 140,60 to 180,80, angle 2
// gives 170,290 to 190,330 and angle 3 gives 120,320 to 160,340. The edges swap roles so that an
// ordered rectangle stays ordered.
TYgrRect CodeRectMap(const TYcodeBlk* blk, const TYgrRect& s) {
    const TYgrRect& c = blk->codeRect;
    switch (blk->codeAngle & 3) {
        case 1: return code_draw::MakeRect(c.right - s.bottom, c.top + s.left, c.right - s.top, c.top + s.right);
        case 2: return code_draw::MakeRect(c.right - s.right, c.bottom - s.bottom, c.right - s.left, c.bottom - s.top);
        case 3: return code_draw::MakeRect(c.left + s.top, c.bottom - s.right, c.left + s.bottom, c.bottom - s.left);
        default: return code_draw::MakeRect(c.left + s.left, c.top + s.top, c.left + s.right, c.top + s.bottom);
    }
}

KelErr CodeRectClear(TYcodeBlk* blk, const TYgrRect* symbolRect) {
    if (blk->grafHdl == nullptr) return GR_ERR_NULL_PORT;
    const TYgrRect r = CodeRectMap(blk, *symbolRect);
    GrRectClear(blk->grafHdl, &r);
    return 0;
}

// Draws one solid bar across the width of all modules, whatever the image holds. Height 0 returns
// before the port is looked at, so callers without such a bar need no test of their own.
KelErr CodeBalkenPaint(TYcodeBlk* blk, std::int16_t x, std::int16_t y, std::int16_t height, std::uint16_t modules) {
    if (height == 0) return 0;
    if (blk->grafHdl == nullptr) return GR_ERR_NULL_PORT;
    GrPenNormal(blk->grafHdl);
    const TYgrRect s = code_draw::MakeRect(x, y, x + modules * blk->codeDots, y + height);
    const TYgrRect r = CodeRectMap(blk, s);
    if (g_CodeTraceInfo > 1) {
        TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__,
                 "CodeBalkenPaint: xOffs=%d yOffs=%d width=%d balkenHoehe=%d rect=%d,%d ... %d,%d\n", x, y,
                 modules * blk->codeDots, height, r.left, r.top, r.right, r.bottom);
    }
    GrRectPaint(blk->grafHdl, &r);
    return 0;
}

KelErr CodeRectFill(TYgrPort* port, const TYgrRect* rect, int direct) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    // The direct way below sets bits in the bitmap and clips only to its bounds; the port's clip
    // rectangle and pen mode play no part in it.
    if (!direct || !code_draw::DirectBitmap(port)) return GrRectFill(port, rect, GR_PAT_SOLID);
    const TYgrBitMap& bm = port->portBits;
    // Coordinates relative to the bitmap's bounds; never outside the bitmap.
    const int w = bm.bounds.right - bm.bounds.left;
    const int h = bm.bounds.bottom - bm.bounds.top;
    const int x0 = std::max(0, rect->left - bm.bounds.left);
    const int x1 = std::min(w, rect->right - bm.bounds.left);
    const int y0 = std::max(0, rect->top - bm.bounds.top);
    const int y1 = std::min(h, rect->bottom - bm.bounds.top);
    if (x0 >= x1 || y0 >= y1) return 0;
    for (int y = y0; y < y1; ++y) code_draw::RowBitsSet(bm.baseAddr + static_cast<std::ptrdiff_t>(y) * bm.rowBytes, x0, x1);
    return 0;
}

KelErr CodeRectPaint(TYgrPort* port, const TYgrRect* rect, int pattern) { return GrRectFill(port, rect, pattern); }

KelErr CodeBitsCopy(TYgrPort* port, const TYgrBitMap* bitmap, const TYgrRect* rect) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    return GrBitsCopyZ(port, bitmap, rect);
}

// ---------------------------------------------------------------------------
// Bits and data.
// ---------------------------------------------------------------------------
void CodeBitsMirror(const std::uint8_t* source, std::uint8_t* target, int count) {
    // Clearing comes first because the loop only sets bits; source and target must not overlap.
    // With count = 10, source bit 0 goes to bit 9, which is mask 0x40 of byte 1.
    std::memset(target, 0, static_cast<std::size_t>((count + 7) / 8));
    for (int i = 0; i < count; ++i) {
        if (code_draw::Bit(source, i)) {
            const int j = count - 1 - i;
            target[j >> 3] |= static_cast<std::uint8_t>(0x80u >> (j & 7));
        }
    }
}

std::uint16_t CodeStrLen(const char* text) {
    if (text == nullptr) return 0;
    const std::size_t n = std::strlen(text);
    return static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xFFFF));
}

// A nonzero codeStringSizeLinear takes precedence over the terminator, so the data may contain
// zero bytes. The text is not copied: *text is the block's own pointer.
KelErr CodeStrGet(const TYcodeBlk* blk, const char** text, std::uint16_t* length) {
    *text = blk->codeStr;
    *length = blk->codeStringSizeLinear != 0 ? blk->codeStringSizeLinear : CodeStrLen(blk->codeStr);
    if (g_CodeTraceInfo > 1) {
        TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "codeStr=%p codeLen=%d\n", static_cast<const void*>(*text),
                 *length);
        if (*text != nullptr) CodeBytesTrace("codeStr", reinterpret_cast<const std::uint8_t*>(*text), *length);
    }
    return 0;
}

// Chooses the text to print: none without CODE_TEXT, codeOcrStr when CODE_OCRTEXT is set as well,
// otherwise the encoded data. The last case returns straight from CodeStrGet, which writes its own
// trace.
KelErr CodeOcrStrGet(const TYcodeBlk* blk, const char** text, std::uint16_t* length) {
    if ((blk->codeFlags & CODE_TEXT) == 0) {
        *text = nullptr;
        *length = 0;
    } else if ((blk->codeFlags & CODE_OCRTEXT) != 0) {
        *text = blk->codeOcrStr;
        *length = CodeStrLen(blk->codeOcrStr);
    } else {
        return CodeStrGet(blk, text, length);
    }
    if (g_CodeTraceInfo > 1) {
        TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "ocrStr=%p ocrLen=%d\n", static_cast<const void*>(*text),
                 *length);
    }
    return 0;
}
