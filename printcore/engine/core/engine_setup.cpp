// PrintcoreSetPrinterConfig: pushes every printer setting of an instance to
// its claimed printer and traces a one-line description of what it applied.
#include <cstdint>

#include "printcore/device/kovlineprn.h"
#include "printcore/engine/core/engine_config.h"
#include "printcore/engine/core/engine_printer.h"
#include "printcore/engine/core/engine_trace.h"

namespace engine_setup_detail {

constexpr const char* kFunction = "PrintcoreSetPrinterConfig";
constexpr std::uint8_t kNotLearnt = 255;

// The description of the applied settings and the first failure.
struct SetupRun {
    CQnString description;
    // The caller's error text, held by reference: only Fail passes it on, to
    // PrintcoreReportPrinterError, so a run without a failed printer call leaves it as it came.
    CQnString& text;
    std::int32_t result = OPOS_SUCCESS;

    explicit SetupRun(CQnString& errorText) : text(errorText) {}
    bool Ok() const { return result == OPOS_SUCCESS; }
    // Appends ";name:value" to the description. The number comes from PrintcoreSignedText in its
    // padded form, which PrintcoreSetPrinterConfig shortens just before it traces the line.
    void Add(const char* name, std::int32_t value) {
        description += ";";
        description += name;
        description += ":";
        description += PrintcoreSignedText(value);
    }
    void AddText(const char* item) { description += item; }
    // Reports the message and keeps the code as the run's result. It does not stop anything
    // itself: the steps below have to return, or test Ok, after a failure, because a second call
    // would replace the first code.
    std::int32_t Fail(std::int32_t code, const CQnString& message, const char* function = kFunction) {
        PrintcoreReportPrinterError(function, message, text);
        result = code;
        return code;
    }
};

// The paper mode that fits the paper kind, with its threshold and label geometry.
void ApplyPaperMode(SetupRun& run, int printer, std::uint32_t kind, std::uint8_t mode, std::uint8_t threshold,
                    std::uint16_t labelLength, std::uint16_t gapLines) {
    const auto length = static_cast<std::int16_t>(labelLength);
    const auto gap = static_cast<std::int16_t>(gapLines);
    // Kind 0 and unknown kinds fall to the paper mode of the printer mode.
    if (kind < 1 || kind > 5) kind = mode == PRINTCORE_MODE_LABEL ? 2 : 1;
    // From here kind is 1 to 5, so default stands for 4 and 5 only. An unknown kind 9 has become 2
    // in label mode and 1 otherwise.
    switch (kind) {
        case 1: {
            // The threshold is 0 here when PrintcoreSetPrinterConfig held the configured value
            // back; the call is made all the same.
            const int answer = KovLinePrnThresholdSensorValuePaperEndApply(printer, threshold);
            run.AddText(";ticket");
            if (answer <= 0) run.Fail(OPOS_E_FAILURE, "error call KovLinePrnTicketModeSet");
            break;
        }
        case 2: {
            // Label mode takes the label length and the gap between labels, but no threshold. The
            // unsupported answer is tested ahead of the general failure, so the caller can tell a
            // printer that lacks the command (OPOS_E_ILLEGAL) from a call that failed
            // (OPOS_E_FAILURE, with the answer appended to the text).
            const int answer = KovLinePrnLabelModeSetEx(printer, length, gap);
            run.AddText(";label");
            if (answer == KOVLINEPRN_ERR_UNSUPPORTED) {
                run.Fail(OPOS_E_ILLEGAL, "error: hardware does not support this command KovLinePrnLabelModeSetEx!");
            } else if (answer <= 0) {
                run.Fail(OPOS_E_FAILURE, CQnString("error call KovLinePrnLabelModeSetEx ") + PrintcoreSignedText(answer));
            }
            break;
        }
        case 3: {
            // Plain linerless paper uses variant 0 with the threshold and no geometry. The black
            // mark kinds below go through the same function the other way round: variant 1 or 2,
            // threshold 0, and the label length and gap.
            const int answer = KovLinePrnLinerlessModeSet(printer, 0, threshold, 0, 0);
            run.AddText(";linerless");
            if (answer <= 0) run.Fail(OPOS_E_FAILURE, "error call KovLinePrnLinerlessModeSet");
            break;
        }
        default: {
            const bool bottom = kind == 4;
            const int answer = KovLinePrnLinerlessModeSet(printer, bottom ? 1 : 2, 0, length, gap);
            run.AddText(bottom ? ";blackmark bottom" : ";blackmark top");
            const char* side = bottom ? "BOTTOM" : "TOP";
            if (answer == KOVLINEPRN_ERR_UNSUPPORTED) {
                run.Fail(OPOS_E_ILLEGAL,
                         CQnString("error: hardware does not support this command KovLinePrnLinerlessModeSet ") +
                             side + "!");
            } else if (answer <= 0) {
                run.Fail(OPOS_E_FAILURE, CQnString("error call KovLinePrnLinerlessModeSet ") + side +
                                             PrintcoreSignedText(answer));
            }
            break;
        }
    }
}

// The label-mode extras: reverse move-in, label positioning, gap value, label offset.
void ApplyLabelExtras(SetupRun& run, std::uint32_t* h, int printer, std::uint32_t paperType, bool useConfigured,
                      std::uint8_t gapValue, CQnString& scratch) {
    std::uint16_t reverse = 0;
    PrintcoreGetReversingDistance(h, reverse, paperType, scratch);
    run.Add("reverseMoveIn", reverse);
    if (KovLinePrnReverseMoveInSet(printer, static_cast<std::int16_t>(reverse)) <= 0) {
        run.Fail(OPOS_E_FAILURE, "error call KovLinePrnReverseMoveInSet");
        return;
    }
    std::int16_t offset = 0;
    PrintcoreGetOffsetLabelPositioning(h, offset, scratch);
    run.Add("OffsetLabelPositioning", offset);
    // The position value is computed afresh from the printer's distances each
    // time, so that re-applying the set-up never subtracts the offset twice.
    const int base = KovLinePrnCalculateFormFeed2CuttingEdgeEx(printer, 0, 0, 0);
    // With a distance of 120 and an offset of 20 the printer gets 100, and a second set-up gets
    // 100 again rather than 80. A negative offset moves the position the other way: 120 and -20
    // give 140.
    const auto position = static_cast<std::int16_t>(static_cast<std::int16_t>(base) - offset);
    run.Add("formFeed2CuttingEdge", position);
    if (KovLinePrnPosValueSet(printer, position) <= 0) {
        run.Fail(OPOS_E_FAILURE, "error call KovLinePrnPosValueSet");
        return;
    }
    // The gap value is sent only when the configured values apply; otherwise gapValue is still 0
    // and sending it would replace what the printer learnt. The value joins the description before
    // the failure returns, so the trace also shows a gap that was refused.
    if (useConfigured) {
        const int answer = KovLinePrnGapSet(printer, gapValue);
        if (answer <= 0) run.Fail(OPOS_E_FAILURE, "error set ticket gap value", "KovLinePrnGapSet");
        run.Add("config_label_gap_value", gapValue);
        if (!run.Ok()) return;
    }
    std::uint16_t labelOffset = 0;
    PrintcoreGetLabelOffset(h, labelOffset, scratch);
    // This is the last step, so a failure needs no return: the offset is still described, and the
    // caller tests Ok before it goes on to ApplyCommon.
    if (KovLinePrnLabelOffsetSet(printer, static_cast<std::int16_t>(labelOffset)) <= 0) {
        run.Fail(OPOS_E_FAILURE, "error call KovLinePrnLabelOffsetSet");
    }
    run.Add("labelOffset", labelOffset);
}

// Speed, strobe time, print width and the image shift (both modes).
void ApplyCommon(SetupRun& run, std::uint32_t* h, int printer, std::uint32_t paperType, CQnString& scratch) {
    std::uint16_t speed = 0;
    PrintcoreGetPrinterSpeed(h, speed, scratch);
    if (KovLinePrnSpeedSet(printer, static_cast<std::uint8_t>(speed)) <= 0) {
        run.Fail(OPOS_E_FAILURE, "error call KovLinePrnSpeedSet");
        return;
    }
    run.Add("speed", speed);
    std::uint8_t strobe = 0;
    // The configured strobe time is a percentage: 100 is sent as 0, 80 as -20 and 120 as 20.
    // Values from 0 to 227 fit the signed byte after the subtraction.
    PrintcoreGetStrobeTime(h, strobe, scratch);
    // Sent as the difference to 100 %, an 8-bit two's-complement value.
    if (KovLinePrnStrobeTime(printer, static_cast<std::int8_t>(strobe - 100)) <= 0) {
        run.Fail(OPOS_E_FAILURE, "error call KovLinePrnStrobeTime");
        return;
    }
    run.Add("strobeTime", strobe);
    // Paper type 0 leaves the printer's print width as it is. The width and the alignment are read
    // together for the given paper type and go to the printer in one call.
    if (paperType != 0) {
        std::uint16_t width = 0;
        std::uint8_t alignment = 0;
        PrintcoreGetPaperWidth(h, width, alignment, paperType, scratch);
        run.Add("paperwidth", width);
        run.Add("driveralignment", alignment);
        // This call answers 0 for success, unlike the others in this function, where 0 or less is
        // a failure. The test must not be brought into line with them.
        if (KovLinePrnPrintWidthSet(printer, static_cast<std::int16_t>(width), alignment) != 0) {
            run.Fail(OPOS_E_FAILURE, "error call KovLinePrnPrintWidthSet");
            return;
        }
    }
    // The image shift is read for the description only; this step makes no printer call with it.
    std::int16_t shift = 0;
    PrintcoreGetImageShiftX(h, shift, scratch);
    run.Add("imageshiftx", shift);
}

}  // namespace engine_setup_detail

