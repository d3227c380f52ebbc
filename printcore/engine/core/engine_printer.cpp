/*
 * Carries the printer's settings, queries, feeds, counters and driver capabilities as calls on a
 * handle h that names an instance. Simple settings go through GetKey and SetKey, which look up the
 * key's definition and read or write the store under the device name; a setter may then re-apply
 * the configuration. Configuration getters need an opened handle, setters a claimed one. A few
 * values are answered from the instance's configCache while it is loaded, so a setter of a cached
 * key has to drop or update that cache.
 */
#include "printcore/engine/core/engine_printer.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "printcore/device/kovlineprn.h"
#include "printcore/engine/core/engine_config.h"
#include "printcore/engine/core/engine_guards.h"
#include "printcore/engine/core/engine_label_print.h"
#include "printcore/engine/core/engine_trace.h"
#include "printcore/engine/label/label.h"
#include "printcore/engine/printcore_exports.h"
#include "quarn/qn_thread.h"

namespace engine_printer_detail {

// 1200 polls with a pause of 100 ms give a moving motor about 120 seconds to stop, plus the time
// the status calls take.
constexpr int kStatusPolls = 1200;
constexpr std::uint32_t kStatusPauseMs = 100;
constexpr std::uint16_t kSpeedCodeLimit = 43;  // stored values up to this are speed codes

// Reports the message and turns it into the general failure code, so that a caller can leave with
// one return statement.
std::int32_t Fail(const char* function, const CQnString& message, CQnString& text) {
    PrintcoreReportPrinterError(function, message, text);
    return OPOS_E_FAILURE;
}

// Builds the usual text for a refused device call, for example "error call KovLinePrnIdGet".
std::int32_t CallFailed(const char* function, const char* lineFunction, CQnString& text) {
    return Fail(function, CQnString("error call ") + lineFunction, text);
}

// The default of a key for this instance and paper type.
std::int32_t KeyDefault(const PrintcoreInstance& r, const PrintcoreKeyDef& def, std::uint32_t paperType) {
    switch (def.defaultKind) {
        case PrintcoreKeyDefault::MaxDotsPerLine:
            return static_cast<std::int32_t>(r.configCache.maxDotsPerLine);
        case PrintcoreKeyDefault::PrinterParameter: {
            // Parameter 1 answers 16 bits, the others 8; other kinds an int.
            std::int32_t raw = 0;
            // The paper kind is passed only for a key whose default differs by paper; 0 goes to
            // the printer for the others.
            const std::uint32_t kind = def.parameterByPaperKind ? PrintcorePaperKindFromType(paperType) : 0;
            // 0 is success for this call, unlike the identification and status calls below, where
            // a positive answer is. When the printer refuses, the table's constant steps in.
            if (KovLinePrnGetDefaultParameter(r.printerHandle, def.printerParameter, &raw,
                                              static_cast<std::uint8_t>(kind)) != 0) {
                return def.defaultValue;
            }
            if (def.printerParameter == 1) {
                // The first two bytes of raw are copied and read as signed, so two bytes of 0xFF
                // give -1 and not 65535.
                std::int16_t v = 0;
                std::memcpy(&v, &raw, sizeof v);
                return v;
            }
            // One byte, read as unsigned: the default lies in 0 to 255.
            std::uint8_t v = 0;
            std::memcpy(&v, &raw, sizeof v);
            return v;
        }
        case PrintcoreKeyDefault::HeadToCutter: {
            std::int16_t dots = 0;
            KovLinePrnDistancePrinterHeadCuttingEdgeGet(r.printerHandle, &dots);
            // Only the low byte is kept, so the default lies in 0 to 255; 300 dots (0x12C) would
            // give 44.
            return dots & 0xFF;
        }
        case PrintcoreKeyDefault::Constant:
        case PrintcoreKeyDefault::None:
            break;
    }
    // Constant keys, and keys without a default of their own, both end here with the table's
    // value.
    return def.defaultValue;
}

// A configuration getter: opened, read with the key's default, "error get
// config" and 111 (output untouched) when the store fails.
template <class T>
std::int32_t GetKey(std::uint32_t* h, PrintcoreKey key, std::uint32_t paperType, T& out, CQnString& text,
                    const char* function) {
    const std::int32_t opened = PrintcoreCheckOpened(h, function, text);
    if (opened != OPOS_SUCCESS) return opened;
    PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    const PrintcoreKeyDef& def = PrintcoreKeyDefGet(key);
    // The default is converted to the caller's type before the read, because the store call takes
    // value and fallback in the same type.
    const T fallback = static_cast<T>(KeyDefault(r, def, paperType));
    T value = fallback;
    if (PrintcoreConfigGetValue(r.deviceName, PrintcoreKeyName(key, paperType), value, &fallback) != 0) {
        return Fail(function, "error get config", text);
    }
    // The output is written only after a successful read, so a caller's earlier value survives a
    // failure.
    out = value;
    return OPOS_SUCCESS;
}

// Opened and claimed, with "printer not claimed!" and 103.
std::int32_t CheckClaimed(std::uint32_t* h, const char* function, CQnString& text) {
    return PrintcoreCheckClaimed(h, function, text, false);
}

// A configuration setter: opened and claimed, the key's clamp, the write
// ("error in PrintcoreConfigSetValue", 111), the cache dropped for a cached
// key, then the re-apply when the key asks for one.
template <class T>
std::int32_t SetKey(std::uint32_t* h, PrintcoreKey key, std::uint32_t paperType, T value, CQnString& text,
                    const char* function) {
    const std::int32_t claimed = CheckClaimed(h, function, text);
    if (claimed != OPOS_SUCCESS) return claimed;
    PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    const PrintcoreKeyDef& def = PrintcoreKeyDefGet(key);
    // A range counts only when its minimum lies below its maximum. A key with both bounds at 0 is
    // therefore stored as given and not forced to 0.
    if (def.clampMin < def.clampMax) {
        // Compared in 64 bits, so that a large unsigned value is not taken for a negative one:
        // 4000000000 would not fit a signed 32-bit number.
        if (static_cast<std::int64_t>(value) < def.clampMin) value = static_cast<T>(def.clampMin);
        if (static_cast<std::int64_t>(value) > def.clampMax) value = static_cast<T>(def.clampMax);
    }
    // Comes after the clamp, so the limits of the speed key apply to the code the caller passed,
    // while the store receives the converted mm/s. PrintcoreGetPrinterSpeed converts back.
    if (key == PrintcoreKey::Speed) value = static_cast<T>(PrintcoreSpeedCodeToMmps(static_cast<std::uint16_t>(value)));
    if (PrintcoreConfigSetValue(r.deviceName, PrintcoreKeyName(key, paperType), value) != 0) {
        return Fail(function, "error in PrintcoreConfigSetValue", text);
    }
    // Dropped only after the write succeeded. The getters that use the cache then go to the store,
    // where the new value is.
    if (def.cached) r.configCache.loaded = false;
    if (!def.reapply) return OPOS_SUCCESS;
    // The value is already stored at this point, so a failure here means that the printer was not
    // set up with it, not that the setting was lost.
    return PrintcoreSetPrinterConfig(h, text);
}

// Opened and claimed, then the printer's identification.
std::int32_t ReadId(std::uint32_t* h, KovLinePrnId& id, CQnString& text, const char* function) {
    const std::int32_t claimed = CheckClaimed(h, function, text);
    if (claimed != OPOS_SUCCESS) return claimed;
    // Cleared before the call, so that no field carries over from an earlier identification. The
    // call succeeds with a positive answer; 0 counts as failure too.
    id = KovLinePrnId{};
    if (KovLinePrnIdGet(PrintcoreInstanceAt(*h).printerHandle, &id) <= 0) {
        return CallFailed(function, "KovLinePrnIdGet", text);
    }
    return OPOS_SUCCESS;
}

// Opened and claimed, then the printer's status.
std::int32_t ReadStatus(std::uint32_t* h, KovLinePrnStatus& status, CQnString& text, const char* function) {
    const std::int32_t claimed = CheckClaimed(h, function, text);
    if (claimed != OPOS_SUCCESS) return claimed;
    // Same rule as in ReadId: cleared first, and an answer of 0 or less is a failure.
    status = KovLinePrnStatus{};
    if (KovLinePrnStatusGet(PrintcoreInstanceAt(*h).printerHandle, &status) <= 0) {
        return CallFailed(function, "KovLinePrnStatusGet", text);
    }
    return OPOS_SUCCESS;
}

// Counters need capability 7; the message is set without a trace.
std::int32_t CheckCounters(const PrintcoreInstance& r, CQnString& text) {
    // An unread entry means that the printer has not answered the question yet, which is kept
    // apart from a printer that answered no. Both give the same code, so only the text tells them
    // apart.
    if (r.CountersSupported() == PRINTCORE_CAP_UNREAD) {
        text = "cannot get capability";
        return OPOS_E_NOSERVICE;
    }
    if (r.CountersSupported() != PRINTCORE_CAP_YES) {
        text = "hardware does not support counters";
        return OPOS_E_NOSERVICE;
    }
    return OPOS_SUCCESS;
}

// Checks the pointer and the range, not whether the instance is open or claimed. It serves the
// queries that skip those checks but still index the instance table.
bool HandleValid(const std::uint32_t* h) { return h != nullptr && *h < PRINTCORE_INSTANCE_COUNT; }

// 101 "printer not opened!" for a handle that names no record.
std::int32_t RejectHandle(const char* function, CQnString& text) {
    PrintcoreReportPrinterError(function, "printer not opened!", text);
    return OPOS_E_CLOSED;
}

// Feeds forward or back in steps of at most 255 lines.
template <class Step>
std::int32_t FeedSteps(std::uint32_t* h, std::uint16_t lines, CQnString& text, const char* function,
                       const char* lineFunction, Step step) {
    const std::int32_t claimed = CheckClaimed(h, function, text);
    if (claimed != OPOS_SUCCESS) return claimed;
    PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    std::int32_t result = OPOS_SUCCESS;
    std::uint32_t left = lines;
    // The step takes its count in 8 bits, so 600 lines go out as 255, 255 and 90. The test stands
    // at the end so that 0 lines still make one call with 0, which PrintcoreFeedToCutter uses.
    do {
        const std::uint32_t chunk = left < 255 ? left : 255;
        // An answer of 0 or less ends the loop. Steps that went out before it have already moved
        // the paper.
        if (step(r.printerHandle, static_cast<std::uint8_t>(chunk)) <= 0) {
            result = CallFailed(function, lineFunction, text);
        }
        left -= chunk;
    } while (left > 0 && result == OPOS_SUCCESS);
    return result;
}

}  // namespace engine_printer_detail

