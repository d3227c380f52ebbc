// Data Matrix ECC 200 symbols: size selection, INFO, Reed-Solomon error
// correction, the placement of the codewords, finder and clock patterns and
// the drawing of the modules at the four angles.
#include <cstring>
#include <mutex>
#include <vector>

#include "kel/code/code.h"
#include "kel/code/code_datamatrix.h"
#include "kel/code/code_internal.h"
#include "kel/code/code_mem.h"
#include "kel/trace/trace.h"

namespace code_dm {

TYcodeDef g_def = {CODE_TYPE_DATAMATRIX, 3116, 0, 1, 1, CodeDatamatrixHandler, {0, 0}};

// Room for codeImage while INFO or PAINT runs. It must hold the data and check codewords of the
// largest size together, because Paint copies both there: for 144 x 144 that is 1558 + 620 = 2178
// bytes.
constexpr int kWorkBytes = 2376;

// GF(256) with the field polynomial 301, built once.
struct Field {
    std::int32_t power[255];
    std::int32_t log[256];
    Field() { CodeErrCorInitLogTables(256, 301, power, log); }
};
const Field& FieldGet() {
    static const Field field;
    return field;
}

// Multiplies by adding logarithms. Zero has no logarithm and is answered first. For 128 * 2 the
// logs are 7 + 1 = 8, and power[8] is 256 ^ 301 = 45.
int FieldMul(int a, int b) {
    if (a == 0 || b == 0) return 0;
    const Field& f = FieldGet();
    return f.power[(f.log[a] + f.log[b]) % 255];
}

// Data length of the block: codeStringSizeLinear or the zero-terminated text.
int DataLength(const TYcodeBlk* blk) {
    if (blk->codeStr == nullptr) return 0;
    if (blk->codeStringSizeLinear != 0) return blk->codeStringSizeLinear;
    return static_cast<int>(std::strlen(blk->codeStr));
}

// The encodation of the block's data: the final size and the padded data
// codewords.
struct Encoded {
    // Index into CodeDMsize, not a module count.
    int size = 0;
    std::vector<std::uint8_t> codewords;
};

KelErr Encode(const TYcodeBlk* blk, Encoded* out) {
    const int length = DataLength(blk);
    if (length == 0) return CODE_DAT_E;
    bool fixed = false;
    KelErr err = CodeDMsizeStart(blk->codeRows, blk->codeCols, &out->size, &fixed);
    if (err != 0) return err;
    return CodeDMencodationTest(reinterpret_cast<const std::uint8_t*>(blk->codeStr), length,
                                (blk->codeFlags & CODE_GS1) != 0, &out->size, fixed, &out->codewords);
}

// Quiet modules on the symbol's own left, right, top and bottom sides.
struct Quiet {
    int left, right, top, bottom;
};
Quiet QuietGet(const TYcodeBlk* blk) {
    const std::uint32_t f = blk->codeFlags;
    return {(f & CODE_RUHEL) ? 1 : 0, (f & CODE_RUHER) ? 1 : 0, (f & CODE_RUHET) ? 1 : 0, (f & CODE_RUHEB) ? 1 : 0};
}

// INFO's results of an encodation: the sizes and the data codewords in codeImage.
// CODE_DAT_SIZE_E when the symbol at its module width does not fit.
KelErr InfoFill(TYcodeBlk* blk, const Encoded& e) {
    const TYcodeDMsize& s = CodeDMsize[e.size];
    const Quiet q = QuietGet(blk);
    // The products below are formed in 64 bits, so a large codeDots cannot wrap before
    // CodeInfoSizeSet judges the size.
    const std::int64_t d = blk->codeDots;
    if (const KelErr err = CodeInfoSizeSet(blk, d * (s.cols + q.left + q.right), d * (s.rows + q.top + q.bottom))) {
        return err;
    }
    blk->codeInfo.codeZeile = 13;
    if (blk->codeImage != nullptr) std::memcpy(blk->codeImage, e.codewords.data(), e.codewords.size());
    return 0;
}

KelErr Info(TYcodeBlk* blk) {
    Encoded e;
    KelErr err = Encode(blk, &e);
    if (err != 0) return err;
    return InfoFill(blk, e);
}

// Draws symbol rectangles (dots, symbol coordinates) into the port by angle.
class Painter {
public:
    Painter(TYcodeBlk* blk, const TYgrRect& symbol) : blk_(blk), symbol_(symbol) {
        TYgrRect clip{};
        direct_ = GrClipRectGet(blk->grafHdl, &clip) == 0 && GrRectInside(&symbol, &clip) == 0;
    }

