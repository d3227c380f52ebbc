// The shared handle table of a started proc module: lookups, reference
// counts biased by 10, close results, names and the table's own layout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "quarn/proc/proc_hdl.h"
#include "quarn/proc/proc_heap.h"
#include "quarn/proc/proc_kobj.h"
#include "quarn/proc/proc_start.h"
#include "quarn/proc/tests/proc_shm_fixture.h"

namespace {

using HdlTable = ProcShmFixture;

ProcHdlStruct LockTemplate(std::uint8_t local = 0) {
    ProcHdlStruct t{};
    t.size = PROC_HDL_REC_SIZE;
    t.refCount = PROC_REF_BIAS;
    t.type = PROC_TYPE_LOCK;
    t.localName = local;
    return t;
}

// memHdl is an offset from this process's heap base, not a pointer. The name is copied into a
// string, so the result outlives the entry and compares by content.
std::string NameOf(const ProcHdlStruct* rec) {
    ProcHdlMgrTable* t = ProcHdlMgrTableGet();
    return reinterpret_cast<const char*>(t->base + rec->memHdl);
}

// Taken before and after a test body, the two results show whether the table got all its blocks
// back. The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
ProcVHeapStat TableStat() {
    ProcVHeap heap;
    ProcVHeapStat st;
    EXPECT_EQ(ProcHdlMgrHeapDesc(&heap), 0);
    EXPECT_EQ(ProcVHeapMemStat(&st, &heap), 0);
    return st;
}

TEST_F(HdlTable, AFreshTableHoldsItsLockAtTheFixedHandles) {
    ProcHdlMgrTable* t = ProcHdlMgrTableGet();
    const std::uint8_t* base = t->base;
    EXPECT_EQ(ProcHeapGetLe32(base + 0), 8u);
    EXPECT_EQ(t->lockMemHdl, 20u);
    // The fixed offsets follow from the heap's layout, where a 4-byte header precedes each block.
    // The record at 20 has 32 bytes, so the name starts at 20 + 32 + 4 = 56. The name takes 18
    // characters and a terminator, rounded up to 20, so the index node starts at 56 + 20 + 4 = 80.
    EXPECT_EQ(ProcHeapGetLe32(base + 20), 32u);        // size
    EXPECT_EQ(ProcHeapGetLe16(base + 28), PROC_TYPE_LOCK);
    EXPECT_EQ(ProcHeapGetLe32(base + 32), 56u);        // name block
    EXPECT_STREQ(reinterpret_cast<const char*>(base + 56), "Korvane_KEL_HdlMgr");
    EXPECT_EQ(ProcHeapGetLe32(base + 80 + 16), 20u);   // its index node points at the record
    EXPECT_EQ(ProcHeapGetLe32(base + 80 + 12), 0u);    // and is the last node
    ProcVHeap heap;
    ASSERT_EQ(ProcHdlMgrHeapDesc(&heap), 0);
    EXPECT_NE(ProcHdlMgrGetFirstNodeValue(&heap), 0u);  // the store and stack segments and locks follow
    ProcGid gid{};
    ASSERT_EQ(ProcHdlMgrGetGidOfHdl(20, &gid, &heap), 0);
    std::uint32_t content = 0;
    ASSERT_EQ(ProcHdlMgrFindHdlByGid(&gid, &heap, &content), 0);
    EXPECT_EQ(content, 20u);
    ProcGid none{1, 2, 3};
    EXPECT_EQ(ProcHdlMgrFindHdlByGid(&none, &heap, &content), PROC_NOT_FOUND_E);
    // A failed search also resets the output: content still held 20 from the search before.
    EXPECT_EQ(content, 0u);
}

TEST_F(HdlTable, LookupsByIdAndByNameAndTypeWithBiasedCounts) {
    const ProcVHeapStat before = TableStat();
    ProcHdlStruct tmpl = LockTemplate();
    ProcGid h{};
    ASSERT_EQ(ProcHdlMgrCreateEntry(&tmpl, &h, "T_LOCK"), 0);
    ASSERT_FALSE(ProcSyncMgrGidIsNull(&h));

    ProcHdlStruct* rec = nullptr;
    ASSERT_EQ(ProcHdlMgrLookUpHdlByID(&h, &rec, 0), PROC_HDL_FOUND_IN_PLACE);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->refCount, 11u);  // one reference: the creator's
    EXPECT_EQ(rec->type, PROC_TYPE_LOCK);
    EXPECT_EQ(NameOf(rec), "T_LOCK");
    EXPECT_FALSE(ProcSyncMgrGidEqual(&rec->ID, &h));  // the kernel object has an identity of its own
    // With 1 as the last argument the lookup takes a reference of its own, raising the count from
    // 11 to 12; the lookup with 0 above left it alone. The first close further down gives this
    // reference back.
    ASSERT_EQ(ProcHdlMgrLookUpHdlByID(&h, &rec, 1), PROC_HDL_FOUND_IN_PLACE);
    std::uint32_t refs = 0;
    // Reading the count with either flag value gives the same biased number and does not change
    // it.
    for (int lockFlag : {0, 1}) {
        ASSERT_EQ(ProcHdlMgrGetRefCount(&refs, &h, lockFlag), 0);
        EXPECT_EQ(refs, 12u);
    }

