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
#include "platform/folders/testing/temp_root.h"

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
        tree_.OwnIpcPrefix("dh" + std::to_string(getpid()));
        tree_.Set("KOV_KOVHAL_STATE", tree_.Path("kovhal.state"));
    }
    // The temporary directory (KOV_ROOT is its "root", KOV_RUNTIME_ROOT its "run").
    const std::string& Root() const { return tree_.Dir(); }

private:
    kov::testing::TempRoot tree_{"drawerhub-test-", kov::testing::TempRoot::Layout::Split};
};

}  // namespace drawerhub_test