    // x, y, w and h are dots from the symbol's unrotated top-left corner. The first error sticks
    // and turns later calls into no-ops, which is why callers may ignore the result and ask
    // Error() at the end.
    KelErr Fill(int x, int y, int w, int h) {
        if (err_ != 0) return err_;
        TYgrRect r{};
        const TYgrRect& s = symbol_;
        switch (blk_->codeAngle & 3) {
            case 0: r = Rect(s.left + x, s.top + y, s.left + x + w, s.top + y + h); break;
            // A quarter turn: x runs down and y runs from the right edge to the left. With right =
            // 100 and top = 0, the square x = 10, y = 20, w = h = 5 becomes left 75, top 10, right
            // 80, bottom 15.
            case 1: r = Rect(s.right - y - h, s.top + x, s.right - y, s.top + x + w); break;
            case 2: r = Rect(s.right - x - w, s.bottom - y - h, s.right - x, s.bottom - y); break;
            default: r = Rect(s.left + y, s.bottom - x - w, s.left + y + h, s.bottom - x); break;
        }
        err_ = g_CodePatch[7] != 0 ? CodeRectPaint(blk_->grafHdl, &r, GR_PAT_SOLID)
                                   : CodeRectFill(blk_->grafHdl, &r, direct_ ? 1 : 0);
        return err_;
    }
    KelErr Error() const { return err_; }
    // The symbol lies inside the port's clip: its modules may go straight into the bitmap.
    bool Direct() const { return direct_; }

private:
    static TYgrRect Rect(int l, int t, int r, int b) {
        return {static_cast<std::int16_t>(l), static_cast<std::int16_t>(t), static_cast<std::int16_t>(r),
                static_cast<std::int16_t>(b)};
    }
    TYcodeBlk* blk_;
    TYgrRect symbol_;
    bool direct_ = false;
    KelErr err_ = 0;
};

// Finder "L" and clock tracks of every region.
void FindersDraw(Painter& p, const TYcodeDMsize& s, int d) {
    const int rh = s.rows / s.regionsDown;
    const int rw = s.cols / s.regionsAcross;
    for (int ry = 0; ry < s.regionsDown; ++ry) {
        for (int rx = 0; rx < s.regionsAcross; ++rx) {
            const int x0 = rx * rw * d;
            const int y0 = ry * rh * d;
            p.Fill(x0, y0, d, rh * d);                 // left column
            p.Fill(x0, y0 + (rh - 1) * d, rw * d, d);  // bottom row
            // Column 0 is already dark from the left column, so the clock starts at 2. In a 10 x
            // 10 symbol the top row has 0, 2, 4, 6, 8 and the right column 1, 3, 5, 7, with 9
            // coming from the bottom row.
            for (int c = 2; c < rw; c += 2) p.Fill(x0 + c * d, y0, d, d);                // top row
            for (int r = 1; r < rh - 1; r += 2) p.Fill(x0 + (rw - 1) * d, y0 + r * d, d, d);  // right column
        }
    }
}

// The standard placement of the codewords into the mapping matrix.
class Placement {
public:
    // Zero marks a free cell throughout Run, so the matrix is cleared even when the vector held an
    // earlier placement. cells_ refers to the caller's vector, which must outlive this object.
    Placement(int rows, int cols, std::vector<std::uint16_t>* cells) : nrow_(rows), ncol_(cols), cells_(*cells) {
        cells_.assign(static_cast<std::size_t>(rows * cols), 0);
    }

