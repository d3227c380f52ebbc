// The error log and trace hooks: one atomic function pointer each, so that a
// report from any thread sees either no function or a whole one.
#include "kel/base/kel_hooks.h"

#include <atomic>

namespace {
std::atomic<KelErrLogFn> g_errLog{nullptr};
std::atomic<KelTraceFn> g_trace{nullptr};
}  // namespace

void KelErrLogHookSet(KelErrLogFn fn) { g_errLog.store(fn); }
void KelTraceHookSet(KelTraceFn fn) { g_trace.store(fn); }

KelErr KelErrLog(KelErr code, std::uint8_t level, const std::uint32_t* extra, const char* text, const char* file,
                 int line) {
    const KelErrLogFn fn = g_errLog.load();
    return fn != nullptr ? fn(code, level, extra, text, file, line) : KEL_OK;
}

KelErr KelTraceOut(std::uint16_t mgr, std::int16_t level, const char* file, int line, const char* format, ...) {
    const KelTraceFn fn = g_trace.load();
    if (fn == nullptr) return KEL_OK;
    va_list args;
    va_start(args, format);
    const KelErr err = fn(mgr, level, file, line, format, args);
    va_end(args);
    return err;
}
