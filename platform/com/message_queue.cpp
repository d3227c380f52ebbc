// Window classes, windows and per-thread message queues.
#include "platform/com/message_queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "platform/clock/clock.h"
#include "platform/com/process_slots.h"
#include "platform/com/sync.h"

namespace kov::com {

namespace message_queue_detail {

// Emulates window classes, windows and per-thread message queues on top of mutexes and condition
// variables. One process-wide State maps names to classes, handles to windows and thread ids to
// queues, and its lock also guards window counts and window data. PostMessage looks up the window,
// then its owner's queue, appends under that queue's own lock and wakes the waiter; the owner
// later takes the message out and DispatchMessage calls the class's procedure. Lookups hand out
// shared pointers, so a record outlives its removal from the maps while someone still uses it. No
// lock is held while a procedure runs, because procedures call back into these functions.
struct ThreadQueue {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<MSG> messages;
};

struct WindowClass {
    std::u16string name;
    WNDPROC proc;
    int extraBytes;
    // Live windows of this class, changed only under State::lock. UnregisterClass refuses while it
    // is above 0, so each removal of a window from the map must count down exactly once.
    int windows = 0;
};

struct Window {
    std::uintptr_t id;
    // Keeps the class record, and so the procedure pointer, alive for as long as the window record
    // exists.
    std::shared_ptr<WindowClass> cls;
    DWORD owner;
    std::vector<LONG_PTR> extra;
    LONG_PTR userData = 0;
};

// Folds ASCII letters only; other characters compare exactly.
char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// A null name gives the empty string. RegisterClass rejects empty names, so looking up a null name
// finds no class.
std::u16string FoldedName(const char16_t* name) {
    std::u16string out;
    for (; name != nullptr && *name != 0; ++name) out.push_back(Fold(*name));
    return out;
}

// Everything shared between threads, under one lock; procedures are never
// called while it is held. One per process, whichever copy of this layer
// asks: a host pumps the windows of the controls it loaded.
struct State {
    std::mutex lock;
    std::unordered_map<std::u16string, std::shared_ptr<WindowClass>> classes;  // by folded name
    std::unordered_map<std::uintptr_t, std::shared_ptr<Window>> windows;
    std::unordered_map<DWORD, std::shared_ptr<ThreadQueue>> queues;
    // Starts at 1 so that no window gets the null handle. Ids are counted up and not reused, so a
    // stale handle does not come to name a newer window.
    std::uintptr_t nextWindow = 1;
};

State& Shared() {
    // Lives to the end of the process: threads may outlive statics.
    static State* state = &ProcessWide<State>("kov.com.message_queue");
    return *state;
}

// Removes the thread's queue and windows when the thread ends.
struct ThreadExit {
    // Stays 0 until GetCurrentThreadId runs on this thread; a thread that never asked for its id
    // has no queue or windows to remove.
    DWORD id = 0;
    ~ThreadExit() {
        if (id == 0) return;
        State& s = Shared();
        std::lock_guard<std::mutex> guard(s.lock);
        s.queues.erase(id);
        for (auto it = s.windows.begin(); it != s.windows.end();) {
            if (it->second->owner == id) {
                // The count has to go down before the erase, which may destroy the window record
                // that leads to the class. No WM_DESTROY is sent on this path.
                --it->second->cls->windows;
                it = s.windows.erase(it);
            } else {
                ++it;
            }
        }
    }
};
thread_local ThreadExit t_exit;

// With create false a missing queue answers null. Posting relies on that: it must not bring back a
// queue for a thread that has already ended.
std::shared_ptr<ThreadQueue> QueueOf(DWORD thread, bool create) {
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.queues.find(thread);
    if (it != s.queues.end()) return it->second;
    if (!create) return nullptr;
    auto q = std::make_shared<ThreadQueue>();
    s.queues.emplace(thread, q);
    return q;
}

// Takes State::lock itself, and std::mutex is not recursive, so callers must not hold that lock.
// The returned pointer keeps the record alive after the lock is released, but userData and extra
// still have to be read and written under it.
std::shared_ptr<Window> WindowOf(HWND hwnd) {
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.windows.find(reinterpret_cast<std::uintptr_t>(hwnd));
    return it == s.windows.end() ? nullptr : it->second;
}

bool Matches(const MSG& m, HWND hwnd, UINT first, UINT last) {
    if (hwnd != nullptr && m.hwnd != hwnd) return false;
    if (first == 0 && last == 0) return true;
    return m.message >= first && m.message <= last;
}

// Turns a byte index into a slot, or null when there is none. With 8-byte slots, index 8 gives
// slot 1, index 4 is refused as misaligned, and index 16 is refused when the window has two slots.
// The caller holds State::lock for as long as it uses the pointer.
LONG_PTR* SlotOf(Window& w, int index) {
    // Tested first because GWLP_USERDATA is negative and the next check would refuse it.
    if (index == GWLP_USERDATA) return &w.userData;
    if (index < 0 || index % static_cast<int>(sizeof(LONG_PTR)) != 0) return nullptr;
    const std::size_t slot = static_cast<std::size_t>(index) / sizeof(LONG_PTR);
    return slot < w.extra.size() ? &w.extra[slot] : nullptr;
}

// Copies the message out and drops the queue lock before returning, so the procedure called next
// can post to this same queue without deadlock.
bool TakeOne(ThreadQueue& q, MSG* out) {
    std::lock_guard<std::mutex> guard(q.lock);
    if (q.messages.empty()) return false;
    *out = q.messages.front();
    q.messages.pop_front();
    return true;
}

// Runs until the queue is empty, so messages that procedures post to this thread meanwhile are
// dispatched in the same call. The count also includes messages whose window is already gone.
int DispatchWaiting(ThreadQueue& q) {
    int n = 0;
    MSG m;
    while (TakeOne(q, &m)) {
        DispatchMessage(&m);
        ++n;
    }
    return n;
}

// Waits up to ns of the clock for a message in q; true when one waits.
bool WaitForMessage(ThreadQueue& q, std::int64_t ns) {
    std::unique_lock<std::mutex> guard(q.lock);
    // The condition is checked under the queue lock, the one PostMessage holds while appending, so
    // a message arriving between the check and the wait is not missed.
    return ClockWaitFor(q.changed, guard, ns, [&q] { return !q.messages.empty(); });
}

}  // namespace message_queue_detail

using namespace message_queue_detail;

DWORD GetCurrentThreadId() {
    // The kernel's thread id: the same in every copy of this layer.
    if (t_exit.id == 0) t_exit.id = static_cast<DWORD>(::syscall(SYS_gettid));
    return t_exit.id;
}

bool RegisterClass(const WNDCLASS& wc) {
    if (wc.lpfnWndProc == nullptr || wc.lpszClassName == nullptr || wc.lpszClassName[0] == 0 || wc.cbWndExtra < 0) {
        return false;
    }
    auto cls = std::make_shared<WindowClass>();
    cls->name = FoldedName(wc.lpszClassName);
    cls->proc = wc.lpfnWndProc;
    cls->extraBytes = wc.cbWndExtra;
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    // emplace leaves an existing entry alone, so a second registration of a name answers false and
    // the first class stays in force.
    return s.classes.emplace(cls->name, cls).second;
}

bool UnregisterClass(const char16_t* className) {
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.classes.find(FoldedName(className));
    if (it == s.classes.end() || it->second->windows > 0) return false;
    s.classes.erase(it);
    return true;
}

HWND CreateWindowEx(const char16_t* className, const char16_t* title, void* createParam) {
    const DWORD self = GetCurrentThreadId();
    // The queue must exist before the window becomes visible in the map, since PostMessage fails
    // when the owner has no queue.
    QueueOf(self, true);
    auto w = std::make_shared<Window>();
    HWND hwnd = nullptr;
    {
        State& s = Shared();
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.classes.find(FoldedName(className));
        if (it == s.classes.end()) return nullptr;
        w->id = s.nextWindow++;
        w->cls = it->second;
        w->owner = self;
        // Rounds the byte count up to whole slots: with 8-byte slots, 12 bytes give (12 + 7) / 8 =
        // 2 and 0 bytes give 0.
        const std::size_t slots = (static_cast<std::size_t>(w->cls->extraBytes) + sizeof(LONG_PTR) - 1) / sizeof(LONG_PTR);
        w->extra.assign(slots, 0);
        ++w->cls->windows;
        s.windows.emplace(w->id, w);
        hwnd = reinterpret_cast<HWND>(w->id);
    }
    CREATESTRUCT cs{createParam, nullptr, title, className};
    // The window is already in the map, so the procedure can store its state with SetWindowLongPtr
    // during WM_CREATE. The struct lives on this stack frame and is valid only during the call.
    if (w->cls->proc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        State& s = Shared();
        std::lock_guard<std::mutex> guard(s.lock);
        // The procedure may have destroyed the window itself before answering -1; counting down
        // only when the erase removed something avoids doing it twice.
        if (s.windows.erase(w->id) != 0) --w->cls->windows;
        return nullptr;
    }
    return hwnd;
}

bool DestroyWindow(HWND hwnd) {
    auto w = WindowOf(hwnd);
    if (!w || w->owner != GetCurrentThreadId()) return false;
    // The window stays in the map through both messages, so the procedure can still read its
    // window data while it takes its state down.
    w->cls->proc(hwnd, WM_DESTROY, 0, 0);
    w->cls->proc(hwnd, WM_NCDESTROY, 0, 0);
    {
        State& s = Shared();
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.windows.erase(w->id) != 0) --w->cls->windows;
    }
    // Purged after the window has left the map, when new posts to the handle already fail at the
    // lookup.
    if (auto q = QueueOf(w->owner, false)) {
        std::lock_guard<std::mutex> guard(q->lock);
        q->messages.erase(std::remove_if(q->messages.begin(), q->messages.end(),
                                         [hwnd](const MSG& m) { return m.hwnd == hwnd; }),
                          q->messages.end());
    }
    return true;
}

