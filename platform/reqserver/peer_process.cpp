#include "platform/reqserver/peer_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/clock/clock.h"
#include "platform/proc/proc.h"
#include "platform/reqserver/peer_index.h"

namespace kov::reqserver {

namespace peer_process_detail {

constexpr std::size_t kMostDigits = 10;

// The decimal number at the start of text (at most 10 digits), or -1; used
// is how many characters it took.
long long LeadingNumber(std::string_view text, std::size_t& used) {
    used = 0;
    long long value = 0;
    while (used < text.size() && used <= kMostDigits && text[used] >= '0' && text[used] <= '9') {
        value = value * 10 + (text[used] - '0');
        ++used;
    }
    return used == 0 || used > kMostDigits ? -1 : value;
}

// The entry of the connection whose own end is local and whose other end is
// remote in /proc/net/tcp (tcp6): its socket inode and its state (the
// kernel's TCP state number); found false when this host has none.
struct TcpEntry {
    bool found = false;
    unsigned long inode = 0;
    unsigned state = 0;
};

TcpEntry TcpEntryOf(const char* table, const std::string& local, const std::string& remote) {
    const TcpSocket socket = TcpSocketOf(table, local, remote);
    if (!socket.found) return {};
    return {true, socket.inode, socket.state};
}

// The TCP states in which the other end has shut the connection: CLOSE_WAIT,
// LAST_ACK and CLOSE (the kernel's numbers 8, 9 and 7).
bool ShutByTheOtherEnd(unsigned state) { return state == 7 || state == 8 || state == 9; }

// The other end of the connection fd: the inode of its socket when it is a
// TCP connection within this host, or the pid of a Unix socket's peer; closed
// when the connection had been shut or closed by then.
struct OtherEnd {
    unsigned long inode = 0;
    int unixPeerPid = 0;
    bool closed = false;
    std::string connection;  // a loopback TCP connection: "<table> <own> <other>"
};

// Whether address is a loopback one (127.0.0.0/8, ::1, or 127.x mapped into IPv6).
bool IsLoopback(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127;
}

// The ends of the connection of fd: the table and the two addresses as
// /proc/net/tcp writes them; false when fd is no TCP connection (closed
// says when it is none because the connection has ended).
struct Ends {
    const char* table = nullptr;
    std::string own, other;
    bool loopback = false;
    bool closed = false;
};

bool EndsOf(int fd, Ends& ends, int& unixPeerPid) {
    unixPeerPid = 0;
    if (fd < 0) return false;
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t localSize = sizeof local;
    socklen_t remoteSize = sizeof remote;
    // The descriptor is the connection's until the connection ends: one
    // that is closed, or no longer a socket, is a connection that has ended.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) {
        ends.closed = errno == EBADF || errno == ENOTSOCK;
        return false;
    }
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0) {
        ends.closed = errno == ENOTCONN;
        return false;
    }
    if (local.ss_family == AF_UNIX) {
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) unixPeerPid = credentials.pid;
        return false;
    }
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return false;
    ends.table = local.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
    ends.own = ProcNetAddress(local);
    ends.other = ProcNetAddress(remote);
    ends.loopback = IsLoopback(remote);
    return true;
}

std::string ConnectionText(const Ends& ends) { return std::string(ends.table) + " " + ends.own + " " + ends.other; }

// expected: the connection's ends as they were when it came up ("" when
// not known); a descriptor that has other ends now belongs to another.
OtherEnd OtherEndOf(int fd, const std::string& expected) {
    OtherEnd end;
    Ends ends;
    if (!EndsOf(fd, ends, end.unixPeerPid)) {
        end.closed = ends.closed;
        return end;
    }
    if (!expected.empty() && ConnectionText(ends) != expected) {
        end.closed = true;
        return end;
    }
    // The peer's socket is the one whose own end is our remote one (on this
    // host only; a peer on another host has none here).
    end.inode = TcpEntryOf(ends.table, ends.other, ends.own).inode;
    if (end.inode == 0) {
        const TcpEntry mine = TcpEntryOf(ends.table, ends.own, ends.other);
        end.closed = mine.found && ShutByTheOtherEnd(mine.state);
    }
    if (ends.loopback) end.connection = ConnectionText(ends);
    return end;
}