namespace epd = engine_printer_detail;

// ---- configuration getters --------------------------------------------------------------

std::int32_t PrintcoreGetPaperType(std::uint32_t* h, std::uint32_t& paperType, CQnString& text, std::uint32_t,
                                   bool force) {
    static const char* const fn = "PrintcoreGetPaperType";
    const std::int32_t opened = PrintcoreCheckOpened(h, fn, text);
    if (opened != OPOS_SUCCESS) return opened;
    const PrintcoreConfigCache& cache = PrintcoreInstanceAt(*h).configCache;
    // A loaded cache answers without touching the store; force goes past it to the stored value.
    if (cache.loaded && !force) {
        paperType = cache.paperType;
        return OPOS_SUCCESS;
    }
    const std::int32_t result = epd::GetKey(h, PrintcoreKey::PaperType, 0, paperType, text, fn);
    // Refreshes this one field and leaves the loaded flag alone, since the other fields have not
    // been read.
    if (result == OPOS_SUCCESS) PrintcoreInstanceAt(*h).configCache.paperType = paperType;
    return result;
}

// Reads the width for one paper type. Errors are reported under the caller's function name,
// because PrintcoreGetPaperWidth uses it as its first half.
std::int32_t PrintcorePaperWidthDots(std::uint32_t* h, std::uint16_t& width, std::uint32_t paperType, CQnString& text,
                                     bool force, const char* function) {
    const std::int32_t opened = PrintcoreCheckOpened(h, function, text);
    if (opened != OPOS_SUCCESS) return opened;
    PrintcoreConfigCache& cache = PrintcoreInstanceAt(*h).configCache;
    // The cache holds the width of its own paper type and no other, so a request for a different
    // type has to go to the store.
    if (cache.loaded && !force && paperType == cache.paperType) {
        width = cache.paperWidth;
        return OPOS_SUCCESS;
    }
    const std::int32_t result = epd::GetKey(h, PrintcoreKey::PaperWidth, paperType, width, text, function);
    if (result != OPOS_SUCCESS) return result;
    // The width of another paper type must not land in the cache, or later prints would be
    // answered with the wrong width.
    if (paperType == cache.paperType) cache.paperWidth = width;
    return OPOS_SUCCESS;
}

// Two reads in a row: the width, which may come from the cache, then the alignment, which comes
// from the store. When the second read fails, width has already been written and alignment has
// not.
std::int32_t PrintcoreGetPaperWidth(std::uint32_t* h, std::uint16_t& width, std::uint8_t& alignment,
                                    std::uint32_t paperType, CQnString& text, std::uint32_t, bool force) {
    static const char* const fn = "PrintcoreGetPaperWidth";
    const std::int32_t read = PrintcorePaperWidthDots(h, width, paperType, text, force, fn);
    if (read != OPOS_SUCCESS) return read;
    std::uint8_t value = 0;
    if (epd::GetKey(h, PrintcoreKey::DriverAlignment, paperType, value, text, fn) != OPOS_SUCCESS) {
        // GetKey has set its own text by now; the one with the 2 replaces it and shows that the
        // width was read and the alignment was not.
        return epd::Fail(fn, "error get config 2", text);
    }
    alignment = value;
    return OPOS_SUCCESS;
}

