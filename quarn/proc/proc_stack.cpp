// Context stacks in shared memory (layout in proc_stack.h).
#include "quarn/proc/proc_stack.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "quarn/kelcfg/kelcfg.h"
#include "quarn/proc/proc_hdl.h"
#include "quarn/proc/proc_heap_trace.h"
#include "quarn/proc/proc_kobj.h"
#include "quarn/proc/proc_lock.h"
#include "quarn/proc/proc_shm.h"
#include "quarn/proc/proc_start.h"
#include "quarn/proc/proc_store_seg.h"

namespace proc_stack_impl {

constexpr int kMode = PROC_VHEAP_ACCESS_LOCAL;
constexpr KelErr kErr = PROC_STACK_ERR;
constexpr std::uint32_t kSlotSize = PROC_STACK_SLOT_SIZE;
constexpr std::uint32_t kRecordHead = PROC_STACK_RECORD_HEAD;
constexpr std::uint32_t kModeCopy = 2;
constexpr const char* kShmemSection = "./kel/mgrs/proc/shmem/";
constexpr const char* kSizeKey = "contextstack_size_kbytes";

// The store's state in this process; the base type carries the segment handle and the lock. `heap`
// is only this process's descriptor, while stacks and index live in shared memory. Calls are
// accepted only while `open` is set and `index` is non-zero.
struct StackState : ProcStoreSeg {
    ProcVHeap heap{};
    ProcMemHdl index = 0;  // memory handle of the thread index, 0 while not set up
    bool open = false;
};

StackState& State() {
    static StackState state;
    return state;
}

// One place of the thread index: which record belongs to which thread. The used slots come first,
// sorted by process id and then thread id, with no pair twice; Find depends on that order.
struct Slot {
    ProcMemHdl record = 0;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
};

// A copy of a stack record's head, taken by RecordRead. It does not follow later writes: after a
// push, `count` here still holds the number from before.
struct Record {
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint32_t capacity = 0;
    std::uint32_t count = 0;
    std::uint32_t mode = 0;
};

// One stacked entry as held in local memory. `data` is the handle of a separate heap block with
// the caller's bytes, or 0 when `length` is 0. ProcContextStackPush fills this type by position,
// so changing the order of the fields changes what it stores.
struct StackEntry {
    std::uint32_t b = 0;
    std::uint16_t c = 0;
    ProcMemHdl data = 0;
    std::uint32_t length = 0;
    std::uint16_t a = 0;
};

// Holds the store lock (none over an attached heap).
class StackLock : public ProcStoreSegLock {
public:
    StackLock() : ProcStoreSegLock(State().lockRec, kErr) {}
};

// Turns each failure code of the heap into 0xFFFF, so callers here see just one error for damaged
// or unreadable shared data.
KelErr ReadU32(ProcVHeap* heap, ProcMemHdl hdl, std::uint32_t offset, std::uint32_t* out) {
    return ProcVHeapMemReadLe32(hdl, offset, out, kMode, heap) == 0 ? KelErr(0) : kErr;
}

KelErr WriteU32(ProcVHeap* heap, ProcMemHdl hdl, std::uint32_t offset, std::uint32_t v) {
    return ProcVHeapMemWriteLe32(hdl, offset, v, kMode, heap) == 0 ? KelErr(0) : kErr;
}

// The count comes from shared memory, so one larger than the index can hold is treated as damage.
// The index operations start here, which keeps their slot numbers and copy sizes inside the index
// block.
KelErr IndexCount(ProcVHeap* heap, ProcMemHdl index, std::uint32_t* count) {
    if (ReadU32(heap, index, PROC_STACK_INDEX_COUNT_OFF, count) != 0 || *count > PROC_STACK_INDEX_SLOTS) return kErr;
    return 0;
}

// Does not compare `i` with the count; callers pass only slots below it.
KelErr SlotRead(ProcVHeap* heap, ProcMemHdl index, std::uint32_t i, Slot* s) {
    std::uint8_t b[kSlotSize];
    if (ProcVHeapMemRead(index, i * kSlotSize, b, kSlotSize, nullptr, kMode, heap) != 0) return kErr;
    s->record = ProcHeapGetLe32(b + PROC_STACK_S_RECORD);
    s->pid = ProcHeapGetLe32(b + PROC_STACK_S_PID);
    s->tid = ProcHeapGetLe32(b + PROC_STACK_S_TID);
    return 0;
}

KelErr SlotWrite(ProcVHeap* heap, ProcMemHdl index, std::uint32_t i, const Slot& s) {
    std::uint8_t b[kSlotSize];
    ProcHeapPutLe32(b + PROC_STACK_S_RECORD, s.record);
    ProcHeapPutLe32(b + PROC_STACK_S_PID, s.pid);
    ProcHeapPutLe32(b + PROC_STACK_S_TID, s.tid);
    return ProcVHeapMemWrite(index, i * kSlotSize, b, kSlotSize, nullptr, kMode, heap) == 0 ? KelErr(0) : kErr;
}

// Orders by process first, then by thread: (5, 2) comes before (5, 9), and (5, 9) before (6, 1).
// All slots of one process are therefore neighbours.
bool Less(std::uint32_t pa, std::uint32_t ta, std::uint32_t pb, std::uint32_t tb) {
    return pa < pb || (pa == pb && ta < tb);
}

// Binary search over the sorted slots. When the pair is absent the result is still 0, with *found
// 0 and *slot the place where it belongs. With (4,1), (4,7), (9,2) and a search for (4,9), the
// middle slot 1 is smaller, so lo becomes 2; slot 2 is larger, so hi becomes 2 and *slot is 2,
// which Insert uses directly.
KelErr Find(ProcVHeap* heap, ProcMemHdl index, std::uint32_t pid, std::uint32_t tid, std::uint32_t* slot,
            int* found) {
    *found = 0;
    *slot = 0;
    std::uint32_t count = 0;
    if (index == 0 || IndexCount(heap, index, &count) != 0) return kErr;
    std::uint32_t lo = 0;
    std::uint32_t hi = count;
    while (lo < hi) {
        std::uint32_t mid = lo + (hi - lo) / 2;
        Slot s;
        if (SlotRead(heap, index, mid, &s) != 0) return kErr;
        if (s.pid == pid && s.tid == tid) {
            *slot = mid;
            *found = 1;
            return 0;
        }
        if (Less(s.pid, s.tid, pid, tid))
            lo = mid + 1;
        else
            hi = mid;
    }
    *slot = lo;
    return 0;
}

// Moves `n` slots starting at `from` by one place (up when up is true).
KelErr SlotsShift(ProcVHeap* heap, ProcMemHdl index, std::uint32_t from, std::uint32_t n, bool up) {
    if (n == 0) return 0;
    // The slots pass through a local buffer because source and target overlap; all of them are
    // read before the first is written. Moving down needs `from` to be at least 1, which Remove
    // ensures by passing slot + 1.
    std::vector<std::uint8_t> buf(std::size_t(n) * kSlotSize);
    if (ProcVHeapMemRead(index, from * kSlotSize, buf.data(), n * kSlotSize, nullptr, kMode, heap) != 0) return kErr;
    std::uint32_t to = up ? from + 1 : from - 1;
    return ProcVHeapMemWrite(index, to * kSlotSize, buf.data(), n * kSlotSize, nullptr, kMode, heap) == 0
               ? KelErr(0)
               : kErr;
}

// Keeps the index sorted and free of duplicates; a full index or a pair already present gives
// 0xFFFF. With 3 slots used and place 1 found, slots 1 and 2 move to 2 and 3, the new slot goes to
// 1 and the count becomes 4. The count is written last, so an earlier failure leaves the old count
// standing.
KelErr Insert(ProcVHeap* heap, ProcMemHdl index, std::uint32_t pid, std::uint32_t tid, ProcMemHdl record) {
    std::uint32_t count = 0;
    if (index == 0 || IndexCount(heap, index, &count) != 0 || count >= PROC_STACK_INDEX_SLOTS) return kErr;
    std::uint32_t at = 0;
    int found = 0;
    if (Find(heap, index, pid, tid, &at, &found) != 0 || found) return kErr;
    if (SlotsShift(heap, index, at, count - at, true) != 0) return kErr;
    if (SlotWrite(heap, index, at, Slot{record, pid, tid}) != 0) return kErr;
    return WriteU32(heap, index, PROC_STACK_INDEX_COUNT_OFF, count + 1);
}

// Closes the gap so that the used slots stay contiguous. With 4 used and slot 1 removed, slots 2
// and 3 move to 1 and 2, slot 3 is zeroed and the count becomes 3. The record the slot named is
// not freed here; RemoveStack does that.
KelErr Remove(ProcVHeap* heap, ProcMemHdl index, std::uint32_t slot) {
    std::uint32_t count = 0;
    if (index == 0 || IndexCount(heap, index, &count) != 0 || slot >= count) return kErr;
    if (SlotsShift(heap, index, slot + 1, count - slot - 1, false) != 0) return kErr;
    if (SlotWrite(heap, index, count - 1, Slot{}) != 0) return kErr;
    return WriteU32(heap, index, PROC_STACK_INDEX_COUNT_OFF, count - 1);
}

// A stack record, checked: its block holds the capacity, the count fits it.
KelErr RecordRead(ProcVHeap* heap, ProcMemHdl hdl, Record* r) {
    std::uint8_t b[kRecordHead];
    std::uint32_t blockSize = 0;
    if (hdl == 0 || ProcVHeapMemBlockSize(hdl, &blockSize, heap) != 0 ||
        ProcVHeapMemRead(hdl, 0, b, kRecordHead, nullptr, kMode, heap) != 0)
        return kErr;
    r->pid = ProcHeapGetLe32(b + PROC_STACK_R_PID);
    r->tid = ProcHeapGetLe32(b + PROC_STACK_R_TID);
    r->capacity = ProcHeapGetLe32(b + PROC_STACK_R_CAPACITY);
    r->count = ProcHeapGetLe32(b + PROC_STACK_R_COUNT);
    r->mode = ProcHeapGetLe32(b + PROC_STACK_R_MODE);
    // The capacity is compared with a quotient, not multiplied by the entry size, so a huge
    // damaged value cannot overflow and pass. Once this holds, entries 1 to `count` lie within the
    // block.
    if (r->capacity > (blockSize - kRecordHead) / PROC_STACK_ENTRY_SIZE || r->count > r->capacity) return kErr;
    return 0;
}

// Entries are numbered from 1: the offset is the entry size times `i`, and place 0 belongs to the
// record's head. Callers must keep `i` between 1 and the record's count.
KelErr EntryRead(ProcVHeap* heap, ProcMemHdl rec, std::uint32_t i, StackEntry* e) {
    std::uint8_t b[PROC_STACK_ENTRY_SIZE];
    if (ProcVHeapMemRead(rec, PROC_STACK_ENTRY_SIZE * i, b, sizeof b, nullptr, kMode, heap) != 0) return kErr;
    e->b = ProcHeapGetLe32(b + PROC_STACK_E_B);
    e->c = ProcHeapGetLe16(b + PROC_STACK_E_C);
    e->data = ProcHeapGetLe32(b + PROC_STACK_E_DATA);
    e->length = ProcHeapGetLe32(b + PROC_STACK_E_LENGTH);
    e->a = ProcHeapGetLe16(b + PROC_STACK_E_A);
    return 0;
}

KelErr EntryWrite(ProcVHeap* heap, ProcMemHdl rec, std::uint32_t i, const StackEntry& e) {
    // Starts from zeros so that bytes no field covers never carry leftovers of this process's
    // stack into shared memory.
    std::uint8_t b[PROC_STACK_ENTRY_SIZE] = {};
    ProcHeapPutLe32(b + PROC_STACK_E_B, e.b);
    ProcHeapPutLe16(b + PROC_STACK_E_C, e.c);
    ProcHeapPutLe32(b + PROC_STACK_E_DATA, e.data);
    ProcHeapPutLe32(b + PROC_STACK_E_LENGTH, e.length);
    ProcHeapPutLe16(b + PROC_STACK_E_A, e.a);
    return ProcVHeapMemWrite(rec, PROC_STACK_ENTRY_SIZE * i, b, sizeof b, nullptr, kMode, heap) == 0 ? KelErr(0)
                                                                                                      : kErr;
}

void Ids(std::uint32_t* pid, std::uint32_t* tid) {
    ProcGetCurrentProcessId(pid);
    ProcGetCurrentThreadId(tid);
}

// The calling thread's record (store lock held): 0, 0xFFFF none.
KelErr OwnRecord(StackState& st, ProcMemHdl* rec, std::uint32_t* slot) {
    std::uint32_t pid = 0, tid = 0;
    Ids(&pid, &tid);
    int found = 0;
    std::uint32_t at = 0;
    if (Find(&st.heap, st.index, pid, tid, &at, &found) != 0 || !found) return kErr;
    Slot s;
    if (SlotRead(&st.heap, st.index, at, &s) != 0) return kErr;
    *rec = s.record;
    if (slot != nullptr) *slot = at;
    return 0;
}

// Public calls test this before they touch the lock, because both the lock and the heap are set up
// only by a successful start or attach.
KelErr Ready() {
    StackState& st = State();
    return st.open && st.index != 0 ? KelErr(0) : PROC_NOT_INIT_E;
}

// Runs fn(st) with the store lock held; the lock's failure otherwise.
template <typename Fn>
KelErr Locked(Fn fn) {
    StackState& st = State();
    // The lock object lives until this function returns, so fn runs entirely under it. Its result
    // has to be checked first, as the heap must not be touched when the lock was not obtained.
    StackLock lock;
    if (lock.Result() != 0) return lock.Result();
    return fn(st);
}

// Runs fn(st, rec, r) under the store lock on the calling thread's own
// record, found and checked; 0xFFFF when the thread has none.
template <typename Fn>
KelErr WithOwnStack(Fn fn) {
    return Locked([&](StackState& st) -> KelErr {
        ProcMemHdl rec = 0;
        Record r;
        // The head is read under the same lock that fn runs under, so the count in `r` is current
        // until fn itself changes it.
        if (OwnRecord(st, &rec, nullptr) != 0 || RecordRead(&st.heap, rec, &r) != 0) return kErr;
        return fn(st, rec, r);
    });
}

// Pops every entry (data blocks freed), frees the record and its slot.
KelErr RemoveStack(StackState& st, ProcMemHdl rec, std::uint32_t slot) {
    Record r;
    if (RecordRead(&st.heap, rec, &r) == 0) {
        // Goes from the top down and lowers the count after each entry, so an entry whose data
        // block was freed is soon no longer counted. An unreadable entry ends the loop, but the
        // record itself is still freed.
        for (std::uint32_t i = r.count; i >= 1; --i) {
            StackEntry e;
            if (EntryRead(&st.heap, rec, i, &e) != 0) break;
            if (e.length != 0 && e.data != 0) ProcVHeapMemFree(e.data, kMode, &st.heap);
            EntryWrite(&st.heap, rec, i, StackEntry{});
            WriteU32(&st.heap, rec, PROC_STACK_R_COUNT, i - 1);
        }
        ProcVHeapMemFree(rec, kMode, &st.heap);
    }
    // The slot goes even when the record could not be read. A damaged stack thus does not stay in
    // the index, and the loop in ProcContextStackExit gets past it.
    return Remove(&st.heap, st.index, slot);
}

// Lays out an empty store. The four allocations must stay in this order, because the handles they
// yield are fixed constants by which other processes find the index without being told.
KelErr Format(ProcVHeap* heap, ProcMemHdl* index) {
    KelErr e = ProcVHeapMemCreate(heap->size - PROC_VHEAP_RESERVE, 0, kMode, heap);
    if (e != 0) return e;
    ProcMemHdl w1 = 0, w2 = 0, reserved = 0, idx = 0;
    if ((e = ProcVHeapMemAllocZeroed(4, &w1, kMode, heap)) != 0) return e;
    if ((e = ProcVHeapMemAllocZeroed(4, &w2, kMode, heap)) != 0) return e;
    if ((e = ProcVHeapMemAllocZeroed(PROC_STACK_INDEX_SIZE, &reserved, kMode, heap)) != 0) return e;
    // The whole index is cleared, its count included.
    if ((e = ProcVHeapMemAllocZeroed(PROC_STACK_INDEX_SIZE, &idx, kMode, heap)) != 0) return e;
    // A heap that hands out other handles cannot be used by Locate in another process, so
    // formatting fails rather than leaving such a store.
    if (w1 != PROC_STACK_RESERVED_WORD_HDL || w2 != PROC_STACK_INDEX_WORD_HDL || reserved != PROC_STACK_RESERVED_HDL ||
        idx != PROC_STACK_INDEX_HDL)
        return kErr;
    // Each word block holds the handle of its large block; Locate follows the second one to the
    // index.
    if (WriteU32(heap, w1, 0, reserved) != 0 || WriteU32(heap, w2, 0, idx) != 0) return kErr;
    *index = idx;
    return 0;
}

// The index of an existing heap, checked: the word at 20 names a block that holds it.
KelErr Locate(ProcVHeap* heap, ProcMemHdl* index) {
    std::uint32_t idx = 0;
    std::uint32_t size = 0;
    std::uint32_t count = 0;
    // The order of the tests matters: the block size is asked only for a handle that could be
    // read, and the count only once the block is known to hold a whole index.
    if (ReadU32(heap, PROC_STACK_INDEX_WORD_HDL, 0, &idx) != 0 || ProcVHeapMemBlockSize(idx, &size, heap) != 0 ||
        size < PROC_STACK_INDEX_SIZE || IndexCount(heap, idx, &count) != 0)
        return kErr;
    *index = idx;
    return 0;
}

// Only the owner thread pushes onto or removes its stack, so it can keep its
// top entry's first number for the trace gate; a new start of the store
// (another generation) forgets every copy.
struct TopCopy {
    // 0 matches no generation, since gGeneration starts at 1 and only grows. A thread that has not
    // yet set its copy therefore gets trace level 0.
    std::uint64_t generation = 0;
    std::uint16_t level = 0;
};
thread_local TopCopy tTop;
// Raised by each real start, each stop and each attach or detach. That invalidates the copies of
// all threads at once, which no thread could do directly to another's thread-local data.
std::atomic<std::uint64_t> gGeneration{1};

void TopSet(std::uint16_t level) {
    tTop.generation = gGeneration.load();
    tTop.level = level;
}

}  // namespace proc_stack_impl

