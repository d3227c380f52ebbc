// Printer settings, queries, counters and capabilities of a claimed
// instance, the typed store access with its retries, and the set-up, on the
// device layer's scripted back-end.
#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "printcore/device/virtual/kovvirtual.h"
#include "printcore/engine/core/tests/engine_test_env.h"

namespace engine_printer_test {

using namespace engine_test;

// Each test runs against a freshly started engine and talks to instance 3 through the exported
// functions. Expected values are read from three sides: the calls logged by the scripted back-end,
// the stored configuration, and the traces.
class PrintcorePrinterTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Start();
    }
    // Opens and claims instance 3 on a printer of this kind.
    void Claim(const KovLinePrnKind& kind = {1, 0, 2, 1, 0, 0, 0}) {
        // Releasing first lets a test call Claim several times, as the identification test does
        // for each of its rows.
        ReleaseInstance(3);
        backend_.reset();  // one scripted back-end per printer id at a time
        // The old back-end had to be reset above because this assignment builds the new object
        // before it destroys the one it replaces, so two would exist for a moment.
        backend_ = std::make_unique<ScriptedBackend>(KOVLINEPRN_ID_VIRTUAL);
        // The kind has to be in place before the claim, because the capability cache already
        // follows it when Claim returns.
        backend_->SetKind(kind);
        OpenAndClaim(3);
        // Drops the calls made while opening and claiming, so that a test counts from zero.
        backend_->ClearCalls();
    }
    // Collects the first argument of each call to this slot in call order. For feeds that is the
    // number of lines; a call that passes a pointer there shows up as its integer value.
    std::vector<std::intptr_t> FirstArgs(Slot slot) const {
        std::vector<std::intptr_t> out;
        for (const auto& c : backend_->Calls()) {
            if (c.slot == slot) out.push_back(c.args[0]);
        }
        return out;
    }
    std::vector<Slot> SlotLog() const {
        std::vector<Slot> out;
        for (const auto& c : backend_->Calls()) out.push_back(c.slot);
        return out;
    }
    // Reads the store directly, past the exported getters, so a setter can be checked without
    // trusting the matching getter. The check is EXPECT_EQ because a fatal assertion cannot be
    // used in a function that returns a value; a failed read is reported with its key.
    static std::uint16_t StoredU16(const char* key) {
        std::uint16_t v = 0;
        EXPECT_EQ(CQnConfig::GetUInt16(PrinterSection().c_str(), key, v, nullptr), 0) << key;
        return v;
    }
    static std::uint8_t StoredU8(const char* key) {
        std::uint8_t v = 0;
        EXPECT_EQ(CQnConfig::GetUInt8(PrinterSection().c_str(), key, v, nullptr), 0) << key;
        return v;
    }
    // Handed over by address to the exported functions. It has to stay equal to the instance
    // number used in Claim.
    std::uint32_t h_ = 3;
    // Receives the message of the exported calls. Some failures leave it untouched, so an old
    // message can survive; check it right after the call concerned.
    CQnString text_;
};

// A number as the set-up's description shows it: the compact form with the
// leading zeros of up to three digits removed.
std::string Compact(int value) {
    // The format gives at least ten digits in a field of eleven, so a non-negative number starts
    // with one blank: 42 becomes " 0000000042". The longest int also takes eleven characters,
    // which leaves room for the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%11.10d", value);
    std::string s(text);
    // Longest pattern first. 42 has eight leading zeros, so the third pattern leaves "42"; trying
    // the seven-zero pattern first would leave "042". Zero matches the first pattern and becomes
    // empty. 1234 has just six leading zeros and a negative number has no blank, so both keep
    // their full form.
    for (const char* zeros : {" 0000000000", " 000000000", " 00000000", " 0000000"}) {
        const std::string z(zeros);
        for (std::size_t at; (at = s.find(z)) != std::string::npos;) s.erase(at, z.size());
    }
    return s;
}

