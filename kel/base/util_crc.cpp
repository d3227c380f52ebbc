/*
 * Runs each byte through a bitwise CRC-16, low bit first; a length of 0 gives 0 without reading
 * data.
 */
#include "kel/base/util_crc.h"

std::uint16_t UtilCrc16(const void* data, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408) : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}
