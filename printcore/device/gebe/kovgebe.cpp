/*
 * Drives GeBE line printers through a vendor USB library loaded at run time and exposes the result
 * as one back-end slot table. Opening lists the devices, loads the libraries, opens a handle and
 * starts a reader thread. Commands then leave through GeBEPrnDataWrite, while the reader polls for
 * answers and sorts them into status triples, sync bytes and reply text. A request empties the
 * reply buffer, writes, then waits for a matching message. One process-wide object holds the
 * libraries, open records and last status bytes, and one mutex serialises the control-library
 * calls. Closing stops the reader before it gives up the handle.
 */
#include "printcore/device/gebe/kovgebe.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/thread/thread.h"
#include "printcore/device/bandjob/kovbandjob.h"
#include "printcore/device/kovlineprn_backend.h"
#include "printcore/device/kovlineprn_internal.h"
#include "printcore/device/prnlog.h"

namespace gebe_detail {

const char* const kControlLibrary = "GebeUsbControl.dll";
const char* const kRendererLibrary = "GeBERenderer.dll";
// Longest sleep between two reads; a write or a stop request ends it early through the wake event.
constexpr std::int64_t kReaderPollMs = 10;
// A reader still running after this time is detached, and the libraries then stay loaded for the
// rest of the process.
constexpr std::int64_t kReaderStopMs = 2000;
// Room for ten entries of kListEntry bytes (10 * 4104 = 41040), although GeBEGetAllPrinters looks
// at the first two.
constexpr std::size_t kListBuffer = 41040;
constexpr std::size_t kListEntry = 4104;

using FnGetAll = int (*)(void*);
using FnOpen = int (*)(int, int, const char*);
using FnClose = int (*)(int);
using FnWrite = int (*)(int, const std::uint8_t*, int, int*, int);
using FnRead = int (*)(int, std::uint8_t*, int, int*, int);
using FnReset = int (*)(int, int);
using FnRender = int (*)(int, const std::uint8_t*, int, int, int);
using FnCopy = int (*)(std::uint8_t*, int);

// The two library handles and their resolved functions. They are filled together or reset
// together, so a null control means that nothing is loaded, and GeBEPrnHandleGet tests just that.
// Render and copy come from the renderer library, the other functions from the control library.
struct GbLibrary {
    void* control = nullptr;
    void* renderer = nullptr;
    FnOpen open = nullptr;
    FnClose close = nullptr;
    FnWrite write = nullptr;
    FnRead read = nullptr;
    FnReset reset = nullptr;
    FnRender render = nullptr;
    FnCopy copy = nullptr;
};

// What the reader thread shares with the command functions of one printer.
struct GbReader {
    int printerId = 0;
    // Handle and read function are copies taken at start, so the thread does not need the printer
    // record, which may be closed while a detached reader still runs.
    int handle = -1;
    FnRead read = nullptr;
    std::atomic<bool> stop{false};
    kov::AutoResetEvent wake;     // the stop event; also set after a request, so the reader looks at once
    kov::AutoResetEvent message;  // a reply message arrived
    kov::AutoResetEvent status;   // a status triple arrived
    std::mutex mutex;             // the reader mutex: reply buffer and stored status bytes
    char reply[GEBE_REPLY_BUFFER] = {};
    // Counts the text bytes in reply without the terminating zero, so it stays below
    // GEBE_REPLY_BUFFER.
    std::size_t filled = 0;
    // Holds an unfinished triple between reads, since its three bytes may arrive in different
    // chunks.
    std::uint8_t triple[3] = {};
    int tripleCount = 0;
};

// The back-end state inside a GeBE record.
struct GbState : KovLinePrnBackendState {
    // The thread's closure owns a second reference, so the shared state outlives this pointer when
    // the thread has to be detached.
    std::shared_ptr<GbReader> reader;
    std::unique_ptr<kov::WorkerThread> thread;
    bool lastCallRows = false;  // the last band write carried rows
};

// Process-wide: the libraries, the GeBE mutex, the open records and the
// stored status bytes s0, s1, s2, s3 per printer id.
struct GbGlobal {
    // Where both are needed, stateMutex is taken before this one, as GbLibrariesFree does; the
    // reverse order could deadlock.
    std::mutex gebeMutex;    // every call into the control library
    std::mutex renderMutex;  // render and copy of one printer buffer
    std::mutex stateMutex;   // libraries and the record table
    GbLibrary lib;
    // Indexed by GbIndex, as is status. An entry is set at the end of a successful open and
    // cleared on close.
    KovLinePrnPrinter* records[2] = {};
    // Guarded by the reader mutex of the printer concerned. Bytes 0 to 2 are the last triple, byte
    // 3 is the last sync byte.
    std::uint8_t status[2][4] = {};
    bool pinned = false;  // a reader that did not end keeps the libraries loaded
};

// Built on first use, which the language makes thread-safe for a local static.
GbGlobal& GbG() {
    static GbGlobal g;
    return g;
}

// An id other than KOVLINEPRN_ID_GEBE2 falls to slot 0; GeBEPrnOpenIntern rejects foreign ids
// before they matter.
int GbIndex(const KovLinePrnPrinter* rec) { return rec->printerId == KOVLINEPRN_ID_GEBE2 ? 1 : 0; }

// The cast holds because StateCreate puts a GbState into the record; backendState must not be null
// here.
GbState& GbSt(KovLinePrnPrinter* rec) { return static_cast<GbState&>(*rec->backendState); }

// ---- reader ---------------------------------------------------------------------------------

void GbTextAppend(GbReader& r, const std::uint8_t* bytes, std::size_t n) {
    // The comparison is >= because one byte must stay free for the terminating zero. The caller
    // holds the reader mutex.
    if (r.filled + n >= GEBE_REPLY_BUFFER) {
        // Nothing complete fits any more: the stale text goes.
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s reply buffer full, %u bytes dropped\n", r.printerId,
                     "GeBEReaderThread", static_cast<unsigned>(r.filled));
        r.filled = 0;
        // The text can be longer than one chunk, because up to two bytes of a broken triple from
        // the previous read may precede it. What does not fit is cut from the end.
        n = std::min(n, GEBE_REPLY_BUFFER - 1);
    }
    std::memcpy(r.reply + r.filled, bytes, n);
    r.filled += n;
    r.reply[r.filled] = '\0';
}

// Sorts received bytes into status triples, sync bytes and reply text
// (reader mutex held); sets *gotStatus / *gotText.
void GbBytesSort(GbReader& r, const std::uint8_t* bytes, int n, bool* gotStatus, bool* gotText) {
    static const char* const kName = "GeBEReaderThread";
    // Points at this printer's four stored bytes; the reader mutex held by the caller protects
    // them against GbStatusConvert.
    std::uint8_t* stored = GbG().status[r.printerId == KOVLINEPRN_ID_GEBE2 ? 1 : 0];
    std::vector<std::uint8_t> text;
    for (int i = 0; i < n; ++i) {
        const std::uint8_t b = bytes[i];
        if (r.tripleCount > 0) {
            // The second byte must be at least 0x40 with bits 4 and 5 clear, the third at least
            // 0x10. So 81 41 42 is a triple, whereas 81 31 is not: 0x31 is below 0x40, and both
            // bytes end up as text.
            const bool fits = r.tripleCount == 1 ? (b >= 0x40 && (b & 0x30) == 0) : b >= 0x10;
            if (!fits) {
                // Not a triple after all: its bytes are text, this byte is looked at anew.
                text.insert(text.end(), r.triple, r.triple + r.tripleCount);
                // With the count at zero the same byte takes the other branches on the next pass,
                // so stepping back cannot loop for ever. It may open a new triple, be a sync byte
                // or be text.
                r.tripleCount = 0;
                --i;
                continue;
            }
            r.triple[r.tripleCount++] = b;
            if (r.tripleCount == 3) {
                r.tripleCount = 0;
                // The device event goes out for a change alone, but gotStatus is set for a
                // repeated triple too: GeBEPrnStatusGetIntern waits for an answer, not for a
                // difference.
                if (std::memcmp(stored, r.triple, 3) != 0) {
                    // Copies three bytes, so the sync byte in stored[3] is kept.
                    std::memcpy(stored, r.triple, 3);
                    KovLinePrnDeviceEventSend(nullptr, 103);
                }
                *gotStatus = true;
                PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: 0  %s RCV Status: %02X %02X %02X\n", kName, r.triple[0],
                             r.triple[1], r.triple[2]);
            }
        } else if (b >= 0x80 && b <= 0xBF) {
            // A byte from 0x80 to 0xBF outside a triple is held back here until the following
            // bytes show whether it belongs to the text.
            r.triple[0] = b;
            r.tripleCount = 1;
        } else if (b == 2 || b == 3) {
            // Both sync values are below 0x10 and so cannot continue a triple; one arriving in the
            // middle turns the started triple into text. A sync byte leaves gotStatus alone and
            // does not release a status request.
            if (stored[3] != b) {
                stored[3] = b;
                KovLinePrnDeviceEventSend(nullptr, 103);
            }
            PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: 0  %s RCV Sync: %02X\n", kName, b);
        } else {
            text.push_back(b);
        }
    }
    if (!text.empty()) {
        // The text of the whole chunk is appended at once, in the order received, with status and
        // sync bytes taken out.
        GbTextAppend(r, text.data(), text.size());
        *gotText = true;
    }
}

