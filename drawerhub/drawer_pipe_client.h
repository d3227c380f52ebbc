// The client end of the named pipe through which a drawer wired to a Bixolon
// printer is reached: the print engine's cash-drawer gateway serves the pipe
// "\\.\pipe\kovprngate" while it holds that printer claimed.
//
// The drawer library talks to the gateway only through this interface, so
// that the named-pipe library's client and a test double are interchangeable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace drawerhub {

// The gateway's pipe.
constexpr char kDrawerGatewayPipeName[] = "\\\\.\\pipe\\kovprngate";
// The receive buffer the drawer library asks for.
constexpr std::uint32_t kDrawerPipeBufferSize = 500;

// Connection states of GetState.
enum DrawerPipeState : std::uint8_t {
    kPipeConnecting = 0,  // opened, not yet connected
    kPipeConnected = 1,
    kPipeBroken = 2,      // the connection broke (no reconnection)
    kPipeNotOpen = 3,
};

class DrawerPipeClient {
public:
    virtual ~DrawerPipeClient() = default;
    // Opens the endpoint as a client of the pipe; the connection is made in
    // the background. False when the endpoint cannot be set up.
    virtual bool Open(const std::string& pipeName, std::uint32_t bufferSize) = 0;
    virtual std::uint8_t GetState() = 0;
    // Writes the bytes in one write; false when not connected or not all were written.
    virtual bool Send(const std::uint8_t* data, std::size_t length) = 0;
    // The number of received bytes not yet read.
    virtual std::uint16_t GetReadCount() = 0;
    // Moves exactly count unread bytes into buffer; false when fewer are unread.
    virtual bool Read(std::uint8_t* buffer, std::size_t count) = 0;
    // The 1-based positions among the unread bytes of the first occurrence of
    // each byte (0 when absent); nothing is consumed.
    virtual void FindDelimiters2(std::uint8_t byte1, std::uint16_t& position1, std::uint8_t byte2,
                                 std::uint16_t& position2) = 0;
};

using DrawerPipeClientFactory = std::function<std::unique_ptr<DrawerPipeClient>()>;

// The factory the drawer library makes its pipe clients with. An empty
// factory goes back to the built-in one (see DrawerPipeClientUnavailable).
void DrawerPipeClientFactorySet(DrawerPipeClientFactory factory);
std::unique_ptr<DrawerPipeClient> DrawerPipeClientCreate();

// The built-in client while this build has no named-pipe library: it cannot
// be opened, so a printer drawer cannot be claimed ("Can't open pipe"), and it
// says so on the console.
class DrawerPipeClientUnavailable final : public DrawerPipeClient {
public:
    bool Open(const std::string& pipeName, std::uint32_t bufferSize) override;
    std::uint8_t GetState() override { return kPipeNotOpen; }
    bool Send(const std::uint8_t*, std::size_t) override { return false; }
    std::uint16_t GetReadCount() override { return 0; }
    bool Read(std::uint8_t*, std::size_t) override { return false; }
    void FindDelimiters2(std::uint8_t, std::uint16_t& position1, std::uint8_t, std::uint16_t& position2) override {
        position1 = 0;
        position2 = 0;
    }
};

}  // namespace drawerhub
