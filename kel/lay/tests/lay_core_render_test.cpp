// Rendering: clusters, the compact render with its corrections and growth,
// plain renders by mode, field errors, band output and dumps.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kel/gr/gr_image.h"
#include "kel/lay/lay.h"
#include "kel/lay/tests/lay_core_test_util.h"

namespace {

using laycoretest::BandLog;
using laycoretest::LayFixture;
using laycoretest::TestLayout;

// Stands in for a text handler: each line of the data ('\n' between lines)
// needs 10 rows and is drawn as a bar of 8 rows across the view rectangle.
KelErr LineBars(TYlayForm* field, int message, void* argument) {
    const auto* text = static_cast<const char*>(LayFeldDataGet(field));
    if (text == nullptr) return LAY_ERR_PARAM;
    int lines = text[0] != 0 ? 1 : 0;
    for (const char* p = text; *p; ++p) lines += *p == '\n';
    TYlayFeldParam prm;
    LayFeldParamGet(field, &prm);
    const TYgrRect& v = prm.viewRect;
    if (message == LAY_MSG_RECTGET) {
        *static_cast<TYgrRect*>(argument) = TYgrRect{v.left, v.top, v.right, static_cast<std::int16_t>(v.top + 10 * lines)};
        return 0;
    }
    for (int i = 0; i < lines; ++i) {
        const TYgrRect bar{v.left, static_cast<std::int16_t>(v.top + 10 * i), v.right, static_cast<std::int16_t>(v.top + 10 * i + 8)};
        GrRectPaint(LayFeldPortGet(field), &bar);
    }
    return 0;
}

KelErr FailingHandler(TYlayForm*, int, void*) { return 4299; }

TYlayForm* Bars(TestLayout& t, TYgrRect rect, TYlayAttr attr, const char* text, std::int16_t nr) {
    TYlayForm* f = t.Field(LAY_FTYP_TEXT, rect, attr, text, -1, nr);
    f->Show = &LineBars;
    return f;
}

// First and last inked row of the columns [x0, x1).
std::pair<int, int> InkRows(const TestLayout& t, int x0, int x1) {
    int first = -1, last = -1;
    for (int y = 0; y < t.Rows(); ++y)
        for (int x = x0; x < x1; ++x)
            if (t.Pixel(x, y)) {
                if (first < 0) first = y;
                last = y;
            }
    return {first, last};
}

// A field of a random layout: a rectangle or a text of bars that vanishes,
// keeps, grows or keeps at least its lines.
struct Spec {
    TYgrRect rect;
    int kind;
};

// Tops are `step` times a number below `tops`.
Spec RandomSpec(int tops, int step) {
    const int top = step * (std::rand() % tops), height = 1 + std::rand() % 20, left = std::rand() % 500;
    return Spec{TYgrRect{static_cast<std::int16_t>(left), static_cast<std::int16_t>(top),
                         static_cast<std::int16_t>(left + 8 + std::rand() % 60), static_cast<std::int16_t>(top + height)},
                std::rand() % 4};
}

// The field of a spec, its text an owned copy.
TYlayForm* AddSpecField(TestLayout& t, const Spec& s, std::int16_t nr) {
    static const char* const texts[] = {"", "a\nb", "a\nb\nc\nd", "a"};
    static const TYlayAttr growth[] = {LAY_ATTR_EMPTY, LAY_ATTR_FIX, LAY_ATTR_AUTO, LAY_ATTR_GROW};
    if (s.kind == 0) return t.Field(LAY_FTYP_RECT, s.rect, LAY_ATTR_FIX, nullptr, -1, nr);
    TYlayForm* f = Bars(t, s.rect, growth[s.kind], texts[s.kind], nr);
    const char* text = texts[s.kind];
    EXPECT_EQ(LayFeldDataPut(f, static_cast<std::int32_t>(std::strlen(text) + 1), text), 0);  // owned copy
    return f;
}

class LayCoreRenderTest : public LayFixture {};

TEST_F(LayCoreRenderTest, ClustersByOverlap) {
    TestLayout t(100, 200, LAY_LATTR_COMPACTV);
    TYlayForm* a = t.Field(LAY_FTYP_RECT, {0, 0, 10, 20}, 0, nullptr, -1, 1);
    TYlayForm* b = t.Field(LAY_FTYP_RECT, {20, 10, 30, 40}, 0, nullptr, -1, 2);   // overlaps a
    TYlayForm* c = t.Field(LAY_FTYP_RECT, {40, 35, 50, 50}, 0, nullptr, -1, 3);   // overlaps b only
    TYlayForm* d = t.Field(LAY_FTYP_RECT, {0, 50, 10, 60}, 0, nullptr, -1, 4);    // touches c
    TYlayForm* e = t.Field(LAY_FTYP_RECT, {0, 80, 10, 90}, 0, nullptr, -1, 5);
    ASSERT_EQ(LayCluster(t.lay), 0);
    EXPECT_EQ(a->cluster, 1);
    EXPECT_EQ(b->cluster, 1);
    EXPECT_EQ(c->cluster, 1);
    EXPECT_EQ(d->cluster, 2);
    EXPECT_EQ(e->cluster, 3);
    EXPECT_EQ(a->clusterFlags & 1, 1);
    EXPECT_EQ(c->clusterFlags & 1, 1);
    EXPECT_EQ(d->clusterFlags & 1, 0);
    // Unchanged fields: nothing recomputed.
    d->cluster = 9;
    LayCluster(t.lay);
    EXPECT_EQ(d->cluster, 9);
}

// The cluster search as it was, field by field over the whole list until a
// cluster grows no more, then an insertion by top: the reference the search
// in n log n must agree with. Clears the recompute mark as LayCluster does.
void FormerCluster(TYlayHdr* layout) {
    layout->layStat &= ~LAY_STAT_RECLUSTER;
    for (TYlayForm* f = layout->formPtr; f; f = f->next) {
        f->cluster = 0;
        f->clusterFlags = 0;
    }
    std::int32_t n = 0;
    for (TYlayForm* start = layout->formPtr; start; start = start->next) {
        if (start->cluster != 0) continue;
        start->cluster = ++n;
        int top = start->feld.feldRect.top, bottom = start->feld.feldRect.bottom;
        bool added = true;
        while (added) {
            added = false;
            for (TYlayForm* f = layout->formPtr; f; f = f->next) {
                if (f->cluster != 0) continue;
                if (f->feld.feldRect.top < bottom && f->feld.feldRect.bottom > top) {
                    f->cluster = n;
                    f->clusterFlags |= 1;
                    start->clusterFlags |= 1;
                    top = std::min<int>(top, f->feld.feldRect.top);
                    bottom = std::max<int>(bottom, f->feld.feldRect.bottom);
                    added = true;
                }
            }
        }
    }
    TYlayForm* old = layout->formPtr;
    TYlayForm* head = nullptr;
    while (old != nullptr) {
        TYlayForm* f = old;
        old = old->next;
        f->next = nullptr;
        TYlayForm** at = &head;
        while (*at != nullptr && (*at)->feld.feldRect.top <= f->feld.feldRect.top) at = &(*at)->next;
        if (*at != nullptr && (*at)->cluster == f->cluster) {
            while (*at != nullptr && (*at)->cluster == f->cluster) at = &(*at)->next;
        }
        f->next = *at;
        *at = f;
    }
    layout->formPtr = head;
    layout->layStat |= LAY_STAT_UNSORTED;
    TYlayForm* last = head;
    while (last != nullptr && last->next != nullptr) last = last->next;
    layout->lastPtr = last;
}

// Field number, cluster and shared flag of each field, in list order.
std::vector<std::array<int, 3>> ClusterList(const TYlayHdr* layout) {
    std::vector<std::array<int, 3>> out;
    for (const TYlayForm* f = layout->formPtr; f; f = f->next) out.push_back({f->feld.inhNr, f->cluster, f->clusterFlags});
    return out;
}

// Renders a layout and one built afresh with its fields: the first prints as
// the second (clusters, bottom, image), with more than minInk pixels drawn.
void ExpectPrintsAsBuiltAfresh(TestLayout& layout, TestLayout& fresh, int minInk) {
    ASSERT_EQ(LayRender(layout.lay, LAY_GEN, 0, nullptr), 0);
    ASSERT_EQ(LayRender(fresh.lay, LAY_GEN, 0, nullptr), 0);
    EXPECT_EQ(ClusterList(layout.lay), ClusterList(fresh.lay));
    EXPECT_EQ(layout.lay->maxBottom, fresh.lay->maxBottom);
    EXPECT_GT(layout.Ink(), minInk);
    EXPECT_TRUE(BmpOf(layout) == BmpOf(fresh));
}

TEST_F(LayCoreRenderTest, ClustersAndTheCompactImageAreThoseOfTheFormerSearch) {
    // A few hundred fields in random order (and in a list kept in that order):
    // rules, bars that keep, lose or gain lines, and empty texts that vanish,
    // overlapping in chains, tall ones and thin ones. (The former search put
    // a field without height that lay on a cluster's top row into the middle
    // of that cluster, splitting it; the label model makes no such fields.)
    for (unsigned seed = 1; seed <= 12; ++seed) {
        const TYlayAttr order = seed % 2 ? LAY_ATTR_NOSORT : 0;
        std::srand(seed);
        struct Spec {
            TYgrRect rect;
            int kind;
        };
        std::vector<Spec> specs;
        for (int i = 0; i < 300; ++i) {
            const int top = std::rand() % 2400, height = seed > 8 ? 1 + std::rand() % 6 : 1 + std::rand() % 30;
            const int left = std::rand() % 500;
            specs.push_back({TYgrRect{static_cast<std::int16_t>(left), static_cast<std::int16_t>(top),
                                      static_cast<std::int16_t>(left + 8 + std::rand() % 60),
                                      static_cast<std::int16_t>(top + height)},
                             std::rand() % 5});
        }
        auto build = [&](TestLayout& t) {
            for (std::size_t i = 0; i < specs.size(); ++i) {
                const auto nr = static_cast<std::int16_t>(i + 1);
                const Spec& s = specs[i];
                switch (s.kind) {
                    case 0: t.Field(LAY_FTYP_RECT, s.rect, LAY_ATTR_FIX, nullptr, -1, nr); break;
                    case 1: Bars(t, s.rect, LAY_ATTR_EMPTY, "", nr); break;  // vanishes
                    case 2: Bars(t, s.rect, LAY_ATTR_FIX, "a\nb", nr); break;
                    case 3: Bars(t, s.rect, LAY_ATTR_AUTO, "a\nb\nc\nd", nr); break;  // grows
                    default: Bars(t, s.rect, LAY_ATTR_GROW, "a", nr); break;
                }
            }
        };
        TestLayout now(576, 2600, LAY_LATTR_COMPACTV | order, 4000);
        TestLayout before(576, 2600, LAY_LATTR_COMPACTV | order, 4000);
        build(now);
        build(before);
        ASSERT_EQ(LayCluster(now.lay), 0);
        FormerCluster(before.lay);
        ASSERT_EQ(ClusterList(now.lay), ClusterList(before.lay)) << "seed " << seed;
        EXPECT_EQ(now.lay->lastPtr, [&] {
            TYlayForm* f = now.lay->formPtr;
            while (f->next != nullptr) f = f->next;
            return f;
        }()) << "seed " << seed;
        // Both renders find their clusters made: the images are those of the two searches.
        ASSERT_EQ(LayRender(now.lay, LAY_GEN, 0, nullptr), 0);
        ASSERT_EQ(LayRender(before.lay, LAY_GEN, 0, nullptr), 0);
        EXPECT_EQ(now.lay->maxBottom, before.lay->maxBottom) << "seed " << seed;
        EXPECT_GT(now.Ink(), 1000) << "seed " << seed;
        EXPECT_TRUE(BmpOf(now) == BmpOf(before)) << "seed " << seed;
    }
}

TEST_F(LayCoreRenderTest, FieldsAddedAfterOthersWereFreedPrintAsInALayoutBuiltAfresh) {
    // Enough fields for several blocks of records: a layout is rendered, a
    // third of its fields (with data of their own) are freed and as many new
    // ones added, which take the freed fields' records. Its clusters, image
    // and bottom must be those of a layout built with the same fields in the
    // same list order, none of them ever freed.
    std::srand(7);
    auto randomSpec = [] { return RandomSpec(2400, 1); };
    auto add = AddSpecField;
    std::vector<Spec> specs;
    for (int i = 0; i < 600; ++i) specs.push_back(randomSpec());
    TestLayout reused(576, 2600, LAY_LATTR_COMPACTV | LAY_ATTR_NOSORT, 4000);
    std::vector<TYlayForm*> fields;
    for (std::size_t i = 0; i < specs.size(); ++i) fields.push_back(add(reused, specs[i], static_cast<std::int16_t>(i + 1)));
    ASSERT_EQ(LayRender(reused.lay, LAY_GEN, 0, nullptr), 0);
    for (std::size_t i = 0; i < fields.size(); i += 3) {
        fields[i]->feld.fstat |= LAY_FSTAT_INV;  // to be drawn inverted: a new field must not be
        ASSERT_EQ(LayFeldFree0(fields[i]), 0);
    }
    for (std::size_t i = 0; i < fields.size(); i += 3) {
        specs.push_back(randomSpec());
        add(reused, specs.back(), static_cast<std::int16_t>(specs.size()));
    }
    TestLayout fresh(576, 2600, LAY_LATTR_COMPACTV | LAY_ATTR_NOSORT, 4000);
    for (TYlayForm* f = reused.lay->formPtr; f != nullptr; f = f->next) {
        LayFeldAktiv(f);  // drawn again as a new field is
        add(fresh, specs[static_cast<std::size_t>(f->feld.inhNr - 1)], f->feld.inhNr);
    }
    ASSERT_EQ(reused.lay->feldAnz, 600);
    ExpectPrintsAsBuiltAfresh(reused, fresh, 1000);
}

TEST_F(LayCoreRenderTest, ASortedLayoutWhoseFieldsCameInAnyOrderPrintsAsItsListSays) {
    // Fields in random order on few rows (many share a top) into a layout
    // that keeps its list by top: a third are freed and new ones take their
    // records, one is taken out of the list but kept. Its clusters, image
    // and bottom, at the first render and at the next after a change of
    // data, must be those of a layout that holds the same fields in the same
    // list order as they were given (the list walked); freeing it frees
    // every field's own data once.
    std::srand(11);
    auto randomSpec = [] { return RandomSpec(150, 4); };  // 150 tops for 800 fields
    auto add = AddSpecField;
    std::vector<Spec> specs;
    for (int i = 0; i < 600; ++i) specs.push_back(randomSpec());
    auto sorted = std::make_unique<TestLayout>(576, 2600, LAY_LATTR_COMPACTV, 4000);
    std::vector<TYlayForm*> fields;
    for (std::size_t i = 0; i < specs.size(); ++i) fields.push_back(add(*sorted, specs[i], static_cast<std::int16_t>(i + 1)));
    for (std::size_t i = 0; i < fields.size(); i += 3) ASSERT_EQ(LayFeldFree0(fields[i]), 0);
    for (std::size_t i = 0; i < fields.size(); i += 3) {
        specs.push_back(randomSpec());
        add(*sorted, specs.back(), static_cast<std::int16_t>(specs.size()));
    }
    TYlayForm* outside = fields[1];  // out of the list, its record still the layout's
    ASSERT_EQ(LayFeldUnlink(outside), 0);
    ASSERT_EQ(LayFeldDataFree(outside), 0);
    TestLayout walked(576, 2600, LAY_LATTR_COMPACTV | LAY_ATTR_NOSORT, 4000);
    std::vector<std::int16_t> order;
    for (TYlayForm* f = sorted->lay->formPtr; f != nullptr; f = f->next) order.push_back(f->feld.inhNr);
    for (const std::int16_t nr : order) add(walked, specs[static_cast<std::size_t>(nr - 1)], nr);
    ASSERT_EQ(order.size(), 599u);
    ASSERT_TRUE(std::is_sorted(order.begin(), order.end(), [&](std::int16_t a, std::int16_t b) {
        return specs[static_cast<std::size_t>(a - 1)].rect.top < specs[static_cast<std::size_t>(b - 1)].rect.top;
    }));
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(LayRender(sorted->lay, LAY_GEN, 0, nullptr), 0);
        ASSERT_EQ(LayRender(walked.lay, LAY_GEN, 0, nullptr), 0);
        EXPECT_EQ(ClusterList(sorted->lay), ClusterList(walked.lay)) << "round " << round;
        EXPECT_EQ(sorted->lay->maxBottom, walked.lay->maxBottom) << "round " << round;
        EXPECT_GT(sorted->Ink(), 1000);
        EXPECT_TRUE(BmpOf(*sorted) == BmpOf(walked)) << "round " << round;
        // The next render draws a field that grew by three lines.
        for (TestLayout* t : {sorted.get(), &walked})
            for (TYlayForm* f = t->lay->formPtr; f != nullptr; f = f->next)
                if (f->feld.inhNr == order[order.size() / 2]) {
                    f->Show = &LineBars;
                    f->feld.attr = LAY_ATTR_AUTO;
                    ASSERT_EQ(LayFeldDataPut(f, 8, "a\nb\nc\nd"), 0);
                }
    }
    // Freed in the order the records lie: each owned copy once (the
    // sanitizer build finds a copy freed twice or left behind).
    ASSERT_EQ(LayFree(sorted->lay), 0);
    sorted->lay = nullptr;
}

