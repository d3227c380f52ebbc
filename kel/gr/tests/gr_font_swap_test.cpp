// A port follows the font table: a font replaced under the same number (as
// the engine's font completion does) or removed is looked up again by the
// next call of a port that drew with it before, and the opened-font records
// that ports share never give one record to two installed fonts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kel/font/font.h"
#include "kel/font/tests/font_test_util.h"
#include "kel/gr/gr.h"
#include "kel/gr/tests/gr_test_canvas.h"
#include "kel/gr/text/gr_text.h"
#include "kel/mem/mem.h"

namespace {

constexpr std::uint16_t kSwapNumber = 0x0101;

// One block glyph for 'A' and 'M' (the cell width) of the given size.
std::vector<std::uint8_t> BlockFont(std::uint16_t w, std::uint16_t h, std::int16_t advance) {
    return fonttest::MakeFont({fonttest::Block('A', w, h, advance), fonttest::Block('M', w, h, advance)}, kSwapNumber,
                              "swap", "Swap");
}

// Installs a copy of font in a pool-1 block that the table owns (and frees
// when the font is removed); the copy's address, null on failure.
const std::uint8_t* InstallOwned(std::uint16_t number, const std::vector<std::uint8_t>& font) {
    std::uint8_t* block = nullptr;
    if (KEL_MEM_ALLOC(MEM_POOL_HU, font.size(), &block) != 0) return nullptr;
    std::memcpy(block, font.data(), font.size());
    if (FontInstall(number, FONT_FLAG_OWNED, nullptr, block, static_cast<std::uint32_t>(font.size())) != 0) {
        MemFreeDbg(MEM_POOL_HU, block, __FILE__, __LINE__);
        return nullptr;
    }
    return block;
}

class GrFontSwapTest : public fonttest::FontFixture {
protected:
    void SetUp() override {
        fonttest::FontFixture::SetUp();
        GrInit();
    }
};

// What one port sees of its font through every entry that reads it.
struct Seen {
    KelErr widthErr, infoErr, drawErr;
    std::int16_t width, cellWidth, ascent, chrWidth;
    int inkWidth, inkHeight;
};

Seen Look(grtest::Canvas& c) {
    Seen s{};
    c.Clear();
    TYgrPort* port = &c.port;
    s.widthErr = GrTextWidth(port, 2, "AA", &s.width);
    TYgrFontMetrics m{};
    s.infoErr = GrFontInfo(port, &m);
    s.cellWidth = m.width;
    s.ascent = m.ascent;
    GrMoveTo(port, 10, 40);
    s.drawErr = GrText(port, 1, "A");
    const auto box = c.Box();
    s.inkWidth = box[2] - box[0];
    s.inkHeight = box[3] - box[1];
    GrFont1ChrWidth(port, 'A', &s.chrWidth);
    return s;
}

void ExpectFont(const Seen& s, int advance, int w, int h, const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(s.widthErr, 0);
    EXPECT_EQ(s.infoErr, 0);
    EXPECT_EQ(s.drawErr, 0);
    EXPECT_EQ(s.width, 2 * advance);
    EXPECT_EQ(s.chrWidth, advance);
    EXPECT_EQ(s.cellWidth, advance);
    EXPECT_EQ(s.ascent, h);
    EXPECT_EQ(s.inkWidth, w);
    EXPECT_EQ(s.inkHeight, h);
}

TEST_F(GrFontSwapTest, PortFollowsAFontReplacedUnderItsNumberAndLosesAFontThatIsGone) {
    const auto small = BlockFont(4, 10, 6);
    const auto large = BlockFont(8, 20, 11);
    grtest::Canvas c(120, 60, "swap");
    ASSERT_EQ(GrFontSet(&c.port, kSwapNumber), 0);
    GrCharHeightSet(&c.port, 0);  // glyphs at the font's own height

    const std::uint8_t* data = InstallOwned(kSwapNumber, small);
    ASSERT_NE(data, nullptr);
    ExpectFont(Look(c), 6, 4, 10, "first font");

    // Replaced the way the engine completes a font: the old data is freed,
    // new data of other metrics goes in under the same number.
    ASSERT_EQ(FontFreeFnt(data), 0);
    data = InstallOwned(kSwapNumber, large);
    ASSERT_NE(data, nullptr);
    ExpectFont(Look(c), 11, 8, 20, "after the replacement");

    // A text call after the first one draws from kept glyphs: those of the
    // replaced font are not drawn again.
    auto expectLineDrawn = [&](int advance, int w, int h) {
        for (int round = 0; round < 2; ++round) {
            c.Clear();
            GrMoveTo(&c.port, 10, 40);
            ASSERT_EQ(GrText(&c.port, 2, "AA"), 0);
            EXPECT_EQ(c.Box()[2] - c.Box()[0], advance + w) << "round " << round;
            EXPECT_EQ(c.Box()[3] - c.Box()[1], h) << "round " << round;
        }
    };
    expectLineDrawn(11, 8, 20);
    ASSERT_EQ(FontFreeFnt(data), 0);
    data = InstallOwned(kSwapNumber, small);
    ASSERT_NE(data, nullptr);
    expectLineDrawn(6, 4, 10);
    ASSERT_EQ(FontFreeFnt(data), 0);
    data = InstallOwned(kSwapNumber, large);
    ASSERT_NE(data, nullptr);

    // The one-character calls resolve a replaced font on their own.
    ASSERT_EQ(FontFreeFnt(data), 0);
    data = InstallOwned(kSwapNumber, small);
    ASSERT_NE(data, nullptr);
    std::int16_t w = 0;
    EXPECT_EQ(GrFont1ChrWidth(&c.port, 'A', &w), 0);
    EXPECT_EQ(w, 6);
    c.Clear();
    GrMoveTo(&c.port, 10, 40);
    EXPECT_EQ(GrFont1ChrDraw(&c.port, 'A'), 0);
    EXPECT_EQ(c.Box()[2] - c.Box()[0], 4);
    TYgrFontMetrics m{};
    EXPECT_EQ(GrFont1Info(&c.port, &m), 0);
    EXPECT_EQ(m.width, 6);

    // A number that is gone gives the lookup's error (or no font), never the old data.
    ASSERT_EQ(FontFreeFnt(data), 0);
    const Seen gone = Look(c);
    EXPECT_EQ(gone.widthErr, FONT_ERR_INVALID);
    EXPECT_EQ(gone.width, 0);
    EXPECT_EQ(gone.infoErr, FONT_ERR_INVALID);
    EXPECT_EQ(gone.drawErr, FONT_ERR_INVALID);
    EXPECT_EQ(gone.inkWidth, 0);
    EXPECT_EQ(gone.chrWidth, 0);
    EXPECT_EQ(GrFont1ChrDraw(&c.port, 'A'), GR_ERR_NO_FONT);
    EXPECT_EQ(GrFont1Info(&c.port, &m), GR_ERR_NO_FONT);

    // Installed again, the number draws again without selecting it anew.
    ASSERT_NE(InstallOwned(kSwapNumber, large), nullptr);
    ExpectFont(Look(c), 11, 8, 20, "installed again");
}

TEST_F(GrFontSwapTest, FullOpenedFontRecordsNeverHandOneRecordToTwoInstalledFonts) {
    // Far more fonts come and go under one number than there are shared
    // records (each at an address of its own, kept alive by the test).
    const auto cycling = BlockFont(6, 12, 7);
    std::vector<std::vector<std::uint8_t>> copies(700, cycling);
    grtest::Canvas a(120, 60, "swapa"), b(120, 60, "swapb");
    GrCharHeightSet(&a.port, 0);
    GrCharHeightSet(&b.port, 0);
    for (auto& copy : copies) {
        ASSERT_EQ(FontInstall(kSwapNumber, 0, nullptr, copy.data(), static_cast<std::uint32_t>(copy.size())), 0);
        GrFontSet(&b.port, 0);  // selected anew: the font is looked up again
        GrFontSet(&b.port, kSwapNumber);
        std::int16_t w = 0;
        ASSERT_EQ(GrTextWidth(&b.port, 1, "A", &w), 0);
        ASSERT_EQ(w, 7);
        ASSERT_EQ(FontFreeFnt(copy.data()), 0);
    }
    // Two fonts that stay: port a loads the first, then port b the second
    // with no change of the table in between.
    const auto first = BlockFont(4, 10, 6);
    const auto second = BlockFont(8, 20, 11);
    ASSERT_EQ(FontInstall(0x0102, 0, nullptr, first.data(), static_cast<std::uint32_t>(first.size())), 0);
    ASSERT_EQ(FontInstall(0x0103, 0, nullptr, second.data(), static_cast<std::uint32_t>(second.size())), 0);
    GrFontSet(&a.port, 0x0102);
    GrFontSet(&b.port, 0x0103);
    std::int16_t w = 0;
    ASSERT_EQ(GrTextWidth(&a.port, 1, "A", &w), 0);
    EXPECT_EQ(w, 6);
    ASSERT_EQ(GrTextWidth(&b.port, 1, "A", &w), 0);
    EXPECT_EQ(w, 11);
    ASSERT_EQ(GrTextWidth(&a.port, 1, "A", &w), 0);
    EXPECT_EQ(w, 6) << "port a reads the font of port b";
    a.Clear();
    GrMoveTo(&a.port, 10, 40);
    ASSERT_EQ(GrText(&a.port, 1, "A"), 0);
    EXPECT_EQ(a.Box()[3] - a.Box()[1], 10);
    FontFreeAll();
}

// A blank the font lacks is measured and drawn as the font's '0' until the
// glyph cache holds a blank for the font; from then on the cached blank
// answers, also for a port that measured and drew blanks before.
TEST_F(GrFontSwapTest, ABlankPutIntoTheGlyphCacheAnswersAfterTheFontsZero) {
    const auto font = fonttest::MakeFont({fonttest::Block('0', 4, 10, 6), fonttest::Block('M', 4, 10, 6)},
                                         kSwapNumber, "swap", "Swap");
    ASSERT_EQ(FontInstall(kSwapNumber, 0, nullptr, font.data(), static_cast<std::uint32_t>(font.size())), 0);
    grtest::Canvas c(120, 60, "blank");
    ASSERT_EQ(GrFontSet(&c.port, kSwapNumber), 0);
    GrCharHeightSet(&c.port, 0);
    auto measure = [&] {
        std::int16_t w = 0;
        EXPECT_EQ(GrTextWidth(&c.port, 3, " 0 ", &w), 0);
        return w;
    };
    auto penAfterBlanks = [&] {
        GrMoveTo(&c.port, 10, 40);
        EXPECT_EQ(GrText(&c.port, 2, "  "), 0);
        return c.port.pnInfo.pnLoc.x - 10;
    };
    for (int i = 0; i < 2; ++i) {  // the second time from what the first kept
        EXPECT_EQ(measure(), 18);
        EXPECT_EQ(penAfterBlanks(), 12);
    }
    // A blank of advance 9 goes into the glyph cache (as a generated glyph would).
    const std::uint8_t bits[2] = {0, 0};
    TYfontChrBlk1 blank{};
    blank.code = ' ';
    blank.width = 1;
    blank.rows = 2;
    blank.pitch = 1;
    blank.horiAdvance = 9;
    blank.srcPtr = bits;
    ASSERT_EQ(FontChrCachePut(kSwapNumber, &blank), 0);
    EXPECT_EQ(measure(), 24);
    EXPECT_EQ(penAfterBlanks(), 18);
    // Emptied again, the font's '0' answers again.
    ASSERT_EQ(FontChrCacheDrop(kSwapNumber), 0);
    EXPECT_EQ(measure(), 18);
    EXPECT_EQ(penAfterBlanks(), 12);
    FontFreeAll();
}

}  // namespace
