// The public operations: setters with change detection, labels, distances,
// counters and the small helpers.
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "printcore/device/tests/device_test_env.h"

namespace {

using namespace devtest;

// Drives the public printer calls against a scripted back-end and judges each by its return code,
// by how often a back-end slot was reached and by what the printer's record holds afterwards. A
// test scripts the back-end (kind, features, results, handlers), opens the printer through the
// fixture and then makes its calls. Opening clears the recorded calls, so the counts cover only
// what the test itself does. Results set with Queue are used up one by one. Negative codes are
// failures; the success code differs from call to call.
constexpr int kId = 2;

class LinePrnOpsTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        backend_ = std::make_unique<ScriptedBackend>(kId);
    }
    void TearDown() override {
        // The printer is closed while its back-end still exists, so this has to stay ahead of the
        // reset below.
        if (handle_ != 0) KovLinePrnClose(handle_);
        backend_.reset();
        DeviceTest::TearDown();
    }
    int Open() {
        // The previous handle is overwritten, not closed: a test that opens twice closes the first
        // printer itself.
        handle_ = KovLinePrnOpen(kId);
        EXPECT_NE(handle_, 0);
        // Drops whatever opening sent, so a later Count starts from zero.
        backend_->ClearCalls();
        return handle_;
    }
    // The reference points into the open printer's record. Fetch it anew after a close and reopen
    // instead of keeping it.
    KovLinePrnParams& Params() { return *kov::lineprn_test::RecordGet(handle_)->params; }
    std::unique_ptr<ScriptedBackend> backend_;
    // 0 means that there is nothing for TearDown to close.
    int handle_ = 0;
};

TEST_F(LinePrnOpsTest, StrobeTimeStoresSignAndMagnitudeAndSendsChangesOnly) {
    const int h = Open();
    EXPECT_EQ(KovLinePrnStrobeTime(h, -5), 1);
    // The sign goes into the top bit and the magnitude into the rest: -5 becomes 0x80 + 5 = 0x85.
    EXPECT_EQ(Params().strobe, 0x85);
    EXPECT_EQ(KovLinePrnStrobeTime(h, 5), 1);
    EXPECT_EQ(KovLinePrnStrobeTime(h, 5), 1);
    // Three calls but two sends, for -5 and the first 5. The repeated 5 returns 1 as well, so the
    // return code does not tell whether anything was sent.
    EXPECT_EQ(backend_->Count(Slot::StrobeTime), 2);
    EXPECT_EQ(Params().strobe, 5);
    EXPECT_EQ(LogCount("Pr-ID: 2  KovLinePrnStrobeTime strobe time is already set, do nothing"), 1);
    // A negative value is always sent.
    EXPECT_EQ(KovLinePrnStrobeTime(h, -5), 1);
    EXPECT_EQ(KovLinePrnStrobeTime(h, -5), 1);
    EXPECT_EQ(backend_->Count(Slot::StrobeTime), 4);
}

// A printer cuts when its back-end fills the PaperCut slot; the virtual
// printer has none, so its cut is -8 with nothing sent.
TEST_F(LinePrnOpsTest, APrinterHasACutterWhenItsBackEndCuts) {
    const int h = Open();
    EXPECT_TRUE(KovLinePrnHasCutter(h));
    backend_->SetResult(Slot::PaperCut, 4);
    EXPECT_EQ(KovLinePrnPaperCut(h, 100, 0), 4);
    EXPECT_EQ(backend_->Count(Slot::PaperCut), 1);
    KovLinePrnClose(h);
    // The slot is emptied between the close and the next open, so the second handle belongs to a
    // printer that had no cutter from the start.
    backend_->Empty(Slot::PaperCut);
    const int withoutCutter = Open();
    EXPECT_FALSE(KovLinePrnHasCutter(withoutCutter));
    EXPECT_EQ(KovLinePrnPaperCut(withoutCutter, 100, 0), -8);
    EXPECT_EQ(backend_->Count(Slot::PaperCut), 0);
    EXPECT_FALSE(KovLinePrnHasCutter(0));
    // A number that was not handed out is answered like handle 0: false, not an error code.
    EXPECT_FALSE(KovLinePrnHasCutter(withoutCutter + 1000));

    // The fixture tracks only one handle, so this second printer is closed at the end of the test.
    const int virtualPrinter = KovLinePrnOpen(KOVLINEPRN_ID_VIRTUAL);
    ASSERT_NE(virtualPrinter, 0);
    EXPECT_FALSE(KovLinePrnHasCutter(virtualPrinter));
    EXPECT_EQ(KovLinePrnPaperCut(virtualPrinter, 100, 0), -8);
    // The prefix carries the printer's id, so the refusal of printer 2 above is not counted here.
    EXPECT_EQ(LogCount("Pr-ID: 100  KovLinePrnPaperCut function is not supported"), 1);
    KovLinePrnClose(virtualPrinter);
}

