// The Bixolon back-end (printer id 30, "Bixolon_Printer"): one Bixolon
// receipt printer driven through Bixolon's printer library
// ("KVRPRNPAPI.dll", libKVRPRNPAPI.so loaded by name from KOV_LIB_DIR or the
// program's folder). The library prints monochrome bitmaps from memory,
// feeds, cuts, opens the cash drawer, downloads firmware and pushes the
// printer's status word to a callback on a thread of its own; StatusGet
// reads the word under the status mutex. It is the printer behind the
// cash-drawer pipe gateway (OpenCashDrawer, the drawer state of StatusGet).
//
// Only one Bixolon printer is supported: the library, the callback and the
// status word exist once for the process.
#pragma once

#include <cstdint>

#include "printcore/device/kovlineprn_backend.h"

struct KovLinePrnBackendRecord;

// The back-end record of the Bixolon printers.
extern const KovLinePrnBackendRecord kKovBixolonBackend;

// The printer id of the Bixolon printer (what KovLinePrnOpen takes; its record serves it).
enum : int {
    KOVLINEPRN_ID_BIXOLON = 30,
};

// The device handle placeholder while connected.
inline constexpr std::intptr_t BIXOLON_DEVICE_HANDLE = 63;
inline constexpr std::uint16_t BIXOLON_VENDOR = 0x1504;
inline constexpr std::uint16_t BIXOLON_PRODUCT = 0x0052;
// The firmware model name (firmware file "prusbprg_bix_srp_s300.bin").
inline constexpr const char BIXOLON_FIRMWARE_MODEL[] = "bix_srp_s300";

// Parses a version text major "." minor "." DDMMYY: major, minor, DD, MM
// and the build 2000 + YY; false for a text without two dots.
bool BixolonVersionParse(const char* text, KovLinePrnVersion* version);
// Decodes the status word into the status record (mode from the parameter block).
void BixolonStatusDecode(std::int32_t word, std::uint8_t mode, KovLinePrnStatus* status);

// ---- slots ------------------------------------------------------------------------------
int BixolonPrnOpenIntern(KovLinePrnPrinter* rec);
int BixolonPrnCloseIntern(KovLinePrnPrinter* rec);
int BixolonPrnIdGetIntern(KovLinePrnPrinter* rec);
int BixolonPrnMoveInPaperIntern(KovLinePrnPrinter* rec, std::uint8_t lines);
int BixolonPrnFeedIntern(KovLinePrnPrinter* rec, std::uint8_t lines);
int BixolonPrnLabelFeedIntern(KovLinePrnPrinter* rec, std::uint8_t labels);
int BixolonPrnSpeedSetIntern(KovLinePrnPrinter* rec);
int BixolonPrnSpeedGetIntern(KovLinePrnPrinter* rec, std::uint8_t* out);
int BixolonPrnGapGetIntern(KovLinePrnPrinter* rec, std::uint8_t* out);
int BixolonPrnModeSetIntern(KovLinePrnPrinter* rec);
int BixolonPrnStatusGetIntern(KovLinePrnPrinter* rec, KovLinePrnStatus* out);
int BixolonPrnVersionGetIntern(KovLinePrnPrinter* rec, KovLinePrnVersion* out);
int BixolonPrnStrobeTimeSetIntern(KovLinePrnPrinter* rec);
// With an argument, reads the status and stores its motor-running byte there.
int BixolonPrnMotorStoppedIntern(KovLinePrnPrinter* rec, int* motorArg);
int BixolonPrnWriteToPrinterBufferIntern(KovLinePrnPrinter* rec, int size, const std::uint8_t* rows, int bytesPerLine,
                                         const char* bitmapName);
int BixolonPrnPaperCutIntern(KovLinePrnPrinter* rec, std::uint8_t a, std::uint8_t b);
int BixolonPrnDownloadIntern(KovLinePrnPrinter* rec, const char* fileOrFolder, int force);
int BixolonPrnFileVersionGetIntern(KovLinePrnPrinter* rec, const char* fileOrFolder, KovLinePrnVersion* out);
int BixolonPrnParametersSetIntern(KovLinePrnPrinter* rec, KovLinePrnParameter* entries, int count);
int BixolonPrnParametersGetIntern(KovLinePrnPrinter* rec, KovLinePrnParameter* entries, int count);
int BixolonPrnOpenCashDrawerIntern(KovLinePrnPrinter* rec);
