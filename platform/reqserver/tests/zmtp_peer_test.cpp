// The service's end of a ZMTP 3.0 connection, fed the bytes a client sends:
// how it takes the handshake and the messages, in one piece or byte by byte,
// and what it breaks off.
#include "platform/reqserver/zmtp_peer.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/reqserver/tests/zmtp_wire.h"

namespace {

using kov::reqserver::ZmtpPeer;
using Fed = ZmtpPeer::Fed;
using kov::reqserver_testing::Command;
using kov::reqserver_testing::Frame;
using kov::reqserver_testing::Greeting;
using kov::reqserver_testing::Property;
using kov::reqserver_testing::Ready;
using kov::reqserver_testing::Request;

constexpr std::uint64_t kBound = 1000;

struct Taken {
    std::vector<ZmtpPeer::Message> messages;
    std::vector<std::string> bodies;
    std::string answer;
    bool broken = false;
};

// Feeds wire to peer whole or byte by byte, taking each message as it is whole.
Taken FeedAll(ZmtpPeer& peer, const std::string& wire, bool byteByByte) {
    Taken taken;
    auto take = [&](Fed fed) {
        ZmtpPeer::Message message;
        while (peer.Next(message)) {
            taken.bodies.push_back(message.body);
            taken.messages.push_back(std::move(message));
            message = ZmtpPeer::Message();
        }
        if (fed == Fed::kBroken) taken.broken = true;
    };
    if (!byteByByte) {
        take(peer.Feed(wire, taken.answer));
        return taken;
    }
    for (char c : wire) {
        take(peer.Feed(std::string(1, c), taken.answer));
        if (taken.broken) break;
    }
    return taken;
}

TEST(ZmtpPeer, TakesTheHandshakeAndEachMessageHoweverTheBytesArrive) {
    const std::string big(kBound, 'b');
    const std::string wire = Greeting() + Ready("REQ", "UPOS1-4711-1") + Request("first") + Request("") +
                             Request(big) + Frame("", true) + Frame("body", true) + Frame("extra", true) +
                             Frame("more") + Frame("lone");
    for (const bool byteByByte : {false, true}) {
        SCOPED_TRACE(byteByByte ? "byte by byte" : "in one piece");
        ZmtpPeer peer(kBound);
        const Taken taken = FeedAll(peer, wire, byteByByte);
        EXPECT_FALSE(taken.broken) << peer.Why();
        EXPECT_EQ(peer.Identity(), "UPOS1-4711-1");
        ASSERT_EQ(taken.messages.size(), 5u);
        const std::vector<std::string> bodies = {"first", "", big, "body", ""};
        const std::vector<std::size_t> frames = {2, 2, 2, 4, 1};
        const std::vector<bool> delimited = {true, true, true, true, false};
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            EXPECT_EQ(taken.bodies[i], bodies[i]) << i;
            EXPECT_EQ(taken.messages[i].frames, frames[i]) << i;
            EXPECT_EQ(taken.messages[i].delimiterEmpty, delimited[i]) << i;
            EXPECT_FALSE(taken.messages[i].oversized) << i;
        }
        EXPECT_EQ(taken.answer, ZmtpPeer::Opening().substr(10)) << "the rest of its greeting, no more";
    }
}

TEST(ZmtpPeer, AFrameAboveTheBoundIsSkippedAndTheNextMessageTaken) {
    const std::string wire = Greeting() + Ready("DEALER", "") + Frame("", true) +
                             Frame(std::string(kBound + 1, 'x'), true) + Frame("after") + Request("next");
    for (const bool byteByByte : {false, true}) {
        SCOPED_TRACE(byteByByte ? "byte by byte" : "in one piece");
        ZmtpPeer peer(kBound);
        const Taken taken = FeedAll(peer, wire, byteByByte);
        EXPECT_FALSE(taken.broken) << peer.Why();
        ASSERT_EQ(taken.messages.size(), 2u);
        EXPECT_TRUE(taken.messages[0].oversized);
        EXPECT_EQ(taken.messages[0].largestFrame, kBound + 1);
        EXPECT_EQ(taken.messages[0].frames, 3u);
        EXPECT_EQ(taken.bodies[0], "") << "nothing of it is kept";
        EXPECT_FALSE(taken.messages[1].oversized);
        EXPECT_EQ(taken.bodies[1], "next");
    }
}

