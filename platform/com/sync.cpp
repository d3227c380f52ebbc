// Events, named threads, tick count and the debugger output.
#include "platform/com/sync.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/com/debug_output.h"
#include "platform/com/message_queue.h"

namespace kov::com {

namespace sync_detail {

// All events share one lock and one condition: WaitAny then needs nothing
// more, and events are few and rarely contended.
std::mutex& EventLock() {
    // Never deleted, so threads still using events while the process exits find a live mutex.
    static std::mutex* m = new std::mutex();
    return *m;
}
std::condition_variable& EventChanged() {
    static std::condition_variable* cv = new std::condition_variable();
    return *cv;
}

// INFINITE becomes -1. The cast comes before the multiplication because 5000 ms is already
// 5,000,000,000 ns, more than 32 bits hold.
std::int64_t TimeoutNs(DWORD ms) { return ms == INFINITE ? -1 : static_cast<std::int64_t>(ms) * 1'000'000; }

}  // namespace sync_detail

// The cast keeps the low 32 bits. Unsigned differences stay right across the wrap: from 0xFFFFFFF0
// to 0x10 is 0x20, or 32 ms.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }
std::uint64_t GetTickCount64() { return static_cast<std::uint64_t>(ClockMonotonicMs()); }
void Sleep(DWORD ms) { ClockSleepMs(ms); }

Event::Event(bool manualReset, bool initiallySet) : manual_(manualReset), set_(initiallySet) {}

void Event::Set() {
    {
        std::lock_guard<std::mutex> guard(sync_detail::EventLock());
        set_ = true;
    }
    // The condition is shared by all events, so notify_one could wake a thread that waits for a
    // different event and leave the right one asleep.
    sync_detail::EventChanged().notify_all();
}

void Event::Reset() {
    std::lock_guard<std::mutex> guard(sync_detail::EventLock());
    set_ = false;
}

bool Event::IsSet() const {
    std::lock_guard<std::mutex> guard(sync_detail::EventLock());
    return set_;
}

// A list of one makes the winner index 0, so success is plain WAIT_OBJECT_0.
DWORD Event::Wait(DWORD ms) {
    Event* self = this;
    return WaitAny(std::span<Event* const>(&self, 1), ms);
}

DWORD WaitAny(std::span<Event* const> events, DWORD ms) {
    if (events.empty()) return WAIT_FAILED;
    for (Event* e : events) {
        if (e == nullptr) return WAIT_FAILED;
    }
    std::unique_lock<std::mutex> guard(sync_detail::EventLock());
    std::size_t winner = events.size();
    // Scanning from index 0 makes the lowest set event win: with 1 and 2 set, winner becomes 1 and
    // event 2 stays set for a later wait.
    auto anySet = [&] {
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i]->set_) {
                winner = i;
                return true;
            }
        }
        return false;
    };
    if (!ClockWaitFor(sync_detail::EventChanged(), guard, sync_detail::TimeoutNs(ms), anySet)) return WAIT_TIMEOUT;
    // Clearing under the same lock that Set takes lets one Set of an auto-reset event release only
    // one waiter; the others scan again and find it cleared.
    if (!events[winner]->manual_) events[winner]->set_ = false;
    return WAIT_OBJECT_0 + static_cast<DWORD>(winner);
}

// ---- named threads -----------------------------------------------------------
struct NamedThread::State {
    std::string name;
    std::mutex lock;
    std::condition_variable ended;
    // Guarded by lock; set once the body has returned or thrown.
    bool done = false;
    std::atomic<DWORD> id{0};
    std::thread thread;
};

NamedThread::~NamedThread() {
    if (!state_) return;
    // Join(0) only reaps a body that has already ended. It also fails when the thread destroys its
    // own NamedThread, which then ends in Detach.
    if (!Join(0)) {
        OutputDebugStringUtf8("NamedThread: thread \"" + state_->name + "\" did not end; detached\n");
        Detach();
    }
}

