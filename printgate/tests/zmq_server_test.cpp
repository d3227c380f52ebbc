// The reply server in-process: a REQ client on loopback talks to
// UposPrinterZMQServer running on its own thread with a recording engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "printgate/printgate_settings.h"
#include "printgate/tests/recording_engine.h"
#include "printgate/tests/zmq_test_support.h"
#include "printgate/zmq_server.h"

namespace {

using printgate::Params;

constexpr int kClientTimeoutMs = 5000;

using printgate_test::FreePort;

// A running server on a free loopback port.
struct RunningServer {
    printgate_test::RecordingEngine engine;
    printgate_test::RecordingFramework framework;
    printgate::UposPrinterRequestHandlers handlers{engine, framework};
    std::ostringstream console;  // read only after the server thread ended
    printgate::UposPrinterZMQServer server{handlers, console};
    std::string port = FreePort();
    int result = -100;
    std::thread thread;

    explicit RunningServer(int64_t maxMessageBytes = printgate::kDefaultMaxMessageBytes) {
        server.setEndpointPrefix("tcp://127.0.0.1:");
        server.setMaxMessageBytes(maxMessageBytes);
        thread = std::thread([this] { result = server.startServer(port); });
    }
    ~RunningServer() {
        if (thread.joinable()) thread.join();
    }
    void Stop() {
        zmq::context_t ctx(1);
        zmq::socket_t req = Client(ctx);
        Params exit;
        exit.set_cmd(JposprinterZMQ::PrintcoreExit);
        Params reply;
        EXPECT_TRUE(Exchange(req, exit, reply));
        thread.join();
    }
    zmq::socket_t Client(zmq::context_t& ctx) const { return printgate_test::ClientOn(ctx, port, kClientTimeoutMs); }
    static bool ReceiveReply(zmq::socket_t& req, Params& reply) {
        zmq::message_t answer;
        if (!req.recv(answer, zmq::recv_flags::none)) return false;
        EXPECT_FALSE(answer.more());
        return reply.ParseFromArray(answer.data(), static_cast<int>(answer.size()));
    }
    static bool Exchange(zmq::socket_t& req, const Params& request, Params& reply) {
        const std::string body = request.SerializeAsString();
        if (!req.send(zmq::buffer(body), zmq::send_flags::none)) return false;
        return ReceiveReply(req, reply);
    }
};

Params Claim() {
    Params p;
    p.set_cmd(JposprinterZMQ::PrintcoreClaim);
    p.set_insthdl(1);
    p.add_uint32param(1000);
    return p;
}

TEST(PrintgateServer, AnswersEachRequestAndEndsAfterExit) {
    RunningServer s;
    zmq::context_t ctx(1);
    zmq::socket_t req = s.Client(ctx);
    for (int i = 0; i < 3; ++i) {
        Params reply;
        ASSERT_TRUE(RunningServer::Exchange(req, Claim(), reply));
        EXPECT_EQ(reply.ShortDebugString(), R"(errorText: "engine says" errorCode: 0)");
    }
    s.Stop();
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.engine.calls.size(), 4u);
    EXPECT_EQ(s.console.str(),
              "UposPrinterZMQServer::startServer(): Context created.\n"
              "UposPrinterZMQServer::lazyConnect() connection string: tcp://127.0.0.1:" + s.port + "\n"
              "UposPrinterZMQServer::lazyConnect() context/socket 1/1\n"
              "Host port: " + s.port + "\n");
}

TEST(PrintgateServer, AMultiFrameRequestIsDrainedAndRefused) {
    RunningServer s;
    zmq::context_t ctx(1);
    zmq::socket_t req = s.Client(ctx);
    const std::string body = Claim().SerializeAsString();
    ASSERT_TRUE(req.send(zmq::buffer(body), zmq::send_flags::sndmore));
    ASSERT_TRUE(req.send(zmq::buffer(body), zmq::send_flags::sndmore));
    ASSERT_TRUE(req.send(zmq::buffer(body), zmq::send_flags::none));
    Params reply;
    ASSERT_TRUE(RunningServer::ReceiveReply(req, reply));
    EXPECT_EQ(reply.ShortDebugString(), R"(errorText: "request has more than one frame" errorCode: 106)");
    EXPECT_TRUE(s.engine.calls.empty());
    ASSERT_TRUE(RunningServer::Exchange(req, Claim(), reply));
    EXPECT_EQ(reply.errorcode(), 0);
    s.Stop();
}

