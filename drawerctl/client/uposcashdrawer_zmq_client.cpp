/*
 * Turns cash drawer calls into protobuf requests to drawerhub over ZeroMQ, and the replies into a
 * result code, outputs and an error text. Most functions hand request() one callback that fills
 * the message and one that copies the reply; Init and Exit go through initOrExit(). Both hold
 * m_lockZMQ for the whole exchange and call sendMsg(), which connects when needed and records in
 * lastExchange_ how the exchange ended. That value decides the result, the text and whether the
 * socket is dropped, so that a late answer cannot meet the next request. Macros at the end
 * generate the plain functions from the command list.
 */
#include "drawerctl/client/uposcashdrawer_zmq_client.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

#include "drawerctl/util/control_utilities.h"
#include "oposkit/debug_stream.h"
#include "platform/clock/clock.h"
#include "platform/com/debug_output.h"
#include "platform/reqserver/settings.h"

namespace drawerctl {

namespace client_detail {

using Cmd = JposcashdrawerZMQ::CmdTypeCashDrawer;

constexpr char kClassName[] = "UposCashDrawerZMQClient";
// The longest real pause of one look for the reply (so that a lost
// connection is noticed while a long wait goes on); a background wait looks
// ten times as often whether an application call waits.
constexpr std::int64_t kLookSliceMs = 100;
// With a test clock each look waits this long in real time and then moves
// the clock on by a whole slice.
constexpr std::int64_t kTestLookRealMs = 5;
// How long a dropped connection waits for the end of the started drawerhub to show.
constexpr int kDeathSettleMs = 200;

// A plain function, so that the transport can be given it as the place for its trace lines.
void Debug(const char* line) { kov::com::OutputDebugStringUtf8(line); }

// The error text into a caller's buffer, or "insufficent buffer." when it
// does not fit; always NUL-terminated.
void CopyText(const std::string& from, char* text, std::int32_t size) {
    // Without room for even the NUL nothing is written; a size of 0 would also make the size - 1
    // below wrap round.
    if (text == nullptr || size <= 0) return;
    // Strictly less, to leave room for the NUL: a buffer of 1024 takes 1023 characters, and a text
    // of 1024 is replaced by the notice.
    const std::string chosen = from.size() < static_cast<std::size_t>(size) ? from : std::string(kInsufficientBuffer);
    // The notice may itself be too long: its 19 characters are cut to 7 in a buffer of 8. strlen
    // also ends the copy at a NUL inside the text.
    const std::size_t length = std::min(std::strlen(chosen.c_str()), static_cast<std::size_t>(size) - 1);
    std::memcpy(text, chosen.data(), length);
    text[length] = '\0';
}

// Builds texts in the shape of drawerhub's own, such as "RETURN:[112] No reply ...", so a caller
// reads local failures and remote ones alike.
std::string ResultText(std::int32_t code, const std::string& message) {
    return "RETURN:[" + std::to_string(code) + "] " + message;
}

std::int64_t ReplyTimeoutFromEnvironment(std::ostream& console) {
    // The parser leaves value alone when it refuses a text, so the default survives a bad setting.
    // An unset variable is no error and prints nothing.
    std::int64_t value = kDefaultReplyTimeoutMs;
    const char* text = std::getenv(kReplyTimeoutVariable);
    if (text != nullptr && !ParseReplyTimeoutMs(text, value)) {
        console << kClassName << ": ignoring " << kReplyTimeoutVariable << "=" << text
                << " (not a positive number of milliseconds)" << std::endl;
    }
    return value;
}

std::string EndpointFromEnvironment() {
    // A variable set to an empty text counts as unset.
    const char* value = std::getenv(kEndpointVariable);
    return value != nullptr && *value != '\0' ? std::string(value) : std::string(kDefaultEndpoint);
}

// Negative numbers keep their bits: -1 goes out as 4294967295, and a cast back to int32 gives -1
// again.
std::uint32_t Wire(std::int32_t value) { return static_cast<std::uint32_t>(value); }

}  // namespace client_detail

namespace cd = client_detail;

// One exchange's rules: the command's row of the command list, the wait.
struct UposCashDrawerZMQClient::Call {
    // The function's name, as the trace lines show it.
    const char* name;
    bool traceName;      // a line with the function's name before the mutex
    bool secondReceive;  // after a reply that did not come in time, take one that came since
    bool leaveTrace;     // the "::m_lockZMQ leave." line
    // Milliseconds, or kWhileConnected for a wait that only the loss of the connection ends once
    // it is up.
    std::int64_t waitMs;
    bool background = false;  // the status thread's poll