// A clock field that draws nothing, needs its own rectangle and owns its
// data; freeing it fails while g_clockFreeFails is set.
bool g_clockFreeFails = false;
KelErr QuietClock(TYlayForm* field, int message, void* argument) {
    if (message == LAY_MSG_FREE) return g_clockFreeFails ? 4299 : 0;
    if (message == LAY_MSG_RECTGET) {
        TYlayFeldParam prm;
        LayFeldParamGet(field, &prm);
        *static_cast<TYgrRect*>(argument) = prm.viewRect;
    }
    return 0;
}

TEST_F(LayCoreRenderTest, TheFieldsAFailedFreeLeavesPrintAsInALayoutBuiltAfresh) {
    // A rendered layout is freed, and the free stops at a field whose data
    // cannot be freed: the fields before it in memory are gone, that one and
    // the rest stay. The layout then prints those fields, with the clusters,
    // image and bottom of a layout built with them in the same list order.
    std::srand(208);
    std::vector<Spec> specs;
    for (int i = 0; i < 400; ++i) specs.push_back(RandomSpec(1200, 1));
    const Spec clockSpec{TYgrRect{500, 600, 540, 640}, 0};
    const auto clockNr = static_cast<std::int16_t>(specs.size() + 1);
    auto addClock = [&](TestLayout& t) {
        TYlayForm* clock = t.Field(LAY_FTYP_UHR, clockSpec.rect, LAY_ATTR_MEM | LAY_ATTR_FIX, nullptr, -1, clockNr);
        clock->Show = &QuietClock;
        return clock;
    };
    TestLayout kept(576, 1300, LAY_LATTR_COMPACTV | LAY_ATTR_NOSORT, 2000);
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (i == specs.size() / 2) addClock(kept);
        AddSpecField(kept, specs[i], static_cast<std::int16_t>(i + 1));
    }
    ASSERT_EQ(LayRender(kept.lay, LAY_GEN, 0, nullptr), 0);
    g_clockFreeFails = true;
    EXPECT_EQ(LayFree(kept.lay), 4299);
    g_clockFreeFails = false;
    ASSERT_EQ(kept.lay->feldAnz, static_cast<std::int16_t>(specs.size() - specs.size() / 2 + 1));
    TestLayout fresh(576, 1300, LAY_LATTR_COMPACTV | LAY_ATTR_NOSORT, 2000);
    for (TYlayForm* f = kept.lay->formPtr; f != nullptr; f = f->next) {
        LayFeldAktiv(f);  // drawn again as a new field is
        if (f->feld.inhNr == clockNr) addClock(fresh);
        else AddSpecField(fresh, specs[static_cast<std::size_t>(f->feld.inhNr - 1)], f->feld.inhNr);
    }
    ExpectPrintsAsBuiltAfresh(kept, fresh, 500);
}

