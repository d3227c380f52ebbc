// The text markup: commands, leading commands, and a table of markup texts
// whose measured size equals the box of what is drawn; lines, tabs, prices,
// wrapping, limits and decorations placed where they belong.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "kel/font/font.h"
#include "kel/font/tests/font_test_util.h"
#include "kel/gr/text/gr_text.h"
#include "kel/lay/lay_text.h"
#include "kel/lay/tests/lay_text_test_util.h"
#include "kel/str/str.h"

namespace {

using laytexttest::Canvas;

// A font of solid blocks: every glyph fills the whole cell from the ascent
// (10) to the descent (3), so the ink of a line is exactly the box its
// advances and metrics give. No blank glyph: a blank advances as '0' does.
constexpr std::uint16_t kBlockFont = 0x1C0D;
constexpr int kAscent = 10, kDescent = 3;

const std::vector<std::uint8_t>& BlockFontData() {
    static const std::vector<std::uint8_t> data = [] {
        std::vector<fonttest::Glyph> glyphs;
        auto add = [&](std::uint32_t code, int adv) {
            fonttest::Glyph g = fonttest::Block(code, static_cast<std::uint16_t>(adv), kAscent + kDescent,
                                                static_cast<std::int16_t>(adv));
            g.by = kAscent;
            glyphs.push_back(g);
        };
        for (char c = '0'; c <= '9'; ++c) add(static_cast<unsigned char>(c), 6);
        for (char c = 'A'; c <= 'Z'; ++c) add(static_cast<unsigned char>(c), 7);
        for (char c = 'a'; c <= 'z'; ++c) add(static_cast<unsigned char>(c), c == 'i' || c == 'l' ? 3 : 5);
        for (char c : std::string(".,-;^=")) add(static_cast<unsigned char>(c), 3);
        return fonttest::MakeFont(glyphs, kBlockFont, "block", "Block");
    }();
    return data;
}

class LayMarkupTest : public laytexttest::FontsFixture {
protected:
    void SetUp() override {
        laytexttest::FontsFixture::SetUp();
        const auto& d = BlockFontData();
        ASSERT_EQ(FontInstall(kBlockFont, 0, "block", d.data(), static_cast<std::uint32_t>(d.size())), 0);
    }

    // Selects a font on the port as a field's font would be opened.
    static void PortFont(TYgrPort* port, std::uint16_t font) {
        std::int16_t line = 0;
        ASSERT_EQ(LayFontAscentLineGet(port, font, &line), 0);
        GrCharHeightSet(port, line);
    }

    // The height a text measures on the port in font, lines wrapped at room.
    int Height(TYgrPort* port, std::uint16_t font, const std::string& text, bool rtl = false,
               std::int16_t room = 30000) {
        LayTextInst inst;
        const TYgrRect r{0, 0, room, room};
        std::int16_t width = 0;
        std::int32_t h = 0;
        EXPECT_EQ(LayTextInstSetup(&inst, port, &r, 0, LAY_ATTR_AUTOLINE, nullptr, 0, font, rtl, tabs_,
                                   text.c_str()),
                  0);
        EXPECT_EQ(LayTextMeasure(&inst, &width, &h), 0);
        return static_cast<int>(h);
    }

