// Synchronisation of the component model's threads: events with the Windows
// semantics (manual or auto reset, WaitAny with the lowest index winning),
// a recursive mutex (the critical section), named threads with a timed join,
// the tick count and sleep. Every wait goes through the replaceable clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/com/com_types.h"

namespace kov::com {

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// The id of the calling thread (the kernel's thread id, the same in every
// module of the process; never 0).
DWORD GetCurrentThreadId();

// Milliseconds since an arbitrary start, on the clock (wraps after 49 days).
DWORD GetTickCount();
std::uint64_t GetTickCount64();
void Sleep(DWORD ms);

class Event {
public:
    Event(bool manualReset, bool initiallySet);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // WAIT_OBJECT_0 when set (an auto-reset event is then cleared), else WAIT_TIMEOUT.
    DWORD Wait(DWORD ms);

private:
    friend DWORD WaitAny(std::span<Event* const> events, DWORD ms);
    const bool manual_;
    bool set_;  // guarded by the shared event lock
};

// Waits until one of the events is set: answers WAIT_OBJECT_0 + the lowest
// index among those set (clearing it when it is auto-reset), WAIT_TIMEOUT,
// or WAIT_FAILED for an empty list or a null event.
DWORD WaitAny(std::span<Event* const> events, DWORD ms);

// The critical section: recursive, usable with std::lock_guard.
class RecursiveMutex {
public:
    void lock() { m_.lock(); }
    bool try_lock() { return m_.try_lock(); }
    void unlock() { m_.unlock(); }

private:
    std::recursive_mutex m_;
};

// A thread with a name (shown by the debugger, 15 characters kept) whose end
// can be awaited with a time-out. A thread is never killed: one that does
// not end is detached by the destructor, with a debugger line.
class NamedThread {
public:
    NamedThread() = default;
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;
    ~NamedThread();

    // False when a thread runs already (or cannot be made).
    bool Start(const std::string& name, std::function<void()> body);
    // True when a thread was started and has not been joined or detached.
    bool Started() const { return state_ != nullptr; }
    // True while the body runs.
    bool Running() const;
    // Waits up to ms (INFINITE: no limit) for the body to end; true when it
    // ended (the thread is then joined and forgotten).
    bool Join(DWORD ms);
    // Forgets a thread that has not ended; it finishes on its own.
    void Detach();
    // The id (GetCurrentThreadId) of the running thread, 0 when none.
    DWORD ThreadId() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kov::com
