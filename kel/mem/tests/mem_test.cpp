// Memory pools in managed mode (over a test area) and in heap mode, and the CSV report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "kel/mem/mem.h"
#include "platform/clock/clock.h"
#include "platform/folders/testing/temp_root.h"

namespace {

// The test's folders, the Kel base folder among them.
class KelRoot : public kov::testing::TempRoot {
public:
    // Redirects the Kel base folder to the temporary one, where the reports are then written. A
    // test that calls MemStatWrite has to create this object first.
    KelRoot() : kov::testing::TempRoot("kel_mem_test_") { Set("KEL_INIT_KELPATH", Dir()); }
};

// A managed pool 1 over a local area for the test's lifetime.
class ManagedPool : public ::testing::Test {
protected:
    // Builds a fresh pool for each test. The vector promises no 16-byte alignment, so the start
    // moves up by 0 to 15 bytes: an address ending in 4 is shifted by 12. The 16 spare bytes keep
    // start_ + 8192 inside the vector.
    void SetUp() override {
        area_.assign(8192 + 16, 0);
        start_ = area_.data() + ((16 - reinterpret_cast<std::uintptr_t>(area_.data()) % 16) % 16);
        ASSERT_EQ(MemPoolInit(MEM_POOL_HU, start_, start_ + 8192), 0);
        pool_ = MemPoolGet(MEM_POOL_HU);
    }
    // Ends managed mode before area_ is destroyed. Blocks a test leaves allocated need no release,
    // as they lie inside the area.
    void TearDown() override { MemPoolHeapSet(MEM_POOL_HU, 0); }
    std::uint32_t Used() const { return pool_->used; }
    // Reads the link word 60 bytes in front of the data. It holds the offset of the next block's
    // link word from start_, with bit 0 set while the block is free. For an allocated block
    // Link(p) - Off(p) is therefore its room, the 4 tail bytes included.
    std::uint32_t Link(void* p) const {
        std::uint32_t v;
        std::memcpy(&v, static_cast<std::uint8_t*>(p) - MEM_HDR_SIZE, 4);
        return v;
    }
    std::uint32_t Off(void* p) const { return static_cast<std::uint32_t>(static_cast<std::uint8_t*>(p) - start_); }
    // Counts the entries of the free list. Its head is the word at firstHdr + 4; each entry is an
    // offset from start_ at which the next entry's offset is stored. MEM_END_MARK is the loop's
    // only stop, so the list must be intact when this is called.
    int FreeBlocks() const {
        int n = 0;
        std::uint32_t e;
        std::memcpy(&e, pool_->firstHdr + 4, 4);
        while (e != MEM_END_MARK) {
            ++n;
            std::memcpy(&e, start_ + e, 4);
        }
        return n;
    }
    std::vector<std::uint8_t> area_;
    std::uint8_t* start_ = nullptr;
    const MemPool* pool_ = nullptr;
};

TEST_F(ManagedPool, FreshPoolAndSmallAllocationLayout) {
    EXPECT_EQ(Used(), 72u);
    EXPECT_EQ(FreeBlocks(), 1);
    void* p = nullptr;
    ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 1, &p), 0);
    // Managed blocks are aligned to 4 bytes, not to 16 as in heap mode: offset 68 from a 16-byte
    // boundary leaves 4.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 4, 0u);
    EXPECT_EQ(Off(p), 8u + 60u);  // behind the anchor and the 60-byte header
    // One byte is rounded up to 4, and the tail adds 4. With the data at offset 68 the next link
    // word lies at 76, an even value, which marks the block as allocated.
    EXPECT_EQ(Link(p), Off(p) + 8);  // 4 data bytes and the 4-byte tail, not free
    std::uint16_t guard;
    // Offset 6 is behind the 4 data bytes and the 2-byte task id.
    std::memcpy(&guard, static_cast<std::uint8_t*>(p) + 6, 2);
    EXPECT_EQ(guard, MEM_GUARD);
    // The allocation costs its 8 bytes of room plus 60 for the header of the free block split off
    // behind it, so 72 becomes 140.
    EXPECT_EQ(Used(), 72u + 8 + 60);
    const auto* hdr = reinterpret_cast<const MemBlkHdr*>(static_cast<std::uint8_t*>(p) - MEM_HDR_SIZE);
    EXPECT_STREQ(hdr->allocFile, "mem_test.cpp");
    // The release file name stays blank until the block is freed.
    EXPECT_EQ(hdr->freeFile[0], ' ');
    EXPECT_EQ(KEL_MEM_FREE(MEM_POOL_HU, p), 0);
    EXPECT_EQ(Used(), 72u);
    EXPECT_EQ(FreeBlocks(), 1);
}

