#include "platform/ipc/pipe.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/tests/runtime_folder_test.h"

namespace {

using kov::ipc::IpcResult;
using kov::ipc::PipeConnect;
using kov::ipc::PipeListener;

// Every test has its own runtime folder.
class PipeTest : public kov::ipc_testing::RuntimeFolderTest {
protected:
    static mode_t Mode(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
};

int Reap(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(PipeTest, NamesMapToSocketsInThePipeFolder) {
    struct Case {
        const char* name;
        std::string file;  // empty: not a pipe name
    };
    const Case cases[] = {
        {"\\\\.\\pipe\\kovprngate", "kovprngate"},
        {"//./PIPE/kovprngate", "kovprngate"},
        {"\\\\.\\pipe\\a b/..", "a%20b%2F.."},
        {"\\\\.\\pipe\\.hidden", "%2Ehidden"},
        {"\\\\.\\pipe\\", ""},
        {"\\\\.\\pip\\x", ""},
        {"kovprngate", ""},
    };
    for (const Case& c : cases) {
        const std::string path = kov::ipc::PipeSocketPath(c.name);
        if (c.file.empty())
            EXPECT_EQ(path, "") << c.name;
        else
            EXPECT_EQ(path, dir_ + "/pipe/" + c.file) << c.name;
    }
    // A name that does not fit into a socket address is a digest of it; two
    // such names differ.
    const std::string longA = "\\\\.\\pipe\\" + std::string(99, 'a');
    const std::string longB = "\\\\.\\pipe\\" + std::string(98, 'a') + "b";
    const std::string pa = kov::ipc::PipeSocketPath(longA), pb = kov::ipc::PipeSocketPath(longB);
    EXPECT_EQ(pa.substr(0, dir_.size() + 7), dir_ + "/pipe/~");
    EXPECT_EQ(pa.size(), dir_.size() + 6 + 33);
    EXPECT_NE(pa, pb);
    EXPECT_EQ(pa, kov::ipc::PipeSocketPath(longA));
}

TEST_F(PipeTest, ServerAndClientMeetWithOwnerOnlyModes) {
    const std::string name = "\\\\.\\pipe\\meet";
    std::unique_ptr<PipeListener> server;
    ASSERT_EQ(PipeListener::Create(name, &server), IpcResult::Ok);
    EXPECT_EQ(Mode(dir_ + "/pipe"), 0700u);
    EXPECT_EQ(Mode(server->SocketPath()), 0600u);

    int accepted = -1;
    EXPECT_EQ(server->Accept(&accepted), IpcResult::TimedOut);
    int client = -1;
    ASSERT_EQ(PipeConnect(name, &client), IpcResult::Ok);
    ASSERT_EQ(server->Accept(&accepted), IpcResult::Ok);
    ASSERT_EQ(write(client, "AB", 2), 2);
    char got[2] = {};
    ASSERT_EQ(read(accepted, got, 2), 2);
    EXPECT_EQ(std::string(got, 2), "AB");
    close(client);
    close(accepted);

    // The last server of a name removes its socket.
    const std::string path = server->SocketPath();
    server.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(PipeConnect(name, &client), IpcResult::NotFound);
}

TEST_F(PipeTest, LiveServerExcludesSecondAndStaleSocketIsReplaced) {
    const std::string name = "\\\\.\\pipe\\only";
    std::unique_ptr<PipeListener> first, second;
    ASSERT_EQ(PipeListener::Create(name, &first), IpcResult::Ok);
    EXPECT_EQ(PipeListener::Create(name, &second), IpcResult::Exists);
    EXPECT_EQ(second, nullptr);
    first.reset();

    // A socket file that nobody serves (a crashed server) is removed.
    const std::string path = kov::ipc::PipeSocketPath(name);
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(s);
    ASSERT_TRUE(std::filesystem::exists(path));
    ASSERT_EQ(PipeListener::Create(name, &second), IpcResult::Ok);
    int client = -1;
    EXPECT_EQ(PipeConnect(name, &client), IpcResult::Ok);
    close(client);
}

TEST_F(PipeTest, OneClientAtATime) {
    const std::string name = "\\\\.\\pipe\\single";
    std::unique_ptr<PipeListener> server;
    ASSERT_EQ(PipeListener::Create(name, &server), IpcResult::Ok);
    int a = -1, served = -1, b = -1;
    ASSERT_EQ(PipeConnect(name, &a), IpcResult::Ok);
    ASSERT_EQ(server->Accept(&served), IpcResult::Ok);
    server->Suspend();
    EXPECT_EQ(server->Fd(), -1);
    EXPECT_EQ(PipeConnect(name, &b), IpcResult::NotFound);
    close(a);
    close(served);
    ASSERT_EQ(server->Resume(), IpcResult::Ok);
    ASSERT_EQ(PipeConnect(name, &b), IpcResult::Ok);
    EXPECT_EQ(server->Accept(&served), IpcResult::Ok);
    close(b);
    close(served);
}

// Clients of several threads against one server that serves one at a time:
// a client refused (or dropped from the backlog by a Suspend) tries again,
// and each exchange is answered on its own connection.
TEST_F(PipeTest, ClientsOfSeveralThreadsAreServedOneAtATime) {
    const std::string name = "\\\\.\\pipe\\busy";
    std::unique_ptr<PipeListener> server;
    ASSERT_EQ(PipeListener::Create(name, &server), IpcResult::Ok);
    constexpr int kClients = 4, kEach = 25;
    std::thread serving([&] {
        for (int served = 0; served < kClients * kEach;) {
            pollfd p{server->Fd(), POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) return;  // bounds a broken test only
            int fd = -1;
            if (server->Accept(&fd) != IpcResult::Ok) continue;
            server->Suspend();
            char c = 0;
            if (read(fd, &c, 1) == 1) {
                c = static_cast<char>(c ^ 0x20);
                if (send(fd, &c, 1, MSG_NOSIGNAL) == 1) ++served;
            }
            close(fd);
            if (server->Resume() != IpcResult::Ok) return;
        }
    });
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
        clients.emplace_back([&, t] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            for (int i = 0; i < kEach && std::chrono::steady_clock::now() < end;) {
                int fd = -1;
                if (PipeConnect(name, &fd) != IpcResult::Ok) {
                    std::this_thread::yield();
                    continue;
                }
                const char sent = static_cast<char>('a' + t);
                char got = 0;
                if (send(fd, &sent, 1, MSG_NOSIGNAL) == 1 && read(fd, &got, 1) == 1) {
                    EXPECT_EQ(got, static_cast<char>(sent ^ 0x20));
                    ++answered;
                    ++i;
                }
                close(fd);
            }
        });
    }
    for (auto& c : clients) c.join();
    serving.join();
    EXPECT_EQ(answered.load(), kClients * kEach);
}

TEST_F(PipeTest, AFolderOfAnotherKindIsRefused) {
    std::filesystem::create_directories(dir_);
    // A symbolic link where the pipe folder belongs.
    std::filesystem::create_directory(dir_ + "/elsewhere");
    std::filesystem::create_directory_symlink(dir_ + "/elsewhere", dir_ + "/pipe");
    std::unique_ptr<PipeListener> server;
    EXPECT_EQ(PipeListener::Create("\\\\.\\pipe\\x", &server), IpcResult::Denied);
}

// Under root a child that drops to another user is refused by both ends:
// the server refuses it as a client, and a server it runs is refused.
TEST_F(PipeTest, PeersOfAnotherUserAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child under another user";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;

    const std::string name = "\\\\.\\pipe\\guarded";
    std::unique_ptr<PipeListener> server;
    ASSERT_EQ(PipeListener::Create(name, &server), IpcResult::Ok);
    // Open the file modes so that only the credential check stands in the way.
    chmod((dir_).c_str(), 0777);
    chmod((dir_ + "/pipe").c_str(), 0777);
    chmod(server->SocketPath().c_str(), 0777);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
        int fd = -1;
        // The server runs as root: the client refuses it.
        _exit(PipeConnect(name, &fd) == IpcResult::Denied ? 0 : 1);
    }
    EXPECT_EQ(Reap(pid), 0);
    // The child's connection reached the listener and is refused there too.
    int served = -1;
    EXPECT_EQ(server->Accept(&served), IpcResult::Denied);
    EXPECT_EQ(served, -1);
    server.reset();

    // A server of another user in a folder of its own.
    const std::string other = dir_ + "/other";
    std::filesystem::create_directory(other);
    ASSERT_EQ(chown(other.c_str(), uid, gid), 0);
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        close(done[1]);
        if (setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
        setenv("KOV_RUNTIME_ROOT", other.c_str(), 1);
        std::unique_ptr<PipeListener> s;
        if (PipeListener::Create(name, &s) != IpcResult::Ok) _exit(3);
        chmod((other + "/pipe").c_str(), 0777);
        chmod(s->SocketPath().c_str(), 0777);
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(4);
        // Serves until the parent has tried.
        if (read(done[0], &c, 1) < 0) _exit(5);
        _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    setenv("KOV_RUNTIME_ROOT", other.c_str(), 1);
    int fd = -1;
    EXPECT_EQ(PipeConnect(name, &fd), IpcResult::Denied);
    setenv("KOV_RUNTIME_ROOT", dir_.c_str(), 1);
    close(ready[0]);
    close(done[1]);
    EXPECT_EQ(Reap(pid), 0);
}

}  // namespace