// The lock is released before the return, so the slot is a snapshot: another thread or process may
// shift the index before the caller uses the number.
KelErr ProcContextStackIndexFind(std::uint32_t pid, std::uint32_t tid, std::uint32_t* slot, int* found) {
    namespace impl = proc_stack_impl;
    if (slot == nullptr || found == nullptr) return PROC_NULL_ARG_E;
    if (impl::Ready() != 0) return PROC_NOT_INIT_E;
    return impl::Locked(
        [&](impl::StackState& st) { return impl::Find(&st.heap, st.index, pid, tid, slot, found); });
}

// Stores the record handle as given. Whether it names a proper stack record is checked only when
// the stack is used, by RecordRead.
KelErr ProcContextStackIndexInsert(std::uint32_t pid, std::uint32_t tid, ProcMemHdl record) {
    namespace impl = proc_stack_impl;
    if (impl::Ready() != 0) return PROC_NOT_INIT_E;
    return impl::Locked([&](impl::StackState& st) { return impl::Insert(&st.heap, st.index, pid, tid, record); });
}

// Takes out just the index slot; the stack record and its data blocks stay allocated.
// ProcContextStackRemoveThread frees those as well.
KelErr ProcContextStackIndexRemove(std::uint32_t slot) {
    namespace impl = proc_stack_impl;
    if (impl::Ready() != 0) return PROC_NOT_INIT_E;
    return impl::Locked([&](impl::StackState& st) { return impl::Remove(&st.heap, st.index, slot); });
}