TEST_F(ManagedPool, WholeBlockBelowTheSplitThresholdAndSplitAbove) {
    void *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 200, &a), 0);
    // Stays allocated between a and the pool's free tail; without it the freed hole would merge
    // with the tail and lose its exact size.
    ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 16, &b), 0);
    ASSERT_EQ(KEL_MEM_FREE(MEM_POOL_HU, a), 0);  // a free hole of 204 bytes of room
    // h = 84 + 4 = 88: 204 >= 88 + 120 is false, so the hole is handed out whole.
    ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 84, &c), 0);
    EXPECT_EQ(c, a);
    // The block keeps the full 204 bytes of room although 88 would do, because the remaining 116
    // are fewer than the 120 required for a split.
    EXPECT_EQ(Link(c) - Off(c), 204u);
    ASSERT_EQ(KEL_MEM_FREE(MEM_POOL_HU, c), 0);
    // h = 80 + 4 = 84: 204 >= 84 + 120, so it is split; the rest keeps 60 data bytes.
    ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 80, &c), 0);
    EXPECT_EQ(Link(c) - Off(c), 84u);
    // The rest's link word lies right behind the 84 bytes of c. Link subtracts the header size
    // again, so it has to be added here.
    const std::uint32_t restLink = Link(static_cast<std::uint8_t*>(c) + 84 + MEM_HDR_SIZE);
    EXPECT_EQ(restLink & 1u, 1u);
    // 204 bytes less 84 for c and 60 for the new header leave 60. The free bit is masked out
    // before the offsets are subtracted.
    EXPECT_EQ((restLink & ~1u) - (Off(c) + 84 + MEM_HDR_SIZE), 60u);
    KEL_MEM_FREE(MEM_POOL_HU, c);
    KEL_MEM_FREE(MEM_POOL_HU, b);
    EXPECT_EQ(Used(), 72u);
}

TEST_F(ManagedPool, NeighboursMergeInEveryOrder) {
    // All six orders of three blocks, so a release meets a free neighbour in front, behind, on
    // both sides or on neither: in 0, 2, 1 the middle block joins two holes at once.
    const int orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const auto& order : orders) {
        const std::uint32_t before = Used();
        void* p[3] = {};
        for (auto& q : p) { ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 40, &q), 0); }
        void* guardBlock = nullptr;  // keeps the three away from the pool's free tail
        ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 8, &guardBlock), 0);
        for (int i : order) { ASSERT_EQ(KEL_MEM_FREE(MEM_POOL_HU, p[i]), 0); }
        EXPECT_EQ(FreeBlocks(), 2) << order[0] << order[1] << order[2];  // the merged three and the tail
        KEL_MEM_FREE(MEM_POOL_HU, guardBlock);
        // Releasing the separating block joins the merged hole in front of it with the tail behind
        // it, which leaves a single free block.
        EXPECT_EQ(FreeBlocks(), 1);
        EXPECT_EQ(Used(), before);
    }
}

TEST_F(ManagedPool, BadFreesAreRefusedAndChangeNothing) {
    void* p = nullptr;
    ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 12, &p), 0);
    void* q = nullptr;
    // Keeps p's hole apart from the free tail, and serves as the live block for the odd-pointer
    // case.
    ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 12, &q), 0);
    ASSERT_EQ(KEL_MEM_FREE(MEM_POOL_HU, p), 0);
    // Taken after the valid release of p, so any change seen later would come from the refused
    // ones.
    const std::uint32_t used = Used();
    struct Case {
        void* ptr;
        KelErr e;
    } cases[] = {
        {p, MEM_ERR_BADPTR},                                    // double free
        {static_cast<std::uint8_t*>(q) + 1, MEM_ERR_BADPTR},    // odd
        {start_ + 4, MEM_ERR_OUTSIDE},                          // before the block area
        {start_ + 9000, MEM_ERR_OUTSIDE},                       // behind the pool
        {nullptr, MEM_ERR_OUTSIDE},
    };
    for (const auto& c : cases) { EXPECT_EQ(KEL_MEM_FREE(MEM_POOL_HU, c.ptr), c.e); }
    EXPECT_EQ(Used(), used);
    EXPECT_EQ(KEL_MEM_FREE(MEM_POOL_HU, q), 0);
}

