// GS1 composite symbols: the 2D component (CC-A, CC-B, CC-C) and the
// composite of a linear symbol with it. Internal to the barcode module (and
// its tests).
#pragma once

#include <cstdint>

#include "kel/code/code.h"
#include "kel/code/code_databar.h"

enum : int { CODE_CC_A = 1, CODE_CC_B = 2, CODE_CC_C = 3 };

// The 2D component of GS1 data (FNC1 = 0x80).
struct TYcodeCcSymbol {
    int kind = 0;                 // CODE_CC_A, CODE_CC_B, CODE_CC_C
    int columns = 0;              // data columns
    int rows = 0;                 // CC-A, CC-B
    int method = 0;               // encodation method field: 0, 2 (10), 3 (11)
    TYcodeBits bits;              // the bit string, padded to the capacity
    int dataBits = 0;             // without padding
    int dataCount = 0;            // data codewords (CC-B and CC-C: 920 and the latch included)
    int ecCount = 0;              // CC-A, CC-B
    std::uint16_t codewords[1100] = {};  // data then check codewords (CC-C: data only)
    int leftRap = 0;              // first row's row address patterns (0 = none)
    int centreRap = 0;
    int rightRap = 0;
    int startCluster = 0;         // 0, 3 or 6
};

// Column count of the 2D component over a linear type (STACKED of a
// DataBar-14 counts); -1 for a type without one.
int CodeCcColumns(TYcodeType linear, std::uint32_t flags);

// The bit string with its encodation method field, unpadded. capacityBits
// (> 0) is the data region the string will fill, for the final digit.
KelErr CodeCcBits(const std::uint8_t* data, int length, int capacityBits, TYcodeBits* bits, int* method, int* endMode);

// Chooses CC-A or CC-B for the columns and fills in its codewords with
// error correction. allowC: data too long for CC-B becomes a CC-C (its data
// codewords only: 920, the byte latch and the bytes); else 4709.
KelErr CodeCcEncode(const std::uint8_t* data, int length, int columns, bool allowC, TYcodeCcSymbol* sym);

// Module rows of a CC-A or CC-B, without the light module at each side.
int CodeCcRowGet(const TYcodeCcSymbol& sym, int row, TYcodeRssRow* out);

// The component kind a block's 2D data gets (codeStr, codeIdLinear, codeDots).
KelErr CodeCcKindGet(const TYcodeBlk* blk, int* kind);