// A store whose every access fails, counting the calls.
class FailingStore : public PrintcoreConfigStore {
public:
    int calls = 0;
    // Neither the value nor the default is used here, so a default that reaches the caller must
    // have been applied by PrintcoreConfigGetValue itself.
    TQuarnResult GetUInt16(const CQnString&, const CQnString&, std::uint16_t&, const std::uint16_t*) override {
        ++calls;
        return 100000;
    }
    TQuarnResult SetUInt8(const CQnString&, const CQnString&, std::uint8_t) override {
        ++calls;
        return 100000;
    }
    TQuarnResult SetString(const CQnString&, const CQnString&, const CQnString&) override {
        ++calls;
        return 100000;
    }
};

TEST_F(PrintcorePrinterTest, AFailingStoreIsTried11TimesOnTheClockThenTracedOnceAndDefaulted) {
    Claim();
    FailingStore store;
    // The engine keeps using this pointer to a local object until it is set back to nullptr at the
    // end of the test. For that reason the checks in between are EXPECT and not ASSERT, which
    // would return early and leave the pointer behind. Installing it after Claim keeps the claim's
    // own accesses out of the count.
    PrintcoreConfigStoreSet(&store);
    const std::int64_t slept = clock_->SleptNs();
    std::uint16_t value = 5;
    const std::uint16_t def = 77;
    // The value goes in as 5 and comes out as 77, while the trace below still shows 5: the trace
    // is written before the default is applied. The result stays the store's error even though a
    // default was supplied.
    EXPECT_EQ(PrintcoreConfigGetValue("TEST1", "label_length_lines", value, &def), 100000);
    EXPECT_EQ(store.calls, 11);
    // Pauses lie between the tries and none follows the last one, so 11 tries make 10 pauses, one
    // second in total.
    EXPECT_EQ(clock_->SleptNs() - slept, 10 * 100'000'000LL) << "ten pauses of 100 ms";
    EXPECT_EQ(value, 77);
    EXPECT_EQ(CountTraces("In fkt:PrintcoreConfigGetValue(UInt16):Printer:TEST1,(./oemprinter/classes/appargs/"
                          "printer_TEST1),label_length_lines=0x00000005,retVal=0x000186a0"),
              1);
    for (const auto& t : Traces()) {
        if (t.text.rfind("In fkt:PrintcoreConfigGetValue", 0) == 0) {
            EXPECT_EQ(t.severity, 1u);
        }
    }

    // The getter turns it into 111 and leaves its output alone.
    std::uint16_t lines = 9;
    // The output starts at 9, a value that is neither the default nor zero, so any write to it
    // would show.
    EXPECT_EQ(PrintcoreGetLabelLength(&h_, lines, text_), 111);
    EXPECT_EQ(lines, 9);
    EXPECT_STREQ(Text(text_), "error get config");
    // A failed capability write is a failure, not success.
    CQnString cap("BOOL:");
    // Asking for a capability also writes it to the store, which is why a read can fail here with
    // the message of a write. The value keeps its bare prefix.
    EXPECT_EQ(PrintcoreGetDriverCap(&h_, 2, cap, text_), 111);
    EXPECT_STREQ(Text(text_), "error in PrintcoreConfigSetValue");
    EXPECT_STREQ(Text(cap), "BOOL:");
    PrintcoreConfigStoreSet(nullptr);
}

// The names try a parent step at the start, a parent step in the middle, and a backslash. The
// result is the same 100000 that a failing store gives, so the call count is what tells them
// apart: 0 here instead of 11 tries.
TEST_F(PrintcorePrinterTest, ADeviceNameThatLeavesItsSectionIsRefusedWithoutTouchingTheStore) {
    FailingStore store;
    PrintcoreConfigStoreSet(&store);
    std::uint16_t value = 0;
    for (const char* device : {"../components", "1/../2", "a\\b"}) {
        store.calls = 0;
        EXPECT_EQ(PrintcoreConfigGetValue(device, "paper_type", value, nullptr), 100000) << device;
        EXPECT_EQ(store.calls, 0) << device;
    }
    PrintcoreConfigStoreSet(nullptr);
}

