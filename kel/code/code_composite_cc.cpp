// The 2D component of GS1 composite symbols (code type 12): the bit string
// (encodation method field, compressed date and lot, general-purpose data),
// the choice of CC-A, CC-B or CC-C, base-928 and byte compaction, the error
// correction and the rows with their row address patterns. A CC-C is drawn
// as a PDF417 symbol.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "kel/code/code_composite.h"
#include "kel/code/code_pdf417.h"
#include "kel/code/code_text.h"

namespace code_cc {

// Turns GS1 text into the 2D component that sits with a linear barcode, then measures and paints
// it. CodePdfCcHandler takes the messages, and Info and Paint share one Measure that Encode fills,
// so Info has to run before Paint. Encode calls CodeCcEncode, which builds the bit string with
// CodeCcBits, picks the smallest symbol that holds it, pads it and turns it into codewords. CC-A
// and CC-B rows then come from CodeCcRowGet, while a CC-C goes through the PDF417 layout and row
// routines.
TYcodeDef g_defPdfCc{0, 929, 0, 1, 0, CodePdfCcHandler, {0, 0}};

// One row of the size tables. data plus ec fills the grid, as in 2 columns by 5 rows = 6 + 4.
// left, centre and right are 1-based starting pattern numbers, with 0 where that pattern is not
// drawn. cluster is 0, 3 or 6. Within one column count the sizes must stay in rising order,
// because the choosers take the first that fits.
struct Size {
    int columns, rows, data, ec, left, centre, right, cluster;
};
// CC-A: data = the codewords of the bit string.
constexpr Size kSizesA[17] = {
    {2, 5, 6, 4, 39, 0, 19, 6},   {2, 6, 8, 4, 1, 0, 33, 0},     {2, 7, 9, 5, 32, 0, 12, 3},
    {2, 8, 11, 5, 8, 0, 40, 3},   {2, 9, 12, 6, 14, 0, 46, 3},   {2, 10, 14, 6, 43, 0, 23, 0},
    {2, 12, 17, 7, 20, 0, 52, 3}, {3, 4, 8, 4, 0, 43, 23, 3},    {3, 5, 10, 5, 0, 33, 13, 0},
    {3, 6, 12, 6, 0, 37, 17, 3},  {3, 7, 14, 7, 0, 47, 27, 6},   {3, 8, 17, 7, 0, 1, 33, 6},
    {4, 3, 8, 4, 40, 20, 52, 0},  {4, 4, 11, 5, 43, 23, 3, 0},   {4, 5, 14, 6, 46, 26, 6, 0},
    {4, 6, 17, 7, 34, 14, 46, 0}, {4, 7, 20, 8, 29, 9, 41, 3},
};
// CC-B: data includes 920 and the byte latch.
constexpr Size kSizesB[18] = {
    {2, 17, 24, 10, 36, 0, 36, 6},  {2, 20, 29, 11, 19, 0, 19, 0},  {2, 23, 33, 13, 9, 0, 17, 6},
    {2, 26, 37, 15, 27, 0, 35, 6},  {3, 15, 24, 21, 37, 37, 37, 0}, {3, 20, 34, 26, 1, 17, 33, 0},
    {3, 26, 46, 32, 1, 9, 17, 0},   {3, 32, 58, 38, 21, 29, 37, 6}, {3, 38, 70, 44, 15, 31, 47, 6},
    {3, 44, 82, 50, 1, 25, 49, 0},  {4, 10, 24, 16, 15, 15, 15, 6}, {4, 12, 30, 18, 25, 25, 25, 0},
    {4, 15, 39, 21, 37, 37, 37, 0}, {4, 20, 54, 26, 1, 17, 33, 0},  {4, 26, 72, 32, 1, 9, 17, 0},
    {4, 32, 90, 38, 21, 29, 37, 6}, {4, 38, 108, 44, 15, 31, 47, 6}, {4, 44, 126, 50, 1, 25, 49, 0},
};
// Row address patterns 1..52: 10 modules, the first in bit 9.
constexpr std::uint16_t kRapSide[52] = {
    0x322, 0x3A2, 0x3B2, 0x332, 0x372, 0x37A, 0x33A, 0x3BA, 0x39A, 0x3DA, 0x3CA, 0x38A, 0x30A,
    0x31A, 0x312, 0x392, 0x3D2, 0x3D6, 0x3D4, 0x394, 0x3B4, 0x3A4, 0x3A6, 0x3AE, 0x3AC, 0x3A8,
    0x328, 0x32C, 0x32E, 0x326, 0x336, 0x3B6, 0x396, 0x316, 0x314, 0x334, 0x374, 0x364, 0x366,
    0x36E, 0x36C, 0x368, 0x348, 0x358, 0x35C, 0x35E, 0x34E, 0x34C, 0x344, 0x346, 0x342, 0x362};
// Indexed like kRapSide, by pattern number less one. These entries open dark, light, where the
// side patterns open with two dark modules.
constexpr std::uint16_t kRapCentre[52] = {
    0x2CE, 0x24E, 0x26E, 0x22E, 0x226, 0x236, 0x216, 0x212, 0x21A, 0x23A, 0x232, 0x222, 0x262,
    0x272, 0x27A, 0x2FA, 0x2F2, 0x2F6, 0x276, 0x274, 0x264, 0x266, 0x246, 0x242, 0x2C2, 0x2E2,
    0x2E6, 0x2E4, 0x2EC, 0x26C, 0x22C, 0x228, 0x268, 0x2E8, 0x2C8, 0x2CC, 0x2C4, 0x2C6, 0x286,
    0x28E, 0x28C, 0x29C, 0x298, 0x2B8, 0x2B0, 0x290, 0x2D0, 0x250, 0x258, 0x25C, 0x2DC, 0x2DE};

bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }
// A lot with another byte, such as a lower-case letter, fails lotAt and is left to the
// general-purpose encoder with its AI written out.
bool LotChar(std::uint8_t c) {
    return IsDigit(c) || (c >= 'A' && c <= 'Z') || c == '*' || c == ',' || c == '-' || c == '.' || c == '/';
}