// Alternates between a short wait and one read, and files what came in. The caller's shared
// pointer keeps the state alive until the loop ends, even if the record has let go of it.
void GbReaderRun(const std::shared_ptr<GbReader>& rp) {
    static const char* const kName = "GeBEReaderThread";
    GbReader& r = *rp;
    PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s begin\n", r.printerId, kName);
    // One byte less than the reply buffer, so a chunk of plain text fits beside the terminating
    // zero.
    std::vector<std::uint8_t> chunk(GEBE_REPLY_BUFFER - 1);
    while (!r.stop) {
        r.wake.Wait(kReaderPollMs);
        // Looked at directly after the wait, so a stop request does not cost another read.
        if (r.stop) break;
        int got = 0;
        {
            // The read holds the mutex shared by both printers, so a command of either one waits
            // while it runs. The wait above is outside the lock and gives writers their turn.
            std::lock_guard<std::mutex> lock(GbG().gebeMutex);
            // The stop flag may have been set while this thread waited for the mutex, so it is
            // tested again before the handle is used. A return of 0 is a failed read, and its
            // count is discarded.
            if (!r.stop && r.read(r.handle, chunk.data(), static_cast<int>(chunk.size()), &got, GEBE_READ_TIMEOUT_MS) == 0)
                got = 0;
        }
        // A count outside the chunk is ignored, so the sorting below cannot run past the buffer.
        if (got < 1 || got > static_cast<int>(chunk.size())) continue;
        bool gotStatus = false, gotText = false;
        {
            // Taken after gebeMutex is released, so the thread does not hold both at the same
            // time.
            std::lock_guard<std::mutex> lock(r.mutex);
            GbBytesSort(r, chunk.data(), got, &gotStatus, &gotText);
        }
        // Signalled after the bytes are stored, so a woken waiter finds them.
        if (gotStatus) r.status.Set();
        if (gotText) r.message.Set();
    }
    PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s end\n", r.printerId, kName);
}

// Needs rec->device and the resolved read function in place, because both are copied here. The
// record receives reader and thread once the thread runs; a failed start leaves it without either.
bool GbReaderStart(KovLinePrnPrinter* rec) {
    GbState& st = GbSt(rec);
    auto reader = std::make_shared<GbReader>();
    reader->printerId = rec->printerId;
    reader->handle = static_cast<int>(rec->device);
    reader->read = GbG().lib.read;
    auto thread = std::make_unique<kov::WorkerThread>();
    // The pointer is captured by value, which gives the thread its own share of the state. The
    // worker's stop predicate is unused, as GbReaderRun follows the stop flag in GbReader.
    if (!thread->Start([reader](const std::function<bool()>&) { GbReaderRun(reader); })) return false;
    st.reader = std::move(reader);
    st.thread = std::move(thread);
    return true;
}

// Stops the reader: 0, or -10 when it did not end within 2000 ms (it is left running).
int GbReaderStop(KovLinePrnPrinter* rec) {
    static const char* const kName = "GeBEReaderThreadStop";
    GbState& st = GbSt(rec);
    // Makes a repeated stop harmless: without a thread there is nothing to end.
    if (!st.thread) return 0;
    // The flag is set before the event, so the thread that wakes up sees it.
    st.reader->stop = true;
    st.reader->wake.Set();
    st.thread->RequestStop();
    int result = 0;
    if (!st.thread->Join(kReaderStopMs)) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s error TerminateThread\n", rec->printerId, kName);
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s error delete thread\n", rec->printerId, kName);
        st.thread->Detach();
        std::lock_guard<std::mutex> lock(GbG().stateMutex);
        // The detached thread may still be inside the library's read function, so GbLibrariesFree
        // must not unload the code under it.
        GbG().pinned = true;
        result = KOVLINEPRN_ERR_GENERAL;
    }
    // Releases this side's share; a detached thread still holds the other one through its closure.
    st.thread.reset();
    st.reader.reset();
    return result;
}

// ---- requests ---------------------------------------------------------------------------------

// Waits for a reply that pred accepts (others are dropped): true with it.
template <class Pred>
bool GbReplyFor(KovLinePrnPrinter* rec, std::int64_t waitMs, GebeReply* out, Pred pred) {
    GbState& st = GbSt(rec);
    if (!st.reader) return false;
    GbReader& r = *st.reader;
    // One deadline for the whole wait, so a stream of messages that pred rejects cannot prolong
    // it.
    const std::int64_t deadline = kov::ClockMonotonicMs() + waitMs;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            GebeReply reply;
            // The parser removes each message it delivers, accepted or not. The buffer is searched
            // before the time is checked, so a reply that is already there is found even with
            // waitMs 0.
            while (GeBEPrnParsePrinterResponse(r.reply, &r.filled, &reply)) {
                if (pred(reply)) {
                    if (out != nullptr) *out = reply;
                    return true;
                }
            }
        }
        const std::int64_t left = deadline - kov::ClockMonotonicMs();
        if (left <= 0) return false;
        // Waits without the reader mutex, otherwise the reader could not append the reply. The
        // event may be left over from an earlier message; the loop then parses again and waits for
        // the remaining time.
        r.message.Wait(left);
    }
}

// Sends a request and waits for the reply that pred accepts: true with it.
template <class Pred>
bool GbAsk(KovLinePrnPrinter* rec, const void* bytes, int length, GebeReply* reply, Pred pred) {
    // Dropped before the write, so a late answer to an earlier request is not taken for this one
    // and an early answer to this one is not lost.
    GebeRepliesDrop(rec);
    if (GeBEPrnDataWrite(rec, bytes, length) != length) return false;
    return GbReplyFor(rec, GEBE_REPLY_WAIT_MS, reply, pred);
}

// A text command: 0x1E and the text.
int GbTextSend(KovLinePrnPrinter* rec, const char* text) {
    // Returns what GeBEPrnDataWrite returns, which counts the leading 0x1E: callers compare with
    // the text length plus one.
    const std::size_t n = std::strlen(text);
    std::vector<std::uint8_t> bytes(1 + n);
    bytes[0] = 0x1E;
    std::memcpy(bytes.data() + 1, text, n);
    return GeBEPrnDataWrite(rec, bytes.data(), static_cast<int>(bytes.size()));
}

// Turns a byte count into a slot result: the given success value for a complete write,
// KOVLINEPRN_ERR_USB for a short or failed one.
int GbSent(int written, int length, int result) { return written == length ? result : KOVLINEPRN_ERR_USB; }

template <std::size_t N>
int GbBytesSend(KovLinePrnPrinter* rec, const std::uint8_t (&bytes)[N], int result) {
    // N comes from the array itself, so the length sent and the length checked cannot differ.
    return GbSent(GeBEPrnDataWrite(rec, bytes, static_cast<int>(N)), static_cast<int>(N), result);
}

// Reads parameter request n: true with the value.
bool GbParameterRead(KovLinePrnPrinter* rec, int n, long long* value) {
    // The request number travels as the last byte. The first message to arrive is accepted
    // whatever it is, which relies on GbAsk having emptied the buffer. A reply without leading
    // digits reads as 0.
    const std::uint8_t request[4] = {0x1E, 0x78, 0x73, static_cast<std::uint8_t>(n)};
    GebeReply reply;
    if (!GbAsk(rec, request, 4, &reply, [](const GebeReply&) { return true; })) return false;
    *value = std::strtoll(reply.value.c_str(), nullptr, 10);
    return true;
}

