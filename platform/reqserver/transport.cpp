#include "platform/reqserver/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/clock/clock.h"
#include "platform/reqserver/connection_buckets.h"
#include "platform/reqserver/descriptor_policy.h"
#include "platform/reqserver/endpoint.h"
#include "platform/reqserver/service_log.h"

namespace kov::reqserver {

namespace transport_detail {

constexpr std::size_t kReadChunk = 65536;
constexpr int kReadsPerTurn = 4;      // reads of one connection before the others have their turn
constexpr int kAcceptsPerTurn = 64;   // accepts before the connections have their turn
constexpr int kEventsPerWait = 64;
constexpr std::size_t kMaxLines = 4096;  // lines waiting for the request thread
constexpr std::size_t kMergeWithLast = 8;  // a line merges with an equal one among the last few
constexpr std::int64_t kPausedMs = 100;  // no accept this long when no descriptor could be had
// A test clock may jump: its deadlines are looked at this often (real time).
constexpr int kTestClockSliceMs = 10;
constexpr std::int64_t kJoinMs = 5000;
constexpr std::size_t kKeptCapacity = 1 << 20;  // a drained buffer above this gives its memory back
constexpr int kListenBacklog = 256;
// The descriptors connections may take are shared by at least this many
// processes' bounds: at a low limit a process may hold fewer connections.
constexpr std::size_t kSharesOfDescriptors = 8;

// The bound of one process's connections at a cap of connections.
int PerProcessBound(int most, std::size_t cap) {
    const std::size_t share = cap / kSharesOfDescriptors;
    return std::min(most, static_cast<int>(std::max<std::size_t>(2, share)));
}

// Who a message larger than a connection's bound is counted for: the user
// of a local peer, the host of a remote one.
ConnectionBucket LargeKeyOf(const BucketMember& member) {
    ConnectionBucket key;
    if (member.other.local) {
        key.kind = ConnectionBucket::Kind::kUser;
        key.id = member.other.uid;
    } else {
        key.kind = ConnectionBucket::Kind::kHost;
        key.host = HostAddressOf(member.remote);
    }
    return key;
}

std::string ErrorText(int error) { return std::strerror(error); }

void WakeFd(int fd) {
    const std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void DrainFd(int fd) {
    std::uint64_t count = 0;
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

}  // namespace transport_detail

namespace td = transport_detail;

std::string SourceWords(int source) {
    return source > 0 ? "pid " + std::to_string(source) : std::string("an unidentified peer");
}

struct Transport::Connection {
    Connection(std::uint64_t maxFrameBytes, std::size_t holdBytes) : zmtp(maxFrameBytes, holdBytes) {}

    int fd = -1;
    ZmtpPeer zmtp;
    RequestPeer peer;            // set up before its first request; then the request thread's
    ZmtpPeer::Message current;   // the request in the line or being handled
    std::string reply;           // its reply's frames, made by the request thread
    BucketMember member;         // its peer, its process and its bucket

    // The transport thread's.
    std::string out;  // unsent bytes, from outAt
    std::size_t outAt = 0;
    std::vector<std::size_t> replyEnds;  // where each reply not wholly sent ends in out
    std::string spill;                   // bytes read but not parsed yet (a pipelining peer's)
    std::size_t spillAt = 0;
    bool inFlight = false;  // current is in the line or being handled
    bool dead = false;      // closed: freed at the end of the round
    bool registered = false;
    std::uint32_t interest = 0;
    std::size_t slot = 0;
    std::int64_t openedMs = 0;
    std::list<Connection*>::iterator ungreeted;
    bool inUngreeted = false;
    // Nothing more is read: the peer shut its side, or the connection was
    // refused. What came whole is handled and its replies sent, then it closes.
    bool readEnded = false;
    // A message above the bound is in flight, held or handled: its user's
    // one (largeHeld, since largeSinceMs) or waiting its turn, read no further.
    bool largeHeld = false;
    bool largeWaiting = false;
    bool currentLarge = false;  // current is above the bound
    std::int64_t largeSinceMs = 0;
    // While the TTL its last PING asked for runs: when it ends.
    std::multimap<std::int64_t, Connection*>::iterator ttl;
    bool inTtl = false;
    std::uint64_t heldCounted = 0;
    bool stoppedCounted = false;

    // Both threads.
    bool gone = false;        // under Core::mutex: it has ended; no more is read or sent

    std::size_t Unsent() const { return out.size() - outAt; }
};

struct Transport::Core {
    explicit Core(TransportOptions o)
        : options(o),
          descriptors(o.descriptorHeadroom),
          buckets(td::PerProcessBound(o.maxConnectionsPerProcess, descriptors.Cap()),
                  [this](BucketMember& member, const std::string& why) {
                      Refuse(*static_cast<Connection*>(member.owner), why);
                  }),
          readBuffer(td::kReadChunk) {}
    ~Core() {
        buckets.SetWake(nullptr);
        for (int fd : {listenFd, epollFd, wakeFd, requestWakeFd}) {
            if (fd >= 0) ::close(fd);
        }
        for (auto& connection : connections) {
            if (connection->fd >= 0) ::close(connection->fd);
        }
    }

    const TransportOptions options;
    int listenFd = -1;
    int epollFd = -1;
    int wakeFd = -1;         // the request thread wakes the transport (replies handed back)
    int requestWakeFd = -1;  // the transport wakes the request thread (a request, a line)
    std::string endpoint;
    DescriptorPolicy descriptors;
    char listenTag = 0;
    char wakeTag = 0;

    // The transport thread's.
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<std::unique_ptr<Connection>> graveyard;
    std::list<Connection*> ungreeted;  // in the order they came, so the first is the first due
    ConnectionBuckets buckets;
    // The messages above a connection's bound, one at a time for each user
    // or host: the connection whose message it is, and those waiting.
    struct LargeTurn {
        Connection* holder = nullptr;
        std::deque<Connection*> waiting;
    };
    std::unordered_map<ConnectionBucket, LargeTurn, ConnectionBucketHash> large;
    std::list<Connection*> largeHolders;
    std::multimap<std::int64_t, Connection*> ttls;  // the connections whose PING's TTL runs, by when it ends
    bool paused = false;
    std::int64_t pausedUntilMs = 0;
    std::vector<char> readBuffer;
    std::string answer;
    std::vector<Connection*> answeredTaken;

    // Both threads, under mutex.
    std::mutex mutex;
    std::deque<Connection*> line;
    std::vector<Connection*> answered;
    std::vector<TransportLine> lines;
    std::uint32_t linesLost = 0;
    bool requestWaiting = false;
    std::string failure;

    std::atomic<std::uint64_t> open{0};
    std::atomic<std::uint64_t> held{0};
    std::atomic<std::uint64_t> stopped{0};
    std::atomic<std::uint64_t> accepted{0};

    void Run(const std::function<bool()>& stop);
    int NextWaitMs();
    void AcceptAll();
    void RefuseWithReserve(int error);
    void Pause();
    void Admit(int fd);
    void OnEvents(Connection& c, std::uint32_t events);
    bool MayRead(const Connection& c) const;
    void Read(Connection& c);
    void Parse(Connection& c, std::string_view bytes);
    void Pump(Connection& c);
    void Flush(Connection& c);
    void Greeted(Connection& c);
    void TakeAnswers();
    void Timers();
    void Update(Connection& c);
    void PeerGone(Connection& c);
    void EndSaying(Connection& c, TransportLine::Kind kind, const std::string& why);
    void Refuse(Connection& c, const std::string& why);
    bool ParseRest(Connection& c);
    void EndReading(Connection& c);
    void CheckLarge(Connection& c);
    void Heard(Connection& c);
    void LeaveLarge(Connection& c);
    void End(Connection& c);
    void Close(Connection& c);
    void CloseAll();
    void Say(TransportLine::Kind kind, int source, std::string text, std::uint32_t replies = 0,
             unsigned long untold = 0);
    // A line for c's process: held back while the search thread may still tell it.
    void Say(TransportLine::Kind kind, const Connection& c, std::string text, std::uint32_t replies = 0) {
        const bool untold = SourceOf(c) <= 0 && c.member.other.local;
        Say(kind, SourceOf(c), std::move(text), replies, untold ? c.member.other.inode : 0);
    }
    // Beyond what a connection may send ahead and one more message of that
    // size, what it holds is a large message's.
    std::size_t LargeBytes() const { return 2 * options.aheadBytes; }
    int SourceOf(const Connection& c) const {
        const int pid = c.member.pid.load(std::memory_order_relaxed);
        return pid > 0 ? pid : ServiceLog::kUnknownSource;
    }
};

void Transport::Core::Say(TransportLine::Kind kind, int source, std::string text, std::uint32_t replies,
                          unsigned long untold) {
    std::lock_guard<std::mutex> lock(mutex);
    // A flood says one line again and again: it is counted in the line before.
    const std::size_t from = lines.size() > td::kMergeWithLast ? lines.size() - td::kMergeWithLast : 0;
    for (std::size_t i = lines.size(); i-- > from;) {
        TransportLine& before = lines[i];
        if (before.kind == kind && before.source == source && before.text == text && before.untold == untold) {
            ++before.count;
            before.replies += replies;
            return;
        }
    }
    if (lines.size() >= td::kMaxLines) {
        ++linesLost;
        return;
    }
    lines.push_back({kind, source, std::move(text), 1, replies, untold});
    if (requestWaiting) td::WakeFd(requestWakeFd);
}

int Transport::Core::NextWaitMs() {
    const std::int64_t now = ClockMonotonicMs();
    std::int64_t wait = -1;
    auto until = [&](std::int64_t at) {
        const std::int64_t left = std::max<std::int64_t>(0, at - now);
        wait = wait < 0 ? left : std::min(wait, left);
    };
    if (!ungreeted.empty()) until(ungreeted.front()->openedMs + options.greetingTimeoutMs);
    if (paused) until(pausedUntilMs);
    if (!ttls.empty()) until(ttls.begin()->first);
    for (const Connection* c : largeHolders) {
        if (c->zmtp.MidMessage()) until(c->largeSinceMs + options.messageTimeoutMs);
    }
    const std::int64_t look = buckets.NextLookMs();
    if (look >= 0) until(look);
    if (wait >= 0 && !ClockGet().IsSystem()) wait = std::min<std::int64_t>(wait, td::kTestClockSliceMs);
    return static_cast<int>(std::min<std::int64_t>(wait, 1 << 30));
}

void Transport::Core::Run(const std::function<bool()>& stop) {
    epoll_event events[td::kEventsPerWait];
    while (!stop()) {
        const int count = ::epoll_wait(epollFd, events, td::kEventsPerWait, NextWaitMs());
        if (count < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            std::lock_guard<std::mutex> lock(mutex);
            failure = td::ErrorText(error) + " errno: " + std::to_string(error);
            if (requestWaiting) td::WakeFd(requestWakeFd);
            break;
        }
        for (int i = 0; i < count; ++i) {
            void* tag = events[i].data.ptr;
            if (tag == &listenTag) {
                AcceptAll();
            } else if (tag == &wakeTag) {
                td::DrainFd(wakeFd);
            } else {
                Connection& c = *static_cast<Connection*>(tag);
                if (!c.dead) OnEvents(c, events[i].events);
            }
        }
        TakeAnswers();
        Timers();
        graveyard.clear();
    }
    CloseAll();
}

void Transport::Core::TakeAnswers() {
    answeredTaken.clear();
    {
        std::lock_guard<std::mutex> lock(mutex);
        answeredTaken.swap(answered);
    }
    for (Connection* connection : answeredTaken) {
        Connection& c = *connection;
        c.inFlight = false;
        c.currentLarge = false;
        if (!c.reply.empty()) {
            if (c.Unsent() == 0) {
                c.out.swap(c.reply);
                c.outAt = 0;
            } else {
                c.out += c.reply;
            }
            c.reply.clear();
            if (c.reply.capacity() > td::kKeptCapacity) std::string().swap(c.reply);
            c.replyEnds.push_back(c.out.size());
        }
        bool gone = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            gone = c.gone;
        }
        if (gone) {
            Close(c);
            continue;
        }
        Flush(c);
        if (c.dead) continue;
        Pump(c);
        Update(c);
    }
}

void Transport::Core::Timers() {
    const std::int64_t now = ClockMonotonicMs();
    while (!ungreeted.empty() && now - ungreeted.front()->openedMs >= options.greetingTimeoutMs) {
        EndSaying(*ungreeted.front(), TransportLine::Kind::kClosed,
                  "a peer that did not greet within " + std::to_string(options.greetingTimeoutMs) + " ms");
    }
    while (!ttls.empty() && ttls.begin()->first <= now) {
        Connection& c = *ttls.begin()->second;
        EndSaying(c, TransportLine::Kind::kClosed,
                  "a peer that sent nothing within the " + std::to_string(c.zmtp.PingTtlMs()) +
                      " ms its PING asked for");
        if (c.inTtl) {
            ttls.erase(c.ttl);
            c.inTtl = false;
        }
    }
    for (auto it = largeHolders.begin(); it != largeHolders.end();) {
        Connection& c = **it++;
        if (c.zmtp.MidMessage() && now - c.largeSinceMs >= options.messageTimeoutMs) {
            EndSaying(c, TransportLine::Kind::kClosed,
                      "a peer that did not send the rest of a message of more than " +
                          std::to_string(LargeBytes()) + " bytes within " +
                          std::to_string(options.messageTimeoutMs) + " ms");
        }
    }
    if (paused && now >= pausedUntilMs) {
        paused = false;
        const bool reserved = descriptors.TakeReserve();
        epoll_event listen{};
        listen.events = EPOLLIN;
        listen.data.ptr = &listenTag;
        if (!reserved || ::epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &listen) != 0) Pause();
    }
    buckets.Look(now);
}

void Transport::Core::Pause() {
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, listenFd, nullptr);
    paused = true;
    pausedUntilMs = ClockMonotonicMs() + td::kPausedMs;
}

