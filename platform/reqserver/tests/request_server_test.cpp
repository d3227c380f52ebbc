// The server core against real ZeroMQ peers on loopback: good REQ clients,
// hostile peers that send one malformed envelope and vanish, several body
// frames, oversized frames, a throwing handler and bind failures.
#include "platform/reqserver/request_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include "platform/clock/clock.h"
#include "platform/proc/proc.h"
#include "platform/reqserver/peer_index.h"
#include "platform/reqserver/service_log.h"
#include "platform/reqserver/testing/processes.h"
#include "platform/reqserver/testing/zmq_test_client.h"
#include "platform/reqserver/tests/zmtp_wire.h"

namespace {

using kov::reqserver::HandlerResult;
using kov::reqserver::RequestServer;
using kov::reqserver::RequestService;
using kov::reqserver::ServerOptions;
using kov::reqserver::StepResult;

// Safety bound of the waits below; a passing run never reaches it.
constexpr auto kWaitBound = std::chrono::seconds(10);
constexpr int kReceiveTimeoutMs = 10000;

// Replies "echo:" + body; "stop" ends the loop; "throw" throws.
class EchoService : public RequestService {
public:
    HandlerResult handle(std::string_view body) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handledBy.push_back(kov::reqserver::ServiceLog::Source());
        }
        if (body == "throw") throw std::runtime_error("handler failed");
        HandlerResult result;
        result.reply = "echo:" + std::string(body);
        result.stop = body == "stop";
        return result;
    }
    std::string extraFramesReply() override { return "illegal:frames"; }
    bool oversizedReply(std::string_view why, std::string& reply) override {
        reply = "refused:" + std::string(why);
        return true;
    }
    bool failureReply(std::string_view what, std::string& reply) override {
        if (!answerFailures) return false;
        reply = "failure:" + std::string(what);
        return true;
    }
    void pollStep(StepResult result) override {
        std::lock_guard<std::mutex> lock(mutex_);
        steps.push_back(result);
    }
    void dropped(std::string_view reason) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reasons.emplace_back(reason);
        changed_.notify_all();
    }
    void console(std::string_view text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        consoleText += text;
        saidBy.emplace_back(kov::reqserver::ServiceLog::Source(), std::string(text));
    }
    // Waits until count drops were reported (bounded).
    bool waitForDrops(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kWaitBound, [&] { return reasons.size() >= count; });
    }
    std::string consoleCopy() {
        std::lock_guard<std::mutex> lock(mutex_);
        return consoleText;
    }
    std::vector<std::string> reasonsCopy() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reasons;
    }

    bool answerFailures = true;
    std::vector<StepResult> steps;
    std::vector<std::string> reasons;
    std::string consoleText;
    std::vector<std::pair<int, std::string>> saidBy;  // each console line with the source it was said for
    std::vector<int> handledBy;                        // the source of each request handled

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

ServerOptions TestOptions() {
    ServerOptions options;
    options.className = "TestServer";
    options.endpointPrefix = "tcp://127.0.0.1:";
    return options;
}

// A server bound to a free port, serving on its own thread until the fixture ends.
class ReqServerRunning : public ::testing::Test {
protected:
    void SetUp() override {}
    void Start(ServerOptions options = TestOptions()) {
        server_ = std::make_unique<RequestServer>(service_, std::move(options));
        ASSERT_EQ(server_->prepare("*"), 0) << service_.consoleCopy();
        endpoint_ = server_->boundEndpoint();
        port_ = std::stoi(endpoint_.substr(endpoint_.rfind(':') + 1));
        thread_ = std::thread([this] { serveResult_ = server_->serve(); });
    }
    void TearDown() override {
        if (thread_.joinable()) {
            server_->requestStop();
            thread_.join();
        }
        server_.reset();
    }

