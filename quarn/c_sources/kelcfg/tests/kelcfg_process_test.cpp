// Several processes sharing one store: a bounded stress run, writers and
// readers killed in the middle of their work.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "quarn/c_sources/kelcfg/kelcfg.h"
#include "quarn/c_sources/kelcfg/kelcfg_lock.h"
#include "quarn/c_sources/kelcfg/kelcfg_store.h"
#include "quarn/c_sources/kelcfg/tests/kelcfg_check.h"
#include "quarn/c_sources/kelcfg/tests/kelcfg_fixture.h"

namespace {

// Forks real processes that work on one store on disk and checks from the parent what is left of
// it. The store is opened in the parent before the fork, children end through _exit or SIGKILL so
// that the test runner never continues inside them, and Reap turns the way a child ended into a
// bool. Afterwards the parent parses the store text with CheckStoreText and compares values, file
// bytes or the shared reader count. Tuning values are ordinary process state: what is set before a
// fork is inherited, what is set after it affects the parent alone. Waiting is measured through
// the slept time of a manual clock.
class KelCfgProcess : public kelcfg_test::StoreFixture {
  protected:
    void SetUp() override {
        StoreFixture::SetUp();
        // Cross-process waits poll in short steps; nothing waits longer than these bounds.
        kelcfg::TuningGet().lockPollMs = 1;
        kelcfg::TuningGet().wakePollMs = 1;
        // Default repair bound for these tests. The two reader tests replace it after their fork,
        // with 5000 and 100.
        kelcfg::TuningGet().readerRepairMs = 200;
    }

    // Waits for a child (bounded); true when it exited with status 0, or with
    // the expected signal when one is given.
    static bool Reap(pid_t pid, int expectSignal = 0) {
        int status = 0;
        for (int i = 0; i < 12000; ++i) {  // at most about 60 s of 5 ms polls
            // WNOHANG returns 0 while the child still runs, so a stuck child cannot hang the test
            // run.
            const pid_t got = waitpid(pid, &status, WNOHANG);
            if (got == pid) {
                // A normal exit counts as failure when a signal was expected. This is how a kill
                // that never happened is noticed.
                if (expectSignal != 0) return WIFSIGNALED(status) && WTERMSIG(status) == expectSignal;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            kov::ClockSleepMs(5);
        }
        // Past the limit the child is killed and collected with a blocking wait, so that it cannot
        // keep using the store during later tests.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
    }
};

// The letters between the numbers keep keys distinct: (1, 0, 11) gives "p1t0i11", which no other
// triple produces.
std::string OwnKey(int p, int t, int i) {
    return "p" + std::to_string(p) + "t" + std::to_string(t) + "i" + std::to_string(i);
}

TEST_F(KelCfgProcess, ProcessesAndThreadsWritingOverlappingKeysLoseNothing) {
    constexpr int kProcs = 3;
    constexpr int kThreads = 2;
    // Each round makes four calls, so 3 processes x 2 threads x 12 rounds x 4 calls come to 288
    // operations.
    constexpr int kOps = 12;  // per thread: about three hundred operations in all
    ASSERT_EQ(Open(), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcs; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A failed expectation inside the child would not reach the parent's test result.
            // Failures are therefore counted across the threads and handed over as the exit
            // status.
            std::atomic<int> failures{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&failures, p, t] {
                    for (int i = 0; i < kOps; ++i) {
                        // Four sections shared by six threads: inserts from different processes
                        // meet in the same section, while the key itself belongs to one thread.
                        const std::string section = "./stress/" + std::to_string(i % 4) + "/";
                        const std::string key = OwnKey(p, t, i);
                        // Unique for each operation as long as i stays below 100 and t below 10.
                        // For p=2, t=1, i=11 it is 2111, which later identifies the writer.
                        const auto value = static_cast<std::uint32_t>(p * 1000 + t * 100 + i);
                        if (KelCfgSetUInt32(section.c_str(), key.c_str(), value) != 0) ++failures;
                        if (KelCfgSetUInt32("./stress/shared/", ("shared" + std::to_string(i % 3)).c_str(),
                                            value) != 0)
                            ++failures;
                        // No other thread writes this key, so the value must come back exactly,
                        // whatever the others change meanwhile.
                        std::uint32_t back = 0;
                        if (KelCfgGetUInt32(section.c_str(), key.c_str(), &back, nullptr) != 0 ||
                            back != value)
                            ++failures;
                        // The key is absent at first, and every thread races to have the default
                        // stored. Starting from 0 proves that the getter filled in the 5.
                        std::uint16_t d = 0;
                        const std::uint16_t def = 5;
                        if (KelCfgGetUInt16("./stress/shared/", "defaulted", &d, &def) != 0 || d != 5)
                            ++failures;
                    }
                });
            }
            for (std::thread& th : threads) th.join();
            _exit(failures.load() == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) EXPECT_TRUE(Reap(pid));

