// DGRAM: IPv4 UDP datagrams over the TCP wrappers. Sockets are bound to a
// port with broadcast enabled; sends go to an address or to the directed
// broadcast address of the configured adapter; receives hand out the sender
// so that callers can filter. Addresses and ports are in host order here.
#include "kel/dgram/dgram.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kel/base/kel_base.h"
#include "kel/log/log.h"
#include "kel/pers/pers.h"
#include "kel/sys/sys.h"
#include "kel/tas/tas.h"
#include "kel/trace/trace.h"

namespace kel_dgram_table {

// Wraps datagram sockets with a small table of port and socket pairs and one shared directed
// broadcast address. Opening creates, configures and binds a socket, works out the broadcast
// address and records the pair; group sends read that address, so an open must have succeeded
// before them. One mutex is taken for sends and table access, while receives and waits run without
// it. The manager's init marks the table free, creates the mutex and zeroes the address, so it
// belongs before the first open.
constexpr std::uint32_t kLockTicks = 100;
constexpr int kSendAttempts = 3;
constexpr int kDatagramType = 2;  // the system's number for datagram sockets
constexpr int kUdpProtocol = 17;

// An entry is free only when its port is 0 and its socket is TCP_SOCKET_NONE. Port 0 alone does
// not mean free, since a socket opened without a fixed port is recorded under 0 too.
DgramSocketEntry g_table[DGRAM_SOCKET_TABLE_SIZE];
TasDiaMutex g_mutex;
bool g_mutexCreated = false;
std::atomic<std::uint32_t> g_broadcast{0};  // host order; 0 until a socket has been opened

inline void TableFree() {
    for (DgramSocketEntry& e : g_table) {
        e.port = 0;
        e.socket = TCP_SOCKET_NONE;
    }
}

// The logged file and line are those of this helper, so the short word in what tells the failing
// step. The text is cut at 19 characters: "address s=" takes 10 and leaves 9 for the socket
// number.
inline void LogFailure(KelErr code, const char* what, TcpSocketId socket) {
    char text[20];
    std::snprintf(text, sizeof text, "%s s=%d", what, static_cast<int>(socket));
    LogErrEx(code, 3, nullptr, text, __FILE__, __LINE__);
}

// Holds the DGRAM mutex for one send or table change. A failed lock is
// logged and the caller goes on without it.
class TableLock {
public:
    TableLock() {
        if (!g_mutexCreated) return;
        const KelErr err = TasDiaMutexLock(&g_mutex, kLockTicks);
        if (err == 0) {
            locked_ = true;
        } else {
            LogErrEx(err, 3, nullptr, "Dgram lock", __FILE__, __LINE__);
        }
    }
    ~TableLock() {
        if (locked_) TasDiaMutexUnlock(&g_mutex);
    }
    // True also when no mutex exists, so the table still works after a failed mutex creation.
    // False means only that a lock was tried and failed.
    bool Locked() const { return locked_ || !g_mutexCreated; }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    bool locked_ = false;
};

// Keeps one entry per port: opening a port again replaces the socket in its entry. When no entry
// matches and none is free, the socket simply goes unrecorded; the open still succeeds.
void Record(std::uint16_t port, TcpSocketId socket) {
    TableLock lock;
    if (!lock.Locked()) return;  // the socket is handed out unrecorded
    for (DgramSocketEntry& e : g_table) {
        if (e.port == port && e.socket != TCP_SOCKET_NONE) {
            e.socket = socket;
            return;
        }
    }
    for (DgramSocketEntry& e : g_table) {
        if (e.port == 0 && e.socket == TCP_SOCKET_NONE) {
            e.port = port;
            e.socket = socket;
            return;
        }
    }
}

// The configured adapter: its code is kept persistently (written as 0 = ETH0
// when absent). The one-byte SYS value beside it is read as well; nothing
// depends on it.
std::uint32_t AdapterCode() {
    std::uint32_t code = 0;
    if (PersGet(SYS_PERS_NET_ADAPTER, &code) != 0) {
        code = 0;
        PersPut(SYS_PERS_NET_ADAPTER, 0);
    }
    std::uint32_t unused = 0;
    PersGet(SYS_PERS_DGRAM_BYTE, &unused);
    return code;
}

// The caller receives a socket only on full success; until then *socket holds TCP_SOCKET_NONE, and
// each failure after creation closes the new socket before returning.
KelErr Open(std::uint32_t localAddress, std::uint16_t port, bool reuseAddress, TcpSocketId* socket) {
    if (socket != nullptr) *socket = TCP_SOCKET_NONE;
    if (socket == nullptr) return TCP_ERR_INVALID_PARAMETER;
    TcpSocketId s = TCP_SOCKET_NONE;
    KelErr err = TcpSocket(TCP_FAMILY_IPV4, kDatagramType, kUdpProtocol, &s);
    if (err != 0) {
        LogFailure(err, "socket", s);
        return err;
    }
    const int on = 1;
    TcpSetOpt(s, TCP_LEVEL_SOCKET, TCP_OPT_BROADCAST, &on, sizeof on);
    // Address reuse has to be set before the bind, because the bind is what checks for a conflict
    // on the port.
    if (reuseAddress) TcpSetOpt(s, TCP_LEVEL_SOCKET, TCP_OPT_REUSE_ADDRESS, &on, sizeof on);
    // With port 0 there is no explicit bind, so localAddress has no effect and the system picks a
    // port at the first send.
    if (port != 0) {
        const TcpAddress local{TCP_FAMILY_IPV4, port, localAddress};
        err = TcpBind(s, &local, sizeof local);
        if (err != 0) {
            LogFailure(err, "bind", s);
            TcpClose(s);
            return err;
        }
    }
    const std::uint32_t adapter = AdapterCode();
    std::uint32_t own = 0;
    std::uint32_t mask = 0;
    if (TcpOwnIpGet(adapter, &own) != 0 || TcpOwnMaskGet(adapter, &mask) != 0) {
        LogFailure(DGRAM_ERR_NO_ADDRESS, "address", s);
        TcpClose(s);
        return DGRAM_ERR_NO_ADDRESS;
    }
    // Keeps the network bits of the own address and sets all host bits: with mask 0xFFFFFF00 the
    // upper three bytes stay and the last becomes 0xFF. The value is shared, so each successful
    // open refreshes it for all sockets.
    g_broadcast = (own & mask) | ~mask;
    Record(port, s);
    *socket = s;
    return 0;
}

KelErr SendTo(TcpSocketId socket, std::uint32_t address, std::uint16_t port, const void* data, std::uint32_t length) {
    if (data == nullptr && length > 0) return TCP_ERR_INVALID_PARAMETER;
    const TcpAddress to{TCP_FAMILY_IPV4, port, address};
    KelErr err = 0;
    {
        // The lock is held across all attempts, including the sleeps between them, so other
        // senders wait until this datagram is done or given up.
        TableLock lock;
        for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
            if (attempt > 0) TasTsleep(1);
            std::uint32_t sent = 0;
            err = TcpSendTo(socket, data, length, 0, &to, sizeof to, &sent);
            // Only an interrupted call is repeated, at most three attempts in all; any other
            // result, good or bad, ends the loop at once. A third interruption is logged and
            // returned.
            if (err != TCP_ERR_INTERRUPTED) break;
        }
    }
    // Datagrams are best effort: an unreachable host or network is no failure.
    if (err == TCP_ERR_HOST_UNREACHABLE || err == TcpErrMap(ENETUNREACH)) return 0;
    if (err != 0) LogFailure(err, "send", socket);
    return err;
}

}  // namespace kel_dgram_table

