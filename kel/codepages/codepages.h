// The maker's 8-bit code pages (manager UTIL, base 5000): kind 0 pages 0..8,
// kind 1 pages 0..4, each byte to its Unicode value. kel/util/util.h includes
// this header; kel/str and kel/text read the pages without the rest of UTIL.
#pragma once

#include <cstdint>

#include "kel/base/kel_types.h"

constexpr KelErr UTIL_ERR_ARG = 5003;       // bad argument / not a digit
constexpr KelErr UTIL_ERR_NOCHAR = 5053;    // byte without character

constexpr std::uint32_t UTIL_DIGIT_ARABIC = 1;      // ASCII digits to U+0660..0669
constexpr std::uint32_t UTIL_DIGIT_PERSIAN = 2;     // ASCII digits to U+06F0..06F9
constexpr std::uint32_t UTIL_DIGIT_ASCII = 4;       // Arabic/Persian digits to ASCII
constexpr std::uint32_t UTIL_PUNCT_ASCII = 0x200;   // dashes, quotes, angle quotes to ASCII
KelErr UtilKovToUniEx(std::uint8_t byte, int kind, int page, char16_t* out, std::uint32_t flags);
KelErr UtilKovToUni(std::uint8_t byte, int kind, int page, char16_t* out);
// Applies the digit and punctuation flags to one value.
char16_t UtilDigitMap(char16_t value, std::uint32_t flags);
int UtilKovPageCount(int kind);  // 9, 5, or 0 for another kind