TEST(ZmtpPeer, APingIsAnsweredWithItsContextAndOtherCommandsIgnored) {
    ZmtpPeer peer(kBound);
    const std::string ttl("\0\x0A", 2);
    const std::string sixteen = "0123456789abcdef";
    const Taken taken =
        FeedAll(peer,
                Greeting() + Ready("REQ", "") + Command("PING", ttl + "ctx") + Command("SUBSCRIBE", "") +
                    Command("PING", ttl + sixteen) + Command("PING", ttl + sixteen + "beyond") +
                    Command("PING", ttl) + Request("asked"),
                false);
    EXPECT_FALSE(taken.broken) << peer.Why();
    // The whole context of at most 16 bytes goes back; what lies beyond 16 does not.
    EXPECT_EQ(taken.answer, std::string(ZmtpPeer::Opening().substr(10)) + Command("PONG", "ctx") + Command("PONG", sixteen) + Command("PONG", sixteen) +
                                Command("PONG", ""));
    ASSERT_EQ(taken.bodies.size(), 1u);
    EXPECT_EQ(taken.bodies[0], "asked");
}

// What this end says first is ZMTP 3.0 with the NULL mechanism, and READY
// as a ROUTER: the peer's libzmq speaks version 3 with it.
TEST(ZmtpPeer, TheOpeningIsAVersion3GreetingAndARouterReady) {
    std::string greeting = Greeting();
    greeting[8] = '\x01';  // a ZMTP 1.0 peer reads the signature as an empty identity
    EXPECT_EQ(ZmtpPeer::Opening(), greeting + Ready("ROUTER", ""));
    EXPECT_EQ(ZmtpPeer::Signature(), greeting.substr(0, 10));
}

// A peer of each ZMTP version a libzmq ROUTER serves: this end's signature
// went first; the rest of its greeting follows once the peer's tells its
// version, in that version's form; the peer's identity is kept and each
// reply goes back in the peer's framing (the envelope it sent included).
TEST(ZmtpPeer, PeersOfEachVersionAreGreetedServedAndAnsweredInTheirFraming) {
    const auto v1 = [](const std::string& body, bool more) {
        return std::string(1, static_cast<char>(body.size() + 1)) + (more ? '\x01' : '\x00') + body;
    };
    const std::string v2Greeting = std::string("\xFF\0\0\0\0\0\0\0\x01\x7F", 10);
    struct Case {
        const char* name;
        std::string wire;    // up to its request's body
        std::string answer;  // what this end answers its greeting with
        std::string identity;
        std::string reply;   // the reply "re" to a request [envelope "id"] [""] [body]
    };
    const std::string big(300, 'b');
    const Case cases[] = {
        {"ZMTP 1.0 without a greeting", v1("one", false) + v1("id", true) + v1("", true) + v1("body", false), "",
         "one", v1("id", true) + v1("", true) + v1("re", false)},
        {"ZMTP 1.0 without a greeting, its identity in the long form",
         std::string("\xFF\0\0\0\0\0\0\0\x05\x00long", 14) + v1("id", true) + v1("", true) + v1("body", false), "",
         "long", v1("id", true) + v1("", true) + v1("re", false)},
        {"ZMTP 1.0 with a greeting", v2Greeting + std::string("\x00\x03", 2) + v1("", false) + v1("id", true) +
                                         v1("", true) + v1("body", false),
         std::string("\x03\x06\x01\x00", 4), "", v1("id", true) + v1("", true) + v1("re", false)},
        {"ZMTP 2.0 (JeroMQ 0.3)", v2Greeting + std::string("\x01\x05", 2) + Frame("two") + Frame("id", true) +
                                      Frame("", true) + Frame("body"),
         std::string("\x03\x06\x00\x00", 4), "two", Frame("id", true) + Frame("", true) + Frame("re")},
        {"ZMTP 3.0", Greeting() + Ready("DEALER", "three") + Frame("id", true) + Frame("", true) + Frame("body"),
         std::string(ZmtpPeer::Opening().substr(10)), "three", Frame("id", true) + Frame("", true) + Frame("re")},
    };
    for (const Case& c : cases) {
        for (const bool byteByByte : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (byteByByte ? ", byte by byte" : ""));
            ZmtpPeer peer(kBound);
            const Taken taken = FeedAll(peer, c.wire, byteByByte);
            ASSERT_FALSE(taken.broken) << peer.Why();
            EXPECT_EQ(taken.answer, c.answer);
            EXPECT_EQ(peer.Identity(), c.identity);
            ASSERT_EQ(taken.bodies, std::vector<std::string>{"body"});
            std::string reply;
            kov::reqserver::AppendZmtpReply(reply, taken.messages[0], "re");
            EXPECT_EQ(reply, c.reply);
        }
    }
    // A ZMTP 1.0 reply above the short length takes the long one.
    ZmtpPeer peer(kBound);
    const Taken taken = FeedAll(peer, v1("", false) + v1("", true) + v1("body", false), false);
    ASSERT_EQ(taken.messages.size(), 1u);
    std::string reply;
    kov::reqserver::AppendZmtpReply(reply, taken.messages[0], big);
    EXPECT_EQ(reply, v1("", true) + std::string("\xFF\0\0\0\0\0\0\x01\x2D\x00", 10) + big);
}