TEST_F(LayCoreRenderTest, CompactionOfEmptyShrinkingAndGrowingFields) {
    // Three clusters 20 rows apart; each test changes the middle one.
    const struct {
        const char* name;
        TYlayAttr attr;
        const char* text;
        int shift;  // where the third cluster moves (down positive)
    } cases[] = {
        {"empty text vanishes with its gap", LAY_ATTR_EMPTY, "", -(30 + 20)},
        {"EMPTY keeps its rectangle", LAY_ATTR_EMPTY, "a", 0},
        {"AUTO shrinks to one line", LAY_ATTR_AUTO, "a", -20},
        {"GROW never shrinks", LAY_ATTR_GROW, "a", 0},
        {"AUTO grows by two lines", LAY_ATTR_AUTO, "a\nb\nc\nd\ne", 20},
        {"GROW grows by two lines", LAY_ATTR_GROW, "a\nb\nc\nd\ne", 20},
    };
    for (const auto& c : cases) {
        TestLayout t(100, 200, LAY_LATTR_COMPACTV);
        Bars(t, {0, 0, 100, 20}, LAY_ATTR_FIX, "x\ny", 1);
        Bars(t, {0, 40, 100, 70}, c.attr, c.text, 2);  // three lines of room
        Bars(t, {0, 90, 100, 100}, LAY_ATTR_FIX, "z", 3);
        BandLog log;
        ASSERT_EQ(LayRender(t.lay, LAY_GEN, log.Value(), &BandLog::Callback), 0) << c.name;
        const auto third = InkRows(t, 0, 100);
        EXPECT_EQ(third.second, 97 + c.shift) << c.name;  // last bar of the third cluster
        EXPECT_EQ(t.lay->maxBottom, 100 + c.shift) << c.name;
        int rows = 0;
        for (const auto& b : log.bands) rows += b.rect.bottom - b.rect.top;
        EXPECT_GE(rows, t.lay->maxBottom) << c.name;
    }
}

