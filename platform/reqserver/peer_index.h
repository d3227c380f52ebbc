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
// else at most every kRescanMs (on the replaceable clock). A connection that
// none of those finds is found by ProcessSearch, whose thread alone
// searches every process.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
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
// host (a loopback connection); a remote peer's host is its address.
struct ConnectionPeer {
    bool local = false;       // the peer's socket is on this host
    unsigned long inode = 0;  // its inode (local)
    unsigned uid = 0;         // its owner (local)
};
ConnectionPeer ConnectionPeerOf(int fd);

class PeerIndex {
public:
    // Looks for the process that holds the socket inode among those that
    // may be looked at now: named first (the pid a connection's identity
    // names, 0 for none), then the holders found last; 0 when none of them
    // holds it. It never searches every process (ProcessSearch does).
    int Find(unsigned long inode, int named = 0);
    // The same for several sockets at once (inode -> pid, 0 for each still
    // to find): each process looked at answers for all of them.
    void FindAll(std::unordered_map<unsigned long, int>& wanted, int named = 0);
    // Takes pid as a holder found (by a search), looked at first later.
    void Found(int pid);

    static constexpr std::size_t kRecent = 8;
    // A holder with at least kCheapDescriptors descriptors is looked at
    // again at most every kRescanMs.
    static constexpr std::size_t kCheapDescriptors = 256;
    static constexpr std::int64_t kRescanMs = 100;

private:
    struct Holder {
        int pid = 0;
        std::int64_t lookedMs = 0;
        std::size_t descriptors = 0;
    };
    bool MayLook(const Holder& holder, std::int64_t now) const;
    void Front(const Holder& holder);

    std::mutex mutex_;  // Find is called from the transport and the request thread
    std::vector<Holder> recent_;  // the holders found last, the latest first
};

// The search of every process for the holders of sockets, made by a thread
// of its own, so that no other thread ever makes one: a socket asked for
// (Want) is looked for by the next search, which looks for every socket
// asked for at once, the newest processes first (a new connection's process
// is most often a new one), and ends once each is found. A search begins
// once something is asked for and the one before has rested as long as it
// took, at least kLeastRestMs, so searching takes at most half of one core
// however many processes there are. Answers are kept kKeptMs.
class ProcessSearch {
public:
    static ProcessSearch& Shared();
    ProcessSearch();
    ~ProcessSearch();
    ProcessSearch(const ProcessSearch&) = delete;
    ProcessSearch& operator=(const ProcessSearch&) = delete;

    // Asks for the holder of the socket inode, unless it is asked for
    // already or found: a socket a search missed is asked for again.
    void Want(unsigned long inode);
    // What searches told of inode: its holder (> 0), kMissed when the last
    // search that looked for it found none, 0 when none has answered yet.
    int Answer(unsigned long inode);
    // Whether inode is asked for and no search has answered it yet.
    bool Unanswered(unsigned long inode);
    // Answer, waiting at most waitMs for a search to answer what is asked.
    int Await(unsigned long inode, std::int64_t waitMs);
    // The holder for a request thread: a search made within kFreshMs
    // answers, else it is asked for and awaited (at most kAwaitMs); never a
    // search of its own. 0 when none is found.
    int HolderOf(unsigned long inode);

    // whenAnswered is called on the search thread after each search that
    // answered something; the id given back stops it (Unwatch returns
    // once no call of it runs).
    int Watch(std::function<void()> whenAnswered);
    void Unwatch(int id);

    // Waits at most waitMs until count searches have ended or nothing asked
    // for is unanswered (a socket asked for before the search count was
    // read is answered two searches later).
    void AwaitSearches(std::uint64_t count, std::int64_t waitMs);
    // How many searches ended so far; how many times a socket was asked for.
    std::uint64_t Searches() const { return searches_.load(); }
    std::uint64_t Asked() const { return asked_.load(); }

    static constexpr int kMissed = -1;
    static constexpr std::int64_t kLeastRestMs = 10;
    static constexpr std::int64_t kFreshMs = 1000;
    static constexpr std::int64_t kAwaitMs = 1500;
    static constexpr std::int64_t kKeptMs = 10000;

private:
    struct Asking {
        int pid = 0;          // > 0 found, kMissed, 0 asked and not answered
        std::int64_t answeredMs = 0;
    };
    void Run();

    std::mutex mutex_;
    std::condition_variable wantedCv_;
    std::condition_variable answeredCv_;
    std::unordered_map<unsigned long, Asking> asking_;
    std::size_t unanswered_ = 0;
    bool stop_ = false;
    std::mutex watchMutex_;
    std::vector<std::pair<int, std::function<void()>>> watchers_;
    int lastWatch_ = 0;
    std::atomic<std::uint64_t> searches_{0};
    std::atomic<std::uint64_t> asked_{0};
    std::thread thread_;
};

}  // namespace kov::reqserver
