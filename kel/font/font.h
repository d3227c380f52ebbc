// FONT (base 6300): the font registry, the Kel bitmap font format, font
// files, the bitmap font builder, TrueType faces and glyph access.
//
// Font data is big-endian and read in place. Every block of font data travels
// with its size; nothing in it is used before KelFontOpen (or FontInstall,
// which opens it) has checked it against that size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/base/kel_types.h"

// ---------------------------------------------------------------------------
// Font numbers of the built-in fonts: (family << 10) | pixel size.
constexpr std::uint16_t FONT_ID_2807 = 0x2807;
constexpr std::uint16_t FONT_ID_3C07 = 0x3C07;
constexpr std::uint16_t FONT_ID_3C09 = 0x3C09;
constexpr std::uint16_t FONT_ID_3C0F = 0x3C0F;
constexpr std::uint16_t FONT_ID_3C12 = 0x3C12;
constexpr std::uint16_t FONT_ID_3C13 = 0x3C13;
constexpr std::uint16_t FONT_ID_5007 = 0x5007;
constexpr std::uint16_t FONT_ID_5009 = 0x5009;
constexpr std::uint16_t FONT_ID_500A = 0x500A;
constexpr std::uint16_t FONT_ID_500C = 0x500C;
constexpr std::uint16_t FONT_ID_500E = 0x500E;
constexpr std::uint16_t FONT_ID_500F = 0x500F;
constexpr std::uint16_t FONT_ID_5013 = 0x5013;
constexpr std::uint16_t FONT_ID_5017 = 0x5017;
constexpr std::uint16_t FONT_ID_501B = 0x501B;
constexpr std::uint16_t FONT_ID_541B = 0x541B;
constexpr std::uint16_t FONT_ID_581B = 0x581B;
// The layout engine's default font (12 pixels).
constexpr std::uint16_t FONT_ID_DEFAULT = FONT_ID_500C;
// Human-readable lines of barcodes: the large and the small font.
constexpr std::uint16_t FONT_ID_HRI_LARGE = FONT_ID_5013;
constexpr std::uint16_t FONT_ID_HRI_SMALL = FONT_ID_5009;
constexpr int FONT_BUILTIN_COUNT = 17;

// ---------------------------------------------------------------------------
// Result codes.
constexpr KelErr FONT_ERR_TABLE_FULL = 6301;    // 300 fonts installed, or no free entry
constexpr KelErr FONT_ERR_PARAM = 6303;         // bad argument, missing data, wrong mark, bad file
constexpr KelErr FONT_ERR_HANDLE = 6310;        // handle, builder or context without its mark
constexpr KelErr FONT_ERR_NONE = 6350;          // nothing found / out of memory for a handle / file not opened
constexpr KelErr FONT_ERR_NO_MATCH = 6353;      // no installed font matches a name
constexpr KelErr FONT_ERR_NO_MEMORY = 6354;     // out of memory
constexpr KelErr FONT_ERR_GLYPH_MISSING = 6356; // a wanted glyph does not exist
constexpr KelErr FONT_ERR_INVALID = 6357;       // invalid font, or installed already
constexpr KelErr FONT_ERR_FILE = 6358;          // file cannot be opened or read into memory
constexpr KelErr FONT_ERR_NULL = 6359;          // null font data
constexpr KelErr FONT_ERR_FREETYPE = 6360;      // FreeType failed to start or stop
constexpr KelErr FONT_ERR_WRITE = 6361;         // a file cannot be written
constexpr KelErr FONT_ERR_CHECKSUM = 6363;      // checksum mismatch
constexpr KelErr FONT_ERR_LOCK = 6364;          // the font lock could not be taken

// ---------------------------------------------------------------------------
// Header flags.
constexpr std::uint16_t FONT_FLAG_FMT1 = 0x2;
constexpr std::uint16_t FONT_FLAG_OWNED = 0x4;  // table entries only: the table frees the data
constexpr std::uint16_t FONT_FLAG_CLUSTER = 0x8;
constexpr std::uint16_t FONT_FLAG_CHECKSUM = 0x10;
constexpr std::uint16_t FONT_FLAG_VECTOR = 0x100;
constexpr std::uint16_t FONT_FLAG_MISC = 0x800;
constexpr std::uint16_t FONT_FLAGS_FMT1_KNOWN = 0x491E;

// The 16-bit sum that every self-checking font adds up to.
constexpr std::uint16_t FONT_CHECKSUM_TARGET = 0x4B45;  // "KE"