void Transport::Core::AcceptAll() {
    for (int i = 0; i < td::kAcceptsPerTurn; ++i) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            Admit(fd);
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) return;
        if (error == EMFILE || error == ENFILE) {
            RefuseWithReserve(error);
            if (paused) return;
            continue;
        }
        // A connection that failed as it was accepted: the next one is taken.
        if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == ENETDOWN ||
            error == ENOPROTOOPT || error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH ||
            error == EOPNOTSUPP || error == ENETUNREACH) {
            continue;
        }
        Pause();  // out of memory or buffers: the listener waits a moment instead of spinning
        return;
    }
}

void Transport::Core::RefuseWithReserve(int error) {
    // The process has no descriptor left: a connection refused at once
    // instead of waiting (and waking the listener) for ever.
    const bool refused = descriptors.RefuseOne(listenFd);
    if (refused) {
        Say(TransportLine::Kind::kRefused, ServiceLog::kUnknownSource,
            "no descriptor left (" + td::ErrorText(error) + ")");
    }
    if (!descriptors.Reserved() || !refused) Pause();
}

void Transport::Core::Admit(int fd) {
    if (open.load() >= descriptors.Cap()) {
        ::close(fd);
        Say(TransportLine::Kind::kRefused, ServiceLog::kUnknownSource,
            std::to_string(open.load()) + " connections open, the most the service takes");
        return;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto connection = std::make_unique<Connection>(options.maxFrameBytes, options.aheadBytes);
    Connection& c = *connection;
    c.fd = fd;
    c.peer.connectionFd = fd;
    c.peer.connection = ConnectionOf(fd);
    c.member.owner = &c;
    c.member.fd = fd;
    c.peer.toldPid = &c.member.pid;
    c.member.other = ConnectionPeerOf(fd);
    socklen_t remoteSize = sizeof c.member.remote;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&c.member.remote), &remoteSize) != 0) c.member.remote = {};
    c.openedMs = ClockMonotonicMs();
    c.member.requestLookedMs = c.openedMs;
    std::string why;
    if (!buckets.Admit(c.member, c.openedMs, why)) {
        Say(TransportLine::Kind::kRefused, c, why);
        ::close(fd);
        return;
    }
    c.ungreeted = ungreeted.insert(ungreeted.end(), &c);
    c.inUngreeted = true;
    c.slot = connections.size();
    connections.push_back(std::move(connection));
    ++open;
    ++accepted;
    // This end speaks first: its greeting and READY go as the connection comes up.
    c.out.assign(ZmtpPeer::Signature());
    Flush(c);
    if (!c.dead) Update(c);
}