TEST_F(LayCoreRenderTest, PicturesGrowByTheirNewHeightLessTheOld) {
    // A 20-row picture field followed by a bar 10 rows below it.
    const struct {
        TYlayAttr growth;
        int pictureRows;
        int moved;  // where the bar moves
    } cases[] = {
        {LAY_ATTR_AUTO, 40, 20}, {LAY_ATTR_GROW, 40, 20}, {LAY_ATTR_AUTO, 12, -8}, {LAY_ATTR_GROW, 12, 0},
    };
    for (const auto& c : cases) {
        TestLayout t(100, 200, LAY_LATTR_COMPACTV);
        const auto icon = laycoretest::Icon(std::vector<std::string>(c.pictureRows, std::string(16, '#')));
        TYlayForm* pic = t.Field(LAY_FTYP_PIXEL, {0, 10, 16, 30}, c.growth | LAY_ATTR_STIL1, icon.data(),
                                 static_cast<std::int32_t>(icon.size()), 1);
        Bars(t, {50, 40, 100, 50}, LAY_ATTR_FIX, "z", 2);
        ASSERT_EQ(LayRender(t.lay, LAY_GEN, 0, nullptr), 0);
        EXPECT_EQ(InkRows(t, 0, 16).first, 10);
        EXPECT_EQ(InkRows(t, 0, 16).second, 9 + c.pictureRows);
        EXPECT_EQ(InkRows(t, 50, 100).first, 40 + c.moved) << c.growth << " " << c.pictureRows;
        EXPECT_EQ(pic->coor, c.moved);
        EXPECT_EQ(pic->feld.feldRect.bottom, 30);  // the record keeps its own rectangle
    }
}

