// The exported print operations: text, bitmaps and logos, UPOS page mode,
// validation of print data, and the small per-instance properties
// AsyncMode, Claimed, State and RecLineChars. They check their arguments,
// trace, and hand the work to the converter, the label store and the label
// renderer.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "printcore/device/kovlineprn.h"
#include "printcore/engine/convert/converter.h"
#include "printcore/engine/convert/converter_internal.h"
#include "printcore/engine/convert/font_state.h"
#include "printcore/engine/convert/markup.h"
#include "printcore/engine/core/engine_guards.h"
#include "printcore/engine/core/engine_label_print.h"
#include "printcore/engine/core/engine_label_store.h"
#include "printcore/engine/core/engine_request_output.h"
#include "printcore/engine/core/engine_trace.h"
#include "printcore/engine/label/label.h"
#include "printcore/engine/printcore_exports.h"

namespace print_exports_detail {

// The one width PrintcoreSetBitmap accepts; every other value is refused as illegal.
constexpr std::int32_t kBitmapAsIs = -11;
constexpr std::size_t kIconPathSize = sizeof(TYUPOSIconStruct::path);

// The longest line a trace record holds: the writer drops a longer one.
constexpr std::size_t kTraceLineMax = 0xFFFF;

// The data as the traces show it (up to a NUL byte); none when that alone is
// longer than a trace line, whose line the writer would drop: a request's
// text is then not copied for it.
std::optional<CQnString> Shown(const char* data, std::uint32_t length) {
    // Null data give an empty text, while a missing result means that no entry line is to be
    // written. Length 0 stands for a C string. With a length of 10 and a NUL at offset 4, the
    // trace shows 4 characters.
    if (data == nullptr) return CQnString();
    std::size_t n = length == 0 ? std::strlen(data) : length;
    if (const void* nul = std::memchr(data, '\0', n)) n = static_cast<std::size_t>(static_cast<const char*>(nul) - data);
    if (n > kTraceLineMax) return std::nullopt;
    return CQnString(std::string(data, n).c_str());
}

CQnString Bool(bool value) {
    CQnString text;
    CQnBool(value ? 1 : 0).DumpCompact(text);
    return text;
}

// The test for tracing in here comes after the caller has built the arguments. Operations that
// would copy a request's text for them therefore ask PrintcoreTracing themselves first.
void Enter(const char* function, const std::uint32_t* insthdl, std::initializer_list<PrintcoreCallTrace::Arg> args) {
    if (PrintcoreTracing()) PrintcoreTrace(PRINTCORE_SEV_INFO, PrintcoreCallTrace::EntryLine(function, insthdl, args));
}

// Writes the leaving line and nothing else. No object does this at the end of a scope, so each new
// return in an operation that traces needs its own call.
void Leave(const char* function, std::int32_t result, std::initializer_list<PrintcoreCallTrace::Arg> outputs = {}) {
    if (PrintcoreTracing()) PrintcoreTrace(PRINTCORE_SEV_INFO, PrintcoreCallTrace::ExitLine(function, result, outputs));
}

// The guard of the operations that have none of their own: a handle that
// can name no record.
std::int32_t CheckHandle(const std::uint32_t* insthdl, const char* function, CQnString& errorText) {
    // Tests the pointer and the range of the number, not whether the instance is open. The
    // operations that use this guard must therefore cope with a record in any state.
    if (insthdl != nullptr && *insthdl < PRINTCORE_INSTANCE_COUNT) return OPOS_SUCCESS;
    PrintcoreReportError(function, "printer not opened!", errorText);
    return OPOS_E_CLOSED;
}

// Matches the whole text: "./" deletes a slot, but "./logo.bmp" is an ordinary relative path.
bool IsDeletePath(const CQnString& full) {
    const char* t = full.GetText();
    return t[0] == '\0' || std::strcmp(t, "./") == 0 || std::strcmp(t, ".\\") == 0;
}

bool IsAbsolute(const CQnFilePath& file) { return file.GetDirectoryPart().GetText()[0] == '/'; }

// Prints "ESC|<slot>B" with the instance's line width kept; 114 becomes the extended code.
std::int32_t PrintSlot(std::uint32_t* insthdl, unsigned long slot, CQnString& errorText) {
    // Slot 12 gives ESC, "|12B". The buffer holds the largest 64-bit slot as well: 20 digits plus
    // ESC, bar, letter and NUL make 24 bytes.
    char text[32];
    std::snprintf(text, sizeof text, "\033|%luB", slot);
    // The handle is used without a check, so callers come here after TakeSlot has succeeded for
    // it.
    PrintcoreInstance& r = PrintcoreInstanceAt(*insthdl);
    const std::int32_t keptChars = r.recLineChars;
    std::int32_t extended = 0;
    // The application sent no sequence.
    std::int32_t result = PrintcorePrintNormalFrom(PrintcoreDataOrigin::Engine, insthdl, text, 0, &extended, errorText);
    r.recLineChars = keptChars;
    return result == OPOS_E_EXTENDED ? extended : result;
}

// A free bitmap slot; 111 "error storing bitmap at index" when none is left.
std::int32_t TakeSlot(std::uint32_t* insthdl, unsigned long& slot, const char* function, CQnString& errorText) {
    // A closed instance passes through under its own code, and every other failure becomes
    // OPOS_E_FAILURE. PrintcorePrintBitmap relies on the difference to decide whether it still
    // looks at the path.
    const std::int32_t taken = PrintcoreGetFreeIconPathMapIndex(insthdl, slot, errorText);
    if (taken == OPOS_E_CLOSED) return taken;
    if (taken != OPOS_SUCCESS) {
        PrintcoreReportError(function, "error storing bitmap at index", errorText);
        return OPOS_E_FAILURE;
    }
    return OPOS_SUCCESS;
}

// Renders the held page-mode label; every failure is 111, but a page whose
// bitmaps would pass the request's bound is 106.
std::int32_t RenderHeldLabel(std::uint32_t* insthdl, CLabel& label, CQnString& errorText) {
    const std::int32_t rendered = PrintcoreRender(insthdl, &label, true, "");
    if (rendered == 0) return OPOS_SUCCESS;
    const PrintcoreInstance& r = PrintcoreInstanceAt(*insthdl);
    // Asked before the code of the renderer is judged, because the refusal for the bound is known
    // to the output and would otherwise be reported as a failed render. It refers to the request
    // that RenderAndPrintPage has begun.
    if (r.output.Refused()) {
        PrintcoreReportError("PrintcorePageModePrint", r.output.RefusalText(), errorText);
        return OPOS_E_ILLEGAL;
    }
    if (rendered == 4701 || rendered == 4201 || rendered == OPOS_E_FAILURE) {
        PrintcoreReportError("PrintcorePageModePrint", "Barcode or other content too big for field", errorText);
    } else {
        char message[64];
        std::snprintf(message, sizeof message, "render failed with Kel error %d", static_cast<int>(rendered));
        PrintcoreReportError("PrintcorePageModePrint", message, errorText);
    }
    return OPOS_E_FAILURE;
}

// A page prints as a whole or not at all: after a failed render the output
// rendered for the page (its feeds, a part of it) is dropped, so that none of
// it comes out with the next receipt. A transaction keeps what it collected
// before the page. The page is a print request of its own: a page refused
// for its bound leaves nothing.
std::int32_t RenderAndPrintPage(std::uint32_t* insthdl, PrintcoreInstance& r, CQnString& errorText) {
    // Begin and End enclose the page as one request, and End turns the result into the answer of
    // the call. A return between them would leave the request open.
    r.output.Begin(false);
    std::int32_t result = RenderHeldLabel(insthdl, *r.currentLabel, errorText);
    if (result == OPOS_SUCCESS) {
        result = PrintcorePrintLabel(insthdl, errorText);
    } else {
        r.output.Discard();
        // The printer buffer is emptied outside a transaction alone, since inside one it also
        // holds what was collected before the page. Discard above drops the output of the page in
        // both cases. outputWritten is reset to agree with the emptied buffer.
        if (r.transactionActive == 0 && r.printerHandle != 0) {
            KovLinePrnClearPrinterBuffer(r.printerHandle);
            r.outputWritten = 0;
        }
    }
    return r.output.End(result, "PrintcorePageModePrint", errorText);
}

}  // namespace print_exports_detail

