#include "platform/reqserver/zmtp_peer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kov::reqserver {

namespace zmtp_peer_detail {

constexpr std::size_t kGreetingBytes = 64;
constexpr std::size_t kSignatureBytes = 10;
constexpr std::size_t kMajorAt = 10;
constexpr std::size_t kMechanismAt = 12;
constexpr std::size_t kMechanismBytes = 20;
constexpr char kMajorVersion = 3;
constexpr std::size_t kRevisionAt = 10;    // a versioned peer's first byte after the signature
constexpr std::size_t kSocketTypeAt = 11;  // a ZMTP 1.0 or 2.0 peer's socket type
constexpr unsigned char kRevision1 = 0;    // ZMTP 1.0 with a greeting
constexpr unsigned char kRevision2 = 1;    // ZMTP 2.0
constexpr char kRouterType = 6;

constexpr unsigned char kMore = 0x01;
constexpr unsigned char kLong = 0x02;
constexpr unsigned char kCommand = 0x04;

// Greeting: signature (0xFF, 8 bytes of padding, 0x7F), version 3.0, the
// mechanism "NULL" padded with zeros to 20 bytes, as-server 0, 31 zeros of filler.
// READY: Socket-Type "ROUTER", Identity "". The padding's last byte is 1,
// so that a ZMTP 1.0 peer reads the signature as an empty identity.
std::string MakeOpening() {
    std::string bytes(kGreetingBytes, '\0');
    bytes[0] = '\xFF';
    bytes[8] = '\x01';
    bytes[9] = '\x7F';
    bytes[kMajorAt] = kMajorVersion;
    std::memcpy(&bytes[kMechanismAt], "NULL", 4);
    const std::string ready = std::string("\x05READY", 6) + "\x0BSocket-Type" + std::string("\0\0\0\x06", 4) +
                              "ROUTER" + "\x08Identity" + std::string("\0\0\0\0", 4);
    bytes += static_cast<char>(kCommand);
    bytes += static_cast<char>(ready.size());
    bytes += ready;
    return bytes;
}

std::uint64_t BigEndian(const char* bytes, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return value;
}

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

// The bytes a frame's header needs, given its first bytes (1 before any).
std::size_t HeaderNeed(int version, const std::string& head) {
    if (head.empty()) return 1;
    const auto first = static_cast<unsigned char>(head[0]);
    if (version == 1) return first == 0xFF ? 10 : 2;  // length (1 or 1 + 8 bytes) then flags
    return (first & kLong) != 0 ? 9 : 2;                // flags then size (1 or 8 bytes)
}

std::size_t CostOf(const ZmtpPeer::Message& message) {
    return ZmtpPeer::kMessageCost + message.envelope.size() + message.body.size();
}

}  // namespace zmtp_peer_detail

namespace zpd = zmtp_peer_detail;

ZmtpPeer::ZmtpPeer(std::uint64_t maxFrameBytes, std::size_t holdBytes)
    : maxFrameBytes_(maxFrameBytes), holdBytes_(holdBytes) {}

std::string_view ZmtpPeer::Opening() {
    static const std::string opening = zpd::MakeOpening();
    return opening;
}

std::string_view ZmtpPeer::Signature() { return Opening().substr(0, zpd::kSignatureBytes); }

bool ZmtpPeer::Next(Message& out) {
    if (ready_.empty()) return false;
    readyBytes_ -= zpd::CostOf(ready_.front());
    std::swap(out, ready_.front());
    ready_.pop_front();
    return true;
}

std::size_t ZmtpPeer::HeldBytes() const {
    return readyBytes_ + coming_.envelope.size() + coming_.body.size() + command_.size();
}

ZmtpPeer::Fed ZmtpPeer::Broken(std::string why) {
    state_ = State::kBroken;
    why_ = std::move(why);
    head_.clear();
    command_.clear();
    coming_ = Message();
    ready_.clear();
    readyBytes_ = 0;
    return Fed::kBroken;
}

