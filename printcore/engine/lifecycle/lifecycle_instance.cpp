// An engine instance from free to open, claimed and enabled and back:
// PrintcoreOpen, PrintcoreClaim, PrintcoreSetDeviceEnabled,
// PrintcoreGetDeviceEnabled, PrintcoreReleaseDevice and PrintcoreClose.
// Claiming opens the printer through the line-printer library, applies its
// configuration and, for a printer whose back-end record says so (the
// Bixolon printer), opens the cash-drawer gateway.
#include <cerrno>
#include <cstdio>

#include "printcore/device/gateway/kovprngate.h"
#include "printcore/device/kovlineprn.h"
#include "printcore/engine/core/engine_config.h"
#include "printcore/engine/core/engine_guards.h"
#include "printcore/engine/core/engine_printer.h"
#include "printcore/engine/core/engine_trace.h"
#include "printcore/engine/convert/font_state.h"
#include "printcore/engine/label/label_bridge.h"
#include "printcore/engine/lifecycle/lifecycle_internal.h"
#include "printcore/engine/printcore_exports.h"

namespace lifecycle_instance_detail {

// The printer id Claim opens a device name with: the back-end records list
// the device names Open accepts. 0 for a name no record lists.
int PrinterIdOf(const CQnString& name) { return KovLinePrnPrinterIdOfDevice(name.GetText()); }

// ": " and the device layer's words of why the printer just opened did not
// open or cannot print (which library, which device, what to do); "" when
// it said none.
CQnString DeviceCause() {
    // Returning an empty string when there is no cause lets the width error in SetUpClaimedPrinter
    // append this without a test.
    char cause[1024];
    if (KovLinePrnOpenCauseGet(cause, sizeof cause) == 0) return CQnString();
    return CQnString(": ") + cause;
}

// Characters per line of the width classes 1..9 by head width.
struct LineWidths {
    // Compared for equality: a head of any other width has no row and makes the claim fail, with
    // no fallback to the nearest one.
    std::uint32_t dots;
    std::uint8_t chars[9];
};
// The counts fall from class 1 to class 9. A 576-dot head gets 81 characters in class 1, about 7
// dots each, and 21 in class 9.
const LineWidths kLineWidths[] = {
    {432, {61, 43, 36, 33, 30, 27, 20, 18, 16}},
    {512, {72, 51, 43, 39, 35, 32, 24, 21, 19}},
    {576, {81, 57, 48, 44, 40, 36, 26, 24, 21}},
    {640, {90, 64, 53, 49, 44, 40, 30, 27, 24}},
};
// Stands in when the width query leaves its output unchanged. It must match a row of kLineWidths,
// or such a claim would end as an unsupported width.
constexpr std::uint32_t kDefaultHeadWidth = 432;

const char kNotInitialised[] = "engine not initialised";

// 111 "engine not initialised" while the engine is stopped.
std::int32_t RefuseStopped(const char* function, CQnString& text) {
    PrintcoreReportError(function, kNotInitialised, text);
    return OPOS_E_FAILURE;
}

// Steps 7.1 to 7.7 of the claim: everything after the printer opened.
std::int32_t SetUpClaimedPrinter(std::uint32_t* h, CQnString& text) {
    // Errors are reported under the name of the claim, the call an application made.
    static const char* const fn = "PrintcoreClaim";
    PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    std::uint32_t dots = kDefaultHeadWidth;
    // The result is not checked; if the query fills nothing, the default width goes on. The value
    // is stored in the configuration under the device name and in the cache, so that both agree
    // with the head found.
    PrintcoreGetPrinterMaxDotsPerLine(h, dots, text);
    PrintcoreConfigSetValue(r.deviceName, PrintcoreKeyName(PrintcoreKey::MaxDotsPerLine, 0), dots);
    r.configCache.maxDotsPerLine = dots;

    for (int id = 1; id <= 8; ++id) PrintcoreReadCapCache(r, id, text);

    std::int32_t result = OPOS_SUCCESS;
    if (r.PrinterSetupMode() == PRINTCORE_CAP_YES) {
        result = PrintcoreSetPrinterConfig(h, text);
    } else {
        result = PrintcoreSetPrinterMode(h, PRINTCORE_MODE_TICKET, text);
    }
    // A configuration refused as illegal does not fail the claim but falls back to plain ticket
    // mode. Other failures go straight to the return below, and PrintcoreClaim then closes the
    // printer.
    if (result == OPOS_E_ILLEGAL) result = PrintcoreSetPrinterMode(h, PRINTCORE_MODE_TICKET, text);
    if (result != OPOS_SUCCESS) return result;

    // Connects the instance's renderer with the handle just opened, once the mode is settled.
    if (PrintcoreRenderPrinterSet(r.renderSlot, r.printerHandle) != 0) return OPOS_E_FAILURE;

    const LineWidths* widths = nullptr;
    for (const LineWidths& w : kLineWidths) {
        if (w.dots == dots) widths = &w;
    }
    for (std::uint32_t entry = 1; entry <= 9; ++entry) {
        // All nine classes are written even for an unknown width, then with 0, so none keeps a
        // count from an earlier claim. Class numbers start at 1 and the array at 0, hence the
        // minus 1.
        PrintcoreSetLineCharClass(entry, widths != nullptr ? widths->chars[entry - 1] : 0, h);
        if (widths == nullptr) {
            PrintcoreReportError(fn, CQnString("unsupported dotbar width ") + PrintcoreDecimalText(dots) + DeviceCause(),
                                 text);
            result = OPOS_E_NOEXIST;
        }
    }

    CQnString type;
    CQnString ignored;
    // Done even after an unsupported width, so the hardware type is recorded for that printer too.
    // The separate text keeps the width message in place, and the failure is returned only
    // afterwards.
    PrintcoreGetPrinterType(h, type, ignored);
    PrintcoreConfigSetValue(r.deviceName, PrintcoreKeyName(PrintcoreKey::HardwareType, 0), type);
    if (result != OPOS_SUCCESS) return result;

    // The fonts are initialised whether or not the load succeeded; the result of the load alone
    // decides the claim.
    result = PrintcoreConfigCache::Load(h, text);
    PrintcoreFontInit(h);
    return result;
}

// Closes the gateway of a printer handle; a handle without one is no error.
void CloseGateway(std::int32_t printerHandle) { CloseCashDrawerGate(printerHandle); }

// The text of a claim whose printer did not open, with the cause the device
// open gave, so an application can tell a printer held by another one from
// one that is not there or not allowed: the device's own words of what was
// looked for and not found, unless its USB open was refused.
CQnString OpenFailureText(int error) {
    // These refusals have texts of their own and take precedence over the words of the device
    // layer. For other errors the device's cause is preferred, and ENODEV gets its general text
    // only when there is no cause.
    switch (error) {
    case EBUSY: return "cannot open printer driver: the printer is held by another application";
    case EACCES:
    case EPERM: return "cannot open printer driver: no access rights to the printer";
    default: break;
    }
    const CQnString cause = DeviceCause();
    if (!cause.IsEmpty()) return CQnString("cannot open printer driver") + cause;
    if (error == ENODEV) return "cannot open printer driver: no USB line printer connected";
    return "cannot open printer driver";
}

}  // namespace lifecycle_instance_detail

