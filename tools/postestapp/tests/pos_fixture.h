// Test support of the POS end-to-end tests: a temporary root with every
// folder, registry and port of its own, both control libraries registered,
// the OPOS device entries, postestapp runs read line by line, kovhalctl, and
// the check that no service program or zombie is left.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/folders/testing/temp_root.h"
#include "platform/registry/registry.h"

extern char** environ;

namespace postestapp_test {

// A free TCP port on 127.0.0.1.
inline int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// A program run with its standard output and error on a pipe.
class ChildRun {
public:
    explicit ChildRun(const std::vector<std::string>& args) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[1]);
        out_ = pipeFds[0];
    }
    ~ChildRun() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (out_ >= 0) close(out_);
    }
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;

    // Reads until a line holding text arrives (true) or the program ends or
    // 60 s pass without one (false).
    bool WaitForLine(const std::string& text) {
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            if (output_.find(text) != std::string::npos) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(guard - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
        }
    }
    // Reads to the end and reaps the program; its exit code (-1 when it did
    // not end within 120 s or ended by a signal).
    int Wait() {
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // A quiet second (the drawer's status poll) is no end: read until the
        // output closes.
        while (out_ >= 0 && std::chrono::steady_clock::now() < guard) ReadSome(1000);
        if (pid_ <= 0) return status_;
        int status = 0;
        if (waitpid(pid_, &status, 0) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return status_;
    }
    const std::string& Output() const { return output_; }

private:
    // One read within ms; false at the end of the output or without data in time.
    bool ReadSome(int ms) {
        if (out_ < 0) return false;
        pollfd fd{out_, POLLIN, 0};
        if (poll(&fd, 1, ms) <= 0) return false;
        char chunk[4096];
        const ssize_t got = read(out_, chunk, sizeof chunk);
        if (got <= 0) {
            close(out_);
            out_ = -1;
            return false;
        }
        output_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string output_;
};

// Runs a program to its end; its exit code and output.
inline int RunToEnd(const std::vector<std::string>& args, std::string* output = nullptr) {
    ChildRun run(args);
    const int status = run.Wait();
    if (output != nullptr) *output = run.Output();
    return status;
}

// The processes now running whose command line starts with prefix.
inline std::vector<pid_t> ProcessesRunning(const std::string& prefix) {
    std::vector<pid_t> out;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return out;
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline");
        std::stringstream text;
        text << in.rdbuf();
        std::string line = text.str();
        for (char& c : line) {
            if (c == '\0') c = ' ';
        }
        if (line.rfind(prefix, 0) == 0) out.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    closedir(proc);
    return out;
}

// Zombie children of this process.
inline int OwnZombies() {
    int n = 0;
    const std::string self = std::to_string(getpid());
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string stat;
        std::getline(in, stat);
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state, parent;
        fields >> state >> parent;
        n += state == "Z" && parent == self ? 1 : 0;
    }
    closedir(proc);
    return n;
}

class PosFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tree_.Dir();
        drawerPort_ = FreePort();
        printerPort_ = FreePort();
        tree_.OwnIpcPrefix();
        Set("KOV_REGISTRY_FILE", dir_ + "/registry.reg");
        tree_.SetFolder("KOV_DUMP_DIR", "dumps");
        Set("KOV_LIB_DIR", KOVHAL_DIR);
        Set("DRAWERCTL_SERVICE_DIR", DRAWERHUB_DIR);
        Set("DRAWERCTL_ENDPOINT", "tcp://127.0.0.1:" + std::to_string(drawerPort_));
        Set("DRAWERCTL_REPLY_TIMEOUT_MS", "30000");
        Set("PRINTERCTL_SERVICE_DIR", PRINTGATE_DIR);
        Set("PRINTERCTL_ENDPOINT", "tcp://127.0.0.1:" + std::to_string(printerPort_));
        Set("PRINTERCTL_REPLY_TIMEOUT_MS", "30000");
        std::string output;
        ASSERT_EQ(RunToEnd({REGSVR_PATH, DRAWERCTL_MODULE_PATH}, &output), 0) << output;
        ASSERT_EQ(RunToEnd({REGSVR_PATH, PRINTERCTL_MODULE_PATH}, &output), 0) << output;
        WriteDevice(u"SOFTWARE\\OLEforRetail\\ServiceOPOS\\CashDrawer\\CashDrawer1",
                    u"KorvaneOPOS.POSCashDrawerSO", u"KorvaneCashDrawer1");
        WriteDevice(u"SOFTWARE\\OLEforRetail\\ServiceOPOS\\POSPrinter\\Printer1", u"KorvaneOPOS.POSPrinterSO",
                    u"TEST1");
        ASSERT_EQ(Kovhalctl({"reset"}), 0);
    }
    void TearDown() override {
        // A run that failed half-way may leave a service of this test's ports behind.
        if (!ServicesGone(0)) {
            for (const std::string& prefix : ServicePrefixes()) {
                for (pid_t pid : ProcessesRunning(prefix)) kill(pid, SIGKILL);
            }
        }
    }
    void Set(const std::string& name, const std::string& value) { tree_.Set(name, value); }
    static void WriteDevice(const std::u16string& path, const std::u16string& progId, const std::u16string& upos) {
        namespace reg = kov::reg;
        reg::HKEY key = nullptr;
        ASSERT_EQ(reg::RegCreateKeyEx(reg::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, reg::KEY_ALL_ACCESS,
                                      nullptr, &key, nullptr),
                  reg::ERROR_SUCCESS);
        reg::RegSetString(key, nullptr, progId);
        reg::RegSetString(key, u"UPOSDeviceName", upos);
        reg::RegCloseKey(key);
    }
    static int Kovhalctl(const std::vector<std::string>& args) {
        std::vector<std::string> all{KOVHALCTL_PATH};
        all.insert(all.end(), args.begin(), args.end());
        return RunToEnd(all);
    }
    // The command lines of the services that serve this test's ports.
    std::vector<std::string> ServicePrefixes() const {
        return {std::string(DRAWERHUB_DIR) + "/drawerhub " + std::to_string(drawerPort_) + " ",
                std::string(PRINTGATE_DIR) + "/printgate " + std::to_string(printerPort_) + " "};
    }
    // Waits (up to ms of the clock) until no service of this test's ports runs any more.
    bool ServicesGone(std::int64_t ms = 20000) const {
        for (std::int64_t waited = 0;; waited += 10) {
            bool running = false;
            for (const std::string& prefix : ServicePrefixes()) running |= !ProcessesRunning(prefix).empty();
            if (!running) return true;
            if (waited >= ms) return false;
            kov::ClockSleepMs(10);
        }
    }
    // The drawer's part of a postestapp run: opened, StatusUpdateEvent 1,
    // closed from outside, StatusUpdateEvent 0, released, closed.
    void CloseDrawerWhenOpen(ChildRun& pos) {
        ASSERT_TRUE(pos.WaitForLine("drawer event StatusUpdateEvent Data=1 on the creating thread\n")) << pos.Output();
        ASSERT_TRUE(pos.WaitForLine("drawer is open: close it to go on\n")) << pos.Output();
        ASSERT_EQ(Kovhalctl({"drawer", "0", "closed"}), 0);
    }
    static void ExpectDrawerTranscript(const std::string& output) {
        std::size_t at = 0;
        for (const char* line :
             {"drawer Open(\"CashDrawer1\") = 0\n", "drawer ClaimDevice(1000) = 0\n",
              "drawer DeviceEnabled = TRUE = 0\n", "drawer OpenDrawer = 0\n",
              "drawer event StatusUpdateEvent Data=1 on the creating thread\n",
              "drawer event StatusUpdateEvent Data=0 on the creating thread\n", "drawer ReleaseDevice = 0\n",
              "drawer Close = 0\n", "postestapp succeeded\n"}) {
            const std::size_t found = output.find(line, at);
            EXPECT_NE(found, std::string::npos) << "missing, in order: " << line << "in:\n" << output;
            if (found != std::string::npos) at = found;
        }
    }

    kov::testing::TempRoot tree_{"postest", kov::testing::TempRoot::Layout::Split};
    std::string dir_;
    int drawerPort_ = 0;
    int printerPort_ = 0;
};

}  // namespace postestapp_test
