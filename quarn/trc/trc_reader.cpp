// Trace reader thread: record search, copy and check, filter, format, output.
#include "quarn/trc/trc_reader.h"

#include <cstdio>
#include <cstring>

#include "kel/tas/tas.h"
#include "platform/bytes/bytes.h"
#include "platform/clock/clock.h"
#include "quarn/proc/proc_stack.h"
#include "quarn/trc/trc_net.h"

using kov::bytes::LoadLe16;

namespace trc_reader_detail {

constexpr std::uint16_t kMarkBL = 'B' | ('L' << 8);
constexpr std::uint16_t kMarkCK = 'C' | ('K' << 8);
constexpr std::uint64_t kTornWaitNs = 1'000'000'000ULL;  // how long a half-written record is waited for
// The reader's own context entry: kind 2, its file id and line.
constexpr std::uint32_t kContextCapacity = 5;
constexpr std::uint16_t kContextKind = 2;
constexpr std::uint32_t kContextFileId = 5122;
constexpr std::uint16_t kContextLine = 747;

std::uint32_t HeaderSize(const TrcHandle* h) {
    std::uint32_t form = 0;
    std::memcpy(&form, h->header + TRC_HDR_FORM, 4);
    return form == 1 ? TRC_REC_SIZE_EXTENDED : TRC_REC_SIZE_COMPACT;
}

std::uint16_t Word(const std::uint8_t* ring, std::uint32_t size, std::uint32_t pos) {
    pos %= size;
    return static_cast<std::uint16_t>(ring[pos] | (ring[(pos + 1) % size] << 8));
}

void Copy(const std::uint8_t* ring, std::uint32_t size, std::uint32_t pos, std::uint8_t* out, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) out[i] = ring[(pos + i) % size];
}

// XOR of count words from pos (wrapping).
std::uint16_t Xor(const std::uint8_t* ring, std::uint32_t size, std::uint32_t pos, std::uint32_t count) {
    std::uint16_t x = 0;
    for (std::uint32_t i = 0; i < count; ++i) x ^= Word(ring, size, pos + 2 * i);
    return x;
}

// Words of header and text area: s/2 + floor((length - 1)/2) + 1 (towards zero).
std::uint32_t WordCount(std::uint32_t headerSize, std::uint16_t length) {
    return headerSize / 2 + (length == 0 ? 0 : (length - 1u) / 2) + 1;
}

std::uint64_t NowNs() {
    std::uint64_t now = 0;
    TrcGetTimeNs(&now);
    return now;
}

// The total of bytes written into the ring (64-bit counter after the ring,
// or the header's 32-bit counter of a buffer without one).
std::uint64_t WriteCounter(const TrcHandle* h) {
    if (h->counter64 != nullptr) return *h->counter64;
    std::uint32_t counter32 = 0;
    std::memcpy(&counter32, h->header + TRC_HDR_WRITE_COUNTER, 4);
    return counter32;
}

// True when the buffer's counters went back since the reader last looked:
// the write counter is below the one seen, or the next sequence number is not
// past the last record read (told apart from the 32-bit wrap of the numbers).
bool WriterStartedAfresh(const TrcHandle* h, std::uint64_t counter) {
    if (counter < h->seenCounter) return true;
    if (h->lastSeq == 0 || h->lastSeq == 0xFFFFFFFFu) return false;
    std::uint32_t nextSeq = 0;
    std::memcpy(&nextSeq, h->header + TRC_HDR_NEXT_SEQ, 4);
    return static_cast<std::int32_t>((nextSeq - 1u) - h->lastSeq) < 0;
}

void NotifyEnded(TrcReaderState* state, bool ended) {
    {
        std::lock_guard<std::mutex> g(state->wakeLock);
        state->ended.store(ended);
        if (!ended) state->threadRan = true;
    }
    state->wake.notify_all();
}

// Waits up to timeoutNs of the clock for ended to become `value`.
bool WaitEnded(TrcReaderState* state, bool value, std::int64_t timeoutNs) {
    std::unique_lock<std::mutex> lock(state->wakeLock);
    return kov::ClockWaitFor(state->wake, lock, timeoutNs, [&] { return state->ended.load() == value; });
}

