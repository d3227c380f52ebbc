#include "printcore/engine/fonts/font_prepare.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "printcore/engine/fonts/font_build.h"
#include "printcore/engine/fonts/font_host.h"
#include "printcore/engine/fonts/font_manager.h"
#include "printcore/engine/records/engine_records.h"

namespace printcorefonts_prepare {

constexpr const char* kBuiltinFiles[3][2] = {
    {"simsunbm.ttf", "SimSunBM"}, {"arialunibm.ttf", "ArialUnicodeBM"}, {"andalmorbm.ttf", "AndaleMonoBM"}};
// The cache files of SimSunBM always carry page 0 and the GB 2312 characters.
constexpr const char* kSimSunPattern = "[:lw0:][:gb2312:]";
// The digits whose widest one decides whether a line of them fits.
constexpr char kMeasureDigits[] = "85402";
constexpr std::size_t kFamilyPartMax = 100;

// A TrueType context that keeps the size it was last given, so that the
// digits of one height are measured at one size setting.
struct SizedFace {
    TYfontTt* tt = nullptr;
    std::uint32_t height = 0, stretch = 0, hinting = ~0u;
    SizedFace() = default;
    SizedFace(const SizedFace&) = delete;
    SizedFace& operator=(const SizedFace&) = delete;
    ~SizedFace() {
        if (tt != nullptr) KelFontTtDispose(tt);
    }
};

// The glyph of code at a height: its bitmap's width and rows, its advance
// and, when asked, its left bearing (where its bitmap begins after the pen).
KelErr MeasureOn(SizedFace& face, std::uint32_t code, std::uint32_t height, std::uint32_t hinting,
                 std::uint32_t stretch, std::uint32_t& width, std::uint32_t& rows, std::uint32_t& advance,
                 std::int32_t* bearingX = nullptr) {
    width = rows = advance = 0;
    if (bearingX != nullptr) *bearingX = 0;
    const std::uint32_t glyph = KelFontTtCharIndexGet(face.tt, code);
    if (face.hinting != hinting) {
        KelFontTtHintingSet(face.tt, static_cast<int>(hinting));
        face.hinting = hinting;
    }
    if (face.height != height || face.stretch != stretch) {
        face.height = 0;
        const KelErr err = KelFontTtSizeSet(face.tt, height, FONT_TT_UNIT_PIXEL, stretch, 0, 0, nullptr, nullptr);
        if (err) return err;
        face.height = height;
        face.stretch = stretch;
    }
    KelErr err = KelFontTtGlyphLoad(face.tt, glyph);
    TYfontTtGlyph g{};
    if (!err) err = KelFontTtGlyphRender(face.tt, &g);
    if (err) return err;
    width = g.width;
    rows = g.rows;
    advance = g.horiAdvance > 0 ? static_cast<std::uint32_t>(g.horiAdvance) : 0;
    if (bearingX != nullptr) *bearingX = g.horiBearingX;
    return 0;
}

// The measuring state of one preparation: the loaded style file and the digit
// width found at each height, shared by the nine line widths.
struct HeightMeasurer {
    std::string ttfPath;
    std::uint32_t style = 0;
    SizedFace face;
    bool loaded = false;
    KelErr loadErr = 0;
    // (height, hinting, stretch) -> digit width, or -1 when the last digit failed.
    std::map<std::uint64_t, std::int64_t> digitWidths;

    KelErr Load(const CQnString& path, std::uint32_t styleOfFile) {
        if (loaded && ttfPath == path.GetText() && style == styleOfFile) return loadErr;
        digitWidths.clear();
        if (face.tt != nullptr) KelFontTtDispose(face.tt);
        face.tt = nullptr;
        face.height = face.stretch = 0;
        face.hinting = ~0u;
        ttfPath = path.GetText();
        style = styleOfFile;
        loaded = true;
        printcorefonts::Trace(4, "Creating...");
        loadErr = KelFontTtCreate(&face.tt);
        if (!loadErr) {
            printcorefonts::Trace(4, "KelFontTtLoadEx...");
            loadErr = KelFontTtLoadEx(face.tt, ttfPath.c_str(), 0, printcorefonts::TrueTypeStyleFlags(style));
        }
        return loadErr;
    }

