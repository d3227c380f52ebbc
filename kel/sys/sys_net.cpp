// SYS network services: the adapter list with adapter codes (ETH0, WLA0, ...)
// and the dotted IPv4 text parser.
//
// Adapters are the interfaces that have an IPv4 address, in interface-index
// order, loopback skipped; an interface without an address (a down ifb0)
// never takes a code.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kel/sys/sys.h"
#include "kel/sys/sys_net_internal.h"
#include "kel/trace/trace.h"

namespace kel_sys_net_detail {

// Puts the first letter in the top byte and the digit in the lowest: "ETH" and 0 give 0x45, 0x54,
// 0x48, 0x30, which is SYS_NET_ETH0. The number must be 0 to 9, since 10 would yield the character
// after '9'; SysNetAdapterFind checks that before it calls.
inline std::uint32_t CodeOf(const char* prefix, int number) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[2])) << 8 |
           static_cast<std::uint32_t>('0' + number);
}

inline bool PathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The interface's hardware type (ARPHRD_*), from sysfs; -1 when unknown.
int HardwareType(const std::string& name) {
    std::ifstream file("/sys/class/net/" + name + "/type");
    int type = -1;
    // A missing file and unreadable text both end here; -1 matches no case in PrefixOf, so such an
    // interface is judged by the wireless tests or counts as ETH.
    if (!(file >> type)) return -1;
    return type;
}

// The default gateway of the interface from the kernel's routing table; 0 when none.
std::uint32_t DefaultGateway(const std::string& name) {
    std::ifstream file("/proc/net/route");
    std::string line;
    std::getline(file, line);  // header
    while (std::getline(file, line)) {
        char iface[IF_NAMESIZE + 1] = {};
        unsigned destination = 0, gateway = 0, flags = 0;
        // The width 16 leaves room for the terminator in iface, and the three numbers are
        // hexadecimal. The first matching default route wins; metrics are not compared.
        if (std::sscanf(line.c_str(), "%16s %x %x %x", iface, &destination, &gateway, &flags) != 4) continue;
        // RTF_UP and RTF_GATEWAY; the table holds addresses in network order.
        if (name == iface && destination == 0 && (flags & 0x3) == 0x3) return ntohl(gateway);
    }
    return 0;
}

// The prefix of an adapter: SER for serial lines, OTH for the other kinds,
// WLA for a wireless interface, else ETH; null for loopback.
const char* PrefixOf(const SysNetAdapter& adapter) {
    if (adapter.loopback) return nullptr;
    switch (adapter.hardwareType) {
        case ARPHRD_LOOPBACK:
            return nullptr;
        case ARPHRD_PPP:
        case ARPHRD_SLIP:
        case ARPHRD_CSLIP:
        case ARPHRD_SLIP6:
        case ARPHRD_CSLIP6:
            return "SER";
        case ARPHRD_IEEE802_TR:
        case ARPHRD_FDDI:
        case ARPHRD_NETROM:
            return "OTH";
        default:
            break;
    }
    if (adapter.wireless) return "WLA";
    std::string description = adapter.description;
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF. For adapters from SysNetAdaptersRead the description is the interface name.
    std::transform(description.begin(), description.end(), description.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (description.find("wireless") != std::string::npos || description.find("wifi") != std::string::npos)
        return "WLA";
    return "ETH";
}

}  // namespace kel_sys_net_detail

// Goes over the getifaddrs list twice, then sorts and adds the gateways. The second pass only
// completes adapters the first one found, so an interface with just a packet entry stays out. On
// failure the caller's vector is left empty.
KelErr SysNetAdaptersRead(std::vector<SysNetAdapter>* adapters) {
    using namespace kel_sys_net_detail;
    adapters->clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return errno == ENOMEM ? SYS_ERR_NO_MEMORY : SYS_ERR_FAILED;
    // First the interfaces with an IPv4 address (the first address counts) ...
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr)
            continue;
        // An interface with several IPv4 addresses appears once per address. A second entry would
        // use up another code, so that eth0 with two addresses took both ETH0 and ETH1.
        bool known = false;
        for (const SysNetAdapter& a : *adapters) known = known || a.name == entry->ifa_name;
        if (known) continue;
        SysNetAdapter adapter;
        adapter.name = entry->ifa_name;
        adapter.index = ::if_nametoindex(entry->ifa_name);
        adapter.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        adapter.address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET)
            adapter.mask = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
        adapter.hardwareType = HardwareType(adapter.name);
        adapter.wireless = PathExists("/sys/class/net/" + adapter.name + "/wireless") ||
                           PathExists("/sys/class/net/" + adapter.name + "/phy80211");
        adapter.description = adapter.name;
        adapters->push_back(adapter);
    }
    // ... then their hardware addresses.
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET ||
            entry->ifa_name == nullptr)
            continue;
        const sockaddr_ll* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        for (SysNetAdapter& a : *adapters) {
            if (a.name != entry->ifa_name) continue;
            std::size_t len = std::min<std::size_t>(link->sll_halen, sizeof a.hardware);
            std::memcpy(a.hardware, link->sll_addr, len);
            a.hardwareLength = len;
        }
    }
    ::freeifaddrs(list);
    // Codes follow list position, so the order must rest on the interface index and not on the
    // order in which getifaddrs delivers. Entries of equal index keep their relative order.
    std::stable_sort(adapters->begin(), adapters->end(),
                     [](const SysNetAdapter& a, const SysNetAdapter& b) { return a.index < b.index; });
    for (SysNetAdapter& adapter : *adapters) adapter.gateway = DefaultGateway(adapter.name);
    return 0;
}

