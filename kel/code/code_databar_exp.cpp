// GS1 DataBar Expanded (code type 10), in one row and stacked: the
// encodation method, the binary string, symbol characters and their check,
// finder patterns, the row layout with its reversed rows, separators, row
// heights and the human-readable text.
#include <algorithm>
#include <cstring>

#include "kel/code/code_databar.h"
#include "kel/code/code_text.h"
#include "kel/trace/trace.h"

namespace code_rssx {

// Init hands this record to CodeDefPut. Info and Paint read its quiet-zone widths and look it up
// through CodeDefGet when the caller passes no definition.
TYcodeDef g_defRssX{0, 74, 0, 0, 0, CodeRssXHandler, {0, 0}};

// One value range of the symbol characters. The odd and even elements share 17 modules in each
// group, such as 12 + 5 or 10 + 7, and tEven is the number of even patterns that go with each odd
// one.
struct Group {
    int min, oddModules, evenModules, oddWidest, evenWidest, tEven;
};
// The entries must stay in ascending order of min, because CharWidths searches from the top down.
// Group 1 covers 348 to 1387, which is 1040 values, or 52 odd patterns times 20 even ones.
constexpr Group kGroups[5] = {{0, 12, 5, 7, 2, 4},
                              {348, 10, 7, 5, 4, 20},
                              {1388, 8, 9, 4, 5, 52},
                              {2948, 6, 11, 3, 6, 104},
                              {3988, 4, 13, 1, 8, 204}};
// Finders A..F as X1 prints them (light first).
constexpr int kFinders[6][5] = {{1, 8, 4, 1, 1}, {3, 6, 4, 1, 1}, {3, 4, 6, 1, 1},
                                {3, 2, 8, 1, 1}, {2, 6, 5, 1, 1}, {2, 2, 9, 1, 1}};
// Finder sequences by finder count 2..11: ids 2 x letter + (1 for X2).
constexpr int kSequences[10][11] = {
    {0, 1},
    {0, 3, 2},
    {0, 5, 2, 7},
    {0, 9, 2, 7, 4},
    {0, 9, 2, 7, 6, 11},
    {0, 9, 2, 7, 8, 11, 10},
    {0, 1, 2, 3, 4, 5, 6, 7},
    {0, 1, 2, 3, 4, 5, 6, 9, 8},
    {0, 1, 2, 3, 4, 5, 6, 9, 10, 11},
    {0, 1, 2, 3, 4, 7, 6, 9, 8, 11, 10},
};
// Checksum weights: row 2 x id + side - 1 (side 0 left, 1 right; A1 left,
// the check character itself, has none).
constexpr int kWeights[23][8] = {
    {1, 3, 9, 27, 81, 32, 96, 77},         {20, 60, 180, 118, 143, 7, 21, 63},
    {189, 145, 13, 39, 117, 140, 209, 205}, {193, 157, 49, 147, 19, 57, 171, 91},
    {62, 186, 136, 197, 169, 85, 44, 132},  {185, 133, 188, 142, 4, 12, 36, 108},
    {113, 128, 173, 97, 80, 29, 87, 50},    {150, 28, 84, 41, 123, 158, 52, 156},
    {46, 138, 203, 187, 139, 206, 196, 166}, {76, 17, 51, 153, 37, 111, 122, 155},
    {43, 129, 176, 106, 107, 110, 119, 146}, {16, 48, 144, 10, 30, 90, 59, 177},
    {109, 116, 137, 200, 178, 112, 125, 164}, {70, 210, 208, 202, 184, 130, 179, 115},
    {134, 191, 151, 31, 93, 68, 204, 190},  {148, 22, 66, 198, 172, 94, 71, 2},
    {6, 18, 54, 162, 64, 192, 154, 40},     {120, 149, 25, 75, 14, 42, 126, 167},
    {79, 26, 78, 23, 69, 207, 199, 175},    {103, 98, 83, 38, 114, 131, 182, 124},
    {161, 61, 183, 127, 170, 88, 53, 159},  {55, 165, 73, 8, 24, 72, 5, 15},
    {45, 135, 194, 160, 58, 174, 100, 89},
};

// 36 bits make three data characters, so with the check character no symbol has fewer than four.
// The check formula's s - 4 relies on that.
constexpr int kMinBits = 36;
// 21 data characters of 12 bits. With the check character that makes 22 characters and 11 finders,
// the size of the widths, Pair and row arrays.
constexpr int kMaxBits = 252;

bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }
// The length test comes first, so a field running past the data gives false and nothing beyond n
// is read.
bool Digits(const std::uint8_t* d, int n, int from, int count) {
    if (from + count > n) return false;
    for (int i = from; i < from + count; ++i) {
        if (!IsDigit(d[i])) return false;
    }
    return true;
}
// Does no checking of its own: the range must already have passed Digits or an equal test. Six
// digits are the most asked for, so the int cannot overflow.
int Number(const std::uint8_t* d, int from, int count) {
    int v = 0;
    for (int i = from; i < from + count; ++i) v = v * 10 + (d[i] - '0');
    return v;
}

