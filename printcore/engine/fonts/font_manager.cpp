/*
 * Keeps the process-wide tables behind the variant fonts: families with their styles, font numbers
 * by variant key, cache entries, and the characters that no face has. A print goes from family,
 * style and line width to a height, from the height to a variant key, and from the key to a font
 * number. Registering a family comes first, since line widths can be added only to a known family.
 * The functions that touch the tables take one recursive lock and may call each other under it;
 * FontCacheTable is the exception and leaves the locking to its caller.
 */
#include "printcore/engine/fonts/font_manager.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "printcore/engine/fonts/font_build.h"
#include "printcore/engine/fonts/font_host.h"

namespace printcorefonts_manager {

struct Tables {
    CQnMap<std::uint32_t, TYUPOSTTFContainerStruct> families;
    CQnMap<std::uint32_t, std::uint16_t> fontNumbers;  // variant key to font number
    std::uint16_t nextFontNumber = FONT_VARIANT_FIRST_NUMBER;
    CQnMap<std::uint32_t, TYUPOSAllFontStruct> cache;  // variant key to cache entry
    // Kept in step with the cache by FontCacheStore; changing addedChars by another route would
    // leave this set out of date.
    std::set<std::uint32_t> toComplete;                 // the keys of entries with addedChars
    std::map<std::uint32_t, std::set<std::uint32_t>> absent;  // variant key to characters no face has
};

// The tables with their lock; whoever reaches them holds the lock.
Tables& TablesGet() {
    static Tables* tables = new Tables;  // lives for the process, also past static destruction
    return *tables;
}

std::recursive_mutex& TablesMutex() {
    static auto* mutex = new std::recursive_mutex;  // lives as long as the tables
    return *mutex;
}

// The family record of an index; null for index 0 or an unknown index.
const TYUPOSTTFContainerStruct* Family(std::uint32_t familyIndex) {
    // Index 0 stands for "no family" throughout; registered families start at 1.
    if (familyIndex == 0) return nullptr;
    const auto& families = TablesGet().families;
    const auto it = std::find_if(families.begin(), families.end(),
                                 [familyIndex](const auto& e) { return e.first == familyIndex; });
    // The pointer leads into the table itself, so it may be used only while the lock is held.
    return it == families.end() ? nullptr : &it->second;
}

}  // namespace printcorefonts_manager

FontTablesLock::FontTablesLock() { printcorefonts_manager::TablesMutex().lock(); }
FontTablesLock::~FontTablesLock() { printcorefonts_manager::TablesMutex().unlock(); }

using printcorefonts_manager::TablesGet;

// Family 2, height 28, style 1 gives 0x20000 + 0x1C00 + 0x40 = 0x21C40. Heights have to stay below
// 256, because only their low eight bits enter the key: 260 would get the key of height 4.
std::uint32_t FontVariantKey(std::uint32_t familyIndex, std::uint32_t height, std::uint32_t style) {
    return (familyIndex << 16) + ((height & 0xFF) << 8) + ((style & 3) << 6);
}

// Undoes FontVariantKey: 0x21C40 splits into family 2, height 0x1C = 28 and style 1. The low six
// bits are not used.
FontVariantKeyParts FontVariantKeySplit(std::uint32_t key) {
    return FontVariantKeyParts{key >> 16, (key >> 8) & 0xFF, (key >> 6) & 3};
}

CQnString FamilyVariantName(const CQnString& family, std::uint32_t style) {
    char suffix[32];
    std::snprintf(suffix, sizeof(suffix), "_V%u", style);
    return family + suffix;
}

CQnString VariantHeightName(const CQnString& family, std::uint32_t style, std::uint32_t height) {
    char suffix[48];
    std::snprintf(suffix, sizeof(suffix), "_V%u_H%u", style, height);
    return family + suffix;
}

void FontManagerResetFamilies() {}

