// MEM additions of the service build: reallocation and sizes of pool blocks.
//
// Managed pools: the caller's pointer p lies MEM_HDR_SIZE bytes behind its
// block's link word (the byte offset of the next block's link word from the
// area start, bit 0 set while the block is free); the header starts 4 bytes
// behind the link word. Heap mode: the rounded size is the word right before
// the pointer.
#include "kel/mem/mem_service.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kel/log/log.h"
#include "kel/mem/mem_internal.h"
#include "kel/uhr/uhr.h"
#include "platform/bytes/bytes.h"

// The heap statistics kept by the pools (mem.cpp); changed only under pool 1's lock.
using kov::bytes::LoadLe16;
using kov::bytes::LoadLe32;
using kov::bytes::StoreLe32;

namespace mem_pool {
extern MemHeapStat g_heap;
}

namespace mem_service {
namespace {

constexpr std::uint32_t kFreeBit = 1;
constexpr std::uint32_t kAnchorSize = 8;        // first block and free-list head
constexpr std::uint32_t kLinkSize = 4;
constexpr std::uint32_t kMinBlock = MEM_BLOCK_OVERHEAD + 4;  // header, 4 data bytes, tail

std::uint32_t Round4(std::size_t size) {
    return static_cast<std::uint32_t>(size == 0 ? 4 : (size + 3) & ~static_cast<std::size_t>(3));
}

bool HeapStatistics() { return MemPoolGet(MEM_POOL_HB)->heapStat != 0; }

bool Managed(const MemPool& d) { return d.heapMode == 0 && d.areaStart != nullptr && d.firstHdr != nullptr; }

// Where a caller's pointer of a managed pool may lie.
bool InPool(const MemPool& d, const std::uint8_t* p) {
    return p >= d.firstHdr + kAnchorSize + MEM_HDR_SIZE && p <= d.lastWord - 4;
}

// Block size of a caller's pointer already found in the pool; 0 when none.
std::uint32_t BlockOf(std::uint16_t pool, const std::uint8_t* p) {
    return MemBlockSizeGet(pool, p - (MEM_HDR_SIZE - kLinkSize));
}

}  // namespace
}  // namespace mem_service

using namespace mem_service;

std::uint32_t MemBlockSizeGet(std::uint16_t pool, const void* header) {
    const MemPool* d = MemPoolGet(pool);
    if (d == nullptr || !Managed(*d) || header == nullptr) return 0;
    const auto* h = static_cast<const std::uint8_t*>(header);
    const std::uint8_t* linkWord = h - kLinkSize;
    if (linkWord < d->firstHdr + kAnchorSize || h > d->lastWord) return 0;
    const std::uint32_t link = LoadLe32(linkWord);
    if ((link & kFreeBit) != 0) return 0;
    const std::uint8_t* next = d->areaStart + link;
    if (next < d->firstHdr + kAnchorSize + kLinkSize || next > d->lastWord || next <= h) return 0;
    return static_cast<std::uint32_t>(next - h);
}

