// The end of a queue thread ("EQT", "JQT") after its stop request.
#pragma once

#include <atomic>
#include <functional>

#include "platform/com/sync.h"

namespace printerctl {

// Waits until thread ends; each 60000 ms without an end sets forced and calls
// mark (which traces). A thread is never forgotten while it runs, except when
// it stops itself from one of its own callbacks: it is then detached and
// ends when the callback returns.
inline void AwaitThreadEnd(kov::com::NamedThread& thread, std::atomic<bool>& forced, const std::function<void()>& mark) {
    constexpr kov::com::DWORD kStopMarkMs = 60000;
    if (thread.ThreadId() == kov::com::GetCurrentThreadId()) {
        thread.Detach();
        return;
    }
    while (!thread.Join(kStopMarkMs)) {
        forced = true;
        mark();
    }
}

}  // namespace printerctl
