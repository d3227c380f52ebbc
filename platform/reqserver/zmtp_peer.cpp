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

constexpr unsigned char kMore = 0x01;
constexpr unsigned char kLong = 0x02;
constexpr unsigned char kCommand = 0x04;

// Greeting: signature (0xFF, 8 bytes of padding, 0x7F), version 3.0, the
// mechanism "NULL" padded with zeros to 20 bytes, as-server 0, 31 zeros of filler.
// READY: Socket-Type "ROUTER", Identity "".
std::string MakeOpening() {
    std::string bytes(kGreetingBytes, '\0');
    bytes[0] = '\xFF';
    bytes[9] = '\x7F';
    bytes[kMajorAt] = 3;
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

// The header of the frame at the start of bytes: its flags, its size and
// the header's own length; false while the header is not complete.
bool FrameHeader(std::string_view bytes, unsigned char& flags, std::uint64_t& size, std::size_t& header) {
    if (bytes.empty()) return false;
    flags = static_cast<unsigned char>(bytes[0]);
    header = (flags & kLong) != 0 ? 9 : 2;
    if (bytes.size() < header) return false;
    size = BigEndian(bytes.data() + 1, header - 1);
    return true;
}

}  // namespace zmtp_peer_detail

namespace zpd = zmtp_peer_detail;

ZmtpPeer::ZmtpPeer(std::uint64_t maxFrameBytes) : maxFrameBytes_(maxFrameBytes) {}

std::string_view ZmtpPeer::Opening() {
    static const std::string opening = zpd::MakeOpening();
    return opening;
}

ZmtpPeer::Fed ZmtpPeer::Feed(std::string_view bytes, std::string& answer) {
    if (state_ == State::kBroken) return Fed::kBroken;
    if (state_ == State::kMessageReady) {
        // The current message's frames lie in in_: the rest waits, up to a
        // bound. A client that asks and waits never sends that far ahead;
        // beyond it the connection ends once the current message is answered.
        if (waiting_.size() + bytes.size() > maxFrameBytes_ + kMaxCommandBytes) {
            tooFarAhead_ = true;
            waiting_.clear();
        }
        if (!tooFarAhead_) waiting_.append(bytes);
        return Fed::kMessage;
    }
    in_.append(bytes);
    return Parse(answer);
}

ZmtpPeer::Fed ZmtpPeer::Consume(std::string& answer) {
    if (state_ != State::kMessageReady) return state_ == State::kBroken ? Fed::kBroken : Fed::kMore;
    if (tooFarAhead_) return Broken("a peer that sends more ahead than it waits for");
    in_.erase(0, pos_);
    pos_ = 0;
    message_ = Message();
    bodyAt_ = 0;
    bodySize_ = 0;
    state_ = State::kTraffic;
    in_ += waiting_;
    waiting_.clear();
    return Parse(answer);
}

ZmtpPeer::Fed ZmtpPeer::Broken(std::string why) {
    state_ = State::kBroken;
    why_ = std::move(why);
    in_.clear();
    waiting_.clear();
    return Fed::kBroken;
}

bool ZmtpPeer::CheckGreeting() {
    const std::size_t have = in_.size();
    if (have >= 1 && static_cast<unsigned char>(in_[0]) != 0xFF) return false;
    if (have >= zpd::kSignatureBytes && (in_[9] & 0x01) == 0) return false;
    if (have > zpd::kMajorAt && in_[zpd::kMajorAt] < 3) return false;
    return true;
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
        // PONG carries the PING's context back (at most 16 bytes).
        const std::string_view context = data.substr(2, 16);
        answer += static_cast<char>(zpd::kCommand);
        answer += static_cast<char>(5 + context.size());
        answer += "\x04PONG";
        answer += context;
    }
    return true;
}

ZmtpPeer::Fed ZmtpPeer::Parse(std::string& answer) {
    for (;;) {
        if (state_ == State::kGreeting) {
            if (!CheckGreeting()) return Broken("a peer that does not speak ZMTP 3");
            if (in_.size() < zpd::kGreetingBytes) return Fed::kMore;
            const std::string_view mechanism(&in_[zpd::kMechanismAt], zpd::kMechanismBytes);
            if (mechanism != std::string_view("NULL\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", zpd::kMechanismBytes)) {
                return Broken("a peer that asks for a security mechanism other than NULL");
            }
            in_.erase(0, zpd::kGreetingBytes);
            state_ = State::kHandshake;
            continue;
        }
        if (skip_ > 0) {
            // A frame that is not kept: its bytes go as they come.
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, in_.size() - pos_));
            in_.erase(pos_, take);
            skip_ -= take;
            if (skip_ > 0) return Fed::kMore;
            if (!skipMore_) return Complete();
            continue;
        }
        unsigned char flags = 0;
        std::uint64_t size = 0;
        std::size_t header = 0;
        if (!zpd::FrameHeader(std::string_view(in_).substr(pos_), flags, size, header)) return Fed::kMore;
        if ((flags & ~(zpd::kMore | zpd::kLong | zpd::kCommand)) != 0) return Broken("a frame with unknown flags");
        const bool more = (flags & zpd::kMore) != 0;
        if ((flags & zpd::kCommand) != 0) {
            if (more || message_.frames > 0) return Broken("a command inside a message");
            if (size > kMaxCommandBytes) return Broken("a command of " + std::to_string(size) + " bytes");
            if (in_.size() - pos_ - header < size) return Fed::kMore;
            if (!TakeCommand(std::string_view(in_).substr(pos_ + header, static_cast<std::size_t>(size)), answer)) {
                return Broken(why_);
            }
            in_.erase(0, pos_ + header + static_cast<std::size_t>(size));
            pos_ = 0;
            continue;
        }
        if (state_ != State::kTraffic) return Broken("a message before READY");
        const std::size_t index = message_.frames;
        message_.largestFrame = std::max(message_.largestFrame, size);
        if (size > maxFrameBytes_ || index >= 2) {
            // Above the bound, or after the body: counted, not kept.
            if (size > maxFrameBytes_) message_.oversized = true;
            ++message_.frames;
            in_.erase(pos_, header);
            skip_ = size;
            skipMore_ = more;
            // An empty frame has nothing to skip.
            if (skip_ == 0 && !more) return Complete();
            continue;
        }
        if (in_.size() - pos_ - header < size) return Fed::kMore;
        if (index == 0) {
            message_.delimiterEmpty = size == 0;
        } else {
            bodyAt_ = pos_ + header;
            bodySize_ = static_cast<std::size_t>(size);
        }
        ++message_.frames;
        pos_ += header + static_cast<std::size_t>(size);
        if (!more) return Complete();
    }
}

ZmtpPeer::Fed ZmtpPeer::Complete() {
    // in_ stays as it is until Consume(): the body can be pointed at.
    state_ = State::kMessageReady;
    message_.body = std::string_view(in_.data() + bodyAt_, bodySize_);
    return Fed::kMessage;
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

}  // namespace kov::reqserver
