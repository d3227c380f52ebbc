// UposCashDrawerZMQServer in-process on a loopback port that ZeroMQ picks,
// with REQ and DEALER clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "drawerhub/drawer_hal.h"
#include "drawerhub/drawer_library.h"
#include "drawerhub/tests/drawer_test_env.h"
#include "drawerhub/zmq_server.h"
#include "platform/proc/proc.h"
#include "platform/reqserver/served_root.h"
#include "platform/reqserver/service_log.h"
#include "platform/reqserver/testing/wire_bytes.h"

namespace {

using drawerhub::Params;
namespace pb = JposcashdrawerZMQ;

// Gives the wire bytes of a request that has just a command. The command field is written even
// when its number is 0, so an Init body is not empty; a truly empty body gets 106, "request
// carries no command".
std::string Body(pb::CmdTypeCashDrawer cmd) {
    Params p;
    p.set_cmd(cmd);
    return p.SerializeAsString();
}

// SetUp binds the server but does not run it, so a test either calls Serve() for a thread or
// drives processRequest() itself. The Init count and the library's console belong to the process
// and outlive a server, which is why both SetUp and TearDown bring them back to a known state.
class DrawerhubServer : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("KOV_LIB_DIR", env_.Root().c_str(), 1);
        // Set before the server is constructed and bound, so the limit is in place whichever step
        // reads it. The oversized request test counts on 4096.
        setenv(drawerhub::kSettings.maxMessageBytesVariable, "4096", 1);
        unsetenv(drawerhub::kSettings.endpointPrefixVariable);
        // The library's lines go to a stream apart from the server's console_, so a test can tell
        // which of the two wrote a line.
        drawerhub::DrawerConsoleSet(&library_);
        while (drawerhub::CashDrawerInitCount() > 0) CashDrawerExit();
        server_ = std::make_unique<drawerhub::UposCashDrawerZMQServer>(console_);
        // "*" lets ZeroMQ choose a free port, so the clients need the address that was really
        // bound, read back on the next line.
        ASSERT_EQ(server_->lazyConnect("*"), 0);
        endpoint_ = server_->boundEndpoint();
        ASSERT_EQ(endpoint_.rfind("tcp://127.0.0.1:", 0), 0u) << "loopback only by default: " << endpoint_;
    }
    void TearDown() override {
        // Still joinable when a test did not join, for instance after a failed ASSERT returned
        // early. Destroying a running std::thread would end the whole test program.
        if (serving_.joinable()) {
            server_->requestStop();
            serving_.join();
        }
        server_.reset();
        while (drawerhub::CashDrawerInitCount() > 0) CashDrawerExit();
        // library_ dies with the fixture, so the library must let go of its address before that.
        drawerhub::DrawerConsoleSet(nullptr);
        unsetenv(drawerhub::kSettings.maxMessageBytesVariable);
    }
    // The serving thread writes result_ and console_, so a test reads them after join(), which
    // also makes those writes visible to it.
    void Serve() {
        serving_ = std::thread([this] { result_ = server_->serve(); });
    }
    // Connects to endpoint_ as it stands at the call, so a test that binds another server must
    // update endpoint_ first. With linger 0 an unsent message cannot block the closing of ctx_;
    // the 10 s receive limit turns a missing reply into a failure instead of a hang.
    zmq::socket_t Client(zmq::socket_type type = zmq::socket_type::req) {
        zmq::socket_t s(ctx_, type);
        s.set(zmq::sockopt::linger, 0);
        s.set(zmq::sockopt::rcvtimeo, 10000);
        s.connect(endpoint_);
        return s;
    }
    // The reply's bytes as the client reads them.
    static std::string CallBytes(zmq::socket_t& s, const std::string& body) {
        // EXPECT and ADD_FAILURE are used since gtest's ASSERT macros return without a value and
        // so do not compile in a function that returns one.
        EXPECT_TRUE(s.send(zmq::buffer(body), zmq::send_flags::none));
        zmq::message_t m;
        if (!s.recv(m, zmq::recv_flags::none)) {
            ADD_FAILURE() << "no reply";
            return std::string();
        }
        return m.to_string();
    }
    // Like CallBytes, but parsed. With no reply it returns an empty Params, and the recorded
    // failure keeps the test from passing on that message's default values.
    static Params Call(zmq::socket_t& s, const std::string& body) {
        Params reply;
        EXPECT_TRUE(s.send(zmq::buffer(body), zmq::send_flags::none));
        zmq::message_t m;
        if (!s.recv(m, zmq::recv_flags::none)) {
            ADD_FAILURE() << "no reply";
            return reply;
        }
        EXPECT_TRUE(reply.ParseFromArray(m.data(), static_cast<int>(m.size())));
        return reply;
    }

    drawerhub_test::TempEnvironment env_;
    std::ostringstream console_;
    std::ostringstream library_;
    std::unique_ptr<drawerhub::UposCashDrawerZMQServer> server_;
    std::string endpoint_;
    std::thread serving_;
    // Stays -1 until serve() returns, so a 0 seen after the join came from serve() itself.
    int result_ = -1;
    zmq::context_t ctx_{1};
};