std::uint32_t FontManagerRegisterStyle(const CQnString& ttfPath, std::uint32_t style, const CQnString& familyName,
                                       const CQnString& familyVariantName, std::uint32_t& familyIndex) {
    const FontTablesLock lock;
    // Must come before any access to styles[style], which has room for the four styles only.
    if (style >= FONT_STYLE_COUNT) return FONT_RESULT_FAILED;
    TYUPOSTTFStyleStruct entry;
    entry.ttfPath = ttfPath;
    entry.familyVariantName = familyVariantName;
    entry.familyName = familyName;
    entry.style = style;
    auto& families = TablesGet().families;
    std::uint32_t largest = 0;
    for (auto& [index, family] : families) {
        // The map is walked in ascending key order, so after the loop this holds the largest index
        // in use, or 0 for an empty table.
        largest = index;
        if (family.familyName != familyName) continue;
        // A style that already has this variant name is left as it is, with its file path and its
        // height and name maps. Another variant name replaces the whole entry, so line widths
        // added before have to be added again.
        if (family.styles[style].familyVariantName != familyVariantName) family.styles[style] = entry;
        familyIndex = index;
        return 0;
    }
    TYUPOSTTFContainerStruct family;
    family.styles[style] = entry;
    // The first family gets index 1, which keeps 0 free to mean "none".
    family.familyIndex = largest + 1;
    family.familyName = familyName;
    families.Set(family.familyIndex, family);
    familyIndex = family.familyIndex;
    return 0;
}

std::uint32_t FontManagerAddVariant(std::uint32_t familyIndex, std::uint32_t style, std::uint32_t charsPerLine,
                                    std::uint32_t dotsPerLine, std::uint32_t height, const CQnString& variantName) {
    const FontTablesLock lock;
    if (familyIndex == 0) return FONT_RESULT_NO_FAMILY;
    auto& families = TablesGet().families;
    if (style >= FONT_STYLE_COUNT || !families.Exists(familyIndex)) return FONT_RESULT_FAILED;
    // This has to be a reference: the maps are changed in place in the table.
    TYUPOSTTFStyleStruct& entry = families[familyIndex].styles[style];
    const std::uint64_t lineKey = FontLineKey(charsPerLine, dotsPerLine);
    // Both maps use the same line key and must be changed together, as
    // FontManagerVariantNameOfHeight finds the key in one and reads the name from the other.
    // Several line widths may share one height and thus one variant.
    entry.heightMap.Set(lineKey, height);
    entry.nameMap.Set(lineKey, variantName);
    return 0;
}

void FontManagerForgetHeight(std::uint32_t familyIndex, std::uint32_t style, std::uint32_t height) {
    const FontTablesLock lock;
    auto& families = TablesGet().families;
    if (style >= FONT_STYLE_COUNT || !families.Exists(familyIndex)) return;
    TYUPOSTTFStyleStruct& entry = families[familyIndex].styles[style];
    // The keys are collected first because removing entries from a map while walking it could
    // invalidate the walk. The variant's font number is kept, so it gets the same one if it is
    // added again.
    std::vector<std::uint64_t> lineKeys;
    for (const auto& [lineKey, h] : entry.heightMap)
        if (h == height) lineKeys.push_back(lineKey);
    for (const std::uint64_t lineKey : lineKeys) {
        entry.heightMap.Remove(lineKey);
        entry.nameMap.Remove(lineKey);
    }
}

std::uint16_t FontManagerFontNrGet(std::uint32_t familyIndex, std::uint32_t style, std::uint32_t height) {
    const FontTablesLock lock;
    if (familyIndex == 0) return 0;
    auto& t = TablesGet();
    const std::uint32_t key = FontVariantKey(familyIndex, height, style);
    std::uint16_t number = 0;
    // A key that already has a number keeps it, so asking again uses up nothing.
    if (t.fontNumbers.Get(key, number) == 0) return number;
    // The counter stops here instead of wrapping round to 0 and then to numbers already in use.
    // The last number given out is therefore 65534.
    if (t.nextFontNumber == 0xFFFF) return 0;
    number = t.nextFontNumber++;
    t.fontNumbers.Set(key, number);
    return number;
}

