// The line-printer library KovLinePrn: the engine's only road to a printer.
//
// It keeps a table of at most two open printers, gives each open printer a
// worker thread that owns all traffic with the device, and reaches the device
// through a table of model operations (the back-end, KovLinePrnBackend) that
// is copied from the back-end record of the printer id when the printer is
// opened (kovlineprn_backend.h). Every public
// operation is a request that the caller's thread hands to the printer's
// worker thread and waits for.
//
// Results: negative values are errors (KOVLINEPRN_ERR_*), zero or a positive
// value is success; several operations return a byte count or a small
// positive code.
//
// Printer ids (also the printer type that selects the back-end) are the
// back-ends' own: each back-end's header names its KOVLINEPRN_ID_* and its
// record lists them with their printer and device names; the registered
// records (kovlineprn_backend.h, backends/backends.list) are the whole set.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/thread/thread.h"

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

// ---- worker commands (the request area's command code) ---------------------
enum : int {
    KOVLINEPRN_CMD_NONE = 0,
    KOVLINEPRN_CMD_OPEN = 1,
    KOVLINEPRN_CMD_CLOSE = 2,
    KOVLINEPRN_CMD_MOTOR_STOPPED = 3,
    KOVLINEPRN_CMD_MOVE_IN_PAPER = 4,
    KOVLINEPRN_CMD_WRITE = 5,
    KOVLINEPRN_CMD_FEED = 6,
    KOVLINEPRN_CMD_SPEED_SET = 7,
    KOVLINEPRN_CMD_GAP_SET = 8,
    KOVLINEPRN_CMD_THRESHOLD_SET = 9,
    KOVLINEPRN_CMD_FORM_FEED_SET = 10,
    KOVLINEPRN_CMD_MAX_DISTANCE_SET = 11,
    KOVLINEPRN_CMD_MODE_SET = 12,
    KOVLINEPRN_CMD_REVERSE_IGNORE = 13,
    KOVLINEPRN_CMD_REVERSE_NORMAL = 14,
    KOVLINEPRN_CMD_STROBE_TIME = 15,
    KOVLINEPRN_CMD_STATUS_GET = 16,
    KOVLINEPRN_CMD_VERSION_GET = 17,
    KOVLINEPRN_CMD_AD_VALUE_GET = 18,
    KOVLINEPRN_CMD_GAP_GET = 19,
    KOVLINEPRN_CMD_POS_CORRECTION_GET = 20,
    KOVLINEPRN_CMD_SPEED_GET = 21,
    KOVLINEPRN_CMD_RESYNC = 22,
    KOVLINEPRN_CMD_PAPER_CUT = 23,
    KOVLINEPRN_CMD_DOWNLOAD = 24,
    KOVLINEPRN_CMD_TRAIN = 25,
    KOVLINEPRN_CMD_FILE_VERSION_GET = 26,
    KOVLINEPRN_CMD_RESERVED27 = 27,
    KOVLINEPRN_CMD_RESERVED28 = 28,
    KOVLINEPRN_CMD_SAVE_PARAMETERS = 29,
    KOVLINEPRN_CMD_COUNTER_SET = 30,
    KOVLINEPRN_CMD_COUNTER_GET = 31,
    KOVLINEPRN_CMD_SENSOR_REFRESH = 32,
    KOVLINEPRN_CMD_SENSOR_DATA_GET = 33,
    KOVLINEPRN_CMD_LIGHT_BARRIER = 34,
    KOVLINEPRN_CMD_ASYNC_MODE = 35,
    KOVLINEPRN_CMD_LABEL_FEED = 36,
    KOVLINEPRN_CMD_PARAMETERS_SET = 37,
    KOVLINEPRN_CMD_PARAMETERS_GET = 38,
    KOVLINEPRN_CMD_OPEN_DRAWER = 39,
    KOVLINEPRN_CMD_LAST = 39,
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

// One entry of a parameter exchange (ParametersSet, ParametersGet).
struct KovLinePrnParameter {
    std::int32_t id;
    std::int32_t found;
    std::int64_t value;
    char text[64];
    std::int32_t sent;
};

// The block whose first two words the SensorDataGet command (33) passes.
struct KovLinePrnSensorDataBlock {
    std::uint8_t* buffer;
    std::intptr_t length;
};

// ---- parameter block --------------------------------------------------------

enum : std::uint16_t {
    KOVLINEPRN_DIRTY_THRESHOLD = 0x01,  // paper-end threshold
    KOVLINEPRN_DIRTY_GAP = 0x02,        // gap value
    KOVLINEPRN_DIRTY_POSITION = 0x04,   // position value and label offset
    KOVLINEPRN_DIRTY_MAX_LINES = 0x08,  // maximum lines between labels
    KOVLINEPRN_DIRTY_ASYNC = 0x10,      // asynchronous mode
    KOVLINEPRN_DIRTY_ALL = 0x1F,
};

struct KovLinePrnLabelParams {
    int labelLength = 0;              // lines
    std::int16_t linesBetweenLabels = 0;
    std::uint8_t gapValue = 255;      // 255 not learnt, 0 do not send
    std::int16_t reverseMoveIn = 0;   // lines
    std::int16_t positionValue = 0;
    std::int16_t maxLinesBetweenLabels = 0;
    std::int16_t labelOffset = 0;
    std::int16_t printWidth = 0;      // dots
    std::int16_t alignment = 0;       // 1 left, 2 centre, 3 right
    std::int16_t imageShift = 0;      // dots
};

struct KovLinePrnTicketParams {
    std::uint8_t sensorThreshold = 255;  // 255 not learnt, 0 do not send
    std::int16_t printWidth = 0;
    std::int16_t alignment = 0;
    std::int16_t imageShift = 0;
};

// Capability ids 1..12; ids 1 to 5 are the printer modes, 7 the counters,
// 8 saving parameters after a threshold or gap change, 9 asynchronous mode.
struct KovLinePrnCapability {
    std::int16_t id;
    std::int16_t value;
};
struct KovLinePrnCapabilities {
    KovLinePrnCapability pairs[13];  // ids 1..12, then a terminating id 0
};

// Feature numbers are list id + byte from the device.
struct KovLinePrnFeatureList {
    std::int16_t listId;  // 0, 256; -1 ends the lists
    std::vector<std::int16_t> features;
};

struct KovLinePrnParams {
    std::uint8_t mode = KOVLINEPRN_MODE_NONE;
    std::uint8_t speed = 0;   // 0 = not set
    std::uint8_t strobe = 0;  // sign and magnitude: -m is 0x80 | m
    int linerlessFormFeedBase = 0;  // dots
    KovLinePrnLabelParams label;           // mode 2 and all modes but 4 and 5
    KovLinePrnTicketParams ticket;         // mode 1
    KovLinePrnTicketParams linerless;      // mode 3
    KovLinePrnCapabilities capabilities{};
    KovLinePrnLabelParams linerlessLabel;  // modes 4 and 5
    std::uint32_t ticketCounter = 0;  // 24 bits on the wire
    std::uint16_t labelCounter = 0;
    std::uint16_t dirty = KOVLINEPRN_DIRTY_ALL;
    std::uint16_t asyncRequested = 0;
    std::uint16_t asyncActive = 0;  // the value last sent to the device
    KovLinePrnFeatureList featureLists[3] = {{0, {}}, {256, {}}, {-1, {}}};
    // Persistent counters (KovLinePrn.cfg).
    int lastPosition = 0;
    std::uint64_t nearPaperEndPosition = 0;
    std::uint32_t remainingLinesAfterNearPaperEnd = 0;
    // Device parameters of ParametersSet/Get: texts of ids 101 and 102,
    // values of ids 201 to 211, and the remaining-lines limit (id 222).
    char deviceTexts[2][64] = {};
    std::uint32_t deviceValues[11] = {};
    std::uint32_t remainingLinesLimit = 0;
};

// ---- output buffer and job orders -----------------------------------------------

enum : int {
    KOVLINEPRN_ORDER_MOVE_IN = 4,
    KOVLINEPRN_ORDER_PRINT = 5,
    KOVLINEPRN_ORDER_FEED = 6,
    KOVLINEPRN_ORDER_PAPER_CUT = 23,
    KOVLINEPRN_ORDER_LABEL_FEED = 36,
};

struct KovLinePrnOrder {
    int kind = 0;
    int lines = 0;                  // kinds 4, 6, 36: lines or labels; 23: the cut bytes
    std::uint8_t* start = nullptr;  // kind 5: first byte of the band (its header room); none until started
    std::uint8_t* end = nullptr;    // kind 5: behind the band's last row
};

struct KovLinePrnOutputBuffer {
    std::uint16_t collect = 0;  // 1: feeds and move-ins become job orders
    std::uint8_t* bandStart = nullptr;
    std::size_t bandSize = 0;
    std::uint8_t* writePos = nullptr;
    bool outputPending = false;  // a copy kept for the Epson adapter
    std::list<KovLinePrnOrder> orders;
    // A band write that the library repeats after a resynchronisation
    // (retry set) stores only the rows its first run did not store.
    bool retry = false;
    int callRowsStored = 0;  // rows of the last write call with rows already in the band memory
    // Orders sent or dropped so far: a request that finds it unchanged at
    // its end knows that the orders it found are still there.
    std::uint64_t ordersGone = 0;
};

// ---- the printer record and the back-end table ----------------------------------

struct KovLinePrnPrinter;
struct KovLinePrnBitmaps;  // a printer's printed-bitmap files (kovlineprn_bmp.cpp)
std::shared_ptr<KovLinePrnBitmaps> KovLinePrnBitmapsMake();

// A back-end's own state inside a printer record (reader threads, library
// handles); destroyed with the record.
struct KovLinePrnBackendState {
    virtual ~KovLinePrnBackendState() = default;
};

// The 42 operation slots in their fixed order. Every slot takes the record
// first; an empty slot (nullptr, the default) means "not supported" (-8).
struct KovLinePrnBackend {
    int (*open)(KovLinePrnPrinter* rec) = nullptr;
    int (*close)(KovLinePrnPrinter* rec) = nullptr;
    int (*idGet)(KovLinePrnPrinter* rec) = nullptr;  // fills rec->kind
    int (*setReverseModeNormal)(KovLinePrnPrinter* rec) = nullptr;
    int (*setReverseModeIgnore)(KovLinePrnPrinter* rec) = nullptr;
    int (*moveInPaper)(KovLinePrnPrinter* rec, std::uint8_t lines) = nullptr;
    int (*feed)(KovLinePrnPrinter* rec, std::uint8_t lines) = nullptr;
    int (*labelFeed)(KovLinePrnPrinter* rec, std::uint8_t labels) = nullptr;
    int (*speedSet)(KovLinePrnPrinter* rec) = nullptr;
    int (*speedGet)(KovLinePrnPrinter* rec, std::uint8_t* out) = nullptr;
    int (*gapBetweenLabelsSet)(KovLinePrnPrinter* rec) = nullptr;
    int (*gapBetweenLabelsGet)(KovLinePrnPrinter* rec, std::uint8_t* out) = nullptr;
    int (*thresholdSensorValuePaperEndSet)(KovLinePrnPrinter* rec) = nullptr;
    int (*formFeedToCuttingEdgeSet)(KovLinePrnPrinter* rec) = nullptr;
    int (*maxDistanceBetweenLabelsSet)(KovLinePrnPrinter* rec) = nullptr;
    int (*modeSet)(KovLinePrnPrinter* rec) = nullptr;
    int (*statusGet)(KovLinePrnPrinter* rec, KovLinePrnStatus* out) = nullptr;
    int (*versionGet)(KovLinePrnPrinter* rec, KovLinePrnVersion* out) = nullptr;
    int (*adValueGet)(KovLinePrnPrinter* rec, std::uint8_t* out) = nullptr;
    int (*posValueCorrectionGet)(KovLinePrnPrinter* rec, std::uint8_t* out) = nullptr;
    int (*strobeTime)(KovLinePrnPrinter* rec) = nullptr;
    int (*train)(KovLinePrnPrinter* rec) = nullptr;
    int (*motorStopped)(KovLinePrnPrinter* rec, int* motorArg) = nullptr;
    int (*writeToPrinterBuffer)(KovLinePrnPrinter* rec, int size, const std::uint8_t* rows, int bytesPerLine,
                                const char* bitmapName) = nullptr;
    int (*resync)(KovLinePrnPrinter* rec) = nullptr;
    int (*setBitmapDirectory)(KovLinePrnPrinter* rec, const char* folder) = nullptr;   // adapter only
    int (*traceSetPointer)(KovLinePrnPrinter* rec, const char* logFileName) = nullptr;  // adapter only
    int (*paperCut)(KovLinePrnPrinter* rec, std::uint8_t a, std::uint8_t b) = nullptr;
    int (*download)(KovLinePrnPrinter* rec, const char* fileName, int force) = nullptr;
    int (*fileVersionGet)(KovLinePrnPrinter* rec, const char* fileName, KovLinePrnVersion* out) = nullptr;
    int (*reserved27)(KovLinePrnPrinter* rec, std::uint8_t value) = nullptr;
    int (*reserved28)(KovLinePrnPrinter* rec, std::intptr_t value) = nullptr;
    int (*saveParameters)(KovLinePrnPrinter* rec) = nullptr;
    int (*ticketLabelCounterSet)(KovLinePrnPrinter* rec, std::uint8_t which) = nullptr;
    int (*ticketLabelCounterGet)(KovLinePrnPrinter* rec) = nullptr;
    int (*sensorValuesRefresh)(KovLinePrnPrinter* rec) = nullptr;
    int (*sensorDataGet)(KovLinePrnPrinter* rec, std::uint8_t* buffer, int length) = nullptr;
    int (*readLightBarrierValues)(KovLinePrnPrinter* rec) = nullptr;
    int (*setAsyncMode)(KovLinePrnPrinter* rec) = nullptr;
    int (*parametersSet)(KovLinePrnPrinter* rec, KovLinePrnParameter* entries, int count) = nullptr;
    int (*parametersGet)(KovLinePrnPrinter* rec, KovLinePrnParameter* entries, int count) = nullptr;
    int (*openCashDrawer)(KovLinePrnPrinter* rec) = nullptr;
};
static_assert(sizeof(KovLinePrnBackend) == 42 * sizeof(void*));

// An auto-reset event with a created flag; the command event's stop flag
// ends the worker.
struct KovLinePrnEvent {
    std::atomic<std::uint8_t> stop{0};
    std::uint8_t created = 0;
    kov::AutoResetEvent event;
};

// The request mutex with its created flag.
struct KovLinePrnMutex {
    std::uint8_t created = 0;
    std::mutex mutex;
};

// State of the asynchronous band writes, shared by the worker (writer) and
// KovLinePrnFlushEx / KovLinePrnStatusGet (readers).
struct KovLinePrnAsyncStatus {
    std::mutex mutex;
    std::uint8_t newStatus = 0;
    KovLinePrnStatus last{};
    int errorPending = 0;
    int pendingError = 0;
};

// Device handle values.
enum : std::intptr_t {
    KOVLINEPRN_NO_DEVICE = -2,
    KOVLINEPRN_VIRTUAL_DEVICE = 0xAAAA,
};

inline constexpr std::size_t KOVLINEPRN_BAND_MEMORY_SIZE = 0x30000;

// One open printer. Records are created by KovLinePrnOpen and live while
// the table, a request in flight or the worker thread holds them.
struct KovLinePrnPrinter {
    int printerId = 0;  // 0 = record free
    int handle = 0;
    char deviceFragment[513] = {};  // the device path behind its second "#"
    std::uint16_t statusPoll = 0;   // worker polls the status every 10000 ms
    std::unique_ptr<KovLinePrnParams> params;
    std::intptr_t device = KOVLINEPRN_NO_DEVICE;
    KovLinePrnMutex requestMutex;
    std::unique_ptr<kov::WorkerThread> worker;
    // Band memory (allocated by the back-end's Open).
    std::unique_ptr<std::uint8_t[]> bandMemory;
    std::size_t bandMemorySize = 0;
    std::uint8_t* bandWritePos = nullptr;
    bool outputPending = false;  // used by the Epson adapter
    // Command and done events, shared with the worker thread so that a worker
    // that never ends keeps them alive.
    std::shared_ptr<KovLinePrnEvent> commandEvent;
    std::shared_ptr<KovLinePrnEvent> doneEvent;
    std::uint32_t resyncCount = 0;  // wraps to 1 above 1000
    std::uint32_t bandCount = 0;    // wraps to 1 above 1000
    std::unique_ptr<KovLinePrnKind> kind;
    std::unique_ptr<KovLinePrnDeviceId> deviceId;
    std::unique_ptr<KovLinePrnOutputBuffer> output;
    int motorRunning = 0;
    std::unique_ptr<KovLinePrnAsyncStatus> async;
    void* adapterLibrary = nullptr;  // the loaded libkvoemprn.so (printer id 20)
    std::unique_ptr<KovLinePrnBackendState> backendState;
    KovLinePrnBackend backend{};
    // Its back-end waits for no device: every command runs on the caller's
    // thread, under the request mutex, and the worker is never asked.
    bool commandsInPlace = false;
    // The request area.
    int command = 0;
    std::intptr_t args[5] = {};
    int result = 0;
    // Early release of an asynchronous band write: 1 while the worker runs
    // one, 2 once the back-end has released the caller, 0 (notified) when it
    // has ended.
    std::atomic<std::uint8_t> asyncRelease{0};
    // Set (under the request mutex) when the printer has been closed; a
    // request that waited for the mutex then gives -2.
    bool closed = false;
    // Its printed-bitmap files (kovlineprn_bmp.h): the numbers they take (a
    // new record starts past the highest number of its printer id in the
    // folder), the chunks of the open part and a request's files.
    std::shared_ptr<KovLinePrnBitmaps> bitmaps = KovLinePrnBitmapsMake();
};

// ---- library core -------------------------------------------------------------------

// Opens a printer by id; the handle, 0 on failure.
int KovLinePrnOpen(int printerId);
// The printer id of a device name the engine opens ("1", "TEST1": the device
// names the back-end records list), 0 for a name no record lists.
int KovLinePrnPrinterIdOfDevice(const char* deviceName);
// Whether claiming a printer of this id opens the cash-drawer pipe gateway
// (its back-end record says so); false for an unknown id.
bool KovLinePrnOpensDrawerGateway(int printerId);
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
// Notes why a device open failed (the device layer's USB opens); ENODEV
// only when nothing more telling was noted for this open.
void KovLinePrnOpenErrorNote(int error);
// Closes a printer: saves its counters, closes the device, stops the worker.
void KovLinePrnClose(int handle);
// The worker thread body.
int KovLinePrnThread(KovLinePrnPrinter* rec);
// Stops the worker: 0, or -10 when it did not end within 10000 ms (it is then detached).
int KovLinePrnThreadDelete(KovLinePrnPrinter* rec);
// Binds the back-end by printer id: 0 or -10.
int KovLinePrnBackendSet(KovLinePrnPrinter* rec);
// Resynchronises the device (request mutex held): 0 or -10.
int KovLinePrnResynchronise(KovLinePrnPrinter* rec);
// Runs the command already stored in the request area: no lock, no retry.
int KovLinePrnCommandRun(KovLinePrnPrinter* rec);
void KovLinePrnCapabilitiesInit(int handle);
int KovLinePrnCapGet(int handle, std::int16_t id, std::int16_t* value);
// 1 when the feature number stands in one of the record's feature lists.
int KovLinePrnFeatureSupported(const KovLinePrnPrinter* rec, std::int16_t feature);

// Event, mutex and library wrappers of a record.
int KovLinePrnEventCreate(KovLinePrnEvent* ev);
int KovLinePrnEventSet(KovLinePrnEvent* ev);
// 1 signalled, 0 time-out, 2 failure; a negative time waits without limit.
int KovLinePrnEventWait(KovLinePrnEvent* ev, std::int64_t milliseconds);
int KovLinePrnEventClose(KovLinePrnEvent* ev);
int KovLinePrnMutexCreate(KovLinePrnMutex* m);
void KovLinePrnMutexLock(KovLinePrnMutex* m);
void KovLinePrnMutexUnlock(KovLinePrnMutex* m);
int KovLinePrnMutexClose(KovLinePrnMutex* m);
// Loads a library by name ("kvoemprn.dll" is libkvoemprn.so) from the library
// folder or the program's folder only; null when it cannot be loaded.
void* KovLinePrnLibraryLoad(const char* name);
void* KovLinePrnProcGet(void* library, const char* symbol);
void KovLinePrnLibraryFree(void* library);
// Size of a file in bytes, 0 when it cannot be opened.
std::uint64_t KovLinePrnFileSizeGet(const char* path);
// Printer events of the GeBE and Bixolon back-ends: no effect in this system.
void KovLinePrnDeviceEventSend(KovLinePrnPrinter* rec, int event);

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
int KovLinePrnGetParametersIntern(KovLinePrnPrinter* rec, KovLinePrnParameter* entries, int count);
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
