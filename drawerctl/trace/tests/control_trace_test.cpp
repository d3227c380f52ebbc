// The control trace: the shapes of text dumps with and without
// BinaryConversion, error lines, and the file itself (log folder, mode 0600,
// started anew by a new process with the run before kept as ".bak", no
// symbolic link followed, none in place of the log folder).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drawerctl/trace/control_trace.h"
#include "platform/com/com_types.h"

extern char** environ;

using namespace drawerctl;

namespace {

constexpr char kChildVariable[] = "DRAWERCTL_TRACE_CHILD_LINE";

// Started again as a child by ANewProcessStartsTheFileAnew, this program
// writes its two lines and ends before any test runs.
[[maybe_unused]] const bool g_child = [] {
    if (const char* line = std::getenv(kChildVariable)) {
        TraceLine("%s", line);
        TraceLine("and its second");
        _exit(0);
    }
    return false;
}();

std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dctltraceXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const char* root = std::getenv("KOV_ROOT");
        hadRoot_ = root != nullptr;
        if (hadRoot_) savedRoot_ = root;
        setenv("KOV_ROOT", dir_.c_str(), 1);  // the log folder lies below the root
        setenv("KOV_LOG_DIR", (dir_ + "/log").c_str(), 1);
        TraceRestartForTests();
    }
    void TearDown() override {
        unsetenv("KOV_LOG_DIR");
        if (hadRoot_) {
            setenv("KOV_ROOT", savedRoot_.c_str(), 1);
        } else {
            unsetenv("KOV_ROOT");
        }
        std::filesystem::remove_all(dir_);
    }
    std::vector<std::string> FileLines() const { return ReadLines(TraceFilePath()); }
    // The lines written by f.
    template <class F>
    std::vector<std::string> LinesOf(F f) {
        const std::size_t before = FileLines().size();
        f();
        std::vector<std::string> all = FileLines();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }
    std::string dir_;
    bool hadRoot_ = false;
    std::string savedRoot_;
};

using TextLines = std::vector<std::string>;

TEST_F(TraceTest, TextDumpsTakeTheirShapeFromLengthContentAndConversion) {
    const std::u16string longText(120, u'x');
    struct Case {
        const char* what;
        std::int32_t mode;
        std::u16string text;
        TextLines want;
    } cases[] = {
        {"empty", 0, u"", {"L Length 0 <>"}},
        {"short", 0, u"abc", {"L Length 3 <abc>"}},
        {"fifty characters fit one line", 0, std::u16string(50, u'y'), {"L Length 50 <" + std::string(50, 'y') + ">"}},
        {"120 characters",
         0,
         longText,
         {"L Length 120", "  <" + std::string(50, 'x') + ">", "  <" + std::string(50, 'x') + ">",
          "  <" + std::string(20, 'x') + ">"}},
        {"not ASCII", 0, u"caf\u00e9", {"L Length 4 [Contains non-ASCII]"}},
        {"nibbles", 1, u"3132", {"L Length 4 <3132>", "L Length 4 [BinConv] <12>"}},
        {"nibbles stop at a bad pair", 1, u"31Z2", {"L Length 4 <31Z2>"}},
        {"an odd count has no nibbles", 1, u"313", {"L Length 3 <313>"}},
        {"decimal groups", 2, u"049050", {"L Length 6 <049050>", "L Length 6 [BinConv] <12>"}},
        {"decimal falls back to nibbles", 2, u"0490", {"L Length 4 <0490>", "L Length 4 [BinConv] [Contains non-ASCII]"}},
        {"decimal stops at a non-digit", 2, u"04A", {"L Length 3 <04A>"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LinesOf([&] { TraceText(c.mode, "L", c.text); }), c.want) << c.what;
    }
    // A header is cut to its buffer.
    const std::string label(150, 'h');
    const TextLines cut = LinesOf([&] { TraceText(0, label.c_str(), std::u16string_view(u"ab")); });
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0], std::string(kTraceHeaderChars - 1, 'h') + " <ab>");
}

TEST_F(TraceTest, SystemErrorsCarryTheirMessageText) {
    const TextLines lines = LinesOf([] {
        TraceSystemError("    RegOpenKeyEx error %d\n    %s", 0);
        TraceSystemError("    RegOpenKeyEx error %d\n    %s", 2);
        TraceSystemError("    CLSIDFromProgID error 0x%X\n    %s", static_cast<std::int32_t>(0x800401F3));
        TraceSystemError("    CoCreateInstance error 0x%X\n    %s", static_cast<std::int32_t>(0x8007007E));
        TraceSystemError("    Invoke error 0x%X\n    %s", 424242);
    });
    EXPECT_EQ(lines, (TextLines{"    RegOpenKeyEx error 2", "    The system cannot find the file specified.",
                            "    CLSIDFromProgID error 0x800401F3", "    Invalid class string",
                            "    CoCreateInstance error 0x8007007E", "    The specified module could not be found.",
                            "    Invoke error 0x67932", "    [Unknown]"}))
        << "error 0 writes nothing";
}

