// Which application sent a request, found from the request's connection
// (RequestServer::requestPeer, PeerProcessOf), and the instances that
// applications hold, which end with their process (ApplicationHolds).
#include "platform/reqserver/peer_process.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include "platform/proc/proc.h"
#include "platform/reqserver/application_holds.h"
#include "platform/reqserver/request_server.h"
#include "platform/reqserver/testing/processes.h"

namespace {

using kov::reqserver::ApplicationHolds;
using kov::reqserver::PeerProcess;
using kov::reqserver::PeerProcessOf;
using kov::reqserver::PidOfIdentity;
using kov::reqserver::RequestServer;
using kov::reqserver_testing::OnlyChildOf;
using kov::reqserver_testing::PythonChild;
using State = PeerProcess::State;

constexpr int kReceiveTimeoutMs = 10000;
constexpr int kSteps = 200;  // 50 ms each: the bound of a request's arrival

// Answers every request and keeps what PeerProcessOf said of its sender.
class SenderService : public kov::reqserver::RequestService {
public:
    kov::reqserver::HandlerResult handle(std::string_view) override {
        senders.push_back(PeerProcessOf(server->requestPeer()));
        routingIds.push_back(server->requestPeer().routingId);
        return {"ok", false};
    }
    std::string extraFramesReply() override { return "frames"; }
    void console(std::string_view) override {}

    RequestServer* server = nullptr;
    std::vector<PeerProcess> senders;
    std::vector<std::string> routingIds;
};

// A server of service (which knows it) bound to a free loopback port.
template <class Service>
struct ServerOf {
    Service service;
    RequestServer server{service, kov::reqserver::ServerOptions()};
    std::string endpoint;

    ServerOf() {
        service.server = &server;
        EXPECT_EQ(server.prepare("*"), 0);
        endpoint = server.boundEndpoint();
    }
};

struct Server : ServerOf<SenderService> {
    // Steps until one more request was handled; its sender.
    PeerProcess Next() {
        const std::size_t before = service.senders.size();
        for (int i = 0; i < kSteps && service.senders.size() == before; ++i) server.processRequest();
        EXPECT_GT(service.senders.size(), before) << "no request arrived";
        return service.senders.size() > before ? service.senders.back() : PeerProcess();
    }
    // Steps until the client process from has sent its request, however long
    // it takes to start, or until it has ended without one; its sender.
    PeerProcess NextFrom(const kov::proc::Child& from) {
        const std::size_t before = service.senders.size();
        while (service.senders.size() == before && !kov::proc::PidFdEnded(from.PidFd())) server.processRequest();
        EXPECT_GT(service.senders.size(), before) << "the client ended without a request";
        return service.senders.size() > before ? service.senders.back() : PeerProcess();
    }
};

// A REQ client of this process, with the identity given (none when empty).
zmq::socket_t Client(zmq::context_t& ctx, const std::string& endpoint, const std::string& identity) {
    zmq::socket_t req(ctx, zmq::socket_type::req);
    req.set(zmq::sockopt::linger, 0);
    req.set(zmq::sockopt::rcvtimeo, kReceiveTimeoutMs);
    if (!identity.empty()) req.set(zmq::sockopt::routing_id, identity);
    req.connect(endpoint);
    return req;
}

// Sends one request from req and lets the server answer it; the sender it saw.
PeerProcess Ask(Server& s, zmq::socket_t& req) {
    EXPECT_TRUE(req.send(zmq::buffer(std::string("hello")), zmq::send_flags::none));
    const PeerProcess sender = s.Next();
    zmq::message_t answer;
    EXPECT_TRUE(req.recv(answer, zmq::recv_flags::none));
    return sender;
}

std::string IdentityOf(int pid, int serial) { return "UPOS1-" + std::to_string(pid) + "-" + std::to_string(serial); }

// A pid that has ended (and been reaped).
int EndedPid() {
    const kov::proc::SpawnResult run = kov::proc::Spawn("/bin/true", {});
    EXPECT_TRUE(run.started) << run.message;
    EXPECT_TRUE(run.child->WaitExit(kReceiveTimeoutMs));
    return run.child->Pid();
}

// Another process of this host that is not a client: a sleeping child.
std::shared_ptr<kov::proc::Child> Sleeper() {
    const kov::proc::SpawnResult run = kov::proc::Spawn("/bin/sleep", {"sleep", "600"});
    EXPECT_TRUE(run.started) << run.message;
    return run.child;
}

// A client in a process of its own (Python's zmq): connects to endpoint with
// the identity "UPOS1-<its pid>-1" (or none), asks once, and sleeps until killed.
std::shared_ptr<kov::proc::Child> ChildClient(const std::string& endpoint, bool identity) {
    const std::string script =
        "import os, sys, time, zmq\n"
        "s = zmq.Context().socket(zmq.REQ)\n"
        "if sys.argv[2] == 'identity': s.setsockopt(zmq.IDENTITY, ('UPOS1-%d-1' % os.getpid()).encode())\n"
        "s.connect(sys.argv[1]); s.send(b'hello'); s.recv(); time.sleep(600)\n";
    return PythonChild(script, {endpoint, identity ? "identity" : "none"});
}

TEST(PeerProcess, IdentityNamesAPidOnlyInItsOwnForm) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"UPOS1-4711-1", 4711},     {"UPOS1-4711-4294967295", 4711}, {"UPOS1-1-0", 1},
        {"UPOS1-4711", 0},          {"UPOS1-4711-", 0},              {"UPOS1--1", 0},
        {"UPOS1-0-1", 0},           {"UPOS1-47x1-1", 0},             {"UPOS1-4711-1x", 0},
        {"UPOS2-4711-1", 0},        {"upos1-4711-1", 0},             {std::string("\0A\0\0\1", 5), 0},
        {"UPOS1-99999999999-1", 0}, {"UPOS1-2147483648-1", 0},       {"", 0},
    };
    for (const auto& [routingId, pid] : cases) EXPECT_EQ(PidOfIdentity(routingId), pid) << routingId;
}