// Fills ids 1 to 12 with on or off: 2, 4, 5, 8 and 11 get 0, the others 1. Id 12 then gets the
// number 1016 in place of its flag, and the pair after it is zeroed.
void GbCapabilitiesSet(KovLinePrnPrinter* rec) {
    KovLinePrnCapabilities& caps = rec->params->capabilities;
    for (int i = 0; i < 12; ++i) {
        const int id = i + 1;
        const bool off = id == 2 || id == 4 || id == 5 || id == 8 || id == 11;
        caps.pairs[i] = {static_cast<std::int16_t>(id), static_cast<std::int16_t>(off ? 0 : 1)};
    }
    caps.pairs[11].value = 1016;
    caps.pairs[12] = {0, 0};
}

// Joins thirteen settings and a closing command into one buffer, so they leave in a single write
// that no other command can split. The pair {10, 21}, for example, becomes 0x1E followed by
// [2:30,10:21].
int GbStatusConfigure(KovLinePrnPrinter* rec) {
    static const int kPairs[13][2] = {{1, 1}, {2, 1}, {3, 0}, {4, 0},  {5, 1},   {6, 0},  {7, 0},
                                      {8, 0}, {9, 0}, {10, 21}, {11, 19}, {12, 20}, {13, 18}};
    std::vector<std::uint8_t> bytes;
    char text[32];
    for (const auto& pair : kPairs) {
        std::snprintf(text, sizeof text, "[2:30,%d:%d]", pair[0], pair[1]);
        bytes.push_back(0x1E);
        bytes.insert(bytes.end(), text, text + std::strlen(text));
    }
    // Goes last, after the settings it closes.
    bytes.push_back(0x1E);
    const char* const commit = "[5:30,0]";
    bytes.insert(bytes.end(), commit, commit + std::strlen(commit));
    const int n = static_cast<int>(bytes.size());
    return GbSent(GeBEPrnDataWrite(rec, bytes.data(), n), n, 1);
}

// The status of the stored bytes, with the paper-end supervision.
int GbStatusConvert(KovLinePrnPrinter* rec, KovLinePrnStatus* out) {
    static const char* const kName = "GeBEPrnConvertStatus";
    // A private copy, so that decoding and the counter request run without the lock. The reader
    // needs that lock to store the counter's reply.
    std::uint8_t s[4];
    {
        GbState& st = GbSt(rec);
        std::unique_lock<std::mutex> lock;
        // Without a reader there is no mutex to take and no thread that writes the bytes.
        if (st.reader) lock = std::unique_lock<std::mutex>(st.reader->mutex);
        std::memcpy(s, GbG().status[GbIndex(rec)], 4);
    }
    KovLinePrnParams& p = *rec->params;
    GebeStatusBytesDecode(s, p.mode, out);
    // The lock is free again: the counter request goes to the printer.
    if (out->nearPaperEnd != 0 && p.remainingLinesLimit != 0) {
        long long counter = 0;
        if (GbParameterRead(rec, 20, &counter)) {
            // Zero stands for "no position noted yet". The first reading near the paper end is
            // stored; later ones report paper out once the distance exceeds the limit. With
            // position 5000 and limit 300, counter 5300 still passes and 5301 sets the flag.
            if (p.nearPaperEndPosition == 0)
                p.nearPaperEndPosition = static_cast<std::uint64_t>(counter);
            else if (counter - static_cast<long long>(p.nearPaperEndPosition) > static_cast<long long>(p.remainingLinesLimit))
                out->flags |= KOVLINEPRN_STATUS_PAPER_OUT;
        }
    } else {
        // Paper is no longer near its end, or the limit is 0 and the supervision off. Forgetting
        // the position makes the next near-end start a new measurement.
        p.nearPaperEndPosition = 0;
    }
    if (out->flags & KOVLINEPRN_STATUS_PAPER_OUT) {
        // Paper out overrides the last sync byte: the motor is reported as stopped. Storing 3
        // below keeps it so for later calls until the printer sends a 2 again.
        out->motorRunning = 0;
        GbState& st = GbSt(rec);
        std::unique_lock<std::mutex> lock;
        if (st.reader) lock = std::unique_lock<std::mutex>(st.reader->mutex);
        GbG().status[GbIndex(rec)][3] = 3;
    }
    PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s Status bytes: %02X %02X %02X, Sync: %02X\n", rec->printerId,
                 kName, s[0], s[1], s[2], s[3]);
    return 15;
}

// Sends one print-data order: header, rendered rows, trailer.
int GbSendRows(KovLinePrnPrinter* rec, KovLinePrnOrder& order, const KovBandJobProgress& progress, const char* bitmapName) {
    static const char* const kName = "GeBEPrnWriteToPrinterBufferIntern";
    GbGlobal& g = GbG();
    const int L = progress.lineBytes;
    // The order covers whole lines of L bytes from start to end, so L must not be 0.
    const int rows = static_cast<int>((order.end - order.start) / L);
    KovLinePrnCounterNext(rec->bandCount);
    std::vector<std::uint8_t> rendered;
    {
        // The copy call is given just a destination and a size, so the rendered result lives in
        // the library between the two calls. The lock keeps the other printer's rendering from
        // coming in between.
        std::lock_guard<std::mutex> lock(g.renderMutex);
        if (g.lib.render == nullptr || g.lib.copy == nullptr) return KOVLINEPRN_ERR_USB;
        // The width is passed in dots, eight per byte. A negative return is a failure; otherwise
        // it is the size to copy.
        const int size = g.lib.render(L, order.start, L * 8, rows, 1);
        if (size < 0) return KOVLINEPRN_ERR_USB;
        // A size that cannot be allocated becomes an error result and does not leave the function
        // as an exception.
        try {
            rendered.resize(static_cast<std::size_t>(size));
        } catch (const std::bad_alloc&) {
            return KOVLINEPRN_ERR_GENERAL;
        }
        if (size > 0 && g.lib.copy(rendered.data(), size) < 0) return KOVLINEPRN_ERR_USB;
    }
    std::vector<std::uint8_t> header{0x1B, 0x2F, 0x02, 0x02, 0x1B, 0x76, 0x02};
    // After a call without rows the data starts with a feed of 0x0C = 12 lines, in the form
    // GeBEPrnFeedIntern uses. The flag is updated after KovBandJobWrite returns, so an order sent
    // from inside it sees the state of the previous call.
    if (!GbSt(rec).lastCallRows) header.insert(header.end(), {0x1B, 0x46, 0x00, 0x0C});
    // The order counts as last when the current call brought no rows or fewer rows are left than
    // were last stored; the trailer then gets its closing sequence.
    const bool last = !progress.withRows || progress.rowsLeft < progress.rowsLastStored;
    std::vector<std::uint8_t> trailer{0x1B, 0x71};
    if (last) trailer.insert(trailer.end(), {0x1B, 0x76, 0x03});
    // Three separate writes, each taking the library mutex on its own. An empty rendering is
    // skipped, and an error leaves the parts before it already sent.
    for (const std::vector<std::uint8_t>* part : {&header, &rendered, &trailer}) {
        const int n = static_cast<int>(part->size());
        if (n > 0 && GeBEPrnDataWrite(rec, part->data(), n) != n) return KOVLINEPRN_ERR_USB;
    }
    PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Data sent successfully\n", rec->printerId, kName);
    // Uses the bytes the reader last stored and asks for no new triple. Near the paper end
    // GbStatusConvert may still send its counter request.
    if (rec->params->asyncActive == 1) {
        KovLinePrnStatus status{};
        GbStatusConvert(rec, &status);
        KovLinePrnAsyncStatusStore(rec, status);
    }
    KovBandJobBitmapWrite(rec, kName, bitmapName, L, order.start, order.end);
    // Counts the source bytes consumed, not the size of the rendered data.
    return rows * L;
}

KovLinePrnPrintArea GbArea(KovLinePrnPrinter* rec, int lineBytes, int sourceBytes) {
    // Adapts the print-area calculation to the signature the band job calls, taking mode and
    // widths from the record.
    return GeBEPrnPrintAreaSetIntern(*rec->params, lineBytes, sourceBytes);
}

// Compares serial numbers with the other open records, so the two GeBE slots do not take the same
// device. The caller's own record and closed ones (device below 0) are passed over.
bool GbDeviceInUse(const KovLinePrnPrinterInfo& info, const KovLinePrnPrinter* self) {
    GbGlobal& g = GbG();
    std::lock_guard<std::mutex> lock(g.stateMutex);
    for (KovLinePrnPrinter* r : g.records) {
        if (r == nullptr || r == self || r->device < 0) continue;
        if (std::strncmp(r->deviceId->serial, info.serial, sizeof r->deviceId->serial) == 0) return true;
    }
    return false;
}

