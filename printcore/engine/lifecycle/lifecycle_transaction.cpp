// Transaction printing and the paper cut. Between the start and the end of
// a transaction the line-printer library collects every printed band, feed
// and cut; the end asks the printer first, prints it all at once (as a
// ticket or as one label) and polls paper and cover again. A printer that
// reports no paper, its cover open or no label at the end answers for it,
// and nothing collected is printed, fed or cut: it is dropped. A failed
// printer-mode query at the end keeps the transaction open with everything
// collected, so that a later end prints it once. A cut outside a
// transaction asks the printer first too: paper out, cover open or no
// label answer for it, and nothing is fed or cut.
#include "printcore/device/kovlineprn.h"
#include "printcore/engine/core/engine_guards.h"
#include "printcore/engine/core/engine_label_print.h"
#include "printcore/engine/core/engine_label_store.h"
#include "printcore/engine/core/engine_request_output.h"
#include "printcore/engine/core/engine_printer.h"
#include "printcore/engine/core/engine_trace.h"
#include "printcore/engine/label/label.h"
#include "printcore/engine/lifecycle/lifecycle_internal.h"
#include "printcore/engine/printcore_exports.h"

namespace lifecycle_transaction_detail {

constexpr std::int32_t kStart = 11;
constexpr std::int32_t kEnd = 12;
const char kTransaction[] = "PrintcoreTransactionPrint";

PrintcorePrinterModeQuery gModeQuery = PrintcoreGetPrinterMode;

// Prints what the transaction collected: 0, or 111 when the printer
// refused it.
std::int32_t PrintCollected(std::uint32_t* h, bool labelOpen, std::uint8_t mode, CQnString& text) {
    PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    r.configCache.CallBegin();  // the transaction's output is one call's
    CQnString part;
    if (!labelOpen || mode == PRINTCORE_MODE_TICKET) {
        if (r.output.FlushPart(PrintcoreFlushKind::Ticket, &part) < 0) {
            PrintcoreReportError(kTransaction, r.output.FlushFailureText(PrintcoreFlushKind::Ticket, part), text);
            return OPOS_E_FAILURE;
        }
    } else if (mode == PRINTCORE_MODE_LABEL) {
        if (r.output.FlushPart(PrintcoreFlushKind::Label, &part) < 0) {
            PrintcoreReportError(kTransaction, r.output.FlushFailureText(PrintcoreFlushKind::Label, part), text);
            return OPOS_E_FAILURE;
        }
    }
    return OPOS_SUCCESS;
}

// The state of a printer that reports no paper, its cover open or no label
// (201, 203, 261, with its text in errorText), the instance then in error as
// after a print that met the state; 0 for a printer ready to print, and when
// the poll itself fails (the printer is left to answer for itself then).
std::int32_t PrinterStateNow(std::uint32_t* h, CQnString& errorText) {
    PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    r.pollNeeded = 1;  // a transaction's frozen answer is not the printer's now
    std::int32_t state = OPOS_SUCCESS;
    CQnString stateText;
    DoRectEmptyAndCoverOpen(h, state, stateText);
    if (PrintcorePrinterState(state, 0) == 0) return OPOS_SUCCESS;
    r.state = PRINTCORE_STATE_ERROR;
    errorText = stateText;
    return state;
}

// Ends the printer's side of a transaction: its status no longer frozen, its
// transaction mode off.
void TransactionStop(PrintcoreInstance& r) {
    r.paperPollFrozen = 0;
    KovLinePrnSetTransactionMode(r.printerHandle, 0);
    PrintcoreTrace(PRINTCORE_SEV_INFO, "...transaction stop");
}

}  // namespace lifecycle_transaction_detail

namespace ltd = lifecycle_transaction_detail;

void PrintcoreTransactionModeQuerySet(PrintcorePrinterModeQuery query) {
    ltd::gModeQuery = query != nullptr ? query : PrintcoreGetPrinterMode;
}

