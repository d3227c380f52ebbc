#include "quarn/proc/proc_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/clock/clock.h"
#include "quarn/proc/proc_hdl.h"
#include "quarn/proc/proc_stack.h"
#include "quarn/proc/proc_start.h"
#include "quarn/proc/tests/proc_start_test_env.h"

namespace {

using proc_start_test::SharedServicesTest;

// Named locks of one process with the services started.
class ProcLockTest : public SharedServicesTest {
protected:
    void SetUp() override {
        SharedServicesTest::SetUp();
        ASSERT_EQ(ProcHdlMgrInit(), 0);
    }
    void TearDown() override {
        ProcHdlMgrExit();
        SharedServicesTest::TearDown();
    }
};

TEST_F(ProcLockTest, OpenCreatesThenOpensTheSameEntry) {
    ProcGid a{};
    ASSERT_EQ(ProcSyncMgrOpenLock(&a, "Printer", 0), 0);
    EXPECT_FALSE(ProcSyncMgrGidIsNull(&a));
    ProcGid b{};
    EXPECT_EQ(ProcSyncMgrOpenLock(&b, "Printer", 0), PROC_EXISTS_E);
    EXPECT_TRUE(ProcSyncMgrGidEqual(&a, &b));
    std::uint32_t refs = 0;
    ASSERT_EQ(ProcHdlMgrGetRefCount(&refs, &a, 1), 0);
    EXPECT_EQ(refs, 12u);  // two references, biased by 10

    // A handle that is still valid is used as it is: no name lookup.
    ProcGid c = a;
    EXPECT_EQ(ProcSyncMgrOpenLock(&c, "SomethingElse", 0), PROC_EXISTS_E);
    EXPECT_TRUE(ProcSyncMgrGidEqual(&a, &c));
    ProcGid probe{};
    EXPECT_EQ(ProcHdlMgrLookUpIDByNameAndType(&probe, "SomethingElse", PROC_TYPE_LOCK, 0), 0);

    // A process-local name is another entry.
    ProcGid local{};
    EXPECT_EQ(ProcSyncMgrOpenLock(&local, "Printer", 1), 0);
    EXPECT_FALSE(ProcSyncMgrGidEqual(&a, &local));

    for (ProcGid* h : {&a, &b, &c, &local}) { EXPECT_EQ(ProcSyncMgrCloseLock(h), 0); }
    EXPECT_TRUE(ProcSyncMgrGidIsNull(&c));  // the last close resets the handle
    // The next open of the name makes a new entry with a new identity.
    ProcGid again{};
    ASSERT_EQ(ProcSyncMgrOpenLock(&again, "Printer", 0), 0);
    EXPECT_FALSE(ProcSyncMgrGidEqual(&again, &a));
    EXPECT_EQ(ProcSyncMgrCloseLock(&again), 0);
}

TEST_F(ProcLockTest, LockIsRecursiveAndExcludesOtherThreads) {
    ProcGid h{};
    ASSERT_EQ(ProcSyncMgrOpenLock(&h, "Rec", 0), 0);
    ASSERT_EQ(ProcSyncMgrLockLock(&h), 0);
    ASSERT_EQ(ProcSyncMgrLockLock(&h), 0);
    std::atomic<bool> got{false};
    std::thread other([&] {
        ProcGid mine{};
        ProcSyncMgrOpenLock(&mine, "Rec", 0);
        ProcSyncMgrLockLock(&mine);
        got = true;
        ProcSyncMgrUnlockLock(&mine);
        ProcSyncMgrCloseLock(&mine);
    });
    EXPECT_EQ(ProcSyncMgrUnlockLock(&h), 0);
    EXPECT_FALSE(got.load());  // still held once
    EXPECT_EQ(ProcSyncMgrUnlockLock(&h), 0);
    other.join();
    EXPECT_TRUE(got.load());
    // Unlocking a lock this thread does not hold is an error.
    EXPECT_EQ(ProcSyncMgrUnlockLock(&h), PROC_MUTEX_E);
    EXPECT_EQ(ProcSyncMgrCloseLock(&h), 0);
}

TEST_F(ProcLockTest, BadHandlesAndShutdown) {
    ProcGid null{};
    EXPECT_EQ(ProcSyncMgrLockLock(&null), PROC_NULL_ARG_E);
    ProcGid unknown{1, 2, 3};
    EXPECT_EQ(ProcSyncMgrLockLock(&unknown), PROC_HDL_NO_ENTRY);
    EXPECT_EQ(ProcSyncMgrUnlockLock(&unknown), PROC_HDL_NO_ENTRY);
    EXPECT_EQ(ProcSyncMgrCloseLock(&unknown), 0);
    EXPECT_TRUE(Traced("ASSERTION FAILED:1==e"));
    EXPECT_EQ(ProcSyncMgrOpenLock(nullptr, "x", 0), PROC_NULL_ARG_E);

    ProcGid h{};
    ASSERT_EQ(ProcSyncMgrOpenLock(&h, "Down", 0), 0);
    ASSERT_EQ(ProcSyncMgrLockLock(&h), 0);
    ProcSyncMgrShutdown();
    ProcGid other{};
    EXPECT_EQ(ProcSyncMgrOpenLock(&other, "Down", 0), PROC_SHUTDOWN_E);
    EXPECT_EQ(ProcSyncMgrLockLock(&h), PROC_SHUTDOWN_E);
    EXPECT_EQ(ProcSyncMgrUnlockLock(&h), 0);  // unlock and close keep working
    EXPECT_EQ(ProcSyncMgrCloseLock(&h), 0);
    EXPECT_TRUE(ProcSyncMgrGidIsNull(&h));
}

TEST_F(ProcLockTest, LinesFollowTheThreadsTraceLevel) {
    ProcGid h{};
    ASSERT_EQ(ProcSyncMgrOpenLock(&h, "Gate", 0), 0);
    const std::string line = "ProcSyncMgrUnlockLock(0x" ;
    ASSERT_EQ(ProcSyncMgrLockLock(&h), 0);
    ASSERT_EQ(ProcSyncMgrUnlockLock(&h), 0);
    EXPECT_FALSE(Traced(line));  // no context entry: level 0
    ASSERT_EQ(ProcContextStackCreate(5), 0);
    struct Case {
        std::uint16_t level;
        bool written;
    } cases[] = {{1, false}, {5, true}};
    for (const Case& c : cases) {
        lines_.clear();
        ASSERT_EQ(ProcContextStackPush(c.level, 0, 0, 0, nullptr), 0);
        ASSERT_EQ(ProcSyncMgrLockLock(&h), 0);
        ASSERT_EQ(ProcSyncMgrUnlockLock(&h), 0);
        EXPECT_EQ(Traced(line), c.written) << c.level;
    }
    ProcContextStackRemoveThread();
    EXPECT_EQ(ProcSyncMgrCloseLock(&h), 0);
}

// Lock files need no shared memory.
using ProcLockFileTest = SharedServicesTest;

TEST_F(ProcLockFileTest, LockFilesLockUnlockAndRefuseBadInput) {
    int fd = PROC_MTX_FILE_NONE;
    ASSERT_EQ(ProcMtxFileLock("PROC_GLOBAL_INIT_LOCK", &fd), 0);
    EXPECT_GE(fd, 0);
    const std::string path = (root_ / "run" / "PROC_MTX_PROC_GLOBAL_INIT_LOCK").string();
    EXPECT_EQ(ProcMtxFilePath("PROC_GLOBAL_INIT_LOCK"), path);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u);
    // Locking again through the same descriptor keeps the lock.
    EXPECT_EQ(ProcMtxFileLock("PROC_GLOBAL_INIT_LOCK", &fd), 0);
    EXPECT_EQ(ProcMtxFileUnlock(&fd), 0);
    EXPECT_EQ(fd, PROC_MTX_FILE_NONE);
    EXPECT_EQ(ProcMtxFileUnlock(&fd), PROC_MTX_FILE_ERR);
    EXPECT_EQ(ProcMtxFileClose(&fd), PROC_MTX_FILE_ERR);
    EXPECT_EQ(ProcMtxFileUnlock(nullptr), PROC_MTX_FILE_ERR);

