// When the sender of a request being handled is seen gone (CallerWatch, as
// drawerhub's drawer waits use it), each way on its own, and a descriptor
// that a new connection has taken over (PeerProcessOf).
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/proc/proc.h"
#include "platform/reqserver/peer_process.h"
#include "platform/reqserver/testing/processes.h"

namespace caller_watch_test {

using kov::reqserver::CallerWatch;
using kov::reqserver::ConnectionOf;
using kov::reqserver::PeerProcess;
using kov::reqserver::PeerProcessOf;
using kov::reqserver::RequestPeer;
using kov::reqserver_testing::LoopbackListener;
using State = PeerProcess::State;

constexpr int kWaitMs = 10000;

// A pid that has ended (and been reaped).
int EndedPid() {
    const kov::proc::SpawnResult run = kov::proc::Spawn("/bin/true", {});
    EXPECT_TRUE(run.started) << run.message;
    EXPECT_TRUE(run.child->WaitExit(kWaitMs));
    return run.child->Pid();
}

// A loopback connection of this process: the client end and the server end.
struct Connection {
    explicit Connection(const LoopbackListener& listener) : client(listener.Connect()), server(listener.Accept()) {
        EXPECT_GE(client, 0);
        EXPECT_GE(server, 0);
    }
    ~Connection() {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int client;
    int server;
};

RequestPeer PeerOf(int fd, std::string routingId = std::string()) {
    RequestPeer peer;
    peer.routingId = std::move(routingId);
    peer.connectionFd = fd;
    return peer;  // no connection text: only the first look and closed tell
}

int Self() { return static_cast<int>(::getpid()); }

// Gone at the first look: the sender had left (its connection shut before
// the wait began) or had ended (only its identity is left); a live sender
// on the same terms is not gone.
TEST(CallerWatch, ASenderThatLeftOrEndedBeforeTheFirstLookIsGone) {
    LoopbackListener listener;
    Connection left(listener);
    ::close(left.client);  // the server end is in CLOSE_WAIT
    left.client = -1;
    Connection live(listener);
    struct Case {
        const char* what;
        RequestPeer peer;
        bool gone;
    };
    const Case cases[] = {
        {"its connection was shut", PeerOf(left.server), true},
        {"it ended and no connection is left", PeerOf(-1, "UPOS1-" + std::to_string(EndedPid()) + "-1"), true},
        {"it holds its connection", PeerOf(live.server), false},
    };
    for (const Case& c : cases) {
        CallerWatch watch;
        watch.Begin(&c.peer);
        EXPECT_EQ(watch.Gone(), c.gone) << c.what;
        EXPECT_EQ(watch.SawGone(), c.gone) << c.what;
    }
}

// Found running, but ended before its pidfd could be opened: gone.
TEST(CallerWatch, ASenderThatEndedBeforeItsPidfdWasOpenedIsGone) {
    static int foundPid = 0;
    const auto found = [](const RequestPeer&) { return PeerProcess(State::kRunning, foundPid); };
    const RequestPeer peer = PeerOf(-1);
    for (const bool ended : {true, false}) {
        foundPid = ended ? EndedPid() : Self();
        CallerWatch watch(found);
        watch.Begin(&peer);
        EXPECT_EQ(watch.Gone(), ended) << (ended ? "ended" : "running");
    }
}

// A sender alive at the first look whose connection the server then sees
// close (while the wait was queued behind another): gone at the next look.
TEST(CallerWatch, ASenderWhoseConnectionClosedAfterTheFirstLookIsGone) {
    LoopbackListener listener;
    const Connection live(listener);
    RequestPeer peer = PeerOf(live.server);
    CallerWatch watch;
    watch.Begin(&peer);
    EXPECT_FALSE(watch.Gone());
    EXPECT_FALSE(watch.Gone());
    peer.closed = true;
    EXPECT_TRUE(watch.Gone());
    EXPECT_TRUE(watch.SawGone());
    watch.Begin(&peer);  // the next request starts over
    EXPECT_FALSE(watch.SawGone());
}

// A request's descriptor number that a new connection has taken since is
// not the request's connection: its sender has left, whoever holds the new one.
TEST(PeerProcessOf, ADescriptorTakenOverByANewConnectionIsThatOfALeftSender) {
    LoopbackListener listener;
    Connection first(listener);
    RequestPeer peer = PeerOf(first.server);
    peer.connection = ConnectionOf(first.server);
    ASSERT_FALSE(peer.connection.empty());
    EXPECT_EQ(PeerProcessOf(peer).state, State::kRunning);
    EXPECT_EQ(PeerProcessOf(peer).pid, Self());

    // The first connection ends and the second is given its descriptor number.
    Connection second(listener);
    ::close(first.client);
    first.client = -1;
    ASSERT_EQ(::dup2(second.server, first.server), first.server);
    const PeerProcess sender = PeerProcessOf(peer);
    EXPECT_EQ(sender.state, State::kLeft);
    EXPECT_EQ(sender.pid, 0);

    peer.connection = ConnectionOf(first.server);  // the new connection's own request
    EXPECT_EQ(PeerProcessOf(peer).state, State::kRunning);
    EXPECT_EQ(PeerProcessOf(peer).pid, Self());
}

}  // namespace caller_watch_test