    // Joins the fixed row of a command with the wait of this one call. A background poll gives up
    // the second receive even where the row asks for it.
    static Call Of(cd::Cmd command, std::int64_t waitMs, bool background = false) {
        const cash_drawer_protocol::CommandRow& row = cash_drawer_protocol::Row(command);
        // The values are matched to the fields by position, and three of them are adjacent bools:
        // a field moved above would swap them without a compile error.
        return Call{row.client, row.traceName, row.secondReceive && !background, row.leaveTrace, waitMs, background};
    }
};

bool ParseReplyTimeoutMs(const char* text, std::int64_t& out) { return kov::reqserver::ParsePositiveDecimal(text, out); }

// Reads the environment once and opens no connection; the first request does that. Members are
// initialised in the order of their declaration, not of this list, so endpoint_ has to stay
// declared before transport_, which is built from it.
UposCashDrawerZMQClient::UposCashDrawerZMQClient(std::ostream& console)
    : console_(console),
      endpoint_(cd::EndpointFromEnvironment()),
      replyTimeoutMs_(cd::ReplyTimeoutFromEnvironment(console)),
      transport_({cd::kClassName, endpoint_, false, cd::Debug}, life_, console) {
    m_lockZMQ.Create();
}

// The lines go to the debugger output (KOV_DEBUG_OUTPUT), not the application's.
UposCashDrawerZMQClient::UposCashDrawerZMQClient() : UposCashDrawerZMQClient(debugConsole_) {}

// disconnect() takes the mutex, so the mutex can only be closed after it.
UposCashDrawerZMQClient::~UposCashDrawerZMQClient() {
    disconnect();
    m_lockZMQ.Close();
}

UposCashDrawerZMQClient& UposCashDrawerZMQClientGet() {
    // Built at the first call, which C++ makes once even when several threads come at the same
    // time.
    static UposCashDrawerZMQClient client;
    return client;
}

void UposCashDrawerZMQClient::print(const std::string& line) {
    // Comparing addresses tells whether the client was made without a console of its own.
    if (&console_ == &debugConsole_) {
        oposkit::DebugLine(line);  // one whole line, from any thread
        return;
    }
    console_ << line << std::endl;
}

// Returns 0 when connected and 1 when not. The calling thread usually holds m_lockZMQ already, in
// request() and again in sendMsg(), so the mutex has to allow nested locking by one thread.
int UposCashDrawerZMQClient::lazyConnect() {
    std::lock_guard<ProcessMutex> guard(m_lockZMQ);
    std::string error;
    int number = 0;
    if (transport_.Connect(&error, &number)) return 0;
    print(std::string(cd::kClassName) + "::lazyConnect()" + error + std::to_string(number));
    watch_.SocketMade();  // the half-made socket was dropped
    return 1;
}

// Dropping a socket and telling watch_ go together; code that ends a socket in another way has to
// do both, as disconnect() does.
void UposCashDrawerZMQClient::dropSocket() {
    transport_.DropSocket();
    watch_.SocketMade();
}

// Waits for an exchange under way, since that holds the mutex; behind a WaitForDrawerClose this
// can take long. The client stays usable: the next request connects again.
void UposCashDrawerZMQClient::disconnect() {
    std::lock_guard<ProcessMutex> guard(m_lockZMQ);
    transport_.Close(false);
    watch_.SocketMade();
}

kov::reqserver::WaitRules UposCashDrawerZMQClient::waitRules(std::int64_t waitMs, bool background) {
    kov::reqserver::WaitRules rules;
    // A background wait looks every 10 ms, any other every 100 ms, so an application call is not
    // held up long by a poll.
    rules.sliceMs = background ? cd::kLookSliceMs / 10 : cd::kLookSliceMs;
    rules.testLookMs = cd::kTestLookRealMs;
    rules.testSleepsToDeadline = false;
    rules.lostConnectionEnds = true;
    rules.lostSettleMs = cd::kDeathSettleMs;
    // While the connection is up, a wait "while connected" has no bound.
    rules.unboundedWhileConnected = waitMs == kWhileConnected;
    rules.waitToSend = false;
    // Reads the counter without the lock, and must: the caller that raised it is blocked on the
    // mutex that this poll holds.
    if (background) rules.giveWay = [this] { return callersWaiting_.load() > 0; };
    return rules;
}

// Makes one exchange and leaves its end in lastExchange_. The returned message means something
// only after kReply; it is empty or half parsed otherwise, so callers have to look at
// lastExchange_ first.
Params UposCashDrawerZMQClient::sendMsg(Params& request, std::int64_t waitMs, bool background) {
    using kov::reqserver::Outcome;
    std::lock_guard<ProcessMutex> guard(m_lockZMQ);
    Params reply;
    // What the connection did since the last request counts: a drawerhub
    // that is gone is not asked.
    if (transport_.HasSocket()) transport_.DrainMonitor();
    if (watch_.Gone()) {
        lastExchange_ = Exchange::kServiceGone;
        request.Clear();
        return reply;
    }
    // Stands as the result for the paths that get no further: no socket, or an exchange that
    // reports kNotSent.
    lastExchange_ = Exchange::kSendFailed;
    // A socket still waiting for an earlier reply cannot send: start afresh.
    if (transport_.AwaitingReply()) dropSocket();
    // The return value is not needed, as the check for a socket right below tells the same.
    lazyConnect();
    if (!transport_.HasSocket()) {
        transport_.ReportNotSent();
        request.Clear();
        return reply;
    }
    std::string answer;
    // kWhileConnected is a marker and not a duration, so the reply time-out takes its place and
    // limits how long the connection may take to come up.
    const std::int64_t deadline = kov::reqserver::DeadlineAfterMs(waitMs == kWhileConnected ? replyTimeoutMs_ : waitMs);
    const kov::reqserver::ExchangeResult sent =
        transport_.Exchange(request.SerializeAsString(), deadline, waitRules(waitMs, background), answer);
    switch (sent.outcome) {
        case Outcome::kReply: {
            // Parsing accepts an answer of no bytes, so the callers still have to check that a
            // result code is present.
            lastExchange_ =
                reply.ParseFromString(answer) ? Exchange::kReply : Exchange::kBadReply;
            char line[64];
            std::snprintf(line, sizeof line, "ZMQ::Rev takes:%d ms.\n", static_cast<int>(sent.tookMs));
            kov::com::OutputDebugStringUtf8(line);
            return reply;
        }
        case Outcome::kTimedOut:
            lastExchange_ = Exchange::kTimedOut;
            return reply;
        case Outcome::kGone:
            lastExchange_ = Exchange::kServiceGone;
            return reply;
        case Outcome::kLost:
            lastExchange_ = Exchange::kConnectionLost;
            return reply;
        case Outcome::kGaveWay:
            lastExchange_ = Exchange::kGaveWay;
            return reply;
        case Outcome::kError:
            // Once the request has gone out, drawerhub may have acted on it, so the error is
            // reported as a lost connection and not as a failed send.
            lastExchange_ = sent.sent ? Exchange::kConnectionLost : Exchange::kSendFailed;
            break;
        case Outcome::kNotSent:
            break;
    }
    request.Clear();
    reply.Clear();
    return reply;
}

// Tries once more for the answer to a request that timed out; 0 means that reply was filled. When
// nothing came, lastExchange_ keeps its kTimedOut, so request() still reports a time-out.
int UposCashDrawerZMQClient::rcvMsg(Params& reply) {
    std::lock_guard<ProcessMutex> guard(m_lockZMQ);
    if (!transport_.HasSocket() || !transport_.AwaitingReply()) {
        print(std::string("Error in ") + cd::kClassName + "::rcvMsg()");
        return 1;
    }
    try {
        std::string answer;
        if (!transport_.Receive(answer)) {
            print(std::string("Error in ") + cd::kClassName + "::rcvMsg()");
            return 1;
        }
        // An answer did arrive, so the outcome changes from a time-out to a bad reply, and with it
        // the result code.
        if (!reply.ParseFromString(answer)) {
            lastExchange_ = Exchange::kBadReply;
            return 1;
        }
        lastExchange_ = Exchange::kReply;
        // A transport error is caught below and not passed on, so that request() can finish its
        // time-out handling and drop the socket.
        return 0;
    } catch (const kov::reqserver::TransportError& e) {
        print(std::string("Error in ") + cd::kClassName + "::rcvMsg(): " + e.what() + " errno: " +
              std::to_string(e.number()));
        return 1;
    }
}

// Words the local failures for callers. waitMs is the wait of the call, which the time-out text
// quotes.
std::string UposCashDrawerZMQClient::failureText(Exchange exchange, std::int64_t waitMs) const {
    switch (exchange) {
        case Exchange::kServiceGone: {
            std::string why;
            // Gone() is asked again only for its reason; it is not const, hence the cast in this
            // const method.
            const_cast<oposkit::ServiceWatch&>(watch_).Gone(&why);
            return cd::ResultText(kResultFailure, why);
        }
        case Exchange::kGaveWay:
            return cd::ResultText(kResultFailure, "The status poll gave way to an application call");
        case Exchange::kTimedOut:
            // Such a wait can only time out before the connection is up, so the text speaks of the
            // connection and names replyTimeoutMs_; waitMs holds no time here.
            if (waitMs == kWhileConnected) {
                return cd::ResultText(kResultTimeout, "No connection to drawerhub within " +
                                                          std::to_string(replyTimeoutMs_) + " ms");
            }
            return cd::ResultText(kResultTimeout, "No reply from drawerhub within " + std::to_string(waitMs) + " ms");
        case Exchange::kConnectionLost:
            return cd::ResultText(kResultFailure, "Connection to drawerhub lost before its reply");
        case Exchange::kBadReply:
            return cd::ResultText(kResultFailure, "Reply of drawerhub is not a valid message");
        case Exchange::kSendFailed:
        case Exchange::kReply:
            break;
    }
    return cd::ResultText(kResultFailure, "Request could not be sent to drawerhub");
}

// Runs one command from lock to result. build fills the request and copy takes the outputs, both
// under the mutex. copy runs only for a valid reply with a result code, so after a failure the
// outputs it would have set keep their values; the error text is written either way, if the caller
// gave a buffer.
template <class Build, class Copy>
std::int32_t UposCashDrawerZMQClient::request(const Call& call, Build build, Copy copy, char* text, std::int32_t size) {
    // Written before the lock is taken, so the trace shows a call that is still waiting for its
    // turn.
    if (call.traceName) kov::com::OutputDebugStringUtf8(std::string(call.name) + ".\n");
    std::unique_lock<ProcessMutex> lock(m_lockZMQ, std::defer_lock);
    if (call.background) {
        // The poll never waits for the lock: an application call is under way.
        if (!m_lockZMQ.TryLock()) return kResultFailure;
        // Takes over the lock that TryLock() obtained, so that every way out releases it. Locking
        // again instead would nest, and one unlock would leave the mutex held.
        lock = std::unique_lock<ProcessMutex>(m_lockZMQ, std::adopt_lock);
    } else {
        // The count covers just the time spent waiting for the mutex. A poll that holds it sees
        // the count above 0 through giveWay and ends its wait early.
        ++callersWaiting_;
        lock.lock();
        --callersWaiting_;
    }
    kov::com::OutputDebugStringUtf8(std::string(call.name) + "::m_lockZMQ enter.\n");
    std::int32_t result = kResultFailure;
    try {
        Params req;
        build(req);
        // Checked on the finished request, so it covers every function that sends a handle, and
        // Open, which sends none, passes. The cast undoes Wire().
        if (req.has_insthdl() && static_cast<std::int32_t>(req.insthdl()) == kEndedServiceHandle) {
            const std::string failure = cd::ResultText(
                kResultFailure, "The device was opened on a drawerhub that has ended: claim it again, or close and open it");
            if (text != nullptr) cd::CopyText(failure, text, size);
            // Nothing was exchanged, yet the value must be set, or lastExchange() would still tell
            // of the call before.
            lastExchange_ = Exchange::kServiceGone;
            if (call.leaveTrace) kov::com::OutputDebugStringUtf8(std::string(call.name) + "::m_lockZMQ leave.\n");
            return kResultFailure;
        }
        Params reply = sendMsg(req, call.waitMs, call.background);
        // Still under the same lock, so no other request can slip in between the time-out and the
        // second try.
        if (lastExchange_ == Exchange::kTimedOut && call.secondReceive) {
            kov::com::OutputDebugStringUtf8(std::string(call.name) + "::ZMQ timeout.\n");
            rcvMsg(reply);
        }
        // A reply without a result code would read as success: it is none.
        if (lastExchange_ == Exchange::kReply && !reply.has_errorcode()) lastExchange_ = Exchange::kBadReply;
        // A result other than 0 from drawerhub is a proper reply: 102 comes back as 102, with its
        // outputs and its text.
        if (lastExchange_ == Exchange::kReply) {
            result = reply.errorcode();
            copy(reply);
            if (text != nullptr) cd::CopyText(reply.errortext(), text, size);
        } else {
            // Below, a bad reply keeps the socket: its answer has arrived, so the request and
            // reply pair is complete and the socket can send again.
            const bool timedOut = lastExchange_ == Exchange::kTimedOut;
            result = timedOut ? kResultTimeout : kResultFailure;
            if (text != nullptr) cd::CopyText(failureText(lastExchange_, call.waitMs), text, size);
            // The socket of an exchange that went wrong is never used again.
            if (lastExchange_ != Exchange::kBadReply && lastExchange_ != Exchange::kServiceGone) dropSocket();
        }
    } catch (const std::exception& e) {
        // The lock is given back before printing. The socket is not dropped here; if it still
        // waits for an answer, the next sendMsg() replaces it.
        lock.unlock();
        print(std::string("Error in ") + cd::kClassName + "::" + call.name + "(): " + e.what());
        if (text != nullptr) cd::CopyText(cd::ResultText(kResultFailure, e.what()), text, size);
        return kResultFailure;
    }
    // The lock is released only on return, so enter and leave lines of different calls do not
    // interleave.
    if (call.leaveTrace) kov::com::OutputDebugStringUtf8(std::string(call.name) + "::m_lockZMQ leave.\n");
    return result;
}

// The short form of request() for commands without handle, outputs or error text. It writes no
// enter or leave lines and makes no second receive.
std::int32_t UposCashDrawerZMQClient::initOrExit(cd::Cmd command) {
    const cash_drawer_protocol::CommandRow& row = cash_drawer_protocol::Row(command);
    const char* name = row.client;
    if (row.traceName) kov::com::OutputDebugStringUtf8(std::string(name) + ".\n");
    std::lock_guard<ProcessMutex> guard(m_lockZMQ);
    try {
        Params req;
        req.set_cmd(command);
        Params reply = sendMsg(req, replyTimeoutMs_);
        // A reply without a result code falls through to kResultFailure instead of reading as 0.
        if (lastExchange_ == Exchange::kReply && reply.has_errorcode()) return reply.errorcode();
        if (lastExchange_ == Exchange::kTimedOut) {
            // An answer that comes after this must not be taken for the next request's.
            dropSocket();
            return kResultTimeout;
        }
        // Unlike request(), this drops the socket after kServiceGone as well; a bad reply keeps it
        // here too.
        if (lastExchange_ != Exchange::kReply && lastExchange_ != Exchange::kBadReply) dropSocket();
        return kResultFailure;
    } catch (const std::exception& e) {
        print(std::string("Error in ") + cd::kClassName + "::" + name + "(): " + e.what());
        return kResultFailure;
    }
}

std::int32_t UposCashDrawerZMQClient::KUCashDrawerInit() {
    return initOrExit(JposcashdrawerZMQ::PrintcoreInit);
}

std::int32_t UposCashDrawerZMQClient::KUCashDrawerExit() {
    return initOrExit(JposcashdrawerZMQ::PrintcoreExit);
}

// A null name is sent as an empty string. The handle is written for any valid reply whatever its
// result code, so callers have to check the result before they use it.
std::int32_t UposCashDrawerZMQClient::KUCashDrawerOpen(std::int32_t* handle, const char* deviceName, char* text,
                                                       std::int32_t size) {
    return request(
        Call::Of(JposcashdrawerZMQ::PrintcoreOpen, replyTimeoutMs_),
        [&](Params& r) {
            r.set_cmd(JposcashdrawerZMQ::PrintcoreOpen);
            r.add_strparam(deviceName != nullptr ? deviceName : "");
        },
        [&](const Params& reply) {
            if (handle != nullptr) *handle = static_cast<std::int32_t>(reply.insthdl());
        },
        text, size);
}

std::int32_t UposCashDrawerZMQClient::handleOnly(const Call& call, cd::Cmd command, std::int32_t handle, char* text,
                                                 std::int32_t size) {
    return request(
        call,
        [&](Params& r) {
            r.set_cmd(command);
            r.set_insthdl(cd::Wire(handle));
        },
        [](const Params&) {}, text, size);
}

// A reply without a flag gives false, so the caller does not go on with an old value.
std::int32_t UposCashDrawerZMQClient::flagQuery(const Call& call, cd::Cmd command, std::int32_t handle, bool* flag,
                                                char* text, std::int32_t size) {
    return request(
        call,
        [&](Params& r) {
            r.set_cmd(command);
            r.set_insthdl(cd::Wire(handle));
        },
        [&](const Params& reply) {
            if (flag != nullptr) *flag = reply.boolparam_size() > 0 && reply.boolparam(0);
        },
        text, size);
}

std::int32_t UposCashDrawerZMQClient::flagSet(const Call& call, cd::Cmd command, std::int32_t handle, bool flag,
                                              char* text, std::int32_t size) {
    return request(
        call,
        [&](Params& r) {
            r.set_cmd(command);
            r.set_insthdl(cd::Wire(handle));
            r.add_boolparam(flag);
        },
        [](const Params&) {}, text, size);
}

// With a reply time-out of 2000 ms, a claim of 500 waits up to 2500 ms here. The sum is made in 64
// bits, so a very large time-out does not overflow.
std::int32_t UposCashDrawerZMQClient::KUCashDrawerClaim(std::int32_t handle, std::int32_t timeout, char* text,
                                                        std::int32_t size) {
    // The reply takes as long as the claim waits; a negative time-out fails at once.
    const std::int64_t wait = replyTimeoutMs_ + (timeout > 0 ? timeout : 0);
    return request(
        Call::Of(JposcashdrawerZMQ::PrintcoreClaim, wait),
        [&](Params& r) {
            r.set_cmd(JposcashdrawerZMQ::PrintcoreClaim);
            r.set_insthdl(cd::Wire(handle));
            // The time-out goes out as given, a negative one included; only the wait on this side
            // leaves it out.
            r.add_uint32param(cd::Wire(timeout));
        },
        [](const Params&) {}, text, size);
}

std::int32_t UposCashDrawerZMQClient::KUCashDrawerGetState(std::int32_t handle, std::int32_t* state, char* text,
                                                           std::int32_t size) {
    return request(
        Call::Of(JposcashdrawerZMQ::PrintcoreGetState, replyTimeoutMs_),
        [&](Params& r) {
            r.set_cmd(JposcashdrawerZMQ::PrintcoreGetState);
            r.set_insthdl(cd::Wire(handle));
        },
        [&](const Params& reply) {
            if (state == nullptr) return;
            // The state is written for every valid reply, as 0 when the result is an error or no
            // number came; after a failed exchange it stays as it was.
            const bool valid = reply.errorcode() == 0 && reply.uint32param_size() > 0;
            *state = valid ? static_cast<std::int32_t>(reply.uint32param(0)) : 0;
        },
        text, size);
}

// Takes strings instead of a sized buffer, so request() gets no text to fill. Data and string are
// both input and output; what the reply does not carry stays as it was.
std::int32_t UposCashDrawerZMQClient::KUCashDrawerDirectIO(std::int32_t handle, std::int32_t command,
                                                           std::int32_t* data, std::string* string,
                                                           std::string* errorText) {
    std::int32_t result = request(
        Call::Of(JposcashdrawerZMQ::PrintcoreDirectIO, replyTimeoutMs_),
        [&](Params& r) {
            r.set_cmd(JposcashdrawerZMQ::PrintcoreDirectIO);
            r.set_insthdl(cd::Wire(handle));
            // Order matters: the command is number 0 and the data number 1. In the reply the data
            // is number 0, as the command does not come back.
            r.add_uint32param(cd::Wire(command));
            r.add_uint32param(cd::Wire(data != nullptr ? *data : 0));
            r.add_strparam(string != nullptr ? *string : std::string());
        },
        [&](const Params& reply) {
            if (string != nullptr && reply.strparam_size() > 0) *string = reply.strparam(0);
            if (data != nullptr && reply.uint32param_size() > 0) *data = static_cast<std::int32_t>(reply.uint32param(0));
            if (errorText != nullptr) *errorText = reply.errortext();
        },
        nullptr, 0);
    if (errorText != nullptr && lastExchange_ != Exchange::kReply) {
        *errorText = failureText(lastExchange_, replyTimeoutMs_);
    }
    return result;
}

// A background call that finds the mutex taken returns kResultFailure at once and leaves both
// opened and text untouched.
std::int32_t UposCashDrawerZMQClient::KUCashDrawerOpened(std::int32_t handle, bool* opened, char* text,
                                                         std::int32_t size, bool background) {
    // A poll waits at most kBackgroundReplyMs, and less if the reply time-out is set shorter.
    const std::int64_t wait = background ? std::min(replyTimeoutMs_, kBackgroundReplyMs) : replyTimeoutMs_;
    return flagQuery(Call::Of(JposcashdrawerZMQ::PrintcoreOpened, wait, background), JposcashdrawerZMQ::PrintcoreOpened,
                     handle, opened, text, size);
}

// Holds m_lockZMQ until the drawer closes or the connection is lost. Other application calls on
// this client wait that long, while background polls return at once.
std::int32_t UposCashDrawerZMQClient::KUCashDrawerWaitForDrawerClose(std::int32_t handle, std::int32_t beepTimeout,
                                                                     std::int32_t beepFrequency,
                                                                     std::int32_t beepDuration,
                                                                     std::int32_t beepDelay, char* text,
                                                                     std::int32_t size) {
    // The reply comes when the drawer closes: wait as long as drawerhub stays
    // connected. The wait is timed to the debugger output ("w:N_Takes:...").
    TickTimer timer('w');
    return request(
        Call::Of(JposcashdrawerZMQ::PrintcoreWaitForDrawerClose, kWhileConnected),
        [&](Params& r) {
            r.set_cmd(JposcashdrawerZMQ::PrintcoreWaitForDrawerClose);
            r.set_insthdl(cd::Wire(handle));
            // drawerhub tells the four numbers apart by position alone, so this order is part of
            // the protocol.
            for (std::int32_t value : {beepTimeout, beepFrequency, beepDuration, beepDelay}) {
                r.add_uint32param(cd::Wire(value));
            }
        },
        [](const Params&) {}, text, size);
}

// The reply is a list of strings: the root, the prefix, then any number of settings. Five strings
// thus give three settings.
std::int32_t UposCashDrawerZMQClient::KUCashDrawerServedRoot(std::string* root, std::string* prefix,
                                                             std::vector<std::string>* settings, char* text,
                                                             std::int32_t size) {
    return request(
        Call::Of(JposcashdrawerZMQ::PrintcoreServedRoot, replyTimeoutMs_),
        [&](Params& r) { r.set_cmd(JposcashdrawerZMQ::PrintcoreServedRoot); },
        [&](const Params& reply) {
            // With fewer than two strings no output is touched, though the result code of the
            // reply is still returned.
            if (reply.strparam_size() < 2) return;
            if (root != nullptr) *root = reply.strparam(0);
            if (prefix != nullptr) *prefix = reply.strparam(1);
            if (settings == nullptr) return;
            // The new list replaces the caller's; without this a second call would append to it.
            settings->clear();
            for (int i = 2; i < reply.strparam_size(); ++i) settings->push_back(reply.strparam(i));
        },
        text, size);
}

// The command functions of the shapes Handle, FlagQuery and FlagSet, from the command list.
#define KOV_CLIENT_DEFINE_Own(command, client)
// Own and None expand to nothing but have to exist, because the macro name is formed for each row
// of the list.
#define KOV_CLIENT_DEFINE_None(command, client)
// The generated definitions have to match the declarations of the class, so a change of parameters
// here needs the same change there.
#define KOV_CLIENT_DEFINE_Handle(command, client)                                                      \
    std::int32_t UposCashDrawerZMQClient::client(std::int32_t handle, char* text, std::int32_t size) { \
        return handleOnly(Call::Of(command, replyTimeoutMs_), command, handle, text, size);            \
    }
#define KOV_CLIENT_DEFINE_FlagQuery(command, client)                                                              \
    std::int32_t UposCashDrawerZMQClient::client(std::int32_t handle, bool* flag, char* text, std::int32_t size) { \
        return flagQuery(Call::Of(command, replyTimeoutMs_), command, handle, flag, text, size);                   \
    }
#define KOV_CLIENT_DEFINE_FlagSet(command, client)                                                               \
    std::int32_t UposCashDrawerZMQClient::client(std::int32_t handle, bool flag, char* text, std::int32_t size) { \
        return flagSet(Call::Of(command, replyTimeoutMs_), command, handle, flag, text, size);                    \
    }
// The stub column picks one of the macros above by name: a row with Handle ends in
// KOV_CLIENT_DEFINE_Handle. A shape without a macro of its own does not compile.
#define KOV_CLIENT_DEFINE(command, library, client, handler, stub, ...) \
    KOV_CLIENT_DEFINE_##stub(JposcashdrawerZMQ::command, client)
// Expands to one definition for each row of the three generated shapes, so a new command of such a
// shape needs no code in this place.
KOV_CASH_DRAWER_COMMANDS(KOV_CLIENT_DEFINE)
#undef KOV_CLIENT_DEFINE
#undef KOV_CLIENT_DEFINE_FlagSet
#undef KOV_CLIENT_DEFINE_FlagQuery
#undef KOV_CLIENT_DEFINE_Handle
#undef KOV_CLIENT_DEFINE_None
#undef KOV_CLIENT_DEFINE_Own

}  // namespace drawerctl
