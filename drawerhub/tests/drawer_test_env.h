// Shared set-up of the drawer tests: every folder in a temporary directory,
// the simulated hardware library's state file there, libkovhal.so found in
// its build folder, and a test clock that records each sleep.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock/clock.h"

namespace drawerhub_test {

// A manual clock that records every sleep (ms) and runs a hook after each.
class RecordingClock : public kov::ManualClock {
public:
    void SleepNs(std::int64_t ns) override {
        kov::ManualClock::SleepNs(ns);
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> guard(lock_);
            sleepsMs_.push_back(ns / 1'000'000);
            hook = afterSleep_;
        }
        if (hook) hook();
    }
    std::vector<std::int64_t> SleepsMs() {
        std::lock_guard<std::mutex> guard(lock_);
        return sleepsMs_;
    }
    void ClearSleeps() {
        std::lock_guard<std::mutex> guard(lock_);
        sleepsMs_.clear();
    }
    void AfterSleep(std::function<void()> hook) {
        std::lock_guard<std::mutex> guard(lock_);
        afterSleep_ = std::move(hook);
    }

private:
    std::mutex lock_;
    std::vector<std::int64_t> sleepsMs_;
    std::function<void()> afterSleep_;
};

// Points KOV_ROOT, KOV_RUNTIME_ROOT, KOV_IPC_PREFIX and the hardware
// library's state file at a fresh temporary directory, removed at the end.
class TempEnvironment {
public:
    TempEnvironment() {
        std::string pattern = (std::filesystem::temp_directory_path() / "drawerhub-test-XXXXXX").string();
        root_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
        setenv("KOV_ROOT", (root_ + "/root").c_str(), 1);
        setenv("KOV_RUNTIME_ROOT", (root_ + "/run").c_str(), 1);
        setenv("KOV_IPC_PREFIX", ("dh" + std::to_string(getpid())).c_str(), 1);
        setenv("KOV_KOVHAL_STATE", (root_ + "/kovhal.state").c_str(), 1);
    }
    ~TempEnvironment() {
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }
    const std::string& Root() const { return root_; }

private:
    std::string root_;
};

}  // namespace drawerhub_test
