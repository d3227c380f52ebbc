/*
 * Finds the local process at the other end of a TCP connection in two steps. The connection's
 * ends, swapped, are put to the kernel (by netlink, or else its tables in /proc/net), which gives
 * the peer socket's inode and user; that inode is then looked for among the processes' descriptor
 * links in /proc. PeerIndex does the second step cheaply on the caller's thread, with a named
 * process and the recent holders. ProcessSearch goes through every process on its own thread,
 * taking inodes through Want and giving pids through Answer, Await and HolderOf, with watchers
 * told after each search.
 */
#include "platform/reqserver/peer_index.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/clock/clock.h"

namespace kov::reqserver {

sockaddr_storage PlainAddress(const sockaddr_storage& address) {
    if (address.ss_family != AF_INET6) return address;
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return address;
    sockaddr_storage plain{};
    auto& in = reinterpret_cast<sockaddr_in&>(plain);
    in.sin_family = AF_INET;
    in.sin_port = in6.sin6_port;
    std::memcpy(&in.sin_addr, &in6.sin6_addr.s6_addr[12], 4);
    return plain;
}

bool SameAddress(const sockaddr_storage& first, const sockaddr_storage& second) {
    const sockaddr_storage a = PlainAddress(first);
    const sockaddr_storage b = PlainAddress(second);
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
    }
    // Two unset addresses are equal; two of any other family, such as AF_UNIX, are not, whatever
    // they hold.
    return a.ss_family == AF_UNSPEC;
}

namespace peer_index_detail {

// One end of a TCP connection as /proc/net/tcp and tcp6 write it:
// "0100007F:9C40" (each 32-bit word of the address in this host's byte
// order, then the port), upper-case hexadecimal; the table is read only
// where netlink cannot be had.
std::string ProcNetAddress(const sockaddr_storage& address) {
    char text[64] = {};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        std::uint32_t word = 0;
        // Copied without ntohl: the bytes 127, 0, 0, 1 read as a little-endian word are
        // 0x0100007F, which is how the table prints them. Only the port is converted, so 40000
        // becomes 9C40.
        std::memcpy(&word, &in.sin_addr, sizeof word);
        std::snprintf(text, sizeof text, "%08X:%04X", word, ntohs(in.sin_port));
    } else {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::uint32_t words[4] = {};
        std::memcpy(words, &in6.sin6_addr, sizeof words);
        std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3],
                      ntohs(in6.sin6_port));
    }
    return text;
}

// Fills one end of a netlink request, port and address in network order. An IPv4 address sets only
// the first word, so the caller must hand over the others zeroed.
void PutEnd(const sockaddr_storage& address, __be16& port, __be32 (&words)[4]) {
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        port = in.sin_port;
        std::memcpy(&words[0], &in.sin_addr, 4);
    } else {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        port = in6.sin6_port;
        std::memcpy(words, &in6.sin6_addr, 16);
    }
}

// One end of a socket as the kernel's answer gives it.
sockaddr_storage EndOf(std::uint8_t family, __be16 port, const __be32 (&words)[4]) {
    // Any other family leaves the address unset, which SameAddress matches with no IPv4 or IPv6
    // end.
    sockaddr_storage address{};
    if (family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        in.sin_port = port;
        std::memcpy(&in.sin_addr, &words[0], 4);
    } else if (family == AF_INET6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = port;
        std::memcpy(&in6.sin6_addr, words, 16);
    }
    return address;
}

// The netlink socket of this thread's lookups, made at the first and kept
// (so a lookup still works when the process has no descriptor to spare).
class DiagSocket {
public:
    ~DiagSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int Get() {
        // A failed attempt leaves -1, so the next lookup tries again.
        if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        return fd_;
    }
    // Used after a failed send or receive: the next Get opens a new socket, with nothing left
    // queued from the old one. The sequence goes on counting.
    void Drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::uint32_t NextSequence() { return ++sequence_; }

private:
    int fd_ = -1;
    std::uint32_t sequence_ = 0;
};

// One for each thread, so that lookups need no lock and no thread reads the answer to another's
// request.
thread_local DiagSocket t_diag;

