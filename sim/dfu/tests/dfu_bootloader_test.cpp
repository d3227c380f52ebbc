// The DFU engine on its own: what comes after leaving DFU mode, and a
// restart that keeps the flash.
#include "sim/dfu/dfu_bootloader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using kov::sim::DfuBootloader;
using Bytes = std::vector<std::uint8_t>;

struct Engine {
    std::vector<std::string> log;
    DfuBootloader dfu{log};
    DfuBootloader::Next next = DfuBootloader::Next::Stay;
    int Ioctl(std::uint32_t code, const Bytes& in = {}) {
        std::size_t returned = 0;
        return dfu.Ioctl(code, in, {}, &returned, &next);
    }
    std::uint8_t State() {
        std::uint8_t status[6] = {};
        std::size_t returned = 0;
        EXPECT_EQ(dfu.Ioctl(0x2200DC, {}, status, &returned, &next), 0);
        EXPECT_EQ(returned, 6u);
        return status[4];
    }
};

TEST(DfuBootloader, LeavingStartsAMarkedApplicationElseTheBootloaderRestartsWithItsFlash) {
    Engine e;
    e.dfu.Reset(false);
    // Leaving without the marker: dfuMANIFEST, then the bootloader again.
    ASSERT_EQ(e.Ioctl(0x2200D0), 0);
    EXPECT_EQ(e.State(), 7);
    EXPECT_EQ(e.next, DfuBootloader::Next::RestartBootloader);
    EXPECT_EQ(e.log.back(), "stay");
    // Until the restart nothing is taken; afterwards the bootloader is idle
    // and writes land in the flash it kept.
    e.dfu.Restart();
    EXPECT_EQ(e.State(), 2);
    ASSERT_EQ(e.Ioctl(0x2200D0, {0x21, 0x00, 0x7C, 0x00, 0x08}), 0);
    EXPECT_EQ(e.State(), 4);
    EXPECT_EQ(e.State(), 5);
    ASSERT_EQ(e.Ioctl(0x2200D4, {0xA5, 0x5A}), 0);
    EXPECT_EQ(e.State(), 4);
    EXPECT_EQ(e.State(), 5);
    const std::size_t marker = kov::sim::kDfuMarkerAddress - kov::sim::kDfuFlashBase;
    e.dfu.Restart();
    EXPECT_EQ(e.dfu.flash[marker] | e.dfu.flash[marker + 1] << 8, kov::sim::kDfuAppMarker);
    ASSERT_EQ(e.Ioctl(0x2200D0), 0);
    EXPECT_EQ(e.State(), 7);
    EXPECT_EQ(e.next, DfuBootloader::Next::StartApplication);
    EXPECT_EQ(e.log.back(), "leave");
    EXPECT_EQ(e.Ioctl(0x2200FF), ENOTTY);
}

}  // namespace