namespace ped = print_exports_detail;

int32_t PrintcorePrintNormal(uint32_t* insthdl, const char* data, uint32_t length, int32_t* extendedError,
                             CQnString& errorText) {
    // Marks the data as the application's own. PrintSlot enters one level below with the Engine
    // origin, for a sequence the application did not send.
    return PrintcorePrintNormalFrom(PrintcoreDataOrigin::Application, insthdl, data, length, extendedError, errorText);
}

std::int32_t PrintcorePrintNormalFrom(PrintcoreDataOrigin origin, std::uint32_t* insthdl, const char* data,
                                      std::uint32_t length, std::int32_t* extendedError, CQnString& errorText) {
    static const char* const fn = "PrintcorePrintNormal";
    // The data are copied for the trace only when it is written.
    if (PrintcoreTracing()) {
        // For data too long to show, the entry line is left out, while the leaving line at the end
        // is still written.
        if (const std::optional<CQnString> shown = ped::Shown(data, length))
            ped::Enter(fn, insthdl,
                       {{"_str", *shown}, {"_len", PrintcoreUnsignedText(length)},
                        {"exterr", PrintcoreSignedText(extendedError != nullptr ? *extendedError : 0)}});
    }
    bool renderToFile = false;
    bool validateOnly = false;
    // Every part this call prints under a print-to-file name is kept apart;
    // a call inside a request (the cached text it prints) goes on numbering.
    if (insthdl != nullptr && *insthdl < PRINTCORE_INSTANCE_COUNT && !PrintcoreInstanceAt(*insthdl).output.InRequest())
        PrintcoreInstanceAt(*insthdl).configCache.CallBegin();
    // A bad handle is not refused above; it merely skips CallBegin. The converter receives it and
    // its result is the one returned.
    const std::int32_t result = PrintcorePrintNormal_Internal(insthdl, data, length, extendedError, &renderToFile,
                                                              &validateOnly, errorText, origin);
    // The extended code is read again after the call, so this line shows what the converter
    // stored, where the entry line showed the caller's value. A null pointer is shown as 0.
    ped::Leave(fn, result, {{"exterr", PrintcoreSignedText(extendedError != nullptr ? *extendedError : 0)}});
    return result;
}