TEST_F(LinePrnOpsTest, ZeroGapAndThresholdSendNothing) {
    const int h = Open();
    // Zero returns the same 1 as a gap that is really sent, yet the slot is not reached.
    EXPECT_EQ(KovLinePrnGapSet(h, 0), 1);
    EXPECT_EQ(KovLinePrnThresholdSensorValuePaperEndSet(h, 0), 1);
    EXPECT_EQ(backend_->Count(Slot::GapBetweenLabelsSet), 0);
    EXPECT_EQ(backend_->Count(Slot::ThresholdSensorValuePaperEndSet), 0);
}

TEST_F(LinePrnOpsTest, AnEqualGapIsSentOnceAndAgainAfterANoLabelStatus) {
    backend_->SetKind(KovLinePrnKind{2, 0, 2, 1, 0, 0, 0});
    // The status read goes through the device decoder: s0 bit 1 is "no label".
    std::atomic<std::uint8_t> s0{0};
    backend_->SetHandler(Slot::StatusGet, [&](KovLinePrnPrinter* rec, const std::intptr_t* a) {
        const std::uint8_t s[2] = {s0.load(), 0x00};
        // Slot arguments travel as integers; the first one here is the address of the caller's
        // status structure.
        KovLinePrnStatusDecode(rec, s, reinterpret_cast<KovLinePrnStatus*>(a[0]));
        return 15;
    });
    const int h = Open();
    ASSERT_EQ(KovLinePrnModeSet(h, KOVLINEPRN_MODE_LABEL), 2);
    EXPECT_EQ(KovLinePrnGapSet(h, 40), 1);
    EXPECT_EQ(KovLinePrnGapSet(h, 40), 1);
    EXPECT_EQ(backend_->Count(Slot::GapBetweenLabelsSet), 1);
    KovLinePrnStatus status{};
    EXPECT_EQ(KovLinePrnStatusGet(h, &status), 15);
    // A status without the "no label" bit leaves the stored gap valid, so the equal value is still
    // held back and the count stays at 1.
    EXPECT_EQ(KovLinePrnGapSet(h, 40), 1);
    EXPECT_EQ(backend_->Count(Slot::GapBetweenLabelsSet), 1);
    s0 = 0x02;
    EXPECT_EQ(KovLinePrnStatusGet(h, &status), 15);
    EXPECT_EQ(status.flags & KOVLINEPRN_STATUS_NO_LABEL, KOVLINEPRN_STATUS_NO_LABEL);
    // The stored gap is still 40, but the "no label" status made it due again, which gives the
    // second send.
    EXPECT_EQ(KovLinePrnGapSet(h, 40), 1);
    EXPECT_EQ(backend_->Count(Slot::GapBetweenLabelsSet), 2);
    // 255 (not learnt) is always sent.
    EXPECT_EQ(KovLinePrnGapSet(h, 255), 1);
    EXPECT_EQ(KovLinePrnGapSet(h, 255), 1);
    EXPECT_EQ(backend_->Count(Slot::GapBetweenLabelsSet), 4);
}

