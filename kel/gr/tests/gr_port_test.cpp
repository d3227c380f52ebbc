// Ports, palette, patterns, pen, text positioning, rectangle drawing against a
// pixel-by-pixel reference, the half-turn rotation and the list helper.
#include <cstring>
#include <random>
#include <vector>

#include "kel/gr/gr.h"
#include "kel/gr/tests/gr_test_util.h"

namespace {

// Reference: one pixel at a time, straight from the rules of the 1-bit pattern fill.
void RefFill1(std::vector<std::uint8_t>& bits, int rowBytes, const TYgrPort& p, const TYgrRect& want, std::uint32_t mode,
              const std::uint8_t* pat) {
    // The wanted rectangle is in port coordinates, with right and bottom excluded. A pixel has to
    // pass both clipRect and visRect. There is no check against the bitmap itself: the painter
    // relies on visRect lying within portBits.bounds.
    for (int y = want.top; y < want.bottom; ++y) {
        for (int x = want.left; x < want.right; ++x) {
            const TYgrRect& c = p.clipRect;
            const TYgrRect& v = p.visRect;
            if (x < c.left || x >= c.right || y < c.top || y >= c.bottom) continue;
            if (x < v.left || x >= v.right || y < v.top || y >= v.bottom) continue;
            // Subtracting the corner of the bounds turns port coordinates into bitmap pixels; with
            // bounds.left at -10, port x 10 is pixel 20.
            const int bx = x - p.portBits.bounds.left, by = y - p.portBits.bounds.top;
            // A pattern has 16 rows of two bytes, low byte first, so the second byte covers
            // columns 0 to 7. Row and column come from the bitmap position, which keeps the
            // pattern fixed to the bitmap wherever the rectangle or the port origin lies.
            unsigned word = pat[(by & 15) * 2] | (pat[(by & 15) * 2 + 1] << 8);
            // Bit 2 of the mode inverts the pattern before the operation in the low two bits is
            // applied. Mode 7, for example, clears pixels where the pattern is clear.
            if (mode & 4) word = ~word & 0xFFFF;
            const bool on = (word & (0x8000u >> (bx & 15))) != 0;
            std::uint8_t& b = bits[static_cast<std::size_t>(by * rowBytes + (bx >> 3))];
            const std::uint8_t m = static_cast<std::uint8_t>(0x80 >> (bx & 7));
            // 0 copies the pattern, 1 sets, 2 inverts and 3 clears. In the last three, pixels
            // under a clear pattern bit stay as they are.
            switch (mode & 3) {
                case 0: b = on ? (b | m) : (b & ~m); break;
                case 1: if (on) b |= m; break;
                case 2: if (on) b ^= m; break;
                default: if (on) b &= static_cast<std::uint8_t>(~m); break;
            }
        }
    }
}

// Paints random rectangles over random pixels and compares the whole bitmap with RefFill1 after
// each one. The seed is fixed, so a failing iteration can be repeated.
TEST(GrPortDraw, RandomRectanglesAndClipsMatchTheReferencePainter) {
    grtest::DevPort dp(100, 40);
    ASSERT_EQ(dp.err, 0);
    std::mt19937 rng(12345);
    const int rb = dp.port.portBits.rowBytes;
    // Includes the padding at the end of the rows, so a write past column 99 shows up in the
    // comparison too.
    const std::size_t size = static_cast<std::size_t>(rb) * 40;
    for (int iter = 0; iter < 400; ++iter) {
        for (std::size_t i = 0; i < size; ++i) dp.port.portBits.baseAddr[i] = static_cast<std::uint8_t>(rng());
        std::vector<std::uint8_t> ref(dp.port.portBits.baseAddr, dp.port.portBits.baseAddr + size);
        // A moved port window in some iterations, a random clip in all.
        if (iter % 3 == 0) {
            const TYgrRect view = grtest::RandomRect(rng, -10, 90);
            GrVisRectSet(&dp.port, &view);
        } else {
            // Undoes a window moved by an earlier iteration. It has to come before the clip is
            // set, because initialising the port also resets its clip.
            GrPortInit(dp.dev, &dp.port);
        }
        const TYgrRect clip = grtest::RandomRect(rng, -20, 120);
        GrClipRectSet(&dp.port, &clip);
        const TYgrRect r = grtest::RandomRect(rng, -30, 130);
        // Modes 0 to 7 are the four operations with and without the inverted pattern, and the
        // pattern numbers 0 to 9 cover the table.
        const std::uint32_t mode = rng() % 8;
        const int pat = static_cast<int>(rng() % 10);
        GrPenModeSet(&dp.port, mode);
        GrPenPatSet(&dp.port, pat);
        ASSERT_EQ(GrRectPaint(&dp.port, &r), 0);
        // The reference reads clip, visible rectangle and origin from the port after the setters
        // ran, so this compares the painting and not the setters. The pattern is looked up
        // separately by its number.
        RefFill1(ref, rb, dp.port, r, mode, GrPattern(pat));
        ASSERT_EQ(std::memcmp(ref.data(), dp.port.portBits.baseAddr, size), 0)
            << "iter " << iter << " mode " << mode << " pat " << pat << " rect " << r.left << "," << r.top << " " << r.right
            << "," << r.bottom;
    }
}

TEST(GrPortDraw, ClearInvertFillAndFrameUseTheirModesAndPatterns) {
    grtest::DevPort dp(32, 16);
    ASSERT_EQ(dp.err, 0);
    std::uint8_t* bits = dp.port.portBits.baseAddr;
    const int rb = dp.port.portBits.rowBytes;
    // Invert twice restores; invert once sets a cleared area.
    const TYgrRect r{3, 2, 20, 9};
    // On a cleared bitmap inverting sets pixels. The left edge at x = 3 belongs to the rectangle
    // and x = 2 does not.
    EXPECT_EQ(GrRectInvert(&dp.port, &r), 0);
    EXPECT_TRUE(grtest::PortBit(dp.port, 3, 2));
    EXPECT_FALSE(grtest::PortBit(dp.port, 2, 2));
    EXPECT_EQ(GrRectClear(&dp.port, &r), 0);
    for (int i = 0; i < rb * 16; ++i) { ASSERT_EQ(bits[i], 0); }
    // Fill with pattern 9: columns 0..7 set on row 0, 8..15 clear; out-of-range number = solid.
    EXPECT_EQ(GrRectFill(&dp.port, nullptr, 9), 0);
    EXPECT_EQ(bits[0], 0xFF);
    EXPECT_EQ(bits[1], 0x00);
    // From row 8 on the two halves change places, so pattern 9 is a checkerboard of 8 x 8 squares.
    EXPECT_EQ(bits[8 * rb], 0x00);
    EXPECT_EQ(bits[8 * rb + 1], 0xFF);
    // Byte 1 was clear under pattern 9, so 0xFF here can come only from the solid fallback for
    // number 42.
    EXPECT_EQ(GrRectFill(&dp.port, nullptr, 42), 0);
    EXPECT_EQ(bits[1], 0xFF);
    GrRectClear(&dp.port, nullptr);
    // Frame with a 2 x 2 pen: small rectangles are drawn whole, larger ones as four bands.
    GrPenSize(&dp.port, 2, 2);
    // Two bands of a 2-dot pen need 4 dots, more than the 3 available, so no interior is left.
    const TYgrRect small{0, 0, 3, 3};
    EXPECT_EQ(GrRectFrame(&dp.port, &small), 0);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) { EXPECT_TRUE(grtest::PortBit(dp.port, x, y)); }
    GrRectClear(&dp.port, nullptr);
    // The bands cover 0 to 1 and 8 to 9 in both directions. The points below test both sides of
    // that border: 1 and 8 are set, 2 and 7 are not.
    const TYgrRect big{0, 0, 10, 10};
    EXPECT_EQ(GrRectFrame(&dp.port, &big), 0);
    struct P {
        int x, y;
        bool on;
    } pts[] = {{0, 0, true}, {9, 9, true}, {1, 5, true}, {2, 5, false}, {8, 5, true}, {7, 5, false}, {5, 1, true}, {5, 2, false}};
    for (const P& p : pts) { EXPECT_EQ(grtest::PortBit(dp.port, p.x, p.y), p.on) << p.x << "," << p.y; }
    // A clip that misses draws nothing and succeeds.
    GrRectClear(&dp.port, nullptr);
    const TYgrRect clip{20, 0, 30, 16};
    GrClipRectSet(&dp.port, &clip);
    // This call and the next cancel each other inside the clip, so the bitmap must be empty again
    // at the end. Anything left over would come from drawing outside the clip or from the
    // rectangle that misses it.
    GrRectInvert(&dp.port, nullptr);
    const TYgrRect miss{0, 0, 5, 5};
    GrRectInvert(&dp.port, nullptr);
    EXPECT_EQ(GrRectInvert(&dp.port, &miss), 0);
    for (int i = 0; i < rb * 16; ++i) { ASSERT_EQ(bits[i], 0); }
    TYgrRect got;
    EXPECT_EQ(GrClipRectGet(&dp.port, &got), 0);
    EXPECT_EQ(got.left, 20);
    GrClipRectReset(&dp.port);
    EXPECT_EQ(dp.port.clipRect.left, GR_COORD_MIN);
}

