// Shared helpers of the GR module's sources (not for callers outside kel/gr).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "kel/gr/gr.h"
#include "kel/trace/trace.h"
#include "platform/gdi/gdi.h"

namespace grport {
// GrTextMoveH of the pen or point p without its trace line (text output
// checks the trace once for a whole text call).
void TextMoveHUntraced(const TYgrPort* port, TYgrPoint* p, std::int16_t distance);
}  // namespace grport

// Trace lines of the GR manager.
#define GR_TRACE(level, ...) TraceOut(KEL_MGR_GR, (level), __FILE__, __LINE__, __VA_ARGS__)
// Calls printed on standard output with the info switch.
#define GR_INFO(...)                                 \
    do {                                             \
        if (g_GrTraceInfo > 0) std::printf(__VA_ARGS__); \
    } while (0)

// Zeroed memory for GR records and bitmaps from Kel pool 1, recorded with the
// caller's source position; what names the block in traces. GrMemFree gives
// such a block back (null is ignored) and returns the pool's result.
KelErr GrMemCalloc(std::size_t size, const char* what, void** out, const char* file = __builtin_FILE(),
                   int line = __builtin_LINE());
KelErr GrMemFree(void* ptr, const char* what, const char* file = __builtin_FILE(), int line = __builtin_LINE());

// The head of the device list (read under the GR lock).
TYgrDevBlk* GrDevListHead();

// Rectangle helpers.
inline bool GrRectIsEmpty(const TYgrRect& r) { return r.left >= r.right || r.top >= r.bottom; }
inline TYgrRect GrRectAnd(const TYgrRect& a, const TYgrRect& b) {
    TYgrRect r;
    r.left = a.left > b.left ? a.left : b.left;
    r.top = a.top > b.top ? a.top : b.top;
    r.right = a.right < b.right ? a.right : b.right;
    r.bottom = a.bottom < b.bottom ? a.bottom : b.bottom;
    return r;
}
// The extent of a bitmap in its own memory coordinates: (0, 0)-(width, height).
inline TYgrRect GrBitsExtent(const TYgrBitMap& bm) {
    return TYgrRect{0, 0, static_cast<std::int16_t>(bm.bounds.right - bm.bounds.left),
                    static_cast<std::int16_t>(bm.bounds.bottom - bm.bounds.top)};
}

// Nearest-neighbour mapping of one axis (source length ls, destination length
// ld) with integer error terms: for each destination index the run
// [first, last] of source indices read for it.
struct GrAxisRun {
    int first;
    int last;
};
void GrAxisMap(int ls, int ld, std::vector<GrAxisRun>& out);

// The vector code of the shifted one-to-one 1-bit copies, chosen at run time:
// -1 the best the processor offers; else at most 0 the portable code (SSE2
// words), 1 AVX2, 2 AVX-512BW, 3 AVX-512VBMI as well. Returns the previous setting;
// tests run every level.
int GrCopyBits1SimdSet(int level);
// The vector code that shifted copies take now, 0 to 3 as above: the level
// set, as far as the processor has it (a level it lacks takes the best below).
int GrCopyBits1SimdPath();
// The rows that take a shifted copy, unaliased, whose rows span span
// destination bytes, on vector code path (0 to 3): the AVX2 or the
// AVX-512VBMI rows straight from the clip, or the plan's rows (portable, or
// AVX-512BW for rows of more than 64 bytes on path 2).
enum class GrShiftedRows { kPlan, kAvx2, kVbmi };
GrShiftedRows GrCopyBits1DirectRows(int path, int span);

// Native part of a window device: the screen-compatible surface in the first
// context and the 1-bit DIB section (source of every bit copy) in the second.
struct TYgrDevBlkNative {
    std::uint32_t reserved;
    GdiObject* bitmap;
    GdiObject* oldBitmap;
    GdiDc* dc1;
    GdiObject* dib;
    GdiObject* oldDib;
    GdiDc* dc2;
    std::uint8_t* dibBits;
    std::int16_t dibRowBytes;
};

// 0xRRGGBB as a GDI colour (red in the low byte).
inline GdiColorRef GrRgbToColorRef(std::uint32_t rgb) {
    return ((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16);
}
