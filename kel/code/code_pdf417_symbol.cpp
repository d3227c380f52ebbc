// PDF417 symbols: columns and rows from the field's rectangle, pad and
// Reed-Solomon check codewords over GF(929), and the drawing of the rows
// (start, left row indicator, data, right row indicator, stop) at the four
// angles. The handler of code type 8.
#include <algorithm>
#include <cstring>
#include <vector>

#include "kel/code/code_internal.h"
#include "kel/code/code_pdf417.h"
#include "kel/code/code_text.h"
#include "kel/trace/trace.h"

namespace code_pdf_sym {

constexpr int kPrime = 929;
constexpr int kQuietModules = 2;
constexpr int kFixedModules = 69;  // start, two row indicators, stop

TYcodeDef g_defPdf{0, CODE_PDF_MAX_CODEWORDS, 0, kQuietModules, kQuietModules, CodePdfHandler, {0, 0}};

int QuietCount(std::uint32_t flags, std::uint32_t a, std::uint32_t b) {
    return ((flags & a) != 0 ? 1 : 0) + ((flags & b) != 0 ? 1 : 0);
}

// Rows and pad codewords for c columns; the column count may shrink when the
// caller left it open.
void RowsGet(int total, bool colsOpen, int* c, int* r, int* p) {
    *r = total / *c;
    if (*r < 3) {
        *r = 3;
        if (colsOpen) *c = (total + 2) / 3;
        *p = 3 * *c - total;
    } else if (total % *c != 0) {
        *r += 1;
        *p = *c - total % *c;
    } else {
        *p = 0;
    }
    if (colsOpen) {
        while (*r <= *p && *c >= 2) {
            *p -= *r;
            *c -= 1;
        }
    }
}

struct ModuleRow {
    std::uint8_t bits[CODE_PDF_ROW_BYTES] = {};
    int count = 0;
    void Put(std::uint32_t pattern, int modules) {
        for (int m = modules - 1; m >= 0; --m) {
            if ((pattern >> m) & 1u) bits[count >> 3] = static_cast<std::uint8_t>(bits[count >> 3] | (0x80u >> (count & 7)));
            ++count;
        }
    }
    bool Bar(int i) const { return (bits[i >> 3] & (0x80u >> (i & 7))) != 0; }
};

}  // namespace code_pdf_sym

KelErr CodePdfGeneratorGet(int k, std::int32_t* coefficients) {
    using code_pdf_sym::kPrime;
    if (k < 1 || k > 512) return CODE_ERR;
    // g[j] is the coefficient of x^j; start from g(x) = 1.
    std::vector<std::int32_t> g(static_cast<std::size_t>(k) + 1, 0);
    g[0] = 1;
    int root = 1;
    for (int i = 1; i <= k; ++i) {
        root = root * 3 % kPrime;
        // g(x) *= (x - root)
        for (int j = i; j >= 1; --j) g[j] = (g[j - 1] + kPrime - g[j] * root % kPrime) % kPrime;
        g[0] = (kPrime - g[0] * root % kPrime) % kPrime;
    }
    for (int j = 0; j < k; ++j) coefficients[j] = g[static_cast<std::size_t>(k - 1 - j)];
    return 0;
}

KelErr CodeFehlerkorrekturEx(int dataCount, int checkCount, std::uint16_t* codewords) {
    using code_pdf_sym::kPrime;
    if (dataCount < 1 || checkCount < 1 || checkCount > 512 || dataCount + checkCount >= kPrime) return CODE_DAT_SIZE_E;
    std::vector<std::int32_t> gen(static_cast<std::size_t>(checkCount));
    CodePdfGeneratorGet(checkCount, gen.data());
    // rem[0] is the highest-degree coefficient of the running remainder.
    std::vector<std::int32_t> rem(static_cast<std::size_t>(checkCount), 0);
    for (int i = 0; i < dataCount; ++i) {
        const int feedback = (codewords[i] + rem[0]) % kPrime;
        for (int j = 0; j < checkCount; ++j) {
            const int next = j + 1 < checkCount ? rem[static_cast<std::size_t>(j + 1)] : 0;
            rem[static_cast<std::size_t>(j)] =
                (next + kPrime - feedback * gen[static_cast<std::size_t>(j)] % kPrime) % kPrime;
        }
    }
    for (int j = 0; j < checkCount; ++j) {
        codewords[dataCount + j] = static_cast<std::uint16_t>((kPrime - rem[static_cast<std::size_t>(j)]) % kPrime);
    }
    return 0;
}

