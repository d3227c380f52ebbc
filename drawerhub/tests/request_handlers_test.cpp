// The cash-drawer protocol's schema and request handlers: golden bytes of
// messages, every command with its fields, missing fields, bad bodies.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drawerhub/drawer_library.h"
#include "drawerhub/request_handlers.h"
#include "drawerhub/tests/drawer_test_env.h"
#include "platform/folders/folders.h"
#include "platform/proc/proc.h"
#include "platform/reqserver/peer_process.h"
#include "platform/reqserver/reply_strings.h"
#include "platform/reqserver/testing/processes.h"
#include "platform/reqserver/testing/wire_bytes.h"

namespace {

using drawerhub::Params;
using drawerhub::UposCashDrawerRequestHandlers;
namespace pb = JposcashdrawerZMQ;

using kov::reqserver_testing::Hex;

std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// errorText then errorCode, as the handlers send them.
std::string TextAndCode(const std::string& text, const std::string& codeVarint) {
    return Bytes({0x4A, static_cast<int>(text.size())}) + text + Bytes({0x50}) + codeVarint;
}

TEST(CashDrawerSchema, MessagesSerialiseAsTheWireExpects) {
    Params init;
    init.set_cmd(pb::PrintcoreInit);
    EXPECT_EQ(Hex(init.SerializeAsString()), "08 00");
    Params ok;
    ok.set_errorcode(0);
    EXPECT_EQ(Hex(ok.SerializeAsString()), "50 00");
    Params claim;
    claim.set_cmd(pb::PrintcoreClaim);
    claim.set_insthdl(41);
    claim.add_uint32param(1000);
    EXPECT_EQ(Hex(claim.SerializeAsString()), "08 04 10 29 22 02 E8 07");
    Params wait;
    wait.add_uint32param(static_cast<std::uint32_t>(-1));
    EXPECT_EQ(Hex(wait.SerializeAsString()), "22 05 FF FF FF FF 0F");
    Params flags;
    flags.add_boolparam(true);
    flags.add_boolparam(false);
    EXPECT_EQ(Hex(flags.SerializeAsString()), "30 01 30 00") << "bools are not packed";
    Params negative;
    negative.set_errorcode(-1);
    EXPECT_EQ(Hex(negative.SerializeAsString()), "50 FF FF FF FF FF FF FF FF FF 01");

    // Packed bools and unpacked numbers from another writer are read.
    Params parsed;
    ASSERT_TRUE(parsed.ParseFromString(Bytes({0x32, 0x02, 0x01, 0x00, 0x20, 0x07})));
    ASSERT_EQ(parsed.boolparam_size(), 2);
    EXPECT_TRUE(parsed.boolparam(0));
    EXPECT_FALSE(parsed.boolparam(1));
    ASSERT_EQ(parsed.uint32param_size(), 1);
    EXPECT_EQ(parsed.uint32param(0), 7u);
    EXPECT_EQ(pb::CmdTypeCashDrawer_descriptor()->value_count(), 17);
    EXPECT_EQ(pb::CmdTypeCashDrawer_Name(pb::PrintcoreWaitForDrawerClose), "PrintcoreWaitForDrawerClose");
}

class DrawerhubHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("KOV_LIB_DIR", env_.Root().c_str(), 1);  // no hardware library: only the test drawer
        drawerhub::DrawerConsoleSet(&console_);
        while (drawerhub::CashDrawerInitCount() > 0) CashDrawerExit();
    }
    void TearDown() override {
        while (drawerhub::CashDrawerInitCount() > 0) CashDrawerExit();
        drawerhub::DrawerConsoleSet(nullptr);
    }
    Params Run(const Params& request, bool* stop = nullptr) {
        const std::string body = request.SerializeAsString();
        return RunBody(body, stop);
    }
    Params RunBody(const std::string& body, bool* stop = nullptr) {
        bool stopped = false;
        int command = -1;
        Params reply = handlers_.HandleBody(body.data(), body.size(), stopped, command);
        if (stop != nullptr) *stop = stopped;
        return reply;
    }
    static Params Request(pb::CmdTypeCashDrawer cmd, std::uint32_t handle) {
        Params p;
        p.set_cmd(cmd);
        p.set_insthdl(handle);
        return p;
    }
    std::uint32_t OpenTest() {
        Params open;
        open.set_cmd(pb::PrintcoreOpen);
        open.add_strparam("KorvaneCashDrawerTest");
        const Params reply = Run(open);
        EXPECT_EQ(reply.errorcode(), 0);
        return reply.insthdl();
    }

    drawerhub_test::TempEnvironment env_;
    std::ostringstream console_;
    UposCashDrawerRequestHandlers handlers_;
    const std::string okText_ = "RETURN:[0] OK";
};

