// The line-printer library KovLinePrn: the engine's only road to a printer.
// This header is what the engine sees of it: the operations on an open
// printer by its handle, the records they fill, the result codes, and what
// the engine reads of the back-end records (the printer id of a device name,
// the drawer gateway, the listing of a found device).
//
// The library keeps a table of at most two open printers, gives each open
// printer a worker thread that owns all traffic with the device, and reaches
// the device through the operations of the printer's back-end, bound by
// printer id when the printer is opened. Every public operation is a request
// that the caller's thread hands to the printer's worker thread and waits
// for.
//
// Results: negative values are errors (KOVLINEPRN_ERR_*), zero or a positive
// value is success; several operations return a byte count or a small
// positive code.
//
// The back-ends, their printer ids and the printer record their operations
// work on stand on top of this header (the back-end interface,
// kovlineprn_backend.h); this header names none of them.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- result codes -------------------------------------------------------
enum : int {
    KOVLINEPRN_OK = 0,
    KOVLINEPRN_ERR_HANDLE = -2,        // invalid printer handle
    KOVLINEPRN_ERR_COMMAND = -3,       // worker command out of range
    KOVLINEPRN_ERR_PARAM = -4,         // invalid parameter, or a value not available
    KOVLINEPRN_ERR_FIRMWARE = -6,      // a bootloader was found and flashed at open
    KOVLINEPRN_ERR_MODE = -7,          // wrong printer mode for the operation
    KOVLINEPRN_ERR_UNSUPPORTED = -8,   // empty slot, or the device flagged a command error
    KOVLINEPRN_ERR_USB = -9,           // USB communication error: resynchronise and retry once
    KOVLINEPRN_ERR_GENERAL = -10,      // open, allocation, file or device control failure
    KOVLINEPRN_ERR_ORDERS = -13,       // job-order list failure
    KOVLINEPRN_ERR_WRONG_DEVICE = -15, // not a line printer of the expected kind
    KOVLINEPRN_ERR_REPLY = -16,        // reply not parseable
};

// ---- log levels (the printer log, prnlog.h) --------------------------------
enum : std::uint16_t {
    KOVLINEPRN_LOG_DUMP = 1,     // mask of the byte dumps of the device traffic
    KOVLINEPRN_LOG_ERROR = 16,
    KOVLINEPRN_LOG_BEGINEND = 32,
    KOVLINEPRN_LOG_DETAIL = 64,
};

// ---- printer modes ----------------------------------------------------------
enum : std::uint8_t {
    KOVLINEPRN_MODE_NONE = 0,
    KOVLINEPRN_MODE_TICKET = 1,
    KOVLINEPRN_MODE_LABEL = 2,
    KOVLINEPRN_MODE_LINERLESS = 3,
    KOVLINEPRN_MODE_LINERLESS_LABEL1 = 4,
    KOVLINEPRN_MODE_LINERLESS_LABEL2 = 5,
};

// ---- records filled by the back-ends ------------------------------------------

// Status flags (KovLinePrnStatus::flags).
enum : std::uint8_t {
    KOVLINEPRN_STATUS_PAPER_OUT = 0x01,
    KOVLINEPRN_STATUS_NO_LABEL = 0x02,
    KOVLINEPRN_STATUS_COVER_OPEN = 0x04,
};

// The 15 status bytes that StatusGet fills.
struct KovLinePrnStatus {
    std::uint8_t flags;             // 0: KOVLINEPRN_STATUS_* bits
    std::uint8_t commandError;      // 1: the device flagged the last command
    std::uint8_t labelTaken;        // 2: take-off sensor sees the label removed
    std::uint8_t headOverheating;   // 3
    std::uint8_t motorRunning;      // 4: 1 while the paper still moves
    std::uint8_t sensorBit;         // 5
    std::uint8_t mode;              // 6: 2 label, 1 otherwise
    std::uint8_t reserved7;         // 7
    std::uint8_t extra8;            // 8: cleared by the GeBE and Bixolon back-ends
    std::uint8_t reserved9;         // 9
    std::uint8_t reserved10;        // 10
    std::uint8_t nearPaperEnd;      // 11
    std::uint8_t paperEndByCounter; // 12: paper out found by the paper counter (GeBE)
    std::uint8_t drawerState;       // 13: 1 open (Bixolon)
    std::uint8_t extra14;           // 14: a second paper sensor of GeBE and Bixolon printers
};
static_assert(sizeof(KovLinePrnStatus) == 15);

