// A compact (COMPACTV) label with real text fields, checked against a golden
// image: the empty field and its gap vanish, the wrapped AUTO text grows and
// pushes everything below it down; and every kind drawn at once outside a
// render.
#include <gtest/gtest.h>

#include "kel/lay/lay.h"
#include "kel/lay/lay_text.h"
#include "kel/lay/tests/lay_core_test_util.h"

namespace {

using laycoretest::ExpectGolden;
using laycoretest::Icon;
using laycoretest::LayFixture;
using laycoretest::TestLayout;

class LayCoreGoldenTest : public LayFixture {};

TYlayForm* Text(TestLayout& t, TYlayFtyp kind, TYgrRect r, TYlayAttr attr, const char* text, std::int16_t size,
                std::int16_t nr) {
    TYlayForm* f = t.Field(kind, r, attr, text, -1, nr);
    f->feld.groesse = size;
    f->feld.font = 0xFFFF;
    return f;
}

// Entry numbers of the built-in size table.
constexpr std::int16_t kSize12 = 4;   // 12 dots, 0x500C
constexpr std::int16_t kSize19 = 9;   // 19 dots, 0x5013

TEST_F(LayCoreGoldenTest, CompactLabelGolden) {
    const auto logo = Icon({"################", "#..............#", "#.####....####.#", "#.####....####.#",
                            "#..............#", "#......##......#", "#..............#", "################"});
    TestLayout t(384, 320, LAY_LATTR_COMPACTV);
    // 1: header box with a centred title.
    t.Field(LAY_FTYP_RECT, {4, 4, 380, 36}, LAY_ATTR_FIX | (1u << LAY_ATTR_STIL_SHIFT), nullptr, -1, 1)->feld.groesse = 2;
    Text(t, LAY_FTYP_TEXTSIMPLE, {8, 8, 376, 32}, LAY_ATTR_FIX | LAY_ATTR_CENTER | LAY_ATTR_VCENTER, "KEL STORE", kSize19, 2);
    // 2: an empty note: it and the gap below it vanish.
    Text(t, LAY_FTYP_TEXT, {8, 48, 376, 68}, LAY_ATTR_EMPTY, "", kSize12, 3);
    // 3: a long text that wraps to several lines (AUTO: the field grows).
    Text(t, LAY_FTYP_TEXT, {8, 80, 376, 96}, LAY_ATTR_AUTO | LAY_ATTR_AUTOLINE,
         "Thank you for shopping with us. Receipts are printed band by band and this line wraps.", kSize12, 4);
    // 4: a rule under it.
    TYlayForm* rule = t.Field(LAY_FTYP_LINE, {4, 104, 380, 108}, LAY_ATTR_FIX | (2u << LAY_ATTR_STIL_SHIFT), nullptr, -1, 5);
    rule->feld.groesse = 2;
    // 5: a picture and a right-aligned total on one row.
    t.Field(LAY_FTYP_PIXEL, {8, 116, 40, 140}, LAY_ATTR_FIX | LAY_ATTR_STIL1 | LAY_ATTR_VCENTER, logo.data(),
            static_cast<std::int32_t>(logo.size()), 6);
    Text(t, LAY_FTYP_TEXTSIMPLE, {48, 116, 376, 140}, LAY_ATTR_FIX | LAY_ATTR_RIGHT | LAY_ATTR_VCENTER,
         "TOTAL 12.50", kSize19, 7);
    laycoretest::BandLog log;
    ASSERT_EQ(LayRender(t.lay, LAY_GEN, log.Value(), &laycoretest::BandLog::Callback), 0);

    // The wrapped text grew; the rule moved by that growth less the vanished cluster and gap.
    const TYlayForm* wrapped = t.lay->formPtr;
    while (wrapped->feld.inhNr != 4) wrapped = wrapped->next;
    EXPECT_GT(wrapped->coor, 0);
    const int shift = wrapped->coor - (68 - 48) - (80 - 68);
    EXPECT_EQ(t.lay->maxBottom, 140 + shift);
    for (int x = 10; x < 370; x += 40) EXPECT_TRUE(t.Pixel(x, 104 + shift)) << x;  // the rule, moved
    EXPECT_EQ(t.Ink(t.lay->maxBottom, t.Rows()), 0);                              // nothing below the end
    EXPECT_GT(log.bands.size(), 2u);
    ExpectGolden(t, "core_compactv.bmp", t.lay->maxBottom);
}

TEST_F(LayCoreGoldenTest, EveryKindDrawsAtOnceWithoutARender) {
    const auto icon = Icon({"##", "##"});
    const auto rgn = laycoretest::Region({0, 0, 4, 4}, {{0, 0, 4}});
    laycoretest::TestCode ean("40063813", CODE_TYPE_EAN8, 1, 20);
    TYcodeBlk& blk = ean.blk;
    const struct {
        TYlayFtyp kind;
        const void* data;
        std::int32_t len;
    } cases[] = {
        {LAY_FTYP_LINE, nullptr, -1},
        {LAY_FTYP_RECT, nullptr, -1},
        {LAY_FTYP_CODE, &blk, -1},
        {LAY_FTYP_PIXEL, icon.data(), static_cast<std::int32_t>(icon.size())},
        {LAY_FTYP_RGN, rgn.data(), static_cast<std::int32_t>(rgn.size())},
        {LAY_FTYP_TEXT, "at once", -1},
        {LAY_FTYP_TEXTSIMPLE, "at once", -1},
    };
    for (const auto& c : cases) {
        TestLayout t(200, 60);
        TYlayForm* f = t.Field(c.kind, {4, 4, 196, 56}, 0, c.data, c.len);
        f->feld.attr |= LAY_ATTR_SHOW;
        if (LayFeldIsText(f)) {
            f->feld.groesse = kSize12;
            f->feld.font = 0xFFFF;
        }
        ASSERT_EQ(LayVarBlkGet(t.lay), nullptr);
        EXPECT_EQ(LayFeldAktiv(f), 0) << LayFtypName(c.kind);
        EXPECT_GT(t.Ink(), 0) << LayFtypName(c.kind);
    }
    // A clock takes its data through its handler, then draws at once.
    TestLayout t(120, 120);
    TYlayForm* clock = t.Field(LAY_FTYP_UHR, {4, 4, 116, 116}, LAY_ATTR_MEM | LAY_ATTR_SHOW);
    LayUhr face{};
    face.time.hours = 10;
    face.time.minutes = 8;
    EXPECT_EQ(LayFeldDataPut(clock, -1, &face), 0);
    EXPECT_GT(t.Ink(), 0);
}

}  // namespace
