// The trace module: options, filters, the file layout, rotation, escaping,
// the exit hook of a host and the log4cplus binding.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "kel/init/kel_init.h"
#include "kel/tas/tas.h"
#include "kel/tas/tests/tas_fixture.h"
#include "platform/clock/clock.h"
#include "kel/trace/trace.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// "\nabc" gives an empty line and "abc". A last line without a line feed is kept, and a line feed
// at the very end adds no empty line. The rotation test relies on both.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

// Gives a test its own folder tree and a known program name, and returns the process-wide trace to
// "off" afterwards, since options and trace state would otherwise carry over to the next test.
class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tas_test::PrivateRoot(&tree_, "kel_trace");
        KelInitProgNameSet("tracetest.exe");
    }
    void TearDown() override {
        // The trace ends before its folder goes. The options must be cleared before TraceInit
        // below, or it would start the same trace again.
        TraceExit();
        KelInitArgClear();
        TraceInit();  // back to no trace
        tree_.reset();
    }
    // Parses the options and starts the trace.
    KelErr Start(const std::string& options) {
        // Returns the result of TraceInit, so a test can also expect a failed start.
        const std::string line = options + " -%+";
        KelInitArgParse(line.c_str());
        return TraceInit();
    }
    // Empty when no trace file is in use. Tests that read the file after TraceExit fetch the path
    // beforehand.
    fs::path TraceFile() const { return fs::path(TraceFileNameGet()); }
    // Optional so that TearDown can end it at a chosen point, after the trace has been stopped.
    std::optional<kov::testing::TempRoot> tree_;
    fs::path root_;
};

TEST_F(TraceTest, NoOptionWritesNothingAndCreatesNoFile) {
    ASSERT_EQ(Start(""), KEL_OK);
    tas_test::TraceLines capture;
    // Without options even level 0 is refused.
    EXPECT_EQ(TraceLevelCheck(KEL_MGR_MEM, 0), 0);
    TraceOut(KEL_MGR_MEM, 1, __FILE__, __LINE__, "\nnot written");
    EXPECT_TRUE(capture.Texts().empty());
    EXPECT_STREQ(TraceFileNameGet(), "");
    // Searches the whole tree, so a trace file in an unexpected folder is found as well.
    for (const auto& entry : fs::recursive_directory_iterator(root_))
        EXPECT_NE(entry.path().extension(), ".trace") << entry.path();
}

TEST_F(TraceTest, OptionsSetLevelFilterModeAndEntries) {
    struct Probe {
        std::uint16_t mgr;
        std::int16_t level;
        // 1 when a message of this manager and level would be written, else 0.
        int want;
    };
    struct Case {
        const char* options;
        std::vector<Probe> probes;
    };
    // Entries are split by ';', and a level follows after ',' or ':'. An entry without a level
    // gets 4, as "LOG_" and "FS_" show. With --kel-trace-level, managers not listed keep the
    // general level: in "5;MEM_,2" MEM stops at 2 while LOG goes to 5. With --kel-trace-filter,
    // managers not listed are refused even at level 0. A manager may be given by name, with or
    // without the underscore, or by number, 2300 being MEM.
    const Case cases[] = {
        {"--kel-trace 1", {{KEL_MGR_MEM, 3, 1}, {KEL_MGR_MEM, 4, 0}, {KEL_MGR_LOG, 0, 1}}},
        {"--kel-trace-level 5;MEM_,2",
         {{KEL_MGR_MEM, 2, 1}, {KEL_MGR_MEM, 3, 0}, {KEL_MGR_LOG, 5, 1}, {KEL_MGR_GR, 5, 1}, {KEL_MGR_GR, 6, 0}}},
        {"--kel-trace-filter LOG_;2300,5",
         {{KEL_MGR_LOG, 4, 1}, {KEL_MGR_LOG, 5, 0}, {KEL_MGR_MEM, 5, 1}, {KEL_MGR_GR, 1, 0}, {KEL_MGR_TAS, 0, 0}}},
        // 11 is no level: it is a filter list (manager 11, level 4) and the level stays 3.
        {"--kel-trace-level 11", {{11, 4, 1}, {11, 5, 0}, {KEL_MGR_MEM, 3, 1}, {KEL_MGR_MEM, 4, 0}}},
        {"--kel-trace-level MEM:1;FS_", {{KEL_MGR_MEM, 1, 1}, {KEL_MGR_MEM, 2, 0}, {KEL_MGR_FS, 4, 1}, {KEL_MGR_LOG, 3, 1}}},
        {"--kel-trace-level 0", {{KEL_MGR_MEM, 0, 0}}},
        // Entries beyond the tenth are ignored.
        {"--kel-trace-filter 1;2;3;4;5;6;7;8;9;10;11", {{10, 4, 1}, {11, 1, 0}}},
        // A manager that appears twice: the first entry decides.
        {"--kel-trace-filter MEM,1;MEM,5", {{KEL_MGR_MEM, 1, 1}, {KEL_MGR_MEM, 2, 0}}},
    };
    for (const Case& c : cases) {
        // There is no TraceExit between the cases, so a new start must also replace the levels and
        // entries of the case before.
        ASSERT_EQ(Start(c.options), KEL_OK);
        for (const Probe& p : c.probes)
            EXPECT_EQ(TraceLevelCheck(p.mgr, p.level), p.want) << c.options << " mgr=" << p.mgr << " level=" << p.level;
    }
}