    // The width of the widest digit at height; -1 when the last digit cannot be measured.
    std::int64_t DigitWidth(std::uint32_t height, std::uint32_t hinting, std::uint32_t stretch) {
        const std::uint64_t key = (std::uint64_t{height} << 40) | (std::uint64_t{hinting & 0xFF} << 32) | stretch;
        const auto known = digitWidths.find(key);
        if (known != digitWidths.end()) return known->second;
        std::uint32_t widest = 0;
        KelErr last = 0;
        for (const char* d = kMeasureDigits; *d != 0; ++d) {
            std::uint32_t w = 0, rows = 0, advance = 0;
            last = MeasureOn(face, static_cast<unsigned char>(*d), height, hinting, stretch, w, rows, advance);
            const std::uint32_t taken = w > widest ? w : advance;
            if (taken > widest) widest = taken;
        }
        const std::int64_t result = last ? -1 : static_cast<std::int64_t>(widest);
        digitWidths[key] = result;
        return result;
    }

    // The pitch of a line of digits at height (their widest advance) and
    // how far a digit's ink reaches from its pen position (its left bearing
    // and bitmap: a leaning style reaches past its advance); false when a
    // digit cannot be measured.
    bool DigitPitch(std::uint32_t height, std::uint32_t hinting, std::uint32_t stretch, std::uint32_t& pitch,
                    std::int64_t& reach) {
        pitch = 0;
        reach = 0;
        for (const char* d = kMeasureDigits; *d != 0; ++d) {
            std::uint32_t w = 0, rows = 0, advance = 0;
            std::int32_t bearing = 0;
            if (MeasureOn(face, static_cast<unsigned char>(*d), height, hinting, stretch, w, rows, advance,
                          &bearing) != 0)
                return false;
            if (advance > pitch) pitch = advance;
            if (bearing + static_cast<std::int64_t>(w) > reach) reach = bearing + static_cast<std::int64_t>(w);
        }
        return true;
    }
};

// 1 to 3 for a family registered under a built-in family's name, else 0.
std::uint32_t BuiltinFamilyNumber(std::uint32_t familyIndex) {
    const CQnString name = FontManagerFamilyName(familyIndex);
    for (std::uint32_t n = 0; n < 3; ++n)
        if (std::strcmp(name.GetText(), kBuiltinFiles[n][1]) == 0) return n + 1;
    return 0;
}

// Lowers a height from the table until a line of charsPerLine digits of the
// family's style file fits dotsPerLine (their pitch times their number, and
// the last digit's ink, from its pen position on, inside the line). A height that fits stays; a file
// that cannot be measured keeps the table's height.
void FitBuiltinHeight(std::uint32_t familyIndex, std::uint32_t style, std::uint32_t charsPerLine,
                      std::uint32_t dotsPerLine, std::uint32_t& height, std::uint32_t hinting,
                      std::uint32_t limitHeight, std::uint32_t hintingBelowLimit, std::uint32_t stretch,
                      HeightMeasurer& measurer) {
    const CQnString file = FontManagerStyleFile(familyIndex, style);
    if (file.IsEmpty() || measurer.Load(file, style) != 0) return;
    bool failed = false;
    const auto fits = [&](std::uint32_t h) {
        std::uint32_t pitch = 0;
        std::int64_t reach = 0;
        if (!measurer.DigitPitch(h, h < limitHeight ? hintingBelowLimit : hinting, stretch, pitch, reach)) {
            failed = true;
            return false;
        }
        const std::int64_t chars = charsPerLine == 0 ? 1 : charsPerLine;
        return chars * pitch <= dotsPerLine && (chars - 1) * pitch + reach <= dotsPerLine;
    };
    std::uint32_t h = height < FONT_MEASURE_HEIGHT_MIN ? FONT_MEASURE_HEIGHT_MIN
                      : height > FONT_MEASURE_HEIGHT_MAX ? FONT_MEASURE_HEIGHT_MAX
                                                         : height;
    if (fits(h)) {
        height = h;
        return;
    }
    while (!failed && h > FONT_MEASURE_HEIGHT_MIN) {
        --h;
        if (fits(h)) break;
    }
    if (!failed) height = h;
}

std::uint32_t CalculateHeight(std::uint32_t familyIndex, std::uint32_t style, std::uint32_t charsPerLine,
                              std::uint32_t dotsPerLine, std::uint32_t& height, std::uint32_t hinting, bool& learned,
                              std::uint32_t limitHeight, std::uint32_t hintingBelowLimit, std::uint32_t stretch,
                              PrintcoreLearnedHeights* learnedHeights, HeightMeasurer& measurer) {
    printcorefonts::TraceF(
        4, "Entering.. PrintcoreCalculateHeightFromWidthAndFontBase fidx:%lu,v:%u,cpl:%lu,dpl:%lu,h:%lu,hm:%d,sw:%d",
        static_cast<unsigned long>(familyIndex), style, static_cast<unsigned long>(charsPerLine),
        static_cast<unsigned long>(dotsPerLine), static_cast<unsigned long>(height), static_cast<int>(hinting),
        static_cast<int>(stretch));
    const std::uint32_t learnedKey = style * 256 + charsPerLine;
    height = 0;
    // The table holds the built-in families under their own numbers 1 to 3,
    // which are their indices when they are registered first, as the engine does.
    const std::uint32_t builtin = BuiltinFamilyNumber(familyIndex);
    if (builtin != 0 && (dotsPerLine == 432 || dotsPerLine == 512 || dotsPerLine == 576 || dotsPerLine == 640)) {
        height = BuiltinHeightLookup(HeightTableKey(builtin, style, stretch, charsPerLine, dotsPerLine));
    } else if (learnedHeights != nullptr) {
        learnedHeights->Get(learnedKey, height);
        // A height the engine can never have learned is measured again.
        if (height < FONT_LEARNED_HEIGHT_MIN || height > FONT_LEARNED_HEIGHT_MAX) height = 0;
    }
    if (height != 0 && builtin != 0) {
        // The table's heights were made for other faces than the ones in the
        // fonts folder: a height at which the face's digits overrun the line
        // is lowered until the line holds them.
        FitBuiltinHeight(familyIndex, style, charsPerLine, dotsPerLine, height, hinting, limitHeight,
                         hintingBelowLimit, stretch, measurer);
    }
    if (height != 0) {
        printcorefonts::Trace(4, "found height");
        printcorefonts::Trace(4, "Leaving.. PrintcoreCalculateHeightFromWidthAndFontBase");
        return 0;
    }
    height = FONT_MEASURE_HEIGHT_MIN;
    const CQnString file = FontManagerStyleFile(familyIndex, style);
    if (file.IsEmpty()) {
        printcorefonts::Trace(4, "Leaving.. PrintcoreCalculateHeightFromWidthAndFontBase", "", FONT_RESULT_FAILED);
        return FONT_RESULT_FAILED;
    }
    const KelErr loadErr = measurer.Load(file, style);
    if (loadErr) {
        char message[160];
        std::snprintf(message, sizeof(message),
                      "Leaving.. PrintcoreCalculateHeightFromWidthAndFontBase Error in KelFontTtLoadEx %d", loadErr);
        printcorefonts::Trace(2, message, file.GetText());
        return FONT_RESULT_FAILED;
    }
    for (std::uint32_t i = FONT_MEASURE_HEIGHT_MIN; i <= FONT_MEASURE_HEIGHT_MAX; ++i) {
        const std::uint32_t hint = i < limitHeight ? hintingBelowLimit : hinting;
        const std::int64_t digitWidth = measurer.DigitWidth(i, hint, stretch);
        if (digitWidth < 0) {
            printcorefonts::Trace(4, "Leaving.. PrintcoreCalculateHeightFromWidthAndFontBase", "",
                                  FONT_RESULT_FAILED);
            return FONT_RESULT_FAILED;
        }
        if (std::uint64_t{charsPerLine} * static_cast<std::uint64_t>(digitWidth) > dotsPerLine) break;
        height = i;
    }
    if (learnedHeights != nullptr) {
        learnedHeights->Set(learnedKey, height);
        learned = true;
        printcorefonts::Trace(3, "Learned new height");
    }
    printcorefonts::Trace(4, "Leaving.. PrintcoreCalculateHeightFromWidthAndFontBase");
    return 0;
}

// Makes the family part of a cache file name safe: [A-Za-z0-9 ._-], no leading ".".
std::string SafeNamePart(const char* text) {
    std::string out;
    for (const char* p = text; *p != 0 && out.size() < kFamilyPartMax; ++p) {
        const char c = *p;
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                        c == '.' || c == '_' || c == '-';
        out += ok ? c : '_';
    }
    if (!out.empty() && out[0] == '.') out[0] = '_';
    return out;
}

// Builds the variant from TrueType into a new builder (nothing is installed).
KelErr BuildVariant(const TYUPOSAllFontStruct& e, const CQnString& pattern, TYfontBm*& builder,
                    std::vector<std::uint32_t>* missing) {
    builder = nullptr;
    KelErr err = KelFontBmCreate(&builder);
    if (err) return err;
    KelFontBmBearingFixSet(builder, static_cast<int>(e.bearingFix));
    KelFontBmHintingSet(builder, static_cast<int>(e.hinting));
    printcorefonts::TraceF(4, "creating fontcache %s for height %lu\n", e.familyVariantName.GetText(),
                           static_cast<unsigned long>(e.height));
    err = KelFontBmSizeSet(builder, e.height, FONT_TT_UNIT_PIXEL, e.stretch, 0, 0);
    if (!err && !pattern.IsEmpty()) {
        const bool simSun = std::strstr(e.cachePath.GetText(), "SimSunBM") != nullptr;
        err = KelFontBmCharsetSet(builder, simSun ? kSimSunPattern : pattern.GetText());
    }
    if (!err) err = KelFontBmFamilyNameSet(builder, e.familyVariantName.GetText());
    if (!err) err = KelFontBmFontNrSet(builder, e.fontNumber);
    if (!err) err = KelFontBmFontNameSet(builder, e.variantHeightName.GetText());
    if (!err) err = printcorefonts::ConvertFromTrueType(builder, e.ttfPath, e.style,
                                                         printcorefonts::FamilyUsesFallback(e.familyIndex), missing);
    if (!err) {
        printcorefonts::TraceF(4, "created familyname         : %s\n", e.familyVariantName.GetText());
        printcorefonts::TraceF(4, "created fontname           : %s\n", e.variantHeightName.GetText());
    }
    return err;
}

// The cache entry of one variant (its font not installed).
TYUPOSAllFontStruct VariantEntry(const CQnString& ttfPath, std::uint32_t height, const CQnString& familyVariantName,
                                 const CQnString& variantHeightName, std::uint32_t style, std::uint32_t bearingFix,
                                 std::uint32_t hinting, std::uint32_t stretch, std::uint16_t fontNumber,
                                 std::uint32_t familyIndex) {
    TYUPOSAllFontStruct entry;
    entry.ttfPath = ttfPath;
    entry.cachePath = FontCacheFilePath(familyVariantName, height);
    entry.variantHeightName = variantHeightName;
    entry.familyVariantName = familyVariantName;
    entry.style = style;
    entry.fontNumber = fontNumber;
    entry.familyIndex = familyIndex;
    entry.height = height;
    entry.stretch = stretch;
    entry.hinting = hinting;
    entry.bearingFix = bearingFix;
    return entry;
}

// Variants registered at a claim and not installed yet: font number to the
// character pattern they are built with. Read and written with the font
// tables' lock held.
std::map<std::uint16_t, std::string>& PendingVariants() {
    static auto* pending = new std::map<std::uint16_t, std::string>;  // lives for the process
    return *pending;
}
// Registered variants that could not be made at their first use.
std::set<std::uint16_t>& FailedVariants() {
    static auto* failed = new std::set<std::uint16_t>;  // lives for the process
    return *failed;
}

// Installs a pending variant at its first use, as the claim would have done:
// from its cache file, else built from TrueType (and its cache file written).
// A variant that fails is traced and left out until the next claim
// registers it again; its number stays uninstalled, so the text that needs
// it fails as with a font that was never made.
KelErr InstallPendingVariant(std::uint16_t number, const char* name) {
    const FontTablesLock lock;
    auto& pending = PendingVariants();
    if (number == 0 && name != nullptr) {
        // By name: the variant whose name the font will carry.
        for (const auto& [n, pattern] : pending) {
            TYUPOSAllFontStruct entry;
            if (FontCacheFind(FontManagerKeyOfFontNr(n), entry) == 0 &&
                strcasecmp(entry.variantHeightName.GetText(), name) == 0) {
                number = n;
                break;
            }
        }
    }
    const auto it = pending.find(number);
    if (it == pending.end()) return FONT_ERR_INVALID;
    const CQnString pattern = it->second.c_str();
    pending.erase(it);
    TYUPOSAllFontStruct e;
    if (FontCacheFind(FontManagerKeyOfFontNr(number), e) != 0) return FONT_ERR_INVALID;
    printcorefonts::Trace(4, "installing font at its first use", e.variantHeightName.GetText());
    const KelErr err = PrintcoreFontCreate(e.ttfPath, e.height, pattern, e.familyVariantName, e.variantHeightName,
                                           e.style, e.bearingFix, e.hinting, e.stretch, number, e.familyIndex, 0,
                                           false);
    if (err) {
        printcorefonts::Trace(2, "font not made at its first use", e.variantHeightName.GetText(), err);
        FailedVariants().insert(number);
        // As a claim that could not make it: its line widths have no font.
        FontManagerForgetHeight(e.familyIndex, e.style, e.height);
    }
    return err;
}

// Registers one variant under its number for its first use: its cache entry
// (not installed) and its pattern. A cache file that a newly learned height
// made stale is removed now. Without a cache file the TrueType file must
// load, as it must for a build (the claim fails the style then, as before).
KelErr RegisterVariant(const TYUPOSAllFontStruct& entry, const CQnString& pattern, bool learned,
                       HeightMeasurer& measurer) {
    using printcorefonts::Trace;
    Trace(4, entry.variantHeightName.GetText(), entry.cachePath.GetText());
    if (FontEntryGet(nullptr, entry.fontNumber) != nullptr) {
        Trace(3, "Leaving.. PrintcoreFontCreate, already installed");
        return 0;
    }
    const std::string cacheFile = entry.cachePath.GetText();
    if (learned) {
        Trace(4, "force delete cache file", cacheFile.c_str());
        printcorefonts::CacheFileRemove(cacheFile);
    }
    if (!printcorefonts::CacheFileExists(cacheFile)) {
        const KelErr loadErr = measurer.Load(entry.ttfPath, entry.style);
        if (loadErr) {
            Trace(2, "font file not readable", entry.ttfPath.GetText(), loadErr);
            return loadErr;
        }
    }
    FontCacheStore(entry);
    FailedVariants().erase(entry.fontNumber);
    PendingVariants()[entry.fontNumber] = pattern.GetText();
    FontProviderSet(InstallPendingVariant);
    return 0;
}

}  // namespace printcorefonts_prepare