KelErr DgramOpen(std::uint16_t port, TcpSocketId* socket) { return DgramOpenEx(0, port, socket); }

KelErr DgramOpenEx(std::uint32_t localAddress, std::uint16_t port, TcpSocketId* socket) {
    return kel_dgram_table::Open(localAddress, port, false, socket);
}

KelErr DgramOpenShared(std::uint32_t localAddress, std::uint16_t port, TcpSocketId* socket) {
    return kel_dgram_table::Open(localAddress, port, true, socket);
}

namespace kel_dgram_table {

KelErr Close(TcpSocketId socket) {
    const KelErr err = TcpClose(socket);
    if (err != 0) {
        // The entry stays: its number may already serve another socket.
        LogFailure(err, "close", socket);
        return err;
    }
    // Taken only after the close has succeeded, so the system call itself does not hold up
    // senders.
    TableLock lock;
    for (DgramSocketEntry& e : g_table) {
        if (e.socket == socket) {
            e.port = 0;
            e.socket = TCP_SOCKET_NONE;
        }
    }
    return 0;
}

}  // namespace kel_dgram_table

KelErr DgramClose(TcpSocketId socket) {
    return kel_dgram_table::Close(socket);
}

KelErr DgramSend(TcpSocketId socket, std::uint32_t address, std::uint16_t port, const void* data,
                 std::uint32_t length) {
    if (length > DGRAM_SEND_MAX) return DGRAM_ERR_TOO_LONG;
    return kel_dgram_table::SendTo(socket, address, port, data, length);
}

