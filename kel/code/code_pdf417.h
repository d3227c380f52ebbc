// PDF417: data codewords (text, byte and numeric compaction), symbol size,
// Reed-Solomon check codewords over GF(929) and the symbol characters of the
// three clusters. Internal to the barcode module (and its tests).
#pragma once

#include <cstdint>

#include "kel/code/code.h"

// Codeword lists: entry 0 is 1 when the last codeword is complete and 0 while
// a text codeword holds only its high value; entry 1 is the symbol length
// descriptor and the index of the last codeword; data follow from entry 2.
// `maximum` is the highest index the list may use.
constexpr int CODE_PDF_MAX_CODEWORDS = 929;
constexpr int CODE_PDF_LIST_SIZE = CODE_PDF_MAX_CODEWORDS + 1;
constexpr int CODE_PDF_MAX_ROWS = 90;
constexpr int CODE_PDF_MAX_COLS = 30;

// Compaction modes and text submodes.
enum : int { CODE_PDF_MODE_TEXT = 0, CODE_PDF_MODE_NUMERIC = 1, CODE_PDF_MODE_BYTE = 2 };
enum : int { CODE_PDF_SUB_ALPHA = 0, CODE_PDF_SUB_LOWER = 1, CODE_PDF_SUB_MIXED = 2, CODE_PDF_SUB_PUNCT = 3 };

// Mode codewords.
constexpr std::uint16_t CODE_PDF_CW_TEXT = 900;
constexpr std::uint16_t CODE_PDF_CW_BYTE = 901;
constexpr std::uint16_t CODE_PDF_CW_NUMERIC = 902;
constexpr std::uint16_t CODE_PDF_CW_BYTE_SHIFT = 913;
constexpr std::uint16_t CODE_PDF_CW_LINKED = 920;
constexpr std::uint16_t CODE_PDF_CW_BYTE6 = 924;

// Symbol characters: cluster index 0..2 (clusters 0, 3, 6), value 0..928;
// 17 modules, the first in bit 16, 1 = bar.
extern const std::uint32_t kCodePdfClusters[3][929];
constexpr std::uint32_t CODE_PDF_START = 0x1FEA8;  // 17 modules
constexpr std::uint32_t CODE_PDF_STOP = 0x3FA29;   // 18 modules

// Bytes of one symbol row at the most: start, two row indicators, the data
// columns and the stop, one bit a module.
constexpr int CODE_PDF_ROW_BYTES = (17 * (CODE_PDF_MAX_COLS + 4) + 1 + 7) / 8;

// The modules of row `row` of a symbol with `rows` rows of `cols` data
// columns and error correction level `level`: start, left row indicator, the
// codewords codewords[row * cols] .. codewords[row * cols + cols - 1], right
// row indicator and stop. Writes CODE_PDF_ROW_BYTES bytes to `bits` (1 =
// bar, most significant bit first, unused bits 0); returns the module count.
int CodePdfRowModules(const std::uint16_t* codewords, int row, int rows, int cols, int level, std::uint8_t* bits);

// A new list: flag 1, descriptor 1.
void CodePdfListInit(std::uint16_t* list);

// Fills the list with the data codewords of `type` (PDF417 or PDFCC; for
// PDFCC 920 follows the descriptor). *length is the byte count in and the
// count consumed out. codeRatio 2 enables numeric compaction.
KelErr CodePdfEncode(TYcodeType type, const std::uint8_t* data, int* length, std::uint16_t* list, int maximum,
                     int codeRatio);
// The default compaction loop over the whole length.
KelErr CodeStreamCodierenRest(const std::uint8_t* data, int* length, std::uint16_t* list, int maximum, int codeRatio);
KelErr CodeEncodeText(const std::uint8_t* data, int count, std::uint16_t* list, int* mode, int maximum, int* submode);
KelErr CodeEncodeBytes(const std::uint8_t* data, int count, std::uint16_t* list, int* mode, int maximum);
KelErr CodeEncodeNumeric(const std::uint8_t* data, int count, std::uint16_t* list, int* mode, int maximum);
// `data`/`length` are the text from the current position to its end.
KelErr CodeGetConsecutiveDigits(const std::uint8_t* data, int length, int* count);
KelErr CodeGetConsecutiveTextCharacters(const std::uint8_t* data, int length, int* count);
KelErr CodeGetConsecutiveBytes(const std::uint8_t* data, int length, int* count);

// Generator polynomial of degree k (1..512) over GF(929) with roots 3^1..3^k:
// the k coefficients below the leading 1, highest degree first.
KelErr CodePdfGeneratorGet(int k, std::int32_t* coefficients);
// Appends checkCount check codewords behind the dataCount codewords.
KelErr CodeFehlerkorrekturEx(int dataCount, int checkCount, std::uint16_t* codewords);

// The size of a symbol for the block and the data codewords of `list`.
struct TYcodePdfLayout {
    int cols;       // data columns
    int rows;
    int pad;        // pad codewords 900
    int checks;     // check codewords
    int rowHeight;  // dots
    int width;      // dots, quiet zones included
    int height;
};
KelErr CodePdfColsGet(const TYcodeBlk* blk, int* cols);
KelErr CodePdfLayoutGet(const TYcodeBlk* blk, const std::uint16_t* list, TYcodePdfLayout* layout);

KelErr CodePdfInfo(TYcodeDef* def, TYcodeBlk* blk);
KelErr CodePdfPaint(TYcodeDef* def, TYcodeBlk* blk);
