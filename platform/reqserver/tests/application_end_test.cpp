// When an application has ended for a service: only once nothing of it is
// left that the kernel shows (no process holds the connection its handle
// came over, and each process the service could watch for it has ended),
// in the deployments where the service cannot look into the application's
// process (another user, not dumpable, hidepid, another pid namespace), over
// every listener form (IPv4, dual-stack IPv6 with IPv4 clients, IPv6).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock/clock.h"
#include "platform/proc/proc.h"
#include "platform/reqserver/application_holds.h"
#include "platform/reqserver/peer_index.h"
#include "platform/reqserver/peer_process.h"
#include "platform/reqserver/testing/processes.h"

namespace {

using kov::reqserver::ApplicationHolds;
using kov::reqserver::ConnectionHasEnded;
using kov::reqserver::ConnectionOf;
using kov::reqserver::PeerProcess;
using kov::reqserver::PeerProcessOf;
using kov::reqserver::RequestPeer;
using kov::reqserver_testing::LoopbackListener;
using State = PeerProcess::State;

constexpr unsigned kNobody = 65534;

int Self() { return static_cast<int>(::getpid()); }

std::string IdentityOf(int pid) { return "UPOS1-" + std::to_string(pid) + "-1"; }

RequestPeer PeerOf(int serverFd, const std::string& routingId) {
    RequestPeer peer;
    peer.routingId = routingId;
    peer.connectionFd = serverFd;
    peer.connection = ConnectionOf(serverFd);
    return peer;
}

// A process that holds client (its only holder once the caller closes its
// own copy) and waits to be killed; with worker, it also hands client to a
// child of its own (a daemon's worker), whose pid it writes to the pipe, so
// the test can end it after the opener.
struct Holder {
    int pid = -1;
    int worker = -1;
};

Holder HoldIn(int client, bool worker) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        if (worker) {
            const pid_t child = ::fork();
            if (child == 0) {
                for (;;) ::pause();
            }
            const int written = static_cast<int>(child);
            (void)!::write(pipeFds[1], &written, sizeof written);
            for (;;) ::pause();
        }
        const int written = -1;
        (void)!::write(pipeFds[1], &written, sizeof written);
        for (;;) ::pause();
    }
    ::close(pipeFds[1]);
    Holder holder;
    holder.pid = static_cast<int>(pid);
    if (::read(pipeFds[0], &holder.worker, sizeof holder.worker) != sizeof holder.worker) holder.worker = -1;
    ::close(pipeFds[0]);
    return holder;
}

// Kills pid and waits until it has ended (a child is reaped; any other
// process is waited for through its pidfd).
void KillAndReap(int pid, bool child) {
    if (pid <= 0) return;
    const int pidfd = child ? -1 : kov::proc::OpenPidFd(pid);
    ::kill(pid, SIGKILL);
    if (child) ::waitpid(pid, nullptr, 0);
    if (pidfd >= 0) {
        pollfd ended{pidfd, POLLIN, 0};
        ::poll(&ended, 1, 10000);
        ::close(pidfd);
    }
}

