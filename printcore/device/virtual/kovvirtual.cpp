// The virtual printer (printer id 100): its slots and its back-end record.
#include "printcore/device/virtual/kovvirtual.h"

#include "printcore/device/kovlineprn_backend.h"
#include "printcore/device/kovlineprn_internal.h"
#include "printcore/device/prnlog.h"

namespace lineprn_virtual_detail {

// Open and id query both copy this over the record's kind. The buffer writer later derives the
// device row width from that copy, so a change here changes the width of the rows.
const KovLinePrnKind kVirtualKind = {1, 0, 2, 1, 0, 0, 0};

}  // namespace lineprn_virtual_detail

using namespace lineprn_virtual_detail;

KovLinePrnPrintArea KovVirtualPrintAreaSet(const KovLinePrnParams& params, int lineBytes, int dataBytes) {
    return KovLinePrnPrintAreaForMode(params, lineBytes, dataBytes, false);
}

// ---- slots ----------------------------------------------------------------------------------

int KovVirtualOpenIntern(KovLinePrnPrinter* rec) {
    // Device marker and kind are in place before the band memory is requested, and the
    // allocation's return code becomes the result of open.
    rec->device = KOVLINEPRN_VIRTUAL_DEVICE;
    *rec->kind = kVirtualKind;
    return KovLinePrnBandMemoryAllocate(rec);
}

int KovVirtualCloseIntern(KovLinePrnPrinter* rec) {
    // Takes back what open did to the device marker and the band memory. The kind stays in the
    // record.
    rec->device = KOVLINEPRN_NO_DEVICE;
    KovLinePrnBandMemoryFree(rec);
    return 0;
}

int KovVirtualIdGetIntern(KovLinePrnPrinter* rec) {
    *rec->kind = kVirtualKind;
    // The answer is a constant, but the query also rewrites the whole kind, so changes made to it
    // since open are lost here.
    return 8;
}

// Answers from the stored parameters, as there is no device to ask. A stored speed of 0 counts as
// not set and reads back as 4, while a stored 7 reads back as 7.
int KovVirtualSpeedGetIntern(KovLinePrnPrinter* rec, std::uint8_t* out) {
    if (out == nullptr) return KOVLINEPRN_ERR_GENERAL;
    *out = rec->params->speed != 0 ? rec->params->speed : 4;
    return 1;
}

int KovVirtualGapBetweenLabelsGetIntern(KovLinePrnPrinter* rec, std::uint8_t* out) {
    if (out == nullptr) return KOVLINEPRN_ERR_GENERAL;
    *out = rec->params->label.gapValue;
    return 1;
}

// Serves both the adValueGet and the posValueCorrectionGet slot. The record goes unused, so the
// answer is 0 whatever the printer's state.
int KovVirtualValueGetIntern(KovLinePrnPrinter*, std::uint8_t* out) {
    if (out == nullptr) return KOVLINEPRN_ERR_GENERAL;
    *out = 0;
    return 1;
}

int KovVirtualStatusGetIntern(KovLinePrnPrinter* rec, KovLinePrnStatus* out) {
    // A null target is no error here, unlike in the other getters: the result is 15 either way.
    // The status is cleared first, so fields not set below hold their defaults and nothing from an
    // earlier query.
    if (out != nullptr) {
        *out = KovLinePrnStatus{};
        out->labelTaken = 1;
        out->mode = rec->params->mode;
    }
    return 15;
}

int KovVirtualVersionGetIntern(KovLinePrnPrinter*, KovLinePrnVersion* out) {
    if (out == nullptr) return KOVLINEPRN_ERR_GENERAL;
    *out = KovLinePrnVersion{1, 1, 0x14, 0x02, 2013};
    return 6;
}

