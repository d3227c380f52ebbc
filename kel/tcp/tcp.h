// TCP (base 2500): the socket wrappers. Every platform socket failure is
// folded into a code of the 2500 range (TcpErrMap). Addresses and ports are
// in host order at this interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/base/kel_types.h"

// A socket: the platform descriptor, -1 for none.
using TcpSocketId = std::int32_t;
constexpr TcpSocketId TCP_SOCKET_NONE = -1;

// ---- Result codes ------------------------------------------------------
constexpr KelErr TCP_ERR_START = 2504;            // the socket library cannot be started
constexpr KelErr TCP_ERR_BAD_OPTION = 2519;       // option not accepted (no platform call)
constexpr KelErr TCP_ERR_INTERRUPTED = 2564;      // interrupted call
constexpr KelErr TCP_ERR_INVALID_HANDLE = 2569;
constexpr KelErr TCP_ERR_NO_MEMORY = 2572;
constexpr KelErr TCP_ERR_INVALID_PARAMETER = 2582;
constexpr KelErr TCP_ERR_MSG_TOO_LONG = 2600;
constexpr KelErr TCP_ERR_FAMILY = 2607;
constexpr KelErr TCP_ERR_CONN_RESET = 2614;
constexpr KelErr TCP_ERR_HOST_UNREACHABLE = 2625;
constexpr KelErr TCP_ERR_RESOLVE = 2643;          // any other resolver failure
constexpr KelErr TCP_ERR_NOT_READY = 2661;
constexpr KelErr TCP_ERR_VERSION = 2662;
constexpr KelErr TCP_ERR_NOT_INITIALISED = 2663;
constexpr KelErr TCP_ERR_TYPE_NOT_FOUND = 2664;
constexpr KelErr TCP_ERR_HOST_NOT_FOUND = 2665;
constexpr KelErr TCP_ERR_DISCONNECT = 2666;
constexpr KelErr TCP_ERR_NO_MORE = 2667;
constexpr KelErr TCP_ERR_CANCELLED = 2668;
constexpr KelErr TCP_ERR_PROC_TABLE = 2669;
constexpr KelErr TCP_ERR_SERVICE_NOT_FOUND = 2670;
constexpr KelErr TCP_ERR_REFUSED = 2671;
constexpr KelErr TCP_ERR_TRY_AGAIN = 2672;
constexpr KelErr TCP_ERR_NO_RECOVERY = 2673;
constexpr KelErr TCP_ERR_NO_DATA = 2674;
constexpr KelErr TCP_ERR_SYSCALL = 2675;
constexpr KelErr TCP_ERR_OTHER = 2699;

// Families passed to TcpSocket.
constexpr int TCP_FAMILY_IPV4 = 2;
constexpr int TCP_FAMILY_IPV6 = 10;

// Option levels and options accepted by TcpSetOpt.
constexpr int TCP_LEVEL_IP = 0;
constexpr int TCP_LEVEL_TCP = 6;
constexpr int TCP_LEVEL_SOCKET = 0xFFFF;
constexpr int TCP_OPT_REUSE_ADDRESS = 4;
constexpr int TCP_OPT_KEEP_ALIVE = 8;
constexpr int TCP_OPT_BROADCAST = 32;
constexpr int TCP_OPT_LINGER = 128;
constexpr int TCP_OPT_SEND_BUFFER = 4097;
constexpr int TCP_OPT_RECEIVE_BUFFER = 4098;
constexpr int TCP_OPT_NO_DELAY = 1;

// A set of at most 64 sockets.
constexpr std::uint32_t TCP_FD_SET_CAPACITY = 64;
struct TcpFdSet {
    std::uint32_t count;
    TcpSocketId sockets[TCP_FD_SET_CAPACITY];
};

// A wait time for TcpSelect.
struct TcpTime {
    std::int32_t seconds;
    std::int32_t microseconds;
};

// An IPv4 address record in host order.
struct TcpAddress {
    std::uint16_t family;
    std::uint16_t port;
    std::uint32_t address;
};

// ---- Wrappers ----------------------------------------------------------
// Socket records, levels and options use the numbers above; they are
// translated to the Linux ones. Send flags: out-of-band 1, peek 2, do not
// route 4 (others 2605); receive flags: only the low two bits are passed.
// A received datagram longer than the buffer fills the buffer and gives 2600.
// Maps an errno value into the 2500 range (2699 for one without a row).
KelErr TcpErrMap(int platformError);
KelErr TcpSocket(int family, int type, int protocol, TcpSocketId* socket);
KelErr TcpBind(TcpSocketId socket, const TcpAddress* address, std::uint32_t length);
KelErr TcpClose(TcpSocketId socket);
KelErr TcpSendTo(TcpSocketId socket, const void* data, std::uint32_t length, int flags, const TcpAddress* to,
                 std::uint32_t toLength, std::uint32_t* sent);
KelErr TcpRecvFrom(TcpSocketId socket, void* buffer, std::uint32_t size, int flags, TcpAddress* from,
                   std::uint32_t* fromLength, std::uint32_t* received);
KelErr TcpSelect(int count, TcpFdSet* readSet, TcpFdSet* writeSet, TcpFdSet* errorSet, const TcpTime* time,
                 int* ready);
KelErr TcpSetOpt(TcpSocketId socket, int level, int option, const void* value, std::uint32_t length);

// ---- Socket sets -------------------------------------------------------
KelErr TcpFdSetAlloc(TcpFdSet** set, std::uint32_t* capacity);
KelErr TcpFdSetFree(TcpFdSet* set);
KelErr TcpFdSetClear(TcpFdSet* set);
KelErr TcpFdSetAdd(TcpSocketId socket, TcpFdSet* set);
bool TcpFdIsSet(TcpSocketId socket, const TcpFdSet* set);

// ---- Own address (through the SYS adapter lookup) ----------------------
// Host-order IPv4 address and subnet mask of the adapter (0 = ETH0).
KelErr TcpOwnIpGet(std::uint32_t adapterCode, std::uint32_t* address);
KelErr TcpOwnMaskGet(std::uint32_t adapterCode, std::uint32_t* mask);
// The adapter lookup behind both: SysNetAdapterInfoGet unless replaced (tests
// install a fixed answer so that no traffic leaves the loopback); null restores it.
using TcpAdapterInfoFn = KelErr (*)(std::uint32_t adapterCode, int kind, void* out, std::size_t size);
void TcpAdapterInfoFnSet(TcpAdapterInfoFn fn);

// ---- Manager -----------------------------------------------------------
KelErr TcpMgrInit();
KelErr TcpMgrExit();