KelErr DgramSendGroup(TcpSocketId socket, std::uint16_t port, const void* data, std::uint32_t length) {
    if (length > DGRAM_SEND_GROUP_MAX) return DGRAM_ERR_TOO_LONG;
    const std::uint32_t broadcast = kel_dgram_table::g_broadcast.load();
    // Zero means no open has succeeded since the manager's init, so there is nowhere to send to.
    if (broadcast == 0) return DGRAM_ERR_NO_ADDRESS;
    return kel_dgram_table::SendTo(socket, broadcast, port, data, length);
}

KelErr DgramRecv(TcpSocketId socket, void* buffer, std::uint32_t size, std::uint32_t* length,
                 std::uint32_t* senderAddress, std::uint16_t* senderPort) {
    // The outputs are cleared first so that the early returns below leave zeros. A caller can thus
    // tell a swallowed port error from a real empty datagram: both return 0 with length 0, but the
    // former has no sender.
    if (length != nullptr) *length = 0;
    if (senderAddress != nullptr) *senderAddress = 0;
    if (senderPort != nullptr) *senderPort = 0;
    TcpAddress from{};
    std::uint32_t fromLength = sizeof from;
    std::uint32_t received = 0;
    const KelErr err = TcpRecvFrom(socket, buffer, size, 0, &from, &fromLength, &received);
    if (err == TCP_ERR_CONN_RESET || err == TcpErrMap(ECONNREFUSED)) {
        // An earlier send met a closed port: nothing was received.
        return 0;
    }
    // A datagram that is too long passes this check on purpose: its sender and the cut data are
    // still handed out, along with the error code.
    if (err != 0 && err != TCP_ERR_MSG_TOO_LONG) {
        kel_dgram_table::LogFailure(err, "recv", socket);
        return err;
    }
    if (senderAddress != nullptr) *senderAddress = from.address;
    if (senderPort != nullptr) *senderPort = from.port;
    // A datagram longer than the buffer arrives cut: the buffer is full and the
    // caller learns it from 2600.
    if (length != nullptr) *length = err == TCP_ERR_MSG_TOO_LONG ? size : received;
    return err;
}

KelErr DgramWait(TcpSocketId socket, std::uint32_t ticks) {
    TcpFdSet* set = nullptr;
    KelErr err = TcpFdSetAlloc(&set, nullptr);
    if (err != 0) return err;
    TcpFdSetAdd(socket, set);
    // Ticks are hundredths of a second, split into seconds and microseconds: 250 ticks give 2 and
    // 50 * 10000 = 500000. Zero ticks give a zero timeout, which makes this a poll.
    const TcpTime time{static_cast<std::int32_t>(ticks / 100), static_cast<std::int32_t>((ticks % 100) * 10000)};
    int ready = 0;
    err = TcpSelect(1, set, nullptr, nullptr, &time, &ready);
    // Freed before the result is checked, so the error path releases the set as well.
    TcpFdSetFree(set);
    if (err != 0) return err;
    // No error and nothing ready means the time ran out, which is reported as its own code rather
    // than as success.
    return ready > 0 ? KelErr{0} : DGRAM_ERR_TIMEOUT;
}

