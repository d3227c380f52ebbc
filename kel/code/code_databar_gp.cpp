// The general-purpose encodation of GS1 DataBar Expanded and the composite
// 2D component: numeric pairs, alphanumeric and ISO/IEC 646 modes with their
// latches, the final-digit rule and the padding; and the bit string they
// write into.
#include "kel/code/code_databar.h"

namespace code_rss_gp {

bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }
bool IsFnc1(std::uint8_t c) { return c == CODE_FNC1; }
bool IsUpper(std::uint8_t c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(std::uint8_t c) { return c >= 'a' && c <= 'z'; }
bool IsAlnumPunct(std::uint8_t c) { return c == '*' || c == ',' || c == '-' || c == '.' || c == '/'; }
bool AlnumOk(std::uint8_t c) { return IsDigit(c) || IsFnc1(c) || IsUpper(c) || IsAlnumPunct(c); }

// The 8-bit ISO/IEC 646 values of the punctuation marks, 0 when none.
int IsoPunctValue(std::uint8_t c) {
    switch (c) {
        case '!': return 232;
        case '"': return 233;
        case '_': return 251;
        case ' ': return 252;
        default: break;
    }
    if (c >= '%' && c <= '/') return 234 + (c - '%');
    if (c >= ':' && c <= '?') return 245 + (c - ':');
    return 0;
}

bool IsoOk(std::uint8_t c) { return AlnumOk(c) || IsLower(c) || IsoPunctValue(c) != 0; }
bool IsoOnly(std::uint8_t c) { return IsoOk(c) && !AlnumOk(c); }
bool Numeric(std::uint8_t c) { return IsDigit(c) || IsFnc1(c); }

int Run(const std::uint8_t* d, int n, int i, bool (*pred)(std::uint8_t)) {
    int k = 0;
    while (i + k < n && pred(d[i + k])) ++k;
    return k;
}

}  // namespace code_rss_gp

// Appends the low width bits of value, highest first. A value that does not fit is refused whole,
// with count and bytes unchanged. Only ones are written, so the bytes beyond count must already be
// zero.
bool TYcodeBits::Put(std::uint32_t value, int width) {
    if (count + width > capacity) return false;
    for (int b = width - 1; b >= 0; --b) {
        if ((value >> b) & 1u) bytes[count >> 3] = static_cast<std::uint8_t>(bytes[count >> 3] | (0x80u >> (count & 7)));
        ++count;
    }
    return true;
}

std::uint32_t TYcodeBits::Read(int at, int width) const {
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 1) | ((at + i < capacity && Get(at + i)) ? 1u : 0u);
    return v;
}

std::string TYcodeBits::Text() const {
    std::string s;
    for (int i = 0; i < count; ++i) s += Get(i) ? '1' : '0';
    return s;
}

bool CodeRssXCharOk(std::uint8_t c) { return code_rss_gp::IsoOk(c); }

