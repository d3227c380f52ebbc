// The printer protocol client.
#include "printerctl/client/uposprinter_zmq_client.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/clock/clock.h"
#include "platform/com/debug_output.h"
#include "printgate/uposprinter.pb.h"

namespace printerctl {

using JposprinterZMQ::CmdTypePrn;
using JposprinterZMQ::Params;

namespace zmq_client_detail {

std::int64_t DeadlineNs(std::int64_t timeoutMs) { return kov::reqserver::DeadlineAfterMs(timeoutMs); }

// The commands whose request prints: after a time-out the print may still come out.
bool Prints(const char* method) {
    const std::string m = method;
    return m.rfind("PrintcorePrint", 0) == 0 || m == "PrintcoreCutPaper" || m == "PrintcoreMarkFeed" ||
           m == "PrintcoreTransactionPrint" || m == "PrintcorePageModePrint";
}

void CopyText(const Params& reply, std::string* errorText) {
    if (errorText != nullptr && reply.has_errortext()) *errorText = reply.errortext();
}

// How the client waits for printgate: slices of at most 200 ms; with a test
// clock a quiet look moves the clock to the deadline.
const kov::reqserver::WaitRules kWait{};

int ParseReply(const std::string& bytes, Params& reply, std::string* failure) {
    if (reply.ParseFromString(bytes)) return 0;
    reply.Clear();
    *failure = "the reply from printgate does not parse";
    return UposPrinterZMQClient::kFailure;
}

}  // namespace zmq_client_detail

using namespace zmq_client_detail;

ClientSettings ClientSettings::FromEnvironment() {
    ClientSettings s;
    if (const char* e = std::getenv("PRINTERCTL_ENDPOINT"); e != nullptr && e[0] != 0) s.endpoint = e;
    if (const char* t = std::getenv("PRINTERCTL_REPLY_TIMEOUT_MS"); t != nullptr && t[0] != 0) {
        char* end = nullptr;
        const long long v = std::strtoll(t, &end, 10);
        if (end != nullptr && *end == 0 && v > 0 && v <= 24LL * 3600 * 1000) s.replyTimeoutMs = v;
    }
    return s;
}

std::string ClientSettings::Port() const {
    const std::size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos || colon + 1 >= endpoint.size()) return "5560";
    const std::string port = endpoint.substr(colon + 1);
    for (char c : port) {
        if (c < '0' || c > '9') return "5560";
    }
    return port;
}

UposPrinterZMQClient::UposPrinterZMQClient(ClientSettings settings, std::ostream* console)
    : settings_(std::move(settings)),
      console_(console),
      transport_({"UposPrinterZMQClient", settings_.endpoint, true, kov::com::OutputDebugStringA}, life_, Console()) {
    m_lockZMQ.Create();
}

UposPrinterZMQClient::~UposPrinterZMQClient() {
    transport_.Close(true);
    m_lockZMQ.Close();
}

std::ostream& UposPrinterZMQClient::Console() { return console_ != nullptr ? *console_ : std::cout; }

int UposPrinterZMQClient::lazyConnect() {
    std::string error;
    int number = 0;
    if (transport_.Connect(&error, &number)) return 0;
    Console() << "UposPrinterZMQClient::lazyConnect()" << error << " " << number << std::endl;
    return 1;
}

void UposPrinterZMQClient::closeConnection() {
    m_lockZMQ.Lock();
    transport_.Close(false);
    m_lockZMQ.Unlock();
}

void UposPrinterZMQClient::DropSocket() { transport_.DropSocket(); }

int UposPrinterZMQClient::NoReply(kov::reqserver::Outcome outcome, std::string* failure) {
    DropSocket();  // a REQ socket still waiting for its reply cannot send again
    if (outcome == kov::reqserver::Outcome::kGone) {
        watch_.Gone(failure);
        return kFailure;
    }
    *failure = "no reply from printgate at " + settings_.endpoint + " within the time-out";
    return kTimeout;
}

