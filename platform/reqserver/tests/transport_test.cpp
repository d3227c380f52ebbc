// The server's transport under peers the test drives byte by byte (raw TCP):
// what a connection that sends without reading may hold, PINGs and
// greetings answered while a request is handled, replies left unsent said
// lost for their connection's process, a connection's record for
// exactly its life, the greeting's time-out that closes only silent
// connections, the bound of one process's connections, lines said for each
// connection's process, and a process out of descriptors.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock/clock.h"
#include "platform/proc/proc.h"
#include "platform/reqserver/peer_index.h"
#include "platform/reqserver/request_server.h"
#include "platform/reqserver/service_log.h"
#include "platform/reqserver/testing/processes.h"
#include "platform/reqserver/tests/zmtp_wire.h"

namespace transport_test {

// Waits (bounded) until the search thread has answered for the socket of
// fd, as the transport asks it to for a connection whose process it has
// not told yet.
void AwaitSearchOf(int fd) {
    struct stat socket {};
    ASSERT_EQ(::fstat(fd, &socket), 0);
    kov::reqserver::ProcessSearch::Shared().Await(socket.st_ino, 10'000);
}


using kov::reqserver::HandlerResult;
using kov::reqserver::RequestServer;
using kov::reqserver::ServerOptions;
using kov::reqserver::ServiceLog;
using kov::reqserver_testing::Frame;
using kov::reqserver_testing::Greeting;
using kov::reqserver_testing::Ping;
using kov::reqserver_testing::Ready;
using kov::reqserver_testing::RawPeer;
using kov::reqserver_testing::Request;

// Safety bound of the waits below; a passing run never reaches it.
constexpr auto kWaitBound = std::chrono::seconds(20);

// Waits (yielding) until done() holds; false at the safety bound.
bool WaitFor(const std::function<bool()>& done) {
    const auto bound = std::chrono::steady_clock::now() + kWaitBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > bound) return false;
        std::this_thread::yield();
    }
    return true;
}

// Replies "re:" + body; a body "hold" waits in the handler until Release();
// a body "size:N" is answered with N bytes.
class HoldingService : public kov::reqserver::RequestService {
public:
    HandlerResult handle(std::string_view body) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++handled_;
        closedAtStart.push_back(server != nullptr && server->requestPeer().closed);
        if (body.rfind("size:", 0) == 0) return {std::string(std::stoul(std::string(body.substr(5))), 'r'), false};
        if (body == "hold") {
            holding_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
            released_ = false;
            holding_ = false;
        }
        return {"re:" + std::string(body), false};
    }
    std::string extraFramesReply() override { return "frames"; }
    void console(std::string_view text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        consoleText += text;
        saidBy.emplace_back(ServiceLog::Source(), std::string(text));
    }
    bool WaitHolding() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kWaitBound, [this] { return holding_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::size_t Handled() {
        std::lock_guard<std::mutex> lock(mutex_);
        return handled_;
    }
    std::string Console() {
        std::lock_guard<std::mutex> lock(mutex_);
        return consoleText;
    }
    // How many console lines contain text, and the sources they were said for.
    std::vector<int> SaidFor(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<int> sources;
        for (const auto& [source, line] : saidBy) {
            if (line.find(text) != std::string::npos) sources.push_back(source);
        }
        return sources;
    }
    std::vector<bool> ClosedAtStart() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closedAtStart;
    }

    RequestServer* server = nullptr;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool released_ = false;
    std::size_t handled_ = 0;
    std::string consoleText;
    std::vector<std::pair<int, std::string>> saidBy;
    std::vector<bool> closedAtStart;
};

ServerOptions Options() {
    ServerOptions options;
    options.className = "TestServer";
    return options;
}

// A server on a free port, serving on its own thread until the test ends.
class TransportServing : public ::testing::Test {
protected:
    void Start(ServerOptions options = Options()) {
        server_ = std::make_unique<RequestServer>(service_, std::move(options));
        service_.server = server_.get();
        ASSERT_EQ(server_->prepare("*"), 0) << service_.Console();
        const std::string endpoint = server_->boundEndpoint();
        port_ = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
        thread_ = std::thread([this] { server_->serve(); });
    }
    void TearDown() override {
        if (thread_.joinable()) {
            service_.Release();
            server_->requestStop();
            thread_.join();
        }
        server_.reset();
    }
    // A raw peer that greeted and took the server's opening.
    std::unique_ptr<RawPeer> Greeted(const std::string& identity = "") {
        auto peer = std::make_unique<RawPeer>(port_);
        EXPECT_TRUE(peer->Greet(identity));
        EXPECT_TRUE(peer->TakeOpening());
        return peer;
    }
    std::string Ask(RawPeer& peer, const std::string& body) {
        std::string reply;
        if (!peer.Send(Request(body)) || !peer.NextReply(reply)) return "(none)";
        return reply;
    }
    RequestServer::Counters Counters() { return server_->counters(); }

    HoldingService service_;
    std::unique_ptr<RequestServer> server_;
    std::thread thread_;
    int port_ = 0;
};

// A peer that streams requests and never reads holds at most what it may
// send ahead, its unsent replies and one read; it is read no further while
// it holds that, and read again, each request answered, once it reads.
TEST_F(TransportServing, APeerThatDoesNotReadHoldsItsBoundAndIsReadAgainOnceItReads) {
    ServerOptions options = Options();
    options.aheadBytes = 4096;
    options.unsentBytes = 4096;
    Start(options);
    // Its kernel buffers are small, so that what the kernels hold fills soon.
    auto peer = std::make_unique<RawPeer>(port_, 4096);
    ASSERT_TRUE(peer->Greet());
    ASSERT_TRUE(peer->TakeOpening());
    constexpr int kRequests = 20000;
    const std::string body(1000, 'q');
    std::thread writer([&] {
        std::string batch;
        for (int i = 0; i < kRequests; ++i) {
            batch += Request(body);
            if (batch.size() > 16384 || i + 1 == kRequests) {
                if (!peer->Send(batch)) return;
                batch.clear();
            }
        }
    });
    const std::uint64_t bound = options.aheadBytes + options.unsentBytes + 65536 + 1024;
    // Reading stops, and once the kernels' buffers are full no request is
    // taken any more: the state it settles in holds, look after look.
    std::size_t handled = 0;
    int unchanged = 0;
    ASSERT_TRUE(WaitFor([&] {
        const std::size_t now = service_.Handled();
        unchanged = now == handled && Counters().readingStopped == 1 ? unchanged + 1 : 0;
        handled = now;
        return unchanged >= 20000;
    })) << "reading stops at the bound";
    std::uint64_t most = 0;
    for (int look = 0; look < 1000; ++look) most = std::max(most, Counters().heldBytes);
    EXPECT_LE(most, bound);
    EXPECT_GT(most, static_cast<std::uint64_t>(options.unsentBytes)) << "its replies wait";
    EXPECT_LT(handled, static_cast<std::size_t>(kRequests)) << "it was not all read";

    // It reads: every request is answered, in order, and what it held drains.
    int replies = 0;
    std::string reply;
    while (replies < kRequests && peer->NextReply(reply)) {
        if (reply != "re:" + body) break;
        ++replies;
    }
    // A writer the server no longer reads would wait in its send for ever.
    if (replies < kRequests) ::shutdown(peer->Fd(), SHUT_RDWR);
    writer.join();
    EXPECT_EQ(replies, kRequests);
    EXPECT_TRUE(WaitFor([&] { return Counters().heldBytes == 0 && Counters().readingStopped == 0; }));
    EXPECT_EQ(Counters().requests, static_cast<std::uint64_t>(kRequests));
}

