// MEM: the two Kel memory pools in heap mode and in managed mode.
//
// Managed area: anchor (2 words: first block, free-list head), then blocks of
// [MemBlkHdr][data][tail: task id (16 bit), guard 0xB7D9 (16 bit)], and the end
// mark 0x12345678 in the last word. Link words and free-list links are byte
// offsets from the area start; the free list runs through the first data word
// of each free block, ordered by address, and ends with 0x12345678.
#include "kel/mem/mem.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kel/base/kel_base.h"
#include "kel/log/log.h"
#include "kel/mem/mem_internal.h"
#include "kel/sys/sys.h"
#include "kel/tas/tas.h"
#include "kel/trace/trace.h"
#include "kel/uhr/uhr.h"
#include "platform/bytes/bytes.h"
#include "platform/clock/clock.h"

using kov::bytes::LoadLe16;
using kov::bytes::LoadLe32;
using kov::bytes::StoreLe16;
using kov::bytes::StoreLe32;

namespace mem_pool {

// Block offsets are multiples of 4 when the area start is 4-aligned, which leaves bit 0 of a link
// word free for this flag; mask it off before using the word as an offset.
constexpr std::uint32_t kFreeBit = 1;
constexpr std::uint32_t kAnchorSize = 8;
// 8 + 60 + 4 = 72.
constexpr std::uint32_t kFreshUsed = 72;           // anchor + first header + end mark
// With at least 120 bytes left over, the new free block gets its 60-byte header and still has 60
// bytes or more of room.
constexpr std::uint32_t kSplitMin = 120;           // room left over that makes a split worth it
constexpr std::size_t kFixedAreaSize = 192;
constexpr std::size_t kDefaultHuSize = 4096000;
constexpr std::uint32_t kDefaultHeapAvailable = 0x400000;
const char* const kPoolNames[MEM_POOL_COUNT] = {"USER_HB", "USER_HU"};

// The pools' locks live in mem_lock (PoolLock), so that they exist before
// any static constructor of another file allocates.
struct PoolState {
    // BlkAlloc and BlkFree get the pool number by subtracting MemPool pointers, which counts right
    // only while this struct is exactly as large as MemPool. A second member would break that.
    MemPool desc;
};

PoolState g_pools[MEM_POOL_COUNT];
// Guarded by pool 1's lock, which MemAlloc, MemFree and MemHeapStatGet take around their access.
MemHeapStat g_heap;
bool g_nomemReported = false;
alignas(16) std::uint8_t g_fixedArea[kFixedAreaSize];
std::uint8_t* g_managedArea = nullptr;  // allocated at start when "--kel-mem" > 0

// Remembered last operation (for diagnostics).
struct LastOp {
    int pool;
    // After an allocation this is the size as requested; after a release it is the block's room,
    // which includes the 4-byte tail.
    std::size_t size;
    const void* ptr;
    int alloc;
} g_lastOp{};

// Offsets fit into 32 bits and cannot collide with the end mark, because MemPoolInit refuses areas
// of MEM_END_MARK bytes or more.
std::uint32_t Off(const MemPool& d, const void* p) {
    return static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(p) - d.areaStart);
}
std::uint8_t* At(const MemPool& d, std::uint32_t off) { return d.areaStart + off; }

// Sizes go up to the next multiple of 4: 0 gives 4, 5 gives 8, 8 stays 8. Callers must refuse
// sizes above 0xFFFFFFF0 first, or the cast to 32 bits could cut the result.
std::uint32_t Round4(std::size_t size) {
    const std::size_t s = size == 0 ? 4 : (size + 3) & ~static_cast<std::size_t>(3);
    return static_cast<std::uint32_t>(s);
}

// Returns a pointer into the given string, not a copy, so the result lives as long as the
// argument. Both slash kinds count as separators, and null gives an empty string.
const char* BaseName(const char* file) {
    if (file == nullptr) return "";
    const char* base = file;
    for (const char* p = file; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

// Names longer than 19 characters are cut; the memset keeps the 20th byte zero, since strncpy adds
// no terminator when it cuts.
void FileFieldSet(char* field, const char* file) {
    std::memset(field, 0, MEM_FILE_SIZE);
    std::strncpy(field, BaseName(file), MEM_FILE_SIZE - 1);
}
// Spaces stand for "no position recorded"; FreeCommon tests the first character to see whether the
// field may be filled.
void FileFieldBlank(char* field) {
    std::memset(field, ' ', MEM_FILE_SIZE - 1);
    field[MEM_FILE_SIZE - 1] = '\0';
}

// The different weights in check2 catch what a plain sum misses: swapping the start and end
// addresses leaves check1 unchanged but moves check2 by twice their distance. Counters and hooks
// are not covered, so they may change without a new call.
void CheckWordsSet(MemPool& d) {
    const auto a = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(d.areaStart));
    const auto f = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(d.firstHdr));
    const auto e = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(d.areaEnd));
    const auto l = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(d.lastWord));
    d.check1 = a + f + e + l;
    d.check2 = 4 * a + 3 * f + 2 * e + l;
}