int UposPrinterZMQClient::SendMsg(Params& request, std::int64_t deadlineNs, Params& reply, std::string* failure) {
    reply.Clear();
    if (lazyConnect() != 0 || !transport_.HasSocket()) {
        *failure = "cannot connect to " + settings_.endpoint;
        return kFailure;
    }
    std::string body;
    if (!request.SerializeToString(&body)) {
        request.Clear();
        *failure = "the request cannot be serialized";
        return kFailure;
    }
    std::string bytes;
    const kov::reqserver::ExchangeResult sent = transport_.Exchange(body, deadlineNs, kWait, bytes);
    if (sent.outcome == kov::reqserver::Outcome::kError) {
        request.Clear();
        DropSocket();
        *failure = "ZeroMQ error: " + sent.error;
        return kFailure;
    }
    if (!sent.sent) {
        request.Clear();
        DropSocket();
        if (sent.outcome == kov::reqserver::Outcome::kGone) {
            watch_.Gone(failure);
            return kFailure;
        }
        *failure = "printgate at " + settings_.endpoint + " did not take the request within " +
                   std::to_string(settings_.replyTimeoutMs) + " ms";
        return kTimeout;
    }
    if (sent.outcome != kov::reqserver::Outcome::kReply) return NoReply(sent.outcome, failure);
    const int rc = ParseReply(bytes, reply, failure);
    if (rc == 0) {
        char line[64];
        std::snprintf(line, sizeof line, "ZMQ::Rev takes:%d ms.\n", static_cast<int>(sent.tookMs));
        kov::com::OutputDebugStringA(line);
    }
    return rc;
}

int UposPrinterZMQClient::RcvMsg(Params& reply, std::int64_t deadlineNs, std::string* failure) {
    std::string bytes;
    const kov::reqserver::Outcome waited = transport_.AwaitReply(deadlineNs, kWait, bytes);
    if (waited != kov::reqserver::Outcome::kReply) {
        transport_.ReportNoReply();
        reply.Clear();
        return NoReply(waited, failure);
    }
    return ParseReply(bytes, reply, failure);
}

int UposPrinterZMQClient::Exchange(const char* method, Params& request, ReplyClass cls, std::int64_t timeoutMs,
                                   Params& reply, std::string* errorText) {
    std::string failure;
    int rc = 0;
    m_lockZMQ.Lock();
    try {
        const std::int64_t deadline = DeadlineNs(timeoutMs);
        // What the connection did since the last request counts: a printgate
        // that is gone is not asked.
        if (transport_.HasSocket()) transport_.DrainMonitor();
        if (watch_.Gone(&failure)) {
            reply.Clear();
            rc = kFailure;
        } else {
            rc = SendMsg(request, deadline, reply, &failure);
        }
        if (rc == 0 && cls == ReplyClass::Examined && reply.ByteSizeLong() == 0) {
            // An empty reply: one more receive, within the same bound. A REQ
            // socket that has its reply refuses it at once (EFSM).
            try {
                std::string late;
                if (transport_.Receive(late)) {
                    if (!reply.ParseFromString(late)) reply.Clear();
                } else {
                    rc = RcvMsg(reply, deadline, &failure);
                }
            } catch (const kov::reqserver::TransportError& e) {
                if (!e.OutOfTurn()) DropSocket();
                rc = kFailure;
                failure = e.OutOfTurn() ? "printgate sent an empty reply" : std::string("ZeroMQ error: ") + e.what();
            }
        }
        if (rc == 0 && cls != ReplyClass::Ignored) {
            if (reply.ByteSizeLong() == 0) {
                rc = kFailure;
                failure = "printgate sent an empty reply";
            } else if (!reply.has_errorcode()) {
                rc = kFailure;
                failure = "the reply from printgate carries no result";
            }
        }
    } catch (const std::exception& e) {
        DropSocket();
        rc = kFailure;
        failure = e.what();
    }
    if (rc == 0) {
        tracesUnanswered_ = false;  // printgate answers again
        SendPendingTraces();
    }
    m_lockZMQ.Unlock();
    if (rc == kTimeout) {
        failure += Prints(method) ? ": the print may still complete, check the receipt before printing it again"
                                  : ": printgate may still carry the request out";
    }
    if (rc != 0) {
        reply.Clear();  // a failed exchange leaves every output untouched
        Console() << "Error in UposPrinterZMQClient::" << method << "(): " << failure << std::endl;
        if (errorText != nullptr) *errorText = failure;
        return rc;
    }
    if (cls == ReplyClass::Ignored) return reply.has_errorcode() ? reply.errorcode() : 0;
    if (cls == ReplyClass::Unchecked) {
        if (errorText != nullptr) *errorText = reply.errortext();
    } else {
        CopyText(reply, errorText);
    }
    return reply.errorcode();
}