// Finds the group, then splits the offset into an odd and an even pattern number. Value 1000 lies
// in group 1: 1000 - 348 = 652, so the odd pattern is 652 / 20 = 32 and the even one 652 % 20 =
// 12. The two sets of four widths are then interleaved into e.
void CharWidths(int value, int* e) {
    int k = 4;
    while (k > 0 && value < kGroups[k].min) --k;
    const Group& g = kGroups[k];
    const int v = value - g.min;
    int odd[4];
    int even[4];
    CodeRssWidthsGet(v / g.tEven, g.oddModules, 4, g.oddWidest, 0, odd);
    CodeRssWidthsGet(v % g.tEven, g.evenModules, 4, g.evenWidest, 1, even);
    for (int i = 0; i < 4; ++i) {
        e[2 * i] = odd[i];
        e[2 * i + 1] = even[i];
    }
}

// Writes four 10-bit groups of the 12 digits from d[from].
bool Gtin12(TYcodeBits* bits, const std::uint8_t* d, int from) {
    bool ok = true;
    // Three digits give at most 999, which fits 10 bits. Once a Put fails, ok stops the later
    // ones.
    for (int g = 0; g < 4; ++g) ok = ok && bits->Put(static_cast<std::uint32_t>(Number(d, from + 3 * g, 3)), 10);
    return ok;
}

// The binary string for a given count of symbol characters (for the
// variable-length field) and data-region size (for the final digit).
KelErr Encode(const std::uint8_t* d, int n, const TYcodeRssXPlan& plan, bool linkage, int chars, int capacity,
              TYcodeBits* bits, int* endMode) {
    *bits = TYcodeBits{};
    *endMode = CODE_GP_ALNUM;
    bool ok = bits->Put(linkage ? 1u : 0u, 1);
    ok = ok && bits->Put(static_cast<std::uint32_t>(plan.methodValue), plan.methodWidth);
    // The two length bits depend on the final character count. The measuring call passes chars 0,
    // which writes different bits but the same number of them, so the measured length holds.
    if (plan.vls) ok = ok && bits->Put(((chars & 1) != 0 ? 2u : 0u) | (chars > 14 ? 1u : 0u), 2);
    const int m = plan.method;
    if (m == 1) {
        // Only this method writes the GTIN's first digit. The others that carry a GTIN are chosen
        // only when it is 9, so the method itself implies it.
        ok = ok && bits->Put(static_cast<std::uint32_t>(d[2] - '0'), 4) && Gtin12(bits, d, 3);
    } else if (m == 4 || m == 5) {
        int weight = Number(d, 20, 6);
        // Both 320 variants share one 15-bit field: 3202 uses 0 to 9999 and 3203 starts at 10000.
        // A 3203 weight of 001750 becomes 11750, and the plan's limit of 22767 keeps the sum
        // within 32767.
        if (m == 5 && d[19] == '3') weight += 10000;
        ok = ok && Gtin12(bits, d, 3) && bits->Put(static_cast<std::uint32_t>(weight), 15);
    } else if (m >= 56) {
        // The plan admits weights up to 99999 only, so d[20] is '0' and is skipped. The decimal
        // digit d[19] takes its place: 3 with weight 012345 gives 312345.
        const std::uint32_t weight = static_cast<std::uint32_t>((d[19] - '0') * 100000 + Number(d, 21, 5));
        // Stands for no date. The highest real date gives 99 * 384 + 11 * 32 + 31 = 38399, so this
        // value cannot collide with one.
        std::uint32_t date = 38400;
        // Year 10, month 03, day 05 gives 3840 + 64 + 5 = 3909. The month counts from 0 here, the
        // day does not.
        if (n >= 34) date = static_cast<std::uint32_t>(Number(d, 28, 2) * 384 + (Number(d, 30, 2) - 1) * 32 + Number(d, 32, 2));
        ok = ok && Gtin12(bits, d, 3) && bits->Put(weight, 20) && bits->Put(date, 16);
    } else if (m == 12 || m == 13) {
        // The plan lets only 0 to 3 through for d[19], so two bits are enough.
        ok = ok && Gtin12(bits, d, 3) && bits->Put(static_cast<std::uint32_t>(d[19] - '0'), 2);
        if (m == 13) ok = ok && bits->Put(static_cast<std::uint32_t>(Number(d, 20, 3)), 10);
    }
    if (!ok) return CODE_DAT_SIZE_E;
    // gpStart is -1 when the method has taken in all the data. Then endMode keeps the alphanumeric
    // value set at the top, and CodeGpPad receives that.
    if (plan.gpStart >= 0) return CodeGpEncode(d, n, plan.gpStart, CODE_GP_NUMERIC, capacity, bits, endMode);
    return 0;
}

