// Data Matrix ECC 200: the encodation (data -> data codewords) and the symbol
// builder (size, Reed-Solomon, placement). Internal to the barcode module;
// the handler CodeDatamatrixHandler is declared in code.h.
#pragma once

#include <cstdint>
#include <vector>

#include "kel/base/kel_types.h"

// One symbol size: rows x columns modules, its codeword capacities and the
// data regions along the horizontal and vertical sides.
struct TYcodeDMsize {
    std::uint16_t rows;
    std::uint16_t cols;
    std::uint16_t dataCodewords;
    std::uint16_t ecCodewords;
    std::uint16_t regionsAcross;
    std::uint16_t regionsDown;
    std::uint16_t blocks;
};

constexpr int CODE_DM_SIZE_COUNT = 30;
constexpr int CODE_DM_FIRST_RECT = 24;   // index of 8 x 18
constexpr int CODE_DM_LAST_SQUARE = 23;  // index of 144 x 144
constexpr int CODE_DM_LAST_RECT = 29;    // index of 16 x 48
constexpr int CODE_DM_MAX_DATA = 1558;
constexpr int CODE_DM_MAX_BASE256 = 1555;
extern const TYcodeDMsize CodeDMsize[CODE_DM_SIZE_COUNT];

// Encoding modes (trace letters a c t x e b E).
enum : int {
    CODE_DM_ASCII = 1,
    CODE_DM_C40 = 2,
    CODE_DM_TEXT = 3,
    CODE_DM_X12 = 4,
    CODE_DM_EDIFACT = 5,
    CODE_DM_BASE256 = 6,
    CODE_DM_END = 99,
};

// C40 (text false) or Text (text true) values of one byte, 1 to 4 of them
// (shift values 0, 1, 2 before the characters of the shift sets; upper
// shift 1, 30 before a byte of 128 or more), into out; returns the count.
int CodeDMc40Values(int byte, bool text, int* out);
// X12 value of a character of the X12 set; -1 for any other byte.
int CodeDMx12Value(int byte);

// The first size of an encodation: from codeRows / codeCols. *sizeIndex is
// the table index, *fixed whether the size may not grow. 4703 for a pair of
// rows and columns that is no table entry.
KelErr CodeDMsizeStart(int codeRows, int codeCols, int* sizeIndex, bool* fixed);

// The look-ahead: the mode to continue in at data[0..length) when the
// encoder is in mode `current`; CODE_DM_END for no data.
int CodeDMlookAheadTest(int current, const std::uint8_t* data, int length);

// Encodes data into the data codewords of the smallest size from
// *sizeIndex on (only *sizeIndex itself when fixed) that holds them, padding
// included, and writes the final size into *sizeIndex. 0, 4703 (empty data,
// GS1 byte above 126, Base 256 run above 1555 bytes) or 4709 (too long).
KelErr CodeDMencodationTest(const std::uint8_t* data, int length, bool gs1, int* sizeIndex, bool fixed,
                            std::vector<std::uint8_t>* codewords);

// Data codewords of the encodation without padding, for a symbol of
// `capacity` data codewords (the end rules depend on what is left).
KelErr CodeDMencodeRaw(const std::uint8_t* data, int length, bool gs1, int capacity,
                       std::vector<std::uint8_t>* codewords);

// Pads codewords[count..capacity).
void CodeDMfillPadding(std::uint8_t* codewords, int count, int capacity);

// Error codewords of size `sizeIndex` behind its data codewords (interleaved
// as readers decode them). codewords needs data + error room. 4703 for a
// size without generator polynomial.
KelErr CodeDMCalcChecks(int sizeIndex, std::uint8_t* codewords);

// The generator polynomial of k error codewords, highest degree first,
// without the leading 1 (k entries). 4703 for a k the symbol sizes don't use.
KelErr CodeDMgenerator(int k, std::uint8_t* out);

struct TYcodeBlk;
// Draws a symbol of size `sizeIndex` from all its codewords (data and error
// correction) into the block's port at codeRect, codeAngle and codeDots;
// the room is not checked. The first drawing error is returned.
KelErr CodeDMdraw(TYcodeBlk* blk, int sizeIndex, const std::uint8_t* codewords);

// The placement matrix of a size: cell (row, col) of the mapping matrix holds
// codeword number x 10 + bit number (bit 1 the most significant, codewords
// counted from 1), or 1 for the fixed dark corner modules, 0 for the light
// fixed corner modules.
void CodeDMplacement(int mappingRows, int mappingCols, std::vector<std::uint16_t>* cells);
