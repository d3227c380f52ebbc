// The trace hook of the process-shared services.
#include "quarn/proc/proc_trace_hook.h"

#include <atomic>
#include <cstdio>

namespace proc_trace_hook_detail {
std::atomic<ProcTraceHookFn> gHook{nullptr};
std::atomic<void*> gContext{nullptr};
std::atomic<ProcTraceGateFn> gGate{nullptr};
constexpr std::size_t kLineMax = 1024;
}  // namespace proc_trace_hook_detail

// The context is stored before the hook, so a thread that already loads the new function also
// finds its context.
void ProcTraceHookSet(ProcTraceHookFn fn, void* context) {
    proc_trace_hook_detail::gContext.store(context);
    proc_trace_hook_detail::gHook.store(fn);
}

void ProcTraceGateSet(ProcTraceGateFn fn) { proc_trace_hook_detail::gGate.store(fn); }

// The hook is tested first, so the gate function is not called while nobody listens. With a gate
// set, level 5 passes and levels 0 and 1 do not.
bool ProcTraceActive() {
    if (!proc_trace_hook_detail::gHook.load()) return false;
    ProcTraceGateFn gate = proc_trace_hook_detail::gGate.load();
    if (!gate) return true;
    const int level = gate();
    return level != 0 && level != 1;
}

// The hook is loaded once and called through the local copy, so clearing it meanwhile cannot turn
// the call into one through null. vsnprintf cuts the text to 1023 characters plus the terminator.
void ProcTraceV(std::uint32_t fileId, int line, int level, const char* format, va_list args) {
    ProcTraceHookFn hook = proc_trace_hook_detail::gHook.load();
    if (!hook || !ProcTraceActive()) return;
    char text[proc_trace_hook_detail::kLineMax];
    std::vsnprintf(text, sizeof text, format, args);
    hook(fileId, line, level, text, proc_trace_hook_detail::gContext.load());
}

void ProcTrace(std::uint32_t fileId, int line, int level, const char* format, ...) {
    if (!proc_trace_hook_detail::gHook.load()) return;
    va_list args;
    va_start(args, format);
    ProcTraceV(fileId, line, level, format, args);
    va_end(args);
}

// Goes to the hook without asking the gate, so a failed check is reported even on a thread whose
// level is 0 or 1.
void ProcAssertFailed(std::uint32_t fileId, int line, const char* expression) {
    ProcTraceHookFn hook = proc_trace_hook_detail::gHook.load();
    if (!hook) return;
    char text[proc_trace_hook_detail::kLineMax];
    std::snprintf(text, sizeof text, "ASSERTION FAILED:%s", expression);
    hook(fileId, line, 1, text, proc_trace_hook_detail::gContext.load());
}