TEST(PeerProcess, TheConnectionTellsWhichProcessSent) {
    Server s;
    zmq::context_t ctx(1);
    const int self = static_cast<int>(getpid());
    struct Case {
        const char* what;
        std::string identity;
        State state;
        int pid;
    };
    const int ended = EndedPid();
    std::shared_ptr<kov::proc::Child> sleeper = Sleeper();
    const int other = static_cast<int>(sleeper->Pid());
    const std::vector<Case> cases = {
        {"its own identity", IdentityOf(self, 1), State::kRunning, self},
        {"a reconnected socket's identity", IdentityOf(self, 2), State::kRunning, self},
        {"no identity: the one holder of the connection", "", State::kRunning, self},
        {"an identity that names another live process", IdentityOf(other, 1), State::kRunning, self},
        {"an identity that names pid 1", IdentityOf(1, 1), State::kRunning, self},
        {"an identity of an ended process", IdentityOf(ended, 1), State::kRunning, self},
        {"a routing id of another form", "client-7", State::kRunning, self},
    };
    for (const Case& c : cases) {
        zmq::socket_t req = Client(ctx, s.endpoint, c.identity);
        const PeerProcess sender = Ask(s, req);
        EXPECT_EQ(sender.state, c.state) << c.what;
        EXPECT_EQ(sender.pid, c.pid) << c.what;
        if (!c.identity.empty()) {
            EXPECT_EQ(s.service.routingIds.back(), c.identity) << c.what;
        }
    }
    ::kill(sleeper->Pid(), SIGKILL);
    EXPECT_TRUE(s.server.requestPeer().routingId.empty()) << "no peer between requests";
    EXPECT_EQ(s.server.requestPeer().connectionFd, -1);
}

