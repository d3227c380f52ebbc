#include "platform/reqserver/request_server.h"

#include <cerrno>
#include <exception>
#include <iostream>
#include <map>
#include <string>
#include <utility>

#include <zmq.hpp>

#include "platform/clock/clock.h"

namespace kov::reqserver {

bool RequestService::failureReply(std::string_view what, std::string& reply) {
    (void)what;
    (void)reply;
    return false;
}

void RequestService::console(std::string_view text) {
    std::cout << text << std::flush;
}

struct RequestServer::Impl {
    std::unique_ptr<zmq::context_t> context;
    std::unique_ptr<zmq::socket_t> socket;
    std::string port;
    bool bindFailed = false;
    std::string bindError;
    RequestPeer peer;  // the sender of the request being handled, once asked for
    // The frames of the request being handled (null between requests), from
    // which requestPeer() takes its sender.
    const zmq::message_t* peerRoutingId = nullptr;
    const zmq::message_t* peerBody = nullptr;
    HandlerResult handled;  // kept across requests for the reply's buffer
    // The refusals of the last second by peer (routing id) and reason: the
    // first is written, the repeats are counted into one line a second.
    struct RefusalRun {
        std::int64_t startMs = 0;
        std::uint64_t repeats = 0;
    };
    std::map<std::pair<std::string, std::string>, RefusalRun> refusals;
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> replies{0};
    std::atomic<std::uint64_t> sendFailures{0};
    std::atomic<std::uint64_t> extraFrames{0};
    std::atomic<std::uint64_t> dropped{0};
};

namespace {

// One console line of a ZeroMQ error: the prefix, the error's text and its number.
std::string ErrorLine(const std::string& prefix, const zmq::error_t& e) {
    return prefix + e.what() + " errno: " + std::to_string(e.num()) + '\n';
}

}  // namespace

// One received envelope, split as the checks need it.
struct Envelope {
    zmq::message_t routingId;
    zmq::message_t body;
    std::size_t frames = 0;       // all frames, the routing id included
    bool delimiterEmpty = false;  // the second frame exists and is empty
    bool complete = true;         // every frame announced by "more" arrived
};

RequestServer::RequestServer(RequestService& service, ServerOptions options)
    : impl_(std::make_unique<Impl>()), service_(service), options_(std::move(options)) {}

RequestServer::~RequestServer() {
    // Socket first, then the context.
    if (impl_->socket) {
        impl_->socket->close();
        impl_->socket.reset();
    }
    impl_->context.reset();
}

std::string RequestServer::boundEndpoint() const {
    if (!impl_->socket) return std::string();
    return impl_->socket->get(zmq::sockopt::last_endpoint);
}

std::string RequestServer::bindError() const { return impl_->bindError; }

const RequestPeer& RequestServer::requestPeer() const {
    Impl& impl = *impl_;
    if (impl.peerBody != nullptr) {
        impl.peer.routingId.assign(static_cast<const char*>(impl.peerRoutingId->data()), impl.peerRoutingId->size());
        // The body frame keeps the connection's descriptor from its receipt
        // (a routing id frame made when a poll looked ahead does not).
        impl.peer.connectionFd = zmq_msg_get(impl.peerBody->handle(), ZMQ_SRCFD);
        impl.peerRoutingId = nullptr;
        impl.peerBody = nullptr;
    }
    return impl.peer;
}

RequestServer::Counters RequestServer::counters() const {
    Counters c;
    c.requests = impl_->requests.load();
    c.replies = impl_->replies.load();
    c.sendFailures = impl_->sendFailures.load();
    c.extraFrames = impl_->extraFrames.load();
    c.dropped = impl_->dropped.load();
    return c;
}

int RequestServer::startServer(const std::string& port) {
    int result = prepare(port);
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
    try {
        if (!impl_->context) {
            impl_->context = std::make_unique<zmq::context_t>(1);
            service_.console(name + "::startServer(): Context created.\n");
        }
    } catch (const zmq::error_t& e) {
        service_.console(ErrorLine("Error in " + name + "::startServer(): ", e));
        impl_->bindFailed = true;
        return 1;
    }
    if (impl_->socket) return 0;
    const std::string endpoint = options_.endpointPrefix + port;
    try {
        impl_->socket = std::make_unique<zmq::socket_t>(*impl_->context, zmq::socket_type::router);
        service_.console(name + "::lazyConnect() connection string: " + endpoint + "\n");
        impl_->socket->set(zmq::sockopt::linger, 0);
        // One request must not be able to exhaust memory; a larger frame drops its connection.
        impl_->socket->set(zmq::sockopt::maxmsgsize, options_.maxMessageBytes);
        // A reply to a peer that is gone, or that does not read, fails at once
        // instead of vanishing silently or blocking the loop.
        impl_->socket->set(zmq::sockopt::router_mandatory, true);
        // A client that makes a new socket with the identity of its last one
        // is the newer connection: it takes the identity over (the older one
        // is dropped) instead of having every request ignored while the
        // server has not yet seen the older one go.
        impl_->socket->set(zmq::sockopt::router_handover, true);
        // A step waits for a request at most one poll interval.
        impl_->socket->set(zmq::sockopt::rcvtimeo, options_.pollIntervalMs);
        impl_->socket->bind(endpoint);
        service_.console(name + "::lazyConnect() context/socket 1/1\n");
        impl_->bindFailed = false;
        impl_->bindError.clear();
        return 0;
    } catch (const zmq::error_t& e) {
        service_.console(ErrorLine(name + "::lazyConnect(): ", e));
        impl_->bindError = "could not bind " + endpoint + ": " + e.what();
        if (impl_->socket) {
            impl_->socket->close();
            impl_->socket.reset();
        }
        impl_->bindFailed = true;
        return 1;
    }
}

int RequestServer::serve() {
    int result = impl_->bindFailed ? 1 : 0;
    try {
        while (!stopRequested_.load()) processRequest();
    } catch (const zmq::error_t& e) {
        service_.console(ErrorLine("Error in " + options_.className + "::startServer(): ", e));
        result = 1;
    }
    // The repeats counted so far are not lost with the loop.
    countRefusals(true);
    // The stop is used up: a later serve() runs again.
    stopRequested_.store(false);
    return result;
}

namespace {

// Receives one envelope from socket: kRequest when one arrived (whatever
// its form), kNothing when none came within the poll interval. The receive
// waits up to that interval (the socket's receive time-out, set at prepare),
// so a request that is there costs no poll and no look at the socket's
// events before it is taken.
StepResult ReceiveEnvelope(zmq::socket_t& socket, Envelope& envelope) {
    if (!socket.recv(envelope.routingId)) return StepResult::kNothing;
    envelope.frames = 1;
    // The frames of one message arrive together: the rest never blocks.
    // Only the first body is kept; the others are counted and released.
    bool more = envelope.routingId.more();
    zmq::message_t frame;
    while (more) {
        if (!socket.recv(frame, zmq::recv_flags::dontwait)) {
            envelope.complete = false;
            break;
        }
        ++envelope.frames;
        more = frame.more();
        if (envelope.frames == 2) {
            envelope.delimiterEmpty = frame.size() == 0;
        } else if (envelope.frames == 3) {
            envelope.body.swap(frame);
        }
    }
    return StepResult::kRequest;
}

// Why the envelope cannot be answered; nullptr when it can.
const char* RefusalOf(const Envelope& envelope) {
    if (!envelope.complete) return "incomplete message";
    if (envelope.frames < 2 || !envelope.delimiterEmpty) return "no empty delimiter frame";
    if (envelope.frames < 3) return "no body frame";
    return nullptr;
}

}  // namespace

void RequestServer::refuse(const Envelope& envelope, const char* reason) {
    // Nobody can be answered safely: the envelope does not say who asked.
    ++impl_->dropped;
    const std::string line = "Warning in " + options_.className + "::rcvMsg(): request dropped: " + reason;
    auto key = std::make_pair(envelope.routingId.to_string(), std::string(reason));
    const auto run = impl_->refusals.find(key);
    if (run != impl_->refusals.end()) {
        ++run->second.repeats;
    } else {
        service_.console(line + "\n");
        impl_->refusals.emplace(std::move(key), Impl::RefusalRun{ClockMonotonicMs(), 0});
    }
    service_.dropped(reason);
}

void RequestServer::countRefusals(bool all) {
    if (impl_->refusals.empty()) return;
    const std::int64_t now = ClockMonotonicMs();
    for (auto it = impl_->refusals.begin(); it != impl_->refusals.end();) {
        Impl::RefusalRun& run = it->second;
        if (!all && now - run.startMs < kRefusalCountMs) {
            ++it;
            continue;
        }
        if (run.repeats == 0) {
            it = impl_->refusals.erase(it);
            continue;
        }
        service_.console("Warning in " + options_.className + "::rcvMsg(): request dropped: " + it->first.second +
                         ": " + std::to_string(run.repeats) + " more from the same peer within 1 s\n");
        // A peer that goes on is counted on, a line a second.
        run = Impl::RefusalRun{now, 0};
        if (all) {
            it = impl_->refusals.erase(it);
        } else {
            ++it;
        }
    }
}

void RequestServer::sendReply(Envelope& envelope, const std::string& reply) {
    zmq::message_t& routingId = envelope.routingId;
    const std::string& name = options_.className;
    // The reply goes to the routing id of this request and to no other peer.
    try {
        zmq::message_t delimiter;
        zmq::message_t body(reply.data(), reply.size());
        const auto flags = zmq::send_flags::dontwait | zmq::send_flags::sndmore;
        if (impl_->socket->send(routingId, flags) && impl_->socket->send(delimiter, flags) &&
            impl_->socket->send(body, zmq::send_flags::dontwait)) {
            ++impl_->replies;
        } else {
            ++impl_->sendFailures;
            service_.console("Error in " + name + "::sndMsg()\n");
        }
    } catch (const zmq::error_t& e) {
        // EHOSTUNREACH: the peer left before its reply; the loop goes on.
        ++impl_->sendFailures;
        service_.console(ErrorLine("Error in " + name + "::sendMsg(): ", e));
    }
}

StepResult RequestServer::processRequest() {
    const std::string& name = options_.className;
    countRefusals(false);
    zmq::socket_t* socket = impl_->socket.get();
    if (socket == nullptr) {
        // Nothing can arrive without a socket; keep the step's pace.
        ClockSleepMs(options_.pollIntervalMs);
        service_.pollStep(StepResult::kNothing);
        return StepResult::kNothing;
    }

    Envelope envelope;
    StepResult received = StepResult::kError;
    try {
        received = ReceiveEnvelope(*socket, envelope);
    } catch (const zmq::error_t& e) {
        service_.console(ErrorLine("Error in " + name + "::rcvMsg(): ", e));
        service_.pollStep(StepResult::kError);
        return StepResult::kError;
    }
    if (received != StepResult::kRequest) {
        service_.pollStep(received);
        return received;
    }
    if (const char* reason = RefusalOf(envelope)) {
        refuse(envelope, reason);
        service_.pollStep(StepResult::kDropped);
        return StepResult::kDropped;
    }

    const bool extra = envelope.frames > 3;
    const StepResult result = extra ? StepResult::kExtraFrames : StepResult::kRequest;
    service_.pollStep(result);

    HandlerResult& handled = impl_->handled;
    handled.reply.clear();
    handled.stop = false;
    bool haveReply = true;
    // The sender, for the service that asks who sent the request.
    impl_->peerRoutingId = &envelope.routingId;
    impl_->peerBody = &envelope.body;
    try {
        if (extra) {
            ++impl_->extraFrames;
            handled.reply = service_.extraFramesReply();
        } else {
            ++impl_->requests;
            service_.handleInto(
                std::string_view(static_cast<const char*>(envelope.body.data()), envelope.body.size()), handled);
        }
    } catch (const std::exception& e) {
        service_.console("Error in " + name + "::handle(): " + e.what() + "\n");
        handled = HandlerResult();
        haveReply = service_.failureReply(e.what(), handled.reply);
    } catch (...) {
        service_.console("Error in " + name + "::handle(): unknown exception\n");
        handled = HandlerResult();
        haveReply = service_.failureReply("unknown exception", handled.reply);
    }

    impl_->peerRoutingId = nullptr;
    impl_->peerBody = nullptr;
    impl_->peer.routingId.clear();
    impl_->peer.connectionFd = -1;
    if (haveReply) sendReply(envelope, handled.reply);
    if (handled.stop) stopRequested_.store(true);
    return result;
}

bool PortIsValid(const std::string& port) {
    if (port.empty() || port.size() > 5) return false;
    long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

}  // namespace kov::reqserver
