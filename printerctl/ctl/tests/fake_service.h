// Test support: what the fake service objects of printerctl_fake_so record,
// shared between the test and the module (found with dlsym "FakeServiceRecordGet").
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "oposkit/testing/fake_service_kit.h"
#include "platform/com/interfaces.h"

namespace printerctl_test {

struct FakeServiceRecord : opos_test::FakeCallLog {
    std::condition_variable changed;  // workerEnded became true
    kov::com::IDispatch* control = nullptr;  // from the last OpenService, not referenced
    std::int32_t errorResponse = -1;  // what the last worker's Error event answered
    bool workerEnded = false;

    void Clear() {
        std::lock_guard<std::mutex> guard(lock);
        calls.clear();
        control = nullptr;
        errorResponse = -1;
        workerEnded = false;
    }
};

}  // namespace printerctl_test
