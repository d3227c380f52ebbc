// The exported functions of libkovhal.so, the simulated hardware-abstraction
// library of the point-of-sale hardware. Callers load the library by absolute
// path and look the functions up by name; every function returns 0 on success.
#pragma once

#include <cstdint>

// The version record that KovHalVersionGet fills (92 bytes).
constexpr int KOVHAL_VERSION_RECORD_SIZE = 92;
constexpr int KOVHAL_VERSION_TEXT_OFFSET = 12;  // the text field runs to the end of the record
constexpr int KOVHAL_VERSION_TEXT_SIZE = KOVHAL_VERSION_RECORD_SIZE - KOVHAL_VERSION_TEXT_OFFSET;

// Drawer ports 0 and 1.
constexpr int KOVHAL_DRAWER_PORTS = 2;

extern "C" {
// Fills the record: bytes 0..3 the record size (92), 4..7 major, 8..11 minor
// version (little-endian), 12..91 the version text (NUL-padded).
int KovHalVersionGet(std::uint8_t* record);
int KovHalDateTimeOffsetGet(std::int32_t* offset);
// Nonzero status: a power failure is in progress.
int KovHalPowerfailStatusGet(std::uint32_t* status);
// The simulated hardware has no battery-backed memory: flag 0.
int KovHalSramAvailable(std::uint32_t* flag);
// No battery-backed memory: fails (1) and gives zeros.
int KovHalSramInfoGet(std::uint32_t* value1, std::uint32_t* value2, std::uint32_t* size);
// Records the pattern (kind, count) in the beep log; a probe (0, 0) is logged too.
int KovHalBeep(std::uint8_t kind, std::uint8_t count);
int KovHalHwFlagGet(int* flag);
// Drawer solenoid on and off; a drawer set to open on a pulse opens at "on".
int KovHalCasOn(int port);
int KovHalCasOff(int port);
// 0 and the state (1 open, 0 closed); nonzero for a bad port or an injected fault.
int KovHalCasState(int port, int* state);
}
