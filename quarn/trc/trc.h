// Trace buffers: named rings of trace records in process-shared memory.
//
// Any thread of any process that has a buffer open appends records without a
// lock: one atomic addition reserves the record's space, one more takes its
// sequence number. The header (144 bytes), the record header (56 bytes, or 16
// in the compact form) and the writer filter (36 bytes) are a format shared
// between processes: all integers little-endian, offsets fixed below.
//
// Besides the 144-byte header and the ring, the shared object carries an
// aligned 64-bit write counter after the ring: records are placed by it, so
// the ring position never jumps when the 32-bit counter of the header (kept
// with its meaning, total bytes modulo 2^32) wraps.
//
// Results are Kel codes of the trace manager (base 5100).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/base/kel_types.h"

struct LogReport;
namespace kov::ipc {
class SharedMemory;
}

// ---- result codes ------------------------------------------------------------
constexpr KelErr TRC_OPENED = 750;          // an existing buffer was opened
constexpr KelErr TRC_SHM_NOT_FOUND = 751;   // from the shared-memory service
constexpr KelErr TRC_ERR_CORRUPT = 5103;    // record data or buffer header corrupt
constexpr KelErr TRC_ERR_NOT_INIT = 5104;   // trace manager not running
constexpr KelErr TRC_ERR_PARAM = 5119;      // null handle, name or text too long
constexpr KelErr TRC_ERR_HANDLE = 5151;     // invalid or closed handle, no such buffer
constexpr KelErr TRC_ERR_NOT_REG = 5152;    // buffer not registered, or no new record
constexpr KelErr TRC_ERR_REGISTER = 5153;   // registering the buffer's name failed
constexpr KelErr TRC_ERR_FILTERED = 5155;   // record filtered out
constexpr KelErr TRC_ERR_BAD_ARG = 0xFFFF;  // bad argument of an internal function

// ---- buffer header (first 144 bytes of the shared object) ---------------------
constexpr std::uint32_t TRC_HEADER_SIZE = 144;
constexpr std::uint32_t TRC_NAME_MAX = 63;  // characters without the NUL
constexpr std::uint32_t TRC_HDR_NAME = 0;
constexpr std::uint32_t TRC_HDR_DATA_SIZE = 64;
constexpr std::uint32_t TRC_HDR_OPEN_COUNT = 68;
constexpr std::uint32_t TRC_HDR_WRITE_COUNTER = 72;
constexpr std::uint32_t TRC_HDR_NEXT_SEQ = 76;
constexpr std::uint32_t TRC_HDR_EPOCH_NS = 80;
constexpr std::uint32_t TRC_HDR_EPOCH_SECS = 88;
constexpr std::uint32_t TRC_HDR_ONE = 92;
constexpr std::uint32_t TRC_HDR_FORM = 96;
constexpr std::uint32_t TRC_HDR_FILTER = 100;
constexpr std::uint32_t TRC_HDR_FILTER_ACTIVE = 136;

// ---- record header ---------------------------------------------------------------
constexpr std::uint32_t TRC_REC_SIZE_EXTENDED = 56;
constexpr std::uint32_t TRC_REC_SIZE_COMPACT = 16;
constexpr std::uint32_t TRC_REC_MAGIC = 0;
constexpr std::uint32_t TRC_REC_SEQ = 4;
constexpr std::uint32_t TRC_REC_FLAGS = 8;
constexpr std::uint32_t TRC_REC_LENGTH = 10;
constexpr std::uint32_t TRC_REC_TIME_OFFSET = 12;  // compact form only
constexpr std::uint32_t TRC_REC_TIME = 16;
constexpr std::uint32_t TRC_REC_PID = 24;
constexpr std::uint32_t TRC_REC_TID = 28;
constexpr std::uint32_t TRC_REC_FILE_ID = 32;
constexpr std::uint32_t TRC_REC_DESCRIPTOR = 36;
constexpr std::uint32_t TRC_REC_LINE = 40;
constexpr std::uint32_t TRC_REC_INITIATOR = 42;
constexpr std::uint32_t TRC_REC_EPOCH_SECS = 44;
constexpr std::uint32_t TRC_REC_EPOCH_NS = 48;

// Record flags: bits 0-3 severity, 4-5 value kind, bit 6 parameter list.
constexpr std::uint16_t TRC_FLAG_TEXT = 0x10;
constexpr std::uint16_t TRC_FLAG_PARAMS = 0x70;  // typed parameter list
constexpr std::uint16_t TRC_SEV_CRITICAL = 1;
constexpr std::uint16_t TRC_SEV_WARN = 2;
constexpr std::uint16_t TRC_SEV_INFO = 3;

