#include "printcore/engine/core/engine_request_output.h"

#include <cstdio>
#include <utility>

#include "kel/lay/lay.h"
#include "platform/folders/beneath.h"
#include "printcore/device/kovlineprn.h"
#include "printcore/engine/core/engine_instance.h"
#include "printcore/engine/core/engine_label_print.h"
#include "printcore/engine/core/engine_trace.h"
#include "printcore/engine/label/label.h"

namespace engine_request_output_detail {

const char kFlushCall[] = "error call KovLinePrnFlush";
const char kLabelCall[] = "error call KovLinePrnLabelEx";
const char kWriteCall[] = "error call KovLinePrnWriteToPrinterBuffer";

}  // namespace engine_request_output_detail

namespace erod = engine_request_output_detail;

// ---- the request ---------------------------------------------------------------------

void PrintcoreRequestOutput::Begin(bool validateOnly) {
    if (depth_++ != 0) return;
    bound_ = validateOnly ? 0 : BoundOfPrinter();
    bytes_ = 0;
    refused_ = false;
    ClearHeld();
    if (!validateOnly && r_.printerHandle != 0) {
        KovLinePrnBitmapPartsKeep(r_.printerHandle);
        // Bands that the printer writes before the flush lie in this folder too.
        if (r_.configCache.loaded) KovLinePrnBmpPathSet(r_.configCache.bitmapPath.GetDirectory().GetText());
    }
}

void PrintcoreRequestOutput::BoundStart() {
    if (depth_ == 0 || bound_ != 0) return;
    bound_ = BoundOfPrinter();
}

std::int32_t PrintcoreRequestOutput::End(std::int32_t result, const char* function, CQnString& errorText) {
    if (depth_ == 0 || --depth_ != 0) return result;
    const bool refused = refused_;
    bound_ = 0;
    bytes_ = 0;
    refused_ = false;
    std::vector<Step> held;
    std::swap(held, held_);
    if (refused || held.empty()) return result;
    const CQnString failed = Replay(held);
    if (failed.IsEmpty() || result != 0) return result;
    PrintcoreReportError(function, failed, errorText);
    return OPOS_E_FAILURE;
}

void PrintcoreRequestOutput::DropHeld() { ClearHeld(); }

void PrintcoreRequestOutput::Reset() {
    bound_ = 0;
    bytes_ = 0;
    refused_ = false;
    depth_ = 0;
    ClearHeld();
}

void PrintcoreRequestOutput::ClearHeld() {
    held_.clear();
    held_.shrink_to_fit();
}

// ---- the bound -----------------------------------------------------------------------

std::uint64_t PrintcoreRequestOutput::BoundOfPrinter() const {
    if (!r_.configCache.loaded || r_.printerHandle == 0 || !KovLinePrnOutputBounded(r_.printerHandle)) return 0;
    if (r_.configCache.bitmapPath.GetDirectory().IsEmpty()) return 0;
    return r_.configCache.maxBitmapBytes;
}

bool PrintcoreRequestOutput::AheadFits(std::uint64_t rows, std::uint64_t& bytes) {
    bytes = rows * PrintcoreRowBytes(r_) + bytes_;
    if (bound_ == 0 || bytes <= bound_) return true;
    refused_ = true;
    return false;
}

CQnString PrintcoreRequestOutput::RefusalText() const {
    char message[128];
    std::snprintf(message, sizeof message, "%s (%llu bytes)", kBoundMessage,
                  static_cast<unsigned long long>(bound_));
    return CQnString(message);
}

// ---- the band sink -------------------------------------------------------------------

KelErr PrintcoreWriteToPrinterBuffer(TYlayHdr*, std::uintptr_t value, const TYlayBand* band) {
    auto* output = reinterpret_cast<PrintcoreRequestOutput*>(value);
    return output != nullptr ? output->Band(band) : OPOS_E_FAILURE;
}

KelErr PrintcoreRequestOutput::Band(const TYlayBand* band) {
    // The texts are made once: a band costs no allocation.
    static const CQnString kEnter("Entering.. KovLinePrnWriteToPrinterBuffer");
    static const CQnString kLeave("Leaving.. KovLinePrnWriteToPrinterBuffer");
    static const CQnString kLeaveError("Leaving.. KovLinePrnWriteToPrinterBuffer with error");

    r_.outputWritten = 1;
    if (r_.forceOutput == 0 && r_.dryRunPass != 0) return 0;
    if (band == nullptr || band->rowPtr == nullptr || band->rowBytes <= 0 || band->rect.bottom <= band->rect.top) {
        return 0;  // an empty band holds nothing to print
    }
    const int size = (band->rect.bottom - band->rect.top) * band->rowBytes;
    // A request may hand the printer only so many bitmap bytes (its rows at
    // the printer's bytes per row): the band that would pass the bound is
    // refused, and so is the render; the bands within it are held until the
    // request ends, so nothing of a request refused later reaches the printer.
    if (bound_ != 0) {
        const std::uint64_t bytes = static_cast<std::uint64_t>(band->rect.bottom - band->rect.top) * PrintcoreRowBytes(r_);
        if (refused_ || bytes_ + bytes > bound_) {
            refused_ = true;
            return OPOS_E_FAILURE;
        }
        bytes_ += bytes;
        Step step;
        step.rows.assign(band->rowPtr, band->rowPtr + size);
        step.rowBytes = band->rowBytes;
        held_.push_back(std::move(step));
        return 0;
    }
    PrintcoreTrace(PRINTCORE_SEV_DETAIL, kEnter, PRINTCORE_SRC_PRINTER, __LINE__);
    if (KovLinePrnWriteToPrinterBuffer(r_.printerHandle, size, band->rowPtr, band->rowBytes) < 0) {
        PrintcoreTrace(PRINTCORE_SEV_ERROR, kLeaveError, PRINTCORE_SRC_PRINTER, __LINE__);
        return OPOS_E_FAILURE;
    }
    PrintcoreTrace(PRINTCORE_SEV_DETAIL, kLeave, PRINTCORE_SRC_PRINTER, __LINE__);
    return 0;
}

