// Bytes of protocol messages as the tests of the services and their clients
// write them: "08 04 10 29".
#pragma once

#include <cstdio>
#include <string>

namespace kov::reqserver_testing {

inline std::string Hex(const std::string& bytes) {
    std::string out;
    char byte[4];
    for (unsigned char c : bytes) {
        std::snprintf(byte, sizeof byte, out.empty() ? "%02X" : " %02X", c);
        out += byte;
    }
    return out;
}

}  // namespace kov::reqserver_testing
