// Test support: what the fake cash-drawer service objects of
// drawerctl_fake_so record and answer, shared between the test and the
// module (found with dlsym "FakeDrawerServiceRecordGet").
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "oposkit/testing/fake_service_kit.h"
#include "platform/com/interfaces.h"

namespace drawerctl_test {

struct FakeDrawerServiceRecord : opos_test::FakeCallLog {
    kov::com::IDispatch* control = nullptr;  // from the last OpenService, not referenced
    std::int32_t methodResult = 0;           // what the methods answer in pRC
    std::int32_t resultCode = 0;             // what GetPropertyNumber(6) answers
    std::string debugIniFile;
    bool failNumbers = false;  // GetPropertyNumber fails (DISP_E_EXCEPTION)
    bool failMethods = false;  // OpenDrawer and CheckHealth fail (DISP_E_EXCEPTION)

    void Clear() {
        std::lock_guard<std::mutex> guard(lock);
        calls.clear();
        control = nullptr;
        methodResult = 0;
        resultCode = 0;
        debugIniFile.clear();
        failNumbers = false;
        failMethods = false;
    }
};

// The fake classes, by the last byte of their class id {5C0D0000-0000-4000-8000-0000000000NN}.
enum FakeKind : std::uint8_t {
    kFakeFull = 1,          // release 1.13, every method
    kFakeMinor7NoReset = 2,  // release 1.7 without ResetStatistics
    kFakeMinor8NoReset = 3,  // release 1.8 without ResetStatistics
    kFakeV2 = 4,            // release 2.0
    kFakeFew = 5,           // only the first 12 methods
    kFakeAliases = 6,       // "Claim", "Close" and "Release"
    kFakeOpenFails = 7,     // OpenService answers 111
    kFakeOpenFailsWithResult = 8,  // ... and has GetOpenResult (333)
    kFakeMinor1 = 9,        // release 1.1, every method
};
constexpr FakeKind kAllFakes[] = {kFakeFull, kFakeMinor7NoReset, kFakeMinor8NoReset, kFakeV2, kFakeFew,
                                  kFakeAliases, kFakeOpenFails, kFakeOpenFailsWithResult, kFakeMinor1};

inline kov::com::CLSID FakeClass(FakeKind kind) {
    return {0x5C0D0000, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, kind}};
}

}  // namespace drawerctl_test