// The socket inode a "socket:[N]" link names; 0 for any other link.
unsigned long SocketInodeOf(const char* link, ssize_t size) {
    constexpr char kPrefix[] = "socket:[";
    constexpr std::size_t kPrefixBytes = sizeof kPrefix - 1;
    // The shortest link that passes has 10 characters, "socket:[" with one digit and the bracket.
    // The comparison is signed so that the -1 of a failed readlinkat is refused here as well.
    if (size <= static_cast<ssize_t>(kPrefixBytes) + 1 || std::memcmp(link, kPrefix, kPrefixBytes) != 0) return 0;
    unsigned long inode = 0;
    for (ssize_t i = static_cast<ssize_t>(kPrefixBytes); i < size; ++i) {
        // The bracket must be the last character: "socket:[4711]" gives 4711, while a link cut
        // short by the buffer never reaches one and gives 0.
        if (link[i] == ']') return i + 1 == size ? inode : 0;
        if (link[i] < '0' || link[i] > '9') return 0;
        inode = inode * 10 + static_cast<unsigned long>(link[i] - '0');
    }
    return 0;
}

// A pid in a name of /proc; 0 for any other name.
int PidOfName(const char* name) {
    int pid = 0;
    for (const char* c = name; *c != '\0'; ++c) {
        // The bound is tested before the multiplication, so the largest result is 1000000009,
        // which still fits an int.
        if (*c < '0' || *c > '9' || pid > 100000000) return 0;
        pid = pid * 10 + (*c - '0');
    }
    return pid;
}

// The socket of two ends read from the kernel's table in /proc/net (one
// line each socket): where netlink cannot be had.
TcpSocket FromTable(const char* table, const std::string& local, const std::string& remote) {
    TcpSocket socket;
    std::ifstream in(table);
    if (!in) return socket;
    // From here on a missing line means that the socket is not in the table; a table that could
    // not be opened leaves asked false.
    socket.asked = true;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, own, other, state, queues, timer, retransmits;
        unsigned uid = 0;
        std::string timeout;
        unsigned long inode = 0;
        if (!(fields >> slot >> own >> other >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
            continue;
        }
        // Compared as text, so ProcNetAddress must write exactly the kernel's form, upper case and
        // leading zeros included.
        if (own == local && other == remote) {
            socket.found = true;
            socket.inode = inode;
            // The state is written in hexadecimal: "0A" is 10.
            socket.state = static_cast<unsigned>(std::stoul(state, nullptr, 16));
            socket.uid = uid;
            return socket;
        }
    }
    return socket;
}

}  // namespace peer_index_detail

namespace pid_detail = peer_index_detail;

// Asks the kernel for the one socket with these two ends. The result has three outcomes: asked
// false when no answer was had, asked alone when the kernel showed no such socket, and found with
// the inode, state and user. The tables in /proc/net stand in when the netlink socket cannot be
// made or the request cannot be sent, but not when the receive fails.
TcpSocket TcpSocketOf(const sockaddr_storage& ownEnd, const sockaddr_storage& otherEnd) {
    TcpSocket socket;
    // Asked for in the plain form: the kernel's IPv4 lookup finds a
    // dual-stack socket of IPv4 ends too (it answers with its mapped form).
    const sockaddr_storage own = PlainAddress(ownEnd);
    const sockaddr_storage other = PlainAddress(otherEnd);
    if ((own.ss_family != AF_INET && own.ss_family != AF_INET6) || own.ss_family != other.ss_family) return socket;
    const int fd = pid_detail::t_diag.Get();
    if (fd < 0) {
        return pid_detail::FromTable(own.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6",
                                     pid_detail::ProcNetAddress(own), pid_detail::ProcNetAddress(other));
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 diag;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket by its ends, not a dump of the table
    request.header.nlmsg_seq = pid_detail::t_diag.NextSequence();
    request.diag.sdiag_family = static_cast<__u8>(own.ss_family);
    request.diag.sdiag_protocol = IPPROTO_TCP;
    request.diag.idiag_states = ~0u;
    pid_detail::PutEnd(own, request.diag.id.idiag_sport, request.diag.id.idiag_src);
    pid_detail::PutEnd(other, request.diag.id.idiag_dport, request.diag.id.idiag_dst);
    // Without a cookie the kernel goes by the ends alone; a cookie would have to come from an
    // earlier answer.
    request.diag.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.diag.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof request)) {
        pid_detail::t_diag.Drop();
        return pid_detail::FromTable(own.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6",
                                     pid_detail::ProcNetAddress(own), pid_detail::ProcNetAddress(other));
    }
    // Aligned because the bytes are read in place as an nlmsghdr.
    alignas(nlmsghdr) char answer[1024];
    for (;;) {
        const ssize_t got = ::recv(fd, answer, sizeof answer, 0);
        if (got < 0 && errno == EINTR) continue;
        // A failed or too short receive ends the lookup with asked still false, so that it is not
        // taken for the answer that there is no such socket.
        if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) {
            pid_detail::t_diag.Drop();
            return socket;
        }
        const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
        if (header->nlmsg_seq != request.header.nlmsg_seq) continue;  // the answer to an earlier, abandoned request
        socket.asked = true;
        // The length is checked both ways: it must have room for an inet_diag_msg, and it must not
        // go beyond the bytes received.
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)) || static_cast<ssize_t>(header->nlmsg_len) > got) {
            return socket;  // NLMSG_ERROR: no such socket (ENOENT), or one the kernel will not show
        }
        const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // The kernel's lookup falls back to a listener of the own end: only
        // the socket of exactly these two ends is the one asked for, in
        // whichever form (IPv4, or IPv4-mapped IPv6) the kernel gives them.
        if (!SameAddress(pid_detail::EndOf(message->idiag_family, message->id.idiag_dport, message->id.idiag_dst),
                         other) ||
            !SameAddress(pid_detail::EndOf(message->idiag_family, message->id.idiag_sport, message->id.idiag_src),
                         own)) {
            return socket;
        }
        socket.found = true;
        socket.inode = message->idiag_inode;
        socket.state = message->idiag_state;
        socket.uid = message->idiag_uid;
        return socket;
    }
}