TEST(PeerProcess, AClientOfAnotherProcessIsThatProcessUntilItEnds) {
    Server s;
    for (const bool identity : {true, false}) {
        std::shared_ptr<kov::proc::Child> child = ChildClient(s.endpoint, identity);
        const PeerProcess sender = s.NextFrom(*child);
        EXPECT_EQ(sender.state, State::kRunning) << identity;
        EXPECT_EQ(sender.pid, child->Pid()) << identity;

        ApplicationHolds holds;
        holds.Opened(3, "TEST1", sender);
        holds.Opened(4, "1", sender);
        holds.Claimed(4, sender);
        holds.Opened(5, "2", PeerProcess{State::kRunning, static_cast<int>(getpid())});
        holds.Opened(6, "3", PeerProcess());
        EXPECT_EQ(holds.HolderOf(3), child->Pid());
        EXPECT_EQ(holds.HolderOf(6), 0) << "nobody that can be told";
        EXPECT_TRUE(holds.TakeEnded().empty()) << "the application runs";

        ::kill(child->Pid(), SIGKILL);
        ASSERT_TRUE(child->WaitExit(-1));
        const std::vector<ApplicationHolds::Ended> ended = holds.TakeEnded();
        ASSERT_EQ(ended.size(), 2u);
        EXPECT_EQ(ended[0].handle, 3);
        EXPECT_EQ(ended[0].device, "TEST1");
        EXPECT_EQ(ended[0].pid, child->Pid());
        EXPECT_EQ(ended[1].handle, 4);
        EXPECT_TRUE(holds.TakeEnded().empty()) << "each instance ends once";
        EXPECT_EQ(holds.HolderOf(5), static_cast<int>(getpid()));
        EXPECT_EQ(holds.HolderOf(6), 0);
    }
}

// An application that sent its request and ended before the server looked
// at it: no process holds the connection any more, so only its identity can
// say who it was. The client writes its greeting, READY and request at once,
// as a REQ socket does, and closes without waiting for the server's side.
TEST(PeerProcess, ARequestWhoseSenderHasGoneIsThatOfItsIdentityWhenItEnded) {
    const std::string script =
        "import os, socket, struct, sys\n"
        "ident = ('UPOS1-%d-1' % os.getpid()).encode() if sys.argv[2] == 'identity' else b''\n"
        "prop = lambda n, v: bytes([len(n)]) + n + struct.pack('>I', len(v)) + v\n"
        "ready = b'\\x05READY' + prop(b'Socket-Type', b'REQ') + prop(b'Identity', ident)\n"
        "greeting = b'\\xff' + bytes(8) + b'\\x7f\\x03\\x00' + b'NULL'.ljust(20, b'\\0') + bytes(32)\n"
        "wire = greeting + bytes([4, len(ready)]) + ready + b'\\x01\\x00\\x00\\x05hello'\n"
        "s = socket.create_connection(('127.0.0.1', int(sys.argv[1].rsplit(':', 1)[1])))\n"
        "s.sendall(wire); s.close()\n";
    for (const bool identity : {true, false}) {
        Server s;
        const std::shared_ptr<kov::proc::Child> child = PythonChild(script, {s.endpoint, identity ? "identity" : "none"});
        ASSERT_TRUE(child);
        int status = -1;
        ASSERT_TRUE(child->WaitExit(-1, &status));
        ASSERT_EQ(status, 0) << "the client sent its request";
        const PeerProcess sender = s.Next();
        // Without an identity only the closed connection is left to tell:
        // its sender has left, whoever it was.
        EXPECT_EQ(sender.state, identity ? State::kEnded : State::kLeft) << identity;
        EXPECT_EQ(sender.pid, identity ? child->Pid() : 0) << identity;
    }
}