ZmtpPeer::Fed ZmtpPeer::Greet(std::string_view& bytes, std::string& answer) {
    head_ += bytes.front();
    bytes.remove_prefix(1);
    const std::size_t have = head_.size();
    if (static_cast<unsigned char>(head_[0]) != 0xFF || (have == zpd::kSignatureBytes && (head_[9] & 0x01) == 0)) {
        // No signature: a ZMTP 1.0 peer, whose bytes so far begin its
        // identity's frame (what this end sent reads as an empty identity).
        version_ = 1;
        state_ = State::kIdentity;
        into_ = Into::kHeader;
        return Fed::kMore;
    }
    if (have <= zpd::kRevisionAt) return Fed::kMore;
    const auto revision = static_cast<unsigned char>(head_[zpd::kRevisionAt]);
    if (revision == zpd::kRevision1 || revision == zpd::kRevision2) {
        // ZMTP 1.0 or 2.0 with a greeting: the rest of this end's (version,
        // socket type) and its empty identity in the peer's framing.
        if (have == zpd::kRevisionAt + 1) {
            answer += zpd::kMajorVersion;
            answer += zpd::kRouterType;
            answer += revision == zpd::kRevision1 ? std::string_view("\x01\x00", 2) : std::string_view("\x00\x00", 2);
        }
        if (have <= zpd::kSocketTypeAt) return Fed::kMore;
        version_ = revision == zpd::kRevision1 ? 1 : 2;
        head_.clear();
        state_ = State::kIdentity;
        return Fed::kMore;
    }
    if (have == zpd::kRevisionAt + 1) answer += Opening().substr(zpd::kSignatureBytes);
    if (have < zpd::kGreetingBytes) return Fed::kMore;
    const std::string_view mechanism(&head_[zpd::kMechanismAt], zpd::kMechanismBytes);
    if (mechanism != std::string_view("NULL\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", zpd::kMechanismBytes)) {
        return Broken("a peer that asks for a security mechanism other than NULL");
    }
    version_ = 3;
    head_.clear();
    state_ = State::kHandshake;
    return Fed::kMore;
}

bool ZmtpPeer::TakeReady(std::string_view properties) {
    std::string_view socketType;
    bool typed = false;
    while (!properties.empty()) {
        const std::size_t nameLength = static_cast<unsigned char>(properties[0]);
        if (properties.size() < 1 + nameLength + 4) return false;
        const std::string_view name = properties.substr(1, nameLength);
        const std::uint64_t valueLength = zpd::BigEndian(properties.data() + 1 + nameLength, 4);
        if (properties.size() - (1 + nameLength + 4) < valueLength) return false;
        const std::string_view value = properties.substr(1 + nameLength + 4, valueLength);
        if (zpd::SameName(name, "Socket-Type")) {
            socketType = value;
            typed = true;
        } else if (zpd::SameName(name, "Identity")) {
            identity_.assign(value);
        }
        properties.remove_prefix(1 + nameLength + 4 + valueLength);
    }
    if (!typed) {
        why_ = "a READY without Socket-Type";
        return false;
    }
    if (socketType != "REQ" && socketType != "DEALER") {
        why_ = "a " + std::string(socketType) + " socket cannot ask a ROUTER";
        return false;
    }
    return true;
}

bool ZmtpPeer::TakeCommand(std::string_view command, std::string& answer) {
    if (command.empty() || command.size() < 1u + static_cast<unsigned char>(command[0])) {
        why_ = "a malformed command";
        return false;
    }
    const std::string_view name = command.substr(1, static_cast<unsigned char>(command[0]));
    const std::string_view data = command.substr(1 + name.size());
    if (name == "ERROR") {
        why_ = "the peer sent ERROR";
        return false;
    }
    if (state_ == State::kHandshake) {
        if (name != "READY") {
            why_ = "a " + std::string(name) + " command before READY";
            return false;
        }
        if (!TakeReady(data)) {
            if (why_.empty()) why_ = "a malformed READY";
            return false;
        }
        state_ = State::kTraffic;
        return true;
    }
    if (name == "PING" && data.size() >= 2) {
        // The peer is closed if it sends nothing within the TTL it asks for (deciseconds).
        pingTtlMs_ = static_cast<int>(zpd::BigEndian(data.data(), 2)) * 100;
        ttlChanged_ = true;
        // PONG carries the PING's context back (at most 16 bytes, after its 2 bytes of TTL).
        const std::string_view context = data.substr(2, 16);
        answer += static_cast<char>(zpd::kCommand);
        answer += static_cast<char>(5 + context.size());
        answer += "\x04PONG";
        answer += context;
    }
    return true;
}