bool Transport::Core::MayRead(const Connection& c) const {
    if (c.readEnded || c.largeWaiting || c.Unsent() >= options.unsentBytes || c.spillAt < c.spill.size()) return false;
    return !c.inFlight || c.zmtp.HeldBytes() < options.aheadBytes;
}

void Transport::Core::OnEvents(Connection& c, std::uint32_t events) {
    if ((events & EPOLLOUT) != 0) {
        Flush(c);
        if (c.dead) return;
    }
    if ((events & EPOLLIN) != 0) {
        Read(c);
    } else if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
        PeerGone(c);  // reset while it was read no further: nobody is left to answer
    }
    if (c.dead) return;
    // What drained may let the next request into the line.
    Pump(c);
    Update(c);
}

void Transport::Core::Read(Connection& c) {
    for (int turn = 0; turn < td::kReadsPerTurn && MayRead(c); ++turn) {
        const ssize_t got = ::recv(c.fd, readBuffer.data(), readBuffer.size(), 0);
        if (got > 0) {
            Parse(c, std::string_view(readBuffer.data(), static_cast<std::size_t>(got)));
            if (c.dead) return;
            Pump(c);
            if (static_cast<std::size_t>(got) < readBuffer.size()) break;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got == 0) {
            EndReading(c);  // it shut its side: what it sent is handled, what it can still take sent
            return;
        }
        PeerGone(c);  // reset: nobody is left to answer
        return;
    }
    if (c.Unsent() > 0) Flush(c);
}

