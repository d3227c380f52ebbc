// The printer table, the request protocol with its resynchronisation, the
// worker commands, closing under load, and the Epson adapter binding.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/clock/clock.h"
#include "printcore/device/epson/kovepson.h"
#include "printcore/device/kovlineprn_backend.h"
#include "printcore/device/kovlineprn_sink.h"
#include "printcore/device/tests/device_test_env.h"
#include "printcore/device/virtual/kovvirtual.h"

namespace {

using namespace devtest;

constexpr int kScriptedId = 1;

// The results keep their numbers: the printer log's "RetCode" lines, the
// adapter library's slots and the engine's callers read them as numbers.
static_assert(KOVLINEPRN_ERR_HANDLE == -2 && KOVLINEPRN_ERR_COMMAND == -3 && KOVLINEPRN_ERR_PARAM == -4 &&
              KOVLINEPRN_ERR_FIRMWARE == -6 && KOVLINEPRN_ERR_MODE == -7 && KOVLINEPRN_ERR_UNSUPPORTED == -8 &&
              KOVLINEPRN_ERR_USB == -9 && KOVLINEPRN_ERR_GENERAL == -10 && KOVLINEPRN_ERR_ORDERS == -13 &&
              KOVLINEPRN_ERR_WRONG_DEVICE == -15 && KOVLINEPRN_ERR_REPLY == -16);

class LinePrnCoreTest : public DeviceTest {};

// Waits in real time, at most limitMs, for what another thread makes true:
// a fault that blocks that thread fails the test in seconds, not by a hang.
template <class Pred>
bool WithinMs(int limitMs, Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!pred()) {
        // Past the limit the condition is looked at one last time, so that a thread which made it
        // true just before the deadline still counts.
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::yield();
    }
    return true;
}

TEST_F(LinePrnCoreTest, HandlesOpensAndTheTable) {
    ScriptedBackend backend(kScriptedId);
    // Handle 0 and an unknown handle are always invalid.
    EXPECT_EQ(KovLinePrnFeed(0, 1), -2);
    EXPECT_EQ(KovLinePrnFeed(12345, 1), -2);
    EXPECT_EQ(LogCount("KovLinePrnFeed invalid printer handle"), 2);

    // No back-end is registered for id 7. An open reports failure as 0, which is no valid handle,
    // and leaves the reason to the log.
    EXPECT_EQ(KovLinePrnOpen(7), 0);
    EXPECT_EQ(LogCount("Pr-ID: 7  KovLinePrnOpen invalid printerId"), 1);

    const int virt = KovLinePrnOpen(KOVLINEPRN_ID_VIRTUAL);
    ASSERT_NE(virt, 0);
    // Opening a printer twice doesn't share the first handle: the second call gets 0, and the log
    // line names the handle already in use.
    EXPECT_EQ(KovLinePrnOpen(KOVLINEPRN_ID_VIRTUAL), 0);
    EXPECT_EQ(LogCount("Pr-ID: 100  KovLinePrnOpen printer is already open = " + std::to_string(virt)), 1);
    // The open printer is untouched.
    KovLinePrnStatus status{};
    EXPECT_EQ(KovLinePrnStatusGet(virt, &status), 15);

    const int scripted = KovLinePrnOpen(kScriptedId);
    ASSERT_NE(scripted, 0);
    EXPECT_NE(scripted, virt);
    // A third printer finds no free record.
    {
        // The back-end for id 5 is registered, so the full table is the only reason for the
        // refusal. Its Open slot must stay uncalled: the record is looked for before the device is
        // touched.
        ScriptedBackend third(5);
        EXPECT_EQ(KovLinePrnOpen(5), 0);
        EXPECT_EQ(LogCount("Pr-ID: 5  KovLinePrnOpen no free printer record"), 1);
        EXPECT_EQ(third.Count(Slot::Open), 0);
    }
    KovLinePrnClose(scripted);
    KovLinePrnClose(virt);
    // A closed handle is treated like an unknown one. The second close merely writes a log line,
    // and the scripted back-end still counts a single Close.
    EXPECT_EQ(KovLinePrnStatusGet(virt, &status), -2);
    KovLinePrnClose(virt);
    EXPECT_EQ(LogCount("KovLinePrnClose invalid printer handle"), 1);
    EXPECT_EQ(backend.Count(Slot::Close), 1);
}

