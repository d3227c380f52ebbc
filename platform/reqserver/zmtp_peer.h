// ZmtpPeer: the service's end of one client connection, speaking ZMTP 3.0
// with the NULL mechanism as a ROUTER socket would, over the raw bytes a
// ZeroMQ STREAM socket gives (request_server.cpp). Each connection is its own:
// a reply goes back on the connection its request came over, whatever routing
// id (identity) the client gave itself, so no other connection can take a
// live one's replies by naming itself the same.
//
// What this end sends first (Opening()): the greeting (ZMTP 3.0, NULL, not
// as-server) and its READY (Socket-Type ROUTER, an empty Identity). What it
// takes: the client's greeting (ZMTP 3.0 or later, NULL), its READY
// (Socket-Type REQ or DEALER; its Identity is kept), then messages, one at a
// time; PING is answered with PONG, other commands are ignored. A client that
// speaks ZMTP 1.0 or 2.0, another mechanism, another socket type, or breaks
// the framing is broken off (Why() says how).
//
// Of a message only what the server checks is kept: the number of frames,
// whether the first is empty (the delimiter a REQ socket sends), the second
// (the body). Frames after the second are counted and skipped; a frame larger
// than the bound is skipped as it arrives and marks the message oversized, so
// a connection never holds more than two frames of the bound. While a message
// waits for its answer, what the client sends meanwhile is kept up to a frame
// of the bound and a command; a client that sends further ahead is broken off
// once that message is answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kov::reqserver {

class ZmtpPeer {
public:
    // maxFrameBytes: the largest frame kept; a larger one makes the message oversized.
    explicit ZmtpPeer(std::uint64_t maxFrameBytes);

    // The bytes this end sends as soon as the connection is up: greeting and READY.
    static std::string_view Opening();

    enum class Fed {
        kMore,     // nothing complete yet
        kMessage,  // a whole message is ready (Current()) until Consume()
        kBroken,   // the peer broke the protocol (Why()); close the connection
    };
    // Takes the bytes the peer sent next and parses as far as one message.
    // While a message is current the bytes are only kept; Consume() parses on
    // through them. answer gets bytes to send back (a PONG).
    Fed Feed(std::string_view bytes, std::string& answer);
    // Ends the current message and parses on through what was kept meanwhile.
    Fed Consume(std::string& answer);

    struct Message {
        std::size_t frames = 0;       // every frame of the message
        bool delimiterEmpty = false;  // the first frame is empty
        std::string_view body;        // the second frame (empty when none, or skipped)
        bool oversized = false;       // a frame was above the bound (not kept)
        std::uint64_t largestFrame = 0;  // the size of the largest frame
    };
    const Message& Current() const { return message_; }
    bool HasMessage() const { return state_ == State::kMessageReady; }
    // Whether the peer's greeting and READY have come.
    bool Greeted() const { return state_ == State::kTraffic || state_ == State::kMessageReady; }

    // The routing id the client gave itself in its READY ("" when none).
    const std::string& Identity() const { return identity_; }
    // Why the peer was broken off.
    const std::string& Why() const { return why_; }

    // The longest command accepted (READY with its properties, PING).
    static constexpr std::uint64_t kMaxCommandBytes = 65536;

private:
    enum class State { kGreeting, kHandshake, kTraffic, kMessageReady, kBroken };
    Fed Parse(std::string& answer);
    bool CheckGreeting();
    bool TakeCommand(std::string_view command, std::string& answer);
    bool TakeReady(std::string_view properties);
    Fed Broken(std::string why);
    Fed Complete();

    const std::uint64_t maxFrameBytes_;
    State state_ = State::kGreeting;
    std::string in_;        // unparsed bytes and the kept frames of the current message
    std::size_t pos_ = 0;   // where parsing goes on in in_
    std::string waiting_;   // bytes that came while a message was current
    bool tooFarAhead_ = false;  // more came meanwhile than a message and a command
    std::uint64_t skip_ = 0;  // bytes of a skipped frame still to come
    bool skipMore_ = false;   // the skipped frame is followed by more frames
    Message message_;
    std::size_t bodyAt_ = 0;    // where the body lies in in_
    std::size_t bodySize_ = 0;
    std::string identity_;
    std::string why_;
};

// Appends the frames of a reply as a REQ client expects them: an empty
// delimiter (more follows), then body.
void AppendZmtpReply(std::string& out, std::string_view body);

}  // namespace kov::reqserver