// The caller holds stateMutex. A record counts when it has both a serial number and a valid
// handle.
bool GbAnyOpen() {
    for (KovLinePrnPrinter* r : GbG().records)
        if (r != nullptr && r->deviceId->serial[0] != 0 && r->device >= 0) return true;
    return false;
}

// Frees the libraries (state mutex held).
void GbLibrariesFree() {
    GbGlobal& g = GbG();
    // A reader that could not be stopped may still run library code, so nothing is unloaded any
    // more.
    if (g.pinned) return;
    // Waits for a control-library call still in progress before the code goes away.
    std::lock_guard<std::mutex> lock(g.gebeMutex);
    KovLinePrnLibraryFree(g.lib.control);
    KovLinePrnLibraryFree(g.lib.renderer);
    // Null pointers make GeBEPrnDataWrite and GebeProcessorReset refuse further calls, and they
    // let the next open load the libraries afresh.
    g.lib = GbLibrary{};
}

}  // namespace gebe_detail

using namespace gebe_detail;

// ---- pure helpers -----------------------------------------------------------------------------

bool GeBEPrnParsePrinterResponse(char* buffer, std::size_t* length, GebeReply* reply) {
    // Takes the first complete message out of the buffer. It starts with "[", has its length as
    // ten hex characters at offset 4 and its payload at offset 16. False means that more bytes are
    // needed, and a started message stays in place for the next call. The buffer needs room for a
    // zero after the last byte.
    if (buffer == nullptr || length == nullptr) return false;
    std::size_t& n = *length;
    // Removes bytes from the front and moves the rest down. The ranges overlap, hence memmove; the
    // terminating zero follows the new end.
    auto drop = [&](std::size_t count) {
        count = std::min(count, n);
        std::memmove(buffer, buffer + count, n - count);
        n -= count;
        buffer[n] = '\0';
    };
    for (;;) {
        if (n == 0) return false;
        if (buffer[0] != '[') {
            // Text before the first "[" belongs to no message and goes; without a "[" the buffer
            // is emptied.
            const char* next = static_cast<const char*>(std::memchr(buffer, '[', n));
            drop(next != nullptr ? static_cast<std::size_t>(next - buffer) : n);
            continue;
        }
        // Sixteen head characters and one of payload are the least that can be examined.
        if (n < 17) return false;
        char lengthText[11] = {};
        std::memcpy(lengthText, buffer + 4, 10);
        char* end = nullptr;
        const unsigned long long payloadLength = std::strtoull(lengthText, &end, 16);
        // The ten characters must all be part of the number, so 0x00000014 passes as 20 while a
        // stray letter ends the attempt.
        if (end != lengthText + 10 || payloadLength == 0 || payloadLength > GEBE_REPLY_BUFFER) {
            // Not a message head: its "[" goes, the next one is tried.
            drop(1);
            continue;
        }
        const std::size_t L = static_cast<std::size_t>(payloadLength);
        // The message is still on its way. It stays until more text arrives, GebeRepliesDrop
        // empties the buffer or GbTextAppend discards it for lack of room.
        if (n < L + 32) return false;
        // The message ends at the second "]" from character L + 15 on.
        std::size_t messageEnd = 0;
        // For L = 20 the search starts at index 35, the last payload character, so brackets
        // earlier in the payload do not count.
        const char* first = static_cast<const char*>(std::memchr(buffer + L + 15, ']', n - (L + 15)));
        if (first != nullptr) {
            const std::size_t after = static_cast<std::size_t>(first - buffer) + 1;
            const char* second = static_cast<const char*>(std::memchr(buffer + after, ']', n - after));
            if (second != nullptr) messageEnd = static_cast<std::size_t>(second - buffer) + 1;
        }
        // Without two closing brackets the next "[" after the first character is taken as the end.
        // If there is none either, the caller has to wait for more text.
        if (messageEnd == 0) {
            const char* next = static_cast<const char*>(std::memchr(buffer + 1, '[', n - 1));
            if (next == nullptr) return false;
            messageEnd = static_cast<std::size_t>(next - buffer);
        }
        // Copied before the drop, which moves other bytes to this place.
        const std::string payload(buffer + 16, L);
        drop(messageEnd);
        GebeReply r;
        // Characters 12 to 21 of the payload are a hex number; a shorter payload leaves groupId at
        // its default.
        if (payload.size() >= 22) r.groupId = static_cast<std::uint32_t>(std::strtoul(payload.substr(12, 10).c_str(), nullptr, 16));
        // The fields are separated by colons. A colon that is missing makes the later ones missing
        // too, so the tests below need to look at c2 and c3 alone.
        const std::size_t c1 = payload.find(':');
        const std::size_t c2 = c1 == std::string::npos ? c1 : payload.find(':', c1 + 1);
        const std::size_t c3 = c2 == std::string::npos ? c2 : payload.find(':', c2 + 1);
        if (c2 != std::string::npos) {
            const std::string codes = payload.substr(c2 + 1, c3 == std::string::npos ? std::string::npos : c3 - c2 - 1);
            // Between the second and third colon stands the code pair: "41,2" gives code 41 and
            // sub 2, "41" alone leaves sub as it was, and text without a number gives code 0.
            if (std::sscanf(codes.c_str(), "%d,%d", &r.code, &r.sub) < 1) r.code = 0;
        }
        if (c3 != std::string::npos) {
            // The value loses its leading spaces; one made of spaces alone stays empty.
            const std::size_t start = payload.find_first_not_of(' ', c3 + 1);
            if (start != std::string::npos) r.value = payload.substr(start);
        }
        if (reply != nullptr) *reply = r;
        return true;
    }
}

namespace gebe_detail {
// Stored code n stands for entry n - 1, so code 1 is 44 and code 10 is 200.
constexpr int GbkSpeedValues[10] = {44, 52, 66, 88, 102, 120, 150, 175, 180, 200};
}

int GebeSpeedDeviceValue(std::uint8_t stored) {
    // Zero means that no speed was chosen, and GeBEPrnSpeedSetIntern then sends nothing. Codes
    // above 10 give 88, the same as code 4.
    if (stored == 0) return 0;
    return stored <= 10 ? GbkSpeedValues[stored - 1] : 88;
}

std::uint8_t GebeSpeedStoredCode(int deviceValue) {
    // Reverse of GebeSpeedDeviceValue for exact table values; a speed between two entries gives 0.
    for (int i = 0; i < 10; ++i)
        if (GbkSpeedValues[i] == deviceValue) return static_cast<std::uint8_t>(i + 1);
    return 0;
}

int GebeStrobeValue(std::uint8_t strobe) {
    // Bit 7 is the sign and the lower seven bits are a percentage of 25. 0x14 is +20 and gives 30;
    // 0x94 is -20 and gives 20. The division drops fractions, so -3 percent leaves 25.
    const int value = (strobe & 0x80) != 0 ? -(strobe & 0x7F) : strobe;
    return 25 + (25 * value) / 100;
}

// Places the image on a line of L bytes. With L = 72, a width of 512 dots and 64 data bytes,
// alignment 1 gives left 8 and right 0, alignment 2 gives 4 and 4, alignment 3 gives 0 and 8.
KovLinePrnPrintArea GeBEPrnPrintAreaSetIntern(const KovLinePrnParams& p, int lineBytes, int dataBytes) {
    // A mode without a case below keeps these values: the full line, alignment 1 and no shift.
    int width = 0, alignment = 1, shiftDots = 0;
    // Generic, so that it can read the same three fields from each mode's own settings structure.
    auto from = [&](const auto& r) {
        width = r.printWidth;
        alignment = r.alignment;
        shiftDots = r.imageShift;
    };
    switch (p.mode) {
    case KOVLINEPRN_MODE_TICKET: from(p.ticket); break;
    case KOVLINEPRN_MODE_LABEL: from(p.label); break;
    case KOVLINEPRN_MODE_LINERLESS: from(p.linerless); break;
    case KOVLINEPRN_MODE_LINERLESS_LABEL1:
    case KOVLINEPRN_MODE_LINERLESS_LABEL2: from(p.linerlessLabel); break;
    default: break;
    }
    const int L = std::max(lineBytes, 0);
    // Widths count in whole bytes, so a remainder below 8 dots is lost. A width of 0 or one beyond
    // the line means the full line.
    int w = width / 8;
    if (w <= 0 || w > L) w = L;
    // Limited to half a line each way; shifts of less than 8 dots become 0.
    const int shift = std::clamp(shiftDots / 8, -(L / 2), L / 2);
    KovLinePrnPrintArea area;
    // No more than the width, the data at hand and the line; a negative data size gives 0.
    area.copy = std::clamp(std::min(w, dataBytes), 0, L);
    int left = 0;
    switch (alignment) {
    case 0:
    case 1: left = L - area.copy - shift; break;  // the image runs mirrored on the line
    case 2: left = (L - w) / 2 - shift; break;
    case 3: left = -shift; break;
    default: left = 0; break;
    }
    if (left < 0) {
        // The image sticks out at the left, so its first bytes are skipped. In the example with
        // alignment 3, a shift of 16 dots gives left -2, hence skip 2, copy 62 and right 10.
        area.skip = std::min(-left, area.copy);
        area.copy -= area.skip;
        left = 0;
    } else if (left + area.copy > L) {
        // The image sticks out at the right and is cut at the end of the line.
        left = std::min(left, L);
        area.copy = L - left;
    }
    area.left = left;
    // Left, copy and right add up to L, and none of them is negative.
    area.right = L - area.left - area.copy;
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND,
                 "%s prnMode %d, bytesPerLine: %d, imageShift: %d, printArea left: %d  center: %d   right: %d\n",
                 "GeBEPrnPrintAreaSetIntern", p.mode, dataBytes, shift, area.left, area.copy, area.right);
    return area;
}

