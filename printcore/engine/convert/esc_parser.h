// The escape-sequence parser of UPOS print data: plain functions that read
// the ESC| sequences in place (find a start, classify one sequence, find where
// a segment ends), the field-id sequence of page mode ("^[12;"), the UPOS
// barcode request (s#h#w#a#t#d<data>e), the maker's option tags ("KOVLAY;")
// and option texts ("KEY=VALUE;...").
//
// Every function takes a position and the number of bytes that remain from
// it; nothing is read beyond them (the buffers are NUL-terminated as well).
// Results: 0 found or parsed, 109 not found, 106 malformed. Functions that
// report a failure trace it as "In fkt:<name>: <message>" and copy the
// message into the error text, unless they are told to be silent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quarn/qn_object.h"
#include "quarn/qn_string.h"

// ---- sequence types --------------------------------------------------------
constexpr std::int32_t PRINTCORE_ESC_TYPE_BITMAP = 1;   // ESC|#B
constexpr std::int32_t PRINTCORE_ESC_TYPE_CHAR = 2;     // ESC|..C character attributes
constexpr std::int32_t PRINTCORE_ESC_TYPE_FEED = 3;     // ESC|#lF, #uF, #rF
constexpr std::int32_t PRINTCORE_ESC_TYPE_LOGO = 4;     // ESC|tL, ESC|bL
constexpr std::int32_t PRINTCORE_ESC_TYPE_BARCODE = 5;  // ESC|*#R + request
constexpr std::int32_t PRINTCORE_ESC_TYPE_FONT = 6;     // ESC|#fT
constexpr std::int32_t PRINTCORE_ESC_TYPE_ALIGN = 7;    // ESC|cA, rA, lA
constexpr std::int32_t PRINTCORE_ESC_TYPE_NORMAL = 8;   // ESC|N
constexpr std::int32_t PRINTCORE_ESC_TYPE_E = 9;        // ESC|*#E + embedded data
constexpr std::int32_t PRINTCORE_ESC_TYPE_CUT = 34;     // ESC|#P, ESC|#fP

// ---- subtypes --------------------------------------------------------------
constexpr std::int32_t PRINTCORE_ESC_SUB_NONE = 0;
constexpr std::int32_t PRINTCORE_ESC_SUB_REVERSE = 10;     // rv
constexpr std::int32_t PRINTCORE_ESC_SUB_STRIKE = 11;      // st
constexpr std::int32_t PRINTCORE_ESC_SUB_SINGLE = 12;      // 1C
constexpr std::int32_t PRINTCORE_ESC_SUB_DOUBLE_W = 13;    // 2C
constexpr std::int32_t PRINTCORE_ESC_SUB_DOUBLE_H = 14;    // 3C
constexpr std::int32_t PRINTCORE_ESC_SUB_DOUBLE_WH = 15;   // 4C
constexpr std::int32_t PRINTCORE_ESC_SUB_SHADE = 16;       // s
constexpr std::int32_t PRINTCORE_ESC_SUB_ITALIC = 17;      // i
constexpr std::int32_t PRINTCORE_ESC_SUB_UNDERLINE = 18;   // u
constexpr std::int32_t PRINTCORE_ESC_SUB_BOLD = 19;        // b
constexpr std::int32_t PRINTCORE_ESC_SUB_LOGO_TOP = 20;    // tL
constexpr std::int32_t PRINTCORE_ESC_SUB_LOGO_BOTTOM = 21; // bL
constexpr std::int32_t PRINTCORE_ESC_SUB_FEED_LINES = 25;  // lF
constexpr std::int32_t PRINTCORE_ESC_SUB_FEED_UNITS = 26;  // uF
constexpr std::int32_t PRINTCORE_ESC_SUB_FEED_BACK = 27;   // rF
constexpr std::int32_t PRINTCORE_ESC_SUB_TYPEFACE = 28;    // fT
constexpr std::int32_t PRINTCORE_ESC_SUB_KOVTST = 29;      // E data "KOVT..."
constexpr std::int32_t PRINTCORE_ESC_SUB_KOVFLD = 30;      // "KOVF..."
constexpr std::int32_t PRINTCORE_ESC_SUB_KOVBCD = 31;      // "KOVB..."
constexpr std::int32_t PRINTCORE_ESC_SUB_KOVLAY = 32;      // "KOVL..."
constexpr std::int32_t PRINTCORE_ESC_SUB_KOVCPL = 33;      // "KOVC..."
constexpr std::int32_t PRINTCORE_ESC_SUB_CUT_FEED = 35;    // fP