KelErr CodePdfColsGet(const TYcodeBlk* blk, int* cols) {
    if (blk->codeCols > CODE_PDF_MAX_COLS || blk->codeCols < 0) return CODE_ERR;
    if ((blk->codeFlags & CODE_FIXCOLS) != 0) {
        *cols = blk->codeCols != 0 ? blk->codeCols : CODE_PDF_MAX_COLS;
        return 0;
    }
    const int x = blk->codeDots;
    if (x < 1) return CODE_OVF_E;
    const bool turned = (blk->codeAngle & 1) != 0;
    const int room = turned ? blk->codeRect.bottom - blk->codeRect.top : blk->codeRect.right - blk->codeRect.left;
    const int q = 2 * x * code_pdf_sym::QuietCount(blk->codeFlags, CODE_RUHEL, CODE_RUHER);
    int c = (room - code_pdf_sym::kFixedModules * x - q) / (17 * x);
    if (room - code_pdf_sym::kFixedModules * x - q < 17 * x) return CODE_OVF_E;
    if (blk->codeCols != 0 && blk->codeCols < c) c = blk->codeCols;
    if (c > CODE_PDF_MAX_COLS) c = CODE_PDF_MAX_COLS;
    *cols = c;
    return 0;
}

KelErr CodePdfLayoutGet(const TYcodeBlk* blk, const std::uint16_t* list, TYcodePdfLayout* layout) {
    if (blk->codeCorrLevel < 0 || blk->codeCorrLevel > 8) return CODE_ERR;
    int c = 0;
    if (const KelErr e = CodePdfColsGet(blk, &c)) return e;
    const int n = list[1];
    const int k = 1 << (blk->codeCorrLevel + 1);
    if (n + k >= code_pdf_sym::kPrime) return CODE_DAT_SIZE_E;
    const bool colsOpen = blk->codeCols == 0;
    const bool fixed = (blk->codeFlags & CODE_FIXCOLS) != 0;
    int r = 0;
    int p = 0;
    code_pdf_sym::RowsGet(n + k, colsOpen, &c, &r, &p);
    // A symbol holds at most 928 codewords (the positions of the check code);
    // a free column count is narrowed until the rows fit.
    while (c * r > code_pdf_sym::kPrime - 1 && !fixed && c > 1) {
        c -= 1;
        code_pdf_sym::RowsGet(n + k, false, &c, &r, &p);
    }
    if (r > CODE_PDF_MAX_ROWS || c * r > code_pdf_sym::kPrime - 1) return CODE_DAT_SIZE_E;
    const int x = blk->codeDots;
    if (x < 1) return CODE_OVF_E;
    const int qv = 2 * x * code_pdf_sym::QuietCount(blk->codeFlags, CODE_RUHET, CODE_RUHEB);
    const int qh = 2 * x * code_pdf_sym::QuietCount(blk->codeFlags, CODE_RUHEL, CODE_RUHER);
    int h = (blk->codeHeight + qv) / r;
    if ((blk->codeFlags & CODE_MINIMAL_HEIGHT) != 0 && h > 2) h = 3 * x;
    if (h < 3 * x) return CODE_OVF_E;
    layout->cols = c;
    layout->rows = r;
    layout->pad = p;
    layout->checks = k;
    layout->rowHeight = h;
    layout->width = (17 * c + code_pdf_sym::kFixedModules) * x + qh;
    layout->height = h * r + qv;
    return 0;
}

