// Process-shared kernel objects and the per-process handle cache (the "proc"
// module, Kel error base 700).
//
// Locks (robust recursive mutexes), auto-reset events and shared-memory
// segments are named by a 12-byte identity, ProcGid. Each process keeps a
// cache that maps an identity to its own handle of the object, with a
// per-process reference count. Process-local addresses and handles never go
// into shared records: they live in the cache (ProcHandleCacheEntry), and the
// shared record fields that the 32-bit layout reserves for them stay 0.
//
// Shared records are little-endian and used in place in the shared heap.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "kel/base/kel_types.h"

static_assert(std::endian::native == std::endian::little, "shared records are little-endian");

// ---- identity ----------------------------------------------------------------
struct ProcGid {
    std::uint32_t pid;    // process that made the identity
    std::uint32_t tid;    // thread that made it
    std::uint32_t count;  // per-process sequence number
};
static_assert(sizeof(ProcGid) == 12);
static_assert(offsetof(ProcGid, pid) == 0 && offsetof(ProcGid, tid) == 4 && offsetof(ProcGid, count) == 8);

// ---- object kinds --------------------------------------------------------------
constexpr std::uint16_t PROC_TYPE_SHM = 10;
constexpr std::uint16_t PROC_TYPE_LOCK = 11;
constexpr std::uint16_t PROC_TYPE_EVENT = 12;

// Reference counts in shared records are biased: 10 means no reference.
constexpr std::uint32_t PROC_REF_BIAS = 10;

// ---- shared records --------------------------------------------------------------
// Content record of a lock or event entry (32 bytes).
struct ProcHdlStruct {
    std::uint32_t size;       // +0  32 (60 for a ProcShmHdl)
    std::uint32_t refCount;   // +4  all processes, biased by 10
    std::uint16_t type;       // +8  10, 11 or 12
    std::uint16_t reserved;   // +10 0
    std::uint32_t memHdl;     // +12 memory handle of the entry's name text
    ProcGid ID;               // +16 identity of the kernel object, null until assigned
    std::uint8_t localName;   // +28 1 when the entry is process-local
    std::uint8_t reserved2[3];
};
static_assert(sizeof(ProcHdlStruct) == 32);
static_assert(offsetof(ProcHdlStruct, refCount) == 4 && offsetof(ProcHdlStruct, type) == 8 &&
              offsetof(ProcHdlStruct, memHdl) == 12 && offsetof(ProcHdlStruct, ID) == 16 &&
              offsetof(ProcHdlStruct, localName) == 28);

// Content record of a shared-memory entry (60 bytes). +0 to +27 as ProcHdlStruct.
struct ProcShmHdl {
    std::uint32_t size;        // +0  60
    std::uint32_t refCount;    // +4
    std::uint16_t type;        // +8  10
    std::uint16_t reserved;    // +10
    std::uint32_t memHdl;      // +12
    ProcGid ID;                // +16
    std::uint32_t userAddr;    // +28 always 0 here: the address lives in the cache
    std::uint32_t lockMemHdl;  // +32 memory handle of the handle table's lock record (table segment only)
    std::uint32_t userSize;    // +36 user size in bytes (the segment maps 8 more)
    std::uint32_t localFields[5];  // +40..+59 always 0 here: process-local values live in the cache
};
static_assert(sizeof(ProcShmHdl) == 60);
static_assert(offsetof(ProcShmHdl, ID) == 16 && offsetof(ProcShmHdl, userAddr) == 28 &&
              offsetof(ProcShmHdl, lockMemHdl) == 32 && offsetof(ProcShmHdl, userSize) == 36 &&
              offsetof(ProcShmHdl, localFields) == 40);

// Segment header at the start of every mapping (user area at +8).
constexpr std::uint32_t PROC_SHM_HEADER_SIZE = 8;
constexpr std::uint32_t PROC_SHM_HDR_MAPPED_SIZE = 0;  // u32 user size + 8
constexpr std::uint32_t PROC_SHM_HDR_ATTACH = 4;       // u32 attach counter, biased by 10

// ---- process-local cache entry -----------------------------------------------------
// `handle` is the process's object: a kov::ipc::SharedMemory, NamedMutex or
// NamedEvent according to `type`. Once stored in the cache the cache owns it;
// an entry that is not stored is given back with ProcSyncMgrCloseEntry.
struct ProcHandleCacheEntry {
    void* handle = nullptr;
    std::uint16_t type = 0;
    std::uint8_t* userArea = nullptr;  // shared memory: the user area (mapping + 8), else null
    std::uint32_t userSize = 0;        // shared memory: the user size, else 0
};

// ---- result codes (base 700) -----------------------------------------------------
constexpr KelErr PROC_NOT_INIT_E = 704;
constexpr KelErr PROC_MUTEX_E = 708;
constexpr KelErr PROC_SHM_E = 709;
constexpr KelErr PROC_NULL_ARG_E = 719;
constexpr KelErr PROC_SHUTDOWN_E = 748;
constexpr KelErr PROC_EXISTS_E = 750;
constexpr KelErr PROC_NOT_FOUND_E = 751;
constexpr KelErr PROC_EVENT_E = 752;
constexpr KelErr PROC_NO_REFERENCES_ANY_MORE_E = 753;
constexpr KelErr PROC_ERR_OTHER_REFERENCES_EXIST = 754;