// Each way an application goes on or ends, at the holds: what it held is
// kept while anything of it is left, and ended at the first exact look after.
TEST(ApplicationEnd, AnApplicationEndsOnlyOnceNothingOfItIsLeft) {
    kov::ScopedManualClock clock;
    LoopbackListener listener;
    ASSERT_GT(listener.Port(), 0);
    enum class Kind { kWatched, kWorker, kCandidate, kUnseen };
    struct Case {
        const char* what;
        Kind kind;
    };
    const Case cases[] = {
        {"its process, watched: its connection drops (a reconnect), then it is killed", Kind::kWatched},
        {"a worker it forked keeps its connection after the opener exited", Kind::kWorker},
        {"a process the service may not look into, named by its identity", Kind::kCandidate},
        {"no process to watch (another pid namespace): its reconnect is waited for", Kind::kUnseen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int client = listener.Connect();
        const int server = listener.Accept();
        ASSERT_GE(client, 0);
        ASSERT_GE(server, 0);
        const Holder app = HoldIn(client, c.kind == Kind::kWorker);
        ::close(client);
        ASSERT_GT(app.pid, 0);
        const int holder = app.pid;
        RequestPeer peer = PeerOf(server, IdentityOf(holder));
        PeerProcess by = PeerProcessOf(peer);
        ASSERT_EQ(by.state, State::kRunning);
        ASSERT_EQ(by.pid, holder);
        if (c.kind == Kind::kCandidate || c.kind == Kind::kUnseen) {
            by.state = State::kUnknown;
            by.named = holder;
            by.uid = ::getuid();
            by.pid = c.kind == Kind::kCandidate ? holder : 0;
        }
        ApplicationHolds holds;
        holds.Opened(1, "1", by, &peer);
        holds.Claimed(1, by);
        EXPECT_TRUE(holds.TakeEnded().empty()) << "the application runs";
        EXPECT_TRUE(holds.TakeEnded(ApplicationHolds::Look::kWatched).empty()) << "the watching thread starts";

        if (c.kind == Kind::kWorker) {
            // The opener exits; its worker keeps the connection.
            KillAndReap(app.pid, true);
            EXPECT_TRUE(holds.TakeEnded().empty()) << "its worker holds its connection";
            EXPECT_TRUE(holds.TakeEnded(ApplicationHolds::Look::kWatched).empty());
            KillAndReap(app.worker, false);
        } else {
            // Its connection drops while it lives: a control that reconnects.
            ::shutdown(server, SHUT_RDWR);
            EXPECT_TRUE(holds.TakeEnded().empty()) << "its connection closed, the application lives";
            clock->Advance(ApplicationHolds::kReconnectGraceMs / 2 * 1'000'000);
            EXPECT_TRUE(holds.TakeEnded().empty());
            if (c.kind == Kind::kUnseen) {
                // Its reconnect: a connection whose identity names the same pid, of the same user.
                const int again = listener.Connect();
                const int againServer = listener.Accept();
                const RequestPeer reconnected = PeerOf(againServer, IdentityOf(holder));
                holds.Heard(reconnected);
                clock->Advance(ApplicationHolds::kReconnectGraceMs * 1'000'000);
                EXPECT_TRUE(holds.TakeEnded().empty()) << "followed by its new connection";
                EXPECT_FALSE(holds.OpenedByAnother(1, &reconnected)) << "its reconnect uses its handle";
                ::close(again);
                ::close(againServer);
            }
            KillAndReap(app.pid, true);
        }
        // Killed: its connection closes with it. One without a process to
        // watch keeps it for the reconnect's grace, and no longer.
        if (c.kind == Kind::kUnseen) {
            EXPECT_TRUE(holds.TakeEnded().empty()) << "within the reconnect's grace";
            clock->Advance(ApplicationHolds::kReconnectGraceMs * 1'000'000);
        }
        // A process watched through its pidfd is ended by what the watching
        // thread saw too (the look of a step that answers a request).
        const ApplicationHolds::Look look =
            c.kind == Kind::kUnseen ? ApplicationHolds::Look::kNow : ApplicationHolds::Look::kWatched;
        bool ended = false;
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ended && std::chrono::steady_clock::now() < bound) {
            const std::vector<ApplicationHolds::Ended> gone = holds.TakeEnded(look);
            ended = gone.size() == 1 && gone[0].handle == 1;
            clock->Advance(1'000'000);  // such a look looks the connection up once in a while of the clock
            std::this_thread::yield();
        }
        EXPECT_TRUE(ended) << "ended once nothing of it is left";
        ::close(server);
    }
}

