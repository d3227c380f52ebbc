// The reply server in-process: a REQ client on loopback talks to
// UposPrinterZMQServer running on its own thread with a recording engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <zmq.hpp>

#include "platform/clock/clock.h"
#include "platform/folders/testing/temp_root.h"
#include "platform/proc/proc.h"
#include "platform/reqserver/testing/processes.h"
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

    explicit RunningServer(int64_t maxMessageBytes = printgate::kSettings.defaultMaxMessageBytes) {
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

// A request above the bound is refused with 106 and one console line; nothing
// runs, and the same client is served on.
TEST(PrintgateServer, AnOversizedRequestIsRefusedAndItsClientServedOn) {
    RunningServer s(1024);
    zmq::context_t ctx(1);
    zmq::socket_t req = s.Client(ctx);
    Params request = Claim();
    request.set_buffer(std::string(4096, 'x'));
    const std::string body = request.SerializeAsString();
    const std::string why = "a frame of " + std::to_string(body.size()) + " bytes, more than the largest accepted (1024 bytes)";
    Params reply;
    ASSERT_TRUE(RunningServer::Exchange(req, request, reply));
    EXPECT_EQ(reply.errorcode(), 106);
    EXPECT_EQ(reply.errortext(), "request refused: " + why);
    ASSERT_TRUE(RunningServer::Exchange(req, Claim(), reply));
    EXPECT_EQ(reply.errorcode(), 0);
    s.Stop();
    EXPECT_EQ(s.engine.calls.front(), "Claim(h=1,1000)") << "the refused request ran nothing";
    EXPECT_EQ(s.server.counters().oversized, 1u);
    const std::string console = s.console.str();
    const std::string line = "Warning in UposPrinterZMQServer::rcvMsg(): request refused: " + why + "\n";
    EXPECT_NE(console.find(line), std::string::npos) << console;
    EXPECT_EQ(console.find(line), console.rfind(line)) << "one line";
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
        EXPECT_EQ(printgate::kSettings.Port(static_cast<int>(c.argv.size()), c.argv.data()), c.port);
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
        EXPECT_EQ(kov::reqserver::ParsePositiveDecimal(c.text, value), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(PrintgateSettings, EndpointPrefixDefaultsToLoopback) {
    unsetenv(printgate::kSettings.endpointPrefixVariable);
    EXPECT_EQ(printgate::kSettings.EndpointPrefix(), "tcp://127.0.0.1:");
    setenv(printgate::kSettings.endpointPrefixVariable, "", 1);
    EXPECT_EQ(printgate::kSettings.EndpointPrefix(), "tcp://127.0.0.1:");
    setenv(printgate::kSettings.endpointPrefixVariable, "tcp://*:", 1);
    EXPECT_EQ(printgate::kSettings.EndpointPrefix(), "tcp://*:");
    unsetenv(printgate::kSettings.endpointPrefixVariable);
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

// printgate's server stepped by the test itself, with a recording engine.
struct SteppedServer {
    printgate_test::RecordingEngine engine;
    printgate_test::RecordingFramework framework;
    printgate::UposPrinterRequestHandlers handlers{engine, framework};
    std::ostringstream console;
    printgate::UposPrinterZMQServer server{handlers, console};
    zmq::context_t ctx{1};

    SteppedServer() {
        server.setEndpointPrefix("tcp://127.0.0.1:");
        EXPECT_EQ(server.prepare("*"), 0);
    }
    // A REQ client with the identity a control gives its socket.
    zmq::socket_t Client(const std::string& identity) {
        zmq::socket_t req(ctx, zmq::socket_type::req);
        req.set(zmq::sockopt::linger, 0);
        req.set(zmq::sockopt::rcvtimeo, kClientTimeoutMs);
        req.set(zmq::sockopt::routing_id, identity);
        req.connect(server.boundEndpoint());
        return req;
    }
    // One request of req, answered by as many steps as its arrival takes.
    Params Ask(zmq::socket_t& req, const Params& request) {
        const std::string body = request.SerializeAsString();
        EXPECT_TRUE(req.send(zmq::buffer(body), zmq::send_flags::none));
        const std::uint64_t before = server.counters().requests;
        for (int i = 0; i < 200 && server.counters().requests == before; ++i) server.processRequest();
        Params reply;
        EXPECT_TRUE(RunningServer::ReceiveReply(req, reply));
        return reply;
    }
    std::size_t Count(const std::string& call) const { return std::count(engine.calls.begin(), engine.calls.end(), call); }
};

std::string IdentityOf(int pid, int serial) { return "UPOS1-" + std::to_string(pid) + "-" + std::to_string(serial); }

Params OpenOf(const char* device, uint32_t handle) {
    Params p = Command(JposprinterZMQ::PrintcoreOpen);
    p.set_insthdl(handle);
    p.add_strparam(device);
    return p;
}

Params ClaimOf(uint32_t handle) {
    Params p = Claim();
    p.set_insthdl(handle);
    return p;
}

// An application that stays alive keeps its claim, however long it is idle
// and however often its control drops its socket and makes a new one.
TEST(PrintgateServer, AnApplicationThatLivesKeepsItsClaimHoweverLongItIsIdle) {
    kov::ManualClock clock;
    kov::ClockSet(&clock);
    {
        SteppedServer s;
        const int self = static_cast<int>(getpid());
        zmq::socket_t first = s.Client(IdentityOf(self, 1));
        EXPECT_EQ(s.Ask(first, OpenOf("1", 3)).errorcode(), 0);
        EXPECT_EQ(s.Ask(first, ClaimOf(3)).errorcode(), 0);
        EXPECT_EQ(s.handlers.Holds().HolderOf(3), self);
        first.close();
        // Two days without a request, the socket gone meanwhile.
        for (int step = 0; step < 6; ++step) {
            clock.Advance(8LL * 3600 * 1'000'000'000);
            s.server.processRequest();
        }
        zmq::socket_t again = s.Client(IdentityOf(self, 2));
        EXPECT_EQ(s.Ask(again, Command(JposprinterZMQ::PrintcoreMarkFeed)).errorcode(), 0);
        EXPECT_EQ(s.handlers.Holds().HolderOf(3), self);
        EXPECT_EQ(s.Count("ReleaseDevice(h=3)") + s.Count("Close(h=3)"), 0u) << s.console.str();
        EXPECT_EQ(s.console.str().find("ended without"), std::string::npos) << s.console.str();
    }
    kov::ClockSet(nullptr);
}

// What an application that ended held ends as its ReleaseDevice and Close
// would, at the next step, with a line in the log: a claimed instance is
// disabled, released and closed, one only opened is closed.
// An application in a process of its own (Python's zmq) that sends each
// request once, reads its reply and ends; the server is stepped until it has
// ended. Its pid.
int ApplicationThatEnds(SteppedServer& s, const std::vector<Params>& requests) {
    const std::string script =
        "import binascii, sys, zmq\n"
        "s = zmq.Context().socket(zmq.REQ); s.connect(sys.argv[1])\n"
        "for body in sys.argv[2:]: s.send(binascii.unhexlify(body)); s.recv()\n";
    std::vector<std::string> args = {s.server.boundEndpoint()};
    for (const Params& request : requests) {
        std::string hex;
        for (const unsigned char c : request.SerializeAsString()) {
            static const char kDigits[] = "0123456789abcdef";
            hex += kDigits[c >> 4];
            hex += kDigits[c & 15];
        }
        args.push_back(hex);
    }
    // The interpreter the build found, by its path, whatever python3 stands
    // first on PATH (it finds its modules from the name it is started by).
    const std::shared_ptr<kov::proc::Child> child = kov::reqserver_testing::PythonChild(script, args);
    if (!child) return 0;
    while (!kov::proc::PidFdEnded(child->PidFd())) s.server.processRequest();
    int status = -1;
    EXPECT_TRUE(child->WaitExit(-1, &status));
    EXPECT_EQ(status, 0) << "every request was answered";
    return static_cast<int>(child->Pid());
}

TEST(PrintgateServer, WhatAnEndedApplicationHeldEndsAtTheNextStep) {
    SteppedServer s;
    const int ended = ApplicationThatEnds(s, {OpenOf("1", 3), ClaimOf(3)});
    s.server.processRequest();
    const std::vector<std::string> released = {"GetClaimed(h=3)", "SetDeviceEnabled(h=3,false)", "ReleaseDevice(h=3)",
                                               "Close(h=3)"};
    ASSERT_GE(s.engine.calls.size(), released.size());
    EXPECT_EQ(std::vector<std::string>(s.engine.calls.end() - 4, s.engine.calls.end()), released);
    EXPECT_EQ(s.handlers.Holds().HolderOf(3), 0);

    s.engine.script.flag1 = false;  // GetClaimed: not claimed
    const int second = ApplicationThatEnds(s, {OpenOf("TEST1", 4)});
    s.server.processRequest();
    const std::size_t before = s.engine.calls.size();
    ASSERT_GE(before, 2u);
    EXPECT_EQ(std::vector<std::string>(s.engine.calls.end() - 2, s.engine.calls.end()),
              (std::vector<std::string>{"GetClaimed(h=4)", "Close(h=4)"}));
    s.server.processRequest();
    EXPECT_EQ(s.engine.calls.size(), before) << "each ends once";

    const std::string line = "printgate: the application of pid " + std::to_string(ended) +
                             " ended without ReleaseDevice and Close: device ";
    EXPECT_NE(s.console.str().find(line + "\"1\" (handle 3) released and closed\n"), std::string::npos)
        << s.console.str();
    EXPECT_NE(s.console.str().find("printgate: the application of pid " + std::to_string(second) +
                                   " ended without ReleaseDevice and Close: device \"TEST1\" (handle 4) closed\n"),
              std::string::npos)
        << s.console.str();
}

// The source tree (the test's environment names it; else this file's place).
std::string SourceDir() {
    if (const char* dir = std::getenv("KOV_SOURCE_DIR")) return dir;
    const std::string file = __FILE__;
    return file.substr(0, file.rfind("/printgate/tests/"));
}

std::string HexOf(const Params& p) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : p.SerializeAsString()) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return hex;
}

// libzmq clients with the options applications set (heartbeats, a
// handshake interval, relaxed and correlated REQ, reconnect intervals), some
// greeted before and some connecting meanwhile, ask while printgate handles
// a request that takes long (a PrintNormal that the test engine holds): each
// keeps its connection through it and gets its own reply once it is over,
// and so does the application of the long request, which sends heartbeats
// itself.
TEST(PrintgateServer, ClientsWithEveryOptionKeepTheirConnectionsThroughALongRequest) {
    SteppedServer s;
    kov::testing::TempRoot tree("pgbusy-");
    const std::string asked = tree.Path("asked");
    const std::string result = tree.Path("result");
    Params print = Command(JposprinterZMQ::PrintcorePrintNormal);
    print.set_insthdl(1);
    print.set_buffer("a long receipt\n");
    const Params since = Command(JposprinterZMQ::PrintcoreGetMsSinceBoot);
    const Params init = Command(JposprinterZMQ::PrintcoreInit);
    const kov::proc::SpawnResult run = kov::proc::Spawn(
        "/usr/bin/python3", {"/usr/bin/python3", SourceDir() + "/platform/reqserver/testing/option_clients.py",
                             s.server.boundEndpoint(), HexOf(print), HexOf(since), HexOf(init), "2000", asked, result});
    ASSERT_TRUE(run.started) << run.message;
    // The print lasts until the clients have waited 2 s for their replies.
    s.engine.onCall = [&](const std::string& call) {
        if (call.rfind("PrintNormal(", 0) != 0) return;
        while (!std::filesystem::exists(asked) && !kov::proc::PidFdEnded(run.child->PidFd())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    while (!kov::proc::PidFdEnded(run.child->PidFd())) s.server.processRequest();
    int status = -1;
    ASSERT_TRUE(run.child->WaitExit(-1, &status));
    EXPECT_EQ(status, 0);
    std::ifstream in(result);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 8u) << "the application and seven clients";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const std::size_t bar = line.find('|');
        const std::size_t bar2 = line.find('|', bar + 1);
        ASSERT_NE(bar2, std::string::npos) << line;
        const std::string name = line.substr(0, bar);
        EXPECT_EQ(line.substr(bar + 1, bar2 - bar - 1), "") << name << ": its connection was lost";
        const std::string hex = line.substr(bar2 + 1);
        ASSERT_FALSE(hex.empty()) << name << ": no reply";
        std::string bytes;
        for (std::size_t j = 0; j + 1 < hex.size(); j += 2) bytes += static_cast<char>(std::stoi(hex.substr(j, 2), nullptr, 16));
        Params reply;
        ASSERT_TRUE(reply.ParseFromString(bytes)) << name;
        EXPECT_EQ(reply.errorcode(), 0) << name;
        // The second request of the correlated client is an Init (no
        // number); every other one asks GetMsSinceBoot, the application
        // its print.
        const bool asksTime = i != 0 && name.find("REQ_CORRELATE") == std::string::npos;
        EXPECT_EQ(reply.uint64param_size() > 0, asksTime) << name;
    }
    EXPECT_EQ(std::count_if(s.engine.calls.begin(), s.engine.calls.end(),
                            [](const std::string& call) { return call.rfind("PrintNormal(", 0) == 0; }),
              1)
        << "one print";
}

}  // namespace
