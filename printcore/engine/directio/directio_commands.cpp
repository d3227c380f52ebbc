// The DirectIO commands. Each forwards to a printer property getter or
// setter, a layout or zone operation, or a flag of the instance record;
// the data has been range-checked against the entry's type before.
#include "printcore/engine/directio/directio_commands.h"

#include <algorithm>
#include <array>
#include <string>

#include "printcore/engine/convert/font_state.h"
#include "printcore/engine/core/engine_instance.h"
#include "printcore/engine/core/engine_label_print.h"
#include "printcore/engine/core/engine_label_store.h"
#include "printcore/engine/core/engine_printer.h"
#include "printcore/engine/core/engine_trace.h"
#include "printcore/engine/directio/zone_checks.h"
#include "printcore/engine/fonts/font_complete.h"
#include "printcore/engine/printcore_exports.h"
#include "quarn/qn_fs.h"

namespace directio {
namespace commands_detail {

// Holds the table that maps a DirectIO id to its checks and its handler, and the handlers
// themselves. A caller finds the entry with CommandFind, applies the checks named in it, and then
// runs the handler on a Call that carries handle, data, string, error text and paper type.
// Handlers return the result code and leave their answer in the data or the string. They rely on
// the entry's data type for their narrowing casts, so a handler and its table row have to be
// changed together.
constexpr const char* kFunction = "PrintcoreDirectIO";
constexpr const char* kBoolPrefix = "BOOL:";
// Has to equal the length of kBoolPrefix: Capabilities skips this many characters to reach the
// value behind the prefix.
constexpr std::size_t kBoolPrefixLength = 5;

// Reads the handle without a check; the shared checks have already refused a null or out-of-range
// one before a handler runs.
PrintcoreInstance& Instance(const Call& c) { return PrintcoreInstanceAt(*c.insthdl); }

std::int32_t Fail(Call& c, const CQnString& message, std::int32_t code) {
    PrintcoreReportError(kFunction, message, c.errorText);
    return code;
}

// A getter's value becomes the data when the getter succeeded. The value is
// taken by reference: it is read only after the getter (an argument of the
// same call) has filled it.
template <class T>
std::int32_t Out(Call& c, std::int32_t result, const T& value) {
    // After a failure the data keeps what the caller sent. An unsigned value above 2147483647
    // arrives as a negative number, and the caller has to read it back as unsigned.
    if (result == OPOS_SUCCESS) c.data = static_cast<std::int32_t>(value);
    return result;
}

// The string as an absolute file path, or false.
bool AbsoluteFile(const CQnString& text, CQnFilePath& path) {
    // The path is assigned even when the answer is false, so use it only after true. The directory
    // part is tested for emptiness before its first character is looked at.
    path = CQnFilePath(text, CQnFilePath::kKindAuto);
    const std::string directory(path.GetDirectoryPart().GetText());
    return path.HasFileName() && !directory.empty() && directory[0] == '/';
}

// ---- sensors, training, feeds -------------------------------------------------------

std::int32_t Train(Call& c) {
    // The result code is delivered twice, as the return value and in the data, so the caller's
    // data is overwritten on success as well (with 0).
    const std::int32_t result = PrintcoreTrain(c.insthdl, c.errorText);
    c.data = result;
    return result;
}
// Same training as Train, but the data comes back unchanged. Ids 1 and 35 share one name in the
// table and differ only in this.
std::int32_t TrainQuiet(Call& c) { return PrintcoreTrain(c.insthdl, c.errorText); }

// Answers from the instance record without a printer call and succeeds whatever the stored code
// is; the code itself is the answer, not the result.
std::int32_t FontErrorCode(Call& c) {
    c.data = Instance(c).fontErrorCode;
    return OPOS_SUCCESS;
}

// The data mirrors the result in both paths, so a path that is not absolute gives the illegal code
// in the data and as the return value, and the loader is not called.
std::int32_t LoadLayout(Call& c) {
    CQnFilePath file;
    if (!AbsoluteFile(c.string, file)) {
        c.data = OPOS_E_ILLEGAL;
        return Fail(c, CQnString("illegal filename for load layout:") + c.string, OPOS_E_ILLEGAL);
    }
    const std::int32_t result = PrintcoreLoadLayout(file, c.insthdl, c.errorText);
    c.data = result;
    return result;
}

std::int32_t UsedFieldIds(Call& c) {
    // Collected in a local so that a failed query does not put a partial list into the string. The
    // data receives the result code, not the number of fields.
    CQnString list;
    const std::int32_t result = PrintcoreGetUsedFieldIDsList(list, c.insthdl, c.errorText);
    if (result == OPOS_SUCCESS) c.string = list;
    c.data = result;
    return result;
}

std::int32_t SetTextExtensions(Call& c) {
    // 1 switches on and 2 switches off. 0 is refused, so a call with a null data pointer, which
    // arrives as 0, is not taken for "off".
    if (c.data != 1 && c.data != 2) {
        return Fail(
            c, "invalid data parameter value for UPOS_KOV_DIRECTIO_SETUSEKORVANETEXTEXTENSIONS specified",
            OPOS_E_ILLEGAL);
    }
    return PrintcoreUseKorvaneTextExtensions(c.data == 1, c.insthdl, c.errorText);
}

std::int32_t GetTextExtensions(Call& c) {
    bool on = false;
    // Called in a statement of its own: the value handed to Out is computed from the flag, and
    // inside one argument list that could happen before the getter has set it.
    const std::int32_t result = PrintcoreGetKorvaneTextExtensionsActive(c.insthdl, on, c.errorText);
    return Out(c, result, on ? 1 : 2);
}

std::int32_t FirmwareVersion(Call& c) {
    CQnString version;
    const std::int32_t result = PrintcoreGetPrinterFirmwareVersion(c.insthdl, version, c.errorText);
    // The version travels in the string and the data gets the result code, so a caller reading
    // only the data sees 0 for success.
    if (result == OPOS_SUCCESS) c.string = version;
    c.data = result;
    return result;
}

std::int32_t LibVersion(Call& c) {
    // The string is the library name on the way in and its version on the way out. An empty
    // version is the sign of an unknown name; the message is built while the string still holds
    // that name.
    const CQnString version = PrintcoreGetLibVersion(c.string);
    if (version.IsEmpty()) return Fail(c, CQnString("unknown library name:") + c.string, OPOS_E_NOEXIST);
    c.string = version;
    return OPOS_SUCCESS;
}

std::int32_t LibVersionInfo(Call& c) {
    c.string = PrintcoreGetLibVersionInfo();
    return OPOS_SUCCESS;
}

std::int32_t SetStrobeTime(Call& c) {
    // The cast loses nothing because the table entry limits the data to 0..255.
    return PrintcoreSetStrobeTime(c.insthdl, static_cast<std::uint8_t>(c.data), c.errorText);
}
std::int32_t GetStrobeTime(Call& c) {
    std::uint8_t percent = 0;
    return Out(c, PrintcoreGetStrobeTime(c.insthdl, percent, c.errorText), percent);
}

std::int32_t SetSpeed(Call& c) {
    // The table entry accepts any data, so this is the only range check made here before the cast
    // to 16 bits. 0 and 11 are both refused, with a message specific to the speed.
    if (c.data < 1 || c.data > 10) return Fail(c, "invalid printerspeed specified", OPOS_E_ILLEGAL);
    return PrintcoreSetPrinterSpeed(c.insthdl, static_cast<std::uint16_t>(c.data), c.errorText);
}
std::int32_t GetSpeed(Call& c) {
    std::uint16_t code = 0;
    return Out(c, PrintcoreGetPrinterSpeed(c.insthdl, code, c.errorText), code);
}

// The data tells three cases apart: 0 when the query failed, 1 when the head is not too hot, 2
// when it is.
std::int32_t HeadOverheating(Call& c) {
    bool hot = false;
    const std::int32_t result = PrintcoreIsPrinterHeadOverheating(c.insthdl, hot, c.errorText);
    if (result != OPOS_SUCCESS) {
        c.data = 0;
        return result;
    }
    // Set before the refusal below, because overheating is reported as an error code although the
    // query worked, and the caller should still find 2 in the data.
    c.data = hot ? 2 : 1;
    if (!hot) return OPOS_SUCCESS;
    return Fail(c, "Temperature of printer head too high", PRINTCORE_DIRECTIO_HEAD_TOO_HOT);
}

std::int32_t LineFeed(Call& c) {
    // The entry limits the data to 0..65535, so a negative count is refused beforehand instead of
    // wrapping into a long feed; the opposite direction has its own command.
    return PrintcoreLineFeed(c.insthdl, static_cast<std::uint16_t>(c.data), c.errorText);
}
std::int32_t LineFeedReverse(Call& c) {
    return PrintcoreLineFeedReverse(c.insthdl, static_cast<std::uint16_t>(c.data), c.errorText);
}

std::int32_t PaperSensor(Call& c) {
    std::uint8_t value = 0;
    return Out(c, PrintcoreGetPaperSensorValue(c.insthdl, value, c.errorText), value);
}

std::int32_t SetMode(Call& c) {
    // Any byte gets this far; which modes are valid is left to the setter and its result.
    return PrintcoreSetPrinterMode(c.insthdl, static_cast<std::uint8_t>(c.data), c.errorText);
}
std::int32_t GetMode(Call& c) {
    std::uint8_t mode = 0;
    return Out(c, PrintcoreGetPrinterMode(c.insthdl, mode, c.errorText), mode);
}

// ---- label geometry -------------------------------------------------------------------

std::int32_t SetLabelsGap(Call& c) {
    // The table holds this setter to a byte although the property is 16 bits wide, so 256 is
    // refused before the call. It is also a legacy entry, while its getter is not: reading stays
    // possible where setting is refused.
    return PrintcoreSetLabelsGap(c.insthdl, static_cast<std::uint16_t>(c.data), c.errorText);
}
std::int32_t GetLabelsGap(Call& c) {
    std::uint16_t lines = 0;
    return Out(c, PrintcoreGetLabelsGap(c.insthdl, lines, c.errorText), lines);
}

std::int32_t SetReversing(Call& c) {
    // The string selects the paper type here: "2" gives type 2, and text that is not all digits
    // gives 0 without asking the printer for its current type.
    return PrintcoreSetReversingDistance(c.insthdl, static_cast<std::uint16_t>(c.data), c.paperType,
                                         c.errorText);
}
std::int32_t GetReversing(Call& c) {
    std::uint16_t lines = 0;
    return Out(c, PrintcoreGetReversingDistance(c.insthdl, lines, c.paperType, c.errorText), lines);
}

std::int32_t FeedToCutter(Call& c) { return PrintcoreFeedToCutter(c.insthdl, c.errorText); }

std::int32_t SetLabelLength(Call& c) {
    // A legacy entry as well: on an instance with a legacy level the call gets here only with the
    // ignore string.
    return PrintcoreSetLabelLength(c.insthdl, static_cast<std::uint16_t>(c.data), c.errorText);
}
std::int32_t GetLabelLength(Call& c) {
    std::uint16_t lines = 0;
    return Out(c, PrintcoreGetLabelLength(c.insthdl, lines, c.errorText), lines);
}

std::int32_t GapSensor(Call& c) {
    std::uint8_t value = 0;
    return Out(c, PrintcoreGetGapSensorValue(c.insthdl, value, c.errorText), value);
}

// A font number in digits is a built-in font; anything else names a
// TrueType family. 110 and 109 become data 1 and 2 with result 0.
std::int32_t ExistsInFont(Call& c) {
    // The code point was limited to 0..0x10FFFF by the table entry, so the cast to unsigned cannot
    // turn a negative number into a huge character.
    const CQnChar character(static_cast<std::uint32_t>(c.data));
    std::uint32_t number = 0;
    bool exists = false;
    std::int32_t result = OPOS_E_ILLEGAL;
    if (QnParseUInt32(c.string.GetText(), number) == 0) {
        // Checked before the cast to a byte. "300" is refused as a font number; without this it
        // would be cut to 44 and another font would be asked.
        if (number > UINT8_MAX) {
            c.data = 0;
            return Fail(c, CQnString("invalid font number specified:") + c.string, OPOS_E_ILLEGAL);
        }
        result = PrintcoreExistsInFont(c.insthdl, character, static_cast<std::uint8_t>(number), exists,
                                       c.errorText);
    } else {
        result = PrintcoreExistsInTTFFont(c.insthdl, character, c.string, exists, c.errorText);
    }
    // This command answers in the string, so the font name is cleared; otherwise a successful call
    // would hand the caller's own input back as the answer.
    c.string = "";
    // Existence is reported through result codes, which are turned into data here: 1 for present,
    // 2 for absent, 0 for a real error. The next line makes the first two a success, so the caller
    // has to look at the data to tell them apart.
    c.data = result == OPOS_E_EXISTS ? 1 : result == OPOS_E_NOEXIST ? 2 : 0;
    return result == OPOS_E_EXISTS || result == OPOS_E_NOEXIST ? OPOS_SUCCESS : result;
}

std::int32_t TakeOffSensor(Call& c) {
    bool taken = false;
    const std::int32_t result = PrintcoreGetLabelTakeOffSensorValue(c.insthdl, taken, c.errorText);
    // 2 stands for "not taken" and also for a failed query, so the data alone is not enough: only
    // with result 0 does 2 mean the label is still there.
    c.data = result == OPOS_SUCCESS && taken ? 1 : 2;
    return result;
}

std::int32_t SetRenderFile(Call& c) {
    CQnFilePath file;
    // Built once up front because two refusals share it: a path that is not absolute, and one the
    // setter itself calls illegal. Other failures of the setter keep the error text it wrote.
    const CQnString message = CQnString("specified renderfile not ok (DirectIO):") + c.string;
    if (!AbsoluteFile(c.string, file)) return Fail(c, message, OPOS_E_ILLEGAL);
    const std::int32_t result = PrintcoreConfigCache::SetPrintToFilePath(c.insthdl, c.string, c.errorText);
    if (result == OPOS_E_ILLEGAL) return Fail(c, message, OPOS_E_ILLEGAL);
    return result;
}

std::int32_t SetOffsetLabelPositioning(Call& c) {
    // The offset is signed: the entry accepts -32768..32767, so negative positions pass.
    return PrintcoreSetOffsetLabelPositioning(c.insthdl, static_cast<std::int16_t>(c.data), c.errorText);
}
std::int32_t GetOffsetLabelPositioning(Call& c) {
    std::int16_t dots = 0;
    return Out(c, PrintcoreGetOffsetLabelPositioning(c.insthdl, dots, c.errorText), dots);
}

std::int32_t SelfTest(Call& c) { return PrintcoreTest2(c.insthdl, c.string, c.errorText); }

std::int32_t RightToLeft(Call& c) {
    if (c.data != 1 && c.data != 2)
        return Fail(c, "UPOS_KOV_DIRECTIO_RIGHTTOLEFT: illegal constant", OPOS_E_ILLEGAL);
    // Translates the caller's 1 and 2 into the record's 1 and 0. Only the instance record changes;
    // no setter is called, and other instances keep their own direction.
    Instance(c).rightToLeft = c.data == 1 ? 1 : 0;
    return OPOS_SUCCESS;
}

std::int32_t SetPaperWidth(Call& c) {
    // Here a string that is not all digits selects the instance's current paper type, unlike the
    // reversing distance, where it gives 0. An empty string therefore changes the width of the
    // paper in use.
    return PrintcoreSetPaperWidth(c.insthdl, static_cast<std::uint16_t>(c.data), c.paperType, c.errorText);
}
std::int32_t GetPaperWidth(Call& c) {
    std::uint16_t width = 0;
    // The getter delivers the alignment along with the width, but only the width fits into the
    // answer.
    std::uint8_t alignment = 0;
    return Out(c, PrintcoreGetPaperWidth(c.insthdl, width, alignment, c.paperType, c.errorText), width);
}

// "DOTSPERMM=8,PRINTERTYPE=ticket,capability ticket = TRUE,...": a part
// whose query fails is left out; the result is that of the last query.
std::int32_t Capabilities(Call& c) {
    struct Part {
        int capability;
        const char* label;
    };
    // The order of these rows is the order of the parts in the answer, not the order of the
    // capability numbers: 5 stands before 4. Reordering them changes the text callers receive.
    static constexpr Part kParts[] = {
        {1, "capability ticket = "},
        {2, "capability label = "},
        {3, "capability linerless = "},
        {5, "capability blackmark top = "},
        {4, "capability blackmark bottom = "},
        {6, "capability paper cut = "},
        {7, "capability print range counter = "},
    };
    CQnString answer;
    // The comma is added only when something already stands in the answer, so a left-out first
    // part leaves no leading comma.
    const auto append = [&answer](const CQnString& part) {
        if (!answer.IsEmpty()) answer += ",";
        answer += part;
    };
    std::int32_t dotsPerMm = 0;
    // Overwritten by each later query. A failure here only drops its part, while a failure of the
    // last query, the print range counter, fails the command, and the collected string is then
    // replaced by the formatted error.
    std::int32_t result = PrintcoreGetDotsPerMM(c.insthdl, dotsPerMm, c.errorText);
    if (result == OPOS_SUCCESS) append(CQnString("DOTSPERMM=") + PrintcoreDecimalText(dotsPerMm));
    CQnString type;
    result = PrintcoreGetPrinterType(c.insthdl, type, c.errorText);
    if (result == OPOS_SUCCESS) append(CQnString("PRINTERTYPE=") + type);
    for (const Part& part : kParts) {
        // Built anew for each capability, so the value of one query cannot leak into the next.
        // "BOOL:TRUE" is cut after five characters and appears as "capability ticket = TRUE".
        CQnString value(kBoolPrefix);
        result = PrintcoreGetDriverCap(c.insthdl, part.capability, value, c.errorText);
        if (result == OPOS_SUCCESS)
            append(CQnString(part.label) + CQnString(value.GetText() + kBoolPrefixLength));
    }
    c.string = answer;
    return result;
}

std::int32_t SetLabelOffset(Call& c) {
    return PrintcoreSetLabelOffset(c.insthdl, static_cast<std::uint16_t>(c.data), c.errorText);
}
std::int32_t GetLabelOffset(Call& c) {
    std::uint16_t dots = 0;
    return Out(c, PrintcoreGetLabelOffset(c.insthdl, dots, c.errorText), dots);
}

// ---- zone checks --------------------------------------------------------------------------

std::int32_t SetERFields(Call& c) { return PrintcoreSetERFields(c.insthdl, c.string, c.errorText); }
std::int32_t ERCheck(Call& c) {
    // Negative data was refused by the table entry, so the cast keeps the number as the caller
    // gave it.
    return PrintcoreERCheckCurrentLayout(c.insthdl, static_cast<std::uint32_t>(c.data), c.errorText);
}
std::int32_t OnlyAcceptWithZone(Call& c) {
    // Uses 0 and 1, unlike the 1 and 2 of the other switches, so a call with a null data pointer
    // switches the rule off.
    if (c.data != 0 && c.data != 1) {
        return Fail(c, "Illegal parameter for DIRECTIO_ONLY_ACCEPT_FILES_WITH_CZONE specified!",
                    OPOS_E_ILLEGAL);
    }
    // Kept in the globals, not in an instance, so the setting counts for the whole engine
    // whichever handle was given. That is why the entry needs no opened printer.
    PrintcoreGlobalsGet().zone.onlyAcceptWithZone = static_cast<std::uint8_t>(c.data);
    return OPOS_SUCCESS;
}

// ---- paper type, image shift, driver capabilities ---------------------------------------------

std::int32_t SetPaperType(Call& c) {
    const std::int32_t result =
        PrintcoreSetPaperType(c.insthdl, static_cast<std::uint32_t>(c.data), c.errorText);
    // A paper type that was set successfully ends the pending reset; after a failure the reset
    // stays pending.
    if (result == OPOS_SUCCESS) Instance(c).paperTypeResetPending = 0;
    return result;
}
std::int32_t GetPaperType(Call& c) {
    std::uint32_t paperType = 0;
    return Out(c, PrintcoreGetPaperType(c.insthdl, paperType, c.errorText), paperType);
}

std::int32_t SetImageShift(Call& c) {
    // Signed 16 bits by the table entry, so the image can be shifted in either direction.
    return PrintcoreSetImageShift(c.insthdl, static_cast<std::int16_t>(c.data), c.errorText);
}
std::int32_t GetImageShift(Call& c) {
    std::int16_t dots = 0;
    return Out(c, PrintcoreGetImageShiftX(c.insthdl, dots, c.errorText), dots);
}

// The data names the capability and the string carries its new value. An opened instance is enough
// for setting, while the getter's entry asks for a claimed one.
std::int32_t SetDriverCap(Call& c) { return PrintcoreSetDriverCap(c.insthdl, c.data, c.string, c.errorText); }
std::int32_t GetDriverCap(Call& c) {
    // The value goes in with the prefix already in it and is returned as the getter leaves it;
    // nothing is cut off here, in contrast to Capabilities.
    CQnString value(kBoolPrefix);
    const std::int32_t result = PrintcoreGetDriverCap(c.insthdl, c.data, value, c.errorText);
    if (result == OPOS_SUCCESS) c.string = value;
    return result;
}

std::int32_t GetPaperWidthFlag(Call& c) {
    std::uint16_t flag = 0;
    return Out(c, PrintcoreGetPaperWidthFlag(c.insthdl, flag, c.paperType, c.errorText), flag);
}
std::int32_t SetPaperWidthFlag(Call& c) {
    // The entry admits the full 0..65535. The paper type follows the same rule as in the getter,
    // so the same string addresses the same paper type in both.
    return PrintcoreSetPaperWidthFlag(c.insthdl, static_cast<std::uint16_t>(c.data), c.paperType,
                                      c.errorText);
}

std::int32_t GetOffsetToPaperCut(Call& c) {
    std::int16_t dots = 0;
    return Out(c, PrintcoreGetOffsetRecLinesToPaperCut(c.insthdl, dots, c.errorText), dots);
}
std::int32_t SetOffsetToPaperCut(Call& c) {
    // Signed like its getter, and a legacy entry: a nonzero legacy level blocks this setter but
    // not the reading.
    return PrintcoreSetOffsetRecLinesToPaperCut(c.insthdl, static_cast<std::int16_t>(c.data), c.errorText);
}

std::int32_t DotsPerMm(Call& c) {
    std::int32_t dots = 0;
    return Out(c, PrintcoreGetDotsPerMM(c.insthdl, dots, c.errorText), dots);
}

// ---- counters ---------------------------------------------------------------------------------------

std::int32_t HasCounters(Call& c) {
    // Both ways of not having counters give data 2 and the same result code. Only the error text
    // tells a capability that was not read from hardware without counters.
    const std::int32_t state = Instance(c).CountersSupported();
    if (state == PRINTCORE_CAP_YES) {
        c.data = 1;
        return OPOS_SUCCESS;
    }
    c.data = 2;
    c.errorText =
        state == PRINTCORE_CAP_UNREAD ? "cannot get capability" : "hardware does not support counters";
    return OPOS_E_NOSERVICE;
}

std::int32_t ForcePersist(Call& c) { return PrintcoreForcePersistParameters(c.insthdl, c.errorText); }

// The data is passed on signed and unchecked, since the entry accepts any value; a negative number
// reaches the setter. The label counter's entry refuses negatives beforehand.
std::int32_t SetTicketCounter(Call& c) { return PrintcoreSetTicketCounter(c.insthdl, c.data, c.errorText); }
std::int32_t GetTicketCounter(Call& c) {
    std::uint32_t lines = 0;
    // The count is unsigned but the data is not: 3000000000 lines come back as -1294967296.
    return Out(c, PrintcoreGetTicketCounter(c.insthdl, lines, c.errorText), lines);
}
std::int32_t SetLabelCounter(Call& c) {
    return PrintcoreSetLabelCounter(c.insthdl, static_cast<std::uint32_t>(c.data), c.errorText);
}
std::int32_t GetLabelCounter(Call& c) {
    std::int32_t labels = 0;
    return Out(c, PrintcoreGetLabelCounter(c.insthdl, labels, c.errorText), labels);
}

// The counter limits and warning distances: one setter and getter each.
template <std::int32_t (*Set)(std::uint32_t*, std::uint32_t, CQnString&)>
std::int32_t SetLimit(Call& c) {
    // The export is a template argument, so each limit becomes a plain handler that fits the table
    // without a wrapper of its own. The cast is harmless to the value because the entries using it
    // refuse negatives.
    return Set(c.insthdl, static_cast<std::uint32_t>(c.data), c.errorText);
}
// An export whose signature differs does not compile here, which catches a getter with another
// value type being put into the table.
template <std::int32_t (*Get)(std::uint32_t*, std::uint32_t&, CQnString&)>
std::int32_t GetLimit(Call& c) {
    std::uint32_t value = 0;
    return Out(c, Get(c.insthdl, value, c.errorText), value);
}

// ---- cash drawer, instance flag ---------------------------------------------------------------------

std::int32_t OpenDrawer(Call& c) { return PrintcorePrnOpenCashDrawer(c.insthdl, c.errorText); }
std::int32_t DrawerState(Call& c) {
    std::int32_t state = 0;
    // The state is passed on as the export gives it, without the 1 and 2 coding other yes-or-no
    // queries use.
    return Out(c, PrintcoreTestCashDrawerOpened(c.insthdl, state, c.errorText), state);
}

// Also the health check's reduced-test switch: one flag under two names.
std::int32_t SetInstanceFlag(Call& c) {
    // Sets both members together and ignores the data. No command in the table clears them again,
    // so sending the id with data 0 does not switch the flag off.
    PrintcoreInstance& r = Instance(c);
    r.directIoFlag = 1;
    r.reducedSelfTest = 1;
    return OPOS_SUCCESS;
}

using D = DataIn;
using N = Needs;
using P = PaperRule;
using A = Answer;

// One row per command: id, name, accepted data, required instance state, legacy mark, use of the
// string as paper type, place of the answer, handler. Rows have to stay in ascending id order.
// Gaps such as 2, 28, 45, 47 and 48 are ids that are refused as illegal. A handler that writes its
// answer into the string needs InString here, or the formatted return overwrites it.
constexpr Command kCommands[] = {
    {1, "UPOS_KOV_DIRECTIO_TRAIN", D::Any, N::Opened, false, P::None, A::Return, Train},
    {3, "UPOS_KOV_DIRECTIO_GETINSTANCEVALUE", D::Any, N::Opened, false, P::None, A::Return, FontErrorCode},
    {4, "UPOS_KOV_DIRECTIO_LOADLAYOUT", D::Any, N::Opened, false, P::None, A::Return, LoadLayout},
    {5, "UPOS_KOV_DIRECTIO_GETUSEDFIELDIDSLIST", D::Any, N::Opened, false, P::None, A::InString,
     UsedFieldIds},
    {6, "UPOS_KOV_DIRECTIO_SETUSEKORVANETEXTEXTENSIONS", D::Any, N::Opened, false, P::None, A::Return,
     SetTextExtensions},
    {7, "UPOS_KOV_DIRECTIO_GETKORVANETEXTEXTENSIONSACTIVE", D::Any, N::Opened, false, P::None, A::Return,
     GetTextExtensions},
    {8, "UPOS_KOV_DIRECTIO_GETPRINTERFIRMWAREVERSION", D::Any, N::Opened, false, P::None, A::InString,
     FirmwareVersion},
    {9, "UPOS_KOV_DIRECTIO_GETLIBVERSIONS", D::Any, N::Nothing, false, P::None, A::InString, LibVersion},
    {10, "UPOS_KOV_DIRECTIO_GETLIBVERSIONINFO", D::Any, N::Nothing, false, P::None, A::InString,
     LibVersionInfo},
    {11, "UPOS_KOV_DIRECTIO_SETSTROBETIME", D::Byte, N::Opened, false, P::None, A::Return, SetStrobeTime},
    {12, "UPOS_KOV_DIRECTIO_GETSTROBETIME", D::Any, N::Opened, false, P::None, A::Return, GetStrobeTime},
    {13, "UPOS_KOV_DIRECTIO_SETPRINTERSPEED", D::Any, N::Opened, false, P::None, A::Return, SetSpeed},
    {14, "UPOS_KOV_DIRECTIO_GETPRINTERSPEED", D::Any, N::Opened, false, P::None, A::Return, GetSpeed},
    {15, "UPOS_KOV_DIRECTIO_ISPRINTERHEADOVERHEATING", D::Any, N::Opened, false, P::None, A::Return,
     HeadOverheating},
    {16, "UPOS_KOV_DIRECTIO_LINEFEED", D::UInt16, N::Opened, false, P::None, A::Return, LineFeed},
    {17, "UPOS_KOV_DIRECTIO_LINEFEEDREVERSE", D::UInt16, N::Opened, false, P::None, A::Return,
     LineFeedReverse},
    {18, "UPOS_KOV_DIRECTIO_GETPAPERSENSORVALUE", D::Any, N::Opened, false, P::None, A::Return, PaperSensor},
    {19, "UPOS_KOV_DIRECTIO_SETPRINTERMODE", D::Byte, N::Opened, false, P::None, A::Return, SetMode},
    {20, "UPOS_KOV_DIRECTIO_GETPRINTERMODE", D::Any, N::Opened, false, P::None, A::Return, GetMode},
    {21, "UPOS_KOV_DIRECTIO_SETLABELSGAP", D::Byte, N::Opened, true, P::None, A::Return, SetLabelsGap},
    {22, "UPOS_KOV_DIRECTIO_GETLABELSGAP", D::Any, N::Opened, false, P::None, A::Return, GetLabelsGap},
    {23, "UPOS_KOV_DIRECTIO_SETREVERSINGDISTANCE", D::UInt16, N::Opened, false, P::DigitsElseZero, A::Return,
     SetReversing},
    {24, "UPOS_KOV_DIRECTIO_GETREVERSINGDISTANCE", D::Any, N::Opened, false, P::DigitsElseZero, A::Return,
     GetReversing},
    {25, "UPOS_KOV_DIRECTIO_FEEDTOCUTPOSITION", D::Any, N::Opened, false, P::None, A::Return, FeedToCutter},
    {26, "UPOS_KOV_DIRECTIO_SETLABELLENGTH", D::UInt16, N::Opened, true, P::None, A::Return, SetLabelLength},
    {27, "UPOS_KOV_DIRECTIO_GETLABELLENGTH", D::Any, N::Opened, false, P::None, A::Return, GetLabelLength},
    {29, "UPOS_KOV_DIRECTIO_GETGAP", D::Any, N::Claimed, false, P::None, A::Return, GapSensor},
    {30, "UPOS_KOV_DIRECTIO_EXISTSINFONT", D::CodePoint, N::Opened, false, P::None, A::InString,
     ExistsInFont},
    {31, "UPOS_KOV_DIRECTIO_GETLABELTAKEOFFSENSORVALUE", D::Any, N::Opened, false, P::None, A::Return,
     TakeOffSensor},
    {32, "UPOS_KOV_DIRECTIO_SETRENDERFILE", D::Any, N::Opened, false, P::None, A::Return, SetRenderFile},
    {33, "UPOS_KOV_DIRECTIO_SETOFFSETLABELPOSITIONING", D::Int16, N::Opened, true, P::None, A::Return,
     SetOffsetLabelPositioning},
    {34, "UPOS_KOV_DIRECTIO_GETOFFSETLABELPOSITIONING", D::Any, N::Opened, false, P::None, A::Return,
     GetOffsetLabelPositioning},
    {35, "UPOS_KOV_DIRECTIO_TRAIN", D::Any, N::Opened, false, P::None, A::Return, TrainQuiet},
    {36, "UPOS_KOV_DIRECTIO_TEST", D::Any, N::Opened, false, P::None, A::Return, SelfTest},
    {37, "UPOS_KOV_DIRECTIO_RIGHTTOLEFT", D::Any, N::Opened, false, P::None, A::Return, RightToLeft},
    {38, "UPOS_KOV_DIRECTIO_SETPAPERWIDTH", D::UInt16, N::Opened, false, P::DigitsElseCurrent, A::Return,
     SetPaperWidth},
    {39, "UPOS_KOV_DIRECTIO_GETPAPERWIDTH", D::Any, N::Opened, false, P::DigitsElseCurrent, A::Return,
     GetPaperWidth},
    {40, "UPOS_KOV_DIRECTIO_GETCAPABILITIES", D::Any, N::Opened, false, P::None, A::InString, Capabilities},
    {41, "UPOS_KOV_DIRECTIO_SETLABELOFFSET", D::UInt16, N::Opened, false, P::None, A::Return, SetLabelOffset},
    {42, "UPOS_KOV_DIRECTIO_GETLABELOFFSET", D::Any, N::Opened, false, P::None, A::Return, GetLabelOffset},
    {43, "UPOS_KOV_DIRECTIO_SETERFIELDS", D::Any, N::Opened, false, P::None, A::Return, SetERFields},
    {44, "UPOS_KOV_DIRECTIO_ERCHECKCURRENTLAYOUT", D::UInt32, N::Opened, false, P::None, A::Return, ERCheck},
    {46, "UPOS_KOV_DIRECTIO_ONLY_ACCEPT_FILES_WITH_CZONE", D::Any, N::Nothing, false, P::None, A::Return,
     OnlyAcceptWithZone},
    {49, "UPOS_KOV_DIRECTIO_SETPAPERTYPE", D::UInt32, N::Opened, false, P::None, A::Return, SetPaperType},
    {50, "UPOS_KOV_DIRECTIO_GETPAPERTYPE", D::Any, N::Opened, false, P::None, A::Return, GetPaperType},
    {51, "UPOS_KOV_DIRECTIO_SETIMAGESHIFT", D::Int16, N::Opened, false, P::None, A::Return, SetImageShift},
    {52, "UPOS_KOV_DIRECTIO_GETIMAGESHIFT", D::Any, N::Opened, false, P::None, A::Return, GetImageShift},
    {53, "UPOS_KOV_DIRECTIO_SETDRIVERCAP", D::Any, N::Opened, false, P::None, A::Return, SetDriverCap},
    {54, "UPOS_KOV_DIRECTIO_GETDRIVERCAP", D::Any, N::Claimed, false, P::None, A::InString, GetDriverCap},
    {55, "UPOS_KOV_DIRECTIO_GETPAPERWIDTHFLAG", D::Any, N::Opened, false, P::DigitsElseZero, A::Return,
     GetPaperWidthFlag},
    {56, "UPOS_KOV_DIRECTIO_SETPAPERWIDTHFLAG", D::UInt16, N::Opened, false, P::DigitsElseZero, A::Return,
     SetPaperWidthFlag},
    {57, "UPOS_KOV_DIRECTIO_GETOFFSETRECLINESTOPAPERCUT", D::Any, N::Opened, false, P::None, A::Return,
     GetOffsetToPaperCut},
    {58, "UPOS_KOV_DIRECTIO_SETOFFSETRECLINESTOPAPERCUT", D::Int16, N::Opened, true, P::None, A::Return,
     SetOffsetToPaperCut},
    {59, "UPOS_KOV_DIRECTIO_GETDOTSPERMM", D::Any, N::Opened, false, P::None, A::Return, DotsPerMm},
    {60, "UPOS_KOV_DIRECTIO_HASCOUNTERS", D::Any, N::Opened, false, P::None, A::Return, HasCounters},
    {61, "UPOS_KOV_DIRECTIO_FORCEPERSISTPARAMETERS", D::Any, N::Opened, false, P::None, A::Return,
     ForcePersist},
    {62, "UPOS_KOV_DIRECTIO_SETTICKETCOUNTER", D::Any, N::Opened, false, P::None, A::Return,
     SetTicketCounter},
    {63, "UPOS_KOV_DIRECTIO_GETTICKETCOUNTER", D::Any, N::Opened, false, P::None, A::Return,
     GetTicketCounter},
    {64, "UPOS_KOV_DIRECTIO_SETLABELCOUNTER", D::UInt32, N::Opened, false, P::None, A::Return,
     SetLabelCounter},
    {65, "UPOS_KOV_DIRECTIO_GETLABELCOUNTER", D::Any, N::Opened, false, P::None, A::Return, GetLabelCounter},
    {66, "UPOS_KOV_DIRECTIO_SETTICKETCOUNTERLIMIT", D::UInt32, N::Opened, false, P::None, A::Return,
     SetLimit<PrintcoreSetTicketCounterLimit>},
    {67, "UPOS_KOV_DIRECTIO_GETTICKETCOUNTERLIMIT", D::Any, N::Opened, false, P::None, A::Return,
     GetLimit<PrintcoreGetTicketCounterLimit>},
    {68, "UPOS_KOV_DIRECTIO_SETTICKETCOUNTERWARNINGDISTANCE", D::UInt32, N::Opened, false, P::None, A::Return,
     SetLimit<PrintcoreSetTicketCounterWarningDistance>},
    {69, "UPOS_KOV_DIRECTIO_GETTICKETCOUNTERWARNINGDISTANCE", D::Any, N::Opened, false, P::None, A::Return,
     GetLimit<PrintcoreGetTicketCounterWarningDistance>},
    {70, "UPOS_KOV_DIRECTIO_SETLABELCOUNTERLIMIT", D::UInt32, N::Opened, false, P::None, A::Return,
     SetLimit<PrintcoreSetLabelCounterLimit>},
    {71, "UPOS_KOV_DIRECTIO_GETLABELCOUNTERLIMIT", D::Any, N::Opened, false, P::None, A::Return,
     GetLimit<PrintcoreGetLabelCounterLimit>},
    {72, "UPOS_KOV_DIRECTIO_SETLABELCOUNTERWARNINGDISTANCE", D::UInt32, N::Opened, false, P::None, A::Return,
     SetLimit<PrintcoreSetLabelCounterWarningDistance>},
    {73, "UPOS_KOV_DIRECTIO_GETLABELCOUNTERWARNINGDISTANCE", D::Any, N::Opened, false, P::None, A::Return,
     GetLimit<PrintcoreGetLabelCounterWarningDistance>},
    {100, "UPOS_KOV_DIRECTIO_OPENCASHDRAWER", D::Any, N::Opened, false, P::None, A::Return, OpenDrawer},
    {101, "UPOS_KOV_DIRECTIO_TESTCASHDRAWEROPENED", D::Any, N::Opened, false, P::None, A::Return,
     DrawerState},
    {1000, "UPOS_KOV_DIRECTIO_SETINSTANCEFLAG1000", D::Any, N::Opened, false, P::None, A::Return,
     SetInstanceFlag},
};

// Compares neighbours with >=, so a duplicate id fails as well as a wrong order; with a duplicate,
// the binary search would reach only the first of the two rows.
constexpr bool SortedById() {
    for (std::size_t i = 1; i < std::size(kCommands); ++i)
        if (kCommands[i - 1].id >= kCommands[i].id) return false;
    return true;
}
// Evaluated during compilation: a row inserted in the wrong place stops the build instead of
// making some ids impossible to find.
static_assert(SortedById(), "the command table is searched by id");

}  // namespace commands_detail

using commands_detail::kCommands;

// Binary search for the first row whose id is not below the wanted one. For 28 that is row 29,
// whose id differs, so the answer is null; for 2000 it is the end, which is tested before the row
// is read.
const Command* CommandFind(std::int32_t id) {
    const Command* end = CommandsEnd();
    const Command* found = std::lower_bound(
        CommandsBegin(), end, id, [](const Command& c, std::int32_t value) { return c.id < value; });
    return found != end && found->id == id ? found : nullptr;
}

// Together with CommandsEnd this gives a half-open range over the table, so the rows can be walked
// without its size being known outside.
const Command* CommandsBegin() { return std::begin(kCommands); }
const Command* CommandsEnd() { return std::end(kCommands); }

}  // namespace directio
