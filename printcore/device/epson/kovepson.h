// The Epson adapter back-end (printer id 20, "EpsonPOSPrinter"): the adapter
// library libkvoemprn.so ("kvoemprn.dll", loaded by name from the library
// folder) whose entry points fill the slots; an entry point it lacks leaves
// its slot empty, and an adapter below version 2 is refused.
#pragma once

#include <cstdint>

#include "printcore/device/kovlineprn_backend.h"

struct KovLinePrnBackendRecord;

// The back-end record of the Epson adapter.
extern const KovLinePrnBackendRecord kKovEpsonBackend;

// The printer id of the Epson adapter (what KovLinePrnOpen takes; its record serves it).
enum : int {
    KOVLINEPRN_ID_EPSON = 20,
};

// The USB ids of the Epson printers the adapter drives (the vendor's
// devices, and the printer the engine lists).
inline constexpr std::uint16_t EPSON_VENDOR = 0x04B8;
inline constexpr std::uint16_t EPSON_PRODUCT = 0x0202;
