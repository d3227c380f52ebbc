// DGRAM (base 7100): IPv4 UDP datagrams on top of the TCP wrappers: sockets
// bound to a port with broadcast enabled, sends to an address or to the
// directed broadcast address of the configured adapter, waits, receives and
// host-name resolution. Addresses and ports are in host order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/init/kel_types.h"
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

KelErr DgramOpen(std::uint16_t port, TcpSocketId* socket);
KelErr DgramOpenEx(std::uint32_t localAddress, std::uint16_t port, TcpSocketId* socket);
KelErr DgramClose(TcpSocketId socket);
KelErr DgramSend(TcpSocketId socket, std::uint32_t address, std::uint16_t port, const void* data,
                 std::uint32_t length);
KelErr DgramSendGroup(TcpSocketId socket, std::uint16_t port, const void* data, std::uint32_t length);
KelErr DgramRecv(TcpSocketId socket, void* buffer, std::uint32_t size, std::uint32_t* length,
                 std::uint32_t* senderAddress, std::uint16_t* senderPort);
// 0 when a datagram is ready, 7122 after ticks of 10 ms (0 only polls).
KelErr DgramWait(TcpSocketId socket, std::uint32_t ticks);
KelErr DgramHostResolve(const char* hostName, std::uint32_t* address);

KelErr DgramMgrInit();
KelErr DgramMgrExit();