    // Sweeps the matrix in diagonals, up to the right and then down to the left, numbering
    // codewords from 1 in the order they find room. The corner tests come before each upward
    // sweep, so that the sweep already sees the cells they took. chr rises only when a shape is
    // placed, which keeps the numbers without gaps.
    void Run() {
        int chr = 1;
        int row = 4;
        int col = 0;
        do {
            if (row == nrow_ && col == 0) Corner1(chr++);
            if (row == nrow_ - 2 && col == 0 && ncol_ % 4 != 0) Corner2(chr++);
            if (row == nrow_ - 2 && col == 0 && ncol_ % 8 == 4) Corner3(chr++);
            if (row == nrow_ + 4 && col == 2 && ncol_ % 8 == 0) Corner4(chr++);
            do {
                if (row < nrow_ && col >= 0 && Cell(row, col) == 0) Utah(row, col, chr++);
                row -= 2;
                col += 2;
            } while (row >= 0 && col < ncol_);
            row += 1;
            col += 3;
            do {
                if (row >= 0 && col < ncol_ && Cell(row, col) == 0) Utah(row, col, chr++);
                row += 2;
                col -= 2;
            } while (row < nrow_ && col >= 0);
            row += 3;
            col += 1;
        } while (row < nrow_ || col < ncol_);
        // When no shape has reached the last cell, it and its diagonal neighbour get 1, which is
        // dark for any data, and the other two cells of that corner stay 0, light.
        if (Cell(nrow_ - 1, ncol_ - 1) == 0) {
            Cell(nrow_ - 1, ncol_ - 1) = 1;
            Cell(nrow_ - 2, ncol_ - 2) = 1;
        }
    }

private:
    std::uint16_t& Cell(int r, int c) { return cells_[static_cast<std::size_t>(r * ncol_ + c)]; }

    // Writes one bit of codeword chr, wrapping positions off the top or left to the opposite edge
    // with a shift. With nrow_ = 10, row -1 becomes 9 and col changes by 4 - 14 % 8 = -2; that can
    // push col below zero, so the row must be wrapped before the column.
    void Module(int row, int col, int chr, int bit) {
        if (row < 0) {
            row += nrow_;
            col += 4 - ((nrow_ + 4) % 8);
        }
        if (col < 0) {
            col += ncol_;
            row += 4 - ((ncol_ + 4) % 8);
        }
        // Codeword and bit share one number: codeword 25, bit 3 is 253. Codewords start at 1, so
        // these values are 11 or more and cannot meet the marks 0 and 1.
        Cell(row, col) = static_cast<std::uint16_t>(chr * 10 + bit);
    }
    // Bit 1, the highest, sits at the upper left and bit 8 at the anchor (row, col); the shape is
    // a 3 x 3 square without its upper right cell.
    void Utah(int row, int col, int chr) {
        Module(row - 2, col - 2, chr, 1);
        Module(row - 2, col - 1, chr, 2);
        Module(row - 1, col - 2, chr, 3);
        Module(row - 1, col - 1, chr, 4);
        Module(row - 1, col, chr, 5);
        Module(row, col - 2, chr, 6);
        Module(row, col - 1, chr, 7);
        Module(row, col, chr, 8);
    }
    // The four corner shapes split one codeword between far corners of the matrix, for sizes where
    // the sweep meets the edge in a way the ordinary shape does not cover. Here three bits lie
    // along the bottom left and five around the top right.
    void Corner1(int chr) {
        Module(nrow_ - 1, 0, chr, 1);
        Module(nrow_ - 1, 1, chr, 2);
        Module(nrow_ - 1, 2, chr, 3);
        Module(0, ncol_ - 2, chr, 4);
        Module(0, ncol_ - 1, chr, 5);
        Module(1, ncol_ - 1, chr, 6);
        Module(2, ncol_ - 1, chr, 7);
        Module(3, ncol_ - 1, chr, 8);
    }
    void Corner2(int chr) {
        Module(nrow_ - 3, 0, chr, 1);
        Module(nrow_ - 2, 0, chr, 2);
        Module(nrow_ - 1, 0, chr, 3);
        Module(0, ncol_ - 4, chr, 4);
        Module(0, ncol_ - 3, chr, 5);
        Module(0, ncol_ - 2, chr, 6);
        Module(0, ncol_ - 1, chr, 7);
        Module(1, ncol_ - 1, chr, 8);
    }
    void Corner3(int chr) {
        Module(nrow_ - 3, 0, chr, 1);
        Module(nrow_ - 2, 0, chr, 2);
        Module(nrow_ - 1, 0, chr, 3);
        Module(0, ncol_ - 2, chr, 4);
        Module(0, ncol_ - 1, chr, 5);
        Module(1, ncol_ - 1, chr, 6);
        Module(2, ncol_ - 1, chr, 7);
        Module(3, ncol_ - 1, chr, 8);
    }
    void Corner4(int chr) {
        Module(nrow_ - 1, 0, chr, 1);
        Module(nrow_ - 1, ncol_ - 1, chr, 2);
        Module(0, ncol_ - 3, chr, 3);
        Module(0, ncol_ - 2, chr, 4);
        Module(0, ncol_ - 1, chr, 5);
        Module(1, ncol_ - 3, chr, 6);
        Module(1, ncol_ - 2, chr, 7);
        Module(1, ncol_ - 1, chr, 8);
    }

