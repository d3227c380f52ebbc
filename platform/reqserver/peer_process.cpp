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

// The TCP states in which the other end has shut the connection: CLOSE_WAIT,
// LAST_ACK and CLOSE (the kernel's numbers 8, 9 and 7).
bool ShutByTheOtherEnd(unsigned state) { return state == 7 || state == 8 || state == 9; }

// Whether address is a loopback one (127.0.0.0/8 or ::1; a mapped address is plain by now).
bool IsLoopback(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    return address.ss_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr);
}

// The ends of the connection of fd; false when fd is no TCP connection
// (closed says when it is none because the connection has ended, unixPeerPid
// gives a Unix socket's peer).
bool EndsOf(int fd, ConnectionEnds& ends, bool& closed, int& unixPeerPid) {
    unixPeerPid = 0;
    closed = false;
    if (fd < 0) return false;
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t localSize = sizeof local;
    socklen_t remoteSize = sizeof remote;
    // The descriptor is the connection's until the connection ends: one
    // that is closed, or no longer a socket, is a connection that has ended.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) {
        closed = errno == EBADF || errno == ENOTSOCK;
        return false;
    }
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0) {
        closed = errno == ENOTCONN;
        return false;
    }
    if (local.ss_family == AF_UNIX) {
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) unixPeerPid = credentials.pid;
        return false;
    }
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return false;
    ends.own = PlainAddress(local);
    ends.other = PlainAddress(remote);
    return true;
}

// The real and effective user of pid as its status says; false when it cannot be read.
bool UsersOf(int pid, unsigned& real, unsigned& effective) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 4, "Uid:") != 0) continue;
        std::istringstream fields(line.substr(4));
        return static_cast<bool>(fields >> real >> effective);
    }
    return false;
}

// The other end of the connection of fd as far as this host tells it.
struct OtherEnd {
    bool closed = false;      // the connection has ended (or the descriptor is another's now)
    unsigned long inode = 0;  // the peer socket's, on this host
    unsigned uid = 0;         // its owner
    int unixPeerPid = 0;
    ConnectionEnds connection;  // a loopback TCP connection's ends
};

// expected: the connection's ends as they were when it came up (empty when
// not known); a descriptor that has other ends now belongs to another.
OtherEnd OtherEndOf(int fd, const ConnectionEnds& expected) {
    OtherEnd end;
    ConnectionEnds ends;
    if (!EndsOf(fd, ends, end.closed, end.unixPeerPid)) return end;
    if (!expected.empty() && ends != expected) {
        end.closed = true;
        return end;
    }
    // The peer's socket is the one whose own end is our other one (on this
    // host only; a peer on another host has none here).
    // A socket its last holder closed (orphaned, inode 0) is held by nobody.
    const TcpSocket peer = TcpSocketOf(ends.other, ends.own);
    if (peer.found && peer.inode != 0) {
        end.inode = peer.inode;
        end.uid = peer.uid;
    } else {
        const TcpSocket mine = TcpSocketOf(ends.own, ends.other);
        end.closed = mine.found && ShutByTheOtherEnd(mine.state);
    }
    if (IsLoopback(ends.other)) end.connection = ends;
    return end;
}

// The request thread's look for a sender, after the identity's pid and the
// transport's find (a client without the identity whose process the
// transport has not told yet): the holders found last, then what the search
// thread found within the last second, or the search it makes now (awaited,
// bounded); this thread never searches every process itself.
PeerIndex& SenderIndex() {
    static PeerIndex index;
    return index;
}

int SearchedHolder(unsigned long inode) {
    int holder = SenderIndex().Find(inode, 0);
    if (holder > 0) return holder;
    holder = ProcessSearch::Shared().HolderOf(inode);
    if (holder <= 0 || HoldingOf(holder, inode) != Holding::kHolds) return 0;
    SenderIndex().Found(holder);
    return holder;
}

// The process the transport found at the other end of peer's connection,
// when it still holds the socket inode (one look at that process); 0 else.
int ToldHolder(const RequestPeer& peer, unsigned long inode) {
    const int told = peer.toldPid != nullptr ? peer.toldPid->load(std::memory_order_relaxed) : 0;
    return told > 0 && HoldingOf(told, inode) == Holding::kHolds ? told : 0;
}