namespace printcorefonts {

bool VariantReady(std::uint16_t number) {
    const FontTablesLock lock;
    if (printcorefonts_prepare::PendingVariants().count(number) != 0)
        return printcorefonts_prepare::InstallPendingVariant(number, nullptr) == 0;
    return printcorefonts_prepare::FailedVariants().count(number) == 0;
}

KelErr BuildVariantFile(const TYUPOSAllFontStruct& entry, const CQnString& pattern, std::uint8_t*& data,
                        std::uint32_t& size, std::vector<std::uint32_t>* missing) {
    data = nullptr;
    size = 0;
    TYfontBm* builder = nullptr;
    KelErr err = printcorefonts_prepare::BuildVariant(entry, pattern, builder, missing);
    if (!err) err = WriteCacheFile(builder, entry.cachePath);
    if (!err) {
        TraceF(4, "created fontfile           : %s\n", entry.cachePath.GetText());
        data = KelFontBmBinaryTake(builder, &size);
        if (data == nullptr) err = FONT_ERR_NO_MEMORY;
    }
    if (builder != nullptr) {
        const KelErr disposeErr = KelFontBmDispose(builder);
        if (!err) err = disposeErr;
    }
    if (err) {
        FreeFontBinary(data);
        data = nullptr;
    }
    return err;
}

}  // namespace printcorefonts