TEST_F(DrawerhubServer, RequestsAreAnsweredAndTheConsoleShowsEachStep) {
    Serve();
    zmq::socket_t req = Client();
    // 0x50 is field 10 as a varint (10 << 3 | 0 = 80), and 00 is its value: an Init reply is the
    // error code alone, written although it is zero, with no text.
    EXPECT_EQ(Call(req, Body(pb::PrintcoreInit)).SerializeAsString(), std::string("\x50\x00", 2));
    Params open;
    open.set_cmd(pb::PrintcoreOpen);
    open.add_strparam("KorvaneCashDrawerTest");
    const Params opened = Call(req, open.SerializeAsString());
    EXPECT_EQ(opened.errorcode(), 0);
    EXPECT_EQ(opened.errortext(), "RETURN:[0] OK");
    Params exit;
    exit.set_cmd(pb::PrintcoreExit);
    EXPECT_EQ(Call(req, exit.SerializeAsString()).errorcode(), 0);
    // No requestStop() here: the single Exit matches the single Init, and that must end the loop.
    // If it did not, this join would not return.
    serving_.join();
    EXPECT_EQ(result_, 0);
    const std::string console = console_.str();
    // The dot that ends the line before cmd:0 is the server's progress output, which goes to this
    // same stream unless setProgressOutput() redirects it.
    EXPECT_NE(console.find(".\ncmd:0\n"), std::string::npos) << console;
    EXPECT_NE(console.find("\ncmd:2\n"), std::string::npos);
    EXPECT_NE(console.find("\ncmd:1\n"), std::string::npos);
    // The line shows the address as it was asked for, still with "*", not the port that was
    // picked.
    EXPECT_NE(console.find("UposCashDrawerZMQServer::lazyConnect() connection string: tcp://127.0.0.1:*"),
              std::string::npos);
    EXPECT_NE(library_.str().find("KorvaneCashDrawerTest\nRETURN:[0] OK\n"), std::string::npos);
}

