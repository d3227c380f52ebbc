// The request handlers of the printer protocol: one per command of
// CmdTypePrn, reached through the command table of printgate/protocol. A
// command of the table's CALL kind is handled by CallEngine: its slots are
// taken from the request, the engine operation is called once with them and
// a fresh reply carries the out-slots, the error text and errorCode. The
// commands of their own (ConfigValueSet, TrcPut, Init, Exit, ...) have a
// handler of the same name. Every reply carries errorCode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/reqserver/application_holds.h"
#include "platform/reqserver/peer_process.h"

#include "printgate/printgate_engine.h"
#include "printgate/printgate_framework.h"
#include "printgate/protocol/printer_commands.h"
#include "printgate/protocol/uposprinter.pb.h"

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
    // Every string of the reply is valid UTF-8 (bad bytes become U+FFFD).
    // peer is who sent the request (null: nobody that can be told): the
    // application behind it holds the instances it opens and claims, and a
    // request on an instance that another application opened is answered as
    // one on a handle no instance is open on would be (101 "printer not
    // opened!: handle 3 is another application's"), with nothing run on it.
    Params HandleBody(const void* data, std::size_t size, bool& exitRequested,
                      const kov::reqserver::RequestPeer* peer = nullptr);

    // Ends what applications that have ended held, as their ReleaseDevice and
    // Close would: each claimed instance disabled, released (the printer and
    // a drawer gateway it opened are free again) and closed, an instance
    // only opened closed. Gives one log line for each instance (also traced).
    std::vector<std::string> EndHoldsOfEndedApplications();
    const kov::reqserver::ApplicationHolds& Holds() const { return holds_; }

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

private:
    // HandleBody's reply before its strings are made valid UTF-8.
    Params Answer(const void* data, std::size_t size, bool& exitRequested,
                  const kov::reqserver::RequestPeer* peer);
    // Who holds which instance after a request that opened, claimed or
    // closed one, or ended the engine.
    void NoteHolds(const Params& request, const Params& reply, bool exitRequested,
                   const kov::reqserver::RequestPeer* peer);
    using Handler = Params (UposPrinterRequestHandlers::*)(const Params& request, bool& exitRequested);
    // The handler of every command, indexed by its number.
    static const Handler* Handlers();

    // A command that calls one engine operation with its slots (the table's CALL kind).
    template <auto Operation, int Rules, class... Slots>
    Params CallEngine(const Params& request, bool& exitRequested);
    // The handlers of the commands whose handling is their own (ANSWER and OWN).
#define PRINTGATE_OWN_HANDLER(name, ...) Params name(const Params& request, bool& exitRequested);
#define PRINTGATE_NO_OWN_HANDLER(...)
    KOV_PRINTER_COMMANDS(PRINTGATE_NO_OWN_HANDLER, PRINTGATE_OWN_HANDLER, PRINTGATE_OWN_HANDLER)
#undef PRINTGATE_OWN_HANDLER
#undef PRINTGATE_NO_OWN_HANDLER
    Params SinceBoot(uint64_t value);
    void ReleaseTraceWriter();

    PrintgateEngine& engine_;
    PrintgateFramework& framework_;
    std::unique_ptr<PrintgateTraceWriter> traceWriter_;
    int initCount_ = 0;
    kov::reqserver::ApplicationHolds holds_;
};

}  // namespace printgate