// Covers the 8-bit fill, where set and clear pattern bits pick the foreground and background
// index, and the different pattern byte order of the two depths.
TEST(GrPortDraw, EightBitFillModesAndPatternOrder) {
    grtest::DevPort dp(16, 2, GR_COLOR_PAL8);
    ASSERT_EQ(dp.err, 0);
    EXPECT_EQ(dp.port.fgColor, 0);
    EXPECT_EQ(dp.port.bkColor, 255);
    EXPECT_EQ(dp.port.bkColorI, 0xFFFFFFu);
    // Foreground 7, background 200, the old value 50 and its inverse 205 all differ, so each
    // result in the table can be told apart.
    GrFgColorPalSet(&dp.port, 7);
    GrBkColorPalSet(&dp.port, 200);
    const std::uint8_t* p9 = GrPattern(9);
    std::uint8_t* row = dp.port.portBits.baseAddr;
    // Mode 0 writes the foreground where the pattern is set and the background where it is clear.
    // Mode 1 writes the foreground alone, 2 inverts and 3 writes the background, each under set
    // bits; adding 4 swaps the two halves. Mode 8194 leaves 8-bit pixels unchanged, although its
    // low bits equal those of mode 2.
    struct Case {
        std::uint32_t mode;
        std::uint8_t before;
        std::uint8_t left;    // columns 0..7 (pattern clear: big-endian 00 first)
        std::uint8_t right;   // columns 8..15 (pattern set)
    } cases[] = {
        {0, 50, 200, 7}, {1, 50, 50, 7}, {2, 50, 50, static_cast<std::uint8_t>(~50)}, {3, 50, 50, 200},
        {4, 50, 7, 200}, {5, 50, 7, 50}, {6, 50, static_cast<std::uint8_t>(~50), 50}, {7, 50, 200, 50}, {8194, 50, 50, 50},
    };
    const TYgrRect r{0, 0, 16, 1};
    for (const Case& c : cases) {
        // Each case starts from the same pixels, since modes 1 to 3 and 5 to 7 depend on what is
        // already there.
        std::memset(row, c.before, 16);
        EXPECT_EQ(GrPatFill8(&dp.port, &r, c.mode, p9), 0);
        EXPECT_EQ(row[0], c.left) << c.mode;
        EXPECT_EQ(row[7], c.left) << c.mode;
        EXPECT_EQ(row[8], c.right) << c.mode;
        EXPECT_EQ(row[15], c.right) << c.mode;
    }
    std::uint32_t rgb = 0;
    row[3] = 31;
    // The pixel holds an index, and the call returns its palette color: 31 is 0x00FFFF.
    EXPECT_EQ(GrGetPixel8(&dp.port, TYgrPoint{3, 0}, &rgb), 0);
    EXPECT_EQ(rgb, 0x00FFFFu);
    // The 1-bit fill with mode 8194 inverts where the pattern is set (mode & 3 = 2).
    grtest::DevPort mono(16, 1);
    // In a 1-bit bitmap pattern 9 is set in columns 0 to 7, the opposite of the 8-bit order above.
    // Inverting 0x0F there gives 0xF0.
    mono.port.portBits.baseAddr[0] = 0x0F;
    EXPECT_EQ(GrPatFill1(&mono.port, &r, 8194, p9), 0);
    EXPECT_EQ(mono.port.portBits.baseAddr[0], 0xF0);
    // A set bit reads as black (0) and a clear bit as white (0xFFFFFF). After the fill pixel 0 is
    // set and pixel 5 is clear.
    EXPECT_EQ(GrGetPixel1(&mono.port, TYgrPoint{0, 0}, &rgb), 0);
    EXPECT_EQ(rgb, 0u);
    EXPECT_EQ(GrGetPixel1(&mono.port, TYgrPoint{5, 0}, &rgb), 0);
    EXPECT_EQ(rgb, 0xFFFFFFu);
}

