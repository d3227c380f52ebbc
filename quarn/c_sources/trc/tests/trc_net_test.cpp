// Network trace transfer: packet checks, a sender process and a receiving
// reader on loopback, packets from a stranger and malformed packets dropped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kel/dgram/dgram.h"
#include "kel/init/kel_init.h"
#include "kel/tas/tas.h"
#include "platform/clock/clock.h"
#include "quarn/c_sources/trc/tests/trc_test_env.h"
#include "quarn/c_sources/trc/trc.h"
#include "quarn/c_sources/trc/trc_net.h"
#include "quarn/c_sources/trc/trc_out.h"
#include "quarn/c_sources/trc/trc_reader.h"
#include "quarn/qn_library.h"

namespace {

// Checks which trace packets are accepted, then carries records between a sending and a receiving
// reader over loopback UDP. RecordPacket supplies a well-formed record packet, cut to the length
// TrcPackSlot returns, which the tests then corrupt or restamp; it writes the text length as one
// byte, so texts must stay below 256 bytes. In the transfer tests the receiver is configured with
// the sender's port and speaks first: its keepalive teaches the sender where to send. Both ports
// therefore have to be chosen before either side starts, and no record can leave before a
// keepalive has been taken in.
std::vector<std::uint8_t> RecordPacket(const std::string& text) {
    std::vector<std::uint8_t> buffer(TRC_HEADER_SIZE, 0);
    std::vector<std::uint8_t> record(56, 0);
    std::memcpy(record.data(), "BLCK", 4);
    record[8] = 0x13;
    record[10] = static_cast<std::uint8_t>(text.size());
    std::vector<std::uint8_t> packet(2000, 0);
    const std::uint32_t n = TrcPackSlot(buffer.data(), record.data(), reinterpret_cast<const std::uint8_t*>(text.data()),
                                        packet.data(), static_cast<std::uint32_t>(packet.size()), 0);
    packet.resize(n);
    return packet;
}

TEST(TrcNetPacketTest, OnlyWellFormedPacketsPass) {
    std::vector<std::uint8_t> keepalive(32, 0);
    std::memcpy(keepalive.data(), "TRC_SLOT", 8);
    keepalive[8] = keepalive[10] = 1;
    // Low byte of the length field, which has to equal the datagram's size. Byte 14 below holds
    // the packet type.
    keepalive[12] = 32;
    keepalive[14] = 1;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> packet;
        std::uint32_t received;  // 0: the packet's size
        bool valid;
    };
    // Takes the packet by value, so the good packet stays unchanged for the following cases.
    auto with = [](std::vector<std::uint8_t> p, std::size_t at, std::uint8_t v) {
        p[at] = v;
        return p;
    };
    const auto good = RecordPacket("hello");
    // A bad case departs from a valid packet in one place, so a failure points at one check. For
    // "hello" the text length at byte 22 is 5, and 6 claims too much. The record's own header
    // starts at byte 176, so byte 186 is its length at offset 10, and 4 contradicts the 5.
    std::vector<Case> cases = {
        {"keepalive", keepalive, 0, true},
        {"record", good, 0, true},
        {"length field differs from the datagram", good, static_cast<std::uint32_t>(good.size() - 1), false},
        {"header copy offset", with(good, 16, 33), 0, false},
        {"header copy size", with(good, 18, 143), 0, false},
        {"record header size", with(good, 20, 16), 0, false},
        {"text length beyond the packet", with(good, 22, 6), 0, false},
        {"record header length differs", with(good, 186, 4), 0, false},
        {"no mark", with(good, 0, 'X'), 0, false},
        {"unknown type", with(keepalive, 14, 3), 0, false},
        {"keepalive of a record's length", with(keepalive, 12, 33), 33, false},
    };
    for (auto& c : cases) {
        const std::uint32_t n = c.received != 0 ? c.received : static_cast<std::uint32_t>(c.packet.size());
        // The last case claims 33 bytes for a 32-byte packet, so the buffer grows to keep the
        // check inside it. A claim below the packet's size leaves the buffer as it is.
        c.packet.resize(std::max<std::size_t>(c.packet.size(), n));
        EXPECT_EQ(TrcNetPacketValid(c.packet.data(), n), c.valid) << c.what;
    }
}

// Collects the output of a reader.
void CaptureOutput(const char* bytes, std::uint32_t length, TrcOutputRecord*, void* user) {
    // The user pointer is the string given to TrcReaderOutputSet. The length is passed on
    // explicitly, so the bytes need no terminating zero.
    static_cast<std::string*>(user)->append(bytes, length);
}

// Sends one datagram from an independent socket bound to the given loopback address.
void SendFrom(const char* from, std::uint16_t toPort, const std::vector<std::uint8_t>& data) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    // Binding fixes the source address the receiver sees, which is what its allow list is compared
    // with. The port stays 0, so the kernel picks one.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(toPort);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // A datagram is sent whole or not at all, so a smaller count can only mean an error.
    EXPECT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(data.size()));
    ::close(fd);
}

