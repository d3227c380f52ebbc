/*
 * Turns write calls carrying raster rows into bands for a line printer, and keeps those bands in
 * order with paper feeds and move-ins. A write opens a row feed, takes the print order at the tail
 * of the order list (or adds one) and copies its rows through a print area into the band memory.
 * When the memory is full, or a call brings no rows, the list is drained from the front: print
 * orders go out as one band each, the others run through back-end slots. The output buffer holds
 * the state shared between calls: the orders, the write position and the resume data for a
 * repeated call. Orders hold pointers into the band memory, so it must be allocated before the
 * first write, and the write position may rewind only when the list is empty.
 */
#include "printcore/device/kovlineprn_band.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "printcore/device/kovlineprn_backend.h"
#include "printcore/device/kovlineprn_bmp.h"
#include "printcore/device/kovlineprn_internal.h"
#include "printcore/device/prnio.h"
#include "printcore/device/prnlog.h"

// ---- job orders -------------------------------------------------------------------------

int KovLinePrnOrderAppend(KovLinePrnOutputBuffer* out, const KovLinePrnOrder& order) {
    if (out == nullptr) return 1;
    try {
        // A failed allocation becomes the return code 1, so callers need no exception handling.
        out->orders.push_back(order);
    } catch (const std::bad_alloc&) {
        return 1;
    }
    return 0;
}

// The pointer refers to the queued element itself, so moving its `end` grows the order in place.
// It must not be used once that order is removed.
KovLinePrnOrder* KovLinePrnOrderLast(KovLinePrnOutputBuffer* out) {
    if (out == nullptr || out->orders.empty()) return nullptr;
    return &out->orders.back();
}

int KovLinePrnOrderFirst(KovLinePrnOutputBuffer* out, KovLinePrnOrder* order, bool remove) {
    if (out == nullptr || out->orders.empty()) return 1;
    if (order != nullptr) *order = out->orders.front();
    if (remove) {
        out->orders.pop_front();
        ++out->ordersGone;
        // Rewinding is possible only now: any order still queued has start and end pointers into
        // the memory that new rows would overwrite.
        if (out->orders.empty()) out->writePos = out->bandStart;
    }
    return 0;
}

int KovLinePrnOrdersPending(const KovLinePrnOutputBuffer* out) { return out != nullptr && !out->orders.empty() ? 1 : 0; }

void KovLinePrnOrdersClear(KovLinePrnOutputBuffer* out) {
    if (out == nullptr) return;
    // Counted before the clear, because the size is zero afterwards.
    out->ordersGone += out->orders.size();
    out->orders.clear();
    out->writePos = out->bandStart;
}

// ---- print area ----------------------------------------------------------------------------

KovLinePrnPrintArea KovLinePrnPrintAreaCompute(int lineBytes, int dataBytes, int printWidthDots, int alignment,
                                               int imageShiftDots) {
    // A negative length becomes 0, which keeps the lower bound of each clamp below at or under its
    // upper bound.
    const int L = std::max(lineBytes, 0);
    // Eight dots make one byte and a remainder is dropped: 575 dots give 71 bytes. A width under 8
    // dots, or one wider than the line, means the full line.
    int w = printWidthDots / 8;
    if (w <= 0 || w > L) w = L;
    const int half = L / 2;
    // The shift is held to half a line either way: with L = 72, a shift of 400 dots is 50 bytes
    // and becomes 36.
    const int shift = std::clamp(imageShiftDots / 8, -half, half);
    KovLinePrnPrintArea area;
    area.copy = std::clamp(std::min(w, dataBytes), 0, L);
    int left;
    // Centring uses the print width, right alignment the bytes really copied. With L = 72, w = 48,
    // 40 data bytes and no shift, copy is 40; centred, left is 12 and right 20; right-aligned,
    // left is 32 and right 0.
    switch (alignment) {
    case 1: left = shift; break;
    case 2: left = shift + (L - w) / 2; break;
    case 3: left = shift + L - area.copy; break;
    default: left = 0; break;
    }
    if (left < 0) {
        // The row starts left of the paper: its first bytes are not printed.
        area.skip = -left;
        // What is skipped at the front also leaves the copy, so the read never passes the source
        // row. With L, w and data all 72 and a shift of -10 bytes, skip is 10, copy 62, left 0 and
        // right 10.
        area.copy = std::max(area.copy - area.skip, 0);
        left = 0;
    } else if (left + area.copy > L) {
        // A left-aligned full row of 72 shifted by 10 bytes keeps 62. Right-aligned with copy 20
        // and shift 36, left would be 88: copy drops to 0 and left to 72, so right stays 0 rather
        // than negative.
        area.copy = std::max(L - left, 0);
        left = std::min(left, L);
    }
    area.left = left;
    area.right = L - area.left - area.copy;
    return area;
}

