// Datagrams on the loopback against raw POSIX sockets as the other side:
// size limits, broadcast, cut datagrams, waits, the socket table, port
// sharing only on request, the persistent adapter choice and name lookup.
// The adapter lookup answers 127.0.0.1/8 so that broadcasts stay on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kel/dgram/dgram.h"
#include "kel/init/kel_init.h"
#include "kel/log/log.h"
#include "kel/pers/pers.h"
#include "kel/sys/sys.h"
#include "platform/clock/clock.h"
#include "platform/folders/testing/temp_root.h"

namespace {

// The adapter the tests pretend to have, and the codes asked for.
std::uint32_t g_ownAddress = 0x7F000001;
// The broadcast address is the own address with the host bits set: 0x7F000001 | ~0xFF000000 =
// 0x7FFFFFFF, which is still inside 127/8.
std::uint32_t g_ownMask = 0xFF000000;
bool g_adapterFails = false;
// Grows by one entry per lookup, failed ones included. One open makes two lookups, address and
// mask, so tests clear it before counting.
std::vector<std::uint32_t> g_codesAsked;

// Answers in place of the real adapter lookup. The code is recorded before the failure switch is
// looked at, and a kind other than the address is answered with the mask.
KelErr FakeAdapter(std::uint32_t code, int kind, void* out, std::size_t size) {
    g_codesAsked.push_back(code);
    if (g_adapterFails) return SYS_ERR_NO_ADAPTER;
    if (size != 4) return SYS_ERR_INVALID;
    const std::uint32_t value = kind == SYS_NET_IPV4_ADDRESS ? g_ownAddress : g_ownMask;
    std::memcpy(out, &value, 4);
    return 0;
}

// Byte i is (i * 31 + 7) mod 256: 7, 38, 69, and 286 - 256 = 30 at i = 9. As 31 is odd, 256
// neighbouring bytes all differ, so shifted or swapped data shows up in a comparison.
std::vector<unsigned char> Pattern(std::size_t n) {
    std::vector<unsigned char> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 31 + 7);
    return data;
}

// Starts the library on a temporary tree with the fake adapter for each test. Descriptors from
// Peer and sockets from Open are noted in lists that TearDown closes; a test that opens a socket
// directly has to add it to sockets_ itself.
class Datagrams : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tree_.Dir();
        tree_.Set("KEL_INIT_KELPATH", dir_);
        g_ownAddress = 0x7F000001;
        g_ownMask = 0xFF000000;
        g_adapterFails = false;
        g_codesAsked.clear();
        // Set before KelInitEx and taken back only after KelExit, so the fake is in place for the
        // library's whole run.
        TcpAdapterInfoFnSet(FakeAdapter);
        ASSERT_EQ(KelInitEx("dgramtest", "", nullptr, "--kel-init-nokovhal"), 0);
    }
    void TearDown() override {
        for (int fd : peers_) ::close(fd);
        // Has to come before KelExit, while the library is still up to take the closes.
        for (TcpSocketId s : sockets_) DgramClose(s);
        KelExit();
        TcpAdapterInfoFnSet(nullptr);
    }
    // A raw UDP socket bound to the address with a free port.
    int Peer(std::uint32_t address, std::uint16_t* port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The zeroed structure leaves port 0, so bind picks a free port and getsockname reads back
        // which one.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(address);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        *port = ntohs(sa.sin_port);
        peers_.push_back(fd);
        return fd;
    }
    // A port free right now (taken from a socket that is closed again).
    std::uint16_t FreePort() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        ::close(fd);
        return ntohs(sa.sin_port);
    }
    // A failed open is reported but does not end the test; the caller then gets TCP_SOCKET_NONE,
    // which is not put on the closing list.
    TcpSocketId Open(std::uint16_t port) {
        TcpSocketId s = TCP_SOCKET_NONE;
        EXPECT_EQ(DgramOpen(port, &s), 0);
        if (s != TCP_SOCKET_NONE) sockets_.push_back(s);
        return s;
    }
    // What the peer has received without waiting: -1 when nothing.
    static long Take(int peer, std::vector<unsigned char>* data) {
        // 4000 bytes is more than the largest permitted send of 1920, so recv cuts nothing. An
        // empty datagram gives 0 and an empty vector; with nothing queued the result is -1 and the
        // vector keeps its 4000 zeros.
        data->assign(4000, 0);
        const ssize_t n = ::recv(peer, data->data(), data->size(), MSG_DONTWAIT);
        if (n >= 0) data->resize(static_cast<std::size_t>(n));
        return static_cast<long>(n);
    }
    // Returns void because ASSERT_EQ needs it. A failed send leaves only this helper, and the
    // calling test runs on.
    static void SendFrom(int peer, std::uint16_t toPort, const std::vector<unsigned char>& data) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(toPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::sendto(peer, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(data.size()));
    }
    kov::testing::TempRoot tree_{"kel_dgram_test_"};
    std::string dir_;
    std::vector<int> peers_;
    std::vector<TcpSocketId> sockets_;
};

