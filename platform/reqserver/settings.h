// The settings numbers of the services and of their clients.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>

namespace kov::reqserver {

// A positive decimal number (digits only); false (out unchanged) for anything
// else. Both services read their largest request with it, the cash-drawer
// client its reply time-out.
inline bool ParsePositiveDecimal(const char* text, std::int64_t& out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0) return false;
    out = value;
    return true;
}

// The services' command line and environment, each service with its own
// variable names and defaults.

// The variable's value when set and not empty, else fallback.
inline std::string EndpointPrefixFrom(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') return fallback;
    return value;
}

// The largest request: the variable's positive byte count when set, else
// fallback; a value that is none is ignored with the line
// "<className>: ignoring <variable>=<value> (not a positive byte count)".
inline std::int64_t MaxMessageBytesFrom(const char* variable, std::int64_t fallback, std::string_view className,
                                        std::ostream& console) {
    std::int64_t bytes = fallback;
    const char* value = std::getenv(variable);
    if (value != nullptr && !ParsePositiveDecimal(value, bytes)) {
        console << className << ": ignoring " << variable << "=" << value << " (not a positive byte count)"
                << std::endl;
    }
    return bytes;
}

// The port: the single argument when there is exactly one, else fallback.
inline std::string PortFromArguments(int argc, const char* const* argv, const char* fallback) {
    if (argc == 2 && argv[1] != nullptr) return argv[1];
    return fallback;
}

// True when the single argument is "--help" or "-h".
inline bool AsksForUsage(int argc, const char* const* argv) {
    if (argc != 2 || argv[1] == nullptr) return false;
    const std::string_view word = argv[1];
    return word == "--help" || word == "-h";
}

// What tells one service's settings from another's: the names of its
// variables, its defaults, its own log and its usage text.
struct ServiceSettings {
    const char* endpointPrefixVariable;   // sets the endpoint prefix that the port is appended to
    const char* maxMessageBytesVariable;  // sets the largest request (bytes); a larger one drops its connection
    std::int64_t defaultMaxMessageBytes;
    const char* defaultPort;
    const char* logFileName;  // the service's own record in the log folder (KOV_LOG_DIR)
    const char* usage;        // for --help or -h, and after a port that is none
    const char* defaultEndpointPrefix = "tcp://127.0.0.1:";

    // The variable's value when set and not empty, else loopback.
    std::string EndpointPrefix() const { return EndpointPrefixFrom(endpointPrefixVariable, defaultEndpointPrefix); }
    // The port: the single argument when there is exactly one, else the default.
    std::string Port(int argc, const char* const* argv) const { return PortFromArguments(argc, argv, defaultPort); }
    // The largest request (MaxMessageBytesFrom with this service's names).
    std::int64_t MaxMessageBytes(std::string_view className, std::ostream& console) const {
        return MaxMessageBytesFrom(maxMessageBytesVariable, defaultMaxMessageBytes, className, console);
    }
};

}  // namespace kov::reqserver