bool IsBuiltinFamilyName(const CQnString& familyName) {
    for (const auto& file : printcorefonts_prepare::kBuiltinFiles)
        if (familyName == CQnString(file[1])) return true;
    return false;
}

KelErr FamilyNameOfFontFile(const CQnString& path, CQnString& familyName) {
    for (const auto& file : printcorefonts_prepare::kBuiltinFiles)
        if (std::strstr(path.GetText(), file[0]) != nullptr) {
            familyName = file[1];
            return 0;
        }
    TYfontTt* tt = nullptr;
    KelErr err = KelFontTtCreate(&tt);
    if (!err) err = KelFontTtLoad(tt, path.GetText());
    if (!err) {
        const char* name = KelFontTtNameGet(tt);
        familyName = name != nullptr ? name : "";
    }
    if (tt != nullptr) KelFontTtDispose(tt);
    return err;
}

CQnString FontCacheFilePath(const CQnString& familyVariantName, std::uint32_t height) {
    char name[256];
    const std::string family = printcorefonts_prepare::SafeNamePart(familyVariantName.GetText());
    KelFontNameBuildEx(name, sizeof(name), 0, "DUN", family.c_str(), 0, -1, 0, static_cast<std::int32_t>(height), 0, -1,
                       -1, -1);
    char file[FONT_NAME_MAX + 8];
    std::snprintf(file, sizeof(file), "%s.bin", name);
    return PrintcoreFontFoldersGet().fontCache + file;
}