// An application in a pid namespace of its own that shares this host's
// loopback (a container of the host's network): it knows itself as pid 1 and
// says so in its identity, while this host sees it under another pid. It is
// that process, watched under the pid this host knows, until it ends.
TEST(PeerProcess, AClientInAPidNamespaceOfItsOwnIsThatProcessUntilItEnds) {
    const kov::proc::SpawnResult probe = kov::proc::Spawn("/usr/bin/unshare", {"unshare", "--pid", "--fork", "/bin/true"});
    int status = -1;
    if (!probe.started || !probe.child->WaitExit(kReceiveTimeoutMs, &status) || status != 0) {
        GTEST_SKIP() << "no pid namespace can be made here (unshare --pid needs CAP_SYS_ADMIN)";
    }
    Server s;
    const std::string script =
        "import os, sys, time, zmq\n"
        "s = zmq.Context().socket(zmq.REQ)\n"
        "s.setsockopt(zmq.IDENTITY, ('UPOS1-%d-1' % os.getpid()).encode())\n"
        "s.connect(sys.argv[1]); s.send(b'hello'); s.recv(); time.sleep(600)\n";
    const kov::proc::SpawnResult run = kov::proc::Spawn(
        "/usr/bin/unshare", {"unshare", "--pid", "--fork", "/usr/bin/python3", "-c", script, s.endpoint});
    ASSERT_TRUE(run.started) << run.message;
    const PeerProcess sender = s.NextFrom(*run.child);
    const int client = OnlyChildOf(static_cast<int>(run.child->Pid()));
    ASSERT_GT(client, 1);
    EXPECT_EQ(s.service.routingIds.back(), "UPOS1-1-1") << "the client knows itself as pid 1";
    EXPECT_EQ(sender.state, State::kRunning);
    EXPECT_EQ(sender.pid, client);

    ApplicationHolds holds;
    holds.Claimed(7, sender);
    EXPECT_TRUE(holds.TakeEnded().empty()) << "the application runs";
    ::kill(client, SIGKILL);  // the namespace's first process: unshare then ends too
    ASSERT_TRUE(run.child->WaitExit(-1));
    const std::vector<ApplicationHolds::Ended> ended = holds.TakeEnded();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].handle, 7);
    EXPECT_EQ(ended[0].pid, client);
}

// What the holds' watching thread has seen end, taken as a request step
// takes it (no exact look), until count instances came; bounded, so that a
// holder the thread never watches fails the test instead of hanging it.
std::vector<ApplicationHolds::Ended> SeenEnded(ApplicationHolds& holds, std::size_t count) {
    std::vector<ApplicationHolds::Ended> seen;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.size() < count && std::chrono::steady_clock::now() < bound) {
        for (const ApplicationHolds::Ended& ended : holds.TakeEnded(ApplicationHolds::Look::kWatched)) {
            seen.push_back(ended);
        }
        std::this_thread::yield();
    }
    return seen;
}