KovLinePrnPrintArea KovLinePrnPrintAreaForMode(const KovLinePrnParams& p, int lineBytes, int dataBytes,
                                               bool linerlessLabels, int* shiftDots) {
    // These defaults hold for modes without parameters of their own; width 0 makes
    // KovLinePrnPrintAreaCompute use the whole line.
    int width = 0, alignment = 1, shift = 0;
    // Generic, so that it accepts any parameter block that has these three fields.
    auto from = [&](const auto& r) {
        width = r.printWidth;
        alignment = r.alignment;
        shift = r.imageShift;
    };
    switch (p.mode) {
    case KOVLINEPRN_MODE_TICKET: from(p.ticket); break;
    case KOVLINEPRN_MODE_LABEL: from(p.label); break;
    case KOVLINEPRN_MODE_LINERLESS: from(p.linerless); break;
    case KOVLINEPRN_MODE_LINERLESS_LABEL1:
    case KOVLINEPRN_MODE_LINERLESS_LABEL2:
        if (linerlessLabels) from(p.linerlessLabel);
        break;
    default: break;
    }
    if (shiftDots != nullptr) *shiftDots = shift;
    return KovLinePrnPrintAreaCompute(lineBytes, dataBytes, width, alignment, shift);
}

// Computes and logs the area but stores nothing in the record. The record and its parameters must
// exist, as neither is checked.
KovLinePrnPrintArea KovLinePrnPrintAreaSetIntern(KovLinePrnPrinter* rec, int lineBytes, int dataBytes) {
    int shift = 0;
    const KovLinePrnPrintArea area = KovLinePrnPrintAreaForMode(*rec->params, lineBytes, dataBytes, true, &shift);
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND,
                 "%s prnMode %d, bytesPerLine: %d, imageShift: %d, printArea left: %d  center: %d   right: %d\n",
                 "KovLinePrnPrintAreaSetIntern", rec->params->mode, dataBytes, shift, area.left, area.copy, area.right);
    return area;
}

// Fills exactly left + copy + right bytes of dst. The margins have to be zeroed explicitly,
// because the band memory is reused after a rewind and still holds earlier rows.
void KovLinePrnRowStore(std::uint8_t* dst, const std::uint8_t* src, const KovLinePrnPrintArea& area) {
    if (area.left > 0) std::memset(dst, 0, static_cast<std::size_t>(area.left));
    if (area.copy > 0) std::memcpy(dst + area.left, src + area.skip, static_cast<std::size_t>(area.copy));
    if (area.right > 0) std::memset(dst + area.left + area.copy, 0, static_cast<std::size_t>(area.right));
}

// ---- band memory -------------------------------------------------------------------------------

