// The transport's count of connections by process: a process at its bound
// is refused, but connections whose peer has already closed (their end not
// read yet) are not counted against it, so no count is stale.
#include "platform/reqserver/connection_buckets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <unordered_map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock/clock.h"
#include "platform/reqserver/testing/processes.h"

namespace {

using kov::reqserver::BucketMember;
using kov::reqserver::ConnectionBuckets;
using kov::reqserver::ConnectionPeerOf;
using kov::reqserver_testing::LoopbackListener;

struct Connection {
    int client = -1;
    int server = -1;
    BucketMember member;
    ~Connection() {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }
};

std::unique_ptr<Connection> Connect(const LoopbackListener& listener) {
    auto c = std::make_unique<Connection>();
    c->client = listener.Connect();
    c->server = listener.Accept();
    c->member.fd = c->server;
    c->member.owner = c.get();
    c->member.other = ConnectionPeerOf(c->server);
    socklen_t size = sizeof c->member.remote;
    ::getpeername(c->server, reinterpret_cast<sockaddr*>(&c->member.remote), &size);
    return c;
}

// Waits (bounded) for the search thread to answer inode, then looks: what
// the transport does when the search thread wakes it.
void LookOnceAnswered(ConnectionBuckets& buckets, unsigned long inode) {
    kov::reqserver::ProcessSearch::Shared().Await(inode, 10'000);
    buckets.Look(kov::ClockMonotonicMs());
}

TEST(ConnectionBuckets, AProcessAtItsBoundIsRefusedUnlessItsPeersHaveClosed) {
    LoopbackListener listener;
    ASSERT_GT(listener.Port(), 0);
    const int self = static_cast<int>(::getpid());
    struct Case {
        const char* what;
        bool closeFirst;  // the peers of the connections at the bound have closed, unread
        bool admitted;
    };
    const Case cases[] = {
        {"its connections live: the next is refused", false, false},
        {"its connections' peers closed, not read yet: the next is served", true, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> refused;
        ConnectionBuckets buckets(2, [&](BucketMember&, const std::string& why) { refused.push_back(why); });
        std::vector<std::unique_ptr<Connection>> held;
        for (int i = 0; i < 2; ++i) {
            held.push_back(Connect(listener));
            std::string why;
            ASSERT_TRUE(buckets.Admit(held.back()->member, 0, why)) << c.what << ": " << why;
            // The first is told by the search thread, the next by a look at the holder it found.
            if (held.back()->member.pid.load() == 0) LookOnceAnswered(buckets, held.back()->member.other.inode);
            ASSERT_EQ(held.back()->member.pid.load(), self) << c.what;
        }
        if (c.closeFirst) {
            for (auto& h : held) {
                ::close(h->client);
                h->client = -1;
            }
        }
        std::unique_ptr<Connection> next = Connect(listener);
        std::string why;
        EXPECT_EQ(buckets.Admit(next->member, 0, why), c.admitted) << c.what;
        if (!c.admitted) {
            EXPECT_EQ(why, "pid " + std::to_string(self) + " has 2 connections open, the most one process may have")
                << c.what;
        }
        if (c.admitted) buckets.Release(next->member);
        for (auto& h : held) buckets.Release(h->member);
        EXPECT_TRUE(refused.empty());
    }
}

// A process told only after its connections came (by the search thread)
// has those beyond its bound refused then.
TEST(ConnectionBuckets, AProcessToldLaterHasItsConnectionsBeyondItsBoundRefused) {
    LoopbackListener listener;
    ASSERT_GT(listener.Port(), 0);
    const int self = static_cast<int>(::getpid());
    std::vector<std::string> refused;
    ConnectionBuckets buckets(2, [&](BucketMember&, const std::string& why) { refused.push_back(why); });
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(Connect(listener));
        std::string why;
        ASSERT_TRUE(buckets.Admit(held.back()->member, 0, why)) << why;
    }
    for (auto& h : held) {
        if (h->member.pid.load() == 0) LookOnceAnswered(buckets, h->member.other.inode);
    }
    for (auto& h : held) EXPECT_EQ(h->member.pid.load(), self);
    EXPECT_EQ(refused, std::vector<std::string>{"pid " + std::to_string(self) +
                                                " has 2 connections open, the most one process may have"});
    for (auto& h : held) buckets.Release(h->member);
}

// A connection whose process no look finds (its socket held by nobody this
// process may see) is asked of the search thread until two searches have
// missed it, then only at its requests: the first at once, the next a
// second after the last; the transport's own looks never search.
TEST(ConnectionBuckets, AConnectionNotToldIsSearchedForTwiceThenAtItsRequestsASecondApart) {
    kov::ScopedManualClock clock;
    const auto nowMs = [] { return kov::ClockMonotonicMs(); };
    const auto advanceMs = [&](std::int64_t ms) { clock->Advance(ms * 1'000'000); };
    kov::reqserver::ProcessSearch& search = kov::reqserver::ProcessSearch::Shared();
    constexpr unsigned long kNobodys = 1;  // no process holds a socket of inode 1
    ConnectionBuckets buckets(4, [](BucketMember&, const std::string&) {});
    BucketMember untold;
    untold.other.local = true;
    untold.other.inode = kNobodys;
    untold.other.uid = ::getuid();
    const std::uint64_t asked = search.Asked();
    std::string why;
    ASSERT_TRUE(buckets.Admit(untold, nowMs(), why)) << why;
    EXPECT_EQ(untold.pid.load(), 0);
    EXPECT_EQ(search.Asked(), asked + 1) << "asked for as it came";
    EXPECT_GE(buckets.NextLookMs(), 0) << "pending";
    for (std::uint64_t time = 1; time <= 2; ++time) {
        EXPECT_GE(buckets.NextLookMs(), 0) << "still looked for";
        ASSERT_EQ(search.Await(kNobodys, 10'000), kov::reqserver::ProcessSearch::kMissed);
        buckets.Look(nowMs());
        EXPECT_EQ(search.Asked(), asked + 2) << "a miss asks again once";
    }
    EXPECT_EQ(buckets.NextLookMs(), -1) << "two searches missed it: looked for only at its requests";

    advanceMs(1000);
    struct Step {
        std::int64_t afterMs;
        bool asks;
    };
    const Step steps[] = {{0, true}, {500, false}, {499, false}, {1, true}, {1000, true}};
    for (const Step& step : steps) {
        advanceMs(step.afterMs);
        const std::uint64_t before = search.Asked();
        EXPECT_EQ(buckets.LookAgain(untold, 0, nowMs()), 0);
        EXPECT_EQ(search.Asked(), before + (step.asks ? 1 : 0)) << "a request " << step.afterMs << " ms after the one before";
        search.Await(kNobodys, 10'000);
    }
    buckets.Release(untold);
}

// Each socket wanted is found once, however many descriptors of it a
// process holds: a second descriptor of one socket does not stand for another.
TEST(PeerIndex, EachSocketIsFoundOnceWhateverItsDescriptors) {
    LoopbackListener listener;
    ASSERT_GT(listener.Port(), 0);
    std::unique_ptr<Connection> first = Connect(listener);
    const int again = ::dup(first->client);  // the same socket, a later descriptor
    std::unique_ptr<Connection> second = Connect(listener);
    ASSERT_GT(second->client, again);
    std::unordered_map<unsigned long, int> wanted{{first->member.other.inode, 0}, {second->member.other.inode, 0}};
    kov::reqserver::PeerIndex index;
    const int self = static_cast<int>(::getpid());
    index.FindAll(wanted, self);
    EXPECT_EQ(wanted[first->member.other.inode], self);
    EXPECT_EQ(wanted[second->member.other.inode], self) << "found after a socket held twice";
    ::close(again);
}

}  // namespace
