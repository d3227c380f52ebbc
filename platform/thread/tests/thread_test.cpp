#include "platform/thread/thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/clock/clock.h"

namespace {

TEST(AutoResetEvent, SignalReleasesOneWaitAndClears) {
    kov::AutoResetEvent ev;
    ev.Set();
    EXPECT_EQ(ev.Wait(0), kov::WaitResult::Signalled);
    // Cleared by the wait: the next one times out on the test clock at once.
    kov::ScopedManualClock clock;
    const std::int64_t before = clock->MonotonicNs();
    EXPECT_EQ(ev.Wait(10000), kov::WaitResult::TimedOut);
    EXPECT_GE(clock->MonotonicNs() - before, 10000LL * 1'000'000);
}

TEST(AutoResetEvent, WakesAWaiterOnAnotherThread) {
    kov::AutoResetEvent ev;
    std::thread t([&] { ev.Set(); });
    EXPECT_EQ(ev.Wait(-1), kov::WaitResult::Signalled);
    t.join();
}

TEST(WorkerThread, StopRequestEndsTheBodyAndJoins) {
    kov::AutoResetEvent wake, looped;
    std::atomic<int> loops{0};
    kov::WorkerThread worker;
    ASSERT_TRUE(worker.Start([&](const std::function<bool()>& stop) {
        while (!stop()) {
            wake.Wait(-1);
            ++loops;
            looped.Set();
        }
    }));
    wake.Set();
    EXPECT_EQ(looped.Wait(-1), kov::WaitResult::Signalled);
    EXPECT_TRUE(worker.Running());
    worker.RequestStop();
    wake.Set();
    EXPECT_TRUE(worker.Join(10000));
    EXPECT_FALSE(worker.Running());
    EXPECT_GE(loops.load(), 1);
}

TEST(WorkerThread, ABodyThatDoesNotEndIsDetachedWithItsStateAlive) {
    kov::ScopedManualClock clock;
    auto gate = std::make_shared<kov::AutoResetEvent>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    {
        kov::WorkerThread worker;
        // The body ignores the stop request until the gate opens.
        ASSERT_TRUE(worker.Start([gate, ended](const std::function<bool()>& stop) {
            gate->Wait(-1);
            *ended = stop();
        }));
        worker.RequestStop();
        EXPECT_FALSE(worker.Join(10000));  // the test clock runs the 10 s out at once
        worker.Detach();
    }
    // The worker object is gone; the thread still runs and sees its stop flag.
    gate->Set();
    for (long i = 0; i < 50'000'000 && !*ended; ++i) std::this_thread::yield();
    EXPECT_TRUE(*ended);
}

}  // namespace
