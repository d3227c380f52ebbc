// Whole downloads onto the simulated bootloaders: AT5130 and Cortex-M3 DFU.
#include <zlib.h>

#include "printcore/device/prndl/at5130.h"
#include "printcore/device/prndl/cortexm3.h"
#include "printcore/device/prndl/tests/fw_test_env.h"

namespace {

using namespace lptest;
using namespace fwtest;
using kov::lineprn_test::RecordGet;
using kov::sim::At5130Faults;
using kov::sim::DfuFaults;

// Drives whole flashes against simulated printers and compares the simulator's own records
// (bootloader log, flash bytes, raw transcript, identity) with the expected course. Tests that
// begin with Open go through KovLinePrnDownload or the open itself, so file choice, bootloader
// switch, flashing and reopening are covered together. Tests that begin with a DirectRecord attach
// it to a printer already in its bootloader and call the controller routines alone. Faults must be
// set on the simulator before the call they are to disturb. Log lines add up within a test, so
// some loops compare counts taken before and after.
class FlashTest : public LinePrinterTest {
protected:
    std::string Fw(const std::string& name) const { return FirmwareDir() + "/" + name; }
    // Matches whole entries only and gives npos when none is equal, so a caller has to rule out
    // npos before using the result as a position.
    static std::size_t Index(const std::vector<std::string>& log, const std::string& line, std::size_t from = 0) {
        for (std::size_t i = from; i < log.size(); ++i)
            if (log[i] == line) return i;
        return std::string::npos;
    }
    // rfind with start position 0 can match only at the beginning of the entry, which makes it a
    // prefix test. Without a match the result is npos, the largest size_t, so a later "greater
    // than" check against it fails instead of passing by accident.
    static std::size_t LastStartingWith(const std::vector<std::string>& log, const std::string& prefix) {
        std::size_t at = std::string::npos;
        for (std::size_t i = 0; i < log.size(); ++i)
            if (log[i].rfind(prefix, 0) == 0) at = i;
        return at;
    }
    // A printer in its bootloader, opened on a record without a worker.
    std::shared_ptr<LinePrinterSim> Bootloader(std::uint16_t product, DirectRecord& r) {
        // The product id decides which bootloader the simulator shows: the tests here pass 0x65
        // for the AT5130 routines and 0x67 or 0x68 for the DFU ones.
        auto config = Config(product);
        config.startInBootloader = true;
        auto sim = AddPrinter(config);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and
        // cannot stand in a function that returns one.
        EXPECT_EQ(PrnIoR5HandleGet(sim->BootloaderPath().c_str(), &r->device), 1);
        std::strcpy(r->deviceFragment, sim->Fragment().c_str());
        return sim;
    }
};

TEST_F(FlashTest, At5130DownloadWritesVerifiesAndRestartsInBlocksOf1024) {
    struct Case {
        std::size_t length;
        std::vector<std::string> blocks;
    };
    const Case cases[] = {
        {2500, {"program 0000 03FF 1024", "program 0400 07FF 1024", "program 0800 0BFF 452"}},
        {2048, {"program 0000 03FF 1024", "program 0400 07FF 1024"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        auto config = Config(0x66);
        // The file carries 27. With equal versions an unforced download ends early with 0 and
        // flashes nothing, so the printer has to start from another version.
        config.version[1] = 26;
        auto sim = AddPrinter(config);
        const Bytes image = Image(c.length);
        FileWrite(Fw("prusbprg_brevik.bin"), Header("prusbprg27 KORVANE brevik firmware"), image);
        const int h = Open(1);
        ASSERT_NE(h, 0);
        // The simulator holds the speed set as 3 as 2. It is set before the download so that the
        // check after the reopen can show that the setting is there again.
        ASSERT_EQ(KovLinePrnSpeedSet(h, 3), 1);
        EXPECT_EQ(KovLinePrnDownload(h, nullptr, 0), 0);

        // The complete log is compared, so an additional, missing or reordered bootloader step
        // fails the test as well as a wrong one.
        std::vector<std::string> want = {"read-config 02 00", "write-config 02 00 0B"};
        want.insert(want.end(), c.blocks.begin(), c.blocks.end());
        // Reading back goes by full blocks even where less was programmed: for 2500 bytes the last
        // block takes 2500 - 2048 = 452 bytes, yet the range read is 0800 to 0BFF.
        for (std::size_t a = 0; a < c.length; a += 1024) {
            char line[32];
            std::snprintf(line, sizeof line, "read %04X %04X", static_cast<unsigned>(a), static_cast<unsigned>(a + 1023));
            want.push_back(line);
        }
        // 0x4B is 0x0B with bit 0x40 set again. This write has to come after the last read, so
        // that an image that fails the compare does not get the bit back.
        want.insert(want.end(), {"read-config 02 00", "write-config 02 00 4B", "start", "empty-download", "leave"});
        EXPECT_EQ(sim->BootloaderLog(), want);
        const Bytes flash = sim->At5130Flash();
        // The comparison runs over the length of the image only; what the flash holds behind it is
        // not looked at.
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
        EXPECT_EQ(sim->At5130Register2(), 0x4B);
        // The switch announced the file's version; the printer is back with it and its settings.
        const auto state = sim->State();
        // File version 127 is announced in two parts: 127 / 100 = 1 and 127 mod 100 = 27.
        EXPECT_EQ(state.bootloaderVersion[0], 1);
        EXPECT_EQ(state.bootloaderVersion[1], 27);
        EXPECT_EQ(state.version[1], 27);
        EXPECT_EQ(state.returns, 1);
        EXPECT_EQ(state.speed, 2);
        EXPECT_EQ(state.modeRequest, 0x0D);
        EXPECT_EQ(sim->Identity(), SimIdentity::Printer);
        bool startBlock = false;
        for (const std::string& t : sim->Transcript()) startBlock = startBlock || t.find("| 04 03 01 00") != std::string::npos;
        EXPECT_TRUE(startBlock);
        char crc[80];
        // The checksum covers the image without the 256-byte header. The inner crc32 call with
        // Z_NULL supplies zlib's starting value.
        std::snprintf(crc, sizeof crc, ": %u bytes, CRC-32 %08X", static_cast<unsigned>(c.length),
                      static_cast<unsigned>(crc32(crc32(0L, Z_NULL, 0), image.data(), static_cast<uInt>(c.length))));
        EXPECT_EQ(LogCount(std::string("KovLinePrnDownloadIntern Flashing ") + Fw("prusbprg_brevik.bin") + crc), 1);
        KovLinePrnStatus st{};
        // The handle from before the download is used again: the printer was closed and reopened
        // beneath it, and the caller needs no new Open.
        EXPECT_EQ(KovLinePrnStatusGet(h, &st), 15);
        Close(h);
        sims_.clear();
    }
}

TEST_F(FlashTest, At5130FailuresEndTheUpdateWhereTheyHappen) {
    const Bytes image = Image(1500);
    {
        // A status error after reading the configuration: cleared, nothing flashed.
        DirectRecord r;
        auto sim = Bootloader(0x65, r);
        At5130Faults faults;
        faults.statusAfterConfigRead = 5;
        sim->SetAt5130Faults(faults);
        EXPECT_EQ(AT5130Update(r.get(), image.data(), image.size()), KOVLINEPRN_ERR_GENERAL);
        // With the read as the only entry, no configuration was written, so the 0x0B checked next
        // is the value the register had from the start.
        EXPECT_EQ(sim->BootloaderLog(), std::vector<std::string>{"read-config 02 00"});
        EXPECT_EQ(sim->At5130Register2(), 0x0B);
        EXPECT_EQ(LogCount("Device status contains an error, status=5"), 1);
        EXPECT_EQ(LogCount("AT5130Update Error - Status after read config register contains error!"), 1);
        bool cleared = false;
        for (const std::string& t : sim->Transcript()) cleared = cleared || t == "ioctl 2200F1 > 00 01 01 00 04 00 00 00 04 00";
        EXPECT_TRUE(cleared);
        sims_.clear();
    }
    {
        // A flash that does not take the image: the compare fails and BLJB stays clear.
        DirectRecord r;
        auto sim = Bootloader(0x65, r);
        // Bit 0x40 is set beforehand so that the 0x0B found at the end proves that the update
        // cleared it before programming and did not restore it after the failed compare.
        sim->SetAt5130Register2(0x4B);
        At5130Faults faults;
        faults.failFlashWrite = true;
        sim->SetAt5130Faults(faults);
        EXPECT_EQ(AT5130Update(r.get(), image.data(), image.size()), KOVLINEPRN_ERR_GENERAL);
        EXPECT_EQ(sim->At5130Register2(), 0x0B);
        EXPECT_EQ(LogCount("AT5130Update Error - Compare flash failed!"), 1);
        EXPECT_EQ(sim->Identity(), SimIdentity::Bootloader);
    }
}

TEST_F(FlashTest, DfuDownloadKeepsTheParameterPageAndWritesTheMarkerLast) {
    auto sim = AddPrinter(Config(0x67));
    const Bytes before = sim->DfuFlash();
    // A full-length image has bytes of its own for the parameter page and the marker. If the page
    // survives, it is because the update put the old content back, not because the image ended
    // before it.
    const Bytes image = Image(CORTEXM3_IMAGE_MAX);
    FileWrite(Fw("prusbprg_brevik_m3.bin"), Header("prusbprg1.30 KORVANE brevik_m3"), image);
    const int h = Open(1);
    ASSERT_NE(h, 0);
    ASSERT_EQ(KovLinePrnSpeedSet(h, 5), 1);
    EXPECT_EQ(KovLinePrnDownload(h, nullptr, 1), 0);

    const auto erases = sim->DfuErases();
    // Pages of 1024 bytes from 0x08002400 to 0x08007C00 make (0x7C00 - 0x2400) / 0x400 + 1 = 23.
    // The parameter page at 0x7800 is among them, so its content must be read before the erase.
    ASSERT_EQ(erases.size(), 23u);
    EXPECT_EQ(erases.front(), 0x08002400u);
    EXPECT_EQ(erases.back(), 0x08007C00u);
    const auto transcript = sim->Transcript();
    // The raw erase request carries the page address lowest byte first: 00 7C 00 08 is 0x08007C00.
    EXPECT_NE(Index(transcript, "ioctl 2200D0 > 41 00 7C 00 08"), std::string::npos);
    const Bytes flash = sim->DfuFlash();
    const std::size_t app = 0x2400, param = 0x7800, marker = 0x7C00;
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + app, flash.begin()));  // the bootloader is untouched
    EXPECT_TRUE(std::equal(before.begin() + param, before.begin() + param + 1024, flash.begin() + param));
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + (param - app), flash.begin() + app));
    EXPECT_EQ(flash[marker], 0xA5);
    EXPECT_EQ(flash[marker + 1], 0x5A);
    // The marker takes the first two bytes of its page, so the image is compared again from offset
    // 0x5800 + 2 = 22530 to its end.
    EXPECT_TRUE(std::equal(image.begin() + (marker - app) + 2, image.end(), flash.begin() + marker + 2));
    // The marker is written after the image was read back and compared.
    const auto log = sim->BootloaderLog();
    const std::size_t lastUpload = LastStartingWith(log, "upload 08002400"), markerWrite = Index(log, "write 08007C00 2");
    ASSERT_NE(markerWrite, std::string::npos);
    // The last read-back of the whole log counts here, not just the one at the application's
    // start; an upload after the marker would fail this.
    EXPECT_GT(markerWrite, LastStartingWith(log, "upload"));
    EXPECT_NE(lastUpload, std::string::npos);
    EXPECT_EQ(log.back(), "leave");
    const auto state = sim->State();
    EXPECT_EQ(state.version[1], 30);
    EXPECT_EQ(state.speed, 4);
    EXPECT_EQ(sim->Identity(), SimIdentity::Printer);
    KovLinePrnStatus st{};
    EXPECT_EQ(KovLinePrnStatusGet(h, &st), 15);
}

