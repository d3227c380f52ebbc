// MEM (base 2300): the Kel memory pools.
//
// All dynamic memory of the Kel libraries comes from pool 1 ("USER_HU")
// through the four calls that carry the caller's source file and line:
// MemAllocDbg, MemCallocDbg, MemFreeDbg and MemFreeSecureDbg (the KEL_MEM_*
// macros fill in file and line). Pool 0 ("USER_HB") is a small managed pool.
//
// A pool runs in one of two modes:
// - heap mode (default): blocks come from the process heap; a 4-byte size word
//   stands directly before the caller's pointer, and pointers are 16-byte aligned;
// - managed mode ("--kel-mem" > 0): a first-fit allocator over one fixed area,
//   with a 60-byte block header (link word and caller positions) in front of
//   each block and a guard word after its data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/base/kel_types.h"

constexpr KelErr MEM_ERR_NOMEM = 2351;       // no free block large enough / heap exhausted
constexpr KelErr MEM_ERR_BADPTR = 2352;      // size 0; bad, odd or already-free pointer
constexpr KelErr MEM_ERR_OUTSIDE = 2353;     // pointer outside the pool's block area
constexpr KelErr MEM_ERR_POOL = 2354;        // pool other than 0 or 1, or invalid descriptor
constexpr KelErr MEM_ERR_MISALIGNED = 2356;  // heap returned a block that is not 4-aligned
constexpr KelErr MEM_ERR_RANGE = 2357;       // pool range too small
constexpr KelErr MEM_ERR_GUARD = 2358;       // guard overwritten on release (block stays allocated)
constexpr KelErr MEM_ERR_GUARD_REPORT = 2359; // guard overwritten, found by the report
constexpr KelErr MEM_ERR_BROKEN = 2383;      // free list or block chain broken

constexpr std::uint16_t MEM_POOL_HB = 0;  // "USER_HB"
constexpr std::uint16_t MEM_POOL_HU = 1;  // "USER_HU", used by every caller of this system
constexpr int MEM_POOL_COUNT = 2;

// Managed block layout (all words 32-bit little-endian; see MemBlkHdr).
constexpr std::uint32_t MEM_HDR_SIZE = 60;      // link word + header; the caller's pointer follows
constexpr std::uint32_t MEM_GUARD = 0xB7D9;     // 16-bit guard value in the block's tail
constexpr std::uint32_t MEM_END_MARK = 0x12345678;
constexpr std::uint32_t MEM_FILE_SIZE = 20;     // source-file fields, the 20th byte always zero
// Heap mode: bytes in front of the caller's pointer (the size word is the last 4 of them).
constexpr std::size_t MEM_HEAP_PREFIX = 16;

// Block header of a managed pool. Link words hold the byte offset of the next
// block's link word from the pool's area start (bit 0 set: this block is free),
// so the 32-bit layout holds on a 64-bit process.
struct MemBlkHdr {
    std::uint32_t link;
    std::uint32_t allocCaller;
    std::uint32_t freeCaller;
    char allocFile[MEM_FILE_SIZE];
    std::uint32_t allocLine;
    char freeFile[MEM_FILE_SIZE];
    std::uint32_t freeLine;
};
static_assert(sizeof(MemBlkHdr) == MEM_HDR_SIZE, "block header is 60 bytes");

// Hooks of a pool (each may be null).
// Notification: after every allocation (1, pointer, rounded size, file base name, line)
// and before every release (0, pointer, data room + 56, file base name, line).
using MemNotifyFn = void (*)(int alloc, void* ptr, std::uint32_t size, const char* file, int line);
// Debug hook: (file, line, operation name, pointer) on every operation.
using MemDebugHookFn = void (*)(const char* file, int line, const char* op, void* ptr);
// Error function: (code, last bad pointer or null, pointer or address of the size, file, line).
using MemFatalFn = void (*)(KelErr code, const void* badPtr, const void* ptr, const char* file, int line);
// Report header: fills text (size bytes including the terminator).
using MemStatHeaderFn = void (*)(char* text, std::size_t size);
// Block description for the report: at most 32 characters about an occupied block's data.
using MemUserInfoFn = void (*)(const void* data, std::uint32_t size, char* text, std::size_t textSize);

// Pool descriptor (read-only view for diagnostics and the service build's
// reallocation helpers). Addresses are those of the running process.
struct MemPool {
    std::uint8_t* areaStart = nullptr;   // start of the pool's range
    std::uint8_t* firstHdr = nullptr;    // area start rounded up to 4 (the anchor)
    std::uint8_t* areaEnd = nullptr;     // end of the range
    std::uint8_t* lastWord = nullptr;    // (end - 1) rounded down to 4, holds the end mark
    std::uint16_t heapMode = 1;          // set: served by the process heap
    std::uint16_t heapStat = 0;          // pool 0's descriptor: heap statistics for pool 1
    std::uint32_t used = 0;
    std::uint32_t maxUsed = 0;
    std::uint32_t allTimeMax = 0;
    std::int64_t allTimeMaxSecs = 0;     // UTC seconds of the all-time maximum
    const void* lastBadPtr = nullptr;
    std::uint32_t lastBadHdr = 0;
    std::uint32_t check1 = 0;            // sum of the four address words (mod 2^32)
    std::uint32_t check2 = 0;            // 4 x start + 3 x first + 2 x end + last (mod 2^32)
    MemNotifyFn notify = nullptr;
    MemDebugHookFn debugHook = nullptr;
    MemFatalFn fatal = nullptr;
    MemStatHeaderFn statHeader = nullptr;
    MemUserInfoFn userInfo = nullptr;
};

