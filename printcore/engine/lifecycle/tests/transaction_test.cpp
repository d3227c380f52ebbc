// Transaction printing on the virtual printer (one bitmap for everything
// printed inside) and on the scripted back-end (the end's poll, failures of
// the flush and of the printer-mode query, illegal controls), and the cut.
#include <algorithm>
#include <cstdio>
#include <string>

#include "printcore/device/kovlineprn_band.h"
#include "printcore/engine/lifecycle/lifecycle_internal.h"
#include "printcore/engine/lifecycle/tests/lifecycle_test_env.h"
#include "printcore/engine/tests/command_output.h"

namespace transaction_test {

using namespace lifecycle_test;

std::vector<std::string> Files(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Width and height of an image as Pillow reads it.
std::string PillowSize(const fs::path& file) {
    const std::string command = "/usr/bin/python3 -c \"from PIL import Image; i = Image.open('" + file.string() +
                                "'); print(i.size[0], i.size[1])\" 2>&1";
    return engine_test_tools::CommandOutput(command);
}

class TransactionTest : public LifecycleTest {
protected:
    void SetUp() override {
        LifecycleTest::SetUp();
        Start();
    }
    // A claimed and enabled instance on the scripted back-end.
    void Scripted() { h_ = OpenClaimEnable(); }
    int Flushes() const {
        int n = 0;
        for (const auto& c : backend_->Calls()) n += c.slot == Slot::WriteToPrinterBuffer && c.args[0] == 0 ? 1 : 0;
        return n;
    }
    bool Collecting() const {
        auto rec = kov::lineprn_test::RecordGet(PrintcoreInstanceAt(h_).printerHandle);
        return rec && rec->output->collect == 1;
    }
    PrintcoreInstance& Record() { return PrintcoreInstanceAt(h_); }
    std::uint32_t h_ = 0;
    CQnString text_;
};

TEST_F(TransactionTest, TwoLinesInATransactionPrintAsOneBitmapAtTheEnd) {
    const fs::path folder = root_ / "dumps" / "bitmaps";
    fs::create_directories(folder);
    SetString(PRINTCORE_SECTION_DRIVER, "bitmappath", folder.string() + "/");
    h_ = OpenClaimEnable("TEST1", /*real=*/true);
    std::int32_t extended = 0;
    // Each line alone: its own bitmap and height.
    ASSERT_EQ(PrintcorePrintNormal(&h_, "first line\n", 0, &extended, text_), 0) << Text(text_);
    ASSERT_EQ(PrintcorePrintNormal(&h_, "\033|4Csecond line\n", 0, &extended, text_), 0) << Text(text_);
    std::vector<std::string> files = Files(folder);
    ASSERT_EQ(files.size(), 2u);
    const std::string first = PillowSize(folder / files[0]), second = PillowSize(folder / files[1]);
    const int height = std::stoi(first.substr(first.find(' '))) + std::stoi(second.substr(second.find(' ')));
    for (const std::string& f : files) fs::remove(folder / f);

    ASSERT_EQ(PrintcoreTransactionPrint(&h_, 11, text_), 0);
    EXPECT_EQ(CountTraces("transaction start..."), 1);
    ASSERT_EQ(PrintcorePrintNormal(&h_, "first line\n", 0, &extended, text_), 0) << Text(text_);
    ASSERT_EQ(PrintcorePrintNormal(&h_, "\033|4Csecond line\n", 0, &extended, text_), 0) << Text(text_);
    EXPECT_TRUE(Files(folder).empty()) << "nothing reaches the printer before the end";

    ASSERT_EQ(PrintcoreTransactionPrint(&h_, 12, text_), 0) << Text(text_);
    EXPECT_EQ(CountTraces("...transaction stop"), 1);
    files = Files(folder);
    ASSERT_EQ(files.size(), 1u) << "one bitmap for both lines";
    EXPECT_EQ(PillowSize(folder / files[0]), "576 " + std::to_string(height)) << "as high as both lines";
    EXPECT_EQ(Record().state, PRINTCORE_STATE_IDLE);
    EXPECT_EQ(Record().transactionActive, 0);
    EXPECT_EQ(Record().paperPollFrozen, 0);
}

// The end asks the printer before it sends anything collected: a printer
// without paper, with its cover open or without a label is neither printed
// on, fed nor cut, and the end answers its state with its text. What was
// collected (the line printer's orders: bands, feeds, cuts) and the text
// waiting for its line end are dropped, so the next transaction prints only
// its own. With paper the end prints, then polls again.
TEST_F(TransactionTest, TheEndAsksThePrinterFirstAndAStateDropsWhatWasCollected) {
    Scripted();
    std::shared_ptr<KovLinePrnPrinter> rec = kov::lineprn_test::RecordGet(Record().printerHandle);
    ASSERT_TRUE(rec);
    struct State {
        std::uint8_t flags;
        std::int32_t result;
        const char* text;
    };
    for (const State& s : {State{KOVLINEPRN_STATUS_COVER_OPEN, 201, "Cover open!"},
                           State{KOVLINEPRN_STATUS_PAPER_OUT, 203, "out of paper error"},
                           State{KOVLINEPRN_STATUS_NO_LABEL, 261, "paper ok, but no label found!"}}) {
        SCOPED_TRACE(s.text);
        ASSERT_EQ(PrintcoreTransactionPrint(&h_, 11, text_), 0);
        ASSERT_EQ(PrintcoreTransactionPrint(&h_, 11, text_), 0) << "a second start starts nothing new";
        EXPECT_TRUE(Collecting());
        // What the transaction collected: an order (a band, a feed, a cut) and
        // text that waits for its line end.
        const KovLinePrnOrder collected{KOVLINEPRN_ORDER_PRINT, 0, nullptr, nullptr};
        ASSERT_EQ(KovLinePrnOrderAppend(rec->output.get(), collected), 0);
        Record().textCache = "Total 4.20";
        KovLinePrnStatus status{};
        status.flags = s.flags;
        backend_->SetStatus(status);
        backend_->ClearCalls();
        text_ = "";
        const int stops = CountTraces("...transaction stop");
        EXPECT_EQ(PrintcoreTransactionPrint(&h_, 12, text_), s.result);
        EXPECT_STREQ(Text(text_), s.text);
        EXPECT_EQ(SlotLog(), (std::vector<Slot>{Slot::StatusGet})) << "nothing printed, fed or cut";
        EXPECT_TRUE(rec->output->orders.empty()) << "what was collected is dropped";
        EXPECT_TRUE(Record().textCache.IsEmpty());
        EXPECT_EQ(Record().state, PRINTCORE_STATE_ERROR);
        EXPECT_FALSE(Collecting());
        EXPECT_EQ(Record().transactionActive, 0);
        EXPECT_EQ(Record().paperPollFrozen, 0);
        EXPECT_EQ(CountTraces("...transaction stop"), stops + 1);
    }
    // With paper: asked, printed (the flush), then polled.
    backend_->SetStatus(KovLinePrnStatus{});
    ASSERT_EQ(PrintcoreTransactionPrint(&h_, 11, text_), 0);
    backend_->ClearCalls();
    EXPECT_EQ(PrintcoreTransactionPrint(&h_, 12, text_), 0) << Text(text_);
    const std::vector<Slot> log = SlotLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), Slot::StatusGet);
    EXPECT_EQ(log.back(), Slot::StatusGet);
    EXPECT_EQ(backend_->Count(Slot::StatusGet), 2);
    EXPECT_EQ(Flushes(), 1);
    EXPECT_EQ(Record().state, PRINTCORE_STATE_IDLE);