std::int32_t PrintcoreGetPaperWidthFlag(std::uint32_t* h, std::uint16_t& flag, std::uint32_t paperType,
                                        CQnString& text) {
    return epd::GetKey(h, PrintcoreKey::PaperWidthFlag, paperType, flag, text, "PrintcoreGetPaperWidthFlag");
}

// Follows the cache rule of PrintcoreGetPaperType: the cache when loaded and not forced, else the
// store, with the field refreshed afterwards.
std::int32_t PrintcoreGetImageShiftX(std::uint32_t* h, std::int16_t& dots, CQnString& text, std::uint32_t,
                                     bool force) {
    static const char* const fn = "PrintcoreGetImageShiftX";
    const std::int32_t opened = PrintcoreCheckOpened(h, fn, text);
    if (opened != OPOS_SUCCESS) return opened;
    const PrintcoreConfigCache& cache = PrintcoreInstanceAt(*h).configCache;
    if (cache.loaded && !force) {
        dots = cache.imageShiftX;
        return OPOS_SUCCESS;
    }
    const std::int32_t result = epd::GetKey(h, PrintcoreKey::ImageShiftX, 0, dots, text, fn);
    if (result == OPOS_SUCCESS) PrintcoreInstanceAt(*h).configCache.imageShiftX = dots;
    return result;
}

// Has no force argument. When the cache is not loaded, the whole of it is loaded and not just the
// mode, so later getters can use it too.
std::int32_t PrintcoreGetPrinterMode(std::uint32_t* h, std::uint8_t& mode, CQnString& text) {
    const std::int32_t opened = PrintcoreCheckOpened(h, "PrintcoreGetPrinterMode", text);
    if (opened != OPOS_SUCCESS) return opened;
    PrintcoreConfigCache& cache = PrintcoreInstanceAt(*h).configCache;
    if (!cache.loaded) {
        // The load writes its message into a throwaway string, so the caller's text is not changed
        // by it.
        CQnString ignored;
        PrintcoreConfigCache::Load(h, ignored);
    }
    mode = cache.printerMode;
    return OPOS_SUCCESS;
}

// From here the plain getters read the store on each call, through GetKey. A 0 for the paper type
// goes with the keys that the caller does not choose by paper.
std::int32_t PrintcoreGetLabelLength(std::uint32_t* h, std::uint16_t& lines, CQnString& text) {
    return epd::GetKey(h, PrintcoreKey::LabelLength, 0, lines, text, "PrintcoreGetLabelLength");
}
std::int32_t PrintcoreGetLabelOffset(std::uint32_t* h, std::uint16_t& dots, CQnString& text) {
    return epd::GetKey(h, PrintcoreKey::LabelOffset, 0, dots, text, "PrintcoreGetLabelOffset");
}
std::int32_t PrintcoreGetLabelsGap(std::uint32_t* h, std::uint16_t& lines, CQnString& text) {
    return epd::GetKey(h, PrintcoreKey::LabelsGap, 0, lines, text, "PrintcoreGetLabelsGap");
}
// The paper type takes part in the key's name, so a value has to be read with the type it was set
// for.
std::int32_t PrintcoreGetLabelGapValue(std::uint32_t* h, std::uint8_t& value, std::uint32_t paperType,
                                       CQnString& text) {
    return epd::GetKey(h, PrintcoreKey::LabelGapValue, paperType, value, text, "PrintcoreGetLabelGapValue");
}
std::int32_t PrintcoreGetPaperGapSensorValue(std::uint32_t* h, std::uint8_t& threshold, CQnString& text) {
    return epd::GetKey(h, PrintcoreKey::PaperEndThreshold, 0, threshold, text, "PrintcoreGetPaperGapSensorValue");
}
std::int32_t PrintcoreGetReversingDistance(std::uint32_t* h, std::uint16_t& lines, std::uint32_t paperType,
                                           CQnString& text) {
    return epd::GetKey(h, PrintcoreKey::ReversingDistance, paperType, lines, text, "PrintcoreGetReversingDistance");
}
std::int32_t PrintcoreGetOffsetLabelPositioning(std::uint32_t* h, std::int16_t& dots, CQnString& text) {
    return epd::GetKey(h, PrintcoreKey::OffsetLabelPositioning, 0, dots, text, "PrintcoreGetOffsetLabelPositioning");
}
std::int32_t PrintcoreGetOffsetRecLinesToPaperCut(std::uint32_t* h, std::int16_t& dots, CQnString& text) {
    return epd::GetKey(h, PrintcoreKey::OffsetLinesToPaperCut, 0, dots, text,
                       "PrintcoreGetOffsetRecLinesToPaperCut");
}

std::int32_t PrintcoreGetPrinterSpeed(std::uint32_t* h, std::uint16_t& code, CQnString& text) {
    std::uint16_t stored = 0;
    const std::int32_t result = epd::GetKey(h, PrintcoreKey::Speed, 0, stored, text, "PrintcoreGetPrinterSpeed");
    if (result != OPOS_SUCCESS) return result;
    // A stored value may be a code or a speed in mm/s. Up to 43 it is returned as it is; from 44
    // on it is converted to a code, so the caller receives codes in both cases.
    code = stored > epd::kSpeedCodeLimit ? PrintcoreSpeedMmpsToCode(stored) : stored;
    return OPOS_SUCCESS;
}

std::int32_t PrintcoreGetStrobeTime(std::uint32_t* h, std::uint8_t& percent, CQnString& text) {
    return epd::GetKey(h, PrintcoreKey::StrobeTime, 0, percent, text, "PrintcoreGetStrobeTime");
}
std::int32_t PrintcoreGetLabelCounterLimit(std::uint32_t* h, std::uint32_t& labels, CQnString& text) {
    return epd::GetKey(h, PrintcoreKey::LabelCounterLimit, 0, labels, text, "PrintcoreGetLabelCounterLimit");
}
std::int32_t PrintcoreGetLabelCounterWarningDistance(std::uint32_t* h, std::uint32_t& labels, CQnString& text) {
    return epd::GetKey(h, PrintcoreKey::LabelCounterWarning, 0, labels, text,
                       "PrintcoreGetLabelCounterWarningDistance");
}
std::int32_t PrintcoreGetTicketCounterLimit(std::uint32_t* h, std::uint32_t& mm, CQnString& text) {
    return epd::GetKey(h, PrintcoreKey::TicketCounterLimit, 0, mm, text, "PrintcoreGetTicketCounterLimit");
}
std::int32_t PrintcoreGetTicketCounterWarningDistance(std::uint32_t* h, std::uint32_t& mm, CQnString& text) {
    return epd::GetKey(h, PrintcoreKey::TicketCounterWarning, 0, mm, text,
                       "PrintcoreGetTicketCounterWarningDistance");
}

// ---- configuration setters --------------------------------------------------------------

