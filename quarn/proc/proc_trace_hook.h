// Trace lines of the process-shared services.
//
// The services write their diagnostic lines through one hook that the trace
// buffers connect when they exist; until then (or with no hook set) a line
// costs one pointer test. Each area writes with its own file id.
#pragma once

#include <cstdarg>
#include <cstdint>

// File ids of the kernel-object and lock areas (the store areas keep theirs
// in proc_heap_trace.h).
constexpr std::uint32_t PROC_TRC_FID_LOCK = 713;   // named locks, lock files, module start
constexpr std::uint32_t PROC_TRC_FID_KOBJ = 714;   // kernel objects and handle cache

// Receives every line that passes the gate: file id, source line, level (1
// errors, 5 to 11 progress), the formatted text.
using ProcTraceHookFn = void (*)(std::uint32_t fileId, int line, int level, const char* text, void* context);
// Sets the hook (null removes it). Not for use while other threads trace.
void ProcTraceHookSet(ProcTraceHookFn fn, void* context);

// The calling thread's trace level (the first number of its top context-stack
// entry); lines are written only while it is neither 0 nor 1. Without a gate
// function every line reaches the hook.
using ProcTraceGateFn = int (*)();
void ProcTraceGateSet(ProcTraceGateFn fn);

// True when a line written now would reach the hook.
bool ProcTraceActive();

// Formats and hands one line to the hook (when it passes the gate).
void ProcTrace(std::uint32_t fileId, int line, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void ProcTraceV(std::uint32_t fileId, int line, int level, const char* format, va_list args);
#define PROC_TRACE(fileId, level, ...) ProcTrace((fileId), __LINE__, (level), __VA_ARGS__)

// Reports a failed consistency check: "ASSERTION FAILED:" + expression, level 1.
// A trace record only; the caller goes on as its code says.
void ProcAssertFailed(std::uint32_t fileId, int line, const char* expression);