TEST_F(TraceTest, FilterListWithAtSignStartsAgain) {
    ASSERT_EQ(Start("--kel-trace-filter MEM,5"), KEL_OK);
    EXPECT_EQ(TraceLevelCheck(KEL_MGR_MEM, 5), 1);
    // With the '@' the entry from the option is gone: MEM is refused even at level 1, where
    // "MEM,5" had allowed it.
    TraceFilterParse("@LOG,2");
    EXPECT_EQ(TraceLevelCheck(KEL_MGR_MEM, 1), 0);
    EXPECT_EQ(TraceLevelCheck(KEL_MGR_LOG, 2), 1);
}

TEST_F(TraceTest, EveryFileLineHasTheSpecifiedLayout) {
    ASSERT_EQ(Start("--kel-trace-level 5"), KEL_OK);
    // The task manager must run before TraceTasEnable, so that lines can carry a task number.
    ASSERT_EQ(TasMgrInit(), KEL_OK);
    TraceOut(KEL_MGR_MEM, 3, __FILE__, __LINE__, "\nplain line %d", 1);
    TraceTasEnable();
    TraceOut(KEL_MGR_FONT, 1, __FILE__, __LINE__, "\nfrom task seven");
    TraceOut(KEL_MGR_TAS, 2, __FILE__, __LINE__, "tas line without line feed");
    TraceTasDisable();
    TasMgrExit();
    // The path is taken while the trace runs, but the file is read after TraceExit, which writes
    // the final line feed. Messages bring their line feed in front, so until then the last line is
    // open.
    const fs::path file = TraceFile();
    TraceExit();
    const std::string text = ReadAll(file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');  // only after TraceExit
    const std::vector<std::string> lines = SplitLines(text);
    // Date, time with milliseconds, task field, manager in five columns and level in two. "007
    // 6300  1 from task seven" is "007 ", " 6300", a blank, " 1", a blank and the text.
    const std::regex layout(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3} (--- |\?\?\? |\d{3} )[ \d]{5} [ \d]\d .*)");
    ASSERT_GE(lines.size(), 5u);
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, layout)) << "[" << line << "]";
    // Returns the first line containing the part, or an empty string, which the EXPECT_NE checks
    // below turn into a failure.
    auto find = [&](const std::string& part) -> std::string {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return l;
        return "";
    };
    EXPECT_NE(find("--- "  " 2300  3 plain line 1"), "");
    EXPECT_NE(find("007  6300  1 from task seven"), "");
    EXPECT_NE(find("???     0  2 tas line without line feed"), "");
    EXPECT_NE(find("007   800  5 TraceTasEnable()"), "");
    // The part begins behind the task field, so this check leaves that field open.
    EXPECT_NE(find("   800  3 TraceTasDisable()"), "");
}

