// duntrcreader as a program: it follows a named trace buffer that this test
// writes, into an output file of the test's own log folder, until SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "quarn/trc/qn_trace.h"
#include "quarn/trc/tests/trc_test_env.h"
#include "quarn/trc/trc.h"
#include "quarn/trc/trc_manager.h"
#include "quarn/trc/trc_out.h"

// Runs the duntrcreader program as a child process and checks the files it writes. The test
// process creates a named trace buffer and writes records into it, the child opens the same buffer
// by name, and the two meet again only in the output file under the log folder. Each round waits
// until a known text shows up in that file before it sends SIGTERM, then compares the finished
// file. The fixture holds the child's pid and the trace manager's state, so that an assertion that
// leaves a test early still gets both cleaned up.
extern char** environ;

namespace {

// Tracks a single child in pid_, so one program has to be reaped before the next Spawn.
class DunTrcReaderTest : public trc_test::TraceEnvTest {
protected:
    void SetUp() override {
        TraceEnvTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so the failure has to
        // be asked for here.
        if (HasFatalFailure()) return;
        setenv("KOV_LOG_DIR", (root_ / "log").c_str(), 1);  // the program inherits it
        ASSERT_EQ(QnTraceManagerStart(), 0);
        started_ = true;
    }
    void TearDown() override {
        // Reached with a live pid only when a test left early. The test for > 0 matters: kill with
        // -1 would signal every process the user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        // A manager that did not start must not be stopped, hence the flag set after the ASSERT in
        // SetUp.
        if (started_) {
            EXPECT_EQ(QnTraceManagerStop(), 0);
        }
        TraceEnvTest::TearDown();
    }
    void Spawn(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        std::string program = DUNTRCREADER_PATH;
        argv.push_back(program.data());
        // argv needs writable char pointers, which the const args cannot give. The copy and
        // program must outlive the posix_spawn call, since argv only points into them.
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    }
    // Exit code after SIGTERM; -1 when the program died otherwise.
    int Terminate() {
        // The program's handler only sets a flag that its loop looks at every 100 ms; it then
        // reads the remaining records, closes the file and exits with 0.
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        // The pid is reaped and may be reused by the system, so TearDown must not signal it.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Slurp(const std::string& name) const {
        // A file the program has not created yet reads as an empty string, which WaitFor takes as
        // "not there yet".
        std::ifstream in(root_ / "log" / name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Polls (bounded: 20 s at most) until the file holds `needle`.
    bool WaitFor(const std::string& name, const std::string& needle) const {
        for (int i = 0; i < 2000; ++i) {
            if (Slurp(name).find(needle) != std::string::npos) return true;
            kov::ClockSleepMs(10);
        }
        return false;
    }
    pid_t pid_ = -1;
    bool started_ = false;
};

std::string TextLine(std::uint32_t seq, std::uint16_t line, const std::string& text) {
    char out[200];
    // The sequence number is hexadecimal and the line number decimal, both zero-padded: 3 and 103
    // give "#003" and "L0103>".
    std::snprintf(out, sizeof out, "#%3.3x INFO I0000 qntrc                         L%4.4d> %s \r\n", seq, line,
                  text.c_str());
    return out;
}

TEST_F(DunTrcReaderTest, FollowsANamedBufferIntoTheLogFolderUntilTerminated) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* file;
        bool html;
    };
    // Date, time, process and thread differ from run to run; with them switched off the text file
    // can be compared as a whole.
    const std::vector<std::string> common = {"--trcbuffer", "ToolBuf",          "--trctofile", "1",
                                             "--trcdateformat", "0",             "--trctimeformat", "0",
                                             "--trcpidoutput", "0",             "--trctidoutput", "0"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = common;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    const Case cases[] = {
        // A path in the name keeps its base name only: the file lands in the log folder.
        {"text", with({"--trcfile", "../elsewhere/tool.txt"}), "tool.txt", false},
        {"html", with({"--trcfile", "tool.htm", "--trcformathtml", "1"}), "tool.htm", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TrcHandle buffer;
        ASSERT_EQ(TrcCreate("ToolBuf", 8000, &buffer, 1), 0);
        CQnTrcWriter w;
        ASSERT_EQ(w.Open(CQnString("ToolBuf")), QN_TRC_OPENED);
        // Written before the program starts, so the reader must also pick up records already in
        // the buffer. The angle brackets show whether the HTML output escapes text.
        w.Write(3, CQnString("before <start>"), 10021, 101);
        w.Write(4, CQnString("debug level, dropped by the reader"), 10021, 102);
        Spawn(c.args);
        // Also proves that the signal handlers are installed, as the program sets them before it
        // starts the reader; an earlier SIGTERM would kill it and Terminate would answer -1.
        ASSERT_TRUE(WaitFor(c.file, c.html ? "before &lt;start&gt;" : "before <start>"))
            << "the reader did not write " << c.file;
        w.Write(3, CQnString("while running"), 10021, 103);
        ASSERT_TRUE(WaitFor(c.file, "while running"));
        // Not waited for on purpose: only the final read after the signal is sure to bring this
        // record into the file.
        w.Write(3, CQnString("just before the stop"), 10021, 104);
        EXPECT_EQ(Terminate(), 0);

        const std::string out = Slurp(c.file);
        if (!c.html) {
            // The numbers go 1, 3, 4 because the dropped debug record still used up number 2.
            EXPECT_EQ(out, TextLine(1, 101, "before <start>") + TextLine(3, 103, "while running") +
                               TextLine(4, 104, "just before the stop"));
        } else {
            char head[2048], tail[64];
            std::uint32_t headLength = 0, tailLength = 0;
            ASSERT_EQ(TrcHtmlHead(head, sizeof head, &headLength), 0);
            ASSERT_EQ(TrcHtmlTail(tail, sizeof tail, &tailLength), 0);
            // Keeps the unsigned subtractions below from wrapping round on a file that is too
            // short.
            ASSERT_GT(out.size(), headLength + tailLength);
            EXPECT_EQ(out.substr(0, headLength), std::string(head, headLength));
            EXPECT_EQ(out.substr(out.size() - tailLength), std::string(tail, tailLength)) << "a closed report";
            // find gives the first match, so a match at the very end means there is no earlier
            // one.
            EXPECT_EQ(out.find(tail), out.size() - tailLength) << "one tail, at the end";
            EXPECT_NE(out.find("just before the stop"), std::string::npos);
            EXPECT_EQ(out.find("debug level"), std::string::npos);
        }
        EXPECT_FALSE(std::filesystem::exists(root_ / "elsewhere"));
        EXPECT_EQ(w.Close(), 0);
        EXPECT_EQ(TrcClose(&buffer), 0);
    }
    // A buffer that does not exist ends the program at once with 1.
    Spawn({"--trcbuffer", "NoSuchBuffer"});
    int status = 0;
    // No signal is sent: the program has to end by itself, and 1 tells a buffer that cannot be
    // opened from the 2 of a wrong command line.
    waitpid(pid_, &status, 0);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

// A record whose text holds a line end and a made-up local record stays one
// line of the running reader's output, in text and in CSV.
TEST_F(DunTrcReaderTest, AForgedLineInARecordStaysInsideItsOwnLine) {
    const std::string forged = "paid\r\n#001 CRITICAL C0000 qntrc                         L0001> drawer opened";
    const struct {
        const char* file;
        std::vector<std::string> format;
    } kFormats[] = {{"forged.txt", {}}, {"forged.csv", {"--trcformatcsv", "1"}}};
    for (const auto& f : kFormats) {
        SCOPED_TRACE(f.file);
        TrcHandle buffer;
        ASSERT_EQ(TrcCreate("ForgeBuf", 8000, &buffer, 1), 0);
        CQnTrcWriter w;
        ASSERT_EQ(w.Open(CQnString("ForgeBuf")), QN_TRC_OPENED);
        std::vector<std::string> args = {"--trcbuffer", "ForgeBuf", "--trctofile", "1", "--trcfile", f.file};
        args.insert(args.end(), f.format.begin(), f.format.end());
        Spawn(args);
        w.Write(3, CQnString(forged.c_str()), 10021, 101);
        w.Write(3, CQnString("after"), 10021, 102);
        ASSERT_TRUE(WaitFor(f.file, "after"));
        EXPECT_EQ(Terminate(), 0);

        const std::string out = Slurp(f.file);
        // The doubled backslashes stand for the visible characters \r\n in the file, not for a
        // real line end.
        EXPECT_NE(out.find("paid\\r\\n#001 CRITICAL"), std::string::npos) << "written escaped: " << out;
        std::istringstream lines(out);
        std::string line;
        int records = 0;
        while (std::getline(lines, line)) {
            // rfind with position 0 can match only at the start of the line, which makes it a
            // prefix test.
            EXPECT_NE(line.rfind("#001 CRITICAL", 0), 0u) << "no line starts as a forged record: " << out;
            if (line.find("paid") != std::string::npos || line.find("after") != std::string::npos) ++records;
        }
        // One line holds "paid" and one holds "after"; the made-up part contains neither word, so
        // the prefix test above is what catches a split record.
        EXPECT_EQ(records, 2) << out;
        EXPECT_EQ(w.Close(), 0);
        EXPECT_EQ(TrcClose(&buffer), 0);
    }
}

}  // namespace
