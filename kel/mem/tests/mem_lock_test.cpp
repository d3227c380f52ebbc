// The pools' locks on Kel mutexes (with their fallback while TAS is not
// running), the priority changes around pool 0 and the report, and the
// report's generations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kel/init/kel_init.h"
#include "kel/mem/mem.h"
#include "kel/mem/mem_internal.h"
#include "kel/sys/sys.h"
#include "kel/tas/tas.h"
#include "kel/trace/trace.h"
#include "platform/clock/clock.h"
#include "platform/folders/testing/temp_root.h"
#include "sim/kovhal/kovhal_state.h"

namespace {

class TraceCollector {
public:
    TraceCollector() { TraceCaptureSet(&TraceCollector::Capture, this); }
    ~TraceCollector() { TraceCaptureSet(nullptr, nullptr); }
    int Count(const std::string& part) {
        std::lock_guard<std::mutex> g(m_);
        int n = 0;
        for (const std::string& t : texts_)
            if (t.find(part) != std::string::npos) ++n;
        return n;
    }

private:
    static void Capture(std::uint16_t, std::int16_t, const char* message, void* context) {
        auto* self = static_cast<TraceCollector*>(context);
        std::lock_guard<std::mutex> g(self->m_);
        self->texts_.emplace_back(message);
    }
    std::mutex m_;
    std::vector<std::string> texts_;
};

// Own folders, trace up to level 5, optionally TAS running; MEM started by the test.
class MemLocks : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tree_.Dir();
        tree_.Set("KEL_INIT_KELPATH", dir_);
        KelInitArgParse("--kel-trace-level 5 -%+");
        TraceInit();
        area_.assign(4096 + 16, 0);
        start_ = area_.data() + ((16 - reinterpret_cast<std::uintptr_t>(area_.data()) % 16) % 16);
    }
    void TearDown() override {
        if (memStarted_) MemExit();
        if (tasStarted_) {
            EXPECT_EQ(TasMgrExit(), 0);
        }
        TraceExit();
        KelInitArgClear();
    }
    void StartTas() {
        ASSERT_EQ(TasMgrInit(), 0);
        tasStarted_ = true;
    }
    void StopTas() {
        ASSERT_EQ(TasMgrExit(), 0);
        tasStarted_ = false;
    }
    void StartMem() {
        ASSERT_EQ(MemCreate(), 0);
        memStarted_ = true;
    }
    void StopMem() {
        ASSERT_EQ(MemExit(), 0);
        memStarted_ = false;
    }
    // Pool `pool` managed over the test's own area (after MemCreate).
    void Manage(std::uint16_t pool) { ASSERT_EQ(MemPoolInit(pool, start_, start_ + 4096), 0); }
    static int OwnPrio() {
        std::int16_t id = 0;
        TasTinfo info{};
        if (TasTidGet(&id) != 0 || TasTinfoGet(&info, id) != 0) return -1;
        return info.prio;
    }
    static void SetOwnPrio(int prio) {
        std::int16_t id = 0;
        ASSERT_EQ(TasTidGet(&id), 0);
        ASSERT_EQ(TasTpriority(id, static_cast<std::int16_t>(prio)), 0);
    }
    std::string Read(const std::string& name) {
        std::ifstream in(dir_ + "/" + name);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    kov::testing::TempRoot tree_{"kel_mem_lock_test_"};
    std::string dir_;
    std::vector<std::uint8_t> area_;
    std::uint8_t* start_ = nullptr;
    bool tasStarted_ = false;
    bool memStarted_ = false;
};

