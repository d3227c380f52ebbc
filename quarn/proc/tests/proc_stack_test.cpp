// Context stacks over a heap in a plain memory block: the layout, the sorted
// thread index and the calling thread's stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "quarn/proc/proc_heap.h"
#include "quarn/proc/proc_kobj.h"
#include "quarn/proc/proc_stack.h"

namespace {

// Tests the context stacks and their thread index on a heap inside an ordinary vector, so no
// shared segment and no started module is involved. The stack functions take no heap argument and
// work on the one attached last, which the fixture formats before each test and detaches
// afterwards. Results are checked twice: through the functions, and by reading the stored words
// straight from the vector. The last test damages those bytes and expects errors or values within
// bounds.
constexpr int kMode = PROC_VHEAP_ACCESS_LOCAL;

// Owns the memory behind the attached heap. TearDown has to detach it, because bytes_ is destroyed
// with the fixture while the stack functions would keep using the heap.
class ContextStacks : public ::testing::Test {
protected:
    void SetUp() override { Attach(0); }
    void TearDown() override { ProcContextStackAttachHeap(nullptr, 0); }
    // Formats the heap over bytes of a chosen value, so a test can tell what the formatting writes
    // from what was zero before. formatted_ records the usage right after formatting; tests
    // compare with it to show that every block was given back.
    void Attach(std::uint8_t fill) {
        bytes_.assign(40 * 1024, fill);
        heap_.size = std::uint32_t(bytes_.size());
        heap_.base = bytes_.data();
        ASSERT_EQ(ProcContextStackAttachHeap(&heap_, 1), 0);
        ASSERT_EQ(ProcVHeapMemStat(&formatted_, &heap_), 0);
    }
    std::uint32_t Word(std::uint32_t off) const { return ProcHeapGetLe32(bytes_.data() + off); }
    // A slot is 12 bytes long: the handle of the stack, the process id and the thread id. The ids
    // of slot 2 are therefore at 28 and 32 from the start of the index.
    std::pair<std::uint32_t, std::uint32_t> SlotIds(std::uint32_t i) const {
        return {Word(PROC_STACK_INDEX_HDL + 12 * i + 4), Word(PROC_STACK_INDEX_HDL + 12 * i + 8)};
    }

