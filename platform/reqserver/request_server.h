// RequestServer: the request/reply server core of the services (printgate,
// drawerhub). One ZeroMQ STREAM socket bound to prefix + port, polled in 50 ms
// steps. The server speaks ZMTP 3.0 itself on each connection (zmtp_peer.h),
// as a ROUTER socket would to REQ and DEALER clients, and answers each request
// on the connection it came over: a reply can only go to the connection that
// asked, whatever routing id (identity) another connection gives itself.
//
// A request is accepted when it is exactly
//   [empty delimiter] [one body frame]
// which is what a REQ socket sends. The reply goes back as
//   [empty delimiter] [reply body]
// so a REQ client sees the same bytes a REP socket would have sent.
//   - [""] [body] [more bodies...]: the service's extraFramesReply() is sent
//     (the protocol's "illegal" reply); nothing runs.
//   - a frame above maxMessageBytes: its bytes are skipped as they come and
//     the service's oversizedReply() is sent; nothing runs.
//   - anything else (no delimiter, a delimiter that is not empty, no body):
//     dropped with a console line and RequestService::dropped(); no reply.
//   - a peer that does not speak ZMTP 3.0 with the NULL mechanism from a REQ
//     or DEALER socket, or breaks its framing: its connection is closed, with
//     a console line and RequestService::dropped().
// The server knows nothing of the protocol: bodies are opaque bytes and every
// reply and console line that names the protocol comes from the service.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/reqserver/peer_process.h"

namespace kov::reqserver {

constexpr int kDefaultPollIntervalMs = 50;
// How long a new connection has for its greeting and READY.
constexpr int kDefaultGreetingTimeoutMs = 30000;
constexpr std::int64_t kDefaultMaxMessageBytes = 64LL * 1024 * 1024;

// What one poll step of the loop gave (reported to RequestService::pollStep).
enum class StepResult {
    kRequest,  // a well-formed request arrived and is about to be handled
    kNothing,  // nothing arrived within the poll interval (or no socket is bound)
    kError,    // a ZeroMQ error while polling or receiving, or a receive that would block
    kDropped,  // a malformed envelope was dropped, or a connection closed for a broken protocol
    kExtraFrames,  // a request of several body frames; the extra-frames reply is sent
    kOversized,    // a request with a frame above the bound; the oversized reply is sent
};

// What a handled request gives back.
struct HandlerResult {
    std::string reply;  // the reply body (sent as one frame)
    bool stop = false;  // end the loop once the reply has been sent
};

// The service behind the server; every protocol reply and every console line
// of the service's own comes from here. All calls run on the serving thread.
class RequestService {
public:
    virtual ~RequestService() = default;
    // One well-formed request body; returns the reply to send to its peer.
    virtual HandlerResult handle(std::string_view body) = 0;
    // The same into result, which the server keeps from request to request:
    // its reply comes empty but with the buffer of the replies before, so a
    // service that writes its reply there allocates nothing for it. The
    // default takes handle()'s.
    virtual void handleInto(std::string_view body, HandlerResult& result) { result = handle(body); }
    // The reply to a request that carried more than one body frame.
    virtual std::string extraFramesReply() = 0;
    // The reply to a request with a frame above the bound; why says so
    // ("a frame of 70005 bytes, more than the largest accepted (65536 bytes)").
    // The default sends nothing back.
    virtual bool oversizedReply(std::string_view why, std::string& reply);
    // The reply when handle() threw; "what" is the exception's text (or
    // "unknown exception"). The default sends nothing back (the server writes
    // a console line); printgate answers its protocol's failure code.
    virtual bool failureReply(std::string_view what, std::string& reply);
    // After every receive attempt, before the request is handled.
    virtual void pollStep(StepResult result) { (void)result; }
    // A malformed envelope was dropped; reason says what was wrong
    // ("no empty delimiter frame", "no body frame", "a peer that does not
    // speak ZMTP 3"). For a trace line.
    virtual void dropped(std::string_view reason) { (void)reason; }
    // Console output of the server (the text carries its own line ends).
    // The default writes to standard output and flushes.
    virtual void console(std::string_view text);
};

struct ServerOptions {
    // Names the server in console lines: "<name>::lazyConnect() connection string: ...".
    std::string className = "RequestServer";
    // The endpoint is prefix + port.
    std::string endpointPrefix = "tcp://127.0.0.1:";
    // Largest frame accepted; a request with a larger one is refused (oversizedReply).
    std::int64_t maxMessageBytes = kDefaultMaxMessageBytes;
    int pollIntervalMs = kDefaultPollIntervalMs;
    // When binding fails: true ends startServer at once with 1; false runs the
    // loop all the same (no request can arrive; each step waits one poll
    // interval on the replaceable clock and reports kNothing) until stopped.
    bool endOnBindFailure = true;
    // A connection that has not finished its greeting and READY within this
    // time (on the replaceable clock) is closed, so that connections left
    // silent cannot pile up; ZeroMQ's own handshake bound is the same.
    int greetingTimeoutMs = kDefaultGreetingTimeoutMs;
};

// Console lines (each with a line end unless noted), N = className:
//   "N::startServer(): Context created."
//   "N::lazyConnect() connection string: " + endpoint
//   "N::lazyConnect() context/socket 1/1"
//   "N::lazyConnect(): " + text + " errno: " + number       (bind failed)
//   "Error in N::rcvMsg(): " + text + " errno: " + number   (receive error)
//   "Warning in N::rcvMsg(): request dropped: " + reason    (malformed envelope)
//   "Warning in N::rcvMsg(): connection closed: " + reason  (the peer broke the protocol,
//                                                            or did not greet in time)
//   "Warning in N::rcvMsg(): request refused: " + why        (a frame above the bound)
//   "Error in N::sendMsg(): " + text + " errno: " + number  (send failed, peer gone)
//   "Error in N::sndMsg()"                                  (send would block: peer not reading)
//   "Error in N::handle(): " + text                          (handler threw)
//   "Error in N::startServer(): " + text + " errno: " + number  (leaves the loop)
//   "Host port: " + port                                     (the loop has ended)
// A service log counts the repeats of a line from one process (ServiceLog:
// the server names the process of each request with ServiceLog::SourceSet).
// True for a decimal port number from 1 to 65535 (digits only): what a
// service accepts as its port argument before it binds.
bool PortIsValid(const std::string& port);

class RequestServer {
public:
    RequestServer(RequestService& service, ServerOptions options);
    virtual ~RequestServer();
    RequestServer(const RequestServer&) = delete;
    RequestServer& operator=(const RequestServer&) = delete;