TEST(GrPorts, InitPaletteAndPatternFallbacks) {
    grtest::DevPort dp(20, 10);
    ASSERT_EQ(dp.err, 0);
    const TYgrPort& p = dp.port;
    // A fresh port carries this code in status even though dp.err is 0, so status is not the
    // result of the initialisation.
    EXPECT_EQ(p.status, GR_ERR_PORT_INIT);
    EXPECT_EQ(p.device, dp.dev);
    // The initial clip spans almost the whole 16-bit range and so limits nothing; visRect is what
    // keeps drawing on the 20-pixel device.
    EXPECT_EQ(p.clipRect.left, -32767);
    EXPECT_EQ(p.clipRect.bottom, 32766);
    EXPECT_EQ(p.visRect.right, 20);
    EXPECT_EQ(p.pnInfo.pnSize.x, 1);
    EXPECT_EQ(p.pnInfo.pnPat, GrPattern(0));
    EXPECT_EQ(p.bkPat, GrPattern(4));
    EXPECT_EQ(p.changeFlags & GR_CHG_INIT, GR_CHG_INIT);
    EXPECT_EQ(p.txParam.txHeight, 12);
    EXPECT_EQ(p.txParam.txFont, 0x500C);
    EXPECT_EQ(p.txParam.txFlags, 0x4000);

    // An index beyond 255 is not refused: 300 returns 0 and selects color 0.
    struct Pal {
        unsigned index;
        std::uint32_t rgb;
    } pals[] = {{0, 0}, {255, 0xFFFFFF}, {31, 0x00FFFF}, {100, 0x6D2400}, {300, 0}};
    for (const Pal& c : pals) {
        EXPECT_EQ(GrFgColorPalSet(&dp.port, c.index), 0);
        EXPECT_EQ(dp.port.fgColorI, c.rgb) << c.index;
    }
    // Numbers outside 0 to 9 fall back instead of failing, and the fallback depends on the use:
    // pattern 0 for pen and fill, pattern 4 for the background. These are also the pen and
    // background patterns of a fresh port.
    struct Pat {
        int index;
        int pen, fill, bk;
    } pats[] = {{10, 0, 0, 4}, {-1, 0, 0, 4}, {12, 0, 0, 4}, {3, 3, 3, 3}, {9, 9, 9, 9}};
    for (const Pat& c : pats) {
        GrPenPatSet(&dp.port, c.index);
        GrFillPatSet(&dp.port, c.index);
        GrBkPatSet(&dp.port, c.index);
        EXPECT_EQ(dp.port.pnInfo.pnPat, GrPattern(c.pen)) << c.index;
        EXPECT_EQ(dp.port.fillPat, GrPattern(c.fill));
        EXPECT_EQ(dp.port.bkPat, GrPattern(c.bk));
    }
    // Pattern table spot checks.
    EXPECT_EQ(GrPattern(1)[2], 0xDD);
    EXPECT_EQ(GrPattern(6)[8], 0x44);
    EXPECT_EQ(GrPattern(8)[6], 0x82);
    EXPECT_EQ(GrPattern(9)[16], 0xFF);

    // Pen state round trip; GrMoveTo without a port.
    GrMoveTo(&dp.port, 4, 5);
    TYgrPenInfo saved;
    // The saved state includes the pen position, so putting it back returns the pen from (9, 9) to
    // x = 4.
    GrPenStateGet(&dp.port, &saved);
    GrPenNormal(&dp.port);
    GrMoveTo(&dp.port, 9, 9);
    GrPenInfoPut(&dp.port, &saved);
    EXPECT_EQ(dp.port.pnInfo.pnLoc.x, 4);
    EXPECT_EQ(GrMoveTo(nullptr, 1, 1), GR_ERR_NULL_PORT);
    EXPECT_EQ(GrVisRectSet(nullptr, &p.portRect), GR_ERR_NULL_PORT);

    // Text parameters.
    GrTextInfo ti;
    GrTextInfoDefault(&ti);
    ti.txHeight = 30;
    // Initialising has already set change flags, so they are cleared first to show that
    // GrTextInfoPut raises GR_CHG_TXPARAM itself.
    dp.port.changeFlags = 0;
    GrTextInfoPut(&dp.port, &ti);
    EXPECT_EQ(dp.port.txParam.txHeight, 30);
    EXPECT_TRUE(dp.port.changeFlags & GR_CHG_TXPARAM);
    // The new bits are added to those present: 0x4000 and 0x200 give 0x4200.
    GrTextFlagsSet(&dp.port, 0x200);
    EXPECT_EQ(dp.port.txParam.txFlags, 0x4200);
    GrTextInfoDefault(&dp.port, nullptr);
    EXPECT_EQ(dp.port.txParam.txHeight, 12);
}