    int nrow_;
    int ncol_;
    std::vector<std::uint16_t>& cells_;
};

// Draws the symbol of an encodation (PAINT after INFO's work).
// The placement matrix of each size, built on first use.
const std::vector<std::uint16_t>& PlacementGet(int size) {
    // call_once makes threads that draw the same size at the same time wait for one build, while
    // other sizes are not held up. The returned reference stays valid until the program ends. size
    // indexes both arrays unchecked, so the caller must have tested it.
    static std::once_flag once[CODE_DM_SIZE_COUNT];
    static std::vector<std::uint16_t> cells[CODE_DM_SIZE_COUNT];
    std::call_once(once[size], [size] {
        const TYcodeDMsize& s = CodeDMsize[size];
        // Each region gives up two rows and two columns to its border: a 32 x 32 symbol of 2 x 2
        // regions leaves a 28 x 28 matrix.
        CodeDMplacement(s.rows - 2 * s.regionsDown, s.cols - 2 * s.regionsAcross, &cells[size]);
    });
    return cells[size];
}

// Whether the module of codeword-bit cell value v is dark (1: the fixed dark corner).
bool CellDark(int v, const std::uint8_t* all) {
    // Cell value 25 is codeword 2, bit 5: all[1] shifted right by 3. Bit 1 is shifted by 7, so it
    // is the top bit.
    if (v >= 10) return ((all[v / 10 - 1] >> (8 - v % 10)) & 1) != 0;
    return v == 1;
}

// The whole symbol as a module image in the port's orientation, painted a
// module row at a time into a direct bitmap: the same dark modules as the
// module-by-module painter (finders, clock tracks, data and fixed corner).
void ModulesDraw(TYcodeBlk* blk, const TYcodeDMsize& s, const std::uint8_t* all, const std::vector<std::uint16_t>& cells,
                 const TYgrRect& symbol) {
    const int angle = blk->codeAngle & 3;
    const bool turned = (angle & 1) != 0;
    const int pw = turned ? s.rows : s.cols;
    const int ph = turned ? s.cols : s.rows;
    const int rowBytes = (pw + 7) / 8;
    std::uint8_t image[144 * 18] = {};  // up to 144 rows of 144 modules
    // Turns symbol column mx and row my into a port place. At angle 1 in a 10 x 10 symbol the
    // bottom left module (0, 9) goes to column 10 - 1 - 9 = 0 and row 0, the top left. Bits are
    // ORed in, so modules set twice do no harm.
    auto set = [&](int mx, int my) {
        int pc = mx, pr = my;
        switch (angle) {
            case 1: pc = s.rows - 1 - my; pr = mx; break;
            case 2: pc = s.cols - 1 - mx; pr = s.rows - 1 - my; break;
            case 3: pc = my; pr = s.cols - 1 - mx; break;
            default: break;
        }
        image[pr * rowBytes + (pc >> 3)] = static_cast<std::uint8_t>(image[pr * rowBytes + (pc >> 3)] | (0x80u >> (pc & 7)));
    };
    // Finder "L" and clock tracks of every region.
    const int rh = s.rows / s.regionsDown;
    const int rw = s.cols / s.regionsAcross;
    for (int ry = 0; ry < s.regionsDown; ++ry) {
        for (int rx = 0; rx < s.regionsAcross; ++rx) {
            const int x0 = rx * rw;
            const int y0 = ry * rh;
            for (int r = 0; r < rh; ++r) set(x0, y0 + r);
            for (int c = 0; c < rw; ++c) set(x0 + c, y0 + rh - 1);
            for (int c = 2; c < rw; c += 2) set(x0 + c, y0);
            for (int r = 1; r < rh - 1; r += 2) set(x0 + rw - 1, y0 + r);
        }
    }
    const int mapRows = s.rows - 2 * s.regionsDown;
    const int mapCols = s.cols - 2 * s.regionsAcross;
    const int regionRows = rh - 2;
    const int regionCols = rw - 2;
    for (int r = 0; r < mapRows; ++r) {
        for (int c = 0; c < mapCols; ++c) {
            // The division counts the region borders already crossed. With 14 data columns per
            // region, c = 14 gives 14 + 2 + 1 = 17, the first data column of the second region,
            // whose finder column is 16.
            if (CellDark(cells[static_cast<std::size_t>(r * mapCols + c)], all))
                set(c + 2 * (c / regionCols) + 1, r + 2 * (r / regionRows) + 1);
        }
    }
    const int d = blk->codeDots;
    for (int pr = 0; pr < ph; ++pr) {
        const TYgrRect target{symbol.left, static_cast<std::int16_t>(symbol.top + pr * d),
                              static_cast<std::int16_t>(symbol.left + pw * d), static_cast<std::int16_t>(symbol.top + (pr + 1) * d)};
        CodeModulesOr(blk->grafHdl, image + pr * rowBytes, pw, d, target);
    }
}

KelErr Paint(TYcodeBlk* blk, const Encoded& e) {
    const int size = e.size;
    const std::vector<std::uint8_t>& codewords = e.codewords;
    KelErr err = 0;
    const TYcodeDMsize& s = CodeDMsize[size];
    const int d = blk->codeDots;
    const int angle = blk->codeAngle & 3;
    const Quiet q = QuietGet(blk);
    const int width = d * s.cols;
    const int height = d * s.rows;
    const bool turned = angle == 1 || angle == 3;
    const TYgrRect& room = blk->codeRect;
    // A symbol that does not fit is refused; with CODE_OVFDRAW it is drawn all
    // the same, and the overflow is still reported.
    const int needW = (turned ? height : width) + d * (turned ? q.top + q.bottom : q.left + q.right);
    const int needH = (turned ? width : height) + d * (turned ? q.left + q.right : q.top + q.bottom);
    bool overflow = false;
    if (needW > room.right - room.left) {
        TraceOut(KEL_MGR_CODE, 2, __FILE__, __LINE__, "width: OVF_E\n");
        overflow = true;
    } else if (needH > room.bottom - room.top) {
        TraceOut(KEL_MGR_CODE, 2, __FILE__, __LINE__, "height: OVF_E\n");
        overflow = true;
    }
    if (overflow && (blk->codeFlags & CODE_OVFDRAW) == 0) return CODE_OVF_E;
    // Error correction behind the data.
    std::vector<std::uint8_t> all(static_cast<std::size_t>(s.dataCodewords + s.ecCodewords), 0);
    // Takes dataCodewords bytes whatever the vector's size, so the encodation must have been
    // padded to the full symbol.
    std::memcpy(all.data(), codewords.data(), s.dataCodewords);
    err = CodeDMCalcChecks(size, all.data());
    if (err != 0) return err;
    if (blk->codeImage != nullptr) std::memcpy(blk->codeImage, all.data(), all.size());
    err = CodeDMdraw(blk, size, all.data());
    return err != 0 ? err : (overflow ? static_cast<KelErr>(CODE_OVF_E) : KelErr{0});
}

}  // namespace code_dm