// Gives each adapter the next number of its prefix until one matches. With eth0, wlan0 and eth1 in
// the list, ETH1 is found at eth1: eth0 raised the ETH counter to 1, while wlan0 moved only the
// WLA counter. When nothing matches, *found is left untouched.
KelErr SysNetAdapterFind(const std::vector<SysNetAdapter>& adapters, std::uint32_t code,
                         SysNetAdapter* found) {
    using namespace kel_sys_net_detail;
    if (adapters.empty()) return SYS_ERR_NO_ADAPTER;
    if (code == 0) code = SYS_NET_ETH0;
    struct Counter {
        const char* prefix;
        int next;
    } counters[] = {{"ETH", 0}, {"WLA", 0}, {"OTH", 0}, {"SER", 0}};
    for (const SysNetAdapter& adapter : adapters) {
        const char* prefix = PrefixOf(adapter);
        if (prefix == nullptr) continue;
        for (Counter& counter : counters) {
            if (std::strcmp(counter.prefix, prefix) != 0) continue;
            // Only ten adapters of one prefix can be told apart by a digit.
            if (counter.next <= 9 && CodeOf(prefix, counter.next) == code) {
                *found = adapter;
                return 0;
            }
            ++counter.next;
        }
    }
    return SYS_ERR_NO_ADAPTER;
}

KelErr SysNetAdapterInfoFrom(const SysNetAdapter& adapter, int kind, void* out, std::size_t size) {
    if (out == nullptr) return SYS_ERR_INVALID;
    // Copies bytewise, so out needs no alignment; the value lands in host byte order. The size
    // must be exactly 4, and larger buffers are refused too.
    auto put32 = [&](std::uint32_t value) -> KelErr {
        if (size != 4) return SYS_ERR_INVALID;
        std::memcpy(out, &value, 4);
        return 0;
    };
    switch (kind) {
        case SYS_NET_IPV4_ADDRESS:
            return put32(adapter.address);
        case SYS_NET_SUBNET_MASK:
            return put32(adapter.mask);
        case SYS_NET_GATEWAY:
            return put32(adapter.gateway);
        case SYS_NET_WINS_PRIMARY:
        case SYS_NET_WINS_SECONDARY:
            return put32(0);  // no WINS servers on this platform
        case SYS_NET_HW_ADDRESS:
            // A larger buffer is accepted, but only hardwareLength bytes are written and the
            // length is not reported. With length 0 the call succeeds and writes nothing.
            if (size < adapter.hardwareLength) return SYS_ERR_INVALID;
            std::memcpy(out, adapter.hardware, adapter.hardwareLength);
            return 0;
        case SYS_NET_DHCP_ENABLED:
            if (size != 1) return SYS_ERR_INVALID;
            *static_cast<std::uint8_t*>(out) = 0;  // not known here
            return 0;
        case SYS_NET_DESCRIPTION: {
            // Size 0 must be refused first, as size - 1 would wrap to a huge length. Longer text
            // is cut to leave room for the terminator: "eth0" into 3 bytes gives "et" and a zero.
            if (size < 1) return SYS_ERR_INVALID;
            std::size_t len = std::min(adapter.description.size(), size - 1);
            std::memcpy(out, adapter.description.data(), len);
            static_cast<char*>(out)[len] = '\0';
            return 0;
        }
        default:
            return SYS_ERR_BAD_KIND;
    }
}

// Reads the platform list anew at each call, so a code can move to another interface when
// interfaces come or go in between. The adapter is looked up before kind, out and size are
// checked: without adapters even an unknown kind yields 151.
KelErr SysNetAdapterInfoGet(std::uint32_t adapterCode, int kind, void* out, std::size_t size) {
    std::vector<SysNetAdapter> adapters;
    if (KelErr err = SysNetAdaptersRead(&adapters)) return err;
    SysNetAdapter adapter;
    if (KelErr err = SysNetAdapterFind(adapters, adapterCode, &adapter)) return err;
    return SysNetAdapterInfoFrom(adapter, kind, out, size);
}

KelErr SysIpStrToAddr(const char* text, std::uint32_t* address) {
    if (text == nullptr) return SYS_ERR_BAD_ADDRESS;
    std::uint32_t result = 0;
    const char* p = text;
    for (int group = 0; group < 4; ++group) {
        if (group > 0) {
            if (*p != '.') return SYS_ERR_BAD_ADDRESS;
            ++p;
        }
        int digits = 0;
        std::uint32_t value = 0;
        // Takes up to four digits so that a fourth one is seen and refused below, while value
        // stays at 9999 at most and cannot overflow.
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + static_cast<std::uint32_t>(*p - '0');
            ++p;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return SYS_ERR_BAD_ADDRESS;
        result = result << 8 | value;
    }
    if (*p != '\0') return SYS_ERR_BAD_ADDRESS;
    if (address != nullptr) *address = result;
    return 0;
}