TEST_F(TraceTest, MapFlagEscapesTheText) {
    ASSERT_EQ(Start("--kel-trace-level 5 --kel-trace-map 1"), KEL_OK);
    // The leading line feed starts the line and is not escaped. The bytes C3 A4 are one UTF-8
    // character, U+00E4, and come out as a single "&#x00e4;". Tab and carriage return become a
    // backslash and a letter, other control characters the numeric form.
    TraceOut(KEL_MGR_MEM, 3, __FILE__, __LINE__, "\n\xC3\xA4\tb\r\x01~");
    const fs::path file = TraceFile();
    TraceExit();
    const std::vector<std::string> lines = SplitLines(ReadAll(file));
    ASSERT_EQ(lines.size(), 1u);
    const std::string tail = " 2300  3 &#x00e4;\\tb\\r&#x0001;~";
    // On a shorter line the subtraction below would wrap and substr would throw.
    ASSERT_GE(lines[0].size(), tail.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
}

TEST_F(TraceTest, LongMessagesAreCutAtTheBuffer) {
    ASSERT_EQ(Start("--kel-trace-level 5"), KEL_OK);
    tas_test::TraceLines capture;
    // Far longer than the message buffer. The text is cut to its first 451 characters and still
    // arrives as one message, with no error to the caller.
    const std::string longText(2000, 'x');
    TraceOut(KEL_MGR_MEM, 1, __FILE__, __LINE__, "%s", longText.c_str());
    ASSERT_EQ(capture.Texts().size(), 1u);
    EXPECT_EQ(capture.Texts()[0], std::string(451, 'x'));
}

TEST_F(TraceTest, FileRotatesToBakAfterTenThousandLines) {
    ASSERT_EQ(Start("--kel-trace-level 5"), KEL_OK);
    // Messages 1 to 10001 end up in the .bak file and 10002 alone in the new one, so the loop has
    // to go one past 10001 to show both files.
    for (int i = 1; i <= 10002; ++i) TraceOut(KEL_MGR_MEM, 3, __FILE__, __LINE__, "\nline %d", i);
    const fs::path file = TraceFile();
    const std::vector<std::string> bak = SplitLines(ReadAll(file.string() + ".bak"));
    ASSERT_EQ(bak.size(), 10001u);
    EXPECT_NE(bak.front().find(" line 1"), std::string::npos);
    EXPECT_NE(bak.back().find(" line 10001"), std::string::npos);
    std::vector<std::string> current = SplitLines(ReadAll(file));
    // The new file's first line keeps its leading line feed.
    ASSERT_EQ(current.size(), 2u);
    // SplitLines turns the line feed at the start of the new file into this empty first entry.
    EXPECT_EQ(current[0], "");
    EXPECT_NE(current[1].find(" line 10002"), std::string::npos);
}

// The host of the test below: started as a fresh process of this program.
TEST(TraceExitHost, StartsTheLibraryAndExitsWithoutKelExit) {
    // Without this test a normal run would reach std::exit below and end the whole test program.
    if (std::getenv("KOV_TRACE_EXIT_HOST") == nullptr) GTEST_SKIP() << "runs only as the child of the test below";
    KelInitEx("exithost.exe", "--kel-trace-level 5", nullptr, nullptr);
    // std::exit runs the atexit handlers, which the hook needs; _exit or abort would pass them by.
    std::exit(0);  // no KelExit
}

TEST_F(TraceTest, HostThatExitsWithoutKelExitLeavesTheAtExitLine) {
    // The running program's own path, so the child is this same test binary.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // Selects the host test alone. The string is not const because argv needs a writable char
    // pointer.
    std::string filter = "--gtest_filter=TraceExitHost.StartsTheLibraryAndExitsWithoutKelExit";
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    // The child gets just these variables. The two roots make it write below the folder that is
    // searched afterwards. Both must be set here, as appending a null pointer to a string is
    // undefined.
    std::vector<std::string> env = {"KOV_TRACE_EXIT_HOST=1", std::string("KOV_ROOT=") + std::getenv("KOV_ROOT"),
                                    std::string("KOV_RUNTIME_ROOT=") + std::getenv("KOV_RUNTIME_ROOT")};
    std::vector<char*> envp;
    // The pointers refer into the strings of env, so env must not change or grow until the child
    // has been started.
    for (std::string& e : env) envp.push_back(e.data());
    // posix_spawn finds the end of the environment by this null entry.
    envp.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    // Waits for the end of the child, so its exit hook has run before the trace file is read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Requires a normal end and not one by a signal; the exit code itself is not checked.
    ASSERT_TRUE(WIFEXITED(status));
    fs::path traceFile;
    for (const auto& entry : fs::recursive_directory_iterator(root_))
        if (entry.path().filename() == "exithost.trace") traceFile = entry.path();
    ASSERT_FALSE(traceFile.empty());
    const std::string text = ReadAll(traceFile);
    // Manager 900, level 1: the exit hook reports the missing KelExit as an error.
    EXPECT_NE(text.find("  900  1 AtExit: Error, Exit() without KelExit()"), std::string::npos) << text;
}

// Sleeps jump as on a manual clock; timed waits run on real time and end as
// soon as what they wait for happens.
class EventClock : public kov::ManualClock {
public:
    // The one override; everything else keeps the behaviour of ManualClock.
    bool IsSystem() const override { return true; }
};

TEST_F(TraceTest, LibraryStartAndExitLeaveACompleteTraceFile) {
    EventClock clock;
    kov::ClockSet(&clock);
    ASSERT_EQ(KelInitEx("fullrun.exe", "--kel-trace-level 5 --kel-log 1", nullptr, nullptr), KEL_OK);
    // Fetched before KelExit, which also ends the trace.
    const fs::path file = TraceFile();
    TraceOut(KEL_MGR_FONT, 2, __FILE__, __LINE__, "\nfrom the host");
    EXPECT_EQ(KelExit(), KEL_OK);
    // The clock is a local object, so it is taken out before it is destroyed, and after KelExit,
    // because the library uses it until then.
    kov::ClockSet(nullptr);
    const std::string text = ReadAll(file);
    const std::vector<std::string> lines = SplitLines(text);
    const std::regex layout(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3} (--- |\?\?\? |\d{3} )[ \d]{5} [ \d]\d .*)");
    ASSERT_GT(lines.size(), 20u);
    for (const std::string& line : lines) {
        // A message's own trailing line feed ("DIA_   dwellMax = %d msec\n") leaves an empty line.
        if (line.empty()) continue;
        EXPECT_TRUE(std::regex_match(line, layout)) << "[" << line << "]";
    }
    // The host's thread runs as task 7 after KelInitEx, so its lines show "007" although the test
    // does not call TraceTasEnable.
    EXPECT_NE(text.find("007  6300  2 from the host"), std::string::npos);
    EXPECT_NE(text.find("KelInitStatus: mgr=LOG_     err=0"), std::string::npos);
    EXPECT_NE(text.find("  900  3 Task : avail=511   used="), std::string::npos);
    EXPECT_NE(text.find("tid=4  : name=LogTask"), std::string::npos);
    EXPECT_EQ(text.find("did not stop"), std::string::npos);
    // The closing line feed shows that KelExit has ended the trace as well.
    EXPECT_EQ(text.back(), '\n');
}

