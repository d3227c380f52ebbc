// Fields: creation defaults, list order, data ownership, activation and the
// checks of picture and region data against their length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kel/lay/lay.h"
#include "kel/lay/tests/lay_core_test_util.h"

namespace {

using laycoretest::Icon;
using laycoretest::LayFixture;
using laycoretest::Region;
using laycoretest::TestLayout;

// Creates fields on small layouts, changes or frees them, and compares the field records, the
// layout's list and the drawn pixels with expected values. Creation links a field into the list
// that starts at formPtr and ends at lastPtr; later calls attach data, activate, draw or unlink
// it. The long list test keeps a second list beside the layout's own and compares the two at the
// end of each case. Fields with LAY_ATTR_MEM copy their data, while the others point at the test's
// buffers, which therefore have to outlive their use.
class LayCoreFieldTest : public LayFixture {};

TEST_F(LayCoreFieldTest, CreationDefaults) {
    TestLayout t(200, 150);
    TYlayForm* f = nullptr;
    // Without a definition the field takes its rectangle from the layout, here 200 by 150.
    ASSERT_EQ(LayFeldPut(t.lay, nullptr, &f), 0);
    EXPECT_EQ(f->feld.ftyp, LAY_FTYP_TEXT);
    EXPECT_EQ(f->feld.inhNr, 82);
    EXPECT_EQ(f->feld.feldRect.right, 200);
    EXPECT_EQ(f->feld.feldRect.bottom, 150);
    EXPECT_EQ(f->feld.font, 0x500C);
    EXPECT_EQ(f->feld.groesse, 12);
    EXPECT_EQ(f->layPtr, t.lay);
    EXPECT_EQ(f->Show, LayFeldKindHandlerGet(LAY_FTYP_TEXT));

    TYlayFeldDef d;
    LayFeldDefault(&d);
    EXPECT_EQ(d.attr, 0x400000u);
    // LayFeldDefault is given no layout, so its rectangle has a fixed width instead of the
    // layout's 200.
    EXPECT_EQ(d.feldRect.right, 128);
    // A size of 0 is filled in from the low byte of the font number: 0x5017 gives 0x17 = 23, just
    // as 0x500C goes with 12 above.
    d.groesse = 0;
    d.font = 0x5017;
    ASSERT_EQ(LayFeldPut(t.lay, &d, &f), 0);
    EXPECT_EQ(f->feld.groesse, 23);
    // An unknown kind is no error at creation. The field is linked and counted like the others,
    // which makes three below, but its Show stays null.
    d.ftyp = 3;  // a kind without handler
    ASSERT_EQ(LayFeldPut(t.lay, &d, &f), 0);
    EXPECT_EQ(f->Show, nullptr);
    EXPECT_STREQ(LayFtypName(3), "???");
    EXPECT_STREQ(LayFtypName(LAY_FTYP_TEXTSIMPLE), "TEXTSIMPLE");
    EXPECT_EQ(LayFeldKindHandlerGet(48), nullptr);
    EXPECT_EQ(t.lay->feldAnz, 3);
}

TEST_F(LayCoreFieldTest, ListOrderSortedAndUnsorted) {
    for (const bool nosort : {false, true}) {
        TestLayout t(100, 100, nosort ? LAY_ATTR_NOSORT : 0);
        TYlayForm* a = t.Field(LAY_FTYP_RECT, {0, 50, 10, 60}, 0, nullptr, -1, 1);
        TYlayForm* b = t.Field(LAY_FTYP_RECT, {0, 10, 10, 20}, 0, nullptr, -1, 2);
        // Has the same top as a. Equal tops keep the order of creation, so c ends up last in the
        // sorted list as well as in the unsorted one.
        TYlayForm* c = t.Field(LAY_FTYP_RECT, {0, 50, 10, 60}, 0, nullptr, -1, 3);
        std::vector<TYlayForm*> order;
        for (TYlayForm* f = t.lay->formPtr; f; f = f->next) order.push_back(f);
        const std::vector<TYlayForm*> want = nosort ? std::vector<TYlayForm*>{a, b, c} : std::vector<TYlayForm*>{b, a, c};
        EXPECT_EQ(order, want) << nosort;
        EXPECT_EQ(t.lay->lastPtr, c);
        // Cleared so that the recluster flag checked below can only come from freeing b.
        t.lay->layStat = 0;
        // b is the head of the sorted list but the middle of the unsorted one, so the two passes
        // unlink it from different places.
        ASSERT_EQ(LayFeldFree0(b), 0);
        EXPECT_EQ(t.lay->feldAnz, 2);
        EXPECT_EQ(t.lay->layStat & LAY_STAT_RECLUSTER, LAY_STAT_RECLUSTER);
        // Freeing the last field has to move lastPtr back to the one before it, or the next append
        // would follow a dead pointer.
        ASSERT_EQ(LayFeldFree0(c), 0);
        EXPECT_EQ(t.lay->lastPtr, a);
    }
}

// Steps on a layout's field list: add a field with a top, move the n-th
// field added to a new top, or free it.
struct ListStep {
    enum Kind { kAdd, kMove, kFree } kind;
    // The new top for kAdd and kMove; kFree ignores it.
    std::int16_t top;
    // Index in the order of adding, for kMove and kFree. Freed fields still count, so later
    // indexes do not shift. kAdd ignores it.
    std::size_t field;
};

// The list a step-by-step walk gives: a new field goes before the first
// field whose current top lies below its own.
void ReferenceLink(std::vector<TYlayForm*>& list, TYlayForm* field) {
    // Stops at the first greater top even if the list is out of order. With tops 10, 40, 20 a new
    // 25 goes before the 40, giving 10, 25, 40, 20. The <= puts a field behind those with the same
    // top.
    auto at = list.begin();
    while (at != list.end() && (*at)->feld.feldRect.top <= field->feld.feldRect.top) ++at;
    list.insert(at, field);
}

// Plays each case on a fresh layout and on the reference list. A move changes a field's top but
// not its place, so the reference list is left alone there; the new top counts only when a later
// field looks for its place.
TEST_F(LayCoreFieldTest, ListOrderFollowsTheFieldTopsAsTheyAreWhenEachFieldIsAdded) {
    using S = ListStep;
    struct Case {
        const char* name;
        std::vector<ListStep> steps;
    };
    std::vector<Case> cases = {
        {"ascending with ties", {{S::kAdd, 10, 0}, {S::kAdd, 20, 0}, {S::kAdd, 20, 0}, {S::kAdd, 30, 0}}},
        {"descending", {{S::kAdd, 30, 0}, {S::kAdd, 20, 0}, {S::kAdd, 10, 0}, {S::kAdd, 10, 0}}},
        {"mixed", {{S::kAdd, 20, 0}, {S::kAdd, 5, 0}, {S::kAdd, 40, 0}, {S::kAdd, 20, 0}, {S::kAdd, 30, 0},
                   {S::kAdd, 1, 0}, {S::kAdd, 40, 0}}},
        {"two runs of rows", {{S::kAdd, 10, 0}, {S::kAdd, 100, 0}, {S::kAdd, 20, 0}, {S::kAdd, 110, 0},
                              {S::kAdd, 20, 0}, {S::kAdd, 100, 0}, {S::kAdd, 15, 0}, {S::kFree, 0, 6},
                              {S::kAdd, 12, 0}}},
        // A field moved down out of order: the next field stops at it.
        {"moved out of order",
         {{S::kAdd, 10, 0}, {S::kAdd, 15, 0}, {S::kAdd, 20, 0}, {S::kMove, 40, 1}, {S::kAdd, 25, 0},
          {S::kAdd, 50, 0}, {S::kAdd, 5, 0}}},
        // Order restored by a move: later fields are appended again.
        {"moved back",
         {{S::kAdd, 10, 0}, {S::kAdd, 30, 0}, {S::kMove, 5, 1}, {S::kMove, 30, 1}, {S::kAdd, 20, 0},
          {S::kAdd, 40, 0}, {S::kAdd, 35, 0}, {S::kAdd, 50, 0}}},
        {"last and first freed",
         {{S::kAdd, 10, 0}, {S::kAdd, 20, 0}, {S::kAdd, 30, 0}, {S::kFree, 0, 2}, {S::kAdd, 25, 0},
          {S::kFree, 0, 0}, {S::kAdd, 5, 0}, {S::kAdd, 40, 0}}},
    };
    // Hundreds of fields in random order, with ties and frees (none twice).
    Case random{"random order", {}};
    // A fixed seed repeats the same steps on each run with the same library, so a failure can be
    // reproduced.
    std::srand(55);
    std::vector<std::size_t> live;
    for (int i = 0; i < 600; ++i) {
        const int pick = std::rand() % 20;
        // About 3 steps in 20 free a field; with none left alive the step adds one instead.
        if (pick < 3 && !live.empty()) {
            const std::size_t at = static_cast<std::size_t>(std::rand()) % live.size();
            // live holds indexes in the order of adding, as ListStep wants them, not positions in
            // the list. The entry is erased next, so no field is freed twice.
            random.steps.push_back({S::kFree, 0, live[at]});
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
            // The adds so far are the index the next field will get. They have to be counted
            // before its own step is pushed.
            std::size_t added = 0;
            for (const ListStep& step : random.steps) added += step.kind == S::kAdd;
            live.push_back(added);
            // Only 60 different tops for several hundred fields, so ties are certain.
            random.steps.push_back({S::kAdd, static_cast<std::int16_t>(std::rand() % 60), 0});
        }
    }
    cases.push_back(random);
    for (const auto& c : cases) {
        TestLayout t(100, 200);
        // added keeps the pointers of freed fields so that the indexes stay valid; a case must not
        // name a field again after its kFree.
        std::vector<TYlayForm*> added, want;
        for (const ListStep& step : c.steps) {
            switch (step.kind) {
                case S::kAdd: {
                    TYlayForm* f = t.Field(LAY_FTYP_RECT, {0, step.top, 10, static_cast<std::int16_t>(step.top + 5)});
                    ReferenceLink(want, f);
                    added.push_back(f);
                    break;
                }
                case S::kMove: {
                    TYgrRect r = added[step.field]->feld.feldRect;
                    // The bottom is worked out while r.top still holds the old value, to keep the
                    // height: 15 to 20 moved to 40 gives 40 + (20 - 15) = 45.
                    r.bottom = static_cast<std::int16_t>(step.top + (r.bottom - r.top));
                    r.top = step.top;
                    ASSERT_EQ(LayFeldRectSet(added[step.field], &r), 0);
                    break;
                }
                case S::kFree:
                    // Taken out of the reference list before the free, while the pointer is still
                    // valid. The find has to succeed, since erasing end() is undefined.
                    want.erase(std::find(want.begin(), want.end(), added[step.field]));
                    ASSERT_EQ(LayFeldFree0(added[step.field]), 0);
                    break;
            }
        }
        std::vector<TYlayForm*> order;
        for (TYlayForm* f = t.lay->formPtr; f; f = f->next) order.push_back(f);
        EXPECT_EQ(order, want) << c.name;
        // back() on an empty vector is undefined, so an empty list is compared with null.
        EXPECT_EQ(t.lay->lastPtr, want.empty() ? nullptr : want.back()) << c.name;
        EXPECT_EQ(t.lay->feldAnz, static_cast<std::int16_t>(want.size())) << c.name;
    }
}

TEST_F(LayCoreFieldTest, OwnedAndReferencedData) {
    TestLayout t(100, 100);
    char text[] = "copy me";
    TYlayForm* owned = t.Field(LAY_FTYP_TEXT, {0, 0, 50, 20}, LAY_ATTR_MEM);
    TYlayForm* ref = t.Field(LAY_FTYP_TEXT, {0, 20, 50, 40});
    // Cleared so that the two MODIF bits checked below come from LayFeldDataPut.
    owned->feld.fstat = 0;
    ASSERT_EQ(LayFeldDataPut(owned, -1, text), 0);
    ASSERT_EQ(LayFeldDataPut(ref, -1, text), 0);
    EXPECT_EQ(owned->feld.fstat & (LAY_FSTAT_MODIF | LAY_FSTAT_MODIFALL), LAY_FSTAT_MODIF | LAY_FSTAT_MODIFALL);
    // A length of -1 has the text measured: seven characters and the terminator make 8.
    EXPECT_EQ(owned->dataLen, 8);  // with its terminator
    // Changing the source tells a copy from a reference: the owned field keeps its text, the other
    // one shows the change.
    text[0] = 'X';
    EXPECT_STREQ(static_cast<const char*>(LayFeldDataGet(owned)), "copy me");
    EXPECT_STREQ(static_cast<const char*>(LayFeldDataGet(ref)), "Xopy me");
    ASSERT_EQ(LayFeldDataPut(owned, -1, nullptr), 0);
    EXPECT_EQ(owned->dataPtr, nullptr);

    // A barcode block is copied whole, with its data.
    TYlayForm* code = t.Field(LAY_FTYP_CODE, {0, 40, 100, 100}, LAY_ATTR_MEM);
    TYcodeBlk blk;
    // Fills the remaining members before the two that matter here are set.
    CodeBlkDefault(&blk);
    char digits[] = "4006381333931";
    blk.codeStr = digits;
    blk.codeID = CODE_TYPE_EAN13;
    ASSERT_EQ(LayFeldDataPut(code, -1, &blk), 0);
    // The copied block must not share the digits either; copying only the struct would leave
    // codeStr pointing at this array.
    digits[0] = '9';
    const auto* copy = static_cast<const TYcodeBlk*>(LayFeldDataGet(code));
    ASSERT_NE(copy, &blk);
    EXPECT_STREQ(copy->codeStr, "4006381333931");
    std::int32_t size = 0;
    // For this kind the size is that of the block itself, whatever the pointer refers to; the
    // length of the code string is not part of it. Null data is an error.
    EXPECT_EQ(LayFeldDataSize(code, "whatever", &size), 0);
    EXPECT_EQ(size, static_cast<std::int32_t>(sizeof(TYcodeBlk)));
    EXPECT_EQ(LayFeldDataSize(code, nullptr, &size), LAY_ERR_PARAM);
}

TEST_F(LayCoreFieldTest, ShowAtOnceDrawsWithoutARender) {
    TestLayout t(64, 32);
    TYlayForm* later = t.Field(LAY_FTYP_RECT, {0, 0, 8, 8});
    TYlayForm* now = t.Field(LAY_FTYP_RECT, {16, 0, 24, 8}, LAY_ATTR_SHOW);
    EXPECT_EQ(t.lay->varBlk, nullptr);
    // Activation alone draws nothing for a field without LAY_ATTR_SHOW, so its area stays blank
    // and its MODIF bit stays set, still waiting to be drawn.
    EXPECT_EQ(LayFeldAktiv(later), 0);
    EXPECT_FALSE(t.Pixel(2, 2));
    EXPECT_TRUE(t.Pixel(18, 2));  // drawn once when it was activated
    EXPECT_EQ(now->feld.fstat & LAY_FSTAT_MODIF, 0);
    EXPECT_EQ(later->feld.fstat & LAY_FSTAT_MODIF, LAY_FSTAT_MODIF);
}

TEST_F(LayCoreFieldTest, PictureAndRegionDataCheckedAgainstTheirLength) {
    TestLayout t(64, 64);
    const auto icon = Icon({"#.#", ".#.", "#.#"});  // 4 + 3 rows of 2 bytes
    auto wide = icon;
    // Rows take whole 16-bit words: 200 columns need 25 bytes, rounded up to 26. Three such rows
    // and the 4-byte header make 82 bytes, far more than the 10 there are.
    wide[1] = 200;  // claims 200 columns: 26 bytes a row
    auto zero = icon;
    zero[1] = 0;
    const auto rgn = Region({0, 0, 10, 10}, {{0, 0, 10}});
    auto rgnLong = rgn;
    rgnLong[1] = static_cast<std::uint8_t>(rgn.size() + 2);  // byte size past the data
    auto rgnOpen = rgn;
    // The size byte is lowered to match the cut, so the length check alone would pass and only the
    // missing closing word is wrong.
    rgnOpen.resize(rgn.size() - 2);  // the closing word cut off
    rgnOpen[1] = static_cast<std::uint8_t>(rgnOpen.size());
    // The length is given apart from the data, so a case can claim less than the vector holds,
    // such as 9 of the icon's 10 bytes. Unlike text, a picture cannot be measured, so -1 is
    // refused.
    const struct {
        TYlayFtyp kind;
        const std::vector<std::uint8_t>* data;
        std::int32_t length;
        KelErr want;
    } cases[] = {
        {LAY_FTYP_PIXEL, &icon, static_cast<std::int32_t>(icon.size()), 0},
        {LAY_FTYP_PIXEL, &icon, static_cast<std::int32_t>(icon.size()) - 1, LAY_ERR_PARAM},  // rows past the data
        {LAY_FTYP_PIXEL, &icon, -1, LAY_ERR_PARAM},                                          // no true length
        {LAY_FTYP_PIXEL, &icon, 3, LAY_ERR_PARAM},                                           // no header
        {LAY_FTYP_PIXEL, &wide, static_cast<std::int32_t>(wide.size()), LAY_ERR_PARAM},
        {LAY_FTYP_PIXEL, &zero, static_cast<std::int32_t>(zero.size()), LAY_ERR_PARAM},       // width 0
        {LAY_FTYP_RGN, &rgn, static_cast<std::int32_t>(rgn.size()), 0},
        {LAY_FTYP_RGN, &rgnLong, static_cast<std::int32_t>(rgnLong.size()), LAY_ERR_PARAM},
        {LAY_FTYP_RGN, &rgnOpen, static_cast<std::int32_t>(rgnOpen.size()), LAY_ERR_PARAM},
    };
    // The same checks have to hold whether the field copies the data or only points at it.
    for (const TYlayAttr mem : {TYlayAttr{0}, LAY_ATTR_MEM}) {
        for (const auto& c : cases) {
            TYlayForm* f = t.Field(c.kind, {0, 0, 30, 30}, mem);
            EXPECT_EQ(LayFeldDataPut(f, c.length, c.data->data()), c.want)
                << LayFtypName(c.kind) << " length " << c.length << " mem " << mem;
            if (c.want == 0) {
                EXPECT_EQ(LayFeldDataLenGet(f), c.length);
                // The stored pointer differs from the source exactly when the field owns a copy.
                EXPECT_EQ(mem != 0, LayFeldDataGet(f) != c.data->data());
            }
        }
    }
    // A referenced picture given through the definition carries its length too.
    TYlayForm* f = t.Field(LAY_FTYP_PIXEL, {0, 0, 30, 30}, 0, icon.data(), static_cast<std::int32_t>(icon.size()));
    EXPECT_EQ(LayFeldProcess(f, LAY_GEN), 0);
    // With no length in the definition the field is still created; the error appears only when it
    // is processed.
    TYlayForm* g = t.Field(LAY_FTYP_PIXEL, {0, 0, 30, 30}, 0, icon.data(), -1);
    EXPECT_EQ(LayFeldProcess(g, LAY_GEN), LAY_ERR_PARAM);
    // A small value names a resource; there is none.
    TYlayForm* r = t.Field(LAY_FTYP_PIXEL, {0, 0, 30, 30}, 0, reinterpret_cast<const void*>(std::uintptr_t{7}));
    // The value 7 must be looked up as a resource number and not read as an address; the failed
    // lookup comes back as the result.
    EXPECT_EQ(LayFeldProcess(r, LAY_GEN), 251);
}

}  // namespace
