// GR (base 3300): graphics devices, bitmaps, rectangles and ports.
//
// A device (TYgrDevBlk) owns a drawing surface: a bitmap in memory with one
// bit (set bit = black dot) or one byte (palette index) per pixel, or a window
// surface of platform/gdi. A port (TYgrPort) is the drawing state a caller
// keeps on a device: bitmap window, clip and visible rectangles, pen, colours,
// patterns and text state. All pixel work reaches a device through its three
// device functions (pixel, pattern fill, copy bits).
//
// Coordinates are signed 16-bit; rectangles are left, top, right, bottom with
// right and bottom exclusive, y downward.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/base/kel_types.h"

// ---------------------------------------------------------------------------
// Error codes
// ---------------------------------------------------------------------------
constexpr KelErr GR_ERR_PORT_INIT = 3302;   // the status word of an initialised port
constexpr KelErr GR_ERR_NO_BITMAP = 3303;   // no drawing surface / empty image / nothing to draw
constexpr KelErr GR_ERR_NOT_STARTED = 3304; // GrExit while GR is not started
constexpr KelErr GR_ERR_MODE = 3319;        // window copy with an unsupported transfer mode
constexpr KelErr GR_ERR_EMPTY = 3350;       // empty intersection / not inside
constexpr KelErr GR_ERR_NULL_PORT = 3352;   // null port, bad image
constexpr KelErr GR_ERR_NO_DEVICE = 3353;   // no such device, or the chosen id is taken
constexpr KelErr GR_ERR_NO_MEMORY = 3354;   // no memory for a device, native block or bitmap
constexpr KelErr GR_ERR_DIB = 3355;         // DIB or file failure
constexpr KelErr GR_ERR_NO_FONT = 3356;     // no font id or no loaded font (text output)

// ---------------------------------------------------------------------------
// Basic records
// ---------------------------------------------------------------------------
struct TYgrPoint {
    std::int16_t x;
    std::int16_t y;
};

struct TYgrRect {
    std::int16_t left;
    std::int16_t top;
    std::int16_t right;
    std::int16_t bottom;
};

constexpr std::int16_t GR_COORD_MIN = -32767;
constexpr std::int16_t GR_COORD_MAX = 32766;
// The unlimited rectangle (the clip rectangle of a fresh port).
constexpr TYgrRect GR_RECT_UNLIMITED{GR_COORD_MIN, GR_COORD_MIN, GR_COORD_MAX, GR_COORD_MAX};

// A bitmap description. Pixel (x, y) lies in row y - bounds.top and column
// x - bounds.left. 1 bit: column c is bit 0x80 >> (c & 7) of byte c >> 3.
struct TYgrBitMap {
    std::uint8_t* baseAddr;    // pixel memory (null for a window device)
    std::int16_t rowBytes;     // distance in bytes from one row to the next
    TYgrRect bounds;           // 0, 0, width, height for a device
    std::uint8_t colorKind;    // 1 for a 256-colour palette device, else 0
    std::uint8_t bitsPixel;    // 1, 8, or the window surface's depth
};

// A pattern: 16 rows of two bytes (32 bytes).
using TYgrPattern = std::uint8_t[32];
constexpr int GR_PATTERN_COUNT = 10;
constexpr int GR_PAT_SOLID = 0;
constexpr int GR_PAT_EMPTY = 4;

// Transfer modes: low two bits copy (0), or (1), xor (2), bic (3); 4 inverts
// the source or pattern.
constexpr std::uint32_t GR_MODE_COPY = 0;
constexpr std::uint32_t GR_MODE_OR = 1;
constexpr std::uint32_t GR_MODE_XOR = 2;
constexpr std::uint32_t GR_MODE_BIC = 3;
constexpr std::uint32_t GR_MODE_NOT = 4;
constexpr std::uint32_t GR_MODE_INVERT_RECT = 0x2002;   // the mode of GrRectInvert

// ---------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------
constexpr std::uint16_t GR_DEV_FIRST = 4095;     // device id meaning "first device of the list"
constexpr std::uint16_t GR_DEV_ID_BASE = 0x7000; // automatic ids start here
constexpr std::uint16_t GR_DEV_MARK = 3301;
constexpr int GR_DEV_NAME_SIZE = 256;