int KovLinePrnBandMemoryAllocate(KovLinePrnPrinter* rec) {
    if (rec == nullptr || !rec->output) return KOVLINEPRN_ERR_GENERAL;
    // Memory that exists already is kept, and a repeated call only hands it to the output buffer
    // again.
    if (!rec->bandMemory) {
        // The nothrow form yields null instead of an exception, which the next check turns into an
        // error code.
        rec->bandMemory.reset(new (std::nothrow) std::uint8_t[KOVLINEPRN_BAND_MEMORY_SIZE]());
        if (!rec->bandMemory) {
            rec->bandMemorySize = 0;
            return KOVLINEPRN_ERR_GENERAL;
        }
        rec->bandMemorySize = KOVLINEPRN_BAND_MEMORY_SIZE;
        rec->bandWritePos = rec->bandMemory.get();
    }
    // The record keeps ownership; the output buffer gets plain pointers, which
    // KovLinePrnBandMemoryFree therefore has to reset.
    KovLinePrnOutputBuffer& out = *rec->output;
    out.bandStart = rec->bandMemory.get();
    out.bandSize = rec->bandMemorySize;
    out.writePos = rec->bandWritePos;
    out.outputPending = rec->outputPending;
    return 0;
}

void KovLinePrnBandMemoryFree(KovLinePrnPrinter* rec) {
    if (rec == nullptr) return;
    rec->bandMemory.reset();
    rec->bandMemorySize = 0;
    rec->bandWritePos = nullptr;
    if (!rec->output) return;
    // The queued orders point into the memory just freed, so they go too. This must precede the
    // resets below, because clearing sets writePos from bandStart.
    KovLinePrnOrdersClear(rec->output.get());
    rec->output->bandStart = nullptr;
    rec->output->bandSize = 0;
    rec->output->writePos = nullptr;
}

// ---- rows of a write call ------------------------------------------------------------------

KovLinePrnRowFeed KovLinePrnRowFeedBegin(KovLinePrnOutputBuffer& out, int size, const std::uint8_t* rows,
                                         int sourceBytesPerLine) {
    KovLinePrnRowFeed feed;
    feed.sourceBytesPerLine = sourceBytesPerLine;
    // Without usable rows the feed keeps its null pointer and zero total, which is how the band
    // write recognises a flush.
    if (rows != nullptr && size > 0 && sourceBytesPerLine > 0) {
        feed.rows = rows;
        // Only whole rows count: 100 bytes at 48 per line are 2 rows, and the last 4 bytes are
        // ignored.
        feed.total = size / sourceBytesPerLine;
        // A repeated call skips the rows that its first run stored already.
        if (out.retry) feed.stored = std::min(out.callRowsStored, feed.total);
        out.callRowsStored = feed.stored;
    }
    // The mark serves one call only and must be set again for another repeat.
    out.retry = false;
    return feed;
}

KovLinePrnOrder* KovLinePrnPrintOrderGet(KovLinePrnPrinter* rec, const char* name, int headerRoom) {
    KovLinePrnOutputBuffer& out = *rec->output;
    KovLinePrnOrder* last = KovLinePrnOrderLast(&out);
    // Only the tail order may grow. A feed or move-in queued after the last band forces a new
    // print order, so the paper movement stays between the right rows.
    if (last == nullptr || last->kind != KOVLINEPRN_ORDER_PRINT) {
        if (KovLinePrnOrderAppend(&out, KovLinePrnOrder{KOVLINEPRN_ORDER_PRINT, 0, nullptr, nullptr}) != 0) {
            PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s. error add new order\n", rec->printerId, name);
            return nullptr;
        }
        last = KovLinePrnOrderLast(&out);
    }
    if (last == nullptr) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s. error get working order\n", rec->printerId, name);
        return nullptr;
    }
    // An order gets its place in memory when it is first used. The header room is left unwritten
    // until the band is sent, and writePos moves only when rows are stored.
    if (last->start == nullptr) {
        last->start = out.writePos;
        last->end = last->start + headerRoom;
    }
    return last;
}