KelErr MeasureGlyphWidth(std::uint32_t familyIndex, std::uint32_t*, TYfontTt* context, std::uint32_t style,
                         std::uint32_t codePoint, std::uint32_t height, std::uint32_t& bitmapWidth,
                         std::uint32_t& bitmapRows, std::uint32_t& advance, std::uint32_t hinting,
                         std::uint32_t stretch) {
    bitmapWidth = bitmapRows = advance = 0;
    if (FontManagerStyleFile(familyIndex, style).IsEmpty() || context == nullptr) return FONT_ERR_PARAM;
    printcorefonts_prepare::SizedFace face;
    face.tt = context;
    const KelErr err = printcorefonts_prepare::MeasureOn(face, codePoint, height, hinting, stretch, bitmapWidth,
                                                         bitmapRows, advance);
    face.tt = nullptr;  // the caller's context
    return err;
}

std::uint32_t PrintcoreCalculateHeightFromWidthAndFontBase(
    std::uint32_t*, std::uint32_t familyIndex, std::uint32_t style, std::uint32_t charsPerLine,
    std::uint32_t dotsPerLine, std::uint32_t& height, std::uint32_t hinting, CQnString&, bool& learned,
    std::uint32_t limitHeight, std::uint32_t hintingBelowLimit, std::uint32_t stretch,
    PrintcoreLearnedHeights* learnedHeights) {
    printcorefonts_prepare::HeightMeasurer measurer;
    return printcorefonts_prepare::CalculateHeight(familyIndex, style, charsPerLine, dotsPerLine, height, hinting,
                                                   learned, limitHeight, hintingBelowLimit, stretch, learnedHeights,
                                                   measurer);
}