// Device flags.
constexpr std::uint32_t GR_DEVF_EXIT_HOOK = 0x10;     // call the device exit hook on disposal ("WINDOW" in traces)
constexpr std::uint32_t GR_DEVF_ID = 0x40;            // the caller chose the id
constexpr std::uint32_t GR_DEVF_GDI = 0x4000;         // window device drawn through platform/gdi
constexpr std::uint32_t GR_DEVF_OPEN = 0x8000;        // always set
constexpr std::uint32_t GR_DEVF_CALLER_BITS = 0x20000; // the caller supplies (and owns) the bitmap memory

// Colour types of GrDevCreate.
constexpr std::uint16_t GR_COLOR_TRUE = 0;   // colour count 0x7FFF
constexpr std::uint16_t GR_COLOR_MONO = 1;   // colour count 2
constexpr std::uint16_t GR_COLOR_PAL8 = 8;   // colour count 256, 8 bits per pixel

constexpr std::int16_t GR_DEV_RESOLUTION = 328;

struct TYgrPort;
struct TYgrDevBlk;
struct TYgrDevBlkNative;

// Device functions.
//   pixel:  (port, point in bitmap coordinates, RGB 0xRRGGBB out)
//   fill:   (port, rectangle in bitmap coordinates, transfer mode, pattern)
//   copy:   (port or null, source, destination, source rectangle, destination
//            rectangle, transfer mode, clip rectangle in destination
//            coordinates or null for the port's clip)
//   open / close: (device) create and release a window surface.
using GrPixelFunc = KelErr (*)(TYgrPort* port, TYgrPoint point, std::uint32_t* rgb);
using GrPatFillFunc = KelErr (*)(TYgrPort* port, const TYgrRect* rect, std::uint32_t mode, const std::uint8_t* pattern);
using GrCopyBitsFunc = KelErr (*)(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                                  const TYgrRect* dstRect, std::uint32_t mode, const TYgrRect* clip);
using GrDevOpenFunc = KelErr (*)(TYgrDevBlk* dev);

struct TYgrDevBlk {
    TYgrDevBlk* next;              // process-wide device list, newest first
    std::uint16_t id;
    std::uint16_t mark;            // GR_DEV_MARK
    std::uint32_t reserved;        // 0
    TYgrBitMap bitmap;             // copied out whole by GrDevInfoGet
    std::uint32_t flags;
    std::int16_t hRes;
    std::int16_t vRes;
    std::uint16_t colorCount;      // 0x7FFF, 2 or 256
    char name[GR_DEV_NAME_SIZE];
    GrPixelFunc getPixel;
    GrPatFillFunc patFill;
    GrCopyBitsFunc copyBits;
    TYgrDevBlkNative* native;      // window surface objects (zeroed for memory devices)
    GrDevOpenFunc open;            // null except for window devices
    GrDevOpenFunc close;
    bool bitsOwned;                // the device allocated bitmap.baseAddr and frees it
};

// Device exit hook: called by GrDevExit for devices with GR_DEVF_EXIT_HOOK.
using GrDevExitHookFunc = void (*)(TYgrDevBlk* dev);
extern GrDevExitHookFunc GrDevExitHook;

// ---------------------------------------------------------------------------
// Text parameters and ports
// ---------------------------------------------------------------------------

// The port's txParam: twelve 16-bit words. Defaults, word by word:
// 12, 0x500C, 0, 0, 1, 0, 1, 1, 0, 1, 0x4000, 1.
struct GrTextInfo {
    std::int16_t txHeight;       // character height in dots
    std::uint16_t txFont;        // font id
    std::int16_t charExtra;      // added after every character
    std::int16_t spExtra;        // added after a blank
    std::int16_t txOffset;       // extra advance after each character
    std::uint8_t txStyle;        // bit 0 bold
    std::uint8_t txPitch;        // fixed advance of a character cell in dots (0: each glyph's own)
    std::int16_t txWidthX;       // character width factor (sx)
    std::int16_t txWidthY;       // character height factor (sy)
    std::int16_t txLeading;
    std::int16_t txWord9;        // meaning defined by the text functions
    std::uint16_t txFlags;       // text flags (0x200 mirrored right-to-left line, ...)
    std::int16_t txWord11;       // meaning defined by the text functions
};
static_assert(sizeof(GrTextInfo) == 24, "twelve 16-bit words");
using TYgrTextInfo = GrTextInfo;

