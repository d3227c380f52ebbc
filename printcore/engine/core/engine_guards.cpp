/*
 * Gates engine operations on how far an instance has come: opened, then claimed, then enabled.
 * Each check runs the one before it and passes its error code through, so the earliest missing
 * step is the one reported. The checks and the two searches work on the shared instance table. A
 * caller may index the table with the handle once a check has returned success.
 */
#include "printcore/engine/core/engine_guards.h"

#include "printcore/engine/core/engine_instance.h"
#include "printcore/engine/core/engine_trace.h"

namespace engine_guards_detail {

const char kNotOpened[] = "printer not opened!";
const char kNotClaimed[] = "printer not claimed!";
const char kNotEnabled[] = "printer not enabled!";

}  // namespace engine_guards_detail

namespace egd = engine_guards_detail;

std::int32_t PrintcoreCheckOpened(const std::uint32_t* insthdl, const char* function, CQnString& errorText) {
    // The null test must come first, and no record is touched here because the handle names none.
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
    // A printer handle of 0 means no printer is held. With quiet set, this case leaves errorText
    // alone, but a failed opened check above is still traced.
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
    // Without this test a search for 0 would match the first record that holds no printer.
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
    // Record 0 is never handed out. Nothing is reserved here, so a second call returns the same
    // number until the caller fills the record's index.
    for (std::uint32_t i = 1; i < PRINTCORE_INSTANCE_COUNT; ++i) {
        const std::int32_t index = PrintcoreInstanceAt(i).index;
        if (index == 0 || index == static_cast<std::int32_t>(PRINTCORE_NO_INSTANCE)) return i;
    }
    return PRINTCORE_NO_INSTANCE;
}