    zmq::socket_t Req() {
        zmq::socket_t socket(context_, zmq::socket_type::req);
        socket.set(zmq::sockopt::linger, 0);
        socket.set(zmq::sockopt::rcvtimeo, kReceiveTimeoutMs);
        socket.connect(endpoint_);
        return socket;
    }
    // One request on its own REQ socket; the reply text ("" when none came).
    std::string Ask(const std::string& body) {
        zmq::socket_t socket = Req();
        socket.send(zmq::buffer(body), zmq::send_flags::none);
        zmq::message_t reply;
        if (!socket.recv(reply, zmq::recv_flags::none)) return std::string();
        return reply.to_string();
    }

    EchoService service_;
    std::unique_ptr<RequestServer> server_;
    std::thread thread_;
    int serveResult_ = -1;
    std::string endpoint_;
    int port_ = 0;
    zmq::context_t context_{1};
};

TEST_F(ReqServerRunning, ReqClientsGetTheirOwnRepliesAsFromRep) {
    Start();
    EXPECT_EQ(Ask("hello"), "echo:hello");
    EXPECT_EQ(Ask(""), "echo:");  // an empty body is one (empty) body frame
    // A DEALER speaking REQ's envelope sees exactly [""] [reply].
    zmq::socket_t dealer(context_, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.set(zmq::sockopt::rcvtimeo, kReceiveTimeoutMs);
    dealer.connect(endpoint_);
    dealer.send(zmq::message_t(), zmq::send_flags::sndmore);
    dealer.send(zmq::buffer(std::string("x")), zmq::send_flags::none);
    zmq::message_t delimiter;
    zmq::message_t body;
    ASSERT_TRUE(dealer.recv(delimiter, zmq::recv_flags::none));
    EXPECT_EQ(delimiter.size(), 0u);
    ASSERT_TRUE(delimiter.more());
    ASSERT_TRUE(dealer.recv(body, zmq::recv_flags::none));
    EXPECT_EQ(body.to_string(), "echo:x");
    EXPECT_FALSE(body.more());
    const std::string console = service_.consoleCopy();
    EXPECT_NE(console.find("TestServer::startServer(): Context created.\n"), std::string::npos);
    EXPECT_NE(console.find("TestServer::lazyConnect() connection string: tcp://127.0.0.1:*\n"), std::string::npos);
    EXPECT_NE(console.find("TestServer::lazyConnect() context/socket 1/1\n"), std::string::npos);
}

// Sends the frames through a raw ZMTP/1.0 connection (identity first) and closes it.
void SendRawZmtp10(int port, const std::string& identity, const std::vector<std::string>& frames) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string wire;
    auto frame = [&wire](const std::string& body, bool more) {
        wire += static_cast<char>(body.size() + 1);  // length counts the flags byte
        wire += static_cast<char>(more ? 1 : 0);
        wire += body;
    };
    frame(identity, false);
    for (std::size_t i = 0; i < frames.size(); ++i) frame(frames[i], i + 1 < frames.size());
    ASSERT_EQ(::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
    ::close(fd);
}

struct HostilePeer {
    const char* name;
    const char* reason;
    std::function<void(zmq::context_t&, const std::string& endpoint, int port, int round)> send;
};

// Sends frames on a DEALER and closes it at once.
void SendDealer(zmq::context_t& context, const std::string& endpoint, const std::vector<std::string>& frames) {
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 1000);  // the frames must leave before the close
    dealer.connect(endpoint);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        dealer.send(zmq::buffer(frames[i]),
                    i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
}

TEST_F(ReqServerRunning, HostilePeersNeverCostAnotherClientItsReply) {
    Start();
    const std::vector<HostilePeer> peers = {
        {"DEALER, one frame without delimiter", "no empty delimiter frame",
         [](zmq::context_t& c, const std::string& e, int, int) { SendDealer(c, e, {"b"}); }},
        {"DEALER, two frames without delimiter", "no empty delimiter frame",
         [](zmq::context_t& c, const std::string& e, int, int) { SendDealer(c, e, {"a", "b"}); }},
        {"DEALER, a lone delimiter", "no body frame",
         [](zmq::context_t& c, const std::string& e, int, int) { SendDealer(c, e, {""}); }},
        {"raw ZMTP/1.0, identity then a (more), b", "no empty delimiter frame",
         [](zmq::context_t&, const std::string&, int port, int round) {
             SendRawZmtp10(port, "hostile" + std::to_string(round), {"a", "b"});
         }},
        {"raw ZMTP/1.0, anonymous, one frame", "no empty delimiter frame",
         [](zmq::context_t&, const std::string&, int port, int) { SendRawZmtp10(port, "", {"x"}); }},
    };
    std::size_t expectedDrops = 0;
    for (const HostilePeer& peer : peers) {
        for (int round = 0; round < 20; ++round) {
            peer.send(context_, endpoint_, port_, round);
            ++expectedDrops;
            const std::string body = std::string(peer.name) + " #" + std::to_string(round);
            ASSERT_EQ(Ask(body), "echo:" + body) << peer.name << " round " << round;
        }
        ASSERT_TRUE(service_.waitForDrops(expectedDrops)) << peer.name;
        const std::vector<std::string> reasons = service_.reasonsCopy();
        EXPECT_EQ(reasons.back(), peer.reason) << peer.name;
    }
    const auto counters = server_->counters();
    EXPECT_EQ(counters.dropped, expectedDrops);
    EXPECT_EQ(counters.requests, counters.replies);
    EXPECT_NE(service_.consoleCopy().find("Warning in TestServer::rcvMsg(): request dropped: no body frame\n"),
              std::string::npos);
}

TEST_F(ReqServerRunning, SeveralBodyFramesGetTheExtraFramesReplyAndRunNothing) {
    Start();
    zmq::socket_t req = Req();
    req.send(zmq::buffer(std::string("stop")), zmq::send_flags::sndmore);  // must not stop the loop
    req.send(zmq::buffer(std::string("second")), zmq::send_flags::none);
    zmq::message_t reply;
    ASSERT_TRUE(req.recv(reply, zmq::recv_flags::none));
    EXPECT_EQ(reply.to_string(), "illegal:frames");
    EXPECT_EQ(Ask("after"), "echo:after");
    EXPECT_EQ(server_->counters().extraFrames, 1u);
}

TEST_F(ReqServerRunning, AThrowingHandlerGetsTheFailureReplyOrNone) {
    Start();
    EXPECT_EQ(Ask("throw"), "failure:handler failed");
    EXPECT_NE(service_.consoleCopy().find("Error in TestServer::handle(): handler failed\n"), std::string::npos);
    EXPECT_EQ(Ask("next"), "echo:next");
}

// A request above the bound is refused with the service's reply, its bytes
// skipped as they come; its connection is served on, and so is another.
TEST_F(ReqServerRunning, AnOversizedRequestIsRefusedAndItsConnectionServedOn) {
    ServerOptions options = TestOptions();
    options.maxMessageBytes = 1024;
    Start(options);
    zmq::socket_t big = Req();
    for (const std::size_t size : {std::size_t{1025}, std::size_t{300000}}) {
        big.send(zmq::buffer(std::string(size, 'x')), zmq::send_flags::none);
        zmq::message_t reply;
        ASSERT_TRUE(big.recv(reply, zmq::recv_flags::none)) << size;
        EXPECT_EQ(reply.to_string(), "refused:a frame of " + std::to_string(size) +
                                         " bytes, more than the largest accepted (1024 bytes)");
        big.send(zmq::buffer(std::string("after")), zmq::send_flags::none);
        ASSERT_TRUE(big.recv(reply, zmq::recv_flags::none));
        EXPECT_EQ(reply.to_string(), "echo:after") << "the same connection is served on";
    }
    EXPECT_EQ(Ask(std::string(1024, 'y')), "echo:" + std::string(1024, 'y')) << "one of the bound is taken";
    EXPECT_EQ(server_->counters().oversized, 2u);
    EXPECT_EQ(server_->counters().requests, 3u);
    EXPECT_NE(service_.consoleCopy().find("Warning in TestServer::rcvMsg(): request refused: a frame of 300000 bytes, "
                                          "more than the largest accepted (1024 bytes)\n"),
              std::string::npos);
}

// A connection's replies are its own, whatever identity another connection
// gives itself: sockets of one identity, made while the others live, each get
// the replies of their own requests; one that closes and comes back with its
// identity is answered at once.
TEST_F(ReqServerRunning, ALiveConnectionKeepsItsRepliesWhoeverTakesItsIdentity) {
    Start();
    auto withIdentity = [this](const std::string& identity) {
        return kov::reqserver_testing::ClientAt(context_, endpoint_, kReceiveTimeoutMs, identity);
    };
    auto ask = [](zmq::socket_t& socket, const std::string& body) {
        socket.send(zmq::buffer(body), zmq::send_flags::none);
        zmq::message_t reply;
        return socket.recv(reply, zmq::recv_flags::none) ? reply.to_string() : std::string("(none)");
    };
    zmq::socket_t victim = withIdentity("UPOS1-4711-1");
    EXPECT_EQ(ask(victim, "v1"), "echo:v1");
    std::vector<zmq::socket_t> intruders;
    for (int round = 0; round < 3; ++round) {
        intruders.push_back(withIdentity("UPOS1-4711-1"));
        EXPECT_EQ(ask(intruders.back(), "i" + std::to_string(round)), "echo:i" + std::to_string(round));
        EXPECT_EQ(ask(victim, "v" + std::to_string(round)), "echo:v" + std::to_string(round)) << round;
    }
    // Both sides ask at once: each reply goes to its own socket.
    victim.send(zmq::buffer(std::string("vx")), zmq::send_flags::none);
    intruders[0].send(zmq::buffer(std::string("ix")), zmq::send_flags::none);
    zmq::message_t reply;
    ASSERT_TRUE(intruders[0].recv(reply, zmq::recv_flags::none));
    EXPECT_EQ(reply.to_string(), "echo:ix");
    ASSERT_TRUE(victim.recv(reply, zmq::recv_flags::none));
    EXPECT_EQ(reply.to_string(), "echo:vx");
    for (int round = 0; round < 30; ++round) {
        victim.close();
        victim = withIdentity("UPOS1-4711-1");
        ASSERT_EQ(ask(victim, "back"), "echo:back") << "round " << round;
    }
}

TEST_F(ReqServerRunning, ManyClientsEachGetTheirOwnReply) {
    Start();
    constexpr int kClients = 8;
    constexpr int kRequests = 200;
    std::vector<std::thread> clients;
    std::vector<int> wrong(kClients, 0);
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            zmq::socket_t req = Req();
            for (int i = 0; i < kRequests; ++i) {
                const std::string body = std::to_string(c) + "/" + std::to_string(i);
                req.send(zmq::buffer(body), zmq::send_flags::none);
                zmq::message_t reply;
                if (!req.recv(reply, zmq::recv_flags::none) || reply.to_string() != "echo:" + body) {
                    ++wrong[c];
                    return;
                }
            }
        });
    }
    for (int round = 0; round < 20; ++round) SendDealer(context_, endpoint_, {"junk"});
    for (std::thread& t : clients) t.join();
    for (int c = 0; c < kClients; ++c) EXPECT_EQ(wrong[c], 0) << "client " << c;
    EXPECT_EQ(server_->counters().requests, static_cast<std::uint64_t>(kClients * kRequests));
}

