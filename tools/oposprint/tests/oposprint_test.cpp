// oposprint against the recording fake printgate: registration with regsvr,
// the OPOS device entry, the command sequence, the results, and in
// asynchronous mode OutputComplete on the creating thread.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/clock/clock.h"
#include "platform/folders/testing/temp_root.h"
#include "platform/registry/registry.h"
#include "printerctl/tests/fake_printgate.h"

extern char** environ;

namespace {

// status stays -1 when the program could not be started, was ended by a signal or did not finish
// in time, so a comparison with 0 or 1 fails in each of these cases.
struct ProgramRun {
    int status = -1;
    std::string output;
};

// Runs a program with its output in a file; waits on the clock (120 s at most).
ProgramRun RunProgram(const std::vector<std::string>& args, const std::string& outputFile) {
    ProgramRun run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 must be opened before it is copied to 2. Both then share one file offset, so
    // error text lands between the normal lines instead of overwriting them.
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    // The array borrows the characters of args, which therefore must stay unchanged until the
    // spawn is done.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so args[0] has to be a path. It returns an error number,
    // not -1, hence the test against 0.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    for (int waited = 0; waited < 12000; ++waited) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs; only its own pid means that
        // status has been filled in.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        kov::ClockSleepMs(10);
    }
    std::ifstream in(outputFile);
    std::stringstream text;
    text << in.rdbuf();
    run.output = text.str();
    return run;
}

// True when wanted appears in all in this order (other commands may come between).
bool InOrder(const std::vector<int>& all, const std::vector<int>& wanted) {
    auto at = all.begin();
    for (int w : wanted) {
        at = std::find(at, all.end(), w);
        if (at == all.end()) return false;
        // Stepping past the match makes a repeated number need its own occurrence: {28, 28} is not
        // found in {28, 16}, because the second search starts at 16.
        ++at;
    }
    return true;
}

class OposprintTest : public ::testing::Test {
protected:
    // The registry file and service settings come first because regsvr and the key written below
    // depend on them. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        dir_ = tree_.Dir();
        tree_.MakeFolder("bin");
        tree_.OwnIpcPrefix();
        tree_.Set("KOV_REGISTRY_FILE", dir_ + "/registry.reg");
        fake_ = std::make_unique<printerctl_test::FakePrintgate>(dir_ + "/fake");
        fake_->SetEnvironment();
        fake_->InstallAsPrintgate(dir_ + "/bin");
        tree_.Set("PRINTERCTL_SERVICE_DIR", dir_ + "/bin");
        tree_.Set("PRINTERCTL_ENDPOINT", fake_->Endpoint());
        tree_.Set("PRINTERCTL_REPLY_TIMEOUT_MS", "20000");

        const ProgramRun reg = RunProgram({REGSVR_PATH, PRINTERCTL_MODULE_PATH}, dir_ + "/regsvr.txt");
        ASSERT_EQ(reg.status, 0) << reg.output;
        namespace r = kov::reg;
        r::HKEY key = nullptr;
        ASSERT_EQ(r::RegCreateKeyEx(r::HKEY_LOCAL_MACHINE, u"SOFTWARE\\OLEforRetail\\ServiceOPOS\\POSPrinter\\Printer1",
                                    0, nullptr, 0, r::KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  r::ERROR_SUCCESS);
        // The unnamed default value holds the ProgID of the service object; UPOSDeviceName holds
        // the device name, so an application opens "Printer1" while the device behind it is TEST1.
        r::RegSetString(key, nullptr, u"KorvaneOPOS.POSPrinterSO");
        r::RegSetString(key, u"UPOSDeviceName", u"TEST1");
        r::RegCloseKey(key);
    }
    void TearDown() override {
        // Ends the fake while the folder it was given still exists; tree_ goes later, with the
        // fixture.
        fake_.reset();
    }
    kov::testing::TempRoot tree_{"oposprint", kov::testing::TempRoot::Layout::Split};
    std::string dir_;
    std::unique_ptr<printerctl_test::FakePrintgate> fake_;
};

TEST_F(OposprintTest, SynchronousRunSendsTheSequenceAndReportsEachResult) {
    const ProgramRun run = RunProgram({OPOSPRINT_PATH, "--text", "Receipt line\n"}, dir_ + "/out.txt");
    EXPECT_EQ(run.status, 0) << run.output;
    for (const char* line : {"Open(\"Printer1\") = 0\n", "ClaimDevice(1000) = 0\n", "DeviceEnabled = TRUE = 0\n",
                             "PrintNormal = 0\n", "PrintBarCode = 0\n", "DeviceEnabled = FALSE = 0\n",
                             "ReleaseDevice = 0\n", "Close = 0\n"}) {
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "in:\n" << run.output;
    }
    // Command 4 is waited for before the list is read, since the child's end alone does not show
    // that the fake has recorded it.
    ASSERT_TRUE(fake_->WaitForCommand(4)) << "Exit after the last Close";
    // Init, Open, Claim, enable, the two prints, disable, release, close, exit.
    EXPECT_TRUE(InOrder(fake_->Commands(), {3, 5, 7, 28, 19, 16, 28, 8, 6, 4}));
    // The order check above already demands a 19, so this loop cannot pass unnoticed for want of a
    // print request.
    for (const auto& r : fake_->Requests()) {
        if (r.params.cmd() == 19) {
            EXPECT_EQ(r.params.buffer(), "Receipt line\n");
        }
    }
}

TEST_F(OposprintTest, AsynchronousOutputCompletesOnTheCreatingThread) {
    const ProgramRun run = RunProgram({OPOSPRINT_PATH, "--async"}, dir_ + "/out.txt");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("AsyncMode = TRUE = 0\n"), std::string::npos) << run.output;
    // The two prints, commands 19 and 16, are expected to get the output numbers 1 and 2, and each
    // must have its own completion event.
    EXPECT_NE(run.output.find("event OutputCompleteEvent OutputID=1 on the creating thread\n"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("event OutputCompleteEvent OutputID=2 on the creating thread\n"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("outputs completed: 2\n"), std::string::npos) << run.output;
    EXPECT_TRUE(InOrder(fake_->Commands(), {39, 19, 16, 8, 6}));
}

TEST_F(OposprintTest, AFailingPrintIsReportedAndTheExitCodeSaysSo) {
    // The scripted reply has to be in place before the child starts. Its error code 114 for
    // command 19 must come back unchanged as the result of PrintNormal.
    fake_->Configure(R"({"replies": {"19": [{"errorCode": 114, "errorText": "paper out"}]}})");
    const ProgramRun run = RunProgram({OPOSPRINT_PATH}, dir_ + "/out.txt");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("PrintNormal = 114\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Close = 0\n"), std::string::npos) << "the run still closes:\n" << run.output;
}

}  // namespace