// ---- requests -------------------------------------------------------------------
namespace zmq_client_detail {

Params Request(CmdTypePrn cmd) {
    Params p;
    p.set_cmd(cmd);
    return p;
}

void CopyBool(const Params& reply, int index, bool* out) {
    if (out != nullptr && reply.boolparam_size() > index) *out = reply.boolparam(index);
}
void CopyU32(const Params& reply, int index, std::int32_t* out) {
    if (out != nullptr && reply.uint32param_size() > index) *out = static_cast<std::int32_t>(reply.uint32param(index));
}
void CopyI32(const Params& reply, int index, std::int32_t* out) {
    if (out != nullptr && reply.int32param_size() > index) *out = reply.int32param(index);
}
void CopyStr(const Params& reply, int index, std::string* out) {
    if (out != nullptr && reply.strparam_size() > index) *out = reply.strparam(index);
}
std::string Bytes(const char* data, std::size_t length) { return data != nullptr ? std::string(data, length) : std::string(); }
std::uint32_t U32(std::int32_t v) { return static_cast<std::uint32_t>(v); }

std::uint64_t Since(const Params& reply, int rc, int* result) {
    if (result != nullptr) *result = rc;
    return reply.uint64param_size() > 0 ? reply.uint64param(0) : 0;
}

}  // namespace zmq_client_detail

int UposPrinterZMQClient::DeviceRequest(const char* method, int cmd, std::uint32_t handle, ReplyClass cls,
                                        std::string* errorText, const std::function<void(Params&)>& fill,
                                        const std::function<void(const Params&, int)>& take) {
    if (handle == kEndedServiceHandle) {
        const std::string failure =
            "the device was opened on a printgate that has ended: claim it again, or close and open it";
        Console() << "Error in UposPrinterZMQClient::" << method << "(): " << failure << std::endl;
        if (errorText != nullptr) *errorText = failure;
        return kFailure;
    }
    Params req = Request(static_cast<CmdTypePrn>(cmd)), reply;
    req.set_insthdl(handle);
    if (fill) fill(req);
    const std::int64_t timeout =
        cmd == JposprinterZMQ::PrintcoreUpdateFirmware ? settings_.replyTimeoutMs * kFirmwareTimeoutFactor
                                                       : settings_.replyTimeoutMs;
    const int rc = Exchange(method, req, cls, timeout, reply, errorText);
    if (take && reply.ByteSizeLong() > 0) take(reply, rc);  // a failed exchange leaves the outputs alone
    return rc;
}

int UposPrinterZMQClient::ServiceRequest(const char* method, int cmd, const std::function<void(Params&)>& fill,
                                         Params* reply, std::string* errorText) {
    Params req = Request(static_cast<CmdTypePrn>(cmd)), local;
    if (fill) fill(req);
    const ReplyClass cls = cmd == JposprinterZMQ::PrintcoreTrcPut ? ReplyClass::Ignored : ReplyClass::Examined;
    return Exchange(method, req, cls, settings_.replyTimeoutMs, reply != nullptr ? *reply : local, errorText);
}

