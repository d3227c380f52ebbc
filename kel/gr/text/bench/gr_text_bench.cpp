// Drawing a 48-character line in the 12-pixel default font, rendering the
// same line through the TrueType context, and FreeType's own monochrome
// render of the same glyphs for comparison.
#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdlib>
#include <string>

#include "kel/font/font.h"
#include "kel/gr/text/gr_text.h"

namespace {

// Three benchmarks time the same 48 characters at three depths: drawn with GrText onto a 512 x 32
// monochrome device, rendered glyph by glyph through the TrueType context, and rendered by
// FreeType called directly. Setup and, for the two glyph loops, the character-to-glyph lookup stay
// outside the timed part. Every pass counts as 48 items, so the reported rates compare per
// character.
const char* const kLine = "Total EUR 12.50 Cash 20.00 Change 7.50 Thank you";  // 48 characters
const char* const kFace = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

void BM_KelLineDefaultFont(benchmark::State& state) {
    FontInit();
    GrInit();
    FontInstallBuiltin();
    std::uint16_t id = 0;
    GrDevCreateSimple(512, 32, GR_COLOR_MONO, 0, "bench", &id);
    TYgrPort port{};
    GrPortInit(GrDevGet(id), &port);
    GrFontSet(&port, FONT_ID_DEFAULT);
    for (auto _ : state) {
        // Setting the pen in every pass makes each one draw at the same place, wherever the call
        // before left it.
        GrMoveTo(&port, 2, 20);
        benchmark::DoNotOptimize(GrText(&port, 48, kLine));
    }
    state.SetItemsProcessed(state.iterations() * 48);
    GrDevDispose(id);
    FontExit();
}
BENCHMARK(BM_KelLineDefaultFont);

void BM_TrueTypeContextLine(benchmark::State& state) {
    TYfontTt* tt = nullptr;
    KelFontTtCreate(&tt);
    KelFontTtLoad(tt, kFace);
    std::uint32_t px = 0, pt = 0;
    KelFontTtSizeSet(tt, 12, FONT_TT_UNIT_PIXEL, 100, 203, 203, &px, &pt);
    std::uint32_t indices[48];
    // Looked up once, so the timed loop holds only loading and rendering. The cast keeps a
    // character above 0x7F from becoming a huge code where char is signed.
    for (int i = 0; i < 48; ++i) indices[i] = KelFontTtCharIndexGet(tt, static_cast<unsigned char>(kLine[i]));
    for (auto _ : state) {
        for (std::uint32_t gi : indices) {
            KelFontTtGlyphLoad(tt, gi);
            TYfontTtGlyph g;
            KelFontTtGlyphRender(tt, &g);
            benchmark::DoNotOptimize(g.bitmap);
        }
    }
    state.SetItemsProcessed(state.iterations() * 48);
    KelFontTtDispose(tt);
}
BENCHMARK(BM_TrueTypeContextLine);

void BM_FreeTypeOwnRender(benchmark::State& state) {
    FT_Library lib;
    FT_Init_FreeType(&lib);
    FT_Face face;
    FT_New_Face(lib, kFace, 0, &face);
    // The size the context chooses for 12-pixel digits.
    TYfontTt* tt = nullptr;
    KelFontTtCreate(&tt);
    KelFontTtLoad(tt, kFace);
    std::uint32_t px = 0, pt = 0;
    KelFontTtSizeSet(tt, 12, FONT_TT_UNIT_PIXEL, 100, 203, 203, &px, &pt);
    // The context may settle on a size other than 12, so the size it really set is read back;
    // otherwise the two glyph benchmarks would render bitmaps of different sizes. This has to come
    // before the context is disposed.
    FT_Set_Pixel_Sizes(face, static_cast<FT_Face>(tt->face)->size->metrics.x_ppem,
                       static_cast<FT_Face>(tt->face)->size->metrics.y_ppem);
    KelFontTtDispose(tt);
    FT_UInt indices[48];
    for (int i = 0; i < 48; ++i) indices[i] = FT_Get_Char_Index(face, static_cast<unsigned char>(kLine[i]));
    for (auto _ : state) {
        for (FT_UInt gi : indices) {
            FT_Load_Glyph(face, gi, FT_LOAD_TARGET_MONO);
            FT_Render_Glyph(face->glyph, FT_RENDER_MODE_MONO);
            benchmark::DoNotOptimize(face->glyph->bitmap.buffer);
        }
    }
    state.SetItemsProcessed(state.iterations() * 48);
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
}
BENCHMARK(BM_FreeTypeOwnRender);

}  // namespace