// The server answers every request with the one reply message it keeps:
// each reply, after a reply of another kind, has exactly the bytes of a reply
// made afresh for it and nothing of the reply before (its texts, handle,
// flags, numbers).
TEST_F(DrawerhubServer, EachReplyHasTheBytesOfAFreshReplyWhateverCameBefore) {
    Serve();
    zmq::socket_t req = Client();
    const auto answer = [](std::int32_t code, const std::string& text) {
        Params p;
        p.set_errorcode(code);
        p.set_errortext(text);
        return p;
    };
    const std::string ok = "RETURN:[0] OK";
    using kov::reqserver_testing::Hex;

    // Both sides go through Hex so that a mismatch prints readable bytes. ServedRoot comes first
    // because its reply carries strings, which the bare Init reply after it would expose if they
    // stayed in the kept message.
    EXPECT_EQ(Hex(CallBytes(req, Body(pb::PrintcoreServedRoot))),
              Hex(kov::reqserver::ServedRootReply<Params>(kov::reqserver::kDrawerhubServedSettings).SerializeAsString()));
    EXPECT_EQ(Hex(CallBytes(req, Body(pb::PrintcoreInit))), "50 00") << "the root's strings and text are gone";
    Params open;
    open.set_cmd(pb::PrintcoreOpen);
    open.add_strparam("KorvaneCashDrawerTest");
    Params opened;
    ASSERT_TRUE(opened.ParseFromString(CallBytes(req, open.SerializeAsString())));
    const std::uint32_t h = opened.insthdl();
    ASSERT_GE(h, 1u);
    Params openedFresh = answer(0, ok);
    openedFresh.set_insthdl(h);
    // The handle is not known beforehand, so the expected reply is built from the one received.
    // Serializing the parsed reply again still writes out a field left from an earlier reply, so a
    // leftover would show.
    EXPECT_EQ(Hex(opened.SerializeAsString()), Hex(openedFresh.SerializeAsString()));

    const auto request = [h](pb::CmdTypeCashDrawer cmd) {
        Params p;
        p.set_cmd(cmd);
        p.set_insthdl(h);
        return p;
    };
    Params directIO = request(pb::PrintcoreDirectIO);
    // Of the two numbers, 5 and 42, the reply brings back the second along with the string.
    directIO.add_uint32param(5);
    directIO.add_uint32param(42);
    // The literal is split since b is a hex digit: "\xffb" would be read as one escape.
    directIO.add_strparam("a\xff" "b");
    Params directIOFresh = answer(104, "RETURN:[104] DirectIO not supported");
    directIOFresh.add_uint32param(42);
    // The byte ff is not valid UTF-8, so it comes back as EF BF BD, the encoding of the
    // replacement character U+FFFD.
    directIOFresh.add_strparam("a\xef\xbf\xbd" "b");
    Params claim = request(pb::PrintcoreClaim);
    claim.add_uint32param(1000);
    Params stateFresh = answer(0, ok);
    stateFresh.add_uint32param(2);
    Params claimedFresh = answer(0, ok);
    // True because the Claim case stands earlier in the table and succeeded.
    claimedFresh.add_boolparam(true);
    Params closeFresh = answer(0, ok);
    closeFresh.set_insthdl(h);
    // After Close the handle is no longer known, yet this reply has a flag set to false besides
    // the code and text, so the flag field is expected on the wire.
    Params openedAfterClose = answer(101, "RETURN:[101] Invalid handle");
    openedAfterClose.add_boolparam(false);
    // The zero is set explicitly: a field that was not set would be left out, and the expected
    // bytes are 50 00.
    Params exitFresh;
    exitFresh.set_errorcode(0);
    // The rows run in this order and depend on it: GetClaimed needs the Claim, Opened needs the
    // Close, and Exit must be last because it ends the server. Neighbouring rows differ in the
    // fields they fill, so a field that was not cleared shows up in the next row.
    const struct {
        const char* what;
        std::string request;
        Params reply;
    } cases[] = {
        {"DirectIO: a number and a string", directIO.SerializeAsString(), directIOFresh},
        {"Claim: no number, no string", claim.SerializeAsString(), answer(0, ok)},
        {"GetState: one number", request(pb::PrintcoreGetState).SerializeAsString(), stateFresh},
        {"GetClaimed: a flag, no number", request(pb::PrintcoreGetClaimed).SerializeAsString(), claimedFresh},
        {"Close: the handle, no flag", request(pb::PrintcoreClose).SerializeAsString(), closeFresh},
        {"a body that does not parse: no handle", std::string("\xff\xff\xff", 3),
         answer(106, "request is not a valid Params message")},
        {"Opened after Close", request(pb::PrintcoreOpened).SerializeAsString(), openedAfterClose},
        {"ServedRoot after a flag", Body(pb::PrintcoreServedRoot), kov::reqserver::ServedRootReply<Params>(kov::reqserver::kDrawerhubServedSettings)},
        {"Exit: the code alone", Body(pb::PrintcoreExit), exitFresh},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hex(CallBytes(req, c.request)), Hex(c.reply.SerializeAsString())) << c.what;
    }
    serving_.join();
    EXPECT_EQ(result_, 0);
}

