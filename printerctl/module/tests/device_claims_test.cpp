// Every printer kovsetup offers, claimed as a POS application claims it:
// the control made by its ProgID from libprinterctl.so, on a root that
// kovsetup prepared with a name for each device, with the printgate it
// starts on the simulated USB printers of a KOV_USB_SIM scenario and the
// makers' stand-in libraries beside it. Each device claims, or its claim's
// ErrorString says why not: which library or device was looked for, what
// was found instead and what to do; printgate.log holds the same words.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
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

// Two line printers without a kind of their own and an R5, as the README's
// recipe writes them.
const std::string kTwoLinePrinters =
    "printer product=0x66 serial=SN0001\n"
    "printer product=0x66 serial=SN0002\n"
    "r5 serial=R50001\n";

struct ClaimCase {
    const char* what;
    const char16_t* name;  // the application's device name kovsetup wrote
    std::string scenario;
    std::int32_t claim;          // ClaimDevice(1000)
    std::vector<std::string> said;  // in this order in ErrorString, and after "printer <id>: " in printgate.log
};

class ControlDeviceClaimTest : public ::testing::Test {
protected:
    void SetUp() override {
        pmt::PrepareControlTree(tree_);
        scenario_ = tree_.Path("printers.sim");
        tree_.Set("KOV_USB_SIM", scenario_);
        ASSERT_TRUE(opos_test::RegisterServerLibrary(PRINTERCTL_MODULE_PATH));
        std::vector<std::string> setup = {KOVSETUP_PATH};
        for (const char* device : {"1", "2", "3", "4", "5", "6", "20", "30", "TEST1"}) {
            setup.push_back("--printer");
            setup.push_back(std::string("Dev") + device + "=" + device);
        }
        ASSERT_EQ(pmt::RunProgram(setup), 0);
        ASSERT_EQ(pmt::MakeControl(control_), S_OK);
    }
    void TearDown() override { pmt::EndControl(control_); }

    std::int32_t Call(const char16_t* name, std::vector<VARIANT> args) {
        return pmt::CallMethod(control_.Get(), name, std::move(args));
    }
    std::string ErrorString() { return pmt::GetText(control_.Get(), u"ErrorString"); }
    std::string PrintgateLog() const {
        std::ifstream in(fs::path(tree_.Root()) / "log" / "printgate.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    kov::testing::TempRoot tree_{"pctlclaims"};
    std::string scenario_;
    ComPtr<IDispatch> control_;
};

// Where each piece of said stands in text, in order: npos for the first missing.
bool SaysInOrder(const std::string& text, const std::vector<std::string>& said) {
    std::size_t at = 0;
    for (const std::string& piece : said) {
        at = text.find(piece, at);
        if (at == std::string::npos) return false;
        at += piece.size();
    }
    return true;
}

TEST_F(ControlDeviceClaimTest, EveryDeviceOfTheSetupClaimsOrSaysWhyNotAndWhatToDo) {
    const std::string bin = PRINTGATE_DIR;
    const ClaimCase cases[] = {
        {"the first line printer", u"Dev1", kTwoLinePrinters, 0, {}},
        {"the second printer line is printer 2", u"Dev2", kTwoLinePrinters, 0, {}},
        {"the R5", u"Dev3", kTwoLinePrinters, 0, {}},
        {"the only R5 as the second", u"Dev4", kTwoLinePrinters, 0, {}},
        {"GeBE 5 without a GeBE printer", u"Dev5", kTwoLinePrinters, 112,
         {"cannot open printer driver: no GeBE printer found: libGebeUsbControl.so (", "/libGebeUsbControl.so)",
          " lists none (USB vendor 19DB", "connect one and use GeBE's own library (KOV_LIB_DIR)"}},
        {"GeBE 6 without a GeBE printer", u"Dev6", kTwoLinePrinters, 112,
         {"cannot open printer driver: no GeBE printer found: libGebeUsbControl.so (", "/libGebeUsbControl.so)"}},
        {"the Epson adapter's stand-in", u"Dev20", kTwoLinePrinters, 109,
         {"unsupported dotbar width 0: the Epson adapter libkvoemprn.so (", "/libkvoemprn.so)",
          " opened printer 20 but told it no print width (dots per line 0)", "the maker's adapter in KOV_LIB_DIR"}},
        {"the Bixolon printer", u"Dev30", kTwoLinePrinters, 0, {}},
        {"the virtual printer", u"DevTEST1", kTwoLinePrinters, 0, {}},
        {"printer 2 with one line printer", u"Dev2", "printer product=0x66 serial=SN0001\n", 112,
         {"cannot open printer driver: no line printer answers as printer 2: SN0001 answers as printer 1",
          "open it as that printer, or connect one set to 2"}},
        {"printer 1 when the only one is set to 2", u"Dev1", "printer product=0x66 serial=SN0009 kind=0x16\n", 112,
         {"cannot open printer driver: no line printer answers as printer 1: SN0009 answers as printer 2"}},
        {"a kind of its own keeps its number", u"Dev2",
         "printer product=0x66 serial=SN0001 kind=0x16\nprinter product=0x66 serial=SN0002 kind=0x15\n", 0, {}},
    };
    for (const ClaimCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(scenario_) << c.scenario;
        ASSERT_EQ(Call(u"Open", {VariantBstr(SysAllocString(c.name))}), 0) << ErrorString();
        const std::int32_t claimed = Call(u"ClaimDevice", {VariantI4(1000)});
        const std::string text = ErrorString();
        EXPECT_EQ(claimed, c.claim) << text;
        EXPECT_EQ(pmt::GetNumber(control_.Get(), u"ResultCode"), c.claim);
        if (c.claim == 0) {
            EXPECT_EQ(pmt::PutProperty(control_.Get(), u"DeviceEnabled", VariantBool(true)), S_OK);
            EXPECT_EQ(Call(u"PrintNormal", {VariantI4(2), VariantBstr(SysAllocString(u"claimed\n"))}), 0)
                << ErrorString();
        } else {
            EXPECT_TRUE(SaysInOrder(text, c.said)) << text;
            // The log has the device's words after the printer's id.
            std::vector<std::string> logged = c.said;
            const std::size_t colon = logged[0].find(": ");
            logged[0] = logged[0].substr(colon + 2);
            // printgate's log writer puts the line down a moment after the reply.
            const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!SaysInOrder(PrintgateLog(), logged) && std::chrono::steady_clock::now() < bound) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_TRUE(SaysInOrder(PrintgateLog(), logged)) << PrintgateLog();
        }
        pmt::CloseControl(control_.Get());
    }
}

}  // namespace
