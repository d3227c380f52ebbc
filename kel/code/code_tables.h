// Bar patterns and parities of the linear symbologies, generated from the
// symbology tables by tools/codetables/gen_code_tables.py (code_tables.cpp).
// Internal to the barcode module.
#pragma once

#include <cstdint>

namespace kelcode {

// Code 128 symbol values 0..106; STOP (106) holds 13 modules.
extern const std::uint16_t kCode128Patterns[107];

struct Code39Char {
    std::uint8_t ascii;
    std::uint8_t checkValue;   // 0..42; 0 for '*'
    std::uint16_t wide2;       // 12 modules, first module in bit 11
    std::uint16_t wide3;       // 15 modules, first module in bit 14
    const char* elements;      // 9 letters N/W, bar first
};
extern const Code39Char kCode39Chars[44];   // check-value order, '*' last

extern const char* const kItfDigitElements[10];
extern const char* const kItfStartElements;
extern const char* const kItfStopElements;

extern const std::uint8_t kEanSetA[10];
extern const std::uint8_t kEanSetB[10];
extern const std::uint8_t kEanSetC[10];
extern const char* const kEan13LeadingParity[10];
extern const char* const kAddOn2Parity[4];
extern const char* const kAddOn5Parity[10];
extern const char* const kEanNormalGuard;
extern const char* const kEanCentreGuard;
extern const char* const kAddOnStartGuard;
extern const char* const kAddOnSeparator;

}  // namespace kelcode