// The printer kind as the back-end reads it from the device.
struct KovLinePrnKind {
    std::uint8_t kind;           // 1 ticket, 2 label, 3 linerless, 4, 5 (R5)
    std::uint8_t resolution;     // 1 = 12 dots per mm, 0 = 8 dots per mm, 2 = lower
    std::uint8_t widthClass;     // 1 432 dots, 2 576, 3 512, 4 640, else 432
    std::uint8_t setByte;        // set to 1 by the line-printer back-end (3 by GeBE)
    std::uint8_t printerNumber;  // the printer id the physical printer answers to
    std::uint8_t reserved5;
    std::int16_t dotsPerLine;    // 0: derived from the width class
};
static_assert(sizeof(KovLinePrnKind) == 8);

// Filled by KovLinePrnIdGet.
struct KovLinePrnId {
    std::uint8_t kind;        // a printer kind of 4 is reported as 3
    std::uint8_t resolution;  // 1 = high resolution, 12 dots per mm
    std::uint8_t widthClass;
    std::uint8_t setByte;
    std::int16_t dotsPerLine;
};
static_assert(sizeof(KovLinePrnId) == 6);

// Filled by KovLinePrnVersionGet and FileVersionGet.
struct KovLinePrnVersion {
    std::uint8_t major;
    std::uint8_t minor;
    std::uint8_t byte2;
    std::uint8_t byte3;
    std::int16_t build;
};
static_assert(sizeof(KovLinePrnVersion) == 6);

// The 74-byte device identification as the device returns it (little-endian).
struct KovLinePrnDeviceId {
    std::uint16_t vendorId;
    std::uint16_t productId;
    std::uint8_t reserved[6];
    char serial[64];  // zero-terminated
};
static_assert(sizeof(KovLinePrnDeviceId) == 74);
static_assert(offsetof(KovLinePrnDeviceId, serial) == 10);
// Decodes the 74 device bytes (explicit little-endian) into the record.
void KovLinePrnDeviceIdDecode(const std::uint8_t (&bytes)[74], KovLinePrnDeviceId* out);

// One found device of KovLinePrnEnumPrinters.
struct KovLinePrnPrinterInfo {
    std::uint16_t vendorId;
    std::uint16_t productId;
    std::int16_t hub;
    std::int16_t port;
    std::uint16_t kind;     // printer kind 1 to 5
    char serial[64];        // zero-terminated
    char devicePath[512];   // zero-terminated
};
static_assert(sizeof(KovLinePrnPrinterInfo) == 586);

// ---- library core -------------------------------------------------------------------

// Opens a printer by id; the handle, 0 on failure.
int KovLinePrnOpen(int printerId);
// The printer id of a device name the engine opens ("1", "TEST1": the device
// names the back-end records list), 0 for a name no record lists.
int KovLinePrnPrinterIdOfDevice(const char* deviceName);
// Whether claiming a printer of this id opens the cash-drawer pipe gateway
// (its back-end record says so); false for an unknown id.
bool KovLinePrnOpensDrawerGateway(int printerId);
// Whether the printers of this id have a paper cutter, as their back-end
// record tells before one is open (its PaperCut slot); an open printer
// answers KovLinePrnHasCutter. false for an unknown id.
bool KovLinePrnIdHasCutter(int printerId);
// How the engine's list of connected printers (PrintcoreEnumPrinters) names
// a found device: the back-end record that lists its USB ids answers. The
// n-th listed device of one listing (n from 0, below maximum) takes the
// logical name KovLinePrnListingLogicalName(listing, n), the device name of
// the record's n-th printer, and the physical name of the prefix followed by
// n + 1; the devices past the maximum are left out.
struct KovLinePrnListedDevice {
    int listing;                     // 0 to KovLinePrnListingCount() - 1: devices are counted per listing
    int maximum;                     // the devices listed at most (the record's printers)
    const char* physicalNamePrefix;  // "VPrinter", "R5Printer", ...
};
// The number of listings (at most one for each registered back-end record).
int KovLinePrnListingCount();
// Fills *out for a device of these USB ids; false when no record lists it.
bool KovLinePrnListingFind(std::uint16_t vendorId, std::uint16_t productId, KovLinePrnListedDevice* out);
// The logical name of a listing's n-th device; null for n outside 0 to maximum - 1.
const char* KovLinePrnListingLogicalName(int listing, int n);
// Why the last KovLinePrnOpen of this process failed, as its USB device
// open told: EBUSY (held by another program), EACCES or EPERM (no access
// rights), ENODEV (no such printer connected), another errno, or 0 when no
// device open said anything (a back-end of another kind).
int KovLinePrnOpenErrorGet();
// Why the last KovLinePrnOpen of this process failed, or why the printer it
// opened cannot print, in words with what to do ("no line printer answers
// as printer 2: ..."): copied into buffer (cut to fit, terminated); the
// full length, 0 when no cause was noted.
std::size_t KovLinePrnOpenCauseGet(char* buffer, std::size_t size);
// Closes a printer: saves its counters, closes the device, stops the worker.
void KovLinePrnClose(int handle);
void KovLinePrnCapabilitiesInit(int handle);
int KovLinePrnCapGet(int handle, std::int16_t id, std::int16_t* value);