TEST_F(LayCoreRenderTest, GrowingBarcodeAndOneThatCannotFit) {
    laycoretest::TestCode ean("4006381333931", CODE_TYPE_EAN13, 2, 0);
    TYcodeBlk& blk = ean.blk;
    for (const int height : {50, 150}) {
        TestLayout t(300, 200, LAY_LATTR_COMPACTV, 120);
        blk.codeHeight = static_cast<std::uint16_t>(height);
        TYlayForm* code = t.Field(LAY_FTYP_CODE, {0, 10, 300, 20}, LAY_ATTR_AUTO | LAY_ATTR_MEM, nullptr, -1, 1);
        ASSERT_EQ(LayFeldDataPut(code, -1, &blk), 0);
        Bars(t, {0, 30, 300, 40}, LAY_ATTR_FIX, "z", 2);
        const KelErr err = LayRender(t.lay, LAY_GEN, 0, nullptr);
        if (height == 150) {
            EXPECT_EQ(err, LAY_ERR_NOT_IN_BUFFER);  // taller than the band buffer
            continue;
        }
        ASSERT_EQ(err, 0);
        const int symbol = static_cast<const TYcodeBlk*>(LayFeldDataGet(code))->codeInfo.codeHoehe;
        EXPECT_GT(symbol, 50);
        EXPECT_EQ(code->coor, symbol - 10);
        EXPECT_EQ(InkRows(t, 0, 300).second, 37 + symbol - 10);  // the bar below moved by the growth
    }
}

TEST_F(LayCoreRenderTest, PlainRenderByMode) {
    TestLayout t(64, 32);
    TYlayForm* a = t.Field(LAY_FTYP_RECT, {0, 0, 8, 8}, 0, nullptr, -1, 1);
    TYlayForm* b = t.Field(LAY_FTYP_RECT, {16, 0, 24, 8}, 0, nullptr, -1, 2);
    b->feld.fstat = LAY_FSTAT_MODIFALL;  // only for LAY_GEN
    BandLog log;
    ASSERT_EQ(LayRender(t.lay, LAY_MOD, log.Value(), &BandLog::Callback), 0);
    EXPECT_TRUE(t.Pixel(2, 2));
    EXPECT_FALSE(t.Pixel(18, 2));
    EXPECT_EQ(a->feld.fstat & (LAY_FSTAT_MODIF | LAY_FSTAT_INV), 0);
    EXPECT_EQ(a->coor, 0);              // drawn
    EXPECT_EQ(b->coor, LAY_COOR_NONE);  // not drawn: no compact coordinates
    ASSERT_EQ(log.bands.size(), 1u);
    EXPECT_EQ(log.bands[0].rect.bottom, 32);
    // An immediate second LAY_MOD render draws nothing (the buffer is not cleared in LAY_MOD).
    std::memset(t.Bits().baseAddr, 0, static_cast<std::size_t>(t.Bits().rowBytes) * 32);
    ASSERT_EQ(LayRender(t.lay, LAY_MOD, log.Value(), &BandLog::Callback), 0);
    EXPECT_EQ(t.Ink(), 0);
    ASSERT_EQ(LayRender(t.lay, LAY_GEN, log.Value(), &BandLog::Callback), 0);
    EXPECT_TRUE(t.Pixel(2, 2));
    EXPECT_TRUE(t.Pixel(18, 2));
    EXPECT_EQ(t.lay->varBlk, nullptr);  // released after each render
}

