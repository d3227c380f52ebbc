// Network trace transfer: packet checks, a sender process and a receiving
// reader on loopback, packets from a stranger and malformed packets dropped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kel/dgram/dgram.h"
#include "kel/init/kel_init.h"
#include "kel/tas/tas.h"
#include "platform/clock/clock.h"
#include "quarn/trc/fuzz/trc_packet_fuzz.h"
#include "quarn/trc/tests/trc_test_env.h"
#include "quarn/trc/trc.h"
#include "quarn/trc/trc_manager.h"
#include "quarn/trc/trc_net.h"
#include "quarn/trc/trc_out.h"
#include "quarn/trc/trc_reader.h"

namespace {

// The result is 32 bytes of network header, 144 of buffer header copy, 56 of record header, then
// the text from offset 232; "hello" gives 237 bytes. Only the low byte of the length is set, so
// the text must stay under 256 bytes.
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

// A keepalive as a receiver sends it.
std::vector<std::uint8_t> KeepalivePacket() {
    // A keepalive is the 32-byte network header alone: the length field at 12 says 32 and the type
    // at 14 is 1.
    std::vector<std::uint8_t> keepalive(32, 0);
    std::memcpy(keepalive.data(), "TRC_SLOT", 8);
    keepalive[8] = keepalive[10] = 1;
    keepalive[12] = 32;
    keepalive[14] = 1;
    return keepalive;
}

// Each bad case breaks one thing in an otherwise valid packet, so a refusal can be put down to
// that one check.
TEST(TrcNetPacketTest, OnlyWellFormedPacketsPass) {
    const std::vector<std::uint8_t> keepalive = KeepalivePacket();
    struct Case {
        const char* what;
        std::vector<std::uint8_t> packet;
        std::uint32_t received;  // 0: the packet's size
        bool valid;
    };
    // Takes the packet by value, so the shared good packet and keepalive stay unchanged.
    auto with = [](std::vector<std::uint8_t> p, std::size_t at, std::uint8_t v) {
        p[at] = v;
        return p;
    };
    const auto good = RecordPacket("hello");
    // The offsets 16 to 22 lie in the network header, whose good values here are 32, 144, 56 and
    // 5. Offset 186 is the length in the record header itself (176 + 10), which has to agree with
    // the one at 22.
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
        // The check may read all n bytes, so a packet stated longer than it is gets grown first:
        // the keepalive case of 33 receives one more zero byte. A packet stated shorter keeps its
        // size.
        c.packet.resize(std::max<std::size_t>(c.packet.size(), n));
        EXPECT_EQ(TrcNetPacketValid(c.packet.data(), n), c.valid) << c.what;
    }
}

// Collects the output of a reader.
void CaptureOutput(const char* bytes, std::uint32_t length, TrcOutputRecord*, void* user) {
    // Appends by length across calls, so the string holds the output of all passes in order.
    static_cast<std::string*>(user)->append(bytes, length);
}

// Sends one datagram from an independent socket bound to the given loopback address.
void SendFrom(const char* from, std::uint16_t toPort, const std::vector<std::uint8_t>& data) {
    // The source port is left to the kernel; only the source address matters to the tests, as that
    // is what the allow-list holds.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // A fatal failure in this helper ends only the helper, not the test that called it.
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(toPort);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // Also right for an empty vector: that sends a real datagram of length 0, and sendto returns
    // 0.
    EXPECT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(data.size()));
    ::close(fd);
}

