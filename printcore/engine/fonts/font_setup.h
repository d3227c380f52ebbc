// The engine's TrueType font set-up for an instance: the three built-in
// families and the user fonts of "dunloadfonts.xml" with their learned
// heights, prepared in this order for the instance's head width and line
// widths. The engine's font initialisation calls the two in turn.
#pragma once

#include <cstdint>

// The character classes the built-in families are prepared for.
constexpr const char* BUILTIN_FONT_PATTERN = "[:korvane:][:thai:][:arabic:][:hebrew:][:georg:][:armenian:]";
// The character classes of user fonts.
constexpr const char* USER_FONT_PATTERN = "[:lw:]";

// Prepares the four styles of "simsunbm.ttf", "arialunibm.ttf" and
// "andalmorbm.ttf" in the fonts folder. A style that fails is traced and the
// next one is tried; the result is the number of styles that failed.
std::uint32_t PrintcorePrepareBuiltinFonts(std::uint32_t* insthdl);

// Reads the user-font list and the learned heights and prepares every listed
// font's four styles; heights learned anew are written back. Without a list
// (or with a malformed learned-heights file, traced as "Corrupted file
// varianttoheight.xml") no user font is prepared. The result is the number of
// styles that failed.
std::uint32_t PrintcorePrepareUserFonts(std::uint32_t* insthdl);