bool IsWindow(HWND hwnd) { return WindowOf(hwnd) != nullptr; }

DWORD GetWindowThreadId(HWND hwnd) {
    auto w = WindowOf(hwnd);
    return w ? w->owner : 0;
}

// Answers 0 for a missing window or a bad index as well as for a slot that held 0, so the result
// alone does not show failure.
LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value) {
    auto w = WindowOf(hwnd);
    if (!w) return 0;
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    LONG_PTR* slot = SlotOf(*w, index);
    if (slot == nullptr) return 0;
    const LONG_PTR old = *slot;
    *slot = value;
    return old;
}

LONG_PTR GetWindowLongPtr(HWND hwnd, int index) {
    auto w = WindowOf(hwnd);
    if (!w) return 0;
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    LONG_PTR* slot = SlotOf(*w, index);
    return slot == nullptr ? 0 : *slot;
}

// The 0 it answers for WM_CREATE lets creation go on, as only -1 cancels it.
LRESULT DefWindowProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto w = WindowOf(hwnd);
    if (!w) return false;
    auto q = QueueOf(w->owner, false);
    if (!q) return false;
    {
        std::lock_guard<std::mutex> guard(q->lock);
        q->messages.push_back(MSG{hwnd, message, wParam, lParam, GetTickCount()});
    }
    // Notified after the queue lock is released, so the woken thread does not at once block on it.
    q->changed.notify_all();
    return true;
}