TEST_F(TraceTest, TheFileLiesInTheLogFolderPrivateToItsOwner) {
    TraceLine("*Constructing: %s", "x");
    EXPECT_EQ(TraceFilePath(), dir_ + "/log/OposCCO_CashDrawer.log");
    struct stat st {};
    ASSERT_EQ(stat(TraceFilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    TraceLine("%s", "");
    EXPECT_EQ(FileLines(), (TextLines{"*Constructing: x", ""}));
}

// A new process starts a new file, and the run before it is kept as ".bak"
// (the one before that replaced): a start never loses the trace an
// incident left.
TEST_F(TraceTest, ANewProcessStartsTheFileAnewAndKeepsTheRunBefore) {
    TraceLine("old line of an earlier process");
    TraceLine("another");
    // A real second process: this test program in its child role.
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), nullptr};
    setenv(kChildVariable, "first line of the new process", 1);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    unsetenv(kChildVariable);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(FileLines(), (TextLines{"first line of the new process", "and its second"}));
    EXPECT_EQ(ReadLines(TraceFilePath() + ".bak"), (TextLines{"old line of an earlier process", "another"}));
    TraceLine("this process goes on appending");
    EXPECT_EQ(FileLines().size(), 3u);
    EXPECT_EQ(ReadLines(TraceFilePath() + ".bak").size(), 2u) << "appending moves nothing aside";
    // The next start keeps this run, not the one before it.
    setenv(kChildVariable, "a third process", 1);
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    unsetenv(kChildVariable);
    EXPECT_EQ(ReadLines(TraceFilePath() + ".bak"),
              (TextLines{"first line of the new process", "and its second", "this process goes on appending"}));
    EXPECT_EQ(FileLines(), (TextLines{"a third process", "and its second"}));
}

// The log folder is reached beneath the root: a link planted in its place
// is refused, once said on standard error naming the folder, and nothing is
// written where it leads; the caller goes on.
TEST_F(TraceTest, ALinkInPlaceOfTheLogFolderIsRefused) {
    const std::string outside = dir_ + "/outside";
    std::filesystem::create_directories(outside);
    ASSERT_EQ(symlink(outside.c_str(), (dir_ + "/log").c_str()), 0);
    testing::internal::CaptureStderr();
    TraceLine("*Constructing: %s", "x");
    TraceLine("must not reach the outside");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_EQ(err, "OposCCO_CashDrawer.log cannot be written: the log folder " + dir_ +
                       "/log: a symbolic link on the way\n");
    std::filesystem::remove(dir_ + "/log");
    TraceLine("in its own folder");
    EXPECT_EQ(FileLines(), (TextLines{"in its own folder"}));
    // Broken again after a good line: the same cause is said again, once.
    std::filesystem::rename(dir_ + "/log", dir_ + "/kept");
    ASSERT_EQ(symlink(outside.c_str(), (dir_ + "/log").c_str()), 0);
    testing::internal::CaptureStderr();
    TraceLine("dropped again");
    TraceLine("and this one");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "OposCCO_CashDrawer.log cannot be written: the log folder " +
                                                          dir_ + "/log: a symbolic link on the way\n");
    EXPECT_TRUE(std::filesystem::is_empty(outside));
}

TEST_F(TraceTest, APlantedLinkIsNotFollowed) {
    std::filesystem::create_directories(dir_ + "/log");
    const std::string victim = dir_ + "/victim";
    { std::ofstream(victim) << "precious\n"; }
    ASSERT_EQ(symlink(victim.c_str(), TraceFilePath().c_str()), 0);
    TraceLine("must not reach the victim");
    EXPECT_EQ(ReadLines(victim), (TextLines{"precious"}));
    EXPECT_TRUE(std::filesystem::is_symlink(TraceFilePath()));
    // Nor does a FIFO in its place hold the caller: it is moved aside, and so
    // is a hard link, whose other file is neither emptied nor appended to.
    std::filesystem::remove(TraceFilePath());
    ASSERT_EQ(mkfifo(TraceFilePath().c_str(), 0600), 0);
    TraceLine("past the fifo");
    EXPECT_EQ(FileLines(), (TextLines{"past the fifo"}));
    std::filesystem::remove(TraceFilePath());
    std::filesystem::create_hard_link(victim, TraceFilePath());
    TraceLine("own file");
    EXPECT_EQ(ReadLines(victim), (TextLines{"precious"}));
    EXPECT_EQ(FileLines(), (TextLines{"own file"}));
    EXPECT_EQ(std::filesystem::hard_link_count(TraceFilePath()), 1u);
}

}  // namespace
