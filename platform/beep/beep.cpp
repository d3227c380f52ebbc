/*
 * Logs each tone in a process-wide deque under one mutex, then rings the bell if wanted and sleeps
 * on the installed clock; reading and clearing the log take the same mutex.
 */
#include "platform/beep/beep.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/clock/clock.h"

namespace kov {

namespace beep_detail {
std::mutex g_lock;
std::deque<BeepTone> g_log;

inline bool BellWanted() {
    const char* value = std::getenv("KOV_BEEP_BELL");
    return value != nullptr && std::strcmp(value, "1") == 0;
}
}  // namespace beep_detail

void Beep(int frequencyHz, int durationMs) {
    if (durationMs < 0) durationMs = 0;
    {
        std::lock_guard<std::mutex> guard(beep_detail::g_lock);
        beep_detail::g_log.push_back({frequencyHz, durationMs, ClockMonotonicMs()});
        // One push is undone by at most one pop, so the 257th tone drops the first.
        if (beep_detail::g_log.size() > kBeepLogSize) beep_detail::g_log.pop_front();
    }
    if (beep_detail::BellWanted() && isatty(STDERR_FILENO)) {
        ssize_t ignored = write(STDERR_FILENO, "\a", 1);
        (void)ignored;
    }
    // The sleep comes after the lock is released, so other threads can log or read tones while
    // this one lasts.
    ClockSleepMs(durationMs);
}

std::vector<BeepTone> BeepLogGet() {
    std::lock_guard<std::mutex> guard(beep_detail::g_lock);
    return {beep_detail::g_log.begin(), beep_detail::g_log.end()};
}

void BeepLogClear() {
    std::lock_guard<std::mutex> guard(beep_detail::g_lock);
    beep_detail::g_log.clear();
}

}  // namespace kov
