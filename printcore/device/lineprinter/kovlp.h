// The back-end of the maker's USB line printers (printer ids 1 and 2,
// vendor 0x11B2, products 0x65 to 0x68): short byte requests written in one
// write and answered by one read, and the device identification through
// device control code 0x2200C8. Every slot runs on the printer's worker
// thread. The band write is the core's KovLinePrnWriteToPrinterBufferIntern;
// the firmware download (kovlp_download.cpp) runs the helpers and flashing
// routines of printcore/device/prndl.
#pragma once

#include <cstdint>

#include "printcore/device/kovlineprn_backend.h"

struct KovLinePrnBackendRecord;

// The back-end record of the line printers.
extern const KovLinePrnBackendRecord kKovLinePrinterBackend;

// The printer ids of the line printers (what KovLinePrnOpen takes; its record serves them).
enum : int {
    KOVLINEPRN_ID_LP1 = 1,
    KOVLINEPRN_ID_LP2 = 2,
};

// The USB ids of the line printers.
inline constexpr std::uint16_t KOVLP_VENDOR = 0x11B2;
inline constexpr std::uint16_t KOVLP_PRODUCT_FIRST = 0x0065;
inline constexpr std::uint16_t KOVLP_PRODUCT_LAST = 0x0068;

// The motor wait gives up after this much clock time.
inline constexpr std::int64_t KOVLP_MOTOR_WAIT_LIMIT_MS = 30000;
inline constexpr std::int64_t KOVLP_MOTOR_POLL_MS = 10;

// ---- decoding -----------------------------------------------------------------
// The printer kind byte of request 00 02.
void KovLinePrnKindDecode(std::uint8_t byte, KovLinePrnKind* kind);
// The six bytes of request 00 06 (a major of 0 reads 1).
void KovLinePrnVersionDecode(const std::uint8_t (&bytes)[6], KovLinePrnVersion* version);
// The two status bytes; detailed decoding (StatusGet, training) adds the
// paper-sensor comparison's paper out on the printers that have one, while
// the motor stands (a paper out the printer reports itself always stays).
void KovLinePrnStatusDecodeEx(KovLinePrnPrinter* rec, const std::uint8_t* s, KovLinePrnStatus* status, bool detailed);
// 1 paper out, 0 paper present, -10 no answer (no stored value, or the
// exchange failed).
int KovLinePrnPaperSensorCompare(KovLinePrnPrinter* rec);

// ---- device access --------------------------------------------------------------
// 01 20, two bytes, decoded into status (none: a local record): 15, or -9.
int KovLinePrnStatusRead(KovLinePrnPrinter* rec, KovLinePrnStatus* status, bool detailed);
// Reads feature lists 0 and 256 (both emptied first): 0, or the status
// error (-8 on a command error) when a count byte is missing.
int KovLinePrnFeatureListsRead(KovLinePrnPrinter* rec);

// ---- slots ----------------------------------------------------------------------------
int KovLinePrnOpenIntern(KovLinePrnPrinter* rec);
int KovLinePrnCloseIntern(KovLinePrnPrinter* rec);
int KovLinePrnIdGetIntern(KovLinePrnPrinter* rec);
int KovLinePrnSetReverseModeNormalIntern(KovLinePrnPrinter* rec);
int KovLinePrnSetReverseModeIgnoreIntern(KovLinePrnPrinter* rec);
int KovLinePrnMoveInPaperIntern(KovLinePrnPrinter* rec, std::uint8_t lines);
int KovLinePrnFeedIntern(KovLinePrnPrinter* rec, std::uint8_t lines);
int KovLinePrnSpeedSetIntern(KovLinePrnPrinter* rec);
int KovLinePrnSpeedGetIntern(KovLinePrnPrinter* rec, std::uint8_t* out);
int KovLinePrnGapBetweenLabelsSetIntern(KovLinePrnPrinter* rec);
int KovLinePrnGapBetweenLabelsSetInternEx(KovLinePrnPrinter* rec, bool save);
int KovLinePrnGapBetweenLabelsGetIntern(KovLinePrnPrinter* rec, std::uint8_t* out);
int KovLinePrnThresholdSensorValuePaperEndSetIntern(KovLinePrnPrinter* rec);
int KovLinePrnThresholdSensorValuePaperEndSetInternEx(KovLinePrnPrinter* rec, bool save);
int KovLinePrnFormFeedToCuttingEdgeSetIntern(KovLinePrnPrinter* rec);
int KovLinePrnMaxDistanceBetweenLabelsSetIntern(KovLinePrnPrinter* rec);
int KovLinePrnModeSetIntern(KovLinePrnPrinter* rec);
int KovLinePrnStatusGetIntern(KovLinePrnPrinter* rec, KovLinePrnStatus* out);
int KovLinePrnVersionGetIntern(KovLinePrnPrinter* rec, KovLinePrnVersion* out);
int KovLinePrnAdValueGetIntern(KovLinePrnPrinter* rec, std::uint8_t* out);
int KovLinePrnPosValueCorrectionGetIntern(KovLinePrnPrinter* rec, std::uint8_t* out);
int KovLinePrnStrobeTimeIntern(KovLinePrnPrinter* rec);
int KovLinePrnTrainIntern(KovLinePrnPrinter* rec);
int KovLinePrnMotorStoppedIntern(KovLinePrnPrinter* rec, int* motorArg);
int KovLinePrnResyncIntern(KovLinePrnPrinter* rec);
int KovLinePrnSaveParametersIntern(KovLinePrnPrinter* rec);
int KovLinePrnTicketLabelCounterGetIntern(KovLinePrnPrinter* rec);
int KovLinePrnTicketLabelCounterSetIntern(KovLinePrnPrinter* rec, std::uint8_t which);
int KovLinePrnSensorValuesRefreshIntern(KovLinePrnPrinter* rec);
int KovLinePrnSensorDataGetIntern(KovLinePrnPrinter* rec, std::uint8_t* buffer, int length);
int KovLinePrnReadLightBarrierValuesIntern(KovLinePrnPrinter* rec);
int KovLinePrnSetAsyncModeIntern(KovLinePrnPrinter* rec);
// Download (worker command 24, kovlp_download.cpp): folder or none, force.
// With the maker's header, force skips the version compare only (the type
// must fit); a headerless image is downloaded unchecked when forced. 0 or -10.
int KovLinePrnDownloadIntern(KovLinePrnPrinter* rec, const char* folder, int force);
