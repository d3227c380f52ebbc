// Font preparation: heights from the table and by measuring, variant fonts
// built from TrueType and installed from their cache files, learned heights,
// cache file names and what a hostile family name or a planted link can do.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "kel/gr/gr.h"
#include "kel/gr/tests/gr_test_canvas.h"
#include "kel/gr/text/gr_text.h"
#include "printcore/engine/fonts/font_build.h"
#include "printcore/engine/fonts/font_manager.h"
#include "printcore/engine/fonts/font_prepare.h"
#include "printcore/engine/fonts/font_setup.h"
#include "printcore/engine/fonts/tests/font_test_env.h"

namespace {

using fonttestenv::FontEnv;

class FontPrepare : public FontEnv {
protected:
    // A fresh engine start: the Kel font table and the engine's tables empty,
    // the files on disk kept.
    void Restart() {
        FontTempFolders::Restart();
        host.lines.clear();
    }
    std::uint32_t Prepare(const std::string& file, std::uint32_t style, bool& learned,
                          PrintcoreLearnedHeights* heights = nullptr, const char* pattern = "[:ascii:]",
                          std::uint32_t stretch = 100) {
        CQnString error;
        return PrintcorePrepareFont(&handle, file.c_str(), pattern, style, 0, 0, error, learned, stretch, 0, 0,
                                    heights);
    }
    std::uint32_t Height(std::uint32_t family, std::uint32_t chars, std::uint32_t dots,
                         PrintcoreLearnedHeights* heights, bool& learned, std::uint32_t stretch = 100) {
        std::uint32_t height = 0;
        CQnString error;
        EXPECT_EQ(PrintcoreCalculateHeightFromWidthAndFontBase(&handle, family, 0, chars, dots, height, 0, error,
                                                               learned, 0, 0, stretch, heights),
                  0u);
        return height;
    }
    // Registers a user font file (family index 4 and up come after three others).
    std::uint32_t RegisterUser(const std::string& file) {
        std::uint32_t index = 0;
        for (const char* name : {"SimSunBM", "ArialUnicodeBM", "AndaleMonoBM"})
            FontManagerRegisterStyle((fonts + name).c_str(), 0, name, FamilyVariantName(name, 0), index);
        FontManagerRegisterStyle(file.c_str(), 0, "DejaVu Sans", "DejaVu Sans_V0", index);
        return index;
    }
    // The number a variant was given, looked up without making it.
    static std::uint16_t RegisteredNumber(std::uint32_t family, std::uint32_t style, std::uint32_t chars) {
        std::uint16_t number = 0;
        FontNrMapFind(FontVariantKey(family, FontManagerHeightOf(family, style, chars, 576), style), number);
        return number;
    }
    static std::int64_t ChangeTime(const std::string& path) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return -1;
        return static_cast<std::int64_t>(st.st_ino) * 1000000007LL + st.st_ctim.tv_nsec;
    }
};

TEST_F(FontPrepare, BuiltinHeightsComeFromTheTableWithoutTrueType) {
    fonttestenv::WriteFile(fonts + "simsunbm.ttf", "not a font");
    std::uint32_t index = 0;
    FontManagerRegisterStyle((fonts + "simsunbm.ttf").c_str(), 0, "SimSunBM", "SimSunBM_V0", index);
    ASSERT_EQ(index, 1u);
    bool learned = false;
    PrintcoreLearnedHeights heights;
    EXPECT_EQ(Height(1, 40, 640, &heights, learned), 21u) << "a file that cannot be measured keeps the table's height";
    EXPECT_EQ(host.Count("KelFontTtLoadEx..."), 1);
    EXPECT_EQ(host.Count("found height"), 1);
    EXPECT_FALSE(learned);
    EXPECT_TRUE(heights.IsEmpty());
    // A width the table lacks is measured, and the unreadable file ends it.
    std::uint32_t height = 0;
    CQnString error;
    EXPECT_EQ(PrintcoreCalculateHeightFromWidthAndFontBase(&handle, 1, 0, 25, 640, height, 0, error, learned, 0, 0,
                                                           100, nullptr),
              FONT_RESULT_FAILED);
    EXPECT_EQ(host.Count("Leaving.. PrintcoreCalculateHeightFromWidthAndFontBase Error in KelFontTtLoadEx 6358"), 1);
}

