// The non-persistent key/value store: text values under text keys, living as
// long as one process of the system runs.
//
// Key = "0x%8.8lx" of the module base / 100, then prefix and name. The shared
// table lives in the heap of the segment "Korvane_KEL_NPersMgr", guarded by
// the named lock "PROC_NPERS_SHM_LOCK". Layout (little-endian):
//   memory handle 12: 2000 bytes, 500 u32 chain heads of which slots k*100
//                     (k = hash mod 5) are used
//   entry (24 bytes): +0 next, +4 previous, +8 key block, +12 u16 key size,
//                     +14 u16 flag 1, +16 value block, +20 u16 value size
//   key and value blocks: the texts with their NUL
// A private table per process holds entries that only the process needs.
// Every handle and size read from the shared table is checked; a chain that
// leaves the heap or loops ends the operation with 0xFFFF.
#pragma once

#include <cstdint>

#include "kel/base/kel_types.h"
#include "quarn/proc/proc_heap.h"

constexpr const char* PROC_NPERS_SHM_NAME = "Korvane_KEL_NPersMgr";
constexpr const char* PROC_NPERS_LOCK_NAME = "PROC_NPERS_SHM_LOCK";
constexpr std::uint32_t PROC_NPERS_DEFAULT_KBYTES = 100;
constexpr ProcMemHdl PROC_NPERS_SLOTS_HDL = 12;
constexpr std::uint32_t PROC_NPERS_SLOT_COUNT = 500;
constexpr std::uint32_t PROC_NPERS_CHAINS = 5;
constexpr std::uint32_t PROC_NPERS_ENTRY_SIZE = 24;
constexpr std::uint32_t PROC_NPERS_WORK_KEY = 128;
// Entry fields (byte offsets).
constexpr std::uint32_t PROC_NPERS_E_NEXT = 0;
constexpr std::uint32_t PROC_NPERS_E_PREV = 4;
constexpr std::uint32_t PROC_NPERS_E_KEY = 8;
constexpr std::uint32_t PROC_NPERS_E_KEY_SIZE = 12;   // u16
constexpr std::uint32_t PROC_NPERS_E_FLAG = 14;       // u16
constexpr std::uint32_t PROC_NPERS_E_VALUE = 16;
constexpr std::uint32_t PROC_NPERS_E_VALUE_SIZE = 20; // u16
static_assert(PROC_NPERS_E_VALUE_SIZE + 2 + 2 == PROC_NPERS_ENTRY_SIZE, "entry ends with 2 reserved bytes");
static_assert(PROC_NPERS_SLOT_COUNT * 4 == 2000 && 4 * 100 * (PROC_NPERS_CHAINS - 1) < PROC_NPERS_SLOT_COUNT * 4,
              "chain slots k * 100 lie in the 2000-byte slot block");

constexpr KelErr PROC_NPERS_NOT_FOUND = 751;
constexpr KelErr PROC_NPERS_DELETED = 754;
constexpr KelErr PROC_NPERS_ERR = 0xFFFF;

// The hash of a key (0 to 0x3FFFFFFF); its chain is hash mod 5.
std::uint32_t ProcNPersHash(const char* key);

// shared 1: the shared table, else the private one.
KelErr ProcNPersPut(std::uint16_t moduleBase, const char* prefix, const char* name, const char* value, int shared);
KelErr ProcNPersDelete(std::uint16_t moduleBase, const char* prefix, const char* name, int shared);
// Lists shared entries in table order: start with an empty buffer and call
// again with the returned text until 751. The buffer receives the key's part
// after module text + prefix + name, its NUL, then the value and its NUL.
KelErr ProcNPersGetNext(std::uint16_t moduleBase, const char* prefix, const char* name, std::uint32_t ignored1,
                        char* buffer, std::uint32_t capacity, int shared, std::uint32_t ignored2);
// which 2 or 3: shared entries, 1 or 3: private ones. 754 when anything went, else 0.
KelErr ProcNPersDeleteModule(std::uint16_t moduleBase, int which);
// The search behind listing (exact 0): first entry whose key begins with
// `searchKey`, after the entry whose key is the buffer's text when next is 1.
KelErr ProcNPersFind(const char* searchKey, ProcMemHdl* entry, int next, int exact, ProcVHeap* heap, char* buffer,
                     std::uint32_t capacity);
KelErr ProcNPersFindLocal(const char* searchKey, int next, int exact, char* buffer, std::uint32_t capacity);

// Start and stop (called by the module start): 0 or 750, or an error.
KelErr ProcNPersInit(int first);
KelErr ProcNPersExit(int last);

// Uses a heap over memory the caller provides instead of the shared segment
// (no lock is taken); format 1 formats it as the first process does. For
// tools and tests; null detaches.
KelErr ProcNPersAttachHeap(ProcVHeap* heap, int format);