// Text flags used here.
constexpr std::uint16_t GR_TXF_MIRROR = 0x200;

// Change flags of a port.
constexpr std::uint32_t GR_CHG_FONT = 0x04;     // the font must be resolved again
constexpr std::uint32_t GR_CHG_TXPARAM = 0x10;  // text parameters changed
constexpr std::uint32_t GR_CHG_INIT = 0x18;     // set by GrPortInit

// The pen state (saved and restored whole).
struct TYgrPenInfo {
    TYgrPoint pnLoc;
    TYgrPoint pnSize;              // width, height
    std::uint32_t pnMode;          // transfer mode
    const std::uint8_t* pnPat;     // 16 x 16 pattern
};

// The loaded font of a port, filled by the text functions when they resolve
// the font (ascent, descent, the font's height, cell width, bold offset and the
// font handle that gives glyph access).
struct TYgrFontInfo {
    std::int16_t ascent;
    std::int16_t descent;
    std::int16_t height;
    std::int16_t cellWidth;
    std::int16_t boldOffset;
    std::int16_t markOffsetH;      // horizontal offset of combining marks
    std::int16_t markOffsetV;      // vertical offset of combining marks
    std::uint16_t fontNumber;
    std::uint8_t loaded;           // 1 when a font is loaded
    void* font;                    // the font manager's handle
    std::uint32_t fontGeneration;  // font-table generation the font was looked up at
    // The font's decoded glyphs of the codes below 256 (text output's table,
    // kept with the font's record; null: every lookup goes to the font manager).
    const void* glyphs;
};

constexpr int GR_FONT_NAME_SIZE = 257;   // up to 256 bytes and the terminator

struct TYgrPort {
    TYgrDevBlk* device;
    std::uint16_t status;          // GR_ERR_PORT_INIT after GrPortInit; GrPortStateReset sets it
    TYgrBitMap portBits;           // bounds.left/top: origin of port coordinates in the bitmap
    TYgrRect portRect;
    TYgrRect clipRect;
    TYgrRect visRect;              // portBits.bounds intersected with portRect
    TYgrPenInfo pnInfo;
    std::uint16_t fgColor;         // palette index
    std::uint16_t bkColor;         // palette index
    std::uint16_t colorWord3;      // 0
    const std::uint8_t* bkPat;
    const std::uint8_t* fillPat;
    // Text information block.
    char txFontName[GR_FONT_NAME_SIZE];  // empty: the font is selected by txParam.txFont
    TYgrFontInfo txFontInfo;
    GrTextInfo txParam;
    std::uint16_t txZoom;          // zoom (transfer) mode of glyph copies
    std::uint32_t txPrevChr;       // the previous character drawn
    std::uint16_t txDir;           // 0..3 quarter turns clockwise
    std::uint32_t changeFlags;     // GR_CHG_*
    std::uint32_t fgColorI;        // foreground as 0xRRGGBB
    std::uint32_t bkColorI;        // background as 0xRRGGBB
    int depth;                     // drawing depth (layout fields)
};

// ---------------------------------------------------------------------------
// Manager, lock and traces
// ---------------------------------------------------------------------------
KelErr GrInit();
KelErr GrExit();
bool GrStarted();

KelErr GrLockCreate();
KelErr GrLockDelete();
KelErr GrLockStart();
KelErr GrLockEnd();

// Trace switches (--kel-gr-trace-*); the info switch prints calls on standard output.
extern int g_GrTraceInit;
extern int g_GrTraceChr;
extern int g_GrTraceVector;
extern int g_GrTraceBidi;
extern int g_GrTraceMapper;
extern int g_GrTraceFont;
extern int g_GrTraceSave;
extern int g_GrTraceRect;
extern int g_GrTracePaint;
extern int g_GrTraceMem;
extern int g_GrTraceInfo;
extern int g_GrTraceTime;

