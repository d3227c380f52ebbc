#include "printcore/engine/fonts/font_complete.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kel/gr/text/gr_text.h"
#include "printcore/engine/fonts/font_build.h"
#include "printcore/engine/fonts/font_host.h"
#include "printcore/engine/fonts/font_manager.h"
#include "printcore/engine/fonts/font_prepare.h"
#include "printcore/engine/records/engine_records.h"

namespace printcorefonts_complete {

// The printable ASCII class that every completed font carries.
constexpr const char* kPrintableAscii = "[ -~]";

bool Contains(const CQnString& text, std::uint32_t code) {
    bool found = false;
    printcorefonts::ForEachCodePoint(text, [&](std::uint32_t c) { found = found || c == code; });
    return found;
}

// The noted characters as pattern escapes ("&#x5B;"), so that "[", "]", "^",
// "-", ":" or "\" among them stay characters.
std::string EscapedPattern(const CQnString& added) {
    std::string pattern;
    char one[16];
    printcorefonts::ForEachCodePoint(added, [&](std::uint32_t c) {
        std::snprintf(one, sizeof(one), "&#x%X;", static_cast<unsigned>(c));
        pattern += one;
    });
    return pattern + kPrintableAscii;
}

bool FileExists(const CQnString& path) {
    struct stat st {};
    return !path.IsEmpty() && stat(path.GetText(), &st) == 0 && S_ISREG(st.st_mode);
}

// Extends the entry's cache file by its noted characters.
KelErr ExtendVariant(const TYUPOSAllFontStruct& e, std::uint8_t*& data, std::uint32_t& size,
                     std::vector<std::uint32_t>& missing) {
    data = nullptr;
    size = 0;
    TYfontBm* builder = nullptr;
    KelErr err = KelFontBmCreate(&builder);
    if (err) return err;
    err = KelFontBmFontNameSet(builder, e.variantHeightName.GetText());
    if (!err) {
        // Without the old glyphs the font is still made, from TrueType alone.
        const kov::BeneathFd cached = printcorefonts::CacheFileOpen(e.cachePath.GetText());
        if (cached.ok()) KelFontBmConvertFont(builder, printcorefonts::DescriptorPath(cached).c_str(), true);
        KelFontBmBearingFixSet(builder, static_cast<int>(e.bearingFix));
        KelFontBmHintingSet(builder, static_cast<int>(e.hinting));
        // The added glyphs are rendered at the variant's own size.
        err = KelFontBmSizeSet(builder, e.height, FONT_TT_UNIT_PIXEL, e.stretch, 0, 0);
    }
    printcorefonts::ForEachCodePoint(e.addedChars, [&](std::uint32_t c) {
        if (!err) err = KelFontBmCharAdd(builder, c);
    });
    if (!err)
        err = printcorefonts::ConvertFromTrueType(builder, e.ttfPath, e.style,
                                                  printcorefonts::FamilyUsesFallback(e.familyIndex), &missing);
    if (!err) err = printcorefonts::WriteCacheFile(builder, e.cachePath);
    if (!err) {
        printcorefonts::TraceF(4, "modified fontfile           : %s\n", e.cachePath.GetText());
        data = KelFontBmBinaryTake(builder, &size);
        if (data == nullptr) err = FONT_ERR_NO_MEMORY;
    }
    const KelErr disposeErr = KelFontBmDispose(builder);
    if (!err) err = disposeErr;
    if (err) {
        printcorefonts::FreeFontBinary(data);
        data = nullptr;
    }
    return err;
}

// Adds to the noted characters the presentation forms Arabic shaping may
// draw for a letter noted missing (its joining forms, an alef's ligatures
// with LAM) that the font lacks too: text output asks the font for them
// without noting them missing, so that a word would print unshaped until its
// forms had been printed on their own. A line prints the same whatever
// printed before it.
void NoteForms(std::uint32_t key, std::uint16_t number, std::uint32_t letter, CQnString& added) {
    std::uint32_t forms[GR_ARABIC_FORMS_MAX];
    const int count = GrArabicFormsOf(letter, forms);
    TYfontInfo info;
    if (count == 0 || FontInfoGet(&info, number) != 0) return;
    for (int i = 0; i < count; ++i) {
        const std::uint32_t form = forms[i];
        if (FontChrGet(&info, form, nullptr) != 0 && !FontAbsentHas(key, form) && !Contains(added, form))
            added += CQnChar(form);
    }
}

// Decimal digits only, at least one.
bool AllDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace printcorefonts_complete

bool ParseVariantHeightName(const CQnString& name, CQnString& family, std::uint32_t& style, std::uint32_t& height) {
    const std::string text = name.GetText();
    const auto h = text.rfind("_H");
    if (h == std::string::npos || !printcorefonts_complete::AllDigits(text.substr(h + 2))) return false;
    const std::string head = text.substr(0, h);
    const auto v = head.rfind("_V");
    if (v == std::string::npos || !printcorefonts_complete::AllDigits(head.substr(v + 2))) return false;
    family = head.substr(0, v).c_str();
    style = static_cast<std::uint32_t>(std::strtoul(head.c_str() + v + 2, nullptr, 10));
    height = static_cast<std::uint32_t>(std::strtoul(text.c_str() + h + 2, nullptr, 10));
    return true;
}

KelErr FontMissingCharCallback(int kind, KelErr, const TYfontCb* record) {
    PrintcoreFontHost* host = PrintcoreFontHostGet();
    if (host == nullptr || record == nullptr || record->font == nullptr) return 0;
    const std::uint32_t rendered = host->RenderedInstance();
    // Only characters missing during a first render are noted.
    if (kind != 2 || rendered == 0 || host->FontsCompleting(rendered) || host->SecondPass(rendered)) return 0;
    // Only here: other kinds come while the Kel font lock is held, which is
    // taken after this one.
    const FontTablesLock lock;
    std::uint16_t number = 0;
    if (KelFontHdrNrGet(record->font, &number) != 0) return 0;
    std::uint32_t key = FontManagerKeyOfFontNr(number);
    if (key == 0) return 0;
    const FontVariantKeyParts parts = FontVariantKeySplit(key);
    if (!printcorefonts_complete::FileExists(FontManagerStyleFile(parts.familyIndex, parts.style))) return 0;
    // The font data is opened through its table entry, which knows its size.
    const TYfontEntry* entry = FontEntryGet(nullptr, number);
    if (entry == nullptr || entry->data != record->font) return 0;
    TYfontBlk* font = nullptr;
    if (KelFontNew(&font) != 0) return 0;
    if (KelFontPtrSet(font, entry->data, entry->size) == 0 && KelFontOpen(font) == 0) {
        std::uint32_t fontNr = 0;
        const char* fontName = nullptr;
        CQnString family;
        std::uint32_t style = 0, height = 0;
        if (KelFontNrGet(font, &fontNr) == 0 && fontNr != 0) {
            key = FontManagerKeyOfFontNr(static_cast<std::uint16_t>(fontNr));
        } else if (KelFontNameGet(font, &fontName) == 0 && fontName != nullptr &&
                   ParseVariantHeightName(fontName, family, style, height)) {
            key = FontVariantKey(FontManagerFamilyByName(family, style), height, style);
        } else {
            key = 0;
        }
        TYUPOSAllFontStruct cached;
        const std::uint32_t code = record->chr;
        if (key != 0 && code != 0 && !FontAbsentHas(key, code) && FontCacheFind(key, cached) == 0 &&
            !printcorefonts_complete::Contains(cached.addedChars, code)) {
            cached.addedChars += CQnChar(code);
            printcorefonts_complete::NoteForms(key, number, code, cached.addedChars);
            FontCacheStore(cached);
        }
    }
    KelFontDispose(font);
    return 0;
}

std::uint32_t CompleteCachedFonts(std::uint32_t* insthdl, bool& recreated) {
    const FontTablesLock lock;
    PrintcoreFontHost* host = PrintcoreFontHostGet();
    const std::uint32_t handle = insthdl != nullptr ? *insthdl : 0;
    if (host != nullptr) host->FontsCompletingSet(handle, true);
    recreated = false;
    const std::vector<std::uint32_t> keys = FontCacheKeysToComplete();
    std::uint32_t result = 0;
    for (const std::uint32_t key : keys) {
        TYUPOSAllFontStruct entry;
        if (FontCacheFind(key, entry) != 0) continue;
        const CQnString pattern = printcorefonts_complete::EscapedPattern(entry.addedChars).c_str();
        std::uint8_t* data = nullptr;
        std::uint32_t size = 0;
        std::vector<std::uint32_t> missing;
        KelErr err;
        const bool cacheFile = printcorefonts::CacheFileExists(entry.cachePath.GetText());
        if (cacheFile && entry.extend) {
            err = printcorefonts_complete::ExtendVariant(entry, data, size, missing);
        } else {
            err = printcorefonts::BuildVariantFile(entry, pattern, data, size, &missing);
            if (!err && cacheFile) recreated = true;
        }
        // The new font replaces the old one only when it was made; otherwise
        // the old one stays with its noted characters.
        if (!err) err = printcorefonts::SwapInstalledFont(entry.fontNumber, data, size);
        if (err) {
            printcorefonts::Trace(2, "CompleteCachedFonts", entry.variantHeightName.GetText(),
                                  static_cast<std::uint32_t>(err));
            result = FONT_RESULT_FAILED;
            continue;
        }
        for (const std::uint32_t c : missing)
            if (printcorefonts_complete::Contains(entry.addedChars, c)) FontAbsentAdd(key, c);
        entry.addedChars = "";
        entry.extend = true;
        TYfontInfo info;
        entry.fontData = FontInfoGet(&info, entry.fontNumber) == 0 ? info.data : nullptr;
        FontCacheStore(entry);
    }
    if (host != nullptr) host->FontsCompletingSet(handle, false);
    return result;
}

std::int32_t PrintcoreExistsInTTFFont(std::uint32_t*, const CQnChar& character, const CQnString& familyName,
                                      bool& exists, CQnString& errorText) {
    exists = false;
    const CQnString file = FontManagerStyleFileByName(familyName, FONT_STYLE_REGULAR);
    if (file.IsEmpty()) return FONT_GLYPH_ILLEGAL;
    TYfontTt* tt = nullptr;
    KelErr err = KelFontTtCreate(&tt);
    if (!err) err = KelFontTtLoad(tt, file.GetText());
    const std::uint32_t code = character.GetCodePoint();
    std::uint32_t glyph = err ? 0 : KelFontTtCharIndexGet(tt, code);
    if (tt != nullptr) KelFontTtDispose(tt);
    if (err) return FONT_GLYPH_ILLEGAL;
    // A built-in family prints what its fallback faces hold, too.
    if (glyph == 0 && IsBuiltinFamilyName(familyName)) {
        for (const std::string& face : PrintcoreFontFallbackGet()) {
            TYfontTt* f = nullptr;
            if (KelFontTtCreate(&f) == 0 && KelFontTtLoad(f, face.c_str()) == 0) glyph = KelFontTtCharIndexGet(f, code);
            if (f != nullptr) KelFontTtDispose(f);
            if (glyph != 0) break;
        }
    }
    if (glyph != 0) {
        exists = true;
        return FONT_GLYPH_EXISTS;
    }
    printcorefonts::ReportError(2, "PrintcoreExistsInTTFFont", CQnString("Character does not exist in font ") + familyName,
                                errorText);
    return FONT_GLYPH_MISSING;
}