// Characters s of a data length in bits, and the rows and columns.
KelErr Size(int dataBits, int rowsWanted, int* chars, int* rows, int* columns) {
    if (dataBits > kMaxBits) {
        TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "codeRssXSymbolWidthModules %d > 252 \n", dataBits);
        return CODE_DAT_SIZE_E;
    }
    const int total = std::max(dataBits, kMinBits);
    // Rounds up to whole 12-bit characters and adds the check character: 100 bits need 9 data
    // characters, so s is 10.
    int s = (total + 11) / 12 + 1;
    if (rowsWanted < 2) {
        if ((s & 1) != 0) ++s;
        *rows = 1;
        *columns = s;
    } else {
        // The cap of one row per two characters keeps c at 2 or more.
        int r = std::min(rowsWanted, (s + 1) / 2);
        int c = (s + r - 1) / r;
        // A row is built from pairs, so its column count has to be even. Widening the rows can
        // make some superfluous: 10 characters in 4 rows give c = 3, raised to 4, and then 3 rows
        // are enough.
        if ((c & 1) != 0) {
            ++c;
            r = (s + c - 1) / c;
        }
        // c is even by now, so the remainder is odd exactly when s is odd. The added character
        // makes s even, as in the single-row case, and gives the last finder a character on both
        // sides.
        if (((s % c) & 1) != 0) ++s;
        *rows = r;
        *columns = c;
    }
    *chars = s;
    return 0;
}

}  // namespace code_rssx

// Picks the encodation method from the leading element strings. It starts from general-purpose
// encoding of everything and moves to a more compact method only when each condition of that
// method holds; a failed test leaves the last valid choice in place.
KelErr CodeRssXPlanGet(const std::uint8_t* d, int n, TYcodeRssXPlan* plan) {
    using namespace code_rssx;
    *plan = TYcodeRssXPlan{};
    plan->method = 0;
    plan->methodValue = 0;
    plan->methodWidth = 2;
    plan->gpStart = 0;
    plan->vls = true;
    // Anything that does not begin with 01 and fourteen digits stays with method 0 and is encoded
    // from its first character.
    if (n < 16 || d[0] != '0' || d[1] != '1' || !Digits(d, n, 2, 14)) return 0;
    // The GTIN's check digit is not carried: the reader recomputes it, so a
    // wrong one would come back changed.
    int sum = 0;
    // Weights run 3, 1, 3 and so on from the first digit. 9001234567890 sums to 112, so its check
    // digit is 8; the outer % 10 below turns a result of 10 into 0.
    for (int i = 0; i < 13; ++i) sum += (d[2 + i] - '0') * ((i % 2 == 0) ? 3 : 1);
    if ((10 - sum % 10) % 10 != d[15] - '0') return CODE_CHECK_E;
    plan->method = 1;
    plan->methodValue = 1;
    plan->methodWidth = 1;
    plan->gpStart = 16;
    // The remaining methods need a GTIN starting with 9. The length test also covers the reads of
    // d[16] to d[19] below.
    if (d[2] != '9' || n < 20) return 0;
    const bool ai310 = d[16] == '3' && d[17] == '1' && d[18] == '0';
    const bool ai320 = d[16] == '3' && d[17] == '2' && d[18] == '0';
    if ((ai310 || ai320) && IsDigit(d[19]) && Digits(d, n, 20, 6)) {
        const int weight = Number(d, 20, 6);
        const char x = static_cast<char>(d[19]);
        // These methods hold the whole data in fixed fields, hence no general-purpose part and no
        // length bits.
        auto compressed = [&](int method, int value, int width) {
            plan->method = method;
            plan->methodValue = value;
            plan->methodWidth = width;
            plan->gpStart = -1;
            plan->vls = false;
        };
        if (n == 26) {
            // The 15-bit weight methods are tried before the 7-bit ones because they are shorter:
            // 1 + 4 + 40 + 15 = 60 bits against 1 + 7 + 40 + 20 + 16 = 84.
            if (ai310 && x == '3' && weight <= 32767) compressed(4, 4, 4);
            else if (ai320 && ((x == '2' && weight <= 9999) || (x == '3' && weight <= 22767))) compressed(5, 5, 4);
            else if (weight <= 99999 && ((ai310 && x == '3') || (ai320 && (x == '2' || x == '3')))) {
                compressed(ai310 ? 56 : 57, ai310 ? 56 : 57, 7);
            }
            // Returns in any case: if no weight method fitted, method 1 stays and the weight goes
            // into the general-purpose part.
            return 0;
        }
        // Weight and date: only when the data ends right after the date.
        if (n == 34 && weight <= 99999 && d[26] == '1' && (d[27] == '1' || d[27] == '3' || d[27] == '5' || d[27] == '7') &&
            Digits(d, n, 28, 6)) {
            const int mm = Number(d, 30, 2);
            const int dd = Number(d, 32, 2);
            // A day of 00 is accepted and encoded as 0. An impossible date leaves method 1 in
            // place, which carries the digits as they are.
            if (mm >= 1 && mm <= 12 && dd <= 31) {
                // Date identifiers 11, 13, 15 and 17 give index 0 to 3, and the methods run from
                // 56 to 63. A 320x weight with a 15 date gives 56 + 4 + 1 = 61.
                const int index = (d[27] - '1') / 2;
                const int m = 56 + 2 * index + (ai320 ? 1 : 0);
                compressed(m, m, 7);
            }
        }
        return 0;
    }
    // Here only d[19] is packed into the method's own field, and for 393x also the three digits
    // after it. The amount follows from gpStart on; a 393x without three digits there stays with
    // method 1.
    if (d[16] == '3' && d[17] == '9' && (d[18] == '2' || d[18] == '3') && d[19] >= '0' && d[19] <= '3') {
        if (d[18] == '2') {
            plan->method = 12;
            plan->methodValue = 12;
            plan->methodWidth = 5;
            plan->gpStart = 20;
        } else if (Digits(d, n, 20, 3)) {
            plan->method = 13;
            plan->methodValue = 13;
            plan->methodWidth = 5;
            plan->gpStart = 23;
        }
    }
    return 0;
}