KelErr ProcContextStackIndexCount(std::uint32_t* out) {
    namespace impl = proc_stack_impl;
    if (out == nullptr) return PROC_NULL_ARG_E;
    *out = 0;
    if (impl::Ready() != 0) return PROC_NOT_INIT_E;
    return impl::Locked([&](impl::StackState& st) { return impl::IndexCount(&st.heap, st.index, out); });
}

KelErr ProcContextStackCreate(std::uint32_t capacity) {
    namespace impl = proc_stack_impl;
    if (impl::Ready() != 0) return PROC_NOT_INIT_E;
    impl::StackState& st = impl::State();
    // Divides instead of multiplying, so a very large capacity cannot overflow the allocation size
    // computed below and end up with a block that is too small.
    if (capacity > (st.heap.size - impl::kRecordHead) / PROC_STACK_ENTRY_SIZE) return PROC_HEAP_ERR_NO_MEM;
    // Takes the lock directly, as WithOwnStack would fail for a thread that has no stack yet. The
    // search and the insertion share this one lock, so the answer of the search still holds when
    // the slot is added.
    impl::StackLock lock;
    if (lock.Result() != 0) return lock.Result();
    std::uint32_t pid = 0, tid = 0;
    impl::Ids(&pid, &tid);
    std::uint32_t at = 0;
    int found = 0;
    if (impl::Find(&st.heap, st.index, pid, tid, &at, &found) != 0) return impl::kErr;
    // A thread has at most one stack. The existing one is kept with its entries and its capacity,
    // whatever capacity was asked for.
    if (found) return PROC_EXISTS_E;
    ProcMemHdl rec = 0;
    KelErr e = ProcVHeapMemAllocZeroed(impl::kRecordHead + PROC_STACK_ENTRY_SIZE * capacity, &rec, impl::kMode,
                                       &st.heap);
    if (e != 0) return e;
    std::uint8_t head[impl::kRecordHead] = {};
    ProcHeapPutLe32(head + PROC_STACK_R_PID, pid);
    ProcHeapPutLe32(head + PROC_STACK_R_TID, tid);
    ProcHeapPutLe32(head + PROC_STACK_R_CAPACITY, capacity);
    ProcHeapPutLe32(head + PROC_STACK_R_COUNT, 0);
    ProcHeapPutLe32(head + PROC_STACK_R_MODE, impl::kModeCopy);
    e = ProcVHeapMemWrite(rec, 0, head, sizeof head, nullptr, impl::kMode, &st.heap);
    // The record enters the index only after its head is complete, so the index never names a
    // half-made stack. If this fails nothing refers to the record, and it is freed below.
    if (e == 0) e = impl::Insert(&st.heap, st.index, pid, tid, rec);
    if (e != 0) {
        ProcVHeapMemFree(rec, impl::kMode, &st.heap);
        return e;
    }
    // An empty stack has no top entry, so the level is 0. Setting it also ties this thread's copy
    // to the current generation.
    impl::TopSet(0);
    return 0;
}