// Draws finished codewords: all must hold the data and the checks of this size, since CellDark
// indexes it by the placement's codeword numbers. Whether the symbol fits into codeRect is not
// tested here; that is Paint's part.
KelErr CodeDMdraw(TYcodeBlk* blk, int size, const std::uint8_t* all) {
    using namespace code_dm;
    if (size < 0 || size >= CODE_DM_SIZE_COUNT) return CODE_DAT_E;
    const TYcodeDMsize& s = CodeDMsize[size];
    const int d = blk->codeDots;
    const int angle = blk->codeAngle & 3;
    const Quiet q = QuietGet(blk);
    const int width = d * s.cols;
    const int height = d * s.rows;
    const bool turned = angle == 1 || angle == 3;
    const TYgrRect& room = blk->codeRect;
    // The symbol rectangle, anchored at the corner that is its top-left after
    // rotation and moved away from the quiet sides.
    const int pw = turned ? height : width;
    const int ph = turned ? width : height;
    int left = 0;
    int top = 0;
    switch (angle) {
        case 0:
            left = room.left + d * q.left;
            top = room.top + d * q.top;
            break;
        case 1:
            // At angle 1 the symbol's top side faces right and its left side faces up, so the
            // quiet top is taken off the right edge and the quiet left is added at the top.
            left = room.right - d * q.top - pw;
            top = room.top + d * q.left;
            break;
        case 2:
            left = room.right - d * q.left - pw;
            top = room.bottom - d * q.top - ph;
            break;
        default:
            left = room.left + d * q.top;
            top = room.bottom - d * q.left - ph;
            break;
    }
    const TYgrRect symbol{static_cast<std::int16_t>(left), static_cast<std::int16_t>(top),
                          static_cast<std::int16_t>(left + pw), static_cast<std::int16_t>(top + ph)};
    Painter painter(blk, symbol);
    const std::vector<std::uint16_t>& cells = PlacementGet(size);
    // All three conditions must hold for the way by whole module rows; otherwise each finder bar
    // and module is painted as its own rectangle through Painter, which applies the rotation
    // itself.
    if (painter.Direct() && g_CodePatch[7] == 0 && CodeModulesDirect(blk->grafHdl)) {
        ModulesDraw(blk, s, all, cells, symbol);
        if (g_CodeTracePaint) TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "CodeDatamatrixPaint-Ende\n");
        return 0;
    }
    FindersDraw(painter, s, d);

    const int mapRows = s.rows - 2 * s.regionsDown;
    const int mapCols = s.cols - 2 * s.regionsAcross;
    const int regionRows = s.rows / s.regionsDown - 2;
    const int regionCols = s.cols / s.regionsAcross - 2;
    for (int r = 0; r < mapRows && painter.Error() == 0; ++r) {
        for (int c = 0; c < mapCols; ++c) {
            if (!CellDark(cells[static_cast<std::size_t>(r * mapCols + c)], all)) continue;
            painter.Fill(d * (c + 2 * (c / regionCols) + 1), d * (r + 2 * (r / regionRows) + 1), d, d);
        }
    }
    if (g_CodeTracePaint) TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "CodeDatamatrixPaint-Ende\n");
    return painter.Error();
}

