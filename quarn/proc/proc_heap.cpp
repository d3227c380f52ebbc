// The first-fit heap inside a shared-memory area (layout in proc_heap.h).
#include "quarn/proc/proc_heap.h"

#include "quarn/proc/proc_heap_trace.h"

namespace proc_heap_impl {

// Doubles as the starting `prev` of the free-list walks. A free block keeps its link at its own
// handle, so writing to `prev` updates either a block's link or this head word with the same call.
constexpr std::uint32_t kFreeHead = 4;    // word holding the first free block
constexpr std::uint32_t kFirstHeader = 8;  // offset of the first block header
constexpr std::uint32_t kFreeBit = 1;

// Checked word access: false when the word does not lie wholly inside.
bool WordGet(const ProcVHeap* heap, std::uint32_t offset, std::uint32_t* out) {
    // Comparing with size - 4 instead of computing offset + 4 keeps a huge offset from wrapping
    // past zero; the size test first keeps the subtraction itself from wrapping.
    if (heap->size < 4 || offset > heap->size - 4) return false;
    *out = ProcHeapGetLe32(heap->base + offset);
    return true;
}

// The value is not checked, just its place. Callers must have validated the links they store
// before they call this.
bool WordPut(ProcVHeap* heap, std::uint32_t offset, std::uint32_t value) {
    if (heap->size < 4 || offset > heap->size - 4) return false;
    ProcHeapPutLe32(heap->base + offset, value);
    return true;
}

// Callers pass their own __LINE__, so the trace points at the check that failed, and they return
// the result directly to end the operation.
KelErr Broken(int line, const char* what) {
    ProcStoreTrace(PROC_TRC_FILE_HDL, line, 1, "ASSERTION FAILED:%s", what);
    return PROC_HEAP_ERR_BROKEN;
}

// The minimum of 16 covers the four words at 0, 4, 8 and 12 that formatting writes first, and
// keeps size - 4 and size - 8 in later checks from wrapping.
bool DescriptorOk(const ProcVHeap* heap) {
    return heap != nullptr && heap->base != nullptr && heap->size >= 16;
}

// A handle that may name a block: aligned, its header after the first one,
// and the header word inside the area.
bool HandleShapeOk(const ProcVHeap* heap, std::uint32_t hdl) {
    // The lowest handle is 12, so the header read at hdl - 4 can never be one of the two words in
    // front of the chain.
    return hdl >= kFirstHeader + 4 && (hdl & 3u) == 0 && hdl <= heap->size - 4;
}

// Reads a block's header and checks that the block ends inside the area:
// the content runs from hdl to end, end >= hdl and the next header readable.
bool BlockGet(const ProcVHeap* heap, std::uint32_t hdl, std::uint32_t* header, std::uint32_t* end) {
    if (!HandleShapeOk(heap, hdl)) return false;
    std::uint32_t h = 0;
    if (!WordGet(heap, hdl - 4, &h)) return false;
    if (h == 0xFFFFu) return false;
    std::uint32_t e = h & ~kFreeBit;
    // Also refuses the 0 that ends the chain, since its end lies below hdl. A header of 41 at
    // offset 8 gives handle 12, free, end 40 and 28 content bytes. An end equal to hdl passes
    // here, so callers that need content test for it themselves.
    if ((e & 3u) != 0 || e < hdl || e > heap->size - 4) return false;
    *header = h;
    *end = e;
    return true;
}

// Walks the chain to see whether hdl is the handle of a block (used or free).
// The chain strictly advances, so the walk ends even on garbage.
KelErr ChainContains(const ProcVHeap* heap, std::uint32_t hdl, bool* found) {
    *found = false;
    std::uint32_t first = 0;
    // Needed on top of BlockGet, because a content word can look like a valid header. With one
    // block from 12 to 40 whose first word holds 40, handle 16 passes BlockGet, but the chain
    // visits handles 12 and 44 and so does not find it.
    if (!WordGet(heap, 0, &first) || first != kFirstHeader) return Broken(__LINE__, "*memPtr!=0xffff");
    std::uint32_t at = first;
    for (;;) {
        std::uint32_t w = 0;
        if (!WordGet(heap, at, &w) || w == 0xFFFFu) return Broken(__LINE__, "*memPtr!=0xffff");
        if (w == 0) return 0;
        std::uint32_t next = w & ~kFreeBit;
        if ((next & 3u) != 0 || next <= at || next > heap->size - 4) return Broken(__LINE__, "memPtr!=NIL");
        if (at + 4 == hdl) {
            *found = true;
            return 0;
        }
        // Handles rise along the chain, so once the walk is past hdl it cannot appear later.
        if (at + 4 > hdl) return 0;
        at = next;
    }
}

// Holds the descriptor's lock for one operation.
class LockHold {
public:
    explicit LockHold(ProcVHeap* heap) : heap_(heap) {
        // Without a lock callback the result stays 0 and the operation goes ahead. Users must test
        // Result() before they touch the heap, because a constructor cannot return the failure.
        if (heap_->lock != nullptr) result_ = heap_->lock(heap_);
    }
    ~LockHold() {
        // A lock that was refused is not held, so it must not be given back.
        if (result_ == 0 && heap_->unlock != nullptr) heap_->unlock(heap_);
    }
    // A copy would run the unlock callback a second time for one lock.
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;
    KelErr Result() const { return result_; }

private:
    ProcVHeap* heap_;
    KelErr result_ = 0;
};

// Takes no lock, so the figures are consistent just while nobody changes the chain. In a heap
// formatted with a = size - 60 and a size divisible by 4, usedSize and freeSize add up to size.
KelErr StatWalk(ProcVHeap* heap, ProcVHeapStat* st) {
    *st = ProcVHeapStat{};
    st->size = heap->size >= 72 ? heap->size - 72 : 0;
    std::uint32_t first = 0;
    if (!WordGet(heap, 0, &first) || first != kFirstHeader) return Broken(__LINE__, "*memPtr!=0xffff");
    std::uint32_t at = first;
    // The starting 4 accounts for the word that ends the chain, which belongs to no block.
    st->usedSize = 4;
    for (;;) {
        std::uint32_t w = 0;
        if (!WordGet(heap, at, &w) || w == 0xFFFFu) return Broken(__LINE__, "*memPtr!=0xffff");
        if (w == 0) break;
        std::uint32_t next = w & ~kFreeBit;
        if ((next & 3u) != 0 || next < at + 4 || next > heap->size - 4) return Broken(__LINE__, "memPtr!=NIL");
        std::uint32_t content = next - at - 4;
        if ((w & kFreeBit) != 0) {
            ++st->freeBlocks;
            st->freeSize += content;
            st->usedSize += 4;
            if (content > st->maxFreeBlock) st->maxFreeBlock = content;
        } else {
            ++st->usedBlocks;
            st->usedSize += content + 4;
            if (content > st->maxUsedBlock) st->maxUsedBlock = content;
        }
        at = next;
    }
    return 0;
}

// Two outcomes look alike in the result: err is set for a broken chain, but stays 0 for a sound
// heap that still has blocks in use. The 8 in the comparison is the header of the single free
// block plus the end word. For an area of 4096 bytes, size is 4024 and freeSize 4016.
bool EmptyCheck(ProcVHeap* heap, KelErr* err) {
    ProcVHeapStat st;
    *err = StatWalk(heap, &st);
    return *err == 0 && st.size == st.freeSize + 8 && st.freeBlocks == 1 && st.usedBlocks == 0;
}

KelErr AllocLocked(std::uint32_t size, ProcMemHdl* out, ProcVHeap* heap) {
    std::uint32_t n = size == 0 ? 4 : size;
    // Must come before the rounding: a size near the 32-bit limit would wrap in n + 3 and turn
    // into a tiny request.
    if (n > heap->size) return PROC_HEAP_ERR_NO_MEM;
    n = (n + 3u) & ~3u;
    std::uint32_t prev = kFreeHead;
    std::uint32_t cur = 0;
    if (!WordGet(heap, kFreeHead, &cur)) return Broken(__LINE__, "*memPtr!=0xffff");
    // Each link must lie above the one before, so a looping free list is reported as broken
    // instead of being walked forever.
    while (cur != 0) {
        std::uint32_t header = 0;
        std::uint32_t end = 0;
        // A free-list entry must be a free block after its predecessor.
        if (cur <= prev || !BlockGet(heap, cur, &header, &end) || (header & kFreeBit) == 0 || end < cur + 4)
            return Broken(__LINE__, "ii!=NIL");
        std::uint32_t next = 0;
        if (!WordGet(heap, cur, &next) || (next != 0 && (next <= cur || next == 0xFFFFu)))
            return Broken(__LINE__, "*memPtr!=0xffff");
        std::uint32_t room = end - cur;
        // Splitting needs 8 spare bytes, 4 for the new header and 4 for the link of the remainder.
        // From a free block 12 to 4028, a request of 100 gets handle 12 with end 112; the rest
        // becomes free block 116, and the free-list link moves to it.
        if (room >= n + 8) {
            std::uint32_t rest = cur + n;  // header of the remaining free block
            WordPut(heap, rest, end | kFreeBit);
            WordPut(heap, rest + 4, next);
            WordPut(heap, prev, rest + 4);
            WordPut(heap, cur - 4, rest);
            *out = cur;
            return 0;
        }
        // With just 4 bytes to spare the whole block is handed out, so the content can be larger
        // than the request: asking for 100 may yield 104. Storing `end` without the free bit marks
        // the block as used.
        if (room >= n) {
            WordPut(heap, prev, next);
            WordPut(heap, cur - 4, end);
            *out = cur;
            return 0;
        }
        prev = cur;
        cur = next;
    }
    return PROC_HEAP_ERR_NO_MEM;
}

KelErr FreeLocked(ProcMemHdl h, ProcVHeap* heap) {
    std::uint32_t hdr = 0;
    std::uint32_t end = 0;
    if (!BlockGet(heap, h, &hdr, &end)) return Broken(__LINE__, "memHdl!=NIL");
    // Returns without a trace line, unlike the other refusals here. The test relies on the free
    // bit, which stays in the old header even after the block was merged into its predecessor,
    // until something overwrites it.
    if ((hdr & kFreeBit) != 0) return PROC_HEAP_ERR_BROKEN;  // already free
    bool isBlock = false;
    if (KelErr e = ChainContains(heap, h, &isBlock); e != 0) return e;
    if (!isBlock) return Broken(__LINE__, "memHdl!=NIL");
    if (end < h + 4) return Broken(__LINE__, "memPtr!=NIL");  // a used block always holds 4 bytes

    std::uint32_t prev = kFreeHead;
    std::uint32_t cur = 0;
    if (!WordGet(heap, kFreeHead, &cur)) return Broken(__LINE__, "*memPtr!=0xffff");
    // Finds the free neighbours around h: `prev` ends as the last free block below it, or the head
    // word, and `cur` as the first one above it, or 0. Keeping the list in address order is what
    // makes merging a matter of comparing two neighbours.
    while (cur != 0 && !(prev < h - 4 && h - 4 < cur)) {
        std::uint32_t ch = 0;
        std::uint32_t ce = 0;
        if (cur <= prev || !BlockGet(heap, cur, &ch, &ce) || (ch & kFreeBit) == 0)
            return Broken(__LINE__, "ii!=NIL");
        std::uint32_t next = 0;
        if (!WordGet(heap, cur, &next)) return Broken(__LINE__, "*memPtr!=0xffff");
        prev = cur;
        cur = next;
    }
    // Both neighbours are read and checked before the first write, so a broken one ends the
    // operation with the area unchanged.
    std::uint32_t curHeader = 0;
    std::uint32_t curEnd = 0;
    std::uint32_t curNext = 0;
    if (cur != 0) {
        if (!BlockGet(heap, cur, &curHeader, &curEnd) || (curHeader & kFreeBit) == 0 ||
            !WordGet(heap, cur, &curNext))
            return Broken(__LINE__, "ii!=NIL");
    }
    std::uint32_t prevHeader = 0;
    std::uint32_t prevEnd = 0;
    if (prev != kFreeHead && !BlockGet(heap, prev, &prevHeader, &prevEnd)) return Broken(__LINE__, "ii!=NIL");

    // Links the block in as a separate free block first; the two merges below then overwrite these
    // words where a neighbour touches it.
    WordPut(heap, h - 4, hdr | kFreeBit);
    WordPut(heap, h, cur);
    WordPut(heap, prev, h);
    std::uint32_t hHeader = hdr | kFreeBit;
    std::uint32_t hLink = cur;
    // The used header has no free bit, so it is the plain offset where the block ends. Take free
    // blocks 12 to 40 and 84 to 124, and free 44, whose header is 80: 80 equals 84 - 4, so block
    // 44 takes over end 124 and the link of 84.
    if (cur != 0 && hdr == cur - 4) {  // the next free block follows directly
        hHeader = curHeader;
        hLink = curNext;
        WordPut(heap, h - 4, hHeader);
        WordPut(heap, h, hLink);
    }
    // Uses hHeader and hLink, which already include a merge with the following block, so a gap
    // between two free blocks closes in one pass. In the example above, 40 equals 44 - 4, and
    // block 12 now runs to 124. Merging on both sides lets a fully freed heap become the single
    // block that EmptyCheck expects.
    if (prev != kFreeHead && prevEnd == h - 4) {  // the previous free block ends here
        WordPut(heap, prev - 4, hHeader);
        WordPut(heap, prev, hLink);
    }
    return 0;
}

// The content range of a used block, checked as the copy operations need.
KelErr UsedRange(ProcVHeap* heap, ProcMemHdl memHdl, std::uint32_t offset, std::uint32_t length,
                 std::uint32_t* start) {
    if (memHdl >= heap->size) return PROC_HEAP_ERR_BROKEN;
    std::uint32_t hdr = 0;
    std::uint32_t end = 0;
    if (!BlockGet(heap, memHdl, &hdr, &end)) return PROC_HEAP_ERR_BROKEN;
    if (end <= memHdl || end >= heap->size || (hdr & kFreeBit) != 0) return PROC_HEAP_ERR_BROKEN;
    // The sum is made in 64 bits because offset 0xFFFFFFFC plus length 8 would wrap to 4 and pass.
    // A range may end exactly at the block's end, and length 0 is accepted there.
    std::uint64_t last = std::uint64_t(offset) + length;
    if (last > end - memHdl) return PROC_HEAP_ERR_BROKEN;
    *start = memHdl + offset;
    return 0;
}

// An allocation with its checks under the heap lock; `zero` clears the
// whole content of the block (the rounded size) before the lock is given back.
KelErr AllocChecked(std::uint32_t size, ProcMemHdl* out, int mode, ProcVHeap* heap, bool zero) {
    if (out == nullptr || !DescriptorOk(heap)) return PROC_HEAP_ERR_NULL;
    *out = 0;
    if (mode != PROC_VHEAP_ACCESS_LOCAL) return PROC_HEAP_ERR_MODE;
    LockHold hold(heap);
    if (hold.Result() != 0) return hold.Result();
    // `out` was cleared above and is set on success alone, so a request that finds no room leaves
    // the null handle 0.
    KelErr err = AllocLocked(size, out, heap);
    if (err != 0 || !zero) return err;
    std::uint32_t header = 0;
    std::uint32_t end = 0;
    // The end is read back from the header because the block may be 4 bytes larger than the
    // rounded request. Clearing up to it also removes old link and header words.
    if (!BlockGet(heap, *out, &header, &end)) return Broken(__LINE__, "memPtr!=NIL");
    std::memset(heap->base + *out, 0, end - *out);
    return 0;
}

// The frame of a read or write: the checks, the heap lock and the used range;
// copy(at) moves the bytes at that place of the area (nothing for length 0).
template <typename Copy>
KelErr BlockCopy(ProcMemHdl memHdl, std::uint32_t offset, const void* buffer, std::uint32_t length,
                 std::uint32_t* count, int mode, ProcVHeap* heap, Copy copy) {
    // Cleared before the checks, so a caller that reads the count after a failure sees 0 bytes
    // moved.
    if (count != nullptr) *count = 0;
    if (!DescriptorOk(heap) || (buffer == nullptr && length != 0)) return PROC_HEAP_ERR_NULL;
    if (mode != PROC_VHEAP_ACCESS_LOCAL) return PROC_HEAP_ERR_MODE;
    LockHold hold(heap);
    if (hold.Result() != 0) return hold.Result();
    std::uint32_t start = 0;
    if (KelErr e = UsedRange(heap, memHdl, offset, length, &start); e != 0) return e;
    // A zero length may come with a null buffer, which must not reach memcpy or memmove. The
    // handle has still been checked by then.
    if (length != 0) copy(heap->base + start);
    if (count != nullptr) *count = length;
    return 0;
}

}  // namespace proc_heap_impl

