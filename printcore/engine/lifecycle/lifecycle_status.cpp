// The receipt station's status: paper, label and cover from a status poll
// (or, inside a transaction with nothing printed since, from the states of
// the last poll), near end from the printer's near-end sensor or else from
// its counters and their limits, and the lines between the print head and
// the cutter.
#include <cstdio>
#include <string>

#include "platform/clock/clock.h"
#include "printcore/device/kovlineprn.h"
#include "printcore/engine/core/engine_config.h"
#include "printcore/engine/core/engine_guards.h"
#include "printcore/engine/core/engine_printer.h"
#include "printcore/engine/core/engine_trace.h"
#include "printcore/engine/lifecycle/lifecycle_internal.h"
#include "printcore/engine/printcore_exports.h"

namespace lifecycle_status_detail {

const char kGetRecEmpty[] = "PrintcoreGetRecEmpty";
const char kNearEnd[] = "PrintcoreGetRecNearEnd";

// A stored state as an output: 2 false, 1 true; 0 and 3 leave it.
void Translate(std::int32_t stored, bool& out) {
    if (stored == PRINTCORE_PAPER_GOOD) out = false;
    if (stored == PRINTCORE_PAPER_BAD) out = true;
}

CQnString Flag(const char* label, bool value) { return CQnString(label) + (value ? "1" : "0"); }
CQnString State(const char* label, std::int32_t value) { return CQnString(label) + PrintcoreDecimalText(value); }

// The answer from the stored states; true when a poll is needed after all.
bool FrozenAnswer(PrintcoreInstance& r, bool& paperOut, bool& noLabelFound, bool& coverOpen) {
    r.state = PRINTCORE_STATE_IDLE;
    bool poll = false;
    for (const std::int32_t stored : {r.paperEmptyState, r.labelEmptyState, r.coverOpenState}) {
        if (stored == PRINTCORE_PAPER_UNPOLLED) poll = true;
    }
    Translate(r.paperEmptyState, paperOut);
    Translate(r.labelEmptyState, noLabelFound);
    Translate(r.coverOpenState, coverOpen);
    if (poll) r.state = PRINTCORE_STATE_ERROR;
    PrintcoreTrace(PRINTCORE_SEV_POLL, CQnString("PaperStatePoll is frozen,") + Flag(" paperout=", paperOut) +
                                           Flag(" nolabelfound=", noLabelFound) + Flag(" coveropen=", coverOpen) +
                                           State(" InternalPaperEmpty=", r.paperEmptyState) +
                                           State(" InternalLabelEmpty=", r.labelEmptyState) +
                                           State(" InternalCoverOpen=", r.coverOpenState));
    return poll;
}

const char* LeavingLine(bool paperOut, bool noLabelFound) {
    if (!paperOut) {
        return noLabelFound ? "Leaving... PrintcoreGetRecEmpty (paper detected, no label found)"
                            : "Leaving... PrintcoreGetRecEmpty (paper detected, label found)";
    }
    return noLabelFound ? "Leaving... PrintcoreGetRecEmpty (no paper 1)" : "Leaving... PrintcoreGetRecEmpty (no paper 2)";
}

// Near end by the counter C, the limit L and the warning distance W: not
// near end without a limit or with a distance beyond it, else near end once
// C has come within W of L or passed it.
bool NearEnd(std::int64_t counter, std::uint32_t limit, std::uint32_t warning) {
    if (limit == 0 || warning > limit) return false;
    return counter >= static_cast<std::int64_t>(limit) - static_cast<std::int64_t>(warning);
}

void TraceCounters(std::uint32_t limit, std::uint32_t warning, std::uint64_t counter) {
    char line[96];
    std::snprintf(line, sizeof line, "PrintcoreGetRecNearEnd L:%lu,W:%lu,C:%llu", static_cast<unsigned long>(limit),
                  static_cast<unsigned long>(warning), static_cast<unsigned long long>(counter));
    PrintcoreTrace(PRINTCORE_SEV_DETAIL, line);
}

// Ticket mode: counter in dot lines, limit and distance in millimetres.
std::int32_t TicketNearEnd(std::uint32_t* h, bool& near, CQnString& text) {
    std::int32_t dotsPerMm = 0;
    std::int32_t result = PrintcoreGetDotsPerMM(h, dotsPerMm, text);
    if (result != OPOS_SUCCESS) return result;
    if (dotsPerMm <= 0) {
        PrintcoreReportError(kNearEnd, "error call KovLinePrnIdGet", text);
        return OPOS_E_FAILURE;
    }
    std::uint32_t limit = 0, warning = 0, counter = 0;
    if ((result = PrintcoreGetTicketCounterLimit(h, limit, text)) != OPOS_SUCCESS) return result;
    if ((result = PrintcoreGetTicketCounterWarningDistance(h, warning, text)) != OPOS_SUCCESS) return result;
    if (limit == 0) return OPOS_SUCCESS;
    if ((result = PrintcoreGetTicketCounter(h, counter, text)) != OPOS_SUCCESS) return result;
    TraceCounters(limit, warning, counter);
    near = NearEnd(static_cast<std::int64_t>(counter) / dotsPerMm, limit, warning);
    return OPOS_SUCCESS;
}

// Label mode: counter, limit and distance in labels.
std::int32_t LabelNearEnd(std::uint32_t* h, bool& near, CQnString& text) {
    std::uint32_t limit = 0, warning = 0;
    std::int32_t counter = 0;
    std::int32_t result = PrintcoreGetLabelCounterLimit(h, limit, text);
    if (result != OPOS_SUCCESS) return result;
    if ((result = PrintcoreGetLabelCounterWarningDistance(h, warning, text)) != OPOS_SUCCESS) return result;
    if (limit == 0) return OPOS_SUCCESS;
    if ((result = PrintcoreGetLabelCounter(h, counter, text)) != OPOS_SUCCESS) return result;
    TraceCounters(limit, warning, static_cast<std::uint32_t>(counter));
    near = NearEnd(counter, limit, warning);
    return OPOS_SUCCESS;
}

// The near-end sensor of a claimed printer that has one (the status
// record's near-paper-end byte): true when it reports near end. A printer
// without the sensor, or a failed read, leaves the answer to the counters.
bool SensorNearEnd(std::uint32_t* h) {
    CQnString ignored;
    if (PrintcoreCheckClaimed(h, kNearEnd, ignored, true) != OPOS_SUCCESS) return false;
    KovLinePrnStatus status{};
    if (KovLinePrnStatusGet(PrintcoreInstanceAt(*h).printerHandle, &status) <= 0) return false;
    return status.nearPaperEnd != 0;
}

}  // namespace lifecycle_status_detail