    std::uint16_t tabs_[LAY_TEXT_TABS_MAX] = {};
};

TEST_F(LayMarkupTest, TokenizerReadsEveryFormOfCommand) {
    const struct {
        const char* text;  // behind '^'
        std::int32_t name, value;
        int consumed;      // bytes; 0 = no command
    } cases[] = {
        {"Ac;x", 0x4163, 0, 3},
        {"Pric;1.00", 0x50726963, 0, 5},
        {"X2;", 'X', 2, 3},
        {"b+rest", 0x622B, 0, 2},
        {"u-", 0x752D, 0, 2},
        {"H= -3;", 'H', -3, 6},
        {"O=+4;", 'O', 4, 5},
        {"Fn=Sans Bold;x", 0x466E, 0, 13},
        {"20492;", 0, 20492, 6},
        {"F`12;", 0x4660, 12, 5},
        {"Ab+c", 0x41622B, 0, 3},      // '+' ends the name and the command
        {"Abcde;", -1, 0, 0},          // a fifth name character
        {"X2", -1, 0, 0},              // no ';'
        {"Fn=open", -1, 0, 0},         // a text value without ';'
        {";", -1, 0, 0},               // no name, no number
        {"", -1, 0, 0},
        {"12a;", -1, 0, 0},            // digits not followed by ';'
    };
    for (const auto& c : cases) {
        std::int32_t name = 7, value = 7;
        const char* end = LayTextTokenGet(c.text, &name, &value);
        EXPECT_EQ(name, c.name) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(end - c.text, c.consumed) << c.text;
    }
    char buf[8];
    const char* cmd = "Fn=Sans;more";
    EXPECT_EQ(LayScanString(cmd, buf, sizeof buf), cmd + 8);
    EXPECT_STREQ(buf, "Sans");
    EXPECT_EQ(LayScanString("Fn=TooLongName;", buf, sizeof buf), nullptr);  // more than size - 1 bytes
    EXPECT_EQ(LayScanString("Fn;=x;", buf, sizeof buf), nullptr);          // ';' before '='
    EXPECT_EQ(LayScanString("Fn=open", buf, sizeof buf), nullptr);
}

TEST_F(LayMarkupTest, LeadingCommandsSetTabsSwitchesAndLimits) {
    Canvas cv(200, 60);
    PortFont(&cv.port, kBlockFont);
    LayTextInst inst;
    const TYgrRect r{0, 0, 200, 60};
    ASSERT_EQ(LayTextInstSetup(&inst, &cv.port, &r, 0, 0, nullptr, 0, kBlockFont, false, tabs_,
                               "^tr90;^t40;^tc60;^gsl0,20492, 2 ,20499;^lmax3;^pmax2;^Ac;body"),
              0);
    ASSERT_EQ(inst.st.tabCount, 3);
    EXPECT_EQ(tabs_[0], (40 << 3) | LAY_TAB_LEFT);  // kept sorted
    EXPECT_EQ(tabs_[1], (60 << 3) | LAY_TAB_CENTER);
    EXPECT_EQ(tabs_[2], (90 << 3) | LAY_TAB_RIGHT);
    EXPECT_EQ(inst.st.switchMode, LAY_SWITCH_LINE);
    ASSERT_EQ(inst.st.switchCount, 2);
    EXPECT_EQ(inst.st.switchPairs[1][0], 2);
    EXPECT_EQ(inst.st.switchPairs[1][1], 20499);
    EXPECT_EQ(inst.st.lmax, 3);
    EXPECT_EQ(inst.st.pmax, 2);
    EXPECT_STREQ(inst.pos, "^Ac;body");  // the first other command stays in the text
    // Ten stops at most.
    for (int i = 0; i < 12; ++i) LayTextTabAdd(&inst, 100 + i, LAY_TAB_LEFT);
    EXPECT_EQ(inst.st.tabCount, LAY_TEXT_TABS_MAX);
    // Passes out of order.
    inst.pass = LAY_TEXT_INIT;
    inst.pass = 7;
    EXPECT_EQ(LayTextParse(&inst), LAY_ERR_PASS);
    EXPECT_EQ(LayTextU(&inst), 0);  // any other pass does nothing
    inst.pass = LAY_TEXT_CALC;
    EXPECT_EQ(LayTextUInit(&inst), LAY_ERR_PASS);
}

// Lays a text out on a fresh canvas: measured first (nothing drawn), then drawn.
struct Laid {
    std::int16_t width = 0;
    std::int32_t height = 0;
    std::array<int, 4> ink{};
    int lines = 0;
};

Laid LayOut(const char* text, TYlayAttr attr, const TYgrRect& r, std::uint16_t* tabs, Canvas* keep = nullptr) {
    Laid out;
    Canvas local(240, 200);
    Canvas& cv = keep ? *keep : local;
    for (int pass = 0; pass < 2; ++pass) {
        GrTextInfoDefault(&cv.port, nullptr);
        std::int16_t line = 0;
        LayFontAscentLineGet(&cv.port, kBlockFont, &line);
        GrCharHeightSet(&cv.port, line);
        LayTextInst inst;
        EXPECT_EQ(LayTextInstSetup(&inst, &cv.port, &r, 0, attr, nullptr, 0, kBlockFont, false, tabs, text), 0);
        if (pass == 0) {
            EXPECT_EQ(LayTextMeasure(&inst, &out.width, &out.height), 0) << text;
            EXPECT_EQ(cv.Ink(), 0) << "measuring draws nothing: " << text;
        } else {
            EXPECT_EQ(LayTextRun(&inst), 0) << text;
            out.lines = inst.lineCount;
        }
    }
    out.ink = cv.Box();
    return out;
}

TEST_F(LayMarkupTest, MeasuredSizeIsTheBoxOfWhatIsDrawn) {
    const TYlayAttr kWrap = LAY_ATTR_AUTOLINE | LAY_ATTR_AUTO;
    enum Place { kLeft, kRight, kCentre, kTabFirst };
    const struct {
        const char* text;
        TYlayAttr attr;
        std::int16_t fieldWidth;
        int lines;
        Place place;
    } cases[] = {
        {"Kel 12.50", 0, 200, 1, kLeft},
        {"^Ar;Right side", 0, 200, 1, kRight},
        {"^Ac;Centre\n^Ac;and a longer line", 0, 200, 2, kCentre},
        {"^t100;A\tB", 0, 200, 1, kLeft},
        {"^tr150;Sum\t12.50", 0, 200, 1, kLeft},
        {"^td120;\t3.50\n\t112.75", 0, 200, 2, kTabFirst},
        {"^X2;Big^X1; small", 0, 200, 1, kLeft},
        {"tall ^H3;Hi", 0, 200, 1, kLeft},
        {"^b+Bold^b- not", 0, 200, 1, kLeft},
        {"^i+Inverse^i- after", 0, 200, 1, kLeft},
        {"Milk^Pric;1.25", 0, 200, 1, kRight},
        {"Bread^Pric;^7181;2.49", 0, 200, 1, kRight},  // the price in a font of its own
        {"^W2;^O2;wide letters", 0, 200, 1, kLeft},
        {"a^^b ^Z;x", 0, 200, 1, kLeft},
        {"^lmax1;one\ntwo\nthree", 0, 200, 1, kLeft},
        {"^pmax2;one\ntwo\nthree", 0, 200, 2, kLeft},
        {"^Oc2;spaced^Oc0; ^Os4;o u t", 0, 200, 1, kLeft},
        {"some words that wrap over several lines", kWrap, 90, 3, kLeft},
        {"averyveryverylongword", kWrap, 60, 2, kLeft},
        // Exactly the usable width stays on one line; one dot less wraps.
        {"abcd efgh", kWrap, 46, 1, kLeft},
        {"abcd efgh", kWrap, 45, 2, kLeft},
        {"abcdefgh", kWrap, 40, 1, kLeft},
        {"abcdefgh", kWrap, 39, 2, kLeft},
        {"sea side\rtown\rhall", kWrap, 70, 2, kLeft},
        {"^Ar;right and wrapped text", kWrap, 80, 2, kRight},
        {"^Ac;centred words wrap here", kWrap, 80, 2, kCentre},
    };
    for (const auto& c : cases) {
        const TYgrRect r{10, 10, static_cast<std::int16_t>(10 + c.fieldWidth), 190};
        std::memset(tabs_, 0, sizeof tabs_);
        const Laid laid = LayOut(c.text, c.attr, r, tabs_);
        ASSERT_GT(laid.width, 0) << c.text;
        EXPECT_EQ(laid.lines, c.lines) << c.text;
        EXPECT_EQ(laid.ink[3] - laid.ink[1], laid.height) << c.text;
        EXPECT_EQ(laid.ink[1], r.top) << c.text;
        EXPECT_LE(laid.width, c.fieldWidth) << c.text;
        switch (c.place) {
            case kLeft: EXPECT_EQ(laid.ink[0], r.left) << c.text; [[fallthrough]];
            case kTabFirst: EXPECT_EQ(laid.ink[2], r.left + laid.width) << c.text; break;
            case kRight:
                EXPECT_EQ(laid.ink[2], r.right) << c.text;
                EXPECT_EQ(laid.ink[0], r.right - laid.width) << c.text;
                break;
            case kCentre:
                EXPECT_EQ(laid.ink[0], r.left + (c.fieldWidth - laid.width) / 2) << c.text;
                EXPECT_EQ(laid.ink[2] - laid.ink[0], laid.width) << c.text;
                break;
        }
    }
}

TEST_F(LayMarkupTest, TabsPricesAndWrappingPlaceTextWhereItBelongs) {
    const TYgrRect r{0, 0, 200, 100};
    // A left tab at 100: B starts at 100 pixels.
    {
        Canvas cv(240, 200);
        LayOut("^t100;A\tB", 0, r, tabs_, &cv);
        EXPECT_TRUE(cv.Pixel(6, 5));    // A: 0..7
        EXPECT_FALSE(cv.Pixel(7, 5));
        EXPECT_FALSE(cv.Pixel(99, 5));
        EXPECT_TRUE(cv.Pixel(100, 5));  // B: 100..107
        EXPECT_FALSE(cv.Pixel(107, 5));
    }
    // A tab command in the body discards the stops of the text head.
    {
        Canvas cv(240, 200);
        LayOut("^t100;x^t50;\tB", 0, r, tabs_, &cv);
        EXPECT_TRUE(cv.Pixel(50, 5));
        EXPECT_FALSE(cv.Pixel(100, 5));
    }
    // "^Ac;" after the first word has no effect.
    {
        const Laid laid = LayOut("left ^Ac;still", 0, r, tabs_);
        EXPECT_EQ(laid.ink[0], 0);
    }
    // A price that does not fit behind the line starts the next line, flush right.
    {
        const Laid laid = LayOut("A long article name^Pric;12.50", 0, TYgrRect{0, 0, 110, 100}, tabs_);
        EXPECT_EQ(laid.lines, 2);
        EXPECT_EQ(laid.ink[2], 110);
        EXPECT_EQ(laid.height, 2 * (kAscent + kDescent));
    }
    // A price on a right-aligned line that has text starts a new left-aligned part.
    {
        Canvas cv(240, 200);
        const Laid laid = LayOut("^Ar;Tea^Pric;1.00", 0, TYgrRect{0, 0, 100, 100}, tabs_, &cv);
        EXPECT_EQ(laid.lines, 2);
        EXPECT_TRUE(cv.Pixel(99, 5));           // Tea, right aligned
        EXPECT_TRUE(cv.Pixel(99, 13 + 5));      // the price, flush right on the next line
    }
    // A price wider than the whole line is laid out as ordinary text.
    {
        const Laid laid = LayOut("x^Pric;1234567890", 0, TYgrRect{0, 0, 40, 100}, tabs_);
        EXPECT_EQ(laid.ink[0], 0);
        EXPECT_EQ(laid.lines, 1);
    }
    // Soft break: the break happens at the last point that leaves room for "-".
    {
        Canvas cv(240, 200);
        // "ab" 10, "abcd" 20, "abcdef" 30; "-" 3; line 26 wide: "abcd-" fits, "abcdef-" does not.
        const Laid laid = LayOut("ab\rcd\ref\rgh", LAY_ATTR_AUTOLINE | LAY_ATTR_AUTO, TYgrRect{0, 0, 26, 100}, tabs_, &cv);
        EXPECT_EQ(laid.lines, 2);
        EXPECT_TRUE(cv.Pixel(21, 5));   // the hyphen 20..23
        EXPECT_FALSE(cv.Pixel(23, 5));
        EXPECT_TRUE(cv.Pixel(19, 13 + 5));  // "efgh" on the second line: 0..20
        EXPECT_FALSE(cv.Pixel(20, 13 + 5));
    }
    // lmax 0 prints nothing.
    {
        Canvas cv(240, 200);
        LayOut("^lmax0;nothing", 0, r, tabs_, &cv);
        EXPECT_EQ(cv.Ink(), 0);
    }
}

TEST_F(LayMarkupTest, FixFieldsStopAtTheirEdgeAndOverflowIsAnError) {
    // Three lines of 13 rows in a FIX field 30 rows high: the third line's
    // origin lies past the edge, so it is not drawn.
    Canvas cv(200, 100);
    const TYgrRect r{0, 0, 200, 30};
    LayOut("one\ntwo\nthree\nfour", LAY_ATTR_FIX, r, tabs_, &cv);
    EXPECT_EQ(cv.Box()[3], 39);
    // With the overflow attribute the line that would end below the field is an error.
    Canvas cv2(200, 100);
    PortFont(&cv2.port, kBlockFont);
    LayTextInst inst;
    ASSERT_EQ(LayTextInstSetup(&inst, &cv2.port, &r, 0, LAY_ATTR_FIX | LAY_ATTR_OVERFLOW, nullptr, 0, kBlockFont,
                               false, tabs_, "one\ntwo\nthree"),
              0);
    EXPECT_EQ(LayTextRun(&inst), LAY_ERR_BUFFER);
    EXPECT_EQ(inst.lineCount, 2);
    // A single line in a field with the centre-vertically attribute is centred.
    Canvas cv3(200, 100);
    const Laid laid = LayOut("mid", LAY_ATTR_VCENTER, TYgrRect{0, 0, 200, 53}, tabs_, &cv3);
    EXPECT_EQ(laid.ink[1], (53 - 13) / 2);
}

TEST_F(LayMarkupTest, DecorationsCoverTheirRun) {
    Canvas cv(200, 40);
    const TYgrRect r{0, 0, 200, 40};
    // Underline: a bar from one pixel before the start to the pen, one pixel
    // below the baseline, descent / 2 = 1 thick.
    LayOut("ab ^u+cd^u- ef", 0, r, tabs_, &cv);
    const int start = 5 + 5 + 6;  // "ab" and a blank ('0' advance)
    EXPECT_TRUE(cv.Pixel(start - 1, kAscent + 1));
    EXPECT_FALSE(cv.Pixel(start - 2, kAscent + 1));
    // "^u+" directly followed by "^u-" draws nothing.
    Canvas empty(200, 40);
    LayOut("^u+^u-", 0, r, tabs_, &empty);
    EXPECT_EQ(empty.Ink(), 0);
    // Decorations still running at a line's end are drawn there and go on in the next line.
    Canvas two(200, 40);
    LayOut("^f+one\ntwo^f-", 0, r, tabs_, &two);
    EXPECT_TRUE(two.Pixel(0, 5));      // the frame of line one starts at the line start
    EXPECT_FALSE(two.Pixel(0, 18));
    EXPECT_TRUE(two.Pixel(1, 18));     // the frame of line two, one offset on
}

TEST_F(LayMarkupTest, FontCommandsChangeSizesAndFonts) {
    Canvas cv(240, 100);
    const TYgrRect r{0, 0, 240, 100};
    // A font-number command with the built-in font's id switches the font;
    // one of a missing font is ignored and the text goes on.
    const Laid laid = LayOut("A^20492;B^9999;C", 0, r, tabs_, &cv);
    EXPECT_GT(laid.width, 7);
    EXPECT_EQ(laid.lines, 1);
    // Font number 0 is refused.
    PortFont(&cv.port, kBlockFont);
    LayTextInst inst;
    ASSERT_EQ(LayTextInstSetup(&inst, &cv.port, &r, 0, 0, nullptr, 0, kBlockFont, false, tabs_, "x"), 0);
    EXPECT_EQ(LayTextFontSet(&inst, 0, nullptr, true), LAY_ERR_FONT);
    // A name longer than 79 bytes changes nothing and the text goes on behind its ';'.
    const std::string longName = "^Fn=" + std::string(90, 'n') + ";ok";
    const Laid named = LayOut(longName.c_str(), 0, r, tabs_);
    EXPECT_EQ(named.width, 5 + 5);
    // A font by name that no installed font matches ends the text with its error.
    Canvas bad(240, 100);
    PortFont(&bad.port, kBlockFont);
    ASSERT_EQ(LayTextInstSetup(&inst, &bad.port, &r, 0, 0, nullptr, 0, kBlockFont, false, tabs_, "^Fn=nosuch;x"), 0);
    EXPECT_NE(LayTextRun(&inst), 0);
}

TEST_F(LayMarkupTest, FontSwitchListsAndFontsByParameters) {
    // Line 0 in the block font, from line 1 on the built-in 12-pixel font;
    // a font-number command is ignored while a switch is in force.
    Canvas cv(200, 60);
    LayOut("^gsl0,7181,1,20492;MMMM\n^7181;MMMM", 0, TYgrRect{0, 0, 200, 60}, tabs_, &cv);
    int solidFirst = 0, solidSecond = 0;
    for (int x = 0; x < 20; ++x) {
        solidFirst += cv.Pixel(x, 5);
        solidSecond += cv.Pixel(x, 13 + 5);
    }
    EXPECT_EQ(solidFirst, 20);
    EXPECT_LT(solidSecond, 20);
    EXPECT_GT(solidSecond, 0);
    // Font parameters build a name that selects the installed font before
    // the next text; a name selects a font as it stands.
    for (const char* text : {"^Ff=Block;^Fh13;MMMM", "^Fn=KEL-Block--0-100-13--203-203-0;MMMM"}) {
        Canvas named(200, 60);
        PortFont(&named.port, FONT_ID_500C);
        LayTextInst inst;
        const TYgrRect r{0, 0, 200, 60};
        ASSERT_EQ(LayTextInstSetup(&inst, &named.port, &r, 0, 0, nullptr, 0, FONT_ID_500C, false, tabs_, text), 0);
        EXPECT_EQ(LayTextRun(&inst), 0) << text << " " << inst.st.fontCur.name;
        int solid = 0;
        for (int x = 0; x < 20; ++x) solid += named.Pixel(x, 5);
        EXPECT_EQ(solid, 20) << text;
    }
}

TEST_F(LayMarkupTest, CommandsThatPrintAsTextAndWordsOfNegativeWidth) {
    const TYgrRect r{0, 0, 200, 60};
    // A negative text offset makes "^O" ordinary text, '^' included; so does
    // an unknown name.
    const struct {
        const char* text;
        std::int16_t width;
    } cases[] = {
        {"^O=-1;", 3 + 7 + 3 + 3 + 6 + 3},  // ^ O = - 1 ;
        {"^Q;a", 3 + 7 + 3 + 5},
        {"^tx;^t30;\tx", 30 + 5},           // tx then a body stop
        {"^pmax1;one\ntwo", 5 + 5 + 5},
    };
    for (const auto& c : cases) {
        const Laid laid = LayOut(c.text, 0, r, tabs_);
        EXPECT_EQ(laid.width, c.width) << c.text;
    }
    // A word of negative width is an error in FIX and EMPTY fields, not in AUTO ones.
    for (const TYlayAttr attr : {LAY_ATTR_FIX, LAY_ATTR_EMPTY, LAY_ATTR_AUTO}) {
        Canvas cv(200, 60);
        PortFont(&cv.port, kBlockFont);
        LayTextInst inst;
        ASSERT_EQ(LayTextInstSetup(&inst, &cv.port, &r, 0, attr, nullptr, 0, kBlockFont, false, tabs_, "^Oc=-9;abc"),
                  0);
        EXPECT_EQ(LayTextRun(&inst), attr == LAY_ATTR_AUTO ? 0 : LAY_ERR_BUFFER) << attr;
    }
}

TEST_F(LayMarkupTest, APortStillHoldingAnotherFontIsLoadedAgain) {
    // The port's text state names the 12-pixel font while the port still
    // holds the block font (its text state was reset directly): both passes
    // must lay the text out in the named font.
    Canvas fresh(200, 60);
    GrFontSet(&fresh.port, FONT_ID_500C);
    std::int16_t want = 0;
    ASSERT_EQ(GrTextWidth(&fresh.port, 255, "MMMM", &want), 0);
    Canvas cv(200, 60);
    PortFont(&cv.port, kBlockFont);
    TYgrFontMetrics m{};
    ASSERT_EQ(GrFontInfo(&cv.port, &m), 0);
    GrTextInfoDefault(&cv.port, nullptr);
    cv.port.changeFlags &= ~GR_CHG_FONT;
    LayTextInst inst;
    const TYgrRect r{0, 0, 200, 60};
    ASSERT_EQ(LayTextInstSetup(&inst, &cv.port, &r, 0, 0, nullptr, 0, FONT_ID_500C, false, tabs_, "MMMM"), 0);
    std::int16_t w = 0;
    std::int32_t h = 0;
    ASSERT_EQ(LayTextMeasure(&inst, &w, &h), 0);
    EXPECT_EQ(w, want);
}

int g_missingReports = 0;
KelErr CountMissing(int kind, KelErr, const TYfontCb*) {
    if (kind == 2) ++g_missingReports;
    return 0;
}

// The walk's piece widths come from a table of character widths per font
// state: in every state they answer what text output answers for the same
// piece (also the previous character it leaves in the port, and the
// characters it reports missing), the second time from the table as the
// first, and they follow a change of the state or of the font under its
// number.
TEST_F(LayMarkupTest, PieceWidthsAnswerAsTextOutputInEveryFontState) {
    Canvas cv(200, 60);
    TYgrPort* port = &cv.port;
    ASSERT_EQ(FontCallbackSet(CountMissing), 0);
    struct Restore {
        ~Restore() { FontCallbackSet(nullptr); }
    } restore;
    auto expectSame = [&](const char* what, const char* text, int count) {
        for (int round = 0; round < 2; ++round) {
            port->txPrevChr = 0;
            g_missingReports = 0;
            std::int16_t fromTable = -1;
            const KelErr tableErr = LayTextPieceWidth(port, count, text, &fromTable);
            const std::uint32_t tablePrev = port->txPrevChr;
            const int tableReports = g_missingReports;
            port->txPrevChr = 0;
            g_missingReports = 0;
            std::int16_t measured = -1;
            const KelErr measuredErr = GrTextWidth(port, count, text, &measured);
            EXPECT_EQ(tableReports, g_missingReports) << what << " \"" << text << "\" round " << round;
            EXPECT_EQ(tableErr, measuredErr) << what << " \"" << text << "\" round " << round;
            EXPECT_EQ(fromTable, measured) << what << " \"" << text << "\" round " << round;
            EXPECT_EQ(tablePrev, port->txPrevChr) << what << " \"" << text << "\" round " << round;
        }
    };
    const struct {
        const char* what;
        void (*set)(TYgrPort*);
    } states[] = {
        {"plain", [](TYgrPort*) {}},
        {"bold", [](TYgrPort* p) { p->txParam.txStyle |= GR_TXS_BOLD; }},
        {"pitch", [](TYgrPort* p) { p->txParam.txPitch = 9; }},
        {"bold on a pitch", [](TYgrPort* p) { p->txParam.txPitch = 9; p->txParam.txStyle |= GR_TXS_BOLD; }},
        {"scaled", [](TYgrPort* p) { GrCharScaleSet(p, 3, 2); }},
        {"extra after characters and blanks", [](TYgrPort* p) { p->txParam.charExtra = 2; p->txParam.spExtra = 5; }},
        {"negative extra", [](TYgrPort* p) { p->txParam.charExtra = -4; }},
        {"offset", [](TYgrPort* p) { p->txParam.txOffset = 3; }},
        {"monospaced", [](TYgrPort* p) { p->txParam.txFlags |= GR_TXF_MONO; }},
        {"mirrored", [](TYgrPort* p) { p->txParam.txFlags |= GR_TXF_MIRROR; }},
        {"the 12-pixel font", [](TYgrPort* p) { GrFontSet(p, FONT_ID_500C); }},
    };
    const struct {
        const char* text;
        int count;
    } pieces[] = {
        {"Article", 7},
        {"Qty 12.50", 9},
        {"Qty 12.50", 4},    // a count shorter than the text
        {"ab\rcd", 5},       // a soft break takes no room
        {"ab~c", 4},         // no glyph for '~': measured by text output
        {"Stra\xc3\x9f" "e", 6},  // a character of two bytes
        {"", 3},
    };
    for (const auto& state : states) {
        PortFont(port, kBlockFont);
        GrTextInfoDefault(port, nullptr);
        PortFont(port, kBlockFont);
        state.set(port);
        for (const auto& piece : pieces) expectSame(state.what, piece.text, piece.count);
    }
    // A sum past the largest coordinate stops there, as text output's does.
    PortFont(port, kBlockFont);
    port->txParam.charExtra = 3000;
    expectSame("huge extra", "abcdefghijklmnopqrstuvwxyz", 26);
    port->txParam.charExtra = 0;

    // The same number, another font of the same metrics whose 'A' is
    // narrower: the widths follow the new font.
    PortFont(port, kBlockFont);
    expectSame("before the font changed", "Article", 7);
    std::vector<fonttest::Glyph> other;
    auto add = [&](char c, int adv) {
        fonttest::Glyph g = fonttest::Block(static_cast<unsigned char>(c), static_cast<std::uint16_t>(adv),
                                            kAscent + kDescent, static_cast<std::int16_t>(adv));
        g.by = kAscent;
        other.push_back(g);
    };
    for (char c = '0'; c <= '9'; ++c) add(c, 6);
    for (char c = 'A'; c <= 'Z'; ++c) add(c, c == 'A' ? 4 : 7);
    for (char c = 'a'; c <= 'z'; ++c) add(c, c == 'i' || c == 'l' ? 3 : 5);
    for (char c : std::string(".,-;^=")) add(c, 3);
    const std::vector<std::uint8_t> otherFont = fonttest::MakeFont(other, kBlockFont, "block", "Block");
    ASSERT_EQ(FontFreeFnt(BlockFontData().data()), 0);
    ASSERT_EQ(FontInstall(kBlockFont, 0, "block", otherFont.data(), static_cast<std::uint32_t>(otherFont.size())), 0);
    std::int16_t w = 0;
    ASSERT_EQ(LayTextPieceWidth(port, 7, "Article", &w), 0);
    EXPECT_EQ(w, 4 + 5 + 5 + 3 + 5 + 3 + 5);
    expectSame("after the font changed", "Article", 7);
}

// Measuring a text (the TEXT handler's rectangle) walks each line once and
// takes CALC's end state for its DRAW: it ends every line where drawing the
// text ends it, with the same state for the next line and the same sizes.
TEST_F(LayMarkupTest, MeasuringATextLeavesTheStateDrawingItLeaves) {
    const char* texts[] = {
        "Article 01  Qty 2\nArticle 02  Qty 3",
        "A^20492;B\nC^20492;D\n^7181;E",                    // a font carried into the next lines
        "^gsl0,7181,1,20492;MMMM\nMMMM\n^7181;MMMM",         // a switch list
        "^t40;^tr90;a\tb\tc\nd\te",                          // tab stops
        "word word word word word word word word word",     // wrapped lines
        "^u+under^u- ^b+bold^b-\n^f+framed^f-",              // decorations
        "^lmax2;one\ntwo\nthree",                            // a limit
        "x^Pr;1.00\n",                                       // a price part
    };
    const TYgrRect r{0, 0, 120, 300};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        Canvas measured(120, 300), drawn(120, 300);
        PortFont(&measured.port, kBlockFont);
        PortFont(&drawn.port, kBlockFont);
        LayTextInst a, b;
        std::uint16_t tabsA[LAY_TEXT_TABS_MAX] = {}, tabsB[LAY_TEXT_TABS_MAX] = {};
        ASSERT_EQ(LayTextInstSetup(&a, &measured.port, &r, 0, LAY_ATTR_AUTOLINE, nullptr, 0, kBlockFont, false, tabsA,
                                   text), 0);
        ASSERT_EQ(LayTextInstSetup(&b, &drawn.port, &r, 0, LAY_ATTR_AUTOLINE, nullptr, 0, kBlockFont, false, tabsB,
                                   text), 0);
        std::int16_t width = 0;
        std::int32_t height = 0;
        ASSERT_EQ(LayTextMeasure(&a, &width, &height), 0);
        ASSERT_EQ(LayTextRun(&b), 0);
        EXPECT_EQ(width, b.maxWidth);
        EXPECT_EQ(height, b.totalHeight);
        EXPECT_EQ(a.pos - a.text, b.pos - b.text);
        EXPECT_EQ(a.lineCount, b.lineCount);
        EXPECT_EQ(a.lineFont, b.lineFont);
        EXPECT_EQ(a.usedHeight, b.usedHeight);
        EXPECT_EQ(a.pen.x, b.pen.x);
        EXPECT_EQ(a.pen.y, b.pen.y);
        EXPECT_EQ(a.st.currFont, b.st.currFont);
        EXPECT_EQ(a.st.parCount, b.st.parCount);
        EXPECT_EQ(a.st.done, b.st.done);
        EXPECT_EQ(0, std::memcmp(&a.savedText, &b.savedText, sizeof a.savedText));
        EXPECT_EQ(0, std::memcmp(tabsA, tabsB, sizeof tabsA));
        EXPECT_EQ(measured.Ink(), 0) << "measuring draws nothing";
    }
}

