// Trace lines of the shared-store modules, handed to the proc module's hook.
#include "quarn/proc/proc_heap_trace.h"

#include "quarn/proc/proc_trace_hook.h"

void ProcStoreTrace(std::uint32_t fileId, int line, int level, const char* format, ...) {
    if (!ProcTraceActive()) return;
    va_list args;
    va_start(args, format);
    ProcTraceV(fileId, line, level, format, args);
    va_end(args);
}