    struct NameCase {
        const char* name;
        std::uint16_t type;
        int local;
        KelErr expected;
    };
    // Result 1 means found and 0 not found. After the first row each one changes a single part of
    // the key: the type, the letter case, the local flag or the length of the name. The row with
    // local 1 misses because a local name is stored with a process prefix.
    const NameCase names[] = {
        {"T_LOCK", PROC_TYPE_LOCK, 0, 1}, {"T_LOCK", PROC_TYPE_EVENT, 0, 0}, {"T_LOCK", PROC_TYPE_SHM, 0, 0},
        {"t_lock", PROC_TYPE_LOCK, 0, 0}, {"T_LOCK", PROC_TYPE_LOCK, 1, 0}, {"T_LOC", PROC_TYPE_LOCK, 0, 0},
    };
    for (const NameCase& c : names) {
        ProcGid found{};
        EXPECT_EQ(ProcHdlMgrLookUpIDByNameAndType(&found, c.name, c.type, c.local), c.expected) << c.name;
        if (c.expected == 1) { EXPECT_TRUE(ProcSyncMgrGidEqual(&found, &h)); }
    }

    // Null and unknown identities.
    ProcGid null{};
    // Shares pid and tid with the real handle and differs in count alone, so a lookup that
    // compared less than the whole identity would wrongly find the entry.
    ProcGid unknown{h.pid, h.tid, h.count + 1000};
    // Gives rec a non-null start value, so that the null check after the failed lookups proves it
    // was cleared and not just left alone.
    rec = reinterpret_cast<ProcHdlStruct*>(&tmpl);
    EXPECT_EQ(ProcHdlMgrLookUpHdlByID(&null, &rec, 0), PROC_NULL_ARG_E);
    EXPECT_EQ(ProcHdlMgrLookUpHdlByID(nullptr, &rec, 0), PROC_NULL_ARG_E);
    EXPECT_EQ(ProcHdlMgrLookUpHdlByID(&unknown, &rec, 0), PROC_HDL_NO_ENTRY);
    EXPECT_EQ(rec, nullptr);
    EXPECT_EQ(ProcHdlMgrGetRefCount(&refs, &unknown, 1), PROC_NOT_FOUND_E);
    EXPECT_EQ(ProcHdlMgrGetRefCount(&refs, &null, 1), PROC_NOT_FOUND_E);

    // Close results: 0 while references remain, 3 with the last, 2 afterwards.
    ProcGid copy = h;
    EXPECT_EQ(ProcHdlMgrCloseHdl(&h, nullptr), 0);
    ASSERT_EQ(ProcHdlMgrGetRefCount(&refs, &h, 1), 0);
    EXPECT_EQ(refs, 11u);
    EXPECT_EQ(ProcHdlMgrCloseHdl(&h, nullptr), PROC_HDL_CLOSED);
    EXPECT_TRUE(ProcSyncMgrGidIsNull(&h));
    EXPECT_EQ(ProcHdlMgrCloseHdl(&copy, nullptr), PROC_HDL_NO_ENTRY);
    EXPECT_EQ(ProcHdlMgrCloseHdl(&h, nullptr), PROC_HDL_NO_ENTRY);
    ProcGid found{};
    EXPECT_EQ(ProcHdlMgrLookUpIDByNameAndType(&found, "T_LOCK", PROC_TYPE_LOCK, 0), 0);
    // Node, name and content blocks are all back.
    const ProcVHeapStat after = TableStat();
    EXPECT_EQ(after.usedBlocks, before.usedBlocks);
    EXPECT_EQ(after.freeSize, before.freeSize);
}