TEST_F(PrintcorePrinterTest, FeedsGoInStepsOf255Lines) {
    Claim();
    // Cleared first, so that the 1 found after the feed must come from the feed itself.
    PrintcoreInstanceAt(3).pollNeeded = 0;
    EXPECT_EQ(PrintcoreLineFeed(&h_, 600, text_), 0);
    EXPECT_EQ(FirstArgs(Slot::Feed), (std::vector<std::intptr_t>{255, 255, 90}));
    EXPECT_EQ(PrintcoreInstanceAt(3).pollNeeded, 1);
    backend_->ClearCalls();
    // Zero lines still send one feed of 0 rather than none.
    EXPECT_EQ(PrintcoreLineFeed(&h_, 0, text_), 0);
    EXPECT_EQ(FirstArgs(Slot::Feed), (std::vector<std::intptr_t>{0}));
    backend_->ClearCalls();
    EXPECT_EQ(PrintcoreLineFeedReverse(&h_, 300, text_), 0);
    // The reverse direction uses another slot, and its steps are positive too: 300 is 255 plus 45.
    EXPECT_EQ(FirstArgs(Slot::MoveInPaper), (std::vector<std::intptr_t>{255, 45}));
    // A failing feed stops at once.
    backend_->ClearCalls();
    backend_->SetResult(Slot::Feed, -10);
    PrintcoreInstanceAt(3).pollNeeded = 0;
    EXPECT_EQ(PrintcoreLineFeed(&h_, 600, text_), 111);
    // The first 255 lines fail, so the remaining 345 are not attempted, and no new poll is
    // requested.
    EXPECT_EQ(FirstArgs(Slot::Feed).size(), 1u);
    EXPECT_STREQ(Text(text_), "error call KovLinePrnFeed");
    EXPECT_EQ(PrintcoreInstanceAt(3).pollNeeded, 0);
}

TEST_F(PrintcorePrinterTest, SpeedsAndStrobeTimesAreClampedAndConverted) {
    Claim();
    struct SpeedCase {
        std::uint16_t code, stored, readBack;
    };
    // Writing and reading back is not symmetrical at the ends. Code 6 is stored as 120 and returns
    // as 6, but 0 is raised to 44 and returns as 1, and 12 is limited to 200 and returns as 10.
    for (const SpeedCase& c : std::vector<SpeedCase>{{0, 44, 1}, {12, 200, 10}, {6, 120, 6}}) {
        ASSERT_EQ(PrintcoreSetPrinterSpeed(&h_, c.code, text_), 0) << c.code;
        EXPECT_EQ(StoredU16("speed_mmps"), c.stored) << c.code;
        std::uint16_t code = 99;
        EXPECT_EQ(PrintcoreGetPrinterSpeed(&h_, code, text_), 0);
        EXPECT_EQ(code, c.readBack) << c.code;
    }
    struct StoredCase {
        std::uint16_t stored, code;
    };
    // These values go straight into the store because the setter would not produce all of them. 7
    // and 43 come back unchanged while 44, in the table above, was converted to 1, so conversion
    // starts at 44. 100 has no code and gives 0, still with result 0.
    for (const StoredCase& c : std::vector<StoredCase>{{120, 6}, {7, 7}, {100, 0}, {43, 43}}) {
        ASSERT_EQ(CQnConfig::SetUInt16(PrinterSection().c_str(), "speed_mmps", c.stored), 0);
        std::uint16_t code = 99;
        EXPECT_EQ(PrintcoreGetPrinterSpeed(&h_, code, text_), 0);
        EXPECT_EQ(code, c.code) << c.stored;
    }
    // The percentage is held between 50 and 125; 80 lies inside and is stored as it is.
    for (const auto& [percent, stored] : std::vector<std::pair<int, int>>{{30, 50}, {200, 125}, {80, 80}}) {
        ASSERT_EQ(PrintcoreSetStrobeTime(&h_, static_cast<std::uint8_t>(percent), text_), 0);
        EXPECT_EQ(StoredU8("strobe_time_percent"), stored) << percent;
    }
    // A setter of an unclaimed instance does nothing.
    OpenInstance(4);
    // Instance 4 is opened but not claimed, which is enough to tell 103 apart from a handle that
    // is not open.
    std::uint32_t h4 = 4;
    EXPECT_EQ(PrintcoreSetStrobeTime(&h4, 90, text_), 103);
    EXPECT_STREQ(Text(text_), "printer not claimed!");
}

