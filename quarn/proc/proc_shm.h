// Named shared-memory segments and the process list.
//
// A named segment is an entry of type 10 in the shared handle table whose
// kernel object is a mapping of user size + 8 bytes. Segment header (at the
// start of every mapping, little-endian): +0 u32 mapped size, +4 u32 attach
// counter biased by 10; the user area follows at +8.
//
// The process list is the user area of the segment "Korvane_ProcList":
//   +0   "XOPL" while valid, "XXXX" after the last user left
//   +4   ten u32 process ids (0 = free)
//   +44  101 u16 usage counters indexed by Kel module number (base / 100);
//        the counter of module 7 (+58) counts the processes that started.
#pragma once

#include <cstdint>

#include "kel/base/kel_types.h"
#include "quarn/proc/proc_heap.h"
#include "quarn/proc/proc_kobj.h"

constexpr std::uint32_t PROC_LIST_MAGIC_OFF = 0;
constexpr std::uint32_t PROC_LIST_PIDS_OFF = 4;
constexpr std::uint32_t PROC_LIST_PID_SLOTS = 10;
constexpr std::uint32_t PROC_LIST_COUNTERS_OFF = 44;
constexpr std::uint32_t PROC_LIST_MODULES = 101;
constexpr std::uint32_t PROC_LIST_USED_SIZE = PROC_LIST_COUNTERS_OFF + 2 * PROC_LIST_MODULES;  // 246
constexpr std::uint32_t PROC_LIST_DEFAULT_KBYTES = 2;
constexpr std::uint32_t PROC_LIST_COUNTER_MAX = 200;
static_assert(PROC_LIST_COUNTERS_OFF == PROC_LIST_PIDS_OFF + 4 * PROC_LIST_PID_SLOTS && PROC_LIST_USED_SIZE == 246 &&
              PROC_LIST_COUNTERS_OFF + 2 * 7 == 58, "process list layout");

// Creates or opens a named segment. 0 created, 750 opened an existing one
// (mapped with the creator's size), 751 not found with openOnly 1 or not
// openable, 748 shutting down, 704 not initialised, or a table/kernel code.
// *userArea receives this process's address of the user area.
KelErr ProcShmemCreate(ProcGid* handle, std::uint8_t** userArea, const char* name, std::uint32_t userSize,
                       int openOnly);
// Drops the caller's reference: 753 when the table reports the entry closed
// (always for segments), otherwise 0.
KelErr ProcShmemClose(ProcGid* handle);
// Unmaps this process's view of a segment: attach counter - 1, unmap; 0, 751.
KelErr ProcCloseShm(ProcHandleCacheEntry* mapping, const char* name);
// A heap descriptor for the segment's user area: size and base of this
// process's mapping, no lock, no callbacks. 2 not in the table, 751 not
// mapped here, else the lookup result.
KelErr ProcShmemGetHeapDesc(const ProcGid* handle, ProcVHeap* out);
// A template of a segment record: zero, size 60, type 10.
void ProcShmemInitParams(ProcShmHdl* rec);

// Process list start: 0 list valid, 751 (re)initialised by this call (the
// caller is the first user), 0xFFFF when it can be neither opened nor created.
KelErr ProcShmemInit();
// Process list stop: unregisters the process, counts module 7 down, writes
// "XXXX" when that was the last user, unmaps. 0, 704 when not started.
KelErr ProcShmemExit();
KelErr ProcShmemModuleUp(std::uint16_t moduleBase);
// 753 counter reached 0, 754 users remain, 0xFFFF bad module or counter 0.
KelErr ProcShmemModuleDown(std::uint16_t moduleBase);
KelErr ProcShmemModuleGet(std::uint16_t moduleBase, std::uint8_t* out);

// The process ids listed in a process list user area (0 when the area is not
// a valid list). Used by the start-up recovery.
std::uint32_t ProcShmemListPids(const std::uint8_t* userArea, std::uint32_t userSize,
                                std::uint32_t pids[PROC_LIST_PID_SLOTS]);
// Sets a segment's attach counter (the u32 before the user area), interlocked.
void ProcShmAttachSet(std::uint8_t* userArea, std::uint32_t value);
// Adds n to it and returns the new value, interlocked.
std::uint32_t ProcShmAttachAdd(std::uint8_t* userArea, std::int32_t n);

// This process's process list user area (null while not started).
std::uint8_t* ProcShmemListArea();
