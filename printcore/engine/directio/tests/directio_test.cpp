// DirectIO: every command id on the device layer's scripted back-end (the
// call made, the data and string handed back, the result), the rules all
// commands share (handles, illegal ids, instance state, data ranges, the
// legacy and paper-type rules, the answer in the string, the traces), and
// the commands on the virtual printer "TEST1" with its printed bitmaps.
#include <sys/stat.h>

#include <functional>
#include <type_traits>
#include <algorithm>

#include "printcore/device/kovlineprn_internal.h"
#include "printcore/engine/convert/font_state.h"
#include "printcore/engine/core/engine_config.h"
#include "printcore/engine/directio/tests/directio_test_env.h"

namespace directio_commands_test {

using namespace directio_test;

// Runs the commands against the scripted back-end, where a test sets what the device answers and
// then reads which calls arrived. One opened, claimed and enabled instance is shared by all steps
// of a test, so what one command sets is still there for the next.
class DirectIOCommandTest : public DirectIOTest {
  protected:
    // The base set-up comes first because opening the instance builds on what it prepares; h_ is
    // usable only after both.
    void SetUp() override {
        DirectIOTest::SetUp();
        h_ = OpenClaimEnable();
    }
    // Gives the live instance and not a copy, so a test can plant a field before a command, as
    // with fontErrorCode, and read what a command left behind. It looks the instance up by h_ on
    // each use.
    PrintcoreInstance& R() { return PrintcoreInstanceAt(h_); }
    // The stored value of a printer key in decimal, empty when it is missing.
    static std::string Stored(PrintcoreKey key, std::uint32_t paperType = 0) {
        // The value is read from the configuration directly and not through a getter command, so a
        // setter is checked without relying on its counterpart.
        const std::string section = PrinterSection();
        const CQnString name = PrintcoreKeyName(key, paperType);
        // The argument only carries a type: its width picks the getter, and the same variable then
        // receives the value. The branches are resolved at compile time, so one type never calls
        // another type's getter.
        const auto read = [&](auto value) -> std::string {
            using T = decltype(value);
            TQuarnResult r = 0;
            if constexpr (std::is_same_v<T, std::uint8_t>)
                r = CQnConfig::GetUInt8(section.c_str(), name, value, nullptr);
            if constexpr (std::is_same_v<T, std::int16_t>)
                r = CQnConfig::GetInt16(section.c_str(), name, value, nullptr);
            if constexpr (std::is_same_v<T, std::uint16_t>)
                r = CQnConfig::GetUInt16(section.c_str(), name, value, nullptr);
            if constexpr (std::is_same_v<T, std::uint32_t>)
                r = CQnConfig::GetUInt32(section.c_str(), name, value, nullptr);
            // A failed read gives an empty string, which keeps a missing key apart from a stored
            // 0. to_string widens an 8-bit value to int, so 80 becomes "80" and not the character
            // with that code.
            return r == 0 ? std::to_string(value) : std::string();
        };
        // The width comes from the key's own definition, so a test names just the key and cannot
        // read it with the wrong type.
        switch (PrintcoreKeyDefGet(key).type) {
            case CQnConfig::kTypeUInt8:
                return read(std::uint8_t{});
            case CQnConfig::kTypeInt16:
                return read(std::int16_t{});
            case CQnConfig::kTypeUInt16:
                return read(std::uint16_t{});
            case CQnConfig::kTypeUInt32:
                return read(std::uint32_t{});
            default:
                // A key of another type gives "?", which equals neither a decimal number nor the
                // empty string of a missing key.
                return "?";
        }
    }
    // Keeps the order of the calls, so a command that is split into several device calls can be
    // checked piece by piece: a feed of 600 must arrive as 255, 255 and 90, which add up to 600.
    std::vector<std::intptr_t> FirstArgs(Slot slot) const {
        std::vector<std::intptr_t> out;
        for (const auto& c : backend_->Calls()) {
            if (c.slot == slot) out.push_back(c.args[0]);
        }
        return out;
    }
    // Starts from a zeroed status each time, so a flag set by an earlier case does not carry over.
    // The plain function pointer accepts only lambdas that capture nothing.
    void Status(void (*set)(KovLinePrnStatus&)) {
        KovLinePrnStatus status{};
        set(status);
        backend_->SetStatus(status);
    }
    // Passed by value to Dio and by address to the export itself.
    std::uint32_t h_ = 0;
};

// One command as a client sends it and what must come back. A string that
// ends in "*" is a prefix; check, when given, looks at what the call did.
struct Case {
    std::int32_t id;
    // Commands that only read are often sent a value unlike their answer, such as 9 for command
    // 20, which must come back as 1; data left untouched would then show up as a failure.
    std::int32_t data;
    std::string string;
    std::int32_t result;
    // Checked on failures too. A value refused by the range check comes back as it was sent, while
    // a command that ran and failed may still have written its own, as command 15 does with 2
    // beside result 200.
    std::int32_t dataOut;
    // An empty text is compared exactly like any other and does not mean "not checked".
    std::string stringOut;
    // Runs after the call record is cleared and just before the command, so it can plant device
    // state or instance fields for this one case.
    std::function<void()> before = nullptr;
    // Runs last, also when an earlier expectation of the case failed, so it can put scripted
    // device state back for the cases that follow.
    std::function<void()> check = nullptr;
};

// Most setters and getters answer with this text, because their value travels in the data and not
// in the string.
constexpr const char* kOk = "RETURN:[0] OK";
constexpr const char* kDeprecated =
    "RETURN:[115] Called deprecated function! Please consult the API description how to handle this.";
// The common answer of the range check made from the table's data type. Commands that judge the
// value themselves have their own text, so the two texts tell which check refused it: 13 with 0
// fits its type and fails in the command.
constexpr const char* kBadData = "RETURN:[106] invalid data parameter value";

// Walks through the list on one instance, and the order matters: a setter's row is followed by
// rows that read its value back, and a refused value is followed by a look at the old one. Moving,
// removing or adding a row can change what later rows must expect.
TEST_F(DirectIOCommandTest, EveryIdOnTheScriptedBackEnd) {
    CountersOn(h_);
    const std::string outsideDumps = (root_ / "layouts").string() + "/";
    const std::string missingLayout = (layouts_ / "missing.xml").string();
    // The record is cleared before each case, so these counts cover one case only. That is why
    // both 1 and 35 can expect a single Train call, and why the refused feed of 70000 can expect
    // none after the feed of 600.
    auto calls = [this](Slot slot) { return backend_->Count(slot); };
    // Without a paper type the lookup uses type 0. Command 23 with the string "20" stores under
    // type 20, and with "x", which holds no digits, under type 0.
    auto stored = [](PrintcoreKey key, std::uint32_t paperType = 0) { return Stored(key, paperType); };
    // Some rows form chains. 11 stores 80, then refuses 256, and both the stored value and command
    // 12 still give 80. 49 makes 1 the current paper type, so 38 with an empty string stores 510
    // under type 1, and 39 with "x" reads it from there. For the deprecated setters the word
    // IGNORE_LEGACY lifts only the legacy rule: 21 with 300 is still refused with 106, as the gap
    // is a byte.
    const std::vector<Case> cases = {
        {1, 77, "", 0, 0, kOk, nullptr, [&] { EXPECT_EQ(calls(Slot::Train), 1); }},
        {3, 0, "", 0, 7, kOk, [&] { R().fontErrorCode = 7; }},
        {4, 5, "layouts/a.xml", 106, 106, "RETURN:[106] illegal filename for load layout:layouts/a.xml"},
        {4, 5, missingLayout, 109, 109, "RETURN:[109] Layoutfile not found:" + missingLayout},
        {5, 5, "in", 109, 109, "RETURN:[109] "},
        {6, 1, "", 0, 1, kOk, nullptr, [&] { EXPECT_EQ(R().textExtensions, 1); }},
        {7, 0, "", 0, 1, kOk},
        {6, 2, "", 0, 2, kOk},
        {7, 0, "", 0, 2, kOk},
        {6, 3, "", 106, 3,
         "RETURN:[106] invalid data parameter value for UPOS_KOV_DIRECTIO_SETUSEKORVANETEXTEXTENSIONS specified"},
        {8, 5, "in", 0, 0, "2.00", nullptr, [&] { EXPECT_EQ(calls(Slot::VersionGet), 1); }},
        {9, 0, "printcore", 0, 0, "01.3003"},
        {9, 0, "nolib", 109, 0, "RETURN:[109] unknown library name:nolib"},
        {10, 0, "", 0, 0, "printcore:01.3003,bldlib:*"},
        {11, 80, "", 0, 80, kOk, nullptr, [&] { EXPECT_EQ(stored(PrintcoreKey::StrobeTime), "80"); }},
        {11, 256, "", 106, 256, kBadData, nullptr, [&] { EXPECT_EQ(stored(PrintcoreKey::StrobeTime), "80"); }},
        {12, 0, "", 0, 80, kOk},
        {13, 5, "", 0, 5, kOk},
        {13, 0, "", 106, 0, "RETURN:[106] invalid printerspeed specified"},
        {13, 11, "", 106, 11, "RETURN:[106] invalid printerspeed specified"},
        {14, 0, "", 0, 5, kOk},
        {15, 0, "", 0, 1, kOk},
        {15, 0, "", 200, 2, "RETURN:[200] Temperature of printer head too high",
         [&] { Status([](KovLinePrnStatus& s) { s.headOverheating = 1; }); }},
        {15, 9, "", 111, 0, "RETURN:[111] error call KovLinePrnStatusGet",
         [&] { backend_->SetResult(Slot::StatusGet, -10); },
         [&] {
             // Takes the scripted failure back, since later rows such as 31 read the status again
             // and would otherwise fail too.
             backend_->SetResult(Slot::StatusGet, 15);
             // Also clears the overheating flag planted by the row before, and leaves labelTaken
             // at 0, which the first row of command 31 needs to answer 2.
             backend_->SetStatus({});
         }},
        {16, 600, "", 0, 600, kOk, nullptr,
         [&] { EXPECT_EQ(FirstArgs(Slot::Feed), (std::vector<std::intptr_t>{255, 255, 90})); }},
        {16, 70000, "", 106, 70000, kBadData, nullptr, [&] { EXPECT_EQ(calls(Slot::Feed), 0); }},
        {16, -1, "", 106, -1, kBadData},
        {17, 3, "", 0, 3, kOk, nullptr, [&] { EXPECT_EQ(FirstArgs(Slot::MoveInPaper), std::vector<std::intptr_t>{3}); }},
        {18, 9, "", 0, 0, kOk, nullptr, [&] { EXPECT_EQ(calls(Slot::AdValueGet), 1); }},
        {19, 1, "", 0, 1, kOk},
        {19, 256, "", 106, 256, kBadData},
        {20, 9, "", 0, 1, kOk},
        {21, 5, "", 115, 5, kDeprecated, nullptr, [&] { EXPECT_NE(stored(PrintcoreKey::LabelsGap), "5"); }},
        {21, 5, "IGNORE_LEGACY", 0, 5, kOk, nullptr, [&] { EXPECT_EQ(stored(PrintcoreKey::LabelsGap), "5"); }},
        {21, 300, "IGNORE_LEGACY", 106, 300, kBadData},
        {22, 0, "", 0, 5, kOk},
        {23, 40, "20", 0, 40, kOk, nullptr,
         [&] { EXPECT_EQ(stored(PrintcoreKey::ReversingDistance, 20), "40"); }},
        {23, 41, "x", 0, 41, kOk, nullptr, [&] { EXPECT_EQ(stored(PrintcoreKey::ReversingDistance, 0), "41"); }},
        {23, 42, "99999999999", 106, 42, "RETURN:[106] invalid paper type specified:99999999999"},
        {24, 0, "20", 0, 40, kOk},
        {24, 0, "x", 0, 41, kOk},
        {25, 0, "", 0, 0, kOk,
         [&] { ASSERT_EQ(CQnConfig::SetUInt8(PrinterSection().c_str(), "lines_to_paper_cut", 40), 0); },
         [&] { EXPECT_EQ(FirstArgs(Slot::Feed), std::vector<std::intptr_t>{40}); }},
        {26, 100, "", 115, 100, kDeprecated},
        {26, 100, "IGNORE_LEGACY", 0, 100, kOk, nullptr,
         [&] { EXPECT_EQ(stored(PrintcoreKey::LabelLength), "100"); }},
        {27, 0, "", 0, 100, kOk},
        {29, 0, "", 0, 17, kOk,
         [&] { KovLinePrnModeLabelParams(*kov::lineprn_test::RecordGet(R().printerHandle)->params).gapValue = 17; },
         [&] { EXPECT_EQ(calls(Slot::GapBetweenLabelsGet), 1); }},
        {30, 65, "3", 0, 1, ""},
        {30, 0x4E2D, "3", 0, 2, ""},
        {30, 65, "999", 106, 0, "RETURN:[106] invalid font number specified:999"},
        {30, 65, "NoSuchFamily", 106, 0, "RETURN:[106] *"},
        {30, -1, "3", 106, -1, kBadData},
        {31, 0, "", 0, 2, kOk},
        {31, 0, "", 0, 1, kOk, [&] { Status([](KovLinePrnStatus& s) { s.labelTaken = 1; }); }},
        {32, 0, "job.bmp", 106, 0, "RETURN:[106] specified renderfile not ok (DirectIO):job.bmp"},
        {33, -5, "", 115, -5, kDeprecated},
        {33, -5, "IGNORE_LEGACY", 0, -5, kOk},
        {33, 40000, "IGNORE_LEGACY", 106, 40000, kBadData},
        {34, 0, "", 0, -5, kOk},
        {35, 77, "", 0, 77, kOk, nullptr, [&] { EXPECT_EQ(calls(Slot::Train), 1); }},
        {36, 0, outsideDumps, 109, 0, "RETURN:[109] ERROR: testpath does not exist"},
        {37, 1, "", 0, 1, kOk, nullptr, [&] { EXPECT_EQ(R().rightToLeft, 1); }},
        {37, 2, "", 0, 2, kOk, nullptr, [&] { EXPECT_EQ(R().rightToLeft, 0); }},
        {37, 3, "", 106, 3, "RETURN:[106] UPOS_KOV_DIRECTIO_RIGHTTOLEFT: illegal constant"},
        {38, 500, "2", 0, 500, kOk, nullptr, [&] { EXPECT_EQ(stored(PrintcoreKey::PaperWidth, 2), "500"); }},
        {39, 0, "2", 0, 500, kOk},
        {40, 0, "", 0, 0, "DOTSPERMM=8,PRINTERTYPE=ticket,capability ticket = *"},
        {41, 12, "", 0, 12, kOk},
        {42, 0, "", 0, 12, kOk},
        {43, 0, "1,x", 111, 0, "RETURN:[111] error while parsing fieldlist:1,x", nullptr,
         [&] { EXPECT_STREQ(Text(zone_checks::FieldListText(R().metrologyFields)), "1"); }},
        {43, 0, "7,5", 0, 0, kOk, nullptr,
         [&] { EXPECT_STREQ(Text(zone_checks::FieldListText(R().metrologyFields)), "5,7"); }},
        {44, 2000, "", 109, 2000, "RETURN:[109] failed because PrintcoreGetUsedFieldIDsList failed"},
        {46, 1, "", 0, 1, kOk, nullptr, [&] { EXPECT_EQ(PrintcoreGlobalsGet().zone.onlyAcceptWithZone, 1); }},
        {46, 0, "", 0, 0, kOk, nullptr, [&] { EXPECT_EQ(PrintcoreGlobalsGet().zone.onlyAcceptWithZone, 0); }},
        {46, 2, "", 106, 2, "RETURN:[106] Illegal parameter for DIRECTIO_ONLY_ACCEPT_FILES_WITH_CZONE specified!"},
        {49, -1, "", 106, -1, kBadData, nullptr, [&] { EXPECT_EQ(R().paperTypeResetPending, 1); }},
        {49, 1, "", 0, 1, kOk, nullptr, [&] { EXPECT_EQ(R().paperTypeResetPending, 0); }},
        {50, 0, "", 0, 1, kOk},
        {38, 510, "", 0, 510, kOk, nullptr,
         [&] { EXPECT_EQ(stored(PrintcoreKey::PaperWidth, 1), "510") << "the current paper type"; }},
        {39, 0, "x", 0, 510, kOk},
        {51, -3, "", 0, -3, kOk},
        {51, 40000, "", 106, 40000, kBadData},
        {52, 0, "", 0, -3, kOk},
        {53, 6, "TRUE", 106, 6, "RETURN:[106] "},
        {53, 6, "BOOL:yes", 0, 6, kOk},
        {54, 6, "in", 0, 6, "BOOL:*"},
        {56, 1, "2", 0, 1, kOk},
        {55, 0, "2", 0, 1, kOk},
        {55, 7, "x", 0, 0, kOk},
        {58, -4, "", 115, -4, kDeprecated},
        {58, -4, "IGNORE_LEGACY", 0, -4, kOk},
        {57, 0, "", 0, -4, kOk},
        {59, 0, "", 0, 8, kOk},
        {61, 0, "", 0, 0, kOk, nullptr, [&] { EXPECT_EQ(calls(Slot::SaveParameters), 1); }},
        {62, 1000, "", 0, 1000, kOk, nullptr, [&] { EXPECT_EQ(calls(Slot::TicketLabelCounterSet), 1); }},
        {63, 9, "", 0, 1000, kOk, nullptr, [&] { EXPECT_EQ(calls(Slot::TicketLabelCounterGet), 1); }},
        {64, 70000, "", 106, 70000, "RETURN:[106] invalid argument"},
        {64, -1, "", 106, -1, kBadData},
        {64, 12, "", 0, 12, kOk, nullptr, [&] { EXPECT_EQ(calls(Slot::TicketLabelCounterSet), 1); }},
        {65, 9, "", 0, 12, kOk, nullptr, [&] { EXPECT_EQ(calls(Slot::TicketLabelCounterGet), 1); }},
        {66, 5000, "", 0, 5000, kOk},
        {67, 0, "", 0, 5000, kOk},
        {68, 600, "", 0, 600, kOk},
        {69, 0, "", 0, 600, kOk},
        {70, 7000, "", 0, 7000, kOk},
        {71, 0, "", 0, 7000, kOk},
        {72, 800, "", 0, 800, kOk},
        {73, 0, "", 0, 800, kOk},
        {70, -7, "", 106, -7, kBadData},
        {100, 0, "", 0, 0, kOk, nullptr, [&] { EXPECT_EQ(calls(Slot::OpenCashDrawer), 1); }},
        {101, 0, "", 0, 1, kOk, [&] { Status([](KovLinePrnStatus& s) { s.drawerState = 1; }); }},
        {1000, 0, "", 0, 0, kOk, nullptr,
         [&] {
             // Command 1000 leaves both flags set on the instance. As its row is the last, no
             // other case runs with them.
             EXPECT_EQ(R().directIoFlag, 1);
             EXPECT_EQ(R().reducedSelfTest, 1);
         }},
    };
    // Each case has the same fixed steps: clear the record, prepare, send, compare, then look at
    // the effects. The expectations do not stop the loop, so one wrong row still lets the rest
    // run.
    for (const Case& c : cases) {
        // Adds the row to each failure message; without it a failure in the loop would not tell
        // which case it belongs to.
        SCOPED_TRACE("id " + std::to_string(c.id) + " data " + std::to_string(c.data) + " string \"" +
                     c.string + "\"");
        // Must come before the preparation step, so that calls left from the previous case are not
        // counted in this one.
        backend_->ClearCalls();
        if (c.before) c.before();
        const Answer a = Dio(h_, c.id, c.data, c.string);
        EXPECT_EQ(a.result, c.result) << a.string;
        EXPECT_EQ(a.data, c.dataOut);
        // The empty check protects back(), which is undefined on an empty string. The star itself
        // is cut off before comparing.
        if (!c.stringOut.empty() && c.stringOut.back() == '*') {
            // rfind with position 0 can match only at the very start, so it tests for a prefix:
            // "2.00" would match "2.*", while "12.00" would not.
            EXPECT_EQ(a.string.rfind(c.stringOut.substr(0, c.stringOut.size() - 1), 0), 0u) << a.string;
        } else {
            EXPECT_EQ(a.string, c.stringOut);
        }
        // On success the error text is not compared, as only a failure has to repeat the answer
        // there.
        if (c.result != 0) {
            EXPECT_EQ(a.error, a.string) << "the answer is also the error text";
        }
        if (c.check) c.check();
    }
}

// The data must come back as the 5 that was sent, which shows that an unknown id is turned away
// before anything is read, written or passed to the device.
TEST_F(DirectIOCommandTest, IllegalIdsAnswer106AndCallNothing) {
    // Covers gaps between known ids (2, 28, 45, 47, 48), the values next to the known ranges (0,
    // 74, 99, 102, 999, 1001), and a negative and the largest id.
    for (const std::int32_t id : {0, 2, 28, 45, 47, 48, 74, 99, 102, 999, 1001, -1, INT32_MAX}) {
        backend_->ClearCalls();
        const Answer a = Dio(h_, id, 5, "text");
        EXPECT_EQ(a.result, 106) << id;
        EXPECT_EQ(a.string, "RETURN:[106] Illegal DirectIO id specified!") << id;
        EXPECT_EQ(a.data, 5) << id;
        EXPECT_TRUE(backend_->Calls().empty()) << id;
    }
    // The export is called directly from here on, because null pointers have to be passed in place
    // of the id and the data.
    std::int32_t data = 1;
    CQnString s, e;
    EXPECT_EQ(PrintcoreDirectIO(&h_, nullptr, &data, s, e), 106) << "no command";
    // Command 59 answers through the data, so it shows the case where there is nowhere to put the
    // answer and the call still succeeds.
    std::int32_t id = 59;
    EXPECT_EQ(PrintcoreDirectIO(&h_, &id, nullptr, s, e), 0) << "no data: the answer is dropped";
}

// Follows the checks from the outside in: first the handle's range, then an open instance, then a
// claimed one. Each stage uses commands that would succeed or change something if its check came
// too late.
TEST_F(DirectIOCommandTest, HandlesAndInstanceStatesComeBeforeAnyCommand) {
    // A handle of 20 or more never reaches the table: 101 and nothing changed.
    for (const std::uint32_t handle : {20u, 25u}) {
        // 9 and 46 need no open instance, so their 101 here can come only from the handle itself.
        // 20 is the first handle out of range.
        for (const std::int32_t id : {3, 37, 1000, 9, 46}) {
            const Answer a = Dio(handle, id, 1, "printcore");
            EXPECT_EQ(a.result, 101) << handle << " " << id;
            EXPECT_EQ(a.string, "RETURN:[101] printer not opened!");
            EXPECT_EQ(a.data, 1);
        }
    }
    // Command 46 was sent above with data 1, so a flag still at 0 proves that it did not run.
    EXPECT_EQ(PrintcoreGlobalsGet().zone.onlyAcceptWithZone, 0);
    // A null handle pointer gets the same 101 as a handle out of range.
    CQnString s, e;
    std::int32_t id = 3, data = 0;
    EXPECT_EQ(PrintcoreDirectIO(nullptr, &id, &data, s, e), 101);

    // Library versions and the zone flag need no open instance; the rest does.
    const std::uint32_t closed = 9;
    // Handle 9 is in range but not open, so these answers separate a closed instance from an
    // illegal handle.
    EXPECT_EQ(Dio(closed, 9, 0, "printcore").string, "01.3003");
    EXPECT_EQ(Dio(closed, 10).result, 0);
    EXPECT_EQ(Dio(closed, 46, 1).result, 0);
    // The flag belongs to the whole engine, so setting it through a closed handle takes effect.
    EXPECT_EQ(PrintcoreGlobalsGet().zone.onlyAcceptWithZone, 1);
    // Data 1 is a value that 37 accepts, so the 101 is owed to the closed instance and not to the
    // data.
    for (const std::int32_t id : {3, 37, 1000, 43, 60, 49, 1, 32}) {
        const Answer a = Dio(closed, id, 1, "1");
        EXPECT_EQ(a.result, 101) << id;
        EXPECT_EQ(a.string, "RETURN:[101] printer not opened!") << id;
    }
    // Commands 37 and 1000 would have set these two fields to 1, so the zeros show that neither
    // ran on the closed instance.
    EXPECT_EQ(PrintcoreInstanceAt(closed).rightToLeft, 0);
    EXPECT_EQ(PrintcoreInstanceAt(closed).directIoFlag, 0);

    // The gap sensor and the driver capabilities need the printer claimed.
    std::uint32_t opened = 0;
    // This second instance is opened but not claimed, the state in between that the next two
    // commands must refuse.
    ASSERT_EQ(PrintcoreOpen("TEST1", &opened, text_), 0);
    for (const std::int32_t id : {29, 54}) {
        const Answer a = Dio(opened, id, 1);
        EXPECT_EQ(a.result, 103) << id;
        EXPECT_EQ(a.string, "RETURN:[103] printer not claimed!") << id;
    }
    EXPECT_EQ(Dio(opened, 37, 1).result, 0) << "right-to-left needs only an open instance";
    EXPECT_EQ(PrintcoreInstanceAt(opened).rightToLeft, 1);
}

// Four deprecated setters are each tried in four ways: refused at level 1, refused with the word
// in lower case, accepted with the exact word, and accepted without it at level 0. The value 4 is
// valid for each of them, so 115 cannot be mixed up with a range error.
TEST_F(DirectIOCommandTest, TheLegacyRuleFollowsTheInstancesLegacyLevel) {
    for (const std::int32_t id : {21, 26, 33, 58}) {
        // Set again in each round, because the round before ends with level 0.
        R().legacyLevel = 1;
        EXPECT_EQ(Dio(h_, id, 4).result, 115) << id;
        EXPECT_EQ(Dio(h_, id, 4, "ignore_legacy").result, 115) << id << ": the word is exact";
        EXPECT_EQ(Dio(h_, id, 4, "IGNORE_LEGACY").result, 0) << id;
        R().legacyLevel = 0;
        EXPECT_EQ(Dio(h_, id, 4).result, 0) << id;
    }
}

// Unread and absent both answer 104 with data 2, and only the text tells them apart; a present
// capability answers 0 with data 1.
TEST_F(DirectIOCommandTest, CounterCapabilityStatesAnswerHasCounters) {
    // Hides the larger Case of the namespace inside this test.
    struct Case {
        std::int32_t state;
        std::int32_t result;
        std::int32_t data;
        const char* string;
    };
    for (const Case& c :
         std::vector<Case>{{PRINTCORE_CAP_UNREAD, 104, 2, "RETURN:[104] cannot get capability"},
                           {PRINTCORE_CAP_NO, 104, 2, "RETURN:[104] hardware does not support counters"},
                           {PRINTCORE_CAP_YES, 0, 1, kOk}}) {
        // The state is written straight into the instance's cache, so each of the three can be
        // tried without scripting a device answer for it.
        R().capabilityCache[PRINTCORE_CAP_COUNTERS] = c.state;
        // 9 is neither of the possible answers, so data that was not written would be noticed.
        const Answer a = Dio(h_, 60, 9);
        EXPECT_EQ(a.result, c.result) << c.state;
        EXPECT_EQ(a.data, c.data) << c.state;
        EXPECT_EQ(a.string, c.string) << c.state;
    }
}

// The ids come from the layout loaded just before. With no layout loaded command 5 answers 109, as
// its row in the large list shows.
TEST_F(DirectIOCommandTest, UsedFieldIdsComeBackInTheString) {
    const std::string file = WriteLayout("ids.xml", LayoutXml({{5, kTextField, 0, 20000, 9000, 5000, "a"},
                                                               {12, kRect, 0, 30000, 9000, 5000}}));
    const Answer load = Dio(h_, 4, 0, file);
    // Stops here on a failed load, because the id list below would then fail for a reason that has
    // nothing to do with it.
    ASSERT_EQ(load.result, 0) << load.string;
    EXPECT_EQ(load.data, 0);
    const Answer ids = Dio(h_, 5);
    EXPECT_EQ(ids.result, 0);
    EXPECT_EQ(ids.string, "5,12");
}

TEST_F(DirectIOCommandTest, EntryAndExitAreTraced) {
    // The expected text appends the handle to seven zeros, which matches the eight-digit form only
    // for a handle of one digit. The other numbers have ten digits in a field of eleven, hence the
    // blank after each "=": 37 becomes " 0000000037".
    Dio(h_, 37, 1, "in");
    // Numbers in their compact forms: "0x%8.8x" and "%11.10d".
    EXPECT_EQ(CountTraces("Entering.. PrintcoreDirectIO with ,insthdl=0x0000000" + std::to_string(h_) +
                          " ,id= 0000000037 ,data= 0000000001 string=in"),
              1);
    // The exit trace must show the values after the command: the string is now the answer and no
    // longer the "in" that was sent.
    EXPECT_EQ(
        CountTraces(
            "Leaving... PrintcoreDirectIO with ret= 0000000000 ,data= 0000000001 ,string=RETURN:[0] OK"),
        1);
    // Id 2 has no entry, so this covers the trace of a failure, which carries the function's name
    // before the answer.
    Dio(h_, 2);
    EXPECT_TRUE(HasTraceStarting("In fkt:PrintcoreDirectIO: RETURN:[106] Illegal DirectIO id specified!"));
}

// The commands on the virtual printer.
class DirectIOVirtualTest : public DirectIOTest {
  protected:
    // Opens TEST1 on the virtual printer in place of the scripted back-end, so a print really
    // produces a bitmap file that the tests can look for.
    void SetUp() override {
        DirectIOTest::SetUp();
        h_ = OpenClaimEnable("TEST1", /*real=*/true);
        dumps_ = root_ / "dumps";
    }
    // Prints one short line, which makes the engine write the render file set by command 32. Only
    // the result is returned; the extended code and the error text are dropped.
    std::int32_t PrintLine() {
        std::int32_t extended = 0;
        CQnString e;
        return PrintcorePrintNormal(&h_, "abc\n", 0, &extended, e);
    }
    // Links to folders are not followed, so files behind them are not listed. The order of a
    // directory walk is not specified, so the paths are sorted to compare with a fixed list.
    static std::vector<std::string> FilesBelow(const fs::path& folder) {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            // The check looks through a link to its target: a link that points at nothing is left
            // out, and it would show up once something had been written through it.
            if (e.is_regular_file()) out.push_back(e.path().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::uint32_t h_ = 0;
    fs::path dumps_;
};

TEST_F(DirectIOVirtualTest, AnswersOfTheVirtualPrinter) {
    const Answer caps = Dio(h_, 40);
    EXPECT_EQ(caps.result, 0) << caps.string;
    // "DOTSPERMM=8,PRINTERTYPE=ticket," and the seven capabilities in their order.
    std::vector<std::string> parts;
    // Splits at the commas. Without a further comma the end is clamped to the string's size, so
    // the last part is kept, and the next start lies one past the size and ends the loop.
    for (std::size_t at = 0; at <= caps.string.size();) {
        const std::size_t comma = std::min(caps.string.find(',', at), caps.string.size());
        parts.push_back(caps.string.substr(at, comma - at));
        at = comma + 1;
    }
    const std::vector<std::string> names = {
        "ticket",           "label",     "linerless",          "blackmark top",
        "blackmark bottom", "paper cut", "print range counter"};
    // Must stop the test on a mismatch, since the parts are indexed by position below.
    ASSERT_EQ(parts.size(), 2 + names.size()) << caps.string;
    EXPECT_EQ(parts[0], "DOTSPERMM=8");
    EXPECT_EQ(parts[1], "PRINTERTYPE=ticket");
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string part = parts[2 + i];
        const std::string head = "capability " + names[i] + " = ";
        // Only the name, the order and the spelling of the value are fixed here, not which
        // capabilities the virtual printer has.
        EXPECT_TRUE(part == head + "TRUE" || part == head + "FALSE") << part;
    }
    EXPECT_EQ(Dio(h_, 59).data, 8);
    const Answer firmware = Dio(h_, 8);
    EXPECT_EQ(firmware.result, 0);
    EXPECT_EQ(firmware.string, "1.01");
    // The scripted device opens its drawer with result 0; the virtual printer has none to open,
    // which shows the answer for an unsupported call.
    const Answer drawer = Dio(h_, 100);
    EXPECT_EQ(drawer.result, 110);
    EXPECT_EQ(drawer.string, "RETURN:[110] error in PrintcorePrnOpenCashDrawer, not supported");

    EXPECT_EQ(Dio(h_, 11, 90).result, 0);
    EXPECT_EQ(Dio(h_, 12).data, 90);
    // Reads the value once more by its key name in the configuration, so the name under which
    // command 11 stores it is pinned down as well.
    std::uint8_t stored = 0;
    ASSERT_EQ(CQnConfig::GetUInt8(PrinterSection().c_str(), "strobe_time_percent", stored, nullptr), 0);
    EXPECT_EQ(stored, 90);

    // A relative name is refused as illegal with 106, whereas an absolute path to a file that does
    // not exist answers 109.
    const Answer relative = Dio(h_, 4, 0, "rel.xml");
    EXPECT_EQ(relative.result, 106);
    EXPECT_EQ(relative.string, "RETURN:[106] illegal filename for load layout:rel.xml");
    const Answer test = Dio(h_, 36, 0, (root_ / "layouts").string() + "/");
    EXPECT_EQ(test.result, 109);
    EXPECT_EQ(test.string, "RETURN:[109] ERROR: testpath does not exist");
}

TEST_F(DirectIOVirtualTest, TheRenderFileLiesInsideTheDumpFolder) {
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside);
    // Two links inside the dump folder, one to a folder and one to a file that does not exist yet,
    // give paths that look as if they lay inside and lead out.
    fs::create_symlink(outside, dumps_ / "out");
    fs::create_symlink(outside / "target.bmp", dumps_ / "link.bmp");

