#include "platform/clock/clock.h"

#include <gtest/gtest.h>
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
        EXPECT_TRUE(kov::ClockWaitFor(cv, lock, -1, [&] { return flag; }));
    }
    setter.join();
}

TEST(Clock, SystemClockIsRestored) {
    { kov::ScopedManualClock clock; EXPECT_FALSE(kov::ClockGet().IsSystem()); }
    EXPECT_TRUE(kov::ClockGet().IsSystem());
}
