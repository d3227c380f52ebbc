// The state of the simulated hardware-abstraction library, held in a small
// state file so that the library, tests and a second process (kovhalctl) see
// the same drawers, power-fail status, version text and beep log.
//
// The file is $KOV_KOVHAL_STATE (an absolute path), else
// "<runtime folder>/kovhal.state". Every
// access locks the file (flock) for one read-modify-write. When the file
// cannot be opened the state lives in the process only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kovhal_sim {

// Bits of State::failMask: the named function returns 1 while its bit is set.
enum FailBit : std::uint32_t {
    FAIL_VERSION = 1u << 0,
    FAIL_DATETIME = 1u << 1,
    FAIL_POWERFAIL = 1u << 2,
    FAIL_SRAM = 1u << 3,
    FAIL_BEEP = 1u << 5,
    FAIL_HWFLAG = 1u << 6,
    FAIL_CAS_STATE = 1u << 9,
};

// Names of the fail bits for the control tool ("beep" -> FAIL_BEEP); 0 for an unknown name.
std::uint32_t FailBitByName(const std::string& name);

struct Drawer {
    bool open = false;         // what KovHalCasState reports
    bool solenoid = false;     // between KovHalCasOn and KovHalCasOff
    bool opensOnPulse = true;  // false: a jammed drawer that stays closed
    std::uint32_t onCount = 0;
    std::uint32_t offCount = 0;
    std::uint32_t stateReads = 0;
};

struct Beep {
    std::uint8_t kind;
    std::uint8_t count;
    bool operator==(const Beep&) const = default;
};

constexpr std::size_t kBeepLogSize = 64;     // the last 64 beeps are kept
constexpr std::size_t kVersionTextMax = 79;  // the text field holds 80 bytes with its NUL

struct State {
    std::uint32_t failMask = 0;
    std::int32_t dateTimeOffset = 0;
    std::uint32_t powerFail = 0;
    std::int32_t hwFlag = 0;
    std::uint32_t versionMajor = 1;
    std::uint32_t versionMinor = 0;
    std::string versionText = "KOVHAL-SIM 1.00";
    Drawer drawers[2];
    std::uint32_t beepTotal = 0;  // beeps ever logged
    std::vector<Beep> beeps;      // the last kBeepLogSize, oldest first
};

// The state file's path.
std::string StatePath();

// The current state (the defaults when the file is new, empty or damaged).
State StateRead();
// Reads, changes and writes the state under the file lock; false when it
// could not be written back (the change then holds in this process only).
bool StateUpdate(const std::function<void(State&)>& change);
// Back to the defaults.
bool StateReset();

// The file image (512 bytes, little-endian) and back; Decode gives false for
// an image of another size or without the marks (the state is then the defaults).
constexpr std::size_t kImageSize = 512;
std::vector<std::uint8_t> Encode(const State& state);
bool Decode(const std::uint8_t* image, std::size_t size, State* state);

}  // namespace kovhal_sim
