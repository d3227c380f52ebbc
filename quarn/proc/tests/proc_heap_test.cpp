// The shared heap over a plain memory block.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "quarn/proc/proc_heap.h"

namespace {

constexpr int kMode = PROC_VHEAP_ACCESS_LOCAL;

// A heap over a vector. heap.base points into the vector's buffer, so bytes must not grow and an
// area must not be copied, or the heap would work on the wrong memory. Assigning the same number
// of bytes, as the layout test does, keeps the buffer.
struct HeapArea {
    explicit HeapArea(std::uint32_t size) : bytes(size, 0) {
        heap.size = size;
        heap.base = bytes.data();
    }
    std::uint32_t Word(std::uint32_t offset) const { return ProcHeapGetLe32(bytes.data() + offset); }
    // Writes past the heap's own checks, which lets a test damage headers and links. The offset is
    // not tested here, so the caller must keep offset + 4 within the area.
    void SetWord(std::uint32_t offset, std::uint32_t v) { ProcHeapPutLe32(bytes.data() + offset, v); }
    // The create call takes the size without the reserve, while heap.size stays the size of the
    // whole area.
    KelErr Format() { return ProcVHeapMemCreate(heap.size - PROC_VHEAP_RESERVE, 0, kMode, &heap); }
    // Yields handle 0 after a recorded failure, because EXPECT lets the test go on.
    ProcMemHdl Alloc(std::uint32_t n) {
        ProcMemHdl h = 0;
        EXPECT_EQ(ProcVHeapMemAlloc(n, &h, kMode, &heap), 0) << n;
        return h;
    }
    ProcVHeapStat Stat() {
        ProcVHeapStat st;
        EXPECT_EQ(ProcVHeapMemStat(&st, &heap), 0);
        return st;
    }
    std::vector<std::uint8_t> bytes;
    ProcVHeap heap;
};

TEST(ProcHeapTest, FormatWritesTheExactLayoutAndOneFreeBlock) {
    for (std::uint32_t size : {1024u, 1030u, 102400u, 4096u + 2u}) {
        SCOPED_TRACE(size);
        HeapArea area(size);
        area.bytes.assign(size, 0xAB);  // formatting must not rely on a zeroed area
        ASSERT_EQ(area.Format(), 0);
        // e is 4 past the end header. For 1024 bytes it is 963 rounded down to 960: the free
        // block's header at 8 holds 956 with bit 0 set for free, which is 957. Its content runs
        // from 12 to 956, giving 944 free bytes, or 960 - 16.
        std::uint32_t e = (size - 60 - 1) & ~3u;
        EXPECT_EQ(area.Word(0), 8u);
        EXPECT_EQ(area.Word(4), 12u);
        EXPECT_EQ(area.Word(8), (e - 4) | 1u);
        EXPECT_EQ(area.Word(12), 0u);
        EXPECT_EQ(area.Word(e - 4), 0u);
        EXPECT_EQ(area.Word(e), 0u);
        EXPECT_EQ(area.Word(e + 4), 12u);
        ProcVHeapStat st = area.Stat();
        EXPECT_EQ(st.size, size - 72);
        EXPECT_EQ(st.freeBlocks, 1u);
        EXPECT_EQ(st.usedBlocks, 0u);
        EXPECT_EQ(st.freeSize, e - 16);
        EXPECT_EQ(st.maxFreeBlock, e - 16);
        EXPECT_EQ(st.usedSize, 8u);
        // The sum holds just for sizes divisible by 4. With 1024 bytes it is 952 = 944 + 8, but
        // with 1030 the reported size is 958 while the rounded layout gives 952 + 8 = 960.
        if (size % 4 == 0) { EXPECT_EQ(st.size, st.freeSize + 8); }
        EXPECT_EQ(ProcVHeapMemExit(kMode, &area.heap), 0);
    }
}

TEST(ProcHeapTest, FirstFitSplitsAndRoundsSizes) {
    HeapArea area(1024);
    ASSERT_EQ(area.Format(), 0);
    EXPECT_EQ(area.Alloc(10), 12u);   // rounded to 12
    EXPECT_EQ(area.Alloc(0), 28u);    // 12 + 12 + 4; a request of 0 takes 4
    EXPECT_EQ(area.Alloc(4), 36u);
    // A handle is the offset of the content and its header sits 4 bytes before. The first block
    // covers 12 to 24, so the next header is at 24 and the next handle is 28.
    EXPECT_EQ(area.Word(8), 24u);     // used header: the next header's offset, bit 0 clear
    EXPECT_EQ(area.Word(24), 32u);
    EXPECT_EQ(area.Word(4), 44u);     // free-list head moved past the split
    EXPECT_EQ(area.Word(40) & 1u, 1u);
    std::uint32_t size = 0;
    EXPECT_EQ(ProcVHeapMemBlockSize(28, &size, &area.heap), 0);
    EXPECT_EQ(size, 4u);
    ProcVHeapStat st = area.Stat();
    EXPECT_EQ(st.usedBlocks, 3u);
    // Each used block counts with its 4-byte header: 12 + 4, 4 + 4 and 4 + 4. The outer two fours
    // are the 8 bytes that an empty heap already reports as used.
    EXPECT_EQ(st.usedSize, 4u + 16 + 8 + 8 + 4);
    EXPECT_EQ(st.maxUsedBlock, 12u);

    // A freed hole is found first; a hole bigger by fewer than 8 bytes goes whole.
    ASSERT_EQ(ProcVHeapMemFree(12, kMode, &area.heap), 0);
    EXPECT_EQ(area.Word(4), 12u);
    // The hole has 12 bytes, so a request for 8 would leave 4, too little for a header and the
    // smallest block of 4. The caller gets all 12, as the block size shows, and the free-list head
    // moves on to 44.
    EXPECT_EQ(area.Alloc(8), 12u);
    EXPECT_EQ(ProcVHeapMemBlockSize(12, &size, &area.heap), 0);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(area.Word(4), 44u);
    EXPECT_EQ(area.Alloc(16), 44u);   // too big for any hole: from the large block

    ProcMemHdl h = 0;
    EXPECT_EQ(ProcVHeapMemAlloc(2000, &h, kMode, &area.heap), PROC_HEAP_ERR_NO_MEM);
    EXPECT_EQ(h, 0u);
}

TEST(ProcHeapTest, FreeingInAnyOrderMergesBackToTheFormattedHeap) {
    // The orders differ in which neighbours are free at each step. {3, 2, 1, 0} joins forward each
    // time, {0, 1, 2, 3} joins backward until the last block also meets the tail, and {0, 2, 1, 3}
    // frees block 1 between two free neighbours.
    const std::vector<std::vector<int>> orders = {
        {0, 1, 2, 3}, {3, 2, 1, 0}, {0, 2, 1, 3}, {1, 3, 0, 2}, {2, 0, 3, 1}, {3, 0, 2, 1}};
    for (const auto& order : orders) {
        HeapArea area(2048);
        ASSERT_EQ(area.Format(), 0);
        const ProcVHeapStat fresh = area.Stat();
        std::vector<ProcMemHdl> blocks = {area.Alloc(8), area.Alloc(20), area.Alloc(4), area.Alloc(100)};
        for (int i : order) { ASSERT_EQ(ProcVHeapMemFree(blocks[i], kMode, &area.heap), 0); }
        ProcVHeapStat st = area.Stat();
        EXPECT_EQ(st.freeBlocks, 1u);
        EXPECT_EQ(st.freeSize, fresh.freeSize);
        EXPECT_EQ(st.usedBlocks, 0u);
        EXPECT_EQ(area.Word(4), 12u);
        // For 2048 bytes the free size is 1968, so the single header must hold 1980 with bit 0
        // set, the same value as right after formatting.
        EXPECT_EQ(area.Word(8), (fresh.freeSize + 12) | 1u);
        EXPECT_EQ(area.Word(12), 0u);
        EXPECT_EQ(area.Alloc(8), 12u);
    }
}

TEST(ProcHeapTest, MergesForwardAndBackwardIndependently) {
    HeapArea area(1024);
    ASSERT_EQ(area.Format(), 0);
    // The handles are 12, 24, 36 and 48, with the tail at 60. Block d stays in use, so the merged
    // block cannot run into the tail.
    ProcMemHdl a = area.Alloc(8), b = area.Alloc(8), c = area.Alloc(8), d = area.Alloc(8);
    ASSERT_EQ(ProcVHeapMemFree(a, kMode, &area.heap), 0);
    ASSERT_EQ(ProcVHeapMemFree(c, kMode, &area.heap), 0);
    EXPECT_EQ(area.Stat().freeBlocks, 3u);  // a, c and the tail
    // A free block keeps the handle of the next free block in its first content word, so freeing
    // overwrites the first 4 bytes of the old content.
    EXPECT_EQ(area.Word(a), c);             // address-ordered free list
    ASSERT_EQ(ProcVHeapMemFree(b, kMode, &area.heap), 0);  // joins a and c both ways
    ProcVHeapStat st = area.Stat();
    EXPECT_EQ(st.freeBlocks, 2u);
    // The merged block runs from 12 to 44, which is 32 bytes, so its header holds 44 with the free
    // bit, or 45. Its link skips d and leads to 60.
    EXPECT_EQ(area.Word(a - 4), (c + 8) | 1u);  // one block of 8 + 4 + 8 + 4 + 8 bytes
    EXPECT_EQ(area.Word(a), d + 12);             // linked to the tail block after d
}

TEST(ProcHeapTest, DoubleFreeAndForeignHandlesAreRefusedWithoutChange) {
    HeapArea area(1024);
    ASSERT_EQ(area.Format(), 0);
    ProcMemHdl a = area.Alloc(32);
    // Keeps block a apart from the tail, so that freeing it leaves a separate hole.
    area.Alloc(8);
    ASSERT_EQ(ProcVHeapMemFree(a, kMode, &area.heap), 0);
    // Taken after the one valid free. Comparing the whole area afterwards shows that the refused
    // calls did not change a single byte, headers and links included.
    const std::vector<std::uint8_t> before = area.bytes;
    // Already free, inside a block, outside the area, unaligned, 0.
    for (ProcMemHdl h : {a, a + 8, 5000u, 14u, 0u, 0xFFFFFFFCu, 8u})
        EXPECT_EQ(ProcVHeapMemFree(h, kMode, &area.heap), PROC_HEAP_ERR_BROKEN) << h;
    EXPECT_EQ(area.bytes, before);
}

TEST(ProcHeapTest, ReadAndWriteStayInsideUsedBlocks) {
    HeapArea area(1024);
    ASSERT_EQ(area.Format(), 0);
    ProcMemHdl h = area.Alloc(32);
    ProcMemHdl freed = area.Alloc(8);
    area.Alloc(8);
    ASSERT_EQ(ProcVHeapMemFree(freed, kMode, &area.heap), 0);
    const std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint8_t got[8] = {};
    struct Case {
        ProcMemHdl hdl;
        std::uint32_t offset, length;
        KelErr expected;
    };
    // The rule is offset + length <= 32 for the block at h: 28 + 4 fits, 30 + 4 does not, and
    // length 0 is allowed at offset 32 but not at 33. Offset 0xFFFFFFFF with length 2 would wrap
    // to 1 in 32 bits, so the check must hold without relying on that sum.
    const Case cases[] = {
        {h, 28, 4, 0}, {h, 0, 8, 0}, {h, 30, 4, 0xFFFF}, {h, 32, 0, 0}, {h, 33, 0, 0xFFFF},
        {h, 0xFFFFFFFFu, 2, 0xFFFF}, {freed, 0, 4, 0xFFFF}, {1024, 0, 4, 0xFFFF}, {4, 0, 4, 0xFFFF},
        {h + 4, 0, 4, 0xFFFF},  // no header there: the word at h is content, not a next offset above h+4
    };
    for (const Case& c : cases) {
        // Starts at 99 so that a count left untouched by a failing call would show up; failure has
        // to set it to 0.
        std::uint32_t count = 99;
        EXPECT_EQ(ProcVHeapMemWrite(c.hdl, c.offset, data, c.length, &count, kMode, &area.heap), c.expected)
            << c.hdl << "+" << c.offset;
        EXPECT_EQ(count, c.expected == 0 ? c.length : 0u);
        count = 99;
        EXPECT_EQ(ProcVHeapMemRead(c.hdl, c.offset, got, c.length, &count, kMode, &area.heap), c.expected);
        EXPECT_EQ(count, c.expected == 0 ? c.length : 0u);
    }
    // The count pointer is optional.
    EXPECT_EQ(ProcVHeapMemRead(h, 0, got, 8, nullptr, kMode, &area.heap), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(got, got + 8), std::vector<std::uint8_t>(data, data + 8));
}

TEST(ProcHeapTest, ArgumentErrorsAndWordAccess) {
    HeapArea area(256);
    ASSERT_EQ(area.Format(), 0);
    ProcMemHdl h = 0;
    std::uint32_t w = 0;
    std::uint8_t* addr = nullptr;
    EXPECT_EQ(ProcVHeapMemAlloc(4, &h, 1, &area.heap), PROC_HEAP_ERR_MODE);
    // Handle 12 is not in use either, so getting the mode error shows that the mode is checked
    // before the handle.
    EXPECT_EQ(ProcVHeapMemFree(12, 3, &area.heap), PROC_HEAP_ERR_MODE);
    EXPECT_EQ(ProcVHeapMemReadWord(1, 0, &w, &area.heap), PROC_HEAP_ERR_MODE);
    EXPECT_EQ(ProcVHeapMemAlloc(4, nullptr, kMode, &area.heap), PROC_HEAP_ERR_NULL);
    EXPECT_EQ(ProcVHeapMemAlloc(4, &h, kMode, nullptr), PROC_HEAP_ERR_NULL);
    EXPECT_EQ(ProcVHeapMemGetAddrOfMemHdl(12, nullptr, kMode, &area.heap), PROC_HEAP_ERR_NULL);
    EXPECT_EQ(ProcVHeapMemGetAddrOfMemHdl(0, &addr, kMode, &area.heap), PROC_HEAP_ERR_NIL_HDL);
    EXPECT_EQ(ProcVHeapMemGetAddrOfMemHdl(256, &addr, kMode, &area.heap), PROC_HEAP_ERR_BROKEN);
    // Nothing has been allocated yet, still handle 12 is translated. A valid address therefore
    // says nothing about whether the block is in use.
    EXPECT_EQ(ProcVHeapMemGetAddrOfMemHdl(12, &addr, kMode, &area.heap), 0);
    EXPECT_EQ(addr, area.bytes.data() + 12);
    // 252 is the last word of the 256-byte area, as 252 + 4 = 256. Offset 253 would run one byte
    // past the end and 256 starts outside.
    EXPECT_EQ(ProcVHeapMemWriteWord(kMode, 252, 0x11223344u, &area.heap), 0);
    EXPECT_EQ(area.bytes[252], 0x44);  // little-endian
    EXPECT_EQ(ProcVHeapMemReadWord(kMode, 252, &w, &area.heap), 0);
    EXPECT_EQ(w, 0x11223344u);
    EXPECT_EQ(ProcVHeapMemReadWord(kMode, 253, &w, &area.heap), PROC_HEAP_ERR_BROKEN);
    EXPECT_EQ(ProcVHeapMemWriteWord(kMode, 256, 1, &area.heap), PROC_HEAP_ERR_BROKEN);
    // A format that cannot fit the descriptor writes nothing.
    HeapArea tiny(64);
    EXPECT_EQ(ProcVHeapMemCreate(200, 0, kMode, &tiny.heap), PROC_HEAP_ERR_BROKEN);
    EXPECT_EQ(tiny.bytes, std::vector<std::uint8_t>(64, 0));
}

struct LockCounter {
    int locks = 0;
    int unlocks = 0;
    KelErr lockResult = 0;
};

// Counts the attempt even when it reports failure, and finds its counter through the heap's
// context pointer.
KelErr HeapTestLock(ProcVHeap* heap) {
    auto* c = static_cast<LockCounter*>(heap->context);
    ++c->locks;
    return c->lockResult;
}
KelErr HeapTestUnlock(ProcVHeap* heap) {
    ++static_cast<LockCounter*>(heap->context)->unlocks;
    return 0;
}

TEST(ProcHeapTest, LockCallbacksFrameEveryLockedOperation) {
    HeapArea area(256);
    ASSERT_EQ(area.Format(), 0);
    LockCounter counter;
    // Attached after formatting, so the format call does not enter the counts.
    area.heap.context = &counter;
    area.heap.lock = HeapTestLock;
    area.heap.unlock = HeapTestUnlock;
    ProcMemHdl h = 0;
    std::uint32_t w = 0;
    std::uint8_t buf[4] = {};
    EXPECT_EQ(ProcVHeapMemAlloc(4, &h, kMode, &area.heap), 0);
    EXPECT_EQ(ProcVHeapMemAllocZeroed(9999, &h, kMode, &area.heap), PROC_HEAP_ERR_NO_MEM);
    EXPECT_EQ(ProcVHeapMemRead(12, 0, buf, 4, nullptr, kMode, &area.heap), 0);
    EXPECT_EQ(ProcVHeapMemWrite(12, 8, buf, 4, nullptr, kMode, &area.heap), PROC_HEAP_ERR_BROKEN);
    EXPECT_EQ(ProcVHeapMemFree(12, kMode, &area.heap), 0);
    EXPECT_EQ(ProcVHeapMemFree(12, kMode, &area.heap), PROC_HEAP_ERR_BROKEN);
    EXPECT_EQ(ProcVHeapMemExit(kMode, &area.heap), 0);
    // Seven calls give seven pairs, and three of them failed: the oversized request, the write
    // past the 4-byte block and the second free. An error path that returned without unlocking
    // would leave the unlock count short.
    EXPECT_EQ(counter.locks, 7);
    EXPECT_EQ(counter.unlocks, 7);
    EXPECT_EQ(ProcVHeapMemReadWord(kMode, 0, &w, &area.heap), 0);  // word access never locks
    EXPECT_EQ(counter.locks, 7);
    counter.lockResult = 708;  // a failing lock ends the operation untouched
    EXPECT_EQ(ProcVHeapMemAlloc(4, &h, kMode, &area.heap), 708);
    // A lock that was not obtained must not be released, so the unlock count stays at 7. The
    // free-list head still at 12 shows that no block was taken.
    EXPECT_EQ(counter.unlocks, 7);
    EXPECT_EQ(area.Word(4), 12u);
}

TEST(ProcHeapTest, AllocZeroedClearsRecycledContent) {
    HeapArea area(256);
    ASSERT_EQ(area.Format(), 0);
    ProcMemHdl h = area.Alloc(16);
    const std::uint8_t ones[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    ASSERT_EQ(ProcVHeapMemWrite(h, 0, ones, 16, nullptr, kMode, &area.heap), 0);
    ASSERT_EQ(ProcVHeapMemFree(h, kMode, &area.heap), 0);
    ProcMemHdl z = 0;
    ASSERT_EQ(ProcVHeapMemAllocZeroed(16, &z, kMode, &area.heap), 0);
    // Getting the same handle back is what makes the zero check meaningful, since this memory held
    // ones before.
    EXPECT_EQ(z, h);
    for (std::uint32_t i = 0; i < 16; ++i) { EXPECT_EQ(area.bytes[z + i], 0) << i; }
}

TEST(ProcHeapTest, BrokenChainsStopWithAnError) {
    struct Case {
        const char* what;
        std::uint32_t offset, value;
    };
    // Heap of 512 bytes with blocks at 12 (8 bytes, used), 24 (8, freed) and the tail free at 36.
    const Case cases[] = {
        {"first header offset", 0, 16},
        {"header beyond the area", 8, 4000},
        {"header pointing backwards", 20, 8},
        {"0xffff header", 20, 0xFFFF},
        {"free head into a used block", 4, 12},
        {"free link backwards", 24, 24},
        {"free head outside", 4, 9000},
        {"unaligned header", 8, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeapArea area(512);
        ASSERT_EQ(area.Format(), 0);
        area.Alloc(8);
        ProcMemHdl b = area.Alloc(8);
        // Separates the freed block from the tail; without it the two would merge and the words at
        // 20 and 24 would not describe a hole of its own.
        area.Alloc(8);
        ASSERT_EQ(ProcVHeapMemFree(b, kMode, &area.heap), 0);
        area.SetWord(c.offset, c.value);
        ProcVHeapStat st;
        ProcMemHdl h = 0;
        // Each operation walks a different part of the structure, so one damaged word need not
        // disturb all three. The test asks for at least one PROC_HEAP_ERR_BROKEN, and for each
        // call to return at all.
        KelErr stat = ProcVHeapMemStat(&st, &area.heap);
        KelErr alloc = ProcVHeapMemAlloc(100, &h, kMode, &area.heap);
        KelErr fr = ProcVHeapMemFree(12, kMode, &area.heap);
        EXPECT_TRUE(stat == PROC_HEAP_ERR_BROKEN || alloc == PROC_HEAP_ERR_BROKEN || fr == PROC_HEAP_ERR_BROKEN)
            << stat << " " << alloc << " " << fr;
    }
}

TEST(ProcHeapTest, RandomBytesInTheAreaNeverLeadOutside) {
    // Every reader and writer over garbage: errors are fine, touching memory
    // outside the area is not (the sanitizer build watches the vector's bounds).
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        HeapArea area(256 + 4 * (round % 16));
        ASSERT_EQ(area.Format(), 0);
        // Requests are 4 to 32 bytes. Four of the largest need 4 * 36 = 144 bytes with headers,
        // which fits the 176 free bytes of the smallest area, so these calls must succeed.
        for (int i = 0; i < 4; ++i) area.Alloc(4 + 4 * (rng() % 8));
        // Overwrite a few words with plausible or wild values.
        for (int i = 0; i < 6; ++i) {
            std::uint32_t off = (rng() % (area.heap.size / 4)) * 4;
            // About half the values lie between 0 and size + 15, near enough to real offsets to
            // get past simple range checks; the rest are arbitrary 32-bit numbers.
            std::uint32_t v = (rng() % 2) ? rng() % (area.heap.size + 16) : rng();
            area.SetWord(off, v);
        }
        // Every fifth round replaces the whole area, so not even the list heads written by the
        // format survive.
        if (round % 5 == 0)
            for (auto& b : area.bytes) b = std::uint8_t(rng());
        for (int op = 0; op < 40; ++op) {
            ProcMemHdl h = 0;
            std::uint8_t buf[64];
            // Goes up to 7 past the area's size, so handles just beyond the end are tried too.
            std::uint32_t hdl = rng() % (area.heap.size + 8);
            switch (rng() % 5) {
                case 0: (void)ProcVHeapMemAlloc(rng() % 80, &h, kMode, &area.heap); break;
                case 1: (void)ProcVHeapMemAllocZeroed(rng() % 80, &h, kMode, &area.heap); break;
                // Rounded down to a multiple of 4, because an unaligned handle is refused anyway;
                // this way more calls get as far as the chains.
                case 2: (void)ProcVHeapMemFree(hdl & ~3u, kMode, &area.heap); break;
                // The length stays below 64, so buf is large enough and a report of an overrun
                // points at the heap.
                case 3: (void)ProcVHeapMemRead(hdl, rng() % 64, buf, rng() % 64, nullptr, kMode, &area.heap); break;
                default: (void)ProcVHeapMemWrite(hdl, rng() % 64, buf, rng() % 64, nullptr, kMode, &area.heap); break;
            }
            ProcVHeapStat st;
            (void)ProcVHeapMemStat(&st, &area.heap);
        }
    }
}

}  // namespace
