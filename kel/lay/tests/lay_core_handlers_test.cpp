// Field geometry and the handlers of LINE, RECT, CODE, PIXEL and RGN fields,
// with golden images of frames, backgrounds and pictures.
#include <gtest/gtest.h>

#include "kel/gr/gr_image.h"
#include "kel/lay/lay.h"
#include "kel/lay/tests/lay_core_test_util.h"

namespace {

using laycoretest::ExpectGolden;
using laycoretest::Icon;
using laycoretest::LayFixture;
using laycoretest::Region;
using laycoretest::TestLayout;

// Compares the four edges exactly; a failing check prints the actual rectangle through Str, since
// this answers only yes or no.
bool SameRect(const TYgrRect& a, const TYgrRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
// Edges come out as left, top, right, bottom, so {10, 10, 50, 13} prints as "10,10,50,13" and can
// be compared directly with the tables.
std::string Str(const TYgrRect& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

// Adds nothing to LayFixture; TEST_F takes the class name as the suite name, which keeps these
// tests in a suite of their own.
class LayCoreHandlersTest : public LayFixture {};

// Nothing is drawn here: the test asks LayFeldParamGet for the derived rectangles and compares
// them with a table. The field is {10, 10, 110, 60} in each row, so an inset reads off directly:
// {12, 12, 105, 55} means 2 dots lost at left and top, 5 at right and bottom.
TEST_F(LayCoreHandlersTest, ViewRectangleInsets) {
    TestLayout t(200, 100);
    const struct {
        TYlayAttr attr;
        TYgrRect view;
        std::uint16_t frameMode;
    } cases[] = {
        {0, {10, 10, 110, 60}, 0},
        {LAY_ATTR_E1, {10, 10, 110, 60}, 2},                                     // a frame alone keeps the rectangle
        {LAY_ATTR_E1 | 0x8, {12, 12, 108, 58}, 2},                               // inset 1: all sides by 2
        {LAY_ATTR_E2 | 0x8, {13, 13, 107, 57}, 1},                               // E2: 3
        {LAY_ATTR_D | 0x18, {14, 14, 106, 56}, 6},                               // double, both inset bits: 5 - 1
        {LAY_ATTR_E1 | 0x10, {12, 10, 108, 60}, 2},                              // inset 2: along the line only
        {LAY_ATTR_E1 | 0x10 | LAY_ATTR_LAGE90, {10, 12, 110, 58}, 2},
        {LAY_ATTR_S | 0x8, {12, 12, 105, 55}, 3},                                // shadow sides lose 3 more
        {LAY_ATTR_S | 0x18 | LAY_ATTR_LAGE180, {13, 13, 109, 59}, 3},            // shadow left and top, 2
        {LAY_ATTR_S | 0x8 | LAY_ATTR_LAGE270, {12, 15, 105, 58}, 3},             // shadow top and right
    };
    for (const auto& c : cases) {
        TYlayForm* f = t.Field(LAY_FTYP_RECT, {10, 10, 110, 60}, c.attr);
        TYlayFeldParam p;
        ASSERT_EQ(LayFeldParamGet(f, &p), 0);
        EXPECT_TRUE(SameRect(p.viewRect, c.view)) << std::hex << c.attr << ": " << Str(p.viewRect);
        // The frame keeps the outer rectangle whatever the inset; only the view rectangle shrinks.
        EXPECT_TRUE(SameRect(p.frameRect, f->feld.feldRect));
        // The low three bits of mode carry the frame kind, so they are masked out before
        // comparing.
        EXPECT_EQ(p.mode & 7, c.frameMode) << std::hex << c.attr;
        const int w = c.view.right - c.view.left, h = c.view.bottom - c.view.top;
        // Width and height are those of the turned content: bit 0 of the attribute swaps them. A
        // view of 100 by 46 dots is then reported as width 46 and height 100.
        EXPECT_EQ(p.feldWidth, (c.attr & 1) ? h : w);
        EXPECT_EQ(p.feldHeight, (c.attr & 1) ? w : h);
    }
    TYlayForm* g = t.Field(LAY_FTYP_RECT, {0, 0, 10, 10}, LAY_ATTR_G1);
    TYlayFeldParam p;
    LayFeldParamGet(g, &p);
    // The whole mode is compared, not just its low bits, so this also shows that a background
    // without a frame leaves the frame kind at 0.
    EXPECT_EQ(p.mode, 0x500);
}

// The pen is 3 dots and the field 40 by 30. Style 0 fills the field, the others place a bar at an
// edge or in the middle. A middle bar starts at the centre less half the pen, rounded down: across
// 30 - 1 = 29, down 25 - 1 = 24.
TEST_F(LayCoreHandlersTest, LineStyles) {
    const struct {
        int style;
        TYlayAttr angle;
        TYgrRect want;
    } cases[] = {
        {0, 0, {10, 10, 50, 40}},  {1, 0, {10, 10, 13, 40}},  {1, LAY_ATTR_LAGE90, {10, 10, 50, 13}},
        {2, 0, {10, 10, 50, 13}},  {3, 0, {47, 10, 50, 40}},  {4, 0, {10, 37, 50, 40}},
        {5, 0, {29, 10, 32, 40}},  {5, LAY_ATTR_LAGE90, {10, 24, 50, 27}},  {6, 0, {10, 24, 50, 27}},
    };
    for (const auto& c : cases) {
        // A fresh layout for each case, because Box and Ink measure the whole image and would
        // count earlier lines too.
        TestLayout t(64, 64);
        TYlayForm* f = t.Field(LAY_FTYP_LINE, {10, 10, 50, 40},
                               c.angle | (static_cast<TYlayAttr>(c.style) << LAY_ATTR_STIL_SHIFT));
        f->feld.groesse = 3;
        TYgrRect r{};
        // The handler is first asked for its rectangle, then the field is drawn, so the reported
        // and the inked area are held to the same expectation.
        ASSERT_EQ(LayLine(f, LAY_MSG_RECTGET, &r), 0);
        EXPECT_TRUE(SameRect(r, c.want)) << c.style << "/" << c.angle << ": " << Str(r);
        ASSERT_EQ(LayFeldProcess(f, LAY_GEN), 0);
        const auto box = t.Box();
        EXPECT_EQ(box[0], c.want.left);
        EXPECT_EQ(box[1], c.want.top);
        EXPECT_EQ(box[2], c.want.right);
        EXPECT_EQ(box[3], c.want.bottom);
        // Together with the box this proves a solid bar: as many dots as the box has area leaves
        // no room for a gap.
        EXPECT_EQ(t.Ink(), (c.want.right - c.want.left) * (c.want.bottom - c.want.top));
    }
    TestLayout t(64, 64);
    // Style 5 again, now with LAY_ATTR_CSTIL: processing reports success but leaves no dot.
    TYlayForm* none = t.Field(LAY_FTYP_LINE, {10, 10, 50, 40}, LAY_ATTR_CSTIL | (5u << LAY_ATTR_STIL_SHIFT));
    ASSERT_EQ(LayFeldProcess(none, LAY_GEN), 0);
    EXPECT_EQ(t.Ink(), 0);
}

TEST_F(LayCoreHandlersTest, RectFramesAndBackgroundsGolden) {
    TestLayout t(320, 176);
    struct Item {
        TYgrRect rect;
        TYlayAttr attr;
        // Stored in feld.font, which a RECT field reads as its fill pattern; the pen goes into
        // feld.groesse.
        std::uint16_t pattern;   // RECT: fill pattern
        std::int16_t pen;
    };
    const Item items[] = {
        // Row 1: filled rectangles with patterns, with and without frames.
        {{8, 8, 68, 48}, LAY_ATTR_E1 | 0x8, 2, 1},
        {{80, 8, 140, 48}, LAY_ATTR_E2 | 0x8, 3, 1},
        {{152, 8, 212, 48}, LAY_ATTR_S | 0x8, 1, 1},
        {{224, 8, 284, 48}, LAY_ATTR_D | 0x18, 0, 1},
        // Row 2: outlines (style 1), double (style 3), cut corners and shadows by angle.
        {{8, 64, 68, 104}, 1u << LAY_ATTR_STIL_SHIFT, 0, 3},
        {{80, 64, 140, 104}, 3u << LAY_ATTR_STIL_SHIFT, 0, 1},
        {{152, 64, 212, 104}, LAY_ATTR_R | 0x8, 2, 1},
        {{224, 64, 284, 104}, LAY_ATTR_S | LAY_ATTR_LAGE180 | 0x8, 2, 1},
        // Row 3: backgrounds over a pattern-3 fill.
        {{8, 120, 68, 168}, LAY_ATTR_G0, 3, 1},
        {{80, 120, 140, 168}, LAY_ATTR_G1, 2, 1},
        {{152, 120, 212, 168}, LAY_ATTR_X | LAY_ATTR_E1, 4, 1},
        {{224, 120, 284, 168}, LAY_ATTR_I | LAY_ATTR_E1 | 0x8, 1, 1},
    };
    for (const Item& it : items) {
        TYlayForm* f = t.Field(LAY_FTYP_RECT, it.rect, it.attr);
        f->feld.font = it.pattern;
        f->feld.groesse = it.pen;
    }
    ASSERT_EQ(LayRender(t.lay, LAY_GEN, 0, nullptr), 0);
    // Spot checks that do not depend on the golden file.
    EXPECT_TRUE(t.Pixel(8, 8));       // E1 frame corner
    // A 3-dot pen from top edge 64 covers rows 64 to 66, so row 67 is the first one inside. Column
    // 20 lies clear of the left side, which would ink row 67 as well.
    EXPECT_TRUE(t.Pixel(20, 64) && t.Pixel(20, 66) && !t.Pixel(20, 67));  // 3-dot outline
    // The field with LAY_ATTR_R starts at (152, 64). Its corner dot is missing, while two dots
    // further along the top edge the frame is there.
    EXPECT_FALSE(t.Pixel(152, 64));  // a cut corner stays white
    EXPECT_TRUE(t.Pixel(154, 64));
    ExpectGolden(t, "core_rect_frames.bmp");
}

TEST_F(LayCoreHandlersTest, PictureInFourDirectionsGolden) {
    // An asymmetric picture (an "F" with a foot) so that every turn shows.
    const auto icon = Icon({
        "##########..",
        "##########..",
        "##..........",
        "##..........",
        "#######.....",
        "#######.....",
        "##..........",
        "##..........",
        "##..........",
        "##.......###",
        "##.......###",
        "############",
    });
    TestLayout t(256, 96);
    const struct {
        TYgrRect rect;
        TYlayAttr attr;
    } fields[] = {
        {{4, 4, 44, 44}, LAY_ATTR_STIL1 | LAY_ATTR_LAGE0},
        {{52, 4, 92, 44}, LAY_ATTR_STIL1 | LAY_ATTR_LAGE90 | LAY_ATTR_RIGHT},
        {{100, 4, 140, 44}, LAY_ATTR_STIL1 | LAY_ATTR_LAGE180 | LAY_ATTR_CENTER | LAY_ATTR_VCENTER},
        {{148, 4, 188, 44}, LAY_ATTR_STIL1 | LAY_ATTR_LAGE270 | LAY_ATTR_VBOTTOM | LAY_ATTR_PIXFRAME},
        {{4, 52, 100, 92}, LAY_ATTR_LAGE0},                        // scaled to fill
        {{108, 52, 148, 92}, LAY_ATTR_LAGE90 | LAY_ATTR_PIXFRAME},  // scaled, turned
    };
    // The first four fields show the picture at its own size, one per direction, in 40-dot squares
    // 48 apart; the last two stretch it to the field.
    for (const auto& f : fields) t.Field(LAY_FTYP_PIXEL, f.rect, f.attr, icon.data(), static_cast<std::int32_t>(icon.size()));
    ASSERT_EQ(LayRender(t.lay, LAY_GEN, 0, nullptr), 0);
    int ink0 = 0;
    // Square i spans columns 4 + 48 * i up to 44 + 48 * i, which matches the first four fields.
    for (int i = 0; i < 4; ++i) {
        int ink = 0;
        for (int y = 4; y < 44; ++y)
            for (int x = 4 + 48 * i; x < 44 + 48 * i; ++x) ink += t.Pixel(x, y);
        if (i == 0) ink0 = ink;
        // The fourth field has LAY_ATTR_PIXFRAME, whose frame adds dots of its own, so its count
        // is not comparable.
        if (i != 3) {
            EXPECT_EQ(ink, ink0) << "a turn keeps every dot, " << i;
        }
    }
    // By rows of the icon: 10 + 10 + 2 + 2 + 7 + 7 + 2 + 2 + 2 + 5 + 5 + 12 = 66.
    EXPECT_EQ(ink0, 66);  // every dot of the picture, once
    // Scaled: the picture covers the whole rectangle (corner dots of the fill).
    EXPECT_TRUE(t.Pixel(4, 52) && t.Pixel(99, 91));
    ExpectGolden(t, "core_pixel_dirs.bmp");

    // RECTGET of a sized picture: its own size at the aligned place.
    TYlayForm* f = t.Field(LAY_FTYP_PIXEL, {0, 0, 40, 40}, LAY_ATTR_STIL1 | LAY_ATTR_RIGHT | LAY_ATTR_VBOTTOM,
                           icon.data(), static_cast<std::int32_t>(icon.size()));
    TYgrRect r{};
    ASSERT_EQ(LayPixel(f, LAY_MSG_RECTGET, &r), 0);
    // The picture is 12 by 12 in a 40 by 40 field, so right and bottom alignment start it at 40 -
    // 12 = 28. The field is added after the golden comparison and so does not show in that image.
    EXPECT_TRUE(SameRect(r, TYgrRect{28, 28, 40, 40})) << Str(r);
}

namespace named {
TYgrImage* g_image = nullptr;
// Knows the single name "logo"; any other name gives null, which the test uses for its missing
// picture.
TYgrImage* Resolve(const char* name) { return std::string(name) == "logo" ? g_image : nullptr; }
}  // namespace named

// The order matters: plot is processed once before a resolver is set, to see the error, and again
// afterwards, to see it drawn.
TEST_F(LayCoreHandlersTest, NamedImageDrawsWhenOneIsGiven) {
    // An image taken from a small device with a filled square.
    std::uint16_t src = 0;
    ASSERT_EQ(GrDevCreateSimple(16, 8, GR_COLOR_MONO, 0, "img", &src), 0);
    TYgrPort p{};
    GrPortInit(GrDevGet(src), &p);
    const TYgrRect sq{0, 0, 8, 8};
    // Only the left half of the 16 by 8 image is inked, so the blank right half shows where the
    // image is placed and how far it is stretched.
    GrRectPaint(&p, &sq);
    ASSERT_EQ(GrImageAlloc(&named::g_image), 0);
    ASSERT_EQ(GrImageFromDevice(named::g_image, src), 0);

    TestLayout t(64, 32);
    TYlayForm* plot = t.Field(LAY_FTYP_PIXEL, {0, 0, 32, 32}, LAY_ATTR_CSTIL | LAY_ATTR_STIL1, "logo");
    TYlayForm* paint = t.Field(LAY_FTYP_PIXEL, {32, 0, 64, 32}, LAY_ATTR_CSTIL, "logo");
    TYlayForm* missing = t.Field(LAY_FTYP_PIXEL, {0, 0, 8, 8}, LAY_ATTR_CSTIL, "nothing");
    // Without a resolver the image module's error comes back.
    EXPECT_EQ(LayFeldProcess(plot, LAY_GEN), GR_ERR_NULL_PORT);
    LayImageResolverSet(&named::Resolve);
    EXPECT_EQ(LayFeldProcess(plot, LAY_GEN), 0);
    EXPECT_EQ(LayFeldProcess(paint, LAY_GEN), 0);
    // An unresolved name ends in the same error as having no resolver at all.
    EXPECT_EQ(LayFeldProcess(missing, LAY_GEN), GR_ERR_NULL_PORT);
    EXPECT_TRUE(t.Pixel(0, 0) && t.Pixel(7, 7) && !t.Pixel(8, 0));   // its own size
    // Stretching 16 by 8 to 32 by 32 doubles the columns and quadruples the rows: the 8 by 8
    // square becomes 16 by 32 and covers columns 32 to 47.
    EXPECT_TRUE(t.Pixel(32, 0) && t.Pixel(47, 31) && !t.Pixel(48, 0));  // scaled into 32 x 32
    TYgrRect r{};
    ASSERT_EQ(LayPixel(plot, LAY_MSG_RECTGET, &r), 0);
    // The rectangle covers the whole image, blank half included, not just the inked square.
    EXPECT_TRUE(SameRect(r, TYgrRect{0, 0, 16, 8})) << Str(r);
    // The resolver is not tied to a layout, so it is taken back here, and before the image it
    // hands out is freed.
    LayImageResolverSet(nullptr);
    GrImageFree(1, named::g_image);
    GrDevDispose(src);
}

TEST_F(LayCoreHandlersTest, RegionInFourDirections) {
    // An L: a 2-wide column of 6 rows and a foot of 5 columns.
    const auto rgn = Region({0, 0, 5, 6}, {{0, 0, 2}, {4, 0, 5}});
    // Each direction anchors the region at another corner of the 20 by 20 field. Region dot (x, y)
    // lands at (x, y), (19 - y, x), (19 - x, 19 - y) or (y, 19 - x); at 90 degrees dot (1, 3)
    // becomes (16, 1).
    const struct {
        TYlayAttr angle;
        std::vector<std::pair<int, int>> on;   // dots relative to the field (10, 10)
        std::vector<std::pair<int, int>> off;
    } cases[] = {
        {LAY_ATTR_LAGE0, {{0, 0}, {1, 3}, {4, 5}}, {{2, 0}, {4, 3}}},
        {LAY_ATTR_LAGE90, {{19, 0}, {16, 1}, {14, 4}}, {{19, 2}, {16, 4}}},
        {LAY_ATTR_LAGE180, {{19, 19}, {18, 16}, {15, 14}}, {{17, 19}}},
        {LAY_ATTR_LAGE270, {{0, 19}, {3, 18}, {5, 15}}, {{0, 17}}},
    };
    for (const auto& c : cases) {
        TestLayout t(40, 40);
        TYlayForm* f = t.Field(LAY_FTYP_RGN, {10, 10, 30, 30}, c.angle, rgn.data(), static_cast<std::int32_t>(rgn.size()));
        ASSERT_EQ(LayFeldProcess(f, LAY_GEN), 0);
        // Four rows of 2 dots and two rows of 5 make 18, whichever way the region is turned.
        EXPECT_EQ(t.Ink(), 2 * 4 + 5 * 2) << c.angle;
        for (auto [x, y] : c.on) { EXPECT_TRUE(t.Pixel(10 + x, 10 + y)) << c.angle << " " << x << "," << y; }
        for (auto [x, y] : c.off) { EXPECT_FALSE(t.Pixel(10 + x, 10 + y)) << c.angle << " " << x << "," << y; }
        TYgrRect r{};
        ASSERT_EQ(LayRgn(f, LAY_MSG_RECTGET, &r), 0);
        // The bounds are 5 by 6 or, turned a quarter, 6 by 5; the area of 30 holds for both.
        EXPECT_EQ((r.right - r.left) * (r.bottom - r.top), 30);
    }
}

TEST_F(LayCoreHandlersTest, BarcodePlacedByAlignment) {
    const struct {
        TYlayAttr attr;
        int where;  // 0 left, 1 right, 2 centre
    } cases[] = {{LAY_ATTR_LEFT, 0}, {LAY_ATTR_RIGHT, 1}, {LAY_ATTR_CENTER, 2}};
    for (const auto& c : cases) {
        TestLayout t(400, 160);
        laycoretest::TestCode code("4006381333931", CODE_TYPE_EAN13, 2, 60);
        TYlayForm* f = t.Field(LAY_FTYP_CODE, {20, 10, 380, 150}, c.attr | LAY_ATTR_MEM);
        ASSERT_EQ(LayFeldDataPut(f, -1, &code.blk), 0);
        TYgrRect r{};
        ASSERT_EQ(LayCode(f, LAY_MSG_RECTGET, &r), 0);
        // The symbol's size is read from the block the field holds, not from the one passed in.
        const auto* copy = static_cast<const TYcodeBlk*>(LayFeldDataGet(f));
        const int w = copy->codeInfo.codeBreite;
        ASSERT_GT(w, 100);
        EXPECT_EQ(r.right - r.left, w);
        EXPECT_EQ(r.top, 10);
        // The field runs from 20 to 380, 360 dots wide. A symbol 200 wide would start at 20, at
        // 380 - 200 = 180, or at 20 + 160 / 2 = 100.
        const int want = c.where == 0 ? 20 : c.where == 1 ? 380 - w : 20 + (360 - w) / 2;
        EXPECT_EQ(r.left, want) << c.where;
        ASSERT_EQ(LayFeldProcess(f, LAY_GEN), 0);
        const auto box = t.Box();
        // The ink is only required to stay inside the reported rectangle, not to fill it.
        EXPECT_GE(box[0], r.left);
        EXPECT_LE(box[2], r.right);
        EXPECT_GT(t.Ink(), 1000);
    }
    // Turned a quarter: the symbol starts at the top-right corner and runs down.
    {
        TestLayout t(200, 400);
        laycoretest::TestCode code("4006381333931", CODE_TYPE_EAN13, 2, 60);
        TYlayForm* f = t.Field(LAY_FTYP_CODE, {10, 10, 190, 390}, LAY_ATTR_LAGE90 | LAY_ATTR_MEM);
        ASSERT_EQ(LayFeldDataPut(f, -1, &code.blk), 0);
        TYgrRect r{};
        ASSERT_EQ(LayCode(f, LAY_MSG_RECTGET, &r), 0);
        const auto* copy = static_cast<const TYcodeBlk*>(LayFeldDataGet(f));
        EXPECT_EQ(r.right, 190);
        EXPECT_EQ(r.top, 10);
        // Turned a quarter, the symbol's width runs down the page and its height across it.
        EXPECT_EQ(r.bottom - r.top, copy->codeInfo.codeBreite);
        EXPECT_EQ(r.right - r.left, copy->codeInfo.codeHoehe);
        ASSERT_EQ(LayFeldProcess(f, LAY_GEN), 0);
        const auto box = t.Box();
        EXPECT_GE(box[0], r.left);
        EXPECT_GE(box[1], r.top);
        EXPECT_LE(box[2], r.right);
        EXPECT_LE(box[3], r.bottom);
        EXPECT_GT(box[3] - box[1], box[2] - box[0]);  // taller than wide
    }
    TestLayout t(100, 100);
    TYlayForm* empty = t.Field(LAY_FTYP_CODE, {0, 0, 100, 100});
    // A code field without data is refused with a parameter error.
    EXPECT_EQ(LayFeldProcess(empty, LAY_GEN), LAY_ERR_PARAM);
}

}  // namespace
