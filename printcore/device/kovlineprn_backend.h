// The back-end interface of the line-printer library: what a printer
// back-end implements and works on, and the record that binds it.
//
// - The printer record KovLinePrnPrinter (parameter block, output buffer and
//   job orders, band memory, events, the request area) and the 42 operation
//   slots KovLinePrnBackend that a back-end fills, run by the worker
//   commands KOVLINEPRN_CMD_*; the library's services on a record (worker,
//   binding, resynchronisation, events, mutexes, libraries loaded by name).
// - The record of a back-end, KovLinePrnBackendRecord: the printer ids it
//   serves with their names and the device names the engine opens them by,
//   its slots, whether claiming one of its printers opens the cash-drawer
//   gateway, the printer models it recognises by their USB ids with the
//   figures the library reads for them, and which found devices the
//   engine's enumeration lists for it. Each back-end defines one constant
//   record in its own folder; the registered list (backends/) holds every
//   record, and the library core and the engine read only that list: they
//   name no back-end and no product.
//
// It stands on the public header kovlineprn.h (the operations by handle,
// the records they fill, the result codes), which names nothing of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/thread/thread.h"
#include "printcore/device/kovlineprn.h"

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

// ---- records of the slots' exchanges ------------------------------------------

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

// ---- the library's core on a record ---------------------------------------------------

// Notes why a device open failed (the device layer's USB opens); ENODEV
// only when nothing more telling was noted for this open.
void KovLinePrnOpenErrorNote(int error);
// Notes, in words, why the printer being opened does not open or cannot
// print, with what to do: which library, which device, what was looked
// for and not found. The last note of an open is its cause
// (KovLinePrnOpenCauseGet); each note is also a line of the printer log.
void KovLinePrnOpenCauseNote(int printerId, const std::string& cause);
// The file a library loaded by name is ("kvoemprn.dll": "libkvoemprn.so")
// and, when the system's loader opened it, the path it was loaded from
// ("libkvoemprn.so (/opt/kov/lib/kov/libkvoemprn.so)").
std::string KovLinePrnLibraryNamed(const char* name, void* library);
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
// The ParametersGet slot (command 38) with the -9 retry, for code that holds
// the request mutex already: the slot's result.
int KovLinePrnGetParametersIntern(KovLinePrnPrinter* rec, KovLinePrnParameter* entries, int count);

// ---- the back-end record -----------------------------------------------------------------

// A printer id with its printer name ("KovLpUsb_1") and the device name the
// engine's Open accepts for it ("1"; KovLinePrnPrinterIdOfDevice).
struct KovLinePrnPrinterName {
    int id;
    const char* name;
    const char* deviceName;
};

// A distance in dots at 8 and at 12 dots per mm (0: none given).
struct KovLinePrnDots {
    int low = 0;
    int high = 0;
};

// A printer model: the devices of one vendor with a product id in
// [productFirst, productLast], and the figures that differ from the defaults
// below. Where the ranges of two models hold a device, the narrower one holds.
struct KovLinePrnModel {
    std::uint16_t vendorId = 0;
    std::uint16_t productFirst = 0x0000;  // 0 to 0xFFFF: every product of the vendor
    std::uint16_t productLast = 0xFFFF;

    // Opening: the back-end sets its capabilities itself; the library then
    // derives none from the kind, sets no cut defaults and reads no light
    // barrier values.
    bool ownCapabilities = false;
    std::uint8_t openMode = KOVLINEPRN_MODE_TICKET;  // the printer mode set at open

    // Capabilities: linerless label modes 4 and 5 on every kind, or mode 4
    // also on this kind (0: on kind 4 only, as every printer has it).
    bool linerlessLabels = false;
    std::uint8_t linerlessLabelOnKind = 0;

    // The distance from the print head to the cutter: the model's own (on
    // the given kind, 0: on every kind), or device parameter ids to ask for
    // it and for the form-feed base (0: none).
    KovLinePrnDots headToCutter{};
    std::uint8_t headToCutterOnKind = 0;
    int headToCutterParameter = 0;
    int formFeedBaseParameter = 0;

    // Defaults: the reverse move-in of label mode in lines, the alignment of
    // a print width (1 left, 2 centre), the paper-end threshold (0: by kind).
    std::int16_t labelReverseMoveIn = 80;
    std::int16_t defaultAlignment = 1;
    std::uint8_t defaultPaperEndThreshold = 0;