KelErr ProcVHeapMemCreate(std::uint32_t a, std::uint32_t /*reserved*/, int mode, ProcVHeap* heap) {
    namespace impl = proc_heap_impl;
    if (!impl::DescriptorOk(heap)) return PROC_HEAP_ERR_NULL;
    if (mode != PROC_VHEAP_ACCESS_LOCAL) return PROC_HEAP_ERR_MODE;
    // The check-only value 4 lies below the smallest size accepted for formatting, 25, so the two
    // uses cannot be confused. Neither path takes the heap lock, so formatting must be finished
    // before others use the area.
    if (a != PROC_VHEAP_CHECK_ONLY) {
        if (a < 25) return PROC_HEAP_ERR_BROKEN;
        // For an area of 4096 bytes a is 4036 and e is 4032. The free block then runs from 12 to
        // 4028, where the 0 word ends the chain.
        std::uint32_t e = (a - 1) & ~3u;
        if (e > heap->size - 8) return PROC_HEAP_ERR_BROKEN;  // the words at E and E+4 must fit
        impl::WordPut(heap, 0, impl::kFirstHeader);
        impl::WordPut(heap, 4, 12);
        impl::WordPut(heap, 8, (e - 4) | impl::kFreeBit);
        impl::WordPut(heap, 12, 0);
        impl::WordPut(heap, e - 4, 0);  // ends the chain even over an area that was not zero
        impl::WordPut(heap, e, 0);
        impl::WordPut(heap, e + 4, 12);
    }
    KelErr err = 0;
    // A check of a heap with blocks in use is traced but still returns 0, since err is set for a
    // broken chain alone.
    if (!impl::EmptyCheck(heap, &err)) {
        PROC_STORE_TRACE(PROC_TRC_FILE_HEAP, 1, "******** ProcVHeapMemCreate error\r\n");
        return err;
    }
    return 0;
}