TEST_F(Datagrams, SendLimitsAndBroadcastOnLoopback) {
    std::uint16_t unicastPort = 0;
    const int unicastPeer = Peer(INADDR_LOOPBACK, &unicastPort);
    std::uint16_t broadcastPort = 0;
    const int broadcastPeer = Peer(INADDR_ANY, &broadcastPort);  // broadcasts reach sockets on any address
    const TcpSocketId s = Open(0);
    EXPECT_EQ(DgramBroadcastAddressGet(), 0x7FFFFFFFu);
    struct Case {
        bool group;
        std::size_t bytes;
        KelErr result;
    };
    // Each limit is tried at its exact value and one byte above. The empty send must still arrive,
    // as a datagram of length 0.
    const Case cases[] = {
        {false, 1920, 0}, {false, 1921, DGRAM_ERR_TOO_LONG}, {false, 0, 0},
        {true, 1378, 0},  {true, 1379, DGRAM_ERR_TOO_LONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.group) + "/" + std::to_string(c.bytes));
        const std::vector<unsigned char> data = Pattern(c.bytes);
        const KelErr err = c.group ? DgramSendGroup(s, broadcastPort, data.data(), static_cast<std::uint32_t>(c.bytes))
                                   : DgramSend(s, 0x7F000001, unicastPort, data.data(), static_cast<std::uint32_t>(c.bytes));
        EXPECT_EQ(err, c.result);
        const int peer = c.group ? broadcastPeer : unicastPeer;
        std::vector<unsigned char> got;
        if (c.result == 0) {
            ASSERT_EQ(DgramWait(peer, 100), 0);  // the peer's descriptor is a socket too
            EXPECT_EQ(Take(peer, &got), static_cast<long>(c.bytes));
            EXPECT_EQ(got, data);
        } else {
            // Earlier cases have taken their datagrams off the queue, so -1 here means the refused
            // send put nothing on the wire, not even a shortened datagram.
            EXPECT_EQ(Take(peer, &got), -1);
        }
    }
}