// Describes the socket at the other end of fd. When either end cannot be read, or the kernel shows
// no such socket on this machine, the peer is returned as it was constructed, without an inode or
// a user.
ConnectionPeer ConnectionPeerOf(int fd) {
    ConnectionPeer peer;
    sockaddr_storage own{};
    sockaddr_storage other{};
    socklen_t ownSize = sizeof own;
    socklen_t otherSize = sizeof other;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownSize) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&other), &otherSize) != 0) {
        return peer;
    }
    // The peer's socket is the one whose own end is this connection's other end.
    const TcpSocket socket = TcpSocketOf(other, own);
    // A socket that no process has open any more, such as one in TIME_WAIT, is reported with inode
    // 0; no descriptor link could lead from it to a process.
    if (socket.found && socket.inode != 0) {
        peer.local = true;
        peer.inode = socket.inode;
        peer.uid = socket.uid;
        return peer;
    }
    return peer;
}

// Tells whether pid has the socket open, keeping a process that is gone apart from one whose
// descriptors may not be read. The inode must not be 0, because SocketInodeOf gives 0 for every
// link that is no socket.
Holding HoldingOf(int pid, unsigned long inode) {
    if (pid <= 0) return Holding::kNoProcess;
    char folder[32];
    std::snprintf(folder, sizeof folder, "/proc/%d/fd", pid);
    DIR* dir = ::opendir(folder);
    if (dir == nullptr) {
        // Hidden by hidepid, or of another user: it lives when a signal could reach it.
        const int error = errno;
        // Signal 0 delivers nothing and only checks that the process exists; EPERM means that it
        // does, under another user. opendir's error was saved first because kill may overwrite
        // errno.
        const bool lives = ::kill(pid, 0) == 0 || errno == EPERM;
        if (!lives) return Holding::kNoProcess;
        return error == EACCES || error == ENOENT || error == EPERM ? Holding::kCannotLook : Holding::kHoldsNot;
    }
    Holding holding = Holding::kHoldsNot;
    char link[64];
    while (holding == Holding::kHoldsNot) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.') continue;
        const ssize_t size = ::readlinkat(::dirfd(dir), entry->d_name, link, sizeof link);
        if (pid_detail::SocketInodeOf(link, size) == inode) holding = Holding::kHolds;
    }
    ::closedir(dir);
    return holding;
}

