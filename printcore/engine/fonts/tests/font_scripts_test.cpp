// Thai, Korean and Chinese text in a built-in family: the DejaVu substitute
// lacks these scripts, so the fallback faces (TLWG Garuda, WenQuanYi Zen Hei)
// supply them, Thai at preparation and the others through completion. Each
// line is compared with a golden 1-bit BMP in golden/ (KOV_UPDATE_GOLDEN=1
// rewrites them).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kel/gr/gr.h"
#include "kel/gr/tests/gr_test_canvas.h"
#include "kel/gr/text/gr_text.h"
#include "kel/str/str.h"
#include "printcore/engine/fonts/font_complete.h"
#include "printcore/engine/fonts/font_prepare.h"
#include "printcore/engine/fonts/font_setup.h"
#include "printcore/engine/fonts/tests/font_test_env.h"

namespace {

using fonttestenv::FontEnv;
using FontScripts = FontEnv;

TEST_F(FontScripts, ThaiKoreanAndChineseLinesPrintWithRealGlyphs) {
    PlaceSubstitutes();
    PrintcoreFontFallbackSet({fonttestenv::kGaruda, fonttestenv::kWqyZenHei});
    GrInit();
    PrintcoreFontInstanceInfo info;
    info.dotsPerLine = 576;
    info.lineChars[0] = 24;  // ArialUnicodeBM regular: 29 dots (the table's 33 overrun 576 dots)
    host.instances[handle] = info;
    CQnString error;
    bool learned = false;
    ASSERT_EQ(PrintcorePrepareFont(&handle, (fonts + "arialunibm.ttf").c_str(), BUILTIN_FONT_PATTERN, 0, 0, 0, error,
                                   learned, 100, 0, 0, nullptr),
              0u);
    const std::uint16_t number = FontManagerFontNrOf(1, 0, 24, 576);
    ASSERT_NE(number, 0);
    FontCallbackSet(FontMissingCharCallback);
    host.rendered = handle;

    const struct {
        const char* golden;
        const char* text;
        bool completed;  // the script came in through completion
    } lines[] = {
        {"thai_line.bmp", "\xE0\xB8\xA2\xE0\xB8\xB4\xE0\xB8\x99\xE0\xB8\x94\xE0\xB8\xB5\xE0\xB8\x95\xE0\xB9\x89"
                          "\xE0\xB8\xAD\xE0\xB8\x99\xE0\xB8\xA3\xE0\xB8\xB1\xE0\xB8\x9A 12.50",  // ยินดีต้อนรับ
         false},
        {"korean_line.bmp", "\xEC\x95\x88\xEB\x85\x95\xED\x95\x98\xEC\x84\xB8\xEC\x9A\x94 "
                            "\xEC\x98\x81\xEC\x88\x98\xEC\xA6\x9D 12.50",  // 안녕하세요 영수증
         true},
        {"chinese_line.bmp", "\xE6\xAC\xA2\xE8\xBF\x8E\xE5\x85\x89\xE4\xB8\xB4 \xE6\x94\xB6\xE6\x8D\xAE 12.50",  // 欢迎光临 收据
         true},
    };
    for (const auto& line : lines) {
        // Each render draws through a port of its own, as each render of a
        // label does: a port keeps the font it looked up.
        auto canvas = std::make_unique<grtest::Canvas>(560, 56, "scripts");
        auto draw = [&] {
            canvas = std::make_unique<grtest::Canvas>(560, 56, "scripts");
            GrFontSet(&canvas->port, number);
            GrCharHeightSet(&canvas->port, 0);  // the font's own height, unscaled
            GrMoveTo(&canvas->port, 4, 44);
            ASSERT_EQ(GrText(&canvas->port, 255, line.text), 0);
        };
        draw();
        TYUPOSAllFontStruct entry;
        ASSERT_EQ(FontCacheFind(FontVariantKey(1, 29, 0), entry), 0u);
        EXPECT_EQ(entry.addedChars.IsEmpty(), !line.completed) << line.golden;
        if (!entry.addedChars.IsEmpty()) {
            // The render step: complete, then render once more as its second pass.
            bool recreated = false;
            ASSERT_EQ(CompleteCachedFonts(&handle, recreated), 0u);
            host.secondPass[handle] = true;
            draw();
            host.secondPass[handle] = false;
        }
        TYfontInfo font;
        ASSERT_EQ(FontInfoGet(&font, number), 0);
        for (const char* p = line.text; *p != 0; p = StrChrNextUtf8(p)) {
            const std::uint32_t c = StrChrGetUtf8(p);
            if (c != ' ') {
                EXPECT_EQ(FontChrExist(&font, c), 0) << line.golden << " U+" << std::hex << c;
            }
        }
        EXPECT_GT(canvas->Ink(), 800) << line.golden;
        grtest::ExpectGoldenBmp(grtest::BmpOf(*canvas), "printcore/engine/fonts/tests/golden/", line.golden);
    }
}

}  // namespace