// A line whose pieces make one run, with no command among them, is drawn
// from what CALC kept of it instead of a second walk: lines that carry bold,
// a decoration, a pending font or a tab stop from before, words broken over
// lines and soft breaks draw what the walk of every line draws, and end in
// its state.
TEST_F(LayMarkupTest, LinesDrawnFromTheirMeasureDrawWhatTheWalkDraws) {
    const TYlayAttr kWrap = LAY_ATTR_AUTOLINE | LAY_ATTR_AUTO;
    const struct {
        const char* text;
        TYlayAttr attr;
    } cases[] = {
        {"Article 01  Qty 2  ....  3.07 EUR\nArticle 02  Qty 3  ....  6.14 EUR", 0},
        {"^Ac;centred\nnext line\n^Ar;right\nafter it", 0},
        {"^b+bold over\ntwo lines\nand more^b- plain\nplain", 0},
        {"^u+underlined\nover lines^u-\n^i+inverse\ngoes on", 0},
        {"^X2;big text\nstays big\n^X1;small", 0},
        {"^Fn=KEL-Block--0-100-13--203-203-0;\nnamed font line\nnext", 0},
        {"^t60;\tx yz\n\tsecond\nx\ty", 0},
        {"words that wrap over several lines of this field", kWrap},
        {"averyveryveryverylongwordbrokenbychars andmore", kWrap},
        {"sea side\rtown\rhall\rroad and more", kWrap},
        {"trailing blanks   \n   leading blanks\n\n", kWrap},
        {"x^Pr;1.00\nnext part", 0},
    };
    // Drives the passes as LayTextRun does; walkEveryDraw makes each DRAW walk its line.
    const auto run = [](LayTextInst* inst, bool walkEveryDraw) {
        for (;;) {
            const char* before = inst->pos;
            inst->pass = LAY_TEXT_CALC;
            if (const KelErr err = LayTextU(inst); err != 0) return err;
            if (walkEveryDraw) inst->calcOneRun = false;
            inst->pass = LAY_TEXT_DRAW;
            if (const KelErr err = LayTextU(inst); err != 0) return err;
            if (inst->st.done ? !LayTextNextPart(inst) : inst->pos == before) return KelErr{0};
        }
    };
    const TYgrRect r{4, 2, 116, 196};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Canvas kept(120, 200), walked(120, 200);
        LayTextInst a, b;
        std::uint16_t tabsA[LAY_TEXT_TABS_MAX] = {}, tabsB[LAY_TEXT_TABS_MAX] = {};
        for (auto [cv, inst, tabs] : {std::tuple{&kept, &a, tabsA}, std::tuple{&walked, &b, tabsB}}) {
            PortFont(&cv->port, FONT_ID_500C);
            ASSERT_EQ(LayTextInstSetup(inst, &cv->port, &r, 0, c.attr, nullptr, 0, FONT_ID_500C, false, tabs, c.text),
                      0);
        }
        ASSERT_EQ(run(&a, false), 0);
        ASSERT_EQ(run(&b, true), 0);
        ASSERT_GT(walked.Ink(), 0);
        EXPECT_EQ(BmpOf(kept), BmpOf(walked));
        EXPECT_EQ(a.pos - a.text, b.pos - b.text);
        EXPECT_EQ(a.lineCount, b.lineCount);
        EXPECT_EQ(a.pen.x, b.pen.x);
        EXPECT_EQ(a.pen.y, b.pen.y);
        EXPECT_EQ(a.st.currFont, b.st.currFont);
        EXPECT_EQ(a.lineFont, b.lineFont);
        EXPECT_EQ(a.st.deco, b.st.deco);
        EXPECT_EQ(0, std::memcmp(&a.savedText, &b.savedText, sizeof a.savedText));
        EXPECT_EQ(0, std::memcmp(&a.port->txParam, &b.port->txParam, sizeof a.port->txParam));
    }
}