namespace lid = lifecycle_instance_detail;

int32_t PrintcoreOpen(const CQnString& deviceName, uint32_t* insthdl, CQnString& errorText) {
    static const char* const fn = "PrintcoreOpen";
    PrintcoreTrace(PRINTCORE_SEV_INFO,
                   PrintcoreLifecycleEntry(fn, PrintcoreLifecycleArg(" name=", deviceName) +
                                                   PrintcoreLifecycleArg(" ,insthdl=", PrintcoreHandleValue(insthdl))));
    std::int32_t result = OPOS_SUCCESS;
    // The tests run from general to specific, and a null handle pointer is ruled out before the
    // last branch reads through it.
    if (!PrintcoreEngineStarted()) {
        result = lid::RefuseStopped(fn, errorText);
    } else if (lid::PrinterIdOf(deviceName) == 0 || insthdl == nullptr) {
        result = OPOS_E_NOEXIST;
    } else {
        std::uint32_t slot = *insthdl;
        // 0 and PRINTCORE_NO_INSTANCE both ask for any free slot, so a handle reset by
        // PrintcoreClose can be used again as it is. Any other value asks for that particular
        // slot.
        if (slot == 0 || slot == PRINTCORE_NO_INSTANCE) slot = PrintcoreFindFreeInstance();
        if (slot >= PRINTCORE_INSTANCE_COUNT) {
            // (An unknown name gives no message; a full table says so.)
            if (*insthdl == 0 || *insthdl == PRINTCORE_NO_INSTANCE) {
                PrintcoreReportError(fn, "no free instance: 19 printers are open", errorText);
            }
            result = OPOS_E_NOEXIST;
        } else {
            PrintcoreReportInfo(fn, CQnString("printer open:") + deviceName, errorText);
            *insthdl = slot;
            PrintcoreInstance& r = PrintcoreInstanceAt(slot);
            // A device name marks the slot as taken. This stops a caller who passes the handle of
            // an open instance from resetting it, and the printer behind it, by a second open.
            if (!r.deviceName.IsEmpty()) {
                PrintcoreReportError(fn, "printer is already opened!", errorText);
                result = OPOS_E_EXISTS;
            } else {
                // The reset has to come first, as the fields set below describe the new instance.
                // Open does not touch the printer: the device is opened by PrintcoreClaim.
                PrintcoreResetInstance(r);
                r.deviceName = deviceName;
                r.index = static_cast<std::int32_t>(slot);
                r.deviceEnabled = 0;
                r.state = PRINTCORE_STATE_IDLE;
                // Starts from the level the reset left, which also serves as fallback for a
                // missing key. The instance is changed only if the read reports success with 0.
                std::uint16_t level = r.legacyLevel;
                const std::uint16_t fallback = r.legacyLevel;
                if (PrintcoreConfigStoreGet().GetUInt16(PRINTCORE_SECTION_OEMPRINTER, "legacy_level1", level,
                                                        &fallback) == 0) {
                    r.legacyLevel = level;
                }
            }
        }
    }
    PrintcoreTrace(PRINTCORE_SEV_INFO,
                   PrintcoreLifecycleExit(fn, result, PrintcoreLifecycleArg(" ,handle=", PrintcoreHandleValue(insthdl))));
    return result;
}

