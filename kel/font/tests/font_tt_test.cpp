// TrueType faces: glyphs through the context match FreeType's own
// monochrome rendering; sizes, styles, character walks and the builder.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "kel/font/tests/font_test_util.h"

namespace {

const char* const kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* const kMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
const char* const kBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

class FontTtTest : public fonttest::FontFixture {};

TEST_F(FontTtTest, GlyphsMatchFreeTypesMonochromeRendering) {
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    for (const char* path : {kSans, kMono}) {
        for (unsigned px : {9u, 12u, 24u}) {
            TYfontTt* tt = nullptr;
            ASSERT_EQ(KelFontTtCreate(&tt), 0);
            ASSERT_EQ(KelFontTtLoad(tt, path), 0);
            FT_Face face;
            ASSERT_EQ(FT_New_Face(lib, path, 0, &face), 0);
            // The context's pixel unit searches the size whose '0' is px rows; set FreeType to the same.
            std::uint32_t inPixel = 0, inPoint = 0;
            ASSERT_EQ(KelFontTtSizeSet(tt, px, FONT_TT_UNIT_PIXEL, 100, 203, 203, &inPixel, &inPoint), 0);
            FT_Set_Pixel_Sizes(face, static_cast<FT_Face>(tt->face)->size->metrics.x_ppem,
                               static_cast<FT_Face>(tt->face)->size->metrics.y_ppem);
            for (std::uint32_t c : {0x41u, 0x67u, 0x30u, 0x57u, 0x416u, 0x5D0u, 0x628u}) {
                const std::uint32_t gi = KelFontTtCharIndexGet(tt, c);
                if (gi == 0 && c > 0x7F) continue;  // not every face has every script
                ASSERT_NE(gi, 0u);
                ASSERT_EQ(KelFontTtGlyphLoad(tt, gi), 0);
                TYfontTtGlyph g{};
                ASSERT_EQ(KelFontTtGlyphRender(tt, &g), 0);
                ASSERT_EQ(FT_Load_Glyph(face, gi, FT_LOAD_TARGET_MONO), 0);
                ASSERT_EQ(FT_Render_Glyph(face->glyph, FT_RENDER_MODE_MONO), 0);
                const FT_Bitmap& ref = face->glyph->bitmap;
                ASSERT_EQ(g.width, ref.width);
                ASSERT_EQ(g.rows, ref.rows);
                EXPECT_EQ(g.horiBearingX, face->glyph->bitmap_left);
                EXPECT_EQ(g.horiBearingY, face->glyph->bitmap_top);
                for (unsigned y = 0; y < ref.rows; ++y)
                    for (unsigned x = 0; x < ref.width; ++x) {
                        const bool a = g.bitmap[y * g.pitch + x / 8] & (0x80 >> (x % 8));
                        const bool b = ref.buffer[y * ref.pitch + x / 8] & (0x80 >> (x % 8));
                        ASSERT_EQ(a, b) << path << " " << px << " U+" << std::hex << c << " " << x << "," << y;
                    }
            }
            FT_Done_Face(face);
            KelFontTtDispose(tt);
        }
    }
    FT_Done_FreeType(lib);
}

TEST_F(FontTtTest, SizesStylesAndCharacterWalk) {
    TYfontTt* tt = nullptr;
    ASSERT_EQ(KelFontTtCreate(&tt), 0);
    ASSERT_EQ(KelFontTtLoad(tt, kSans), 0);
    EXPECT_STREQ(KelFontTtNameGet(tt), "DejaVu Sans");
    EXPECT_EQ(KelFontTtBoldGet(tt), 0);
    // Pixel unit: '0' reaches the wanted rows.
    std::uint32_t inPixel = 0, inPoint = 0;
    ASSERT_EQ(KelFontTtSizeSet(tt, 24, FONT_TT_UNIT_PIXEL, 100, 0, 0, &inPixel, &inPoint), 0);
    EXPECT_EQ(inPixel, 24u);
    EXPECT_GT(inPoint, 24u * 72 / 203);
    ASSERT_EQ(KelFontTtGlyphLoad(tt, KelFontTtCharIndexGet(tt, '0')), 0);
    TYfontTtGlyph g{};
    ASSERT_EQ(KelFontTtGlyphRender(tt, &g), 0);
    EXPECT_EQ(g.rows, 24);
    const std::uint16_t fullWidth = g.width;
    // Half width.
    ASSERT_EQ(KelFontTtSizeSet(tt, 24, FONT_TT_UNIT_PIXEL, 50, 0, 0, &inPixel, &inPoint), 0);
    KelFontTtGlyphLoad(tt, KelFontTtCharIndexGet(tt, '0'));
    KelFontTtGlyphRender(tt, &g);
    EXPECT_NEAR(g.width, fullWidth / 2, 1);
    // A height beyond what the search may reach is refused, not looped on.
    EXPECT_EQ(KelFontTtSizeSet(tt, 0, FONT_TT_UNIT_PIXEL, 100, 0, 0, &inPixel, &inPoint), FONT_ERR_PARAM);
    EXPECT_EQ(KelFontTtSizeSet(tt, 20, FONT_TT_UNIT_PIXEL, 1, 0, 0, &inPixel, &inPoint), 0);
    // Hinting mode 7 is DEFAULT.
    KelFontTtHintingSet(tt, 3);
    EXPECT_NE(tt->loadFlags, 0);
    KelFontTtHintingSet(tt, 7);
    EXPECT_EQ(tt->loadFlags, 0);
    // The walk without the wide flag stops below 0x10000.
    std::uint32_t gi = 0, last = 0, count = 0;
    for (std::uint32_t c = KelFontTtFirstChar(tt, &gi, 0); gi; c = KelFontTtNextChar(tt, c, &gi, 0)) last = c, ++count;
    EXPECT_LE(last, 0xFFFFu);
    EXPECT_GT(count, 3000u);
    KelFontTtDispose(tt);
    // Simulated bold only on a face that is not bold.
    for (const auto& c : {std::pair{kSans, 1}, std::pair{kBold, 0}}) {
        ASSERT_EQ(KelFontTtCreate(&tt), 0);
        ASSERT_EQ(KelFontTtLoadEx(tt, c.first, 0, FONT_TT_STYLE_BOLD), 0);
        EXPECT_EQ(tt->simBold, c.second) << c.first;
        KelFontTtDispose(tt);
    }
    // A context without its mark is refused.
    TYfontTt fake{};
    EXPECT_EQ(KelFontTtCharIndexGet(&fake, 'A'), 0u);
    EXPECT_EQ(KelFontTtLoad(&fake, kSans), FONT_ERR_HANDLE);
    char version[32];
    EXPECT_EQ(KelFontTtVersionGet(version, sizeof(version)), 0);
    EXPECT_EQ(version[0], '2');
}

TEST_F(FontTtTest, BuilderTakesKelGlyphsFirstAndListsMissingCodes) {
    // A Kel font with 'A'..'C' in a file.
    std::vector<fonttest::Glyph> glyphs;
    for (std::uint32_t c = 'A'; c <= 'C'; ++c) glyphs.push_back(fonttest::Block(c, 2, 2, 3));
    const auto kel = fonttest::MakeFont(glyphs, 0x0123, "abc", "Abc");
    const std::string path = fonttest::TempDir() + "/abc.bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(kel.data(), 1, kel.size(), f);
    std::fclose(f);
    TYfontBm* b = nullptr;
    ASSERT_EQ(KelFontBmCreate(&b), 0);
    KelFontBmCharsetSet(b, "[A-D]");
    KelFontBmCharAdd(b, 0x10FF);  // Georgian, not in DejaVu Sans
    EXPECT_EQ(KelFontBmConvertFont(b, path.c_str(), true), FONT_ERR_GLYPH_MISSING);
    KelFontBmSizeSet(b, 12, FONT_TT_UNIT_PIXEL, 0, 0, 0);
    EXPECT_EQ(KelFontBmConvertTt(b, kSans, 0, 0), FONT_ERR_GLYPH_MISSING);
    EXPECT_EQ(KelFontBmMissingFirst(b), 0x10FFu);
    EXPECT_EQ(KelFontBmMissingNext(b), 0u);
    std::uint32_t size = 0;
    std::uint8_t* bin = KelFontBmBinaryTake(b, &size);
    KelFontBmDispose(b);
    ASSERT_NE(bin, nullptr);
    TYfontBlk* h = nullptr;
    KelFontNew(&h);
    KelFontPtrSet(h, bin, size);
    ASSERT_EQ(KelFontOpen(h), 0);
    EXPECT_EQ(KelFontCheck(h), 0);
    ASSERT_EQ(KelFontGlyph(h, 'B'), 0);
    EXPECT_EQ(h->fc->width, 2);  // from the Kel font
    ASSERT_EQ(KelFontGlyph(h, 'D'), 0);
    EXPECT_GT(h->fc->width, 2);  // from the face
    EXPECT_EQ(KelFontGlyph(h, 0xE023), 0);
    KelFontDispose(h);
    EXPECT_EQ(FontInstall(0, FONT_FLAG_OWNED, nullptr, bin, size), 0);  // the table frees it
}

TEST_F(FontTtTest, MissingGlyphsAreMadeFromTheFontsFaceAndCached) {
    // A 12-pixel font that holds 'A' only ('0' sets its ascent line).
    const auto font = fonttest::MakeFont({fonttest::Block('A', 5, 12, 6), fonttest::Block('0', 5, 12, 6)}, 0x020C);
    ASSERT_EQ(FontInstall(0x020C, 0, "gen", font.data(), static_cast<std::uint32_t>(font.size())), 0);
    TYfontInfo info;
    ASSERT_EQ(FontInfoGet(&info, 0x020C), 0);
    ASSERT_EQ(info.ascentLine, 12);
    TYfontChrBlk1 chr{};
    EXPECT_EQ(FontChrGet(&info, 'B', &chr), FONT_ERR_GLYPH_MISSING) << "no face yet";
    // Refused sources: a name from outside with a folder part, a font that is not installed, a missing file.
    EXPECT_EQ(FontGlyphSourceSet(0x020C, kSans), FONT_ERR_PARAM);
    EXPECT_EQ(FontGlyphSourceSet(0x0333, kSans, 0, 0, true), FONT_ERR_INVALID);
    EXPECT_EQ(FontGlyphSourceSet(0x020C, "/no/such.ttf", 0, 0, true), FONT_ERR_FILE);
    ASSERT_EQ(FontGlyphSourceSet(0x020C, kSans, 0, 0, true), 0);

    // The made glyph is FreeType's rendering of the face at the font's size.
    TYfontTt* tt = nullptr;
    ASSERT_EQ(KelFontTtCreate(&tt), 0);
    ASSERT_EQ(KelFontTtLoad(tt, kSans), 0);
    ASSERT_EQ(KelFontTtSizeSet(tt, 12, FONT_TT_UNIT_PIXEL, 100, 203, 203, nullptr, nullptr), 0);
    for (std::uint32_t c : {0x42u, 0x67u, 0x416u, 0x5D0u}) {
        SCOPED_TRACE(c);
        ASSERT_EQ(KelFontTtGlyphLoad(tt, KelFontTtCharIndexGet(tt, c)), 0);
        TYfontTtGlyph want{};
        ASSERT_EQ(KelFontTtGlyphRender(tt, &want), 0);
        chr = TYfontChrBlk1{};
        ASSERT_EQ(FontChrGet(&info, c, &chr), 0);
        EXPECT_EQ(chr.code, c);
        EXPECT_EQ(chr.fontNo, 0x020C);
        EXPECT_EQ(chr.info, &info);
        ASSERT_EQ(chr.width, want.width);
        ASSERT_EQ(chr.rows, want.rows);
        EXPECT_EQ(chr.horiBearingX, want.horiBearingX);
        EXPECT_EQ(chr.horiBearingY, want.horiBearingY);
        EXPECT_EQ(chr.horiAdvance, want.horiAdvance);
        for (int y = 0; y < chr.rows; ++y)
            for (int x = 0; x < chr.width; ++x)
                ASSERT_EQ((chr.srcPtr[y * chr.pitch + x / 8] >> (7 - x % 8)) & 1,
                          (want.bitmap[y * want.pitch + x / 8] >> (7 - x % 8)) & 1)
                    << x << "," << y;
        // A second lookup finds the same cached glyph.
        TYfontChrBlk1 again{};
        ASSERT_EQ(FontChrGet(&info, c, &again), 0);
        EXPECT_EQ(again.srcPtr, chr.srcPtr);
    }
    KelFontTtDispose(tt);
    // The font's own glyphs win; FontChrExist does not look at made glyphs;
    // a code the face lacks stays missing.
    ASSERT_EQ(FontChrGet(&info, 'A', &chr), 0);
    EXPECT_EQ(chr.width, 5);
    EXPECT_EQ(FontChrExist(&info, 'B'), FONT_ERR_PARAM);
    EXPECT_EQ(FontChrGet(&info, 0x10FF, &chr), FONT_ERR_GLYPH_MISSING);
    // Without the face, made glyphs stay cached but no new ones are made.
    ASSERT_EQ(FontGlyphSourceSet(0x020C, nullptr), 0);
    EXPECT_EQ(FontChrGet(&info, 'B', &chr), 0);
    EXPECT_EQ(FontChrGet(&info, 'C', &chr), FONT_ERR_GLYPH_MISSING);
    // Removing the font drops its face and its made glyphs: a new font of the
    // same number gets none of them.
    ASSERT_EQ(FontGlyphSourceSet(0x020C, kSans, 0, 0, true), 0);
    EXPECT_EQ(FontChrGet(&info, 'C', &chr), 0);
    {
        TYfontEntry const* e = FontEntryGet(nullptr, 0x020C);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(FontFreeFnt(e->data), 0);
        ASSERT_EQ(FontInstall(0x020C, 0, "gen", font.data(), static_cast<std::uint32_t>(font.size())), 0);
        ASSERT_EQ(FontInfoGet(&info, 0x020C), 0);
        EXPECT_EQ(FontChrGet(&info, 'B', &chr), FONT_ERR_GLYPH_MISSING);
        EXPECT_EQ(FontChrGet(&info, 'D', &chr), FONT_ERR_GLYPH_MISSING);
    }
    // FontExit gives back faces and cached glyphs (the sanitizer build finds
    // what would stay).
    ASSERT_EQ(FontGlyphSourceSet(0x020C, kSans, 0, 0, true), 0);
    EXPECT_EQ(FontChrGet(&info, 'C', &chr), 0);
    FontExit();
    ASSERT_EQ(FontInit(), 0);
    EXPECT_EQ(FontGlyphGenerate(0x020C, 'D'), FONT_ERR_GLYPH_MISSING);
}

}  // namespace
