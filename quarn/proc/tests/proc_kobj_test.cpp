/*
 * Checks the layer that gives sync objects an identity, a system-wide name and a per-process cache
 * entry, using real IPC objects, threads and a forked child. A record passes through init, which
 * assigns its identity, creates the object and caches it with one reference; later calls find the
 * object through that identity, and removing the last reference closes it. The fixture starts the
 * layer under a prefix of its own and shuts it down after the test. It then expects no object left
 * under that prefix, so a test that opens entries itself has to close them.
 */
#include "quarn/proc/proc_kobj.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/folders/testing/ipc_objects.h"
#include "platform/ipc/ipc.h"
#include "quarn/proc/proc_trace_hook.h"
#include "quarn/qn_namespace.h"

namespace {

std::vector<std::string>* gKobjLines = nullptr;

void KobjCapture(std::uint32_t, int, int, const char* text, void*) {
    if (gKobjLines) gKobjLines->push_back(text);
}

class ProcKobjTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name go into the prefix, so two runs on one machine, or two
        // tests of one run, do not meet each other's objects.
        prefix_ = kov::testing::TestIpcPrefix("pkt" + std::to_string(getpid()) + "-" + info->name());
        ASSERT_TRUE(kov::ipc::IpcPrefixSet(prefix_));
        CQnPrivateNamespace::SetAvailable(true);
        ProcSyncMgrInternalInit();
    }
    void TearDown() override {
        // The hook comes off before the exit call, because a captured vector is a local of the
        // test body and is already destroyed here; a line traced during exit would be written into
        // it.
        ProcTraceHookSet(nullptr, nullptr);
        gKobjLines = nullptr;
        ProcSyncMgrInternalExit();
        CQnPrivateNamespace::SetAvailable(true);
        // Counting comes after exit has closed what the cache held, so anything still there was
        // leaked by the test. The removal that follows keeps a failed test from leaving objects
        // behind.
        EXPECT_EQ(kov::ipc::IpcCount(prefix_), 0) << "objects left under " << prefix_;
        kov::ipc::IpcRemoveAll(prefix_);
        kov::ipc::IpcPrefixSet("");
    }
    // Builds a lock record with no identity yet: the zeroed ID is filled in by ProcSyncMgrInitObj.
    // The stored reference count starts at the bias, not at 0.
    static ProcHdlStruct LockRecord() {
        ProcHdlStruct rec{};
        rec.size = sizeof rec;
        rec.refCount = PROC_REF_BIAS;
        rec.type = PROC_TYPE_LOCK;
        return rec;
    }
    std::string prefix_;
};

