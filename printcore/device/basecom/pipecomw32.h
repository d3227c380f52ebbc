// CPipeComW32: the named-pipe transport of CBaseCom, as the server end
// (creates the pipe and waits for one client) or as the client end
// (connects to an existing pipe and reconnects when asked). Pipe names have
// the form "\\.\pipe\NAME"; the pipe is a Unix domain socket of
// platform/ipc (pipe.h), whose ends both check the peer's credentials.
//
// A read thread per open endpoint waits on the socket and on a stop event,
// moves every received chunk into the ring and calls the owner's callback
// (on the read thread) after every chunk and every connection change. The
// ring has 3 x the buffer size; bytes that do not fit are dropped and set
// the overflow flag until the next ClearReadRing.
//
// The ring is guarded by a mutex of the endpoint; it is held only while the
// ring is changed or searched, never across a wait or the callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kov {
class WorkerThread;
}

#include "printcore/device/basecom/basecom.h"

// Connection states (GetConnectionState).
enum : std::uint8_t {
    PIPECOM_SERVER_WAITING = 0,
    PIPECOM_SERVER_CONNECTED = 1,
    PIPECOM_SERVER_BROKEN = 2,
    PIPECOM_SERVER_STOPPED = 3,
    PIPECOM_CLIENT_CONNECTING = 0,
    PIPECOM_CLIENT_CONNECTED = 4,
    PIPECOM_CLIENT_BROKEN = 5,
    PIPECOM_CLIENT_STOPPED = 6,
};

// The longest pipe name Open takes (without its terminator).
inline constexpr std::size_t PIPECOM_NAME_MAX = 99;
// The largest buffer size (the ring of 3 x the buffer is counted in 16 bits).
inline constexpr std::uint16_t PIPECOM_BUFFER_MAX = 21845;
// The read thread's bounded stop at Close.
inline constexpr std::int64_t PIPECOM_STOP_WAIT_MS = 2000;

class CPipeComW32 : public CBaseCom {
public:
    using ReceiveCallback = void (*)(void* context);

    CPipeComW32();
    ~CPipeComW32() override;

    // Opens the endpoint. Server: fails when another live server holds the
    // name. Client: the connection is made by the read thread, which retries
    // every 100 ms. False (and nothing open) when already open, for a name
    // longer than 99 characters or not of the pipe form, a buffer size of 0
    // or above PIPECOM_BUFFER_MAX, or when the endpoint cannot be set up.
    bool Open(const char* name, bool server, std::uint16_t bufferSize, bool autoReconnect, ReceiveCallback callback,
              void* context);
    // Stops the read thread (bounded; a thread that does not end is left
    // running on its own state), closes the connection and frees the buffers.
    // False when the read thread was left running: its callback may still be
    // using this object, which must then not be destroyed.
    bool Close();

    // Empties the ring and clears the overflow flag; re-arms a connection
    // that broke (server: listens for the next client; client: connects anew).
    void ClearReadRing() override;
    // Writes all bytes at once without waiting (server connected, client
    // connected); else error code 20102 and false.
    bool Send(const std::uint8_t* data, std::uint16_t length) override;
    std::uint16_t GetReadCount() override;
    bool Read(std::uint8_t* buffer, std::int16_t length) override;
    void FindDelimiters3(std::uint8_t d1, std::uint16_t* pos1, std::uint8_t d2, std::uint16_t* pos2, std::uint8_t d3,
                         std::uint16_t* pos3) override;
    void FindDelimiters2(std::uint8_t d1, std::uint16_t* pos1, std::uint8_t d2, std::uint16_t* pos2) override;
    // Overflow flag or disconnected flag.
    bool IsBusy() override;
    void Poll() override {}
    std::uint8_t GetType() override { return 8; }
    // Server: 0 waiting, 1 connected, 2 other, 3 not open. Client: 0
    // connecting, 1 connected, 2 otherwise (3 not open).
    std::uint8_t GetState() override;

    // The connection state (PIPECOM_*), or 0xFF when not open.
    std::uint8_t GetConnectionState();
    bool IsOpen() const { return shared_ != nullptr; }

    struct Shared;

private:
    // The read thread's bodies; they reach this object only through the
    // ring functions below, which do nothing once a stop was asked, so a
    // thread left running after Close never touches a destroyed endpoint.
    static void ServerLoop(const std::shared_ptr<Shared>& s);
    static void ClientLoop(const std::shared_ptr<Shared>& s);
    // Moves a received chunk into the ring (sets the overflow flag when it does not fit).
    static void Received(Shared& s, const std::uint8_t* bytes, std::size_t n);
    static void ErrorSet(Shared& s, int code);
    // Waits for and takes one chunk of a connected socket; a closed or
    // failed connection goes to brokenState with error code 20101.
    static void ReadConnected(Shared& s, int fd, std::uint8_t brokenState);
    // ClearReadRing on the shared state (the owner's call and auto-reconnect).
    static void Rearm(Shared& s);

    std::shared_ptr<Shared> shared_;
    std::unique_ptr<kov::WorkerThread> thread_;
};
