// Code set selection of Code 128: data bytes (with the internal FNC codes
// 0x80..0x83) to the symbol values start .. stop. Internal to the barcode
// module; shared by the layout and the UPOS encoders.
#pragma once

#include <cstdint>

#include "kel/init/kel_types.h"

namespace kelcode128 {

// 127 data characters at most, plus start, FNC1, code changes, check, stop.
constexpr int kMaxSymbols = 300;

struct Options {
    bool gs1 = false;          // FNC1 right after the start
    bool check = true;         // modulo-103 check character
    bool linkage = false;      // linkage character of a composite symbol
    bool linkageCcA = false;   // the composite's 2D part is CC-A (type 12)
};

// Chooses the sets: set C for runs of four or more digits, else A or B by
// the next character that only one of them encodes, a SHIFT for a single
// character of the other set. 4703 for a byte above 0x83 or a zero first byte.
KelErr AutoValues(const std::uint8_t* data, int length, const Options& opt, std::uint8_t* values, int capacity,
                  int* count);

// Appends the check character and STOP.
KelErr Finish(std::uint8_t* values, int capacity, int* count, bool check);

}  // namespace kelcode128
