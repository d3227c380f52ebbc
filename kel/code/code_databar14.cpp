// GS1 DataBar-14 (code type 9): one row of 96 modules (also drawn short as
// DataBar Truncated), Stacked and Stacked Omnidirectional (two rows of 50
// modules). The width-generation routine and the row helpers are shared with
// DataBar Expanded and the composite symbols.
#include <algorithm>
#include <cstring>

#include "kel/code/code_databar.h"
#include "kel/code/code_text.h"
#include "kel/trace/trace.h"

namespace code_rss14 {

// Encodes 13 digits as a GS1 DataBar-14 symbol and draws it as one row or as two stacked rows with
// separators. CodeRss14Handler leads to Info, which validates the data and settles the heights,
// and to Paint, which builds the symbol again and draws it. CodeRss14Build splits the number into
// four characters, turns each into bar widths with CodeRssWidthsGet and picks the finders from a
// checksum. The rows are kept as module bits in TYcodeRssRow, and CodeRssRowDraw lends them to the
// block for painting. Info runs before Paint because it may fill in the block's bar height.
TYcodeDef g_defRss14{0, 13, 0, 0, 0, CodeRss14Handler, {0, 0}};

// A range of character values sharing one split of modules between odd and even elements. It
// covers tOdd * tEven values from min on: 161 + 80 * 10 = 961, the next group's min. Odd and even
// modules add up to 16 outside and 15 inside.
struct Group {
    int min, oddModules, evenModules, oddWidest, evenWidest, tOdd, tEven;
};
// Outside characters (groups 1..5), then inside characters (groups 6..9).
constexpr Group kOutside[5] = {{0, 12, 4, 8, 1, 161, 1},
                               {161, 10, 6, 6, 3, 80, 10},
                               {961, 8, 8, 4, 5, 31, 34},
                               {2015, 6, 10, 3, 6, 10, 70},
                               {2715, 4, 12, 1, 8, 1, 126}};
// The last group ends at 1516 + 81 - 1 = 1596, so an inside character has 1597 values, the divisor
// used in CodeRss14Build.
constexpr Group kInside[4] = {{0, 5, 10, 2, 7, 4, 84},
                              {336, 7, 8, 4, 5, 20, 35},
                              {1036, 9, 6, 6, 3, 48, 10},
                              {1516, 11, 4, 8, 1, 81, 1}};
// Five widths of 15 modules for each finder value, listed as the left finder is printed; the right
// finder is the mirror image.
constexpr int kFinders[9][5] = {{3, 8, 2, 1, 1}, {3, 5, 5, 1, 1}, {3, 3, 7, 1, 1}, {3, 1, 9, 1, 1}, {2, 7, 4, 1, 1},
                                {2, 5, 6, 1, 1}, {2, 3, 8, 1, 1}, {1, 5, 7, 1, 1}, {1, 3, 9, 1, 1}};
// Checksum weights of e1..e8 by character: left outside, left inside,
// right inside, right outside (the order of TYcodeRss14Symbol::chars).
constexpr int kWeights[4][8] = {{1, 3, 9, 27, 2, 6, 18, 54},
                                {4, 12, 36, 29, 8, 24, 72, 58},
                                {64, 34, 23, 69, 49, 68, 46, 59},
                                {16, 48, 65, 37, 32, 17, 51, 74}};

constexpr std::uint64_t kLinkage = 10000000000000ULL;
// Thirteen nines plus the linkage amount, the largest value the build accepts.
constexpr std::uint64_t kMaxValue = 19999999999999ULL;

// n over r with interleaved multiplication and division.
int Combins(int n, int r) {
    int minDenom = 0;
    int maxDenom = 0;
    if (n - r > r) {
        minDenom = r;
        maxDenom = n - r;
    } else {
        minDenom = n - r;
        maxDenom = r;
    }
    std::int64_t val = 1;
    int j = 1;
    // Dividing by 1, 2, 3 in step with the multiplication keeps each quotient whole and the
    // product small: for 5 over 2, 5 / 1 = 5, then 5 * 4 / 2 = 10.
    for (int i = n; i > maxDenom; --i) {
        val *= i;
        if (j <= minDenom) {
            val /= j;
            ++j;
        }
    }
    for (; j <= minDenom; ++j) val /= j;
    return static_cast<int>(val);
}

// The 8 widths e1..e8 (odd1, even1, ...) of a character value.
void CharWidths(int value, bool outside, int* e) {
    const Group* g = nullptr;
    if (outside) {
        // Searches from the highest group down and stops at the first whose min is not above the
        // value.
        int k = 4;
        while (k > 0 && value < kOutside[k].min) --k;
        g = &kOutside[k];
    } else {
        int k = 3;
        while (k > 0 && value < kInside[k].min) --k;
        g = &kInside[k];
    }
    const int v = value - g->min;
    // The two kinds of character nest their halves in opposite order. Outside value 1000 leaves 39
    // in the group at 961, so odd is 39 / 34 = 1 and even is 5. Inside value 500 leaves 164 in the
    // group at 336, so odd is 164 % 20 = 4 and even is 8.
    const int vOdd = outside ? v / g->tEven : v % g->tOdd;
    const int vEven = outside ? v % g->tEven : v / g->tOdd;
    int odd[4];
    int even[4];
    // The demand for at least one narrow element falls on the even widths outside and on the odd
    // widths inside.
    CodeRssWidthsGet(vOdd, g->oddModules, 4, g->oddWidest, outside ? 1 : 0, odd);
    CodeRssWidthsGet(vEven, g->evenModules, 4, g->evenWidest, outside ? 0 : 1, even);
    // Odd and even widths alternate in the character, starting with odd.
    for (int i = 0; i < 4; ++i) {
        e[2 * i] = odd[i];
        e[2 * i + 1] = even[i];
    }
}

void Reverse(const int* in, int n, int* out) {
    for (int i = 0; i < n; ++i) out[i] = in[n - 1 - i];
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Breaks runs of dark separator modules inside [from, to]: of two dark
// neighbours the right one becomes light, and the scan goes on after it.
void BreakDarkRuns(TYcodeRssRow* sep, int from, int to) {
    int i = from;
    while (i < to) {
        // Reads one past i, so module to is still included. Four dark modules become dark, light,
        // dark, light.
        if (sep->Get(i) && sep->Get(i + 1)) {
            sep->Set(i + 1, false);
            i += 2;
        } else {
            ++i;
        }
    }
}

void Complement(const TYcodeRssRow& row, TYcodeRssRow* sep) {
    *sep = TYcodeRssRow{};
    sep->modules = row.modules;
    // Four modules at each end stay light, whatever the row has there.
    for (int i = 4; i < row.modules - 4; ++i) sep->Set(i, !row.Get(i));
}

// Parses the 13 digits and a given check digit.
KelErr Digits(const char* text, int n, char* digits13, int* given) {
    *given = -1;
    if (text == nullptr || n < 13 || n > 16) return CODE_DAT_SIZE_E;
    int start = 0;
    // Accepted forms are 13 digits, 14 with the check digit, and either of them behind the AI 01,
    // giving 15 or 16 characters.
    if (n >= 15) {
        if (text[0] != '0' || text[1] != '1') return CODE_DAT_SIZE_E;
        start = 2;
    }
    for (int i = 0; i < 13; ++i) {
        if (!IsDigit(text[start + i])) return CODE_DAT_E;
        digits13[i] = text[start + i];
    }
    // The caller's buffer needs 14 places for this terminator.
    digits13[13] = 0;
    if (n - start == 14) {
        const char c = text[start + 13];
        if (!IsDigit(c)) return CODE_DAT_E;
        *given = c - '0';
    }
    return 0;
}

}  // namespace code_rss14

// ---------------------------------------------------------------------------
// Shared helpers.
// ---------------------------------------------------------------------------
void CodeRssWidthsGet(int value, int modules, int elements, int maxWidth, int noNarrow, int* widths) {
    using code_rss14::Combins;
    // Walks through the width sets in order without listing them. For each element it tries width
    // 1, 2, 3 and takes off the number of sets beginning that way, until the value falls inside
    // one block. Value 3 with 7 modules, 4 elements, maxWidth 4 and noNarrow 1 gives 1, 1, 4, 1.
    int n = modules;
    int val = value;
    int narrowMask = 0;
    int bar = 0;
    for (bar = 0; bar < elements - 1; ++bar) {
        int elmWidth = 1;
        int subVal = 0;
        // A bit stays set while that element is one module wide; the loop step clears it once the
        // width grows.
        narrowMask |= 1 << bar;
        for (;; ++elmWidth, narrowMask &= ~(1 << bar)) {
            // Number of ways to share the remaining modules among the remaining elements, each at
            // least one module wide.
            subVal = Combins(n - elmWidth - 1, elements - bar - 2);
            // With noNarrow 0 and no narrow element so far, the sets whose remaining elements are
            // all wider than one module are taken out.
            if (noNarrow == 0 && narrowMask == 0 && n - elmWidth - (elements - bar - 1) >= elements - bar - 1) {
                subVal -= Combins(n - elmWidth - (elements - bar), elements - bar - 2);
            }
            if (elements - bar - 1 > 1) {
                int lessVal = 0;
                // Counts sets in which one remaining element exceeds maxWidth; the total is
                // multiplied by the number of elements that could be the wide one.
                for (int mxw = n - elmWidth - (elements - bar - 2); mxw > maxWidth; --mxw) {
                    lessVal += Combins(n - elmWidth - mxw - 1, elements - bar - 3);
                }
                subVal -= lessVal * (elements - 1 - bar);
            } else if (n - elmWidth > maxWidth) {
                // With a single element left there is one set, and it drops out if that element
                // would be too wide.
                --subVal;
            }
            val -= subVal;
            if (val < 0) break;
        }
        // Undoes the last subtraction, so val is again the index within the sets that begin with
        // the chosen width.
        val += subVal;
        n -= elmWidth;
        widths[bar] = elmWidth;
    }
    // The last element has no choice and takes the modules left over.
    widths[bar] = n;
}

void TYcodeRssRow::Elements(const int* widths, int count, bool dark) {
    for (int i = 0; i < count; ++i) {
        for (int k = 0; k < widths[i]; ++k) {
            // Beyond the 640 modules of the buffer nothing is stored, but modules still counts on.
            if (modules < static_cast<int>(sizeof bits) * 8) Set(modules, dark);
            ++modules;
        }
        dark = !dark;
    }
}

std::string TYcodeRssRow::Text() const {
    std::string s;
    for (int i = 0; i < modules; ++i) s += Get(i) ? '1' : '0';
    return s;
}

KelErr CodeRssRowDraw(TYcodeBlk* blk, const TYcodeRssRow& row, int x, int y, int height) {
    if (height <= 0 || row.modules == 0) return 0;
    // Room for the row and the mirrored copy the painter makes for angle 2.
    std::uint8_t image[2 * sizeof row.bits + 4] = {};
    // The painter reads its row from blk->codeImage, so a local copy is put there for one call and
    // the old pointer restored. The local array must not stay referenced after the return.
    std::memcpy(image, row.bits, sizeof row.bits);
    std::uint8_t* saved = blk->codeImage;
    blk->codeImage = image;
    // The row's height goes in as a difference from codeHeight: with codeHeight 50, a row of 5
    // passes -45.
    const KelErr err = CodeRowPaint(blk, static_cast<std::uint16_t>(row.modules), static_cast<std::int16_t>(x),
                                    static_cast<std::int16_t>(y), static_cast<std::int16_t>(height - blk->codeHeight));
    blk->codeImage = saved;
    return err;
}

KelErr CodeRssBarHeightFill(TYcodeBlk* blk, int textHeight, int barRoom) {
    if (blk->codeHeight != 0) return 0;
    const TYgrRect& r = blk->codeRect;
    // At odd angles the bars' height runs along the rectangle's width.
    const int across = (blk->codeAngle & 1) != 0 ? r.right - r.left : r.bottom - r.top;
    const int h = across - textHeight - barRoom;
    if (h <= 0) return CODE_OVF_E;
    blk->codeHeight = static_cast<std::uint16_t>(h);
    return 0;
}

int CodeRss14CheckDigit(const char* d) {
    int sum = 0;
    // The 13th digit has weight 3, and the weights alternate from there. Twelve zeros and a 1 sum
    // to 3, giving check digit 7.
    for (int i = 0; i < 13; ++i) sum += (d[i] - '0') * ((i % 2 == 0) ? 3 : 1);
    return (10 - sum % 10) % 10;
}

KelErr CodeRss14Build(const char* text, int length, bool linkage, TYcodeRss14Symbol* sym) {
    using namespace code_rss14;
    *sym = TYcodeRss14Symbol{};
    char digits[14];
    int given = -1;
    if (const KelErr e = Digits(text, length, digits, &given)) return e;
    sym->checkDigit = CodeRss14CheckDigit(digits);
    // A check digit in the input is compared but is not part of the encoded value.
    if (given >= 0 && given != sym->checkDigit) return CODE_CHECK_E;
    std::uint64_t v = 0;
    for (int i = 0; i < 13; ++i) v = v * 10 + static_cast<std::uint64_t>(digits[i] - '0');
    if (linkage) v += kLinkage;
    if (v > kMaxValue) return CODE_DAT_SIZE_E;
    sym->value = v;
    // 4537077 is 2841 * 1597, the number of outside values times inside values, so each half of
    // the symbol carries one quotient or remainder.
    const std::uint64_t left = v / 4537077;
    const std::uint64_t right = v % 4537077;
    sym->chars[0] = static_cast<int>(left / 1597);
    sym->chars[1] = static_cast<int>(left % 1597);
    // The right half is stored inside first, then outside, matching the order of kWeights and the
    // printed symbol.
    sym->chars[2] = static_cast<int>(right % 1597);
    sym->chars[3] = static_cast<int>(right / 1597);
    int e[4][8];
    for (int c = 0; c < 4; ++c) CharWidths(sym->chars[c], c == 0 || c == 3, e[c]);
    int sum = 0;
    for (int c = 0; c < 4; ++c) {
        for (int k = 0; k < 8; ++k) sum += e[c][k] * kWeights[c][k];
    }
    int check = sum % 79;
    sym->checksum = check;
    // Spreads the 79 checksum values over 81 finder pairs, leaving out 8 and 72. The order
    // matters: 71 first becomes 72, then 73, which gives finders 8 and 1.
    if (check >= 8) ++check;
    if (check >= 72) ++check;
    sym->leftFinder = check / 9;
    sym->rightFinder = check % 9;

    static constexpr int kGuard[2] = {1, 1};
    int lo[8], li[8], rf[5], ro[8];
    std::memcpy(lo, e[0], sizeof lo);
    // The left inside and right outside characters and the right finder are printed mirrored; the
    // other three parts keep their order.
    Reverse(e[1], 8, li);
    Reverse(kFinders[sym->rightFinder], 5, rf);
    Reverse(e[3], 8, ro);
    const int* ri = e[2];
    const int* lf = kFinders[sym->leftFinder];

    TYcodeRssRow& row = sym->row;
    // 46 elements from a light one: each group starts with the colour its
    // first element index gives (even light, odd dark).
    row.Elements(kGuard, 2, false);
    row.Elements(lo, 8, false);
    row.Elements(lf, 5, false);
    row.Elements(li, 8, true);
    row.Elements(ri, 8, true);
    row.Elements(rf, 5, true);
    row.Elements(ro, 8, false);
    row.Elements(kGuard, 2, false);

    // Stacked: the left half ends with dark, light; the right half starts so.
    static constexpr int kJoin[2] = {1, 1};
    TYcodeRssRow& top = sym->top;
    top.Elements(kGuard, 2, false);
    top.Elements(lo, 8, false);
    top.Elements(lf, 5, false);
    top.Elements(li, 8, true);
    // The join closes the half where the one-row symbol would run on, giving 2 + 16 + 15 + 15 + 2
    // = 50 modules.
    top.Elements(kJoin, 2, true);
    TYcodeRssRow& bottom = sym->bottom;
    bottom.Elements(kJoin, 2, true);
    bottom.Elements(ri, 8, true);
    bottom.Elements(rf, 5, true);
    bottom.Elements(ro, 8, false);
    bottom.Elements(kGuard, 2, false);
    return 0;
}

void CodeRss14SeparatorStacked(const TYcodeRssRow& top, const TYcodeRssRow& bottom, TYcodeRssRow* sep) {
    *sep = TYcodeRssRow{};
    const int n = top.modules;
    sep->modules = n;
    bool left = true;  // a dark module before module 0
    // The last four modules are never visited and stay light.
    for (int i = 0; i <= n - 5; ++i) {
        const bool a = top.Get(i);
        const bool b = bottom.Get(i);
        bool dark = false;
        if (a && b) dark = false;
        else if (!a && !b) dark = true;
        else dark = !left;
        sep->Set(i, dark);
        left = dark;
    }
    // Cleared only after the scan, because the first modules still had to feed the alternation of
    // those behind them.
    for (int i = 0; i < 4; ++i) sep->Set(i, false);
}

void CodeRss14SeparatorOmni(const TYcodeRssRow& top, const TYcodeRssRow& bottom, TYcodeRssRow seps[3]) {
    code_rss14::Complement(top, &seps[0]);
    seps[1] = TYcodeRssRow{};
    seps[1].modules = top.modules;
    for (int i = 4; i < top.modules - 4; ++i) seps[1].Set(i, (i & 1) != 0);
    code_rss14::Complement(bottom, &seps[2]);
    // The top finder fills modules 18 to 32 and the bottom one 17 to 31. The ranges leave out the
    // two narrow elements, which lie at the right end above and at the left end below.
    code_rss14::BreakDarkRuns(&seps[0], 18, 30);
    code_rss14::BreakDarkRuns(&seps[2], 19, 31);
    // Below the finder of value 3 (modules 19 to 31 of row 2 dark except
    // module 28) the single dark separator module would sit over the one-module
    // space; it moves one module right, over the start of the three-module bar:
    // modules 24 to 31 read 00000100.
    static const char kSpecial[] = "1111111110111";
    bool special = true;
    for (int i = 0; i < 13; ++i) special = special && bottom.Get(19 + i) == (kSpecial[i] == '1');
    if (special) {
        // Rewrites the eight modules so that only 29 is dark. It has to come after the run
        // breaking, whose result it replaces.
        for (int i = 24; i < 32; ++i) seps[2].Set(i, i == 29);
    }
}

void CodeRss14SeparatorOver(const TYcodeRssRow& row, TYcodeRssRow* sep) {
    code_rss14::Complement(row, sep);
    code_rss14::BreakDarkRuns(sep, 18, 32);
    // The right finder of a one-row symbol starts at 2 + 16 + 15 + 15 + 15 = 63. A row of 50
    // modules has only one finder.
    if (row.modules == 96) code_rss14::BreakDarkRuns(sep, 63, 77);
}

// ---------------------------------------------------------------------------
// The handler.
// ---------------------------------------------------------------------------
namespace code_rss14 {

enum class Form { Row, Stacked, Omni };

// CODE_OMNI has an effect only together with CODE_STACKED.
Form FormOf(std::uint32_t f) {
    if ((f & CODE_STACKED) == 0) return Form::Row;
    return (f & CODE_OMNI) != 0 ? Form::Omni : Form::Stacked;
}

int TextHeight(const TYcodeBlk* blk) {
    if ((blk->codeFlags & CODE_TEXT) == 0) return 0;
    const int x = blk->codeDots;
    int t = x + 24;
    // Narrow stacked symbols reserve two text lines, as TextPut may split the digits: x = 2 gives
    // 26 dots per line and 52 in all.
    if ((blk->codeFlags & CODE_STACKED) != 0 && x <= 4) t *= 2;
    return t;
}

// Two modules above the rows for the bar Paint draws there, unless CODE_NOBAR is set.
int BarRoom(const TYcodeBlk* blk) { return (blk->codeFlags & CODE_NOBAR) != 0 ? 0 : 2 * blk->codeDots; }

struct Heights {
    int row1 = 0;
    int row2 = 0;
    int sep = 0;  // the whole separator height (omni: three rows)
};

// Divides the bar height among the rows and the separator. The parts add up to h, so Paint can
// place the rows one below the other without gaps.
KelErr RowHeights(Form form, int x, int h, bool freeHeight, Heights* out) {
    *out = Heights{};
    if (form == Form::Row) {
        out->row1 = h;
        return 0;
    }
    if (form == Form::Stacked) {
        if (!freeHeight) {
            if (h < 13 * x) return CODE_OVF_E;
            // The rows have fixed heights and the separator takes the remainder. With x = 2 and h
            // = 26 that is 10, 14 and 2.
            out->row1 = 5 * x;
            out->row2 = 7 * x;
            out->sep = h - 12 * x;
            return 0;
        }
        if (h < 5 * x) {
            TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "height < 5*codeDots -> CODE_OVF_E\n");
            return CODE_OVF_E;
        }
        const int s = h - x;
        // Splits the height 5 to 7, and adding 6 before dividing by 12 rounds to the nearest dot.
        int r1 = (5 * s + 6) / 12;
        int r2 = (7 * s + 6) / 12;
        // Both parts can round up: s = 6 gives 3 and 4, so one dot is taken back from the second
        // row.
        if (r1 + r2 > s) --r2;
        if (r1 < 2 * x || r2 < 2 * x) return CODE_OVF_E;
        out->row1 = r1;
        out->row2 = r2;
        out->sep = x;
        return 0;
    }
    // 69 modules are 3 for the separator and 33 for each row. With a free height, 7 leave 2
    // modules per row.
    if (h < (freeHeight ? 7 : 69) * x) {
        TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "height < 69*codeDots -> CODE_OVF_E\n");
        return CODE_OVF_E;
    }
    out->sep = 3 * x;
    out->row1 = (h - 3 * x) / 2;
    // An odd dot goes to the lower row.
    out->row2 = h - 3 * x - out->row1;
    if (freeHeight && (out->row1 < 2 * x || out->row2 < 2 * x)) return CODE_OVF_E;
    return 0;
}