TEST_F(DrawerhubHandlers, EveryCommandAnswersWithItsFields) {
    Params init;
    init.set_cmd(pb::PrintcoreInit);
    EXPECT_EQ(Hex(Run(init).SerializeAsString()), "50 00");

    const std::uint32_t h = OpenTest();
    EXPECT_GE(h, 1u);
    EXPECT_LE(h, 32767u);
    const std::string ok = TextAndCode(okText_, Bytes({0x00}));
    std::string handleField = Bytes({0x10});
    for (std::uint32_t v = h; ; v >>= 7) {
        handleField.push_back(static_cast<char>(v >= 0x80 ? (v & 0x7F) | 0x80 : v));
        if (v < 0x80) break;
    }

    struct Case {
        const char* what;
        Params request;
        std::string reply;
    };
    Params enable = Request(pb::PrintcoreSetDeviceEnabled, h);
    enable.add_boolparam(true);
    Params claim = Request(pb::PrintcoreClaim, h);
    claim.add_uint32param(1000);
    Params asyncOff = Request(pb::PrintcoreSetAsyncMode, h);
    asyncOff.add_boolparam(false);
    Params asyncOn = Request(pb::PrintcoreSetAsyncMode, h);
    asyncOn.add_boolparam(true);
    Params directIO = Request(pb::PrintcoreDirectIO, h);
    directIO.add_uint32param(5);
    directIO.add_uint32param(42);
    directIO.add_strparam(std::string("a\0b", 3));
    Params wait = Request(pb::PrintcoreWaitForDrawerClose, h);
    for (std::uint32_t v : {500u, 1000u, 100u, 300u}) wait.add_uint32param(v);
    const Case cases[] = {
        {"SetDeviceEnabled", enable, ok},
        {"GetDeviceEnabled", Request(pb::PrintcoreGetDeviceEnabled, h), Bytes({0x30, 0x01}) + ok},
        {"Claim", claim, ok},
        {"GetClaimed", Request(pb::PrintcoreGetClaimed, h), Bytes({0x30, 0x01}) + ok},
        {"GetState", Request(pb::PrintcoreGetState, h), Bytes({0x22, 0x01, 0x02}) + ok},
        {"SetAsyncMode false", asyncOff, ok},
        {"SetAsyncMode true", asyncOn, TextAndCode("RETURN:[106] AsyncMode is not supported", Bytes({0x6A}))},
        {"GetAsyncMode", Request(pb::PrintcoreGetAsyncMode, h), Bytes({0x30, 0x00}) + ok},
        {"DirectIO", directIO,
         Bytes({0x22, 0x01, 42, 0x3A, 0x03, 'a', 0, 'b'}) +
             TextAndCode("RETURN:[104] DirectIO not supported", Bytes({0x68}))},
        {"OpenDrawer", Request(pb::PrintcoreOpenDrawer, h), ok},
        {"Opened", Request(pb::PrintcoreOpened, h), Bytes({0x30, 0x00}) + ok},
        {"WaitForDrawerClose", wait, ok},
        {"Release", Request(pb::PrintcoreRelease, h), ok},
        {"GetClaimed after Release", Request(pb::PrintcoreGetClaimed, h), Bytes({0x30, 0x00}) + ok},
        {"Close", Request(pb::PrintcoreClose, h), handleField + ok},
        {"Opened after Close", Request(pb::PrintcoreOpened, h),
         Bytes({0x30, 0x00}) + TextAndCode("RETURN:[101] Invalid handle", Bytes({0x65}))},
        {"GetState after Close", Request(pb::PrintcoreGetState, h),
         Bytes({0x22, 0x01, 0x00}) + TextAndCode("RETURN:[101] Invalid handle", Bytes({0x65}))},
    };
    for (const Case& c : cases) {
        bool stop = true;
        EXPECT_EQ(Hex(Run(c.request, &stop).SerializeAsString()), Hex(c.reply)) << c.what;
        EXPECT_FALSE(stop) << c.what;
    }

    Params unknown;
    unknown.set_cmd(pb::PrintcoreOpen);
    unknown.add_strparam("korvanecashdrawer");
    EXPECT_EQ(Hex(Run(unknown).SerializeAsString()),
              Hex(Bytes({0x10, 0x00}) + TextAndCode("RETURN:[109] Unknown device name", Bytes({0x6D}))));
}