namespace lsd = lifecycle_status_detail;

int32_t PrintcoreGetRecEmptyAndCoverOpen(uint32_t* insthdl, bool& paperOut, CQnString& errorText, bool& noLabelFound,
                                         bool& coverOpen) {
    PrintcoreTrace(PRINTCORE_SEV_DETAIL,
                   PrintcoreLifecycleEntry(lsd::kGetRecEmpty,
                                           PrintcoreLifecycleArg(" insthdl=", PrintcoreHandleValue(insthdl))));
    const auto now = static_cast<std::uint64_t>(kov::ClockGet().MonotonicNs());
    if (!PrintcoreHandleInTable(insthdl)) {
        const std::int32_t result = PrintcoreCheckOpened(insthdl, lsd::kGetRecEmpty, errorText);
        PrintcoreTrace(PRINTCORE_SEV_INFO, PrintcoreLifecycleExit(lsd::kGetRecEmpty, result));
        return result;
    }
    PrintcoreInstance& r = PrintcoreInstanceAt(*insthdl);
    bool poll = true;
    if (r.pollNeeded == 0 && r.paperPollFrozen != 0) {
        poll = lsd::FrozenAnswer(r, paperOut, noLabelFound, coverOpen);
    }
    if (poll) {
        bool present = false, missing = false, closed = true;
        const std::int32_t result = PrintcoreIsPaperPresentAndCoverClosed(insthdl, present, errorText, missing, closed);
        r.lastPollTime = now;
        r.pollNeeded = 0;
        if (result != OPOS_SUCCESS) {
            PrintcoreTrace(PRINTCORE_SEV_ERROR, CQnString("PaperState poll failed:") + PrintcoreDecimalText(result));
            r.state = PRINTCORE_STATE_ERROR;
            r.paperEmptyState = PRINTCORE_PAPER_POLL_FAILED;
            r.labelEmptyState = PRINTCORE_PAPER_POLL_FAILED;
            PrintcoreTrace(PRINTCORE_SEV_INFO, PrintcoreLifecycleExit(lsd::kGetRecEmpty, result));
            return result;
        }
        paperOut = !present;
        noLabelFound = missing;
        coverOpen = !closed;
        r.paperEmptyState = paperOut ? PRINTCORE_PAPER_BAD : PRINTCORE_PAPER_GOOD;
        r.labelEmptyState = noLabelFound ? PRINTCORE_PAPER_BAD : PRINTCORE_PAPER_GOOD;
        r.coverOpenState = coverOpen ? PRINTCORE_PAPER_BAD : PRINTCORE_PAPER_GOOD;
        r.state = PRINTCORE_STATE_IDLE;
        // Every print call polls: the line is put together in one buffer.
        std::string line = "PaperState successfully polled:";
        line += paperOut ? " paperout=1" : " paperout=0";
        line += noLabelFound ? " nolabelfound=1" : " nolabelfound=0";
        line += " InternalPaperEmpty=";
        line += std::to_string(r.paperEmptyState);
        line += " InternalLabelEmpty=";
        line += std::to_string(r.labelEmptyState);
        PrintcoreTrace(PRINTCORE_SEV_POLL, line.c_str());
    }
    PrintcoreTrace(PRINTCORE_SEV_DETAIL, lsd::LeavingLine(paperOut, noLabelFound));
    return OPOS_SUCCESS;
}