// Translates the triple and the sync byte into the status record. Near paper end, labelTaken and
// extra14 are reported when their bit is clear, the others when it is set. Bytes 81 40 10 with
// sync 03 mean paper present and not near its end, cover closed, motor stopped and labelTaken 1.
void GebeStatusBytesDecode(const std::uint8_t (&s)[4], std::uint8_t mode, KovLinePrnStatus* out) {
    *out = KovLinePrnStatus{};
    out->nearPaperEnd = (s[0] & 0x01) == 0 ? 1 : 0;
    // The end found by the counter also sets the paper-out flag; paperEndByCounter tells the two
    // causes apart.
    const bool counterEnd = (s[2] & 0x02) != 0;
    if ((s[0] & 0x02) != 0 || counterEnd) out->flags |= KOVLINEPRN_STATUS_PAPER_OUT;
    out->paperEndByCounter = counterEnd ? 1 : 0;
    // A sync value other than 2, including the initial 0, means that the motor is not running.
    out->motorRunning = s[3] == 2 ? 1 : 0;
    out->headOverheating = (s[0] & 0x04) != 0 ? 1 : 0;
    if (s[0] & 0x08) out->flags |= KOVLINEPRN_STATUS_COVER_OPEN;
    out->labelTaken = (s[2] & 0x01) == 0 ? 1 : 0;
    out->extra14 = (s[2] & 0x08) == 0 ? 1 : 0;
    out->mode = mode;
    out->sensorBit = 1;
}

// ---- shared operations ----------------------------------------------------------------------

int GeBEPrnDataWrite(KovLinePrnPrinter* rec, const void* bytes, int length) {
    // Writes one block and returns its full length or a negative error. A partly accepted block
    // counts as an error too, so callers need just compare the result with the length.
    static const char* const kName = "GeBEPrnDataWrite";
    GbGlobal& g = GbG();
    if (g.lib.write == nullptr || rec->device < 0 || bytes == nullptr) return KOVLINEPRN_ERR_GENERAL;
    int written = 0;
    int ok;
    {
        // Held for the library call alone; logging and waking the reader happen after it, when the
        // reader can take the mutex at once.
        std::lock_guard<std::mutex> lock(g.gebeMutex);
        ok = g.lib.write(static_cast<int>(rec->device), static_cast<const std::uint8_t*>(bytes), length, &written, -1);
    }
    // Dumps the bytes the library accepted, which may be fewer than were handed over.
    PrnLogHexDump(KOVLINEPRN_LOG_DUMP, rec->printerId, kName, bytes, written > 0 ? static_cast<std::size_t>(written) : 0);
    // The reader looks for the answer at once.
    if (rec->backendState != nullptr && GbSt(rec).reader) GbSt(rec).reader->wake.Set();
    if (ok == 0 || written != length) {
        PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s Error: GeBE write to printer failed!\n", rec->printerId,
                     kName);
        return KOVLINEPRN_ERR_USB;
    }
    return written;
}

void GebeRepliesDrop(KovLinePrnPrinter* rec) {
    GbState& st = GbSt(rec);
    if (!st.reader) return;
    std::lock_guard<std::mutex> lock(st.reader->mutex);
    // Text and count are cleared together under the reader mutex. The message event may remain
    // set, which costs a waiter one extra pass.
    st.reader->filled = 0;
    st.reader->reply[0] = '\0';
}

bool GebeReplyWait(KovLinePrnPrinter* rec, std::int64_t waitMs, GebeReply* reply) {
    // Accepts whichever message comes next, including one already buffered; nothing is sent or
    // dropped first.
    return GbReplyFor(rec, waitMs, reply, [](const GebeReply&) { return true; });
}

// Lists the connected GeBE printers that pass the filter. It loads the control library for the
// duration of the call and frees it again, so it works before a printer is open. An empty list is
// a success with count 0.
int GeBEGetAllPrinters(unsigned filter, KovLinePrnPrinterInfo* entries, unsigned maximum, unsigned* count,
                       std::string* listedBy) {
    static const char* const kName = "GeBEGetAllPrinters";
    if (count == nullptr) return KOVLINEPRN_ERR_GENERAL;
    *count = 0;
    GbGlobal& g = GbG();
    std::lock_guard<std::mutex> lock(g.gebeMutex);
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID:    %s Begin\n", kName);
    void* library = KovLinePrnLibraryLoad(kControlLibrary);
    // Filled before the checks, so the caller can name the library in its message when the load
    // fails as well.
    if (listedBy != nullptr) *listedBy = KovLinePrnLibraryNamed(kControlLibrary, library);
    FnGetAll getAll = nullptr;
    if (library == nullptr || !KovLinePrnProcResolve(library, "GeBEUSBPrinterGetAllPrinters", &getAll)) {
        KovLinePrnLibraryFree(library);
        PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID:    %s End\n", kName);
        return KOVLINEPRN_ERR_GENERAL;
    }
    // Zeroed, so entries the library leaves untouched have vendor 0 and are skipped below.
    std::vector<std::uint8_t> list(kListBuffer, 0);
    getAll(list.data());
    for (unsigned i = 0; i < 2 && entries != nullptr && *count < maximum; ++i) {
        const std::uint8_t* e = list.data() + i * kListEntry;
        // Reads a little-endian number: the bytes DB 19 00 00 give 0x19DB.
        auto u32 = [&](std::size_t at) {
            return static_cast<std::uint32_t>(e[at] | e[at + 1] << 8 | e[at + 2] << 16 |
                                              static_cast<std::uint32_t>(e[at + 3]) << 24);
        };
        const std::uint32_t vendor = u32(2048), product = u32(2052);
        if (vendor == 0 || product == 0) continue;
        KovLinePrnPrinterInfo& info = entries[*count];
        // Cleared first, so nothing remains of an entry that the filter rejected in the same
        // place.
        info = KovLinePrnPrinterInfo{};
        info.vendorId = static_cast<std::uint16_t>(vendor);
        info.productId = static_cast<std::uint16_t>(product);
        std::memcpy(info.devicePath, e, 511);
        std::memcpy(info.serial, e + 2056, 63);
        // The count advances for a match alone; otherwise the next entry overwrites this one.
        if (KovLinePrnInfoMatches(&info, filter)) ++*count;
    }
    KovLinePrnLibraryFree(library);
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID:    %s End\n", kName);
    return 0;
}

