// CODE (base 4700): the barcode module of the rendering library.
//
// A barcode request travels as a code block (TYcodeBlk): the caller fills it
// and sends it a message (INFO, CHECK, PAINT, ...) through the registry, which
// hands it to the handler registered for the block's type. Handlers draw into
// the block's graphics port inside codeRect, turned by codeAngle.
//
// Handler messages (TYcodeMsg) and result codes (CodeErr) share the number
// range 4700..4799 but are two distinct types: a message can never be
// returned as a result, nor a result sent as a message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/base/kel_types.h"
#include "kel/gr/gr.h"

// ---------------------------------------------------------------------------
// Barcode types: the 20 registry slots.
// ---------------------------------------------------------------------------
using TYcodeType = std::int16_t;

enum : TYcodeType {
    CODE_TYPE_EAN13 = 0,
    CODE_TYPE_EAN8 = 1,
    CODE_TYPE_EAN128 = 2,
    CODE_TYPE_CODE128 = 3,
    CODE_TYPE_25INT = 4,
    CODE_TYPE_CODE39 = 5,
    CODE_TYPE_ITF = 6,
    CODE_TYPE_EAND3 = 7,
    CODE_TYPE_PDF417 = 8,
    CODE_TYPE_RSS14 = 9,
    CODE_TYPE_RSSX = 10,
    CODE_TYPE_COMPOSITE = 11,
    CODE_TYPE_PDFCC = 12,
    CODE_TYPE_UPCADDON2 = 13,
    CODE_TYPE_UPCADDON5 = 14,
    CODE_TYPE_DATAMATRIX = 15,
    CODE_TYPE_MAXICODE = 16,
    CODE_TYPE_QR = 17,
    CODE_TYPE_CODABAR = 18,
    CODE_TYPE_AZTEC = 19,
};
constexpr int CODE_TYPE_COUNT = 20;

// ---------------------------------------------------------------------------
// Handler messages.
// ---------------------------------------------------------------------------
enum class TYcodeMsg : std::uint16_t {
    Init = 4700,   // register the definition (block and definition are null)
    Exit = 4701,   // release module resources (block is null)
    Paint = 4702,  // draw the symbol into the block's port
    Check = 4703,  // validate the data (length, check digit)
    Info = 4704,   // compute the symbol's size into codeInfo without drawing
    Varpz = 4705,  // compute a price check digit into the data (EAN)
    Open = 4706,   // symbology specific
    Close = 4707,  // release state kept since INFO
};

// ---------------------------------------------------------------------------
// Result codes (KelErr values).
// ---------------------------------------------------------------------------
enum CodeErr : KelErr {
    CODE_RET_OK = 0,
    CODE_OVF_E = 4701,       // the symbol does not fit into codeRect
    CODE_DAT_E = 4703,       // bad data
    CODE_INIT_E = 4704,      // manager not started; MaxiCode: no pitch fits
    CODE_FKT_E = 4705,       // message not supported, or type without handler
    CODE_ID_E = 4707,        // type out of range, slot taken, no definition
    CODE_RES_E = 4708,       // MaxiCode: resolution other than 80 or 120 dots per 10 mm
    CODE_DAT_SIZE_E = 4709,  // unsupported length, too many symbol characters, output too small
    CODE_MEM_E = 4715,       // memory exhausted
    CODE_ERR = 4750,         // general error / internal limit
    CODE_CHECK_E = 4751,     // check digit wrong
};
// Results of CodeStrCmpN (the string module's compare codes).
constexpr KelErr CODE_CMP_GREATER = 4904;
constexpr KelErr CODE_CMP_LESS = 4905;