    // Sensors: linerless mode keeps a threshold of its own; the mode chains
    // send no paper-end threshold; the gap test runs over one label length
    // (otherwise one and a half).
    bool linerlessThreshold = false;
    bool noPaperEndThreshold = false;
    bool gapTestOverLabelLength = false;

    // The two status bytes of the line printers' request 01 20: in label
    // mode bit 0 means "no label"; bit 7 means the cover is open.
    bool labelStatusBit = false;
    bool coverStatusBit = false;

    // Counters kept in "KovLinePrn.cfg".
    bool keepsLastPosition = false;
    bool keepsNearPaperEnd = false;

    // Discovery: the printer kind of a found device; 0 reads it from the
    // device with the IdGet slot of the model's back-end.
    std::uint16_t discoveryKind = 1;
};

// The found devices a back-end's printers stand for in the engine's list of
// connected printers (PrintcoreEnumPrinters, through KovLinePrnListingFind):
// the devices of one vendor with a product id in [productFirst, productLast].
// The n-th such device (n from 0, one for each of the record's printers at
// most) is listed under the device name of the record's n-th printer and the
// physical name of the prefix followed by n + 1 ("VPrinter2"). No two
// records list the same device.
struct KovLinePrnListing {
    std::uint16_t vendorId = 0;
    std::uint16_t productFirst = 0;
    std::uint16_t productLast = 0;
    const char* physicalNamePrefix = nullptr;  // null: the back-end's printers are not listed
};

// One back-end. Binding copies the slots and the status poll into the
// printer record, then runs `bind` (when given) for what the back-end sets
// up itself: its state, a library and the slots that library lacks.
struct KovLinePrnBackendRecord {
    const char* name;
    std::span<const KovLinePrnPrinterName> printers;
    KovLinePrnBackend slots;
    std::uint16_t statusPoll;  // 1: the worker polls the status every 10 s
    int (*bind)(KovLinePrnPrinter* rec);  // 0, or -10 when the printer cannot be bound
    std::span<const KovLinePrnModel> models;
    // The found devices listed for its printers (none by default).
    KovLinePrnListing listing{};
    // The back-end keeps the band output itself until the flush (the
    // record's outputPending flag); the library keeps no job orders for it.
    bool keepsOutput = false;
    // A capability id its printers always report (0: none).
    std::int16_t alwaysCapability = 0;
    // Claiming one of its printers opens the cash-drawer pipe gateway
    // (gateway/): the printer also serves the drawer.
    bool opensDrawerGateway = false;
    // Stores the rows of a band write on the caller's thread when they all
    // fit the band memory as the write slot would store them: true when
    // stored, false (nothing stored) when the worker must run the write. Null:
    // every write goes to the worker.
    bool (*storeInPlace)(KovLinePrnPrinter* rec, int size, const std::uint8_t* rows, int bytesPerLine) = nullptr;
    // Its printers print only into their printed-bitmap files (no paper):
    // the engine bounds the bitmap bytes of one request ("maxbitmapbytes"),
    // and output dropped before its flush leaves no file.
    bool boundedOutput = false;
    // Its slots wait for no device: every command of its printers runs on
    // the caller's thread, under the request mutex, without the worker
    // (band writes and flushes write their bitmap files there).
    bool commandsInPlace = false;
};

// The registered list of every back-end (generated from backends/backends.list).
extern const std::span<const KovLinePrnBackendRecord* const> kKovLinePrnBackends;

// The record that serves a printer id, null for an unknown id.
const KovLinePrnBackendRecord* KovLinePrnBackendFind(int printerId);
// The name of a printer id, null for an unknown id.
const char* KovLinePrnPrinterNameGet(int printerId);
// Binds a record's slots into a printer record: 0 or -10.
int KovLinePrnBackendApply(const KovLinePrnBackendRecord& backend, KovLinePrnPrinter* rec);

// The model of a device (owner: the back-end that recognises it); the
// default model, with no owner, when no back-end recognises the device.
const KovLinePrnModel& KovLinePrnModelFind(std::uint16_t vendorId, std::uint16_t productId,
                                           const KovLinePrnBackendRecord** owner = nullptr);
// The model of the device a printer record has open (its device identification).
const KovLinePrnModel& KovLinePrnModelOf(const KovLinePrnPrinter& rec);