TEST_F(MemLocks, PoolLocksAreDiagnosticMutexesThatTraceTheirWaitAndHoldTimes) {
    StartTas();
    kov::ScopedManualClock clock;
    TraceCollector trace;
    StartMem();
    EXPECT_TRUE(mem_lock::UsesKelMutex(mem_lock::PoolLock(MEM_POOL_HB)));
    EXPECT_TRUE(mem_lock::UsesKelMutex(mem_lock::PoolLock(MEM_POOL_HU)));
    EXPECT_TRUE(mem_lock::UsesKelMutex(mem_lock::ModuleLock()));
    Manage(MEM_POOL_HU);
    const std::uint32_t huId = mem_lock::PoolLock(MEM_POOL_HU).dia.mutexId;
    ASSERT_NE(huId, 0u);
    ASSERT_EQ(MemPoolLock(MEM_POOL_HU), 0);
    ASSERT_EQ(MemPoolLock(MEM_POOL_HU), 0);  // the holder may take it again
    clock->Advance(30'000'000);
    ASSERT_EQ(MemPoolUnlock(MEM_POOL_HU), 0);
    ASSERT_EQ(MemPoolUnlock(MEM_POOL_HU), 0);
    void* p = nullptr;
    ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 16, &p), 0);
    ASSERT_EQ(KEL_MEM_FREE(MEM_POOL_HU, p), 0);
    StopMem();
    EXPECT_EQ(trace.Count("DIA_ USER_HU-Mutex, Handle " + std::to_string(huId) + ":"), 1);
    EXPECT_EQ(trace.Count("DIA_   dwellMax = 30 msec"), 1);
    EXPECT_EQ(trace.Count("DIA_ USER_HB-Mutex, Handle"), 1);  // taken at start by the pool set-up
    // After the stop the pools still work, on the fallback.
    EXPECT_FALSE(mem_lock::UsesKelMutex(mem_lock::PoolLock(MEM_POOL_HU)));
    EXPECT_EQ(MemPoolLock(MEM_POOL_HU), 0);
    EXPECT_EQ(MemPoolUnlock(MEM_POOL_HU), 0);
}

// Concurrent allocations on one managed pool leave it exactly as it was, on
// the Kel mutex and on the fallback alike.
TEST_F(MemLocks, ConcurrentAllocationsStayConsistentWithAndWithoutTas) {
    for (bool withTas : {true, false}) {
        SCOPED_TRACE(withTas ? "TAS running" : "TAS not running");
        if (withTas) StartTas();
        StartMem();
        EXPECT_EQ(mem_lock::UsesKelMutex(mem_lock::PoolLock(MEM_POOL_HU)), withTas);
        Manage(MEM_POOL_HU);
        const std::uint32_t freshUsed = MemPoolGet(MEM_POOL_HU)->used;
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&failures, t] {
                for (int i = 0; i < 300; ++i) {
                    void* a = nullptr;
                    void* b = nullptr;
                    if (KEL_MEM_ALLOC(MEM_POOL_HU, 4 + 8 * ((i + t) % 5), &a) != 0) ++failures;
                    if (KEL_MEM_CALLOC(MEM_POOL_HU, 24, &b) != 0) ++failures;
                    if (a != nullptr && KEL_MEM_FREE(MEM_POOL_HU, a) != 0) ++failures;
                    if (b != nullptr && KEL_MEM_FREE(MEM_POOL_HU, b) != 0) ++failures;
                }
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(MemPoolGet(MEM_POOL_HU)->used, freshUsed);
        // One free block again: the largest request (end mark at 4092, 72 used, 4 of tail) fits at once.
        void* whole = nullptr;
        EXPECT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 4092 - 72 - 4, &whole), 0);
        if (whole != nullptr) {
            EXPECT_EQ(KEL_MEM_FREE(MEM_POOL_HU, whole), 0);
        }
        StopMem();
        if (withTas) StopTas();
    }
}

TEST_F(MemLocks, PoolsKeepWorkingWhenTasStopsUnderMem) {
    StartTas();
    StartMem();
    Manage(MEM_POOL_HU);
    StopTas();  // the pools' Kel mutexes are gone
    void* p = nullptr;
    EXPECT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 16, &p), 0);
    EXPECT_FALSE(mem_lock::UsesKelMutex(mem_lock::PoolLock(MEM_POOL_HU)));
    EXPECT_EQ(KEL_MEM_FREE(MEM_POOL_HU, p), 0);
    EXPECT_EQ(MemPoolLock(MEM_POOL_HU), 0);
    EXPECT_EQ(MemPoolUnlock(MEM_POOL_HU), 0);
    EXPECT_EQ(MemPoolGet(MEM_POOL_HU)->used, 72u);
    StopMem();
}