constexpr int FONT_TABLE_SIZE = 300;
constexpr int FONT_HEADER_SIZE = 48;
constexpr int FONT_MISC_SIZE = 1024;
constexpr int FONT_GLYPH_HEAD_SIZE = 18;
constexpr int FONT_VEC_MAX = 60;
constexpr int FONT_NAME_MAX = 256;  // a font name may be 256 bytes; buffers hold 257
constexpr int FONT_PATH_MAX = 512;
constexpr std::uint32_t FONT_MARK = 0x51656C74;  // "Qelt"

// ---------------------------------------------------------------------------
// Records.

// Glyph record of a font handle (filled by KelFontGlyph).
struct TYfontChr {
    std::uint16_t bitOffset;
    std::uint16_t flags;
    std::uint16_t chrW;
    std::uint16_t width;
    std::uint16_t rows;
    std::int16_t horiBearingX;
    std::int16_t horiBearingY;
    std::int16_t horiAdvance;
    std::uint16_t pitch;
    const std::uint8_t* srcPtr;
    std::uint16_t vecUsed;
    const std::uint8_t* vecPtr;
};

// Font handle: one block of font data opened for reading.
struct TYfontBlk {
    std::uint32_t mark;
    std::uint32_t fmt;
    std::uint32_t iflags;
    char* filePath;
    std::uint32_t fileSize;
    const std::uint8_t* fontPtr;
    std::uint32_t fontSize;
    std::uint16_t fontChk;
    std::uint16_t fontId, flags, lowCode, highCode, ascent, descent, height, width, ascentLine, bold;
    std::uint16_t fontWidth;
    const std::uint8_t* p0;  // header
    const std::uint8_t* pd;  // section directory
    const std::uint8_t* p1;  // index section
    const std::uint8_t* p2;  // GLYPHS section
    const std::uint8_t* p3;  // MISC section (null when none)
    std::uint32_t p1Size, p2Size;
    TYfontChr* fc;
    std::uint8_t* ownedBlock;  // the whole block freed by KelFontClose when MEM is set
    // Terminated copies of the texts the getters hand out (creator, family,
    // full name, font name, header name).
    char text[5][FONT_NAME_MAX + 1];
};
constexpr std::uint32_t FONT_IFLAG_MEM = 0x4;
constexpr std::uint32_t FONT_IFLAG_RSC = 0x40000000;
constexpr std::uint32_t FONT_BLK_MARK = 0x51656C74;  // "Qelt"

// In-memory copy of a font header.
struct TYfontHdr {
    char fontname[17];
    std::uint16_t fontNo, flags, lowCode, highCode, ascent, descent, height, maxWidth;
    std::uint32_t check;
    std::uint16_t version, ascentLine, bold, res4;
};

// Codes below this have their glyph offsets in the info record itself
// (ASCII and Latin-1, the characters of most receipts).
constexpr std::uint32_t FONT_DIRECT_CODES = 256;
constexpr std::uint32_t FONT_DIRECT_NONE = 0xFFFFFFFFu;  // the index holds no glyph for the code

// Font info record: one installed font opened for glyph lookups.
struct TYfontInfo {
    std::uint16_t fontNo, flags, lowCode, highCode, ascent, ascentLine, descent, height, maxWidth;
    KelErr err;
    const std::uint8_t* data;
    std::uint32_t dataSize;
    const std::uint8_t* p0;
    const std::uint8_t* pd;
    const std::uint8_t* p1;
    const std::uint8_t* p2;
    const std::uint8_t* p3;
    std::uint32_t p2Size;
    std::uint16_t thaiWidth, thaiRows, emAdvance, bold;
    // Filled by Font1Get before the record is handed out: the index's answer
    // for every code below FONT_DIRECT_CODES (GLYPHS offset or
    // FONT_DIRECT_NONE), so those lookups need no search of the index tables.
    // A record made otherwise (directReady 0) searches the index.
    std::uint8_t directReady;
    std::uint32_t directOffset[FONT_DIRECT_CODES];
};

