// The job queue with a scripted owner: order, errors and responses,
// transactions, the idle flag, freezing and stopping.
#include "printerctl/so/job_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <numeric>
#include <thread>

#include "platform/clock/clock.h"
#include "printerctl/so/tests/fake_control.h"

using namespace kov::com;
using namespace printerctl;
using printerctl_test::FakeControl;
using printerctl_test::RecordingTracer;

namespace {

ComModule g_jobModule;

// Runs the operations as scripted and records what the queue asks of it.
class ScriptedOwner : public JobQueueOwner {
public:
    // Set by the fixture after construction, since the queue itself is constructed with a
    // reference to this owner.
    PrinterJobQueue* queue = nullptr;
    // Guards ran, results, posted and the three blocking flags; the atomics are used without it.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> ran;  // "PrintNormal:<text>" ...
    // Each operation takes one result from the front; once the list is empty, operations succeed
    // with 0.
    std::deque<std::int32_t> results;
    std::vector<QueuedEvent> posted;
    std::atomic<bool> flagWhenIdle{false};
    std::atomic<bool> transaction{false};
    std::atomic<int> clears{0};
    // When set, the next operation waits until Release() (and Entered() sees it).
    bool block = false;
    // Neither entered nor released is reset, so an owner can hold up one operation only; after
    // Release, a later block no longer waits.
    bool entered = false;
    bool released = false;

    void Release() {
        std::lock_guard<std::mutex> g(lock);
        released = true;
        changed.notify_all();
    }
    bool WaitEntered() {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(20), [this] { return entered; });
    }
    bool WaitPosted(std::size_t n) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(20), [&] { return posted.size() >= n; });
    }
    bool WaitRan(std::size_t n) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(20), [&] { return ran.size() >= n; });
    }

    // after runs with the result before the operation counts as run.
    void Op(const std::string& what, std::int32_t* rc, const std::function<void(std::int32_t)>& after = {}) {
        // Held for the whole operation, so the result, the state change and the entry in ran
        // appear together to a waiting test.
        std::unique_lock<std::mutex> g(lock);
        *rc = 0;
        if (!results.empty()) {
            *rc = results.front();
            results.pop_front();
        }
        // Runs before the entry in ran, so a test woken by WaitRan already sees the new
        // transaction state.
        if (after) after(*rc);
        ran.push_back(what);
        if (block) {
            // Cleared at once so that only this operation stops. The wait below gives up the lock,
            // which lets WaitEntered and Release get in.
            block = false;
            entered = true;
            changed.notify_all();
            changed.wait(g, [this] { return released; });
        }
        changed.notify_all();
    }
    void SyncCutPaper(std::int32_t p, std::int32_t* rc) override { Op("CutPaper:" + std::to_string(p), rc); }
    void SyncMarkFeed(std::int32_t t, std::int32_t* rc) override { Op("MarkFeed:" + std::to_string(t), rc); }
    void SyncPrintBarCode(std::int32_t, BSTR d, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                          std::int32_t* rc) override {
        Op("PrintBarCode:" + Utf16ToUtf8(BstrView(d)), rc);
    }
    void SyncPrintBitmap(std::int32_t, BSTR f, std::int32_t, std::int32_t, std::int32_t* rc) override {
        Op("PrintBitmap:" + Utf16ToUtf8(BstrView(f)), rc);
    }
    void SyncPrintMemoryBitmap(std::int32_t, BSTR d, std::int32_t, std::int32_t, std::int32_t,
                               std::int32_t* rc) override {
        // Logs the length in bytes, because the string carries bitmap data and not text.
        Op("PrintMemoryBitmap:" + std::to_string(SysStringByteLen(d)), rc);
    }
    void SyncPrintNormal(std::int32_t, BSTR d, std::int32_t* rc) override {
        Op("PrintNormal:" + Utf16ToUtf8(BstrView(d)), rc);
    }
    void SyncPrintTwoNormal(std::int32_t, BSTR, BSTR, std::int32_t* rc) override { Op("PrintTwoNormal", rc); }
    void SyncRotatePrint(std::int32_t, std::int32_t, std::int32_t* rc) override { Op("RotatePrint", rc); }
    // Transaction mode changes only when the scripted result is 0; a failed begin or end leaves it
    // as it was.
    void SyncTransactionPrint(std::int32_t, std::int32_t control, std::int32_t* rc) override {
        Op("TransactionPrint:" + std::to_string(control), rc, [&](std::int32_t result) {
            if (result == 0 && control == PTR_TP_TRANSACTION) transaction = true;
            if (result == 0 && control == PTR_TP_NORMAL) transaction = false;
        });
    }
    void SyncPageModePrint(std::int32_t, std::int32_t* rc) override { Op("PageModePrint", rc); }
    bool InTransactionMode() const override { return transaction; }
    void PostEvent(const QueuedEvent& e) override {
        std::lock_guard<std::mutex> g(lock);
        posted.push_back(e);
        changed.notify_all();
    }
    // Status updates land in the same list as the other events, so WaitPosted counts them too;
    // OutputCompletes filters them out.
    void PostStatusUpdate(std::int32_t data) override { PostEvent(QueuedEvent::StatusUpdate(data)); }
    bool ReadFlagWhenIdle() override { return flagWhenIdle; }
    void WriteFlagWhenIdle(bool v) override { flagWhenIdle = v; }
    // This 203 is the extended code the tests expect back in the Error event.
    std::int32_t ReadResultCodeExtended() override { return 203; }
    std::int32_t ReadState() override { return 2; }
    // Counts the request and really empties the queue, so jobs still waiting behind a cleared one
    // do not run.
    void ClearOutputFromQueue() override {
        ++clears;
        queue->ClearJobs();
    }
};

class JobQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        owner_.queue = &queue_;
        ASSERT_NE(control_ = FakeControl::Create(g_jobModule, true), nullptr);
        queue_.Binding().BindControl(control_);
    }
    void TearDown() override {
        // A job still held in Op would keep StopJobThread waiting, so it is let go first.
        owner_.Release();
        queue_.StopJobThread();
        control_->Release();
    }
    void Print(const char16_t* text) {
        PrinterJob job;
        job.kind = kJobPrintNormal;
        job.text1 = ComBstr(SysAllocString(text));
        queue_.Enqueue(std::move(job));
    }
    void Transaction(std::int32_t control) {
        PrinterJob job;
        job.kind = kJobTransactionPrint;
        // ints[0] and ints[1] become the first two arguments of SyncTransactionPrint; the second,
        // control, is what appears in ran.
        job.ints[0] = 2;
        job.ints[1] = control;
        queue_.Enqueue(std::move(job));
    }
    std::vector<std::int32_t> OutputCompletes() {
        std::lock_guard<std::mutex> g(owner_.lock);
        std::vector<std::int32_t> ids;
        for (const auto& e : owner_.posted) {
            if (e.Kind() == kEventOutputComplete) ids.push_back(e.OutputId());
        }
        return ids;
    }

    // queue_ is constructed with references to the owner and the tracer, so both are declared
    // first and destroyed after it.
    ScriptedOwner owner_;
    RecordingTracer tracer_;
    PrinterJobQueue queue_{owner_, tracer_};
    FakeControl* control_ = nullptr;
};

TEST_F(JobQueueTest, JobsRunInOrderAndReportTheirOutputIds) {
    queue_.StartJobThread();
    Print(u"one");
    Print(u"two");
    Print(u"three");
    ASSERT_TRUE(owner_.WaitPosted(3));
    // Output ids start at 1 in a new queue and rise by one for each job.
    EXPECT_EQ(OutputCompletes(), (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_EQ(owner_.ran, (std::vector<std::string>{"PrintNormal:one", "PrintNormal:two", "PrintNormal:three"}));
    EXPECT_EQ(queue_.OutputIdCounter(), 3);
    queue_.StopJobThread();
    EXPECT_TRUE(tracer_.Has("4 50327892 JQT Starting JobQueue"));
    EXPECT_TRUE(tracer_.Has("JQT Exiting PrinterQueue"));
}

// Several threads enqueue at once while JQT runs the jobs: each job runs
// once and gets its own output id, the ids 1..n are all reported.
TEST_F(JobQueueTest, JobsEnqueuedFromSeveralThreadsEachRunOnce) {
    constexpr int kThreads = 4, kEach = 50;
    queue_.StartJobThread();
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // t * 1000 + i gives each of the 200 jobs a different text, so a repeated text in
                // ran means a job that ran twice.
                Print(Utf8ToUtf16(std::to_string(t * 1000 + i)).c_str());
                (void)queue_.PendingJobs();
            }
        });
    }
    for (auto& p : producers) p.join();
    ASSERT_TRUE(owner_.WaitPosted(kThreads * kEach));
    std::vector<std::int32_t> ids = OutputCompletes();
    // The threads race for their ids, so the ids are compared as a sorted set against 1 to 200.
    std::sort(ids.begin(), ids.end());
    std::vector<std::int32_t> want(kThreads * kEach);
    std::iota(want.begin(), want.end(), 1);
    EXPECT_EQ(ids, want);
    std::vector<std::string> ran;
    {
        std::lock_guard<std::mutex> g(owner_.lock);
        ran = owner_.ran;
    }
    std::sort(ran.begin(), ran.end());
    // After sorting, equal texts stand side by side, so adjacent_find finds any repeat.
    EXPECT_EQ(std::adjacent_find(ran.begin(), ran.end()), ran.end()) << "a job ran twice";
    EXPECT_EQ(ran.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(queue_.OutputIdCounter(), kThreads * kEach);
}