// Runs the text through the same converter as a print, with validateOnly set, so both accept the
// same sequences. Any result but OPOS_SUCCESS makes the text invalid; an extended code is dropped,
// and the reason is left to errorText.
bool PrintcoreValidateEscString(uint32_t* insthdl, const char* data, uint32_t length, CQnString& errorText) {
    static const char* const fn = "PrintcoreValidateEscString";
    if (PrintcoreTracing()) {
        if (const std::optional<CQnString> shown = ped::Shown(data, length))
            ped::Enter(fn, insthdl, {{"_str", *shown}, {"_len", PrintcoreUnsignedText(length)}});
    }
    bool valid = false;
    // An exception from the converter counts as an invalid text, so the caller gets false and a
    // message instead of the exception.
    try {
        bool renderToFile = false;
        bool validateOnly = true;
        std::int32_t extended = 0;
        valid = PrintcorePrintNormal_Internal(insthdl, data, length, &extended, &renderToFile, &validateOnly,
                                              errorText, PrintcoreDataOrigin::Application) == OPOS_SUCCESS;
    } catch (...) {
        PrintcoreReportError(fn, "exception while parsing string, not a valid sequence", errorText);
        valid = false;
    }
    if (PrintcoreTracing()) {
        PrintcoreTrace(PRINTCORE_SEV_INFO, CQnString("Leaving... ") + fn + " with ret=" + ped::Bool(valid));
    }
    return valid;
}

