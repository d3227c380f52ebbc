// RequestServer: the request/reply server core of the services (printgate,
// drawerhub). Its connections are served by a transport thread of its own
// (transport.h: plain TCP bound to prefix + port, ZMTP 3.0 spoken on each
// connection by zmtp_peer.h, as a ROUTER socket would to REQ and DEALER
// clients); the serving thread takes whole requests in 50 ms steps, handles
// them one at a time and answers each on the connection it came over: a reply
// can only go to the connection that asked, whatever routing id (identity)
// another connection gives itself.
//
// A request is accepted when it is
//   [envelope...] [empty delimiter] [one body frame]
// which is what a REQ socket sends (its envelope is empty; a REQ_CORRELATE
// socket puts its request id there). The reply goes back as
//   [envelope...] [empty delimiter] [reply body]
// so a REQ client sees the same bytes a REP socket would have sent.
//   - [""] [body] [more bodies...]: the service's extraFramesReply() is sent
//     (the protocol's "illegal" reply); nothing runs.
//   - a frame above maxMessageBytes: its bytes are skipped as they come and
//     the service's oversizedReply() is sent; nothing runs.
//   - anything else (no empty delimiter, no body, an envelope above 255
//     bytes): dropped with a console line and RequestService::dropped(); no reply.
//   - a peer that does not speak ZMTP 3.0 with the NULL mechanism from a REQ
//     or DEALER socket, or breaks its framing: its connection is closed, with
//     a console line and RequestService::dropped().
// The server knows nothing of the protocol: bodies are opaque bytes and every
// reply and console line that names the protocol comes from the service.
#pragma once

#include <atomic>
#include <cstddef>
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
// The most connections one process may hold at once: an application needs
// one for each control it opens and one more while a control reconnects;
// beyond this bound a process can only be one that takes descriptors.
constexpr int kDefaultMaxConnectionsPerProcess = 64;
// What a connection may send ahead of its request being handled, and the
// unsent bytes beyond which it is read no further (as a high-water mark).
constexpr std::size_t kDefaultAheadBytes = 65536;
constexpr std::size_t kDefaultUnsentBytes = 65536;

// What one poll step of the loop gave (reported to RequestService::pollStep).
enum class StepResult {
    kRequest,  // a well-formed request arrived and is about to be handled
    kNothing,  // nothing arrived within the poll interval (or no socket is bound)
    kError,    // the transport failed (its thread ended on an error)
    kDropped,  // a malformed envelope was dropped, or a connection closed for a broken protocol
               // or a missing greeting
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
    // The endpoint is prefix + port: "tcp://" and "*" (every address),
    // "localhost", an IPv4 address or an IPv6 one in brackets, then ":"; the
    // port "*" takes a free one.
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
    // A process's connections beyond this bound are refused at once (as
    // are a remote host's; a user's whose process is not told yet beyond
    // four times it, and those of its process beyond it once it is told).
    int maxConnectionsPerProcess = kDefaultMaxConnectionsPerProcess;
    std::size_t aheadBytes = kDefaultAheadBytes;
    std::size_t unsentBytes = kDefaultUnsentBytes;
};

// Console lines (each with a line end unless noted), N = className:
//   "N::startServer(): Context created."
//   "N::lazyConnect() connection string: " + endpoint
//   "N::lazyConnect() context/socket 1/1"
//   "N::lazyConnect(): " + text + " errno: " + number       (bind failed)
//   "Warning in N::rcvMsg(): request dropped: " + reason    (malformed envelope)
//   "Warning in N::rcvMsg(): connection closed: " + reason  (the peer broke the protocol,
//                                                            or did not greet in time)
//   "Warning in N::rcvMsg(): connection refused: " + reason (a process beyond its
//                                                            bound, no descriptor left)
//   "Warning in N::rcvMsg(): request refused: " + why        (a frame above the bound)
//   "Error in N::sendMsg(): " + text + " errno: " + number + " (1 reply for pid 4711 not sent)"
//                                                           (writing failed: peer reset)
//   "Error in N::sndMsg(): 1 reply for pid 4711 not sent: its connection closed"
//                                                           (the peer left before its reply)
//   "Error in N::handle(): " + text                          (handler threw)
//   "Error in N::startServer(): " + text + " errno: " + number  (the transport failed: leaves the loop)
//   "Host port: " + port                                     (the loop has ended)
// Each line about a connection is said for its process (ServiceLog::SourceSet,
// "an unidentified peer" in the line where it is not told), so that a
// service log counts the repeats of one process apart from the others'.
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
    // One step: take what the transport has (waiting up to the poll
    // interval), say its lines, check the envelope, handle, reply.
    StepResult processRequest();
    // Ends serve() after the current step; safe from any thread.
    void requestStop() { stopRequested_.store(true); }

    // Who sent the request being handled: the one record the server keeps
    // of its connection for as long as the connection lives (the routing id
    // its client gave itself, the server's descriptor of it, its two ends as
    // it came up, whether it has ended). Valid while RequestService::handle
    // runs (on the serving thread); empty between requests. The descriptor
    // stays the connection's until the request is answered.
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
        std::uint64_t replies = 0;      // replies handed to the connections
        std::uint64_t sendFailures = 0; // replies not sent (the peer had gone, or its connection failed)
        std::uint64_t extraFrames = 0;  // requests answered with the extra-frames reply
        std::uint64_t oversized = 0;    // requests answered with the oversized reply
        std::uint64_t dropped = 0;      // malformed envelopes dropped, connections closed
        std::uint64_t connections = 0;  // connections open now
        std::uint64_t refused = 0;      // connections refused (a process beyond its bound, no descriptor)
        std::uint64_t heldBytes = 0;    // what the connections sent ahead and their unsent bytes, now
        std::uint64_t readingStopped = 0;  // connections read no further until they drain, now
    };
    Counters counters() const;

private:
    struct Impl;
    // Says what the transport had to say; true when it closed a connection.
    bool sayLines();
    StepResult handle();

    std::unique_ptr<Impl> impl_;
    RequestService& service_;
    ServerOptions options_;
    std::atomic<bool> stopRequested_{false};
};

}  // namespace kov::reqserver
