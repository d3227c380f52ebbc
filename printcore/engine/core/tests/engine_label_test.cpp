// The label store and the label print road: sizes and units, bitmap slots,
// the page-mode height, the text helpers, the rules of loading a layout
// file, the render passes and their failures, and the paper-and-cover check.
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "printcore/device/kovlineprn_band.h"
#include "printcore/engine/core/engine_label_print.h"
#include "printcore/engine/core/engine_label_store.h"
#include "printcore/engine/core/tests/engine_test_env.h"
#include "printcore/engine/label/field_data.h"
#include "printcore/engine/label/label.h"

namespace engine_label_test {

using namespace engine_test;

// A label whose passes are scripted: it notes the flags of every pass and
// answers a given result (or throws).
class ScriptedLabel : public CLabel {
public:
    // One entry per pass. first is true for Render and false for RenderAll, and the flags are
    // copies taken as the pass begins, so later changes to the record do not alter them.
    struct Pass {
        bool first;
        std::uint8_t dryRun, force, second;
    };
    std::vector<Pass> passes;
    // With 0 a pass hands out its bands and succeeds. Another value makes it hand out none and
    // return that value.
    KelErr answer = 0;
    bool throwing = false;
    // Set dryRunPass again during the first output pass (asks for a last-chance pass).
    bool askAgain = false;
    // This must be the instance given to PrintcoreRender, because Run reads the flags of this
    // record and expects it to be the one being rendered.
    std::uint32_t handle = 3;

    // Rows each pass hands to its callback, in bands of 512 rows of 80 bytes.
    int bandRows = 0;

    KelErr Render(std::uintptr_t value, TYlayRenderCb callback) override { return Run(true, value, callback); }
    KelErr RenderAll(std::uintptr_t value, TYlayRenderCb callback) override { return Run(false, value, callback); }

private:
    // Both render calls end up here and differ just in the first mark. The pass is noted before
    // the scripted exception, result or bands take effect, so a failing pass is still found in the
    // list.
    KelErr Run(bool first, std::uintptr_t value, TYlayRenderCb callback) {
        PrintcoreInstance& r = PrintcoreInstanceAt(handle);
        passes.push_back({first, r.dryRunPass, r.forceOutput, r.secondPass});
        // The engine has to announce the rendering instance before the pass begins, and it must
        // name the one whose label is being drawn.
        EXPECT_EQ(PrintcoreGlobalsGet().renderingInstance, handle);
        if (throwing) throw std::runtime_error("render failed");
        // The current pass is already in the list, so a size of 2 means the first pass after the
        // dry run. A later pass sees 3 and does not ask again, so the request is made once.
        if (askAgain && !first && passes.size() == 2) r.dryRunPass = 1;
        // One buffer serves for the bands of all labels. It holds 512 rows of 80 bytes, the
        // largest band the loop below can hand out.
        static std::vector<std::uint8_t> rows(512 * 80, 0x5A);
        // 1000 rows go out as bands of 512 and 488. With bandRows at 0 the loop does not run, and
        // the pass succeeds without a band.
        for (int top = 0; top < bandRows && answer == 0; top += 512) {
            const auto height = static_cast<std::int16_t>(std::min(bandRows - top, 512));
            // The rectangle counts from the top of its own band and not from the top of the label,
            // so its height stays within 16 bits however long the label is. Its width of 640 dots
            // matches the 80 bytes per row.
            const TYlayBand band{rows.data(), 80, TYgrRect{0, 0, 640, height}, 0};
            // An error from the callback ends the pass at once and becomes its result, so no
            // further bands follow a failed write.
            if (const KelErr err = callback(nullptr, value, &band); err != 0) return err;
        }
        return answer;
    }
};

// The tests start with a running engine and with instance 3 open and claimed, but not enabled. The
// text cache test relies on that last point to get its 105.
class PrintcoreLabelTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Start();
        OpenAndClaim(3);
    }
    std::uint32_t h_ = 3;
    CQnString text_;
};

// The coverage hook is a plain function without state of its own, so its answers and its call
// count are kept in these globals. A test has to set them before each render it measures.
std::int32_t gCoverageResult = 0;
std::int32_t gCoverageFlag = 1;
int gCoverageCalls = 0;
// The flag is filled in even when the result is a failure, so a test can show that the engine
// forces output on a failed check although the flag says 1.
std::int32_t ScriptedCoverage(std::uint32_t*, std::int32_t* flag) {
    ++gCoverageCalls;
    *flag = gCoverageFlag;
    return gCoverageResult;
}

