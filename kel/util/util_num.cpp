// UTIL number texts, byte order, raw memory helpers and CRC-16.
#include <cstdlib>
#include <cstring>

#include "kel/util/util.h"

namespace util_num {

// Converts between decimal text and integers without using the locale, and adds byte swaps and raw
// memory helpers. Parsing skips blanks and an optional sign, then ReadDigits gathers a 64-bit
// value under the limit of the target type, so narrowing it afterwards loses nothing. Formatting
// goes the other way through PutUnsigned, with a minus sign put in front by UtilIntToStr. The
// functions keep no state between calls.
const char* SkipBlanks(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

// Reads unsigned decimal digits up to limit. Before each step the value is
// tested so that value * 10 + digit never passes the limit.
KelErr ReadDigits(const char* p, std::uint64_t limit, std::uint64_t* value) {
    std::uint64_t v = 0;
    // A text that ends before any digit gives value 0 and result 0, so callers cannot tell it from
    // "0" by the code.
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            *value = v;
            return UTIL_ERR_ARG;
        }
        const unsigned digit = static_cast<unsigned>(*p - '0');
        // With limit 255 and v 25, digit 5 gives 250 / 10 = 25 and passes, while digit 6 gives 249
        // / 10 = 24 and is refused. The limit must be at least 9, or the subtraction would wrap.
        if (v > (limit - digit) / 10) {
            *value = 0;
            return UTIL_ERR_RANGE;
        }
        v = v * 10 + digit;
    }
    *value = v;
    return 0;
}

KelErr ReadUnsigned(const char* text, std::uint64_t limit, std::uint64_t* value) {
    *value = 0;
    if (text == nullptr) return UTIL_ERR_ARG;
    const char* p = SkipBlanks(text);
    // A minus sign is not skipped, so "-5" stops at once with UTIL_ERR_ARG and value 0.
    if (*p == '+') ++p;
    return ReadDigits(p, limit, value);
}

// Digits of v reversed into place behind p; returns the end.
char* PutUnsigned(std::uint64_t v, char* p) {
    char tmp[24];
    int n = 0;
    // The loop body runs once even for 0, which gives "0". The largest 64-bit value has 20 digits
    // and fits tmp.
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) *p++ = tmp[--n];
    *p = '\0';
    return p;
}

}  // namespace util_num

KelErr UtilStrToLong(const char* text, std::int32_t* out) {
    if (out == nullptr) return UTIL_ERR_ARG;
    *out = 0;
    if (text == nullptr) return UTIL_ERR_ARG;
    const char* p = util_num::SkipBlanks(text);
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    std::uint64_t v = 0;
    // The negative side reaches one further, so "-2147483648" is accepted and "2147483648" is not.
    // The sign is applied in 64 bits, where that magnitude can be negated.
    const KelErr e = util_num::ReadDigits(p, negative ? 2147483648ull : 2147483647ull, &v);
    if (e == UTIL_ERR_RANGE) return e;
    *out = static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v));
    return e;
}

KelErr UtilStrToShort(const char* text, std::int16_t* out) {
    if (out == nullptr) return UTIL_ERR_ARG;
    std::int32_t v = 0;
    const KelErr e = UtilStrToLong(text, &v);
    // Range is tested before the other error is passed on: "40000x" gives 5001 and 0, whereas
    // "12x" gives 5003 and 12.
    if (e == UTIL_ERR_RANGE || v < -32768 || v > 32767) {
        *out = 0;
        return UTIL_ERR_RANGE;
    }
    *out = static_cast<std::int16_t>(v);
    return e;
}

KelErr UtilStrToULong(const char* text, std::uint32_t* out) {
    if (out == nullptr) return UTIL_ERR_ARG;
    std::uint64_t v = 0;
    const KelErr e = util_num::ReadUnsigned(text, 0xFFFFFFFFull, &v);
    *out = static_cast<std::uint32_t>(v);
    return e;
}

KelErr UtilStrToUChar(const char* text, std::uint8_t* out) {
    if (out == nullptr) return UTIL_ERR_ARG;
    std::uint64_t v = 0;
    const KelErr e = util_num::ReadUnsigned(text, 255, &v);
    *out = static_cast<std::uint8_t>(v);
    return e;
}

KelErr UtilIntToStr(std::int32_t value, char* buf) {
    if (buf == nullptr) return UTIL_ERR_ARG;
    char* p = buf;
    // Widening before the negation matters for -2147483648, whose magnitude does not fit 32 bits.
    std::uint64_t magnitude = static_cast<std::uint64_t>(value < 0 ? -static_cast<std::int64_t>(value) : value);
    if (value < 0) *p++ = '-';
    util_num::PutUnsigned(magnitude, p);
    return 0;
}

KelErr UtilShortToStr(std::int16_t value, char* buf) { return UtilIntToStr(value, buf); }

KelErr UtilUIntToStr(std::uint32_t value, char* buf) {
    if (buf == nullptr) return UTIL_ERR_ARG;
    util_num::PutUnsigned(value, buf);
    return 0;
}

KelErr UtilU64ToStr(std::uint32_t low, std::uint32_t high, char* buf) {
    if (buf == nullptr) return UTIL_ERR_ARG;
    // high counts in units of 2^32: high 1 and low 0 print as 4294967296.
    util_num::PutUnsigned((static_cast<std::uint64_t>(high) << 32) | low, buf);
    return 0;
}

std::uint32_t UtilSwap32(std::uint32_t value) { return __builtin_bswap32(value); }
std::uint16_t UtilSwap16(std::uint16_t value) { return __builtin_bswap16(value); }

void UtilMemZero(std::size_t length, void* p) {
    // The test lets a null pointer pass with length 0, which memset itself does not allow.
    if (length != 0) std::memset(p, 0, length);
}
void UtilMemMove(std::size_t length, const void* src, void* dst) {
    if (length != 0) std::memmove(dst, src, length);
}
void UtilMemRelease(std::uint16_t /*pool*/, void* p) { std::free(p); }