std::int32_t PrintcoreSetPaperType(std::uint32_t* h, std::uint32_t paperType, CQnString& text) {
    return epd::SetKey(h, PrintcoreKey::PaperType, 0, paperType, text, "PrintcoreSetPaperType");
}
std::int32_t PrintcoreSetPaperWidth(std::uint32_t* h, std::uint16_t width, std::uint32_t paperType,
                                    CQnString& text) {
    return epd::SetKey(h, PrintcoreKey::PaperWidth, paperType, width, text, "PrintcoreSetPaperWidth");
}
std::int32_t PrintcoreSetPaperWidthFlag(std::uint32_t* h, std::uint16_t flag, std::uint32_t paperType,
                                        CQnString& text) {
    return epd::SetKey(h, PrintcoreKey::PaperWidthFlag, paperType, flag, text, "PrintcoreSetPaperWidthFlag");
}
std::int32_t PrintcoreSetImageShift(std::uint32_t* h, std::int16_t dots, CQnString& text) {
    return epd::SetKey(h, PrintcoreKey::ImageShiftX, 0, dots, text, "PrintcoreSetImageShift");
}
std::int32_t PrintcoreSetLabelLength(std::uint32_t* h, std::uint16_t lines, CQnString& text) {
    return epd::SetKey(h, PrintcoreKey::LabelLength, 0, lines, text, "PrintcoreSetLabelLength");
}
std::int32_t PrintcoreSetLabelOffset(std::uint32_t* h, std::uint16_t dots, CQnString& text) {
    return epd::SetKey(h, PrintcoreKey::LabelOffset, 0, dots, text, "PrintcoreSetLabelOffset");
}
std::int32_t PrintcoreSetLabelsGap(std::uint32_t* h, std::uint16_t lines, CQnString& text) {
    return epd::SetKey(h, PrintcoreKey::LabelsGap, 0, lines, text, "PrintcoreSetLabelsGap");
}
// PrintcoreTrain also stores here, with the gap value that the printer reports after training for
// the current paper type.
std::int32_t PrintcoreSetLabelGapValue(std::uint32_t* h, std::uint8_t value, std::uint32_t paperType,
                                       CQnString& text) {
    return epd::SetKey(h, PrintcoreKey::LabelGapValue, paperType, value, text, "PrintcoreSetLabelGapValue");
}
// PrintcoreTrain stores the paper-end threshold it reads from the printer through this call in
// ticket mode.
std::int32_t PrintcoreSetPaperGapSensorValue(std::uint32_t* h, std::uint8_t threshold, CQnString& text) {
    return epd::SetKey(h, PrintcoreKey::PaperEndThreshold, 0, threshold, text, "PrintcoreSetPaperGapSensorValue");
}
std::int32_t PrintcoreSetReversingDistance(std::uint32_t* h, std::uint16_t lines, std::uint32_t paperType,
                                           CQnString& text) {
    return epd::SetKey(h, PrintcoreKey::ReversingDistance, paperType, lines, text, "PrintcoreSetReversingDistance");
}
std::int32_t PrintcoreSetOffsetLabelPositioning(std::uint32_t* h, std::int16_t dots, CQnString& text) {
    return epd::SetKey(h, PrintcoreKey::OffsetLabelPositioning, 0, dots, text, "PrintcoreSetOffsetLabelPositioning");
}
std::int32_t PrintcoreSetOffsetRecLinesToPaperCut(std::uint32_t* h, std::int16_t dots, CQnString& text) {
    return epd::SetKey(h, PrintcoreKey::OffsetLinesToPaperCut, 0, dots, text,
                       "PrintcoreSetOffsetRecLinesToPaperCut");
}
// Takes a speed code, not mm/s; SetKey converts it before it is stored.
std::int32_t PrintcoreSetPrinterSpeed(std::uint32_t* h, std::uint16_t code, CQnString& text) {
    return epd::SetKey(h, PrintcoreKey::Speed, 0, code, text, "PrintcoreSetPrinterSpeed");
}
std::int32_t PrintcoreSetStrobeTime(std::uint32_t* h, std::uint8_t percent, CQnString& text) {
    return epd::SetKey(h, PrintcoreKey::StrobeTime, 0, percent, text, "PrintcoreSetStrobeTime");
}
std::int32_t PrintcoreSetLabelCounterLimit(std::uint32_t* h, std::uint32_t labels, CQnString& text) {
    return epd::SetKey(h, PrintcoreKey::LabelCounterLimit, 0, labels, text, "PrintcoreSetLabelCounterLimit");
}
std::int32_t PrintcoreSetLabelCounterWarningDistance(std::uint32_t* h, std::uint32_t labels, CQnString& text) {
    return epd::SetKey(h, PrintcoreKey::LabelCounterWarning, 0, labels, text,
                       "PrintcoreSetLabelCounterWarningDistance");
}
std::int32_t PrintcoreSetTicketCounterLimit(std::uint32_t* h, std::uint32_t mm, CQnString& text) {
    return epd::SetKey(h, PrintcoreKey::TicketCounterLimit, 0, mm, text, "PrintcoreSetTicketCounterLimit");
}
std::int32_t PrintcoreSetTicketCounterWarningDistance(std::uint32_t* h, std::uint32_t mm, CQnString& text) {
    return epd::SetKey(h, PrintcoreKey::TicketCounterWarning, 0, mm, text,
                       "PrintcoreSetTicketCounterWarningDistance");
}

// Does not use SetKey, because a mode change has more to do in a fixed order: reset the paper
// type, store the mode, update the cache, set up the printer, then reload the layout if one is
// due.
std::int32_t PrintcoreSetPrinterMode(std::uint32_t* h, std::uint8_t mode, CQnString& text) {
    static const char* const fn = "PrintcoreSetPrinterMode";
    const std::int32_t claimed = epd::CheckClaimed(h, fn, text);
    if (claimed != OPOS_SUCCESS) return claimed;
    PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    // A paper type set by DirectIO is kept; otherwise a mode change starts without one.
    if (r.paperTypeResetPending != 0) PrintcoreSetPaperType(h, 0, text);
    if (PrintcoreConfigSetValue(r.deviceName, PrintcoreKeyName(PrintcoreKey::PrinterMode, 0), mode) != 0) {
        return epd::Fail(fn, "error in PrintcoreConfigSetValue", text);
    }
    // Updated in place after the write, so the mode is right for the setup that follows even when
    // the cache stays loaded.
    r.configCache.printerMode = mode;
    const std::int32_t setup = PrintcoreSetPrinterConfig(h, text);
    if (setup != OPOS_SUCCESS) return setup;
    // Switching to label mode with a label open and no reload pending applies the head offset to
    // the current label, then asks for the layout to be loaded again.
    if (mode == PRINTCORE_MODE_LABEL && r.labelOpen != 0 && r.layoutReloadPending == 0 && r.currentLabel) {
        r.currentLabel->ApplyHeadOffset(true);
        r.layoutReloadPending = 1;
    }
    // Also taken when a reload was pending before the mode changed, whatever the new mode is.
    if (r.layoutReloadPending != 0) {
        // The path is copied, so the loader does not receive a reference into the instance that it
        // works on.
        CQnFilePath file = r.layoutFile;
        return PrintcoreLoadLayout(file, h, text);
    }
    return OPOS_SUCCESS;
}

