// Network trace transfer: "TRC_SLOT" datagrams between trace readers. A
// sender packs each accepted record and sends it to the receiver that last
// sent it a keepalive; a receiver sends keepalives every 10 s and formats the
// records it receives like local ones. Both hear only allow-listed peers and
// drop malformed packets.
#pragma once

#include <cstdint>

#include "kel/base/kel_types.h"
#include "quarn/trc/trc_reader.h"

constexpr std::uint16_t TRC_NET_PORT = 1500;
constexpr std::uint32_t TRC_NET_PACKET_MAX = 2000;
constexpr std::uint32_t TRC_NET_KEEPALIVE_SIZE = 32;
constexpr std::uint32_t TRC_NET_RECORD_FIXED = 232;  // packet bytes before the text
constexpr std::uint16_t TRC_NET_TYPE_KEEPALIVE = 1;
constexpr std::uint16_t TRC_NET_TYPE_RECORD = 2;
constexpr std::uint64_t TRC_NET_KEEPALIVE_NS = 10'000'000'000ULL;
constexpr std::uint64_t TRC_NET_PEER_SILENT_NS = 20'000'000'000ULL;

// Opens the socket on the reader's local port and address; a sender with
// "net_wait_for_receiver" waits for its first receiver. 0 or the failure.
KelErr TrcNetStart(TrcReaderState* state);
// Frees the socket and the peer cells.
void TrcNetStop(TrcReaderState* state);
// 0: a record packet is in packet (its sender at offset 28 and in peer);
// 0xFFFF: a keepalive, another type, a dropped packet or no socket; else the
// datagram result (7122 on time-out). timeoutMs 0 only polls.
KelErr TrcNetReceive(std::uint8_t* packet, TrcReaderState* state, std::uint16_t* typeOut, TrcPeerRecord* peer,
                     std::uint32_t timeoutMs);
// What TrcNetReceive does with one datagram taken off the socket (length
// bytes in packet, at most TRC_NET_PACKET_MAX; cut is set when the datagram
// was longer): the same results, without the socket.
KelErr TrcNetTakeDatagram(std::uint8_t* packet, std::uint32_t length, bool cut, std::uint32_t sender,
                          std::uint16_t senderPort, TrcReaderState* state, std::uint16_t* typeOut,
                          TrcPeerRecord* peer);
// Sends one keepalive to every net client (loopback port 1500 when none is set).
KelErr TrcNetKeepalive(std::uint8_t* packet, TrcReaderState* state);
// Sends a packed record to the current peer, or forgets a silent peer.
KelErr TrcNetSend(std::uint8_t* packet, std::uint32_t length, TrcReaderState* state);
// True when a datagram of `length` bytes is a well-formed keepalive or record packet.
bool TrcNetPacketValid(const std::uint8_t* packet, std::uint32_t length);
// True when the address (host order) may talk to this reader.
bool TrcNetPeerAllowed(const TrcReaderState* state, std::uint32_t address);
