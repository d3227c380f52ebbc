// The DirectIO command table: every command id the engine knows, with how
// its data and string are read and written. PrintcoreDirectIO (the export)
// runs one entry; an id without an entry is illegal.
#pragma once

#include <cstdint>

#include "quarn/qn_string.h"

namespace directio {

// Result of command 15 while the print head is too hot.
constexpr std::int32_t PRINTCORE_DIRECTIO_HEAD_TOO_HOT = 200;
// Result of a deprecated setter refused by the legacy rule.
constexpr std::int32_t PRINTCORE_DIRECTIO_DEPRECATED = 115;

// What the integer data must hold on the way in. A value outside the type
// is refused (106 "invalid data parameter value") before anything is
// called; it is never cut to fit.
enum class DataIn : std::uint8_t {
    Any,        // not read, or any 32-bit value
    Byte,       // 0..255
    UInt16,     // 0..65535
    Int16,      // -32768..32767
    UInt32,     // 0..2147483647 (the non-negative part of the data)
    CodePoint,  // 0..0x10FFFF
};

// What the instance must be before the command runs.
enum class Needs : std::uint8_t {
    Nothing,  // library versions and the engine-wide zone flag
    Opened,
    Claimed,
};

// Where a paper type comes from for the commands that take one: digits in
// the string name it; otherwise 0 or the instance's current paper type.
enum class PaperRule : std::uint8_t { None, DigitsElseZero, DigitsElseCurrent };

// How the string leaves the command: "RETURN:[n] OK|error text", or, with
// result 0, the command's own answer.
enum class Answer : std::uint8_t { Return, InString };

// What a command works on.
struct Call {
    std::uint32_t* insthdl;
    std::int32_t& data;
    CQnString& string;
    CQnString& errorText;
    std::uint32_t paperType;  // from the paper rule
};

using Action = std::int32_t (*)(Call& call);

struct Command {
    std::int32_t id;
    const char* name;
    DataIn dataIn;
    Needs needs;
    bool legacy;  // refused with 115 while the legacy level is set, unless the string is "IGNORE_LEGACY"
    PaperRule paper;
    Answer answer;
    Action run;
};

// The entry of id, or null when the id is illegal.
const Command* CommandFind(std::int32_t id);
// Every entry in ascending id order.
const Command* CommandsBegin();
const Command* CommandsEnd();

}  // namespace directio