// Recomputes both sums on a copy and compares. Zero check words mean the pool is not set up as a
// managed one; MemPoolHeapSet puts them back to zero.
bool DescValid(const MemPool& d) {
    if (d.check1 == 0 || d.check2 == 0) return false;
    MemPool copy = d;
    CheckWordsSet(copy);
    return copy.check1 == d.check1 && copy.check2 == d.check2;
}

bool PoolOk(std::uint16_t pool) { return pool < MEM_POOL_COUNT; }

// Yields 0xFFFF in the block tail when the task id cannot be obtained.
std::uint16_t TaskId() {
    std::int16_t id = -1;
    if (TasTidGet(&id) != 0) id = -1;
    return static_cast<std::uint16_t>(id);
}

// Keeps the low 32 bits of the return address, because the header field is 32 bits wide even in a
// 64-bit process.
std::uint32_t CallerWord(const void* ret) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(ret));
}

void LogFailure(KelErr code, const char* file, int line) { LogErrEx(code, 4, nullptr, nullptr, file, line); }

// Allocation from the free list (pool lock held). h = rounded size + tail.
KelErr BlkAlloc(MemPool& d, std::size_t size, void** out) {
    const std::uint32_t rounded = Round4(size);
    const std::uint32_t h = rounded + 4;
    // First fit: the walk below takes the first free block whose room holds the rounded data plus
    // the 4-byte tail. A request of 10 bytes becomes rounded 12 and h 16.
    const std::uint64_t room = static_cast<std::uint64_t>(d.lastWord - d.firstHdr);
    // Turns down hopeless requests without walking the list. The min keeps the subtraction from
    // wrapping below zero if used exceeds the room.
    if (static_cast<std::uint64_t>(size) + 4 > room - std::min<std::uint64_t>(room, d.used)) return MEM_ERR_NOMEM;
    const std::uint32_t firstBlk = Off(d, d.firstHdr) + kAnchorSize;
    const std::uint32_t lastOff = Off(d, d.lastWord);
    std::uint8_t* prevLink = d.firstHdr + 4;  // the word that points at the current entry
    std::uint32_t cur = LoadLe32(prevLink);
    std::uint32_t steps = 0;
    while (cur != MEM_END_MARK) {
        // Each entry is checked before it is followed, so a damaged list gives an error instead of
        // a wild read. The step limit ends a circular list: blocks take at least a 60-byte header,
        // so an area with lastOff 5996 allows 100 steps.
        if (cur == 0 || (cur & 3) != 0 || cur < firstBlk + MEM_HDR_SIZE || cur + 4 > lastOff ||
            ++steps > (lastOff / MEM_HDR_SIZE) + 1)
            return MEM_ERR_BROKEN;
        std::uint8_t* blk = At(d, cur - MEM_HDR_SIZE);
        const std::uint32_t link = LoadLe32(blk);
        const std::uint32_t next = link & ~kFreeBit;
        if ((link & kFreeBit) == 0 || next <= cur || next > lastOff) return MEM_ERR_BROKEN;
        // Room from the first data byte to the next link word, tail included. In a fresh 1000-byte
        // aligned area the free entry is at 68 and the end mark at 996, so r is 928.
        const std::uint32_t r = next - cur;
        if (r < h) {
            prevLink = At(d, cur);
            cur = LoadLe32(prevLink);
            continue;
        }
        // With h 16, a room of 132 is handed out whole, while 136 is split. The surplus of a whole
        // block is charged to used as well.
        if (r < h + kSplitMin) {
            StoreLe32(blk, next);                       // taken whole: clear the free bit
            StoreLe32(prevLink, LoadLe32(At(d, cur)));  // unlink
            d.used += r;
        } else {
            // Continuing with r 928 and h 16: the split lies at 84, the new free entry at 144, and
            // used grows by 16 + 60 from 72 to 148.
            const std::uint32_t split = cur + h;  // new free block's link word
            std::uint8_t* nb = At(d, split);
            auto* nh = reinterpret_cast<MemBlkHdr*>(nb);
            // The rest inherits the old end of the block. It must be complete, list link included,
            // before prevLink is pointed at it.
            StoreLe32(nb, link | kFreeBit);
            StoreLe32(nb + offsetof(MemBlkHdr, allocCaller), 0);
            StoreLe32(nb + offsetof(MemBlkHdr, freeCaller), 0);
            FileFieldBlank(nh->allocFile);
            StoreLe32(nb + offsetof(MemBlkHdr, allocLine), 0);
            FileFieldBlank(nh->freeFile);
            StoreLe32(nb + offsetof(MemBlkHdr, freeLine), 0);
            StoreLe32(nb + MEM_HDR_SIZE, LoadLe32(At(d, cur)));  // takes over the free-list link
            StoreLe32(blk, split);
            // The new entry takes the old one's place between the same neighbours, so the list
            // stays in address order without a search.
            StoreLe32(prevLink, split + MEM_HDR_SIZE);
            d.used += h + MEM_HDR_SIZE;
        }
        if (d.used > d.maxUsed) d.maxUsed = d.used;
        if (d.used > d.allTimeMax) {
            d.allTimeMax = d.used;
            std::int32_t now = 0;
            UhrUtcSecsGet(&now);
            d.allTimeMaxSecs = now;
        }
        // Read again because the split has moved the block's end. The tail fills the last 4 bytes
        // before the next link word (80 to 83 in the example), so in a block taken whole there can
        // be slack between the caller's data and the guard.
        const std::uint32_t end = LoadLe32(blk) & ~kFreeBit;
        if (end > lastOff) return MEM_ERR_BROKEN;
        StoreLe16(At(d, end - 4), TaskId());
        StoreLe16(At(d, end - 2), static_cast<std::uint16_t>(MEM_GUARD));
        *out = At(d, cur);
        g_lastOp = {static_cast<int>(&d - &g_pools[0].desc), size, *out, 1};
        return 0;
    }
    return MEM_ERR_NOMEM;
}