std::uint32_t FontManagerFamilyByName(const CQnString& familyName, std::uint32_t style) {
    const FontTablesLock lock;
    if (style >= FONT_STYLE_COUNT) return 0;
    // Compares the name in the style's own entry, not the name of the family record, so a family
    // that exists but lacks this style is not found by it.
    for (const auto& [index, family] : TablesGet().families)
        if (family.styles[style].familyName == familyName && family.styles[style].style != FONT_STYLE_UNSET)
            return index;
    return 0;
}

std::uint32_t FontManagerFamilyFind(std::uint32_t familyIndex, TYUPOSTTFContainerStruct& out) {
    const FontTablesLock lock;
    const TYUPOSTTFContainerStruct* family = printcorefonts_manager::Family(familyIndex);
    if (family == nullptr) return FONT_RESULT_FAILED;
    // Hands out a copy, so the caller needs no lock to read the record. On failure out is left
    // unchanged.
    out = *family;
    return 0;
}

bool FontManagerHasFamily(std::uint32_t familyIndex) {
    const FontTablesLock lock;
    return printcorefonts_manager::Family(familyIndex) != nullptr;
}

CQnString FontManagerFamilyName(std::uint32_t familyIndex) {
    const FontTablesLock lock;
    const TYUPOSTTFContainerStruct* family = printcorefonts_manager::Family(familyIndex);
    return family != nullptr ? family->familyName : CQnString();
}

CQnString FontManagerStyleFile(std::uint32_t familyIndex, std::uint32_t style) {
    const FontTablesLock lock;
    const TYUPOSTTFContainerStruct* family = printcorefonts_manager::Family(familyIndex);
    if (family == nullptr || style >= FONT_STYLE_COUNT) return CQnString();
    return family->styles[style].ttfPath;
}

CQnString FontManagerStyleFileByName(const CQnString& familyName, std::uint32_t style) {
    // The two steps take the lock separately. That is enough because families keep their index for
    // the process.
    return FontManagerStyleFile(FontManagerFamilyByName(familyName, style), style);
}

std::uint32_t FontManagerHeightOf(std::uint32_t familyIndex, std::uint32_t style, std::uint32_t charsPerLine,
                                  std::uint32_t dotsPerLine) {
    const FontTablesLock lock;
    const TYUPOSTTFContainerStruct* family = printcorefonts_manager::Family(familyIndex);
    if (family == nullptr || style >= FONT_STYLE_COUNT) return 0;
    std::uint32_t height = 0;
    family->styles[style].heightMap.Get(FontLineKey(charsPerLine, dotsPerLine), height);
    return height;
}

std::uint16_t FontManagerFontNrOf(std::uint32_t familyIndex, std::uint32_t style, std::uint32_t charsPerLine,
                                  std::uint32_t dotsPerLine) {
    // Held over all steps so that height, number and the making of the font belong together; the
    // calls below take the lock again, which the recursive mutex allows.
    const FontTablesLock lock;
    if (familyIndex == 0) return 0;
    const std::uint32_t height = FontManagerHeightOf(familyIndex, style, charsPerLine, dotsPerLine);
    if (height == 0) return 0;
    std::uint16_t number = 0;
    // Uses the plain lookup and not FontManagerFontNrGet, which would give out a new number for a
    // variant that was never set up.
    if (FontNrMapFind(FontVariantKey(familyIndex, height, style), number) != 0) return 0;
    // The print that asks for the number needs the font: a variant the claim
    // registered is made now, and one that cannot be made has no number.
    return printcorefonts::VariantReady(number) ? number : 0;
}

CQnString FontManagerVariantNameOfHeight(std::uint32_t familyIndex, std::uint32_t style, std::uint32_t height) {
    const FontTablesLock lock;
    const TYUPOSTTFContainerStruct* family = printcorefonts_manager::Family(familyIndex);
    if (family == nullptr || style >= FONT_STYLE_COUNT) return CQnString();
    const TYUPOSTTFStyleStruct& entry = family->styles[style];
    // When several line widths share the height, the first in key order decides. The characters
    // per line fill the upper half of the key, so that is the narrowest line.
    for (const auto& [lineKey, h] : entry.heightMap) {
        if (h != height) continue;
        CQnString name;
        entry.nameMap.Get(lineKey, name);
        return name;
    }
    return CQnString();
}

