// The user-font list "dunloadfonts.xml" (TrueType files with the rendering
// settings of each style) and the learned heights "varianttoheight.xml"
// (heights that font preparation found by measuring, kept across starts).
// Files above 1 MiB are refused unparsed; every read goes through the
// framework's XML model.
#pragma once

#include <cstdint>

#include "printcore/engine/records/engine_records.h"
#include "quarn/qn_containers.h"
#include "quarn/qn_string.h"

class CQnXmlDomElement;

// Font key -> (style * 256 + characters per line -> height).
using PrintcoreLearnedHeightsMap = CQnMap<std::uint32_t, CQnMap<std::uint32_t, std::uint32_t>>;

constexpr const char* USER_FONT_LIST_FILE = "dunloadfonts.xml";
constexpr const char* LEARNED_HEIGHTS_FILE = "varianttoheight.xml";
constexpr std::uint64_t FONT_XML_FILE_MAX = 1024 * 1024;

// The width class of a head width in a font key: 432 -> 0, 576 -> 1, 512 -> 3, others 2.
std::uint32_t UserFontWidthClass(std::uint32_t dotsPerLine);
// The key of the n-th valid font (from 4) of a list read for a head width.
std::uint32_t UserFontKey(std::uint32_t number, std::uint32_t dotsPerLine, const LoadableFontDescription& font);

class CXmlLoadFont {
public:
    CXmlLoadFont() = default;
    virtual ~CXmlLoadFont() = default;
    // Appends every valid font with its key; true when at least one valid font was read.
    virtual bool LoadFontList(const CQnString& path, std::uint32_t dotsPerLine, CQnList<LoadableFontDescription>& list);
    // Adds or replaces one entry per element; false at the first malformed
    // element (entries read before stay). A missing, unreadable, oversized or
    // root-less file reads as empty (true).
    virtual bool LoadLearnedHeights(const CQnString& path, PrintcoreLearnedHeightsMap& heights);
    // Writes the file through a temporary file; false when that fails.
    virtual bool SaveLearnedHeights(const CQnString& path, const PrintcoreLearnedHeightsMap& heights);
    // Removes every entry of the same font position and width class (top 9 bits of the key).
    virtual void ForgetLearnedHeights(std::uint32_t fontKey, PrintcoreLearnedHeightsMap& heights);
    virtual bool ReadFont(CQnXmlDomElement* element, LoadableFontDescription& out);
    // The four values in the order hinting, stretch, limit, hintinglimit.
    virtual bool ReadStyle(CQnXmlDomElement* element, LoadableFontDescription::Variant& out);
};
