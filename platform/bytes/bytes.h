// Little-endian integers in byte buffers: the one reader and writer of the
// stored and shared layouts (trace rings and their files, the log image, the
// persistent store, the memory pools' block words, image headers, the
// simulators' state files). Every access goes byte by byte, so any offset
// may be used (no alignment) and the result does not depend on the host's
// byte order. The checked forms read from a span and fail, leaving the
// output alone, when fewer bytes than the value needs are left.
//
// This folder is a platform stand-in: it includes no system code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kov::bytes {

constexpr std::uint16_t LoadLe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
constexpr std::uint32_t LoadLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
constexpr std::uint64_t LoadLe64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(LoadLe32(p)) | (static_cast<std::uint64_t>(LoadLe32(p + 4)) << 32);
}

constexpr void StoreLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
constexpr void StoreLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
constexpr void StoreLe64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The checked reads: true with *out set when data holds the value's bytes at
// offset; false (and *out untouched) when it is too short.
constexpr bool LoadLe16At(std::span<const std::uint8_t> data, std::size_t offset, std::uint16_t* out) {
    if (offset > data.size() || data.size() - offset < 2) return false;
    *out = LoadLe16(data.data() + offset);
    return true;
}
constexpr bool LoadLe32At(std::span<const std::uint8_t> data, std::size_t offset, std::uint32_t* out) {
    if (offset > data.size() || data.size() - offset < 4) return false;
    *out = LoadLe32(data.data() + offset);
    return true;
}
constexpr bool LoadLe64At(std::span<const std::uint8_t> data, std::size_t offset, std::uint64_t* out) {
    if (offset > data.size() || data.size() - offset < 8) return false;
    *out = LoadLe64(data.data() + offset);
    return true;
}

}  // namespace kov::bytes