namespace esd = engine_setup_detail;

// Works in three stages: the paper mode, the extras of label mode, then the settings common to
// both modes. Each stage runs only if the earlier ones succeeded, and the result is the code of
// the one that failed. Nothing is rolled back, so settings sent before a failure stay applied. The
// handle h points to the index of the instance; a null pointer or an index out of range answers
// OPOS_E_CLOSED before any printer call.
std::int32_t PrintcoreSetPrinterConfig(std::uint32_t* h, CQnString& text) {
    if (h == nullptr || *h >= PRINTCORE_INSTANCE_COUNT) {
        PrintcoreReportPrinterError(esd::kFunction, "printer not opened!", text);
        return OPOS_E_CLOSED;
    }
    PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    const int printer = r.printerHandle;
    // A setting that cannot be read does not stop the set-up; its message
    // does not become the caller's text either.
    CQnString scratch;
    esd::SetupRun run(text);

    std::uint32_t paperType = 0;
    PrintcoreGetPaperType(h, paperType, scratch);
    run.Add("papertype", static_cast<std::int32_t>(paperType));
    const std::uint32_t kind = PrintcorePaperKindFromType(paperType);
    run.Add("typemode", static_cast<std::int32_t>(kind));

    std::uint8_t mode = 0;
    PrintcoreGetPrinterMode(h, mode, scratch);

    // A printer that keeps its own light-barrier values is given configured
    // ones only while it has not learnt its own (it reports 255).
    bool useConfigured = true;
    // The printer is asked for the value that matters to its paper: the gap for kind 2, the
    // paper-end threshold for the others. An answer of 255 means nothing learnt, so the configured
    // values are used; an answer of 90, say, keeps them back. A query that fails keeps them back
    // too.
    if (r.capabilityCache[PRINTCORE_CAP_STORES_SENSOR_VALUES] == PRINTCORE_CAP_YES) {
        useConfigured = false;
        std::uint8_t learnt = 0;
        if (kind != 2) {
            useConfigured = KovLinePrnThresholdSensorValuePaperEndGet(printer, &learnt) > 0 && learnt == esd::kNotLearnt;
        } else {
            useConfigured = KovLinePrnGapGet(printer, &learnt) > 0 && learnt == esd::kNotLearnt;
        }
    }
    // Both stay 0 unless the configured values are wanted. ApplyPaperMode gets the threshold
    // either way, while ApplyLabelExtras looks at useConfigured before it sends the gap value.
    std::uint8_t threshold = 0;
    std::uint8_t gapValue = 0;
    if (useConfigured) {
        PrintcoreGetPaperGapSensorValue(h, threshold, scratch);
        PrintcoreGetLabelGapValue(h, gapValue, paperType, scratch);
    }

    run.AddText(mode == PRINTCORE_MODE_LABEL ? ";printerMode:label" : ";printerMode:ticket");
    run.Add("threshold_sensor_value_paper_end", threshold);
    std::uint16_t gapLines = 0;
    PrintcoreGetLabelsGap(h, gapLines, scratch);
    run.Add("lines_between_labels", gapLines);
    std::uint16_t labelLength = 0;
    PrintcoreGetLabelLength(h, labelLength, scratch);
    run.Add("label_length", labelLength);

    esd::ApplyPaperMode(run, printer, kind, mode, threshold, labelLength, gapLines);
    // The extras depend on the printer mode, not on the paper kind, so a printer in label mode
    // gets them with black mark paper as well.
    if (run.Ok() && mode == PRINTCORE_MODE_LABEL) {
        esd::ApplyLabelExtras(run, h, printer, paperType, useConfigured, gapValue, scratch);
    }
    if (run.Ok()) esd::ApplyCommon(run, h, printer, paperType, scratch);

    if (PrintcoreTracing()) {
        // Shortens the compact numbers of up to three digits (a 0 becomes empty).
        for (const char* zeros : {" 0000000000", " 000000000", " 00000000", " 0000000"}) {
            // The longest run of zeros has to go first. " 0000000005" loses its space and nine
            // zeros and becomes "5"; starting with the shortest pattern would leave "005". A
            // number of four digits, such as " 0000001234", matches none of the patterns and keeps
            // its padding.
            run.description.Replace(zeros, "", false);
        }
        PrintcoreTrace(PRINTCORE_SEV_POLL, run.description, PRINTCORE_SRC_PRINTER, __LINE__);
        PrintcoreTrace(PRINTCORE_SEV_INFO,
                       CQnString("Leaving... PrintcoreSetPrinterConfig with ret=") + PrintcoreSignedText(run.result),
                       PRINTCORE_SRC_PRINTER, __LINE__);
    }
    return run.result;
}
