// Several processes sharing one store: a bounded stress run, writers and
// readers killed in the middle of their work.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/folders/folders.h"
#include "quarn/kelcfg/kelcfg.h"
#include "quarn/kelcfg/kelcfg_lock.h"
#include "quarn/kelcfg/kelcfg_store.h"
#include "quarn/kelcfg/tests/kelcfg_check.h"
#include "quarn/kelcfg/tests/kelcfg_fixture.h"

namespace {

class KelCfgProcess : public kelcfg_test::StoreFixture {
  protected:
    void SetUp() override {
        StoreFixture::SetUp();
        // Cross-process waits poll in short steps; nothing waits longer than these bounds.
        kelcfg::TuningGet().wakePollMs = 1;
        kelcfg::TuningGet().readerRepairMs = 200;
    }

    // Waits for a child (bounded); true when it exited with status 0, or with
    // the expected signal when one is given.
    static bool Reap(pid_t pid, int expectSignal = 0, int boundMs = 60000) {
        int status = 0;
        for (int i = 0; i < boundMs / 5; ++i) {  // at most about boundMs in 5 ms polls
            const pid_t got = waitpid(pid, &status, WNOHANG);
            if (got == pid) {
                if (expectSignal != 0) return WIFSIGNALED(status) && WTERMSIG(status) == expectSignal;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            kov::ClockSleepMs(5);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
    }
};

// A bound of a test's own: when the test makes no progress for the bound
// (no Alive call), the children it was told of are killed and the test
// program ends failing, so a store fault that makes the test wait shows in
// seconds, not at the suite's time-out. A test that ends stops it at once.
class Watchdog {
  public:
    Watchdog(const char* test, std::chrono::seconds bound) : test_(test), bound_(bound) {
        thread_ = std::thread([this] { Run(); });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void Watch(pid_t pid) {
        std::lock_guard<std::mutex> lock(mutex_);
        pids_.push_back(pid);
        progress_ = std::chrono::steady_clock::now();
    }
    void Alive() {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_ = std::chrono::steady_clock::now();
    }

  private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!done_) {
            const auto deadline = progress_ + bound_;
            if (cv_.wait_until(lock, deadline, [this] { return done_; })) return;
            if (std::chrono::steady_clock::now() < progress_ + bound_) continue;
            for (pid_t pid : pids_) ::kill(pid, SIGKILL);
            std::fprintf(stderr, "%s: no progress for %lld s: its children were killed, the test failed\n", test_,
                         static_cast<long long>(bound_.count()));
            std::fflush(stderr);
            std::_Exit(1);
        }
    }

    const char* test_;
    std::chrono::seconds bound_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::vector<pid_t> pids_;
    std::chrono::steady_clock::time_point progress_ = std::chrono::steady_clock::now();
    std::thread thread_;
};

std::string kFreshWith(const std::string& lines) { return std::string(kelcfg_test::kFresh) + lines; }

std::string OwnKey(int p, int t, int i) {
    return "p" + std::to_string(p) + "t" + std::to_string(t) + "i" + std::to_string(i);
}

TEST_F(KelCfgProcess, ProcessesAndThreadsWritingOverlappingKeysLoseNothing) {
    constexpr int kProcs = 3;
    constexpr int kThreads = 2;
    constexpr int kOps = 12;  // per thread: about three hundred operations in all
    ASSERT_EQ(Open(), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcs; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::atomic<int> failures{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&failures, p, t] {
                    for (int i = 0; i < kOps; ++i) {
                        const std::string section = "./stress/" + std::to_string(i % 4) + "/";
                        const std::string key = OwnKey(p, t, i);
                        const auto value = static_cast<std::uint32_t>(p * 1000 + t * 100 + i);
                        if (KelCfgSetUInt32(section.c_str(), key.c_str(), value) != 0) ++failures;
                        if (KelCfgSetUInt32("./stress/shared/", ("shared" + std::to_string(i % 3)).c_str(),
                                            value) != 0)
                            ++failures;
                        std::uint32_t back = 0;
                        if (KelCfgGetUInt32(section.c_str(), key.c_str(), &back, nullptr) != 0 ||
                            back != value)
                            ++failures;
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
    for (int k = 0; k < 3; ++k) EXPECT_EQ(written.count(shared.at("shared" + std::to_string(k))), 1u);
    EXPECT_EQ(shared.at("defaulted"), "UI16:5 #default");  // stored once, never twice
    // The backup is a sound earlier state.
    EXPECT_EQ(kelcfg_test::CheckStoreText(ReadFile(Bak())).error, "");
    EXPECT_EQ(kelcfg::ReaderCountGet(), 0);
}

int g_killAtStep = -1;
void KillAtStep(int step) {
    if (step == g_killAtStep) raise(SIGKILL);
}

TEST_F(KelCfgProcess, WriterKilledDuringAChangeLeavesOldOrNewContent) {
    struct Case {
        int step;
        bool newContent;
    };
    const Case cases[] = {{0, false}, {1, false}, {2, false}, {3, true}};
    for (const Case& c : cases) {
        ASSERT_EQ(Open(), 0);
        ASSERT_EQ(KelCfgSetString("./w/", "k", "old", 4), 0);
        const std::string before = ReadFile(Ini());
        g_killAtStep = c.step;
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            kelcfg::ChangeHookSet(KillAtStep);
            KelCfgSetString("./w/", "k", "a new and longer value", 23);
            _exit(0);
        }
        ASSERT_TRUE(Reap(pid, SIGKILL)) << c.step;
        const std::string after = ReadFile(Ini());
        if (c.newContent) {
            EXPECT_NE(after.find("k==STR0:a new and longer value\r\n"), std::string::npos) << c.step;
        } else {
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
        unlink(Ini().c_str());
        unlink(Bak().c_str());
    }
}

// Reads of a store that has not changed are answered from memory: no lock
// file and no store file is opened. A change made by another process is
// seen by the very next read.
TEST_F(KelCfgProcess, UnchangedStoreIsReadFromMemoryAndAnotherProcessChangeIsSeenNext) {
    kelcfg::TuningGet().fileCheckMs = 3600 * 1000;  // only the change counter tells
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(KelCfgSetUInt32("./gen/", "k", 1), 0);
    std::uint32_t v = 0;
    ASSERT_EQ(KelCfgGetUInt32("./gen/", "k", &v, nullptr), 0);
    const std::uint64_t lockOpens = kelcfg::LockFileOpenCount();
    const std::uint64_t storeOpens = kelcfg::StoreFileOpenCount();
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(KelCfgGetUInt32("./gen/", "k", &v, nullptr), 0);
        ASSERT_EQ(v, 1u);
        std::uint16_t missing = 0;
        ASSERT_EQ(KelCfgGetUInt16("./gen/", "nothere", &missing, nullptr), KELCFG_ERR_NOT_FOUND);
    }
    EXPECT_EQ(kelcfg::LockFileOpenCount(), lockOpens);
    EXPECT_EQ(kelcfg::StoreFileOpenCount(), storeOpens);
    for (std::uint32_t next : {2u, 3u}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(KelCfgSetUInt32("./gen/", "k", next) == 0 ? 0 : 1);
        ASSERT_TRUE(Reap(pid));
        EXPECT_EQ(KelCfgGetUInt32("./gen/", "k", &v, nullptr), 0);
        EXPECT_EQ(v, next);
    }
    EXPECT_GT(kelcfg::StoreFileOpenCount(), storeOpens);
}

// A writer killed in the middle of its change has already told the readers
// that the store changes: a reader that had the earlier content in memory
// reads the file again and finds what the dead writer left (old content
// before the rename, new content after it).
TEST_F(KelCfgProcess, WriterKilledDuringAChangeLeavesNoReaderOnItsEarlierContent) {
    kelcfg::TuningGet().fileCheckMs = 3600 * 1000;  // only the change counter tells
    struct Case {
        int step;
        std::uint32_t value;  // what the next read finds
    };
    const Case cases[] = {{0, 1}, {2, 1}, {3, 2}};
    for (const Case& c : cases) {
        ASSERT_EQ(Open(), 0);
        ASSERT_EQ(KelCfgSetUInt32("./gen/", "k", 1), 0);
        std::uint32_t v = 0;
        ASSERT_EQ(KelCfgGetUInt32("./gen/", "k", &v, nullptr), 0);  // in memory now
        g_killAtStep = c.step;
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            kelcfg::ChangeHookSet(KillAtStep);
            KelCfgSetUInt32("./gen/", "k", 2);
            _exit(0);
        }
        ASSERT_TRUE(Reap(pid, SIGKILL)) << c.step;
        EXPECT_EQ(KelCfgGetUInt32("./gen/", "k", &v, nullptr), 0) << c.step;
        EXPECT_EQ(v, c.value) << c.step;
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
    EXPECT_EQ(kelcfg::ReaderCountGet(), 1);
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
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        kelcfg::ReaderTicket ticket;
        if (KelCfgInit() != 0 || kelcfg::ReaderBegin(ticket) != 0) _exit(1);
        char c = 'r';
        if (write(fromChild[1], &c, 1) != 1) _exit(1);
        if (read(toChild[0], &c, 1) != 1) _exit(1);  // reads until the parent says so
        kelcfg::ReaderEnd(ticket);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(fromChild[0], &c, 1), 1);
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
    kelcfg::LockFolderSet(folder);
    kelcfg::LockCell live;
    ASSERT_EQ(kelcfg::LockTake("PROCLOCK_1", live, 1), 0);
    ASSERT_EQ(Open(), 0);
    EXPECT_FALSE(Exists(folder + "KELCFG_MTX_PROCLOCK_999999"));
    EXPECT_TRUE(Exists(folder + "KELCFG_MTX_PROCLOCK_1"));
    EXPECT_TRUE(Exists(folder + "KELCFG_MTX_PROCLOCK_" + std::to_string(getpid())));
    // The own process lock is held: another opening cannot take it.
    kelcfg::LockCell probe;
    EXPECT_EQ(kelcfg::LockTake(("PROCLOCK_" + std::to_string(getpid())).c_str(), probe, 1),
              kelcfg::kLockHeld);
    kelcfg::LockRelease(live);
    // A forked child registers under its own id.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::uint16_t v = 0;
        const std::uint16_t def = 1;
        const bool ok =
            KelCfgGetUInt16("./child/", "k", &v, &def) == 0 &&
            access((folder + "KELCFG_MTX_PROCLOCK_" + std::to_string(getpid())).c_str(), F_OK) == 0;
        _exit(ok ? 0 : 1);
    }
    EXPECT_TRUE(Reap(pid));
}

// A child process that starts the store on a file and stops inside its first
// change at a given step until the parent lets it go on.
int g_holdStep = -1;
int g_holdReport = -1;  // the child writes one byte here when it stops
int g_holdResume = -1;  // and reads one byte from here to go on
void HoldAtStep(int step) {
    if (step != g_holdStep) return;
    g_holdStep = -1;  // only the first time
    char c = 'h';
    if (write(g_holdReport, &c, 1) != 1) _exit(3);
    if (read(g_holdResume, &c, 1) != 1) _exit(3);
}

class HeldWriter {
  public:
    // Forks the child: it opens folder + name and sets "./w/" "k" to "new".
    HeldWriter(const std::string& folder, const std::string& name, int step) {
        int report[2], resume[2];
        EXPECT_EQ(pipe(report), 0);
        EXPECT_EQ(pipe(resume), 0);
        pid_ = fork();
        if (pid_ == 0) {
            g_holdStep = step;
            g_holdReport = report[1];
            g_holdResume = resume[0];
            if (KelCfgOpenFile(folder.c_str(), name.c_str()) != 0) _exit(1);
            kelcfg::ChangeHookSet(HoldAtStep);
            _exit(KelCfgSetString("./w/", "k", "new", 4) == 0 ? 0 : 2);
        }
        close(report[1]);
        close(resume[0]);
        report_ = report[0];
        resume_ = resume[1];
        char c = 0;
        held_ = read(report_, &c, 1) == 1;
    }
    ~HeldWriter() {
        close(report_);
        close(resume_);
    }
    bool held() const { return held_; }
    void Resume() {
        char c = 'g';
        EXPECT_EQ(write(resume_, &c, 1), 1);
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int report_ = -1;
    int resume_ = -1;
    bool held_ = false;
};

// True when some opening waits in the kernel for a lock on the file.
bool LockWaiterOn(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    std::ifstream locks("/proc/locks");
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    std::string line;
    while (std::getline(locks, line)) {
        if (line.find(" -> ") != std::string::npos && line.find(inode) != std::string::npos) return true;
    }
    return false;
}

// The program's own store is being changed by another process while this one
// opens it or settles its default location: both wait as readers, and neither
// restores the backup over the store nor falls back to the common store.
TEST_F(KelCfgProcess, OpenAndLocationStepWaitForAWriterThatHoldsTheStore) {
    const std::string bin = root_ + "/bin/";
    ASSERT_EQ(mkdir(bin.c_str(), 0750), 0);
    const std::string ini = bin + "tool_kelcfg.ini";
    const std::string bak = bin + "tool_kelcfg.bak";
    const std::string startLock = root_ + "/korvane/commondata/KELCFG_MTX_READER_START_LOCK";
    const std::string before = kFreshWith("(./w/)\r\nk==STR0:old\r\n");
    struct Case {
        const char* what;
        bool withBackup;
        int step;  // where the writer stops: 0 before its backup, 2 before the new file goes in place
        std::function<void(KelErr&, std::string&)> run;
    };
    const Case cases[] = {
        {"open", true, 2,
         [&](KelErr& r, std::string&) { r = KelCfgOpenFile(bin.c_str(), "tool_kelcfg"); }},
        {"location with a backup", true, 2,
         [&](KelErr& r, std::string& base) { r = kelcfg::DefaultBasePath(bin + "tool", base); }},
        {"location without a backup", false, 0,
         [&](KelErr& r, std::string& base) { r = kelcfg::DefaultBasePath(bin + "tool", base); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Open(), 0);
        unlink(bak.c_str());
        WriteFile(ini, before);
        if (c.withBackup) WriteFile(bak, before);
        HeldWriter writer(bin, "tool_kelcfg", c.step);
        ASSERT_TRUE(writer.held());
        KelErr result = -1;
        std::string base;
        std::atomic<bool> done{false};
        std::thread opener([&] {
            c.run(result, base);
            done = true;
        });
        // Until the opener returns (the fault) or waits for the writer's lock.
        while (!done.load() && !LockWaiterOn(startLock)) std::this_thread::yield();
        EXPECT_FALSE(done.load()) << "did not wait for the writer";
        writer.Resume();
        opener.join();
        EXPECT_TRUE(Reap(writer.pid()));
        EXPECT_EQ(result, 0);
        if (!base.empty()) {
            EXPECT_EQ(base, bin + "tool_kelcfg");
        }
        EXPECT_NE(ReadFile(ini).find("k==STR0:new\r\n"), std::string::npos);
        EXPECT_EQ(kelcfg_test::CheckStoreText(ReadFile(ini)).error, "");
        // The backup is the state before the change, where the change left it.
        EXPECT_EQ(ReadFile(bak), before);
    }
}

// Four writers in their own processes, SIGKILLed at random points 200 times
// and started again: every value last reported as written reads back, and
// the store and its backup stay sound.
TEST_F(KelCfgProcess, WritersKilledAtRandomLoseNoReportedValue) {
    constexpr int kWriters = 4;
    constexpr int kKills = 200;
    constexpr std::uint32_t kGeneration = 1000000;  // a restarted writer counts on from its next million
    Watchdog watchdog("WritersKilledAtRandomLoseNoReportedValue", std::chrono::seconds(10));
    ASSERT_EQ(Open(), 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    struct Writer {
        pid_t pid = -1;
        int stop = -1;  // write end of its stop pipe
        std::uint32_t generation = 0;
        std::uint32_t last = 0;  // last value reported written
        int sinceStart = 0;      // reports since the last start
    };
    std::array<Writer, kWriters> writers;
    auto start = [&](int w) {
        int stop[2];
        ASSERT_EQ(pipe(stop), 0);
        Writer& wr = writers[w];
        ++wr.generation;
        wr.sinceStart = 0;
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(stop[1]);
            close(report[0]);
            const std::string key = "w" + std::to_string(w);
            for (std::uint32_t v = wr.generation * kGeneration;; ++v) {
                pollfd p{stop[0], POLLIN, 0};
                if (::poll(&p, 1, 0) != 0) _exit(0);
                const KelErr r = KelCfgSetUInt32("./kill/", key.c_str(), v);
                const std::uint32_t message[2] = {static_cast<std::uint32_t>(w), r == 0 ? v : 0xFFFFFFFFu};
                if (write(report[1], message, sizeof message) != sizeof message) _exit(1);
            }
        }
        close(stop[0]);
        watchdog.Watch(pid);
        wr.pid = pid;
        wr.stop = stop[1];
    };
    std::uint32_t failures = 0;
    auto readReport = [&]() {
        std::uint32_t message[2];
        ASSERT_EQ(read(report[0], message, sizeof message), static_cast<ssize_t>(sizeof message));
        ASSERT_LT(message[0], static_cast<std::uint32_t>(kWriters));
        Writer& wr = writers[message[0]];
        if (message[1] == 0xFFFFFFFFu) {
            ++failures;
            return;
        }
        EXPECT_GT(message[1], wr.last);
        watchdog.Alive();  // progress is a value written, not a failure reported
        wr.last = message[1];
        if (message[1] / kGeneration == wr.generation) ++wr.sinceStart;
    };
    for (int w = 0; w < kWriters; ++w) start(w);
    std::mt19937 random(12345);
    for (int kill = 0; kill < kKills; ++kill) {
        const int reports = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < reports; ++i) readReport();
        const int victim = static_cast<int>(random() % kWriters);
        ::kill(writers[victim].pid, SIGKILL);
        ASSERT_TRUE(Reap(writers[victim].pid, SIGKILL));
        close(writers[victim].stop);
        start(victim);
    }
    // Every writer of the last round writes at least once, then stops cleanly.
    auto allWrote = [&] {
        for (const Writer& wr : writers)
            if (wr.sinceStart == 0) return false;
        return true;
    };
    while (!allWrote()) readReport();
    for (Writer& wr : writers) {
        ASSERT_EQ(write(wr.stop, "s", 1), 1);
    }
    close(report[1]);
    std::uint32_t message[2];
    for (;;) {
        pollfd p{report[0], POLLIN, 0};
        bool all = true;
        for (Writer& wr : writers) {
            if (wr.pid > 0 && waitpid(wr.pid, nullptr, WNOHANG) == 0) all = false;
        }
        if (all && ::poll(&p, 1, 0) == 0) break;
        if (::poll(&p, 1, 0) > 0) {
            if (read(report[0], message, sizeof message) != sizeof message) break;
            Writer& wr = writers[message[0]];
            if (message[1] == 0xFFFFFFFFu) {
                ++failures;
            } else {
                wr.last = message[1];
            }
        } else {
            std::this_thread::yield();
        }
    }
    close(report[0]);
    for (Writer& wr : writers) close(wr.stop);
    EXPECT_EQ(failures, 0u);
    for (int w = 0; w < kWriters; ++w) {
        std::uint32_t v = 0;
        EXPECT_EQ(KelCfgGetUInt32("./kill/", ("w" + std::to_string(w)).c_str(), &v, nullptr), 0);
        EXPECT_EQ(v, writers[w].last) << "writer " << w;
    }
    EXPECT_EQ(kelcfg_test::CheckStoreText(ReadFile(Ini())).error, "");
    EXPECT_EQ(kelcfg_test::CheckStoreText(ReadFile(Bak())).error, "");
}

// Four writers in their own processes with the production lock waits: none
// of them waits longer than 3 s for its turn while the others go on.
TEST_F(KelCfgProcess, NoWriterWaitsLongerThanThreeSecondsWhileOthersWrite) {
    constexpr int kWriters = 4;
    constexpr int kTotalWrites = 800;
    kelcfg::TuningGet() = saved_;  // the production waits
    Watchdog watchdog("NoWriterWaitsLongerThanThreeSecondsWhileOthersWrite", std::chrono::seconds(10));
    ASSERT_EQ(Open(), 0);
    int progress[2], stats[2];
    ASSERT_EQ(pipe(progress), 0);
    ASSERT_EQ(pipe(stats), 0);
    std::vector<int> stops;
    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; ++w) {
        int stop[2];
        ASSERT_EQ(pipe(stop), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(stop[1]);
            const std::string key = "w" + std::to_string(w);
            std::int64_t longest = 0, writes = 0, last = kov::ClockMonotonicMs();
            for (std::uint32_t v = 1;; ++v) {
                pollfd p{stop[0], POLLIN, 0};
                if (::poll(&p, 1, 0) != 0) break;
                if (KelCfgSetUInt32("./fair/", key.c_str(), v) != 0) _exit(1);
                const std::int64_t now = kov::ClockMonotonicMs();
                longest = std::max(longest, now - last);
                last = now;
                ++writes;
                const char c = static_cast<char>('0' + w);
                if (write(progress[1], &c, 1) != 1) _exit(1);
            }
            const std::int64_t message[3] = {w, writes, longest};
            _exit(write(stats[1], message, sizeof message) == sizeof message ? 0 : 1);
        }
        close(stop[0]);
        watchdog.Watch(pid);
        stops.push_back(stop[1]);
        pids.push_back(pid);
    }
    for (int total = 0; total < kTotalWrites; ++total) {
        char c = 0;
        ASSERT_EQ(read(progress[0], &c, 1), 1);
        watchdog.Alive();
    }
    for (int fd : stops) ASSERT_EQ(write(fd, "s", 1), 1);
    // Drain the progress pipe while the writers finish their last write.
    std::thread drain([fd = progress[0]] {
        char buffer[256];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
    });
    for (pid_t pid : pids) EXPECT_TRUE(Reap(pid));
    close(progress[1]);
    drain.join();
    for (int w = 0; w < kWriters; ++w) {
        std::int64_t message[3] = {0, 0, 0};
        ASSERT_EQ(read(stats[0], message, sizeof message), static_cast<ssize_t>(sizeof message));
        RecordProperty("writer" + std::to_string(message[0]),
                       std::to_string(message[1]) + " writes, longest wait " + std::to_string(message[2]) + " ms");
        EXPECT_GT(message[1], 0) << "writer " << message[0] << " never wrote";
        EXPECT_LT(message[2], 3000) << "writer " << message[0] << " waited " << message[2] << " ms";
    }
    for (int fd : {progress[0], stats[0], stats[1]}) close(fd);
    for (int fd : stops) close(fd);
}

// What is planted under a name of the store before a process uses it.
enum class Planted { kLink, kDanglingLink, kHardLink, kFifo, kFolder };

const char* PlantedName(Planted p) {
    switch (p) {
        case Planted::kLink: return "a symbolic link to an outside file";
        case Planted::kDanglingLink: return "a dangling symbolic link";
        case Planted::kHardLink: return "a hard link of an outside file";
        case Planted::kFifo: return "a FIFO";
        case Planted::kFolder: return "a folder";
    }
    return "?";
}

// Every name the store uses in its folder (the store file, its backup, the
// temporary names of both from before, the lock files; "PROCLOCK" stands for
// the process's own lock file) times everything a local user could plant
// under it: a process that then starts the store, sets and reads a value
// never hangs, changes nothing outside its folder (the outside file keeps
// its bytes and mode, a dangling link's target is not made), and either
// writes the value or fails with a line naming the name.
TEST_F(KelCfgProcess, NamesPlantedInTheStoreFolderChangeNothingOutsideAndNeverHang) {
    const std::string folder = root_ + "/korvane/commondata/";
    ASSERT_TRUE(kov::FolderEnsure(folder));
    char outsideTemplate[] = "/tmp/kelcfg_outside_XXXXXX";
    ASSERT_NE(mkdtemp(outsideTemplate), nullptr);
    const std::string outside = outsideTemplate;
    const std::string victim = outside + "/victim.txt";
    const std::string victimText = "an outside file that must stay as it is\n";
    const std::string missingTarget = outside + "/made-by-the-store";
    const std::string names[] = {"kelcfg.ini",
                                 "kelcfg.bak",
                                 "kelcfg.ini.tmp",
                                 "kelcfg.bak.tmp",
                                 "KELCFG_MTX_INITLOCK",
                                 "KELCFG_MTX_READER_START_LOCK",
                                 "KELCFG_MTX_READER_COUNT_LOCK",
                                 "KELCFG_MTX_WRITER_WAITING_LOCK",
                                 "KELCFG_MTX_READERS",
                                 "KELCFG_MTX_PROCLOCK"};
    const Planted plantings[] = {Planted::kLink, Planted::kDanglingLink, Planted::kHardLink, Planted::kFifo,
                                 Planted::kFolder};
    auto removeName = [](const std::string& path) {
        if (unlink(path.c_str()) != 0) rmdir(path.c_str());
    };
    for (const std::string& name : names) {
        for (const Planted planted : plantings) {
            SCOPED_TRACE(name + " holds " + PlantedName(planted));
            std::ofstream(victim, std::ios::binary | std::ios::trunc) << victimText;
            ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
            // A store with its file, backup and lock files, as a service leaves it.
            ASSERT_EQ(KelCfgOpenFile(folder.c_str(), "kelcfg"), 0);
            ASSERT_EQ(KelCfgSetString("./before/", "value", "kept", 5), 0);
            ASSERT_EQ(KelCfgSetString("./before/", "value", "kept", 5), 0);
            const std::string console = outside + "/console.txt";
            const std::string results = outside + "/results.txt";
            std::fflush(stdout);  // the child's console holds its own lines only
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                const int out = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                dup2(out, STDOUT_FILENO);
                const std::string path =
                    folder + (name == "KELCFG_MTX_PROCLOCK" ? name + "_" + std::to_string(getpid()) : name);
                removeName(path);
                bool made = false;
                switch (planted) {
                    case Planted::kLink: made = symlink(victim.c_str(), path.c_str()) == 0; break;
                    case Planted::kDanglingLink: made = symlink(missingTarget.c_str(), path.c_str()) == 0; break;
                    case Planted::kHardLink: made = link(victim.c_str(), path.c_str()) == 0; break;
                    case Planted::kFifo: made = mkfifo(path.c_str(), 0600) == 0; break;
                    case Planted::kFolder: made = mkdir(path.c_str(), 0700) == 0; break;
                }
                const int opened = KelCfgOpenFile(folder.c_str(), "kelcfg");
                const int set = KelCfgSetString("./planted/", "value", "written", 8);
                char* text = nullptr;
                std::uint16_t size = 0;
                const int got = KelCfgGetString("./planted/", "value", &text, &size, nullptr, 0);
                struct stat st {};
                const bool regular = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
                std::ofstream(results) << made << " " << opened << " " << set << " " << got << " "
                                       << (text != nullptr ? text : "-") << " " << regular << "\n";
                std::fflush(stdout);
                _exit(0);
            }
            ASSERT_TRUE(Reap(pid, 0, 20000)) << "the process hung or failed";
            std::ifstream in(results);
            int made = 0, opened = -1, set = -1, got = -1, regular = 0;
            std::string value;
            ASSERT_TRUE(in >> made >> opened >> set >> got >> value >> regular);
            ASSERT_EQ(made, 1);
            // Nothing outside changed.
            struct stat st {};
            ASSERT_EQ(stat(victim.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0644u);
            std::ifstream victimIn(victim, std::ios::binary);
            const std::string victimNow((std::istreambuf_iterator<char>(victimIn)), std::istreambuf_iterator<char>());
            EXPECT_EQ(victimNow, victimText);
            EXPECT_NE(access(missingTarget.c_str(), F_OK), 0) << "the dangling link's target was made";
            // The value is written, or the change fails and says which name is in the way.
            std::ifstream consoleIn(console);
            const std::string said((std::istreambuf_iterator<char>(consoleIn)), std::istreambuf_iterator<char>());
            if (set == 0) {
                EXPECT_EQ(got, 0);
                EXPECT_EQ(value, "written");
            } else {
                EXPECT_EQ(set, KELCFG_ERR_FAILED);
                EXPECT_NE(said.find(name), std::string::npos) << said;
            }
            EXPECT_TRUE(got == 0 || got == KELCFG_ERR_FAILED || got == KELCFG_ERR_NOT_FOUND) << got;
            // The old temporary names are not used: nothing there stops a change.
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
                EXPECT_EQ(set, 0);
                EXPECT_FALSE(regular && planted != Planted::kHardLink) << "the planted name was replaced";
            }
            // The store's own files are replaced when written, never written through.
            if ((name == "kelcfg.ini" || name == "kelcfg.bak") && set == 0) {
                EXPECT_TRUE(regular);
            }
            removeName(folder + (name == "KELCFG_MTX_PROCLOCK" ? name + "_" + std::to_string(pid) : name));
            unlink(results.c_str());
        }
    }
    unlink(victim.c_str());
    unlink((outside + "/console.txt").c_str());
    rmdir(outside.c_str());
}

// ---- the semaphores' lifetime, between programs of their own ----
//
// Each user below is this test program started afresh (nothing inherited
// from a process that used the store before), running the role that
// KELCFG_ROLE names on the store of its KOV_ROOT, under the test's IPC
// prefix (outside the fixture, which would remove the names at its end), and
// talking to the test through two pipes.

// The named semaphores of the store under the prefix, as /dev/shm holds them.
std::vector<std::string> StoreSemaphores(const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("sem." + prefix + ".", 0) == 0 && name.find("KELCFG_") != std::string::npos)
            found.push_back(name);
    }
    return found;
}

