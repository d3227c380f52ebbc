// The request-client core: one exchange and its lines, and the ends of a
// wait that are not the reply (the service's pidfd, a dropped connection).
#include "platform/reqserver/request_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/reqserver/testing/zmq_test_client.h"

namespace {

using kov::reqserver::ClientOptions;
using kov::reqserver::ExchangeResult;
using kov::reqserver::Outcome;
using kov::reqserver::RequestClient;
using kov::reqserver::WaitRules;

// A service life whose "pidfd" is the read end of a pipe: the service is gone
// once the pipe is readable, but never at the first look (so that a test sees
// whether the wait itself noticed it).
class PipeLife : public kov::reqserver::ServiceLife {
public:
    PipeLife() {
        if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    ~PipeLife() override {
        close(fds_[0]);
        close(fds_[1]);
    }
    void End() { EXPECT_EQ(write(fds_[1], "x", 1), 1); }
    int PidFd() const override { return watchPidFd ? fds_[0] : -1; }
    bool Gone() override {
        if (looks_++ == 0) return false;
        pollfd item{fds_[0], POLLIN, 0};
        return poll(&item, 1, 0) == 1;
    }
    void Check(int) override {}
    bool IsConnected() const override { return connected_; }
    void SocketMade() override { connected_ = false; }
    void Connected() override { connected_ = true; }
    void Disconnected(const std::string&) override {
        connected_ = false;
        ++disconnects;
    }

    bool watchPidFd = true;
    int disconnects = 0;

private:
    int fds_[2] = {-1, -1};
    int looks_ = 0;
    bool connected_ = false;
};

ClientOptions OptionsFor(const std::string& port) {
    ClientOptions options;
    options.className = "TestClient";
    options.endpoint = "tcp://127.0.0.1:" + port;
    options.identity = true;
    return options;
}

TEST(RequestClient, OneExchangeGivesTheReplysBytes) {
    kov::reqserver_testing::RawEcho echo("reply bytes");
    PipeLife life;
    std::ostringstream console;
    std::vector<std::string> debug;
    ClientOptions options = OptionsFor(echo.Port());
    options.debug = [&](const char* line) { debug.emplace_back(line); };
    RequestClient client(options, life, console);
    ASSERT_TRUE(client.Connect());
    std::string reply;
    const ExchangeResult result = client.Exchange("request", kov::reqserver::DeadlineAfterMs(20000), WaitRules{}, reply);
    EXPECT_EQ(result.outcome, Outcome::kReply);
    EXPECT_TRUE(result.sent);
    EXPECT_EQ(reply, "reply bytes");
    EXPECT_FALSE(client.AwaitingReply());
    EXPECT_EQ(console.str(), "TestClient:: Context created.\n"
                             "TestClient::lazyConnect() connection string: tcp://127.0.0.1:" + echo.Port() + "\n"
                             "TestClient::lazyConnect() context/socket 1/1\n");
    EXPECT_TRUE(debug.empty());
    client.Close(true);
    EXPECT_FALSE(client.HasSocket());
}

// A service on an IPv6 address ("tcp://[::1]:5560") is reached as one on IPv4 is.
TEST(RequestClient, AnIPv6EndpointIsReached) {
    zmq::context_t ctx(1);
    zmq::socket_t rep(ctx, zmq::socket_type::rep);
    rep.set(zmq::sockopt::ipv6, 1);
    rep.set(zmq::sockopt::linger, 0);
    rep.set(zmq::sockopt::rcvtimeo, 20000);
    try {
        rep.bind("tcp://[::1]:*");
    } catch (const zmq::error_t&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    const std::string endpoint = rep.get(zmq::sockopt::last_endpoint);
    std::thread server([&rep] {
        zmq::message_t request;
        if (rep.recv(request)) rep.send(zmq::buffer(std::string("six")), zmq::send_flags::none);
    });
    PipeLife life;
    std::ostringstream console;
    ClientOptions options = OptionsFor("0");
    options.endpoint = endpoint;
    RequestClient client(options, life, console);
    ASSERT_TRUE(client.Connect());
    std::string reply;
    const ExchangeResult result = client.Exchange("request", kov::reqserver::DeadlineAfterMs(20000), WaitRules{}, reply);
    server.join();
    EXPECT_EQ(result.outcome, Outcome::kReply) << endpoint;
    EXPECT_EQ(reply, "six");
    client.Close(true);
}

TEST(RequestClient, AConnectThatFailsLeavesNoSocket) {
    PipeLife life;
    std::ostringstream console;
    ClientOptions options;
    options.endpoint = "not an endpoint";
    RequestClient client(options, life, console);
    std::string error;
    int number = 0;
    EXPECT_FALSE(client.Connect(&error, &number));
    EXPECT_FALSE(client.HasSocket());
    EXPECT_FALSE(error.empty());
    EXPECT_NE(number, 0);
}

// Passes the monitor's events on until the connection is up (a guard of 20 s
// real time, never reached when all is well).
void AwaitConnected(RequestClient& client, PipeLife& life) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!life.IsConnected() && std::chrono::steady_clock::now() < guard) {
        client.DrainMonitor();
        std::this_thread::yield();
    }
    ASSERT_TRUE(life.IsConnected());
}

// A service that takes the request and never answers: the wait ends by what
// else it watches, never by a reply.
class SilentService : public ::testing::Test {
protected:
    void SetUp() override {
        rep_.set(zmq::sockopt::linger, 0);
        rep_.bind("tcp://127.0.0.1:*");
        const std::string endpoint = rep_.get(zmq::sockopt::last_endpoint);
        port_ = endpoint.substr(endpoint.rfind(':') + 1);
    }
    zmq::context_t context_{1};
    zmq::socket_t rep_{context_, zmq::socket_type::rep};
    std::string port_;
    PipeLife life_;
    std::ostringstream console_;
};

TEST_F(SilentService, TheServicesEndEndsTheWaitAtOnce) {
    struct Case {
        const char* what;
        bool watchPidFd;
        Outcome outcome;
        bool clockMoved;
    } cases[] = {
        // the pidfd wakes the wait: the test clock never moves
        {"pidfd watched", true, Outcome::kGone, false},
        // without it the wait looks again only after its slice
        {"pidfd not watched", false, Outcome::kGone, true},
    };
    for (const Case& c : cases) {
        PipeLife life;
        life.watchPidFd = c.watchPidFd;
        RequestClient client(OptionsFor(port_), life, console_);
        ASSERT_TRUE(client.Connect());
        // Nothing but the pidfd can wake the wait: the connection is up and told.
        AwaitConnected(client, life);
        life.End();
        kov::ScopedManualClock clock;
        std::string reply;
        const ExchangeResult result =
            client.Exchange("request", kov::reqserver::DeadlineAfterMs(60000), WaitRules{}, reply);
        EXPECT_EQ(result.outcome, c.outcome) << c.what;
        EXPECT_TRUE(result.sent) << c.what;
        EXPECT_EQ(clock->SleptNs() > 0, c.clockMoved) << c.what;
        EXPECT_TRUE(client.AwaitingReply()) << c.what;
        zmq::message_t request;
        ASSERT_TRUE(rep_.recv(request, zmq::recv_flags::none));
        rep_.send(zmq::str_buffer(""), zmq::send_flags::none);  // ready for the next case
    }
    EXPECT_NE(console_.str().find("Error in TestClient::rcvMsg()"), std::string::npos);
}

TEST_F(SilentService, ADroppedConnectionEndsTheWaitWhenTheRulesSaySo) {
    RequestClient client(OptionsFor(port_), life_, console_);
    ASSERT_TRUE(client.Connect());
    WaitRules rules;
    rules.lostConnectionEnds = true;
    ExchangeResult result;
    std::thread exchange([&] {
        std::string reply;
        result = client.Exchange("request", kov::reqserver::DeadlineAfterMs(60000), rules, reply);
    });
    zmq::message_t request;
    ASSERT_TRUE(rep_.recv(request, zmq::recv_flags::none));
    rep_.close();  // the service goes without a reply
    exchange.join();
    EXPECT_EQ(result.outcome, Outcome::kLost);
    EXPECT_GE(life_.disconnects, 1);
}

}  // namespace