    // A poll that fails before the print leaves the end to the printer: it
    // prints what was collected and answers the poll after it.
    ASSERT_EQ(PrintcoreTransactionPrint(&h_, 11, text_), 0);
    backend_->Queue(Slot::StatusGet, {KOVLINEPRN_ERR_GENERAL});
    backend_->ClearCalls();
    EXPECT_EQ(PrintcoreTransactionPrint(&h_, 12, text_), 0) << Text(text_);
    EXPECT_EQ(Flushes(), 1);
    EXPECT_EQ(backend_->Count(Slot::StatusGet), 2);
}

TEST_F(TransactionTest, AFailedFlushGives111AndStillEndsTheTransaction) {
    Scripted();
    ASSERT_EQ(PrintcoreTransactionPrint(&h_, 11, text_), 0);
    backend_->SetResult(Slot::WriteToPrinterBuffer, -10);
    EXPECT_EQ(PrintcoreTransactionPrint(&h_, 12, text_), 111);
    EXPECT_STREQ(Text(text_), "error call KovLinePrnFlush");
    EXPECT_EQ(Record().state, PRINTCORE_STATE_ERROR);
    EXPECT_EQ(backend_->Count(Slot::StatusGet), 1) << "asked before the print, no poll after a failed print";
    EXPECT_FALSE(Collecting());
    EXPECT_EQ(Record().paperPollFrozen, 0);
    EXPECT_EQ(Record().transactionActive, 0);
}