// The view at (10, 4) measures 30 x 46. The bitmap bounds move to (-10, -4)-(54, 28) while the
// port rectangle becomes (0, 0)-(30, 46), so the visible part ends at the bitmap's bottom, 28.
TEST(GrPorts, VisRectMovesTheBitmapOriginAndKeepsTheInvariant) {
    grtest::DevPort dp(64, 32);
    ASSERT_EQ(dp.err, 0);
    const TYgrRect view{10, 4, 40, 50};
    ASSERT_EQ(GrVisRectSet(&dp.port, &view), 0);
    EXPECT_EQ(dp.port.portBits.bounds.left, -10);
    EXPECT_EQ(dp.port.portBits.bounds.top, -4);
    // The port rectangle keeps its corner and takes the view's size.
    EXPECT_EQ(dp.port.portRect.left, 0);
    EXPECT_EQ(dp.port.portRect.right, 30);
    EXPECT_EQ(dp.port.visRect.bottom, 28);
    TYgrRect want;
    // The rule is that visRect equals the overlap of bitmap bounds and port rectangle. Code that
    // changes either one has to recompute it, or drawing could reach outside the bitmap.
    GrRectSect(&dp.port.portBits.bounds, &dp.port.portRect, &want);
    EXPECT_EQ(std::memcmp(&want, &dp.port.visRect, sizeof want), 0);
    // Port point (10, 4) is bitmap pixel (20, 8).
    const TYgrRect dot{10, 4, 11, 5};
    GrRectPaint(&dp.port, &dot);
    EXPECT_TRUE(grtest::PortBit(dp.port, 20, 8));
    TYgrRect bits;
    // Gives the same conversion without drawing: 10 - (-10) = 20.
    GrRectToBits(&dp.port, &bits, &dot);
    EXPECT_EQ(bits.left, 20);
}