// Shorthands: a device request of this method's command.
#define KOV_DEVICE(cls, ...) DeviceRequest(__func__, JposprinterZMQ::KOV_CMD, handle, ReplyClass::cls, __VA_ARGS__)

int UposPrinterZMQClient::PrintcoreConfigValueSet(const std::string& section, const std::string& key,
                                                  const std::string& value) {
    return ServiceRequest(__func__, JposprinterZMQ::PrintcoreConfigValueSet, [&](Params& r) {
        r.add_strparam(section);
        r.add_strparam(key);
        r.add_strparam(value);
    });
}

int UposPrinterZMQClient::PrintcoreTrcPut(std::int32_t severity, const std::string& text, std::int32_t sourceId,
                                          std::uint32_t line) {
    Params request = Request(JposprinterZMQ::PrintcoreTrcPut);
    request.add_uint32param(U32(severity));
    request.add_uint32param(U32(sourceId));
    request.add_uint32param(line & 0xFFFF);
    request.add_strparam(text);
    if (!m_lockZMQ.TryLock()) {
        // Another request is under way: the line goes out after it.
        std::lock_guard<std::mutex> guard(pendingLock_);
        if (pendingTraces_.size() >= kPendingTraceLimit) {
            kov::com::OutputDebugStringA(("TrcPut dropped: " + text + "\n").c_str());
        } else {
            pendingTraces_.push_back(request.SerializeAsString());
        }
        return 0;
    }
    int rc = 0;
    try {
        SendPendingTraces();
        rc = SendTrace(request);
    } catch (const std::exception& e) {
        Console() << "Error in UposPrinterZMQClient::PrintcoreTrcPut(): " << e.what() << std::endl;
    }
    m_lockZMQ.Unlock();
    return rc;
}

int UposPrinterZMQClient::SendTrace(Params& request) {
    if (transport_.HasSocket()) transport_.DrainMonitor();
    if (tracesUnanswered_ || watch_.Gone()) {
        // Nobody answers: the line is not waited for.
        const std::string text = request.strparam_size() > 0 ? request.strparam(0) : std::string();
        kov::com::OutputDebugStringA(("TrcPut dropped: " + text + "\n").c_str());
        return 0;
    }
    Params reply;
    std::string failure;
    const std::int64_t bound = std::min<std::int64_t>(kTraceReplyMs, settings_.replyTimeoutMs);
    if (SendMsg(request, DeadlineNs(bound), reply, &failure) != 0) {
        tracesUnanswered_ = true;
        return 0;
    }
    return reply.has_errorcode() ? reply.errorcode() : 0;
}

void UposPrinterZMQClient::SendPendingTraces() {
    for (;;) {
        std::string body;
        {
            std::lock_guard<std::mutex> guard(pendingLock_);
            if (pendingTraces_.empty()) return;
            body = std::move(pendingTraces_.front());
            pendingTraces_.pop_front();
        }
        Params request;
        if (request.ParseFromString(body)) SendTrace(request);
    }
}

int UposPrinterZMQClient::PrintcoreOptionalPreInit(const std::string& configFile) {
    return ServiceRequest(__func__, JposprinterZMQ::PrintcoreOptionalPreInit,
                          [&](Params& r) { r.add_strparam(configFile); });
}

int UposPrinterZMQClient::PrintcoreInit() { return ServiceRequest(__func__, JposprinterZMQ::PrintcoreInit, {}); }
int UposPrinterZMQClient::PrintcoreExit() { return ServiceRequest(__func__, JposprinterZMQ::PrintcoreExit, {}); }

