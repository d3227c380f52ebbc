// The server's transport under peers the test drives byte by byte (raw TCP):
// what a connection that sends without reading may hold, PINGs and
// greetings answered while a request is handled, replies left unsent said
// lost for their connection's process, a connection's record for
// exactly its life, the greeting's time-out that closes only silent
// connections, the bound of one process's connections, lines said for each
// connection's process, and a process out of descriptors.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
#include "platform/reqserver/request_server.h"
#include "platform/reqserver/service_log.h"
#include "platform/reqserver/testing/processes.h"
#include "platform/reqserver/tests/zmtp_wire.h"

namespace transport_test {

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

// Replies "re:" + body; a body "hold" waits in the handler until Release().
class HoldingService : public kov::reqserver::RequestService {
public:
    HandlerResult handle(std::string_view body) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++handled_;
        closedAtStart.push_back(server != nullptr && server->requestPeer().closed);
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
    ASSERT_TRUE(newcomer.TakeOpening()) << "a new connection is greeted while the request is handled";
    ASSERT_TRUE(newcomer.Greet());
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
        ASSERT_TRUE(watcher->Send(Ping("seen")));
        std::string pong;
        unsigned char flags = 0;
        ASSERT_TRUE(watcher->NextFrame(pong, flags));
        EXPECT_EQ(Counters().connections, 3u) << "the descriptors stay while their requests wait";
        service_.Release();
    }
    ASSERT_TRUE(WaitFor([&] { return Counters().connections == 0; })) << "no record outlives its connection";
    ASSERT_TRUE(WaitFor([&] { return Counters().sendFailures == 2; }));
    const std::vector<bool> closed = service_.ClosedAtStart();
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_FALSE(closed[0]) << "it left while its request was handled";
    EXPECT_TRUE(closed[1]) << "it left while its request waited: the peer says so";
    const std::string line = "Error in TestServer::sndMsg(): 1 reply for pid " + std::to_string(self) +
                             " not sent: its connection closed\n";
    EXPECT_EQ(service_.SaidFor(line), (std::vector<int>{self, self})) << service_.Console();
    EXPECT_EQ(Counters().replies, 0u);

    for (int round = 0; round < 50; ++round) {
        std::unique_ptr<RawPeer> peer = Greeted();
        ASSERT_EQ(Ask(*peer, std::to_string(round)), "re:" + std::to_string(round));
    }
    EXPECT_TRUE(WaitFor([&] { return Counters().connections == 0; }));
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
    const std::string closed = "Warning in TestServer::rcvMsg(): connection closed: a peer that does not speak ZMTP 3\n";
    for (int step = 0; step < 4000 && service.SaidFor(closed).size() < kJunk + 1; ++step) server.processRequest();
    std::vector<int> sources = service.SaidFor(closed);
    ASSERT_EQ(sources.size(), static_cast<std::size_t>(kJunk + 1)) << service.Console();
    EXPECT_EQ(std::count(sources.begin(), sources.end(), self), kJunk);
    EXPECT_EQ(sources.back(), child->Pid()) << "said for the child that sent it";
    EXPECT_EQ(server.counters().dropped, static_cast<std::uint64_t>(kJunk + 1));

    clock.Advance(60'000'000'000LL);
    for (int step = 0; step < 20; ++step) server.processRequest();
    EXPECT_EQ(service.SaidFor("did not greet").size(), 0u) << "no line for a connection that is gone";
    EXPECT_EQ(server.counters().connections, 0u);
    ::kill(child->Pid(), SIGKILL);
    EXPECT_TRUE(child->WaitExit(-1));
    kov::ClockSet(nullptr);
}

// Connections whose process is not told yet (a process that came after the
// last search of every process) count for their user, who may hold more of
// them than one process may: those beyond are refused at once. A later
// search (whatever connection made it) tells their process, and its
// connections beyond its own bound are refused then, said for it.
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
        RawPeer first(port);  // its look searches every process: none again for a second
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
    const auto stepUntil = [&](const std::function<bool()>& done) {
        for (int step = 0; step < 400 && !done(); ++step) server.processRequest();
        return done();
    };
    ASSERT_TRUE(stepUntil([&] { return service.SaidFor(byUser).size() == 2 && server.counters().connections == 8; }))
        << service.Console();
    EXPECT_EQ(service.SaidFor(byUser), (std::vector<int>{-1, -1})) << "said for a peer not told";

    // Two more processes connect, each just after a look at the pending
    // connections (every kRescanMs) and as a search of every process is
    // allowed again (every kSearchEveryMs): the searches their connections
    // make look for the child's too, and the looks between them make none.
    const std::string idle =
        "import socket, sys, time\n"
        "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
        "s.sendall(bytes.fromhex(sys.argv[2])); time.sleep(600)\n";
    const auto lookedAt = [&](std::int64_t advanceMs) {
        clock.Advance(advanceMs * 1'000'000LL);
        for (int step = 0; step < 3; ++step) server.processRequest();  // the transport's timers run meanwhile
    };
    std::vector<std::shared_ptr<kov::proc::Child>> later;
    for (std::uint64_t round = 1; round <= 2; ++round) {
        lookedAt(950);
        clock.Advance(60'000'000LL);
        later.push_back(kov::reqserver_testing::PythonChild(idle, {std::to_string(port), hello}));
        ASSERT_TRUE(stepUntil([&] {
            const RequestServer::Counters counters = server.counters();
            return counters.connections + counters.refused == 10 + round;
        })) << service.Console();
    }
    lookedAt(50);
    lookedAt(1000);
    const std::string byProcess = "Warning in TestServer::rcvMsg(): connection refused: pid " +
                                  std::to_string(child->Pid()) +
                                  " has 2 connections open, the most one process may have\n";
    ASSERT_TRUE(stepUntil([&] { return service.SaidFor(byProcess).size() == 6; })) << service.Console();
    EXPECT_EQ(service.SaidFor(byProcess), std::vector<int>(6, child->Pid()));
    EXPECT_TRUE(stepUntil([&] { return server.counters().connections == 4; }));
    EXPECT_EQ(server.counters().refused, 8u);
    for (const auto& process : later) ::kill(process->Pid(), SIGKILL);
    ::kill(child->Pid(), SIGKILL);
    for (const auto& process : later) EXPECT_TRUE(process->WaitExit(-1));
    EXPECT_TRUE(child->WaitExit(-1));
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
    for (int step = 0; step < 400 && service.Handled() == 0; ++step) server.processRequest();
    std::string reply;
    if (!application.NextReply(reply) || reply != "re:still") leave(9);
    for (int step = 0; step < 5; ++step) server.processRequest();
    if (service.SaidFor(refused).size() != 3u) leave(10);  // one line for each refused connection
    leave(0);
}

TEST(TransportDescriptors, AProcessOutOfDescriptorsRefusesAConnectionAtOnceAndServesOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(OutOfDescriptors(), ::testing::ExitedWithCode(0), "");
}

}  // namespace transport_test