// Stores a file path with its alignment in a bitmap slot, or empties the slot when the path is a
// deleting one. The image is not read here; the slot keeps the path for later bitmap sequences.
int32_t PrintcoreSetBitmap(uint32_t* insthdl, uint32_t bitmapNumber, const CQnFilePath& file, int32_t width,
                           int32_t alignment, CQnString& errorText) {
    static const char* const fn = "PrintcoreSetBitmap";
    const CQnString full = file.GetFullPath();
    ped::Enter(fn, insthdl,
               {{"id", PrintcoreUnsignedText(bitmapNumber)}, {"path", full}, {"width", PrintcoreSignedText(width)},
                {"align", PrintcoreSignedText(alignment)}});
    std::int32_t result = PrintcoreCheckOpened(insthdl, fn, errorText);
    if (result == OPOS_SUCCESS) {
        if (width != ped::kBitmapAsIs) {
            PrintcoreReportError("", "SetBitmap invalid argument >width<", errorText);
            result = OPOS_E_ILLEGAL;
        } else if (alignment < 0 && alignment != -1 && alignment != -2 && alignment != -3) {
            PrintcoreReportError("", "SetBitmap invalid argument >align<", errorText);
            result = OPOS_E_ILLEGAL;
        }
    }
    // A path text that was refused is empty here: it must not count as the
    // empty path that deletes the slot.
    if (file.IsRefused()) {
        if (result == OPOS_SUCCESS) {
            PrintcoreReportError("", file.IsTooLong() ? "SetBitmap path too long" : "SetBitmap invalid path",
                                 errorText);
            result = OPOS_E_ILLEGAL;
        }
    } else if (ped::IsDeletePath(full)) {
        // Replaces the result of the checks above, so a slot can be deleted whatever width and
        // alignment came with the call.
        result = PrintcoreFreeIconPathMapIndex(insthdl, bitmapNumber, errorText);
        PrintcoreTrace(PRINTCORE_SEV_INFO, CQnString("PrintcoreSetBitmap deleted slot #") +
                                               std::to_string(bitmapNumber).c_str());
    } else {
        if (result == OPOS_SUCCESS && !ped::IsAbsolute(file)) result = OPOS_E_ILLEGAL;
        // A slot holds paths below 2048 bytes; a longer one is refused, never cut.
        if (result == OPOS_SUCCESS && std::strlen(full.GetText()) + 1 > ped::kIconPathSize) {
            PrintcoreReportError("", "SetBitmap path too long", errorText);
            result = OPOS_E_ILLEGAL;
        }
        // PageBitmap tests the file again when the slot is used, because it can disappear after it
        // was stored.
        if (result == OPOS_SUCCESS && !printcore_convert::PrintcoreIsRegularFile(full.GetText())) {
            PrintcoreReportError("", CQnString("SetBitmap file not found:") + full, errorText);
            result = OPOS_E_NOEXIST;
        }
        if (result == OPOS_SUCCESS) {
            TYUPOSIconStruct icon;
            // The length test above counted the NUL, so the copy fits: a path of 2047 characters
            // takes exactly 2048 bytes.
            std::memcpy(icon.path, full.GetText(), std::strlen(full.GetText()) + 1);
            icon.width = width;
            icon.alignment = alignment;
            icon.type = 0;
            PrintcoreIconSet(PrintcoreInstanceAt(*insthdl), bitmapNumber, icon);
        }
    }
    ped::Leave(fn, result);
    return result;
}