bool ZmtpPeer::BeginFrame(unsigned char flags, std::uint64_t size) {
    frameMore_ = (flags & zpd::kMore) != 0;
    frameCommand_ = (flags & zpd::kCommand) != 0;
    left_ = size;
    frameSize_ = size;
    if (state_ == State::kIdentity) {
        // A ZMTP 1.0 or 2.0 peer's first message: its identity.
        if (frameMore_ || size > kMaxEnvelopeBytes) {
            why_ = "an identity of more than one frame or " + std::to_string(kMaxEnvelopeBytes) + " bytes";
            return false;
        }
        into_ = Into::kCommand;
        return true;
    }
    if (frameCommand_) {
        if (frameMore_ || coming_.frames > 0) {
            why_ = "a command inside a message";
            return false;
        }
        if (size > kMaxCommandBytes) {
            why_ = "a command of " + std::to_string(size) + " bytes";
            return false;
        }
        into_ = Into::kCommand;
        return true;
    }
    if (state_ != State::kTraffic) {
        why_ = "a message before READY";
        return false;
    }
    Message& message = coming_;
    const std::size_t index = message.frames++;
    message.largestFrame = std::max(message.largestFrame, size);
    if (size > maxFrameBytes_) {
        // Above the bound: counted, not kept; an envelope that loses a frame is no envelope.
        message.oversized = true;
        if (!message.delimiterEmpty) {
            message.envelopeTooLong = true;
            message.envelope.clear();
        }
        into_ = Into::kSkip;
        return true;
    }
    if (!message.delimiterEmpty) {
        if (size == 0) {
            // The empty frame that ends the envelope (all a REQ socket sends before its body).
            message.delimiterEmpty = true;
            message.envelopeFrames = index;
            into_ = Into::kSkip;
            return true;
        }
        if (message.envelopeTooLong || message.envelope.size() + 2 + size > kMaxEnvelopeBytes) {
            message.envelopeTooLong = true;
            message.envelope.clear();
            into_ = Into::kSkip;
            return true;
        }
        message.envelope += static_cast<char>(zpd::kMore);
        message.envelope += static_cast<char>(size);
        into_ = Into::kEnvelope;
        return true;
    }
    // The body is the frame after the delimiter; what comes after it is only counted.
    into_ = index == message.envelopeFrames + 1 ? Into::kBody : Into::kSkip;
    return true;
}

bool ZmtpPeer::EndFrame(std::string& answer) {
    into_ = Into::kHeader;
    if (pingTtlMs_ != 0) {
        // Whatever comes after a PING shows the peer alive.
        pingTtlMs_ = 0;
        ttlChanged_ = true;
    }
    if (state_ == State::kIdentity) {
        identity_ = command_;
        command_.clear();
        state_ = State::kTraffic;
        return true;
    }
    if (frameCommand_) {
        const bool taken = TakeCommand(command_, answer);
        command_.clear();
        if (command_.capacity() > 4096) command_.shrink_to_fit();
        return taken;
    }
    if (!frameMore_) {
        coming_.version = static_cast<std::uint8_t>(version_);
        readyBytes_ += zpd::CostOf(coming_);
        ready_.push_back(std::move(coming_));
        coming_ = Message();
    }
    return true;
}