int UposPrinterZMQClient::PrintcoreOpen(const std::string& deviceName, std::uint32_t* handle, std::string* errorText) {
    Params reply;
    const int rc = ServiceRequest(
        __func__, JposprinterZMQ::PrintcoreOpen, [&](Params& r) { r.add_strparam(deviceName); }, &reply, errorText);
    if (handle != nullptr && reply.has_insthdl()) *handle = reply.insthdl();
    return rc;
}

#define KOV_CMD PrintcoreClose
int UposPrinterZMQClient::PrintcoreClose(std::uint32_t handle, std::string* errorText) {
    return KOV_DEVICE(Unchecked, errorText, {}, {});
}
#undef KOV_CMD
#define KOV_CMD PrintcoreClaim
int UposPrinterZMQClient::PrintcoreClaim(std::uint32_t handle, std::int32_t timeoutMs, std::string* errorText) {
    return KOV_DEVICE(Unchecked, errorText, [&](Params& r) { r.add_uint32param(U32(timeoutMs)); }, {});
}
#undef KOV_CMD
#define KOV_CMD PrintcoreReleaseDevice
int UposPrinterZMQClient::PrintcoreReleaseDevice(std::uint32_t handle, std::string* errorText) {
    return KOV_DEVICE(Checked, errorText, {}, {});
}
#undef KOV_CMD
#define KOV_CMD PrintcoreUpdateFirmware
int UposPrinterZMQClient::PrintcoreUpdateFirmware(std::uint32_t handle, const std::string& file,
                                                  std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, [&](Params& r) { r.add_strparam(file); }, {});
}
#undef KOV_CMD
#define KOV_CMD PrintcoreGetRecEmpty
int UposPrinterZMQClient::PrintcoreGetRecEmpty(std::uint32_t handle, bool* paperOut, std::string* errorText,
                                               bool* noLabelFound) {
    return KOV_DEVICE(Examined, errorText, {}, [&](const Params& r, int) {
        CopyBool(r, 0, paperOut);
        CopyBool(r, 1, noLabelFound);
    });
}
#undef KOV_CMD
#define KOV_CMD PrintcoreGetCoverOpen
int UposPrinterZMQClient::PrintcoreGetCoverOpen(std::uint32_t handle, bool* coverOpen, std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, {}, [&](const Params& r, int) { CopyBool(r, 0, coverOpen); });
}
#undef KOV_CMD
#define KOV_CMD PrintcoreGetRecEmptyAndCoverOpen
int UposPrinterZMQClient::PrintcoreGetRecEmptyAndCoverOpen(std::uint32_t handle, bool* paperOut,
                                                           std::string* errorText, bool* noLabelFound,
                                                           bool* coverOpen) {
    return KOV_DEVICE(Examined, errorText, {}, [&](const Params& r, int) {
        CopyBool(r, 0, paperOut);
        CopyBool(r, 1, noLabelFound);
        CopyBool(r, 2, coverOpen);
    });
}
#undef KOV_CMD
#define KOV_CMD PrintcoreGetRecNearEnd
int UposPrinterZMQClient::PrintcoreGetRecNearEnd(std::uint32_t handle, bool* nearEnd, std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, {}, [&](const Params& r, int) { CopyBool(r, 0, nearEnd); });
}
#undef KOV_CMD
#define KOV_CMD PrintcoreSetBitmap
int UposPrinterZMQClient::PrintcoreSetBitmap(std::uint32_t handle, std::int32_t bitmapNumber, const std::string& file,
                                             std::int32_t width, std::int32_t alignment, std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, [&](Params& r) {
        r.add_uint32param(U32(bitmapNumber));
        r.add_uint32param(U32(width));
        r.add_uint32param(U32(alignment));
        r.add_strparam(file);
    }, {});
}
#undef KOV_CMD
#define KOV_CMD PrintcorePrintBitmap
int UposPrinterZMQClient::PrintcorePrintBitmap(std::uint32_t handle, const std::string& file, std::int32_t width,
                                               std::int32_t alignment, std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, [&](Params& r) {
        r.add_strparam(file);
        r.add_uint32param(U32(width));
        r.add_uint32param(U32(alignment));
    }, {});
}
#undef KOV_CMD
#define KOV_CMD PrintcorePrintBarcode
int UposPrinterZMQClient::PrintcorePrintBarcode(std::uint32_t handle, const char* data, std::size_t length,
                                                std::int32_t symbology, std::int32_t height, std::int32_t width,
                                                std::int32_t alignment, std::int32_t textPosition, std::int32_t*,
                                                std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, [&](Params& r) {
        r.set_buffer(Bytes(data, length));
        for (std::int32_t v : {symbology, height, width, alignment, textPosition}) r.add_uint32param(U32(v));
    }, {});
}
#undef KOV_CMD
#define KOV_CMD PrintcoreValidateEscString
std::int16_t UposPrinterZMQClient::PrintcoreValidateEscString(std::uint32_t handle, const char* data,
                                                              std::size_t length, std::string* errorText) {
    std::int16_t valid = -1;  // no reply obtained; the reply's code is not passed on
    KOV_DEVICE(Examined, errorText, [&](Params& r) { r.set_buffer(Bytes(data, length)); },
               [&](const Params& r, int) { valid = r.boolparam_size() > 0 && r.boolparam(0) ? 1 : 0; });
    return valid;
}
#undef KOV_CMD
#define KOV_CMD PrintcoreSetLogo
int UposPrinterZMQClient::PrintcoreSetLogo(std::uint32_t handle, std::int32_t location, const char* data,
                                           std::size_t length, std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, [&](Params& r) {
        r.add_uint32param(U32(location));
        r.set_buffer(Bytes(data, length));
    }, {});
}
#undef KOV_CMD
#define KOV_CMD PrintcorePrintNormal
int UposPrinterZMQClient::PrintcorePrintNormal(std::uint32_t handle, const char* data, std::size_t length,
                                               std::int32_t* extended, std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, [&](Params& r) { r.set_buffer(Bytes(data, length)); },
                      [&](const Params& r, int) { CopyI32(r, 0, extended); });
}
#undef KOV_CMD
#define KOV_CMD PrintcoreCheckHealth
int UposPrinterZMQClient::PrintcoreCheckHealth(std::uint32_t handle, std::int32_t level, bool* result,
                                               std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, [&](Params& r) { r.add_uint32param(U32(level)); },
                      [&](const Params& r, int rc) {
                          if (result != nullptr) *result = rc == 0 && r.boolparam_size() > 0 && r.boolparam(0);
                      });
}
#undef KOV_CMD
#define KOV_CMD PrintcoreCompareFirmwareVersion
int UposPrinterZMQClient::PrintcoreCompareFirmwareVersion(std::uint32_t handle, const std::string& file,
                                                          std::uint8_t* result, std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, [&](Params& r) { r.add_strparam(file); }, [&](const Params& r, int) {
        if (result != nullptr && r.uint32param_size() > 0) *result = static_cast<std::uint8_t>(r.uint32param(0));
    });
}
#undef KOV_CMD
#define KOV_CMD PrintcoreDirectIO
int UposPrinterZMQClient::PrintcoreDirectIO(std::uint32_t handle, std::int32_t command, std::int32_t* data,
                                            std::string* text, std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, [&](Params& r) {
        r.add_uint32param(U32(command));
        r.add_uint32param(U32(data != nullptr ? *data : 0));
        r.add_strparam(text != nullptr ? *text : std::string());
    }, [&](const Params& r, int) {
        CopyStr(r, 0, text);
        CopyU32(r, 0, data);
    });
}
#undef KOV_CMD
#define KOV_CMD PrintcorePageModePrint
int UposPrinterZMQClient::PrintcorePageModePrint(std::uint32_t handle, std::int32_t control, std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, [&](Params& r) { r.add_int32param(control); }, {});
}
#undef KOV_CMD
#define KOV_CMD PrintcoreGetFontTypefaceList
int UposPrinterZMQClient::PrintcoreGetFontTypefaceList(std::uint32_t handle, std::string* list,
                                                       std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, {}, [&](const Params& r, int) { CopyStr(r, 0, list); });
}
#undef KOV_CMD
#define KOV_CMD PrintcoreTest
int UposPrinterZMQClient::PrintcoreTest(std::uint32_t handle, const std::string& name) {
    return KOV_DEVICE(Examined, nullptr, [&](Params& r) { r.add_strparam(name); }, {});
}
#undef KOV_CMD
#define KOV_CMD PrintcoreClearPrintArea
int UposPrinterZMQClient::PrintcoreClearPrintArea(std::uint32_t handle, std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, {}, {});
}
#undef KOV_CMD
#define KOV_CMD PrintcoreGetDeviceEnabled
int UposPrinterZMQClient::PrintcoreGetDeviceEnabled(std::uint32_t handle, bool* enabled, std::string* errorText) {
    return KOV_DEVICE(Checked, errorText, {}, [&](const Params& r, int) { CopyBool(r, 0, enabled); });
}
#undef KOV_CMD
#define KOV_CMD PrintcoreSetDeviceEnabled
int UposPrinterZMQClient::PrintcoreSetDeviceEnabled(std::uint32_t handle, bool enable, std::string* errorText) {
    return KOV_DEVICE(Checked, errorText, [&](Params& r) { r.add_boolparam(enable); }, {});
}
#undef KOV_CMD
#define KOV_CMD PrintcoreGetState
int UposPrinterZMQClient::PrintcoreGetState(std::uint32_t handle, std::int32_t* state, std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, {}, [&](const Params& r, int rc) {
        if (state != nullptr) *state = rc == 0 && r.uint32param_size() > 0 ? static_cast<std::int32_t>(r.uint32param(0)) : 0;
    });
}
#undef KOV_CMD
#define KOV_CMD PrintcoreGetCheckHealthText
int UposPrinterZMQClient::PrintcoreGetCheckHealthText(std::uint32_t handle, std::string* text,
                                                      std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, {}, [&](const Params& r, int) { CopyStr(r, 0, text); });
}
#undef KOV_CMD
#define KOV_CMD PrintcoreTransactionPrint
int UposPrinterZMQClient::PrintcoreTransactionPrint(std::uint32_t handle, std::int32_t control,
                                                    std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, [&](Params& r) { r.add_uint32param(U32(control)); }, {});
}
#undef KOV_CMD
#define KOV_CMD PrintcoreGetRecLineChars
int UposPrinterZMQClient::PrintcoreGetRecLineChars(std::uint32_t handle, std::int32_t* chars, std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, {}, [&](const Params& r, int) { CopyU32(r, 0, chars); });
}
#undef KOV_CMD
#define KOV_CMD PrintcoreSetRecLineChars
int UposPrinterZMQClient::PrintcoreSetRecLineChars(std::uint32_t handle, std::int32_t chars, std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, [&](Params& r) { r.add_uint32param(U32(chars)); }, {});
}
#undef KOV_CMD
#define KOV_CMD PrintcoreGetRecLineCharsList
int UposPrinterZMQClient::PrintcoreGetRecLineCharsList(std::uint32_t handle, std::string* list,
                                                       std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, {}, [&](const Params& r, int) { CopyStr(r, 0, list); });
}
#undef KOV_CMD
#define KOV_CMD PrintcoreGetClaimed
int UposPrinterZMQClient::PrintcoreGetClaimed(std::uint32_t handle, bool* claimed, std::string* errorText) {
    return KOV_DEVICE(Checked, errorText, {}, [&](const Params& r, int) { CopyBool(r, 0, claimed); });
}
#undef KOV_CMD
#define KOV_CMD PrintcoreGetRecLinesToPaperCut
int UposPrinterZMQClient::PrintcoreGetRecLinesToPaperCut(std::uint32_t handle, std::int32_t* lines,
                                                         std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, {}, [&](const Params& r, int) { CopyU32(r, 0, lines); });
}
#undef KOV_CMD
#define KOV_CMD PrintcoreGetPageModeVerticalPosition
int UposPrinterZMQClient::PrintcoreGetPageModeVerticalPosition(std::uint32_t handle, std::int32_t* position,
                                                               std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, {}, [&](const Params& r, int) { CopyI32(r, 0, position); });
}
#undef KOV_CMD
#define KOV_CMD PrintcoreSetPageModeVerticalPosition
int UposPrinterZMQClient::PrintcoreSetPageModeVerticalPosition(std::uint32_t handle, std::int32_t position,
                                                               std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, [&](Params& r) { r.add_int32param(position); }, {});
}
#undef KOV_CMD
#define KOV_CMD PrintcoreAsyncMode
int UposPrinterZMQClient::PrintcoreAsyncMode(std::uint32_t handle, bool* mode, std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, [&](Params& r) { r.add_boolparam(mode != nullptr && *mode); },
                      [&](const Params& r, int) { CopyBool(r, 0, mode); });
}
#undef KOV_CMD