namespace code_pdf_sym {

KelErr Prepare(TYcodeBlk* blk, std::vector<std::uint16_t>* list, TYcodePdfLayout* layout) {
    const char* text = nullptr;
    std::uint16_t length = 0;
    CodeStrGet(blk, &text, &length);
    if (text == nullptr || length == 0) return CODE_DAT_E;
    list->assign(CODE_PDF_LIST_SIZE + 512 + CODE_PDF_MAX_COLS, 0);
    int len = length;
    if (const KelErr e = CodePdfEncode(CODE_TYPE_PDF417, reinterpret_cast<const std::uint8_t*>(text), &len,
                                       list->data(), CODE_PDF_MAX_CODEWORDS, blk->codeRatio)) {
        return e;
    }
    if (const KelErr e = CodePdfLayoutGet(blk, list->data(), layout)) return e;
    if (const KelErr e = CodeInfoSizeSet(blk, layout->width, layout->height)) return e;
    blk->codeInfo.balkenHeight = static_cast<std::int16_t>(layout->rowHeight);
    return 0;
}

}  // namespace code_pdf_sym

int CodePdfRowModules(const std::uint16_t* codewords, int row, int rows, int cols, int level, std::uint8_t* bits) {
    // Rows cycle through the clusters 0, 3 and 6; each cluster carries its
    // own pair of row indicators (row count, column count, level).
    const int cluster = row % 3;
    const int base = 30 * (row / 3);
    int lri = 0;
    int rri = 0;
    switch (cluster) {
        case 0: lri = base + (rows - 1) / 3; rri = base + cols - 1; break;
        case 1: lri = base + 3 * level + (rows - 1) % 3; rri = base + (rows - 1) / 3; break;
        default: lri = base + cols - 1; rri = base + 3 * level + (rows - 1) % 3; break;
    }
    const std::uint32_t* patterns = kCodePdfClusters[cluster];
    code_pdf_sym::ModuleRow out;
    out.Put(CODE_PDF_START, 17);
    out.Put(patterns[lri], 17);
    for (int j = 0; j < cols; ++j) out.Put(patterns[codewords[row * cols + j]], 17);
    out.Put(patterns[rri], 17);
    out.Put(CODE_PDF_STOP, 18);
    std::memcpy(bits, out.bits, sizeof out.bits);
    return out.count;
}

namespace code_pdf_sym {

// A symbol-coordinate rectangle, clamped to the coordinate range as the bar painter does.
TYgrRect SymbolRect(int l, int t, int r, int b) {
    auto c = [](int v) {
        return static_cast<std::int16_t>(std::clamp(v, static_cast<int>(GR_COORD_MIN), static_cast<int>(GR_COORD_MAX)));
    };
    return TYgrRect{c(l), c(t), c(r), c(b)};
}

// The symbol's rows into a direct 1-bit bitmap: the bars that the bar painter
// would fill, a module row at a time. At angles 0 and 2 each symbol row is
// one module row of rowHeight lines (mirrored at 2); at angles 1 and 3 each
// module column across the symbol rows is one, rowHeight dots a module.
KelErr RowsPaint(TYcodeBlk* blk, const std::uint16_t* codewords, const TYcodePdfLayout& lay, int left, int top) {
    const int x = blk->codeDots;
    const int h = lay.rowHeight;
    const int rows = lay.rows;
    const int angle = blk->codeAngle & 3;
    std::vector<ModuleRow> matrix(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) {
        ModuleRow& row = matrix[static_cast<std::size_t>(i)];
        row.count = CodePdfRowModules(codewords, i, rows, lay.cols, blk->codeCorrLevel, row.bits);
    }
    const int count = matrix.empty() ? 0 : matrix[0].count;
    TYgrPort* port = blk->grafHdl;
    if (angle == 0 || angle == 2) {
        for (int i = 0; i < rows; ++i) {
            const TYgrRect s = SymbolRect(left, top + i * h, left + count * x, top + (i + 1) * h);
            const TYgrRect target = CodeRectMap(blk, s);
            ModuleRow& row = matrix[static_cast<std::size_t>(i)];
            if (angle == 2) {
                std::uint8_t mirrored[CODE_PDF_ROW_BYTES];
                CodeBitsMirror(row.bits, mirrored, count);
                CodeModulesOr(port, mirrored, count, x, target);
            } else {
                CodeModulesOr(port, row.bits, count, x, target);
            }
        }
        return 0;
    }
    // Turned: module m of every row lies on the port rows of module m; the
    // symbol rows run along x (at angle 1 from the last row, at 3 from the first).
    const TYgrRect whole = CodeRectMap(blk, SymbolRect(left, top, left + count * x, top + rows * h));
    std::uint8_t across[(CODE_PDF_MAX_ROWS + 7) / 8];
    for (int m = 0; m < count; ++m) {
        std::memset(across, 0, sizeof across);
        for (int k = 0; k < rows; ++k) {
            const ModuleRow& row = matrix[static_cast<std::size_t>(angle == 1 ? rows - 1 - k : k)];
            if (row.Bar(m)) across[k >> 3] = static_cast<std::uint8_t>(across[k >> 3] | (0x80u >> (k & 7)));
        }
        const TYgrRect band = CodeRectMap(blk, SymbolRect(left + m * x, top, left + (m + 1) * x, top + rows * h));
        const TYgrRect target{whole.left, band.top, whole.right, band.bottom};
        CodeModulesOr(port, across, rows, h, target);
    }
    return 0;
}

}  // namespace code_pdf_sym

