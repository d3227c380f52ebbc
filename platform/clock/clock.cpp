#include "platform/clock/clock.h"

#include <cstdio>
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

void ClockLocalStamp(std::int64_t realtimeNs, char (&out)[kClockStampChars + 1]) {
    // Floor division: a time before 1970 still has milliseconds 0..999.
    std::int64_t seconds = realtimeNs / 1'000'000'000;
    std::int64_t rest = realtimeNs % 1'000'000'000;
    if (rest < 0) {
        rest += 1'000'000'000;
        --seconds;
    }
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&time, &tm);
    // Formatted with room for any field values, then cut to the stamp's size.
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(rest / 1'000'000));
    std::snprintf(out, sizeof out, "%.23s", text);
}

void ManualClock::SleepNs(std::int64_t ns) {
    if (ns > 0) {
        Advance(ns);
        slept_ += ns;
    }
    std::this_thread::yield();
}

}  // namespace kov