TEST_F(FontPrepare, MeasuredHeightsFitTheLineAndAreLearned) {
    fonttestenv::CopyFile(fonttestenv::kDejaVuSans, user + "sans.ttf");
    const std::uint32_t family = RegisterUser(user + "sans.ttf");
    ASSERT_EQ(family, 4u);
    bool learned = false;
    PrintcoreLearnedHeights heights;
    EXPECT_EQ(Height(family, 1, 576, &heights, learned), 99u) << "one character fits at every height";
    EXPECT_EQ(Height(family, 500, 576, &heights, learned), 4u) << "not even height 4 fits";
    EXPECT_TRUE(learned);
    std::uint32_t stored = 0;
    EXPECT_EQ(heights.Get(0 * 256 + 1, stored), 0);
    EXPECT_EQ(stored, 99u);
    // Fewer characters, taller digits; the same width at the same head width is stable.
    const std::uint32_t h40 = Height(family, 40, 576, &heights, learned);
    const std::uint32_t h48 = Height(family, 48, 576, &heights, learned);
    EXPECT_GT(h40, h48);
    EXPECT_GT(h48, 10u);
    EXPECT_LT(h40, 40u);
    // A learned height is used as it stands; one out of range is measured again.
    host.lines.clear();
    heights.Set(40, 33);
    EXPECT_EQ(Height(family, 40, 576, &heights, learned), 33u);
    EXPECT_EQ(host.Count("found height"), 1);
    heights.Set(40, 300);
    EXPECT_EQ(Height(family, 40, 576, &heights, learned), h40);
    // A built-in family at a built-in width ignores the map; the table decides.
    heights.Set(40, 50);
    EXPECT_EQ(Height(2, 40, 576, &heights, learned), 19u);
    // The builtin table at an unknown head width, and a family without a file.
    std::uint32_t height = 0;
    CQnString error;
    EXPECT_EQ(PrintcoreCalculateHeightFromWidthAndFontBase(&handle, 9, 0, 40, 576, height, 0, error, learned, 0, 0,
                                                           100, nullptr),
              FONT_RESULT_FAILED);
}