// A line with stacked accents is as high as they reach, wherever it stands:
// also far behind the text's start, which the walk reaches only after many
// lines (the text is looked at for marks as the walk gets there), and also
// when the caller gives the text's length.
TEST_F(LayMarkupTest, AccentsRaiseTheirLineWhereverItStandsInTheText) {
    std::string prefix;
    for (int i = 0; i < 600; ++i) prefix += "plain line " + std::to_string(i) + "\n";
    ASSERT_GT(prefix.size(), 8000u);
    const auto height = [&](const std::string& text, bool lengthGiven) {
        Canvas cv(240, 60);
        PortFont(&cv.port, FONT_ID_500C);
        LayTextInst inst;
        const TYgrRect r{0, 0, 240, 32000};  // taller than the text
        std::int16_t width = 0;
        std::int32_t h = 0;
        EXPECT_EQ(LayTextInstSetup(&inst, &cv.port, &r, 0, LAY_ATTR_AUTOLINE, nullptr, 0, FONT_ID_500C, false, tabs_,
                                   text.c_str(), lengthGiven ? text.size() : LAY_TEXT_LENGTH_UNKNOWN),
                  0);
        EXPECT_EQ(LayTextMeasure(&inst, &width, &h), 0);
        return h;
    };
    const std::string accented = "e\u0302\u0301\nx", plain = "e\nx";
    const std::int32_t raised = height(accented, false) - height(plain, false);
    ASSERT_GT(raised, 0) << "the accents reach above the font's ascent";
    for (const bool lengthGiven : {false, true}) {
        EXPECT_EQ(height(prefix + accented, lengthGiven) - height(prefix + plain, lengthGiven), raised) << lengthGiven;
    }
}

