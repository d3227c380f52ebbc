// The UPOS Code 128 encoder: data with the UnifiedPOS escapes ("{A", "{B",
// "{C", "{1".."{4", "{S", "{{") in explicit code sets (UPOSESC), or code
// sets chosen automatically (UPOSAUTO). Fixed quiet zones of 10 modules;
// draws its bars and text line itself.
#include <cstring>

#include "kel/code/code.h"
#include "kel/code/code128_sets.h"
#include "kel/code/code_tables.h"
#include "kel/code/code_text.h"
#include "kel/gr/text/gr_text.h"

namespace code128_upos {

constexpr int kMaxData = 127;

// "{x" escapes to internal codes; false when the result exceeds kMaxData.
bool Escapes(const std::uint8_t* in, int len, std::uint8_t* out, int* outLen) {
    int n = 0;
    for (int i = 0; i < len;) {
        std::uint8_t c = 0;
        i += Code128UposEscape(in, static_cast<std::size_t>(len), static_cast<std::size_t>(i), &c);
        if (n >= kMaxData) return false;
        out[n++] = c;
    }
    *outLen = n;
    return true;
}

bool Digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// Explicit code sets; the values start with the start character.
KelErr Explicit(const std::uint8_t* d, int len, std::uint8_t* values, int capacity, int* count) {
    if (len < 2) return CODE_DAT_E;
    int set = 0;
    switch (d[0]) {
        case CODE_CODE_A: set = 0; break;
        case CODE_CODE_B: set = 1; break;
        case CODE_CODE_C: set = 2; break;
        default: return CODE_DAT_E;
    }
    int n = 0;
    values[n++] = static_cast<std::uint8_t>(103 + set);
    int i = 1;
    while (i < len) {
        if (n >= capacity - 2) return CODE_DAT_SIZE_E;
        const std::uint8_t c = d[i];
        if (set == 2) {
            if (Digit(c)) {
                int run = 0;
                while (i + run < len && Digit(d[i + run])) ++run;
                // An odd run cannot be written as digit pairs without
                // changing the data.
                if (run < 4 || run % 2 != 0) return CODE_DAT_E;
                for (int k = 0; k < run; k += 2) {
                    if (n >= capacity - 2) return CODE_DAT_SIZE_E;
                    values[n++] = static_cast<std::uint8_t>((d[i + k] - '0') * 10 + (d[i + k + 1] - '0'));
                }
                i += run;
                continue;
            }
            if (c == CODE_FNC1) values[n++] = 102;
            else if (c == CODE_CODE_A) { values[n++] = 101; set = 0; }
            else if (c == CODE_CODE_B) { values[n++] = 100; set = 1; }
            else return CODE_DAT_E;
            ++i;
            continue;
        }
        int useSet = set;
        if (c == CODE_SHIFT) {
            if (i + 1 >= len) return CODE_DAT_E;
            values[n++] = 98;
            useSet = set == 0 ? 1 : 0;
            ++i;
        }
        const std::uint8_t x = d[i];
        int v = -1;
        switch (x) {
            case CODE_FNC1: v = 102; break;
            case CODE_FNC2: v = 97; break;
            case CODE_FNC3: v = 96; break;
            case CODE_FNC4: v = useSet == 0 ? 101 : 100; break;
            case CODE_CODE_A: if (useSet == 1 && useSet == set) { v = 101; set = 0; } break;
            case CODE_CODE_B: if (useSet == 0 && useSet == set) { v = 100; set = 1; } break;
            case CODE_CODE_C: if (useSet == set) { v = 99; set = 2; } break;
            default:
                if (useSet == 0 && x < 96) v = x < 32 ? x + 64 : x - 32;
                if (useSet == 1 && x >= 32 && x < 128) v = x - 32;
                break;
        }
        if (v < 0) return CODE_DAT_E;
        values[n++] = static_cast<std::uint8_t>(v);
        ++i;
    }
    *count = n;
    return 0;
}

// Capability flags of the automatic code-set selection, one per position.
constexpr std::uint8_t kCapA = 0x01;      // encodable in set A
constexpr std::uint8_t kCapB = 0x02;      // encodable in set B
constexpr std::uint8_t kCapC = 0x04;      // may be written in set C
constexpr std::uint8_t kIsDigit = 0x08;   // a digit
constexpr std::uint8_t kIsFnc1 = 0x10;    // FNC1
constexpr std::uint8_t kShiftMark = 0x20; // written with a SHIFT between runs of the other set
constexpr std::uint8_t kCapAB = kCapA | kCapB;

// States of the set walk.
constexpr char kStateNone = 0;

bool DigitInC(const std::uint8_t* flags, int len, int pos) {
    return pos < len && (flags[pos] & (kIsDigit | kCapC)) == (kIsDigit | kCapC);
}

bool Fnc1InC(const std::uint8_t* flags, int len, int pos) {
    return pos < len && (flags[pos] & (kIsFnc1 | kCapC)) == (kIsFnc1 | kCapC);
}

bool OnlyC(std::uint8_t f) { return (f & kCapC) != 0 && (f & kCapAB) == 0; }

}  // namespace code128_upos