// The bound of unsent replies stops reading on its own: a peer that asks
// one request at a time and never reads is read no further once its
// replies wait at that bound (far below what it may send ahead), holds no
// more than the bound and one reply, and is read again, every request
// answered in order, once it reads them.
TEST_F(TransportServing, UnsentRepliesAtTheirBoundStopReadingUntilTheyDrain) {
    ServerOptions options = Options();
    options.unsentBytes = 4096;
    Start(options);
    auto peer = std::make_unique<RawPeer>(port_, 4096);
    ASSERT_TRUE(peer->Greet());
    ASSERT_TRUE(peer->TakeOpening());
    const std::string body(1000, 'u');
    // Each request is handled before the next is sent, so nothing waits
    // ahead of it: only the replies the kernels' buffers cannot take pile up.
    std::size_t sent = 0;
    bool stopped = false;
    while (!stopped && sent < 100000) {
        ASSERT_TRUE(peer->Send(Request(body)));
        ++sent;
        ASSERT_TRUE(WaitFor([&] {
            stopped = Counters().readingStopped == 1;
            return stopped || service_.Handled() == sent;
        })) << "request " << sent << " is neither handled nor held back: its connection is read on";
    }
    ASSERT_TRUE(stopped);
    const std::uint64_t oneMessage = body.size() + 64;
    EXPECT_GE(Counters().heldBytes, static_cast<std::uint64_t>(options.unsentBytes));
    EXPECT_LE(Counters().heldBytes, options.unsentBytes + 2 * oneMessage);
    // What it sends meanwhile waits in the kernels' buffers.
    constexpr std::size_t kMore = 20;
    for (std::size_t i = 0; i < kMore; ++i) ASSERT_TRUE(peer->Send(Request(body)));
    sent += kMore;

    std::size_t replies = 0;
    std::string reply;
    while (replies < sent && peer->NextReply(reply) && reply == "re:" + body) ++replies;
    EXPECT_EQ(replies, sent) << "read again once its replies drain";
    EXPECT_TRUE(WaitFor([&] { return Counters().heldBytes == 0 && Counters().readingStopped == 0; }));
    EXPECT_EQ(Counters().requests, sent);
}

// The bytes of a reply of body bytes on the wire: the delimiter, then the body's frame.
std::size_t ReplyBytes(std::size_t body) { return 2 + (body <= 255 ? 2 : 9) + body; }

// The body of a "size:N" request whose reply takes exactly bytes on the
// wire (bytes from 4 to 259, or 267 and more).
std::size_t BodyOfReplyBytes(std::size_t bytes) { return bytes <= 259 ? bytes - 4 : bytes - 11; }

// What a peer that does not read holds once the kernels take no more of
// it: the held bytes no longer change, look after look.
std::uint64_t SettledHeld(const std::function<std::uint64_t()>& held) {
    std::uint64_t last = held();
    for (int unchanged = 0; unchanged < 200000;) {
        const std::uint64_t now = held();
        unchanged = now == last ? unchanged + 1 : 0;
        last = now;
        std::this_thread::yield();
    }
    return last;
}

// The bound of unsent replies holds at its exact edge: a connection whose
// unsent replies come to one byte below it is read on (its next request is
// handled), one whose unsent replies come to exactly the bound is read no
// further until they drain; either way every reply comes, in order.
TEST_F(TransportServing, UnsentRepliesOfExactlyTheirBoundStopReadingOneByteLessDoesNot) {
    ServerOptions options = Options();
    options.unsentBytes = 16 << 20;
    Start(options);
    struct Case {
        const char* name;
        std::size_t below;  // how far below the bound its unsent replies come
    };
    const Case cases[] = {{"one byte below its bound", 1}, {"at its bound", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = std::make_unique<RawPeer>(port_, 4096);
        ASSERT_TRUE(peer->Greet());
        ASSERT_TRUE(peer->TakeOpening());
        std::unique_ptr<RawPeer> fence = Greeted();
        const std::size_t handledBefore = service_.Handled();
        // A first reply fills what the kernels take and waits in part unsent.
        std::vector<std::size_t> bodies = {std::size_t{12} << 20};
        std::size_t fences = 0;
        // Once the last reply is handed over (another connection's request,
        // taken after it, is answered), what the peer holds once the kernels
        // take no more.
        const auto settled = [&] {
            EXPECT_TRUE(WaitFor([&] { return service_.Handled() - handledBefore == bodies.size() + fences; }));
            ++fences;
            EXPECT_EQ(Ask(*fence, "fence"), "re:fence");
            return SettledHeld([&] { return Counters().heldBytes; });
        };
        ASSERT_TRUE(peer->Send(Request("size:" + std::to_string(bodies[0]))));
        ASSERT_TRUE(WaitFor([&] { return Counters().heldBytes > (1u << 20); })) << "the kernels took it all";
        std::uint64_t held = settled();
        // Replies that come to exactly what the case asks for, each made
        // once the kernels take no more.
        const std::uint64_t target = options.unsentBytes - c.below;
        while (held < target) {
            const std::uint64_t left = target - held;
            ASSERT_GE(left, 4u) << "the kernels took more than the last reply left";
            // No one reply takes 260 to 266 bytes: ten bytes first, the rest in a short frame.
            const std::uint64_t step = left > 259 && left < 267 ? 10 : left;
            bodies.push_back(BodyOfReplyBytes(step));
            ASSERT_TRUE(peer->Send(Request("size:" + std::to_string(bodies.back()))));
            // The kernels may still take a little as they make room: the
            // next reply makes up for it.
            ASSERT_TRUE(WaitFor([&] { return Counters().heldBytes != held; }));
            held = settled();
        }
        ASSERT_EQ(held, target);
        ASSERT_EQ(service_.Handled() - handledBefore, bodies.size() + fences);
        if (c.below == 0) {
            EXPECT_TRUE(WaitFor([&] { return Counters().readingStopped == 1; })) << "read no further at its bound";
            EXPECT_EQ(Counters().heldBytes, target) << "the kernels took more meanwhile";
        }
        bodies.push_back(std::string("re:next one").size());
        ASSERT_TRUE(peer->Send(Request("next one")));
        if (c.below > 0) {
            EXPECT_TRUE(WaitFor([&] { return service_.Handled() - handledBefore == bodies.size() + fences; }))
                << "read on below its bound";
        }
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            std::string reply;
            ASSERT_TRUE(peer->NextReply(reply)) << i;
            EXPECT_EQ(reply.size(), bodies[i]) << i;
        }
        EXPECT_TRUE(WaitFor([&] { return Counters().heldBytes == 0 && Counters().readingStopped == 0; }));
    }
}

// Requests a peer sent ahead wait while its unsent replies are at their
// bound: none of them is handled (nor put before another connection's
// request) until the replies drain; then each is, in order.
TEST_F(TransportServing, RequestsSentAheadWaitWhileTheUnsentRepliesAreAtTheirBound) {
    Start();
    auto peer = std::make_unique<RawPeer>(port_, 4096);
    ASSERT_TRUE(peer->Greet());
    ASSERT_TRUE(peer->TakeOpening());
    // A reply far above the bound of unsent bytes and what the kernels
    // take, and a request right after it.
    constexpr std::size_t kLarge = 8 << 20;
    ASSERT_TRUE(peer->Send(Request("size:" + std::to_string(kLarge)) + Request("after")));
    ASSERT_TRUE(WaitFor([&] { return Counters().readingStopped == 1; })) << "its replies wait at their bound";
    // Another connection asks meanwhile and is answered.
    std::unique_ptr<RawPeer> other = Greeted();
    EXPECT_EQ(Ask(*other, "other"), "re:other");
    EXPECT_EQ(service_.Handled(), 2u) << "the request it sent ahead waits while its replies do";
    std::string reply;
    ASSERT_TRUE(peer->NextReply(reply));
    EXPECT_EQ(reply.size(), kLarge);
    ASSERT_TRUE(peer->NextReply(reply));
    EXPECT_EQ(reply, "re:after");
    EXPECT_EQ(service_.Handled(), 3u);
}

