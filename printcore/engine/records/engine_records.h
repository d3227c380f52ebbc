// Records of the print engine that framework containers hold by value: the
// font cache entry, the TrueType family and its styles, the bitmap slot and a
// user font read from XML.
#pragma once

#include <cstdint>

#include "quarn/qn_containers.h"
#include "quarn/qn_string.h"

// The font cache entry of one installed variant font.
struct TYUPOSAllFontStruct {
    CQnString ttfPath;             // TrueType file path
    CQnString cachePath;           // font cache folder + Kel font name + ".bin"
    CQnString variantHeightName;   // family_V<style>_H<height>
    CQnString familyVariantName;   // family_V<style>
    std::uint32_t style = 0;
    std::uint16_t fontNumber = 0;
    std::uint32_t familyIndex = 0;
    std::uint32_t height = 0;      // in dots
    std::uint32_t stretch = 0;     // width in percent (100 is unstretched)
    std::uint32_t hinting = 0;
    std::uint32_t bearingFix = 0;
    CQnString addedChars;          // characters the next completion adds
    const void* fontData = nullptr;  // installed font binary, owned by the Kel font table
    bool extend = true;            // a completion extends the cache file instead of recreating it
};

// One style of a TrueType family.
struct TYUPOSTTFStyleStruct {
    CQnString ttfPath;
    CQnString familyVariantName;
    CQnString familyName;
    // (characters per line << 32 | dots per line) to height, and to the variant-height name.
    CQnMap<std::uint64_t, std::uint32_t> heightMap;
    CQnMap<std::uint64_t, CQnString> nameMap;
    std::uint32_t style = 100;     // 100 while the entry is unset
};

// One TrueType family: its four styles (regular, bold, italic, bold italic).
struct TYUPOSTTFContainerStruct {
    TYUPOSTTFStyleStruct styles[4];
    std::uint32_t familyIndex = 0;
    CQnString familyName;
};

// One numbered bitmap slot; plain data copied as a whole.
struct TYUPOSIconStruct {
    char path[2048] = {};          // UTF-8; empty for a bitmap held in memory
    std::int32_t width = 0;
    std::int32_t alignment = -1;
    std::uint32_t type = 0;
};

// One user font of the XML font list.
struct LoadableFontDescription {
    struct Variant {
        std::int32_t hinting = 0;
        std::int32_t stretch = 0;
        std::int32_t limit = 0;
        std::int32_t hintingLimit = 0;
    };
    CQnString fileName;
    Variant variants[4];           // regular, bold, italic, bold italic
    std::uint32_t key = 0;
};