    const kelcfg_test::CheckedStore checked = kelcfg_test::CheckStoreText(ReadFile(Ini()));
    // Must hold before the lookups below: at() throws for a missing section or key, which is also
    // how a lost write fails the test.
    ASSERT_EQ(checked.error, "");
    std::set<std::string> written;
    for (int p = 0; p < kProcs; ++p) {
        for (int t = 0; t < kThreads; ++t) {
            for (int i = 0; i < kOps; ++i) {
                const std::string section = "./stress/" + std::to_string(i % 4) + "/";
                EXPECT_EQ(checked.values.at(section).at(OwnKey(p, t, i)),
                          "UI32:" + std::to_string(p * 1000 + t * 100 + i));
                written.insert("UI32:" + std::to_string(p * 1000 + t * 100 + i));
            }
        }
    }
    const auto& shared = checked.values.at("./stress/shared/");
    // The last writer of a shared key is not predictable. The check is that the stored text is one
    // complete written value, not a mixture of two.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(written.count(shared.at("shared" + std::to_string(k))), 1u);
    EXPECT_EQ(shared.at("defaulted"), "UI16:5 #default");  // stored once, never twice
    // The backup is a sound earlier state.
    EXPECT_EQ(kelcfg_test::CheckStoreText(ReadFile(Bak())).error, "");
    EXPECT_EQ(kelcfg::ReaderCountGet(), 0);
}

// Set in the parent before the fork and inherited by the child. The hook is installed in the child
// alone, so the parent's own changes never trigger it.
int g_killAtStep = -1;
void KillAtStep(int step) {
    // SIGKILL cannot be caught, so no destructor or handler of the writer gets to tidy up the
    // store or its locks.
    if (step == g_killAtStep) raise(SIGKILL);
}

TEST_F(KelCfgProcess, WriterKilledDuringAChangeLeavesOldOrNewContent) {
    struct Case {
        int step;
        bool newContent;
    };
    // The expected results place the switch to the new content between step 2 and step 3.
    // Reordering the steps of a change means revisiting this table.
    const Case cases[] = {{0, false}, {1, false}, {2, false}, {3, true}};
    for (const Case& c : cases) {
        ASSERT_EQ(Open(), 0);
        // The length counts the terminating zero: "old" is 3 + 1 = 4, and the longer value below
        // is 22 + 1 = 23.
        ASSERT_EQ(KelCfgSetString("./w/", "k", "old", 4), 0);
        const std::string before = ReadFile(Ini());
        g_killAtStep = c.step;
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            kelcfg::ChangeHookSet(KillAtStep);
            KelCfgSetString("./w/", "k", "a new and longer value", 23);
            // Reached only if the hook did not fire; Reap then sees a normal exit and returns
            // false.
            _exit(0);
        }
        ASSERT_TRUE(Reap(pid, SIGKILL)) << c.step;
        const std::string after = ReadFile(Ini());
        if (c.newContent) {
            EXPECT_NE(after.find("k==STR0:a new and longer value\r\n"), std::string::npos) << c.step;
        } else {
            // Byte for byte the same file, which is stricter than finding the old value in it.
            EXPECT_EQ(after, before) << c.step;
        }
        EXPECT_EQ(kelcfg_test::CheckStoreText(after).error, "") << c.step;
        EXPECT_EQ(kelcfg_test::CheckStoreText(ReadFile(Bak())).error, "") << c.step;
        // The dead writer's locks went with it: the next change goes through at once.
        {
            kov::ScopedManualClock clock;
            EXPECT_EQ(KelCfgSetString("./w/", "k", "next", 5), 0) << c.step;
            EXPECT_EQ(clock->SleptNs(), 0) << c.step;
        }
        // Without removing both files, the next round would start from this round's store and
        // backup.
        unlink(Ini().c_str());
        unlink(Bak().c_str());
    }
}