// Glyph record of a lookup through a font info record.
struct TYfontChrBlk1 {
    const TYfontInfo* info;
    std::uint32_t code;
    std::uint16_t fontNo;
    std::uint16_t userWord;
    std::uint32_t offset;
    std::uint16_t flags, width, rows;
    std::int16_t horiBearingX, horiBearingY, horiAdvance;
    std::uint16_t pitch, size;
    const std::uint8_t* pp;
    const std::uint8_t* srcPtr;
    std::int16_t vecUsed;
    std::uint16_t vec[FONT_VEC_MAX][4];  // x, y, width, height (host order)
    const std::uint8_t* vecPtr;          // big-endian rectangles in font data, or null
};

// The measures and bitmap of one glyph, what drawing and measuring text
// read (a lean view of TYfontChrBlk1). bits is null in a table entry of a
// code the font holds no glyph for.
struct TYfontGlyph {
    const std::uint8_t* bits;
    std::uint16_t width, rows, pitch;
    std::int16_t horiBearingX, horiBearingY, horiAdvance;
};

// Error callback record.
struct TYfontCb {
    KelErr code;
    const std::uint8_t* font;
    std::uint16_t chr;
    const char* file;
    int line;
    const char* function;
};
using TYfontCallback = KelErr (*)(int kind, KelErr code, const TYfontCb* record);

// ---------------------------------------------------------------------------
// Manager and registry.
KelErr FontInit();
KelErr FontExit();
KelErr FontInitCheck();
KelErr FontArgInit();
KelErr FontNameSearchSet(int on);
KelErr FontCallbackSet(TYfontCallback callback);
KelErr FontCallback(int kind, KelErr code, const TYfontCb* record);

// Enters a font; data must stay alive while installed unless flags hold 0x4
// (then the table owns it and gives it back to Kel pool 1, where it must come from).
KelErr FontInstall(std::uint16_t number, std::uint16_t flags, const char* name, const std::uint8_t* data,
                   std::uint32_t size);
KelErr FontInstallBuiltin();
KelErr FontFreeFnt(const std::uint8_t* data);
KelErr FontFreeAll();
int FontCountGet();
// The generation of the font table: a counter that every change of the table
// moves on (a font installed, an entry removed, the table cleared). Whoever
// keeps pointers into an installed font's data across calls (a port's font
// info) remembers the generation it looked the font up at and looks it up
// again when the generation differs, so a font replaced under its number or
// removed is never read afterwards. One relaxed atomic load.
std::uint32_t FontTableGenerationGet();
// True while data is the data of an installed font (a table entry holds it).
bool FontDataInstalled(const std::uint8_t* data);
// The built-in font data of a number (null when not built in).
const std::uint8_t* FontBuiltinData(std::uint16_t number, std::uint32_t* size);

struct TYfontEntry {
    std::uint16_t number;
    std::uint16_t flags;
    const std::uint8_t* data;
    std::uint32_t size;
    char name[16];
};
const TYfontEntry* FontEntryGet(const char* name, std::uint16_t number);
KelErr KelFontIndexGet(int n, int mode, const std::uint8_t** data, std::uint32_t* size = nullptr);

// ---------------------------------------------------------------------------
// Font handle.
KelErr KelFontNew(TYfontBlk** handle);
KelErr KelFontPtrSet(TYfontBlk* handle, const std::uint8_t* data, std::uint32_t size);
KelErr KelFontOpen(TYfontBlk* handle);
KelErr KelFontOpen1(TYfontBlk* handle);
KelErr KelFontClose(TYfontBlk* handle);
KelErr KelFontDispose(TYfontBlk* handle);
KelErr KelFontBlkCheck(const TYfontBlk* handle);
KelErr KelFontCheck(TYfontBlk* handle);
KelErr KelFontGlyph(TYfontBlk* handle, std::uint32_t code);

// Bare font data.
KelErr KelFontChkSet(std::uint8_t* data, std::uint32_t size);
KelErr KelFontChkCompute(const std::uint8_t* data, std::uint32_t length, std::uint16_t* sum);
KelErr KelFontHdrInfoGet(const std::uint8_t* data, TYfontHdr* hdr);
KelErr KelFontHdrNrGet(const std::uint8_t* data, std::uint16_t* number);
KelErr KelFontHdrAscentLineGet(const std::uint8_t* data, std::uint16_t* ascentLine);
std::uint32_t KelFontHdrChkSizeGet(const std::uint8_t* data);