// Bits a CC-A of `words` data codewords holds.
int CapacityBitsA(int words) { return (words / 7) * 69 + (words % 7 != 0 ? 10 * (words % 7) - 1 : 0); }
// Inverse of CapacityBitsA, rounding up: 59 bits fit 6 codewords, but 60 bits need 7.
int WordsA(int bits) { return 7 * (bits / 69) + (bits % 69 != 0 ? (bits % 69) / 10 + 1 : 0); }
int WordsBytes(int bytes) { return 5 * (bytes / 6) + bytes % 6; }
// Inverse of WordsBytes for a full region: 22 codewords are four groups of five plus two single
// bytes, so 24 + 2 = 26 bytes.
int BytesOfWords(int words) { return 6 * (words / 5) + words % 5; }

// The smallest CC-A / CC-B for the bits, or nullptr.
const Size* ChooseA(int columns, int bits) {
    const int words = WordsA(bits);
    // First fit is smallest fit. For 100 bits WordsA gives 11 codewords, which in 2 columns picks
    // the size with 8 rows.
    for (const Size& s : kSizesA) {
        if (s.columns == columns && s.data >= words) return &s;
    }
    return nullptr;
}
const Size* ChooseB(int columns, int bits) {
    // Bits are rounded up to whole bytes first: 100 bits are 13 bytes, hence 5 * 2 + 1 = 11
    // codewords, compared with the table count less its two leading codewords.
    const int words = WordsBytes((bits + 7) / 8);
    for (const Size& s : kSizesB) {
        if (s.columns == columns && s.data - 2 >= words) return &s;
    }
    return nullptr;
}

// Capacity in bits of the component chosen for `bits`; 0 when none fits.
int CapacityFor(int columns, bool allowC, int bits, int* kind) {
    // The order A, B, C decides the kind: a larger kind is tried only when no size of the one
    // before holds the bits. When 0 is returned, *kind is left as it was.
    if (const Size* a = ChooseA(columns, bits)) {
        *kind = CODE_CC_A;
        return CapacityBitsA(a->data);
    }
    if (const Size* b = ChooseB(columns, bits)) {
        *kind = CODE_CC_B;
        return 8 * BytesOfWords(b->data - 2);
    }
    if (allowC) {
        *kind = CODE_CC_C;
        // A CC-C has no size table here, so its capacity is the bit count rounded up to a byte,
        // with at most 7 bits of padding.
        return 8 * ((bits + 7) / 8);
    }
    return 0;
}

