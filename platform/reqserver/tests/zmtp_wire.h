// ZMTP 3.0 bytes as a client writes them (greeting, frames, commands, READY,
// a REQ request), and a raw TCP peer of the server that writes and reads
// them itself, so that a test controls every byte a connection sends and
// when it reads: for the tests of the parser and of the transport.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "platform/reqserver/zmtp_peer.h"

namespace kov::reqserver_testing {

inline std::string Greeting(char major = 3, const std::string& mechanism = "NULL") {
    std::string bytes(64, '\0');
    bytes[0] = '\xFF';
    bytes[9] = '\x7F';
    bytes[10] = major;
    bytes.replace(12, mechanism.size(), mechanism);
    return bytes;
}

// A frame: short or long by its size, as ZMTP writes it.
inline std::string Frame(const std::string& body, bool more = false, bool command = false) {
    std::string bytes;
    const char flags = static_cast<char>((more ? 0x01 : 0) | (command ? 0x04 : 0));
    if (body.size() <= 255) {
        bytes += flags;
        bytes += static_cast<char>(body.size());
    } else {
        bytes += static_cast<char>(flags | 0x02);
        for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((body.size() >> shift) & 0xFF);
    }
    return bytes + body;
}

inline std::string Property(const std::string& name, const std::string& value) {
    std::string bytes(1, static_cast<char>(name.size()));
    bytes += name;
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((value.size() >> shift) & 0xFF);
    return bytes + value;
}

inline std::string Command(const std::string& name, const std::string& data) {
    return Frame(static_cast<char>(name.size()) + name + data, false, true);
}

inline std::string Ready(const std::string& socketType, const std::string& identity) {
    return Command("READY", Property("Socket-Type", socketType) + Property("Identity", identity));
}

// A REQ request: the empty delimiter, then the body.
inline std::string Request(const std::string& body) { return Frame("", true) + Frame(body); }

// A PING with a TTL of 1 s and its context.
inline std::string Ping(const std::string& context) { return Command("PING", std::string("\0\x0A", 2) + context); }

// A TCP connection to the server on 127.0.0.1:port that this test drives
// byte by byte (-1 descriptor when it could not connect); with
// bufferBytes, the kernel's buffers of its end are that small.
class RawPeer {
public:
    explicit RawPeer(int port, int bufferBytes = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ >= 0 && bufferBytes > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
            ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) Close();
    }
    ~RawPeer() { Close(); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    int Fd() const { return fd_; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Writes all of bytes (blocking); false when the connection failed.
    bool Send(const std::string& bytes) {
        std::size_t at = 0;
        while (fd_ >= 0 && at < bytes.size()) {
            const ssize_t sent = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            at += static_cast<std::size_t>(sent);
        }
        return fd_ >= 0;
    }
    // The greeting and READY of a REQ client (with the identity given).
    bool Greet(const std::string& identity = "") { return Send(Greeting() + Ready("REQ", identity)); }
    // Reads until the server's bytes begin with count bytes, waiting up to
    // waitMs for each piece; false when the connection ended or nothing came.
    bool ReadAtLeast(std::size_t count, int waitMs = 10000) {
        while (in_.size() < count) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, waitMs) <= 0) return false;
            char buffer[65536];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) {
                ended_ = true;
                return false;
            }
            in_.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }
    // The server's opening (its greeting and READY), read and taken off.
    bool TakeOpening() {
        const std::size_t size = reqserver::ZmtpPeer::Opening().size();
        if (!ReadAtLeast(size) || in_.compare(0, size, reqserver::ZmtpPeer::Opening()) != 0) return false;
        in_.erase(0, size);
        return true;
    }
    // The next frame the server sent (its flags in flags), waiting for it;
    // false when none came.
    bool NextFrame(std::string& payload, unsigned char& flags, int waitMs = 10000) {
        if (!ReadAtLeast(2, waitMs)) return false;
        flags = static_cast<unsigned char>(in_[0]);
        std::size_t header = 2;
        std::uint64_t size = static_cast<unsigned char>(in_[1]);
        if ((flags & 0x02) != 0) {
            header = 9;
            if (!ReadAtLeast(header, waitMs)) return false;
            size = 0;
            for (int i = 1; i < 9; ++i) size = size << 8 | static_cast<unsigned char>(in_[i]);
        }
        if (!ReadAtLeast(header + size, waitMs)) return false;
        payload = in_.substr(header, size);
        in_.erase(0, header + size);
        return true;
    }
    // The body of the next reply ([""] [body]); false when none came whole.
    bool NextReply(std::string& body, int waitMs = 10000) {
        unsigned char flags = 0;
        std::string delimiter;
        return NextFrame(delimiter, flags, waitMs) && delimiter.empty() && (flags & 0x01) != 0 &&
               NextFrame(body, flags, waitMs) && (flags & 0x01) == 0;
    }
    // Whether the server has closed the connection (read to its end, up to waitMs).
    bool Ended(int waitMs = 10000) {
        while (!ended_ && ReadAtLeast(in_.size() + 1, waitMs)) {
        }
        return ended_;
    }
    // What the server sent that no call has taken yet.
    const std::string& Unread() const { return in_; }

private:
    int fd_ = -1;
    std::string in_;
    bool ended_ = false;
};

}  // namespace kov::reqserver_testing
