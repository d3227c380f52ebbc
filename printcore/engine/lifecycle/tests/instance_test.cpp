// Open, claim, enable, release and close of engine instances on "TEST1"
// (the virtual printer, or the scripted back-end in its place), the
// Bixolon claim with its cash-drawer gateway, and the handle rule that
// every export but Open answers 101 for a handle of 20 or more.
#include <cctype>
#include <cerrno>
#include <functional>

#include "printcore/device/backendtest/backend_test_env.h"
#include "printcore/device/basecom/pipecomw32.h"
#include "printcore/device/bixolon/kovbixolon.h"
#include "printcore/device/gateway/kovprngate.h"
#include "printcore/device/virtual/kovvirtual.h"
#include "printcore/engine/lifecycle/tests/lifecycle_test_env.h"
#include "platform/usb/testing/usb_sim_registry.h"
#include "sim/lineprinter/lineprinter_sim.h"

namespace instance_test {

using namespace lifecycle_test;
using kov::backend_test::WaitUntil;

// The fixture starts the engine before each test, and the tests then drive it only through the
// exports, reading results back from the instance record, the trace ring, the configuration store
// and the scripted back-end's call log. A test may end with instances still open, because the base
// TearDown closes every slot that has a device name while the engine runs. Without a back-end in
// backend_ the real device layer answers, so a test that wants scripted answers sets backend_
// before its claim.
class InstanceTest : public LifecycleTest {
protected:
    void SetUp() override {
        LifecycleTest::SetUp();
        Start();
    }
    // Receives the message of the latest call. A call that gives no message leaves the old text in
    // place, so a check on it may be reading an earlier call's words.
    CQnString text_;
};

TEST_F(InstanceTest, OpenHandsOutSlotsOneToNineteenAndRefusesUnknownNamesAndTakenSlots) {
    // A handle of 0 asks for any free slot and gets the lowest one. Opening the same name nineteen
    // times works because opening only fills a record; the printer itself is first touched by the
    // claim.
    for (std::uint32_t expected = 1; expected < PRINTCORE_INSTANCE_COUNT; ++expected) {
        std::uint32_t h = 0;
        ASSERT_EQ(PrintcoreOpen("TEST1", &h, text_), 0);
        EXPECT_EQ(h, expected);
        EXPECT_STREQ(Text(text_), "printer open:TEST1") << "the report of a good open";
        EXPECT_EQ(PrintcoreInstanceAt(h).state, PRINTCORE_STATE_IDLE);
    }
    // With every slot taken, the request for 20 ends in the message about free instances, so the
    // text and not just the code 109 tells the cause.
    std::uint32_t h = 20;
    EXPECT_EQ(PrintcoreOpen("TEST1", &h, text_), 109) << "no free slot";
    EXPECT_STREQ(Text(text_), "no free instance: 19 printers are open");
    for (std::uint32_t slot = 1; slot < PRINTCORE_INSTANCE_COUNT; ++slot) {
        // PrintcoreClose overwrites the handle it is given with PRINTCORE_NO_INSTANCE, so it gets
        // a copy; passing slot itself would wreck the loop counter.
        std::uint32_t handle = slot;
        ASSERT_EQ(PrintcoreClose(&handle, text_), 0);
        EXPECT_EQ(handle, PRINTCORE_NO_INSTANCE);
    }

    // The marker text shows that neither refused name writes a message; an empty start value could
    // not tell "untouched" from "cleared".
    text_ = "before";
    h = 0;
    EXPECT_EQ(PrintcoreOpen("7", &h, text_), 109);
    EXPECT_EQ(PrintcoreOpen("test1", &h, text_), 109) << "names are exact";
    EXPECT_STREQ(Text(text_), "before") << "an unknown name gives no message";
    // "1" is a known name, as the successful open below shows, so this 109 can only come from the
    // slot number.
    h = 21;
    EXPECT_EQ(PrintcoreOpen("1", &h, text_), 109) << "a requested slot above 20";

    h = 5;
    ASSERT_EQ(PrintcoreOpen("1", &h, text_), 0);
    EXPECT_EQ(h, 5u);
    // The second open uses another name on purpose: had it overwritten the record before refusing,
    // deviceName would read "2".
    h = 5;
    EXPECT_EQ(PrintcoreOpen("2", &h, text_), 110);
    EXPECT_STREQ(Text(text_), "printer is already opened!");
    EXPECT_STREQ(Text(PrintcoreInstanceAt(5).deviceName), "1") << "the open record stays as it was";
}

TEST_F(InstanceTest, OpenReadsTheLegacyLevelOfTheConfiguration) {
    // The value has to be stored before PrintcoreOpen, which copies it into the record; the test
    // makes no claim, so the open alone must have read it.
    ASSERT_EQ(CQnConfig::SetUInt16(PRINTCORE_SECTION_OEMPRINTER, "legacy_level1", 3), 0);
    std::uint32_t h = 0;
    ASSERT_EQ(PrintcoreOpen("TEST1", &h, text_), 0);
    EXPECT_EQ(PrintcoreInstanceAt(h).legacyLevel, 3);
}

TEST_F(InstanceTest, ClaimChecksTheTimeOutTheOpenAndTheClaimInThatOrder) {
    // Slot 4 was never opened, so both errors apply to the first call. Its 106 shows that the
    // time-out is checked before the open state; with a valid time-out of 1 the same slot gives
    // 101.
    std::uint32_t unopened = 4;
    EXPECT_EQ(PrintcoreClaim(&unopened, 0, text_), 106);
    EXPECT_STREQ(Text(text_), "illegal timeout value 0 specified");
    EXPECT_EQ(PrintcoreClaim(&unopened, 1, text_), 101);
    EXPECT_STREQ(Text(text_), "printer not opened!");

    const std::uint32_t h0 = OpenClaim();
    std::uint32_t h = h0;
    EXPECT_EQ(PrintcoreClaim(&h, 0, text_), 106) << "the time-out comes first";
    EXPECT_EQ(PrintcoreClaim(&h, 1000, text_), 112);
    EXPECT_STREQ(Text(text_), "already claimed");
    // OpenClaim clears the call log after its own claim, so zero here counts only what the two
    // refused claims did.
    EXPECT_EQ(backend_->Count(Slot::Open), 0) << "no second printer open";
}

TEST_F(InstanceTest, ClaimOfTheVirtualPrinterStoresItsWidthTypeAndLineWidths) {
    std::uint32_t h = OpenClaim("TEST1", /*real=*/true);
    // This is a reference to the live record, so the checks after PrintcoreReleaseDevice see the
    // changed fields without fetching it again.
    const PrintcoreInstance& r = PrintcoreInstanceAt(h);
    ASSERT_NE(r.printerHandle, 0);
    EXPECT_EQ(r.configCache.maxDotsPerLine, 576u) << "the virtual printer reports 576 dots";
    EXPECT_TRUE(r.configCache.loaded);
    const std::vector<int> widths(std::begin(r.recLineCharsList), std::end(r.recLineCharsList));
    EXPECT_EQ(widths, (std::vector<int>{81, 57, 48, 44, 40, 36, 26, 24, 21}));

    std::uint32_t stored = 0;
    ASSERT_EQ(CQnConfig::GetUInt32(PrinterSection().c_str(), "max_dots_per_line", stored, nullptr), 0);
    EXPECT_EQ(stored, 576u);
    std::string store = StoreText();
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold for bytes above 127.
    for (char& c : store) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));  // names ignore case
    // The section's offset is the starting point of both key searches, so a key of the same name
    // in an earlier section cannot satisfy them.
    const std::size_t section = store.find("(./oemprinter/classes/appargs/printer_test1/)");
    ASSERT_NE(section, std::string::npos) << store;
    EXPECT_NE(store.find("max_dots_per_line", section), std::string::npos);
    EXPECT_NE(store.find("hw_type", section), std::string::npos);

    // Starts as true so that the false checked below must have been written by the call.
    bool enabled = true;
    EXPECT_EQ(PrintcoreGetDeviceEnabled(&h, enabled, text_), 0);
    EXPECT_FALSE(enabled);
    EXPECT_EQ(PrintcoreSetDeviceEnabled(&h, true, text_), 0);
    EXPECT_EQ(PrintcoreGetDeviceEnabled(&h, enabled, text_), 0);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(CountTraces("enabled device"), 1);
    EXPECT_EQ(PrintcoreReleaseDevice(&h, text_), 0);
    EXPECT_EQ(r.printerHandle, 0);
    EXPECT_EQ(r.deviceEnabled, 0) << "release disables";
    EXPECT_FALSE(r.configCache.loaded);
    EXPECT_EQ(r.state, PRINTCORE_STATE_IDLE) << "released, still open";
}