TEST_F(FontPrepare, BuiltinSubstituteIsBuiltCachedAndInstalledFromTheCache) {
    PlaceSubstitutes();
    bool learned = false;
    const std::string file = fonts + "arialunibm.ttf";
    ASSERT_EQ(Prepare(file, 0, learned), 0u);
    EXPECT_FALSE(learned);
    // The claim registers the nine variants and makes none of them: each is
    // made when a print first asks for its number.
    EXPECT_TRUE(CacheFiles().empty());
    EXPECT_EQ(host.Count("bitmap font not available in cache"), 0);
    for (int w = 0; w < 9; ++w) EXPECT_EQ(FontEntryGet(nullptr, 54 + w), nullptr);
    EXPECT_EQ(UseRegisteredFonts(), 0);
    // 576 dots, ArialUnicodeBM regular: nine widths, nine heights, nine cache
    // files. The table's heights {36, 33, 29, 21, 19, 17, 16, 13, 9} put wider
    // digits of DejaVu Sans on the line than it holds: each is lowered until
    // the line holds its digits.
    const std::uint32_t heights[9] = {32, 29, 26, 18, 16, 15, 14, 12, 8};
    std::vector<std::string> expected;
    for (std::uint32_t h : heights) {
        char name[256];
        KelFontNameBuildEx(name, sizeof(name), 0, "DUN", "ArialUnicodeBM_V0", 0, -1, 0, static_cast<std::int32_t>(h),
                           0, -1, -1, -1);
        expected.push_back(std::string(name) + ".bin");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(CacheFiles(), expected);
    EXPECT_EQ(expected[0], "DUN-ArialUnicodeBM_V0----12----.bin");
    EXPECT_EQ(host.Count("bitmap font not available in cache"), 9);
    // Every width has its number, its height and an installed font with the glyphs.
    std::vector<std::int64_t> times;
    for (int w = 0; w < 9; ++w) {
        const std::uint16_t number = FontManagerFontNrOf(1, 0, fonttestenv::kWidths576[w], 576);
        ASSERT_EQ(number, 54 + w);
        TYfontInfo info;
        ASSERT_EQ(FontInfoGet(&info, number), 0);
        EXPECT_EQ(FontChrExist(&info, 'A'), 0);
        EXPECT_EQ(info.ascentLine, heights[w]) << "'0' is as tall as the height";
        TYUPOSAllFontStruct entry;
        ASSERT_EQ(FontCacheFind(FontVariantKey(1, heights[w], 0), entry), 0u);
        EXPECT_EQ(entry.fontData, info.data);
        EXPECT_EQ(entry.fontNumber, number);
        EXPECT_STREQ(entry.variantHeightName.GetText(),
                     ("ArialUnicodeBM_V0_H" + std::to_string(heights[w])).c_str());
        times.push_back(ChangeTime(entry.cachePath.GetText()));
    }
    // A second start installs every variant from its cache file, building nothing.
    Restart();
    ASSERT_EQ(Prepare(file, 0, learned), 0u);
    EXPECT_EQ(host.Count("FontFileInstall"), 0);
    EXPECT_EQ(UseRegisteredFonts(), 0);
    EXPECT_EQ(host.Count("bitmap font not available in cache"), 0);
    EXPECT_EQ(host.Count("FontFileInstall"), 9);
    for (int w = 0; w < 9; ++w) {
        TYUPOSAllFontStruct entry;
        ASSERT_EQ(FontCacheFind(FontVariantKey(1, heights[w], 0), entry), 0u);
        EXPECT_EQ(ChangeTime(entry.cachePath.GetText()), times[w]);
        TYfontInfo info;
        ASSERT_EQ(FontInfoGet(&info, entry.fontNumber), 0);
        EXPECT_EQ(FontChrExist(&info, 'z'), 0);
    }
    // Preparing again in the same run finds every number installed.
    host.lines.clear();
    ASSERT_EQ(Prepare(file, 0, learned), 0u);
    EXPECT_EQ(host.Count("Leaving.. PrintcoreFontCreate, already installed"), 9);
}

// A variant is made when it is first asked for, by number (a text port) or
// by its name, and only that one; what it is made of is what a claim that
// made every variant at once wrote (the same cache file bytes).
TEST_F(FontPrepare, AVariantIsMadeAtItsFirstUseAsAClaimMadeIt) {
    PlaceSubstitutes();
    bool learned = false;
    const std::string file = fonts + "arialunibm.ttf";
    ASSERT_EQ(Prepare(file, 1, learned, nullptr, BUILTIN_FONT_PATTERN), 0u);
    const std::uint16_t byNumber = RegisteredNumber(1, 1, 40);
    const std::uint16_t byName = RegisteredNumber(1, 1, 48);
    const std::uint16_t byQuery = RegisteredNumber(1, 1, 21);
    ASSERT_NE(byNumber, 0);
    ASSERT_NE(byName, 0);
    EXPECT_TRUE(CacheFiles().empty());

    TYfontInfo info;
    ASSERT_EQ(FontInfoGet(&info, byNumber), 0);
    EXPECT_EQ(host.Count("installing font at its first use"), 1);
    EXPECT_EQ(CacheFiles().size(), 1u);
    // The converter asks for the number of the font it prints with: made then.
    EXPECT_EQ(FontManagerFontNrOf(1, 1, 21, 576), byQuery);
    EXPECT_NE(FontEntryGet(nullptr, byQuery), nullptr);
    EXPECT_EQ(CacheFiles().size(), 2u);
    EXPECT_EQ(FontEntryGet(nullptr, byName), nullptr) << "the other widths wait for their own first use";
    const CQnString name = FontManagerVariantNameFor(&handle, 1, 1, 48);
    ASSERT_EQ(KelFontGetName(&info, name.GetText()), 0);
    EXPECT_EQ(info.fontNo, byName);
    EXPECT_EQ(CacheFiles().size(), 3u);
    ASSERT_EQ(FontInfoGet(&info, byNumber), 0);
    EXPECT_EQ(FontManagerFontNrOf(1, 1, 21, 576), byQuery);
    EXPECT_EQ(host.Count("installing font at its first use"), 3) << "made once";
    EXPECT_NE(KelFontGetName(&info, "ArialUnicodeBM_V1_H99"), 0) << "a name never registered";

    // The same variants made at once, as a claim made them, into a second cache folder.
    const std::string eagerCache = fonts + "eager/";
    std::filesystem::create_directories(eagerCache);
    FontExit();
    ASSERT_EQ(FontInit(), 0);
    PrintcoreFontFoldersSet({fonts.c_str(), eagerCache.c_str(), user.c_str()});
    for (const std::uint16_t number : {byNumber, byName, byQuery}) {
        TYUPOSAllFontStruct e;
        ASSERT_EQ(FontCacheFind(FontManagerKeyOfFontNr(number), e), 0u);
        ASSERT_EQ(PrintcoreFontCreate(e.ttfPath, e.height, BUILTIN_FONT_PATTERN, e.familyVariantName,
                                      e.variantHeightName, e.style, e.bearingFix, e.hinting, e.stretch, number,
                                      e.familyIndex, 576, false),
                  0);
        const std::string leaf = std::filesystem::path(e.cachePath.GetText()).filename().string();
        const std::string lazy = fonttestenv::ReadFile(cache + leaf);
        EXPECT_FALSE(lazy.empty()) << leaf;
        EXPECT_EQ(lazy, fonttestenv::ReadFile(eagerCache + leaf)) << leaf;
    }
}

// A variant asked for by its name in another letter case (a layout's or a
// markup's font name is matched without case, as installed fonts are) is
// made at that first use and draws its text as it does by number.
TEST_F(FontPrepare, AVariantAskedForByNameInAnotherLetterCaseIsMadeAndDrawsItsText) {
    PlaceSubstitutes();
    bool learned = false;
    ASSERT_EQ(Prepare(fonts + "arialunibm.ttf", 1, learned, nullptr, BUILTIN_FONT_PATTERN), 0u);
    const std::uint16_t number = RegisteredNumber(1, 1, 48);
    ASSERT_NE(number, 0);
    std::string name = FontManagerVariantNameFor(&handle, 1, 1, 48).GetText();
    ASSERT_FALSE(name.empty());
    for (char& c : name) c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c)
                                                                                             : std::toupper(c));
    ASSERT_EQ(FontEntryGet(nullptr, number), nullptr) << "not made before its first use";
    ASSERT_EQ(GrInit(), 0);
    auto draw = [&](bool byName) {
        auto canvas = std::make_unique<grtest::Canvas>(300, 40, "byname");
        const KelErr selected = byName ? GrFontNameSet(&canvas->port, name.c_str()) : GrFontSet(&canvas->port, number);
        EXPECT_EQ(selected, 0) << (byName ? name : "by number");
        GrCharHeightSet(&canvas->port, 0);  // the font's own height
        GrMoveTo(&canvas->port, 4, 30);
        EXPECT_EQ(GrText(&canvas->port, 255, "Total 12.50"), 0);
        return canvas;
    };
    const auto byName = draw(true);
    EXPECT_EQ(host.Count("installing font at its first use"), 1);
    ASSERT_NE(FontEntryGet(nullptr, number), nullptr);
    TYfontInfo info;
    ASSERT_EQ(KelFontGetName(&info, name.c_str()), 0);
    EXPECT_EQ(info.fontNo, number);
    const auto byNumber = draw(false);
    EXPECT_GT(byName->Ink(), 100);
    EXPECT_TRUE(grtest::BmpOf(*byName) == grtest::BmpOf(*byNumber));
    EXPECT_EQ(host.Count("installing font at its first use"), 1) << "made once";
}

