// Until the trace file and filters are in place, TraceOut formats the line and
// hands it to the capture sink only.
#include "kel/trace/trace.h"

#include <cstdio>

namespace {
TraceCaptureFn g_captureFn = nullptr;
void* g_captureContext = nullptr;
}  // namespace

void TraceCaptureSet(TraceCaptureFn fn, void* context) {
    g_captureFn = fn;
    g_captureContext = context;
}

int TraceLevelCheck(std::uint16_t, std::int16_t) { return g_captureFn != nullptr ? 1 : 0; }

KelErr TraceOutV(std::uint16_t mgr, std::int16_t level, const char*, int, const char* format, va_list args) {
    if (!TraceLevelCheck(mgr, level)) return 0;
    char text[452];
    std::vsnprintf(text, sizeof text, format, args);
    if (g_captureFn != nullptr) g_captureFn(mgr, level, text, g_captureContext);
    return 0;
}

KelErr TraceOut(std::uint16_t mgr, std::int16_t level, const char* file, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    KelErr err = TraceOutV(mgr, level, file, line, format, args);
    va_end(args);
    return err;
}