namespace callbackcase {
int g_calls = 0;
KelErr g_answer = 0;
TYlayCb g_last{};
KelErr Record(int kind, TYlayCb* rec) {
    ++g_calls;
    EXPECT_EQ(kind, LAY_CB_ERROR);
    g_last = *rec;
    return g_answer;
}
}  // namespace callbackcase

TEST_F(LayCoreRenderTest, FieldErrorsGoToTheLayoutCallback) {
    for (const bool compact : {false, true}) {
        for (const KelErr answer : {KelErr{0}, KelErr{4299}}) {
            TestLayout t(64, 64, compact ? LAY_LATTR_COMPACTV : 0);
            TYlayForm* bad = t.Field(LAY_FTYP_RECT, {0, 0, 8, 8}, LAY_ATTR_FIX, nullptr, -1, 7);
            bad->Show = &FailingHandler;
            t.Field(LAY_FTYP_RECT, {0, 20, 8, 28}, LAY_ATTR_FIX, nullptr, -1, 8);
            callbackcase::g_calls = 0;
            callbackcase::g_answer = answer;
            LayCallbackSet(&callbackcase::Record);
            BandLog log;
            EXPECT_EQ(LayRender(t.lay, LAY_GEN, log.Value(), &BandLog::Callback), answer) << compact;
            EXPECT_EQ(callbackcase::g_calls, 1);
            EXPECT_EQ(callbackcase::g_last.code, 4299);
            EXPECT_EQ(callbackcase::g_last.field, bad);
            EXPECT_EQ(callbackcase::g_last.layout, t.lay);
            EXPECT_EQ(t.Pixel(2, 22), answer == 0) << compact;  // the next field is drawn only when answered 0
            EXPECT_EQ(log.bands.empty(), answer != 0) << compact;
            LayCallbackSet(nullptr);
            // Without a layout callback the first field error stops the render.
            log.bands.clear();
            EXPECT_EQ(LayRender(t.lay, LAY_GEN, log.Value(), &BandLog::Callback), 4299);
            EXPECT_TRUE(log.bands.empty());
        }
    }
}

TEST_F(LayCoreRenderTest, BandsMakeTheSameImageAsOnePass) {
    // A tall receipt-like compact layout: 30 clusters of bars and rules.
    TestLayout t(576, 1200, LAY_LATTR_COMPACTV);
    for (int i = 0; i < 30; ++i) {
        const auto top = static_cast<std::int16_t>(10 + 36 * i);
        Bars(t, {8, top, static_cast<std::int16_t>(200 + 8 * i), static_cast<std::int16_t>(top + 20)},
             i % 3 == 0 ? LAY_ATTR_AUTO : LAY_ATTR_FIX, i % 3 == 0 ? "a\nb\nc" : "a\nb", static_cast<std::int16_t>(i));
        t.Field(LAY_FTYP_RECT, {300, top, static_cast<std::int16_t>(301 + i), static_cast<std::int16_t>(top + 6)},
                LAY_ATTR_FIX, nullptr, -1, static_cast<std::int16_t>(100 + i));
    }
    BandLog log;
    ASSERT_EQ(LayRender(t.lay, LAY_GEN, log.Value(), &BandLog::Callback), 0);
    ASSERT_GT(log.bands.size(), 5u);
    int next = 0;
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < log.bands.size(); ++i) {
        const TYlayBand& b = log.bands[i];
        EXPECT_EQ(b.rect.top, next) << i;  // in order, each row once
        EXPECT_GT(b.rect.bottom, b.rect.top) << i;
        EXPECT_EQ(b.rect.left, 0);
        EXPECT_EQ(b.rect.right, 576);
        EXPECT_EQ(b.rowBytes, t.Bits().rowBytes);
        EXPECT_EQ(b.rowPtr, t.Bits().baseAddr + b.rect.top * b.rowBytes);
        EXPECT_EQ(b.flags, t.lay->port.device->flags);
        next = b.rect.bottom;
        joined.insert(joined.end(), log.rows[i].begin(), log.rows[i].end());
    }
    EXPECT_GE(next, t.lay->maxBottom);
    // The whole image of the one render, rows as the buffer holds them.
    EXPECT_EQ(joined, t.Rows8(0, next));
    EXPECT_GT(t.Ink(0, next), 1000);
    // A band callback error ends the hand-out and is the render's result.
    BandLog failing;
    failing.answer = 4242;
    EXPECT_EQ(LayRender(t.lay, LAY_GEN, failing.Value(), &BandLog::Callback), 4242);
    EXPECT_EQ(failing.bands.size(), 1u);
}