TEST_F(DrawerhubServer, BadRequestsGet106AndTheNextRequestIsAnswered) {
    Serve();
    zmq::socket_t req = Client();
    // In the garbage every byte has its top bit set, so the first varint does not end and parsing
    // fails. The bytes 08 63 do parse: field 1, the command, with 0x63 = 99.
    struct Case {
        const char* what;
        std::string body;
        const char* text;
    } cases[] = {
        {"garbage", std::string("\xFF\xFF\xFF\xFF\xFF", 5), "request is not a valid Params message"},
        {"empty", "", "request carries no command"},
        {"cmd 99", std::string("\x08\x63", 2), "unknown command 99"},
    };
    for (const Case& c : cases) {
        const Params reply = Call(req, c.body);
        EXPECT_EQ(reply.errorcode(), 106) << c.what;
        EXPECT_EQ(reply.errortext(), c.text) << c.what;
        // 108 is what this request gets while no Init has been done; after one it gets 101, as in
        // the Exit test. Either code shows that it got past the checks that answer 106.
        EXPECT_EQ(Call(req, Body(pb::PrintcoreGetAsyncMode)).errorcode(), 108) << "answered after " << c.what;
    }
    // Two frames: drained and answered 106.
    ASSERT_TRUE(req.send(zmq::buffer(Body(pb::PrintcoreInit)), zmq::send_flags::sndmore));
    // Both sends form one message, so the REQ socket expects one reply, and it may not send again
    // until it has received that.
    ASSERT_TRUE(req.send(zmq::buffer(Body(pb::PrintcoreInit)), zmq::send_flags::none));
    zmq::message_t m;
    ASSERT_TRUE(req.recv(m, zmq::recv_flags::none));
    Params twoFrames;
    ASSERT_TRUE(twoFrames.ParseFromArray(m.data(), static_cast<int>(m.size())));
    EXPECT_EQ(twoFrames.errorcode(), 106);
    EXPECT_EQ(twoFrames.errortext(), "request has more than one frame");
    // Each frame alone is a valid Init, so a count of 0 proves that neither was carried out.
    EXPECT_EQ(drawerhub::CashDrawerInitCount(), 0) << "nothing ran";

    // Oversized: refused with 106 and one console line; the client is served on.
    const std::string why = "a frame of 5000 bytes, more than the largest accepted (4096 bytes)";
    // 5000 bytes exceed the 4096 set in SetUp. The text names the size and not a parse error, so
    // the refusal comes before the body is parsed.
    const Params refused = Call(req, std::string(5000, 'x'));
    EXPECT_EQ(refused.errorcode(), 106);
    EXPECT_EQ(refused.errortext(), "request refused: " + why);
    EXPECT_EQ(Call(req, Body(pb::PrintcoreInit)).errorcode(), 0);
    EXPECT_EQ(drawerhub::CashDrawerInitCount(), 1);
    // The Init above has no matching Exit, so the loop would not end by itself.
    server_->requestStop();
    serving_.join();
    const std::string console = console_.str();
    const std::string line = "Warning in UposCashDrawerZMQServer::rcvMsg(): request refused: " + why + "\n";
    EXPECT_NE(console.find(line), std::string::npos) << console;
    // The first and the last match are at the same place, so the line occurs once.
    EXPECT_EQ(console.find(line), console.rfind(line)) << "one line";
}

// Two Inits bring the count to 2. The first Exit lowers it to 1 and the server goes on answering
// b; the second lowers it to 0 and serve() returns 0.
TEST_F(DrawerhubServer, ExitEndsTheLoopOnlyAfterTheLastClientsExit) {
    Serve();
    zmq::socket_t a = Client();
    zmq::socket_t b = Client();
    EXPECT_EQ(Call(a, Body(pb::PrintcoreInit)).errorcode(), 0);
    EXPECT_EQ(Call(b, Body(pb::PrintcoreInit)).errorcode(), 0);
    EXPECT_EQ(Call(a, Body(pb::PrintcoreExit)).errorcode(), 0);
    EXPECT_EQ(Call(b, Body(pb::PrintcoreGetAsyncMode)).errorcode(), 101) << "still serving";
    EXPECT_EQ(Call(b, Body(pb::PrintcoreExit)).errorcode(), 0);
    serving_.join();
    EXPECT_EQ(result_, 0);
}

