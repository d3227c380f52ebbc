// Lines: axis lines with the pen size, patterned thin lines, thick lines that
// keep the pen height on every slope, clipping, polygons and the clock-hand
// line; a golden image of lines at several slopes and thicknesses.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "kel/lay/lay_line.h"
#include "kel/lay/tests/lay_text_test_util.h"

namespace {

using laytexttest::Canvas;

class LayLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        laytexttest::TempDir();
        ASSERT_EQ(GrInit(), 0);
    }
};

TEST_F(LayLineTest, AxisLinesFillTheRectangleExtendedByThePen) {
    const struct {
        int x0, y0, x1, y1, pw, ph;
        std::array<int, 4> box;
    } cases[] = {
        {0, 0, 10, 0, 2, 2, {0, 0, 12, 2}},    // the documented case
        {10, 5, 2, 5, 1, 1, {2, 5, 11, 6}},    // right to left, ends included
        {7, 20, 7, 3, 3, 1, {7, 3, 10, 21}},   // vertical, pen 3 wide
        {4, 4, 4, 4, 1, 1, {4, 4, 5, 5}},      // a single point
    };
    for (const auto& c : cases) {
        Canvas cv(40, 30);
        GrPenSize(&cv.port, static_cast<std::int16_t>(c.pw), static_cast<std::int16_t>(c.ph));
        GrMoveTo(&cv.port, static_cast<std::int16_t>(c.x0), static_cast<std::int16_t>(c.y0));
        EXPECT_EQ(GrLineTo(&cv.port, static_cast<std::int16_t>(c.x1), static_cast<std::int16_t>(c.y1)), 0);
        EXPECT_EQ(cv.Box(), c.box) << c.x0 << "," << c.y0 << " -> " << c.x1 << "," << c.y1;
        EXPECT_EQ(cv.Ink(), (c.box[2] - c.box[0]) * (c.box[3] - c.box[1]));
        EXPECT_EQ(cv.port.pnInfo.pnLoc.x, c.x1);
        EXPECT_EQ(cv.port.pnInfo.pnLoc.y, c.y1);
        // LayLineTo draws the same axis line.
        Canvas lay(40, 30);
        GrPenSize(&lay.port, static_cast<std::int16_t>(c.pw), static_cast<std::int16_t>(c.ph));
        GrMoveTo(&lay.port, static_cast<std::int16_t>(c.x0), static_cast<std::int16_t>(c.y0));
        EXPECT_EQ(LayLineTo(&lay.port, static_cast<std::int16_t>(c.x1), static_cast<std::int16_t>(c.y1)), 0);
        EXPECT_EQ(lay.Pixels(), cv.Pixels());
    }
}

TEST_F(LayLineTest, ThinLinesFollowTheLinePatternFromThePen) {
    // First pattern row F0 F0: four pixels on, four off, along the line.
    static const std::uint8_t kDashes[32] = {0xF0, 0xF0};
    Canvas cv(40, 40);
    cv.port.pnInfo.pnPat = kDashes;
    GrMoveTo(&cv.port, 0, 0);
    ASSERT_EQ(GrLineTo(&cv.port, 19, 19), 0);
    for (int i = 0; i < 20; ++i) { EXPECT_EQ(cv.Pixel(i, i), (i % 8) < 4) << i; }
    EXPECT_EQ(cv.Ink(), 12);
    // The solid pen draws every Bresenham step, both ends included, and from
    // either end the same pixels.
    Canvas a(40, 40), b(40, 40);
    GrMoveTo(&a.port, 2, 3);
    GrLineTo(&a.port, 30, 17);
    GrMoveTo(&b.port, 30, 17);
    GrLineTo(&b.port, 2, 3);
    EXPECT_EQ(a.Ink(), 29);
    EXPECT_TRUE(a.Pixel(2, 3) && a.Pixel(30, 17));
    for (int x = 2; x <= 30; ++x) {
        int inColumn = 0;
        for (int y = 0; y < 40; ++y) inColumn += a.Pixel(x, y);
        EXPECT_EQ(inColumn, 1) << x;  // a shallow thin line has one pixel a column
    }
    EXPECT_EQ(a.Box(), b.Box());
}