// ---------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------
// Creates a device; *id is the caller's id with GR_DEVF_ID, else set to the
// lowest free id from 0x7000. bitmap: caller memory (row bytes as GrRowBytes
// gives; with GR_DEVF_CALLER_BITS the device never frees it).
KelErr GrDevCreate(std::int16_t width, std::int16_t height, std::uint16_t colorType, std::uint32_t flags,
                   const char* name, std::uint8_t* bitmap, std::uint16_t* id);
KelErr GrDevCreateSimple(std::int16_t width, std::int16_t height, std::uint16_t colorType, std::uint32_t flags,
                         const char* name, std::uint16_t* id);
TYgrDevBlk* GrDevGet(std::uint16_t id);
TYgrDevBlk* GrDevFind(std::uint16_t id);                       // the same as GrDevGet
TYgrDevBlk* GrDevFind(TYgrDevBlk* head, std::uint16_t id);     // walks a list
KelErr GrDevInfoGet(std::uint16_t id, TYgrBitMap* out);
KelErr GrDevDispose(std::uint16_t id);
KelErr GrDevExit(TYgrDevBlk* dev);
KelErr GrBspAlloc(TYgrDevBlk* dev, std::uint8_t* bitmap);
// Row bytes of a bitmap: width x 4 for 32 bits, width for 8, 1 bit: whole 32-bit words.
std::int16_t GrRowBytes(std::int16_t width, int bitsPixel);
// Removes a record from a singly linked list whose records begin with the next link.
void GrListUnlink(void** head, void* record);

// ---------------------------------------------------------------------------
// Rectangles
// ---------------------------------------------------------------------------
KelErr GrRectSet(TYgrRect* rect, std::int16_t left, std::int16_t top, std::int16_t right, std::int16_t bottom);
KelErr GrRectSetSize(TYgrRect* rect, std::int16_t left, std::int16_t top, std::int16_t width, std::int16_t height);
KelErr GrRectCopy(const TYgrRect* src, TYgrRect* dst);
KelErr GrRectInset(TYgrRect* rect, std::int16_t dx, std::int16_t dy);
KelErr GrRectSize(const TYgrRect* rect, std::int16_t* width, std::int16_t* height);
// The rectangle a text of width w and height h covers at (x, y) in direction 0..3.
KelErr GrRectFromPos(TYgrRect* rect, std::int16_t dir, std::int16_t x, std::int16_t y, std::int16_t w, std::int16_t h);
KelErr GrRectRotSet(TYgrRect* rect, std::int16_t dir, std::int16_t x, std::int16_t y, std::int16_t w, std::int16_t h);
int GrRectEmpty(const TYgrRect* rect);
KelErr GrRectInside(const TYgrRect* a, const TYgrRect* b);
KelErr GrRectSect(const TYgrRect* a, const TYgrRect* b, TYgrRect* out);
KelErr GrRectIntersect(const TYgrRect* a, const TYgrRect* b, TYgrRect* out);
KelErr GrRectSect3(TYgrRect* out, const TYgrRect* a, const TYgrRect* b, const TYgrRect* c);
KelErr GrRectIntersect3(TYgrRect* out, const TYgrRect* a, const TYgrRect* b, const TYgrRect* c);
KelErr GrRectToBits(const TYgrPort* port, TYgrRect* out, const TYgrRect* rect);
KelErr GrRectPrint(const char* label, const TYgrRect* rect);

// ---------------------------------------------------------------------------
// Rectangle drawing (rect null = the port's portRect)
// ---------------------------------------------------------------------------
KelErr GrRectPaint(TYgrPort* port, const TYgrRect* rect);
KelErr GrRectPaintMode(TYgrPort* port, const TYgrRect* rect, std::uint32_t mode);
KelErr GrRectSolid(TYgrPort* port, const TYgrRect* rect, int flag);
KelErr GrRectClear(TYgrPort* port, const TYgrRect* rect);
KelErr GrRectInvert(TYgrPort* port, const TYgrRect* rect);
KelErr GrRectFill(TYgrPort* port, const TYgrRect* rect, int pattern);
KelErr GrRectFrame(TYgrPort* port, const TYgrRect* rect);
// kind != 0 draws the whole rectangle; 0 a frame of pen-size bands.
KelErr GrRectDrawFrame(TYgrPort* port, const TYgrRect* rect, int kind);
KelErr GrRectDraw(TYgrPort* port, const TYgrRect* rect, std::uint32_t mode, const std::uint8_t* pattern);
KelErr GrRectFrameDouble(TYgrPort* port, const TYgrRect* rect);
KelErr GrRectShadow(TYgrPort* port, const TYgrRect* rect, int corner, std::int16_t width);
KelErr GrRectDim(TYgrPort* port, const TYgrRect* rect);
KelErr GrRectPatPaint(TYgrPort* port, const TYgrRect* rect, int pattern);

