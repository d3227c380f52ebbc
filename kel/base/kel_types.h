// The Kel result code and the manager bases.
//
// A KelErr is 0 for success, otherwise a manager's base (a multiple of 100)
// plus 1 to 99. Codes are passed up unchanged through every caller.
#pragma once

#include <cstdint>

using KelErr = std::uint16_t;

// A manager's start or stop function: no arguments, a KelErr back.
using KelMgrFunc = KelErr (*)();

// Manager bases (the name table's rows used by this system, plus the two
// framework slots that have no row).
enum KelMgrBase : std::uint16_t {
    KEL_MGR_TAS = 0,
    KEL_MGR_SYS = 100,
    KEL_MGR_RSC = 200,
    KEL_MGR_LOG = 300,
    KEL_MGR_PROC = 700,   // framework: process-shared services
    KEL_MGR_TRACE = 800,
    KEL_MGR_INIT = 900,
    KEL_MGR_PERS = 2200,
    KEL_MGR_MEM = 2300,
    KEL_MGR_TCP = 2500,
    KEL_MGR_GR = 3300,
    KEL_MGR_TON = 3500,
    KEL_MGR_UHR = 3700,
    KEL_MGR_LAY = 4200,
    KEL_MGR_CODE = 4700,
    KEL_MGR_STR = 4900,
    KEL_MGR_UTIL = 5000,
    KEL_MGR_TRC = 5100,   // framework: shared trace services
    KEL_MGR_TEXT = 5900,
    KEL_MGR_INTL = 6000,
    KEL_MGR_FONT = 6300,
    KEL_MGR_DGRAM = 7100,
    KEL_MGR_FS = 7300,
};

constexpr KelErr KEL_OK = 0;
