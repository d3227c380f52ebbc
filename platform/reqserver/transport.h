// Transport: the request server's connections, served by a thread of their
// own over plain non-blocking TCP (epoll), each speaking ZMTP through its
// ZmtpPeer, so that what the transport owes a peer never waits for a request
// to be handled: a new connection's greeting and READY, a PONG for each
// PING, reading and writing, the greeting's time-out, the bounds.
//
// The thread owns the listening socket, accepts (a reserve descriptor makes
// a process out of descriptors refuse a connection instead of spinning on
// it; a headroom of descriptors stays for the service's files), and keeps
// one record per connection for exactly as long as the connection lives.
// A connection is read while what it sent ahead of the request being
// handled holds less than aheadBytes and its unsent replies less than
// unsentBytes; reading stops there and goes on once they drain, so a peer
// that sends without reading holds no more than that, and a REQ client
// that only sends PINGs while its request is handled is read and answered
// all along. The connections of one process (of one host for a remote
// peer) are bounded: one beyond the bound is refused at once. Those whose
// process is not told yet count for their user, who may hold more of them
// (they may be of several processes); once the next look tells their
// process, those beyond its bound are refused.
//
// The request thread takes whole requests (Take: one per connection in the
// line at a time, in the order they came), handles them and hands the
// replies back (Answer, Done) without blocking; a connection's descriptor
// stays open while its request is handled. What the transport has to say
// (a connection closed for breaking the protocol or not greeting, a
// refusal, replies that could not be sent) is given to the request thread
// as lines (TakeLines), each for the process of its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/reqserver/peer_process.h"
#include "platform/reqserver/zmtp_peer.h"
#include "platform/thread/thread.h"

namespace kov::reqserver {

struct TransportOptions {
    std::uint64_t maxFrameBytes = 64ull * 1024 * 1024;
    int greetingTimeoutMs = 30000;
    // A message larger than aheadBytes is read one at a time for each user
    // (a remote host) and must come whole within this time, or its
    // connection is closed.
    int messageTimeoutMs = 30000;
    // The most connections one process may hold at once (a user four
    // times as many whose process is not told yet).
    int maxConnectionsPerProcess = 64;
    // What a connection may send ahead of its request being handled.
    std::size_t aheadBytes = 65536;
    // The unsent bytes (replies, PONGs) beyond which a connection is read no further.
    std::size_t unsentBytes = 65536;
    // The descriptors kept for the service's own files: connections take at
    // most the process's limit less these.
    std::size_t descriptorHeadroom = 256;
};

// A line of the transport, said by the request thread for its connection's process.
struct TransportLine {
    enum class Kind {
        kClosed,      // the connection was closed: text is the reason
        kRefused,     // a connection was refused: text is the reason
        kSendFailed,  // writing to a connection failed: text is the error and the replies not sent
        kNotSent,     // replies were not sent as the connection closed: text says which
    };
    Kind kind = Kind::kClosed;
    int source = 0;  // ServiceLog's source: the connection's pid, or kUnknownSource
    std::string text;
    std::uint32_t count = 1;   // the same line this many times
    std::uint32_t replies = 0;  // kNotSent: the replies it counts
    unsigned long untold = 0;   // the peer socket whose process the search thread may still tell (0: none)
};

class Transport {
public:
    struct Connection;
    // The request the request thread handles (between Take and Answer or Done).
    struct Request {
        Connection* connection = nullptr;
        RequestPeer* peer = nullptr;                 // the connection's one record of its peer
        const ZmtpPeer::Message* message = nullptr;  // the request's message
    };
    struct Counts {
        std::uint64_t connections = 0;     // open now
        std::uint64_t heldBytes = 0;       // what connections sent ahead and their unsent bytes, now
        std::uint64_t readingStopped = 0;  // connections read no further until they drain, now
        std::uint64_t accepted = 0;        // connections accepted (refused ones aside), ever
    };

    explicit Transport(TransportOptions options);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Listens on endpoint ("tcp://127.0.0.1:5560"; the port "*" for any
    // free one); false with the error number and the reason.
    bool Listen(const std::string& endpoint, int& error, std::string& why);
    // The endpoint listened on ("tcp://127.0.0.1:40123"); "" before.
    std::string Endpoint() const;
    bool Listening() const;
    // Starts the thread (after Listen); false when it cannot be started.
    bool Start();
    // Ends the thread (bounded join) and closes every connection.
    void Stop();

    // The request thread's side. Take waits up to waitMs (real time) for a
    // request or a line; true with the next connection's request.
    bool Take(Request& request, int waitMs);
    void TakeLines(std::vector<TransportLine>& lines);
    // The process the request's lines are said for: the connection's pid,
    // looked for again at a request a second (of the clock) after it could
    // not be told; ServiceLog::kUnknownSource while it cannot.
    int SourceOf(const Request& request);
    // Hands the reply back (the frames of envelope, the delimiter and body);
    // false when the connection had ended and nothing is sent.
    bool Answer(Request& request, std::string_view body);
    // Ends the request without a reply.
    void Done(Request& request);

    Counts counts() const;
    // Why the thread ended on its own ("" while it runs, or after a stop).
    std::string Failure() const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
    WorkerThread thread_;
};

// How a line names the process of its connection: "pid 4711", "an unidentified peer".
std::string SourceWords(int source);

}  // namespace kov::reqserver