TEST_F(LinePrnOpsTest, AFailedSetterKeepsItsValueAndDirtyBit) {
    // Without this feature the asynchronous setter answers -8 and sends nothing, as
    // AsyncModeNeedsItsCapability checks.
    backend_->SetFeatures({320});
    const int h = Open();
    // Asynchronous mode: a failure is reported and the next call sends again.
    backend_->Queue(Slot::SetAsyncMode, {-10});
    EXPECT_EQ(KovLinePrnSetAsyncMode(h, 1), -10);
    // The wish is recorded although the send failed. The dirty bit, not the stored value, tells
    // that the device has not taken it.
    EXPECT_EQ(Params().asyncRequested, 1);
    EXPECT_NE(Params().dirty & KOVLINEPRN_DIRTY_ASYNC, 0);
    EXPECT_EQ(KovLinePrnSetAsyncMode(h, 1), 0);
    EXPECT_EQ(Params().dirty & KOVLINEPRN_DIRTY_ASYNC, 0);
    EXPECT_EQ(KovLinePrnSetAsyncMode(h, 1), 0);
    // Three calls, two sends: the failed one and its repeat. The third found the value equal and
    // the bit clear.
    EXPECT_EQ(backend_->Count(Slot::SetAsyncMode), 2);
    EXPECT_EQ(KovLinePrnSetAsyncMode(h, 2), -4);
    // The position value: a failed send leaves it stored and dirty.
    backend_->Queue(Slot::FormFeedToCuttingEdgeSet, {-9, -9});
    // One call uses up both queued -9 results: it sends, gets -9, sends once more and only then
    // gives up. That is why the count below is 3 for three calls: two sends, then one, then none.
    EXPECT_EQ(KovLinePrnPosValueSet(h, 30), -9);
    std::int16_t pos = 0;
    EXPECT_EQ(KovLinePrnPosValueGet(h, &pos), 2);
    EXPECT_EQ(pos, 30);
    EXPECT_EQ(KovLinePrnPosValueSet(h, 30), 2);
    EXPECT_EQ(KovLinePrnPosValueSet(h, 30), 2);
    EXPECT_EQ(backend_->Count(Slot::FormFeedToCuttingEdgeSet), 3);
}

TEST_F(LinePrnOpsTest, AsyncModeNeedsItsCapability) {
    const int h = Open();
    EXPECT_EQ(KovLinePrnSetAsyncMode(h, 1), -8);
    EXPECT_EQ(backend_->Count(Slot::SetAsyncMode), 0);
}

TEST_F(LinePrnOpsTest, ModeSetChecksTheCapabilityAndSetsEveryDirtyBit) {
    backend_->SetKind(KovLinePrnKind{3, 0, 2, 1, 0, 0, 0});  // linerless: modes 1 and 3
    const int h = Open();
    EXPECT_EQ(KovLinePrnModeSet(h, KOVLINEPRN_MODE_LABEL), -8);
    EXPECT_EQ(KovLinePrnModeSet(h, 0), -8);
    EXPECT_EQ(KovLinePrnModeSet(h, KOVLINEPRN_MODE_TICKET), 1);  // already set
    EXPECT_EQ(backend_->Count(Slot::ModeSet), 0);
    EXPECT_EQ(LogCount("Pr-ID: 2  KovLinePrnModeSet printer mode is already set, do nothing"), 1);
    // Cleared by hand, so that the full set of bits below can only come from the mode change and
    // not from opening.
    Params().dirty = 0;
    EXPECT_EQ(KovLinePrnModeSet(h, KOVLINEPRN_MODE_LINERLESS), 2);
    EXPECT_EQ(Params().mode, KOVLINEPRN_MODE_LINERLESS);
    // After a mode change a setter that looks at its dirty bit sends even an unchanged value
    // again.
    EXPECT_EQ(Params().dirty, KOVLINEPRN_DIRTY_ALL);
    EXPECT_EQ(backend_->Count(Slot::ModeSet), 1);
}

TEST_F(LinePrnOpsTest, FeedReportsOneForLargerResults) {
    const int h = Open();
    // 3 is cut down to 1 and 0 passes unchanged. -9 is queued twice because a call that gets -9
    // tries once more before reporting it.
    backend_->Queue(Slot::Feed, {3, 0, -9, -9});
    EXPECT_EQ(KovLinePrnFeed(h, 10), 1);
    EXPECT_EQ(KovLinePrnFeed(h, 10), 0);
    EXPECT_EQ(KovLinePrnFeed(h, 10), -9);
}

