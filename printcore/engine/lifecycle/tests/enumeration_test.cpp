// Printer enumeration over the USB device registry the device layer lists
// from, and the file-comparison self test inside the dump folder.
#include <cstring>

#include "platform/usb/testing/usb_sim_registry.h"
#include "printcore/engine/lifecycle/tests/lifecycle_test_env.h"

namespace enumeration_test {

using namespace lifecycle_test;
using kov::usb::UsbInterfaceInfo;
using kov::usb::UsbRegistry;

// A line printer of the maker as discovery meets it: the device
// identification by device request, the kind byte on request 00 02.
class MakerPrinter : public kov::usb::UsbDeviceModel {
public:
    // The vendor and product given here come back in the identification reply of OnIoctl. AddMaker
    // builds the registry texts from the same numbers, so both sources name one device.
    MakerPrinter(std::uint16_t vendor, std::uint16_t product) : vendor_(vendor), product_(product) {}
    void OnWrite(std::span<const std::uint8_t> data, kov::usb::UsbReplies& replies) override {
        // A two-byte write of 00 02 queues the single byte 0x15. Every other write leaves the
        // replies untouched, so a reader gets nothing from this model for it.
        if (data.size() == 2 && data[0] == 0x00 && data[1] == 0x02) replies.Push({0x15});
    }
    int OnIoctl(std::uint32_t code, std::span<const std::uint8_t>, std::span<std::uint8_t> out,
                std::size_t* returned) override {
        // A wrong code or a buffer under 74 bytes gives EIO before anything is written, so out and
        // returned keep their old content and mean nothing to the caller.
        if (code != 0x2200C8 || out.size() < 74) return EIO;
        std::memset(out.data(), 0, 74);
        // Both numbers go out low byte first: vendor 0x11B2 becomes B2 11 and product 102 becomes
        // 66 00.
        out[0] = static_cast<std::uint8_t>(vendor_ & 0xFF);
        out[1] = static_cast<std::uint8_t>(vendor_ >> 8);
        out[2] = static_cast<std::uint8_t>(product_ & 0xFF);
        out[3] = static_cast<std::uint8_t>(product_ >> 8);
        // Two characters are copied without a terminator; the zeros from the memset end the
        // string. Each printer answers the same text here, and only the registry texts carry the
        // running number.
        std::memcpy(out.data() + 10, "SN", 2);
        *returned = 74;
        return 0;
    }

private:
    std::uint16_t vendor_, product_;
};

// A device of the USB printing class, known by its instance id only.
class PlainDevice : public kov::usb::UsbDeviceModel {
public:
    void OnWrite(std::span<const std::uint8_t>, kov::usb::UsbReplies&) override {}
};

// Four upper-case digits with leading zeros, so 102 gives 0066 and 0x4FDD gives 4FDD. A 16-bit
// value needs five bytes with its terminator, which fits the eight.
std::string Hex4(std::uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", v);
    return text;
}

// The number n goes into the serial, which keeps several printers of one product apart. Product
// 102 with n = 1 is listed as USB\VID_11B2&PID_0066\SN1, and the port text is the same for all of
// them.
void AddMaker(std::uint16_t product, int n) {
    const std::string serial = "SN" + std::to_string(n);
    UsbRegistry::Instance().Add(KOVLINEPRN_CLASS_LINE_PRINTERS,
                                UsbInterfaceInfo{"USB\\VID_11B2&PID_" + Hex4(product) + "\\" + serial,
                                                 "Port_#0001.Hub_#0003",
                                                 "\\\\?\\usb#vid_11b2&pid_" + Hex4(product) + "#" + serial + "#lp"},
                                std::make_shared<MakerPrinter>(0x11B2, product));
}

// These devices are registered under the print class instead of the line printer class, and their
// vendor is free. 0x04B8, 0x0202 and n = 0 give USB\VID_04B8&PID_0202\P0.
void AddPrintClass(std::uint16_t vendor, std::uint16_t product, int n) {
    const std::string id = "VID_" + Hex4(vendor) + "&PID_" + Hex4(product);
    UsbRegistry::Instance().Add(KOVLINEPRN_CLASS_USB_PRINT,
                                UsbInterfaceInfo{"USB\\" + id + "\\P" + std::to_string(n), "Port_#0002.Hub_#0001",
                                                 "\\\\?\\usb#" + id + "#p" + std::to_string(n) + "#print"},
                                std::make_shared<PlainDevice>());
}

struct Entry {
    std::uint16_t vendor, product, kind;
    std::string logical, physical;
    // Member-wise equality lets a test compare a whole decoded list with the expected one,
    // including its length and order.
    bool operator==(const Entry&) const = default;
};

// The test framework uses this to print entries when a comparison fails; without it a mismatch
// would be hard to read.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << Hex4(e.vendor) << ":" << Hex4(e.product) << " kind " << e.kind << " " << e.logical << "/"
               << e.physical;
}

