// The R5 back-end (printer ids 3 and 4, "KovR5LpUsb_1/2"): the maker's R5
// printers (0x11B2:0x0069), USB devices that speak a line-oriented text
// protocol. Every request is one command line of the R5 command table (a
// name, a blank and its arguments, below 80 characters, no terminator);
// replies are one line read with one read of at most 200 bytes and parsed
// with the command's reply format. Print data goes as print jobs: a 30-byte
// header ("Start.Printjob numLines=%05d" and a NUL) and 80-byte rows,
// rounded up to 32 bytes. The worker polls the status every 10 s.
//
// Firmware goes through the printer's DFU bootloader (0x11B2:0x0041):
// kovr5_download.cpp.
#pragma once

#include <cstdint>

#include "printcore/device/kovlineprn_backend.h"

struct KovLinePrnBackendRecord;

// The back-end record of the R5 printers.
extern const KovLinePrnBackendRecord kKovR5Backend;

// The printer ids of the R5 printers (what KovLinePrnOpen takes; its record serves them).
enum : int {
    KOVLINEPRN_ID_R5_1 = 3,
    KOVLINEPRN_ID_R5_2 = 4,
};

inline constexpr std::uint16_t R5_VENDOR = 0x11B2;
inline constexpr std::uint16_t R5_PRODUCT = 0x0069;
inline constexpr std::uint16_t R5_BOOT_PRODUCT = 0x0041;
inline constexpr int R5_LINE_BYTES = 80;
inline constexpr int R5_JOB_HEADER = 30;
inline constexpr int R5_LINE_MAX = 80;   // a command line stays below this
inline constexpr int R5_REPLY_MAX = 200;
// Enumeration selections: printer mode, bootloader, printers only.
inline constexpr unsigned R5_SELECT_ANY = 0x1000100;
inline constexpr unsigned R5_SELECT_BOOTLOADER = 0x1020100;
inline constexpr unsigned R5_SELECT_PRINTER = 0x1010100;

// One entry of the R5 command table.
struct KovR5PrnCommand {
    const char* name;
    const char* request;  // printf format of the arguments, or none
    const char* reply;    // scanf format of the reply, or none
};

// The command table (57 entries) and lookup by name (null when unknown).
const KovR5PrnCommand* KovR5PrnCommandTable(int* count);
const KovR5PrnCommand* KovR5PrnCommandFind(const char* name);
// Points the back-end's command references at their table entries.
void KovR5PrnCommandsInit();
// The command line of a command with its arguments: its length, or 0 when
// it would reach 80 characters (the line is then empty).
int KovR5PrnCommandFormat(char* line, std::size_t size, const KovR5PrnCommand* command, ...);
// Decodes "state=%u" into the status: 15, or -10 when the reply does not match.
int KovR5PrnStatusParse(KovLinePrnPrinter* rec, const char* reply, int length, KovLinePrnStatus* status);
// True when the device identification can be read and shows 0x11B2:0x0041.
bool KovR5PrnInBootloader(KovLinePrnPrinter* rec);
// True when another R5 record holds a device with this record's serial number.
bool KovR5PrnDeviceInUse(const KovLinePrnPrinter* rec);
void KovR5PrnCapabilitiesSet(KovLinePrnPrinter* rec);

// ---- slots -------------------------------------------------------------------------------
int KovR5PrnOpenIntern(KovLinePrnPrinter* rec);
int KovR5PrnCloseIntern(KovLinePrnPrinter* rec);
int KovR5PrnIdGetIntern(KovLinePrnPrinter* rec);
int KovR5PrnMoveInPaperIntern(KovLinePrnPrinter* rec, std::uint8_t lines);
int KovR5PrnFeedIntern(KovLinePrnPrinter* rec, std::uint8_t lines);
int KovR5PrnLabelFeedIntern(KovLinePrnPrinter* rec, std::uint8_t labels);
int KovR5PrnSpeedSetIntern(KovLinePrnPrinter* rec);
int KovR5PrnSpeedGetIntern(KovLinePrnPrinter* rec, std::uint8_t* out);
int KovR5PrnGapBetweenLabelsGetIntern(KovLinePrnPrinter* rec, std::uint8_t* out);
int KovR5PrnThresholdSensorValuePaperEndSetIntern(KovLinePrnPrinter* rec);
int KovR5PrnFormFeedToCuttingEdgeSetIntern(KovLinePrnPrinter* rec);
int KovR5PrnMaxDistanceBetweenLabelsSetIntern(KovLinePrnPrinter* rec);
int KovR5PrnModeSetIntern(KovLinePrnPrinter* rec);
int KovR5PrnStatusGetIntern(KovLinePrnPrinter* rec, KovLinePrnStatus* out);
int KovR5PrnVersionGetIntern(KovLinePrnPrinter* rec, KovLinePrnVersion* out);
int KovR5PrnAdValueGetIntern(KovLinePrnPrinter* rec, std::uint8_t* out);
int KovR5PrnPosValueCorrectionGetIntern(KovLinePrnPrinter* rec, std::uint8_t* out);
int KovR5PrnStrobeTimeIntern(KovLinePrnPrinter* rec);
int KovR5PrnTrainIntern(KovLinePrnPrinter* rec);
// Waits for the motor to stand, at most KOVLP_MOTOR_WAIT_LIMIT_MS: 0 or -10.
int KovR5PrnMotorStoppedIntern(KovLinePrnPrinter* rec, int* motorArg);
int KovR5PrnWriteToPrinterBufferIntern(KovLinePrnPrinter* rec, int size, const std::uint8_t* rows, int bytesPerLine,
                                       const char* bitmapName);
int KovR5PrnResyncIntern(KovLinePrnPrinter* rec);
int KovR5PrnPaperCutIntern(KovLinePrnPrinter* rec, std::uint8_t a, std::uint8_t b);
int KovR5PrnSensorValuesRefreshIntern(KovLinePrnPrinter* rec);
int KovR5PrnSetAsyncModeIntern(KovLinePrnPrinter* rec);
int KovR5PrnParametersSetIntern(KovLinePrnPrinter* rec, KovLinePrnParameter* entries, int count);
int KovR5PrnParametersGetIntern(KovLinePrnPrinter* rec, KovLinePrnParameter* entries, int count);

// ---- firmware download (kovr5_download.cpp) ---------------------------------------------
int KovR5PrnDownloadIntern(KovLinePrnPrinter* rec, const char* fileOrFolder, int force);
// Switches the printer into its bootloader and opens it: 0 or 1.
int PrnR5StartBootloader(KovLinePrnPrinter* rec);
// Opens the printer again in printer mode and resends every setting: the Resync result or -10.
int PrnR5ReopenInPrinterMode(KovLinePrnPrinter* rec);