void Emit(TrcReaderState* state, const std::uint8_t* bufferHeader, const std::uint8_t* recordHeader,
          const std::uint8_t* text, std::uint32_t allowed) {
    char out[TRC_READER_OUT_AREA];
    const std::uint32_t n = state->formatFn(bufferHeader, recordHeader, text, out, allowed, &state->peer,
                                            state->formatUser);
    if (n > 0) {
        state->outputFn(out, n, &state->output, state->outputUser);
        state->recordsOut.fetch_add(1);
    }
}

// Network work done once per turn of the local pass.
void NetHousekeeping(TrcReaderState* state) {
    if (state->output.socket < 0) return;
    const std::uint64_t now = NowNs();
    if (state->fromNet != 0) {
        if (state->lastKeepaliveNs == 0 || now - state->lastKeepaliveNs >= TRC_NET_KEEPALIVE_NS) {
            TrcNetKeepalive(state->packet, state);
        }
        if (!state->netPending) TrcNetReceive(state->packet, state, nullptr, &state->peer, 0);
    } else if (state->toNet != 0) {
        if (state->lastSenderPollNs == 0 || now - state->lastSenderPollNs >= TRC_NET_KEEPALIVE_NS) {
            state->lastSenderPollNs = now == 0 ? 1 : now;
            TrcNetReceive(state->packet, state, nullptr, &state->peer, 0);
            state->netPending = false;  // records sent to a sender are not used
        }
    }
}

// Formats and outputs the records received from the network.
std::uint32_t ReceiveLoop(TrcReaderState* state) {
    constexpr std::uint32_t kMaxSkippedPerPass = 4096;
    std::uint32_t count = 0;
    std::uint32_t skipped = 0;
    for (;;) {
        const std::uint64_t now = NowNs();
        if (state->lastKeepaliveNs == 0 || now - state->lastKeepaliveNs >= TRC_NET_KEEPALIVE_NS) {
            TrcNetKeepalive(state->packet, state);
        }
        if (!state->netPending) {
            const std::uint64_t before = state->datagramsReceived;
            if (TrcNetReceive(state->packet, state, nullptr, &state->peer, 0) != 0) {
                // A keepalive, a stranger's or a malformed datagram was taken
                // off the socket: go on with the next one. Only an empty
                // socket (or a failure) ends the pass, and so does a flood
                // that outlasts the bound (the next pass goes on with it).
                if (state->datagramsReceived != before && ++skipped < kMaxSkippedPerPass) continue;
                break;
            }
        }
        state->netPending = false;
        const std::uint8_t* headerCopy = state->packet + 32;
        const std::uint8_t* record = headerCopy + TRC_HEADER_SIZE;
        const std::uint8_t* text = record + TRC_REC_SIZE_EXTENDED;
        if (TrcFilterCheck(record, &state->filter) != 0) continue;
        if (state->formatFn != nullptr && state->outputFn != nullptr) {
            Emit(state, headerCopy, record, text, TRC_NET_PACKET_MAX);
            ++count;
        }
    }
    return count;
}

}  // namespace trc_reader_detail

void TrcReaderStateInit(TrcReaderState* state) {
    if (state == nullptr) return;
    TrcOutClose(&state->output);
    state->output = TrcOutputRecord{};
    TrcHandleInit(&state->handle);
    TrcFilterListFree(&state->filter);
    TrcFilterListInit(&state->filter);
    state->formatUser = state->outputUser = nullptr;
    state->outputFn = nullptr;
    state->formatFn = nullptr;
    state->outputSet = state->formatSet = false;
    state->stopRequested.store(false);
    state->ended.store(true);
    state->threadRan = false;
    state->configured = false;
    state->taskId = -1;
    state->peer = TrcPeerRecord{};
    state->peer.byteOrder = 1;
    state->fromNet = state->toNet = 0;
    state->net = TrcNetConfig{};
    state->lastKeepaliveNs = state->lastSenderPollNs = 0;
    state->netPending = false;
    state->datagramsReceived = 0;
    state->recordsOut.store(0);
    state->lostRecords.store(0);
    state->corruptRecords.store(0);
}