// ---- printer queries and actions ---------------------------------------------------------

std::int32_t PrintcoreGetDotsPerMM(std::uint32_t* h, std::int32_t& dotsPerMm, CQnString& text) {
    static const char* const fn = "PrintcoreGetDotsPerMM";
    KovLinePrnId id{};
    const std::int32_t result = epd::ReadId(h, id, text, fn);
    if (result != OPOS_SUCCESS) return result;
    // The printer answers a code, not a density: 8 dots per mm are about 203 dpi (8 x 25.4), 12
    // about 305 and 7 about 178. An unknown code is a failure and leaves dotsPerMm as it was,
    // since lengths cannot be computed from a guess.
    switch (id.resolution) {
        case 0: dotsPerMm = 8; return OPOS_SUCCESS;
        case 1: dotsPerMm = 12; return OPOS_SUCCESS;
        case 2: dotsPerMm = 7; return OPOS_SUCCESS;
        default: return epd::CallFailed(fn, "KovLinePrnIdGet", text);
    }
}

std::int32_t PrintcoreGetPrinterMaxDotsPerLine(std::uint32_t* h, std::uint32_t& dots, CQnString& text) {
    KovLinePrnId id{};
    const std::int32_t result = epd::ReadId(h, id, text, "PrintcoreGetPrinterMaxDotsPerLine");
    if (result != OPOS_SUCCESS) return result;
    // Unlike an unknown resolution, an unknown width class is a success with 0 dots, so callers
    // have to expect 0. For scale, 576 dots at 8 dots per mm make a 72 mm line.
    switch (id.widthClass) {
        case 1: dots = 432; break;
        case 2: dots = 576; break;
        case 3: dots = 512; break;
        case 4: dots = 640; break;
        default: dots = 0; break;
    }
    return OPOS_SUCCESS;
}

std::int32_t PrintcoreGetPrinterType(std::uint32_t* h, CQnString& type, CQnString& text) {
    KovLinePrnId id{};
    const std::int32_t result = epd::ReadId(h, id, text, "PrintcoreGetPrinterType");
    if (result != OPOS_SUCCESS) return result;
    // An unknown kind gives an empty text and success, not an error.
    switch (id.kind) {
        case 1: type = "ticket"; break;
        case 2: type = "label"; break;
        case 3: type = "linerless"; break;
        default: type = ""; break;
    }
    return OPOS_SUCCESS;
}

std::int32_t PrintcoreGetPrinterFirmwareVersion(std::uint32_t* h, CQnString& version, CQnString& text) {
    const std::int32_t claimed = epd::CheckClaimed(h, "PrintcoreGetPrinterFirmwareVersion", text);
    if (claimed != OPOS_SUCCESS) return claimed;
    KovLinePrnVersion v{};
    // Answers its own code and sets no text, so a caller can tell a printer without a readable
    // version from an unclaimed one.
    if (KovLinePrnVersionGet(PrintcoreInstanceAt(*h).printerHandle, &v) <= 0) return OPOS_E_NOEXIST;
    char buffer[16];
    // A major number of 0 is shown as 1, and the minor number is padded to two digits: 0 and 7
    // give "1.07", 2 and 15 give "2.15".
    std::snprintf(buffer, sizeof buffer, "%u.%02u", v.major == 0 ? 1u : static_cast<unsigned>(v.major),
                  static_cast<unsigned>(v.minor));
    version = buffer;
    return OPOS_SUCCESS;
}

std::int32_t PrintcoreGetPaperSensorValue(std::uint32_t* h, std::uint8_t& value, CQnString& text) {
    static const char* const fn = "PrintcoreGetPaperSensorValue";
    const std::int32_t claimed = epd::CheckClaimed(h, fn, text);
    if (claimed != OPOS_SUCCESS) return claimed;
    std::uint8_t v = 0;
    // When the call fails, value becomes 0; when the claim check fails, it is left as it was.
    if (KovLinePrnAdValueGet(PrintcoreInstanceAt(*h).printerHandle, &v) <= 0) {
        value = 0;
        return epd::CallFailed(fn, "KovLinePrnAdValueGet", text);
    }
    value = v;
    return OPOS_SUCCESS;
}

// Needs a handle in range, but does not ask for an opened or claimed printer. The text is set for
// a bad handle and not for a failed call.
std::int32_t PrintcoreGetGapSensorValue(std::uint32_t* h, std::uint8_t& value, CQnString& text) {
    if (!epd::HandleValid(h)) return epd::RejectHandle("PrintcoreGetGapSensorValue", text);
    std::uint8_t v = 0;
    if (KovLinePrnGapGet(PrintcoreInstanceAt(*h).printerHandle, &v) <= 0) {
        value = 0;
        return OPOS_E_FAILURE;
    }
    value = v;
    return OPOS_SUCCESS;
}

// Reads the threshold from the printer, whereas PrintcoreGetPaperGapSensorValue reads the stored
// setting. It has no text argument, so the code alone reports a failure.
std::int32_t PrintcoreGetPaperEndThreshold(std::uint32_t* h, std::uint8_t& value) {
    if (!epd::HandleValid(h)) return OPOS_E_CLOSED;
    std::uint8_t v = 0;
    if (KovLinePrnThresholdSensorValuePaperEndGet(PrintcoreInstanceAt(*h).printerHandle, &v) <= 0) {
        value = 0;
        return OPOS_E_FAILURE;
    }
    value = v;
    return OPOS_SUCCESS;
}

std::int32_t PrintcoreGetLabelTakeOffSensorValue(std::uint32_t* h, bool& taken, CQnString& text) {
    KovLinePrnStatus status{};
    const std::int32_t result = epd::ReadStatus(h, status, text, "PrintcoreGetLabelTakeOffSensorValue");
    // Written only on success, so the caller must look at the result before using taken.
    if (result == OPOS_SUCCESS) taken = status.labelTaken != 0;
    return result;
}

std::int32_t PrintcoreIsPrinterHeadOverheating(std::uint32_t* h, bool& overheating, CQnString& text) {
    // Set before the claim check, so the output is defined on a failure as well; the result tells
    // a cool head from one that could not be asked.
    overheating = false;
    KovLinePrnStatus status{};
    const std::int32_t result = epd::ReadStatus(h, status, text, "PrintcoreIsPrinterHeadOverheating");
    if (result == OPOS_SUCCESS) overheating = status.headOverheating != 0;
    return result;
}

