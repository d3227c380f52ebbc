/*
 * Turns a back-end's print call into queued orders and sends them to the printer. The write call
 * stores rows in the record's output buffer and leaves them there while they fit; when the memory
 * is full, or on a call without rows (a flush), it works through the queue from the front. Print
 * orders go to the back-end's send function, feeds, move-ins, label feeds and cuts to its slots.
 * The queue lives in the record, so an order that fails is still there for the next call. Small
 * helpers queue orders, switch the asynchronous mode and give the line width.
 */
#include "printcore/device/bandjob/kovbandjob.h"

#include "printcore/device/kovlineprn_bmp.h"
#include "printcore/device/kovlineprn_internal.h"
#include "printcore/device/prnlog.h"

namespace bandjob_detail {

// Runs a feed, move-in, label-feed or cut order through the back-end's
// slot, with the collect flag cleared so that it reaches the device.
int OrderMoveRun(KovLinePrnPrinter* rec, const KovLinePrnOrder& order) {
    // A slot the back-end leaves null, or an unknown kind, gives KOVLINEPRN_ERR_UNSUPPORTED.
    const KovLinePrnBackend& b = rec->backend;
    KovLinePrnOutputBuffer& out = *rec->output;
    const std::uint16_t collect = out.collect;
    out.collect = 0;
    int r = KOVLINEPRN_ERR_UNSUPPORTED;
    // The slots take one byte. A cut packs two arguments into lines: 0x0102 calls paperCut with 2
    // and then 1.
    const auto n = static_cast<std::uint8_t>(order.lines);
    switch (order.kind) {
    case KOVLINEPRN_ORDER_FEED: r = b.feed != nullptr ? b.feed(rec, n) : KOVLINEPRN_ERR_UNSUPPORTED; break;
    case KOVLINEPRN_ORDER_MOVE_IN: r = b.moveInPaper != nullptr ? b.moveInPaper(rec, n) : KOVLINEPRN_ERR_UNSUPPORTED; break;
    case KOVLINEPRN_ORDER_LABEL_FEED: r = b.labelFeed != nullptr ? b.labelFeed(rec, n) : KOVLINEPRN_ERR_UNSUPPORTED; break;
    case KOVLINEPRN_ORDER_PAPER_CUT:
        r = b.paperCut != nullptr ? b.paperCut(rec, n, static_cast<std::uint8_t>(order.lines >> 8)) : KOVLINEPRN_ERR_UNSUPPORTED;
        break;
    default: break;
    }
    // Put back after failure as well as success, so the caller's collect mode outlives the order.
    out.collect = collect;
    return r;
}

// The printf formats of one order kind: doing takes the printer id and the name, failed also the
// error code.
struct OrderTexts {
    const char* doing;
    const char* failed;
};

// Any kind without a case of its own gets the paper cut texts.
OrderTexts TextsOf(int kind) {
    switch (kind) {
    case KOVLINEPRN_ORDER_FEED: return {"Pr-ID: %d  %s feed paper\n", "Pr-ID: %d  %s error form feed %d\n"};
    case KOVLINEPRN_ORDER_MOVE_IN: return {"Pr-ID: %d  %s move in paper\n", "Pr-ID: %d  %s error reverse move in %d\n"};
    case KOVLINEPRN_ORDER_LABEL_FEED: return {"Pr-ID: %d  %s label feed\n", "Pr-ID: %d  %s error label feed in %d\n"};
    default: return {"Pr-ID: %d  %s paper cut\n", "Pr-ID: %d  %s paper cut error %d\n"};
    }
}

}  // namespace bandjob_detail

// A failed bitmap is only logged; the caller gets no result, so printing does not depend on it.
void KovBandJobBitmapWrite(KovLinePrnPrinter* rec, const char* name, const char* bitmapName, int lineBytes,
                           const std::uint8_t* first, const std::uint8_t* end) {
    KovLinePrnBmpJob job;
    if (KovLinePrnBmpJobInit(rec, bitmapName, lineBytes, first, end, &job) != 0 || KovLinePrnBmpWrite(&job) != 0)
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s - Error create bitmap\n", rec->printerId, name);
}