// What a service sees of an application it cannot look into, run in a
// process of its own set up as the deployment is (setup: false when it
// cannot be made here): "state pid unseen?". The service holds no
// descriptor of the application's end (notHeld, closed in its process).
std::string ServiceView(const std::function<bool()>& setup, const RequestPeer& peer, int notHeld = -1) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        if (notHeld >= 0) ::close(notHeld);
        std::string view = "cannot be set up";
        if (setup()) {
            const PeerProcess seen = PeerProcessOf(peer);
            view = std::to_string(static_cast<int>(seen.state)) + " " + std::to_string(seen.pid) +
                   (seen.unseen.empty() ? " seen" : " unseen");
        }
        (void)!::write(pipeFds[1], view.data(), view.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string view;
    char buffer[256];
    for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) view.append(buffer, got);
    ::close(pipeFds[0]);
    ::waitpid(pid, nullptr, 0);
    return view;
}

bool AsNobody() { return ::setresgid(kNobody, kNobody, kNobody) == 0 && ::setresuid(kNobody, kNobody, kNobody) == 0; }

bool OwnMounts() { return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0; }

// In a pid namespace of its own (the service's first process) with its own /proc.
bool InOwnPidNamespace() {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const pid_t child = ::fork();
    if (child != 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
        ::_exit(0);  // the child wrote the view
    }
    return ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
}

// A service that cannot look into the application's process never takes it
// as ended while its connection lives: the pid its identity names is its
// candidate where it can be seen to live, and it says why it cannot see.
TEST(ApplicationEnd, AServiceThatCannotLookIntoTheApplicationKeepsItAsLiving) {
    if (::geteuid() != 0) GTEST_SKIP() << "the deployments need root to be made (another user, mounts, namespaces)";
    LoopbackListener listener;
    ASSERT_GT(listener.Port(), 0);
    const int client = listener.Connect();
    const int server = listener.Accept();
    ASSERT_GE(client, 0);
    ASSERT_GE(server, 0);
    const RequestPeer peer = PeerOf(server, IdentityOf(Self()));
    const std::string running = std::to_string(static_cast<int>(State::kRunning));
    const std::string unknown = std::to_string(static_cast<int>(State::kUnknown));
    struct Case {
        const char* what;
        std::function<bool()> setup;
        std::string view;
    };
    const std::vector<Case> cases = {
        {"the service as the application's user", [] { return true; }, running + " " + std::to_string(Self()) + " seen"},
        {"the service as another user", AsNobody, unknown + " " + std::to_string(Self()) + " unseen"},
        {"another user, /proc mounted hidepid=2",
         [] {
             return OwnMounts() && ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") == 0 &&
                    AsNobody();
         },
         unknown + " " + std::to_string(Self()) + " unseen"},
        {"the service in a pid namespace of its own", InOwnPidNamespace, unknown + " 0 unseen"},
    };
    for (const Case& c : cases) {
        const std::string view = ServiceView(c.setup, peer, client);
        if (view == "cannot be set up") {
            std::printf("skipped here: %s\n", c.what);
            continue;
        }
        EXPECT_EQ(view, c.view) << c.what;
    }

    // An application that is not dumpable, of the service's own user: its
    // descriptors are closed to the service, its status is not.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t app = ::fork();
    if (app == 0) {
        ::close(pipeFds[0]);
        int own = -1;
        if (AsNobody() && ::prctl(PR_SET_DUMPABLE, 0) == 0) {
            own = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(listener.Port()));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(own, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) own = -1;
        }
        const char ready = own >= 0 ? 'y' : 'n';
        (void)!::write(pipeFds[1], &ready, 1);
        for (;;) ::pause();
    }
    ::close(pipeFds[1]);
    char ready = 0;
    ASSERT_EQ(::read(pipeFds[0], &ready, 1), 1);
    ::close(pipeFds[0]);
    ASSERT_EQ(ready, 'y');
    const int appServer = listener.Accept();
    const RequestPeer appPeer = PeerOf(appServer, IdentityOf(static_cast<int>(app)));
    EXPECT_EQ(ServiceView(AsNobody, appPeer), unknown + " " + std::to_string(app) + " unseen")
        << "the service as the user of a non-dumpable application";
    KillAndReap(static_cast<int>(app), true);
    ::close(appServer);
    ::close(client);
    ::close(server);
}

