// Starting helper programs: only trusted programs of the program folder, with
// an argument vector and no shell.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/folders/testing/temp_root.h"
#include "quarn/kelcfg/program_start.h"

namespace {

// Starts small shell scripts from a temporary program folder and checks which programs are
// refused, how the argument text is split and what happens to the process handle. The fixture
// creates the folder and registers it before each test, and each script records the arguments it
// received in a file beside itself. A test reads that file only after waiting for the child, as
// the output is complete only then. The handle doubles as the process id in the wait calls.
class ProcStart : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = tree_.Dir();
        bin_ = root_ + "/bin";
        ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
        ProcProgramFolderSet(bin_);
    }
    // The registered folder is not part of the fixture object, so it is reset here, or it would
    // still name this test's folder afterwards.
    void TearDown() override { ProcProgramFolderSet(""); }
    // A script that writes its arguments, one per "|", next to itself.
    std::string Script(const std::string& name, mode_t mode) {
        const std::string path = bin_ + "/" + name;
        // The temporary stream is closed at the end of this statement, so the script is fully
        // written before it is started.
        std::ofstream(path) << "#!/bin/sh\nprintf '%s|' \"$@\" > \"$0.out\"\n";
        // Sets the exact mode; bits given at creation would be cut by the umask, and the
        // group-writable case could lose its point.
        chmod(path.c_str(), mode);
        return path;
    }
    static std::string Slurp(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    kov::testing::TempRoot tree_{"procstart_"};
    std::string root_;
    std::string bin_;
};

TEST_F(ProcStart, RefusesWhatItMustNotStart) {
    const std::string good = Script("good", 0755);
    const std::string groupWritable = Script("gw", 0775);
    const std::string worldWritable = Script("ww", 0757);
    const std::string notExecutable = Script("nx", 0644);
    // By name the link lies in the program folder, but its target does not, so a comparison of
    // path prefixes alone would let it through.
    symlink("/bin/true", (bin_ + "/link").c_str());
    struct Case {
        const char* what;
        const char* program;
        const char* args;
    };
    const std::string longArgs(260, 'a');
    const std::string relative = "bin/good";
    const std::string link = bin_ + "/link";
    const std::string missing = bin_ + "/none";
    // With a root of /tmp/r this climbs from /tmp/r/bin up to /tmp and comes back down to
    // /tmp/r/bin/good.
    const std::string escape = bin_ + "/../bin/../../" + root_.substr(root_.rfind('/') + 1) + "/bin/good";
    // The table keeps bare pointers, so the strings behind them are named locals that outlive the
    // loop.
    const Case cases[] = {
        {"no program", nullptr, ""},
        {"no arguments", good.c_str(), nullptr},
        {"relative path", relative.c_str(), ""},
        {"outside the program folder", "/bin/true", ""},
        {"link out of the folder", link.c_str(), ""},
        {"group-writable", groupWritable.c_str(), ""},
        {"world-writable", worldWritable.c_str(), ""},
        {"not executable", notExecutable.c_str(), ""},
        {"missing", missing.c_str(), ""},
        {"command line too long", good.c_str(), longArgs.c_str()},
    };
    for (const Case& c : cases) {
        ProcHandle h = PROC_INVALID_HANDLE;
        EXPECT_EQ(ProcStartProgram(&h, c.program, c.args, 2), 65535) << c.what;
        EXPECT_EQ(h, PROC_INVALID_HANDLE) << c.what;
    }
    EXPECT_EQ(ProcStartProgram(nullptr, good.c_str(), "", 2), 65535);
    // A path through ".." that ends inside the folder is still the trusted file.
    ProcHandle h = PROC_INVALID_HANDLE;
    ASSERT_EQ(ProcStartProgram(&h, escape.c_str(), "", 0), 0);
    int status = 0;
    // Collects the child, which would otherwise remain as a zombie.
    EXPECT_EQ(waitpid(static_cast<pid_t>(h), &status, 0), static_cast<pid_t>(h));
}

TEST_F(ProcStart, StartsWithAnArgumentVectorAndNoShell) {
    const std::string good = Script("good", 0755);
    for (int mode : {0, 2}) {
        ProcHandle h = PROC_INVALID_HANDLE;
        ASSERT_EQ(ProcStartProgram(&h, good.c_str(), "a  b $(touch x) ;c", mode), 0);
        ASSERT_NE(h, PROC_INVALID_HANDLE);
        siginfo_t info{};
        // WNOWAIT waits for the exit but leaves the child uncollected, so its id stays valid for
        // getsid below.
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(h), &info, WEXITED | WNOWAIT), 0);
        // Mode 2 runs the program in a session of its own.
        EXPECT_EQ(getsid(static_cast<pid_t>(h)) == static_cast<pid_t>(h), mode == 2) << mode;
        int status = 0;
        ASSERT_EQ(waitpid(static_cast<pid_t>(h), &status, 0), static_cast<pid_t>(h));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // Blanks split the text, two in a row give no empty argument, and the shell characters
        // arrive literally.
        EXPECT_EQ(Slurp(good + ".out"), "a|b|$(touch|x)|;c|") << mode;
        EXPECT_EQ(ProcCloseHandle(&h), 0);
        EXPECT_EQ(h, PROC_INVALID_HANDLE);
    }
    EXPECT_EQ(access((bin_ + "/x").c_str(), F_OK), -1);
    // Closing a handle that is already invalid counts as success.
    ProcHandle none = PROC_INVALID_HANDLE;
    EXPECT_EQ(ProcCloseHandle(&none), 0);
}

}  // namespace
