// Clock fields: the sine table, the face and hands for given times, small
// faces, turned faces, the corner text, the field's data and a golden image.
#include <gtest/gtest.h>

#include <cstring>

#include "kel/font/font.h"
#include "kel/font/tests/font_test_util.h"
#include "kel/lay/lay_text.h"
#include "kel/lay/tests/lay_text_test_util.h"

namespace {

using laytexttest::Canvas;

class LayClockTest : public laytexttest::LayoutFixture {
protected:
    TYlayForm* ClockField(Canvas& cv, TYgrRect rect, TYlayAttr attr, const LayUhr* clock) {
        Layout(cv);
        TYlayFeldDef d{};
        LayFeldDefault(&d);
        d.ftyp = LAY_FTYP_UHR;
        d.feldRect = rect;
        d.attr = attr;
        d.data = clock;
        TYlayForm* f = nullptr;
        EXPECT_EQ(LayFeldPut(lay_, &d, &f), 0);
        return f;
    }
    static LayUhr At(int h, int m, int s, const char* text = nullptr) {
        LayUhr u{};
        u.time.hours = static_cast<std::int16_t>(h);
        u.time.minutes = static_cast<std::int16_t>(m);
        u.time.seconds = static_cast<std::int16_t>(s);
        u.text = text;
        return u;
    }
};

TEST_F(LayClockTest, SineTableInThousandths) {
    const int cases[][3] = {{0, 0, 1000},     {30, 500, 866},  {45, 707, 707},    {89, 999, 17},
                            {90, 1000, 0},    {91, 999, -17},  {150, 500, -866},  {180, 0, -1000},
                            {210, -500, -866}, {270, -1000, 0}, {-90, -1000, 0},  {450, 1000, 0},
                            {-390, -500, 866}, {359, -17, 999}};
    for (const auto& c : cases) {
        EXPECT_EQ(LaySin(c[0]), c[1]) << c[0];
        EXPECT_EQ(LayCos(c[0]), c[2]) << c[0];
    }
}

TEST_F(LayClockTest, HandsPointWhereTheTimeSays) {
    const struct {
        LayUhr time;
        TYlayAttr attr;
        int w, h;
        int inkDx[2], inkDy[2];      // points (from the centre) on hands
        int blankDx, blankDy;        // a point no hand reaches
        bool centreDot;
    } cases[] = {
        // 3:30 on a large face: hour hand at 105 degrees, minute hand straight down.
        {At(3, 30, 0), 0, 120, 120, {28, 0}, {7, 40}, 0, -30, true},
        // A small face (r = 20): no centre dot, no ticks; the minute hand jumps
        // in quarters (10:20 shows 10:15, straight right); the hour hand at 300.
        {At(10, 20, 0), 0, 40, 40, {15, -5}, {0, -3}, -10, 10, false},
        // Turned by LAGE90: 12:00 points right.
        {At(12, 0, 0), LAY_ATTR_LAGE90, 120, 120, {40, 20}, {0, 0}, 0, -40, true},
    };
    for (const auto& c : cases) {
        Canvas cv(c.w, c.h);
        TYlayForm* f = ClockField(cv, {0, 0, static_cast<std::int16_t>(c.w), static_cast<std::int16_t>(c.h)}, c.attr,
                                  &c.time);
        ASSERT_EQ(LayFeldUhr(f, LAY_MSG_DRAW, nullptr), 0);
        const int r = c.w / 2;
        // Direction 1 starts at the top-right corner; the centre lies r in from it.
        const int cx = (c.attr & 1) ? c.w - r : r, cy = r;
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE(cv.Pixel(cx + c.inkDx[i], cy + c.inkDy[i])) << c.w << " hand " << i;
        EXPECT_FALSE(cv.Pixel(cx + c.blankDx, cy + c.blankDy)) << c.w;
        EXPECT_EQ(cv.Pixel(cx + 1, cy - 1) && cv.Pixel(cx - 1, cy + 1), c.centreDot) << c.w;
        // The face's circle.
        EXPECT_TRUE(cv.Pixel(cx, cy - r) || cv.Pixel(cx, cy - r + 1)) << c.w;
        LayFree(lay_);
        lay_ = nullptr;
    }
}

TEST_F(LayClockTest, CornerTextFitsOrIsLeftOut) {
    // A text too wide for every candidate is not drawn and the result is 0.
    Canvas plain(140, 60), wide(140, 60);
    LayUhr a = At(4, 0, 0), b = At(4, 0, 0, "this text is far too wide to fit");
    ASSERT_EQ(LayFeldUhr(ClockField(plain, {0, 0, 140, 60}, 0, &a), LAY_MSG_DRAW, nullptr), 0);
    LayFree(lay_);
    lay_ = nullptr;
    ASSERT_EQ(LayFeldUhr(ClockField(wide, {0, 0, 140, 60}, 0, &b), LAY_MSG_DRAW, nullptr), 0);
    EXPECT_EQ(wide.Pixels(), plain.Pixels());
    LayFree(lay_);
    lay_ = nullptr;
    // A short one goes into the lower right corner, right of the face.
    Canvas fits(140, 60);
    LayUhr t = At(4, 0, 0, "12:00");
    ASSERT_EQ(LayFeldUhr(ClockField(fits, {0, 0, 140, 60}, 0, &t), LAY_MSG_DRAW, nullptr), 0);
    int textInk = 0;
    for (int y = 0; y < 60; ++y)
        for (int x = 62; x < 140; ++x) textInk += fits.Pixel(x, y);
    EXPECT_GT(textInk, 20);
    EXPECT_TRUE([&] {
        for (int y = 0; y < 60; ++y)
            if (fits.Pixel(139, y) || fits.Pixel(138, y) || fits.Pixel(137, y)) return true;
        return false;
    }());
}

TEST_F(LayClockTest, FieldKeepsACopyOfItsRecord) {
    Canvas cv(60, 60);
    TYlayForm* f = ClockField(cv, {0, 0, 60, 60}, 0, nullptr);
    EXPECT_EQ(LayFeldUhr(f, LAY_MSG_DRAW, nullptr), LAY_ERR_PARAM);  // no data
    char text[] = "noon";
    LayUhr u = At(12, 0, 0, text);
    ASSERT_EQ(LayFeldUhr(f, LAY_MSG_DATA, &u), 0);
    const auto* copy = static_cast<const LayUhr*>(f->dataPtr);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, &u);
    EXPECT_NE(copy->text, text);
    std::strcpy(text, "gone");
    EXPECT_STREQ(copy->text, "noon");
    EXPECT_EQ(copy->time.hours, 12);
    ASSERT_EQ(LayFeldUhr(f, LAY_MSG_DATA, &u), 0);  // replaces (and frees) the first copy
    EXPECT_EQ(LayFeldUhr(f, LAY_MSG_RECTGET, nullptr), LAY_ERR_PASS);
    EXPECT_EQ(LayFeldUhr(f, LAY_MSG_DRAW, nullptr), 0);
    EXPECT_EQ(LayFeldUhr(f, LAY_MSG_FREE, nullptr), 0);
    EXPECT_EQ(f->dataPtr, nullptr);
    EXPECT_EQ(LayUhrDup(nullptr), nullptr);
}

TEST_F(LayClockTest, GoldenClockWithSecondsAndText) {
    Canvas cv(168, 100);
    LayUhr u = At(10, 8, 30, "10:08");
    TYlayForm* f = ClockField(cv, {2, 2, 166, 98}, LAY_ATTR_UHR_SECONDS, &u);
    ASSERT_EQ(LayFeldUhr(f, LAY_MSG_DRAW, nullptr), 0);
    laytexttest::ExpectGolden(cv, "clock_face.bmp");
}

}  // namespace
