// Firmware compare and update on the scripted back-end: the folder rule,
// numeric version order, and unreadable versions.
#include "printcore/engine/lifecycle/tests/lifecycle_test_env.h"

namespace firmware_test {

using namespace lifecycle_test;

CQnFilePath Path(const char* text) { return CQnFilePath(text, CQnFilePath::kKindAuto); }

class FirmwareTest : public LifecycleTest {
protected:
    void SetUp() override {
        LifecycleTest::SetUp();
        // The engine must be started before a test can open or claim a printer.
        Start();
    }
    // The printer reports printer, the firmware file holds file.
    void Versions(KovLinePrnVersion printer, KovLinePrnVersion file) {
        // The arguments arrive as integers that hold addresses: the printer's version goes to
        // a[0], the file's to a[1]. The versions are captured by value because the handlers run
        // after this method has returned.
        backend_->SetHandler(Slot::VersionGet, [printer](KovLinePrnPrinter*, const std::intptr_t* a) {
            *reinterpret_cast<KovLinePrnVersion*>(a[0]) = printer;
            return 6;
        });
        backend_->SetHandler(Slot::FileVersionGet, [file](KovLinePrnPrinter*, const std::intptr_t* a) {
            *reinterpret_cast<KovLinePrnVersion*>(a[1]) = file;
            return 6;
        });
    }
    CQnString text_;
};

TEST_F(FirmwareTest, VersionsCompareAsNumbersWithMajorZeroCountingAsOne) {
    std::uint32_t h = OpenClaim();
    struct VersionCase {
        KovLinePrnVersion printer, file;
        std::uint8_t outcome;
    };
    // Outcome 1 means that the file is newer, 2 that both are equal, 3 that the file is older.
    // Minor 12 beats minor 7, which a comparison as text would turn round, and a file version 0.07
    // equals a printer version 1.07.
    const std::vector<VersionCase> cases = {
        {{1, 7, 0, 0, 0}, {0, 7, 0, 0, 0}, 2},   // file 1.07, printer 1.07
        {{10, 1, 0, 0, 0}, {2, 0, 0, 0, 0}, 3},  // 2.00 is older than 10.01
        {{2, 0, 0, 0, 0}, {10, 1, 0, 0, 0}, 1},
        {{3, 7, 0, 0, 0}, {3, 12, 0, 0, 0}, 1},
        {{3, 12, 0, 0, 0}, {3, 7, 0, 0, 0}, 3},
    };
    for (const VersionCase& c : cases) {
        // The handlers are set anew for each pair while the same claimed handle stays in use.
        Versions(c.printer, c.file);
        std::uint8_t outcome = 0;
        EXPECT_EQ(PrintcoreCompareFirmwareVersion(&h, Path("C:/fw/anything.bin"), outcome, text_), 0);
        EXPECT_EQ(outcome, c.outcome) << int(c.file.major) << "." << int(c.file.minor) << " vs "
                                      << int(c.printer.major) << "." << int(c.printer.minor);
    }
    // The trace line belongs to the last pair and shows the minor number padded to two digits.
    EXPECT_TRUE(HasTraceStarting("3.07 of file compared to Printer:3.12"));
    std::vector<std::string> folders;
    for (const auto& call : backend_->Calls()) {
        if (call.slot == Slot::FileVersionGet) folders.push_back(call.text);
    }
    ASSERT_FALSE(folders.empty());
    EXPECT_EQ(folders[0], "/fw/") << "the folder of the path; the file name and drive do not count";
}

TEST_F(FirmwareTest, RelativePathsAndUnreadableVersionsAreRefused) {
    std::uint32_t h = OpenClaim();
    std::uint8_t outcome = 0;
    // A bare file name, a relative file and a relative folder are all refused, by the compare and
    // the update alike.
    for (const char* relative : {"fw/x.bin", "x.bin", "fw/"}) {
        EXPECT_EQ(PrintcoreCompareFirmwareVersion(&h, Path(relative), outcome, text_), 106) << relative;
        EXPECT_EQ(PrintcoreUpdateFirmware(&h, Path(relative), text_), 106) << relative;
    }
    // The refusal comes before either version is asked for, so the back-end has seen no call.
    EXPECT_EQ(backend_->Calls().size(), 0u);

    // The file's version fails first, while the printer's can still be read. Below, both fail, and
    // the message about the printer wins.
    backend_->SetResult(Slot::FileVersionGet, -10);
    EXPECT_EQ(PrintcoreCompareFirmwareVersion(&h, Path("/fw/"), outcome, text_), 114);
    EXPECT_EQ(outcome, 5);
    EXPECT_STREQ(Text(text_), "Could not get Firmwareversion from file. Check path!");
    backend_->SetResult(Slot::VersionGet, -10);
    // Reset, so that the 5 expected next must have been written by the second call.
    outcome = 0;
    EXPECT_EQ(PrintcoreCompareFirmwareVersion(&h, Path("/fw/"), outcome, text_), 114);
    EXPECT_EQ(outcome, 5);
    EXPECT_STREQ(Text(text_), "Could not get Firmwareversion from printer. Printer claimed ?");
}

TEST_F(FirmwareTest, UpdateDownloadsTheFolderToAClaimedPrinter) {
    std::uint32_t h = 0;
    // Opened but not claimed: the compare then reports an unreadable printer version, and the
    // update is refused with 103.
    ASSERT_EQ(PrintcoreOpen("TEST1", &h, text_), 0);
    std::uint8_t outcome = 0;
    EXPECT_EQ(PrintcoreCompareFirmwareVersion(&h, Path("/fw/"), outcome, text_), 114);
    EXPECT_EQ(outcome, 5);
    EXPECT_STREQ(Text(text_), "Could not get Firmwareversion from printer. Printer claimed ?");
    EXPECT_EQ(PrintcoreUpdateFirmware(&h, Path("/fw/x.bin"), text_), 103);
    EXPECT_STREQ(Text(text_), "printer not claimed!");
    // Nothing was opened under 7, which gives 101 in place of 103 with the same text.
    std::uint32_t free = 7;
    EXPECT_EQ(PrintcoreUpdateFirmware(&free, Path("/fw/x.bin"), text_), 101);
    EXPECT_STREQ(Text(text_), "printer not claimed!") << "both failures read as not claimed";
    ASSERT_EQ(PrintcoreClose(&h, text_), 0);

    h = OpenClaim();
    EXPECT_EQ(PrintcoreUpdateFirmware(&h, Path("/opt/firmware/prusbprg_x.bin"), text_), 0);
    ASSERT_EQ(backend_->Count(Slot::Download), 1);
    const auto calls = backend_->Calls();
    // The download is taken to be the first recorded call. A further back-end call recorded ahead
    // of it would break this check and the next.
    EXPECT_EQ(calls[0].text, "/opt/firmware/");
    EXPECT_EQ(calls[0].args[1], 1) << "forced";
    backend_->SetResult(Slot::Download, -10);
    EXPECT_EQ(PrintcoreUpdateFirmware(&h, Path("/opt/firmware/"), text_), 111);
    EXPECT_STREQ(Text(text_), "printer update error!");
}

}  // namespace firmware_test