// A UDP port of loopback that is free now (the kernel picks it).
std::uint16_t FreePort() {
    // The socket is closed again before the return, so two calls can give the same number; callers
    // that need two ports compare them. 0 means failure.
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

// Two processes run in step through Go and Report. The sender opens its socket, the receiver's
// first pass sends a keepalive, and the sender learns from it where to send. Only then are the
// records written, because a sender without a known receiver sends nothing. The captured text is
// at last compared with the same records formatted from the sender's buffer.
TEST_F(TrcNetTest, RecordsOfASenderProcessArriveAndFormatAsLocally) {
    const std::uint16_t senderPort = FreePort();
    std::uint16_t receiverPort = FreePort();
    while (receiverPort == senderPort) receiverPort = FreePort();
    ASSERT_NE(senderPort, 0);
    ASSERT_NE(receiverPort, 0);
    // Markup characters, quotes and a two-byte UTF-8 letter, to show that the transfer leaves the
    // bytes alone.
    const std::vector<std::string> texts = {"first", "a <tag> & \"quote\"", "third \xC3\xA9"};

    // The sender process: its own buffer and a sending reader over it.
    Child sender = Fork([&](int go, int report) {
        // The return values 2 and 3 tell the failed step apart in the exit code that Finish
        // checks.
        WaitGo(go);
        if (QnTraceManagerStart() != 0) return 2;
        TrcHandle h;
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
        // The loop watches the type, not the result, since TrcNetReceive returns TRC_ERR_BAD_ARG
        // for a keepalive as well. It gives up after 50 tries, and the report that follows then
        // shows no peer.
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
        // One pass is expected to send all three records; the count reported next proves it.
        TrcReaderPass(&state);
        SendReport(report, static_cast<std::uint32_t>(state.recordsOut.load()));
        // The buffer has to stay until the test has opened "NetSource" and read it for the
        // comparison.
        WaitGo(go);  // the receiver has read the buffer
        TrcNetStop(&state);
        TrcClose(&h);
        QnTraceManagerStop();
        return 0;
    });
    // Started after the fork, so the child does not inherit a running manager and each process
    // starts its own.
    ASSERT_EQ(QnTraceManagerStart(), 0);

    std::string captured;
    TrcReaderState receiver;
    TrcReaderStateInit(&receiver);
    receiver.configured = true;
    receiver.fromNet = 1;
    receiver.output.localPort = receiverPort;
    // Two separate lists: the clients are the senders that get keepalives, the allow-list says
    // from which addresses packets are accepted. Addresses are in host order, 0x7F000001 being
    // 127.0.0.1.
    receiver.net.clientCount = 1;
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
    ASSERT_EQ(sender.Report(), 0u) << "sender socket";
    // Must come after the sender's report, when its socket is open; a keepalive sent earlier would
    // be lost.
    TrcReaderPass(&receiver);  // sends the first keepalive
    EXPECT_NE(receiver.lastKeepaliveNs, 0u);
    sender.Go();
    EXPECT_EQ(sender.Report(), 1u) << "the sender knows its receiver";
    EXPECT_EQ(sender.Report(), texts.size()) << "records sent";

    // A stranger's well-formed record and a malformed one from an allowed host.
    SendFrom("127.0.0.2", receiverPort, RecordPacket("intruder"));
    auto malformed = RecordPacket("malformed");
    // The packet is 232 + 9 = 241 bytes long, so the low byte becomes 243 without a carry and the
    // length field alone is wrong.
    malformed[12] = static_cast<std::uint8_t>(malformed[12] + 2);  // length field larger than the datagram
    SendFrom("127.0.0.1", receiverPort, malformed);

    // Bounded, so that a lost record fails the comparison below and does not hang the test.
    for (int i = 0; i < 200 && receiver.recordsOut.load() < texts.size(); ++i) {
        DgramWait(receiver.output.socket, 1);
        TrcReaderPass(&receiver);
    }
    // Further passes give a wrongly accepted packet the chance to show up in the output.
    for (int i = 0; i < 3; ++i) TrcReaderPass(&receiver);

    // The same records formatted locally from the sender's buffer.
    TrcHandle source;
    ASSERT_EQ(TrcOpen("NetSource", &source), TRC_OPENED);
    TrcPeerRecord local;
    // The same options as the receiver's, otherwise the two texts could differ in their columns.
    local.options = receiver.peer.options;
    std::string expected;
    TrcCopyRecord c;
    while (TrcCopyBlkData(&source, &c) == 0) {
        std::uint8_t header[56], text[1024];
        ASSERT_EQ(TrcReadRecord(&c, header, text, sizeof text), 0);
        char out[2048];
        const std::uint32_t n = TrcFormatText(source.header, header, text, out, 1024, &local, nullptr);
        // The receiver puts the sender's address in front of each record; the local formatter does
        // not, so it is added here.
        expected += "127.0.0.1:" + std::string(out, n);
    }
    EXPECT_EQ(TrcClose(&source), 0);
    EXPECT_EQ(captured, expected);
    EXPECT_EQ(captured.find("intruder"), std::string::npos);
    EXPECT_EQ(captured.find("malformed"), std::string::npos);
    EXPECT_EQ(receiver.recordsOut.load(), texts.size());

    // Lets the child close its buffer, which the test no longer needs.
    sender.Go();
    EXPECT_EQ(Finish(sender), 0);
    TrcNetStop(&receiver);
    EXPECT_EQ(QnTraceManagerStop(), 0);
}

// One pass takes every datagram waiting at the socket: bad ones between good
// records are skipped, and no good record is left behind for the kernel to drop.
TEST_F(TrcNetTest, APassDrainsEveryPendingDatagramAndSkipsOnlyTheBadOnes) {
    ASSERT_EQ(QnTraceManagerStart(), 0);
    std::string captured;
    TrcReaderState receiver;
    TrcReaderStateInit(&receiver);
    receiver.configured = true;
    receiver.fromNet = 1;
    receiver.output.localPort = FreePort();
    receiver.net.clientCount = 1;  // keepalives go to a port nobody listens on
    receiver.net.clientAddress[0] = 0x7F000001;
    receiver.net.clientPort[0] = FreePort();
    receiver.net.allowCount = 1;
    receiver.net.allowAddress[0] = 0x7F000001;  // 127.0.0.1 only
    // Date and time are switched off, so the end of each output line can be searched for as fixed
    // text.
    receiver.peer.options = TrcFormatOptions{};
    receiver.peer.options.dateFormat = 0;
    receiver.peer.options.timeFormat = 0;
    ASSERT_EQ(TrcReaderFormatSet(&receiver, TrcFormatText, nullptr), 0);
    ASSERT_EQ(TrcReaderOutputSet(&receiver, CaptureOutput, &captured), 0);
    ASSERT_EQ(TrcNetStart(&receiver), 0);
    const std::uint16_t port = receiver.output.localPort;

    const std::vector<std::uint8_t> keepalive = KeepalivePacket();
    auto badLength = RecordPacket("bad length");
    badLength[12] = static_cast<std::uint8_t>(badLength[12] + 2);
    // In turn: too short, a wrong length field, a valid packet that is no record, a long one
    // without the mark, and an empty datagram. The empty one matters because a receive of 0 bytes
    // must not be mistaken for an empty queue.
    const std::vector<std::vector<std::uint8_t>> junk = {
        {'j', 'u', 'n', 'k'}, badLength, keepalive, std::vector<std::uint8_t>(1900, 0xEE), {},
    };
    // Twelve rounds use each of the five kinds of junk at least twice and leave 36 datagrams
    // waiting at the socket.
    constexpr int kGood = 12;
    for (int i = 0; i < kGood; ++i) {
        SendFrom("127.0.0.1", port, RecordPacket("good" + std::to_string(i)));
        SendFrom("127.0.0.1", port, junk[i % junk.size()]);
        SendFrom("127.0.0.2", port, RecordPacket("stranger" + std::to_string(i)));  // not on the allow-list
    }
    // A single pass on purpose: a second one would hide records that the first left behind.
    TrcReaderPass(&receiver);
    EXPECT_EQ(receiver.recordsOut.load(), static_cast<std::uint64_t>(kGood)) << captured;
    std::size_t at = 0;
    for (int i = 0; i < kGood; ++i) {
        // Searching on from the last hit also checks the order. The blank and line end keep
        // "good1" from matching "good10".
        const std::size_t found = captured.find("good" + std::to_string(i) + " \r\n", at);
        ASSERT_NE(found, std::string::npos) << i;
        at = found;
    }
    EXPECT_EQ(captured.find("stranger"), std::string::npos);
    EXPECT_EQ(captured.find("bad length"), std::string::npos);
    TrcNetStop(&receiver);
    EXPECT_EQ(QnTraceManagerStop(), 0);
}

// A sender forgets a receiver that fell silent for 20 s of record time and
// resumes at the second keepalive after the pause.
TEST_F(TrcNetTest, SilentReceiverIsForgottenAndComesBack) {
    // Time moves only by Advance, so the 20 s limit is passed without waiting.
    kov::ScopedManualClock clock;
    const std::uint16_t senderPort = FreePort();
    TrcReaderState sender;
    TrcReaderStateInit(&sender);
    // The network functions are called directly in this test, without TrcReaderPass.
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
        // TRC_ERR_BAD_ARG is the expected result: the packet was no record to hand on. That the
        // keepalive was taken shows in the type and in the peer fields.
        EXPECT_EQ(TrcNetReceive(sender.packet, &sender, &type, &sender.peer, 1000), TRC_ERR_BAD_ARG);
        EXPECT_EQ(type, TRC_NET_TYPE_KEEPALIVE);
    };
    auto send = [&]() -> KelErr {
        std::uint64_t now = 0;
        TrcGetTimeNs(&now);
        // The record is stamped with the current time because the sender measures the receiver's
        // silence against the time in the record, at 176 + TRC_REC_TIME in the packet.
        std::vector<std::uint8_t> p = RecordPacket("x");
        std::memcpy(p.data() + 176 + TRC_REC_TIME, &now, 8);
        return TrcNetSend(p.data(), static_cast<std::uint32_t>(p.size()), &sender);
    };
    EXPECT_EQ(send(), TRC_ERR_BAD_ARG) << "no receiver yet: nothing is sent";
    keepalive();
    EXPECT_EQ(send(), 0);
    // 21 s in nanoseconds, just beyond the limit.
    clock->Advance(21'000'000'000);
    EXPECT_EQ(send(), TRC_ERR_BAD_ARG) << "silent for 20 s: forgotten";
    EXPECT_EQ(sender.output.peerCount, 0);
    keepalive();  // address known again, time not renewed
    EXPECT_EQ(sender.output.peerCount, 1);
    // Taken between the two keepalives: the first restored the peer but kept its old time, so only
    // the second can raise it.
    const std::uint64_t stale = sender.output.peerTimeNs;
    keepalive();  // the keepalive after it renews the time
    EXPECT_GT(sender.output.peerTimeNs, stale);
    EXPECT_EQ(send(), 0);
    TrcNetStop(&sender);
    TrcNetStop(&receiver);
}

// A typed parameter list of the given texts and one 32-bit number each.
std::string ParamList(const std::vector<std::string>& texts) {
    // Every text is followed by a number, so the count is twice the number of texts. For one text
    // "a" the list is 2 + (4 + 1) + (4 + 4) = 15 bytes.
    std::string list;
    auto put16 = [&](std::size_t v) {
        list.push_back(static_cast<char>(v & 0xFF));
        list.push_back(static_cast<char>((v >> 8) & 0xFF));
    };
    put16(texts.size() * 2);
    for (const std::string& t : texts) {
        put16(t.size());
        put16(TRC_PTYPE_TEXT);
        list += t;
        put16(4);
        put16(TRC_PTYPE_U32);
        // The length is given so that the string takes exactly the four bytes.
        list += std::string("\x01\x02\x03\x04", 4);
    }
    return list;
}

// The fuzz case of the trace packets, bounded: mutations of record packets of
// every descriptor (and of a keepalive), under varying format options.
TEST(TrcNetPacketTest, RandomMutationsKeepEveryFormatSound) {
    using trc_fuzz::MakeRecordPacket;
    const std::uint16_t list = TRC_SEV_WARN | TRC_FLAG_PARAMS;
    // One seed or more for each kind of descriptor, with markup, control and non-ASCII bytes in
    // the texts. The TRC_DESC_KEL_LOG list is 2 + 5 * 13 = 67 bytes long and cut to 60, so it
    // announces ten parameters but ends inside the head of the tenth.
    std::vector<std::vector<std::uint8_t>> seeds = {
        MakeRecordPacket(TRC_SEV_INFO | TRC_FLAG_TEXT, TRC_DESC_PLAIN, "plain <text> & \"q\" \xC3\xA9\r\n"),
        MakeRecordPacket(list, TRC_DESC_PARAMS, ParamList({"a", "b\x1b"})),
        MakeRecordPacket(list, TRC_DESC_KEL_LOG, ParamList({"e", "t", "p", "f", "l"}).substr(0, 60)),
        MakeRecordPacket(list, TRC_DESC_SUMMARY, ParamList({"title", "ok", ":OK"})),
        MakeRecordPacket(list, TRC_DESC_RESULT_ROW, ParamList({"step", ":OK"})),
        MakeRecordPacket(TRC_SEV_INFO | TRC_FLAG_TEXT, TRC_DESC_TITLE_TABLE, "title"),
        MakeRecordPacket(TRC_SEV_INFO | TRC_FLAG_TEXT, TRC_DESC_TABLE_LINE, "line"),
        MakeRecordPacket(TRC_SEV_INFO | TRC_FLAG_TEXT, TRC_DESC_END_TABLE, ""),
        MakeRecordPacket(TRC_SEV_CRITICAL, 3, std::string(64, '\x7f')),
    };
    const std::vector<std::uint8_t> keepalive = KeepalivePacket();
    seeds.push_back(keepalive);
    // The first seed again as a host of the other byte order would send it, with the length and
    // type bytes exchanged.
    auto otherOrder = seeds[0];
    otherOrder[10] = 0;  // the receiver swaps the fields of such a packet
    std::swap(otherOrder[12], otherOrder[13]);
    std::swap(otherOrder[14], otherOrder[15]);
    seeds.push_back(otherOrder);
    // A fixed seed makes every run the same, so the round number in a failure message is enough to
    // repeat it.
    std::mt19937 rng(2468);
    int records = 0;
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::uint8_t> in = seeds[static_cast<std::size_t>(round) % seeds.size()];
        // This byte goes in front, as TrcPacketFuzzOne expects, and moves all packet offsets up by
        // one: the text now starts at 233.
        in.insert(in.begin(), static_cast<std::uint8_t>(rng()));  // the format options
        // From 0 to 3 edits; with 0 the seed goes through unchanged under random options.
        const int edits = static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // Most edits go to the text, where they pass the packet checks.
            const std::size_t from = (rng() % 4 != 0 && in.size() > 233) ? 233 : 1;
            // The range is never empty: 233 is used only for inputs longer than that, and every
            // seed is longer than 1. A record with an empty text is exactly 233 bytes long and is
            // edited from 1.
            in[from + rng() % (in.size() - from)] = static_cast<std::uint8_t>(rng());
        }
        std::string failure;
        // Also true for a packet that was refused before the formats, hence the separate count of
        // records.
        ASSERT_TRUE(trc_fuzz::TrcPacketFuzzOne(in.data(), in.size(), &failure))
            << failure << " (round " << round << ")";
        std::uint8_t packet[TRC_NET_PACKET_MAX];
        std::memcpy(packet, in.data() + 1, std::min<std::size_t>(in.size() - 1, sizeof packet));
        // Counts the inputs that are still valid packets of type 2, a record, after the edits.
        if (TrcNetPacketValid(packet, static_cast<std::uint32_t>(in.size() - 1)) && packet[14] == 2) ++records;
    }
    // Without this floor the test would also pass if the packet checks refused everything and no
    // format ever ran.
    EXPECT_GT(records, 5000) << "most cases reached the formats";
}

}  // namespace