// ---------------------------------------------------------------------------
// codeFlags bits.
// ---------------------------------------------------------------------------
constexpr std::uint32_t CODE_TEXT = 0x1;             // print the human-readable line
constexpr std::uint32_t CODE_EAN_OUTSIDE = 0x2;      // EAN/UPC: first digit left of the symbol
constexpr std::uint32_t CODE_CHKDIGIT = 0x8;         // compute/add the check character
constexpr std::uint32_t CODE_RUHEL = 0x20;           // left quiet zone
constexpr std::uint32_t CODE_RUHET = 0x40;           // top quiet zone
constexpr std::uint32_t CODE_RUHER = 0x80;           // right quiet zone
constexpr std::uint32_t CODE_RUHEB = 0x100;          // bottom quiet zone
constexpr std::uint32_t CODE_OVFDRAW = 0x200;        // draw even when it does not fit (still 4701)
constexpr std::uint32_t CODE_UPCA = 0x800;           // EAN/UPC: leading digit not printed (UPC-A)
constexpr std::uint32_t CODE_OCRTEXT = 0x1000;       // human-readable text from codeOcrStr
constexpr std::uint32_t CODE_NOBAR = 0x2000;         // no horizontal bar above a linear symbol
constexpr std::uint32_t CODE_EAND3_EAN13_FIRST = 0x4000;  // EAND3: EAN-13 part first
constexpr std::uint32_t CODE_STACKED = 0x8000;       // EAND3: two rows; stacked symbols
constexpr std::uint32_t CODE_EAND3_FULLBAR = 0x10000;  // EAND3: full bar height of the EAN-8 parts
constexpr std::uint32_t CODE_FIXCOLS = 0x20000;
constexpr std::uint32_t CODE_OMNI = 0x40000;
constexpr std::uint32_t CODE_MINIMAL_HEIGHT = 0x80000;
constexpr std::uint32_t CODE_LINKAGE = 0x100000;     // linear component of a composite symbol
constexpr std::uint32_t CODE_FREEHEIGHT = 0x200000;
constexpr std::uint32_t CODE_UPOSESC = 0x400000;     // Code 128 data with UnifiedPOS escapes
constexpr std::uint32_t CODE_UPOSAUTO = 0x800000;    // Code 128: UPOS encoder chooses the sets
constexpr std::uint32_t CODE_GS1 = 0x1000000;        // Data Matrix in GS1 mode

// Internal characters of Code 128 data (also the GS1 separator).
constexpr std::uint8_t CODE_FNC1 = 0x80;
constexpr std::uint8_t CODE_FNC2 = 0x81;
constexpr std::uint8_t CODE_FNC3 = 0x82;
constexpr std::uint8_t CODE_FNC4 = 0x83;
constexpr std::uint8_t CODE_SHIFT = 0x84;
constexpr std::uint8_t CODE_START_A = 0x85;
constexpr std::uint8_t CODE_START_B = 0x86;
constexpr std::uint8_t CODE_START_C = 0x87;
constexpr std::uint8_t CODE_STOP = 0x88;
constexpr std::uint8_t CODE_CODE_A = 0x89;
constexpr std::uint8_t CODE_CODE_B = 0x8A;
constexpr std::uint8_t CODE_CODE_C = 0x8B;

// ---------------------------------------------------------------------------
// Records.
// ---------------------------------------------------------------------------
struct TYcodeBlk;
struct TYcodeDef;

// A handler: (its own definition record, message, code block) -> KelErr.
using TYcodeHandler = KelErr (*)(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk);

// The static definition record of one symbology, owned by its encoder.
struct TYcodeDef {
    std::int16_t type;          // written by CodeDefPut
    std::int16_t maxSize;       // data length limit (EAN: exact digit count)
    std::uint8_t flags;         // always 0
    std::uint16_t quietLeft;    // modules
    std::uint16_t quietRight;   // modules
    TYcodeHandler handler;
    std::uint32_t reserved[2];  // always 0
};

// Results of INFO.
struct TYcodeInfo {
    std::uint16_t codeBreite;     // width in dots
    std::uint16_t codeHoehe;      // height in dots
    std::int16_t codeZeile;       // bytes (or bits) of one module row
    std::int16_t balkenHeight;    // height of a horizontal bar
    std::int16_t codeTextHeight;  // height of the text line
    std::int16_t codeTextLines;   // number of text lines
    std::int16_t codeInfoRes[2];  // further encoder results
};