TEST_F(LayLineTest, ThickLinesKeepThePenRectangleOnEverySlope) {
    // The pen w x h stamped along the line: each column of a shallow line and
    // each row of a steep one is covered by a run as long as the pen's
    // height or width; a transfer mode such as xor sees every pixel once.
    const struct {
        int x0, y0, x1, y1, pw, ph;
    } cases[] = {{2, 10, 60, 16, 1, 4}, {2, 10, 60, 30, 3, 3}, {10, 2, 20, 40, 5, 1}, {60, 40, 4, 2, 2, 6}};
    for (const auto& c : cases) {
        Canvas orMode(70, 50), xorMode(70, 50), lay(70, 50);
        for (Canvas* cv : {&orMode, &xorMode, &lay}) {
            GrPenSize(&cv->port, static_cast<std::int16_t>(c.pw), static_cast<std::int16_t>(c.ph));
            GrMoveTo(&cv->port, static_cast<std::int16_t>(c.x0), static_cast<std::int16_t>(c.y0));
        }
        GrPenModeSet(&xorMode.port, GR_MODE_XOR);
        ASSERT_EQ(GrLineTo(&orMode.port, static_cast<std::int16_t>(c.x1), static_cast<std::int16_t>(c.y1)), 0);
        ASSERT_EQ(GrLineTo(&xorMode.port, static_cast<std::int16_t>(c.x1), static_cast<std::int16_t>(c.y1)), 0);
        ASSERT_EQ(LayLineTo(&lay.port, static_cast<std::int16_t>(c.x1), static_cast<std::int16_t>(c.y1)), 0);
        EXPECT_EQ(xorMode.Pixels(), orMode.Pixels());
        EXPECT_EQ(lay.Pixels(), orMode.Pixels());
        const bool shallow = std::abs(c.x1 - c.x0) >= std::abs(c.y1 - c.y0);
        const int lo = std::min(shallow ? c.x0 : c.y0, shallow ? c.x1 : c.y1);
        const int hi = std::max(shallow ? c.x0 : c.y0, shallow ? c.x1 : c.y1);
        for (int k = lo; k <= hi; ++k) {
            int run = 0;
            for (int j = 0; j < 70; ++j) run += shallow ? orMode.Pixel(k, j) : orMode.Pixel(j, k);
            EXPECT_GE(run, shallow ? c.ph : c.pw) << k;
        }
        const auto box = orMode.Box();
        EXPECT_EQ(box[0], std::min(c.x0, c.x1));
        EXPECT_EQ(box[1], std::min(c.y0, c.y1));
        EXPECT_EQ(box[2], std::max(c.x0, c.x1) + c.pw);
        EXPECT_EQ(box[3], std::max(c.y0, c.y1) + c.ph);
    }
}

TEST_F(LayLineTest, ClippingKeepsWhatReachesTheClipRectangle) {
    const struct {
        TYgrRect clip;
        TYgrPoint a, b;
        KelErr err;
        TYgrPoint wantA, wantB;
    } cases[] = {
        {{10, 10, 20, 20}, {12, 12}, {18, 15}, 0, {12, 12}, {18, 15}},    // inside
        {{10, 10, 20, 20}, {0, 0}, {5, 30}, GR_ERR_LINE_OUTSIDE, {}, {}},  // all left
        {{10, 10, 20, 20}, {0, 15}, {30, 15}, 0, {10, 15}, {19, 15}},      // through, right edge exclusive
        {{10, 10, 20, 20}, {15, 0}, {15, 40}, 0, {15, 10}, {15, 19}},
        {{10, 10, 20, 20}, {15, 15}, {35, 25}, 0, {15, 15}, {19, 17}},     // only the end moves
        {{10, 10, 20, 20}, {25, 0}, {25, 30}, GR_ERR_LINE_OUTSIDE, {}, {}},
    };
    for (const auto& c : cases) {
        TYgrPoint a = c.a, b = c.b;
        EXPECT_EQ(GrLineClip(&c.clip, &a, &b), c.err);
        if (c.err) continue;
        EXPECT_EQ(a.x, c.wantA.x);
        EXPECT_EQ(a.y, c.wantA.y);
        EXPECT_EQ(b.x, c.wantB.x);
        EXPECT_EQ(b.y, c.wantB.y);
    }
    // A line wholly left of the port's clip rectangle: 3301, nothing drawn, the pen moved.
    Canvas cv(40, 40);
    const TYgrRect clip{20, 0, 40, 40};
    GrClipRectSet(&cv.port, &clip);
    GrMoveTo(&cv.port, 0, 0);
    EXPECT_EQ(GrLineTo(&cv.port, 10, 30), GR_ERR_LINE_OUTSIDE);
    EXPECT_EQ(cv.port.pnInfo.pnLoc.x, 10);
    EXPECT_EQ(cv.port.pnInfo.pnLoc.y, 30);
    EXPECT_EQ(cv.Ink(), 0);
    // A thick line just left of the clip still reaches it with its pen; the
    // part beyond the clip stays white.
    GrPenSize(&cv.port, 4, 4);
    GrMoveTo(&cv.port, 17, 0);
    EXPECT_EQ(GrLineTo(&cv.port, 18, 30), 0);
    EXPECT_GT(cv.Ink(), 0);
    EXPECT_EQ(cv.Box()[0], 20);
}