// ---- operations -------------------------------------------------------------------------

int KovLinePrnAdValueGet(int handle, std::uint8_t* value);
int KovLinePrnBack(int handle, std::uint8_t lines);
int KovLinePrnBmpPathSet(const char* folder);
// The printer's bitmap files are kept by part from now on: each part (what
// one flush prints) is written when it ends, with a file name as one file
// holding all its rows (kovlineprn_bmp.h). 0, or -2 for an unknown handle.
int KovLinePrnBitmapPartsKeep(int handle);
// Whether the printer's output is only its printed-bitmap files, so that the
// engine bounds the bitmap bytes of a request (its back-end record says so);
// false for an unknown handle.
bool KovLinePrnOutputBounded(int handle);
int KovLinePrnCalculateFormFeed2CuttingEdgeEx(int handle, std::int16_t offset, int labelLength, std::int16_t gap);
int KovLinePrnClearPrinterBuffer(int handle);
int KovLinePrnDistancePrinterHeadCuttingEdgeGet(int handle, std::int16_t* dots);
int KovLinePrnDownload(int handle, const char* fileName, int force);
int KovLinePrnFeed(int handle, std::uint8_t lines);
int KovLinePrnFileVersionGet(int handle, const char* fileName, KovLinePrnVersion* version);
int KovLinePrnFlush(int handle, const char* bitmapName);
int KovLinePrnFlushEx(int handle, const char* bitmapName, std::uint8_t* newStatus, KovLinePrnStatus* status);
int KovLinePrnGapGet(int handle, std::uint8_t* value);
int KovLinePrnGapSet(int handle, std::uint8_t value);
int KovLinePrnGapTest(int handle, std::int16_t lines);
int KovLinePrnGetDefaultParameter(int handle, std::int16_t kind, void* value, std::uint8_t mode);
int KovLinePrnIdGet(int handle, KovLinePrnId* id);
int KovLinePrnLabelCounterGet(int handle, std::uint16_t* value);
int KovLinePrnLabelCounterSet(int handle, std::uint16_t value);
int KovLinePrnLabelEx(int handle, int feedFirst, std::int16_t lines, int size, const std::uint8_t* data,
                      int bytesPerLine, int* motorArg, const char* bitmapName);
int KovLinePrnLabelLengthSet(int handle, int lines);
int KovLinePrnLabelOffsetSet(int handle, std::int16_t offset);
int KovLinePrnLabelModeSetEx(int handle, std::int16_t labelLength, std::int16_t gapLines);
int KovLinePrnDrawerNumberValid(unsigned n);
int KovLinePrnLibVersionGet(char* buffer, std::size_t size);
int KovLinePrnLinerlessModeSet(int handle, std::int16_t type, std::uint8_t threshold, std::int16_t labelLength,
                               std::int16_t gapLines);
