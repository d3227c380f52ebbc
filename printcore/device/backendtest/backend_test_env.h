// Shared set-up of the tests of the R5, GeBE and Bixolon back-ends and the
// cash-drawer gateway: every folder in a temporary directory, the printer
// log in it, a clock whose sleeps take no time, bounded waits for what
// other threads do, one printer opened through the library, and the control
// functions of a simulator library.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>

#include "platform/clock/clock.h"
#include "printcore/device/backendtest/instant_sleep_clock.h"
#include "platform/usb/usb.h"
#include "printcore/device/kovlineprn.h"
#include "printcore/device/prnlog.h"
#include "printcore/device/testing/kovlineprn_testing.h"
#include "printcore/device/tests/device_test_env.h"

namespace kov::backend_test {

using devtest::FileRead;

// Polls a condition that another thread makes true: at most limitMs, in 1 ms
// slices of real time (a bounded wait, not a pause of the code under test).
template <class Pred>
bool WaitUntil(Pred pred, int limitMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The device tests' folders and printer log (devtest::DeviceTest) with the
// instant-sleep clock.
class BackendTest : public devtest::DeviceTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DeviceTest::SetUp());
        ClockSet(&clock_);
    }
    void TearDown() override {
        ClockSet(nullptr);
        DeviceTest::TearDown();
    }
    bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

    InstantSleepClock clock_;
};

// A back-end test with one printer opened through the library; it is
// closed at the end unless the test closed it.
class PrinterTest : public BackendTest {
protected:
    void TearDown() override {
        ClosePrinter();
        BackendTest::TearDown();
    }
    void OpenPrinter(int printerId) {
        handle_ = KovLinePrnOpen(printerId);
        ASSERT_NE(handle_, 0) << Log();
    }
    void ClosePrinter() {
        if (handle_ != 0) KovLinePrnClose(handle_);
        handle_ = 0;
    }
    KovLinePrnPrinter& Rec() { return *kov::lineprn_test::RecordGet(handle_); }
    // A worker command with its first and fifth argument.
    int Command(int command, std::intptr_t a1 = 0, std::intptr_t a5 = 0) {
        return kov::lineprn_test::RunWorkerCommand(handle_, command, a1, 0, 0, 0, a5);
    }
    int handle_ = 0;
};

// A simulator library opened by the test itself: its control functions by
// name; the test's handle keeps the library loaded while the back-end
// frees its own.
struct SimLibrary {
    void* lib = nullptr;
    void Open(const char* path) {
        lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
    }
    template <class Fn>
    void Get(const char* name, Fn* fn) {
        *fn = reinterpret_cast<Fn>(dlsym(lib, name));
        ASSERT_NE(*fn, nullptr) << name;
    }
    void Close() {
        if (lib != nullptr) dlclose(lib);
        lib = nullptr;
    }
};

}  // namespace kov::backend_test
