// Firmware files, paths, models and the checks in front of a download.
#include <unistd.h>

#include "printcore/device/prndl/tests/fw_test_env.h"
#include "sim/kovhal/kovhal_state.h"

namespace {

using namespace lptest;
using namespace fwtest;

// Checks the steps that come before flashing: reading versions and types from headers, building
// and confining paths, loading images, choosing the model and refusing unsuitable downloads. Most
// tests write small files into the fixture's firmware folder and call one helper directly. The
// last two open a simulated printer and go through the public calls, where these helpers work
// together. Outputs are often filled with a foreign value first, so that a result left untouched
// can be told from one that was written or cleared.
class PrndlTest : public LinePrinterTest {
protected:
    std::string Fw(const std::string& name) const { return FirmwareDir() + "/" + name; }
};

TEST_F(PrndlTest, HeaderVersionsAndTypes) {
    struct Case {
        const char* file;
        const char* header;
        int version;
        const char* type;  // null: no type
    };
    // The two digits of "27" give 100 + 20 + 7 = 127, while "1.05" gives 100 + 0 + 5 = 105, its
    // point being skipped. Two blanks in a row separate words like one, and the type keeps its
    // capitals. CR and LF end the search, so a word on the next line does not count as the third.
    const Case cases[] = {
        {"prusbprg_brevik.bin", "prusbprg27 KORVANE brevik firmware\r\n", 127, "brevik"},
        {"prusbprg_brevik_m3.bin", "prusbprg1.05 KORVANE brevik_m3", 105, "brevik_m3"},
        {"prusbprg_zt_m3.bin", "prusbprg2.10  two  zt_m3\nnext line", 210, "zt_m3"},
        {"prusbprg_melnar.bin", "prusbprg31 X MELNAR\rY", 131, "MELNAR"},
        {"prusbprg_r5.bin", "prusbprg40 only-two\n r5", 140, nullptr},  // the third word is past the line end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        FileWrite(Fw(c.file), Header(c.header), Image(10));
        int version = 0;
        EXPECT_EQ(PrnDlFileVersionGet(Fw(c.file).c_str(), &version), 0);
        EXPECT_EQ(version, c.version);
        char type[256];
        if (c.type != nullptr) {
            EXPECT_EQ(KovLinePrnFileTypeGet(Fw(c.file).c_str(), type, sizeof type), 0);
            EXPECT_STREQ(type, c.type);
        } else {
            EXPECT_EQ(KovLinePrnFileTypeGet(Fw(c.file).c_str(), type, sizeof type), KOVLINEPRN_ERR_GENERAL);
        }
        int flag = 0;
        EXPECT_EQ(PrnDlIsKorvaneFirmware(Fw(c.file).c_str(), &flag), 0);
        EXPECT_EQ(flag, 1);
    }
    // "brevik_m3" needs ten bytes with its final NUL. A type that does not fit gives -10 and is
    // not handed out shortened, since a cut name could be taken for another model.
    char small[6];
    EXPECT_EQ(KovLinePrnFileTypeGet(Fw("prusbprg_brevik_m3.bin").c_str(), small, sizeof small), KOVLINEPRN_ERR_GENERAL);
    // A file shorter than the header has no version.
    FileWrite(Fw("short.bin"), Bytes(100, 'x'), {});
    int version = 0;
    // The 100 bytes exist but do not fill the 256-byte header, so this fails at the read, while
    // the missing file below fails at the open. The two log lines tell these apart.
    EXPECT_EQ(PrnDlFileVersionGet(Fw("short.bin").c_str(), &version), KOVLINEPRN_ERR_GENERAL);
    EXPECT_EQ(LogCount("Error - prndl.c::PrnDlFileVersionGet - Read header from"), 1);
    EXPECT_EQ(PrnDlFileVersionGet(Fw("missing.bin").c_str(), &version), KOVLINEPRN_ERR_GENERAL);
    EXPECT_EQ(LogCount("Error - prndl.c::PrnDlFileVersionGet - Open file"), 1);
}

TEST_F(PrndlTest, PathsStayInsideTheFirmwareFolder) {
    const std::string outside = dir_ + "/elsewhere";
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(Fw("sub"));
    std::filesystem::create_symlink(outside, Fw("link"));
    FileWrite(outside + "/prusbprg_melnar.bin", Header("prusbprg30 X melnar"), Image(10));
    std::filesystem::create_directories(Fw("trap"));
    // Here the folder is a real one inside the firmware folder and only the file in it is a link,
    // which separates the check of the folder from the check of the file.
    std::filesystem::create_symlink(outside + "/prusbprg_melnar.bin", Fw("trap/prusbprg_melnar.bin"));
    struct Case {
        const char* model;
        std::string folder;  // "-": none
        int result;
        std::string path;
    };
    const std::string fw = FirmwareDir();
    // An absent or empty folder means the firmware folder itself, and other relative names start
    // from it. A trailing slash or backslash and a drive prefix such as "C:" are accepted and do
    // not appear in the result. "sub/../../elsewhere" goes one level down and two up, so it ends
    // above the firmware folder although it begins inside.
    const Case cases[] = {
        {"brevik", "-", 0, fw + "/prusbprg_brevik.bin"},
        {"brevik", "", 0, fw + "/prusbprg_brevik.bin"},
        {"zt_m3", "sub", 0, fw + "/sub/prusbprg_zt_m3.bin"},
        {"zt_m3", "sub\\", 0, fw + "/sub/prusbprg_zt_m3.bin"},
        {"zt_m3", fw + "/sub/", 0, fw + "/sub/prusbprg_zt_m3.bin"},
        {"melnar", "C:" + fw, 0, fw + "/prusbprg_melnar.bin"},
        {"melnar", outside, KOVLINEPRN_ERR_GENERAL, ""},
        {"melnar", "..", KOVLINEPRN_ERR_GENERAL, ""},
        {"melnar", "sub/../../elsewhere", KOVLINEPRN_ERR_GENERAL, ""},
        {"melnar", "link", KOVLINEPRN_ERR_GENERAL, ""},
        {"melnar", "trap", 0, fw + "/trap/prusbprg_melnar.bin"},  // its file is refused when read
        {"melnar", "missing", KOVLINEPRN_ERR_GENERAL, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        // The "x" makes sure that a path that compares equal was written by this call and not left
        // from the case before.
        char path[512] = "x";
        EXPECT_EQ(KovLinePrnFirmwareFileNameBuild(c.model, c.folder == "-" ? nullptr : c.folder.c_str(), path, sizeof path),
                  c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::string(path), c.path);
        }
    }
    char path[512];
    EXPECT_EQ(KovLinePrnFirmwareFileNameBuild(nullptr, nullptr, path, sizeof path), KOVLINEPRN_ERR_GENERAL);
    // The file name "prusbprg_brevik.bin" alone has 19 characters, so 10 bytes cannot hold the
    // path; the call fails and does not cut it.
    EXPECT_EQ(KovLinePrnFirmwareFileNameBuild("brevik", nullptr, path, 10), KOVLINEPRN_ERR_GENERAL);
    EXPECT_GE(LogCount("lies outside"), 5);
}

TEST_F(PrndlTest, FirmwareFilesAreReadOnlyBeneathTheFirmwareFolder) {
    const std::string outside = dir_ + "/elsewhere";
    std::filesystem::create_directories(outside);
    FileWrite(outside + "/prusbprg_melnar.bin", Header("prusbprg30 X melnar"), Image(10));
    std::filesystem::create_directories(Fw("trap"));
    std::filesystem::create_symlink(outside + "/prusbprg_melnar.bin", Fw("trap/prusbprg_melnar.bin"));
    std::filesystem::create_directories(Fw("sub"));
    FileWrite(Fw("sub/prusbprg_melnar.bin"), Header("prusbprg31 X melnar"), Image(10));
    char path[512];
    ASSERT_EQ(KovLinePrnFirmwareFileNameBuild("melnar", "sub", path, sizeof path), 0);
    int version = 0;
    EXPECT_EQ(PrnDlFileVersionGet(path, &version), 0);
    // 131 comes from the file in sub. The one outside carries 130, so the value also shows which
    // of the two was read.
    EXPECT_EQ(version, 131);
    // The folder swapped for a link after the name was built: the read is refused.
    std::filesystem::rename(Fw("sub"), Fw("moved"));
    std::filesystem::create_symlink(outside, Fw("sub"));
    // The path built earlier is unchanged text but now leads through a link. A valid file with a
    // readable header stands outside, so the refusals for the two links and the direct path come
    // from the location, not from a missing file. Checking the folder when the name is built is
    // therefore not enough; the open has to check again.
    const std::string refused[] = {path, Fw("trap/prusbprg_melnar.bin"), outside + "/prusbprg_melnar.bin",
                                   Fw("../elsewhere/prusbprg_melnar.bin")};
    for (const std::string& file : refused) {
        SCOPED_TRACE(file);
        version = 0;
        EXPECT_EQ(PrnDlFileVersionGet(file.c_str(), &version), KOVLINEPRN_ERR_GENERAL);
        // A refused read must leave the caller's version as it was.
        EXPECT_EQ(version, 0);
    }
    std::vector<std::uint8_t> buffer(PRNDL_IMAGE_SIZE);
    std::size_t length = 0;
    EXPECT_EQ(PrnDlLoadFirmware(path, buffer.data(), buffer.size(), &length), 1);
    // The four refused paths account for the four lines. The failed load reports under another
    // function name and does not raise the count.
    EXPECT_EQ(LogCount("Error - prndl.c::PrnDlFileVersionGet - Open file"), 4);
}

TEST_F(PrndlTest, ImagesAreLoadedBehindTheHeaderAndNeverCut) {
    std::vector<std::uint8_t> buffer(PRNDL_IMAGE_SIZE);
    std::size_t length = 0;
    struct Case {
        const char* name;
        bool header;
        std::size_t size;
        int result;
    };
    // The limit applies to the image alone: with its header the largest accepted file has 256 +
    // 32768 = 33024 bytes. A file that ends with its header has nothing to flash and counts as an
    // error.
    const Case cases[] = {
        {"maker's file", true, 1000, 0},
        {"headerless image", false, 500, 0},
        {"exactly 32768", true, 32768, 0},
        {"one byte more", true, 32769, 1},
        {"headerless, one byte more", false, 32769, 1},
        {"no image", true, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes image = Image(c.size, 3);
        // The file is called image.bin in all cases, so the header is recognised by its content
        // and not by the file's name.
        FileWrite(Fw("image.bin"), c.header ? Header("prusbprg27 X brevik") : Bytes{}, image);
        // Starting from 99 shows that a failed load sets the length to 0, so a caller cannot go on
        // with an old value.
        length = 99;
        EXPECT_EQ(PrnDlLoadFirmware(Fw("image.bin").c_str(), buffer.data(), buffer.size(), &length), c.result);
        if (c.result == 0) {
            ASSERT_EQ(length, c.size);
            EXPECT_TRUE(std::equal(image.begin(), image.end(), buffer.begin()));
        } else {
            EXPECT_EQ(length, 0u);
        }
    }
    EXPECT_EQ(LogCount("is longer than 32768 bytes!"), 2);
    // The capacity has to be the full 32768 bytes whatever the file's length; 1000 is refused with
    // a line of its own.
    EXPECT_EQ(PrnDlLoadFirmware(Fw("image.bin").c_str(), buffer.data(), 1000, &length), 1);
    EXPECT_EQ(LogCount("buffer is to short, should be at least 32768 !"), 1);
}

TEST_F(PrndlTest, ModelsByDeviceAndTheHostsHardwareFlag) {
    // The hardware flag comes from libkovhal.so in the library folder.
    setenv("KOV_LIB_DIR", KOVHAL_DIR, 1);
    setenv("KOV_KOVHAL_STATE", (dir_ + "/kovhal.state").c_str(), 1);
    struct Case {
        std::uint16_t product;
        bool bootloader;
        int flag;
        const char* model;  // null: none
    };
    // In printer mode the product id is enough. The AT5130 bootloader looks the same for 0x65 and
    // 0x66, so there the host's flag decides, even against the simulated product: 0x65 with flag 2
    // gives "brevik". The DFU bootloaders are told apart without a flag.
    const Case cases[] = {
        {0x65, false, 0, "melnar"}, {0x66, false, 0, "brevik"}, {0x67, false, 0, "brevik_m3"},
        {0x68, false, 0, "zt_m3"},  {0x67, true, 0, "brevik_m3"}, {0x68, true, 0, "zt_m3"},
        {0x66, true, 1, "brevik"},  {0x65, true, 2, "brevik"},    {0x65, true, 3, "melnar"},
        {0x66, true, 4, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.product << " flag " << c.flag);
        // The flag has to be in the state file before the model is asked for, because the
        // simulated library takes it from there.
        kovhal_sim::StateUpdate([&](kovhal_sim::State& s) { s.hwFlag = c.flag; });
        auto config = Config(c.product);
        config.startInBootloader = c.bootloader;
        auto sim = AddPrinter(config);
        DirectRecord r;
        const std::string path = c.bootloader ? sim->BootloaderPath() : sim->PrinterPath();
        ASSERT_EQ(PrnIoR5HandleGet(path.c_str(), &r->device), 1);
        const char* model = KovLinePrnGetPrinterFileName(r.get());
        if (c.model == nullptr) {
            EXPECT_EQ(model, nullptr);
        } else {
            ASSERT_NE(model, nullptr);
            EXPECT_STREQ(model, c.model);
        }
        sims_.clear();
    }
    // Without the library there is no flag, so no model for the AT5130 bootloader.
    kovhal_sim::StateUpdate([](kovhal_sim::State& s) { s.hwFlag = 1; });
    setenv("KOV_LIB_DIR", dir_.c_str(), 1);
    auto config = Config(0x66);
    config.startInBootloader = true;
    auto sim = AddPrinter(config);
    DirectRecord r;
    ASSERT_EQ(PrnIoR5HandleGet(sim->BootloaderPath().c_str(), &r->device), 1);
    EXPECT_EQ(KovLinePrnGetPrinterFileName(r.get()), nullptr);
    // The environment belongs to the whole process; left set, these two variables would carry over
    // into tests that run later.
    unsetenv("KOV_LIB_DIR");
    unsetenv("KOV_KOVHAL_STATE");
}

TEST_F(PrndlTest, FileVersionGivesMinorThenMajor) {
    AddPrinter(Config(0x67));
    FileWrite(Fw("prusbprg_brevik_m3.bin"), Header("prusbprg2.07 X brevik_m3"), Image(10));
    const int h = Open(1);
    ASSERT_NE(h, 0);
    KovLinePrnVersion v;
    // The 0xEE fill shows that bytes 2 to 5 are really cleared by the call and were not zero by
    // chance.
    std::memset(&v, 0xEE, sizeof v);
    EXPECT_EQ(KovLinePrnFileVersionGet(h, nullptr, &v), 0);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v);
    // Version 207 is split with the minor part first: 207 mod 100 = 7, then 207 / 100 = 2.
    EXPECT_EQ(bytes[0], 7);
    EXPECT_EQ(bytes[1], 2);
    for (int i = 2; i < 6; ++i) EXPECT_EQ(bytes[i], 0);
    EXPECT_EQ(KovLinePrnFileVersionGet(h, nullptr, nullptr), KOVLINEPRN_ERR_GENERAL);
    EXPECT_EQ(LogCount("KovLinePrnFileVersionGetIntern Error - no valid version ptr"), 1);
    EXPECT_EQ(KovLinePrnFileVersionGet(h, "/tmp", &v), KOVLINEPRN_ERR_GENERAL);
}

TEST_F(PrndlTest, TheChecksStopADownloadBeforeTheSwitch) {
    auto sim = AddPrinter(Config(0x66));  // version 1.27
    const int h = Open(1);
    ASSERT_NE(h, 0);
    struct Case {
        const char* name;
        std::string header;
        int force;
        int result;
        const char* log;
    };
    // An equal version is no error: the download ends with 0 and a warning, without flashing. A
    // differing or missing type is refused even with force set, so force cannot put one model's
    // firmware on another.
    const Case cases[] = {
        {"the printer's own version", "prusbprg27 X brevik", 0, 0, "Warning - File version and printer version are the same!"},
        {"another type", "prusbprg28 X melnar", 0, KOVLINEPRN_ERR_GENERAL, "Error - File type and printer type are different!"},
        {"another type, forced", "prusbprg28 X melnar", 1, KOVLINEPRN_ERR_GENERAL,
         "Error - File type and printer type are different!"},
        {"no type", "prusbprg28 X", 1, KOVLINEPRN_ERR_GENERAL, "Error - Read type from file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileWrite(Fw("prusbprg_brevik.bin"), Header(c.header), Image(100));
        sim->ClearWrites();
        // Two rows expect the same log line, so the count must rise within each case and not
        // merely be above zero.
        const int before = LogCount(c.log);
        EXPECT_EQ(KovLinePrnDownload(h, nullptr, c.force), c.result);
        EXPECT_GT(LogCount(c.log), before);
        // 00 10 begins the command that turns the printer into its bootloader. Its absence from
        // the writes proves that the check came before the switch, with the printer still usable
        // through the same handle.
        for (const Bytes& w : sim->Writes()) EXPECT_FALSE(w.size() >= 2 && w[0] == 0x00 && w[1] == 0x10);
        EXPECT_EQ(sim->Identity(), SimIdentity::Printer);
    }
    // An image that does not fit is refused before the switch.
    FileWrite(Fw("prusbprg_brevik.bin"), Header("prusbprg28 X brevik"), Image(PRNDL_IMAGE_SIZE + 1));
    sim->ClearWrites();
    // Type and version fit and force is set, so the one byte too many is the only reason left to
    // refuse. The image has to be loaded before the switch for this to leave the printer in
    // printer mode.
    EXPECT_EQ(KovLinePrnDownload(h, nullptr, 1), KOVLINEPRN_ERR_GENERAL);
    EXPECT_GE(LogCount("Error - load firmware from file"), 1);
    for (const Bytes& w : sim->Writes()) EXPECT_FALSE(w.size() >= 2 && w[0] == 0x00 && w[1] == 0x10);
    EXPECT_EQ(sim->State().returns, 0);
    // A folder outside the firmware folder is refused before anything is read.
    EXPECT_EQ(KovLinePrnDownload(h, "/etc", 1), KOVLINEPRN_ERR_GENERAL);
    EXPECT_GE(LogCount("Error - get firmware file name!"), 1);
}

}  // namespace