// The watching thread follows the holders as they come and go (an open, a
// claim by another, a close) and marks each one that ends, so a step that
// only reads its marks ends that holder's instances and no living one's.
TEST(ApplicationHolds, TheWatchingThreadSeesEachHolderEnd) {
    const std::shared_ptr<kov::proc::Child> a = Sleeper();
    const std::shared_ptr<kov::proc::Child> b = Sleeper();
    const std::shared_ptr<kov::proc::Child> c = Sleeper();
    auto running = [](const kov::proc::Child& child) {
        return PeerProcess{State::kRunning, static_cast<int>(child.Pid())};
    };
    const PeerProcess self{State::kRunning, static_cast<int>(getpid())};
    ApplicationHolds holds;
    EXPECT_TRUE(holds.TakeEnded(ApplicationHolds::Look::kWatched).empty()) << "nothing held: the thread starts";
    holds.Opened(1, "1", running(*a));
    holds.Opened(2, "2", self);
    holds.Opened(3, "3", self);
    holds.Claimed(2, running(*b));

    ::kill(b->Pid(), SIGKILL);
    ASSERT_TRUE(b->WaitExit(-1));
    std::vector<ApplicationHolds::Ended> seen = SeenEnded(holds, 1);
    ASSERT_EQ(seen.size(), 1u) << "the claimer's end is seen";
    EXPECT_EQ(seen[0].handle, 2);
    EXPECT_EQ(seen[0].pid, b->Pid());

    // The holder of a closed instance is watched no more; a new one is.
    holds.Closed(1);
    holds.Opened(4, "4", running(*c));
    ::kill(a->Pid(), SIGKILL);
    ::kill(c->Pid(), SIGKILL);
    ASSERT_TRUE(a->WaitExit(-1));
    ASSERT_TRUE(c->WaitExit(-1));
    seen = SeenEnded(holds, 1);
    ASSERT_EQ(seen.size(), 1u) << "the new holder's end is seen";
    EXPECT_EQ(seen[0].handle, 4);
    EXPECT_EQ(seen[0].pid, c->Pid());
    EXPECT_TRUE(holds.TakeEnded().empty()) << "a closed instance is nobody's, a living holder keeps its own";
    EXPECT_EQ(holds.HolderOf(3), self.pid);
}

TEST(ApplicationHolds, TheLastClaimerHoldsAndCloseOrClearEndsTheHold) {
    const int ended = EndedPid();
    const PeerProcess self{State::kRunning, static_cast<int>(getpid())};
    ApplicationHolds holds;
    holds.Opened(1, "1", PeerProcess{State::kEnded, ended});
    holds.Claimed(1, self);
    EXPECT_TRUE(holds.TakeEnded().empty()) << "claimed by a running application";
    EXPECT_EQ(holds.HolderOf(1), self.pid);

    holds.Opened(2, "2", self);
    holds.Claimed(2, PeerProcess{State::kEnded, ended});
    holds.Opened(3, "3", self);
    holds.Claimed(3, PeerProcess());
    holds.Opened(4, "4", PeerProcess{State::kEnded, ended});
    holds.Closed(4);
    const std::vector<ApplicationHolds::Ended> gone = holds.TakeEnded();
    ASSERT_EQ(gone.size(), 1u) << "a closed instance is nobody's";
    EXPECT_EQ(gone[0].handle, 2);
    EXPECT_EQ(gone[0].pid, ended);
    EXPECT_EQ(holds.HolderOf(3), 0) << "a claimer that cannot be told leaves it to nobody";

    holds.Opened(5, "5", PeerProcess{State::kEnded, ended});
    holds.Clear();
    EXPECT_TRUE(holds.TakeEnded().empty());

    // The service ends each instance and says so, "closed" for one not claimed.
    holds.Opened(7, "TEST1", PeerProcess{State::kEnded, ended});
    holds.Opened(8, "1", PeerProcess{State::kEnded, ended});
    const kov::reqserver::EndedWords printgate{"printgate", "ReleaseDevice and Close", "device"};
    std::vector<std::string> calls;
    auto call = [&](const char* what) {
        return [&calls, what](std::int64_t handle) { calls.push_back(what + std::to_string(handle)); };
    };
    const kov::reqserver::InstanceEnd end{[&](std::int64_t handle) {
                                              calls.push_back("claimed?" + std::to_string(handle));
                                              return handle == 8;
                                          },
                                          call("release "), call("close ")};
    const std::vector<std::string> lines = holds.EndEnded(printgate, end);
    EXPECT_EQ(calls, (std::vector<std::string>{"claimed?7", "close 7", "claimed?8", "release 8", "close 8"}))
        << "a claimed instance is released before it is closed";
    const std::string start = "printgate: the application of pid " + std::to_string(ended) + " ended without";
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], start + " ReleaseDevice and Close: device \"TEST1\" (handle 7) closed\n");
    EXPECT_EQ(lines[1], start + " ReleaseDevice and Close: device \"1\" (handle 8) released and closed\n");
    EXPECT_TRUE(holds.EndEnded(printgate, end).empty());
    EXPECT_EQ(kov::reqserver::EndedLine(printgate, {3, "1", 4711}, true),
              "printgate: the application of pid 4711 ended without ReleaseDevice and Close: device \"1\" "
              "(handle 3) released and closed\n");
    EXPECT_EQ(kov::reqserver::EndedLine({"drawerhub", "ReleaseDevice and Close", "device"}, {9, "KorvaneCashDrawer1", 1},
                                        false),
              "drawerhub: the application of pid 1 ended without ReleaseDevice and Close: device "
              "\"KorvaneCashDrawer1\" (handle 9) closed\n");
}