TEST_F(LinePrnCoreTest, OpenRunsTheSetUpChainAndAFailedOpenCloses) {
    {
        ScriptedBackend backend(kScriptedId);
        backend.SetFeatures({299, 320});
        const int h = KovLinePrnOpen(kScriptedId);
        ASSERT_NE(h, 0);
        // Light barrier read (capability 8), ticket mode, print width, async off (capability 9).
        EXPECT_EQ(backend.Count(Slot::ReadLightBarrierValues), 1);
        EXPECT_EQ(backend.Count(Slot::ModeSet), 1);
        EXPECT_EQ(backend.Count(Slot::SetAsyncMode), 1);
        // Starts at a value that none of the checks expects, so a call that returned 0 without
        // filling it in would be noticed.
        std::int16_t value = -1;
        EXPECT_EQ(KovLinePrnCapGet(h, 1, &value), 0);
        EXPECT_EQ(value, 1);
        EXPECT_EQ(KovLinePrnCapGet(h, 12, &value), 0);
        EXPECT_EQ(value, 127);
        // Capability 12 is still answered and 13 is out of range, a parameter error (-4). An
        // invalid handle gives -2 instead, even with a valid capability number.
        EXPECT_EQ(KovLinePrnCapGet(h, 13, &value), -4);
        EXPECT_EQ(KovLinePrnCapGet(0, 1, &value), -2);
        KovLinePrnClose(h);
    }
    ScriptedBackend failing(kScriptedId);
    failing.SetResult(Slot::Open, -15);
    EXPECT_EQ(KovLinePrnOpen(kScriptedId), 0);
    // The log prints the error as 32-bit hexadecimal: -15 is 0x100000000 - 15 = fffffff1.
    EXPECT_EQ(LogCount("Pr-ID: 1  KovLinePrnOpen open intern errno = fffffff1"), 1);
    // Close runs even though Open failed, so a back-end's Close slot must cope with a device that
    // was only partly opened. Counted here, before the second open below adds its own close.
    EXPECT_EQ(failing.Count(Slot::Close), 1);
    // The record is free again.
    failing.SetResult(Slot::Open, 0);
    const int h = KovLinePrnOpen(kScriptedId);
    EXPECT_NE(h, 0);
    KovLinePrnClose(h);
}

