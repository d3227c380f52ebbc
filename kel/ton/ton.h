// TON (base 3500): numbered beep patterns, played by the hardware beeper of
// kovhal when it offers one that works, otherwise by the platform beep.
#pragma once

#include <cstdint>

#include "kel/base/kel_types.h"

constexpr KelErr TON_ERR_NOT_STARTED = 3504;  // stop without start
constexpr KelErr TON_ERR_KIND = 3506;         // pattern kind not playable on the platform beep
constexpr KelErr TON_ERR_INDEX = 3507;        // pattern index outside 0..18
constexpr KelErr TON_ERR_HAL = 3591;          // the hardware beeper reported a failure

constexpr int TON_PATTERN_COUNT = 19;

// One beep pattern: kind 1 = one tone of count x 50 ms; kind 2 = count steps
// alternating 50 ms tone and 50 ms pause; other kinds only on the hardware beeper.
struct TonPattern {
    std::uint8_t kind;
    std::uint8_t count;
};

// Starts the manager (also done by the first TonBeep); always 0.
KelErr TonInit();
// Stops the manager; 3504 when not started.
KelErr TonExit();
// Plays pattern index 0..18 and returns when it has finished: on kovhal's
// beeper when it answered its probe at start, else as 2000 Hz tones on the
// platform beep (kinds 1 and 2 only; others give 3506).
KelErr TonBeep(int index);
