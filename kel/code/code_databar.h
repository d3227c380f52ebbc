// GS1 DataBar (DataBar-14 in its three forms, DataBar Expanded in one row
// and stacked): character widths, symbol rows, separators, the binary string
// of DataBar Expanded and its general-purpose encoder, which the composite 2D
// component uses too. Internal to the barcode module (and its tests).
#pragma once

#include <cstdint>
#include <string>

#include "kel/code/code.h"

// Widths of one half character: `elements` widths of 1..maxWidth modules
// summing to `modules`, selected by value in the standard's order. With
// noNarrow 0 only width sets holding a 1-module element count.
void CodeRssWidthsGet(int value, int modules, int elements, int maxWidth, int noNarrow, int* widths);

// One row of modules (1 = dark), most significant bit first.
struct TYcodeRssRow {
    std::uint8_t bits[80] = {};
    int modules = 0;
    bool Get(int i) const { return i >= 0 && i < modules && (bits[i >> 3] & (0x80u >> (i & 7))) != 0; }
    void Set(int i, bool dark) {
        if (i < 0 || i >= static_cast<int>(8 * sizeof bits)) return;  // outside the row: nothing to set
        const std::uint8_t m = static_cast<std::uint8_t>(0x80u >> (i & 7));
        if (dark) bits[i >> 3] = static_cast<std::uint8_t>(bits[i >> 3] | m);
        else bits[i >> 3] = static_cast<std::uint8_t>(bits[i >> 3] & ~m);
    }
    // Appends elements of the given widths, alternating from `dark`.
    void Elements(const int* widths, int count, bool dark);
    std::string Text() const;  // "1"/"0" per module
};

// Paints a row into the block's port at symbol position (x, y), height dots high.
KelErr CodeRssRowDraw(TYcodeBlk* blk, const TYcodeRssRow& row, int x, int y, int height);

// A block without a bar height (codeHeight 0) gets the room of its rect
// across the bars less the text's height and the room above the bars;
// CODE_OVF_E where no room is left.
KelErr CodeRssBarHeightFill(TYcodeBlk* blk, int textHeight, int barRoom);

// ---------------------------------------------------------------------------
// DataBar-14.
// ---------------------------------------------------------------------------
struct TYcodeRss14Symbol {
    std::uint64_t value = 0;  // 13 digits (+ 10^13 with linkage)
    int chars[4] = {};        // left outside, left inside, right inside, right outside
    int checksum = 0;
    int leftFinder = 0;
    int rightFinder = 0;
    int checkDigit = 0;       // the GTIN check digit of the 13 digits
    TYcodeRssRow row;         // one row: 96 modules
    TYcodeRssRow top;         // stacked: rows of 50 modules
    TYcodeRssRow bottom;
};

// Reads the data (13 to 16 characters, see the handler) and builds the
// symbol's rows. linkage adds 10^13 to the value.
KelErr CodeRss14Build(const char* text, int length, bool linkage, TYcodeRss14Symbol* sym);
// The mod-10 check digit of 13 digits (weights 3, 1 from the right).
int CodeRss14CheckDigit(const char* digits13);
// Separator rows. Stacked: one row between top and bottom. Omnidirectional
// (and the composite separator of a one-row symbol): the three rows.
void CodeRss14SeparatorStacked(const TYcodeRssRow& top, const TYcodeRssRow& bottom, TYcodeRssRow* sep);
void CodeRss14SeparatorOmni(const TYcodeRssRow& top, const TYcodeRssRow& bottom, TYcodeRssRow seps[3]);
// The first (upper) separator row over a row of 96 or 50 modules.
void CodeRss14SeparatorOver(const TYcodeRssRow& row, TYcodeRssRow* sep);

// ---------------------------------------------------------------------------
// DataBar Expanded.
// ---------------------------------------------------------------------------
// A growing bit string, most significant bit first.
struct TYcodeBits {
    std::uint8_t bytes[1024] = {};
    int count = 0;
    int capacity = 8 * 1024;
    bool Put(std::uint32_t value, int width);
    bool Get(int i) const { return (bytes[i >> 3] & (0x80u >> (i & 7))) != 0; }
    std::uint32_t Read(int at, int width) const;
    std::string Text() const;
};

// General-purpose modes.
// The letter mode serves only the AI 90 method of the composite 2D component.
enum : int { CODE_GP_NUMERIC = 0, CODE_GP_ALNUM = 1, CODE_GP_ISO = 2, CODE_GP_LETTER = 3 };

// Encodes data[pos..length) in the general-purpose modes from `mode` into
// bits. capacityBits is the size of the data region the string will fill;
// it decides how a final single digit is written (4 bits when 4 to 6 bits
// close the region; a negative size: always 4 bits, for measuring). The mode at the end
// goes to *endMode. 4703 for a byte no mode takes, 4709 when the bits do not fit.
KelErr CodeGpEncode(const std::uint8_t* data, int length, int pos, int mode, int capacityBits, TYcodeBits* bits,
                    int* endMode);
// Appends padding up to `total` bits (the latch 0000 first when the data
// ended in numeric mode, up to five 1 bits in letter mode, then 00100 repeated).
void CodeGpPad(TYcodeBits* bits, int total, int endMode);

// The encodation method and its fields. methodBits is the method field
// value with its width.
struct TYcodeRssXPlan {
    int method = 0;         // 1, 0 (00), 4 (0100), 5 (0101), 56..63 (0111xxx), 12 (01100), 13 (01101)
    int methodValue = 0;
    int methodWidth = 0;
    int gpStart = 0;        // data position of the general-purpose part; -1 none
    bool vls = false;       // has the 2-bit variable-length field
};
KelErr CodeRssXPlanGet(const std::uint8_t* data, int length, TYcodeRssXPlan* plan);

struct TYcodeRssXSymbol {
    TYcodeRssXPlan plan;
    TYcodeBits bits;         // the binary string, padded
    int dataBits = 0;        // without padding
    int chars = 0;           // symbol characters s, check included
    int values[23] = {};     // [0] check value, then the data characters
    int rows = 1;
    int columns = 0;         // characters per row
    int width = 0;           // widest row in modules
    TYcodeRssRow lines[11];  // data rows as printed
    int lineShift[11] = {};  // 1 for a last row shifted by one module
    bool lineReversed[11] = {};
    TYcodeRssRow seps[11];   // each row's complement row (finders adjusted)
};

// Builds the symbol of GS1 data (FNC1 = 0x80). rowsWanted < 2: one row.
KelErr CodeRssXBuild(const std::uint8_t* data, int length, bool linkage, int rowsWanted, TYcodeRssXSymbol* sym);
// Characters of OPEN's set.
bool CodeRssXCharOk(std::uint8_t c);