TEST_F(Datagrams, ReceiveGivesTheSenderAndCutsLongDatagrams) {
    const std::uint16_t port = FreePort();
    const TcpSocketId s = Open(port);
    std::uint16_t peerPort = 0;
    const int peer = Peer(INADDR_LOOPBACK, &peerPort);
    struct Case {
        std::size_t sent;
        std::uint32_t buffer;
        KelErr result;
        std::uint32_t length;
    };
    // An exact fit of 2000 bytes is no cut; 2600 bytes into 2000 is. The 2600 here is a byte count
    // that happens to equal the result code for a cut datagram.
    const Case cases[] = {{1920, 2000, 0, 1920}, {2000, 2000, 0, 2000}, {2600, 2000, TCP_ERR_MSG_TOO_LONG, 2000},
                          {0, 2000, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        const std::vector<unsigned char> data = Pattern(c.sent);
        SendFrom(peer, port, data);
        ASSERT_EQ(DgramWait(s, 100), 0);
        // 16 guard bytes follow the size given to DgramRecv. In the cut case the first byte left
        // out is (2000 * 31 + 7) mod 256 = 0x37, so writing one byte too many would change the
        // 0xEE.
        std::vector<unsigned char> buffer(c.buffer + 16, 0xEE);
        std::uint32_t length = 99999;
        std::uint32_t sender = 0;
        std::uint16_t senderPort = 0;
        EXPECT_EQ(DgramRecv(s, buffer.data(), c.buffer, &length, &sender, &senderPort), c.result);
        EXPECT_EQ(length, c.length);
        if (length > 0) {
            EXPECT_EQ(std::memcmp(buffer.data(), data.data(), length), 0);
        }
        EXPECT_EQ(buffer[c.buffer], 0xEE);  // nothing past the buffer
        // The sender must be filled in for cut and empty datagrams too, not just for those
        // received whole.
        EXPECT_EQ(sender, 0x7F000001u);
        EXPECT_EQ(senderPort, peerPort);
    }
}

TEST_F(Datagrams, WaitTimesOutOnTheTestClock) {
    const TcpSocketId s = Open(FreePort());
    kov::ScopedManualClock clock;
    EXPECT_EQ(DgramWait(s, 0), DGRAM_ERR_TIMEOUT);  // only polls
    EXPECT_EQ(clock->SleptNs(), 0);
    EXPECT_EQ(DgramWait(s, 250), DGRAM_ERR_TIMEOUT);  // 2 s + 50 x 10 ms
    // 250 ticks of 10 ms are 2,500,000,000 ns; the bounds allow one tick either way. The poll
    // before added nothing to the sum.
    EXPECT_GE(clock->SleptNs(), 2'490'000'000);
    EXPECT_LE(clock->SleptNs(), 2'510'000'000);
}

TEST_F(Datagrams, TableRecordsPortsAndSharingNeedsAsking) {
    const std::uint16_t port = FreePort();
    const TcpSocketId first = Open(port);
    // Starts at a value other than -1, so the check below proves that the failed open wrote the
    // output.
    TcpSocketId second = 5;
    EXPECT_EQ(DgramOpen(port, &second), 2608);  // the port is taken: no silent sharing
    EXPECT_EQ(second, TCP_SOCKET_NONE);
    EXPECT_EQ(LogLastCodeGet(), 2608);           // and the failure is in the error log
    char buffer[8];
    std::uint32_t length = 5;
    EXPECT_EQ(DgramRecv(TCP_SOCKET_NONE, buffer, sizeof buffer, &length, nullptr, nullptr), TCP_ERR_INVALID_HANDLE);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(LogLastCodeGet(), TCP_ERR_INVALID_HANDLE);

    const std::uint16_t shared = FreePort();
    TcpSocketId a = TCP_SOCKET_NONE;
    TcpSocketId b = TCP_SOCKET_NONE;
    ASSERT_EQ(DgramOpenShared(0, shared, &a), 0);
    ASSERT_EQ(DgramOpenShared(0, shared, &b), 0);
    // The order matters: b goes in last, so the pop_back after its close removes b and leaves a
    // for TearDown.
    sockets_.push_back(a);
    sockets_.push_back(b);
    DgramSocketEntry table[DGRAM_SOCKET_TABLE_SIZE];
    ASSERT_EQ(DgramTableGet(table, DGRAM_SOCKET_TABLE_SIZE), 0);
    EXPECT_EQ(table[0].port, port);
    EXPECT_EQ(table[0].socket, first);
    // The shared port sits right behind the first one, so the refused open of second has left no
    // entry in between.
    EXPECT_EQ(table[1].port, shared);
    EXPECT_EQ(table[1].socket, b);  // the second socket for a port replaces the first
    EXPECT_EQ(table[2].port, 0);
    EXPECT_EQ(table[2].socket, TCP_SOCKET_NONE);

    ASSERT_EQ(DgramClose(b), 0);
    sockets_.pop_back();
    ASSERT_EQ(DgramTableGet(table, DGRAM_SOCKET_TABLE_SIZE), 0);
    // Socket a is still open on this port, but the entry b took over is freed and does not go back
    // to a.
    EXPECT_EQ(table[1].port, 0);
    EXPECT_EQ(table[1].socket, TCP_SOCKET_NONE);
    EXPECT_EQ(DgramClose(b), TCP_ERR_INVALID_HANDLE);
}

TEST_F(Datagrams, AdapterChoiceIsPersistentAndDecidesTheBroadcast) {
    // Absent: written as 0 (ETH0) and asked as 0.
    Open(0);
    // Starts at 7, so the 0 expected below can only come from the store.
    std::uint32_t stored = 7;
    EXPECT_EQ(PersGet(SYS_PERS_NET_ADAPTER, &stored), 0);
    EXPECT_EQ(stored, 0u);
    ASSERT_EQ(g_codesAsked.size(), 2u);
    EXPECT_EQ(g_codesAsked[0], 0u);

    // A stored code is the adapter asked for; its network gives the broadcast
    // address (computed only: nothing is sent off the loopback).
    const std::uint32_t eth1 = 0x45544831;
    ASSERT_EQ(PersPut(SYS_PERS_NET_ADAPTER, eth1), 0);
    g_codesAsked.clear();
    g_ownAddress = 0xC0A80A05;  // 192.168.10.5
    g_ownMask = 0xFFFFFF00;
    Open(0);
    // Both lookups of this open use the new code, so the choice is read again at each open and not
    // kept from the first.
    EXPECT_EQ(g_codesAsked, (std::vector<std::uint32_t>{eth1, eth1}));
    // 0xC0A80A05 | ~0xFFFFFF00 = 0xC0A80AFF, that is 192.168.10.255.
    EXPECT_EQ(DgramBroadcastAddressGet(), 0xC0A80AFFu);

    g_adapterFails = true;
    TcpSocketId s = 5;
    EXPECT_EQ(DgramOpen(0, &s), DGRAM_ERR_NO_ADDRESS);
    EXPECT_EQ(s, TCP_SOCKET_NONE);
}

TEST_F(Datagrams, HostNamesResolveLocally) {
    struct Case {
        const char* name;
        KelErr result;
        std::uint32_t address;
    };
    const Case cases[] = {
        {"localhost", 0, 0x7F000001}, {"127.0.0.2", 0, 0x7F000002}, {"", TCP_ERR_INVALID_PARAMETER, 0},
        {nullptr, TCP_ERR_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        // Starts at 5, so the refused names show that a failure sets the address to 0.
        std::uint32_t address = 5;
        EXPECT_EQ(DgramHostResolve(c.name, &address), c.result) << (c.name ? c.name : "null");
        EXPECT_EQ(address, c.address);
    }
}

}  // namespace
