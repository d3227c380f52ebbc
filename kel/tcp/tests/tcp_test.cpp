// The socket wrappers: errno folding, option translation to Linux numbers,
// socket sets, waits through the test clock and cut datagrams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kel/init/kel_init.h"
#include "kel/mem/mem.h"
#include "kel/tcp/tcp.h"
#include "platform/clock/clock.h"
#include "platform/folders/testing/temp_root.h"

namespace {

// Runs the wrappers against real kernel sockets on the loopback and reads the results back through
// plain socket calls, so that a wrong translation cannot hide behind a matching one. The fixture
// starts the kel system in a temporary folder for each test and shuts it down afterwards. Sockets
// made through its helpers are remembered and closed at the end, so tests must not close them
// themselves. Expected codes and option numbers are often written as literals, which pins the
// numbers callers rely on.
class TcpWrappers : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tree_.Dir();
        // Has to be set before KelInitEx runs, so that the start-up sees the temporary folder.
        tree_.Set("KEL_INIT_KELPATH", dir_);
        ASSERT_EQ(KelInitEx("tcptest", "", nullptr, "--kel-init-nokovhal"), 0);
    }
    void TearDown() override {
        // Closed with the plain call, since the list mixes raw peers and sockets made by
        // TcpSocket.
        for (int fd : open_) ::close(fd);
        KelExit();
    }
    // A raw UDP socket on 127.0.0.1 with a free port.
    int Peer(std::uint16_t* port) {
        // Made with plain calls, so that the other end of a test does not depend on the wrappers
        // under test. The port is returned in host order, as TcpAddress holds it.
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        *port = ntohs(sa.sin_port);
        open_.push_back(fd);
        return fd;
    }
    TcpSocketId Socket(int family, int type) {
        TcpSocketId s = TCP_SOCKET_NONE;
        // A failure is recorded but does not stop the helper; the caller then gets
        // TCP_SOCKET_NONE.
        EXPECT_EQ(TcpSocket(family, type, 0, &s), 0);
        open_.push_back(s);
        return s;
    }
    kov::testing::TempRoot tree_{"kel_tcp_test_"};
    std::string dir_;
    std::vector<int> open_;
};

TEST(TcpErrMap, FoldsErrnoIntoTheSocketRange) {
    struct Case {
        int platform;
        KelErr code;
    };
    // Covers table rows (EINTR: 10004 - 7440 = 2564), the errnos handled ahead of the table
    // (ENOMEM, ECANCELED, ENOSYS) and two values without a row, which end as 2699. EAGAIN is found
    // through the EWOULDBLOCK row.
    const Case cases[] = {
        {0, 0},          {EINTR, 2564},     {EBADF, 2569},        {ENOMEM, 2572},      {EACCES, 2573},
        {EINVAL, 2582},  {EAGAIN, 2595},    {ENOTSOCK, 2598},     {EMSGSIZE, 2600},    {ENOPROTOOPT, 2602},
        {EAFNOSUPPORT, 2607}, {EADDRINUSE, 2608}, {ENETUNREACH, 2611}, {ECONNRESET, 2614}, {ENOBUFS, 2615},
        {ECONNREFUSED, 2621}, {EHOSTUNREACH, 2625}, {ENOTEMPTY, 2626}, {ECANCELED, 2668}, {ENOSYS, 2675},
        {EIO, 2699},     {12345, 2699},
    };
    for (const Case& c : cases) EXPECT_EQ(TcpErrMap(c.platform), c.code) << c.platform;
}