// A TrueType file gone between the claim and the first print fails that
// variant at its use, traced once: no font under its number, and the
// converter's query answers no number, as when a claim could not make it
// (the text falls back as it did then). The next claim fails the style as
// it always did, and one with the file back makes the font again.
TEST_F(FontPrepare, AFontFileGoneBeforeTheFirstPrintFailsItsVariant) {
    const std::string file = user + "sans.ttf";
    fonttestenv::CopyFile(fonttestenv::kDejaVuSans, file);
    PrintcoreLearnedHeights heights;
    bool learned = false;
    for (const char* damage : {"gone", "junk"}) {
        SCOPED_TRACE(damage);
        fonttestenv::CopyFile(fonttestenv::kDejaVuSans, file);
        ASSERT_EQ(Prepare(file, 0, learned, &heights), 0u);
        const std::uint16_t number = RegisteredNumber(1, 0, 40);
        ASSERT_NE(number, 0);
        host.lines.clear();
        if (std::string(damage) == "gone") std::filesystem::remove(file);
        else fonttestenv::WriteFile(file, "not a font");
        TYfontInfo info;
        EXPECT_NE(FontInfoGet(&info, number), 0);
        EXPECT_NE(FontInfoGet(&info, number), 0);
        EXPECT_EQ(FontManagerFontNrOf(1, 0, 40, 576), 0);
        EXPECT_TRUE(FontManagerVariantNameFor(&handle, 1, 0, 40).IsEmpty()) << "no name to print with either";
        EXPECT_EQ(FontManagerFontNrOf(1, 0, 48, 576), 0) << "a width the query made first fails as well";
        EXPECT_EQ(host.Count("font not made at its first use"), 2) << "not tried again before the next claim";
        EXPECT_TRUE(CacheFiles().empty());
        EXPECT_NE(Prepare(file, 0, learned, &heights), 0u) << "the claim sees the file as it did before";
    }
    fonttestenv::CopyFile(fonttestenv::kDejaVuSans, file);
    ASSERT_EQ(Prepare(file, 0, learned, &heights), 0u);
    TYfontInfo info;
    EXPECT_EQ(FontInfoGet(&info, FontManagerFontNrOf(1, 0, 40, 576)), 0);
    EXPECT_EQ(FontChrExist(&info, 'A'), 0);
}