// Covers the header and the free-list link behind it. FreeCommon relies on the resulting link
// value 0xFFFFFFFF to tell that a header was absorbed.
void FillDropped(std::uint8_t* hdr) { std::memset(hdr, 0xFF, MEM_HDR_SIZE + 4); }

// Release into the address-ordered free list (pool lock held).
KelErr BlkFree(MemPool& d, void* ptr, const char* file, int line) {
    const auto p = reinterpret_cast<std::uintptr_t>(ptr);
    if ((p & 3) != 0) return MEM_ERR_BADPTR;
    const std::uint32_t cur = Off(d, ptr);
    // Cannot wrap below zero as long as the caller has checked that ptr is at least 68 bytes
    // behind firstHdr, as FreeCommon does.
    const std::uint32_t blkOff = cur - MEM_HDR_SIZE;
    const std::uint32_t firstBlk = Off(d, d.firstHdr) + kAnchorSize;
    const std::uint32_t lastOff = Off(d, d.lastWord);
    std::uint8_t* blk = At(d, blkOff);
    const std::uint32_t link = LoadLe32(blk);
    // A set free bit means the block was already released. The smallest block has 4 data bytes and
    // a 4-byte tail, hence the distance of 8 between data start and next link word.
    if (blkOff < firstBlk || (link & kFreeBit) != 0 || link < firstBlk + MEM_HDR_SIZE + 8 || link > lastOff ||
        link < cur + 8)
        return MEM_ERR_BADPTR;
    // Tested before anything is changed, so a block with a damaged tail stays allocated and the
    // list remains as it was.
    if (LoadLe16(At(d, link - 2)) != MEM_GUARD) {
        // Repeated attempts on the same pointer are traced once; the error is still returned each
        // time.
        if (d.lastBadPtr != ptr) {
            d.lastBadPtr = ptr;
            d.lastBadHdr = link;
            TraceOut(KEL_MGR_MEM, 1, __FILE__, __LINE__, "MEM_ bad ptr 0x%x, bad alloc ptr 0x%x, %s:%d", blkOff,
                     cur, BaseName(file), line);
        }
        return MEM_ERR_GUARD;
    }
    // Find the place: prevLink is the word pointing at the first free entry behind the block.
    std::uint8_t* prevLink = d.firstHdr + 4;
    std::uint32_t prevEntry = 0;  // 0: the anchor
    std::uint32_t next = LoadLe32(prevLink);
    std::uint32_t last = 0;
    while (next != MEM_END_MARK && next < cur) {
        // Entries must rise strictly. This proves the address order that merging depends on and
        // also ends the walk if the links run in a circle.
        if ((next & 3) != 0 || next <= last || next > lastOff || next < firstBlk + MEM_HDR_SIZE) {
            LogErrEx(MEM_ERR_BROKEN, 2, nullptr, "bad", file, line);
            TraceOut(KEL_MGR_MEM, 1, __FILE__, __LINE__, "bad=0x%08x", next);
            return MEM_ERR_BROKEN;
        }
        last = next;
        prevEntry = next;
        prevLink = At(d, next);
        next = LoadLe32(prevLink);
    }
    if (next == cur) return MEM_ERR_BADPTR;  // already in the list
    if (next != MEM_END_MARK && (next > lastOff || (next & 3) != 0)) {
        TraceOut(KEL_MGR_MEM, 1, __FILE__, __LINE__, "bad=0x%08x", next);
        return MEM_ERR_BROKEN;
    }
    // A directly following free block must itself be sound before anything changes.
    if (next != MEM_END_MARK && next - MEM_HDR_SIZE == link) {
        const std::uint32_t nlink = LoadLe32(At(d, link));
        if ((nlink & kFreeBit) == 0 || (nlink & ~kFreeBit) <= next || (nlink & ~kFreeBit) > lastOff) {
            TraceOut(KEL_MGR_MEM, 1, __FILE__, __LINE__, "bad=0x%08x", nlink);
            return MEM_ERR_BROKEN;
        }
    }
    // Data plus tail. The header stays charged to used until a merge removes it.
    const std::uint32_t room = link - cur;
    StoreLe32(blk, link | kFreeBit);
    StoreLe32(At(d, cur), next);
    StoreLe32(prevLink, cur);
    d.used -= room;
    // Absorb the next free block when it follows directly.
    if (next != MEM_END_MARK && next - MEM_HDR_SIZE == link) {
        std::uint8_t* nb = At(d, link);
        const std::uint32_t nlink = LoadLe32(nb);
        const std::uint32_t after = LoadLe32(At(d, next));
        // The block takes over its neighbour's end and list link. Releasing the 16-byte room at 68
        // from the BlkAlloc example lowers used from 148 to 132, and absorbing the header at 84
        // brings it back to 72.
        StoreLe32(blk, nlink | kFreeBit);
        StoreLe32(At(d, cur), after);
        FillDropped(nb);
        d.used -= MEM_HDR_SIZE;
    }
    // Let the previous free block absorb this one when it ends here.
    if (prevEntry != 0) {
        std::uint8_t* pb = At(d, prevEntry - MEM_HDR_SIZE);
        // Adjacent in the list does not mean adjacent in memory: occupied blocks may lie between,
        // so the previous block's end has to match this header's offset.
        if ((LoadLe32(pb) & ~kFreeBit) == blkOff) {
            // This has to run after the forward merge: the link copied here may already reach past
            // the next neighbour, so three blocks become one.
            StoreLe32(pb, LoadLe32(blk) | kFreeBit);
            StoreLe32(At(d, prevEntry), LoadLe32(At(d, cur)));
            FillDropped(blk);
            d.used -= MEM_HDR_SIZE;
        }
    }
    g_lastOp = {static_cast<int>(&d - &g_pools[0].desc), room, ptr, 0};
    return 0;
}