// Byte compaction of the bit string's bytes: 6 bytes into 5 codewords.
int ByteWords(const std::uint8_t* bytes, int count, std::uint16_t* out) {
    int k = 0;
    int i = 0;
    for (; i + 6 <= count; i += 6) {
        std::uint64_t v = 0;
        // Six bytes form one 48-bit number, first byte highest. Five base-900 digits are enough
        // for it, since 900^5 is greater than 2^48.
        for (int j = 0; j < 6; ++j) v = (v << 8) | bytes[i + j];
        // Division yields the lowest digit first, so the group is filled from its last codeword
        // back.
        for (int j = 4; j >= 0; --j) {
            out[k + j] = static_cast<std::uint16_t>(v % 900);
            v /= 900;
        }
        k += 5;
    }
    // Up to five bytes remain, each written as a codeword of its own value. The total equals
    // WordsBytes(count), which the size choice relies on.
    for (; i < count; ++i) out[k++] = bytes[i];
    return k;
}

}  // namespace code_cc

// The linear symbol alone fixes the column count. A stacked RSS14 takes 2 columns instead of 4,
// its rows being 50 modules wide and not 96. With -1 Encode refuses the block.
int CodeCcColumns(TYcodeType linear, std::uint32_t flags) {
    switch (linear) {
        case CODE_TYPE_EAN13:
        case CODE_TYPE_EAN128:
        case CODE_TYPE_RSSX:
        case 111: return 4;
        case CODE_TYPE_EAN8: return 3;
        case CODE_TYPE_RSS14: return (flags & CODE_STACKED) != 0 ? 2 : 4;
        case 222: return 2;
        default: return -1;
    }
}

namespace code_cc {

// AI 90 with 1 to 3 digits (no leading zero) and an upper-case letter,
// at most 30 characters, optionally followed by AI 21 (up to 20) or AI 8004
// (up to 30): the compressed form. Writes the method's fields and the data
// left for the general-purpose part (the implied AI left out) into rest.
// False when the data does not take this method.
bool Ai90(const std::uint8_t* d, int n, TYcodeBits* bits, std::vector<std::uint8_t>* rest, int* startMode) {
    // The shortest input that qualifies is the AI, one digit and one letter.
    if (n < 4 || d[0] != '9' || d[1] != '0') return false;
    int end = 2;
    while (end < n && d[end] != CODE_FNC1) ++end;
    if (end - 2 > 30) return false;
    int digits = 0;
    while (2 + digits < end && digits < 4 && IsDigit(d[2 + digits])) ++digits;
    // The digit scan runs to four so that a fourth digit is noticed and refused; the number field
    // has room for three. A letter must still follow before the field ends.
    if (digits < 1 || digits > 3 || 2 + digits >= end) return false;
    if (digits > 1 && d[2] == '0') return false;  // leading zeros would be lost
    const std::uint8_t letter = d[2 + digits];
    if (letter < 'A' || letter > 'Z') return false;
    int number = 0;
    for (int i = 0; i < digits; ++i) number = number * 10 + (d[2 + i] - '0');
    // What follows the AI 90 data.
    int follow = 0;
    // Steps over the FNC1 that ends the AI 90 field; used only when there is such an FNC1.
    int next = end + 1;
    if (end < n) {
        int aiLen = 0;
        int limit = 0;
        if (next + 2 <= n && d[next] == '2' && d[next + 1] == '1') {
            follow = 1;
            aiLen = 2;
            limit = 20;
        } else if (next + 4 <= n && d[next] == '8' && d[next + 1] == '0' && d[next + 2] == '0' && d[next + 3] == '4') {
            follow = 2;
            aiLen = 4;
            limit = 30;
        }
        if (follow != 0) {
            // Measures the field after the implied AI. An over-long one rejects the whole method,
            // not just the shortcut for its AI.
            int k = next + aiLen;
            while (k < n && d[k] != CODE_FNC1) ++k;
            if (k - next - aiLen > limit) return false;
            // Moves past the AI so that it is not copied into rest, as the follow bits stand for
            // it. With another AI next stays put and that AI is kept in full.
            next += aiLen;
        }
    }
    // The mode of the rest of the AI 90 data.
    const int from = 2 + digits + 1;
    // Counts only what follows the letter inside the AI 90 field, not the field behind it.
    int nDigits = 0;
    int nLetters = 0;
    bool plain = true;
    for (int i = from; i < end; ++i) {
        if (IsDigit(d[i])) ++nDigits;
        else if (d[i] >= 'A' && d[i] <= 'Z') ++nLetters;
        else plain = false;
    }
    int lead = 0;
    while (from + lead < end && IsDigit(d[from + lead])) ++lead;
    int mode = CODE_GP_ALNUM;
    // More letters than digits, and nothing else, gives letter mode: BC3 has two against one.
    // Equal counts give numeric, and so does an empty remainder with 0 against 0. Mixed data goes
    // numeric only after four leading digits.
    if (plain && nDigits < nLetters) mode = CODE_GP_LETTER;
    else if (plain || lead >= 4) mode = CODE_GP_NUMERIC;
    // Method prefix 11. The mode follows as 0, 10 or 11, then the next AI as 0, 10 or 11, so a
    // first 0 bit tells the reader that the field is one bit long.
    bool ok = bits->Put(3, 2);
    if (mode == CODE_GP_ALNUM) ok = ok && bits->Put(0, 1);
    else ok = ok && bits->Put(mode == CODE_GP_NUMERIC ? 2u : 3u, 2);
    if (follow == 0) ok = ok && bits->Put(0, 1);
    else ok = ok && bits->Put(follow == 1 ? 2u : 3u, 2);
    static constexpr char kShortLetters[] = "BDHIJKLNPQRSTVWZ";
    const char* at = std::strchr(kShortLetters, letter);
    // Short form of 9 bits: 12D becomes 01100 and 0001, D standing at index 1. The number stops at
    // 30 because 31 announces the long form.
    if (at != nullptr && number <= 30) {
        ok = ok && bits->Put(static_cast<std::uint32_t>(number), 5) &&
             bits->Put(static_cast<std::uint32_t>(at - kShortLetters), 4);
    } else {
        // Long form of 20 bits: 12A becomes 11111, then 12 in ten bits, then 0 for A.
        ok = ok && bits->Put(31, 5) && bits->Put(static_cast<std::uint32_t>(number), 10) &&
             bits->Put(static_cast<std::uint32_t>(letter - 'A'), 5);
    }
    if (!ok) return false;
    rest->assign(d + from, d + end);
    if (end < n) {
        // The separator stays in the data to end the AI 90 field before the next one begins.
        rest->push_back(CODE_FNC1);
        rest->insert(rest->end(), d + next, d + n);
    }
    *startMode = mode;
    return true;
}

}  // namespace code_cc