// A claim on the request thread while the printer's worker makes variants
// at their first use: both take the font tables' lock, neither waits for
// the other for good, and every variant is made once.
TEST_F(FontPrepare, AClaimAndFirstUsesOnTwoThreads) {
    PlaceSubstitutes();
    bool learned = false;
    const std::string file = fonts + "arialunibm.ttf";
    ASSERT_EQ(Prepare(file, 0, learned), 0u);
    std::thread claim([&] {
        bool learnedToo = false;
        for (std::uint32_t style = 1; style < 4; ++style) Prepare(file, style, learnedToo);
    });
    int failed = 0;
    for (int round = 0; round < 4; ++round) failed += UseRegisteredFonts();
    claim.join();
    failed += UseRegisteredFonts();
    EXPECT_EQ(failed, 0);
    std::size_t variants = 0;
    {
        const FontTablesLock lock;
        variants = FontCacheTable().GetCount();
    }
    EXPECT_GE(variants, 30u) << "four styles of nine widths, a few of one height";
    EXPECT_EQ(CacheFiles().size(), variants);
    EXPECT_EQ(host.Count("installing font at its first use"), static_cast<int>(variants));
}

TEST_F(FontPrepare, AMissingCacheFolderIsMadeAtTheFirstCacheFile) {
    PlaceSubstitutes();
    std::filesystem::remove_all(cache);
    cache = fonts + "new/fontcache/";
    PrintcoreFontFoldersSet({fonts.c_str(), cache.c_str(), user.c_str()});
    bool learned = false;
    ASSERT_EQ(Prepare(fonts + "arialunibm.ttf", 0, learned), 0u);
    EXPECT_EQ(UseRegisteredFonts(), 0);
    EXPECT_EQ(CacheFiles().size(), 9u);
    struct stat st {};
    ASSERT_EQ(stat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0027, 0u) << "mode 0750 less the umask";
}

