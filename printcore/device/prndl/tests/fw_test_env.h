// Firmware files for the download tests: the maker's header ("prusbprg",
// version digits, blank-separated words with the type third) and images.
#pragma once

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "printcore/device/lineprinter/tests/lp_test_env.h"
#include "printcore/device/prndl/prndl.h"

namespace fwtest {

using lptest::Bytes;

// A 256-byte header: the text, NUL-filled.
inline Bytes Header(const std::string& text) {
    Bytes h(PRNDL_HEADER_SIZE, 0);
    std::memcpy(h.data(), text.data(), std::min(text.size(), h.size()));
    return h;
}

// An image whose bytes never equal 0xFF, so that its end shows behind the fill.
inline Bytes Image(std::size_t length, std::uint8_t seed = 1) {
    Bytes image(length);
    for (std::size_t i = 0; i < length; ++i) image[i] = static_cast<std::uint8_t>((i * 31 + seed) % 255);
    return image;
}

inline void FileWrite(const std::string& path, const Bytes& header, const Bytes& image) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
}

}  // namespace fwtest
