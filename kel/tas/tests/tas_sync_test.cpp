// Mutexes, semaphores, named semaphores, event-flag groups and diagnostic mutexes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "kel/tas/tas.h"
#include "kel/tas/tests/tas_fixture.h"
#include "platform/clock/clock.h"

namespace {

using tas_test::TasFixture;
using TasSyncTest = TasFixture;

// Carries the input and result of one probe task. RunTask joins the task, so the test thread can
// read the fields afterwards without a lock.
struct MutexProbe {
    std::uint32_t mutex = 0;
    std::uint32_t ticks = 0;
    KelErr result = 0;
    std::int64_t waitedNs = 0;
};

// A successful try is not followed by an unlock, so the task ends as the owner. Use it where the
// mutex is expected to be busy, or as the last step before the delete.
std::int32_t TryFromTask(std::intptr_t p) {
    auto* probe = reinterpret_cast<MutexProbe*>(p);
    probe->result = TasMtry(probe->mutex);
    return 0;
}

// Measures the wait on the current clock, which is the manual one if the test has set it. The
// mutex is given back only if the lock succeeded, so the test can go on using it.
std::int32_t LockFromTask(std::intptr_t p) {
    auto* probe = reinterpret_cast<MutexProbe*>(p);
    const std::int64_t before = kov::ClockGet().MonotonicNs();
    probe->result = TasMlock(probe->mutex, probe->ticks);
    probe->waitedNs = kov::ClockGet().MonotonicNs() - before;
    if (probe->result == KEL_OK) TasMunlock(probe->mutex);
    return 0;
}

std::int32_t UnlockFromTask(std::intptr_t p) {
    auto* probe = reinterpret_cast<MutexProbe*>(p);
    probe->result = TasMunlock(probe->mutex);
    return 0;
}

// Runs the routine in a task of its own and returns when that has ended. A failed ASSERT leaves
// only this helper, not the test, and the probe then still holds its old result.
void RunTask(TasRoutine routine, MutexProbe* probe) {
    std::int16_t id = 0;
    ASSERT_EQ(TasTcreate(routine, "probe", -1, 100, reinterpret_cast<std::intptr_t>(probe), &id), KEL_OK);
    ASSERT_EQ(TasTjoin(id, 0), KEL_OK);
}

// The two locks and the try make a count of three. The refused unlock from the other task must not
// lower it: after two unlocks by the owner the mutex is still busy, and the third frees it.
TEST_F(TasSyncTest, RecursiveMutexNeedsAsManyUnlocksAsLocks) {
    MutexProbe probe;
    ASSERT_EQ(TasMcreate(0, &probe.mutex, "dir/owner.cpp", 12), KEL_OK);
    EXPECT_EQ(TasMlock(probe.mutex, 0), KEL_OK);
    EXPECT_EQ(TasMlock(probe.mutex, 0), KEL_OK);
    EXPECT_EQ(TasMtry(probe.mutex), KEL_OK);  // the owner may take it again
    RunTask(TryFromTask, &probe);
    EXPECT_EQ(probe.result, TAS_ERR_BUSY);
    RunTask(UnlockFromTask, &probe);
    EXPECT_EQ(probe.result, TAS_ERR_RELEASE);  // not the owner
    EXPECT_EQ(TasMunlock(probe.mutex), KEL_OK);
    EXPECT_EQ(TasMunlock(probe.mutex), KEL_OK);
    RunTask(TryFromTask, &probe);
    EXPECT_EQ(probe.result, TAS_ERR_BUSY);  // one lock still held
    EXPECT_EQ(TasMunlock(probe.mutex), KEL_OK);
    EXPECT_EQ(TasMunlock(probe.mutex), TAS_ERR_RELEASE);  // nothing held any more
    RunTask(TryFromTask, &probe);
    EXPECT_EQ(probe.result, KEL_OK);
    EXPECT_EQ(TasMdelete(probe.mutex, 0), KEL_OK);
}

TEST_F(TasSyncTest, TimedLockGivesTenAfterItsTimeOut) {
    kov::ScopedManualClock clock;
    MutexProbe probe;
    probe.ticks = 25;
    ASSERT_EQ(TasMcreate(1, &probe.mutex, __FILE__, __LINE__), KEL_OK);
    ASSERT_EQ(TasMlock(probe.mutex, 0), KEL_OK);
    // The test thread holds the mutex while it joins the probe, so only the time-out can end the
    // probe's wait. 25 ticks make at least 250,000,000 ns.
    RunTask(LockFromTask, &probe);
    EXPECT_EQ(probe.result, TAS_ERR_TIMEOUT);
    EXPECT_GE(probe.waitedNs, 250'000'000);
    EXPECT_EQ(TasMunlock(probe.mutex), KEL_OK);
    RunTask(LockFromTask, &probe);
    EXPECT_EQ(probe.result, KEL_OK);
}

// The argument is the mutex id itself, not a pointer to a probe.
std::int32_t LockAndEnd(std::intptr_t p) {
    TasMlock(static_cast<std::uint32_t>(p), 0);
    return 0;  // ends while holding it
}

TEST_F(TasSyncTest, MutexOfAnEndedOwnerIsAbandonedOnce) {
    std::uint32_t m = 0;
    ASSERT_EQ(TasMcreate(0, &m, __FILE__, __LINE__), KEL_OK);
    std::int16_t id = 0;
    ASSERT_EQ(TasTcreate(LockAndEnd, "holder", -1, 100, m, &id), KEL_OK);
    ASSERT_EQ(TasTjoin(id, 0), KEL_OK);
    // The thread's own end runs after its end flag: wait until the mutex is reported.
    KelErr first = TAS_ERR_BUSY;
    // The number of tries is bounded, so a mutex that is never reported fails the check below
    // instead of hanging the test.
    for (int i = 0; i < 10000 && first == TAS_ERR_BUSY; ++i) {
        first = TasMtry(m);
        if (first == TAS_ERR_BUSY) std::this_thread::yield();
    }
    // Only the first call after the owner's end gets this error; the next lock succeeds normally.
    EXPECT_EQ(first, TAS_ERR_WAIT);
    EXPECT_EQ(TasMlock(m, 1), KEL_OK);
    EXPECT_EQ(TasMunlock(m), KEL_OK);
}

TEST_F(TasSyncTest, IdsAndArgumentsAreChecked) {
    // Starts at a value other than 0 to show that a failed create clears the output id.
    std::uint32_t id = 77;
    EXPECT_EQ(TasMcreate(3, &id, __FILE__, __LINE__), TAS_ERR_ARG);
    EXPECT_EQ(id, 0u);
    struct Case {
        const char* what;
        KelErr got;
        KelErr want;
    };
    std::uint32_t flags = 0;
    // The calls run in list order while the table is built; the loop below only compares. A number
    // out of range gives TAS_ERR_ARG, one in range but not in use TAS_ERR_ID. Mutex 1 was never
    // created here, so the wrong delete flag has to be noticed before the id is looked up.
    const Case cases[] = {
        {"lock 0", TasMlock(0, 1), TAS_ERR_ARG},
        {"lock 4096", TasMlock(4096, 1), TAS_ERR_ARG},
        {"lock free id", TasMlock(4000, 1), TAS_ERR_ID},
        {"delete free id", TasMdelete(4000, 0), TAS_ERR_ID},
        {"delete bad flag", TasMdelete(1, 2), TAS_ERR_ARG},
        {"signal free id", TasSsignal(4000), TAS_ERR_ID},
        {"wait 4096", TasSwait(4096, 1), TAS_ERR_ARG},
        {"flag 768", TasFset(768, 1), TAS_ERR_ARG},
        {"flag free id", TasFset(700, 1), TAS_ERR_ID},
        {"fwait no bits", TasFwait(1, 1, 0, 0, &flags), TAS_ERR_ARG},
        {"fwait bad mode", TasFwait(1, 1, 1, 2, &flags), TAS_ERR_ARG},
        {"screate bad flag", TasScreate(0, 2, &id, __FILE__, __LINE__), TAS_ERR_ARG},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    // A deleted id is unknown until it is reused.
    ASSERT_EQ(TasMcreate(0, &id, __FILE__, __LINE__), KEL_OK);
    ASSERT_EQ(TasMdelete(id, 0), KEL_OK);
    EXPECT_EQ(TasMlock(id, 1), TAS_ERR_ID);
}

TEST_F(TasSyncTest, PoolsReportTheirSizes) {
    struct Case {
        KelErr (*get)(TasPool*);
        std::uint32_t avail;
    };
    // Where objects have ids, 0 is not a valid one, so the size equals the highest id, such as
    // 4095 or 767. Mailboxes are found by address instead.
    const Case cases[] = {{TasMpoolGet, 4095}, {TasSpoolGet, 4095}, {TasFpoolGet, 767}, {TasQpoolGet, 255},
                          {TasBoxPoolGet, 16384}, {TasTpoolGet, 511}};
    for (const Case& c : cases) {
        TasPool pool{};
        ASSERT_EQ(c.get(&pool), KEL_OK);
        EXPECT_EQ(pool.avail, c.avail);
        // Only the sum is checked, because some pools are already in use: the start-up thread, for
        // one, holds a task slot.
        EXPECT_EQ(pool.used + pool.free, c.avail);
    }
    TasPool before{}, after{};
    TasMpoolGet(&before);
    std::uint32_t id = 0;
    TasMcreate(0, &id, __FILE__, __LINE__);
    TasMpoolGet(&after);
    EXPECT_EQ(after.used, before.used + 1);
    TasMdelete(id, 0);
}

TEST_F(TasSyncTest, SemaphoreCountsAndTimesOut) {
    kov::ScopedManualClock clock;
    std::uint32_t s = 0;
    ASSERT_EQ(TasScreate(2, 0, &s, __FILE__, __LINE__), KEL_OK);
    EXPECT_EQ(TasSwait(s, 1), KEL_OK);
    EXPECT_EQ(TasSwait(s, 1), KEL_OK);
    const std::int64_t before = clock->MonotonicNs();
    // The initial count of 2 is used up by the two waits above, so this one runs for its full 3
    // ticks, at least 30 ms. It must leave the count alone: the one signal after it is enough for
    // the next wait.
    EXPECT_EQ(TasSwait(s, 3), TAS_ERR_TIMEOUT);
    EXPECT_GE(clock->MonotonicNs() - before, 30'000'000);
    EXPECT_EQ(TasSsignal(s), KEL_OK);
    EXPECT_EQ(TasSwait(s, 1), KEL_OK);
    EXPECT_EQ(TasSdelete(s, 0), KEL_OK);
}

TEST_F(TasSyncTest, NamedSemaphoresShareOneIdUntilTheLastClose) {
    std::uint32_t a = 0, b = 0, c = 0;
    ASSERT_EQ(TasSnamedOpen("printer-lock", 1, 0, &a), KEL_OK);
    // Opening an existing name ignores the count passed, here 5 and then 9, and only adds one more
    // close that is needed before the semaphore goes away.
    ASSERT_EQ(TasSnamedOpen("printer-lock", 5, 0, &b), KEL_OK);
    ASSERT_EQ(TasSnamedOpen("printer-lock", 9, 0, &c), KEL_OK);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    std::uint32_t other = 0;
    ASSERT_EQ(TasSnamedOpen("Printer-lock", 0, 0, &other), KEL_OK);  // names are case-sensitive
    EXPECT_NE(other, a);
    // A refused close must not count as one of the three, or the semaphore would already be gone
    // at the wait below.
    EXPECT_EQ(TasSnamedClose("printer-lock", other, 0), TAS_ERR_ID);  // id of another name
    EXPECT_EQ(TasSnamedClose("printer-lock", a, 0), KEL_OK);
    EXPECT_EQ(TasSnamedClose("printer-lock", a, 0), KEL_OK);
    EXPECT_EQ(TasSwait(a, 1), KEL_OK);  // still alive: the initial count 1 of the first open
    EXPECT_EQ(TasSnamedClose("printer-lock", a, 0), KEL_OK);
    EXPECT_EQ(TasSwait(a, 1), TAS_ERR_ID);  // deleted by the third close
    EXPECT_EQ(TasSnamedClose("printer-lock", a, 0), TAS_ERR_ID);
    EXPECT_EQ(TasSnamedClose("Printer-lock", other, 0), KEL_OK);

    // 23 characters are the longest name allowed. 24 characters and an empty name are refused as
    // arguments.
    const std::string name23(23, 'n');
    const std::string name24(24, 'n');
    std::uint32_t id = 0;
    EXPECT_EQ(TasSnamedOpen(name24.c_str(), 0, 0, &id), TAS_ERR_ARG);
    EXPECT_EQ(TasSnamedClose(name24.c_str(), 1, 0), TAS_ERR_ARG);
    EXPECT_EQ(TasSnamedOpen("", 0, 0, &id), TAS_ERR_ARG);
    ASSERT_EQ(TasSnamedOpen(name23.c_str(), 0, 0, &id), KEL_OK);
    // A close with an id that does not belong to the name gives TAS_ERR_ID even for 5000, which is
    // above the highest id, while TasSwait calls such a number a bad argument.
    EXPECT_EQ(TasSnamedClose(name23.c_str(), 5000, 0), TAS_ERR_ID);
    EXPECT_EQ(TasSnamedClose(name23.c_str(), id, 0), KEL_OK);
}

TEST_F(TasSyncTest, NamedTableHoldsSixtyFourNames) {
    std::uint32_t ids[64] = {};
    for (int i = 0; i < 64; ++i) {
        const std::string name = "sem" + std::to_string(i);
        ASSERT_EQ(TasSnamedOpen(name.c_str(), 0, 0, &ids[i]), KEL_OK);
    }
    std::uint32_t extra = 0;
    EXPECT_EQ(TasSnamedOpen("one-too-many", 0, 0, &extra), TAS_ERR_CREATE);
    // The refused 65th name must not have disturbed the table: each of the 64 names still closes
    // with its own id.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(TasSnamedClose(("sem" + std::to_string(i)).c_str(), ids[i], 0), KEL_OK);
}

// The test polls the start counter while the task runs, so that one is atomic. The inputs are set
// before the task is created and the results read after the join.
struct FlagProbe {
    std::uint32_t group = 0;
    std::uint32_t bits = 0;
    int mode = 0;
    std::atomic<int> started{0};
    KelErr result = 99;
    std::uint32_t seen = 0;
};

// The counter goes up before the wait begins, so it tells that the task runs, not that it already
// waits. Tests must pass in either case.
std::int32_t WaitFlags(std::intptr_t p) {
    auto* probe = reinterpret_cast<FlagProbe*>(p);
    ++probe->started;
    probe->result = TasFwait(probe->group, 0, probe->bits, probe->mode, &probe->seen);
    return 0;
}

TEST_F(TasSyncTest, SetOnSetBitsWarnsButStillWakes) {
    FlagProbe probe;
    ASSERT_EQ(TasFcreate(&probe.group, __FILE__, __LINE__), KEL_OK);
    ASSERT_EQ(TasFset(probe.group, 0x1), KEL_OK);
    probe.bits = 0x3;
    probe.mode = TAS_FLAG_ALL;
    std::int16_t id = 0;
    ASSERT_EQ(TasTcreate(WaitFlags, "fwait", -1, 100, reinterpret_cast<std::intptr_t>(&probe), &id), KEL_OK);
    while (probe.started.load() == 0) std::this_thread::yield();
    EXPECT_EQ(TasFset(probe.group, 0x1), TAS_ERR_FLAG_SET);  // already set: warning, the waiter still waits
    // The group now holds 0x3, which meets the wait for all of 0x3. The bits stay set, so a task
    // that begins its wait only now succeeds as well.
    EXPECT_EQ(TasFset(probe.group, 0x2), KEL_OK);
    ASSERT_EQ(TasTjoin(id, 0), KEL_OK);
    EXPECT_EQ(probe.result, KEL_OK);
    EXPECT_EQ(probe.seen, 0x3u);
    std::uint32_t previous = 0;
    EXPECT_EQ(TasFclear(probe.group, 0x1, &previous), KEL_OK);  // the bits stayed set
    // The clear reports the flags as they were before it: 0x3 here, then 0x2 once bit 0x1 is gone.
    EXPECT_EQ(previous, 0x3u);
    EXPECT_EQ(TasFclear(probe.group, 0xFFFFFFFF, &previous), KEL_OK);
    EXPECT_EQ(previous, 0x2u);
}

TEST_F(TasSyncTest, OneSetWakesEveryWaiterWhoseConditionHolds) {
    FlagProbe a, b, c;
    std::uint32_t group = 0;
    ASSERT_EQ(TasFcreate(&group, __FILE__, __LINE__), KEL_OK);
    FlagProbe* probes[] = {&a, &b, &c};
    // Setting 0x4 meets all three conditions. The third asks for any bit of 0xC, and 0x4 is one of
    // them; with TAS_FLAG_ALL it would also need 0x8 and its join would not return.
    const std::uint32_t bits[] = {0x4, 0x4, 0xC};
    const int modes[] = {TAS_FLAG_ANY, TAS_FLAG_ALL, TAS_FLAG_ANY};
    std::int16_t ids[3] = {};
    for (int i = 0; i < 3; ++i) {
        probes[i]->group = group;
        probes[i]->bits = bits[i];
        probes[i]->mode = modes[i];
        ASSERT_EQ(TasTcreate(WaitFlags, "fwait", -1, 100, reinterpret_cast<std::intptr_t>(probes[i]), &ids[i]),
                  KEL_OK);
    }
    for (FlagProbe* p : probes)
        while (p->started.load() == 0) std::this_thread::yield();
    EXPECT_EQ(TasFset(group, 0x4), KEL_OK);
    for (std::int16_t id : ids) EXPECT_EQ(TasTjoin(id, 0), KEL_OK);
    for (FlagProbe* p : probes) EXPECT_EQ(p->result, KEL_OK);
}

TEST_F(TasSyncTest, FlagWaitTimesOutWithTheFlagsSeen) {
    kov::ScopedManualClock clock;
    std::uint32_t group = 0;
    ASSERT_EQ(TasFcreate(&group, __FILE__, __LINE__), KEL_OK);
    TasFset(group, 0x10);
    std::uint32_t seen = 0;
    const std::int64_t before = clock->MonotonicNs();
    EXPECT_EQ(TasFwait(group, 4, 0x3, TAS_FLAG_ANY, &seen), TAS_ERR_TIMEOUT);
    EXPECT_GE(clock->MonotonicNs() - before, 40'000'000);
    // Even on a time-out the caller gets the flags of the whole group, not just those it waited
    // for: 0x10 is outside the mask 0x3.
    EXPECT_EQ(seen, 0x10u);
    EXPECT_EQ(TasFdelete(group, 0), KEL_OK);
    EXPECT_EQ(TasFwait(group, 1, 0x3, TAS_FLAG_ANY, &seen), TAS_ERR_ID);
}

TEST_F(TasSyncTest, DiagnosticMutexCutsItsNameAndReportsItsStatistics) {
    tas_test::TraceLines trace;
    TasDiaMutex idle{};
    ASSERT_EQ(TasDiaMutexCreate("NeverLocked", &idle), KEL_OK);
    EXPECT_EQ(TasDiaMutexDelete(&idle), KEL_OK);
    // A diagnostic mutex that was never locked leaves no report behind.
    EXPECT_FALSE(trace.Contains("NeverLocked"));

    kov::ScopedManualClock clock;
    TasDiaMutex dia{};
    ASSERT_EQ(TasDiaMutexCreate("ABCDEFGHIJKLMNOPQRST", &dia), KEL_OK);
    EXPECT_STREQ(dia.name, "ABCDEFGHIJKLMNO");  // 15 characters and a terminator
    ASSERT_EQ(TasDiaMutexLock(&dia, 0), KEL_OK);
    clock->Advance(30'000'000);
    std::uint32_t held = 0;
    ASSERT_EQ(TasDiaMutexUnlockEx(&dia, &held), KEL_OK);
    // The hold time is in milliseconds: the clock moved on by 30,000,000 ns.
    EXPECT_EQ(held, 30u);
    ASSERT_EQ(TasDiaMutexLock(&dia, 0), KEL_OK);
    clock->Advance(150'000'000);
    ASSERT_EQ(TasDiaMutexUnlock(&dia), KEL_OK);
    // Must be read before the delete, which sets it to 0; the report line searched for below
    // contains it.
    const std::uint32_t id = dia.mutexId;
    EXPECT_EQ(TasDiaMutexDelete(&dia), KEL_OK);
    EXPECT_TRUE(trace.Contains("DIA_ ABCDEFGHIJKLMNO-Mutex, Handle " + std::to_string(id) + ":"));
    // Both locks were free at once, so both fall into the first class with a longest wait of 0.
    // The two holds of 30 and 150 ms land in different classes, and the longer one is the maximum.
    EXPECT_TRUE(trace.Contains("DIA_ latency(2,0,0,0,0,0 | 0)"));
    EXPECT_TRUE(trace.Contains("DIA_ latencyMax = 0 msec"));
    EXPECT_TRUE(trace.Contains("DIA_   dwell(0,0,0,0,1,0 | 1)"));
    EXPECT_TRUE(trace.Contains("DIA_   dwellMax = 150 msec\n"));
    EXPECT_EQ(dia.mutexId, 0u);
}

}  // namespace