TEST_F(JobQueueTest, AFailingJobIsRetriedOnRetryAndClearedOnClear) {
    // Two failures meet two answers: the first 114 is answered with retry and runs the same job
    // again, the second with clear and ends it.
    owner_.results = {114, 114};
    control_->QueueResponses({OPOS_ER_RETRY, OPOS_ER_CLEAR});
    Print(u"fails");
    // Queued before the thread starts, so it is already waiting when the clear comes and has to be
    // dropped with the failed job.
    Print(u"never");
    queue_.StartJobThread();
    ASSERT_TRUE(control_->WaitForCount(2));
    // The control records the second error before the queue has its answer, so the traced response
    // 12 is awaited before the stop.
    ASSERT_TRUE(tracer_.WaitFor("JQT ErrorResponse:12"));
    queue_.StopJobThread();
    const auto events = control_->Events();
    EXPECT_EQ(events[0].kind, "Error");
    EXPECT_EQ(events[0].a, 114);
    EXPECT_EQ(events[0].b, 203);
    EXPECT_EQ(events[0].c, 1);
    EXPECT_EQ(owner_.ran, (std::vector<std::string>{"PrintNormal:fails", "PrintNormal:fails"}));
    EXPECT_EQ(owner_.clears.load(), 1);
    EXPECT_TRUE(OutputCompletes().empty()) << "a cleared job reports nothing";
    EXPECT_TRUE(tracer_.Has("JQT firing EE Error:114 ErrorExtended:203 ErrorLocus:1"));
}

TEST_F(JobQueueTest, ATransactionReportsOnceWithTheFirstOutputId) {
    queue_.StartJobThread();
    Transaction(PTR_TP_TRANSACTION);
    // Waits until transaction mode is on, so that the next job is queued inside the transaction.
    ASSERT_TRUE(owner_.WaitRan(1));
    Print(u"inside");
    Transaction(PTR_TP_NORMAL);
    ASSERT_TRUE(owner_.WaitPosted(1));
    queue_.StopJobThread();
    EXPECT_EQ(owner_.ran.size(), 3u);
    // Three jobs ran, but the begin, the print and the end share output id 1 and give one report
    // when the transaction ends.
    EXPECT_EQ(OutputCompletes(), (std::vector<std::int32_t>{1}));
    EXPECT_EQ(queue_.OutputIdCounter(), 1);
}

TEST_F(JobQueueTest, FlagWhenIdleRaisesTheIdleStatusAfterTheLastOutputComplete) {
    owner_.flagWhenIdle = true;
    // Both jobs are queued before the thread starts, so the queue does not run empty between them
    // and raise the idle status too early.
    Print(u"a");
    Print(u"b");
    queue_.StartJobThread();
    // Three posts: two OutputCompletes and the idle status.
    ASSERT_TRUE(owner_.WaitPosted(3));
    ASSERT_EQ(owner_.posted.size(), 3u);
    EXPECT_EQ(owner_.posted[0].OutputId(), 1);
    EXPECT_EQ(owner_.posted[1].OutputId(), 2);
    EXPECT_EQ(owner_.posted[2].StatusData(), PTR_SUE_IDLE);
    // The queue resets the flag when it raises the status, so one request gives one idle event.
    EXPECT_FALSE(owner_.flagWhenIdle.load());
    EXPECT_TRUE(tracer_.WaitFor("Signal Idle Event"));
}

TEST_F(JobQueueTest, PausedJobsWaitAndRunOnResume) {
    queue_.SetPaused(true);
    queue_.StartJobThread();
    Print(u"held");
    // The thread is running but paused, so the job must still be counted as pending.
    EXPECT_EQ(queue_.PendingJobs(), 1u);
    queue_.SetPaused(false);
    ASSERT_TRUE(owner_.WaitPosted(1));
    EXPECT_EQ(OutputCompletes(), (std::vector<std::int32_t>{1}));
}