// Returns the sum of what the orders returned, or a negative error. Without rows it sends what is
// queued; with rows it may return 0 with everything stored and nothing sent yet.
int KovBandJobWrite(KovLinePrnPrinter* rec, int size, const std::uint8_t* rows, int sourceBytesPerLine,
                    const char* bitmapName, const KovBandJobOps& ops) {
    using namespace bandjob_detail;
    const int id = rec->printerId;
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, ops.beginFormat, id, ops.name, size, sourceBytesPerLine);
    KovLinePrnOutputBuffer& out = *rec->output;
    const bool async = rec->params->asyncActive == 1;
    // Every exit goes through here, so an asynchronous caller is released on the error paths too
    // and each begin line in the log gets its end line.
    auto finish = [&](int result) {
        if (async) KovLinePrnAsyncDone(rec);
        PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, ops.endFormat, id, ops.name, result);
        return result;
    };
    const int L = ops.lineBytes;
    // The band must hold the header room, the reserve and at least one device line; otherwise no
    // row could ever be stored.
    if (L <= 0 || out.bandStart == nullptr ||
        out.bandSize < static_cast<std::size_t>(ops.headerRoom + ops.reserve + L))
        return finish(KOVLINEPRN_ERR_GENERAL);
    const int srcBpl = sourceBytesPerLine > 0 ? sourceBytesPerLine : L;
    KovLinePrnRowFeed feed = KovLinePrnRowFeedBegin(out, size, rows, srcBpl);
    KovBandJobProgress progress;
    progress.lineBytes = L;
    progress.withRows = feed.rows != nullptr;
    const KovLinePrnPrintArea area = ops.area(rec, L, srcBpl);
    int result = 0;
    // Each round stores the rows that fit and then empties the queue to make room for the rest. A
    // flush makes one round.
    for (;;) {
        KovLinePrnOrder* last = KovLinePrnPrintOrderGet(rec, ops.name, ops.headerRoom);
        if (last == nullptr) return finish(KOVLINEPRN_ERR_ORDERS);
        if (progress.withRows) {
            const int before = feed.stored;
            const bool all = KovLinePrnRowsStore(out, *last, feed, L, ops.reserve, area);
            // Set before the orders go out, because send receives progress and can see how many
            // rows this round added and how many are still to come.
            progress.rowsLastStored = feed.stored - before;
            progress.rowsLeft = feed.total - feed.stored;
            // Stored rows wait for more rows or the flush; a full memory sends early.
            if (all) break;
        } else if (async) {
            // A flush in asynchronous mode releases the caller while the orders go out.
            KovLinePrnAsyncDone(rec);
        }
        while (!out.orders.empty()) {
            KovLinePrnOrder& order = out.orders.front();
            if (order.kind == KOVLINEPRN_ORDER_PRINT) {
                PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s print data\n", id, ops.name);
                // An order with nothing beyond the header room has no print data, so send is not
                // called for it.
                if (order.start == nullptr || order.end - order.start <= ops.headerRoom) {
                    result = 0;
                } else {
                    const int r = ops.send(rec, order, progress, bitmapName);
                    if (r < 0) {
                        result = r;  // the order stays for the repeat
                        break;
                    }
                    result += r;
                }
            } else {
                const OrderTexts texts = TextsOf(order.kind);
                PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, texts.doing, id, ops.name);
                // With moveInCountsOnly a move-in counts as 1 and never reaches the back-end's
                // slot.
                const int r = ops.moveInCountsOnly && order.kind == KOVLINEPRN_ORDER_MOVE_IN ? 1 : OrderMoveRun(rec, order);
                if (r < 0) {
                    PrnLogPrintf(KOVLINEPRN_LOG_ERROR, texts.failed, id, ops.name, r);
                    result = r;
                    break;
                }
                result += r;
            }
            // Reached only when the order went through; the breaks above skip it, so a failed
            // order stays at the front.
            KovLinePrnOrderFirst(&out, nullptr, true);
        }
        // Stops on an error, after a flush, or once all rows are stored.
        if (result < 0 || !progress.withRows || feed.stored >= feed.total) break;
    }
    return finish(result);
}

// KovBandJobWrite reads asyncActive once at its start, so a change takes effect with the next
// write.
int KovLinePrnAsyncModeApply(KovLinePrnPrinter* rec) {
    rec->params->asyncActive = rec->params->asyncRequested;
    return 1;
}

// Only queues: the order runs when a later KovBandJobWrite works through the queue, after
// everything queued before it. For a cut, value carries both arguments, the first in the low byte
// and the second in the next.
int KovBandJobOrderQueue(KovLinePrnPrinter* rec, int kind, int value, const char* name) {
    KovLinePrnOrder order;
    order.kind = kind;
    order.lines = value;
    if (KovLinePrnOrderAppend(rec->output.get(), order) != 0) {
        PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s. error add new order\n", rec->printerId, name);
        return KOVLINEPRN_ERR_ORDERS;
    }
    return 1;
}

// Asks for the status only when the caller wants the motor state; the record's own flag is cleared
// either way.
int KovBandJobMotorStopped(KovLinePrnPrinter* rec, int* motorArg,
                           int (*statusGet)(KovLinePrnPrinter*, KovLinePrnStatus*)) {
    if (motorArg != nullptr) {
        KovLinePrnStatus status{};
        statusGet(rec, &status);
        *motorArg = status.motorRunning;
    }
    rec->motorRunning = 0;
    return 0;
}

// Eight dots to a byte: 576 dots give 72. The division rounds down, and a kind without a dot count
// takes its width from KovLinePrnDeviceBytesPerLine.
int KovBandJobLineBytes(const KovLinePrnPrinter* rec) {
    return rec->kind->dotsPerLine > 0 ? rec->kind->dotsPerLine / 8 : KovLinePrnDeviceBytesPerLine(rec->kind.get());
}
