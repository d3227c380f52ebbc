// Failures as a POS application reads them: the control made by its ProgID
// from libprinterctl.so, on a root that kovsetup prepared, with the printgate
// it starts. Each failure keeps its result code and text, and the text goes
// on to name the file or folder and the system's reason: the store folder
// planted as a link fails Open with its start's code and an ErrorString
// that names the lock file and the link; a PrintNormal whose bitmap cannot
// be written for want of space answers 111 with "error call KovLinePrnFlush"
// followed by the file and "No space left on device", and leaves no file.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "oposkit/testing/opos_device_kit.h"
#include "platform/com/activation.h"
#include "platform/com/object.h"
#include "platform/folders/testing/temp_root.h"
#include "printerctl/module/tests/control_tree.h"
#include "printerctl/module/tests/dispatch_calls.h"

using namespace kov::com;
namespace fs = std::filesystem;
namespace pmt = printerctl_module_test;

namespace {

class ControlCauseTest : public ::testing::Test {
protected:
    void SetUp() override {
        pmt::PrepareControlTree(tree_);
        ASSERT_TRUE(opos_test::RegisterServerLibrary(PRINTERCTL_MODULE_PATH));
        ASSERT_EQ(pmt::RunProgram({KOVSETUP_PATH}), 0);
        ASSERT_EQ(printerctl_module_test::MakeControl(control_), S_OK);
    }
    void TearDown() override { pmt::EndControl(control_); }
    std::int32_t Open() { return Call(u"Open", {VariantBstr(SysAllocString(u"Printer1"))}); }
    void Ready() {
        ASSERT_EQ(Open(), 0) << ErrorString();
        ASSERT_EQ(Call(u"ClaimDevice", {VariantI4(1000)}), 0) << ErrorString();
        ASSERT_EQ(pmt::PutProperty(control_.Get(), u"DeviceEnabled", VariantBool(true)), S_OK);
    }
    std::int32_t Call(const char16_t* name, std::vector<VARIANT> args) {
        return pmt::CallMethod(control_.Get(), name, std::move(args));
    }
    std::int32_t Number(const char16_t* name) { return pmt::GetNumber(control_.Get(), name); }
    std::string ErrorString() { return pmt::GetText(control_.Get(), u"ErrorString"); }
    // The printgate the control started: this process's child.
    static pid_t ServiceChild() {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string pid, name, state;
            pid_t parent = 0;
            if (stat >> pid >> name >> state >> parent && parent == ::getpid() && name == "(printgate)")
                return static_cast<pid_t>(std::stol(pid));
        }
        return -1;
    }
    fs::path Receipts() const { return fs::path(tree_.Path("dumps")) / "receipt"; }

    kov::testing::TempRoot tree_{"pctlcause", kov::testing::TempRoot::Layout::Split};
    ComPtr<IDispatch> control_;
};

// The store folder (or the folder above it) planted as a link to the folder
// that held it: Open answers the library start's 100000 and ErrorString
// names the lock file and the link; once the folder is mended the same
// control opens and prints.
TEST_F(ControlCauseTest, OpenWithTheStoreFolderPlantedAsALinkNamesTheLink) {
    const std::string store = tree_.Root() + "/korvane/commondata";
    const std::string moved = tree_.Path("moved");
    fs::rename(store, moved);
    const std::string said = "the lock file " + store + "/QNLIBRARY_MTX_GLOBAL_INIT_LOCK cannot be opened: " +
                             "a symbolic link on the way";
    struct Plant {
        const char* link;  // below the root
        std::string target;
    };
    const Plant plants[] = {{"korvane/commondata", moved}, {"korvane", tree_.Path("above")}};
    for (const Plant& p : plants) {
        SCOPED_TRACE(p.link);
        const std::string link = tree_.Root() + "/" + p.link;
        if (std::string(p.link) == "korvane") {
            fs::create_directories(p.target);
            fs::create_directory_symlink(moved, p.target + "/commondata");
            fs::remove(tree_.Root() + "/korvane/commondata");
            fs::remove_all(tree_.Root() + "/korvane");
        }
        fs::create_directory_symlink(p.target, link);
        EXPECT_EQ(Open(), 100000);
        EXPECT_EQ(ErrorString(), said);
        fs::remove(link);
    }
    fs::create_directories(tree_.Root() + "/korvane");
    fs::rename(moved, store);
    ASSERT_EQ(Open(), 0) << ErrorString();
    EXPECT_EQ(ErrorString(), "");
}

// The bitmap folder on a file system that is full: PrintNormal answers 111,
// ErrorString follows "error call KovLinePrnFlush" with the bitmap file and
// the system's reason, and no file is left. As root the folder is a tmpfs of
// 16 KiB; where mounts are not allowed the running service gets a file-size
// limit of 16 KiB instead (its write fails with EFBIG, the service goes on),
// and the reason is then "File too large".
TEST_F(ControlCauseTest, APrintOnAFullDiskNamesTheBitmapAndTheReason) {
    const std::string folder = Receipts().string();
    const bool mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16k") == 0;
    if (!mounted) std::cout << "no tmpfs mount (" << std::strerror(errno) << "): the service gets a file-size limit\n";
    Ready();
    if (!mounted) {
        const pid_t service = ServiceChild();
        ASSERT_GT(service, 0);
        const rlimit small{16 * 1024, RLIM_INFINITY};
        ASSERT_EQ(::prlimit(service, RLIMIT_FSIZE, &small, nullptr), 0) << std::strerror(errno);
    }
    std::u16string receipt;
    for (int line = 0; line < 60; ++line) receipt += u"A receipt line, long enough to take rows\n";
    const auto data = [&] { return VariantBstr(SysAllocStringLen(receipt.data(), static_cast<UINT>(receipt.size()))); };
    EXPECT_EQ(Call(u"PrintNormal", {VariantI4(2), data()}), 111);
    EXPECT_EQ(Number(u"ResultCode"), 111);
    EXPECT_EQ(ErrorString(), "error call KovLinePrnFlush: " + folder + "/prn100_0001.bmp: " +
                                 (mounted ? "No space left on device" : "File too large"));
    EXPECT_TRUE(fs::is_empty(Receipts()));
    Call(u"ReleaseDevice", {});
    Call(u"Close", {});
    control_ = ComPtr<IDispatch>();
    if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
}

}  // namespace
