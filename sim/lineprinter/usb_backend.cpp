// The simulated devices as the USB back-end of a program: the program's
// start code installs the hook (usb_backend.h), which fills the device
// registry from the scenario file that KOV_USB_SIM names, at the first
// enumeration or open. Without the variable nothing is added.
#include "sim/lineprinter/usb_backend.h"

#include <cstdio>
#include <cstdlib>

#include "platform/usb/testing/usb_sim_registry.h"
#include "sim/lineprinter/scenario.h"

namespace kov::sim {

namespace usb_backend_detail {

// The devices of the scenario live as long as the process.
Scenario* g_scenario = nullptr;

void LoadFromEnvironment() {
    const char* path = std::getenv("KOV_USB_SIM");
    if (path == nullptr || path[0] == '\0') return;
    std::string error;
    auto loaded = ScenarioLoadFile(path, &error);
    if (!loaded) {
        std::fprintf(stderr, "KOV_USB_SIM: %s\n", error.c_str());
        return;
    }
    g_scenario = loaded.release();
}

}  // namespace usb_backend_detail

void InstallUsbSimBackend() { kov::usb::UsbRegistry::SetFirstUseHook(&usb_backend_detail::LoadFromEnvironment); }

}  // namespace kov::sim
