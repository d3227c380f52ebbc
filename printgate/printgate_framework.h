// What the request handlers use of the object framework: the configuration
// store (ConfigValueSet) and the trace writer on the shared trace buffer
// "LocalDebugTraceBuffer" (Init, Exit, TrcPut), and why the framework did
// not start (Init's error text). They sit behind this small
// interface so that the handlers can be tested with a double, and so that the
// framework's own classes plug in without touching the handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace printgate {

// Framework result of a trace buffer that opened.
constexpr int32_t kTraceBufferOpened = 140001;

class PrintgateTraceWriter {
public:
    virtual ~PrintgateTraceWriter() = default;
    // Opens the shared trace buffer "LocalDebugTraceBuffer"; kTraceBufferOpened on success.
    virtual int32_t OpenLocalDebugTraceBuffer() = 0;
    // Writes one raw record of size bytes.
    virtual int32_t WriteRaw(uint32_t severity, const void* data, std::size_t size, uint32_t sourceId,
                             uint32_t line) = 0;
    // Writes one text record; 0 on success.
    virtual int32_t Write(uint32_t severity, const std::string& text, uint32_t sourceId, uint32_t line) = 0;
    virtual void Close() = 0;
};

class PrintgateFramework {
public:
    virtual ~PrintgateFramework() = default;
    // Stores value under section/key in the configuration store; the framework's result.
    virtual int32_t ConfigSetString(const std::string& section, const std::string& key, const std::string& value,
                                    uint32_t flags) = 0;
    // A new trace writer, or nullptr when none can be made.
    virtual std::unique_ptr<PrintgateTraceWriter> CreateTraceWriter() = 0;
    // Why the last ConfigSetString failed (the store file or folder, and
    // why); empty when it was made or says nothing.
    virtual std::string ConfigFailureText() { return {}; }
    // Why the framework did not start at the last Init (the named object or
    // lock file it refused, and why); empty when it started or says nothing.
    virtual std::string InitFailureText() { return {}; }
};

// The framework linked into printgate: the configuration store through
// CQnConfig::SetString (its result as it stands: 0, or 100000 when the store
// refuses) and trace writers of CQnTrcWriter on the shared trace buffer.
class PrintgateLinkedFramework final : public PrintgateFramework {
public:
    int32_t ConfigSetString(const std::string& section, const std::string& key, const std::string& value,
                            uint32_t flags) override;
    // nullptr only when memory runs out.
    std::unique_ptr<PrintgateTraceWriter> CreateTraceWriter() override;
    // Why the library's start failed, else the named object or lock file
    // refused, else the configuration store's refusal (the engine's start reads its settings there).
    std::string InitFailureText() override;
    // The store's own words (kelcfg::StoreChangeFailure).
    std::string ConfigFailureText() override;
};

}  // namespace printgate