// The maker's option tags of embedded data.
constexpr std::int16_t PRINTCORE_KOV_TAG_TST = 29;
constexpr std::int16_t PRINTCORE_KOV_TAG_FLD = 30;
constexpr std::int16_t PRINTCORE_KOV_TAG_BCD = 31;
constexpr std::int16_t PRINTCORE_KOV_TAG_LAY = 32;
constexpr std::int16_t PRINTCORE_KOV_TAG_CPL = 33;

constexpr char PRINTCORE_ESC = '\x1b';

// One parsed sequence.
struct PrintcoreEscSequence {
    std::int32_t type = 0;
    std::int32_t subtype = PRINTCORE_ESC_SUB_NONE;
    std::uint32_t count = 0;        // the byte count after "*" (0 without one)
    std::int32_t value = 0;         // the number of the sequence (see the table in the parser)
    bool on = true;                 // false for the "off" forms
    const char* next = nullptr;     // the byte after the type letter
    std::uint32_t remaining = 0;    // bytes from next on

    // The bytes of the sequence itself, without the data of R and E.
    std::uint32_t HeadLength(const char* start) const { return static_cast<std::uint32_t>(next - start); }
    // The bytes of the sequence with the counted data of R and E.
    std::uint32_t FullLength(const char* start) const {
        const bool counted = type == PRINTCORE_ESC_TYPE_BARCODE || type == PRINTCORE_ESC_TYPE_E;
        return HeadLength(start) + (counted ? count : 0);
    }
    // An embedded "KOVCPL;" is an in-line sequence (characters per line), never a break.
    bool IsBreak() const {
        switch (type) {
            case PRINTCORE_ESC_TYPE_BITMAP:
            case PRINTCORE_ESC_TYPE_FEED:
            case PRINTCORE_ESC_TYPE_LOGO:
            case PRINTCORE_ESC_TYPE_BARCODE: return true;
            case PRINTCORE_ESC_TYPE_E: return subtype != PRINTCORE_ESC_SUB_KOVCPL;
            default: return false;
        }
    }
};

// Parses the sequence that starts at text into out (left as it was on a
// failure). A failure is traced, a first byte that is not ESC as well, unless
// silent. 0 or 106.
std::int32_t PrintcoreReadEscSequence(const char* text, std::uint32_t length, PrintcoreEscSequence& out,
                                      CQnString& errorText, bool silent);

// The first ESC followed by "|" within the length; 109 when none (or length below 2).
std::int32_t PrintcoreFindUPOSEscStart(const char* text, std::uint32_t length, const char** position);
// The end of the segment that starts at text: the first break sequence (a
// sequence at text itself reaches to its end, with its counted data);
// 109 and end = text + length when no break follows, 106 for a sequence
// that cannot be read (end = its ESC).
std::int32_t PrintcoreFindSegmentEnd(const char* text, std::uint32_t length, const char** end, CQnString& errorText);
// 0 when a sequence of the type stands in the text (an embedded "KOVCPL;"
// is not of type 9 here), 109 when none does, 106 "esc sequence not
// identified" for a sequence that cannot be read. at, when given, receives
// the ESC of the sequence found or of the one that cannot be read.
std::int32_t PrintcoreUPOSTypeFollows(const char* text, std::uint32_t length, std::int32_t type, CQnString& errorText,
                                      const char** at = nullptr);
// The bytes of the sequence at text as far as it can be read: ESC, "|",
// the parameter characters, the type letter or the byte that stands in its
// place, and the counted data of R and E within the length. A lone ESC
// (no "|" after it) is one byte.
std::uint32_t PrintcoreEscExtent(const char* text, std::uint32_t length);

// The first caret that is not one of a doubled caret ("^^" is a literal
// caret); 109 when none. The search runs to the text's NUL.
std::int32_t PrintcoreFindKELValidESCStart(const char* text, std::uint32_t length, const char** position,
                                           CQnString& errorText, bool silent);
// Reads "^[<digits>;" at text; 0 or 106.
std::int32_t PrintcoreGetKELFieldIdFromThisPos(const char* text, std::uint32_t length, const char** next,
                                               std::uint32_t* remaining, CQnUInt32& id, CQnString& errorText);
// 0 when a valid field-id sequence stands in the text (at, when given,
// receives its caret), else 109.
std::int32_t PrintcoreContainsKelFieldID(const char* text, std::uint32_t length, CQnString& errorText,
                                         const char** at = nullptr);