// Digits (a pair at a time, or a single one that ends the run) that can go
// into set C from `pos`, with the FNC1s between pairs in *fnc1.
int Code128DigitRun(const std::uint8_t* flags, int len, int pos, int* fnc1) {
    using namespace code128_upos;
    int n = 0;
    int f = 0;
    int p = pos;
    while (p < len) {
        if ((n & 1) == 0 && Fnc1InC(flags, len, p)) {
            ++f;
            ++p;
            continue;
        }
        if (DigitInC(flags, len, p) && DigitInC(flags, len, p + 1)) {
            n += 2;
            p += 2;
            continue;
        }
        if (DigitInC(flags, len, p)) ++n;
        break;
    }
    if (fnc1 != nullptr) *fnc1 = f;
    return n;
}

// Consecutive positions from `pos` usable in the sets of `mask` (capable of
// them, or marked for a SHIFT).
int Code128SetRun(const std::uint8_t* flags, int len, int pos, std::uint8_t mask) {
    int n = 0;
    while (pos + n < len && (flags[pos + n] & (mask | code128_upos::kShiftMark)) != 0) ++n;
    return n;
}

// Value of a character in set 'A', 'B' or 'C' (in set C only FNC1; digit
// pairs are written by the caller).
int Code128Byte(char state, std::uint8_t c) {
    if (c == CODE_FNC1) return 102;
    if (c == CODE_FNC2) return 97;
    if (state == 'A') return c < 32 ? c + 64 : c - 32;
    return c - 32;
}

// The next state at `pos` from `state` (0 before the start); *shift is set
// when the character is written with a SHIFT and the state stays.
char Code128State(std::uint8_t* flags, int len, int pos, char state, bool* shift) {
    using namespace code128_upos;
    *shift = false;
    if (state == 'C') {
        if (Fnc1InC(flags, len, pos)) return 'C';
        if (DigitInC(flags, len, pos) && DigitInC(flags, len, pos + 1)) return 'C';
        return Code128SetRun(flags, len, pos, kCapA) > Code128SetRun(flags, len, pos, kCapB) ? 'A' : 'B';
    }
    int fnc1 = 0;
    const int digits = Code128DigitRun(flags, len, pos, &fnc1);
    if (digits + fnc1 >= 4) {
        if (state == kStateNone) {
            if ((digits & 1) != 0 && pos + digits + fnc1 < len) flags[pos + digits + fnc1] &= static_cast<std::uint8_t>(~kCapC);
            return 'C';
        }
        if ((digits & 1) == 0) return 'C';
        flags[pos] &= static_cast<std::uint8_t>(~kCapC);
    }
    if (state == kStateNone) return (flags[pos] & kCapA) != 0 ? 'A' : 'B';
    const std::uint8_t own = state == 'A' ? kCapA : kCapB;
    if ((flags[pos] & own) != 0) return state;
    if ((flags[pos] & kShiftMark) != 0) *shift = true;
    return state == 'A' ? 'B' : 'A';
}

int Code128UposEscape(const std::uint8_t* in, std::size_t len, std::size_t i, std::uint8_t* c) {
    *c = in[i];
    if (in[i] != '{' || i + 1 >= len) return 1;
    switch (in[i + 1]) {
        case '1': *c = CODE_FNC1; break;
        case '2': *c = CODE_FNC2; break;
        case '3': *c = CODE_FNC3; break;
        case '4': *c = CODE_FNC4; break;
        case 'A': *c = CODE_CODE_A; break;
        case 'B': *c = CODE_CODE_B; break;
        case 'C': *c = CODE_CODE_C; break;
        case 'S': *c = CODE_SHIFT; break;
        case '{': *c = '{'; break;
        default: return 1;
    }
    return 2;
}

// Check value: weights 1, 1, 2, 3, ... from the start character, modulo 103.
int Code128UposCheck(const std::uint8_t* values, int count) {
    if (count <= 0) return 0;
    int sum = values[0];
    for (int i = 1; i < count; ++i) sum += values[i] * i;
    return sum % 103;
}

