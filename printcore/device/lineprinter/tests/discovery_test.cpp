// Printer discovery over the three interface classes and opening the line
// printer behind printer id 1 or 2.
#include <cstring>

#include "printcore/device/lineprinter/tests/lp_test_env.h"
#include "sim/lineprinter/scenario.h"

namespace {

using namespace lptest;
using kov::usb::UsbRegistry;

class DiscoveryTest : public LinePrinterTest {
protected:
    // A listed device of class 2 or 3 that answers nothing.
    int AddPlain(int classNumber, std::uint16_t vid, std::uint16_t pid, const std::string& serial) {
        char text[128];
        std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X\\%s", vid, pid, serial.c_str());
        std::string instance = text;
        std::snprintf(text, sizeof text, "\\\\?\\usb#vid_%04x&pid_%04x#%s#{class%d}", vid, pid, serial.c_str(),
                      classNumber);
        return UsbRegistry::Instance().Add(kov::sim::ScenarioClassGuid(classNumber),
                                           {instance, "Port_#0007.Hub_#0002", text}, nullptr);
    }
    std::vector<KovLinePrnPrinterInfo> Enum(unsigned filter, unsigned maximum = 20) {
        std::vector<KovLinePrnPrinterInfo> entries(maximum + 1);
        unsigned found = 99;
        EXPECT_EQ(KovLinePrnEnumPrinters(filter, entries.data(), maximum, &found), 0);
        entries.resize(found);
        return entries;
    }
};

TEST_F(DiscoveryTest, FilterZeroListsEveryClassInOrderWithIdsPortsAndKinds) {
    AddPlain(3, 0x1504, 0x0052, "BX1");  // added first, listed last: classes go in order
    AddPlain(2, 0x04B8, 0x0202, "EP1");
    AddPrinter(Config(0x65, "SN0001", 0x85));
    const auto e = Enum(0);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].vendorId, 0x11B2);
    EXPECT_EQ(e[0].productId, 0x65);
    EXPECT_EQ(e[0].kind, 2);  // asked from the printer: kind byte 0x85
    EXPECT_EQ(e[0].port, 1);
    EXPECT_EQ(e[0].hub, 3);
    EXPECT_STREQ(e[0].serial, "SN0001");
    EXPECT_STREQ(e[0].devicePath, "\\\\?\\usb#vid_11b2&pid_0065#sn0001#{6c49091b-bf99-4f72-a863-f471c6a0eacd}");
    EXPECT_EQ(e[1].vendorId, 0x04B8);
    EXPECT_EQ(e[1].kind, 1);
    EXPECT_EQ(e[1].port, 7);
    EXPECT_EQ(e[1].hub, 2);
    EXPECT_EQ(e[2].vendorId, 0x1504);
    EXPECT_EQ(e[2].kind, 3);
    EXPECT_STREQ(e[2].serial, "BX1");
    EXPECT_EQ(LogCount("KovLinePrnEnumPrinters begin"), 1);
}

TEST_F(DiscoveryTest, TheLinePrinterFilterKeepsProductsAndBootloadersWithTheIdentificationsIds) {
    AddPrinter(Config(0x66, "SN0001"));
    auto boot = Config(0x67, "SN0002");
    boot.startInBootloader = true;  // listed as 0x0483:0xDF11
    AddPrinter(boot);
    auto renamed = AddPrinter(Config(0x66, "SN0003"));
    renamed->SetForeignIds(0x11B2, 0x65);  // the identification wins over the instance id
    AddPlain(1, 0x04B8, 0x0202, "EP1");    // class 1, but a foreign vendor
    AddPlain(3, 0x11B2, 0x0066, "U3");     // a line printer id, but class 3
    const auto e = Enum(0x1001E00);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].productId, 0x66);
    EXPECT_EQ(e[1].vendorId, 0x0483);
    EXPECT_EQ(e[1].productId, 0xDF11);
    EXPECT_EQ(e[1].kind, 1);  // not the maker's vendor id: kind 1
    EXPECT_EQ(e[2].productId, 0x65);
    EXPECT_STREQ(e[2].serial, "SN0003");
}

