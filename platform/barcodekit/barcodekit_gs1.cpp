#include "platform/barcodekit/barcodekit_gs1.h"

#include <cstdint>

namespace bc_gs1 {

namespace {

// Application identifiers by their first two digits: the identifier's own
// digit count (0: no identifier starts so) and the data length of the
// identifiers with a predefined length (0: variable, ended by GS).
struct AiPrefix {
    std::uint8_t digits;
    std::uint8_t fixedData;
};

constexpr AiPrefix PrefixGet(int p) {
    if (p <= 4) return {2, static_cast<std::uint8_t>(p == 0 ? 18 : p == 4 ? 16 : 14)};  // 00 SSCC, 01-03 GTIN, 04
    if (p < 10) return {0, 0};
    if (p == 10) return {2, 0};                        // batch
    if (p <= 19) return {2, 6};                        // dates
    if (p == 20) return {2, 2};                        // variant
    if (p <= 22) return {2, 0};                        // serial, consumer variant
    if (p <= 25) return {3, 0};                        // 235, 24x, 25x
    if (p < 30) return {0, 0};
    if (p == 30 || p == 37) return {2, 0};             // counts
    if (p <= 36) return {4, 6};                        // measures 31nn..36nn
    if (p == 39) return {4, 0};                        // amounts 39nn
    if (p == 40 || p == 42) return {3, 0};             // references, ship-to
    if (p == 41) return {3, 13};                       // location numbers 41n
    if (p == 43) return {4, 0};                        // 43nn
    if (p == 70 || p == 72) return {4, 0};
    if (p == 71) return {3, 0};                        // national healthcare numbers 71n
    if (p >= 80 && p <= 82) return {4, 0};
    if (p >= 90) return {2, 0};                        // company internal
    return {0, 0};
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::size_t BracketedSize(int length) {
    // Every identifier has at least two digits, so the brackets at most double the data.
    return length > 0 ? 2 * static_cast<std::size_t>(length) + 1 : 1;
}

BCErr ToBracketed(const char* data, int length, char* out) {
    std::size_t o = 0;
    int i = 0;
    while (i < length) {
        if (data[i] == kGroupSeparator) {  // before the first element, or after a fixed-length one
            ++i;
            continue;
        }
        if (i + 2 > length || !IsDigit(data[i]) || !IsDigit(data[i + 1])) return BC_E_INVALID_DATA;
        const AiPrefix ai = PrefixGet((data[i] - '0') * 10 + (data[i + 1] - '0'));
        if (ai.digits == 0 || i + ai.digits > length) return BC_E_INVALID_DATA;
        out[o++] = '[';
        for (int k = 0; k < ai.digits; ++k) {
            if (!IsDigit(data[i])) return BC_E_INVALID_DATA;
            out[o++] = data[i++];
        }
        out[o++] = ']';
        int taken = 0;
        while (i < length && data[i] != kGroupSeparator && (ai.fixedData == 0 || taken < ai.fixedData)) {
            if (data[i] == '[' || data[i] == ']') return BC_E_INVALID_DATA;
            out[o++] = data[i++];
            ++taken;
        }
    }
    out[o] = '\0';
    return BC_OK;
}

}  // namespace bc_gs1