TEST_F(ReqServerRunning, AHandlerStopEndsTheLoopAfterItsReply) {
    Start();
    EXPECT_EQ(Ask("stop"), "echo:stop");
    thread_.join();
    EXPECT_EQ(serveResult_, 0);
}

// A child process that sends one envelope without a delimiter from a DEALER
// socket (with the identity "UPOS1-<its pid>-1" when identity is set) and
// lives until its standard input closes.
std::shared_ptr<kov::proc::Child> JunkSender(const std::string& endpoint, bool identity) {
    const std::string script =
        "import os, sys, time, zmq\n"
        "s = zmq.Context().socket(zmq.DEALER)\n"
        "if sys.argv[2] == 'identity': s.setsockopt(zmq.IDENTITY, ('UPOS1-%d-1' % os.getpid()).encode())\n"
        "s.connect(sys.argv[1]); s.send(b'junk'); time.sleep(600)\n";
    return kov::reqserver_testing::PythonChild(script, {endpoint, identity ? "identity" : "none"});
}

// A client in a process of its own without an identity that asks twice on
// one connection and sleeps until killed.
std::shared_ptr<kov::proc::Child> AsksTwice(const std::string& endpoint) {
    const std::string script =
        "import sys, time, zmq\n"
        "s = zmq.Context().socket(zmq.REQ); s.connect(sys.argv[1])\n"
        "for body in (b'first', b'second'): s.send(body); s.recv()\n"
        "time.sleep(600)\n";
    return kov::reqserver_testing::PythonChild(script, {endpoint});
}

