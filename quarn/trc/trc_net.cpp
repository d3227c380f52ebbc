// Network trace transfer over Kel datagrams.
#include "quarn/trc/trc_net.h"

#include <cstdio>
#include <cstring>

#include "kel/dgram/dgram.h"
#include "platform/bytes/bytes.h"
#include "platform/clock/clock.h"

using kov::bytes::LoadLe16;
using kov::bytes::LoadLe32;
using kov::bytes::LoadLe64;
using kov::bytes::StoreLe16;
using kov::bytes::StoreLe32;

namespace trc_net_detail {

// Reverses n bytes in place by exchanging the ends and moving inward; n = 4 exchanges bytes 0 and
// 3, then 1 and 2.
void Swap(std::uint8_t* p, int n) {
    for (int i = 0; i < n / 2; ++i) {
        const std::uint8_t t = p[i];
        p[i] = p[n - 1 - i];
        p[n - 1 - i] = t;
    }
}

// The result code is dropped: without a usable counter the time stays 0, a value callers must be
// ready for, as TrcNetKeepalive is.
std::uint64_t NowNs() {
    std::uint64_t now = 0;
    TrcGetTimeNs(&now);
    return now;
}

// Turns the multi-byte fields of a packet from the other byte order (after
// offset 10) into this one's.
void SwapPacket(std::uint8_t* p, std::uint32_t length) {
    // Needs at least 28 bytes in the packet; TrcNetTakeDatagram has checked for 32 before it
    // calls.
    for (int at : {12, 14, 16, 18, 20, 22}) Swap(p + at, 2);
    Swap(p + 24, 4);
    // The type at offset 14 can be read here because the loop above has just swapped it. A
    // keepalive ends here, having no headers behind its first 32 bytes.
    if (length < TRC_NET_RECORD_FIXED || LoadLe16(p + 14) != TRC_NET_TYPE_RECORD) return;
    // The buffer header's copy starts at 32 and the record header at 32 + 144 = 176. The last
    // field swapped ends at 176 + 56 = 232, exactly the minimum length tested above.
    std::uint8_t* h = p + 32;
    for (int at : {64, 68, 72, 76, 88, 92, 96}) Swap(h + at, 4);
    Swap(h + 80, 8);
    std::uint8_t* r = p + 176;
    for (int at : {4, 12, 24, 28, 32, 36, 44}) Swap(r + at, 4);
    for (int at : {8, 10, 40, 42}) Swap(r + at, 2);
    Swap(r + 16, 8);
    Swap(r + 48, 8);
}

}  // namespace trc_net_detail

bool TrcNetPacketValid(const std::uint8_t* p, std::uint32_t length) {
    namespace d = trc_net_detail;
    // The length test comes first, so the fixed fields read below, up to offset 23, lie inside the
    // datagram.
    if (p == nullptr || length < TRC_NET_KEEPALIVE_SIZE || std::memcmp(p, "TRC_SLOT", 8) != 0) return false;
    if (LoadLe16(p + 12) != length) return false;
    const std::uint16_t type = LoadLe16(p + 14);
    if (type == TRC_NET_TYPE_KEEPALIVE) return length == TRC_NET_KEEPALIVE_SIZE;
    if (type != TRC_NET_TYPE_RECORD) return false;
    // The three part sizes must be the ones built in here, 32 + 144 + 56 = 232, since the rest of
    // the code finds the parts at constant offsets such as 176.
    if (LoadLe16(p + 16) != 32 || LoadLe16(p + 18) != TRC_HEADER_SIZE ||
        LoadLe16(p + 20) != TRC_REC_SIZE_EXTENDED)
        return false;
    const std::uint32_t textLength = LoadLe16(p + 22);
    // A text of 100 bytes must come in a packet of exactly 332; the 2000-byte maximum leaves room
    // for 1768 bytes of text.
    if (TRC_NET_RECORD_FIXED + textLength != length || length > TRC_NET_PACKET_MAX) return false;
    // The record header must describe the same text and carry the record mark.
    if (std::memcmp(p + 176, "BLCK", 4) != 0 || LoadLe16(p + 176 + TRC_REC_LENGTH) != textLength)
        return false;
    return true;
}

bool TrcNetPeerAllowed(const TrcReaderState* state, std::uint32_t address) {
    if (state == nullptr) return false;
    // With no allow list, 127.x.x.x alone may talk: 0x7F000001 >> 24 is 127. Once a list exists,
    // loopback must be listed like every other address.
    if (state->net.allowCount == 0) return (address >> 24) == 127;
    for (int i = 0; i < state->net.allowCount && i < TRC_NET_CLIENTS_MAX; ++i) {
        if (state->net.allowAddress[i] == address) return true;
    }
    return false;
}