// DirectIO gives its string back: bytes of the request that are no UTF-8
// go out as U+FFFD, so that a strict client accepts the reply; valid text
// and NUL bytes stay as they came.
TEST_F(DrawerhubHandlers, RepliedStringsAreValidUtf8) {
    Params init;
    init.set_cmd(pb::PrintcoreInit);
    ASSERT_EQ(Run(init).errorcode(), 0);
    const std::uint32_t h = OpenTest();
    const std::string fffd = "\xef\xbf\xbd";
    const struct {
        std::string sent;
        std::string replied;
    } cases[] = {
        {"ab\xff", "ab" + fffd},
        {"\xc3(\xe2\x82", fffd + "(" + fffd + fffd},
        {std::string("\xc3\xa9\0\xe2\x82\xac", 6), std::string("\xc3\xa9\0\xe2\x82\xac", 6)},
    };
    for (const auto& c : cases) {
        Params directIO = Request(pb::PrintcoreDirectIO, h);
        directIO.add_uint32param(5);
        directIO.add_uint32param(0);
        directIO.add_strparam(c.sent);
        const Params reply = Run(directIO);
        ASSERT_EQ(reply.strparam_size(), 1) << Hex(c.sent);
        EXPECT_EQ(Hex(reply.strparam(0)), Hex(c.replied));
        EXPECT_EQ(reply.errortext(), "RETURN:[104] DirectIO not supported");
    }
}

// The reply's strings are repaired without reflection: every string field
// the message has (each set to bytes that are no UTF-8) comes out as the
// reflection's repair of all string fields gives it, and valid.
TEST(DrawerhubReplyStrings, EveryStringFieldIsRepairedAsByReflection) {
    using google::protobuf::FieldDescriptor;
    Params reply;
    const auto* descriptor = reply.GetDescriptor();
    const auto* reflection = reply.GetReflection();
    int strings = 0;
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor* field = descriptor->field(i);
        if (field->type() != FieldDescriptor::TYPE_STRING) continue;
        ++strings;
        if (field->is_repeated()) {
            reflection->AddString(&reply, field, "ok");
            reflection->AddString(&reply, field, "a\xff" + std::to_string(i));
        } else {
            reflection->SetString(&reply, field, "\xc3(" + std::to_string(i));
        }
    }
    ASSERT_GE(strings, 2);
    reply.set_buffer("\xff");  // bytes stay as they are
    Params typed = reply;
    Params reflected = reply;
    kov::reqserver::RepairParamsStrings(typed);
    kov::reqserver::RepairStringFields(reflected);
    EXPECT_EQ(Hex(typed.SerializeAsString()), Hex(reflected.SerializeAsString()));
    EXPECT_NE(Hex(typed.SerializeAsString()), Hex(reply.SerializeAsString()));
    EXPECT_EQ(typed.buffer(), "\xff");
}

