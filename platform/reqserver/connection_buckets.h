// The transport's count of connections by who holds them, and the looks
// that tell a connection's process. A connection counts for its process
// once that is told; before, for its user, who may hold kUntoldPerUser
// processes' bounds of them (they may be of several processes); a remote
// peer's for its host. A connection beyond its bucket's bound is refused;
// members whose peer has already closed (their end not read yet by the
// transport) are not counted then.
// A local connection whose process is not told yet is pending: every look
// at processes looks for all the pending ones at once (a process's
// descriptors answer for all of them), and the search thread
// (ProcessSearch) is asked for them; its answers come through the wake the
// transport gives. One that two searches missed is looked for again only
// at its requests.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/reqserver/peer_index.h"

namespace kov::reqserver {

// A bucket of connections: one process, one user's connections whose
// process is not told, one remote host (its address, IPv4 ones as
// IPv4-mapped IPv6 ones).
struct ConnectionBucket {
    enum class Kind : std::uint8_t { kNone, kProcess, kUser, kHost };
    Kind kind = Kind::kNone;
    unsigned id = 0;  // the pid or the uid
    in6_addr host{};
    bool operator==(const ConnectionBucket& other) const;
};

struct ConnectionBucketHash {
    std::size_t operator()(const ConnectionBucket& bucket) const;
};

// What the buckets keep of one connection (a member of its record).
struct BucketMember {
    void* owner = nullptr;      // the record it is a member of
    int fd = -1;                // the connection's descriptor
    ConnectionPeer other;       // its peer's socket, as the kernel told it
    sockaddr_storage remote{};  // its peer's address
    std::atomic<int> pid{0};    // its process; 0 while not told (the request thread reads it)
    std::int64_t requestLookedMs = 0;  // the request thread's last look for its process
    bool requestLooked = false;        // whether it made one

    // ConnectionBuckets' own.
    ConnectionBucket bucket;  // kNone: counted in none
    std::list<BucketMember*>::iterator pending;
    bool inPending = false;
    int searchesMissed = 0;  // searches of every process, while it was pending, that did not find it
};

class ConnectionBuckets {
public:
    // Refuse ends a counted connection that its bucket's bound refuses once
    // its process is told (why: the words of the bound).
    using Refuse = std::function<void(BucketMember& member, const std::string& why)>;
    ConnectionBuckets(int maxConnectionsPerProcess, Refuse refuse);

    // A new connection (other and remote set): looks for its process (pid)
    // and counts it in its bucket; false with the words when its bucket is
    // full (counted in none).
    bool Admit(BucketMember& member, std::int64_t nowMs, std::string& why);
    // wake is called (on the search thread) when a search has answered, so
    // that Look is made at once; nullptr: no more calls once it returns.
    void SetWake(std::function<void()> wake);
    // Its greeting named the process namedPid: looked at first.
    void Greeted(BucketMember& member, int namedPid);
    // It has ended: its process needs telling no more.
    void Leave(BucketMember& member);
    // It is closed: counted no more.
    void Release(BucketMember& member);
    // When the pending connections are looked for next (-1: none pending);
    // Look makes that look once it is due.
    std::int64_t NextLookMs() const;
    void Look(std::int64_t nowMs);

    // The request thread's: the process of a connection that was not told
    // when it came, looked for again a second after the last look.
    int LookAgain(BucketMember& member, int namedPid, std::int64_t nowMs);

    static constexpr int kUntoldPerUser = 4;

    ConnectionBuckets(const ConnectionBuckets&) = delete;
    ConnectionBuckets& operator=(const ConnectionBuckets&) = delete;
    ~ConnectionBuckets();

private:

    int MostOf(const ConnectionBucket& bucket) const;
    std::string Words(const ConnectionBucket& bucket, const BucketMember& member) const;
    void Classified(BucketMember& member, int pid);
    int Lookup(unsigned long inode, int named, BucketMember* self);

    const int maxPerProcess_;
    Refuse refuse_;
    PeerIndex index_;
    // A bucket that is full counts again only its members whose peer has not
    // closed (whose end the transport has not read yet), so no count is stale.
    int LiveIn(const std::vector<BucketMember*>& members) const;
    bool Count(BucketMember& member, const ConnectionBucket& bucket, int most);
    std::unordered_map<ConnectionBucket, std::vector<BucketMember*>, ConnectionBucketHash> members_;
    std::list<BucketMember*> pending_;  // local peers whose process is not told yet
    std::int64_t nextLookMs_ = 0;
    std::unordered_map<unsigned long, int> wanted_;
    std::atomic<bool> answered_{false};  // the search thread answered since the last Look
    std::mutex wakeMutex_;
    std::function<void()> wake_;
    const int watch_;
};

}  // namespace kov::reqserver