// A PING asks for its TTL: it runs from each PING until anything else
// comes, and is said once for each change.
TEST(ZmtpPeer, APingsTtlRunsUntilAnythingElseComes) {
    ZmtpPeer peer(kBound);
    std::string answer;
    peer.Feed(Greeting() + Ready("DEALER", ""), answer);
    EXPECT_FALSE(peer.TtlChanged());
    peer.Feed(Command("PING", std::string("\0\x05", 2)), answer);
    EXPECT_TRUE(peer.TtlChanged());
    EXPECT_FALSE(peer.TtlChanged());
    EXPECT_EQ(peer.PingTtlMs(), 500);
    peer.Feed(Frame("", true), answer);
    EXPECT_TRUE(peer.TtlChanged());
    EXPECT_EQ(peer.PingTtlMs(), 0);
    peer.Feed(Frame("x"), answer);
    EXPECT_FALSE(peer.TtlChanged());
}

// The envelope a REQ_CORRELATE socket (or a proxy) puts before the
// delimiter is kept as it goes back before the reply, up to its bound; a
// frame of exactly the bound is a frame like any other, wherever it stands.
TEST(ZmtpPeer, AnEnvelopeIsKeptAsItGoesBackAndAFrameOfTheBoundIsNoneAboveIt) {
    const std::string id("\x00\x00\x00\x07", 4);
    const std::string bound(kBound, 'e');
    const std::string longId(ZmtpPeer::kMaxEnvelopeBytes - 1, 'i');
    struct Case {
        const char* what;
        std::string frames;
        std::string envelope;
        bool tooLong;
        bool oversized;
        bool extra;
    };
    const std::vector<Case> cases = {
        {"a request id", Frame(id, true) + Request("body"), Frame(id, true), false, false, false},
        {"two hops", Frame("a", true) + Frame("bc", true) + Request("body"), Frame("a", true) + Frame("bc", true), false,
         false, false},
        {"an envelope above its bound", Frame(longId, true) + Request("body"), "", true, false, false},
        {"an extra frame of the bound", Request("body").substr(0, 2) + Frame("body", true) + Frame(bound), "", false,
         false, true},
        {"an extra frame above it", Request("body").substr(0, 2) + Frame("body", true) + Frame(bound + "x"), "", false,
         true, true},
        {"an envelope frame above the bound", Frame(bound + "x", true) + Request("body"), "", true, true, false},
    };
    for (const Case& c : cases) {
        for (const bool byteByByte : {false, true}) {
            ZmtpPeer peer(kBound);
            const Taken taken = FeedAll(peer, Greeting() + Ready("REQ", "") + c.frames, byteByByte);
            ASSERT_FALSE(taken.broken) << c.what << ": " << peer.Why();
            ASSERT_EQ(taken.messages.size(), 1u) << c.what;
            const ZmtpPeer::Message& message = taken.messages[0];
            EXPECT_EQ(message.envelope, c.envelope) << c.what;
            EXPECT_EQ(message.envelopeTooLong, c.tooLong) << c.what;
            EXPECT_EQ(message.oversized, c.oversized) << c.what;
            EXPECT_EQ(message.ExtraFrames(), c.extra) << c.what;
            EXPECT_TRUE(message.delimiterEmpty) << c.what;
            EXPECT_TRUE(message.HasBody()) << c.what;
            EXPECT_EQ(message.body, "body") << c.what;
        }
    }
}

