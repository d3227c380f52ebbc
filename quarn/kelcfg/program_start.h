// Starting helper programs (the trace reader) from the engine's start-up.
//
// Only a program below the installation's own program folder is started: an
// absolute path, a regular executable file owned by root or by the user the
// service runs as, not writable by group or others. It is started with
// an argument vector (no shell, no quoting) through platform/proc.
#pragma once

#include <cstdint>
#include <string>

#include "kel/base/kel_types.h"

// A started program (its process id); -1 for none.
using ProcHandle = std::intptr_t;
constexpr ProcHandle PROC_INVALID_HANDLE = -1;

// Starts program with the arguments (split at blanks; may be empty). Mode 2
// starts it in the background: its own session, standard input and output on
// /dev/null, no wait. Any other mode inherits the caller's settings. 65535
// for missing texts, a command line over 258 characters, a program outside
// the program folder or not trusted (with a trace line), or a failed start.
KelErr ProcStartProgram(ProcHandle* handle, const char* program, const char* arguments, int mode);
// Lets go of the handle (the program runs on; it is reaped once it ends); 0.
KelErr ProcCloseHandle(ProcHandle* handle);

// The folder below which programs may be started (default: the running
// program's own folder). An empty text goes back to the default.
void ProcProgramFolderSet(const std::string& folder);
std::string ProcProgramFolderGet();