// Automatic code sets: capabilities per position, set C for digit runs of
// four or more, A or B by the longer run of positions each can take, SHIFT
// for a single character between runs of the other set. The values start
// with the start character; check and stop are not included.
KelErr Code128UposSets(const std::uint8_t* d, int len, std::uint8_t* values, int* count) {
    using namespace code128_upos;
    *count = 0;
    if (len <= 0) return CODE_DAT_E;
    if (len > kMaxData + 1) return CODE_DAT_E;
    std::uint8_t flags[kMaxData + 1];
    bool anyFnc1 = false;
    // 1. Capabilities.
    for (int i = 0; i < len; ++i) {
        const std::uint8_t c = d[i];
        std::uint8_t f = 0;
        if (c == CODE_FNC1) {
            f = kCapAB | kCapC | kIsFnc1;
            anyFnc1 = true;
        } else if (c == CODE_FNC2) {
            f = kCapAB;
        } else if (c > 0x7F) {
            return CODE_DAT_E;
        } else {
            if (c < 0x60) f |= kCapA;
            if (c >= 0x20) f |= kCapB;
            if (c >= '0' && c <= '9') f |= kCapC | kIsDigit;
        }
        flags[i] = f;
    }
    // 2. After an FNC1 the digits go in pairs; the first that cannot be
    // paired stays out of set C.
    if (anyFnc1) {
        for (int i = 0; i < len; ++i) {
            if ((flags[i] & kIsFnc1) == 0) continue;
            int j = i + 1;
            while (j < len && (flags[j] & kIsFnc1) != 0) ++j;
            while (j + 1 < len && (flags[j] & kIsDigit) != 0 && (flags[j + 1] & kIsDigit) != 0) j += 2;
            if (j < len && (flags[j] & kIsDigit) != 0) flags[j] &= static_cast<std::uint8_t>(~kCapC);
        }
    }
    // 3. Digit runs: set C only for runs of four or more.
    auto onlyC = [&](int from, int n) {
        for (int k = from; k < from + n && k < len; ++k) flags[k] &= static_cast<std::uint8_t>(~kCapAB);
    };
    int p = 0;
    int fnc1 = 0;
    const int lead = Code128DigitRun(flags, len, 0, &fnc1);
    if (lead >= 4) {
        const int even = lead & ~1;
        int taken = 0;
        while (p < len && (taken < even || Fnc1InC(flags, len, p))) {
            if ((flags[p] & kIsDigit) != 0) {
                if (taken == even) break;
                ++taken;
            }
            onlyC(p, 1);
            ++p;
        }
    }
    while (p < len) {
        if ((flags[p] & kCapC) == 0) {
            ++p;
            continue;
        }
        const int digits = Code128DigitRun(flags, len, p, &fnc1);
        const int total = digits + fnc1;
        if (total < 4) {
            flags[p] &= static_cast<std::uint8_t>(~kCapC);
            ++p;
            continue;
        }
        if ((total & 1) == 0 || fnc1 != 0) {
            onlyC(p, total);
        } else {
            flags[p] &= static_cast<std::uint8_t>(~kCapC);
            onlyC(p + 1, total - 1);
        }
        p += total;
    }
    // 4. SHIFT marks: one character of the other set between two that share
    // a set.
    for (int i = 1; i < len; ++i) {
        const std::uint8_t f = flags[i];
        const std::uint8_t prev = flags[i - 1];
        const std::uint8_t next = i + 1 < len ? flags[i + 1] : 0;
        const bool aOnly = (f & kCapA) != 0 && (f & kCapB) == 0;
        const bool bOnly = (f & kCapB) != 0 && (f & kCapA) == 0;
        if ((aOnly && (prev & kCapB) != 0 && (next & kCapB) != 0) ||
            (bOnly && (prev & kCapA) != 0 && (next & kCapA) != 0)) {
            flags[i] |= kShiftMark;
        }
    }
    // 5. A or B: the longer run of positions each set can take wins (B on a tie).
    p = 0;
    while (p < len) {
        if (OnlyC(flags[p])) {
            ++p;
            continue;
        }
        const int a = Code128SetRun(flags, len, p, kCapA);
        const int b = Code128SetRun(flags, len, p, kCapB);
        if (b < a) {
            for (int k = p; k < p + a; ++k) {
                const bool keep = (flags[k] & kShiftMark) != 0 && (flags[k] & kCapA) == 0;
                if (!keep) flags[k] &= static_cast<std::uint8_t>(~kCapB);
            }
            p += a;
        } else {
            for (int k = p; k < p + b; ++k) {
                const bool keep = (flags[k] & kShiftMark) != 0 && (flags[k] & kCapB) == 0;
                if (!keep) flags[k] &= static_cast<std::uint8_t>(~kCapA);
            }
            p += b > 0 ? b : 1;
        }
    }
    // 6. The set walk.
    int n = 0;
    char state = kStateNone;
    p = 0;
    // At most 35 symbol characters after the start.
    auto put = [&](int v) {
        values[n++] = static_cast<std::uint8_t>(v);
        return n - 1 <= 35;
    };
    while (p < len) {
        bool shift = false;
        const char next = Code128State(flags, len, p, state, &shift);
        if (shift) {
            if (!put(98) || !put(Code128Byte(next, d[p]))) return CODE_DAT_SIZE_E;
            ++p;
            continue;
        }
        if (next != state) {
            const int v = state == kStateNone ? (next == 'A' ? 103 : next == 'B' ? 104 : 105)
                                              : (next == 'A' ? 101 : next == 'B' ? 100 : 99);
            state = next;
            if (!put(v)) return CODE_DAT_SIZE_E;
        }
        if (state == 'C' && (flags[p] & kIsDigit) != 0 && p + 1 < len && (flags[p + 1] & kIsDigit) != 0) {
            if (!put((d[p] - '0') * 10 + (d[p + 1] - '0'))) return CODE_DAT_SIZE_E;
            p += 2;
            continue;
        }
        if (!put(Code128Byte(state, d[p]))) return CODE_DAT_SIZE_E;
        ++p;
    }
    *count = n;
    return 0;
}