// Heap-mode bookkeeping for one block (pool 1 lock held).
void HeapStatAdd(std::uint8_t* block, std::uint32_t rounded, bool add) {
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    if (add) {
        g_heap.total += rounded;
        // Clamped at zero, because these unsigned counters would otherwise wrap to huge values.
        // The subtraction from total on release is clamped for the same reason.
        g_heap.available -= std::min<std::uint64_t>(g_heap.available, rounded);
        g_heap.available2 -= std::min<std::uint64_t>(g_heap.available2, rounded);
        ++g_heap.allocs;
        if (g_heap.total > g_heap.peak) {
            g_heap.peak = g_heap.total;
            std::int32_t now = 0;
            UhrSecsGet(&now);
            g_heap.peakSecs = now;
        }
        // The two address limits only widen and are not drawn in on release; MemFree uses them to
        // turn down pointers outside the range seen so far.
        if (g_heap.lowest == 0 || start < g_heap.lowest) g_heap.lowest = start;
        const std::uintptr_t end = start + MEM_HEAP_PREFIX + rounded;
        if (end > g_heap.highestEnd) g_heap.highestEnd = end;
    } else {
        g_heap.total -= std::min<std::uint64_t>(g_heap.total, rounded);
        g_heap.available += rounded;
        g_heap.available2 += rounded;
        ++g_heap.frees;
    }
}

}  // namespace mem_pool