namespace code_dm {

// Runs fn with the working memory as codeImage.
template <typename Fn>
KelErr WithWorkMemory(TYcodeBlk* blk, Fn fn) {
    void* work = nullptr;
    KelErr err = CodeMemCalloc(kWorkBytes, &work, __LINE__);
    if (err != 0) return err;
    // codeImage is put back before the memory is freed, whatever code fn returns, so the block
    // does not keep a pointer to released memory. What fn left in the work area is gone
    // afterwards.
    std::uint8_t* saved = blk->codeImage;
    blk->codeImage = static_cast<std::uint8_t*>(work);
    err = fn();
    blk->codeImage = saved;
    CodeMemFree(work, __LINE__);
    return err;
}

}  // namespace code_dm

namespace code_dm {

// A size with another count of check codewords needs an entry here, or CodeDMgenerator refuses it;
// 68, the largest, sets the array bounds below.
constexpr int kGeneratorCounts[] = {5, 7, 10, 11, 12, 14, 18, 20, 24, 28, 36, 42, 48, 56, 62, 68};

// g(x) = (x - 2^1)(x - 2^2)...(x - 2^k) without the leading 1, highest degree first.
void GeneratorCompute(int k, std::uint8_t* out) {
    int g[69] = {1};
    const Field& f = FieldGet();
    for (int i = 1; i <= k; ++i) {
        const int root = f.power[i % 255];
        // g holds the highest degree first. Running j downwards leaves g[j - 1] still from the
        // previous round, and subtraction in this field is XOR. For k = 2, root 2 gives 1, 2, then
        // root 4 gives 1, 6, 8, and out receives 6 and 8.
        for (int j = i; j >= 1; --j) g[j] ^= FieldMul(g[j - 1], root);
    }
    for (int j = 0; j < k; ++j) out[j] = static_cast<std::uint8_t>(g[j + 1]);
}

// The generators of the error-codeword counts the sizes use, built once.
struct Generators {
    // Indexed by k itself; rows for counts outside the list stay zero, which is why
    // CodeDMgenerator checks the list before it copies one.
    std::uint8_t g[69][68] = {};
    Generators() {
        for (int k : kGeneratorCounts) GeneratorCompute(k, g[k]);
    }
};
const Generators& GeneratorsGet() {
    static const Generators generators;
    return generators;
}

}  // namespace code_dm