TEST_F(PrintcoreLabelTest, DefaultedSizesAreDotsOfThePaperWidthEvenWhenMicrometresWereAsked) {
    // 8 dots per mm: one dot is 125 um. The paper width defaults to the
    // printer's 576 dots.
    std::unique_ptr<CLabel> label;
    const std::int32_t height = 40000;
    // The width is left out, so the engine takes 576 dots and reads the given height as dots too.
    // Converted from micrometres, 40000 would have been 40000 / 125 = 320 dots.
    ASSERT_EQ(CreateLabel(&h_, &label, PRINTCORE_UNIT_UM, text_, &height, nullptr, nullptr, nullptr), 0);
    std::int32_t width = 0, labelHeight = 0;
    ASSERT_TRUE(label->GetWidthDots(&width));
    ASSERT_TRUE(label->GetHeightDots(&labelHeight));
    EXPECT_EQ(width, 576);
    EXPECT_EQ(labelHeight, 40000) << "a defaulted width switched the call to dots";

    const std::int32_t x = 10, y = 20, fieldHeight = 40;
    const CKelLayFieldTextData data;
    // The same switch happens for a field without a width: 10, 20 and 40 are taken as dots. The
    // rectangle is read back in micrometres, so the left edge is 10 * 125 = 1250 and the bottom
    // edge is (20 + 40) * 125 = 7500.
    ASSERT_EQ(AddFieldToLabel(&h_, label.get(), PRINTCORE_UNIT_UM, &x, &y, nullptr, &fieldHeight, 5, &data, text_), 0);
    std::int32_t l = 0, t = 0, r = 0, b = 0;
    ASSERT_EQ(label->GetFieldRect(&l, &t, &r, &b, 5), 0);
    EXPECT_EQ(l, 1250);
    EXPECT_EQ(t, 2500);
    EXPECT_EQ(r, (10 + 576) * 125);
    EXPECT_EQ(b, (20 + 40) * 125) << "the field is as high as asked, below its top";

    // Micrometres stay as they are when every size is given.
    const std::int32_t w = 8000, ht = 4000;
    // With both sizes given nothing is converted, and the far edges are plain sums: 10 + 8000 =
    // 8010 and 20 + 4000 = 4020.
    ASSERT_EQ(AddFieldToLabel(&h_, label.get(), PRINTCORE_UNIT_UM, &x, &y, &w, &ht, 6, &data, text_), 0);
    ASSERT_EQ(label->GetFieldRect(&l, &t, &r, &b, 6), 0);
    EXPECT_EQ(l, 10);
    EXPECT_EQ(r, 8010);
    EXPECT_EQ(b, 4020);

    // A null target, an unknown unit and missing field data all give 106, so the message is what
    // tells them apart. Callers may see these texts, which is why they are compared letter by
    // letter.
    EXPECT_EQ(CreateLabel(&h_, nullptr, PRINTCORE_UNIT_UM, text_, &height, &w, nullptr, nullptr), 106);
    EXPECT_STREQ(Text(text_), "pptheBon==QUARN_NULL");
    EXPECT_EQ(CreateLabel(&h_, &label, 3, text_, &height, &w, nullptr, nullptr), 106);
    EXPECT_STREQ(Text(text_), "Unknown Unit");
    EXPECT_EQ(AddFieldToLabel(&h_, label.get(), 3, &x, &y, &w, &ht, 7, &data, text_), 106);
    EXPECT_STREQ(Text(text_), "Unknown unit");
    EXPECT_EQ(AddFieldToLabel(&h_, label.get(), 1, &x, &y, &w, &ht, 7, nullptr, text_), 106);
    EXPECT_STREQ(Text(text_), "AddField was not successful - NO FURTHER TRACES SORRY");
    // The call takes the address of the owning pointer and leaves it null, so the caller is not
    // left holding a deleted label.
    EXPECT_EQ(DeleteLabel(&label, text_), 0);
    EXPECT_EQ(label, nullptr);

    std::unique_ptr<CLabel> white;
    // This one answers true for success, unlike CreateLabel, where success is 0.
    EXPECT_TRUE(MakeWhiteField(&h_, &white, 80, text_));
    ASSERT_NE(white, nullptr);
    EXPECT_TRUE(white->OwnsDevice());
    EXPECT_TRUE(white->HasField(1, 4));
}