// Clip rectangle.
KelErr GrRectClip(const TYgrPort* port, const TYgrRect* rect, TYgrRect* out);
KelErr GrClipRectGet(const TYgrPort* port, TYgrRect* out);
KelErr GrClipRectSet(TYgrPort* port, const TYgrRect* rect);
void GrClipRectReset(TYgrPort* port);

// ---------------------------------------------------------------------------
// Text parameters
// ---------------------------------------------------------------------------
KelErr GrTextInfoDefault(GrTextInfo* info);
// On the record, or (record null) on the port's own txParam, which is marked changed.
KelErr GrTextInfoDefault(TYgrPort* port, GrTextInfo* info);
KelErr GrTextInfoDefaultPort(TYgrPort* port, GrTextInfo* info);
KelErr GrTextInfoGet(const TYgrPort* port, GrTextInfo* out);
KelErr GrTextInfoPut(TYgrPort* port, const GrTextInfo* info);
KelErr GrTextFlagsSet(TYgrPort* port, std::uint16_t flags);
KelErr GrTextChangedSet(TYgrPort* port);

// ---------------------------------------------------------------------------
// Ports, colours, patterns, pen
// ---------------------------------------------------------------------------
KelErr GrPortInit(TYgrDevBlk* dev, TYgrPort* port);
KelErr GrPortMove(TYgrPort* port, std::int16_t x, std::int16_t y);
KelErr GrPortSize(TYgrPort* port, std::int16_t width, std::int16_t height);
KelErr GrVisRectSet(TYgrPort* port, const TYgrRect* rect);
KelErr GrPortStateReset(TYgrPort* port, std::uint16_t value);
// The window device's clip region (nothing for other devices).
KelErr GrDibClipSet(TYgrPort* port, const TYgrRect* rect);
KelErr GrGdiClipSet(TYgrPort* port, const TYgrRect* rect);

// The palette: index i -> red L8[i >> 5], green L8[(i >> 2) & 7], blue L4[i & 3].
std::uint32_t GrPalRgb(unsigned index);
KelErr GrPalRgbGet(unsigned index, std::uint32_t* out);
KelErr GrFgColorPalSet(TYgrPort* port, unsigned index);
KelErr GrBkColorPalSet(TYgrPort* port, unsigned index);
KelErr GrBkColorSet(TYgrPort* port, unsigned index);

// The ten built-in patterns.
const std::uint8_t* GrPattern(int index);
KelErr GrPenPatSet(TYgrPort* port, int index);
KelErr GrFillPatSet(TYgrPort* port, int index);
KelErr GrFillPattSet(TYgrPort* port, int index);
KelErr GrBkPatSet(TYgrPort* port, int index);
KelErr GrBkPattSet(TYgrPort* port, int index);

KelErr GrPenNormal(TYgrPort* port);
KelErr GrPenSize(TYgrPort* port, std::int16_t width, std::int16_t height);
KelErr GrPenModeSet(TYgrPort* port, std::uint32_t mode);
KelErr GrMoveTo(TYgrPort* port, std::int16_t x, std::int16_t y);
KelErr GrPenStateGet(const TYgrPort* port, TYgrPenInfo* out);
KelErr GrPenStateSet(TYgrPort* port, const TYgrPenInfo* in);
KelErr GrPenInfoGet(const TYgrPort* port, TYgrPenInfo* out);
KelErr GrPenInfoPut(TYgrPort* port, const TYgrPenInfo* in);

