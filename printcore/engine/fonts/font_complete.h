// Font completion: while a label renders, the Kel font module reports each
// character that a variant font lacks; the callback notes it in the variant's
// cache entry. After the render the engine completes the fonts (each variant
// with noted characters is rebuilt with them, its cache file rewritten and the
// new font swapped in under the same number) and renders once more. Also the
// glyph test of a TrueType family.
#pragma once

#include <cstdint>

#include "kel/font/font.h"
#include "quarn/qn_object.h"
#include "quarn/qn_string.h"

// OPOS answers of the glyph test.
constexpr std::int32_t FONT_GLYPH_EXISTS = 110, FONT_GLYPH_MISSING = 109, FONT_GLYPH_ILLEGAL = 106;

// The Kel font error callback (register it with FontCallbackSet).
KelErr FontMissingCharCallback(int kind, KelErr code, const TYfontCb* record);

// Rebuilds every variant that has noted characters; 0, or 100000 when any of
// them could not be rebuilt (that one keeps its old font and its notes).
// recreated is set when a variant was made anew instead of extended.
std::uint32_t CompleteCachedFonts(std::uint32_t* insthdl, bool& recreated);

// Splits family "_V" style "_H" height, reading the suffix from the end (the
// family may hold "_"); false when the name does not end that way.
bool ParseVariantHeightName(const CQnString& name, CQnString& family, std::uint32_t& style, std::uint32_t& height);

// 110 when the family's regular TrueType file (or, for a built-in family, a
// fallback face) has a glyph for the character; 109 with the error text
// "Character does not exist in font " + family; 106 for an unknown family or
// an unreadable file.
std::int32_t PrintcoreExistsInTTFFont(std::uint32_t* insthdl, const CQnChar& character, const CQnString& familyName,
                                      bool& exists, CQnString& errorText);
