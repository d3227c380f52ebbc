#include "platform/clock/clock.h"

#include <ctime>
#include <thread>

namespace kov {
namespace {

std::int64_t ReadClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

class SystemClock final : public Clock {
public:
    std::int64_t MonotonicNs() override { return ReadClock(CLOCK_MONOTONIC); }
    std::int64_t RealtimeNs() override { return ReadClock(CLOCK_REALTIME); }
    void SleepNs(std::int64_t ns) override {
        if (ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
    }
    bool IsSystem() const override { return true; }
};

// The system clock is never destroyed: threads that run on while the process
// ends (a control's threads in an application that calls exit() with a device
// still claimed) read it after static destruction has begun.
union SystemClockStorage {
    constexpr SystemClockStorage() : clock() {}
    ~SystemClockStorage() {}
    SystemClock clock;
};
constinit SystemClockStorage g_systemClockStorage;
SystemClock& g_systemClock = g_systemClockStorage.clock;
std::atomic<Clock*> g_clock{&g_systemClockStorage.clock};

}  // namespace

Clock& ClockGet() { return *g_clock.load(std::memory_order_acquire); }

void ClockSet(Clock* clock) { g_clock.store(clock != nullptr ? clock : &g_systemClock, std::memory_order_release); }

void ManualClock::SleepNs(std::int64_t ns) {
    if (ns > 0) {
        Advance(ns);
        slept_ += ns;
    }
    std::this_thread::yield();
}

}  // namespace kov
