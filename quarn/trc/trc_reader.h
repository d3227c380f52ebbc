// Trace reader: a Kel task ("TrcReaderThread") that follows one trace buffer,
// finds each new record by its "BLCK" mark and sequence number, checks it,
// filters it with the reader's own filter and hands it to a format and an
// output (trc_out.h), or sends it to / receives it from the network
// (trc_net.h). Options come from the Kel command line and the buffer's
// configuration sections (trc_opt.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <string>

#include "kel/base/kel_types.h"
#include "quarn/trc/trc.h"
#include "quarn/trc/trc_out.h"

constexpr int TRC_FORMAT_TEXT = 0;
constexpr int TRC_FORMAT_HTML = 1;
constexpr int TRC_FORMAT_CSV = 2;
constexpr int TRC_FORMAT_BINARY = 3;

constexpr std::uint32_t TRC_READER_TEXT_CAPACITY = 1024;  // text bytes copied per record
constexpr std::uint32_t TRC_READER_OUT_AREA = 2048;
constexpr std::uint32_t TRC_READER_ID_VALUES = 202;       // values (101 pairs) per reader id list
constexpr int TRC_NET_CLIENTS_MAX = 32;

// Network settings of a reader. Transfer is off unless "--trctonet" or
// "--trcfromnet" is set; the socket binds to bindAddress and only peers on
// the allow-list are heard (an empty list allows 127.0.0.0/8 only).
struct TrcNetConfig {
    std::uint32_t clientAddress[TRC_NET_CLIENTS_MAX] = {};
    std::uint16_t clientPort[TRC_NET_CLIENTS_MAX] = {};
    int clientCount = 0;
    std::uint32_t allowAddress[TRC_NET_CLIENTS_MAX] = {};
    int allowCount = 0;
    std::uint32_t bindAddress = 0x7F000001;  // host order
    std::uint8_t waitForReceiver = 0;
    std::uint64_t keepaliveCycleSeconds = 20;  // read and stored; the timing does not use it
};

// What the options decide for one reader.
struct TrcReaderConfig {
    std::uint8_t readerOn = 0;
    std::uint16_t severity = 3;
    int format = TRC_FORMAT_TEXT;
    std::uint8_t toFile = 0;
    std::string fileIds, pids, tids, lines, iids;
    std::uint8_t excludeFileIds = 0, excludePids = 0, excludeTids = 0, excludeLines = 0, excludeIids = 0;
    TrcFormatOptions formatOptions;
    std::uint8_t fromNet = 0;
    std::uint8_t toNet = 0;
    TrcOutputRecord output;
    TrcNetConfig net;
    // Command-line options apply to the global debug buffer; a stand-alone
    // reader program sets this to apply them to any buffer.
    bool commandLineForAnyBuffer = false;
};

// The record found by TrcCopyBlkData.
struct TrcCopyRecord {
    TrcHandle* handle = nullptr;
    std::uint32_t start = 0;
    std::uint8_t header[TRC_REC_SIZE_EXTENDED] = {};
    std::uint32_t lost = 0;  // records skipped because the writers lapped the reader
};

struct TrcReaderState {
    TrcOutputRecord output;
    TrcHandle handle;
    TrcFilter filter;
    void* formatUser = nullptr;
    TrcOutputFn outputFn = nullptr;
    void* outputUser = nullptr;
    TrcFormatFn formatFn = nullptr;
    bool outputSet = false;
    bool formatSet = false;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> ended{true};
    bool configured = false;
    std::int16_t taskId = -1;
    TrcPeerRecord peer;
    std::uint8_t fromNet = 0;
    std::uint8_t toNet = 0;
    TrcNetConfig net;
    std::uint64_t lastKeepaliveNs = 0;   // receiver: last keepalive sent (0 none yet)
    std::uint64_t lastSenderPollNs = 0;  // sender: last look for keepalives (0 none yet)
    bool netPending = false;             // a record packet waits in the packet area
    std::uint64_t datagramsReceived = 0;  // datagrams taken off the socket, good or bad
    std::uint8_t packet[2000] = {};
    std::atomic<std::uint64_t> recordsOut{0};   // records handed to the output or the network
    std::atomic<std::uint64_t> lostRecords{0};  // records lost when the reader was lapped
    std::atomic<std::uint64_t> corruptRecords{0};
    std::mutex wakeLock;  // with wake: the starter and stopper wait for ended to change
    bool threadRan = false;  // under wakeLock: the thread has run (and may have ended again)
    std::condition_variable wake;
};

// Clears the state: empty list filter, nothing registered, ended set.
void TrcReaderStateInit(TrcReaderState* state);

// Finds the next acceptable record after the handle's scan position. 0 with
// c filled; 5152 when there is none (c's header cleared).
KelErr TrcCopyBlkData(TrcHandle* handle, TrcCopyRecord* c);
// Copies the found record's header and text. 0; 5103 checksum mismatch;
// 0xFFFF text longer than capacity.
KelErr TrcReadRecord(const TrcCopyRecord* c, std::uint8_t* headerOut, std::uint8_t* textOut,
                     std::uint32_t capacity);

// Registers the format or output function; 0xFFFF when one is registered.
KelErr TrcReaderFormatSet(TrcReaderState* state, TrcFormatFn fn, void* user);
KelErr TrcReaderOutputSet(TrcReaderState* state, TrcOutputFn fn, void* user);

// Reads the options of the buffer (folder selector 0 Kel folder, 1 framework
// folder) into config, sets the buffer's writer filter, and when the reader is
// on registers format and output and starts the thread. 0 or the failure.
KelErr TrcReaderStart(TrcReaderConfig* config, const TrcHandle* handle, TrcReaderState* state, int folderSelector);
// Starts the thread for an already configured state (format, output and
// filter set). 0xFFFF for a closed handle; else the task creation result.
KelErr TrcReaderThreadStart(TrcReaderState* state, const TrcHandle* handle);
// Stops the thread (50 ms to end by itself, then stop requested and 1 s
// joins until it ended), closes the output file. The thread reads what the
// writers put before the stop once more before it ends.
KelErr TrcReaderStop(TrcReaderState* state);
// Stops the thread as TrcReaderStop does; a reader that formats HTML then
// closes an open table and writes the HTML tail through its output, so the
// report ends whole and no row follows the tail; then the output is closed.
KelErr TrcReaderFinish(TrcReaderState* state);

// ---- the reader of the global debug buffer ---------------------------------
// One per process; started by the trace manager's start when the options of
// "LocalDebugTraceBuffer" ask for it, finished by TrcGlobalBufferExit.
TrcReaderState* TrcGlobalReaderStateGet();
TrcReaderConfig* TrcGlobalReaderConfigGet();
// Stops a reader that still runs and clears its configuration and state.
void TrcGlobalReaderClear();
// Clears the global reader and runs TrcReaderStart on the process's global
// handle with the Kel folder's sections. 0xFFFF without a global buffer, else
// the start's result.
KelErr TrcGlobalReaderStart();
// When the global reader was configured: TrcReaderFinish, then clears it. 0.
KelErr TrcGlobalReaderStop();
// One pass over the local records and the network: what the thread does
// between its sleeps. Returns the number of records output or sent.
std::uint32_t TrcReaderPass(TrcReaderState* state);
// The thread body (arg: the TrcReaderState).
std::int32_t TrcReaderThread(std::intptr_t arg);