void Transport::Core::Parse(Connection& c, std::string_view bytes) {
    const bool greeted = c.zmtp.Greeted();
    answer.clear();
    std::size_t used = 0;
    const ZmtpPeer::Fed fed = c.zmtp.Feed(bytes, answer, &used);
    if (!answer.empty()) c.out += answer;
    if (fed == ZmtpPeer::Fed::kBroken) {
        EndSaying(c, TransportLine::Kind::kClosed, c.zmtp.Why());
        return;
    }
    if (used < bytes.size()) {
        // What it sent ahead is at its bound: the rest waits unparsed, and it is read no further.
        c.spill.assign(bytes.substr(used));
        c.spillAt = 0;
    }
    if (fed == ZmtpPeer::Fed::kMessage && c.largeHeld) c.largeSinceMs = ClockMonotonicMs();
    if (c.zmtp.TtlChanged()) Heard(c);
    CheckLarge(c);
    if (!greeted && c.zmtp.Greeted()) Greeted(c);
}

void Transport::Core::Pump(Connection& c) {
    for (;;) {
        if (c.inFlight || c.dead || c.Unsent() >= options.unsentBytes) return;
        if (!c.zmtp.HasMessage()) {
            if (c.spillAt >= c.spill.size()) break;
            // The bytes that waited are parsed now that what waited before them is taken.
            const std::string rest = c.spill.substr(c.spillAt);
            c.spill.clear();
            c.spillAt = 0;
            Parse(c, rest);
            if (!c.zmtp.HasMessage()) break;
            continue;
        }
        bool gone = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            gone = c.gone;
            if (!gone) {
                c.zmtp.Next(c.current);
                c.currentLarge = c.current.body.size() + c.current.envelope.size() > LargeBytes();
                c.inFlight = true;
                line.push_back(&c);
                if (requestWaiting) td::WakeFd(requestWakeFd);
            }
        }
        return;
    }
    // All it sent is handled and every reply sent: a connection read no
    // further ends now.
    if (c.readEnded && !c.dead && c.Unsent() == 0) End(c);
}

