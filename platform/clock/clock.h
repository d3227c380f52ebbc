// The one clock and sleeper of the system. Every sleep, poll interval and
// time-out goes through ClockGet(), so tests can install a ManualClock and run
// a 10 s poll in microseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kov {

class Clock {
public:
    virtual ~Clock() = default;
    // Nanoseconds since an arbitrary fixed start; never goes back.
    virtual std::int64_t MonotonicNs() = 0;
    // Nanoseconds since 1970-01-01 00:00:00 UTC.
    virtual std::int64_t RealtimeNs() = 0;
    // Sleeps for at least ns nanoseconds of this clock's time.
    virtual void SleepNs(std::int64_t ns) = 0;
    // True for the system clock: timed waits may then block for the whole time-out.
    virtual bool IsSystem() const { return false; }
};

// The clock in force (the system clock unless a test installed another).
Clock& ClockGet();
// Installs a clock; nullptr restores the system clock. Not for use while other threads wait.
void ClockSet(Clock* clock);

// A test clock. Time moves only by Advance() and by sleeps and timed waits,
// which jump straight to their end, so nothing a test runs waits for real.
class ManualClock : public Clock {
public:
    explicit ManualClock(std::int64_t startMonotonicNs = 1'000'000'000,
                         std::int64_t startRealtimeNs = 1'700'000'000'000'000'000)
        : mono_(startMonotonicNs), real_(startRealtimeNs) {}
    std::int64_t MonotonicNs() override { return mono_.load(); }
    std::int64_t RealtimeNs() override { return real_.load(); }
    void SleepNs(std::int64_t ns) override;
    void Advance(std::int64_t ns) {
        mono_ += ns;
        real_ += ns;
    }
    void SetRealtimeNs(std::int64_t ns) { real_ = ns; }
    // Total time spent in SleepNs and timed waits, for tests that check a wait happened.
    std::int64_t SleptNs() const { return slept_.load(); }

private:
    std::atomic<std::int64_t> mono_;
    std::atomic<std::int64_t> real_;
    std::atomic<std::int64_t> slept_{0};
};

// The local date and time of realtimeNs (nanoseconds since 1970 UTC) to the
// millisecond, as the lines of the system's logs start with:
// "2026-12-16 18:05:07.123" (kClockStampChars characters and a NUL).
constexpr std::size_t kClockStampChars = 23;
void ClockLocalStamp(std::int64_t realtimeNs, char (&out)[kClockStampChars + 1]);

inline std::int64_t ClockMonotonicMs() { return ClockGet().MonotonicNs() / 1'000'000; }
inline void ClockSleepMs(std::int64_t ms) { ClockGet().SleepNs(ms * 1'000'000); }

// Waits on cv (lock held) until pred() holds or timeoutNs of the clock have
// passed; a negative time-out waits without limit. Returns pred()'s last value.
// With a test clock the wait polls in short real slices and, when nothing
// changed in a slice, jumps the clock to the deadline.
template <class Pred>
bool ClockWaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::int64_t timeoutNs,
                  Pred pred) {
    Clock& clock = ClockGet();
    if (timeoutNs < 0) {
        cv.wait(lock, pred);
        return true;
    }
    if (clock.IsSystem()) {
        return cv.wait_for(lock, std::chrono::nanoseconds(timeoutNs), pred);
    }
    const std::int64_t deadline = clock.MonotonicNs() + timeoutNs;
    while (!pred()) {
        const std::int64_t now = clock.MonotonicNs();
        if (now >= deadline) return pred();
        if (cv.wait_for(lock, std::chrono::milliseconds(2), pred)) return true;
        // Nothing happened in a real slice: let the test clock reach the deadline.
        const std::int64_t left = deadline - clock.MonotonicNs();
        if (left > 0) {
            lock.unlock();
            clock.SleepNs(left);
            lock.lock();
        }
    }
    return true;
}

// Installs a ManualClock for the lifetime of a test scope.
class ScopedManualClock {
public:
    ScopedManualClock() { ClockSet(&clock_); }
    ~ScopedManualClock() { ClockSet(nullptr); }
    ManualClock& operator*() { return clock_; }
    ManualClock* operator->() { return &clock_; }

private:
    ManualClock clock_;
};

}  // namespace kov
