// The printer protocol client: one method per printgate command, each one
// request and one reply over a ZeroMQ REQ socket, under the process-wide
// request lock.
//
// Every exchange is bounded by the reply time-out (PRINTERCTL_REPLY_TIMEOUT_MS,
// 60000 ms; UpdateFirmware ten times that). A failed exchange never reads as
// success: a transport failure answers 111, a time-out 112, each with a text
// saying what failed in the error text; the other outputs stay untouched.
// After a time-out or a socket error the socket is dropped and the next
// exchange makes a new one. The client passes printgate's results on and
// interprets none of them.
//
// A printgate that is gone (ServiceWatch: the program the control started
// died, or the connection to one it did not start closed) is not waited
// for: every request answers 111 at once with a text saying that printgate
// ended, a wait in progress ends at the death. Trace lines (TrcPut) never
// hold a caller: while another request is under way they wait in a small
// queue and go out after it; each waits a short bound for its reply, and
// after one went unanswered the rest are dropped until printgate answers
// again (they then go to the debugger output).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "oposkit/debug_stream.h"
#include "oposkit/process_mutex.h"
#include "oposkit/service_watch.h"
#include "platform/reqserver/request_client.h"
#include "printgate/protocol/printer_commands.h"

namespace JposprinterZMQ {
class Params;
}

namespace printerctl {

using oposkit::LifeBoundHandle;
using oposkit::ProcessMutex;
using oposkit::ServiceWatch;

// The client's settings, from the environment.
struct ClientSettings {
    std::string endpoint = "tcp://127.0.0.1:5560";  // PRINTERCTL_ENDPOINT
    std::int64_t replyTimeoutMs = 60000;             // PRINTERCTL_REPLY_TIMEOUT_MS
    static ClientSettings FromEnvironment();
    // The port of the endpoint (the text after its last ':'), "5560" when it has none.
    std::string Port() const;
};

class UposPrinterZMQClient {
public:
    static constexpr int kFailure = 111;  // OPOS_E_FAILURE
    static constexpr int kTimeout = 112;  // OPOS_E_TIMEOUT
    static constexpr int kFirmwareTimeoutFactor = 10;
    // The handle of an instance of a printgate that has ended: answered with 111 at once.
    static constexpr std::uint32_t kEndedServiceHandle = LifeBoundHandle<std::uint32_t>::kEndedServiceHandle;
    // The bound of a trace line's reply wait.
    static constexpr std::int64_t kTraceReplyMs = 250;
    // Trace lines kept while another request is under way.
    static constexpr std::size_t kPendingTraceLimit = 64;

    // console receives the client's diagnostic lines (by default the debugger
    // output: standard error with KOV_DEBUG_OUTPUT=1, else nowhere).
    explicit UposPrinterZMQClient(ClientSettings settings = ClientSettings::FromEnvironment(),
                                  std::ostream* console = nullptr);
    UposPrinterZMQClient(const UposPrinterZMQClient&) = delete;
    UposPrinterZMQClient& operator=(const UposPrinterZMQClient&) = delete;
    virtual ~UposPrinterZMQClient();

    const ClientSettings& Settings() const { return settings_; }
    // Whether printgate is still there; the service object begins a new life
    // with each printgate it starts.
    ServiceWatch& Watch() { return watch_; }
    // The text of the last exchange that failed (no reply, printgate gone); "" before.
    std::string LastFailure() const;
    // Makes the context and the socket when missing; 0, or 1 after a ZeroMQ error.
    int lazyConnect();
    // Drops the socket and the context; the next exchange connects afresh.
    void closeConnection();