TEST_F(LayLineTest, PolygonsFillByScanLines) {
    Canvas cv(40, 40);
    // A square: rows 5..14, columns 5..14 (upper ends excluded).
    const TYgrPoint square[] = {{5, 5}, {15, 5}, {15, 15}, {5, 15}};
    ASSERT_EQ(GrPolyFill(&cv.port, square, 4, GR_MODE_OR), 0);
    EXPECT_EQ(cv.Box(), (std::array<int, 4>{5, 5, 15, 15}));
    EXPECT_EQ(cv.Ink(), 100);
    // Xor with the same square clears it again.
    ASSERT_EQ(GrPolyFill(&cv.port, square, 4, GR_MODE_XOR), 0);
    EXPECT_EQ(cv.Ink(), 0);
    // A triangle: each row from the left edge to the interpolated right edge.
    const TYgrPoint tri[] = {{0, 0}, {20, 20}, {0, 20}};
    ASSERT_EQ(GrPolyFill(&cv.port, tri, 3, GR_MODE_OR), 0);
    for (int y = 0; y < 20; ++y) {
        int run = 0;
        for (int x = 0; x < 40; ++x) run += cv.Pixel(x, y);
        EXPECT_EQ(run, y) << y;
    }
    // Limits and errors.
    TYgrPoint many[GR_POLY_POINTS_MAX] = {};
    EXPECT_EQ(GrPolyFill(&cv.port, many, GR_POLY_POINTS_MAX, GR_MODE_OR), GR_ERR_POLY_POINTS);
    EXPECT_EQ(GrPolyFill(nullptr, square, 4, GR_MODE_OR), GR_ERR_NULL_PORT);
    const TYgrPoint outside[] = {{100, 100}, {120, 100}, {120, 120}};
    EXPECT_EQ(GrPolyFill(&cv.port, outside, 3, GR_MODE_OR), 0);
    // A comb whose scan lines cross more than 80 edges.
    TYgrPoint comb[GR_POLY_POINTS_MAX - 1];
    int n = 0;
    for (int i = 0; i < 42; ++i) {
        comb[n++] = TYgrPoint{static_cast<std::int16_t>(i * 4), 0};
        comb[n++] = TYgrPoint{static_cast<std::int16_t>(i * 4 + 2), 10};
    }
    comb[n++] = TYgrPoint{200, 20};
    comb[n++] = TYgrPoint{0, 20};
    EXPECT_EQ(GrPolyFill(&cv.port, comb, n, GR_MODE_OR), GR_ERR_POLY_EDGES);
}

TEST_F(LayLineTest, GoldenLinesAtSeveralSlopesAndThicknesses) {
    Canvas cv(160, 96);
    // A fan of lines from the left edge with pens 1, 2 and 3, then steep
    // lines drawn with LayLineTo and a dashed line.
    const int slopes[][2] = {{70, 0}, {70, 10}, {70, 30}, {70, 70}, {30, 70}, {0, 70}};
    for (int pen = 1; pen <= 3; ++pen) {
        for (const auto& s : slopes) {
            const int x0 = 4 + (pen - 1) * 52, y0 = 8;
            GrPenSize(&cv.port, static_cast<std::int16_t>(pen), static_cast<std::int16_t>(pen));
            GrMoveTo(&cv.port, static_cast<std::int16_t>(x0), static_cast<std::int16_t>(y0));
            GrLineTo(&cv.port, static_cast<std::int16_t>(x0 + s[0] * 2 / 3), static_cast<std::int16_t>(y0 + s[1]));
        }
    }
    GrPenSize(&cv.port, 1, 3);
    GrMoveTo(&cv.port, 4, 88);
    LayLineTo(&cv.port, 150, 80);
    static const std::uint8_t kDashes[32] = {0xF0, 0xF0};
    GrPenNormal(&cv.port);
    cv.port.pnInfo.pnPat = kDashes;
    GrMoveTo(&cv.port, 4, 93);
    GrLineTo(&cv.port, 155, 90);
    laytexttest::ExpectGolden(cv, "line_slopes.bmp");
}

}  // namespace