// The bytes of a field-id sequence at text as far as it can be read: "^",
// "[", the digits and the byte after them (";" or the one in its place).
std::uint32_t PrintcoreFieldIdExtent(const char* text, std::uint32_t length);

// ---- barcode requests --------------------------------------------------------
// A UPOS symbology with its Kel code type and flags.
struct PrintcoreSymbology {
    std::int32_t upos;
    std::int16_t codeType;
    std::uint32_t codeFlags;
    bool gs1;
    bool stacked;
    std::int16_t columns;
    bool printBarcode;  // PrintcorePrintBarcode accepts it (QR and Aztec only come as sequences)
};
// The table row of a UPOS symbology; null when none.
const PrintcoreSymbology* PrintcoreSymbologyFind(std::int32_t upos);
// The UPOS numbers of the table ("103, 104, ... and 206"); only those
// PrintcorePrintBarcode accepts when printBarcodeOnly.
std::string PrintcoreSymbologyNumbers(bool printBarcodeOnly);

// The barcode request of a barcode sequence.
struct PrintcoreBarcodeRequest {
    std::int32_t textPosition = 0;   // -11 none, -13 below
    std::int32_t height = 0;
    std::int32_t width = 0;
    std::int32_t alignment = 0;
    std::uint32_t codeFlags = 0;
    std::int16_t codeType = 0;
    std::int32_t symbology = 0;
    std::uint32_t dataLength = 0;
    std::vector<std::uint8_t> data;  // private copy of the data bytes
    std::string text;                // the data's characters 32..126
    bool gs1 = false;
    bool stacked = false;
    std::int16_t columns = 0;        // 2 for expanded stacked
    std::int16_t rows = 0;
};
// Reads the request that follows "R" (text starts at its "s"); count is the
// sequence's byte count. 0, 109 for empty data (no trace), else 106. A
// request whose letters stand in order but whose symbology or text position
// is none the sequence takes keeps both in request (the rest stays as it
// was), so that the refusal can name them.
std::int32_t PrintcoreGetUPOSBarcodeFromThisPos(const char* text, std::uint32_t length,
                                                PrintcoreBarcodeRequest& request, std::uint32_t count,
                                                CQnString& errorText);

// ---- the maker's embedded data --------------------------------------------------
// The tag of the first seven bytes ("KOVLAY;" 32, "KOVFLD;" 30, "KOVTST;" 29,
// "KOVBCD;" 31, "KOVCPL;" 33) and the rest after it; 106 otherwise.
std::int32_t PrintcoreGetKovSequenceTag(const char* data, std::uint32_t length, std::int16_t* tag, CQnString& rest);
// The print-to-file path of "KOVTST=<path>" or "KOVT<path>"; 106 for other
// data and for the tag "KOVTST;" (which is no path).
std::int32_t PrintcoreGetKovTestPath(const char* data, std::uint32_t length, CQnString& path);
// Takes the first "KEY=VALUE" (a value may be quoted) off an option text;
// rest keeps what follows (its ";" is dropped by the next call). 0 or 106.
std::int32_t PrintcoreSplitOption(CQnString option, CQnString& rest, CQnString& key, CQnString& value);

// Moves the remaining bytes (and their NUL) from position to the buffer
// start, so cutting off what stood before position. 106 unless position
// lies in the buffer and position + remaining is the buffer's end.
std::int32_t PrintcoreCutCharsFromString(char* bufferStart, std::uint32_t bufferLength, const char* position,
                                         std::uint32_t remaining);

// A framework string that segment texts are built in.
class PrintcoreStringHelper : public CQnString {
public:
    PrintcoreStringHelper() = default;
    explicit PrintcoreStringHelper(const char* text) : CQnString(text) {}
    ~PrintcoreStringHelper() override = default;
    using CQnStringBase::InsertBytes;
    // Inserts byteCountWithNul - 1 bytes before the character at position.
    TQuarnResult InsertBytes(std::uint32_t position, const char* bytes, std::uint32_t byteCountWithNul);
};

// The n-th UTF-8 character of a NUL-terminated text (its end when shorter).
const char* PrintcoreCharAt(const char* text, std::uint32_t n);
inline bool PrintcoreIsPrintableAscii(unsigned char c) { return c >= 32 && c <= 126; }

// A decimal number at text (an optional sign, digits), read up to end;
// saturates instead of overflowing. digits tells how many digits were read.
std::int32_t PrintcoreReadDecimal(const char* text, const char* end, int* digits = nullptr);