// Copies the caller's bytes into a heap block of their own, so the buffer may be reused after the
// call. With capacity 3 and count 2, entry 3 is written and the count becomes 3; the next push
// returns 751 and changes nothing. A thread without a stack gets 0xFFFF.
KelErr ProcContextStackPush(std::uint16_t a, std::uint32_t b, std::uint16_t c, std::uint16_t length, const void* data) {
    namespace impl = proc_stack_impl;
    if (impl::Ready() != 0) return PROC_NOT_INIT_E;
    if (length != 0 && data == nullptr) return PROC_NULL_ARG_E;
    return impl::WithOwnStack([&](impl::StackState& st, ProcMemHdl rec, const impl::Record& r) -> KelErr {
        ProcMemHdl block = 0;
        if (length != 0) {
            KelErr e = ProcVHeapMemAlloc(length, &block, impl::kMode, &st.heap);
            if (e != 0) return e;
            if (ProcVHeapMemWrite(block, 0, data, length, nullptr, impl::kMode, &st.heap) != 0) {
                ProcVHeapMemFree(block, impl::kMode, &st.heap);
                return impl::kErr;
            }
        }
        std::uint32_t pid = 0, tid = 0;
        impl::Ids(&pid, &tid);
        KelErr result = 0;
        // The index led to this record, so its own ids should agree with the caller's. A mismatch
        // is traced with the first differing pair, process before thread, and nothing is pushed.
        if (r.pid != pid || r.tid != tid) {
            PROC_STORE_TRACE(PROC_TRC_FILE_STACK, 1, "%x<>%x", r.pid != pid ? r.pid : r.tid,
                             r.pid != pid ? pid : tid);
            result = PROC_NOT_FOUND_E;
        } else if (r.count >= r.capacity) {
            result = PROC_NOT_FOUND_E;
        } else {
            impl::StackEntry e{b, c, block, length, a};
            // The entry is written before the count is raised, so the count never covers an entry
            // that is not there yet. The thread's trace level follows only when both writes
            // worked.
            result = impl::EntryWrite(&st.heap, rec, r.count + 1, e);
            if (result == 0) result = impl::WriteU32(&st.heap, rec, PROC_STACK_R_COUNT, r.count + 1);
            if (result == 0) impl::TopSet(a);
        }
        // On a failed push no counted entry owns the block, so it has to be freed here or it would
        // stay allocated in the shared heap.
        if (result != 0 && block != 0) ProcVHeapMemFree(block, impl::kMode, &st.heap);
        return result;
    });
}

