// The README's recovery after printgate ended, as a POS application makes
// it: the control made by its ProgID from libprinterctl.so, the printgate it
// starts on a root that kovsetup prepared, with the virtual printer "TEST1",
// which writes each receipt as a bitmap. The application sets its properties, printgate is
// killed, and ReleaseDevice, ClaimDevice(1000) and DeviceEnabled TRUE bring
// the printer back on a new printgate: each property reads what the
// application set (or, where the printer refused the write, what it read
// before), and the next receipt wraps at the RecLineChars it set. And
// whatever the application asks first after printgate was killed answers
// 111 with printgate's end.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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

constexpr std::int32_t kReceipt = 2;  // PTR_S_RECEIPT

// The text bands of a 1-bit bitmap as the virtual printer writes it: runs of
// rows with ink, top to bottom; empty when it is no such bitmap.
std::vector<int> TextBands(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bmp((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bmp[at + static_cast<std::size_t>(i)]);
        return v;
    };
    if (bmp.size() < 62 || bmp.compare(0, 2, "BM") != 0 || (u32(28) & 0xFFFF) != 1) return {};
    const std::size_t offset = u32(10);
    const std::int32_t width = static_cast<std::int32_t>(u32(18));
    const std::int32_t height = static_cast<std::int32_t>(u32(22));
    const std::size_t stride = (static_cast<std::size_t>(width) + 31) / 32 * 4;
    const std::size_t rows = static_cast<std::size_t>(height < 0 ? -height : height);
    if (offset + stride * rows > bmp.size()) return {};
    // Ink is the darker of the two palette entries.
    const auto level = [&](std::size_t entry) {
        return static_cast<unsigned char>(bmp[54 + entry * 4]) + static_cast<unsigned char>(bmp[55 + entry * 4]) +
               static_cast<unsigned char>(bmp[56 + entry * 4]);
    };
    const bool inkIsOne = level(1) < level(0);
    std::vector<int> bands;
    int run = 0;
    for (std::size_t row = 0; row < rows; ++row) {
        const std::size_t stored = height < 0 ? row : rows - 1 - row;
        bool ink = false;
        for (std::int32_t x = 0; x < width && !ink; ++x) {
            const bool bit = (static_cast<unsigned char>(bmp[offset + stored * stride + static_cast<std::size_t>(x / 8)]) >>
                              (7 - x % 8)) & 1;
            ink = bit == inkIsOne;
        }
        if (ink) {
            ++run;
        } else if (run > 0) {
            bands.push_back(run);
            run = 0;
        }
    }
    if (run > 0) bands.push_back(run);
    return bands;
}

std::vector<fs::path> Bitmaps(const fs::path& folder) {
    std::vector<fs::path> out;
    if (!fs::is_directory(folder)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().extension() == ".bmp") out.push_back(entry.path());
    }
    return out;
}

// A line of n capitals without a space, so that it wraps at the line width alone.
std::u16string Capitals(std::size_t n) {
    std::u16string line;
    for (std::size_t i = 0; i < n; ++i) line += static_cast<char16_t>(u'A' + i % 26);
    return line;
}

// Kills the printgate serving port and waits until it has ended; false when
// there was none.
bool KillServiceOn(const std::string& port) {
    pid_t pid = -1;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        std::string program, first;
        std::getline(cmdline, program, '\0');
        std::getline(cmdline, first, '\0');
        if (fs::path(program).filename() == "printgate" && first == port) pid = std::stoi(name);
    }
    if (pid <= 0) return false;
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0 || kill(pid, SIGKILL) != 0) return false;
    pollfd ended{fd, POLLIN, 0};
    const bool gone = poll(&ended, 1, 10000) == 1;
    close(fd);
    return gone;
}

class ControlRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        pmt::PrepareControlTree(tree_);
        ASSERT_TRUE(opos_test::RegisterServerLibrary(PRINTERCTL_MODULE_PATH));
        ASSERT_EQ(pmt::RunProgram({KOVSETUP_PATH}), 0);  // "Printer1", the virtual printer "TEST1"
        ASSERT_EQ(pmt::MakeControl(control_), S_OK);
        // The library's protocol client took its endpoint when the first
        // test of this process loaded it; the printgate it starts serves that port.
        static const std::string loadedEndpoint = std::getenv("PRINTERCTL_ENDPOINT");
        endpoint_ = loadedEndpoint;
        ASSERT_EQ(pmt::ReadyControl(control_.Get(), u"Printer1"), "");
    }
    void TearDown() override { pmt::EndControl(control_); }
    std::int32_t Call(const char16_t* name, std::vector<VARIANT> args) {
        return pmt::CallMethod(control_.Get(), name, std::move(args));
    }
    std::int32_t Number(const char16_t* name) { return pmt::GetNumber(control_.Get(), name); }
    std::string ErrorString() { return pmt::GetText(control_.Get(), u"ErrorString"); }
    std::string Port() const { return endpoint_.substr(endpoint_.rfind(':') + 1); }
    fs::path Receipts() const { return fs::path(tree_.Path("dumps")) / "receipt"; }

    kov::testing::TempRoot tree_{"pctlrecover", kov::testing::TempRoot::Layout::Split};
    ComPtr<IDispatch> control_;
    std::string endpoint_;
};