// Brings a listed device into use in a fixed order: libraries, handle, reader, then the entry in
// the record table. A false return leaves a note of the cause for failures in the libraries or the
// open call.
bool GeBEPrnHandleGet(const KovLinePrnPrinterInfo& info, KovLinePrnPrinter* rec) {
    static const char* const kName = "GeBEPrnHandleGet";
    const int id = rec->printerId;
    GbGlobal& g = GbG();
    {
        std::lock_guard<std::mutex> lock(g.stateMutex);
        // Loaded once for both printers; the second open reuses the functions.
        if (g.lib.control == nullptr) {
            for (auto [name, slot] : {std::pair{kControlLibrary, &g.lib.control}, std::pair{kRendererLibrary, &g.lib.renderer}}) {
                *slot = KovLinePrnLibraryLoad(name);
                if (*slot == nullptr) {
                    PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Cannot load library %s (error %d)\n", id, kName,
                                 name, ENOENT);
                    KovLinePrnOpenCauseNote(id, "GeBE's library " + KovLinePrnLibraryNamed(name, nullptr) +
                                                    " could not be loaded from the library folder (KOV_LIB_DIR, else "
                                                    "the program's folder): place GeBE's libraries "
                                                    "libGebeUsbControl.so and libGeBERenderer.so there");
                    // Both libraries or neither: the reset makes the next open start from the
                    // beginning.
                    KovLinePrnLibraryFree(g.lib.control);
                    KovLinePrnLibraryFree(g.lib.renderer);
                    g.lib = GbLibrary{};
                    return false;
                }
            }
            GbLibrary& l = g.lib;
            // The first missing function ends the chain. Everything is then released, so no
            // half-filled table remains for other callers.
            if (!KovLinePrnProcResolve(l.control, "GeBEUSBPrinterOpen", &l.open) ||
                !KovLinePrnProcResolve(l.control, "GeBEUSBPrinterClose", &l.close) ||
                !KovLinePrnProcResolve(l.control, "GeBEUSBPrinterWrite", &l.write) ||
                !KovLinePrnProcResolve(l.control, "GeBEUSBPrinterRead", &l.read) ||
                !KovLinePrnProcResolve(l.control, "GeBEUSBPrinterResetProcessor", &l.reset) ||
                !KovLinePrnProcResolve(l.renderer, "GeBERendererCopyPrinterBuffer", &l.copy) ||
                !KovLinePrnProcResolve(l.renderer, "GeBERendererGeneratePrinterBufferFrom1BitBitmapBuffer", &l.render)) {
                PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s PrnGetProcAddress() failed\n", id, kName);
                KovLinePrnOpenCauseNote(id, "GeBE's libraries " + KovLinePrnLibraryNamed(kControlLibrary, l.control) +
                                                " and " + KovLinePrnLibraryNamed(kRendererLibrary, l.renderer) +
                                                " lack a function the printer needs: place GeBE's own libraries in "
                                                "the library folder (KOV_LIB_DIR)");
                KovLinePrnLibraryFree(l.control);
                KovLinePrnLibraryFree(l.renderer);
                l = GbLibrary{};
                return false;
            }
        }
    }
    int handle;
    {
        std::lock_guard<std::mutex> lock(g.gebeMutex);
        // The device is chosen by vendor, product and serial number, not by the listed path.
        handle = g.lib.open(info.vendorId, info.productId, info.serial);
    }
    PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s GeBE open printer. Handle: %d\n", id, kName, handle);
    if (handle == -1) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s GeBEUSBPrinterOpen() failed. SerialNumber: %s\n", id, kName,
                     info.serial);
        KovLinePrnOpenCauseNote(id, KovLinePrnLibraryNamed(kControlLibrary, g.lib.control) +
                                        " could not open the GeBE printer " + std::string(info.serial) +
                                        " it lists: another program may hold it, or it was unplugged");
        return false;
    }
    // Set before the reader starts, because GbReaderStart copies the handle from the record.
    rec->device = handle;
    if (!GbReaderStart(rec)) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Cannot start reader thread\n", id, kName);
        std::lock_guard<std::mutex> lock(g.gebeMutex);
        // Without a reader no answer could arrive, so the handle is given back at once.
        g.lib.close(handle);
        rec->device = -1;
        return false;
    }
    *rec->deviceId = KovLinePrnDeviceId{};
    rec->deviceId->vendorId = info.vendorId;
    rec->deviceId->productId = info.productId;
    // One byte less than the field; the identity was cleared just before, so the text stays
    // zero-terminated.
    std::memcpy(rec->deviceId->serial, info.serial, sizeof rec->deviceId->serial - 1);
    // Entered last, when handle and serial number are valid, since GbDeviceInUse reads both from
    // the other printer's record.
    std::lock_guard<std::mutex> lock(g.stateMutex);
    g.records[GbIndex(rec)] = rec;
    return true;
}

void GebeHandleClose(KovLinePrnPrinter* rec) {
    GbGlobal& g = GbG();
    // The reader uses the handle for its reads and must end before the handle is closed.
    GbReaderStop(rec);
    if (rec->device >= 0 && g.lib.close != nullptr) {
        PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s GeBE close printer (Handle: %d)\n", rec->printerId,
                     "GeBEPrnClose", static_cast<int>(rec->device));
        std::lock_guard<std::mutex> lock(g.gebeMutex);
        g.lib.close(static_cast<int>(rec->device));
    }
    // The record may still stand in the table; a device of -1 makes GbDeviceInUse and GbAnyOpen
    // pass over it.
    rec->device = -1;
    *rec->deviceId = KovLinePrnDeviceId{};
}

// Keeps handle and reader as they are. False also covers a closed printer and libraries that are
// not loaded.
bool GebeProcessorReset(KovLinePrnPrinter* rec) {
    GbGlobal& g = GbG();
    if (g.lib.reset == nullptr || rec->device < 0) return false;
    std::lock_guard<std::mutex> lock(g.gebeMutex);
    return g.lib.reset(static_cast<int>(rec->device), -1) != 0;
}

bool GeBEPrnInDownloadMode(const KovLinePrnPrinter* rec) {
    // Decided by the identity GeBEPrnHandleGet stored, so it says nothing useful about a closed
    // record.
    return KovLinePrnIsDevice(*rec, GEBE_VENDOR, GEBE_DOWNLOAD_MODE);
}

// ---- slots ---------------------------------------------------------------------------------------

int GeBEPrnOpenIntern(KovLinePrnPrinter* rec) {
    static const char* const kName = "GeBEPrnOpenIntern";
    const int id = rec->printerId;
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s Begin\n", id, kName);
    rec->device = -1;
    if (id != KOVLINEPRN_ID_GEBE1 && id != KOVLINEPRN_ID_GEBE2) return KOVLINEPRN_ERR_GENERAL;
    KovLinePrnPrinterInfo infos[2];
    unsigned count = 0;
    std::string listedBy;
    if (GeBEGetAllPrinters(KOVLINEPRN_FILTER_VENDOR_GEBE, infos, 2, &count, &listedBy) != 0) {
        KovLinePrnOpenCauseNote(id, "GeBE's control library " + listedBy +
                                        " could not be loaded from the library folder (KOV_LIB_DIR, else the "
                                        "program's folder) or lacks GeBEUSBPrinterGetAllPrinters: place GeBE's "
                                        "libraries libGebeUsbControl.so and libGeBERenderer.so there");
        return KOVLINEPRN_ERR_GENERAL;
    }
    if (count == 0) {
        KovLinePrnOpenCauseNote(id, "no GeBE printer found: " + listedBy +
                                        " lists none (USB vendor 19DB, printer mode 4FDD or download mode 0300): "
                                        "connect one and use GeBE's own library (KOV_LIB_DIR): the "
                                        "libGebeUsbControl.so built with this system is a stand-in that lists "
                                        "only the printers its tests add");
        return KOVLINEPRN_ERR_GENERAL;
    }
    int result = KOVLINEPRN_ERR_GENERAL;
    bool kept = false;
    unsigned inUse = 0;
    for (unsigned i = 0; i < count && !kept; ++i) {
        // Counted, so that the message below can tell "all taken" from "cannot be opened".
        if (GbDeviceInUse(infos[i], rec)) {
            ++inUse;
            continue;
        }
        if (!GeBEPrnHandleGet(infos[i], rec)) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s can't open printer %s (error: %d)\n", id, kName,
                         infos[i].devicePath, ENODEV);
            continue;
        }
        // A printer found in download mode is flashed (forced, default file).
        for (int attempt = 0; attempt < 3 && rec->device >= 0 && GeBEPrnInDownloadMode(rec); ++attempt) {
            // Stays the result unless a device is kept in the end. The loop stops after three
            // attempts, or as soon as the device has left download mode or lost its handle.
            result = KOVLINEPRN_ERR_FIRMWARE;
            GeBEPrnDownloadIntern(rec, nullptr, 1);
        }
        if (rec->device >= 0 && !GeBEPrnInDownloadMode(rec)) {
            kept = true;
        } else {
            // Releases reader and handle before the next listed device is tried.
            GebeHandleClose(rec);
        }
    }
    if (!kept) {
        if (inUse == count) {
            KovLinePrnOpenCauseNote(id, "every GeBE printer " + listedBy + " lists (" + std::to_string(count) +
                                            ") is open already as the other GeBE printer (\"5\" or \"6\"): "
                                            "connect another one");
        }
        return result;
    }
    if (KovLinePrnBandMemoryAllocate(rec) != 0) return KOVLINEPRN_ERR_GENERAL;
    kov::ClockSleepMs(500);
    // The results of these requests are not looked at, so a printer that leaves them unanswered
    // still counts as open.
    GeBEPrnIdGetIntern(rec);
    GbCapabilitiesSet(rec);
    GbStatusConfigure(rec);
    // Code 4 is speed 88 in the table of device values.
    rec->params->speed = 4;
    GeBEPrnSpeedSetIntern(rec);
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s End\n", id, kName);
    return 0;
}

