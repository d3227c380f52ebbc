// The device layer on the libusb back-end: the simulated printers shown as
// USB devices on a umockdev testbed (sim/usbemu), reached through libusb and
// the kernel's usbdevfs interface as a real printer is on a till.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/usb/testing/usb_sim_registry.h"
#include "printcore/device/prndl/cortexm3.h"
#include "printcore/device/prndl/tests/fw_test_env.h"
#include "sim/usbemu/usb_emulator.h"

namespace {

using namespace lptest;
using kov::sim::EmulatedWrite;
using kov::sim::UsbEmulator;
using kov::usb::UsbBackend;
using kov::usb::UsbDevice;
using kov::usb::UsbEnumerator;
using kov::usb::UsbInterfaceInfo;
using kov::usb::UsbRegistry;

constexpr const char* kClass1 = "{6C49091B-BF99-4F72-A863-F471C6A0EACD}";
constexpr const char* kClass2 = "{5DD901C0-BCF4-11D1-9738-008029E6A5B3}";
constexpr const char* kClass3 = "{28D78FAD-5A12-11D1-AE5B-0000F803A8C2}";

// One testbed for the process: libusb keeps watching the testbed it started on.
UsbEmulator* SharedEmulator() {
    static const auto emulator = std::make_unique<UsbEmulator>();
    return emulator.get();
}

class UsbEmulatedTest : public LinePrinterTest {
protected:
    void SetUp() override {
        if (!UsbEmulator::Available()) GTEST_SKIP() << "needs the umockdev preload (run-emulated)";
        LinePrinterTest::SetUp();
        UsbRegistry::SetBackend(UsbBackend::Libusb);
        emulator_ = SharedEmulator();
        emulator_->Sync();
        emulator_->ClearBulkWrites();
        emulator_->SetWriteHook(nullptr);
    }
    void TearDown() override {
        if (emulator_ == nullptr) return;
        for (int h : handles_) KovLinePrnClose(h);
        handles_.clear();
        emulator_->SetWriteHook(nullptr);
        sims_.clear();
        for (int id : plain_) UsbRegistry::Instance().Remove(id);
        emulator_->Sync();
        UsbRegistry::SetBackend(UsbBackend::Automatic);
        LinePrinterTest::TearDown();
    }
    // A simulated printer shown on the testbed.
    std::shared_ptr<LinePrinterSim> Plug(const LinePrinterConfig& config) {
        auto sim = AddPrinter(config);
        emulator_->Sync();
        return sim;
    }
    // A listed device that answers nothing (another maker's printer).
    void PlugPlain(const char* classGuid, const std::string& instance, const std::string& path, int port) {
        char location[40];
        std::snprintf(location, sizeof location, "Port_#%04d.Hub_#0001", port);
        plain_.push_back(UsbRegistry::Instance().Add(classGuid, {instance, location, path}, nullptr));
        emulator_->Sync();
    }
    static std::vector<Bytes> Written(const std::vector<EmulatedWrite>& writes) {
        std::vector<Bytes> bytes;
        for (const EmulatedWrite& w : writes) bytes.push_back(w.bytes);
        return bytes;
    }
    // A job of the band path: 300 rows in bands of 64 and a flush, a feed, 100 rows more.
    static void BandJob(int h) {
        const Bytes rows = devtest::PatternRows(300, 72);
        for (int y = 0; y < 300; y += 64) {
            const int n = std::min(64, 300 - y);
            ASSERT_EQ(KovLinePrnWriteToPrinterBuffer(h, n * 72, rows.data() + y * 72, 72), 0);
        }
        ASSERT_EQ(KovLinePrnFlush(h, nullptr), 300 * 72);
        ASSERT_EQ(KovLinePrnFeed(h, 24), 1);
        const Bytes more = devtest::PatternRows(100, 72, 5);
        ASSERT_EQ(KovLinePrnWriteToPrinterBuffer(h, 100 * 72, more.data(), 72), 0);
        ASSERT_EQ(KovLinePrnFlush(h, nullptr), 100 * 72);
    }
    std::string Path(std::uint16_t product, const std::string& serial) const {
        char text[80];
        std::snprintf(text, sizeof text, "\\\\?\\usb#vid_11b2&pid_%04x#", product);
        std::string path = text;
        for (char c : serial) path += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return path + "#{6c49091b-bf99-4f72-a863-f471c6a0eacd}";
    }