// Each request's command and reply begin or end a hold as the service's
// protocol says: a successful open or claim, any close, the last exit.
// A sender seen running whose process has ended before its pidfd could be
// opened (ESRCH) holds nothing: what it opened or claimed ends at the next
// look of any kind.
TEST(ApplicationHolds, AHolderGoneBeforeItsPidfdWasOpenedEndsAtOnce) {
    const int gone = EndedPid();
    const PeerProcess self{State::kRunning, static_cast<int>(getpid())};
    ApplicationHolds holds;
    holds.Opened(1, "1", PeerProcess{State::kRunning, gone});
    holds.Opened(2, "TEST1", self);
    holds.Claimed(2, PeerProcess{State::kRunning, gone});
    const std::vector<ApplicationHolds::Ended> ended = holds.TakeEnded(ApplicationHolds::Look::kWatched);
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0].handle, 1);
    EXPECT_EQ(ended[1].handle, 2);
    EXPECT_EQ(ended[1].pid, gone);
}

// A request or reply of a service's protocol, as NoteHolds reads it.
struct Message {
    int command = 0;
    std::uint32_t handle = 0;
    std::vector<std::string> texts;
    int code = 0;
    int cmd() const { return command; }
    std::uint32_t insthdl() const { return handle; }
    int strparam_size() const { return static_cast<int>(texts.size()); }
    const std::string& strparam(int i) const { return texts[static_cast<std::size_t>(i)]; }
    int errorcode() const { return code; }
};