int GeBEPrnCloseIntern(KovLinePrnPrinter* rec) {
    static const char* const kName = "GeBEPrnCloseIntern";
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s Begin\n", rec->printerId, kName);
    GbGlobal& g = GbG();
    // Without loaded libraries there is neither handle nor reader, and just the band memory is
    // left to free.
    if (g.lib.control != nullptr) {
        // Must run before stateMutex is taken: GbReaderStop locks that mutex itself when the
        // thread does not end, and it is not recursive.
        GebeHandleClose(rec);
        std::lock_guard<std::mutex> lock(g.stateMutex);
        if (g.records[GbIndex(rec)] == rec) g.records[GbIndex(rec)] = nullptr;
        // The last printer to close unloads the libraries. Test and release happen under one lock,
        // so another open cannot slip in between.
        if (!GbAnyOpen()) GbLibrariesFree();
    }
    KovLinePrnBandMemoryFree(rec);
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s End\n", rec->printerId, kName);
    return 0;
}

// Asks for resolution, dots per line and printer type one after the other. A failed request does
// not stop the next ones: the kind keeps what was learned, and the result becomes the error.
int GeBEPrnIdGetIntern(KovLinePrnPrinter* rec) {
    static const char* const kName = "GeBEPrnIdGetIntern";
    const int id = rec->printerId;
    KovLinePrnKind& kind = *rec->kind;
    kind = KovLinePrnKind{};
    int result = 6;
    GebeReply reply;
    PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s Request resolution\n", id, kName);
    const std::uint8_t resolution[] = {0x1E, '[', '1', '1', ':', '4', '1', ',', '2', ':', '0', ']'};
    if (GbAsk(rec, resolution, sizeof resolution, &reply, [](const GebeReply& r) { return r.code == 41 && r.sub == 2; })) {
        // Works in hundreds: 1200 gives 12 and class 1, 800 gives class 0, 600 gives class 2.
        const int r = std::atoi(reply.value.c_str()) / 100;
        kind.resolution = r >= 12 ? 1 : r >= 8 ? 0 : 2;
    } else {
        result = KOVLINEPRN_ERR_USB;
    }
    PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s Request dot number\n", id, kName);
    const std::uint8_t dots[] = {0x1E, '[', '1', '1', ':', '4', '1', ',', '5', ':', '0', ']'};
    if (GbAsk(rec, dots, sizeof dots, &reply, [](const GebeReply& r) { return r.code == 41 && r.sub == 5; })) {
        const int n = std::atoi(reply.value.c_str());
        // A dot count outside these four has class 0, while dotsPerLine still takes the number as
        // reported.
        kind.widthClass = n == 432 ? 1 : n == 512 ? 3 : n == 576 ? 2 : n == 640 ? 4 : 0;
        kind.dotsPerLine = static_cast<std::int16_t>(n);
    } else {
        result = KOVLINEPRN_ERR_USB;
    }
    PrnLogPrintf(KOVLINEPRN_LOG_DETAIL, "Pr-ID: %d  %s Request printer type\n", id, kName);
    const std::uint8_t type[] = {0x1E, 0x78, 0x72, 0x24};
    // The last request byte, 0x24, is 36, the group expected in the answer.
    if (GbAsk(rec, type, sizeof type, &reply, [](const GebeReply& r) { return r.Group() == 36; })) {
        const bool label = reply.value.find("Blackmark") != std::string::npos || reply.value.find("380") != std::string::npos;
        kind.kind = label ? 4 : 3;
    } else {
        result = KOVLINEPRN_ERR_USB;
    }
    if (result < 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Error = %d\n", id, kName, result);
        return result;
    }
    kind.setByte = 3;
    return result;
}

// While a band job collects, the order is queued so that it keeps its place among the rows;
// otherwise it is sent at once and the result is the command's six bytes.
int GeBEPrnMoveInPaperIntern(KovLinePrnPrinter* rec, std::uint8_t lines) {
    if (KovBandJobCollecting(rec))
        return KovBandJobOrderQueue(rec, KOVLINEPRN_ORDER_MOVE_IN, lines, "GeBEPrnMoveInPaperIntern");
    const std::uint8_t command[] = {0x1B, 0x5C, 0x00, lines, 0x1B, 0x71};
    return GbBytesSend(rec, command, 6);
}

// Queued or sent like the move-in order. Five lines sent directly are 1B 46 00 05 1B 71.
int GeBEPrnFeedIntern(KovLinePrnPrinter* rec, std::uint8_t lines) {
    if (KovBandJobCollecting(rec)) return KovBandJobOrderQueue(rec, KOVLINEPRN_ORDER_FEED, lines, "GeBEPrnFeedIntern");
    const std::uint8_t command[] = {0x1B, 0x46, 0x00, lines, 0x1B, 0x71};
    return GbBytesSend(rec, command, 6);
}

int GeBEPrnLabelFeedIntern(KovLinePrnPrinter* rec, std::uint8_t labels) {
    if (KovBandJobCollecting(rec))
        return KovBandJobOrderQueue(rec, KOVLINEPRN_ORDER_LABEL_FEED, labels, "GeBEPrnLabelFeedIntern");
    const std::uint8_t command[] = {0x0C, 0x1B, 0x71};
    return GbBytesSend(rec, command, 3);
}

// Code 0 sends nothing and still reports success; code 4 sends [2:18,3:88].
int GeBEPrnSpeedSetIntern(KovLinePrnPrinter* rec) {
    const int value = GebeSpeedDeviceValue(rec->params->speed);
    if (value == 0) return 1;
    char text[32];
    std::snprintf(text, sizeof text, "[2:18,3:%d]", value);
    // Counts the 0x1E that GbTextSend puts before the text.
    const int n = 1 + static_cast<int>(std::strlen(text));
    return GbSent(GbTextSend(rec, text), n, 1);
}

int GeBEPrnSpeedGetIntern(KovLinePrnPrinter* rec, std::uint8_t* out) {
    if (out == nullptr) return KOVLINEPRN_ERR_GENERAL;
    *out = 0;
    // The answer is recognised by code 18 and sub 3, the same pair the request names. The output
    // stays 0 when no answer comes or the speed is not in the table.
    const std::uint8_t request[] = {0x1E, '[', '1', '1', ':', '1', '8', ',', '3', ':', '0', ']'};
    GebeReply reply;
    if (!GbAsk(rec, request, sizeof request, &reply, [](const GebeReply& r) { return r.code == 18 && r.sub == 3; }))
        return KOVLINEPRN_ERR_USB;
    *out = GebeSpeedStoredCode(std::atoi(reply.value.c_str()));
    return 6;
}

int GeBEPrnStatusGetIntern(KovLinePrnPrinter* rec, KovLinePrnStatus* out) {
    static const char* const kName = "GeBEPrnStatusGetIntern";
    if (out == nullptr) return KOVLINEPRN_ERR_GENERAL;
    *out = KovLinePrnStatus{};
    GbState& st = GbSt(rec);
    if (!st.reader) return KOVLINEPRN_ERR_USB;
    // Cleared before the request, so a triple that arrived earlier cannot end the wait.
    st.reader->status.Reset();
    const std::uint8_t request[] = {0x1E, 0x6B, 0x02};
    if (GbBytesSend(rec, request, 3) < 0) return KOVLINEPRN_ERR_USB;
    if (st.reader->status.Wait(GEBE_REPLY_WAIT_MS) != kov::WaitResult::Signalled) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s Status request timed out!\n", rec->printerId, kName);
        return KOVLINEPRN_ERR_USB;
    }
    // The triple itself is not handed over by the event; it is read from the stored bytes, which
    // the reader updated before signalling.
    return GbStatusConvert(rec, out);
}