TEST(PrintgateServer, AnOversizedRequestDropsOnlyItsConnection) {
    RunningServer s(1024);
    zmq::context_t ctx(1);
    {
        zmq::socket_t big = s.Client(ctx);
        big.set(zmq::sockopt::rcvtimeo, 300);
        Params request = Claim();
        request.set_buffer(std::string(4096, 'x'));
        const std::string body = request.SerializeAsString();
        ASSERT_TRUE(big.send(zmq::buffer(body), zmq::send_flags::none));
        zmq::message_t answer;
        EXPECT_FALSE(big.recv(answer, zmq::recv_flags::none));
    }
    zmq::socket_t req = s.Client(ctx);
    Params reply;
    ASSERT_TRUE(RunningServer::Exchange(req, Claim(), reply));
    EXPECT_EQ(reply.errorcode(), 0);
    s.Stop();
    EXPECT_EQ(s.engine.calls.front(), "Claim(h=1,1000)");
}

TEST(PrintgateServer, ATakenPortEndsAtOnceWithTheBindError) {
    zmq::context_t ctx(1);
    zmq::socket_t holder(ctx, zmq::socket_type::rep);
    holder.set(zmq::sockopt::linger, 0);
    holder.bind("tcp://127.0.0.1:*");
    const std::string endpoint = holder.get(zmq::sockopt::last_endpoint);
    const std::string port = endpoint.substr(endpoint.rfind(':') + 1);

    printgate_test::RecordingEngine engine;
    printgate_test::RecordingFramework framework;
    printgate::UposPrinterRequestHandlers handlers(engine, framework);
    std::ostringstream console;
    printgate::UposPrinterZMQServer server(handlers, console);
    server.setEndpointPrefix("tcp://127.0.0.1:");
    EXPECT_EQ(server.startServer(port), 1);
    EXPECT_NE(console.str().find("UposPrinterZMQServer::lazyConnect(): Address already in use errno: " +
                                 std::to_string(EADDRINUSE) + "\n"),
              std::string::npos)
        << console.str();
    EXPECT_TRUE(engine.calls.empty());
}

TEST(PrintgateSettings, PortComesFromExactlyOneArgument) {
    struct Case {
        std::vector<const char*> argv;
        const char* port;
    };
    const std::vector<Case> cases = {
        {{"printgate"}, "5560"},
        {{"printgate", "6000"}, "6000"},
        {{"printgate", "6000", "7000"}, "5560"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printgate::PortFromArguments(static_cast<int>(c.argv.size()), c.argv.data()), c.port);
    }
}

