// UposCashDrawerZMQClient against a scripted Python stand-in for drawerhub
// (fake_drawerhub.py): the bytes it sends, what it copies back, its bounds.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drawerctl/client/uposcashdrawer_zmq_client.h"
#include "platform/reqserver/testing/wire_bytes.h"
#include "platform/clock/clock.h"
#include "platform/com/debug_output.h"

// posix_spawn takes the child's environment as an argument; passing environ on lets the fake
// inherit the test's own.
extern char** environ;

namespace {

using drawerctl::Params;
using drawerctl::UposCashDrawerZMQClient;
namespace pb = JposcashdrawerZMQ;

using kov::reqserver_testing::Hex;

// Gives a reply in the same spaced hex that the REP and AUTO commands carry, so that a test can
// build its replies as messages.
std::string ReplyHex(const Params& reply) { return Hex(reply.SerializeAsString()); }

// The code is set even when it is 0: the field has presence, and the client refuses a reply that
// lacks it.
Params Reply(std::int32_t code, const std::string& text) {
    Params p;
    p.set_errortext(text);
    p.set_errorcode(code);
    return p;
}

// The fake drawerhub process, with its stdin and stdout.
class FakeHub {
public:
    FakeHub() {
        // A write to a fake that has ended answers EPIPE instead of killing the test.
        signal(SIGPIPE, SIG_IGN);
        // The child reads commands from in and writes its lines to out. If a pipe cannot be made,
        // port_ stays empty and SetUp() fails the test.
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // These actions run in the child before Python starts: its stdin becomes the reading end
        // of in, its stdout the writing end of out.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The child must not keep the test's ends. With its own copy of in[1] open it would never
        // see the end of its input.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // argv needs writable characters, so the paths live in strings, which must last until
        // posix_spawn has returned.
        std::string python = "/usr/bin/python3";
        std::string script = DRAWERCTL_FAKE_HUB;
        char* argv[] = {python.data(), script.data(), nullptr};
        // posix_spawn returns an error number rather than setting errno. A pid_ of -1 tells Wait()
        // that there is nothing to reap.
        if (posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The test drops the child's ends too. While it held out[1] open, a fake that died would
        // show as 10 s of silence instead of an immediate end of file.
        close(in[0]);
        close(out[1]);
        toFake_ = in[1];
        fromFake_ = out[0];
        // Blocks until the fake announces itself, so a finished constructor means the port is
        // known. "PORT 40123" gives "40123", as the prefix is five characters long.
        const std::string first = Line();
        if (first.rfind("PORT ", 0) == 0) port_ = first.substr(5);
    }
    ~FakeHub() {
        // The fake may have ended already (CLOSE): the QUIT then meets a
        // closed pipe, which must neither kill the test nor fail it.
        if (toFake_ >= 0) {
            const std::string quit = "QUIT\n";
            [[maybe_unused]] const ssize_t written = write(toFake_, quit.data(), quit.size());
        }
        // Closing the pipes comes before Wait(), which has no time limit: a fake still reading its
        // commands then meets the end of input.
        if (toFake_ >= 0) close(toFake_);
        if (fromFake_ >= 0) close(fromFake_);
        Wait();
    }
    const std::string& Port() const { return port_; }
    // Commands are queued to the fake before the client call they serve, because that call blocks
    // until its reply is there. A short write fails the test but does not stop it.
    void Command(const std::string& line) {
        if (toFake_ < 0) return;
        const std::string text = line + "\n";
        if (write(toFake_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ADD_FAILURE();
    }
    // The next line of the fake (empty after 10 s without one: a guard, never reached when all is well).
    std::string Line() {
        for (;;) {
            // One read may bring several lines or part of one. Of "REQ 08 00" and "REQ 08 01" read
            // together, the first is returned and the second stays in buffer_ for the next call.
            const std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd fd{fromFake_, POLLIN, 0};
            // The 10 s apply to each poll, so the count starts again whenever bytes arrive without
            // completing a line.
            if (poll(&fd, 1, 10000) <= 0) return std::string();
            char chunk[4096];
            const ssize_t got = read(fromFake_, chunk, sizeof chunk);
            // Zero means the fake closed its output, a negative value an error. An unfinished line
            // in buffer_ is not handed out.
            if (got <= 0) return std::string();
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }
    // The hex of the next request the fake received.
    std::string Request() {
        const std::string line = Line();
        // "REQ 08 00" gives "08 00". A bare "REQ" has no character at index 3, and substr(4) would
        // throw on it, so it is cut at 3 and gives an empty string. Any other line comes back with
        // a prefix that shows up in the failed comparison.
        return line.rfind("REQ", 0) == 0 ? line.substr(line.size() > 3 ? 4 : 3) : "no request: " + line;
    }
    // Reaps the child once; a second call returns -1, because pid_ has been reset and the system
    // may reuse the number.
    int Wait() {
        if (pid_ <= 0) return -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int toFake_ = -1;
    int fromFake_ = -1;
    // Bytes read from the fake that Line() has not returned yet.
    std::string buffer_;
    // Kept as text, since it is only pasted into endpoints; empty means the fake did not start.
    std::string port_;
};

// Gives each test its own fake and trace list. Clients are made in the test bodies, after SetUp()
// has set the environment, since the client reads its settings in its constructor.
class DrawerClient : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(hub_.Port().empty()) << "the fake drawerhub did not start";
        setenv(drawerctl::kEndpointVariable, ("tcp://127.0.0.1:" + hub_.Port()).c_str(), 1);
        unsetenv(drawerctl::kReplyTimeoutVariable);
        // The hook runs on whichever thread traces, hence the lock. It captures this, so
        // TearDown() has to remove it before the fixture goes away.
        kov::com::SetDebugOutputHook([this](std::string_view line) {
            std::lock_guard<std::mutex> guard(traceLock_);
            traces_.emplace_back(line);
        });
    }
    void TearDown() override {
        kov::com::SetDebugOutputHook(nullptr);
        kov::ClockSet(nullptr);
    }
    std::vector<std::string> Traces() {
        // Returns a copy, so a test can walk through the lines without holding the lock.
        std::lock_guard<std::mutex> guard(traceLock_);
        return traces_;
    }
    bool Traced(const std::string& line) {
        // Compares whole lines, so the caller has to include the trailing newline.
        for (const std::string& t : Traces()) {
            if (t == line) return true;
        }
        return false;
    }

    FakeHub hub_;
    std::ostringstream console_;
    std::mutex traceLock_;
    std::vector<std::string> traces_;
    // Holds 1023 characters and the NUL, the limit that the error text test probes from both
    // sides.
    char text_[drawerctl::kErrorTextBufferSize] = {};
};

TEST_F(DrawerClient, RequestsCarryTheirFieldsAndRepliesAreCopiedBack) {
    UposCashDrawerZMQClient client(console_);
    EXPECT_EQ(client.endpoint(), "tcp://127.0.0.1:" + hub_.Port());
    EXPECT_EQ(client.replyTimeoutMs(), 60000);

    // 50 is the key of field 10 as a varint (10 * 8 + 0), the result code, so these two bytes are
    // a complete reply with the code 0.
    hub_.Command("REP 50 00");
    EXPECT_EQ(client.KUCashDrawerInit(), 0);
    // Field 1 carries the command. Its value 0 is still written, because the field was set
    // explicitly.
    EXPECT_EQ(hub_.Request(), "08 00");

    Params opened = Reply(0, "RETURN:[0] OK");
    opened.set_insthdl(4242);
    hub_.Command("REP " + ReplyHex(opened));
    std::int32_t handle = 0;
    EXPECT_EQ(client.KUCashDrawerOpen(&handle, "KorvaneCashDrawerTest", text_, sizeof text_), 0);
    // The name has 21 characters, so its length takes one byte, hex 15. The key 3A is field 7 with
    // a length (7 * 8 + 2).
    const std::string name = "KorvaneCashDrawerTest";
    EXPECT_EQ(hub_.Request(), Hex(std::string("\x08\x02\x3A", 3) + static_cast<char>(name.size()) + name))
        << "Open sends no instHdl";
    EXPECT_EQ(handle, 4242);
    EXPECT_STREQ(text_, "RETURN:[0] OK");

    // The handle 41 is 29 in hex under key 10. Numbers are packed under key 22: 1000 is E8 07 (104
    // + 7 * 128), and -1 travels as the uint32 4294967295 in five bytes, FF FF FF FF 0F. The four
    // beep values thus take 5 + 2 + 1 + 2 = 10 bytes, the 0A in the last row.
    struct Case {
        const char* what;
        std::function<std::int32_t()> call;
        std::string request;
    } cases[] = {
        {"Claim 1000", [&] { return client.KUCashDrawerClaim(41, 1000, text_, sizeof text_); },
         "08 04 10 29 22 02 E8 07"},
        {"Claim -1", [&] { return client.KUCashDrawerClaim(41, -1, text_, sizeof text_); },
         "08 04 10 29 22 05 FF FF FF FF 0F"},
        {"SetDeviceEnabled", [&] { return client.KUCashDrawerSetDeviceEnabled(41, true, text_, sizeof text_); },
         "08 07 10 29 30 01"},
        {"SetAsyncMode", [&] { return client.KUCashDrawerSetAsyncMode(41, false, text_, sizeof text_); },
         "08 0A 10 29 30 00"},
        {"Close", [&] { return client.KUCashDrawerClose(41, text_, sizeof text_); }, "08 03 10 29"},
        {"Release", [&] { return client.KUCashDrawerRelease(41, text_, sizeof text_); }, "08 06 10 29"},
        {"OpenDrawer", [&] { return client.KUCashDrawerOpenDrawer(41, text_, sizeof text_); }, "08 0D 10 29"},
        {"WaitForDrawerClose",
         [&] { return client.KUCashDrawerWaitForDrawerClose(5, -1, 1000, 100, 300, text_, sizeof text_); },
         "08 0F 10 05 22 0A FF FF FF FF 0F E8 07 64 AC 02"},
    };
    for (const Case& c : cases) {
        // A code other than 0 shows that each function passes on drawerhub's own result and text
        // instead of making one up.
        hub_.Command("REP " + ReplyHex(Reply(102, "RETURN:[102] Device already claimed")));
        EXPECT_EQ(c.call(), 102) << c.what;
        EXPECT_EQ(hub_.Request(), c.request) << c.what;
        EXPECT_STREQ(text_, "RETURN:[102] Device already claimed") << c.what;
    }

    // Flags come from boolParam[0].
    Params flag = Reply(0, "RETURN:[0] OK");
    flag.add_boolparam(true);
    bool value = false;
    hub_.Command("REP " + ReplyHex(flag));
    EXPECT_EQ(client.KUCashDrawerOpened(41, &value, text_, sizeof text_), 0);
    EXPECT_EQ(hub_.Request(), "08 0E 10 29");
    EXPECT_TRUE(value);
    // Reset before each query, so that a true value can only come from the reply at hand.
    value = false;
    hub_.Command("REP " + ReplyHex(flag));
    EXPECT_EQ(client.KUCashDrawerGetClaimed(41, &value, text_, sizeof text_), 0);
    EXPECT_EQ(hub_.Request(), "08 05 10 29");
    EXPECT_TRUE(value);
    value = false;
    hub_.Command("REP " + ReplyHex(flag));
    EXPECT_EQ(client.KUCashDrawerGetDeviceEnabled(41, &value, text_, sizeof text_), 0);
    EXPECT_EQ(hub_.Request(), "08 08 10 29");
    EXPECT_TRUE(value);

    // The state counts only when the result is 0.
    Params state = Reply(0, "RETURN:[0] OK");
    state.add_uint32param(2);
    // Starts at a value that neither reply produces, so both the 2 and the later 0 must have been
    // written by the client.
    std::int32_t opos = -1;
    hub_.Command("REP " + ReplyHex(state));
    EXPECT_EQ(client.KUCashDrawerGetState(41, &opos, text_, sizeof text_), 0);
    EXPECT_EQ(hub_.Request(), "08 09 10 29");
    EXPECT_EQ(opos, 2);
    // The reply still carries the state 2; the error code alone must turn the output into 0.
    state.set_errorcode(101);
    hub_.Command("REP " + ReplyHex(state));
    EXPECT_EQ(client.KUCashDrawerGetState(41, &opos, text_, sizeof text_), 101);
    EXPECT_EQ(opos, 0);
    // Takes this request out of the queue, or the DirectIO check below would compare against it.
    hub_.Request();

    // DirectIO: command and data in order, the string; all three back.
    Params dio = Reply(104, "RETURN:[104] DirectIO not supported");
    // Unlike the state, these outputs are copied although the result is not 0.
    dio.add_uint32param(9);
    dio.add_strparam("back");
    hub_.Command("REP " + ReplyHex(dio));
    std::int32_t data = 7;
    std::string string = "in";
    std::string errorText;
    EXPECT_EQ(client.KUCashDrawerDirectIO(41, 3, &data, &string, &errorText), 104);
    EXPECT_EQ(hub_.Request(), "08 0C 10 29 22 02 03 07 3A 02 69 6E");
    EXPECT_EQ(data, 9);
    EXPECT_EQ(string, "back");
    EXPECT_EQ(errorText, "RETURN:[104] DirectIO not supported");

    hub_.Command("REP 50 00");
    EXPECT_EQ(client.KUCashDrawerExit(), 0);
    EXPECT_EQ(hub_.Request(), "08 01");
}

TEST_F(DrawerClient, ErrorTextFitsTheBufferOrSaysInsufficientBuffer) {
    UposCashDrawerZMQClient client(console_);
    // With its NUL this text fills the buffer exactly; the one with 1024 characters below is one
    // too long and is replaced as a whole, not cut.
    hub_.Command("REP " + ReplyHex(Reply(0, std::string(1023, 'a'))));
    EXPECT_EQ(client.KUCashDrawerOpenDrawer(1, text_, sizeof text_), 0);
    EXPECT_EQ(std::string(text_), std::string(1023, 'a'));
    hub_.Command("REP " + ReplyHex(Reply(0, std::string(1024, 'b'))));
    EXPECT_EQ(client.KUCashDrawerOpenDrawer(1, text_, sizeof text_), 0);
    EXPECT_STREQ(text_, "insufficent buffer.");
    // The 13 characters of the reply text do not fit in 8 bytes, and of the notice only seven fit
    // beside the NUL.
    char tiny[8];
    hub_.Command("REP " + ReplyHex(Reply(0, "RETURN:[0] OK")));
    EXPECT_EQ(client.KUCashDrawerOpenDrawer(1, tiny, sizeof tiny), 0);
    EXPECT_STREQ(tiny, "insuffi") << "even the notice is cut to the buffer";
}

TEST_F(DrawerClient, TracesNameTheFunctionAndTheMutex) {
    UposCashDrawerZMQClient client(console_);
    hub_.Command("REP " + ReplyHex(Reply(0, "RETURN:[0] OK")));
    client.KUCashDrawerOpenDrawer(1, text_, sizeof text_);
    hub_.Command("REP " + ReplyHex(Reply(0, "RETURN:[0] OK")));
    std::int32_t state = 0;
    client.KUCashDrawerGetState(1, &state, text_, sizeof text_);
    hub_.Command("REP 50 00");
    client.KUCashDrawerInit();
    std::vector<std::string> traces = Traces();
    // Stops here if lines are missing, since the checks below index them: four from OpenDrawer,
    // two from GetState and two from Init.
    ASSERT_GE(traces.size(), 8u);
    EXPECT_EQ(traces[0], "KUCashDrawerOpenDrawer.\n");
    EXPECT_EQ(traces[1], "KUCashDrawerOpenDrawer::m_lockZMQ enter.\n");
    // Only the start is compared, because the line goes on with the measured time.
    EXPECT_EQ(traces[2].rfind("ZMQ::Rev takes:", 0), 0u) << traces[2];
    EXPECT_EQ(traces[3], "KUCashDrawerOpenDrawer::m_lockZMQ leave.\n");
    EXPECT_EQ(traces[4], "KUCashDrawerGetState::m_lockZMQ enter.\n");
    EXPECT_EQ(traces[5].rfind("ZMQ::Rev takes:", 0), 0u);
    EXPECT_EQ(traces[6], "KUCashDrawerInit.\n") << "GetState leaves no leave line";
    EXPECT_EQ(traces[7].rfind("ZMQ::Rev takes:", 0), 0u) << "Init has no mutex lines";
    const std::string console = console_.str();
    EXPECT_NE(console.find("UposCashDrawerZMQClient:: Context created."), std::string::npos);
    EXPECT_NE(console.find("UposCashDrawerZMQClient::lazyConnect() connection string: tcp://127.0.0.1:" + hub_.Port()),
              std::string::npos);
    EXPECT_NE(console.find("UposCashDrawerZMQClient::lazyConnect() context/socket 1/1"), std::string::npos);

    // WaitForDrawerClose is timed: its report closes its lines.
    hub_.Command("REP " + ReplyHex(Reply(0, "RETURN:[0] OK")));
    client.KUCashDrawerWaitForDrawerClose(1, 0, 0, 0, 0, text_, sizeof text_);
    traces = Traces();
    // The timer is a local of the function, so it reports after the request has written its leave
    // line, which is therefore the last but one.
    const std::string timer = traces.back();
    EXPECT_EQ(timer.rfind("w:", 0), 0u) << timer;
    EXPECT_NE(timer.find("_Takes:"), std::string::npos) << timer;
    EXPECT_EQ(timer.substr(timer.size() - 7), "(ms).\r\n") << timer;
    EXPECT_EQ(traces[traces.size() - 2], "KUCashDrawerWaitForDrawerClose::m_lockZMQ leave.\n");
}

TEST_F(DrawerClient, TwoThreadsMakeWholeExchangesOneAfterTheOther) {
    UposCashDrawerZMQClient client(console_);
    Params flag = Reply(0, "RETURN:[0] OK");
    flag.add_boolparam(true);
    // AUTO picks the reply by command number (14 is Opened, 13 OpenDrawer), as the order in which
    // the threads' requests arrive is not known. Only the first reply has a flag, so a swapped one
    // would leave open false.
    hub_.Command("AUTO 14 " + ReplyHex(flag));
    hub_.Command("AUTO 13 " + ReplyHex(Reply(0, "RETURN:[0] OK")));
    constexpr int kRounds = 40;
    // Each counter is written by one thread and read after both joins, so neither needs a lock.
    int openedOk = 0;
    int openDrawerOk = 0;
    std::thread opener([&] {
        // Each thread has its own buffer; sharing text_ would be a data race.
        char text[drawerctl::kErrorTextBufferSize];
        for (int i = 0; i < kRounds; ++i) openDrawerOk += client.KUCashDrawerOpenDrawer(1, text, sizeof text) == 0;
    });
    std::thread reader([&] {
        char text[drawerctl::kErrorTextBufferSize];
        for (int i = 0; i < kRounds; ++i) {
            bool open = false;
            openedOk += client.KUCashDrawerOpened(1, &open, text, sizeof text) == 0 && open;
        }
    });
    opener.join();
    reader.join();
    EXPECT_EQ(openDrawerOk, kRounds);
    EXPECT_EQ(openedOk, kRounds);
    // Between an enter and its leave no other exchange begins.
    std::string holder;
    int exchanges = 0;
    for (const std::string& line : Traces()) {
        // Both lines are written while the mutex is held, so their order in the list is the order
        // of the exchanges. The line with the function's name comes before the lock and may fall
        // between them; neither search matches it.
        const std::size_t enter = line.find("::m_lockZMQ enter.");
        const std::size_t leave = line.find("::m_lockZMQ leave.");
        if (enter != std::string::npos) {
            EXPECT_TRUE(holder.empty()) << line << " while " << holder << " holds the mutex";
            holder = line.substr(0, enter);
        } else if (leave != std::string::npos) {
            EXPECT_EQ(line.substr(0, leave), holder);
            holder.clear();
            ++exchanges;
        }
    }
    EXPECT_EQ(exchanges, 2 * kRounds);
}

TEST_F(DrawerClient, ASilentServiceGivesATimeOutWithinTheBoundAndTheNextCallWorks) {
    setenv(drawerctl::kReplyTimeoutVariable, "2000", 1);
    // The client's looks move this clock on, so the waits of seconds below pass quickly and end at
    // a predictable time.
    kov::ScopedManualClock clock;
    UposCashDrawerZMQClient client(console_);
    // A claim's own time-out is added to the reply time-out, 2000 + 500 = 2500, while a negative
    // one adds nothing.
    struct Case {
        const char* what;
        std::function<std::int32_t()> call;
        std::int64_t boundMs;
        bool secondReceive;
    } cases[] = {
        {"Opened", [&] { bool o = true; return client.KUCashDrawerOpened(1, &o, text_, sizeof text_); }, 2000, true},
        {"Claim 500", [&] { return client.KUCashDrawerClaim(1, 500, text_, sizeof text_); }, 2500, false},
        {"Claim -1", [&] { return client.KUCashDrawerClaim(1, -1, text_, sizeof text_); }, 2000, false},
    };
    for (const Case& c : cases) {
        hub_.Command("SILENT");
        const std::int64_t start = kov::ClockMonotonicMs();
        EXPECT_EQ(c.call(), 112) << c.what;
        const std::int64_t waited = kov::ClockMonotonicMs() - start;
        EXPECT_GE(waited, c.boundMs) << c.what;
        // The clock moves in slices of 100 ms, so the bound may be overrun a little; two slices
        // are allowed.
        EXPECT_LT(waited, c.boundMs + 200) << c.what;
        EXPECT_EQ(std::string(text_), "RETURN:[112] No reply from drawerhub within " + std::to_string(c.boundMs) + " ms");
        EXPECT_EQ(client.lastExchange(), UposCashDrawerZMQClient::Exchange::kTimedOut);
        hub_.Request();
    }
    // Opened tries a second receive after a time-out and traces it; Claim does not.
    EXPECT_TRUE(Traced("KUCashDrawerOpened::ZMQ timeout.\n"));
    EXPECT_FALSE(Traced("KUCashDrawerClaim::ZMQ timeout.\n"));
    EXPECT_TRUE(Traced("ZMQ::Receive ret with error.\n"));

    // Outputs other than the text stay as they were.
    std::int32_t state = 77;
    hub_.Command("SILENT");
    EXPECT_EQ(client.KUCashDrawerGetState(1, &state, text_, sizeof text_), 112);
    EXPECT_EQ(state, 77);
    hub_.Request();

    // The next request goes out on a new socket and is answered.
    kov::ClockSet(nullptr);
    // The timed-out exchanges dropped their sockets, so no old request stands in the way of this
    // one.
    hub_.Command("REP " + ReplyHex(Reply(0, "RETURN:[0] OK")));
    EXPECT_EQ(client.KUCashDrawerOpenDrawer(1, text_, sizeof text_), 0);
    EXPECT_EQ(hub_.Request(), "08 0D 10 01");
    EXPECT_STREQ(text_, "RETURN:[0] OK");
}

TEST_F(DrawerClient, NoServiceGivesATimeOutAndABadReplyAFailure) {
    {
        setenv(drawerctl::kReplyTimeoutVariable, "1000", 1);
        setenv(drawerctl::kEndpointVariable, "tcp://127.0.0.1:1", 1);  // nobody listens there
        kov::ScopedManualClock clock;
        UposCashDrawerZMQClient nobody(console_);
        EXPECT_EQ(nobody.KUCashDrawerInit(), 112);
        // A wait without a bound while connected still ends here, because the connection never
        // comes up: the reply time-out limits that phase.
        EXPECT_EQ(nobody.KUCashDrawerWaitForDrawerClose(1, 0, 0, 0, 0, text_, sizeof text_), 112);
        EXPECT_STREQ(text_, "RETURN:[112] No connection to drawerhub within 1000 ms");
        setenv(drawerctl::kEndpointVariable, "not an endpoint", 1);
        // The endpoint is read once, in the constructor, so the changed variable needs a new
        // client.
        UposCashDrawerZMQClient broken(console_);
        EXPECT_EQ(broken.KUCashDrawerOpenDrawer(1, text_, sizeof text_), 111);
        EXPECT_STREQ(text_, "RETURN:[111] Request could not be sent to drawerhub");
        EXPECT_NE(console_.str().find("UposCashDrawerZMQClient::lazyConnect()"), std::string::npos);
    }
    setenv(drawerctl::kEndpointVariable, ("tcp://127.0.0.1:" + hub_.Port()).c_str(), 1);
    UposCashDrawerZMQClient client(console_);
    // An empty reply has no result code and a reply of garbage no message: neither is a success.
    for (const char* reply : {"", "FF FF FF"}) {
        hub_.Command(std::string("REP ") + reply);
        EXPECT_EQ(client.KUCashDrawerOpenDrawer(1, text_, sizeof text_), 111) << reply;
        EXPECT_STREQ(text_, "RETURN:[111] Reply of drawerhub is not a valid message");
        hub_.Request();
        // Init does not go through the same function as OpenDrawer and checks the reply itself, so
        // it is tried with both replies too.
        hub_.Command(std::string("REP ") + reply);
        EXPECT_EQ(client.KUCashDrawerInit(), 111) << reply;
        hub_.Request();
    }
    hub_.Command("REP 50 00");
    EXPECT_EQ(client.KUCashDrawerInit(), 0) << "the socket still works";
}

TEST_F(DrawerClient, WaitForDrawerCloseWaitsWhileConnectedAndFailsWhenTheServiceGoes) {
    UposCashDrawerZMQClient client(console_);
    // Makes sure the connection is up first; otherwise the wait below would end as a time-out
    // while connecting.
    hub_.Command("REP 50 00");
    ASSERT_EQ(client.KUCashDrawerInit(), 0);
    hub_.Request();
    hub_.Command("CLOSE");
    EXPECT_EQ(client.KUCashDrawerWaitForDrawerClose(1, 500, 1000, 100, 300, text_, sizeof text_), 111);
    EXPECT_STREQ(text_, "RETURN:[111] Connection to drawerhub lost before its reply");
    EXPECT_EQ(client.lastExchange(), UposCashDrawerZMQClient::Exchange::kConnectionLost);
    EXPECT_NE(console_.str().find("Error in UposCashDrawerZMQClient::rcvMsg()"), std::string::npos);
}

TEST_F(DrawerClient, DisconnectEndsTheContextAndTheNextRequestConnectsAgain) {
    UposCashDrawerZMQClient client(console_);
    hub_.Command("REP 50 00");
    EXPECT_EQ(client.KUCashDrawerInit(), 0);
    // The second "Context created." line searched for below shows that a new context was made, not
    // just a new socket.
    client.disconnect();
    hub_.Command("REP 50 00");
    EXPECT_EQ(client.KUCashDrawerExit(), 0);
    const std::string console = console_.str();
    const std::string created = "UposCashDrawerZMQClient:: Context created.";
    const std::size_t first = console.find(created);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(console.find(created, first + 1), std::string::npos);
    // Requests wait in the pipe, so both can be read at the end, in the order they were sent.
    EXPECT_EQ(hub_.Request(), "08 00");
    EXPECT_EQ(hub_.Request(), "08 01");
}

TEST(DrawerClientSettings, ReplyTimeoutParses) {
    // The output starts at 5 in each case, so a refused text is seen to leave it untouched. Zero,
    // a sign, a unit, an empty text and a leading blank are all refused.
    struct Case {
        const char* text;
        bool ok;
        std::int64_t value;
    } cases[] = {{"60000", true, 60000}, {"1", true, 1}, {"0", false, 5}, {"-5", false, 5},
                 {"12ms", false, 5},    {"", false, 5},  {" 7", false, 5}};
    for (const Case& c : cases) {
        std::int64_t value = 5;
        EXPECT_EQ(drawerctl::ParseReplyTimeoutMs(c.text, value), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    // An unusable value is reported on the console and the default stays; it does not keep the
    // client from being made.
    setenv(drawerctl::kReplyTimeoutVariable, "soon", 1);
    unsetenv(drawerctl::kEndpointVariable);
    std::ostringstream console;
    UposCashDrawerZMQClient client(console);
    EXPECT_EQ(client.replyTimeoutMs(), 60000);
    EXPECT_EQ(client.endpoint(), "tcp://127.0.0.1:5561");
    EXPECT_NE(console.str().find("ignoring DRAWERCTL_REPLY_TIMEOUT_MS=soon"), std::string::npos);
    unsetenv(drawerctl::kReplyTimeoutVariable);
}

}  // namespace