TEST_F(ManagedPool, GuardOverwriteIsRefusedAndTheBlockStaysAllocated) {
    for (int beyond : {1, 2, 3, 4}) {
        std::uint8_t* p = nullptr;
        ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 8, &p), 0);
        void* spacer = nullptr;
        ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 8, &spacer), 0);
        // Behind the 8 data bytes come the task id at offsets 8 and 9 and the guard at 10 and 11.
        // Overruns of 1 or 2 bytes change the id only; 3 or 4 reach the guard.
        std::memset(p, 0x55, 8 + beyond);
        const KelErr e = KEL_MEM_FREE(MEM_POOL_HU, p);
        if (beyond <= 2) {
            EXPECT_EQ(e, 0) << beyond;  // only the task id changed
        } else {
            EXPECT_EQ(e, MEM_ERR_GUARD) << beyond;
            EXPECT_EQ(Link(p) & 1u, 0u);  // still allocated
            // The guard 0xB7D9 is stored with its low byte first, so 0xD9 goes to offset 10 and
            // 0xB7 to offset 11.
            p[10] = 0xD9;                 // repair the guard: now it can go
            p[11] = 0xB7;
            EXPECT_EQ(KEL_MEM_FREE(MEM_POOL_HU, p), 0);
        }
        KEL_MEM_FREE(MEM_POOL_HU, spacer);
    }
}

TEST_F(ManagedPool, ExhaustionCallsTheErrorFunctionAndSecureFreeClears) {
    // Static because the error function is a plain function pointer and its lambda can capture
    // nothing. The counter is reset below, as statics outlive a single run of the test.
    static int calls = 0;
    static KelErr lastCode = 0;
    calls = 0;
    ASSERT_EQ(MemFatalFnSet(MEM_POOL_HU, [](KelErr code, const void*, const void*, const char*, int) {
                  ++calls;
                  lastCode = code;
              }),
              0);
    // A non-null start value shows that the failed allocation sets the output to null.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 100000, &p), MEM_ERR_NOMEM);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(lastCode, MEM_ERR_NOMEM);
    EXPECT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 0, &p), MEM_ERR_BADPTR);
    char* c = nullptr;
    ASSERT_EQ(KEL_MEM_CALLOC(MEM_POOL_HU, 32, &c), 0);
    for (int i = 0; i < 32; ++i) { EXPECT_EQ(c[i], 0); }
    char* keep = c;
    EXPECT_EQ(KEL_MEM_FREE_SECURE(MEM_POOL_HU, &c), 0);
    EXPECT_EQ(c, nullptr);
    // Puts the stale address back to provoke a second release. It is refused, and the variable
    // keeps its value because it is cleared only on success.
    c = keep;
    EXPECT_EQ(KEL_MEM_FREE_SECURE(MEM_POOL_HU, &c), MEM_ERR_BADPTR);  // failure leaves the variable
    EXPECT_EQ(c, keep);
    MemFatalFnSet(MEM_POOL_HU, nullptr);
}

// Uses 2, the first number past the two pools, on the functions that take a pool. The failed
// allocation nulls p, so the following releases also show that the pool number is reported ahead
// of the bad pointer.
TEST(MemPools, PoolNumbersOtherThanZeroAndOneAreRefused) {
    void* p = reinterpret_cast<void*>(8);
    EXPECT_EQ(MemPoolCheck(0), 0);
    EXPECT_EQ(MemPoolCheck(1), 0);
    EXPECT_EQ(MemPoolCheck(2), MEM_ERR_POOL);
    EXPECT_EQ(MemAllocDbg(2, 4, &p, __FILE__, __LINE__), MEM_ERR_POOL);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(MemCallocDbg(2, 4, &p, __FILE__, __LINE__), MEM_ERR_POOL);
    EXPECT_EQ(MemFreeDbg(2, p, __FILE__, __LINE__), MEM_ERR_POOL);
    EXPECT_EQ(MemFreeSecureDbg(2, &p, __FILE__, __LINE__), MEM_ERR_POOL);
    EXPECT_EQ(MemStatWrite(2), MEM_ERR_POOL);
    EXPECT_EQ(MemPoolLock(2), MEM_ERR_POOL);
    EXPECT_EQ(MemPoolUnlock(2), MEM_ERR_POOL);
    EXPECT_EQ(MemNotifyFnSet(2, nullptr), MEM_ERR_POOL);
    EXPECT_EQ(MemDebugHookSet(2, nullptr), MEM_ERR_POOL);
    EXPECT_EQ(MemFatalFnSet(2, nullptr), MEM_ERR_POOL);
    EXPECT_EQ(MemStatHeaderFnSet(2, nullptr), MEM_ERR_POOL);
    EXPECT_EQ(MemUserInfoFnSet(2, nullptr), MEM_ERR_POOL);
    EXPECT_EQ(MemPoolGet(2), nullptr);
    EXPECT_EQ(MemPoolLock(1), 0);
    EXPECT_EQ(MemPoolUnlock(1), 0);
    std::uint8_t small[40];
    // 20 bytes are too few for a managed pool, so the range is refused although the pool number is
    // valid.
    EXPECT_EQ(MemPoolInit(MEM_POOL_HB, small, small + 20), MEM_ERR_RANGE);
}