bool PeekMessage(MSG* msg, HWND hwnd, UINT first, UINT last, UINT remove) {
    if (msg == nullptr) return false;
    auto q = QueueOf(GetCurrentThreadId(), true);
    std::lock_guard<std::mutex> guard(q->lock);
    for (auto it = q->messages.begin(); it != q->messages.end(); ++it) {
        if (!Matches(*it, hwnd, first, last)) continue;
        *msg = *it;
        // The erase invalidates the iterator, so the scan has to end here; the message was copied
        // out before.
        if ((remove & PM_REMOVE) != 0) q->messages.erase(it);
        return true;
    }
    return false;
}

LRESULT DispatchMessage(const MSG* msg) {
    if (msg == nullptr) return 0;
    auto w = WindowOf(msg->hwnd);
    // Messages without a window end here too, since handle 0 is never in the map. Holding w keeps
    // the record alive even if the procedure destroys its own window.
    if (!w || w->owner != GetCurrentThreadId()) return 0;
    return w->cls->proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

// Stays for the full ms even when the queue is empty, waiting each time for what is left until the
// deadline. With ms 0 the first pass dispatches, left is then 0 or less and the loop ends without
// a wait.
int PumpMessages(std::int64_t ms) {
    auto q = QueueOf(GetCurrentThreadId(), true);
    const std::int64_t deadline = ClockGet().MonotonicNs() + ms * 1'000'000;
    int n = DispatchWaiting(*q);
    for (;;) {
        const std::int64_t left = deadline - ClockGet().MonotonicNs();
        if (left <= 0) break;
        if (WaitForMessage(*q, left)) n += DispatchWaiting(*q);
    }
    return n;
}

bool PumpUntil(const std::function<bool()>& pred, std::int64_t ms) {
    auto q = QueueOf(GetCurrentThreadId(), true);
    const std::int64_t deadline = ClockGet().MonotonicNs() + ms * 1'000'000;
    constexpr std::int64_t kSliceNs = 50'000'000;  // pred may change without a message
    for (;;) {
        if (pred()) return true;
        DispatchWaiting(*q);
        // Asked again because the procedures just dispatched may have made it true; without this
        // the loop would wait although it is done.
        if (pred()) return true;
        const std::int64_t left = deadline - ClockGet().MonotonicNs();
        if (left <= 0) return pred();
        // Sliced so that pred is polled at least about every 50 ms: with ms 120 and no messages
        // the waits are roughly 50, 50 and 20 ms.
        WaitForMessage(*q, std::min(left, kSliceNs));
    }
}

}  // namespace kov::com