TEST_F(PrintcorePrinterTest, IdentificationVersionsAndResolutions) {
    struct IdCase {
        std::uint8_t resolution, widthClass, kind;
        std::int32_t result, dotsPerMm;
        std::uint32_t maxDots;
        const char* type;
    };
    // Codes outside the known ones are treated differently by each getter. Resolution 5 fails with
    // 111, width class 9 gives 0 dots with result 0, and kind 9 gives an empty type with result 0.
    // Kind 4 is reported as linerless, like kind 3.
    for (const IdCase& c : std::vector<IdCase>{{0, 1, 1, 0, 8, 432, "ticket"},
                                               {1, 2, 2, 0, 12, 576, "label"},
                                               {2, 3, 3, 0, 7, 512, "linerless"},
                                               {5, 4, 4, 111, 0, 640, "linerless"},
                                               {0, 9, 9, 0, 8, 0, ""}}) {
        // Mind the order: the printer kind comes first here, while the table rows start with the
        // resolution.
        Claim({c.kind, c.resolution, c.widthClass, 1, 0, 0, 0});
        std::int32_t dpm = 0;
        EXPECT_EQ(PrintcoreGetDotsPerMM(&h_, dpm, text_), c.result) << int(c.resolution);
        if (c.result == 0) {
            EXPECT_EQ(dpm, c.dotsPerMm);
        } else {
            EXPECT_STREQ(Text(text_), "error call KovLinePrnIdGet");
        }
        // Starts at 1 so that the 0 expected for width class 9 has to be written by the call; the
        // type below starts as "x" for the same reason.
        std::uint32_t dots = 1;
        EXPECT_EQ(PrintcoreGetPrinterMaxDotsPerLine(&h_, dots, text_), 0);
        EXPECT_EQ(dots, c.maxDots);
        CQnString type("x");
        EXPECT_EQ(PrintcoreGetPrinterType(&h_, type, text_), 0);
        EXPECT_STREQ(Text(type), c.type);
        ReleaseInstance(3);
    }
    Claim();
    // The minor number is padded to two digits, and a major number of 0 is shown as 1: 0 and 7
    // give "1.07", while 2 and 15 give "2.15".
    for (const auto& [major, minor, text] : std::vector<std::tuple<int, int, const char*>>{{0, 7, "1.07"}, {2, 15, "2.15"}}) {
        // The init-captures copy the numbers because a C++17 lambda cannot capture structured
        // bindings directly. The first argument is the address of the caller's version structure,
        // passed as an integer.
        backend_->SetHandler(Slot::VersionGet, [major = major, minor = minor](KovLinePrnPrinter*, const std::intptr_t* a) {
            auto* v = reinterpret_cast<KovLinePrnVersion*>(a[0]);
            *v = KovLinePrnVersion{static_cast<std::uint8_t>(major), static_cast<std::uint8_t>(minor), 0, 0, 1};
            return 6;
        });
        CQnString version;
        EXPECT_EQ(PrintcoreGetPrinterFirmwareVersion(&h_, version, text_), 0);
        EXPECT_STREQ(Text(version), text);
    }
    // The handler is removed first so that the scripted result below decides the answer.
    backend_->SetHandler(Slot::VersionGet, nullptr);
    backend_->SetResult(Slot::VersionGet, -10);
    CQnString version;
    // A failed version query returns 109 without writing a message, which this preset text makes
    // visible.
    text_ = "unchanged";
    EXPECT_EQ(PrintcoreGetPrinterFirmwareVersion(&h_, version, text_), 109);
    EXPECT_STREQ(Text(text_), "unchanged");
}

