// Layouts, the character-size tables and the layout lock.
#include <gtest/gtest.h>

#include <cstring>

#include "kel/lay/lay.h"
#include "kel/lay/tests/lay_core_test_util.h"

namespace {

using laycoretest::LayFixture;
using laycoretest::TestLayout;

class LayCoreLayoutTest : public LayFixture {};

TEST_F(LayCoreLayoutTest, DefaultLayoutOnTheFirstDevice) {
    std::uint16_t id = 0;
    ASSERT_EQ(GrDevCreateSimple(400, 320, GR_COLOR_MONO, 0, "first", &id), 0);
    TYlayDef def;
    TYlayFrame frame;
    ASSERT_EQ(LayDefault(&def, &frame), 0);
    EXPECT_EQ(frame.bkColor, 255);
    EXPECT_EQ(frame.bkPatt, 4);
    EXPECT_EQ(frame.attr, 0x400000u);
    EXPECT_EQ(def.zgrPtr, g_LayZgrBuiltin);
    EXPECT_EQ(def.zgrNr, 50);
    def.devId = static_cast<std::int16_t>(GR_DEV_FIRST);
    const int before = LayCountGet();
    TYlayHdr* lay = nullptr;
    ASSERT_EQ(LayPut(&def, &lay), 0);
    ASSERT_NE(lay, nullptr);
    EXPECT_EQ(LayCountGet(), before + 1);
    TYgrRect r{};
    LayLrectGet(lay, &r);
    EXPECT_EQ(r.right - r.left, 384);
    EXPECT_EQ(r.bottom - r.top, 300);
    EXPECT_EQ(lay->zgrCount, 50);
    std::int16_t bottom = 0;
    LayBottomGet(lay, &bottom);
    EXPECT_EQ(bottom, 300);
    // LayBottomSet changes nothing without COMPACTV; with it, rectangle and visible part follow.
    LayBottomSet(lay, 120);
    LayLrectGet(lay, &r);
    EXPECT_EQ(r.bottom, 300);
    lay->frame.attr |= LAY_LATTR_COMPACTV;
    LayBottomSet(lay, 120);
    LayLrectGet(lay, &r);
    EXPECT_EQ(r.bottom, 120);
    EXPECT_EQ(lay->port.visRect.bottom, 120);
    EXPECT_EQ(LayFree(lay), 0);
    EXPECT_EQ(LayCountGet(), before);
    GrDevDispose(id);
}

TEST_F(LayCoreLayoutTest, FailedCreationsLeaveNoLayoutAndReleaseTheLock) {
    std::uint16_t id = 0;
    ASSERT_EQ(GrDevCreateSimple(64, 64, GR_COLOR_MONO, 0, "dev", &id), 0);
    const struct {
        std::int16_t devId;
        bool table;
        KelErr want;
    } cases[] = {
        {123, true, GR_ERR_NO_DEVICE},                      // no such device, table given
        {123, false, GR_ERR_NO_DEVICE},                     // no such device, table looked up
        {static_cast<std::int16_t>(id), false, 251},        // no "ZGRA" resource
    };
    const int before = LayCountGet();
    for (const auto& c : cases) {
        TYlayDef def;
        TYlayFrame frame;
        LayDefault(&def, &frame);
        def.devId = c.devId;
        if (!c.table) {
            def.zgrPtr = nullptr;
            def.zgrNr = 77;
        }
        TYlayHdr* lay = reinterpret_cast<TYlayHdr*>(0x1);
        EXPECT_EQ(LayPut(&def, &lay), c.want) << c.devId;
        EXPECT_EQ(lay, nullptr);
    }
    EXPECT_EQ(LayCountGet(), before);
    // Every early return let go of the lock: a field on a null layout fails,
    // then a real layout and field are still made (a held lock would hang here).
    TYlayForm* f = nullptr;
    EXPECT_EQ(LayFeldPut(nullptr, nullptr, &f), LAY_ERR_NULL);
    TestLayout t(64, 64);
    ASSERT_NE(t.lay, nullptr);
    EXPECT_NE(t.Field(LAY_FTYP_RECT, {0, 0, 8, 8}), nullptr);
    GrDevDispose(id);
}

TEST_F(LayCoreLayoutTest, BuiltinCharacterSizes) {
    std::int16_t n = 0;
    ASSERT_EQ(LayZgrMax(g_LayZgrBuiltin, &n), 0);
    EXPECT_EQ(n, 50);
    EXPECT_EQ(LayZgrMax(nullptr, &n), LAY_ERR_PARAM);
    EXPECT_EQ(n, 0);
    // Entries 1 to 34 draw with the font of their width class at its own
    // size; the others keep their size and font (some of them here).
    const struct {
        int entry;
        std::int16_t size;
        std::uint16_t font;
    } rows[] = {
        {1, 15, 0x3C0F},  {2, 10, 0x500A},  {4, 14, 0x500E},  {5, 19, 0x3C13},  {6, 23, 0x5017},
        {8, 27, 0x501B},  {14, 7, 0x5007},  {16, 15, 0x500F}, {34, 23, 0x5017}, {35, 27, 0x501B},
        {43, 27, 0x581B}, {46, 9, 0x5009},  {50, 75, 0x501B},
    };
    for (const auto& r : rows) {
        const TYlayZgr& e = g_LayZgrBuiltin[r.entry - 1];
        EXPECT_EQ(e.size, r.size) << r.entry;
        EXPECT_EQ(static_cast<std::uint16_t>(e.font), r.font) << r.entry;
    }
    // The rules over the whole table.
    for (int i = 0; i < 50; ++i) {
        const TYlayZgr& e = g_LayZgrBuiltin[i];
        EXPECT_EQ(e.charWidth | e.charExtra | e.res8 | e.res9 | e.res12, 0) << i + 1;
        const bool flagged = (i + 1 >= 32 && i + 1 <= 45) || (i + 1 >= 47 && i + 1 <= 49);
        EXPECT_EQ(e.flags, flagged ? 64 : 0) << i + 1;
        // The neutral spacing of the width factor, its divisor 1.
        EXPECT_GE(e.scaleX, 1);
        EXPECT_LE(e.scaleX, 3);
        EXPECT_EQ(e.scaleY, 1) << i + 1;
        EXPECT_EQ(e.txOffset, e.scaleX) << i + 1;
        EXPECT_EQ(e.spExtra, -e.scaleX) << i + 1;
        EXPECT_EQ(e.style | e.leading, 0) << i + 1;
    }
    EXPECT_EQ(g_LayZgrBuiltin[50].size, -1);
}

TEST_F(LayCoreLayoutTest, SizeInformation) {
    TYlayZgrInfo* info = nullptr;
    ASSERT_EQ(LayZgrInfoAlloc(&info), 0);
    ASSERT_EQ(LayZgrIndexGet(g_LayZgrBuiltin, 49, info), 0);
    EXPECT_EQ(info->size, 75);
    EXPECT_EQ(info->font, 0x501B);
    EXPECT_EQ(info->number, 50);
    std::int32_t size = 0;
    LayZgrInfoSizeGet(info, &size);
    EXPECT_EQ(size, 75);
    // Past the table: the installed fonts numbered 1024 or less; the built-in
    // fonts are all above, so there is none.
    EXPECT_EQ(LayZgrIndexGet(g_LayZgrBuiltin, 50, info), FONT_ERR_NONE);
    EXPECT_EQ(info->size, -1);
    // An entry whose font is installed nowhere.
    const TYlayZgr table[] = {{0, 0x5009, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0},    // skipped (size 0)
                              {20, 0x7E14, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0},   // not installed
                              {12, 0x500C, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0},
                              {-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
    EXPECT_EQ(LayZgrIndexGet(table, 0, info), FONT_ERR_NONE);
    EXPECT_EQ(info->size, -1);
    ASSERT_EQ(LayZgrIndexGet(table, 1, info), 0);
    EXPECT_EQ(info->number, 3);  // position counts the skipped entry
    EXPECT_EQ(info->size, 12);
    LayZgrInfoFree(info);
}

TEST_F(LayCoreLayoutTest, TraceQuoting) {
    const struct {
        const char* text;
        int count;
        std::size_t size;
        const char* want;
    } cases[] = {
        {"abc", 10, 385, "\"abc\""},
        {"a\nb\tc\\", 10, 385, "\"a\\nb\\tc\\\\\""},
        {"\xC3\xA4x", 10, 385, "\"&#x00e4;x\""},      // one character reference for a UTF-8 sequence
        {"abcdef", 3, 385, "\"abc\""},                 // at most count characters
        {"abcdef", 10, 5, "\"ab\""},                   // never past the buffer
        {"\x01", 10, 6, "\"\""},                       // a reference that does not fit is left out
        {nullptr, 10, 385, "\"\""},
    };
    for (const auto& c : cases) {
        char out[385];
        std::memset(out, 'Z', sizeof out);
        LayTraceQuote(out, c.text, c.count, c.size);
        EXPECT_STREQ(out, c.want) << (c.text ? c.text : "(null)");
        EXPECT_LT(std::strlen(out), c.size);
    }
}

TEST_F(LayCoreLayoutTest, FreeingALayoutFreesItsFields) {
    auto* t = new TestLayout(100, 100);
    TYlayHdr* lay = t->lay;
    const char text[] = "owned";
    for (int i = 0; i < 3; ++i) {
        TYlayForm* f = t->Field(LAY_FTYP_TEXT, {0, static_cast<std::int16_t>(10 * i), 50, 20}, LAY_ATTR_MEM);
        ASSERT_EQ(LayFeldDataPut(f, -1, text), 0);
    }
    EXPECT_EQ(lay->feldAnz, 3);
    EXPECT_EQ(LayFree(lay), 0);  // the sanitizer build reports any field or copy left behind
    t->lay = nullptr;
    delete t;
}

}  // namespace