namespace peer_index_detail {

// Looks at pid's descriptors for the sockets of wanted still to find (0),
// naming pid for each; how many it found. descriptors: how many it has.
std::size_t LookAt(int pid, std::unordered_map<unsigned long, int>& wanted, std::size_t& left,
                   std::size_t& descriptors) {
    // On entry left must be the number of zeros in wanted; each find lowers it, and the walk ends
    // when it reaches 0. The descriptors are counted only that far: if the third one settles the
    // last socket, the count is 3.
    descriptors = 0;
    char folder[32];
    std::snprintf(folder, sizeof folder, "/proc/%d/fd", pid);
    DIR* dir = ::opendir(folder);
    if (dir == nullptr) return 0;
    std::size_t found = 0;
    char link[64];
    while (left > 0) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.') continue;
        ++descriptors;
        // A descriptor closed since readdir listed it gives -1 here, which SocketInodeOf turns
        // into 0, and is passed over.
        const ssize_t size = ::readlinkat(::dirfd(dir), entry->d_name, link, sizeof link);
        const unsigned long inode = SocketInodeOf(link, size);
        if (inode == 0) continue;
        auto it = wanted.find(inode);
        // The first process found holding a socket keeps it; a later one that shares it does not
        // replace it.
        if (it == wanted.end() || it->second != 0) continue;
        it->second = pid;
        ++found;
        --left;
    }
    ::closedir(dir);
    return found;
}

// Every process's descriptors, the newest processes first, until each
// socket of wanted is found; the pids that held one.
std::vector<int> SearchEveryProcess(std::unordered_map<unsigned long, int>& wanted) {
    std::vector<int> holders;
    std::size_t left = 0;
    for (const auto& [inode, pid] : wanted) left += pid == 0 ? 1 : 0;
    if (left == 0) return holders;
    std::vector<int> pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return holders;
    // The pids are collected before any process is looked at, as they have to be sorted. One that
    // ends in between cannot be opened in LookAt and counts as holding nothing.
    while (const dirent* entry = ::readdir(proc)) {
        const int pid = PidOfName(entry->d_name);
        if (pid > 0) pids.push_back(pid);
    }
    ::closedir(proc);
    // Pids grow with each new process (until they wrap): the highest first.
    std::sort(pids.begin(), pids.end(), std::greater<int>());
    // With a socket shared by processes 500 and 510, this order names 510.
    for (const int pid : pids) {
        if (left == 0) break;
        std::size_t descriptors = 0;
        if (LookAt(pid, wanted, left, descriptors) > 0) holders.push_back(pid);
    }
    return holders;
}

// Times the rests between searches on the real steady clock, so that replacing the clock behind
// ClockMonotonicMs neither stretches nor skips them.
std::int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace peer_index_detail

// Limits the cost of repeated looks: a process with few descriptors may be looked at each time,
// one with many only once kRescanMs has passed since its last look.
bool PeerIndex::MayLook(const Holder& holder, std::int64_t now) const {
    return holder.descriptors < kCheapDescriptors || now - holder.lookedMs >= kRescanMs;
}

// Moves or adds a holder to the front, keeping one entry for each pid and at most kRecent in all,
// the last one dropping out. The caller holds mutex_. The holder must not be a reference into
// recent_, since the erase would invalidate it.
void PeerIndex::Front(const Holder& holder) {
    auto it = std::find_if(recent_.begin(), recent_.end(), [&](const Holder& h) { return h.pid == holder.pid; });
    if (it != recent_.end()) recent_.erase(it);
    recent_.insert(recent_.begin(), holder);
    if (recent_.size() > kRecent) recent_.pop_back();
}

