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
    KelFontBmCharsetSet(b, "41-44");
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

}  // namespace
