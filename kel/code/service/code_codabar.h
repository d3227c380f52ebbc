// CodaBar character patterns and the check character, for the handler and
// its tests. Internal to kel/code/service.
#pragma once

#include <cstdint>

#include "kel/base/kel_types.h"

// Wide elements of the 20 characters "0123456789-$:/.+ABCD" (7 elements
// each, bar first, alternating bar and space): bit 0x40 is the first
// element, bit 0x01 the seventh.
extern const std::uint8_t CodeCodaBarPatterns[20];

// The data (2 to 60 characters of the set, starting and ending with one of
// "ABCD") with the mod-16 check character before its stop character, into
// out (length + 1 bytes, no terminator); 4703 for other data.
KelErr CodeCodaBarCheckDigit(const char* data, int length, char* out, int* outLength);
