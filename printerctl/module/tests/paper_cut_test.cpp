// A paper cut as a POS application meets it: the control made by its ProgID
// from libprinterctl.so, on a root that kovsetup prepared, with the printgate
// it starts on the simulated USB printers of a KOV_USB_SIM scenario. A
// printer without a cutter (the virtual printer "TEST1", the line printer
// "1") refuses CutPaper and print data that cuts with 106 and an ErrorString
// that says so, and prints nothing; the R5 "3" cuts. RecLineChars and its
// list per printer, read through the control as well.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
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

std::vector<std::string> Bitmaps(const fs::path& folder) {
    std::vector<std::string> out;
    if (!fs::is_directory(folder)) return out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    return out;
}

std::string FileText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

VARIANT Text(const std::u16string& text) {
    return VariantBstr(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
}

class ControlCutTest : public ::testing::Test {
protected:
    void SetUp() override {
        pmt::PrepareControlTree(tree_);
        transcript_ = tree_.Path("r5.transcript");
        {
            std::ofstream scenario(tree_.Path("printers.sim"));
            scenario << "printer product=0x66 serial=SN0001\n"
                     << "r5 serial=R50001 transcript=" << transcript_ << "\n";
        }
        tree_.Set("KOV_USB_SIM", tree_.Path("printers.sim"));
        ASSERT_TRUE(opos_test::RegisterServerLibrary(PRINTERCTL_MODULE_PATH));
        ASSERT_EQ(pmt::RunProgram({KOVSETUP_PATH, "--printer", "Line=1", "--printer", "R5=3"}), 0);
        ASSERT_EQ(printerctl_module_test::MakeControl(control_), S_OK);
    }
    void TearDown() override { pmt::EndControl(control_); }
    // Opened, claimed and enabled, as an application starts a sale.
    void Ready(const char16_t* device) { ASSERT_EQ(pmt::ReadyControl(control_.Get(), device), ""); }
    void Close() { pmt::CloseControl(control_.Get()); }
    std::int32_t Call(const char16_t* name, std::vector<VARIANT> args) {
        return pmt::CallMethod(control_.Get(), name, std::move(args));
    }
    std::int32_t Number(const char16_t* name) { return pmt::GetNumber(control_.Get(), name); }
    std::string ErrorString() { return pmt::GetText(control_.Get(), u"ErrorString"); }
    fs::path Receipts() const { return fs::path(tree_.Path("dumps")) / "receipt"; }

    kov::testing::TempRoot tree_{"pctlcut", kov::testing::TempRoot::Layout::Split};
    std::string transcript_;
    ComPtr<IDispatch> control_;
};

// Each cut on a printer without a cutter answers 106 with the reason and
// prints nothing; the same printer prints a receipt without a cut.
TEST_F(ControlCutTest, APrinterWithoutACutterRefusesEveryCutAndPrintsNothing) {
    const std::u16string esc = u"\x1b";
    struct Printer {
        const char16_t* key;
        const char* device;
    };
    // The line printer too writes each job it prints as a bitmap there.
    for (const Printer& p : {Printer{u"Printer1", "TEST1"}, Printer{u"Line", "1"}}) {
        SCOPED_TRACE(p.device);
        Ready(p.key);
        fs::remove_all(Receipts());
        fs::create_directories(Receipts());
        EXPECT_EQ(Number(u"CapRecPapercut"), 0);
        const std::string refused = std::string("paper cut refused: the printer ") + p.device + " has no cutter";
        struct Cut {
            const char* what;
            std::function<std::int32_t()> call;
            std::string errorString;
            std::int32_t extended;  // PrintNormal hands on the engine's code as its extended code
        };
        const Cut cuts[] = {
            {"CutPaper(100)", [&] { return Call(u"CutPaper", {VariantI4(100)}); }, refused, 0},
            {"PrintNormal ESC|100P", [&] { return Call(u"PrintNormal", {VariantI4(2), Text(esc + u"|100P")}); },
             refused + ": ESC|100P at byte 0", 106},
            {"PrintNormal lines, then ESC|fP",
             [&] { return Call(u"PrintNormal", {VariantI4(2), Text(u"Total 4.20\n" + esc + u"|fP")}); },
             refused + ": ESC|fP at byte 11", 106},
        };
        for (const Cut& c : cuts) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(c.call(), 106);
            EXPECT_EQ(Number(u"ResultCode"), 106);
            EXPECT_EQ(Number(u"ResultCodeExtended"), c.extended);
            EXPECT_EQ(ErrorString(), c.errorString);
            EXPECT_EQ(Bitmaps(Receipts()), std::vector<std::string>{}) << "nothing printed";
        }
        EXPECT_EQ(Call(u"ValidateData", {VariantI4(2), Text(u"Total\n" + esc + u"|P")}), 106);
        EXPECT_EQ(ErrorString(), refused + ": ESC|P at byte 6");
        EXPECT_EQ(Call(u"PrintNormal", {VariantI4(2), Text(u"Total 4.20\n")}), 0) << ErrorString();
        EXPECT_EQ(ErrorString(), "");
        EXPECT_EQ(Bitmaps(Receipts()).size(), 1u) << "the receipt without a cut prints";
        Close();
    }
}