TEST(GrPorts, TextMoveAlongAndAcrossEachDirection) {
    grtest::DevPort dp(8, 8);
    // Directions 0 to 3 run right, down, left and up, and the move across is a quarter turn
    // further on. The mirror flag 0x200 reverses the move along the line but not the one across:
    // from (10, 20) direction 0 goes to x = 5 instead of 15, while the vertical move still ends at
    // y = 25.
    struct Case {
        int dir;
        bool mirror;
        int hx, hy, vx, vy;
    } cases[] = {
        {0, false, 15, 20, 10, 25}, {1, false, 10, 25, 5, 20}, {2, false, 5, 20, 10, 15}, {3, false, 10, 15, 15, 20},
        {0, true, 5, 20, 10, 25},   {1, true, 10, 15, 5, 20},
    };
    for (const Case& c : cases) {
        dp.port.txDir = static_cast<std::uint16_t>(c.dir);
        dp.port.txParam.txFlags = c.mirror ? 0x4200 : 0x4000;
        TYgrPoint h{10, 20}, v{10, 20};
        GrTextMoveH(&dp.port, &h, 5);
        GrTextMoveV(&dp.port, &v, 5);
        EXPECT_EQ(h.x, c.hx) << c.dir << c.mirror;
        EXPECT_EQ(h.y, c.hy) << c.dir << c.mirror;
        EXPECT_EQ(v.x, c.vx) << c.dir << c.mirror;
        EXPECT_EQ(v.y, c.vy) << c.dir << c.mirror;
    }
    dp.port.txDir = 0;
    dp.port.txParam.txFlags = 0;
    GrMoveTo(&dp.port, 1, 1);
    // Without a point the port's own pen moves, here from 1 to 4.
    GrTextMoveH(&dp.port, nullptr, 3);
    EXPECT_EQ(dp.port.pnInfo.pnLoc.x, 4);
}