namespace code128_upos {

struct Symbol {
    std::uint8_t values[kelcode128::kMaxSymbols];
    int count = 0;
    char text[kMaxData + 1];
    int textLen = 0;
};

// Text line: bytes 32..127 kept, others replaced by the substitute when one
// is set, else dropped.
void TextFilter(const char* src, int len, std::uint8_t subst, Symbol& s) {
    int n = 0;
    for (int i = 0; i < len && n < kMaxData; ++i) {
        const auto c = static_cast<std::uint8_t>(src[i]);
        if (c >= 32 && c <= 127) s.text[n++] = static_cast<char>(c);
        else if (subst != 0) s.text[n++] = static_cast<char>(subst);
    }
    s.text[n] = 0;
    s.textLen = n;
}

KelErr Build(const TYcodeBlk* blk, Symbol& s) {
    const char* data = nullptr;
    std::uint16_t len = 0;
    CodeStrGet(blk, &data, &len);
    if (data == nullptr || len == 0) return CODE_DAT_E;
    const auto* raw = reinterpret_cast<const std::uint8_t*>(data);
    const bool gs1 = blk->codeID == CODE_TYPE_EAN128;
    const bool check = true;  // every reader needs the check character
    std::uint8_t conv[kMaxData + 1];
    int convLen = 0;
    if (blk->codeFlags & CODE_UPOSAUTO) {
        if (len > (gs1 ? 48 : 127)) return CODE_DAT_E;
        for (int i = 0; i < len; ++i) {
            if (raw[i] > 0x81) return CODE_DAT_E;
        }
        int n = 0;
        const KelErr err = Code128UposSets(raw, len, s.values, &n);
        if (err != 0) return err;
        if (gs1) {
            std::memmove(s.values + 2, s.values + 1, static_cast<std::size_t>(n - 1));
            s.values[1] = 102;
            ++n;
        }
        if (check) {
            const int checkValue = Code128UposCheck(s.values, n);
            s.values[n++] = static_cast<std::uint8_t>(checkValue);
        }
        s.values[n++] = 106;
        s.count = n;
    }
    if (blk->codeFlags & CODE_UPOSESC) {
        if (!Escapes(raw, len, conv, &convLen)) return CODE_DAT_SIZE_E;
        int n = 0;
        const KelErr err = Explicit(conv, convLen, s.values, kelcode128::kMaxSymbols - 1, &n);
        if (err != 0) return err;
        if (gs1) {
            std::memmove(s.values + 2, s.values + 1, static_cast<std::size_t>(n - 1));
            s.values[1] = 102;
            ++n;
        }
        s.count = n;
        const KelErr fin = kelcode128::Finish(s.values, kelcode128::kMaxSymbols, &s.count, check);
        if (fin != 0) return fin;
    }
    if (s.count > (gs1 ? 35 + 3 : 127)) return CODE_DAT_SIZE_E;
    if (blk->codeFlags & CODE_TEXT) {
        if (blk->codeFlags & CODE_OCRTEXT) {
            if (blk->codeOcrStr == nullptr) return CODE_DAT_E;
            TextFilter(blk->codeOcrStr, static_cast<int>(std::strlen(blk->codeOcrStr)), blk->codeSubstChar, s);
        } else if (blk->codeFlags & CODE_UPOSESC) {
            TextFilter(reinterpret_cast<const char*>(conv), convLen, blk->codeSubstChar, s);
        } else {
            TextFilter(data, len, blk->codeSubstChar, s);
        }
    }
    return 0;
}

}  // namespace code128_upos

