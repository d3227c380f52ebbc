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

// The printer reported that it printed nothing of the request: out of paper
// (114 with 203 of a PrintNormal, 203 of a page), no label (261), its cover
// open (201; the application reads 114 with 201).
bool PrintedNothing(std::int32_t result) {
    return result == OPOS_E_EXTENDED || result == PRINTCORE_EXT_PAPER_EMPTY || result == PRINTCORE_EXT_NO_LABEL ||
           result == PRINTCORE_EXT_COVER_OPEN;
}

}  // namespace engine_request_output_detail

namespace erod = engine_request_output_detail;

PrintcoreRequestOutput::PrintcoreRequestOutput(PrintcoreInstance& instance) : r_(instance) {}

PrintcoreRequestOutput::~PrintcoreRequestOutput() = default;

// ---- the request ---------------------------------------------------------------------

void PrintcoreRequestOutput::Begin(bool validateOnly) {
    if (depth_++ != 0) return;
    bound_ = validateOnly ? 0 : BoundOfPrinter();
    bytes_ = 0;
    refused_ = false;
    failed_ = false;
    failure_ = "";
    lastKind_ = PrintcoreFlushKind::Ticket;
    lastName_ = "";
    fileCause_.clear();
    sink_.reset();
    if (validateOnly || r_.printerHandle == 0) return;
    CQnString folder;
    sink_ = KovLinePrnSink::Open(r_.printerHandle, FolderOfInstance(folder));
}

void PrintcoreRequestOutput::BoundStart() {
    if (depth_ == 0 || bound_ != 0) return;
    bound_ = BoundOfPrinter();
}

std::int32_t PrintcoreRequestOutput::End(std::int32_t result, const char* function, CQnString& errorText) {
    if (depth_ == 0 || --depth_ != 0) return result;
    std::unique_ptr<KovLinePrnSink> sink = std::move(sink_);
    const bool refused = refused_;
    const bool discard = refused_ || failed_ || erod::PrintedNothing(result);
    const CQnString failure = failure_;
    bound_ = 0;
    bytes_ = 0;
    refused_ = false;
    failed_ = false;
    failure_ = "";
    if (sink && discard) sink->Discard();
    // A bounded request's part or band that the printer refused fails the
    // request at its end, as if nothing of it had been sent before.
    if (!failure.IsEmpty() && !refused && result == 0) {
        PrintcoreReportError(function, failure, errorText);
        return OPOS_E_FAILURE;
    }
    if (!sink || discard) return result;
    if (sink->Commit() == 0) return result;
    fileCause_ = sink->FailureCause();
    if (result != 0 || !KovLinePrnOutputBounded(r_.printerHandle)) return result;
    // The files are all that such a printer prints: without them it printed nothing.
    PrintcoreReportError(function, FlushFailureText(lastKind_, lastName_), errorText);
    return OPOS_E_FAILURE;
}

void PrintcoreRequestOutput::Discard() {
    if (depth_ != 0) failed_ = true;
}

void PrintcoreRequestOutput::Reset() {
    bound_ = 0;
    bytes_ = 0;
    refused_ = false;
    failed_ = false;
    failure_ = "";
    depth_ = 0;
    sink_.reset();
}

void PrintcoreRequestOutput::Failed(const CQnString& text) {
    failed_ = true;
    if (failure_.IsEmpty()) failure_ = text;
}

const char* PrintcoreRequestOutput::FolderOfInstance(CQnString& folder) const {
    if (!r_.configCache.loaded) return nullptr;
    folder = r_.configCache.bitmapPath.GetDirectory();
    return folder.GetText();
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
    // refused, and so is the render and the request, which then leaves
    // nothing of what it wrote.
    if (bound_ != 0) {
        const std::uint64_t bytes = static_cast<std::uint64_t>(band->rect.bottom - band->rect.top) * PrintcoreRowBytes(r_);
        if (refused_ || bytes_ + bytes > bound_) {
            refused_ = true;
            return OPOS_E_FAILURE;
        }
        bytes_ += bytes;
        // After a refused band or part the bounded request prints nothing:
        // its later bands go nowhere.
        if (failed_) return 0;
    }
    PrintcoreTrace(PRINTCORE_SEV_DETAIL, kEnter, PRINTCORE_SRC_PRINTER, __LINE__);
    int written = KOVLINEPRN_ERR_HANDLE;
    if (sink_) {
        written = sink_->Band(size, band->rowPtr, band->rowBytes);
        if (written < 0 && bound_ != 0) {
            // The bounded request prints nothing: what it wrote goes at its
            // end, which answers for the refused band (and the file that
            // failed, when one did).
            const std::string cause = sink_->FailureCause();
            Failed(cause.empty() ? CQnString(erod::kWriteCall) : CQnString(erod::kWriteCall) + ": " + cause.c_str());
            PrintcoreTrace(PRINTCORE_SEV_ERROR, kLeaveError, PRINTCORE_SRC_PRINTER, __LINE__);
            return 0;
        }
    } else if (std::unique_ptr<KovLinePrnSink> once = KovLinePrnSink::Open(r_.printerHandle, nullptr)) {
        written = once->Band(size, band->rowPtr, band->rowBytes);
        if (written >= 0) once->Commit();
    }
    if (written < 0) {
        PrintcoreTrace(PRINTCORE_SEV_ERROR, kLeaveError, PRINTCORE_SRC_PRINTER, __LINE__);
        return OPOS_E_FAILURE;
    }
    PrintcoreTrace(PRINTCORE_SEV_DETAIL, kLeave, PRINTCORE_SRC_PRINTER, __LINE__);
    return 0;
}