    UsbEmulator* emulator_ = nullptr;
    std::vector<int> plain_;
};

TEST_F(UsbEmulatedTest, EachClassListsItsDevicesWithTheStringsOfTheDeviceSetUp) {
    Plug(Config(0x66, "SN0001"));
    auto second = Config(0x68, "Ab-7");
    second.port = 4;
    Plug(second);
    PlugPlain(kClass2, "USB\\VID_04B8&PID_0202\\EP42", "\\\\?\\usb#vid_04b8&pid_0202#ep42#{5dd901c0-bcf4-11d1-9738-008029e6a5b3}", 6);
    PlugPlain(kClass3, "USB\\VID_1504&PID_0052\\BX9", "\\\\?\\usb#vid_1504&pid_0052#bx9#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}", 7);
    ASSERT_EQ(emulator_->Count(), 4);

    struct Want {
        const char* classGuid;
        std::vector<UsbInterfaceInfo> infos;
    };
    const Want wants[] = {
        {kClass1,
         {{"USB\\VID_11B2&PID_0066\\SN0001", "Port_#0001.Hub_#0001", Path(0x66, "SN0001")},
          {"USB\\VID_11B2&PID_0068\\Ab-7", "Port_#0004.Hub_#0001", Path(0x68, "Ab-7")}}},
        {kClass2,
         {{"USB\\VID_04B8&PID_0202\\EP42", "Port_#0006.Hub_#0001",
           "\\\\?\\usb#vid_04b8&pid_0202#ep42#{5dd901c0-bcf4-11d1-9738-008029e6a5b3}"}}},
        {kClass3,
         {{"USB\\VID_1504&PID_0052\\BX9", "Port_#0007.Hub_#0001",
           "\\\\?\\usb#vid_1504&pid_0052#bx9#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}"}}},
    };
    for (const Want& want : wants) {
        SCOPED_TRACE(want.classGuid);
        auto found = UsbEnumerator::Enumerate(want.classGuid);
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.location < b.location; });
        ASSERT_EQ(found.size(), want.infos.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].instanceId, want.infos[i].instanceId);
            EXPECT_EQ(found[i].location, want.infos[i].location);
            EXPECT_EQ(found[i].devicePath, want.infos[i].devicePath);
        }
    }
    // The device layer's discovery over them: ids, serials, kinds (class 1 asked from the printer).
    KovLinePrnPrinterInfo entries[8] = {};
    unsigned found = 0;
    ASSERT_EQ(KovLinePrnEnumPrinters(0, entries, 8, &found), 0);
    ASSERT_EQ(found, 4u);
    std::vector<std::string> seen;
    for (unsigned i = 0; i < found; ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "%04X:%04X %s kind %d port %d hub %d", entries[i].vendorId, entries[i].productId,
                      entries[i].serial, entries[i].kind, entries[i].port, entries[i].hub);
        seen.push_back(line);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"04B8:0202 EP42 kind 1 port 6 hub 1", "11B2:0066 SN0001 kind 1 port 1 hub 1",
                                              "11B2:0068 Ab-7 kind 1 port 4 hub 1", "1504:0052 BX9 kind 3 port 7 hub 1"}));
}

TEST_F(UsbEmulatedTest, DeviceRequestsReadsAndTheIdentificationGoOverTheEndpoints) {
    auto sim = Plug(Config(0x66, "SN0042"));
    int error = -1;
    auto device = UsbDevice::Open(sim->PrinterPath(), &error);
    ASSERT_TRUE(device) << error;
    EXPECT_EQ(device->DeviceId(), 0);  // not a registry device
    // The identification: ids and serial, as the simulator answers it.
    std::uint8_t id[74], simId[74];
    std::size_t got = 0, simGot = 0;
    ASSERT_EQ(device->Ioctl(0x2200C8, {}, id, &got), 0);
    auto direct = UsbRegistry::OpenSimulated(sim->PrinterPath());
    ASSERT_TRUE(direct);
    ASSERT_EQ(direct->Ioctl(0x2200C8, {}, simId, &simGot), 0);
    ASSERT_EQ(got, 74u);
    EXPECT_EQ(Bytes(id, id + 74), Bytes(simId, simId + 74));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id + 10)), "SN0042");
    // Unknown codes are refused; a DFU code on a printer has no DFU interface.
    EXPECT_EQ(device->Ioctl(0x220000, {}, id, &got), EINVAL);
    EXPECT_EQ(device->Ioctl(0x2200DC, {}, id, &got), EINVAL);
    EXPECT_EQ(got, 0u);
    // One request, one reply: the status bytes of 01 20 in one read, the
    // rest of a longer reply dropped.
    const std::uint8_t status[] = {0x01, 0x20};
    EXPECT_EQ(device->Write(status), 2);
    std::uint8_t reply[8] = {};
    EXPECT_EQ(device->Read({reply, 2}, 1000), 2);
    const std::uint8_t kindRequest[] = {0x00, 0x02};
    EXPECT_EQ(device->Write(kindRequest), 2);
    EXPECT_EQ(device->Read({reply, 1}, 1000), 1);
    EXPECT_EQ(reply[0], 0x15);
    // Nothing asked: the read times out with ETIMEDOUT.
    EXPECT_EQ(device->Read(reply, 20), 0);
    EXPECT_EQ(device->LastError(), ETIMEDOUT);
}