TEST_F(TcpWrappers, OptionsReachTheirLinuxCounterparts) {
    const TcpSocketId udp = Socket(TCP_FAMILY_IPV4, 2);
    const TcpSocketId tcp = Socket(TCP_FAMILY_IPV4, 1);
    struct Case {
        const char* name;
        TcpSocketId socket;
        int level, option, value;
        int linuxLevel, linuxOption;
    };
    // The left numbers are what callers pass, the right ones where the setting must show up on
    // Linux. Each option gets a socket type that fits it, such as the stream socket for no delay.
    const Case accepted[] = {
        {"reuse address", udp, 0xFFFF, 4, 1, SOL_SOCKET, SO_REUSEADDR},
        {"keep alive", tcp, 0xFFFF, 8, 1, SOL_SOCKET, SO_KEEPALIVE},
        {"do not route", udp, 0xFFFF, 16, 1, SOL_SOCKET, SO_DONTROUTE},
        {"broadcast", udp, 0xFFFF, 32, 1, SOL_SOCKET, SO_BROADCAST},
        {"out-of-band inline", tcp, 0xFFFF, 256, 1, SOL_SOCKET, SO_OOBINLINE},
        {"multicast time-to-live", udp, 0, 10, 5, IPPROTO_IP, IP_MULTICAST_TTL},
        {"multicast loop-back", udp, 0, 11, 0, IPPROTO_IP, IP_MULTICAST_LOOP},
        {"no delay", tcp, 6, 1, 1, IPPROTO_TCP, TCP_NODELAY},
    };
    for (const Case& c : accepted) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(TcpSetOpt(c.socket, c.level, c.option, &c.value, sizeof c.value), 0);
        int got = -1;
        socklen_t len = sizeof got;
        if (c.linuxOption == IP_MULTICAST_LOOP) {
            // Read back as a single byte. It starts at 9 so that the expected 0 can only come from
            // the kernel.
            unsigned char b = 9;
            len = sizeof b;
            ASSERT_EQ(::getsockopt(c.socket, c.linuxLevel, c.linuxOption, &b, &len), 0);
            got = b;
        } else {
            ASSERT_EQ(::getsockopt(c.socket, c.linuxLevel, c.linuxOption, &got, &len), 0);
        }
        // Compares on and off only, because an option that is on need not read back as exactly 1.
        EXPECT_EQ(got != 0, c.value != 0);
        if (c.linuxOption == IP_MULTICAST_TTL) {
            EXPECT_EQ(got, 5);
        }
    }
    // Buffer sizes: the kernel doubles what it is given.
    const int size = 65536;
    ASSERT_EQ(TcpSetOpt(udp, 0xFFFF, 4098, &size, sizeof size), 0);
    int got = 0;
    socklen_t len = sizeof got;
    ::getsockopt(udp, SOL_SOCKET, SO_RCVBUF, &got, &len);
    // 65536 reads back as 131072. This needs a system limit for socket buffers of at least 65536.
    EXPECT_EQ(got, 2 * size);
    ASSERT_EQ(TcpSetOpt(udp, 0xFFFF, 4097, &size, sizeof size), 0);
    ::getsockopt(udp, SOL_SOCKET, SO_SNDBUF, &got, &len);
    EXPECT_EQ(got, 2 * size);
    // The linger record with 16-bit fields.
    const std::uint16_t shortLinger[2] = {1, 7};
    // Four bytes in all, so SetOpt takes its conversion branch; the two ints read back below must
    // be 1 and 7.
    ASSERT_EQ(TcpSetOpt(tcp, 0xFFFF, 128, shortLinger, sizeof shortLinger), 0);
    linger l{};
    len = sizeof l;
    ASSERT_EQ(::getsockopt(tcp, SOL_SOCKET, SO_LINGER, &l, &len), 0);
    EXPECT_EQ(l.l_onoff, 1);
    EXPECT_EQ(l.l_linger, 7);
    // Linux numbers and unknown pairs are refused without touching the socket.
    struct Refused {
        int level, option;
    };
    // The first pair is Linux's own level and option, the second a Linux option under the right
    // level. The rest are numbers without a row under known levels, and lastly a level that is not
    // known at all.
    const Refused refused[] = {{SOL_SOCKET, SO_REUSEADDR}, {0xFFFF, SO_BROADCAST}, {0xFFFF, 64}, {6, 2},
                               {0, 32}, {0, 14}, {17, 1}};
    const int on = 1;
    for (const Refused& r : refused)
        EXPECT_EQ(TcpSetOpt(udp, r.level, r.option, &on, sizeof on), TCP_ERR_BAD_OPTION) << r.level << "/" << r.option;
    // Broadcast was switched on above, so a refused call that still reached the socket level could
    // show up here.
    got = -1;
    len = sizeof got;
    ::getsockopt(udp, SOL_SOCKET, SO_BROADCAST, &got, &len);
    EXPECT_EQ(got, 1);  // still from the accepted case
}

TEST_F(TcpWrappers, SocketFamiliesAndAddressChecks) {
    const TcpSocketId v6 = Socket(TCP_FAMILY_IPV6, 2);
    int domain = 0;
    socklen_t len = sizeof domain;
    ASSERT_EQ(::getsockopt(v6, SOL_SOCKET, SO_DOMAIN, &domain, &len), 0);
    EXPECT_EQ(domain, AF_INET6);
    // Starts as a plausible descriptor to show that a failed TcpSocket overwrites it.
    TcpSocketId s = 5;
    EXPECT_EQ(TcpSocket(23, 2, 0, &s), TCP_ERR_FAMILY);  // another system's IPv6 number means nothing here
    EXPECT_EQ(s, TCP_SOCKET_NONE);
    EXPECT_EQ(TcpClose(TCP_SOCKET_NONE), TCP_ERR_INVALID_HANDLE);
    const TcpSocketId udp = Socket(TCP_FAMILY_IPV4, 2);
    // Right size but the IPv6 family number, so only the family check can refuse it.
    const TcpAddress bad{10, 0, 0x7F000001};
    EXPECT_EQ(TcpBind(udp, &bad, sizeof bad), TCP_ERR_FAMILY);
    const TcpAddress good{TCP_FAMILY_IPV4, 0, 0x7F000001};
    // 4 is less than the 8 bytes of the record, which gives EFAULT: 10014 - 7440 = 2574.
    EXPECT_EQ(TcpBind(udp, &good, 4), 2574);  // too short a record
    EXPECT_EQ(TcpBind(udp, &good, sizeof good), 0);
    std::uint32_t sent = 0;
    // 0x100 lies outside the three allowed send flags (1, 2 and 4), so nothing is sent.
    EXPECT_EQ(TcpSendTo(udp, "x", 1, 0x100, &good, sizeof good, &sent), 2605);
}