int32_t PrintcoreClaim(uint32_t* insthdl, uint32_t timeoutMs, CQnString& errorText) {
    static const char* const fn = "PrintcoreClaim";
    PrintcoreTrace(PRINTCORE_SEV_INFO,
                   PrintcoreLifecycleEntry(fn, PrintcoreLifecycleArg(" ,insthdl=", PrintcoreHandleValue(insthdl)) +
                                                   PrintcoreLifecycleArg(" ,timeout_in_ms=", timeoutMs)));
    std::int32_t result = OPOS_SUCCESS;
    // Assigned inside the conditions below, in the last test before the claim proper, so it is
    // nonzero when the printer is opened.
    int printerId = 0;
    if (!PrintcoreEngineStarted()) {
        result = lid::RefuseStopped(fn, errorText);
    } else if (timeoutMs == 0) {
        PrintcoreReportError(fn, "illegal timeout value 0 specified", errorText);
        // The chain stops at the first refusal, and up to this point nothing has been changed. The
        // later tests look into the instance, so they have to stay behind the opened check.
        result = OPOS_E_ILLEGAL;
    } else if ((result = PrintcoreCheckOpened(insthdl, fn, errorText)) != OPOS_SUCCESS) {
        // not open
    } else if (PrintcoreInstanceAt(*insthdl).printerHandle != 0) {
        // A second claim of the same instance is refused rather than ignored. PrintcoreCheckHealth
        // looks at the handle first for this reason and claims only when it is 0.
        PrintcoreReportError(fn, "already claimed", errorText);
        result = OPOS_E_TIMEOUT;
    } else if ((printerId = lid::PrinterIdOf(PrintcoreInstanceAt(*insthdl).deviceName)) == 0) {
        PrintcoreReportError(fn, "illegal physical printername", errorText);
        result = OPOS_E_ILLEGAL;
    } else {
        PrintcoreInstance& r = PrintcoreInstanceAt(*insthdl);
        try {
            // If the open throws, the assignment does not happen and the handle keeps its 0, so
            // the exception ends in the same branch as an ordinary failed open.
            r.printerHandle = KovLinePrnOpen(printerId);
            std::printf("Got printer handle: %d\n", r.printerHandle);
            // Why the printer did not open, or cannot print, for the service's log.
            char cause[1024];
            // Asked even when a handle was returned, because a printer can open and still be
            // unable to print.
            if (KovLinePrnOpenCauseGet(cause, sizeof cause) != 0) std::printf("printer %d: %s\n", printerId, cause);
            // Output to a file or pipe is buffered, so it is flushed to reach the log at once.
            std::fflush(stdout);
            if (KovLinePrnOpensDrawerGateway(printerId)) {
                // A gateway that cannot be opened is traced and nothing more; the claim goes on
                // without it.
                PrintcoreTrace(PRINTCORE_SEV_INFO, OpenCashDrawerGate(r.printerHandle) == 0
                                                       ? "gateway to cash drawer opened successfully"
                                                       : "failed to pen gateway to cash drawer");
            }
            PrintcoreTrace(PRINTCORE_SEV_INFO,
                           CQnString("Got hdl from KovLinePrnOpen:") + PrintcoreDecimalText(r.printerHandle));
        } catch (...) {
            PrintcoreTrace(PRINTCORE_SEV_EXCEPTION, "EXCEPTION: KovLinePrnOpen");
        }
        if (r.printerHandle == 0) {
            // UPOS reports a failed claim as a timeout, so the text is what tells a busy printer
            // from a missing or forbidden one.
            PrintcoreReportError(fn, lid::OpenFailureText(KovLinePrnOpenErrorGet()), errorText);
            result = OPOS_E_TIMEOUT;
        } else {
            result = lid::SetUpClaimedPrinter(insthdl, errorText);
            if (result != OPOS_SUCCESS) {
                // A failed claim leaves the instance open and unclaimed, its
                // printer (and the gateway that serves it) closed again.
                try {
                    // The gateway was opened on the printer's handle, so it is closed while that
                    // handle is still valid.
                    lid::CloseGateway(r.printerHandle);
                    KovLinePrnClose(r.printerHandle);
                } catch (...) {
                    PrintcoreTrace(PRINTCORE_SEV_EXCEPTION, "EXCEPTION: KovLinePrnClose");
                }
                // Outside the try block, so it happens even if closing threw. A handle left here
                // would make the next claim fail as already claimed.
                r.printerHandle = 0;
                r.configCache.loaded = false;
            }
        }
    }
    PrintcoreTrace(PRINTCORE_SEV_INFO, PrintcoreLifecycleExit(fn, result));
    return result;
}

