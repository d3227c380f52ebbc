// Shared set-up of the tests of the R5, GeBE and Bixolon back-ends and the
// cash-drawer gateway: every folder in a temporary directory, the printer
// log in it, a clock whose sleeps take no time, and bounded waits for what
// other threads do.
#pragma once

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

namespace kov::backend_test {

inline std::string FileRead(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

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

// Every folder in a temporary directory (also KOV_LIB_DIR when given), the
// printer log at level 0xFF in "printer.log" there, the instant-sleep clock.
class BackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kov_backend_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("KOV_ROOT", dir_.c_str(), 1);
        setenv("KOV_RUNTIME_ROOT", dir_.c_str(), 1);
        setenv("KOV_IPC_PREFIX", ("bk" + std::to_string(getpid())).c_str(), 1);
        setenv("KOV_FIRMWARE_DIR", (dir_ + "/fw").c_str(), 1);
        for (const char* v : {"KOV_LOG_DIR", "KOV_STORECARD_DIR", "KOV_DUMP_DIR", "KOV_RUNTIME_DIR", "KOV_IPC_GROUP"})
            unsetenv(v);
        for (const char* sub : {"/log", "/storecard", "/fw", "/dumps"}) std::filesystem::create_directories(dir_ + sub);
        logPath_ = dir_ + "/log/printer.log";
        ASSERT_EQ(KovLinePrnTraceFileSet("printer.log"), 0);
        KovLinePrnTraceLevelSet(0xFE);
        KovLinePrnBmpPathSet(nullptr);
        usb::UsbRegistry::Instance().Clear();
        ClockSet(&clock_);
    }
    void TearDown() override {
        ClockSet(nullptr);
        KovLinePrnTraceFileSet(nullptr);
        KovLinePrnTraceLevelSet(0);
        KovLinePrnBmpPathSet(nullptr);
        usb::UsbRegistry::Instance().Clear();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string Log() const { return FileRead(logPath_); }
    bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

    InstantSleepClock clock_;
    std::string dir_;
    std::string logPath_;
};

}  // namespace kov::backend_test
