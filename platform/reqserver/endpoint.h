// The TCP endpoints a service listens on, kept as socket addresses: what a
// "tcp://host:port" endpoint names, and how an address is written back.
#pragma once

#include <sys/socket.h>

#include <string>

namespace kov::reqserver {

// The address and port of a "tcp://host:port" endpoint: host "*" (every
// address), "localhost", an IPv4 address or an IPv6 one in brackets; port
// "*" (any free one) or a number. False with the reason for anything else.
bool ParseTcpEndpoint(const std::string& endpoint, sockaddr_storage& address, socklen_t& size, std::string& why);

// An address as an endpoint writes it ("127.0.0.1", "[::1]").
std::string AddressText(const sockaddr_storage& address);
int PortOf(const sockaddr_storage& address);
// "tcp://" + AddressText + ":" + port.
std::string EndpointText(const sockaddr_storage& address);

}  // namespace kov::reqserver