TEST_F(PrintcoreLabelTest, IconSlotsHandOutTheSmallestFreeNumber) {
    unsigned long slot = 0;
    // Numbering starts at 1, so the 0 that the variable starts with is not a slot number.
    ASSERT_EQ(PrintcoreGetFreeIconPathMapIndex(&h_, slot, text_), 0);
    EXPECT_EQ(slot, 1u);
    PrintcoreInstance& r = PrintcoreInstanceAt(3);
    // With 1, 2 and 4 taken the search has to find the gap at 3 and not go on after the highest
    // number. The search reserves nothing: a slot counts as taken once PrintcoreIconSet has stored
    // an icon in it.
    for (unsigned long taken : {1ul, 2ul, 4ul}) PrintcoreIconSet(r, taken, TYUPOSIconStruct{});
    ASSERT_EQ(PrintcoreGetFreeIconPathMapIndex(&h_, slot, text_), 0);
    EXPECT_EQ(slot, 3u) << "not reserved: asking again gives the same";
    ASSERT_EQ(PrintcoreGetFreeIconPathMapIndex(&h_, slot, text_), 0);
    EXPECT_EQ(slot, 3u);
    EXPECT_EQ(PrintcoreFreeIconPathMapIndex(&h_, 2, text_), 0);
    EXPECT_EQ(PrintcoreFreeIconPathMapIndex(&h_, 2, text_), 0) << "a missing slot is no error";
    ASSERT_EQ(PrintcoreGetFreeIconPathMapIndex(&h_, slot, text_), 0);
    EXPECT_EQ(slot, 2u);
    TYUPOSIconStruct icon;
    // Slot 2 was freed above, so reading it fails with 100000, whereas freeing it twice was no
    // error.
    EXPECT_EQ(PrintcoreIconGet(r, 2, icon), 100000);
    EXPECT_EQ(PrintcoreIconGet(r, 4, icon), 0);
    // The icon stored in slot 4 was a default one, and its alignment is -1, not 0.
    EXPECT_EQ(icon.alignment, -1);
}

TEST_F(PrintcoreLabelTest, PageModeHeightIsForTicketModeUpTo32767Dots) {
    // No label exists yet. The answer is 106, as for a bad height, and not the 109 that the calls
    // at the end of this test give.
    EXPECT_EQ(PrintcoreSetLayoutHeigth(&h_, 100, text_), 106);
    EXPECT_STREQ(Text(text_), "label not available");
    PrintcoreInstance& r = PrintcoreInstanceAt(3);
    const std::int32_t size = 10000;
    // Both sizes are given, so 10000 stays in micrometres and is not read as dots.
    ASSERT_EQ(CreateLabel(&h_, &r.currentLabel, PRINTCORE_UNIT_UM, text_, &size, &size, nullptr, nullptr), 0);
    r.labelOpen = 1;
    EXPECT_EQ(PrintcoreSetLayoutHeigth(&h_, 32767, text_), 0);
    std::int32_t height = 0;
    ASSERT_TRUE(r.currentLabel->GetHeightDots(&height));
    EXPECT_EQ(height, 32767);
    // 32767 is the largest signed 16-bit value and still accepted; one more is refused.
    EXPECT_EQ(PrintcoreSetLayoutHeigth(&h_, 32768, text_), 106);
    EXPECT_STREQ(Text(text_), "invalid height (0..32767)");
    // The height 100 is within range, so the refusal can come from the printer mode alone. The
    // mode is set back afterwards because the rest of the test uses the same instance.
    r.configCache.printerMode = PRINTCORE_MODE_LABEL;
    EXPECT_EQ(PrintcoreSetLayoutHeigth(&h_, 100, text_), 106);
    EXPECT_STREQ(Text(text_), "only valid in ticket mode");
    r.configCache.printerMode = PRINTCORE_MODE_TICKET;

    CQnString list;
    const CKelLayFieldTextData data;
    const std::int32_t x = 0, w = 100, ht = 100;
    // The higher id is added first, so the list "12,5" shows that ids come in the order of adding
    // and are not sorted.
    for (std::int32_t id : {12, 5}) {
        ASSERT_EQ(AddFieldToLabel(&h_, r.currentLabel.get(), PRINTCORE_UNIT_DOTS, &x, &x, &w, &ht, id, &data, text_), 0);
    }
    ASSERT_EQ(PrintcoreGetUsedFieldIDsList(list, &h_, text_), 0);
    EXPECT_STREQ(Text(list), "12,5");
    EXPECT_EQ(PrintcoreClearLabel(&h_, text_), 0) << "reloads from its layout file (none here)";
    EXPECT_EQ(PrintcoreEndLabel(&h_, text_), 0);
    // Once the label has ended, listing its fields and clearing it both answer 109. Clearing while
    // it was open kept it usable, which is why PrintcoreEndLabel could still succeed.
    EXPECT_EQ(PrintcoreGetUsedFieldIDsList(list, &h_, text_), 109);
    EXPECT_EQ(PrintcoreClearLabel(&h_, text_), 109);
    EXPECT_STREQ(Text(text_), "layout not available");
}

