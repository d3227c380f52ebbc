// Test environment of the shared-services tests: a name prefix and folders of
// the test's own, and the test host program of the multi-process tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/ipc.h"
#include "quarn/proc/proc_trace_hook.h"
#include "quarn/proc/tests/proc_test_root.h"
#include "quarn/qn_namespace.h"

extern char** environ;

namespace proc_start_test {

// Per test: KOV_IPC_PREFIX, KOV_ROOT and KOV_RUNTIME_ROOT of its own (the
// runtime folder exists), the trace lines captured; nothing left at the end.
class SharedServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        proc_test_root::Enter("pst", &tree_, &prefix_, &root_);
        lines_.clear();
        current_ = this;
        ProcTraceHookSet(&SharedServicesTest::Capture, nullptr);
    }
    void TearDown() override {
        ProcTraceHookSet(nullptr, nullptr);
        current_ = nullptr;
        for (pid_t pid : hosts_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        EXPECT_EQ(kov::ipc::IpcCount(prefix_), 0) << "objects left under " << prefix_;
        kov::ipc::IpcRemoveAll(prefix_);
        tree_.reset();
    }
    static void Capture(std::uint32_t, int, int, const char* text, void*) {
        if (current_) current_->lines_.push_back(text);
    }
    bool Traced(const std::string& start) const {
        for (const std::string& l : lines_) {
            if (l.rfind(start, 0) == 0) return true;
        }
        return false;
    }

    // A running test host: commands in its arguments, answers on a pipe.
    struct Host {
        pid_t pid = -1;
        FILE* out = nullptr;  // its answers
        int in = -1;          // its standard input ("wait" goes on at each line)
        std::string Line() {
            char buf[256];
            if (!out || !std::fgets(buf, sizeof buf, out)) return "<eof>";
            std::string s(buf);
            if (!s.empty() && s.back() == '\n') s.pop_back();
            return s;
        }
        void Go() { (void)!write(in, "go\n", 3); }
    };

    Host Spawn(const std::vector<std::string>& commands) {
        int toHost[2];
        int fromHost[2];
        Host h;
        if (pipe(toHost) != 0 || pipe(fromHost) != 0) return h;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toHost[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromHost[1], 1);
        posix_spawn_file_actions_addclose(&actions, toHost[1]);
        posix_spawn_file_actions_addclose(&actions, fromHost[0]);
        std::vector<std::string> args{PROC_TEST_HOST};
        args.insert(args.end(), commands.begin(), commands.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&h.pid, PROC_TEST_HOST, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(toHost[0]);
        close(fromHost[1]);
        if (rc != 0) {
            h.pid = -1;
            close(toHost[1]);
            close(fromHost[0]);
            return h;
        }
        hosts_.push_back(h.pid);
        h.in = toHost[1];
        h.out = fdopen(fromHost[0], "r");
        return h;
    }
    // Ends a host (SIGKILL when kill is set) and returns its exit code or 128 + signal.
    int Finish(Host& h, bool killIt) {
        if (h.pid < 0) return -1;
        if (killIt) kill(h.pid, SIGKILL);
        int status = 0;
        waitpid(h.pid, &status, 0);
        std::erase(hosts_, h.pid);
        h.pid = -1;
        if (h.out) fclose(h.out);
        if (h.in >= 0) close(h.in);
        h.out = nullptr;
        h.in = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }

    std::optional<kov::testing::TempRoot> tree_;
    std::string prefix_;
    std::filesystem::path root_;
    std::vector<std::string> lines_;
    std::vector<pid_t> hosts_;
    static inline SharedServicesTest* current_ = nullptr;
};

}  // namespace proc_start_test