// A UDP port of loopback that is free now (the kernel picks it).
std::uint16_t FreePort() {
    // Binds to port 0 and reads back the port the kernel assigned; a failure gives 0. The socket
    // is closed before returning, so two calls can yield the same port, and callers draw again
    // until theirs differ.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return 0;
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

class TrcNetTest : public trc_test::TraceEnvTest {};

// Sender and receiver advance in lockstep through Go and Report: socket open, keepalive sent,
// receiver known, records sent, buffer compared, sender closed. Moving a step on one side needs
// the matching move on the other, or both wait for each other.
TEST_F(TrcNetTest, RecordsOfASenderProcessArriveAndFormatAsLocally) {
    const std::uint16_t senderPort = FreePort();
    std::uint16_t receiverPort = FreePort();
    while (receiverPort == senderPort) receiverPort = FreePort();
    ASSERT_NE(senderPort, 0);
    ASSERT_NE(receiverPort, 0);
    const std::vector<std::string> texts = {"first", "a <tag> & \"quote\"", "third \xC3\xA9"};

    // The sender process: its own buffer and a sending reader over it.
    Child sender = Fork([&](int go, int report) {
        WaitGo(go);
        if (QnTraceManagerStart() != 0) return 2;
        TrcHandle h;
        // The parent opens the buffer by this same name later, to format the records locally.
        if (TrcCreate("NetSource", 4000, &h, 1) != 0) return 3;
        TrcReaderState state;
        TrcReaderStateInit(&state);
        state.configured = true;
        state.toNet = 1;
        state.handle = h;
        state.output.localPort = senderPort;
        SendReport(report, TrcNetStart(&state));
        WaitGo(go);  // the receiver sent its keepalive
        std::uint16_t type = 0;
        // The return value is ignored because a keepalive yields an error code even when it is
        // accepted; the type tells whether it came. The number of tries is bounded so that a lost
        // keepalive shows up as a peer count of 0.
        for (int i = 0; i < 50 && type != TRC_NET_TYPE_KEEPALIVE; ++i) {
            TrcNetReceive(state.packet, &state, &type, &state.peer, 100);
        }
        SendReport(report, state.output.peerCount);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            TrcMsg m;
            m.text = texts[i].data();
            m.length = static_cast<std::uint16_t>(texts[i].size());
            m.fileId = 10021;
            m.line = static_cast<std::uint16_t>(10 + i);
            TrcPut(&h, &m, 0x13);
        }
        // One pass has to send all three records, since the count is reported right after it.
        TrcReaderPass(&state);
        SendReport(report, static_cast<std::uint32_t>(state.recordsOut.load()));
        // The buffer has to outlive the parent's own reading of it, so closing waits for this
        // signal.
        WaitGo(go);  // the receiver has read the buffer
        TrcNetStop(&state);
        TrcClose(&h);
        QnTraceManagerStop();
        return 0;
    });
    // Started after the fork, so the child starts its own manager instead of inheriting a running
    // one.
    ASSERT_EQ(QnTraceManagerStart(), 0);

    std::string captured;
    TrcReaderState receiver;
    TrcReaderStateInit(&receiver);
    receiver.configured = true;
    receiver.fromNet = 1;
    receiver.output.localPort = receiverPort;
    receiver.net.clientCount = 1;
    // The address in host byte order: 0x7F is 127, so this is 127.0.0.1.
    receiver.net.clientAddress[0] = 0x7F000001;
    receiver.net.clientPort[0] = senderPort;
    receiver.net.allowCount = 1;
    receiver.net.allowAddress[0] = 0x7F000001;  // 127.0.0.1 only
    receiver.peer.options.dateFormat = 0;
    ASSERT_EQ(TrcReaderFormatSet(&receiver, TrcFormatText, nullptr), 0);
    EXPECT_EQ(TrcReaderFormatSet(&receiver, TrcFormatCsv, nullptr), TRC_ERR_BAD_ARG) << "one format per reader";
    ASSERT_EQ(TrcReaderOutputSet(&receiver, CaptureOutput, &captured), 0);
    ASSERT_EQ(TrcNetStart(&receiver), 0);

    sender.Go();
    // The sender's socket must be bound before the keepalive goes out. From then on the kernel
    // queues the datagram until the sender reads it.
    ASSERT_EQ(sender.Report(), 0u) << "sender socket";
    TrcReaderPass(&receiver);  // sends the first keepalive
    EXPECT_NE(receiver.lastKeepaliveNs, 0u);
    sender.Go();
    EXPECT_EQ(sender.Report(), 1u) << "the sender knows its receiver";
    // Once this report is in, the three records have been sent, so the two bad packets below come
    // after them.
    EXPECT_EQ(sender.Report(), texts.size()) << "records sent";

    // A stranger's well-formed record and a malformed one from an allowed host.
    SendFrom("127.0.0.2", receiverPort, RecordPacket("intruder"));
    auto malformed = RecordPacket("malformed");
    malformed[12] = static_cast<std::uint8_t>(malformed[12] + 2);  // length field larger than the datagram
    SendFrom("127.0.0.1", receiverPort, malformed);

    for (int i = 0; i < 200 && receiver.recordsOut.load() < texts.size(); ++i) {
        DgramWait(receiver.output.socket, 1);
        TrcReaderPass(&receiver);
    }
    // The loop above stops at the third good record, while the stranger's and the malformed packet
    // were sent later. These passes give them the chance to appear in the output if they were
    // wrongly accepted.
    for (int i = 0; i < 3; ++i) TrcReaderPass(&receiver);

    // The same records formatted locally from the sender's buffer.
    TrcHandle source;
    ASSERT_EQ(TrcOpen("NetSource", &source), TRC_OPENED);
    TrcPeerRecord local;
    // The same options as the receiver's, so that a difference in the text can only come from the
    // transfer.
    local.options = receiver.peer.options;
    std::string expected;
    TrcCopyRecord c;
    while (TrcCopyBlkData(&source, &c) == 0) {
        std::uint8_t header[56], text[1024];
        ASSERT_EQ(TrcReadRecord(&c, header, text, sizeof text), 0);
        char out[2048];
        const std::uint32_t n = TrcFormatText(source.header, header, text, out, 1024, &local, nullptr);
        // The receiver puts the sending host's address before each record, which local formatting
        // does not do, so it is added here.
        expected += "127.0.0.1:" + std::string(out, n);
    }
    EXPECT_EQ(TrcClose(&source), 0);
    // Comparing the whole text covers order, quoting and the non-ASCII bytes as well as the number
    // of records.
    EXPECT_EQ(captured, expected);
    EXPECT_EQ(captured.find("intruder"), std::string::npos);
    EXPECT_EQ(captured.find("malformed"), std::string::npos);
    EXPECT_EQ(receiver.recordsOut.load(), texts.size());

    sender.Go();
    EXPECT_EQ(Finish(sender), 0);
    TrcNetStop(&receiver);
    EXPECT_EQ(QnTraceManagerStop(), 0);
}

