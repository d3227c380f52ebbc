// TRACE (base 800): the Kel library's diagnostic lines.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "kel/base/kel_types.h"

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

// ---- Result codes ------------------------------------------------------
constexpr KelErr TRACE_ERR_L4C_LOAD = 804;    // log4cplus library missing
constexpr KelErr TRACE_ERR_L4C_CONFIG = 851;  // log4cplus configuration not possible

// ---- Start and stop ----------------------------------------------------
// Reads the trace options from the Kel argument table.
KelErr TraceInit();
// Ends the trace file with a line feed (or unloads log4cplus).
KelErr TraceExit();
// Creates the trace lock and switches task identification on / off.
KelErr TraceTasEnable();
KelErr TraceTasDisable();
int TraceTasEnableGet();
// Adds entries to the filter table ("@" first empties it).
KelErr TraceFilterParse(const char* list);
// The trace file's path ("" while none is set).
const char* TraceFileNameGet();

// ---- log4cplus binding -------------------------------------------------
KelErr TraceL4cLoad();
KelErr TraceL4cUnload();
KelErr TraceL4cLoggerSet(const char* name);
KelErr TraceL4cConfig(const char* fileName);
KelErr TraceL4cConfigNameGet(char* buffer, std::size_t size);
KelErr TraceL4cFileCheck(const char* fileName);
KelErr TraceL4cVersionGet(char* buffer, std::size_t size);
KelErr TraceL4cLog(const char* tag, int mappedLevel, const char* file, int line, const char* message);
int TraceLevelToLog4cplus(int level);
// 1 when log4cplus is loaded and configured.
int TraceL4cActive();

// ---- Time --------------------------------------------------------------
// (The tick counters and KelPathCreate are kel/base's: kel/base/kel_base.h.)
// UTC seconds and microseconds since 1970, the time-zone offset in minutes and the daylight flag.
KelErr TraceTimeGet(std::uint32_t* seconds, std::uint32_t* microseconds, std::int32_t* zoneMinutes, int* daylight);