// One user of the store: "reader" says 'r' once it uses the store, and at
// the next byte holds a reader's count (says 'c') until a writer waits for it
// (says 'w', or 'n' when none came), then ends at the next byte; "once" sets and reads a value and ends; "writer" sets a
// value (a writer that waited for a wake-up that never comes would wait a
// minute) and says 'd'. Every user ends normally (exit handlers run).
TEST(KelCfgStoreUser, Role) {
    const char* role = std::getenv("KELCFG_ROLE");
    if (role == nullptr) GTEST_SKIP() << "started by TheLastUserOfTheSemaphoresRemovesThem";
    const int in = std::atoi(std::getenv("KELCFG_ROLE_IN"));
    const int out = std::atoi(std::getenv("KELCFG_ROLE_OUT"));
    kelcfg::TuningGet().readerRepairMs = 60000;
    const std::string folder = std::string(std::getenv("KOV_ROOT")) + "/korvane/commondata/";
    ASSERT_TRUE(kov::FolderEnsure(folder));
    ASSERT_EQ(KelCfgOpenFile(folder.c_str(), "kelcfg"), 0);
    ASSERT_EQ(KelCfgSetString("./user/", "role", role, static_cast<std::uint16_t>(std::strlen(role) + 1)), 0);
    const std::string what = role;
    if (what == "reader") {
        ASSERT_EQ(write(out, "r", 1), 1);
        char go = 0;
        ASSERT_EQ(read(in, &go, 1), 1);
        kelcfg::ReaderTicket ticket;
        ASSERT_EQ(kelcfg::ReaderBegin(ticket), 0);
        ASSERT_EQ(write(out, "c", 1), 1);
        char seen = 'n';
        for (int i = 0; i < 4000 && seen == 'n'; ++i) {  // about 20 s
            kelcfg::LockCell probe;
            if (kelcfg::LockTake("WRITER_WAITING_LOCK", probe, 1) == kelcfg::kLockHeld) {
                seen = 'w';
            } else {
                kelcfg::LockRelease(probe);
                kov::ClockSleepMs(5);
            }
        }
        kelcfg::ReaderEnd(ticket);
        ASSERT_EQ(write(out, &seen, 1), 1);
        ASSERT_EQ(read(in, &go, 1), 1);
    } else if (what == "writer") {
        ASSERT_EQ(KelCfgSetString("./user/", "written", "yes", 4), 0);
        ASSERT_EQ(write(out, "d", 1), 1);
    } else {
        char* text = nullptr;
        ASSERT_EQ(KelCfgGetString("./user/", "role", &text, nullptr, nullptr, 0), 0);
        KelCfgFree(text);
    }
}

