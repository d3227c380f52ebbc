// Shared pieces of the TAS module's own files: the waitable object every
// blocking call waits on, and the calling task's stop request.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "kel/base/kel_types.h"
#include "platform/clock/clock.h"

namespace tas_internal {

// A mutex and a condition variable; every blocking object derives from it.
struct Waitable {
    std::mutex m;
    std::condition_variable cv;
};

// Ticks of 10 ms to nanoseconds; 0 (no limit) gives -1.
inline std::int64_t TicksToNs(std::uint32_t ticks) {
    return ticks == 0 ? -1 : static_cast<std::int64_t>(ticks) * 10'000'000;
}

// Milliseconds of the monotonic clock, 64-bit.
inline std::int64_t NowMs() { return kov::ClockGet().MonotonicNs() / 1'000'000; }

// Registers the calling task as waiting on w (so that a stop request wakes
// it) for the lifetime of the guard; does nothing for threads that are no task.
class WaitRegistration {
public:
    explicit WaitRegistration(const std::shared_ptr<Waitable>& w);
    ~WaitRegistration();
    WaitRegistration(const WaitRegistration&) = delete;
    WaitRegistration& operator=(const WaitRegistration&) = delete;

private:
    int slot_;
};

// True when another task asked the calling task to stop.
bool SelfStopRequested();

// Outcome of WaitOn.
enum class WaitResult { Ready, Timeout, Stopped };

// Waits on w (lock held on w->m) until pred() holds, the time-out passes
// (timeoutNs < 0: no limit) or the calling task is asked to stop.
template <class Pred>
WaitResult WaitOn(const std::shared_ptr<Waitable>& w, std::unique_lock<std::mutex>& lock, std::int64_t timeoutNs,
                  Pred pred) {
    if (pred()) return WaitResult::Ready;
    WaitRegistration reg(w);
    bool stopped = false;
    bool ok = kov::ClockWaitFor(w->cv, lock, timeoutNs, [&] {
        if (pred()) return true;
        if (SelfStopRequested()) {
            stopped = true;
            return true;
        }
        return false;
    });
    if (!ok) return WaitResult::Timeout;
    if (pred()) return WaitResult::Ready;
    return stopped ? WaitResult::Stopped : WaitResult::Timeout;
}

// The calling task's Kel id as TasTinfoGet reports it, 0 when it is no task.
std::int16_t SelfTaskId();

// Keeps the event-flag group alive through the table stop (its task still runs).
void FlagPin(std::uint32_t id, bool pinned);

// Strips the directory from a source file name (behind the last "/" or "\").
const char* FileTail(const char* file);

}  // namespace tas_internal