TEST_F(LayCoreRenderTest, BandBufferEdges) {
    TestLayout t(64, 100, LAY_LATTR_COMPACTV, 50);  // the device holds 50 rows only
    TYlayVarBlk* vb = LayVarBlkAlloc(t.lay, LAY_GEN);
    ASSERT_NE(vb, nullptr);
    EXPECT_EQ(vb->dBottom, 50);
    EXPECT_EQ(vb->mask, 12);
    EXPECT_EQ(LayVarBlkGet(t.lay), vb);
    std::memset(t.Bits().baseAddr, 0xFF, static_cast<std::size_t>(t.Bits().rowBytes) * 50);
    ASSERT_EQ(LayBspGet(t.lay, 20), 0);
    EXPECT_EQ(vb->wBottom, 20);
    EXPECT_FALSE(t.Pixel(0, 19));  // cleared
    EXPECT_TRUE(t.Pixel(0, 20));
    ASSERT_EQ(LayBspGet(t.lay, 10), 0);  // above wBottom: nothing
    EXPECT_EQ(vb->wBottom, 20);
    EXPECT_EQ(LayBspGet(t.lay, 60), LAY_ERR_BUFFER);  // the buffer can never hold it
    BandLog log;
    vb->callback = &BandLog::Callback;
    vb->value = log.Value();
    EXPECT_EQ(LayBlkPut(t.lay), 0);
    EXPECT_EQ(LayBlkPut(t.lay), 0);
    EXPECT_EQ(log.bands.size(), 1u);  // twice in a row: one band
    LayVarBlkFree(vb, t.lay);
    EXPECT_EQ(LayVarBlkGet(t.lay), nullptr);
    // The render reports the oversized content through the layout callback.
    t.Field(LAY_FTYP_RECT, {0, 0, 10, 80}, LAY_ATTR_FIX);
    EXPECT_EQ(LayRender(t.lay, LAY_GEN, 0, nullptr), LAY_ERR_BUFFER);
}

TEST_F(LayCoreRenderTest, RotatedLayoutTurnsItsOneBand) {
    for (const bool compact : {false, true}) {
        TestLayout t(64, 40, LAY_LATTR_ROTATE | (compact ? LAY_LATTR_COMPACTV : 0));
        t.Field(LAY_FTYP_RECT, {0, 0, 8, 4}, LAY_ATTR_FIX);
        t.Field(LAY_FTYP_RECT, {0, 20, 4, 40}, LAY_ATTR_FIX);
        BandLog log;
        ASSERT_EQ(LayRender(t.lay, LAY_GEN, log.Value(), &BandLog::Callback), 0);
        ASSERT_EQ(log.bands.size(), 1u) << compact;
        EXPECT_EQ(log.bands[0].rect.bottom, 40);
        // Half a turn: the top-left bar now ends the band at the bottom right.
        EXPECT_TRUE(t.Pixel(63, 39) && t.Pixel(56, 36) && !t.Pixel(55, 36)) << compact;
        EXPECT_TRUE(t.Pixel(63, 0) && !t.Pixel(0, 0)) << compact;
    }
}

TEST_F(LayCoreRenderTest, LayoutCallbackThatIsItselfAnswersTheCode) {
    TYlayCb rec{4217, nullptr, nullptr, "f", 1, "fn"};
    LayCallbackSet(&LayCallback);
    EXPECT_EQ(LayCallback(LAY_CB_ERROR, &rec), 4217);
    LayCallbackSet(nullptr);
    EXPECT_EQ(LayCallback(LAY_CB_ERROR, &rec), 4217);
    EXPECT_EQ(LayCallback(LAY_CB_ERROR, nullptr), 0);
}

// The trace switches write their lines through the trace; the memory and time
// traces leave the image alone, while the info and render traces add their
// debug marks (field frames, dotted lines at the bottoms) to it.
TEST_F(LayCoreRenderTest, TraceSwitchesAndTheirDebugMarks) {
    struct Case {
        const char* name;
        int* flags[2];
        bool marks;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"none", {nullptr, nullptr}, false, {}},
        {"mem+time", {&g_LayTraceMem, &g_LayTraceTime}, false, {"LayVarBlkAlloc(TYlayVarBlk): MemCalloc("}},
        {"info", {&g_LayTraceInfo, nullptr}, true,
         {"COMPACTV= Y", " cCnt       = 1", " aBottom    = 40 (orig)", "top corr(3): ", " middle corr(2)= -20",
          "maxBottom=", "New list:", "LayVarBlkAlloc(TYlayVarBlk): MemCalloc("}},
        {"render", {&g_LayTraceRender, nullptr}, true, {"Render[2]:  30 ...  60 ( 20)", " korrGesamt = "}},
    };
    std::vector<std::uint8_t> plain;
    for (const Case& c : cases) {
        TestLayout t(96, 120, LAY_LATTR_COMPACTV);
        Bars(t, {0, 0, 96, 20}, LAY_ATTR_FIX | LAY_ATTR_E1, "x\ny", 1);
        Bars(t, {0, 30, 96, 40}, LAY_ATTR_AUTO | LAY_ATTR_G1, "a\nb\nc", 2);
        Bars(t, {0, 50, 96, 60}, LAY_ATTR_EMPTY, "", 3);
        t.Field(LAY_FTYP_RECT, {0, 70, 96, 80}, LAY_ATTR_FIX | LAY_ATTR_X, nullptr, -1, 4);
        KelErr err;
        std::string out;
        {
            laycoretest::TraceLines trace;
            for (int* f : c.flags)
                if (f != nullptr) *f = 2;
            err = LayRender(t.lay, LAY_GEN, 0, nullptr);
            g_LayTraceInfo = g_LayTraceRender = g_LayTraceMem = g_LayTraceTime = 0;
            out = trace.All();
        }
        ASSERT_EQ(err, 0) << c.name;
        for (const auto& w : c.want) { EXPECT_NE(out.find(w), std::string::npos) << c.name << ": " << w; }
        if (c.want.empty()) { EXPECT_EQ(out.find("COMPACTV="), std::string::npos) << c.name; }
        const std::vector<std::uint8_t> image = t.Rows8(0, 100);
        if (plain.empty()) {
            plain = image;
            // The grown field is drawn over rows 30..60: nothing marks its bottom.
            EXPECT_FALSE(t.Pixel(1, 60) || t.Pixel(4, 60)) << c.name;
            continue;
        }
        EXPECT_EQ(image != plain, c.marks) << c.name;
        if (c.marks) {
            // The grown field (drawn 30..60) is framed, a dotted line marks its
            // new bottom, and one its bottom before the growth.
            EXPECT_TRUE(t.Pixel(95, 59) && t.Pixel(1, 59)) << c.name;
            EXPECT_TRUE(t.Pixel(0, 60) && t.Pixel(1, 60) && !t.Pixel(2, 60) && t.Pixel(4, 60)) << c.name;
            EXPECT_TRUE(t.Pixel(0, 40) && t.Pixel(1, 40) && t.Pixel(4, 40) && t.Pixel(5, 40)) << c.name;
            EXPECT_NE(t.Rows8(40, 41), std::vector<std::uint8_t>(plain.begin() + 40 * t.Bits().rowBytes,
                                                                  plain.begin() + 41 * t.Bits().rowBytes))
                << c.name;
        }
    }
}