// ---------------------------------------------------------------- heap mode
KelErr MemAlloc(std::size_t size, void** out) {
    if (out == nullptr) return MEM_ERR_BADPTR;
    *out = nullptr;
    if (size == 0) return MEM_ERR_BADPTR;
    // Keeps Round4 from cutting the size to 32 bits.
    if (size > 0xFFFFFFF0u) return MEM_ERR_NOMEM;
    const std::uint32_t rounded = mem_pool::Round4(size);
    auto* block = static_cast<std::uint8_t*>(std::malloc(MEM_HEAP_PREFIX + rounded));
    if (block == nullptr) return MEM_ERR_NOMEM;
    // A misaligned block is logged but still handed out.
    if ((reinterpret_cast<std::uintptr_t>(block) & 3) != 0)
        LogErrEx(MEM_ERR_MISALIGNED, 4, nullptr, nullptr, __FILE__, __LINE__);
    // The size word stands directly before the caller's pointer.
    StoreLe32(block + MEM_HEAP_PREFIX - 4, rounded);
    // The switch sits in pool 0's descriptor, while the counters are protected by pool 1's lock.
    if (mem_pool::g_pools[MEM_POOL_HB].desc.heapStat != 0) {
        mem_lock::Guard guard(mem_lock::PoolLock(MEM_POOL_HU));
        mem_pool::HeapStatAdd(block, rounded, true);
    }
    // Pool 1's hook is called here whichever pool asked. An allocation from pool 1 in heap mode
    // therefore reaches it twice: as "MemAlloc" here and under the outer operation name from
    // AllocCommon.
    if (auto hook = mem_pool::g_pools[MEM_POOL_HU].desc.debugHook) hook(__FILE__, __LINE__, "MemAlloc", block + MEM_HEAP_PREFIX);
    *out = block + MEM_HEAP_PREFIX;
    return 0;
}

KelErr MemFree(void* ptr) {
    const auto p = reinterpret_cast<std::uintptr_t>(ptr);
    // MemAlloc hands out pointers 16 bytes behind the start of the malloc block, so one that is
    // not a multiple of 16 is refused. Null is an error here, unlike with free().
    if (ptr == nullptr || (p & (MEM_HEAP_PREFIX - 1)) != 0) return MEM_ERR_BADPTR;
    std::uint8_t* block = static_cast<std::uint8_t*>(ptr) - MEM_HEAP_PREFIX;
    if (mem_pool::g_pools[MEM_POOL_HB].desc.heapStat != 0) {
        mem_lock::Guard guard(mem_lock::PoolLock(MEM_POOL_HU));
        // With statistics the real lowest and highest addresses bound the pointer.
        if (reinterpret_cast<std::uintptr_t>(block) < mem_pool::g_heap.lowest || p >= mem_pool::g_heap.highestEnd)
            return MEM_ERR_BADPTR;
        // The size word is read after the bounds check, since it lies in front of a pointer that
        // could be foreign.
        mem_pool::HeapStatAdd(block, LoadLe32(block + MEM_HEAP_PREFIX - 4), false);
    }
    if (auto hook = mem_pool::g_pools[MEM_POOL_HU].desc.debugHook) hook(__FILE__, __LINE__, "MemFree", ptr);
    std::free(block);
    return 0;
}

// ---------------------------------------------------------------- pools
KelErr MemPoolCheck(std::uint16_t pool) { return mem_pool::PoolOk(pool) ? 0 : MEM_ERR_POOL; }

KelErr MemPoolLock(std::uint16_t pool) {
    if (!mem_pool::PoolOk(pool)) return MEM_ERR_POOL;
    mem_lock::Take(mem_lock::PoolLock(pool));
    return 0;
}

KelErr MemPoolUnlock(std::uint16_t pool) {
    if (!mem_pool::PoolOk(pool)) return MEM_ERR_POOL;
    mem_lock::Give(mem_lock::PoolLock(pool));
    return 0;
}

// Gives the live descriptor without taking the lock, so counters may change while the caller reads
// them.
const MemPool* MemPoolGet(std::uint16_t pool) {
    return mem_pool::PoolOk(pool) ? &mem_pool::g_pools[pool].desc : nullptr;
}

MemHeapStat MemHeapStatGet() {
    mem_lock::Guard guard(mem_lock::PoolLock(MEM_POOL_HU));
    return mem_pool::g_heap;
}

