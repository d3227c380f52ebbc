/*
 * Starts and stops the shared services in this process and in spawned hosts, and checks the codes,
 * attach counts and objects left behind. The two helpers take the same lock file as the hosts, so
 * a first start or last stop here cannot overlap one in a host. Reading a host's answers one at a
 * time tells a test how far that process has come before it goes on. The fixture expects no object
 * under the test's prefix at the end, so a test that leaves some behind on purpose must also clear
 * them.
 */
#include "quarn/proc/proc_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/ipc/testing/planted_objects.h"
#include "quarn/proc/proc_hdl.h"
#include "quarn/proc/proc_lock.h"
#include "quarn/proc/proc_manager.h"
#include "quarn/proc/proc_shm.h"
#include "quarn/proc/tests/proc_start_test_env.h"

namespace {

using proc_start_test::SharedServicesTest;

// Returns PROC_MTX_FILE_ERR without starting anything when the lock file cannot be taken. The file
// is released whether or not the start succeeded, since a host's init or exit would otherwise wait
// on it.
KelErr StartUnderInitLock() {
    int fd = PROC_MTX_FILE_NONE;
    if (ProcMtxFileLockWait("PROC_GLOBAL_INIT_LOCK", &fd) != 0) return PROC_MTX_FILE_ERR;
    const KelErr e = ProcHdlMgrInit();
    ProcMtxFileUnlock(&fd);
    return e;
}

KelErr StopUnderInitLock() {
    int fd = PROC_MTX_FILE_NONE;
    if (ProcMtxFileLockWait("PROC_GLOBAL_INIT_LOCK", &fd) != 0) return PROC_MTX_FILE_ERR;
    const KelErr e = ProcHdlMgrExit();
    ProcMtxFileUnlock(&fd);
    return e;
}

// Must print the id exactly as the host's Answer does, in hex without leading zeros, because the
// two texts are compared whole: pid 0x1a2b, tid 0x1a2b and count 1 give "gid=1a2b-1a2b-1".
std::string GidText(const ProcGid& g) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "gid=%x-%x-%x", g.pid, g.tid, g.count);
    return buf;
}

using ProcStartTest = SharedServicesTest;

TEST_F(ProcStartTest, FirstProcessFormatsLaterOnesJoinAndTheLastLeavesNothing) {
    ASSERT_EQ(StartUnderInitLock(), 0);
    ProcHdlMgrTable* t = ProcHdlMgrTableGet();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->size, PROC_HDLMGR_DEFAULT_KBYTES * 1024);
    EXPECT_EQ(t->lockMemHdl, PROC_HDLMGR_LOCK_REC_HDL);  // every process relies on it
    EXPECT_EQ(ProcShmAttachCount(t->base), 11u);
    // The lock record's handle is its offset from the table's base, so adding the two gives the
    // record's address in this process.
    auto* lockRec = reinterpret_cast<const ProcHdlStruct*>(t->base + PROC_HDLMGR_LOCK_REC_HDL);
    EXPECT_EQ(lockRec->type, PROC_TYPE_LOCK);
    EXPECT_STREQ(reinterpret_cast<const char*>(t->base + 56), "Korvane_KEL_HdlMgr");
    // The shared records hold no process-local value.
    EXPECT_EQ(std::memcmp(&t->record.userAddr, "\0\0\0\0", 4), 0);

    ProcGid mine{};
    ASSERT_EQ(ProcSyncMgrOpenLock(&mine, "Shared", 0), 0);

    // A second process joins without formatting and finds the same lock.
    Host h = Spawn({"init", "open", "Shared", "wait", "close", "Shared", "exit"});
    // The joiner adds one to the 11 of the first process. A second format would have lost the lock
    // opened above, and the next answer would then be 0 with another id instead of 750, the code
    // for a lock that exists.
    EXPECT_EQ(h.Line(), "init=0 attach=12");
    EXPECT_EQ(h.Line(), "open=750 " + GidText(mine));
    EXPECT_EQ(ProcShmAttachCount(t->base), 12u);
    // The host stays attached in its "wait" until this line is sent, which is why the count of 12
    // can be read before it.
    h.Go();
    EXPECT_EQ(h.Line(), "close=0");
    EXPECT_EQ(h.Line(), "exit=0");
    EXPECT_EQ(Finish(h, false), 0);
    EXPECT_EQ(ProcShmAttachCount(t->base), 11u);

    EXPECT_EQ(ProcSyncMgrCloseLock(&mine), 0);
    EXPECT_TRUE(ProcSyncMgrGidIsNull(&mine));
    EXPECT_EQ(StopUnderInitLock(), 0);
    EXPECT_EQ(ProcHdlMgrTableGet(), nullptr);
    // With the table gone, a further stop is refused with a code of its own.
    EXPECT_EQ(ProcHdlMgrExit(), PROC_NOT_INIT_E);
    EXPECT_FALSE(Traced("ASSERTION FAILED"));
    EXPECT_EQ(kov::ipc::IpcCount(prefix_), 0);

    // The next start is first again.
    ASSERT_EQ(StartUnderInitLock(), 0);
    EXPECT_EQ(ProcShmAttachCount(ProcHdlMgrTableGet()->base), 11u);
    EXPECT_EQ(StopUnderInitLock(), 0);
}