TEST_F(PrintcorePrinterTest, AMotorThatNeverStopsIsPolled1200TimesOnTheClock) {
    Claim();
    KovLinePrnStatus running{};
    running.motorRunning = 1;
    running.flags = KOVLINEPRN_STATUS_PAPER_OUT;
    backend_->SetStatus(running);
    const std::int64_t slept = clock_->SleptNs();
    // Each flag starts as the opposite of what is expected, which proves that the outputs are
    // written even when the call fails: no paper, no missing label, cover closed.
    bool present = true, missing = true, closed = false;
    EXPECT_EQ(PrintcoreIsPaperPresentAndCoverClosed(&h_, present, text_, missing, closed), 111);
    EXPECT_STREQ(Text(text_), "error call KovLinePrnStatusGet, Motor never stopped");
    EXPECT_EQ(backend_->Count(Slot::StatusGet), 1200);
    // 1200 polls with 100 ms each make 120 seconds. The comparison is a lower bound, so further
    // sleeps do not break it.
    EXPECT_GE(clock_->SleptNs() - slept, 1200 * 100'000'000LL);
    EXPECT_FALSE(present);
    EXPECT_FALSE(missing);
    EXPECT_TRUE(closed);

    // Once the motor stands the flags are read.
    KovLinePrnStatus stopped{};
    // Chosen so that all three outputs must flip from the values left by the failed call.
    stopped.flags = KOVLINEPRN_STATUS_NO_LABEL | KOVLINEPRN_STATUS_COVER_OPEN;
    backend_->SetStatus(stopped);
    EXPECT_EQ(PrintcoreIsPaperPresentAndCoverClosed(&h_, present, text_, missing, closed), 0);
    EXPECT_TRUE(present);
    EXPECT_TRUE(missing);
    EXPECT_FALSE(closed);
    backend_->SetResult(Slot::StatusGet, -9);
    EXPECT_EQ(PrintcoreIsPaperPresentAndCoverClosed(&h_, present, text_, missing, closed), 111);
    // Compares the beginning only, since the text goes on with the returned value.
    EXPECT_EQ(std::string(Text(text_)).rfind("error call KovLinePrnStatusGet returned ", 0), 0u);
}

TEST_F(PrintcorePrinterTest, CountersNeedTheirCapabilityAndAValueTheyCanHold) {
    Claim();
    PrintcoreInstance& r = PrintcoreInstanceAt(3);
    struct CapCase {
        std::int32_t entry;
        const char* text;
    };
    for (const CapCase& c : std::vector<CapCase>{{0, "cannot get capability"}, {1, "hardware does not support counters"}}) {
        // The cache entry is forced directly, so no particular printer kind is needed. An entry of
        // 0 means the capability could not be determined and 1 means the printer lacks it; both
        // end in 104 with different messages.
        r.capabilityCache[PRINTCORE_CAP_COUNTERS] = c.entry;
        std::int32_t labels = 0;
        std::uint32_t lines = 0;
        // A braced list is evaluated from left to right, so the message checked below is the one
        // of the last call, PrintcoreForcePersistParameters.
        const std::vector<std::int32_t> results = {
            PrintcoreGetLabelCounter(&h_, labels, text_), PrintcoreGetTicketCounter(&h_, lines, text_),
            PrintcoreSetLabelCounter(&h_, 5, text_), PrintcoreSetTicketCounter(&h_, 5, text_),
            PrintcoreForcePersistParameters(&h_, text_)};
        for (std::int32_t result : results) EXPECT_EQ(result, 104) << c.text;
        EXPECT_STREQ(Text(text_), c.text);
        EXPECT_FALSE(HasTraceStarting(std::string("In fkt:PrintcoreGetLabelCounter: ") + c.text));
    }
    r.capabilityCache[PRINTCORE_CAP_COUNTERS] = PRINTCORE_CAP_YES;
    // With the capability granted, it is now the value itself that is refused, and this happens
    // before the printer is called.
    EXPECT_EQ(PrintcoreSetLabelCounter(&h_, 70000, text_), 106);
    EXPECT_STREQ(Text(text_), "invalid argument");
    EXPECT_EQ(backend_->Count(Slot::TicketLabelCounterSet), 0) << "nothing reaches the printer";
}