KelErr ProcVHeapMemExit(int mode, ProcVHeap* heap) {
    namespace impl = proc_heap_impl;
    if (!impl::DescriptorOk(heap)) return PROC_HEAP_ERR_NULL;
    if (mode != PROC_VHEAP_ACCESS_LOCAL) return PROC_HEAP_ERR_MODE;
    // Runs the check under the lock so no other user changes the chain during the walk. Nothing is
    // freed or cleared; remaining blocks stay as they are.
    impl::LockHold hold(heap);
    if (hold.Result() != 0) return hold.Result();
    KelErr err = 0;
    if (!impl::EmptyCheck(heap, &err)) PROC_STORE_TRACE(PROC_TRC_FILE_HEAP, 1, "******** ProcVHeapMemExit error\r\n");
    return err;
}

KelErr ProcVHeapMemAlloc(std::uint32_t size, ProcMemHdl* out, int mode, ProcVHeap* heap) {
    return proc_heap_impl::AllocChecked(size, out, mode, heap, false);
}

KelErr ProcVHeapMemAllocZeroed(std::uint32_t size, ProcMemHdl* out, int mode, ProcVHeap* heap) {
    return proc_heap_impl::AllocChecked(size, out, mode, heap, true);
}

KelErr ProcVHeapMemFree(ProcMemHdl memHdl, int mode, ProcVHeap* heap) {
    namespace impl = proc_heap_impl;
    if (!impl::DescriptorOk(heap)) return PROC_HEAP_ERR_NULL;
    if (mode != PROC_VHEAP_ACCESS_LOCAL) return PROC_HEAP_ERR_MODE;
    impl::LockHold hold(heap);
    if (hold.Result() != 0) return hold.Result();
    return impl::FreeLocked(memHdl, heap);
}