std::int32_t PrintcoreTestCashDrawerOpened(std::uint32_t* h, std::int32_t& state, CQnString& text) {
    KovLinePrnStatus status{};
    const std::int32_t result = epd::ReadStatus(h, status, text, "PrintcoreTestCashDrawerOpened");
    // The printer's own state number is handed on without being turned into a yes or no.
    if (result == OPOS_SUCCESS) state = status.drawerState;
    return result;
}

std::int32_t PrintcorePrnOpenCashDrawer(std::uint32_t* h, CQnString& text) {
    static const char* const fn = "PrintcorePrnOpenCashDrawer";
    const std::int32_t claimed = epd::CheckClaimed(h, fn, text);
    if (claimed != OPOS_SUCCESS) return claimed;
    // 0 is success here. Any other answer is reported as a drawer that is not supported, with its
    // own code and not the general failure.
    if (KovLinePrnOpenCashDrawer(PrintcoreInstanceAt(*h).printerHandle) != 0) {
        PrintcoreReportPrinterError(fn, "error in PrintcorePrnOpenCashDrawer, not supported", text);
        return OPOS_E_EXISTS;
    }
    return OPOS_SUCCESS;
}

// Waits for the motor to stop, then reads paper, label and cover from that one status. The call
// can therefore block for about two minutes while the printer keeps moving.
std::int32_t PrintcoreIsPaperPresentAndCoverClosed(std::uint32_t* h, bool& paperPresent, CQnString& text,
                                                   bool& labelMissing, bool& coverClosed) {
    static const char* const fn = "PrintcoreIsPaperPresentAndCoverClosed";
    PrintcoreTrace(PRINTCORE_SEV_DETAIL, "Entering.. PrintcoreIsPaperPresentAndCoverClosed", PRINTCORE_SRC_PRINTER,
                   __LINE__);
    std::int32_t result = epd::CheckClaimed(h, fn, text);
    if (result == OPOS_SUCCESS) {
        // Defaults for a claimed printer whose status cannot be read: no paper and a closed cover.
        // An unclaimed printer leaves the three outputs untouched.
        paperPresent = false;
        labelMissing = false;
        coverClosed = true;
        const std::int32_t printer = PrintcoreInstanceAt(*h).printerHandle;
        bool stopped = false;
        // Ends in one of three ways: a status with the motor at rest, a failed status call, or all
        // polls used up.
        for (int poll = 0; poll < epd::kStatusPolls && result == OPOS_SUCCESS && !stopped; ++poll) {
            KovLinePrnStatus status{};
            const int answer = KovLinePrnStatusGet(printer, &status);
            if (answer <= 0) {
                result = epd::Fail(fn, CQnString("error call KovLinePrnStatusGet returned ") +
                                           PrintcoreSignedText(answer),
                                   text);
            } else if (status.motorRunning == 1) {
                // The paper and label flags of a status taken during movement are not used; the
                // next poll asks again.
                CQnThread::Sleep(epd::kStatusPauseMs);
            } else {
                // Paper and cover flags report the bad state, so they are inverted here, while the
                // label flag goes over directly.
                paperPresent = (status.flags & KOVLINEPRN_STATUS_PAPER_OUT) == 0;
                labelMissing = (status.flags & KOVLINEPRN_STATUS_NO_LABEL) != 0;
                coverClosed = (status.flags & KOVLINEPRN_STATUS_COVER_OPEN) == 0;
                stopped = true;
            }
        }
        // Still successful but never stopped means that each of the 1200 polls found the motor
        // running. The outputs then keep their defaults.
        if (result == OPOS_SUCCESS && !stopped) {
            result = epd::Fail(fn, "error call KovLinePrnStatusGet, Motor never stopped", text);
        }
    }
    // Leaves before the trace texts are put together when nobody reads them; the result is the
    // same either way.
    if (!PrintcoreTracing()) return result;
    if (result != OPOS_SUCCESS) {
        PrintcoreTrace(PRINTCORE_SEV_DETAIL,
                       CQnString("Leaving... PrintcoreIsPaperPresentAndCoverClosed with ret=") +
                           PrintcoreSignedText(result),
                       PRINTCORE_SRC_PRINTER, __LINE__);
        return result;
    }
    PrintcoreTrace(PRINTCORE_SEV_DETAIL, coverClosed ? "cover is closed" : "cover is open", PRINTCORE_SRC_PRINTER,
                   __LINE__);
    // One text for each of the four pairs of paper and label. The cover has its own line above,
    // since it does not depend on them.
    const char* leaving = paperPresent
                              ? (labelMissing ? "Leaving... PrintcoreIsPaperPresentAndCoverClosed (paper detected, no label)"
                                              : "Leaving... PrintcoreIsPaperPresentAndCoverClosed (paper detected, label ok)")
                              : (labelMissing ? "Leaving... PrintcoreIsPaperPresentAndCoverClosed (no paper, no label)"
                                              : "Leaving... PrintcoreIsPaperPresentAndCoverClosed (removed paper after "
                                                "label was found)");
    PrintcoreTrace(PRINTCORE_SEV_DETAIL, leaving, PRINTCORE_SRC_PRINTER, __LINE__);
    return result;
}

// Uses h without checking it, as does PrintcoreNoCutterText, so the caller must already hold a
// handle that names an instance.
bool PrintcoreHasCutter(std::uint32_t* h) {
    return KovLinePrnHasCutter(PrintcoreInstanceAt(*h).printerHandle);
}

// Only builds the message with the device name; the caller decides with PrintcoreHasCutter and
// reports the refusal itself.
CQnString PrintcoreNoCutterText(std::uint32_t* h) {
    return CQnString("paper cut refused: the printer ") + PrintcoreInstanceAt(*h).deviceName + " has no cutter";
}

std::int32_t PrintcoreLineFeed(std::uint32_t* h, std::uint16_t lines, CQnString& text) {
    const std::int32_t result =
        epd::FeedSteps(h, lines, text, "PrintcoreLineFeed", "KovLinePrnFeed", KovLinePrnFeed);
    // Set after a complete forward feed only. A failed feed leaves it alone, and so does
    // PrintcoreLineFeedReverse.
    if (result == OPOS_SUCCESS) PrintcoreInstanceAt(*h).pollNeeded = 1;
    return result;
}

std::int32_t PrintcoreLineFeedReverse(std::uint32_t* h, std::uint16_t lines, CQnString& text) {
    return epd::FeedSteps(h, lines, text, "PrintcoreLineFeedReverse", "KovLinePrnBack", KovLinePrnBack);
}

std::int32_t PrintcoreFeedToCutter(std::uint32_t* h, CQnString& text) {
    std::uint8_t mode = 0;
    // Outside ticket mode, or when the mode cannot be read, the distance to the cutter is not
    // used. The feed of 0 lines still makes one call to the printer and checks the claim.
    if (PrintcoreGetPrinterMode(h, mode, text) != OPOS_SUCCESS || mode != PRINTCORE_MODE_TICKET) {
        return PrintcoreLineFeed(h, 0, text);
    }
    std::uint32_t lines = 0;
    const std::int32_t result = PrintcoreGetRecLinesToPaperCut(h, lines, text);
    if (result != OPOS_SUCCESS) return result;
    // With no distance to cover nothing is sent, unlike the feed of 0 above.
    if (lines == 0) return OPOS_SUCCESS;
    // The feed takes 16 bits, so the distance is capped first. Without the cap, 70000 lines would
    // wrap to 4464.
    return PrintcoreLineFeed(h, static_cast<std::uint16_t>(lines > 65535 ? 65535 : lines), text);
}