// Tries the methods from most to least specific: AI 90 (prefix 11), date and lot (10), then plain
// data (0). The bits are reset at the start, so repeated calls with other capacities are
// independent. A negative capacity only measures.
KelErr CodeCcBits(const std::uint8_t* d, int n, int capacityBits, TYcodeBits* bits, int* method, int* endMode) {
    using code_cc::IsDigit;
    *bits = TYcodeBits{};
    *method = 0;
    if (d == nullptr || n <= 0) return CODE_DAT_E;
    {
        std::vector<std::uint8_t> rest;
        int mode = 0;
        // A refusal may come after some fields were already written, which is why the bits are
        // cleared again before the other methods.
        if (code_cc::Ai90(d, n, bits, &rest, &mode)) {
            *method = 3;
            // An empty rest in letter mode: the padding opens with the 1 bits.
            if (rest.empty()) {
                *endMode = mode;
                return 0;
            }
            return CodeGpEncode(rest.data(), static_cast<int>(rest.size()), 0, mode, capacityBits, bits, endMode);
        }
        *bits = TYcodeBits{};
    }
    // First byte not yet covered by a compressed field; the general-purpose encoder takes over
    // from here.
    int pos = 0;
    // AI 11 or 17 with a date, and/or AI 10 with a lot of digits, upper-case
    // letters and "*,-./": the compressed date and lot.
    bool date = false;
    if (n >= 8 && d[0] == '1' && (d[1] == '1' || d[1] == '7')) {
        bool digits = true;
        for (int i = 2; i < 8; ++i) digits = digits && IsDigit(d[i]);
        if (digits) {
            const int yy = (d[2] - '0') * 10 + (d[3] - '0');
            const int mm = (d[4] - '0') * 10 + (d[5] - '0');
            const int dd = (d[6] - '0') * 10 + (d[7] - '0');
            // Packs year, month and day into one number: 25, 06, 15 gives (300 + 5) * 32 + 15 =
            // 9775. The largest, 99, 12, 31, gives 38399. Day 00 is accepted.
            const int v = (yy * 12 + mm - 1) * 32 + dd;
            date = mm >= 1 && mm <= 12 && dd <= 31 && v <= 38399;
        }
    }
    auto lotAt = [&](int at) {
        if (at + 2 > n || d[at] != '1' || d[at + 1] != '0') return false;
        int k = at + 2;
        while (k < n && d[k] != CODE_FNC1) {
            if (!code_cc::LotChar(d[k])) return false;
            ++k;
        }
        // At most 20 characters, counted without the AI. An empty lot passes too.
        return k - at - 2 <= 20;
    };
    bool ok = true;
    if (date || lotAt(0)) {
        *method = 2;
        ok = bits->Put(2, 2);
        if (date) {
            const int v = (((d[2] - '0') * 10 + (d[3] - '0')) * 12 + ((d[4] - '0') * 10 + (d[5] - '0')) - 1) * 32 +
                          (d[6] - '0') * 10 + (d[7] - '0');
            // The last bit tells the two date AIs apart, 1 for 17 and 0 for 11.
            ok = ok && bits->Put(static_cast<std::uint32_t>(v), 16) && bits->Put(d[1] == '7' ? 1u : 0u, 1);
            pos = 8;
        } else {
            // Two 1 bits say that no date follows. A real date cannot start that way, since 38399
            // is below 49152, the first 16-bit value with both top bits set.
            ok = ok && bits->Put(3, 2);
        }
        if (lotAt(pos)) {
            // Only the AI is dropped; the lot characters themselves go through the general-purpose
            // encoder.
            pos += 2;
        } else if (pos < n) {
            // No lot: its end is marked before the rest.
            if (IsDigit(d[pos])) {
                // Numeric mode packs a pair as 11 * first + second + 8, with FNC1 counting as 10.
                // FNC1 and the digit 2 give 120, and that digit is then consumed.
                ok = ok && bits->Put(static_cast<std::uint32_t>(11 * 10 + (d[pos] - '0') + 8), 7);
                ++pos;
            } else {
                // Before a non-digit, 0000 leaves numeric mode and 01111 is FNC1 in alphanumeric
                // mode. Numeric mode holds again after it, matching the mode passed to the encoder
                // below.
                ok = ok && bits->Put(0, 4) && bits->Put(15, 5);
            }
        }
    } else {
        ok = bits->Put(0, 1);
    }
    if (!ok) return CODE_DAT_SIZE_E;
    return CodeGpEncode(d, n, pos, CODE_GP_NUMERIC, capacityBits, bits, endMode);
}

