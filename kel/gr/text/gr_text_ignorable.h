// Written from DerivedCoreProperties.txt (Unicode 15.0.0) by kel_gr_text_tests
// with KOV_UPDATE_GOLDEN set (GrUnicodeTextTest.DefaultIgnorablesPrintNothing,
// which checks it against the file on every run): do not edit by hand.
#pragma once

#include <cstdint>

namespace grtext {

// A range of code points, both ends included.
struct CodeRange {
    std::uint32_t lo, hi;
};

// Default_Ignorable_Code_Point: the characters text output prints as
// nothing, ranges in ascending order, neighbouring ones merged.
inline constexpr CodeRange kDefaultIgnorable[] = {
    {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C}, {0x115F, 0x1160}, {0x17B4, 0x17B5}, {0x180B, 0x180F},
    {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x206F}, {0x3164, 0x3164}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

}  // namespace grtext
