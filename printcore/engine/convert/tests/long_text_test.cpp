// Measures of the text and label path beyond 16 bits: a word longer than the
// line, a line that wraps past 32,767 rows, labels, fields and positions
// beyond 32,767 dots. Each row of the table gives an input, the answer it
// must get and what the printed bitmaps must hold: text prints whole (every
// glyph's ink is there), a size a label cannot hold is refused with 106 and
// a text that names it, never printed short.
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "printcore/engine/convert/tests/convert_test_env.h"
#include "printcore/engine/core/engine_label_print.h"
#include "printcore/engine/label/label.h"

namespace long_text_test {

using namespace convert_test;

// What the printed bitmaps of a call hold, read here (Pillow is slow for
// bitmaps of tens of thousands of rows).
struct Printed {
    long rows = 0;    // all bitmaps together
    long ink = 0;     // dark dots
    long lines = 0;   // stretches of rows with dark dots
    long widest = 0;  // the rightmost dark column + 1
    bool lastRowDark = false;  // a line may go on in the next bitmap
};

std::uint32_t Le32(const std::vector<std::uint8_t>& f, std::size_t at) {
    return std::uint32_t(f[at]) | std::uint32_t(f[at + 1]) << 8 | std::uint32_t(f[at + 2]) << 16 |
           std::uint32_t(f[at + 3]) << 24;
}

// Adds a 1-bit BMP as the virtual printer writes it (bottom-up, palette
// entry 0 white) to what was printed; rows top to bottom, the bitmaps of a
// call one after the other.
void AddBmp(const std::string& path, Printed& p) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(f.size(), 62u) << path;
    const auto width = static_cast<std::int32_t>(Le32(f, 18));
    const auto height = static_cast<std::int32_t>(Le32(f, 22));
    const std::size_t stride = (static_cast<std::size_t>(width) + 31) / 32 * 4;
    const std::size_t data = Le32(f, 10);
    const bool zeroIsWhite = f[54] == 0xFF;
    const int rows = height < 0 ? -height : height;
    ASSERT_GE(f.size(), data + stride * static_cast<std::size_t>(rows)) << path;
    for (int y = 0; y < rows; ++y) {
        const int stored = height < 0 ? y : rows - 1 - y;
        const std::uint8_t* row = f.data() + data + stride * static_cast<std::size_t>(stored);
        long rowInk = 0;
        for (int x = 0; x < width; ++x) {
            const bool bit = (row[x / 8] >> (7 - x % 8)) & 1;
            if (bit == zeroIsWhite) {
                ++rowInk;
                p.widest = std::max<long>(p.widest, x + 1);
            }
        }
        p.ink += rowInk;
        if (rowInk > 0 && !p.lastRowDark) ++p.lines;
        p.lastRowDark = rowInk > 0;
    }
    p.rows += rows;
}

class LongTextTest : public ConvertTest {
protected:
    void SetUp() override {
        ConvertTest::SetUp();
        Ready();
    }
    Printed TakePrinted() {
        Printed p;
        for (const auto& name : Bitmaps()) AddBmp(BitmapPath(name), p);
        ClearBitmaps();
        return p;
    }
    // The ink of a text printed alone on one line (and the rows of that line).
    long InkOf(const std::string& text, long* rows = nullptr) {
        EXPECT_EQ(Print(text + "\n"), 0) << Text(text_);
        const Printed p = TakePrinted();
        if (rows != nullptr) *rows = p.rows;
        return p.ink;
    }
    std::int32_t LoadLayout(const std::string& xml) {
        const fs::path file = root_ / "long.xml";
        std::ofstream(file) << xml;
        CQnFilePath path(file.string().c_str(), CQnFilePath::kKindFile);
        return PrintcoreLoadLayout(path, &h_, text_);
    }
    // Loads a layout, fills text field 1 when text is given and prints it as a page.
    std::int32_t PrintPage(const std::string& xml, const std::string& text) {
        const std::int32_t loaded = LoadLayout(xml);
        if (loaded != 0) return loaded;
        std::int32_t result = PrintcorePageModePrint(&h_, 1, text_);
        if (result == 0 && !text.empty()) result = Print("^[1;" + text);
        const std::int32_t printed = PrintcorePageModePrint(&h_, 3, text_);
        return result != 0 ? result : printed;
    }
};

std::string Repeat(const std::string& unit, long times) {
    std::string s;
    s.reserve(unit.size() * static_cast<std::size_t>(times));
    for (long i = 0; i < times; ++i) s += unit;
    return s;
}

// A label of SIZE_Y um with one field; the field's geometry in um.
std::string Layout(long sizeY, long fieldY, long fieldWidth, long fieldHeight, int type = 2,
                   const std::string& attrs = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LABELFILE><LAYOUT SIZE_X=\"72000\" SIZE_Y=\"" +
           std::to_string(sizeY) + "\"><FIELD ID=\"1\" TYPE=\"" + std::to_string(type) + "\" POS_X=\"0\" POS_Y=\"" +
           std::to_string(fieldY) + "\" WIDTH=\"" + std::to_string(fieldWidth) + "\" HEIGHT=\"" +
           std::to_string(fieldHeight) + "\">" + (attrs.empty() ? "" : "<ATTRS " + attrs + "/>") +
           (type == 4 ? "<DATA TEXT=\"-\"/>" : "") + "</FIELD></LAYOUT></LABELFILE>\n";
}

