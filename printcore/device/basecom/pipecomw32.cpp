/*
 * Carries bytes between a local socket and the ring of the base class, with one read thread per
 * open endpoint that steps through the connection states. The owner's calls and the thread meet in
 * a reference-counted state block: one mutex guards the ring and the error code, another the
 * sockets and state changes. A received chunk goes into the ring first and is then announced by
 * the callback, so the callback can already read it. A broken connection stays down until a
 * re-arm, asked for by the owner or done by the thread itself. Closing raises the stop flag, wakes
 * the thread, and only then frees the connection.
 */
#include "printcore/device/basecom/pipecomw32.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ipc/pipe.h"
#include "platform/thread/thread.h"

namespace pipecom_detail {

// Serves both as the pause between connection attempts and as the longest sleep of a stopped
// client.
constexpr std::int64_t kConnectRetryMs = 100;

}  // namespace pipecom_detail

// The state the endpoint shares with its read thread. The thread keeps its
// own reference, so a thread that outlives Close still finds it.
struct CPipeComW32::Shared {
    CPipeComW32* owner = nullptr;  // the ring only: under ringMutex, while stop is clear
    std::mutex ringMutex;
    // Close sets it under ringMutex, so once that mutex is released no ring function reaches the
    // owner again.
    std::atomic<bool> stop{false};

    std::mutex stateMutex;  // guards the sockets and the state changes
    bool server = false;
    bool autoReconnect = false;
    std::uint16_t bufferSize = 0;
    std::string name;
    std::unique_ptr<kov::ipc::PipeListener> listener;
    int connFd = -1;
    std::atomic<std::uint8_t> state{0};
    bool rearm = false;  // server: listen again for the next client
    std::atomic<bool> disconnected{false};
    std::atomic<bool> overflow{false};

    int wakeFd = -1;                // wakes a poll
    kov::AutoResetEvent wakeEvent;  // wakes a clock wait
    std::vector<std::uint8_t> receive;
    std::vector<std::uint8_t> ringMemory;
    ReceiveCallback callback = nullptr;
    void* context = nullptr;

    ~Shared() {
        if (connFd >= 0) close(connFd);
        if (wakeFd >= 0) close(wakeFd);
    }

    // Raises both wake-ups, because the thread may be sitting in a poll or in a clock wait and the
    // caller does not know which.
    void Kick() {
        const std::uint64_t one = 1;
        if (wakeFd >= 0 && write(wakeFd, &one, sizeof one) < 0) {
            // A full counter still wakes the poll.
        }
        wakeEvent.Set();
    }

    // A read resets the eventfd counter to zero. The descriptor is non-blocking, so the next read
    // fails and ends the loop; otherwise an old wake-up would make every later poll return at
    // once.
    void Drain() {
        std::uint64_t value = 0;
        while (read(wakeFd, &value, sizeof value) > 0) {
        }
    }

    // Called with neither mutex held, so the callback may use the read and search calls, which
    // lock ringMutex themselves.
    void Notify() {
        if (!stop && callback != nullptr) callback(context);
    }

    // Waits for the socket (or only the wake-up, fd -1); true when the socket is readable.
    bool WaitReadable(int fd) {
        // Poll skips a negative descriptor and leaves its result at 0, which is how fd -1 waits
        // for the wake-up alone.
        pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) return false;
        if (p[1].revents != 0) Drain();
        // A hang-up or error counts as readable too, so that the following recv finds the end of
        // the connection. A mere wake-up gives false, and the loop looks at the state again.
        return fd >= 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
};

using namespace pipecom_detail;

CPipeComW32::CPipeComW32() = default;

CPipeComW32::~CPipeComW32() { Close(); }