// One barcode request and its results; CodeBlkDefault clears it to zero.
struct TYcodeBlk {
    char* codeStr;                      // data; zero-terminated unless codeStringSizeLinear
    TYcodeType codeID;
    std::uint16_t codeDots;             // module (narrow element) width in dots
    std::uint16_t codeHeight;           // bar height in dots
    std::int16_t codeRatio;             // wide-to-narrow ratio selector
    TYgrRect codeRect;                  // room offered to the symbol (port coordinates)
    std::uint32_t codeFlags;
    TYcodeInfo codeInfo;
    void* codeUserPtr;                  // owned by the caller; CodeBlkCopy shares it
    std::uint8_t* codeImage;            // module image during PAINT (handler's)
    TYgrPort* grafHdl;                  // the port to draw into
    std::uint16_t codeAngle;            // quarter turns 0..3
    std::int16_t codeCols;
    void* dataPtr;                      // handler's state for the current message
    char* codeOcrStr;                   // human-readable text (zero-terminated)
    std::int16_t codeCorrLevel;
    char* codeStrComposite;             // data of the 2D component
    TYcodeType codeIdLinear;            // type of a composite's linear component
    std::int16_t codeUpcSupsc;          // raise of the outer UPC-A digits
    std::int16_t codeRows;
    std::int16_t codeDp10mm;            // printer resolution, dots per 10 mm
    std::uint16_t codeStringSizeLinear; // byte count of codeStr; 0 = zero-terminated
    std::uint16_t codeStringSizeComposite;
    std::uint8_t codePrintLinear;
    std::uint8_t codeSubstChar;         // replacement for unprintable text bytes
    std::int16_t codeSymbolSize;
    std::int16_t codeMask;
    std::int16_t codeVersion;
    std::int16_t codeExtra1;            // two further caller parameters
    std::int16_t codeExtra2;
};

// Copy function of CodeBlkCopy: (new block, source block, 1).
using TYcodeBlkCopyFn = void (*)(TYcodeBlk* copy, const TYcodeBlk* source, int mode);

// ---------------------------------------------------------------------------
// Module switches (read at start-up from the options).
// ---------------------------------------------------------------------------
extern std::int32_t g_CodeTraceLevel;
extern std::int32_t g_CodeTraceInfo;
extern std::int32_t g_CodeTracePaint;
extern std::int32_t g_CodeTraceTime;
extern std::int32_t g_CodeTraceStat;
extern std::int32_t g_CodePatch[12];   // g_CodePatch[n] is patch n (1..11)
extern std::int32_t g_CodeRssxSwitch;  // set to 1 at start-up (DataBar Expanded)
extern std::int32_t g_CodeModuleSwitch; // set to 0 at start-up

// ---------------------------------------------------------------------------
// Registry and dispatch.
// ---------------------------------------------------------------------------
KelErr CodeFktSet(TYcodeType type, TYcodeHandler handler);
KelErr CodeDefPut(TYcodeType type, TYcodeDef* def);
KelErr CodeDefGet(TYcodeType type, TYcodeDef** out);
KelErr CodeDef(TYcodeBlk* blk, TYcodeMsg msg);

KelErr CodeInfo(TYcodeBlk* blk);      // INFO (then CLOSE for QR and Aztec)
KelErr CodeInfoSend(TYcodeBlk* blk);  // INFO alone
KelErr CodeCheck(TYcodeBlk* blk);
KelErr CodeClose(TYcodeBlk* blk);
KelErr CodePaint(TYcodeBlk* blk);
KelErr CodeDatLenCheck(TYcodeBlk* blk);

// What makes data unfit for its symbology, found before anything is drawn.
struct TYcodeDataFault {
    std::int64_t position = -1;  // byte of the first character refused; -1 for a length fault
    std::int64_t length = 0;     // the data's byte count
    const char* need = "";       // what the symbology takes there ("13 digits", "digits 0-9 only")
};
// The characters and lengths the encoder of the type (with its flags) takes:
// 0 when the data passes (the encoder may still find it too long for its
// largest symbol, 4709 at INFO), CODE_DAT_E for the first character outside
// its set, CODE_DAT_SIZE_E for a length it cannot take. Types without a
// character rule only need data of 1 to 65535 bytes.
KelErr CodeDataCheck(TYcodeType type, std::uint32_t flags, const std::uint8_t* data, std::size_t size,
                     TYcodeDataFault* fault);