KelErr PrintcoreFontCreate(const CQnString& ttfPath, std::uint32_t height, const CQnString& pattern,
                           const CQnString& familyVariantName, const CQnString& variantHeightName,
                           std::uint32_t style, std::uint32_t bearingFix, std::uint32_t hinting, std::uint32_t stretch,
                           std::uint16_t fontNumber, std::uint32_t familyIndex, std::uint32_t, bool learned) {
    using printcorefonts::Trace;
    Trace(3, "Entering.. PrintcoreFontCreate", PrintcoreFontFoldersGet().fontCache.GetText());
    TYUPOSAllFontStruct entry = printcorefonts_prepare::VariantEntry(
        ttfPath, height, familyVariantName, variantHeightName, style, bearingFix, hinting, stretch, fontNumber,
        familyIndex);
    Trace(4, variantHeightName.GetText(), entry.cachePath.GetText());

    if (FontEntryGet(nullptr, fontNumber) != nullptr) {
        Trace(3, "Leaving.. PrintcoreFontCreate, already installed");
        return 0;
    }
    Trace(4, "try to render from ttf");
    const std::string cacheFile = entry.cachePath.GetText();
    if (learned) {
        Trace(4, "force delete cache file", cacheFile.c_str());
        printcorefonts::CacheFileRemove(cacheFile);
    }
    // Only a plain file of the cache folder is read; a link counts as missing.
    KelErr err = printcorefonts::CacheFileInstall(fontNumber, cacheFile);
    Trace(4, "FontFileInstall", cacheFile.c_str(), static_cast<std::uint32_t>(err), 4);
    if (err) {
        Trace(4, "bitmap font not available in cache");
        std::uint8_t* data = nullptr;
        std::uint32_t size = 0;
        err = printcorefonts::BuildVariantFile(entry, pattern, data, size);
        if (!err) {
            err = FontInstall(fontNumber, FONT_FLAG_OWNED, nullptr, data, size);
            if (err) printcorefonts::FreeFontBinary(data);
        }
        if (!err) printcorefonts::TraceF(4, "installed %s to %d\n", variantHeightName.GetText(), fontNumber);
    }
    const TYfontEntry* installed = err ? nullptr : FontEntryGet(nullptr, fontNumber);
    if (installed != nullptr) {
        entry.fontData = installed->data;
        FontCacheStore(entry);
    }
    Trace(3, "Leaving.. PrintcoreFontCreate", "", static_cast<std::uint32_t>(err));
    return err;
}

