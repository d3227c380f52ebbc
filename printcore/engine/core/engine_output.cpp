/*
 * Sends a finished part to the printer, either at once or, inside a request with an output bound,
 * at the end of that request. PrintcoreFlushPart settles folder, file name and feed direction,
 * then flushes through FlushNow or appends a step to the instance's heldOutput.
 * PrintcoreRequestBegin and PrintcoreRequestEnd must be paired: requestDepth counts the nesting,
 * and the outermost end drops the held steps or replays them. Replay uses FlushNow as well, so
 * held and direct flushes make the same device calls.
 */
#include "printcore/engine/core/engine_output.h"

#include <utility>

#include "platform/folders/beneath.h"
#include "printcore/device/kovlineprn.h"
#include "printcore/engine/core/engine_trace.h"
#include "printcore/engine/label/label.h"

namespace engine_output_detail {

const char kWriteCall[] = "error call KovLinePrnWriteToPrinterBuffer";
const char kFlushCall[] = "error call KovLinePrnFlush";
const char kLabelCall[] = "error call KovLinePrnLabelEx";

// The bitmap folder is process-wide, so it is set right before the flush that relies on it;
// another instance may have set its own in between. A negative answer is the device's refusal.
int FlushNow(const PrintcoreInstance& r, PrintcoreFlushKind kind, int feedFirst, bool setFolder, const char* folder,
             const char* name) {
    if (setFolder) KovLinePrnBmpPathSet(folder);
    if (kind == PrintcoreFlushKind::Ticket) {
        PrintcoreTrace(PRINTCORE_SEV_DETAIL, "Calling.. KovLinePrnFlush");
        const int flushed = KovLinePrnFlush(r.printerHandle, name);
        PrintcoreTrace(PRINTCORE_SEV_DETAIL, "KovLinePrnFlush done");
        return flushed;
    }
    PrintcoreTrace(PRINTCORE_SEV_DETAIL, "Calling.. KovLinePrnLabelEx");
    int motor = 0;
    const int printed = KovLinePrnLabelEx(r.printerHandle, feedFirst, 0, 0, nullptr, 0, &motor, name);
    PrintcoreTrace(PRINTCORE_SEV_DETAIL, "KovLinePrnLabelEx done");
    return printed;
}

// Hands the held output to the printer in order: 0, or the text of the
// step the printer refused (what it held then is dropped).
CQnString Replay(const PrintcoreInstance& r, const PrintcoreHeldOutput& held) {
    for (const PrintcoreHeldOutput::Step& step : held.steps) {
        // Flush kinds start at 1, which leaves 0 to mark a step that carries rows.
        if (step.flush == 0) {
            if (KovLinePrnWriteToPrinterBuffer(r.printerHandle, static_cast<int>(step.rows.size()), step.rows.data(),
                                               step.rowBytes) < 0) {
                // Rows accepted from earlier steps are cleared as well, or they would come out
                // with the next part.
                KovLinePrnClearPrinterBuffer(r.printerHandle);
                return kWriteCall;
            }
            continue;
        }
        const auto kind = static_cast<PrintcoreFlushKind>(step.flush);
        if (FlushNow(r, kind, step.feedFirst, step.setFolder, step.folder.c_str(), step.name.c_str()) < 0) {
            return PrintcoreFlushFailureText(r, kind, CQnString(step.name.c_str()));
        }
    }
    return CQnString();
}

}  // namespace engine_output_detail

namespace eod = engine_output_detail;

std::uint64_t PrintcoreRequestOutputBound(const PrintcoreInstance& r) {
    if (!r.configCache.loaded || r.printerHandle == 0 || !KovLinePrnOutputBounded(r.printerHandle)) return 0;
    if (r.configCache.bitmapPath.GetDirectory().IsEmpty()) return 0;
    return r.configCache.maxBitmapBytes;
}

