// Which application sent a request: the local process at the other end of
// the request's connection, so that a service can end what an application
// held once nothing of it is left (and not when a connection of a live one
// drops: a control that reconnects stays the same application).
//
// The process is found from the connection itself: the server's descriptor
// of it gives its two ends, the kernel's socket diagnostics (sock_diag) the
// peer socket's inode and owner, and a process's descriptors which process
// holds that socket (PeerIndex, peer_index.h; SO_PEERCRED for a Unix socket).
// The identity "UPOS1-<pid>-<n>" that the controls give their sockets only
// names the process to look at first: whatever pid it names, the sender is
// the process that holds the connection. Where this process may not look
// into the one the identity names (another user's, one that is not dumpable,
// /proc mounted with hidepid), that pid is kept as the sender's candidate
// when it lives and, as far as can be read, runs as the user that owns the
// peer socket; the candidate is never taken as proof of an end while the
// connection lives.
#pragma once

#include <sys/socket.h>


#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kov::reqserver {

// The two ends of a TCP connection, as addresses: own is this process's end,
// other the peer's. An IPv4-mapped IPv6 address (a dual-stack listener's
// view of an IPv4 client) is kept as the IPv4 address it is, so the same
// connection compares equal whichever side's form it was read in.
struct ConnectionEnds {
    sockaddr_storage own{};
    sockaddr_storage other{};
    bool empty() const { return own.ss_family == AF_UNSPEC; }
    bool operator==(const ConnectionEnds& that) const;
    bool operator!=(const ConnectionEnds& that) const { return !(*this == that); }
};

// The connection a request came over, as the server saw it.
struct RequestPeer {
    std::string routingId;  // the routing id (identity) the peer gave itself
    int connectionFd = -1;  // the server's descriptor of the connection; -1 when unknown
    // The connection's two ends as they were when it came up (empty when not
    // known): a descriptor that no longer has them is no longer that
    // connection's, which has ended.
    ConnectionEnds connection;
    bool closed = false;  // the server saw the connection end
    // What the services learn of the connection while it lives, kept with it
    // so that a request on a handle costs no search of /proc after the
    // connection's first (ConnectionHolder, ConnectionNumber): the process
    // found to hold its other end (0 not looked for yet, -1 looked for and
    // not told), and the connection's number in this process (0 until asked).
    mutable int holder = 0;
    mutable std::uint64_t number = 0;
    // The process the transport found at the other end (0 while not told;
    // null without a transport): looked at first where the identity names none.
    const std::atomic<int>* toldPid = nullptr;
};

// The application behind a request, as far as it can be told.
struct PeerProcess {
    enum class State {
        kUnknown,  // no process found to hold it (another host, no rights, another pid namespace)
        kRunning,  // pid holds the request's connection
        kEnded,    // the connection has gone and the identity's process has ended
        kLeft,     // the connection had closed when the request was read: its sender has left (pid 0)
    };
    PeerProcess() = default;
    PeerProcess(State s, int p, ConnectionEnds c = ConnectionEnds()) : state(s), pid(p), connection(c) {}

    State state = State::kUnknown;
    // kRunning and kEnded: the process; kUnknown: the candidate the identity
    // names, a live process of the peer socket's user this process may not
    // look into (0 for none).
    int pid = 0;
    // A peer on this host (a loopback connection): the connection, for
    // ConnectionHasEnded to watch (empty otherwise).
    ConnectionEnds connection;
    // kUnknown on this host: the pid the identity names (0 for none) and the
    // peer socket's owner, which tell the application's reconnect; and why
    // its process could not be told ("" when nothing hid it).
    int named = 0;
    unsigned uid = 0;
    std::string unseen;
};

// The two ends of the TCP connection of fd; empty when fd is no TCP connection.
ConnectionEnds ConnectionOf(int fd);

// Whether the loopback connection has ended: this host's end of it is gone
// or no longer established (the other end shut it). One sock_diag lookup.
bool ConnectionHasEnded(const ConnectionEnds& connection);

// How the identity a control gives its socket begins: "UPOS1-<pid>-<n>"
// (written by RequestClient, read by PidOfIdentity).
inline constexpr std::string_view kIdentityPrefix = "UPOS1-";

// The pid that an identity "UPOS1-<pid>-<n>" names (both numbers decimal);
// 0 for every other routing id.
int PidOfIdentity(std::string_view routingId);

// The application process behind a request of peer:
//   - the process that holds the other end of the connection: kRunning
//     (the one the identity names when it holds it, else the only one that
//     does), whatever pid the identity names;
//   - no process holds it and the identity names a pid that has ended (or
//     never ran): kEnded, as a request that an application sent just before
//     it died;
//   - no process holds it, and the connection has closed (this host's end
//     of it is shut or being shut, its descriptor closed or no longer the
//     connection's, or the server saw it end): kLeft, whatever the identity
//     names, as a request whose sender left before it could read the answer;
//   - kUnknown otherwise (a peer on another host, a process this one may not
//     look into, a connection that several processes hold).
PeerProcess PeerProcessOf(const RequestPeer& peer);
// The same for a request whose peer may be unknown (null: kUnknown).
PeerProcess PeerProcessOf(const RequestPeer* peer);

// The process that holds the other end of peer's connection, looked for at
// the connection's first call and kept in peer.holder: lookFirst when it
// holds it (the application a service expects there), else as
// PeerProcessOf finds a running holder (the identity's pid, then a search).
// 0 when it cannot be told (kept: another user's process, a connection that
// several processes hold, a peer on another host), or the connection has
// closed (not kept).
int ConnectionHolder(const RequestPeer& peer, int lookFirst = 0);
// Keeps what PeerProcessOf(peer) found (found) as the connection's holder,
// so that ConnectionHolder does not look again: a running process, or one
// that cannot be told.
void NoteConnectionHolder(const RequestPeer& peer, const PeerProcess& found);
// The owner of the peer socket of peer's connection on this host; false
// when it has none here (a remote peer, a closed connection).
bool PeerSocketOwner(const RequestPeer& peer, unsigned& uid);
// A number of peer's connection that no other connection of this process
// has, given at the first call (kept in peer.number).
std::uint64_t ConnectionNumber(const RequestPeer& peer);

// Whether the sender of the request being handled is still there, for a
// service that waits while it handles it (drawerhub's drawer waits): looked
// up at the first look (PeerProcessOf, then a pidfd of the process), then
// each look asks the pidfd and the kernel's table of the connection, without
// waiting. Gone: the process has ended, or was gone at the first look (kEnded,
// kLeft), or the request's connection has ended, so that nobody can read
// the answer any more. A peer whose process cannot be told is watched by its
// connection alone. Begin() starts over for the next request.
class CallerWatch {
public:
    // How the sender is found at the first look (PeerProcessOf; a test may
    // give another).
    using Finder = PeerProcess (*)(const RequestPeer&);
    explicit CallerWatch(Finder find = &PeerProcessOf) : find_(find) {}
    ~CallerWatch();
    CallerWatch(const CallerWatch&) = delete;
    CallerWatch& operator=(const CallerWatch&) = delete;

    void Begin(const RequestPeer* peer);
    bool Gone();
    // Whether Gone() said so for this request.
    bool SawGone() const { return gone_; }

private:
    void Close();

    Finder find_;
    const RequestPeer* peer_ = nullptr;
    bool looked_ = false;
    bool gone_ = false;
    int pidfd_ = -1;
};

}  // namespace kov::reqserver