// True when one of pid's descriptors is the socket socketLink ("socket:[N]").
bool HoldsSocket(int pid, const std::string& socketLink) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return false;
    bool holds = false;
    char target[64];
    while (!holds) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.') continue;
        const ssize_t size = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target - 1);
        holds = size > 0 && socketLink.compare(0, std::string::npos, target, static_cast<std::size_t>(size)) == 0;
    }
    ::closedir(dir);
    return holds;
}

std::string SocketLink(unsigned long inode) { return "socket:[" + std::to_string(inode) + "]"; }

// The one process of this host that holds the socket; 0 when none or several do.
int OnlyHolderOf(const std::string& socketLink) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    int holder = 0;
    bool several = false;
    while (!several) {
        const dirent* entry = ::readdir(proc);
        if (entry == nullptr) break;
        std::size_t used = 0;
        const long long pid = LeadingNumber(entry->d_name, used);
        if (pid <= 0 || entry->d_name[used] != '\0') continue;
        if (!HoldsSocket(static_cast<int>(pid), socketLink)) continue;
        several = holder != 0;
        holder = static_cast<int>(pid);
    }
    ::closedir(proc);
    return several ? 0 : holder;
}

// The process of this host that holds the other end of the connection:
// named when it does (the identity's pid says where to look first), else the
// one process that does; 0 when none or several do, or none can be seen.
int HolderOf(const OtherEnd& end, int named) {
    if (end.unixPeerPid > 0) return end.unixPeerPid;
    if (end.inode == 0) return 0;
    const std::string link = SocketLink(end.inode);
    if (named > 0 && !proc::ProcessHasEnded(named) && HoldsSocket(named, link)) return named;
    return OnlyHolderOf(link);
}

}  // namespace peer_process_detail

namespace ppd = peer_process_detail;

int PidOfIdentity(std::string_view routingId) {
    if (routingId.substr(0, kIdentityPrefix.size()) != kIdentityPrefix) return 0;
    std::string_view rest = routingId.substr(kIdentityPrefix.size());
    std::size_t used = 0;
    const long long pid = ppd::LeadingNumber(rest, used);
    if (pid <= 0 || pid > INT_MAX || used >= rest.size() || rest[used] != '-') return 0;
    rest = rest.substr(used + 1);
    const long long serial = ppd::LeadingNumber(rest, used);
    return serial >= 0 && used == rest.size() ? static_cast<int>(pid) : 0;
}

PeerProcess PeerProcessOf(const RequestPeer& peer) {
    using State = PeerProcess::State;
    const int named = PidOfIdentity(peer.routingId);
    // Whoever holds the connection is the sender, whatever the identity names.
    ppd::OtherEnd end;
    if (peer.closed) {
        end.closed = true;
    } else {
        end = ppd::OtherEndOf(peer.connectionFd, peer.connection);
    }
    const int holder = ppd::HolderOf(end, named);
    if (holder > 0) return {State::kRunning, holder};
    // An application that sent its request and died: its connection may
    // already be gone, and only its identity is left to say who it was.
    if (named > 0 && proc::ProcessHasEnded(named)) return {State::kEnded, named};
    // The connection closed before its request was read: whoever sent it
    // has left and cannot read the answer, whatever its identity names.
    if (end.closed) return {State::kLeft, 0};
    // A peer of this host whose process cannot be told (it is ending, or its
    // socket has several holders): its connection is watched instead.
    PeerProcess unknown;
    unknown.connection = end.connection;
    return unknown;
}

int ConnectionHolder(const RequestPeer& peer, int lookFirst) {
    if (peer.holder != 0) return peer.holder > 0 ? peer.holder : 0;
    if (peer.closed) return 0;
    const ppd::OtherEnd end = ppd::OtherEndOf(peer.connectionFd, peer.connection);
    // A connection that has closed has no holder left to keep.
    if (end.closed) return 0;
    int holder = end.unixPeerPid;
    if (holder <= 0 && end.inode != 0) {
        const std::string link = ppd::SocketLink(end.inode);
        holder = lookFirst > 0 && !proc::ProcessHasEnded(lookFirst) && ppd::HoldsSocket(lookFirst, link)
                     ? lookFirst
                     : ppd::HolderOf(end, PidOfIdentity(peer.routingId));
    }
    peer.holder = holder > 0 ? holder : -1;
    return holder > 0 ? holder : 0;
}