TEST(ApplicationHolds, NoteHoldsFollowsTheProtocolsCommands) {
    const kov::reqserver::HoldCommands commands{10, 11, 12, 13};
    const int self = static_cast<int>(getpid());
    ApplicationHolds holds;
    // The sender: this process at the other end of a connection.
    int pair[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    kov::reqserver::RequestPeer peer;
    peer.connectionFd = pair[0];
    struct Step {
        const char* what;
        Message request;
        Message reply;
        bool stopping;
        std::int64_t handle;
        int holder;
    };
    const std::vector<Step> steps = {
        {"a refused open holds nothing", {10, 0, {"TEST1"}, 0}, {0, 3, {}, 106}, false, 3, 0},
        {"an open holds the reply's handle", {10, 0, {"TEST1"}, 0}, {0, 3, {}, 0}, false, 3, self},
        {"a refused claim changes nothing", {11, 3, {}, 0}, {0, 0, {}, 106}, false, 3, self},
        {"an open without a name", {10, 0, {}, 0}, {0, 4, {}, 0}, false, 4, self},
        {"a close ends the hold", {12, 3, {}, 0}, {0, 0, {}, 106}, false, 3, 0},
        {"another command changes nothing", {14, 4, {}, 0}, {0, 0, {}, 0}, false, 4, self},
        {"an exit that does not stop changes nothing", {13, 0, {}, 0}, {0, 0, {}, 0}, false, 4, self},
        {"the last exit ends every hold", {13, 0, {}, 0}, {0, 0, {}, 0}, true, 4, 0},
    };
    for (const Step& step : steps) {
        kov::reqserver::NoteHolds(holds, commands, step.request, step.reply, 0, step.stopping, &peer);
        EXPECT_EQ(holds.HolderOf(step.handle), step.holder) << step.what;
    }
    ::close(pair[0]);
    ::close(pair[1]);
}

// A service's handles between applications: "open N" opens N for the
// sender and "claim N" notes its claim of N, as the services note them;
// "use N" answers "another's" when N was opened by another application
// than the sender, else "own".
class OwnersService : public kov::reqserver::RequestService {
public:
    kov::reqserver::HandlerResult handle(std::string_view body) override {
        const std::string text(body);
        const std::size_t blank = text.find(' ');
        const std::string word = text.substr(0, blank);
        const std::uint32_t handle = static_cast<std::uint32_t>(std::stoul(text.substr(blank + 1)));
        const kov::reqserver::RequestPeer& peer = server->requestPeer();
        std::string answer = "noted";
        if (word == "open") {
            kov::reqserver::NoteHolds(holds, kCommands, Message{10, 0, {"TEST1"}, 0}, Message{0, handle, {}, 0}, 0, false,
                                      &peer);
        } else if (word == "claim") {
            kov::reqserver::NoteHolds(holds, kCommands, Message{11, handle, {}, 0}, Message{}, 0, false, &peer);
        } else {
            answer = holds.OpenedByAnother(handle, &peer) ? "another's" : "own";
        }
        answers.push_back(answer);
        holders.push_back(peer.holder);
        return {answer, false};
    }
    std::string extraFramesReply() override { return "frames"; }
    void console(std::string_view) override {}

    static constexpr kov::reqserver::HoldCommands kCommands{10, 11, 12, 13};
    RequestServer* server = nullptr;
    ApplicationHolds holds;
    std::vector<std::string> answers;
    std::vector<int> holders;  // the connection's holder as each request left it
};

struct OwnersServer : ServerOf<OwnersService> {
    // What this process's socket req is answered to body.
    std::string Ask(zmq::socket_t& req, const std::string& body) {
        EXPECT_TRUE(req.send(zmq::buffer(body), zmq::send_flags::none));
        const std::size_t before = service.answers.size();
        for (int i = 0; i < kSteps && service.answers.size() == before; ++i) server.processRequest();
        zmq::message_t reply;
        EXPECT_TRUE(req.recv(reply, zmq::recv_flags::none));
        return reply.to_string();
    }
    // The answers to the count requests of a client process, however long it
    // takes to start (or until it has ended without them).
    std::vector<std::string> AnswersFrom(const kov::proc::Child& from, std::size_t count) {
        const std::size_t before = service.answers.size();
        while (service.answers.size() < before + count && !kov::proc::PidFdEnded(from.PidFd())) {
            server.processRequest();
        }
        EXPECT_EQ(service.answers.size(), before + count) << "the client ended before its requests";
        return std::vector<std::string>(service.answers.begin() + static_cast<std::ptrdiff_t>(before),
                                        service.answers.end());
    }
};

// A client in a process of its own (Python's zmq) on one connection: with
// the identity given ("" none), it sends each request and reads its answer,
// then sleeps until killed; asked to fork, it forks after its first answer
// (its connection is made by then: both processes hold it).
std::shared_ptr<kov::proc::Child> RequestsFrom(const std::string& endpoint, const std::string& identity, bool fork,
                                               std::vector<std::string> requests) {
    const std::string script =
        "import os, sys, time, zmq\n"
        "s = zmq.Context().socket(zmq.REQ)\n"
        "if sys.argv[2]: s.setsockopt(zmq.IDENTITY, sys.argv[2].encode())\n"
        "s.connect(sys.argv[1])\n"
        "for i, body in enumerate(sys.argv[4:]):\n"
        "    if i == 1 and sys.argv[3] == 'fork' and os.fork() == 0: time.sleep(600)\n"
        "    s.send(body.encode()); s.recv()\n"
        "time.sleep(600)\n";
    requests.insert(requests.begin(), {endpoint, identity, fork ? "fork" : "no"});
    return PythonChild(script, requests);
}

// A handle is the application's that opened it: a request over the opening
// connection, or from any connection of the opening process, is its own;
// from another process (whatever identity it gives, even the opener's) it is
// another's, and stays so when the holds note a claim of that process. An
// opener that cannot be told (a process that forked after it connected)
// owns its handle on that connection alone. A connection's holder is looked
// for once and kept with it.
TEST(ApplicationHolds, AHandleIsTheApplicationsThatOpenedIt) {
    OwnersServer s;
    zmq::context_t ctx(1);
    const int self = static_cast<int>(getpid());
    zmq::socket_t opener = Client(ctx, s.endpoint, "");
    EXPECT_EQ(s.Ask(opener, "open 1"), "noted");
    EXPECT_EQ(s.service.holders.back(), self) << "the open found its sender and kept it with the connection";
    EXPECT_EQ(s.Ask(opener, "use 1"), "own");
    std::shared_ptr<kov::proc::Child> sleeper = Sleeper();
    zmq::socket_t reconnected = Client(ctx, s.endpoint, IdentityOf(static_cast<int>(sleeper->Pid()), 1));
    EXPECT_EQ(s.Ask(reconnected, "use 1"), "own") << "another connection of the opening process";
    EXPECT_EQ(s.service.holders.back(), self);
    EXPECT_EQ(s.Ask(reconnected, "use 9"), "own") << "a handle nobody opened";

    for (const std::string& identity : {std::string(), IdentityOf(self, 1)}) {
        const std::shared_ptr<kov::proc::Child> other =
            RequestsFrom(s.endpoint, identity, false, {"use 1", "claim 1", "use 1"});
        ASSERT_TRUE(other);
        EXPECT_EQ(s.AnswersFrom(*other, 3), (std::vector<std::string>{"another's", "noted", "another's"}))
            << "identity '" << identity << "': a claim does not make the handle another process's";
        EXPECT_EQ(s.service.holders.back(), static_cast<int>(other->Pid())) << "its connection's holder, kept";
        EXPECT_EQ(s.service.holds.HolderOf(1), static_cast<int>(other->Pid()));
        ::kill(other->Pid(), SIGKILL);
        ASSERT_TRUE(other->WaitExit(-1));
    }
    EXPECT_EQ(s.Ask(opener, "use 1"), "own") << "the opener keeps its handle";

    // Two processes hold the connection of the open: one of them is found,
    // and the connection is followed with it.
    const std::shared_ptr<kov::proc::Child> forked =
        RequestsFrom(s.endpoint, "", true, {"use 9", "open 2", "use 2"});
    ASSERT_TRUE(forked);
    EXPECT_EQ(s.AnswersFrom(*forked, 3), (std::vector<std::string>{"own", "noted", "own"})) << "its own connection";
    const int child = OnlyChildOf(static_cast<int>(forked->Pid()));
    EXPECT_TRUE(s.service.holders.back() == static_cast<int>(forked->Pid()) || s.service.holders.back() == child)
        << "looked for once: a holder of the connection";
    EXPECT_EQ(s.Ask(opener, "use 2"), "another's") << "another connection, whatever process holds it";
    ::kill(forked->Pid(), SIGKILL);
    if (child > 0) ::kill(child, SIGKILL);
    ASSERT_TRUE(forked->WaitExit(-1));
    ::kill(sleeper->Pid(), SIGKILL);

    // Without a peer nobody can be told: such an open leaves its handle to
    // any request, and a request without a peer is refused nothing.
    s.service.holds.Opened(3, "TEST1", PeerProcess());
    EXPECT_FALSE(s.service.holds.OpenedByAnother(3, &s.server.requestPeer()));
    EXPECT_FALSE(s.service.holds.OpenedByAnother(1, nullptr));
}

}  // namespace