void Transport::Core::Flush(Connection& c) {
    while (c.outAt < c.out.size()) {
        const ssize_t sent = ::send(c.fd, c.out.data() + c.outAt, c.out.size() - c.outAt, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            c.outAt += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        const int error = sent < 0 ? errno : EPIPE;
        // What it was owed cannot reach it: the replies among it are said lost.
        const auto notSent = static_cast<std::uint32_t>(
            std::count_if(c.replyEnds.begin(), c.replyEnds.end(), [&](std::size_t end) { return end > c.outAt; }));
        if (notSent > 0) {
            Say(TransportLine::Kind::kSendFailed, c,
                td::ErrorText(error) + " errno: " + std::to_string(error) + " (" + std::to_string(notSent) +
                    (notSent == 1 ? " reply" : " replies") + " for " + SourceWords(SourceOf(c)) + " not sent)",
                notSent);
        }
        c.out.clear();
        c.outAt = 0;
        c.replyEnds.clear();
        PeerGone(c);
        return;
    }
    auto sent = std::remove_if(c.replyEnds.begin(), c.replyEnds.end(), [&](std::size_t end) { return end <= c.outAt; });
    c.replyEnds.erase(sent, c.replyEnds.end());
    if (c.outAt == c.out.size()) {
        c.out.clear();
        c.outAt = 0;
        if (c.out.capacity() > td::kKeptCapacity) std::string().swap(c.out);
    } else if (c.outAt >= options.unsentBytes) {
        // What was sent goes; what is left is below the bound, so it moves once per bound's worth.
        c.out.erase(0, c.outAt);
        for (std::size_t& end : c.replyEnds) end -= c.outAt;
        c.outAt = 0;
    }
}

void Transport::Core::Greeted(Connection& c) {
    ungreeted.erase(c.ungreeted);
    c.inUngreeted = false;
    c.peer.routingId = c.zmtp.Identity();
    // The process its identity names is looked at first.
    buckets.Greeted(c.member, PidOfIdentity(c.peer.routingId));
}

void Transport::Core::Update(Connection& c) {
    CheckLarge(c);
    bool gone = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        gone = c.gone;
    }
    const bool reading = !gone && MayRead(c);
    const std::uint64_t heldNow = c.zmtp.HeldBytes() + c.Unsent() + (c.spill.size() - c.spillAt);
    held += heldNow - c.heldCounted;
    c.heldCounted = heldNow;
    const bool stoppedNow = !gone && !reading;
    if (stoppedNow != c.stoppedCounted) {
        if (stoppedNow) {
            ++stopped;
        } else {
            --stopped;
        }
        c.stoppedCounted = stoppedNow;
    }
    if (gone) return;
    const std::uint32_t want = (reading ? EPOLLIN : 0u) | (c.Unsent() > 0 ? EPOLLOUT : 0u);
    if (c.registered && want == c.interest) return;
    epoll_event event{};
    event.events = want;
    event.data.ptr = &c;
    ::epoll_ctl(epollFd, c.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &event);
    c.registered = true;
    c.interest = want;
}