// Reads the shared record, not the thread's copy that ProcContextStackTraceLevel uses. An empty
// stack gives 751, a missing one 0xFFFF, and in both cases *a is 0.
KelErr ProcContextStackGetTop(std::uint16_t* a) {
    namespace impl = proc_stack_impl;
    if (impl::Ready() != 0) return PROC_NOT_INIT_E;
    if (a == nullptr) return PROC_NULL_ARG_E;
    *a = 0;
    return impl::WithOwnStack([&](impl::StackState& st, ProcMemHdl rec, const impl::Record& r) -> KelErr {
        if (r.count == 0) return PROC_NOT_FOUND_E;
        impl::StackEntry e;
        if (impl::EntryRead(&st.heap, rec, r.count, &e) != 0) return impl::kErr;
        *a = e.a;
        return 0;
    });
}

KelErr ProcContextStackGetCount(std::uint32_t* out) {
    namespace impl = proc_stack_impl;
    if (out == nullptr) return PROC_NULL_ARG_E;
    *out = 0;
    if (impl::Ready() != 0) return PROC_NOT_INIT_E;
    // An empty stack is a success with count 0, whereas a thread without a stack gets 0xFFFF with
    // *out also 0, so only the result tells them apart.
    return impl::WithOwnStack([&](impl::StackState&, ProcMemHdl, const impl::Record& r) -> KelErr {
        *out = r.count;
        return 0;
    });
}