TEST_F(DiscoveryTest, VendorBitsPickTheClassesAndTheMaximumCounts) {
    AddPrinter(Config(0x66));
    AddPlain(2, 0x04B8, 0x0202, "EP1");
    AddPlain(3, 0x19DB, 0x4FDD, "GB1");
    AddPlain(3, 0x1504, 0x0052, "BX1");
    struct Case {
        unsigned filter;
        std::vector<std::uint16_t> vendors;
    };
    const Case cases[] = {
        {0x1000000, {0x11B2}},
        {0x2000000, {0x04B8}},
        {0x4000000, {0x19DB}},  // class 3 runs for either vendor bit; the filter keeps its vendor
        {0x8000000, {0x1504}},
        {0xC000000, {0x19DB, 0x1504}},
        {0x4, {0x19DB, 0x1504}},  // kind 3: class 3 only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        const auto e = Enum(c.filter);
        std::vector<std::uint16_t> vendors;
        for (const auto& x : e) vendors.push_back(x.vendorId);
        EXPECT_EQ(vendors, c.vendors);
    }
    EXPECT_EQ(Enum(0, 2).size(), 2u);
    // A maximum of 0 touches no entry and asks no device.
    KovLinePrnPrinterInfo entry;
    std::memset(&entry, 0xAB, sizeof entry);
    unsigned found = 7;
    sims_[0]->ClearWrites();
    EXPECT_EQ(KovLinePrnEnumPrinters(0, &entry, 0, &found), 0);
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(entry.vendorId, 0xABAB);
    EXPECT_TRUE(sims_[0]->Writes().empty());
}

TEST_F(DiscoveryTest, AFailingIdentificationKeepsTheParsedIdsAndKindZero) {
    auto sim = AddPrinter(Config(0x66, "SN0001", 0x85));
    kov::usb::UsbFaults faults;
    faults.failIoctls = 1;
    UsbRegistry::Instance().SetFaults(sim->UsbId(), faults);
    const auto e = Enum(0);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].vendorId, 0x11B2);
    EXPECT_EQ(e[0].productId, 0x66);
    EXPECT_STREQ(e[0].serial, "SN0001");
    EXPECT_EQ(e[0].kind, 0);
    EXPECT_TRUE(sim->Writes().empty());  // the kind is asked only after the identification
}

TEST_F(DiscoveryTest, HandleGetOpensByPositionOrFragment) {
    auto first = AddPrinter(Config(0x66, "SN0001"));
    auto second = AddPrinter(Config(0x65, "SN0002"));
    char fragment[513] = {};
    std::intptr_t handle = 0;
    ASSERT_EQ(PrnIoHandleGet(2, &handle, nullptr, fragment), 0);
    EXPECT_STREQ(fragment, "sn0002#{6c49091b-bf99-4f72-a863-f471c6a0eacd}");
    EXPECT_EQ(UsbRegistry::Instance().OpenCount(second->UsbId()), 1);
    EXPECT_EQ(PrnIoHandleClose(handle), 0);
    // A fragment selects the printer whatever its position, without regard to case.
    ASSERT_EQ(PrnIoHandleGet(2, &handle, "SN0001#", fragment), 0);
    EXPECT_STREQ(fragment, "sn0001#{6c49091b-bf99-4f72-a863-f471c6a0eacd}");
    EXPECT_EQ(UsbRegistry::Instance().OpenCount(first->UsbId()), 1);
    PrnIoHandleClose(handle);
    EXPECT_EQ(PrnIoHandleGet(1, &handle, "sn0009#", nullptr), 1);
    EXPECT_EQ(handle, KOVLINEPRN_NO_DEVICE);
    EXPECT_EQ(PrnIoHandleGet(3, &handle, nullptr, nullptr), 1);
    EXPECT_EQ(LogCount("Error - prnio.c::PrnIoHandleGet() - Invalid Printer ID 3"), 1);

    second.reset();
    sims_.pop_back();  // one printer left: id 2 finds nothing at position 2
    EXPECT_EQ(PrnIoHandleGet(2, &handle, nullptr, nullptr), 1);
    EXPECT_EQ(LogCount("Error - prnio.c::PrnIoHandleGet() - Open device id 2 failed (error"), 1);
    ASSERT_EQ(PrnIoHandleGet(1, &handle, nullptr, nullptr), 0);
    PrnIoHandleClose(handle);
}

}  // namespace