// The request protocol as seen from the operations.
TEST_F(LinePrnCoreTest, RequestProtocolTable) {
    struct Case {
        const char* name;
        std::vector<int> results;  // what the slot answers in turn
        int expect;
        int resyncs;
    };
    // A USB error (-9) is followed by a resynchronisation and one more try. With {-9, 1} the
    // second try succeeds after one resynchronisation. With {-9, -9, 1} the second failure is
    // resynchronised too, but the caller gets -9 and the queued 1 is left over, which shows that
    // there is no third try. Any 1 behind -10 is left over as well, as that error is handed on at
    // once.
    const Case cases[] = {
        {"success", {1}, 1, 0},
        {"one USB error", {-9, 1}, 1, 1},
        {"two USB errors", {-9, -9, 1}, -9, 2},
        {"other error", {-10, 1}, -10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBackend backend(kScriptedId);
        const int h = KovLinePrnOpen(kScriptedId);
        ASSERT_NE(h, 0);
        // Drops the calls that the open made, so that the counts below belong to the feed alone.
        backend.ClearCalls();
        backend.Queue(Slot::Feed, c.results);
        EXPECT_EQ(KovLinePrnFeed(h, 5), c.expect);
        EXPECT_EQ(backend.Count(Slot::Resync), c.resyncs);
        KovLinePrnClose(h);
    }
    // Summed over all four cases, since the log runs through the whole test: one error from the
    // second case and two from the third. Repeat-Count 1 therefore appears twice and Repeat-Count
    // 2 once.
    EXPECT_EQ(LogCount("Pr-ID: 1  KovLinePrnFeed - Error. Make USB resynchronisation"), 3);
    EXPECT_EQ(LogCount("Resynchronisation Repeat-Count: 1\n"), 2);
    EXPECT_EQ(LogCount("Resynchronisation Repeat-Count: 2\n"), 1);
}

TEST_F(LinePrnCoreTest, DownloadAndTrainResynchroniseOnGeneralFailure) {
    ScriptedBackend backend(kScriptedId);
    const int h = KovLinePrnOpen(kScriptedId);
    ASSERT_NE(h, 0);
    // Download and Train treat the general error -10 the way other operations treat -9. The
    // download recovers on its second try; the train fails twice and returns -10.
    backend.Queue(Slot::Download, {-10, 0});
    EXPECT_EQ(KovLinePrnDownload(h, "fw.bin", 1), 0);
    EXPECT_EQ(LogCount("Pr-ID: 1  KovLinePrnDownload - Error download firmware, make USB resynchronisation"), 1);
    backend.Queue(Slot::Train, {-10, -10});
    EXPECT_EQ(KovLinePrnTrain(h), -10);
    backend.Queue(Slot::Feed, {-10});
    EXPECT_EQ(KovLinePrnFeed(h, 1), -10);  // a plain operation does not resynchronise on -10
    // One from the download and two from the train; the feed adds none.
    EXPECT_EQ(backend.Count(Slot::Resync), 3);
    const auto calls = backend.Calls();
    // The failed download and its repetition are both in the list, and each must have been given
    // the file name.
    for (const Call& call : calls) {
        if (call.slot == Slot::Download) {
            EXPECT_EQ(call.text, "fw.bin");
        }
    }
    KovLinePrnClose(h);
}

TEST_F(LinePrnCoreTest, EmptySlotsCommandsOutOfRangeAndWorkerOnlyCommands) {
    ScriptedBackend backend(kScriptedId);
    backend.Empty(Slot::PaperCut);
    const int h = KovLinePrnOpen(kScriptedId);
    ASSERT_NE(h, 0);
    // An empty slot answers -8 before the request mutex: it does not wait for
    // a holder of the mutex.
    std::shared_ptr<KovLinePrnPrinter> rec = kov::lineprn_test::RecordGet(h);
    // The test takes the request mutex itself and makes the call from another thread. If the call
    // waited for the mutex, the bounded wait would run out; since it is ready while the mutex is
    // still held, the empty slot was noticed earlier.
    rec->requestMutex.mutex.lock();
    auto cut = std::async(std::launch::async, [h] { return KovLinePrnPaperCut(h, 50, 0); });
    ASSERT_EQ(cut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    rec->requestMutex.mutex.unlock();
    EXPECT_EQ(cut.get(), -8);
    EXPECT_EQ(LogCount("Pr-ID: 1  KovLinePrnPaperCut function is not supported"), 1);
    // The refusal comes before the request is logged as begun, so there is no begin line.
    EXPECT_EQ(LogCount("KovLinePrnPaperCut begin"), 0);

    EXPECT_EQ(kov::lineprn_test::RunWorkerCommand(h, 40), -3);
    // The commands without a public operation reach their slots.
    struct Worker {
        int command;
        Slot slot;
    };
    const Worker workers[] = {{20, Slot::PosValueCorrectionGet}, {21, Slot::SpeedGet}, {32, Slot::SensorValuesRefresh},
                              {33, Slot::SensorDataGet},         {36, Slot::LabelFeed}, {37, Slot::ParametersSet}};
    std::uint8_t out = 0;
    std::uint8_t buffer[8];
    KovLinePrnSensorDataBlock block{buffer, 8};
    KovLinePrnParameter params[2] = {};
    // Most of these commands get the address of a result byte. Command 33 takes the address of a
    // block, 36 a plain number and 37 the address of the parameter array. Pointers travel as
    // intptr_t because the worker's arguments are integers wide enough to hold them.
    for (const Worker& w : workers) {
        std::intptr_t a1 = reinterpret_cast<std::intptr_t>(&out);
        if (w.command == 33) a1 = reinterpret_cast<std::intptr_t>(&block);
        if (w.command == 36) a1 = 3;
        if (w.command == 37) a1 = reinterpret_cast<std::intptr_t>(params);
        // The trailing 2 is the length of params. It matters to command 37, whose slot must
        // receive it as its second argument.
        EXPECT_GE(kov::lineprn_test::RunWorkerCommand(h, w.command, a1, 0, 0, 0, 2), 0) << w.command;
        const auto calls = backend.Calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().slot, w.slot) << w.command;
        if (w.command == 33) {
            // The worker unpacks the block: the slot sees the buffer and its length 8 as two
            // arguments, not the address of the block.
            EXPECT_EQ(calls.back().args[0], reinterpret_cast<std::intptr_t>(buffer));
            EXPECT_EQ(calls.back().args[1], 8);
        }
        if (w.command == 37) {
            EXPECT_EQ(calls.back().args[1], 2);
        }
    }
    KovLinePrnClose(h);
}

TEST_F(LinePrnCoreTest, AsyncBandWriteReturnsItsSizeAndTheFlushReportsTheStoredError) {
    ScriptedBackend backend(kScriptedId);
    backend.SetFeatures({320});
    backend.SetAsyncWriteError(-9);
    const int h = KovLinePrnOpen(kScriptedId);
    ASSERT_NE(h, 0);
    ASSERT_EQ(KovLinePrnSetAsyncMode(h, 1), 0);
    // The slot's own result (-9 from the device) is not the caller's: it gets its size.
    backend.SetResult(Slot::WriteToPrinterBuffer, -9);
    const std::vector<std::uint8_t> rows = PatternRows(10, 72);
    // In asynchronous mode the caller gets its 10 x 72 = 720 bytes back although the slot answers
    // -9; the device's error is kept for the flush.
    EXPECT_EQ(KovLinePrnWriteToPrinterBuffer(h, 720, rows.data(), 72), 720);
    backend.SetResult(Slot::WriteToPrinterBuffer, 0);
    // Both error sources are switched off before the flush, so the -9 it returns can only be the
    // one stored by the write.
    backend.SetAsyncWriteError(0);
    // Preset to 9 so that the 0 expected afterwards proves the flush wrote it.
    std::uint8_t fresh = 9;
    KovLinePrnStatus status{};
    EXPECT_EQ(KovLinePrnFlushEx(h, nullptr, &fresh, &status), -9);
    EXPECT_EQ(fresh, 0);
    // Reported once.
    EXPECT_EQ(KovLinePrnFlushEx(h, nullptr, &fresh, &status), 0);
    KovLinePrnClose(h);
}

TEST_F(LinePrnCoreTest, StatusPollRunsOnTheClockAndResynchronisesOnUsbErrors) {
    // The manual clock lets the poll period pass without real waiting. It is declared before the
    // back-end and so outlives it.
    kov::ScopedManualClock clock;
    ScriptedBackend backend(kScriptedId);
    backend.SetStatusPoll(true);
    std::atomic<int> polls{0};
    backend.SetHandler(Slot::StatusGet, [&](KovLinePrnPrinter*, const std::intptr_t* a) {
        // The poll passes a record of its own.
        EXPECT_NE(a[0], 0);
        // Only the second poll fails, which makes exactly one resynchronisation the right count
        // however many polls follow.
        return ++polls == 2 ? -9 : 15;
    });
    const int h = KovLinePrnOpen(kScriptedId);
    ASSERT_NE(h, 0);
    // Bounded, so that a poll that never comes ends in a failed check instead of a hang.
    for (long i = 0; i < 50'000'000 && backend.Count(Slot::Resync) == 0; ++i) std::this_thread::yield();
    EXPECT_GE(polls.load(), 2);
    EXPECT_EQ(backend.Count(Slot::Resync), 1);
    KovLinePrnClose(h);
}

// The poll runs on the worker outside any request, while callers change the
// record (here the mode) under the request mutex: the two never overlap.
TEST_F(LinePrnCoreTest, AStatusPollAndARequestNeverTouchTheRecordAtOnce) {
    kov::ScopedManualClock clock;
    ScriptedBackend backend(kScriptedId);
    backend.SetKind(KovLinePrnKind{3, 0, 2, 1, 0, 0, 0});  // linerless: modes 1 and 3
    backend.SetStatusPoll(true);
    std::atomic<bool> armed{false};
    std::promise<void> inPoll;
    std::promise<void> go;
    std::shared_future<void> going = go.get_future().share();
    backend.SetHandler(Slot::StatusGet, [&](KovLinePrnPrinter*, const std::intptr_t*) {
        // The exchange lets a single poll through to the waiting part. The polls during the open
        // and those after it answer 15 at once, and inPoll is set just once, as a second set_value
        // would throw.
        if (!armed.exchange(false)) return 15;
        inPoll.set_value();
        going.wait();
        return -9;  // the poll goes on with a resynchronisation, which reads the record again
    });
    const int h = KovLinePrnOpen(kScriptedId);
    ASSERT_NE(h, 0);
    // The open itself sets the mode. That call has to be out of the list, or the search below
    // would find it ahead of the resynchronisation.
    backend.ClearCalls();
    armed = true;
    // From here on the worker is known to be inside the poll. Once let go, it still has its
    // resynchronisation to do while this thread asks for the new mode, so the two compete for the
    // record.
    inPoll.get_future().wait();
    go.set_value();
    EXPECT_EQ(KovLinePrnModeSet(h, KOVLINEPRN_MODE_LINERLESS), 2);
    EXPECT_EQ(kov::lineprn_test::RecordGet(h)->params->mode, KOVLINEPRN_MODE_LINERLESS);
    const std::vector<Call> calls = backend.Calls();
    // The list's size stands for "not found"; the loop then keeps the first position of each call.
    // The resynchronisation has to come first, since the mode request must wait until the whole
    // poll is over.
    std::size_t resync = calls.size(), modeSet = calls.size();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].slot == Slot::Resync) resync = std::min(resync, i);
        if (calls[i].slot == Slot::ModeSet) modeSet = std::min(modeSet, i);
    }
    ASSERT_LT(modeSet, calls.size());
    EXPECT_LT(resync, modeSet);
    EXPECT_EQ(calls[resync].mode, KOVLINEPRN_MODE_TICKET);  // the poll ended before the request began
    KovLinePrnClose(h);
}