// `index` 1 is the oldest entry and the count is the top. On entry *length holds the buffer's
// size, on return the entry's length. A null `length` asks for the three numbers only.
KelErr ProcContextStackGetEntry(std::uint32_t index, std::uint16_t* a, std::uint32_t* b, std::uint16_t* c,
                                std::uint16_t* length, void* buffer) {
    namespace impl = proc_stack_impl;
    if (impl::Ready() != 0) return PROC_NOT_INIT_E;
    if (index == 0 || a == nullptr || b == nullptr || c == nullptr) return PROC_NULL_ARG_E;
    return impl::WithOwnStack([&](impl::StackState& st, ProcMemHdl rec, const impl::Record& r) -> KelErr {
        if (index > r.count) return PROC_NOT_FOUND_E;
        impl::StackEntry e;
        if (impl::EntryRead(&st.heap, rec, index, &e) != 0) return impl::kErr;
        *a = e.a;
        *b = e.b;
        *c = e.c;
        if (length == nullptr) return 0;
        // Entries store a 32-bit length although pushes pass 16 bits, so a larger value means
        // damaged data and could not be reported through *length.
        if (e.length > 0xFFFFu) return impl::kErr;
        // Reports the needed size instead of cutting the data: with *length 10 and an entry of 40
        // bytes the caller gets 40 and the no-memory code, and can call again with a larger
        // buffer. The three numbers are already filled in by then.
        if (*length < e.length) {
            *length = std::uint16_t(e.length);
            return PROC_HEAP_ERR_NO_MEM;
        }
        *length = std::uint16_t(e.length);
        if (e.length == 0) return 0;
        if (buffer == nullptr) return PROC_NULL_ARG_E;
        return ProcVHeapMemRead(e.data, 0, buffer, e.length, nullptr, impl::kMode, &st.heap) == 0 ? KelErr(0)
                                                                                                   : impl::kErr;
    });
}

