/*
 * Builds the text of trace records and error reports and hands it to the trace writer held in the
 * engine's globals. The writer pointer is looked up anew for each record, and a null pointer means
 * the record is dropped. The report functions funnel into PrintcoreTraceError, which serves the
 * caller's error text and the trace together. PrintcoreCallTrace and the number formatters just
 * return strings, so writing them is up to the caller. The version functions ask the linked
 * libraries on each call and keep nothing.
 */
#include "printcore/engine/core/engine_trace.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "kel/base/kel_base.h"
#include "kel/font/font.h"
#include "printcore/device/kovlineprn.h"
#include "printcore/engine/label/label.h"
#include "quarn/init/qn_library.h"
#include "quarn/trc/qn_trace.h"

namespace engine_trace_detail {

CQnString KelVersion() {
    char text[32] = {};
    // A failed query may leave anything in the buffer, so it is cut to the empty text; the version
    // list then shows "kellib:" with nothing behind it.
    if (KelVersionGet(text, sizeof text) != 0) text[0] = '\0';
    return CQnString(text);
}

CQnString QuarnVersion() {
    CQnString text;
    CQnLibrary::GetVersionString(text);
    return text;
}

CQnString LinePrinterVersion() {
    char text[32] = {};
    if (KovLinePrnLibVersionGet(text, sizeof text) != 0) text[0] = '\0';
    return CQnString(text);
}

CQnString FreetypeVersion() {
    char text[32] = {};
    if (KelFontTtVersionGet(text, sizeof text) != 0) text[0] = '\0';
    return CQnString(text);
}

// The separator comes first, blank before comma, so arguments can be chained onto a line without
// knowing which one is last.
void AppendArg(CQnString& line, const PrintcoreCallTrace::Arg& arg) {
    line += " ,";
    line += arg.label;
    line += "=";
    line += arg.value;
}

}  // namespace engine_trace_detail

namespace etd = engine_trace_detail;

bool PrintcoreTracing() { return PrintcoreGlobalsGet().traceWriter != nullptr; }

void PrintcoreTrace(std::uint32_t severity, const CQnString& text, std::uint32_t sourceId, std::uint16_t line) {
    CQnTrcWriter* writer = PrintcoreGlobalsGet().traceWriter;
    if (writer != nullptr) writer->Write(severity, text, sourceId, line);
}

void PrintcoreTrace(std::uint32_t severity, const char* text, std::uint32_t sourceId, std::uint16_t line) {
    CQnTrcWriter* writer = PrintcoreGlobalsGet().traceWriter;
    if (writer == nullptr) return;
    const char* bytes = text != nullptr ? text : "";
    const std::size_t length = std::strlen(bytes);
    if (length > 0xFFFF) return;  // too long for any record: dropped, as Write drops it
    writer->WriteRaw(severity, bytes, static_cast<std::uint32_t>(length), sourceId, line);
}

std::int32_t PrintcoreTraceError(std::uint32_t severity, const CQnString& function, const CQnString& message,
                                 std::uint32_t sourceId, std::uint16_t line, CQnString& errorText) {
    // Set before the writer is looked up, so the caller gets the message even when tracing is off.
    // Because it is overwritten before the trace line is built, function must not refer to the
    // same string as errorText.
    errorText = message;
    CQnTrcWriter* writer = PrintcoreGlobalsGet().traceWriter;
    if (writer == nullptr) return PRINTCORE_NO_TRACE_WRITER;
    return static_cast<std::int32_t>(
        writer->Write(severity, CQnString("In fkt:") + function + ": " + message, sourceId, line));
}

std::int32_t PrintcoreReportPrinterError(const char* function, const CQnString& message, CQnString& errorText) {
    // __LINE__ is the line of this helper for every caller; the function name in the text is what
    // tells the reports apart.
    return PrintcoreTraceError(PRINTCORE_SEV_ERROR, function, message, PRINTCORE_SRC_PRINTER, __LINE__, errorText);
}

std::int32_t PrintcoreReportError(const char* function, const CQnString& message, CQnString& errorText) {
    return PrintcoreTraceError(PRINTCORE_SEV_ERROR, function, message, PRINTCORE_SRC_MAIN, __LINE__, errorText);
}