TEST_F(DrawerhubHandlers, MissingFieldsReadAsAbsent) {
    Params init;
    init.set_cmd(pb::PrintcoreInit);
    Run(init);
    // Open without a name: no such device; no handle: a new one.
    Params open;
    open.set_cmd(pb::PrintcoreOpen);
    EXPECT_EQ(Run(open).errorcode(), 109);
    open.add_strparam(std::string("KorvaneCashDrawerTest\0x", 23));
    EXPECT_EQ(Run(open).errorcode(), 109) << "a NUL inside the name";
    const std::uint32_t h = OpenTest();
    // SetDeviceEnabled without a flag disables; Claim without a time-out does not wait.
    Params enable = Request(pb::PrintcoreSetDeviceEnabled, h);
    EXPECT_EQ(Run(enable).errorcode(), 0);
    EXPECT_FALSE(Run(Request(pb::PrintcoreGetDeviceEnabled, h)).boolparam(0));
    EXPECT_EQ(Run(Request(pb::PrintcoreClaim, h)).errorcode(), 0);
    EXPECT_EQ(Run(Request(pb::PrintcoreWaitForDrawerClose, h)).errorcode(), 105) << "disabled";
    // No handle at all.
    Params noHandle;
    noHandle.set_cmd(pb::PrintcoreRelease);
    EXPECT_EQ(Run(noHandle).errorcode(), 101);
    // A handle beyond int32 is no handle.
    EXPECT_EQ(Run(Request(pb::PrintcoreRelease, 0xFFFFFFFFu)).errorcode(), 101);
    // A packed bool from another writer enables.
    const std::string body = Request(pb::PrintcoreSetDeviceEnabled, h).SerializeAsString() + Bytes({0x32, 0x01, 0x01});
    EXPECT_EQ(RunBody(body).errorcode(), 0);
    EXPECT_TRUE(Run(Request(pb::PrintcoreGetDeviceEnabled, h)).boolparam(0));
}

TEST_F(DrawerhubHandlers, BadBodiesAre106AndRunNothing) {
    struct Case {
        const char* what;
        std::string body;
        const char* text;
    } cases[] = {
        {"garbage", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "request is not a valid Params message"},
        {"empty", "", "request carries no command"},
        {"no cmd", Bytes({0x10, 0x05}), "request carries no command"},
        {"cmd 99", Bytes({0x08, 0x63}), "unknown command 99"},
        {"cmd 17", Bytes({0x08, 0x11, 0x10, 0x01}), "unknown command 17"},
    };
    for (const Case& c : cases) {
        const Params reply = RunBody(c.body);
        EXPECT_EQ(reply.errorcode(), 106) << c.what;
        EXPECT_EQ(reply.errortext(), c.text) << c.what;
        EXPECT_EQ(drawerhub::CashDrawerInitCount(), 0) << c.what << ": nothing ran (Init would count)";
    }
}