// Encodes d[pos..n) starting in the given mode. Each pass either writes characters or latches to a
// mode that can write the next one, leaving i in place. Returns CODE_DAT_E for a character it
// cannot encode and CODE_DAT_SIZE_E when Put finds no room; endMode is set only on success.
KelErr CodeGpEncode(const std::uint8_t* d, int n, int pos, int mode, int capacityBits, TYcodeBits* bits,
                    int* endMode) {
    using namespace code_rss_gp;
    int i = pos;
    bool ok = true;
    while (i < n && ok) {
        const std::uint8_t c = d[i];
        if (mode == CODE_GP_NUMERIC) {
            // Two characters make one 7-bit value, with FNC1 counting as 10. Two FNC1 are kept out
            // because 11 * 10 + 10 + 8 = 128 needs eight bits; the largest allowed pair, FNC1 and
            // 9, gives 127.
            if (i + 1 < n && Numeric(c) && Numeric(d[i + 1]) && !(IsFnc1(c) && IsFnc1(d[i + 1]))) {
                const int a = IsFnc1(c) ? 10 : c - '0';
                const int b = IsFnc1(d[i + 1]) ? 10 : d[i + 1] - '0';
                // The offset of 8 keeps the top four bits from being all zero, which is the latch
                // to alphanumeric; the digits 1 and 2 give 11 + 2 + 8 = 21.
                ok = bits->Put(static_cast<std::uint32_t>(11 * a + b + 8), 7);
                i += 2;
                continue;
            }
            if (i == n - 1 && IsDigit(c)) {
                // A single last digit: 4 bits when they close the data region
                // (4 to 6 bits left), else paired with FNC1.
                const int left = capacityBits - bits->count;
                // A negative capacityBits takes the short form without looking at the room left.
                // The short form holds the digit plus 1, so 7 becomes 1000 and 0 does not look
                // like the latch 0000.
                if (capacityBits < 0 || (left >= 4 && left <= 6)) ok = bits->Put(static_cast<std::uint32_t>(c - '0' + 1), 4);
                else ok = bits->Put(static_cast<std::uint32_t>(11 * (c - '0') + 10 + 8), 7);
                ++i;
                continue;
            }
            ok = bits->Put(0, 4);
            mode = CODE_GP_ALNUM;
            continue;
        }
        if (mode == CODE_GP_LETTER) {
            // Upper-case letters in 5 bits, digits in 6; 11111 (also FNC1)
            // returns to numeric.
            if (IsUpper(c)) {
                ok = bits->Put(static_cast<std::uint32_t>(c - 'A'), 5);
                ++i;
            } else if (IsDigit(c)) {
                ok = bits->Put(static_cast<std::uint32_t>(c - '0' + 4), 6);
                ++i;
            } else if (IsFnc1(c)) {
                ok = bits->Put(31, 5);
                ++i;
                mode = CODE_GP_NUMERIC;
            } else {
                return CODE_DAT_E;
            }
            continue;
        }
        if (IsFnc1(c)) {
            ok = bits->Put(15, 5);
            ++i;
            mode = CODE_GP_NUMERIC;
            continue;
        }
        if (!IsoOk(c)) return CODE_DAT_E;
        if (mode == CODE_GP_ALNUM) {
            if (IsoOnly(c)) {
                ok = bits->Put(4, 5);
                mode = CODE_GP_ISO;
                continue;
            }
            const int k = Run(d, n, i, Numeric);
            const int digitsToEnd = Run(d, n, i, IsDigit);
            // Six numeric characters repay the latch, or four digits when they end the data: with
            // "A1234" the latch is written after A, while "1234B" stays alphanumeric.
            if (k >= 6 || (digitsToEnd >= 4 && i + digitsToEnd == n)) {
                ok = bits->Put(0, 3);
                mode = CODE_GP_NUMERIC;
                continue;
            }
            // Digits are 5 to 14 in five bits with a leading 0, letters 32 to 57 and marks 58 to
            // 62 in six bits with a leading 1, so the first bit tells the lengths apart.
            if (IsDigit(c)) ok = bits->Put(static_cast<std::uint32_t>(c - '0' + 5), 5);
            else if (IsUpper(c)) ok = bits->Put(static_cast<std::uint32_t>(c - 'A' + 32), 6);
            else {
                static constexpr char kPunct[] = "*,-./";
                int v = 58;
                for (const char* p = kPunct; *p != 0 && static_cast<std::uint8_t>(*p) != c; ++p) ++v;
                ok = bits->Put(static_cast<std::uint32_t>(v), 6);
            }
            ++i;
            continue;
        }
        // ISO/IEC 646: back to a shorter mode when enough follows for it.
        const int k = Run(d, n, i, AlnumOk);
        if (k >= 10 || i + k == n) {
            if (Run(d, n, i, IsDigit) >= 4) {
                ok = bits->Put(0, 3);
                mode = CODE_GP_NUMERIC;
            } else {
                ok = bits->Put(4, 5);
                mode = CODE_GP_ALNUM;
            }
            continue;
        }
        // Letters take 64 to 115 in seven bits and marks 232 to 252 in eight; the top seven bits
        // of a mark are at least 116, so no mark starts like a letter.
        if (IsDigit(c)) ok = bits->Put(static_cast<std::uint32_t>(c - '0' + 5), 5);
        else if (IsUpper(c)) ok = bits->Put(static_cast<std::uint32_t>(c - 'A' + 64), 7);
        else if (IsLower(c)) ok = bits->Put(static_cast<std::uint32_t>(c - 'a' + 90), 7);
        else ok = bits->Put(static_cast<std::uint32_t>(IsoPunctValue(c)), 8);
        ++i;
    }
    if (!ok) return CODE_DAT_SIZE_E;
    if (endMode != nullptr) *endMode = mode;
    return 0;
}

void CodeGpPad(TYcodeBits* bits, int total, int endMode) {
    // Without this clamp Put would refuse at capacity, count would stop moving and the loop below
    // would not end.
    if (total > bits->capacity) total = bits->capacity;
    if (endMode == CODE_GP_NUMERIC && bits->count < total) {
        const int latch = total - bits->count < 4 ? total - bits->count : 4;
        bits->Put(0, latch);
    }
    if (endMode == CODE_GP_LETTER) {
        for (int k = 0; k < 5 && bits->count < total; ++k) bits->Put(1, 1);
    }
    // The pattern repeats from its first bit and is cut anywhere at total, so 7 free bits get
    // 0010000.
    static constexpr int kPattern[5] = {0, 0, 1, 0, 0};
    int k = 0;
    while (bits->count < total) {
        bits->Put(static_cast<std::uint32_t>(kPattern[k]), 1);
        k = (k + 1) % 5;
    }
}