// Borrows a free slot, stores the path there through PrintcoreSetBitmap, prints the slot with a
// bitmap sequence and gives the slot back. Width and alignment are checked by PrintcoreSetBitmap.
int32_t PrintcorePrintBitmap(uint32_t* insthdl, const CQnFilePath& file, uint32_t width, uint32_t alignment,
                             CQnString& errorText) {
    static const char* const fn = "PrintcorePrintBitmap";
    ped::Enter(fn, insthdl,
               {{"path", file.GetFullPath()}, {"width", PrintcoreUnsignedText(width)},
                {"alignment", PrintcoreUnsignedText(alignment)}});
    unsigned long slot = 0;
    std::int32_t result = ped::TakeSlot(insthdl, slot, "PrintBitmap", errorText);
    // Without a free slot the path is still examined, so that a bad path is answered as illegal.
    // With a good path the failure stays the result, and the two steps below are skipped.
    if (result == OPOS_SUCCESS || result == OPOS_E_FAILURE) {
        if (file.IsRefused()) {
            PrintcoreReportError("", file.IsTooLong() ? "PrintBitmap path too long" : "PrintBitmap invalid path",
                                 errorText);
            result = OPOS_E_ILLEGAL;
        } else if (!ped::IsAbsolute(file)) {
            result = OPOS_E_ILLEGAL;
        }
        if (result == OPOS_SUCCESS) {
            result = PrintcoreSetBitmap(insthdl, static_cast<uint32_t>(slot), file, static_cast<int32_t>(width),
                                        static_cast<int32_t>(alignment), errorText);
        }
        if (result == OPOS_SUCCESS) result = ped::PrintSlot(insthdl, slot, errorText);
        CQnString scratch;
        // Runs after a failed store or print too, or the slots would be used up one by one. The
        // separate text keeps the message of the real failure in errorText, and slot 0 means that
        // none was taken.
        if (slot != 0) PrintcoreFreeIconPathMapIndex(insthdl, slot, scratch);
    }
    ped::Leave(fn, result);
    return result;
}

// Prints an image from the caller's memory by way of a borrowed slot. The slot's entry carries
// width, alignment and type, while memoryBitmapState tells where the bytes are and which slot they
// belong to.
int32_t PrintcorePrintMemoryBitmap(uint32_t* insthdl, const uint8_t* data, uint32_t size, uint32_t type,
                                   uint32_t width, uint32_t alignment, CQnString& errorText) {
    static const char* const fn = "PrintcorePrintMemoryBitmap";
    ped::Enter(fn, insthdl,
               {{"width", PrintcoreUnsignedText(width)}, {"alignment", PrintcoreUnsignedText(alignment)},
                {"bitmapbuffersize", PrintcoreUnsignedText(size)}, {"type", PrintcoreUnsignedText(type)}});
    unsigned long slot = 0;
    std::int32_t result = ped::TakeSlot(insthdl, slot, fn, errorText);
    if (result == OPOS_SUCCESS) {
        PrintcoreInstance& r = PrintcoreInstanceAt(*insthdl);
        TYUPOSIconStruct icon;
        icon.width = static_cast<std::int32_t>(width);
        icon.alignment = static_cast<std::int32_t>(alignment);
        icon.type = type;
        PrintcoreIconSet(r, slot, icon);
        // The pointer is kept, not the bytes, so the caller's buffer must stay valid until this
        // function returns.
        r.memoryBitmapState.data = data;
        r.memoryBitmapState.slot = static_cast<std::int32_t>(slot);
        r.memoryBitmapState.size = size;
        result = ped::PrintSlot(insthdl, slot, errorText);
        // Cleared as soon as the print is over: the caller may release the buffer after the call,
        // and a later print must not find the old pointer.
        r.memoryBitmapState.data = nullptr;
        r.memoryBitmapState.size = 0;
        r.memoryBitmapState.slot = -1;
        CQnString scratch;
        PrintcoreFreeIconPathMapIndex(insthdl, slot, scratch);
    }
    ped::Leave(fn, result);
    return result;
}