TEST_F(KelCfgProcess, ReaderKilledWhileReadingDoesNotBlockTheNextWriter) {
    ASSERT_EQ(Open(), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (KelCfgInit() != 0) _exit(1);
        kelcfg::ReaderTicket ticket;
        if (kelcfg::ReaderBegin(ticket) != 0) _exit(1);
        raise(SIGKILL);  // dies counted as a reader
        _exit(1);
    }
    ASSERT_TRUE(Reap(pid, SIGKILL));
    // The parent sees the count the dead child left behind, so the count is shared between
    // processes and does not drop when a reader dies.
    EXPECT_EQ(kelcfg::ReaderCountGet(), 1);
    // Replaces the 200 from SetUp, so that the slept time asserted below can be tied to this
    // bound.
    kelcfg::TuningGet().readerRepairMs = 5000;
    kov::ScopedManualClock clock;
    EXPECT_EQ(KelCfgSetUInt16("./r/", "k", 1), 0);
    EXPECT_GE(clock->SleptNs(), 5000LL * 1000 * 1000);      // waited for the repair bound ...
    EXPECT_LT(clock->SleptNs(), 2 * 5000LL * 1000 * 1000);  // ... and not beyond it
    EXPECT_EQ(kelcfg::ReaderCountGet(), 0);
    std::uint16_t v = 0;
    EXPECT_EQ(KelCfgGetUInt16("./r/", "k", &v, nullptr), 0);
    EXPECT_EQ(v, 1);
}

TEST_F(KelCfgProcess, LiveReaderInAnotherProcessDelaysTheWriterUntilItEnds) {
    ASSERT_EQ(Open(), 0);
    // One pipe for each direction: the child announces that it is reading, the parent tells it
    // when to stop.
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        kelcfg::ReaderTicket ticket;
        if (KelCfgInit() != 0 || kelcfg::ReaderBegin(ticket) != 0) _exit(1);
        char c = 'r';
        // Sent after ReaderBegin succeeded. If the writer started earlier it could finish before
        // there was a reader to wait for.
        if (write(fromChild[1], &c, 1) != 1) _exit(1);
        if (read(toChild[0], &c, 1) != 1) _exit(1);  // reads until the parent says so
        kelcfg::ReaderEnd(ticket);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(fromChild[0], &c, 1), 1);
    // The loop below lets 2000 ms of slept time pass, twenty times this bound, so a repair that
    // ignored live readers would show.
    kelcfg::TuningGet().readerRepairMs = 100;
    kov::ScopedManualClock clock;
    std::atomic<bool> done{false};
    std::thread writer([&done] {
        EXPECT_EQ(KelCfgSetUInt16("./r/", "k", 2), 0);
        done = true;
    });
    // Far beyond the repair bound the live reader still holds the writer back.
    while (clock->SleptNs() < 2000LL * 1000 * 1000) std::this_thread::yield();
    EXPECT_FALSE(done.load());
    ASSERT_EQ(write(toChild[1], &c, 1), 1);
    // Joining first makes the check of done independent of thread timing.
    writer.join();
    EXPECT_TRUE(done.load());
    EXPECT_TRUE(Reap(pid));
    EXPECT_EQ(kelcfg::ReaderCountGet(), 0);
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
}

TEST_F(KelCfgProcess, StartUpRemovesProcessLocksOfEndedProcessesOnly) {
    const std::string folder = root_ + "/korvane/commondata/";
    ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
    // One lock file left by an ended process, one held by a live opening.
    WriteFile(folder + "KELCFG_MTX_PROCLOCK_999999", "");
    // Points the LockTake calls of this test at the folder that start-up is going to clean.
    kelcfg::LockFolderSet(folder);
    kelcfg::LockCell live;
    ASSERT_EQ(kelcfg::LockTake("PROCLOCK_1", live, 1), 0);
    ASSERT_EQ(Open(), 0);
    EXPECT_FALSE(Exists(folder + "KELCFG_MTX_PROCLOCK_999999"));
    EXPECT_TRUE(Exists(folder + "KELCFG_MTX_PROCLOCK_1"));
    EXPECT_TRUE(Exists(folder + "KELCFG_MTX_PROCLOCK_" + std::to_string(getpid())));
    // The own process lock is held: another opening cannot take it.
    kelcfg::LockCell probe;
    // The refusal comes although the same process asks, so the lock belongs to one opening and not
    // to the process as a whole.
    EXPECT_EQ(kelcfg::LockTake(("PROCLOCK_" + std::to_string(getpid())).c_str(), probe, 1),
              kelcfg::kLockHeld);
    kelcfg::LockRelease(live);
    // A forked child registers under its own id.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child makes no explicit start call: its first access to the store after the fork has
        // to create the lock file for its new process id.
        std::uint16_t v = 0;
        const std::uint16_t def = 1;
        const bool ok =
            KelCfgGetUInt16("./child/", "k", &v, &def) == 0 &&
            access((folder + "KELCFG_MTX_PROCLOCK_" + std::to_string(getpid())).c_str(), F_OK) == 0;
        _exit(ok ? 0 : 1);
    }
    EXPECT_TRUE(Reap(pid));
}

}  // namespace