// A line is as deep as the ink of what it prints: the tails of THO THAN,
// YO YING, DO CHADA and TO PATAK below the font's descent deepen their
// line alone as beside a letter with a vowel below it, and a line of those
// beside it is as deep as the deeper of the two.
TEST_F(LayMarkupTest, ThaiLettersTakeTheirTailsIntoTheirLine) {
    for (const std::uint16_t font : {FONT_ID_500C, FONT_ID_500F}) {
        const auto height = [&](const std::string& text) {
            Canvas cv(240, 60);
            PortFont(&cv.port, font);
            LayTextInst inst;
            const TYgrRect r{0, 0, 240, 400};
            std::int16_t width = 0;
            std::int32_t h = 0;
            EXPECT_EQ(LayTextInstSetup(&inst, &cv.port, &r, 0, LAY_ATTR_AUTOLINE, nullptr, 0, font, false, tabs_,
                                       text.c_str()),
                      0);
            EXPECT_EQ(LayTextMeasure(&inst, &width, &h), 0);
            return h;
        };
        // How far below the baseline a text's ink goes, drawn on its own.
        TYgrFontMetrics m{};
        const auto depth = [&](const std::string& text) {
            Canvas cv(120, 80);
            PortFont(&cv.port, font);
            EXPECT_EQ(GrFontInfo(&cv.port, &m), 0);
            GrMoveTo(&cv.port, 4, 40);
            EXPECT_EQ(GrText(&cv.port, 255, text.c_str()), 0);
            return cv.Box()[3] - 40;
        };
        const std::string koU = "\u0E01\u0E38";
        const int plain = height("\u0E01"), koUDepth = depth(koU);
        const int koUExtra = std::max(0, koUDepth - m.descent);
        EXPECT_EQ(height(koU), plain + koUExtra) << std::hex << font;
        int tails = 0;  // letters whose tail passes the font's descent
        for (const char* letter : {"\u0E10", "\u0E0D", "\u0E0E", "\u0E0F"}) {
            const int extra = std::max(0, depth(letter) - m.descent);
            tails += extra > 0;
            EXPECT_EQ(height(letter), plain + extra) << std::hex << font << " " << letter;
            EXPECT_EQ(height(letter + (" " + koU)), plain + std::max(extra, koUExtra)) << std::hex << font << " " << letter;
            EXPECT_EQ(height(koU + " " + letter), plain + std::max(extra, koUExtra)) << std::hex << font << " " << letter;
        }
        EXPECT_GE(tails, 3) << std::hex << font;
    }
}