TEST(PrintcoreTextHelpers, ModifiedNulAndTypefaceReferences) {
    // The array has no terminator, so the length is passed along. The pair C0 80 stands for a zero
    // byte inside text.
    char bytes[] = {'A', '\xC0', '\x80', 'B', '\xC0', '\x80'};
    std::uint32_t length = 6, count = 0;
    // The text is rewritten in place. Each pair shrinks to one zero byte, so two pairs bring the
    // length from 6 to 4, and the count reports 2.
    PrintcoreDecodeModifiedNul(bytes, length, count);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(count, 2u);
    // The length 4 is given on both sides, since a comparison of C strings would stop at the first
    // zero byte.
    EXPECT_EQ(std::string(bytes, 4), std::string("A\0B\0", 4));

    struct Case {
        const char* in;
        const char* out;
    };
    // A reference is ^, a digit, at most one more character, and a semicolon. Three digits, a
    // leading letter or a missing semicolon leave the text as it is. The last case has a two-byte
    // UTF-8 letter in second place, so the rule counts characters and not bytes. Its expected text
    // is split into two literals because the f would otherwise be read as part of the hex escape.
    for (const Case& c : std::vector<Case>{{"x^5;y", "x\x1b|5fTy"},
                                           {"^12;", "\x1b|12fT"},
                                           {"^a5;", "^a5;"},
                                           {"^123;", "^123;"},
                                           {"^5", "^5"},
                                           {"^1\xC3\xA4;", "\x1b|1\xC3\xA4" "fT"}}) {
        CQnString text(c.in);
        PrintcoreFieldIdsToTypefaceEscapes(nullptr, text);
        EXPECT_STREQ(Text(text), c.out) << c.in;
    }
    // A long text is rewritten whole, not cut.
    std::string longText;
    while (longText.size() < 10000) longText += "abc^7;defg ";
    std::string expected;
    for (std::size_t i = 0; i < longText.size(); i += 11) expected += "abc\x1b|7fTdefg ";
    CQnString text(longText.c_str());
    PrintcoreFieldIdsToTypefaceEscapes(nullptr, text);
    EXPECT_EQ(std::string(Text(text)), expected);
}

// This takes the place of the layout reader and ignores the path. It sets the label's sizes in
// micrometres and adds a single field with id 1.
bool ReadTwoFields(CLabel& label, const CQnString&) {
    auto attrs = std::make_unique<CLayoutAttrs>();
    // At 125 um per dot these become 576 dots of width, 160 of length, a gap of 24 and an offset
    // of 8. The load test expects the last three from the printer settings.
    attrs->sizeX = 72000;
    attrs->sizeY = 20000;
    attrs->distance = 3000;
    attrs->formFeed = 1000;
    label.SetAttrs(std::move(attrs));
    const CKelLayFieldTextData data;
    label.AddFieldFromData(0, 0, 10000, 5000, 1, &data);
    return true;
}
// It adds a field with id 239, which the load takes as the zone. The numbers are edges and not
// sizes: the zone test expects a bottom of 9000, where a height would have given 2000 + 9000 =
// 11000.
bool ReadWithZone(CLabel& label, const CQnString& path) {
    ReadTwoFields(label, path);
    const CKelLayFieldTextData data;
    label.AddFieldFromData(1000, 2000, 30000, 9000, 239, &data);
    return true;
}