bool KovLinePrnRowsStore(KovLinePrnOutputBuffer& out, KovLinePrnOrder& order, KovLinePrnRowFeed& feed, int lineBytes,
                         int reserve, const KovLinePrnPrintArea& area) {
    // With 0x30000 bytes (196608), a 4-byte header, a reserve of 36 and 72-byte lines, a fresh
    // band has 196568 bytes of room and takes 2730 rows.
    const std::ptrdiff_t room = out.bandStart + out.bandSize - order.end - reserve;
    // A negative room counts as no room, so n is then 0 and the caller has to send before more
    // rows fit.
    const int n = std::min(feed.total - feed.stored, room > 0 ? static_cast<int>(room / lineBytes) : 0);
    const std::uint8_t* src = feed.rows + static_cast<std::ptrdiff_t>(feed.stored) * feed.sourceBytesPerLine;
    for (int i = 0; i < n; ++i, src += feed.sourceBytesPerLine, order.end += lineBytes)
        KovLinePrnRowStore(order.end, src, area);
    // Keeps the write position behind the last row, where a following print order will start.
    out.writePos = order.end;
    feed.stored += n;
    // Mirrored into the output buffer because the feed ends with the call, while a repeated call
    // needs the count to resume.
    out.callRowsStored = feed.stored;
    return feed.stored == feed.total;
}

// Only tests and changes nothing. Its room calculation must match that of KovLinePrnPrintOrderGet
// and KovLinePrnRowsStore, or a call it accepts could be stored only in part.
bool KovLinePrnRowsFitInPlace(KovLinePrnPrinter* rec, int size, const std::uint8_t* rows, int sourceBytesPerLine,
                              int headerRoom, int reserve) {
    if (rec == nullptr || !rec->output || !rec->params || !rec->kind || rec->params->asyncActive == 1) return false;
    KovLinePrnOutputBuffer& out = *rec->output;
    if (out.bandStart == nullptr || out.writePos == nullptr || out.retry || rows == nullptr || size <= 0) return false;
    const int lineBytes = KovLinePrnDeviceBytesPerLine(rec->kind.get());
    const int sourceBytes = sourceBytesPerLine > 0 ? sourceBytesPerLine : lineBytes;
    const int total = size / sourceBytes;
    if (total <= 0 || lineBytes <= 0) return false;
    KovLinePrnOrder* last = KovLinePrnOrderLast(&out);
    const bool extends = last != nullptr && last->kind == KOVLINEPRN_ORDER_PRINT && last->start != nullptr;
    // Header room is charged only when a new band would start; the end of an existing band already
    // lies behind its header.
    const std::uint8_t* end = extends ? last->end : out.writePos + headerRoom;
    const std::ptrdiff_t room = out.bandStart + out.bandSize - end - reserve;
    // Multiplied in the wider type, so a large row count cannot overflow an int.
    return room >= static_cast<std::ptrdiff_t>(total) * lineBytes;
}

bool KovLinePrnRowsStoreInPlace(KovLinePrnPrinter* rec, int size, const std::uint8_t* rows, int sourceBytesPerLine,
                                int headerRoom, int reserve,
                                KovLinePrnPrintArea (*areaOf)(KovLinePrnPrinter* rec, int lineBytes, int dataBytes),
                                const char* name) {
    if (!KovLinePrnRowsFitInPlace(rec, size, rows, sourceBytesPerLine, headerRoom, reserve)) return false;
    KovLinePrnOutputBuffer& out = *rec->output;
    const int lineBytes = KovLinePrnDeviceBytesPerLine(rec->kind.get());
    const int sourceBytes = sourceBytesPerLine > 0 ? sourceBytesPerLine : lineBytes;
    KovLinePrnRowFeed feed = KovLinePrnRowFeedBegin(out, size, rows, sourceBytes);
    KovLinePrnOrder* order = KovLinePrnPrintOrderGet(rec, name, headerRoom);
    // No row has been stored at this point, so the worker can run the whole write without
    // repeating any.
    if (order == nullptr) return false;
    return KovLinePrnRowsStore(out, *order, feed, lineBytes, reserve, areaOf(rec, lineBytes, sourceBytes));
}

// ---- status bytes --------------------------------------------------------------------------------