int SymbolModules(std::uint32_t f) { return (f & CODE_STACKED) != 0 ? 50 : 96; }

KelErr Info(TYcodeDef* def, TYcodeBlk* blk) {
    // The definition is needed for the quiet zones in the width; without one they count as 0.
    if (def == nullptr) CodeDefGet(CODE_TYPE_RSS14, &def);
    const int x = blk->codeDots;
    if (x < 1) return CODE_OVF_E;
    const char* text = nullptr;
    std::uint16_t n = 0;
    CodeStrGet(blk, &text, &n);
    TYcodeRss14Symbol sym;
    // Only the error matters here; Paint builds the symbol again for its rows.
    if (const KelErr e = CodeRss14Build(text, n, (blk->codeFlags & CODE_LINKAGE) != 0, &sym)) return e;
    const int t = TextHeight(blk);
    const int b = BarRoom(blk);
    const int quiet = def != nullptr ? def->quietLeft + def->quietRight : 0;
    const std::int64_t width = static_cast<std::int64_t>(x) * (quiet + SymbolModules(blk->codeFlags));
    // Tested in 64 bits before the width is narrowed to the 16-bit field.
    if (!CodeExtentFits(width)) return CODE_DAT_SIZE_E;
    blk->codeInfo.codeZeile = 48;
    blk->codeInfo.codeBreite = static_cast<std::uint16_t>(width);
    // Must come before RowHeights, which reads codeHeight. The filled-in height stays in the block
    // and Paint uses it.
    if (const KelErr e = CodeRssBarHeightFill(blk, t, b)) return e;
    Heights hs;
    // Rejects heights that cannot be divided; the parts themselves are not kept.
    if (const KelErr e = RowHeights(FormOf(blk->codeFlags), x, blk->codeHeight,
                                    (blk->codeFlags & CODE_FREEHEIGHT) != 0, &hs)) {
        return e;
    }
    // The room of the top bar and the text belong to the symbol's height.
    if (const KelErr e = CodeInfoSizeSet(blk, width, static_cast<std::int64_t>(blk->codeHeight) + t + b)) return e;
    blk->codeInfo.codeTextHeight = static_cast<std::int16_t>(t);
    return 0;
}

