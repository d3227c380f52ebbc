// Code set selection of the Code 128 layout encoder: data bytes (with the
// internal FNC codes 0x80..0x83) to a run list, and the run list to the
// symbol values start .. stop; and the helpers of the UPOS encoder's
// automatic code sets. Internal to the barcode module.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/base/kel_types.h"

namespace kelcode128 {

// 127 data characters at most, plus start, FNC1, code changes, check, stop.
constexpr int kMaxSymbols = 300;
// One run per data character at most (127), plus room for the end.
constexpr int kMaxRuns = 128;

// Run classes as the run list stores them.
constexpr std::uint16_t kRunA = 0x000;
constexpr std::uint16_t kRunB = 0x080;
constexpr std::uint16_t kRunC = 0x100;
constexpr std::uint16_t kRunShift = 0x200;

// One entry of the run list: a class and the data characters
// [start, start + count). A SHIFT entry has count 0 and stands for the one
// character at `start`, encoded in `shiftSet` (kRunA or kRunB).
struct Code128Run {
    std::uint16_t cls = 0;
    int start = 0;
    int count = 0;
    std::uint16_t shiftSet = 0;
};

struct Code128RunList {
    Code128Run runs[kMaxRuns];
    int count = 0;
    std::uint16_t startClass = kRunB;   // kRunA, kRunB or kRunC
};

struct Options {
    bool gs1 = false;          // FNC1 right after the start
    bool check = true;         // modulo-103 check character
    bool linkage = false;      // linkage character of a composite symbol
    bool linkageCcA = false;   // the composite's 2D part is CC-A (type 12)
};

// Character classes, raw runs and their merge into the run list: set C for
// digit runs of four or more, A or B for the rest, SHIFT entries for single
// characters between runs of the other set. 4703 for an empty datum, a zero
// first byte or a byte above 0x83.
KelErr Code128Runs(const std::uint8_t* data, int length, Code128RunList* list);

// Symbol values (start .. stop) of the run list, with FNC1 after the start
// for GS1-128, the linkage character and the check character as asked.
KelErr Code128Image(const std::uint8_t* data, int length, const Code128RunList& list, const Options& opt,
                    std::uint8_t* values, int capacity, int* count);

// Code128Runs followed by Code128Image.
KelErr AutoValues(const std::uint8_t* data, int length, const Options& opt, std::uint8_t* values, int capacity,
                  int* count);

// Appends the check character and STOP.
KelErr Finish(std::uint8_t* values, int capacity, int* count, bool check);

}  // namespace kelcode128

// Helpers of the UPOS encoder's automatic code sets (code128_upos.cpp).
// Capability flags per position: 0x01 set A, 0x02 set B, 0x04 set C,
// 0x08 digit, 0x10 FNC1, 0x20 marked for a SHIFT.
int Code128DigitRun(const std::uint8_t* flags, int len, int pos, int* fnc1);
int Code128SetRun(const std::uint8_t* flags, int len, int pos, std::uint8_t mask);
int Code128Byte(char state, std::uint8_t c);
char Code128State(std::uint8_t* flags, int len, int pos, char state, bool* shift);
int Code128UposCheck(const std::uint8_t* values, int count);
// The UPOS escape at in[i]: "{1".."{4" FNC1..FNC4, "{A"/"{B"/"{C" the code
// sets, "{S" SHIFT, "{{" a '{'. Sets *c to the internal code (or the byte
// itself: any other byte, and a '{' that starts no escape) and answers the
// bytes it takes, 2 for an escape, else 1.
int Code128UposEscape(const std::uint8_t* in, std::size_t len, std::size_t i, std::uint8_t* c);
// Values from the start character on (no check, no STOP); 4703 for bytes
// above 0x81 other than FNC1 or data longer than 128, 4709 for more than 35
// symbol characters after the start. `values` holds at least 40 entries.
KelErr Code128UposSets(const std::uint8_t* data, int length, std::uint8_t* values, int* count);
