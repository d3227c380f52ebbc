#include "platform/reqserver/connection_buckets.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/reqserver/endpoint.h"

namespace kov::reqserver {

bool ConnectionBucket::operator==(const ConnectionBucket& other) const {
    return kind == other.kind && id == other.id && std::memcmp(&host, &other.host, sizeof host) == 0;
}

std::size_t ConnectionBucketHash::operator()(const ConnectionBucket& bucket) const {
    const std::size_t id = std::hash<unsigned>()(bucket.id) ^ (static_cast<std::size_t>(bucket.kind) << 1);
    if (bucket.kind != ConnectionBucket::Kind::kHost) return id;
    return id ^ std::hash<std::string_view>()(
                    std::string_view(reinterpret_cast<const char*>(&bucket.host), sizeof bucket.host));
}

ConnectionBuckets::ConnectionBuckets(int maxConnectionsPerProcess, Refuse refuse)
    : maxPerProcess_(maxConnectionsPerProcess),
      refuse_(std::move(refuse)),
      watch_(ProcessSearch::Shared().Watch([this] {
          answered_.store(true);
          std::lock_guard<std::mutex> lock(wakeMutex_);
          if (wake_) wake_();
      })) {}

void ConnectionBuckets::SetWake(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    wake_ = std::move(wake);
}

int ConnectionBuckets::MostOf(const ConnectionBucket& bucket) const {
    // A user's connections whose process is not told yet may be of several
    // processes (a look tells them apart within kRescanMs, the search
    // thread soon after): they get more room than one process, so that the
    // flood of one of them does not shut out the others before that.
    return bucket.kind == ConnectionBucket::Kind::kUser ? maxPerProcess_ * kUntoldPerUser : maxPerProcess_;
}

std::string ConnectionBuckets::Words(const ConnectionBucket& bucket, const BucketMember& member) const {
    const std::string most = std::to_string(MostOf(bucket)) + " connections open, the most one ";
    switch (bucket.kind) {
        case ConnectionBucket::Kind::kProcess:
            return "pid " + std::to_string(bucket.id) + " has " + most + "process may have";
        case ConnectionBucket::Kind::kUser:
            return "uid " + std::to_string(bucket.id) + " has " + std::to_string(MostOf(bucket)) +
                   " connections of processes not told yet open, the most one user may have";
        default:
            break;
    }
    const std::string host = member.remote.ss_family == AF_UNSPEC ? "a host" : AddressText(member.remote);
    return host + " has " + most + "host may have";
}

ConnectionBuckets::~ConnectionBuckets() { ProcessSearch::Shared().Unwatch(watch_); }

bool ConnectionBuckets::Admit(BucketMember& member, std::int64_t nowMs, std::string& why) {
    const int pid = member.other.local ? Lookup(member.other.inode, 0, nullptr) : 0;
    ConnectionBucket bucket;
    if (pid > 0) {
        bucket.kind = ConnectionBucket::Kind::kProcess;
        bucket.id = static_cast<unsigned>(pid);
    } else if (member.other.local) {
        bucket.kind = ConnectionBucket::Kind::kUser;
        bucket.id = member.other.uid;
    } else {
        bucket.kind = ConnectionBucket::Kind::kHost;
        bucket.host = HostAddressOf(member.remote);
    }
    member.pid.store(pid);
    if (!Count(member, bucket, MostOf(bucket))) {
        why = Words(bucket, member);
        return false;
    }
    if (member.other.local && pid == 0) {
        member.pending = pending_.insert(pending_.end(), &member);
        member.inPending = true;
        if (pending_.size() == 1) nextLookMs_ = nowMs + PeerIndex::kRescanMs;
        ProcessSearch::Shared().Want(member.other.inode);
    }
    return true;
}

void ConnectionBuckets::Greeted(BucketMember& member, int namedPid) {
    if (!member.inPending) return;
    const int pid = Lookup(member.other.inode, namedPid, &member);
    if (pid > 0) Classified(member, pid);
}

void ConnectionBuckets::Leave(BucketMember& member) {
    if (!member.inPending) return;
    pending_.erase(member.pending);
    member.inPending = false;
}

void ConnectionBuckets::Release(BucketMember& member) {
    Leave(member);
    auto bucket = members_.find(member.bucket);
    if (bucket != members_.end()) {
        std::vector<BucketMember*>& members = bucket->second;
        const auto it = std::find(members.begin(), members.end(), &member);
        if (it != members.end()) {
            *it = members.back();
            members.pop_back();
        }
        if (members.empty()) members_.erase(bucket);
    }
    member.bucket = ConnectionBucket();
}

int ConnectionBuckets::LiveIn(const std::vector<BucketMember*>& members) const {
    int live = 0;
    for (const BucketMember* member : members) {
        char byte = 0;
        const ssize_t got = ::recv(member->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // Data waiting, or nothing yet: live; its end (0) or an error: closed.
        if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) ++live;
    }
    return live;
}

bool ConnectionBuckets::Count(BucketMember& member, const ConnectionBucket& bucket, int most) {
    std::vector<BucketMember*>& members = members_[bucket];
    if (static_cast<int>(members.size()) >= most && LiveIn(members) >= most) {
        if (members.empty()) members_.erase(bucket);
        return false;
    }
    members.push_back(&member);
    member.bucket = bucket;
    return true;
}

std::int64_t ConnectionBuckets::NextLookMs() const {
    if (pending_.empty()) return -1;
    return answered_.load() ? 0 : nextLookMs_;
}

void ConnectionBuckets::Look(std::int64_t nowMs) {
    const bool answered = answered_.exchange(false);
    if (pending_.empty() || (nowMs < nextLookMs_ && !answered)) return;
    nextLookMs_ = nowMs + PeerIndex::kRescanMs;
    Lookup(0, 0, nullptr);
}

void ConnectionBuckets::Classified(BucketMember& member, int pid) {
    member.pid.store(pid);
    Leave(member);
    ConnectionBucket bucket;
    bucket.kind = ConnectionBucket::Kind::kProcess;
    bucket.id = static_cast<unsigned>(pid);
    if (bucket == member.bucket) return;
    Release(member);
    if (!Count(member, bucket, maxPerProcess_)) refuse_(member, Words(bucket, member));
}

// Every look at processes looks for the connections still pending too, so
// that the looks a flood of new connections makes never pass them by.
int ConnectionBuckets::Lookup(unsigned long inode, int named, BucketMember* self) {
    // The holders the search thread found are looked at first.
    ProcessSearch& search = ProcessSearch::Shared();
    for (BucketMember* m : pending_) {
        if (m == self || m->pid.load() != 0) continue;
        const int answer = search.Answer(m->other.inode);
        if (answer > 0) index_.Found(answer);
    }
    wanted_.clear();
    if (inode != 0) wanted_.emplace(inode, 0);
    for (BucketMember* m : pending_) {
        if (m != self && m->pid.load() == 0) wanted_.emplace(m->other.inode, 0);
    }
    if (wanted_.empty()) return 0;
    index_.FindAll(wanted_, named);
    const auto own = wanted_.find(inode);
    const int pid = inode != 0 && own != wanted_.end() ? own->second : 0;
    const std::vector<BucketMember*> looked(pending_.begin(), pending_.end());
    for (BucketMember* m : looked) {
        if (m == self || !m->inPending) continue;
        int found = m->pid.load();
        if (found == 0) {
            const auto it = wanted_.find(m->other.inode);
            found = it != wanted_.end() ? it->second : 0;
        }
        const int answer = found == 0 ? search.Answer(m->other.inode) : 0;
        if (answer > 0) {
            found = answer;
            index_.Found(answer);
        }
        if (found > 0) {
            Classified(*m, found);
        } else if (answer == ProcessSearch::kMissed) {
            if (++m->searchesMissed >= 2) {
                // Two searches of every process have not found it (another
                // user's process, one that ended): it stays counted by its
                // user, looked for again only at its requests.
                Leave(*m);
            } else {
                search.Want(m->other.inode);
            }
        }
    }
    return pid;
}

int ConnectionBuckets::LookAgain(BucketMember& member, int namedPid, std::int64_t nowMs) {
    int pid = member.pid.load();
    if (pid > 0) return pid;
    if (member.other.local && (!member.requestLooked || nowMs - member.requestLookedMs >= ProcessSearch::kFreshMs)) {
        // Not told when it came: looked for at its first request (the
        // holders found last, what the search thread found), then a second
        // later at the earliest, so that its requests cost no search each.
        member.requestLooked = true;
        member.requestLookedMs = nowMs;
        // Then what the search thread found, else it is asked (for a later
        // request): a request's line never waits for a search.
        pid = index_.Find(member.other.inode, namedPid);
        if (pid == 0) {
            ProcessSearch& search = ProcessSearch::Shared();
            pid = std::max(search.Answer(member.other.inode), 0);
            if (pid > 0 && HoldingOf(pid, member.other.inode) != Holding::kHolds) pid = 0;
            if (pid == 0) search.Want(member.other.inode);
        }
        if (pid > 0) member.pid.store(pid);
    }
    return pid;
}

}  // namespace kov::reqserver