TEST_F(FlashTest, DfuImageLengthsDecidePatchClearAndRefusal) {
    struct Case {
        std::size_t length;
        bool patched;
        int result;
    };
    // Offsets count from the application's start: the parameter page covers 21504 to 22527 and the
    // marker 22528 and 22529. The lengths therefore end just before, at and just behind the page,
    // and then within, right after and far behind the marker.
    const Case cases[] = {
        // Images ending before the parameter page are padded up to its end, so
        // the printer's settings survive every accepted length.
        {1, true, 0},      {20000, true, 0}, {22527, true, 0}, {22528, true, 0}, {22529, true, 0},
        {22530, true, 0},  {CORTEXM3_IMAGE_MAX, true, 0},        {CORTEXM3_IMAGE_MAX + 1, false, KOVLINEPRN_ERR_GENERAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        DirectRecord r;
        auto sim = Bootloader(0x67, r);
        const Bytes before = sim->DfuFlash();
        Bytes image = Image(c.length);
        // Image bytes where the marker stands would spoil it unless they are cleared first.
        for (std::size_t i = CORTEXM3_MARKER_OFFSET; i < std::min<std::size_t>(c.length, CORTEXM3_MARKER_OFFSET + 2); ++i)
            image[i] = 0x00;
        // The log is kept across the loop, so the count from before the update is subtracted to
        // see only this case's lines.
        const int patchLines = LogCount("Error - can't patch printer parameter in firmware!");
        EXPECT_EQ(CortexM3Update(r.get(), image.data(), image.size()), c.result);
        if (c.result != 0) {
            EXPECT_TRUE(sim->DfuErases().empty());  // refused before anything was erased
            EXPECT_EQ(sim->DfuFlash(), before);
            EXPECT_EQ(LogCount("does not fit 23552 bytes!"), 1);
        } else {
            EXPECT_EQ(sim->Identity(), SimIdentity::Printer) << "the marker stands";
            const Bytes flash = sim->DfuFlash();
            const bool kept = std::equal(before.begin() + 0x7800, before.begin() + 0x7C00, flash.begin() + 0x7800);
            EXPECT_EQ(kept, c.patched);
            EXPECT_EQ(LogCount("Error - can't patch printer parameter in firmware!") - patchLines, 0);
            // The image itself lands unchanged in front of the page.
            const std::size_t head = std::min<std::size_t>(c.length, CORTEXM3_PARAM_OFFSET);
            // Only the bytes before the page are compared, as the page receives the printer's old
            // parameters. The 1-byte image is compared over that one byte.
            EXPECT_TRUE(std::equal(image.begin(), image.begin() + head, flash.begin() + 0x2400));
        }
        sims_.clear();
    }
}

TEST_F(FlashTest, DfuWaitsForThePollTimeOutWithinItsCaps) {
    DirectRecord r;
    auto sim = Bootloader(0x68, r);
    struct Case {
        std::uint32_t pollMs;
        std::int64_t sleptMs;
    };
    // 0x002710 is 10000 ms and is slept in full. 0xFFFFFF would be 16777215 ms, more than four and
    // a half hours, and is cut to 60000 ms. Zero must not sleep.
    for (const Case c : {Case{0x002710, 10000}, Case{0xFFFFFF, 60000}, Case{0, 0}}) {
        SCOPED_TRACE(c.pollMs);
        DfuFaults faults;
        faults.pollTimeoutMs = c.pollMs;
        sim->SetDfuFaults(faults);
        // Time comes from the test clock, which counts requested sleep in nanoseconds; hence the
        // factor of a million on the milliseconds.
        const std::int64_t before = Clock().SleptNs();
        EXPECT_EQ(CortexM3CheckDeviceReady(r.get()), 0);
        EXPECT_EQ(Clock().SleptNs() - before, c.sleptMs * 1'000'000);
    }
    // A device that never gets ready is given up after 120 s.
    DfuFaults faults;
    faults.neverReady = true;
    faults.pollTimeoutMs = 1000;
    sim->SetDfuFaults(faults);
    const std::int64_t before = Clock().MonotonicNs();
    EXPECT_EQ(CortexM3CheckDeviceReady(r.get()), KOVLINEPRN_ERR_GENERAL);
    const std::int64_t waited = Clock().MonotonicNs() - before;
    EXPECT_GE(waited, 120'000'000'000LL);
    // The two seconds of room allow for a last one-second wait that starts before the limit and
    // ends behind it.
    EXPECT_LT(waited, 122'000'000'000LL);
    // Nor does one that stays busy after a download.
    faults = DfuFaults{};
    faults.stayBusy = true;
    faults.pollTimeoutMs = 500;
    sim->SetDfuFaults(faults);
    // The device must still count as ready here, so that the failure below can come only from the
    // wait that follows the address command.
    ASSERT_EQ(CortexM3CheckDeviceReady(r.get()), 0);
    const std::int64_t busyFrom = Clock().MonotonicNs();
    EXPECT_EQ(CortexM3SetAddressPointer(r.get(), 0x08002400), KOVLINEPRN_ERR_GENERAL);
    EXPECT_GE(Clock().MonotonicNs() - busyFrom, 120'000'000'000LL);
    EXPECT_LT(Clock().MonotonicNs() - busyFrom, 122'000'000'000LL);
    EXPECT_EQ(LogCount("CortexM3WaitForDeviceReady Error - device stays busy"), 1);
}

TEST_F(FlashTest, DfuFailuresGiveMinus10) {
    const Bytes image = Image(4096);
    // A leave state of 7 and zeros for the other two mean no fault; each row below changes one of
    // these values only.
    const auto faults = [](int leaveState, int errorAtDownload, int loseWrite) {
        DfuFaults f;
        f.leaveState = leaveState;
        f.errorAtDownload = errorAtDownload;
        f.loseWrite = loseWrite;
        return f;
    };
    const struct {
        const char* what;
        DfuFaults faults;
        std::vector<std::string> logged;
        // Leaving DFU mode is the step after the marker, so the first row fails with the marker
        // already in the flash, while write and compare errors stop before it.
        bool markerWritten;
    } cases[] = {
        {"leaving with a state other than dfuMANIFEST", faults(2, 0, 0),
         {"CortexM3LeaveDfuMode Error - check for STATE_dfuMANIFEST 2",
          "CortexM3Update Error - Switch into korvane printer mode failed!"},
         true},
        {"a download that ends in dfuERROR (the fifth: an erase)", faults(7, 5, 0),
         {"CortexM3Update Error - Write flash failed!"}, false},
        // The second page is acknowledged but never reaches the flash: the
        // read-back finds it.
        {"a lost page write", faults(7, 0, 2), {"CortexM3Update Error - Compare flash failed!"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DirectRecord r;
        auto sim = Bootloader(0x67, r);
        sim->SetDfuFaults(c.faults);
        std::vector<int> before;
        for (const std::string& line : c.logged) before.push_back(LogCount(line));
        // The update gets a fresh copy for each case, so changes it makes in its buffer cannot
        // reach the next one.
        Bytes copy = image;
        EXPECT_EQ(CortexM3Update(r.get(), copy.data(), copy.size()), KOVLINEPRN_ERR_GENERAL);
        for (std::size_t i = 0; i < c.logged.size(); ++i) EXPECT_EQ(LogCount(c.logged[i]), before[i] + 1) << c.logged[i];
        // The application marker follows only a complete and compared image.
        EXPECT_EQ(Index(sim->BootloaderLog(), "write 08007C00 2") != std::string::npos, c.markerWritten);
        if (!c.markerWritten) {
            // Without the marker the printer must still be in its bootloader, where another
            // download can reach it.
            EXPECT_EQ(sim->Identity(), SimIdentity::Bootloader);
        }
        sims_.clear();
    }
}

TEST_F(FlashTest, ABootloaderThatNeverAppearsEndsWithMinus10AfterTheReopen) {
    auto sim = AddPrinter(Config(0x66));
    sim->SetBootloaderNeverAppears(true);
    FileWrite(Fw("prusbprg_brevik.bin"), Header("prusbprg28 KORVANE brevik"), Image(3000));
    const int h = Open(1);
    ASSERT_NE(h, 0);
    const std::int64_t before = Clock().SleptNs();
    EXPECT_EQ(KovLinePrnDownload(h, nullptr, 1), KOVLINEPRN_ERR_GENERAL);
    EXPECT_GE(LogCount("PrnDlStartBootloader Error - Start bootloader failed"), 1);
    EXPECT_GE(LogCount("Error - Switching printer into download mode failed!"), 1);
    // Ten attempts have nine pauses between them, 4.5 s in all. It is a lower bound because the
    // reopen may sleep too.
    EXPECT_GE(Clock().SleptNs() - before, 9 * 500'000'000LL);  // ten attempts, 500 ms apart
    // An empty bootloader log shows that no flashing routine was reached after the failed switch.
    EXPECT_TRUE(sim->BootloaderLog().empty());
    KovLinePrnStatus st{};
    EXPECT_EQ(KovLinePrnStatusGet(h, &st), 15);  // reopened in printer mode
}

TEST_F(FlashTest, APrinterFoundInItsBootloaderIsFlashedAndOpens) {
    auto config = Config(0x68, "SN0001", 0x85);
    config.startInBootloader = true;
    auto sim = AddPrinter(config);
    const Bytes image = Image(CORTEXM3_IMAGE_MAX);
    FileWrite(Fw("prusbprg_zt_m3.bin"), Header("prusbprg1.40 KORVANE zt_m3"), image);
    // No download is requested: the open itself finds the bootloader, flashes the fitting file and
    // continues with the printer that comes back.
    const int h = Open(1);
    ASSERT_NE(h, 0);
    EXPECT_EQ(sim->Identity(), SimIdentity::Printer);
    EXPECT_EQ(sim->DfuErases().size(), 23u);
    const Bytes flash = sim->DfuFlash();
    // 0x5400 is the distance from the application at 0x2400 to the parameter page at 0x7800, whose
    // bytes need not equal the image.
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 0x5400, flash.begin() + 0x2400));
    EXPECT_EQ(RecordGet(h)->kind->kind, 2);
    EXPECT_EQ(RecordGet(h)->deviceId->productId, 0x68);
    KovLinePrnStatus st{};
    EXPECT_EQ(KovLinePrnStatusGet(h, &st), 15);
    // Without a fitting file the printer stays in its bootloader and the open fails.
    Close(h);
    sims_.clear();
    // The name is built from the model, so removing this one file leaves the open with nothing to
    // flash.
    std::filesystem::remove(Fw("prusbprg_zt_m3.bin"));
    sim = AddPrinter(config);
    EXPECT_EQ(Open(1), 0);
    EXPECT_EQ(sim->Identity(), SimIdentity::Bootloader);
}

}  // namespace
