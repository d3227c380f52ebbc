// The simulated line printer and its bootloaders, spoken to directly over
// the USB registry.
#include "sim/lineprinter/lineprinter_sim.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/clock/clock.h"
#include "platform/usb/testing/usb_sim_registry.h"
#include "sim/lineprinter/scenario.h"

namespace {

using kov::sim::LinePrinterConfig;
using kov::sim::LinePrinterSim;
using kov::sim::SimIdentity;
using kov::usb::UsbDevice;
using kov::usb::UsbEnumerator;
using kov::usb::UsbRegistry;
using Bytes = std::vector<std::uint8_t>;

// The registry is one instance for the whole process, so it is emptied before and after each test;
// devices left by one test would otherwise show up in the counts of the next.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override { UsbRegistry::Instance().Clear(); }
    void TearDown() override { UsbRegistry::Instance().Clear(); }

    // One request and, when a reply is expected, the reply.
    static Bytes Exchange(UsbDevice& d, Bytes request, std::size_t replySize = 0) {
        // Without a reply size nothing is read, so a request that does answer needs its size
        // given.
        EXPECT_EQ(d.Write(request), static_cast<long>(request.size()));
        if (replySize == 0) return {};
        Bytes reply(replySize);
        const long n = d.Read(reply, 100);
        // Trims the buffer to what arrived, so a short reply fails a comparison by its length and
        // a failed read gives an empty one.
        reply.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return reply;
    }
    // A printer of the product that waits in its bootloader.
    static std::shared_ptr<LinePrinterSim> WaitingInBootloader(std::uint16_t product) {
        LinePrinterConfig config;
        config.product = product;
        config.startInBootloader = true;
        return LinePrinterSim::Create(config);
    }
    kov::ScopedManualClock clock_;
};

TEST_F(SimTest, AnswersRequestsAndReportsItsStatusModel) {
    LinePrinterConfig c;
    c.product = 0x68;
    c.kindByte = 0x85;
    c.features1 = {0x40, 0x1F};
    c.motorPolls = 2;
    auto sim = LinePrinterSim::Create(c);
    const auto found = UsbEnumerator::Enumerate(kov::sim::kLinePrinterClassGuid);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].instanceId, "USB\\VID_11B2&PID_0068\\SN0001");
    EXPECT_EQ(found[0].location, "Port_#0001.Hub_#0003");
    // The path has the ids, the serial and the GUID in lower case, while the instance id above
    // keeps "SN0001" as configured.
    EXPECT_EQ(found[0].devicePath, "\\\\?\\usb#vid_11b2&pid_0068#sn0001#{6c49091b-bf99-4f72-a863-f471c6a0eacd}");
    auto d = UsbDevice::Open(found[0].devicePath);
    ASSERT_NE(d, nullptr);

    EXPECT_EQ(Exchange(*d, {0x00, 0x02}, 1), Bytes{0x85});
    // The reply is the length of features1, two bytes here, and the next request fetches those
    // bytes.
    EXPECT_EQ(Exchange(*d, {0x01, 0x50, 0x01}, 1), Bytes{2});
    EXPECT_EQ(Exchange(*d, {0x01, 0x51}, 2), (Bytes{0x40, 0x1F}));
    EXPECT_EQ(Exchange(*d, {0x01, 0x20}, 2), (Bytes{0x00, 0x00}));
    // A feed runs the motor for two polls; label mode and the cover show.
    Exchange(*d, {0x01, 0x0E});
    Exchange(*d, {0x01, 0x04, 0x10});
    sim->SetCoverOpen(true);
    // Bit 0 of the second byte is the motor. With motorPolls = 2 each status request uses up one
    // poll, so it reads 0x81, 0x81 and then 0x80. An extra status request in between would shift
    // these values.
    EXPECT_EQ(Exchange(*d, {0x01, 0x20}, 2), (Bytes{0x80, 0x81}));
    EXPECT_EQ(Exchange(*d, {0x01, 0x20}, 2), (Bytes{0x80, 0x81}));
    EXPECT_EQ(Exchange(*d, {0x01, 0x20}, 2), (Bytes{0x80, 0x80}));
    // A refused request sets the command error until the next request.
    sim->SetRejectThreshold(true);
    Exchange(*d, {0x01, 0x1D, 0x50});
    // Only bit 2 is compared, because the cover opened earlier still shows in the other bits.
    EXPECT_EQ(Exchange(*d, {0x01, 0x20}, 2)[0] & 0x04, 0x04);
    Exchange(*d, {0x01, 0x05, 0x50});
    EXPECT_EQ(Exchange(*d, {0x01, 0x20}, 2)[0] & 0x04, 0);
    EXPECT_EQ(sim->State().gap, 0x50);
    // The refused threshold request left its value at 0, while the gap request after it took
    // effect.
    EXPECT_EQ(sim->State().threshold, 0);
    EXPECT_EQ(sim->State().fedLines, 0x10);

    // Counters: set, then read back big-endian.
    Exchange(*d, {0x01, 0x1E, 0x01, 0x02, 0x03, 0x04, 0x05});
    EXPECT_EQ(Exchange(*d, {0x01, 0x1F}, 5), (Bytes{0x01, 0x02, 0x03, 0x04, 0x05}));
    std::uint8_t id[74] = {};
    std::size_t returned = 0;
    ASSERT_EQ(d->Ioctl(kov::sim::kIoctlDeviceId, {}, id, &returned), 0);
    EXPECT_EQ(returned, 74u);
    // The ids are little-endian, unlike the counters: 0xB2 and then 0x11 make 0x11B2.
    EXPECT_EQ(id[0] | id[1] << 8, 0x11B2);
    EXPECT_EQ(id[2] | id[3] << 8, 0x68);
    // The serial starts at offset 10 and is compared as a C string, so this also needs its
    // terminating zero.
    EXPECT_STREQ(reinterpret_cast<const char*>(id + 10), "SN0001");
    EXPECT_EQ(sim->Transcript().front(), "> 00 02");
    EXPECT_EQ(sim->Transcript()[1], "< 85");
}

