// Reallocation and block sizes of the service build, in a managed pool (over
// a test area) and in heap mode with and without statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kel/log/log.h"
#include "kel/mem/mem.h"
#include "kel/mem/mem_service.h"
#include "platform/folders/testing/temp_root.h"

namespace {

// Exercises reallocation, size queries and guard checks on pool 1, first as a managed pool over a
// test area, then in heap mode with statistics off and on. The global environment points the Kel
// base folder at a temporary one before the tests run. The two fixtures choose the pool's mode and
// put it back to heap mode without statistics afterwards, so the tests do not depend on their
// order. Byte patterns show what a reallocation copied, and error and hook callbacks leave their
// arguments in globals which the tests then read.
class Root : public ::testing::Environment {
public:
    void SetUp() override {
        tree_ = std::make_unique<kov::testing::TempRoot>("kel_mem_service_");
        tree_->Set("KEL_INIT_KELPATH", tree_->Dir());
    }
    void TearDown() override { tree_.reset(); }

private:
    std::unique_ptr<kov::testing::TempRoot> tree_;
};
// The initializer registers the environment before the tests are run. GoogleTest takes ownership
// of the raw pointer, so nothing here deletes it.
const auto* const g_root = ::testing::AddGlobalTestEnvironment(new Root);

std::uint8_t* Bytes(void* p) { return static_cast<std::uint8_t*>(p); }

// Writes a rising pattern that wraps at 256: first = 1 and n = 100 give 1 to 100. Neighbouring
// bytes differ, so a shifted copy shows up in Holds, which must be given the same first.
void Fill(void* p, std::size_t n, std::uint8_t first) {
    for (std::size_t i = 0; i < n; ++i) Bytes(p)[i] = static_cast<std::uint8_t>(first + i);
}
bool Holds(const void* p, std::size_t n, std::uint8_t first) {
    for (std::size_t i = 0; i < n; ++i)
        if (static_cast<const std::uint8_t*>(p)[i] != static_cast<std::uint8_t>(first + i)) return false;
    return true;
}

// Arguments of the latest error callback and the number of calls. The callback gets no context
// pointer, so the record has to be global; ManagedPool::SetUp clears it for each test.
struct FatalCall {
    KelErr code = 0;
    const void* bad = nullptr;
    const void* ptr = nullptr;
    int calls = 0;
} g_fatal;
void FatalRecord(KelErr code, const void* bad, const void* ptr, const char*, int) {
    g_fatal.code = code;
    g_fatal.bad = bad;
    g_fatal.ptr = ptr;
    ++g_fatal.calls;
}

class ManagedPool : public ::testing::Test {
protected:
    void SetUp() override {
        area_.assign(8192 + 16, 0);
        // Moves the start up to the next multiple of 16: an address ending in 8 is shifted by 8,
        // one ending in 0 stays because of the outer % 16. The shift is at most 15, which the 16
        // spare bytes cover.
        start_ = area_.data() + ((16 - reinterpret_cast<std::uintptr_t>(area_.data()) % 16) % 16);
        ASSERT_EQ(MemPoolInit(MEM_POOL_HU, start_, start_ + 8192), 0);
        g_fatal = FatalCall{};
        MemFatalFnSet(MEM_POOL_HU, FatalRecord);
    }
    void TearDown() override {
        MemFatalFnSet(MEM_POOL_HU, nullptr);
        // Takes the pool off area_, which is destroyed together with the fixture.
        MemPoolHeapSet(MEM_POOL_HU, 0);
    }
    void* Alloc(std::size_t n) {
        void* p = nullptr;
        EXPECT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, n, &p), 0);
        return p;
    }
    std::vector<std::uint8_t> area_;
    std::uint8_t* start_ = nullptr;
};