// A character as UTF-8.
std::string Utf8(std::uint32_t c) {
    char s[8] = {};
    EXPECT_EQ(StrChrToUtf8(s, c), 0);
    return s;
}

// A line is as high and as deep as the ink of every character it holds, in
// every built-in font drawn at its own size, left to right and right to
// left: a line of characters whose ink keeps inside the font's ascent and
// descent keeps the font's pitch, and a line holding another character, alone
// or inside a word, is as much higher and deeper as that character's ink
// passes them (accents on capitals, '_' and '|', descenders, tails). The ink
// is read from the glyphs themselves; the characters of no advance (marks,
// placed on the letter before them) are left to the tests of marks. The
// counts per font are printed.
TEST_F(LayMarkupTest, EveryLineIsAsHighAndDeepAsTheInkOfItsCharacters) {
    const std::uint16_t fonts[] = {FONT_ID_2807, FONT_ID_3C07, FONT_ID_3C09, FONT_ID_3C0F, FONT_ID_3C12,
                                   FONT_ID_3C13, FONT_ID_5007, FONT_ID_5009, FONT_ID_500A, FONT_ID_500C,
                                   FONT_ID_500E, FONT_ID_500F, FONT_ID_5013, FONT_ID_5017, FONT_ID_501B,
                                   FONT_ID_541B, FONT_ID_581B};
    static_assert(std::size(fonts) == FONT_BUILTIN_COUNT);
    for (const std::uint16_t font : fonts) {
        Canvas cv(8, 8);
        PortFont(&cv.port, font);
        TYgrFontMetrics m{};
        ASSERT_EQ(GrFontInfo(&cv.port, &m), 0);
        const int pitch = m.ascent + m.descent + cv.port.txParam.txLeading;
        const auto height = [&](const std::string& text, bool rtl) {
            return Height(&cv.port, font, text, rtl);
        };
        // Every character the font holds, by where its ink lies: inside (in
        // lines of up to 32, the codes below U+0100 apart from the others),
        // or how far it passes the line.
        TYfontInfo info;
        ASSERT_EQ(FontInfoGet(&info, font), 0);
        std::vector<std::string> inside(1);
        std::vector<std::pair<std::uint32_t, int>> passing;
        int insideCount = 0;
        std::string passingBelow256;
        for (std::uint32_t c = info.lowCode; c <= info.highCode; ++c) {
            TYfontChrBlk1 chr{};
            if (FontChrExist(&info, c) != 0 || FontChrGet(&info, c, &chr) != 0) continue;
            std::int16_t advance = 0;
            ASSERT_EQ(GrTextWidth(&cv.port, 1, Utf8(c).c_str(), &advance), 0);
            int first = -1, last = -1;
            for (int y = 0; y < chr.rows; ++y) {
                for (int b = 0; b < (chr.width + 7) / 8; ++b) {
                    if (chr.srcPtr[y * chr.pitch + b] == 0) continue;
                    first = first < 0 ? y : first;
                    last = y;
                }
            }
            if (advance == 0 || first < 0) continue;
            const int over = std::max(0, chr.horiBearingY - first - m.ascent) +
                             std::max(0, last + 1 - chr.horiBearingY - m.descent);
            if (over > 0) {
                passing.emplace_back(c, over);
                if (c < 0x100) passingBelow256 += Utf8(c);
                continue;
            }
            const bool apart = !inside.back().empty() && ((inside.back().back() & 0x80) == 0) != (c < 0x80);
            if (inside.back().size() >= 32 * 3 || apart || (c >= 0x100 && inside.back() < "\xC4"))
                inside.emplace_back();
            inside.back() += Utf8(c);
            ++insideCount;
        }
        std::printf(
            "font %04X (ascent %d, descent %d): %d characters keep inside, %zu pass; below U+0100: %s\n",
            font, m.ascent, m.descent, insideCount, passing.size(), passingBelow256.c_str());
        EXPECT_GT(insideCount, 1000) << std::hex << font;
        std::string wrong;
        for (const bool rtl : {false, true}) {
            // A right-to-left field's port mirrors its lines, reordered and shaped.
            if (rtl) {
                ASSERT_EQ(GrTextFlagsSet(&cv.port, GR_TXF_RIGHT_TO_LEFT), 0);
            }
            // Right to left only the codes below U+0100 (letters of other
            // scripts take their neighbours' forms there).
            for (const std::string& line : inside)
                if (!line.empty() && !(rtl && line >= "\xC4") && height(line, rtl) != pitch &&
                    wrong.size() < 400)
                    wrong += " [" + line.substr(0, 12) + "...]";
            for (const auto& [c, over] : passing) {
                if (rtl && c >= 0x100) continue;
                const std::string one = Utf8(c);
                if ((height(one, rtl) != pitch + over || height("0" + one + "0", rtl) != pitch + over) &&
                    wrong.size() < 400)
                    wrong += " " + one;
            }
        }
        EXPECT_EQ(wrong, "") << std::hex << font << ": lines not as high as their ink";
    }
}

