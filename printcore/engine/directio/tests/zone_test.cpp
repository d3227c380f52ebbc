// The legal-metrology zone checks on XML layout files: field-id lists, the
// strict corner test, the check load with its path rules, the calibration
// zone (fields inside, outside and covering each other), the head zone, and
// the check of an instance's current label with its font heights.
#include <sys/stat.h>

#include "printcore/engine/convert/font_state.h"
#include "printcore/engine/directio/tests/directio_test_env.h"

namespace zone_test {

using namespace directio_test;

using ZoneTest = DirectIOTest;

// The zone of most layouts here: 10..60 mm in both directions.
constexpr int kZoneLeft = 10000, kZoneTop = 20000, kZoneSize = 50000;

// By default the zone covers 10000..60000 across and 20000..70000 down. Another top moves it
// vertically without changing its size, which the head-zone cases use to bring it near the head
// range.
FieldSpec Zone(int top = kZoneTop) { return {239, kRect, kZoneLeft, top, kZoneSize, kZoneSize}; }
// A text field whose corners all lie inset micrometres inside the zone.
FieldSpec InsideZone(int id, int inset, int type = kTextField) {
    // Taking the inset off twice keeps the field centred: 1000 gives 11000..59000 across and
    // 21000..69000 down. An inset of 250 or less would fail the strict corner test. The text
    // reaches the file for the two text types; LayoutXml leaves it out for a rectangle.
    return {id,    type, kZoneLeft + inset, kZoneTop + inset, kZoneSize - 2 * inset, kZoneSize - 2 * inset,
            "1,99"};
}

// Parsing works through the list from the left, so a bad item costs itself and what follows it,
// but not the ids already taken.
TEST_F(ZoneTest, FieldListsTakeDecimalIdsAndStopAtTheFirstBadItem) {
    struct Case {
        const char* list;
        std::int32_t result;
        const char* kept;
    };
    // Empty items are skipped and the ids come back in ascending order, so ",7,,3," reads back as
    // "3,7". The largest id is 4294967295, the top of 32 unsigned bits; one more is refused rather
    // than wrapped to 0. A blank after a comma makes the item bad.
    for (const Case& c : std::vector<Case>{
             {"1,5,x", 111, "1,5"},
             {"", 0, ""},
             {",7,,3,", 0, "3,7"},
             {"4294967295", 0, "4294967295"},
             {"4294967296", 111, ""},
             {"2,-1", 111, "2"},
             {"2, 3", 111, "2"},
         }) {
        // Seeding the list with 9 makes a missing clear visible: a leftover 9 would turn up in the
        // ids read back below.
        ASSERT_EQ(SetZoneFields("9"), 0);
        EXPECT_EQ(SetZoneFields(c.list), c.result) << c.list;
        EXPECT_EQ(ZoneFields(), c.kept)
            << c.list << ": the list is emptied first, the ids before a bad one stay";
        // The message quotes the whole list as passed in, not just the item that stopped the
        // parsing.
        if (c.result != 0) {
            EXPECT_EQ(std::string(Text(text_)), std::string("error while parsing fieldlist:") + c.list);
        }
    }

    // An instance's own list needs it opened and claimed; the zone list stays.
    ASSERT_EQ(SetZoneFields("1"), 0);
    // No instance has been opened yet, so this handle refers to nothing and gives 101. The steps
    // below reach 103 for an instance that is open but unclaimed, and 0 once it is claimed.
    std::uint32_t h = 4;
    EXPECT_EQ(PrintcoreSetERFields(&h, "7", text_), 101);
    std::uint32_t opened = 0;
    ASSERT_EQ(PrintcoreOpen("TEST1", &opened, text_), 0);
    EXPECT_EQ(PrintcoreSetERFields(&opened, "7", text_), 103);
    EXPECT_STREQ(Text(text_), "printer not claimed!");
    h = OpenClaim();
    EXPECT_EQ(PrintcoreSetERFields(&h, "7,8", text_), 0);
    // The two lists are separate: the instance now holds 7 and 8 while the zone list still holds
    // the 1 set before.
    EXPECT_STREQ(Text(zone_checks::FieldListText(PrintcoreInstanceAt(h).metrologyFields)), "7,8");
    EXPECT_EQ(ZoneFields(), "1");
    EXPECT_EQ(PrintcoreSetERFields(nullptr, "7", text_), 101)
        << "no handle is no instance, not the zone list";
}

TEST_F(ZoneTest, CornersCountOnlyWhenMoreThan250InsideEveryEdge) {
    // The values are left, top, right and bottom in that order, as the message text at the end of
    // this test confirms.
    const zone_checks::ZoneRect rect{1000, 2000, 9000, 8000};
    struct Case {
        std::int64_t x, y;
        bool inside;
    };
    // A distance of exactly 250 is still outside: 1250 - 1000 = 250 fails and 1251 passes; on the
    // far side 9000 - 8750 = 250 fails and 8749 passes. The coordinates are signed, so a negative
    // one counts as left of the zone.
    for (const Case& c : std::vector<Case>{{1249, 5000, false},
                                           {1250, 5000, false},
                                           {1251, 5000, true},
                                           {8749, 5000, true},
                                           {8750, 5000, false},
                                           {5000, 2250, false},
                                           {5000, 2251, true},
                                           {5000, 7750, false},
                                           {5000, 7749, true},
                                           {-5000, 5000, false}}) {
        // The message starts with known text so that a corner outside can be seen to leave it
        // untouched.
        CQnString message("before");
        EXPECT_EQ(zone_checks::CornerInside(c.x, c.y, rect, message), c.inside) << c.x << "/" << c.y;
        if (!c.inside) {
            EXPECT_STREQ(Text(message), "before");
        }
    }
    // A corner inside appends to the message instead of replacing it, so a caller can add its own
    // words after the corner. The overlap message of the calibration check is built up this way.
    CQnString message("m");
    ASSERT_TRUE(zone_checks::CornerInside(1251, 2251, rect, message));
    EXPECT_STREQ(Text(message), "m corner (1251/2251) is inside rect (t=2000,b=8000,r=9000,l=1000");
}

TEST_F(ZoneTest, TheCheckLoadTakesOnlyAbsolutePathsToRegularFiles) {
    const std::string good = WriteLayout("good.xml", LayoutXml({Zone(), InsideZone(1, 1000)}));
    // The FIELD element is never closed, so the file exists and is readable but is not well-formed
    // XML.
    const std::string broken = WriteLayout("broken.xml", "<LABELFILE><LAYOUT><FIELD TYPE=\"4\"></LAYOUT>");
    fs::create_directories(layouts_ / "folder.xml");
    const std::string fifo = (layouts_ / "fifo.xml").string();
    // Opening a FIFO for reading normally blocks until a writer appears. The loader therefore has
    // to look at the file type before it opens the path, or this test would hang.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = (layouts_ / "missing.xml").string();
    struct Case {
        std::string path;
        std::int32_t result;
        std::string message;
    };
    // The code tells the causes apart: 106 for a path that is relative or names something other
    // than a regular file, 109 for a path where nothing exists, 111 for a file whose content
    // cannot be loaded.
    for (const Case& c : std::vector<Case>{
             {"layouts/good.xml", 106, "Layoutfile has not an absolute path:layouts/good.xml"},
             {layouts_.string() + "/", 106, "Layoutfile is not a file:" + layouts_.string() + "/"},
             {(layouts_ / "folder.xml").string(), 106,
              "Layoutfile is not a file:" + (layouts_ / "folder.xml").string()},
             {fifo, 106, "Layoutfile is not a file:" + fifo},
             {missing, 109, "Layoutfile not found:" + missing},
             {broken, 111, "error loading layout file" + broken},
         }) {
        // Each round first loads a good file, so the cleared record seen afterwards must come from
        // the failing load and not from the round before.
        ASSERT_EQ(LoadForCheck(good), 0);
        ASSERT_EQ(PrintcoreGlobalsGet().zone.zoneFound, 1);
        EXPECT_EQ(LoadForCheck(c.path), c.result) << c.path;
        EXPECT_EQ(std::string(Text(text_)), c.message);
        EXPECT_EQ(PrintcoreGlobalsGet().zone.zoneFound, 0) << "the record of the earlier load is gone";
        EXPECT_EQ(Calibzone(), 109) << c.path;
        EXPECT_EQ(Headzone(), 111) << c.path;
        // This is the text of the Headzone call, as each helper empties text_ before it calls the
        // export.
        EXPECT_STREQ(Text(text_), "no fields to check");
    }
    // The trace carries a different function name from the export that LoadForCheck calls, so a
    // search of the traces has to use this one.
    EXPECT_TRUE(HasTraceStarting("In fkt:PrintcoreLoadLayoutForERCheck: Layoutfile not found:"));
}

TEST_F(ZoneTest, ALayoutWithoutTheZoneIsKeptOnlyWhileTheOnlyAcceptFlagIsClear) {
    const std::string plain =
        WriteLayout("plain.xml", LayoutXml({{1, kTextField, 1000, 20000, 30000, 5000, "12"}}));
    ASSERT_EQ(SetZoneFields("1"), 0);
    // A missing zone is no load error while the flag is clear. It shows up later as 109 from the
    // calibration check, whereas the head-zone check can do without a zone.
    EXPECT_EQ(LoadForCheck(plain), 0);
    EXPECT_EQ(Calibzone(), 109);
    EXPECT_STREQ(Text(text_), "error: calibration zone does not exist");
    EXPECT_TRUE(HasTraceStarting("In fkt:PrintcoreERCheckCurrentLayoutCalibzone: error: calibration zone"));
    EXPECT_EQ(Headzone(), 0) << "the loaded label stays for the head-zone check: " << Text(text_);

    // The argument works both ways: the call stores the value passed in and hands back the one it
    // replaced. Here true goes in and the earlier false comes out.
    bool flag = true;
    EXPECT_EQ(PrintcoreCZOnlyAcceptFilesWithCZone(&flag), 0);
    EXPECT_FALSE(flag) << "the previous value comes back";
    EXPECT_EQ(LoadForCheck(plain), 106);
    EXPECT_STREQ(Text(text_), "field CalibrationZone (id==239) not found");
    EXPECT_EQ(Headzone(), 111) << "the record was reset";
    // The variable still holds the false handed back before, so this call clears the flag again,
    // and the true it returns proves that the first call had stored it.
    EXPECT_EQ(PrintcoreCZOnlyAcceptFilesWithCZone(&flag), 0);
    EXPECT_TRUE(flag);
    EXPECT_EQ(PrintcoreCZOnlyAcceptFilesWithCZone(nullptr), 106);
    EXPECT_EQ(ZoneFields(), "1") << "the fields survive loads and resets";
}

TEST_F(ZoneTest, ListedFieldsPassOnlyWithAllFourCornersStrictlyInsideTheZone) {
    // Both ids are in every layout of the loop, and field 5 is placed to pass each time, so field
    // 1 alone decides the result.
    ASSERT_EQ(SetZoneFields("1,5"), 0);
    struct Case {
        int inset;
        std::int32_t result;
    };
    // Field 1 starts inset micrometres inside the zone's top left corner; field 5
    // lies well inside, apart from it.
    for (const Case& c : std::vector<Case>{{249, 111}, {250, 111}, {251, 0}, {-100, 111}}) {
        const std::string file = WriteLayout(
            "edge.xml",
            LayoutXml({Zone(),
                       {1, kTextField, kZoneLeft + c.inset, kZoneTop + c.inset, 10000, 10000, "1,99"},
                       {5, kSimpleText, kZoneLeft + 30000, kZoneTop + 30000, 10000, 10000, "2"}}));
        // A badly placed field does not stop the load; the verdict comes from Calibzone. At an
        // inset of 250 the bottom right corner of field 1, at 20250/30250, is well inside, yet the
        // field fails because its other three corners are exactly 250 from an edge.
        ASSERT_EQ(LoadForCheck(file), 0);
        EXPECT_EQ(Calibzone(), c.result) << c.inset << ": " << Text(text_);
        if (c.result != 0) {
            EXPECT_STREQ(Text(text_),
                         "Calib fields have been specified which are not inside the calib zone: 1");
        }
    }
    // One of the four insets passes, so the success trace must appear once; a failing check must
    // not write it.
    EXPECT_EQ(CountTraces("PrintcoreCZCheckCurrentLayoutCalibzone succeeded"), 1);

    // A listed field that is no text.
    const std::string rect = WriteLayout("rect.xml", LayoutXml({Zone(), InsideZone(1, 1000, kRect)}));
    // The rectangle lies 1000 inside every edge, so its position cannot be the cause; the type
    // alone gives 106 instead of 111.
    ASSERT_EQ(LoadForCheck(rect), 0);
    EXPECT_EQ(Calibzone(), 106);
    EXPECT_STREQ(Text(text_), "failed because of fieldID=1 is not a text or simpletext field");

    // A listed field missing from the layout, and one far outside the zone.
    const std::string apart = WriteLayout(
        "apart.xml", LayoutXml({Zone(), InsideZone(1, 1000), {7, kTextField, 1000, 80000, 5000, 5000, "x"}}));
    ASSERT_EQ(SetZoneFields("1,5,7"), 0);
    ASSERT_EQ(LoadForCheck(apart), 0);
    // Field 1 passes, field 5 is absent and field 7 lies at 1000/80000. The check goes on after
    // the first failure and names both ids in one message, treating an absent field like one
    // outside the zone.
    EXPECT_EQ(Calibzone(), 111);
    EXPECT_STREQ(Text(text_), "Calib fields have been specified which are not inside the calib zone: 5,7");
}

TEST_F(ZoneTest, FieldsInsideTheZoneMustNotCoverEachOther) {
    ASSERT_EQ(SetZoneFields("1"), 0);
    struct Case {
        const char* name;
        std::vector<FieldSpec> fields;
        std::int32_t result;
        const char* messageEnd;
    };
    const FieldSpec listed = InsideZone(1, 10000);  // 20..50 mm across, 30..60 mm down
    // The field named first is the one with a corner inside the other. Field 20 spans 12000..58000
    // by 22000..68000 and has the corners of field 1 in it; field 21 is small and has its own
    // corners in field 1. Both directions must be tested, or one of these cases would slip
    // through. Field 55 has the same rectangle as field 20 and passes only because of its id.
    for (const Case& c : std::vector<Case>{
             {"a rectangle over the listed field",
              {Zone(), listed, InsideZone(20, 2000, kRect)},
              111,
              "PrintcoreERCheckCurrentLayoutCalibzone field 1 overlaps field 20 inside czone "},
             {"a small field on the listed one",
              {Zone(), listed, {21, kRect, 30000, 40000, 2000, 2000}},
              111,
              "PrintcoreERCheckCurrentLayoutCalibzone field 21 overlaps field 1 inside czone "},
             {"side by side", {Zone(), listed, {22, kRect, 11000, 21000, 5000, 5000}}, 0, ""},
             {"reaching in from outside", {Zone(), listed, {23, kRect, 0, 0, 12000, 22000}}, 0, ""},
             {"the zone and field 55 are passed over", {Zone(), listed, InsideZone(55, 2000, kRect)}, 0, ""},
         }) {
        ASSERT_EQ(LoadForCheck(WriteLayout("overlap.xml", LayoutXml(c.fields))), 0) << c.name;
        EXPECT_EQ(Calibzone(), c.result) << c.name << ": " << Text(text_);
        const std::string message = Text(text_);
        if (c.result != 0) {
            // rfind with position 0 can match only at the start, so this tests a prefix. The text
            // comes from CornerInside, which wrote it into the emptied message.
            EXPECT_EQ(message.rfind(" corner (", 0), 0u) << message;
            EXPECT_NE(message.find(c.messageEnd), std::string::npos) << c.name << ": " << message;
        }
    }
    // Field 23 ends at 12000/22000, so one corner is 2000 inside the zone. The trace shows that it
    // was compared with the others and passed for not touching field 1, not for starting outside.
    EXPECT_TRUE(
        HasTraceStarting("PrintcoreCZCheckCurrentLayoutCalibzone adding field 23 to overlapchecklist it "
                         "overlaps czone  corner ("));
}

// With the head length of 9000, a field at 18000 moves to 9000 and passes, while 17999 moves to
// 8999 and fails. The moved position must stay signed: 2000 becomes -7000 and still counts as in
// the range. A zone at 12000 moves to 3000 and fails, one at 30000 moves to 21000 and passes.
// Reversing lifts the range test but not the tests of field type and id.
TEST_F(ZoneTest, TheHeadZoneKeepsListedFieldsAndTheZoneOutOfTheHeadRange) {
    ASSERT_EQ(SetZoneFields("1"), 0);
    struct Case {
        const char* name;
        std::vector<FieldSpec> fields;
        bool reversion;
        std::int32_t result;
        const char* message;
    };
    // Without reversing, the fields move up by the head length (9 mm) first.
    for (const Case& c : std::vector<Case>{
             {"reversing: every field passes", {{1, kTextField, 0, 0, 9000, 9000, "1"}}, true, 0, ""},
             {"clear of the head", {{1, kTextField, 0, 18000, 9000, 5000, "1"}}, false, 0, ""},
             {"just inside it",
              {{1, kTextField, 0, 17999, 9000, 5000, "1"}},
              false,
              111,
              "failed because of fieldID=1 is in head range (y=8999)"},
             {"moved above the label's start",
              {{1, kTextField, 0, 2000, 9000, 5000, "1"}},
              false,
              111,
              "failed because of fieldID=1 is in head range (y=-7000)"},
             {"unlisted fields do not count", {{2, kTextField, 0, 0, 9000, 5000, "1"}}, false, 0, ""},
             {"a listed rectangle",
              {{1, kRect, 0, 40000, 9000, 5000}},
              true,
              106,
              "failed because of fieldID=1 is not a text or simpletext field"},
             {"a zone reaching into the head range",
              {Zone(12000), {1, kTextField, 0, 40000, 9000, 5000, "1"}},
              false,
              111,
              "failed because Eichzone overlaps headzone"},
             {"the same zone while reversing",
              {Zone(12000), {1, kTextField, 0, 40000, 9000, 5000, "1"}},
              true,
              0,
              ""},
             {"a zone clear of it", {Zone(30000), {1, kTextField, 0, 40000, 9000, 5000, "1"}}, false, 0, ""},
             {"an id that is no number",
              {{-3, kRect, 0, 40000, 9000, 5000}},
              true,
              111,
              "failed because of empty field id in string, returning FAILURE"},
         }) {
        // Even the layout with the id -3 loads without error; the id is rejected when the head
        // zone is checked.
        ASSERT_EQ(LoadForCheck(WriteLayout("head.xml", LayoutXml(c.fields, c.reversion))), 0) << c.name;
        // The record stores the opposite of the layout's REVERSION attribute: 0 when the layout
        // reverses, 1 when it does not.
        EXPECT_EQ(PrintcoreGlobalsGet().zone.reversingOff, c.reversion ? 0 : 1);
        EXPECT_EQ(Headzone(), c.result) << c.name << ": " << Text(text_);
        EXPECT_STREQ(Text(text_), c.message) << c.name;
    }
}

TEST_F(ZoneTest, APrintLayoutLoadedAfterTheCheckLoadLeavesTheCheckRecordAlone) {
    ASSERT_EQ(SetZoneFields("1"), 0);
    // Field 1 lies 1000 inside the zone and the layout reverses, so both checks pass before the
    // print load and give a result to compare with.
    const std::string checked = WriteLayout("checked.xml", LayoutXml({Zone(), InsideZone(1, 1000)}));
    ASSERT_EQ(LoadForCheck(checked), 0);
    EXPECT_TRUE(
        HasTraceStarting("Eichzone found in " + checked + " Properties: Reversing on;t:20000;l:10000;"));
    ASSERT_EQ(Calibzone(), 0);
    ASSERT_EQ(Headzone(), 0);

    // The print load of another layout, with a zone of its own and field 1
    // outside it.
    const std::string printed = WriteLayout(
        "printed.xml",
        LayoutXml({{239, kRect, 0, 70000, 5000, 5000}, {1, kTextField, 0, 0, 3000, 3000, "x"}}, false));
    const std::uint32_t h = OpenClaim();
    // DirectIO 4 loads the layout file into the instance, whose zone record is kept apart from the
    // global one. Were the global record overwritten, both later checks would fail: field 1 at 0/0
    // is outside the new zone, and without reversing it is in the head range.
    const Answer load = Dio(h, 4, 0, printed);
    ASSERT_EQ(load.result, 0) << load.string;
    EXPECT_EQ(PrintcoreInstanceAt(h).layoutZone.found, 1);
    EXPECT_EQ(PrintcoreInstanceAt(h).layoutZone.top, 70000);

    const PrintcoreEichzone& zone = PrintcoreGlobalsGet().zone;
    EXPECT_STREQ(Text(zone.layoutPath.GetFullPath()), checked.c_str());
    EXPECT_EQ(zone.top, static_cast<std::uint32_t>(kZoneTop));
    EXPECT_EQ(Calibzone(), 0) << Text(text_);
    EXPECT_EQ(Headzone(), 0) << Text(text_);
}

// The check of an instance's current label (DirectIO 43 and 44).
class InstanceCheckTest : public ZoneTest {
  protected:
    // The handle is kept in h_ for the other helpers, so this must run before Check or Label. A
    // failed ASSERT leaves only this helper, not the test that called it.
    void LoadPrintLayout(const std::vector<FieldSpec>& fields, bool reversion = true) {
        h_ = OpenClaim();
        const Answer load = Dio(h_, 4, 0, WriteLayout("print.xml", LayoutXml(fields, reversion)));
        ASSERT_EQ(load.result, 0) << load.string;
    }
    // The minimum height in micrometres travels in the data argument; the fields to check are
    // those last set through DirectIO 43.
    Answer Check(std::int32_t minimum) { return Dio(h_, 44, minimum); }
    CLabel& Label() { return *PrintcoreInstanceAt(h_).currentLabel; }
    std::uint32_t h_ = 0;
};

TEST_F(InstanceCheckTest, ListedFieldsNeedTheirHeightAndStayOutOfTheHeadRange) {
    LoadPrintLayout({{7, kTextField, 0, 20000, 30000, 5000, "7"},
                     {8, kSimpleText, 0, 30000, 30000, 5000, "^Fn=ArialUnicodeBM_V0_H24;1.99"},
                     {9, kRect, 0, 40000, 30000, 5000}});
    ASSERT_EQ(Dio(h_, 43, 0, "7").result, 0);
    // Setting the measure by hand fixes the height at 1500, so the result does not depend on the
    // font. The minimum is inclusive: 2000 fails and 1500 passes.
    Label().SetFieldAttr(7, LABEL_ATTR_MEASURE, 1500);
    Answer a = Check(2000);
    EXPECT_EQ(a.result, 111);
    EXPECT_EQ(a.string, "RETURN:[111] failed because of fieldID=7 is 1500 um, min is 2000 um");
    EXPECT_TRUE(
        HasTraceStarting("In fkt:PrintcoreERCheckCurrentLayout: failed because of fieldID=7 is 1500 um"));
    EXPECT_EQ(Check(1500).result, 0);
    EXPECT_EQ(CountTraces("PrintcoreERCheckCurrentLayout succeeded"), 1);
    Label().SetFieldAttr(7, LABEL_ATTR_MEASURE, LAYOUT_ATTR_NA);
    EXPECT_EQ(Check(99999).result, 0) << "a field measured as not applicable passes";

    // Heights from the font references of the text: 24 dots at 8 dots per mm.
    ASSERT_EQ(Dio(h_, 43, 0, "8").result, 0);
    // 24 dots / 8 dots per mm = 3 mm, that is 3000 micrometres, so 3000 passes and 3001 fails.
    EXPECT_EQ(Check(3000).result, 0) << Check(3000).string;
    EXPECT_EQ(Check(3001).string, "RETURN:[111] failed because of fieldID=8 is 3000 um, min is 3001 um");

    ASSERT_EQ(Dio(h_, 43, 0, "9").result, 0);
    a = Check(1);
    EXPECT_EQ(a.result, 106);
    EXPECT_EQ(a.string, "RETURN:[106] failed because of fieldID=9 is not a text or simpletext field");

    // An empty string replaces the list instead of leaving it alone; had field 9 stayed listed,
    // the answer would be 106 again.
    ASSERT_EQ(Dio(h_, 43, 0, "").result, 0);
    EXPECT_EQ(Check(99999).result, 0) << "nothing listed passes";
}

TEST_F(InstanceCheckTest, BuiltInFontHeightsAndTextsWithoutAnyHeight) {
    LoadPrintLayout({{7, kTextField, 0, 20000, 30000, 5000, "^3;1.99"},
                     {8, kTextField, 0, 30000, 30000, 5000, "1.99", "9999"}});
    // The expected height is asked for at 8 dots per mm rather than written down. It must not be
    // 0, or the comparisons on either side of it would prove nothing.
    const std::uint32_t font3 = PrintcoreFontHeightInUM(8, 3);
    ASSERT_GT(font3, 0u);
    ASSERT_EQ(Dio(h_, 43, 0, "7").result, 0);
    EXPECT_EQ(Check(static_cast<std::int32_t>(font3)).result, 0);
    EXPECT_EQ(Check(static_cast<std::int32_t>(font3) + 1).result, 111);
    ASSERT_EQ(Dio(h_, 43, 0, "8").result, 0);
    const Answer a = Check(1);
    EXPECT_EQ(a.result, 109) << "a font that is not installed has no height";
    EXPECT_EQ(a.string, "RETURN:[109] failed2, returning NOEXIST");
    // Field 8 is still listed and gave 109 just before, so the negative minimum is refused ahead
    // of any look at the heights.
    EXPECT_EQ(Check(-1).result, 106) << "the minimum is unsigned";
}

TEST_F(InstanceCheckTest, TheHeightOfAPrinterWithoutResolutionIsAFailureNotAHeight) {
    LoadPrintLayout({{7, kTextField, 0, 20000, 30000, 5000, "^3;1.99"}});
    ASSERT_EQ(Dio(h_, 43, 0, "7").result, 0);
    // The resolution changes after the layout is loaded, so the load is not affected and the
    // height lookup of the check is what fails. The answer names that lookup instead of reporting
    // a height below 101.
    kov::lineprn_test::RecordGet(PrintcoreInstanceAt(h_).printerHandle)->kind->resolution = 5;
    const Answer a = Check(101);
    EXPECT_EQ(a.result, 111) << a.string;
    EXPECT_EQ(a.string, "RETURN:[111] GetFontHeightInUMByFontID failed because of PrintcoreGetDotsPerMM");
}

TEST_F(InstanceCheckTest, TheHeadRangeCountsOnlyForLabelsPrintedWithoutReversing) {
    for (const bool reversion : {false, true}) {
        LoadPrintLayout({{7, kTextField, 0, 2000, 30000, 5000, "^3;1"}}, reversion);
        ASSERT_EQ(Dio(h_, 43, 0, "7").result, 0);
        // A minimum of 1 keeps the height from deciding the result. The position is reported as
        // 2000, without the shift by the head length that the head-zone check makes, where the
        // same position reads -7000.
        const Answer a = Check(1);
        EXPECT_EQ(a.result, reversion ? 0 : 111) << a.string;
        if (!reversion) {
            EXPECT_EQ(a.string, "RETURN:[111] failed because of fieldID=7 is in head range (y=2000)");
        }
        // Every round opens and claims an instance of its own, so this one is closed first. The
        // export takes the handle by pointer; the copy keeps h_ out of its reach.
        std::uint32_t h = h_;
        PrintcoreClose(&h, text_);
    }
}

TEST_F(InstanceCheckTest, NeedsAClaimedInstanceWithALabel) {
    // No layout has been loaded, so there is no label to take fields from. That is 109, unlike an
    // empty list on a loaded label, which passes.
    h_ = OpenClaim();
    const Answer a = Check(1);
    EXPECT_EQ(a.result, 109);
    EXPECT_EQ(a.string, "RETURN:[109] failed because PrintcoreGetUsedFieldIDsList failed");
    std::uint32_t unclaimed = 0;
    // This second instance is on the same printer while h_ holds its claim. The claim belongs to
    // the instance, so both the export and DirectIO still answer 103 here.
    ASSERT_EQ(PrintcoreOpen("TEST1", &unclaimed, text_), 0);
    EXPECT_EQ(PrintcoreERCheckCurrentLayout(&unclaimed, 1, text_), 103);
    EXPECT_EQ(Dio(unclaimed, 43, 0, "7").result, 103);
}

}  // namespace zone_test
