// The simulated devices as the USB back-end of a program: linked into
// every program and library that links the device layer (through the
// anchor below), it fills the device registry from the scenario file that
// KOV_USB_SIM names, at the first enumeration or open. Without the variable
// nothing is added.
#include <cstdio>
#include <cstdlib>

#include "platform/usb/usb.h"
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

struct Registrar {
    Registrar() { kov::usb::UsbRegistry::SetFirstUseHook(&LoadFromEnvironment); }
};
const Registrar g_registrar;

}  // namespace usb_backend_detail

}  // namespace kov::sim

// Referenced by the linker option of the sim_lineprinter_usb target, so that
// this object (and its registrar) is always linked in.
extern "C" {
extern const int KovUsbSimBackend;
const int KovUsbSimBackend = 1;
}