TEST_F(LayCoreRenderTest, DumpsStayInTheDumpFolder) {
    TestLayout t(40, 20, 0, 0, 3);
    t.Field(LAY_FTYP_RECT, {0, 0, 10, 10});
    ASSERT_EQ(LayRender(t.lay, LAY_GEN, 0, nullptr), 0);
    const std::string dumps = laycoretest::DumpDir();
    ASSERT_EQ(LaySave(t.lay, ""), 0);
    struct stat st{};
    ASSERT_EQ(stat((dumps + "/layout_00003.bmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 62 + 8 * 20);
    // A link planted under a dump name is not followed, and names with folders are refused.
    const std::string target = laycoretest::TempDir() + "/victim.txt";
    FILE* v = std::fopen(target.c_str(), "w");
    std::fputs("keep", v);
    std::fclose(v);
    ASSERT_EQ(symlink(target.c_str(), (dumps + "/trap.bmp").c_str()), 0);
    EXPECT_NE(LaySave(t.lay, "trap.bmp"), 0);
    EXPECT_NE(LaySave(t.lay, "../escape.bmp"), 0);
    EXPECT_NE(LaySave(t.lay, "/tmp/abs.bmp"), 0);
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_NE(stat((laycoretest::TempDir() + "/escape.bmp").c_str(), &st), 0);
    // Band dumps with the save switch: "b%04x_%03d_%03d.bmp".
    g_LayTraceSave = 1;
    ASSERT_EQ(LayRender(t.lay, LAY_GEN, 0, nullptr), 0);
    g_LayTraceSave = 0;
    bool found = false;
    if (DIR* d = opendir(dumps.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            found |= n.size() == 17 && n.rfind("b0003_", 0) == 0 && n.substr(13) == ".bmp";
        }
        closedir(d);
    }
    EXPECT_TRUE(found);
}

// The names in a folder, sorted.
std::set<std::string> NamesIn(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

TEST_F(LayCoreRenderTest, NumberedDumpsOfALaterProcessKeepTheEarlierOnes) {
    const std::string folder = laycoretest::TempDir() + "/numbered";
    ASSERT_EQ(mkdir(folder.c_str(), 0750), 0);
    setenv("KOV_DUMP_DIR", folder.c_str(), 1);
    // Saving dumps and the dump folder end with the test, whichever assertion ends it.
    struct Restore {
        ~Restore() {
            g_LayTraceSave = 0;
            setenv("KOV_DUMP_DIR", laycoretest::DumpDir().c_str(), 1);
        }
    } restore;
    TestLayout t(40, 20, 0, 0, 3);
    t.Field(LAY_FTYP_RECT, {0, 0, 10, 10});
    g_LayTraceSave = 1;
    // An earlier process renders with the render number this one uses next:
    // both write the same band and layout dump names.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(LayRender(t.lay, LAY_GEN, 0, nullptr) == 0 ? 0 : 1);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::set<std::string> earlier = NamesIn(folder);
    std::string band;
    for (const std::string& n : earlier)
        if (n.rfind("b0003_", 0) == 0) band = n;
    ASSERT_EQ(band.size(), 17u) << "one band dump, b%04x_%03d_%03d.bmp";
    ASSERT_EQ(band.substr(10), "000.bmp");
    // grdev_00003.bmp is the device's own dump, named by the device alone.
    ASSERT_EQ(earlier, (std::set<std::string>{band, "grdev_00003.bmp", "l000.bmp"}));
    std::ifstream in(folder + "/" + band, std::ios::binary);
    const std::string earlierBand((std::istreambuf_iterator<char>(in)), {});
    // A bitmap planted under this process's next band name.
    const std::string planted = band.substr(0, 10) + "001.bmp";
    std::ofstream(folder + "/" + planted, std::ios::binary) << "BM planted";
    ASSERT_EQ(LayRender(t.lay, LAY_GEN, 0, nullptr), 0);
    const std::string later = band.substr(0, 10) + "002.bmp";
    EXPECT_EQ(NamesIn(folder), (std::set<std::string>{band, planted, later, "grdev_00003.bmp", "l000.bmp", "l001.bmp"}));
    std::ifstream back(folder + "/" + band, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(back)), {}), earlierBand);
    std::ifstream kept(folder + "/" + planted, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "BM planted");
    // A restart: the numbers start again past the highest in the folder.
    GrDumpNumbersForget();
    ASSERT_EQ(LayRender(t.lay, LAY_GEN, 0, nullptr), 0);
    EXPECT_EQ(NamesIn(folder).count("l002.bmp"), 1u);
    EXPECT_EQ(NamesIn(folder).size(), 8u) << "a band and a layout dump of their own";
}

}  // namespace