void TextPut(TYcodeBlk* blk, int w, int b, const char* text, int n) {
    TYgrPort* port = blk->grafHdl;
    const int x = blk->codeDots;
    CodeHriFontSetScale(blk, x, x, 0);
    int width = CodeTextWidth(port, static_cast<std::uint16_t>(n), text);
    // Drops the horizontal scale to 1 before resorting to two lines.
    if (width > w && CodeTextScaleXGet(port) > 1) {
        CodeTextScaleSet(port, 1, CodeTextScaleYGet(port));
        width = CodeTextWidth(port, static_cast<std::uint16_t>(n), text);
    }
    if (width <= w) {
        TYcodeTextPlace p{static_cast<std::int16_t>(x + 20), 0, static_cast<std::int16_t>(b),
                          static_cast<std::uint16_t>(n), text};
        CodeTextPlace(blk, &p);
        return;
    }
    // With an odd length the second line gets the extra character.
    const int half = n / 2;
    TYcodeTextPlace p1{static_cast<std::int16_t>(x + 20), 0, static_cast<std::int16_t>(b),
                       static_cast<std::uint16_t>(half), text};
    CodeTextPlace(blk, &p1);
    // One text line of x + 24 dots below the first, the same line height that TextHeight reserves.
    TYcodeTextPlace p2{static_cast<std::int16_t>(2 * x + 44), 0, static_cast<std::int16_t>(b),
                       static_cast<std::uint16_t>(n - half), text + half};
    CodeTextPlace(blk, &p2);
}

