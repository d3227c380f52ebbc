// MaxiCode symbols: the geometry from the printer resolution, the module and
// bullseye bitmaps, INFO, the drawing and the handler of the registry.
#include <cstring>
#include <vector>

#include "kel/code/code_maxicode.h"
#include "kel/mem/mem.h"
#include "kel/trace/trace.h"

namespace code_maxi_draw {

// Sizes and draws MaxiCode symbols in response to registry messages. CodeMaxiHandler registers
// this definition on Init; for Info and Paint it lends the block a temporary codeword area,
// computes the size, and paints only if that succeeded. Painting encodes the data, derives the
// module pitches from the resolution, then copies the bullseye and one small bitmap per dark
// module into the port. The geometry is computed for any positive resolution, but the footprint
// check admits just 80 and 120 dots per 10 mm, and Info and Paint both pass through it.
TYcodeDef g_def = {CODE_TYPE_MAXICODE, 333, 0, CODE_MAXI_QUIET, CODE_MAXI_QUIET, CodeMaxiHandler, {0, 0}};

// Module bitmaps, rows of 16 bits with the leftmost pixel in the top bit.
struct ModuleBitmap {
    int width;
    int height;
    std::uint16_t rows[12];
};
constexpr ModuleBitmap kModuleSmall = {9, 6, {0x0000, 0x3000, 0x7800, 0x7800, 0x3000, 0x0000}};
constexpr ModuleBitmap kModuleMedium = {9, 8, {0x0000, 0x1800, 0x3C00, 0x7E00, 0x7E00, 0x7E00, 0x3C00, 0x1800}};
constexpr ModuleBitmap kModuleLarge = {
    10, 12, {0x0000, 0x0E00, 0x1F00, 0x3F80, 0x7FC0, 0x7FC0, 0x7FC0, 0x7FC0, 0x3F80, 0x1F00, 0x0E00, 0x0000}};

// Chooses the bitmap by column pitch in dots: pitch 7 (80 dots per 10 mm) takes the medium one,
// pitch 10 (120) the large one.
const ModuleBitmap& ModuleFor(int pitch) {
    if (pitch <= 5) return kModuleSmall;
    if (pitch <= 9) return kModuleMedium;
    return kModuleLarge;
}

// Twice the centre of the bitmap's dark pixels (x and y), in pixels from its
// top-left corner.
void DarkCentre2(const ModuleBitmap& m, int* x2, int* y2) {
    // Doubling keeps half-pixel centres in integers. In the medium bitmap the dark pixels span
    // columns 1 to 6 and rows 1 to 7, giving 8 and 9, a centre of (4, 4.5).
    int minX = 16, maxX = -1, minY = 16, maxY = -1;
    for (int y = 0; y < m.height; ++y) {
        for (int x = 0; x < 16; ++x) {
            if ((m.rows[y] >> (15 - x)) & 1u) {
                minX = x < minX ? x : minX;
                maxX = x > maxX ? x : maxX;
                minY = y < minY ? y : minY;
                maxY = y > maxY ? y : maxY;
            }
        }
    }
    *x2 = minX + maxX + 1;
    *y2 = minY + maxY + 1;
}

// Clears the lowest bit, so 61 becomes 60. Adding 1 to an even diameter gives an odd side with a
// true centre pixel.
int EvenDown(int v) { return v & ~1; }

bool ResolutionOk(int dp10mm) { return dp10mm == 80 || dp10mm == 120; }

// An explicit size takes precedence over strlen, so data with zero bytes inside needs
// codeStringSizeLinear set.
int DataLength(const TYcodeBlk* blk) {
    if (blk->codeStr == nullptr) return 0;
    if (blk->codeStringSizeLinear != 0) return blk->codeStringSizeLinear;
    return static_cast<int>(std::strlen(blk->codeStr));
}

// Pixels outside the square are dropped, so callers need not clip. The leftmost pixel of a byte is
// its top bit.
void Plot(std::uint8_t* bits, int rowBytes, int side, int x, int y) {
    if (x < 0 || y < 0 || x >= side || y >= side) return;
    bits[y * rowBytes + x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
}

bool Dark(const std::uint8_t* bits, int rowBytes, int side, int x, int y) {
    if (x < 0 || y < 0 || x >= side || y >= side) return false;
    return ((bits[y * rowBytes + x / 8] >> (7 - x % 8)) & 1) != 0;
}

// A digital circle of the midpoint algorithm around (c, c).
void Circle(std::uint8_t* bits, int rowBytes, int side, int c, int radius) {
    // Walks one eighth of the circle, from (radius, 0) until y passes x, and mirrors each point
    // into the other seven. The sign of err decides whether x also steps inwards.
    int x = radius;
    int y = 0;
    int err = 1 - radius;
    while (x >= y) {
        const int px[8] = {x, y, -y, -x, -x, -y, y, x};
        const int py[8] = {y, x, x, y, -y, -x, -x, -y};
        for (int k = 0; k < 8; ++k) Plot(bits, rowBytes, side, c + px[k], c + py[k]);
        ++y;
        if (err < 0) {
            err += 2 * y + 1;
        } else {
            --x;
            err += 2 * (y - x) + 1;
        }
    }
}

// Pen mode OR while the symbol is drawn; the caller's pen afterwards.
class PenOr {
public:
    // Module images are larger than the pitch: at 80 dots per 10 mm they are 8 rows high on a row
    // pitch of 6. OR mode lets the blank pixels of one image leave its neighbour's dark pixels
    // standing. The destructor puts the saved pen back however the scope is left.
    explicit PenOr(TYgrPort* port) : port_(port) {
        GrPenStateGet(port_, &saved_);
        TYgrPenInfo pen = saved_;
        pen.pnMode = GR_MODE_OR;
        GrPenStateSet(port_, &pen);
    }
    ~PenOr() { GrPenStateSet(port_, &saved_); }
    PenOr(const PenOr&) = delete;
    PenOr& operator=(const PenOr&) = delete;

private:
    TYgrPort* port_;
    TYgrPenInfo saved_{};
};

// The right and bottom edges are left + width and top + height. Coordinates are narrowed to 16
// bits without a range check.
TYgrRect RectOf(int left, int top, int width, int height) {
    return {static_cast<std::int16_t>(left), static_cast<std::int16_t>(top), static_cast<std::int16_t>(left + width),
            static_cast<std::int16_t>(top + height)};
}

// The bullseye bitmaps of the two resolutions (sides 61 and 93, as the
// geometry gives them), drawn once on first use.
const std::vector<std::uint8_t>& BullseyeGet(int dp10mm) {
    // The row size, rounded up to 16-bit units, must match the formula in CodeMaxiBullseye and
    // CodeMaxiPaint: side 61 gives 8 bytes per row, side 93 gives 12.
    auto build = [](int a, int s) {
        std::vector<std::uint8_t> bits(static_cast<std::size_t>((s + 15) / 16 * 2 * s), 0);
        CodeMaxiBullseye(a, s, bits.data());
        return bits;
    };
    // Both bitmaps are built on the first call, whichever resolution is asked for. Their sides
    // repeat the bullseyeSide formula of CodeMaxiGeometry and must change along with it.
    static const std::vector<std::uint8_t> at80 = build(80, EvenDown(774 * 80 / 1000) + 1);
    static const std::vector<std::uint8_t> at120 = build(120, EvenDown(774 * 120 / 1000) + 1);
    // Any value other than 80 selects the 120 bitmap, so the resolution has to be checked
    // beforehand, as CodeMaxiPaint does through CodeMaxiFootprint.
    return dp10mm == 80 ? at80 : at120;
}

// Side of the square the symbol is drawn in: 210 dots at 80 dots per 10 mm
// (the symbol is 200 dots high and starts 5 dots below the square's top),
// 300 at 120.
int SquareSide(int dp10mm) { return dp10mm == 80 ? 210 : 300; }

}  // namespace code_maxi_draw

// Clears *out first, so a failed call leaves zeros. At 80 dots per 10 mm the result is pitch 7,
// row pitch 6, modules of 9 x 8 and a bullseye side of 61; at 120 it is 10, 9, 10 x 12 and 93.
KelErr CodeMaxiGeometry(int dp10mm, TYcodeMaxiGeometry* out) {
    *out = TYcodeMaxiGeometry{};
    const int a = dp10mm;
    if (a <= 0) return CODE_INIT_E;
    // Width between the outer column centres 290 r / a mm within 24.00 to
    // 27.07 mm; row height 320 h / a mm within 22.90 to 25.80 mm.
    auto widthOk = [a](int r) { return r > 0 && 29000 * r >= 2400 * a && 29000 * r <= 2707 * a; };
    auto rowOf = [](int r) { return (866 * r + 500) / 1000; };
    auto heightOk = [a](int h) { return 32000 * h >= 2290 * a && 32000 * h <= 2580 * a; };
    // Starts from the middle of the permitted width, 25.535 mm, rounded down to whole dots: 7 at
    // 80 and 10 at 120.
    int r = 25535 * a / 290000;
    if (!(widthOk(r) && heightOk(rowOf(r)))) {
        r = 0;
        // Otherwise takes the smallest pitch that meets both limits. There may be none: at 60 only
        // pitch 5 fits the width, but its row pitch of 4 makes the symbol too low, so the result
        // is CODE_INIT_E.
        for (int c = 1; 29000 * c <= 2707 * a; ++c) {
            if (widthOk(c) && heightOk(rowOf(c))) {
                r = c;
                break;
            }
        }
        if (r == 0) return CODE_INIT_E;
    }
    const code_maxi_draw::ModuleBitmap& m = code_maxi_draw::ModuleFor(r);
    out->pitch = r;
    out->rowPitch = rowOf(r);
    out->moduleWidth = m.width > r ? m.width : r;
    // 1.154 r rounded, then up to an even number: the bitmap's own height at
    // both printer resolutions, so the modules are copied unscaled.
    const int h = (1154 * r + 500) / 1000;
    out->moduleHeight = h + (h & 1);
    out->bullseyeSide = code_maxi_draw::EvenDown(774 * a / 1000) + 1;
    return 0;
}

// Draws three concentric rings into bits, which must be zeroed and hold side rows of rowBytes
// each, because pixels are only ever set.
void CodeMaxiBullseye(int dp10mm, int side, std::uint8_t* bits) {
    using namespace code_maxi_draw;
    const int a = dp10mm;
    const int rowBytes = (side + 15) / 16 * 2;
    const int c = side / 2;
    const int width = EvenDown(67 * a / 1000);
    // At 80 dots per 10 mm the diameters are 60, 40 and 18 and the ring width is 4, so the radii
    // run 30 to 27, 20 to 17 and 9 to 6.
    for (int diameter : {EvenDown(774 * a / 1000), EvenDown(506 * a / 1000), EvenDown(236 * a / 1000)}) {
        const int outer = diameter / 2;
        const int inner = outer - width + 1;
        for (int radius = outer; radius >= inner && radius > 0; --radius) Circle(bits, rowBytes, side, c, radius);
        // Close the single-pixel gaps the digital circles leave between them.
        for (int pass = 0; pass < 2; ++pass) {
            for (int y = c - outer; y <= c + outer; ++y) {
                for (int x = c - outer; x <= c + outer; ++x) {
                    const int d2 = (x - c) * (x - c) + (y - c) * (y - c);
                    // Only pixels strictly between the ring's outer and inner radius are
                    // candidates, which keeps the light gaps between rings open.
                    if (d2 >= outer * outer || d2 <= inner * inner || Dark(bits, rowBytes, side, x, y)) continue;
                    const bool across = Dark(bits, rowBytes, side, x - 1, y) && Dark(bits, rowBytes, side, x + 1, y);
                    const bool down = Dark(bits, rowBytes, side, x, y - 1) && Dark(bits, rowBytes, side, x, y + 1);
                    if (across || down) Plot(bits, rowBytes, side, x, y);
                }
            }
        }
    }
}

// The size is the fixed square plus one quiet zone for each side whose flag is set, so it does not
// depend on the data.
KelErr CodeMaxiFootprint(const TYcodeBlk* blk, int* width, int* height) {
    if (!code_maxi_draw::ResolutionOk(blk->codeDp10mm)) return CODE_RES_E;
    const std::uint32_t f = blk->codeFlags;
    const int side = code_maxi_draw::SquareSide(blk->codeDp10mm);
    *width = side + ((f & CODE_RUHEL) ? CODE_MAXI_QUIET : 0) + ((f & CODE_RUHER) ? CODE_MAXI_QUIET : 0);
    *height = side + ((f & CODE_RUHET) ? CODE_MAXI_QUIET : 0) + ((f & CODE_RUHEB) ? CODE_MAXI_QUIET : 0);
    return 0;
}

KelErr CodeMaxiInfo(TYcodeDef* def, TYcodeBlk* blk) {
    (void)def;
    int width = 0;
    int height = 0;
    const KelErr err = CodeMaxiFootprint(blk, &width, &height);
    if (err != 0) return err;
    return CodeInfoSizeSet(blk, width, height);
}

KelErr CodeMaxiPaint(TYcodeDef* def, TYcodeBlk* blk) {
    using namespace code_maxi_draw;
    (void)def;
    const int length = DataLength(blk);
    if (length == 0) return CODE_DAT_E;
    const int a = blk->codeDp10mm;
    int width = 0;
    int height = 0;
    KelErr err = CodeMaxiFootprint(blk, &width, &height);
    if (err != 0) return err;
    // The symbol is never turned: the room is checked as it lies.
    err = CodeRectCheckHor(width, height, &blk->codeRect);
    if (err != 0) return err;
    // Fallback codeword storage for a direct call with no codeImage; through the handler,
    // codeImage is set.
    std::uint8_t local[CODE_MAXI_AREA] = {};
    std::uint8_t* codewords = blk->codeImage != nullptr ? blk->codeImage : local;
    int mode = 0;
    err = CodeMaxiEncode(reinterpret_cast<const std::uint8_t*>(blk->codeStr), length, codewords, &mode);
    if (err != 0) return err;
    TYcodeMaxiGeometry geo;
    err = CodeMaxiGeometry(a, &geo);
    if (err != 0) return err;
    // Checked after encoding, so bad data is reported even when there is no port.
    if (blk->grafHdl == nullptr) return GR_ERR_NULL_PORT;

    const std::uint32_t f = blk->codeFlags;
    const int left = blk->codeRect.left + ((f & CODE_RUHEL) ? CODE_MAXI_QUIET : 0);
    // The symbol sits vertically centred in its square: 5 dots down at 80.
    const int symbolHeight = (CODE_MAXI_ROWS - 1) * geo.rowPitch + geo.moduleHeight;
    // At 80 the symbol is 200 dots high in a square of 210, which gives 5. At 120 it fills the 300
    // dots and the offset is 0.
    const int offset = SquareSide(a) > symbolHeight ? (SquareSide(a) - symbolHeight) / 2 : 0;
    const int top = blk->codeRect.top + ((f & CODE_RUHET) ? CODE_MAXI_QUIET : 0) + offset;

    const ModuleBitmap& m = ModuleFor(geo.pitch);
    // Room for 12 rows of 2 bytes, the height of the largest module bitmap. Splitting each row
    // high byte first keeps the leftmost pixel first whatever the machine's byte order.
    std::uint8_t moduleBits[24] = {};
    for (int y = 0; y < m.height; ++y) {
        moduleBits[2 * y] = static_cast<std::uint8_t>(m.rows[y] >> 8);
        moduleBits[2 * y + 1] = static_cast<std::uint8_t>(m.rows[y] & 0xFF);
    }
    const TYgrBitMap module{moduleBits, 2, {0, 0, static_cast<std::int16_t>(m.width), static_cast<std::int16_t>(m.height)},
                            0, 1};

    const int side = geo.bullseyeSide;
    const int bullRowBytes = (side + 15) / 16 * 2;
    const std::vector<std::uint8_t>& bullBits = BullseyeGet(a);
    const TYgrBitMap bullseye{const_cast<std::uint8_t*>(bullBits.data()), static_cast<std::int16_t>(bullRowBytes),
                              {0, 0, static_cast<std::int16_t>(side), static_cast<std::int16_t>(side)}, 0, 1};

    {
        PenOr pen(blk->grafHdl);
        // The bullseye centred on the module of row 16, column 14.
        int cx2 = 0;
        int cy2 = 0;
        DarkCentre2(m, &cx2, &cy2);
        // Centres are compared in half dots and halved only at the end. With left 0 at 80 this is
        // (196 + 8 - 61) / 2 = 71, the half dot being dropped.
        const int bx = (2 * (left + 14 * geo.pitch) + cx2 - side) / 2;
        const int by = (2 * (top + 16 * geo.rowPitch) + cy2 - side) / 2;
        TYgrRect target = RectOf(bx, by, side, side);
        err = CodeBitsCopy(blk->grafHdl, &bullseye, &target);
        for (int row = 0; row < CODE_MAXI_ROWS && err == 0; ++row) {
            // Odd rows are moved right by half a pitch, rounded up: 4 dots for pitch 7, 5 for
            // pitch 10.
            const int shift = (row & 1) ? (geo.pitch + 1) / 2 : 0;
            for (int col = 0; col < CODE_MAXI_COLS && err == 0; ++col) {
                // Zero in the map leaves the module light, a negative number makes it dark
                // whatever the data, and a positive one is a bit number counted from 1.
                const int number = kCodeMaxiModuleMap[row][col];
                if (number == 0) continue;
                if (number > 0) {
                    // Six bits per codeword, highest first: number 8 is codeword 1, bit 4.
                    const int cw = codewords[(number - 1) / 6];
                    if (((cw >> (5 - (number - 1) % 6)) & 1) == 0) continue;
                }
                target = RectOf(left + col * geo.pitch + shift, top + row * geo.rowPitch, geo.moduleWidth,
                                geo.moduleHeight);
                // The target has the bitmap's own size at both resolutions. The first failed copy
                // ends both loops, and its error is returned after the pen is restored.
                err = CodeBitsCopy(blk->grafHdl, &module, &target);
            }
        }
    }
    if (g_CodeTracePaint) TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "CodeMaxiPaint: mode %d err %d\n", mode, err);
    return err;
}

