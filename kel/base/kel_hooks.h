// The two hooks through which the modules below the error log and the trace
// (kel/tas) report: an error to record and a trace line to write. kel/log and
// kel/trace install their own functions (LogErrEx, TraceOutV) when the
// program loads them; before that, and in a program that links neither, a
// report goes nowhere and answers 0.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "kel/base/kel_types.h"

// The error log's recorder: the arguments of LogErrEx.
using KelErrLogFn = KelErr (*)(KelErr code, std::uint8_t level, const std::uint32_t* extra, const char* text,
                               const char* file, int line);
// The trace's line writer: the arguments of TraceOutV.
using KelTraceFn = KelErr (*)(std::uint16_t mgr, std::int16_t level, const char* file, int line, const char* format,
                              va_list args);

// Installs the recorder or writer; null restores the default (nothing, 0).
void KelErrLogHookSet(KelErrLogFn fn);
void KelTraceHookSet(KelTraceFn fn);

// Hands the error to the installed recorder; 0 without one.
KelErr KelErrLog(KelErr code, std::uint8_t level, const std::uint32_t* extra, const char* text, const char* file,
                 int line);
// Hands the line to the installed writer; 0 without one.
KelErr KelTraceOut(std::uint16_t mgr, std::int16_t level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