int GeBEPrnVersionGetIntern(KovLinePrnPrinter* rec, KovLinePrnVersion* out) {
    if (out == nullptr) return KOVLINEPRN_ERR_GENERAL;
    *out = KovLinePrnVersion{};
    GebeReply reply;
    // Asks for id 25 (0x19) first. If that brings no answer within the reply wait, id 4 is tried,
    // so such a printer costs one full wait.
    const std::uint8_t first[] = {0x1E, 0x78, 0x69, 0x19, 0x00};
    if (GbAsk(rec, first, sizeof first, &reply, [](const GebeReply& r) { return r.Group() == 6 && r.Id() == 25; })) {
        // The number starts after two characters of the value. 215 becomes 2.15; below 100 the
        // major number is taken as 1, so 45 becomes 1.45.
        const int v = reply.value.size() > 2 ? std::atoi(reply.value.c_str() + 2) : 0;
        out->major = static_cast<std::uint8_t>(v / 100 == 0 ? 1 : v / 100);
        out->minor = static_cast<std::uint8_t>(v % 100);
        return 6;
    }
    const std::uint8_t second[] = {0x1E, 0x78, 0x69, 0x04, 0x00};
    if (GbAsk(rec, second, sizeof second, &reply, [](const GebeReply& r) { return r.Group() == 6 && r.Id() == 4; })) {
        const int v = reply.value.size() > 2 ? std::atoi(reply.value.c_str() + 2) : 0;
        // Here the major number is in the thousands: 2015 gives 2 and 15.
        out->major = static_cast<std::uint8_t>(v / 1000);
        out->minor = static_cast<std::uint8_t>(v % 100);
        return 6;
    }
    return KOVLINEPRN_ERR_USB;
}

int GeBEPrnStrobeTimeSetIntern(KovLinePrnPrinter* rec) {
    char text[32];
    // A stored strobe of 0x14 (+20 percent) sends [2:18,6:30].
    std::snprintf(text, sizeof text, "[2:18,6:%d]", GebeStrobeValue(rec->params->strobe));
    const int n = 1 + static_cast<int>(std::strlen(text));
    return GbSent(GbTextSend(rec, text), n, 1);
}

int GeBEPrnMotorStoppedIntern(KovLinePrnPrinter* rec, int* motorArg) {
    // The argument is the caller's int: it takes the motor byte of the status.
    return KovBandJobMotorStopped(rec, motorArg, GeBEPrnStatusGetIntern);
}

// Leaves collecting and ordering of rows to the shared band job and supplies the GeBE parts: line
// length, print area and the function that sends a finished order.
int GeBEPrnWriteToPrinterBufferIntern(KovLinePrnPrinter* rec, int size, const std::uint8_t* rows, int bytesPerLine,
                                      const char* bitmapName) {
    KovBandJobOps ops;
    ops.name = "GeBEPrnWriteToPrinterBufferIntern";
    ops.lineBytes = KovBandJobLineBytes(rec);
    ops.area = GbArea;
    ops.send = GbSendRows;
    const int result = KovBandJobWrite(rec, size, rows, bytesPerLine, bitmapName, ops);
    // Set after the write, because GbSendRows needs the value of the previous call. A call without
    // rows clears it, so the next data begins with the 12-line feed again.
    GbSt(rec).lastCallRows = rows != nullptr && size > 0;
    return result;
}

int GeBEPrnResyncIntern(KovLinePrnPrinter* rec) {
    // The outcome of the reset does not matter to the result; the pause follows it in either case.
    GebeProcessorReset(rec);
    kov::ClockSleepMs(500);
    return 0;
}

// A queued cut packs both bytes into one number: a = 2 and b = 1 give 0x0102. The command sent
// directly ends with a feed of 0x24 = 36 lines.
int GeBEPrnPaperCutIntern(KovLinePrnPrinter* rec, std::uint8_t a, std::uint8_t b) {
    if (KovBandJobCollecting(rec))
        return KovBandJobOrderQueue(rec, KOVLINEPRN_ORDER_PAPER_CUT, a | b << 8, "GeBEPrnPaperCutIntern");
    const std::uint8_t command[] = {0x1B, 0x65, 0x00, 0x00, 0x1B, 0x46, 0x00, 0x24};
    return GbBytesSend(rec, command, 8);
}

// Eight bytes are the 0x1E and the seven characters of the text. The function does not wait for an
// answer.
int GeBEPrnSensorValuesRefreshIntern(KovLinePrnPrinter* rec) { return GbSent(GbTextSend(rec, "[4:0,0]"), 8, 8); }

// Id 222 is answered from the record without asking the printer. Ids 212 to 220 become requests 1
// to 9, and 221 becomes request 20, the counter GbStatusConvert also reads. An error ends the
// loop, but entries before it keep their values.
int GeBEPrnGetParameters(KovLinePrnPrinter* rec, KovLinePrnParameter* entries, int count) {
    int done = 0;
    for (int i = 0; i < count; ++i) {
        KovLinePrnParameter& e = entries[i];
        if (e.id == 222) {
            e.value = rec->params->remainingLinesLimit;
            e.found = 1;
            ++done;
            continue;
        }
        if (e.id < 212 || e.id > 221) return KOVLINEPRN_ERR_PARAM;
        long long value = 0;
        if (!GbParameterRead(rec, e.id == 221 ? 20 : e.id - 211, &value)) return KOVLINEPRN_ERR_USB;
        e.value = value;
        e.found = 1;
        ++done;
    }
    return done;
}

int GeBEPrnSetParameters(KovLinePrnPrinter* rec, KovLinePrnParameter* entries, int count) {
    int done = 0;
    for (int i = 0; i < count; ++i) {
        KovLinePrnParameter& e = entries[i];
        // Only the remaining-lines limit can be set; the others have no set command.
        if (e.id != 222) return KOVLINEPRN_ERR_PARAM;
        // Takes effect at the next status conversion; 0 switches the supervision by counter off.
        // Entries handled before a foreign id stay applied.
        rec->params->remainingLinesLimit = static_cast<std::uint32_t>(e.value);
        e.sent = 1;
        ++done;
    }
    return done;
}

namespace gebe_detail {

constexpr KovLinePrnPrinterName kGebePrinters[] = {
    {KOVLINEPRN_ID_GEBE1, "GeBE_Printer_1", "5"},
    {KOVLINEPRN_ID_GEBE2, "GeBE_Printer_2", "6"},
};

// Every GeBE device sets its own capabilities, opens in linerless mode, has
// no paper-end threshold and keeps its near-paper-end counters.
constexpr KovLinePrnModel kGebeModels[] = {{.vendorId = GEBE_VENDOR,
                                            .ownCapabilities = true,
                                            .openMode = KOVLINEPRN_MODE_LINERLESS,
                                            .noPaperEndThreshold = true,
                                            .keepsNearPaperEnd = true,
                                            .discoveryKind = 3}};

// The record's reader thread and library state.
int StateCreate(KovLinePrnPrinter* rec) {
    // Runs through the bind member and must come before the slots that reach the state through
    // GbSt. The reader is created later, by GeBEPrnHandleGet.
    rec->backendState = std::make_unique<GbState>();
    return 0;
}

}  // namespace gebe_detail

// Constant-initialised, so static initialisers elsewhere can read it without depending on their
// order.
constinit const KovLinePrnBackendRecord kKovGebeBackend = {
    .name = "GeBE printer",
    .printers = gebe_detail::kGebePrinters,
    .slots =
        {
            .open = GeBEPrnOpenIntern,
            .close = GeBEPrnCloseIntern,
            .idGet = GeBEPrnIdGetIntern,
            .moveInPaper = GeBEPrnMoveInPaperIntern,
            .feed = GeBEPrnFeedIntern,
            .labelFeed = GeBEPrnLabelFeedIntern,
            .speedSet = GeBEPrnSpeedSetIntern,
            .speedGet = GeBEPrnSpeedGetIntern,
            .modeSet = KovLinePrnFixedSlot<1>,
            .statusGet = GeBEPrnStatusGetIntern,
            .versionGet = GeBEPrnVersionGetIntern,
            .strobeTime = GeBEPrnStrobeTimeSetIntern,
            .motorStopped = GeBEPrnMotorStoppedIntern,
            .writeToPrinterBuffer = GeBEPrnWriteToPrinterBufferIntern,
            .resync = GeBEPrnResyncIntern,
            .paperCut = GeBEPrnPaperCutIntern,
            .download = GeBEPrnDownloadIntern,
            .fileVersionGet = GeBEPrnFileVersionGetIntern,
            .sensorValuesRefresh = GeBEPrnSensorValuesRefreshIntern,
            .setAsyncMode = KovLinePrnAsyncModeApply,
            .parametersSet = GeBEPrnSetParameters,
            .parametersGet = GeBEPrnGetParameters,
        },
    .statusPoll = 0,
    .bind = gebe_detail::StateCreate,
    .models = gebe_detail::kGebeModels,
    .listing = {GEBE_VENDOR, GEBE_PRINTER_MODE, GEBE_PRINTER_MODE, "NPCutPrinter"},
};