// The file name is taken when the part ends, not at replay, so partName is filled at once and a
// held step keeps the name it was given.
int PrintcoreFlushPart(PrintcoreInstance& r, PrintcoreFlushKind kind, CQnString* partName) {
    const bool setFolder = r.configCache.loaded;
    CQnString folder, name;
    if (setFolder) {
        folder = r.configCache.bitmapPath.GetDirectory();
        name = r.configCache.NextFileName();
    }
    if (partName != nullptr) *partName = name;
    const int feedFirst = kind == PrintcoreFlushKind::Label && r.currentLabel && r.currentLabel->IsReversion() ? 1 : 0;
    if (r.requestOutputBound != 0) {
        PrintcoreHeldOutput::Step step;
        step.flush = static_cast<std::uint8_t>(kind);
        step.feedFirst = static_cast<std::uint8_t>(feedFirst);
        step.setFolder = setFolder;
        step.folder = folder.GetText();
        step.name = name.GetText();
        r.heldOutput.steps.push_back(std::move(step));
        return 1;
    }
    return eod::FlushNow(r, kind, feedFirst, setFolder, folder.GetText(), name.GetText());
}

CQnString PrintcoreFlushFailureText(const PrintcoreInstance& r, PrintcoreFlushKind kind,
                                    const CQnString& fileName) {
    CQnString text(kind == PrintcoreFlushKind::Ticket ? eod::kFlushCall : eod::kLabelCall);
    if (fileName.IsEmpty()) return text;
    // 0 means that the file is not the cause, so the plain call text stands.
    const int refused = r.configCache.PartRefusal(fileName);
    if (refused == 0) return text;
    return text + ": the print-to-file part " + r.configCache.bitmapPath.GetDirectory() + fileName +
           " cannot be written (" + kov::BeneathCause(refused) + ")";
}

void PrintcoreRequestBegin(PrintcoreInstance& r, bool validateOnly) {
    // Only the outermost begin goes on: a nested one would drop the output held so far and reset
    // the byte count.
    if (r.requestDepth++ != 0) return;
    r.requestOutputBound = validateOnly ? 0 : PrintcoreRequestOutputBound(r);
    r.requestOutputBytes = 0;
    r.requestOutputRefused = 0;
    r.heldOutput.Clear();
    if (!validateOnly && r.printerHandle != 0) {
        KovLinePrnBitmapPartsKeep(r.printerHandle);
        // Bands that the printer writes before the flush lie in this folder too.
        if (r.configCache.loaded) KovLinePrnBmpPathSet(r.configCache.bitmapPath.GetDirectory().GetText());
    }
}

void PrintcoreRequestBoundStart(PrintcoreInstance& r) {
    // Outside a request nothing would ever replay the held steps, and a bound already in force is
    // kept.
    if (r.requestDepth == 0 || r.requestOutputBound != 0) return;
    r.requestOutputBound = PrintcoreRequestOutputBound(r);
}

std::int32_t PrintcoreRequestEnd(PrintcoreInstance& r, std::int32_t result, const char* function,
                                 CQnString& errorText) {
    // An end without a begin changes nothing. With two requests nested, the inner end lowers the
    // depth from 2 to 1 and returns here.
    if (r.requestDepth == 0 || --r.requestDepth != 0) return result;
    const bool refused = r.requestOutputRefused != 0;
    r.requestOutputBound = 0;
    r.requestOutputBytes = 0;
    r.requestOutputRefused = 0;
    PrintcoreHeldOutput held;
    // The steps are moved out first, so the instance holds nothing afterwards, whichever way the
    // call returns.
    std::swap(held, r.heldOutput);
    if (refused || held.steps.empty()) return result;
    const CQnString failed = eod::Replay(r, held);
    // An earlier error in result outranks a failed replay, which is then not reported.
    if (failed.IsEmpty() || result != 0) return result;
    PrintcoreReportError(function, failed, errorText);
    return OPOS_E_FAILURE;
}