    std::vector<std::uint8_t> bytes_;
    ProcVHeap heap_;
    ProcVHeapStat formatted_;
};

TEST_F(ContextStacks, FormatLaysOutTheFixedBlocksAndClearsTheWholeIndex) {
    Attach(0xCD);  // over an area that was not zero
    EXPECT_EQ(Word(12), PROC_STACK_RESERVED_HDL);
    EXPECT_EQ(Word(20), PROC_STACK_INDEX_HDL);
    EXPECT_EQ(PROC_STACK_INDEX_HDL, 12036u);
    for (std::uint32_t off = 0; off < PROC_STACK_INDEX_SIZE; ++off)
        ASSERT_EQ(bytes_[PROC_STACK_INDEX_HDL + off], 0) << off;
    // Starts at 99 so that a call that leaves the variable alone is noticed.
    std::uint32_t count = 99;
    EXPECT_EQ(ProcContextStackIndexCount(&count), 0);
    EXPECT_EQ(count, 0u);
}

TEST_F(ContextStacks, BinarySearchKeepsAThousandSlotsSorted) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ids;
    // Gives process ids 100 to 136 and thread ids 5000 down to 4001. Each process id occurs many
    // times (100 occurs 28 times, for i = 0, 37, ..., 999), so the order depends on the thread id
    // too.
    for (std::uint32_t i = 0; i < PROC_STACK_INDEX_SLOTS; ++i) ids.emplace_back(100 + i % 37, 5000 - i);
    std::mt19937 rng(42);
    std::shuffle(ids.begin(), ids.end(), rng);
    // The handles are just distinct numbers with no stack behind them; this test uses the index
    // functions alone.
    for (std::size_t i = 0; i < ids.size(); ++i)
        ASSERT_EQ(ProcContextStackIndexInsert(ids[i].first, ids[i].second, ProcMemHdl(4 * i + 4)), 0) << i;
    EXPECT_EQ(ProcContextStackIndexInsert(1, 1, 4), PROC_STACK_ERR);  // all 1000 slots used
    std::uint32_t count = 0;
    ASSERT_EQ(ProcContextStackIndexCount(&count), 0);
    EXPECT_EQ(count, PROC_STACK_INDEX_SLOTS);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    for (std::uint32_t i = 0; i < PROC_STACK_INDEX_SLOTS; ++i) { ASSERT_EQ(SlotIds(i), sorted[i]) << i; }
    // Probes slots 0, 37, ..., 999, which includes both ends of the index.
    for (std::uint32_t i = 0; i < PROC_STACK_INDEX_SLOTS; i += 37) {
        std::uint32_t slot = 0;
        int found = 0;
        ASSERT_EQ(ProcContextStackIndexFind(sorted[i].first, sorted[i].second, &slot, &found), 0);
        EXPECT_EQ(found, 1);
        EXPECT_EQ(slot, i);
    }
    // Missing pairs end on the slot where they belong: before all, between, after all.
    struct Miss {
        std::uint32_t pid, tid, slot;
    };
    // The 28 pairs of process id 100 come first, so this is slot 28.
    const std::uint32_t firstOf101 = std::uint32_t(
        std::lower_bound(sorted.begin(), sorted.end(), std::make_pair(101u, 0u)) - sorted.begin());
    // Thread id 0 sorts before each stored thread id of process 101. For 999 the answer is 1000,
    // one past the last slot, so a slot that was not found must not be read without a check.
    for (const Miss& m : {Miss{1, 1, 0}, Miss{101, 0, firstOf101}, Miss{999, 0, PROC_STACK_INDEX_SLOTS}}) {
        std::uint32_t slot = 0;
        int found = 1;
        ASSERT_EQ(ProcContextStackIndexFind(m.pid, m.tid, &slot, &found), 0);
        EXPECT_EQ(found, 0);
        EXPECT_EQ(slot, m.slot);
    }
    // Removal moves the following slots down.
    ASSERT_EQ(ProcContextStackIndexRemove(0), 0);
    EXPECT_EQ(SlotIds(0), sorted[1]);
    // With slot 0 gone, what was in slot 999 is now in 998, and the freed last slot is cleared to
    // zero.
    EXPECT_EQ(SlotIds(998), sorted[999]);
    EXPECT_EQ(SlotIds(999), std::make_pair(0u, 0u));
    // Only 999 slots are in use now, so 998 is the highest valid number.
    EXPECT_EQ(ProcContextStackIndexRemove(999), PROC_STACK_ERR);
    // A slot is free again, so this refusal comes from the duplicate pair and not from a full
    // index.
    EXPECT_EQ(ProcContextStackIndexInsert(sorted[5].first, sorted[5].second, 8), PROC_STACK_ERR);  // already there
}

