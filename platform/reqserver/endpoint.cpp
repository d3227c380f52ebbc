/*
 * Turns endpoint text into socket addresses and back, keeping ports in network byte order inside
 * the address. Parsing cuts off the scheme, splits host from port, and then fills either an IPv4
 * or an IPv6 address. A failed parse leaves its reason in why and does not set size.
 */
#include "platform/reqserver/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <string_view>

namespace kov::reqserver {

std::string AddressText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
        return text;
    }
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
    return std::string("[") + text + "]";
}

int PortOf(const sockaddr_storage& address) {
    return ntohs(address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                                              : reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

std::string EndpointText(const sockaddr_storage& address) {
    return "tcp://" + AddressText(address) + ":" + std::to_string(PortOf(address));
}

bool ParseTcpEndpoint(const std::string& endpoint, sockaddr_storage& address, socklen_t& size, std::string& why) {
    constexpr std::string_view kScheme = "tcp://";
    if (endpoint.compare(0, kScheme.size(), kScheme) != 0) {
        why = "only tcp:// endpoints are served (tcp://<address>:<port>)";
        return false;
    }
    const std::string rest = endpoint.substr(kScheme.size());
    // The last colon, because an IPv6 host has its own: "[::1]:80" splits into "[::1]" and "80".
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos) {
        why = "no port";
        return false;
    }
    std::string host = rest.substr(0, colon);
    const std::string port = rest.substr(colon + 1);
    long number = 0;
    if (port != "*") {
        // At most five digits reach stol, so it cannot overflow: "99999" is converted and then
        // refused as above 65535. "*" skips the check and leaves 0, the port for which bind picks
        // a free one.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            (number = std::stol(port)) > 65535) {
            why = "\"" + port + "\" is no port";
            return false;
        }
    }
    address = sockaddr_storage{};
    // An empty host comes this way too, as it has no character outside the set; inet_pton then
    // refuses it.
    if (host == "*" || host == "localhost" || host.find_first_not_of("0123456789.") == std::string::npos) {
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<std::uint16_t>(number));
        if (host == "*") {
            in.sin_addr.s_addr = htonl(INADDR_ANY);
        } else if (host == "localhost") {
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        } else if (::inet_pton(AF_INET, host.c_str(), &in.sin_addr) != 1) {
            why = "\"" + host + "\" is no IPv4 address";
            return false;
        }
        size = sizeof(sockaddr_in);
        return true;
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<std::uint16_t>(number));
        // Text in brackets that is no IPv6 address falls through to the general reason below.
        if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &in6.sin6_addr) == 1) {
            size = sizeof(sockaddr_in6);
            return true;
        }
    }
    why = "\"" + host + "\" is no address (\"*\", \"localhost\", an IPv4 one or an IPv6 one in brackets)";
    return false;
}

}  // namespace kov::reqserver