    // ---- requests (names as the commands) -------------------------------------
    // One method per command of the printer protocol, generated from its
    // table (printgate/protocol/printer_commands.h), which gives each
    // method's arguments. What the reply's code does not say:
    // - TrcPut sends the low 16 bits of line. It answers the reply's code; 0
    //   when the line waits for another request to end, was dropped, or got no
    //   reply in time.
    // - PrintBarcode: extended is neither read nor written (the reply's code is
    //   not passed on).
    // - ValidateEscString: 1 valid, 0 not valid (whatever the reply's code), -1
    //   when no reply was obtained.
    // - CheckHealth: result is the engine's flag when the code is 0, else false;
    //   GetState: state is the OPOS state when the code is 0, else 0.
    // - CompareFirmwareVersion: result is the low byte of the comparison.
    // - GetMsSinceBoot/GetNsSinceBoot: the reply's value (0 when it carries none
    //   or the exchange failed); result receives 0 or the failure code.
    // - PrintMemoryBitmap sends exactly size bytes of data (zero bytes
    //   included) and size.
    // - Init: errorText receives why the service did not start (a named
    //   object it refused); PrintcoreInit() asks for no text.
    int PrintcoreInit() { return PrintcoreInit(nullptr); }
#define PRINTERCTL_CLIENT_OWN_METHOD(name, number, ret, params) ret Printcore##name params;
#define PRINTERCTL_CLIENT_CALL(name, number, engine, rules, cls, params, args, slots) \
    int Printcore##name params;
#define PRINTERCTL_CLIENT_ANSWER(name, number, cls, params, args, slots) int Printcore##name params;
    KOV_PRINTER_COMMANDS(PRINTERCTL_CLIENT_CALL, PRINTERCTL_CLIENT_ANSWER, PRINTERCTL_CLIENT_OWN_METHOD)
#undef PRINTERCTL_CLIENT_CALL
#undef PRINTERCTL_CLIENT_ANSWER
#undef PRINTERCTL_CLIENT_OWN_METHOD

private:
    enum class ReplyClass { Examined, Checked, Unchecked, Ignored };

    // One request/reply under the lock. On success reply holds the parsed
    // reply and the reply's code is returned; on failure reply is empty, the
    // failure's text is in errorText and 111 or 112 is returned.
    int Exchange(const char* method, JposprinterZMQ::Params& request, ReplyClass cls, std::int64_t timeoutMs,
                 JposprinterZMQ::Params& reply, std::string* errorText);
    // A request of a device command: cmd, the handle, what fill adds; take
    // copies the outputs from a reply that arrived (with the reply's code).
    int DeviceRequest(const char* method, int cmd, std::uint32_t handle, ReplyClass cls, std::string* errorText,
                      const std::function<void(JposprinterZMQ::Params&)>& fill,
                      const std::function<void(const JposprinterZMQ::Params&, int)>& take);
    // A request without a handle (the engine's life, configuration, traces, clocks).
    int ServiceRequest(const char* method, int cmd, const std::function<void(JposprinterZMQ::Params&)>& fill,
                       JposprinterZMQ::Params* reply = nullptr, std::string* errorText = nullptr);
    // The exchange proper (send, bounded receive); the lock is held.
    int SendMsg(JposprinterZMQ::Params& request, std::int64_t deadlineNs, JposprinterZMQ::Params& reply,
                std::string* failure);
    int RcvMsg(JposprinterZMQ::Params& reply, std::int64_t deadlineNs, std::string* failure);
    void DropSocket();
    // The stream of the transport's lines (used under the request lock).
    std::ostream& Console();
    // One line of the client's own: to the given console, else the debugger output.
    void Print(const std::string& line);
    // A reply that did not come: drops the socket, printgate's end or the time-out in failure.
    int NoReply(kov::reqserver::Outcome outcome, std::string* failure);
    // One trace request, its reply waited for a short bound; the lock is held.
    // The reply's code, 0 when none came or the line was dropped.
    int SendTrace(JposprinterZMQ::Params& request);
    // The trace lines that waited for the lock; the lock is held.
    void SendPendingTraces();
    // A method of the command table: the slots (a std::tuple of the client's
    // slot types) take the method's arguments in order, fill the request and
    // take the reply; a device request when a slot carries the handle.
    template <class SlotList, class... Args>
    int TableRequest(const char* method, int cmd, ReplyClass cls, Args&... args);

    const ClientSettings settings_;
    std::ostream* console_;
    std::mutex consoleLock_;
    mutable std::mutex lastFailureLock_;
    std::string lastFailure_;
    // Without a console of the host's: the debugger output (KOV_DEBUG_OUTPUT).
    oposkit::DebugStream debugConsole_;
    ServiceWatch watch_{"printgate"};
    kov::reqserver::ServiceLifeOf<ServiceWatch> life_{watch_};
    // The REQ socket to printgate, its waits and its monitor.
    kov::reqserver::RequestClient transport_;
    std::mutex pendingLock_;
    std::deque<std::string> pendingTraces_;  // serialized TrcPut requests
    bool tracesUnanswered_ = false;  // a trace went unanswered and nothing answered since; under m_lockZMQ
    ProcessMutex m_lockZMQ;
};

// The one client of the process (made at first use, lives to the end of the process).
UposPrinterZMQClient& PrinterClient();

}  // namespace printerctl
