// Exports called while the engine is not started fail and never pretend
// success; the exports that need no engine answer as they always do.
#include <gtest/gtest.h>
#include <time.h>

#include <vector>

#include "printcore/engine/printcore_exports.h"

namespace {

TEST(PrintcoreExportsBeforeInit, FailAndNeverLeaveAFlagOutputTrue) {
    uint32_t handle = 1;
    CQnString text;
    bool enabled = true, claimed = true;
    EXPECT_NE(PrintcoreGetDeviceEnabled(&handle, enabled, text), 0);
    EXPECT_NE(PrintcoreGetClaimed(&handle, claimed, text), 0);
    EXPECT_FALSE(enabled);
    EXPECT_FALSE(claimed);
}

TEST(PrintcoreEnumPrinters, WithoutPrintersZeroesTheBufferAndListsNone) {
    std::vector<uint8_t> buffer(130, 0xAA);
    EXPECT_EQ(PrintcoreEnumPrinters(buffer.data(), static_cast<uint32_t>(buffer.size())), 0);
    for (uint8_t b : buffer) ASSERT_EQ(b, 0);
}

TEST(PrintcoreGetMsSinceBoot, FollowsTheBootClock) {
    timespec before{}, after{};
    clock_gettime(CLOCK_BOOTTIME, &before);
    const uint64_t ms = PrintcoreGetMsSinceBoot();
    clock_gettime(CLOCK_BOOTTIME, &after);
    const uint64_t lo = static_cast<uint64_t>(before.tv_sec) * 1000 + before.tv_nsec / 1000000;
    const uint64_t hi = static_cast<uint64_t>(after.tv_sec) * 1000 + after.tv_nsec / 1000000;
    EXPECT_GE(ms, lo);
    EXPECT_LE(ms, hi);
}

}  // namespace