KelErr CodeDMgenerator(int k, std::uint8_t* out) {
    bool used = false;
    for (int u : code_dm::kGeneratorCounts) used = used || u == k;
    if (!used) return CODE_DAT_E;
    std::memcpy(out, code_dm::GeneratorsGet().g[k], static_cast<std::size_t>(k));
    return 0;
}

KelErr CodeDMCalcChecks(int sizeIndex, std::uint8_t* codewords) {
    if (sizeIndex < 0 || sizeIndex >= CODE_DM_SIZE_COUNT) return CODE_DAT_E;
    const TYcodeDMsize& s = CodeDMsize[sizeIndex];
    const int blocks = s.blocks;
    const bool big = sizeIndex == CODE_DM_LAST_SQUARE;
    const int dataPerBlock = big ? 156 : s.dataCodewords / blocks;
    const int checksPerBlock = big ? 62 : s.ecCodewords / blocks;
    std::uint8_t generator[68];
    KelErr err = CodeDMgenerator(checksPerBlock, generator);
    if (err != 0) return err;
    const code_dm::Field& f = code_dm::FieldGet();
    err = CodeErrCorCalcChecks(codewords, generator, dataPerBlock, checksPerBlock, blocks, 255, f.power, f.log);
    if (err != 0 || !big) return err;
    // 144 x 144: readers take check j of block b from data + 10 j + (b + 2) mod 10.
    std::uint8_t checks[620];
    // The copy is needed because the rotation overwrites its own source: with ten blocks, the
    // check of block 0 goes to place 2 and that of block 8 to place 0.
    std::memcpy(checks, codewords + s.dataCodewords, sizeof checks);
    for (int j = 0; j < checksPerBlock; ++j) {
        for (int b = 0; b < blocks; ++b) {
            codewords[s.dataCodewords + j * blocks + (b + 2) % blocks] = checks[j * blocks + b];
        }
    }
    return 0;
}

void CodeDMplacement(int mappingRows, int mappingCols, std::vector<std::uint16_t>* cells) {
    code_dm::Placement(mappingRows, mappingCols, cells).Run();
}

KelErr CodeDatamatrixHandler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk) {
    (void)def;
    // Init needs no block. The tables are built here, ahead of the first symbol, though the
    // getters would also build them on demand.
    if (msg == TYcodeMsg::Init) {
        code_dm::FieldGet();
        code_dm::GeneratorsGet();
        return CodeDefPut(CODE_TYPE_DATAMATRIX, &code_dm::g_def);
    }
    switch (msg) {
        case TYcodeMsg::Info:
            if (blk == nullptr) return CODE_FKT_E;
            return code_dm::WithWorkMemory(blk, [&] { return code_dm::Info(blk); });
        case TYcodeMsg::Paint:
            if (blk == nullptr) return CODE_FKT_E;
            // INFO's work, then the drawing from the same encodation.
            return code_dm::WithWorkMemory(blk, [&] {
                code_dm::Encoded e;
                const KelErr err = code_dm::Encode(blk, &e);
                if (err != 0) return err;
                // A symbol too large for INFO stops here, before anything is drawn.
                if (const KelErr size = code_dm::InfoFill(blk, e)) return size;
                return code_dm::Paint(blk, e);
            });
        case TYcodeMsg::Check:
        case TYcodeMsg::Varpz: return 0;
        default: return CODE_FKT_E;
    }
}