KelErr TrcCopyBlkData(TrcHandle* h, TrcCopyRecord* c) {
    namespace d = trc_reader_detail;
    if (c == nullptr) return TRC_ERR_NOT_REG;
    std::memset(c->header, 0, sizeof c->header);
    c->lost = 0;
    c->handle = h;
    if (h == nullptr || h->data == nullptr || h->header == nullptr) return TRC_ERR_NOT_REG;
    const std::uint32_t size = h->dataSize;
    const std::uint32_t s = d::HeaderSize(h);
    if (size < s + 4) return TRC_ERR_NOT_REG;
    const std::uint8_t* ring = h->data;
    const std::uint64_t counter = d::WriteCounter(h);
    if (d::WriterStartedAfresh(h, counter)) {
        // A writer made the buffer anew under the reader (its counters went
        // back): the old sequence numbers mean nothing now, start over at the
        // oldest data of the new run.
        TrcDebugPrintf(__FILE__, __LINE__, "TrcReaderThread: buffer started afresh, reader resynchronised");
        h->scanPos = counter >= size ? static_cast<std::uint32_t>(counter % size) & ~1u : 0u;
        h->lastSeq = 0;
    }
    h->seenCounter = counter;
    std::uint32_t p = (h->scanPos % size) & ~1u;
    std::uint64_t scanned = 0;
    // Until the ring has wrapped, only the bytes written so far hold records:
    // what lies beyond may be left from an earlier run of the buffer.
    const std::uint64_t limit =
        counter >= size ? size : (counter > h->scanPos ? counter - h->scanPos : 0);
    bool resynced = false;
    while (scanned < limit) {
        const std::uint16_t first = d::Word(ring, size, p);
        scanned += 2;
        const std::uint32_t q = p;
        p = (p + 2) % size;
        if (first != d::kMarkBL) continue;
        const std::uint16_t second = d::Word(ring, size, p);
        scanned += 2;
        p = (p + 2) % size;
        if (second != d::kMarkCK) continue;
        std::uint8_t header[TRC_REC_SIZE_EXTENDED] = {};
        d::Copy(ring, size, q, header, s);
        const std::uint16_t length = LoadLe16(header + TRC_REC_LENGTH);
        const std::uint32_t count = d::WordCount(s, length);
        if (2u * count + 2u > size) continue;  // no record of this ring: a stray mark
        const std::uint16_t sum = d::Xor(ring, size, q, count);
        const std::uint16_t stored = d::Word(ring, size, q + 2 * count);
        scanned += 2u * count - 2u;
        const std::uint32_t next = (q + 2 * count + 2) % size;
        if (sum != stored) {
            // The next record in line, stamped just now, is most likely still
            // being written: wait for it instead of losing it. Older damage is
            // skipped.
            std::uint32_t tornSeq = 0;
            std::uint64_t stamped = 0;
            std::memcpy(&tornSeq, header + TRC_REC_SEQ, 4);
            std::memcpy(&stamped, header + TRC_REC_TIME, 8);
            const std::uint64_t now = d::NowNs();
            const std::uint64_t age = now >= stamped ? now - stamped : stamped - now;
            if (s == TRC_REC_SIZE_EXTENDED && q == (h->scanPos % size) && tornSeq == h->lastSeq + 1u &&
                age < d::kTornWaitNs) {
                return TRC_ERR_NOT_REG;
            }
            p = next;
            continue;
        }
        std::uint32_t seq = 0;
        std::memcpy(&seq, header + TRC_REC_SEQ, 4);
        const std::uint64_t last = h->lastSeq;
        if (!resynced && seq > last + 10) {
            // The writers lapped the reader: go on from the oldest data in the ring.
            p = static_cast<std::uint32_t>(counter % size) & ~1u;
            resynced = true;
            continue;
        }
        // Only records newer than the last one read are taken: in a ring that
        // holds few records the search wraps onto records already read.
        const bool accept = seq > last || last == 0xFFFFFFFFULL;
        if (!accept) return TRC_ERR_NOT_REG;  // an old record: nothing new yet
        c->start = q;
        std::memcpy(c->header, header, s);
        if (last != 0 && seq > last + 1) c->lost = static_cast<std::uint32_t>(seq - last - 1);
        h->scanPos = next;
        h->lastSeq = seq;
        return 0;
    }
    return TRC_ERR_NOT_REG;
}