TEST_F(ManagedPool, ReallocationCopiesTheSmallerOfTheNewAndTheUsableSize) {
    // 40 of 100 bytes.
    void* a = Alloc(100);
    Fill(a, 100, 1);
    void* b = nullptr;
    ASSERT_EQ(MemReallocDbg(MEM_POOL_HU, 40, a, &b, __FILE__, __LINE__), 0);
    // The old block is freed after the copy, so the new one cannot lie at the same address.
    ASSERT_NE(b, a);
    EXPECT_TRUE(Holds(b, 40, 1));
    std::uint32_t size = 0;
    EXPECT_EQ(MemSizeGet(MEM_POOL_HU, b, &size), 0);
    // A lower bound suffices here: a hole too small to be split is handed out whole and is then
    // larger than requested.
    EXPECT_GE(size, 40u);
    EXPECT_EQ(MemSizeGet(MEM_POOL_HU, a, &size), MEM_ERR_BADPTR);  // the old block is free
    ASSERT_EQ(KEL_MEM_FREE(MEM_POOL_HU, b), 0);

    // 100 bytes into 400: the copy ends where the old block's tail begins.
    // The new block takes the place of a freed one whose data were 0xAA.
    void* c = Alloc(100);
    Fill(c, 100, 7);
    void* marked = Alloc(400);
    std::memset(marked, 0xAA, 400);
    ASSERT_EQ(KEL_MEM_FREE(MEM_POOL_HU, marked), 0);
    void* d = nullptr;
    ASSERT_EQ(MemReallocDbg(MEM_POOL_HU, 400, c, &d, __FILE__, __LINE__), 0);
    // Precondition for the 0xAA check below: the new block must reuse the marked memory, otherwise
    // the bytes behind the copy would prove nothing.
    ASSERT_EQ(d, marked);
    EXPECT_TRUE(Holds(d, 100, 7));
    // Bytes 100 to 103 would receive the old block's task id and guard if the copy ran on past its
    // 100 usable bytes, and the next six the header of the block behind it.
    for (int i = 100; i < 110; ++i) { EXPECT_EQ(Bytes(d)[i], 0xAA) << i; }
    EXPECT_EQ(MemSizeGet(MEM_POOL_HU, d, &size), 0);
    EXPECT_EQ(size, 400u);
    ASSERT_EQ(KEL_MEM_FREE(MEM_POOL_HU, d), 0);
}

TEST_F(ManagedPool, RefusedReallocationsLeaveTheOutputUnset) {
    void* a = Alloc(32);
    std::uint8_t outsider[64] = {};
    // Its own address is a non-null value that no pool block can have, so any write to the output
    // is noticed.
    void* sentinel = &sentinel;
    // Each row breaks one condition. The outside pointer is even, the odd pointer lies inside the
    // pool, and pool 7 comes with a live block, so the expected code can be traced to that
    // condition.
    const struct {
        std::uint16_t pool;
        void* ptr;
        KelErr want;
    } cases[] = {
        {MEM_POOL_HU, outsider + 16, MEM_ERR_OUTSIDE},
        {MEM_POOL_HU, nullptr, MEM_ERR_OUTSIDE},
        {MEM_POOL_HU, Bytes(a) + 1, MEM_ERR_BADPTR},
        {7, a, MEM_ERR_POOL},
    };
    for (const auto& c : cases) {
        void* out = sentinel;
        EXPECT_EQ(MemReallocDbg(c.pool, 64, c.ptr, &out, __FILE__, __LINE__), c.want);
        EXPECT_EQ(out, sentinel);
    }
    ASSERT_EQ(KEL_MEM_FREE(MEM_POOL_HU, a), 0);
    void* out = sentinel;
    EXPECT_EQ(MemReallocDbg(MEM_POOL_HU, 64, a, &out, __FILE__, __LINE__), MEM_ERR_BADPTR);  // freed
    EXPECT_EQ(out, sentinel);
    void* big = Alloc(16);
    // 100000 bytes exceed the 8192-byte pool. The new block is requested before the old one is
    // released, so the old block survives the refusal.
    EXPECT_EQ(MemReallocDbg(MEM_POOL_HU, 100000, big, &out, __FILE__, __LINE__), MEM_ERR_NOMEM);
    EXPECT_EQ(out, sentinel);
    std::uint32_t size = 0;
    EXPECT_EQ(MemSizeGet(MEM_POOL_HU, big, &size), 0);  // still there
    ASSERT_EQ(KEL_MEM_FREE(MEM_POOL_HU, big), 0);
}