// The root a control compares with its own: the root reached through a link
// answers as the folder itself, with the prefix, then drawerhub's settings
// resolved (a folder through a link as the folder itself, the library folder
// and the simulated drawer's state file by default where their variables are
// unset); the library need not be started, and nothing is started by the
// question.
TEST_F(DrawerhubHandlers, ServedRootAnswersTheCanonicalRootThePrefixAndTheSettings) {
    const std::filesystem::path real = std::filesystem::path(env_.Root()) / "served";
    std::filesystem::create_directories(real / "log");
    std::filesystem::create_directory_symlink(real, real.string() + "-link");
    const std::vector<std::string> names = {"KOV_ROOT", "KOV_LOG_DIR", "KOV_LIB_DIR", "KOV_KOVHAL_STATE"};
    std::vector<std::pair<std::string, std::optional<std::string>>> kept;
    for (const std::string& name : names) {
        const char* value = std::getenv(name.c_str());
        kept.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("KOV_ROOT", (real.string() + "-link/").c_str(), 1);
    setenv("KOV_LOG_DIR", (real.string() + "-link/log/").c_str(), 1);
    unsetenv("KOV_LIB_DIR");
    unsetenv("KOV_KOVHAL_STATE");
    Params ask;
    ask.set_cmd(pb::PrintcoreServedRoot);
    const Params reply = Run(ask);
    const std::string runtime = std::filesystem::weakly_canonical(kov::FolderGet(kov::Folder::Runtime)).string();
    for (const auto& [name, value] : kept) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
    EXPECT_EQ(reply.errorcode(), 0);
    const std::string canonical = std::filesystem::canonical(real).string();
    const std::vector<std::string> strings(reply.strparam().begin(), reply.strparam().end());
    EXPECT_EQ(strings, (std::vector<std::string>{
                           canonical, std::string(std::getenv("KOV_IPC_PREFIX")), "KOV_LOG_DIR=" + canonical + "/log",
                           "KOV_RUNTIME_DIR=" + runtime,
                           "KOV_LIB_DIR=" + std::filesystem::canonical(kov::ProgramFolderGet()).string(),
                           "KOV_KOVHAL_STATE=" + runtime + "/kovhal.state"}));
    EXPECT_EQ(drawerhub::CashDrawerInitCount(), 0);
}

// The handlers as the server runs them for an application whose connection
// the test holds at its server end, as the service's socket would: what the
// application opened and claimed, and what the next steps of the service
// end of it (their log lines) as the application ends.
class DrawerhubHolds : public DrawerhubHandlers {
protected:
    using Look = kov::reqserver::ApplicationHolds::Look;

    kov::reqserver::RequestPeer PeerOf(int serverEnd) {
        kov::reqserver::RequestPeer peer;
        peer.connectionFd = serverEnd;
        peer.connection = kov::reqserver::ConnectionOf(serverEnd);
        return peer;
    }
    Params RunFor(const kov::reqserver::RequestPeer& peer, const Params& request) {
        const std::string body = request.SerializeAsString();
        bool stop = false;
        int command = -1;
        return handlers_.HandleBody(body.data(), body.size(), stop, command, &peer);
    }
    // Init, then Open of the test drawer by peer; its handle.
    std::uint32_t OpenFor(const kov::reqserver::RequestPeer& peer) {
        Params init;
        init.set_cmd(pb::PrintcoreInit);
        Run(init);
        Params open;
        open.set_cmd(pb::PrintcoreOpen);
        open.add_strparam("KorvaneCashDrawerTest");
        const Params opened = RunFor(peer, open);
        EXPECT_EQ(opened.errorcode(), 0) << opened.errortext();
        return opened.insthdl();
    }
    // Claim of handle by peer.
    std::int32_t ClaimFor(const kov::reqserver::RequestPeer& peer, std::uint32_t handle) {
        Params claim = Request(pb::PrintcoreClaim, handle);
        claim.add_uint32param(0);
        return RunFor(peer, claim).errorcode();
    }
    // Open and Claim of the test drawer by peer; its handle.
    std::uint32_t OpenAndClaim(const kov::reqserver::RequestPeer& peer) {
        const std::uint32_t handle = OpenFor(peer);
        EXPECT_EQ(ClaimFor(peer, handle), 0);
        return handle;
    }
    // GetClaimed of handle: 101 once its instance was closed.
    std::int32_t ClaimedCode(std::uint32_t handle) { return Run(Request(pb::PrintcoreGetClaimed, handle)).errorcode(); }
    static std::string EndedLine(const std::string& who, std::uint32_t handle) {
        return "drawerhub: " + who + " ended without ReleaseDevice and Close: device \"KorvaneCashDrawerTest\" (handle " +
               std::to_string(handle) + ") released and closed\n";
    }
    // A client in a process of its own that connects to the listener, forks
    // when asked (both then hold the connection) and sleeps until killed.
    static std::shared_ptr<kov::proc::Child> Client(int port, bool fork) {
        const std::string script =
            "import os, socket, sys, time\n"
            "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
            "if sys.argv[2] == 'fork': os.fork()\n"
            "while True: time.sleep(600)\n";
        return kov::reqserver_testing::PythonChild(script, {std::to_string(port), fork ? "fork" : "no"});
    }

    kov::reqserver_testing::LoopbackListener listener_;
};

// A client without an identity that shuts its socket before the service
// reads its Claim has left: what it claimed ends at the next step, also one
// that answers a request (which takes only what the watching thread saw).
TEST_F(DrawerhubHolds, AClaimWhoseSenderShutItsSocketBeforeItWasReadEndsAtOnce) {
    const int client = listener_.Connect();
    const int server = listener_.Accept();
    ASSERT_GE(server, 0);
    const kov::reqserver::RequestPeer peer = PeerOf(server);
    // The steps of the requests before have started the watching thread.
    EXPECT_TRUE(handlers_.EndHoldsOfEndedApplications(Look::kWatched).empty());
    const std::uint32_t handle = OpenFor(peer);
    ::close(client);  // shut by the other end: this end is in CLOSE_WAIT
    EXPECT_EQ(ClaimFor(peer, handle), 0);
    EXPECT_EQ(handlers_.EndHoldsOfEndedApplications(Look::kWatched),
              std::vector<std::string>{EndedLine("an application whose connection closed", handle)});
    EXPECT_EQ(ClaimedCode(handle), 101);
    ::close(server);
}

// An application that forks after connecting: both processes hold the
// connection, and the one found holding it is followed with the connection.
// The claim stays while one of them lives, whichever ends first, and ends at
// the next exact look once both have closed (this end of the connection then
// in CLOSE_WAIT, as long as the service has not closed it).
TEST_F(DrawerhubHolds, AnApplicationThatForksAfterConnectingHoldsItsClaimUntilBothHaveClosed) {
    for (const bool parentFirst : {true, false}) {
        SCOPED_TRACE(parentFirst ? "the parent ends first" : "the child ends first");
        const std::shared_ptr<kov::proc::Child> parent = Client(listener_.Port(), true);
        const int server = listener_.Accept();
        ASSERT_GE(server, 0);
        int child = 0;
        while ((child = kov::reqserver_testing::OnlyChildOf(parent->Pid())) == 0) std::this_thread::yield();
        const std::uint32_t handle = OpenAndClaim(PeerOf(server));
        const auto end = [&](bool theParent) {
            if (theParent) {
                ::kill(parent->Pid(), SIGKILL);
                ASSERT_TRUE(parent->WaitExit(-1));
            } else {
                ::kill(child, SIGKILL);
                while (!kov::reqserver_testing::EndedOrZombie(child)) std::this_thread::yield();
            }
        };
        end(parentFirst);
        EXPECT_TRUE(handlers_.EndHoldsOfEndedApplications(Look::kNow).empty()) << "one of them lives";
        EXPECT_EQ(ClaimedCode(handle), 0);
        end(!parentFirst);
        const std::vector<std::string> lines = handlers_.EndHoldsOfEndedApplications(Look::kNow);
        const auto lineOf = [&](int pid) {
            return std::vector<std::string>{EndedLine("the application of pid " + std::to_string(pid), handle)};
        };
        EXPECT_TRUE(lines == lineOf(static_cast<int>(parent->Pid())) || lines == lineOf(child))
            << (lines.empty() ? std::string("no line") : lines[0]);
        EXPECT_EQ(ClaimedCode(handle), 101);
        ::close(server);
    }
}

// The first look of a request step (the first that would take what the
// watching thread saw) after a holder was killed already ends its claim: the
// thread starts there, and has seen nothing yet.
TEST_F(DrawerhubHolds, TheFirstRequestAfterAHoldersEndFindsItsClaimEnded) {
    const std::shared_ptr<kov::proc::Child> app = Client(listener_.Port(), false);
    const int server = listener_.Accept();
    ASSERT_GE(server, 0);
    const std::uint32_t handle = OpenAndClaim(PeerOf(server));
    ::kill(app->Pid(), SIGKILL);
    ASSERT_TRUE(app->WaitExit(-1));
    EXPECT_EQ(handlers_.EndHoldsOfEndedApplications(Look::kWatched),
              std::vector<std::string>{EndedLine("the application of pid " + std::to_string(app->Pid()), handle)});
    EXPECT_EQ(ClaimedCode(handle), 101);
    ::close(server);
}

TEST_F(DrawerhubHandlers, ExitStopsOnlyWhenTheLibraryIsNoLongerInitialised) {
    Params init;
    init.set_cmd(pb::PrintcoreInit);
    Params exit;
    exit.set_cmd(pb::PrintcoreExit);
    Run(init);
    Run(init);
    bool stop = true;
    EXPECT_EQ(Hex(Run(exit, &stop).SerializeAsString()), "50 00");
    EXPECT_FALSE(stop) << "another client still uses the library";
    Run(exit, &stop);
    EXPECT_TRUE(stop);
    Run(exit, &stop);
    EXPECT_TRUE(stop) << "an Exit without Init ends drawerhub too";
}

}  // namespace
