// TCP: socket wrappers over the Linux socket calls. Callers speak the
// system's own numbers (families, option levels and options as the Windows
// socket library numbers them); they are translated here, because passing
// them through would set other options on Linux. Every errno is folded into
// the 2500 range by TcpErrMap.
#include "kel/tcp/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kel/base/kel_base.h"
#include "kel/mem/mem.h"
#include "kel/sys/sys.h"
#include "platform/clock/clock.h"

namespace kel_tcp_wrap {

// The numbered socket errors of the system's table (10004 .. 10067) that each
// errno stands for; the code is that number - 7440.
struct ErrnoRow {
    // Linux spells EAGAIN and EWOULDBLOCK with the same value, so the EWOULDBLOCK row serves both.
    int platform;
    int numbered;
};
// ErrMap scans the rows from the top and takes the first match. Several errnos may share one
// number: EACCES and EPERM both end as 2573, EMFILE and ENFILE both as 2584.
constexpr ErrnoRow kErrnoRows[] = {
    {EINTR, 10004},        {EBADF, 10009},         {EACCES, 10013},          {EPERM, 10013},
    {EFAULT, 10014},       {EINVAL, 10022},        {EMFILE, 10024},          {ENFILE, 10024},
    {EWOULDBLOCK, 10035},  {EINPROGRESS, 10036},   {EALREADY, 10037},        {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},      {EPROTOTYPE, 10041},      {ENOPROTOOPT, 10042},
    {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045}, {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047}, {EADDRINUSE, 10048},    {EADDRNOTAVAIL, 10049},   {ENETDOWN, 10050},
    {ENETUNREACH, 10051},  {ENETRESET, 10052},     {ECONNABORTED, 10053},    {ECONNRESET, 10054},
    {ENOBUFS, 10055},      {EISCONN, 10056},       {ENOTCONN, 10057},        {ESHUTDOWN, 10058},
    {EPIPE, 10058},        {ETOOMANYREFS, 10059},  {ETIMEDOUT, 10060},       {ECONNREFUSED, 10061},
    {ELOOP, 10062},        {ENAMETOOLONG, 10063},  {EHOSTDOWN, 10064},       {EHOSTUNREACH, 10065},
    {ENOTEMPTY, 10066},
};
// 10004 - 7440 = 2564 (TCP_ERR_INTERRUPTED) and 10054 - 7440 = 2614 (TCP_ERR_CONN_RESET). The
// named codes in the header rely on this offset, so the two must change together.
constexpr int kNumberedToCode = 7440;

// Socket-level options: the system's number and the Linux one.
struct OptionRow {
    int option;
    int linuxOption;
};
// An option without a row here is refused by SetOpt, never handed to the kernel under its old
// number.
constexpr OptionRow kSocketOptions[] = {
    {2, SO_ACCEPTCONN}, {TCP_OPT_REUSE_ADDRESS, SO_REUSEADDR}, {TCP_OPT_KEEP_ALIVE, SO_KEEPALIVE},
    {16, SO_DONTROUTE}, {TCP_OPT_BROADCAST, SO_BROADCAST},     {TCP_OPT_LINGER, SO_LINGER},
    {256, SO_OOBINLINE}, {TCP_OPT_SEND_BUFFER, SO_SNDBUF},      {TCP_OPT_RECEIVE_BUFFER, SO_RCVBUF},
};
// Only the option number is translated; SetOpt hands the value on unchanged, so it must already
// have the layout Linux expects.
constexpr OptionRow kIpOptions[] = {
    {9, IP_MULTICAST_IF}, {10, IP_MULTICAST_TTL}, {11, IP_MULTICAST_LOOP}, {12, IP_ADD_MEMBERSHIP},
    {13, IP_DROP_MEMBERSHIP},
};

// Send and receive flags: out-of-band, peek and do-not-route have the same bits on Linux.
constexpr int kSendFlagMask = MSG_OOB | MSG_PEEK | MSG_DONTROUTE;
// Out-of-band and peek. TcpRecvFrom drops other bits silently, while TcpSendTo refuses flags
// outside its own mask.
constexpr int kRecvFlagMask = 0x3;

// The system's linger record: two 16-bit fields.
struct ShortLinger {
    // Any non-zero value means on; SetOpt turns it into 1.
    std::uint16_t onoff;
    std::uint16_t seconds;
};

// Read without a lock on each lookup, so replace it only while no other thread is asking for an
// address.
TcpAdapterInfoFn g_adapterInfo = nullptr;  // null: SysNetAdapterInfoGet

inline KelErr AdapterInfo(std::uint32_t adapterCode, int kind, void* out, std::size_t size) {
    if (g_adapterInfo != nullptr) return g_adapterInfo(adapterCode, kind, out, size);
    return SysNetAdapterInfoGet(adapterCode, kind, out, size);
}

// Turns a host-order record into the network-order one the socket calls take. The caller has to
// check the record's length first, because the family is read here. On false, out has not been
// written.
inline bool ToSockaddr(const TcpAddress* address, sockaddr_in* out) {
    if (address == nullptr || address->family != TCP_FAMILY_IPV4) return false;
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(address->port);
    out->sin_addr.s_addr = htonl(address->address);
    return true;
}

// Call it directly after the failed call, before anything else can overwrite errno.
inline KelErr LastError() { return TcpErrMap(errno); }

// Waits on the descriptors for at most timeoutMs (negative: no limit). With
// a test clock the wait polls in short real slices and then jumps the clock
// to the deadline, as every other wait of the system does.
int PollWithClock(pollfd* fds, nfds_t count, std::int64_t timeoutMs) {
    kov::Clock& clock = kov::ClockGet();
    if (timeoutMs < 0 || clock.IsSystem()) {
        // poll takes an int, so longer waits are cut to 0x7FFFFFFF ms, a little under 25 days.
        const int ms = timeoutMs < 0 ? -1 : timeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(timeoutMs);
        int n;
        // Only an unlimited wait is restarted after a signal. Restarting a limited one would begin
        // its full time again, so it returns -1 and TcpSelect reports EINTR as 2564.
        do {
            n = ::poll(fds, count, ms);
        } while (n < 0 && errno == EINTR && ms < 0);
        return n;
    }
    // Milliseconds to nanoseconds: 5000 ms puts the deadline 5,000,000,000 ns ahead on the test
    // clock.
    const std::int64_t deadline = clock.MonotonicNs() + timeoutMs * 1'000'000;
    for (;;) {
        // Looks before testing the deadline, so a ready socket wins even with a time-out of 0, and
        // there is one last look after the clock has jumped. Non-zero covers both ready
        // descriptors and -1 for failure.
        const int n = ::poll(fds, count, 0);
        if (n != 0) return n;
        const std::int64_t left = deadline - clock.MonotonicNs();
        if (left <= 0) return 0;
        // Two real milliseconds let traffic already under way arrive before the clock is moved
        // past the deadline.
        const int sliced = ::poll(fds, count, 2);
        if (sliced != 0) return sliced;
        // Measured again, because the clock may have moved during the slice.
        const std::int64_t rest = deadline - clock.MonotonicNs();
        if (rest > 0) clock.SleepNs(rest);
    }
}

KelErr ErrMap(int platformError) {
    if (platformError == 0) return 0;
    // These three errnos have no row in the table, so they are answered before the search.
    if (platformError == ENOMEM) return TCP_ERR_NO_MEMORY;
    if (platformError == ENOSYS) return TCP_ERR_SYSCALL;
    if (platformError == ECANCELED) return TCP_ERR_CANCELLED;
    for (const ErrnoRow& row : kErrnoRows) {
        if (row.platform == platformError) return static_cast<KelErr>(row.numbered - kNumberedToCode);
    }
    return TCP_ERR_OTHER;
}

}  // namespace kel_tcp_wrap