TEST_F(ContextStacks, PushTopAndEntriesOfTheCallingThread) {
    std::uint16_t a = 99;
    EXPECT_EQ(ProcContextStackGetTop(&a), PROC_STACK_ERR);  // no stack yet
    // The output is set to 0 on failure too, which the 99 before the call makes visible.
    EXPECT_EQ(a, 0);
    EXPECT_EQ(ProcContextStackTraceLevel(), 0);
    ASSERT_EQ(ProcContextStackCreate(5), 0);
    EXPECT_EQ(ProcContextStackCreate(5), PROC_EXISTS_E);
    a = 99;
    // A stack without entries answers differently from a thread without a stack, which gets
    // PROC_STACK_ERR.
    EXPECT_EQ(ProcContextStackGetTop(&a), PROC_NOT_FOUND_E);  // empty stack
    EXPECT_EQ(a, 0);
    EXPECT_EQ(ProcContextStackHasInRange(10, 0), PROC_NOT_FOUND_E);
    EXPECT_EQ(ProcContextStackGetTop(nullptr), PROC_NULL_ARG_E);

    ASSERT_EQ(ProcContextStackPush(2, 5122, 747, 0, nullptr), 0);  // as the trace reader does
    EXPECT_EQ(ProcContextStackGetTop(&a), 0);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(ProcContextStackTraceLevel(), 2);
    // The range is matched against the first value of an entry, here 2, and not against 5122. The
    // upper bound comes first, so the next line asks for 1 to 3 and matches.
    EXPECT_EQ(ProcContextStackHasInRange(5122, 5122), PROC_STACK_ERR);
    EXPECT_EQ(ProcContextStackHasInRange(3, 1), 0);

    const char data[] = "context data";
    ASSERT_EQ(ProcContextStackPush(7, 70, 700, sizeof data, data), 0);
    std::uint32_t b = 0, count = 0;
    std::uint16_t c = 0, len = 0;
    ASSERT_EQ(ProcContextStackGetCount(&count), 0);
    EXPECT_EQ(count, 2u);
    // Entries are numbered from 1, the oldest first. With two entries 0 is a bad argument and 3 is
    // not found.
    EXPECT_EQ(ProcContextStackGetEntry(0, &a, &b, &c, nullptr, nullptr), PROC_NULL_ARG_E);
    EXPECT_EQ(ProcContextStackGetEntry(3, &a, &b, &c, nullptr, nullptr), PROC_NOT_FOUND_E);
    ASSERT_EQ(ProcContextStackGetEntry(1, &a, &b, &c, nullptr, nullptr), 0);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 5122u);
    EXPECT_EQ(c, 747);
    char buf[32] = {};
    // len goes in as the size of the buffer and comes back as the length of the data, 13 here with
    // the terminating zero. When it is too small the buffer stays untouched, yet the other values
    // are still filled in.
    len = 4;  // too short: the needed length comes back
    EXPECT_EQ(ProcContextStackGetEntry(2, &a, &b, &c, &len, buf), PROC_HEAP_ERR_NO_MEM);
    EXPECT_EQ(len, sizeof data);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(a, 7);
    len = sizeof buf;
    ASSERT_EQ(ProcContextStackGetEntry(2, &a, &b, &c, &len, buf), 0);
    EXPECT_EQ(len, sizeof data);
    EXPECT_STREQ(buf, data);

    // Two entries are already there, so these three fill the stack made for five.
    for (std::uint16_t i = 0; i < 3; ++i) { ASSERT_EQ(ProcContextStackPush(i, i, i, 0, nullptr), 0); }
    ProcVHeapStat before;
    ASSERT_EQ(ProcVHeapMemStat(&before, &heap_), 0);
    // Carries data on purpose: the push needs a heap block for it, and the comparison below shows
    // that a refused push does not keep that block.
    EXPECT_EQ(ProcContextStackPush(9, 9, 9, sizeof data, data), PROC_NOT_FOUND_E);  // the sixth push
    ProcVHeapStat after;
    ASSERT_EQ(ProcVHeapMemStat(&after, &heap_), 0);
    EXPECT_EQ(after.usedBlocks, before.usedBlocks);  // its data block was given back

    // The stack record's layout.
    std::uint32_t pid = 0, tid = 0;
    ProcGetCurrentProcessId(&pid);
    ProcGetCurrentThreadId(&tid);
    std::uint32_t slot = 0;
    int found = 0;
    ASSERT_EQ(ProcContextStackIndexFind(pid, tid, &slot, &found), 0);
    ASSERT_EQ(found, 1);
    // The first word of the slot is the handle, which serves directly as the offset of the stack
    // record in the heap.
    const std::uint32_t rec = Word(PROC_STACK_INDEX_HDL + 12 * slot);
    EXPECT_EQ(Word(rec + 0), pid);
    EXPECT_EQ(Word(rec + 4), tid);
    // This word and the next are both 5 because the stack was made for five entries and is full.
    EXPECT_EQ(Word(rec + 8), 5u);
    EXPECT_EQ(Word(rec + 12), 5u);
    EXPECT_EQ(Word(rec + 16), 2u);
    EXPECT_EQ(Word(rec + 20), 5122u);                          // entry 1: B
    EXPECT_EQ(ProcHeapGetLe16(bytes_.data() + rec + 24), 747);  // C
    EXPECT_EQ(ProcHeapGetLe16(bytes_.data() + rec + 36), 2);    // A
    EXPECT_EQ(Word(rec + 52), sizeof data);                     // entry 2: length

    // Frees the record together with the data block of entry 2; otherwise the usage would not
    // return to the values taken after formatting.
    ASSERT_EQ(ProcContextStackRemoveThread(), 0);
    EXPECT_EQ(ProcContextStackRemoveThread(), PROC_STACK_ERR);
    ASSERT_EQ(ProcVHeapMemStat(&after, &heap_), 0);
    EXPECT_EQ(after.usedBlocks, formatted_.usedBlocks);
    EXPECT_EQ(after.freeSize, formatted_.freeSize);
}

