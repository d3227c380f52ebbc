// Big-endian reads and writes of font data, and the checked layout of a font.
// Internal to the font module.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/font/font.h"

namespace kelfont {

inline std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::int16_t Be16s(const std::uint8_t* p) { return static_cast<std::int16_t>(Be16(p)); }
inline std::uint32_t Be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline void Put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void Put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Header field offsets.
constexpr int kHdrFontNo = 16, kHdrFlags = 18, kHdrLow = 20, kHdrHigh = 22, kHdrAscent = 24, kHdrDescent = 26,
              kHdrHeight = 28, kHdrMaxWidth = 30, kHdrMark = 32, kHdrCheck = 36, kHdrVersion = 40,
              kHdrAscentLine = 42, kHdrBold = 44, kHdrRes4 = 46;

// The sections of a font whose every offset, count and glyph has been checked
// against its size.
struct Layout {
    const std::uint8_t* dir = nullptr;
    const std::uint8_t* index = nullptr;
    std::uint32_t indexSize = 0;
    const std::uint8_t* glyphs = nullptr;
    std::uint32_t glyphsSize = 0;
    const std::uint8_t* misc = nullptr;
};

// Checks FMT1 data of size bytes. 0, FONT_ERR_PARAM (wrong mark) or
// FONT_ERR_INVALID (anything out of place or out of range).
KelErr LayoutParse(const std::uint8_t* data, std::uint32_t size, Layout* out);

// Finds the glyph offset of code in a checked index; false when there is none.
// traced false keeps the search out of the cluster trace.
bool IndexLookup(const std::uint8_t* index, std::uint32_t indexSize, bool cluster, std::uint32_t code,
                 std::uint32_t* offset, bool traced = true);

// Effective ascent line of a header.
std::uint16_t AscentLineOf(std::uint16_t stored, std::uint16_t fontNo, std::uint16_t ascent);

// Copies a fixed-size text field into a terminated buffer of n + 1 bytes.
void FieldCopy(char* out, const std::uint8_t* field, int n);

// The font lock (install, remove, glyph cache): a Kel semaphore of count 1.
// LockTake waits at most 100 ticks (1 s); false when the lock was not had,
// which is traced and written to the error log. LockRelease only after a
// LockTake that returned true.
bool LockTake(const char* function);
void LockRelease();

// Memory of the font module: blocks of Kel pool 1, recorded with the caller's
// source position. MemTake gives null when the pool has no room; zeroed
// clears the block. MemGive ignores null. TextCopy duplicates a text.
void* MemTake(std::size_t size, bool zeroed, const char* file = __builtin_FILE(), int line = __builtin_LINE());
void MemGive(void* block, const char* file = __builtin_FILE(), int line = __builtin_LINE());
char* TextCopy(const char* text, const char* file = __builtin_FILE(), int line = __builtin_LINE());
// Zeroed records (handles, glyph records, face contexts) of Kel pool 1, 16-byte
// aligned as their pointer fields need (blocks of a managed pool are only
// 4-byte aligned). RecordGive takes only what RecordTake gave; null is ignored.
void* RecordTake(std::size_t size, const char* file = __builtin_FILE(), int line = __builtin_LINE());
void RecordGive(void* record, const char* file = __builtin_FILE(), int line = __builtin_LINE());

// The table entry of a slot (its data is null when the slot is free).
const TYfontEntry* EntryAt(int slot);
// Asks the font provider (FontProviderSet) for a font that is not installed;
// true when it answered 0. Not called again from within the provider.
bool ProvideFont(std::uint16_t number, const char* name);

// Trace dumps (font_trace.cpp): the fields of a handle with its MISC
// attributes, a glyph record with its bitmap ('*' set, '.' clear, under a row
// of column digits), a bitmap alone, and a rectangle list with its picture.
void TraceHandle(TYfontBlk* handle, const char* what);
void TraceGlyph(const TYfontChr* glyph);
void TraceBitmap(std::uint16_t width, std::uint16_t rows, std::uint16_t pitch, const std::uint8_t* bits);
void TraceRectangles(std::uint16_t width, std::uint16_t rows, const std::uint16_t (*rects)[4], int used);
// Moves the glyph cache's generation on (FontGlyphCacheGenerationGet).
void GlyphCacheGenerationBump();
// Trace switches of the module.
struct TraceSwitches {
    int level, info, cluster, vector, install, font, chr, convert, mem;
};
extern TraceSwitches g_fontTrace;

}  // namespace kelfont