void NoteConnectionHolder(const RequestPeer& peer, const PeerProcess& found) {
    if (found.state == PeerProcess::State::kRunning) {
        peer.holder = found.pid;
    } else if (found.state == PeerProcess::State::kUnknown && peer.holder == 0 && !peer.closed) {
        peer.holder = -1;
    }
}

std::uint64_t ConnectionNumber(const RequestPeer& peer) {
    static std::atomic<std::uint64_t> last{0};
    if (peer.number == 0) peer.number = last.fetch_add(1, std::memory_order_relaxed) + 1;
    return peer.number;
}

bool ConnectionHasEnded(const std::string& connection) {
    std::istringstream parts(connection);
    std::string table, own, other;
    if (!(parts >> table >> own >> other)) return false;
    const ppd::TcpEntry mine = ppd::TcpEntryOf(table.c_str(), own, other);
    constexpr unsigned kEstablished = 1;
    return !mine.found || mine.state != kEstablished;
}

PeerProcess PeerProcessOf(const RequestPeer* peer) { return peer != nullptr ? PeerProcessOf(*peer) : PeerProcess(); }

std::string ConnectionOf(int fd) {
    ppd::Ends ends;
    int unixPeerPid = 0;
    return ppd::EndsOf(fd, ends, unixPeerPid) ? ppd::ConnectionText(ends) : std::string();
}

CallerWatch::~CallerWatch() { Close(); }

void CallerWatch::Close() {
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
}

void CallerWatch::Begin(const RequestPeer* peer) {
    Close();
    peer_ = peer;
    looked_ = false;
    gone_ = false;
}

bool CallerWatch::Gone() {
    if (gone_ || peer_ == nullptr) return gone_;
    if (!looked_) {
        looked_ = true;
        const PeerProcess sender = find_(*peer_);
        if (sender.state == PeerProcess::State::kEnded || sender.state == PeerProcess::State::kLeft) {
            gone_ = true;
            return true;
        }
        if (sender.state == PeerProcess::State::kRunning) {
            pidfd_ = proc::OpenPidFd(sender.pid);
            if (pidfd_ < 0 && errno == ESRCH) gone_ = true;
        }
    }
    gone_ = gone_ || peer_->closed || (pidfd_ >= 0 && proc::PidFdEnded(pidfd_)) ||
            (!peer_->connection.empty() && ConnectionHasEnded(peer_->connection));
    return gone_;
}

int QuickHolder::Of(const RequestPeer& peer) {
    if (peer.closed) return 0;
    const ppd::OtherEnd end = ppd::OtherEndOf(peer.connectionFd, peer.connection);
    if (end.unixPeerPid > 0) return end.unixPeerPid;
    if (end.inode == 0) return 0;
    const std::string link = ppd::SocketLink(end.inode);
    int holder = 0;
    const int named = PidOfIdentity(peer.routingId);
    if (named > 0 && ppd::HoldsSocket(named, link)) holder = named;
    for (std::size_t i = 0; holder == 0 && i < recent_.size(); ++i) {
        if (ppd::HoldsSocket(recent_[i], link)) holder = recent_[i];
    }
    if (holder == 0) {
        const std::int64_t now = ClockMonotonicMs();
        if (searched_ && now - lastSearchMs_ < kSearchEveryMs) return 0;
        searched_ = true;
        lastSearchMs_ = now;
        holder = ppd::OnlyHolderOf(link);
        if (holder == 0) return 0;
    }
    recent_.erase(std::remove(recent_.begin(), recent_.end(), holder), recent_.end());
    recent_.insert(recent_.begin(), holder);
    if (recent_.size() > kRecent) recent_.pop_back();
    return holder;
}

}  // namespace kov::reqserver
