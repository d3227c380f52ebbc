// The transport's count of connections by process: a process at its bound
// is refused, but connections whose peer has already closed (their end not
// read yet) are not counted against it, so no count is stale.
#include "platform/reqserver/connection_buckets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