int32_t PrintcoreTransactionPrint(uint32_t* insthdl, int32_t control, CQnString& errorText) {
    const std::int32_t enabled = PrintcoreCheckEnabled(insthdl, ltd::kTransaction, errorText);
    if (enabled != OPOS_SUCCESS) return enabled;
    PrintcoreInstance& r = PrintcoreInstanceAt(*insthdl);
    if (control == ltd::kStart) {
        r.transactionActive = 1;
        r.paperPollFrozen = 1;
        KovLinePrnSetTransactionMode(r.printerHandle, 1);
        PrintcoreTrace(PRINTCORE_SEV_INFO, "transaction start...");
        r.state = PRINTCORE_STATE_IDLE;
        return OPOS_SUCCESS;
    }
    PrintcoreTrace(PRINTCORE_SEV_INFO, "stopping transaction...");
    if (control != ltd::kEnd) {
        PrintcoreReportError(ltd::kTransaction, "error invalid control value", errorText);
        r.state = PRINTCORE_STATE_ERROR;
        return OPOS_E_ILLEGAL;
    }
    const bool labelOpen = r.labelOpen != 0;
    std::uint8_t mode = 0;
    if (labelOpen) {
        const std::int32_t modeResult = ltd::gModeQuery(insthdl, mode, errorText);
        if (modeResult != OPOS_SUCCESS) {
            PrintcoreReportError(ltd::kTransaction,
                                 CQnString("PrintcoreGetPrinterMode failed err=") + PrintcoreSignedText(modeResult),
                                 errorText);
            r.state = PRINTCORE_STATE_ERROR;
            return modeResult;
        }
    }
    // The printer is asked before anything collected goes to it: without
    // paper, with its cover open or without a label it is neither printed
    // on, fed nor cut. What the transaction collected is dropped, with the
    // text that waits for its line end, and the end answers the state.
    if (const std::int32_t state = ltd::PrinterStateNow(insthdl, errorText); state != OPOS_SUCCESS) {
        if (!labelOpen) r.textCache = "";
        KovLinePrnClearPrinterBuffer(r.printerHandle);
        r.transactionActive = 0;
        ltd::TransactionStop(r);
        return state;
    }
    std::int32_t result = PrintcoreFinalizeCache(insthdl, errorText);
    r.transactionActive = 0;
    r.state = PRINTCORE_STATE_BUSY;
    // Printing what was collected is a request of its own: when the printer
    // reports that nothing came out, it leaves no bitmap file.
    r.output.Begin(false);
    const std::int32_t printed = ltd::PrintCollected(insthdl, labelOpen, mode, errorText);
    if (result == OPOS_SUCCESS) result = printed;

    r.pollNeeded = 1;
    DoRectEmptyAndCoverOpen(insthdl, result, errorText);
    result = r.output.End(result, ltd::kTransaction, errorText);
    ltd::TransactionStop(r);
    r.state = result != OPOS_SUCCESS ? PRINTCORE_STATE_ERROR : PRINTCORE_STATE_IDLE;
    return result;
}

namespace lifecycle_transaction_detail {

// Outside a transaction, the printer's state now (PrinterStateNow). A
// transaction collects what is sent and its end asks the printer before it
// sends any of it.
std::int32_t StateBeforeOutput(std::uint32_t* h, CQnString& errorText) {
    if (PrintcoreInstanceAt(*h).transactionActive != 0) return OPOS_SUCCESS;
    return PrinterStateNow(h, errorText);
}

}  // namespace lifecycle_transaction_detail

int32_t PrintcoreMarkFeed(uint32_t* insthdl, uint32_t type, CQnString& errorText) {
    static const char* const fn = "PrintcoreMarkFeed";
    PrintcoreTrace(PRINTCORE_SEV_INFO,
                   PrintcoreLifecycleEntry(fn, PrintcoreLifecycleArg(" type=", static_cast<std::int64_t>(type))));
    // Nothing is fed: no printer has a mark sensor (CapRecMarkFeed is 0).
    // An instance that is not ready answers 0 as it always has.
    CQnString quiet;
    std::int32_t result = OPOS_SUCCESS;
    if (PrintcoreCheckClaimed(insthdl, fn, quiet, true) == OPOS_SUCCESS &&
        PrintcoreInstanceAt(*insthdl).deviceEnabled != 0) {
        result = ltd::StateBeforeOutput(insthdl, errorText);
    }
    PrintcoreTrace(PRINTCORE_SEV_INFO, PrintcoreLifecycleExit(fn, result));
    return result;
}

int32_t PrintcoreFeedAndCutPaper(uint32_t* insthdl, int32_t percentage, uint32_t lines, CQnString& errorText) {
    const std::int32_t enabled = PrintcoreCheckEnabled(insthdl, "PrintcoreCutPaper", errorText);
    if (enabled != OPOS_SUCCESS) return enabled;
    // A printer without a cutter lacks the capability: refused as such, with
    // nothing fed first. A cutter that fails answers 110 or 111 below.
    if (!PrintcoreHasCutter(insthdl)) {
        PrintcoreReportError("PrintcoreCutPaper", PrintcoreNoCutterText(insthdl), errorText);
        return OPOS_E_ILLEGAL;
    }
    // A printer that reports no paper, its cover open or no label neither
    // feeds nor cuts: the call answers that state as a print does.
    const std::int32_t state = ltd::StateBeforeOutput(insthdl, errorText);
    if (state != OPOS_SUCCESS) return state;
    if (lines != 0) {
        const std::int32_t fed =
            PrintcoreLineFeed(insthdl, static_cast<std::uint16_t>(lines > 65535 ? 65535 : lines), errorText);
        if (fed != OPOS_SUCCESS) return fed;
    }
    // The printer takes the percentage as one byte: larger values saturate.
    const std::int32_t percent = percentage < 0 ? 0 : (percentage > 255 ? 255 : percentage);
    const int cut = KovLinePrnPaperCut(PrintcoreInstanceAt(*insthdl).printerHandle,
                                       static_cast<std::uint8_t>(percent), 0);
    if (cut >= 0) return OPOS_SUCCESS;
    PrintcoreReportError("PrintcoreCutPaper", CQnString("error call KovLinePrnPaperCut returned ") + PrintcoreSignedText(cut),
                         errorText);
    return cut == KOVLINEPRN_ERR_UNSUPPORTED ? OPOS_E_EXISTS : OPOS_E_FAILURE;
}
