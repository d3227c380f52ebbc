// INIT (base 900): Kel start-up and stop. KelInitEx reads the argument line
// into the option table and starts every base manager; KelExit stops them.
// The tables, options and folders that the start fills are the ground's
// (kel/base), which this header brings along for the start's callers.
#pragma once

#include <cstdint>

#include "kel/base/kel_base.h"

constexpr KelErr KEL_ERR_NOT_INITIALIZED = 950;  // KelExit without a matching KelInitEx

// ---------------------------------------------------------------------------
// Start-up and end.
using KelInitCallback = KelErr (*)();

// Starts the library: program name, caller's arguments, a callback run after
// the base managers, and pre-arguments (each may be null or empty).
KelErr KelInitEx(const char* progName, const char* args, KelInitCallback callback, const char* preArgs);
// Stops every manager in reverse order; 950 when the library is not started.
KelErr KelExit();
// Calls the exit function registered for that base and traces its result;
// 0 when none is registered or the base is invalid.
KelErr KelExitStatus(std::uint16_t base);
// Process-exit hook: reports a start without KelExit.
void AtExit();