    // Names are plain file names of at most 100 characters.
    EXPECT_EQ(ProcMtxFilePath(std::string(150, 'n').c_str()), (root_ / "run").string() + "/PROC_MTX_" +
                                                                   std::string(100, 'n'));
    struct Bad {
        const char* name;
        int* descriptor;
    } bad[] = {{"", &fd}, {nullptr, &fd}, {"../escape", &fd}, {"a/b", &fd}, {"..", &fd}, {"ok", nullptr}};
    for (const Bad& b : bad) {
        EXPECT_EQ(ProcMtxFileLock(b.name, b.descriptor), PROC_MTX_FILE_ERR) << (b.name ? b.name : "(null)");
        EXPECT_EQ(fd, PROC_MTX_FILE_NONE);
    }
}

TEST_F(ProcLockFileTest, AMissingRuntimeFolderIsMadeAndOneThatCannotBeGivesNoLock) {
    // The runtime folder and its parent are made, owner and group only.
    const std::filesystem::path runtime = root_ / "fresh" / "run";
    setenv("KOV_RUNTIME_ROOT", runtime.c_str(), 1);
    int fd = PROC_MTX_FILE_NONE;
    ASSERT_EQ(ProcMtxFileLock("X", &fd), 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(runtime / "PROC_MTX_X"));
    struct stat st;
    for (const std::filesystem::path& made : {runtime, root_ / "fresh"}) {
        ASSERT_EQ(stat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0700, 0700u) << made;
        EXPECT_EQ(st.st_mode & 0027, 0u) << made;  // mode 0750 less the umask
    }
    EXPECT_EQ(ProcMtxFileUnlock(&fd), 0);

    // A runtime "folder" that is a file cannot be made: no lock, the caller must not go on.
    const std::filesystem::path blocked = root_ / "plainfile";
    { std::ofstream(blocked.string()) << "x"; }
    setenv("KOV_RUNTIME_ROOT", (blocked / "run").c_str(), 1);
    EXPECT_EQ(ProcMtxFileLock("X", &fd), PROC_MTX_FILE_ERR);
    EXPECT_EQ(ProcMtxFileLockWait("X", &fd), PROC_MTX_FILE_ERR);
    EXPECT_EQ(fd, PROC_MTX_FILE_NONE);
    setenv("KOV_RUNTIME_ROOT", (root_ / "run").c_str(), 1);
}

TEST_F(ProcLockFileTest, AHeldLockFileAnswers47AfterTenSecondsAndTheLoopWaitsOn) {
    kov::ScopedManualClock clock;
    int holder = PROC_MTX_FILE_NONE;
    ASSERT_EQ(ProcMtxFileLock("Busy", &holder), 0);
    int fd = PROC_MTX_FILE_NONE;
    EXPECT_EQ(ProcMtxFileLock("Busy", &fd), PROC_MTX_FILE_BUSY);
    EXPECT_EQ(fd, PROC_MTX_FILE_NONE);               // closed again
    EXPECT_EQ(clock->SleptNs(), 40 * 250'000'000LL);  // 41 tries, 250 ms apart

    // The callers' loop goes on until the holder lets go.
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = ProcMtxFileLockWait("Busy", &fd); });
    while (clock->SleptNs() < 25'000'000'000LL) std::this_thread::yield();
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(ProcMtxFileUnlock(&holder), 0);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(ProcMtxFileClose(&fd), 0);
}

}  // namespace