// Changes the flag in the instance and sends nothing to the printer. It requires a claim, which is
// why PrintcoreReleaseDevice calls it before clearing the handle.
int32_t PrintcoreSetDeviceEnabled(uint32_t* insthdl, bool enable, CQnString& errorText) {
    static const char* const fn = "PrintcoreSetDeviceEnabled";
    const std::int32_t claimed = PrintcoreCheckClaimed(insthdl, fn, errorText, false);
    if (claimed != OPOS_SUCCESS) return claimed;
    PrintcoreInstanceAt(*insthdl).deviceEnabled = enable ? 1 : 0;
    PrintcoreTrace(PRINTCORE_SEV_INFO, enable ? "enabled device" : "disabled device");
    return OPOS_SUCCESS;
}

int32_t PrintcoreGetDeviceEnabled(uint32_t* insthdl, bool& enabled, CQnString& errorText) {
    // Set first, so a caller who ignores the result reads an unclaimed instance as disabled.
    enabled = false;
    const std::int32_t claimed = PrintcoreCheckClaimed(insthdl, "PrintcoreGetDeviceEnabled", errorText, false);
    if (claimed != OPOS_SUCCESS) return claimed;
    enabled = PrintcoreInstanceAt(*insthdl).deviceEnabled != 0;
    return OPOS_SUCCESS;
}