// Fills sym in a fixed order: trim, measure, choose a size, encode, pad, convert to codewords, add
// check codewords. For a CC-C it stops after the data codewords.
KelErr CodeCcEncode(const std::uint8_t* data, int length, int columns, bool allowC, TYcodeCcSymbol* sym) {
    using namespace code_cc;
    *sym = TYcodeCcSymbol{};
    if (columns < 2 || columns > 4) return CODE_DAT_E;
    int from = 0;
    int n = length;
    while (from < n && data[from] == CODE_FNC1) ++from;
    while (n > from && data[n - 1] == CODE_FNC1) --n;
    // Also catches input that consists of nothing but FNC1.
    if (n <= from) return CODE_DAT_E;
    const std::uint8_t* d = data + from;
    n -= from;
    // Measured with a final digit in 4 bits, then encoded for the capacity
    // found (again for a larger one when the digit needs its 7-bit pair).
    int method = 0;
    int endMode = 0;
    TYcodeBits& bits = sym->bits;
    if (const KelErr e = CodeCcBits(d, n, -1, &bits, &method, &endMode)) return e;
    int kind = 0;
    int capacity = 0;
    // Each pass sizes the symbol by the count of the encoding before it, then encodes for that
    // capacity. It ends as soon as the bits fit.
    for (int pass = 0; pass < 3; ++pass) {
        capacity = CapacityFor(columns, allowC, bits.count, &kind);
        if (capacity == 0) return CODE_DAT_SIZE_E;
        if (const KelErr e = CodeCcBits(d, n, capacity, &bits, &method, &endMode)) return e;
        if (bits.count <= capacity) break;
    }
    if (bits.count > capacity) return CODE_DAT_SIZE_E;
    // Kept before padding, because CodeGpPad raises bits.count to the full capacity.
    sym->dataBits = bits.count;
    sym->method = method;
    CodeGpPad(&bits, capacity, endMode);
    sym->kind = kind;
    sym->columns = columns;
    if (kind == CODE_CC_A) {
        const Size* s = ChooseA(columns, sym->dataBits);
        int k = 0;
        for (int at = 0; at < bits.count; at += 69) {
            const int group = std::min(69, bits.count - at);
            // The last group has 10r - 1 bits, so 39 bits give 39 / 10 + 1 = 4 codewords,
            // mirroring CapacityBitsA.
            const int words = group == 69 ? 7 : group / 10 + 1;
            // A full group has 69 bits, more than a 64-bit integer holds.
            unsigned __int128 v = 0;
            for (int i = 0; i < group; ++i) v = (v << 1) | (bits.Get(at + i) ? 1u : 0u);
            for (int j = words - 1; j >= 0; --j) {
                sym->codewords[k + j] = static_cast<std::uint16_t>(v % 928);
                v /= 928;
            }
            k += words;
        }
        sym->rows = s->rows;
        sym->dataCount = s->data;
        sym->ecCount = s->ec;
        sym->leftRap = s->left;
        sym->centreRap = s->centre;
        sym->rightRap = s->right;
        sym->startCluster = s->cluster;
    } else {
        const int bytes = bits.count / 8;
        sym->codewords[0] = CODE_PDF_CW_LINKED;
        // The latch tells the reader whether the bytes divide evenly into groups of six or single
        // bytes follow at the end.
        sym->codewords[1] = bytes % 6 == 0 ? CODE_PDF_CW_BYTE6 : CODE_PDF_CW_BYTE;
        const int words = ByteWords(bits.bytes, bytes, sym->codewords + 2);
        sym->dataCount = 2 + words;
        // Rows and check codewords of a CC-C are settled later by CcCLayout and PaintCcC, so those
        // fields stay zero here.
        if (kind == CODE_CC_C) return 0;
        const Size* s = ChooseB(columns, sym->dataBits);
        sym->rows = s->rows;
        sym->ecCount = s->ec;
        sym->leftRap = s->left;
        sym->centreRap = s->centre;
        sym->rightRap = s->right;
        sym->startCluster = s->cluster;
        // Padding filled the region exactly, so compaction must give back the table's count. A
        // mismatch stops here, before check codewords are placed at the wrong position.
        if (sym->dataCount != s->data) return CODE_ERR;
    }
    // The check codewords belong directly behind the data, since CodeCcRowGet reads both as one
    // run of columns times rows.
    return CodeFehlerkorrekturEx(sym->dataCount, sym->ecCount, sym->codewords);
}

