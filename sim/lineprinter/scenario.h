// Scenario files: the simulated USB devices a process starts with. With
// KOV_USB_SIM naming a file, the USB back-end that a program installs at
// its start (usb_backend.h) adds its devices at the first enumeration or open.
//
// One device per line; "#" starts a comment; keys and values are separated
// by "=", numbers are decimal or 0x-hexadecimal, byte lists comma-separated.
//
//   printer product=0x66 serial=SN0001 [kind=0x15] [version=1.27] [port=1] [hub=3]
//           [features0=1F,2B] [features1=40] [labels=N] [tickets=N] [ad=N] [gap=N]
//           [sensors=T,G,L] [motor=N|endless] [paper=out] [nolabel=1] [cover=open]
//           [bootloader=never|start] [threshold=reject] [ids=VID:PID]
//           [transcript=/abs/path]
//   r5 serial=R50001 [port=1] [hub=4] [paper=out] [cover=open] [transcript=/abs/path]
//   device class=1|2|3 vid=0x04B8 pid=0x0202 serial=X [port=N] [hub=N]
//
// A "printer" line without kind= answers as printer 1 when it is the first
// printer line, as printer 2 when it is the second (the printer number, the
// low two bits of its kind byte: 0x15, then 0x16), later ones to their
// place (0x14); kind= sets the whole byte, its number too.
//
// "printer" is a simulated line printer (sim/lineprinter); "r5" is the
// maker's R5 printer (sim/r5), the one of them with a paper cutter; "device"
// is a listed device of interface class 1, 2 or 3 that answers nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/lineprinter/lineprinter_sim.h"
#include "sim/r5/r5_sim.h"

namespace kov::sim {

struct Scenario {
    std::vector<std::shared_ptr<LinePrinterSim>> printers;
    std::vector<std::shared_ptr<R5Sim>> r5Printers;
    std::vector<int> devices;  // registry ids of the plain devices
};

// Parses the text and adds every device; on an error nothing is added and
// *error names the line. Null on error.
std::unique_ptr<Scenario> ScenarioLoadText(const std::string& text, std::string* error);
std::unique_ptr<Scenario> ScenarioLoadFile(const std::string& path, std::string* error);

// The interface class GUIDs by number (1 line printers, 2, 3 USB printing).
const char* ScenarioClassGuid(int classNumber);

}  // namespace kov::sim