bool CPipeComW32::Open(const char* name, bool server, std::uint16_t bufferSize, bool autoReconnect,
                       ReceiveCallback callback, void* context) {
    if (shared_ != nullptr || name == nullptr || std::strlen(name) > PIPECOM_NAME_MAX) return false;
    if (!kov::ipc::PipeNameSplit(name, nullptr) || bufferSize == 0 || bufferSize > PIPECOM_BUFFER_MAX) return false;
    auto s = std::make_shared<Shared>();
    s->owner = this;
    s->server = server;
    s->autoReconnect = autoReconnect;
    s->bufferSize = bufferSize;
    s->name = name;
    s->receive.resize(bufferSize);
    // At the largest buffer size this is 3 x 21845 = 65535, the highest value the 16-bit ring size
    // can hold.
    s->ringMemory.resize(3u * bufferSize);
    s->callback = callback;
    s->context = context;
    s->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wakeFd < 0) return false;
    if (server) {
        // Created here and not on the read thread, so that a name already in use makes Open itself
        // fail.
        if (kov::ipc::PipeListener::Create(name, &s->listener) != kov::ipc::IpcResult::Ok) return false;
        s->state = PIPECOM_SERVER_WAITING;
    } else {
        s->state = PIPECOM_CLIENT_CONNECTING;
    }
    // Must come before the thread starts, which may push its first chunk right away.
    RingInit(s->ringMemory.data(), static_cast<std::uint16_t>(3u * bufferSize));
    errorCode_ = BASECOM_ERR_NONE;
    auto thread = std::make_unique<kov::WorkerThread>();
    // The copy of s in the lambda is the thread's own reference and keeps the state block alive
    // after Close drops the owner's.
    const bool started = thread->Start([s](const std::function<bool()>&) {
        if (s->server)
            ServerLoop(s);
        else
            ClientLoop(s);
    });
    if (!started) {
        // The ring memory goes away with s on return, so the base class must not keep pointers
        // into it.
        RingInit(nullptr, 600);
        return false;
    }
    shared_ = std::move(s);
    thread_ = std::move(thread);
    return true;
}

bool CPipeComW32::Close() {
    if (shared_ == nullptr) return true;
    Shared& s = *shared_;
    bool ended = true;
    {
        // Waits for a push in progress to finish before the flag is set.
        std::lock_guard<std::mutex> lock(s.ringMutex);
        s.stop = true;
    }
    // Comes after the flag, so that the woken thread finds the stop and does not go back to
    // waiting.
    s.Kick();
    if (thread_) {
        thread_->RequestStop();
        if (!thread_->Join(PIPECOM_STOP_WAIT_MS)) {
            // Never killed: it ends by itself once its callback returns, and
            // touches nothing but its shared state after the stop.
            std::fprintf(stderr, "CPipeComW32::Close: read thread of %s did not end; left running\n", s.name.c_str());
            thread_->Detach();
            ended = false;
        }
        thread_.reset();
    }
    {
        std::lock_guard<std::mutex> lock(s.stateMutex);
        if (s.connFd >= 0) {
            shutdown(s.connFd, SHUT_RDWR);
            close(s.connFd);
            // Marks the descriptor as closed, or the destructor of the state block would close the
            // same number again.
            s.connFd = -1;
        }
        s.listener.reset();
    }
    // The memory belongs to the state block, so the ring pointers are dropped before the reference
    // is.
    RingInit(nullptr, 600);
    shared_.reset();
    return ended;
}

void CPipeComW32::Received(Shared& s, const std::uint8_t* bytes, std::size_t n) {
    std::lock_guard<std::mutex> lock(s.ringMutex);
    if (s.stop) return;
    // The part of the chunk that still fitted stays in the ring; only the rest is lost.
    if (!s.owner->RingPush(bytes, n)) s.overflow = true;
}

void CPipeComW32::ErrorSet(Shared& s, int code) {
    std::lock_guard<std::mutex> lock(s.ringMutex);
    if (!s.stop) s.owner->errorCode_ = code;
}

void CPipeComW32::Rearm(Shared& s) {
    s.overflow = false;
    {
        std::lock_guard<std::mutex> lock(s.ringMutex);
        // Names the base version on purpose: the virtual call would lead back into this function
        // and lock ringMutex a second time.
        if (!s.stop) s.owner->CBaseCom::ClearReadRing();
    }
    {
        // The two mutexes are taken one after the other and never nested, so no lock order has to
        // be kept.
        std::lock_guard<std::mutex> lock(s.stateMutex);
        // Without a noticed break only the ring, the error code and the overflow flag are reset; a
        // live connection goes on undisturbed.
        if (s.disconnected) {
            s.disconnected = false;
            if (s.server) {
                // Only a request: the read thread resumes the listener at the top of its loop.
                s.rearm = true;
                s.state = PIPECOM_SERVER_WAITING;
            } else {
                if (s.connFd >= 0) close(s.connFd);
                s.connFd = -1;
                s.state = PIPECOM_CLIENT_CONNECTING;
            }
        }
    }
    s.Kick();
}

