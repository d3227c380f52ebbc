// Events, WaitAny, named threads, tick count and the debugger output.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/com/debug_output.h"
#include "platform/com/sync.h"

using namespace kov::com;

namespace {

// Exercises events, waits, named threads, ticks and debug text, mostly on a manual clock so that
// time-outs pass without real delay. Threads and the test body meet through Event and Join; data
// written by a thread is read after its Join. Where a debug hook is installed, the previous one is
// put back before the captured text is checked.
TEST(Events, ManualStaysSetAutoClearsAndTheLowestIndexWins) {
    kov::ScopedManualClock clock;
    // The first argument selects manual reset, the second the initial state, so other is the
    // single event that starts set.
    Event manual(true, false), automatic(false, false), other(false, true);
    Event* list[] = {&manual, &automatic, &other};
    EXPECT_EQ(WaitAny(list, 0), WAIT_OBJECT_0 + 2);
    EXPECT_FALSE(other.IsSet()) << "an auto-reset event is taken by the wait";
    EXPECT_EQ(WaitAny(list, 1500), WAIT_TIMEOUT);
    EXPECT_GE(clock->SleptNs(), 1'500'000'000);

    automatic.Set();
    manual.Set();
    EXPECT_EQ(WaitAny(list, INFINITE), WAIT_OBJECT_0 + 0) << "both set: the lower index";
    EXPECT_TRUE(manual.IsSet());
    // The wait was satisfied by index 0, so the auto-reset event at index 1 must not be consumed
    // along with it.
    EXPECT_TRUE(automatic.IsSet());
    // While the manual event stays set it would win each wait; clearing it lets index 1 be
    // reached.
    manual.Reset();
    EXPECT_EQ(WaitAny(list, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(automatic.Wait(0), WAIT_TIMEOUT);
    // An empty list could never be satisfied, so it is reported as a failure and not as a
    // time-out.
    EXPECT_EQ(WaitAny(std::span<Event* const>(), 0), WAIT_FAILED);
}

// Either order works: an auto-reset event that is set before the wait begins stays set until a
// wait takes it.
TEST(Events, ASetFromAnotherThreadWakesTheWaiter) {
    Event ready(false, false);
    NamedThread setter;
    ASSERT_TRUE(setter.Start("setter", [&] { ready.Set(); }));
    EXPECT_EQ(ready.Wait(INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(setter.Join(INFINITE));
}

TEST(NamedThreads, CarryTheirNameAndJoinWithATimeOut) {
    kov::ScopedManualClock clock;
    Event release(true, false);
    std::string name;
    NamedThread t;
    ASSERT_TRUE(t.Start("EQT-with-a-long-name", [&] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name = buf;
        release.Wait(INFINITE);
    }));
    EXPECT_FALSE(t.Start("again", [] {})) << "one thread at a time";
    // The thread is blocked on release, so this must time out. A failed Join leaves the thread
    // attached, and a later Join can still collect it.
    EXPECT_FALSE(t.Join(60000)) << "still running after the time-out";
    EXPECT_TRUE(t.Running());
    release.Set();
    EXPECT_TRUE(t.Join(INFINITE));
    EXPECT_FALSE(t.Started());
    EXPECT_EQ(name, "EQT-with-a-long");  // 15 characters kept

    // An exception that escapes the body is reported, not fatal.
    std::vector<std::string> lines;
    // The hook writes to a local vector from the thrower's thread. Joining before reading avoids a
    // race, and the old hook must be back before lines goes out of scope.
    auto old = SetDebugOutputHook([&](std::string_view s) { lines.emplace_back(s); });
    ASSERT_TRUE(t.Start("thrower", [] { throw std::runtime_error("boom"); }));
    EXPECT_TRUE(t.Join(INFINITE));
    SetDebugOutputHook(old);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("boom"), std::string::npos);
}

TEST(Ticks, FollowTheClock) {
    kov::ScopedManualClock clock;
    const DWORD before = GetTickCount();
    Sleep(250);
    // The difference of two unsigned tick counts stays right even if the counter wraps between
    // them.
    EXPECT_EQ(GetTickCount() - before, 250u);
    clock->Advance(1'000'000'000);
    EXPECT_EQ(GetTickCount() - before, 1250u);
}

// U+00E4 must arrive as the two bytes C3 A4. The narrow "!" follows directly, which shows that no
// line end is added to either text.
TEST(DebugOutput, WideTextReachesTheHookAsUtf8) {
    std::string seen;
    auto old = SetDebugOutputHook([&](std::string_view s) { seen.append(s); });
    OutputDebugString(u"ZMQ::Rev takes:3 ms.\n\u00e4");
    OutputDebugStringA("!");
    SetDebugOutputHook(old);
    EXPECT_EQ(seen, "ZMQ::Rev takes:3 ms.\n\xC3\xA4!");
}

}  // namespace