// Every listener form: a live connection reads as live (and its process is
// found), a closed one as ended, whether the server's end is an IPv4 socket,
// a dual-stack IPv6 one with an IPv4 client (IPv4-mapped) or an IPv6 one.
TEST(ApplicationEnd, EveryListenerFormTellsALiveConnectionFromAnEndedOne) {
    struct Case {
        const char* listen;
        int clientFamily;
        const char* connect;
    };
    const Case cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1"},
        {"::", AF_INET, "127.0.0.1"},
        {"::ffff:127.0.0.1", AF_INET, "127.0.0.1"},
        {"::1", AF_INET6, "::1"},
        {"::", AF_INET6, "::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.listen) + " <- " + c.connect);
        const bool six = std::strchr(c.listen, ':') != nullptr;
        const int listener = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t size = 0;
        if (six) {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
            in6.sin6_family = AF_INET6;
            ASSERT_EQ(::inet_pton(AF_INET6, c.listen, &in6.sin6_addr), 1);
            size = sizeof in6;
            const int off = 0;
            ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        } else {
            auto& in = reinterpret_cast<sockaddr_in&>(address);
            in.sin_family = AF_INET;
            ASSERT_EQ(::inet_pton(AF_INET, c.listen, &in.sin_addr), 1);
            size = sizeof in;
        }
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener, 4) != 0) {
            ::close(listener);
            std::printf("skipped here (no such address): %s\n", c.listen);
            continue;
        }
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
        const std::uint16_t port = six ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                       : reinterpret_cast<sockaddr_in&>(address).sin_port;
        const int client = ::socket(c.clientFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage to{};
        socklen_t toSize = 0;
        if (c.clientFamily == AF_INET6) {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(to);
            in6.sin6_family = AF_INET6;
            in6.sin6_port = port;
            ::inet_pton(AF_INET6, c.connect, &in6.sin6_addr);
            toSize = sizeof in6;
        } else {
            auto& in = reinterpret_cast<sockaddr_in&>(to);
            in.sin_family = AF_INET;
            in.sin_port = port;
            ::inet_pton(AF_INET, c.connect, &in.sin_addr);
            toSize = sizeof in;
        }
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), toSize), 0) << std::strerror(errno);
        const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(server, 0);
        const RequestPeer peer = PeerOf(server, "");
        ASSERT_FALSE(peer.connection.empty());
        EXPECT_FALSE(ConnectionHasEnded(peer.connection)) << "a live connection";
        const PeerProcess sender = PeerProcessOf(peer);
        EXPECT_EQ(sender.state, State::kRunning);
        EXPECT_EQ(sender.pid, Self());
        EXPECT_FALSE(sender.connection.empty()) << "a loopback connection is followed";
        // A client that only shut its sending side still holds its connection.
        ::shutdown(client, SHUT_WR);
        EXPECT_EQ(PeerProcessOf(peer).pid, Self()) << "after shutdown(SHUT_WR)";
        ::close(client);
        EXPECT_TRUE(ConnectionHasEnded(peer.connection)) << "its client closed";
        EXPECT_EQ(PeerProcessOf(peer).state, State::kLeft);
        EXPECT_EQ(kov::reqserver::ConnectionHolder(peer), 0);
        EXPECT_EQ(peer.holder, 0) << "a connection that closed keeps no holder";
        ::close(server);
        // The kernel answers a lookup of a socket it no longer has with the
        // listener of its own end: that is no answer.
        const kov::reqserver::TcpSocket gone = kov::reqserver::TcpSocketOf(peer.connection.own, peer.connection.other);
        EXPECT_TRUE(!gone.found || gone.state != TCP_LISTEN) << "the listener taken for the closed socket";
        ::close(listener);
    }
}

}  // namespace
