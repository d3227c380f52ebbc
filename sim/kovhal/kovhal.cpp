// libkovhal.so: the exported functions of the simulated hardware-abstraction
// library, each one read-modify-write of the shared state file.
#include "sim/kovhal/kovhal.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes/bytes.h"
#include "sim/kovhal/kovhal_state.h"

// Keeps these functions in the library's export table even when the build hides symbols by
// default.
#define KOVHAL_EXPORT __attribute__((visibility("default")))

namespace kovhal_export_detail {

using kov::bytes::StoreLe32;

inline bool Fails(const kovhal_sim::State& state, std::uint32_t bit) { return (state.failMask & bit) != 0; }

// Must hold before a port is used as an index into state.drawers.
inline bool ValidPort(int port) { return port >= 0 && port < KOVHAL_DRAWER_PORTS; }

}  // namespace kovhal_export_detail

extern "C" {

// Fills the caller's record, which must have room for KOVHAL_VERSION_RECORD_SIZE bytes. The result
// is 2 for a null pointer, 1 for a simulated failure and 0 for success; on failure the record
// stays untouched.
KOVHAL_EXPORT int KovHalVersionGet(std::uint8_t* record) {
    using namespace kovhal_export_detail;
    if (record == nullptr) return 2;
    kovhal_sim::State state = kovhal_sim::StateRead();
    if (Fails(state, kovhal_sim::FAIL_VERSION)) return 1;
    std::memset(record, 0, KOVHAL_VERSION_RECORD_SIZE);
    StoreLe32(record, KOVHAL_VERSION_RECORD_SIZE);
    StoreLe32(record + 4, state.versionMajor);
    StoreLe32(record + 8, state.versionMinor);
    // Cuts the text to one byte less than its field, so the zero from memset stays as its
    // terminator.
    std::size_t len = std::min<std::size_t>(state.versionText.size(), KOVHAL_VERSION_TEXT_SIZE - 1);
    std::memcpy(record + KOVHAL_VERSION_TEXT_OFFSET, state.versionText.data(), len);
    return 0;
}

KOVHAL_EXPORT int KovHalDateTimeOffsetGet(std::int32_t* offset) {
    if (offset == nullptr) return 2;
    kovhal_sim::State state = kovhal_sim::StateRead();
    if (kovhal_export_detail::Fails(state, kovhal_sim::FAIL_DATETIME)) return 1;
    *offset = state.dateTimeOffset;
    return 0;
}

KOVHAL_EXPORT int KovHalPowerfailStatusGet(std::uint32_t* status) {
    if (status == nullptr) return 2;
    kovhal_sim::State state = kovhal_sim::StateRead();
    if (kovhal_export_detail::Fails(state, kovhal_sim::FAIL_POWERFAIL)) return 1;
    *status = state.powerFail;
    return 0;
}

// On success the flag is 0 whatever the state holds; only the failure bit is taken from it.
KOVHAL_EXPORT int KovHalSramAvailable(std::uint32_t* flag) {
    if (flag == nullptr) return 2;
    kovhal_sim::State state = kovhal_sim::StateRead();
    if (kovhal_export_detail::Fails(state, kovhal_sim::FAIL_SRAM)) return 1;
    *flag = 0;
    return 0;
}

// Fails on each call, after clearing the outputs that were passed; null pointers are skipped.
KOVHAL_EXPORT int KovHalSramInfoGet(std::uint32_t* value1, std::uint32_t* value2, std::uint32_t* size) {
    if (value1 != nullptr) *value1 = 0;
    if (value2 != nullptr) *value2 = 0;
    if (size != nullptr) *size = 0;
    return 1;
}

// The failure bit is tested inside the update, so the decision and the change use the same state.
// A failed beep is not recorded.
KOVHAL_EXPORT int KovHalBeep(std::uint8_t kind, std::uint8_t count) {
    int result = 0;
    kovhal_sim::StateUpdate([&](kovhal_sim::State& state) {
        if (kovhal_export_detail::Fails(state, kovhal_sim::FAIL_BEEP)) {
            result = 1;
            return;
        }
        state.beeps.push_back({kind, count});
        ++state.beepTotal;
    });
    return result;
}

KOVHAL_EXPORT int KovHalHwFlagGet(int* flag) {
    if (flag == nullptr) return 2;
    kovhal_sim::State state = kovhal_sim::StateRead();
    if (kovhal_export_detail::Fails(state, kovhal_sim::FAIL_HWFLAG)) return 1;
    *flag = state.hwFlag;
    return 0;
}

// The drawer opens only if opensOnPulse is set. A repeated call counts again even when the
// solenoid is already on.
KOVHAL_EXPORT int KovHalCasOn(int port) {
    if (!kovhal_export_detail::ValidPort(port)) return 2;
    kovhal_sim::StateUpdate([port](kovhal_sim::State& state) {
        kovhal_sim::Drawer& drawer = state.drawers[port];
        drawer.solenoid = true;
        ++drawer.onCount;
        if (drawer.opensOnPulse) drawer.open = true;
    });
    return 0;
}

// Releases the solenoid but leaves open as it is, so an opened drawer stays open.
KOVHAL_EXPORT int KovHalCasOff(int port) {
    if (!kovhal_export_detail::ValidPort(port)) return 2;
    kovhal_sim::StateUpdate([port](kovhal_sim::State& state) {
        kovhal_sim::Drawer& drawer = state.drawers[port];
        drawer.solenoid = false;
        ++drawer.offCount;
    });
    return 0;
}

// Uses an update although it reports a value, because it counts the reads. The count rises before
// the failure test, so failed reads are included, and open is then not written.
KOVHAL_EXPORT int KovHalCasState(int port, int* open) {
    if (!kovhal_export_detail::ValidPort(port) || open == nullptr) return 2;
    int result = 0;
    kovhal_sim::StateUpdate([&](kovhal_sim::State& state) {
        kovhal_sim::Drawer& drawer = state.drawers[port];
        ++drawer.stateReads;
        if (kovhal_export_detail::Fails(state, kovhal_sim::FAIL_CAS_STATE)) {
            result = 1;
            return;
        }
        *open = drawer.open ? 1 : 0;
    });
    return result;
}

}  // extern "C"

#undef KOVHAL_EXPORT