KelErr ProcVHeapMemRead(ProcMemHdl memHdl, std::uint32_t offset, void* destination, std::uint32_t length,
                        std::uint32_t* count, int mode, ProcVHeap* heap) {
    return proc_heap_impl::BlockCopy(memHdl, offset, destination, length, count, mode, heap,
                                     [&](std::uint8_t* at) { std::memcpy(destination, at, length); });
}

KelErr ProcVHeapMemWrite(ProcMemHdl memHdl, std::uint32_t offset, const void* source, std::uint32_t length,
                         std::uint32_t* count, int mode, ProcVHeap* heap) {
    // memmove allows the source to overlap the target, for example when it points into the same
    // block.
    return proc_heap_impl::BlockCopy(memHdl, offset, source, length, count, mode, heap,
                                     [&](std::uint8_t* at) { std::memmove(at, source, length); });
}

KelErr ProcVHeapMemReadWord(int mode, std::uint32_t offset, std::uint32_t* out, ProcVHeap* heap) {
    namespace impl = proc_heap_impl;
    if (out == nullptr || !impl::DescriptorOk(heap)) return PROC_HEAP_ERR_NULL;
    if (mode != PROC_VHEAP_ACCESS_LOCAL) return PROC_HEAP_ERR_MODE;
    // The offset counts from the start of the area, not of a block, and no header is consulted, so
    // the heap's own words can be read this way too.
    if (!impl::WordGet(heap, offset, out)) {
        *out = 0;
        return PROC_HEAP_ERR_BROKEN;
    }
    return 0;
}

