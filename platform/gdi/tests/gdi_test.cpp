/*
 * Drives the in-memory device surface through its public calls and checks the outcome by reading
 * pixels back. Two scoped fixtures each own a context with a bitmap selected into it, one at
 * screen depth and one with 1 bit per pixel, and undo that on destruction. The injected failures
 * and the live count belong to no context, so they are shared between tests.
 */
#include "platform/gdi/gdi.h"

#include <gtest/gtest.h>

namespace {

struct Surface {
    GdiDc* dc = nullptr;
    GdiObject* bmp = nullptr;
    GdiObject* old = nullptr;
    Surface(int w, int h) {
        dc = GdiCreateCompatibleDc(GdiScreenDcGet());
        bmp = GdiCreateCompatibleBitmap(GdiScreenDcGet(), w, h);
        old = GdiSelectObject(dc, bmp);
    }
    // The replaced bitmap goes back in first, so that bmp is no longer selected when it is
    // deleted.
    ~Surface() {
        GdiSelectObject(dc, old);
        GdiDeleteObject(bmp);
        GdiDeleteDc(dc);
    }
};

struct MonoDib {
    GdiDc* dc = nullptr;
    GdiObject* dib = nullptr;
    GdiObject* old = nullptr;
    std::uint8_t* bits = nullptr;
    MonoDib(int w, int h) {
        dc = GdiCreateCompatibleDc(GdiScreenDcGet());
        GdiBitmapInfo info{};
        info.headerSize = 40;
        info.width = w;
        info.height = -h;
        info.planes = 1;
        info.bitCount = 1;
        info.colors[0] = GdiRgbQuad{255, 255, 255, 0};   // white
        info.colors[1] = GdiRgbQuad{0, 0, 0, 0};         // black
        void* p = nullptr;
        // p receives the section's own pixel memory, so bits is usable only while dib exists.
        dib = GdiCreateDibSection(dc, &info, &p);
        bits = static_cast<std::uint8_t*>(p);
        old = GdiSelectObject(dc, dib);
    }
    ~MonoDib() {
        GdiSelectObject(dc, old);
        GdiDeleteObject(dib);
        GdiDeleteDc(dc);
    }
};

TEST(GdiSurface, FillRespectsClipAndBounds) {
    // Taken before the inner block, whose end destroys the Surface, so the two counts match only
    // if everything made inside was released.
    const int live = GdiLiveCount();
    {
        Surface s(8, 4);
        GdiObject* red = GdiCreateSolidBrush(GdiRgb(255, 0, 0));
        GdiObject* rgn = GdiCreateRectRgn(2, 0, 6, 4);
        GdiSelectClipRgn(s.dc, rgn);
        // Right and bottom edges are exclusive: x -5..100 cut by the clip 2..6 leaves columns 2 to
        // 5, and y 1..3 leaves rows 1 and 2. The cases probe both sides of these edges.
        EXPECT_TRUE(GdiFillRect(s.dc, -5, 1, 100, 3, red));
        struct Case { int x, y; GdiColorRef want; } cases[] = {
            {1, 1, 0}, {2, 1, GdiRgb(255, 0, 0)}, {5, 2, GdiRgb(255, 0, 0)}, {6, 2, 0}, {3, 0, 0}, {3, 3, 0},
        };
        for (const Case& c : cases) EXPECT_EQ(GdiPixelGet(s.dc, c.x, c.y), c.want) << c.x << "," << c.y;
        EXPECT_EQ(GdiPixelGet(s.dc, 8, 0), 0xFFFFFFFFu);
        GdiDeleteObject(red);
        GdiDeleteObject(rgn);
    }
    EXPECT_EQ(GdiLiveCount(), live);
}

TEST(GdiSurface, StretchFromMonoDibWithBothRasterOps) {
    MonoDib dib(2, 1);
    dib.bits[0] = 0x80;   // pixel 0 set (black), pixel 1 clear (white)
    Surface s(4, 1);
    GdiObject* blue = GdiCreateSolidBrush(GdiRgb(0, 0, 255));
    GdiObject* green = GdiCreateSolidBrush(GdiRgb(0, 255, 0));
    // A known background shows which pixels the next operation leaves alone.
    GdiFillRect(s.dc, 0, 0, 4, 1, green);
    GdiObject* oldBrush = GdiSelectObject(s.dc, blue);
    // Set pixels paint the brush, clear ones keep the destination; doubled.
    EXPECT_TRUE(GdiStretchBlt(s.dc, 0, 0, 4, 1, dib.dc, 0, 0, 2, 1, GDI_PSDPXAX));
    const GdiColorRef want1[] = {GdiRgb(0, 0, 255), GdiRgb(0, 0, 255), GdiRgb(0, 255, 0), GdiRgb(0, 255, 0)};
    for (int x = 0; x < 4; ++x) EXPECT_EQ(GdiPixelGet(s.dc, x, 0), want1[x]) << x;
    // SRCCOPY takes the DIB's colours through its colour table.
    const GdiRgbQuad table[2] = {{0, 0, 200, 0}, {10, 20, 30, 0}};
    EXPECT_EQ(GdiSetDibColorTable(dib.dc, 0, 2, table), 2u);
    EXPECT_TRUE(GdiStretchBlt(s.dc, 0, 0, 2, 1, dib.dc, 0, 0, 2, 1, GDI_SRCCOPY));
    // Table entries are in blue, green, red order. Pixel 0 is set and takes entry 1, {10, 20, 30},
    // hence GdiRgb(30, 20, 10); pixel 1 takes entry 0.
    EXPECT_EQ(GdiPixelGet(s.dc, 0, 0), GdiRgb(30, 20, 10));
    EXPECT_EQ(GdiPixelGet(s.dc, 1, 0), GdiRgb(200, 0, 0));
    // A raster operation other than the two the header defines must be refused.
    EXPECT_FALSE(GdiStretchBlt(s.dc, 0, 0, 2, 1, dib.dc, 0, 0, 2, 1, 0x660046));
    // Blue is still selected here and has to be replaced before its deletion; green was only
    // passed to the fill.
    GdiSelectObject(s.dc, oldBrush);
    GdiDeleteObject(blue);
    GdiDeleteObject(green);
}

TEST(GdiSurface, InjectedFailuresHitOnceInOrder) {
    // With 1, the first creation succeeds, the second fails and the third succeeds again.
    GdiFailSet(GdiFail::CompatibleBitmap, 1);
    GdiObject* a = GdiCreateCompatibleBitmap(GdiScreenDcGet(), 2, 2);
    GdiObject* b = GdiCreateCompatibleBitmap(GdiScreenDcGet(), 2, 2);
    GdiObject* c = GdiCreateCompatibleBitmap(GdiScreenDcGet(), 2, 2);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    GdiDeleteObject(a);
    GdiDeleteObject(c);
    // Cleared first, so the null below can only come from the zero width.
    GdiFailClear();
    EXPECT_EQ(GdiCreateCompatibleBitmap(GdiScreenDcGet(), 0, 2), nullptr);
    EXPECT_EQ(GdiGetDeviceCaps(GdiScreenDcGet(), GDI_BITSPIXEL), 32);
}

}  // namespace
