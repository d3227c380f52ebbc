#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "kel/tas/tas.h"
#include "platform/clock/clock.h"
#include "quarn/qn_diag.h"
#include "quarn/qn_exception.h"
#include "quarn/qn_thread.h"

namespace {

// A gate that a thread body waits at until the test opens it; lives outside the thread object.
struct Gate {
    std::mutex lock;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> bodyDone{false};
    void Open() {
        std::lock_guard<std::mutex> g(lock);
        open = true;
        cv.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> l(lock);
        cv.wait(l, [this] { return open; });
    }
};

// The gate of the running body: a body that outlives its object must not touch
// the object's members, so it finds its gate here.
std::atomic<Gate*> g_gate{nullptr};

class GatedThread : public CQnThread {
public:
    explicit GatedThread(Gate* gate) { g_gate = gate; }
    ~GatedThread() override = default;
    std::uint32_t Run() override {
        Gate* gate = g_gate.load();
        gate->Wait();
        gate->bodyDone = true;
        return 42;
    }
};

// A body that uses its object stops in the derived destructor, while the object is whole.
class StoppableThread : public CQnThread {
public:
    ~StoppableThread() override {
        RequestStop();
        Join(0);
    }
    std::uint32_t Run() override {
        while (!IsStopRequested()) CQnThread::Sleep(10);
        return 7;
    }
};

std::vector<std::string>* g_lines = nullptr;
void CaptureLine(std::uint32_t sourceId, std::int16_t severity, std::uint16_t line, const char* text, void*) {
    if (g_lines != nullptr) {
        g_lines->push_back(std::to_string(sourceId) + "/" + std::to_string(severity) + "/" + std::to_string(line) + " " +
                           text);
    }
}

TEST(QnThread, StartJoinAndResult) {
    Gate gate;
    GatedThread thread(&gate);
    EXPECT_EQ(thread.Start(), QN_OK);
    EXPECT_GE(thread.GetTaskId(), 256);
    EXPECT_LE(thread.GetTaskId(), 511);
    gate.Open();
    EXPECT_EQ(thread.Join(0), QN_OK);
    EXPECT_EQ(thread.GetResult(), 42u);
    EXPECT_EQ(thread.Join(0), QN_OK);  // an ended thread joins at once
    CQnVersion v;
    thread.GetVersion(v);
    EXPECT_EQ(v.GetValue(), 1);
}

TEST(QnThread, JoinAndSleepRoundUpToTicks) {
    kov::ScopedManualClock clock;
    Gate gate;
    GatedThread thread(&gate);
    ASSERT_EQ(thread.Start(), QN_OK);
    struct Row {
        std::uint32_t ms;
        std::int64_t waitedNs;
    };
    const Row rows[] = {{1, 10'000'000}, {10, 10'000'000}, {11, 20'000'000}, {25, 30'000'000}};
    for (const Row& r : rows) {
        const std::int64_t before = clock->MonotonicNs();
        EXPECT_EQ(thread.Join(r.ms), QN_ERR_TIMEOUT);
        EXPECT_EQ(clock->MonotonicNs() - before, r.waitedNs) << r.ms;
    }
    for (const Row& r : rows) {
        const std::int64_t before = clock->MonotonicNs();
        EXPECT_EQ(CQnThread::Sleep(r.ms), QN_OK);
        EXPECT_EQ(clock->MonotonicNs() - before, r.waitedNs) << r.ms;
    }
    gate.Open();
    EXPECT_EQ(thread.Join(0), QN_OK);
}

TEST(QnThread, DestructorStopsCooperatively) {
    kov::ScopedManualClock clock;
    auto* thread = new StoppableThread;
    ASSERT_EQ(thread->Start(), QN_OK);
    EXPECT_TRUE(thread->IsRunning());
    delete thread;  // asks the loop to stop and joins it
    Gate gate;
    auto* ended = new GatedThread(&gate);
    ASSERT_EQ(ended->Start(), QN_OK);
    gate.Open();
    while (!gate.bodyDone) std::this_thread::yield();
    delete ended;  // a thread that has ended is joined at once, without a trace line
}

TEST(QnThread, DestructorOfAStuckThreadReturnsWithoutKillingIt) {
    std::vector<std::string> lines;
    g_lines = &lines;
    QnDiagCaptureSet(&CaptureLine, nullptr);
    Gate gate;
    {
        kov::ScopedManualClock clock;
        auto* thread = new GatedThread(&gate);
        ASSERT_EQ(thread->Start(), QN_OK);
        delete thread;  // the body ignores the stop request: the bounded join gives up
        EXPECT_GE(clock->MonotonicNs(), 1'000'000'000 + CQnThread::kDestructorJoinMs * 1'000'000);
    }
    EXPECT_FALSE(gate.bodyDone);  // still alive, not terminated
    gate.Open();
    while (!gate.bodyDone) std::this_thread::yield();
    QnDiagCaptureSet(nullptr, nullptr);
    g_lines = nullptr;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "10020/1/103 Cannot delete thread (internal error:0x000a)");
}

// Reports, from inside its body, how the Kel task table sees it.
class TaskIdThread : public CQnThread {
public:
    explicit TaskIdThread(std::uint16_t requested) : CQnThread(requested) {}
    std::uint32_t Run() override {
        seenId = CurrentTaskId();
        TasTentry entry{};
        TasTinfo info{};
        if (TasTentryGet(&entry, 0) == 0 && entry.name != nullptr) seenName = entry.name;
        if (TasTinfoGet(&info, 0) == 0) seenPrio = info.prio;
        CQnString dump;
        DumpCompact(dump);
        seenDump = dump.GetText();
        return 0;
    }
    std::uint16_t seenId = 0;
    std::string seenName;
    int seenPrio = -1;
    std::string seenDump;
};

TEST(QnThread, RunsAsAKelTaskWithItsId) {
    struct Row {
        std::uint16_t requested;
        TQuarnResult start;
        int idLow, idHigh;  // the task id after Start
    };
    const Row rows[] = {
        {CQnThread::kAutomaticId, QN_OK, 256, 511},
        {77, QN_OK, 77, 77},
        {300, QN_ERR_FAILED, 300, 300},  // fixed ids stop at 255: no task, the id stays the requested one
    };
    for (const Row& r : rows) {
        TaskIdThread thread(r.requested);
        EXPECT_EQ(thread.GetTaskId(), r.requested);
        ASSERT_EQ(thread.Start(), r.start) << r.requested;
        EXPECT_GE(thread.GetTaskId(), r.idLow);
        EXPECT_LE(thread.GetTaskId(), r.idHigh);
        ASSERT_EQ(thread.Join(0), QN_OK);
        if (r.start != QN_OK) continue;
        EXPECT_EQ(thread.seenId, thread.GetTaskId());
        EXPECT_EQ(thread.seenName, "QnThreadFn");
        EXPECT_EQ(thread.seenPrio, 64);
        char expected[64];
        std::snprintf(expected, sizeof expected, "CQnThread;internal thread ID:0x%04x", thread.seenId);
        EXPECT_EQ(thread.seenDump, expected);
        TasTinfo info{};
        EXPECT_NE(TasTinfoGet(&info, static_cast<std::int16_t>(thread.GetTaskId())), 0);  // the task has ended
    }
    // A fixed id is free again once its thread was joined: the same object starts again.
    TaskIdThread again(78);
    ASSERT_EQ(again.Start(), QN_OK);
    ASSERT_EQ(again.Join(0), QN_OK);
    ASSERT_EQ(again.Start(), QN_OK);
    ASSERT_EQ(again.Join(0), QN_OK);
    EXPECT_EQ(again.seenId, 78);
    // Also right after its body returned, before anyone joined it.
    ASSERT_EQ(again.Start(), QN_OK);
    while (again.IsRunning()) std::this_thread::yield();
    ASSERT_EQ(again.Start(), QN_OK);
    ASSERT_EQ(again.Join(0), QN_OK);
}

// The semaphore lives outside the thread object: the base destructor stops the
// body after the derived part is gone.
CQnSemaphore* g_blockedOn = nullptr;
std::atomic<TQuarnResult> g_blockedWait{0};

class KelWaitThread : public CQnThread {
public:
    std::uint32_t Run() override {
        g_blockedWait = g_blockedOn->Wait();  // no signal ever comes
        return 0;
    }
};

TEST(QnThread, DestructorWakesABodyInAKelWait) {
    std::vector<std::string> lines;
    g_lines = &lines;
    QnDiagCaptureSet(&CaptureLine, nullptr);
    CQnSemaphore never(0, CQnString());
    g_blockedOn = &never;
    g_blockedWait = QN_OK;
    auto* thread = new KelWaitThread;
    ASSERT_EQ(thread->Start(), QN_OK);
    delete thread;  // the Kel stop makes the wait fail, the body returns in time
    EXPECT_EQ(g_blockedWait.load(), QN_ERR_FAILED);
    QnDiagCaptureSet(nullptr, nullptr);
    g_lines = nullptr;
    EXPECT_TRUE(lines.empty());
}

TEST(QnThread, NeverStartedThreadAndDumps) {
    Gate gate;
    {
        GatedThread thread(&gate);
        EXPECT_EQ(thread.Join(5), QN_OK);
        CQnString out;
        thread.DumpCompact(out);
        EXPECT_STREQ(out.GetText(), "CQnThread;internal thread ID:0x0000");
        out.Release();
        thread.Dump(out);
        EXPECT_EQ(std::string(out.GetText()).rfind("CQnThread;internal thread ID:0x0000;system's thread ID:0x", 0), 0u);
    }
}

TEST(QnMutex, RecursiveAndOwned) {
    CQnMutex mutex;
    EXPECT_EQ(mutex.Lock(), QN_OK);
    EXPECT_EQ(mutex.Lock(), QN_OK);  // recursive
    bool otherGotIt = true;
    std::thread other([&] { otherGotIt = mutex.TryLock(); });
    other.join();
    EXPECT_FALSE(otherGotIt);
    std::thread stranger([&] { EXPECT_EQ(mutex.Unlock(), QN_ERR_FAILED); });
    stranger.join();
    EXPECT_EQ(mutex.Unlock(), QN_OK);
    EXPECT_EQ(mutex.Unlock(), QN_OK);
    EXPECT_EQ(mutex.Unlock(), QN_ERR_FAILED);

    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                mutex.Lock();
                ++counter;
                mutex.Unlock();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 4000);
    CQnMutex held;
    held.Lock();  // destroying a mutex held by this thread does not block
}

