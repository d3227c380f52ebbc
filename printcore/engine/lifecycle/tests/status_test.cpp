// Paper, label and cover status, near end and the lines to the paper cut,
// on the device layer's scripted back-end.
#include "printcore/device/virtual/kovvirtual.h"
#include "printcore/engine/lifecycle/tests/lifecycle_test_env.h"

namespace status_test {

using namespace lifecycle_test;

// Drives the status queries of the engine against a scripted back-end, so each test decides what
// the printer reports and counts how often it was asked. A test sets the printer's answer, calls
// an exported query through the handle, then compares the result, the instance record, the call
// counts and the trace lines. Set-up leaves one instance open, claimed and enabled; a test that
// needs another printer kind claims again, which replaces both back-end and handle. Answers are
// usually preset to the opposite of what is expected, so that a query that writes nothing fails
// the test.
class StatusTest : public LifecycleTest {
protected:
    void SetUp() override {
        LifecycleTest::SetUp();
        Start();
        Claim({2, 0, 2, 1, 0, 0, 0});  // a label printer, so that both printer modes apply
    }
    // A handle of 0 means that nothing has been opened yet. An ASSERT in here leaves only this
    // helper, not the test that called it.
    void Claim(const KovLinePrnKind& kind) {
        if (h_ != 0) {
            ASSERT_EQ(PrintcoreClose(&h_, text_), 0);
        }
        // Destroys the old back-end before the new one is built; the assignment alone would
        // construct the new one while the old one still exists.
        backend_.reset();
        backend_ = std::make_unique<ScriptedBackend>(KOVLINEPRN_ID_VIRTUAL);
        // The kind is set before the open and claim below, so they already meet the wanted
        // printer.
        backend_->SetKind(kind);
        h_ = OpenClaimEnable();
    }
    // Replaces the whole status: a flag that is not passed is cleared, so SetStatus(0) also closes
    // a cover opened by an earlier call.
    void SetStatus(std::uint8_t flags, std::uint8_t motorRunning = 0) {
        KovLinePrnStatus status{};
        status.flags = flags;
        status.motorRunning = motorRunning;
        backend_->SetStatus(status);
    }
    // Looks the record up by the current handle each time, so it follows a new Claim.
    PrintcoreInstance& Record() { return PrintcoreInstanceAt(h_); }
    std::uint32_t h_ = 0;
    CQnString text_;
};

TEST_F(StatusTest, InsideATransactionTheStoredStateAnswersUntilSomethingIsFed) {
    SetStatus(KOVLINEPRN_STATUS_COVER_OPEN);
    bool coverOpen = false;
    // This query, made before the transaction, stores the open cover that the frozen answer later
    // repeats.
    ASSERT_EQ(PrintcoreGetCoverOpen(&h_, coverOpen, text_), 0);
    EXPECT_TRUE(coverOpen);
    ASSERT_EQ(PrintcoreTransactionPrint(&h_, 11, text_), 0);
    // The printer now contradicts the stored state, so the answer shows which of the two was used.
    SetStatus(0);
    backend_->ClearCalls();

    coverOpen = false;
    ASSERT_EQ(PrintcoreGetCoverOpen(&h_, coverOpen, text_), 0);
    EXPECT_TRUE(coverOpen) << "answered from the last poll";
    EXPECT_EQ(backend_->Count(Slot::StatusGet), 0) << "no status request inside the transaction";
    EXPECT_TRUE(HasTraceStarting("PaperStatePoll is frozen, paperout=0 nolabelfound=0 coveropen=1"));

    // Feeding inside the transaction allows one new poll, and that poll finally sees the closed
    // cover.
    ASSERT_EQ(PrintcoreLineFeed(&h_, 1, text_), 0);
    ASSERT_EQ(PrintcoreGetCoverOpen(&h_, coverOpen, text_), 0);
    EXPECT_FALSE(coverOpen);
    EXPECT_EQ(backend_->Count(Slot::StatusGet), 1) << "one poll after the feed";
    ASSERT_EQ(PrintcoreGetCoverOpen(&h_, coverOpen, text_), 0);
    EXPECT_EQ(backend_->Count(Slot::StatusGet), 1) << "then frozen again";
}

TEST_F(StatusTest, AStoredStateOfZeroForcesAPollThatStartsInTheErrorState) {
    ASSERT_EQ(PrintcoreTransactionPrint(&h_, 11, text_), 0);
    // No query has run since the claim, so there is no stored state that the frozen poll could
    // answer from.
    ASSERT_EQ(Record().paperEmptyState, PRINTCORE_PAPER_UNPOLLED);
    std::int32_t stateDuringPoll = 0;
    // Runs in the middle of the poll and notes the state the instance has at that moment; 15 is
    // the byte count of a successful status read.
    backend_->SetHandler(Slot::StatusGet, [&](KovLinePrnPrinter*, const std::intptr_t*) {
        stateDuringPoll = PrintcoreInstanceAt(h_).state;
        return 15;
    });
    bool paperOut = true, noLabel = true;
    // The two clock readings bracket the call, so the stored poll time must have been taken during
    // it.
    const auto before = static_cast<std::uint64_t>(clock_->MonotonicNs());
    ASSERT_EQ(PrintcoreGetRecEmpty(&h_, paperOut, text_, noLabel), 0);
    const auto after = static_cast<std::uint64_t>(clock_->MonotonicNs());
    EXPECT_EQ(stateDuringPoll, PRINTCORE_STATE_ERROR);
    EXPECT_EQ(Record().state, PRINTCORE_STATE_IDLE);
    EXPECT_FALSE(paperOut);
    EXPECT_GE(Record().lastPollTime, before);
    EXPECT_LE(Record().lastPollTime, after);
}

TEST_F(StatusTest, AfterAFailedPollTheFrozenAnswerLeavesPaperAndLabelAndStillAnswersTheCover) {
    SetStatus(KOVLINEPRN_STATUS_COVER_OPEN);
    bool paperOut = false, noLabel = false, coverOpen = false;
    ASSERT_EQ(PrintcoreGetRecEmptyAndCoverOpen(&h_, paperOut, text_, noLabel, coverOpen), 0);
    ASSERT_EQ(PrintcoreTransactionPrint(&h_, 11, text_), 0);
    // Lets one poll through the freeze without feeding anything, so the queued failure is reached.
    Record().pollNeeded = 1;
    backend_->Queue(Slot::StatusGet, {-10});
    EXPECT_EQ(PrintcoreGetRecEmptyAndCoverOpen(&h_, paperOut, text_, noLabel, coverOpen), 111);
    EXPECT_EQ(Record().paperEmptyState, PRINTCORE_PAPER_POLL_FAILED);
    EXPECT_EQ(Record().labelEmptyState, PRINTCORE_PAPER_POLL_FAILED);
    EXPECT_EQ(Record().coverOpenState, PRINTCORE_PAPER_BAD) << "the cover keeps its state";
    EXPECT_EQ(Record().state, PRINTCORE_STATE_ERROR);
    EXPECT_TRUE(HasTraceStarting("PaperState poll failed:"));

    backend_->ClearCalls();
    // Paper and label start as true because they must stay untouched, the cover as false because
    // it must be written. The query returns 0 all the same, so only the preset values show a
    // caller that two answers were left out.
    paperOut = true;
    noLabel = true;
    coverOpen = false;
    ASSERT_EQ(PrintcoreGetRecEmptyAndCoverOpen(&h_, paperOut, text_, noLabel, coverOpen), 0);
    EXPECT_TRUE(paperOut) << "untouched";
    EXPECT_TRUE(noLabel) << "untouched";
    EXPECT_TRUE(coverOpen);
    EXPECT_EQ(backend_->Count(Slot::StatusGet), 0) << "a failed poll asks for no new one";
}

TEST_F(StatusTest, AMotorThatNeverStopsEndsThePollAfter1200ReadingsOnTheTestClock) {
    SetStatus(0, /*motorRunning=*/1);
    // The clock may have slept before this point, so only the difference counts for the poll.
    const std::int64_t slept = clock_->SleptNs();
    bool paperOut = false, noLabel = false;
    EXPECT_EQ(PrintcoreGetRecEmpty(&h_, paperOut, text_, noLabel), 111);
    EXPECT_STREQ(Text(text_), "error call KovLinePrnStatusGet, Motor never stopped");
    EXPECT_EQ(backend_->Count(Slot::StatusGet), 1200);
    // At least 100 ms for each of the 1200 readings, 120 seconds in all, which pass on the test
    // clock.
    EXPECT_GE(clock_->SleptNs() - slept, 1200 * 100'000'000LL);
    EXPECT_EQ(Record().state, PRINTCORE_STATE_ERROR);
}

TEST_F(StatusTest, PaperStatesMapToTheLeavingLines) {
    struct PollCase {
        std::uint8_t flags;
        bool paperOut, noLabel, coverOpen;
        const char* leaving;
    };
    // With paper out, the label flag chooses between "no paper 1" and "no paper 2". The lines name
    // PrintcoreGetRecEmpty although the loop calls the combined query.
    const std::vector<PollCase> cases = {
        {0, false, false, false, "Leaving... PrintcoreGetRecEmpty (paper detected, label found)"},
        {KOVLINEPRN_STATUS_NO_LABEL, false, true, false, "Leaving... PrintcoreGetRecEmpty (paper detected, no label found)"},
        {KOVLINEPRN_STATUS_PAPER_OUT | KOVLINEPRN_STATUS_NO_LABEL, true, true, false,
         "Leaving... PrintcoreGetRecEmpty (no paper 1)"},
        {KOVLINEPRN_STATUS_PAPER_OUT | KOVLINEPRN_STATUS_COVER_OPEN, true, false, true,
         "Leaving... PrintcoreGetRecEmpty (no paper 2)"},
    };
    for (const PollCase& c : cases) {
        SetStatus(c.flags);
        bool paperOut = !c.paperOut, noLabel = !c.noLabel, coverOpen = !c.coverOpen;
        ASSERT_EQ(PrintcoreGetRecEmptyAndCoverOpen(&h_, paperOut, text_, noLabel, coverOpen), 0);
        EXPECT_EQ(paperOut, c.paperOut) << c.leaving;
        EXPECT_EQ(noLabel, c.noLabel) << c.leaving;
        EXPECT_EQ(coverOpen, c.coverOpen) << c.leaving;
        // The count covers the whole test; it stays at 1 because each text belongs to a single
        // case.
        EXPECT_EQ(CountTraces(c.leaving), 1);
    }
}

TEST_F(StatusTest, NearEndComesFromTheCountersAndTheirLimits) {
    CountersOn(h_);
    std::uint32_t ticketCounter = 0;
    std::uint16_t labelCounter = 0;
    // Captures both counters by reference, so each case below changes what the printer reports
    // without a new handler.
    backend_->SetHandler(Slot::TicketLabelCounterGet, [&](KovLinePrnPrinter* rec, const std::intptr_t*) {
        rec->params->ticketCounter = ticketCounter;
        rec->params->labelCounter = labelCounter;
        return 0;
    });
    constexpr std::uint32_t kDotsPerMm = 8;  // resolution 0 of the scripted printer
    struct NearCase {
        std::uint8_t mode;
        std::uint32_t limit, warning, counter;
        bool nearEnd;
    };
    // Near end begins at the limit less the warning distance. Tickets count in dots against limits
    // in millimetres: 95 * 8 = 760 dots are 95 mm, past 100 - 10 = 90, while 80 mm are not. Labels
    // compare directly: 1000 - 50 = 950, so 960 is near the end and 949 is not. A distance of 110
    // with a limit of 100 has no such point and answers false.
    const std::vector<NearCase> cases = {
        {PRINTCORE_MODE_TICKET, 100, 10, 95 * kDotsPerMm, true},
        {PRINTCORE_MODE_TICKET, 100, 10, 80 * kDotsPerMm, false},
        {PRINTCORE_MODE_TICKET, 100, 10, 130 * kDotsPerMm, true},  // past the limit
        {PRINTCORE_MODE_TICKET, 0, 10, 130 * kDotsPerMm, false},   // no limit
        {PRINTCORE_MODE_TICKET, 100, 110, 99 * kDotsPerMm, false}, // distance beyond the limit
        {PRINTCORE_MODE_LABEL, 1000, 50, 960, true},
        {PRINTCORE_MODE_LABEL, 1000, 50, 1200, true},  // past the limit: still near end
        {PRINTCORE_MODE_LABEL, 1000, 50, 949, false},
    };
    for (const NearCase& c : cases) {
        ASSERT_EQ(PrintcoreSetPrinterMode(&h_, c.mode, text_), 0) << Text(text_);
        if (c.mode == PRINTCORE_MODE_TICKET) {
            ASSERT_EQ(PrintcoreSetTicketCounterLimit(&h_, c.limit, text_), 0);
            ASSERT_EQ(PrintcoreSetTicketCounterWarningDistance(&h_, c.warning, text_), 0);
            ticketCounter = c.counter;
        } else {
            ASSERT_EQ(PrintcoreSetLabelCounterLimit(&h_, c.limit, text_), 0);
            ASSERT_EQ(PrintcoreSetLabelCounterWarningDistance(&h_, c.warning, text_), 0);
            labelCounter = static_cast<std::uint16_t>(c.counter);
        }
        bool nearEnd = !c.nearEnd;
        EXPECT_EQ(PrintcoreGetRecNearEnd(&h_, nearEnd, text_), 0) << Text(text_);
        EXPECT_EQ(nearEnd, c.nearEnd) << int(c.mode) << " L " << c.limit << " W " << c.warning << " C " << c.counter;
    }
    // The values are those of the last case, so its place at the end of the table matters.
    EXPECT_TRUE(HasTraceStarting("PrintcoreGetRecNearEnd L:1000,W:50,C:949"));
}

TEST_F(StatusTest, NearEndFailuresAreResultsAndTheAnswerStaysFalse) {
    bool nearEnd = true;
    // CountersOn has not been called for this instance, which gives 104 rather than the 111 of the
    // failures below.
    EXPECT_EQ(PrintcoreGetRecNearEnd(&h_, nearEnd, text_), 104);
    EXPECT_STREQ(Text(text_), "hardware does not support counters");
    EXPECT_FALSE(nearEnd);

    Claim({2, 5, 2, 1, 0, 0, 0});  // a resolution without dots per millimetre
    // Claim brought a new back-end and instance, so counters and limit are set up again.
    CountersOn(h_);
    ASSERT_EQ(PrintcoreSetTicketCounterLimit(&h_, 100, text_), 0);
    nearEnd = true;
    EXPECT_EQ(PrintcoreGetRecNearEnd(&h_, nearEnd, text_), 111);
    EXPECT_FALSE(nearEnd);

    Claim({2, 0, 2, 1, 0, 0, 0});
    CountersOn(h_);
    ASSERT_EQ(PrintcoreSetTicketCounterLimit(&h_, 100, text_), 0);
    backend_->SetResult(Slot::TicketLabelCounterGet, -10);
    nearEnd = true;
    EXPECT_EQ(PrintcoreGetRecNearEnd(&h_, nearEnd, text_), 111);
    EXPECT_FALSE(nearEnd);
    // Two, for the resolution and the failed counter read; the first failure left with 104.
    EXPECT_EQ(CountTraces("Leaving... PrintcoreGetRecNearEnd with ret=111"), 2);
}

TEST_F(StatusTest, LinesToThePaperCutAddTheOffsetAndNeverGoBelowZero) {
    ASSERT_EQ(CQnConfig::SetUInt8(PrinterSection().c_str(), "lines_to_paper_cut", 40), 0);
    struct CutCase {
        std::int16_t offset;
        std::uint32_t lines;
    };
    // Offsets add to the 40 configured lines: -50 would give -10 and is held at 0, -40 gives
    // exactly 0, and 8 gives 48.
    for (const CutCase& c : std::vector<CutCase>{{-50, 0}, {-40, 0}, {8, 48}}) {
        ASSERT_EQ(PrintcoreSetOffsetRecLinesToPaperCut(&h_, c.offset, text_), 0);
        // 99 is no expected result, so an unwritten answer shows.
        std::uint32_t lines = 99;
        EXPECT_EQ(PrintcoreGetRecLinesToPaperCut(&h_, lines, text_), 0);
        EXPECT_EQ(lines, c.lines) << c.offset;
    }
    ASSERT_EQ(PrintcoreSetDeviceEnabled(&h_, false, text_), 0);
    std::uint32_t lines = 0;
    EXPECT_EQ(PrintcoreGetRecLinesToPaperCut(&h_, lines, text_), 105);
}

}  // namespace status_test
