// Resources of the program's tables: character-size tables ("ZGRA") found by
// id and used by a layout, pictures ("ICON") and regions ("RGN ") named by id
// in PIXEL and RGN fields; and clock fields, which have no size of their own,
// in a compact render.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kel/lay/lay.h"
#include "kel/lay/lay_text.h"
#include "kel/lay/tests/lay_core_test_util.h"
#include "kel/rsc/rsc.h"

namespace {

using laycoretest::LayFixture;
using laycoretest::TestLayout;

constexpr std::uint16_t kZgrId = 0x21;
constexpr std::uint16_t kIconId = 0x31;
constexpr std::uint16_t kRgnId = 0x32;
constexpr std::uint16_t kMissingId = 0x33;

// Two sizes: 9 dots in font 0x5009, and 24 dots in font 0x500C at double width.
const TYlayZgr kSizes[] = {
    {9, 0x5009, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0},
    {24, 0x500C, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0, 1, 0},
    {-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

const std::vector<std::uint8_t>& IconData() {
    static const std::vector<std::uint8_t> d = laycoretest::Icon({
        "##......",
        "###.....",
        "####....",
        "#####...",
    });
    return d;
}

const std::vector<std::uint8_t>& RegionData() {
    static const std::vector<std::uint8_t> d = laycoretest::Region({0, 0, 12, 6}, {{0, 0, 4, 8, 12}, {3, 2, 10}});
    return d;
}

// The test's resource table; registration empties its entries, so they are
// filled afterwards, and emptied again at the end of each test.
RscTable g_table;
RscEntry g_entries[3];

void* AsData(const void* p) { return const_cast<void*>(p); }
const void* IdData(std::uint16_t id) { return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(id)); }

class LayCoreRscTest : public LayFixture {
protected:
    void SetUp() override {
        LayFixture::SetUp();
        ASSERT_EQ(RscTableRegister(&g_table, 0, 0, 0, 0, 3, g_entries), 0);
        g_entries[0] = RscEntry{RscType('Z', 'G', 'R', 'A'), kZgrId, 0, 0, "sizes", AsData(kSizes)};
        g_entries[1] = RscEntry{RscType('I', 'C', 'O', 'N'), kIconId, 0, 0, "wedge", AsData(IconData().data())};
        g_entries[2] = RscEntry{RscType('R', 'G', 'N', ' '), kRgnId, 0, 0, "bars", AsData(RegionData().data())};
    }
    void TearDown() override {
        for (RscEntry& e : g_entries) RscEntryClear(&e);
        LayFixture::TearDown();
    }
};

TEST_F(LayCoreRscTest, CharacterSizeTableFoundById) {
    struct Case {
        std::int16_t id;
        KelErr err;
        std::int16_t count;
        const TYlayZgr* table;
    };
    const Case cases[] = {
        {kZgrId, 0, 2, kSizes},
        {kMissingId, RSC_ERR_NOT_FOUND, 0, nullptr},
        {static_cast<std::int16_t>(kIconId), RSC_ERR_NOT_FOUND, 0, nullptr},  // that id holds a picture, no sizes
    };
    for (const Case& c : cases) {
        std::int16_t count = -5;
        const TYlayZgr* table = kSizes;
        EXPECT_EQ(LayZgrFind(c.id, &count, &table), c.err) << c.id;
        EXPECT_EQ(count, c.count) << c.id;
        EXPECT_EQ(table, c.table) << c.id;
    }
}

// A layout without a table of its own takes the one its definition names by
// id, and a text's size number selects that table's entry.
TEST_F(LayCoreRscTest, LayoutTakesTheNamedSizeTable) {
    TestLayout t(200, 40);
    ASSERT_EQ(LayFree(t.lay), 0);
    t.lay = nullptr;
    TYlayDef def;
    TYlayFrame frame;
    LayDefault(&def, &frame);
    frame.layRect = TYgrRect{0, 0, 200, 40};
    frame.attr = 0;  // no layout frame
    def.devId = static_cast<std::int16_t>(t.devId);
    def.zgrPtr = nullptr;
    def.zgrNr = static_cast<std::int16_t>(kMissingId);
    EXPECT_EQ(LayPut(&def, &t.lay), RSC_ERR_NOT_FOUND);
    EXPECT_EQ(t.lay, nullptr);
    def.zgrNr = static_cast<std::int16_t>(kZgrId);
    ASSERT_EQ(LayPut(&def, &t.lay), 0);
    EXPECT_EQ(t.lay->zgrPtr, kSizes);
    EXPECT_EQ(t.lay->zgrCount, 2);

    // The same word in size 1 and size 2: size 2 is taller and twice as wide per character.
    int heights[2] = {}, widths[2] = {};
    for (int size = 1; size <= 2; ++size) {
        TYlayForm* f = t.Field(LAY_FTYP_TEXTSIMPLE, {0, 0, 200, 40}, 0, "HH", -1, static_cast<std::int16_t>(size));
        f->feld.font = 0xFFFF;
        f->feld.groesse = static_cast<std::int16_t>(size);
        ASSERT_EQ(LayRender(t.lay, LAY_GEN, 0, nullptr), 0) << size;
        const auto box = t.Box();
        heights[size - 1] = box[3] - box[1];
        widths[size - 1] = box[2] - box[0];
        ASSERT_EQ(LayFeldFree0(f), 0);
    }
    EXPECT_GT(heights[0], 4);
    EXPECT_LE(heights[0], 9);
    EXPECT_GT(heights[1], 2 * heights[0]);
    EXPECT_LE(heights[1], 24);
    EXPECT_GT(widths[1], 2 * widths[0]);
}

// PIXEL and RGN fields whose data names a resource draw what the same data
// given by pointer draws, by definition and through LayFeldDataPut (also
// into a field that owns its data); a missing resource is the field's error.
TEST_F(LayCoreRscTest, PictureAndRegionFromTheResourceTable) {
    struct Case {
        TYlayFtyp kind;
        std::uint16_t id;
        const std::vector<std::uint8_t>& data;
        TYlayAttr attr;
    };
    const Case cases[] = {
        {LAY_FTYP_PIXEL, kIconId, IconData(), LAY_ATTR_STIL1},
        {LAY_FTYP_PIXEL, kIconId, IconData(), 0},  // scaled to the field
        {LAY_FTYP_PIXEL, kIconId, IconData(), LAY_ATTR_LAGE90 | LAY_ATTR_STIL1},
        {LAY_FTYP_RGN, kRgnId, RegionData(), 0},
        {LAY_FTYP_RGN, kRgnId, RegionData(), LAY_ATTR_LAGE180},
    };
    const TYgrRect rect{4, 4, 36, 28};
    for (const Case& c : cases) {
        std::vector<std::uint8_t> images[4];
        for (int way = 0; way < 4; ++way) {
            TestLayout t(40, 32);
            TYlayForm* f = nullptr;
            if (way == 0) {
                f = t.Field(c.kind, rect, c.attr, c.data.data(), static_cast<std::int32_t>(c.data.size()));
            } else if (way == 1) {
                f = t.Field(c.kind, rect, c.attr, IdData(c.id));
            } else {
                f = t.Field(c.kind, rect, c.attr | (way == 3 ? LAY_ATTR_MEM : 0));
                ASSERT_EQ(LayFeldDataPut(f, -1, IdData(c.id)), 0);
                std::int32_t size = 0;
                ASSERT_EQ(LayFeldDataSize(f, IdData(c.id), &size), 0);
                EXPECT_EQ(size, static_cast<std::int32_t>(c.data.size()));
            }
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(LayRender(t.lay, LAY_GEN, 0, nullptr), 0) << static_cast<int>(c.kind) << " way " << way;
            images[way] = t.Rows8(0, 32);
            EXPECT_GT(t.Ink(), 8);
            if (way == 3) {
                ASSERT_EQ(LayFeldDataPut(f, -1, nullptr), 0);  // an id is not freed as a copy
            }
        }
        for (int way = 1; way < 4; ++way) { EXPECT_EQ(images[way], images[0]) << static_cast<int>(c.kind) << " way " << way; }
    }
    // An id no table holds.
    for (TYlayFtyp kind : {LAY_FTYP_PIXEL, LAY_FTYP_RGN}) {
        TestLayout t(40, 32);
        t.Field(kind, rect, 0, IdData(kMissingId));
        EXPECT_EQ(LayRender(t.lay, LAY_GEN, 0, nullptr), RSC_ERR_NOT_FOUND);
    }
}

// A clock face fits whatever rectangle it gets: AUTO and GROW clocks keep
// their size in a compact render, are drawn as in a plain render, and the
// field below stays where it was.
TEST_F(LayCoreRscTest, ClockFieldsInACompactRender) {
    LayUhr clock{};
    clock.time.hours = 3;
    clock.time.minutes = 30;
    std::vector<std::uint8_t> plainFace;
    {
        TestLayout t(64, 100);
        t.Field(LAY_FTYP_UHR, {0, 0, 60, 60}, LAY_ATTR_FIX, &clock);
        ASSERT_EQ(LayRender(t.lay, LAY_GEN, 0, nullptr), 0);
        plainFace = t.Rows8(0, 60);
    }
    for (TYlayAttr growth : {LAY_ATTR_AUTO, LAY_ATTR_GROW, LAY_ATTR_FIX}) {
        TestLayout t(64, 100, LAY_LATTR_COMPACTV);
        TYlayForm* face = t.Field(LAY_FTYP_UHR, {0, 0, 60, 60}, growth, &clock, -1, 1);
        t.Field(LAY_FTYP_RECT, {0, 70, 64, 80}, LAY_ATTR_FIX, nullptr, -1, 2);
        laycoretest::BandLog log;
        ASSERT_EQ(LayRender(t.lay, LAY_GEN, log.Value(), &laycoretest::BandLog::Callback), 0) << growth;
        EXPECT_EQ(face->coor, 0) << growth;
        EXPECT_EQ(t.Rows8(0, 60), plainFace) << growth;
        EXPECT_EQ(t.Ink(70, 80), 64 * 10) << growth;
        EXPECT_EQ(t.Ink(60, 70) + t.Ink(80, 100), 0) << growth;
        EXPECT_EQ(t.lay->maxBottom, 80) << growth;
        ASSERT_FALSE(log.bands.empty());
        EXPECT_EQ(log.bands.back().rect.bottom, 80) << growth;
    }
}

}  // namespace