// The upper bound comes first, and both bounds are included: with high 200 and low 100, an entry
// with 150 gives 0. Entries are tried from the oldest up. An empty stack gives 751; no match gives
// 0xFFFF, the same code as a missing stack or a failed read.
KelErr ProcContextStackHasInRange(std::uint16_t high, std::uint16_t low) {
    namespace impl = proc_stack_impl;
    if (impl::Ready() != 0) return PROC_NOT_INIT_E;
    return impl::WithOwnStack([&](impl::StackState& st, ProcMemHdl rec, const impl::Record& r) -> KelErr {
        if (r.count == 0) return PROC_NOT_FOUND_E;
        for (std::uint32_t i = 1; i <= r.count; ++i) {
            impl::StackEntry e;
            if (impl::EntryRead(&st.heap, rec, i, &e) != 0) return impl::kErr;
            if (e.a >= low && e.a <= high) return 0;
        }
        return impl::kErr;
    });
}

KelErr ProcContextStackRemoveThread() {
    namespace impl = proc_stack_impl;
    impl::StackState& st = impl::State();
    if (!st.open) return PROC_NOT_INIT_E;
    if (st.index == 0) return impl::kErr;
    // Locks directly instead of through WithOwnStack, which does not pass on the slot number that
    // RemoveStack needs. Finding and removing happen under one lock, so the slot cannot move in
    // between.
    impl::StackLock lock;
    if (lock.Result() != 0) return lock.Result();
    ProcMemHdl rec = 0;
    std::uint32_t slot = 0;
    if (impl::OwnRecord(st, &rec, &slot) != 0) return impl::kErr;
    // The thread's copy must not outlive the entry it came from, so the trace level drops to 0
    // before the stack goes.
    impl::TopSet(0);
    return impl::RemoveStack(st, rec, slot);
}

int ProcContextStackTraceLevel() {
    namespace impl = proc_stack_impl;
    // Answered from the thread's own copy of its top entry: the gate runs
    // inside other locks (the handle cache's among them) and must take none.
    if (impl::Ready() != 0 || impl::tTop.generation != impl::gGeneration.load()) return 0;
    return impl::tTop.level;
}