// The R5 has a cutter: both cuts reach it and answer 0.
TEST_F(ControlCutTest, TheR5Cuts) {
    Ready(u"R5");
    EXPECT_EQ(Call(u"PrintNormal", {VariantI4(2), Text(u"Total 4.20\n\x1b|100P")}), 0) << ErrorString();
    EXPECT_EQ(Call(u"CutPaper", {VariantI4(90)}), 0) << ErrorString();
    EXPECT_EQ(Number(u"ResultCode"), 0);
    EXPECT_EQ(ErrorString(), "");
    Close();
    const std::string transcript = FileText(transcript_);
    std::size_t cuts = 0;
    for (std::size_t at = transcript.find("> Paper.Cut"); at != std::string::npos;
         at = transcript.find("> Paper.Cut", at + 1))
        ++cuts;
    EXPECT_EQ(cuts, 2u) << transcript;
}

// CapRecPapercut tells the printer that cuts from those that cannot, from
// Open on (the device name's printer) and after the claim opened it (the
// printer itself), as CutPaper answers; a read leaves ResultCode as it was.
TEST_F(ControlCutTest, CapRecPapercutTellsThePrinterThatCuts) {
    struct Printer {
        const char16_t* key;
        std::int32_t capability, cut;
    };
    for (const Printer& p : {Printer{u"Printer1", 0, 106}, Printer{u"Line", 0, 106}, Printer{u"R5", -1, 0}}) {
        SCOPED_TRACE(Utf16ToUtf8(p.key));
        ASSERT_EQ(Call(u"Open", {VariantBstr(SysAllocString(p.key))}), 0) << ErrorString();
        EXPECT_EQ(Number(u"CapRecPapercut"), p.capability) << "after Open";
        EXPECT_EQ(Number(u"ResultCode"), 0);
        ASSERT_EQ(Call(u"ClaimDevice", {VariantI4(1000)}), 0) << ErrorString();
        ASSERT_EQ(pmt::PutProperty(control_.Get(), u"DeviceEnabled", VariantBool(true)), S_OK);
        EXPECT_EQ(Call(u"CutPaper", {VariantI4(100)}), p.cut) << ErrorString();
        EXPECT_EQ(Number(u"CapRecPapercut"), p.capability) << "claimed";
        EXPECT_EQ(Number(u"ResultCode"), p.cut) << "the cut's, left as it was";
        Close();
    }
}

// RecLineChars takes the nearest width a printer has at or above the one
// asked for; the lists are the printers' own.
TEST_F(ControlCutTest, RecLineCharsAndItsListPerPrinter) {
    struct Printer {
        const char16_t* key;
        const char* list;
        std::int32_t asked, granted;
    };
    for (const Printer& p : {Printer{u"Printer1", "81,57,48,44,40,36,26,24,21", 42, 44},
                             Printer{u"R5", "90,64,53,49,44,40,30,27,24", 42, 44},
                             Printer{u"R5", "90,64,53,49,44,40,30,27,24", 48, 49}}) {
        SCOPED_TRACE(p.list);
        Ready(p.key);
        EXPECT_EQ(pmt::GetText(control_.Get(), u"RecLineCharsList"), p.list);
        EXPECT_EQ(pmt::PutProperty(control_.Get(), u"RecLineChars", VariantI4(p.asked)), S_OK);
        EXPECT_EQ(Number(u"ResultCode"), 0) << ErrorString();
        EXPECT_EQ(Number(u"RecLineChars"), p.granted);
        Close();
    }
}

}  // namespace