// Queues the rows in the band memory and writes bitmaps only when that memory is full or the call
// brings no rows. The result is 0 when the rows were merely stored, otherwise the sum of row bytes
// written, or an error code.
int KovVirtualWriteToPrinterBufferIntern(KovLinePrnPrinter* rec, int size, const std::uint8_t* rows, int bytesPerLine,
                                         const char* bitmapName) {
    static const char* const kName = "KovVirtualWriteToPrinterBufferIntern";
    // Each order begins with this many bytes ahead of its rows. An order of 148 bytes therefore
    // adds 144 to the result, and one of 4 bytes or fewer has nothing to print.
    constexpr int kReserved = 4;
    const int id = rec->printerId;
    PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s begin\n", id, kName);
    // Each return after the begin line goes through here, so begin and end lines stay paired in
    // the log.
    auto finish = [&](int result) {
        PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s end. RetCode: %d\n", id, kName, result);
        return result;
    };
    KovLinePrnOutputBuffer& out = *rec->output;
    if (out.bandStart == nullptr) return finish(KOVLINEPRN_ERR_GENERAL);
    const int L = KovLinePrnDeviceBytesPerLine(rec->kind.get());
    const int B = bytesPerLine > 0 ? bytesPerLine : L;
    KovLinePrnRowFeed feed = KovLinePrnRowFeedBegin(out, size, rows, B);
    // Without rows the call is a plain flush: nothing is stored, the queue is emptied once and the
    // loop ends.
    const bool withRows = feed.rows != nullptr;
    const KovLinePrnPrintArea area = KovVirtualPrintAreaSet(*rec->params, L, B);
    int result = 0;
    for (;;) {
        // Fetched anew on each pass, because the drain below removes the queued orders and a
        // pointer from the pass before would no longer be valid.
        KovLinePrnOrder* last = KovLinePrnPrintOrderGet(rec, kName, kReserved);
        if (last == nullptr) return finish(KOVLINEPRN_ERR_ORDERS);
        // The rows wait for the flush unless the band memory is full.
        if (withRows && KovLinePrnRowsStore(out, *last, feed, L, 0, area)) break;
        while (!out.orders.empty()) {
            KovLinePrnOrder& order = out.orders.front();
            if (order.kind == KOVLINEPRN_ORDER_PRINT && order.start != nullptr && order.end - order.start > kReserved) {
                KovLinePrnCounterNext(rec->bandCount);
                PrnLogPrintf(KOVLINEPRN_LOG_BEGINEND, "Pr-ID: %d  %s print data\n", id, kName);
                KovLinePrnBmpJob job;
                const std::uint8_t* first = order.start + kReserved;
                // The job covers the bytes after the reserved ones up to the order's end. A
                // failure is noted in the result, but the remaining orders are still worked
                // through. The test on the result below keeps a later success from adding its byte
                // count to the error code.
                if (KovLinePrnBmpJobInit(rec, bitmapName, L, first, order.end, &job) != 0 || KovLinePrnBmpWrite(job) != 0) {
                    PrnLogPrintf(KOVLINEPRN_LOG_ERROR, "Pr-ID: %d  %s - Error create bitmap\n", id, kName);
                    result = KOVLINEPRN_ERR_GENERAL;
                } else if (result >= 0) {
                    result += static_cast<int>(order.end - first);
                }
            }
            // Runs for printed, failed and skipped orders alike, since the loop ends only when the
            // queue is empty.
            KovLinePrnOrderFirst(&out, nullptr, true);
        }
        // If rows remain after the drain, the next pass stores them in the emptied band memory, so
        // a job larger than the band is written in several parts.
        if (!withRows || feed.stored >= feed.total) break;
    }
    return finish(result);
}

// ---- the record ----------------------------------------------------------------------------

namespace lineprn_virtual_detail {

constexpr KovLinePrnPrinterName kVirtualPrinters[] = {{KOVLINEPRN_ID_VIRTUAL, "VirtualPrinter_1", "TEST1"}};

}  // namespace lineprn_virtual_detail

// constinit guarantees that the record is set up before any dynamic initialisation runs, so other
// static objects may refer to it. The designated initialisers must keep the order in which the
// members are declared.
constinit const KovLinePrnBackendRecord kKovVirtualBackend = {
    .name = "virtual printer",
    .printers = lineprn_virtual_detail::kVirtualPrinters,
    .slots =
        {
            .open = KovVirtualOpenIntern,
            .close = KovVirtualCloseIntern,
            .idGet = KovVirtualIdGetIntern,
            .setReverseModeNormal = KovLinePrnFixedSlot<2>,
            .setReverseModeIgnore = KovLinePrnFixedSlot<2>,
            .moveInPaper = KovLinePrnFixedSlot<1>,
            .feed = KovLinePrnFixedSlot<1>,
            .speedSet = KovLinePrnFixedSlot<1>,
            .speedGet = KovVirtualSpeedGetIntern,
            .gapBetweenLabelsSet = KovLinePrnFixedSlot<1>,
            .gapBetweenLabelsGet = KovVirtualGapBetweenLabelsGetIntern,
            .thresholdSensorValuePaperEndSet = KovLinePrnFixedSlot<1>,
            .formFeedToCuttingEdgeSet = KovLinePrnFixedSlot<2>,
            .maxDistanceBetweenLabelsSet = KovLinePrnFixedSlot<2>,
            .modeSet = KovLinePrnFixedSlot<2>,
            .statusGet = KovVirtualStatusGetIntern,
            .versionGet = KovVirtualVersionGetIntern,
            .adValueGet = KovVirtualValueGetIntern,
            .posValueCorrectionGet = KovVirtualValueGetIntern,
            .strobeTime = KovLinePrnFixedSlot<1>,
            .train = KovLinePrnFixedSlot<0>,
            .motorStopped = KovLinePrnFixedSlot<0>,
            .writeToPrinterBuffer = KovVirtualWriteToPrinterBufferIntern,
        },
    .statusPoll = 0,
    .bind = nullptr,
    .models = {},
    .boundedOutput = true,
    .commandsInPlace = true,
};