TEST_F(FontPrepare, LearnedHeightRebuildsItsCacheFileOnce) {
    fonttestenv::CopyFile(fonttestenv::kDejaVuSans, user + "sans.ttf");
    const std::string file = user + "sans.ttf";
    PrintcoreLearnedHeights heights;
    bool learned = false;
    ASSERT_EQ(Prepare(file, 1, learned, &heights), 0u);
    EXPECT_EQ(UseRegisteredFonts(), 0);
    EXPECT_TRUE(learned);
    EXPECT_EQ(heights.GetCount(), 9u);
    EXPECT_EQ(host.Count("Learned new height"), 9);
    std::uint32_t bold40 = 0;
    ASSERT_EQ(heights.Get(1 * 256 + 40, bold40), 0);

    // Next start with every height known: nothing measured, nothing deleted.
    Restart();
    learned = false;
    ASSERT_EQ(Prepare(file, 1, learned, &heights), 0u);
    EXPECT_EQ(UseRegisteredFonts(), 0);
    EXPECT_FALSE(learned);
    EXPECT_EQ(host.Count("Learned new height"), 0);
    EXPECT_EQ(host.Count("force delete cache file"), 0);
    EXPECT_EQ(host.Count("bitmap font not available in cache"), 0);

    // One height forgotten: it is measured, learned, and its cache file deleted and made anew.
    Restart();
    std::uint32_t last = 0;
    heights.Get(1 * 256 + 81, last);
    heights.Remove(1 * 256 + 81);
    const CQnString cacheFile = FontCacheFilePath("DejaVu Sans_V1", last);
    const std::int64_t before = ChangeTime(cacheFile.GetText());
    ASSERT_GE(before, 0);
    learned = false;
    ASSERT_EQ(Prepare(file, 1, learned, &heights), 0u);
    EXPECT_EQ(UseRegisteredFonts(), 0);
    EXPECT_TRUE(learned);
    EXPECT_EQ(host.Count("Learned new height"), 1);
    EXPECT_EQ(host.Count("force delete cache file"), 1);
    EXPECT_EQ(host.Count("bitmap font not available in cache"), 1);
    EXPECT_NE(ChangeTime(cacheFile.GetText()), before);
    std::uint32_t again = 0;
    EXPECT_EQ(heights.Get(1 * 256 + 81, again), 0);
    EXPECT_EQ(again, last);
}

TEST_F(FontPrepare, FailuresEndThePreparation) {
    bool learned = false;
    CQnString error;
    // No instance.
    std::uint32_t none = 7;
    EXPECT_EQ(PrintcorePrepareFont(&none, "/x/a.ttf", "", 0, 0, 0, error, learned, 100, 0, 0, nullptr),
              FONT_RESULT_FAILED);
    // An unreadable user font registers nothing.
    fonttestenv::WriteFile(user + "bad.ttf", "junk");
    EXPECT_NE(Prepare(user + "bad.ttf", 0, learned), 0u);
    EXPECT_FALSE(FontManagerHasFamily(1));
    // A built-in file name that cannot be read: the table gives the height, the build fails.
    fonttestenv::WriteFile(fonts + "simsunbm.ttf", "junk");
    EXPECT_NE(Prepare(fonts + "simsunbm.ttf", 0, learned), 0u);
    EXPECT_EQ(host.Count("Added font."), 1) << "the first width ends the loop";
    EXPECT_TRUE(CacheFiles().empty());
}

TEST_F(FontPrepare, NewFamilyAtALaterStartKeepsOldVariants) {
    PlaceSubstitutes();
    fonttestenv::CopyFile(fonttestenv::kDejaVuSansMono, user + "mono.ttf");
    bool learned = false;
    PrintcoreLearnedHeights heights;
    ASSERT_EQ(Prepare(user + "mono.ttf", 0, learned, &heights), 0u);
    const std::uint32_t mono = FontManagerFamilyByName("DejaVu Sans Mono", 0);
    ASSERT_EQ(mono, 1u);
    const std::uint16_t monoNumber = FontManagerFontNrOf(mono, 0, 40, 576);
    ASSERT_NE(monoNumber, 0);
    // The next initialisation registers a family it has not seen before.
    FontManagerResetFamilies();
    ASSERT_EQ(Prepare(fonts + "arialunibm.ttf", 0, learned), 0u);
    ASSERT_EQ(Prepare(user + "mono.ttf", 0, learned, &heights), 0u);
    EXPECT_EQ(FontManagerFamilyByName("ArialUnicodeBM", 0), 2u);
    EXPECT_EQ(FontManagerFamilyByName("DejaVu Sans Mono", 0), 1u);
    EXPECT_EQ(FontManagerFontNrOf(mono, 0, 40, 576), monoNumber);
    EXPECT_NE(FontManagerFontNrOf(2, 0, 40, 576), monoNumber);
    TYfontInfo info;
    ASSERT_EQ(FontInfoGet(&info, monoNumber), 0);
    EXPECT_EQ(FontChrExist(&info, 'M'), 0);
    EXPECT_STREQ(FontManagerStyleFile(mono, 0).GetText(), (user + "mono.ttf").c_str());
}

