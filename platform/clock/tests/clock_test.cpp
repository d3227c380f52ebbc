/*
 * Exercises the replaceable clock, the timed wait built on it and the log stamp. The clock tests
 * install a manual clock for a scope, where sleeps jump ahead instead of waiting, and leaving the
 * scope puts the system clock back. The stamp test needs no clock, but it changes the process's TZ
 * variable and has to restore it at its end.
 */
#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

TEST(Clock, ManualClockSleepsWithoutWaiting) {
    kov::ScopedManualClock clock;
    const auto start = kov::ClockGet().MonotonicNs();
    kov::ClockSleepMs(10'000);
    EXPECT_EQ(kov::ClockGet().MonotonicNs() - start, 10'000'000'000LL);
    EXPECT_EQ(clock->SleptNs(), 10'000'000'000LL);
}

TEST(Clock, TimedWaitTimesOutOnTheManualClockAndWakesOnNotify) {
    kov::ScopedManualClock clock;
    std::mutex m;
    std::condition_variable cv;
    bool flag = false;
    {
        std::unique_lock<std::mutex> lock(m);
        const auto start = kov::ClockGet().MonotonicNs();
        // Nobody sets the flag yet, so the wait spends a 2 ms real slice, jumps the clock by what
        // is left of the 5 s, and returns false on the next pass.
        EXPECT_FALSE(kov::ClockWaitFor(cv, lock, 5'000'000'000LL, [&] { return flag; }));
        EXPECT_GE(kov::ClockGet().MonotonicNs() - start, 5'000'000'000LL);
    }
    std::thread setter([&] {
        std::lock_guard<std::mutex> lock(m);
        flag = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(m);
        // A negative time-out blocks on the condition variable itself. The setter needs m to
        // change the flag, so it does so either before the predicate is first tested or while the
        // wait has released m; the wake-up is not lost.
        EXPECT_TRUE(kov::ClockWaitFor(cv, lock, -1, [&] { return flag; }));
    }
    setter.join();
}

TEST(Clock, SystemClockIsRestored) {
    { kov::ScopedManualClock clock; EXPECT_FALSE(kov::ClockGet().IsSystem()); }
    EXPECT_TRUE(kov::ClockGet().IsSystem());
}

// The stamp of a log line: local time, every field zero-padded, milliseconds
// cut (never rounded up into the next second), also before 1970.
TEST(Clock, TheLocalStampHasTheDateTheTimeAndTheMillisecond) {
    const char* saved = std::getenv("TZ");
    // Copied because a later setenv may invalidate the string that getenv returned.
    const std::string before = saved != nullptr ? saved : "";
    struct Case {
        const char* zone;
        std::int64_t ns;
        const char* stamp;
    };
    const Case cases[] = {
        {"UTC", 1'797'444'307'123'000'000, "2026-12-16 18:05:07.123"},
        {"UTC", 1'797'444'307'999'999'999, "2026-12-16 18:05:07.999"},
        {"UTC", 0, "1970-01-01 00:00:00.000"},
        {"UTC", -1, "1969-12-31 23:59:59.999"},
        {"UTC", 946'684'799'001'000'000, "1999-12-31 23:59:59.001"},
        {"CET-1", 1'797'444'307'123'000'000, "2026-12-16 19:05:07.123"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stamp);
        setenv("TZ", c.zone, 1);
        // localtime_r need not read TZ itself, so tzset makes the new zone take effect. CET-1 lies
        // one hour east of UTC, which turns 18:05:07 into 19:05:07.
        tzset();
        char stamp[kov::kClockStampChars + 1];
        // For -1 ns the floor division gives second -1 and a rest of 999,999,999 ns, hence
        // 23:59:59.999 on the day before the epoch.
        kov::ClockLocalStamp(c.ns, stamp);
        EXPECT_STREQ(stamp, c.stamp);
    }
    if (saved != nullptr) {
        setenv("TZ", before.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}