std::uint64_t UposPrinterZMQClient::PrintcoreGetMsSinceBoot(int* result, std::string* errorText) {
    Params reply;
    const int rc = ServiceRequest(__func__, JposprinterZMQ::PrintcoreGetMsSinceBoot, {}, &reply, errorText);
    return Since(reply, rc, result);
}

std::uint64_t UposPrinterZMQClient::PrintcoreGetNsSinceBoot(int* result, std::string* errorText) {
    Params reply;
    const int rc = ServiceRequest(__func__, JposprinterZMQ::PrintcoreGetNsSinceBoot, {}, &reply, errorText);
    return Since(reply, rc, result);
}

#define KOV_CMD PrintcoreMarkFeed
int UposPrinterZMQClient::PrintcoreMarkFeed(std::uint32_t handle, std::int32_t type, std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, [&](Params& r) { r.add_uint32param(U32(type)); }, {});
}
#undef KOV_CMD
#define KOV_CMD PrintcoreGetPhysicalDeviceDescription
int UposPrinterZMQClient::PrintcoreGetPhysicalDeviceDescription(std::uint32_t handle, std::string* text,
                                                                std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, {}, [&](const Params& r, int) { CopyStr(r, 0, text); });
}
#undef KOV_CMD
#define KOV_CMD PrintcorePrintMemoryBitmap
int UposPrinterZMQClient::PrintcorePrintMemoryBitmap(std::uint32_t handle, const char* data, std::uint32_t size,
                                                     std::int32_t type, std::int32_t width, std::int32_t alignment,
                                                     std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, [&](Params& r) {
        r.set_buffer(Bytes(data, size));
        r.add_uint32param(data != nullptr ? size : 0);
        r.add_uint32param(U32(type));
        r.add_uint32param(U32(width));
        r.add_uint32param(U32(alignment));
    }, {});
}
#undef KOV_CMD
#define KOV_CMD PrintcoreCutPaper
int UposPrinterZMQClient::PrintcoreCutPaper(std::uint32_t handle, std::int32_t percentage, std::string* errorText) {
    return KOV_DEVICE(Examined, errorText, [&](Params& r) { r.add_uint32param(U32(percentage)); }, {});
}
#undef KOV_CMD

#undef KOV_DEVICE


UposPrinterZMQClient& PrinterClient() {
    // Never destroyed: the service objects' threads may still use it while the process ends.
    static UposPrinterZMQClient* client = new UposPrinterZMQClient();
    return *client;
}

}  // namespace printerctl