TEST_F(InstanceTest, HeadWidthsGiveTheirLineWidthsAndAnUnknownWidthFailsTheClaim) {
    struct WidthCase {
        std::uint8_t widthClass;
        std::int32_t result;
        std::vector<int> widths;
    };
    // Each row gives the width class, the claim's expected result and the nine line widths in
    // record order. Class 9 stands for an unknown head: the claim must fail with 109 and leave all
    // nine widths at 0.
    const std::vector<WidthCase> cases = {
        {1, 0, {61, 43, 36, 33, 30, 27, 20, 18, 16}},
        {3, 0, {72, 51, 43, 39, 35, 32, 24, 21, 19}},
        {4, 0, {90, 64, 53, 49, 44, 40, 30, 27, 24}},
        {9, 109, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const WidthCase& c : cases) {
        // Each row gets a fresh back-end, so the single Close call expected of the failing row is
        // not mixed with calls from earlier rows.
        backend_ = std::make_unique<ScriptedBackend>(KOVLINEPRN_ID_VIRTUAL);
        backend_->SetKind({1, 0, c.widthClass, 1, 0, 0, 0});
        std::uint32_t h = 0;
        ASSERT_EQ(PrintcoreOpen("TEST1", &h, text_), 0);
        EXPECT_EQ(PrintcoreClaim(&h, 1000, text_), c.result) << int(c.widthClass);
        const PrintcoreInstance& r = PrintcoreInstanceAt(h);
        EXPECT_EQ(std::vector<int>(std::begin(r.recLineCharsList), std::end(r.recLineCharsList)), c.widths);
        if (c.result != 0) {
            // The message carries the width 0, not the class number 9 that the back-end reported.
            EXPECT_STREQ(Text(text_), "unsupported dotbar width 0");
            EXPECT_EQ(r.printerHandle, 0) << "a failed claim closes the printer again";
            EXPECT_EQ(backend_->Count(Slot::Close), 1);
            EXPECT_FALSE(r.deviceName.IsEmpty()) << "and leaves the instance open";
            CQnString type("none");
            EXPECT_EQ(CQnConfig::GetString(PrinterSection().c_str(), "hw_type", type, nullptr), 0)
                << "the type is written even after a failed width";
        }
        ASSERT_EQ(PrintcoreClose(&h, text_), 0);
        // Dropped only after PrintcoreClose, since closing a claimed instance still has to close
        // the printer through this back-end.
        backend_.reset();
    }
}

TEST_F(InstanceTest, APrinterThatDoesNotOpenGives112AndTheFontSetUpRunsOnlyAfterAGoodClaim) {
    backend_ = std::make_unique<ScriptedBackend>(KOVLINEPRN_ID_VIRTUAL);
    // Only one answer is queued, so the first claim fails and the second one, on the same handle,
    // succeeds. No new PrintcoreOpen is needed between them, because a failed claim leaves the
    // instance open.
    backend_->Queue(Slot::Open, {-10});
    std::uint32_t h = 0;
    ASSERT_EQ(PrintcoreOpen("TEST1", &h, text_), 0);
    EXPECT_EQ(PrintcoreClaim(&h, 1000, text_), 112);
    EXPECT_STREQ(Text(text_), "cannot open printer driver");
    EXPECT_EQ(CountTraces("Entering.. PrintcoreFontInit"), 0);
    EXPECT_EQ(PrintcoreClaim(&h, 1000, text_), 0) << Text(text_);
    EXPECT_EQ(CountTraces("Entering.. PrintcoreFontInit"), 1);
}

// A claim whose printer did not open adds why to "cannot open printer
// driver", as the device open told it: held by another instance (another
// application of the service) or another program, a device node without
// rights, nothing connected. The line printer "1" tries its second place
// after the first refused: what the first said stays the cause.
TEST_F(InstanceTest, AClaimWhosePrinterDidNotOpenSaysWhy) {
    kov::sim::LinePrinterConfig config;
    config.product = 0x66;
    config.serial = "SN0001";
    auto printer = kov::sim::LinePrinterSim::Create(config);
    auto& registry = kov::usb::UsbRegistry::Instance();
    struct Case {
        const char* what;
        const char* device;
        // An errno value, or 0 when the device does not refuse the open.
        int refuseOpen;    // what the device's open answers
        bool heldFirst;    // another instance claims the device first
        bool unplugged;
        const char* text;
    };
    // The unplugged row must stay last: it destroys the simulated printer for good, so a later row
    // on device "1" would find nothing connected whatever fault it asked for.
    const Case cases[] = {
        {"held by another instance", "TEST1", 0, true, false,
         "cannot open printer driver: the printer is held by another application"},
        {"held by another program", "1", EBUSY, false, false,
         "cannot open printer driver: the printer is held by another application"},
        {"a device node without rights", "1", EACCES, false, false,
         "cannot open printer driver: no access rights to the printer"},
        {"an open not permitted", "1", EPERM, false, false,
         "cannot open printer driver: no access rights to the printer"},
        {"nothing connected", "1", 0, false, true, "cannot open printer driver: no USB line printer connected"},
    };
    for (const Case& c : cases) {
        std::uint32_t first = 0;
        // Both instances have to reach the same real virtual printer for the second claim to
        // collide, hence real is true and no back-end is installed.
        if (c.heldFirst) first = OpenClaim(c.device, /*real=*/true);
        if (c.unplugged) printer.reset();
        // The guard matters after the unplugged row has reset printer, when UsbId would be called
        // on a null pointer. Setting the faults in each earlier round also replaces those of the
        // round before.
        if (printer) registry.SetFaults(printer->UsbId(), kov::usb::UsbFaults{.refuseOpen = c.refuseOpen});
        std::uint32_t h = 0;
        ASSERT_EQ(PrintcoreOpen(c.device, &h, text_), 0) << c.what;
        EXPECT_EQ(PrintcoreClaim(&h, 1000, text_), 112) << c.what;
        EXPECT_STREQ(Text(text_), c.text) << c.what;
        EXPECT_EQ(PrintcoreInstanceAt(h).printerHandle, 0) << c.what;
        ASSERT_EQ(PrintcoreClose(&h, text_), 0);
        if (first != 0) {
            // A release answers 103 when there is no claim, so 0 shows that the refused second
            // claim and its close did not disturb the first.
            EXPECT_EQ(PrintcoreReleaseDevice(&first, text_), 0) << c.what << ": the holder keeps its claim";
            ASSERT_EQ(PrintcoreClose(&first, text_), 0);
        }
    }
}

TEST_F(InstanceTest, ReleaseAndCloseFollowTheClaimState) {
    std::uint32_t h = 0;
    ASSERT_EQ(PrintcoreOpen("TEST1", &h, text_), 0);
    // Starts as true because the call must write false even though it answers 103.
    bool enabled = true;
    EXPECT_EQ(PrintcoreGetDeviceEnabled(&h, enabled, text_), 103);
    EXPECT_FALSE(enabled);
    EXPECT_EQ(PrintcoreSetDeviceEnabled(&h, true, text_), 103);
    EXPECT_EQ(PrintcoreReleaseDevice(&h, text_), 103);
    EXPECT_STREQ(Text(text_), "printer not claimed!");
    EXPECT_EQ(PrintcoreInstanceAt(h).deviceEnabled, 0);
    EXPECT_EQ(CountTraces("Called PrintcoreReleaseDevice, but was not OpenedAndClaimed"), 1);
    ASSERT_EQ(PrintcoreClose(&h, text_), 0);

    h = OpenClaim();
    // Kept because PrintcoreClose resets h, and the record is inspected afterwards through the
    // slot number.
    const std::uint32_t slot = h;
    ASSERT_EQ(PrintcoreClose(&h, text_), 0);
    EXPECT_EQ(h, PRINTCORE_NO_INSTANCE);
    EXPECT_EQ(CountTraces("called close, but you forgot ReleaseDevice"), 1);
    EXPECT_EQ(backend_->Count(Slot::Close), 1) << "close released the printer";
    EXPECT_TRUE(PrintcoreInstanceAt(slot).deviceName.IsEmpty());
    EXPECT_EQ(PrintcoreInstanceAt(slot).state, PRINTCORE_STATE_CLOSED);
    std::uint32_t again = slot;
    EXPECT_EQ(PrintcoreClose(&again, text_), 101);
}

TEST_F(InstanceTest, ClaimOfTheBixolonPrinterServesTheCashDrawerGatewayUntilRelease) {
    // The back-end must be in place before the claim, which opens the printer and then the
    // gateway.
    backend_ = std::make_unique<ScriptedBackend>(KOVLINEPRN_ID_BIXOLON);
    KovLinePrnStatus drawerOpen{};
    drawerOpen.drawerState = 1;
    backend_->SetStatus(drawerOpen);
    std::uint32_t h = 0;
    ASSERT_EQ(PrintcoreOpen("30", &h, text_), 0);
    ASSERT_EQ(PrintcoreClaim(&h, 1000, text_), 0) << Text(text_);
    EXPECT_EQ(CountTraces("gateway to cash drawer opened successfully"), 1);
    // The ring belongs to the engine's own trace writer, so finding the gateway's line there
    // exactly once proves which writer it used.
    int gatewayLines = 0;
    for (const auto& r : trc_test::ScanRing(PrintcoreGlobalsGet().traceWriter->GetHandle()->header)) {
        gatewayLines += r.text == "OpenCashDrawerGate: Cashdrawer pipe gateway opened" ? 1 : 0;
    }
    EXPECT_EQ(gatewayLines, 1) << "the gateway traces through the engine's writer";
    // Saved now because the release sets printerHandle to 0, and the final check still needs the
    // old value to ask for its gateway.
    const std::int32_t printer = PrintcoreInstanceAt(h).printerHandle;
    {
        // drawerhub's side: ask the drawer state through the pipe.
        CPipeComW32 client;
        // The client lives only in this block, so it is destroyed before the release closes the
        // gateway.
        ASSERT_TRUE(client.Open(KOVPRNGATE_PIPE_NAME, false, 500, false, nullptr, nullptr));
        ASSERT_TRUE(WaitUntil([&] { return client.GetState() == 1; })) << "the gateway listens while claimed";
        const char request[] = "BXL.GST";
        // sizeof counts the terminating zero, so 8 bytes go out: the seven characters of BXL.GST
        // and the zero.
        ASSERT_TRUE(client.Send(reinterpret_cast<const std::uint8_t*>(request), sizeof request));
        ASSERT_TRUE(WaitUntil([&] { return client.GetReadCount() >= 2; }));
        char answer[2] = {};
        ASSERT_TRUE(client.Read(reinterpret_cast<std::uint8_t*>(answer), 2));
        // The answer is two bytes, the digit and a terminating zero. The explicit length 2 keeps
        // that zero in the expected string; std::string("1") would hold one byte and never match.
        EXPECT_EQ(std::string(answer, 2), std::string("1", 2)) << "the drawer is open";
    }
    ASSERT_EQ(PrintcoreReleaseDevice(&h, text_), 0);
    // Closing the gateway a second time serves as the probe: -1 means that none is left for this
    // printer handle.
    EXPECT_EQ(CloseCashDrawerGate(printer), -1) << "release closed the gateway";
}

TEST_F(InstanceTest, TheLastExitClosesTheGatewayOfAPrinterStillClaimed) {
    backend_ = std::make_unique<ScriptedBackend>(KOVLINEPRN_ID_BIXOLON);
    std::uint32_t h = 0;
    ASSERT_EQ(PrintcoreOpen("30", &h, text_), 0);
    ASSERT_EQ(PrintcoreClaim(&h, 1000, text_), 0) << Text(text_);
    const std::int32_t printer = PrintcoreInstanceAt(h).printerHandle;
    // The instance is neither released nor closed first, so the exit itself must do both the
    // gateway and the printer.
    ASSERT_EQ(PrintcoreExit(), 0);
    EXPECT_EQ(CloseCashDrawerGate(printer), -1) << "the exit closed the gateway";
    EXPECT_EQ(backend_->Count(Slot::Close), 1) << "and then the printer";
}

TEST_F(InstanceTest, HandlesOfTwentyAndMoreGet101FromEveryExportButOpen) {
    using Call = std::function<std::int32_t(std::uint32_t*, CQnString&)>;
    // The wrappers bring exports with different parameters to one signature. Where an argument is
    // checked before the handle it must be valid, or another code hides the 101: PrintcoreClaim
    // with a time-out of 0 would answer 106, hence 1000.
    const std::vector<std::pair<const char*, Call>> calls = {
        {"Close", [](std::uint32_t* h, CQnString& e) { return PrintcoreClose(h, e); }},
        {"Claim", [](std::uint32_t* h, CQnString& e) { return PrintcoreClaim(h, 1000, e); }},
        {"ReleaseDevice", [](std::uint32_t* h, CQnString& e) { return PrintcoreReleaseDevice(h, e); }},
        {"SetDeviceEnabled", [](std::uint32_t* h, CQnString& e) { return PrintcoreSetDeviceEnabled(h, true, e); }},
        {"GetDeviceEnabled",
         [](std::uint32_t* h, CQnString& e) {
             bool on = true;
             return PrintcoreGetDeviceEnabled(h, on, e);
         }},
        {"GetRecEmptyAndCoverOpen",
         [](std::uint32_t* h, CQnString& e) {
             bool a, b, c;
             return PrintcoreGetRecEmptyAndCoverOpen(h, a, e, b, c);
         }},
        {"GetRecEmpty",
         [](std::uint32_t* h, CQnString& e) {
             bool a, b;
             return PrintcoreGetRecEmpty(h, a, e, b);
         }},
        {"GetCoverOpen",
         [](std::uint32_t* h, CQnString& e) {
             bool a;
             return PrintcoreGetCoverOpen(h, a, e);
         }},
        {"GetRecNearEnd",
         [](std::uint32_t* h, CQnString& e) {
             bool a;
             return PrintcoreGetRecNearEnd(h, a, e);
         }},
        {"GetRecLinesToPaperCut",
         [](std::uint32_t* h, CQnString& e) {
             std::uint32_t lines;
             return PrintcoreGetRecLinesToPaperCut(h, lines, e);
         }},
        {"CheckHealth",
         [](std::uint32_t* h, CQnString& e) {
             bool healthy = true;
             const std::int32_t r = PrintcoreCheckHealth(h, 1, healthy, e);
             // Checks the output as well as the code: if healthy is still true, the wrapper
             // returns -1 and the comparison with 101 fails.
             return healthy ? -1 : r;
         }},
        {"GetCheckHealthText",
         [](std::uint32_t* h, CQnString&) {
             CQnString t;
             return PrintcoreGetCheckHealthText(h, t);
         }},
        {"TransactionPrint", [](std::uint32_t* h, CQnString& e) { return PrintcoreTransactionPrint(h, 11, e); }},
        {"FeedAndCutPaper", [](std::uint32_t* h, CQnString& e) { return PrintcoreFeedAndCutPaper(h, 100, 5, e); }},
        {"CompareFirmwareVersion",
         [](std::uint32_t* h, CQnString& e) {
             std::uint8_t result = 0;
             return PrintcoreCompareFirmwareVersion(h, CQnFilePath("/fw/x.bin", CQnFilePath::kKindFile), result, e);
         }},
        {"UpdateFirmware",
         [](std::uint32_t* h, CQnString& e) {
             return PrintcoreUpdateFirmware(h, CQnFilePath("/fw/x.bin", CQnFilePath::kKindFile), e);
         }},
    };
    OpenClaim();  // slot 1 is claimed: nothing may leak into a record
    // 20 is the first value past the last slot, 19, and 0xFFFFFFFF is the largest a handle can
    // hold.
    for (const std::uint32_t handle : {20u, 21u, 0xFFFFFFFFu}) {
        for (const auto& [name, call] : calls) {
            // A fresh copy per call, so that a handle changed by one export is caught by the check
            // below and does not reach the next.
            std::uint32_t h = handle;
            CQnString text;
            EXPECT_EQ(call(&h, text), 101) << name << " with " << handle;
            EXPECT_EQ(h, handle) << name;
        }
    }
    EXPECT_EQ(backend_->Calls().size(), 0u) << "no printer was asked";
}

TEST_F(InstanceTest, WhileTheEngineIsStoppedOpenAndClaimAnswer111AndTouchNoRecord) {
    while (PrintcoreEngineStarted()) PrintcoreExit();
    std::uint32_t h = 0;
    EXPECT_EQ(PrintcoreOpen("TEST1", &h, text_), 111);
    EXPECT_STREQ(Text(text_), "engine not initialised");
    EXPECT_EQ(h, 0u);
    // Slot 1 was never opened, yet the claim answers 111 and not 101, so the engine check comes
    // before the open check. PrintcoreClose below makes no such distinction and answers 101.
    h = 1;
    EXPECT_EQ(PrintcoreClaim(&h, 1000, text_), 111);
    EXPECT_TRUE(PrintcoreInstanceAt(1).deviceName.IsEmpty());
    EXPECT_EQ(PrintcoreClose(&h, text_), 101);
}

}  // namespace instance_test