TEST_F(ProcStartTest, StartsAndStopsNestInOneProcess) {
    ASSERT_EQ(StartUnderInitLock(), 0);
    ProcHdlMgrTable* t = ProcHdlMgrTableGet();
    ASSERT_EQ(StartUnderInitLock(), 0);
    EXPECT_EQ(ProcHdlMgrTableGet(), t);  // the same table, counted twice
    EXPECT_EQ(t->startCount, 12u);
    EXPECT_EQ(StopUnderInitLock(), 0);
    // Has to hold before startCount is read again through t: only the outer stop may take the
    // table away.
    ASSERT_EQ(ProcHdlMgrTableGet(), t);
    EXPECT_EQ(t->startCount, 11u);
    EXPECT_EQ(StopUnderInitLock(), 0);
    EXPECT_EQ(ProcHdlMgrTableGet(), nullptr);
    EXPECT_FALSE(Traced("ASSERTION FAILED"));
}

TEST_F(ProcStartTest, ALockOfAKilledProcessGoesToTheNextWaiter) {
    ASSERT_EQ(StartUnderInitLock(), 0);
    Host h = Spawn({"init", "open", "Till", "lock", "Till", "hang"});
    EXPECT_EQ(h.Line(), "init=0 attach=12");
    EXPECT_EQ(h.Line().rfind("open=0 ", 0), 0u);
    EXPECT_EQ(h.Line(), "lock=0");
    EXPECT_EQ(h.Line(), "hanging");

    ProcGid lock{};
    ASSERT_EQ(ProcSyncMgrOpenLock(&lock, "Till", 0), PROC_EXISTS_E);
    std::atomic<int> got{-1};
    // The host holds the lock, so the request runs on its own thread while this one ends the host.
    // The starting value -1 differs from the expected 0, so a result that was never stored cannot
    // pass.
    std::thread waiter([&] {
        got = ProcSyncMgrLockLock(&lock);
        if (got == 0) ProcSyncMgrUnlockLock(&lock);
    });
    EXPECT_EQ(Finish(h, true), 128 + SIGKILL);
    // The thread uses lock and got by reference, so it must end before the result is read and the
    // lock is closed.
    waiter.join();
    EXPECT_EQ(got.load(), 0);
    EXPECT_EQ(ProcSyncMgrCloseLock(&lock), 0);
    EXPECT_EQ(StopUnderInitLock(), 0);

    // The killed host's objects stay until the next first start clears them.
    EXPECT_GT(kov::ipc::IpcCount(prefix_), 0);
    // This start and stop also remove what the killed host left, which the fixture's final count
    // relies on.
    ASSERT_EQ(StartUnderInitLock(), 0);
    EXPECT_EQ(ProcShmAttachCount(ProcHdlMgrTableGet()->base), 11u);
    EXPECT_EQ(StopUnderInitLock(), 0);
}