// In label mode the end prints what was collected as one label: a label
// the printer fails gives 111, is not polled for, and still ends the
// transaction.
TEST_F(TransactionTest, AFailedLabelAtTheEndGives111AndStillEndsTheTransaction) {
    Scripted();
    ASSERT_EQ(PrintcoreTransactionPrint(&h_, 11, text_), 0);
    Record().labelOpen = 1;
    Record().configCache.printerMode = PRINTCORE_MODE_LABEL;
    std::shared_ptr<KovLinePrnPrinter> rec = kov::lineprn_test::RecordGet(Record().printerHandle);
    ASSERT_TRUE(rec);
    rec->params->mode = KOVLINEPRN_MODE_LABEL;
    ASSERT_EQ(KovLinePrnOrderAppend(rec->output.get(), KovLinePrnOrder{KOVLINEPRN_ORDER_PRINT, 0, nullptr, nullptr}), 0);
    backend_->Queue(Slot::MotorStopped, {-10});
    backend_->ClearCalls();
    EXPECT_EQ(PrintcoreTransactionPrint(&h_, 12, text_), 111);
    EXPECT_STREQ(Text(text_), "error call KovLinePrnLabelEx");
    EXPECT_EQ(backend_->Count(Slot::MotorStopped), 1);
    EXPECT_EQ(backend_->Count(Slot::StatusGet), 1) << "asked before the print, no poll after a failed print";
    EXPECT_EQ(Record().state, PRINTCORE_STATE_ERROR);
    EXPECT_EQ(Record().transactionActive, 0);
    EXPECT_EQ(Record().paperPollFrozen, 0);
    EXPECT_FALSE(Collecting());
    Record().labelOpen = 0;
    Record().configCache.printerMode = PRINTCORE_MODE_TICKET;
}

TEST_F(TransactionTest, AnIllegalControlKeepsTheTransactionOpen) {
    Scripted();
    ASSERT_EQ(PrintcoreTransactionPrint(&h_, 11, text_), 0);
    EXPECT_EQ(PrintcoreTransactionPrint(&h_, 13, text_), 106);
    EXPECT_STREQ(Text(text_), "error invalid control value");
    EXPECT_EQ(CountTraces("stopping transaction..."), 1);
    EXPECT_EQ(Record().state, PRINTCORE_STATE_ERROR);
    EXPECT_EQ(Record().transactionActive, 1);
    EXPECT_TRUE(Collecting());
    EXPECT_EQ(Flushes(), 0);
    EXPECT_EQ(PrintcoreTransactionPrint(&h_, 12, text_), 0);
}

TEST_F(TransactionTest, AFailedModeQueryKeepsEverythingAndTheRetryPrintsOnce) {
    Scripted();
    ASSERT_EQ(PrintcoreTransactionPrint(&h_, 11, text_), 0);
    Record().labelOpen = 1;  // a page-mode label is being built
    PrintcoreTransactionModeQuerySet([](std::uint32_t*, std::uint8_t&, CQnString&) { return 111; });
    EXPECT_EQ(PrintcoreTransactionPrint(&h_, 12, text_), 111);
    EXPECT_EQ(std::string(Text(text_)), "PrintcoreGetPrinterMode failed err= 0000000111");
    EXPECT_EQ(Flushes(), 0);
    EXPECT_TRUE(Collecting()) << "the collected output stays";
    EXPECT_EQ(Record().transactionActive, 1);
    EXPECT_EQ(Record().paperPollFrozen, 1);

    PrintcoreTransactionModeQuerySet(nullptr);
    EXPECT_EQ(PrintcoreTransactionPrint(&h_, 12, text_), 0);
    EXPECT_EQ(Flushes(), 1);
    EXPECT_FALSE(Collecting());
    Record().labelOpen = 0;
}

TEST_F(TransactionTest, ReleaseEndsATransactionLeftOpen) {
    Scripted();
    ASSERT_EQ(PrintcoreTransactionPrint(&h_, 11, text_), 0);
    ASSERT_EQ(PrintcoreReleaseDevice(&h_, text_), 0);
    EXPECT_EQ(Record().transactionActive, 0);
    EXPECT_EQ(Record().paperPollFrozen, 0);
    EXPECT_EQ(PrintcoreTransactionPrint(&h_, 12, text_), 103);
}