// A poll that finds a caller holding the printer leaves it to that caller.
TEST_F(LinePrnCoreTest, APollWhileACallerHoldsThePrinterIsSkipped) {
    kov::ScopedManualClock clock;
    ScriptedBackend backend(kScriptedId);
    backend.SetStatusPoll(true);
    const int h = KovLinePrnOpen(kScriptedId);
    ASSERT_NE(h, 0);
    std::shared_ptr<KovLinePrnPrinter> rec = kov::lineprn_test::RecordGet(h);
    {
        std::lock_guard<std::mutex> held(rec->requestMutex.mutex);
        // Read with the mutex held, so no poll is under way that could still add to the count.
        const int before = backend.Count(Slot::StatusGet);
        // Two poll periods on the worker's clock: at least one poll came due meanwhile.
        // A poll that waited for the lock instead would stop the worker's
        // clock here: the bounded wait fails in seconds.
        const std::int64_t slept = clock->SleptNs();
        // 20 seconds on the manual clock, hence 10 seconds a period. What counts is how much
        // further the worker slept since the lock was taken, not the real time spent, which
        // WithinMs limits to 3 seconds.
        constexpr std::int64_t kTwoPeriodsNs = 20'000'000'000;
        EXPECT_TRUE(WithinMs(3000, [&] { return clock->SleptNs() - slept >= kTwoPeriodsNs; }))
            << "the worker stopped while a caller held the printer";
        EXPECT_EQ(backend.Count(Slot::StatusGet), before);
    }
    // The lock is released by now, so the worker can poll again, and the close below can get the
    // printer.
    EXPECT_TRUE(WithinMs(3000, [&] { return backend.Count(Slot::StatusGet) >= 1; }));
    KovLinePrnClose(h);
}