KelErr CodeInit();
KelErr CodeInitCheck();
KelErr CodeExit();
bool CodeStarted();
KelErr CodePatchSet(int number);
KelErr CodePatchGet(int number, std::int32_t* out);

KelErr CodeBlkDefault(TYcodeBlk* blk);
TYcodeBlk* CodeBlkCopy(const TYcodeBlk* source, void* ignored, TYcodeBlkCopyFn copy);
KelErr CodeBlkFree(TYcodeBlk* blk);

const char* CodeIdName(TYcodeType type);
const char* CodeErrName(KelErr code);
const char* CodeMsgName(TYcodeMsg msg);

// Trace helpers (write to standard output when called).
void CodeBlkTrace(const char* title, const TYcodeBlk* blk);
void CodeBlkStrTrace(const char* title, const TYcodeBlk* blk);
void CodeBitsTrace(const char* label, const std::uint8_t* bits, int count);
void CodeBytesTrace(const char* label, const std::uint8_t* bytes, int count);
void CodeWordsTrace(const char* label, const std::uint16_t* words, int count);
void CodeValueBitsTrace(std::uint32_t value, int count);

// ---------------------------------------------------------------------------
// Drawing helpers. Symbol coordinates: x along the symbol from its first
// module, y down from its top edge, in dots; mapped to codeRect by codeAngle.
// ---------------------------------------------------------------------------
using TYcodeRowPainter = KelErr (*)(TYcodeBlk* blk, std::uint16_t modules, std::int16_t x, std::int16_t y,
                                    std::int16_t extra);
using TYcodeRectCheck = KelErr (*)(int width, int height, const TYgrRect* rect);
using TYcodeRectClear = KelErr (*)(TYcodeBlk* blk, const TYgrRect* symbolRect);

// The rotation tables, indexed by codeAngle (installed by CodeInit).
extern TYcodeRowPainter g_CodeRowPainter[4];
extern TYcodeRectCheck g_CodeRectCheck[4];
extern TYcodeRectClear g_CodeRectClear[4];
void CodeRotTablesInstall();

// Bar-row painter for codeAngle: the first `modules` bits of codeImage as
// bars codeDots wide and codeHeight + extra long from symbol position (x, y).
// For angle 2 codeImage needs room for a mirrored copy behind the row.
KelErr CodeRowPaint(TYcodeBlk* blk, std::uint16_t modules, std::int16_t x, std::int16_t y, std::int16_t extra);
KelErr CodeRowPaintHor(TYcodeBlk* blk, std::uint16_t modules, std::int16_t x, std::int16_t y, std::int16_t extra);
KelErr CodeRowPaintVer(TYcodeBlk* blk, std::uint16_t modules, std::int16_t x, std::int16_t y, std::int16_t extra);

// The largest extent of a symbol along either axis, in modules and in dots:
// port coordinates are 16-bit, so nothing larger can be placed or drawn.
// Sizes from outside data (data lengths, module widths, bar heights) are
// computed in 64 bits and checked against it before anything is allocated.
constexpr std::int64_t CODE_EXTENT_MAX = GR_COORD_MAX;
inline bool CodeExtentFits(std::int64_t extent) { return extent >= 0 && extent <= CODE_EXTENT_MAX; }
// Writes width and height (dots) into codeInfo; CODE_DAT_SIZE_E, with a
// trace line and nothing written, when either does not fit CODE_EXTENT_MAX.
KelErr CodeInfoSizeSet(TYcodeBlk* blk, std::int64_t width, std::int64_t height);

KelErr CodeRectCheckHor(int width, int height, const TYgrRect* rect);
KelErr CodeRectCheckVer(int width, int height, const TYgrRect* rect);
// The size check of the block's codeAngle against its codeRect.
KelErr CodeRectCheck(const TYcodeBlk* blk, int width, int height);

// Maps a symbol rectangle to the port by codeAngle.
TYgrRect CodeRectMap(const TYcodeBlk* blk, const TYgrRect& symbolRect);
KelErr CodeRectClear(TYcodeBlk* blk, const TYgrRect* symbolRect);