int CodeCcRowGet(const TYcodeCcSymbol& sym, int row, TYcodeRssRow* out) {
    *out = TYcodeRssRow{};
    auto put = [&](std::uint32_t pattern, int modules) {
        for (int m = modules - 1; m >= 0; --m) {
            out->Set(out->modules, ((pattern >> m) & 1u) != 0);
            ++out->modules;
        }
    };
    // Pattern numbers advance by one per row and wrap from 52 to 1: start 46 reaches index 51 in
    // row 6 and index 0 in row 7.
    auto rap = [&](int start) { return (start - 1 + row) % 52; };
    // Maps 0, 3, 6 to table 0, 1, 2 and moves on one table per row. A start of 6 uses tables 2, 0,
    // 1 and so on.
    const int cluster = ((sym.startCluster / 3) + row) % 3;
    const std::uint32_t* patterns = kCodePdfClusters[cluster];
    const std::uint16_t* cw = sym.codewords + row * sym.columns;
    const bool ccA = sym.kind == CODE_CC_A;
    const int c = sym.columns;
    // A CC-A of 3 columns has no left pattern. Its table entry is 0, which would give index -1 in
    // the first row.
    if (!(ccA && c == 3)) put(code_cc::kRapSide[rap(sym.leftRap)], 10);
    for (int j = 0; j < c; ++j) {
        // The centre pattern: after the first column (3 columns), after the
        // second (4 columns).
        if ((c == 3 && j == 1) || (c == 4 && j == 2)) put(code_cc::kRapCentre[rap(sym.centreRap)], 10);
        put(patterns[cw[j]], 17);
    }
    put(code_cc::kRapSide[rap(sym.rightRap)], 10);
    // A single dark module closes the row.
    put(1, 1);
    return out->modules;
}

