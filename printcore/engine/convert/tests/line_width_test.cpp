// What a line holds: the text with no font chosen and every font number 1
// to 54 on the four head widths print a line of their width class's number
// of digits (the number the line width answers) inside the line and over
// most of it, measured on the printed bitmaps of the virtual printer.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "printcore/device/kovlineprn_internal.h"
#include "printcore/engine/convert/tests/convert_test_env.h"
#include "printcore/engine/fonts/font_manager.h"

namespace line_width_test {

using namespace convert_test;

class LineWidthTest : public ConvertTest {
protected:
    void TearDown() override {
        ConvertTest::TearDown();
        FontTablesReset();
    }

    // The virtual printer with this head width, and the instance as a claim
    // on it leaves it: head width, paper width, the classes' characters and
    // the fonts prepared for them.
    void UseHeadWidthWithFonts(const HeadWidth& w) {
        UseHeadWidth(w);
        PrintcoreFontInit(&h_);
    }
};

struct Printed {
    int font = 0;
    std::uint32_t dots = 0;
    int chars = 0;
    std::string file;
};

TEST_F(LineWidthTest, EveryFontFillsTheLineItsClassPromises) {
    Ready(true);
    PlaceDejaVu();
    std::vector<Printed> printed;
    for (const HeadWidth& w : kHeadWidths) {
        UseHeadWidthWithFonts(w);
        // Font 0 stands for the text with no font chosen, as an open leaves it.
        R().faceIndex = 0;
        R().recLineChars = 0;
        for (int font = 0; font <= 54; ++font) {
            ClearBitmaps();
            const int chars = w.classes[PrintcoreClassOfFontPair(font == 0 ? 0 : font - 1) - 1];
            const std::string select = font == 0 ? "" : "\x1b|" + std::to_string(font) + "fT";
            const std::string line = select + std::string(chars, '8') + "\n";
            ASSERT_EQ(Print(line), 0) << Text(text_);
            std::int32_t told = 0;
            ASSERT_EQ(PrintcoreGetRecLineChars(&h_, told, text_), 0);
            EXPECT_EQ(told, chars) << "font " << font << " at " << w.dots;
            const auto names = Bitmaps();
            EXPECT_EQ(names.size(), 1u) << "font " << font << " at " << w.dots;
            if (names.empty()) continue;
            fs::create_directories(root_ / "lines");
            const fs::path keep =
                root_ / "lines" / ("w" + std::to_string(w.dots) + "_font" + std::to_string(font) + ".bmp");
            fs::rename(BitmapPath(names[0]), keep);
            printed.push_back({font, w.dots, chars, keep.string()});
        }
    }
    // KOV_TEST_KEEP_BITMAPS=<folder> keeps the printed lines for a look.
    if (const char* folder = std::getenv("KOV_TEST_KEEP_BITMAPS"); folder != nullptr) {
        std::error_code ec;
        fs::create_directories(fs::path(folder) / "lines", ec);
        fs::copy(root_ / "lines", fs::path(folder) / "lines",
                 fs::copy_options::overwrite_existing | fs::copy_options::recursive, ec);
    }
    std::string files;
    for (const Printed& p : printed) files += " " + p.file;
    std::istringstream in(Probe("infos" + files));
    const bool show = std::getenv("KOV_TEST_SHOW_WIDTHS") != nullptr;
    for (const Printed& p : printed) {
        Picture pic;
        int lines = 0, glyphs = 0, firstStart = 0, lastStart = 0;
        in >> pic.width >> pic.height >> pic.left >> pic.top >> pic.right >> pic.bottom >> pic.ink >> lines >> glyphs >>
            firstStart >> lastStart;
        const int covered = pic.right - pic.left + 1;
        const int dots = static_cast<int>(p.dots);
        if (show) {
            std::printf("font %2d on %u dots: %2d digits cover %3d dots (%3.0f%%), %d rows, pitch %.2f\n", p.font,
                        p.dots, p.chars, covered, 100.0 * covered / dots, pic.bottom - pic.top + 1,
                        glyphs > 1 ? (lastStart - firstStart) / double(glyphs - 1) : 0.0);
        }
        SCOPED_TRACE("font " + std::to_string(p.font) + " on " + std::to_string(p.dots) + " dots, " +
                     std::to_string(p.chars) + " digits");
        EXPECT_EQ(pic.width, dots);
        EXPECT_EQ(lines, 1) << "one line";
        EXPECT_GE(pic.left, 0);
        EXPECT_LT(pic.right, dots) << "inside the line";
        EXPECT_GE(covered * 5, dots * 4) << covered << " dots: at least 80 % of the line";
        if (p.font >= 46) {
            // The monospaced faces: exactly the class's number of digits,
            // standing apart at one even pitch that the line holds that
            // many times.
            EXPECT_EQ(glyphs, p.chars);
            const int pitch = glyphs > 1 ? (lastStart - firstStart) / (glyphs - 1) : 0;
            EXPECT_EQ(pitch * (glyphs - 1), lastStart - firstStart) << "an even pitch";
            EXPECT_LE(pitch * p.chars, dots) << "pitch " << pitch;
        }
    }
}

}  // namespace line_width_test