// Also called with fixed errnos by the wrappers' own argument checks, so a caller sees the same
// codes whether the wrapper or the kernel refused.
KelErr TcpErrMap(int platformError) {
    return kel_tcp_wrap::ErrMap(platformError);
}

KelErr TcpSocket(int family, int type, int protocol, TcpSocketId* socket) {
    // Stored before any check, so every failure after this leaves the caller with TCP_SOCKET_NONE
    // and not an old descriptor.
    if (socket != nullptr) *socket = TCP_SOCKET_NONE;
    if (socket == nullptr) return TCP_ERR_INVALID_PARAMETER;
    int linuxFamily;
    if (family == TCP_FAMILY_IPV4) {
        linuxFamily = AF_INET;
    } else if (family == TCP_FAMILY_IPV6) {
        // An IPv6 socket can be made here, but TcpBind and TcpSendTo take only IPv4 address
        // records.
        linuxFamily = AF_INET6;
    } else {
        return TCP_ERR_FAMILY;
    }
    // Stream 1, datagram 2, raw 3 and sequenced packets 5 carry the same numbers on Linux.
    if (type != SOCK_STREAM && type != SOCK_DGRAM && type != SOCK_RAW && type != SOCK_SEQPACKET)
        return TcpErrMap(ESOCKTNOSUPPORT);
    // The close-on-exec flag keeps the descriptor from leaking into programs started by exec. It
    // is added after the type check, which accepts only a bare type without flag bits.
    const int fd = ::socket(linuxFamily, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return kel_tcp_wrap::LastError();
    *socket = fd;
    return 0;
}

// The record must be at least 8 bytes long, otherwise the result is 2574; a family other than IPv4
// gives 2607. Port 0 lets the kernel choose a free port.
KelErr TcpBind(TcpSocketId socket, const TcpAddress* address, std::uint32_t length) {
    if (address == nullptr || length < sizeof(TcpAddress)) return TcpErrMap(EFAULT);
    sockaddr_in sa;
    if (!kel_tcp_wrap::ToSockaddr(address, &sa)) return TcpErrMap(EAFNOSUPPORT);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return kel_tcp_wrap::LastError();
    return 0;
}

KelErr TcpClose(TcpSocketId socket) {
    if (socket == TCP_SOCKET_NONE) return TcpErrMap(EBADF);
    // Not retried on failure: Linux has normally released the number even after EINTR, and a
    // second close could hit a descriptor opened since.
    if (::close(socket) != 0) return kel_tcp_wrap::LastError();
    return 0;
}

KelErr TcpSendTo(TcpSocketId socket, const void* data, std::uint32_t length, int flags, const TcpAddress* to,
                 std::uint32_t toLength, std::uint32_t* sent) {
    if (sent != nullptr) *sent = 0;
    if (data == nullptr && length > 0) return TcpErrMap(EFAULT);
    // Unknown flags are refused before anything is sent: 10045 - 7440 = 2605.
    if ((flags & ~kel_tcp_wrap::kSendFlagMask) != 0) return TcpErrMap(EOPNOTSUPP);
    ssize_t n;
    if (to == nullptr) {
        // Without MSG_NOSIGNAL, sending on a broken stream would raise SIGPIPE, which ends the
        // process by default. With it the caller gets EPIPE, folded to 2618.
        n = ::send(socket, data, length, flags | MSG_NOSIGNAL);
    } else {
        if (toLength < sizeof(TcpAddress)) return TcpErrMap(EFAULT);
        sockaddr_in sa;
        if (!kel_tcp_wrap::ToSockaddr(to, &sa)) return TcpErrMap(EAFNOSUPPORT);
        n = ::sendto(socket, data, length, flags | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    if (n < 0) return kel_tcp_wrap::LastError();
    // On a stream this can be less than length with result 0; the caller has to send the rest.
    if (sent != nullptr) *sent = static_cast<std::uint32_t>(n);
    return 0;
}

KelErr TcpRecvFrom(TcpSocketId socket, void* buffer, std::uint32_t size, int flags, TcpAddress* from,
                   std::uint32_t* fromLength, std::uint32_t* received) {
    if (received != nullptr) *received = 0;
    if (buffer == nullptr && size > 0) return TcpErrMap(EFAULT);
    // fromLength works both ways: it gives the room on entry and is set to the record size on
    // success.
    if (from != nullptr && (fromLength == nullptr || *fromLength < sizeof(TcpAddress))) return TcpErrMap(EFAULT);
    sockaddr_in sa{};
    iovec iov{buffer, size};
    msghdr msg{};
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof sa;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // recvmsg is used because it reports in msg_flags whether a datagram was cut, which the check
    // at the end needs.
    const ssize_t n = ::recvmsg(socket, &msg, flags & kel_tcp_wrap::kRecvFlagMask);
    if (n < 0) return kel_tcp_wrap::LastError();
    if (from != nullptr) {
        std::memset(from, 0, sizeof *from);
        // A connected stream gives no sender address and an IPv6 sender has another family. In
        // both cases the record stays all zero, so family 0 means that no IPv4 sender is known.
        if (msg.msg_namelen >= sizeof(sockaddr_in) && sa.sin_family == AF_INET) {
            from->family = TCP_FAMILY_IPV4;
            from->port = ntohs(sa.sin_port);
            from->address = ntohl(sa.sin_addr.s_addr);
        }
        *fromLength = sizeof(TcpAddress);
    }
    // Set before the cut check, so with 2600 the caller still learns how much is in the buffer:
    // 128 for a 300-byte datagram read into 128 bytes. On a stream, 0 bytes with result 0 means
    // the peer has closed its side.
    if (received != nullptr) *received = static_cast<std::uint32_t>(n);
    // A datagram longer than the buffer: the buffer holds its first part.
    if ((msg.msg_flags & MSG_TRUNC) != 0) return TCP_ERR_MSG_TOO_LONG;
    return 0;
}

// Built on poll: merges the three sets into one descriptor list, waits, then rewrites each set in
// place. The sets must be filled again before the next call, since a time-out returns 0 and leaves
// them empty. The first parameter is ignored; each set carries its own count.
KelErr TcpSelect(int /*count*/, TcpFdSet* readSet, TcpFdSet* writeSet, TcpFdSet* errorSet, const TcpTime* time,
                 int* ready) {
    if (ready != nullptr) *ready = 0;
    TcpFdSet* sets[3] = {readSet, writeSet, errorSet};
    const short events[3] = {POLLIN, POLLOUT, POLLPRI};
    // Room for the worst case, three full sets with no socket in common: 192 entries.
    pollfd fds[3 * TCP_FD_SET_CAPACITY];
    nfds_t used = 0;
    for (int s = 0; s < 3; ++s) {
        if (sets[s] == nullptr) continue;
        if (sets[s]->count > TCP_FD_SET_CAPACITY) return TcpErrMap(EINVAL);
        for (std::uint32_t i = 0; i < sets[s]->count; ++i) {
            const TcpSocketId fd = sets[s]->sockets[i];
            // A socket present in several sets gets one entry with the events joined, so being in
            // the read and write sets gives POLLIN | POLLOUT.
            nfds_t at = 0;
            while (at < used && fds[at].fd != fd) ++at;
            if (at == used) {
                fds[used].fd = fd;
                fds[used].events = 0;
                fds[used].revents = 0;
                ++used;
            }
            fds[at].events = static_cast<short>(fds[at].events | events[s]);
        }
    }
    // Without any socket the call is refused with 2582, so it cannot serve as a plain sleep.
    if (used == 0) return TcpErrMap(EINVAL);
    std::int64_t timeoutMs = -1;
    if (time != nullptr) {
        if (time->seconds < 0 || time->microseconds < 0) return TcpErrMap(EINVAL);
        // Microseconds are rounded up so that a tiny wait does not become none: {0, 1} gives 1 ms,
        // {5, 0} gives 5000 ms. A null time leaves -1, which waits without limit.
        timeoutMs = static_cast<std::int64_t>(time->seconds) * 1000 + (time->microseconds + 999) / 1000;
    }
    const int n = kel_tcp_wrap::PollWithClock(fds, used, timeoutMs);
    if (n < 0) return kel_tcp_wrap::LastError();
    // Checked before any set is rewritten, so on 2598 the caller's sets are still as they were
    // passed in.
    for (nfds_t i = 0; i < used; ++i) {
        if ((fds[i].revents & POLLNVAL) != 0) return TcpErrMap(ENOTSOCK);
    }
    // Like select: each set keeps only its ready sockets; errors and hang-ups count as readable.
    int total = 0;
    for (int s = 0; s < 3; ++s) {
        TcpFdSet* set = sets[s];
        if (set == nullptr) continue;
        std::uint32_t kept = 0;
        for (std::uint32_t i = 0; i < set->count; ++i) {
            const TcpSocketId fd = set->sockets[i];
            short revents = 0;
            for (nfds_t k = 0; k < used; ++k) {
                if (fds[k].fd == fd) revents = fds[k].revents;
            }
            short wanted = events[s];
            // poll reports POLLERR and POLLHUP without being asked, so they are added here and not
            // to the requested events.
            if (s == 0) wanted = static_cast<short>(wanted | POLLERR | POLLHUP);
            if (s == 1) wanted = static_cast<short>(wanted | POLLERR);
            // Compacts in place; kept never runs ahead of i, so no unread entry is overwritten.
            // From {quiet, busy} with only busy ready, busy moves to slot 0 and the count becomes
            // 1.
            if ((revents & wanted) != 0) set->sockets[kept++] = fd;
        }
        set->count = kept;
        // A socket ready in two sets counts twice, as with select.
        total += static_cast<int>(kept);
    }
    if (ready != nullptr) *ready = total;
    return 0;
}

namespace kel_tcp_wrap {

KelErr SetOpt(TcpSocketId socket, int level, int option, const void* value, std::uint32_t length) {
    // -1 marks "not found"; 0 would not do, because the IP level is itself 0.
    int linuxLevel = -1;
    int linuxOption = -1;
    if (level == TCP_LEVEL_IP) {
        for (const OptionRow& row : kIpOptions) {
            if (row.option == option) linuxOption = row.linuxOption;
        }
        linuxLevel = IPPROTO_IP;
    } else if (level == TCP_LEVEL_TCP) {
        if (option == TCP_OPT_NO_DELAY) linuxOption = TCP_NODELAY;
        linuxLevel = IPPROTO_TCP;
    } else if (level == TCP_LEVEL_SOCKET) {
        for (const OptionRow& row : kSocketOptions) {
            if (row.option == option) linuxOption = row.linuxOption;
        }
        linuxLevel = SOL_SOCKET;
    }
    // Covers an unknown level and an unknown option within a known level. An option that the
    // kernel itself rejects with ENOPROTOOPT gives 2602 instead.
    if (linuxLevel < 0 || linuxOption < 0) return TCP_ERR_BAD_OPTION;
    if (value == nullptr && length > 0) return TcpErrMap(EFAULT);
    int rc;
    // The length tells the records apart: 4 bytes is the 16-bit form, while a Linux linger of two
    // ints is 8 bytes and takes the other branch unchanged.
    if (linuxLevel == SOL_SOCKET && linuxOption == SO_LINGER && length == sizeof(ShortLinger)) {
        // The system's linger record has 16-bit fields; Linux takes two ints.
        ShortLinger given;
        // Copied rather than cast, since value may not be aligned for 16-bit fields.
        std::memcpy(&given, value, sizeof given);
        linger l{given.onoff != 0 ? 1 : 0, given.seconds};
        rc = ::setsockopt(socket, linuxLevel, linuxOption, &l, sizeof l);
    } else {
        rc = ::setsockopt(socket, linuxLevel, linuxOption, value, length);
    }
    if (rc != 0) return LastError();
    return 0;
}

}  // namespace kel_tcp_wrap

KelErr TcpSetOpt(TcpSocketId socket, int level, int option, const void* value, std::uint32_t length) {
    return kel_tcp_wrap::SetOpt(socket, level, option, value, length);
}

// The caller owns the set and returns it through TcpFdSetFree, which uses the same pool. The
// capacity pointer may be null.
KelErr TcpFdSetAlloc(TcpFdSet** set, std::uint32_t* capacity) {
    if (capacity != nullptr) *capacity = 0;
    if (set == nullptr) return TCP_ERR_INVALID_PARAMETER;
    *set = nullptr;
    TcpFdSet* made = nullptr;
    const KelErr err = KEL_MEM_CALLOC(MEM_POOL_HU, sizeof(TcpFdSet), &made);
    if (err != 0) return err;
    made->count = 0;
    *set = made;
    if (capacity != nullptr) *capacity = TCP_FD_SET_CAPACITY;
    return 0;
}

KelErr TcpFdSetFree(TcpFdSet* set) {
    if (set == nullptr) return MEM_ERR_BADPTR;
    return KEL_MEM_FREE(MEM_POOL_HU, set);
}

KelErr TcpFdSetClear(TcpFdSet* set) {
    if (set == nullptr) return TCP_ERR_INVALID_PARAMETER;
    // Old entries stay in the array; readers stop at count, so they no longer matter.
    set->count = 0;
    return 0;
}

KelErr TcpFdSetAdd(TcpSocketId socket, TcpFdSet* set) {
    if (set == nullptr) return TCP_ERR_INVALID_PARAMETER;
    if (set->count > TCP_FD_SET_CAPACITY) return TCP_ERR_INVALID_PARAMETER;
    // The search comes before the full check, so adding a socket that is already in a full set
    // still succeeds.
    for (std::uint32_t i = 0; i < set->count; ++i) {
        if (set->sockets[i] == socket) return 0;
    }
    // A full set refuses the socket rather than dropping it unnoticed.
    if (set->count == TCP_FD_SET_CAPACITY) return TcpErrMap(ENOBUFS);
    set->sockets[set->count++] = socket;
    return 0;
}

bool TcpFdIsSet(TcpSocketId socket, const TcpFdSet* set) {
    if (set == nullptr) return false;
    // Limits the search to the array even if the count holds a larger number.
    const std::uint32_t count = set->count < TCP_FD_SET_CAPACITY ? set->count : TCP_FD_SET_CAPACITY;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (set->sockets[i] == socket) return true;
    }
    return false;
}

void TcpAdapterInfoFnSet(TcpAdapterInfoFn fn) { kel_tcp_wrap::g_adapterInfo = fn; }

// Stores 0 before the lookup and passes on the lookup's result as it is, so errors here are not
// folded by TcpErrMap.
KelErr TcpOwnIpGet(std::uint32_t adapterCode, std::uint32_t* address) {
    if (address == nullptr) return SYS_ERR_INVALID;
    *address = 0;
    return kel_tcp_wrap::AdapterInfo(adapterCode, SYS_NET_IPV4_ADDRESS, address, sizeof *address);
}

KelErr TcpOwnMaskGet(std::uint32_t adapterCode, std::uint32_t* mask) {
    if (mask == nullptr) return SYS_ERR_INVALID;
    *mask = 0;
    return kel_tcp_wrap::AdapterInfo(adapterCode, SYS_NET_SUBNET_MASK, mask, sizeof *mask);
}

KelErr TcpMgrInit() {
    // Linux needs no socket library start; the manager only registers itself.
    if (KelMgrCheck(KEL_MGR_TCP) == 0) return 0;
    KelMgrInitSet(KEL_MGR_TCP, TcpMgrInit);
    KelMgrExitSet(KEL_MGR_TCP, TcpMgrExit);
    return 0;
}

// Takes back both registrations only; open sockets and a replaced adapter lookup are left as they
// are.
KelErr TcpMgrExit() {
    KelMgrInitClear(KEL_MGR_TCP);
    KelMgrExitClear(KEL_MGR_TCP);
    return 0;
}