// A sender forgets a receiver that fell silent for 20 s of record time and
// resumes at the second keepalive after the pause.
TEST_F(TrcNetTest, SilentReceiverIsForgottenAndComesBack) {
    // Installed before either side starts, so that the times both sides take come from this clock
    // and 21 s can pass at once.
    kov::ScopedManualClock clock;
    const std::uint16_t senderPort = FreePort();
    TrcReaderState sender;
    TrcReaderStateInit(&sender);
    sender.toNet = 1;
    sender.output.localPort = senderPort;
    ASSERT_EQ(TrcNetStart(&sender), 0);
    TrcReaderState receiver;
    TrcReaderStateInit(&receiver);
    receiver.fromNet = 1;
    receiver.output.localPort = FreePort();
    while (receiver.output.localPort == senderPort) receiver.output.localPort = FreePort();
    receiver.net.clientCount = 1;
    receiver.net.clientAddress[0] = 0x7F000001;
    receiver.net.clientPort[0] = senderPort;
    ASSERT_EQ(TrcNetStart(&receiver), 0);

    auto keepalive = [&] {
        ASSERT_EQ(TrcNetKeepalive(receiver.packet, &receiver), 0);
        std::uint16_t type = 0;
        // The keepalive is consumed inside the call, which updates the sender's peer. With no
        // record to hand over the result is still an error, so the type is what proves the
        // arrival.
        EXPECT_EQ(TrcNetReceive(sender.packet, &sender, &type, &sender.peer, 1000), TRC_ERR_BAD_ARG);
        EXPECT_EQ(type, TRC_NET_TYPE_KEEPALIVE);
    };
    auto send = [&]() -> KelErr {
        std::uint64_t now = 0;
        TrcGetTimeNs(&now);
        std::vector<std::uint8_t> p = RecordPacket("x");
        // The sender judges the silence by the time inside the record, and RecordPacket leaves
        // that at zero. The record's header starts at byte 176 of the packet.
        std::memcpy(p.data() + 176 + TRC_REC_TIME, &now, 8);
        return TrcNetSend(p.data(), static_cast<std::uint32_t>(p.size()), &sender);
    };
    EXPECT_EQ(send(), TRC_ERR_BAD_ARG) << "no receiver yet: nothing is sent";
    // For a first contact a single keepalive is enough; after a silence it takes two, as shown
    // below.
    keepalive();
    EXPECT_EQ(send(), 0);
    // One second past the 20 s limit.
    clock->Advance(21'000'000'000);
    EXPECT_EQ(send(), TRC_ERR_BAD_ARG) << "silent for 20 s: forgotten";
    EXPECT_EQ(sender.output.peerCount, 0);
    keepalive();  // address known again, time not renewed
    EXPECT_EQ(sender.output.peerCount, 1);
    // Taken after the first keepalive of the return, so the comparison below shows that the second
    // one moved the time forward. Sending is tried again only after that.
    const std::uint64_t stale = sender.output.peerTimeNs;
    keepalive();  // the keepalive after it renews the time
    EXPECT_GT(sender.output.peerTimeNs, stale);
    EXPECT_EQ(send(), 0);
    TrcNetStop(&sender);
    TrcNetStop(&receiver);
}

}  // namespace