// A solid bar of modules x codeDots by height at symbol position (x, y).
KelErr CodeBalkenPaint(TYcodeBlk* blk, std::int16_t x, std::int16_t y, std::int16_t height, std::uint16_t modules);
inline KelErr CodeBarFill(TYcodeBlk* blk, std::int16_t x, std::int16_t y, std::int16_t height, std::uint16_t modules) {
    return CodeBalkenPaint(blk, x, y, height, modules);
}

// A port rectangle solid dark; direct writes the port's 1-bit bitmap bytes.
KelErr CodeRectFill(TYgrPort* port, const TYgrRect* rect, int direct);
KelErr CodeRectPaint(TYgrPort* port, const TYgrRect* rect, int pattern);
KelErr CodeBitsCopy(TYgrPort* port, const TYgrBitMap* bitmap, const TYgrRect* rect);

// Text of the human-readable line.
struct TYcodeTextPlace {
    std::int16_t height;   // text height
    std::int16_t x;        // symbol coordinates
    std::int16_t y;
    std::uint16_t count;
    const char* text;
};
KelErr CodeTextDraw(TYgrPort* port, std::uint16_t count, const char* text, std::int16_t x, std::int16_t y,
                    std::uint16_t direction);
KelErr CodeTextPlace(TYcodeBlk* blk, const TYcodeTextPlace* place);
inline KelErr CodeHriTextPut(TYcodeBlk* blk, const TYcodeTextPlace* place) { return CodeTextPlace(blk, place); }

// Fonts of the human-readable line.
KelErr CodeHriFontSetEan(TYcodeBlk* blk, int dots, int offset, std::uint16_t flags);
inline KelErr CodeHriFontSetScale(TYcodeBlk* blk, int dots, int offset, std::uint16_t flags) {
    return CodeHriFontSetEan(blk, dots, offset, flags);
}
KelErr CodeHriFontSetItf(TYcodeBlk* blk, int dots);
KelErr CodeHriFontSetRss(TYcodeBlk* blk);
inline KelErr CodeHriFontSetDots(TYcodeBlk* blk) { return CodeHriFontSetRss(blk); }
KelErr CodeHriFontSet(TYcodeBlk* blk);

// Width in dots of count characters with the port's text parameters
// (0 when the text output cannot measure).
int CodeTextWidth(TYgrPort* port, std::uint16_t count, const char* text);

void CodeBitsMirror(const std::uint8_t* source, std::uint8_t* target, int count);
KelErr CodeStrGet(const TYcodeBlk* blk, const char** text, std::uint16_t* length);
KelErr CodeOcrStrGet(const TYcodeBlk* blk, const char** text, std::uint16_t* length);
std::uint16_t CodeStrLen(const char* text);

// ---------------------------------------------------------------------------
// Reed-Solomon over GF(2^m), bit writers, compares, text filter.
// ---------------------------------------------------------------------------
// power: size - 1 entries; log: size entries.
KelErr CodeErrCorInitLogTables(int size, int polynomial, std::int32_t* power, std::int32_t* log);
// codewords: data of `blocks` interleaved blocks (codeword k in block
// k mod blocks; blocks 8 and above hold one data codeword fewer), followed by
// room for checks * blocks check words, written interleaved the same way.
// generator: `checks` coefficients, highest degree first, without the leading 1.
KelErr CodeErrCorCalcChecks(std::uint8_t* codewords, const std::uint8_t* generator, int dataPerBlock,
                            int checksPerBlock, int blocks, int fieldMax, const std::int32_t* power,
                            const std::int32_t* log);
// Appends the low count (<= 8) bits of value, most significant first, ORing
// into zeroed bytes; *bitOffset is the bit position 0..7 in *cursor.
KelErr CodeBitsAppend(std::uint8_t** cursor, int* bitOffset, std::uint32_t value, int count);
// Units of `unit` bits (1..8) from the most significant bit of each byte.
KelErr CodeBitsPut(std::uint8_t** cursor, int* bitOffset, std::uint32_t value, int width, int unit);
// Fields of fieldSize bits right-aligned in each byte (MaxiCode codewords).
KelErr CodeBitFieldPut(std::uint8_t** cursor, int* bitOffset, std::uint32_t value, int width, int fieldSize);
int CodeBytesCompare(const std::uint8_t* a, const std::uint8_t* b, int count);
KelErr CodeStrCmpN(const char* a, const char* b, int n);
// Copies bytes 32..126; others become `replacement` when it is printable,
// else are dropped. Writes at most length bytes and no terminator.
KelErr CodeHriText(char* destination, const char* source, char replacement, int length, int* count);