// Bytes a record of `length` text bytes occupies in an extended ring.
constexpr std::uint32_t TrcRecordSize(std::uint32_t length, std::uint32_t headerSize = TRC_REC_SIZE_EXTENDED) {
    const std::uint32_t words = length == 0 ? 1 : (length + 1) / 2;
    return headerSize + 2 * words + 2;
}

// ---- the global debug buffer ------------------------------------------------------
constexpr const char* TRC_GLOBAL_BUFFER_NAME = "LocalDebugTraceBuffer";
constexpr std::uint32_t TRC_GLOBAL_BUFFER_SIZE = 40860;

// ---- writer filter -------------------------------------------------------------------
// Mode word: bits 0-2 thread ids, 3-5 process ids, 6-8 lines, 9-11 file ids,
// 12-14 initiator ids; bit 15 set = list form. A 3-bit mode: 0 no test,
// 1 include (equals one of the two), 2 exclude, 5 include range, 6 exclude range.
constexpr std::uint16_t TRC_FILTER_LIST_FORM = 0x8000;
constexpr int TRC_MODE_SHIFT_TID = 0;
constexpr int TRC_MODE_SHIFT_PID = 3;
constexpr int TRC_MODE_SHIFT_LINE = 6;
constexpr int TRC_MODE_SHIFT_FILE = 9;
constexpr int TRC_MODE_SHIFT_INITIATOR = 12;

// The inline form, exactly as it stands in the buffer header at offset 100.
struct TrcFilterInline {
    std::uint16_t mode;
    std::uint16_t severityLimit;  // 0 = no limit
    std::uint32_t fileFirst, fileSecond;
    std::uint16_t lineFirst, lineSecond;
    std::uint32_t pidFirst, pidSecond;
    std::uint32_t tidFirst, tidSecond;
    std::uint16_t initiatorFirst, initiatorSecond;
};
static_assert(sizeof(TrcFilterInline) == 36);
static_assert(offsetof(TrcFilterInline, fileFirst) == 4 && offsetof(TrcFilterInline, lineFirst) == 12 &&
              offsetof(TrcFilterInline, pidFirst) == 16 && offsetof(TrcFilterInline, tidFirst) == 24 &&
              offsetof(TrcFilterInline, initiatorFirst) == 32);

// A filter: the inline form, or (mode bit 15 set) the process-local list form
// whose arrays hold (low, high) pairs; the counts count pairs.
struct TrcFilter {
    TrcFilterInline inl{};
    std::uint32_t* files = nullptr;
    std::uint8_t fileCount = 0;
    std::uint16_t* lines = nullptr;
    std::uint8_t lineCount = 0;
    std::uint32_t* pids = nullptr;
    std::uint8_t pidCount = 0;
    std::uint32_t* tids = nullptr;
    std::uint8_t tidCount = 0;
    std::uint16_t* initiators = nullptr;
    std::uint8_t initiatorCount = 0;
};
// List form with empty lists (mode word 0x8000).
void TrcFilterListInit(TrcFilter* filter);
// Frees the arrays (allocated with new[]) and sets the list form up again.
void TrcFilterListFree(TrcFilter* filter);

// ---- handle and message ------------------------------------------------------------
// A process-local view of one open buffer; data null while closed. A copy of
// an open handle may put records, but only one copy is closed.
struct TrcHandle {
    std::uint8_t* header = nullptr;
    kov::ipc::SharedMemory* shm = nullptr;
    std::uint8_t* data = nullptr;
    std::uint32_t dataSize = 0;          // checked against the object at open
    std::uint64_t* counter64 = nullptr;  // the 64-bit write counter after the ring
    std::uint32_t scanPos = 0;           // the reader's next position
    std::uint32_t lastSeq = 0;           // sequence number of the last record read
    std::uint64_t seenCounter = 0;       // the 64-bit write counter when the reader last looked
};
void TrcHandleInit(TrcHandle* handle);

struct TrcMsg {
    const void* text = nullptr;  // text or parameter list
    std::uint16_t length = 0;    // bytes
    std::uint16_t reserved1 = 0;
    std::uint16_t reserved2 = 0;
    std::uint32_t fileId = 0;
    std::uint32_t descriptor = 0;
    std::uint16_t line = 0;
};
void TrcMsgInit(TrcMsg* msg);

// ---- buffers --------------------------------------------------------------------------
// 0 created; 750 exists (handle stays closed; use TrcOpen); 5119 name of 64
// or more characters or null handle; 5153 registration failed; another code
// of the trace manager or the shared memory.
KelErr TrcCreate(const char* name, std::uint32_t defaultSize, TrcHandle* handle, int extended);
// 750 opened; 5151 no such buffer; 5119 bad name or handle; 5103 an object
// whose header does not match its size.
KelErr TrcOpen(const char* name, TrcHandle* handle);
// 0; 5119 null or closed handle; 5152 buffer not registered (handle stays open).
KelErr TrcClose(TrcHandle* handle);