KelErr TrcReadRecord(const TrcCopyRecord* c, std::uint8_t* headerOut, std::uint8_t* textOut,
                     std::uint32_t capacity) {
    namespace d = trc_reader_detail;
    if (c == nullptr || c->handle == nullptr || c->handle->data == nullptr) return TRC_ERR_BAD_ARG;
    const TrcHandle* h = c->handle;
    const std::uint32_t size = h->dataSize;
    const std::uint32_t s = d::HeaderSize(h);
    const std::uint16_t length = LoadLe16(c->header + TRC_REC_LENGTH);
    if (capacity < length) return TRC_ERR_BAD_ARG;
    if (headerOut != nullptr) {
        std::memset(headerOut, 0, TRC_REC_SIZE_EXTENDED);
        std::memcpy(headerOut, c->header, s);
    }
    const std::uint32_t textBytes = 2u * (length == 0 ? 0 : (length - 1u) / 2) + 2u;
    // The text area may hold one byte more than the text (odd length).
    std::uint8_t area[TRC_READER_TEXT_CAPACITY + 2];
    if (textBytes > sizeof area) return TRC_ERR_BAD_ARG;
    d::Copy(h->data, size, (c->start + s) % size, area, textBytes);
    if (textOut != nullptr) std::memcpy(textOut, area, length);
    std::uint16_t x = 0;
    for (std::uint32_t i = 0; i < s; i += 2) x ^= LoadLe16(c->header + i);
    for (std::uint32_t i = 0; i < textBytes; i += 2) x ^= LoadLe16(area + i);
    const std::uint32_t words = s / 2 + textBytes / 2;
    return x == d::Word(h->data, size, c->start + 2 * words) ? 0 : TRC_ERR_CORRUPT;
}

KelErr TrcReaderFormatSet(TrcReaderState* state, TrcFormatFn fn, void* user) {
    if (state == nullptr || state->formatSet) return TRC_ERR_BAD_ARG;
    state->formatFn = fn;
    state->formatUser = user;
    state->formatSet = true;
    return 0;
}

KelErr TrcReaderOutputSet(TrcReaderState* state, TrcOutputFn fn, void* user) {
    if (state == nullptr || state->outputSet) return TRC_ERR_BAD_ARG;
    state->outputFn = fn;
    state->outputUser = user;
    state->outputSet = true;
    return 0;
}

std::uint32_t TrcReaderPass(TrcReaderState* state) {
    namespace d = trc_reader_detail;
    if (state == nullptr) return 0;
    std::uint32_t count = 0;
    const bool canFormat = state->configured && state->formatFn != nullptr && state->outputFn != nullptr;
    if (canFormat || (state->configured && state->toNet != 0)) {
        for (;;) {
            d::NetHousekeeping(state);
            TrcCopyRecord c;
            if (TrcCopyBlkData(&state->handle, &c) != 0) break;
            if (c.lost != 0) {
                state->lostRecords.fetch_add(c.lost);
                TrcDebugPrintf(__FILE__, __LINE__, "TrcReaderThread lapped by the writers, %u records lost", c.lost);
            }
            std::uint8_t header[TRC_REC_SIZE_EXTENDED];
            std::uint8_t text[TRC_READER_TEXT_CAPACITY];
            const KelErr rc = TrcReadRecord(&c, header, text, sizeof text);
            if (rc == TRC_ERR_CORRUPT) {
                state->corruptRecords.fetch_add(1);
                TrcDebugPrintf(__FILE__, __LINE__, "TrcReaderThread data corrupt");
                break;
            }
            if (rc != 0) {
                TrcDebugPrintf(__FILE__, __LINE__, "TrcReaderThread() TrcCopyBlkData failed rc=%d", rc);
                break;
            }
            if (TrcFilterCheck(header, &state->filter) != 0) continue;
            if (state->toNet != 0) {
                std::uint8_t packet[TRC_NET_PACKET_MAX];
                const std::uint32_t n = TrcPackSlot(state->handle.header, header, text, packet, sizeof packet, 0);
                if (n > 0 && TrcNetSend(packet, n, state) == 0) state->recordsOut.fetch_add(1);
                ++count;
            } else {
                // Local records carry no sender and the reader's own byte order.
                state->peer.senderAddress = 0;
                state->peer.byteOrder = 1;
                d::Emit(state, state->handle.header, header, text, TRC_READER_TEXT_CAPACITY);
                ++count;
            }
        }
    }
    if (state->fromNet != 0 && state->output.socket >= 0) count += d::ReceiveLoop(state);
    return count;
}