    // prepare(port), then serve() (see endOnBindFailure), then "Host port: ".
    // 0 after a stop; 1 when binding failed or a ZeroMQ error left the loop.
    int startServer(const std::string& port);
    // Creates the context and binds prefix + port: 0 bound, 1 not.
    int prepare(const std::string& port);
    // Runs steps until a handler asks to stop or requestStop() is called.
    // 0 after a stop (1 when binding had failed); 1 after a ZeroMQ error.
    int serve();
    // One step: poll, receive, check the envelope, handle, reply.
    StepResult processRequest();
    // Ends serve() after the current step; safe from any thread.
    void requestStop() { stopRequested_.store(true); }

    // Who sent the request being handled: the routing id its client gave
    // itself and the server's descriptor of its connection, as the connection
    // was seen when it came up. Valid while RequestService::handle runs (on
    // the serving thread); empty between requests.
    const RequestPeer& requestPeer() const;

    // The endpoint the socket is bound to ("tcp://127.0.0.1:40123"); empty when unbound.
    std::string boundEndpoint() const;
    const ServerOptions& options() const { return options_; }
    // Why the last prepare() could not bind ("could not bind
    // tcp://127.0.0.1:5560: Address already in use"); "" when it bound.
    std::string bindError() const;

    // Counters for tests and load figures.
    struct Counters {
        std::uint64_t requests = 0;     // well-formed requests handled
        std::uint64_t replies = 0;      // replies handed to ZeroMQ
        std::uint64_t sendFailures = 0; // replies ZeroMQ refused (peer gone or not reading)
        std::uint64_t extraFrames = 0;  // requests answered with the extra-frames reply
        std::uint64_t oversized = 0;    // requests answered with the oversized reply
        std::uint64_t dropped = 0;      // malformed envelopes dropped, connections closed
        std::uint64_t connections = 0;  // connections open now
    };
    Counters counters() const;

private:
    struct Impl;
    struct Connection;
    // Takes one arrival of the socket (a chunk of a connection's bytes, or a
    // connection that came up or went); waits up to the poll interval when wait.
    StepResult receive(bool wait);
    // Handles the message of the connection first in line.
    StepResult handleNext();
    void refuse(const char* reason);
    void closeSilentConnections();
    void sendTo(const std::string& id, std::string_view bytes);
    void sendReply(const std::string& id, const std::string& reply);

    std::unique_ptr<Impl> impl_;
    RequestService& service_;
    ServerOptions options_;
    std::atomic<bool> stopRequested_{false};
};

}  // namespace kov::reqserver
