// Debug aids read back through the trace: the field-list dump around the
// cluster rebuild, the cluster figures of a compact render, the error record
// of the layout callback, and the names the dumps print.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel/lay/lay.h"
#include "kel/lay/tests/lay_core_test_util.h"

namespace {

using laycoretest::LayFixture;
using laycoretest::TestLayout;
using laycoretest::TraceLines;

// Turns on a global trace switch, calls into the layout code and compares the lines a TraceLines
// object has caught with the expected text. The capture has to exist and the switch has to be on
// before the call whose output is wanted. Lines are picked by their prefix and keep the order of
// the trace, so a test can check their number and sequence as well as their wording. The name
// function is tested without the trace, through the buffer it fills.
class LayCoreDebugTest : public LayFixture {
protected:
    // A failed ASSERT leaves a test before it can switch the trace off again; clearing both
    // globals here keeps that from reaching the next test.
    void TearDown() override {
        g_LayTraceInfo = g_LayTraceRender = 0;
        LayFixture::TearDown();
    }
};

TEST_F(LayCoreDebugTest, FieldListBeforeAndAfterTheClusterRebuild) {
    // Unsorted layout: the rebuild sorts the fields by their top.
    TestLayout t(100, 200, LAY_LATTR_COMPACTV | LAY_ATTR_NOSORT);
    t.Field(LAY_FTYP_RECT, {0, 50, 10, 60}, LAY_ATTR_GROW | LAY_ATTR_E1, nullptr, -1, 7);
    TYlayForm* line = t.Field(LAY_FTYP_LINE, {0, 0, 10, 20}, LAY_ATTR_FIX | LAY_ATTR_LAGE90, nullptr, -1, 3);
    // Overwrites the whole status, so the active bit goes too: this field's dump line has no "A"
    // after its kind, while the other two show one.
    line->feld.fstat = LAY_FSTAT_INV | LAY_FSTAT_DISABLE;  // not active
    TYlayForm* odd = t.Field(3, {20, 10, 30, 40}, LAY_ATTR_AUTO | LAY_ATTR_G1 | LAY_ATTR_MEM, nullptr, -1, 9);
    (void)odd;

    TraceLines trace;
    g_LayTraceRender = 1;
    ASSERT_EQ(LayCluster(t.lay), 0);
    g_LayTraceRender = 0;
    // Asks for another rebuild with the switch off. The six FELD lines counted below, three before
    // and three after the first rebuild, then show that this second call printed none.
    t.lay->layStat |= LAY_STAT_RECLUSTER;
    ASSERT_EQ(LayCluster(t.lay), 0);  // no dump without a switch

    const std::vector<std::string> feld = trace.Starting("FELD: ");
    ASSERT_EQ(feld.size(), 6u);
    const std::vector<std::string> titles = {trace.Starting("Layout:").size() == 1 ? "ok" : "missing",
                                             trace.Starting("New list:").size() == 1 ? "ok" : "missing"};
    EXPECT_EQ(titles, (std::vector<std::string>{"ok", "ok"}));
    EXPECT_TRUE(trace.Has(" feldAnz=3 LAGE=0 CSTIL=NO STIL=0 COMPACTV=YES COMPACTH=NO NOSORT=YES\n"));
    // Old order 7, 3, 9: 7 starts cluster 1, 3 and 9 overlap in cluster 2; the
    // new order is by top: 3, 9, 7.
    const char* const order[6] = {"FELD: 7 ", "FELD: 3 ", "FELD: 9 ", "FELD: 3 ", "FELD: 9 ", "FELD: 7 "};
    // rfind from position 0 can match only at the start, so this is a prefix test; the blank after
    // the number keeps 7 from matching 70.
    for (int i = 0; i < 6; ++i) { EXPECT_EQ(feld[i].rfind(order[i], 0), 0u) << feld[i]; }
    struct Want {
        // Refers into feld, which outlives the table.
        const std::string& line;
        std::vector<std::string> parts;
    };
    // The cluster number is 0 in the list before the rebuild (feld[0]) and 1 for the same field
    // afterwards (feld[5]). Clusters keep the numbers given in the old order, so the sorted list
    // reads 2, 2, 1.
    const Want wants[] = {
        {feld[3], {"LINE       - FIX      0,   0 ...   10,  20 cl=2", "LAGE90 LEFT FIX ", "fstat=0x12 INV DISABLE \n"}},
        {feld[4], {"???        A AUTO    20,  10 ...   30,  40 cl=2", "G1 AUTO MEM ", "MODIF MODIFALL "}},
        {feld[5], {"RECT       A GROW     0,  50 ...   10,  60 cl=1", "attr=0x00740000 LAGE0 LEFT E1 GROW "}},
        {feld[0], {"RECT       A GROW     0,  50 ...   10,  60 cl=0"}},
    };
    for (const Want& w : wants)
        for (const auto& part : w.parts) { EXPECT_NE(w.line.find(part), std::string::npos) << w.line << " / " << part; }
}

TEST_F(LayCoreDebugTest, ClusterFiguresOfACompactRender) {
    TestLayout t(64, 120, LAY_LATTR_COMPACTV);
    t.Field(LAY_FTYP_RECT, {0, 0, 64, 10}, LAY_ATTR_FIX, nullptr, -1, 1);
    t.Field(LAY_FTYP_TEXT, {0, 20, 64, 30}, LAY_ATTR_EMPTY, "", -1, 2);   // nothing to print
    t.Field(LAY_FTYP_RECT, {0, 40, 64, 50}, LAY_ATTR_FIX, nullptr, -1, 3);
    // Starts at 45, above the bottom of field 3 at 50, so both share the third cluster: two
    // fields, from 40 to 55.
    t.Field(LAY_FTYP_RECT, {10, 45, 20, 55}, LAY_ATTR_FIX, nullptr, -1, 4);
    TraceLines trace;
    g_LayTraceInfo = 1;
    ASSERT_EQ(LayRender(t.lay, LAY_GEN, 0, nullptr), 0);
    // One block of figures per cluster, in cluster order.
    struct Figure {
        const char* prefix;
        std::vector<std::string> values;
    };
    // The empty second cluster has no field to print (aCnt 0). Its height of 10 and one gap of 10
    // are taken out, which brings korrGesamt to 20 by the third cluster.
    const Figure figures[] = {
        {" cTop       = ", {"0 (orig)\n", "20 (orig)\n", "40 (orig)\n"}},
        {" cBottom    = ", {"10 (orig)\n", "30 (orig)\n", "55 (orig)\n"}},
        {" cCnt       = ", {"1\n", "1\n", "2\n"}},
        {" cNext      = ", {"10 \n", "10 \n", "0 \n"}},
        {" aCnt       = ", {"1\n", "0\n", "2\n"}},
        {" tKorr      = ", {"0\n", "10\n", "0\n"}},
        {" bKorr      = ", {"0\n", "10\n", "0\n"}},
        {" korrGesamt = ", {"0\n", "10\n", "20\n"}},
        {"top corr(", {"1): 0\n", "2): 10\n", "3): 0\n"}},
        {"bottom corr(", {"1): 0\n", "2): 0\n", "3): 10\n"}},
    };
    for (const Figure& f : figures) {
        const auto lines = trace.Starting(f.prefix);
        // Has to stop the test on a mismatch, since the loop below uses the number of lines to
        // index the values.
        ASSERT_EQ(lines.size(), f.values.size()) << f.prefix;
        for (std::size_t i = 0; i < lines.size(); ++i) { EXPECT_EQ(lines[i], f.prefix + f.values[i]); }
    }
    // The lowest original bottom less the total correction: 55 - 20 = 35.
    EXPECT_EQ(t.lay->maxBottom, 35);
    EXPECT_TRUE(trace.Has("maxBottom=35\n"));
}

TEST_F(LayCoreDebugTest, ErrorRecordOfTheLayoutCallback) {
    TestLayout t(40, 40);
    TYlayForm* f = t.Field(LAY_FTYP_RECT, {0, 0, 10, 10}, 0, nullptr, -1, 42);
    TYlayCb rec{4299, t.lay, f, "lay_x.cpp", 1368, "LayRender"};
    {
        // The inner block ends this capture before the next one begins. Without the switch the
        // callback still returns the record's error but prints nothing.
        TraceLines quiet;
        EXPECT_EQ(LayCallback(LAY_CB_ERROR, &rec), 4299);
        EXPECT_TRUE(quiet.Starting(" err").empty());
    }
    TraceLines trace;
    g_LayTraceInfo = 1;
    EXPECT_EQ(LayCallback(LAY_CB_ERROR, &rec), 4299);
    const std::vector<std::string> want = {" err       = 0x10cb 4299\n", " inhNr     = 42\n", " file      = lay_x.cpp\n",
                                           " line      = 1368\n", " fkt       = LayRender\n"};
    for (const auto& w : want) { EXPECT_TRUE(trace.Has(w)) << w; }
    // Handles are addresses that differ from run to run, so only the prefix is compared.
    EXPECT_EQ(trace.Starting(" layHdl    = 0x").size(), 1u);
    EXPECT_EQ(trace.Starting(" feldHdl   = 0x").size(), 1u);
    EXPECT_EQ(LayCallback(2, &rec), 4299);  // other kinds print nothing
    EXPECT_EQ(trace.Starting(" err").size(), 1u);
}

TEST_F(LayCoreDebugTest, NamesTheDumpsPrint) {
    struct Case {
        TYlayAttr attr;
        const char* layout;
    };
    // COMPACTH=YES is expected where COMPACTV and LAY_LATTR_NOCORR are both set; the rebuild test
    // sets only COMPACTV of the two and expects NO.
    const Case cases[] = {
        {0, "LAGE=0 CSTIL=NO STIL=0 COMPACTV=NO COMPACTH=NO NOSORT=NO"},
        {LAY_ATTR_LAGE270 | LAY_ATTR_CSTIL | (5u << LAY_ATTR_STIL_SHIFT) | LAY_LATTR_COMPACTV | LAY_LATTR_NOCORR |
             LAY_ATTR_NOSORT,
         "LAGE=3 CSTIL=YES STIL=5 COMPACTV=YES COMPACTH=YES NOSORT=YES"},
    };
    for (const Case& c : cases) {
        char out[128];
        LayLattrName(c.attr, out, sizeof out);
        EXPECT_STREQ(out, c.layout);
    }
    // Room for seven characters and the terminator, which is just "LAGE=0 ".
    char small[8];
    LayLattrName(0, small, sizeof small);
    EXPECT_STREQ(small, "LAGE=0 ");  // cut, terminated
    EXPECT_EQ(LayFeldListDump(nullptr, "x"), LAY_ERR_NULL);
}

}  // namespace
