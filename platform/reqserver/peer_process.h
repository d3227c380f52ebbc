// Which application sent a request: the local process at the other end of
// the request's connection, so that a service can end what an application
// held once that process has ended (and not when a connection of a live one
// drops: a control that reconnects stays the same application).
//
// The process is found from the connection itself: the server's descriptor
// of it (ZeroMQ's source descriptor of the message) gives the two addresses,
// /proc/net/tcp (tcp6) the socket inode of the peer's end, and /proc/<pid>/fd
// the process that holds that socket (SO_PEERCRED for a Unix socket). The
// identity "UPOS1-<pid>-<n>" that the controls give their sockets only names
// the process to look at first: whatever pid it names (another process's,
// or the holder's own pid inside a pid namespace of its own, as an
// application in a container that shares this host's loopback knows
// itself), the sender is the process that holds the connection. The
// identity is taken on its word only when no process holds the connection
// any more and the pid it names has ended.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kov::reqserver {

// The connection a request came over, as the server saw it.
struct RequestPeer {
    std::string routingId;  // the routing id (identity) the peer gave itself
    int connectionFd = -1;  // the server's descriptor of the connection; -1 when unknown
    // The connection's two ends as they were when it came up, in the form of
    // PeerProcess::connection ("" when not known): a descriptor that no longer
    // has them is no longer that connection's, which has ended.
    std::string connection;
    bool closed = false;  // the server saw the connection end
    // What the services learn of the connection while it lives, kept with it
    // so that a request on a handle costs no search of /proc after the
    // connection's first (ConnectionHolder, ConnectionNumber): the process
    // found to hold its other end (0 not looked for yet, -1 looked for and
    // not told), and the connection's number in this process (0 until asked).
    mutable int holder = 0;
    mutable std::uint64_t number = 0;
};

// The application behind a request, as far as it can be told.
struct PeerProcess {
    enum class State {
        kUnknown,  // not a local process that can be found (another host, no rights, a gone connection)
        kRunning,  // pid holds the request's connection
        kEnded,    // the identity's process has ended: nobody is left to hold anything
        kLeft,     // the connection had closed when the request was read: its sender has left (pid 0)
    };
    PeerProcess() = default;
    PeerProcess(State s, int p, std::string c = std::string()) : state(s), pid(p), connection(std::move(c)) {}

    State state = State::kUnknown;
    int pid = 0;  // kRunning and kEnded
    // kUnknown for a peer on this host (a loopback connection) whose process
    // cannot be told, as while it ends: the connection, for
    // ConnectionHasEnded to watch instead ("" otherwise).
    std::string connection;
};

// The two ends of the TCP connection of fd in the form of PeerProcess::connection
// ("/proc/net/tcp 0100007F:9C40 0100007F:D431": the table, this end, the
// other end); "" when fd is no TCP connection.
std::string ConnectionOf(int fd);

// Whether the loopback connection that PeerProcess::connection names has
// ended: this host's end of it is gone or no longer established (the other
// end shut it). One read of the kernel's TCP table.
bool ConnectionHasEnded(const std::string& connection);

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

// A quick answer to which local process holds the other end of a request's
// connection, for naming the process its log lines are said for (once a
// connection): the process the identity names when it holds the connection,
// else one of the last few holders found, else the one process found among
// all of them, a search made at most once a second (on the replaceable
// clock), so that a flood of new connections costs no search each. 0 when
// none of that finds it.
class QuickHolder {
public:
    int Of(const RequestPeer& peer);

    static constexpr std::size_t kRecent = 8;
    static constexpr std::int64_t kSearchEveryMs = 1000;

private:
    std::vector<int> recent_;  // the last holders found, the latest first
    bool searched_ = false;
    std::int64_t lastSearchMs_ = 0;
};

}  // namespace kov::reqserver
