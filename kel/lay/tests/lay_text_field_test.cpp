// TEXT and TEXTSIMPLE fields on a layout: a receipt-like golden image (two
// fonts, prices in the price column, a tab, underline and inverse, wrapping
// with a soft break), the field font, alignment, errors and the pen.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "kel/font/font.h"
#include "kel/font/tests/font_test_util.h"
#include "kel/lay/lay_text.h"
#include "kel/lay/tests/lay_text_test_util.h"

namespace {

using laytexttest::Canvas;

class LayTextFieldTest : public laytexttest::LayoutFixture {
protected:
    TYlayForm* Field(TYlayFtyp kind, TYgrRect rect, std::uint16_t font, TYlayAttr attr, const char* data,
                     const char* format = nullptr, std::int16_t groesse = 12) {
        TYlayFeldDef d{};
        LayFeldDefault(&d);
        d.ftyp = kind;
        d.feldRect = rect;
        d.font = font;
        d.groesse = groesse;
        d.attr = attr;
        d.data = data;
        d.format = format;
        TYlayForm* f = nullptr;
        EXPECT_EQ(LayFeldPut(lay_, &d, &f), 0);
        return f;
    }
};

TEST_F(LayTextFieldTest, GoldenReceiptInTwoFonts) {
    Canvas cv(240, 200);
    Layout(cv);
    TYlayForm* head = Field(LAY_FTYP_TEXT, {0, 2, 240, 24}, FONT_ID_5013, 0, "KEL MARKET", "^Ac;");
    TYlayForm* body = Field(LAY_FTYP_TEXT, {6, 26, 234, 200}, FONT_ID_500C, LAY_ATTR_AUTOLINE | LAY_ATTR_AUTO,
                            "Bread^Pric;2.49\n"
                            "Milk 1l^Pric;1.19\n"
                            "^t28;^tr228;3\tx\t0.99\n"
                            "^u+Total^u-^Pric;^20499;6.65\n"
                            "^i+ PAID ^i- by card\n"
                            "Thanks for shopping at the local Kelvin super\rmar\rket today");
    ASSERT_EQ(LayText(head, LAY_MSG_DRAW, nullptr), 0);
    ASSERT_EQ(LayText(body, LAY_MSG_DRAW, nullptr), 0);
    // The prices end at the field's right edge.
    int flush = 0;
    for (int y = 26; y < 26 + 4 * 19; ++y)
        for (int x = 229; x < 234; ++x) flush += cv.Pixel(x, y);
    EXPECT_GT(flush, 20);
    for (int y = 0; y < cv.height; ++y) EXPECT_FALSE(cv.Pixel(234, y)) << y;  // nothing beyond the field
    laytexttest::ExpectGolden(cv, "text_receipt.bmp");
}

TEST_F(LayTextFieldTest, FormatTextFontsAndErrors) {
    Canvas cv(200, 120);
    Layout(cv);
    // The format text is laid out before the data: "^Ac;" centres ABC.
    TYlayForm* centred = Field(LAY_FTYP_TEXT, {0, 0, 200, 30}, FONT_ID_500C, 0, "ABC", "^Ac;");
    ASSERT_EQ(LayText(centred, LAY_MSG_DRAW, nullptr), 0);
    const auto box = cv.Box();
    EXPECT_NEAR((box[0] + box[2]) / 2.0, 100.0, 2.0);
    // No usable font: size number 0 and no font.
    TYlayForm* noFont = Field(LAY_FTYP_TEXT, {0, 40, 200, 60}, 0xFFFF, 0, "x", nullptr, 0);
    EXPECT_EQ(LayText(noFont, LAY_MSG_DRAW, nullptr), LAY_ERR_FONT);
    noFont->feld.groesse = 0;
    EXPECT_EQ(LayFontOpen(noFont, 0, nullptr), LAY_ERR_FONT);
    // A size number of the layout's character-size table picks its entry.
    TYlayForm* sized = Field(LAY_FTYP_TEXT, {0, 40, 200, 60}, 0xFFFF, 0, "x", nullptr, 4);
    GrTextInfo info{};
    ASSERT_EQ(LayFontOpen(sized, 0, &info), 0);
    EXPECT_EQ(info.txHeight, lay_->zgrPtr[3].size);
    EXPECT_EQ(info.txFont, static_cast<std::uint16_t>(lay_->zgrPtr[3].font));
    // A size number beyond the table is a font id.
    TYlayForm* big = Field(LAY_FTYP_TEXT, {0, 40, 200, 60}, 0xFFFF, 0, "x", nullptr,
                           static_cast<std::int16_t>(FONT_ID_5017));
    ASSERT_EQ(LayFontOpen(big, 0, &info), 0);
    EXPECT_EQ(info.txFont, FONT_ID_5017);
    EXPECT_EQ(info.txHeight, 23);
    // No data.
    TYlayForm* empty = Field(LAY_FTYP_TEXT, {0, 60, 200, 80}, FONT_ID_500C, 0, nullptr);
    EXPECT_EQ(LayText(empty, LAY_MSG_DRAW, nullptr), LAY_ERR_PARAM);
    EXPECT_EQ(LayTextSimple(empty, LAY_MSG_DRAW, nullptr), LAY_ERR_PARAM);
    // After a text that runs past the port the pen stays inside the port rectangle.
    TYlayForm* tall = Field(LAY_FTYP_TEXT, {0, 90, 200, 400}, FONT_ID_500C, LAY_ATTR_AUTO, "1\n2\n3\n4\n5\n6\n7\n8");
    ASSERT_EQ(LayText(tall, LAY_MSG_DRAW, nullptr), 0);
    EXPECT_LE(lay_->port.pnInfo.pnLoc.y, lay_->port.portRect.bottom);
    // The rectangle a text needs, without drawing.
    Canvas other(200, 120);
    TYlayHdr* keep = lay_;
    lay_ = nullptr;
    Layout(other);
    TYlayForm* measured = Field(LAY_FTYP_TEXT, {10, 10, 190, 110}, FONT_ID_500C, LAY_ATTR_AUTO, "one\ntwo");
    TYgrRect need{};
    ASSERT_EQ(LayText(measured, LAY_MSG_RECTGET, &need), 0);
    EXPECT_EQ(other.Ink(), 0);
    EXPECT_EQ(need.top, 10);
    EXPECT_EQ(need.left, 10);
    EXPECT_GT(need.bottom, 10 + 20);
    EXPECT_LT(need.bottom, 10 + 50);
    LayFree(keep);
}

// A text given with a byte length is laid out whole, to its terminator,
// whether the length counts the terminator or leaves it out, held by
// reference or as the field's own copy, with a format text before it or
// without: the layout walks the text and its length as they are and draws
// what the same text given without a length draws.
TEST_F(LayTextFieldTest, DataGivenWithOrWithoutItsTerminatorIsLaidOutWhole) {
    char text[] = "Total 12.50";
    const auto textLen = static_cast<std::int32_t>(std::strlen(text));
    for (const TYlayAttr mem : {TYlayAttr{0}, LAY_ATTR_MEM})
        for (const char* format : {static_cast<const char*>(nullptr), "Sum "}) {
            const std::string whole = std::string(format != nullptr ? format : "") + text;
            std::vector<std::uint8_t> want;
            for (const std::int32_t length : {-1, textLen + 1, textLen}) {
                SCOPED_TRACE("length " + std::to_string(length) + " mem " + std::to_string(mem) + " format " +
                             (format != nullptr ? format : "none"));
                Canvas cv(240, 24);
                Layout(cv);
                TYlayForm* f = Field(LAY_FTYP_TEXT, {0, 0, 240, 24}, FONT_ID_500C, mem, nullptr, format);
                ASSERT_EQ(LayFeldDataPut(f, length, text), 0);
                // The format and the data are laid out in a room of the
                // caller's that holds other bytes before.
                char room[64];
                std::memset(room, 'X', sizeof room);
                LayTextInst inst;
                std::uint16_t tabs[LAY_TEXT_TABS_MAX];
                ASSERT_EQ(LayTextX(f, &inst, tabs, room, sizeof room), 0);
                EXPECT_EQ(std::string(inst.text), whole);
                EXPECT_EQ(LayTextLength(&inst), whole.size());
                LayTextEnd(&inst);
                ASSERT_EQ(LayText(f, LAY_MSG_DRAW, nullptr), 0);
                const std::vector<std::uint8_t> bits = BmpOf(cv);
                if (length < 0) {
                    want = bits;
                    EXPECT_GT(cv.Ink(), 0);
                } else {
                    EXPECT_TRUE(bits == want);
                }
                LayFree(lay_);
                lay_ = nullptr;
            }
        }
}

TEST_F(LayTextFieldTest, SimpleTextAlignsInBothDirections) {
    const struct {
        TYlayAttr attr;
        bool rtl;
        int wantLeft;  // -1: flush right
        bool wantBottom;
    } cases[] = {
        {0, false, 20, false},
        {LAY_ATTR_RIGHT, false, -1, false},
        {LAY_ATTR_RIGHT | LAY_ATTR_VBOTTOM, false, -1, true},
        {LAY_ATTR_RIGHT, true, -1, false},  // mirrored: right stays at the right
        {LAY_ATTR_LEFT, true, 20, false},   // mirrored: left is moved over to the left edge
    };
    for (const auto& c : cases) {
        Canvas cv(200, 80);
        Layout(cv);
        TYlayForm* f = Field(LAY_FTYP_TEXTSIMPLE, {20, 10, 180, 70}, FONT_ID_500C, c.attr, "HILL");
        if (c.rtl) f->feld.flags |= LAY_FFLAG_RTL;
        TYgrRect need{};
        ASSERT_EQ(LayTextSimple(f, LAY_MSG_RECTGET, &need), 0);
        EXPECT_EQ(cv.Ink(), 0);
        ASSERT_EQ(LayTextSimple(f, LAY_MSG_DRAW, nullptr), 0);
        const auto box = cv.Box();
        if (c.wantLeft >= 0) { EXPECT_NEAR(box[0], c.wantLeft, 2) << c.attr << c.rtl; }
        else EXPECT_NEAR(box[2], 180, 2) << c.attr << c.rtl;
        if (c.wantBottom) { EXPECT_GT(box[3], 60); }
        else EXPECT_LT(box[1], 14);
        // The measured rectangle holds the ink.
        EXPECT_LE(need.left, box[0] + 1);
        EXPECT_GE(need.right, box[2] - 1);
        LayFree(lay_);
        lay_ = nullptr;
    }
    // A text whose width less the text offset is negative draws nothing and returns 0.
    Canvas cv(200, 80);
    Layout(cv);
    TYlayForm* f = Field(LAY_FTYP_TEXTSIMPLE, {20, 10, 180, 70}, FONT_ID_500C, LAY_ATTR_RIGHT, "");
    EXPECT_EQ(LayTextSimple(f, LAY_MSG_DRAW, nullptr), 0);
    EXPECT_EQ(cv.Ink(), 0);
    // Wider than the field with the overflow attribute: 4201.
    TYlayForm* wide = Field(LAY_FTYP_TEXTSIMPLE, {20, 10, 40, 70}, FONT_ID_500C, LAY_ATTR_OVERFLOW, "much too wide");
    EXPECT_EQ(LayTextSimple(wide, LAY_MSG_DRAW, nullptr), LAY_ERR_BUFFER);
}

// A font reloaded under its number with other widths: the new font's data
// lies where the old one's lay (the same buffer) and has the same metrics
// (ascent, descent, widest glyph), so only the font table's generation tells
// the two fonts' text states apart. A right-aligned text field drawn before
// and after each reload stays flush with its right edge, its ink as wide as
// the font in place makes it.
TEST_F(LayTextFieldTest, ARightAlignedFieldStaysFlushWhenItsFontIsReloadedWithOtherWidths) {
    constexpr std::uint16_t kNumber = 0x1C0E;
    auto font = [](int widthOfA) {
        std::vector<fonttest::Glyph> glyphs;
        for (char c = 'A'; c <= 'Z'; ++c) {
            const int w = c == 'A' ? widthOfA : c == 'W' ? 9 : 7;
            glyphs.push_back(fonttest::Block(static_cast<unsigned char>(c), static_cast<std::uint16_t>(w), 12,
                                             static_cast<std::int16_t>(w)));
        }
        return fonttest::MakeFont(glyphs, kNumber, "reload", "Reload");
    };
    const std::vector<std::uint8_t> narrow = font(7), wide = font(9);
    std::vector<std::uint8_t> buffer(std::max(narrow.size(), wide.size()));
    const struct {
        const std::vector<std::uint8_t>* data;
        int ink;  // the width of "AAAA"
    } loads[] = {{&narrow, 4 * 7}, {&wide, 4 * 9}, {&narrow, 4 * 7}};
    for (const auto& load : loads) {
        SCOPED_TRACE(load.ink);
        std::copy(load.data->begin(), load.data->end(), buffer.begin());
        ASSERT_EQ(FontInstall(kNumber, 0, "reload", buffer.data(), static_cast<std::uint32_t>(load.data->size())), 0);
        Canvas cv(200, 40);
        Layout(cv);
        TYlayForm* f = Field(LAY_FTYP_TEXT, {20, 10, 180, 30}, kNumber, 0, "^Ar;AAAA", nullptr, 0);
        ASSERT_EQ(LayText(f, LAY_MSG_DRAW, nullptr), 0);
        const auto box = cv.Box();
        EXPECT_EQ(box[2], 180) << "flush with the field's right edge";
        EXPECT_EQ(box[2] - box[0], load.ink);
        LayFree(lay_);
        lay_ = nullptr;
        ASSERT_EQ(FontFreeFnt(buffer.data()), 0);
    }
}

TEST_F(LayTextFieldTest, RightToLeftFieldsMirrorTheirLines) {
    // A right-to-left field lays its lines out from the right edge: a line
    // aligned right is flush right, one aligned left is moved over to the left.
    const struct {
        const char* text;
        bool flushRight;
    } cases[] = {{"^Ar;\u05E9\u05DC\u05D5\u05DD 12.50", true}, {"\u05E9\u05DC\u05D5\u05DD", false},
                 {"^Ar;one\n^Ar;two words", true}};
    for (const auto& c : cases) {
        Canvas cv(200, 60);
        Layout(cv);
        TYlayForm* f = Field(LAY_FTYP_TEXT, {10, 4, 190, 56}, FONT_ID_500C, 0, c.text);
        f->feld.flags |= LAY_FFLAG_RTL;
        ASSERT_EQ(LayText(f, LAY_MSG_DRAW, nullptr), 0) << c.text;
        const auto box = cv.Box();
        EXPECT_GT(cv.Ink(), 20) << c.text;
        if (c.flushRight) { EXPECT_NEAR(box[2], 190, 2) << c.text; }
        else EXPECT_NEAR(box[0], 10, 2) << c.text;
        EXPECT_GE(box[0], 10) << c.text;
        EXPECT_LE(box[2], 190) << c.text;
        LayFree(lay_);
        lay_ = nullptr;
    }
}

TEST_F(LayTextFieldTest, ATextLongerThanItsPortGoesOnInTheNextLayoutWhereItStopped) {
    // Wrapped words, a word longer than the line, bold, underline, a font
    // change, a tab stop and the limit of 30 lines run on over the ends of
    // the ports.
    std::string text = "^lmax30;^t150;";
    for (int i = 0; i < 12; ++i) text += "Coffee\t" + std::to_string(i) + ".50 with milk and sugar\n";
    text += "^b+bold runs on ^u+and underlined ";
    for (int i = 0; i < 8; ++i) text += "words over lines ";
    text += "^u-^b-^20499;" + std::string(90, '8') + "\n^12;last line";
    const TYlayAttr attr = LAY_ATTR_AUTOLINE | LAY_ATTR_AUTO;
    // The whole text on one tall port.
    Canvas tall(240, 900);
    Layout(tall);
    TYlayForm* whole = Field(LAY_FTYP_TEXT, {0, 0, 240, 900}, FONT_ID_500C, attr, text.c_str());
    ASSERT_EQ(LayText(whole, LAY_MSG_DRAW, nullptr), 0);
    EXPECT_FALSE(LayTextRestGet(whole, nullptr)) << "drawn to its end";
    const int rows = lay_->port.pnInfo.pnLoc.y;
    ASSERT_GT(rows, 500);
    LayFree(lay_);
    lay_ = nullptr;
    // The same text on ports of 150 rows, each going on where the last stopped.
    std::vector<bool> joined;
    LayTextResume from{};
    bool more = false;
    int ports = 0;
    do {
        Canvas shortPort(240, 150);
        Layout(shortPort);
        TYlayForm* part = Field(LAY_FTYP_TEXT, {0, 0, 240, 150}, FONT_ID_500C, attr, text.c_str());
        if (more) {
            ASSERT_EQ(LayTextFromSet(part, &from), 0);
        }
        TYgrRect need{};
        ASSERT_EQ(LayText(part, LAY_MSG_RECTGET, &need), 0);
        ASSERT_EQ(LayText(part, LAY_MSG_DRAW, nullptr), 0);
        const int drawn = lay_->port.pnInfo.pnLoc.y;
        EXPECT_EQ(need.bottom, drawn) << "the measure stops where the drawing stops";
        EXPECT_LE(drawn, 150);
        const std::vector<bool> pixels = shortPort.Pixels();
        joined.insert(joined.end(), pixels.begin(), pixels.begin() + drawn * 240);
        int below = 0;
        for (int y = drawn; y < 150; ++y)
            for (int x = 0; x < 240; ++x) below += shortPort.Pixel(x, y);
        EXPECT_EQ(below, 0) << "below the last line: nothing";
        more = LayTextRestGet(part, &from);
        if (more) {
            EXPECT_GT(drawn, 130) << "a port holds the lines that fit";
        }
        LayFree(lay_);
        lay_ = nullptr;
        ASSERT_LT(++ports, 20);
    } while (more);
    EXPECT_GE(ports, 4);
    ASSERT_EQ(static_cast<int>(joined.size()), rows * 240);
    const std::vector<bool> all = tall.Pixels();
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), all.begin())) << "the parts make the whole text";
    // A resume record of another text is ignored: that text starts at its beginning.
    Canvas other(240, 150);
    Layout(other);
    TYlayForm* alone = Field(LAY_FTYP_TEXT, {0, 0, 240, 150}, FONT_ID_500C, attr, "other text");
    ASSERT_EQ(LayTextFromSet(alone, &from), 0);
    ASSERT_EQ(LayText(alone, LAY_MSG_DRAW, nullptr), 0);
    EXPECT_GT(other.Ink(), 50);
    EXPECT_FALSE(LayTextRestGet(alone, nullptr));
}