// Init and the messages that just return 0 do not touch blk, so it may be null there; Info and
// Paint reject null with CODE_FKT_E.
KelErr CodeMaxiHandler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk) {
    if (msg == TYcodeMsg::Init) {
        std::uint8_t probe[10];
        (void)CodeMaxiGenerator(10, probe);  // builds the GF(64) tables
        return CodeDefPut(CODE_TYPE_MAXICODE, &code_maxi_draw::g_def);
    }
    switch (msg) {
        case TYcodeMsg::Info:
        case TYcodeMsg::Paint: {
            if (blk == nullptr) return CODE_FKT_E;
            void* area = nullptr;
            KelErr err = MemCallocDbg(MEM_POOL_HU, CODE_MAXI_AREA, &area, "codemaxicode.c", __LINE__);
            if (err != 0 || area == nullptr) return err != 0 ? err : KelErr{CODE_MEM_E};
            // The caller's codeImage is set aside and put back before the area is freed. No return
            // may be added in between, or the block would keep the temporary pointer and the area
            // would leak.
            std::uint8_t* saved = blk->codeImage;
            blk->codeImage = static_cast<std::uint8_t*>(area);
            err = CodeMaxiInfo(def, blk);
            // Paint also refreshes the size through CodeMaxiInfo, and an error there, such as an
            // unsupported resolution, prevents any drawing.
            if (err == 0 && msg == TYcodeMsg::Paint) err = CodeMaxiPaint(def, blk);
            blk->codeImage = saved;
            MemFreeDbg(MEM_POOL_HU, area, "codemaxicode.c", __LINE__);
            return err;
        }
        case TYcodeMsg::Check:
        case TYcodeMsg::Varpz: return 0;
        default: return CODE_FKT_E;
    }
}