TEST_F(LinePrnOpsTest, LibVersionNeedsElevenBytes) {
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    // The text has 9 characters and would fit in 10 bytes with its terminator, but the limit is a
    // fixed 11. The refusal leaves the buffer untouched.
    EXPECT_EQ(KovLinePrnLibVersionGet(buffer, 10), -10);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(KovLinePrnLibVersionGet(buffer, 11), 0);
    EXPECT_STREQ(buffer, "3.06.0011");
    EXPECT_EQ(KovLinePrnLibVersionGet(nullptr, 11), -10);
}

TEST_F(LinePrnOpsTest, DrawerNumbers) {
    // 0 and 5 lie just outside the range, 1 and 4 are its ends. No open printer is needed.
    EXPECT_EQ(KovLinePrnDrawerNumberValid(0), 0);
    EXPECT_EQ(KovLinePrnDrawerNumberValid(1), 1);
    EXPECT_EQ(KovLinePrnDrawerNumberValid(4), 1);
    EXPECT_EQ(KovLinePrnDrawerNumberValid(5), 0);
}

TEST_F(LinePrnOpsTest, FormFeedToTheCuttingEdge) {
    const int h = Open();  // kind 1, 8 dots per mm, ticket mode
    // The distance is 376 + 72 = 448. One period of label and gap, 400 + 24 = 424, leaves 24, and
    // the gap's excess over 16, here 8, comes off: 16.
    EXPECT_EQ(KovLinePrnCalculateFormFeed2CuttingEdgeEx(h, 0, 400, 24), 16);
    // Without a label length or gap the result is 0; an invalid handle 0.
    EXPECT_EQ(KovLinePrnCalculateFormFeed2CuttingEdgeEx(h, 0, 0, 24), 0);
    EXPECT_EQ(KovLinePrnCalculateFormFeed2CuttingEdgeEx(0, 0, 400, 24), 0);
    // The stored label length and gap are used for zeros: 376 + 72 < 600 + 20.
    EXPECT_EQ(KovLinePrnLabelLengthSet(h, 600), 4);
    EXPECT_EQ(KovLinePrnLinesBetweenLabelsSet(h, 20), 2);
    // The period of 620 is longer than 448, so nothing is taken out; the gap of 20 exceeds 16 by
    // 4, which gives 444.
    EXPECT_EQ(KovLinePrnCalculateFormFeed2CuttingEdgeEx(h, 0, 0, 0), 448 - 4);
    // High resolution: 564 + 108 = 672, period 424, 248 less (24 - 24 = 0).
    backend_->SetKind(KovLinePrnKind{1, 1, 2, 1, 0, 0, 0});
    // The printer is already open, so the resolution is also changed in its own record, where the
    // next call finds it.
    kov::lineprn_test::RecordGet(h)->kind->resolution = 1;
    EXPECT_EQ(KovLinePrnCalculateFormFeed2CuttingEdgeEx(h, 0, 400, 24), 248);
}

