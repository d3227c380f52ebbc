// GS1 element strings as libzint's GS1 input: the data "01...<GS>10..."
// become "[01]...[10]...". Internal to the kit.
#pragma once

#include <cstddef>

#include "platform/barcodekit/barcodekit.h"

namespace bc_gs1 {

constexpr char kGroupSeparator = 29;

// Room the bracketed text of `length` data bytes needs, terminator included.
std::size_t BracketedSize(int length);

// Writes the bracketed text of data (length bytes) into out (at least
// BracketedSize(length) bytes), zero-terminated. The application identifier
// at each element's start is found from its first two digits; elements of a
// predefined length end after it, the others at the next GS or the end.
// BC_E_INVALID_DATA for an unknown identifier, a non-digit where an
// identifier stands, or a bracket inside the data.
BCErr ToBracketed(const char* data, int length, char* out);

}  // namespace bc_gs1