std::string CannotLookWords(int pid) {
    return "the descriptors of pid " + std::to_string(pid) +
           " cannot be read (another user's process, one that is not dumpable, or /proc mounted with hidepid)";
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
    if (end.unixPeerPid > 0) return {State::kRunning, end.unixPeerPid};
    const Holding namedHolds = end.inode != 0 && named > 0 ? HoldingOf(named, end.inode) : Holding::kNoProcess;
    int holder = namedHolds == Holding::kHolds ? named : 0;
    if (holder == 0 && end.inode != 0) holder = ppd::ToldHolder(peer, end.inode);
    if (holder == 0 && end.inode != 0) holder = ppd::SearchedHolder(end.inode);
    if (holder > 0) return {State::kRunning, holder, end.connection};
    // An application that sent its request and died: its connection is
    // gone, and only its identity is left to say who it was.
    if (end.inode == 0 && named > 0 && proc::ProcessHasEnded(named)) return {State::kEnded, named};
    // The connection closed before its request was read: whoever sent it
    // has left and cannot read the answer, whatever its identity names.
    if (end.closed) return {State::kLeft, 0};
    // A peer whose process cannot be told: its connection is watched, and
    // the process its identity names is its candidate when nothing says
    // otherwise (it lives, its descriptors cannot be read, it runs as the
    // socket's owner as far as its status can be read).
    PeerProcess unknown;
    unknown.connection = end.connection;
    unknown.named = named;
    unknown.uid = end.uid;
    if (end.inode == 0) return unknown;
    if (namedHolds == Holding::kCannotLook) {
        unsigned real = 0;
        unsigned effective = 0;
        const bool read = ppd::UsersOf(named, real, effective);
        if (!read || real == end.uid || effective == end.uid) unknown.pid = named;
        unknown.unseen = ppd::CannotLookWords(named);
    } else if (named > 0 && namedHolds == Holding::kNoProcess) {
        unknown.unseen = "pid " + std::to_string(named) +
                         ", which its identity names, is no process this service sees (another pid namespace)";
    } else {
        unknown.unseen = "no process this service may look into holds its connection";
    }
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
        if (lookFirst > 0 && HoldingOf(lookFirst, end.inode) == Holding::kHolds) {
            holder = lookFirst;
        } else {
            const int named = PidOfIdentity(peer.routingId);
            holder = named > 0 && HoldingOf(named, end.inode) == Holding::kHolds ? named
                                                                                  : ppd::ToldHolder(peer, end.inode);
            if (holder == 0) holder = ppd::SearchedHolder(end.inode);
        }
    }
    peer.holder = holder > 0 ? holder : -1;
    return holder > 0 ? holder : 0;
}

bool PeerSocketOwner(const RequestPeer& peer, unsigned& uid) {
    if (peer.closed) return false;
    const ppd::OtherEnd end = ppd::OtherEndOf(peer.connectionFd, peer.connection);
    uid = end.uid;
    return !end.closed && end.inode != 0;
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

bool ConnectionHasEnded(const ConnectionEnds& connection) {
    if (connection.empty()) return false;
    const TcpSocket mine = TcpSocketOf(connection.own, connection.other);
    constexpr unsigned kEstablished = 1;
    return mine.asked && (!mine.found || mine.state != kEstablished);
}

bool ConnectionEnds::operator==(const ConnectionEnds& that) const {
    return SameAddress(own, that.own) && SameAddress(other, that.other);
}

PeerProcess PeerProcessOf(const RequestPeer* peer) { return peer != nullptr ? PeerProcessOf(*peer) : PeerProcess(); }

ConnectionEnds ConnectionOf(int fd) {
    ConnectionEnds ends;
    bool closed = false;
    int unixPeerPid = 0;
    return ppd::EndsOf(fd, ends, closed, unixPeerPid) ? ends : ConnectionEnds();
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

}  // namespace kov::reqserver