KelErr DgramHostResolve(const char* hostName, std::uint32_t* address) {
    if (address != nullptr) *address = 0;
    if (hostName == nullptr || hostName[0] == '\0' || address == nullptr) return TCP_ERR_INVALID_PARAMETER;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(hostName, nullptr, &hints, &list);
    if (rc != 0) {
        // Resolver codes are translated into the TCP error range here; those without a counterpart
        // become TCP_ERR_RESOLVE.
        switch (rc) {
        case EAI_MEMORY: return TCP_ERR_NO_MEMORY;
        case EAI_BADFLAGS: return TCP_ERR_INVALID_PARAMETER;
        case EAI_FAMILY: return TCP_ERR_FAMILY;
        case EAI_SOCKTYPE: return TCP_ERR_TYPE_NOT_FOUND;
        case EAI_AGAIN: return TCP_ERR_TRY_AGAIN;
        case EAI_FAIL: return TCP_ERR_NO_RECOVERY;
        default: return TCP_ERR_RESOLVE;
        }
    }
    // Stays the result when the lookup succeeds but the list has no usable IPv4 address.
    KelErr err = TCP_ERR_RESOLVE;
    for (const addrinfo* it = list; it != nullptr; it = it->ai_next) {
        if (it->ai_family != AF_INET || it->ai_addr == nullptr) continue;
        const auto* sa = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
        const std::uint32_t found = ntohl(sa->sin_addr.s_addr);
        // Address 0 is skipped because *address uses 0 for "not found"; the first other address
        // wins.
        if (found != 0) {
            *address = found;
            err = 0;
            break;
        }
    }
    ::freeaddrinfo(list);
    return err;
}

// Copies the smaller of count and the table size. Entries of the caller's array beyond that are
// left untouched, and free slots are copied like used ones.
KelErr DgramTableGet(DgramSocketEntry* entries, int count) {
    if (entries == nullptr || count < 0) return TCP_ERR_INVALID_PARAMETER;
    kel_dgram_table::TableLock lock;
    for (int i = 0; i < count && i < DGRAM_SOCKET_TABLE_SIZE; ++i) entries[i] = kel_dgram_table::g_table[i];
    return 0;
}

std::uint32_t DgramBroadcastAddressGet() { return kel_dgram_table::g_broadcast.load(); }

namespace kel_dgram_table {

KelErr MgrInit() {
    // A result of 0 ends the call before anything is reset, so a repeated init does not wipe
    // recorded sockets or create the mutex again.
    if (KelMgrCheck(KEL_MGR_DGRAM) == 0) return 0;
    TableFree();
    const KelErr err = TasDiaMutexCreate("Dgram", &g_mutex);
    if (err != 0) {
        LogErrEx(err, 3, nullptr, "Dgram mutex", __FILE__, __LINE__);
        std::memset(&g_mutex, 0, sizeof g_mutex);
        // A missing mutex does not fail the init: TableLock then skips locking and the manager
        // runs unserialised.
        g_mutexCreated = false;
    } else {
        g_mutexCreated = true;
    }
    g_broadcast = 0;
    KelMgrInitSet(KEL_MGR_DGRAM, DgramMgrInit);
    KelMgrExitSet(KEL_MGR_DGRAM, DgramMgrExit);
    return 0;
}

}  // namespace kel_dgram_table

KelErr DgramMgrInit() {
    return kel_dgram_table::MgrInit();
}

namespace kel_dgram_table {

KelErr MgrExit() {
    if (g_mutexCreated) {
        // Cleared before the delete so that a TableLock made from here on no longer touches the
        // mutex. The table and its sockets are left alone; open sockets remain the business of
        // their owners.
        g_mutexCreated = false;
        const KelErr err = TasDiaMutexDelete(&g_mutex);
        if (err != 0) {
            LogErrEx(err, 3, nullptr, "Dgram mutex", __FILE__, __LINE__);
        } else {
            std::memset(&g_mutex, 0, sizeof g_mutex);
        }
    }
    KelMgrInitClear(KEL_MGR_DGRAM);
    KelMgrExitClear(KEL_MGR_DGRAM);
    return 0;
}

}  // namespace kel_dgram_table

KelErr DgramMgrExit() {
    return kel_dgram_table::MgrExit();
}