TEST_F(PrintcoreLabelTest, LayoutFilesMustBeAbsoluteRegularFiles) {
    PrintcoreInstance& r = PrintcoreInstanceAt(3);
    struct Case {
        std::string path;
        std::int32_t result;
        std::string message;
    };
    const std::string dir = (root_ / "layouts").string();
    fs::create_directories(dir);
    const std::string fifo = dir + "/pipe.xml";
    // A named pipe exists at its path but is no regular file. Opening it for reading would wait
    // until someone writes, so the kind of file has to be checked before it is opened.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // load looks at it.
    std::ofstream(dir + "/plain.xml") << "not a label layout";
    // The order of the checks shows in the results. "layouts/" is both relative and a folder, and
    // it is refused for being relative. The codes differ by cause: 106 for a path that cannot be
    // used, 109 for a file that is not there, and 111 for one whose content cannot be loaded.
    for (const Case& c : std::vector<Case>{
             {"layouts/plain.xml", 106, "Layoutfile has not an absolute path:layouts/plain.xml"},
             {"layouts/", 106, "Layoutfile has not an absolute path:layouts/"},
             {dir + "/", 106, "Layoutfile is not a file:" + dir + "/"},
             {fifo, 106, "Layoutfile is not a file:" + fifo},
             {dir + "/none.xml", 109, "Layoutfile not found:" + dir + "/none.xml"},
             {dir + "/plain.xml", 111, "error loading layout file" + dir + "/plain.xml"},
         }) {
        CQnFilePath file(c.path.c_str(), CQnFilePath::kKindAuto);
        text_ = "";
        EXPECT_EQ(PrintcoreLoadLayout(file, &h_, text_), c.result) << c.path;
        EXPECT_EQ(std::string(Text(text_)), c.message);
    }
    // A missing file keeps its path, so the next page-mode start tries again.
    CQnFilePath missing((dir + "/none.xml").c_str(), CQnFilePath::kKindFile);
    PrintcoreLoadLayout(missing, &h_, text_);
    EXPECT_EQ(std::string(Text(r.layoutFile.GetFullPath())), dir + "/none.xml");
    // Starting the label tries the kept path again and passes on the 109 of that load; the label
    // must not count as open afterwards.
    EXPECT_EQ(PrintcoreStartLabel(&h_, text_), 109);
    EXPECT_EQ(r.labelOpen, 0);

    // With a reader the layout loads, sets the printer and stays held.
    PrintcoreLayoutReadHookSet(ReadTwoFields);
    CQnFilePath plain((dir + "/plain.xml").c_str(), CQnFilePath::kKindFile);
    ASSERT_EQ(PrintcoreLoadLayout(plain, &h_, text_), 0) << Text(text_);
    ASSERT_NE(r.currentLabel, nullptr);
    EXPECT_TRUE(r.currentLabel->HasField(1, 0));
    std::uint16_t gap = 0, length = 0, offset = 0;
    PrintcoreGetLabelsGap(&h_, gap, text_);
    PrintcoreGetLabelLength(&h_, length, text_);
    PrintcoreGetLabelOffset(&h_, offset, text_);
    // The load has passed the layout's sizes on to the printer in dots: 3000 / 125 = 24, 20000 /
    // 125 = 160 and 1000 / 125 = 8.
    EXPECT_EQ(gap, 24);
    EXPECT_EQ(length, 160);
    EXPECT_EQ(offset, 8);
    EXPECT_EQ(r.layoutZone.found, 0);
    EXPECT_EQ(PrintcoreStartLabel(&h_, text_), 0);
    EXPECT_EQ(r.labelOpen, 1);

    // "./" deletes the held label.
    CQnFilePath none("./", CQnFilePath::kKindAuto);
    EXPECT_EQ(PrintcoreLoadLayout(none, &h_, text_), 0);
    EXPECT_EQ(r.currentLabel, nullptr);
    EXPECT_TRUE(r.layoutFile.GetFullPath().IsEmpty());
    EXPECT_EQ(CountTraces("PrintcoreLoadLayout deleted layout"), 1);
}

TEST_F(PrintcoreLabelTest, OnlyAcceptingZonedLayoutsEmptiesALayoutWithoutZone) {
    PrintcoreInstance& r = PrintcoreInstanceAt(3);
    const std::string path = (root_ / "plain.xml").string();
    // The reader hook supplies the content, so the file just has to exist and be a regular one to
    // get past the path checks.
    std::ofstream(path) << "<LAYOUT/>";
    CQnFilePath file(path.c_str(), CQnFilePath::kKindFile);
    PrintcoreGlobalsGet().zone.onlyAcceptWithZone = 1;
    PrintcoreLayoutReadHookSet(ReadTwoFields);
    // The zone can be judged only after the layout has been read. The refusal therefore comes
    // late, and the label that was read is replaced by an empty one.
    EXPECT_EQ(PrintcoreLoadLayout(file, &h_, text_), 106);
    EXPECT_EQ(std::string(Text(text_)),
              "layout file rejected, because OnlyAcceptLayoutsWith calibzone is set:" + path);
    ASSERT_NE(r.currentLabel, nullptr) << "an empty label stays held";
    EXPECT_EQ(r.currentLabel->GetFieldCount(), 0u);

    PrintcoreLayoutReadHookSet(ReadWithZone);
    ASSERT_EQ(PrintcoreLoadLayout(file, &h_, text_), 0);
    // The zone is recorded on the instance, with its edges in the same units as the field that
    // marks it.
    EXPECT_EQ(r.layoutZone.found, 1);
    EXPECT_EQ(r.layoutZone.left, 1000);
    EXPECT_EQ(r.layoutZone.bottom, 9000);
    EXPECT_EQ(PrintcoreGlobalsGet().zone.zoneFound, 0) << "the check record is not the load's";
    EXPECT_EQ(CountTraces("Eichzone found in " + path), 1);

    // Without the flag a layout without zone loads, and its zone is not the old one.
    PrintcoreGlobalsGet().zone.onlyAcceptWithZone = 0;
    PrintcoreLayoutReadHookSet(ReadTwoFields);
    ASSERT_EQ(PrintcoreLoadLayout(file, &h_, text_), 0);
    EXPECT_EQ(r.layoutZone.found, 0);
    // One field means that the label was built anew. Had the load added to the label held before,
    // the zone field and the earlier field 1 would still be counted.
    EXPECT_EQ(r.currentLabel->GetFieldCount(), 1u);
}