int32_t PrintcoreSetLogo(uint32_t* insthdl, int32_t location, const char* data, uint32_t length,
                         CQnString& errorText) {
    static const char* const fn = "PrintcoreSetLogo";
    // Length 0 measures the text; its NUL is not part of the logo.
    const std::uint32_t measured =
        data == nullptr ? 0 : length == 0 ? static_cast<std::uint32_t>(std::strlen(data)) : length;
    if (PrintcoreTracing()) {
        if (const std::optional<CQnString> shown = ped::Shown(data, measured))
            ped::Enter(fn, insthdl,
                       {{"location", PrintcoreSignedText(location)}, {"str", *shown},
                        {"len", PrintcoreUnsignedText(length)}});
    }
    std::int32_t result = PrintcoreCheckOpened(insthdl, fn, errorText);
    if (result == OPOS_SUCCESS) {
        PrintcoreInstance& r = PrintcoreInstanceAt(*insthdl);
        if (location == 1 || location == 2) {
            // Stays null when there are no bytes, which removes the logo and sets its length to 0.
            // Null data count as no bytes whatever the length says.
            std::unique_ptr<std::uint8_t[]> copy;
            if (measured != 0) {
                // The copy is complete before the old logo is replaced, so a failed allocation
                // leaves the old one in place with its length.
                copy = std::make_unique<std::uint8_t[]>(measured);
                std::memcpy(copy.get(), data, measured);
            }
            (location == 1 ? r.topLogo : r.bottomLogo) = std::move(copy);
            (location == 1 ? r.topLogoLength : r.bottomLogoLength) = measured;
        } else {
            result = OPOS_E_ILLEGAL;
        }
    }
    ped::Leave(fn, result);
    return result;
}

// Prints the waiting text first, so that it comes out ahead of the page, and then acts on the
// control code. After the guard the state is busy, and every way out sets it to idle or error.
int32_t PrintcorePageModePrint(uint32_t* insthdl, int32_t control, CQnString& errorText) {
    static const char* const fn = "PrintcorePageModePrint";
    ped::Enter(fn, insthdl, {{"control", PrintcoreSignedText(control)}});
    const std::int32_t guard = PrintcoreCheckEnabled(insthdl, "", errorText);
    if (guard != OPOS_SUCCESS) {
        ped::Leave(fn, guard);
        return guard;
    }
    PrintcoreInstance& r = PrintcoreInstanceAt(*insthdl);
    r.configCache.CallBegin();
    // From here on a new return has to set the state itself, or the instance would go on reporting
    // busy.
    r.state = PRINTCORE_STATE_BUSY;
    std::int32_t result = PrintcoreFinalizeCache(insthdl, errorText);
    // The printer's state met while the waiting text printed is the call's
    // answer: nothing of the page is done after it.
    if (PrintcorePrinterState(result, 0) != 0) {
        r.state = PRINTCORE_STATE_ERROR;
        ped::Leave(fn, result);
        return result;
    }
    switch (control) {
        case 1:  // PTR_PM_PAGE_MODE
            result = PrintcoreStartLabel(insthdl, errorText);
            DoRectEmptyAndCoverOpen(insthdl, result, errorText);
            break;
        case 2:  // PTR_PM_PRINT_SAVE
            if (r.currentLabel) {
                // The label is not ended here, so the page stays held and can be changed and
                // printed again.
                result = ped::RenderAndPrintPage(insthdl, r, errorText);
            } else {
                PrintcoreReportError(fn, "PTR_PM_PRINT_SAVE, but no layout was loaded?", errorText);
                // Printing without a held label leaves a message but counts as success, and the
                // state goes back to idle.
                result = OPOS_SUCCESS;
            }
            break;
        case 3:  // PTR_PM_NORMAL
            if (r.currentLabel) result = ped::RenderAndPrintPage(insthdl, r, errorText);
            // Page mode ends even when the page failed to render. The answer of the call stays
            // that of the print, since the result of this step is not taken over.
            PrintcoreEndLabel(insthdl, errorText);
            break;
        case 4: {  // PTR_PM_CANCEL
            // Nothing below assigns the result, so a cancel answers with what printing the waiting
            // text gave. The messages of the two steps stay in the local text.
            CQnString scratch;
            PrintcoreClearLabel(insthdl, scratch);
            PrintcoreEndLabel(insthdl, scratch);
            break;
        }
        default:
            PrintcoreReportError(fn, "illegal control code for page mode print", errorText);
            result = OPOS_E_ILLEGAL;
            break;
    }
    r.state = result == OPOS_SUCCESS ? PRINTCORE_STATE_IDLE : PRINTCORE_STATE_ERROR;
    ped::Leave(fn, result);
    return result;
}