CQnString FontManagerVariantNameFor(std::uint32_t* insthdl, std::uint32_t familyIndex, std::uint32_t style,
                                    std::uint32_t charsPerLine) {
    PrintcoreFontInstanceInfo info;
    PrintcoreFontHost* host = PrintcoreFontHostGet();
    // The order of the tests matters: insthdl is read only after both pointers are known not to be
    // null.
    if (insthdl == nullptr || host == nullptr || !host->InstanceInfo(*insthdl, info)) return CQnString();
    return FontManagerVariantNameOfHeight(familyIndex, style,
                                          FontManagerHeightOf(familyIndex, style, charsPerLine, info.dotsPerLine));
}

std::uint32_t FontManagerKeyOfFontNr(std::uint16_t fontNumber) {
    const FontTablesLock lock;
    // Numbers are the values of this map, so the lookup walks all of it. The 0 for "none" cannot
    // clash with a key, since family index 0 gets no number and real keys start at 65536.
    for (const auto& [key, number] : TablesGet().fontNumbers)
        if (number == fontNumber) return key;
    return 0;
}

std::uint32_t FontNrMapFind(std::uint32_t key, std::uint16_t& number) {
    const FontTablesLock lock;
    return TablesGet().fontNumbers.Get(key, number) == 0 ? 0 : FONT_RESULT_FAILED;
}

std::uint32_t FontCacheFind(std::uint32_t key, TYUPOSAllFontStruct& out) {
    const FontTablesLock lock;
    return TablesGet().cache.Get(key, out) == 0 ? 0 : FONT_RESULT_FAILED;
}

std::uint32_t FontCacheFindWrap(const std::pair<std::uint32_t, TYUPOSAllFontStruct*>& keyAndEntry) {
    if (keyAndEntry.second == nullptr) return FONT_RESULT_FAILED;
    return FontCacheFind(keyAndEntry.first, *keyAndEntry.second);
}

void FontCacheStore(const TYUPOSAllFontStruct& entry) {
    const FontTablesLock lock;
    auto& t = TablesGet();
    // The key comes from the entry's own fields, so an entry whose family, height or style was
    // changed is stored as another variant and the old one stays.
    const std::uint32_t key = FontVariantKey(entry.familyIndex, entry.height, entry.style);
    t.cache.Set(key, entry);
    // Storing an entry with an empty addedChars is what takes its variant off the completion list.
    if (entry.addedChars.IsEmpty()) {
        t.toComplete.erase(key);
    } else {
        t.toComplete.insert(key);
    }
}

// Takes no lock itself: one released on return would not protect the reference that the caller
// goes on using.
const CQnMap<std::uint32_t, TYUPOSAllFontStruct>& FontCacheTable() { return TablesGet().cache; }

std::vector<std::uint32_t> FontCacheKeysToComplete() {
    const FontTablesLock lock;
    const std::set<std::uint32_t>& keys = TablesGet().toComplete;
    // A copy, so that the caller can store completed entries, which changes the set, while going
    // through the keys.
    return {keys.begin(), keys.end()};
}

void FontAbsentAdd(std::uint32_t key, std::uint32_t code) {
    const FontTablesLock lock;
    // The first character of a variant creates its set; adding the same character twice changes
    // nothing.
    TablesGet().absent[key].insert(code);
}

bool FontAbsentHas(std::uint32_t key, std::uint32_t code) {
    const FontTablesLock lock;
    const auto& absent = TablesGet().absent;
    // Uses find because the index operator would create an empty set for each variant asked about.
    const auto it = absent.find(key);
    return it != absent.end() && it->second.count(code) != 0;
}

void FontAbsentClear() {
    const FontTablesLock lock;
    TablesGet().absent.clear();
}

void FontTablesReset() {
    const FontTablesLock lock;
    auto& t = TablesGet();
    t.absent.clear();
    t.families.RemoveAll();
    t.fontNumbers.RemoveAll();
    t.cache.RemoveAll();
    t.toComplete.clear();
    // The counter may go back only together with the cleared fontNumbers; otherwise 54 would be
    // given to a second variant.
    t.nextFontNumber = FONT_VARIANT_FIRST_NUMBER;
}
