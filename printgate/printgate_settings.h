// The settings of printgate that come from its environment.
#pragma once

#include <cstdint>
#include <string>

namespace printgate {

// Sets the endpoint prefix that the port is appended to.
constexpr char kEndpointPrefixVariable[] = "PRINTGATE_ENDPOINT_PREFIX";
// Sets the largest request (bytes) that the socket accepts.
constexpr char kMaxMessageBytesVariable[] = "PRINTGATE_MAX_MESSAGE_BYTES";

constexpr char kDefaultEndpointPrefix[] = "tcp://127.0.0.1:";
constexpr int64_t kDefaultMaxMessageBytes = 64ll * 1024 * 1024;
constexpr char kDefaultPort[] = "5560";
// The service's own record in the log folder (KOV_LOG_DIR).
constexpr char kLogFileName[] = "printgate.log";

// The endpoint prefix: the variable's value when set and not empty, else loopback.
std::string EndpointPrefixFromEnvironment();

// Parses a positive decimal byte count; false (out unchanged) for anything else.
bool ParseMaxMessageBytes(const char* text, int64_t& out);

// The port: the single argument when there is exactly one, else "5560".
std::string PortFromArguments(int argc, const char* const* argv);

// True when the single argument is "--help" or "-h": print kUsage, exit 0.
bool AsksForUsage(int argc, const char* const* argv);

constexpr char kUsage[] =
    "usage: printgate [port]\n"
    "  Serves the printer protocol on PRINTGATE_ENDPOINT_PREFIX (default tcp://127.0.0.1:) + port\n"
    "  until the last client's Exit. The POS-printer control starts it itself.\n"
    "  port     TCP port, a number from 1 to 65535 (default 5560)\n"
    "  -h, --help  print this text and exit\n"
    "  What it writes goes to printgate.log in KOV_LOG_DIR (renamed to printgate.log.bak above\n"
    "  256 KiB), and to the terminal when there is one.\n";

}  // namespace printgate
