// Which local process holds the other end of a connection, found cheaply
// under a flood of connections.
//
// TcpSocketOf: what this host's kernel knows of one TCP socket, named by its
// two ends: one netlink sock_diag lookup of the 4-tuple (no read of the whole
// socket table, however many connections there are). A socket's holder is
// then a process with a descriptor of its inode ("socket:[N]" in
// /proc/<pid>/fd), which only a look at processes' descriptors tells.
// PeerIndex makes those looks cheap: the processes found last are looked at
// first, and each is looked at again at once when it has few descriptors,
// else at most every kRescanMs; a search of every process is made at most
// once every kSearchEveryMs; all on the replaceable clock. A connection that
// none of those finds now is found by a later look (Find again, FindAll).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kov::reqserver {

// One TCP socket of this host as its kernel knows it.
struct TcpSocket {
    bool asked = false;  // the kernel could be asked (false: nothing below is known)
    bool found = false;  // a socket with those two ends exists
    unsigned long inode = 0;
    unsigned state = 0;  // the kernel's TCP state (1 established, 8 close-wait, ...)
    unsigned uid = 0;    // the owner of the socket
};

// The socket whose own end is own and whose other end is other (IPv4, or
// IPv6; an IPv4-mapped address is asked for in both forms, as the socket may
// be an IPv4 one or a dual-stack listener's IPv6 one). Where the kernel
// cannot be asked so (no netlink), its table in /proc/net is read instead.
TcpSocket TcpSocketOf(const sockaddr_storage& own, const sockaddr_storage& other);

// address with an IPv4-mapped IPv6 address made the IPv4 address it is.
sockaddr_storage PlainAddress(const sockaddr_storage& address);
// Whether two addresses are the same (family, address, port), each taken plain.
bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b);

// What a look into one process's descriptors tells of a socket.
enum class Holding {
    kHolds,       // one of its descriptors is the socket
    kHoldsNot,    // none is
    kCannotLook,  // its descriptors cannot be read (another user's, not dumpable, hidden by hidepid)
    kNoProcess,   // no such process (ended, or of another pid namespace)
};
Holding HoldingOf(int pid, unsigned long inode);

// The other end of a server's connection fd: its socket when it lies on this
// host (a loopback connection), or the remote host.
struct ConnectionPeer {
    bool local = false;       // the peer's socket is on this host
    unsigned long inode = 0;  // its inode (local)
    unsigned uid = 0;         // its owner (local)
    std::uint64_t host = 0;   // the remote address, folded (not local)
};
ConnectionPeer ConnectionPeerOf(int fd);

class PeerIndex {
public:
    // searchEveryMs: the least time between two searches of every process.
    explicit PeerIndex(std::int64_t searchEveryMs = kSearchEveryMs) : searchEveryMs_(searchEveryMs) {}
    // The process that holds the socket inode, by what may be looked at now:
    // named first (the pid a connection's identity names, 0 for none), then
    // the holders found last, then a search of every process; 0 when none
    // of that finds it now.
    // How a look may search every process.
    enum class Searching {
        kNever,      // the named and the holders found last only
        kMay,        // when it is due and no other thread searches now
        kAfterOther  // the same, after a search another thread makes now has ended (it may find them)
    };
    int Find(unsigned long inode, int named = 0, Searching searching = Searching::kMay);
    // The same for several sockets at once (inode -> pid, 0 for each still
    // to find): each process looked at answers for all of them. True when
    // this call searched every process.
    bool FindAll(std::unordered_map<unsigned long, int>& wanted, int named = 0, Searching searching = Searching::kMay);
    // A search of every process for wanted, whenever asked (the caller
    // bounds how often); the holders it finds are looked at first later.
    void Search(std::unordered_map<unsigned long, int>& wanted);
    // How many searches of every process were made so far.
    std::uint64_t Searches() const { return searches_.load(); }

    static constexpr std::size_t kRecent = 8;
    // A holder with at least kCheapDescriptors descriptors is looked at
    // again at most every kRescanMs.
    static constexpr std::size_t kCheapDescriptors = 256;
    static constexpr std::int64_t kRescanMs = 100;
    static constexpr std::int64_t kSearchEveryMs = 1000;

private:
    struct Holder {
        int pid = 0;
        std::int64_t lookedMs = 0;
        std::size_t descriptors = 0;
    };
    // Looks at pid's descriptors for the sockets still wanted; how many it found.
    std::size_t Look(Holder& holder, std::unordered_map<unsigned long, int>& wanted, std::size_t& left);
    bool MayLook(const Holder& holder, std::int64_t now) const;
    void SearchAll(std::unordered_map<unsigned long, int>& wanted, const std::vector<int>& looked);
    void Found(int pid, std::size_t descriptors, std::int64_t now);

    const std::int64_t searchEveryMs_;
    std::mutex mutex_;  // Find is called from the transport and the request thread
    std::vector<Holder> recent_;  // the holders found last, the latest first
    bool searched_ = false;
    std::int64_t searchedMs_ = 0;
    bool searching_ = false;  // a thread searches every process now
    std::condition_variable searchEnded_;
    std::atomic<std::uint64_t> searches_{0};
};

}  // namespace kov::reqserver