void Transport::Core::End(Connection& c) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        c.gone = true;
    }
    if (c.inTtl) ttls.erase(c.ttl);
    c.inTtl = false;
    buckets.Leave(c.member);
    if (!c.inFlight) {
        Close(c);
        return;
    }
    // Its request is being handled: its descriptor stays its own until the
    // reply is handed back; nothing more is read from it.
    if (c.registered) ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c.fd, nullptr);
    c.registered = false;
    Update(c);
}

void Transport::Core::PeerGone(Connection& c) {
    if (!c.dead) End(c);
}

void Transport::Core::EndSaying(Connection& c, TransportLine::Kind kind, const std::string& why) {
    Say(kind, c, why);
    End(c);
}

bool Transport::Core::ParseRest(Connection& c) {
    if (c.spillAt >= c.spill.size()) return true;
    // What waited unparsed is all there is: it is parsed whole now.
    const std::string rest = c.spill.substr(c.spillAt);
    c.spill.clear();
    c.spillAt = 0;
    answer.clear();
    if (c.zmtp.Feed(rest, answer) == ZmtpPeer::Fed::kBroken) {
        EndSaying(c, TransportLine::Kind::kClosed, c.zmtp.Why());
        return false;
    }
    c.out += answer;
    return true;
}

void Transport::Core::EndReading(Connection& c) {
    c.readEnded = true;
    if (!ParseRest(c)) return;
    Pump(c);
    if (!c.dead) Update(c);
}

// A connection refused once its process is told may have sent requests
// already: each one that came whole is handled and answered, and the line
// says how many, then it closes; nothing more is read from it.
void Transport::Core::Refuse(Connection& c, const std::string& why) {
    c.readEnded = true;
    if (!ParseRest(c)) {
        Say(TransportLine::Kind::kRefused, c, why);
        return;
    }
    const std::size_t handled = (c.inFlight ? 1 : 0) + c.zmtp.Waiting();
    Say(TransportLine::Kind::kRefused, c,
        handled == 0 ? why
                     : why + "; " + std::to_string(handled) +
                           (handled == 1 ? " request it sent before is" : " requests it sent before are") +
                           " handled, then its connection closes");
    Pump(c);
    if (!c.dead) Update(c);
}

// The TTL a peer's PING asked for starts again with each PING and ends with
// whatever comes after it.
void Transport::Core::Heard(Connection& c) {
    if (c.inTtl) ttls.erase(c.ttl);
    c.inTtl = false;
    const int ttlMs = c.zmtp.PingTtlMs();
    if (ttlMs <= 0 || c.dead) return;
    c.ttl = ttls.emplace(ClockMonotonicMs() + ttlMs, &c);
    c.inTtl = true;
}

