// A test engine: records every call with its arguments as one line of text,
// answers a scripted result and fills every out-value with scripted values.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "printgate/printgate_engine.h"
#include "printgate/printgate_framework.h"

namespace printgate_test {

struct EngineScript {
    int32_t result = 0;
    bool validResult = true;     // ValidateEscString's answer
    bool flag1 = true;           // first bool out (paper out, cover open, enabled, ...)
    bool flag2 = true;           // second bool out (no label found)
    bool flag3 = true;           // third bool out (cover open of the combined query)
    int32_t signedOut = -7;      // state, characters, position, extended result
    uint32_t unsignedOut = 77;   // lines to the cut
    uint8_t byteOut = 3;         // firmware comparison
    int32_t dataOut = 4242;      // DirectIO data
    std::string textOut = "out"; // list and text outputs, DirectIO text
    std::string errorOut = "engine says";
    bool setHandle = false;      // Open/Close write handleOut
    uint32_t handleOut = 0;
    uint64_t msSinceBoot = 1000;
    uint64_t nsSinceBoot = 1000000123;
    bool throwOnCall = false;    // every call throws std::runtime_error("engine exploded")
};

class RecordingEngine final : public printgate::PrintgateEngine {
public:
    EngineScript script;
    std::vector<std::string> calls;

    int32_t OptionalPreInit(const CQnString& configFile) override;
    int32_t Init() override;
    int32_t Exit() override;
    int32_t Open(const CQnString& deviceName, uint32_t* insthdl, CQnString& err) override;
    int32_t Close(uint32_t* insthdl, CQnString& err) override;
    int32_t Claim(uint32_t* insthdl, uint32_t timeoutMs, CQnString& err) override;
    int32_t ReleaseDevice(uint32_t* insthdl, CQnString& err) override;
    int32_t UpdateFirmware(uint32_t* insthdl, const CQnFilePath& file, CQnString& err) override;
    int32_t GetRecEmpty(uint32_t* insthdl, bool& paperOut, CQnString& err, bool& noLabel) override;
    int32_t GetCoverOpen(uint32_t* insthdl, bool& coverOpen, CQnString& err) override;
    int32_t GetRecEmptyAndCoverOpen(uint32_t* insthdl, bool& paperOut, CQnString& err, bool& noLabel,
                                    bool& coverOpen) override;
    int32_t GetRecNearEnd(uint32_t* insthdl, bool& nearEnd, CQnString& err) override;
    int32_t SetBitmap(uint32_t* insthdl, uint32_t number, const CQnFilePath& file, int32_t width,
                      int32_t alignment, CQnString& err) override;
    int32_t PrintBitmap(uint32_t* insthdl, const CQnFilePath& file, uint32_t width, uint32_t alignment,
                        CQnString& err) override;
    int32_t PrintBarcode(uint32_t* insthdl, const char* data, uint32_t length, int32_t symbology, uint32_t height,
                         uint32_t width, int32_t alignment, int32_t textPosition, int32_t* extendedError,
                         CQnString& err) override;
    bool ValidateEscString(uint32_t* insthdl, const char* data, uint32_t length, CQnString& err) override;
    int32_t SetLogo(uint32_t* insthdl, int32_t location, const char* data, uint32_t length,
                    CQnString& err) override;
    int32_t PrintNormal(uint32_t* insthdl, const char* data, uint32_t length, int32_t* extendedError,
                        CQnString& err) override;
    int32_t CheckHealth(uint32_t* insthdl, int32_t level, bool& healthy, CQnString& err) override;
    int32_t CompareFirmwareVersion(uint32_t* insthdl, const CQnFilePath& file, uint8_t& result,
                                   CQnString& err) override;
    int32_t DirectIO(uint32_t* insthdl, int32_t* command, int32_t* data, CQnString& text,
                     CQnString& err) override;
    int32_t PageModePrint(uint32_t* insthdl, int32_t control, CQnString& err) override;
    int32_t GetFontTypefaceList(uint32_t* insthdl, CQnString& list) override;
    int32_t Test(uint32_t* insthdl, const CQnString& testName) override;
    int32_t ClearPrintArea(uint32_t* insthdl, CQnString& err) override;
    int32_t GetDeviceEnabled(uint32_t* insthdl, bool& enabled, CQnString& err) override;
    int32_t SetDeviceEnabled(uint32_t* insthdl, bool enable, CQnString& err) override;
    int32_t GetState(uint32_t* insthdl, int32_t& state, CQnString& err) override;
    int32_t GetCheckHealthText(uint32_t* insthdl, CQnString& text) override;
    int32_t TransactionPrint(uint32_t* insthdl, int32_t control, CQnString& err) override;
    int32_t GetRecLineChars(uint32_t* insthdl, int32_t& characters, CQnString& err) override;
    int32_t SetRecLineChars(uint32_t* insthdl, int32_t characters, CQnString& err) override;
    int32_t GetRecLineCharsList(uint32_t* insthdl, CQnString& list) override;
    int32_t GetClaimed(uint32_t* insthdl, bool& claimed, CQnString& err) override;
    int32_t GetRecLinesToPaperCut(uint32_t* insthdl, uint32_t& lines, CQnString& err) override;
    int32_t GetPageModeVerticalPosition(uint32_t* insthdl, int32_t& position, CQnString& err) override;
    int32_t SetPageModeVerticalPosition(uint32_t* insthdl, int32_t position, CQnString& err) override;
    int32_t AsyncMode(uint32_t* insthdl, bool enable, CQnString& err) override;
    int32_t PrintMemoryBitmap(uint32_t* insthdl, const uint8_t* data, uint32_t size, uint32_t type, uint32_t width,
                              uint32_t alignment, CQnString& err) override;
    int32_t FeedAndCutPaper(uint32_t* insthdl, int32_t percentage, uint32_t lines, CQnString& err) override;
    uint64_t GetMsSinceBoot() override;
    uint64_t GetNsSinceBoot() override;

private:
    int32_t Record(const std::string& call, CQnString* err);
};

// A trace writer that records what it is asked to do.
struct TraceLog {
    std::vector<std::string> lines;
    int writersMade = 0;
};

class RecordingTraceWriter final : public printgate::PrintgateTraceWriter {
public:
    RecordingTraceWriter(TraceLog& log, int32_t openResult) : log_(log), openResult_(openResult) {}
    int32_t OpenLocalDebugTraceBuffer() override;
    int32_t WriteRaw(uint32_t severity, const void* data, std::size_t size, uint32_t sourceId,
                     uint32_t line) override;
    int32_t Write(uint32_t severity, const std::string& text, uint32_t sourceId, uint32_t line) override;
    void Close() override;

private:
    TraceLog& log_;
    int32_t openResult_;
};

class RecordingFramework final : public printgate::PrintgateFramework {
public:
    TraceLog trace;
    std::vector<std::string> configCalls;
    int32_t configResult = 0;
    bool makeWriter = true;
    int32_t openResult = printgate::kTraceBufferOpened;

    int32_t ConfigSetString(const std::string& section, const std::string& key, const std::string& value,
                            uint32_t flags) override;
    std::unique_ptr<printgate::PrintgateTraceWriter> CreateTraceWriter() override;
};

}  // namespace printgate_test