// ---- identities ------------------------------------------------------------------
KelErr ProcSyncMgrNewGid(ProcGid* gid);
KelErr ProcGetCurrentProcessId(std::uint32_t* out);
KelErr ProcGetCurrentThreadId(std::uint32_t* out);
void ProcSyncMgrGidClear(ProcGid* gid);
bool ProcSyncMgrGidEqual(const ProcGid* a, const ProcGid* b);
bool ProcSyncMgrGidIsNull(const ProcGid* gid);
// Interlocked fetch-and-add; returns the value before the addition.
std::int32_t ProcAtomicAdd(std::int32_t* counter, std::int32_t n);
// The same on a u32 of a shared record; returns the value after the addition.
std::uint32_t ProcAtomicAddU32(std::uint32_t* counter, std::int32_t n);

// ---- kernel object names ------------------------------------------------------------
// Builds the Windows-form name of an object ("QUARN\SYNCMGR_MUTEX_...",
// "Global\PROC_SHMEM_..._suffix", ...). False when it does not fit.
bool ProcSyncMgrObjName(std::uint16_t type, const ProcGid* gid, bool localName, const char* suffix, char* out,
                        std::size_t outSize);

// ---- creating and opening ----------------------------------------------------------------
KelErr ProcSyncMgrCreateNewSem(ProcHdlStruct* rec, ProcHandleCacheEntry* out);
KelErr ProcSyncMgrCreateNewEvent(ProcHdlStruct* rec, ProcHandleCacheEntry* out);
// Creates the segment of the record's ID and suffix (user size at rec->userSize,
// mapping of user size + 8, header set to size and attach counter 11, user area
// zeroed). When the name exists the existing segment is opened and mapped
// instead (as ProcSyncMgrInternalOpenShmem). 0 or 709.
KelErr ProcSyncMgrCreateNewShmem(ProcShmHdl* rec, const char* suffix, ProcHandleCacheEntry* out);
// Opens and maps an existing segment, adds one to its attach counter and
// writes the mapped size at +0. rec->userSize is set to the creator's size.
// 0 or 709 (also for a segment whose header or size is not sound).
KelErr ProcSyncMgrInternalOpenShmem(ProcShmHdl* rec, const char* suffix, ProcHandleCacheEntry* out);
// Open the lock or event of an identity; the object, or null (the caller owns it).
void* SyncMgrInternalOpenSem(const ProcGid* gid);
void* SyncMgrInternalOpenEvent(const ProcGid* gid, bool localName = false);
// Closes an entry's object that is not stored in the cache.
void ProcSyncMgrCloseEntry(ProcHandleCacheEntry* entry);
// Drops this process's view of a segment entry's user area (the object stays open).
void ProcSyncMgrUnmapEntry(ProcHandleCacheEntry* entry);

// Gives a lock or event record (in the shared heap) its kernel object and caches it.
// 0, 750 (already cached, one more reference), 708, 752 or a lookup error.
KelErr ProcSyncMgrInitObj(ProcHdlStruct* rec);
// Makes an existing object of a shared record usable in this process (type 10:
// rec points at a ProcShmHdl). 0, or 751 when it cannot be opened. `out`
// (may be null) receives the cached entry.
KelErr ProcSyncMgrUseObj(ProcHdlStruct* rec, ProcHandleCacheEntry* out = nullptr);

// ---- the handle cache ------------------------------------------------------------------
KelErr ProcSyncMgrStoreHandle(const ProcGid* gid, const ProcHandleCacheEntry* entry, std::uint32_t* references);
KelErr ProcSyncMgrLookupHandle(const ProcGid* gid, ProcHandleCacheEntry* out);
KelErr ProcSyncMgrGetCacheEntry(const ProcGid* gid, ProcHandleCacheEntry* out, std::uint32_t* references);
// 751 absent, 754 references remain, 753 last reference: handle closed.
KelErr ProcSyncMgrRemoveHandle(const ProcGid* gid);
void ProcSyncMgrDestroyHandleCache();
// Number of identities in the cache (diagnostics and tests).
std::uint32_t ProcSyncMgrCacheSize();

// ---- locking a lock record ------------------------------------------------------------
// Waits without limit; a lock whose owner ended is taken over. 0 or the lookup error.
KelErr ProcSyncMgrInternalLockLock(ProcHdlStruct* rec);
KelErr ProcSyncMgrInternalUnlockLock(ProcHdlStruct* rec);
// Waits for / sets an event record's event (waits: timeoutMs < 0 without limit).
KelErr ProcSyncMgrInternalWaitEvent(ProcHdlStruct* rec, std::int64_t timeoutMs);
KelErr ProcSyncMgrInternalSetEvent(ProcHdlStruct* rec);

// ---- module state --------------------------------------------------------------------
KelErr ProcSyncMgrInternalInit();
KelErr ProcSyncMgrInternalShutdown();
KelErr ProcSyncMgrInternalExit();
bool ProcSyncMgrIsShuttingDown();