// Folds both ways a child can end into one number, as shells do: its exit code, or 128 plus the
// signal, so SIGKILL (9) gives 137. A failed wait gives -1.
int ReapChild(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

TEST_F(ProcKobjTest, IdentitiesAndObjectNames) {
    ProcGid first{};
    ASSERT_EQ(ProcSyncMgrNewGid(&first), 0);
    EXPECT_EQ(first.count, 2u);  // the counter restarts at 1 with every start
    EXPECT_EQ(first.pid, std::uint32_t(getpid()));
    EXPECT_EQ(first.tid, std::uint32_t(gettid()));
    ProcGid second{};
    ProcSyncMgrNewGid(&second);
    EXPECT_EQ(second.count, 3u);
    // Both identities come from the same process and thread, so only the count tells them apart.
    EXPECT_FALSE(ProcSyncMgrGidEqual(&first, &second));
    ProcGid copy = first;
    EXPECT_TRUE(ProcSyncMgrGidEqual(&first, &copy));
    ProcSyncMgrGidClear(&copy);
    EXPECT_TRUE(ProcSyncMgrGidIsNull(&copy));

    EXPECT_EQ(CQnPrivateNamespace::GetInstance(), CQnPrivateNamespace::GetInstance());
    // The third number is printed first, each as eight hex digits: 0x2, 0x1a4, 0x2b5 become
    // 00000002 000001a4 000002b5 without the spaces. A null identity prints as 24 zeros, and a
    // local name takes no namespace in front.
    const ProcGid id{0x1a4, 0x2b5, 0x2};
    const ProcGid null{};
    struct Case {
        bool namespaceAvailable;
        std::uint16_t type;
        bool local;
        const ProcGid* gid;
        const char* suffix;
        const char* expected;
    } cases[] = {
        {true, PROC_TYPE_LOCK, false, &id, nullptr, "QUARN\\SYNCMGR_MUTEX_00000002000001a4000002b5"},
        {false, PROC_TYPE_LOCK, false, &id, nullptr, "Global\\SYNCMGR_MUTEX_00000002000001a4000002b5"},
        {true, PROC_TYPE_EVENT, false, &id, nullptr, "QUARN\\SYNCMGR_EVENT_00000002000001a4000002b5"},
        {true, PROC_TYPE_EVENT, true, &id, nullptr, "SYNCMGR_EVENT_00000002000001a4000002b5"},
        {false, PROC_TYPE_SHM, false, &id, "", "Global\\PROC_SHMEM_00000002000001a4000002b5_"},
        {true, PROC_TYPE_SHM, false, &null, "Korvane_KEL_HdlMgr",
         "QUARN\\PROC_SHMEM_000000000000000000000000_Korvane_KEL_HdlMgr"},
    };
    for (const Case& c : cases) {
        CQnPrivateNamespace::SetAvailable(c.namespaceAvailable);
        char name[260];
        ASSERT_TRUE(ProcSyncMgrObjName(c.type, c.gid, c.local, c.suffix, name, sizeof name));
        EXPECT_STREQ(name, c.expected);
    }
    char name[260];
    // A name that does not fit the 260 bytes is refused, not cut short, since a cut name could
    // match another object's.
    EXPECT_FALSE(ProcSyncMgrObjName(PROC_TYPE_SHM, &id, false, std::string(300, 'x').c_str(), name, sizeof name));
    EXPECT_FALSE(ProcSyncMgrObjName(99, &id, false, nullptr, name, sizeof name));
}

TEST_F(ProcKobjTest, SharedRecordsKeepTheirByteLayout) {
    ProcHdlStruct rec{};
    rec.size = 32;
    rec.refCount = 11;
    rec.type = PROC_TYPE_EVENT;
    rec.memHdl = 0x0102;
    rec.ID = ProcGid{0x11223344, 0x55667788, 0x99aabbcc};
    rec.localName = 1;
    // Every field is a little-endian 32-bit word: size at 0, reference count at 4, type at 8,
    // memHdl at 12, the three identity words from 16 and localName at 28.
    const std::uint8_t expected[32] = {32, 0, 0, 0, 11, 0, 0, 0, 12, 0, 0, 0, 0x02, 0x01, 0, 0,
                                       0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0xcc, 0xbb, 0xaa, 0x99,
                                       1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&rec, expected, sizeof expected), 0);

    ProcShmHdl shm{};
    shm.size = 60;
    shm.type = PROC_TYPE_SHM;
    shm.lockMemHdl = 20;
    shm.userSize = 0x00030000;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&shm);
    EXPECT_EQ(bytes[0], 60);
    EXPECT_EQ(bytes[8], 10);
    EXPECT_EQ(bytes[32], 20);
    // 0x00030000 is stored as 00 00 03 00, so a 3 in byte 38 puts userSize at offset 36, right
    // after lockMemHdl at 32.
    EXPECT_EQ(bytes[38], 3);
    for (int i = 40; i < 60; ++i) EXPECT_EQ(bytes[i], 0) << i;  // process-local fields stay 0
}

TEST_F(ProcKobjTest, CacheCountsReferencesAndClosesWithTheLast) {
    std::vector<std::string> lines;
    gKobjLines = &lines;
    ProcTraceHookSet(KobjCapture, nullptr);

    ProcHdlStruct rec = LockRecord();
    ASSERT_EQ(ProcSyncMgrInitObj(&rec), 0);
    EXPECT_FALSE(ProcSyncMgrGidIsNull(&rec.ID));
    char name[260];
    ProcSyncMgrObjName(PROC_TYPE_LOCK, &rec.ID, false, nullptr, name, sizeof name);
    EXPECT_TRUE(kov::ipc::IpcExists(name));
    std::uint32_t refs = 0;
    ASSERT_EQ(ProcSyncMgrGetCacheEntry(&rec.ID, nullptr, &refs), 0);
    EXPECT_EQ(refs, 1u);

    // A record already cached gets no second object, one more reference.
    EXPECT_EQ(ProcSyncMgrInitObj(&rec), PROC_EXISTS_E);
    ProcSyncMgrGetCacheEntry(&rec.ID, nullptr, &refs);
    EXPECT_EQ(refs, 2u);
    EXPECT_EQ(ProcSyncMgrCacheSize(), 1u);

    // The two references taken above drop to one, so the object must survive this call; only the
    // next removal closes it.
    EXPECT_EQ(ProcSyncMgrRemoveHandle(&rec.ID), PROC_ERR_OTHER_REFERENCES_EXIST);
    EXPECT_TRUE(kov::ipc::IpcExists(name));
    EXPECT_EQ(ProcSyncMgrRemoveHandle(&rec.ID), PROC_NO_REFERENCES_ANY_MORE_E);
    EXPECT_FALSE(kov::ipc::IpcExists(name));  // last user gone: unlinked
    EXPECT_EQ(ProcSyncMgrRemoveHandle(&rec.ID), PROC_NOT_FOUND_E);
    ProcHandleCacheEntry entry;
    EXPECT_EQ(ProcSyncMgrLookupHandle(&rec.ID, &entry), PROC_NOT_FOUND_E);

    // Chains are chosen by count & 7 and traced as chain x 100.
    const std::string idx = "idx=" + std::to_string((rec.ID.count & 7) * 100) + ")";
    bool stored = false;
    // A count of 2 picks chain 2 and is traced as "idx=200)". The closing bracket in the search
    // text makes the whole number match.
    for (const std::string& l : lines) stored = stored || (l.find("ProcSyncMgrStoreHandle(gid:") == 0 &&
                                                           l.find(idx) != std::string::npos);
    EXPECT_TRUE(stored);

    // Once the last handle is closed the lock cannot be opened any more.
    EXPECT_EQ(ProcSyncMgrUseObj(&rec), PROC_NOT_FOUND_E);
    // The failed open must not leave an entry behind for an object that does not exist.
    EXPECT_EQ(ProcSyncMgrCacheSize(), 0u);
}

