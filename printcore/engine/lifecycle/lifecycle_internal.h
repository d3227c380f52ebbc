// Pieces the files of the lifecycle exports share: the health check's
// calls, the transaction's mode query, the handle check that comes before
// any table access, and the trace lines.
#pragma once

#include <cstdint>

#include "printcore/engine/core/engine_instance.h"
#include "printcore/engine/lifecycle/lifecycle.h"
#include "quarn/qn_string.h"

// The health check's calls with every null member replaced by the engine
// function of its name (lifecycle_calls.cpp).
PrintcoreHealthCalls PrintcoreHealthCallsGet();

// The printer-mode query the end of a transaction makes (tests make it
// fail); nullptr puts PrintcoreGetPrinterMode back.
using PrintcorePrinterModeQuery = std::int32_t (*)(std::uint32_t* insthdl, std::uint8_t& mode, CQnString& errorText);
void PrintcoreTransactionModeQuerySet(PrintcorePrinterModeQuery query);

// True for a handle that names a record (0..19).
inline bool PrintcoreHandleInTable(const std::uint32_t* insthdl) {
    return insthdl != nullptr && *insthdl < PRINTCORE_INSTANCE_COUNT;
}

// "<label><value>" pieces of the entry and exit lines: label is given whole
// (" ,insthdl=", " name=").
CQnString PrintcoreLifecycleArg(const char* label, std::int64_t value);
CQnString PrintcoreLifecycleArg(const char* label, const CQnString& value);
// "Entering.. <function> with<args>" and "Leaving... <function> with ret=<result><args>".
CQnString PrintcoreLifecycleEntry(const char* function, const CQnString& args);
CQnString PrintcoreLifecycleExit(const char* function, std::int32_t result, const CQnString& args = CQnString());
// The handle as the lines show it (-1 without one).
std::int64_t PrintcoreHandleValue(const std::uint32_t* insthdl);
// Reports at severity 3 (the message also becomes the error text).
void PrintcoreReportInfo(const char* function, const CQnString& message, CQnString& errorText);
