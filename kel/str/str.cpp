// STR: UTF-8 characters, conversions, compares, copies and sizes.
#include "kel/str/str.h"

#include <cstdio>
#include <cstring>

#include "kel/base/kel_base.h"
#include "kel/codepages/codepages.h"
#include "kel/trace/trace.h"

namespace str_main {

int g_traceLevel = 0;
int g_traceInfo = 0;

inline int LeadLen(unsigned char b) {
    const char lead = static_cast<char>(b);
    return StrChrLenUtf8(&lead);
}

// Decodes without reporting. Returns false for a bad lead byte, a bad or
// missing continuation byte (a sequence cut by the terminator).
bool Decode(const char* p, std::uint32_t* cp) {
    const auto b = static_cast<unsigned char>(p[0]);
    // Continuation bytes cannot start a character, and 0xFE and 0xFF are not lead bytes.
    if ((b >= 0x80 && b <= 0xBF) || b >= 0xFE) return false;
    const int n = LeadLen(b);
    if (n == 1) {
        *cp = b;
        return true;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three. E2 82
    // AC starts as 2, becomes 0x82 and then 0x20AC.
    std::uint32_t v = b & (0x7F >> n);
    for (int i = 1; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        // The terminator is below 0x80 and fails here, so a cut sequence is not read past its end.
        if (c < 0x80 || c > 0xBF) return false;
        v = (v << 6) | (c & 0x3F);
    }
    *cp = v;
    return true;
}

// Decode yields whatever number the bytes spell, so the checking functions add this test. It
// refuses values above 0x10FFFF, surrogates and noncharacters; the mask catches the last two code
// points of every plane, such as 0x1FFFE.
bool ValidValue(std::uint32_t cp) {
    if (cp > 0x10FFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
    if ((cp & 0xFFFF) == 0xFFFE || (cp & 0xFFFF) == 0xFFFF) return false;
    return true;
}

// The record lives in this stack frame and is valid during the callback alone. Its file and line
// are those of this helper, so function is what identifies the caller.
void Report(long kind, KelErr code, const char* start, const char* cur, const char* function) {
    StrErrRec rec{code, start, cur, __FILE__, __LINE__, function};
    StrCallback(kind, &rec);
}

// The case-fold pairs (upper, lower), searched in order.
struct FoldPair {
    std::uint16_t upper;
    std::uint16_t lower;
};

constexpr std::uint16_t kPlusOne[] = {0x0100, 0x0102, 0x0104, 0x0106, 0x010A, 0x010C, 0x010E, 0x0110, 0x0112, 0x0116,
                                      0x0118, 0x011A, 0x011E, 0x0120, 0x0122, 0x0126, 0x012A, 0x012E, 0x0136, 0x0139,
                                      0x013B, 0x013D, 0x0141, 0x0143, 0x0145, 0x0147, 0x014C, 0x0150, 0x0152, 0x0154,
                                      0x0156, 0x0158, 0x015A, 0x015E, 0x0160, 0x0162, 0x0164, 0x016A, 0x016E, 0x0170,
                                      0x0172, 0x0179, 0x017B, 0x017B, 0x017D, 0x01A0, 0x01AF, 0x01CF};
constexpr std::uint16_t kCyrPlusOne[] = {0x0490, 0x0492, 0x049A, 0x04A2, 0x04B0, 0x04B2, 0x04BA, 0x04D8, 0x04E8};
// Capitals whose small letter lies 0x50 higher, such as 0x0401 and 0x0451.
constexpr std::uint16_t kCyrIo[] = {0x0401, 0x0402, 0x0403, 0x0404, 0x0406, 0x0407, 0x0409, 0x040A,
                                    0x040B, 0x040C, 0x040E, 0x040F};

// The constructor fills 194 of the 200 slots and Add checks no bound, so more than six new pairs
// need a larger array.
struct FoldTable {
    FoldPair pairs[200];
    int count = 0;
    void Add(std::uint16_t u, std::uint16_t l) { pairs[count++] = {u, l}; }
    FoldTable() {
        for (std::uint16_t c = 'A'; c <= 'Z'; ++c) Add(c, c + 0x20);
        // 0xD7 is the multiplication sign, and 0x20 above it is the division sign, not a small
        // letter.
        for (std::uint16_t c = 0xC0; c <= 0xDE; ++c)
            if (c != 0xD7) Add(c, c + 0x20);
        for (std::uint16_t c : kPlusOne) Add(c, c + 1);
        Add(0x0130, 0x0131);
        Add(0x0178, 0x00FF);
        Add(0x018F, 0x0259);
        Add(0x0386, 0x03AC);
        for (std::uint16_t c = 0x0388; c <= 0x038A; ++c) Add(c, c + 0x25);
        Add(0x038C, 0x03CC);
        Add(0x038E, 0x03CD);
        Add(0x038F, 0x03CE);
        for (std::uint16_t c = 0x0391; c <= 0x03A1; ++c) Add(c, c + 0x20);
        // 0x03A2 is unassigned, hence the two ranges.
        for (std::uint16_t c = 0x03A3; c <= 0x03A9; ++c) Add(c, c + 0x20);
        // These three pairs map to themselves, so StrChrFold reports success with the value
        // unchanged instead of STR_FOLD_NONE.
        Add(0x0390, 0x0390);
        Add(0x03B0, 0x03B0);
        Add(0x03C2, 0x03C2);
        for (std::uint16_t c : kCyrIo) Add(c, c + 0x50);
        for (std::uint16_t c = 0x0410; c <= 0x042F; ++c) Add(c, c + 0x20);
        for (std::uint16_t c : kCyrPlusOne) Add(c, c + 1);
    }
};

const FoldTable& Folds() {
    // Built on the first call; C++ guarantees a single initialization even when threads race here.
    static const FoldTable table;
    return table;
}

// Code point for compares: invalid sequences compare as 0xFFFFFFFF.
std::uint32_t CmpValue(const char* p, std::uint32_t flags) {
    std::uint32_t cp = 0;
    if (!Decode(p, &cp)) return STR_CHR_INVALID;
    return StrChrFoldIf(cp, flags);
}

}  // namespace str_main

// Steps by the length the lead byte states, without checking the continuation bytes. On the
// terminator it returns p itself, so a walk cannot leave the string.
const char* StrChrNextUtf8(const char* p) {
    if (*p == '\0') return p;
    const int n = str_main::LeadLen(static_cast<unsigned char>(*p));
    for (int i = 1; i < n; ++i)
        if (p[i] == '\0') return p + i;  // a sequence cut by the terminator ends the walk there
    return p + n;
}

std::uint32_t StrChrGetUtf8(const char* p) {
    std::uint32_t cp = 0;
    if (!str_main::Decode(p, &cp)) {
        str_main::Report(1, STR_ERR_UTF8, p, p, "StrChrGetUtf8");
        return STR_CHR_INVALID;
    }
    return cp;
}

// Skips back over continuation bytes, looking at no more than three bytes, to find a lead byte.
// Returns p itself when it finds no character to step to, so callers can compare the result with
// p.
const char* StrChrPrevUtf8(const char* p, const char* start) {
    for (int back = 1; back <= 3; ++back) {
        const char* q = p - back;
        // With a null start nothing bounds the search, so the bytes before p must be readable.
        if (start != nullptr && q < start) break;
        const auto b = static_cast<unsigned char>(*q);
        if (b >= 0x80 && b <= 0xBF) continue;
        // The character found must end exactly at p. For C3 A9 the lead states two bytes and
        // matches; for 41 A9 it states one, so p is returned.
        return q + str_main::LeadLen(b) == p ? q : p;
    }
    return p;
}

// The limits stand for 7, 11, 16, 21 and 26 payload bits; larger values take six bytes. Values
// beyond Unicode are sized, not refused.
int StrChrSizeUtf8(std::uint32_t cp) {
    if (cp <= 0x7F) return 1;
    if (cp <= 0x7FF) return 2;
    if (cp <= 0xFFFF) return 3;
    if (cp <= 0x1FFFFF) return 4;
    if (cp <= 0x3FFFFFF) return 5;
    return 6;
}

int StrChrPutUtf8(char* out, std::uint32_t cp) {
    const int n = StrChrSizeUtf8(cp);
    if (out == nullptr) return n;
    if (n == 1) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    static constexpr unsigned char kLead[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    // Fills from the last byte, six bits at a time: 0x20AC writes AC, then 82, and leaves 2, which
    // the lead turns into E2.
    for (int i = n - 1; i > 0; --i) {
        out[i] = static_cast<char>(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    out[0] = static_cast<char>(kLead[n] | cp);
    return n;
}

// Stricter than decoding: ED A0 80 decodes to 0xD800 but is refused as a surrogate.
KelErr StrChrCheckUtf8(const char* p) {
    std::uint32_t cp = 0;
    if (!str_main::Decode(p, &cp) || !str_main::ValidValue(cp)) return STR_ERR_UTF8;
    return 0;
}

KelErr StrCheckUtf8(const char* text) {
    if (text == nullptr) return STR_ERR_NULL;
    for (const char* p = text; *p != '\0'; p = StrChrNextUtf8(p))
        if (StrChrCheckUtf8(p) != 0) return STR_ERR_UTF8;
    return 0;
}

KelErr StrChrKovToUni(char16_t* out, std::uint8_t byte) { return UtilKovToUni(byte, 0, 0, out); }

// Folds in place by a linear search for an upper value. A value with no pair stays as it is and
// gives STR_FOLD_NONE.
KelErr StrChrFold(std::uint32_t* cp) {
    if (cp == nullptr) return STR_ERR_NULL;
    if (*cp > 0xFFFF) return STR_FOLD_NONE;
    const auto& t = str_main::Folds();
    for (int i = 0; i < t.count; ++i) {
        if (t.pairs[i].upper == *cp) {
            *cp = t.pairs[i].lower;
            return 0;
        }
    }
    return STR_FOLD_NONE;
}

std::uint32_t StrChrFoldIf(std::uint32_t cp, std::uint32_t flags) {
    // The result can be ignored because a value with no pair is left unchanged.
    if ((flags & STR_FLAG_FOLD) != 0) StrChrFold(&cp);
    return cp;
}

KelErr StrChrToUtf8(char* out, std::uint32_t cp) {
    if (out == nullptr) return STR_ERR_NULL;
    // StrChrPutUtf8 returns the byte count, which is the terminator's index; out needs up to seven
    // bytes.
    out[StrChrPutUtf8(out, cp)] = '\0';
    return 0;
}

// ---------------------------------------------------------------- conversions
KelErr StrKovToUtf8N(const std::uint8_t* text, char* out, std::size_t outSize) {
    if (text == nullptr) return STR_ERR_NULL;
    // A null out checks the text without writing; a real buffer needs at least the terminator's
    // byte.
    if (out != nullptr && outSize == 0) return STR_ERR_SIZE;
    std::size_t pos = 0;
    KelErr result = 0;
    for (const std::uint8_t* p = text; *p != 0; ++p) {
        char16_t v = 0;
        const KelErr e = StrChrKovToUni(&v, *p);
        if (e != 0) {
            result = e;
            break;
        }
        if (out != nullptr) {
            const int n = StrChrSizeUtf8(v);
            // The 1 reserves the terminator, so the write after the loop fits on every exit.
            if (pos + n + 1 > outSize) {
                result = STR_ERR_NOFIT;
                break;
            }
            pos += StrChrPutUtf8(out + pos, v);
        }
    }
    if (out != nullptr) out[pos] = '\0';
    return result;
}

namespace str_main {
// Writes cp as 1 or 2 units; returns the count (0 when it does not fit in room).
int PutUnits(char16_t* out, std::uint32_t cp, std::int64_t room) {
    if (cp > 0xFFFF && cp <= 0x10FFFF) {
        // Both halves fit or neither is written, so a pair is not split at the end of the buffer.
        if (room < 2) return 0;
        if (out != nullptr) {
            // 0x1F600 leaves 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
            cp -= 0x10000;
            out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
            out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        }
        return 2;
    }
    if (room < 1) return 0;
    // Decode can yield values above 0x10FFFF, which have no UTF-16 form and become the replacement
    // character.
    if (out != nullptr) out[0] = cp > 0x10FFFF ? u'\uFFFD' : static_cast<char16_t>(cp);
    return 1;
}

// capacity excludes the terminator, so out needs one more unit. A bad sequence becomes 0xFFFD and
// the walk goes on, with STR_ERR_UTF8 returned at the end unless a later lack of room replaces it.
// A null out turns the run into a count.
KelErr Utf8ToWcs(char16_t* out, const char* text, std::int64_t capacity, std::int32_t* written) {
    KelErr result = 0;
    std::int64_t n = 0;
    for (const char* p = text; *p != '\0'; p = StrChrNextUtf8(p)) {
        std::uint32_t cp = 0;
        if (!Decode(p, &cp)) {
            result = STR_ERR_UTF8;
            cp = 0xFFFD;
        }
        const int k = PutUnits(out == nullptr ? nullptr : out + n, cp, capacity - n);
        if (k == 0) {
            result = STR_ERR_NOFIT;
            break;
        }
        n += k;
    }
    if (out != nullptr) out[n] = 0;
    if (written != nullptr) *written = static_cast<std::int32_t>(n);
    return result;
}

// One character from 16-bit units: joins a pair; returns the units read.
int GetUnits(const char16_t* p, std::int64_t left, std::uint32_t* cp) {
    const char16_t u = p[0];
    // left is checked before p[1], so a pair cut by the unit limit is not read past it; a lone
    // half is passed on as its own value.
    if (u >= 0xD800 && u <= 0xDBFF && left >= 2 && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
        *cp = 0x10000 + ((static_cast<std::uint32_t>(u) - 0xD800) << 10) + (p[1] - 0xDC00);
        return 2;
    }
    *cp = u;
    return 1;
}

KelErr WcsToUtf8(const char16_t* text, char* out, std::int64_t maxUnits, std::size_t outSize, std::int32_t* read) {
    std::int64_t i = 0;
    std::size_t pos = 0;
    KelErr result = 0;
    while (i < maxUnits && text[i] != 0) {
        std::uint32_t cp = 0;
        const int k = GetUnits(text + i, maxUnits - i, &cp);
        const int n = StrChrSizeUtf8(cp);
        // Callers that pass SIZE_MAX switch this limit off in practice and must provide enough
        // room themselves.
        if (pos + n + 1 > outSize) {
            result = STR_ERR_NOFIT;
            break;
        }
        pos += StrChrPutUtf8(out + pos, cp);
        // Advanced after the write, so *read counts just the units whose bytes are in out.
        i += k;
    }
    out[pos] = '\0';
    if (read != nullptr) *read = static_cast<std::int32_t>(i);
    return result;
}
}  // namespace str_main

KelErr StrUtf8ToWcsAll(char16_t* out, const char* text) {
    if (text == nullptr) return STR_ERR_NULL;
    return str_main::Utf8ToWcs(out, text, INT64_MAX / 2, nullptr);
}

// *max goes in as the room with the terminator and comes back as the units written without it.
// With 4 and the text "abcdef", a, b, c and the terminator are written, *max becomes 3 and the
// result is STR_ERR_NOFIT.
KelErr StrUtf8ToWcs(char16_t* out, const char* text, std::int32_t* max) {
    if (text == nullptr || max == nullptr) return STR_ERR_NULL;
    // No room even for a terminator, so out is left untouched.
    if (*max <= 0) {
        *max = 0;
        return 0;
    }
    // *max units of room: at most *max - 1 units and the terminator.
    return str_main::Utf8ToWcs(out, text, static_cast<std::int64_t>(*max) - 1, max);
}

KelErr StrWcsToUtf8(const char16_t* text, char* out) {
    if (text == nullptr || out == nullptr) return STR_ERR_NULL;
    return str_main::WcsToUtf8(text, out, INT64_MAX / 2, SIZE_MAX, nullptr);
}

// Here *max limits the units read, not the room in out, and comes back as the units read. Three
// bytes per unit plus the terminator are enough room.
KelErr StrWcsToUtf8Ex(const char16_t* text, char* out, std::int32_t* max) {
    if (text == nullptr || out == nullptr || max == nullptr) return STR_ERR_NULL;
    if (*max <= 0) {
        *max = 0;
        out[0] = '\0';
        return 0;
    }
    return str_main::WcsToUtf8(text, out, *max, SIZE_MAX, max);
}

KelErr StrWcsToUtf8N(const char16_t* text, char* out, std::size_t outSize) {
    if (text == nullptr || out == nullptr) return STR_ERR_NULL;
    if (outSize == 0) return STR_ERR_SIZE;
    return str_main::WcsToUtf8(text, out, INT64_MAX / 2, outSize, nullptr);
}

// ---------------------------------------------------------------- compares
KelErr StrNCmp(const char* a, const char* b, std::uint32_t n, std::uint32_t flags) {
    if (a == nullptr || b == nullptr) return STR_ERR_NULL;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (*a == '\0' || *b == '\0') {
            if (*a == *b) return 0;
            return *a == '\0' ? STR_LESS : STR_GREATER;
        }
        const std::uint32_t x = str_main::CmpValue(a, flags);
        const std::uint32_t y = str_main::CmpValue(b, flags);
        if (x != y) return x < y ? STR_LESS : STR_GREATER;
        a = StrChrNextUtf8(a);
        b = StrChrNextUtf8(b);
    }
    return 0;
}

KelErr StrCmp(const char* a, const char* b, std::uint32_t flags) { return StrNCmp(a, b, UINT32_MAX, flags); }

KelErr StrCmpRaw(const char* a, const char* b) {
    // Two nulls are equal. 0xFFFF means different and says nothing about order.
    if (a == nullptr || b == nullptr) return a == b ? 0 : 0xFFFF;
    return std::strcmp(a, b) == 0 ? 0 : 0xFFFF;
}

KelErr StrFindAny(const char* text, const char* set, std::int32_t start, std::uint32_t flags, std::int32_t* index) {
    // Set before the checks, so each failure leaves -1.
    if (index != nullptr) *index = -1;
    if (text == nullptr || set == nullptr) return STR_ERR_NULL;
    if (start < 0) return STR_ERR_NOTFOUND;
    auto inSet = [&](const char* p) {
        const std::uint32_t c = str_main::CmpValue(p, flags);
        for (const char* s = set; *s != '\0'; s = StrChrNextUtf8(s))
            if (str_main::CmpValue(s, flags) == c) return true;
        return false;
    };
    const char* p = text;
    std::int32_t i = 0;
    const bool backward = (flags & STR_FLAG_BACKWARD) != 0;
    std::int32_t found = -1;
    // Positions count characters. Forward stops at the first match at or after start; backward
    // keeps overwriting found until start is reached, so the last match at or before it remains.
    // For "abcabc", set "b" and start 3, forward gives 4 and backward 1.
    for (; *p != '\0'; p = StrChrNextUtf8(p), ++i) {
        if (!backward && i >= start && inSet(p)) {
            found = i;
            break;
        }
        if (backward && i <= start && inSet(p)) found = i;
        if (backward && i >= start) break;
    }
    if (!backward && i < start) return STR_ERR_NOTFOUND;
    if (found < 0) return STR_ERR_NOTFOUND;
    if (index != nullptr) *index = found;
    return 0;
}

// ---------------------------------------------------------------- copies and sizes
namespace str_main {
// Bytes of the longest prefix of src made of whole characters within limit bytes.
std::size_t WholePrefix(const char* src, std::size_t len, std::size_t limit) {
    if (len <= limit) return len;
    std::size_t n = 0;
    for (const char* p = src; *p != '\0';) {
        const char* q = StrChrNextUtf8(p);
        const std::size_t k = static_cast<std::size_t>(q - src);
        // For the bytes 61 C3 A9 and a limit of 2, the second character would end at 3, so the
        // prefix stays at 1.
        if (k > limit) break;
        n = k;
        p = q;
    }
    return n;
}
}  // namespace str_main

KelErr StrCpyN(char* dst, std::size_t dstSize, const char* src) {
    if (dst == nullptr || src == nullptr) return STR_ERR_NULL;
    if (dstSize == 0) return STR_ERR_SIZE;
    const std::size_t len = std::strlen(src);
    const std::size_t n = str_main::WholePrefix(src, len, dstSize - 1);
    // memmove permits src and dst to overlap.
    std::memmove(dst, src, n);
    dst[n] = '\0';
    return n < len ? STR_ERR_NOFIT : 0;
}

KelErr StrCatN(char* dst, std::size_t dstSize, const char* src) {
    if (dst == nullptr || src == nullptr) return STR_ERR_NULL;
    if (dstSize == 0) return STR_ERR_SIZE;
    // Bounded by dstSize because dst might lack a terminator; the walk below relies on one having
    // been found.
    const std::size_t used = strnlen(dst, dstSize);
    if (used == dstSize) return STR_ERR_NOFIT;  // destination not terminated within its size
    for (const char* p = dst; *p != '\0'; p = StrChrNextUtf8(p)) {
        if (StrChrCheckUtf8(p) != 0) {
            str_main::Report(2, STR_ERR_UTF8, dst, p, "StrCat");
            return STR_ERR_UTF8;
        }
    }
    std::size_t pos = used;
    for (const char* p = src; *p != '\0';) {
        if (StrChrCheckUtf8(p) != 0) {
            str_main::Report(2, STR_ERR_UTF8, src, p, "StrCat");
            // The copied bytes replaced the old terminator, so each exit from here on writes a new
            // one; what was appended before the error stays.
            dst[pos] = '\0';
            return STR_ERR_UTF8;
        }
        const char* q = StrChrNextUtf8(p);
        const std::size_t k = static_cast<std::size_t>(q - p);
        if (pos + k + 1 > dstSize) {
            dst[pos] = '\0';
            return STR_ERR_NOFIT;
        }
        std::memcpy(dst + pos, p, k);
        pos += k;
        p = q;
    }
    dst[pos] = '\0';
    return 0;
}

// n counts characters. When n runs out before src ends, no terminator is written and the caller
// must add it.
KelErr StrNCpy(char* dst, const char* src, std::uint16_t n) {
    if (dst == nullptr || src == nullptr) return STR_ERR_NULL;
    const char* p = src;
    char* d = dst;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (*p == '\0') {
            *d = '\0';
            return 0;
        }
        const char* q = StrChrNextUtf8(p);
        while (p < q) *d++ = *p++;  // the character's bytes unchanged
    }
    return 0;
}

KelErr StrNCpyBytes(char* dst, const char* src, std::int32_t size) {
    if (dst == nullptr || src == nullptr) return STR_ERR_NULL;
    if (size <= 0) return STR_ERR_SIZE;
    std::int32_t pos = 0;
    for (const char* p = src; *p != '\0';) {
        if (StrChrCheckUtf8(p) != 0) {
            dst[pos] = '\0';
            return STR_ERR_UTF8;
        }
        const char* q = StrChrNextUtf8(p);
        const auto k = static_cast<std::int32_t>(q - p);
        // size includes the terminator. With size 4, one ASCII byte followed by a three-byte
        // character needs 4 of the 3 usable bytes, so the first character alone is kept.
        if (pos + k > size - 1) {
            dst[pos] = '\0';
            return STR_ERR_NOFIT;
        }
        std::memcpy(dst + pos, p, static_cast<std::size_t>(k));
        pos += k;
        p = q;
    }
    dst[pos] = '\0';
    return 0;
}

KelErr StrSize(const char* text, std::uint16_t* count) {
    if (text == nullptr || count == nullptr) return STR_ERR_NULL;
    std::uint32_t n = 0;
    for (const char* p = text; *p != '\0'; p = StrChrNextUtf8(p)) {
        if (StrChrCheckUtf8(p) != 0) {
            str_main::Report(2, STR_ERR_UTF8, text, p, "StrSize");
            *count = 0;
            return STR_ERR_UTF8;
        }
        ++n;
    }
    // The total is kept in 32 bits so that a count above 65535 is noticed and capped instead of
    // wrapping.
    if (n > 0xFFFF) {
        *count = 0xFFFF;
        return STR_ERR_NOFIT;
    }
    *count = static_cast<std::uint16_t>(n);
    return 0;
}

KelErr StrMemSize(const char* text, std::uint16_t* size) {
    if (text == nullptr || size == nullptr) return STR_ERR_NULL;
    const char* p = text;
    while (*p != '\0') p = StrChrNextUtf8(p);
    // Counts bytes with the terminator and makes no validity check. 65534 bytes of text give
    // 65535, the largest size that fits.
    const std::size_t n = static_cast<std::size_t>(p - text) + 1;
    if (n > 0xFFFF) {
        *size = 0xFFFF;
        return STR_ERR_NOFIT;
    }
    *size = static_cast<std::uint16_t>(n);
    return 0;
}

std::uint32_t StrByteLen(const char* text) {
    // Null gives 0, while empty text gives 1 for its terminator.
    return text == nullptr ? 0 : static_cast<std::uint32_t>(std::strlen(text) + 1);
}

// ---------------------------------------------------------------- errors, manager
KelErr StrCallback(long kind, const StrErrRec* rec) {
    if (rec == nullptr) return 0;
    // Eight bytes at three characters each, two digits and a blank, plus the terminator.
    char bytes[8 * 3 + 1] = {};
    if (rec->current != nullptr) {
        std::size_t pos = 0;
        for (int i = 0; i < 8 && rec->current[i] != '\0'; ++i)
            pos += static_cast<std::size_t>(std::snprintf(bytes + pos, sizeof(bytes) - pos, "%2.2x ",
                                                          static_cast<unsigned char>(rec->current[i])));
    }
    char where[80];
    // Each name is cut at 32 characters, so the text needs at most 66 of the 80 bytes.
    std::snprintf(where, sizeof(where), "%.32s %.32s", rec->file != nullptr ? rec->file : "",
                  rec->function != nullptr ? rec->function : "");
    TraceOut(KEL_MGR_STR, 4, __FILE__, __LINE__, "\nStrCallback(%ld): err=%d s=%s %s", kind, rec->code, bytes, where);
    if (str_main::g_traceInfo != 0) {
        std::printf("StrCallback(%d,%p): \n", static_cast<int>(kind), static_cast<const void*>(rec));
        if (rec->code != 0) std::printf("     err = %d\n", rec->code);
        // StrChrGetUtf8 reports the same pointer twice, and this test keeps it from being printed
        // twice.
        if (rec->start != nullptr && rec->start != rec->current)
            std::printf("  strPtr = %p 0x%2.2x\n", static_cast<const void*>(rec->start),
                        static_cast<unsigned char>(*rec->start));
        if (rec->current != nullptr)
            std::printf(" currPtr = %p 0x%2.2x\n", static_cast<const void*>(rec->current),
                        static_cast<unsigned char>(*rec->current));
        if (rec->file != nullptr) {
            std::printf("    file = %s\n", rec->file);
            std::printf("    line = %d\n", rec->line);
        }
        std::printf("     fkt = %s\n", rec->function != nullptr ? rec->function : "");
    }
    return 0;
}

KelErr StrStatusInit() {
    str_main::g_traceLevel = KelInitArgFlagGet("--kel-str-trace-level");
    str_main::g_traceInfo = KelInitArgFlagGet("--kel-str-trace-info");
    return 0;
}

KelErr StrStatusExit() { return 0; }
