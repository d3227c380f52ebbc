// A clock for tests and test hosts: real time for waits that other threads
// end, sleeps that take no time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/clock/clock.h"

namespace kov::backend_test {

// Real time for waits that other threads end (they end as soon as the
// other thread acts), but sleeps that take no time: the fixed pauses of
// the protocols (500 ms after an open, 2000 ms before a reopen) cost nothing.
class InstantSleepClock : public Clock {
public:
    std::int64_t MonotonicNs() override { return Steady() + offset_.load(); }
    std::int64_t RealtimeNs() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() +
               offset_.load();
    }
    void SleepNs(std::int64_t ns) override {
        if (ns > 0) {
            offset_ += ns;
            slept_ += ns;
        }
    }
    bool IsSystem() const override { return true; }
    std::int64_t SleptNs() const { return slept_.load(); }

private:
    static std::int64_t Steady() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    std::atomic<std::int64_t> offset_{0};
    std::atomic<std::int64_t> slept_{0};
};

}  // namespace kov::backend_test
