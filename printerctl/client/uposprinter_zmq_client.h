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

#include "oposkit/process_mutex.h"
#include "oposkit/service_watch.h"
#include "platform/reqserver/request_client.h"

namespace JposprinterZMQ {
class Params;
}

namespace printerctl {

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

    // console receives the lines a console program would print (standard output by default).
    explicit UposPrinterZMQClient(ClientSettings settings = ClientSettings::FromEnvironment(),
                                  std::ostream* console = nullptr);
    UposPrinterZMQClient(const UposPrinterZMQClient&) = delete;
    UposPrinterZMQClient& operator=(const UposPrinterZMQClient&) = delete;
    virtual ~UposPrinterZMQClient();

    const ClientSettings& Settings() const { return settings_; }
    // Whether printgate is still there; the service object begins a new life
    // with each printgate it starts.
    ServiceWatch& Watch() { return watch_; }
    // Makes the context and the socket when missing; 0, or 1 after a ZeroMQ error.
    int lazyConnect();
    // Drops the socket and the context; the next exchange connects afresh.
    void closeConnection();

    // ---- requests (names as the commands) -------------------------------------
    int PrintcoreConfigValueSet(const std::string& section, const std::string& key, const std::string& value);
    // Sends the low 16 bits of line. The reply's code; 0 when the line waits
    // for another request to end, was dropped, or got no reply in time.
    int PrintcoreTrcPut(std::int32_t severity, const std::string& text, std::int32_t sourceId, std::uint32_t line);
    int PrintcoreOptionalPreInit(const std::string& configFile);
    int PrintcoreInit();
    int PrintcoreExit();
    int PrintcoreOpen(const std::string& deviceName, std::uint32_t* handle, std::string* errorText);
    int PrintcoreClose(std::uint32_t handle, std::string* errorText);
    int PrintcoreClaim(std::uint32_t handle, std::int32_t timeoutMs, std::string* errorText);
    int PrintcoreReleaseDevice(std::uint32_t handle, std::string* errorText);
    int PrintcoreUpdateFirmware(std::uint32_t handle, const std::string& file, std::string* errorText);
    int PrintcoreGetRecEmpty(std::uint32_t handle, bool* paperOut, std::string* errorText, bool* noLabelFound);
    int PrintcoreGetCoverOpen(std::uint32_t handle, bool* coverOpen, std::string* errorText);
    int PrintcoreGetRecEmptyAndCoverOpen(std::uint32_t handle, bool* paperOut, std::string* errorText,
                                         bool* noLabelFound, bool* coverOpen);
    int PrintcoreGetRecNearEnd(std::uint32_t handle, bool* nearEnd, std::string* errorText);
    int PrintcoreSetBitmap(std::uint32_t handle, std::int32_t bitmapNumber, const std::string& file,
                           std::int32_t width, std::int32_t alignment, std::string* errorText);
    int PrintcorePrintBitmap(std::uint32_t handle, const std::string& file, std::int32_t width,
                             std::int32_t alignment, std::string* errorText);
    // extended is neither read nor written (the reply's code is not passed on).
    int PrintcorePrintBarcode(std::uint32_t handle, const char* data, std::size_t length, std::int32_t symbology,
                              std::int32_t height, std::int32_t width, std::int32_t alignment,
                              std::int32_t textPosition, std::int32_t* extended, std::string* errorText);
    // 1 valid, 0 not valid (whatever the reply's code), -1 when no reply was obtained.
    std::int16_t PrintcoreValidateEscString(std::uint32_t handle, const char* data, std::size_t length,
                                            std::string* errorText);
    int PrintcoreSetLogo(std::uint32_t handle, std::int32_t location, const char* data, std::size_t length,
                         std::string* errorText);
    int PrintcorePrintNormal(std::uint32_t handle, const char* data, std::size_t length, std::int32_t* extended,
                             std::string* errorText);
    // result: the engine's flag when the code is 0, else false.
    int PrintcoreCheckHealth(std::uint32_t handle, std::int32_t level, bool* result, std::string* errorText);
    // result: the low byte of the comparison.
    int PrintcoreCompareFirmwareVersion(std::uint32_t handle, const std::string& file, std::uint8_t* result,
                                        std::string* errorText);
    int PrintcoreDirectIO(std::uint32_t handle, std::int32_t command, std::int32_t* data, std::string* text,
                          std::string* errorText);
    int PrintcorePageModePrint(std::uint32_t handle, std::int32_t control, std::string* errorText);
    int PrintcoreGetFontTypefaceList(std::uint32_t handle, std::string* list, std::string* errorText);
    int PrintcoreTest(std::uint32_t handle, const std::string& name);
    int PrintcoreClearPrintArea(std::uint32_t handle, std::string* errorText);
    int PrintcoreGetDeviceEnabled(std::uint32_t handle, bool* enabled, std::string* errorText);
    int PrintcoreSetDeviceEnabled(std::uint32_t handle, bool enable, std::string* errorText);
    // state: the OPOS state when the code is 0, else 0.
    int PrintcoreGetState(std::uint32_t handle, std::int32_t* state, std::string* errorText);
    int PrintcoreGetCheckHealthText(std::uint32_t handle, std::string* text, std::string* errorText);
    int PrintcoreTransactionPrint(std::uint32_t handle, std::int32_t control, std::string* errorText);
    int PrintcoreGetRecLineChars(std::uint32_t handle, std::int32_t* chars, std::string* errorText);
    int PrintcoreSetRecLineChars(std::uint32_t handle, std::int32_t chars, std::string* errorText);
    int PrintcoreGetRecLineCharsList(std::uint32_t handle, std::string* list, std::string* errorText);
    int PrintcoreGetClaimed(std::uint32_t handle, bool* claimed, std::string* errorText);
    int PrintcoreGetRecLinesToPaperCut(std::uint32_t handle, std::int32_t* lines, std::string* errorText);
    int PrintcoreGetPageModeVerticalPosition(std::uint32_t handle, std::int32_t* position, std::string* errorText);
    int PrintcoreSetPageModeVerticalPosition(std::uint32_t handle, std::int32_t position, std::string* errorText);
    int PrintcoreAsyncMode(std::uint32_t handle, bool* mode, std::string* errorText);
    // The reply's value (0 when it carries none or the exchange failed); result
    // receives 0 or the failure code.
    std::uint64_t PrintcoreGetMsSinceBoot(int* result = nullptr, std::string* errorText = nullptr);
    std::uint64_t PrintcoreGetNsSinceBoot(int* result = nullptr, std::string* errorText = nullptr);
    int PrintcoreMarkFeed(std::uint32_t handle, std::int32_t type, std::string* errorText);
    int PrintcoreGetPhysicalDeviceDescription(std::uint32_t handle, std::string* text, std::string* errorText);
    // Sends exactly size bytes of data (zero bytes included) and size.
    int PrintcorePrintMemoryBitmap(std::uint32_t handle, const char* data, std::uint32_t size, std::int32_t type,
                                   std::int32_t width, std::int32_t alignment, std::string* errorText);
    int PrintcoreCutPaper(std::uint32_t handle, std::int32_t percentage, std::string* errorText);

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
    std::ostream& Console();
    // A reply that did not come: drops the socket, printgate's end or the time-out in failure.
    int NoReply(kov::reqserver::Outcome outcome, std::string* failure);
    // One trace request, its reply waited for a short bound; the lock is held.
    // The reply's code, 0 when none came or the line was dropped.
    int SendTrace(JposprinterZMQ::Params& request);
    // The trace lines that waited for the lock; the lock is held.
    void SendPendingTraces();

    const ClientSettings settings_;
    std::ostream* console_;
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