TEST_F(PrintcoreLabelTest, RenderPassesFollowTheFontCoverageAnswer) {
    PrintcoreFontCoverageHookSet(ScriptedCoverage);
    using Pass = ScriptedLabel::Pass;
    // Each pass becomes a letter and three digits for dry run, force and second pass. "R100" is
    // Render as a dry run, and "A011" is RenderAll with forced output as the second pass.
    auto flags = [](const std::vector<Pass>& passes) {
        std::string out;
        for (const Pass& p : passes) {
            out += p.first ? "R" : "A";
            out += std::to_string(p.dryRun) + std::to_string(p.force) + std::to_string(p.second) + " ";
        }
        return out;
    };
    struct Case {
        std::int32_t result, flag;
        bool askAgain;
        const char* passes;
        int checks;
    };
    for (const Case& c : std::vector<Case>{
             {0, 1, false, "R100 A001 ", 1},        // fonts cover the label: one output pass
             {0, 0, false, "R100 A011 ", 1},        // the check asks for forced output
             {100000, 1, false, "R100 A011 ", 1},   // a failed check still prints, forced
             {0, 1, true, "R100 A001 A011 ", 2},    // dry run asked again: a last-chance pass
         }) {
        // Results and counter are set anew for each case, since the hook keeps them in globals and
        // a count from the previous case would be added in.
        gCoverageResult = c.result;
        gCoverageFlag = c.flag;
        gCoverageCalls = 0;
        ScriptedLabel label;
        label.askAgain = c.askAgain;
        EXPECT_EQ(PrintcoreRender(&h_, &label, false, "msg"), 0);
        EXPECT_EQ(flags(label.passes), c.passes) << c.result << "/" << c.flag;
        // The check runs once after the dry run, and a second time when the output pass has set
        // the dry-run flag again.
        EXPECT_EQ(gCoverageCalls, c.checks);
        // 0 stands for no rendering instance. It cannot be mistaken for a real one, because record
        // 0 is not handed out by PrintcoreFindFreeInstance.
        EXPECT_EQ(PrintcoreGlobalsGet().renderingInstance, 0u);
        EXPECT_EQ(PrintcoreInstanceAt(3).secondPass, 0);
    }
    EXPECT_TRUE(HasTraceStarting("font coverage check failed with"));
}

TEST_F(PrintcoreLabelTest, ALabelAsLongAsOneRenderDeviceIsDrawnOnce) {
    // The dry run's bands are handed out instead of a second draw for a
    // label up to the rows of one render device, however many bytes they
    // are; beyond them the output pass draws it again.
    PrintcoreFontCoverageHookSet(ScriptedCoverage);
    gCoverageResult = 0;
    gCoverageFlag = 1;
    struct Case {
        int rows;
        const char* passes;
    };
    // The limit is counted in rows and includes PRINTCORE_DEVICE_ROWS itself; one row more brings
    // the second draw. 30000 rows of 80 bytes are 2400000 bytes, which shows that the size in
    // memory does not decide.
    for (const Case& c : std::vector<Case>{
             {1000, "R"},
             {30000, "R"},  // 2.4 MB
             {PRINTCORE_DEVICE_ROWS, "R"},
             {PRINTCORE_DEVICE_ROWS + 1, "RA"},
         }) {
        ScriptedLabel label;
        label.bandRows = c.rows;
        EXPECT_EQ(PrintcoreRender(&h_, &label, false, "msg"), 0) << c.rows;
        std::string passes;
        for (const ScriptedLabel::Pass& p : label.passes) passes += p.first ? "R" : "A";
        EXPECT_EQ(passes, c.passes) << c.rows;
    }
}

TEST_F(PrintcoreLabelTest, RenderMapsNothingToDoToSuccessAndSurvivesExceptions) {
    PrintcoreInstance& r = PrintcoreInstanceAt(3);
    ScriptedLabel quiet;
    // 251 is the answer for nothing to do. It becomes 0, and the output still counts as written,
    // so the caller sees an ordinary success.
    quiet.answer = 251;
    r.outputWritten = 0;
    EXPECT_EQ(PrintcoreRender(&h_, &quiet, true, "nothing to print"), 0);
    EXPECT_EQ(r.outputWritten, 1);
    EXPECT_EQ(CountTraces("nothing to print"), 0) << "quiet";
    // The third argument chooses silence: with true the message is not traced, with false it is
    // traced once.
    EXPECT_EQ(PrintcoreRender(&h_, &quiet, false, "nothing to print"), 0);
    EXPECT_EQ(CountTraces("nothing to print"), 1);

    ScriptedLabel failing;
    failing.answer = 4701;
    r.outputWritten = 0;
    // Other errors of the label reach the caller unchanged, and no output is noted for them.
    EXPECT_EQ(PrintcoreRender(&h_, &failing, false, ""), 4701);
    EXPECT_EQ(r.outputWritten, 0);

    ScriptedLabel throwing;
    throwing.throwing = true;
    EXPECT_EQ(PrintcoreRender(&h_, &throwing, false, ""), 111);
    EXPECT_EQ(CountTraces("Exception in PrintcoreRender"), 1);
    // The mark must be cleared on the way out through an exception as well, or the instance would
    // still look busy rendering.
    EXPECT_EQ(PrintcoreGlobalsGet().renderingInstance, 0u);
    // The lock was given back: the next render runs.
    ScriptedLabel next;
    EXPECT_EQ(PrintcoreRender(&h_, &next, false, ""), 0);
    // This label hands out no bands, and it gets both the dry run and the output pass.
    EXPECT_EQ(next.passes.size(), 2u);

    EXPECT_EQ(PrintcoreExit(), 0);
    EXPECT_EQ(PrintcoreRender(&h_, &next, false, ""), 111) << "the engine is stopped";
}