TEST_F(LinePrnCoreTest, CloseWaitsForTheRequestInFlightAndLaterRequestsSeeTheClose) {
    ScriptedBackend backend(kScriptedId);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    backend.SetHandler(Slot::VersionGet, [&](KovLinePrnPrinter*, const std::intptr_t*) {
        // Only the first version request blocks; entered tells the test that it holds the printer.
        if (first.exchange(false)) {
            entered.set_value();
            released.wait();
        }
        return 6;
    });
    const int h = KovLinePrnOpen(kScriptedId);
    ASSERT_NE(h, 0);
    KovLinePrnVersion version{};
    auto inFlight = std::async(std::launch::async, [&] { return KovLinePrnVersionGet(h, &version); });
    // The other two calls start only when the first is inside its slot, so both find the printer
    // busy. Nothing orders them between themselves, which is why the speed request may end either
    // way.
    entered.get_future().wait();
    auto queued = std::async(std::launch::async, [&] { return KovLinePrnSpeedSet(h, 3); });
    auto closing = std::async(std::launch::async, [&] { KovLinePrnClose(h); });
    release.set_value();
    EXPECT_EQ(inFlight.get(), 6);
    // Waits for the close to finish, so that its begin line is in the log before the log is read.
    closing.get();
    // The close began only after the request in flight had ended.
    const std::string log = Log();
    // The log is used as the timeline: the position of the request's end line must lie before that
    // of the close's begin line.
    const std::size_t requestEnd = log.find("Pr-ID: 1  KovLinePrnVersionGet end. RetCode: 6");
    const std::size_t closeBegin = log.find("Pr-ID: 1  KovLinePrnClose begin");
    ASSERT_NE(requestEnd, std::string::npos);
    ASSERT_NE(closeBegin, std::string::npos);
    EXPECT_LT(requestEnd, closeBegin);
    const int speed = queued.get();
    EXPECT_TRUE(speed == 1 || speed == -2) << speed;  // before or after the close, never in between
    EXPECT_EQ(KovLinePrnVersionGet(h, &version), -2);
}