TEST_F(LayTextFieldTest, AResumeRecordOfAnotherTextOfTheSameLengthIsRefused) {
    // The record is taken from the first port of a long text; a text of the
    // same length but other bytes starts at its beginning, drawn as it is
    // drawn without a record.
    std::string text;
    for (int i = 0; i < 20; ++i) text += "line " + std::to_string(i) + " of the first text\n";
    std::string changed = text;
    changed[0] = 'L';
    changed[changed.size() / 2] = '#';
    ASSERT_EQ(changed.size(), text.size());
    const TYlayAttr attr = LAY_ATTR_AUTOLINE | LAY_ATTR_AUTO;
    LayTextResume from{};
    {
        Canvas first(240, 100);
        Layout(first);
        TYlayForm* part = Field(LAY_FTYP_TEXT, {0, 0, 240, 100}, FONT_ID_500C, attr, text.c_str());
        ASSERT_EQ(LayText(part, LAY_MSG_DRAW, nullptr), 0);
        ASSERT_TRUE(LayTextRestGet(part, &from));
        ASSERT_GT(from.offset, 0u);
        LayFree(lay_);
        lay_ = nullptr;
    }
    const auto draw = [&](const LayTextResume* record) {
        Canvas cv(240, 100);
        Layout(cv);
        TYlayForm* f = Field(LAY_FTYP_TEXT, {0, 0, 240, 100}, FONT_ID_500C, attr, changed.c_str());
        if (record != nullptr) {
            EXPECT_EQ(LayTextFromSet(f, record), 0);
        }
        EXPECT_EQ(LayText(f, LAY_MSG_DRAW, nullptr), 0);
        LayTextResume rest{};
        EXPECT_TRUE(LayTextRestGet(f, &rest));
        LayFree(lay_);
        lay_ = nullptr;
        return std::make_pair(cv.Pixels(), rest.offset);
    };
    const auto fresh = draw(nullptr);
    const auto offered = draw(&from);
    EXPECT_EQ(offered.second, fresh.second) << "the text stops where it stops on its own";
    EXPECT_TRUE(offered.first == fresh.first) << "the text starts at its beginning";
}