bool NamedThread::Start(const std::string& name, std::function<void()> body) {
    if (state_) return false;
    auto state = std::make_shared<State>();
    state->name = name;
    try {
        // The lambda holds its own reference to the State, so name, lock and condition outlive a
        // NamedThread that detaches.
        state->thread = std::thread([state, body = std::move(body)]() {
            // Linux refuses names longer than 15 bytes plus the terminator, so the name is cut
            // first.
            pthread_setname_np(pthread_self(), state->name.substr(0, 15).c_str());
            // Stored by the new thread itself, so ThreadId can still answer 0 just after Start.
            state->id = GetCurrentThreadId();
            // An exception leaving a thread function would terminate the process.
            try {
                body();
            } catch (const std::exception& e) {
                OutputDebugStringUtf8("NamedThread " + state->name + ": uncaught exception: " + e.what() + "\n");
            } catch (...) {
                OutputDebugStringUtf8("NamedThread " + state->name + ": uncaught exception\n");
            }
            {
                std::lock_guard<std::mutex> guard(state->lock);
                state->done = true;
            }
            state->ended.notify_all();
        });
    } catch (const std::system_error&) {
        return false;
    }
    // Set only after the thread exists, so a failed Start leaves the object ready for another try.
    state_ = std::move(state);
    return true;
}

bool NamedThread::Running() const {
    if (!state_) return false;
    std::lock_guard<std::mutex> guard(state_->lock);
    return !state_->done;
}

bool NamedThread::Join(DWORD ms) {
    if (!state_) return true;
    if (state_->thread.get_id() == std::this_thread::get_id()) return false;  // a thread never awaits itself
    {
        std::unique_lock<std::mutex> guard(state_->lock);
        // std::thread::join has no time-out, so the timed wait is on done; the join below then
        // waits only for the last steps of the lambda. The inner scope frees the lock before reset
        // can destroy the State that contains it.
        if (!ClockWaitFor(state_->ended, guard, sync_detail::TimeoutNs(ms), [this] { return state_->done; })) {
            return false;
        }
    }
    if (state_->thread.joinable()) state_->thread.join();
    state_.reset();
    return true;
}

void NamedThread::Detach() {
    if (!state_) return;
    // Must come before reset: destroying a std::thread that is still joinable terminates the
    // process.
    if (state_->thread.joinable()) state_->thread.detach();
    state_.reset();
}

DWORD NamedThread::ThreadId() const { return state_ ? state_->id.load() : 0; }

// ---- debugger output -----------------------------------------------------------
namespace debug_output_detail {

std::mutex& HookLock() {
    static std::mutex* m = new std::mutex();
    return *m;
}
DebugOutputHook& Hook() {
    static DebugOutputHook* hook = new DebugOutputHook();
    return *hook;
}

bool ToStderr() {
    // Read once, on first use; later changes of the variable have no effect. Only the exact text
    // "1" enables the output.
    static const bool enabled = [] {
        const char* v = std::getenv("KOV_DEBUG_OUTPUT");
        return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    return enabled;
}

}  // namespace debug_output_detail

void OutputDebugStringUtf8(std::string_view text) {
    DebugOutputHook hook;
    {
        std::lock_guard<std::mutex> guard(debug_output_detail::HookLock());
        // The hook is copied under the lock and called without it, so it may itself write debugger
        // output or replace the hook without deadlock. A replaced hook can therefore still receive
        // a call already under way.
        hook = debug_output_detail::Hook();
    }
    if (hook) {
        hook(text);
        return;
    }
    if (debug_output_detail::ToStderr()) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
}

void OutputDebugString(const OLECHAR* text) {
    if (text == nullptr) return;
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    OutputDebugStringUtf8(Utf16ToUtf8(std::u16string_view(text, n)));
}

void OutputDebugStringA(const char* text) {
    if (text != nullptr) OutputDebugStringUtf8(text);
}

// Returns the former hook so that the caller can put it back. An empty hook hands the output back
// to the stderr switch.
DebugOutputHook SetDebugOutputHook(DebugOutputHook hook) {
    std::lock_guard<std::mutex> guard(debug_output_detail::HookLock());
    DebugOutputHook old = std::move(debug_output_detail::Hook());
    debug_output_detail::Hook() = std::move(hook);
    return old;
}

}  // namespace kov::com