// On a right-to-left line a bracket is drawn as its mirror image where it
// stands at a right-to-left level: its line takes the ink of both. A font
// whose ')' reaches two rows below its descent and whose '(' keeps inside:
// "((" after a Hebrew letter is drawn as "))" and deepens its line, left to
// right it keeps the font's pitch.
TEST_F(LayMarkupTest, OnARightToLeftLineABracketTakesTheInkOfItsMirror) {
    constexpr std::uint16_t kFont = 0x1C0E;
    TYfontBm* b = nullptr;
    ASSERT_EQ(KelFontBmCreate(&b), 0);
    KelFontBmFontNrSet(b, kFont);
    KelFontBmHdrNameSet(b, "brackets");
    for (const auto& [code, rows] : {std::pair<std::uint32_t, int>{'x', kAscent + kDescent},
                                     {'(', kAscent + kDescent},
                                     {')', kAscent + kDescent + 2}}) {
        const std::vector<std::uint8_t> bits(static_cast<std::size_t>(rows), 0xF8);
        ASSERT_EQ(
            KelFontBmGlyphAdd(b, code, 5, static_cast<std::uint16_t>(rows), 0, kAscent, 6, 1, bits.data()),
            0);
    }
    TYfontBmHdrForce force{};
    force.set = true;
    force.lowCode = '(';
    force.highCode = 'x';
    force.ascent = kAscent;
    force.descent = kDescent;
    force.height = kAscent + kDescent;
    force.maxWidth = 5;
    force.ascentLine = kAscent;
    force.flags = FONT_FLAG_FMT1;
    force.noMisc = true;
    ASSERT_EQ(KelFontBmHdrForce(b, &force), 0);
    ASSERT_EQ(KelFontBmBuild(b), 0);
    std::uint32_t size = 0;
    const std::uint8_t* data = KelFontBmBinaryGet(b, &size);
    const std::vector<std::uint8_t> font(data, data + size);
    KelFontBmDispose(b);
    ASSERT_EQ(FontInstall(kFont, 0, "brackets", font.data(), static_cast<std::uint32_t>(font.size())), 0);
    Canvas cv(8, 8);
    PortFont(&cv.port, kFont);
    const int pitch = kAscent + kDescent + cv.port.txParam.txLeading;
    const auto height = [&](const std::string& text) { return Height(&cv.port, kFont, text, false, 400); };
    EXPECT_EQ(height("x (("), pitch);
    EXPECT_EQ(height("x ))"), pitch + 2);
    ASSERT_EQ(GrTextFlagsSet(&cv.port, GR_TXF_RIGHT_TO_LEFT), 0);
    EXPECT_EQ(height("\u05D0 (("), pitch + 2);
    EXPECT_EQ(height("\u05D0 ))"), pitch + 2);
}

}  // namespace