TEST_F(TransactionTest, TheCutFeedsFirstAndAFailedFeedPreventsIt) {
    Scripted();
    // The printer's state is read first (StatusGet), then it is fed and cut.
    EXPECT_EQ(PrintcoreFeedAndCutPaper(&h_, 100, 0, text_), 0);
    EXPECT_EQ(SlotLog(), (std::vector<Slot>{Slot::StatusGet, Slot::PaperCut}));
    EXPECT_EQ(backend_->Calls()[1].args[0], 100);

    backend_->ClearCalls();
    EXPECT_EQ(PrintcoreFeedAndCutPaper(&h_, 50, 5, text_), 0);
    EXPECT_EQ(SlotLog(), (std::vector<Slot>{Slot::StatusGet, Slot::Feed, Slot::PaperCut}));
    EXPECT_EQ(backend_->Calls()[1].args[0], 5);

    backend_->ClearCalls();
    backend_->SetResult(Slot::Feed, -10);
    EXPECT_EQ(PrintcoreFeedAndCutPaper(&h_, 100, 5, text_), 111);
    EXPECT_EQ(backend_->Count(Slot::PaperCut), 0);

    backend_->SetResult(Slot::Feed, 1);
    backend_->SetResult(Slot::PaperCut, -10);
    EXPECT_EQ(PrintcoreFeedAndCutPaper(&h_, 100, 0, text_), 111);
    ASSERT_EQ(PrintcoreSetDeviceEnabled(&h_, false, text_), 0);
    EXPECT_EQ(PrintcoreFeedAndCutPaper(&h_, 100, 0, text_), 105);
}

// A printer that reports no paper, its cover open or no label is neither
// fed nor cut, and the cut answers its state with its text, as a print
// does; MarkFeed, which feeds nothing on any printer, answers the same
// state, else 0. A poll that fails leaves the cut to the printer; inside a
// transaction the cut is collected without a poll, for the end to answer.
TEST_F(TransactionTest, AStateOfThePrinterAnswersForTheCutAndNothingIsFedOrCut) {
    Scripted();
    struct State {
        std::uint8_t flags;
        std::int32_t result;
        const char* text;
    };
    for (const State& s : {State{KOVLINEPRN_STATUS_PAPER_OUT, 203, "out of paper error"},
                           State{KOVLINEPRN_STATUS_COVER_OPEN, 201, "Cover open!"},
                           State{KOVLINEPRN_STATUS_NO_LABEL, 261, "paper ok, but no label found!"},
                           State{KOVLINEPRN_STATUS_PAPER_OUT | KOVLINEPRN_STATUS_COVER_OPEN, 201, "Cover open!"}}) {
        SCOPED_TRACE(s.text);
        KovLinePrnStatus status{};
        status.flags = s.flags;
        backend_->SetStatus(status);
        for (const std::uint32_t lines : {0u, 5u}) {
            backend_->ClearCalls();
            text_ = "";
            EXPECT_EQ(PrintcoreFeedAndCutPaper(&h_, 100, lines, text_), s.result);
            EXPECT_STREQ(Text(text_), s.text);
            EXPECT_EQ(SlotLog(), (std::vector<Slot>{Slot::StatusGet})) << "neither fed nor cut";
            EXPECT_EQ(PrintcoreInstanceAt(h_).state, PRINTCORE_STATE_ERROR);
        }
        text_ = "";
        EXPECT_EQ(PrintcoreMarkFeed(&h_, 1, text_), s.result);
        EXPECT_STREQ(Text(text_), s.text);
    }
    backend_->SetStatus(KovLinePrnStatus{});
    backend_->ClearCalls();
    text_ = "";
    EXPECT_EQ(PrintcoreMarkFeed(&h_, 1, text_), 0);
    EXPECT_EQ(SlotLog(), (std::vector<Slot>{Slot::StatusGet})) << "nothing fed";
    EXPECT_EQ(PrintcoreInstanceAt(h_).state, PRINTCORE_STATE_IDLE);

    backend_->SetResult(Slot::StatusGet, KOVLINEPRN_ERR_GENERAL);
    backend_->ClearCalls();
    EXPECT_EQ(PrintcoreFeedAndCutPaper(&h_, 100, 0, text_), 0) << "the poll failed: the printer answers the cut";
    EXPECT_EQ(backend_->Count(Slot::PaperCut), 1);
    EXPECT_EQ(PrintcoreMarkFeed(&h_, 1, text_), 0);
    backend_->SetResult(Slot::StatusGet, 15);  // the status record's bytes

    KovLinePrnStatus paperOut{};
    paperOut.flags = KOVLINEPRN_STATUS_PAPER_OUT;
    backend_->SetStatus(paperOut);
    ASSERT_EQ(PrintcoreMarkFeed(&h_, 1, text_), 203) << "the state known when the transaction starts";
    ASSERT_EQ(PrintcoreTransactionPrint(&h_, 11, text_), 0);
    backend_->ClearCalls();
    EXPECT_EQ(PrintcoreFeedAndCutPaper(&h_, 100, 0, text_), 0) << "collected";
    EXPECT_EQ(backend_->Count(Slot::StatusGet), 0);
    EXPECT_EQ(PrintcoreTransactionPrint(&h_, 12, text_), 203) << "the end answers for the printer";
    backend_->SetStatus(KovLinePrnStatus{});

    // Not ready: MarkFeed answers 0 as before, the cut its guard.
    ASSERT_EQ(PrintcoreSetDeviceEnabled(&h_, false, text_), 0);
    EXPECT_EQ(PrintcoreMarkFeed(&h_, 1, text_), 0);
    EXPECT_EQ(PrintcoreFeedAndCutPaper(&h_, 100, 0, text_), 105);
    std::uint32_t unknown = 20;
    EXPECT_EQ(PrintcoreMarkFeed(&unknown, 1, text_), 0);
}

