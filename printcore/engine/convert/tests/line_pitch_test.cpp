// RecLineChars columns, as a POS application lays a receipt out: with no
// font chosen and RecLineChars set, that many characters of any kind make
// one line on every width class of the four head widths, and lines padded
// with blanks to the same number of characters end at the same dot, in
// every style. Measured on the printed bitmaps of the virtual printer.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/imaging/imaging.h"
#include "printcore/engine/convert/tests/convert_test_env.h"
#include "printcore/engine/printcore_exports.h"

namespace line_pitch_test {

using namespace convert_test;

// KOV_TEST_SHOW_PITCH=1 prints what was measured, a line per class and width.
bool Show() { return std::getenv("KOV_TEST_SHOW_PITCH") != nullptr; }

// Code points below U+0800.
std::string Utf8(unsigned c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

std::size_t CountCharacters(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char b : s) n += (b & 0xC0) != 0x80;
    return n;
}

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The printable characters of ASCII and Latin-1 that leave ink (all but the
// blank, the no-break space and the soft hyphen, which prints nothing), and
// the widest and narrowest letters of Greek and Cyrillic.
constexpr unsigned kSoftHyphen = 0xAD;
std::vector<unsigned> InkedCharacters() {
    std::vector<unsigned> out;
    for (unsigned c = 0x21; c <= 0x7E; ++c) out.push_back(c);
    for (unsigned c = 0xA1; c <= 0xFF; ++c)
        if (c != kSoftHyphen) out.push_back(c);
    for (unsigned c : {0x3A9u, 0x3C9u, 0x3B9u, 0x416u, 0x429u, 0x436u, 0x44Bu, 0x456u}) out.push_back(c);
    return out;
}

// The first and last inked column of a band of rows (-1 for a blank band).
struct Band {
    int left = -1, right = -1;
    bool Inked() const { return left >= 0; }
    void Add(const Band& b) {
        if (!b.Inked()) return;
        left = Inked() ? std::min(left, b.left) : b.left;
        right = std::max(right, b.right);
    }
};

// The bitmaps of one print kept for the one look at all of them at the
// end, cut into bands of one line each.
struct Kept {
    std::vector<std::string> files;
    int lh = 0;
    std::vector<Band> bands;
};

class LinePitchTest : public ConvertTest {
protected:
    // RecLineChars set as an application sets it, with no font chosen.
    void SetLineChars(int chars) {
        ASSERT_EQ(PrintcoreSetRecLineChars(&h_, chars, text_), 0);
        std::int32_t told = 0;
        ASSERT_EQ(PrintcoreGetRecLineChars(&h_, told, text_), 0);
        ASSERT_EQ(told, chars);
    }

    // Prints data alone: the rows of the bitmaps it printed (read from their
    // headers), 0 when the call failed.
    int PrintAlone(const std::string& data) {
        ClearBitmaps();
        const std::int32_t result = Print(data);
        EXPECT_EQ(result, 0) << Text(text_);
        if (result != 0) return 0;
        int rows = 0;
        for (const std::string& name : Bitmaps()) {
            std::ifstream in(BitmapPath(name), std::ios::binary);
            unsigned char header[26] = {};
            in.read(reinterpret_cast<char*>(header), sizeof header);
            const std::int32_t height = static_cast<std::int32_t>(
                header[22] | (header[23] << 8) | (header[24] << 16) | (static_cast<std::uint32_t>(header[25]) << 24));
            rows += height < 0 ? -height : height;
        }
        return rows;
    }

    // The ink of the bitmaps just printed, stacked in their order: a band of
    // one row each.
    std::vector<Band> InkRows() {
        std::vector<Band> rows;
        for (const std::string& name : Bitmaps()) {
            kov::imaging::MonoImage image;
            std::string message;
            const std::string path = BitmapPath(name);
            EXPECT_EQ(kov::imaging::LoadMonoFile(path.c_str(), image, &message), kov::imaging::Result::Ok)
                << path << ": " << message;
            const auto light = [](std::uint32_t rgb) {
                return (rgb >> 16) + ((rgb >> 8) & 0xFF) + (rgb & 0xFF);
            };
            const std::uint8_t flip = light(image.palette[1]) < light(image.palette[0]) ? 0x00 : 0xFF;
            for (int y = 0; y < image.height; ++y) {
                const std::uint8_t* row = image.bits.data() + static_cast<std::size_t>(y) * image.rowBytes;
                Band b;
                for (int x = 0; x < image.width; x += 8) {
                    int bits = (row[x >> 3] ^ flip) & (0xFF00 >> std::min(8, image.width - x));
                    for (int k = 0; bits != 0; ++k, bits = (bits << 1) & 0xFF) {
                        if ((bits & 0x80) == 0) continue;
                        if (b.left < 0) b.left = x + k;
                        b.right = x + k;
                    }
                }
                rows.push_back(b);
            }
        }
        return rows;
    }

    // The bytes of the bitmaps just printed, one after the other.
    std::string PrintedBytes() {
        std::string out;
        for (const std::string& name : Bitmaps()) {
            std::ifstream in(BitmapPath(name), std::ios::binary);
            out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return out;
    }

    // The rows of one line in a style (begun by on, ended by off).
    int LineHeight(const std::string& on, const std::string& off) { return PrintAlone(on + "0" + off + "\n"); }

    // Keeps the bitmaps just printed for the look at the end.
    std::size_t Keep(int lh) {
        const fs::path folder = root_ / "kept";
        fs::create_directories(folder);
        Kept k{{}, lh, {}};
        for (const std::string& name : Bitmaps()) {
            const fs::path file = folder / ("p" + std::to_string(kept_.size()) + "_" + name);
            fs::rename(BitmapPath(name), file);
            k.files.push_back(file.string());
        }
        kept_.push_back(k);
        return kept_.size() - 1;
    }

    // A kept print in the probe's form of a set: count and files.
    static std::string SetOf(const Kept& k) {
        std::string out = " " + std::to_string(k.files.size());
        for (const std::string& file : k.files) out += " " + file;
        return out;
    }

    // Cuts every kept print into its bands, with one run of the probe.
    void CutKept() {
        std::string args;
        for (const Kept& k : kept_) args += " " + std::to_string(k.lh) + SetOf(k);
        std::istringstream in(Probe("bandsets" + args));
        for (Kept& k : kept_) {
            std::string line;
            std::getline(in, line);
            std::istringstream fields(line);
            int rows = 0;
            fields >> rows;
            EXPECT_EQ(rows % k.lh, 0) << SetOf(k);
            for (Band b; fields >> b.left >> b.right;) k.bands.push_back(b);
        }
    }

    // KOV_TEST_KEEP_BITMAPS=<folder> keeps the bitmaps for a look.
    void TearDown() override {
        if (const char* folder = std::getenv("KOV_TEST_KEEP_BITMAPS"); folder != nullptr && fs::exists(root_ / "kept")) {
            std::error_code ec;
            const fs::path to = fs::path(folder) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
            fs::create_directories(to, ec);
            fs::copy(root_ / "kept", to, fs::copy_options::overwrite_existing | fs::copy_options::recursive, ec);
        }
        ConvertTest::TearDown();
    }

    std::vector<Kept> kept_;
};

// Cuts the rows of a print into the ink of its lines: each stretch of rows
// with ink, apart from the next by gap blank rows or more, is one line's
// (with what its glyphs put above and below it).
std::vector<Band> InkedLines(const std::vector<Band>& rows, int gap) {
    std::vector<Band> lines;
    int blank = gap;
    for (const Band& row : rows) {
        if (!row.Inked()) {
            ++blank;
            continue;
        }
        if (blank >= gap) lines.emplace_back();
        lines.back().Add(row);
        blank = 0;
    }
    return lines;
}

// One call per class and width prints a line of RecLineChars copies of each
// character, each followed by two empty lines, and another one copy of each:
// when no line wraps both are as high (a line is as high as the ink of its
// characters, one copy or many, never lower than the pitch), and the ink of
// each line stands apart from the next line's. When a line wraps, each
// character is printed once more on its own to name the ones that do. The
// soft hyphen prints nothing and takes no column: RecLineChars "x" with one
// after each print as the "x" alone do, on one line.
TEST_F(LinePitchTest, RecLineCharsOfAnyCharacterMakeOneLine) {
    Ready(true);
    const std::vector<unsigned> characters = InkedCharacters();
    struct Case {
        int dots, chars, lineClass;
        std::vector<Band> lines;  // empty: a line wrapped
        std::string wrapped;
        bool softHyphenPrints;
    };
    std::vector<Case> cases;
    for (const HeadWidth& w : kHeadWidths) {
        UseHeadWidth(w);
        for (int c = 0; c < 9; ++c) {
            const int chars = w.classes[c];
            SCOPED_TRACE(std::to_string(chars) + " characters on " + std::to_string(w.dots) + " dots");
            SetLineChars(chars);
            const int lh = LineHeight("", "");
            ASSERT_GT(lh, 0);
            std::string data, once;
            for (unsigned ch : characters) {
                data += Repeat(Utf8(ch), chars) + "\n\n\n";
                once += Utf8(ch) + "\n\n\n";
            }
            Case one{static_cast<int>(w.dots), chars, c + 1, {}, "", false};
            const int rows = PrintAlone(data);
            std::vector<Band> inkRows = InkRows();
            const int onceRows = PrintAlone(once);
            EXPECT_GE(onceRows, 3 * lh * static_cast<int>(characters.size()))
                << "a line lower than the pitch";
            if (rows == onceRows) {
                one.lines = InkedLines(inkRows, lh);
            } else {
                for (unsigned ch : characters) {
                    if (PrintAlone(Repeat(Utf8(ch), chars) + "\n") != PrintAlone(Utf8(ch) + "\n"))
                        one.wrapped += Utf8(ch);
                }
            }
            const int plainRows = PrintAlone(Repeat("x", chars) + "\n");
            const std::string plain = PrintedBytes();
            const int hyphenRows = PrintAlone(Repeat("x" + Utf8(kSoftHyphen), chars) + "\n");
            one.softHyphenPrints = hyphenRows != plainRows || PrintedBytes() != plain;
            cases.push_back(one);
        }
    }
    for (const Case& one : cases) {
        SCOPED_TRACE(std::to_string(one.chars) + " characters on " + std::to_string(one.dots) + " dots");
        std::string narrow, outside;
        int leastCover = one.dots;
        if (one.wrapped.empty()) {
            ASSERT_EQ(one.lines.size(), characters.size())
                << "a line without ink, or one whose ink reaches the next";
            for (std::size_t i = 0; i < characters.size(); ++i) {
                const Band& line = one.lines[i];
                const int covered = line.right - line.left + 1;
                leastCover = std::min(leastCover, covered);
                if (covered * 100 < one.dots * 85) narrow += Utf8(characters[i]);
                if (line.left < 0 || line.right >= one.dots) outside += Utf8(characters[i]);
            }
        }
        if (Show()) {
            std::printf("%3d dots, %2d chars (class %d): %2zu of %zu wrap %s", one.dots, one.chars, one.lineClass,
                        CountCharacters(one.wrapped), characters.size(), one.wrapped.c_str());
            if (one.wrapped.empty())
                std::printf("; least cover %d dots (%.1f %%)", leastCover, 100.0 * leastCover / one.dots);
            std::printf("\n");
        }
        EXPECT_EQ(one.wrapped, "") << "these characters wrap onto a second line";
        EXPECT_EQ(narrow, "") << "these cover less than 85 % of the line";
        EXPECT_EQ(outside, "") << "these reach outside the line";
        EXPECT_FALSE(one.softHyphenPrints) << "the soft hyphen prints or takes a column";
    }
}

// A text padded with blanks to columns - 5 characters, then a price.
std::string Padded(const std::string& text, int columns) {
    std::string line = text;
    line.resize(static_cast<std::size_t>(columns - 5), ' ');
    return line + "12.70";
}

// Lines laid out in columns, in every style: three lines padded with blanks
// to RecLineChars - 5 characters and ending in a price end at one dot, in
// the last column, and a line of digits repeats one cell exactly (the pitch
// is the same for every character and nothing of the last one is cut). Each
// line is one line, as high as it is printed alone (deeper than the pitch
// where a descender of "Coffee 500 g" passes the font's descent).
TEST_F(LinePitchTest, PaddedColumnsEndAtOneDotInEveryStyle) {
    Ready(true);
    struct Style {
        const char* name;
        std::string on, off;
        int cells;  // columns a character takes
    };
    const std::vector<Style> styles = {{"plain", "", "", 1},
                                       {"bold", "\x1b|bC", "\x1b|!bC", 1},
                                       {"underline", "\x1b|uC", "\x1b|!uC", 1},
                                       {"double height", "\x1b|3C", "\x1b|1C", 1},
                                       {"double width", "\x1b|2C", "\x1b|1C", 2},
                                       {"double both", "\x1b|4C", "\x1b|1C", 2}};
    const std::vector<std::string> texts = {"WWWWWWWWWWWW", "iiiiiiiiiiii", "Coffee 500 g"};
    struct Case {
        int dots, chars, lineClass;
        const Style* style;
        int cell, columns;
        std::size_t kept;         // SIZE_MAX: a line wrapped
        std::vector<Band> lines;  // the three padded lines
        int digitsTop, digitsRows;
    };
    std::vector<Case> cases;
    for (const HeadWidth& w : kHeadWidths) {
        UseHeadWidth(w);
        const int dots = static_cast<int>(w.dots);
        for (int c = 0; c < 9; ++c) {
            const int chars = w.classes[c];
            SetLineChars(chars);
            for (const Style& style : styles) {
                SCOPED_TRACE(std::string(style.name) + ", " + std::to_string(chars) + " characters on " +
                             std::to_string(dots) + " dots");
                const int columns = chars / style.cells;
                const int lh = LineHeight(style.on, style.off);
                ASSERT_GT(lh, 0);
                std::vector<std::string> lines;
                for (const std::string& text : texts) lines.push_back(Padded(text, columns));
                lines.push_back(std::string(static_cast<std::size_t>(columns), '8'));
                // Each line alone: one line, as high as its ink.
                std::vector<int> tops, heights;
                int top = 0;
                std::string data = style.on;
                for (const std::string& line : lines) {
                    const int h = PrintAlone(style.on + line + style.off + "\n");
                    EXPECT_GE(h, lh) << line;
                    EXPECT_LT(h, 2 * lh) << line << ": one line";
                    tops.push_back(top);
                    heights.push_back(h);
                    top += h + lh;
                    data += line + (&line != &lines.back() ? "\n\n" : style.off + "\n");
                }
                const int rows = PrintAlone(data);
                const int expected = top - lh;
                EXPECT_EQ(rows, expected) << "four lines and the empty ones between them";
                Case one{dots,    chars,    c + 1, &style,  dots / chars * style.cells,
                         columns, SIZE_MAX, {},    tops[3], heights[3]};
                if (rows == expected) {
                    const std::vector<Band> inkRows = InkRows();
                    for (int k = 0; k < 3; ++k) {
                        Band b;
                        for (int y = tops[k]; y < tops[k] + heights[k]; ++y)
                            b.Add(inkRows[static_cast<std::size_t>(y)]);
                        one.lines.push_back(b);
                    }
                    one.kept = Keep(1);
                }
                cases.push_back(one);
            }
        }
    }
    std::string cellArgs;
    for (const Case& one : cases) {
        if (one.kept == SIZE_MAX) continue;
        cellArgs += " " + std::to_string(one.digitsTop) + " " + std::to_string(one.digitsRows) + " " +
                    std::to_string(one.cell) + " " + std::to_string(one.columns) + SetOf(kept_[one.kept]);
    }
    std::istringstream cells(Probe("cellsets" + cellArgs));
    std::string shown;
    int plainRight = -1;
    for (const Case& one : cases) {
        const std::string name = one.style->name;
        SCOPED_TRACE(name + ", " + std::to_string(one.chars) + " characters on " + std::to_string(one.dots) + " dots");
        if (name == "plain") shown = "";
        shown += " " + name;
        if (one.kept == SIZE_MAX) {
            shown += " wraps";
        } else {
            int least = one.dots, most = -1;
            for (int line = 0; line < 3; ++line) {
                const Band& b = one.lines[static_cast<std::size_t>(line)];
                least = std::min(least, b.right);
                most = std::max(most, b.right);
                shown += " " + std::to_string(b.right);
                EXPECT_LT(b.left, one.cell) << texts[static_cast<std::size_t>(line)] << ": the first column";
            }
            EXPECT_LE(most - least, 1) << "the three prices end " << least << " to " << most;
            EXPECT_LT(most, one.dots) << "inside the line";
            EXPECT_GE(least, (one.columns - 1) * one.cell) << "in the last column";
            std::string same;
            cells >> same;
            EXPECT_EQ(same, "same") << "every cell of " << one.columns << " digits alike (a cell of " << one.cell
                                    << " dots)";
            if (name == "plain") plainRight = most;
            if (name == "bold" || name == "double height") {
                EXPECT_LE(std::abs(most - plainRight), 1) << "the plain prices end at " << plainRight;
            }
        }
        if (Show() && one.style == &styles.back()) {
            std::printf("%3d dots, %2d chars (class %d):%s\n", one.dots, one.chars, one.lineClass, shown.c_str());
        }
    }
}

// A receipt as a POS application lays it out in 48 columns: items left,
// prices right, padded with blanks. Every price ends at the same dot.
TEST_F(LinePitchTest, AReceiptInFortyEightColumnsKeepsItsPriceColumn) {
    Ready(true);
    SetLineChars(48);
    struct Line {
        std::string left, right;
        bool bold = false;
    };
    const std::vector<Line> lines = {
        {"              KOV MARKET - FILIALE 12", ""},
        {"           Hauptstrasse 7, 80331 Munchen", ""},
        {"Tel. 089 123456          USt-IdNr DE123456789", ""},
        {"2026-12-16 10:42      Kasse 3      Bon 0815", ""},
        {std::string(48, '-'), ""},
        {"Coffee 500 g", "12.70"},
        {"Whole milk 1 l", "1.19"},
        {"Butter 250 g", "2.29"},
        {"WWWWWWWWWWWW", "4.00"},
        {"iiiiiiiiiiii", "4.00"},
        {"Emmentaler 200 g", "3.49"},
        {"Bread, rye 750 g", "2.95"},
        {"  2 x 0.89", "1.78"},
        {"Mineral water 6 x 1.5 l", "3.54"},
        {"Deposit", "1.50"},
        {"Apples Braeburn 1.245 kg", "3.72"},
        {"  1.245 kg x 2.99 EUR/kg", ""},
        {"Bananas 0.870 kg", "1.65"},
        {"Tomatoes on the vine 500 g", "2.49"},
        {"Olive oil extra virgin 0.75 l", "8.99"},
        {"Pasta spaghetti 500 g", "0.99"},
        {"Toilet paper 8 rolls", "3.95"},
        {"Chocolate 100 g %%% discount", "-0.50"},
        {"Yoghurt (4 x 150 g)", "1.96"},
        {"Eggs, free range 10", "3.29"},
        {"Orange juice 1 l", "1.89"},
        {"Dishwasher tabs x40", "6.49"},
        {std::string(48, '-'), ""},
        {"TOTAL EUR", "76.35", true},
        {"Cash", "80.00"},
        {"Change", "3.65"},
        {std::string(48, '-'), ""},
        {"VAT  7 %   net 52.47   VAT 3.67", "56.14"},
        {"VAT 19 %   net 16.98   VAT 3.23", "20.21"},
        {std::string(48, '-'), ""},
        {"Items: 23", ""},
        {"Thank you for shopping with us!", ""},
        {"Opening hours Mon-Sat 7-21", ""},
        {"Card payments: no fee", ""},
        {"           www.kov-market.example", ""},
    };
    ASSERT_EQ(lines.size(), 40u);
    std::string data;
    for (const Line& l : lines) {
        std::string text = l.left;
        if (!l.right.empty()) {
            text.resize(48 - l.right.size(), ' ');
            text += l.right;
        }
        data += (l.bold ? "\x1b|bC" + text + "\x1b|!bC" : text) + "\n";
    }
    const int lh = LineHeight("", "");
    ASSERT_EQ(PrintAlone(data), lh * static_cast<int>(lines.size())) << "one printed line a receipt line";
    Keep(lh);
    CutKept();
    const std::vector<Band>& bands = kept_[0].bands;
    ASSERT_EQ(bands.size(), lines.size());
    int least = 576, most = -1;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].right.empty()) continue;
        least = std::min(least, bands[i].right);
        most = std::max(most, bands[i].right);
    }
    if (Show()) std::printf("the prices end at dots %d to %d\n", least, most);
    EXPECT_LE(most - least, 1) << "the prices end at dots " << least << " to " << most;
    EXPECT_LT(most, 576);
}

}  // namespace line_pitch_test