// Checks the rotation at both depths against a formula for each pixel. The width of 70 is not a
// multiple of 8, so the 1-bit case has to mirror rows that end inside a byte.
TEST(GrPorts, HalfTurnOfBandsMatchesReference) {
    std::mt19937 rng(7);
    for (int colorType : {GR_COLOR_MONO, GR_COLOR_PAL8}) {
        grtest::DevPort dp(70, 12, static_cast<std::uint16_t>(colorType));
        ASSERT_EQ(dp.err, 0);
        const int rb = dp.port.portBits.rowBytes;
        // Reads one pixel from a saved copy of the bitmap: a whole byte at 8 bits, or one bit
        // counted from the left at 1 bit.
        auto px = [&](const std::vector<std::uint8_t>& m, int x, int y) -> int {
            if (colorType == GR_COLOR_PAL8) return m[static_cast<std::size_t>(y * rb + x)];
            return (m[static_cast<std::size_t>(y * rb + (x >> 3))] >> (7 - (x & 7))) & 1;
        };
        // The cases cover the full width, byte-aligned edges, unaligned edges with a limit that
        // cuts the band, a single column where only the rows change places, and an empty band.
        struct Case {
            int portL, portR, top, bottom, limit;
        } cases[] = {{0, 70, 0, 3, 100}, {0, 64, 2, 9, 100}, {5, 61, 1, 12, 7}, {3, 4, 0, 12, 12}, {0, 70, 4, 4, 10}};
        for (const Case& c : cases) {
            GrPortInit(dp.dev, &dp.port);
            // The columns to turn come from the port rectangle; the band below supplies the rows,
            // and its left and right are just 0.
            dp.port.portRect.left = static_cast<std::int16_t>(c.portL);
            dp.port.portRect.right = static_cast<std::int16_t>(c.portR);
            for (int i = 0; i < rb * 12; ++i) dp.port.portBits.baseAddr[i] = static_cast<std::uint8_t>(rng());
            std::vector<std::uint8_t> before(dp.port.portBits.baseAddr, dp.port.portBits.baseAddr + rb * 12);
            const TYgrRect band{0, static_cast<std::int16_t>(c.top), 0, static_cast<std::int16_t>(c.bottom)};
            GrBspRotate(&dp.port, &band, static_cast<std::int16_t>(c.limit));
            std::vector<std::uint8_t> after(dp.port.portBits.baseAddr, dp.port.portBits.baseAddr + rb * 12);
            // The limit is an exclusive bottom: for rows 1 to 12 with limit 7 the last row is 6,
            // so row 1 trades with row 6 and column 5 with column 60. For the empty band last is
            // 3, below top 4, and no pixel may change.
            const int last = std::min(c.bottom, c.limit) - 1;
            for (int y = 0; y < 12; ++y) {
                for (int x = 0; x < 70; ++x) {
                    int want = px(before, x, y);
                    if (y >= c.top && y <= last && x >= c.portL && x < c.portR)
                        want = px(before, c.portL + c.portR - 1 - x, c.top + last - y);
                    ASSERT_EQ(px(after, x, y), want) << colorType << " case " << c.portL << " " << x << "," << y;
                }
            }
        }
    }
}

