// The engine's font manager and font cache: the TrueType families with their
// styles, the font numbers of the variant fonts (bitmap fonts made from a
// family style at one height) and the cache entries of the installed variants.
//
// Both tables live for the process under one lock (FontTablesLock, which a
// thread may take again): every call below takes it, and whoever reads
// FontCacheTable() or makes several calls that belong together (a claim's
// font set-up on the request thread, a variant installed at its first use or
// a completion on the printer's worker) holds it around them. Families are never dropped: a family
// name keeps its index for the process, a new name gets the largest index + 1,
// and a variant keeps its font number.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "printcore/engine/records/engine_records.h"
#include "quarn/qn_containers.h"
#include "quarn/qn_string.h"

// Styles: 0 regular, 1 bold, 2 italic, 3 bold italic.
constexpr std::uint32_t FONT_STYLE_REGULAR = 0, FONT_STYLE_BOLD = 1, FONT_STYLE_ITALIC = 2, FONT_STYLE_BOLDITALIC = 3;
constexpr std::uint32_t FONT_STYLE_COUNT = 4;
constexpr std::uint32_t FONT_STYLE_UNSET = 100;
// The first font number of the variant fonts; lower numbers are the built-in bitmap fonts.
constexpr std::uint16_t FONT_VARIANT_FIRST_NUMBER = 54;
// Framework results used by the tables.
constexpr std::uint32_t FONT_RESULT_FAILED = 100000;
constexpr std::uint32_t FONT_RESULT_NO_FAMILY = 100002;

// The lock of the font tables for one scope. Taken after the render lock and
// before the Kel font lock, never the other way round.
class FontTablesLock {
public:
    FontTablesLock();
    ~FontTablesLock();
    FontTablesLock(const FontTablesLock&) = delete;
    FontTablesLock& operator=(const FontTablesLock&) = delete;
};

inline std::uint32_t StyleOfBoldItalic(bool bold, bool italic) { return (bold ? 1u : 0u) + (italic ? 2u : 0u); }

// The variant key of (family index, height in dots, style): family from bit
// 16, height in bits 8 to 15, style in bits 6 and 7. Keys stay in memory.
struct FontVariantKeyParts {
    std::uint32_t familyIndex;
    std::uint32_t height;
    std::uint32_t style;
};
std::uint32_t FontVariantKey(std::uint32_t familyIndex, std::uint32_t height, std::uint32_t style);
FontVariantKeyParts FontVariantKeySplit(std::uint32_t key);
// The key of the height map and name map of a style: characters per line << 32 | dots per line.
inline std::uint64_t FontLineKey(std::uint32_t charsPerLine, std::uint32_t dotsPerLine) {
    return (std::uint64_t{charsPerLine} << 32) | dotsPerLine;
}

// Names: family_V<style> and family_V<style>_H<height>.
CQnString FamilyVariantName(const CQnString& family, std::uint32_t style);
CQnString VariantHeightName(const CQnString& family, std::uint32_t style, std::uint32_t height);

// ---- font manager ----
// Kept for the font initialisation, which calls it first: families are never
// dropped, so known names keep their index and nothing is reset.
void FontManagerResetFamilies();
// Registers one style of a family; 0, or 100000 for a style above 3.
std::uint32_t FontManagerRegisterStyle(const CQnString& ttfPath, std::uint32_t style, const CQnString& familyName,
                                       const CQnString& familyVariantName, std::uint32_t& familyIndex);
// 0; 100002 for family index 0; 100000 for an unknown family or a style above 3.
std::uint32_t FontManagerAddVariant(std::uint32_t familyIndex, std::uint32_t style, std::uint32_t charsPerLine,
                                    std::uint32_t dotsPerLine, std::uint32_t height, const CQnString& variantName);
// Forgets the line widths of a style that use the height (a variant that
// could not be made): they answer no height, number or name until the next
// claim adds them again.
void FontManagerForgetHeight(std::uint32_t familyIndex, std::uint32_t style, std::uint32_t height);
// The variant's font number, given on first request (54, 55, ...); 0 for family
// index 0, or when the 16-bit numbers are used up.
std::uint16_t FontManagerFontNrGet(std::uint32_t familyIndex, std::uint32_t style, std::uint32_t height);
// The first index whose family holds this name in the entry of that style; 0 when none.
std::uint32_t FontManagerFamilyByName(const CQnString& familyName, std::uint32_t style);
std::uint32_t FontManagerFamilyFind(std::uint32_t familyIndex, TYUPOSTTFContainerStruct& out);
bool FontManagerHasFamily(std::uint32_t familyIndex);
// The family's name; empty for index 0 or an unknown index.
CQnString FontManagerFamilyName(std::uint32_t familyIndex);
CQnString FontManagerStyleFile(std::uint32_t familyIndex, std::uint32_t style);
CQnString FontManagerStyleFileByName(const CQnString& familyName, std::uint32_t style);
std::uint32_t FontManagerHeightOf(std::uint32_t familyIndex, std::uint32_t style, std::uint32_t charsPerLine,
                                  std::uint32_t dotsPerLine);
// The number of the variant that the style's height map holds for the line
// width; 0 when any step fails (no number is given out by this query). A
// variant registered for its first use is made here (the caller prints
// with it); one that cannot be made answers 0, as if the claim had failed it.
std::uint16_t FontManagerFontNrOf(std::uint32_t familyIndex, std::uint32_t style, std::uint32_t charsPerLine,
                                  std::uint32_t dotsPerLine);
CQnString FontManagerVariantNameOfHeight(std::uint32_t familyIndex, std::uint32_t style, std::uint32_t height);
// With the instance's dots per line (from the host); empty without an instance.
CQnString FontManagerVariantNameFor(std::uint32_t* insthdl, std::uint32_t familyIndex, std::uint32_t style,
                                    std::uint32_t charsPerLine);
// The variant key of a font number (first in key order); 0 when none.
std::uint32_t FontManagerKeyOfFontNr(std::uint16_t fontNumber);
std::uint32_t FontNrMapFind(std::uint32_t key, std::uint16_t& number);

// ---- font cache ----
std::uint32_t FontCacheFind(std::uint32_t key, TYUPOSAllFontStruct& out);
std::uint32_t FontCacheFindWrap(const std::pair<std::uint32_t, TYUPOSAllFontStruct*>& keyAndEntry);
// Stores the entry under the key of its own family index, height and style.
void FontCacheStore(const TYUPOSAllFontStruct& entry);
// The cache in key order (for inspection), read with FontTablesLock held.
const CQnMap<std::uint32_t, TYUPOSAllFontStruct>& FontCacheTable();
// The keys of the cache entries that note characters to add (addedChars
// not empty), in key order: what a completion after a render works on,
// without a walk of the whole cache.
std::vector<std::uint32_t> FontCacheKeysToComplete();

// Characters that no face of a variant has, found by a completion; they are
// not noted again, so text holding one does not rebuild the font at every
// print. Forgotten when the fonts folder or the fallback faces change.
void FontAbsentAdd(std::uint32_t key, std::uint32_t code);
bool FontAbsentHas(std::uint32_t key, std::uint32_t code);
void FontAbsentClear();

// Empties both tables and gives numbers from 54 again. For tests only: the
// engine keeps its tables for the life of the process.
void FontTablesReset();