// Lets the printer calibrate its sensor, then reads back what it learned and stores it as a
// setting: the paper-end threshold in ticket mode, the gap value in label mode. The stores need a
// claimed printer, although the check at the start asks for an opened one.
std::int32_t PrintcoreTrain(std::uint32_t* h, CQnString& text) {
    static const char* const fn = "PrintcoreTrain";
    const std::int32_t opened = PrintcoreCheckOpened(h, fn, text);
    if (opened != OPOS_SUCCESS) return opened;
    PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    if (KovLinePrnTrain(r.printerHandle) != 0) return epd::Fail(fn, "error call train", text);
    std::uint8_t mode = 0;
    std::uint32_t paperType = 0;
    PrintcoreGetPrinterMode(h, mode, text);
    PrintcoreGetPaperType(h, paperType, text);
    if (mode == PRINTCORE_MODE_TICKET) {
        std::uint8_t threshold = 0;
        // A threshold of 0 is refused like a failed call, so it never replaces the stored one.
        if (KovLinePrnThresholdSensorValuePaperEndGet(r.printerHandle, &threshold) <= 0 || threshold < 1) {
            return epd::Fail(fn, "error call threshold sensor value paper end", text);
        }
        if (PrintcoreSetPaperGapSensorValue(h, threshold, text) != OPOS_SUCCESS) {
            // Replaces the setter's own text, so the message names the training step that failed.
            return epd::Fail(fn, "error set threshold sensor value paper end", text);
        }
        return OPOS_SUCCESS;
    }
    if (mode == PRINTCORE_MODE_LABEL) {
        KovLinePrnStatus status{};
        if (KovLinePrnStatusGet(r.printerHandle, &status) <= 0) return epd::Fail(fn, "error can't get paper state", text);
        // A training that ends without paper or without a label under the sensor has nothing valid
        // to learn from, so it fails before the gap is read.
        if ((status.flags & (KOVLINEPRN_STATUS_PAPER_OUT | KOVLINEPRN_STATUS_NO_LABEL)) != 0) {
            return epd::Fail(fn, "error call train", text);
        }
        std::uint8_t gap = 0;
        // As with the threshold, a gap of 0 counts as a failed reading and is not stored.
        if (KovLinePrnGapGet(r.printerHandle, &gap) <= 0 || gap < 1) {
            return epd::Fail(fn, "error call threshold sensor value paper end", text);
        }
        if (PrintcoreSetLabelGapValue(h, gap, paperType, text) != OPOS_SUCCESS) {
            return epd::Fail(fn, "error in PrintcoreConfigSetValue", text);
        }
    }
    // Also reached in any other mode: the training itself succeeded and there is no value to
    // store.
    return OPOS_SUCCESS;
}

// ---- counters -------------------------------------------------------------------------------

std::int32_t PrintcoreGetLabelCounter(std::uint32_t* h, std::int32_t& labels, CQnString& text) {
    const std::int32_t opened = PrintcoreCheckOpened(h, "PrintcoreGetLabelCounter", text);
    if (opened != OPOS_SUCCESS) return opened;
    PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    // The order matters to the caller: an unopened handle is reported first, then a printer
    // without counters, and the device is asked only after both. The same order holds in the other
    // counter calls.
    const std::int32_t caps = epd::CheckCounters(r, text);
    if (caps != OPOS_SUCCESS) return caps;
    std::uint16_t value = 0;
    const int answer = KovLinePrnLabelCounterGet(r.printerHandle, &value);
    // The counter calls answer 0 for success; the number they give otherwise is added to the text.
    if (answer != 0) {
        return epd::Fail("PrintcoreGetLabelCounter",
                         CQnString("error in KovLinePrnLabelCounterGet:") + PrintcoreSignedText(answer), text);
    }
    // The printer counts labels in 16 bits, so the result lies in 0 to 65535 and fits the signed
    // output.
    labels = value;
    return OPOS_SUCCESS;
}

std::int32_t PrintcoreGetTicketCounter(std::uint32_t* h, std::uint32_t& lines, CQnString& text) {
    const std::int32_t opened = PrintcoreCheckOpened(h, "PrintcoreGetTicketCounter", text);
    if (opened != OPOS_SUCCESS) return opened;
    PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    const std::int32_t caps = epd::CheckCounters(r, text);
    if (caps != OPOS_SUCCESS) return caps;
    std::uint32_t value = 0;
    const int answer = KovLinePrnTicketCounterGet(r.printerHandle, &value);
    if (answer != 0) {
        return epd::Fail("PrintcoreGetTicketCounter",
                         CQnString("error in KovLinePrnTicketCounterGet:") + PrintcoreSignedText(answer), text);
    }
    // Tickets are counted in 32 bits, so the range is much wider than that of the label counter.
    // The output is written only on success.
    lines = value;
    return OPOS_SUCCESS;
}

std::int32_t PrintcoreSetLabelCounter(std::uint32_t* h, std::uint32_t labels, CQnString& text) {
    static const char* const fn = "PrintcoreSetLabelCounter";
    const std::int32_t claimed = epd::CheckClaimed(h, fn, text);
    if (claimed != OPOS_SUCCESS) return claimed;
    PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    const std::int32_t caps = epd::CheckCounters(r, text);
    if (caps != OPOS_SUCCESS) return caps;
    // Refused and not cut down to 16 bits: 65536 would otherwise set the counter to 0 and report
    // success.
    if (labels > 65535) {
        PrintcoreReportPrinterError(fn, "invalid argument", text);
        return OPOS_E_ILLEGAL;
    }
    const int answer = KovLinePrnLabelCounterSet(r.printerHandle, static_cast<std::uint16_t>(labels));
    if (answer != 0) {
        return epd::Fail(fn, CQnString("error in KovLinePrnLabelCounterSet:") + PrintcoreSignedText(answer), text);
    }
    return OPOS_SUCCESS;
}

std::int32_t PrintcoreSetTicketCounter(std::uint32_t* h, std::int32_t lines, CQnString& text) {
    static const char* const fn = "PrintcoreSetTicketCounter";
    const std::int32_t claimed = epd::CheckClaimed(h, fn, text);
    if (claimed != OPOS_SUCCESS) return claimed;
    PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    const std::int32_t caps = epd::CheckCounters(r, text);
    if (caps != OPOS_SUCCESS) return caps;
    const int answer = KovLinePrnTicketCounterSet(r.printerHandle, static_cast<std::uint32_t>(lines));
    if (answer != 0) {
        return epd::Fail(fn, CQnString("error in KovLinePrnTicketCounterSet") + PrintcoreSignedText(answer), text);
    }
    return OPOS_SUCCESS;
}