TEST_F(ProcStartTest, AfterEveryProcessWasKilledTheNextStartRecoversAsFirst) {
    // This process has not started the services yet, so host a is the first one and reports 11,
    // and b joins with 12. B's two opens show both cases: A exists already, B is new.
    Host a = Spawn({"init", "open", "A", "lock", "A", "hang"});
    EXPECT_EQ(a.Line(), "init=0 attach=11");
    EXPECT_EQ(a.Line().rfind("open=0 ", 0), 0u);
    EXPECT_EQ(a.Line(), "lock=0");
    EXPECT_EQ(a.Line(), "hanging");
    Host b = Spawn({"init", "open", "A", "open", "B", "hang"});
    EXPECT_EQ(b.Line(), "init=0 attach=12");
    EXPECT_EQ(b.Line().rfind("open=750 ", 0), 0u);
    EXPECT_EQ(b.Line().rfind("open=0 ", 0), 0u);
    EXPECT_EQ(b.Line(), "hanging");
    // Both hosts die without running their exit, so the table, the list and a held lock remain
    // with no live process behind them.
    EXPECT_EQ(Finish(a, true), 128 + SIGKILL);
    EXPECT_EQ(Finish(b, true), 128 + SIGKILL);
    EXPECT_GT(kov::ipc::IpcCount(prefix_), 0);

    ASSERT_EQ(StartUnderInitLock(), 0);
    EXPECT_EQ(ProcShmAttachCount(ProcHdlMgrTableGet()->base), 11u);
    ProcGid lock{};
    EXPECT_EQ(ProcSyncMgrOpenLock(&lock, "A", 0), 0);  // a new table: created anew
    EXPECT_EQ(ProcSyncMgrLockLock(&lock), 0);            // and free
    EXPECT_EQ(ProcSyncMgrUnlockLock(&lock), 0);
    EXPECT_EQ(ProcSyncMgrCloseLock(&lock), 0);
    EXPECT_EQ(StopUnderInitLock(), 0);
}

TEST_F(ProcStartTest, AJoinerGivesUpWhenTheTableNeverAppears) {
    // A live process is listed, but no table exists.
    Host listed = Spawn({"hang"});
    EXPECT_EQ(listed.Line(), "hanging");
    ProcShmHdl rec{};
    rec.size = 60;
    rec.type = PROC_TYPE_SHM;
    rec.userSize = PROC_LIST_DEFAULT_KBYTES * 1024;
    ProcHandleCacheEntry list;
    ASSERT_EQ(ProcSyncMgrCreateNewShmem(&rec, PROC_PROCLIST_SHM_SUFFIX, &list), 0);
    // Fills in the list by hand: its mark, the host's pid in the first slot, and a 16-bit 1 at
    // offset 58 to go with that single pid.
    std::memcpy(list.userArea, "XOPL", 4);
    const std::uint32_t pid = std::uint32_t(listed.pid);
    std::memcpy(list.userArea + PROC_LIST_PIDS_OFF, &pid, 4);
    const std::uint16_t one = 1;
    std::memcpy(list.userArea + 58, &one, 2);

    {
        // The manual clock adds up the waits instead of spending them. Five tries have four gaps,
        // so 4 x 250 ms gives 1,000,000,000 ns.
        kov::ScopedManualClock clock;
        EXPECT_EQ(ProcHdlMgrInit(), PROC_SHM_E);
        EXPECT_EQ(clock->SleptNs(), 4 * 250'000'000LL);  // 5 tries, 250 ms apart
    }
    EXPECT_EQ(ProcHdlMgrTableGet(), nullptr);
    // Nothing of this process stays registered.
    std::uint32_t pids[PROC_LIST_PID_SLOTS] = {};
    // Only the host's pid may be left: the failed start has to take its own entry out again.
    EXPECT_EQ(ProcShmemListPids(list.userArea, list.userSize, pids), 1u);
    EXPECT_EQ(pids[0], pid);
    ProcSyncMgrCloseEntry(&list);
    EXPECT_EQ(Finish(listed, true), 128 + SIGKILL);
}

// A lock left open does not fail the last stop: it still returns 0 and drops the table, and the
// leftover shows only in the trace.
TEST_F(ProcStartTest, TheLastStopReportsEntriesLeftAndGoesOn) {
    ASSERT_EQ(StartUnderInitLock(), 0);
    ProcGid forgotten{};
    ASSERT_EQ(ProcSyncMgrOpenLock(&forgotten, "Forgotten", 0), 0);
    EXPECT_EQ(StopUnderInitLock(), 0);
    EXPECT_TRUE(Traced("ASSERTION FAILED:ProcHdlMgrGetFirstNodeValue( & base) ==0"));
    EXPECT_TRUE(Traced("ProcHdlMgrDump"));
    EXPECT_EQ(ProcHdlMgrTableGet(), nullptr);
    // After shutdown nothing new is made.
    EXPECT_EQ(ProcSyncMgrOpenLock(&forgotten, "Forgotten", 0), PROC_SHUTDOWN_E);
}