// On success the socket belongs to state->output until TrcNetStop. A stop request during the wait
// for a receiver also ends with 0, the socket staying open.
KelErr TrcNetStart(TrcReaderState* state) {
    if (state == nullptr) return TRC_ERR_BAD_ARG;
    TcpSocketId socket = -1;
    const KelErr rc = DgramOpenEx(state->net.bindAddress, state->output.localPort, &socket);
    // DGRAM_ERR_NO_ADDRESS is tolerated as long as a socket was delivered all the same; the test
    // below catches the case without one.
    if (rc != 0 && rc != DGRAM_ERR_NO_ADDRESS) {
        if (socket >= 0) DgramClose(socket);
        return rc;
    }
    if (socket < 0) return rc != 0 ? rc : TRC_ERR_BAD_ARG;
    state->output.socket = socket;
    if (state->toNet != 0 && state->net.waitForReceiver != 0) {
        while (!state->stopRequested.load()) {
            std::uint16_t type = 0;
            // Each turn waits at most 500 ms, so a stop request is noticed soon. A keepalive comes
            // back as 0xFFFF, which is why the type is tested besides the result.
            const KelErr got = TrcNetReceive(state->packet, state, &type, &state->peer, 500);
            if (got == 0 || type == TRC_NET_TYPE_KEEPALIVE) {
                if (got == 0) state->netPending = false;  // a sender has no use for records
                break;
            }
            std::fputs("Msg from Trc: waiting for net-receiver 1st contact\n", stdout);
            std::fflush(stdout);
        }
    }
    return 0;
}

// The value -1 marks the socket as closed, so a second call closes nothing. A peer time of 0 lets
// the next keepalive from any allowed peer set the time afresh.
void TrcNetStop(TrcReaderState* state) {
    if (state == nullptr) return;
    if (state->output.socket >= 0) DgramClose(state->output.socket);
    state->output.socket = -1;
    state->output.peerCount = 0;
    state->output.peerCellsSet = false;
    state->output.peerAddress = 0;
    state->output.peerPort = 0;
    state->output.peerTimeNs = 0;
}

KelErr TrcNetReceive(std::uint8_t* packet, TrcReaderState* state, std::uint16_t* typeOut, TrcPeerRecord* peer,
                     std::uint32_t timeoutMs) {
    if (typeOut != nullptr) *typeOut = 0;
    if (packet == nullptr || state == nullptr || state->output.socket < 0) return TRC_ERR_BAD_ARG;
    // The wait is passed in steps of 10 ms, rounded up: 500 becomes 50, 1 becomes 1 rather than a
    // mere poll, and 0 stays 0.
    const KelErr waited = DgramWait(state->output.socket, (timeoutMs + 9) / 10);
    if (waited != 0) return waited;
    std::uint32_t length = 0, sender = 0;
    std::uint16_t senderPort = 0;
    // Result 2600 is no failure here: it goes on as the cut flag, and TrcNetTakeDatagram then
    // drops the datagram after it has been counted.
    const KelErr got = DgramRecv(state->output.socket, packet, TRC_NET_PACKET_MAX, &length, &sender, &senderPort);
    if (got != 0 && got != 2600) return got == DGRAM_ERR_TOO_LONG ? TRC_ERR_BAD_ARG : got;
    ++state->datagramsReceived;  // taken off the socket, whole or cut
    return TrcNetTakeDatagram(packet, length, got == 2600, sender, senderPort, state, typeOut, peer);
}

KelErr TrcNetTakeDatagram(std::uint8_t* packet, std::uint32_t length, bool cut, std::uint32_t sender,
                          std::uint16_t senderPort, TrcReaderState* state, std::uint16_t* typeOut,
                          TrcPeerRecord* peer) {
    namespace d = trc_net_detail;
    if (typeOut != nullptr) *typeOut = 0;
    if (packet == nullptr || state == nullptr || cut || length > TRC_NET_PACKET_MAX) return TRC_ERR_BAD_ARG;
    // The sender is checked before any byte of the packet is looked at.
    if (!TrcNetPeerAllowed(state, sender)) return TRC_ERR_BAD_ARG;
    if (length < TRC_NET_KEEPALIVE_SIZE || std::memcmp(packet, "TRC_SLOT", 8) != 0) return TRC_ERR_BAD_ARG;
    // The sender stores a 16-bit 1 at offset 10. In this byte order the 1 stands in byte 10; from
    // the other order byte 10 is 0 and the 1 is in byte 11.
    const bool otherOrder = (packet[10] & 0x0F) == 0;
    // Must run before TrcNetPacketValid, which reads every field as little-endian.
    if (otherOrder) d::SwapPacket(packet, length);
    if (!TrcNetPacketValid(packet, length)) return TRC_ERR_BAD_ARG;
    const std::uint16_t type = LoadLe16(packet + 14);
    if (typeOut != nullptr) *typeOut = type;
    TrcOutputRecord& out = state->output;
    if (type == TRC_NET_TYPE_KEEPALIVE) {
        const bool same = out.peerCellsSet && out.peerAddress == sender && out.peerPort == senderPort;
        // The time is renewed for the peer already recorded, or set when none is noted yet.
        // TrcNetSend measures the peer's silence from it.
        if (same || out.peerTimeNs == 0) out.peerTimeNs = d::NowNs();
        out.peerAddress = sender;
        out.peerPort = senderPort;
        out.peerCellsSet = true;
        out.peerCount = 1;
        // Result 0 is kept for record packets, so callers recognise a keepalive by typeOut alone.
        return TRC_ERR_BAD_ARG;
    }
    // A record packet.
    if (peer != nullptr) {
        // The values of the text keep the sender's order; the headers are ours now.
        peer->byteOrder = otherOrder ? 0 : 1;
        peer->senderAddress = sender;
    }
    // The address the datagram came from replaces whatever the sender had put in this field, so
    // later users of the packet see the real source.
    StoreLe32(packet + 28, sender);
    state->netPending = true;
    return 0;
}