KelErr ProcVHeapMemWriteWord(int mode, std::uint32_t offset, std::uint32_t value, ProcVHeap* heap) {
    namespace impl = proc_heap_impl;
    if (!impl::DescriptorOk(heap)) return PROC_HEAP_ERR_NULL;
    if (mode != PROC_VHEAP_ACCESS_LOCAL) return PROC_HEAP_ERR_MODE;
    return impl::WordPut(heap, offset, value) ? KelErr(0) : PROC_HEAP_ERR_BROKEN;
}

KelErr ProcVHeapMemWriteLink(int mode, std::uint32_t offset, std::uint32_t value, ProcVHeap* heap) {
    // A 0 is reported but still written.
    if (value == 0) PROC_STORE_TRACE(PROC_TRC_FILE_HDL, 1, "ASSERTION FAILED:memHdl!=NIL");
    return ProcVHeapMemWriteWord(mode, offset, value, heap);
}

KelErr ProcVHeapMemGetAddrOfMemHdl(ProcMemHdl memHdl, std::uint8_t** out, int mode, ProcVHeap* heap) {
    if (out == nullptr || heap == nullptr || heap->base == nullptr) return PROC_HEAP_ERR_NULL;
    *out = nullptr;
    if (mode != PROC_VHEAP_ACCESS_LOCAL) return PROC_HEAP_ERR_MODE;
    if (memHdl == 0) {
        PROC_STORE_TRACE(PROC_TRC_FILE_HEAP, 1, "ProcVHeapMemGetAddrOfMemHdl() memHdl!=0,%x", memHdl);
        return PROC_HEAP_ERR_NIL_HDL;
    }
    // Guarantees just that the first byte lies inside the area. No block header is checked and no
    // lock is taken, so callers must bound their own access and keep the block allocated while
    // they use the pointer, which is valid in this process's mapping alone.
    if (memHdl >= heap->size) return PROC_HEAP_ERR_BROKEN;
    *out = heap->base + memHdl;
    return 0;
}