// ---- the flush of a part ---------------------------------------------------------------

int PrintcoreRequestOutput::FolderRefusal(CQnString& folder, kov::BeneathFd* opened) const {
    if (!r_.configCache.loaded || r_.printerHandle == 0 || !KovLinePrnOutputBounded(r_.printerHandle)) return 0;
    return r_.configCache.FolderRefusal(folder, opened);
}

int PrintcoreRequestOutput::PartEnd(KovLinePrnSink& sink, PrintcoreFlushKind kind, int feedFirst, const char* folder,
                                    const char* name, kov::BeneathFd checkedFolder) const {
    if (kind == PrintcoreFlushKind::Ticket) {
        PrintcoreTrace(PRINTCORE_SEV_DETAIL, "Calling.. KovLinePrnFlush");
        const int flushed = sink.PartEnd(kind, feedFirst, folder, name, std::move(checkedFolder));
        PrintcoreTrace(PRINTCORE_SEV_DETAIL, "KovLinePrnFlush done");
        return flushed;
    }
    PrintcoreTrace(PRINTCORE_SEV_DETAIL, "Calling.. KovLinePrnLabelEx");
    const int printed = sink.PartEnd(kind, feedFirst, folder, name, std::move(checkedFolder));
    PrintcoreTrace(PRINTCORE_SEV_DETAIL, "KovLinePrnLabelEx done");
    return printed;
}

int PrintcoreRequestOutput::FlushPart(PrintcoreFlushKind kind, CQnString* partName) {
    CQnString folder, name;
    const char* folderText = FolderOfInstance(folder);
    if (r_.configCache.loaded) name = r_.configCache.NextFileName();
    if (partName != nullptr) *partName = name;
    lastKind_ = kind;
    lastName_ = name;
    const int feedFirst =
        kind == PrintcoreFlushKind::Label && r_.currentLabel && r_.currentLabel->IsReversion() ? 1 : 0;
    // A printer that prints only into bitmap files has printed nothing when
    // they cannot be written: its part is dropped, and the flush fails.
    // A bounded request answers for its parts at its end: a part the
    // printer refused makes it print nothing, and 1 is answered here.
    const bool bounded = sink_ && bound_ != 0;
    // The folder as the check opened it is the one the part's files go into.
    CQnString refusedFolder;
    kov::BeneathFd checkedFolder;
    if (FolderRefusal(refusedFolder, &checkedFolder) != 0) {
        KovLinePrnClearPrinterBuffer(r_.printerHandle);
        if (!bounded) return KOVLINEPRN_ERR_GENERAL;
        Failed(FlushFailureText(kind, name));
        return 1;
    }
    if (bounded && failed_) return 1;
    if (sink_) {
        const int ended = PartEnd(*sink_, kind, feedFirst, folderText, name.GetText(), std::move(checkedFolder));
        if (ended < 0) fileCause_ = sink_->FailureCause();
        if (!bounded) return ended;
        if (ended < 0) Failed(FlushFailureText(kind, name));
        return 1;
    }
    std::unique_ptr<KovLinePrnSink> once = KovLinePrnSink::Open(r_.printerHandle, folderText);
    if (!once) return KOVLINEPRN_ERR_HANDLE;
    const int ended = PartEnd(*once, kind, feedFirst, folderText, name.GetText(), std::move(checkedFolder));
    if (ended < 0) {
        fileCause_ = once->FailureCause();
        once->Discard();
        return ended;
    }
    const int placed = once->Commit();
    if (placed < 0) fileCause_ = once->FailureCause();
    return placed < 0 && KovLinePrnOutputBounded(r_.printerHandle) ? placed : ended;
}

CQnString PrintcoreRequestOutput::FlushFailureText(PrintcoreFlushKind kind, const CQnString& fileName) const {
    CQnString text(kind == PrintcoreFlushKind::Ticket ? erod::kFlushCall : erod::kLabelCall);
    const CQnString withCause = fileCause_.empty() ? text : text + ": " + fileCause_.c_str();
    if (fileName.IsEmpty()) {
        CQnString folder;
        const int refused = FolderRefusal(folder);
        if (refused == 0) return withCause;
        return text + ": the bitmap folder " + folder + " cannot be written (" + kov::BeneathCause(refused) + ")";
    }
    const int refused = r_.configCache.PartRefusal(fileName);
    if (refused == 0) return withCause;
    return text + ": the print-to-file part " + r_.configCache.bitmapPath.GetDirectory() + fileName +
           " cannot be written (" + kov::BeneathCause(refused) + ")";
}
