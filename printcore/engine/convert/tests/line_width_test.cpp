// What a line holds: the text with no font chosen and every font number 1
// to 54 on the four head widths print a line of their width class's number
// of digits (the number the line width answers) inside the line and over
// most of it, and the TrueType faces do in every style with the last digit
// whole, measured on the printed bitmaps of the virtual printer.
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

    // KOV_TEST_KEEP_BITMAPS=<folder> keeps the lines printed into the
    // test's folder sub for a look.
    void KeepForALook(const char* sub) {
        const char* folder = std::getenv("KOV_TEST_KEEP_BITMAPS");
        if (folder == nullptr) return;
        std::error_code ec;
        fs::create_directories(fs::path(folder) / sub, ec);
        fs::copy(root_ / sub, fs::path(folder) / sub, fs::copy_options::overwrite_existing | fs::copy_options::recursive,
                 ec);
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
    KeepForALook("lines");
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

// The TrueType faces in every style: a line of their class's number of
// digits stays inside the line with its last digit whole, also where the
// style makes a digit's bitmap wider than its advance (italic leans the top
// to the right, so the last digit may reach past the line although the
// advances fit). One call per face and style prints lines of n, n - 1 and
// n - 2 digits, an empty line after each but the last: the last digit of n
// adds as much ink as the one before it did.
TEST_F(LineWidthTest, EveryTrueTypeStyleKeepsItsLastDigitWholeInsideTheLine) {
    Ready(true);
    PlaceDejaVu();
    struct Style {
        const char* name;
        const char* sequence;
    };
    const Style styles[] = {{"bold", "\x1b|bC"}, {"italic", "\x1b|iC"}, {"bold italic", "\x1b|bC\x1b|iC"}};
    struct Case {
        int font;
        std::uint32_t dots;
        int chars;
        const Style* style;
        std::string files;  // the probe's set: count and files
    };
    std::vector<Case> cases;
    for (const HeadWidth& w : kHeadWidths) {
        UseHeadWidthWithFonts(w);
        for (int font = PRINTCORE_FACE_FIRST_TTF; font <= 54; ++font) {
            const int chars = w.classes[PrintcoreClassOfFontPair(font - 1) - 1];
            for (const Style& style : styles) {
                ClearBitmaps();
                const auto digits = [](int n) { return std::string(static_cast<std::size_t>(n), '8'); };
                ASSERT_EQ(Print("\x1b|" + std::to_string(font) + "fT" + style.sequence + digits(chars) + "\n\n" +
                                digits(chars - 1) + "\n\n" + digits(chars - 2) + "\n"),
                          0)
                    << Text(text_);
                fs::create_directories(root_ / "styled");
                Case one{font, w.dots, chars, &style, " " + std::to_string(Bitmaps().size())};
                for (const std::string& name : Bitmaps()) {
                    const fs::path keep = root_ / "styled" / ("c" + std::to_string(cases.size()) + "_" + name);
                    fs::rename(BitmapPath(name), keep);
                    one.files += " " + keep.string();
                }
                cases.push_back(one);
            }
        }
    }
    KeepForALook("styled");
    // The rows and the extent of each print (one band of all its rows), then
    // the ink of its lines, each a fifth of the rows.
    std::string extents;
    for (const Case& one : cases) extents += " 1000000" + one.files;
    std::istringstream whole(Probe("bandsets" + extents));
    std::vector<int> rows(cases.size()), right(cases.size());
    std::string inkArgs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string line;
        std::getline(whole, line);
        std::istringstream fields(line);
        fields >> rows[i];
        int r = -1;
        for (int left = 0, rr = 0; fields >> left >> rr;) r = std::max(r, rr);
        right[i] = r;
        inkArgs += " " + std::to_string(std::max(rows[i] / 5, 1)) + cases[i].files;
    }
    std::istringstream bands(Probe("bandinks" + inkArgs));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& one = cases[i];
        SCOPED_TRACE("font " + std::to_string(one.font) + " " + one.style->name + " on " + std::to_string(one.dots) +
                     " dots, " + std::to_string(one.chars) + " digits");
        std::string line;
        std::getline(bands, line);
        std::istringstream fields(line);
        int total = 0;
        fields >> total;
        std::vector<long> ink;
        for (long n = 0; fields >> n;) ink.push_back(n);
        EXPECT_EQ(rows[i] % 5, 0) << rows[i] << " rows: five lines, none wrapped";
        ASSERT_EQ(ink.size(), 5u);
        EXPECT_LT(right[i], static_cast<int>(one.dots)) << "inside the line";
        const long n = ink[0] + ink[1], less = ink[2] + ink[3], least = ink[4];
        EXPECT_EQ(n - less, less - least) << "the last digit adds " << n - less << " dots, the one before it "
                                          << less - least << ": it is cut at the line's end";
    }
}

}  // namespace line_width_test