    const std::string inside = (dumps_ / "job1.bmp").string();
    // First shows that a good path is accepted and printed to, so the refusals below cannot come
    // from a command that refuses everything.
    ASSERT_EQ(Dio(h_, 32, 0, inside).result, 0);
    ASSERT_EQ(PrintLine(), 0);
    ASSERT_TRUE(fs::is_regular_file(inside));
    EXPECT_EQ(FileText(inside).substr(0, 2), "BM");
    // With the file gone, the print after the refusals has to create it again, which proves that
    // this path is still the one in use.
    fs::remove(inside);

    // The refused paths are one outside, one that climbs out with "..", one whose ".." stays
    // inside, one through the linked folder, the linked file itself, one in a folder that does not
    // exist, a relative name, and the dump folder without a file name.
    for (const std::string& bad :
         {(outside / "x.bmp").string(), (dumps_ / ".." / "outside" / "x.bmp").string(),
          (dumps_ / "sub" / ".." / "x.bmp").string(), (dumps_ / "out" / "x.bmp").string(),
          (dumps_ / "link.bmp").string(), (dumps_ / "nofolder" / "x.bmp").string(), std::string("x.bmp"),
          (dumps_ / "").string()}) {
        const Answer a = Dio(h_, 32, 0, bad);
        EXPECT_EQ(a.result, 106) << bad;
        EXPECT_EQ(a.string, "RETURN:[106] specified renderfile not ok (DirectIO):" + bad);
    }
    // The path set before stays; nothing was written anywhere else.
    ASSERT_EQ(PrintLine(), 0);
    // Also covers the targets of both links, which lie in this folder.
    EXPECT_EQ(FilesBelow(root_ / "outside"), std::vector<std::string>{});
    const std::vector<std::string> written = FilesBelow(dumps_);
    EXPECT_EQ(written, std::vector<std::string>{inside});
}

// A render file is accepted only where the next print can write it; a
// refused one answers 106 and leaves the path set before in force.
TEST_F(DirectIOVirtualTest, ARefusedRenderFileChangesNothingAndAnAcceptedOnePrints) {
    const std::string good = (dumps_ / "good.bmp").string();
    ASSERT_EQ(Dio(h_, 32, 0, good).result, 0);
    std::ofstream(dumps_ / "note.txt") << "not a bitmap";
    // Opening a pipe for writing waits until somebody reads from it, so a print to such a name
    // could hang.
    ASSERT_EQ(mkfifo((dumps_ / "pipe.bmp").c_str(), 0600), 0);
    fs::create_directories(dumps_ / "folder.bmp");
    // The last name has ".." in the middle of a file name, not as a path step, and is refused as
    // well.
    for (const std::string& bad : {(dumps_ / "note.txt").string(), (dumps_ / "pipe.bmp").string(),
                                   (dumps_ / "folder.bmp").string(), (dumps_ / "a..b.bmp").string()}) {
        const Answer a = Dio(h_, 32, 0, bad);
        EXPECT_EQ(a.result, 106) << bad;
        EXPECT_EQ(a.string, "RETURN:[106] specified renderfile not ok (DirectIO):" + bad);
        // Removed before each print, so that a bitmap found afterwards must come from that print.
        // Removing a file that does not exist is not an error.
        fs::remove(good);
        EXPECT_EQ(PrintLine(), 0) << bad << ": the path set before stays in force";
        EXPECT_EQ(FileText(good).substr(0, 2), "BM") << bad;
    }
    // The text file kept its content through the refusal and all the prints after it.
    EXPECT_EQ(FileText((dumps_ / "note.txt").string()), "not a bitmap");
    // An empty file or a bitmap under the name is accepted and printed.
    std::ofstream(dumps_ / "empty.bmp").close();
    // The good file still exists from the last round of the loop above, so it stands for the case
    // of a bitmap already under the name.
    for (const std::string& ok : {(dumps_ / "empty.bmp").string(), good}) {
        ASSERT_EQ(Dio(h_, 32, 0, ok).result, 0) << ok;
        EXPECT_EQ(PrintLine(), 0) << ok;
        EXPECT_EQ(FileText(ok).substr(0, 2), "BM") << ok;
    }
    // The walk itself leaves out "." and "..", so a name that starts with a dot is a real entry in
    // the folder.
    for (const auto& e : fs::directory_iterator(dumps_))
        EXPECT_NE(e.path().filename().string().front(), '.') << "left behind: " << e.path();
}

// A hard link planted under the render file's name, to a large file outside
// that starts with "BM": the print takes the name, the file outside is kept.
TEST_F(DirectIOVirtualTest, TheRenderFileReplacesAHardLinkAndKeepsItsFile) {
    const fs::path outside = root_ / "outside.bmp";
    // Two bytes of "BM" and 1400000 of filler make the 1400002 bytes checked below.
    std::ofstream(outside, std::ios::binary) << "BM" << std::string(1400000, 'o');
    const fs::path ticket = dumps_ / "ticket.bmp";
    // Both names now share one file, so writing into it through the ticket's name would change the
    // one outside.
    fs::create_hard_link(outside, ticket);
    ASSERT_EQ(Dio(h_, 32, 0, ticket.string()).result, 0);
    ASSERT_EQ(PrintLine(), 0);
    EXPECT_EQ(fs::file_size(outside), 1400002u);
    // The third byte is filler, so the start was not overwritten by a new bitmap header, which an
    // equal size alone would not show.
    EXPECT_EQ(FileText(outside.string()).substr(0, 3), "BMo");
    // The count falls from 2 to 1 because the ticket's name now belongs to a different file.
    EXPECT_EQ(fs::hard_link_count(outside), 1u);
    EXPECT_EQ(FileText(ticket.string()).substr(0, 2), "BM");
    // Far below 1400002 bytes, so the ticket is a new file and does not keep the old one's length.
    EXPECT_LT(fs::file_size(ticket), 100000u);
}

// A receipt cut in the middle hands two parts to the printer: the first is
// written under the render file's name, the second beside it as "_2".
TEST_F(DirectIOVirtualTest, AReceiptCutInTheMiddleKeepsBothParts) {
    const std::string file = (dumps_ / "receipt.bmp").string();
    const std::string second = (dumps_ / "receipt_2.bmp").string();
    ASSERT_EQ(Dio(h_, 32, 0, file).result, 0);
    // The virtual printer has no cutter: one that cuts is fitted to its record.
    auto rec = kov::lineprn_test::RecordGet(PrintcoreInstanceAt(h_).printerHandle);
    // Checked before use, because the next step reaches through the record.
    ASSERT_TRUE(rec);
    // The replacement cuts nothing and just returns 1; it belongs to this instance's printer
    // record.
    rec->backend.paperCut = [](KovLinePrnPrinter*, std::uint8_t, std::uint8_t) { return 1; };
    std::int32_t extended = 0;
    CQnString text;
    // The escape sequence ESC|50P between the two texts asks for a paper cut and splits the
    // receipt. The hex escape ends at the "|", which is not a hex digit.
    ASSERT_EQ(PrintcorePrintNormal(&h_, "Thank you\n\x1b|50PNext receipt, longer\n", 0, &extended, text), 0)
        << text.GetText();
    // The list is sorted, and "." comes before "_", so the plain name is first.
    EXPECT_EQ(FilesBelow(dumps_), (std::vector<std::string>{file, second}));
    EXPECT_EQ(FileText(file).substr(0, 2), "BM");
    EXPECT_EQ(FileText(second).substr(0, 2), "BM");
    // The two texts differ, so equal bitmaps would mean that one part was written twice.
    EXPECT_NE(FileText(file), FileText(second));
    // The next call starts again with the name itself.
    fs::remove(file);
    // Both files have to go, so that a "_2" found after the next print could only have been
    // written by it.
    fs::remove(second);
    ASSERT_EQ(PrintLine(), 0);
    EXPECT_EQ(FilesBelow(dumps_), std::vector<std::string>{file});
}

// The render file is opened beneath the dump folder when it is written, not
// only checked when it is set: its folder swapped for a link afterwards
// leads nowhere.
TEST_F(DirectIOVirtualTest, TheRenderFolderSwappedForALinkAfterItWasSetWritesNothingOutside) {
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside);
    fs::create_directories(dumps_ / "job");
    const std::string file = (dumps_ / "job" / "ticket.bmp").string();
    // The path is set while "job" is still a real folder, so the check made at this point passes.
    ASSERT_EQ(Dio(h_, 32, 0, file).result, 0);
    // From here the same path leads through a link to the folder outside, although the setting
    // itself has not changed.
    fs::rename(dumps_ / "job", dumps_ / "moved");
    fs::create_symlink(outside, dumps_ / "job");
    // The result is left open on purpose; what counts is that nothing appears outside.
    PrintLine();
    EXPECT_EQ(FilesBelow(outside), std::vector<std::string>{});
    // Put back, the same setting prints into the folder it named.
    fs::remove(dumps_ / "job");
    // The link had to be removed first to free the name for the real folder.
    fs::rename(dumps_ / "moved", dumps_ / "job");
    // Command 32 is not sent again, so the setting outlived the print made while the folder was
    // swapped.
    ASSERT_EQ(PrintLine(), 0);
    EXPECT_EQ(FileText(file).substr(0, 2), "BM");
}

}  // namespace directio_commands_test
