// Text output: measuring, drawing in four directions, bold and scaling, Thai
// marks, right-to-left lines and Arabic shaping, checked against golden
// 1-bit BMP images in golden/ (KOV_UPDATE_GOLDEN=1 rewrites them).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kel/font/font.h"
#include "kel/font/tests/font_test_util.h"
#include "kel/gr/text/gr_text.h"
#include "kel/gr/gr.h"
#include "kel/gr/tests/gr_test_canvas.h"
#include "kel/gr/text/tests/gr_text_test_util.h"
#include "kel/init/kel_init.h"
#include "kel/tas/tas.h"
#include "kel/trace/trace.h"
#include "platform/clock/clock.h"

namespace {

// A canvas on a device named "text".
struct Canvas : grtest::Canvas {
    Canvas(int w, int h) : grtest::Canvas(w, h, "text") {}
};

void ExpectGolden(const Canvas& c, const std::string& name) {
    grtest::ExpectGoldenBmp(grtest::BmpOf(c), "kel/gr/text/tests/golden/", name);
}

class GrTextTest : public fonttest::FontFixture {
protected:
    void SetUp() override {
        fonttest::FontFixture::SetUp();
        GrInit();
        FontInstallBuiltin();
    }
};

TEST_F(GrTextTest, LatinLineInFourDirections) {
    const struct {
        std::uint16_t dir;
        int w, h, x, y;
        const char* golden;
    } cases[] = {{0, 120, 24, 2, 17, "latin_dir0.bmp"},
                 {1, 24, 120, 7, 2, "latin_dir1.bmp"},
                 {2, 120, 24, 117, 6, "latin_dir2.bmp"},
                 {3, 24, 120, 17, 117, "latin_dir3.bmp"}};
    int inkDir0 = -1;
    for (const auto& c : cases) {
        Canvas cv(c.w, c.h);
        GrFontSet(&cv.port, FONT_ID_DEFAULT);
        GrTextDirSet(&cv.port, c.dir);
        GrMoveTo(&cv.port, static_cast<std::int16_t>(c.x), static_cast<std::int16_t>(c.y));
        ASSERT_EQ(GrText(&cv.port, 255, "Kel 12.50 gÄ"), 0);
        const int ink = cv.Ink();
        EXPECT_GT(ink, 50);
        if (inkDir0 < 0) inkDir0 = ink;
        EXPECT_EQ(ink, inkDir0) << "a turn keeps every pixel, dir " << c.dir;
        ExpectGolden(cv, c.golden);
    }
}

TEST_F(GrTextTest, WidthsScalingBoldAndFallbacks) {
    Canvas cv(200, 40);
    TYgrPort& p = cv.port;
    GrFontSet(&p, FONT_ID_DEFAULT);
    std::int16_t ab = 0, acrb = 0, a = 0, zero = 0, blank = 0;
    ASSERT_EQ(GrTextWidth(&p, 255, "AB", &ab), 0);
    GrTextWidth(&p, 255, "A\rB", &acrb);
    EXPECT_EQ(ab, acrb);
    GrTextWidth(&p, 255, "A", &a);
    GrTextWidth(&p, 255, "0", &zero);
    GrTextWidth(&p, 255, " ", &blank);
    EXPECT_EQ(blank, zero);  // the built-in fonts have no blank: '0' serves
    // A blank draws nothing and moves the pen.
    GrMoveTo(&p, 10, 20);
    GrText(&p, 1, " ");
    EXPECT_EQ(cv.Ink(), 0);
    EXPECT_EQ(p.pnInfo.pnLoc.x, 10 + blank);
    // Double width doubles every advance; bold adds its offset after scaling.
    GrCharScaleSet(&p, 2, 1);
    // Fonts whose ascent line differs from their ascent add txOffset - sx / sy.
    GrTextOffsetSet(&p, 2);
    std::int16_t a2 = 0;
    GrTextWidth(&p, 1, "A", &a2);
    EXPECT_EQ(a2, 2 * a);
    p.txParam.txStyle |= GR_TXS_BOLD;
    std::int16_t a2b = 0;
    GrTextWidth(&p, 1, "A", &a2b);
    EXPECT_EQ(a2b, a2 + 2);  // bold word 0 counts 1, times sx / sy
    // The metrics report what drawing uses.
    TYgrFontMetrics m{};
    ASSERT_EQ(GrFontInfo(&p, &m), 0);
    EXPECT_EQ(m.ascent, 15);
    EXPECT_EQ(m.descent, 4);
    EXPECT_EQ(m.leading, 2);
    p.txParam.txFlags |= GR_TXF_MONO;
    std::int16_t mono = 0;
    GrTextWidth(&p, 1, "i", &mono);
    EXPECT_EQ(mono, m.width + 2);
    // Format characters have no width; a missing font is an error.
    p.txParam.txFlags = 0;
    std::int16_t w = 0;
    GrTextWidth(&p, 255, "\u200E\u202A", &w);
    EXPECT_EQ(w, 0);
    GrFontSet(&p, 0x0999);
    EXPECT_EQ(GrTextWidth(&p, 1, "A", &w), FONT_ERR_INVALID);
    GrFontSet(&p, 0);
    EXPECT_EQ(GrText(&p, 1, "A"), GR_ERR_NO_FONT);
    EXPECT_EQ(GrText(&p, 1, nullptr), GR_ERR_NO_BITMAP);
}

// A text's width is the sum of its characters' widths under every set of
// text parameters, also when the sets alternate (each measure of a text must
// follow the parameters the port has now, not those of an earlier measure).
TEST_F(GrTextTest, TextWidthFollowsTheParametersOfEachMeasure) {
    Canvas cv(200, 40);
    TYgrPort& p = cv.port;
    GrFontSet(&p, FONT_ID_DEFAULT);
    struct Params {
        std::int16_t sx, sy, charExtra, spExtra, offset;
        std::uint8_t style, pitch;
        std::uint16_t flags;
    };
    const Params sets[] = {
        {1, 1, 0, 0, 0, 0, 0, 0},           {2, 1, 0, 0, 0, 0, 0, 0},
        {1, 1, 3, 0, 0, 0, 0, 0},           {1, 1, 0, 5, 0, 0, 0, 0},
        {1, 1, 0, 0, 0, GR_TXS_BOLD, 0, 0}, {1, 1, 0, 0, 0, 0, 14, 0},
        {1, 1, 0, 0, 0, 0, 0, GR_TXF_MONO}, {3, 2, 1, 2, 4, GR_TXS_BOLD, 0, 0},
    };
    const char* text = "Ab c\t9";
    for (int round = 0; round < 2; ++round) {
        for (const Params& set : sets) {
            GrCharScaleSet(&p, set.sx, set.sy);
            p.txParam.charExtra = set.charExtra;
            p.txParam.spExtra = set.spExtra;
            GrTextOffsetSet(&p, set.offset);
            p.txParam.txStyle = set.style;
            p.txParam.txPitch = set.pitch;
            p.txParam.txFlags = set.flags;
            std::int16_t width = 0;
            ASSERT_EQ(GrTextWidth(&p, 255, text, &width), 0);
            int sum = 0;
            for (const char* c = text; *c; ++c) {
                std::int16_t w = 0;
                ASSERT_EQ(GrFont1ChrWidth(&p, static_cast<unsigned char>(*c), &w), 0);
                sum += w;
            }
            EXPECT_EQ(width, sum) << "set " << (&set - sets) << " round " << round;
        }
    }
}

// A text call draws each character as the one-character call draws it (the
// same pixels, the same pen), in every direction, scaled, bold, in cells of a
// fixed pitch, monospaced and at a character height other than the font's,
// also when the same text is drawn again with what the first call kept.
TEST_F(GrTextTest, TextCallDrawsWhatTheOneCharacterCallsDraw) {
    struct Params {
        std::int16_t sx, sy, height;
        std::uint8_t style, pitch;
        std::uint16_t flags;
    };
    const Params sets[] = {
        {1, 1, 0, 0, 0, 0},           {2, 1, 0, 0, 0, 0},           {1, 2, 0, 0, 0, 0},
        {3, 2, 0, GR_TXS_BOLD, 0, 0}, {1, 1, 0, 0, 16, 0},          {2, 1, 0, GR_TXS_BOLD, 9, 0},
        {1, 1, 0, 0, 0, GR_TXF_MONO}, {1, 1, 18, 0, 0, 0},          {1, 1, 0, 0, 0, GR_TXF_CLIP_BELOW_BASELINE},
    };
    const char* text = "Kel 12,50 gAy";
    for (std::uint16_t dir = 0; dir < 4; ++dir) {
        for (const Params& set : sets) {
            SCOPED_TRACE(testing::Message() << "dir " << dir << " set " << (&set - sets));
            Canvas run(200, 200), single(200, 200);
            for (Canvas* cv : {&run, &single}) {
                TYgrPort& p = cv->port;
                GrFontSet(&p, FONT_ID_DEFAULT);
                GrTextDirSet(&p, dir);
                GrCharScaleSet(&p, set.sx, set.sy);
                GrCharHeightSet(&p, set.height);
                p.txParam.txStyle = set.style;
                p.txParam.txPitch = set.pitch;
                p.txParam.txFlags = set.flags;
            }
            for (int round = 0; round < 2; ++round) {
                run.Clear();
                single.Clear();
                GrMoveTo(&run.port, 100, 100);
                ASSERT_EQ(GrText(&run.port, 255, text), 0);
                GrMoveTo(&single.port, 100, 100);
                TYgrFontMetrics m{};
                ASSERT_EQ(GrFontInfo(&single.port, &m), 0);
                for (const char* c = text; *c; ++c)
                    ASSERT_EQ(GrFont1ChrDraw(&single.port, static_cast<unsigned char>(*c)), 0);
                const TYgrBitMap& a = run.port.portBits;
                const TYgrBitMap& b = single.port.portBits;
                const std::size_t bytes = static_cast<std::size_t>(a.rowBytes) * 200;
                EXPECT_GT(std::count_if(a.baseAddr, a.baseAddr + bytes, [](std::uint8_t v) { return v != 0; }), 20);
                EXPECT_TRUE(std::equal(a.baseAddr, a.baseAddr + bytes, b.baseAddr)) << "round " << round;
                EXPECT_EQ(run.port.pnInfo.pnLoc.x, single.port.pnInfo.pnLoc.x);
                EXPECT_EQ(run.port.pnInfo.pnLoc.y, single.port.pnInfo.pnLoc.y);
            }
        }
    }
}

// A line whose characters have kept plans ORs each glyph's rows as whole
// words: where a line crosses the bitmap's edges, a clip rectangle or the
// line's own clip, and near the end of a bitmap row, it must still draw what
// the one-character calls draw (bold strokes too), and leave the pen where
// they leave it.
TEST_F(GrTextTest, KeptPlansDrawWhatTheOneCharacterCallsDrawAtTheEdges) {
    struct Case {
        const char* what;
        std::int16_t x, y;
        TYgrRect clip;  // left == right: none
        std::uint16_t flags;
    };
    const Case cases[] = {
        {"inside", 8, 30, {0, 0, 0, 0}, 0},
        {"past the left edge", -9, 30, {0, 0, 0, 0}, 0},
        {"past the right edge", 130, 30, {0, 0, 0, 0}, 0},
        {"cut at the top", 8, 6, {0, 0, 0, 0}, 0},
        {"cut at the bottom", 8, 58, {0, 0, 0, 0}, 0},
        {"through a clip", 8, 30, {37, 22, 91, 33}, 0},
        {"above its height", 8, 30, {0, 0, 0, 0}, GR_TXF_CLIP_ABOVE_HEIGHT},
        {"below the baseline", 8, 30, {0, 0, 0, 0}, GR_TXF_CLIP_BELOW_BASELINE},
    };
    const char* text = "Kel gAy|W_0.5 iMj";
    for (const Case& k : cases) {
        for (const std::uint8_t style : {std::uint8_t{0}, std::uint8_t{GR_TXS_BOLD}}) {
            SCOPED_TRACE(testing::Message() << k.what << (style ? ", bold" : ""));
            Canvas run(203, 60), single(203, 60);
            for (Canvas* cv : {&run, &single}) {
                TYgrPort& p = cv->port;
                GrFontSet(&p, FONT_ID_DEFAULT);
                p.txParam.txStyle = style;
                p.txParam.txFlags = k.flags;
                if (k.clip.left != k.clip.right) GrClipRectSet(&p, &k.clip);
            }
            GrMoveTo(&single.port, k.x, k.y);
            TYgrFontMetrics m{};
            ASSERT_EQ(GrFontInfo(&single.port, &m), 0);
            for (const char* c = text; *c; ++c)
                ASSERT_EQ(GrFont1ChrDraw(&single.port, static_cast<unsigned char>(*c)), 0);
            const TYgrBitMap& b = single.port.portBits;
            const std::size_t bytes = static_cast<std::size_t>(b.rowBytes) * 60;
            EXPECT_GT(std::count_if(b.baseAddr, b.baseAddr + bytes, [](std::uint8_t v) { return v != 0; }), 10);
            // The first call makes the plans, the next ones draw from them.
            for (int round = 0; round < 3; ++round) {
                run.Clear();
                GrMoveTo(&run.port, k.x, k.y);
                ASSERT_EQ(GrText(&run.port, 255, text), 0);
                const TYgrBitMap& a = run.port.portBits;
                EXPECT_TRUE(std::equal(a.baseAddr, a.baseAddr + bytes, b.baseAddr)) << "round " << round;
                EXPECT_EQ(run.port.pnInfo.pnLoc.x, single.port.pnInfo.pnLoc.x) << "round " << round;
            }
        }
    }
}

TEST_F(GrTextTest, WidthsAndPenBeyondTheCoordinateRangeStayAtItsEdge) {
    Canvas cv(200, 40);
    TYgrPort& p = cv.port;
    GrFontSet(&p, FONT_ID_DEFAULT);
    std::int16_t digit = 0;
    ASSERT_EQ(GrTextWidth(&p, 1, "8", &digit), 0);
    ASSERT_GT(digit, 0);
    const std::string digits(65536 / digit + 5, '8');  // wider than twice the range
    for (const int count : {32766 / digit - 1, 32768 / digit + 1, static_cast<int>(digits.size())}) {
        std::int16_t w = 0;
        ASSERT_EQ(GrTextWidth(&p, count, digits.c_str(), &w), 0);
        EXPECT_EQ(w, std::min(count * digit, int{GR_COORD_MAX})) << count << " digits";
    }
    // The pen stops at the edge: nothing comes back on the canvas.
    GrMoveTo(&p, 0, 20);
    ASSERT_EQ(GrText(&p, 200 / digit, digits.c_str()), 0);
    const int line = cv.Ink();
    cv.Clear();
    GrMoveTo(&p, 0, 20);
    ASSERT_EQ(GrText(&p, static_cast<int>(digits.size()), digits.c_str()), 0);
    EXPECT_EQ(cv.Ink(), line);
    EXPECT_EQ(p.pnInfo.pnLoc.x, GR_COORD_MAX);
}

// A fixed pitch: every character takes one cell (two for the wide East Asian
// ones), bold and narrow or wide glyphs alike, a Thai letter too; combining
// marks (Thai vowel and tone marks, accents) take none; Arabic keeps its own
// advances. A glyph is centred in its cell, and one wider than the cell with
// its bold stroke is narrowed to it: no ink leaves the cell.
TEST_F(GrTextTest, AFixedPitchGivesEveryCharacterItsCell) {
    Canvas cv(400, 40);
    TYgrPort& p = cv.port;
    GrFontSet(&p, FONT_ID_DEFAULT);
    std::int16_t ownM = 0, ownArabic = 0;
    GrTextWidth(&p, 1, "M", &ownM);
    GrTextWidth(&p, 1, "\u0627", &ownArabic);
    constexpr int kPitch = 7;
    p.txParam.txPitch = kPitch;
    const struct {
        const char* text;
        int sx;
        bool bold;
        int width;
    } cases[] = {{"iW. 0", 1, false, 5 * kPitch},        {"iW. 0", 1, true, 5 * kPitch},
                 {"iW", 2, false, 2 * 2 * kPitch},       {"\u4E2D\uAC00a", 1, false, 5 * kPitch},
                 {"\u0E01", 1, false, kPitch},          {"\u0627", 1, false, ownArabic},
                 {"\u0E1B\u0E35\u0E48 \u0E19\u0E49\u0E33", 1, true, 4 * kPitch},
                 {"e\u0302\u0301", 1, false, kPitch},  {"\u0301", 1, false, 0}};
    for (const auto& c : cases) {
        GrCharScaleSet(&p, static_cast<std::int16_t>(c.sx), 1);
        p.txParam.txStyle = c.bold ? GR_TXS_BOLD : 0;
        std::int16_t w = 0;
        ASSERT_EQ(GrTextWidth(&p, 255, c.text, &w), 0);
        EXPECT_EQ(w, c.width) << c.text << " sx " << c.sx << (c.bold ? " bold" : "");
    }
    // Drawn: an M (wider than 7 dots in this font) stays inside its cell,
    // bold too, and the pen moves by the cell.
    ASSERT_GT(ownM, kPitch);
    GrCharScaleSet(&p, 1, 1);
    for (const bool bold : {false, true}) {
        Canvas one(40, 30);
        GrFontSet(&one.port, FONT_ID_DEFAULT);
        one.port.txParam.txPitch = kPitch;
        one.port.txParam.txStyle = bold ? GR_TXS_BOLD : 0;
        GrMoveTo(&one.port, 10, 20);
        ASSERT_EQ(GrText(&one.port, 1, "M"), 0);
        EXPECT_EQ(one.port.pnInfo.pnLoc.x, 10 + kPitch);
        int inside = 0;
        for (int y = 0; y < 30; ++y)
            for (int x = 10; x < 10 + kPitch; ++x) inside += one.Pixel(x, y);
        EXPECT_GT(inside, 0);
        EXPECT_EQ(inside, one.Ink()) << (bold ? "bold: " : "") << "ink outside the cell";
    }
}

// Combining accents take no advance and sit on their letter, stacked clear
// of it and of each other, in a proportional and a monospaced font, with and
// without a fixed pitch; GrTextInkReach tells how high they reach. In a
// monospaced font a glyph of another width (here the box of a wide
// character the font lacks) takes the columns of the font's advance.
TEST_F(GrTextTest, CombiningAccentsSitOnTheirLetterInEveryFont) {
    const struct {
        std::uint16_t font;
        std::uint8_t pitch;
    } cases[] = {{FONT_ID_500C, 0}, {FONT_ID_500C, 12}, {FONT_ID_500F, 0}, {FONT_ID_500F, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.font << std::dec << " pitch " << int{c.pitch});
        Canvas letter(60, 60), marked(60, 60);
        for (Canvas* cv : {&letter, &marked}) {
            GrFontSet(&cv->port, c.font);
            cv->port.txParam.txPitch = c.pitch;
            GrMoveTo(&cv->port, 10, 40);
        }
        ASSERT_EQ(GrText(&letter.port, 255, "e"), 0);
        ASSERT_EQ(GrText(&marked.port, 255, "e\u0302\u0301"), 0);
        EXPECT_EQ(marked.port.pnInfo.pnLoc.x, letter.port.pnInfo.pnLoc.x) << "the accents move the pen";
        const auto e = letter.Box();
        int accentTop = 60, accentBottom = -1, rowsWithInk = 0;
        for (int y = 0; y < 60; ++y) {
            bool inked = false;
            for (int x = 0; x < 60; ++x) {
                if (!marked.Pixel(x, y) || letter.Pixel(x, y)) continue;
                EXPECT_TRUE(x >= e[0] - 1 && x <= e[2]) << "accent ink at column " << x << " beside the e";
                EXPECT_LT(y, e[1] - 1) << "accent ink on or next to the e";
                accentTop = std::min(accentTop, y);
                accentBottom = std::max(accentBottom, y);
                inked = true;
            }
            rowsWithInk += inked;
        }
        ASSERT_GE(accentBottom, 0);
        EXPECT_LT(rowsWithInk, accentBottom - accentTop + 1) << "two accents, one above the other with a gap";
        // Each accent stands centred over the e's ink (to a dot).
        for (const char* accent : {"e\u0302", "e\u0301"}) {
            Canvas one(60, 60);
            GrFontSet(&one.port, c.font);
            one.port.txParam.txPitch = c.pitch;
            GrMoveTo(&one.port, 10, 40);
            ASSERT_EQ(GrText(&one.port, 255, accent), 0);
            int left = 60, right = -1;
            for (int y = 0; y < e[1] - 1; ++y)
                for (int x = 0; x < 60; ++x)
                    if (one.Pixel(x, y)) left = std::min(left, x), right = std::max(right, x + 1);
            ASSERT_GE(right, 0) << accent;
            EXPECT_LE(std::abs((left + right) - (e[0] + e[2])), 2) << accent << ": accent " << left << ".." << right
                                                                    << ", e " << e[0] << ".." << e[2];
        }
        std::int16_t above = 0, below = 0;
        ASSERT_EQ(GrTextInkReach(&marked.port, 255, "e\u0302\u0301", &above, &below), 0);
        EXPECT_EQ(above, 40 - accentTop);
        EXPECT_EQ(below, 0);
        // Latin letters reach as far as their own ink, inside the font's lines.
        Canvas latin(100, 60);
        GrFontSet(&latin.port, c.font);
        latin.port.txParam.txPitch = c.pitch;
        GrMoveTo(&latin.port, 10, 40);
        ASSERT_EQ(GrText(&latin.port, 255, "Tieng"), 0);
        ASSERT_EQ(GrTextInkReach(&latin.port, 255, "Tieng", &above, &below), 0);
        EXPECT_EQ(above, 40 - latin.Box()[1]);
        EXPECT_EQ(below, latin.Box()[3] - 40);
        // 0x500C is drawn at its own size here (0x500F at 12 of its 15 dots,
        // where the scale's rounding takes g a row below the scaled descent).
        TYgrFontMetrics m{};
        ASSERT_EQ(GrFontInfo(&latin.port, &m), 0);
        if (c.font == FONT_ID_500C) {
            EXPECT_LE(above, m.ascent) << "Latin letters keep to the font's lines";
            EXPECT_LE(below, m.descent) << "Latin letters keep to the font's lines";
        }
    }
    Canvas cv(60, 30);
    GrFontSet(&cv.port, FONT_ID_500F);
    std::int16_t m = 0, wide = 0;
    GrTextWidth(&cv.port, 1, "M", &m);
    GrTextWidth(&cv.port, 1, "\u4E2D", &wide);
    EXPECT_EQ(wide, 2 * m);
    // Bold: both columns take the bold stroke, so that the columns after a
    // wide character stay on the font's grid.
    cv.port.txParam.txStyle = GR_TXS_BOLD;
    std::int16_t line = 0;
    GrTextWidth(&cv.port, 1, "M", &m);
    GrTextWidth(&cv.port, 255, "\u4E2DMM", &line);
    EXPECT_EQ(line, 4 * m);
}

TEST_F(GrTextTest, TextGoesOnAfterTasIsStartedAgain) {
    // Starting TAS again (as a later Kel start does) clears its mutexes and
    // semaphores: the shared font records, the GR lock and the font lock are
    // made anew on their next use, and text output goes on unchanged.
    Canvas before(120, 24);
    GrFontSet(&before.port, FONT_ID_DEFAULT);
    GrMoveTo(&before.port, 2, 17);
    ASSERT_EQ(GrText(&before.port, 255, "Kel 12.50"), 0);
    ASSERT_EQ(TasMinit(), 0);
    ASSERT_EQ(TasSinit(), 0);
    Canvas after(120, 24);
    GrFontSet(&after.port, FONT_ID_DEFAULT);
    GrMoveTo(&after.port, 2, 17);
    ASSERT_EQ(GrText(&after.port, 255, "Kel 12.50"), 0);
    EXPECT_GT(after.Ink(), 20);
    EXPECT_EQ(after.Ink(), before.Ink());
    FontFreeAll();
    EXPECT_EQ(FontInstallBuiltin(), 0);  // installing takes the renewed font lock
    EXPECT_EQ(FontCountGet(), FONT_BUILTIN_COUNT);
}

TEST_F(GrTextTest, BoldAndScaledLine) {
    Canvas cv(160, 48);
    GrFontSet(&cv.port, FONT_ID_DEFAULT);
    GrCharScaleSet(&cv.port, 2, 1);
    GrCharHeightSet(&cv.port, 24);
    cv.port.txParam.txStyle |= GR_TXS_BOLD;
    GrMoveTo(&cv.port, 2, 34);
    ASSERT_EQ(GrText(&cv.port, 255, "Bold x2"), 0);
    const auto box = cv.Box();
    EXPECT_GE(box[3] - box[1], 24);
    ExpectGolden(cv, "latin_bold_scaled.bmp");
}

TEST_F(GrTextTest, ThaiMarksCombineWithTheirBase) {
    // The default built-in font's Thai glyphs (from the TLWG face): tone
    // marks and upper and lower vowels sit on the letter before them.
    Canvas cv(224, 28);
    TYgrPort& p = cv.port;
    GrFontSet(&p, FONT_ID_DEFAULT);
    std::int16_t w = 0, bases = 0;
    GrTextWidth(&p, 255, "ก่กิ่ป่", &w);
    GrTextWidth(&p, 255, "กกป", &bases);
    EXPECT_GT(bases, 0);
    EXPECT_EQ(w, bases);  // marks take no advance
    GrMoveTo(&p, 2, 21);
    ASSERT_EQ(GrText(&p, 255, "ก่กิ่ป่ สวัสดี ราคา ๔๕ บาท ฿"), 0);
    ExpectGolden(cv, "thai_marks.bmp");
}

TEST_F(GrTextTest, ArabicLineShapedRightToLeft) {
    Canvas cv(120, 24);
    TYgrPort& p = cv.port;
    GrFontSet(&p, FONT_ID_DEFAULT);
    p.txParam.txFlags = GR_TXF_MIRROR | GR_TXF_ARABIC;
    // LAM followed by ALEF is one ligature.
    std::int16_t lamAlef = 0, ligature = 0;
    GrTextWidth(&p, 255, "لا", &lamAlef);
    p.txParam.txFlags = GR_TXF_MIRROR;
    GrTextWidth(&p, 255, "\uFEFB", &ligature);
    EXPECT_EQ(lamAlef, ligature);
    p.txParam.txFlags = GR_TXF_MIRROR | GR_TXF_ARABIC;
    GrMoveTo(&p, 116, 17);
    ASSERT_EQ(GrText(&p, 255, "سلام بيت 12"), 0);
    EXPECT_LT(p.pnInfo.pnLoc.x, 116);  // the pen moved to the left
    ExpectGolden(cv, "arabic_shaped.bmp");
}

// Words whose letters all join (alef with hamza or madda, yeh and waw with
// hamza, the LAM-ALEF ligatures of every alef) draw the forms and ligatures
// that the joining types give them: the same pixels as those forms written
// out (in logical order, reordered but not shaped).
TEST_F(GrTextTest, ArabicWordsDrawTheirJoinedForms) {
    const char* words = "لأحمد بئر لآلئ سؤال إلى";
    const char* forms = "\uFEF7\uFEA3\uFEE4\uFEAA \uFE91\uFE8C\uFEAE \uFEF5\uFEDF\uFE8A \uFEB3\uFE86\u0627\u0644 "
                        "\u0625\uFEDF\uFEF0";
    Canvas shaped(200, 24), written(200, 24);
    for (Canvas* cv : {&shaped, &written}) {
        GrFontSet(&cv->port, FONT_ID_DEFAULT);
        cv->port.txParam.txFlags = cv == &shaped ? GR_TXF_MIRROR | GR_TXF_ARABIC : GR_TXF_MIRROR;
        GrMoveTo(&cv->port, 196, 17);
        ASSERT_EQ(GrText(&cv->port, 255, cv == &shaped ? words : forms), 0);
    }
    EXPECT_GT(shaped.Ink(), 100);
    EXPECT_EQ(shaped.Pixels(), written.Pixels());
    EXPECT_EQ(shaped.port.pnInfo.pnLoc.x, written.port.pnInfo.pnLoc.x);
    ExpectGolden(shaped, "arabic_words.bmp");
}

// A font without the presentation forms (0x5009 ends below them, 0x581B has
// no Arabic at all) prints a shaped line as the letters themselves: the same
// pixels as the line not shaped, no missing-glyph box for a form.
TEST_F(GrTextTest, ArabicFormsTheFontLacksPrintAsTheLetters) {
    for (std::uint16_t font : {FONT_ID_5009, FONT_ID_581B}) {
        Canvas shaped(200, 40), plain(200, 40);
        for (Canvas* cv : {&shaped, &plain}) {
            GrFontSet(&cv->port, font);
            cv->port.txParam.txFlags = cv == &shaped ? GR_TXF_MIRROR | GR_TXF_ARABIC : GR_TXF_MIRROR;
            GrMoveTo(&cv->port, 196, 30);
            ASSERT_EQ(GrText(&cv->port, 255, "بئر لآلئ سلام"), 0);
        }
        if (font == FONT_ID_5009) {
            EXPECT_GT(plain.Ink(), 100) << "the letters print";
        }
        EXPECT_EQ(shaped.Pixels(), plain.Pixels()) << std::hex << font;
        EXPECT_EQ(shaped.port.pnInfo.pnLoc.x, plain.port.pnInfo.pnLoc.x) << std::hex << font;
    }
}

// A right-to-left line with an embedding: the digits after its end follow it
// at the paragraph's level ("123 abc", read from the right "abc" first).
TEST_F(GrTextTest, RightToLeftLineWithAnEmbedding) {
    Canvas cv(120, 24);
    TYgrPort& p = cv.port;
    GrFontSet(&p, FONT_ID_DEFAULT);
    p.txParam.txFlags = GR_TXF_MIRROR | GR_TXF_RTL_BASE;
    GrMoveTo(&p, 116, 17);
    ASSERT_EQ(GrText(&p, 255, "\u202Babc\u202C 123"), 0);
    Canvas ref(120, 24);
    GrFontSet(&ref.port, FONT_ID_DEFAULT);
    std::int16_t w = 0;
    GrTextWidth(&ref.port, 255, "123 abc", &w);
    GrMoveTo(&ref.port, static_cast<std::int16_t>(116 - w), 17);
    ASSERT_EQ(GrText(&ref.port, 255, "123 abc"), 0);
    EXPECT_EQ(cv.Pixels(), ref.Pixels());
    ExpectGolden(cv, "rtl_embedding.bmp");
}

TEST_F(GrTextTest, HebrewPriceLineInVisualOrder) {
    Canvas cv(170, 24);
    TYgrPort& p = cv.port;
    GrFontSet(&p, FONT_ID_DEFAULT);
    p.txParam.txFlags = GR_TXF_MIRROR;
    GrMoveTo(&p, 166, 17);
    ASSERT_EQ(GrText(&p, 255, "מחיר 50% ₪12.50"), 0);
    // The shekel sign stands left of the price, the word at the right end.
    Canvas ref(140, 24);
    GrFontSet(&ref.port, FONT_ID_DEFAULT);
    GrMoveTo(&ref.port, 0, 17);
    std::int16_t priceWidth = 0;
    GrTextWidth(&ref.port, 255, "₪12.50 50% ", &priceWidth);
    const auto box = cv.Box();
    EXPECT_GE(box[2], 160);
    EXPECT_GT(box[0], 0);  // nothing cut at the left edge
    ExpectGolden(cv, "hebrew_price.bmp");
}

TEST_F(GrTextTest, TraceLinesOfTextOutput) {
    grtexttest::TraceText trace(5);
    const std::string& out = trace.text;
    kov::ScopedManualClock clock;
    Canvas cv(80, 24);
    g_GrTraceInfo = g_GrTraceFont = g_GrTraceTime = 1;
    GrFontSet(&cv.port, FONT_ID_DEFAULT);
    GrMoveTo(&cv.port, 2, 16);
    const KelErr err = GrText(&cv.port, 2, "AB");
    const KelErr missing = GrText(&cv.port, 1, nullptr);
    g_GrTraceInfo = g_GrTraceFont = g_GrTraceTime = 0;
    GrText(&cv.port, 2, "CD");
    trace.Stop();
    EXPECT_EQ(err, 0);
    EXPECT_EQ(missing, GR_ERR_NO_BITMAP);
    for (const char* part : {"GrFontSwap: FONT_CHANGED\n", ",2): \"AB\"  GrText(): err=0\n", "GrText: time=0 us\n"})
        EXPECT_NE(out.find(part), std::string::npos) << part << out;
    EXPECT_EQ(out.find("CD"), std::string::npos) << "no lines with the switches off";
}

// ZERO WIDTH JOINER joins LAM and ALEF as their initial and final forms
// (no ligature), ZERO WIDTH NON-JOINER leaves both letters as they stand
// (no ligature either); neither leaves a gap: the same pixels and pen as
// those forms written out.
TEST_F(GrTextTest, JoinersJoinOrPartTheLettersBesideThem) {
    const struct {
        const char* text;
        const char* written;  // drawn mirrored without shaping
    } cases[] = {{"\u0644\u200D\u0627", "\uFEDF\uFE8E"},
                 {"\u0644\u200C\u0627", "\u0644\u0627"},
                 {"\u0628\u200D", "\uFE91"},
                 {"\u0645\u06CC\u200C\u0634\u0648\u062F", "\uFEE3\uFBFD\uFEB7\uFEEE\u062F"}};
    for (const auto& c : cases) {
        Canvas shaped(120, 24), written(120, 24);
        for (Canvas* cv : {&shaped, &written}) {
            GrFontSet(&cv->port, FONT_ID_DEFAULT);
            cv->port.txParam.txFlags = cv == &shaped ? GR_TXF_RIGHT_TO_LEFT : GR_TXF_MIRROR;
            GrMoveTo(&cv->port, 116, 17);
            ASSERT_EQ(GrText(&cv->port, 255, cv == &shaped ? c.text : c.written), 0);
        }
        EXPECT_GT(shaped.Ink(), 0) << c.written;
        EXPECT_EQ(shaped.Pixels(), written.Pixels()) << c.written;
        EXPECT_EQ(shaped.port.pnInfo.pnLoc.x, written.port.pnInfo.pnLoc.x) << c.written;
    }
}

// The Thai letters with a tail below the line (DO CHADA, TO PATAK, THO
// THAN, YO YING) reach as far below the baseline as their ink goes, alone
// and beside a vowel below another letter: a line that holds them takes the
// tail into its depth.
TEST_F(GrTextTest, ThaiLettersReachAsFarAsTheirTails) {
    for (std::uint16_t font : {FONT_ID_DEFAULT, FONT_ID_500F, FONT_ID_501B}) {
        TYgrFontMetrics m{};
        for (const char* text : {"\u0E0E", "\u0E0F", "\u0E10", "\u0E0D", "\u0E0D \u0E01\u0E38", "\u0E01"}) {
            Canvas cv(80, 80);
            GrFontSet(&cv.port, font);
            ASSERT_EQ(GrFontInfo(&cv.port, &m), 0);
            GrMoveTo(&cv.port, 4, 50);
            ASSERT_EQ(GrText(&cv.port, 255, text), 0);
            std::int16_t above = 0, below = 0;
            ASSERT_EQ(GrTextInkReach(&cv.port, 255, text, &above, &below), 0);
            const auto box = cv.Box();
            EXPECT_EQ(above, 50 - box[1]) << std::hex << font << " " << text;
            EXPECT_EQ(below, box[3] - 50) << std::hex << font << " " << text;
        }
    }
}

// A Thai glyph on a line of columns stays in its cell: SARA AM's circle
// reaches over the letter before it in cells of 8 to 12 dots (as it does
// without columns), and no Thai glyph passes its cell's right edge, bold or
// not, at any pitch.
TEST_F(GrTextTest, ThaiGlyphsKeepToTheirColumns) {
    // The ink of THAI DIGIT TWO of 0x3C12 and of SARA O of 0x541B passes
    // their advance; their SARA AM is wider than cells of 8 to 12 dots.
    const struct {
        std::uint16_t font;
        bool reachesOver;  // SARA AM's circle stands over the letter before it
    } fonts[] = {{FONT_ID_DEFAULT, true}, {FONT_ID_500F, true}, {FONT_ID_3C0F, true}, {FONT_ID_3C12, false},
                 {FONT_ID_541B, false}};
    for (const auto [font, reachesOver] : fonts) {
        for (int pitch = 6; pitch <= 24; ++pitch)
            for (const bool bold : {false, true}) {
                SCOPED_TRACE(testing::Message() << std::hex << font << std::dec << " pitch " << pitch
                                                << (bold ? " bold" : ""));
                const auto draw = [&](Canvas& cv, const char* text) {
                    GrFontSet(&cv.port, font);
                    cv.port.txParam.txPitch = static_cast<std::uint8_t>(pitch);
                    cv.port.txParam.txStyle = bold ? GR_TXS_BOLD : 0;
                    GrMoveTo(&cv.port, 20, 40);
                    ASSERT_EQ(GrText(&cv.port, 255, text), 0);
                };
                Canvas nu(80, 60), nuAm(80, 60);
                draw(nu, "\u0E19");
                draw(nuAm, "\u0E19\u0E33");
                EXPECT_EQ(nuAm.port.pnInfo.pnLoc.x, 20 + 2 * pitch);
                int overNu = 0, pastCell = 0;
                for (int y = 0; y < 60; ++y)
                    for (int x = 0; x < 80; ++x) {
                        if (!nuAm.Pixel(x, y) || nu.Pixel(x, y)) continue;
                        overNu += x < 20 + pitch;
                        pastCell += x >= 20 + 2 * pitch;
                    }
                if (reachesOver && pitch >= 8 && pitch <= 12) {
                    EXPECT_GT(overNu, 0) << "the circle of SARA AM over its letter";
                }
                EXPECT_EQ(pastCell, 0) << "SARA AM past its cell";
                for (std::uint32_t c = 0x0E01; c <= 0x0E5B; ++c) {
                    if (GrThaiClass(c) & 0x1FF80) continue;  // marks: no cell of their own
                    char text[4] = {static_cast<char>(0xE0), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                                    static_cast<char>(0x80 | (c & 0x3F)), 0};
                    Canvas one(80, 60);
                    draw(one, text);
                    int past = 0;
                    for (int y = 0; y < 60; ++y)
                        for (int x = 20 + pitch; x < 80; ++x) past += one.Pixel(x, y);
                    EXPECT_EQ(past, 0) << "U+" << std::hex << c << " past its cell";
                }
            }
    }
}

}  // namespace
