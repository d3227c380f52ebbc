// The trace manager (Kel base 5100): the process's use of the shared trace
// module, counted per process and serialised across processes by the lock
// file "TRACE_GLOBAL_INIT_LOCK". Its first start sets up the global debug
// buffer, its last stop tears it down; every trace buffer opened holds a user.
#pragma once

#include <cstdint>

#include "kel/base/kel_types.h"
#include "quarn/proc/proc_kobj.h"

// Under "TRACE_GLOBAL_INIT_LOCK": the first start of the process joins the
// trace module, opens "TRACE_GLOBAL_LOCK", sets up the global debug buffer,
// its writer filter and (when its options ask) its reader; every start holds
// one trace user and one proc user. 5104 on failure.
KelErr QnTraceManagerStart();
// 5104 when base 5100 is not started; the last stop tears the buffer down.
KelErr QnTraceManagerStop();

// The process's handle of the lock "TRACE_GLOBAL_LOCK" (null gid while the
// trace manager is stopped).
ProcGid* QnTraceGlobalLockGet();
// Users of the manager in this process (for tests and diagnostics).
std::uint32_t QnTraceManagerUsers();