KelErr Paint(TYcodeDef* /*def*/, TYcodeBlk* blk) {
    TYgrPort* port = blk->grafHdl;
    if (port == nullptr) return GR_ERR_NULL_PORT;
    const std::uint32_t f = blk->codeFlags;
    const int x = blk->codeDots;
    if (x < 1) return CODE_OVF_E;
    CodeTextDirSet(port, blk->codeAngle);
    const int b = BarRoom(blk);
    const int t = TextHeight(blk);
    const int w = SymbolModules(f) * x;
    const KelErr fit = CodeRectCheck(blk, w, b + t + blk->codeHeight);
    // With CODE_OVFDRAW the symbol is drawn although it does not fit, and the misfit is still
    // returned at the end.
    if (fit != 0 && (f & CODE_OVFDRAW) == 0) return fit;
    const char* text = nullptr;
    std::uint16_t n = 0;
    CodeStrGet(blk, &text, &n);
    TYcodeRss14Symbol sym;
    if (const KelErr e = CodeRss14Build(text, n, (f & CODE_LINKAGE) != 0, &sym)) return e;
    const Form form = FormOf(f);
    Heights hs;
    if (const KelErr e = RowHeights(form, x, blk->codeHeight, (f & CODE_FREEHEIGHT) != 0, &hs)) return e;
    if (form == Form::Row) {
        CodeRssRowDraw(blk, sym.row, 0, b, hs.row1);
    } else if (form == Form::Stacked) {
        TYcodeRssRow sep;
        CodeRss14SeparatorStacked(sym.top, sym.bottom, &sep);
        CodeRssRowDraw(blk, sym.top, 0, b, hs.row1);
        CodeRssRowDraw(blk, sep, 0, b + hs.row1, hs.sep);
        CodeRssRowDraw(blk, sym.bottom, 0, b + hs.row1 + hs.sep, hs.row2);
    } else {
        TYcodeRssRow seps[3];
        CodeRss14SeparatorOmni(sym.top, sym.bottom, seps);
        CodeRssRowDraw(blk, sym.top, 0, b, hs.row1);
        // RowHeights sets this separator to 3x, so each of its rows is exactly one module high.
        const int third = hs.sep / 3;
        for (int i = 0; i < 3; ++i) CodeRssRowDraw(blk, seps[i], 0, b + hs.row1 + i * third, third);
        CodeRssRowDraw(blk, sym.bottom, 0, b + hs.row1 + hs.sep, hs.row2);
    }
    if (b > 0) CodeBarFill(blk, 0, 0, static_cast<std::int16_t>(b), static_cast<std::uint16_t>(w / x));
    if ((f & CODE_TEXT) != 0) {
        const char* line = nullptr;
        std::uint16_t len = 0;
        CodeOcrStrGet(blk, &line, &len);
        char buf[64];
        int count = 0;
        if (line != nullptr) {
            // Reads at most 60 characters of the line, as buf must also take the added check digit
            // and the terminator.
            CodeHriText(buf, line, static_cast<char>(blk->codeSubstChar), std::min<int>(len, 60), &count);
        }
        // Thirteen digits with CHKDIGIT: the line shows the whole GTIN.
        if ((f & CODE_OCRTEXT) == 0 && (f & CODE_CHKDIGIT) != 0 && n == 13 && count == 13) {
            // The test that count is still 13 keeps the digit from being appended to a line that
            // CodeHriText changed in length.
            buf[count++] = static_cast<char>('0' + sym.checkDigit);
        }
        buf[count] = 0;
        if (count > 0) TextPut(blk, w, b, buf, count);
    }
    return fit;
}