KelErr MemPoolHeapSet(std::uint16_t pool, int stat) {
    if (!mem_pool::PoolOk(pool)) return MEM_ERR_POOL;
    mem_lock::Guard guard(mem_lock::PoolLock(pool));
    MemPool& d = mem_pool::g_pools[pool].desc;
    d.heapMode = 1;
    d.areaStart = d.firstHdr = d.areaEnd = d.lastWord = nullptr;
    // Zero check words make DescValid fail until MemPoolInit sets the pool up again.
    d.check1 = d.check2 = 0;
    // The stat argument has an effect for pool 1 alone; for pool 0 it is ignored.
    if (pool == MEM_POOL_HU) mem_pool::g_pools[MEM_POOL_HB].desc.heapStat = stat != 0 ? 1 : 0;
    return 0;
}

KelErr MemPoolInit(std::uint16_t pool, void* start, void* end) {
    if (!mem_pool::PoolOk(pool)) return MEM_ERR_POOL;
    auto* s = static_cast<std::uint8_t*>(start);
    auto* e = static_cast<std::uint8_t*>(end);
    if (s == nullptr || e <= s || static_cast<std::size_t>(e - s) >= MEM_END_MARK) return MEM_ERR_RANGE;
    // Moves up to the next multiple of 4: an address ending in binary 01 gains 3, an aligned one
    // gains 0.
    std::uint8_t* first = s + ((4 - (reinterpret_cast<std::uintptr_t>(s) & 3)) & 3);
    std::uint8_t* last = (e - 1) - (reinterpret_cast<std::uintptr_t>(e - 1) & 3);
    // The smallest area needs the anchor, one header and one data word in front of the end mark: 8
    // + 60 + 4 = 72 bytes.
    if (last < first + 16 || last < first + mem_pool::kAnchorSize + MEM_HDR_SIZE + 4) return MEM_ERR_RANGE;
    mem_lock::Guard guard(mem_lock::PoolLock(pool));
    MemPool& d = mem_pool::g_pools[pool].desc;
    d.areaStart = s;
    d.firstHdr = first;
    d.areaEnd = e;
    d.lastWord = last;
    std::memset(s, 0xFF, static_cast<std::size_t>(e - s));
    const std::uint32_t blk = mem_pool::Off(d, first) + mem_pool::kAnchorSize;
    const std::uint32_t lastOff = mem_pool::Off(d, last);
    // For an aligned 1000-byte range the anchor holds 8 and 68, the link word at 8 holds 997 (996
    // plus the free bit), and the words at 68 and 996 hold the end mark: one free block that spans
    // the area.
    StoreLe32(first, blk);
    StoreLe32(first + 4, blk + MEM_HDR_SIZE);
    std::memset(mem_pool::At(d, blk), 0, MEM_HDR_SIZE);
    StoreLe32(mem_pool::At(d, blk), lastOff | mem_pool::kFreeBit);
    StoreLe32(mem_pool::At(d, blk + MEM_HDR_SIZE), MEM_END_MARK);
    StoreLe32(last, MEM_END_MARK);
    d.used = d.maxUsed = mem_pool::kFreshUsed;
    if (pool == MEM_POOL_HB) {
        // Setting up pool 0 resets the all-time maximum of both pools, whereas setting up pool 1
        // keeps a higher earlier value.
        mem_pool::g_pools[0].desc.allTimeMax = mem_pool::g_pools[1].desc.allTimeMax = mem_pool::kFreshUsed;
        d.lastBadPtr = nullptr;
        d.lastBadHdr = 0;
    } else if (d.allTimeMax < d.used) {
        d.allTimeMax = d.used;
    }
    d.heapMode = 0;
    // AllocCommon and FreeCommon refuse the pool unless these sums match, so a later change of the
    // four addresses needs this call again.
    mem_pool::CheckWordsSet(d);
    return 0;
}

// ---------------------------------------------------------------- hooks
namespace mem_pool {
KelErr HookPool(std::uint16_t pool, MemPool** d) {
    if (!PoolOk(pool)) return MEM_ERR_POOL;
    *d = &g_pools[pool].desc;
    return 0;
}
}  // namespace mem_pool

// Hooks other than the debug hook can only change while the pool is managed.
#define MEM_HOOK_SETTER(name, type, field, managedOnly)              \
    KelErr name(std::uint16_t pool, type fn) {                        \
        MemPool* d = nullptr;                                         \
        if (KelErr e = mem_pool::HookPool(pool, &d); e != 0) return e; \
        if ((managedOnly) && d->heapMode != 0) return 0;              \
        d->field = fn;                                                \
        return 0;                                                     \
    }