TEST_F(FontPrepare, CacheFilesStayInTheCacheFolder) {
    // A user font whose family name climbs out of the folder, made with fontTools.
    const std::string evil = user + "evil.ttf";
    const std::string script = "from fontTools.ttLib import TTFont\n"
                               "f = TTFont('" + std::string(fonttestenv::kDejaVuSans) + "')\n"
                               "for r in f['name'].names:\n"
                               "    if r.nameID in (1, 4, 16): r.string = '../../x/ev\\\\il'\n"
                               "f.save('" + evil + "')\n";
    fonttestenv::WriteFile(root + "/make.py", script);
    ASSERT_EQ(std::system(("/usr/bin/python3 " + root + "/make.py").c_str()), 0);
    bool learned = false;
    PrintcoreLearnedHeights heights;
    ASSERT_EQ(Prepare(evil, 0, learned, &heights), 0u);
    EXPECT_EQ(UseRegisteredFonts(), 0);
    ASSERT_EQ(FontManagerFamilyByName("../../x/ev\\il", 0), 1u);
    const auto files = CacheFiles();
    ASSERT_EQ(files.size(), 9u);
    for (const auto& name : files) EXPECT_EQ(name.rfind("DUN-_._.._x_ev_il_V0-", 0), 0u) << name;
    EXPECT_FALSE(std::filesystem::exists(root + "/x"));
    EXPECT_FALSE(std::filesystem::exists(cache + "../x"));

    // A link planted under a cache file's name is neither read nor written through.
    const CQnString planted = FontCacheFilePath("../../x/ev\\il_V0", 30);
    EXPECT_EQ(std::string(planted.GetText()).rfind(cache, 0), 0u);
    Restart();
    for (const auto& name : files) std::filesystem::remove(cache + name);
    const std::string outside = root + "/outside.bin";
    fonttestenv::WriteFile(outside, "keep me");
    const std::uint32_t h = heights[0 * 256 + 21];
    const std::string target = FontCacheFilePath("../../x/ev\\il_V0", h).GetText();
    std::filesystem::create_symlink(outside, target);
    ASSERT_EQ(Prepare(evil, 0, learned, &heights), 0u);
    EXPECT_EQ(UseRegisteredFonts(), 0);
    EXPECT_EQ(fonttestenv::ReadFile(outside), "keep me");
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_TRUE(std::filesystem::is_regular_file(target));
}