// ---------------------------------------------------------------------------
// The handler.
// ---------------------------------------------------------------------------
namespace code_cc {

// Error correction level of a CC-C by its data codewords.
int CcCLevel(int words) {
    // Both callers pass the data count plus one for the length descriptor. A PDF417 level L has
    // 2^(L+1) check codewords, so level 2 means 8 and level 5 means 64.
    if (words <= 40) return 2;
    if (words <= 160) return 3;
    if (words <= 320) return 4;
    return 5;
}

// A PDF417 codeword list of a CC-C: descriptor, data, room for the rest.
struct CcCList {
    // The codewords proper start at index 1 with the length descriptor, and the data follows from
    // index 2.
    std::vector<std::uint16_t> words;
    TYcodePdfLayout layout{};
};

KelErr CcCLayout(const TYcodeBlk* blk, const TYcodeCcSymbol& sym, CcCList* out) {
    // Works on a copy, so the changed flags, level and height do not reach the caller's block.
    TYcodeBlk b = *blk;
    b.codeFlags = (b.codeFlags & ~(CODE_RUHET | CODE_RUHEB | CODE_FIXCOLS | CODE_RUHEL | CODE_RUHER)) | CODE_MINIMAL_HEIGHT;
    b.codeCols = 0;
    b.codeCorrLevel = static_cast<std::int16_t>(CcCLevel(sym.dataCount + 1));
    // Offers height for the largest row count at three modules each, capped at 30000 to stay
    // within the 16-bit field.
    b.codeHeight = static_cast<std::uint16_t>(std::min(30000, 3 * blk->codeDots * CODE_PDF_MAX_ROWS));
    out->words.assign(CODE_PDF_LIST_SIZE + 600, 0);
    out->words[0] = 1;
    // The descriptor counts itself and the data; PaintCcC raises it for the pad codewords.
    out->words[1] = static_cast<std::uint16_t>(1 + sym.dataCount);
    for (int i = 0; i < sym.dataCount; ++i) out->words[static_cast<std::size_t>(2 + i)] = sym.codewords[i];
    if (const KelErr e = CodePdfLayoutGet(&b, out->words.data(), &out->layout)) return e;
    // Replaces the layout's height by exactly three modules per row.
    out->layout.height = out->layout.rows * 3 * blk->codeDots;
    out->layout.rowHeight = 3 * blk->codeDots;
    return 0;
}

// Carries the encoded symbol and its size in dots from Encode to Info and Paint. ccc is filled
// only for a CC-C.
struct Measure {
    TYcodeCcSymbol sym;
    CcCList ccc;
    int width = 0;
    int height = 0;
};

KelErr Encode(const TYcodeBlk* blk, Measure* m) {
    const char* text = nullptr;
    std::uint16_t n = 0;
    CodeStrGet(blk, &text, &n);
    if (text == nullptr || n == 0) return CODE_DAT_E;
    const int columns = CodeCcColumns(blk->codeIdLinear, blk->codeFlags);
    if (columns < 0) return CODE_DAT_E;
    const int x = blk->codeDots;
    if (x < 1) return CODE_OVF_E;
    // Only an EAN128 may grow into a CC-C; with the other linear types, data too long for a CC-B
    // fails.
    if (const KelErr e = CodeCcEncode(reinterpret_cast<const std::uint8_t*>(text), n, columns,
                                      blk->codeIdLinear == CODE_TYPE_EAN128, &m->sym)) {
        return e;
    }
    if (m->sym.kind == CODE_CC_C) {
        if (const KelErr e = CcCLayout(blk, m->sym, &m->ccc)) return e;
        m->width = m->ccc.layout.width;
        m->height = m->ccc.layout.height;
        return 0;
    }
    // Two side patterns, the closing module and one free module at each side make 23. A centre
    // pattern adds 10, but a 3-column CC-A gains none because it lacks the left one: 51 + 23 = 74.
    int modules = 17 * columns + 23;
    if ((m->sym.kind == CODE_CC_A && columns == 4) || (m->sym.kind == CODE_CC_B && columns >= 3)) modules += 10;
    m->width = modules * x;
    m->height = m->sym.rows * 2 * x;
    return 0;
}

KelErr Info(TYcodeBlk* blk, Measure* m) {
    if (const KelErr e = Encode(blk, m)) return e;
    const TYgrRect& r = blk->codeRect;
    int w = r.right - r.left;
    int h = r.bottom - r.top;
    // An odd angle is a quarter turn, so the symbol's width runs along the rectangle's height.
    if ((blk->codeAngle & 1) != 0) std::swap(w, h);
    if (m->width > w || m->height > h) return CODE_OVF_E;
    if (const KelErr e = CodeInfoSizeSet(blk, m->width, m->height)) return e;
    // Modules rounded up to whole bytes: 101 modules take 13.
    blk->codeInfo.codeZeile = static_cast<std::int16_t>((m->width / blk->codeDots + 7) / 8);
    return 0;
}

// A CC-C: pad codewords, check codewords and the PDF417 rows.
KelErr PaintCcC(TYcodeBlk* blk, Measure* m) {
    std::uint16_t* w = m->ccc.words.data();
    const TYcodePdfLayout& lay = m->ccc.layout;
    // The descriptor is also the index of the last codeword in use, so raising it first gives the
    // next free slot. With 3 data codewords it is 4, and the first pad goes to index 5.
    for (int i = 0; i < lay.pad; ++i) w[++w[1]] = CODE_PDF_CW_TEXT;
    const int n = w[1];
    // Must follow the padding, as the check codewords cover the final descriptor and the pads.
    if (const KelErr e = CodeFehlerkorrekturEx(n, lay.checks, w + 1)) return e;
    // Has to be the level CcCLayout asked for, since lay.checks was settled with it.
    const int level = CcCLevel(m->sym.dataCount + 1);
    const int c = lay.cols;
    const int r = lay.rows;
    static_assert(sizeof(TYcodeRssRow::bits) >= CODE_PDF_ROW_BYTES, "a DataBar row holds a PDF417 row");
    for (int i = 0; i < r; ++i) {
        TYcodeRssRow row;
        row.modules = CodePdfRowModules(w + 1, i, r, c, level, row.bits);
        CodeRssRowDraw(blk, row, 0, i * lay.rowHeight, lay.rowHeight);
    }
    return 0;
}

KelErr Paint(TYcodeBlk* blk, Measure* m) {
    if (blk->grafHdl == nullptr) return GR_ERR_NULL_PORT;
    CodeTextDirSet(blk->grafHdl, 0);
    const TYgrRect& r = blk->codeRect;
    int w = r.right - r.left + 1;
    int h = r.bottom - r.top + 1;
    if ((blk->codeAngle & 1) != 0) std::swap(w, h);
    if (m->width > w || m->height > h) return CODE_OVF_E;
    if (m->sym.kind == CODE_CC_C) return PaintCcC(blk, m);
    const int x = blk->codeDots;
    for (int i = 0; i < m->sym.rows; ++i) {
        TYcodeRssRow row;
        CodeCcRowGet(m->sym, i, &row);
        // Starts one module in, leaving the free module that Encode counted in the width. Each row
        // is two modules high.
        CodeRssRowDraw(blk, row, x, i * 2 * x, 2 * x);
    }
    return 0;
}

}  // namespace code_cc

KelErr CodeCcKindGet(const TYcodeBlk* blk, int* kind) {
    auto m = std::make_unique<code_cc::Measure>();
    const KelErr e = code_cc::Encode(blk, m.get());
    *kind = e == 0 ? m->sym.kind : 0;
    return e;
}

KelErr CodePdfCcHandler(TYcodeDef* /*def*/, TYcodeMsg msg, TYcodeBlk* blk) {
    // Handled before the null test, because registration needs no block.
    if (msg == TYcodeMsg::Init) return CodeDefPut(CODE_TYPE_PDFCC, &code_cc::g_defPdfCc);
    if (blk == nullptr) return CODE_DAT_E;
    switch (msg) {
        case TYcodeMsg::Info: {
            auto m = std::make_unique<code_cc::Measure>();
            return code_cc::Info(blk, m.get());
        }
        case TYcodeMsg::Paint: {
            auto m = std::make_unique<code_cc::Measure>();
            // Fills the new Measure and checks the fit; on an error nothing is painted.
            if (const KelErr e = code_cc::Info(blk, m.get())) return e;
            return code_cc::Paint(blk, m.get());
        }
        case TYcodeMsg::Varpz: return CODE_FKT_E;
        default: return 0;
    }
}