// A printer without a cutter lacks the capability: 106, and nothing is fed
// before the refusal. A cutter that fails keeps its codes and texts.
TEST_F(TransactionTest, APrinterWithoutACutterRefusesTheCutBeforeFeeding) {
    // CapRecPapercut answers as the cut does.
    const auto cuts = [this] {
        bool answer = true;
        EXPECT_EQ(PrintcoreGetCapRecPapercut(&h_, answer, text_), 0);
        return answer;
    };
    h_ = OpenClaimEnable("TEST1", /*real=*/true);
    EXPECT_EQ(PrintcoreFeedAndCutPaper(&h_, 100, 5, text_), 106);
    EXPECT_STREQ(Text(text_), "paper cut refused: the printer TEST1 has no cutter");
    EXPECT_FALSE(cuts());
    ASSERT_EQ(PrintcoreReleaseDevice(&h_, text_), 0);
    EXPECT_FALSE(cuts()) << "the virtual printer's record has no cutter";
    ASSERT_EQ(PrintcoreClose(&h_, text_), 0);
    bool answer = true;
    EXPECT_EQ(PrintcoreGetCapRecPapercut(&h_, answer, text_), 101);
    EXPECT_FALSE(answer);

    backend_ = std::make_unique<ScriptedBackend>(KOVLINEPRN_ID_VIRTUAL);
    backend_->Empty(Slot::PaperCut);
    Scripted();
    EXPECT_EQ(PrintcoreFeedAndCutPaper(&h_, 100, 5, text_), 106);
    EXPECT_EQ(backend_->Count(Slot::Feed), 0) << "nothing fed for a cut that cannot come";
    EXPECT_STREQ(Text(text_), "paper cut refused: the printer TEST1 has no cutter");
    EXPECT_FALSE(cuts()) << "a back-end bound without its cut";
    ASSERT_EQ(PrintcoreReleaseDevice(&h_, text_), 0);
    backend_->Fill(Slot::PaperCut);
    ASSERT_EQ(PrintcoreClaim(&h_, 1000, text_), 0) << Text(text_);
    ASSERT_EQ(PrintcoreSetDeviceEnabled(&h_, true, text_), 0);
    EXPECT_TRUE(cuts()) << "the open printer's back-end cuts";

    struct Case {
        int cutResult;
        std::int32_t result;
        const char* text;
    };
    const Case cases[] = {
        {-8, 110, "error call KovLinePrnPaperCut returned -0000000008"},
        {-10, 111, "error call KovLinePrnPaperCut returned -0000000010"},
        {-9, 111, "error call KovLinePrnPaperCut returned -0000000009"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cutResult);
        backend_->SetResult(Slot::PaperCut, c.cutResult);
        text_ = CQnString();
        EXPECT_EQ(PrintcoreFeedAndCutPaper(&h_, 100, 0, text_), c.result);
        EXPECT_STREQ(Text(text_), c.text);
    }
}

}  // namespace transaction_test