std::int32_t TrcReaderThread(std::intptr_t arg) {
    namespace d = trc_reader_detail;
    auto* state = reinterpret_cast<TrcReaderState*>(arg);
    if (state == nullptr) return 0;
    state->peer.byteOrder = 1;
    d::NotifyEnded(state, false);
    // The thread's context stack tells every process what this thread is
    // (without the process-shared services both calls fail and change nothing).
    ProcContextStackCreate(d::kContextCapacity);
    ProcContextStackPush(d::kContextKind, d::kContextFileId, d::kContextLine, 0, nullptr);
    if (state->fromNet != 0 && state->toNet != 0) {
        const char* m1 = "Msg from Trc: send & receive specified: gateway function not implemented\n";
        const char* m2 = "Msg from Trc: The the thread will stop now.\n";
        for (const char* m : {m1, m2}) {
            std::fputs(m, stdout);
            TrcOutDebug(m, 0, nullptr, nullptr);
        }
        std::fflush(stdout);
        kov::ClockSleepMs(100);
        ProcContextStackRemoveThread();
        d::NotifyEnded(state, true);
        return 0;
    }
    const bool netFailed = (state->fromNet != 0 || state->toNet != 0) && TrcNetStart(state) != 0;
    if (netFailed) state->stopRequested.store(true);
    while (!state->stopRequested.load() && !TasTstopRequested()) {
        TrcReaderPass(state);
        kov::ClockSleepMs(50);
    }
    // What the writers put before the stop is still read: a stop that comes
    // during the sleep would otherwise lose the last 50 ms of records.
    if (!netFailed) TrcReaderPass(state);
    TrcNetStop(state);
    TrcFilterListFree(&state->filter);
    ProcContextStackRemoveThread();
    d::NotifyEnded(state, true);
    return 0;
}

KelErr TrcReaderThreadStart(TrcReaderState* state, const TrcHandle* handle) {
    namespace d = trc_reader_detail;
    if (state == nullptr || handle == nullptr || handle->data == nullptr) return TRC_ERR_BAD_ARG;
    state->handle = *handle;
    state->stopRequested.store(false);
    {
        std::lock_guard<std::mutex> g(state->wakeLock);
        state->ended.store(true);
        state->threadRan = false;
    }
    std::int16_t id = -1;
    const KelErr rc = TasTcreate(&TrcReaderThread, "TrcReaderThread", -1, 64, reinterpret_cast<std::intptr_t>(state), &id);
    if (rc != 0) return rc;
    state->taskId = id;
    // The thread clears ended when it runs; it may already have ended again
    // (a reader that is told to both send and receive stops at once), so the
    // wait is for its having run, in 1 s steps.
    for (int i = 0; i < 50; ++i) {
        std::unique_lock<std::mutex> lock(state->wakeLock);
        if (kov::ClockWaitFor(state->wake, lock, 1'000'000'000, [&] { return state->threadRan; })) break;
    }
    return 0;
}

namespace trc_reader_detail {
// Ends the thread: 50 ms to end by itself, then stop requested and 1 s waits.
void StopThread(TrcReaderState* state) {
    if (state->taskId < 0) return;
    if (!WaitEnded(state, true, 50'000'000)) {
        state->stopRequested.store(true);
        for (int i = 0; i < 60 && !state->ended.load(); ++i) WaitEnded(state, true, 1'000'000'000);
    }
    TasTjoin(state->taskId, 100);
    state->taskId = -1;
}
}  // namespace trc_reader_detail

KelErr TrcReaderStop(TrcReaderState* state) {
    if (state == nullptr) return TRC_ERR_BAD_ARG;
    trc_reader_detail::StopThread(state);
    TrcOutClose(&state->output);
    state->output.fileName[0] = 0;
    return 0;
}

KelErr TrcReaderFinish(TrcReaderState* state) {
    if (state == nullptr) return TRC_ERR_BAD_ARG;
    trc_reader_detail::StopThread(state);
    if (state->formatFn == &TrcFormatHtml && state->outputFn != nullptr) {
        if (state->peer.options.htmlTable != TRC_HTML_NO_TABLE) {
            static const char kCloseTable[] = "</table>\n";
            state->outputFn(kCloseTable, sizeof kCloseTable - 1, &state->output, state->outputUser);
            state->peer.options.htmlTable = TRC_HTML_NO_TABLE;
        }
        char tail[64];
        std::uint32_t length = 0;
        if (TrcHtmlTail(tail, sizeof tail, &length) == 0) state->outputFn(tail, length, &state->output, state->outputUser);
    }
    return TrcReaderStop(state);
}