TEST(MemHeap, SixteenByteAlignedSizeWordAndFreesWithAndWithoutStatistics) {
    for (int stat : {0, 1}) {
        ASSERT_EQ(MemPoolHeapSet(MEM_POOL_HU, stat), 0);
        std::vector<void*> blocks;
        for (std::size_t size : {1, 5, 16, 100, 4097}) {
            void* p = nullptr;
            ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, size, &p), 0);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
            std::uint32_t word;
            std::memcpy(&word, static_cast<std::uint8_t*>(p) - 4, 4);
            // The size word right before the data holds the size rounded up to a multiple of 4: 1
            // gives 4, 5 gives 8, 16 and 100 stay, 4097 gives 4100.
            EXPECT_EQ(word, (size + 3) / 4 * 4);
            blocks.push_back(p);
        }
        if (stat != 0) {
            const MemHeapStat s = MemHeapStatGet();
            // The sum of the five rounded sizes. It is a lower bound because the counters may
            // include blocks from outside this test.
            EXPECT_GE(s.total, 4u + 8 + 16 + 100 + 4100);
            EXPECT_NE(s.lowest, 0u);
        }
        for (void* p : blocks) { EXPECT_EQ(KEL_MEM_FREE(MEM_POOL_HU, p), 0) << stat; }
        EXPECT_EQ(KEL_MEM_FREE(MEM_POOL_HU, nullptr), MEM_ERR_BADPTR);
        // 0x1004 leaves 4 when divided by 16, so its alignment alone is enough to refuse it.
        EXPECT_EQ(MemFree(reinterpret_cast<void*>(0x1004)), MEM_ERR_BADPTR);  // misaligned
        void* p = nullptr;
        ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 8, &p), 0);
        EXPECT_EQ(KEL_MEM_FREE_SECURE(MEM_POOL_HU, &p), 0);
        EXPECT_EQ(p, nullptr);  // cleared in heap mode too
    }
    MemPoolHeapSet(MEM_POOL_HU, 0);
}

// Splits each line at semicolons. An empty line becomes a row without fields, so row numbers match
// line numbers in the report; a file that cannot be opened gives no rows.
std::vector<std::vector<std::string>> ReadCsv(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string f;
        while (std::getline(ss, f, ';')) fields.push_back(f);
        // std::getline yields no field after a final semicolon, so it is added by hand: "a;b;"
        // gives three fields, the last one empty.
        if (!line.empty() && line.back() == ';') fields.emplace_back();
        rows.push_back(fields);
    }
    return rows;
}