// Moves the point (the pen location when null) along / across the writing direction.
KelErr GrTextMoveH(TYgrPort* port, TYgrPoint* point, std::int16_t distance);
KelErr GrTextMoveV(TYgrPort* port, TYgrPoint* point, std::int16_t distance);

// Turns the rows band.top .. min(band.bottom, limit) of the port's columns by half a turn in place.
void GrBspRotate(TYgrPort* port, const TYgrRect* band, std::int16_t limit);

// ---------------------------------------------------------------------------
// Device functions (1-bit, 8-bit, window)
// ---------------------------------------------------------------------------
KelErr GrGetPixel1(TYgrPort* port, TYgrPoint point, std::uint32_t* rgb);
KelErr GrPatFill1(TYgrPort* port, const TYgrRect* rect, std::uint32_t mode, const std::uint8_t* pattern);
KelErr GrCopyBits1(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                   const TYgrRect* dstRect, std::uint32_t mode, const TYgrRect* clip);
// The eight copy routines: index 2 x direction + scaled.
KelErr GrCopyBits1R0(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                     const TYgrRect* dstRect, std::uint32_t mode, const TYgrRect* clip);
KelErr GrCopyBits1R0S(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                      const TYgrRect* dstRect, std::uint32_t mode, const TYgrRect* clip);
KelErr GrCopyBits1R90(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                      const TYgrRect* dstRect, std::uint32_t mode, const TYgrRect* clip);
KelErr GrCopyBits1R90S(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                       const TYgrRect* dstRect, std::uint32_t mode, const TYgrRect* clip);
KelErr GrCopyBits1R180(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                       const TYgrRect* dstRect, std::uint32_t mode, const TYgrRect* clip);
KelErr GrCopyBits1R180S(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                        const TYgrRect* dstRect, std::uint32_t mode, const TYgrRect* clip);
KelErr GrCopyBits1R270(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                       const TYgrRect* dstRect, std::uint32_t mode, const TYgrRect* clip);
KelErr GrCopyBits1R270S(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                        const TYgrRect* dstRect, std::uint32_t mode, const TYgrRect* clip);
// Mask of pixel x within a 16-bit pattern row.
constexpr std::uint16_t GrBitMask16(int x) { return static_cast<std::uint16_t>(0x8000u >> (x & 15)); }

KelErr GrGetPixel8(TYgrPort* port, TYgrPoint point, std::uint32_t* rgb);
KelErr GrPatFill8(TYgrPort* port, const TYgrRect* rect, std::uint32_t mode, const std::uint8_t* pattern);
KelErr GrCopyBits8(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                   const TYgrRect* dstRect, std::uint32_t mode, const TYgrRect* clip);

KelErr GrDibOpen(TYgrDevBlk* dev);
KelErr GrDibClose(TYgrDevBlk* dev);
KelErr GrDibPatFill(TYgrPort* port, const TYgrRect* rect, std::uint32_t mode, const std::uint8_t* pattern);
KelErr GrDibCopyBits(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                     const TYgrRect* dstRect, std::uint32_t mode, const TYgrRect* clip);

// Scaled copy of a 1-bit bitmap into the port through the device's copy function.
KelErr GrBitsCopyZ(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                   const TYgrRect* dstRect, std::uint32_t zoomMode, std::uint32_t flags);
// A whole bitmap into a rectangle with the port's pen mode.
KelErr GrBitsCopyZ1(TYgrPort* port, const TYgrBitMap* bitmap, const TYgrRect* rect);
KelErr GrBitsCopyZ(TYgrPort* port, const TYgrBitMap* bitmap, const TYgrRect* rect);

// ---------------------------------------------------------------------------
// Arithmetic and timing
// ---------------------------------------------------------------------------
std::int16_t GrMulDiv(std::int16_t value, std::int16_t mul, std::int16_t div);
std::uint64_t GrTimeNs();
void GrTimeStart(std::uint64_t* timer);
void GrTimeStop(std::uint64_t* timer);
// Formats into out (at least 32 bytes): "%3lluns ", "%3lluus ", "%3llums " or "%10llus ".
void GrTimeFormat(std::uint64_t ns, char* out, std::size_t size);
void GrTimePrint(const char* label, std::uint64_t ns);
void GrTimeTrace(const char* label, std::uint64_t ns);
