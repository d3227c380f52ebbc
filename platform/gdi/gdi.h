// An in-memory stand-in for the window device surface: device contexts,
// screen-compatible and 1-bit device-independent bitmaps, solid brushes,
// rectangular clip regions, solid fills and (stretched) bit block transfers.
//
// Colours are COLORREF values (red in the low byte: R | G << 8 | B << 16).
// Screen-compatible bitmaps hold 32 bits per pixel; DIB sections hold 1 bit per
// pixel, top-down or bottom-up, with a colour table. Tests can inject failures
// of each kind of creation and read pixels back.
#pragma once

#include <cstdint>

struct GdiDc;
struct GdiObject;

using GdiColorRef = std::uint32_t;

constexpr GdiColorRef GdiRgb(unsigned r, unsigned g, unsigned b) {
    return (r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16);
}

struct GdiRgbQuad {
    std::uint8_t blue;
    std::uint8_t green;
    std::uint8_t red;
    std::uint8_t reserved;
};

// Header and colour table of a DIB section (BITMAPINFO).
struct GdiBitmapInfo {
    std::uint32_t headerSize;   // 40
    std::int32_t width;
    std::int32_t height;        // negative: top-down rows
    std::uint16_t planes;       // 1
    std::uint16_t bitCount;     // 1, 8, 16 or 32
    std::uint32_t compression;  // 0 (BI_RGB)
    std::uint32_t sizeImage;
    GdiRgbQuad colors[256];
};

// Raster operations.
constexpr std::uint32_t GDI_SRCCOPY = 0x00CC0020;
constexpr std::uint32_t GDI_PSDPXAX = 0x00B8074A;   // set source pixels paint the brush, clear ones keep the destination
constexpr int GDI_BITSPIXEL = 12;
constexpr int GDI_HALFTONE = 4;
constexpr int GDI_COLORONCOLOR = 3;

// What a test can make fail.
enum class GdiFail { CompatibleDc, CompatibleBitmap, DibSection, Brush, Region };

GdiDc* GdiScreenDcGet();
void GdiScreenDcRelease(GdiDc* dc);
// Bits per pixel of the screen (32 unless a test sets another value).
void GdiScreenDepthSet(int bits);

GdiDc* GdiCreateCompatibleDc(GdiDc* reference);
bool GdiDeleteDc(GdiDc* dc);
int GdiGetDeviceCaps(GdiDc* dc, int index);

// A screen-compatible bitmap (32 bits per pixel, cleared to black).
GdiObject* GdiCreateCompatibleBitmap(GdiDc* reference, int width, int height);
// A DIB section of 1, 8, 16 or 32 bits per pixel; *bits receives its pixel memory.
GdiObject* GdiCreateDibSection(GdiDc* reference, const GdiBitmapInfo* info, void** bits);
GdiObject* GdiCreateSolidBrush(GdiColorRef color);
GdiObject* GdiCreateRectRgn(int left, int top, int right, int bottom);
bool GdiDeleteObject(GdiObject* object);

// Selects a bitmap or brush; returns the object of that kind it replaced (the
// context's stock object the first time), or null on failure.
GdiObject* GdiSelectObject(GdiDc* dc, GdiObject* object);
// Selects a copy of the region as clip (null: no clip).
int GdiSelectClipRgn(GdiDc* dc, GdiObject* region);

bool GdiFillRect(GdiDc* dc, int left, int top, int right, int bottom, GdiObject* brush);
bool GdiBitBlt(GdiDc* dst, int x, int y, int width, int height, GdiDc* src, int sx, int sy, std::uint32_t rop);
bool GdiStretchBlt(GdiDc* dst, int x, int y, int width, int height, GdiDc* src, int sx, int sy, int sw, int sh,
                   std::uint32_t rop);
int GdiSetStretchBltMode(GdiDc* dc, int mode);
// Sets entries of the colour table of the DIB selected into the context; the count set.
unsigned GdiSetDibColorTable(GdiDc* dc, unsigned start, unsigned count, const GdiRgbQuad* colors);

// Inspection: the colour of a pixel of the bitmap selected into the context
// (0xFFFFFFFF outside it or without a bitmap).
GdiColorRef GdiPixelGet(GdiDc* dc, int x, int y);
// Size and depth of a bitmap object; false for other objects.
bool GdiBitmapGet(GdiObject* bitmap, int* width, int* height, int* bitsPixel);
// The bitmap selected into a context (null for the stock bitmap).
GdiObject* GdiCurrentBitmap(GdiDc* dc);

// Failure injection: the next `after` creations of that kind succeed, the one after fails (once).
void GdiFailSet(GdiFail what, int after);
void GdiFailClear();
// Live contexts and objects (for leak checks in tests).
int GdiLiveCount();