TEST_F(PrintcorePrinterTest, DriverCapabilitiesFollowThePrinterAndKeepTheirPrefix) {
    Claim({2, 0, 2, 1, 0, 0, 0});
    PrintcoreInstance& r = PrintcoreInstanceAt(3);
    EXPECT_EQ(r.capabilityCache[PRINTCORE_CAP_TICKET], PRINTCORE_CAP_YES);
    EXPECT_EQ(r.capabilityCache[PRINTCORE_CAP_LABEL], PRINTCORE_CAP_YES);
    EXPECT_EQ(r.capabilityCache[PRINTCORE_CAP_PAPER_CUT], PRINTCORE_CAP_NO);
    // Capabilities live in a subsection of the printer's section. The claim stores them as plain
    // TRUE, without the type prefix that the exported functions use.
    const std::string caps = PrinterSection() + PRINTCORE_SUBSECTION_CAPS;
    CQnString stored;
    ASSERT_EQ(CQnConfig::GetString(caps.c_str(), "label", stored, nullptr), 0);
    EXPECT_STREQ(Text(stored), "TRUE") << "the key follows the printer";

    // The value is input and output at once: on entry it must carry the type prefix, on return the
    // answer follows it. That is why it is set to "BOOL:" again before each of the next calls.
    CQnString value("TRUE");
    EXPECT_EQ(PrintcoreGetDriverCap(&h_, 2, value, text_), 111);
    EXPECT_STREQ(Text(text_), "error syntax error in string value");
    value = "BOOL:";
    EXPECT_EQ(PrintcoreGetDriverCap(&h_, 9, value, text_), 106) << "id 9 has no key";
    value = "BOOL:";
    EXPECT_EQ(PrintcoreGetDriverCap(&h_, 2, value, text_), 0);
    EXPECT_STREQ(Text(value), "BOOL:TRUE");
    value = "BOOL:";
    EXPECT_EQ(PrintcoreGetDriverCap(&h_, 6, value, text_), 0);
    EXPECT_STREQ(Text(value), "BOOL:FALSE");

    // The prefix alone decides whether the call is accepted, so "BOOL:yes" succeeds and FALSE is
    // stored, this time with the prefix. Without the prefix, the next call gets 106.
    EXPECT_EQ(PrintcoreSetDriverCap(&h_, 6, "BOOL:yes", text_), 0);
    ASSERT_EQ(CQnConfig::GetString(caps.c_str(), "paper_cut", stored, nullptr), 0);
    EXPECT_STREQ(Text(stored), "BOOL:FALSE");
    EXPECT_EQ(PrintcoreSetDriverCap(&h_, 6, "TRUE", text_), 106);
    EXPECT_EQ(PrintcoreSetDriverCap(&h_, 9, "BOOL:TRUE", text_), 106);
    // A second read of the cache keeps what it has.
    r.capabilityCache[PRINTCORE_CAP_LABEL] = PRINTCORE_CAP_NO;
    // The printer does support labels, yet the NO entered by hand stays: an entry that is already
    // filled is not determined again.
    PrintcoreReadCapCache(r, PRINTCORE_CAP_LABEL, text_);
    EXPECT_EQ(r.capabilityCache[PRINTCORE_CAP_LABEL], PRINTCORE_CAP_NO);
}

TEST_F(PrintcorePrinterTest, SetUpForPaperTypeZeroInTicketModeSendsTheTicketModeOnly) {
    Claim();
    // Written to the store directly, because PrintcoreSetPaperType would run the set-up at once.
    ASSERT_EQ(CQnConfig::SetUInt32(PrinterSection().c_str(), "paper_type", 0), 0);
    ASSERT_EQ(CQnConfig::SetUInt8(PrinterSection().c_str(), "threshold_sensor_value_paper_end", 77), 0);
    // Makes the set-up read the store again; otherwise it could work with values cached before the
    // two writes above.
    PrintcoreInstanceAt(3).configCache.loaded = false;
    backend_->ClearCalls();
    ASSERT_EQ(PrintcoreSetPrinterConfig(&h_, text_), 0);
    EXPECT_EQ(backend_->Count(Slot::ThresholdSensorValuePaperEndSet), 1) << "the ticket mode with its threshold";
    EXPECT_EQ(backend_->Count(Slot::GapBetweenLabelsSet), 0);
    EXPECT_EQ(backend_->Count(Slot::FormFeedToCuttingEdgeSet), 0) << "no label-mode extras";
    // The description: zeros are empty, no print width without a paper type.
    EXPECT_EQ(CountTraces(";papertype:;typemode:;printerMode:ticket;threshold_sensor_value_paper_end:77;"
                          "lines_between_labels:;label_length:;ticket;speed:4;strobeTime:100;imageshiftx:"),
              1);
    EXPECT_GE(CountTraces("Leaving... PrintcoreSetPrinterConfig with ret= 0000000000"), 1);
}