KelErr ProcVHeapMemBlockSize(ProcMemHdl memHdl, std::uint32_t* out, ProcVHeap* heap) {
    namespace impl = proc_heap_impl;
    if (out == nullptr || !impl::DescriptorOk(heap)) return PROC_HEAP_ERR_NULL;
    *out = 0;
    std::uint32_t start = 0;
    // An empty range at offset 0 reuses the used-block checks, so free blocks and bad handles are
    // refused before the size is computed. The size is the real one: a request of 10 bytes reports
    // 12, or 16 when the block was handed out whole.
    if (KelErr e = impl::UsedRange(heap, memHdl, 0, 0, &start); e != 0) return e;
    std::uint32_t header = 0;
    std::uint32_t end = 0;
    impl::BlockGet(heap, memHdl, &header, &end);
    *out = end - memHdl;
    return 0;
}

KelErr ProcVHeapMemStat(ProcVHeapStat* out, ProcVHeap* heap) {
    namespace impl = proc_heap_impl;
    if (out == nullptr || !impl::DescriptorOk(heap)) return PROC_HEAP_ERR_NULL;
    // Walks the chain without the heap lock; a caller sharing the heap must hold it to get
    // matching figures. On a broken chain, `out` keeps the counts gathered up to that point.
    return impl::StatWalk(heap, out);
}