TEST_F(TcpWrappers, SetsHoldSixtyFourSocketsOnce) {
    TcpFdSet* set = nullptr;
    std::uint32_t capacity = 0;
    ASSERT_EQ(TcpFdSetAlloc(&set, &capacity), 0);
    EXPECT_EQ(capacity, 64u);
    // The numbers need not be open sockets, since a set only stores them. 100 to 163 fills all 64
    // places.
    for (int fd = 100; fd < 164; ++fd) ASSERT_EQ(TcpFdSetAdd(fd, set), 0);
    // Done while the set is full, which shows that the search for duplicates comes before the
    // check for room.
    EXPECT_EQ(TcpFdSetAdd(120, set), 0);  // already in: no second entry
    EXPECT_EQ(set->count, 64u);
    EXPECT_EQ(TcpFdSetAdd(164, set), 2615);  // full: refused, not dropped unnoticed
    EXPECT_TRUE(TcpFdIsSet(163, set));
    EXPECT_FALSE(TcpFdIsSet(164, set));
    EXPECT_EQ(TcpFdSetClear(set), 0);
    EXPECT_FALSE(TcpFdIsSet(100, set));
    EXPECT_EQ(TcpFdSetFree(set), 0);
    EXPECT_EQ(TcpFdSetFree(nullptr), MEM_ERR_BADPTR);
}

