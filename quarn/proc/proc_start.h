// Start and stop of the process-shared services in one process: the process
// list, the kernel-object state, the shared handle table with its lock, the
// non-persistent store and the context stacks.
//
// The first process of the system creates and formats every shared area;
// later processes open them; the last one checks that everything was given
// back. Start and stop run under the lock file "PROC_GLOBAL_INIT_LOCK" held by
// the caller. A first start that finds a process list whose processes are all
// gone removes what the crashed run left under the name prefix and starts as
// first.
#pragma once

#include <cstdint>

#include "kel/base/kel_types.h"
#include "quarn/proc/proc_kobj.h"

// The handle-table segment (suffix, null identity) and its content.
constexpr const char* PROC_HDLMGR_SHM_SUFFIX = "Korvane_KEL_HdlMgr";
constexpr const char* PROC_PROCLIST_SHM_SUFFIX = "Korvane_ProcList";
// Memory handle of the table lock's content record in a formatted table.
constexpr std::uint32_t PROC_HDLMGR_LOCK_REC_HDL = 20;
// Default table size in kilobytes ("hdlmgr_size_kbytes" in "./kel/mgrs/proc/shmem/").
constexpr std::uint32_t PROC_HDLMGR_DEFAULT_KBYTES = 199;

// This process's view of the handle table (null while the module is stopped).
struct ProcHdlMgrTable {
    ProcShmHdl record{};             // size 60, type 10, null ID, userSize = heap size
    ProcHandleCacheEntry mapping{};  // this process's mapping of the segment
    std::uint8_t* base = nullptr;    // heap base (the segment's user area) in this process
    std::uint32_t size = 0;          // heap size in bytes
    std::uint32_t lockMemHdl = 0;    // memory handle of the table lock's content record (20)
    std::uint32_t startCount = PROC_REF_BIAS;  // starts of this process, biased by 10
    ProcGid lockHandle{};            // this process's handle of the table lock entry
};
ProcHdlMgrTable* ProcHdlMgrTableGet();

// 0, or the code of the failing step (the module then stays down).
KelErr ProcHdlMgrInit();
// 704 when not started; otherwise the process list stop's result.
KelErr ProcHdlMgrExit();

// The segment's attach counter (u32 before the user area) of a mapping.
std::uint32_t ProcShmAttachCount(const std::uint8_t* userArea);

// A size setting of "./kel/mgrs/proc/shmem/" in kilobytes (the default when
// the store has no value).
std::uint32_t ProcShmemSizeSettingKb(const char* key, std::uint32_t defaultKb);