void CPipeComW32::ReadConnected(Shared& s, int fd, std::uint8_t brokenState) {
    if (!s.WaitReadable(fd) || s.stop) return;
    // Must not block even when the poll promised data, since a blocked thread could not see a
    // stop. EAGAIN and EINTR just lead to another round; 0 bytes mean that the peer closed the
    // connection.
    const ssize_t n = recv(fd, s.receive.data(), s.receive.size(), MSG_DONTWAIT);
    if (n > 0) {
        Received(s, s.receive.data(), static_cast<std::size_t>(n));
        s.Notify();
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        {
            std::lock_guard<std::mutex> lock(s.stateMutex);
            close(s.connFd);
            s.connFd = -1;
            s.state = brokenState;
        }
        // Set after the state has changed and stateMutex is free again.
        ErrorSet(s, BASECOM_ERR_READ);
    }
}

void CPipeComW32::ServerLoop(const std::shared_ptr<Shared>& sp) {
    Shared& s = *sp;
    while (!s.stop) {
        std::uint8_t state;
        int fd;
        {
            std::lock_guard<std::mutex> lock(s.stateMutex);
            if (s.rearm) {
                s.rearm = false;
                if (s.listener->Resume() != kov::ipc::IpcResult::Ok) {
                    std::fprintf(stderr, "CPipeComW32: cannot listen on %s again (error %d)\n", s.name.c_str(), errno);
                    s.state = PIPECOM_SERVER_STOPPED;
                }
            }
            state = s.state;
            // While waiting, a readable listening socket means that a client can be accepted;
            // otherwise the connection itself is watched.
            fd = state == PIPECOM_SERVER_WAITING ? s.listener->Fd() : s.connFd;
        }
        switch (state) {
        case PIPECOM_SERVER_WAITING: {
            s.disconnected = false;
            if (!s.WaitReadable(fd) || s.stop) break;
            int client = -1;
            if (s.listener->Accept(&client) != kov::ipc::IpcResult::Ok) break;
            std::lock_guard<std::mutex> lock(s.stateMutex);
            s.connFd = client;
            s.state = PIPECOM_SERVER_CONNECTED;
            // One client at a time: others are refused while this one is served.
            s.listener->Suspend();
            break;
        }
        case PIPECOM_SERVER_CONNECTED:
            ReadConnected(s, fd, PIPECOM_SERVER_BROKEN);
            break;
        case PIPECOM_SERVER_BROKEN:
            // Must be set before the re-arm, which changes the state only when it finds this flag.
            s.disconnected = true;
            if (s.autoReconnect) {
                Rearm(s);
            } else {
                std::lock_guard<std::mutex> lock(s.stateMutex);
                // The owner may have re-armed since the flag was set; the test keeps its new
                // waiting state from being overwritten.
                if (s.state == PIPECOM_SERVER_BROKEN) s.state = PIPECOM_SERVER_STOPPED;
            }
            s.Notify();
            break;
        default:  // stopped: waits for a re-arm or the stop
            s.WaitReadable(-1);
            break;
        }
    }
}

void CPipeComW32::ClientLoop(const std::shared_ptr<Shared>& sp) {
    Shared& s = *sp;
    while (!s.stop) {
        std::uint8_t state;
        int fd;
        {
            std::lock_guard<std::mutex> lock(s.stateMutex);
            state = s.state;
            fd = s.connFd;
        }
        switch (state) {
        case PIPECOM_CLIENT_CONNECTING: {
            int server = -1;
            // Runs without stateMutex, so an attempt that takes long does not hold up Send.
            if (kov::ipc::PipeConnect(s.name, &server) == kov::ipc::IpcResult::Ok) {
                {
                    std::lock_guard<std::mutex> lock(s.stateMutex);
                    s.connFd = server;
                    s.state = PIPECOM_CLIENT_CONNECTED;
                }
                // The client announces a new connection; the server loop accepts one without a
                // callback.
                s.Notify();
            } else {
                s.wakeEvent.Wait(kConnectRetryMs);
            }
            break;
        }
        case PIPECOM_CLIENT_CONNECTED:
            ReadConnected(s, fd, PIPECOM_CLIENT_BROKEN);
            break;
        case PIPECOM_CLIENT_BROKEN:
            s.disconnected = true;
            // Called before the re-arm, so the callback normally still sees the broken state,
            // whereas the server's callback comes after its state has moved on.
            s.Notify();
            if (s.autoReconnect) {
                Rearm(s);
            } else {
                std::lock_guard<std::mutex> lock(s.stateMutex);
                if (s.state == PIPECOM_CLIENT_BROKEN) s.state = PIPECOM_CLIENT_STOPPED;
            }
            break;
        default:  // stopped: waits for a re-arm or the stop
            s.wakeEvent.Wait(kConnectRetryMs);
            break;
        }
    }
}