TEST(PrintgateSettings, MaxMessageBytesAcceptsOnlyPositiveCounts) {
    struct Case {
        const char* text;
        bool ok;
        int64_t value;
    };
    const std::vector<Case> cases = {
        {"1024", true, 1024},  {"67108864", true, 67108864}, {"0", false, 7},   {"-5", false, 7},
        {"12k", false, 7},     {"", false, 7},                {" 12", false, 7}, {"99999999999999999999", false, 7},
    };
    for (const auto& c : cases) {
        int64_t value = 7;
        EXPECT_EQ(printgate::ParseMaxMessageBytes(c.text, value), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(PrintgateSettings, EndpointPrefixDefaultsToLoopback) {
    unsetenv(printgate::kEndpointPrefixVariable);
    EXPECT_EQ(printgate::EndpointPrefixFromEnvironment(), "tcp://127.0.0.1:");
    setenv(printgate::kEndpointPrefixVariable, "", 1);
    EXPECT_EQ(printgate::EndpointPrefixFromEnvironment(), "tcp://127.0.0.1:");
    setenv(printgate::kEndpointPrefixVariable, "tcp://*:", 1);
    EXPECT_EQ(printgate::EndpointPrefixFromEnvironment(), "tcp://*:");
    unsetenv(printgate::kEndpointPrefixVariable);
}

}  // namespace

namespace {

Params Command(JposprinterZMQ::CmdTypePrn cmd) {
    Params p;
    p.set_cmd(cmd);
    return p;
}

// Every client process sends Init once and Exit once: one client's Exit must
// not end the service for the others.
TEST(PrintgateServer, InitInitExitKeepsServingAndTheSecondExitEndsIt) {
    RunningServer s;
    zmq::context_t ctx(1);
    zmq::socket_t first = s.Client(ctx);
    zmq::socket_t second = s.Client(ctx);
    Params reply;
    ASSERT_TRUE(RunningServer::Exchange(first, Command(JposprinterZMQ::PrintcoreInit), reply));
    EXPECT_EQ(reply.ShortDebugString(), "errorCode: 0");
    ASSERT_TRUE(RunningServer::Exchange(second, Command(JposprinterZMQ::PrintcoreInit), reply));
    EXPECT_EQ(reply.ShortDebugString(), "errorCode: 0");
    ASSERT_TRUE(RunningServer::Exchange(first, Command(JposprinterZMQ::PrintcoreExit), reply));
    EXPECT_EQ(reply.ShortDebugString(), "errorCode: 0");
    // Still serving the second client, and the engine was started and not stopped.
    ASSERT_TRUE(RunningServer::Exchange(second, Claim(), reply));
    EXPECT_EQ(reply.errorcode(), 0);
    EXPECT_EQ(s.engine.calls, (std::vector<std::string>{"Init()", "Claim(h=1,1000)"}));
    ASSERT_TRUE(RunningServer::Exchange(second, Command(JposprinterZMQ::PrintcoreExit), reply));
    EXPECT_EQ(reply.ShortDebugString(), "errorCode: 0");
    s.thread.join();
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.engine.calls, (std::vector<std::string>{"Init()", "Claim(h=1,1000)", "Exit()"}));
}

// A malformed envelope is dropped with a console line and a trace line; the
// next client is answered.
TEST(PrintgateServer, AMalformedEnvelopeIsDroppedWithAConsoleAndTraceLine) {
    RunningServer s;
    zmq::context_t ctx(1);
    zmq::socket_t req = s.Client(ctx);
    Params reply;
    ASSERT_TRUE(RunningServer::Exchange(req, Command(JposprinterZMQ::PrintcoreInit), reply));
    {
        zmq::socket_t dealer(ctx, zmq::socket_type::dealer);
        dealer.set(zmq::sockopt::linger, 1000);
        dealer.connect("tcp://127.0.0.1:" + s.port);
        const std::string body = Claim().SerializeAsString();
        dealer.send(zmq::buffer(body), zmq::send_flags::none);
    }
    // The dealer's message was queued first on its own pipe; wait until it
    // was dropped, asking on the good client meanwhile.
    for (int i = 0; i < 1000 && s.server.counters().dropped == 0; ++i) {
        ASSERT_TRUE(RunningServer::Exchange(req, Command(JposprinterZMQ::PrintcoreMarkFeed), reply));
        EXPECT_EQ(reply.errorcode(), 0);
    }
    EXPECT_EQ(s.server.counters().dropped, 1u);
    s.Stop();
    EXPECT_NE(s.console.str().find("Warning in UposPrinterZMQServer::rcvMsg(): request dropped: no empty delimiter "
                                   "frame\n"),
              std::string::npos)
        << s.console.str();
    EXPECT_EQ(s.framework.trace.lines.at(2), "write 3 'request dropped: no empty delimiter frame' 50327888 0");
    EXPECT_EQ(std::count(s.engine.calls.begin(), s.engine.calls.end(), "Claim(h=1,1000)"), 0);
}

}  // namespace