TEST_F(ProcStartTest, RandomBytesInTheTableGiveErrorsNotCrashes) {
    // The fixed seed gives the same bytes on every run, so a failing round can be repeated.
    std::mt19937 rng(20261215);
    for (int round = 0; round < 6; ++round) {
        ASSERT_EQ(StartUnderInitLock(), 0) << round;
        ProcHdlMgrTable* t = ProcHdlMgrTableGet();
        ProcGid kept{};
        ASSERT_EQ(ProcSyncMgrOpenLock(&kept, "Kept", 0), 0);
        // Scribble over a part of the table (some rounds spare the lock record).
        const std::uint32_t from = round % 3 == 0 ? 0 : (round % 3 == 1 ? 52 : 8);
        // Even rounds overwrite 256 bytes and odd rounds go on to the table's end. Round 1 covers
        // 52 to the end, round 2 covers 8 to 263.
        const std::uint32_t length = (round % 2 == 0) ? 256 : t->size - from;
        for (std::uint32_t i = from; i < from + length && i < t->size; ++i) t->base[i] = std::uint8_t(rng());
        ProcGid other{};
        // The codes of these calls depend on the random bytes and are not checked. What counts is
        // that each call returns.
        ProcSyncMgrOpenLock(&other, "Other", 0);
        ProcSyncMgrLockLock(&kept);
        ProcSyncMgrUnlockLock(&kept);
        ProcSyncMgrCloseLock(&other);
        ProcSyncMgrCloseLock(&kept);
        // A second process joining a broken table fails cleanly.
        Host h = Spawn({"init", "exit"});
        const std::string init = h.Line();
        EXPECT_EQ(init.rfind("init=", 0), 0u) << init;
        h.Line();
        // A host that crashed would give 128 plus its signal here, and "<eof>" instead of an
        // answer above.
        EXPECT_EQ(Finish(h, false), 0) << round;
        ProcHdlMgrDump();
        StopUnderInitLock();
        EXPECT_EQ(ProcHdlMgrTableGet(), nullptr);
        // Clears what a damaged table kept the stop from removing, so that the next round starts
        // as first.
        kov::ipc::IpcRemoveAll(prefix_);
    }
}

// Another user's process list under the name: the start puts its own in
// its place and runs; for a user who cannot remove it (another user's in
// the sticky /dev/shm) the start fails at once and its failure text names
// the object and why, and the object stays.
TEST_F(ProcStartTest, APlantedProcessListIsReplacedOrTheStartIsRefusedNamingIt) {
    namespace planted = kov::ipc_testing;
    // Planting an object under another owner needs root, so the test is skipped for other users.
    if (!planted::CanPlantAsAnotherUser()) GTEST_SKIP() << planted::NotRootWhy();
    const std::string file =
        "/dev/shm" + kov::ipc::IpcPosixName(std::string("QUARN\\PROC_SHMEM_000000000000000000000000_") +
                                            PROC_PROCLIST_SHM_SUFFIX);
    const planted::Planting othersList = planted::Plantings(4096).front();
    ASSERT_TRUE(planted::Plant(file, othersList));
    ASSERT_EQ(QnProcManagerStart(), 0) << QnProcManagerFailureText();
    EXPECT_EQ(QnProcManagerFailureText(), "");
    // The owner is now this user, which shows that the planted list was replaced and not merely
    // opened.
    EXPECT_EQ(planted::OwnerOf(file).owner, long(geteuid()));
    EXPECT_EQ(QnProcManagerStop(), 0);

    // Root's list, for a start as nobody.
    ASSERT_TRUE(planted::Plant(file, {"root's", 0, 0600, 4096, 0, "another user's object"}));
    // The start below runs as nobody, who must be able to use the test's folders. Its refusal
    // should come from the list alone.
    ASSERT_EQ(std::system(("chmod -R a+rwx '" + root_.string() + "'").c_str()), 0);
    const std::string out = root_.string() + "/nobody.out";
    const std::string refusal =
        file + " refused: another user's object, and this user cannot remove it (Operation not permitted)";
    EXPECT_EQ(planted::AsNobody(out,
                                [&] {
                                    // The result tells the failures apart: 1 when the start went
                                    // through, 2 when it failed with another text, 0 for the exact
                                    // refusal.
                                    if (QnProcManagerStart() == 0) return 1;
                                    return QnProcManagerFailureText() == refusal ? 0 : 2;
                                }),
              0);
    EXPECT_EQ(planted::OwnerOf(file).owner, 0);
    // Root removes the list that nobody could not, or it would count as left over at the end.
    std::remove(file.c_str());
}

}  // namespace