class TraceL4cTest : public TraceTest {
protected:
    void SetUp() override {
        // The base class sets root_, from which both paths are built.
        TraceTest::SetUp();
        ::setenv("KOV_LIB_DIR", KOV_TEST_L4C_DIR, 1);
        logFile_ = root_ / "l4c.log";
        config_ = root_ / "l4c.properties";
    }
    void TearDown() override {
        // The trace, and with it the log4cplus binding, is stopped before the library folder
        // setting is removed.
        TraceTest::TearDown();
        ::unsetenv("KOV_LIB_DIR");
    }
    // Must run before Start, which is given the path of this file. The level is the threshold of
    // the root logger.
    void WriteConfig(const std::string& level) {
        std::ofstream out(config_);
        // ImmediateFlush lets the tests read the log while the appender still has it open. The
        // pattern puts level, logger, message, diagnostic context and base file name with line
        // between bars, so a source "dir/src_one.cpp" at 11 ends as "src_one.cpp:11".
        out << "log4cplus.rootLogger=" << level << ", FILE\n"
            << "log4cplus.appender.FILE=log4cplus::FileAppender\n"
            << "log4cplus.appender.FILE.File=" << logFile_.string() << "\n"
            << "log4cplus.appender.FILE.ImmediateFlush=true\n"
            << "log4cplus.appender.FILE.layout=log4cplus::PatternLayout\n"
            << "log4cplus.appender.FILE.layout.ConversionPattern=%p|%c|%m|%x|%b:%L%n\n";
    }
    fs::path logFile_;
    fs::path config_;
};