// What is cleared depends on the mode: with a label open its contents, otherwise the printer
// buffer and the waiting text. Both ways end by updating the font styles, whose result is the
// answer.
int32_t PrintcoreClearPrintArea(uint32_t* insthdl, CQnString& errorText) {
    const std::int32_t opened = PrintcoreCheckOpened(insthdl, "PrintcoreClearPrintArea", errorText);
    if (opened != OPOS_SUCCESS) return opened;
    PrintcoreInstance& r = PrintcoreInstanceAt(*insthdl);
    if (r.labelOpen == 0) {
        if (r.printerHandle != 0) KovLinePrnClearPrinterBuffer(r.printerHandle);
        // The waiting text has to go together with the printer buffer, or it would still come out
        // with the next print.
        r.textCache = "";
    } else {
        CQnString scratch;
        PrintcoreClearLabel(insthdl, scratch);
    }
    return PrintcoreUpdateFontStyles(insthdl, 0, errorText);
}

// Gives the position in dots, and 0 with success when no page is open.
int32_t PrintcoreGetPageModeVerticalPosition(uint32_t* insthdl, int32_t& position, CQnString& errorText) {
    static const char* const fn = "PrintcoreGetPageModeVerticalPosition";
    const std::int32_t claimed = PrintcoreCheckClaimed(insthdl, fn, errorText, false);
    if (claimed != OPOS_SUCCESS) return claimed;
    const PrintcoreInstance& r = PrintcoreInstanceAt(*insthdl);
    if (r.labelOpen == 0 || !r.currentLabel) {
        position = 0;
        return OPOS_SUCCESS;
    }
    std::int32_t dots = 0;
    if (r.currentLabel->GetPosYDots(&dots)) {
        position = dots;
    } else {
        // A failed read leaves the caller's position untouched and the call still succeeds, so the
        // message in errorText is the one sign of it.
        PrintcoreReportError(fn, "GetLayoutOffsetY failed", errorText);
    }
    return OPOS_SUCCESS;
}

int32_t PrintcoreSetPageModeVerticalPosition(uint32_t* insthdl, int32_t position, CQnString& errorText) {
    static const char* const fn = "PrintcoreSetPageModeVerticalPosition";
    const std::int32_t claimed = PrintcoreCheckClaimed(insthdl, fn, errorText, false);
    if (claimed != OPOS_SUCCESS) return claimed;
    PrintcoreInstance& r = PrintcoreInstanceAt(*insthdl);
    if (r.labelOpen == 0 || !r.currentLabel) {
        PrintcoreReportError(fn, "label not available", errorText);
        // Without an open page the position is dropped: the call succeeds and only the message
        // tells of it.
        return OPOS_SUCCESS;
    }
    // The position comes in dots but is handed to the label in micrometres. At 8 dots per
    // millimetre, 80 dots are 10 millimetres, or 10000. If the conversion fails, the label is not
    // touched.
    std::int32_t um = 0;
    CQnString scratch;
    if (PrintcoreDotsToUm(insthdl, position, um, scratch) == OPOS_SUCCESS) {
        r.currentLabel->SetPlacement(false, &um, nullptr, nullptr, nullptr, nullptr);
    }
    return OPOS_SUCCESS;
}

int32_t PrintcoreAsyncMode(uint32_t* insthdl, bool enable, CQnString& errorText) {
    const std::int32_t handle = ped::CheckHandle(insthdl, "PrintcoreAsyncMode", errorText);
    if (handle != OPOS_SUCCESS) return handle;
    PrintcoreInstanceAt(*insthdl).asyncMode = enable ? 1 : 0;
    PrintcoreTrace(PRINTCORE_SEV_INFO, enable ? "enabled AsyncMode" : "disabled AsyncMode");
    errorText = "";
    return OPOS_SUCCESS;
}

// Not being claimed is an answer here and not an error, so that guard code becomes success with
// claimed false. A closed instance also sets claimed to false but returns its code.
int32_t PrintcoreGetClaimed(uint32_t* insthdl, bool& claimed, CQnString& errorText) {
    const std::int32_t guard = PrintcoreCheckClaimed(insthdl, "PrintcoreGetClaimed", errorText, false);
    claimed = guard == OPOS_SUCCESS;
    return guard == OPOS_E_NOTCLAIMED ? OPOS_SUCCESS : guard;
}