// The result picks both form and severity: level counts for 0, errorLevel for anything else. With
// message "Open", text "port" and result 5 the line is "Open Error: 5, port".
void PrintcoreTraceMsg(int level, const char* message, const char* text, std::uint32_t result, int errorLevel) {
    if (!PrintcoreTracing()) return;
    const char* m = message != nullptr ? message : "";
    const char* t = text != nullptr ? text : "";
    CQnString line(m);
    if (result == 0) {
        line += " ";
        line += t;
        PrintcoreTrace(static_cast<std::uint32_t>(level), line);
        return;
    }
    char code[16];
    std::snprintf(code, sizeof code, "%u", result);
    line += " Error: ";
    line += code;
    line += ", ";
    line += t;
    PrintcoreTrace(static_cast<std::uint32_t>(errorLevel), line);
}

// The compact forms are written digit by digit, as the printf formats named
// below write them: every print call traces several, and parsing a format
// string for each was most of their cost.
CQnString PrintcoreUnsignedText(std::uint32_t value) {
    // "0x%8.8x": eight lower-case hex digits.
    char text[11] = {'0', 'x'};
    // Fills from the right, one hex digit per four bits: 0x3e8 puts 8, e and 3 at indexes 9, 8 and
    // 7, and the remaining places become 0, giving 0x000003e8.
    for (int i = 9; i >= 2; --i, value >>= 4) text[i] = "0123456789abcdef"[value & 0xF];
    text[10] = '\0';
    return CQnString(text);
}

CQnString PrintcoreSignedText(std::int32_t value) {
    // "%11.10d": the sign or a blank, then ten decimal digits.
    char text[12];
    text[11] = '\0';
    // Widened before negating, since -2147483648 has no positive counterpart in 32 bits. Its ten
    // digits just fill indexes 1 to 10; -42 becomes -0000000042.
    std::int64_t rest = value < 0 ? -static_cast<std::int64_t>(value) : value;
    text[0] = value < 0 ? '-' : ' ';
    for (int i = 10; i >= 1; --i, rest /= 10) text[i] = static_cast<char>('0' + rest % 10);
    return CQnString(text);
}

CQnString PrintcoreDecimalText(std::int64_t value) {
    // to_chars writes no terminator, so one byte is held back for it. The longest 64-bit value
    // takes 20 characters with its sign, so the conversion cannot run out of room.
    char text[24];
    *std::to_chars(text, text + sizeof text - 1, value).ptr = '\0';
    return CQnString(text);
}

CQnString PrintcoreCallTrace::EntryLine(const char* function, const std::uint32_t* insthdl,
                                        std::initializer_list<Arg> args) {
    CQnString line("Entering.. ");
    line += function;
    // A null handle with arguments still gets " with", followed directly by the first "
    // ,label=value".
    if (insthdl == nullptr && args.size() == 0) return line;
    line += " with";
    if (insthdl != nullptr) {
        line += " insthdl=";
        line += PrintcoreUnsignedText(*insthdl);
    }
    for (const Arg& arg : args) etd::AppendArg(line, arg);
    return line;
}

CQnString PrintcoreCallTrace::ExitLine(const char* function, std::int32_t result, std::initializer_list<Arg> outputs) {
    CQnString line("Leaving... ");
    line += function;
    line += " with ret=";
    line += PrintcoreSignedText(result);
    for (const Arg& arg : outputs) etd::AppendArg(line, arg);
    return line;
}

void PrintcoreFormatReturn(CQnString& out, std::uint32_t result, const CQnString& text) {
    // out is overwritten before text is read, so the two must not be the same string. The unsigned
    // result is widened to 64 bits and never shows a minus sign.
    out = CQnString("RETURN:[") + PrintcoreDecimalText(result) + "] ";
    out += result == 0 ? CQnString("OK") : text;
}

CQnString PrintcoreGetLibVersion(const CQnString& name) {
    const char* n = name.GetText();
    const std::string_view v(n);
    if (v == "kellib") return etd::KelVersion();
    if (v == "quarnlib") return etd::QuarnVersion();
    // Both names share one label function, which receives the name to tell them apart.
    if (v == "keliconlib" || v == "bldlib") return GetLabelLibVersion(name);
    if (v == "kovlineprnlib") return etd::LinePrinterVersion();
    if (v == "freetype") return etd::FreetypeVersion();
    if (v == "printcore") return CQnString(PRINTCORE_VERSION);
    return CQnString();
}

CQnString PrintcoreGetLibVersionInfo() {
    CQnString text("printcore:");
    text += PRINTCORE_VERSION;
    text += ",";
    // No part name is added here, unlike for the other entries: the label text has to bring its
    // own names.
    text += GetLabelLibVersions();
    text += ",kovlineprnlib:";
    text += etd::LinePrinterVersion();
    text += ",quarnlib:";
    text += etd::QuarnVersion();
    text += ",kellib:";
    text += etd::KelVersion();
    text += ",freetype:";
    text += etd::FreetypeVersion();
    return text;
}