// The entries as a host reads the bytes.
std::vector<Entry> Decode(const std::vector<std::uint8_t>& buffer, int count) {
    std::vector<Entry> out;
    for (int i = 0; i < count; ++i) {
        // An entry takes 60 bytes: three 16-bit numbers, low byte first, at offsets 0, 2 and 4,
        // the logical name at 6 and the physical name at 9. That leaves the logical name two
        // characters and its terminator. The caller must see to it that count entries fit the
        // buffer, as nothing is checked here.
        const std::uint8_t* e = buffer.data() + i * 60;
        out.push_back({static_cast<std::uint16_t>(e[0] | e[1] << 8), static_cast<std::uint16_t>(e[2] | e[3] << 8),
                       static_cast<std::uint16_t>(e[4] | e[5] << 8), reinterpret_cast<const char*>(e + 6),
                       reinterpret_cast<const char*>(e + 9)});
    }
    return out;
}

class EnumerationTest : public LifecycleTest {
protected:
    void SetUp() override {
        LifecycleTest::SetUp();
        // The registry is one shared instance, so devices left by another test would show up in
        // the list. It is emptied before and after each test.
        UsbRegistry::Instance().Clear();
    }
    void TearDown() override {
        UsbRegistry::Instance().Clear();
        LifecycleTest::TearDown();
    }
};

TEST_F(EnumerationTest, ASmallBufferIsZeroedAndAnEmptyMachineListsNothing) {
    AddMaker(0x66, 1);
    // 59 bytes are one short of an entry. A printer is registered, so the count of 0 comes from
    // the size, and the 0xAA filling proves that the call itself wrote the zeros.
    std::vector<std::uint8_t> small(59, 0xAA);
    EXPECT_EQ(PrintcoreEnumPrinters(small.data(), 59), 0);
    for (std::uint8_t b : small) ASSERT_EQ(b, 0);
    // Now the reverse case: room for ten entries, but no device.
    UsbRegistry::Instance().Clear();
    std::vector<std::uint8_t> buffer(600, 0xAA);
    EXPECT_EQ(PrintcoreEnumPrinters(buffer.data(), 600), 0);
    for (std::uint8_t b : buffer) ASSERT_EQ(b, 0);
}

TEST_F(EnumerationTest, ThreeMakerPrintersGiveTheTwoLineNamesAndTheThirdIsLeftOut) {
    // The buffer below has room for five entries, so the third printer is dropped for want of a
    // line name and not for want of space.
    for (int n = 1; n <= 3; ++n) AddMaker(102, n);
    std::vector<std::uint8_t> buffer(5 * 60, 0xAA);
    ASSERT_EQ(PrintcoreEnumPrinters(buffer.data(), static_cast<std::uint32_t>(buffer.size())), 2);
    EXPECT_EQ(Decode(buffer, 2), (std::vector<Entry>{{0x11B2, 102, 1, "1", "VPrinter1"}, {0x11B2, 102, 1, "2", "VPrinter2"}}));
    // Two entries end at byte 120; the unused slots behind them must be zero, not 0xAA.
    for (std::size_t i = 120; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0) << i;
}

