// DGRAM (base 7100): IPv4 UDP datagrams on top of the TCP wrappers: sockets
// bound to a port with broadcast enabled, sends to an address or to the
// directed broadcast address of the configured adapter, waits, receives and
// host-name resolution. Addresses and ports are in host order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/base/kel_types.h"
#include "kel/tcp/tcp.h"

// ---- Result codes ------------------------------------------------------
constexpr KelErr DGRAM_ERR_TIMEOUT = 7122;    // nothing to receive in time
constexpr KelErr DGRAM_ERR_TOO_LONG = 7153;   // datagram too long
constexpr KelErr DGRAM_ERR_NO_ADDRESS = 7154; // own address or mask unknown

constexpr std::uint32_t DGRAM_SEND_MAX = 1920;        // DgramSend
constexpr std::uint32_t DGRAM_SEND_GROUP_MAX = 1378;  // DgramSendGroup
constexpr int DGRAM_SOCKET_TABLE_SIZE = 16;

// One entry of the socket table: which socket serves which local port.
struct DgramSocketEntry {
    std::uint16_t port;     // 0 = free
    TcpSocketId socket;     // -1 = none
};

// Opens a socket with broadcast enabled, bound to the port on any local address
// (port 0: not bound), and computes the broadcast address of the configured
// adapter (7154 when its address or mask is unknown). Out -1 on failure.
KelErr DgramOpen(std::uint16_t port, TcpSocketId* socket);
KelErr DgramOpenEx(std::uint32_t localAddress, std::uint16_t port, TcpSocketId* socket);
// The same, but the port may be shared with other sockets that ask for it
// (address reuse); plain opens never share a port.
KelErr DgramOpenShared(std::uint32_t localAddress, std::uint16_t port, TcpSocketId* socket);
KelErr DgramClose(TcpSocketId socket);
// At most 1920 bytes (7153 for longer data); an unreachable host is no failure.
KelErr DgramSend(TcpSocketId socket, std::uint32_t address, std::uint16_t port, const void* data,
                 std::uint32_t length);
// At most 1378 bytes (7153), sent to the broadcast address.
KelErr DgramSendGroup(TcpSocketId socket, std::uint16_t port, const void* data, std::uint32_t length);
// Receives one datagram and gives out its sender, so that callers can filter
// (any host may send to an open port). A datagram longer than the buffer fills
// the buffer (length = size) and gives 2600; a reset from an earlier send
// gives 0 with length 0.
KelErr DgramRecv(TcpSocketId socket, void* buffer, std::uint32_t size, std::uint32_t* length,
                 std::uint32_t* senderAddress, std::uint16_t* senderPort);
// 0 when a datagram is ready, 7122 after ticks of 10 ms (0 only polls).
KelErr DgramWait(TcpSocketId socket, std::uint32_t ticks);
KelErr DgramHostResolve(const char* hostName, std::uint32_t* address);

// The socket table (count entries, at most 16) and the broadcast address in
// host order (0 until a socket has been opened), for diagnostics and tests.
KelErr DgramTableGet(DgramSocketEntry* entries, int count);
std::uint32_t DgramBroadcastAddressGet();

KelErr DgramMgrInit();
KelErr DgramMgrExit();
