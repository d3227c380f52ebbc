// The request handlers of the printer protocol: one per command of
// CmdTypePrn. A handler takes its arguments from the request, makes one call
// into the engine (or the framework for ConfigValueSet and TrcPut) and builds
// a fresh reply that always carries errorCode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "printgate/printgate_engine.h"
#include "printgate/printgate_framework.h"
#include "printgate/uposprinter.pb.h"

namespace printgate {

using JposprinterZMQ::Params;

// Result codes that the service itself sets.
constexpr int32_t kResultSuccess = 0;
constexpr int32_t kResultClosed = 101;
constexpr int32_t kResultIllegal = 106;
constexpr int32_t kResultFailure = 111;
// The field that the command needs did not arrive; the engine was not called.
constexpr int32_t kResultFieldMissing = -1;
constexpr int32_t kTraceNoWriter = 100002;
constexpr int32_t kTraceNoText = 100003;
// The engine's instance table has this many records (handles 0 to 19).
constexpr uint32_t kInstanceCount = 20;

// The raw record written when the trace buffer opens at Init.
constexpr char kInitTraceRecord[] = "JposPrinterZMQ WIN";
constexpr uint32_t kInitTraceSeverity = 3;
constexpr uint32_t kInitTraceSourceId = 0x2FFF150;
constexpr uint32_t kInitTraceLine = 290;

class UposPrinterRequestHandlers {
public:
    UposPrinterRequestHandlers(PrintgateEngine& engine, PrintgateFramework& framework);
    ~UposPrinterRequestHandlers();
    UposPrinterRequestHandlers(const UposPrinterRequestHandlers&) = delete;
    UposPrinterRequestHandlers& operator=(const UposPrinterRequestHandlers&) = delete;

    // Handles one request body: parses it, checks its command and runs the
    // command's handler. Never throws: a body that does not parse, a missing
    // or unknown command give 106, an exception of a handler gives 111 with
    // its text. exitRequested is set after the Exit that ends the service
    // (the one that brings InitCount() back to 0, or any Exit without Init).
    Params HandleBody(const void* data, std::size_t size, bool& exitRequested);

    // Runs the handler of request.cmd(), which must be set. May throw.
    Params Dispatch(const Params& request, bool& exitRequested);

    bool HasTraceWriter() const { return traceWriter_ != nullptr; }
    // Successful Inits not yet matched by an Exit. Every client process
    // sends Init once and Exit once: only the Exit that brings the count
    // back to 0 stops the engine and ends the service.
    int InitCount() const { return initCount_; }
    // Writes one line of the service's own (severity 3, the service's source
    // id) when there is a trace writer; nothing otherwise.
    void TraceServiceLine(const std::string& text);

    // A reply with only errorCode and errorText.
    static Params ErrorReply(int32_t code, const std::string& text);

private:
    Params ConfigValueSet(const Params& request);
    Params TrcPut(const Params& request);
    Params Init();
    Params Exit(bool& exitRequested);
    void ReleaseTraceWriter();

    PrintgateEngine& engine_;
    PrintgateFramework& framework_;
    std::unique_ptr<PrintgateTraceWriter> traceWriter_;
    int initCount_ = 0;
};

}  // namespace printgate
