// PrintcoreDirectIO: one of the maker's commands, chosen by id, with an
// integer and a string that both travel in and out. The checks every
// command shares (handle, id, instance state, the legacy rule, the range of
// the data, the paper type in the string) run here before the command's
// entry in the table; the answer goes back in the string.
#include <cstdint>
#include <string_view>

#include "printcore/engine/core/engine_guards.h"
#include "printcore/engine/core/engine_instance.h"
#include "printcore/engine/core/engine_printer.h"
#include "printcore/engine/core/engine_trace.h"
#include "printcore/engine/directio/directio_commands.h"
#include "printcore/engine/printcore_exports.h"

namespace directio::export_detail {

// Carries one call from entry trace to exit trace, with a checked table lookup between them.
// PrintcoreDirectIO copies the caller's integer into a local, Run walks the checks in a fixed
// order and calls the command, and the local goes back to the caller at the end. A failed check
// leaves through Refuse, which fills the error text and hands back the code, so the command itself
// is not reached. The command works directly on the caller's string; whether its content survives
// is settled after Run returns.
constexpr const char* kFunction = "PrintcoreDirectIO";
constexpr std::string_view kIgnoreLegacy = "IGNORE_LEGACY";

std::int32_t Refuse(const CQnString& message, CQnString& errorText, std::int32_t code) {
    PrintcoreReportError(kFunction, message, errorText);
    return code;
}

// The commands cast the data to narrower types without looking again, so this check is what keeps
// those casts from cutting bits off: for Byte, 255 passes and 256 is refused.
bool DataFits(DataIn type, std::int32_t value) {
    switch (type) {
        case DataIn::Any:
            return true;
        case DataIn::Byte:
            return value >= 0 && value <= UINT8_MAX;
        case DataIn::UInt16:
            return value >= 0 && value <= UINT16_MAX;
        case DataIn::Int16:
            return value >= INT16_MIN && value <= INT16_MAX;
        case DataIn::UInt32:
            // The data is a signed 32-bit value, so only negatives can be out of range here.
            return value >= 0;
        case DataIn::CodePoint:
            return value >= 0 && value <= 0x10FFFF;
    }
    return false;
}

// 0 and the paper type of the string (digits only), or 106 for digits that
// do not fit 32 bits; other strings give the rule's default.
std::int32_t PaperTypeOf(const Command& command, std::uint32_t* insthdl, const CQnString& text,
                         std::uint32_t& paperType, CQnString& errorText) {
    paperType = 0;
    if (command.paper == PaperRule::None) return OPOS_SUCCESS;
    const std::string_view digits(text.GetText());
    bool onlyDigits = !digits.empty();
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            onlyDigits = false;
            break;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so value is at most 4294967295 before the next step and the
        // 64-bit product cannot wrap. "4294967296" is refused at its tenth digit, even if a letter
        // follows later.
        if (value > UINT32_MAX)
            return Refuse(CQnString("invalid paper type specified:") + text, errorText, OPOS_E_ILLEGAL);
    }
    if (onlyDigits) {
        paperType = static_cast<std::uint32_t>(value);
    } else if (command.paper == PaperRule::DigitsElseCurrent) {
        // A failed query does not fail the command: its error text is dropped with scratch and the
        // paper type falls back to 0.
        CQnString scratch;
        if (PrintcoreGetPaperType(insthdl, paperType, scratch) != OPOS_SUCCESS) paperType = 0;
    }
    return OPOS_SUCCESS;
}

