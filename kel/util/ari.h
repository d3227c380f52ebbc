// ARI (base 4800): checked signed 64-bit arithmetic on two 32-bit words.
// Every overflow and division by zero is reported as a code instead of
// wrapping. Results may alias the operands.
#pragma once

#include <cstdint>

#include "kel/base/kel_types.h"

constexpr KelErr ARI_ERR_OVERFLOW = 4801;
constexpr KelErr ARI_LESS = 4851;
constexpr KelErr ARI_GREATER = 4852;
constexpr KelErr ARI_EQUAL = 4853;
constexpr KelErr ARI_IS_EQUAL = 4854;
constexpr KelErr ARI_ERR_DIV0 = 4855;

struct Ari64 {
    std::int32_t hi;   // high word, signed
    std::uint32_t lo;  // low word
};

// Conversions between the two-word form and int64_t.
inline Ari64 Ari64Make(std::int64_t v) {
    return Ari64{static_cast<std::int32_t>(static_cast<std::uint64_t>(v) >> 32),
                 static_cast<std::uint32_t>(static_cast<std::uint64_t>(v))};
}
inline std::int64_t Ari64Value(const Ari64& a) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(a.hi)) << 32) | a.lo);
}

KelErr AriAdd64(const Ari64* a, const Ari64* b, Ari64* sum);
KelErr AriSub64(const Ari64* a, const Ari64* b, Ari64* diff);
KelErr AriMul64(const Ari64* a, const Ari64* b, Ari64* product);
// Quotient truncated toward zero; remainder of the magnitudes (never negative).
KelErr AriDiv64(const Ari64* a, const Ari64* b, Ari64* quotient, Ari64* remainder);
KelErr AriQuot64(const Ari64* a, const Ari64* b, Ari64* quotient);
// a - (a / b) x b: takes the sign of a.
KelErr AriMod64(const Ari64* a, const Ari64* b, Ari64* remainder);
KelErr AriNeg64(const Ari64* a, Ari64* out);
KelErr AriCmp64(const Ari64* a, const Ari64* b);      // 4851 / 4852 / 4853
KelErr AriIsEqual64(const Ari64* a, const Ari64* b);  // 4854 or 0
// Decimal text (out holds at least 21 bytes); always 0.
KelErr Ari64ToStr(const Ari64* value, char* out);