// A peer that took some replies whole (the sent part of its output given
// back as it went) and then resets with one reply on its way is told that
// one reply was not sent, no more.
TEST_F(TransportServing, APeerThatResetsAfterRepliesItTookIsToldExactlyTheRepliesNotSent) {
    ServerOptions options = Options();
    options.unsentBytes = 1 << 20;
    Start(options);
    const int self = static_cast<int>(::getpid());
    auto peer = std::make_unique<RawPeer>(port_, 4096);
    ASSERT_TRUE(peer->Greet());
    ASSERT_TRUE(peer->TakeOpening());
    // The search thread tells its process: two searches after it came, it is answered.
    kov::reqserver::ProcessSearch& search = kov::reqserver::ProcessSearch::Shared();
    search.AwaitSearches(search.Searches() + 2, 10'000);
    constexpr std::size_t kLarge = 16 << 20;  // more than the kernels take, sixteen times the bound
    for (int i = 0; i < 2; ++i) {
        std::string reply;
        ASSERT_TRUE(peer->Send(Request("size:" + std::to_string(kLarge))));
        ASSERT_TRUE(peer->NextReply(reply));
        EXPECT_EQ(reply.size(), kLarge);
    }
    ASSERT_TRUE(peer->Send(Request("size:" + std::to_string(kLarge))));
    std::string delimiter;
    unsigned char flags = 0;
    ASSERT_TRUE(peer->NextFrame(delimiter, flags)) << "its reply has begun to come";
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(peer->Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    peer->Close();
    ASSERT_TRUE(WaitFor([&] { return Counters().connections == 0 && Counters().sendFailures > 0; }));
    ASSERT_TRUE(WaitFor([&] { return Counters().replies + Counters().sendFailures == 3; }));
    EXPECT_EQ(Counters().sendFailures, 1u) << service_.Console();
    EXPECT_EQ(Counters().replies, 2u);
    EXPECT_EQ(service_.SaidFor("1 reply for pid " + std::to_string(self) + " not sent"), std::vector<int>{self})
        << service_.Console();
}

// A reply that waits unsent (larger than the kernels' buffers take) for a
// peer that then leaves is said lost, in one line said for the peer's
// process, whichever way it leaves: it resets its connection (the send
// fails), or it breaks the protocol (its connection is closed with the reply).
TEST_F(TransportServing, AReplyLeftUnsentByAPeerThatLeavesIsSaidLostForItsProcess) {
    ServerOptions options = Options();
    options.maxMessageBytes = 16 << 20;
    options.unsentBytes = 64 << 20;  // read on while it waits
    Start(options);
    const std::string self = std::to_string(::getpid());
    const std::string body(8 << 20, 'l');
    struct Case {
        const char* how;
        std::function<void(RawPeer&)> leave;
        std::string line;
    };
    const Case cases[] = {
        {"it resets its connection", [](RawPeer& peer) { peer.Close(); },
         " (1 reply for pid " + self + " not sent)\n"},  // after the send's error: a reset, or a broken pipe
        {"it breaks the protocol", [](RawPeer& peer) { ASSERT_TRUE(peer.Send("\xF0")); },
         "Error in TestServer::sndMsg(): 1 reply for pid " + self + " not sent: its connection closed"},
    };
    std::uint64_t lost = 0;
    for (const Case& c : cases) {
        auto peer = std::make_unique<RawPeer>(port_, 4096);
        const int sendBytes = 4 << 20;  // the request goes at once; only its receiving end is small
        ASSERT_EQ(::setsockopt(peer->Fd(), SOL_SOCKET, SO_SNDBUF, &sendBytes, sizeof sendBytes), 0);
        ASSERT_TRUE(peer->Greet());
        ASSERT_TRUE(peer->TakeOpening());
        ASSERT_TRUE(peer->Send(Request(body)));
        // Its reply has begun to come: what the kernels cannot take of it waits.
        std::string delimiter;
        unsigned char flags = 0;
        ASSERT_TRUE(peer->NextFrame(delimiter, flags)) << c.how;
        c.leave(*peer);
        ASSERT_TRUE(WaitFor([&] { return Counters().connections == 0 && Counters().sendFailures == lost + 1; }))
            << c.how;
        ++lost;
        EXPECT_EQ(service_.SaidFor(c.line), std::vector<int>{std::stoi(self)}) << c.how << "\n" << service_.Console();
    }
    EXPECT_EQ(Counters().replies, 0u);
}

// The transport answers for itself while a request is handled: a PING of
// the connection that waits gets its PONG, a new connection its greeting and
// READY, and another's request waits its turn in the line.
TEST_F(TransportServing, PingsAndGreetingsAreAnsweredWhileARequestIsHandled) {
    Start();
    std::unique_ptr<RawPeer> waiting = Greeted();
    ASSERT_TRUE(waiting->Send(Request("hold")));
    ASSERT_TRUE(service_.WaitHolding());
    for (const std::string& context : {std::string("a"), std::string("0123456789abcdef")}) {
        ASSERT_TRUE(waiting->Send(Ping(context)));
        std::string pong;
        unsigned char flags = 0;
        ASSERT_TRUE(waiting->NextFrame(pong, flags)) << "a PONG while the request is handled";
        EXPECT_EQ(flags, 0x04);
        EXPECT_EQ(pong, std::string("\x04PONG") + context);
    }
    RawPeer newcomer(port_);
    ASSERT_TRUE(newcomer.Greet());
    ASSERT_TRUE(newcomer.TakeOpening()) << "a new connection is greeted while the request is handled";
    ASSERT_TRUE(newcomer.Send(Request("next")));
    service_.Release();
    std::string reply;
    ASSERT_TRUE(waiting->NextReply(reply));
    EXPECT_EQ(reply, "re:hold");
    ASSERT_TRUE(newcomer.NextReply(reply));
    EXPECT_EQ(reply, "re:next");
}

// A connection's record lives as long as the connection and no longer: one
// whose client asked and left while its request was handled, or before it
// was taken, is gone once it is answered (said for its process, the reply
// counted as not sent); connections that come and go leave none behind.
TEST_F(TransportServing, AConnectionsRecordLivesExactlyAsLongAsTheConnection) {
    Start();
    const int self = static_cast<int>(::getpid());
    {
        std::unique_ptr<RawPeer> leaving = Greeted();
        ASSERT_TRUE(leaving->Send(Request("hold")));
        ASSERT_TRUE(service_.WaitHolding());
        std::unique_ptr<RawPeer> queued = Greeted();
        ASSERT_TRUE(queued->Send(Request("queued")));
        std::unique_ptr<RawPeer> watcher = Greeted();
        ASSERT_TRUE(WaitFor([&] { return Counters().connections == 3; }));
        // This process told by the search thread before its connections go.
        for (const RawPeer* peer : {leaving.get(), queued.get(), watcher.get()}) AwaitSearchOf(peer->Fd());
        // Both leave: once the service's end has acknowledged each end
        // (FIN_WAIT2 here), a PING answered after it tells that the
        // transport has read them, whatever order the kernel wakes it in.
        const auto leaves = [](RawPeer& peer) {
            if (::shutdown(peer.Fd(), SHUT_WR) != 0) return false;
            for (int turn = 0; turn < 1'000'000; ++turn) {
                tcp_info info{};
                socklen_t size = sizeof info;
                if (::getsockopt(peer.Fd(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
                if (info.tcpi_state == TCP_FIN_WAIT2) return true;
                std::this_thread::yield();
            }
            return false;
        };
        ASSERT_TRUE(leaves(*leaving));
        ASSERT_TRUE(leaves(*queued));
        // The queued one then resets its connection: nobody is left to answer it.
        const linger reset{1, 0};
        ASSERT_EQ(::setsockopt(queued->Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        queued->Close();
        ASSERT_TRUE(watcher->Send(Ping("seen")));
        std::string pong;
        unsigned char flags = 0;
        ASSERT_TRUE(watcher->NextFrame(pong, flags));
        EXPECT_EQ(Counters().connections, 3u) << "the descriptors stay while their requests wait";
        service_.Release();
        std::string reply;
        ASSERT_TRUE(leaving->NextReply(reply)) << "a peer that shut its side still takes its reply";
        EXPECT_EQ(reply, "re:hold");
        EXPECT_TRUE(leaving->Ended()) << "its connection closes once its reply is sent";
    }
    ASSERT_TRUE(WaitFor([&] { return Counters().connections == 0; })) << "no record outlives its connection";
    ASSERT_TRUE(WaitFor([&] { return Counters().sendFailures == 1; }));
    const std::vector<bool> closed = service_.ClosedAtStart();
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_FALSE(closed[0]) << "it shut its side while its request was handled";
    EXPECT_TRUE(closed[1]) << "it reset while its request waited: the peer says so";
    const std::string line = "Error in TestServer::sndMsg(): 1 reply for pid " + std::to_string(self) +
                             " not sent: its connection closed\n";
    // The count goes up just before the line is said.
    EXPECT_TRUE(WaitFor([&] { return !service_.SaidFor(line).empty(); })) << service_.Console();
    EXPECT_EQ(service_.SaidFor(line), (std::vector<int>{self})) << service_.Console();
    EXPECT_EQ(Counters().replies, 1u);

    for (int round = 0; round < 50; ++round) {
        std::unique_ptr<RawPeer> peer = Greeted();
        ASSERT_EQ(Ask(*peer, std::to_string(round)), "re:" + std::to_string(round));
    }
    EXPECT_TRUE(WaitFor([&] { return Counters().connections == 0; }));
}

// A peer read no further (it sent more than it may ahead while its request
// waits in the line) that resets is seen gone as the kernel tells it: its
// request, taken later, says its sender has gone, and its reply is said not
// sent.
TEST_F(TransportServing, APeerReadNoFurtherThatResetsIsSeenGone) {
    ServerOptions options = Options();
    options.aheadBytes = 512;
    Start(options);
    const int self = static_cast<int>(::getpid());
    std::unique_ptr<RawPeer> holding = Greeted();
    ASSERT_TRUE(holding->Send(Request("hold")));
    ASSERT_TRUE(service_.WaitHolding());
    std::unique_ptr<RawPeer> queued = Greeted();
    // The search thread tells its process: two searches after it came, it is answered.
    kov::reqserver::ProcessSearch& search = kov::reqserver::ProcessSearch::Shared();
    search.AwaitSearches(search.Searches() + 2, 10'000);
    std::string requests = Request("queued");
    for (int i = 0; i < 5; ++i) requests += Request(std::string(200, 'a'));
    ASSERT_TRUE(queued->Send(requests));
    ASSERT_TRUE(WaitFor([&] { return Counters().readingStopped == 1; })) << "read no further";
    std::unique_ptr<RawPeer> watcher = Greeted();
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(queued->Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    queued->Close();
    // A PING (without a TTL) answered after the reset tells that the transport has had its turn.
    ASSERT_TRUE(watcher->Send(kov::reqserver_testing::Command("PING", std::string("\0\0", 2) + "seen")));
    std::string pong;
    unsigned char flags = 0;
    ASSERT_TRUE(watcher->NextFrame(pong, flags));
    service_.Release();
    std::string reply;
    ASSERT_TRUE(holding->NextReply(reply));
    EXPECT_EQ(reply, "re:hold");
    ASSERT_TRUE(WaitFor([&] { return Counters().connections == 2 && Counters().sendFailures == 1; }));
    EXPECT_EQ(service_.ClosedAtStart(), (std::vector<bool>{false, true})) << "its sender is seen gone";
    const std::string line = "Error in TestServer::sndMsg(): 1 reply for pid " + std::to_string(self) +
                             " not sent: its connection closed\n";
    EXPECT_TRUE(WaitFor([&] { return !service_.SaidFor(line).empty(); })) << service_.Console();
    EXPECT_EQ(service_.SaidFor(line), (std::vector<int>{self}));
    EXPECT_EQ(service_.Handled(), 2u) << "what it sent ahead is not handled";
}

// A peer that sends whole requests and then shuts its side (more than it
// may send ahead, so some wait unparsed when its end comes) has every one
// handled and takes every reply, in order; a request it left unfinished is
// not handled; then its connection closes.
TEST_F(TransportServing, APeerThatShutsItsSideHasEveryWholeRequestHandledAndItsRepliesSent) {
    ServerOptions options = Options();
    options.aheadBytes = 512;
    Start(options);
    struct Case {
        const char* name;
        bool holdFirst;    // the first request is handled while the rest come
        bool unfinished;   // half a request follows the whole ones
    };
    const Case cases[] = {{"all at once", false, false}, {"behind a long request", true, false},
                          {"with half a request after them", true, true}};
    std::size_t handledBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<RawPeer> peer = Greeted();
        std::string requests;
        std::vector<std::string> bodies;
        if (c.holdFirst) bodies.push_back("hold");
        for (int i = 0; i < 20; ++i) bodies.push_back("print " + std::to_string(i) + std::string(100, 'x'));
        for (const std::string& body : bodies) requests += Request(body);
        if (c.unfinished) requests += Request("never whole").substr(0, 6);
        ASSERT_TRUE(peer->Send(requests));
        ASSERT_EQ(::shutdown(peer->Fd(), SHUT_WR), 0);
        if (c.holdFirst) {
            ASSERT_TRUE(service_.WaitHolding());
            service_.Release();
        }
        for (const std::string& body : bodies) {
            std::string reply;
            ASSERT_TRUE(peer->NextReply(reply)) << body;
            EXPECT_EQ(reply, "re:" + body);
        }
        EXPECT_TRUE(peer->Ended());
        EXPECT_TRUE(peer->Unread().empty());
        EXPECT_EQ(service_.Handled() - handledBefore, bodies.size());
        handledBefore = service_.Handled();
    }
    ASSERT_TRUE(WaitFor([&] { return Counters().connections == 0; }));
    EXPECT_EQ(Counters().sendFailures, 0u);
}

// Debian's JeroMQ (an independent ZMTP stack that greets as ZMTP 2.0) is
// served as a libzmq ROUTER serves it: its REQ and its DEALER are answered.
TEST_F(TransportServing, AJeromqReqAndDealerAreAnswered) {
    const char* java = "/usr/bin/java";
    const char* jar = "/usr/share/java/jeromq.jar";
    const char* source = std::getenv("KOV_SOURCE_DIR");
    if (::access(java, X_OK) != 0 || ::access(jar, R_OK) != 0 || source == nullptr) {
        GTEST_SKIP() << "no java or no JeroMQ (libjeromq-java)";
    }
    Start();
    const kov::proc::SpawnResult run = kov::proc::Spawn(
        java, {java, "-cp", jar, std::string(source) + "/platform/reqserver/testing/JeromqClient.java",
               server_->boundEndpoint(), "re:"});
    ASSERT_TRUE(run.started) << run.message;
    int status = -1;
    ASSERT_TRUE(run.child->WaitExit(-1, &status));
    EXPECT_EQ(status, 0) << service_.Console();
    EXPECT_EQ(service_.Handled(), 2u);
    EXPECT_EQ(service_.Console().find("connection closed"), std::string::npos) << service_.Console();
}

// A peer that asked for a TTL in its PING and then sends nothing is closed
// once the TTL is over, as libzmq closes it; one that sends within it is
// served on.
TEST(TransportLines, APeerSilentPastItsPingsTtlIsClosed) {
    kov::ManualClock clock;
    kov::ClockSet(&clock);
    HoldingService service;
    RequestServer server(service, Options());
    ASSERT_EQ(server.prepare("*"), 0);
    const std::string endpoint = server.boundEndpoint();
    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    const auto ping = [](RawPeer& peer) {
        std::string pong;
        unsigned char flags = 0;
        return peer.Send(kov::reqserver_testing::Command("PING", std::string("\0\x05", 2) + "c")) &&
               peer.NextFrame(pong, flags) && pong == std::string("\x04PONGc");
    };
    RawPeer silent(port);
    RawPeer talking(port);
    for (RawPeer* peer : {&silent, &talking}) {
        ASSERT_TRUE(peer->Greet());
        ASSERT_TRUE(peer->TakeOpening());
        ASSERT_TRUE(ping(*peer));
    }
    clock.Advance(499'000'000LL);
    ASSERT_TRUE(talking.Send(Request("alive")));
    for (int step = 0; step < 400 && service.Handled() == 0; ++step) server.processRequest();
    std::string reply;
    ASSERT_TRUE(talking.NextReply(reply));
    clock.Advance(1'000'000LL);
    AwaitSearchOf(silent.Fd());  // its line waits for the search thread's answer
    const std::string closed =
        "Warning in TestServer::rcvMsg(): connection closed: a peer that sent nothing within the 500 ms its PING asked for\n";
    for (int step = 0; step < 400 && service.SaidFor(closed).empty(); ++step) server.processRequest();
    EXPECT_EQ(service.SaidFor(closed).size(), 1u) << service.Console();
    EXPECT_TRUE(silent.Ended());
    clock.Advance(10'000'000'000LL);
    ASSERT_TRUE(talking.Send(Request("still")));
    for (int step = 0; step < 400 && service.Handled() == 1; ++step) server.processRequest();
    ASSERT_TRUE(talking.NextReply(reply));
    EXPECT_EQ(reply, "re:still");
    kov::ClockSet(nullptr);
}

// One process holds at most its bound of connections: the next is refused
// at once, with a line said for that process, while its own connections and
// another process's are served; once one of its own closes, it may open one.
TEST_F(TransportServing, AProcessBeyondItsBoundOfConnectionsIsRefusedAtOnce) {
    ServerOptions options = Options();
    options.maxConnectionsPerProcess = 3;
    Start(options);
    const int self = static_cast<int>(::getpid());
    std::vector<std::unique_ptr<RawPeer>> mine;
    for (int i = 0; i < 3; ++i) mine.push_back(Greeted());
    AwaitSearchOf(mine.front()->Fd());  // this process told: its next connection counts for it
    RawPeer beyond(port_);
    EXPECT_TRUE(beyond.Ended()) << "closed at once, before a word";
    EXPECT_TRUE(beyond.Unread().empty());
    const std::string line = "Warning in TestServer::rcvMsg(): connection refused: pid " + std::to_string(self) +
                             " has 3 connections open, the most one process may have\n";
    ASSERT_TRUE(WaitFor([&] { return !service_.SaidFor(line).empty(); })) << service_.Console();
    EXPECT_EQ(service_.SaidFor(line), std::vector<int>{self});
    EXPECT_EQ(Counters().refused, 1u);
    EXPECT_EQ(Ask(*mine[0], "mine"), "re:mine");

    const std::string script =
        "import sys, zmq\n"
        "s = zmq.Context().socket(zmq.REQ); s.setsockopt(zmq.LINGER, 0); s.setsockopt(zmq.RCVTIMEO, 10000)\n"
        "s.connect(sys.argv[1]); s.send(b'other'); sys.exit(0 if s.recv() == b're:other' else 1)\n";
    const std::shared_ptr<kov::proc::Child> other =
        kov::reqserver_testing::PythonChild(script, {server_->boundEndpoint()});
    int status = -1;
    ASSERT_TRUE(other->WaitExit(-1, &status));
    EXPECT_EQ(status, 0) << "another process is served";

    mine.pop_back();
    ASSERT_TRUE(WaitFor([&] { return Counters().connections == 3 || Counters().connections == 2; }));
    ASSERT_TRUE(WaitFor([&] { return Counters().connections == 2; }));
    std::unique_ptr<RawPeer> again = Greeted();
    EXPECT_EQ(Ask(*again, "again"), "re:again");
    EXPECT_EQ(Counters().refused, 1u);
}

// Connection lines describe connections that were: each junk greeting is
// one line, said for the process at the connection's other end, and a
// connection that is gone is never said to have missed its greeting later.
TEST(TransportLines, EachConnectionLineIsSaidOnceForItsConnectionsProcess) {
    kov::ManualClock clock;
    kov::ClockSet(&clock);
    HoldingService service;
    RequestServer server(service, Options());
    ASSERT_EQ(server.prepare("*"), 0);
    const std::string endpoint = server.boundEndpoint();
    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    const int self = static_cast<int>(::getpid());
    const std::string junk = "GET / HTTP/1.0\r\n\r\n";
    constexpr int kJunk = 200;
    // This process told first (by the search thread), through a connection
    // it keeps open until then: the junk connections after it are told as
    // they come.
    RawPeer told(port);
    ASSERT_TRUE(told.Greet());
    for (int step = 0; step < 40; ++step) server.processRequest();
    AwaitSearchOf(told.Fd());
    for (int step = 0; step < 40; ++step) server.processRequest();
    for (int i = 0; i < kJunk; ++i) {
        RawPeer peer(port);
        ASSERT_TRUE(peer.Send(junk));
        ASSERT_TRUE(peer.Ended()) << "the server closed it";
    }
    // A junk sender in a process of its own, which keeps its connection
    // open, a second after the last search of every process (which found this one).
    clock.Advance(1'000'000'000LL);
    const std::string script =
        "import socket, sys, time\n"
        "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
        "s.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n'); time.sleep(600)\n";
    const std::shared_ptr<kov::proc::Child> child = kov::reqserver_testing::PythonChild(script, {std::to_string(port)});
    const std::string closed = "Warning in TestServer::rcvMsg(): connection closed: a peer that does not speak ZMTP\n";
    for (int step = 0; step < 4000 && service.SaidFor(closed).size() < kJunk + 1; ++step) server.processRequest();
    std::vector<int> sources = service.SaidFor(closed);
    ASSERT_EQ(sources.size(), static_cast<std::size_t>(kJunk + 1)) << service.Console();
    EXPECT_EQ(std::count(sources.begin(), sources.end(), self), kJunk);
    EXPECT_EQ(sources.back(), child->Pid()) << "said for the child that sent it";
    EXPECT_EQ(server.counters().dropped, static_cast<std::uint64_t>(kJunk + 1));

    told.Close();
    clock.Advance(60'000'000'000LL);
    for (int step = 0; step < 20; ++step) server.processRequest();
    EXPECT_EQ(service.SaidFor("did not greet").size(), 0u) << "no line for a connection that is gone";
    EXPECT_EQ(server.counters().connections, 0u);
    ::kill(child->Pid(), SIGKILL);
    EXPECT_TRUE(child->WaitExit(-1));
    kov::ClockSet(nullptr);
}

// Connections whose process is not told yet count for their user, who may
// hold more of them than one process may: those beyond are refused at once.
// The search thread tells their process soon after, and its connections
// beyond its own bound are refused then, said for it.
TEST(TransportLines, ConnectionsOfAProcessNotToldYetAreBoundedByTheirUserThenByTheirProcess) {
    kov::ManualClock clock;
    kov::ClockSet(&clock);
    HoldingService service;
    ServerOptions options = Options();
    options.maxConnectionsPerProcess = 2;
    RequestServer server(service, options);
    ASSERT_EQ(server.prepare("*"), 0);
    const std::string endpoint = server.boundEndpoint();
    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    {
        RawPeer first(port);  // a connection of this process, come and gone before the child's
        ASSERT_TRUE(first.Greet());
        ASSERT_TRUE(first.TakeOpening());
    }
    std::string hello;
    for (const unsigned char byte : Greeting() + Ready("DEALER", "")) {
        static const char* const kDigits = "0123456789abcdef";
        hello += kDigits[byte >> 4];
        hello += kDigits[byte & 15];
    }
    const std::string script =
        "import socket, sys, time\n"
        "socks = [socket.create_connection(('127.0.0.1', int(sys.argv[1]))) for _ in range(10)]\n"
        "for s in socks: s.sendall(bytes.fromhex(sys.argv[2]))\n"
        "time.sleep(600)\n";
    const std::shared_ptr<kov::proc::Child> child =
        kov::reqserver_testing::PythonChild(script, {std::to_string(port), hello});
    const std::string byUser = "Warning in TestServer::rcvMsg(): connection refused: uid " + std::to_string(::getuid()) +
                               " has 8 connections of processes not told yet open, the most one user may have\n";
    const std::string byProcess = "Warning in TestServer::rcvMsg(): connection refused: pid " +
                                  std::to_string(child->Pid()) +
                                  " has 2 connections open, the most one process may have\n";
    const auto stepUntil = [&](const std::function<bool()>& done) {
        for (int step = 0; step < 4000 && !done(); ++step) server.processRequest();
        return done();
    };
    // The search thread tells the child soon after its connections came:
    // those beyond its bound are refused then, said for it; those beyond
    // its user's bound before that (at most 2 of 10), said for no process.
    ASSERT_TRUE(stepUntil([&] {
        const RequestServer::Counters counters = server.counters();
        return counters.connections == 2 && counters.refused == 8 &&
               service.SaidFor(byUser).size() + service.SaidFor(byProcess).size() == 8;
    })) << service.Console();
    const std::size_t untold = service.SaidFor(byUser).size();
    EXPECT_LE(untold, 2u);
    EXPECT_EQ(service.SaidFor(byUser), std::vector<int>(untold, -1)) << "said for a peer not told";
    EXPECT_EQ(service.SaidFor(byProcess), std::vector<int>(8 - untold, child->Pid()));
    ::kill(child->Pid(), SIGKILL);
    EXPECT_TRUE(child->WaitExit(-1));
    kov::ClockSet(nullptr);
}

// A clock that runs as the system's does and that the test moves ahead at
// once: every wait the transport asks for is taken as it stands (no short
// slices that look at the deadlines again and again), so a wait longer than
// the next deadline shows.
class JumpingClock : public kov::Clock {
public:
    std::int64_t MonotonicNs() override { return Read(CLOCK_MONOTONIC) + ahead_.load(); }
    std::int64_t RealtimeNs() override { return Read(CLOCK_REALTIME) + ahead_.load(); }
    void SleepNs(std::int64_t ns) override { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }
    bool IsSystem() const override { return true; }
    void Jump(std::int64_t ns) { ahead_ += ns; }

private:
    static std::int64_t Read(clockid_t id) {
        timespec ts{};
        ::clock_gettime(id, &ts);
        return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
    std::atomic<std::int64_t> ahead_{0};
};

// Silent connections are closed when their own greeting time is over: the
// first one's comes while the transport waits, with a newer connection's
// still far off and nothing else to wake it.
TEST(TransportLines, TheFirstSilentConnectionIsClosedWhenItsOwnGreetingTimeIsOver) {
    JumpingClock clock;
    kov::ClockSet(&clock);
    HoldingService service;
    RequestServer server(service, Options());
    ASSERT_EQ(server.prepare("*"), 0);
    const std::string endpoint = server.boundEndpoint();
    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    RawPeer first(port);
    ASSERT_TRUE(WaitFor([&] { return server.counters().connections == 1; }));
    // The first one's time is over a moment after the newest comes (29.8 s before its own).
    clock.Jump(29'800'000'000LL);
    RawPeer newest(port);
    EXPECT_TRUE(first.Ended()) << "closed on time";
    EXPECT_FALSE(newest.Ended(0));
    EXPECT_TRUE(WaitFor([&] { return server.counters().connections == 1; }));
    kov::ClockSet(nullptr);
}

// Equal lines of two processes that come together are two lines, each said
// for its own process.
TEST(TransportLines, EqualLinesOfTwoProcessesAreSaidOnceForEach) {
    kov::ManualClock clock;
    kov::ClockSet(&clock);
    HoldingService service;
    RequestServer server(service, Options());
    ASSERT_EQ(server.prepare("*"), 0);
    const std::string endpoint = server.boundEndpoint();
    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    const int self = static_cast<int>(::getpid());
    RawPeer mine(port);  // silent; its look searches every process: none again for a second
    ASSERT_TRUE(WaitFor([&] { return server.counters().connections == 1; }));
    clock.Advance(1'000'000'000LL);
    const std::string script =
        "import socket, sys, time\n"
        "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
        "time.sleep(600)\n";
    const std::shared_ptr<kov::proc::Child> child = kov::reqserver_testing::PythonChild(script, {std::to_string(port)});
    ASSERT_TRUE(WaitFor([&] { return server.counters().connections == 2; }));
    // Both greeting times are over at once: both connections close before a line is taken.
    clock.Advance(30'000'000'000LL);
    ASSERT_TRUE(WaitFor([&] { return server.counters().connections == 0; }));
    const std::string closed = "Warning in TestServer::rcvMsg(): connection closed: a peer that did not greet within 30000 ms\n";
    // The child's line waits for the search thread's answer that tells its process.
    WaitFor([&] {
        server.processRequest();
        return service.SaidFor(closed).size() >= 2;
    });
    std::vector<int> sources = service.SaidFor(closed);
    std::sort(sources.begin(), sources.end());
    std::vector<int> expected = {self, child->Pid()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sources, expected) << service.Console();
    ::kill(child->Pid(), SIGKILL);
    EXPECT_TRUE(child->WaitExit(-1));
    kov::ClockSet(nullptr);
}

// An envelope of up to 255 bytes before the delimiter goes back before the
// reply; one above it is dropped with its line, unanswered, and the
// connection is served on.
TEST_F(TransportServing, AnEnvelopeOf255BytesIsAnsweredOneAboveIsDropped) {
    Start();
    auto peer = std::make_unique<RawPeer>(port_);
    ASSERT_TRUE(peer->Send(Greeting() + Ready("DEALER", "")));
    ASSERT_TRUE(peer->TakeOpening());
    struct Case {
        std::size_t envelopeBytes;  // its frame's header and id
        bool answered;
    };
    for (const Case& c : {Case{255, true}, Case{256, false}}) {
        const std::string id(c.envelopeBytes - 2, 'i');
        ASSERT_TRUE(peer->Send(Frame(id, true) + Request("enveloped") + Request("plain")));
        std::string frame;
        unsigned char flags = 0;
        if (c.answered) {
            ASSERT_TRUE(peer->NextFrame(frame, flags));
            EXPECT_EQ(frame, id) << "its envelope goes back";
            std::string reply;
            ASSERT_TRUE(peer->NextReply(reply));
            EXPECT_EQ(reply, "re:enveloped");
        }
        std::string reply;
        ASSERT_TRUE(peer->NextReply(reply)) << c.envelopeBytes;
        EXPECT_EQ(reply, "re:plain") << c.envelopeBytes << ": the envelope above the bound is not answered";
    }
    const std::string dropped = "Warning in TestServer::rcvMsg(): request dropped: an envelope above 255 bytes before its delimiter\n";
    EXPECT_EQ(service_.SaidFor(dropped).size(), 1u) << service_.Console();
    EXPECT_EQ(Counters().dropped, 1u);
}

// The greeting, READY (REQ, identity "UPOS1-<pid>-<n>") and requests of a
// Python peer, for the children below.
const char* const kPythonPeer =
    "import os, socket, sys, time\n"
    "def prop(n, v): return bytes([len(n)]) + n + len(v).to_bytes(4, 'big') + v\n"
    "def hello(i, identity=None):\n"
    "    identity = identity or b'UPOS1-%d-%d' % (os.getpid(), i)\n"
    "    body = b'\\x05READY' + prop(b'Socket-Type', b'REQ') + prop(b'Identity', identity)\n"
    "    return b'\\xff' + bytes(8) + b'\\x7f\\x03\\x00NULL' + bytes(48) + bytes([4, len(body)]) + body\n"
    "def request(body): return b'\\x01\\x00\\x00' + bytes([len(body)]) + body\n"
    "def reply_of(s, body, bound=20.0):\n"
    "    s.settimeout(bound); got = b''\n"
    "    while b're:' + body not in got:\n"
    "        piece = s.recv(65536)\n"
    "        if not piece: return False\n"
    "        got += piece\n"
    "    return True\n";

// A connection refused once its greeting tells its process may have sent
// requests with it: each one that came whole is handled and answered, and
// the line says so, then its connection closes.
TEST(TransportLines, AConnectionRefusedOnceItsProcessIsToldHasTheRequestsItSentHandled) {
    kov::ManualClock clock;
    kov::ClockSet(&clock);
    HoldingService service;
    ServerOptions options = Options();
    options.maxConnectionsPerProcess = 2;
    RequestServer server(service, options);
    ASSERT_EQ(server.prepare("*"), 0);
    const std::string endpoint = server.boundEndpoint();
    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    {
        RawPeer first(port);  // a connection of this process, come and gone before the child's
        ASSERT_TRUE(first.Greet());
        ASSERT_TRUE(first.TakeOpening());
    }
    // Its connections are not told when they come nor by their greetings
    // (an identity that names no process): the search thread tells them,
    // and the third is beyond its bound with one request in the line and
    // perhaps one more read.
    const std::string script = std::string(kPythonPeer) +
        "socks = []\n"
        "for i in range(3):\n"
        "    s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
        "    s.sendall(hello(i, b'x') + request(b'ask %d' % i) + (request(b'more') if i == 2 else b''))\n"
        "    socks.append(s)\n"
        "ok = True\n"
        "for i, s in enumerate(socks):\n"
        "    s.settimeout(20.0); got = b''\n"
        "    want = [b're:ask %d' % i] + ([b're:more'] if i == 2 else [])\n"
        "    while not all(w in got for w in want):\n"
        "        piece = s.recv(65536)\n"
        "        if not piece: break\n"
        "        got += piece\n"
        "    ok = ok and b're:ask %d' % i in got\n"
        "while not os.path.exists(sys.argv[2]): time.sleep(0.005)\n"
        "sys.exit(0 if ok else 1)\n";
    // The child keeps its connections, replies or not, until the test has
    // seen the refusal: its process is told whenever the search thread gets
    // to it, and a connection gone by then is refused by nobody.
    char folder[] = "/tmp/refusedtoldXXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string go = std::string(folder) + "/go";
    const std::shared_ptr<kov::proc::Child> child =
        kov::reqserver_testing::PythonChild(script, {std::to_string(port), go});
    const auto go_on = [&] {
        const int made = ::open(go.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (made >= 0) ::close(made);
    };
    const auto cleanUp = [&] {
        ::unlink(go.c_str());
        ::rmdir(folder);
        kov::ClockSet(nullptr);
    };
    const bool allThree = WaitFor([&] {
        const RequestServer::Counters counters = server.counters();
        return counters.connections == 3 && counters.heldBytes >= kov::reqserver::ZmtpPeer::kMessageCost;
    });
    if (!allThree) {
        // The search thread runs on its own time: it may tell the child's
        // process before its third connection comes, which is then refused
        // at once, and what this test is about does not arise.
        const std::string atOnce = "Warning in TestServer::rcvMsg(): connection refused: pid " +
                                   std::to_string(child->Pid()) +
                                   " has 2 connections open, the most one process may have\n";
        for (int step = 0; step < 200 && service.SaidFor(atOnce).empty(); ++step) server.processRequest();
        go_on();
        ::kill(child->Pid(), SIGKILL);
        child->WaitExit(-1);
        const std::vector<int> saidAtOnce = service.SaidFor(atOnce);
        cleanUp();
        ASSERT_EQ(saidAtOnce, std::vector<int>{child->Pid()}) << service.Console();
        GTEST_SKIP() << "the child's process was told before its third connection came";
    }
    // Two searches after its connections were asked for, they are answered.
    kov::reqserver::ProcessSearch& search = kov::reqserver::ProcessSearch::Shared();
    search.AwaitSearches(search.Searches() + 2, 10'000);
    clock.Advance(1'000'000'000LL);
    // Told by the search thread, in whichever order its connections were
    // read: the one beyond the bound has each request read before answered
    // (one, or the third's two), and the line says how many.
    const std::string refused = "Warning in TestServer::rcvMsg(): connection refused: pid " +
                                std::to_string(child->Pid()) + " has 2 connections open, the most one process may have; ";
    const std::string one = refused + "1 request it sent before is handled, then its connection closes\n";
    const std::string two = refused + "2 requests it sent before are handled, then its connection closes\n";
    const auto saidOnce = [&] { return service.SaidFor(one).size() + service.SaidFor(two).size() >= 1; };
    WaitFor([&] {
        server.processRequest();
        return saidOnce() && service.Handled() >= 3;
    });
    go_on();
    int status = -1;
    for (int step = 0; step < 20000 && !child->WaitExit(0, &status); ++step) server.processRequest();
    EXPECT_EQ(status, 0) << service.Console();
    for (int step = 0; step < 5; ++step) server.processRequest();
    std::vector<int> said = service.SaidFor(one);
    const std::vector<int> saidTwo = service.SaidFor(two);
    said.insert(said.end(), saidTwo.begin(), saidTwo.end());
    EXPECT_EQ(said, std::vector<int>{child->Pid()}) << service.Console();
    EXPECT_GE(service.Handled(), saidTwo.empty() ? 3u : 4u) << service.Console();
    cleanUp();
}

// A message larger than what a connection may send ahead is read one at a
// time for each user: the others of that user are read no further
// meanwhile, so what they hold stays bounded; one that does not send the
// rest within its time is closed and the next is read on. Small requests
// are served all along.
TEST(TransportLines, AMessageInFlightCountsForItsUserAndEndsWithItsTime) {
    kov::ManualClock clock;
    kov::ClockSet(&clock);
    HoldingService service;
    ServerOptions options = Options();
    options.aheadBytes = 4096;
    RequestServer server(service, options);
    ASSERT_EQ(server.prepare("*"), 0);
    const std::string endpoint = server.boundEndpoint();
    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    const auto stepUntil = [&](const std::function<bool()>& done) {
        for (int step = 0; step < 4000 && !done(); ++step) server.processRequest();
        return done();
    };
    // A frame of 1 MiB announced, 200 KiB of it sent.
    std::string frame(9, '\0');
    frame[0] = '\x02';
    frame[6] = '\x10';
    const std::string part(200 * 1024, 'p');
    std::vector<std::unique_ptr<RawPeer>> large;
    for (int i = 0; i < 3; ++i) {
        large.push_back(std::make_unique<RawPeer>(port));
        ASSERT_TRUE(large.back()->Greet());
        ASSERT_TRUE(large.back()->TakeOpening());
        ASSERT_TRUE(large.back()->Send(Frame("", true)));
    }
    ASSERT_TRUE(large[0]->Send(frame + part));
    ASSERT_TRUE(stepUntil([&] { return server.counters().heldBytes >= part.size(); }));
    for (int i = 1; i < 3; ++i) {
        const std::string bytes = frame + part;
        ASSERT_GT(::send(large[i]->Fd(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL), 0);
    }
    ASSERT_TRUE(stepUntil([&] { return server.counters().readingStopped == 2; })) << "the others wait their turn";
    constexpr std::uint64_t kWaiterBound = 2 * 4096 + 65536 + 4096;
    EXPECT_LE(server.counters().heldBytes, part.size() + 2 * kWaiterBound);

    RawPeer small(port);
    ASSERT_TRUE(small.Greet());
    ASSERT_TRUE(small.TakeOpening());
    ASSERT_TRUE(small.Send(Request("small")));
    std::string reply;
    ASSERT_TRUE(stepUntil([&] { return service.Handled() == 1; }));
    ASSERT_TRUE(small.NextReply(reply));
    EXPECT_EQ(reply, "re:small");

    clock.Advance(29'999'000'000LL);
    for (int step = 0; step < 5; ++step) server.processRequest();
    EXPECT_EQ(server.counters().connections, 4u) << "within its time";
    clock.Advance(1'000'000LL);
    const std::string closed = "Warning in TestServer::rcvMsg(): connection closed: a peer that did not send the rest "
                               "of a message of more than 8192 bytes within 30000 ms\n";
    ASSERT_TRUE(stepUntil([&] { return service.SaidFor(closed).size() == 1; })) << service.Console();
    EXPECT_TRUE(large[0]->Ended());
    ASSERT_TRUE(stepUntil([&] { return server.counters().readingStopped == 1; })) << "the next is read on";
    kov::ClockSet(nullptr);
}

// A process that has no descriptor left refuses a connection at once (a
// reserve descriptor is given up for it) and says so once for each, instead
// of leaving it to wait and waking for it again and again; its own
// connections are served on. Run in a process of its own, whose descriptors
// it takes.
void OutOfDescriptors() {
    // The descriptors taken go back before the process exits: the
    // sanitizers' checks at exit need descriptors of their own.
    std::vector<int> taken;
    const auto leave = [&taken](int code) {
        for (const int fd : taken) ::close(fd);
        std::exit(code);
    };
    HoldingService service;
    RequestServer server(service, Options());
    if (server.prepare("*") != 0) leave(2);
    const std::string endpoint = server.boundEndpoint();
    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    RawPeer application(port);
    if (!application.Greet() || !application.TakeOpening()) leave(3);
    // This process told (by the search thread, then the transport's look at
    // its answer, before a reply it sends later): neither opens a descriptor
    // now.
    AwaitSearchOf(application.Fd());
    if (!application.Send(Request("first"))) leave(3);
    for (int step = 0; step < 400 && service.Handled() == 0; ++step) server.processRequest();
    std::string first;
    if (!application.NextReply(first)) leave(3);
    rlimit limit{256, 256};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) leave(4);
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) taken.push_back(fd);
    const std::string refused = "connection refused: no descriptor left (Too many open files)\n";
    // One descriptor is free: each connection made takes it, and gives it
    // back as it ends, so the server has none to accept it with.
    ::close(taken.back());
    taken.pop_back();
    for (int round = 1; round <= 3; ++round) {
        RawPeer late(port);
        if (late.Fd() < 0) leave(5);
        if (!late.Ended()) leave(6);
        for (int step = 0; step < 400 && service.SaidFor(refused).size() < static_cast<std::size_t>(round); ++step) {
            server.processRequest();
        }
        if (service.SaidFor(refused).size() != static_cast<std::size_t>(round)) leave(7);
    }
    // The application asks on: its request is taken and answered.
    if (!application.Send(Request("still"))) leave(8);
    for (int step = 0; step < 400 && service.Handled() == 1; ++step) server.processRequest();
    std::string reply;
    if (!application.NextReply(reply) || reply != "re:still") leave(9);
    for (int step = 0; step < 5; ++step) server.processRequest();
    if (service.SaidFor(refused).size() != 3u) leave(10);  // one line for each refused connection
    leave(0);
}

// Under a low descriptor limit the processes that hold their bound of idle
// connections leave room for a new application and for a reconnect of one
// of their own. Run in a process of its own, whose limit it lowers.
void IdleProcessesAtALowLimit() {
    rlimit limit{256, 256};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    rlimit low{256, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) std::exit(2);
    HoldingService service;
    RequestServer server(service, Options());
    if (server.prepare("*") != 0) std::exit(3);
    const std::string endpoint = server.boundEndpoint();
    const std::string port = endpoint.substr(endpoint.rfind(':') + 1);
    const std::string idle = std::string(kPythonPeer) +
        "socks = [socket.create_connection(('127.0.0.1', int(sys.argv[1]))) for _ in range(64)]\n"
        "for i, s in enumerate(socks): s.sendall(hello(i))\n"
        "print('up', flush=True); time.sleep(600)\n";
    std::vector<std::shared_ptr<kov::proc::Child>> holders;
    for (int i = 0; i < 3; ++i) holders.push_back(kov::reqserver_testing::PythonChild(idle, {port}));
    // Each connection is open or refused, and each open one told (its
    // greeting names its process): then the three hold their bounds.
    const auto settled = [&] {
        const RequestServer::Counters counters = server.counters();
        return counters.connections + counters.refused == 3 * 64 && counters.connections <= 3 * 16;
    };
    for (int step = 0; step < 4000 && !settled(); ++step) server.processRequest();
    if (!settled()) std::exit(4);
    // A new application, then one that reconnects.
    const std::string asks = std::string(kPythonPeer) +
        "for i in range(2):\n"
        "    s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
        "    s.sendall(hello(i) + request(b'asked %d' % i))\n"
        "    if not reply_of(s, b'asked %d' % i): sys.exit(1)\n"
        "    s.close()\n";
    const std::shared_ptr<kov::proc::Child> application = kov::reqserver_testing::PythonChild(asks, {port});
    int status = -1;
    for (int step = 0; step < 20000 && !application->WaitExit(0, &status); ++step) server.processRequest();
    for (const auto& holder : holders) ::kill(holder->Pid(), SIGKILL);
    for (const auto& holder : holders) holder->WaitExit(-1);
    std::exit(status == 0 ? 0 : 5);
}

// The connections a service takes stop at its cap, exactly: under a limit
// of 64 descriptors it keeps 32 of them for its files, so 8 processes at
// their share of 4 connections fill it, and the next connection is refused
// at once with its line. Run in a process of its own, whose limit it lowers
// while the server is made.
void AtTheCapOfConnections() {
    kov::ManualClock clock;
    kov::ClockSet(&clock);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) std::exit(2);
    const rlimit low{64, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) std::exit(3);
    HoldingService service;
    auto made = std::make_unique<RequestServer>(service, Options());
    RequestServer& server = *made;
    if (server.prepare("*") != 0) std::exit(4);
    // The cap is the server's from the limit it was made under; the test's
    // own processes and sockets need more.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::exit(5);
    const std::string endpoint = server.boundEndpoint();
    const std::string port = endpoint.substr(endpoint.rfind(':') + 1);
    const std::string script =
        "import socket, sys, time\n"
        "socks = [socket.create_connection(('127.0.0.1', int(sys.argv[1]))) for _ in range(4)]\n"
        "time.sleep(600)\n";
    std::vector<std::shared_ptr<kov::proc::Child>> holders;
    const auto end = [&](int code) {
        for (const auto& holder : holders) ::kill(holder->Pid(), SIGKILL);
        for (const auto& holder : holders) holder->WaitExit(-1);
        made.reset();  // before the process ends: its thread reads the clock
        std::exit(code);
    };
    for (std::uint64_t k = 1; k <= 8; ++k) {
        // A second after the last search of every process: its connections are told as they come.
        clock.Advance(1'000'000'000LL);
        holders.push_back(kov::reqserver_testing::PythonChild(script, {port}));
        if (!WaitFor([&] { return server.counters().connections == 4 * k; })) end(6);
    }
    RawPeer beyond(std::stoi(port));
    if (!beyond.Ended()) end(7);
    const std::string line = "Warning in TestServer::rcvMsg(): connection refused: 32 connections open, the most the "
                             "service takes\n";
    for (int step = 0; step < 400 && service.SaidFor(line).empty(); ++step) server.processRequest();
    if (service.SaidFor(line).size() != 1u || server.counters().connections != 32u) end(8);
    end(0);
}

TEST(TransportDescriptors, ConnectionsStopExactlyAtTheCapOfTheService) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(AtTheCapOfConnections(), ::testing::ExitedWithCode(0), "");
}

TEST(TransportDescriptors, IdleProcessesAtALowLimitLeaveRoomForANewApplication) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(IdleProcessesAtALowLimit(), ::testing::ExitedWithCode(0), "");
}

TEST(TransportDescriptors, AProcessOutOfDescriptorsRefusesAConnectionAtOnceAndServesOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(OutOfDescriptors(), ::testing::ExitedWithCode(0), "");
}

}  // namespace transport_test