TEST(ZmtpPeer, APeerThatBreaksTheProtocolIsBrokenOffAndSaysWhy) {
    struct Case {
        const char* name;
        std::string wire;
        std::string why;
    };
    const std::string ready = Greeting() + Ready("REQ", "");
    const std::vector<Case> cases = {
        {"major version 2, taken as 3", Greeting(2), "a message before READY"},
        {"junk (HTTP)", "GET / HTTP/1.0\r\n\r\n", "a peer that does not speak ZMTP"},
        {"ZMTP 1.0, a frame of length 0", std::string("\x01\x00\x00", 3), "a frame of length 0"},
        {"ZMTP 2.0, a command flag", Greeting(1).substr(0, 12) + std::string("\x00\x00\x04\x00", 4),
         "a frame with unknown flags"},
        {"ZMTP 2.0, an identity of two frames", Greeting(1).substr(0, 12) + std::string("\x01\x00", 2),
         "an identity of more than one frame or 255 bytes"},
        {"CURVE", Greeting(3, "CURVE"), "a peer that asks for a security mechanism other than NULL"},
        {"a PUB socket", Greeting() + Ready("PUB", ""), "a PUB socket cannot ask a ROUTER"},
        {"no Socket-Type", Greeting() + Command("READY", Property("Identity", "")), "a READY without Socket-Type"},
        {"a property past the end", Greeting() + Command("READY", Property("Socket-Type", "REQ").substr(0, 14)),
         "a malformed READY"},
        {"PING before READY", Greeting() + Command("PING", std::string(2, '\0')), "a PING command before READY"},
        {"a message before READY", Greeting() + Request("early"), "a message before READY"},
        {"ERROR", ready + Command("ERROR", "\x03why"), "the peer sent ERROR"},
        {"unknown flags", ready + std::string("\x08\x00", 2), "a frame with unknown flags"},
        {"a command inside a message", ready + Frame("", true) + Command("PING", std::string(2, '\0')),
         "a command inside a message"},
        {"a command above its bound", ready + Command("PING", std::string(ZmtpPeer::kMaxCommandBytes, '\0')),
         "a command of " + std::to_string(ZmtpPeer::kMaxCommandBytes + 5) + " bytes"},
    };
    for (const Case& c : cases) {
        for (const bool byteByByte : {false, true}) {
            ZmtpPeer peer(kBound);
            const Taken taken = FeedAll(peer, c.wire + Request("never"), byteByByte);
            EXPECT_TRUE(taken.broken) << c.name;
            EXPECT_TRUE(taken.messages.empty()) << c.name;
            EXPECT_EQ(peer.Why(), c.why) << c.name;
            std::string answer;
            EXPECT_EQ(peer.Feed(Request("later"), answer), Fed::kBroken) << c.name;
        }
    }
}