// ---------------------------------------------------------------------------
// Font files, names and attributes.
KelErr FontPathSet(const char* path);
const char* FontPathGet();
// Resolves name on the font path into buffer (size bytes). trusted: the name
// comes from configuration and may be absolute or climb with "..". Returns
// non-zero when the buffer holds the name to use.
int FontPathX(char* buffer, std::size_t size, const char* name, bool trusted = false);
int FontFileExists(const char* path);
// Reads a whole font file into a block of Kel pool 1 that the caller frees there.
KelErr FontFileRead(const char* path, std::uint8_t** data, std::uint32_t* size, bool trusted = false);
KelErr FontFileInstall(std::uint16_t number, std::uint16_t flags, const char* path, bool trusted = false);
KelErr KelFontRead(TYfontBlk* handle, const char* name, bool trusted = false);

KelErr KelFontMatch(const char* name, const std::uint8_t** data, std::uint32_t* size = nullptr);
KelErr KelFontGetName(TYfontInfo* info, const char* name);
int KelFontNameMatch(const char* pattern, const char* name);
int KelFontStrCaseCmp(const char* a, const char* b);
KelErr KelFontNameBuildEx(char* buffer, std::size_t size, int wildcard, const char* creator, const char* family,
                          std::int32_t weight, std::int32_t slant, std::int32_t width, std::int32_t pixelSize,
                          std::int32_t pointSize, std::int32_t dpiX, std::int32_t dpiY, std::int32_t spacing);
KelErr KelFontBuildNameGet(TYfontBlk* handle, char* buffer, std::size_t size);

// Texts handed out point into the font data or the handle (valid while it lives).
KelErr KelFontCreatorNameGet(TYfontBlk* handle, const char** out);
KelErr KelFontFamilyNameGet(TYfontBlk* handle, const char** out);
KelErr KelFontFullNameGet(TYfontBlk* handle, const char** out);
KelErr KelFontNameGet(TYfontBlk* handle, const char** out);
KelErr KelFontHdrNameGet(TYfontBlk* handle, const char** out);
KelErr KelFontNrGet(TYfontBlk* handle, std::uint32_t* out);
KelErr KelFontPixelSizeGet(TYfontBlk* handle, std::uint32_t* out);
KelErr KelFontPointsGet(TYfontBlk* handle, std::uint32_t* out);
KelErr KelFontSlantGet(TYfontBlk* handle, std::int32_t* out);
KelErr KelFontWeightGet(TYfontBlk* handle, std::int32_t* out);
KelErr KelFontWidthGet(TYfontBlk* handle, std::int32_t* out);
KelErr KelFontDpiGet(TYfontBlk* handle, std::uint32_t* x, std::uint32_t* y);
KelErr KelFontSpacingGet(TYfontBlk* handle, std::uint8_t* out);
KelErr KelFontStyleGet(TYfontBlk* handle, std::int32_t* out);
KelErr KelFontMiscU32Get(TYfontBlk* handle, std::uint32_t offset, std::uint32_t* out);
KelErr KelFontWeightNameGet(std::int32_t weight, const char** out);

