// The simulated printers as the USB back-end of a program (static library
// sim_lineprinter_usb). A program that offers KOV_USB_SIM calls
// InstallUsbSimBackend once at its start; a library of the system never does.
#pragma once

namespace kov::sim {

// Installs platform/usb's first-use hook: at the first enumeration or open
// of the process, the devices of the scenario file that KOV_USB_SIM names
// are added to the device registry (and live as long as the process), so
// enumeration and open reach them. Without the variable nothing is added
// and the program reaches the machine's USB devices; a scenario file that
// cannot be read is named on standard error and adds nothing. Called after
// the first enumeration or open, it has no effect.
void InstallUsbSimBackend();

}  // namespace kov::sim