std::uint32_t PrintcorePrepareFont(std::uint32_t* insthdl, const CQnString& ttfPath, const CQnString& pattern,
                                   std::uint32_t style, std::uint32_t bearingFix, std::uint32_t hinting,
                                   CQnString& errorText, bool& learned, std::uint32_t stretch,
                                   std::uint32_t limitHeight, std::uint32_t hintingBelowLimit,
                                   PrintcoreLearnedHeights* learnedHeights) {
    using printcorefonts::Trace;
    printcorefonts::TraceF(3, "Entering.. PrintcorePrepareFont V:%d,%s", static_cast<int>(style), ttfPath.GetText());
    const FontTablesLock lock;
    PrintcoreFontInstanceInfo instance;
    PrintcoreFontHost* host = PrintcoreFontHostGet();
    if (insthdl == nullptr || host == nullptr || !host->InstanceInfo(*insthdl, instance) || style >= FONT_STYLE_COUNT) {
        Trace(3, "Leaving.. PrintcorePrepareFont", "", FONT_RESULT_FAILED);
        return FONT_RESULT_FAILED;
    }
    CQnString family;
    const KelErr nameErr = FamilyNameOfFontFile(ttfPath, family);
    if (nameErr) {
        Trace(2, "Leaving.. PrintcorePrepareFont", ttfPath.GetText(), nameErr);
        return nameErr;
    }
    const CQnString familyVariant = FamilyVariantName(family, style);
    std::uint32_t familyIndex = 0;
    std::uint32_t result = FontManagerRegisterStyle(ttfPath, style, family, familyVariant, familyIndex);
    printcorefonts_prepare::HeightMeasurer measurer;
    for (int w = 0; result == 0 && w < PRINTCORE_LINE_WIDTHS; ++w) {
        const std::uint32_t chars = instance.lineChars[w];
        if (chars == 0) continue;  // no line width in this slot
        std::uint32_t height = 0;
        result = printcorefonts_prepare::CalculateHeight(familyIndex, style, chars, instance.dotsPerLine, height,
                                                         hinting, learned, limitHeight, hintingBelowLimit, stretch,
                                                         learnedHeights, measurer);
        if (result) break;
        const CQnString name = VariantHeightName(family, style, height);
        const std::uint16_t number = FontManagerFontNrGet(familyIndex, style, height);
        if (number == 0) {
            result = FONT_RESULT_FAILED;
            break;
        }
        Trace(4, "Added font.", name.GetText());
        const TYUPOSAllFontStruct entry = printcorefonts_prepare::VariantEntry(
            ttfPath, height, familyVariant, name, style, bearingFix,
            height < limitHeight ? hintingBelowLimit : hinting, stretch, number, familyIndex);
        // The font itself is made when a print first needs it (InstallPendingVariant).
        result = printcorefonts_prepare::RegisterVariant(entry, pattern, learned, measurer);
        if (result) break;
        result = FontManagerAddVariant(familyIndex, style, chars, instance.dotsPerLine, height, name);
    }
    (void)errorText;
    Trace(3, "Leaving.. PrintcorePrepareFont", "", result);
    return result;
}