int32_t PrintcoreGetRecEmpty(uint32_t* insthdl, bool& paperOut, CQnString& errorText, bool& noLabelFound) {
    bool coverOpen = false;
    return PrintcoreGetRecEmptyAndCoverOpen(insthdl, paperOut, errorText, noLabelFound, coverOpen);
}

int32_t PrintcoreGetCoverOpen(uint32_t* insthdl, bool& coverOpen, CQnString& errorText) {
    bool paperOut = false, noLabelFound = false;
    return PrintcoreGetRecEmptyAndCoverOpen(insthdl, paperOut, errorText, noLabelFound, coverOpen);
}

int32_t PrintcoreGetRecNearEnd(uint32_t* insthdl, bool& nearEnd, CQnString& errorText) {
    nearEnd = false;
    PrintcoreTrace(PRINTCORE_SEV_DETAIL,
                   PrintcoreLifecycleEntry(lsd::kNearEnd, PrintcoreLifecycleArg(" insthdl=", PrintcoreHandleValue(insthdl))));
    std::int32_t result = PrintcoreCheckOpened(insthdl, lsd::kNearEnd, errorText);
    // A printer's own near-end sensor answers first; the counters and their
    // limits stand in for it on printers without one.
    if (result == OPOS_SUCCESS && lsd::SensorNearEnd(insthdl)) {
        nearEnd = true;
        PrintcoreTrace(PRINTCORE_SEV_DETAIL, "Leaving... PrintcoreGetRecNearEnd TRUE");
        return OPOS_SUCCESS;
    }
    if (result == OPOS_SUCCESS && PrintcoreInstanceAt(*insthdl).CountersSupported() != PRINTCORE_CAP_YES) {
        errorText = "hardware does not support counters";
        result = OPOS_E_NOSERVICE;
    }
    std::uint8_t mode = 0;
    if (result == OPOS_SUCCESS) result = PrintcoreGetPrinterMode(insthdl, mode, errorText);
    bool near = false;
    if (result == OPOS_SUCCESS) {
        if (mode == PRINTCORE_MODE_TICKET) result = lsd::TicketNearEnd(insthdl, near, errorText);
        if (mode == PRINTCORE_MODE_LABEL) result = lsd::LabelNearEnd(insthdl, near, errorText);
    }
    if (result != OPOS_SUCCESS) {
        PrintcoreTrace(PRINTCORE_SEV_INFO, PrintcoreLifecycleExit(lsd::kNearEnd, result));
        return result;
    }
    nearEnd = near;
    PrintcoreTrace(PRINTCORE_SEV_DETAIL,
                   near ? "Leaving... PrintcoreGetRecNearEnd TRUE" : "Leaving... PrintcoreGetRecNearEnd FALSE");
    return OPOS_SUCCESS;
}

int32_t PrintcoreGetCapRecPapercut(uint32_t* insthdl, bool& cuts, CQnString& errorText) {
    cuts = false;
    const std::int32_t opened = PrintcoreCheckOpened(insthdl, "PrintcoreGetCapRecPapercut", errorText);
    if (opened != OPOS_SUCCESS) return opened;
    // The same answer as a cut's: the back-end of the open printer (a
    // library it loaded may lack the cut), else the record of its device.
    const PrintcoreInstance& r = PrintcoreInstanceAt(*insthdl);
    cuts = r.printerHandle != 0 ? PrintcoreHasCutter(insthdl)
                                : KovLinePrnIdHasCutter(KovLinePrnPrinterIdOfDevice(r.deviceName.GetText()));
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
