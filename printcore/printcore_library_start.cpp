// The start code of libprintcore.so: when a host loads the library, the
// simulated USB printers of the scenario file that KOV_USB_SIM names become
// the USB devices the engine finds, as they do in printgate. Without the
// variable the engine reaches the machine's USB printers.
#include "sim/lineprinter/usb_backend.h"

namespace {

struct UsbSimAtLoad {
    UsbSimAtLoad() { kov::sim::InstallUsbSimBackend(); }
};
const UsbSimAtLoad gUsbSimAtLoad;

}  // namespace