TEST_F(LinePrnOpsTest, LabelExInTicketModeRefusesWithoutTheMutex) {
    const int h = Open();
    std::shared_ptr<KovLinePrnPrinter> rec = kov::lineprn_test::RecordGet(h);
    int motor = 0;
    // This thread holds the request mutex while another makes the call. If the mode check waited
    // for the mutex, the call would not return and the wait below would run out after 20 seconds.
    rec->requestMutex.mutex.lock();
    auto label = std::async(std::launch::async, [&] { return KovLinePrnLabelEx(h, 0, 0, 0, nullptr, 0, &motor, nullptr); });
    ASSERT_EQ(label.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    rec->requestMutex.mutex.unlock();
    EXPECT_EQ(label.get(), -7);
    EXPECT_EQ(LogCount("KovLinePrnLabelEx wrong printer mode"), 1);
}

// The calls that look at the mode, the label parameters, the capabilities or
// the device identification, on one thread, while another changes them: the
// mode and the reverse move-in through their setters, the identification and
// the capabilities through a resynchronisation that reads and fills them anew
// (as the line printers' does). Each read comes whole and ordered with the
// change, whichever comes first.
TEST_F(LinePrnOpsTest, GettersReadTheRecordWhileAnotherCallerChangesIt) {
    backend_->SetKind(KovLinePrnKind{2, 0, 2, 1, 0, 0, 0});  // label printer: modes 1 to 3
    // A lasting result, unlike a queued one: every feed of the writer fails with -9 and so sets
    // off the handler below.
    backend_->SetResult(Slot::Feed, -9);
    backend_->SetHandler(Slot::Resync, [](KovLinePrnPrinter* rec, const std::intptr_t*) {
        // The identification is written back with equal values. The correct answer for a reader
        // therefore stays the same while the memory is really being written.
        const KovLinePrnDeviceId again = *rec->deviceId;
        *rec->deviceId = again;
        KovLinePrnCapabilitiesFill(rec);
        return 0;
    });
    const int h = Open();
    struct Case {
        const char* name;
        // True for every answer that some order of reader and writer allows, so a false means a
        // torn or half-filled read.
        std::function<bool()> readOk;
    };
    int motor = 0;
    const Case cases[] = {
        {"LabelEx checks the mode",
         [&] {
             const int r = KovLinePrnLabelEx(h, 0, 0, 0, nullptr, 0, &motor, nullptr);
             return r == -7 || r == -4;  // ticket mode; label mode with nothing to print
         }},
        {"Train checks the mode", [&] { return KovLinePrnTrain(h) == 0; }},
        {"GetDefaultParameter reads the mode and its move-in",
         [&] {
             std::int16_t moveIn = -1;
             return KovLinePrnGetDefaultParameter(h, 1, &moveIn, 0) == 0 && moveIn >= 0;
         }},
        {"CapGet reads the capabilities",
         [&] {
             std::int16_t label = -1;
             // The label capability is 1 before and after each refill; any other value would show
             // capabilities caught in the middle of being filled.
             return KovLinePrnCapGet(h, KOVLINEPRN_MODE_LABEL, &label) == 0 && label == 1;
         }},
        // Both chains read the printer's model between their steps.
        {"LabelModeSetEx reads the model", [&] { return KovLinePrnLabelModeSetEx(h, 100, 20) >= 0; }},
        {"ThresholdSensorValuePaperEndApply reads the model",
         [&] { return KovLinePrnThresholdSensorValuePaperEndApply(h, 90) >= 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> done{false};
        std::thread writer([&] {
            for (std::int16_t i = 0; i < 300; ++i) {
                KovLinePrnModeSet(h, KOVLINEPRN_MODE_LABEL);
                KovLinePrnReverseMoveInSet(h, i);
                KovLinePrnModeSet(h, KOVLINEPRN_MODE_TICKET);
                KovLinePrnFeed(h, 1);  // -9: a resynchronisation, identification and capabilities anew
            }
            done = true;
        });
        int reads = 0, bad = 0;
        // The second condition guarantees at least one read, even if the writer finishes before
        // this loop starts.
        while (!done || reads == 0) {
            ++reads;
            if (!c.readOk()) ++bad;
        }
        // The writer uses this round's flag by reference, so it has to end before the round does.
        writer.join();
        EXPECT_EQ(bad, 0);
    }
}

TEST_F(LinePrnOpsTest, LabelExMovesInInStepsAndPrintsAndReportsFailures) {
    backend_->SetKind(KovLinePrnKind{2, 0, 2, 1, 0, 0, 0});
    const int h = Open();
    ASSERT_EQ(KovLinePrnModeSet(h, KOVLINEPRN_MODE_LABEL), 2);
    ASSERT_EQ(KovLinePrnReverseMoveInSet(h, 0), 2);
    // Drops the calls of the mode and move-in setup, so the order checked below is that of the
    // label alone.
    backend_->ClearCalls();
    int motor = 0;
    const std::vector<std::uint8_t> rows = PatternRows(4, 72);
    // Four rows of 72 bytes make 288, and success returns that byte count.
    EXPECT_EQ(KovLinePrnLabelEx(h, 1, 600, 288, rows.data(), 72, &motor, "label.bmp"), 288);
    std::vector<std::intptr_t> moves;
    std::vector<Slot> order;
    for (const Call& c : backend_->Calls()) {
        order.push_back(c.slot);
        if (c.slot == Slot::MoveInPaper) moves.push_back(c.args[0]);
    }
    // One move takes at most 255, so 600 is split into 255 + 255 + 90.
    EXPECT_EQ(moves, (std::vector<std::intptr_t>{255, 255, 90}));
    const std::vector<Slot> want = {Slot::MotorStopped, Slot::SetReverseModeNormal, Slot::MoveInPaper,
                                    Slot::MoveInPaper,  Slot::MoveInPaper,          Slot::WriteToPrinterBuffer,
                                    Slot::WriteToPrinterBuffer, Slot::MotorStopped};
    EXPECT_EQ(order, want);
    const auto calls = backend_->Calls();
    // Index 6 is the second of the two buffer writes, the one that carries the file name.
    EXPECT_EQ(calls[6].text, "label.bmp");
    EXPECT_EQ(calls.back().args[0], reinterpret_cast<std::intptr_t>(&motor));

    // Missing motor argument, and no data with nothing pending: -4.
    EXPECT_EQ(KovLinePrnLabelEx(h, 0, 0, 288, rows.data(), 72, nullptr, nullptr), -4);
    EXPECT_EQ(KovLinePrnLabelEx(h, 0, 0, 0, nullptr, 72, &motor, nullptr), -4);
    // A failed label reports its cause, never success.
    backend_->Queue(Slot::SetReverseModeNormal, {-8});
    EXPECT_EQ(KovLinePrnLabelEx(h, 1, 10, 288, rows.data(), 72, &motor, nullptr), -8);
    backend_->Queue(Slot::MotorStopped, {-10});
    EXPECT_EQ(KovLinePrnLabelEx(h, 0, 0, 288, rows.data(), 72, &motor, nullptr), -10);
    // Four calls failed, but only the two with a back-end failure log this line; the two refused
    // with -4 do not.
    EXPECT_EQ(LogCount("Pr-ID: 2  KovLinePrnLabelEx - Error"), 2);
}

TEST_F(LinePrnOpsTest, LabelModeChainStopsAtTheFirstFailure) {
    backend_->SetKind(KovLinePrnKind{2, 0, 2, 1, 0, 0, 0});
    const int h = Open();
    EXPECT_EQ(KovLinePrnLabelModeSetEx(h, 400, 24), 2);
    EXPECT_EQ(Params().mode, KOVLINEPRN_MODE_LABEL);
    EXPECT_EQ(Params().label.labelLength, 400);
    EXPECT_EQ(Params().label.linesBetweenLabels, 24);
    EXPECT_EQ(Params().label.maxLinesBetweenLabels, 600);
    // The same 16 that the form feed test works out for a length of 400 and a gap of 24.
    EXPECT_EQ(Params().label.positionValue, 16);
    // Without a gap setter the chain ends at GapSet(0) with -8.
    KovLinePrnClose(handle_);
    // With the setter present a gap of 0 succeeds without being sent. With the slot empty even 0
    // is refused, so the support check comes before the shortcut for zero.
    backend_->Empty(Slot::GapBetweenLabelsSet);
    handle_ = KovLinePrnOpen(kId);
    EXPECT_EQ(KovLinePrnLabelModeSetEx(handle_, 400, 24), -8);
    // The length is stored only after the gap step, so the broken chain leaves the new record at
    // 0.
    EXPECT_EQ(Params().label.labelLength, 0);
    EXPECT_EQ(KovLinePrnLinerlessModeSet(handle_, 3, 0, 0, 0), -4);
}

TEST_F(LinePrnOpsTest, RecordOnlySettersAndGetters) {
    const int h = Open();
    EXPECT_EQ(KovLinePrnPrintWidthSet(h, 384, 0), 0);
    EXPECT_EQ(Params().ticket.printWidth, 384);
    EXPECT_EQ(Params().ticket.alignment, 1);
    EXPECT_EQ(KovLinePrnSetTransactionMode(h, 1), 0);
    EXPECT_EQ(kov::lineprn_test::RecordGet(h)->output->collect, 1);
    EXPECT_EQ(KovLinePrnSetTransactionMode(h, 2), -4);
    KovLinePrnId id{};
    EXPECT_EQ(KovLinePrnIdGet(h, &id), 6);
    EXPECT_EQ(id.dotsPerLine, 576);
    std::uint8_t threshold = 0;
    EXPECT_EQ(KovLinePrnThresholdSensorValuePaperEndGet(h, &threshold), 1);
    EXPECT_EQ(threshold, 255);
    EXPECT_EQ(KovLinePrnThresholdSensorValuePaperEndSet(h, 90), 1);
    EXPECT_EQ(KovLinePrnThresholdSensorValuePaperEndGet(h, &threshold), 1);
    EXPECT_EQ(threshold, 90);
    // Starts at -1, so the 0 expected below must have been written by the call.
    std::int16_t dots = -1;
    EXPECT_EQ(KovLinePrnDistancePrinterHeadCuttingEdgeGet(h, &dots), 2);
    EXPECT_EQ(dots, 0);
}

TEST_F(LinePrnOpsTest, DefaultParametersNeverWriteOutsideTheirType) {
    const int h = Open();
    // The second byte is a guard: parameters 2 and 3 are one byte wide, and a wider write would
    // change it.
    std::uint8_t one[2] = {0xAA, 0xAA};
    EXPECT_EQ(KovLinePrnGetDefaultParameter(h, 9, one, 0), -4);
    EXPECT_EQ(one[0], 0xAA);
    EXPECT_EQ(one[1], 0xAA);
    EXPECT_EQ(KovLinePrnGetDefaultParameter(h, 2, one, 0), 0);
    EXPECT_EQ(one[0], 112);
    EXPECT_EQ(one[1], 0xAA);
    EXPECT_EQ(KovLinePrnGetDefaultParameter(h, 3, one, 0), 0);
    EXPECT_EQ(one[0], 255);
    std::int16_t moveIn = 0;
    EXPECT_EQ(KovLinePrnGetDefaultParameter(h, 1, &moveIn, 0), 0);
    EXPECT_EQ(moveIn, 80);
    EXPECT_EQ(KovLinePrnGetDefaultParameter(h, 1, nullptr, 0), -4);
    // An invalid handle gives -2, a bad parameter number or null pointer -4.
    EXPECT_EQ(KovLinePrnGetDefaultParameter(0, 1, &moveIn, 0), -2);
}

TEST_F(LinePrnOpsTest, CountersNeedTheirCapability) {
    std::uint32_t ticket = 7;
    {
        const int h = Open();
        EXPECT_EQ(KovLinePrnTicketCounterGet(h, &ticket), -8);
        KovLinePrnClose(h);
        // Already closed above, so TearDown must not find the old handle if the test ends before
        // the next open.
        handle_ = 0;
    }
    backend_->SetFeatures({287});
    // One device call fills both counters in the record, and each getter then hands out its own.
    backend_->SetHandler(Slot::TicketLabelCounterGet, [](KovLinePrnPrinter* rec, const std::intptr_t*) {
        rec->params->ticketCounter = 123456;
        rec->params->labelCounter = 42;
        return 0;
    });
    const int h = Open();
    EXPECT_EQ(KovLinePrnTicketCounterGet(h, &ticket), 0);
    EXPECT_EQ(ticket, 123456u);
    std::uint16_t label = 0;
    EXPECT_EQ(KovLinePrnLabelCounterGet(h, &label), 0);
    EXPECT_EQ(label, 42);
    // Each getter asks the device again, so the line with both values appears twice.
    EXPECT_EQ(LogCount("KovLinePrnTicketLabelCounterGet end. T: 123456; L: 42; RetCode: 0"), 2);
    EXPECT_EQ(KovLinePrnLabelCounterSet(h, 9), 0);
    // Setting the label counter sends 1 as the first argument, logged as F, while the ticket value
    // goes along as 0.
    EXPECT_EQ(backend_->Calls().back().args[0], 1);
    EXPECT_EQ(LogCount("KovLinePrnTicketLabelCounterSet begin. T: 0; L: 9; F: 1"), 1);
}

}  // namespace
