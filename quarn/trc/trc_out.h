// Trace output: the formats that turn one trace record into bytes (text line,
// CSV line, HTML report, raw record packet) and the outputs that take them
// (a size-limited file rotated through numbered backups, standard error).
//
// Formatting works in the caller's fixed output area with no allocation. A
// format function gets the buffer header (or the header copy of a network
// record), the 56-byte record header, the record's text or parameter list, the
// output area and its allowed length; it returns the bytes to output (0 when
// nothing fitted or the record renders nothing).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/base/kel_types.h"
#include "kel/tcp/tcp.h"

// ---- format options -----------------------------------------------------------
constexpr std::int16_t TRC_HTML_NO_TABLE = -1;
constexpr std::int16_t TRC_HTML_TABLE_OPEN = 9;

struct TrcFormatOptions {
    std::uint32_t dateFormat = 1;  // bit 0: print the date
    // bit 0 time, bit 1 seconds since the epoch instead of the clock time,
    // bits 2-3 fraction: 0 none, 1 ms, 2 us, 3 ns
    std::uint32_t timeFormat = 1;
    std::uint16_t logNumberOutput = 1;  // sequence column when 1
    std::uint8_t levelOutput = 1;
    std::uint8_t pidOutput = 1;
    std::uint8_t tidOutput = 1;
    std::uint8_t iidOutput = 1;
    std::uint8_t fidOutput = 1;
    std::uint8_t lineOutput = 1;
    std::int16_t htmlTable = TRC_HTML_NO_TABLE;
};

// What the formats know of where a record came from.
struct TrcPeerRecord {
    std::uint32_t senderAddress = 0;  // IPv4 of the network sender; 0 for local records
    std::uint16_t byteOrder = 1;      // 1 native; 0 multi-byte values must be swapped
    TrcFormatOptions options;
};

// The output record of one reader: file, rotation limits and network cells.
struct TrcOutputRecord {
    int fd = -1;                          // open output file or -1
    char fileName[256] = {};              // base name inside the trace folder
    std::uint32_t backups = 1;            // "--trcfilenum"
    std::uint64_t sizeLimit = 524288;     // bytes
    std::uint16_t localPort = 1500;
    TcpSocketId socket = -1;
    std::uint16_t peerCount = 0;          // 0 or 1
    std::uint32_t peerAddress = 0;
    std::uint16_t peerPort = 0;
    std::uint64_t peerTimeNs = 0;         // last keepalive of the peer, 0 = none yet
    bool peerCellsSet = false;            // address and port cells are set
};

using TrcFormatFn = std::uint32_t (*)(const std::uint8_t* bufferHeader, const std::uint8_t* recordHeader,
                                      const std::uint8_t* text, char* out, std::uint32_t allowed,
                                      TrcPeerRecord* peer, void* user);
using TrcOutputFn = void (*)(const char* bytes, std::uint32_t length, TrcOutputRecord* output, void* user);

// Value modes of TrcValueFormat.
constexpr int TRC_VALUE_TEXT = 0;
constexpr int TRC_VALUE_CSV = 1;
constexpr int TRC_VALUE_HTML = 2;

// Descriptors that choose an HTML presentation.
constexpr std::uint32_t TRC_DESC_PLAIN = 0;
constexpr std::uint32_t TRC_DESC_TITLE_TABLE = 0x10001;
constexpr std::uint32_t TRC_DESC_END_TABLE = 0x20000;
constexpr std::uint32_t TRC_DESC_TABLE_LINE = 0x30001;
constexpr std::uint32_t TRC_DESC_RESULT_ROW = 0x50001;
constexpr std::uint32_t TRC_DESC_SUMMARY = 0x60003;
constexpr std::uint32_t TRC_DESC_PARAMS = 0x70003;
constexpr std::uint32_t TRC_DESC_KEL_LOG = 0x80003;

// The name of a severity 0..15 ("----", "CRITICAL", ... "LEVB").
const char* TrcSeverityName(unsigned severity);
// The padded 29-character name of a known file id, or null.
const char* TrcFileIdName(std::uint32_t fileId);

// ---- formats ---------------------------------------------------------------------
std::uint32_t TrcFormatText(const std::uint8_t* bufferHeader, const std::uint8_t* recordHeader,
                            const std::uint8_t* text, char* out, std::uint32_t allowed, TrcPeerRecord* peer,
                            void* user);
std::uint32_t TrcFormatCsv(const std::uint8_t* bufferHeader, const std::uint8_t* recordHeader,
                           const std::uint8_t* text, char* out, std::uint32_t allowed, TrcPeerRecord* peer,
                           void* user);
std::uint32_t TrcFormatHtml(const std::uint8_t* bufferHeader, const std::uint8_t* recordHeader,
                            const std::uint8_t* text, char* out, std::uint32_t allowed, TrcPeerRecord* peer,
                            void* user);
std::uint32_t TrcFormatBinary(const std::uint8_t* bufferHeader, const std::uint8_t* recordHeader,
                              const std::uint8_t* text, char* out, std::uint32_t allowed, TrcPeerRecord* peer,
                              void* user);

// The fixed HTML head and tail (NUL-terminated in out); *length their bytes.
KelErr TrcHtmlHead(char* out, std::uint32_t size, std::uint32_t* length);
KelErr TrcHtmlTail(char* out, std::uint32_t size, std::uint32_t* length);

// Packs a record into a TRC_SLOT record packet (232 + text length bytes) with
// the given sequence field; 0 when it does not fit.
std::uint32_t TrcPackSlot(const std::uint8_t* bufferHeader, const std::uint8_t* recordHeader,
                          const std::uint8_t* text, std::uint8_t* out, std::uint32_t size, std::uint32_t sequence);

// ---- outputs ------------------------------------------------------------------------
// Writes the bytes (length 0: up to the NUL) to standard error.
void TrcOutDebug(const char* bytes, std::uint32_t length, TrcOutputRecord* output, void* user);
// Appends to the output file (opened on first use inside the trace folder,
// O_NOFOLLOW, other writers denied) and rotates it past the size limit. A
// file that cannot be opened swallows the output; the next write retries.
void TrcOutFile(const char* bytes, std::uint32_t length, TrcOutputRecord* output, void* user);
// Closes the file, shifts "%s.bak%03d" backups up by one and starts a new file.
void TrcFileRotate(TrcOutputRecord* output);
// Closes the output file.
void TrcOutClose(TrcOutputRecord* output);
// Sets the output file name: the last path component of name (either
// separator); false for an empty name, "." or "..".
bool TrcOutFileNameSet(TrcOutputRecord* output, const char* name);
// The folder that trace output files are written to (the log folder).
const char* TrcOutFolderGet(char* out, std::size_t size);