// The temporary file of a cache write has a name that can be guessed (name,
// process id, a count from 0 in this process, which writes nothing before):
// links planted under the first of those names, symbolic and hard, are
// passed over, and the files they lead to keep their content and mode.
TEST_F(FontPrepare, LinksPlantedUnderTheTemporaryNamesAreNotWrittenThrough) {
    const std::string symTarget = root + "/sym-target.bin";
    const std::string hardTarget = root + "/hard-target.bin";
    for (const std::string& file : {symTarget, hardTarget}) {
        fonttestenv::WriteFile(file, "keep me");
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    }
    constexpr int kPlanted = 16;
    std::vector<std::string> planted;
    for (int count = 0; count < kPlanted; ++count) {
        const std::string name = cache + ".planted.bin." + std::to_string(::getpid()) + "." + std::to_string(count);
        if (count % 2 == 0) {
            std::filesystem::create_symlink(symTarget, name);
        } else {
            std::filesystem::create_hard_link(hardTarget, name);
        }
        planted.push_back(name);
    }
    const std::string data = "new cache data";
    ASSERT_EQ(printcorefonts::WriteFileAtomic(cache + "planted.bin", reinterpret_cast<const std::uint8_t*>(data.data()),
                                              data.size(), false),
              0);
    EXPECT_EQ(fonttestenv::ReadFile(cache + "planted.bin"), data);
    EXPECT_FALSE(std::filesystem::is_symlink(cache + "planted.bin"));
    for (const std::string& file : {symTarget, hardTarget}) {
        EXPECT_EQ(fonttestenv::ReadFile(file), "keep me") << file;
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
    for (int count = 0; count < kPlanted; ++count) {
        EXPECT_EQ(count % 2 == 0 ? std::filesystem::is_symlink(planted[count])
                                 : std::filesystem::hard_link_count(planted[count]) == kPlanted / 2 + 1,
                  true)
            << planted[count];
    }
}

// The cache folder lies below the font folder: one configured elsewhere,
// beside it or through a link is refused as a cache folder that cannot be
// written is (the variants fail at their first use, as a claim that made
// them failed), and nothing is written there.
TEST_F(FontPrepare, ACacheFolderOutsideTheFontFolderIsRefused) {
    PlaceSubstitutes();
    const std::string outside = root + "/outside/";
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(root + "/fonts-x");
    std::filesystem::create_symlink(outside, fonts + "linked");
    for (const std::string& folder : {outside, root + "/fonts-x/", fonts + "linked/", fonts + "../outside/"}) {
        SCOPED_TRACE(folder);
        Restart();
        host.lines.clear();
        PrintcoreFontFoldersSet({fonts.c_str(), folder.c_str(), user.c_str()});
        bool learned = false;
        ASSERT_EQ(Prepare(fonts + "arialunibm.ttf", 0, learned), 0u);
        EXPECT_EQ(UseRegisteredFonts(), 9);
        EXPECT_EQ(host.Count("font not made at its first use"), 9);
        EXPECT_GT(host.Count("font cache folder not below the font folder"), 0);
    }
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_TRUE(std::filesystem::is_empty(root + "/fonts-x"));
}

TEST_F(FontPrepare, BuiltinFamiliesAndUserFontsInOrder) {
    PlaceSubstitutes();
    host.Set(handle, 432, fonttestenv::kWidths432);
    EXPECT_EQ(PrintcorePrepareBuiltinFonts(&handle), 0u);
    EXPECT_EQ(FontManagerFamilyByName("SimSunBM", 3), 1u);
    EXPECT_EQ(FontManagerFamilyByName("ArialUnicodeBM", 2), 2u);
    EXPECT_EQ(FontManagerFamilyByName("AndaleMonoBM", 1), 3u);
    EXPECT_EQ(host.Count("Bold italic prepared"), 3);
    // AndaleMonoBM bold at 61 characters: the table's 13 dots at stretch 75,
    // lowered while the bold digits of DejaVu Sans Mono overrun the line.
    const std::uint16_t number = FontManagerFontNrOf(3, 1, 61, 432);
    TYfontInfo info;
    ASSERT_EQ(FontInfoGet(&info, number), 0);
    TYUPOSAllFontStruct entry;
    std::uint32_t height = 13;
    while (height > 4 && FontCacheFind(FontVariantKey(3, height, 1), entry) != 0u) --height;
    ASSERT_EQ(FontCacheFind(FontVariantKey(3, height, 1), entry), 0u);
    EXPECT_EQ(entry.fontNumber, number);
    EXPECT_EQ(entry.stretch, 75u);
    EXPECT_EQ(entry.hinting, 0u) << "below the style's limit of 25: its hinting below the limit";
    TYfontChrBlk1 digit{};
    ASSERT_EQ(FontChrGet(&info, '8', &digit), 0);
    EXPECT_LE(digit.horiAdvance * 61, 432) << "61 digits fit the line";
    // Its letters are narrower than those of the unstretched DejaVu Sans Mono.
    TYfontChrBlk1 m{};
    ASSERT_EQ(FontChrGet(&info, 'M', &m), 0);
    EXPECT_LE(m.horiAdvance * 61, 432 + 61);
}

}  // namespace