TEST_F(UsbEmulatedTest, ABandJobPutsTheSimulatorsTranscriptOnTheBulkEndpoint) {
    // The job on the in-memory simulator first.
    UsbRegistry::SetBackend(UsbBackend::Simulated);
    auto reference = AddPrinter(Config(0x66));
    int h = Open(1);
    ASSERT_NE(h, 0);
    BandJob(h);
    Close(h);
    const std::vector<Bytes> expected = reference->Writes();
    const std::size_t expectedBands = reference->Bands().size();
    reference.reset();
    sims_.clear();
    emulator_->Sync();
    ASSERT_EQ(emulator_->Count(), 0);

    // The same job through libusb on the emulated printer.
    UsbRegistry::SetBackend(UsbBackend::Libusb);
    auto sim = Plug(Config(0x66));
    h = Open(1);
    ASSERT_NE(h, 0);
    BandJob(h);
    Close(h);
    const auto writes = emulator_->BulkWrites(sim->PrinterPath());
    ASSERT_GT(writes.size(), 10u);
    EXPECT_EQ(Written(writes), expected);
    EXPECT_EQ(sim->Writes(), expected);
    EXPECT_EQ(sim->BadBands(), 0);
    EXPECT_EQ(sim->Bands().size(), expectedBands);
    // A request of whole 64-byte packets is closed by a zero-length packet, no other.
    int closed = 0;
    for (const EmulatedWrite& w : writes) {
        EXPECT_EQ(w.zeroPacket, w.bytes.size() % 64 == 0) << w.bytes.size();
        closed += w.zeroPacket;
    }
    EXPECT_GT(closed, 0);  // the 300-row band: 4 + 21600 bytes rounded up to 32 are 338 packets
}

TEST_F(UsbEmulatedTest, APrinterBoundToUsblpIsDetachedWhileOpenAndGivenBack) {
    auto sim = Plug(Config(0x66));
    emulator_->SetKernelDriver(sim->PrinterPath(), true);
    {
        auto device = UsbDevice::Open(sim->PrinterPath());
        ASSERT_TRUE(device);
        EXPECT_EQ(emulator_->DriverDetaches(sim->PrinterPath()), 1);
        EXPECT_EQ(emulator_->DriverAttaches(sim->PrinterPath()), 0);
        // A second handle of the process shares the claim.
        auto second = UsbDevice::Open(sim->PrinterPath());
        ASSERT_TRUE(second);
        EXPECT_EQ(emulator_->DriverDetaches(sim->PrinterPath()), 1);
    }
    EXPECT_EQ(emulator_->DriverAttaches(sim->PrinterPath()), 1);
}

TEST_F(UsbEmulatedTest, FirmwareDownloadsRunThroughTheBootloadersControlRequests) {
    struct Case {
        std::uint16_t product;
        const char* file;
        const char* header;
        std::size_t length;
        int type;
    };
    const Case cases[] = {
        {0x66, "prusbprg_brevik.bin", "prusbprg27 KORVANE brevik firmware", 2500, 0},            // AT5130
        {0x67, "prusbprg_brevik_m3.bin", "prusbprg1.30 KORVANE brevik_m3", CORTEXM3_IMAGE_MAX, 1},  // DFU
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        auto config = Config(c.product);
        config.version[1] = 26;
        auto sim = Plug(config);
        const Bytes image = fwtest::Image(c.length);
        fwtest::FileWrite(FirmwareDir() + "/" + c.file, fwtest::Header(c.header), image);
        const int h = Open(1);
        ASSERT_NE(h, 0);
        EXPECT_EQ(KovLinePrnDownload(h, nullptr, c.type), 0);
        // The printer left for its bootloader, was flashed there and came back.
        EXPECT_EQ(sim->Identity(), SimIdentity::Printer);
        EXPECT_EQ(sim->State().returns, 1);
        const auto log = sim->BootloaderLog();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "leave");
        if (c.type == 0) {
            const Bytes flash = sim->At5130Flash();
            EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
            EXPECT_EQ(sim->At5130Register2(), 0x4B);
        } else {
            const Bytes flash = sim->DfuFlash();
            EXPECT_TRUE(std::equal(image.begin(), image.begin() + 0x5400, flash.begin() + 0x2400));
            EXPECT_EQ(flash[0x7C00], 0xA5);
            EXPECT_EQ(flash[0x7C01], 0x5A);
            EXPECT_EQ(sim->DfuErases().size(), 23u);
        }
        KovLinePrnStatus st{};
        EXPECT_EQ(KovLinePrnStatusGet(h, &st), 15);  // the reopened printer answers
        Close(h);
        sims_.clear();
        emulator_->Sync();
    }
}

