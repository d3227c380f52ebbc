#include "printgate/printgate_settings.h"

#include <cerrno>
#include <cstdlib>

namespace printgate {

std::string EndpointPrefixFromEnvironment() {
    const char* value = std::getenv(kEndpointPrefixVariable);
    if (value == nullptr || *value == '\0') return kDefaultEndpointPrefix;
    return value;
}

bool ParseMaxMessageBytes(const char* text, int64_t& out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value <= 0) return false;
    out = value;
    return true;
}

std::string PortFromArguments(int argc, const char* const* argv) {
    if (argc == 2 && argv[1] != nullptr) return argv[1];
    return kDefaultPort;
}

bool AsksForUsage(int argc, const char* const* argv) {
    if (argc != 2 || argv[1] == nullptr) return false;
    const std::string word = argv[1];
    return word == "--help" || word == "-h";
}

}  // namespace printgate