TEST_F(ManagedPool, AnOverwrittenGuardIsReportedBySizeGet) {
    void* p = Alloc(20);
    // Leaves out the 4-byte link word: the header argument lies 60 - 4 = 56 bytes in front of the
    // data.
    std::uint8_t* header = Bytes(p) - (MEM_HDR_SIZE - 4);
    EXPECT_EQ(MemBlockSizeGet(MEM_POOL_HU, header), 80u);  // 56 header, 20 data, 4 tail
    std::uint32_t size = 0;
    ASSERT_EQ(MemSizeGet(MEM_POOL_HU, p, &size), 0);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(g_fatal.calls, 0);

    Bytes(p)[22] ^= 0xFF;  // the guard: behind the data and the task id
    // Cleared so that the 20 expected below must come from the failing call: the size is written
    // before the guard error is returned.
    size = 0;
    EXPECT_EQ(MemSizeGet(MEM_POOL_HU, p, &size), MEM_ERR_GUARD);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(LogLastCodeGet(), MEM_ERR_GUARD);
    EXPECT_EQ(g_fatal.calls, 1);
    EXPECT_EQ(g_fatal.code, MEM_ERR_GUARD);
    EXPECT_EQ(g_fatal.bad, header);
    EXPECT_EQ(g_fatal.ptr, Bytes(p) + 24);  // just behind the guard

    // Reallocating the damaged block still succeeds; its failed release is logged.
    void* q = nullptr;
    // Rewrites the 20 data bytes only; the guard at offsets 22 and 23 stays damaged, so the
    // release inside the reallocation is refused.
    Fill(p, 20, 3);
    ASSERT_EQ(MemReallocDbg(MEM_POOL_HU, 30, p, &q, __FILE__, __LINE__), 0);
    EXPECT_TRUE(Holds(q, 20, 3));
    EXPECT_EQ(LogLastCodeGet(), MEM_ERR_GUARD);
    ASSERT_EQ(KEL_MEM_FREE(MEM_POOL_HU, q), 0);
    // The refused release left the old block allocated. A second XOR with 0xFF restores the guard
    // byte, and the block can be freed.
    Bytes(p)[22] ^= 0xFF;
    ASSERT_EQ(KEL_MEM_FREE(MEM_POOL_HU, p), 0);
}

TEST_F(ManagedPool, BlockSizesAreZeroForFreeOrForeignBlocksAndSizeGetChecksItsPointer) {
    void* p = Alloc(40);
    // Stays allocated behind p, so that p becomes a free block of its own instead of merging with
    // the pool's free tail.
    void* q = Alloc(40);
    std::uint8_t* header = Bytes(p) - (MEM_HDR_SIZE - 4);
    ASSERT_EQ(KEL_MEM_FREE(MEM_POOL_HU, p), 0);
    EXPECT_EQ(MemBlockSizeGet(MEM_POOL_HU, header), 0u);
    std::uint8_t foreign[64] = {};
    EXPECT_EQ(MemBlockSizeGet(MEM_POOL_HU, foreign + 8), 0u);
    EXPECT_EQ(MemBlockSizeGet(MEM_POOL_HU, nullptr), 0u);
    // A bad pool number also gives 0, since this function has no error code to return.
    EXPECT_EQ(MemBlockSizeGet(9, header), 0u);
    std::uint32_t size = 0;
    EXPECT_EQ(MemSizeGet(MEM_POOL_HU, Bytes(q) + 1, &size), MEM_ERR_BADPTR);
    EXPECT_EQ(MemSizeGet(MEM_POOL_HU, foreign + 16, &size), MEM_ERR_OUTSIDE);
    EXPECT_EQ(MemSizeGet(MEM_POOL_HU, p, &size), MEM_ERR_BADPTR);
    EXPECT_EQ(MemSizeGet(3, q, &size), MEM_ERR_POOL);
    ASSERT_EQ(KEL_MEM_FREE(MEM_POOL_HU, q), 0);
}