KelErr CodePdfInfo(TYcodeDef* /*def*/, TYcodeBlk* blk) {
    std::vector<std::uint16_t> list;
    TYcodePdfLayout layout{};
    return code_pdf_sym::Prepare(blk, &list, &layout);
}

KelErr CodePdfPaint(TYcodeDef* /*def*/, TYcodeBlk* blk) {
    if (blk->grafHdl == nullptr) return GR_ERR_NULL_PORT;
    CodeTextDirSet(blk->grafHdl, 0);
    std::vector<std::uint16_t> list;
    TYcodePdfLayout lay{};
    if (const KelErr e = code_pdf_sym::Prepare(blk, &list, &lay)) return e;
    std::uint16_t* w = list.data();
    // Pad codewords, then the check codewords behind the descriptor's count.
    for (int i = 0; i < lay.pad; ++i) w[++w[1]] = CODE_PDF_CW_TEXT;
    const int n = w[1];
    if (const KelErr e = CodeFehlerkorrekturEx(n, lay.checks, w + 1)) return e;
    if (CodeRectCheck(blk, lay.width, lay.height) != 0) return CODE_OVF_E;
    if (g_CodeTracePaint != 0) {
        TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "PDF417: cols=%d rows=%d pad=%d checks=%d rowHeight=%d\n", lay.cols,
                 lay.rows, lay.pad, lay.checks, lay.rowHeight);
        CodeWordsTrace("PDF417 codewords", w + 1, n + lay.checks);
    }
    const int x = blk->codeDots;
    const int left = (blk->codeFlags & CODE_RUHEL) != 0 ? 2 * x : 0;
    const int top = (blk->codeFlags & CODE_RUHET) != 0 ? 2 * x : 0;
    const int c = lay.cols;
    const int r = lay.rows;
    const int level = blk->codeCorrLevel;
    GrPenNormal(blk->grafHdl);
    if (CodeModulesDirect(blk->grafHdl)) return code_pdf_sym::RowsPaint(blk, w + 1, lay, left, top);
    for (int i = 0; i < r; ++i) {
        code_pdf_sym::ModuleRow row;
        row.count = CodePdfRowModules(w + 1, i, r, c, level, row.bits);
        const int y = top + i * lay.rowHeight;
        int m = 0;
        while (m < row.count) {
            if (!row.Bar(m)) {
                ++m;
                continue;
            }
            int end = m;
            while (end < row.count && row.Bar(end)) ++end;
            CodeBalkenPaint(blk, static_cast<std::int16_t>(left + m * x), static_cast<std::int16_t>(y),
                            static_cast<std::int16_t>(lay.rowHeight), static_cast<std::uint16_t>(end - m));
            m = end;
        }
    }
    return 0;
}

KelErr CodePdfHandler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk) {
    switch (msg) {
        case TYcodeMsg::Init: return CodeDefPut(CODE_TYPE_PDF417, &code_pdf_sym::g_defPdf);
        case TYcodeMsg::Info: return CodePdfInfo(def, blk);
        case TYcodeMsg::Paint: return CodePdfPaint(def, blk);
        case TYcodeMsg::Check:
        case TYcodeMsg::Varpz: return 0;
        default: return CODE_FKT_E;
    }
}
