// The millisecond clock of the printgate build: time since the system
// started, suspended time included (CLOCK_BOOTTIME).
#include <time.h>

#include "printcore/engine/printcore_exports.h"

uint64_t PrintcoreGetMsSinceBoot() {
    timespec now{};
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1'000'000u;
}