// The fixture's server holds the port from SetUp on, although it is not serving. startServer()
// runs on the test's own thread, so it has to return its 1 promptly and not enter a serving loop.
TEST_F(DrawerhubServer, ATakenPortEndsAtOnce) {
    const std::string port = endpoint_.substr(endpoint_.rfind(':') + 1);
    std::ostringstream console;
    drawerhub::UposCashDrawerZMQServer second(console);
    EXPECT_EQ(second.startServer(port), 1);
    EXPECT_NE(console.str().find("UposCashDrawerZMQServer::lazyConnect(): Address already in use errno: "),
              std::string::npos)
        << console.str();
    // "Host port: " is 11 characters and the newline one more, hence 12 plus the port's length.
    // For a four-digit port the last 16 characters are compared.
    EXPECT_EQ(console.str().substr(console.str().size() - 12 - port.size()), "Host port: " + port + "\n");
}

// Two digits a byte without spaces, for the Python scripts' bytes.fromhex. Raw bodies could not be
// passed as arguments, since a zero byte would end the string. The loop variable is unsigned so
// that a byte such as ff gives index 15 and not a negative one.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// A file that cannot be opened gives an empty string, not an error.
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// 30,000 junk requests of one process, as a flood sends them, then 3,000
// connections of it that send junk and close, into the server whose console
// is the service log (as in the program): the lines written before them
// (the start, an application that ended) stay in the log or its ".bak", and
// the flood writes a few lines a second with their counts.
TEST_F(DrawerhubServer, AFloodOfOneProcessLeavesTheLinesBeforeItInTheLog) {
    // The server from SetUp writes to console_, so it is replaced by one that writes to the log.
    // The new one gets its own port, and endpoint_ must follow it before a client connects.
    server_.reset();
    kov::reqserver::ServiceLog log(drawerhub::kSettings.logFileName);
    std::ostream& console = log.Stream();
    drawerhub::DrawerConsoleSet(&console);
    server_ = std::make_unique<drawerhub::UposCashDrawerZMQServer>(console);
    server_->setProgressOutput([](std::string_view) {});  // the program's dots go to a terminal
    ASSERT_EQ(server_->lazyConnect("*"), 0);
    endpoint_ = server_->boundEndpoint();
    Serve();

    // An application in a process of its own (with the controls' identity)
    // opens the test drawer and is killed.
    Params open;
    open.set_cmd(pb::PrintcoreOpen);
    open.add_strparam("KorvaneCashDrawerTest");
    // The arguments are the endpoint and then the bodies in hex, each sent once the reply to the
    // one before has come. The identity holds the process's own pid and is set before connect,
    // since ZeroMQ applies it to connections made afterwards.
    const std::string script =
        "import os, sys, time, zmq\n"
        "s = zmq.Context().socket(zmq.REQ); s.setsockopt(zmq.LINGER, 0)\n"
        "s.setsockopt(zmq.IDENTITY, ('UPOS1-%d-1' % os.getpid()).encode()); s.connect(sys.argv[1])\n"
        "for body in sys.argv[2:]: s.send(bytes.fromhex(body)); s.recv()\n"
        "time.sleep(600)\n";
    const kov::proc::SpawnResult app = kov::proc::Spawn(
        "/usr/bin/python3",
        {"/usr/bin/python3", "-c", script, endpoint_, Hex(Body(pb::PrintcoreInit)), Hex(open.SerializeAsString())});
    ASSERT_TRUE(app.started) << app.message;
    // The test does not see the application's replies, so it watches the server's counter for two,
    // to Init and to Open. The bounded loop gives up if the application fails, and the ASSERT then
    // reports it.
    for (int i = 0; i < 1'000'000 && server_->counters().replies < 2; ++i) std::this_thread::yield();
    ASSERT_GE(server_->counters().replies, 2u) << "the application opened the drawer";
    ::kill(app.child->Pid(), SIGKILL);
    // The process must be gone before the next Open, which is the request expected to clear up
    // what it held.
    ASSERT_TRUE(app.child->WaitExit(-1));
    zmq::socket_t req = Client();
    EXPECT_EQ(Call(req, open.SerializeAsString()).errorcode(), 0) << "an Open ends what ended applications held";

    // The flood: the junk of a fuzzer, 100 requests at a time on one DEALER.
    Params claim;
    claim.set_cmd(pb::PrintcoreClaim);
    claim.set_insthdl(999);
    claim.add_uint32param(0);
    // Five kinds of junk: one that does not parse, an unknown command, an empty body, command 7
    // with handle 5 (10 is the tag of field 2, the handle), and a Claim on handle 999.
    const std::vector<std::string> junk = {std::string("\xff\xff\xff", 3), std::string("\x08\x63", 2), "",
                                           std::string("\x08\x07\x10\x05", 4), claim.SerializeAsString()};
    // A REQ socket has to wait for each reply before it sends again; a DEALER can have a whole
    // window of requests under way.
    zmq::socket_t dealer = Client(zmq::socket_type::dealer);
    constexpr int kFlood = 30000;
    constexpr int kWindow = 100;
    for (int sent = 0; sent < kFlood; sent += kWindow) {
        for (int i = 0; i < kWindow; ++i) {
            // A DEALER does not add the empty delimiter frame that REQ puts before its body, so it
            // is sent by hand, and it comes back before each reply.
            dealer.send(zmq::message_t(), zmq::send_flags::sndmore);
            // The sum runs on across windows, so the kinds take turns: sent = 200 and i = 3 give
            // 203 % 5 = 3, the fourth body.
            dealer.send(zmq::buffer(junk[static_cast<std::size_t>(sent + i) % junk.size()]), zmq::send_flags::none);
        }
        // Each window is fully answered before the next is sent, so at most 100 requests are
        // outstanding and neither side's queue fills up.
        for (int i = 0; i < kWindow; ++i) {
            zmq::message_t delimiter, reply;
            ASSERT_TRUE(dealer.recv(delimiter, zmq::recv_flags::none)) << sent + i;
            ASSERT_TRUE(dealer.recv(reply, zmq::recv_flags::none)) << sent + i;
        }
    }
    // Then connections that send junk and close, as a flood of junk
    // greetings does: each is a line of this process, counted as the
    // requests' lines are.
    const int port = std::stoi(endpoint_.substr(endpoint_.rfind(':') + 1));
    constexpr int kJunkConnections = 3000;
    for (int i = 0; i < kJunkConnections; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // 18 is the length of the text with its two line ends. It starts with G where a ZMTP
        // greeting starts with ff, so the server can tell it is not a ZeroMQ peer. MSG_NOSIGNAL
        // prevents a SIGPIPE if the server has already closed.
        ASSERT_GT(::send(fd, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL), 0);
        // Its opening, then its end: the next connects once this one is gone.
        char bytes[256];
        ssize_t got = 0;
        while ((got = ::recv(fd, bytes, sizeof bytes, 0)) > 0) {
        }
        // 0 is an orderly close by the server; -1 would be a reset or another error.
        ASSERT_EQ(got, 0) << "the server closes it";
        ::close(fd);
    }
    server_->requestStop();
    serving_.join();
    // The server and the library both write to the log's stream, and log is a local of this test,
    // so both are detached from it before it goes out of scope.
    server_.reset();
    drawerhub::DrawerConsoleSet(&library_);
    // Buffered lines must be in the file before it is read below.
    log.Flush();

    const std::string bak = log.Path() + ".bak";
    // The ".bak" holds the older lines, so it goes first and the joined text stays in order of
    // time.
    const std::string all = (std::filesystem::exists(bak) ? FileText(bak) : "") + FileText(log.Path());
    const std::string ended = "drawerhub: the application of pid " + std::to_string(app.child->Pid()) +
                              " ended without ReleaseDevice and Close: device \"KorvaneCashDrawerTest\"";
    for (const std::string& earlier : {std::string("UposCashDrawerZMQServer::lazyConnect() connection string: "), ended}) {
        EXPECT_NE(all.find(earlier), std::string::npos) << earlier;
    }
    // The flood comes from this test process itself, so the count line must name its own pid.
    const std::string counted = " more from the same process (pid " + std::to_string(getpid()) + ") within 1 s\n";
    EXPECT_NE(all.find(counted), std::string::npos) << all.substr(all.size() > 4000 ? all.size() - 4000 : 0);
    const std::string junkCounted = "connection closed: a peer that does not speak ZMTP: ";
    const std::size_t junkLine = all.find(junkCounted);
    ASSERT_NE(junkLine, std::string::npos) << "the junk connections' line, with its count";
    // The search starts at the junk connections' line: a count line for the earlier requests would
    // otherwise satisfy it.
    EXPECT_NE(all.find(counted, junkLine), std::string::npos) << "counted for this process";
    // 30,000 requests and 3,000 connections must leave fewer than 2,000 lines in the two files
    // together.
    EXPECT_LT(std::count(all.begin(), all.end(), '\n'), 2000) << "a few lines a second, not one a request";
}

