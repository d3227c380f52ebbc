// A test engine: records every call with its arguments as one line of text,
// answers a scripted result and fills every out-value with scripted values.
#pragma once

#include <cstdint>
#include <functional>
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
    // Runs with each call's line before it answers (a call that takes long).
    std::function<void(const std::string& call)> onCall;

    PRINTGATE_ENGINE_OPERATIONS(PRINTGATE_ENGINE_OVERRIDE, PRINTGATE_ENGINE_OVERRIDE)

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
    std::string initFailure;  // what InitFailureText answers

    int32_t ConfigSetString(const std::string& section, const std::string& key, const std::string& value,
                            uint32_t flags) override;
    std::unique_ptr<printgate::PrintgateTraceWriter> CreateTraceWriter() override;
    std::string InitFailureText() override { return initFailure; }
};

}  // namespace printgate_test