// A user started afresh in its own program on the store below root.
struct StoreUser {
    pid_t pid = -1;
    int in = -1;   // to the user
    int out = -1;  // from the user

    StoreUser(const char* role, const std::string& root) {
        int toUser[2], fromUser[2];
        if (pipe(toUser) != 0 || pipe(fromUser) != 0) return;
        std::fflush(stdout);
        pid = fork();
        if (pid == 0) {
            close(toUser[1]);
            close(fromUser[0]);
            setenv("KELCFG_ROLE", role, 1);
            setenv("KELCFG_ROLE_IN", std::to_string(toUser[0]).c_str(), 1);
            setenv("KELCFG_ROLE_OUT", std::to_string(fromUser[1]).c_str(), 1);
            setenv("KOV_ROOT", root.c_str(), 1);
            execl("/proc/self/exe", "kelcfg_process_tests", "--gtest_filter=KelCfgStoreUser.Role",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(toUser[0]);
        close(fromUser[1]);
        in = toUser[1];
        out = fromUser[0];
    }
    ~StoreUser() {
        if (in >= 0) close(in);
        if (out >= 0) close(out);
    }
    // The user's next word, or 0 when it said nothing within about 20 s.
    char Next() const {
        pollfd p{out, POLLIN, 0};
        char c = 0;
        if (poll(&p, 1, 20000) != 1 || read(out, &c, 1) != 1) return 0;
        return c;
    }
};

// The last process that uses the store's semaphores removes them, and only
// the last: one that ends while another still uses them leaves them (also
// when the other's store lies in another folder under the same prefix, where
// no lock file shows it), a process that comes then shares them (its writer
// waits for the reader that is counted and is woken when it ends), and a
// killed user's count is set back by the next user alone, whose end removes
// them again.
TEST_F(KelCfgProcess, TheLastUserOfTheSemaphoresRemovesThem) {
    const std::string prefix = std::getenv("KOV_IPC_PREFIX");
    const std::string rootA = root_ + "/a", rootB = root_ + "/b";
    for (const std::string& r : {rootA, rootB}) ASSERT_TRUE(kov::FolderEnsure(r));
    ASSERT_TRUE(StoreSemaphores(prefix).empty());

    StoreUser reader("reader", rootA);
    ASSERT_EQ(reader.Next(), 'r');
    EXPECT_EQ(StoreSemaphores(prefix).size(), 2u);
    for (const std::string& r : {rootA, rootB}) {
        StoreUser once("once", r);
        ASSERT_TRUE(Reap(once.pid, 0, 20000)) << r;
        EXPECT_EQ(StoreSemaphores(prefix).size(), 2u) << "an end while another process uses them removed them";
    }
    ASSERT_EQ(write(reader.in, "g", 1), 1);
    ASSERT_EQ(reader.Next(), 'c');
    {
        StoreUser writer("writer", rootA);
        EXPECT_EQ(reader.Next(), 'w') << "the writer did not wait for the counted reader";
        EXPECT_EQ(writer.Next(), 'd') << "the writer was not woken when the reader ended";
        ASSERT_TRUE(Reap(writer.pid, 0, 20000));
    }
    ASSERT_EQ(write(reader.in, "e", 1), 1);
    ASSERT_TRUE(Reap(reader.pid, 0, 20000));
    EXPECT_TRUE(StoreSemaphores(prefix).empty()) << "the last user left them";
    for (const std::string& r : {rootA, rootB}) {
        for (const auto& entry : std::filesystem::directory_iterator(r + "/korvane/commondata")) {
            EXPECT_EQ(entry.path().filename().string().rfind("KELCFG_MTX_PROCLOCK_", 0), std::string::npos)
                << entry.path() << " stayed";
        }
    }

    // A user killed while counted leaves them with its count; the next one,
    // alone, starts from 0 (its write would wait a minute otherwise).
    StoreUser killed("reader", rootA);
    ASSERT_EQ(killed.Next(), 'r');
    ASSERT_EQ(write(killed.in, "g", 1), 1);
    ASSERT_EQ(killed.Next(), 'c');
    kill(killed.pid, SIGKILL);
    ASSERT_TRUE(Reap(killed.pid, SIGKILL, 20000));
    EXPECT_EQ(StoreSemaphores(prefix).size(), 2u);
    {
        StoreUser writer("writer", rootA);
        EXPECT_EQ(writer.Next(), 'd');
        ASSERT_TRUE(Reap(writer.pid, 0, 20000));
    }
    EXPECT_TRUE(StoreSemaphores(prefix).empty());
}

}  // namespace
