// The two status exports the print road needs, in their plain form: a fresh
// poll of paper, label and cover, and the lines between head and cutter.
// The instance lifecycle and status code replaces this file with the full
// exports (the answers from the stored states during a transaction, near
// end and the traces of the status queries).
#include "printcore/device/kovlineprn.h"
#include "printcore/engine/core/engine_config.h"
#include "printcore/engine/core/engine_guards.h"
#include "printcore/engine/core/engine_printer.h"
#include "printcore/engine/core/engine_trace.h"
#include "platform/clock/clock.h"
#include "printcore/engine/printcore_exports.h"

int32_t PrintcoreGetRecEmptyAndCoverOpen(uint32_t* insthdl, bool& paperOut, CQnString& errorText, bool& noLabelFound,
                                         bool& coverOpen) {
    bool present = false, missing = false, closed = true;
    const std::int32_t result = PrintcoreIsPaperPresentAndCoverClosed(insthdl, present, errorText, missing, closed);
    if (insthdl == nullptr || *insthdl >= PRINTCORE_INSTANCE_COUNT) return result;
    PrintcoreInstance& r = PrintcoreInstanceAt(*insthdl);
    r.lastPollTime = static_cast<std::uint64_t>(kov::ClockGet().MonotonicNs());
    r.pollNeeded = 0;
    if (result != OPOS_SUCCESS) {
        if (result != OPOS_E_CLOSED) {
            r.state = PRINTCORE_STATE_ERROR;
            r.paperEmptyState = PRINTCORE_PAPER_POLL_FAILED;
            r.labelEmptyState = PRINTCORE_PAPER_POLL_FAILED;
        }
        return result;
    }
    paperOut = !present;
    noLabelFound = missing;
    coverOpen = !closed;
    r.paperEmptyState = paperOut ? PRINTCORE_PAPER_BAD : PRINTCORE_PAPER_GOOD;
    r.labelEmptyState = noLabelFound ? PRINTCORE_PAPER_BAD : PRINTCORE_PAPER_GOOD;
    r.coverOpenState = coverOpen ? PRINTCORE_PAPER_BAD : PRINTCORE_PAPER_GOOD;
    r.state = PRINTCORE_STATE_IDLE;
    return OPOS_SUCCESS;
}

int32_t PrintcoreGetRecLinesToPaperCut(uint32_t* insthdl, uint32_t& lines, CQnString& errorText) {
    static const char* const fn = "PrintcoreGetRecLinesToPaperCut";
    const std::int32_t enabled = PrintcoreCheckEnabled(insthdl, fn, errorText);
    if (enabled != OPOS_SUCCESS) return enabled;
    PrintcoreInstance& r = PrintcoreInstanceAt(*insthdl);
    std::int16_t distance = 0;
    KovLinePrnDistancePrinterHeadCuttingEdgeGet(r.printerHandle, &distance);
    const auto fallback = static_cast<std::uint8_t>(distance & 0xFF);
    std::uint8_t configured = fallback;
    if (PrintcoreConfigGetValue(r.deviceName, PrintcoreKeyName(PrintcoreKey::LinesToPaperCut, 0), configured,
                                &fallback) != 0) {
        PrintcoreReportError(fn, "error get config", errorText);
        configured = fallback;
    }
    std::int16_t offset = 0;
    const std::int32_t result = PrintcoreGetOffsetRecLinesToPaperCut(insthdl, offset, errorText);
    if (result != OPOS_SUCCESS) return result;
    const std::int32_t sum = static_cast<std::int32_t>(configured) + offset;
    lines = sum < 0 ? 0u : static_cast<uint32_t>(sum);
    return OPOS_SUCCESS;
}