// Messages wait in the order they came, each with what it holds counted;
// with a bound on what waits, the parse stops after the message that
// reaches it and the caller keeps the rest, which parses on later.
TEST(ZmtpPeer, WhatWaitsIsCountedAndTheParseStopsAtItsBound) {
    ZmtpPeer peer(kBound, 2 * ZmtpPeer::kMessageCost);
    std::string answer;
    std::size_t used = 0;
    const std::string opening = Greeting() + Ready("DEALER", "");
    ASSERT_EQ(peer.Feed(opening + Request("one"), answer, &used), Fed::kMessage);
    answer.clear();
    EXPECT_EQ(used, opening.size() + Request("one").size());
    EXPECT_EQ(peer.HeldBytes(), ZmtpPeer::kMessageCost + 3);
    const std::string wire = Request("two") + Request("three") + Request("four");
    ASSERT_EQ(peer.Feed(wire, answer, &used), Fed::kMessage);
    EXPECT_EQ(used, Request("two").size()) << "two reaches the bound: three and four wait unparsed";
    ZmtpPeer::Message message;
    ASSERT_TRUE(peer.Next(message));
    EXPECT_EQ(message.body, "one");
    ASSERT_TRUE(peer.Next(message));
    EXPECT_EQ(message.body, "two");
    EXPECT_FALSE(peer.Next(message));
    EXPECT_EQ(peer.HeldBytes(), 0u);
    ASSERT_EQ(peer.Feed(std::string_view(wire).substr(used), answer, &used), Fed::kMessage);
    EXPECT_EQ(used, Request("three").size() + Request("four").size());
    ASSERT_TRUE(peer.Next(message));
    EXPECT_EQ(message.body, "three");
    // A command on its way counts too.
    ZmtpPeer commanding(kBound);
    std::string commandAnswer;
    commanding.Feed(opening + std::string("\x04\x10\x04PINGabc", 10), commandAnswer);
    EXPECT_EQ(commanding.HeldBytes(), 8u);
    // What waits at exactly the bound stops the parse.
    ZmtpPeer exact(kBound, 2 * (ZmtpPeer::kMessageCost + 3));
    std::string exactAnswer;
    const std::string three = Request("one") + Request("two") + Request("six");
    ASSERT_EQ(exact.Feed(opening + three, exactAnswer, &used), Fed::kMessage);
    EXPECT_EQ(used, opening.size() + Request("one").size() + Request("two").size());
    EXPECT_EQ(exact.HeldBytes(), 2 * (ZmtpPeer::kMessageCost + 3));
    // Without a place to say how far it came, the parse takes every byte.
    ZmtpPeer unbounded(kBound, 1);
    const Taken taken = FeedAll(unbounded, opening + wire, false);
    EXPECT_EQ(taken.bodies, (std::vector<std::string>{"two", "three", "four"}));
    EXPECT_TRUE(answer.empty());
}

// A reply is read back as a REQ client reads it: the delimiter, then the
// body, in a short frame up to 255 bytes and a long one above.
TEST(ZmtpPeer, AReplyIsTheDelimiterAndItsBodyInTheFrameItsSizeNeeds) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{255}, std::size_t{256}, std::size_t{70000}}) {
        const std::string body(size, 'r');
        std::string reply;
        kov::reqserver::AppendZmtpReply(reply, body);
        EXPECT_EQ(reply, Frame("", true) + Frame(body)) << size;
        ZmtpPeer reader(100000);
        const Taken taken = FeedAll(reader, Greeting() + Ready("DEALER", "") + reply, false);
        ASSERT_EQ(taken.bodies.size(), 1u) << size;
        EXPECT_EQ(taken.bodies[0], body) << size;
        EXPECT_TRUE(taken.messages[0].delimiterEmpty) << size;
    }
}

}  // namespace
