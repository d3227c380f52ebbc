/*
 * Picks the endpoint prefix and port from environment and command line, with defaults for absent
 * values.
 */
#include "drawerhub/drawerhub_settings.h"

#include <cstdlib>

namespace drawerhub {

std::string EndpointPrefixFromEnvironment() {
    const char* value = std::getenv(kEndpointPrefixVariable);
    if (value == nullptr || *value == '\0') return kDefaultEndpointPrefix;
    return value;
}

bool ParseMaxMessageBytes(const char* text, std::int64_t& out) { return ParsePositiveDecimal(text, out); }

std::string PortFromArguments(int argc, const char* const* argv) {
    // argc counts the program name too, so "drawerhub 6000" gives "6000", while "drawerhub 6000 x"
    // gives the default port.
    if (argc == 2 && argv[1] != nullptr) return argv[1];
    return kDefaultPort;
}

bool AsksForUsage(int argc, const char* const* argv) {
    if (argc != 2 || argv[1] == nullptr) return false;
    const std::string word = argv[1];
    return word == "--help" || word == "-h";
}

}  // namespace drawerhub
