// The settings numbers of the services and of their clients.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>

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

}  // namespace kov::reqserver
