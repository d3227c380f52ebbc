// TRACE (base 800): the Kel library's diagnostic lines.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "kel/init/kel_types.h"

// Formats and writes one line when TraceLevelCheck(mgr, level) passes.
KelErr TraceOut(std::uint16_t mgr, std::int16_t level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
KelErr TraceOutV(std::uint16_t mgr, std::int16_t level, const char* file, int line, const char* format,
                 va_list args);

// 1 when a line of that manager and level is written, else 0.
int TraceLevelCheck(std::uint16_t mgr, std::int16_t level);

// A line sink for tests and tools: receives every line that TraceOut writes
// (the formatted message as given, leading line feed included), besides the
// file. Null removes it.
using TraceCaptureFn = void (*)(std::uint16_t mgr, std::int16_t level, const char* message, void* context);
void TraceCaptureSet(TraceCaptureFn fn, void* context);

#define KEL_TRACE(mgr, level, ...) TraceOut((mgr), (level), __FILE__, __LINE__, __VA_ARGS__)