// What the server says for a request (its refusal lines, the handler's
// lines) is said for the process that sent it, so that a service log counts
// a flooding process's repeats apart from everyone else's: this process's
// sockets, a child named by its identity, one found by a search; a second
// process without an identity is told by the search thread: at its first
// request when that has answered (its line waits for no search), at its next
// a second later. Between requests the lines are the service's own.
TEST(ReqServerLines, EachLineIsSaidForTheProcessOfItsRequest) {
    using kov::reqserver::ServiceLog;
    kov::ManualClock clock;
    kov::ClockSet(&clock);
    EchoService service;
    RequestServer server(service, TestOptions());
    ASSERT_EQ(server.prepare("*"), 0);
    zmq::context_t context(1);
    std::uint64_t drops = 0;
    // Steps until one more drop; the source its line was said for.
    auto nextDrop = [&]() {
        ++drops;
        for (int step = 0; step < 2000 && server.counters().dropped < drops; ++step) server.processRequest();
        EXPECT_EQ(server.counters().dropped, drops);
        EXPECT_EQ(ServiceLog::Source(), ServiceLog::kServiceSource) << "between requests";
        return service.saidBy.back().first;
    };
    const int self = static_cast<int>(getpid());
    {
        // This process told first, by the search thread, through a
        // connection kept open until then and answered after (so the
        // transport has taken the answer): its sockets after it are told
        // as they come.
        const std::string bound = server.boundEndpoint();
        kov::reqserver_testing::RawPeer told(std::stoi(bound.substr(bound.rfind(':') + 1)));
        ASSERT_TRUE(told.Greet());
        ASSERT_TRUE(told.TakeOpening());
        struct stat socket {};
        ASSERT_EQ(::fstat(told.Fd(), &socket), 0);
        kov::reqserver::ProcessSearch::Shared().Await(socket.st_ino, 10'000);
        ASSERT_TRUE(told.Send(kov::reqserver_testing::Request("told")));
        for (int step = 0; step < 2000 && service.handledBy.empty(); ++step) server.processRequest();
        std::string reply;
        ASSERT_TRUE(told.NextReply(reply));
        service.handledBy.clear();
    }
    std::vector<zmq::socket_t> own;  // kept open: a closed one has no holder to find
    for (int socket = 0; socket < 3; ++socket) {
        own.emplace_back(context, zmq::socket_type::dealer);
        own.back().set(zmq::sockopt::linger, 0);
        own.back().connect(server.boundEndpoint());
        own.back().send(zmq::buffer(std::string("junk")), zmq::send_flags::none);
        EXPECT_EQ(nextDrop(), self) << "a new socket of this process, " << socket;
    }
    std::shared_ptr<kov::proc::Child> named = JunkSender(server.boundEndpoint(), true);
    EXPECT_EQ(nextDrop(), named->Pid()) << "named by its identity";
    // Steps until one more request was handled; the source of its lines.
    auto nextHandled = [&]() {
        const std::size_t before = service.handledBy.size();
        for (int step = 0; step < 2000 && service.handledBy.size() == before; ++step) server.processRequest();
        EXPECT_GT(service.handledBy.size(), before);
        return service.handledBy.empty() ? 0 : service.handledBy.back();
    };
    // Two searches after a socket was asked for, it is answered.
    kov::reqserver::ProcessSearch& search = kov::reqserver::ProcessSearch::Shared();
    const auto searchedAfterNow = [&search] { search.AwaitSearches(search.Searches() + 2, 10'000); };
    std::shared_ptr<kov::proc::Child> untold = AsksTwice(server.boundEndpoint());
    const int first = nextHandled();
    EXPECT_TRUE(first == ServiceLog::kUnknownSource || first == untold->Pid())
        << first << ": its first request told only once the search thread has answered";
    searchedAfterNow();
    clock.Advance(1'000'000'000);
    EXPECT_EQ(nextHandled(), untold->Pid()) << "its next request a second later";
    clock.Advance(1'000'000'000);
    const std::uint64_t connections = server.counters().connections;
    std::shared_ptr<kov::proc::Child> searched = JunkSender(server.boundEndpoint(), false);
    for (int look = 0; look < 1'000'000 && server.counters().connections == connections; ++look) {
        std::this_thread::yield();  // until the transport has taken its connection
    }
    searchedAfterNow();
    EXPECT_EQ(nextDrop(), searched->Pid()) << "found by a search";

    zmq::socket_t req(context, zmq::socket_type::req);
    req.set(zmq::sockopt::linger, 0);
    req.connect(server.boundEndpoint());
    req.send(zmq::buffer(std::string("hello")), zmq::send_flags::none);
    EXPECT_EQ(nextHandled(), self) << "the handler's lines are its sender's";
    kov::ClockSet(nullptr);
    for (const auto& child : {named, untold, searched}) {
        ::kill(child->Pid(), SIGKILL);
        EXPECT_TRUE(child->WaitExit(-1));
    }
}

// A connection that never sends its greeting is closed once its bound has
// passed on the clock, and only it: a client that greeted and then idles as
// long is served on, on the connection it made.
TEST(ReqServerGreeting, AConnectionThatNeverGreetsIsClosedAfterItsBound) {
    kov::ManualClock clock;
    kov::ClockSet(&clock);
    EchoService service;
    ServerOptions options = TestOptions();
    options.greetingTimeoutMs = 30000;
    RequestServer server(service, options);
    ASSERT_EQ(server.prepare("*"), 0);
    const std::string endpoint = server.boundEndpoint();
    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    // The silent peer: a plain TCP connection that reads what it is sent and says nothing.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(silent, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    // Taken before any step can move the clock: its time-out runs from now.
    const auto accepted = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.counters().connections < 1 && std::chrono::steady_clock::now() < accepted) std::this_thread::yield();
    ASSERT_EQ(server.counters().connections, 1u);
    zmq::context_t context(1);
    zmq::socket_t client = kov::reqserver_testing::ClientAt(context, endpoint, kReceiveTimeoutMs, "");
    auto stepUntil = [&](auto done) {
        for (int step = 0; step < 400 && !done(); ++step) server.processRequest();
        return done();
    };
    auto ask = [&](const std::string& body) {
        client.send(zmq::buffer(body), zmq::send_flags::none);
        std::string reply;
        stepUntil([&] {
            zmq::message_t message;
            if (reply.empty() && client.recv(message, zmq::recv_flags::dontwait)) reply = message.to_string();
            return !reply.empty();
        });
        return reply;
    };
    EXPECT_EQ(ask("first"), "echo:first");
    // A peer that greets and then says nothing, as an idle client's socket does.
    kov::reqserver_testing::RawPeer idle(port);
    ASSERT_TRUE(idle.Greet());
    ASSERT_TRUE(idle.TakeOpening());
    ASSERT_TRUE(stepUntil([&] { return server.counters().connections == 3; }));
    clock.Advance(29'999'000'000LL);
    for (int step = 0; step < 5; ++step) server.processRequest();
    EXPECT_EQ(server.counters().connections, 3u) << "within its bound";
    clock.Advance(1'000'000LL);  // exactly its bound
    ASSERT_TRUE(stepUntil([&] { return server.counters().connections == 2; }));
    clock.Advance(60'000'000'000LL);
    for (int step = 0; step < 5; ++step) server.processRequest();
    EXPECT_EQ(server.counters().connections, 2u) << "the peers that greeted stay, however long they idle";
    EXPECT_FALSE(idle.Ended(0)) << "the idle peer's connection is the one it made";
    EXPECT_NE(service.consoleCopy().find("Warning in TestServer::rcvMsg(): connection closed: a peer that did not "
                                         "greet within 30000 ms\n"),
              std::string::npos)
        << service.consoleCopy();
    // The silent peer reads the server's greeting, then the end of the
    // connection (which the server's socket carries out as it is stepped).
    ssize_t got = -1;
    EXPECT_TRUE(stepUntil([&] {
        char buffer[256];
        while ((got = ::recv(silent, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        }
        return got == 0;
    })) << "closed by the server";
    ::close(silent);
    EXPECT_EQ(ask("after"), "echo:after") << "the client that greeted is served on";
    kov::ClockSet(nullptr);
}

TEST(ReqServerBind, APortTakenEndsAtOnceOrKeepsPollingWhenAsked) {
    // Made first, so that it outlives the first server, whose transport
    // thread reads the clock until that server ends.
    kov::ManualClock clock;
    EchoService firstService;
    RequestServer first(firstService, TestOptions());
    ASSERT_EQ(first.prepare("*"), 0);
    const std::string endpoint = first.boundEndpoint();
    const std::string port = endpoint.substr(endpoint.rfind(':') + 1);

    EchoService second;
    RequestServer ending(second, TestOptions());
    EXPECT_EQ(ending.startServer(port), 1);
    const std::string console = second.consoleCopy();
    EXPECT_NE(console.find("TestServer::lazyConnect(): Address already in use errno: 98\n"), std::string::npos) << console;
    EXPECT_EQ(console.substr(console.size() - 12 - port.size()), "Host port: " + port + "\n");
    EXPECT_TRUE(second.steps.empty());

    // Kept running: each step waits one poll interval on the clock, without a socket.
    kov::ClockSet(&clock);
    EchoService third;
    ServerOptions options = TestOptions();
    options.endOnBindFailure = false;
    RequestServer polling(third, options);
    EXPECT_EQ(polling.prepare(port), 1);
    EXPECT_EQ(polling.processRequest(), StepResult::kNothing);
    EXPECT_EQ(polling.processRequest(), StepResult::kNothing);
    EXPECT_EQ(clock.SleptNs(), 2 * 50'000'000LL);
    polling.requestStop();
    EXPECT_EQ(polling.serve(), 1);
    kov::ClockSet(nullptr);
    EXPECT_EQ(third.steps.size(), 2u);
}

// A service told not to end on a failed bind runs its loop all the same
// through startServer: step after step, each one poll interval of the
// clock, until it is stopped; then it says its port and gives 1.
TEST(ReqServerBind, StartServerKeepsItsLoopAfterAFailedBindWhenAsked) {
    // Made first, so that it outlives the servers whose threads may still read it.
    kov::ManualClock clock;
    EchoService firstService;
    RequestServer first(firstService, TestOptions());
    ASSERT_EQ(first.prepare("*"), 0);
    const std::string endpoint = first.boundEndpoint();
    const std::string port = endpoint.substr(endpoint.rfind(':') + 1);

    // Stops the loop from its third step.
    class StoppingService : public EchoService {
    public:
        void pollStep(StepResult result) override {
            EchoService::pollStep(result);
            if (steps.size() == 3 && server != nullptr) server->requestStop();
        }
        RequestServer* server = nullptr;
    };
    kov::ClockSet(&clock);
    StoppingService service;
    ServerOptions options = TestOptions();
    options.endOnBindFailure = false;
    RequestServer polling(service, options);
    service.server = &polling;
    EXPECT_EQ(polling.startServer(port), 1);
    kov::ClockSet(nullptr);
    EXPECT_EQ(service.steps, std::vector<StepResult>(3, StepResult::kNothing));
    EXPECT_EQ(clock.SleptNs(), 3 * 50'000'000LL);
    const std::string console = service.consoleCopy();
    EXPECT_EQ(console.substr(console.size() - 12 - port.size()), "Host port: " + port + "\n");
}

}  // namespace