TEST_F(PrintcoreLabelTest, PaperAndCoverCheckRanksCoverThenPaperThenLabel) {
    struct Case {
        std::uint8_t flags;
        std::int32_t result;
        const char* message;
    };
    // Each row drops the condition that won in the row before, so the order can be read off: an
    // open cover hides the rest, and missing paper hides a missing label.
    for (const Case& c : std::vector<Case>{
             {KOVLINEPRN_STATUS_COVER_OPEN | KOVLINEPRN_STATUS_PAPER_OUT | KOVLINEPRN_STATUS_NO_LABEL, 201,
              "Cover open!"},
             {KOVLINEPRN_STATUS_PAPER_OUT | KOVLINEPRN_STATUS_NO_LABEL, 203, "out of paper error"},
             {KOVLINEPRN_STATUS_NO_LABEL, 261, "paper ok, but no label found!"},
             {0, 0, ""},
         }) {
        KovLinePrnStatus status{};
        status.flags = c.flags;
        backend_->SetStatus(status);
        // The result is read as well as written. It has to be 0 on entry, because an earlier
        // failure makes the check return without asking the printer, as the end of the test shows
        // with 114.
        std::int32_t result = 0;
        text_ = "";
        DoRectEmptyAndCoverOpen(&h_, result, text_);
        EXPECT_EQ(result, c.result);
        EXPECT_STREQ(Text(text_), c.message);
    }
    backend_->ClearCalls();
    std::int32_t result = 114;
    DoRectEmptyAndCoverOpen(&h_, result, text_);
    EXPECT_EQ(result, 114);
    EXPECT_EQ(backend_->Count(Slot::StatusGet), 0) << "an earlier failure sends no query";
}

TEST_F(PrintcoreLabelTest, PrintingAHeldLabelReportsEveryFailure) {
    PrintcoreInstance& r = PrintcoreInstanceAt(3);
    EXPECT_EQ(PrintcorePrintLabel(&h_, text_), 109);
    EXPECT_STREQ(Text(text_), "layout not available");
    r.labelOpen = 1;
    backend_->ClearCalls();
    // The call succeeds at once and touches neither printer nor status. A caller therefore cannot
    // take this 0 as proof that the label has been printed.
    r.transactionActive = 1;
    EXPECT_EQ(PrintcorePrintLabel(&h_, text_), 0);
    EXPECT_EQ(backend_->Calls().size(), 0u) << "a ticket transaction prints at its end";
    r.transactionActive = 0;
    EXPECT_EQ(PrintcorePrintLabel(&h_, text_), 0);
    EXPECT_EQ(r.pollNeeded, 0) << "cleared by the poll that followed";
    // The calls were cleared before the transaction case, which made none, so this one status
    // query is the poll after the successful print.
    EXPECT_EQ(backend_->Count(Slot::StatusGet), 1);
    backend_->SetResult(Slot::WriteToPrinterBuffer, -10);
    EXPECT_EQ(PrintcorePrintLabel(&h_, text_), 111);
    EXPECT_STREQ(Text(text_), "error call KovLinePrnFlush");
}

