// Context stacks: every thread of every process may own a small stack of
// context entries in the shared segment "Korvane_KEL_Proc_Stacks", guarded by
// the named lock "PROC_STACKS_SHM_LOCK". Layout in the segment's heap
// (little-endian):
//   memory handle 12: u32 = 28, a reserved block of 12004 bytes
//   memory handle 20: u32 = 12036, the thread index
//   thread index (12004 bytes): 1000 slots {+0 u32 stack record, +4 u32 pid,
//                 +8 u32 tid} sorted by pid then tid; u32 used slots at +12000
//   stack record (20 + 20 * capacity): +0 pid, +4 tid, +8 capacity,
//                 +12 entries, +16 mode 2; entry i (1..capacity) at +20*i
//   entry (20 bytes): +0 u32 B, +4 u16 C, +8 u32 data block, +12 u32 data
//                 length, +16 u16 A
// Every handle, count and capacity read from the segment is checked first.
#pragma once

#include <cstdint>

#include "kel/base/kel_types.h"
#include "quarn/proc/proc_heap.h"

constexpr const char* PROC_STACKS_SHM_NAME = "Korvane_KEL_Proc_Stacks";
constexpr const char* PROC_STACKS_LOCK_NAME = "PROC_STACKS_SHM_LOCK";
constexpr std::uint32_t PROC_STACKS_MIN_KBYTES = 40;
constexpr std::uint32_t PROC_STACK_INDEX_SLOTS = 1000;
constexpr std::uint32_t PROC_STACK_INDEX_SIZE = 12004;
constexpr std::uint32_t PROC_STACK_INDEX_COUNT_OFF = 12000;
constexpr ProcMemHdl PROC_STACK_RESERVED_WORD_HDL = 12;
constexpr ProcMemHdl PROC_STACK_INDEX_WORD_HDL = 20;
constexpr ProcMemHdl PROC_STACK_RESERVED_HDL = 28;
constexpr ProcMemHdl PROC_STACK_INDEX_HDL = 12036;
constexpr std::uint32_t PROC_STACK_ENTRY_SIZE = 20;
constexpr std::uint32_t PROC_STACK_SLOT_SIZE = 12;
constexpr std::uint32_t PROC_STACK_RECORD_HEAD = 20;
// Slot fields.
constexpr std::uint32_t PROC_STACK_S_RECORD = 0;
constexpr std::uint32_t PROC_STACK_S_PID = 4;
constexpr std::uint32_t PROC_STACK_S_TID = 8;
// Stack record fields.
constexpr std::uint32_t PROC_STACK_R_PID = 0;
constexpr std::uint32_t PROC_STACK_R_TID = 4;
constexpr std::uint32_t PROC_STACK_R_CAPACITY = 8;
constexpr std::uint32_t PROC_STACK_R_COUNT = 12;
constexpr std::uint32_t PROC_STACK_R_MODE = 16;
// Entry fields.
constexpr std::uint32_t PROC_STACK_E_B = 0;
constexpr std::uint32_t PROC_STACK_E_C = 4;       // u16
constexpr std::uint32_t PROC_STACK_E_DATA = 8;
constexpr std::uint32_t PROC_STACK_E_LENGTH = 12;
constexpr std::uint32_t PROC_STACK_E_A = 16;      // u16
static_assert(PROC_STACK_INDEX_SIZE == PROC_STACK_INDEX_SLOTS * PROC_STACK_SLOT_SIZE + 4 &&
              PROC_STACK_INDEX_COUNT_OFF == PROC_STACK_INDEX_SLOTS * PROC_STACK_SLOT_SIZE);
static_assert(PROC_STACK_RESERVED_HDL == PROC_STACK_INDEX_WORD_HDL + 4 + 4 &&
              PROC_STACK_INDEX_HDL == PROC_STACK_RESERVED_HDL + PROC_STACK_INDEX_SIZE + 4,
              "the first four blocks of a fresh heap follow each other");

constexpr KelErr PROC_STACK_ERR = 0xFFFF;

KelErr ProcContextStackCreate(std::uint32_t capacity);
KelErr ProcContextStackPush(std::uint16_t a, std::uint32_t b, std::uint16_t c, std::uint16_t length, const void* data);
KelErr ProcContextStackGetTop(std::uint16_t* a);
KelErr ProcContextStackGetCount(std::uint32_t* out);
KelErr ProcContextStackGetEntry(std::uint32_t index, std::uint16_t* a, std::uint32_t* b, std::uint16_t* c,
                                std::uint16_t* length, void* buffer);
KelErr ProcContextStackHasInRange(std::uint16_t high, std::uint16_t low);
KelErr ProcContextStackRemoveThread();

// Start and stop (called by the module start).
KelErr ProcContextStackInit(int first);
KelErr ProcContextStackExit(int last);

// The calling thread's trace level: A of its top entry, 0 without a stack or
// entry. Never traces and never recurses (safe as the proc trace gate).
int ProcContextStackTraceLevel();

// ---- the thread index (under the store lock) -----------------------------
// Binary search: found 1 and the slot, or found 0 and the slot where the pair
// belongs. 0, or 0xFFFF when the index is not sound.
KelErr ProcContextStackIndexFind(std::uint32_t pid, std::uint32_t tid, std::uint32_t* slot, int* found);
// Inserts a slot (0xFFFF when all 1000 are used or the pair is there).
KelErr ProcContextStackIndexInsert(std::uint32_t pid, std::uint32_t tid, ProcMemHdl record);
KelErr ProcContextStackIndexRemove(std::uint32_t slot);
KelErr ProcContextStackIndexCount(std::uint32_t* out);

// Uses a heap over memory the caller provides instead of the shared segment
// (no lock; the calling thread's ids as ProcGetCurrentProcessId/ThreadId give
// them); format 1 formats it as the first process does. For tools and tests;
// null detaches.
KelErr ProcContextStackAttachHeap(ProcVHeap* heap, int format);