// ---------------------------------------------------------------------------
// Glyph access through installed fonts.
// A font made when it is first asked for: FontInfoGet of a number that is not
// installed, and KelFontGetName of a name (no pattern) that no installed font
// has, call the provider once (number 0 with a name, else a null name) outside
// the font lock; the lookup is then made again. The provider installs the
// font when it can (FontInstall) and answers 0, else an error code. One
// provider for the process (FontInit keeps it); null removes it.
using TYfontProvider = KelErr (*)(std::uint16_t number, const char* name);
void FontProviderSet(TYfontProvider provider);
KelErr FontInfoGet(TYfontInfo* info, std::uint16_t number);
KelErr Font1Get(TYfontInfo* info, const std::uint8_t* data, std::uint32_t size);
KelErr FontChrGet(const TYfontInfo* info, std::uint32_t code, TYfontChrBlk1* chr);
KelErr FontChrExist(const TYfontInfo* info, std::uint32_t code);
KelErr FontChrInfo(const TYfontInfo* info, std::uint32_t code, TYfontChrBlk1* chr);
// The glyphs of the codes below FONT_DIRECT_CODES, decoded once for a font
// record that Font1Get filled: table[code] holds what FontChrGet answers for
// the code from the font's own glyphs, bits null for a code the font lacks
// (FontChrGet then looks in the glyph cache). The entries point into the
// font's data and stay valid as the record does. FONT_ERR_PARAM for a record
// without its direct table (directReady 0), whose table is all null.
KelErr FontGlyphTableFill(const TYfontInfo* info, TYfontGlyph table[FONT_DIRECT_CODES]);
// True while a trace switch shows glyph lookups: FontChrGet must then be
// called for every lookup, so that each is traced (a table entry is not).
bool FontGlyphLookupTraced();
// The generation of the glyph cache and the glyph sources: moved on by every
// glyph put into the cache, every removal or clearing of cached glyphs and
// every change of a font's TrueType source, so that a caller who kept what a
// lookup of a code the font lacks answered knows when to ask again.
std::uint32_t FontGlyphCacheGenerationGet();
KelErr FontHeightGet(const void* ignored, std::uint16_t number, std::uint16_t* height);
KelErr Font1ChrVectorCreate(TYfontChrBlk1* chr);
KelErr FontChrCacheClear();
KelErr FontChrCacheFree();
// Puts a generated glyph into the cache (the record's bitmap is copied).
KelErr FontChrCachePut(std::uint16_t fontNo, const TYfontChrBlk1* chr);
KelErr FontChrCacheGet(const TYfontInfo* info, std::uint32_t code, TYfontChrBlk1* chr);
// Frees the cached glyphs of one font (when the font is removed).
KelErr FontChrCacheDrop(std::uint16_t fontNo);
// Generated glyphs: gives the installed font `number` a TrueType face whose
// glyphs, rendered at the font's pixel size (its ascent line), stand in for
// the codes the font lacks; FontChrGet makes them on first use and keeps them
// in the glyph cache (a glyph already cached is kept). A null or empty path
// removes the face. Names stay below the font path unless trusted. Results:
// 0, the errors of FontInfoGet and of loading the face, 6303 for a refused
// name, 6301 when 16 fonts have faces already.
KelErr FontGlyphSourceSet(std::uint16_t number, const char* ttPath, int faceIndex = 0, int styleFlags = 0,
                          bool trusted = false);
// Renders one code of the font's face into the glyph cache: 0, 6356 when the
// font has no face or the face has no glyph, 6301 when the cache is full.
KelErr FontGlyphGenerate(std::uint16_t number, std::uint32_t code);
KelErr FontGlyphSourceFreeAll();

// ---------------------------------------------------------------------------
// Bitmap font builder.
struct TYfontBm;
KelErr KelFontBmCreate(TYfontBm** builder);
KelErr KelFontBmDispose(TYfontBm* builder);
KelErr KelFontBmFontNrSet(TYfontBm* builder, std::uint32_t number);
KelErr KelFontBmHdrNameSet(TYfontBm* builder, const char* name);
KelErr KelFontBmFamilyNameSet(TYfontBm* builder, const char* text);
KelErr KelFontBmFontNameSet(TYfontBm* builder, const char* text);
KelErr KelFontBmHintingSet(TYfontBm* builder, int mode);
KelErr KelFontBmBearingFixSet(TYfontBm* builder, int on);
KelErr KelFontBmCharsetSet(TYfontBm* builder, const char* pattern);
KelErr KelFontBmCharAdd(TYfontBm* builder, std::uint32_t code);
KelErr KelFontBmSizeSet(TYfontBm* builder, std::uint32_t height, int unit, std::uint32_t widthPercent,
                        std::uint32_t resX, std::uint32_t resY);
KelErr KelFontBmConvertFont(TYfontBm* builder, const char* fontFile, bool trusted = false);
KelErr KelFontBmConvertTt(TYfontBm* builder, const char* ttPath, int faceIndex, int styleFlags);
// Renders the wanted codes low..high that have no glyph yet from another
// TrueType face at the builder's size; the font's names and metrics stay as
// the main face (ConvertTt, run afterwards) gives them. keepBearings: these
// glyphs are written with the face's bearings and advances, without the
// bearing fix (combining marks of zero advance keep the negative bearing
// that places them over the letter before them). 0, or 6356 (glyph missing)
// when the face lacks some of them.
KelErr KelFontBmGlyphsFromTt(TYfontBm* builder, const char* ttPath, int faceIndex, int styleFlags, std::uint32_t low,
                             std::uint32_t high, bool keepBearings);
// Adds one glyph (bitmap rows × pitch bytes) unless the code has one already.
KelErr KelFontBmGlyphAdd(TYfontBm* builder, std::uint32_t code, std::uint16_t width, std::uint16_t rows,
                         std::int16_t horiBearingX, std::int16_t horiBearingY, std::int16_t horiAdvance,
                         std::uint16_t pitch, const std::uint8_t* bits);