void CPipeComW32::ClearReadRing() {
    if (shared_ != nullptr) Rearm(*shared_);
}

bool CPipeComW32::Send(const std::uint8_t* data, std::uint16_t length) {
    if (shared_ == nullptr) return false;
    Shared& s = *shared_;
    bool sent = false;
    {
        std::lock_guard<std::mutex> lock(s.stateMutex);
        const std::uint8_t connected = s.server ? PIPECOM_SERVER_CONNECTED : PIPECOM_CLIENT_CONNECTED;
        if (s.state == connected && s.connFd >= 0 && (data != nullptr || length == 0)) {
            // Never waits: the peer must take the whole message now.
            const ssize_t n = length == 0 ? 0 : send(s.connFd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
            // Anything short of the full length counts as failure; a send of 0 bytes succeeds on a
            // live connection.
            sent = n == static_cast<ssize_t>(length);
        }
    }
    if (!sent) ErrorSet(s, BASECOM_ERR_SEND);
    return sent;
}

std::uint16_t CPipeComW32::GetReadCount() {
    if (shared_ == nullptr) return 0;
    std::lock_guard<std::mutex> lock(shared_->ringMutex);
    return ringCount_;
}

bool CPipeComW32::Read(std::uint8_t* buffer, std::int16_t length) {
    // A negative length must be refused before the cast, which would turn it into a huge count.
    if (shared_ == nullptr || buffer == nullptr || length < 0) return false;
    std::lock_guard<std::mutex> lock(shared_->ringMutex);
    return RingPop(buffer, static_cast<std::size_t>(length));
}

void CPipeComW32::FindDelimiters3(std::uint8_t d1, std::uint16_t* pos1, std::uint8_t d2, std::uint16_t* pos2,
                                  std::uint8_t d3, std::uint16_t* pos3) {
    if (shared_ == nullptr) {
        // Without a ring the base search still sets the positions to 0, so callers never read
        // stale values.
        CBaseCom::FindDelimiters3(d1, pos1, d2, pos2, d3, pos3);
        return;
    }
    std::lock_guard<std::mutex> lock(shared_->ringMutex);
    CBaseCom::FindDelimiters3(d1, pos1, d2, pos2, d3, pos3);
}

void CPipeComW32::FindDelimiters2(std::uint8_t d1, std::uint16_t* pos1, std::uint8_t d2, std::uint16_t* pos2) {
    if (shared_ == nullptr) {
        CBaseCom::FindDelimiters2(d1, pos1, d2, pos2);
        return;
    }
    std::lock_guard<std::mutex> lock(shared_->ringMutex);
    CBaseCom::FindDelimiters2(d1, pos1, d2, pos2);
}

bool CPipeComW32::IsBusy() { return shared_ != nullptr && (shared_->overflow || shared_->disconnected); }

std::uint8_t CPipeComW32::GetConnectionState() { return shared_ == nullptr ? 0xFF : shared_->state.load(); }

std::uint8_t CPipeComW32::GetState() {
    if (shared_ == nullptr) return 3;
    const std::uint8_t state = shared_->state;
    // Broken (2) and stopped (3) both give 2, because 3 is kept for an endpoint that is not open.
    if (shared_->server) return state <= PIPECOM_SERVER_CONNECTED ? state : 2;
    if (state == PIPECOM_CLIENT_CONNECTING) return 0;
    // Connected (4) becomes 1, the same as on the server side; broken (5) and stopped (6) become
    // 2.
    return state == PIPECOM_CLIENT_CONNECTED ? 1 : 2;
}