void Transport::Core::CheckLarge(Connection& c) {
    const bool isLarge = !c.dead && !c.gone && (c.zmtp.HeldBytes() > LargeBytes() || c.currentLarge);
    if (isLarge == (c.largeHeld || c.largeWaiting)) return;
    if (!isLarge) {
        LeaveLarge(c);
        return;
    }
    LargeTurn& turn = large[td::LargeKeyOf(c.member)];
    if (turn.holder == nullptr) {
        turn.holder = &c;
        c.largeHeld = true;
        c.largeSinceMs = ClockMonotonicMs();
        largeHolders.push_back(&c);
    } else {
        c.largeWaiting = true;
        turn.waiting.push_back(&c);
    }
}

void Transport::Core::LeaveLarge(Connection& c) {
    if (!c.largeHeld && !c.largeWaiting) return;
    const auto it = large.find(td::LargeKeyOf(c.member));
    if (it == large.end()) return;
    LargeTurn& turn = it->second;
    if (c.largeWaiting) {
        turn.waiting.erase(std::find(turn.waiting.begin(), turn.waiting.end(), &c));
        c.largeWaiting = false;
        return;
    }
    c.largeHeld = false;
    largeHolders.remove(&c);
    turn.holder = nullptr;
    if (turn.waiting.empty()) {
        large.erase(it);
        return;
    }
    // The next in its turn is read again.
    Connection& next = *turn.waiting.front();
    turn.waiting.pop_front();
    next.largeWaiting = false;
    next.largeHeld = true;
    next.largeSinceMs = ClockMonotonicMs();
    largeHolders.push_back(&next);
    turn.holder = &next;
    Update(next);
}

void Transport::Core::Close(Connection& c) {
    if (c.dead) return;
    if (!c.replyEnds.empty()) {
        const auto notSent = static_cast<std::uint32_t>(c.replyEnds.size());
        Say(TransportLine::Kind::kNotSent, c,
            std::to_string(notSent) + (notSent == 1 ? " reply" : " replies") + " for " + SourceWords(SourceOf(c)) +
                " not sent: its connection closed",
            notSent);
    }
    if (c.registered) ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c.fd, nullptr);
    c.registered = false;
    ::close(c.fd);
    c.fd = -1;
    c.dead = true;
    if (c.inUngreeted) ungreeted.erase(c.ungreeted);
    c.inUngreeted = false;
    buckets.Release(c.member);
    c.currentLarge = false;
    LeaveLarge(c);
    if (c.inTtl) ttls.erase(c.ttl);
    c.inTtl = false;
    held -= c.heldCounted;
    if (c.stoppedCounted) --stopped;
    --open;
    // The record goes at the end of the round: an event of this round may still name it.
    const std::size_t slot = c.slot;
    graveyard.push_back(std::move(connections[slot]));
    if (slot + 1 != connections.size()) {
        connections[slot] = std::move(connections.back());
        connections[slot]->slot = slot;
    }
    connections.pop_back();
}

void Transport::Core::CloseAll() {
    while (!connections.empty()) {
        Connection& c = *connections.back();
        c.inFlight = false;
        c.replyEnds.clear();
        Close(c);
    }
    graveyard.clear();
}

Transport::Transport(TransportOptions options) : core_(std::make_shared<Core>(options)) {}

Transport::~Transport() { Stop(); }

bool Transport::Listen(const std::string& endpoint, int& error, std::string& why) {
    Core& core = *core_;
    sockaddr_storage address{};
    socklen_t size = 0;
    if (!ParseTcpEndpoint(endpoint, address, size, why)) {
        error = EINVAL;
        return false;
    }
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, td::kListenBacklog) != 0) {
        error = errno;
        why = td::ErrorText(error);
        if (fd >= 0) ::close(fd);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t boundSize = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundSize);
    core.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    core.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    core.requestWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event listen{};
    listen.events = EPOLLIN;
    listen.data.ptr = &core.listenTag;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.ptr = &core.wakeTag;
    if (core.epollFd < 0 || core.wakeFd < 0 || core.requestWakeFd < 0 ||
        ::epoll_ctl(core.epollFd, EPOLL_CTL_ADD, fd, &listen) != 0 ||
        ::epoll_ctl(core.epollFd, EPOLL_CTL_ADD, core.wakeFd, &wake) != 0) {
        error = errno;
        why = td::ErrorText(error);
        ::close(fd);
        return false;
    }
    core.listenFd = fd;
    core.buckets.SetWake([wakeFd = core.wakeFd] { td::WakeFd(wakeFd); });  // the search thread's answers
    core.endpoint = EndpointText(bound);
    core.descriptors.TakeReserve();
    return true;
}