// Heap mode; `stat` keeps the heap statistics.
class HeapPool : public ::testing::TestWithParam<int> {
protected:
    // The parameter is passed on as the statistics setting: 0 keeps none, 1 keeps them.
    void SetUp() override { ASSERT_EQ(MemPoolHeapSet(MEM_POOL_HU, GetParam()), 0); }
    void TearDown() override { MemPoolHeapSet(MEM_POOL_HU, 0); }
};

TEST_P(HeapPool, ReallocationKeepsTheContentsUpToTheSmallerSize) {
    void* a = nullptr;
    ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 100, &a), 0);
    Fill(a, 100, 5);
    void* b = nullptr;
    // In heap mode this call ends in MemRealloc. Unlike the managed test, nothing is claimed about
    // b differing from a, and from here on only b may be used.
    ASSERT_EQ(MemReallocDbg(MEM_POOL_HU, 40, a, &b, __FILE__, __LINE__), 0);
    EXPECT_TRUE(Holds(b, 40, 5));
    std::uint32_t size = 0;
    ASSERT_EQ(MemSizeGet(MEM_POOL_HU, b, &size), 0);
    EXPECT_EQ(size, 40u);
    ASSERT_EQ(KEL_MEM_FREE(MEM_POOL_HU, b), 0);

    ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 100, &a), 0);
    Fill(a, 100, 9);
    ASSERT_EQ(MemReallocDbg(MEM_POOL_HU, 400, a, &b, __FILE__, __LINE__), 0);
    EXPECT_TRUE(Holds(b, 100, 9));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % MEM_HEAP_PREFIX, 0u);
    ASSERT_EQ(MemHeapSizeGet(b, &size), 0);
    EXPECT_EQ(size, 400u);
    ASSERT_EQ(KEL_MEM_FREE(MEM_POOL_HU, b), 0);
}

TEST_P(HeapPool, RefusalsSetTheOutputToNull) {
    void* a = nullptr;
    ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 16, &a), 0);
    // Starts non-null, and is set again before each call, so that every refusal has to clear it
    // itself. A managed pool leaves the output unset instead.
    void* out = &out;
    EXPECT_EQ(MemRealloc(0, a, &out), MEM_ERR_BADPTR);
    EXPECT_EQ(out, nullptr);
    out = &out;
    EXPECT_EQ(MemRealloc(8, nullptr, &out), MEM_ERR_BADPTR);
    EXPECT_EQ(out, nullptr);
    out = &out;
    EXPECT_EQ(MemRealloc(8, Bytes(a) + 4, &out), MEM_ERR_BADPTR);  // not one of the heap's pointers
    EXPECT_EQ(out, nullptr);
    std::uint32_t size = 0;
    EXPECT_EQ(MemHeapSizeGet(a, &size), 0);  // untouched
    EXPECT_EQ(size, 16u);
    ASSERT_EQ(KEL_MEM_FREE(MEM_POOL_HU, a), 0);
}

