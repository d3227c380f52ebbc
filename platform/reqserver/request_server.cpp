#include "platform/reqserver/request_server.h"

#include <cerrno>
#include <deque>
#include <exception>
#include <iostream>
#include <string>
#include <unordered_map>
#include <utility>

#include <zmq.hpp>

#include "platform/clock/clock.h"
#include "platform/reqserver/service_log.h"
#include "platform/reqserver/zmtp_peer.h"

namespace kov::reqserver {

bool RequestService::failureReply(std::string_view what, std::string& reply) {
    (void)what;
    (void)reply;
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

// One client connection: its protocol state, and who is at its other end.
struct RequestServer::Connection {
    explicit Connection(std::uint64_t maxFrameBytes) : zmtp(maxFrameBytes) {}
    ZmtpPeer zmtp;
    RequestPeer peer;     // fd and ends from when it came up; routing id from its READY
    bool queued = false;  // its message waits in the line of messages to handle
    int source = 0;       // the process its lines are said for; 0 until its first request
    std::int64_t openedMs = 0;  // when it came up, for the greeting's bound
    std::int64_t sourceLookedMs = 0;  // when an unknown source was looked for last
};

struct RequestServer::Impl {
    std::unique_ptr<zmq::context_t> context;
    std::unique_ptr<zmq::socket_t> socket;
    std::string port;
    bool bindFailed = false;
    std::string bindError;
    // The client connections by the STREAM socket's id of each.
    std::unordered_map<std::string, std::unique_ptr<Connection>> connections;
    // The ids of the connections whose message waits, in order of arrival.
    std::deque<std::string> line;
    const Connection* handling = nullptr;  // the connection whose request is being handled
    RequestPeer noPeer;
    std::int64_t silentLookedMs = 0;  // when connections were last looked at for a missing greeting
    QuickHolder holders;  // names the process of each connection's lines
    HandlerResult handled;  // kept across requests for the reply's buffer
    std::string answer;     // bytes the protocol sends back on its own (a PONG)
    std::string framed;     // the reply as it goes out
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> replies{0};
    std::atomic<std::uint64_t> sendFailures{0};
    std::atomic<std::uint64_t> extraFrames{0};
    std::atomic<std::uint64_t> oversized{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> open{0};
};

namespace {

// One console line of a ZeroMQ error: the prefix, the error's text and its number.
std::string ErrorLine(const std::string& prefix, const zmq::error_t& e) {
    return prefix + e.what() + " errno: " + std::to_string(e.num()) + '\n';
}

// Why the message cannot be answered; nullptr when it can.
const char* RefusalOf(const ZmtpPeer::Message& message) {
    if (!message.delimiterEmpty) return "no empty delimiter frame";
    if (message.frames < 2) return "no body frame";
    return nullptr;
}

}  // namespace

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
    return impl_->handling != nullptr ? impl_->handling->peer : impl_->noPeer;
}

RequestServer::Counters RequestServer::counters() const {
    Counters c;
    c.requests = impl_->requests.load();
    c.replies = impl_->replies.load();
    c.sendFailures = impl_->sendFailures.load();
    c.extraFrames = impl_->extraFrames.load();
    c.oversized = impl_->oversized.load();
    c.dropped = impl_->dropped.load();
    c.connections = impl_->open.load();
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
        // The raw connections: each client's ZMTP is spoken here, so that a
        // reply goes back on the connection its request came over.
        impl_->socket = std::make_unique<zmq::socket_t>(*impl_->context, zmq::socket_type::stream);
        service_.console(name + "::lazyConnect() connection string: " + endpoint + "\n");
        impl_->socket->set(zmq::sockopt::linger, 0);
        // A connection that comes up or goes is told as an empty message.
        impl_->socket->set(zmq::sockopt::stream_notify, true);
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
    // The stop is used up: a later serve() runs again.
    stopRequested_.store(false);
    // What the log counted is said as the loop ends, before the service's last lines.
    ServiceLog::Step(true);
    return result;
}

void RequestServer::sendTo(const std::string& id, std::string_view bytes) {
    // The frames of one connection: the socket's id of it, then its bytes.
    // A connection that has gone meanwhile costs nothing but the failure.
    try {
        const auto flags = zmq::send_flags::dontwait | zmq::send_flags::sndmore;
        zmq::message_t to(id.data(), id.size());
        zmq::message_t data(bytes.data(), bytes.size());
        if (!impl_->socket->send(to, flags) || !impl_->socket->send(data, zmq::send_flags::dontwait)) return;
    } catch (const zmq::error_t&) {
    }
}

void RequestServer::sendReply(const std::string& id, const std::string& reply) {
    const std::string& name = options_.className;
    impl_->framed.clear();
    AppendZmtpReply(impl_->framed, reply);
    // The reply goes to the connection of this request and to no other. It
    // is counted before it leaves, so that a client holding its reply finds
    // it counted; a send that fails takes the count back.
    ++impl_->replies;
    try {
        zmq::message_t to(id.data(), id.size());
        zmq::message_t body(impl_->framed.data(), impl_->framed.size());
        if (!impl_->socket->send(to, zmq::send_flags::dontwait | zmq::send_flags::sndmore) ||
            !impl_->socket->send(body, zmq::send_flags::dontwait)) {
            --impl_->replies;
            ++impl_->sendFailures;
            service_.console("Error in " + name + "::sndMsg()\n");
        }
    } catch (const zmq::error_t& e) {
        // EHOSTUNREACH: the peer left before its reply; the loop goes on.
        --impl_->replies;
        ++impl_->sendFailures;
        service_.console(ErrorLine("Error in " + name + "::sendMsg(): ", e));
    }
}

void RequestServer::refuse(const char* reason) {
    // Nobody can be answered safely: the message does not say it wants an answer.
    ++impl_->dropped;
    service_.console("Warning in " + options_.className + "::rcvMsg(): request dropped: " + reason + "\n");
    service_.dropped(reason);
}

StepResult RequestServer::receive(bool wait) {
    Impl& impl = *impl_;
    zmq::message_t id;
    if (!impl.socket->recv(id, wait ? zmq::recv_flags::none : zmq::recv_flags::dontwait)) return StepResult::kNothing;
    // A STREAM socket's message is always the id and one frame of data.
    zmq::message_t data;
    if (!id.more() || !impl.socket->recv(data, zmq::recv_flags::dontwait)) return StepResult::kNothing;
    std::string key = id.to_string();
    auto found = impl.connections.find(key);
    if (data.size() == 0) {
        if (found == impl.connections.end()) {
            // A connection came up: its ends are noted now, while the
            // descriptor surely is its own, and this end speaks first.
            auto connection = std::make_unique<Connection>(static_cast<std::uint64_t>(options_.maxMessageBytes));
            connection->peer.connectionFd = zmq_msg_get(data.handle(), ZMQ_SRCFD);
            connection->peer.connection = ConnectionOf(connection->peer.connectionFd);
            connection->openedMs = ClockMonotonicMs();
            impl.connections.emplace(key, std::move(connection));
            ++impl.open;
            sendTo(key, ZmtpPeer::Opening());
        } else if (found->second->queued) {
            // It went: its waiting request is still handled (its sender has left).
            found->second->peer.closed = true;
        } else {
            impl.connections.erase(found);
            --impl.open;
        }
        return StepResult::kNothing;
    }
    if (found == impl.connections.end()) return StepResult::kNothing;  // what a connection gone sent last
    Connection& connection = *found->second;
    impl.answer.clear();
    const ZmtpPeer::Fed fed =
        connection.zmtp.Feed(std::string_view(static_cast<const char*>(data.data()), data.size()), impl.answer);
    if (!impl.answer.empty()) sendTo(key, impl.answer);
    if (fed == ZmtpPeer::Fed::kBroken) {
        const std::string why = connection.zmtp.Why();
        ++impl.dropped;
        service_.console("Warning in " + options_.className + "::rcvMsg(): connection closed: " + why + "\n");
        service_.dropped(why);
        if (!connection.queued) {
            sendTo(key, std::string_view());  // an empty message closes the connection
            impl.connections.erase(found);
            --impl.open;
        }
        return StepResult::kDropped;
    }
    if (fed == ZmtpPeer::Fed::kMessage && !connection.queued) {
        connection.peer.routingId = connection.zmtp.Identity();
        connection.queued = true;
        impl.line.push_back(std::move(key));
    }
    return StepResult::kNothing;
}

StepResult RequestServer::handleNext() {
    Impl& impl = *impl_;
    const std::string id = std::move(impl.line.front());
    impl.line.pop_front();
    Connection& connection = *impl.connections.at(id);
    connection.queued = false;
    const ZmtpPeer::Message& message = connection.zmtp.Current();
    // The lines said for this request are its sender's (named once a connection).
    // One that could not be told is looked for again a second later: the
    // search of all processes may have been spent on another connection.
    const bool unknown = connection.source == ServiceLog::kUnknownSource;
    if (connection.source == 0 || (unknown && ClockMonotonicMs() - connection.sourceLookedMs >= 1000)) {
        const int holder = impl.holders.Of(connection.peer);
        connection.source = holder > 0 ? holder : ServiceLog::kUnknownSource;
        connection.sourceLookedMs = ClockMonotonicMs();
    }
    ServiceLog::SourceSet(connection.source);

    StepResult result = StepResult::kRequest;
    const char* refusal = RefusalOf(message);
    if (message.oversized) {
        result = StepResult::kOversized;
    } else if (refusal != nullptr) {
        result = StepResult::kDropped;
    } else if (message.frames > 2) {
        result = StepResult::kExtraFrames;
    }
    HandlerResult& handled = impl.handled;
    handled.reply.clear();
    handled.stop = false;
    bool haveReply = true;
    if (result == StepResult::kDropped) {
        refuse(refusal);
        haveReply = false;
        service_.pollStep(result);
    } else {
        service_.pollStep(result);
        const std::string& name = options_.className;
        impl.handling = &connection;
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
            handled = HandlerResult();
            haveReply = service_.failureReply(e.what(), handled.reply);
        } catch (...) {
            service_.console("Error in " + name + "::handle(): unknown exception\n");
            handled = HandlerResult();
            haveReply = service_.failureReply("unknown exception", handled.reply);
        }
        impl.handling = nullptr;
    }
    if (haveReply) sendReply(id, handled.reply);
    ServiceLog::SourceSet(ServiceLog::kServiceSource);
    if (handled.stop) stopRequested_.store(true);

    // The connection's next message, if it sent one meanwhile, waits its turn.
    impl.answer.clear();
    const ZmtpPeer::Fed next = connection.zmtp.Consume(impl.answer);
    if (!impl.answer.empty()) sendTo(id, impl.answer);
    if (connection.peer.closed || next == ZmtpPeer::Fed::kBroken) {
        if (next == ZmtpPeer::Fed::kBroken && !connection.peer.closed) {
            ++impl.dropped;
            service_.console("Warning in " + options_.className + "::rcvMsg(): connection closed: " +
                             connection.zmtp.Why() + "\n");
            service_.dropped(connection.zmtp.Why());
            sendTo(id, std::string_view());
        }
        impl.connections.erase(id);
        --impl.open;
    } else if (next == ZmtpPeer::Fed::kMessage) {
        connection.queued = true;
        impl.line.push_back(id);
    }
    return result;
}

StepResult RequestServer::processRequest() {
    const std::string& name = options_.className;
    zmq::socket_t* socket = impl_->socket.get();
    if (socket == nullptr) {
        // Nothing can arrive without a socket; keep the step's pace.
        ClockSleepMs(options_.pollIntervalMs);
        service_.pollStep(StepResult::kNothing);
        return StepResult::kNothing;
    }
    StepResult received = StepResult::kNothing;
    try {
        // What has arrived is taken first (without waiting when a request
        // waits already), so that the connections are read as they are answered.
        received = receive(impl_->line.empty());
    } catch (const zmq::error_t& e) {
        service_.console(ErrorLine("Error in " + name + "::rcvMsg(): ", e));
        service_.pollStep(StepResult::kError);
        return StepResult::kError;
    }
    if (impl_->line.empty()) {
        closeSilentConnections();
        service_.pollStep(received);
        ServiceLog::Step();
        return received;
    }
    return handleNext();
}

void RequestServer::closeSilentConnections() {
    // Looked at once a second at most: an idle step costs no walk of all connections.
    Impl& impl = *impl_;
    const std::int64_t now = ClockMonotonicMs();
    if (now - impl.silentLookedMs < 1000) return;
    impl.silentLookedMs = now;
    const std::string why = "a peer that did not greet within " + std::to_string(options_.greetingTimeoutMs) + " ms";
    for (auto it = impl.connections.begin(); it != impl.connections.end();) {
        const Connection& connection = *it->second;
        if (connection.zmtp.Greeted() || connection.queued || now - connection.openedMs < options_.greetingTimeoutMs) {
            ++it;
            continue;
        }
        ++impl.dropped;
        service_.console("Warning in " + options_.className + "::rcvMsg(): connection closed: " + why + "\n");
        service_.dropped(why);
        sendTo(it->first, std::string_view());  // an empty message closes the connection
        it = impl.connections.erase(it);
        --impl.open;
    }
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
