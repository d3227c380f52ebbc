// Font preparation: for a TrueType family style and each of an instance's
// nine line widths, the height at which that many characters fit the dot
// line, and a variant font (a Kel bitmap font) of that height installed under
// its own font number. Each variant is kept as a font file in the font cache
// folder and installed from there on later starts; heights of user fonts
// found by measuring go into the caller's learned-height map.
#pragma once

#include <cstdint>

#include "kel/font/font.h"
#include "quarn/qn_containers.h"
#include "quarn/qn_string.h"

// Learned heights of one user font: style * 256 + characters per line -> height.
using PrintcoreLearnedHeights = CQnMap<std::uint32_t, std::uint32_t>;
// Learned heights are kept only within these bounds; others are measured again.
constexpr std::uint32_t FONT_LEARNED_HEIGHT_MIN = 4, FONT_LEARNED_HEIGHT_MAX = 255;
// Measured heights run from 4 to 99 dots.
constexpr std::uint32_t FONT_MEASURE_HEIGHT_MIN = 4, FONT_MEASURE_HEIGHT_MAX = 99;

// The key of the built-in height table (family index f, style s, stretch w,
// characters per line c, dots per line d). c is not masked.
constexpr std::uint32_t HeightTableKey(std::uint32_t f, std::uint32_t s, std::uint32_t w, std::uint32_t c,
                                       std::uint32_t d) {
    const std::uint32_t k = (d == 432 || d == 512) ? 1 : (d == 576 || d == 640) ? 0 : 2;
    return ((((f * 64 + c) * 4 + s) * 16) + k * 2 + (w != 100 ? 1 : 0)) + ((d == 512 || d == 640) ? 0x8000 : 0);
}
// The table's height for a key; 0 when absent.
std::uint32_t BuiltinHeightLookup(std::uint32_t key);

// "SimSunBM", "ArialUnicodeBM" or "AndaleMonoBM" for the built-in file names,
// else the name the TrueType file reports; 0 or the TrueType module's error.
KelErr FamilyNameOfFontFile(const CQnString& path, CQnString& familyName);
// True for the family names of the three built-in TrueType files.
bool IsBuiltinFamilyName(const CQnString& familyName);

// Prepares the nine line widths of one style; 0 or the first failing step's code.
std::uint32_t PrintcorePrepareFont(std::uint32_t* insthdl, const CQnString& ttfPath, const CQnString& pattern,
                                   std::uint32_t style, std::uint32_t bearingFix, std::uint32_t hinting,
                                   CQnString& errorText, bool& learned, std::uint32_t stretch,
                                   std::uint32_t limitHeight, std::uint32_t hintingBelowLimit,
                                   PrintcoreLearnedHeights* learnedHeights);

// The height for one line width (in/out); 0 or 100000.
std::uint32_t PrintcoreCalculateHeightFromWidthAndFontBase(
    std::uint32_t* insthdl, std::uint32_t familyIndex, std::uint32_t style, std::uint32_t charsPerLine,
    std::uint32_t dotsPerLine, std::uint32_t& height, std::uint32_t hinting, CQnString& errorText, bool& learned,
    std::uint32_t limitHeight, std::uint32_t hintingBelowLimit, std::uint32_t stretch,
    PrintcoreLearnedHeights* learnedHeights);

// Makes one variant font (from its cache file, else from TrueType) and
// installs it under fontNumber; 0 or a Kel font error code. dotsPerLine is not used.
KelErr PrintcoreFontCreate(const CQnString& ttfPath, std::uint32_t height, const CQnString& pattern,
                           const CQnString& familyVariantName, const CQnString& variantHeightName,
                           std::uint32_t style, std::uint32_t bearingFix, std::uint32_t hinting, std::uint32_t stretch,
                           std::uint16_t fontNumber, std::uint32_t familyIndex, std::uint32_t dotsPerLine,
                           bool learned);

// Measures one character of the family style at a height; 0 or an error (all three outputs 0 then).
KelErr MeasureGlyphWidth(std::uint32_t familyIndex, std::uint32_t* insthdl, TYfontTt* context, std::uint32_t style,
                         std::uint32_t codePoint, std::uint32_t height, std::uint32_t& bitmapWidth,
                         std::uint32_t& bitmapRows, std::uint32_t& advance, std::uint32_t hinting,
                         std::uint32_t stretch);

// The cache file of a variant: font cache folder + Kel font name + ".bin". The
// family part of the name holds only [A-Za-z0-9 ._-] (others become "_").
CQnString FontCacheFilePath(const CQnString& familyVariantName, std::uint32_t height);