TEST_F(ControlRecoveryTest, WhatTheApplicationSetOutlivesPrintgate) {
    struct Property {
        const char16_t* name;
        VARIANT value;
        std::int32_t resultCode;  // of the write
        std::int32_t reads;       // after the write, and after the recovery
    };
    // In the order the application sets them; the printer takes RecLineChars
    // and AsyncMode and refuses the others, which keep their values.
    const std::vector<Property> properties = {
        {u"RecLineChars", VariantI4(57), 0, 57},     {u"AsyncMode", VariantBool(true), 0, -1},
        {u"RecLineSpacing", VariantI4(30), 106, 0},  {u"RecLineHeight", VariantI4(24), 106, 0},
        {u"MapMode", VariantI4(2), 106, 1},          {u"CharacterSet", VariantI4(437), 106, 997},
        {u"RecLetterQuality", VariantBool(true), 106, 0},
    };
    for (const Property& p : properties) {
        SCOPED_TRACE(Utf16ToUtf8(p.name));
        pmt::PutProperty(control_.Get(), p.name, p.value);
        EXPECT_EQ(Number(u"ResultCode"), p.resultCode) << ErrorString();
        EXPECT_EQ(Number(p.name), p.reads);
    }

    ASSERT_TRUE(KillServiceOn(Port()));
    EXPECT_EQ(Number(u"State"), 4) << "in error while printgate is gone";
    // The README's recovery: each step answers 0.
    EXPECT_EQ(Call(u"ReleaseDevice", {}), 0) << ErrorString();
    EXPECT_EQ(Call(u"ClaimDevice", {VariantI4(1000)}), 0) << ErrorString();
    EXPECT_EQ(pmt::PutProperty(control_.Get(), u"DeviceEnabled", VariantBool(true)), S_OK);
    EXPECT_EQ(Number(u"ResultCode"), 0) << ErrorString();
    for (const Property& p : properties) {
        EXPECT_EQ(Number(p.name), p.reads) << Utf16ToUtf8(p.name) << " after the recovery";
    }

    // The receipt prints synchronously again, at 57 columns: 57 capitals are
    // one line, 58 are two.
    pmt::PutProperty(control_.Get(), u"AsyncMode", VariantBool(false));
    fs::remove_all(Receipts());
    const std::u16string data = Capitals(57) + u"\n" + Capitals(58) + u"\n";
    ASSERT_EQ(Call(u"PrintNormal", {VariantI4(kReceipt), VariantBstr(SysAllocString(data.c_str()))}), 0)
        << ErrorString();
    const std::vector<fs::path> printed = Bitmaps(Receipts());
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(TextBands(printed[0]).size(), 3u) << printed[0] << ": 57 capitals on one line, 58 on two";
}

// Whatever the application asks first after printgate ended (a status
// property, a capability, a setting, an output method), it answers 111 with
// printgate's end in ErrorString; the recovery then brings the printer back
// for the next case.
TEST_F(ControlRecoveryTest, TheFirstCallAfterPrintgateEndedAnswers111WithTheEnd) {
    struct FirstCall {
        const char* name;
        std::function<std::int32_t()> call;
        std::int32_t answers;  // the method's result or the property's value
    };
    const auto property = [this](const char16_t* name) { return [this, name] { return Number(name); }; };
    const std::vector<FirstCall> cases = {
        {"get State", property(u"State"), 4},
        {"get DeviceEnabled", property(u"DeviceEnabled"), 0},
        {"get Claimed", property(u"Claimed"), 0},
        {"get RecEmpty", property(u"RecEmpty"), 0},
        {"get CoverOpen", property(u"CoverOpen"), 0},
        {"get RecNearEnd", property(u"RecNearEnd"), 0},
        {"get CapRecPapercut", property(u"CapRecPapercut"), 0},
        {"get RecLineChars", property(u"RecLineChars"), 0},
        {"PrintNormal",
         [this] {
             return Call(u"PrintNormal", {VariantI4(kReceipt), VariantBstr(SysAllocString(u"line\n"))});
         },
         111},
        {"CutPaper", [this] { return Call(u"CutPaper", {VariantI4(100)}); }, 111},
    };
    for (const FirstCall& first : cases) {
        SCOPED_TRACE(first.name);
        EXPECT_EQ(Number(u"ResultCode"), 0) << "a good call before: " << ErrorString();
        ASSERT_TRUE(KillServiceOn(Port()));
        EXPECT_EQ(first.call(), first.answers);
        EXPECT_EQ(Number(u"ResultCode"), 111);
        const std::string text = ErrorString();
        EXPECT_NE(text.find("printgate (pid "), std::string::npos) << text;
        EXPECT_NE(text.find(") ended: killed by signal 9"), std::string::npos) << text;
        EXPECT_EQ(Call(u"ReleaseDevice", {}), 0) << ErrorString();
        ASSERT_EQ(Call(u"ClaimDevice", {VariantI4(1000)}), 0) << ErrorString();
        EXPECT_EQ(pmt::PutProperty(control_.Get(), u"DeviceEnabled", VariantBool(true)), S_OK);
    }
}

}  // namespace
