/*
 * Runs firmware downloads against the simulated R5 printer and checks both what reached its flash
 * and what was never sent. Each test writes a made-up firmware file into the fixture's folder,
 * starts the download through the library, or lets the open start it, and then reads the
 * simulator's bootloader log, flash and received commands. The second fixture starts the simulator
 * in its bootloader, which takes the path without a switch command. The last test leaves the
 * library out and talks to the bootloader directly.
 */
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "printcore/device/prndl/cortexm3.h"
#include "printcore/device/r5/kovr5.h"
#include "printcore/device/r5/tests/r5_test_env.h"

namespace {

using r5test::R5Test;

// A firmware file of the maker's format: "prusbprg", two version digits,
// the type as the third word of the 256-byte header, then the image.
std::vector<std::uint8_t> FirmwareFile(const char* digits, const char* type, std::size_t imageSize) {
    std::string header = std::string("prusbprg") + digits + " R5-FW " + type + " ";
    // Blanks fill the header to its fixed size, so the image starts at byte 256 whatever the
    // length of the type.
    header.resize(256, ' ');
    std::vector<std::uint8_t> file(header.begin(), header.end());
    // The bytes run 3, 20, 37 and so on, wrapping at 256 (index 15 gives 258, stored as 2).
    // Neighbours differ, so an image written one byte off would not compare equal.
    for (std::size_t i = 0; i < imageSize; ++i) file.push_back(static_cast<std::uint8_t>(i * 17 + 3));
    return file;
}

class R5DownloadTest : public R5Test {
protected:
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a download reads it. A second call replaces the former content.
    void FileWrite(const std::vector<std::uint8_t>& bytes) {
        std::ofstream(dir_ + "/fw/prusbprg_r5.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    bool Logged(const std::string& entry) {
        // Entries are compared whole, so an erase must be given with its full address.
        const auto log = sim_->BootloaderLog();
        return std::find(log.begin(), log.end(), entry) != log.end();
    }
};

TEST_F(R5DownloadTest, RoundTripThroughTheBootloader) {
    const auto file = FirmwareFile("08", "r5", 23000);
    FileWrite(file);
    ASSERT_NO_FATAL_FAILURE(Open());
    KovLinePrnVersion v{};
    // The file version: byte 0 the minor, byte 1 the major.
    ASSERT_EQ(KovLinePrnFileVersionGet(handle_, nullptr, &v), 0);
    EXPECT_EQ(v.major, 8);
    EXPECT_EQ(v.minor, 1);
    // Taken before the download, as the reference for the page that must survive it.
    const auto flashBefore = sim_->Flash();
    ASSERT_EQ(KovLinePrnDownload(handle_, nullptr, 0), 0) << Log();
    EXPECT_TRUE(Received("Firmware.Update"));
    EXPECT_TRUE(Logged("erase 08002400"));
    EXPECT_TRUE(Logged("leave"));
    EXPECT_FALSE(sim_->InBootloader());
    // The image stands in flash, the parameter page kept its settings, the marker is set.
    const auto flash = sim_->Flash();
    // The flash vector starts at address 0x08000000, so that base is taken off each address to get
    // an index.
    const std::size_t app = CORTEXM3_APP_START - 0x08000000, param = CORTEXM3_PARAM_PAGE - 0x08000000;
    // The comparison skips the file header and stops where the parameter page begins, because from
    // there the flash is not expected to match the file.
    EXPECT_TRUE(std::equal(file.begin() + 256, file.begin() + 256 + CORTEXM3_PARAM_OFFSET, flash.begin() + app));
    EXPECT_TRUE(std::equal(flashBefore.begin() + param, flashBefore.begin() + param + 1024, flash.begin() + param));
    const std::size_t marker = CORTEXM3_MARKER_ADDRESS - 0x08000000;
    // The marker is stored low byte first: bytes 0x34 and 0x12 would read as 0x1234.
    EXPECT_EQ(flash[marker] | flash[marker + 1] << 8, CORTEXM3_APP_MARKER);
    // The printer works again with the new version.
    ASSERT_EQ(KovLinePrnVersionGet(handle_, &v), 6);
    EXPECT_EQ(v.minor, 8);
    EXPECT_EQ(Rec().deviceId->productId, R5_PRODUCT);
    KovLinePrnStatus status{};
    EXPECT_EQ(KovLinePrnStatusGet(handle_, &status), 15);
}

TEST_F(R5DownloadTest, EqualVersionsAndOtherTypesSwitchNothing) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // Digits 07 match the version the simulated printer reports, which ends the download with a
    // warning and 0.
    FileWrite(FirmwareFile("07", "r5", 4000));
    EXPECT_EQ(KovLinePrnDownload(handle_, nullptr, 0), 0);
    EXPECT_TRUE(LogHas("Warning - File version and printer version are the same!"));
    // The version now differs, so only the type can stop this download.
    FileWrite(FirmwareFile("08", "brevik", 4000));
    EXPECT_EQ(KovLinePrnDownload(handle_, nullptr, 0), -10);
    EXPECT_TRUE(LogHas("Error - File type and printer type are different!"));
    EXPECT_FALSE(Received("Firmware.Update"));
    EXPECT_FALSE(sim_->InBootloader());
}

TEST_F(R5DownloadTest, ImagesTooLargeForTheApplicationAreaAreRefused) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // One byte over the limit is the smallest image that has to be refused.
    FileWrite(FirmwareFile("08", "r5", CORTEXM3_IMAGE_MAX + 1));
    EXPECT_EQ(KovLinePrnDownload(handle_, nullptr, 0), -10);
    EXPECT_TRUE(LogHas("does not fit"));
    // Refused before the printer was touched.
    EXPECT_FALSE(Received("Firmware.Update"));
    EXPECT_FALSE(sim_->InBootloader());
    KovLinePrnStatus status{};
    EXPECT_EQ(KovLinePrnStatusGet(handle_, &status), 15);
}

