// Starting programs: arguments, session, descriptors, reaping and refusals.
#include "platform/proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty list, so the size assertions in the tests also catch
// a probe that wrote no report.
std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Gives each test its own folder and its own copy of the probe, because the tests change the modes
// of both, and Spawn judges the program by its own mode and by that of its folder.
class ProcTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/proctestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);  // mode 0700
        dir_ = tmpl;
        probe_ = dir_ + "/probe";
        fs::copy_file(PROC_PROBE_PATH, probe_);
        // Sets the mode outright instead of keeping the one copy_file brought along: executable,
        // and not writable by group or others, which Spawn would refuse.
        ASSERT_EQ(chmod(probe_.c_str(), 0755), 0);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_;
    std::string probe_;
};

TEST_F(ProcTest, ArgumentsArriveWholeInAnOwnSessionWithNothingInherited) {
    const int leaked = open("/dev/null", O_RDONLY);  // no O_CLOEXEC: must still not reach the child
    // A number from 0 to 2 would be one of the standard streams, which the child has in any case,
    // and the check would prove nothing.
    ASSERT_GE(leaked, 3);
    const std::string report = dir_ + "/report";
    // The first element becomes the child's argv[0], whatever path was started, and the second is
    // the report the probe opens. The others would be split, expanded or dropped if a shell came
    // between.
    auto r = kov::proc::Spawn(probe_, {"printgate", report, "a b; c && d", "$HOME", ""});
    close(leaked);
    ASSERT_TRUE(r.started) << r.message;
    int status = 0;
    ASSERT_TRUE(r.child->WaitExit(-1, &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);

    const auto lines = Lines(report);
    // Five arguments, the pid line and the stdout line fill indexes 0 to 6; what follows from
    // index 7 is the list of open descriptors.
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[0], "arg=printgate");
    EXPECT_EQ(lines[2], "arg=a b; c && d");
    EXPECT_EQ(lines[3], "arg=$HOME");
    EXPECT_EQ(lines[4], "arg=");
    const std::string pid = std::to_string(r.child->Pid());
    // A process whose session id equals its own pid is the leader of that session.
    EXPECT_EQ(lines[5], "pid=" + pid + " sid=" + pid) << "the child leads a session of its own";
    EXPECT_EQ(lines[6], "stdout=/dev/null");
    std::vector<std::string> fds(lines.begin() + 7, lines.end());
    // The probe leaves out its report file and its directory listing, so an exact match shows both
    // that nothing leaked and that all three standard streams are open.
    EXPECT_EQ(fds, (std::vector<std::string>{"fd=0", "fd=1", "fd=2"}));

    // reaped: no zombie is left for this process to collect
    errno = 0;
    // WNOHANG keeps this from hanging: a child still running would answer 0 and a zombie its pid,
    // so only a collected child gives -1 with ECHILD.
    EXPECT_EQ(waitpid(r.child->Pid(), &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcTest, CapturedStandardErrorKeepsItsLastBytesAndNeverBlocksTheChild) {
    // 200 KB: far more than a pipe holds, so a child whose standard error
    // were not read all the time would never end.
    setenv("PROC_PROBE_STDERR_BYTES", "200000", 1);
    kov::proc::SpawnOptions options;
    options.captureStandardError = true;
    auto captured = kov::proc::Spawn(probe_, {probe_, dir_ + "/captured"}, options);
    auto plain = kov::proc::Spawn(probe_, {probe_, dir_ + "/plain"});
    // Removed before the first assertion, so that a failing one cannot leave it set for the probes
    // of later tests in this process.
    unsetenv("PROC_PROBE_STDERR_BYTES");
    ASSERT_TRUE(captured.started) << captured.message;
    ASSERT_TRUE(plain.started) << plain.message;
    int status = 0;
    // The limit turns a child stuck on a full pipe into a failed assertion instead of a test that
    // never returns.
    ASSERT_TRUE(captured.child->WaitExit(10000, &status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    ASSERT_TRUE(plain.child->WaitExit(10000, &status));

    const std::string tail = captured.child->ErrorOutput();
    // The probe wrote 200,046 bytes: the filling and a last line of 46. The size must be exactly
    // the limit and the end must be that line, so it is the oldest bytes that were dropped.
    EXPECT_EQ(tail.size(), kov::proc::Child::kErrorOutputLimit);
    const std::string last = "\nprobe could not bind: Address already in use\n";
    ASSERT_GE(tail.size(), last.size());
    EXPECT_EQ(tail.substr(tail.size() - last.size()), last);
    EXPECT_EQ(plain.child->ErrorOutput(), "");  // not captured: on /dev/null
    // The pipe is its standard error only: no other descriptor reaches it.
    for (const std::string& line : Lines(dir_ + "/captured")) {
        // rfind with position 0 tests for the prefix only; the number after "fd=" may then be 0, 1
        // or 2.
        EXPECT_FALSE(line.rfind("fd=", 0) == 0 && std::atoi(line.c_str() + 3) > 2) << line;
    }
}

TEST_F(ProcTest, RefusesWhatGroupOrOthersCouldHaveChanged) {
    ASSERT_EQ(chmod(probe_.c_str(), 0775), 0);
    auto r = kov::proc::Spawn(probe_, {probe_, dir_ + "/x"});
    EXPECT_FALSE(r.started);
    EXPECT_NE(r.message.find("writable by group or others"), std::string::npos) << r.message;

    ASSERT_EQ(chmod(probe_.c_str(), 0755), 0);
    // The probe itself is back at 0755, so only the folder can cause this refusal. Whoever may
    // write to a folder can put another file under the program's name.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    r = kov::proc::Spawn(probe_, {probe_, dir_ + "/x"});
    EXPECT_FALSE(r.started);
    EXPECT_NE(r.message.find("folder writable"), std::string::npos) << r.message;
    // Restored, so that the cases below are refused for their own reason and not for the folder.
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);

    const std::string plain = dir_ + "/plain";
    std::ofstream(plain) << "#!/bin/sh\n";
    ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
    // In turn: a file without an execute bit, a folder, a name that does not exist and a name
    // without a folder.
    for (const std::string& bad : {plain, dir_, dir_ + "/missing", std::string("probe")}) {
        SCOPED_TRACE(bad);
        r = kov::proc::Spawn(bad, {});
        EXPECT_FALSE(r.started);
        EXPECT_FALSE(r.message.empty());
    }
    // Both refused starts of the probe named this report, so its absence shows that neither ran
    // before the refusal.
    EXPECT_FALSE(fs::exists(dir_ + "/x")) << "nothing ran";
    // The counterpart: with both modes restored the same probe draws no objection.
    EXPECT_EQ(kov::proc::CheckExecutable(probe_), "");
}

// The pidfd is what a caller polls to learn at once that its program died:
// not readable while the child runs (or is stopped), readable at its end,
// and still readable after the reaper collected it.
TEST_F(ProcTest, PidFdBecomesReadableWhenTheChildIsKilled) {
    auto r = kov::proc::Spawn("/bin/sleep", {"sleep", "30"});
    ASSERT_TRUE(r.started) << r.message;
    const int fd = r.child->PidFd();
    ASSERT_GE(fd, 0);
    pollfd item{fd, POLLIN, 0};
    EXPECT_EQ(poll(&item, 1, 0), 0) << "a running child";
    ASSERT_EQ(kill(r.child->Pid(), SIGSTOP), 0);
    // The 50 ms give a wrong wake-up time to show; a timeout of 0 could look too early.
    EXPECT_EQ(poll(&item, 1, 50), 0) << "a stopped child has not ended";
    // SIGKILL also ends a stopped process, so no SIGCONT is needed first.
    ASSERT_EQ(kill(r.child->Pid(), SIGKILL), 0);
    ASSERT_EQ(poll(&item, 1, 10000), 1);
    int status = 0;
    ASSERT_TRUE(r.child->WaitExit(10000, &status));
    EXPECT_EQ(kov::proc::DescribeExit(status), "killed by signal 9 (Killed)");
    EXPECT_EQ(poll(&item, 1, 0), 1) << "still readable once reaped";
}

// The launcher under Spawn, as kel/sys and quarn's helper start use it: a
// default setup keeps what a plain posix_spawn hands on (session, inherited
// descriptors, stdout); the background setup detaches the streams only.
TEST_F(ProcTest, StartProcessHandsOnWhatItsSetupKeepsAndRunToEndWaits) {
    const int leaked = open("/dev/null", O_RDONLY);  // no O_CLOEXEC: a default setup hands it on
    ASSERT_GE(leaked, 3);
    char outLink[256] = {};
    ASSERT_GT(readlink("/proc/self/fd/1", outLink, sizeof outLink - 1), 0);
    // One setup with what the probe must report under it: whether it leads its own session, where
    // its stdout points and whether the open descriptor reached it.
    struct Case {
        const char* what;
        kov::proc::StartSetup setup;
        bool ownSession;
        std::string standardOutput;
        bool handsOnLeaked;
    } cases[] = {
        {"inherited", {}, false, outLink, true},
        {"background", {.ownSession = true, .standardStreamsToNull = true}, true, "/dev/null", true},
        {"detached", {true, true, -1, true, true}, true, "/dev/null", false},
    };
    for (const Case& c : cases) {
        const std::string report = dir_ + "/report-" + c.what;
        int status = 0;
        // The result tells only whether the start worked; the probe's own 7 comes back through
        // status.
        ASSERT_EQ(kov::proc::RunToEnd(probe_, {"helper", report, "x y"}, c.setup, &status), 0) << c.what;
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), 7) << c.what;
        const auto lines = Lines(report);
        ASSERT_GE(lines.size(), 5u) << c.what;
        EXPECT_EQ(lines[0], "arg=helper") << c.what;
        EXPECT_EQ(lines[2], "arg=x y") << c.what;
        // For "pid=412 sid=412" the space is at index 7, so the three characters from index 4 give
        // "412" and the line is searched for "sid=412".
        const bool own =
            lines[3].find("sid=" + lines[3].substr(4, lines[3].find(' ') - 4)) != std::string::npos;
        EXPECT_EQ(own, c.ownSession) << c.what << ": " << lines[3];
        EXPECT_EQ(lines[4], "stdout=" + c.standardOutput) << c.what;
        // An inherited descriptor keeps its number, so the child lists it under the number it has
        // here.
        const bool handedOn =
            std::find(lines.begin(), lines.end(), "fd=" + std::to_string(leaked)) != lines.end();
        EXPECT_EQ(handedOn, c.handsOnLeaked) << c.what;
    }
    close(leaked);

    // A start that fails answers its errno and leaves no child.
    pid_t pid = -1;
    EXPECT_EQ(kov::proc::StartProcess(dir_ + "/missing", {}, {}, &pid), ENOENT);
    int status = 0;
    EXPECT_EQ(kov::proc::RunToEnd(dir_ + "/missing", {}, {}, &status), ENOENT);
}

TEST(DescribeExit, SaysHowTheProgramEnded) {
    // A wait status holds the exit code in its second byte and a signal number in its low bits:
    // 256 is exit code 1, and a bare 11 is death by SIGSEGV.
    EXPECT_EQ(kov::proc::DescribeExit(1 << 8), "exited with status 1");
    EXPECT_EQ(kov::proc::DescribeExit(0), "exited with status 0");
    EXPECT_EQ(kov::proc::DescribeExit(SIGSEGV), "killed by signal 11 (Segmentation fault)");
}

TEST(ModuleFolder, IsTheFolderOfTheProgramHoldingTheAddress) {
    char exe[PATH_MAX] = {};
    // readlink adds no NUL; the zeroed array and the byte held back supply it.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    const std::string expected = fs::path(exe).parent_path().string();
    // Static, so that its address lies in the program's image and not on the stack, which belongs
    // to no module.
    static int marker = 0;
    EXPECT_EQ(kov::proc::ModuleFolderOf(&marker), expected);
    EXPECT_EQ(kov::proc::ModuleFolderOf(reinterpret_cast<const void*>(&kov::proc::Spawn)), expected);
}

}  // namespace