// In heap mode the setter returns 0 without storing the function, so the managed-only hooks have
// to be set after MemPoolInit.
MEM_HOOK_SETTER(MemNotifyFnSet, MemNotifyFn, notify, true)
MEM_HOOK_SETTER(MemDebugHookSet, MemDebugHookFn, debugHook, false)
MEM_HOOK_SETTER(MemFatalFnSet, MemFatalFn, fatal, true)
MEM_HOOK_SETTER(MemStatHeaderFnSet, MemStatHeaderFn, statHeader, true)
MEM_HOOK_SETTER(MemUserInfoFnSet, MemUserInfoFn, userInfo, true)
#undef MEM_HOOK_SETTER

// ---------------------------------------------------------------- allocation
namespace mem_pool {

// Runs a change of the pool's block list (pool lock held). Pool 0's list
// changes near the top of the Kel priorities, and only once the hardware no
// longer reports a power failure (the wait sleeps in steps of 100 ms).
template <typename Change>
KelErr ListUpdate(std::uint16_t pool, Change change) {
    if (pool != MEM_POOL_HB) return change();
    // The scope object lives until the return, so both the wait and the change run at the raised
    // priority.
    mem_lock::PrioScope raised(mem_lock::kPool0Prio, false);
    SysPowerFailWait();
    return change();
}

// Common path of both allocation calls. Heap mode goes straight to MemAlloc; managed mode changes
// the list under the lock, then runs the hooks and fills the header after the lock is given back.
// Once out itself is accepted, *out is null on failure.
KelErr AllocCommon(std::uint16_t pool, std::size_t size, void** out, const char* file, int line, bool zero,
                   const char* op, std::uint32_t caller) {
    if (out == nullptr) return MEM_ERR_BADPTR;
    *out = nullptr;
    if (!PoolOk(pool)) return MEM_ERR_POOL;
    if (size == 0) return MEM_ERR_BADPTR;
    MemPool& d = g_pools[pool].desc;
    if (d.heapMode != 0) {
        const KelErr e = MemAlloc(size, out);
        if (e != 0) return e;
        if (zero) std::memset(*out, 0, Round4(size));
        if (d.debugHook != nullptr) d.debugHook(file, line, op, *out);
        return 0;
    }
    if (!DescValid(d)) return MEM_ERR_POOL;
    KelErr e = 0;
    if (size > 0xFFFFFFF0u) {
        e = MEM_ERR_NOMEM;
    } else {
        mem_lock::Guard guard(mem_lock::PoolLock(pool));
        e = ListUpdate(pool, [&] { return BlkAlloc(d, size, out); });
        // For a broken list the error function runs with the pool lock still held; for lack of
        // memory it is called further down, after the lock is released.
        if (e == MEM_ERR_BROKEN && d.fatal != nullptr) d.fatal(MEM_ERR_BROKEN, nullptr, &size, file, line);
    }
    if (e != 0) {
        *out = nullptr;
        LogFailure(e, file, line);
        if (e == MEM_ERR_NOMEM && d.fatal != nullptr) d.fatal(MEM_ERR_NOMEM, nullptr, &size, file, line);
        if (e == MEM_ERR_BROKEN) kov::ClockSleepMs(2000);  // 200 ticks
        return e;
    }
    if (d.debugHook != nullptr) d.debugHook(file, line, op, *out);
    if (d.notify != nullptr) d.notify(1, *out, Round4(size), BaseName(file), line);
    auto* hdr = reinterpret_cast<MemBlkHdr*>(static_cast<std::uint8_t*>(*out) - MEM_HDR_SIZE);
    // BlkAlloc wrote just the link word and the tail, so the rest of the header still holds old
    // content. The hooks above run before this and before the zeroing, and must not rely on
    // either.
    hdr->allocCaller = caller;
    hdr->freeCaller = 0;
    FileFieldSet(hdr->allocFile, file);
    hdr->allocLine = static_cast<std::uint32_t>(line);
    FileFieldBlank(hdr->freeFile);
    hdr->freeLine = 0;
    // Clears the rounded size, including the first data word, which held the free-list link.
    if (zero) std::memset(*out, 0, Round4(size));
    return 0;
}

// Common path of both release calls: checks the range, tells the hooks, then lets BlkFree judge
// and link the block under the lock.
KelErr FreeCommon(std::uint16_t pool, void* ptr, const char* file, int line, const char* op, std::uint32_t caller) {
    if (!PoolOk(pool)) return MEM_ERR_POOL;
    MemPool& d = g_pools[pool].desc;
    if (d.heapMode != 0) {
        // The hook gets the pointer before MemFree has checked it, so it may be null or invalid.
        if (d.debugHook != nullptr) d.debugHook(file, line, op, ptr);
        return MemFree(ptr);
    }
    if (!DescValid(d)) return MEM_ERR_POOL;
    auto* p = static_cast<std::uint8_t*>(ptr);
    // The lowest possible data pointer lies 68 bytes behind firstHdr. This test has to come before
    // the header is read through p.
    if (p == nullptr || p < d.firstHdr + 12 || p > d.lastWord - 4 ||
        p < d.firstHdr + kAnchorSize + MEM_HDR_SIZE) {
        LogFailure(MEM_ERR_OUTSIDE, file, line);
        return MEM_ERR_OUTSIDE;
    }
    if (d.debugHook != nullptr) d.debugHook(file, line, op, ptr);
    if (d.notify != nullptr && (reinterpret_cast<std::uintptr_t>(p) & 3) == 0) {
        const std::uint32_t link = LoadLe32(p - MEM_HDR_SIZE) & ~kFreeBit;
        const std::uint32_t cur = Off(d, p);
        // The room includes the 4-byte tail, so adding 56 gives data plus the 60-byte header: 84 -
        // 68 + 56 = 72 for 12 data bytes. The notice precedes BlkFree's checks, so a release that
        // is then refused may already have been announced.
        if (link > cur && link <= Off(d, d.lastWord)) d.notify(0, ptr, link - cur + 56, BaseName(file), line);
    }
    KelErr e = 0;
    {
        // The lock is held until the release position is written, because the block is on the free
        // list by then and another task could take it.
        mem_lock::Guard guard(mem_lock::PoolLock(pool));
        e = ListUpdate(pool, [&] { return BlkFree(d, ptr, file, line); });
        if (e == 0) {
            // The header survives unless a neighbour absorbed it.
            std::uint8_t* blk = p - MEM_HDR_SIZE;
            const std::uint32_t link = LoadLe32(blk);
            if (link != 0xFFFFFFFFu && (link & ~kFreeBit) <= Off(d, d.lastWord)) {
                auto* hdr = reinterpret_cast<MemBlkHdr*>(blk);
                hdr->freeCaller = caller;
                // A position already recorded is kept; AllocCommon blanks the fields when the
                // block is handed out.
                if (hdr->freeFile[0] == '\0' || hdr->freeFile[0] == ' ') FileFieldSet(hdr->freeFile, file);
                if (hdr->freeLine == 0) hdr->freeLine = static_cast<std::uint32_t>(line);
            }
        }
    }
    // A bad or already released pointer is reported through the return value alone, without a log
    // entry.
    if (e != 0 && e != MEM_ERR_BADPTR) LogFailure(e, file, line);
    return e;
}

}  // namespace mem_pool