KelErr Code128UposValues(const TYcodeBlk* blk, std::uint8_t* values, int capacity, int* count) {
    code128_upos::Symbol s;
    const KelErr err = code128_upos::Build(blk, s);
    if (err != 0) return err;
    if (s.count > capacity) return CODE_DAT_SIZE_E;
    std::memcpy(values, s.values, static_cast<std::size_t>(s.count));
    *count = s.count;
    return 0;
}

KelErr Code128Upos(TYcodeMsg msg, TYcodeBlk* blk) {
    if (msg == TYcodeMsg::Init) return 0;
    if (blk == nullptr) return CODE_DAT_E;
    code128_upos::Symbol s;
    const KelErr err = code128_upos::Build(blk, s);
    if (err != 0) return err;
    const std::uint32_t f = blk->codeFlags;
    {
        // The size in 64 bits first: module width and bar height come from outside.
        const std::int64_t d = blk->codeDots;
        const std::int64_t quiet = ((f & CODE_RUHEL) ? 10 : 0) + ((f & CODE_RUHER) ? 10 : 0);
        std::int64_t h = blk->codeHeight + ((f & CODE_RUHET) ? 10 * d : 0) + ((f & CODE_RUHEB) ? 10 * d : 0);
        if (f & CODE_TEXT) h += d + 23;
        const KelErr size = CodeInfoSizeSet(blk, (11 * s.count + 2 + quiet) * d, h);
        if (size != 0) return size;
    }
    const int d = blk->codeDots;
    const int ql = (f & CODE_RUHEL) ? 10 * d : 0;
    const int qt = (f & CODE_RUHET) ? 10 * d : 0;
    const int width = blk->codeInfo.codeBreite;
    const int height = blk->codeInfo.codeHoehe;
    blk->codeInfo.balkenHeight = 0;
    blk->codeInfo.codeTextHeight = static_cast<std::int16_t>((f & CODE_TEXT) ? d + 23 : 0);
    if (msg != TYcodeMsg::Paint) return 0;

    TYgrPort* port = blk->grafHdl;
    if (port == nullptr) return GR_ERR_NULL_PORT;
    const KelErr fit = CodeRectCheck(blk, width, height);
    if (fit != 0 && (f & CODE_OVFDRAW) == 0) return fit;
    // Direct bitmap writes only when the whole symbol lies inside the clip.
    const TYgrRect whole = CodeRectMap(blk, TYgrRect{0, 0, static_cast<std::int16_t>(width), static_cast<std::int16_t>(height)});
    TYgrRect clip{};
    const int direct = (GrClipRectGet(port, &clip) == 0 && GrRectInside(&whole, &clip) == 0) ? 1 : 0;
    int x = ql;
    for (int i = 0; i < s.count; ++i) {
        const int v = s.values[i];
        const int bits = v == 106 ? 13 : 11;
        const std::uint16_t p = kelcode::kCode128Patterns[v];
        int b = bits - 1;
        while (b >= 0) {
            if (((p >> b) & 1u) == 0) {
                --b;
                x += d;
                continue;
            }
            int run = 0;
            while (b >= 0 && ((p >> b) & 1u)) {
                ++run;
                --b;
            }
            const TYgrRect sym{static_cast<std::int16_t>(x), static_cast<std::int16_t>(qt),
                               static_cast<std::int16_t>(x + run * d), static_cast<std::int16_t>(qt + blk->codeHeight)};
            const TYgrRect r = CodeRectMap(blk, sym);
            CodeRectFill(port, &r, direct);
            x += run * d;
        }
    }
    if (f & CODE_TEXT) {
        CodeHriFontSet(blk);
        // The ascent of the font just chosen, as GrFontInfo resolves it (the
        // port may still hold the metrics of the font it drew with before).
        TYgrFontMetrics metrics{};
        int ascent = GrFontInfo(port, &metrics) == 0 ? metrics.ascent : 0;
        if (ascent <= 0) ascent = port->txParam.txHeight;
        TYcodeTextPlace place{static_cast<std::int16_t>(ascent), static_cast<std::int16_t>(ql),
                              static_cast<std::int16_t>(qt), static_cast<std::uint16_t>(s.textLen), s.text};
        CodeTextPlace(blk, &place);
    }
    return fit;
}