void KovLinePrnStatusDecode(KovLinePrnPrinter* rec, const std::uint8_t* s, KovLinePrnStatus* status) {
    if (rec == nullptr || s == nullptr || status == nullptr || !rec->params) return;
    KovLinePrnParams& p = *rec->params;
    const std::uint8_t s0 = s[0], s1 = s[1];
    // Sets or clears one bit and leaves the other flags as they were.
    auto flag = [&](std::uint8_t bit, bool on) {
        status->flags = static_cast<std::uint8_t>(on ? status->flags | bit : status->flags & ~bit);
    };
    status->headOverheating = (s0 >> 5) & 1;
    status->labelTaken = (s0 >> 3) & 1;
    status->commandError = (s0 >> 2) & 1;
    // Any one of bits 0, 1, 4 and 5 of the second byte counts as a running motor.
    status->motorRunning = (s1 & 0x33) != 0 ? 1 : 0;
    status->mode = (s1 & 0x80) != 0 ? 2 : 1;
    const KovLinePrnModel& model = KovLinePrnModelOf(*rec);
    // In this combination bit 0 reports a missing label instead of missing paper, and the
    // paper-out flag keeps its earlier value.
    if (status->mode == 2 && p.mode == KOVLINEPRN_MODE_LABEL && model.labelStatusBit) {
        flag(KOVLINEPRN_STATUS_NO_LABEL, (s0 & 0x01) != 0);
        // Dirty bits are only added during decoding; a later status without the condition does not
        // take them back.
        if (s0 & 0x01) p.dirty |= KOVLINEPRN_DIRTY_GAP;
    } else {
        flag(KOVLINEPRN_STATUS_PAPER_OUT, (s0 & 0x01) != 0);
        if (s0 & 0x01) p.dirty |= KOVLINEPRN_DIRTY_THRESHOLD;
        flag(KOVLINEPRN_STATUS_NO_LABEL, (s0 & 0x02) != 0);
        if (s0 & 0x02) p.dirty |= KOVLINEPRN_DIRTY_GAP;
    }
    // For models without this bit the cover flag keeps its earlier value.
    if (model.coverStatusBit) {
        flag(KOVLINEPRN_STATUS_COVER_OPEN, (s0 & 0x80) != 0);
        if (s0 & 0x80) p.dirty |= p.mode == KOVLINEPRN_MODE_TICKET ? KOVLINEPRN_DIRTY_THRESHOLD : KOVLINEPRN_DIRTY_GAP;
    }
    status->sensorBit = (s1 >> 3) & 1;
    // Decoding can only clear the record's motor mark, never set it.
    if (!status->motorRunning) rec->motorRunning = 0;
}

// ---- band write ----------------------------------------------------------------------------------------