TEST_F(MemLocks, PoolZeroChangesItsListAtPriorityThreeAndRestoresTheCaller) {
    StartTas();
    TraceCollector trace;
    StartMem();
    Manage(MEM_POOL_HB);
    SetOwnPrio(100);
    const std::string raised =
        "Thread wants prio higher than NORMAL, tID=" + std::to_string(TAS_STARTUP_TASK_ID) + " prio=3";
    void* p = nullptr;
    ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HB, 8, &p), 0);
    EXPECT_EQ(OwnPrio(), 100);
    ASSERT_EQ(KEL_MEM_FREE(MEM_POOL_HB, p), 0);
    EXPECT_EQ(OwnPrio(), 100);
    EXPECT_EQ(trace.Count(raised), 2);  // once for the allocation, once for the release
    // A failing allocation raises and restores as well.
    EXPECT_EQ(KEL_MEM_ALLOC(MEM_POOL_HB, 8192, &p), MEM_ERR_NOMEM);
    EXPECT_EQ(OwnPrio(), 100);
    EXPECT_EQ(trace.Count(raised), 3);
    // Pool 1 leaves the priority alone.
    ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 8, &p), 0);
    ASSERT_EQ(KEL_MEM_FREE(MEM_POOL_HU, p), 0);
    // A thread that is not a Kel task has no Kel priority: pool 0 serves it unchanged.
    KelErr threadResult = 1;
    std::thread plain([&threadResult] {
        void* q = nullptr;
        threadResult = KEL_MEM_ALLOC(MEM_POOL_HB, 8, &q);
        if (threadResult == 0) threadResult = KEL_MEM_FREE(MEM_POOL_HB, q);
    });
    plain.join();
    EXPECT_EQ(threadResult, 0);
    EXPECT_EQ(trace.Count(raised), 3);
    EXPECT_EQ(trace.Count("prio=3"), 3);
    EXPECT_EQ(OwnPrio(), 100);
}

// A test clock that ends the simulated power failure at its third sleep and
// notes pool 0's used bytes at every sleep.
class PowerReturnsClock : public kov::ManualClock {
public:
    void SleepNs(std::int64_t ns) override {
        kov::ManualClock::SleepNs(ns);
        usedAtSleep.push_back(MemPoolGet(MEM_POOL_HB)->used);
        if (usedAtSleep.size() % 3 == 0) kovhal_sim::StateUpdate([](kovhal_sim::State& s) { s.powerFail = 0; });
    }
    std::vector<std::uint32_t> usedAtSleep;
};

void PowerFailSet() {
    kovhal_sim::StateUpdate([](kovhal_sim::State& s) { s.powerFail = 1; });
}

