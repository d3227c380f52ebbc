/*
 * Runs the Bixolon back-end through the public KovLinePrn calls against a simulator library and
 * checks results, log texts and the calls the simulator recorded. The fixture points KOV_LIB_DIR
 * at the simulator's folder before a printer is opened, so the back-end and the test's own handle
 * work on the same library and its process-wide state. A test first sets up that state (status
 * word, version text, failure codes, clock), then makes a call and searches the recorded call
 * text. Because the state outlives a single test, it is reset both before and after each one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "printcore/device/backendtest/backend_test_env.h"
#include "printcore/device/backendtest/record_checks.h"
#include "printcore/device/bixolon/kovbixolon.h"
#include "printcore/device/kovlineprn_internal.h"
#include "printcore/device/testing/kovlineprn_testing.h"

namespace {

using kov::backend_test::IdIs;
using kov::backend_test::VersionIs;
using kov::backend_test::WaitUntil;

// The simulator's control functions, reached through the test's own handle
// on the library (which keeps it loaded while the back-end frees it).
struct BixolonSim : kov::backend_test::SimLibrary {
    // These pointers are null until Load has run, so nothing here may be called before it.
    void (*Reset)() = nullptr;
    void (*ClockSet)(void*) = nullptr;
    void (*StatusSet)(std::int32_t) = nullptr;
    void (*DrawerOpenTimeSet)(int) = nullptr;
    void (*FirmwareVersionSet)(const char*) = nullptr;
    void (*StatisticsSet)(int, const char*) = nullptr;
    // Takes an entry point's name and the code it shall fail with; 0 makes the entry point succeed
    // again.
    int (*FailSet)(const char*, int) = nullptr;
    int (*CallsGet)(char*, int) = nullptr;
    int (*BitmapCount)() = nullptr;
    int (*BitmapGet)(int, std::uint8_t*, int, int*, int*) = nullptr;
    int (*CallbackCount)() = nullptr;
    std::int32_t (*CallbackLast)() = nullptr;
    int (*FirmwarePathGet)(char*, int) = nullptr;
    // These two are the library's own entry points, not simulator controls. Having them here lets
    // a test register a callback without opening a printer.
    int (*SetCallBack)(int (*)(std::int32_t)) = nullptr;
    int (*CancelCallBack)() = nullptr;

    // A fatal failure leaves only this function, so the caller has to wrap the call in
    // ASSERT_NO_FATAL_FAILURE as well.
    void Load() {
        ASSERT_NO_FATAL_FAILURE(Open(BIXOLON_SIM_DIR "/libKVRPRNPAPI.so"));
        Get("BixolonSimReset", &Reset);
        Get("BixolonSimClockSet", &ClockSet);
        Get("BixolonSimStatusSet", &StatusSet);
        Get("BixolonSimDrawerOpenTimeSet", &DrawerOpenTimeSet);
        Get("BixolonSimFirmwareVersionSet", &FirmwareVersionSet);
        Get("BixolonSimStatisticsSet", &StatisticsSet);
        Get("BixolonSimFailSet", &FailSet);
        Get("BixolonSimCallsGet", &CallsGet);
        Get("BixolonSimBitmapCount", &BitmapCount);
        Get("BixolonSimBitmapGet", &BitmapGet);
        Get("BixolonSimCallbackCount", &CallbackCount);
        Get("BixolonSimCallbackLast", &CallbackLast);
        Get("BixolonSimFirmwarePathGet", &FirmwarePathGet);
        Get("BidiSetCallBack", &SetCallBack);
        Get("BidiCancelCallBack", &CancelCallBack);
    }
    // Asks twice: a null buffer of size 0 yields the text length, then a buffer one byte longer,
    // for the terminator, takes the text.
    std::string Calls() {
        std::vector<char> text(static_cast<std::size_t>(CallsGet(nullptr, 0)) + 1);
        CallsGet(text.data(), static_cast<int>(text.size()));
        return text.data();
    }
};

class BixolonTest : public kov::backend_test::PrinterTest {
protected:
    void SetUp() override {
        PrinterTest::SetUp();
        // Has to precede any open, since the back-end looks for its library by this variable.
        setenv("KOV_LIB_DIR", BIXOLON_SIM_DIR, 1);
        ASSERT_NO_FATAL_FAILURE(sim_.Load());
        sim_.Reset();
        sim_.ClockSet(&clock_);
    }
    void TearDown() override {
        // The printer closes first, because closing still calls into the library (cancel callback,
        // disconnect) and records those calls there.
        ClosePrinter();
        sim_.Reset();
        sim_.ClockSet(nullptr);
        sim_.Close();
        unsetenv("KOV_LIB_DIR");
        PrinterTest::TearDown();
    }
    void Open() { OpenPrinter(KOVLINEPRN_ID_BIXOLON); }
    BixolonSim sim_;
};

TEST_F(BixolonTest, OpenConnectsIdentifiesAndCloseDisconnects) {
    ASSERT_NO_FATAL_FAILURE(Open());
    KovLinePrnPrinter& rec = Rec();
    EXPECT_EQ(rec.device, BIXOLON_DEVICE_HANDLE);
    EXPECT_EQ(rec.deviceId->vendorId, 0x1504);
    EXPECT_EQ(rec.deviceId->productId, 0x0052);
    EXPECT_STREQ(rec.deviceId->serial, "BXL-SIM-0001");
    KovLinePrnId id{};
    // Successful reads return a positive number, 6 here and 15 for the status, so callers must
    // test for a negative result and not for nonzero.
    ASSERT_EQ(KovLinePrnIdGet(handle_, &id), 6);
    EXPECT_TRUE(IdIs(id, 5, 0, 2, 4, 576));
    std::int16_t cap = -1;
    ASSERT_EQ(KovLinePrnCapGet(handle_, 12, &cap), 0);
    EXPECT_EQ(cap, 31808);
    ASSERT_EQ(KovLinePrnCapGet(handle_, 7, &cap), 0);
    EXPECT_EQ(cap, 0);
    ASSERT_EQ(KovLinePrnCapGet(handle_, 3, &cap), 0);
    EXPECT_EQ(cap, 1);
    EXPECT_NE(sim_.Calls().find("BidiSetCallBack()"), std::string::npos);
    KovLinePrnClose(handle_);
    // The handle is already closed, and TearDown still runs ClosePrinter after this.
    handle_ = 0;
    const std::string calls = sim_.Calls();
    // The callback has to be cancelled while the printer is still connected. If the cancel call
    // were absent, find would return npos, the largest value, and the comparison would fail too.
    EXPECT_LT(calls.find("BidiCancelCallBack()"), calls.find("DisconnectPrinter()"));
}

TEST_F(BixolonTest, OpenFailsWithoutLibraryOrPrinter) {
    setenv("KOV_LIB_DIR", dir_.c_str(), 1);  // no library there
    EXPECT_EQ(KovLinePrnOpen(KOVLINEPRN_ID_BIXOLON), 0);
    EXPECT_TRUE(LogHas("Cannot load library KVRPRNPAPI.dll"));
    setenv("KOV_LIB_DIR", BIXOLON_SIM_DIR, 1);
    // The library's code 7 shows up only in the log; the caller just gets handle 0.
    sim_.FailSet("ConnectPrinter", 7);
    EXPECT_EQ(KovLinePrnOpen(KOVLINEPRN_ID_BIXOLON), 0);
    EXPECT_TRUE(LogHas("Open Bixolon printer failed. Error code: 7"));
    // With the failure lifted the same id opens, so the two failed attempts left nothing behind
    // that blocks it.
    sim_.FailSet("ConnectPrinter", 0);
    ASSERT_NO_FATAL_FAILURE(Open());
}

TEST_F(BixolonTest, StatusWordReachesCallbackAndStatus) {
    ASSERT_NO_FATAL_FAILURE(Open());
    sim_.DrawerOpenTimeSet(0);  // open until closed
    sim_.StatusSet(0x01);
    ASSERT_EQ(KovLinePrnOpenCashDrawer(handle_), 0);
    // The word arrives on the library's own thread, hence the wait. The open drawer adds 0x20 to
    // the 0x01 set above, giving 0x21.
    ASSERT_TRUE(WaitUntil([&] { return sim_.CallbackLast() == 0x21; }));
    KovLinePrnStatus status{};
    ASSERT_EQ(KovLinePrnStatusGet(handle_, &status), 15);
    EXPECT_EQ(status.flags & KOVLINEPRN_STATUS_PAPER_OUT, KOVLINEPRN_STATUS_PAPER_OUT);
    EXPECT_EQ(status.drawerState, 1);
    EXPECT_EQ(status.labelTaken, 1);
    EXPECT_EQ(status.sensorBit, 1);
    EXPECT_EQ(status.extra14, 1);

    struct Case {
        std::int32_t word;
        std::uint8_t flags, nearEnd, drawer, extra14;
    };
    // One bit per case: 0x02 sets the cover flag, 0x04 near paper end, and 0x40 clears extra14,
    // which is 1 whenever that bit is absent. The mode 3 is handed in and must come out unchanged.
    for (const Case& c : {Case{0x02, KOVLINEPRN_STATUS_COVER_OPEN, 0, 0, 1}, Case{0x04, 0, 1, 0, 1},
                          Case{0x40, 0, 0, 0, 0}, Case{0x00, 0, 0, 0, 1}}) {
        KovLinePrnStatus s{};
        BixolonStatusDecode(c.word, 3, &s);
        EXPECT_EQ(s.flags, c.flags) << c.word;
        EXPECT_EQ(s.nearPaperEnd, c.nearEnd) << c.word;
        EXPECT_EQ(s.drawerState, c.drawer) << c.word;
        EXPECT_EQ(s.extra14, c.extra14) << c.word;
        EXPECT_EQ(s.mode, 3);
    }
    // StatusGet fails although the callback has already delivered a word, so a failing status
    // query is not hidden by the stored one.
    sim_.FailSet("GetPrinterCurrentStatus", 4);
    EXPECT_LT(KovLinePrnStatusGet(handle_, &status), 0);
}

// The library's callback thread: cancelling waits for a callback in flight.
TEST_F(BixolonTest, CancelReturnsOnceNoCallbackRuns) {
    // The callback is a plain function pointer, so its lambda cannot capture and reaches its state
    // through statics.
    static std::mutex gate;
    static std::condition_variable cv;
    static bool inside = false, release = false;
    // Statics keep their values when the test is repeated in one process, so they start over here.
    inside = release = false;
    auto callback = [](std::int32_t) -> int {
        std::unique_lock<std::mutex> lock(gate);
        inside = true;
        cv.notify_all();
        // Waiting releases the gate, which lets the other threads take it while the callback is
        // still held inside.
        cv.wait(lock, [] { return release; });
        inside = false;
        return 0;
    };
    ASSERT_EQ(sim_.SetCallBack(callback), 0);
    {
        std::unique_lock<std::mutex> lock(gate);
        // Registering alone brings a callback; the ten seconds only keep a broken run from
        // hanging.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [] { return inside; }));
    }
    std::atomic<bool> returned{false};
    // Starts as true, so the final check passes only if the canceller really stored false.
    std::atomic<bool> insideAtReturn{true};
    std::thread canceller([&] {
        sim_.CancelCallBack();
        std::lock_guard<std::mutex> lock(gate);
        insideAtReturn = inside;
        returned = true;
    });
    EXPECT_FALSE(returned.load());
    {
        // Changed under the gate so that the waiting callback cannot miss it between testing the
        // predicate and going to sleep.
        std::lock_guard<std::mutex> lock(gate);
        release = true;
    }
    cv.notify_all();
    canceller.join();
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(insideAtReturn.load());
}

TEST_F(BixolonTest, StrobeSetsDensity) {
    ASSERT_NO_FATAL_FAILURE(Open());
    struct Case {
        std::int8_t strobe;
        const char* call;
    };
    // The first argument is the strobe's magnitude, capped at 50: -60 gives 50, while -40 stays
    // 40. The second drops from 2 through 1 to 0 as the strobe goes further negative.
    for (const Case& c : {Case{5, "SetPrintDensity(5,2)"}, Case{-10, "SetPrintDensity(10,1)"},
                          Case{-40, "SetPrintDensity(40,0)"}, Case{-60, "SetPrintDensity(50,0)"}}) {
        // Searching from the old end of the log keeps an earlier call from satisfying this case.
        const std::size_t before = sim_.Calls().size();
        EXPECT_EQ(KovLinePrnStrobeTime(handle_, c.strobe), 1) << int(c.strobe);
        EXPECT_NE(sim_.Calls().find(c.call, before), std::string::npos) << c.call;
    }
    sim_.FailSet("SetPrintDensity", 3);
    EXPECT_LT(KovLinePrnStrobeTime(handle_, 7), 0);
}

TEST_F(BixolonTest, VersionTextsParse) {
    ASSERT_NO_FATAL_FAILURE(Open());
    KovLinePrnVersion v{};
    ASSERT_EQ(KovLinePrnVersionGet(handle_, &v), 6);
    EXPECT_TRUE(VersionIs(v, 1, 2, 15, 3, 2018));
    sim_.FirmwareVersionSet("V102");
    EXPECT_LT(KovLinePrnVersionGet(handle_, &v), 0);
    // One dot is not enough; "V102" above has none and fails too.
    EXPECT_FALSE(BixolonVersionParse("1.02", &v));
}

TEST_F(BixolonTest, RowsGoOutAsOneBitmapPerFlush) {
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(KovLinePrnBmpPathSet((dir_ + "/dumps").c_str()), 0);
    std::vector<std::uint8_t> rows(3 * 72);
    // The step 7 is odd, so the values repeat only after 256 bytes. All 216 bytes differ, and a
    // shifted or swapped row would show.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ASSERT_EQ(KovLinePrnWriteToPrinterBuffer(handle_, static_cast<int>(rows.size()), rows.data(), 72), 0);
    EXPECT_EQ(sim_.BitmapCount(), 0) << "rows wait for the flush";
    ASSERT_EQ(KovLinePrnFlush(handle_, nullptr), static_cast<int>(rows.size()));
    ASSERT_EQ(sim_.BitmapCount(), 1);
    std::vector<std::uint8_t> got(rows.size());
    int stride = 0, count = 0;
    ASSERT_EQ(sim_.BitmapGet(0, got.data(), static_cast<int>(got.size()), &stride, &count), 216);
    EXPECT_EQ(stride, 72);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(got, rows);
    const std::string calls = sim_.Calls();
    EXPECT_NE(calls.find("TransactionStart()\nPrintMonoBitmapInMemory(216,72,3,0)\nTransactionEnd(1,3000)"),
              std::string::npos);
    // The printed-bitmap file holds the same rows.
    const std::string bmp = kov::backend_test::FileRead(dir_ + "/dumps/prn030_0001.bmp");
    // A monochrome BMP has 14 bytes of file header, 40 of info header and 8 of palette, 62
    // together. Rows of 72 bytes are a multiple of four and need no padding.
    ASSERT_EQ(bmp.size(), 62u + rows.size());
    EXPECT_EQ(std::memcmp(bmp.data() + 62, rows.data(), rows.size()), 0);

    // A failed print call reaches the caller.
    sim_.FailSet("PrintMonoBitmapInMemory", 9);
    ASSERT_EQ(KovLinePrnWriteToPrinterBuffer(handle_, 72, rows.data(), 72), 0);
    // Writing only collects rows, so it still returns 0; the flush makes the print call and
    // returns the library's code 9 negated.
    EXPECT_EQ(KovLinePrnFlush(handle_, nullptr), -9);
    EXPECT_TRUE(LogHas("Failed to generate print data. Error code: 9"));
}

TEST_F(BixolonTest, LabelFeedOnlyInLabelModes) {
    ASSERT_NO_FATAL_FAILURE(Open());
    KovLinePrnPrinter& rec = Rec();
    rec.params->label.labelLength = 300;
    rec.params->mode = KOVLINEPRN_MODE_LABEL;
    EXPECT_EQ(Command(KOVLINEPRN_CMD_LABEL_FEED, 2), 1);
    // Two labels of length 300 make one feed of 600.
    EXPECT_NE(sim_.Calls().find("LineFeed(600)"), std::string::npos);
    rec.params->mode = KOVLINEPRN_MODE_TICKET;
    const std::size_t before = sim_.Calls().size();
    // In ticket mode the command still reports 1 but sends nothing.
    EXPECT_EQ(Command(KOVLINEPRN_CMD_LABEL_FEED, 2), 1);
    EXPECT_EQ(sim_.Calls().find("LineFeed", before), std::string::npos);
    // Feed and cut.
    EXPECT_EQ(KovLinePrnFeed(handle_, 9), 1);
    EXPECT_NE(sim_.Calls().find("WriteBuffer(1B 4A 09)"), std::string::npos);
    EXPECT_EQ(KovLinePrnPaperCut(handle_, 0, 0), 1);
    EXPECT_NE(sim_.Calls().find("CutPaper(1,0)"), std::string::npos);
}

TEST_F(BixolonTest, ParametersStopAtAnUnknownId) {
    ASSERT_NO_FATAL_FAILURE(Open());
    sim_.StatisticsSet(1, "-12");
    KovLinePrnParameter entries[2] = {};
    entries[0].id = 213;
    entries[1].id = 300;
    // Entries are handled in order: 213 is filled in before the unknown 300 ends the call with -4.
    EXPECT_EQ(Command(KOVLINEPRN_CMD_PARAMETERS_GET, reinterpret_cast<std::intptr_t>(entries), 2), -4);
    EXPECT_EQ(entries[0].found, 1);
    EXPECT_EQ(entries[0].value, -12);
    entries[1].id = 215;
    // The result counts entries handled, not values found: 215 has no statistic here, yet it is
    // counted.
    EXPECT_EQ(Command(KOVLINEPRN_CMD_PARAMETERS_GET, reinterpret_cast<std::intptr_t>(entries), 2), 2);
    EXPECT_EQ(entries[1].found, 0);

    KovLinePrnParameter set[3] = {};
    set[0].id = 211;
    set[0].value = 3;
    set[1].id = 217;
    set[2].id = 222;
    EXPECT_EQ(Command(KOVLINEPRN_CMD_PARAMETERS_SET, reinterpret_cast<std::intptr_t>(set), 3), 2);
    EXPECT_EQ(set[1].sent, 1);
    EXPECT_NE(sim_.Calls().find("ResetStatisticsData(0)"), std::string::npos);
    // Values are stored by id minus 201, so 211 lands at index 10.
    EXPECT_EQ(Rec().params->deviceValues[211 - 201], 3u);
    set[0].id = 101;
    EXPECT_EQ(Command(KOVLINEPRN_CMD_PARAMETERS_SET, reinterpret_cast<std::intptr_t>(set), 3), -4);
    // Parameter 211 = 3: every job ends with a feed.
    std::vector<std::uint8_t> row(72, 0xAA);
    ASSERT_EQ(KovLinePrnWriteToPrinterBuffer(handle_, 72, row.data(), 72), 0);
    ASSERT_GT(KovLinePrnFlush(handle_, nullptr), 0);
    EXPECT_NE(sim_.Calls().find("TransactionEnd(1,3000)\nFeedPaper(1)"), std::string::npos);
}

TEST_F(BixolonTest, DrawerOpensForItsTime) {
    kov::ManualClock drawerClock;
    sim_.ClockSet(&drawerClock);
    sim_.DrawerOpenTimeSet(200);
    ASSERT_NO_FATAL_FAILURE(Open());
    KovLinePrnStatus status{};
    ASSERT_EQ(KovLinePrnStatusGet(handle_, &status), 15);
    EXPECT_EQ(status.drawerState, 0);
    EXPECT_EQ(KovLinePrnOpenCashDrawer(handle_), 0);
    ASSERT_EQ(KovLinePrnStatusGet(handle_, &status), 15);
    EXPECT_EQ(status.drawerState, 1);
    // The clock counts nanoseconds and the open time milliseconds, so this is exactly 200 ms, at
    // which the drawer already reads as closed.
    drawerClock.Advance(200'000'000);
    ASSERT_EQ(KovLinePrnStatusGet(handle_, &status), 15);
    EXPECT_EQ(status.drawerState, 0);
    sim_.FailSet("OpenDrawer", 2);
    // The library's code 2 is not passed on, unlike the code of a failed flush.
    EXPECT_EQ(KovLinePrnOpenCashDrawer(handle_), -10);
}

TEST_F(BixolonTest, FirmwareDownloadComparesVersions) {
    ASSERT_NO_FATAL_FAILURE(Open());
    const std::string file = dir_ + "/fw/prusbprg_bix_srp_s300.bin";
    // The stream truncates the old file and closes when the lambda returns, so the next call reads
    // complete contents.
    auto write = [&](const std::string& head) {
        std::ofstream out(file, std::ios::binary);
        out << head << std::string(64, '\x55');
    };
    write("_1.03.010120");
    KovLinePrnVersion v{};
    ASSERT_EQ(KovLinePrnFileVersionGet(handle_, nullptr, &v), 0);
    // After the leading underscore comes 1.03, then 010120 as day 1, month 1 and year 2000 + 20.
    EXPECT_TRUE(VersionIs(v, 1, 3, 1, 1, 2020));
    EXPECT_EQ(KovLinePrnDownload(handle_, nullptr, 0), 0);
    char path[600] = {};
    sim_.FirmwarePathGet(path, sizeof path);
    EXPECT_EQ(std::string(path), file);

    // The printer's own version: a warning, nothing downloaded.
    write("_1.02.150318");
    path[0] = '\0';
    // Forgets the path recorded by the first download, so a length of 0 below proves that no
    // second one took place.
    sim_.Reset();
    KovLinePrnClose(handle_);
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(KovLinePrnDownload(handle_, nullptr, 0), 0);
    EXPECT_TRUE(LogHas("Warning - Firmware file version is the same!"));
    EXPECT_EQ(sim_.FirmwarePathGet(nullptr, 0), 0);
    // Forced, it goes.
    EXPECT_EQ(KovLinePrnDownload(handle_, nullptr, 1), 0);
    EXPECT_GT(sim_.FirmwarePathGet(nullptr, 0), 0);

    write("V1.03.010120");
    EXPECT_LT(KovLinePrnFileVersionGet(handle_, nullptr, &v), 0);
    EXPECT_TRUE(LogHas("Error - Wrong firmware file format"));
    sim_.FailSet("FirmwareDownload", 5);
    EXPECT_LT(KovLinePrnDownload(handle_, nullptr, 1), 0);
}

}  // namespace