TEST_F(TraceL4cTest, EventsReachTheAppenderWithMappedLevels) {
    WriteConfig("TRACE");
    ASSERT_EQ(Start("--kel-trace-level 5 --kel-trace-log4cplus 1 --kel-trace-configfile " + config_.string()), KEL_OK);
    ASSERT_EQ(TraceL4cActive(), 1);
    char version[64];
    EXPECT_EQ(TraceL4cVersionGet(version, sizeof version), KEL_OK);
    EXPECT_NE(std::string(version).find("log4cplus"), std::string::npos);
    TraceOut(KEL_MGR_MEM, 1, "dir/src_one.cpp", 11, "\nerror %d", 1);
    TraceOut(KEL_MGR_MEM, 2, "src_two.cpp", 22, "warning");
    TraceOut(KEL_MGR_MEM, 3, "src.cpp", 33, "info");
    TraceOut(KEL_MGR_MEM, 5, "src.cpp", 55, "debug");
    // Level 0 maps to OFF, the highest log4cplus level, so a logger threshold does not hold it
    // back.
    TraceOut(KEL_MGR_MEM, 0, "src.cpp", 1, "always");
    const std::vector<std::string> lines = SplitLines(ReadAll(logFile_));
    // The line feed in front of "error 1" is dropped here, since the layout ends its own lines.
    // The context field holds "[kel]" and the task number.
    const std::vector<std::string> want = {
        "ERROR|kel|error 1|[kel] 000 ", "WARN|kel|warning|[kel] 000 ", "INFO|kel|info|[kel] 000 ",
        "DEBUG|kel|debug|[kel] 000 ", "OFF|kel|always|[kel] 000 "};
    ASSERT_EQ(lines.size(), want.size()) << ReadAll(logFile_);
    // rfind with position 0 tests for a prefix; the file name and line that follow are left open.
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i].rfind(want[i], 0), 0u) << lines[i];
    EXPECT_NE(lines[0].find("|src_one.cpp:11"), std::string::npos) << lines[0];
    // No trace file in log4cplus mode.
    EXPECT_FALSE(fs::exists(TraceFile()) && fs::file_size(TraceFile()) > 0);
    // 20000 is INFO in log4cplus, so trace level 4 counts as INFO like level 3, and DEBUG begins
    // at 5.
    EXPECT_EQ(TraceLevelToLog4cplus(4), 20000);
}

TEST_F(TraceL4cTest, LoggerThresholdFiltersLowLevels) {
    WriteConfig("WARN");
    ASSERT_EQ(Start("--kel-trace-level 5 --kel-trace-log4cplus 1 --kel-trace-configfile " + config_.string()), KEL_OK);
    // Trace level 5 lets this message through. It is log4cplus that drops it, because level 3
    // becomes INFO and the threshold is WARN.
    TraceOut(KEL_MGR_MEM, 3, "src.cpp", 1, "info dropped");
    TraceOut(KEL_MGR_MEM, 2, "src.cpp", 2, "warning kept");
    const std::vector<std::string> lines = SplitLines(ReadAll(logFile_));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("WARN|kel|warning kept|", 0), 0u);
}

