// The settings of drawerhub: its command line and its environment.
#pragma once

#include <cstdint>
#include <string>

#include "platform/reqserver/request_server.h"
#include "platform/reqserver/settings.h"

namespace drawerhub {

// The endpoint prefix that the port is appended to.
constexpr char kEndpointPrefixVariable[] = "DRAWERHUB_ENDPOINT_PREFIX";
// The largest request (bytes) accepted; a larger one drops its connection.
constexpr char kMaxMessageBytesVariable[] = "DRAWERHUB_MAX_MESSAGE_BYTES";

constexpr char kDefaultEndpointPrefix[] = "tcp://127.0.0.1:";
constexpr std::int64_t kDefaultMaxMessageBytes = 65536;
constexpr char kDefaultPort[] = "5561";
// The service's own record in the log folder (KOV_LOG_DIR).
constexpr char kLogFileName[] = "drawerhub.log";

// A positive decimal number (digits only); false (out unchanged) for anything
// else (shared with the cash-drawer client).
using kov::reqserver::ParsePositiveDecimal;

// The variable's value when set and not empty, else loopback.
std::string EndpointPrefixFromEnvironment();
// A positive decimal byte count; false (out unchanged) for anything else.
bool ParseMaxMessageBytes(const char* text, std::int64_t& out);
// The port: the single argument when there is exactly one, else "5561".
std::string PortFromArguments(int argc, const char* const* argv);
// True when the single argument is "--help" or "-h": print kUsage, exit 0.
bool AsksForUsage(int argc, const char* const* argv);

constexpr char kUsage[] =
    "usage: drawerhub [port]\n"
    "  Serves the cash-drawer protocol on DRAWERHUB_ENDPOINT_PREFIX (default tcp://127.0.0.1:) + port\n"
    "  until the last client's Exit. The cash-drawer control starts it itself.\n"
    "  port     TCP port, a number from 1 to 65535 (default 5561)\n"
    "  -h, --help  print this text and exit\n"
    "  What it writes goes to drawerhub.log in KOV_LOG_DIR (renamed to drawerhub.log.bak above\n"
    "  256 KiB), and to the terminal when there is one (with a \".\" for every idle 50 ms).\n";
// True for a decimal port number from 1 to 65535 (the services' shared check).
using kov::reqserver::PortIsValid;

}  // namespace drawerhub