void PeerIndex::Found(int pid) {
    if (pid <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(recent_.begin(), recent_.end(), [pid](const Holder& h) { return h.pid == pid; });
    // The conditional yields a copy, so Front can erase the old entry while its descriptor count
    // and last look are carried over.
    Front(it != recent_.end() ? *it : Holder{pid, 0, 0});
}

// Fills in the pids it can for the entries of wanted that are 0, from the named process first and
// then the recent holders; the rest stay 0. It never goes through all of /proc. The lock is held
// during the looks, so concurrent callers wait for one another.
void PeerIndex::FindAll(std::unordered_map<unsigned long, int>& wanted, int named) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t left = 0;
    for (const auto& [inode, pid] : wanted) left += pid == 0 ? 1 : 0;
    if (left == 0) return;
    const std::int64_t now = ClockMonotonicMs();
    // What was found goes to the front of the holders; what a named
    // process that held none of them gave is kept at their back, so that a
    // process named again and again is looked at no more often than a holder.
    auto lookAt = [&](Holder holder) {
        // Stamped whether or not anything is found, since MayLook spaces out fruitless looks as
        // well.
        holder.lookedMs = now;
        const std::size_t found = pid_detail::LookAt(holder.pid, wanted, left, holder.descriptors);
        if (found > 0) {
            Front(holder);
            return;
        }
        auto it = std::find_if(recent_.begin(), recent_.end(), [&](const Holder& h) { return h.pid == holder.pid; });
        if (it != recent_.end()) {
            *it = holder;
        } else if (recent_.size() < kRecent) {
            recent_.push_back(holder);
        } else {
            recent_.back() = holder;
        }
    };
    if (named > 0) {
        auto it = std::find_if(recent_.begin(), recent_.end(), [named](const Holder& h) { return h.pid == named; });
        const Holder holder = it != recent_.end() ? *it : Holder{named, 0, 0};
        if (MayLook(holder, now)) lookAt(holder);
    }
    // A copy, because lookAt reorders recent_ and would invalidate the iterators of a loop over
    // it.
    const std::vector<Holder> candidates = recent_;
    for (const Holder& holder : candidates) {
        if (left == 0) return;
        // The named process had its turn above, or was looked at too recently for one.
        if (holder.pid == named || !MayLook(holder, now)) continue;
        lookAt(holder);
    }
}

int PeerIndex::Find(unsigned long inode, int named) {
    if (inode == 0) return 0;
    std::unordered_map<unsigned long, int> wanted{{inode, 0}};
    FindAll(wanted, named);
    // FindAll changes values but adds no keys, so the only entry is still the one for inode.
    return wanted.begin()->second;
}

ProcessSearch& ProcessSearch::Shared() {
    static ProcessSearch search;
    return search;
}

// Run starts at once and uses the mutex, the condition variables and the map, so thread_ has to be
// declared after them in the class.
ProcessSearch::ProcessSearch() : thread_([this] { Run(); }) {}

ProcessSearch::~ProcessSearch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so that Run cannot test stop_ and then fall asleep past the
        // notification. Run does not look at it during a search, so the join below may wait for
        // one to finish.
        stop_ = true;
    }
    wantedCv_.notify_all();
    answeredCv_.notify_all();
    thread_.join();
}

// Queues an inode for the next search. An entry's pid is 0 while it waits, then the holder's pid
// or kMissed; only a missed one is queued again. unanswered_ must stay equal to the number of
// entries at 0, so an inode wanted twice before its search is counted once.
void ProcessSearch::Want(unsigned long inode) {
    if (inode == 0) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto [it, added] = asking_.try_emplace(inode);
        if (!added && it->second.pid != kMissed) return;  // asked for already, or found
        it->second = Asking();
        ++unanswered_;
        ++asked_;
    }
    wantedCv_.notify_one();
}

// Gives the pid, kMissed after a search without a find, or 0. The 0 covers both an inode still
// waiting and one not on record; Unanswered tells these apart.
int ProcessSearch::Answer(unsigned long inode) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = asking_.find(inode);
    return it != asking_.end() ? it->second.pid : 0;
}

bool ProcessSearch::Unanswered(unsigned long inode) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = asking_.find(inode);
    return it != asking_.end() && it->second.pid == 0;
}

// Waits for an answer but does not ask for one: an inode that is not on record returns 0 at once,
// so Want has to come first. Running out of time gives 0 too.
int ProcessSearch::Await(unsigned long inode, std::int64_t waitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    answeredCv_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] {
        const auto it = asking_.find(inode);
        return stop_ || it == asking_.end() || it->second.pid != 0;
    });
    // Looked up again, because Run may have erased entries during the wait.
    const auto it = asking_.find(inode);
    return it != asking_.end() ? it->second.pid : 0;
}

void ProcessSearch::AwaitSearches(std::uint64_t count, std::int64_t waitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    answeredCv_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] {
        // The last condition ends the wait early when nothing is queued, as no further search
        // would then come to raise the count.
        return stop_ || searches_.load() >= count || unanswered_ == 0;
    });
}