KelErr KelFontBmBuild(TYfontBm* builder);
// Hands the built font over in a block of Kel pool 1 (the caller frees it there,
// or installs it with FONT_FLAG_OWNED); null when there is none.
std::uint8_t* KelFontBmBinaryTake(TYfontBm* builder, std::uint32_t* size);
const std::uint8_t* KelFontBmBinaryGet(TYfontBm* builder, std::uint32_t* size);
std::uint32_t KelFontBmMissingCountGet(TYfontBm* builder);
std::uint32_t KelFontBmMissingFirst(TYfontBm* builder);
std::uint32_t KelFontBmMissingNext(TYfontBm* builder);
KelErr KelFontBmWriteBinary(TYfontBm* builder, const char* path);
std::uint32_t KelFontBmGlyphCountGet(TYfontBm* builder);
// Header overrides: when set, Build writes these values instead of the
// measured ones (used to give generated fonts fixed metrics).
struct TYfontBmHdrForce {
    bool set;
    std::uint16_t lowCode, highCode, ascent, descent, height, maxWidth, ascentLine, bold, version;
    std::uint16_t flags;  // FMT1 | ... written before the checksum flag is added
    bool noMisc;          // leave the MISC section out (two directory entries)
};
KelErr KelFontBmHdrForce(TYfontBm* builder, const TYfontBmHdrForce* force);

// ---------------------------------------------------------------------------
// TrueType faces over FreeType.
constexpr std::uint32_t FONT_TT_MARK = 0x464F4E54;  // "FONT"
struct TYfontTt {
    std::uint32_t mark;
    std::int32_t error;
    void* library;  // FT_Library
    void* face;     // FT_Face
    char path[256];
    char displayName[64], familyName[64], macName[64], styleName[64];
    std::int32_t faceCount, faceIndex;
    std::uint8_t sfnt;
    std::uint32_t nameCount;
    std::uint8_t italic, simItalic, bold, simBold, fixedWidth, scalable, glyphNames, fixedSizes;
    std::uint32_t height;
    int unit;
    std::uint32_t heightInPixel, heightInPoint, widthPercent, resX, resY;
    std::int32_t loadFlags;
    int traceLevel;
};
struct TYfontTtGlyph {
    std::uint16_t width, rows;
    std::int16_t horiAdvance, horiBearingX, horiBearingY;
    std::int32_t pitch;
    const std::uint8_t* bitmap;
};
constexpr int FONT_TT_HINT_DEFAULT = 0, FONT_TT_HINT_FORCEAUTO = 1, FONT_TT_HINT_NOAUTO = 2, FONT_TT_HINT_OFF = 3;
constexpr int FONT_TT_UNIT_PIXEL = 0, FONT_TT_UNIT_POINT = 1;
constexpr int FONT_TT_STYLE_BOLD = 1, FONT_TT_STYLE_ITALIC = 2;

KelErr KelFontTtCreate(TYfontTt** context);
KelErr KelFontTtDispose(TYfontTt* context);
KelErr KelFontTtLoadEx(TYfontTt* context, const char* path, int faceIndex, int styleFlags);
KelErr KelFontTtLoad(TYfontTt* context, const char* path);
const char* KelFontTtNameGet(TYfontTt* context);
int KelFontTtItalicGet(TYfontTt* context);
int KelFontTtBoldGet(TYfontTt* context);
int KelFontTtFixedWidthGet(TYfontTt* context);
std::uint32_t KelFontTtCharIndexGet(TYfontTt* context, std::uint32_t code);
std::uint32_t KelFontTtFirstChar(TYfontTt* context, std::uint32_t* glyphIndex, int wide);
std::uint32_t KelFontTtNextChar(TYfontTt* context, std::uint32_t code, std::uint32_t* glyphIndex, int wide);
KelErr KelFontTtHintingSet(TYfontTt* context, int mode);
KelErr KelFontTtSizeSet(TYfontTt* context, std::uint32_t height, int unit, std::uint32_t widthPercent,
                        std::uint32_t resX, std::uint32_t resY, std::uint32_t* heightInPixel,
                        std::uint32_t* heightInPoint);
KelErr KelFontTtGlyphLoad(TYfontTt* context, std::uint32_t glyphIndex);
KelErr KelFontTtGlyphRender(TYfontTt* context, TYfontTtGlyph* glyph);
KelErr KelFontTtVersionGet(char* buffer, std::size_t size);