KelErr Check(TYcodeBlk* blk) {
    const char* text = nullptr;
    std::uint16_t n = 0;
    CodeStrGet(blk, &text, &n);
    char digits[14];
    int given = -1;
    // Applies the same rules as the build to length, digits and check digit, without making any
    // rows.
    if (const KelErr e = Digits(text, n, digits, &given)) return e;
    if (given >= 0 && given != CodeRss14CheckDigit(digits)) return CODE_CHECK_E;
    return 0;
}

}  // namespace code_rss14

KelErr CodeRss14Handler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk) {
    if (msg == TYcodeMsg::Init) return CodeDefPut(CODE_TYPE_RSS14, &code_rss14::g_defRss14);
    if (blk == nullptr) return CODE_DAT_E;
    switch (msg) {
        case TYcodeMsg::Info: return code_rss14::Info(def, blk);
        case TYcodeMsg::Paint: {
            // A symbol too large to place is never drawn; PAINT keeps its own data checks.
            if (code_rss14::Info(def, blk) == CODE_DAT_SIZE_E) return CODE_DAT_SIZE_E;
            // Paint may leave dataPtr changed, so the caller's pointer is put back even after an
            // error.
            void* saved = blk->dataPtr;
            const KelErr err = code_rss14::Paint(def, blk);
            blk->dataPtr = saved;
            return err;
        }
        case TYcodeMsg::Check: return code_rss14::Check(blk);
        case TYcodeMsg::Varpz: return CodePriceCheckDigit(blk->codeStr);
        // An unknown message is an error here, whereas CodePdfCcHandler answers it with 0.
        default: return CODE_FKT_E;
    }
}