TEST_F(LinePrnCoreTest, AWorkerThatDoesNotStopIsDetachedNotKilled) {
    kov::ScopedManualClock clock;
    ScriptedBackend backend(kScriptedId);
    backend.SetFeatures({320});
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    backend.SetHandler(Slot::WriteToPrinterBuffer, [&](KovLinePrnPrinter* rec, const std::intptr_t*) {
        // Releases the waiting caller while the slot is still running. The write below therefore
        // returns its 72 bytes although the worker stays blocked in this handler.
        KovLinePrnAsyncDone(rec);  // the caller goes on
        entered.set_value();
        released.wait();
        return 0;
    });
    const int h = KovLinePrnOpen(kScriptedId);
    ASSERT_NE(h, 0);
    ASSERT_EQ(KovLinePrnSetAsyncMode(h, 1), 0);
    const std::vector<std::uint8_t> rows = PatternRows(1, 72);
    EXPECT_EQ(KovLinePrnWriteToPrinterBuffer(h, 72, rows.data(), 72), 72);
    entered.get_future().wait();
    // A reference of the test's own, so that the worker's state can still be asked for after the
    // thread was given up.
    std::shared_ptr<KovLinePrnPrinter> rec = kov::lineprn_test::RecordGet(h);
    // The worker is stuck in the slot and can't react to the stop, so the deletion gives up on it,
    // logs two lines and returns -10.
    EXPECT_EQ(KovLinePrnThreadDelete(rec.get()), -10);
    EXPECT_EQ(LogCount("Pr-ID: 1  KovLinePrnThreadDelete error TerminateThread"), 1);
    EXPECT_EQ(LogCount("Pr-ID: 1  KovLinePrnThreadDelete error delete thread"), 1);
    release.set_value();
    // The detached worker sees its stop flag and ends by itself.
    for (long i = 0; i < 50'000'000 && rec->worker->Running(); ++i) std::this_thread::yield();
    EXPECT_FALSE(rec->worker->Running());
    rec.reset();
    // Closing still works with the worker already gone, and it takes the handle out of the table.
    KovLinePrnClose(h);
    EXPECT_EQ(KovLinePrnFeed(h, 1), -2);
}