// A drawer wait whose application ends while it waits: what that
// application held ends with the wait's answer, in the step that answers it,
// and not at a later idle step.
TEST_F(DrawerhubServer, WhatTheApplicationOfAWaitThatEndedWithItHeldEndsWithTheAnswer) {
    // Unbound before the directory changes, so that the drawers are looked up in the new one and
    // not kept from an earlier binding.
    drawerhub::DrawerHalUnbind();
    setenv("KOV_LIB_DIR", KOVHAL_TEST_LIB_DIR, 1);  // the simulated drawers
    // Builds a request in hex without its handle. The script can append the handle's bytes at the
    // end, because protobuf reads fields in whatever order they come.
    const auto body = [](pb::CmdTypeCashDrawer cmd, std::vector<std::uint32_t> numbers, bool flag) {
        Params p;
        p.set_cmd(cmd);
        for (const std::uint32_t n : numbers) p.add_uint32param(n);
        if (flag) p.add_boolparam(true);
        if (cmd == pb::PrintcoreOpen) p.add_strparam("KorvaneCashDrawer1");
        return Hex(p.SerializeAsString());
    };
    // The application asks in turn, adding its handle (the instHdl field of
    // the Open's reply, as it came) to each request after the Open, sends the
    // wait and sleeps until killed.
    const std::string script =
        "import os, sys, time, zmq\n"
        "def varint(d, i):\n"
        "    v = s = 0\n"
        "    while True:\n"
        "        b = d[i]; i += 1; v |= (b & 127) << s; s += 7\n"
        "        if b < 128: return v, i\n"
        "def fields(d):\n"
        "    i, out = 0, {}\n"
        "    while i < len(d):\n"
        "        start = i; key, i = varint(d, i)\n"
        "        if key & 7 == 0: v, i = varint(d, i)\n"
        "        else: n, i = varint(d, i); v = d[i:i + n]; i += n\n"
        "        out[key >> 3] = (v, d[start:i])\n"
        "    return out\n"
        "s = zmq.Context().socket(zmq.REQ); s.setsockopt(zmq.LINGER, 0)\n"
        "s.setsockopt(zmq.IDENTITY, ('UPOS1-%d-1' % os.getpid()).encode()); s.connect(sys.argv[1])\n"
        "handle = b''\n"
        "for body in sys.argv[2:-1]:\n"
        "    s.send(bytes.fromhex(body) + handle); reply = fields(s.recv())\n"
        "    if reply.get(10, (0,))[0] != 0: sys.exit(3)\n"
        "    if 2 in reply: handle = reply[2][1]\n"
        "s.send(bytes.fromhex(sys.argv[-1]) + handle); time.sleep(600)\n";
    const std::vector<std::string> bodies = {
        body(pb::PrintcoreInit, {}, false),
        body(pb::PrintcoreOpen, {}, false),
        body(pb::PrintcoreClaim, {1000}, false),
        body(pb::PrintcoreSetDeviceEnabled, {}, true),
        body(pb::PrintcoreOpenDrawer, {}, false),
        body(pb::PrintcoreWaitForDrawerClose, {0xFFFFFFFFu, 1000, 100, 300}, false),
    };
    // With -c, Python puts "-c" in sys.argv[0], so the endpoint is argv[1] and the wait, the last
    // body, is argv[-1].
    std::vector<std::string> args = {"/usr/bin/python3", "-c", script, endpoint_};
    args.insert(args.end(), bodies.begin(), bodies.end());
    const kov::proc::SpawnResult app = kov::proc::Spawn("/usr/bin/python3", args);
    ASSERT_TRUE(app.started) << app.message;

    // Once the wait is being handled, the application is killed at one of
    // the wait's sleeps (on the test clock) and has ended before the wait
    // looks at its caller again.
    const std::uint64_t before = bodies.size() - 1;
    // No serving thread here: the test calls processRequest() itself, step by step, so it knows
    // exactly which step wrote a line. The loop below also stops if the application ends early,
    // for instance with status 3, instead of turning for good.
    drawerhub_test::RecordingClock clock;
    kov::ClockSet(&clock);
    bool killed = false;
    // Sleeps before the wait's request are passed over. The killed flag makes this happen once, as
    // the pid may belong to another process after the first WaitExit.
    clock.AfterSleep([&] {
        if (killed || server_->counters().requests <= before) return;
        killed = true;
        ::kill(app.child->Pid(), SIGKILL);
        app.child->WaitExit(-1);
    });
    // Answered: sent, or not sent as the application had gone.
    const auto answered = [&] { return server_->counters().replies + server_->counters().sendFailures; };
    while (answered() <= before && !kov::proc::PidFdEnded(app.child->PidFd())) server_->processRequest();
    // Put back before the first ASSERT below, since a failed one returns and destroys the local
    // clock.
    kov::ClockSet(nullptr);
    // The step that answered the wait is the last one taken.
    const std::string console = console_.str();
    ASSERT_EQ(answered(), before + 1) << "the application's requests were answered\n" << console;
    ASSERT_TRUE(killed);
    const std::string ended_line = "drawerhub: the application of pid " + std::to_string(app.child->Pid()) +
                                   " ended without ReleaseDevice and Close: device \"KorvaneCashDrawer1\"";
    // The line about the ended application is searched for from the wait's own command line
    // onwards, so an earlier one would not count.
    const std::size_t wait = console.rfind("\ncmd:15\n");
    ASSERT_NE(wait, std::string::npos) << console;
    EXPECT_NE(console.find(ended_line, wait), std::string::npos) << console;
    EXPECT_NE(library_.str().find("Wait ended: the application that asked for it has gone"), std::string::npos)
        << library_.str();
    // Leaves no simulated drawers bound for the next test, whose SetUp points KOV_LIB_DIR
    // elsewhere.
    drawerhub::DrawerHalUnbind();
}