// ---------------------------------------------------------------------------
// GS1 human-readable text.
// ---------------------------------------------------------------------------
struct TYcodeGs1Ai {
    const char* ai;
    const char* format;
};
extern const TYcodeGs1Ai CodeGs1AiTable[];   // ends with an empty entry
// Converts zero-terminated GS1 data (separator 0x80) into bracketed text.
// outSize is the capacity of out including the terminator; 4709 when the
// result would not fit, 4703 for an AI whose format is unknown.
KelErr CodeGs1TextGet(char* out, std::size_t outSize, const char* data);

// ---------------------------------------------------------------------------
// Symbology handlers and their shared routines.
// ---------------------------------------------------------------------------
// EAN/UPC.
KelErr CodeEan13Handler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk);
KelErr CodeEan8Handler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk);
KelErr CodeEand3Handler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk);
KelErr CodeEanCheck(TYcodeDef* def, TYcodeBlk* blk);
KelErr CodeEanPriceCheck(char* text);
KelErr CodeEan13Encode(const char* digits, std::uint8_t* image, int row, int half);
KelErr CodeEan8Encode(const char* digits, std::uint8_t* image, int row, int half);
KelErr CodeEan13Info(TYcodeDef* def, TYcodeBlk* blk);
KelErr CodeEan8Info(TYcodeDef* def, TYcodeBlk* blk);
KelErr CodeEand3Info(TYcodeDef* def, TYcodeBlk* blk);
KelErr CodeEan13Paint(TYcodeDef* def, TYcodeBlk* blk);
KelErr CodeEan8Paint(TYcodeDef* def, TYcodeBlk* blk, int half);
KelErr CodeEand3Paint(TYcodeDef* def, TYcodeBlk* blk);
inline KelErr CodeGtinCheck(TYcodeDef* def, TYcodeBlk* blk) { return CodeEanCheck(def, blk); }
inline KelErr CodePriceCheckDigit(char* text) { return CodeEanPriceCheck(text); }

// Code 128 and GS1-128.
KelErr Code128Handler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk);
KelErr Ean128Handler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk);
KelErr Code128Info(TYcodeDef* def, TYcodeBlk* blk);
KelErr Code128Paint(TYcodeDef* def, TYcodeBlk* blk);
KelErr Code128Upos(TYcodeMsg msg, TYcodeBlk* blk);
// Symbol values (start .. stop, check included) of the layout encoder.
KelErr Code128Values(const TYcodeBlk* blk, std::uint8_t* values, int capacity, int* count);
// Symbol values of the UPOS encoder.
KelErr Code128UposValues(const TYcodeBlk* blk, std::uint8_t* values, int capacity, int* count);

// Code 39, 2 of 5, ITF, add-ons.
KelErr Code39Handler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk);
KelErr Code25Handler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk);
KelErr CodeItfHandler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk);
KelErr CodeUpcAddOn2Handler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk);
KelErr CodeUpcAddOn5Handler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk);
// Check value of an add-on (digits 2 or 5) into *value.
KelErr CodeUpcAddOnCheck(const char* text, int digits, int* value);

// Module string ("1" bar, "0" space) of a linear symbol without quiet zones,
// as the handler of the block's type would draw it. For tests and tools.
KelErr CodeModulesGet(TYcodeBlk* blk, char* out, std::size_t outSize);

// Handlers of the other built-in symbologies, registered at start-up when
// they are linked in.
KelErr CodePdfHandler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk);
KelErr CodePdfCcHandler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk);
KelErr CodeRss14Handler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk);
KelErr CodeRssXHandler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk);
KelErr CodeCompositeHandler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk);
KelErr CodeDatamatrixHandler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk);
KelErr CodeMaxiHandler(TYcodeDef* def, TYcodeMsg msg, TYcodeBlk* blk);
