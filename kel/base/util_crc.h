// UTIL: the CRC-16 of the parameter block and of other small records. It stands
// in kel/base because kel/sys checks its parameter block with it and kel/util
// stands above kel/sys.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-16 with the reflected polynomial 0x8408, initial value 0, no final inversion (CRC-16/KERMIT).
std::uint16_t UtilCrc16(const void* data, std::size_t length);