TEST_F(ProcKobjTest, SegmentsCreateOpenAndNeverSucceedWithoutMemory) {
    ProcShmHdl rec{};
    rec.size = 60;
    rec.type = PROC_TYPE_SHM;
    rec.userSize = 1000;
    ProcHandleCacheEntry created;
    ASSERT_EQ(ProcSyncMgrCreateNewShmem(&rec, "Test_Seg", &created), 0);
    ASSERT_NE(created.userArea, nullptr);
    EXPECT_EQ(created.userSize, 1000u);
    // Eight bytes of header sit in front of the user area: the total size, 1000 + 8 = 1008, and
    // then the reference count biased by 10. Each open of the segment raises that count, from 11
    // to 12 to 13.
    std::uint32_t word;
    std::memcpy(&word, created.userArea - 8, 4);
    EXPECT_EQ(word, 1008u);
    std::memcpy(&word, created.userArea - 4, 4);
    EXPECT_EQ(word, 11u);
    // Marks the last usable byte; reading it through the other mappings proves that they show the
    // same memory at its full size.
    created.userArea[999] = 0x5a;

    ProcShmHdl other{};
    other.size = 60;
    other.type = PROC_TYPE_SHM;
    other.userSize = 4;  // the creator's size wins
    ProcHandleCacheEntry opened;
    ASSERT_EQ(ProcSyncMgrInternalOpenShmem(&other, "Test_Seg", &opened), 0);
    EXPECT_EQ(other.userSize, 1000u);
    EXPECT_EQ(opened.userArea[999], 0x5a);
    std::memcpy(&word, opened.userArea - 4, 4);
    EXPECT_EQ(word, 12u);

    // Creating a name that exists opens and maps it: memory, never an empty success.
    ProcShmHdl again = rec;
    ProcHandleCacheEntry third;
    ASSERT_EQ(ProcSyncMgrCreateNewShmem(&again, "Test_Seg", &third), 0);
    ASSERT_NE(third.userArea, nullptr);
    EXPECT_EQ(third.userArea[999], 0x5a);
    std::memcpy(&word, third.userArea - 4, 4);
    EXPECT_EQ(word, 13u);

    ProcShmHdl missing = rec;
    ProcHandleCacheEntry none;
    EXPECT_EQ(ProcSyncMgrInternalOpenShmem(&missing, "Nothing", &none), PROC_SHM_E);
    EXPECT_EQ(none.handle, nullptr);
    ProcShmHdl huge = rec;
    // Adding the 8 header bytes to 0xFFFFFFF9 wraps to 1 in 32 bits, so without a check a tiny
    // segment would pass for a huge one.
    huge.userSize = 0xFFFFFFF9u;
    EXPECT_EQ(ProcSyncMgrCreateNewShmem(&huge, "Huge", &none), PROC_SHM_E);

    // Unmapping only drops the view; the entry still has to be closed, and closing must accept an
    // entry whose view is already gone.
    ProcSyncMgrUnmapEntry(&opened);
    EXPECT_EQ(opened.userArea, nullptr);
    ProcSyncMgrCloseEntry(&opened);
    ProcSyncMgrCloseEntry(&third);
    ProcSyncMgrCloseEntry(&created);
}

