/*
 * Checks the address parser, the code assignment and the information answers on made-up input, so
 * those results do not depend on the host's interfaces, then runs the whole path against the real
 * ones. The made-up adapters go straight to SysNetAdapterFind and SysNetAdapterInfoFrom, bypassing
 * the platform read. The last test takes the output of the ip tool as its reference and is skipped
 * when that yields no interface.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kel/sys/sys.h"
#include "kel/sys/sys_net_internal.h"

namespace sys_net_test {

TEST(SysIpStrToAddr, AcceptsExactlyFourDecimalGroupsUpTo255) {
    struct Case {
        const char* text;
        KelErr err;
        std::uint32_t address;
    };
    const Case cases[] = {
        {"10.0.0.1", 0, 0x0A000001u},         {"192.168.1.30", 0, 0xC0A8011Eu},
        {"255.255.255.255", 0, 0xFFFFFFFFu},  {"0.0.0.0", 0, 0},
        {"001.002.003.004", 0, 0x01020304u},  {"192.168.1.300", SYS_ERR_BAD_ADDRESS, 0},
        {"1.2.3", SYS_ERR_BAD_ADDRESS, 0},    {"1.2.3.4.5", SYS_ERR_BAD_ADDRESS, 0},
        {"1..2.3", SYS_ERR_BAD_ADDRESS, 0},   {"0001.2.3.4", SYS_ERR_BAD_ADDRESS, 0},
        {"1.2.3.4 ", SYS_ERR_BAD_ADDRESS, 0}, {" 1.2.3.4", SYS_ERR_BAD_ADDRESS, 0},
        {"-1.2.3.4", SYS_ERR_BAD_ADDRESS, 0}, {"1.2.3.", SYS_ERR_BAD_ADDRESS, 0},
        {"", SYS_ERR_BAD_ADDRESS, 0},         {nullptr, SYS_ERR_BAD_ADDRESS, 0},
    };
    for (const Case& c : cases) {
        // The marker value shows that a refused text leaves the caller's address alone: the second
        // check expects it back unchanged in the failing cases.
        std::uint32_t address = 0xDEADBEEFu;
        EXPECT_EQ(SysIpStrToAddr(c.text, &address), c.err) << (c.text ? c.text : "(null)");
        EXPECT_EQ(address, c.err == 0 ? c.address : 0xDEADBEEFu) << (c.text ? c.text : "(null)");
    }
}

// Leaves mask, gateway, hardware address and the two flags at their defaults for the tests to set.
// The name doubles as the description, as in SysNetAdaptersRead, so PrefixOf can search it.
SysNetAdapter Adapter(const char* name, unsigned index, int type, std::uint32_t address) {
    SysNetAdapter a;
    a.name = name;
    a.index = index;
    a.hardwareType = type;
    a.address = address;
    a.description = name;
    return a;
}

// The list is built in index order, since SysNetAdapterFind counts by position and does not sort.
// ETH2 falls to tun0 because type 65534 has no case of its own in PrefixOf, and the wireless, SER
// and OTH adapters in between do not advance the ETH count. "WiFi dongle" becomes WLA1 through its
// lowercased description alone, its wireless flag being false.
TEST(SysNetAdapterFind, CodesCountAdaptersOfOnePrefixInListOrderAndSkipLoopback) {
    std::vector<SysNetAdapter> list;
    SysNetAdapter lo = Adapter("lo", 1, 772, 0x7F000001u);
    lo.loopback = true;
    list.push_back(lo);
    list.push_back(Adapter("eth0", 4, 1, 0xC0000202u));
    SysNetAdapter wlan = Adapter("wlan0", 5, 1, 0x0A000005u);
    wlan.wireless = true;
    list.push_back(wlan);
    list.push_back(Adapter("eth1", 6, 1, 0x0A000006u));
    list.push_back(Adapter("ppp0", 7, 512, 0x0A000007u));
    list.push_back(Adapter("tr0", 8, 800, 0x0A000008u));
    list.push_back(Adapter("tun0", 9, 65534, 0x0A000009u));
    list.push_back(Adapter("WiFi dongle", 10, 1, 0x0A00000Au));

    struct Case {
        const char* code;
        KelErr err;
        const char* name;
    };
    const Case cases[] = {{"ETH0", 0, "eth0"},
                          {"ETH1", 0, "eth1"},
                          {"ETH2", 0, "tun0"},
                          {"ETH3", SYS_ERR_NO_ADAPTER, ""},
                          {"WLA0", 0, "wlan0"},
                          {"WLA1", 0, "WiFi dongle"},
                          {"SER0", 0, "ppp0"},
                          {"OTH0", 0, "tr0"},
                          {"OTH1", SYS_ERR_NO_ADAPTER, ""},
                          {"LOO0", SYS_ERR_NO_ADAPTER, ""}};
    for (const Case& c : cases) {
        std::uint32_t code =
            static_cast<std::uint32_t>(c.code[0]) << 24 | static_cast<std::uint32_t>(c.code[1]) << 16 |
            static_cast<std::uint32_t>(c.code[2]) << 8 | static_cast<std::uint32_t>(c.code[3]);
        SysNetAdapter found;
        EXPECT_EQ(SysNetAdapterFind(list, code, &found), c.err) << c.code;
        if (c.err == 0) {
            EXPECT_EQ(found.name, c.name) << c.code;
        }
    }
    SysNetAdapter found;
    EXPECT_EQ(SysNetAdapterFind(list, 0, &found), 0);
    EXPECT_EQ(found.name, "eth0") << "code 0 means ETH0";
    // An empty list returns early, while a list of loopback alone runs through the loop without
    // giving out a code; both must end in 151.
    EXPECT_EQ(SysNetAdapterFind({}, 0, &found), SYS_ERR_NO_ADAPTER);
    EXPECT_EQ(SysNetAdapterFind({lo}, 0, &found), SYS_ERR_NO_ADAPTER);
}

TEST(SysNetAdapterInfoFrom, AnswersEachKindIntoABufferOfTheRightSize) {
    SysNetAdapter a = Adapter("eth0", 2, 1, 0xC0000202u);
    a.mask = 0xFFFFFF00u;
    a.gateway = 0xC0000201u;
    const std::uint8_t mac[6] = {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02};
    std::memcpy(a.hardware, mac, 6);
    a.hardwareLength = 6;

    struct Case {
        int kind;
        std::size_t size;
        KelErr err;
        std::vector<std::uint8_t> bytes;  // expected start of the buffer
    };
    // Spells out a value lowest byte first, which is how the plain memory copy in put32 lays it
    // out on a little-endian host: 0xC0000202 is expected as 02 02 00 C0.
    auto le = [](std::uint32_t v) {
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                         static_cast<std::uint8_t>(v >> 16),
                                         static_cast<std::uint8_t>(v >> 24)};
    };
    const Case cases[] = {
        {SYS_NET_IPV4_ADDRESS, 4, 0, le(0xC0000202u)},
        {SYS_NET_SUBNET_MASK, 4, 0, le(0xFFFFFF00u)},
        {SYS_NET_GATEWAY, 4, 0, le(0xC0000201u)},
        {SYS_NET_WINS_PRIMARY, 4, 0, le(0)},
        {SYS_NET_WINS_SECONDARY, 4, 0, le(0)},
        {SYS_NET_IPV4_ADDRESS, 8, SYS_ERR_INVALID, {}},
        {SYS_NET_SUBNET_MASK, 2, SYS_ERR_INVALID, {}},
        {SYS_NET_HW_ADDRESS, 6, 0, {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02}},
        {SYS_NET_HW_ADDRESS, 5, SYS_ERR_INVALID, {}},
        {SYS_NET_DHCP_ENABLED, 1, 0, {0}},
        {SYS_NET_DHCP_ENABLED, 4, SYS_ERR_INVALID, {}},
        {SYS_NET_DESCRIPTION, 16, 0, {'e', 't', 'h', '0', 0}},
        {SYS_NET_DESCRIPTION, 3, 0, {'e', 't', 0}},
        {SYS_NET_DESCRIPTION, 0, SYS_ERR_INVALID, {}},
        {6, 4, SYS_ERR_BAD_KIND, {}},
        {99, 4, SYS_ERR_BAD_KIND, {}},
    };
    for (const Case& c : cases) {
        std::uint8_t buffer[16];
        // The filler differs from the zeros expected for WINS, DHCP and the text terminator, so an
        // answer that was never written cannot pass. Only the first c.bytes.size() bytes are
        // compared.
        std::memset(buffer, 0xEE, sizeof buffer);
        EXPECT_EQ(SysNetAdapterInfoFrom(a, c.kind, buffer, c.size), c.err) << c.kind << "/" << c.size;
        if (c.err == 0) {
            EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + c.bytes.size()), c.bytes)
                << c.kind << "/" << c.size;
        }
    }
    EXPECT_EQ(SysNetAdapterInfoFrom(a, SYS_NET_IPV4_ADDRESS, nullptr, 4), SYS_ERR_INVALID);
}

// The first interface other than loopback that "ip -4 -o addr show" lists,
// as address and mask; false when the tool is missing or lists none.
bool FirstRealInterface(std::string* name, std::uint32_t* address, std::uint32_t* mask) {
    std::FILE* pipe =
        ::popen("/usr/sbin/ip -4 -o addr show 2>/dev/null || /sbin/ip -4 -o addr show 2>/dev/null", "r");
    if (pipe == nullptr) return false;
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, pipe) != nullptr) {
        char iface[64];
        unsigned a, b, c, d, prefix;
        // The leading index is matched but not stored or counted, so six conversions mean a
        // complete line.
        if (std::sscanf(line, "%*u: %63s inet %u.%u.%u.%u/%u", iface, &a, &b, &c, &d, &prefix) != 6) continue;
        // For other interfaces the prefix length becomes a mask: 24 gives 0xFFFFFFFF << 8, or
        // 0xFFFFFF00. Length 0 is handled apart because shifting a 32-bit value by 32 is
        // undefined.
        if (std::string(iface) == "lo") continue;
        *name = iface;
        *address = a << 24 | b << 16 | c << 8 | d;
        *mask = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
        found = true;
    }
    ::pclose(pipe);
    return found;
}

// Asks with code 0 and with SYS_NET_ETH0, which must reach the same adapter. The comparison
// presumes that the first entry of ip other than lo is also the lowest-index adapter with the ETH
// prefix.
TEST(SysNetAdapterInfoGet, EthZeroIsTheFirstRealInterfaceThatIpReports) {
    std::string name;
    std::uint32_t address = 0, mask = 0;
    if (!FirstRealInterface(&name, &address, &mask))
        GTEST_SKIP() << "no interface with an IPv4 address besides lo";
    std::uint32_t got = 0;
    ASSERT_EQ(SysNetAdapterInfoGet(0, SYS_NET_IPV4_ADDRESS, &got, 4), 0);
    EXPECT_EQ(got, address) << name;
    ASSERT_EQ(SysNetAdapterInfoGet(SYS_NET_ETH0, SYS_NET_SUBNET_MASK, &got, 4), 0);
    EXPECT_EQ(got, mask) << name;
    char description[32];
    ASSERT_EQ(SysNetAdapterInfoGet(0, SYS_NET_DESCRIPTION, description, sizeof description), 0);
    EXPECT_EQ(std::string(description), name)
        << "down interfaces without an address (ifb0) never become ETH0";
    // The kind is judged only after an adapter is found, which the assertions above have
    // established.
    EXPECT_EQ(SysNetAdapterInfoGet(0, 99, &got, 4), SYS_ERR_BAD_KIND);
}

}  // namespace sys_net_test