int32_t PrintcoreReleaseDevice(uint32_t* insthdl, CQnString& errorText) {
    static const char* const fn = "PrintcoreReleaseDevice";
    PrintcoreTrace(PRINTCORE_SEV_INFO,
                   PrintcoreLifecycleEntry(fn, PrintcoreLifecycleArg(" insthdl=", PrintcoreHandleValue(insthdl))));
    // Kept for the whole function: it decides both the closing of the printer and the clearing of
    // the instance, and it is the code returned at the end.
    const std::int32_t result = PrintcoreCheckClaimed(insthdl, fn, errorText, false);
    if (result == OPOS_SUCCESS) {
        PrintcoreInstance& r = PrintcoreInstanceAt(*insthdl);
        PrintcoreTrace(PRINTCORE_SEV_INFO,
                       CQnString("Calling KovLinePrnClose w hdl:") + PrintcoreDecimalText(r.printerHandle));
        try {
            lid::CloseGateway(r.printerHandle);
            KovLinePrnClose(r.printerHandle);
        } catch (...) {
            // The exception goes no further, so the fields below are still cleared and the
            // instance does not stay claimed with a printer that was being closed.
            PrintcoreTrace(PRINTCORE_SEV_EXCEPTION, "EXCEPTION: KovLinePrnClose");
        }
    } else {
        PrintcoreTrace(PRINTCORE_SEV_INFO, "Called PrintcoreReleaseDevice, but was not OpenedAndClaimed");
    }
    // Must run while printerHandle is still set, as disabling checks the claim. Its own result is
    // not used.
    PrintcoreSetDeviceEnabled(insthdl, false, errorText);
    if (result == OPOS_SUCCESS) {
        PrintcoreInstance& r = PrintcoreInstanceAt(*insthdl);
        // The cached settings belong to the printer just closed; the next claim loads them again.
        r.configCache.loaded = false;
        r.printerHandle = 0;
        // A transaction still open ends with the printer that collected it.
        r.transactionActive = 0;
        r.paperPollFrozen = 0;
    }
    PrintcoreTrace(PRINTCORE_SEV_INFO, PrintcoreLifecycleExit(fn, result));
    return result;
}

// Accepts an instance that is still claimed and releases it first. The returned code is that of
// the opened check, so a failing release does not show in it.
int32_t PrintcoreClose(uint32_t* insthdl, CQnString& errorText) {
    static const char* const fn = "PrintcoreClose";
    PrintcoreTrace(PRINTCORE_SEV_INFO,
                   PrintcoreLifecycleEntry(fn, PrintcoreLifecycleArg(" insthdl=", PrintcoreHandleValue(insthdl))));
    const std::int32_t result = PrintcoreCheckOpened(insthdl, fn, errorText);
    if (result == OPOS_SUCCESS) {
        PrintcoreInstance& r = PrintcoreInstanceAt(*insthdl);
        if (r.printerHandle != 0) {
            PrintcoreTrace(PRINTCORE_SEV_ERROR, "called close, but you forgot ReleaseDevice");
            PrintcoreReleaseDevice(insthdl, errorText);
        }
        // Comes after the release, which still needs the printer handle this wipes. The caller's
        // handle is then marked as no instance, a value PrintcoreOpen takes as a request for a
        // free slot.
        PrintcoreResetInstance(r);
        *insthdl = PRINTCORE_NO_INSTANCE;
    }
    PrintcoreTrace(PRINTCORE_SEV_INFO,
                   PrintcoreLifecycleExit(fn, result, PrintcoreLifecycleArg(" ,handle=", PrintcoreHandleValue(insthdl))));
    return result;
}

// ---- the shared trace pieces ------------------------------------------------------------

CQnString PrintcoreLifecycleArg(const char* label, std::int64_t value) {
    return CQnString(label) + PrintcoreDecimalText(value);
}

CQnString PrintcoreLifecycleArg(const char* label, const CQnString& value) { return CQnString(label) + value; }

// Adds no space after "with", since the arguments start with one. A claim is traced as "Entering..
// PrintcoreClaim with ,insthdl=3 ,timeout_in_ms=10".
CQnString PrintcoreLifecycleEntry(const char* function, const CQnString& args) {
    return CQnString("Entering.. ") + function + " with" + args;
}

// The result comes first and further values follow it, as in "Leaving... PrintcoreOpen with ret=0
// ,handle=3".
CQnString PrintcoreLifecycleExit(const char* function, std::int32_t result, const CQnString& args) {
    return CQnString("Leaving... ") + function + " with ret=" + PrintcoreDecimalText(result) + args;
}

std::int64_t PrintcoreHandleValue(const std::uint32_t* insthdl) { return insthdl != nullptr ? *insthdl : -1; }

// The line number passed on is that of this helper, not of its caller, so the function name is
// what identifies the origin of a message.
void PrintcoreReportInfo(const char* function, const CQnString& message, CQnString& errorText) {
    PrintcoreTraceError(PRINTCORE_SEV_INFO, function, message, PRINTCORE_SRC_MAIN, __LINE__, errorText);
}
