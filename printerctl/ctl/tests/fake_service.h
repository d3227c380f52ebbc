// Test support: what the fake service objects of printerctl_fake_so record,
// shared between the test and the module (found with dlsym "FakeServiceRecordGet").
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/interfaces.h"

namespace printerctl_test {

struct FakeServiceRecord {
    std::mutex lock;
    std::condition_variable changed;  // workerEnded became true
    std::vector<std::string> calls;  // "PrintNormal(2,abc)", "GetPropertyNumber(8)", ...
    kov::com::IDispatch* control = nullptr;  // from the last OpenService, not referenced
    std::int32_t errorResponse = -1;  // what the last worker's Error event answered
    bool workerEnded = false;

    void Add(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(lock);
        calls.clear();
        control = nullptr;
        errorResponse = -1;
        workerEnded = false;
    }
};

using FakeServiceRecordFunction = FakeServiceRecord* (*)();

}  // namespace printerctl_test