TEST_F(PrintcorePrinterTest, SetUpForLabelPaperInTicketModeSetsLabelModeWithoutExtras) {
    Claim({2, 0, 2, 1, 0, 0, 0});
    // The length is set before the paper type because changing the paper type runs the whole
    // set-up.
    ASSERT_EQ(PrintcoreSetLabelLength(&h_, 400, text_), 0);
    backend_->ClearCalls();
    ASSERT_EQ(PrintcoreSetPaperType(&h_, 2, text_), 0);
    const auto log = SlotLog();
    ASSERT_FALSE(log.empty());
    bool labelMode = false;
    // One call carrying label mode is enough. The trace below still reports the printer mode as
    // ticket: the paper decides the mode of the device, the configured mode decides the extras.
    for (const auto& c : backend_->Calls()) labelMode = labelMode || c.mode == KOVLINEPRN_MODE_LABEL;
    EXPECT_TRUE(labelMode) << "the printer was put into label mode";
    EXPECT_TRUE(HasTraceStarting(";papertype:2;typemode:2;printerMode:ticket"));
    for (const auto& t : Traces()) {
        EXPECT_EQ(t.text.find(";reverseMoveIn:"), std::string::npos) << t.text;
    }
}

TEST_F(PrintcorePrinterTest, SetUpForTicketPaperInLabelModeAddsTheExtrasAndNeverDrifts) {
    Claim({2, 0, 2, 1, 0, 0, 0});
    ASSERT_EQ(PrintcoreSetOffsetLabelPositioning(&h_, 10, text_), 0);
    ASSERT_EQ(PrintcoreSetPrinterMode(&h_, PRINTCORE_MODE_LABEL, text_), 0);
    ASSERT_EQ(PrintcoreSetPaperType(&h_, 1, text_), 0);
    backend_->ClearCalls();
    // Two runs: the position value is computed afresh, so it is sent once.
    ASSERT_EQ(PrintcoreSetPrinterConfig(&h_, text_), 0);
    ASSERT_EQ(PrintcoreSetPrinterConfig(&h_, text_), 0);
    // The set-up run by PrintcoreSetPaperType already sent this position before the log was
    // cleared. If a run subtracted the offset from the previous result, the position would move to
    // base - 20, then base - 30, and be sent each time.
    EXPECT_EQ(backend_->Count(Slot::FormFeedToCuttingEdgeSet), 0) << "unchanged values are not sent again";
    const int base = KovLinePrnCalculateFormFeed2CuttingEdgeEx(PrintcoreInstanceAt(3).printerHandle, 0, 0, 0);
    std::int16_t position = 0;
    ASSERT_GT(KovLinePrnPosValueGet(PrintcoreInstanceAt(3).printerHandle, &position), 0);
    EXPECT_EQ(position, base - 10);
    // The semicolons on both sides keep a number from matching as part of a longer one, such as
    // 340 within 3400.
    const std::string expected = ";formFeed2CuttingEdge:" + Compact(base - 10) + ";";
    int runs = 0;
    for (const auto& t : Traces()) {
        if (t.text.rfind(";papertype:1;typemode:1;printerMode:label", 0) == 0) {
            ++runs;
            EXPECT_NE(t.text.find(";ticket;reverseMoveIn:"), std::string::npos) << t.text;
            EXPECT_NE(t.text.find(expected), std::string::npos) << t.text;
        }
    }
    // A lower bound, because the set-up started by PrintcoreSetPaperType leaves such a trace as
    // well.
    EXPECT_GE(runs, 2);
}