TEST_F(LayTextFieldTest, LinesThatExactlyFillThePortPrintInOneLayout) {
    // The height four lines need, measured on a tall port; a port of exactly
    // that many rows holds all four, a port one row shorter leaves the last
    // for the next layout.
    const char* text = "one\ntwo\nthree\nfour";
    const TYlayAttr attr = LAY_ATTR_AUTOLINE | LAY_ATTR_AUTO;
    Canvas tall(200, 300);
    Layout(tall);
    TYlayForm* measured = Field(LAY_FTYP_TEXT, {0, 0, 200, 300}, FONT_ID_500C, attr, text);
    TYgrRect need{};
    ASSERT_EQ(LayText(measured, LAY_MSG_RECTGET, &need), 0);
    const int rows = need.bottom;
    ASSERT_GT(rows, 4 * 8);
    LayFree(lay_);
    lay_ = nullptr;
    const struct {
        int portRows;
        bool restLeft;
    } cases[] = {{rows, false}, {rows + 1, false}, {rows - 1, true}};
    for (const auto& c : cases) {
        Canvas cv(200, c.portRows);
        Layout(cv);
        TYlayForm* f = Field(LAY_FTYP_TEXT, {0, 0, 200, static_cast<std::int16_t>(c.portRows)}, FONT_ID_500C, attr,
                             text);
        ASSERT_EQ(LayText(f, LAY_MSG_DRAW, nullptr), 0);
        LayTextResume rest{};
        EXPECT_EQ(LayTextRestGet(f, &rest), c.restLeft) << c.portRows;
        if (c.restLeft) {
            EXPECT_EQ(rest.offset, std::strlen("one\ntwo\nthree\n")) << "the last line waits";
        } else {
            EXPECT_EQ(lay_->port.pnInfo.pnLoc.y, rows) << c.portRows;
        }
        LayFree(lay_);
        lay_ = nullptr;
    }
}

