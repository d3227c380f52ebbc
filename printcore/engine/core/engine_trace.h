// The engine's traces and error reports: every trace record goes through the
// engine's trace writer and is skipped while there is none; every message an
// operation reports becomes the caller's error text and the trace line
// "In fkt:" + function + ": " + message. Also the version texts of the parts
// of the system.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "printcore/engine/core/engine_instance.h"
#include "quarn/qn_string.h"

// Trace severities of the engine.
constexpr std::uint32_t PRINTCORE_SEV_EXCEPTION = 1;
constexpr std::uint32_t PRINTCORE_SEV_ERROR = 2;
constexpr std::uint32_t PRINTCORE_SEV_INFO = 3;
constexpr std::uint32_t PRINTCORE_SEV_DETAIL = 4;
constexpr std::uint32_t PRINTCORE_SEV_POLL = 6;

// Result of a report without trace writer.
constexpr std::int32_t PRINTCORE_NO_TRACE_WRITER = 100000;

// Writes one trace record; nothing without the engine's trace writer.
void PrintcoreTrace(std::uint32_t severity, const CQnString& text, std::uint32_t sourceId = PRINTCORE_SRC_MAIN,
                    std::uint16_t line = 0);
// The same record for a plain text (null is the empty text), written as it
// stands: no string is made for the literals that most trace lines are.
void PrintcoreTrace(std::uint32_t severity, const char* text, std::uint32_t sourceId = PRINTCORE_SRC_MAIN,
                    std::uint16_t line = 0);
// True while the engine's trace writer exists.
bool PrintcoreTracing();

// The message becomes errorText; traced as "In fkt:" + function + ": " +
// message. 100000 without trace writer, else the writer's result.
std::int32_t PrintcoreTraceError(std::uint32_t severity, const CQnString& function, const CQnString& message,
                                 std::uint32_t sourceId, std::uint16_t line, CQnString& errorText);
// The same at severity 2 with the printer-settings source id.
std::int32_t PrintcoreReportPrinterError(const char* function, const CQnString& message, CQnString& errorText);
// The same at severity 2 with the main source id.
std::int32_t PrintcoreReportError(const char* function, const CQnString& message, CQnString& errorText);

// "message text" at level, or "message Error: result, text" at errorLevel
// when result is not 0; nothing without trace writer.
void PrintcoreTraceMsg(int level, const char* message, const char* text, std::uint32_t result, int errorLevel);

// Compact forms of values in traces and messages.
CQnString PrintcoreUnsignedText(std::uint32_t value);  // "0x%8.8x"
CQnString PrintcoreSignedText(std::int32_t value);     // "%11.10d"
CQnString PrintcoreDecimalText(std::int64_t value);    // "%lld"

// The entry and exit lines of an exported function:
// "Entering.. Name with insthdl=0x00000003 ,timeout=0x000003e8" and
// "Leaving... Name with ret=0000000000 ,handle=0x00000003".
class PrintcoreCallTrace {
public:
    struct Arg {
        const char* label;
        CQnString value;
    };
    // Without arguments the entry line is "Entering.. " + name.
    static CQnString EntryLine(const char* function, const std::uint32_t* insthdl, std::initializer_list<Arg> args);
    static CQnString ExitLine(const char* function, std::int32_t result, std::initializer_list<Arg> outputs);
};

// "RETURN:[<result>] <text>", or "RETURN:[0] OK".
void PrintcoreFormatReturn(CQnString& out, std::uint32_t result, const CQnString& text);

// The engine's own version.
constexpr const char* PRINTCORE_VERSION = "01.3003";
// The version text of a part: "kellib", "quarnlib", "keliconlib", "bldlib",
// "kovlineprnlib", "freetype", "printcore"; empty for any other name.
CQnString PrintcoreGetLibVersion(const CQnString& name);
// "printcore:..,bldlib:..,keliconlib:..,kovlineprnlib:..,quarnlib:..,kellib:..,freetype:.."
CQnString PrintcoreGetLibVersionInfo();