TEST(GrPorts, ListUnlinkAndCompositeHelpers) {
    // GrListUnlink gets untyped pointers and no offset, so the link has to stay the first member
    // of the node.
    struct Node {
        Node* next;
        int v;
    };
    Node c{nullptr, 3}, b{&c, 2}, a{&b, 1};
    Node* head = &a;
    // A node that is not in the list must leave the list as it was. The calls after that remove a
    // middle node, which changes its predecessor's link, and then the first node, which changes
    // head itself.
    Node stranger{nullptr, 9};
    GrListUnlink(reinterpret_cast<void**>(&head), &stranger);
    EXPECT_EQ(head, &a);
    EXPECT_EQ(b.next, &c);
    GrListUnlink(reinterpret_cast<void**>(&head), &b);
    EXPECT_EQ(a.next, &c);
    GrListUnlink(reinterpret_cast<void**>(&head), &a);
    EXPECT_EQ(head, &c);

    grtest::DevPort dp(40, 40);
    // Shadow at the bottom right: frame (0,0)-(16,16) and the solid shadow bands.
    const TYgrRect r{0, 0, 20, 20};
    EXPECT_EQ(GrRectShadow(&dp.port, &r, 0, 4), 0);
    // A shadow of 4 takes the frame down to 16 x 16, so its right edge is x = 15. The shadow is
    // shifted, not wrapped around: (18, 10) and (10, 18) are dark, but (18, 2) and (2, 18) near
    // the far corners stay clear.
    struct P {
        int x, y;
        bool on;
    } pts[] = {{0, 0, true}, {15, 10, true}, {14, 10, false}, {18, 10, true}, {18, 2, false}, {10, 18, true}, {2, 18, false}};
    for (const P& p : pts) { EXPECT_EQ(grtest::PortBit(dp.port, p.x, p.y), p.on) << p.x << "," << p.y; }
    // Dim clears every other pixel of a solid area; the pen is normal afterwards.
    GrRectFill(&dp.port, nullptr, 0);
    GrRectDim(&dp.port, &r);
    EXPECT_FALSE(grtest::PortBit(dp.port, 0, 0));
    EXPECT_TRUE(grtest::PortBit(dp.port, 1, 0));
    EXPECT_EQ(dp.port.pnInfo.pnMode, 0u);
    GrRectClear(&dp.port, nullptr);
    // Pattern 2 sets (0, 0) and leaves (1, 0) clear, the reverse of what dimming left behind.
    GrRectPatPaint(&dp.port, &r, 2);
    EXPECT_TRUE(grtest::PortBit(dp.port, 0, 0));
    EXPECT_FALSE(grtest::PortBit(dp.port, 1, 0));
    GrRectClear(&dp.port, nullptr);
    GrRectFrameDouble(&dp.port, &r);
    EXPECT_TRUE(grtest::PortBit(dp.port, 0, 0));    // outer one-dot frame
    EXPECT_FALSE(grtest::PortBit(dp.port, 1, 1));   // gap
    EXPECT_TRUE(grtest::PortBit(dp.port, 2, 2));    // inner 2-dot frame
    EXPECT_TRUE(grtest::PortBit(dp.port, 3, 3));
    EXPECT_FALSE(grtest::PortBit(dp.port, 4, 4));
}

}  // namespace