class R5BootloaderTest : public R5DownloadTest {
protected:
    kov::sim::R5Config Config() override {
        kov::sim::R5Config c;
        c.startInBootloader = true;
        return c;
    }
};

TEST_F(R5BootloaderTest, BootloaderFoundAtOpenIsFlashedWithoutSwitch) {
    // The file must be there before the open, because the open itself does the flashing.
    FileWrite(FirmwareFile("08", "r5", 8000));
    ASSERT_TRUE(sim_->InBootloader());
    // The open that found the bootloader reports it (-6); the printer is back.
    EXPECT_EQ(KovLinePrnOpen(KOVLINEPRN_ID_R5_1), 0);
    // fffffffa is -6 printed as an unsigned 32-bit number.
    EXPECT_TRUE(LogHas("open intern errno = fffffffa")) << Log();
    EXPECT_FALSE(Received("Firmware.Update"));
    EXPECT_TRUE(Logged("leave"));
    EXPECT_FALSE(sim_->InBootloader());
    // The first open gave no handle although it flashed the printer, so a second one is needed to
    // use it.
    ASSERT_NO_FATAL_FAILURE(Open());
    KovLinePrnVersion v{};
    ASSERT_EQ(KovLinePrnVersionGet(handle_, &v), 6);
    EXPECT_EQ(v.minor, 8);
}

TEST_F(R5BootloaderTest, ABootloaderLeftWithoutAnApplicationComesBackIdle) {
    auto boot = kov::usb::UsbDevice::Open(sim_->BootloaderPath());
    ASSERT_NE(boot, nullptr);
    // A DFU status reply is six bytes long and carries the device state in byte 4.
    std::uint8_t status[6] = {};
    std::size_t n = 0;
    ASSERT_EQ(boot->Ioctl(0x2200D0, {}, {}, &n), 0);
    ASSERT_EQ(boot->Ioctl(0x2200DC, {}, status, &n), 0);
    EXPECT_EQ(status[4], 7);  // dfuMANIFEST
    EXPECT_TRUE(Logged("stay"));
    EXPECT_TRUE(sim_->InBootloader());
    // The controller restarted in its bootloader: dfuIDLE, ready for a download.
    auto again = kov::usb::UsbDevice::Open(sim_->BootloaderPath());
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(again->Ioctl(0x2200DC, {}, status, &n), 0);
    EXPECT_EQ(status[4], 2);
}

}  // namespace