int32_t PrintcoreGetState(uint32_t* insthdl, int32_t& state, CQnString& errorText) {
    const std::int32_t opened = PrintcoreCheckOpened(insthdl, "PrintcoreGetState", errorText);
    if (opened != OPOS_SUCCESS) {
        // The state is filled in on failure too, so a caller that looks at it alone still learns
        // that the instance is closed.
        state = PRINTCORE_STATE_CLOSED;
        return opened;
    }
    state = PrintcoreInstanceAt(*insthdl).state;
    return OPOS_SUCCESS;
}

int32_t PrintcoreGetRecLineChars(uint32_t* insthdl, int32_t& characters, CQnString& errorText) {
    const std::int32_t claimed = PrintcoreCheckClaimed(insthdl, "PrintcoreGetRecLineChars", errorText, false);
    if (claimed != OPOS_SUCCESS) return claimed;
    const PrintcoreInstance& r = PrintcoreInstanceAt(*insthdl);
    // A face of 0 (none chosen since the open) counts as face 1.
    const std::int32_t face = r.faceIndex == 0 ? 1 : r.faceIndex;
    // A width chosen through PrintcoreSetRecLineChars wins over that of the face.
    if (r.recLineChars != 0) {
        characters = r.recLineChars;
    } else if (face >= 1 && face <= 54) {
        // The faces count from 1 and the table from 0, so face 3 reads entry 2. The range test
        // keeps the index between 0 and 53.
        characters = r.fontLineChars[face - 1].chars;
    } else {
        characters = 0;
    }
    return OPOS_SUCCESS;
}

int32_t PrintcoreSetRecLineChars(uint32_t* insthdl, int32_t characters, CQnString& errorText) {
    const std::int32_t handle = ped::CheckHandle(insthdl, "PrintcoreSetRecLineChars", errorText);
    if (handle != OPOS_SUCCESS) return handle;
    PrintcoreInstance& r = PrintcoreInstanceAt(*insthdl);
    std::int32_t chosen = 0;
    for (std::uint8_t classChars : r.recLineCharsList) {
        // The last entry that is wide enough wins, which is the narrowest one if the list runs
        // from wide to narrow. With 56, 42 and 30, a request for 35 takes 56, then 42, and keeps
        // 42.
        if (classChars >= characters) chosen = classChars;
    }
    // Stays 0 when no entry is wide enough; PrintcoreGetRecLineChars then falls back to the width
    // of the face.
    r.recLineChars = chosen;
    // Set before the call below, which works out the font anew for the chosen width.
    r.fontRecalc = 1;
    CQnString scratch;
    PrintcoreRecalculateFontNr(insthdl, nullptr, nullptr, scratch);
    // Appended to the waiting text after the font is worked out, so text already waiting stands
    // before the new attributes and text added later stands behind them.
    r.textCache += PrintcoreAttributePrefix(insthdl, true);
    return OPOS_SUCCESS;
}

int32_t PrintcoreGetRecLineCharsList(uint32_t* insthdl, CQnString& list) {
    CQnString errorText;
    const std::int32_t handle = ped::CheckHandle(insthdl, "PrintcoreGetRecLineCharsList", errorText);
    // Emptied before the handle is judged, so a refused call does not leave an old list with the
    // caller.
    list = "";
    if (handle != OPOS_SUCCESS) return handle;
    const PrintcoreInstance& r = PrintcoreInstanceAt(*insthdl);
    std::string text;
    for (int c = 0; c < PRINTCORE_LINE_CLASSES; ++c) {
        if (c != 0) text += ",";
        // The entries are single bytes; to_string writes them as decimal digits, where appending
        // the byte itself would add one raw character.
        text += std::to_string(r.recLineCharsList[c]);
    }
    list = text.c_str();
    return OPOS_SUCCESS;
}