std::string Transport::Endpoint() const { return core_->endpoint; }

bool Transport::Listening() const { return core_->listenFd >= 0; }

bool Transport::Start() {
    if (core_->listenFd < 0) return false;
    std::shared_ptr<Core> core = core_;
    return thread_.Start([core](const std::function<bool()>& stop) { core->Run(stop); });
}

void Transport::Stop() {
    thread_.RequestStop();
    if (core_->wakeFd >= 0) td::WakeFd(core_->wakeFd);
    if (!thread_.Join(td::kJoinMs)) {
        std::fprintf(stderr, "the request server's transport thread did not end within %lld ms; it ends on its own\n",
                     static_cast<long long>(td::kJoinMs));
        thread_.Detach();
    }
}

bool Transport::Take(Request& request, int waitMs) {
    Core& core = *core_;
    std::unique_lock<std::mutex> lock(core.mutex);
    if (core.line.empty() && core.lines.empty() && core.failure.empty() && waitMs > 0) {
        core.requestWaiting = true;
        lock.unlock();
        pollfd wake{core.requestWakeFd, POLLIN, 0};
        ::poll(&wake, 1, waitMs);
        td::DrainFd(core.requestWakeFd);
        lock.lock();
        core.requestWaiting = false;
    }
    if (core.line.empty()) return false;
    Connection& c = *core.line.front();
    core.line.pop_front();
    c.peer.closed = c.gone;
    request.connection = &c;
    request.peer = &c.peer;
    request.message = &c.current;
    return true;
}

void Transport::TakeLines(std::vector<TransportLine>& lines) {
    lines.clear();
    std::lock_guard<std::mutex> lock(core_->mutex);
    // A line of a process the search thread has not told yet waits for its
    // answer (the lines after it too, so they keep their order).
    ProcessSearch& search = ProcessSearch::Shared();
    std::size_t ready = 0;
    for (; ready < core_->lines.size(); ++ready) {
        TransportLine& line = core_->lines[ready];
        if (line.untold == 0) continue;
        const int pid = search.Answer(line.untold);
        if (pid <= 0 && search.Unanswered(line.untold)) break;
        if (pid > 0) {
            const std::string unknown = SourceWords(line.source);
            for (std::size_t at = line.text.find(unknown); at != std::string::npos;
                 at = line.text.find(unknown, at + 1)) {
                line.text.replace(at, unknown.size(), SourceWords(pid));
            }
            line.source = pid;
        }
        line.untold = 0;
    }
    lines.assign(std::make_move_iterator(core_->lines.begin()),
                 std::make_move_iterator(core_->lines.begin() + static_cast<std::ptrdiff_t>(ready)));
    core_->lines.erase(core_->lines.begin(), core_->lines.begin() + static_cast<std::ptrdiff_t>(ready));
    if (core_->linesLost > 0) {
        lines.push_back({TransportLine::Kind::kRefused, ServiceLog::kServiceSource,
                         std::to_string(core_->linesLost) + " more connection lines were not said (too many at once)",
                         1, 0});
        core_->linesLost = 0;
    }
}

int Transport::SourceOf(const Request& request) {
    Connection& c = *request.connection;
    const int pid = core_->buckets.LookAgain(c.member, PidOfIdentity(c.peer.routingId), ClockMonotonicMs());
    return pid > 0 ? pid : ServiceLog::kUnknownSource;
}

bool Transport::Answer(Request& request, std::string_view body) {
    Connection& c = *request.connection;
    c.reply.clear();
    AppendZmtpReply(c.reply, c.current, body);
    bool sent = true;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        sent = !c.gone;
        if (!sent) c.reply.clear();
        wake = core_->answered.empty();
        core_->answered.push_back(&c);
    }
    if (wake) td::WakeFd(core_->wakeFd);
    request = Request();
    return sent;
}

void Transport::Done(Request& request) {
    Connection& c = *request.connection;
    c.reply.clear();
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        wake = core_->answered.empty();
        core_->answered.push_back(&c);
    }
    if (wake) td::WakeFd(core_->wakeFd);
    request = Request();
}

Transport::Counts Transport::counts() const {
    Counts counts;
    counts.connections = core_->open.load();
    counts.heldBytes = core_->held.load();
    counts.readingStopped = core_->stopped.load();
    counts.accepted = core_->accepted.load();
    return counts;
}

std::string Transport::Failure() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->failure;
}

}  // namespace kov::reqserver