namespace lineprn_band_detail {

const char* const kName = "KovLinePrnWriteToPrinterBufferIntern";
constexpr int kBandHeader = 4;
constexpr int kBandReserve = 36;  // the rounding of a band to 32 bytes never reads past the memory

// Runs a feed or move-in order with the collect flag cleared meanwhile.
int OrderMoveRun(KovLinePrnPrinter* rec, const KovLinePrnOrder& order) {
    int (*slot)(KovLinePrnPrinter*, std::uint8_t) =
        order.kind == KOVLINEPRN_ORDER_FEED ? rec->backend.feed : rec->backend.moveInPaper;
    if (slot == nullptr) return KOVLINEPRN_ERR_UNSUPPORTED;
    KovLinePrnOutputBuffer& out = *rec->output;
    const std::uint16_t collect = out.collect;
    // The previous value is put back whatever the slot returns, so a failed move does not leave
    // the flag cleared.
    out.collect = 0;
    const int r = slot(rec, static_cast<std::uint8_t>(order.lines));
    out.collect = collect;
    return r;
}

// Sends one band; the row bytes sent, or -9 when the device took nothing.
int BandSend(KovLinePrnPrinter* rec, KovLinePrnOrder& order, int lineBytes, const char* bitmapName) {
    const int id = rec->printerId;
    // The row count comes from the order's pointers: 724 bytes at 72 per line are (724 - 4) / 72 =
    // 10 rows.
    const int rows = static_cast<int>((order.end - order.start - kBandHeader) / lineBytes);
    order.start[0] = 0x01;
    order.start[1] = 0x10;
    // The row count is sent high byte first: 300 rows are 0x01 0x2C.
    order.start[2] = static_cast<std::uint8_t>(rows >> 8);
    order.start[3] = static_cast<std::uint8_t>(rows);
    // Stepped for each attempt, including one that fails, and before the bitmap job takes the
    // count from the record.
    KovLinePrnCounterNext(rec->bandCount);
    // A motor that does not stop is only logged; the band is sent all the same.
    if (rec->motorRunning && rec->backend.motorStopped != nullptr && rec->backend.motorStopped(rec, nullptr) < 0)
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s. Motor not stopped\n", id, kName);
    // Rounds up to a multiple of 32: 10 rows of 72 bytes make 724 and are sent as 736. The up to
    // 31 extra bytes are read from behind the last row, which the reserve of 36 keeps inside the
    // memory.
    const int length = (kBandHeader + rows * lineBytes + 31) / 32 * 32;
    const int written = KovLinePrnDataWrite(rec, order.start, length);
    if (written == 0) PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s - Write printer data\n", id, kName);
    // The status is read even when the write failed, which is why the failure return comes only
    // after this block.
    if (rec->params->asyncActive == 1) {
        std::uint8_t s[2] = {};
        const int got = KovLinePrnDataRead(rec, s, 2);
        if (written == 0) KovLinePrnAsyncErrorStore(rec, KOVLINEPRN_ERR_USB);
        if (got == 2) {
            // Decoded over the last status: bits the bytes do not speak for stay.
            std::lock_guard<std::mutex> lock(rec->async->mutex);
            KovLinePrnStatusDecode(rec, s, &rec->async->last);
            // Set under the same lock as the decode, so a reader holding the mutex never sees the
            // mark with a half-updated status.
            rec->async->newStatus = 1;
        }
    }
    if (written == 0) return KOVLINEPRN_ERR_USB;
    // The printed-bitmap file shows what reached the printer.
    KovLinePrnBmpJob job;
    // A bitmap failure is only logged, because the band has already gone out and must not be sent
    // again.
    if (KovLinePrnBmpJobInit(rec, bitmapName, lineBytes, order.start + kBandHeader, order.end, &job) != 0 ||
        KovLinePrnBmpWrite(&job) != 0)
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s - Error create bitmap\n", id, kName);
    // Counts row bytes only, without header and padding: 720 in the example of 736 bytes sent.
    return rows * lineBytes;
}

}  // namespace lineprn_band_detail

bool KovLinePrnStoreInPlaceIntern(KovLinePrnPrinter* rec, int size, const std::uint8_t* rows, int sourceBytesPerLine) {
    using namespace lineprn_band_detail;
    const int id = rec->printerId;
    const int lineBytes = rec->kind ? KovLinePrnDeviceBytesPerLine(rec->kind.get()) : 0;
    const int sourceBytes = sourceBytesPerLine > 0 ? sourceBytesPerLine : lineBytes;
    // Checked before anything is logged, so a refused store leaves no begin line ahead of the
    // worker's own.
    if (!KovLinePrnRowsFitInPlace(rec, size, rows, sourceBytes, kBandHeader, kBandReserve)) return false;
    // The log shows the write as the worker's run of it would.
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s begin  size: %d, bytesPerLine: %d\n", id, kName, size,
                 sourceBytesPerLine);
    const bool stored = KovLinePrnRowsStoreInPlace(rec, size, rows, sourceBytes, kBandHeader, kBandReserve,
                                                   KovLinePrnPrintAreaSetIntern, kName);
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s end. RetCode: %d\n", id, kName, 0);
    return stored;
}

