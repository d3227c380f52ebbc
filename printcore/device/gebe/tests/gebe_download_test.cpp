/*
 * Runs firmware downloads against a simulated bootloader and compares the bytes received, the
 * order of events and the return code. Before a download can succeed, the key file, the firmware
 * file and the number of bytes the bootloader will ask for must be set. Xgp builds the firmware
 * file in memory and also gives the bytes that should arrive. The simulator's event text grows
 * through a test, so a check for an absent event covers the earlier runs of that test too. The
 * last test hands altered headers straight to the parser, without a printer.
 */
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "printcore/device/gebe/tests/gebe_test_env.h"

namespace {

using gebetest::GebeTest;

// The second half is printable, so a key copied into the log as text would show as KEYabc, which
// the full run searches for.
const std::uint8_t kKey[12] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 'K', 'E', 'Y', 'a', 'b', 'c'};

// Writes the low byte first whatever the host's byte order: 0x1234 becomes 34 12 00 00. The vector
// must already reach at + 4, since nothing here grows it.
void Put32(std::vector<std::uint8_t>& f, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// An XGP file: header fields at b = 16, c = 8, so the image starts at 52
// (its 14-byte head holds the programming mode at +10); the firmware the
// bootloader gets is image bytes 14 to imageSize, then each add-on (an
// 8-byte record with its length at 4, then its bytes), then 48 bytes.
struct Xgp {
    static constexpr std::uint32_t kImageStart = 52;
    std::vector<std::uint8_t> file;
    std::uint32_t imageSize = 0;
    std::uint32_t addOnStart = 0;

    // The size is summed before anything is written. An image of 1500 with add-ons of 300 and 50
    // gives 52 + 1500 + 308 + 58 + 48 = 1966 bytes, with the add-ons starting at 1552.
    Xgp(int version, std::uint32_t image, std::vector<std::uint32_t> addOns, std::uint32_t mode = 0x1234) {
        imageSize = image;
        addOnStart = kImageStart + image;
        std::size_t size = addOnStart;
        for (std::uint32_t a : addOns) size += 8 + a;
        size += 48;
        // The header tests hand 512 bytes to the parser, so no file may be shorter. Padding would
        // end up in Expected(), but images of 600 bytes and more need none.
        file.assign(std::max<std::size_t>(size, 512), 0);
        std::memcpy(file.data(), "GeBE", 4);
        Put32(file, 16, 16);
        std::memcpy(file.data() + 20, "GP", 2);
        const std::string v = std::to_string(version);
        // Only the digits are copied, without a terminator: 108 makes the file read GP108, which
        // comes back as version 1.8.
        std::memcpy(file.data() + 22, v.data(), v.size());
        Put32(file, 32, addOnStart - 28);  // table field + b + 12 = the add-on start
        Put32(file, 40, 8);                // c
        Put32(file, 48, image);            // image size field
        // The pattern repeats only after 256 bytes, so data shifted by less than that cannot
        // compare equal.
        for (std::uint32_t i = kImageStart; i < addOnStart; ++i) file[i] = static_cast<std::uint8_t>(i * 7);
        // Has to follow the fill, because 62 is byte 10 of the image and the loop would overwrite
        // the mode.
        Put32(file, 62, mode);
        std::size_t at = addOnStart;
        for (std::uint32_t a : addOns) {
            Put32(file, at, 0xA0D0);
            Put32(file, at + 4, a);
            for (std::uint32_t i = 0; i < a; ++i) file[at + 8 + i] = static_cast<std::uint8_t>(0x40 + i);
            at += 8 + a;
        }
    }
    // What the bootloader should receive.
    std::vector<std::uint8_t> Expected() const {
        // In the 1966-byte example this is bytes 66 to 1917, 1852 in all: 1486 of the image, then
        // 308 and 58 for the add-ons with their records.
        return {file.begin() + kImageStart + 14, file.end() - 48};
    }
};

class GebeDownloadTest : public GebeTest {
protected:
    void SetUp() override {
        GebeTest::SetUp();
        KeyWrite(0600);
        sim_.BootKeySet(kKey);
    }
    void KeyWrite(mode_t mode) {
        const std::string path = dir_ + "/fw/gebe_boot.key";
        // The temporary stream closes at the end of this statement, so the bytes are written
        // before the mode changes. The chmod then sets the exact mode, which the umask could
        // otherwise narrow.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(kKey), sizeof kKey);
        chmod(path.c_str(), mode);
    }
    void FileWrite(const std::vector<std::uint8_t>& bytes) {
        std::ofstream(dir_ + "/fw/prusbprg_gebe_mc.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // The first call, with a null buffer, asks only for the size; the second fetches that many
    // bytes. A negative size counts as zero and gives an empty vector.
    std::vector<std::uint8_t> Received() {
        std::vector<std::uint8_t> got(static_cast<std::size_t>(std::max(sim_.BootReceivedGet(printer_, nullptr, 0), 0)));
        sim_.BootReceivedGet(printer_, got.data(), static_cast<int>(got.size()));
        return got;
    }
};

TEST_F(GebeDownloadTest, FullRunInTheBootloadersOrder) {
    const Xgp xgp(108, 1500, {300, 50});
    FileWrite(xgp.file);
    // The bootloader asks for 1500 - 14 = 1486 bytes, which appear below as DATA 1024 and DATA
    // 462.
    sim_.BootFirmwareSizeSet(printer_, static_cast<int>(xgp.imageSize - 14));
    ASSERT_NO_FATAL_FAILURE(Open());
    KovLinePrnVersion v{};
    ASSERT_EQ(KovLinePrnFileVersionGet(handle_, nullptr, &v), 0);
    EXPECT_EQ(v.major, 1);
    EXPECT_EQ(v.minor, 8);

    ASSERT_EQ(KovLinePrnDownload(handle_, nullptr, 0), 0) << Log();
    const std::string events = sim_.Events(printer_);
    // B6 carries the programming mode, 0x1234 = 4660. After B5, each add-on has its own B7, then
    // its 8-byte record and its data as separate transfers. The switch back to product 20445
    // (0x4FDD) comes only after B9.
    const std::string run = "DOWNLOAD MODE\nCLOSE\nOPEN 768\nRESET\nB3GO_BOOT\nKEY\nB6 4660\nDATA 1024\nDATA 462\n"
                            "B5\nB7\nDATA 8\nDATA 300\nB7\nDATA 8\nDATA 50\nB9\nPRINTER MODE\nCLOSE\nOPEN 20445\n";
    EXPECT_NE(events.find(run), std::string::npos) << events;
    EXPECT_EQ(Received(), xgp.Expected());
    EXPECT_EQ(sim_.ProductGet(printer_), GEBE_PRINTER_MODE);
    EXPECT_EQ(Rec().deviceId->productId, GEBE_PRINTER_MODE);
    // The printer works again, and the key never reached the log.
    KovLinePrnStatus status{};
    EXPECT_EQ(KovLinePrnStatusGet(handle_, &status), 15);
    EXPECT_EQ(Log().find("KEYabc"), std::string::npos);
}

// File version 107 equals the 1.7 the simulated printer reports. The unforced call still returns
// 0, so a result of 0 alone does not prove that anything was flashed.
TEST_F(GebeDownloadTest, SameVersionWarnsAndSwitchesNothing) {
    const Xgp xgp(107, 600, {});
    FileWrite(xgp.file);
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(KovLinePrnDownload(handle_, nullptr, 0), 0);
    EXPECT_TRUE(LogHas("Warning - Firmware file version is the same!"));
    EXPECT_EQ(sim_.Events(printer_).find("DOWNLOAD MODE"), std::string::npos);
    // Forced, and without add-ons.
    sim_.BootFirmwareSizeSet(printer_, 586);
    EXPECT_EQ(KovLinePrnDownload(handle_, nullptr, 1), 0) << Log();
    EXPECT_TRUE(LogHas("XGP-File doesn't contain AddOns"));
    EXPECT_EQ(Received(), xgp.Expected());
}

TEST_F(GebeDownloadTest, RefusalsEndWithMinusTen) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Xgp xgp(108, 600, {});
    xgp.file[21] = 'X';  // not "GP"
    FileWrite(xgp.file);
    EXPECT_EQ(KovLinePrnDownload(handle_, nullptr, 1), -10);
    EXPECT_TRUE(LogHas("Error - Wrong XGP file header"));
    EXPECT_EQ(sim_.Events(printer_).find("DOWNLOAD MODE"), std::string::npos);

    // A nonzero boot-active message ends the download; the printer stays in download mode.
    const Xgp good(108, 600, {});
    FileWrite(good.file);
    sim_.BootFirmwareSizeSet(printer_, 586);
    sim_.BootActiveValueSet(3);
    EXPECT_EQ(KovLinePrnDownload(handle_, nullptr, 1), -10);
    EXPECT_TRUE(LogHas("MsgCode_Boot__BOOTACTIVE: Message=3"));
    // In a full run B6 is the first command after the key, so its absence shows that no
    // programming step began.
    EXPECT_EQ(sim_.Events(printer_).find("B6"), std::string::npos);
}

TEST_F(GebeDownloadTest, RequestsPastTheEndGetTheRestThenFail) {
    const Xgp xgp(108, 600, {});
    FileWrite(xgp.file);
    // The bootloader asks for more than the file holds.
    sim_.BootFirmwareSizeSet(printer_, 5000);
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(kov::lineprn_test::RunWorkerCommand(handle_, KOVLINEPRN_CMD_DOWNLOAD, 1), -10);
    // These are 634 bytes: the 586 of firmware and the last 48 of the file, which a normal run
    // leaves out.
    const std::vector<std::uint8_t> rest(xgp.file.begin() + Xgp::kImageStart + 14, xgp.file.end());
    EXPECT_EQ(Received(), rest);
    EXPECT_EQ(sim_.Events(printer_).find("B9"), std::string::npos) << "no switch back after a failed transfer";
}

TEST_F(GebeDownloadTest, KeyMustBeThereAndOwnerOnly) {
    const Xgp xgp(108, 600, {});
    FileWrite(xgp.file);
    sim_.BootFirmwareSizeSet(printer_, 586);
    ASSERT_NO_FATAL_FAILURE(Open());
    KeyWrite(0644);
    EXPECT_EQ(KovLinePrnDownload(handle_, nullptr, 1), -10);
    EXPECT_TRUE(LogHas("bootloader key"));
    // Refused before anything reached the printer.
    EXPECT_EQ(sim_.Events(printer_).find("DOWNLOAD MODE"), std::string::npos);
    std::remove((dir_ + "/fw/gebe_boot.key").c_str());
    EXPECT_EQ(KovLinePrnDownload(handle_, nullptr, 1), -10);
    EXPECT_EQ(sim_.Events(printer_).find("DOWNLOAD MODE"), std::string::npos);
    // A wrong key gets no answer: the download ends after 1500 ms, it does not hang.
    KeyWrite(0600);
    // Only the simulator's key changes. The file keeps kKey with mode 0600, so it passes the check
    // on the host and the mismatch shows up at the bootloader.
    const std::uint8_t other[12] = {};
    sim_.BootKeySet(other);
    EXPECT_EQ(kov::lineprn_test::RunWorkerCommand(handle_, KOVLINEPRN_CMD_DOWNLOAD, 1), -10);
    EXPECT_NE(sim_.Events(printer_).find("KEY?"), std::string::npos);
    EXPECT_TRUE(LogHas("XGP: no answer from the bootloader"));
}

TEST_F(GebeDownloadTest, AKeyOpenToGroupOrOthersIsRefusedBeforeTheSwitch) {
    const Xgp xgp(108, 600, {});
    FileWrite(xgp.file);
    sim_.BootFirmwareSizeSet(printer_, 586);
    ASSERT_NO_FATAL_FAILURE(Open());
    const std::string key = dir_ + "/fw/gebe_boot.key";
    // The list sets each of the six permission bits for group and others on its own, and 0660 adds
    // a pair. One bit is enough for a refusal, even execute alone as in 0610.
    for (const mode_t mode : {0640, 0660, 0620, 0610, 0604, 0602, 0601}) {
        SCOPED_TRACE(mode);
        std::remove(key.c_str());
        KeyWrite(mode);
        EXPECT_EQ(KovLinePrnDownload(handle_, nullptr, 1), -10);
        EXPECT_EQ(sim_.Events(printer_).find("DOWNLOAD MODE"), std::string::npos);
    }
    // Owner-only keys are taken: each run reaches the key and switches back.
    int runs = 0;
    for (const mode_t mode : {0600, 0400}) {
        SCOPED_TRACE(mode);
        // A file left at 0400 could not be opened for writing again by an ordinary user; removing
        // it first lets the modes stand in any order.
        std::remove(key.c_str());
        KeyWrite(mode);
        EXPECT_EQ(KovLinePrnDownload(handle_, nullptr, 1), 0) << Log();
        const std::string events = sim_.Events(printer_);
        int keys = 0;
        // The line break after KEY keeps the KEY? entries of a wrong key out of the count. Events
        // of the earlier round are still in the text, so the count must be 1 after the first round
        // and 2 after the second.
        for (std::size_t at = events.find("B3GO_BOOT\nKEY\n"); at != std::string::npos;
             at = events.find("B3GO_BOOT\nKEY\n", at + 1))
            ++keys;
        EXPECT_EQ(keys, ++runs);
        EXPECT_EQ(sim_.ProductGet(printer_), GEBE_PRINTER_MODE);
    }
}

TEST_F(GebeDownloadTest, PrinterFoundInDownloadModeIsFlashedAtOpen) {
    // Reset also drops the printer that the fixture added, so the key and a new printer are set up
    // again. The firmware file and size must be in place before Open(), since the flash runs
    // inside it and no download call follows.
    sim_.Reset();
    sim_.BootKeySet(kKey);
    printer_ = sim_.PrinterAdd("GB0001", GEBE_DOWNLOAD_MODE);
    const Xgp xgp(108, 600, {});
    FileWrite(xgp.file);
    sim_.BootFirmwareSizeSet(printer_, 586);
    ASSERT_NO_FATAL_FAILURE(Open());
    const std::string events = sim_.Events(printer_);
    EXPECT_EQ(events.find("DOWNLOAD MODE"), std::string::npos) << "already there";
    EXPECT_NE(events.find("OPEN 768\nRESET\nB3GO_BOOT\nKEY\nB6 4660"), std::string::npos) << events;
    EXPECT_EQ(sim_.ProductGet(printer_), GEBE_PRINTER_MODE);
    EXPECT_EQ(Received(), xgp.Expected());
}

// Headers that lie about their fields or positions are refused, never read past.
TEST(GebeXgpHeader, MutatedHeadersAreRefused) {
    const Xgp base(108, 600, {40});
    KovLinePrnVersion v{};
    GebeFirmwareInfo info;
    ASSERT_EQ(GebeXgpHeaderParse(base.file.data(), 512, base.file.size(), &v, &info), 0);
    EXPECT_EQ(info.imageStart, 52u);
    EXPECT_EQ(info.addOnStart, base.addOnStart);
    EXPECT_EQ(info.progMode, 0x1234u);
    struct Mutation {
        std::size_t at;
        std::uint32_t value;
    };
    // The values put a field outside the 512 header bytes, a position past the file's 748 bytes,
    // or a sum past 32 bits. With 0x7FFFFFFF at 32, for example, the add-on start would be
    // 0x7FFFFFFF + 16 + 12 = 2147483675.
    for (const Mutation& m : {Mutation{16, 500}, Mutation{16, 0xFFFFFFF0u}, Mutation{40, 480}, Mutation{40, 0xFFFFFFFFu},
                              Mutation{32, 0x7FFFFFFF}, Mutation{40, 460}}) {
        Xgp x = base;
        Put32(x.file, m.at, m.value);
        EXPECT_EQ(GebeXgpHeaderParse(x.file.data(), 512, x.file.size(), &v, &info), -10) << m.at << " " << m.value;
    }
    // A file shorter than its positions.
    EXPECT_EQ(GebeXgpHeaderParse(base.file.data(), 512, 60, &v, &info), -10);
    // Here the file size is right but only 100 header bytes are offered, so the two lengths are
    // checked separately.
    EXPECT_EQ(GebeXgpHeaderParse(base.file.data(), 100, base.file.size(), &v, &info), -10);
    // Every single byte of the first 64 flipped: refused or accepted, never more.
    for (std::size_t i = 0; i < 64; ++i) {
        Xgp x = base;
        x.file[i] ^= 0xFF;
        const int r = GebeXgpHeaderParse(x.file.data(), 512, x.file.size(), &v, &info);
        EXPECT_TRUE(r == 0 || r == -10);
        // A flipped byte may leave a valid header, for instance with another mode. Acceptance is
        // fine as long as both positions still lie inside the file.
        if (r == 0) {
            EXPECT_LE(info.imageStart + 14, x.file.size());
            EXPECT_LE(info.addOnStart, x.file.size());
        }
    }
}

}  // namespace
