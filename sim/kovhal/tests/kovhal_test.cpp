/*
 * Tests the simulated library from three sides that meet in the state file: the exported functions
 * of the loaded library, the kovhal_sim functions called directly, and the kovhalctl tool run as a
 * child process. A typical test acts through one side and checks through another, for example a
 * pulse through the library and the solenoid flag through StateRead. The fixture points
 * KOV_KOVHAL_STATE at a file in its own temporary tree, and the child gets the same environment.
 * The first test needs no file, as it works on the encoded image in memory.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/folders/testing/temp_root.h"
#include "sim/kovhal/kovhal.h"
#include "sim/kovhal/kovhal_state.h"

extern char** environ;

namespace {

// The library as a caller sees it: loaded by absolute path, functions by name.
class KovHalLib {
  public:
    // RTLD_NOW resolves the library's undefined functions here, so a missing one shows as a failed
    // load and not in the middle of a test.
    KovHalLib() { handle_ = dlopen(KOVHAL_TEST_LIB, RTLD_NOW | RTLD_LOCAL); }
    ~KovHalLib() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    bool Loaded() const { return handle_ != nullptr; }
    template <class Fn>
    Fn* Get(const char* name) const {
        // Gives null for an unknown name, which is why the tests assert their pointers before the
        // first call. The pointers are good only while this object keeps the library loaded.
        return reinterpret_cast<Fn*>(dlsym(handle_, name));
    }

  private:
    void* handle_ = nullptr;
};

// Runs kovhalctl with the arguments; gives its exit code and standard output.
int RunTool(const std::vector<std::string>& args, std::string* out) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> argv;
    std::string tool = KOVHALCTL_TEST_TOOL;
    argv.push_back(tool.data());
    // argv wants writable char pointers, so it points into these copies; they must not change or
    // go away before the spawn.
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Without this close the parent would hold a write end itself and the read loop below would
    // never see the end of the output.
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        return -1;
    }
    char buffer[512];
    ssize_t got;
    // Reads to the end before waitpid, since a tool with more output than the pipe holds would
    // block and never exit. The output is drained even when out is null.
    while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        if (out != nullptr) out->append(buffer, static_cast<std::size_t>(got));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A tool ended by a signal has no exit code; -1 keeps that apart from the codes 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives a test its own tree and state file. The library is loaded as a member, before SetUp sets
// the variables; that works because StatePath looks at the environment on every call. The process
// id in the tree's name keeps test processes that run side by side apart.
class KovHalSim : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = tree_.Root();
        tree_.Set("KOV_RUNTIME_ROOT", tree_.Path("run"));
        tree_.Set("KOV_KOVHAL_STATE", tree_.Path("hal.state"));
        ASSERT_TRUE(lib_.Loaded()) << dlerror();
    }
    kov::testing::TempRoot tree_{"kovhal_" + std::to_string(getpid()) + "_"};
    std::filesystem::path root_;
    KovHalLib lib_;
};

TEST(KovHalState, ImageRoundTripKeepsTheLastBeepsAndRejectsDamage) {
    kovhal_sim::State state;
    state.failMask = kovhal_sim::FAIL_BEEP;
    state.dateTimeOffset = -3600;
    state.powerFail = 1;
    state.versionText = "HAL 7";
    state.drawers[1].open = true;
    state.drawers[1].opensOnPulse = false;
    state.drawers[1].onCount = 3;
    // Six more than the log holds: beep i is (i, i + 1), so beeps 0 to 5 drop out and the kept
    // ones run from (6, 7) to (69, 70).
    for (int i = 0; i < 70; ++i) {
        state.beeps.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i + 1)});
        ++state.beepTotal;
    }
    std::vector<std::uint8_t> image = kovhal_sim::Encode(state);
    ASSERT_EQ(image.size(), kovhal_sim::kImageSize);
    EXPECT_EQ(std::memcmp(image.data(), "KHAL", 4), 0);

    kovhal_sim::State back;
    ASSERT_TRUE(kovhal_sim::Decode(image.data(), image.size(), &back));
    EXPECT_EQ(back.failMask, state.failMask);
    EXPECT_EQ(back.dateTimeOffset, -3600);
    EXPECT_EQ(back.powerFail, 1u);
    EXPECT_EQ(back.versionText, "HAL 7");
    EXPECT_TRUE(back.drawers[1].open);
    EXPECT_FALSE(back.drawers[1].opensOnPulse);
    EXPECT_EQ(back.drawers[1].onCount, 3u);
    EXPECT_TRUE(back.drawers[0].opensOnPulse);
    EXPECT_EQ(back.beepTotal, 70u);
    ASSERT_EQ(back.beeps.size(), kovhal_sim::kBeepLogSize);
    EXPECT_EQ(back.beeps.front(), (kovhal_sim::Beep{6, 7})) << "the oldest kept beep comes first";
    EXPECT_EQ(back.beeps.back(), (kovhal_sim::Beep{69, 70}));

    // Damaged images: wrong size, broken front or end mark.
    EXPECT_FALSE(kovhal_sim::Decode(image.data(), image.size() - 1, &back));
    std::vector<std::uint8_t> broken = image;
    broken[0] = 'X';
    EXPECT_FALSE(kovhal_sim::Decode(broken.data(), broken.size(), &back));
    broken = image;
    broken[kovhal_sim::kImageSize - 1] = 0;
    EXPECT_FALSE(kovhal_sim::Decode(broken.data(), broken.size(), &back));
}

TEST_F(KovHalSim, DrawerOpensOnAPulseStaysOpenUntilClosedAndAJammedOneNever) {
    auto on = lib_.Get<int(int)>("KovHalCasOn");
    auto off = lib_.Get<int(int)>("KovHalCasOff");
    auto state = lib_.Get<int(int, int*)>("KovHalCasState");
    ASSERT_TRUE(on && off && state);

    int open = -1;
    EXPECT_EQ(state(0, &open), 0);
    EXPECT_EQ(open, 0) << "drawers start closed";
    EXPECT_EQ(on(0), 0);
    EXPECT_TRUE(kovhal_sim::StateRead().drawers[0].solenoid);
    EXPECT_EQ(off(0), 0);
    EXPECT_EQ(state(0, &open), 0);
    EXPECT_EQ(open, 1);
    EXPECT_EQ(state(1, &open), 0);
    EXPECT_EQ(open, 0) << "port 1 is a drawer of its own";

    kovhal_sim::State s = kovhal_sim::StateRead();
    EXPECT_FALSE(s.drawers[0].solenoid);
    EXPECT_EQ(s.drawers[0].onCount, 1u);
    EXPECT_EQ(s.drawers[0].offCount, 1u);
    // The two reads are the one before and the one after the pulse; the read of port 1 counts on
    // its own drawer.
    EXPECT_EQ(s.drawers[0].stateReads, 2u);

    // Someone closes the drawer; a jammed drawer does not open on a pulse.
    kovhal_sim::StateUpdate([](kovhal_sim::State& st) {
        st.drawers[0].open = false;
        st.drawers[1].opensOnPulse = false;
    });
    EXPECT_EQ(state(0, &open), 0);
    EXPECT_EQ(open, 0);
    // The pulse itself succeeds on a jammed drawer; only the state read shows that it stayed
    // closed.
    EXPECT_EQ(on(1), 0);
    EXPECT_EQ(state(1, &open), 0);
    EXPECT_EQ(open, 0);

    // Bad ports and an injected read fault fail without touching the output.
    for (int port : {-1, 2}) {
        // 7 is neither open nor closed, so an output written on failure would show. The ports -1
        // and 2 lie just outside 0 and 1.
        open = 7;
        EXPECT_NE(on(port), 0);
        EXPECT_NE(off(port), 0);
        EXPECT_NE(state(port, &open), 0);
        EXPECT_EQ(open, 7);
    }
    kovhal_sim::StateUpdate([](kovhal_sim::State& st) { st.failMask |= kovhal_sim::FAIL_CAS_STATE; });
    EXPECT_EQ(state(0, &open), 1);
    EXPECT_EQ(open, 7);
}

TEST_F(KovHalSim, VersionPowerFailSramAndBeepAnswerFromTheState) {
    auto version = lib_.Get<int(std::uint8_t*)>("KovHalVersionGet");
    auto powerFail = lib_.Get<int(std::uint32_t*)>("KovHalPowerfailStatusGet");
    auto offset = lib_.Get<int(std::int32_t*)>("KovHalDateTimeOffsetGet");
    auto sram = lib_.Get<int(std::uint32_t*)>("KovHalSramAvailable");
    auto sramInfo = lib_.Get<int(std::uint32_t*, std::uint32_t*, std::uint32_t*)>("KovHalSramInfoGet");
    auto beep = lib_.Get<int(std::uint8_t, std::uint8_t)>("KovHalBeep");
    auto hwFlag = lib_.Get<int(int*)>("KovHalHwFlagGet");
    ASSERT_TRUE(version && powerFail && offset && sram && sramInfo && beep && hwFlag);

    std::uint8_t record[KOVHAL_VERSION_RECORD_SIZE + 4];
    std::memset(record, 0xEE, sizeof record);
    ASSERT_EQ(version(record), 0);
    EXPECT_EQ(record[0], KOVHAL_VERSION_RECORD_SIZE);
    EXPECT_STREQ(reinterpret_cast<const char*>(record + KOVHAL_VERSION_TEXT_OFFSET), "KOVHAL-SIM 1.00");
    EXPECT_EQ(record[KOVHAL_VERSION_RECORD_SIZE], 0xEE) << "nothing written past the record";

    std::uint32_t status = 9;
    EXPECT_EQ(powerFail(&status), 0);
    EXPECT_EQ(status, 0u);
    kovhal_sim::StateUpdate([](kovhal_sim::State& st) {
        st.powerFail = 1;
        st.dateTimeOffset = 7200;
        st.hwFlag = 3;
    });
    EXPECT_EQ(powerFail(&status), 0);
    EXPECT_EQ(status, 1u);
    std::int32_t off = 0;
    EXPECT_EQ(offset(&off), 0);
    EXPECT_EQ(off, 7200);
    int flag = 0;
    EXPECT_EQ(hwFlag(&flag), 0);
    EXPECT_EQ(flag, 3);

    std::uint32_t available = 9, v1 = 9, v2 = 9, size = 9;
    EXPECT_EQ(sram(&available), 0);
    EXPECT_EQ(available, 0u) << "no battery-backed memory";
    EXPECT_NE(sramInfo(&v1, &v2, &size), 0);
    EXPECT_EQ(size, 0u);

    EXPECT_EQ(beep(0, 0), 0);
    EXPECT_EQ(beep(2, 3), 0);
    kovhal_sim::StateUpdate([](kovhal_sim::State& st) { st.failMask |= kovhal_sim::FAIL_BEEP; });
    // The refused beep must leave no entry, so the log below ends with (2, 3); the probe (0, 0) is
    // kept as an ordinary entry.
    EXPECT_EQ(beep(1, 1), 1);
    EXPECT_EQ(kovhal_sim::StateRead().beeps, (std::vector<kovhal_sim::Beep>{{0, 0}, {2, 3}}));
}

TEST_F(KovHalSim, ASecondProcessSetsAndReadsTheStateThroughTheTool) {
    auto state = lib_.Get<int(int, int*)>("KovHalCasState");
    auto beep = lib_.Get<int(std::uint8_t, std::uint8_t)>("KovHalBeep");
    auto version = lib_.Get<int(std::uint8_t*)>("KovHalVersionGet");
    ASSERT_TRUE(state && beep && version);

    ASSERT_EQ(RunTool({"drawer", "1", "open"}, nullptr), 0);
    ASSERT_EQ(RunTool({"version", "HAL 2.10", "2", "10"}, nullptr), 0);
    int open = 0;
    EXPECT_EQ(state(1, &open), 0);
    EXPECT_EQ(open, 1);
    std::uint8_t record[KOVHAL_VERSION_RECORD_SIZE];
    ASSERT_EQ(version(record), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(record + KOVHAL_VERSION_TEXT_OFFSET), "HAL 2.10");
    // Byte 4 and byte 8 are the low bytes of the little-endian major and minor version.
    EXPECT_EQ(record[4], 2);
    EXPECT_EQ(record[8], 10);

    EXPECT_EQ(beep(1, 20), 0);
    std::string out;
    ASSERT_EQ(RunTool({"beeps"}, &out), 0);
    EXPECT_EQ(out, "1 20\n");
    out.clear();
    ASSERT_EQ(RunTool({"show"}, &out), 0);
    EXPECT_NE(out.find("drawer1=open"), std::string::npos) << out;
    EXPECT_NE(out.find("version=HAL 2.10"), std::string::npos) << out;

    ASSERT_EQ(RunTool({"fail", "casstate", "on"}, nullptr), 0);
    EXPECT_EQ(state(1, &open), 1);
    // Reset has to undo both the injected fault and the open drawer, as the next read checks
    // result and state.
    ASSERT_EQ(RunTool({"reset"}, nullptr), 0);
    EXPECT_EQ(state(1, &open), 0);
    EXPECT_EQ(open, 0);

    // Usage errors change nothing.
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{},
                                               {"drawer", "2", "open"},
                                               {"drawer", "0", "ajar"},
                                               {"powerfail", "x"},
                                               {"fail", "nothing", "on"},
                                               {"version", std::string(80, 'v')}}) {
        // Exit code 2 stands for a usage error. The last entry has 80 characters, one more than
        // the field can hold besides its NUL.
        EXPECT_EQ(RunTool(bad, nullptr), 2) << (bad.empty() ? "" : bad[0]);
    }
    EXPECT_EQ(kovhal_sim::StateRead().versionText, "KOVHAL-SIM 1.00");
}

}  // namespace