// The return address has to be taken here: inside AllocCommon it would point into this function
// instead of at the outside caller.
KelErr MemAllocDbg(std::uint16_t pool, std::size_t size, void** out, const char* file, int line) {
    return mem_pool::AllocCommon(pool, size, out, file, line, false, "MemAllocDbg",
                                 mem_pool::CallerWord(__builtin_return_address(0)));
}

KelErr MemCallocDbg(std::uint16_t pool, std::size_t size, void** out, const char* file, int line) {
    return mem_pool::AllocCommon(pool, size, out, file, line, true, "MemCallocDbg",
                                 mem_pool::CallerWord(__builtin_return_address(0)));
}

KelErr MemFreeDbg(std::uint16_t pool, void* ptr, const char* file, int line) {
    return mem_pool::FreeCommon(pool, ptr, file, line, "MemFreeDbg", mem_pool::CallerWord(__builtin_return_address(0)));
}

KelErr MemFreeSecureDbg(std::uint16_t pool, void** ptrVar, const char* file, int line) {
    if (ptrVar == nullptr) return MEM_ERR_BADPTR;
    // On failure *ptrVar keeps its value, so the caller can still tell which block was not
    // released.
    const KelErr e = mem_pool::FreeCommon(pool, *ptrVar, file, line, "MemFreeSecureDbg",
                                          mem_pool::CallerWord(__builtin_return_address(0)));
    if (e == 0) *ptrVar = nullptr;  // both modes
    return e;
}