// Returns the holder from the record where it is known, and otherwise asks and waits up to
// kAwaitMs. A recent miss is answered with 0 straight away, so that repeated calls for a socket
// nobody holds do not each start a search.
int ProcessSearch::HolderOf(unsigned long inode) {
    if (inode == 0) return 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = asking_.find(inode);
        if (it != asking_.end() && it->second.pid > 0) return it->second.pid;
        const bool freshMiss = it != asking_.end() && it->second.pid == kMissed &&
                               ClockMonotonicMs() - it->second.answeredMs < kFreshMs;
        if (freshMiss) return 0;
    }
    // The lock was given up above because Want and Await take the same mutex, which is not
    // recursive.
    Want(inode);
    const int pid = Await(inode, kAwaitMs);
    return pid > 0 ? pid : 0;
}

int ProcessSearch::Watch(std::function<void()> whenAnswered) {
    std::lock_guard<std::mutex> lock(watchMutex_);
    watchers_.emplace_back(++lastWatch_, std::move(whenAnswered));
    return lastWatch_;
}

// Run holds watchMutex_ while it calls the watchers, so once this returns the callback is not
// running and will not be called again. The caller must therefore hold no lock that the callback
// takes, and a callback must not call this itself.
void ProcessSearch::Unwatch(int id) {
    std::lock_guard<std::mutex> lock(watchMutex_);
    watchers_.erase(std::remove_if(watchers_.begin(), watchers_.end(), [id](const auto& w) { return w.first == id; }),
                    watchers_.end());
}

// Sleeps until something is queued, waits out the rest due after the previous search, searches
// with the lock released, then records the answers and tells watchers and waiters. The mutex is
// held everywhere except in the waits and the search.
void ProcessSearch::Run() {
    std::int64_t restUntilMs = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wantedCv_.wait(lock, [this] { return stop_ || unanswered_ > 0; });
        if (stop_) return;
        const std::int64_t restMs = restUntilMs - pid_detail::SteadyMs();
        if (restMs > 0) {
            // Only stop_ cuts the rest short; inodes wanted meanwhile gather and are served
            // together by the next search.
            wantedCv_.wait_for(lock, std::chrono::milliseconds(restMs), [this] { return stop_; });
            if (stop_) return;
            continue;
        }
        // A copy of what is waiting, so that Want and Answer can go on while the search reads
        // /proc.
        std::unordered_map<unsigned long, int> wanted;
        for (const auto& [inode, asking] : asking_) {
            if (asking.pid == 0) wanted.emplace(inode, 0);
        }
        lock.unlock();
        const std::int64_t beganMs = pid_detail::SteadyMs();
        pid_detail::SearchEveryProcess(wanted);
        const std::int64_t endedMs = pid_detail::SteadyMs();
        // The rest lasts at least as long as the search did: one of 300 ms is followed by 300 ms
        // or more, so searching takes up at most about half of the time.
        restUntilMs = endedMs + std::max(kLeastRestMs, endedMs - beganMs);
        lock.lock();
        ++searches_;
        // Answers are timed on the replaceable clock, which says when one is fresh.
        const std::int64_t answeredMs = ClockMonotonicMs();
        for (auto it = asking_.begin(); it != asking_.end();) {
            Asking& asking = it->second;
            const auto searched = wanted.find(it->first);
            // An inode wanted during the search is not in the copy; it stays at 0 and keeps
            // unanswered_ above 0, which brings on another search.
            if (asking.pid == 0 && searched != wanted.end()) {
                asking.pid = searched->second > 0 ? searched->second : kMissed;
                asking.answeredMs = answeredMs;
                --unanswered_;
            }
            // Answers, misses included, leave the record here once they are kKeptMs old; waiting
            // entries are never dropped.
            if (asking.pid != 0 && answeredMs - asking.answeredMs >= kKeptMs) {
                it = asking_.erase(it);
            } else {
                ++it;
            }
        }
        {
            // Told before any Await returns, so that a Look after it sees the answers.
            std::lock_guard<std::mutex> watching(watchMutex_);
            // Called with mutex_ and watchMutex_ both held, so a watcher should only pass the word
            // on: a call to Want, Answer or Unwatch from inside it would lock a mutex that this
            // thread already has.
            for (const auto& [id, whenAnswered] : watchers_) whenAnswered();
        }
        answeredCv_.notify_all();
    }
}

}  // namespace kov::reqserver