int KovLinePrnLinesBetweenLabelsSet(int handle, std::int16_t lines);
int KovLinePrnModeSet(int handle, std::uint8_t mode);
int KovLinePrnOpenCashDrawer(int handle);
int KovLinePrnPaperCut(int handle, std::uint8_t a, std::uint8_t b);
// Whether the open printer has a paper cutter: its back-end fills the
// PaperCut slot. The engine asks before a cut, so that a printer without one
// is refused before anything is fed or printed. false for an unknown handle.
bool KovLinePrnHasCutter(int handle);
int KovLinePrnPosValueGet(int handle, std::int16_t* value);
int KovLinePrnPosValueSet(int handle, std::int16_t value);
int KovLinePrnPrintWidthSet(int handle, std::int16_t width, std::int16_t alignment);
int KovLinePrnReadLightBarrierValues(int handle);
int KovLinePrnReverseMoveInSet(int handle, std::int16_t lines);
int KovLinePrnSaveParameters(int handle);
int KovLinePrnSetAsyncMode(int handle, std::int16_t mode);
int KovLinePrnSetTransactionMode(int handle, std::int16_t flag);
int KovLinePrnSpeedSet(int handle, std::uint8_t speed);
int KovLinePrnStatusGet(int handle, KovLinePrnStatus* status);
int KovLinePrnStrobeTime(int handle, std::int8_t value);
int KovLinePrnThresholdSensorValuePaperEndGet(int handle, std::uint8_t* value);
int KovLinePrnThresholdSensorValuePaperEndSet(int handle, std::uint8_t value);
int KovLinePrnThresholdSensorValuePaperEndApply(int handle, std::uint8_t value);
int KovLinePrnTicketCounterGet(int handle, std::uint32_t* value);
int KovLinePrnTicketCounterSet(int handle, std::uint32_t value);
int KovLinePrnTicketLabelCounterGet(int handle, std::uint32_t* ticket, std::uint16_t* label, std::uint8_t which);
int KovLinePrnTicketLabelCounterSet(int handle, std::uint32_t ticket, std::uint16_t label, std::uint8_t which);
int KovLinePrnTraceLevelSet(std::uint16_t level);
int KovLinePrnTraceFileSet(const char* fileName);
int KovLinePrnTrain(int handle);
int KovLinePrnVersionGet(int handle, KovLinePrnVersion* version);
int KovLinePrnWriteToPrinterBuffer(int handle, int size, const std::uint8_t* data, int bytesPerLine);

// ---- printer discovery ----------------------------------------------------------------------

// Filter flags of KovLinePrnEnumPrinters.
enum : unsigned {
    KOVLINEPRN_FILTER_KIND1 = 0x01,
    KOVLINEPRN_FILTER_KIND2 = 0x02,
    KOVLINEPRN_FILTER_KIND3 = 0x04,
    KOVLINEPRN_FILTER_KIND4 = 0x08,
    KOVLINEPRN_FILTER_KIND5 = 0x10,
    KOVLINEPRN_FILTER_PRODUCT_105_65 = 0x100,
    KOVLINEPRN_FILTER_PRODUCT_101 = 0x200,
    KOVLINEPRN_FILTER_PRODUCT_102 = 0x400,
    KOVLINEPRN_FILTER_PRODUCT_103 = 0x800,
    KOVLINEPRN_FILTER_PRODUCT_104 = 0x1000,
    KOVLINEPRN_FILTER_PRINTERS = 0x10000,
    KOVLINEPRN_FILTER_BOOTLOADERS = 0x20000,
    KOVLINEPRN_FILTER_VENDOR_KOV = 0x1000000,
    KOVLINEPRN_FILTER_VENDOR_1208 = 0x2000000,
    KOVLINEPRN_FILTER_VENDOR_GEBE = 0x4000000,
    KOVLINEPRN_FILTER_VENDOR_BIXOLON = 0x8000000,
};

// Device interface classes, enumerated in this order.
inline constexpr const char* KOVLINEPRN_CLASS_LINE_PRINTERS = "{6C49091B-BF99-4F72-A863-F471C6A0EACD}";
inline constexpr const char* KOVLINEPRN_CLASS_KIND1 = "{5DD901C0-BCF4-11D1-9738-008029E6A5B3}";
inline constexpr const char* KOVLINEPRN_CLASS_USB_PRINT = "{28D78FAD-5A12-11D1-AE5B-0000F803A8C2}";

int KovLinePrnEnumPrinters(unsigned filter, KovLinePrnPrinterInfo* entries, unsigned maximum, unsigned* found);
void KovLinePrnEnumClass(const char* classGuid, unsigned filter, KovLinePrnPrinterInfo* entries, unsigned maximum,
                         unsigned* found, std::uint16_t kind);
int KovLinePrnInfoMatches(const KovLinePrnPrinterInfo* entry, unsigned filter);
int KovLinePrnGetPrinterTypeDirectly(std::intptr_t device, KovLinePrnPrinterInfo* entry);
// The printer kind of an open device of these USB ids as discovery reads it:
// its model's fixed kind, or the kind byte its back-end's IdGet reads (with
// the printer number, the printer id a line printer answers to); false, and
// *out cleared, when no back-end reads one.
bool KovLinePrnKindProbe(std::intptr_t device, std::uint16_t vendorId, std::uint16_t productId, KovLinePrnKind* out);