TEST_F(LayTextFieldTest, ATextInAFixedPitchSizePutsItsCharactersOnThePitchColumns) {
    // Entry 1 of the layout's size table draws at a pitch wider than the
    // font's own advance: every character of "IIIII" starts one pitch right
    // of the one before, so the ink repeats with the pitch.
    constexpr int kPitch = 21;
    TYlayZgr sizes[3] = {g_LayZgrBuiltin[0], g_LayZgrBuiltin[1], g_LayZgrBuiltin[LAY_ZGR_BUILTIN_COUNT]};
    sizes[0].charWidth = kPitch;
    for (const TYlayFtyp kind : {LAY_FTYP_TEXT, LAY_FTYP_TEXTSIMPLE}) {
        Canvas cv(200, 40);
        Layout(cv, sizes, 2);
        TYlayForm* f = Field(kind, {0, 4, 200, 40}, 0xFFFF, 0, "IIIII", nullptr, 1);
        ASSERT_EQ(kind == LAY_FTYP_TEXT ? LayText(f, LAY_MSG_DRAW, nullptr) : LayTextSimple(f, LAY_MSG_DRAW, nullptr),
                  0);
        const auto column = [&](int x) {
            int n = 0;
            for (int y = 0; y < cv.height; ++y) n += cv.Pixel(x, y);
            return n;
        };
        int firstCell = 0;
        for (int x = 0; x < kPitch; ++x) firstCell += column(x);
        ASSERT_GT(firstCell, 0) << kind;
        for (int x = kPitch; x < cv.width; ++x)
            EXPECT_EQ(column(x), x < 5 * kPitch ? column(x % kPitch) : 0) << kind << " column " << x;
        LayFree(lay_);
        lay_ = nullptr;
    }
}

}  // namespace