TEST_F(LongTextTest, MeasuresBeyondSixteenBitsPrintWholeOrAreRefusedByName) {
    long lineRows = 0;
    const long digit = InkOf("8", &lineRows), letter = InkOf("a"), word = InkOf("Text");
    const std::string pageField = Layout(20000, 0, 70000, 4000, 4, "FONT=\"20503\" AUTOLINE=\"0\"");
    ASSERT_EQ(PrintPage(pageField, Repeat("8", 60)), 0) << Text(text_);
    const long fieldFull = TakePrinted().ink;  // 60 digits fill more than the field's 70 mm
    ASSERT_GT(digit, 0);
    ASSERT_GT(letter, 0);
    ASSERT_GT(word, 0);
    const auto layoutOption = [&](const std::string& option) {
        const std::int32_t loaded = LoadLayout(Layout(20000, 0, 20000, 4000));
        if (loaded != 0 || PrintcorePageModePrint(&h_, 1, text_) != 0) return -1;
        const std::string data = "\x1b|*" + std::to_string(7 + option.size()) + "EKOVLAY;" + option + "\xc0\x80";
        const std::int32_t result = Print(data);
        CQnString scratch;
        PrintcorePageModePrint(&h_, 4, scratch);
        return result;
    };
    struct Case {
        const char* name;
        std::function<std::int32_t()> run;
        std::int32_t answer;
        long ink;             // the ink that must be printed; -1: see wholeLines
        long minRows;         // at least so many rows
        const char* refusal;  // a part of the refusal's text
    };
    const Case cases[] = {
        {"2,700 digits, one word", [&] { return Print(Repeat("8", 2700) + "\n"); }, 0, 2700 * digit, 56 * 19, ""},
        {"3,000 digits, one word", [&] { return Print(Repeat("8", 3000) + "\n"); }, 0, 3000 * digit, 63 * 19, ""},
        {"6,000 digits, one word", [&] { return Print(Repeat("8", 6000) + "\n"); }, 0, 6000 * digit, 125 * 19, ""},
        {"20,000 digits, one word", [&] { return Print(Repeat("8", 20000) + "\n"); }, 0, 20000 * digit, 417 * 19, ""},
        {"50,000 'a', one word", [&] { return Print(Repeat("a", 50000) + "\n"); }, 0, 50000 * letter, 900 * 19, ""},
        {"100,000 digits, one word past 32,767 rows", [&] { return Print(Repeat("8", 100000) + "\n"); }, 0,
         100000 * digit, 2084 * 19, ""},
        {"\"Text \" x 32,000, one line past 32,767 rows", [&] { return Print(Repeat("Text ", 32000) + "\n"); }, 0,
         32000 * word, 60000, ""},
        // Without wrapping the field shows what its width holds, and only that.
        {"6,000 digits in a page field 70 mm wide without wrapping",
         [&] { return PrintPage(pageField, Repeat("8", 6000)); }, 0, -1, 1, ""},
        {"label 5 m long (40,000 rows)", [&] { return PrintPage(Layout(5000000, 0, 20000, 4000), ""); }, 106, 0, 0,
         "40000"},
        {"label 9 m long (72,000 rows, more than 65,535)",
         [&] { return PrintPage(Layout(9000000, 0, 20000, 4000), ""); }, 106, 0, 0, "72000"},
        {"field 5 m high", [&] { return PrintPage(Layout(20000, 0, 20000, 5000000), ""); }, 106, 0, 0, "40000"},
        {"field 5 m wide", [&] { return PrintPage(Layout(20000, 0, 5000000, 4000), ""); }, 106, 0, 0, "40000"},
        {"field placed 4.5 m down", [&] { return PrintPage(Layout(20000, 4500000, 20000, 4000), ""); }, 106, 0, 0,
         "36000"},
        {"layout height of 40,000 dots", [&] { return layoutOption("HEIGHT=40000"); }, 106, 0, 0, "32767"},
        {"line feed of 40,000 dots", [&] { return Print("\x1b|40000lF"); }, 106, 0, 0, "feed sequence too long"},
    };
    for (const Case& c : cases) {
        ClearBitmaps();
        text_ = "";
        const std::int32_t answer = c.run();
        const Printed p = TakePrinted();
        std::printf("%-58s answer %3d  rows %6ld  lines %5ld  ink %9ld  widest %4ld  %s\n", c.name, answer, p.rows,
                    p.lines, p.ink, p.widest, Text(text_));
        EXPECT_EQ(answer, c.answer) << c.name << ": " << Text(text_);
        if (c.answer != 0) {
            EXPECT_EQ(p.rows, 0) << c.name << ": a refused call prints nothing";
            EXPECT_NE(std::string(Text(text_)).find(c.refusal), std::string::npos) << c.name << ": " << Text(text_);
            continue;
        }
        if (c.ink > 0) {
            EXPECT_EQ(p.ink, c.ink) << c.name << ": every glyph printed";
            // Lines follow each other at one pitch, also where a label ends
            // and the next goes on: no line twice, none left out, no gap.
            EXPECT_EQ(p.rows, p.lines * lineRows) << c.name;
        } else {
            // One line cut at the field's right edge (560 dots) as 60 digits
            // are, no glyph elsewhere.
            EXPECT_EQ(p.lines, 1) << c.name;
            EXPECT_LE(p.widest, 560) << c.name;
            EXPECT_EQ(p.ink, fieldFull) << c.name;
        }
        EXPECT_GE(p.rows, c.minRows) << c.name;
    }
}

}  // namespace long_text_test