KelErr MemSizeGet(std::uint16_t pool, const void* ptr, std::uint32_t* size) {
    if (MemPoolCheck(pool) != 0) return MEM_ERR_POOL;
    const MemPool& d = *MemPoolGet(pool);
    if (d.heapMode != 0) return MemHeapSizeGet(ptr, size);
    const auto* p = static_cast<const std::uint8_t*>(ptr);
    if ((reinterpret_cast<std::uintptr_t>(p) & 1) != 0) return MEM_ERR_BADPTR;
    if (!Managed(d) || !InPool(d, p)) return MEM_ERR_OUTSIDE;
    const std::uint32_t s = BlockOf(pool, p);
    if (s < kMinBlock || size == nullptr) return MEM_ERR_BADPTR;
    *size = s - MEM_BLOCK_OVERHEAD;
    const std::uint8_t* header = p - (MEM_HDR_SIZE - kLinkSize);
    if (LoadLe16(header + s - 2) != MEM_GUARD) {
        char text[40];
        std::snprintf(text, sizeof text, "b=0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(header));
        LogErrEx(MEM_ERR_GUARD, 4, nullptr, text, __FILE__, __LINE__);
        if (d.fatal != nullptr) d.fatal(MEM_ERR_GUARD, header, header + s, __FILE__, __LINE__);
        return MEM_ERR_GUARD;
    }
    return 0;
}

KelErr MemReallocDbg(std::uint16_t pool, std::size_t newSize, void* ptr, void** out, const char* file, int line) {
    if (MemPoolCheck(pool) != 0) return MEM_ERR_POOL;
    if (out == nullptr) return MEM_ERR_BADPTR;
    const MemPool& d = *MemPoolGet(pool);
    if (d.heapMode != 0) return MemRealloc(newSize, ptr, out);
    auto* p = static_cast<std::uint8_t*>(ptr);
    if (!Managed(d) || !InPool(d, p)) return MEM_ERR_OUTSIDE;
    if ((reinterpret_cast<std::uintptr_t>(p) & 1) != 0) return MEM_ERR_BADPTR;
    const std::uint32_t s = BlockOf(pool, p);
    if (s < kMinBlock) return MEM_ERR_BADPTR;
    void* fresh = nullptr;
    const KelErr e = MemAllocDbg(pool, newSize, &fresh, file, line);
    if (e != 0) return e;
    std::memcpy(fresh, p, std::min<std::size_t>(newSize, s - MEM_BLOCK_OVERHEAD));
    // The new block is valid whatever the release of the old one gives.
    if (const KelErr fe = MemFreeDbg(pool, p, file, line); fe != 0) LogErrEx(fe, 4, nullptr, nullptr, file, line);
    *out = fresh;
    return 0;
}

KelErr MemRealloc(std::size_t newSize, void* ptr, void** out) {
    if (out == nullptr) return MEM_ERR_BADPTR;
    *out = nullptr;
    if (newSize == 0 || ptr == nullptr) return MEM_ERR_BADPTR;
    const auto p = reinterpret_cast<std::uintptr_t>(ptr);
    if ((p & (MEM_HEAP_PREFIX - 1)) != 0) return MEM_ERR_BADPTR;
    if (newSize > 0xFFFFFFF0u) return MEM_ERR_NOMEM;
    const std::uint32_t rounded = Round4(newSize);
    auto* block = static_cast<std::uint8_t*>(ptr) - MEM_HEAP_PREFIX;
    const bool statistics = HeapStatistics();
    std::uint8_t* grown = nullptr;
    {
        mem_lock::Guard guard(mem_lock::PoolLock(MEM_POOL_HU));
        MemHeapStat& st = mem_pool::g_heap;
        if (statistics && (reinterpret_cast<std::uintptr_t>(block) < st.lowest || p >= st.highestEnd))
            return MEM_ERR_BADPTR;
        const std::uint32_t old = LoadLe32(block + MEM_HEAP_PREFIX - 4);
        grown = static_cast<std::uint8_t*>(std::realloc(block, MEM_HEAP_PREFIX + rounded));
        if (grown == nullptr) return MEM_ERR_NOMEM;
        if (statistics) {
            if (rounded >= old) {
                const std::uint64_t more = rounded - old;
                st.total += more;
                st.available -= std::min(st.available, more);
                st.available2 -= std::min(st.available2, more);
            } else {
                const std::uint64_t less = old - rounded;
                st.total -= std::min(st.total, less);
                st.available += less;
                st.available2 += less;
            }
            if (st.total > st.peak) {
                st.peak = st.total;
                std::int32_t now = 0;
                UhrSecsGet(&now);
                st.peakSecs = now;
            }
            const auto start = reinterpret_cast<std::uintptr_t>(grown);
            if (st.lowest == 0 || start < st.lowest) st.lowest = start;
            st.highestEnd = std::max<std::uintptr_t>(st.highestEnd, start + MEM_HEAP_PREFIX + rounded);
        }
        StoreLe32(grown + MEM_HEAP_PREFIX - 4, rounded);
    }
    if (auto hook = MemPoolGet(MEM_POOL_HU)->debugHook) hook(__FILE__, __LINE__, "MemRealloc", grown + MEM_HEAP_PREFIX);
    *out = grown + MEM_HEAP_PREFIX;
    return 0;
}

KelErr MemHeapSizeGet(const void* ptr, std::uint32_t* size) {
    const auto p = reinterpret_cast<std::uintptr_t>(ptr);
    if (ptr == nullptr || size == nullptr || (p & (MEM_HEAP_PREFIX - 1)) != 0) return MEM_ERR_BADPTR;
    // The bounds are known only while the statistics are kept.
    if (HeapStatistics()) {
        const MemHeapStat st = MemHeapStatGet();
        if (p - MEM_HEAP_PREFIX < st.lowest || p >= st.highestEnd) return MEM_ERR_BADPTR;
    }
    *size = LoadLe32(static_cast<const std::uint8_t*>(ptr) - 4);
    return 0;
}