// Everything before the answer is formed; answerInString tells whether the
// command's own answer may stand in the string.
std::int32_t Run(std::uint32_t* insthdl, const std::int32_t* id, std::int32_t& data, CQnString& text,
                 CQnString& errorText, bool& answerInString) {
    answerInString = false;
    // Comes first because the instance record is indexed with this handle further down. It also
    // holds for commands that need no opened printer: they still require a handle in range.
    if (insthdl == nullptr || *insthdl >= PRINTCORE_INSTANCE_COUNT) {
        return Refuse("printer not opened!", errorText, OPOS_E_CLOSED);
    }
    const Command* command = id != nullptr ? CommandFind(*id) : nullptr;
    if (command == nullptr) return Refuse("Illegal DirectIO id specified!", errorText, OPOS_E_ILLEGAL);
    std::int32_t result = OPOS_SUCCESS;
    if (command->needs == Needs::Opened) result = PrintcoreCheckOpened(insthdl, kFunction, errorText);
    if (command->needs == Needs::Claimed)
        result = PrintcoreCheckClaimed(insthdl, kFunction, errorText, false);
    if (result != OPOS_SUCCESS) return result;
    // Only the exact string lets a legacy command through on such an instance. The test precedes
    // the range check, so bad data on a deprecated command still answers with the deprecation
    // code.
    if (command->legacy && PrintcoreInstanceAt(*insthdl).legacyLevel != 0 &&
        std::string_view(text.GetText()) != kIgnoreLegacy) {
        return Refuse("Called deprecated function! Please consult the API description how to handle this.",
                      errorText, PRINTCORE_DIRECTIO_DEPRECATED);
    }
    if (!DataFits(command->dataIn, data))
        return Refuse("invalid data parameter value", errorText, OPOS_E_ILLEGAL);
    std::uint32_t paperType = 0;
    result = PaperTypeOf(*command, insthdl, text, paperType, errorText);
    if (result != OPOS_SUCCESS) return result;
    Call call{insthdl, data, text, errorText, paperType};
    // Set only once the checks have passed, so a refused call gets the formatted return in its
    // string.
    answerInString = command->answer == Answer::InString;
    return command->run(call);
}

}  // namespace directio::export_detail

namespace ded = directio::export_detail;

int32_t PrintcoreDirectIO(uint32_t* insthdl, int32_t* command, int32_t* data, CQnString& text,
                          CQnString& errorText) {
    errorText = "";
    // A null data pointer acts as 0 on the way in, and the outgoing value is then dropped.
    std::int32_t value = data != nullptr ? *data : 0;
    CQnString entry("Entering.. PrintcoreDirectIO with ,insthdl=");
    entry += PrintcoreUnsignedText(insthdl != nullptr ? *insthdl : PRINTCORE_NO_INSTANCE);
    entry += " ,id=";
    entry += PrintcoreSignedText(command != nullptr ? *command : -1);
    entry += " ,data=";
    entry += PrintcoreSignedText(value);
    entry += " string=";
    entry += text;
    PrintcoreTrace(PRINTCORE_SEV_INFO, entry);

    bool answerInString = false;
    std::int32_t result = OPOS_E_FAILURE;
    // Keeps exceptions inside the export; the caller sees an ordinary failure code instead.
    try {
        result = ded::Run(insthdl, command, value, text, errorText, answerInString);
    } catch (...) {
        result = ded::Refuse("exception in DirectIO command", errorText, OPOS_E_FAILURE);
        answerInString = false;
    }
    // The string is left as the command wrote it only for a successful command that answers there.
    // In the other cases the formatted result replaces it, including whatever the caller passed
    // in.
    if (!answerInString || result != OPOS_SUCCESS) {
        PrintcoreFormatReturn(text, static_cast<std::uint32_t>(result), errorText);
    }
    if (result != OPOS_SUCCESS) {
        PrintcoreTraceError(PRINTCORE_SEV_ERROR, ded::kFunction, text, PRINTCORE_SRC_MAIN, __LINE__,
                            errorText);
    }
    // Written back on failure too, because some commands put their result code or a state into the
    // data along with an error.
    if (data != nullptr) *data = value;
    PrintcoreTrace(PRINTCORE_SEV_INFO,
                   PrintcoreCallTrace::ExitLine(ded::kFunction, result,
                                                {{"data", PrintcoreSignedText(value)}, {"string", text}}));
    return result;
}