struct TrcInfoEntry {
    char name[64];
    std::uint32_t dataSize;  // 0 when the buffer cannot be mapped
};
static_assert(sizeof(TrcInfoEntry) == 68);
// entries null: *count = number of registered buffers; else fills at most
// *count entries and sets *count to the number filled. 5119 when both are null.
KelErr TrcInfo(TrcInfoEntry* entries, std::uint32_t* count);

// Lock-free append. 0; 5104 trace manager not running; 5151 null or closed
// handle or null message; 5119 record larger than the ring; 5155 filtered.
KelErr TrcPut(TrcHandle* handle, const TrcMsg* msg, std::uint16_t flags);
// Formats into a 1000-byte area (5119 when it does not fit) and puts the text
// with flags | 0x10 and descriptor 0.
KelErr TrcPrintf(std::uint32_t fileId, std::uint16_t line, TrcHandle* handle, TrcMsg* scratch, std::uint16_t flags,
                 const char* format, ...) __attribute__((format(printf, 6, 7)));

// Copies the header's writer filter (inline form); 0xFFFF for a closed handle.
KelErr TrcGetWriterFilter(const TrcHandle* handle, TrcFilter* out);
// Stores an inline filter in the header and activates it; null deactivates
// and clears it. 0xFFFF for a closed handle or a list-form filter.
KelErr TrcSetWriterFilter(TrcHandle* handle, const TrcFilter* filter);
// 0 passes, 0xFFFF drops. recordHeader: an extended record header.
KelErr TrcFilterCheck(const std::uint8_t* recordHeader, const TrcFilter* filter);

// Parameter lists: a 16-bit count, then per parameter a 16-bit length, a
// 16-bit type (typed lists only) and the data.
constexpr std::uint16_t TRC_PTYPE_RAW = 0, TRC_PTYPE_TEXT = 1, TRC_PTYPE_VALUE32 = 2, TRC_PTYPE_U8 = 4,
                        TRC_PTYPE_I8 = 5, TRC_PTYPE_U16 = 6, TRC_PTYPE_I16 = 7, TRC_PTYPE_U32 = 8,
                        TRC_PTYPE_I32 = 9, TRC_PTYPE_U64 = 10, TRC_PTYPE_I64 = 11, TRC_PTYPE_TIME = 12;
// Writes the count at the start of the area; *length becomes 2. 0xFFFF for a bad argument.
KelErr TrcParamCount(std::uint8_t* area, std::uint32_t areaSize, std::uint16_t count, std::uint32_t* length);
// Appends one parameter at *length and adds its bytes; 5119 when it does not fit.
KelErr TrcParamAppend(std::uint8_t* area, std::uint32_t areaSize, std::uint32_t* length, bool typed,
                      std::uint16_t type, const void* data, std::uint16_t dataLength);

// High-resolution time in nanoseconds (the replaceable clock's monotonic
// time). 0xFFFF for a null out or no counter (out then 0).
KelErr TrcGetTimeNs(std::uint64_t* out);
// Characters of a UTF-8 text; 0 for null.
std::uint32_t TrcStrLen(const char* text);

// ---- global debug buffer ------------------------------------------------------------
// Called by the trace manager's start and stop while they hold the lock file
// "TRACE_GLOBAL_INIT_LOCK" (its descriptor: they drop and retake it around
// the create, open and close).
KelErr TrcGlobalBufferInit(int* initLockDescriptor);
KelErr TrcGlobalBufferExit(int* initLockDescriptor);
// True while TrcGlobalBufferInit runs in this process.
bool TrcGlobalBufferInitRunning();
// The process's handle on the global debug buffer and the self-trace copy
// through which the process-shared services write (both closed while unset).
TrcHandle* TrcGlobalHandleGet();
TrcHandle* TrcSelfTraceHandleGet();
// The global debug buffer's epoch (nanoseconds and local seconds since 1970),
// the system-wide time base of the time classes. 5151 while the process has
// no global buffer.
KelErr TrcGlobalEpochGet(std::uint64_t* epochNs, std::uint32_t* epochSeconds);
// The Kel log's report function: puts the entry as a nine-parameter list.
void TrcLogHook(const LogReport* entry);
// The Kel clock's change callback: renews the epoch renewal mark.
void TrcClockChanged();
// The process's epoch renewal mark (0 while unset).
std::uint64_t TrcEpochMarkGet();

// The diagnostic line of this module, built in a 1000-byte area:
// "%06ld, L%05ld, P%lx, T%lx: " + message + "\r\n". Written nowhere; the last
// line is kept for tests.
void TrcDebugPrintf(const char* file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
const char* TrcDebugLastLine();