TEST_F(EnumerationTest, EveryRecognisedModelIsPackedFromTheFirstEntryUpToItsMaximum) {
    AddPrintClass(0x1234, 0x0001, 1);  // unknown device first
    // Each model is registered once more than it has names: three for two names here, two for one
    // in the next two loops, then three for two. Of eleven devices six are listed.
    for (int n = 0; n < 3; ++n) AddPrintClass(0x11B2, 0x69, n);
    for (int n = 0; n < 2; ++n) AddPrintClass(0x04B8, 0x0202, n);
    for (int n = 0; n < 2; ++n) AddPrintClass(0x1504, 0x0052, n);
    for (int n = 0; n < 3; ++n) AddPrintClass(0x19DB, 0x4FDD, n);
    std::vector<std::uint8_t> buffer(20 * 60, 0xAA);
    const int count = PrintcoreEnumPrinters(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    // The number of entries decoded comes from the call, so a missing or extra printer shows as a
    // list of another length.
    EXPECT_EQ(Decode(buffer, count), (std::vector<Entry>{
                                         {0x11B2, 0x69, 3, "3", "R5Printer1"},
                                         {0x11B2, 0x69, 3, "4", "R5Printer2"},
                                         {0x04B8, 0x0202, 3, "20", "EpsonTM1"},
                                         {0x1504, 0x0052, 3, "30", "Bixolon1"},
                                         {0x19DB, 0x4FDD, 3, "5", "NPCutPrinter1"},
                                         {0x19DB, 0x4FDD, 3, "6", "NPCutPrinter2"},
                                     }));
    // A buffer for two entries takes the first two printers, not the unknown device.
    std::vector<std::uint8_t> two(2 * 60 + 7, 0xAA);
    // 127 bytes hold two whole entries and 7 spare bytes. The spare bytes must not count as a
    // third entry, and they are zeroed as well.
    ASSERT_EQ(PrintcoreEnumPrinters(two.data(), static_cast<std::uint32_t>(two.size())), 2);
    EXPECT_EQ(Decode(two, 2)[1].physical, "R5Printer2");
    for (std::size_t i = 120; i < two.size(); ++i) ASSERT_EQ(two[i], 0);
}

// ---- self test ------------------------------------------------------------------------------

class SelfTest : public LifecycleTest {
protected:
    void SetUp() override {
        LifecycleTest::SetUp();
        // The files under test lie in this folder below dumps, and each is compared with the file
        // of the same name in its subfolder ref.
        folder_ = root_ / "dumps" / "selftest";
        fs::create_directories(folder_ / "ref");
    }
    static void Write(const fs::path& file, std::vector<std::uint8_t> bytes) {
        // Opening truncates, so writing a name again replaces its content. The stream closes on
        // return, and the bytes are on file before the comparison runs.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::int32_t Run(const std::string& path) {
        // The tests of this fixture open no printer; the comparison runs with the plain number 1
        // as its handle. Its message stays in text_ for the caller to check.
        std::uint32_t h = 1;
        return PrintcoreTest2(&h, CQnString(path.c_str()), text_);
    }
    fs::path folder_;
    CQnString text_;
};

TEST_F(SelfTest, FilesCompareWithoutTheirBytes62To65OnlyWhenLongerThan66Bytes) {
    struct CompareCase {
        std::size_t size, sizeRef;
        std::vector<std::size_t> differing;
        std::int32_t result;
    };
    // At 100 bytes, changes at 62 to 65 pass while the neighbours 61 and 66 count. A 67-byte file
    // already has the gap, a 66-byte file has not. Unequal lengths fail, two empty files match,
    // and a change at 150000 shows that large files are read far beyond their start.
    const std::vector<CompareCase> cases = {
        {100, 100, {62, 63, 64, 65}, 0},
        {100, 100, {61}, 106},
        {100, 100, {66}, 106},
        {67, 67, {62}, 0},
        {66, 66, {63}, 106},
        {100, 101, {}, 106},
        {0, 0, {}, 0},
        {200000, 200000, {150000}, 106},
    };
    for (const CompareCase& c : cases) {
        std::vector<std::uint8_t> a(c.size, 0x5A), b(c.sizeRef, 0x5A);
        // Each offset must lie below sizeRef. Only the reference copy is changed, from 0x5A to 0.
        for (std::size_t at : c.differing) b[at] = 0x00;
        Write(folder_ / "x.bin", a);
        Write(folder_ / "ref" / "x.bin", b);
        EXPECT_EQ(Run((folder_ / "x.bin").string()), c.result) << c.size << " bytes";
    }
}

TEST_F(SelfTest, AFolderWithOneDifferingFileFailsAfterASecondOfTheClock) {
    Write(folder_ / "a.bin", {1, 2, 3});
    Write(folder_ / "ref" / "a.bin", {1, 2, 3});
    Write(folder_ / "b.bin", {1, 2, 3});
    Write(folder_ / "ref" / "b.bin", {1, 2, 4});
    // The sleep is taken as a difference, so time slept earlier in the test does not matter.
    const std::int64_t slept = clock_->SleptNs();
    // The trailing slash asks for the folder form. One bad file decides the result although a.bin
    // matches, and the text names the bad one.
    EXPECT_EQ(Run(folder_.string() + "/"), 111);
    EXPECT_STREQ(Text(text_), "comparison of b.bin failed!");
    EXPECT_EQ(clock_->SleptNs() - slept, 1'000'000'000);

    Write(folder_ / "ref" / "b.bin", {1, 2, 3});
    const std::int64_t before = clock_->SleptNs();
    EXPECT_EQ(Run(folder_.string() + "/"), 0);
    EXPECT_STREQ(Text(text_), "comparison of b.bin succeeded.");
    EXPECT_EQ(clock_->SleptNs(), before) << "success returns at once";

    // The reference ref/b.bin stays behind without its test file. The folder form reports this as
    // 103, whereas a single missing test file gives 109 in the next test.
    fs::remove(folder_ / "b.bin");
    EXPECT_EQ(Run(folder_.string() + "/"), 103);
    EXPECT_STREQ(Text(text_), "ERROR: cannot open testfile");
}

TEST_F(SelfTest, MissingFilesAndFoldersOutsideTheDumpFolderReadAsMissing) {
    Write(folder_ / "only-test.bin", {1});
    Write(folder_ / "ref" / "only-ref.bin", {1});
    const fs::path outside = root_ / "private";
    // The outside folder has a ref of its own, so its refusal cannot come from a missing
    // subfolder.
    fs::create_directories(outside / "ref");
    fs::create_symlink(outside, root_ / "dumps" / "link");
    // This name begins with the text of the dump folder's name; a plain prefix comparison without
    // the separator would let it in.
    fs::create_directories(root_ / "dumps-x" / "ref");
    // The link's target exists inside the folder and a reference is written for it, so the link
    // itself is what makes the file count as missing.
    fs::create_symlink(folder_ / "only-test.bin", folder_ / "linked.bin");
    Write(folder_ / "ref" / "linked.bin", {1});
    // As text, refs/.. folds back to the permitted folder, but followed through the link it leads
    // to the private one.
    fs::create_symlink(outside / "ref", folder_ / "refs");
    struct MissingCase {
        std::string path;
        const char* text;
    };
    const std::vector<MissingCase> cases = {
        {(folder_ / "only-ref.bin").string(), "ERROR: testfile does not exist"},
        {(folder_ / "only-test.bin").string(), "ERROR: reffile does not exist"},
        {(root_ / "dumps").string() + "/", "ERROR: subdir /ref does not exist"},
        {outside.string() + "/", "ERROR: testpath does not exist"},
        {(root_ / "dumps" / "link").string() + "/", "ERROR: testpath does not exist"},
        {(folder_ / ".." / ".." / "private").string() + "/", "ERROR: testpath does not exist"},
        {(root_ / "dumps" / "nothing").string() + "/", "ERROR: testpath does not exist"},
        {"selftest/", "ERROR: testpath does not exist"},
        {(root_ / "dumps-x").string() + "/", "ERROR: testpath does not exist"},
        {(folder_ / "linked.bin").string(), "ERROR: testfile does not exist"},
        {(folder_ / "refs" / "..").string() + "/", "ERROR: testpath does not exist"},
    };
    // All cases share the result 109, so the text is what tells them apart.
    for (const MissingCase& c : cases) {
        EXPECT_EQ(Run(c.path), 109) << c.path;
        EXPECT_STREQ(Text(text_), c.text) << c.path;
    }
}

}  // namespace enumeration_test
