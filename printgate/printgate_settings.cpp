/*
 * Supplies printgate's own variable name and defaults to the settings helpers in kov::reqserver
 * and returns their answers unchanged, so the parsing rules are kept there and no state is kept
 * here.
 */
#include "printgate/printgate_settings.h"

#include "platform/reqserver/settings.h"

namespace printgate {

std::string EndpointPrefixFromEnvironment() {
    return kov::reqserver::EndpointPrefixFrom(kEndpointPrefixVariable, kDefaultEndpointPrefix);
}

bool ParseMaxMessageBytes(const char* text, std::int64_t& out) { return kov::reqserver::ParsePositiveDecimal(text, out); }

std::string PortFromArguments(int argc, const char* const* argv) {
    return kov::reqserver::PortFromArguments(argc, argv, kDefaultPort);
}

bool AsksForUsage(int argc, const char* const* argv) { return kov::reqserver::AsksForUsage(argc, argv); }

}  // namespace printgate
