// ARI: checked signed 64-bit arithmetic on the two-word form.
#include "kel/util/ari.h"

#include <cstring>

namespace util_ari {

constexpr std::int64_t kMin = INT64_MIN;

bool IsMin(const Ari64* a) { return a->hi == INT32_MIN && a->lo == 0; }

std::uint64_t Magnitude(std::int64_t v) {
    return v < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

Ari64 FromBits(std::uint64_t bits) { return Ari64{static_cast<std::int32_t>(bits >> 32), static_cast<std::uint32_t>(bits)}; }

// Bit-by-bit division of magnitudes: 64 rounds shifting the next dividend bit
// into the running remainder.
void DivideMagnitudes(std::uint64_t a, std::uint64_t b, std::uint64_t* q, std::uint64_t* r) {
    std::uint64_t quotient = 0;
    std::uint64_t rest = 0;
    for (int bit = 63; bit >= 0; --bit) {
        rest = (rest << 1) | ((a >> bit) & 1);
        if (rest >= b) {
            rest -= b;
            quotient |= static_cast<std::uint64_t>(1) << bit;
        }
    }
    *q = quotient;
    *r = rest;
}

}  // namespace util_ari

KelErr AriAdd64(const Ari64* a, const Ari64* b, Ari64* sum) {
    const std::int64_t x = Ari64Value(*a);
    const std::int64_t y = Ari64Value(*b);
    const std::uint64_t s = static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(y);
    *sum = util_ari::FromBits(s);
    const bool overflow = ((x < 0) == (y < 0)) && ((static_cast<std::int64_t>(s) < 0) != (x < 0));
    return overflow ? ARI_ERR_OVERFLOW : 0;
}

KelErr AriSub64(const Ari64* a, const Ari64* b, Ari64* diff) {
    const std::int64_t x = Ari64Value(*a);
    const std::int64_t y = Ari64Value(*b);
    const bool bIsMin = util_ari::IsMin(b);
    std::int64_t d = 0;
    const bool overflow = __builtin_sub_overflow(x, y, &d);
    *diff = Ari64Make(d);
    return (overflow || bIsMin) ? ARI_ERR_OVERFLOW : 0;
}

KelErr AriMul64(const Ari64* a, const Ari64* b, Ari64* product) {
    const std::int64_t x = Ari64Value(*a);
    const std::int64_t y = Ari64Value(*b);
    const bool anyMin = util_ari::IsMin(a) || util_ari::IsMin(b);
    std::int64_t p = 0;
    const bool overflow = __builtin_mul_overflow(x, y, &p);
    *product = Ari64Make(p);
    return (overflow || anyMin) ? ARI_ERR_OVERFLOW : 0;
}

KelErr AriDiv64(const Ari64* a, const Ari64* b, Ari64* quotient, Ari64* remainder) {
    const std::int64_t x = Ari64Value(*a);
    const std::int64_t y = Ari64Value(*b);
    if (y == 0) return ARI_ERR_DIV0;
    if (x == util_ari::kMin || y == util_ari::kMin) return ARI_ERR_OVERFLOW;
    std::uint64_t q = 0;
    std::uint64_t r = 0;
    util_ari::DivideMagnitudes(util_ari::Magnitude(x), util_ari::Magnitude(y), &q, &r);
    const bool negate = (x < 0) != (y < 0);
    const std::int64_t qs = negate ? -static_cast<std::int64_t>(q) : static_cast<std::int64_t>(q);
    if (quotient != nullptr) *quotient = Ari64Make(qs);
    if (remainder != nullptr) *remainder = Ari64Make(static_cast<std::int64_t>(r));
    return 0;
}

KelErr AriQuot64(const Ari64* a, const Ari64* b, Ari64* quotient) { return AriDiv64(a, b, quotient, nullptr); }

KelErr AriMod64(const Ari64* a, const Ari64* b, Ari64* remainder) {
    Ari64 q{};
    const Ari64 x = *a;
    const Ari64 y = *b;
    KelErr e = AriDiv64(&x, &y, &q, nullptr);
    if (e != 0) return e;
    Ari64 qb{};
    e = AriMul64(&q, &y, &qb);
    if (e != 0) return e;
    return AriSub64(&x, &qb, remainder);
}

KelErr AriNeg64(const Ari64* a, Ari64* out) {
    if (util_ari::IsMin(a)) {
        *out = *a;
        return ARI_ERR_OVERFLOW;
    }
    *out = Ari64Make(-Ari64Value(*a));
    return 0;
}

KelErr AriCmp64(const Ari64* a, const Ari64* b) {
    if (a->hi != b->hi) return a->hi < b->hi ? ARI_LESS : ARI_GREATER;
    if (a->lo != b->lo) return a->lo < b->lo ? ARI_LESS : ARI_GREATER;
    return ARI_EQUAL;
}

KelErr AriIsEqual64(const Ari64* a, const Ari64* b) {
    return (a->hi == b->hi && a->lo == b->lo) ? ARI_IS_EQUAL : 0;
}

KelErr Ari64ToStr(const Ari64* value, char* out) {
    const std::int64_t v = Ari64Value(*value);
    if (v == util_ari::kMin) {
        std::memcpy(out, "-9223372036854775808", 21);
        return 0;
    }
    char* p = out;
    std::uint64_t rest = util_ari::Magnitude(v);
    if (v < 0) *p++ = '-';
    const std::uint64_t start = rest;
    std::uint64_t divisor = 1000000000000000000ull;
    bool any = false;
    for (int round = 0; round < 19; ++round) {
        const std::uint64_t digit = rest / divisor;
        rest %= divisor;
        // Leading zeros are suppressed: a digit is written once the value has changed.
        if (any || rest != start) {
            *p++ = static_cast<char>('0' + digit);
            any = true;
        }
        divisor /= 10;
    }
    if (!any) *p++ = '0';
    *p = '\0';
    return 0;
}