KelErr TrcNetKeepalive(std::uint8_t* packet, TrcReaderState* state) {
    namespace d = trc_net_detail;
    if (packet == nullptr || state == nullptr || state->output.socket < 0) return TRC_ERR_BAD_ARG;
    // Built in an area of its own, so a record that may still stand in packet is not overwritten.
    std::uint8_t ka[TRC_NET_KEEPALIVE_SIZE] = {};
    std::memcpy(ka, "TRC_SLOT", 8);
    StoreLe16(ka + 8, 1);
    StoreLe16(ka + 10, 1);
    StoreLe16(ka + 12, TRC_NET_KEEPALIVE_SIZE);
    StoreLe16(ka + 14, TRC_NET_TYPE_KEEPALIVE);
    (void)packet;
    KelErr rc = 0;
    if (state->net.clientCount == 0) {
        rc = DgramSend(state->output.socket, 0x7F000001, TRC_NET_PORT, ka, sizeof ka);
    } else {
        for (int i = 0; i < state->net.clientCount && i < TRC_NET_CLIENTS_MAX; ++i) {
            const KelErr sent = DgramSend(state->output.socket, state->net.clientAddress[i],
                                          state->net.clientPort[i], ka, sizeof ka);
            // A failed send does not keep the remaining clients from getting theirs; the last
            // failure is what the caller sees.
            if (sent != 0) rc = sent;
        }
    }
    state->lastKeepaliveNs = d::NowNs();
    // Keeps the stored time nonzero once a round has run, even when NowNs had no counter and gave
    // 0.
    if (state->lastKeepaliveNs == 0) state->lastKeepaliveNs = 1;
    return rc;
}

KelErr TrcNetSend(std::uint8_t* packet, std::uint32_t length, TrcReaderState* state) {
    namespace d = trc_net_detail;
    if (packet == nullptr || state == nullptr || state->output.socket < 0 || !state->output.peerCellsSet)
        return TRC_ERR_BAD_ARG;
    // The packer must already have stored the total length at offset 12; the mark, version fields,
    // type and next sequence number are filled in here.
    if (length < TRC_NET_RECORD_FIXED || LoadLe16(packet + 12) != length) return TRC_ERR_BAD_ARG;
    TrcOutputRecord& out = state->output;
    const std::uint64_t recordTime = LoadLe64(packet + 176 + TRC_REC_TIME);
    // Silence is measured against the record's own time, not the present. With the last keepalive
    // at 100 s, a record of 119 s is sent, while one of 120 s makes the peer be forgotten.
    if (out.peerTimeNs + TRC_NET_PEER_SILENT_NS > recordTime) {
        std::memcpy(packet, "TRC_SLOT", 8);
        StoreLe16(packet + 8, 1);
        StoreLe16(packet + 10, 1);
        StoreLe16(packet + 14, TRC_NET_TYPE_RECORD);
        const std::uint32_t next =
            state->handle.header != nullptr ? LoadLe32(state->handle.header + TRC_HDR_NEXT_SEQ) : 0;
        StoreLe32(packet + 24, next);
        // The send's result is dropped: a lost datagram is not reported, and 0 means just that the
        // peer counts as present.
        if (out.peerCount == 1) DgramSend(out.socket, out.peerAddress, out.peerPort, packet, length);
        return 0;
    }
    // The peer went silent: forget it until it announces itself again.
    out.peerCellsSet = false;
    out.peerAddress = 0;
    out.peerPort = 0;
    out.peerCount = 0;
    return TRC_ERR_BAD_ARG;
}