// Asks the printer to save its parameters. It needs the same capability as the counters, so a
// printer without them is turned away before the call.
std::int32_t PrintcoreForcePersistParameters(std::uint32_t* h, CQnString& text) {
    static const char* const fn = "PrintcoreForcePersistParameters";
    const std::int32_t claimed = epd::CheckClaimed(h, fn, text);
    if (claimed != OPOS_SUCCESS) return claimed;
    PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    const std::int32_t caps = epd::CheckCounters(r, text);
    if (caps != OPOS_SUCCESS) return caps;
    const int answer = KovLinePrnSaveParameters(r.printerHandle);
    if (answer != 0) {
        return epd::Fail(fn, CQnString("error in KovLinePrnSaveParameters") + PrintcoreSignedText(answer), text);
    }
    return OPOS_SUCCESS;
}

// ---- driver capabilities -----------------------------------------------------------------------

namespace engine_printer_detail {

const char kBoolPrefix[] = "BOOL:";
// Length of the prefix without its ending zero; it must change together with the text above.
constexpr std::uint32_t kBoolPrefixLength = 5;

bool HasBoolPrefix(const CQnString& value) {
    // A value shorter than the prefix yields a shorter piece and compares unequal, so an empty
    // value is refused without a length check.
    return std::string_view(value.GetText()).substr(0, kBoolPrefixLength) == kBoolPrefix;
}

CQnString CapText(bool flag) { return CQnString(flag ? "TRUE" : "FALSE"); }

}  // namespace engine_printer_detail

void PrintcoreReadCapCache(PrintcoreInstance& r, int id, CQnString& text) {
    // Each entry is asked for once: a known answer is kept, and an id outside the cache is
    // ignored. A failed call below leaves the entry unread, so the next call tries again.
    if (id < 0 || id >= PRINTCORE_CAP_ENTRIES || r.capabilityCache[id] != PRINTCORE_CAP_UNREAD) return;
    std::int16_t value = 0;
    if (KovLinePrnCapGet(r.printerHandle, static_cast<std::int16_t>(id), &value) != 0) {
        PrintcoreReportPrinterError("PrintcoreReadCapCache", "error call KovLinePrnCapGet", text);
        return;
    }
    // 1 is the single answer that means yes; other numbers are kept as no.
    r.capabilityCache[id] = value == 1 ? PRINTCORE_CAP_YES : PRINTCORE_CAP_NO;
    const CQnString name = PrintcoreDriverCapName(id);
    // A capability without a name is still cached, but there is no key to store it under.
    if (name.IsEmpty()) return;
    CQnString stored;
    const CQnString fallback("FALSE");
    // A missing entry reads as "FALSE", so an unsupported capability that was never stored needs
    // no write.
    if (PrintcoreConfigGetValue(r.deviceName, name, stored, &fallback, PRINTCORE_SUBSECTION_CAPS) != 0) return;
    const bool storedTrue = std::string_view(stored.GetText()) == "TRUE";
    const bool supported = r.capabilityCache[id] == PRINTCORE_CAP_YES;
    // The store is written only when it disagrees with the printer, which spares a write each time
    // the cache is filled.
    if (storedTrue != supported) {
        PrintcoreConfigSetValue(r.deviceName, name, epd::CapText(supported), PRINTCORE_SUBSECTION_CAPS);
    }
}

// value goes in and out: the caller passes the type prefix, and the answer is appended to it. The
// capability is also written to the store on the way.
std::int32_t PrintcoreGetDriverCap(std::uint32_t* h, int id, CQnString& value, CQnString& text) {
    static const char* const fn = "PrintcoreGetDriverCap";
    // Without an open instance there is no device section to write into.
    const std::int32_t opened = PrintcoreCheckOpened(h, fn, text);
    if (opened != OPOS_SUCCESS) return opened;
    PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    if (!epd::HasBoolPrefix(value)) return epd::Fail(fn, "error syntax error in string value", text);
    bool flag = false;
    // Ids 1 to 9 come from the cache, where an unread entry counts as no. Other ids are asked from
    // the printer on each call.
    if (id >= 1 && id <= 9) {
        flag = r.capabilityCache[id] == PRINTCORE_CAP_YES;
    } else {
        std::int16_t answer = 0;
        if (KovLinePrnCapGet(r.printerHandle, static_cast<std::int16_t>(id), &answer) != 0) {
            return epd::Fail(fn, "error call KovLinePrnCapGet", text);
        }
        flag = answer == 1;
    }
    const CQnString name = PrintcoreDriverCapName(id);
    if (name.IsEmpty()) return OPOS_E_ILLEGAL;
    if (PrintcoreConfigSetValue(r.deviceName, name, epd::CapText(flag), PRINTCORE_SUBSECTION_CAPS) != 0) {
        return epd::Fail(fn, "error in PrintcoreConfigSetValue", text);
    }
    CQnString stored;
    // Read back from the store, so the caller receives what is kept there and not just what was
    // meant to be written.
    if (PrintcoreConfigGetValue(r.deviceName, name, stored, nullptr, PRINTCORE_SUBSECTION_CAPS) != 0) {
        return epd::Fail(fn, "error get config", text);
    }
    // Appended, not assigned: a value of "BOOL:" comes back as "BOOL:TRUE" or "BOOL:FALSE".
    value += stored;
    return OPOS_SUCCESS;
}

std::int32_t PrintcoreSetDriverCap(std::uint32_t* h, int id, const CQnString& value, CQnString& text) {
    static const char* const fn = "PrintcoreSetDriverCap";
    const std::int32_t claimed = epd::CheckClaimed(h, fn, text);
    if (claimed != OPOS_SUCCESS) return claimed;
    PrintcoreInstance& r = PrintcoreInstanceAt(*h);
    if (!epd::HasBoolPrefix(value)) return OPOS_E_ILLEGAL;
    // Taking the rest after 5 characters is valid because the prefix check has passed; on a
    // shorter text substr would throw. Only the exact "TRUE" means yes, so "BOOL:true" counts as
    // no.
    const bool flag = std::string_view(value.GetText()).substr(epd::kBoolPrefixLength) == "TRUE";
    const CQnString name = PrintcoreDriverCapName(id);
    if (name.IsEmpty()) return OPOS_E_ILLEGAL;
    const CQnString normalised = CQnString(epd::kBoolPrefix) + epd::CapText(flag);
    if (PrintcoreConfigSetValue(r.deviceName, name, normalised, PRINTCORE_SUBSECTION_CAPS) != 0) {
        return epd::Fail(fn, "error in PrintcoreConfigSetValue", text);
    }
    // Comes last, so the printer is set up after the store holds the new value; its result is the
    // result of the call.
    return PrintcoreSetPrinterConfig(h, text);
}