TEST_F(HdlTable, ProcessLocalNamesAndDuplicateEntries) {
    ProcHdlStruct tmpl = LockTemplate(1);
    ProcGid local{};
    ASSERT_EQ(ProcHdlMgrCreateEntry(&tmpl, &local, "X"), 0);
    ProcHdlStruct* rec = nullptr;
    ASSERT_EQ(ProcHdlMgrLookUpHdlByID(&local, &rec, 0), PROC_HDL_FOUND_IN_PLACE);
    char expected[32];
    // The prefix is the process id as eight hexadecimal digits with leading zeros, so id 0x1a4 and
    // name "X" give "0x000001a4_X".
    std::snprintf(expected, sizeof expected, "0x%8.8lx_X", static_cast<unsigned long>(getpid()));
    EXPECT_EQ(NameOf(rec), expected);
    EXPECT_EQ(rec->localName, 1);
    ProcGid found{};
    EXPECT_EQ(ProcHdlMgrLookUpIDByNameAndType(&found, "X", PROC_TYPE_LOCK, 1), 1);
    // A local entry is an ordinary entry under a prefixed name: asking for the full stored name
    // without the local flag finds it too, while the bare "X" does not.
    EXPECT_EQ(ProcHdlMgrLookUpIDByNameAndType(&found, expected, PROC_TYPE_LOCK, 0), 1);
    EXPECT_EQ(ProcHdlMgrLookUpIDByNameAndType(&found, "X", PROC_TYPE_LOCK, 0), 0);
    char stored[300];
    EXPECT_TRUE(ProcHdlMgrEntryName("X", 1, 0x1a4, stored, sizeof stored));
    EXPECT_STREQ(stored, "0x000001a4_X");
    // 260 characters and a terminator would fit the 300-byte buffer, so the refusal comes from a
    // limit on the name itself.
    EXPECT_FALSE(ProcHdlMgrEntryName(std::string(260, 'n').c_str(), 0, 0, stored, sizeof stored));

    // Creating the same name twice gives two entries.
    ProcHdlStruct plain = LockTemplate();
    ProcGid a{}, b{};
    ASSERT_EQ(ProcHdlMgrCreateEntry(&plain, &a, "TWICE"), 0);
    ASSERT_EQ(ProcHdlMgrCreateEntry(&plain, &b, "TWICE"), 0);
    EXPECT_FALSE(ProcSyncMgrGidEqual(&a, &b));
    // Each entry holds just its creator's reference, so one close removes it. The two entries
    // named "TWICE" have separate counts and must be closed one by one.
    for (ProcGid* g : {&local, &a, &b}) { EXPECT_EQ(ProcHdlMgrCloseHdl(g, nullptr), PROC_HDL_CLOSED); }

    ProcHdlStruct none = LockTemplate();
    // Type 0 is refused, and the output handle must stay null so that the caller has nothing to
    // close.
    none.type = 0;
    ProcGid h{};
    EXPECT_NE(ProcHdlMgrCreateEntry(&none, &h, "NONE"), 0);
    EXPECT_TRUE(ProcSyncMgrGidIsNull(&h));
}

// A plain TEST, since the fixture would start the module; the first assertion makes sure that it
// is down. The handle is non-null and the template is filled in, so it is the stopped module that
// makes the calls fail.
TEST(HdlTableStopped, EveryOperationAnswersNotInitialised) {
    ASSERT_EQ(ProcHdlMgrTableGet(), nullptr);
    ProcGid h{1, 2, 3};
    ProcHdlStruct* rec = nullptr;
    std::uint32_t refs = 0;
    ProcHdlStruct tmpl = LockTemplate();
    ProcVHeap heap;
    EXPECT_EQ(ProcHdlMgrHeapDesc(&heap), PROC_NOT_INIT_E);
    EXPECT_EQ(ProcHdlMgrLookUpHdlByID(&h, &rec, 0), PROC_NOT_INIT_E);
    EXPECT_EQ(ProcHdlMgrLookUpIDByNameAndType(&h, "X", PROC_TYPE_LOCK, 0), PROC_NOT_INIT_E);
    EXPECT_EQ(ProcHdlMgrGetRefCount(&refs, &h, 1), PROC_NOT_INIT_E);
    EXPECT_EQ(ProcHdlMgrCreateEntry(&tmpl, &h, "X"), PROC_NOT_INIT_E);
    EXPECT_EQ(ProcHdlMgrCloseHdl(&h, nullptr), PROC_NOT_INIT_E);
}

}  // namespace