TEST_F(ManagedPool, StatisticsReportHeaderColumnsBlocksAndTrailer) {
    KelRoot root;
    MemStatHeaderFnSet(MEM_POOL_HU, [](char* text, std::size_t size) { std::snprintf(text, size, "prog;1.0\n"); });
    MemUserInfoFnSet(MEM_POOL_HU, [](const void* data, std::uint32_t, char* text, std::size_t size) {
        // The block's data need not end in a null character, so the precision limits the read to 4
        // bytes.
        std::snprintf(text, size, "%.4s", static_cast<const char*>(data));
    });
    char* a = nullptr;
    ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 8, &a), 0);
    std::memcpy(a, "abcd", 4);
    void* b = nullptr;
    ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 8, &b), 0);
    ASSERT_EQ(KEL_MEM_FREE(MEM_POOL_HU, b), 0);
    // Four reports for three kept generations: the newest ends up in user_hu0.csv and the oldest
    // is dropped.
    for (int generation = 0; generation < 4; ++generation) { ASSERT_EQ(MemStatWrite(MEM_POOL_HU), 0); }
    std::ifstream g2(root.Dir() + "/user_hu2.csv");
    EXPECT_TRUE(g2.good());
    std::ifstream g3(root.Dir() + "/user_hu3.csv");
    EXPECT_FALSE(g3.good());  // three generations only

    const auto rows = ReadCsv(root.Dir() + "/user_hu0.csv");
    ASSERT_GE(rows.size(), 12u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"DATE", "TIME"}));
    ASSERT_EQ(rows[1].size(), 2u);
    EXPECT_EQ(rows[1][0].size(), 10u);  // dd.mm.yyyy
    EXPECT_EQ(rows[1][1].size(), 8u);   // hhhmm:ss
    EXPECT_EQ(rows[1][1][2], 'h');
    EXPECT_TRUE(rows[2].empty());
    EXPECT_EQ(rows[3], (std::vector<std::string>{"prog", "1.0"}));
    EXPECT_TRUE(rows[4].empty());
    const std::vector<std::string> columns = {"MEMPTR", "MEMLEN", "MEMSTAT", "ALLOCPTR", "FREEPTR", "ALLOCTID",
                                              "ALLOCFILE", "ALLOCLINE", "FREEFILE", "FREELINE", "ENDMRK", "USRINFO"};
    EXPECT_EQ(rows[5], columns);
    // Blocks in address order: a (occupied), b merged with the free tail.
    ASSERT_EQ(rows[6].size(), 12u);
    EXPECT_EQ(rows[6][2], " occup");
    // The reported length is the room of the block, 8 data bytes plus the 4-byte tail.
    EXPECT_EQ(rows[6][1], "12 ");
    EXPECT_EQ(rows[6][6], " mem_test.cpp");
    EXPECT_EQ(rows[6][10], "0xb7d9");
    EXPECT_EQ(rows[6][11], " abcd");
    EXPECT_EQ(rows[7][2], " free");
    // A second table lists the free blocks alone. It has no user info, so its header lacks the
    // last column.
    std::vector<std::string> freeColumns(columns.begin(), columns.end() - 1);
    EXPECT_EQ(rows[8], freeColumns);
    EXPECT_EQ(rows[9][2], " free");
    EXPECT_TRUE(rows[10].empty());
    EXPECT_EQ(rows[11], (std::vector<std::string>{"START", "STOP", "DIFF"}));
    ASSERT_EQ(rows[12].size(), 3u);
    // The duration differs from run to run, so only its unit is checked.
    EXPECT_NE(rows[12][2].find(" msec"), std::string::npos);
    KEL_MEM_FREE(MEM_POOL_HU, a);
}

TEST_F(ManagedPool, ReportMarksADamagedGuard) {
    KelRoot root;
    static KelErr reported = 0;
    MemFatalFnSet(MEM_POOL_HU, [](KelErr code, const void*, const void*, const char*, int) { reported = code; });
    std::uint8_t* a = nullptr;
    ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 8, &a), 0);
    std::memset(a, 0, 12);  // overwrites the tail
    // Damage to a block does not fail the report. It is passed to the error function, with a code
    // different from the one a refused release returns.
    ASSERT_EQ(MemStatWrite(MEM_POOL_HU), 0);
    EXPECT_EQ(reported, MEM_ERR_GUARD_REPORT);
    const auto rows = ReadCsv(root.Dir() + "/user_hu0.csv");
    bool found = false;
    for (const auto& row : rows) {
        // Occupied blocks have all 12 columns, free ones may not. In the damaged block's row the
        // last column, normally the user info, reads " illegal".
        if (row.size() == 12 && row[2] == " occup") {
            EXPECT_EQ(row.back(), " illegal");
            found = true;
        }
    }
    EXPECT_TRUE(found);
    MemFatalFnSet(MEM_POOL_HU, nullptr);
}

TEST_F(ManagedPool, BrokenChainIsReportedAndAllocationRefused) {
    KelRoot root;
    kov::ScopedManualClock clock;  // the pause after a broken list runs on the test clock
    static KelErr reported = 0;
    reported = 0;
    MemFatalFnSet(MEM_POOL_HU, [](KelErr code, const void*, const void*, const char*, int) { reported = code; });
    std::uint8_t* a = nullptr;
    ASSERT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 8, &a), 0);
    // Overrun far into the free block behind: its link word and its free-list word.
    std::memset(a, 0, 8 + 4 + 64);
    // The report copes with the broken chain as well: it returns 0, calls the error function and
    // notes a new attempt in the file.
    ASSERT_EQ(MemStatWrite(MEM_POOL_HU), 0);
    EXPECT_EQ(reported, MEM_ERR_BROKEN);
    std::ifstream in(root.Dir() + "/user_hu0.csv");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("new attempt"), std::string::npos);
    void* p = nullptr;
    // Taken after the report, so that any pause made there is not counted as part of the
    // allocation's.
    const std::int64_t sleptBefore = clock->SleptNs();
    EXPECT_EQ(KEL_MEM_ALLOC(MEM_POOL_HU, 8, &p), MEM_ERR_BROKEN);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(clock->SleptNs() - sleptBefore, 2'000'000'000);  // 200 ticks
    MemFatalFnSet(MEM_POOL_HU, nullptr);
}

}  // namespace
