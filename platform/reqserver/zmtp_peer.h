// ZmtpPeer: the service's end of one client connection, speaking ZMTP 3.0
// with the NULL mechanism as a ROUTER socket would, over the raw bytes of a
// TCP connection (transport.cpp). Each connection is its own: a reply goes
// back on the connection its request came over, whatever routing id
// (identity) the client gave itself, so no other connection can take a live
// one's replies by naming itself the same.
//
// What this end sends first (Opening()): the greeting (ZMTP 3.0, NULL, not
// as-server) and its READY (Socket-Type ROUTER, an empty Identity). What it
// takes: the client's greeting (ZMTP 3.0 or later, NULL), its READY
// (Socket-Type REQ or DEALER; its Identity is kept), then messages; PING is
// answered with PONG at once, other commands are ignored. A client that
// speaks ZMTP 1.0 or 2.0, another mechanism, another socket type, or breaks
// the framing is broken off (Why() says how).
//
// Every byte is parsed as it comes and copied once, into what is kept of the
// message it belongs to: the frames before the first empty frame (the
// envelope a REP socket sends back, up to kMaxEnvelopeBytes), whether that
// empty frame (the delimiter a REQ socket sends) came, the frame after it
// (the body), and the number of frames. Frames after the body and frames
// above the bound are counted and skipped as they come; a frame above the
// bound marks its message oversized. So a message holds at most its
// envelope and one frame of the bound, and a byte costs the same whatever
// came before it. Whole messages wait in order (Next() takes the oldest);
// the caller bounds how many by what they hold (HeldBytes()), by reading
// the connection no further meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace kov::reqserver {

class ZmtpPeer {
public:
    // maxFrameBytes: the largest frame kept; a larger one makes the message
    // oversized. holdBytes: what the waiting messages may hold before Feed
    // stops parsing (after the message that reaches it).
    explicit ZmtpPeer(std::uint64_t maxFrameBytes, std::size_t holdBytes = SIZE_MAX);

    // The bytes this end sends as soon as the connection is up: the
    // greeting's signature. The rest of its greeting follows in Feed's
    // answer once the peer's version is known: for a ZMTP 3 peer the rest of
    // Opening() (its greeting and READY).
    static std::string_view Signature();
    static std::string_view Opening();

    enum class Fed {
        kMore,     // no whole message waits
        kMessage,  // at least one whole message waits (Next())
        kBroken,   // the peer broke the protocol (Why()); close the connection
    };
    // Parses the bytes the peer sent next: each whole message waits for
    // Next(); answer gets the bytes to send back (a PONG). All of them, or as
    // far as the message that brings what waits to holdBytes: used (when
    // given) says how far, and the rest is the caller's to feed later.
    Fed Feed(std::string_view bytes, std::string& answer, std::size_t* used = nullptr);

    struct Message {
        std::size_t frames = 0;          // every frame of the message
        std::size_t envelopeFrames = 0;  // the frames before the delimiter
        bool delimiterEmpty = false;     // an empty frame (the delimiter) ended the envelope
        std::string envelope;  // the envelope's frames as they go back before the reply ("" for REQ)
        std::string body;      // the frame after the delimiter (empty when none, or skipped)
        bool oversized = false;        // a frame was above the bound (not kept)
        bool envelopeTooLong = false;  // its envelope was above kMaxEnvelopeBytes (not kept)
        std::uint64_t largestFrame = 0;  // the size of the largest frame
        std::uint8_t version = 3;        // the ZMTP version of its peer (1, 2 or 3): the framing of its reply

        // Whether a frame came after the delimiter, and more than one.
        bool HasBody() const { return delimiterEmpty && frames > envelopeFrames + 1; }
        bool ExtraFrames() const { return delimiterEmpty && frames > envelopeFrames + 2; }
    };
    // Whether a whole message waits.
    bool HasMessage() const { return !ready_.empty(); }
    // Moves the oldest waiting message into out; false when none waits.
    bool Next(Message& out);
    // What the waiting messages and the one still coming hold, each waiting
    // message counted at least kMessageCost: the caller's bound of what a
    // connection may send ahead.
    std::size_t HeldBytes() const;
    // How many whole messages wait.
    std::size_t Waiting() const { return ready_.size(); }
    // Whether a message, a command or a frame's header has begun and is not whole yet.
    bool MidMessage() const { return into_ != Into::kHeader || !head_.empty() || coming_.frames > 0; }
    // The TTL the peer's last PING asked for, in ms, while nothing came after
    // it (0: none); TtlChanged says once whether it changed since.
    int PingTtlMs() const { return pingTtlMs_; }
    bool TtlChanged() {
        const bool changed = ttlChanged_;
        ttlChanged_ = false;
        return changed;
    }
    // The peer's ZMTP version once its greeting told it (0 before).
    int Version() const { return version_; }
    // Whether the peer's greeting and READY have come.
    bool Greeted() const { return state_ == State::kTraffic; }

    // The routing id the client gave itself in its READY ("" when none).
    const std::string& Identity() const { return identity_; }
    // Why the peer was broken off.
    const std::string& Why() const { return why_; }

    // The longest command accepted (READY with its properties, PING).
    static constexpr std::uint64_t kMaxCommandBytes = 65536;
    // The most an envelope keeps (the frames a REQ_CORRELATE socket or a
    // chain of proxies puts before the delimiter), as they go back.
    static constexpr std::size_t kMaxEnvelopeBytes = 255;
    // What a waiting message counts for at least (its record).
    static constexpr std::size_t kMessageCost = 128;

private:
    // kIdentity: a ZMTP 1.0 or 2.0 peer's first message, its identity.
    enum class State { kGreeting, kHandshake, kIdentity, kTraffic, kBroken };
    // Where the payload of the frame being read goes.
    enum class Into { kHeader, kCommand, kEnvelope, kBody, kSkip };
    // Takes the next byte of the peer's greeting; its answer as the version becomes known.
    Fed Greet(std::string_view& bytes, std::string& answer);
    bool TakeCommand(std::string_view command, std::string& answer);
    bool TakeReady(std::string_view properties);
    Fed Broken(std::string why);
    // A frame's header is whole: where its payload goes; false when it breaks the protocol.
    bool BeginFrame(unsigned char flags, std::uint64_t size);
    // The frame's payload is whole.
    bool EndFrame(std::string& answer);

    const std::uint64_t maxFrameBytes_;
    const std::size_t holdBytes_;
    State state_ = State::kGreeting;
    std::string head_;  // the greeting, or the header of the next frame, as it comes
    Into into_ = Into::kHeader;
    std::uint64_t left_ = 0;   // payload bytes of the frame still to come
    std::uint64_t frameSize_ = 0;
    bool frameMore_ = false;   // the frame is followed by more frames of its message
    bool frameCommand_ = false;
    std::string command_;      // the payload of a command as it comes
    Message coming_;           // the message being read
    std::deque<Message> ready_;  // whole messages, oldest first
    std::size_t readyBytes_ = 0;
    std::string identity_;
    std::string why_;
    int version_ = 0;
    int pingTtlMs_ = 0;
    bool ttlChanged_ = false;
};

// Appends the frames of a reply as a REQ client expects them: an empty
// delimiter (more follows), then body.
void AppendZmtpReply(std::string& out, std::string_view body);
// The same for the peer of request, in its framing: the envelope it sent
// (unless too long to keep), the delimiter, body.
void AppendZmtpReply(std::string& out, const ZmtpPeer::Message& request, std::string_view body);

}  // namespace kov::reqserver
