// RequestServer: the request/reply server core of the services (printgate,
// drawerhub). One ZeroMQ ROUTER socket bound to prefix + port, polled in 50 ms
// steps; every request envelope is checked here, so a peer that sends a
// malformed message and vanishes can never take a reply owed to another one.
//
// An envelope is accepted when it is exactly
//   [routing id] [empty delimiter] [one body frame]
// which is what a REQ socket sends. The reply goes back as
//   [routing id] [empty delimiter] [reply body]
// so a REQ client sees the same bytes a REP socket would have sent.
//   - [id] [""] [body] [more bodies...]: the service's extraFramesReply() is
//     sent to that peer (the protocol's "illegal" reply); nothing runs.
//   - anything else (no delimiter, a delimiter that is not empty, no body):
//     dropped with a console line and RequestService::dropped(); no reply.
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
constexpr std::int64_t kDefaultMaxMessageBytes = 64LL * 1024 * 1024;

// What one poll step of the loop gave (reported to RequestService::pollStep).
enum class StepResult {
    kRequest,  // a well-formed request arrived and is about to be handled
    kNothing,  // nothing arrived within the poll interval (or no socket is bound)
    kError,    // a ZeroMQ error while polling or receiving, or a receive that would block
    kDropped,  // a malformed envelope was dropped
    kExtraFrames,  // a request of several body frames; the extra-frames reply is sent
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
    // The reply when handle() threw; "what" is the exception's text (or
    // "unknown exception"). The default sends nothing back (the server writes
    // a console line); printgate answers its protocol's failure code.
    virtual bool failureReply(std::string_view what, std::string& reply);
    // After every receive attempt, before the request is handled.
    virtual void pollStep(StepResult result) { (void)result; }
    // A malformed envelope was dropped; reason says what was wrong
    // ("no empty delimiter frame", "no body frame"). For a trace line.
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
    // Largest frame accepted; a larger one drops its connection (ZeroMQ maxmsgsize).
    std::int64_t maxMessageBytes = kDefaultMaxMessageBytes;
    int pollIntervalMs = kDefaultPollIntervalMs;
    // When binding fails: true ends startServer at once with 1; false runs the
    // loop all the same (no request can arrive; each step waits one poll
    // interval on the replaceable clock and reports kNothing) until stopped.
    bool endOnBindFailure = true;
};

// Console lines (each with a line end unless noted), N = className:
//   "N::startServer(): Context created."
//   "N::lazyConnect() connection string: " + endpoint
//   "N::lazyConnect() context/socket 1/1"
//   "N::lazyConnect(): " + text + " errno: " + number       (bind failed)
//   "Error in N::rcvMsg(): " + text + " errno: " + number   (receive error)
//   "Warning in N::rcvMsg(): request dropped: " + reason    (malformed envelope; the
//       first of a peer's refusals for a reason within a second; its repeats follow as)
//   "Warning in N::rcvMsg(): request dropped: " + reason + ": " + count + " more from the same peer within 1 s"
//   "Error in N::sendMsg(): " + text + " errno: " + number  (send failed, peer gone)
//   "Error in N::sndMsg()"                                  (send would block: peer not reading)
//   "Error in N::handle(): " + text                          (handler threw)
//   "Error in N::startServer(): " + text + " errno: " + number  (leaves the loop)
//   "Host port: " + port                                     (the loop has ended)
// True for a decimal port number from 1 to 65535 (digits only): what a
// service accepts as its port argument before it binds.
bool PortIsValid(const std::string& port);

// One received message, taken apart (request_server.cpp).
struct Envelope;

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

    // Who sent the request being handled: its routing id and the server's
    // descriptor of its connection. Valid while RequestService::handle runs
    // (on the serving thread); empty between requests. Both are taken from
    // the request's frames at the first call for a request (the descriptor
    // is a look-up in the frame's properties), so a request whose service
    // does not ask costs nothing for them.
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
        std::uint64_t dropped = 0;      // malformed envelopes dropped
    };
    Counters counters() const;

    // A peer's refusals for one reason are counted for this long after the
    // first (on the replaceable clock).
    static constexpr std::int64_t kRefusalCountMs = 1000;

private:
    struct Impl;
    // Writes the first of a peer's refusals, counts its repeats.
    void refuse(const Envelope& envelope, const char* reason);
    // Writes the count line of each peer whose second is over (all: every count).
    void countRefusals(bool all);
    void sendReply(Envelope& envelope, const std::string& reply);

    std::unique_ptr<Impl> impl_;
    RequestService& service_;
    ServerOptions options_;
    std::atomic<bool> stopRequested_{false};
};

}  // namespace kov::reqserver