TEST_F(MemLocks, PoolZeroChangesItsListOnlyOnceThePowerFailureIsOver) {
    setenv("KOV_LIB_DIR", KOVHAL_TEST_LIB_DIR, 1);
    setenv("KOV_KOVHAL_STATE", (dir_ + "/hal.state").c_str(), 1);
    kovhal_sim::StateReset();
    ASSERT_EQ(SysMgrInit(), 0);  // binds the simulated hardware library
    PowerReturnsClock clock;
    kov::ClockSet(&clock);
    StartMem();
    Manage(MEM_POOL_HB);
    std::vector<std::uint8_t> area1(4096 + 16, 0);
    std::uint8_t* start1 = area1.data() + ((16 - reinterpret_cast<std::uintptr_t>(area1.data()) % 16) % 16);
    ASSERT_EQ(MemPoolInit(MEM_POOL_HU, start1, start1 + 4096), 0);
    const std::uint32_t fresh = MemPoolGet(MEM_POOL_HB)->used;

    void* p = nullptr;
    ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HB, 16, &p), 0);  // supply sound: no wait
    EXPECT_TRUE(clock.usedAtSleep.empty());
    ASSERT_EQ(KEL_MEM_FREE(MEM_POOL_HB, p), 0);

    // While the supply fails the list stays as it is; the change follows the
    // wait (three sleeps of 10 ticks here).
    PowerFailSet();
    ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HB, 16, &p), 0);
    EXPECT_EQ(clock.usedAtSleep, std::vector<std::uint32_t>(3, fresh));
    EXPECT_EQ(clock.SleptNs(), 300'000'000);
    const std::uint32_t taken = MemPoolGet(MEM_POOL_HB)->used;
    EXPECT_GT(taken, fresh);
    PowerFailSet();
    ASSERT_EQ(KEL_MEM_FREE(MEM_POOL_HB, p), 0);
    EXPECT_EQ(clock.usedAtSleep, (std::vector<std::uint32_t>{fresh, fresh, fresh, taken, taken, taken}));
    EXPECT_EQ(MemPoolGet(MEM_POOL_HB)->used, fresh);

    // Pool 1 never waits for the supply.
    PowerFailSet();
    ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 16, &p), 0);
    ASSERT_EQ(KEL_MEM_FREE(MEM_POOL_HU, p), 0);
    EXPECT_EQ(clock.usedAtSleep.size(), 6u);

    StopMem();
    kov::ClockSet(nullptr);
    SysMgrExit();
    unsetenv("KOV_LIB_DIR");
    unsetenv("KOV_KOVHAL_STATE");
}

int g_reportSeenPrio = -1;

TEST_F(MemLocks, TheReportRunsAtPrioritySeventyUnlessTheCallerRunsLower) {
    StartTas();
    StartMem();
    Manage(MEM_POOL_HU);
    MemStatHeaderFnSet(MEM_POOL_HU, [](char* text, std::size_t size) {
        g_reportSeenPrio = OwnPrio();
        std::snprintf(text, size, "prio;%d\n", g_reportSeenPrio);
    });
    struct Case {
        int callerPrio;
        int duringReport;
    };
    for (const Case& c : {Case{10, 70}, Case{69, 70}, Case{70, 70}, Case{200, 200}}) {
        SCOPED_TRACE(c.callerPrio);
        SetOwnPrio(c.callerPrio);
        g_reportSeenPrio = -1;
        ASSERT_EQ(MemStatWrite(MEM_POOL_HU), 0);
        EXPECT_EQ(g_reportSeenPrio, c.duringReport);
        EXPECT_EQ(OwnPrio(), c.callerPrio);
    }
}

TEST_F(MemLocks, ReportGenerationsMoveUpAndTheOldestIsDropped) {
    StartMem();  // also without TAS
    Manage(MEM_POOL_HU);
    static int run = 0;
    run = 0;
    MemStatHeaderFnSet(MEM_POOL_HU, [](char* text, std::size_t size) { std::snprintf(text, size, "run;%d\n", ++run); });
    for (int i = 0; i < 4; ++i) { ASSERT_EQ(MemStatWrite(MEM_POOL_HU), 0); }
    struct Generation {
        const char* file;
        const char* header;  // empty: the file must not exist
    };
    for (const Generation& g : {Generation{"user_hu0.csv", "run;4\n"}, Generation{"user_hu1.csv", "run;3\n"},
                                Generation{"user_hu2.csv", "run;2\n"}, Generation{"user_hu3.csv", ""}}) {
        SCOPED_TRACE(g.file);
        const std::string text = Read(g.file);
        if (g.header[0] == '\0') {
            EXPECT_TRUE(text.empty());
        } else {
            EXPECT_NE(text.find(g.header), std::string::npos);
        }
    }
    EXPECT_TRUE(Read("user_hb0.csv").empty());  // pool 0 has its own name and was not written
}

}  // namespace
