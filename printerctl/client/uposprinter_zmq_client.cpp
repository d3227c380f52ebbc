// The printer protocol client.
#include "printerctl/client/uposprinter_zmq_client.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <zmq.hpp>

#include "platform/clock/clock.h"
#include "platform/com/debug_output.h"
#include "printerctl/common/connection_monitor.h"
#include "printgate/uposprinter.pb.h"

namespace printerctl {

using JposprinterZMQ::CmdTypePrn;
using JposprinterZMQ::Params;

namespace zmq_client_detail {

// Sockets made by this process, for the identity "UPOS1-<pid>-<n>".
std::atomic<std::uint32_t> g_socketsMade{0};

std::int64_t DeadlineNs(std::int64_t timeoutMs) { return kov::ClockGet().MonotonicNs() + timeoutMs * 1'000'000; }

// The commands whose request prints: after a time-out the print may still come out.
bool Prints(const char* method) {
    const std::string m = method;
    return m.rfind("PrintcorePrint", 0) == 0 || m == "PrintcoreCutPaper" || m == "PrintcoreMarkFeed" ||
           m == "PrintcoreTransactionPrint" || m == "PrintcorePageModePrint";
}

void CopyText(const Params& reply, std::string* errorText) {
    if (errorText != nullptr && reply.has_errortext()) *errorText = reply.errortext();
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
    : settings_(std::move(settings)), console_(console), monitor_(std::make_unique<ConnectionMonitor>()) {
    m_lockZMQ.Create();
}

UposPrinterZMQClient::~UposPrinterZMQClient() {
    monitor_->Detach(socket_.get());
    if (socket_) {
        try {
            socket_->disconnect(settings_.endpoint);
        } catch (const zmq::error_t& e) {
            Console() << "UposPrinterZMQClient::~UposPrinterZMQClient() Error closing the socket " << e.what()
                      << " errno: " << e.num() << std::endl;
        }
    }
    socket_.reset();
    context_.reset();
    m_lockZMQ.Close();
}

std::ostream& UposPrinterZMQClient::Console() { return console_ != nullptr ? *console_ : std::cout; }

int UposPrinterZMQClient::lazyConnect() {
    try {
        if (!context_) {
            context_ = std::make_unique<zmq::context_t>(1, 1023);
            Console() << "UposPrinterZMQClient:: Context created." << std::endl;
        }
        if (socket_) return 0;
        socket_ = std::make_unique<zmq::socket_t>(*context_, zmq::socket_type::req);
        Console() << "UposPrinterZMQClient::lazyConnect() connection string: " << settings_.endpoint << std::endl;
        socket_->set(zmq::sockopt::linger, 0);
        const std::string identity =
            "UPOS1-" + std::to_string(getpid()) + "-" + std::to_string(g_socketsMade.fetch_add(1) + 1);
        socket_->set(zmq::sockopt::routing_id, identity);
        monitor_->Attach(*context_, *socket_, watch_);
        socket_->connect(settings_.endpoint);
        Console() << "UposPrinterZMQClient::lazyConnect() context/socket " << (context_ ? 1 : 0) << "/"
                  << (socket_ ? 1 : 0) << std::endl;
        return 0;
    } catch (const zmq::error_t& e) {
        Console() << "UposPrinterZMQClient::lazyConnect()" << e.what() << " " << e.num() << std::endl;
        DropSocket();  // a half-made socket is not used
        return 1;
    }
}

void UposPrinterZMQClient::closeConnection() {
    m_lockZMQ.Lock();
    DropSocket();
    context_.reset();
    m_lockZMQ.Unlock();
}

void UposPrinterZMQClient::DropSocket() {
    monitor_->Detach(socket_.get());
    socket_.reset();
}

UposPrinterZMQClient::Wait UposPrinterZMQClient::WaitFor(short events, std::int64_t deadlineNs) {
    kov::Clock& clock = kov::ClockGet();
    for (;;) {
        if (watch_.Gone()) return Wait::Gone;
        const std::int64_t left = deadlineNs - clock.MonotonicNs();
        if (left <= 0) return Wait::TimedOut;
        // Slices short enough that a watch without a pidfd still notices a death soon.
        const std::int64_t sliceMs = clock.IsSystem() ? std::min<std::int64_t>((left + 999'999) / 1'000'000, 200) : 2;
        // The socket, its monitor and the pidfd of the started printgate.
        zmq::pollitem_t items[3] = {{socket_->handle(), 0, events, 0}, {monitor_->Handle(), 0, ZMQ_POLLIN, 0},
                                    {nullptr, watch_.PidFd(), ZMQ_POLLIN, 0}};
        int count = 1;
        if (items[1].socket != nullptr) ++count;
        if (count == 2 && items[2].fd >= 0) ++count;
        zmq::poll(items, count, std::chrono::milliseconds(sliceMs));
        if (count > 1 && (items[1].revents & ZMQ_POLLIN) != 0) monitor_->Drain(watch_, settings_.endpoint);
        if ((items[0].revents & events) != 0) return Wait::Ready;
        const bool other = (count > 1 && items[1].revents != 0) || (count > 2 && items[2].revents != 0);
        if (!clock.IsSystem() && !other) {
            const std::int64_t rest = deadlineNs - clock.MonotonicNs();
            if (rest > 0) clock.SleepNs(rest);
        }
    }
}

int UposPrinterZMQClient::SendMsg(Params& request, std::int64_t deadlineNs, Params& reply, std::string* failure) {
    reply.Clear();
    if (lazyConnect() != 0 || !socket_) {
        *failure = "cannot connect to " + settings_.endpoint;
        return kFailure;
    }
    std::string body;
    if (!request.SerializeToString(&body)) {
        request.Clear();
        *failure = "the request cannot be serialized";
        return kFailure;
    }
    try {
        zmq::message_t out(body.data(), body.size());
        if (!socket_->send(out, zmq::send_flags::dontwait)) {
            const Wait w = WaitFor(ZMQ_POLLOUT, deadlineNs);
            if (w != Wait::Ready || !socket_->send(out, zmq::send_flags::dontwait)) {
                Console() << "Error in UposPrinterZMQClient::sndMsg()" << std::endl;
                kov::com::OutputDebugStringA("ZMQ::Send ret != 0.\n");
                request.Clear();
                DropSocket();
                if (w == Wait::Gone) {
                    watch_.Gone(failure);
                    return kFailure;
                }
                *failure = "printgate at " + settings_.endpoint + " did not take the request within " +
                           std::to_string(settings_.replyTimeoutMs) + " ms";
                return kTimeout;
            }
        }
        const std::int64_t sent = kov::ClockMonotonicMs();
        const int rc = RcvMsg(reply, deadlineNs, failure);
        if (rc == 0) {
            char line[64];
            std::snprintf(line, sizeof line, "ZMQ::Rev takes:%d ms.\n", static_cast<int>(kov::ClockMonotonicMs() - sent));
            kov::com::OutputDebugStringA(line);
        }
        return rc;
    } catch (const zmq::error_t& e) {
        Console() << "Error in UposPrinterZMQClient::sendMsg(): " << e.what() << " errno: " << e.num() << std::endl;
        request.Clear();
        reply.Clear();
        DropSocket();
        *failure = std::string("ZeroMQ error: ") + e.what();
        return kFailure;
    }
}

int UposPrinterZMQClient::RcvMsg(Params& reply, std::int64_t deadlineNs, std::string* failure) {
    const Wait w = WaitFor(ZMQ_POLLIN, deadlineNs);
    if (w != Wait::Ready) {
        Console() << "Error in UposPrinterZMQClient::rcvMsg()" << std::endl;
        kov::com::OutputDebugStringA("ZMQ::Receive ret with error.\n");
        reply.Clear();
        DropSocket();  // a REQ socket still waiting for its reply cannot send again
        if (w == Wait::Gone) {
            watch_.Gone(failure);
            return kFailure;
        }
        *failure = "no reply from printgate at " + settings_.endpoint + " within the time-out";
        return kTimeout;
    }
    zmq::message_t in;
    if (!socket_->recv(in, zmq::recv_flags::dontwait)) {
        Console() << "Error in UposPrinterZMQClient::rcvMsg()" << std::endl;
        kov::com::OutputDebugStringA("ZMQ::Receive ret with error.\n");
        DropSocket();
        *failure = "the reply from printgate could not be received";
        return kFailure;
    }
    if (!reply.ParseFromArray(in.data(), static_cast<int>(in.size()))) {
        reply.Clear();
        *failure = "the reply from printgate does not parse";
        return kFailure;
    }
    return 0;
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
        if (socket_) monitor_->Drain(watch_, settings_.endpoint);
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
                zmq::message_t late;
                if (socket_->recv(late, zmq::recv_flags::dontwait)) {
                    if (!reply.ParseFromArray(late.data(), static_cast<int>(late.size()))) reply.Clear();
                } else {
                    rc = RcvMsg(reply, deadline, &failure);
                }
            } catch (const zmq::error_t& e) {
                if (e.num() != EFSM) DropSocket();
                rc = kFailure;
                failure = e.num() == EFSM ? "printgate sent an empty reply" : std::string("ZeroMQ error: ") + e.what();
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
    if (socket_) monitor_->Drain(watch_, settings_.endpoint);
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
