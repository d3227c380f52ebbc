// The output sink of one print request: bands and part ends through the
// library's operations, the request's files committed or discarded with
// what it left in the band memory.
#include "printcore/device/kovlineprn_sink.h"

#include "printcore/device/kovlineprn_backend.h"
#include "printcore/device/kovlineprn_band.h"
#include "printcore/device/kovlineprn_bmp.h"
#include "printcore/device/kovlineprn_internal.h"

namespace lineprn_sink_detail {

const char* const kName = "KovLinePrnSink";

bool KeepsOutput(const KovLinePrnPrinter& rec) {
    const KovLinePrnBackendRecord* backend = KovLinePrnBackendFind(rec.printerId);
    return backend != nullptr && backend->keepsOutput;
}

}  // namespace lineprn_sink_detail

namespace lsd = lineprn_sink_detail;

std::unique_ptr<KovLinePrnSink> KovLinePrnSink::Open(int handle, const char* folder) {
    std::shared_ptr<KovLinePrnPrinter> rec = KovLinePrnRecordFind(handle);
    if (!rec) return nullptr;
    KovLinePrnHeld held(rec, lsd::kName);
    if (held.Closed()) return nullptr;
    std::unique_ptr<KovLinePrnSink> sink(new KovLinePrnSink(rec, handle));
    Found& found = sink->found_;
    if (const KovLinePrnOutputBuffer* out = rec->output.get()) {
        found.orders = out->orders.size();
        if (!out->orders.empty()) {
            found.lastStart = out->orders.back().start;
            found.lastEnd = out->orders.back().end;
        }
        found.writePos = out->writePos;
        found.ordersGone = out->ordersGone;
    }
    found.pending = rec->outputPending;
    found.bandCount = rec->bandCount;
    KovLinePrnBmpRequestBegin(rec.get(), folder);
    return sink;
}

KovLinePrnSink::~KovLinePrnSink() {
    if (!ended_) Discard();
}

int KovLinePrnSink::Band(int size, const std::uint8_t* rows, int bytesPerLine) {
    return KovLinePrnWriteToPrinterBuffer(handle_, size, rows, bytesPerLine);
}

int KovLinePrnSink::PartEnd(KovLinePrnPartKind kind, int feedFirst, const char* folder, const char* name,
                            kov::BeneathFd checkedFolder) {
    {
        KovLinePrnHeld held(rec_, lsd::kName);
        if (held.Closed()) return KOVLINEPRN_ERR_HANDLE;
        KovLinePrnBmpRequestFolderSet(rec_.get(), folder);
    }
    const bool checked = checkedFolder.ok();
    if (checked) KovLinePrnBmpFolderChecked(rec_.get(), folder, std::move(checkedFolder));
    int ended = 0;
    if (kind == KovLinePrnPartKind::Ticket) {
        ended = KovLinePrnFlush(handle_, name);
    } else {
        int motor = 0;
        ended = KovLinePrnLabelEx(handle_, feedFirst, 0, 0, nullptr, 0, &motor, name);
    }
    // Later bands (a long request's next part, the worker's late writes) open their folder again.
    if (checked) KovLinePrnBmpFolderChecked(rec_.get(), nullptr, kov::BeneathFd());
    return ended;
}

std::string KovLinePrnSink::FailureCause() const { return KovLinePrnBmpFailure(rec_.get()); }

int KovLinePrnSink::Commit() {
    ended_ = true;
    KovLinePrnHeld held(rec_, lsd::kName);
    if (held.Closed()) return KOVLINEPRN_ERR_GENERAL;
    return KovLinePrnBmpRequestCommit(rec_.get());
}

void KovLinePrnSink::Discard() {
    ended_ = true;
    KovLinePrnHeld held(rec_, lsd::kName);
    if (held.Closed()) return;
    OutputRestore();
    KovLinePrnBmpRequestDiscard(rec_.get());
    // The bands of a printer without paper were never printed: they count no more.
    if (KovLinePrnFilesOnly(*rec_)) rec_->bandCount = found_.bandCount;
}

void KovLinePrnSink::OutputRestore() {
    KovLinePrnPrinter& rec = *rec_;
    if (lsd::KeepsOutput(rec)) {
        // Its output lies in the back-end: dropped when the request alone made it.
        if (!found_.pending) KovLinePrnOutputDrop(&rec);
        return;
    }
    if (!rec.output) return;
    KovLinePrnOutputBuffer& out = *rec.output;
    out.retry = false;
    out.callRowsStored = 0;
    if (out.ordersGone != found_.ordersGone) {
        // Orders went out meanwhile, and with them all that the request
        // found: what waits now is the request's. The rows a printer without
        // paper held (a transaction's) come back from the chunk they went
        // out in, which the request's discard drops.
        KovLinePrnOrdersClear(&out);
        if (KovLinePrnFilesOnly(rec) && found_.orders == 1 && found_.lastStart != nullptr && out.bandStart != nullptr &&
            found_.lastEnd > found_.lastStart) {
            const int lineBytes = KovLinePrnDeviceBytesPerLine(rec.kind.get());
            const auto held = static_cast<int>(found_.lastEnd - found_.lastStart);
            const int rows = held / lineBytes;
            std::uint8_t* first = found_.lastStart + (held - rows * lineBytes);
            if (KovLinePrnBmpRequestRowsBack(&rec, first, rows, lineBytes) &&
                KovLinePrnOrderAppend(&out, KovLinePrnOrder{KOVLINEPRN_ORDER_PRINT, 0, found_.lastStart,
                                                            found_.lastEnd}) == 0)
                out.writePos = found_.writePos;
        }
        return;
    }
    while (out.orders.size() > found_.orders) out.orders.pop_back();
    if (!out.orders.empty()) {
        out.orders.back().start = found_.lastStart;
        out.orders.back().end = found_.lastEnd;
    }
    out.writePos = found_.writePos;
}
