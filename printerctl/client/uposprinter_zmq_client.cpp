// The printer protocol client.
#include "printerctl/client/uposprinter_zmq_client.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <tuple>
#include <type_traits>
#include <utility>

#include "oposkit/debug_stream.h"
#include "platform/clock/clock.h"
#include "platform/com/debug_output.h"
#include "printgate/protocol/printer_slots.h"
#include "printgate/protocol/uposprinter.pb.h"

namespace printerctl {

using JposprinterZMQ::CmdTypePrn;
using JposprinterZMQ::Params;

namespace zmq_client_detail {

// An absolute deadline instead of a duration lets the steps of one exchange share a single bound:
// the send, the wait for the reply and a second receive all count down to the same moment.
std::int64_t DeadlineNs(std::int64_t timeoutMs) { return kov::reqserver::DeadlineAfterMs(timeoutMs); }

// The commands whose request prints: after a time-out the print may still come out.
bool Prints(const char* method) {
    // The name comes from __func__ of the calling method, so renaming a method can change the
    // warning it gets after a time-out. PrintcorePrintMemoryBitmap matches by its prefix;
    // PrintcoreTransactionPrint does not begin that way and has to be named.
    const std::string m = method;
    return m.rfind("PrintcorePrint", 0) == 0 || m == "PrintcoreCutPaper" || m == "PrintcoreMarkFeed" ||
           m == "PrintcoreTransactionPrint" || m == "PrintcorePageModePrint";
}

// A reply without an error text leaves the caller's string as it was.
void CopyText(const Params& reply, std::string* errorText) {
    if (errorText != nullptr && reply.has_errortext()) *errorText = reply.errortext();
}

// How the client waits for printgate: slices of at most 200 ms; with a test
// clock a quiet look moves the clock to the deadline.
const kov::reqserver::WaitRules kWait{};

// Returns 0 or kFailure. A parse that stops halfway can leave fields set, so the reply is cleared;
// callers take an empty reply as a sign that there is nothing to copy. The failure pointer must
// not be null.
int ParseReply(const std::string& bytes, Params& reply, std::string* failure) {
    if (reply.ParseFromString(bytes)) return 0;
    reply.Clear();
    *failure = "the reply from printgate does not parse";
    return UposPrinterZMQClient::kFailure;
}

}  // namespace zmq_client_detail

using namespace zmq_client_detail;

// A variable that is unset, empty or unusable leaves the default of its setting in place.
ClientSettings ClientSettings::FromEnvironment() {
    ClientSettings s;
    if (const char* e = std::getenv("PRINTERCTL_ENDPOINT"); e != nullptr && e[0] != 0) s.endpoint = e;
    if (const char* t = std::getenv("PRINTERCTL_REPLY_TIMEOUT_MS"); t != nullptr && t[0] != 0) {
        char* end = nullptr;
        const long long v = std::strtoll(t, &end, 10);
        // The whole text must be a decimal number from 1 to 86400000 (24 hours). "5000" is taken;
        // "5s" stops at the s and "0" is too small, so both are ignored. A number too big for
        // strtoll comes back as its largest value and fails the upper limit.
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

// Members are initialized in the order the class declares them, so settings_ and console_ must
// stand before transport_: its initializer reads settings_.endpoint and, through Console(),
// console_.
UposPrinterZMQClient::UposPrinterZMQClient(ClientSettings settings, std::ostream* console)
    : settings_(std::move(settings)),
      console_(console),
      transport_({"UposPrinterZMQClient", settings_.endpoint, true, kov::com::OutputDebugStringA}, life_, Console()) {
    m_lockZMQ.Create();
}

// Does not take m_lockZMQ, so no request may still be running on another thread. The transport is
// closed while the lock object still exists.
UposPrinterZMQClient::~UposPrinterZMQClient() {
    transport_.Close(true);
    m_lockZMQ.Close();
}

std::ostream& UposPrinterZMQClient::Console() { return console_ != nullptr ? *console_ : debugConsole_; }

// Copies the text under a lock of its own, so a caller need not wait for a request that holds
// m_lockZMQ. A later success does not clear the text in Exchange.
std::string UposPrinterZMQClient::LastFailure() const {
    std::lock_guard<std::mutex> guard(lastFailureLock_);
    return lastFailure_;
}

// With a console given, consoleLock_ keeps the lines of different threads from mixing; without one
// the line goes to the debug output.
void UposPrinterZMQClient::Print(const std::string& line) {
    if (console_ == nullptr) {
        oposkit::DebugLine(line);
        return;
    }
    std::lock_guard<std::mutex> guard(consoleLock_);
    *console_ << line << std::endl;
}

// Returns 0 when connected and 1 when not. SendMsg calls it before each request, so the first
// request after a DropSocket gets its new socket here.
int UposPrinterZMQClient::lazyConnect() {
    std::string error;
    int number = 0;
    if (transport_.Connect(&error, &number)) return 0;
    Print("UposPrinterZMQClient::lazyConnect()" + error + " " + std::to_string(number));
    return 1;
}

// Taking the lock makes the close wait until an exchange under way on another thread has finished
// with the socket.
void UposPrinterZMQClient::closeConnection() {
    m_lockZMQ.Lock();
    transport_.Close(false);
    m_lockZMQ.Unlock();
}

void UposPrinterZMQClient::DropSocket() { transport_.DropSocket(); }

// Tells a printgate that is gone (kFailure) from one that is merely silent (kTimeout). Exchange
// relies on the difference: after kTimeout it warns that the request may still be carried out.
int UposPrinterZMQClient::NoReply(kov::reqserver::Outcome outcome, std::string* failure) {
    DropSocket();  // a REQ socket still waiting for its reply cannot send again
    if (outcome == kov::reqserver::Outcome::kGone) {
        watch_.Gone(failure);
        return kFailure;
    }
    *failure = "no reply from printgate at " + settings_.endpoint + " within the time-out";
    return kTimeout;
}

// Sends one request and parses its reply; returns 0, or a code with the reason in failure. The
// caller must hold m_lockZMQ, since the socket is shared. A zero return means only that a reply
// was parsed: its content, even an empty one, is for the caller to judge.
int UposPrinterZMQClient::SendMsg(Params& request, std::int64_t deadlineNs, Params& reply, std::string* failure) {
    reply.Clear();
    if (lazyConnect() != 0 || !transport_.HasSocket()) {
        *failure = "cannot connect to " + settings_.endpoint;
        return kFailure;
    }
    std::string body;
    // Nothing has gone out at this point, so the socket is still in turn for the next request and
    // is kept.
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
    // The wait ended before the request went out, which is reported apart from a request that was
    // sent and then not answered.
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

// Waits for a message without sending anything first; Exchange uses it after an empty reply. The
// deadline is the one the request began with, so the extra wait does not lengthen the whole
// exchange.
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

// Carries one request from taking the lock to the result. The return value is either the client's
// own kFailure or kTimeout, or the error code in printgate's reply. After a failure of the
// client's own the reply is empty, and that is how callers tell the two apart.
int UposPrinterZMQClient::Exchange(const char* method, Params& request, ReplyClass cls, std::int64_t timeoutMs,
                                   Params& reply, std::string* errorText) {
    std::string failure;
    int rc = 0;
    m_lockZMQ.Lock();
    try {
        // The deadline is set after the lock is taken, so time spent waiting behind another
        // thread's request does not use up this one's time-out.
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
        // A message of zero bytes parses without error into an empty Params, so rc is 0 here and
        // the size has to be checked.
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
                // Out of turn means the REQ socket has already had its reply and is ready for the
                // next send, so it can stay. After another error its state is unknown and it is
                // dropped.
                if (!e.OutOfTurn()) DropSocket();
                rc = kFailure;
                failure = e.OutOfTurn() ? "printgate sent an empty reply" : std::string("ZeroMQ error: ") + e.what();
            }
        }
        // Examined and Unchecked replies must both carry an error code; they differ in the second
        // receive above and in how the error text is copied below. An Ignored reply may lack
        // everything.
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
        // The exception must end here, because m_lockZMQ is released by a plain call below and not
        // by a guard. The socket may be in the middle of an exchange, so it is dropped.
        DropSocket();
        rc = kFailure;
        failure = e.what();
    }
    if (rc == 0) {
        tracesUnanswered_ = false;  // printgate answers again
        // Trace lines queued while this request held the lock go out now, before another thread
        // can take it.
        SendPendingTraces();
    }
    m_lockZMQ.Unlock();
    if (rc == kTimeout) {
        failure += Prints(method) ? ": the print may still complete, check the receipt before printing it again"
                                  : ": printgate may still carry the request out";
    }
    if (rc != 0) {
        reply.Clear();  // a failed exchange leaves every output untouched
        Print(std::string("Error in UposPrinterZMQClient::") + method + "(): " + failure);
        {
            std::lock_guard<std::mutex> guard(lastFailureLock_);
            lastFailure_ = failure;
        }
        if (errorText != nullptr) *errorText = failure;
        return rc;
    }
    if (cls == ReplyClass::Ignored) return reply.has_errorcode() ? reply.errorcode() : 0;
    // Unchecked overwrites the caller's text even when the reply has none; Examined then leaves it
    // alone.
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

// The length decides, not a terminating zero, so binary data with zero bytes inside survives. A
// null pointer gives an empty string whatever the length.
std::string Bytes(const char* data, std::size_t length) { return data != nullptr ? std::string(data, length) : std::string(); }
// Carries a signed value in an unsigned field without losing bits: -1 travels as 4294967295.
std::uint32_t U32(std::int32_t v) { return static_cast<std::uint32_t>(v); }

// Returns 0 when the reply has no value; result lets the caller tell that from a real 0.
std::uint64_t Since(const Params& reply, int rc, int* result) {
    if (result != nullptr) *result = rc;
    return reply.uint64param_size() > 0 ? reply.uint64param(0) : 0;
}

}  // namespace zmq_client_detail

int UposPrinterZMQClient::DeviceRequest(const char* method, int cmd, std::uint32_t handle, ReplyClass cls,
                                        std::string* errorText, const std::function<void(Params&)>& fill,
                                        const std::function<void(const Params&, int)>& take) {
    // Refused before anything is sent: this handle value marks a device whose printgate has ended,
    // and a new one would not know it.
    if (handle == kEndedServiceHandle) {
        const std::string failure =
            "the device was opened on a printgate that has ended: claim it again, or close and open it";
        Print(std::string("Error in UposPrinterZMQClient::") + method + "(): " + failure);
        if (errorText != nullptr) *errorText = failure;
        return kFailure;
    }
    Params req = Request(static_cast<CmdTypePrn>(cmd)), reply;
    req.set_insthdl(handle);
    if (fill) fill(req);
    // The firmware update alone gets a longer bound, the normal time-out times
    // kFirmwareTimeoutFactor.
    const std::int64_t timeout =
        cmd == JposprinterZMQ::PrintcoreUpdateFirmware ? settings_.replyTimeoutMs * kFirmwareTimeoutFactor
                                                       : settings_.replyTimeoutMs;
    const int rc = Exchange(method, req, cls, timeout, reply, errorText);
    if (take && reply.ByteSizeLong() > 0) take(reply, rc);  // a failed exchange leaves the outputs alone
    return rc;
}

// For commands without a device handle. The reply pointer may be null when the caller needs only
// the result code.
int UposPrinterZMQClient::ServiceRequest(const char* method, int cmd, const std::function<void(Params&)>& fill,
                                         Params* reply, std::string* errorText) {
    Params req = Request(static_cast<CmdTypePrn>(cmd)), local;
    if (fill) fill(req);
    // The reply class is chosen from the command here; the one handed to TableRequest goes to
    // DeviceRequest only.
    const ReplyClass cls = cmd == JposprinterZMQ::PrintcoreTrcPut ? ReplyClass::Ignored : ReplyClass::Examined;
    return Exchange(method, req, cls, settings_.replyTimeoutMs, reply != nullptr ? *reply : local, errorText);
}

namespace zmq_client_detail {

// What the slots of one request share: the handle of a device request, the
// caller's error text and the data pointer whose length follows.
struct TableCall {
    // Set by a slot whose field is InstHdl; TableRequest then sends through DeviceRequest instead
    // of ServiceRequest.
    bool device = false;
    std::uint32_t handle = 0;
    std::string* errorText = nullptr;
    const char* data = nullptr;
};
struct NoArgument {};

// The client's side of a slot of the table (printgate/protocol/printer_slots.h),
// bound to its argument of the method (A, a reference; NoArgument for a slot
// that takes none): what it notes for the request (Prepare), adds to it
// (Fill) and copies from a reply that arrived (Take). An output is copied
// only when the reply carries its element.
namespace caller = printer_slots::caller;
using printer_slots::NoField;

template <class S, class A>
struct Bound {
    using Value = std::remove_cv_t<std::remove_reference_t<A>>;
    using In = typename S::In;
    using Out = typename S::Out;
    using Form = typename S::CallerForm;

    // Runs over all slots before the first Fill, so a Length slot finds the data pointer wherever
    // the Data slot stands in the list.
    void Prepare(TableCall& c) const {
        if constexpr (std::is_same_v<Form, caller::ErrorText>) {
            c.errorText = value;
        } else if constexpr (std::is_same_v<Form, caller::Data>) {
            c.data = value;
        } else if constexpr (std::is_same_v<In, printer_slots::field::InstHdl>) {
            c.device = true;
            c.handle = value;
        }
    }
    void Fill(const TableCall& c, Params& r) const {
        // Pointer and length become one field, written by the Length slot; the Data slot adds
        // nothing itself. The handle is left out below because DeviceRequest sets it.
        if constexpr (std::is_same_v<Form, caller::Length>) {
            In::Put(r, Bytes(c.data, value));
        } else if constexpr (std::is_same_v<Form, caller::Argument> && !std::is_same_v<In, NoField> &&
                             !std::is_same_v<In, printer_slots::field::InstHdl>) {
            using Wire = typename In::Wire;
            // A null pointer still puts a default value into the request instead of skipping the
            // field.
            if constexpr (std::is_pointer_v<Value>) {
                In::Put(r, value != nullptr ? static_cast<Wire>(*value) : Wire{});
            } else {
                In::Put(r, static_cast<Wire>(value));
            }
        }
    }
    // An Out field is taken through a pointer argument only.
    void Take(const Params& r, int rc) const {
        if constexpr (!std::is_same_v<Out, NoField> && std::is_pointer_v<Value>) {
            if (value == nullptr) return;
            // Such an output is reset first and filled only when rc is 0: with rc 5 an integer
            // ends as 0 even if the reply carries a value. Other outputs are copied whatever the
            // code. After a failed exchange Take is not called, so not even the reset happens.
            if constexpr (S::kSuccessOnly) {
                *value = {};
                if (rc != 0) return;
            }
            if (Out::Has(r)) *value = static_cast<std::remove_pointer_t<Value>>(Out::Get(r));
        }
    }

    // A reference into the arguments of TableRequest, so a Bound must not outlive that call.
    A value;
};

template <class S>
constexpr std::size_t kArgumentsOf = std::is_same_v<typename S::CallerForm, caller::Nothing> ? 0 : 1;

// The position of each slot's argument among the method's arguments.
template <class... Slots>
constexpr std::array<std::size_t, sizeof...(Slots) + 1> ArgumentOffsets() {
    // Slots that take 1, 0 and 1 arguments give {0, 1, 1, 2}: the second slot takes none, so the
    // third shares its offset, and the extra last element is the total that MakeSlots checks.
    std::array<std::size_t, sizeof...(Slots) + 1> offsets{};
    std::size_t i = 0, next = 0;
    ((offsets[i++] = next, next += kArgumentsOf<Slots>), ...);
    offsets[i] = next;
    return offsets;
}
// The last parameter picks the version. A slot without an argument must not touch the tuple: at
// the end of the list its offset equals the tuple's size, and std::get would not compile.
template <class S, std::size_t Offset, class Arguments, bool = (kArgumentsOf<S> == 0)>
struct BoundAt {
    static Bound<S, NoArgument> Make(Arguments&) { return {NoArgument{}}; }
};
template <class S, std::size_t Offset, class Arguments>
struct BoundAt<S, Offset, Arguments, false> {
    static Bound<S, std::tuple_element_t<Offset, Arguments>> Make(Arguments& arguments) {
        return {std::get<Offset>(arguments)};
    }
};
// The first parameter only lets the slot types be deduced; a null pointer is passed and it is not
// read.
template <class... Slots, class Arguments, std::size_t... I>
auto MakeSlots(std::tuple<Slots...>*, Arguments& arguments, std::index_sequence<I...>) {
    constexpr auto offsets = ArgumentOffsets<Slots...>();
    static_assert(offsets[sizeof...(Slots)] == std::tuple_size_v<Arguments>,
                  "the table's slots take the method's arguments one by one");
    return std::make_tuple(BoundAt<Slots, offsets[I], Arguments>::Make(arguments)...);
}

}  // namespace zmq_client_detail

// Binds each slot to its argument, lets Prepare collect the handle, error text and data pointer,
// then sends. Fill and take refer to locals of this call, which is sound because the request
// finishes before it returns.
template <class SlotList, class... Args>
int UposPrinterZMQClient::TableRequest(const char* method, int cmd, ReplyClass cls, Args&... args) {
    auto arguments = std::tie(args...);
    auto bound = MakeSlots(static_cast<SlotList*>(nullptr), arguments,
                           std::make_index_sequence<std::tuple_size_v<SlotList>>{});
    TableCall call;
    std::apply([&](const auto&... s) { (s.Prepare(call), ...); }, bound);
    const auto fill = [&](Params& r) { std::apply([&](const auto&... s) { (s.Fill(call, r), ...); }, bound); };
    const auto take = [&](const Params& r, int rc) {
        std::apply([&](const auto&... s) { (s.Take(r, rc), ...); }, bound);
    };
    if (call.device) return DeviceRequest(method, cmd, call.handle, cls, call.errorText, fill, take);
    Params reply;
    const int rc = ServiceRequest(method, cmd, fill, &reply, call.errorText);
    // ServiceRequest has no take step of its own, so the outputs are copied here, under the same
    // condition as in DeviceRequest.
    if (reply.ByteSizeLong() > 0) take(reply, rc);
    return rc;
}

// The methods of the command table.
#define KOV_SLOTS(...) __VA_ARGS__
// Adds the leading comma only when there are arguments: (a, b) becomes ", a, b" and () becomes
// nothing, so a method without parameters still compiles.
#define KOV_AFTER_COMMA(...) __VA_OPT__(, ) __VA_ARGS__
// The params, args and slotList entries arrive in their own parentheses, which keeps their commas
// from splitting the macro call. Inside the method __func__ is the plain name, such as
// PrintcoreCutPaper, the form that Prints compares.
#define PRINTERCTL_CLIENT_STUB(name, cls, params, args, slotList)                                            \
    int UposPrinterZMQClient::Printcore##name params {                                                       \
        using namespace printer_slots;                                                                       \
        return TableRequest<std::tuple<KOV_SLOTS slotList>>(__func__, JposprinterZMQ::Printcore##name,       \
                                                            ReplyClass::cls KOV_AFTER_COMMA args);           \
    }
#define PRINTERCTL_CLIENT_CALL(name, number, engine, rules, cls, params, args, slotList) \
    PRINTERCTL_CLIENT_STUB(name, cls, params, args, slotList)
#define PRINTERCTL_CLIENT_ANSWER(name, number, cls, params, args, slotList) \
    PRINTERCTL_CLIENT_STUB(name, cls, params, args, slotList)
// Expands to nothing: the commands the table marks this way have methods written by hand below.
#define PRINTERCTL_CLIENT_OWN(...)
KOV_PRINTER_COMMANDS(PRINTERCTL_CLIENT_CALL, PRINTERCTL_CLIENT_ANSWER, PRINTERCTL_CLIENT_OWN)
#undef PRINTERCTL_CLIENT_CALL
#undef PRINTERCTL_CLIENT_ANSWER
#undef PRINTERCTL_CLIENT_OWN
#undef PRINTERCTL_CLIENT_STUB
#undef KOV_AFTER_COMMA
#undef KOV_SLOTS

// ---- the methods of their own ----------------------------------------------------

std::int16_t UposPrinterZMQClient::PrintcoreValidateEscString(std::uint32_t handle, const char* data,
                                                              std::size_t length, std::string* errorText) {
    std::int16_t valid = -1;  // no reply obtained; the reply's code is not passed on
    // A reply that arrives without a boolean counts as 0, not as -1.
    DeviceRequest(__func__, JposprinterZMQ::PrintcoreValidateEscString, handle, ReplyClass::Examined, errorText,
                  [&](Params& r) { r.set_buffer(Bytes(data, length)); },
                  [&](const Params& r, int) { valid = r.boolparam_size() > 0 && r.boolparam(0) ? 1 : 0; });
    return valid;
}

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

int UposPrinterZMQClient::PrintcorePrintMemoryBitmap(std::uint32_t handle, const char* data, std::uint32_t size,
                                                     std::int32_t type, std::int32_t width, std::int32_t alignment,
                                                     std::string* errorText) {
    return DeviceRequest(__func__, JposprinterZMQ::PrintcorePrintMemoryBitmap, handle, ReplyClass::Examined,
                         errorText, [&](Params& r) {
                             r.set_buffer(Bytes(data, size));
                             // The four numbers go by position, so their order is part of the
                             // protocol. For null data the size is sent as 0, to agree with the
                             // empty buffer.
                             r.add_uint32param(data != nullptr ? size : 0);
                             r.add_uint32param(U32(type));
                             r.add_uint32param(U32(width));
                             r.add_uint32param(U32(alignment));
                         }, {});
}

// Does not wait behind a request under way: if the lock is taken, the line is queued and 0
// returned. A queued line goes out after the next successful exchange or ahead of the next trace
// that gets the lock.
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
        // When the queue is full the new line is dropped to the debug output and the older ones
        // stay.
        if (pendingTraces_.size() >= kPendingTraceLimit) {
            kov::com::OutputDebugStringA(("TrcPut dropped: " + text + "\n").c_str());
        } else {
            pendingTraces_.push_back(request.SerializeAsString());
        }
        return 0;
    }
    int rc = 0;
    try {
        // Queued lines go first, so that traces reach printgate in the order they were written.
        SendPendingTraces();
        rc = SendTrace(request);
    } catch (const std::exception& e) {
        Print(std::string("Error in UposPrinterZMQClient::PrintcoreTrcPut(): ") + e.what());
    }
    m_lockZMQ.Unlock();
    return rc;
}

// The caller must hold m_lockZMQ. It uses SendMsg and not Exchange, which would take the lock
// again and come back here through SendPendingTraces.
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
        // One trace without an answer stops the waiting for those that follow, so a long queue
        // costs one time-out and not one per line. Exchange resets the flag once a request
        // succeeds. The lost line is not reported as an error.
        tracesUnanswered_ = true;
        return 0;
    }
    return reply.has_errorcode() ? reply.errorcode() : 0;
}

// Call with m_lockZMQ held. The queue's own lock covers just the removal of one line, so other
// threads can go on queuing while it is sent; lines they add in the meantime are sent by the same
// loop.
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



// The first call creates the client, and the language makes concurrent first calls wait for it.
// Callers share one connection, so their requests go out one at a time.
UposPrinterZMQClient& PrinterClient() {
    // Never destroyed: the service objects' threads may still use it while the process ends.
    static UposPrinterZMQClient* client = new UposPrinterZMQClient();
    return *client;
}

}  // namespace printerctl