TEST_F(TcpWrappers, SelectKeepsReadySocketsAndWaitsOnTheTestClock) {
    std::uint16_t port = 0;
    const int peer = Peer(&port);
    const TcpSocketId quiet = Socket(TCP_FAMILY_IPV4, 2);
    const TcpSocketId busy = Socket(TCP_FAMILY_IPV4, 2);
    const TcpAddress local{TCP_FAMILY_IPV4, 0, 0x7F000001};
    ASSERT_EQ(TcpBind(busy, &local, sizeof local), 0);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(busy, reinterpret_cast<sockaddr*>(&sa), &len);
    // Queued before the wait, so busy is readable at the first look. Nothing reads it later, so it
    // stays readable for the second wait too.
    ASSERT_EQ(::sendto(peer, "ping", 4, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 4);

    // From here on waits follow the manual clock, so the five-second time-out below takes only a
    // few real milliseconds.
    kov::ScopedManualClock clock;
    TcpFdSet* set = nullptr;
    ASSERT_EQ(TcpFdSetAlloc(&set, nullptr), 0);
    TcpFdSetAdd(quiet, set);
    TcpFdSetAdd(busy, set);
    const TcpTime fiveSeconds{5, 0};
    int ready = -1;
    ASSERT_EQ(TcpSelect(2, set, nullptr, nullptr, &fiveSeconds, &ready), 0);
    EXPECT_EQ(ready, 1);
    EXPECT_TRUE(TcpFdIsSet(busy, set));
    EXPECT_FALSE(TcpFdIsSet(quiet, set));

    // A datagram socket can always be written to: the write set counts too.
    TcpFdSet* writable = nullptr;
    ASSERT_EQ(TcpFdSetAlloc(&writable, nullptr), 0);
    TcpFdSetAdd(quiet, writable);
    // The first wait removed quiet from the set, leaving busy. One readable plus one writable
    // socket makes 2.
    ASSERT_EQ(TcpSelect(2, set, writable, nullptr, &fiveSeconds, &ready), 0);
    EXPECT_EQ(ready, 2);
    EXPECT_TRUE(TcpFdIsSet(quiet, writable));
    TcpFdSetFree(writable);

    // The sets were rewritten by the wait, so the set is filled again, this time with the silent
    // socket alone.
    TcpFdSetClear(set);
    TcpFdSetAdd(quiet, set);
    ASSERT_EQ(TcpSelect(1, set, nullptr, nullptr, &fiveSeconds, &ready), 0);
    EXPECT_EQ(ready, 0);
    EXPECT_EQ(set->count, 0u);
    EXPECT_GE(clock->SleptNs(), 4'990'000'000);  // the time-out ran on the test clock

    TcpFdSetClear(set);
    // Duplicating and closing at once gives a number that was valid a moment ago and is no longer
    // open; poll flags it with POLLNVAL.
    const int closed = ::dup(quiet);
    ::close(closed);
    TcpFdSetAdd(closed, set);
    const TcpTime now{0, 0};
    // 10038 - 7440 = 2598, even with a zero wait time.
    EXPECT_EQ(TcpSelect(1, set, nullptr, nullptr, &now, &ready), 2598);  // not a socket
    TcpFdSetFree(set);
}

TEST_F(TcpWrappers, LongDatagramFillsTheBufferAndSays2600) {
    std::uint16_t port = 0;
    const int peer = Peer(&port);
    const TcpSocketId s = Socket(TCP_FAMILY_IPV4, 2);
    const TcpAddress local{TCP_FAMILY_IPV4, 0, 0x7F000001};
    ASSERT_EQ(TcpBind(s, &local, sizeof local), 0);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    std::vector<unsigned char> data(300);
    // The step of 7 gives neighbouring bytes different values, and the pattern repeats only after
    // 256, so a shifted copy would fail the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
    // One datagram longer than the 128-byte buffer, then one that fits, queued in that order.
    for (std::size_t bytes : {std::size_t{300}, std::size_t{100}}) {
        ASSERT_EQ(::sendto(peer, data.data(), bytes, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
                  static_cast<ssize_t>(bytes));
    }
    unsigned char buffer[128] = {};
    TcpAddress from{};
    // Must hold the record size before the call, or TcpRecvFrom refuses with 2574. It is set to
    // the same size on return, so the second call can reuse it.
    std::uint32_t fromLength = sizeof from;
    std::uint32_t received = 0;
    EXPECT_EQ(TcpRecvFrom(s, buffer, sizeof buffer, 0, &from, &fromLength, &received), TCP_ERR_MSG_TOO_LONG);
    EXPECT_EQ(received, sizeof buffer);
    EXPECT_EQ(std::memcmp(buffer, data.data(), sizeof buffer), 0);
    EXPECT_EQ(from.address, 0x7F000001u);
    EXPECT_EQ(from.port, port);
    // The 172 bytes cut from the first datagram are gone; this read starts at the next datagram
    // and not in the remainder.
    EXPECT_EQ(TcpRecvFrom(s, buffer, sizeof buffer, 0, &from, &fromLength, &received), 0);  // the next one whole
    EXPECT_EQ(received, 100u);
}

TEST_F(TcpWrappers, OwnAddressAndMaskAreThoseOfTheFirstRealInterface) {
    // "ip -4 -o addr show": the first line that is not loopback names ETH0.
    FILE* pipe = ::popen("ip -4 -o addr show 2>/dev/null", "r");
    ASSERT_NE(pipe, nullptr);
    char line[512];
    std::string expected;
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        const std::string text(line);
        // Skips loopback lines and lines without an IPv4 entry.
        if (text.find(" lo ") != std::string::npos || text.find(" inet ") == std::string::npos) continue;
        // 6 is the length of " inet "; the next cut at the blank leaves the address, a slash and
        // the prefix length.
        expected = text.substr(text.find(" inet ") + 6);
        expected = expected.substr(0, expected.find(' '));
        break;
    }
    ::pclose(pipe);
    // A machine with only loopback has nothing to compare with, so the test is skipped and does
    // not fail.
    if (expected.empty()) GTEST_SKIP() << "no interface with an IPv4 address besides loopback";
    const std::string dotted = expected.substr(0, expected.find('/'));
    const int prefix = std::atoi(expected.substr(expected.find('/') + 1).c_str());
    in_addr a{};
    ASSERT_EQ(::inet_pton(AF_INET, dotted.c_str(), &a), 1);
    std::uint32_t address = 0;
    std::uint32_t mask = 0;
    ASSERT_EQ(TcpOwnIpGet(0, &address), 0);
    ASSERT_EQ(TcpOwnMaskGet(0, &mask), 0);
    // inet_pton gives network order, while TcpOwnIpGet answers in host order.
    EXPECT_EQ(address, ntohl(a.s_addr));
    // Prefix 24 gives ~0u << 8 = 0xFFFFFF00. Prefix 0 is handled apart, because shifting a 32-bit
    // value by 32 is undefined.
    EXPECT_EQ(mask, prefix == 0 ? 0u : ~0u << (32 - prefix));
}

}  // namespace
