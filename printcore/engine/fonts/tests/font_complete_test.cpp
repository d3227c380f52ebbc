// Font completion and the glyph test: characters noted during a render, fonts
// extended or made anew with them, failures that keep the old font, variant
// names, and whether a family has a glyph.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kel/font/font.h"
#include "kel/gr/gr.h"
#include "kel/gr/tests/gr_test_canvas.h"
#include "kel/gr/text/gr_text.h"
#include "printcore/engine/fonts/font_complete.h"
#include "printcore/engine/fonts/font_prepare.h"
#include "printcore/engine/fonts/tests/font_test_env.h"

namespace {

using fonttestenv::FontEnv;

class FontComplete : public FontEnv {
protected:
    std::uint16_t number = 0;
    std::uint32_t key = 0;

    // ArialUnicodeBM regular (the DejaVu Sans substitute) at one line width,
    // 24 characters on 576 dots (33 dots high), with the digits only.
    void SetUp() override {
        FontEnv::SetUp();
        PlaceSubstitutes();
        GrInit();
        PrintcoreFontInstanceInfo info;
        info.dotsPerLine = 576;
        info.lineChars[0] = 24;
        host.instances[handle] = info;
        CQnString error;
        bool learned = false;
        ASSERT_EQ(PrintcorePrepareFont(&handle, (fonts + "arialunibm.ttf").c_str(), "0123456789", 0, 0, 0, error,
                                       learned, 100, 0, 0, nullptr),
                  0u);
        number = FontManagerFontNrOf(1, 0, 24, 576);
        key = FontVariantKey(1, 29, 0);  // the table's 33 dots, lowered until 24 digits of DejaVu Sans fit
        ASSERT_EQ(number, 54);
        FontCallbackSet(FontMissingCharCallback);
        host.rendered = handle;
    }
    // Draws text in the variant font, as a render would.
    void Render(const char* text) {
        grtest::Canvas canvas(400, 60, "complete");
        GrFontSet(&canvas.port, number);
        GrMoveTo(&canvas.port, 2, 40);
        GrText(&canvas.port, 255, text);
    }
    TYUPOSAllFontStruct Entry() const {
        TYUPOSAllFontStruct entry;
        EXPECT_EQ(FontCacheFind(key, entry), 0u);
        return entry;
    }
    bool Has(std::uint32_t code) const {
        TYfontInfo info;
        return FontInfoGet(&info, number) == 0 && FontChrExist(&info, code) == 0;
    }
    std::uint32_t Complete(bool& recreated) { return CompleteCachedFonts(&handle, recreated); }
};

TEST_F(FontComplete, MissingCharactersAreNotedOnceAndOnlyInAFirstRender) {
    Render("AA\xC3\xA9 5");
    EXPECT_STREQ(Entry().addedChars.GetText(), "A\xC3\xA9");
    Render("A");
    EXPECT_STREQ(Entry().addedChars.GetText(), "A\xC3\xA9") << "noted once";
    host.completing[handle] = true;
    Render("B");
    host.completing[handle] = false;
    host.secondPass[handle] = true;
    Render("C");
    host.secondPass[handle] = false;
    host.rendered = 0;
    Render("D");
    EXPECT_STREQ(Entry().addedChars.GetText(), "A\xC3\xA9");

    // Completion extends the cache file and swaps the font in under its number.
    const TYUPOSAllFontStruct before = Entry();
    bool recreated = true;
    EXPECT_EQ(Complete(recreated), 0u);
    EXPECT_FALSE(recreated);
    EXPECT_EQ(host.completingSeen, (std::vector<bool>{true, false}));
    EXPECT_EQ(host.Count("modified fontfile           : " + std::string(before.cachePath.GetText())), 1);
    for (std::uint32_t c : {std::uint32_t{'A'}, std::uint32_t{0xE9}, std::uint32_t{'5'}}) EXPECT_TRUE(Has(c)) << c;
    EXPECT_FALSE(Has('B')) << "an extension adds only the noted characters";
    const TYUPOSAllFontStruct after = Entry();
    EXPECT_TRUE(after.addedChars.IsEmpty());
    EXPECT_TRUE(after.extend);
    TYfontInfo info;
    ASSERT_EQ(FontInfoGet(&info, number), 0);
    EXPECT_EQ(after.fontData, info.data);
    EXPECT_EQ(info.ascentLine, 29) << "added glyphs keep the variant's size";
    TYfontChrBlk1 a{};
    ASSERT_EQ(FontChrGet(&info, 'A', &a), 0);
    EXPECT_GE(a.rows, 26);
    EXPECT_LE(a.rows, 32);
    // A completed entry notes nothing more: the next completion leaves its font alone.
    const std::uint32_t generation = FontTableGenerationGet();
    EXPECT_EQ(Complete(recreated), 0u);
    EXPECT_EQ(host.Count("modified fontfile           : " + std::string(before.cachePath.GetText())), 1);
    EXPECT_EQ(FontTableGenerationGet(), generation) << "no font was swapped in again";

    // The cache file holds them: a new start installs it with the added characters.
    FontExit();
    ASSERT_EQ(FontInit(), 0);
    FontTablesReset();
    host.lines.clear();
    CQnString error;
    bool learned = false;
    ASSERT_EQ(PrintcorePrepareFont(&handle, (fonts + "arialunibm.ttf").c_str(), "0123456789", 0, 0, 0, error, learned,
                                   100, 0, 0, nullptr),
              0u);
    EXPECT_EQ(host.Count("bitmap font not available in cache"), 0);
    EXPECT_TRUE(Has(0xE9));
    // Nothing noted: nothing to do.
    EXPECT_EQ(Complete(recreated), 0u);
}

TEST_F(FontComplete, DeletedCacheFileIsMadeAnewWithEscapedCharacters) {
    // "[" and "^" at the front would turn an unescaped pattern into an exclusion.
    Render("[^\xC3\xA9");
    EXPECT_STREQ(Entry().addedChars.GetText(), "[^\xC3\xA9");
    std::filesystem::remove(Entry().cachePath.GetText());
    bool recreated = true;
    EXPECT_EQ(Complete(recreated), 0u);
    EXPECT_FALSE(recreated) << "made anew because the file was gone";
    for (std::uint32_t c : {0x5Bu, 0x5Eu, 0xE9u, 0x41u, 0x7Eu, 0x35u, 0x20u}) EXPECT_TRUE(Has(c)) << c;
    EXPECT_TRUE(std::filesystem::is_regular_file(Entry().cachePath.GetText()));
    // Characters that break a class pattern, made anew: each stays a character.
    Render("\xC3\xBC]-:\\\xC3\xB6");
    std::filesystem::remove(Entry().cachePath.GetText());
    EXPECT_EQ(Complete(recreated), 0u);
    EXPECT_TRUE(Has(0xFC));
    EXPECT_TRUE(Has(0xF6));
    // An entry without its extend flag is made anew although its file exists.
    Render("\xC3\x9F");
    TYUPOSAllFontStruct entry = Entry();
    entry.extend = false;
    FontCacheStore(entry);
    EXPECT_EQ(Complete(recreated), 0u);
    EXPECT_TRUE(recreated);
    EXPECT_TRUE(Has(0xDF));
    EXPECT_TRUE(Entry().extend);
}

TEST_F(FontComplete, FailedRebuildKeepsTheOldFontAndItsNotes) {
    Render("A");
    TYfontInfo info;
    ASSERT_EQ(FontInfoGet(&info, number), 0);
    const std::uint8_t* oldData = info.data;
    // A cache folder that cannot take files (a plain file stands in its place).
    std::filesystem::remove_all(cache);
    fonttestenv::WriteFile(cache.substr(0, cache.size() - 1), "not a folder");
    bool recreated = false;
    EXPECT_EQ(Complete(recreated), FONT_RESULT_FAILED);
    ASSERT_EQ(FontInfoGet(&info, number), 0);
    EXPECT_EQ(info.data, oldData) << "the old font stays installed";
    EXPECT_FALSE(Has('A'));
    EXPECT_TRUE(Has('7'));
    EXPECT_STREQ(Entry().addedChars.GetText(), "A");
    EXPECT_EQ(Entry().fontData, oldData);
    EXPECT_EQ(host.completingSeen.back(), false);
    // Once the folder is back, the next completion succeeds.
    std::filesystem::remove(cache.substr(0, cache.size() - 1));
    std::filesystem::create_directories(cache);
    EXPECT_EQ(Complete(recreated), 0u);
    EXPECT_TRUE(Has('A'));
}

TEST_F(FontComplete, CharactersNoFaceHasAreNotNotedAgain) {
    Render("\xE4\xB8\xAD");  // U+4E2D: DejaVu Sans has no CJK
    EXPECT_STREQ(Entry().addedChars.GetText(), "\xE4\xB8\xAD");
    bool recreated = false;
    EXPECT_EQ(Complete(recreated), 0u);
    EXPECT_GE(host.Count("does not contain glyphs:"), 1);
    EXPECT_FALSE(Has(0x4E2D));
    Render("\xE4\xB8\xAD");
    EXPECT_TRUE(Entry().addedChars.IsEmpty()) << "no rebuild at every print";
}

// A letter noted missing is noted with the presentation forms Arabic shaping
// draws for it, which text output asks the font for without noting them
// (its joining forms, an alef's ligatures with LAM): after the one
// completion the letters' render brings, a right-to-left line of them prints
// its joined forms, as the forms written out do.
TEST_F(FontComplete, ArabicLettersAreNotedWithTheFormsShapingDrawsForThem) {
    Render("\u0628\u0644\u0627\u0633\u0645");  // BEH, LAM, ALEF, SEEN, MEEM
    const std::string noted = Entry().addedChars.GetText();
    const auto utf8 = [](std::uint32_t c) {
        CQnString one;
        one += CQnChar(c);
        return std::string(one.GetText());
    };
    const std::uint32_t forms[] = {0xFE91, 0xFE92, 0xFE90, 0xFEDF, 0xFEE0, 0xFEDE, 0xFE8E, 0xFEFB,
                                   0xFEFC, 0xFEB3, 0xFEB4, 0xFEB2, 0xFEE3, 0xFEE4, 0xFEE2};
    for (const std::uint32_t c : forms) EXPECT_NE(noted.find(utf8(c)), std::string::npos) << std::hex << c;
    bool recreated = false;
    EXPECT_EQ(Complete(recreated), 0u);
    for (const std::uint32_t c : forms) EXPECT_TRUE(Has(c)) << std::hex << c;
    const struct {
        const char *text, *written;
    } words[] = {{"\u0628\u0628", "\uFE91\uFE90"},
                 {"\u0644\u0627", "\uFEFB"},
                 {"\u0633\u0644\u0645", "\uFEB3\uFEE0\uFEE2"}};
    for (const auto& word : words) {
        grtest::Canvas shaped(200, 60, "shaped"), written(200, 60, "written");
        for (grtest::Canvas* cv : {&shaped, &written}) {
            GrFontSet(&cv->port, number);
            cv->port.txParam.txFlags = GR_TXF_RIGHT_TO_LEFT;
            GrMoveTo(&cv->port, 196, 40);
            ASSERT_EQ(GrText(&cv->port, 255, cv == &shaped ? word.text : word.written), 0);
        }
        EXPECT_GT(shaped.Ink(), 0) << word.written;
        EXPECT_EQ(shaped.Pixels(), written.Pixels()) << word.written << ": the joined forms";
    }
    EXPECT_TRUE(Entry().addedChars.IsEmpty()) << "nothing more to note";
}

TEST_F(FontComplete, BuiltinFamiliesTakeMissingGlyphsFromTheFallbackFaces) {
    PrintcoreFontFallbackSet({fonttestenv::kGaruda, fonttestenv::kWqyZenHei});
    Render("\xE4\xB8\xAD\xEA\xB0\x80\xE0\xB8\x81");  // U+4E2D, U+AC00, U+0E01
    bool recreated = false;
    EXPECT_EQ(Complete(recreated), 0u);
    EXPECT_TRUE(Has(0x4E2D));
    EXPECT_TRUE(Has(0xAC00));
    EXPECT_TRUE(Has(0x0E01));
    TYfontInfo info;
    ASSERT_EQ(FontInfoGet(&info, number), 0);
    EXPECT_EQ(info.ascentLine, 29) << "the digits of the family itself keep the size";
    TYfontChrBlk1 han{};
    ASSERT_EQ(FontChrGet(&info, 0x4E2D, &han), 0);
    EXPECT_GE(han.width, 25);
    EXPECT_GE(han.rows, 36) << "a Chinese character is taller than the digits";
}

TEST_F(FontComplete, FallbackFacesAreTheFontsFolderFilesInNameOrder) {
    std::filesystem::create_directories(fonts + "fallback");
    std::filesystem::create_symlink(fonttestenv::kWqyZenHei, fonts + "fallback/20-wqy-zenhei.ttc");
    std::filesystem::create_symlink(fonttestenv::kGaruda, fonts + "fallback/10-garuda.ttf");
    fonttestenv::WriteFile(fonts + "fallback/README.txt", "not a face");
    std::filesystem::create_directories(fonts + "fallback/30-folder.ttf");
    PrintcoreFontFallbackReset();
    EXPECT_EQ(PrintcoreFontFallbackGet(),
              (std::vector<std::string>{fonts + "fallback/10-garuda.ttf", fonts + "fallback/20-wqy-zenhei.ttc"}));
    // Another fonts folder is read anew; one without "fallback/" gives none.
    PrintcoreFontFoldersSet({(root + "/elsewhere/").c_str(), cache.c_str(), user.c_str()});
    EXPECT_TRUE(PrintcoreFontFallbackGet().empty());
}

TEST(VariantNames, ParseFromTheEnd) {
    const struct {
        const char* name;
        bool ok;
        const char* family;
        std::uint32_t style, height;
    } cases[] = {
        {"Font_V1_H24", true, "Font", 1, 24},
        {"My_Font_V1_H24", true, "My_Font", 1, 24},
        {"A_V2_Hx_V3_H9", true, "A_V2_Hx", 3, 9},
        {"DejaVu Sans_V0_H99", true, "DejaVu Sans", 0, 99},
        {"Font_X1_H24", false, "", 0, 0},
        {"Font_V1", false, "", 0, 0},
        {"Font_V_H24", false, "", 0, 0},
        {"Font_V1_H", false, "", 0, 0},
        {"Font_V1_H24x", false, "", 0, 0},
        {"", false, "", 0, 0},
    };
    for (const auto& c : cases) {
        CQnString family = "untouched";
        std::uint32_t style = 77, height = 77;
        EXPECT_EQ(ParseVariantHeightName(c.name, family, style, height), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_STREQ(family.GetText(), c.family) << c.name;
        EXPECT_EQ(style, c.style) << c.name;
        EXPECT_EQ(height, c.height) << c.name;
    }
}

TEST_F(FontComplete, GlyphTestOfAFamily) {
    bool exists = true;
    CQnString error;
    EXPECT_EQ(PrintcoreExistsInTTFFont(&handle, CQnChar(std::uint32_t{'A'}), "Nobody", exists, error), 106);
    EXPECT_FALSE(exists);
    EXPECT_TRUE(error.IsEmpty());
    EXPECT_EQ(PrintcoreExistsInTTFFont(&handle, CQnChar(std::uint32_t{'A'}), "ArialUnicodeBM", exists, error), 110);
    EXPECT_TRUE(exists);
    EXPECT_EQ(PrintcoreExistsInTTFFont(&handle, CQnChar(std::uint32_t{0x4E2D}), "ArialUnicodeBM", exists, error), 109);
    EXPECT_FALSE(exists);
    EXPECT_STREQ(error.GetText(), "Character does not exist in font ArialUnicodeBM");
    EXPECT_EQ(host.Count("In fkt:PrintcoreExistsInTTFFont: Character does not exist in font ArialUnicodeBM"), 1);
    // What prints through the fallback faces exists too.
    PrintcoreFontFallbackSet({fonttestenv::kWqyZenHei});
    EXPECT_EQ(PrintcoreExistsInTTFFont(&handle, CQnChar(std::uint32_t{0x4E2D}), "ArialUnicodeBM", exists, error), 110);
    // A family whose file cannot be read.
    fonttestenv::WriteFile(fonts + "arialunibm.ttf", "junk");
    EXPECT_EQ(PrintcoreExistsInTTFFont(&handle, CQnChar(std::uint32_t{'A'}), "ArialUnicodeBM", exists, error), 106);
}

}  // namespace
