/*
 * Runs the serving side of a request/reply server: a Transport looks after the connections, while
 * the code here takes whole requests one at a time, sorts them and passes them to the
 * RequestService. prepare() has to bind a transport before a request can arrive; serve() then
 * repeats processRequest() until a stop or a transport failure. Each step first says the lines the
 * transport left, then takes a request, and handle() ends it with either Answer() or Done(). Impl
 * holds what these calls share: the transport, the request and reply kept from step to step, and
 * the counters.
 */
#include "platform/reqserver/request_server.h"

#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/reqserver/service_log.h"
#include "platform/reqserver/transport.h"
#include "platform/reqserver/zmtp_peer.h"

namespace kov::reqserver {

bool RequestService::failureReply(std::string_view what, std::string& reply) {
    (void)what;
    (void)reply;
    // False makes handle() end the request with Done() instead of Answer(), so whatever an
    // override wrote to reply is sent only if it returns true.
    return false;
}

bool RequestService::oversizedReply(std::string_view why, std::string& reply) {
    (void)why;
    (void)reply;
    return false;
}

void RequestService::console(std::string_view text) {
    std::cout << text << std::flush;
}

// State that outlives a single step. The counters are atomic because counters() may read them
// while the serving thread is changing them.
struct RequestServer::Impl {
    std::unique_ptr<Transport> transport;
    bool contextSaid = false;
    std::string port;
    // Remembered between prepare() and serve(), so that a loop run without a listener still ends
    // with 1.
    bool bindFailed = false;
    std::string bindError;
    const RequestPeer* handling = nullptr;  // the peer of the request being handled
    RequestPeer noPeer;
    Transport::Request request;
    std::vector<TransportLine> lines;
    HandlerResult handled;  // kept across requests for the reply's buffer
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> replies{0};
    std::atomic<std::uint64_t> sendFailures{0};
    std::atomic<std::uint64_t> extraFrames{0};
    std::atomic<std::uint64_t> oversized{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> refused{0};
};

namespace {

// Why the message cannot be answered; nullptr when it can.
const char* RefusalOf(const ZmtpPeer::Message& message) {
    // The delimiter is tested first because the other two tests only mean something once it is
    // known where the envelope ends. The text returned is a literal, so it stays valid after the
    // message is gone.
    if (!message.delimiterEmpty) return "no empty delimiter frame";
    if (message.envelopeTooLong) return "an envelope above 255 bytes before its delimiter";
    if (!message.HasBody()) return "no body frame";
    return nullptr;
}

std::string NotSentLine(const std::string& name, int source) {
    return "Error in " + name + "::sndMsg(): 1 reply for " + SourceWords(source) + " not sent: its connection closed\n";
}

}  // namespace

RequestServer::RequestServer(RequestService& service, ServerOptions options)
    : impl_(std::make_unique<Impl>()), service_(service), options_(std::move(options)) {}

RequestServer::~RequestServer() {
    // Stopped while the rest of Impl still exists. The pointer is null when no bind ever
    // succeeded.
    if (impl_->transport) impl_->transport->Stop();
}

std::string RequestServer::boundEndpoint() const {
    return impl_->transport ? impl_->transport->Endpoint() : std::string();
}

std::string RequestServer::bindError() const { return impl_->bindError; }

const RequestPeer& RequestServer::requestPeer() const {
    // Between requests this refers to noPeer, so a caller gets a valid, empty record and never a
    // null reference.
    return impl_->handling != nullptr ? *impl_->handling : impl_->noPeer;
}

RequestServer::Counters RequestServer::counters() const {
    // Each counter is loaded by itself, so the figures need not belong to one instant: a reply
    // being handed over may be counted here and taken back just after.
    Counters c;
    c.requests = impl_->requests.load();
    c.replies = impl_->replies.load();
    c.sendFailures = impl_->sendFailures.load();
    c.extraFrames = impl_->extraFrames.load();
    c.oversized = impl_->oversized.load();
    c.dropped = impl_->dropped.load();
    c.refused = impl_->refused.load();
    if (impl_->transport) {
        const Transport::Counts counts = impl_->transport->counts();
        c.connections = counts.connections;
        c.heldBytes = counts.heldBytes;
        c.readingStopped = counts.readingStopped;
    }
    return c;
}

int RequestServer::startServer(const std::string& port) {
    int result = prepare(port);
    // With endOnBindFailure false the loop runs even after a failed bind. The result is 1 either
    // way, since serve() starts from bindFailed.
    if (result == 0 || !options_.endOnBindFailure) {
        const int served = serve();
        if (served != 0) result = served;
    }
    service_.console("Host port: " + impl_->port + "\n");
    return result;
}

int RequestServer::prepare(const std::string& port) {
    const std::string& name = options_.className;
    impl_->port = port;
    if (!impl_->contextSaid) {
        impl_->contextSaid = true;
        service_.console(name + "::startServer(): Context created.\n");
    }
    // A transport already held is kept, so the server can be started again after a stop without
    // binding a second time.
    if (impl_->transport) return 0;
    const std::string endpoint = options_.endpointPrefix + port;
    service_.console(name + "::lazyConnect() connection string: " + endpoint + "\n");
    TransportOptions transport;
    transport.maxFrameBytes = static_cast<std::uint64_t>(options_.maxMessageBytes);
    transport.greetingTimeoutMs = options_.greetingTimeoutMs;
    transport.maxConnectionsPerProcess = options_.maxConnectionsPerProcess;
    transport.aheadBytes = options_.aheadBytes;
    transport.unsentBytes = options_.unsentBytes;
    auto made = std::make_unique<Transport>(transport);
    int error = 0;
    std::string why;
    // Start() runs only if Listen() succeeded. A failed Start() leaves no text of its own, which
    // is why an empty why is filled in below.
    if (!made->Listen(endpoint, error, why) || !made->Start()) {
        if (why.empty()) why = "the transport thread could not be started";
        service_.console(name + "::lazyConnect(): " + why + " errno: " + std::to_string(error) + "\n");
        impl_->bindError = "could not bind " + endpoint + ": " + why;
        impl_->bindFailed = true;
        // made is destroyed on this return and impl_->transport stays null, so a later prepare()
        // tries the bind again.
        return 1;
    }
    // Stored only once it is listening and started; elsewhere a non-null transport is taken to
    // mean just that.
    impl_->transport = std::move(made);
    service_.console(name + "::lazyConnect() context/socket 1/1\n");
    // A successful retry wipes the earlier failure, or serve() would still return 1.
    impl_->bindFailed = false;
    impl_->bindError.clear();
    return 0;
}

int RequestServer::serve() {
    int result = impl_->bindFailed ? 1 : 0;
    // A stop requested before the loop begins counts too: no step runs, and the request is used up
    // below.
    while (!stopRequested_.load()) {
        // kError is returned only when a transport exists, so Failure() can be called on it here.
        if (processRequest() == StepResult::kError) {
            service_.console("Error in " + options_.className + "::startServer(): " + impl_->transport->Failure() +
                             "\n");
            result = 1;
            break;
        }
    }
    // The stop is used up: a later serve() runs again.
    stopRequested_.store(false);
    // What the log counted is said as the loop ends, before the service's last lines.
    ServiceLog::Step(true);
    return result;
}

bool RequestServer::sayLines() {
    Impl& impl = *impl_;
    impl.transport->TakeLines(impl.lines);
    if (impl.lines.empty()) return false;
    const std::string& name = options_.className;
    bool closed = false;
    for (const TransportLine& line : impl.lines) {
        ServiceLog::SourceSet(line.source);
        // A line can stand for several equal events: a count of 3 gives three console lines and,
        // for a closed connection, three dropped() calls. The replies below belong to the whole
        // line and are therefore taken once, outside this loop.
        for (std::uint32_t i = 0; i < line.count; ++i) {
            switch (line.kind) {
                case TransportLine::Kind::kClosed:
                    ++impl.dropped;
                    // Only a closed connection sets this. Refusals and send failures are said
                    // without changing the step's wait or its result.
                    closed = true;
                    service_.console("Warning in " + name + "::rcvMsg(): connection closed: " + line.text + "\n");
                    service_.dropped(line.text);
                    break;
                case TransportLine::Kind::kRefused:
                    ++impl.refused;
                    service_.console("Warning in " + name + "::rcvMsg(): connection refused: " + line.text + "\n");
                    break;
                case TransportLine::Kind::kSendFailed:
                    service_.console("Error in " + name + "::sendMsg(): " + line.text + "\n");
                    break;
                case TransportLine::Kind::kNotSent:
                    service_.console("Error in " + name + "::sndMsg(): " + line.text + "\n");
                    break;
            }
        }
        // Replies counted as they were handed over, which never left.
        impl.replies -= line.replies;
        // Gains exactly what replies loses, so the two together still equal the replies attempted.
        // With 10 replies counted and 2 in this line, 8 remain and 2 become failures.
        impl.sendFailures += line.replies;
    }
    ServiceLog::SourceSet(ServiceLog::kServiceSource);
    return closed;
}

StepResult RequestServer::handle() {
    Impl& impl = *impl_;
    Transport::Request& request = impl.request;
    const ZmtpPeer::Message& message = *request.message;
    // The lines said for this request are its sender's.
    const int source = impl.transport->SourceOf(request);
    ServiceLog::SourceSet(source);

    StepResult result = StepResult::kRequest;
    const char* refusal = RefusalOf(message);
    // Tested before refusal, so a request that is both oversized and malformed goes to
    // oversizedReply() and is not dropped.
    if (message.oversized) {
        result = StepResult::kOversized;
    } else if (refusal != nullptr) {
        result = StepResult::kDropped;
    } else if (message.ExtraFrames()) {
        result = StepResult::kExtraFrames;
    }
    HandlerResult& handled = impl.handled;
    // clear() empties the text but leaves the string its buffer. stop has to be reset as well,
    // since the object still holds the previous request's answer.
    handled.reply.clear();
    handled.stop = false;
    bool haveReply = true;
    const std::string& name = options_.className;
    if (result == StepResult::kDropped) {
        // Nobody can be answered safely: the message does not say it wants an answer.
        ++impl.dropped;
        service_.console("Warning in " + name + "::rcvMsg(): request dropped: " + refusal + "\n");
        service_.dropped(refusal);
        haveReply = false;
        service_.pollStep(result);
    } else {
        // Reported before handling is set, so requestPeer() is still empty during pollStep().
        service_.pollStep(result);
        // Stays set through the catch blocks, so failureReply() can also ask who sent the request.
        impl.handling = request.peer;
        try {
            if (result == StepResult::kOversized) {
                ++impl.oversized;
                const std::string why = "a frame of " + std::to_string(message.largestFrame) +
                                        " bytes, more than the largest accepted (" +
                                        std::to_string(options_.maxMessageBytes) + " bytes)";
                service_.console("Warning in " + name + "::rcvMsg(): request refused: " + why + "\n");
                haveReply = service_.oversizedReply(why, handled.reply);
            } else if (result == StepResult::kExtraFrames) {
                ++impl.extraFrames;
                handled.reply = service_.extraFramesReply();
            } else {
                ++impl.requests;
                service_.handleInto(message.body, handled);
            }
        } catch (const std::exception& e) {
            service_.console("Error in " + name + "::handle(): " + e.what() + "\n");
            // Throws away a half-written reply and any stop the handler set before it threw: after
            // a failure the loop goes on. The kept buffer goes with it.
            handled = HandlerResult();
            haveReply = service_.failureReply(e.what(), handled.reply);
        } catch (...) {
            service_.console("Error in " + name + "::handle(): unknown exception\n");
            handled = HandlerResult();
            haveReply = service_.failureReply("unknown exception", handled.reply);
        }
        impl.handling = nullptr;
    }
    if (haveReply) {
        // The reply goes to the connection of this request and to no other. It
        // is counted before it leaves, so that a client holding its reply finds
        // it counted; one that cannot leave takes the count back.
        ++impl.replies;
        if (!impl.transport->Answer(request, handled.reply)) {
            --impl.replies;
            ++impl.sendFailures;
            service_.console(NotSentLine(name, source));
        }
    } else {
        // A request without a reply must still be handed back to the transport.
        impl.transport->Done(request);
    }
    ServiceLog::SourceSet(ServiceLog::kServiceSource);
    // Set after the reply was handed over. serve() sees it before its next step, so no further
    // request is taken.
    if (handled.stop) stopRequested_.store(true);
    // The outcome is how the request was sorted, not how it went: a handler that threw still gives
    // kRequest.
    return result;
}

StepResult RequestServer::processRequest() {
    Impl& impl = *impl_;
    if (!impl.transport) {
        // Nothing can arrive without a listener; keep the step's pace.
        ClockSleepMs(options_.pollIntervalMs);
        service_.pollStep(StepResult::kNothing);
        return StepResult::kNothing;
    }
    // What the transport said comes first; a step that said something takes
    // a request that is there but does not wait for one.
    bool closed = sayLines();
    // With a 50 ms interval, a step that has just reported a closed connection passes 0 and
    // returns promptly; otherwise it waits up to 50 ms.
    if (impl.transport->Take(impl.request, closed ? 0 : options_.pollIntervalMs)) return handle();
    // Lines may have come in during the wait. sayLines() stands on the left so that it runs even
    // when closed is already true; swapped, the short circuit would skip it.
    closed = sayLines() || closed;
    // Looked at only when Take() gave nothing, so a request in hand is handled before a failure
    // ends the loop.
    if (!impl.transport->Failure().empty()) {
        service_.pollStep(StepResult::kError);
        return StepResult::kError;
    }
    const StepResult result = closed ? StepResult::kDropped : StepResult::kNothing;
    service_.pollStep(result);
    // Reached only by steps that took no request and saw no failure.
    ServiceLog::Step();
    return result;
}

bool PortIsValid(const std::string& port) {
    // Five characters keep value at 99999 or less, so the sum below cannot overflow a long.
    if (port.empty() || port.size() > 5) return false;
    long value = 0;
    for (char c : port) {
        // Signs, spaces and the "*" that prepare() can bind are all refused here.
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    // "0" and "65536" fail on the range, while leading zeros pass: "00080" counts as 80.
    return value >= 1 && value <= 65535;
}

}  // namespace kov::reqserver