TEST_F(TraceL4cTest, MissingLibraryOrConfigurationIsReported) {
    // The configuration is valid, so the missing library is the one reason for the first start to
    // fail.
    WriteConfig("TRACE");
    ::setenv("KOV_LIB_DIR", (root_ / "nolibs").c_str(), 1);
    EXPECT_EQ(Start("--kel-trace-level 5 --kel-trace-log4cplus 1 --kel-trace-configfile " + config_.string()),
              TRACE_ERR_L4C_LOAD);
    // The error does not stop tracing: the start falls back to the plain file, as the next message
    // shows.
    EXPECT_EQ(TraceL4cActive(), 0);
    // The plain trace file is used instead.
    TraceOut(KEL_MGR_MEM, 3, __FILE__, __LINE__, "to the file");
    EXPECT_NE(ReadAll(TraceFile()).find("to the file"), std::string::npos);
    // Ends the fallback trace, so the second start tries the binding afresh.
    TraceExit();

    ::setenv("KOV_LIB_DIR", KOV_TEST_L4C_DIR, 1);
    // With the library present but the configuration missing, the start itself still succeeds and
    // merely leaves the binding inactive. The error shows in the direct calls below.
    EXPECT_EQ(Start("--kel-trace-level 5 --kel-trace-log4cplus 1 --kel-trace-configfile /nonexistent/x.properties"),
              KEL_OK);
    EXPECT_EQ(TraceL4cActive(), 0);
    EXPECT_EQ(TraceL4cConfig(nullptr), TRACE_ERR_L4C_CONFIG);
    EXPECT_EQ(TraceL4cFileCheck("/nonexistent/x.properties"), TRACE_ERR_L4C_CONFIG);
}

TEST(TraceHelpers, TicksPathsAndTime) {
    kov::ScopedManualClock clock;
    std::uint32_t a = 0, b = 0, d = 0;
    KelTickGet(&a);
    // 1,234,000,000 ns are 1234 ticks of one millisecond.
    clock->Advance(1'234'000'000);
    KelTickGet(&b);
    KelTickDiff(a, b, &d);
    EXPECT_EQ(d, 1234u);
    // 0x10 ticks up to the wrap and 0x10 after it make 0x20, so the difference stays right when
    // the 32-bit counter starts again at 0.
    KelTickDiff(0xFFFFFFF0u, 0x10u, &d);  // across a wrap
    EXPECT_EQ(d, 0x20u);
    std::uint32_t tens = 0;
    KelTick10Get(&tens);
    // This counter runs in units of 10 ms, or 10,000,000 ns, cut to 32 bits.
    EXPECT_EQ(tens, static_cast<std::uint32_t>(clock->MonotonicNs() / 10'000'000));
    // The last nine digits are the fraction: 123,456,000 ns are 123,456 microseconds after second
    // 1,700,000,000.
    clock->SetRealtimeNs(1'700'000'000'123'456'000);
    std::uint32_t secs = 0, usec = 0;
    std::int32_t zone = 0;
    int dst = 0;
    TraceTimeGet(&secs, &usec, &zone, &dst);
    EXPECT_EQ(secs, 1'700'000'000u);
    EXPECT_EQ(usec, 123'456u);

    // The process number keeps test programs running at the same time out of each other's folder.
    const fs::path root = fs::temp_directory_path() / ("kel_pathcreate_" + std::to_string(::getpid()));
    fs::remove_all(root);
    // Mixes both separators: the backslash must split "a" and "b" just as the slash splits "b" and
    // "c", and the missing levels are created in one call.
    const std::string deep = (root / "a").string() + "\\b/c";
    EXPECT_EQ(KelPathCreate(deep.c_str(), 0750), KEL_OK);
    EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
    fs::remove_all(root);
}

}  // namespace
