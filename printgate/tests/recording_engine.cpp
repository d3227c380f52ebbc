/*
 * Stands in for the printer engine, the trace writer and the framework, and keeps a text of what
 * reaches them, so that a test can compare it with what it expected. Engine methods build a line
 * from their arguments and mostly hand it to Record, which appends it to calls and answers from
 * script; the methods then copy scripted values into their output parameters. Arguments are
 * written before outputs are set, so a line shows what the caller passed in. The framework keeps
 * its configuration calls itself and builds trace writers on its trace, where they log their
 * lines.
 */
#include "printgate/tests/recording_engine.h"

#include <cstring>
#include <sstream>

namespace printgate_test {

namespace recording_engine_detail {

// The quotes make an empty text visible as ''. Nothing inside is escaped, so a text holding an
// apostrophe or a comma is recorded as it stands.
std::string Quote(const std::string& s) { return "'" + s + "'"; }
std::string Quote(const CQnString& s) { return Quote(std::string(s.GetText())); }
// A path as the engine sees it: the parsed path written back in full.
std::string Quote(const CQnFilePath& p) { return Quote(p.GetFullPath()); }
// What an engine that measures up to the first NUL sees.
std::string CText(const char* data) { return data == nullptr ? std::string("<null>") : Quote(std::string(data)); }
// Two lower-case digits a byte, high half first: the bytes 0x1b 0x40 give "1b40". With size 0 data
// is not read and the result is empty.
std::string Hex(const uint8_t* data, uint32_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint32_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}
// Spelled out because to_string would turn a bool into 1 or 0, which could not be told from a
// number in the recorded line.
std::string B(bool v) { return v ? "true" : "false"; }

}  // namespace recording_engine_detail

namespace red = recording_engine_detail;
using std::to_string;

// The order matters: the line is stored first, so a call that throws is still found in calls, and
// onCall can already see it there. script is read only after onCall, so a hook that changes script
// changes the answer of the very call that ran it. On a throw err keeps its value, and the calling
// method never reaches the lines that set its outputs. Otherwise err is overwritten whatever the
// result, also when that is 0.
int32_t RecordingEngine::Record(const std::string& call, CQnString* err) {
    calls.push_back(call);
    if (onCall) onCall(call);
    if (script.throwOnCall) throw std::runtime_error("engine exploded");
    if (err != nullptr) *err = script.errorOut.c_str();
    return script.result;
}

// Methods without an error parameter pass nullptr, so script.errorOut has no effect on them, while
// script.result and script.throwOnCall still do.
int32_t RecordingEngine::OptionalPreInit(const CQnString& f) {
    return Record("OptionalPreInit(" + red::Quote(f) + ")", nullptr);
}
int32_t RecordingEngine::Init() { return Record("Init()", nullptr); }
int32_t RecordingEngine::Exit() { return Record("Exit()", nullptr); }
// The handle is recorded as it came in and replaced afterwards. Like the other methods here, this
// one reads through h without a check, so h must point to a value.
int32_t RecordingEngine::Open(const CQnString& name, uint32_t* h, CQnString& err) {
    const int32_t r = Record("Open(" + red::Quote(name) + ",h=" + to_string(*h) + ")", &err);
    // Does not depend on r: a scripted failure can hand back a handle too. With setHandle off the
    // caller's handle stays as it was.
    if (script.setHandle) *h = script.handleOut;
    return r;
}
int32_t RecordingEngine::Close(uint32_t* h, CQnString& err) {
    const int32_t r = Record("Close(h=" + to_string(*h) + ")", &err);
    // The same two script fields as in Open, so a test that opens and closes with one script gets
    // the same handleOut from both.
    if (script.setHandle) *h = script.handleOut;
    return r;
}
int32_t RecordingEngine::Claim(uint32_t* h, uint32_t t, CQnString& err) {
    return Record("Claim(h=" + to_string(*h) + "," + to_string(t) + ")", &err);
}
int32_t RecordingEngine::ReleaseDevice(uint32_t* h, CQnString& err) {
    return Record("ReleaseDevice(h=" + to_string(*h) + ")", &err);
}
int32_t RecordingEngine::UpdateFirmware(uint32_t* h, const CQnFilePath& f, CQnString& err) {
    return Record("UpdateFirmware(h=" + to_string(*h) + "," + red::Quote(f) + ")", &err);
}
// flag1 answers paperOut and flag2 noLabel, although err stands between them in the parameter
// list. Both are set even when the scripted result is an error.
int32_t RecordingEngine::GetRecEmpty(uint32_t* h, bool& paperOut, CQnString& err, bool& noLabel) {
    const int32_t r = Record("GetRecEmpty(h=" + to_string(*h) + ")", &err);
    paperOut = script.flag1;
    noLabel = script.flag2;
    return r;
}
// Takes flag1 for the cover, whereas GetRecEmptyAndCoverOpen takes flag3 for it; a script meant
// for one does not fit the other.
int32_t RecordingEngine::GetCoverOpen(uint32_t* h, bool& coverOpen, CQnString& err) {
    const int32_t r = Record("GetCoverOpen(h=" + to_string(*h) + ")", &err);
    coverOpen = script.flag1;
    return r;
}
// Three separate flags, so that a test giving them different values notices outputs that were
// swapped on the way back.
int32_t RecordingEngine::GetRecEmptyAndCoverOpen(uint32_t* h, bool& paperOut, CQnString& err,
                                                 bool& noLabel, bool& coverOpen) {
    const int32_t r = Record("GetRecEmptyAndCoverOpen(h=" + to_string(*h) + ")", &err);
    paperOut = script.flag1;
    noLabel = script.flag2;
    coverOpen = script.flag3;
    return r;
}
int32_t RecordingEngine::GetRecNearEnd(uint32_t* h, bool& nearEnd, CQnString& err) {
    const int32_t r = Record("GetRecNearEnd(h=" + to_string(*h) + ")", &err);
    nearEnd = script.flag1;
    return r;
}
// w and a are signed here, so -1 is recorded as "-1"; PrintBitmap takes them unsigned, and the
// same value converted there is recorded as 4294967295.
int32_t RecordingEngine::SetBitmap(uint32_t* h, uint32_t n, const CQnFilePath& f, int32_t w, int32_t a,
                                   CQnString& err) {
    return Record("SetBitmap(h=" + to_string(*h) + "," + to_string(n) + "," + red::Quote(f) + "," + to_string(w) +
                      "," + to_string(a) + ")",
                  &err);
}
int32_t RecordingEngine::PrintBitmap(uint32_t* h, const CQnFilePath& f, uint32_t w, uint32_t a,
                                     CQnString& err) {
    return Record("PrintBitmap(h=" + to_string(*h) + "," + red::Quote(f) + "," + to_string(w) + "," + to_string(a) +
                      ")",
                  &err);
}
// data is written up to its first NUL and len next to it, so the two can disagree: "a", NUL, "b"
// with len 3 is recorded as 'a',3. data must therefore be null or end in a NUL; len does not bound
// the read.
int32_t RecordingEngine::PrintBarcode(uint32_t* h, const char* data, uint32_t len, int32_t sym, uint32_t height,
                                      uint32_t width, int32_t align, int32_t textPos, int32_t* ext,
                                      CQnString& err) {
    const int32_t r = Record("PrintBarcode(h=" + to_string(*h) + "," + red::CText(data) + "," + to_string(len) +
                                 "," + to_string(sym) + "," + to_string(height) + "," + to_string(width) + "," +
                                 to_string(align) + "," + to_string(textPos) + ",ext=" + to_string(*ext) + ")",
                             &err);
    *ext = script.signedOut;
    return r;
}
// The answer comes from validResult alone. What Record returns is dropped, so script.result cannot
// make a text invalid, though err is still filled from the script.
bool RecordingEngine::ValidateEscString(uint32_t* h, const char* data, uint32_t len, CQnString& err) {
    Record("ValidateEscString(h=" + to_string(*h) + "," + red::CText(data) + "," + to_string(len) + ")", &err);
    return script.validResult;
}
int32_t RecordingEngine::SetLogo(uint32_t* h, int32_t loc, const char* data, uint32_t len, CQnString& err) {
    return Record("SetLogo(h=" + to_string(*h) + "," + to_string(loc) + "," + red::CText(data) + "," +
                      to_string(len) + ")",
                  &err);
}
// ext goes both ways: the recorded line holds the caller's value, and signedOut replaces it
// afterwards.
int32_t RecordingEngine::PrintNormal(uint32_t* h, const char* data, uint32_t len, int32_t* ext,
                                     CQnString& err) {
    const int32_t r = Record("PrintNormal(h=" + to_string(*h) + "," + red::CText(data) + "," + to_string(len) +
                                 ",ext=" + to_string(*ext) + ")",
                             &err);
    *ext = script.signedOut;
    return r;
}
// The incoming value of healthy is part of the line, which pins down what the caller sets it to
// before the call.
int32_t RecordingEngine::CheckHealth(uint32_t* h, int32_t level, bool& healthy, CQnString& err) {
    const int32_t r =
        Record("CheckHealth(h=" + to_string(*h) + "," + to_string(level) + ",flag=" + red::B(healthy) + ")", &err);
    healthy = script.flag1;
    return r;
}
// to_string promotes the byte to int, so a result of 7 is recorded as out=7 and not as a control
// character.
int32_t RecordingEngine::CompareFirmwareVersion(uint32_t* h, const CQnFilePath& f, uint8_t& result,
                                                CQnString& err) {
    const int32_t r = Record("CompareFirmwareVersion(h=" + to_string(*h) + "," + red::Quote(f) + ",out=" +
                                 to_string(result) + ")",
                             &err);
    result = script.byteOut;
    return r;
}
// command is only read, while data and text are recorded as given and then replaced by the script,
// whatever the result.
int32_t RecordingEngine::DirectIO(uint32_t* h, int32_t* command, int32_t* data, CQnString& text,
                                  CQnString& err) {
    const int32_t r = Record("DirectIO(h=" + to_string(*h) + "," + to_string(*command) + "," + to_string(*data) +
                                 "," + red::Quote(text) + ")",
                             &err);
    *data = script.dataOut;
    text = script.textOut.c_str();
    return r;
}
int32_t RecordingEngine::PageModePrint(uint32_t* h, int32_t control, CQnString& err) {
    return Record("PageModePrint(h=" + to_string(*h) + "," + to_string(control) + ")", &err);
}
// The list's content on entry is recorded; GetRecLineCharsList and GetCheckHealthText overwrite
// their text without recording what it held.
int32_t RecordingEngine::GetFontTypefaceList(uint32_t* h, CQnString& list) {
    const int32_t r = Record("GetFontTypefaceList(h=" + to_string(*h) + "," + red::Quote(list) + ")", nullptr);
    list = script.textOut.c_str();
    return r;
}
int32_t RecordingEngine::Test(uint32_t* h, const CQnString& name) {
    return Record("Test(h=" + to_string(*h) + "," + red::Quote(name) + ")", nullptr);
}
int32_t RecordingEngine::ClearPrintArea(uint32_t* h, CQnString& err) {
    return Record("ClearPrintArea(h=" + to_string(*h) + ")", &err);
}
int32_t RecordingEngine::GetDeviceEnabled(uint32_t* h, bool& enabled, CQnString& err) {
    const int32_t r = Record("GetDeviceEnabled(h=" + to_string(*h) + ")", &err);
    enabled = script.flag1;
    return r;
}
int32_t RecordingEngine::SetDeviceEnabled(uint32_t* h, bool enable, CQnString& err) {
    return Record("SetDeviceEnabled(h=" + to_string(*h) + "," + red::B(enable) + ")", &err);
}
int32_t RecordingEngine::GetState(uint32_t* h, int32_t& state, CQnString& err) {
    const int32_t r = Record("GetState(h=" + to_string(*h) + ",out=" + to_string(state) + ")", &err);
    state = script.signedOut;
    return r;
}
int32_t RecordingEngine::GetCheckHealthText(uint32_t* h, CQnString& text) {
    const int32_t r = Record("GetCheckHealthText(h=" + to_string(*h) + ")", nullptr);
    text = script.textOut.c_str();
    return r;
}
int32_t RecordingEngine::TransactionPrint(uint32_t* h, int32_t control, CQnString& err) {
    return Record("TransactionPrint(h=" + to_string(*h) + "," + to_string(control) + ")", &err);
}
int32_t RecordingEngine::GetRecLineChars(uint32_t* h, int32_t& characters, CQnString& err) {
    const int32_t r = Record("GetRecLineChars(h=" + to_string(*h) + ",out=" + to_string(characters) + ")", &err);
    characters = script.signedOut;
    return r;
}
int32_t RecordingEngine::SetRecLineChars(uint32_t* h, int32_t characters, CQnString& err) {
    return Record("SetRecLineChars(h=" + to_string(*h) + "," + to_string(characters) + ")", &err);
}
int32_t RecordingEngine::GetRecLineCharsList(uint32_t* h, CQnString& list) {
    const int32_t r = Record("GetRecLineCharsList(h=" + to_string(*h) + ")", nullptr);
    list = script.textOut.c_str();
    return r;
}
int32_t RecordingEngine::GetClaimed(uint32_t* h, bool& claimed, CQnString& err) {
    const int32_t r = Record("GetClaimed(h=" + to_string(*h) + ")", &err);
    claimed = script.flag1;
    return r;
}
// Answers from unsignedOut, while the signed counts and positions take signedOut.
int32_t RecordingEngine::GetRecLinesToPaperCut(uint32_t* h, uint32_t& lines, CQnString& err) {
    const int32_t r = Record("GetRecLinesToPaperCut(h=" + to_string(*h) + ",out=" + to_string(lines) + ")", &err);
    lines = script.unsignedOut;
    return r;
}
int32_t RecordingEngine::GetCapRecPapercut(uint32_t* h, bool& cuts, CQnString& err) {
    const int32_t r = Record("GetCapRecPapercut(h=" + to_string(*h) + ")", &err);
    cuts = script.flag1;
    return r;
}
int32_t RecordingEngine::GetPageModeVerticalPosition(uint32_t* h, int32_t& position, CQnString& err) {
    const int32_t r =
        Record("GetPageModeVerticalPosition(h=" + to_string(*h) + ",out=" + to_string(position) + ")", &err);
    position = script.signedOut;
    return r;
}
int32_t RecordingEngine::SetPageModeVerticalPosition(uint32_t* h, int32_t position, CQnString& err) {
    return Record("SetPageModeVerticalPosition(h=" + to_string(*h) + "," + to_string(position) + ")", &err);
}
int32_t RecordingEngine::AsyncMode(uint32_t* h, bool enable, CQnString& err) {
    return Record("AsyncMode(h=" + to_string(*h) + "," + red::B(enable) + ")", &err);
}
// The bitmap is raw bytes that may hold NULs, so it is recorded as hex over its full size: bytes
// 00 ff with size 2 give "00ff,2". data must have size readable bytes.
int32_t RecordingEngine::PrintMemoryBitmap(uint32_t* h, const uint8_t* data, uint32_t size, uint32_t type,
                                           uint32_t width, uint32_t alignment, CQnString& err) {
    return Record("PrintMemoryBitmap(h=" + to_string(*h) + "," + red::Hex(data, size) + "," + to_string(size) + "," +
                      to_string(type) + "," + to_string(width) + "," + to_string(alignment) + ")",
                  &err);
}
int32_t RecordingEngine::MarkFeed(uint32_t* h, uint32_t type, CQnString& err) {
    return Record("MarkFeed(h=" + to_string(*h) + "," + to_string(type) + ")", &err);
}
int32_t RecordingEngine::FeedAndCutPaper(uint32_t* h, int32_t percentage, uint32_t lines, CQnString& err) {
    return Record("FeedAndCutPaper(h=" + to_string(*h) + "," + to_string(percentage) + "," + to_string(lines) + ")",
                  &err);
}
// Bypasses Record, since the return value is the time itself and not a result code: onCall is not
// run, and throwOnCall and script.result have no effect.
uint64_t RecordingEngine::GetMsSinceBoot() {
    calls.push_back("GetMsSinceBoot()");
    return script.msSinceBoot;
}
// Every value is taken: the handlers' tests look at what reaches the framework.
int32_t RecordingEngine::ConfigValueCheck(const CQnString&, const CQnString&, const CQnString&, CQnString&) {
    // Leaves no line in calls and ignores script.result, so a scripted engine failure does not
    // turn into a refused value here.
    return 0;
}

// Like GetMsSinceBoot, outside Record, with a script value of its own; neither is derived from the
// other.
uint64_t RecordingEngine::GetNsSinceBoot() {
    calls.push_back("GetNsSinceBoot()");
    return script.nsSinceBoot;
}

// Logged before the result is given, so an open that is set to fail leaves its line as well.
int32_t RecordingTraceWriter::OpenLocalDebugTraceBuffer() {
    log_.lines.push_back("open");
    return openResult_;
}
int32_t RecordingTraceWriter::WriteRaw(uint32_t severity, const void* data, std::size_t size, uint32_t sourceId,
                                       uint32_t line) {
    std::ostringstream s;
    s << "raw " << severity << " '" << std::string(static_cast<const char*>(data), size) << "' " << size << " 0x"
      << std::hex << sourceId << std::dec << " " << line;
    log_.lines.push_back(s.str());
    return 0;
}
// Writes the source id in decimal, unlike WriteRaw: the same values give "write 3 'ab' 255 17".
int32_t RecordingTraceWriter::Write(uint32_t severity, const std::string& text, uint32_t sourceId, uint32_t line) {
    log_.lines.push_back("write " + to_string(severity) + " '" + text + "' " + to_string(sourceId) + " " +
                         to_string(line));
    return 0;
}
void RecordingTraceWriter::Close() { log_.lines.push_back("close"); }

// Recorded even when configResult is a refusal. The parts are joined by "|" without escaping, as
// in "./a/|k|v|0".
int32_t RecordingFramework::ConfigSetString(const std::string& section, const std::string& key,
                                            const std::string& value, uint32_t flags) {
    configCalls.push_back(section + "|" + key + "|" + value + "|" + to_string(flags));
    return configResult;
}
// With makeWriter off the caller gets a null pointer and writersMade does not count the attempt.
// openResult is handed over at creation, but a writer set to fail is still made and counted; the
// failure shows only when it is opened. The caller owns the writer.
std::unique_ptr<printgate::PrintgateTraceWriter> RecordingFramework::CreateTraceWriter() {
    if (!makeWriter) return nullptr;
    ++trace.writersMade;
    return std::make_unique<RecordingTraceWriter>(trace, openResult);
}

}  // namespace printgate_test