// In label mode the held label goes out as one label: a printer that fails
// it gives 111 and no paper poll; one that prints it is polled.
TEST_F(PrintcoreLabelTest, ALabelThePrinterFailsInLabelModeGives111AndNoPoll) {
    PrintcoreInstance& r = PrintcoreInstanceAt(3);
    r.labelOpen = 1;
    r.configCache.printerMode = PRINTCORE_MODE_LABEL;
    std::shared_ptr<KovLinePrnPrinter> rec = kov::lineprn_test::RecordGet(r.printerHandle);
    ASSERT_TRUE(rec);
    // The mode is held in two places, the engine's cached configuration and the printer's own
    // record. Both have to say label mode for the print to take the label road.
    rec->params->mode = KOVLINEPRN_MODE_LABEL;
    // The label's band waits in the output list.
    const auto bandPending = [&] {
        // An order is added just when the list is empty, so one print order is waiting whether or
        // not the print before used up its own.
        if (rec->output->orders.empty()) {
            ASSERT_EQ(KovLinePrnOrderAppend(rec->output.get(), KovLinePrnOrder{KOVLINEPRN_ORDER_PRINT, 0, nullptr, nullptr}),
                      0);
        }
    };
    bandPending();
    // A result above 0 counts as a successful write, in contrast to the -10 used below.
    backend_->SetResult(Slot::WriteToPrinterBuffer, 288);
    backend_->ClearCalls();
    ASSERT_EQ(PrintcorePrintLabel(&h_, text_), 0) << Text(text_);
    EXPECT_EQ(backend_->Count(Slot::WriteToPrinterBuffer), 1);
    EXPECT_EQ(backend_->Count(Slot::StatusGet), 1);

    // The two failures strike at different steps of printing a label. Both have to come out the
    // same way, with one code and one message and without a poll.
    const struct {
        const char* what;
        Slot slot;
    } failures[] = {{"the motor check", Slot::MotorStopped}, {"the band write", Slot::WriteToPrinterBuffer}};
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        bandPending();
        backend_->Queue(f.slot, {-10});
        backend_->ClearCalls();
        EXPECT_EQ(PrintcorePrintLabel(&h_, text_), 111);
        // The message names KovLinePrnLabelEx, where the ticket road of the previous test names
        // KovLinePrnFlush, so the text also proves which road was taken.
        EXPECT_STREQ(Text(text_), "error call KovLinePrnLabelEx");
        EXPECT_EQ(backend_->Count(Slot::StatusGet), 0) << "no poll after a failed print";
        EXPECT_EQ(r.pollNeeded, 0);
    }
    r.labelOpen = 0;
    r.configCache.printerMode = PRINTCORE_MODE_TICKET;
}

TEST_F(PrintcoreLabelTest, TheTextCachePrintsWithTextExtensionsAndReportsAFailedPrint) {
    PrintcoreInstance& r = PrintcoreInstanceAt(3);
    EXPECT_EQ(PrintcoreFinalizeCache(&h_, text_), 0) << "an empty cache prints nothing";
    r.textCache = "abc";
    r.labelOpen = 1;
    EXPECT_EQ(PrintcoreFinalizeCache(&h_, text_), 0);
    EXPECT_STREQ(Text(r.textCache), "abc") << "page mode keeps the cache";
    r.labelOpen = 0;
    // The instance is not enabled: the print's failure is the result.
    EXPECT_EQ(PrintcoreFinalizeCache(&h_, text_), 105);
    EXPECT_STREQ(Text(text_), "failed");
    // The cache is emptied although the print failed, so the same text is not printed again by the
    // next call. The text extensions and the printing mark are likewise put back on this path.
    EXPECT_TRUE(r.textCache.IsEmpty());
    EXPECT_EQ(r.textExtensions, 0) << "switched off again";
    EXPECT_EQ(r.printingCache, 0);
    EXPECT_EQ(CountTraces("enabled KorvaneTextExtensions"), 1);
    EXPECT_EQ(CountTraces("disabled KorvaneTextExtensions"), 1);
    // The variable starts as true, so the false below must have been written by the call.
    bool on = true;
    EXPECT_EQ(PrintcoreGetKorvaneTextExtensionsActive(&h_, on, text_), 0);
    EXPECT_FALSE(on);
    // 25 is past the 20 records, so the guard refuses it before any cache is looked up.
    std::uint32_t big = 25;
    EXPECT_EQ(PrintcoreFinalizeCache(&big, text_), 101);
}

TEST_F(PrintcoreLabelTest, PrintToFilePathsStayInsideTheDumpFolder) {
    const std::string dumps = (root_ / "dumps").string();
    EXPECT_EQ(PrintcoreConfigCache::SetPrintToFilePath(&h_, (dumps + "/job.bmp").c_str(), text_), 0);
    EXPECT_EQ(std::string(Text(PrintcoreInstanceAt(3).configCache.bitmapPath.GetFullPath())), dumps + "/job.bmp");
    // The second path begins with the dump folder's own name but leads out of it through "..", so
    // comparing the beginnings of the paths would not be enough. The other two are a relative path
    // and one in a different folder.
    for (const std::string& bad : {std::string("job.bmp"), dumps + "/../job.bmp", std::string("/etc/job.bmp")}) {
        EXPECT_EQ(PrintcoreConfigCache::SetPrintToFilePath(&h_, bad.c_str(), text_), 106) << bad;
    }
    // A refused path changes nothing: the last accepted one stays in force.
    EXPECT_EQ(std::string(Text(PrintcoreInstanceAt(3).configCache.bitmapPath.GetFullPath())), dumps + "/job.bmp");
}

}  // namespace engine_label_test
