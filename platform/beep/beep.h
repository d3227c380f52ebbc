// The platform beep: plays one tone of a frequency and a duration. There is no
// speaker to drive here, so the beep records the tone (for tests and
// diagnostics), lets its duration pass on the system clock, and rings the
// terminal bell only when the variable KOV_BEEP_BELL is "1".
#pragma once

#include <cstdint>
#include <vector>

namespace kov {

struct BeepTone {
    int frequencyHz;
    int durationMs;
    std::int64_t startMs;  // ClockMonotonicMs() when the tone began
};

// Plays one tone and returns when it has ended. A negative duration counts as 0.
void Beep(int frequencyHz, int durationMs);

// The last tones played in this process, oldest first (at most kBeepLogSize).
constexpr std::size_t kBeepLogSize = 256;
std::vector<BeepTone> BeepLogGet();
void BeepLogClear();

}  // namespace kov