TEST_P(HeapPool, SizeGetChecksNullAndAlignmentAndWithStatisticsTheBounds) {
    void* a = nullptr;
    ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 10, &a), 0);
    std::uint32_t size = 0;
    ASSERT_EQ(MemHeapSizeGet(a, &size), 0);
    // 10 bytes are rounded up to the next multiple of 4, and the query returns that rounded size,
    // not the requested one.
    EXPECT_EQ(size, 12u);
    ASSERT_EQ(MemSizeGet(MEM_POOL_HU, a, &size), 0);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(MemHeapSizeGet(nullptr, &size), MEM_ERR_BADPTR);
    EXPECT_EQ(MemHeapSizeGet(Bytes(a) + 4, &size), MEM_ERR_BADPTR);
    // A heap block made behind the statistics' back is outside the bounds they know.
    alignas(16) static std::uint8_t elsewhere[64] = {};
    // Forges the size word in the last four prefix bytes, right before elsewhere + 16. With the
    // other bytes zero it reads 44 on a little-endian machine.
    elsewhere[12] = 44;
    const KelErr foreign = MemHeapSizeGet(elsewhere + 16, &size);
    if (GetParam() != 0) {
        EXPECT_EQ(foreign, MEM_ERR_BADPTR);
    } else {
        EXPECT_EQ(foreign, 0);
        EXPECT_EQ(size, 44u);
    }
    ASSERT_EQ(KEL_MEM_FREE(MEM_POOL_HU, a), 0);
}

INSTANTIATE_TEST_SUITE_P(Statistics, HeapPool, ::testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& i) { return i.param != 0 ? "On" : "Off"; });

std::vector<std::string> g_hookOps;
void HookRecord(const char*, int, const char* op, void*) { g_hookOps.push_back(op); }

// Follows one block from 100 to 8 bytes and then past the peak. The counters are compared as
// differences, because blocks from outside this test may be included in the totals.
TEST(HeapStatistics, ReallocationOfFiveBytesKeepsEightAndMovesTheCounters) {
    ASSERT_EQ(MemPoolHeapSet(MEM_POOL_HU, 1), 0);
    MemDebugHookSet(MEM_POOL_HU, HookRecord);
    void* a = nullptr;
    ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 100, &a), 0);
    const MemHeapStat before = MemHeapStatGet();
    void* b = nullptr;
    ASSERT_EQ(MemRealloc(5, a, &b), 0);
    std::uint32_t size = 0;
    ASSERT_EQ(MemHeapSizeGet(b, &size), 0);
    EXPECT_EQ(size, 8u);
    const MemHeapStat shrunk = MemHeapStatGet();
    // 5 bytes are rounded up to 8, so the total falls by 100 - 8 = 92 and both available counters
    // rise by the same amount.
    EXPECT_EQ(before.total - shrunk.total, 92u);
    EXPECT_EQ(shrunk.available - before.available, 92u);
    EXPECT_EQ(shrunk.available2 - before.available2, 92u);
    EXPECT_EQ(shrunk.peak, before.peak);
    // The bounds cover the whole heap block including its prefix, hence the subtraction.
    EXPECT_LE(shrunk.lowest, reinterpret_cast<std::uintptr_t>(b) - MEM_HEAP_PREFIX);
    EXPECT_GE(shrunk.highestEnd, reinterpret_cast<std::uintptr_t>(b) + 8);

    // Growing past the peak moves it.
    void* c = nullptr;
    // Chosen to end 4096 above the old peak. With total and peak at 100 before, shrunk.total is 8,
    // more is 100 - 8 + 4096 = 4188, and the new total is 4196.
    const std::uint64_t more = before.peak - shrunk.total + 4096;
    ASSERT_EQ(MemRealloc(8 + more, b, &c), 0);
    const MemHeapStat grown = MemHeapStatGet();
    EXPECT_EQ(grown.total, shrunk.total + more);
    EXPECT_EQ(grown.peak, grown.total);
    EXPECT_GE(grown.highestEnd, reinterpret_cast<std::uintptr_t>(c) + 8 + more);
    ASSERT_EQ(KEL_MEM_FREE(MEM_POOL_HU, c), 0);
    // The earlier snapshot still contained the 100 bytes of the first block; with the last block
    // freed they are gone as well.
    EXPECT_EQ(MemHeapStatGet().total, before.total - 100);
    // The hook also receives other operations, so only the entries of the two reallocations are
    // counted.
    EXPECT_EQ(std::count(g_hookOps.begin(), g_hookOps.end(), std::string("MemRealloc")), 2);
    MemDebugHookSet(MEM_POOL_HU, nullptr);
    MemPoolHeapSet(MEM_POOL_HU, 0);
}

}  // namespace
