#include "printcore/engine/core/engine_guards.h"

#include <utility>

#include "printcore/device/kovlineprn.h"
#include "printcore/engine/core/engine_instance.h"
#include "printcore/engine/core/engine_label_print.h"
#include "printcore/engine/core/engine_trace.h"

namespace engine_guards_detail {

const char kNotOpened[] = "printer not opened!";
const char kNotClaimed[] = "printer not claimed!";
const char kNotEnabled[] = "printer not enabled!";

}  // namespace engine_guards_detail

namespace egd = engine_guards_detail;

std::int32_t PrintcoreCheckOpened(const std::uint32_t* insthdl, const char* function, CQnString& errorText) {
    if (insthdl == nullptr || *insthdl >= PRINTCORE_INSTANCE_COUNT) {
        PrintcoreTraceError(PRINTCORE_SEV_ERROR, function, egd::kNotOpened, PRINTCORE_SRC_MAIN, __LINE__, errorText);
        return OPOS_E_CLOSED;
    }
    PrintcoreInstance& r = PrintcoreInstanceAt(*insthdl);
    if (!PrintcoreEngineStarted() || r.deviceName.IsEmpty()) {
        PrintcoreTraceError(PRINTCORE_SEV_ERROR, function, egd::kNotOpened, PRINTCORE_SRC_MAIN, __LINE__, errorText);
        r.state = PRINTCORE_STATE_CLOSED;
        return OPOS_E_CLOSED;
    }
    return OPOS_SUCCESS;
}

std::int32_t PrintcoreCheckClaimed(const std::uint32_t* insthdl, const char* function, CQnString& errorText,
                                   bool quiet) {
    const std::int32_t opened = PrintcoreCheckOpened(insthdl, function, errorText);
    if (opened != OPOS_SUCCESS) return opened;
    if (PrintcoreInstanceAt(*insthdl).printerHandle == 0) {
        if (!quiet) {
            PrintcoreTraceError(PRINTCORE_SEV_ERROR, function, egd::kNotClaimed, PRINTCORE_SRC_MAIN, __LINE__,
                                errorText);
        }
        return OPOS_E_NOTCLAIMED;
    }
    return OPOS_SUCCESS;
}

std::int32_t PrintcoreCheckEnabled(const std::uint32_t* insthdl, const char* function, CQnString& errorText) {
    const std::int32_t claimed = PrintcoreCheckClaimed(insthdl, function, errorText, false);
    if (claimed != OPOS_SUCCESS) return claimed;
    if (PrintcoreInstanceAt(*insthdl).deviceEnabled == 0) {
        PrintcoreTraceError(PRINTCORE_SEV_ERROR, function, egd::kNotEnabled, PRINTCORE_SRC_MAIN, __LINE__, errorText);
        return OPOS_E_DISABLED;
    }
    return OPOS_SUCCESS;
}

std::int32_t PrintcoreFindInstanceByPrinter(std::uint32_t& index, std::int32_t printerHandle) {
    if (printerHandle == 0) return OPOS_E_NOEXIST;
    for (std::uint32_t i = 0; i < PRINTCORE_INSTANCE_COUNT; ++i) {
        if (PrintcoreInstanceAt(i).printerHandle == printerHandle) {
            index = i;
            return OPOS_SUCCESS;
        }
    }
    return OPOS_E_NOEXIST;
}

std::uint32_t PrintcoreFindFreeInstance() {
    for (std::uint32_t i = 1; i < PRINTCORE_INSTANCE_COUNT; ++i) {
        const std::int32_t index = PrintcoreInstanceAt(i).index;
        if (index == 0 || index == static_cast<std::int32_t>(PRINTCORE_NO_INSTANCE)) return i;
    }
    return PRINTCORE_NO_INSTANCE;
}

KelErr PrintcoreWriteToPrinterBuffer(TYlayHdr*, std::uintptr_t printerHandle, const TYlayBand* band) {
    // The texts are made once: a band costs no allocation.
    static const CQnString kEnter("Entering.. KovLinePrnWriteToPrinterBuffer");
    static const CQnString kLeave("Leaving.. KovLinePrnWriteToPrinterBuffer");
    static const CQnString kLeaveError("Leaving.. KovLinePrnWriteToPrinterBuffer with error");

    std::uint32_t index = 0;
    const auto handle = static_cast<std::int32_t>(printerHandle);
    if (PrintcoreFindInstanceByPrinter(index, handle) != OPOS_SUCCESS) return OPOS_E_FAILURE;
    PrintcoreInstance& r = PrintcoreInstanceAt(index);
    r.outputWritten = 1;
    if (r.forceOutput == 0 && r.dryRunPass != 0) return 0;
    if (band == nullptr || band->rowPtr == nullptr || band->rowBytes <= 0 || band->rect.bottom <= band->rect.top) {
        return 0;  // an empty band holds nothing to print
    }
    const int size = (band->rect.bottom - band->rect.top) * band->rowBytes;
    // A request may hand the printer only so many bitmap bytes (its rows at
    // the printer's bytes per row): the band that would pass the bound is
    // refused, and so is the render; the bands within it are held until the
    // request ends (engine_output.h).
    if (r.requestOutputBound != 0) {
        const std::uint64_t bytes =
            static_cast<std::uint64_t>(band->rect.bottom - band->rect.top) * PrintcoreRowBytes(r);
        if (r.requestOutputRefused != 0 || r.requestOutputBytes + bytes > r.requestOutputBound) {
            r.requestOutputRefused = 1;
            return OPOS_E_FAILURE;
        }
        r.requestOutputBytes += bytes;
        // Held with the request until it ends: nothing of a request refused
        // later reaches the printer.
        PrintcoreHeldOutput::Step step;
        step.rows.assign(band->rowPtr, band->rowPtr + size);
        step.rowBytes = band->rowBytes;
        r.heldOutput.steps.push_back(std::move(step));
        return 0;
    }
    PrintcoreTrace(PRINTCORE_SEV_DETAIL, kEnter, PRINTCORE_SRC_PRINTER, __LINE__);
    if (KovLinePrnWriteToPrinterBuffer(r.printerHandle, size, band->rowPtr, band->rowBytes) < 0) {
        PrintcoreTrace(PRINTCORE_SEV_ERROR, kLeaveError, PRINTCORE_SRC_PRINTER, __LINE__);
        return OPOS_E_FAILURE;
    }
    PrintcoreTrace(PRINTCORE_SEV_DETAIL, kLeave, PRINTCORE_SRC_PRINTER, __LINE__);
    return 0;
}