TEST_F(PrintcorePrinterTest, StatusExportsPollAndCountTheLinesToTheCutter) {
    Claim();
    KovLinePrnStatus status{};
    status.flags = KOVLINEPRN_STATUS_PAPER_OUT;
    backend_->SetStatus(status);
    PrintcoreInstance& r = PrintcoreInstanceAt(3);
    r.pollNeeded = 1;
    // Again the opposites of the expected answers, so that untouched outputs would be noticed.
    bool paperOut = false, noLabel = true, coverOpen = true;
    EXPECT_EQ(PrintcoreGetRecEmptyAndCoverOpen(&h_, paperOut, text_, noLabel, coverOpen), 0);
    EXPECT_TRUE(paperOut);
    EXPECT_FALSE(noLabel);
    EXPECT_FALSE(coverOpen);
    EXPECT_EQ(r.paperEmptyState, PRINTCORE_PAPER_BAD);
    EXPECT_EQ(r.labelEmptyState, PRINTCORE_PAPER_GOOD);
    EXPECT_EQ(r.coverOpenState, PRINTCORE_PAPER_GOOD);
    EXPECT_EQ(r.pollNeeded, 0);
    // No poll is pending any more, yet the call still asks the printer and so meets this failure.
    backend_->SetResult(Slot::StatusGet, -10);
    EXPECT_EQ(PrintcoreGetRecEmptyAndCoverOpen(&h_, paperOut, text_, noLabel, coverOpen), 111);
    EXPECT_EQ(r.paperEmptyState, PRINTCORE_PAPER_POLL_FAILED);
    EXPECT_EQ(r.state, PRINTCORE_STATE_ERROR);

    std::uint32_t lines = 99;
    EXPECT_EQ(PrintcoreGetRecLinesToPaperCut(&h_, lines, text_), 105) << "only while enabled";
    r.deviceEnabled = 1;
    ASSERT_EQ(CQnConfig::SetUInt8(PrinterSection().c_str(), "lines_to_paper_cut", 40), 0);
    // 40 - 50 is -10, which is raised to 0; in the unsigned output it would otherwise appear as a
    // huge number. With the offset 8 the result is 40 + 8 = 48.
    ASSERT_EQ(PrintcoreSetOffsetRecLinesToPaperCut(&h_, -50, text_), 0);
    EXPECT_EQ(PrintcoreGetRecLinesToPaperCut(&h_, lines, text_), 0);
    EXPECT_EQ(lines, 0u) << "never below 0";
    ASSERT_EQ(PrintcoreSetOffsetRecLinesToPaperCut(&h_, 8, text_), 0);
    EXPECT_EQ(PrintcoreGetRecLinesToPaperCut(&h_, lines, text_), 0);
    EXPECT_EQ(lines, 48u);
}

TEST_F(PrintcorePrinterTest, ARejectedPaperModeStopsTheSetUpWithIllegal) {
    Claim();
    // Values that would be sent if the set-up went on.
    ASSERT_EQ(CQnConfig::SetUInt16(PrinterSection().c_str(), "speed_mmps", 200), 0);
    // A freshly claimed printer is set up with 100 percent, so 125 is a real change. Unchanged
    // values are not sent again, and a count of 0 would then prove nothing.
    ASSERT_EQ(CQnConfig::SetUInt8(PrinterSection().c_str(), "strobe_time_percent", 125), 0);
    backend_->ClearCalls();
    // A ticket printer has no linerless black-mark mode: the library answers -8.
    EXPECT_EQ(PrintcoreSetPaperType(&h_, 12, text_), 106);
    EXPECT_STREQ(Text(text_), "error: hardware does not support this command KovLinePrnLinerlessModeSet BOTTOM!");
    EXPECT_EQ(backend_->Count(Slot::SpeedSet), 0);
    EXPECT_EQ(backend_->Count(Slot::StrobeTime), 0);
    // The description is traced even though the set-up is rejected, and the closing trace carries
    // the 106 padded to ten digits.
    EXPECT_TRUE(HasTraceStarting(";papertype:12;typemode:4;printerMode:ticket"));
    EXPECT_GE(CountTraces("Leaving... PrintcoreSetPrinterConfig with ret= 0000000106"), 1);
}

}  // namespace engine_printer_test