TEST_F(LinePrnCoreTest, FourThreadsOnTwoPrintersWhileOneCloses) {
    ScriptedBackend backend(kScriptedId);
    const int virt = KovLinePrnOpen(KOVLINEPRN_ID_VIRTUAL);
    const int scripted = KovLinePrnOpen(kScriptedId);
    ASSERT_NE(virt, 0);
    ASSERT_NE(scripted, 0);
    // Shared by the four threads, hence atomic. It counts results that are neither a success nor
    // the -2 of a closed handle, such as a USB error from a half-closed printer.
    std::atomic<int> bad{0};
    auto hammer = [&](int h, bool closing) {
        const std::vector<std::uint8_t> rows = PatternRows(8, 72);
        for (int i = 0; i < 200; ++i) {
            KovLinePrnStatus status{};
            const int s = KovLinePrnStatusGet(h, &status);
            const int w = KovLinePrnWriteToPrinterBuffer(h, 576, rows.data(), 72);
            const int f = KovLinePrnFlush(h, nullptr);
            // Before the close everything works; after it everything is -2.
            for (int r : {s, w, f})
                if (r < 0 && r != -2) ++bad;
            // The threads on the scripted printer stop at the first -2, as nothing else can
            // follow; those on the virtual printer go through all 200 rounds.
            if (closing && s == -2) break;
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(hammer, virt, false);
    threads.emplace_back(hammer, virt, false);
    threads.emplace_back(hammer, scripted, true);
    threads.emplace_back(hammer, scripted, true);
    // Close while the threads are busy on it.
    while (backend.Count(Slot::StatusGet) < 10) std::this_thread::yield();
    KovLinePrnClose(scripted);
    // The captured counter and the virtual printer must outlast the threads, so the join comes
    // before the final checks and the last close.
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    KovLinePrnStatus status{};
    EXPECT_EQ(KovLinePrnStatusGet(virt, &status), 15);
    EXPECT_EQ(KovLinePrnStatusGet(scripted, &status), -2);
    KovLinePrnClose(virt);
}

// ---- the Epson adapter ------------------------------------------------------------------

class EpsonTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // Tells the library where to look for the adapter, so it has to be set before a test opens
        // the printer.
        setenv("KOV_LIB_DIR", KVOEMPRN_DIR, 1);
        // The test's own reference keeps the stub's state between opens.
        stub_ = dlopen(KVOEMPRN_DIR "/libkvoemprn.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(stub_, nullptr) << dlerror();
        reset_ = reinterpret_cast<void (*)()>(dlsym(stub_, "KvoemprnTestReset"));
        versionSet_ = reinterpret_cast<void (*)(int)>(dlsym(stub_, "KvoemprnTestVersionMajorSet"));
        callsGet_ = reinterpret_cast<int (*)(char*, int)>(dlsym(stub_, "KvoemprnTestCallsGet"));
        // The three functions exist for the tests only. They are all looked up and checked before
        // the first use, since dlsym answers null for a missing name.
        ASSERT_TRUE(reset_ && versionSet_ && callsGet_);
        // Starts each test with an empty call list and the default version, whatever an earlier
        // test in this process left behind.
        reset_();
    }
    void TearDown() override {
        // The reset comes before dlclose because the function lives in the library being released.
        reset_();
        dlclose(stub_);
        unsetenv("KOV_LIB_DIR");
        DeviceTest::TearDown();
    }
    // The names of the adapter functions called since the last reset, in call order, one to a
    // line.
    std::string Calls() {
        char buffer[4096];
        callsGet_(buffer, sizeof buffer);
        return buffer;
    }
    void* stub_ = nullptr;
    void (*reset_)() = nullptr;
    void (*versionSet_)(int) = nullptr;
    int (*callsGet_)(char*, int) = nullptr;
};

TEST_F(EpsonTest, BindsWhenTheAdapterVersionIsAtLeastTwo) {
    ASSERT_EQ(KovLinePrnBmpPathSet(dir_.c_str()), 0);
    const int h = KovLinePrnOpen(KOVLINEPRN_ID_EPSON);
    ASSERT_NE(h, 0);
    // rfind with start position 0 looks at the beginning only, so this is a "starts with" test.
    // The bitmap folder and the trace pointer are handed over first, then the version is asked,
    // and only then is the printer opened; later calls don't matter here.
    EXPECT_EQ(Calls().rfind("KovLinePrnSetBitmapDirectory\nPrnTraceSetPointer\nKovEpsonVersionGetIntern\n"
                            "KovEpsonOpenIntern\n",
                            0),
              0u)
        << Calls();
    EXPECT_EQ(LogCount("kvoemprn: trace pointer set"), 1);
    std::int16_t value = 0;
    EXPECT_EQ(KovLinePrnCapGet(h, 6, &value), 0);
    EXPECT_EQ(value, 1);
    // Slots after FileVersionGet stay empty.
    EXPECT_EQ(KovLinePrnSaveParameters(h), -8);
    KovLinePrnStatus status{};
    EXPECT_EQ(KovLinePrnStatusGet(h, &status), 15);
    const std::vector<std::uint8_t> rows = PatternRows(2, 72);
    EXPECT_EQ(KovLinePrnWriteToPrinterBuffer(h, 144, rows.data(), 72), 144);
    EXPECT_EQ(KovLinePrnClearPrinterBuffer(h), 0);
    KovLinePrnClose(h);
    EXPECT_NE(Calls().find("KovEpsonCloseIntern\n"), std::string::npos);
}

// The adapter keeps the band output until the flush, and drops what it
// kept when the record's output-pending flag was cleared meanwhile (the
// library's drop of output for printer id 20). A discarded request's rows
// never print with the next part; rows that waited before the request (a
// transaction's) still do. The fake adapter's flush answers the bytes it
// printed.
TEST_F(EpsonTest, ADiscardedRequestsRowsKeptInTheAdapterDoNotPrintWithTheNextPart) {
    // Static because the adapter's functions are plain function pointers and can't capture a
    // local. Reset in the next line, as a static keeps its value if the test is run again in the
    // same process.
    static int kept;
    kept = 0;
    struct Adapter {
        static int Version(void*, unsigned char* v) {
            // Major version 2 is the lowest that the binding accepts.
            v[0] = 2;
            return 6;
        }
        static int Open(void*) { return 0; }
        static int Write(void* record, int size, const unsigned char* rows, int, const char*) {
            // One function serves two purposes: with rows it takes a band and adds to what is
            // kept, with a null pointer it is the flush.
            if (rows != nullptr) {
                kept += size;
                return size;
            }
            // The flag decides at the flush, not at the write: if it was cleared meanwhile, the
            // kept bytes count as dropped and 0 is returned. Either way nothing is kept
            // afterwards.
            const int printed = static_cast<KovLinePrnPrinter*>(record)->outputPending ? kept : 0;
            kept = 0;
            return printed;
        }
    };
    KovLinePrnFakeLibraryRegister("kvoemprn.dll", [](const char* symbol) -> void* {
        if (std::strcmp(symbol, "KovEpsonVersionGetIntern") == 0)
            return reinterpret_cast<void*>(&Adapter::Version);
        if (std::strcmp(symbol, "KovEpsonOpenIntern") == 0) return reinterpret_cast<void*>(&Adapter::Open);
        if (std::strcmp(symbol, "KovEpsonWriteToPrinterBufferIntern") == 0)
            return reinterpret_cast<void*>(&Adapter::Write);
        // Other symbols are reported as missing, which leaves their slots empty.
        return nullptr;
    });
    const int h = KovLinePrnOpen(KOVLINEPRN_ID_EPSON);
    const std::vector<std::uint8_t> rows = PatternRows(2, 72);
    std::unique_ptr<KovLinePrnSink> sink = KovLinePrnSink::Open(h, nullptr);
    if (sink == nullptr) {
        // FAIL returns from the test at once, so the fake has to be removed first or later tests
        // would open it instead of the stub.
        KovLinePrnFakeLibraryRemove("kvoemprn.dll");
        FAIL() << "the adapter's printer opens";
    }
    EXPECT_EQ(sink->Band(144, rows.data(), 72), 144);
    // The band left kept at 144. The discard clears the pending flag, so the flush that follows
    // answers 0 and empties the store.
    sink->Discard();
    EXPECT_EQ(KovLinePrnFlush(h, nullptr), 0) << "nothing of the discarded request prints";
    EXPECT_EQ(KovLinePrnWriteToPrinterBuffer(h, 144, rows.data(), 72), 144);
    // 144 and not 288: the discarded rows are gone and only the new band is printed.
    EXPECT_EQ(KovLinePrnFlush(h, nullptr), 144) << "the next part prints its own rows";

    EXPECT_EQ(KovLinePrnWriteToPrinterBuffer(h, 144, rows.data(), 72), 144);
    // These 144 bytes were written before the sink was opened. Discarding a request that added no
    // band of its own must leave the flag set, so the flush still prints them.
    sink = KovLinePrnSink::Open(h, nullptr);
    if (sink != nullptr) sink->Discard();
    EXPECT_EQ(KovLinePrnFlush(h, nullptr), 144) << "what waited before the request stays";
    KovLinePrnClose(h);
    KovLinePrnFakeLibraryRemove("kvoemprn.dll");
}

TEST_F(EpsonTest, AVersionBelowTwoRefusesTheOpen) {
    // Has to be set before the open, which reads the version while binding.
    versionSet_(1);
    EXPECT_EQ(KovLinePrnOpen(KOVLINEPRN_ID_EPSON), 0);
    EXPECT_EQ(LogCount("Pr-ID: 20  KovLinePrnOpen set function pointer errno"), 1);
    // The version is checked before the adapter's open is called, so a refused adapter never gets
    // to touch a device.
    EXPECT_EQ(Calls().find("KovEpsonOpenIntern"), std::string::npos);
}

TEST_F(EpsonTest, AnAdapterWithoutVersionGetIsRefused) {
    // Points to a folder whose adapter lacks the version function. The folder is looked up anew at
    // each open, so changing the variable between two opens is enough; TearDown removes it again.
    setenv("KOV_LIB_DIR", KVOEMPRN_NOVERSION_DIR, 1);
    EXPECT_EQ(KovLinePrnOpen(KOVLINEPRN_ID_EPSON), 0);
    EXPECT_EQ(LogCount("Pr-ID: 20  KovLinePrnOpen set function pointer errno"), 1);
    // Without the library at all the binding fails the same way.
    setenv("KOV_LIB_DIR", dir_.c_str(), 1);
    EXPECT_EQ(KovLinePrnOpen(KOVLINEPRN_ID_EPSON), 0);
}

TEST_F(EpsonTest, InProcessFakesStandInFrontOfTheFolder) {
    static int opened = 0;
    struct Fake {
        // Counts the call and returns 0 for success.
        static int Open(void*) { return ++opened, 0; }
        static int Version(void*, unsigned char* v) {
            v[0] = 3;
            return 6;
        }
    };
    KovLinePrnFakeLibraryRegister("kvoemprn.dll", [](const char* symbol) -> void* {
        if (std::strcmp(symbol, "KovEpsonOpenIntern") == 0) return reinterpret_cast<void*>(&Fake::Open);
        if (std::strcmp(symbol, "KovEpsonVersionGetIntern") == 0) return reinterpret_cast<void*>(&Fake::Version);
        return nullptr;
    });
    const int h = KovLinePrnOpen(KOVLINEPRN_ID_EPSON);
    EXPECT_NE(h, 0);
    EXPECT_EQ(opened, 1);
    // The fake offers no feed function, so that slot is empty and the operation is reported as
    // unsupported (-8).
    EXPECT_EQ(KovLinePrnFeed(h, 1), -8);
    KovLinePrnClose(h);
    KovLinePrnFakeLibraryRemove("kvoemprn.dll");
    // The stub in the folder recorded no call at all, so the registered fake was used in its place
    // and not in addition to it.
    EXPECT_EQ(Calls(), "");
}

}  // namespace