TEST_F(JobQueueTest, AStopWhileFrozenReturnsAndDropsTheReport) {
    owner_.block = true;
    queue_.StartJobThread();
    Print(u"running");
    // The pause has to arrive while the job is running; pausing earlier would hold the job itself
    // back and not just its report.
    ASSERT_TRUE(owner_.WaitEntered());
    queue_.SetPaused(true);  // events frozen while the job runs
    owner_.Release();
    queue_.StopJobThread();  // returns: the paused wait also wakes on the stop
    EXPECT_FALSE(queue_.Running());
    // The job ran to its end, yet its OutputComplete was held by the pause and is given up by the
    // stop.
    EXPECT_TRUE(OutputCompletes().empty());
    EXPECT_TRUE(tracer_.Has("JQT stopped while events are frozen: report of OutputID 1 dropped"));
}

TEST_F(JobQueueTest, AStopWaitsForTheRunningJobAndMarksTheForcedStop) {
    // Affects code that reads the project clock; the waits of the owner and the recorder use real
    // time and still end after 20 s.
    kov::ScopedManualClock clock;
    owner_.block = true;
    queue_.StartJobThread();
    Print(u"slow");
    Print(u"left");
    ASSERT_TRUE(owner_.WaitEntered());
    // StopJobThread does not return while the operation is held, so it runs on its own thread and
    // leaves the test free to release the job.
    std::thread stopper([this] { queue_.StopJobThread(); });
    ASSERT_TRUE(tracer_.WaitFor("JQT still running after a stop request: forced stop"));
    EXPECT_TRUE(queue_.Running()) << "a live thread is never forgotten";
    owner_.Release();
    stopper.join();
    EXPECT_FALSE(queue_.Running());
    // An ordinary stop runs the queued jobs first; once the stop is forced, "left" is dropped
    // without running.
    EXPECT_EQ(owner_.ran, (std::vector<std::string>{"PrintNormal:slow"})) << "the forced stop ends after that job";
    EXPECT_EQ(queue_.PendingJobs(), 0u);
}

TEST_F(JobQueueTest, AStopRunsTheQueuedJobsAndGivesUpOneThatFails) {
    Print(u"1");
    Print(u"2");
    queue_.StartJobThread();
    // Called straight after the start, so the stop request may come before either job has run;
    // both still have to.
    queue_.StopJobThread();
    EXPECT_EQ(owner_.ran.size(), 2u) << "queued jobs are printed before the thread ends";

    // Enough failures that a retry does not succeed by using up the list while the stop is under
    // way.
    owner_.results = std::deque<std::int32_t>(1000, 111);
    // An empty list adds no response, so SOError leaves the queue's preset answer, retry, in
    // place.
    control_->QueueResponses({});  // retry
    Print(u"fails");
    queue_.StartJobThread();
    queue_.StopJobThread();  // ends although the application keeps answering retry
    EXPECT_FALSE(queue_.Running());
    EXPECT_GE(control_->Events().size(), 1u);
    // Still the two reports from the first part: the job given up by the stop reports nothing.
    EXPECT_EQ(OutputCompletes().size(), 2u);

    queue_.StartJobThread();  // a new thread is not ended by the earlier stop
    // Without this the next print would take one of the leftover 111 results and fail.
    owner_.results.clear();
    Print(u"after");
    // The count covers the whole test: two reports from the first part and one for "after".
    ASSERT_TRUE(owner_.WaitPosted(3));
}

TEST_F(JobQueueTest, AnUnknownJobKindIsDiscardedWithATrace) {
    PrinterJob odd;
    odd.kind = 99;
    queue_.Enqueue(std::move(odd));
    Print(u"next");
    queue_.StartJobThread();
    ASSERT_TRUE(owner_.WaitPosted(1));
    EXPECT_TRUE(tracer_.Has("JQT discarded a job of unknown kind 99"));
    // The discarded job had already used up id 1 without reporting it, so the next job reports 2.
    EXPECT_EQ(OutputCompletes(), (std::vector<std::int32_t>{2}));
}

TEST(PrinterJobCopy, DuplicatesTextsWithTheirByteLength) {
    PrinterJob job;
    // Five bytes with zeros between them: a copy by character count would keep two UTF-16 units, 4
    // bytes, and lose the last one.
    job.text1 = ComBstr(SysAllocStringByteLen("\x01\x00\x02\x00\x03", 5));
    PrinterJob copy = job;
    // Each copy must own its string; with a shared pointer both jobs would free the same one.
    EXPECT_NE(copy.text1.Get(), job.text1.Get());
    EXPECT_EQ(copy.text1.ByteLength(), 5u);
    // The length is passed explicitly because the data contains zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.text1.Get()), 5), std::string("\x01\x00\x02\x00\x03", 5));
}

}  // namespace
