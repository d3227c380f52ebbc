// Test support of the services' holds (header only): the processes of a test
// (Python clients among them) and loopback connections whose server end the test holds as a service
// would, so that a connection shut by its client stays in CLOSE_WAIT for as
// long as the test looks at it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/proc/proc.h"

namespace kov::reqserver_testing {

// A Python script ("/usr/bin/python3 -c script args...") in a process of its
// own, started as the controls start their children; null (a failure of the
// test) when it could not be started.
inline std::shared_ptr<kov::proc::Child> PythonChild(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", "-c", script});
    const kov::proc::SpawnResult run = kov::proc::Spawn("/usr/bin/python3", args);
    EXPECT_TRUE(run.started) << run.message;
    return run.child;
}

// The pid of the one child of pid (from /proc), 0 while it has none.
inline int OnlyChildOf(int pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return 0;
    int child = 0;
    if (std::fscanf(file, "%d", &child) != 1) child = 0;
    std::fclose(file);
    return child;
}

// Whether pid has ended: gone, or a zombie that its parent has not reaped
// (its descriptors are closed either way).
inline bool EndedOrZombie(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const std::size_t name = text.rfind(')');
    return name == std::string::npos || name + 2 >= text.size() || text[name + 2] == 'Z' || text[name + 2] == 'X';
}

// A TCP listener on 127.0.0.1 on a port of the kernel's choice.
class LoopbackListener {
public:
    LoopbackListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // 0 when the listener could not be made.
    int Port() const { return port_; }
    // The server end of the next connection (waits for it); -1 on failure.
    int Accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
    // A client end connected to the listener, in this process; -1 on failure.
    int Connect() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace kov::reqserver_testing
