// Tasks: ids, the start gate, join, stop and report.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kel/tas/tas.h"
#include "kel/tas/tests/tas_fixture.h"
#include "platform/clock/clock.h"

namespace {

using tas_test::TasFixture;

// A task that waits on the semaphore passed as its argument (or until it is
// asked to stop) and then ends.
std::int32_t WaitOnSemaphore(std::intptr_t sem) {
    TasSwait(static_cast<std::uint32_t>(sem), 0);
    return 0;
}

class TasTaskTest : public TasFixture {
protected:
    void SetUp() override {
        TasFixture::SetUp();
        ASSERT_EQ(TasScreate(0, 0, &gate_, __FILE__, __LINE__), KEL_OK);
    }
    std::int16_t StartBlocked(std::int16_t requested = -1) {
        std::int16_t id = -2;
        EXPECT_EQ(TasTcreate(WaitOnSemaphore, "blocked", requested, 100, gate_, &id), KEL_OK);
        return id;
    }
    std::uint32_t gate_ = 0;
};

TEST_F(TasTaskTest, StartupThreadIsTaskSeven) {
    std::int16_t id = 0;
    EXPECT_EQ(TasTidGet(&id), KEL_OK);
    EXPECT_EQ(id, TAS_STARTUP_TASK_ID);
    TasTinfo info{};
    ASSERT_EQ(TasTinfoGet(&info, 0), KEL_OK);
    EXPECT_EQ(info.id, 7);
    EXPECT_EQ(info.prio, 64);  // a normal platform priority maps back to 64
    // The registered thread cannot end itself through TasTdelete and keeps running.
    EXPECT_EQ(TasTdelete(0, 0), TAS_ERR_TASK);
    // A second registration of the same thread is refused.
    EXPECT_EQ(TasThreadIdxSet(-1), TAS_ERR_TASK);
}

TEST_F(TasTaskTest, ThreadWithoutIdIsNoTask) {
    KelErr err = 0;
    std::int16_t id = -5;
    std::thread([&] { err = TasTidGet(&id); }).join();
    EXPECT_EQ(err, TAS_ERR_TASK);
    EXPECT_EQ(id, 0);
}

TEST_F(TasTaskTest, AutomaticIdsStartAt256WrapAndSkipUsedIds) {
    std::vector<std::int16_t> ids;
    for (int i = 0; i < 256; ++i) ids.push_back(StartBlocked());
    for (int i = 0; i < 256; ++i) ASSERT_EQ(ids[i], 256 + i);
    std::int16_t none = 0;
    EXPECT_EQ(TasTcreate(WaitOnSemaphore, "x", -1, 100, gate_, &none), TAS_ERR_NO_TASK_ID);
    EXPECT_EQ(none, -1);
    // Free 256 and 300: the search wraps to 256, then skips 257..299.
    EXPECT_EQ(TasTdelete(256, 0), KEL_OK);
    EXPECT_EQ(TasTdelete(300, 0), KEL_OK);
    EXPECT_EQ(StartBlocked(), 256);
    EXPECT_EQ(StartBlocked(), 300);
    TasPool pool{};
    ASSERT_EQ(TasTpoolGet(&pool), KEL_OK);
    EXPECT_EQ(pool.avail, 511u);
    EXPECT_EQ(pool.used, 257u);  // 256 tasks and the start-up thread
    EXPECT_EQ(pool.free, 254u);
    for (int i = 0; i < 256; ++i) TasSsignal(gate_);
    for (std::int16_t id = 256; id <= 511; ++id) EXPECT_EQ(TasTjoin(id, 0), KEL_OK);
}

TEST_F(TasTaskTest, CreateArgumentsAreChecked) {
    struct Case {
        TasRoutine routine;
        std::int16_t id;
        std::int16_t prio;
        KelErr want;
    };
    const Case cases[] = {
        {nullptr, -1, 10, TAS_ERR_ARG},         {WaitOnSemaphore, 256, 10, TAS_ERR_ARG},
        {WaitOnSemaphore, -2, 10, TAS_ERR_ARG}, {WaitOnSemaphore, -1, 256, TAS_ERR_ARG},
        {WaitOnSemaphore, -1, -1, TAS_ERR_ARG}, {WaitOnSemaphore, 7, 10, TAS_ERR_TASK},  // slot 7 in use
    };
    for (const Case& c : cases) {
        std::int16_t id = 99;
        EXPECT_EQ(TasTcreate(c.routine, "bad", c.id, c.prio, gate_, &id), c.want) << c.id << "/" << c.prio;
        EXPECT_EQ(id, -1);
    }
    EXPECT_EQ(TasThreadIdxSet(0), TAS_ERR_ARG);
    EXPECT_EQ(TasThreadIdxSet(512), TAS_ERR_ARG);
    EXPECT_EQ(TasTjoin(0, 1), TAS_ERR_TASK);
    EXPECT_EQ(TasTjoin(512, 1), TAS_ERR_TASK);
    EXPECT_EQ(TasTjoin(42, 1), KEL_OK);  // not a task: at once
    EXPECT_EQ(TasTdelete(600, 0), TAS_ERR_TASK);
    EXPECT_EQ(TasTdelete(42, 1), TAS_ERR_ARG);
}

TEST_F(TasTaskTest, FixedIdAndIdZeroTasks) {
    EXPECT_EQ(StartBlocked(12), 12);
    TasTinfo info{};
    ASSERT_EQ(TasTinfoGet(&info, 12), KEL_OK);
    EXPECT_EQ(info.prio, 100);
    // Id 0 takes a slot of 256..511 but records id 0: nothing answers to 256.
    std::int16_t zeroId = -3;
    ASSERT_EQ(TasTcreate(WaitOnSemaphore, "zero", 0, 100, gate_, &zeroId), KEL_OK);
    EXPECT_EQ(zeroId, 0);
    EXPECT_EQ(TasTinfoGet(&info, 256), TAS_ERR_TASK);
    TasPool pool{};
    TasTpoolGet(&pool);
    EXPECT_EQ(pool.used, 3u);
    TasSsignal(gate_);
    TasSsignal(gate_);
    EXPECT_EQ(TasTjoin(12, 0), KEL_OK);
}

std::atomic<int> g_joinResults{0};

std::int32_t JoinTask(std::intptr_t id) {
    if (TasTjoin(static_cast<std::int16_t>(id), 0) == KEL_OK) ++g_joinResults;
    return 0;
}

TEST_F(TasTaskTest, TwoJoinersOfOneTaskBothReturn) {
    g_joinResults = 0;
    const std::int16_t target = StartBlocked(20);
    std::int16_t j1 = 0, j2 = 0;
    ASSERT_EQ(TasTcreate(JoinTask, "j1", 21, 100, target, &j1), KEL_OK);
    ASSERT_EQ(TasTcreate(JoinTask, "j2", 22, 100, target, &j2), KEL_OK);
    TasSsignal(gate_);
    EXPECT_EQ(TasTjoin(j1, 0), KEL_OK);
    EXPECT_EQ(TasTjoin(j2, 0), KEL_OK);
    EXPECT_EQ(g_joinResults.load(), 2);
    // A task that has ended is joined at once.
    EXPECT_EQ(TasTjoin(target, 1), KEL_OK);
}

TEST_F(TasTaskTest, JoinTimesOutAfterItsTicks) {
    kov::ScopedManualClock clock;
    const std::int16_t id = StartBlocked();
    const std::int64_t before = clock->MonotonicNs();
    EXPECT_EQ(TasTjoin(id, 5), TAS_ERR_TIMEOUT);
    EXPECT_GE(clock->MonotonicNs() - before, 50'000'000);
    TasSsignal(gate_);
    EXPECT_EQ(TasTjoin(id, 0), KEL_OK);
}

std::int32_t EndItself(std::intptr_t flag) {
    reinterpret_cast<std::atomic<int>*>(flag)->store(1);
    TasTdelete(0, 0);
    reinterpret_cast<std::atomic<int>*>(flag)->store(2);  // never reached
    return 0;
}

TEST_F(TasTaskTest, SelfDeleteEndsTheTaskAndFreesTheSlot) {
    std::atomic<int> reached{0};
    std::int16_t id = 0;
    ASSERT_EQ(TasTcreate(EndItself, "self", 30, 100, reinterpret_cast<std::intptr_t>(&reached), &id), KEL_OK);
    EXPECT_EQ(TasTjoin(id, 0), KEL_OK);
    EXPECT_EQ(reached.load(), 1);
    TasTinfo info{};
    EXPECT_EQ(TasTinfoGet(&info, 30), TAS_ERR_TASK);
    // The slot can be used again, and its end flag works for the new task.
    EXPECT_EQ(StartBlocked(30), 30);
    TasSsignal(gate_);
    EXPECT_EQ(TasTjoin(30, 0), KEL_OK);
}

std::atomic<bool> g_release{false};

// Ignores stop requests until released.
std::int32_t Stubborn(std::intptr_t) {
    while (!g_release.load()) std::this_thread::yield();
    return 0;
}

TEST_F(TasTaskTest, DeleteOfAnotherTaskStopsItOrGivesItUp) {
    tas_test::TraceLines trace;
    // A waiting task sees the stop request and ends within the bounded wait.
    const std::int16_t waiting = StartBlocked();
    EXPECT_EQ(TasTdelete(waiting, 0), KEL_OK);
    TasTinfo info{};
    EXPECT_EQ(TasTinfoGet(&info, waiting), TAS_ERR_TASK);
    EXPECT_FALSE(trace.Contains("did not stop"));

    // A task that never looks at the request is detached with a trace line.
    g_release = false;
    std::int16_t stubborn = 0;
    {
        kov::ScopedManualClock clock;
        ASSERT_EQ(TasTcreate(Stubborn, "stubborn", 40, 100, 0, &stubborn), KEL_OK);
        EXPECT_EQ(TasTdelete(stubborn, 0), KEL_OK);
    }
    EXPECT_TRUE(trace.Contains("TasTdelete: Thread did not stop, detached, tID=40"));
    EXPECT_EQ(TasTinfoGet(&info, 40), TAS_ERR_TASK);
    // A new task in the slot is not disturbed when the old thread finally ends.
    EXPECT_EQ(StartBlocked(40), 40);
    g_release = true;
    ASSERT_EQ(TasTinfoGet(&info, 40), KEL_OK);
    TasSsignal(gate_);
    EXPECT_EQ(TasTjoin(40, 0), KEL_OK);
}

TEST_F(TasTaskTest, SleepOfATaskEndsOnStop) {
    // Without the stop the task would sleep 10000 s.
    struct Routine {
        static std::int32_t Run(std::intptr_t) {
            TasTsleep(1'000'000);
            return 0;
        }
    };
    std::int16_t id = 0;
    ASSERT_EQ(TasTcreate(Routine::Run, "sleeper", -1, 100, 0, &id), KEL_OK);
    EXPECT_EQ(TasTdelete(id, 0), KEL_OK);
}

TEST_F(TasTaskTest, PriorityMapsBothWays) {
    struct Case {
        int kel;
        int platform;
        int back;
    };
    const Case cases[] = {{0, 15, 0},     {1, 2, 1},      {2, 1, 2},      {63, 1, 2},     {64, 0, 64},
                          {191, 0, 64},   {192, -1, 192}, {253, -1, 192}, {254, -2, 254}, {255, -15, 255}};
    for (const Case& c : cases) {
        int platform = 99, back = 99;
        EXPECT_EQ(TasPrioToPlatform(c.kel, &platform), KEL_OK);
        EXPECT_EQ(platform, c.platform) << c.kel;
        EXPECT_EQ(TasPrioFromPlatform(platform, &back), KEL_OK);
        EXPECT_EQ(back, c.back) << c.kel;
    }
    int out = 0;
    EXPECT_EQ(TasPrioToPlatform(256, &out), TAS_ERR_ARG);
    EXPECT_EQ(TasPrioToPlatform(-1, &out), TAS_ERR_ARG);
    EXPECT_EQ(TasPrioFromPlatform(7, &out), TAS_ERR_ARG);
    EXPECT_EQ(out, 64);
}

TEST_F(TasTaskTest, PriorityChangeIsStoredAndTraced) {
    tas_test::TraceLines trace;
    const std::int16_t id = StartBlocked(50);
    EXPECT_EQ(TasTpriority(id, 0), KEL_OK);  // best effort: no privilege needed
    EXPECT_EQ(TasTpriority(id, 10), KEL_OK);
    TasTinfo info{};
    ASSERT_EQ(TasTinfoGet(&info, id), KEL_OK);
    EXPECT_EQ(info.prio, 10);
    EXPECT_EQ(TasTpriority(id, 300), TAS_ERR_ARG);
    EXPECT_EQ(TasTpriority(77, 10), TAS_ERR_TASK);
    EXPECT_TRUE(trace.Contains("TasTpriority: Thread wants prio TIME_CRITICAL, tID=50 prio=0"));
    EXPECT_TRUE(trace.Contains("TasTpriority: Thread wants prio higher than NORMAL, tID=50 prio=10"));
    TasSsignal(gate_);
    TasTjoin(id, 0);
}

struct ReportLines {
    std::vector<std::string> lines;
    static KelErr Add(const char* line, void* self) {
        static_cast<ReportLines*>(self)->lines.push_back(line);
        return 0;
    }
};

TEST_F(TasTaskTest, ReportListsPoolsTasksAndNames) {
    const std::int16_t id = StartBlocked(60);
    // The new thread records its native id when it first runs.
    for (TasTentry e{}; TasTentryGet(&e, id) == KEL_OK && e.nativeTid == 0;) std::this_thread::yield();
    ReportLines r;
    ASSERT_EQ(TasReport(ReportLines::Add, &r), KEL_OK);
    ASSERT_GE(r.lines.size(), 14u);
    EXPECT_EQ(r.lines.front(), "\n-begin-------- TAS --------------");
    EXPECT_EQ(r.lines.back(), "\n-------------- TAS ----------end-");
    auto has = [&](const std::string& text) {
        for (const auto& l : r.lines)
            if (l == text) return true;
        return false;
    };
    auto hasPrefix = [&](const std::string& text) {
        for (const auto& l : r.lines)
            if (l.rfind(text, 0) == 0) return true;
        return false;
    };
    EXPECT_TRUE(has("Mutex: avail=4095  used=0     free=4095 "));
    EXPECT_TRUE(hasPrefix("Flag : avail=767   used="));
    EXPECT_TRUE(has("Queue: avail=255   used=0     free=255  "));
    EXPECT_TRUE(has("Mbox : avail=16384 used=0     free=16384"));
    EXPECT_TRUE(has("Task : avail=511   used=2     free=509  "));
    EXPECT_TRUE(has("tid=7  : name=----"));
    EXPECT_TRUE(has("tid=60 : name=blocked"));
    EXPECT_TRUE(hasPrefix("tid=60 : tpri=100 time="));
    EXPECT_TRUE(hasPrefix("tid=7  : native tid="));
    TasSsignal(gate_);
    TasTjoin(id, 0);
}

TEST_F(TasTaskTest, ExitKeepsObjectsOfATaskThatStillRuns) {
    tas_test::TraceLines trace;
    g_release = false;
    std::int16_t id = 0;
    ASSERT_EQ(TasTcreate(Stubborn, "stubborn", 70, 100, 0, &id), KEL_OK);
    {
        kov::ScopedManualClock clock;
        EXPECT_EQ(TasTexit(), KEL_OK);
    }
    EXPECT_TRUE(trace.Contains("TasTexit: Thread still running, tID=70"));
    // The task's end flag survives the flag table's stop: it can still end cleanly and be joined.
    TasFexit();
    g_release = true;
    EXPECT_EQ(TasTjoin(70, 0), KEL_OK);
}

// A task made while the manager is stopped gets its slot's objects on the
// spot; the next manager start frees them (the leak checker of the sanitizer
// build reports them otherwise).
TEST_F(TasTaskTest, StartFreesTheObjectsOfTasksMadeBeforeIt) {
    ASSERT_EQ(TasMgrExit(), KEL_OK);
    std::int16_t id = 0;
    ASSERT_EQ(TasTcreate(WaitOnSemaphore, "early", 80, 100, 0, &id), KEL_OK);
    EXPECT_EQ(TasTjoin(80, 0), KEL_OK);
    EXPECT_EQ(TasMgrInit(), KEL_OK);
}

}  // namespace