KelErr ProcContextStackInit(int first) {
    namespace impl = proc_stack_impl;
    impl::StackState& st = impl::State();
    if (st.open) return 0;  // a repeated start of this process keeps what it has
    impl::gGeneration.fetch_add(1);
    // A missing or too small size becomes 40 KB, also in the configuration.
    std::uint32_t kb = 0;
    if (KelCfgGetUInt32(impl::kShmemSection, impl::kSizeKey, &kb, nullptr) != 0 || kb < PROC_STACKS_MIN_KBYTES) {
        kb = PROC_STACKS_MIN_KBYTES;
        KelCfgSetUInt32(impl::kShmemSection, impl::kSizeKey, kb);
    }
    kb = ProcShmemSizeSettingKb(impl::kSizeKey, kb);  // the range every size setting must keep
    std::uint8_t* area = nullptr;
    KelErr result = ProcShmemCreate(&st.shm, &area, PROC_STACKS_SHM_NAME, kb * 1024u, 0);
    if (result != 0 && result != PROC_EXISTS_E) return result;
    ProcVHeap heap;
    KelErr e = ProcShmemGetHeapDesc(&st.shm, &heap);
    // A segment this call created is new: it is formatted whoever comes first.
    if (e == 0) e = (first || result == 0) ? impl::Format(&heap, &st.index) : impl::Locate(&heap, &st.index);
    // Neither a formatted nor a recognised heap was obtained. The segment is given back and `open`
    // stays false, so a later start can try again from the beginning.
    if (e != 0) {
        st.index = 0;
        ProcStoreSegCloseShm(&st);
        return e;
    }
    st.heap = heap;
    e = ProcStoreSegOpenLock(&st, PROC_STACKS_LOCK_NAME);
    if (e != 0) {
        st.index = 0;
        return e;
    }
    // An existing segment met by the first process is left over from earlier users, whose
    // attachments no longer count. The counter is set to 11, the bias plus this process.
    if (result == PROC_EXISTS_E && first) ProcShmAttachSet(area, PROC_REF_BIAS + 1);
    // Set last, so that Ready refuses all calls until heap, index and lock are in place.
    st.open = true;
    return 0;
}

KelErr ProcContextStackExit(int last) {
    namespace impl = proc_stack_impl;
    impl::StackState& st = impl::State();
    impl::gGeneration.fetch_add(1);
    if (st.open && st.index != 0) {
        // This inner scope ends before ProcStoreSegClose below, so the lock is released before the
        // segment and lock are closed.
        impl::StackLock lock;
        if (lock.Result() == 0) {
            std::uint32_t pid = 0, tid = 0;
            impl::Ids(&pid, &tid);
            // Every stack of this process, whichever thread made it.
            for (std::uint32_t guard = 0; guard <= PROC_STACK_INDEX_SLOTS; ++guard) {
                std::uint32_t count = 0;
                if (impl::IndexCount(&st.heap, st.index, &count) != 0) break;
                bool removed = false;
                // The scan stops after a removal and starts again from slot 0, because the removal
                // moved the later slots down and changed the count.
                for (std::uint32_t i = 0; i < count && !removed; ++i) {
                    impl::Slot s;
                    if (impl::SlotRead(&st.heap, st.index, i, &s) != 0) break;
                    if (s.pid == pid) {
                        impl::RemoveStack(st, s.record, i);
                        removed = true;
                    }
                }
                if (!removed) break;
            }
            // The last process takes the store apart in the reverse order of Format: the index,
            // the reserved block and the two words, then the heap itself.
            if (last) {
                ProcVHeapMemFree(st.index, impl::kMode, &st.heap);
                ProcVHeapMemFree(PROC_STACK_RESERVED_HDL, impl::kMode, &st.heap);
                ProcVHeapMemFree(PROC_STACK_INDEX_WORD_HDL, impl::kMode, &st.heap);
                ProcVHeapMemFree(PROC_STACK_RESERVED_WORD_HDL, impl::kMode, &st.heap);
                ProcVHeapMemExit(impl::kMode, &st.heap);
            }
        }
    }
    // Reached even when the lock could not be taken: the shared stacks are then left as they are,
    // but this process still lets go of the store and returns 0.
    st.open = false;
    st.index = 0;
    st.heap = ProcVHeap{};
    ProcStoreSegClose(&st);
    return 0;
}

// The descriptor is copied but the memory stays the caller's, and must remain valid until it is
// detached. Detaching frees nothing in the heap; it only makes this process forget it.
KelErr ProcContextStackAttachHeap(ProcVHeap* heap, int format) {
    namespace impl = proc_stack_impl;
    impl::StackState& st = impl::State();
    impl::gGeneration.fetch_add(1);
    if (heap == nullptr) {
        st.open = false;
        st.index = 0;
        st.heap = ProcVHeap{};
        return 0;
    }
    // An open lock means the real shared store is in use, and its state must not be overwritten by
    // a private heap.
    if (st.lockOpen) return impl::kErr;
    // Works on a local handle, so a heap that cannot be formatted or recognised leaves the
    // previously attached one in place.
    ProcMemHdl index = 0;
    KelErr e = format ? impl::Format(heap, &index) : impl::Locate(heap, &index);
    if (e != 0) return e;
    st.heap = *heap;
    st.index = index;
    st.open = true;
    return 0;
}