// Each round stores the rows that fit; if some are left, the whole list is sent, which empties the
// memory, and the next round goes on. With 0x30000 bytes of memory and 3000 rows of 72 bytes, 2730
// rows are sent, 270 stay stored and the result is 196560.
int KovLinePrnWriteToPrinterBufferIntern(KovLinePrnPrinter* rec, int size, const std::uint8_t* rows,
                                         int sourceBytesPerLine, const char* bitmapName) {
    using namespace lineprn_band_detail;
    const int id = rec->printerId;
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s begin  size: %d, bytesPerLine: %d\n", id, kName, size,
                 sourceBytesPerLine);
    KovLinePrnOutputBuffer& out = *rec->output;
    const bool async = rec->params->asyncActive == 1;
    // Every exit goes through here, so an asynchronous caller is released on errors too. An
    // asynchronous flush that gets as far as sending signals twice, once before the bands and once
    // here.
    auto finish = [&](int result) {
        if (async) KovLinePrnAsyncDone(rec);
        PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s end. RetCode: %d\n", id, kName, result);
        return result;
    };
    if (out.bandStart == nullptr || out.bandSize < static_cast<std::size_t>(kBandHeader + kBandReserve))
        return finish(KOVLINEPRN_ERR_GENERAL);
    const int R = KovLinePrnDeviceBytesPerLine(rec->kind.get());
    const int srcBpl = sourceBytesPerLine > 0 ? sourceBytesPerLine : R;
    KovLinePrnRowFeed feed = KovLinePrnRowFeedBegin(out, size, rows, srcBpl);
    const bool withRows = feed.rows != nullptr;
    const KovLinePrnPrintArea area = KovLinePrnPrintAreaSetIntern(rec, R, srcBpl);
    int result = 0;
    for (;;) {
        KovLinePrnOrder* last = KovLinePrnPrintOrderGet(rec, kName, kBandHeader);
        if (last == nullptr) return finish(KOVLINEPRN_ERR_ORDERS);
        // Stored rows wait for more rows or the flush; a full memory sends early.
        if (withRows && KovLinePrnRowsStore(out, *last, feed, R, kBandReserve, area)) break;
        // A flush in asynchronous mode releases the caller while the bands go out.
        if (async && !withRows) KovLinePrnAsyncDone(rec);
        while (!out.orders.empty()) {
            // This reference ends with the removal at the bottom of the loop, so the order must
            // not be used after that.
            KovLinePrnOrder& order = out.orders.front();
            if (order.kind == KOVLINEPRN_ORDER_FEED || order.kind == KOVLINEPRN_ORDER_MOVE_IN) {
                const bool feed = order.kind == KOVLINEPRN_ORDER_FEED;
                PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, feed ? "Pr-ID: %d  %s feed paper\n" : "Pr-ID: %d  %s move in paper\n",
                             id, kName);
                const int r = OrderMoveRun(rec, order);
                if (r < 0) {
                    PrnLogPrintf(KOVLINEPRN_LOG_ERROR,
                                 feed ? "Pr-ID: %d  %s error form feed %d\n" : "Pr-ID: %d  %s error reverse move in %d\n",
                                 id, kName, r);
                    // Leaving the loop here skips the removal, so the failed order stays at the
                    // front and the next drain starts with it.
                    result = r;
                    break;
                }
                result += r;
            } else if (order.kind == KOVLINEPRN_ORDER_PRINT) {
                PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s print data\n", id, kName);
                // An order that never received rows, such as one a flush has just opened behind a
                // feed, holds at most its header room and is dropped without a send.
                if (order.start == nullptr || order.end - order.start <= kBandHeader) {
                    result = 0;
                } else {
                    const int r = BandSend(rec, order, R, bitmapName);
                    if (r < 0) {
                        result = r;  // the band stays for the repeat
                        break;
                    }
                    result += r;
                }
            }
            // Removed only after success. Taking out the last order also rewinds the write
            // position, which gives the next round the full band memory.
            KovLinePrnOrderFirst(&out, nullptr, true);
        }
        if (result < 0 || !withRows || feed.stored >= feed.total) break;
    }
    return finish(result);
}
