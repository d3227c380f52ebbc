// MaxiCode: mode selection, the structured carrier message, the code sets,
// padding, Reed-Solomon over GF(64), the geometry and the module map.
// Internal to the barcode module (and its tests); the handler
// CodeMaxiHandler is declared in code.h.
#pragma once

#include <cstdint>

#include "kel/code/code.h"

constexpr int CODE_MAXI_CODEWORDS = 144;   // six-bit codewords of a symbol
constexpr int CODE_MAXI_AREA = 251;        // bytes of the codeword area
constexpr int CODE_MAXI_ROWS = 33;
constexpr int CODE_MAXI_COLS = 30;         // even rows; odd rows have 29
constexpr int CODE_MAXI_MAX_BITS = 564;    // 94 codewords, mode codeword included
constexpr int CODE_MAXI_MODE5_BITS = 462;  // mode 4 up to this many bits becomes mode 5
constexpr int CODE_MAXI_QUIET = 5;         // quiet zone in dots

// The five code sets.
enum : int { CODE_MAXI_SET_A = 0, CODE_MAXI_SET_B = 1, CODE_MAXI_SET_C = 2, CODE_MAXI_SET_D = 3, CODE_MAXI_SET_E = 4 };

// Switching and function codewords.
constexpr int CODE_MAXI_CW_PAD = 33;        // sets A and B
constexpr int CODE_MAXI_CW_PAD_E = 29;
constexpr int CODE_MAXI_CW_NS = 31;         // numeric shift: 9 digits in 5 codewords
constexpr int CODE_MAXI_CW_SHIFT_AB = 59;   // shift B in set A, shift A in set B
constexpr int CODE_MAXI_CW_2SHIFT_A = 56;   // in set B
constexpr int CODE_MAXI_CW_3SHIFT_A = 57;   // in set B
constexpr int CODE_MAXI_CW_LATCH_A_CDE = 58;  // in sets C, D, E
constexpr int CODE_MAXI_CW_LATCH = 63;      // latch B in A, C, D, E; latch A in B
constexpr int CODE_MAXI_CW_SHIFT_C = 60;    // 61 shift D, 62 shift E; twice = lock

// Character values of the code sets: kCodeMaxiSets[set][value] is the byte
// the value stands for, or -1 for a function value (shift, latch, pad, ...).
extern const std::int16_t kCodeMaxiSets[5][64];
// Value of byte b in a code set, -1 when the set has no such character.
int CodeMaxiValue(int set, int byte);

// The module map, row 0 at the top: module number 1..864 (module m carries
// bit 5 - (m - 1) mod 6 of codeword (m - 1) / 6), -1 for the always dark
// orientation modules, 0 for light, bullseye and absent positions.
extern const std::int16_t kCodeMaxiModuleMap[CODE_MAXI_ROWS][CODE_MAXI_COLS];

// Result of the mode selection.
struct TYcodeMaxiSelect {
    int mode = 4;                 // 2, 3 or 4 (5 is decided after the encodation)
    bool header = false;          // data starts with the structured carrier header and a year
    char postcode[10] = {};       // mode 2: 1..9 digits, mode 3: 1..6 characters of set A
    int postcodeLength = 0;
    int country = 0;
    int service = 0;
    int secondaryStart = 0;       // first byte after the primary fields' last GS
};

// Chooses the mode of data[0..length). Modes 2 and 3 need the postal code
// up to a GS, a three-digit country code, GS, a three-digit service class
// and GS; anything else is mode 4.
void CodeMaxiModeGet(const std::uint8_t* data, int length, TYcodeMaxiSelect* out);

// Writes the structured carrier message (mode 2 or 3) into codewords 0..9.
// 4703 for another mode, a postal code that the mode cannot hold, or a
// country code or service class of 1000 or more.
KelErr CodeMaxiPrimary(std::uint8_t* codewords, int mode, const char* postcode, int postcodeLength, int country,
                       int service);

// Encodes text with the code sets into six-bit codewords out[0..*count),
// starting in code set A; at most `capacity` codewords. *codeSet is the code
// set in force at the end. 4703 for a byte no set holds (none at present),
// 4709 when the text needs more than capacity codewords.
KelErr CodeMaxiSecondary(const std::uint8_t* text, int length, std::uint8_t* out, int capacity, int* count,
                         int* codeSet);

// Pads `count` codewords in code set codeSet into codewords[0..count).
// 4703 for more than 93 pads.
KelErr CodeMaxiPadding(std::uint8_t* codewords, int count, int codeSet);

// The check codewords of a symbol in mode 2..5 whose data codewords are in
// place: 10 for codewords 0..9 into 10..19, and two interleaved blocks over
// the secondary message (modes 2-4: 84 data + 40 checks, mode 5: 68 + 56).
// 4703 for another mode.
KelErr CodeMaxiErrorCorrection(std::uint8_t* codewords, int mode);

// The generator polynomial of k (10, 20 or 28) check codewords over GF(64),
// highest degree first without the leading 1; 4703 for another k.
KelErr CodeMaxiGenerator(int k, std::uint8_t* out);

// The 144 codewords of data[0..length), error correction included, and the
// mode used. 4703 for empty data, 4709 for data that does not fit.
KelErr CodeMaxiEncode(const std::uint8_t* data, int length, std::uint8_t* codewords, int* mode);

// The drawing geometry of a resolution in dots per 10 mm: column pitch,
// row pitch and the size of a module's rectangle. 4704 when no pitch fits.
struct TYcodeMaxiGeometry {
    int pitch = 0;         // r: column pitch in dots
    int rowPitch = 0;      // h: row pitch in dots
    int moduleWidth = 0;   // rectangle of one dark module
    int moduleHeight = 0;
    int bullseyeSide = 0;  // side of the square bullseye bitmap
};
KelErr CodeMaxiGeometry(int dp10mm, TYcodeMaxiGeometry* out);

// The bullseye bitmap of a resolution: side x side pixels, rows of
// (side + 15) / 16 * 2 bytes, 1 = dark, into bits (zeroed by the caller).
void CodeMaxiBullseye(int dp10mm, int side, std::uint8_t* bits);

// The room a symbol takes at dp10mm with the block's quiet zones, in dots:
// a square of 210 (80 dots per 10 mm) or 300 (120) plus 5 dots on each side
// that has its quiet-zone flag. 4708 for another resolution.
KelErr CodeMaxiFootprint(const TYcodeBlk* blk, int* width, int* height);

KelErr CodeMaxiInfo(TYcodeDef* def, TYcodeBlk* blk);
KelErr CodeMaxiPaint(TYcodeDef* def, TYcodeBlk* blk);