TEST_F(SimTest, BandsMustHaveTheirRoundedLengthAndAsyncModeAnswersEach) {
    auto sim = LinePrinterSim::Create(LinePrinterConfig{});  // 0x15: 72 bytes a line
    auto d = UsbDevice::Open(sim->PrinterPath());
    Bytes band(736, 0xEE);  // 4 + 10 x 72 = 724, rounded to 736
    band[0] = 0x01;
    band[1] = 0x10;
    band[2] = 0x00;
    band[3] = 0x0A;
    // The 720 payload bytes count upwards modulo 256, so a shifted copy would be noticed: the last
    // one, 719, is stored as 207. The 12 bytes of padding keep 0xEE.
    for (int i = 0; i < 720; ++i) band[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(i);
    Exchange(*d, band);
    // Announces ten lines like the good band but brings only two bytes of them. It must raise the
    // bad count and leave the stored bands alone.
    Exchange(*d, {0x01, 0x10, 0x00, 0x0A, 0, 0});  // too short
    ASSERT_EQ(sim->Bands().size(), 1u);
    EXPECT_EQ(sim->Bands()[0].size(), 720u);
    EXPECT_EQ(sim->Bands()[0][719], static_cast<std::uint8_t>(719));
    EXPECT_EQ(sim->BadBands(), 1);
    Exchange(*d, {0x01, 0x40, 0x01});
    // The same band now yields a two-byte reply. Before the mode was switched on, it was sent
    // without reading one.
    EXPECT_EQ(Exchange(*d, band, 2), (Bytes{0x00, 0x00}));
}

// Covers three products, each with different bootloader ids. The serial part of the path stays the
// same, which is how a host can recognise the printer after the switch.
TEST_F(SimTest, TheSwitchLeavesForTheBootloaderUnderTheSameFragment) {
    struct Case {
        std::uint16_t product;
        const char* bootPath;
    };
    const Case cases[] = {
        {0x65, "\\\\?\\usb#vid_03eb&pid_2ffd#sn0001#{6c49091b-bf99-4f72-a863-f471c6a0eacd}"},
        {0x67, "\\\\?\\usb#vid_0483&pid_df11#sn0001#{6c49091b-bf99-4f72-a863-f471c6a0eacd}"},
        {0x68, "\\\\?\\usb#vid_11b2&pid_0040#sn0001#{6c49091b-bf99-4f72-a863-f471c6a0eacd}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        LinePrinterConfig config;
        config.product = c.product;
        auto sim = LinePrinterSim::Create(config);
        auto d = UsbDevice::Open(sim->PrinterPath());
        Exchange(*d, {0x00, 0x10, 0x01, 0x28});
        EXPECT_EQ(sim->Identity(), SimIdentity::Bootloader);
        // The old path must stop opening, since the device is listed under one identity at a time.
        EXPECT_EQ(UsbDevice::Open(sim->PrinterPath()), nullptr);
        auto boot = UsbDevice::Open(c.bootPath);
        // An assertion that ends the test, because the lines below dereference the pointer.
        ASSERT_NE(boot, nullptr);
        EXPECT_EQ(boot->Write(Bytes{0x01, 0x20}), -1);  // no bulk endpoint
        EXPECT_EQ(boot->LastError(), EPIPE);
        // The last byte of the switch request, 0x28, is kept as the second byte of the bootloader
        // version.
        const std::uint8_t state = sim->State().bootloaderVersion[1];
        EXPECT_EQ(state, 0x28);
    }
}

TEST_F(SimTest, DfuRunsDownloadsAtTheStatusRequestAndStartsOnlyAMarkedApplication) {
    auto sim = WaitingInBootloader(0x67);
    auto d = UsbDevice::Open(sim->BootloaderPath());
    ASSERT_NE(d, nullptr);
    std::uint8_t status[6];
    std::size_t n = 0;
    // Returns byte 4 of the reply, the DFU state, and leaves the whole reply in status for later
    // checks. The call is not a plain read: it also moves the bootloader on, so the number and
    // order of calls matter.
    auto getStatus = [&] {
        EXPECT_EQ(d->Ioctl(0x2200DC, {}, status, &n), 0);
        return status[4];
    };
    // The erase command 0x41 is followed by the address, low byte first: 00 7C 00 08 is
    // 0x08007C00.
    const Bytes erase = {0x41, 0x00, 0x7C, 0x00, 0x08};
    ASSERT_EQ(d->Ioctl(0x2200D0, erase, {}, &n), 0);
    EXPECT_EQ(getStatus(), 4);  // dfuDNBUSY: the erase runs
    EXPECT_EQ(getStatus(), 5);  // dfuDNLOAD-IDLE
    EXPECT_EQ(sim->DfuErases(), std::vector<std::uint32_t>{0x08007C00});
    // The bootloader area is not writable.
    ASSERT_EQ(d->Ioctl(0x2200D0, Bytes{0x41, 0x00, 0x00, 0x00, 0x08}, {}, &n), 0);
    // The download itself is accepted with 0. The refusal shows only at the status request, as
    // state 10, dfuERROR, with a non-zero status in byte 0.
    EXPECT_EQ(getStatus(), 10);
    EXPECT_NE(status[0], 0);
    // Clears the error, and state 2 is dfuIDLE again. Without this step the next download would
    // start from the error state.
    ASSERT_EQ(d->Ioctl(0x2200E0, {}, {}, &n), 0);
    EXPECT_EQ(getStatus(), 2);
    // Leaving without a marker: the bootloader comes back.
    ASSERT_EQ(d->Ioctl(0x2200D0, {}, {}, &n), 0);
    // An empty download ends the transfer, and the status request that follows reports 7,
    // dfuMANIFEST, and carries out the leaving.
    EXPECT_EQ(getStatus(), 7);
    EXPECT_EQ(sim->Identity(), SimIdentity::Bootloader);
    EXPECT_EQ(sim->BootloaderLog().back(), "stay");
}

TEST_F(SimTest, At5130ChecksItsBlocksAndStartsTheApplicationWithTheJumpBitSet) {
    auto sim = WaitingInBootloader(0x66);
    auto d = UsbDevice::Open(sim->BootloaderPath());
    ASSERT_NE(d, nullptr);
    // The two headers differ in byte 0 and in byte 4, the direction: 1 sends data to the device
    // and 3 fetches it.
    const Bytes download = {0, 1, 1, 0, 1, 0, 0, 0, 4, 0};
    const Bytes status = {1, 1, 1, 0, 3, 0, 0, 0, 4, 0};
    std::size_t n = 0;
    // The first 32 bytes are the command part and the data follows. Bytes 2 to 5 hold the first
    // and last address, high byte first, here 0000 and 03FF.
    Bytes block(1072, 0xFF);
    std::fill(block.begin(), block.begin() + 32, 0);
    block[0] = 0x01;
    block[4] = 0x03;
    block[5] = 0xFF;
    std::fill(block.begin() + 32, block.begin() + 32 + 100, 0x11);
    ASSERT_EQ(d->Ioctl(0x2200F1, download, block, &n), 0);
    // The last number matches the 100 bytes set to 0x11; the rest of the data stays 0xFF.
    EXPECT_EQ(sim->BootloaderLog().back(), "program 0000 03FF 100");
    EXPECT_EQ(sim->At5130Flash()[99], 0x11);
    block[10] = 1;  // a block whose command part is not zero-filled
    ASSERT_EQ(d->Ioctl(0x2200F1, download, block, &n), 0);
    Bytes s(6);
    // The faulty block was still taken with 0, so the error has to be fetched by a separate status
    // request.
    ASSERT_EQ(d->Ioctl(0x2200F1, status, s, &n), 0);
    EXPECT_NE(s[0], 0);
    // A header with the wrong direction byte is refused.
    EXPECT_EQ(d->Ioctl(0x2200F1, Bytes{0, 1, 1, 0, 3, 0, 0, 0, 4, 0}, s, &n), EINVAL);
    Bytes start(32, 0);
    start[0] = 0x04;
    start[1] = 0x03;
    start[2] = 0x01;
    ASSERT_EQ(d->Ioctl(0x2200F1, download, start, &n), 0);
    // Starting takes two downloads, the start command and then an empty one. The outcome is
    // checked only after the second.
    ASSERT_EQ(d->Ioctl(0x2200F1, download, {}, &n), 0);
    EXPECT_EQ(sim->BootloaderLog().back(), "stay");  // a bootloader that waits has BLJB clear
    // The same two downloads are repeated with only the register changed, so the different outcome
    // comes from that bit.
    sim->SetAt5130Register2(0x4B);
    ASSERT_EQ(d->Ioctl(0x2200F1, download, start, &n), 0);
    ASSERT_EQ(d->Ioctl(0x2200F1, download, {}, &n), 0);
    EXPECT_EQ(sim->Identity(), SimIdentity::Printer);
}

TEST_F(SimTest, ScenarioFilesAddPrintersAndDevicesOrNothingOnAnError) {
    std::string error;
    auto scenario = kov::sim::ScenarioLoadText(
        "# two printers and a plain device\n"
        "printer product=0x66 serial=SN0001 kind=0x85 version=1.27 features1=40,1F\n"
        "printer product=0x68 serial=SN0002 port=2 bootloader=start\n"
        "device class=3 vid=0x1504 pid=0x0052 serial=X1 port=4 hub=1\n"
        "r5 serial=CUT01 port=3 paper=out cover=open\n",
        &error);
    ASSERT_NE(scenario, nullptr) << error;
    ASSERT_EQ(scenario->printers.size(), 2u);
    EXPECT_EQ(scenario->printers[0]->Config().kindByte, 0x85);
    // The second printer line without a kind of its own answers as printer 2.
    EXPECT_EQ(scenario->printers[1]->Config().kindByte, 0x16);
    EXPECT_EQ(scenario->printers[0]->Config().features1, (Bytes{0x40, 0x1F}));
    EXPECT_EQ(scenario->printers[1]->Identity(), SimIdentity::Bootloader);
    // The R5 lists in the same interface class, after the line printers.
    const auto line = UsbEnumerator::Enumerate(kov::sim::kLinePrinterClassGuid);
    // Two printers and the R5. The plain device is of class 3 and is found in its own list below.
    ASSERT_EQ(line.size(), 3u);
    // The second printer is listed with bootloader ids from the outset because of
    // bootloader=start.
    EXPECT_EQ(line[1].instanceId, "USB\\VID_11B2&PID_0040\\SN0002");
    const auto print = UsbEnumerator::Enumerate("{28D78FAD-5A12-11D1-AE5B-0000F803A8C2}");
    ASSERT_EQ(print.size(), 1u);
    EXPECT_EQ(print[0].instanceId, "USB\\VID_1504&PID_0052\\X1");
    EXPECT_EQ(print[0].location, "Port_#0004.Hub_#0001");
    // The R5, the printer with a cutter, answers its state with paper out and cover open.
    ASSERT_EQ(scenario->r5Printers.size(), 1u);
    EXPECT_EQ(line[2].instanceId, "USB\\VID_11B2&PID_0069\\CUT01");
    EXPECT_EQ(line[2].location, "Port_#0003.Hub_#0004");
    auto device = UsbDevice::Open(line[2].devicePath);
    ASSERT_NE(device, nullptr);
    const std::string ask = "Get.State";
    // 32 is just an upper limit: Exchange trims the reply to the seven characters of "state=9",
    // where 9 is paper out (1) plus cover open (8).
    const Bytes state = Exchange(*device, Bytes(ask.begin(), ask.end()), 32);
    EXPECT_EQ(std::string(state.begin(), state.end()), "state=9");

    // Each text fails for its own reason, among them a missing product, a value out of range, an
    // unknown word or key and a relative transcript path.
    for (const char* bad : {"printer serial=A\n", "printer product=0x69\n", "printer product=0x66 kind=300\n",
                            "device class=4 vid=1 pid=2 serial=Z\n", "scanner product=1\n",
                            "printer product=0x66 colour=red\n", "printer product=0x66 transcript=relative.txt\n", "r5 serial=A cover=shut\n",
                            "r5 transcript=relative.txt\n"}) {
        SCOPED_TRACE(bad);
        // The devices of the scenario loaded above are still listed and would spoil the check for
        // an empty list.
        UsbRegistry::Instance().Clear();
        EXPECT_EQ(kov::sim::ScenarioLoadText(std::string("printer product=0x65\n") + bad, &error), nullptr);
        EXPECT_NE(error.find("scenario line 2"), std::string::npos) << error;
        EXPECT_TRUE(UsbEnumerator::Enumerate(kov::sim::kLinePrinterClassGuid).empty());
    }
}

}  // namespace