TEST_F(ProcKobjTest, AnotherProcessUsesTheLockAndTakesItOverFromTheDead) {
    ProcHdlStruct rec = LockRecord();
    ASSERT_EQ(ProcSyncMgrInitObj(&rec), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The child opens the object by the record alone (its cache starts empty).
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ProcSyncMgrInternalInit();
        ProcHdlStruct mine = rec;
        // The child leaves through _exit so that it does not run the exit handlers it inherited
        // from the test program. Codes 2 and 3 tell which step failed.
        if (ProcSyncMgrUseObj(&mine) != 0) _exit(2);
        if (ProcSyncMgrInternalLockLock(&mine) != 0) _exit(3);
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    char c;
    // The read blocks until the child has written its byte, which it does only once it owns the
    // lock.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // While the child holds it, another thread of this process waits.
    std::atomic<int> got{-1};
    std::thread waiter([&] { got = ProcSyncMgrInternalLockLock(&rec); });
    // The waiter may be blocked already or may ask for the lock after the kill; either way it has
    // to end up as the owner.
    kill(holder, SIGKILL);
    EXPECT_EQ(ReapChild(holder), 128 + SIGKILL);
    waiter.join();
    EXPECT_EQ(got.load(), 0);  // taken over from the dead holder
    // The waiter thread holds it now; this thread cannot release it.
    EXPECT_EQ(ProcSyncMgrInternalUnlockLock(&rec), PROC_MUTEX_E);
    close(ready[0]);
    close(ready[1]);
    // References are counted per process, so this is the last one here although the child had
    // opened the same object.
    EXPECT_EQ(ProcSyncMgrRemoveHandle(&rec.ID), PROC_NO_REFERENCES_ANY_MORE_E);
    // The killed child never closed its handle: its count keeps the name.
    EXPECT_EQ(kov::ipc::IpcRemoveAll(prefix_), 1);
}

TEST_F(ProcKobjTest, CacheIsSafeUnderConcurrentThreads) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::vector<ProcHdlStruct> recs(kThreads, LockRecord());
    for (auto& r : recs) { ASSERT_EQ(ProcSyncMgrInitObj(&r), 0); }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // The index moves on each round, so threads meet on the same records: thread 0 in
                // round 3 and thread 3 in round 0 both use record 3.
                ProcHdlStruct& mine = recs[(t + i) % kThreads];
                ProcHandleCacheEntry e;
                if (ProcSyncMgrLookupHandle(&mine.ID, &e) != 0) ++failures;
                // Storing a cached identity adds a reference, which the removal below gives back.
                // The reference from ProcSyncMgrInitObj stays until the threads are joined, so no
                // thread may ever see itself as the last user.
                ProcSyncMgrStoreHandle(&mine.ID, &e, nullptr);
                if (ProcSyncMgrInternalLockLock(&mine) != 0) ++failures;
                if (ProcSyncMgrInternalUnlockLock(&mine) != 0) ++failures;
                if (ProcSyncMgrRemoveHandle(&mine.ID) != PROC_ERR_OTHER_REFERENCES_EXIST) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    for (auto& r : recs) { EXPECT_EQ(ProcSyncMgrRemoveHandle(&r.ID), PROC_NO_REFERENCES_ANY_MORE_E); }
}

TEST_F(ProcKobjTest, EventsAreAutoResetAndExitClosesEverything) {
    ProcHdlStruct ev{};
    ev.size = 32;
    ev.refCount = PROC_REF_BIAS;
    ev.type = PROC_TYPE_EVENT;
    ev.localName = 1;
    ASSERT_EQ(ProcSyncMgrInitObj(&ev), 0);
    char name[260];
    ProcSyncMgrObjName(PROC_TYPE_EVENT, &ev.ID, true, nullptr, name, sizeof name);
    EXPECT_TRUE(kov::ipc::IpcExists(name));
    // A local event is opened under its own (local) name.
    void* opened = SyncMgrInternalOpenEvent(&ev.ID, true);
    ASSERT_NE(opened, nullptr);
    ProcHandleCacheEntry extra;
    // The raw handle is wrapped in an entry because closing works on entries; it was opened apart
    // from the cached one.
    extra.handle = opened;
    extra.type = PROC_TYPE_EVENT;
    ProcSyncMgrCloseEntry(&extra);

    {
        // With the manual clock the timeouts pass in simulated time, so the test does not really
        // wait.
        kov::ScopedManualClock clock;
        EXPECT_EQ(ProcSyncMgrInternalWaitEvent(&ev, 100), PROC_EVENT_E);
        EXPECT_EQ(ProcSyncMgrInternalSetEvent(&ev), 0);
        EXPECT_EQ(ProcSyncMgrInternalWaitEvent(&ev, 100), 0);
        // The successful wait used up the signal, so a second wait times out again.
        EXPECT_EQ(ProcSyncMgrInternalWaitEvent(&ev, 100), PROC_EVENT_E);
    }
    ProcHdlStruct lock = LockRecord();
    ASSERT_EQ(ProcSyncMgrInitObj(&lock), 0);
    EXPECT_EQ(ProcSyncMgrCacheSize(), 2u);
    // TearDown calls exit once more, so a second exit has to be harmless.
    ProcSyncMgrInternalExit();
    EXPECT_TRUE(ProcSyncMgrIsShuttingDown());
    EXPECT_EQ(ProcSyncMgrCacheSize(), 0u);
    EXPECT_EQ(kov::ipc::IpcCount(prefix_), 0);
}

}  // namespace