// Turns the data into a complete symbol: plan, bits, character values, element widths, then rows
// with their separators. It draws nothing and knows only modules, so Info and Paint can both call
// it and get the same symbol for the same input. On an error sym may be partly filled.
KelErr CodeRssXBuild(const std::uint8_t* data, int length, bool linkage, int rowsWanted, TYcodeRssXSymbol* sym) {
    using namespace code_rssx;
    *sym = TYcodeRssXSymbol{};
    if (data == nullptr || rowsWanted < 0) return CODE_DAT_E;
    // A separator before the first or after the last element string carries nothing.
    int from = 0;
    int n = length;
    while (from < n && data[from] == CODE_FNC1) ++from;
    while (n > from && data[n - 1] == CODE_FNC1) --n;
    // From here on, positions count from the trimmed start, since CodeRssXPlanGet tests fixed
    // offsets such as d[16].
    const std::uint8_t* d = data + from;
    n -= from;
    if (n <= 0) return CODE_DAT_E;
    for (int i = 0; i < n; ++i) {
        if (!CodeRssXCharOk(d[i])) return CODE_DAT_E;
    }
    if (const KelErr e = CodeRssXPlanGet(d, n, &sym->plan)) return e;
    // The data region's size decides how a final digit is written, and the
    // digit's form the size: settle both, then encode for that size.
    int endMode = 0;
    int s = 0;
    int rows = 0;
    int columns = 0;
    TYcodeBits trial;
    // Measured with a final digit in 4 bits; encoded again for the size found,
    // and for a larger one when the digit then needs its 7-bit pair.
    if (const KelErr e = Encode(d, n, sym->plan, linkage, 0, -1, &trial, &endMode)) return e;
    int capacity = 0;
    // Each pass sizes the symbol for the last bit count and encodes afresh for that size, now with
    // the real character count in the length bits. If the result outgrows the capacity, the next
    // pass starts from the longer count.
    for (int pass = 0; pass < 4; ++pass) {
        if (const KelErr e = Size(trial.count, rowsWanted, &s, &rows, &columns)) return e;
        capacity = (s - 1) * 12;
        if (const KelErr e = Encode(d, n, sym->plan, linkage, s, capacity, &trial, &endMode)) return e;
        if (trial.count <= capacity) break;
    }
    // The encoder never writes beyond the size counted for it.
    if (trial.count > capacity) return CODE_DAT_SIZE_E;
    // The length before padding. CodeGpPad then fills the rest up to the capacity, in a way that
    // depends on the mode the encoder ended in.
    sym->dataBits = trial.count;
    CodeGpPad(&trial, capacity, endMode);
    sym->bits = trial;
    sym->chars = s;
    sym->rows = rows;
    sym->columns = columns;

    // Character values and widths; the check character first.
    int widths[23][8];
    for (int q = 1; q < s; ++q) {
        // Twelve bits give at most 4095, within the 4192 values the groups cover. values[0] is
        // left open until the checksum is known.
        sym->values[q] = static_cast<int>(sym->bits.Read(12 * (q - 1), 12));
        CharWidths(sym->values[q], widths[q]);
    }
    // With 4 to 22 characters this gives 2 to 11 finders, matching the ten rows of kSequences.
    const int finders = (s + 1) / 2;
    const int* seq = kSequences[finders - 2];
    int sum = 0;
    for (int q = 1; q < s; ++q) {
        // Finder p stands between characters 2p and 2p + 1, so q / 2 is the finder next to
        // character q and q & 1 its side.
        const int id = seq[q / 2];
        // Character 1, right of A1 (id 0), uses row 0; character 2, left of a finder with id 1,
        // uses row 1. Only q = 0 would give -1, and the loop starts at 1.
        const int row = 2 * id + (q & 1) - 1;
        // The table runs on in powers of 3 modulo 211: 81 * 3 = 243 gives 32, and 77 at the end of
        // the first row leads to 20 at the start of the second.
        for (int k = 0; k < 8; ++k) sum += widths[q][k] * kWeights[row][k];
    }
    // The check value also encodes the character count. Six characters with a sum of 1000 give 422
    // + 156 = 578. The largest case, 22 characters, stays at 4008 or below, within the last group.
    sym->values[0] = 211 * (s - 4) + sum % 211;
    CharWidths(sym->values[0], widths[0]);

    // Each pair as elements in reading order: left char, finder, right char.
    struct Pair {
        int e[21];
        int count;
    };
    Pair pairs[11];
    for (int p = 0; p < finders; ++p) {
        Pair& pr = pairs[p];
        pr.count = 0;
        for (int k = 0; k < 8; ++k) pr.e[pr.count++] = widths[2 * p][k];
        const int id = seq[p];
        const int* f = kFinders[id / 2];
        // An odd id is the mirrored form of the finder, so its widths are read backwards.
        for (int k = 0; k < 5; ++k) pr.e[pr.count++] = (id & 1) != 0 ? f[4 - k] : f[k];
        if (2 * p + 1 < s) {
            // The right-hand character is mirrored: its first element lies at the outer end, away
            // from the finder.
            for (int k = 7; k >= 0; --k) pr.e[pr.count++] = widths[2 * p + 1][k];
        }
    }
    const int pairsPerRow = columns / 2;
    // 17 modules per character, 15 per finder and two for each guard. Four columns give 68 + 30 +
    // 4 = 102.
    sym->width = 17 * columns + 15 * ((columns + 1) / 2) + 4;
    for (int r = 0; r < rows; ++r) {
        const int p0 = r * pairsPerRow;
        const int p1 = std::min(finders, p0 + pairsPerRow);
        // r counts from 0, so an odd r is the second, fourth and so on of the printed rows.
        const bool evenRow = (r & 1) != 0;
        const bool last = r == rows - 1;
        const bool partial = last && p1 - p0 < pairsPerRow;
        bool reversed = false;
        bool shifted = false;
        // With an even number of pairs per row, every second row runs backwards. The exception is
        // a short last row with an odd number of pairs: it keeps its direction and moves right by
        // one module instead. With an odd number of pairs neither happens, and the row just starts
        // with the opposite colour.
        if (evenRow && (pairsPerRow & 1) == 0) {
            if (partial && ((p1 - p0) & 1) != 0) shifted = true;
            else reversed = true;
        }
        // Holds this row's element widths and hides the input parameter of the same name.
        int data[11 * 21];
        int count = 0;
        int finderAt[11];
        int nf = 0;
        int modules = 0;
        for (int p = p0; p < p1; ++p) {
            for (int k = 0; k < pairs[p].count; ++k) {
                // Eight elements of the left character come before the finder, so element 8 is
                // where it starts.
                if (k == 8) finderAt[nf++] = modules;
                data[count++] = pairs[p].e[k];
                modules += pairs[p].e[k];
            }
        }
        if (reversed) {
            std::reverse(data, data + count);
            // Mirrors each finder's start. Two pairs make 98 modules with finders at 17 and 66: 98
            // - 17 - 15 = 66 and 98 - 66 - 15 = 17.
            for (int k = 0; k < nf; ++k) finderAt[k] = modules - finderAt[k] - 15;
        }
        TYcodeRssRow& line = sym->lines[r];
        const int lead = shifted ? 1 : 0;
        // The shift is made by widening the first guard element, so everything after it moves
        // along.
        const int guardLeft[2] = {1 + lead, 1};
        static constexpr int kGuard[2] = {1, 1};
        const bool dark = evenRow && !shifted;
        line.Elements(guardLeft, 2, dark);
        line.Elements(data, count, dark);
        // A pair has 21 elements, so an odd number of pairs flips the colour with which the right
        // guard must begin.
        line.Elements(kGuard, 2, ((count & 1) != 0) ? !dark : dark);
        sym->lineShift[r] = lead;
        sym->lineReversed[r] = reversed;
        // The complement row, with dark runs over the finders' spaces broken.
        TYcodeRssRow& sep = sym->seps[r];
        sep.modules = line.modules;
        // The four modules at each end are left unset.
        for (int i = 4; i < line.modules - 4; ++i) sep.Set(i, !line.Get(i));
        for (int k = 0; k < nf; ++k) {
            // Finder starts were counted within the data, so the left guard and the shift are
            // added to get a position in the row.
            const int f = 2 + lead + finderAt[k];
            if (!reversed) {
                // The direction matters, because each step reads the separator module just
                // decided. Over a light run of four, the complement 1111 becomes 1010.
                for (int i = f + 1; i < f + 15; ++i) {
                    if (!line.Get(i) && !line.Get(i - 1) && sep.Get(i - 1)) sep.Set(i, false);
                }
            } else {
                // In a reversed row the finder also runs backwards, so the alternation starts from
                // its right end.
                for (int i = f + 13; i >= f; --i) {
                    if (!line.Get(i) && !line.Get(i + 1) && sep.Get(i + 1)) sep.Set(i, false);
                }
            }
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The handler.
// ---------------------------------------------------------------------------
namespace code_rssx {

struct Heights {
    int row[11] = {};
    int group = 0;  // each separator group (three rows of group / 3)
};

// Divides the height h among rows and separator groups so that the parts add up to exactly h; the
// last row takes up what rounding leaves.
KelErr RowHeights(int rows, int x, int h, bool freeHeight, Heights* out) {
    *out = Heights{};
    if (rows < 2) {
        out->row[0] = h;
        return 0;
    }
    if (!freeHeight) {
        // The least height is 34 modules per row and 3 per separator group: 34 * rows + 3 * (rows
        // - 1).
        if (h < x * (37 * rows - 3)) {
            TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "Spec genau einhalten - Error\n");
            return CODE_OVF_E;
        }
        // Spare height goes to the separators first, rounded down to a multiple of 3 so that each
        // group splits into equal thirds. With 2 rows, x = 2 and h = 150, 14 dots are left: the
        // group gets 12 and the last row 70 instead of 68.
        const int s = (h - 34 * x * rows) / (rows - 1) / 3 * 3;
        out->group = s;
        for (int r = 0; r < rows - 1; ++r) out->row[r] = 34 * x;
        out->row[rows - 1] = h - 34 * x * (rows - 1) - s * (rows - 1);
        return 0;
    }
    // In this mode the separators keep their least height and the rows share the rest, with at
    // least two modules' height each.
    out->group = 3 * x;
    const int each = (h - 3 * x * (rows - 1)) / rows;
    if (each < 2 * x) {
        TraceOut(KEL_MGR_CODE, 3, __FILE__, __LINE__, "Spec ignorieren - Error\n");
        return CODE_OVF_E;
    }
    for (int r = 0; r < rows; ++r) out->row[r] = each;
    out->row[rows - 1] = h - 3 * x * (rows - 1) - each * (rows - 1);
    return 0;
}

// The human-readable text: codeOcrStr, or the data as "(AI)data" text.
int TextGet(const TYcodeBlk* blk, char* out, int size) {
    if ((blk->codeFlags & CODE_TEXT) == 0) return 0;
    const char* text = nullptr;
    std::uint16_t n = 0;
    int count = 0;
    if ((blk->codeFlags & CODE_OCRTEXT) == 0) {
        CodeStrGet(blk, &text, &n);
        if (text == nullptr) return 0;
        char raw[256];
        // Text beyond 255 bytes is cut off here, which leaves room for the terminator.
        const int m = std::min<int>(n, sizeof raw - 1);
        std::memcpy(raw, text, static_cast<std::size_t>(m));
        raw[m] = 0;
        // When the data cannot be turned into this form, control falls through to the text from
        // CodeOcrStrGet.
        if (CodeGs1TextGet(out, static_cast<std::size_t>(size), raw) == 0) return static_cast<int>(std::strlen(out));
    }
    CodeOcrStrGet(blk, &text, &n);
    if (text == nullptr) return 0;
    CodeHriText(out, text, static_cast<char>(blk->codeSubstChar), std::min<int>(n, size - 1), &count);
    out[count] = 0;
    return count;
}

// Lines of the text: start and length of each.
struct Lines {
    int start[16] = {};
    int length[16] = {};
    int count = 0;
    void Add(int s, int n) {
        // Empty lines and those beyond the sixteenth are dropped silently.
        if (count < 16 && n > 0) {
            start[count] = s;
            length[count] = n;
            ++count;
        }
    }
};

int LinesByCount(int w, int x, int n) {
    // Estimates the line length without a font, at 9 or 18 dots per character. For x = 2 and w =
    // 102 that is 204 / 9 = 22 characters, so 50 characters take 3 lines.
    const int perLine = std::max(1, x * w / (x < 3 ? 9 : 18));
    return (n + perLine - 1) / perLine;
}

// Greedy split: as many characters per line as stay within limit; with
// aiBreaks a line ends only before "(digits)" unless one part is too wide.
void SplitMeasured(TYgrPort* port, const char* text, int n, int limit, bool aiBreaks, Lines* lines) {
    int s = 0;
    while (s < n && lines->count < 16) {
        // One character is taken without measuring, so the loop moves on even when limit is
        // narrower than a single character.
        int e = s + 1;
        int lastBreak = -1;
        while (e < n && CodeTextWidth(port, static_cast<std::uint16_t>(e + 1 - s), text + s) <= limit) {
            ++e;
            // The characters before e are known to fit at this point, so the last break found
            // gives the longest line that ends at an identifier.
            if (aiBreaks && e < n && text[e] == '(' && e + 1 < n && text[e + 1] >= '0' && text[e + 1] <= '9') lastBreak = e;
        }
        if (e < n && aiBreaks && lastBreak > s) e = lastBreak;
        int len = e - s;
        // A space before the break is left out of the line's length, but the next line still
        // starts after it.
        if (aiBreaks && len > 0 && text[s + len - 1] == ' ' && e < n) --len;
        lines->Add(s, len);
        s = e;
    }
}

// Checks the block and fills in its measurements without drawing the symbol. The order counts: the
// width must be stored before the text is split, and the line count gives the text height that
// goes into the final size.
KelErr Info(TYcodeDef* def, TYcodeBlk* blk) {
    if (def == nullptr) CodeDefGet(CODE_TYPE_RSSX, &def);
    const int x = blk->codeDots;
    if (x < 1) return CODE_OVF_E;
    if (blk->codeCols < 0) return CODE_DAT_E;
    const char* text = nullptr;
    std::uint16_t n = 0;
    CodeStrGet(blk, &text, &n);
    if (text == nullptr || n == 0) return CODE_DAT_E;
    TYcodeRssXSymbol sym;
    if (const KelErr e = CodeRssXBuild(reinterpret_cast<const std::uint8_t*>(text), n,
                                       (blk->codeFlags & CODE_LINKAGE) != 0, blk->codeCols, &sym)) {
        return e;
    }
    const std::uint32_t f = blk->codeFlags;
    int quiet = 0;
    if (def != nullptr) {
        if (f & CODE_RUHEL) quiet += def->quietLeft;
        if (f & CODE_RUHER) quiet += def->quietRight;
    }
    // Computed in 64 bits so that CodeExtentFits sees the true width before it is narrowed to 16
    // bits.
    const std::int64_t width = static_cast<std::int64_t>(x) * (quiet + sym.width);
    if (!CodeExtentFits(width)) return CODE_DAT_SIZE_E;
    blk->codeInfo.codeZeile = static_cast<std::int16_t>((sym.width + 7) / 8);
    blk->codeInfo.codeBreite = static_cast<std::uint16_t>(width);
    char line[512];
    const int len = TextGet(blk, line, sizeof line);
    int lines = 0;
    if (len > 0) {
        if (g_CodePatch[8] == 0) {
            lines = LinesByCount(sym.width, x, len);
        } else {
            // Measured as PAINT will split it; without a port on a small
            // device of its own.
            TYcodeBlk measure = *blk;
            std::uint16_t device = 0;
            TYgrPort port{};
            if (measure.grafHdl == nullptr && GrDevCreateSimple(8, 8, GR_COLOR_MONO, 0, "rssxtext", &device) == 0) {
                GrPortInit(GrDevGet(device), &port);
                measure.grafHdl = &port;
            }
            if (measure.grafHdl != nullptr) {
                CodeHriFontSetDots(&measure);
                const TYgrRect& r = blk->codeRect;
                // Settings 1 and 3 wrap at the block's rectangle, using its height when the angle
                // is odd; the others wrap at the symbol's width. TextPut chooses the limit the
                // same way, so both must change together.
                const int limit = g_CodePatch[8] == 1 || g_CodePatch[8] == 3
                                      ? ((blk->codeAngle & 1) != 0 ? r.bottom - r.top : r.right - r.left)
                                      : blk->codeInfo.codeBreite;
                Lines ls;
                SplitMeasured(measure.grafHdl, line, len, limit, g_CodePatch[8] >= 3, &ls);
                lines = ls.count;
            } else {
                lines = LinesByCount(sym.width, x, len);
            }
            // The temporary device can go only after the measuring, since the copied block's port
            // is set up on it.
            if (device != 0) GrDevDispose(device);
        }
    }
    // The same step of x + 24 per line is used in TextPut to place the lines.
    const int t = lines * (x + 24);
    blk->codeInfo.codeTextLines = static_cast<std::int16_t>(lines);
    blk->codeInfo.codeTextHeight = static_cast<std::int16_t>(t);
    const int b = (f & CODE_NOBAR) != 0 ? 0 : 2 * x;
    if (const KelErr e = CodeRssBarHeightFill(blk, t, b)) return e;
    Heights hs;
    // Only the verdict matters here, so that a height too small for the rows is reported before
    // painting. Paint works out the heights again.
    if (const KelErr e = RowHeights(sym.rows, x, blk->codeHeight, (f & CODE_FREEHEIGHT) != 0, &hs)) return e;
    return CodeInfoSizeSet(blk, width, static_cast<std::int64_t>(blk->codeHeight) + t + b);
}

void TextPut(TYcodeBlk* blk, const char* text, int n, int width) {
    TYgrPort* port = blk->grafHdl;
    const int x = blk->codeDots;
    Lines ls;
    const int patch = g_CodePatch[8];
    if (patch == 0) {
        CodeHriFontSetScale(blk, x, x, 0);
        int w = CodeTextWidth(port, static_cast<std::uint16_t>(n), text);
        // Text that is too wide is first tried at the narrowest horizontal scale, and split into
        // lines only if that does not help.
        if (w > width && CodeTextScaleXGet(port) > 1) {
            CodeTextScaleSet(port, 1, CodeTextScaleYGet(port));
            w = CodeTextWidth(port, static_cast<std::uint16_t>(n), text);
        }
        int count = 1;
        // Uses the line count Info stored, so the text takes no more lines than the height allows
        // for.
        if (w > width) count = std::max(1, static_cast<int>(blk->codeInfo.codeTextLines));
        const int per = (n + count - 1) / count;
        for (int s = 0; s < n; s += per) ls.Add(s, std::min(per, n - s));
    } else {
        CodeHriFontSetDots(blk);
        const TYgrRect& r = blk->codeRect;
        const int limit = patch == 1 || patch == 3 ? ((blk->codeAngle & 1) != 0 ? r.bottom - r.top : r.right - r.left)
                                                   : blk->codeInfo.codeBreite;
        SplitMeasured(port, text, n, limit, patch >= 3, &ls);
    }
    for (int i = 0; i < ls.count; ++i) {
        // Each place points into the shared text with its own length; the lines are not terminated
        // one by one.
        TYcodeTextPlace p{static_cast<std::int16_t>(x + 20 + i * (x + 24)), 0, 0,
                          static_cast<std::uint16_t>(ls.length[i]), text + ls.start[i]};
        CodeTextPlace(blk, &p);
    }
}

// Relies on Info having run for this block: it takes the width and text height from codeInfo and
// does not test the text pointer again.
KelErr Paint(TYcodeDef* def, TYcodeBlk* blk) {
    if (def == nullptr) CodeDefGet(CODE_TYPE_RSSX, &def);
    TYgrPort* port = blk->grafHdl;
    if (port == nullptr) return GR_ERR_NULL_PORT;
    const std::uint32_t f = blk->codeFlags;
    const int x = blk->codeDots;
    CodeTextDirSet(port, blk->codeAngle);
    const int ql = (def != nullptr && (f & CODE_RUHEL) != 0) ? def->quietLeft * x : 0;
    const char* text = nullptr;
    std::uint16_t n = 0;
    CodeStrGet(blk, &text, &n);
    TYcodeRssXSymbol sym;
    if (const KelErr e = CodeRssXBuild(reinterpret_cast<const std::uint8_t*>(text), n, (f & CODE_LINKAGE) != 0,
                                       blk->codeCols, &sym)) {
        return e;
    }
    const int t = blk->codeInfo.codeTextHeight;
    const KelErr fit = CodeRectCheck(blk, blk->codeInfo.codeBreite, blk->codeHeight + t);
    // With CODE_OVFDRAW the symbol is drawn although it does not fit, and the result of the check
    // is still returned at the end.
    if (fit != 0 && (f & CODE_OVFDRAW) == 0) return fit;
    Heights hs;
    if (const KelErr e = RowHeights(sym.rows, x, blk->codeHeight, (f & CODE_FREEHEIGHT) != 0, &hs)) return e;
    TYcodeRssRow middle;
    middle.modules = sym.width;
    // The middle separator row has every second module dark and four modules free at each end. It
    // is the same for all groups, so it is built once.
    for (int i = 4; i < sym.width - 4; ++i) middle.Set(i, (i & 1) != 0);
    int y = 0;
    CodeRssRowDraw(blk, sym.lines[0], ql, y, hs.row[0]);
    y += hs.row[0];
    const int third = hs.group / 3;
    // Between two rows come the separator of the row above, the middle row and the separator of
    // the row below, so each complement row touches the row it was made from.
    for (int r = 1; r < sym.rows; ++r) {
        CodeRssRowDraw(blk, sym.seps[r - 1], ql, y, third);
        CodeRssRowDraw(blk, middle, ql, y + third, third);
        CodeRssRowDraw(blk, sym.seps[r], ql, y + 2 * third, hs.group - 2 * third);
        y += hs.group;
        CodeRssRowDraw(blk, sym.lines[r], ql, y, hs.row[r]);
        y += hs.row[r];
    }
    if ((f & CODE_TEXT) != 0) {
        char line[512];
        const int len = TextGet(blk, line, sizeof line);
        if (len > 0) TextPut(blk, line, len, blk->codeInfo.codeBreite);
    }
    return fit;
}

}  // namespace code_rssx

KelErr CodeRssXHandler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk) {
    // Init comes before the null test because it needs no block.
    if (msg == TYcodeMsg::Init) return CodeDefPut(CODE_TYPE_RSSX, &code_rssx::g_defRssX);
    if (blk == nullptr) return CODE_DAT_E;
    switch (msg) {
        case TYcodeMsg::Info: return code_rssx::Info(def, blk);
        case TYcodeMsg::Paint: {
            // Measures first on each paint, so that Paint finds current values in codeInfo and bad
            // input is turned away before anything is drawn.
            if (const KelErr e = code_rssx::Info(def, blk)) return e;
            return code_rssx::Paint(def, blk);
        }
        // Checks only that each character is allowed. The check digit and the size are tested
        // later, when the symbol is built.
        case TYcodeMsg::Open: {
            if (blk->codeStr == nullptr) return CODE_DAT_E;
            const char* text = nullptr;
            std::uint16_t n = 0;
            CodeStrGet(blk, &text, &n);
            for (int i = 0; i < n; ++i) {
                if (!CodeRssXCharOk(static_cast<std::uint8_t>(text[i]))) return CODE_DAT_E;
            }
            return 0;
        }
        default: return CODE_FKT_E;
    }
}
