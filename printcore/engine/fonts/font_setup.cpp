/*
 * Feeds TrueType files, one style at a time, to PrintcorePrepareFont and counts the calls that
 * return non-zero. The built-in pass takes its settings from a constant table. The user pass takes
 * them from the XML list and carries one height map per font through that font's four styles.
 * Those maps are read from the font cache folder before the loop and written back at most once
 * after it. Both passes keep a FontTablesLock object alive for their whole run.
 */
#include "printcore/engine/fonts/font_setup.h"

#include <cstring>

#include "printcore/engine/fonts/font_host.h"
#include "printcore/engine/fonts/font_manager.h"
#include "printcore/engine/fonts/font_prepare.h"
#include "printcore/engine/fonts/xml_load_font.h"

namespace printcorefonts_setup {

// Style settings: hinting, stretch in percent, limit height, hinting below the limit.
struct StyleSettings {
    // The table below fills these by position, so reordering them would silently swap settings:
    // {1, 100, 22, 3} means hinting 1, stretch 100, limit height 22, hinting 3 below it.
    std::uint32_t hinting, stretch, limit, hintingBelowLimit;
};
struct BuiltinFamily {
    const char* file;
    StyleSettings styles[4];
};
constexpr BuiltinFamily kBuiltinFamilies[3] = {
    {"simsunbm.ttf", {{0, 100, 0, 0}, {3, 100, 0, 0}, {0, 100, 0, 0}, {3, 100, 0, 0}}},
    {"arialunibm.ttf", {{0, 100, 0, 0}, {1, 100, 22, 3}, {1, 100, 18, 0}, {1, 100, 16, 0}}},
    {"andalmorbm.ttf", {{0, 75, 0, 0}, {3, 75, 25, 0}, {0, 75, 0, 0}, {3, 75, 25, 0}}},
};
// Indexed by style number, so the order must stay 0 regular, 1 bold, 2 italic, 3 bold italic.
constexpr const char* kPreparedTexts[4] = {"Regular prepared", "Bold prepared", "Italic prepared",
                                           "Bold italic prepared"};

void TracePrepared(std::uint32_t style, const CQnString& file, std::uint32_t result) {
    printcorefonts::Trace(4, kPreparedTexts[style], file.GetText(), result, 2);
}

}  // namespace printcorefonts_setup

std::uint32_t PrintcorePrepareBuiltinFonts(std::uint32_t* insthdl) {
    const FontTablesLock lock;
    std::uint32_t failed = 0;
    for (const auto& family : printcorefonts_setup::kBuiltinFamilies) {
        const CQnString file = PrintcoreFontFoldersGet().fonts + family.file;
        for (std::uint32_t style = 0; style < 4; ++style) {
            const auto& s = family.styles[style];
            CQnString errorText;
            bool learned = false;
            // Null for the learned heights: this pass keeps none, and the learned flag is not read
            // afterwards.
            const std::uint32_t result =
                PrintcorePrepareFont(insthdl, file, BUILTIN_FONT_PATTERN, style, 0, s.hinting, errorText, learned,
                                     s.stretch, s.limit, s.hintingBelowLimit, nullptr);
            printcorefonts_setup::TracePrepared(style, file, result);
            failed += result != 0 ? 1 : 0;
        }
    }
    return failed;
}

std::uint32_t PrintcorePrepareUserFonts(std::uint32_t* insthdl) {
    using printcorefonts::Trace;
    const FontTablesLock lock;
    PrintcoreFontInstanceInfo instance;
    PrintcoreFontHost* host = PrintcoreFontHostGet();
    // The null tests come first because the last test dereferences both pointers. Returning 0 here
    // means that no style was tried.
    if (insthdl == nullptr || host == nullptr || !host->InstanceInfo(*insthdl, instance)) return 0;
    const PrintcoreFontFolders& folders = PrintcoreFontFoldersGet();
    CXmlLoadFont reader;
    CQnList<LoadableFontDescription> fonts;
    if (!reader.LoadFontList(folders.userFonts + USER_FONT_LIST_FILE, instance.dotsPerLine, fonts)) return 0;
    Trace(3, "Loaded dunloadfonts.xml XML file to load user fonts ");
    PrintcoreLearnedHeightsMap heights;
    const CQnString heightsFile = folders.fontCache + LEARNED_HEIGHTS_FILE;
    // Leaving before the loop also means that a malformed file is not overwritten by the save at
    // the end.
    if (!reader.LoadLearnedHeights(heightsFile, heights)) {
        Trace(2, "Corrupted file varianttoheight.xml");
        return 0;
    }
    std::uint32_t failed = 0;
    bool learnedAny = false;
    for (const LoadableFontDescription& font : fonts) {
        const char* name = font.fileName.GetText();
        // A name holding a slash or backslash is taken as a complete path; a bare "a.ttf" is
        // looked up in the user-font folder.
        const CQnString file = (std::strpbrk(name, "/\\") != nullptr) ? font.fileName : folders.userFonts + name;
        Trace(3, "Try to render", file.GetText());
        PrintcoreLearnedHeights learnedHeights;
        heights.Get(font.key, learnedHeights);
        if (learnedHeights.IsEmpty()) {
            Trace(3, "A new variant to learn the fontcache");
            reader.ForgetLearnedHeights(font.key, heights);
        }
        bool learned = false;
        for (std::uint32_t style = 0; style < 4; ++style) {
            const LoadableFontDescription::Variant& v = font.variants[style];
            CQnString errorText;
            const std::uint32_t result = PrintcorePrepareFont(
                insthdl, file, USER_FONT_PATTERN, style, 0, static_cast<std::uint32_t>(v.hinting), errorText,
                learned, static_cast<std::uint32_t>(v.stretch), static_cast<std::uint32_t>(v.limit),
                static_cast<std::uint32_t>(v.hintingLimit), &learnedHeights);
            printcorefonts_setup::TracePrepared(style, file, result);
            failed += result != 0 ? 1 : 0;
        }
        // Stored even if a style failed, so heights learned by the font's other styles are kept.
        heights.Set(font.key, learnedHeights);
        learnedAny = learnedAny || learned;
    }
    if (learnedAny && reader.SaveLearnedHeights(heightsFile, heights)) Trace(3, "Save new learned variant");
    return failed;
}