// The second thread must find no stack although the first has one, and its own push must not
// change the first thread's top.
TEST_F(ContextStacks, EveryThreadHasItsOwnStack) {
    ASSERT_EQ(ProcContextStackCreate(2), 0);
    ASSERT_EQ(ProcContextStackPush(4, 0, 0, 0, nullptr), 0);
    std::uint16_t other = 99;
    KelErr otherTop = 0;
    std::thread t([&] {
        otherTop = ProcContextStackGetTop(&other);
        // The thread ends without removing its stack, so its slot stays in the index and the count
        // below is 2.
        if (ProcContextStackCreate(1) == 0) ProcContextStackPush(9, 0, 0, 0, nullptr);
    });
    // The join must come before the reads of otherTop and other, which the thread writes without a
    // lock.
    t.join();
    EXPECT_EQ(otherTop, PROC_STACK_ERR);
    EXPECT_EQ(other, 0);
    std::uint32_t count = 0;
    ASSERT_EQ(ProcContextStackIndexCount(&count), 0);
    EXPECT_EQ(count, 2u);
    std::uint16_t a = 0;
    ASSERT_EQ(ProcContextStackGetTop(&a), 0);
    EXPECT_EQ(a, 4);
    // The module stop removes the stacks of every thread of the process.
    ASSERT_EQ(ProcContextStackExit(1), 0);
    ProcVHeapStat st;
    ASSERT_EQ(ProcVHeapMemStat(&st, &heap_), 0);
    // Not even the fixed blocks of the formatting remain: the heap is a single free block again.
    EXPECT_EQ(st.usedBlocks, 0u);
    EXPECT_EQ(st.freeBlocks, 1u);
}