TEST(QnSemaphore, CountsSharesByNameAndTimesOut) {
    kov::ScopedManualClock clock;
    CQnSemaphore one(0, CQnString("Sem.Shared"));
    CQnSemaphore two(0, CQnString("Sem.Shared"));
    std::thread waiter([&] { EXPECT_EQ(two.Wait(), QN_OK); });
    EXPECT_EQ(one.Signal(), QN_OK);
    waiter.join();

    CQnSemaphore counted(2, CQnString());
    EXPECT_EQ(counted.Wait(), QN_OK);
    EXPECT_EQ(counted.Wait(), QN_OK);
    const std::int64_t before = clock->MonotonicNs();
    EXPECT_EQ(counted.WaitFor(15), QN_ERR_TIMEOUT);
    EXPECT_EQ(clock->MonotonicNs() - before, 20'000'000);
    CQnSemaphore privateOther(0, CQnString());
    privateOther.Signal();
    EXPECT_EQ(counted.WaitFor(10), QN_ERR_TIMEOUT);  // private semaphores share nothing
}

TEST(QnSemaphore, NameLimit) {
    EXPECT_NO_THROW(CQnSemaphore(0, CQnString(std::string(23, 'n').c_str())));
    try {
        CQnSemaphore tooLong(0, CQnString(std::string(24, 'n').c_str()));
        FAIL() << "no exception";
    } catch (const CQnKelException& e) {
        EXPECT_EQ(e.GetKelCode(), 18);
        EXPECT_EQ(e.GetSourcePos().GetFileId(), 10019u);
        EXPECT_EQ(e.GetSourcePos().GetLineNo(), 99);
    }
    CQnString out;
    CQnSemaphore(0, CQnString()).Dump(out);
    CQnMutex().DumpCompact(out);
    EXPECT_STREQ(out.GetText(), "CQnSemaphoreCQnMutex");
}

}  // namespace