// ---- the flush of a part ---------------------------------------------------------------

int PrintcoreRequestOutput::FolderRefusal(CQnString& folder) const {
    if (!r_.configCache.loaded || r_.printerHandle == 0 || !KovLinePrnOutputBounded(r_.printerHandle)) return 0;
    return r_.configCache.FolderRefusal(folder);
}

int PrintcoreRequestOutput::FlushNow(PrintcoreFlushKind kind, int feedFirst, bool setFolder, const char* folder,
                                     const char* name) const {
    // A printer that prints only into bitmap files has printed nothing when
    // they cannot be written: its part is dropped, and the flush fails.
    CQnString refusedFolder;
    if (FolderRefusal(refusedFolder) != 0) {
        KovLinePrnClearPrinterBuffer(r_.printerHandle);
        return KOVLINEPRN_ERR_GENERAL;
    }
    if (setFolder) KovLinePrnBmpPathSet(folder);
    if (kind == PrintcoreFlushKind::Ticket) {
        PrintcoreTrace(PRINTCORE_SEV_DETAIL, "Calling.. KovLinePrnFlush");
        const int flushed = KovLinePrnFlush(r_.printerHandle, name);
        PrintcoreTrace(PRINTCORE_SEV_DETAIL, "KovLinePrnFlush done");
        return flushed;
    }
    PrintcoreTrace(PRINTCORE_SEV_DETAIL, "Calling.. KovLinePrnLabelEx");
    int motor = 0;
    const int printed = KovLinePrnLabelEx(r_.printerHandle, feedFirst, 0, 0, nullptr, 0, &motor, name);
    PrintcoreTrace(PRINTCORE_SEV_DETAIL, "KovLinePrnLabelEx done");
    return printed;
}

CQnString PrintcoreRequestOutput::Replay(const std::vector<Step>& steps) const {
    for (const Step& step : steps) {
        if (step.flush == 0) {
            if (KovLinePrnWriteToPrinterBuffer(r_.printerHandle, static_cast<int>(step.rows.size()), step.rows.data(),
                                               step.rowBytes) < 0) {
                KovLinePrnClearPrinterBuffer(r_.printerHandle);
                return erod::kWriteCall;
            }
            continue;
        }
        const auto kind = static_cast<PrintcoreFlushKind>(step.flush);
        if (FlushNow(kind, step.feedFirst, step.setFolder, step.folder.c_str(), step.name.c_str()) < 0) {
            return FlushFailureText(kind, CQnString(step.name.c_str()));
        }
    }
    return CQnString();
}

int PrintcoreRequestOutput::FlushPart(PrintcoreFlushKind kind, CQnString* partName) {
    const bool setFolder = r_.configCache.loaded;
    CQnString folder, name;
    if (setFolder) {
        folder = r_.configCache.bitmapPath.GetDirectory();
        name = r_.configCache.NextFileName();
    }
    if (partName != nullptr) *partName = name;
    const int feedFirst =
        kind == PrintcoreFlushKind::Label && r_.currentLabel && r_.currentLabel->IsReversion() ? 1 : 0;
    if (bound_ != 0) {
        Step step;
        step.flush = static_cast<std::uint8_t>(kind);
        step.feedFirst = static_cast<std::uint8_t>(feedFirst);
        step.setFolder = setFolder;
        step.folder = folder.GetText();
        step.name = name.GetText();
        held_.push_back(std::move(step));
        return 1;
    }
    return FlushNow(kind, feedFirst, setFolder, folder.GetText(), name.GetText());
}

CQnString PrintcoreRequestOutput::FlushFailureText(PrintcoreFlushKind kind, const CQnString& fileName) const {
    CQnString text(kind == PrintcoreFlushKind::Ticket ? erod::kFlushCall : erod::kLabelCall);
    if (fileName.IsEmpty()) {
        CQnString folder;
        const int refused = FolderRefusal(folder);
        if (refused == 0) return text;
        return text + ": the bitmap folder " + folder + " cannot be written (" + kov::BeneathCause(refused) + ")";
    }
    const int refused = r_.configCache.PartRefusal(fileName);
    if (refused == 0) return text;
    return text + ": the print-to-file part " + r_.configCache.bitmapPath.GetDirectory() + fileName +
           " cannot be written (" + kov::BeneathCause(refused) + ")";
}
