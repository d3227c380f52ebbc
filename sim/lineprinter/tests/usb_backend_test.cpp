// The USB back-end of programs: what a program that installs it at its start
// finds at its first enumeration, with and without KOV_USB_SIM, and what a
// program that does not install it finds.
#include "sim/lineprinter/usb_backend.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/usb/testing/usb_sim_registry.h"
#include "sim/lineprinter/lineprinter_sim.h"

namespace {

using kov::usb::UsbBackend;
using kov::usb::UsbDevice;
using kov::usb::UsbEnumerator;
using kov::usb::UsbRegistry;

// The first use happens once per process: each case runs in a freshly
// started copy of this program.
TEST(UsbSimBackend, TheInstalledHookLoadsTheScenarioAtTheFirstEnumeration) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string scenario = ::testing::TempDir() + "usb_backend_test.sim";
    std::ofstream(scenario) << "printer product=0x66 serial=HOOK1\nprinter product=0x65 serial=HOOK2 kind=0x12\n";
    struct Case {
        const char* name;
        bool install;
        std::string sim;  // KOV_USB_SIM, empty: unset
        unsigned listed;  // line printers found
        UsbBackend serving;
        const char* stderrText;
    };
    const Case cases[] = {
        {"installed, scenario named", true, scenario, 2, UsbBackend::Simulated, ""},
        {"installed, no variable", true, "", 0, UsbBackend::Libusb, ""},
        {"not installed, scenario named", false, scenario, 0, UsbBackend::Simulated, ""},
        {"installed, file missing", true, scenario + ".missing", 0, UsbBackend::Simulated,
         "KOV_USB_SIM: scenario file .*\\.missing cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                if (c.sim.empty()) unsetenv("KOV_USB_SIM");
                else setenv("KOV_USB_SIM", c.sim.c_str(), 1);
                if (c.install) kov::sim::InstallUsbSimBackend();
                const auto found = UsbEnumerator::Enumerate(kov::sim::kLinePrinterClassGuid);
                bool right = UsbRegistry::ActiveBackend() == c.serving;
                if (c.serving == UsbBackend::Simulated) {
                    right = right && found.size() == c.listed;
                    for (const auto& info : found) right = right && UsbDevice::Open(info.devicePath) != nullptr;
                }
                std::exit(right ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), c.stderrText);
    }
    std::remove(scenario.c_str());
}

}  // namespace