TEST(DrawerhubSettings, PortsAndBounds) {
    // The valid range is 1 to 65535 in plain digits, without a sign. "*" is refused here although
    // lazyConnect() takes it, as the fixture does.
    struct Case {
        const char* port;
        bool valid;
    } cases[] = {{"5561", true}, {"1", true}, {"65535", true}, {"0", false}, {"65536", false}, {"-1", false},
                 {"", false},    {"55a", false}, {"*", false},  {"123456", false}, {"+80", false}};
    for (const Case& c : cases) EXPECT_EQ(kov::reqserver::PortIsValid(c.port), c.valid) << c.port;
    const char* none[] = {"drawerhub"};
    const char* one[] = {"drawerhub", "5570"};
    const char* two[] = {"drawerhub", "5570", "5571"};
    EXPECT_EQ(drawerhub::kSettings.Port(1, none), "5561");
    EXPECT_EQ(drawerhub::kSettings.Port(2, one), "5570");
    // A port argument counts when it is the sole one; with two, the default 5561 is used, as with
    // none.
    EXPECT_EQ(drawerhub::kSettings.Port(3, two), "5561");
    // Starts at 1 so that the write of 65536 can be seen. The two refused texts must leave the
    // value alone, which the last check of bytes confirms.
    std::int64_t bytes = 1;
    EXPECT_TRUE(kov::reqserver::ParsePositiveDecimal("65536", bytes));
    EXPECT_EQ(bytes, 65536);
    EXPECT_FALSE(kov::reqserver::ParsePositiveDecimal("0", bytes));
    EXPECT_FALSE(kov::reqserver::ParsePositiveDecimal("1k", bytes));
    EXPECT_EQ(bytes, 65536);
    unsetenv(drawerhub::kSettings.endpointPrefixVariable);
    EXPECT_EQ(drawerhub::kSettings.EndpointPrefix(), "tcp://127.0.0.1:");
}

}  // namespace