// Heap statistics (heap mode with "--kel-mem-stat" non-zero).
struct MemHeapStat {
    std::uint64_t total = 0;           // bytes currently allocated (rounded sizes)
    std::uint64_t peak = 0;
    std::int64_t peakSecs = 0;         // local seconds when the peak was reached
    std::uint64_t available = 0;       // available-bytes counter
    std::uint64_t available2 = 0;      // second free counter
    std::uintptr_t lowest = 0;         // lowest block address seen (0: none yet)
    std::uintptr_t highestEnd = 0;     // highest block end seen
    std::uint32_t allocs = 0;
    std::uint32_t frees = 0;
};

// --- allocation ---
KelErr MemAllocDbg(std::uint16_t pool, std::size_t size, void** out, const char* file, int line);
KelErr MemCallocDbg(std::uint16_t pool, std::size_t size, void** out, const char* file, int line);
KelErr MemFreeDbg(std::uint16_t pool, void* ptr, const char* file, int line);
// Frees *ptrVar and, on success, sets *ptrVar to null (both modes).
KelErr MemFreeSecureDbg(std::uint16_t pool, void** ptrVar, const char* file, int line);

// Heap-mode operations (pools kept outside Kel management).
KelErr MemAlloc(std::size_t size, void** out);
KelErr MemFree(void* ptr);

// Typed helpers: KEL_MEM_ALLOC(MEM_POOL_HU, n, &p) with any pointer type for p.
template <class T>
inline KelErr MemAllocT(std::uint16_t pool, std::size_t size, T** out, const char* file, int line) {
    void* p = nullptr;
    KelErr e = MemAllocDbg(pool, size, &p, file, line);
    *out = static_cast<T*>(p);
    return e;
}
template <class T>
inline KelErr MemCallocT(std::uint16_t pool, std::size_t size, T** out, const char* file, int line) {
    void* p = nullptr;
    KelErr e = MemCallocDbg(pool, size, &p, file, line);
    *out = static_cast<T*>(p);
    return e;
}
template <class T>
inline KelErr MemFreeSecureT(std::uint16_t pool, T** ptrVar, const char* file, int line) {
    void* p = const_cast<void*>(static_cast<const void*>(*ptrVar));
    KelErr e = MemFreeSecureDbg(pool, &p, file, line);
    *ptrVar = static_cast<T*>(p);
    return e;
}
#define KEL_MEM_ALLOC(pool, size, out) MemAllocT((pool), (size), (out), __FILE__, __LINE__)
#define KEL_MEM_CALLOC(pool, size, out) MemCallocT((pool), (size), (out), __FILE__, __LINE__)
#define KEL_MEM_FREE(pool, ptr) MemFreeDbg((pool), (ptr), __FILE__, __LINE__)
#define KEL_MEM_FREE_SECURE(pool, ptrVar) MemFreeSecureT((pool), (ptrVar), __FILE__, __LINE__)

// --- pools ---
// 0 for pools 0 and 1, 2354 for any other number.
KelErr MemPoolCheck(std::uint16_t pool);
// Takes / gives back the pool's lock (a failure is logged).
KelErr MemPoolLock(std::uint16_t pool);
KelErr MemPoolUnlock(std::uint16_t pool);
// Makes the pool managed over [start, end); 2357 when the range is too small.
KelErr MemPoolInit(std::uint16_t pool, void* start, void* end);
// Puts the pool into heap mode (stat: keep heap statistics).
KelErr MemPoolHeapSet(std::uint16_t pool, int stat);
// The pool's descriptor, or null for a bad pool number.
const MemPool* MemPoolGet(std::uint16_t pool);
// A copy of the heap statistics.
MemHeapStat MemHeapStatGet();

// --- hooks (all but the debug hook only in managed mode) ---
KelErr MemNotifyFnSet(std::uint16_t pool, MemNotifyFn fn);
KelErr MemDebugHookSet(std::uint16_t pool, MemDebugHookFn fn);
KelErr MemFatalFnSet(std::uint16_t pool, MemFatalFn fn);
KelErr MemStatHeaderFnSet(std::uint16_t pool, MemStatHeaderFn fn);
KelErr MemUserInfoFnSet(std::uint16_t pool, MemUserInfoFn fn);

// --- report ---
// Writes the statistics report "user_hb0.csv" / "user_hu0.csv" in the
// diagnostics folder (3 generations); does nothing in heap mode.
KelErr MemStatWrite(std::uint16_t pool);
// Error function used with "--kel-mem-trace": traces and writes pool 1's report.
void MemFatalReport(KelErr code, const void* badPtr, const void* ptr, const char* file, int line);

// --- manager ---
KelErr MemCreate();  // MEM manager init
KelErr MemExit();    // MEM manager exit