TEST_F(UsbEmulatedTest, APrinterUnpluggedMidJobFailsTheJobAndIsFoundAgainWhenBack) {
    auto sim = Plug(Config(0x66));
    const int h = Open(1);
    ASSERT_NE(h, 0);
    // Pulled out right after its first band arrived.
    emulator_->SetWriteHook([&](const std::string&, int) {
        if (sim->BandCount() == 1 && sim->Identity() == SimIdentity::Printer) sim->Unplug();
    });
    const Bytes rows = devtest::PatternRows(3000, 72);  // more than one band memory holds
    const int written = KovLinePrnWriteToPrinterBuffer(h, 3000 * 72, rows.data(), 72);
    const int flushed = KovLinePrnFlush(h, nullptr);
    EXPECT_TRUE(written < 0 || flushed < 0) << written << " " << flushed;
    EXPECT_EQ(sim->BandCount(), 1);
    EXPECT_EQ(emulator_->Count(), 0);
    emulator_->Sync();  // the removal is announced
    EXPECT_TRUE(UsbEnumerator::Enumerate(kClass1).empty());
    // Plugged in again: the next request resynchronises and goes through.
    emulator_->SetWriteHook(nullptr);
    sim->Plug();
    emulator_->Sync();
    KovLinePrnStatus st{};
    EXPECT_EQ(KovLinePrnStatusGet(h, &st), 15);
    EXPECT_GE(LogCount("Make USB resynchronisation"), 1);
}

TEST_F(UsbEmulatedTest, APrinterPluggedInAfterStartIsFoundWithoutARestart) {
    EXPECT_TRUE(UsbEnumerator::Enumerate(kClass1).empty());
    EXPECT_EQ(Open(1), 0);
    auto sim = Plug(Config(0x67, "LATE1"));
    const auto found = UsbEnumerator::Enumerate(kClass1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].devicePath, sim->PrinterPath());
    const int h = Open(1);
    ASSERT_NE(h, 0);
    KovLinePrnStatus st{};
    EXPECT_EQ(KovLinePrnStatusGet(h, &st), 15);
    sim->Unplug();
    emulator_->Sync();
    EXPECT_TRUE(UsbEnumerator::Enumerate(kClass1).empty());
}

// lineprn list, run without rights on the device node (as an unprivileged
// user when the test runs as root), names the printer and the cause.
TEST_F(UsbEmulatedTest, APrinterWithoutRightsIsListedWithTheCause) {
    auto sim = Plug(Config(0x66, "NORIGHTS"));
    emulator_->SetNoAccess(sim->PrinterPath());
    // The other user's libusb makes its uevent socket in the testbed root.
    const std::string root = emulator_->RootDir();
    ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
    const std::string out = dir_ + "/list.txt";
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    std::string command = std::string(LINEPRN_TOOL) + " list > " + out + " 2>&1";
    if (::geteuid() == 0) command = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " + command;
    const int status = std::system(command.c_str());
    std::ifstream in(out);
    ASSERT_TRUE(in) << command;
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text.str();
    EXPECT_NE(text.str().find("11B2:0066 NORIGHTS"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("cannot be opened: no access rights (Permission denied)"), std::string::npos) << text.str();
}

// Why an open failed is kept for the claim's answer: a printer that is not
// connected is named so, and an open that succeeds leaves no cause behind.
TEST_F(UsbEmulatedTest, AnOpenThatFailsSaysThatNoPrinterIsConnected) {
    EXPECT_EQ(KovLinePrnOpen(1), 0);
    EXPECT_EQ(KovLinePrnOpenErrorGet(), ENODEV) << "nothing connected";

    // A printer held by another program cannot be made here: the emulated
    // device does not refuse a second claim of its interface.
    auto sim = Plug(Config(0x66, "FREE"));
    const int h = Open(1);
    EXPECT_NE(h, 0) << "connected";
    EXPECT_EQ(KovLinePrnOpenErrorGet(), 0);
}

}  // namespace