// After random bytes in the index and the stacks every operation answers an
// error or a sound result (slots and counts inside the index, entries that
// fit the buffer), and the segment formatted again works as a fresh one.
TEST_F(ContextStacks, RandomBytesInTheSegmentGiveErrorsOrSoundResults) {
    std::mt19937 rng(99);
    // Damaged data allows several answers, so a check lists the permitted codes. Any other code is
    // a failure.
    auto oneOf = [](KelErr e, std::initializer_list<KelErr> allowed) {
        return std::find(allowed.begin(), allowed.end(), e) != allowed.end();
    };
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        Attach(0);
        ProcContextStackCreate(4);
        ProcContextStackPush(1, 2, 3, 4, "abc");
        // Adds 49 more slots with ids 1 to 49, so the later calls with random ids below 60 meet
        // both present and absent pairs.
        for (std::uint32_t i = 1; i < 50; ++i) ProcContextStackIndexInsert(i, i, 28 + 4 * i);
        for (int i = 0; i < 40; ++i) {
            // About half of the bytes hit the index. The others fall into 24000 to 24999, which
            // covers the end of the index (it stops at 12036 + 12004 = 24040) and the blocks
            // behind it.
            std::uint32_t off = rng() % 2 ? PROC_STACK_INDEX_HDL + rng() % PROC_STACK_INDEX_SIZE
                                          : 24000 + rng() % 1000;
            bytes_[off] = std::uint8_t(rng());
        }
        // Overwrites the word behind the 1000 slots (1000 * 12 = 12000) in rounds 0, 7, ..., 56. A
        // random 32-bit number is nearly always far above 1000, which single changed bytes would
        // not guarantee.
        if (round % 7 == 0) ProcHeapPutLe32(bytes_.data() + PROC_STACK_INDEX_HDL + 12000, rng());
        std::uint16_t a = 0, c = 0, len = 8;
        std::uint32_t b = 0, slot = 0, count = 0;
        int found = 0;
        char buf[8];
        EXPECT_TRUE(oneOf(ProcContextStackGetTop(&a), {0, PROC_NOT_FOUND_E, PROC_STACK_ERR}));
        const KelErr got = ProcContextStackGetEntry(1, &a, &b, &c, &len, buf);
        EXPECT_TRUE(oneOf(got, {0, PROC_NOT_FOUND_E, PROC_HEAP_ERR_NO_MEM, PROC_STACK_ERR})) << got;
        // A success must not claim more than the 8 bytes of buf, and a buffer reported as too
        // small must come with a length that really exceeds it.
        if (got == 0) {
            EXPECT_LE(len, sizeof buf);
        } else if (got == PROC_HEAP_ERR_NO_MEM) {
            EXPECT_GT(len, sizeof buf);
        }
        EXPECT_TRUE(oneOf(ProcContextStackHasInRange(10, 0), {0, PROC_NOT_FOUND_E, PROC_STACK_ERR}));
        EXPECT_TRUE(oneOf(ProcContextStackPush(5, 5, 5, 3, "xy"),
                          {0, PROC_NOT_FOUND_E, PROC_HEAP_ERR_NO_MEM, PROC_STACK_ERR}));
        // Read before the search, as count is the upper limit for the slot checked below.
        const KelErr counted = ProcContextStackIndexCount(&count);
        EXPECT_TRUE(oneOf(counted, {0, PROC_STACK_ERR}));
        if (counted == 0) {
            EXPECT_LE(count, PROC_STACK_INDEX_SLOTS);
        }
        const KelErr find = ProcContextStackIndexFind(rng() % 60, rng() % 60, &slot, &found);
        EXPECT_TRUE(oneOf(find, {0, PROC_STACK_ERR}));
        if (find == 0) {
            EXPECT_TRUE(found == 0 || found == 1);
            // Equal to count is allowed: that is the position for a pair behind all the others.
            EXPECT_LE(slot, count);
            EXPECT_LE(slot, PROC_STACK_INDEX_SLOTS);
        }
        EXPECT_TRUE(oneOf(ProcContextStackIndexInsert(rng() % 60, rng() % 60, 40), {0, PROC_STACK_ERR}));
        EXPECT_TRUE(oneOf(ProcContextStackIndexRemove(rng() % 60), {0, PROC_STACK_ERR}));
        EXPECT_TRUE(oneOf(ProcContextStackRemoveThread(), {0, PROC_STACK_ERR}));
        // The stop has to succeed whatever the bytes contain, unlike the calls above, which may
        // answer an error.
        EXPECT_EQ(ProcContextStackExit(1), 0);
        // Detached and attached directly instead of through Attach, so the vector is not refilled
        // and the formatting has to cope with the damaged bytes.
        ProcContextStackAttachHeap(nullptr, 0);
        // Formatted again, the segment is a fresh one.
        ASSERT_EQ(ProcContextStackAttachHeap(&heap_, 1), 0);
        ASSERT_EQ(ProcContextStackIndexCount(&count), 0);
        EXPECT_EQ(count, 0u);
        ASSERT_EQ(ProcContextStackCreate(2), 0);
        ASSERT_EQ(ProcContextStackPush(7, 8, 9, 3, "ok"), 0);
        len = sizeof buf;
        ASSERT_EQ(ProcContextStackGetEntry(1, &a, &b, &c, &len, buf), 0);
        EXPECT_EQ(a, 7);
        EXPECT_EQ(b, 8u);
        EXPECT_EQ(c, 9);
        EXPECT_EQ(len, 3);
        EXPECT_STREQ(buf, "ok");
        ASSERT_EQ(ProcContextStackRemoveThread(), 0);
        ProcVHeapStat fresh;
        ASSERT_EQ(ProcVHeapMemStat(&fresh, &heap_), 0);
        // formatted_ was taken on zeroed memory at the start of the round, so equal numbers show
        // that nothing of the damage survived the formatting.
        EXPECT_EQ(fresh.usedBlocks, formatted_.usedBlocks);
        EXPECT_EQ(fresh.freeSize, formatted_.freeSize);
        ProcContextStackAttachHeap(nullptr, 0);
    }
}

}  // namespace