ZmtpPeer::Fed ZmtpPeer::Feed(std::string_view bytes, std::string& answer, std::size_t* used) {
    const std::size_t given = bytes.size();
    if (used != nullptr) *used = given;
    if (state_ == State::kBroken) return Fed::kBroken;
    for (;;) {
        if (into_ == Into::kHeader && state_ != State::kGreeting) {
            const std::size_t need = zpd::HeaderNeed(version_, head_);
            if (head_.size() < need) {
                if (bytes.empty()) break;
                if (used != nullptr && readyBytes_ >= holdBytes_ && head_.empty() && coming_.frames == 0) {
                    // What waits is at its bound: the rest stays unparsed.
                    *used = given - bytes.size();
                    break;
                }
                head_ += bytes.front();
                bytes.remove_prefix(1);
                if (head_.size() == 1 && version_ != 1) {
                    const unsigned char known =
                        version_ == 3 ? (zpd::kMore | zpd::kLong | zpd::kCommand) : (zpd::kMore | zpd::kLong);
                    if ((static_cast<unsigned char>(head_[0]) & ~known) != 0) return Broken("a frame with unknown flags");
                }
                continue;
            }
            // A frame's header is whole.
            const auto first = static_cast<unsigned char>(head_[0]);
            unsigned char flags = first;
            std::uint64_t size = 0;
            if (version_ == 1) {
                // Its length counts the flags byte; only "more" is a flag.
                const std::uint64_t length = first == 0xFF ? zpd::BigEndian(head_.data() + 1, 8) : first;
                if (length == 0) return Broken("a frame of length 0");
                flags = static_cast<unsigned char>(head_.back());
                if ((flags & ~zpd::kMore) != 0) {
                    // Its other bits are zero: what sets them is no ZMTP peer (junk such as HTTP).
                    return Broken(state_ == State::kIdentity ? "a peer that does not speak ZMTP"
                                                              : "a frame with unknown flags");
                }
                size = length - 1;
            } else {
                size = zpd::BigEndian(head_.data() + 1, need - 1);
            }
            head_.clear();
            if (!BeginFrame(flags, size)) return Broken(why_);
            if (left_ == 0 && !EndFrame(answer)) return Broken(why_);
            continue;
        }
        if (bytes.empty()) break;
        if (state_ == State::kGreeting) {
            if (Greet(bytes, answer) == Fed::kBroken) return Fed::kBroken;
            continue;
        }
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
        const std::string_view piece = bytes.substr(0, take);
        if (into_ == Into::kCommand) {
            command_.append(piece);
        } else if (into_ == Into::kEnvelope) {
            coming_.envelope.append(piece);
        } else if (into_ == Into::kBody) {
            // Grown as its bytes come, never past the size its header gave.
            std::string& body = coming_.body;
            if (body.size() + take > body.capacity()) {
                body.reserve(static_cast<std::size_t>(
                    std::min<std::uint64_t>(frameSize_, std::max(2 * body.capacity(), body.size() + take))));
            }
            body.append(piece);
        }
        bytes.remove_prefix(take);
        left_ -= take;
        if (left_ == 0 && !EndFrame(answer)) return Broken(why_);
    }
    return ready_.empty() ? Fed::kMore : Fed::kMessage;
}

void AppendZmtpReply(std::string& out, std::string_view body) {
    out += static_cast<char>(zpd::kMore);
    out += '\0';
    if (body.size() <= 255) {
        out += '\0';
        out += static_cast<char>(body.size());
    } else {
        out += static_cast<char>(zpd::kLong);
        const std::uint64_t size = body.size();
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
    }
    out += body;
}

void AppendZmtpReply(std::string& out, const ZmtpPeer::Message& request, std::string_view body) {
    if (request.version != 1) {
        if (!request.envelopeTooLong) out += request.envelope;
        AppendZmtpReply(out, body);
        return;
    }
    // ZMTP 1.0: each frame's length (with its flags byte) before its flags.
    const auto frame = [&out](std::string_view payload, bool more) {
        const std::uint64_t length = payload.size() + 1;
        if (length < 255) {
            out += static_cast<char>(length);
        } else {
            out += '\xFF';
            for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
        }
        out += static_cast<char>(more ? zpd::kMore : 0);
        out += payload;
    };
    if (!request.envelopeTooLong) {
        // The envelope is kept in short frames: a flags byte and a size byte each.
        std::string_view envelope = request.envelope;
        while (envelope.size() >= 2) {
            const std::size_t size = static_cast<unsigned char>(envelope[1]);
            frame(envelope.substr(2, size), true);
            envelope.remove_prefix(std::min(envelope.size(), 2 + size));
        }
    }
    frame({}, true);
    frame(body, false);
}

}  // namespace kov::reqserver
