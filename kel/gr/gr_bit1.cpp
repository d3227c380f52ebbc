// The 1-bit renderer: pixel read, pattern fill and the eight bit-copy
// routines (0, 90, 180 and 270 degrees, one to one and scaled).
//
// Every copy is clipped to the clip rectangle, to the destination bitmap and
// to the source: a destination pixel is written only when the source pixel it
// takes lies inside the source rectangle and the source bitmap. Each routine
// keeps a loop for a destination wholly inside the clip and one that skips
// clipped positions; both give the same pixels.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include <immintrin.h>

#include "kel/gr/gr_internal.h"

namespace grbit1 {

inline std::uint8_t* RowPtr(const TYgrBitMap& bm, int row) {
    return bm.baseAddr + static_cast<std::ptrdiff_t>(row) * bm.rowBytes;
}

inline bool BitGet(const std::uint8_t* row, int col) { return (row[col >> 3] & (0x80u >> (col & 7))) != 0; }

// Leading-edge mask of a byte: bits from column (c & 7) on; trailing: bits before (c & 7).
constexpr std::uint8_t MaskFrom(int bit) { return static_cast<std::uint8_t>(0xFFu >> bit); }
constexpr std::uint8_t MaskTo(int bit) { return static_cast<std::uint8_t>(~(0xFFu >> bit)); }

// The clip of a copy in destination coordinates: the given clip, else the
// port's clip, else none; always limited to the destination bitmap.
TYgrRect CopyClip(const TYgrPort* port, const TYgrBitMap* dst, const TYgrRect* clip) {
    TYgrRect c = GR_RECT_UNLIMITED;
    if (clip != nullptr) {
        c = *clip;
    } else if (port != nullptr) {
        if (GrClipRectGet(port, &c) != KEL_OK) return TYgrRect{0, 0, 0, 0};
    }
    return GrRectAnd(c, dst->bounds);
}

// ---- shifted row copies ----
// A one-to-one copy whose source and destination bit offsets differ in their
// low three bits: destination byte k takes (s[q] << r) | (s[q + 1] >> (8 - r))
// of the source bytes q = k + (byte offset), with the same r (1..7) for every
// byte of every row. Within a 64-bit (or vector) word the bytes lie in memory
// order, so a word shift moves each byte's bits and a mask keeps the bits of
// the byte they belong to: per word two unaligned loads (the bytes at q and at
// q + 1), two shifts, the masks, an OR and a store. The row's first and last
// destination bytes are merged through their edge masks.
struct ShiftPlan {
    int srcByte;        // source byte q of the first full destination byte
    int dstByte;        // the first full destination byte
    int full;           // full destination bytes per row (at least 1)
    int r;
    std::uint8_t firstMask, lastMask;
    bool firstHasHigh;  // the first edge byte reads the source byte before srcByte
    bool lastHasLow;    // the last edge byte reads the source byte after its own
    bool overlapTail;   // the last word may overlap its predecessor (no aliasing)
    bool replace;
    // The first row's byte before its run (the last row's byte after it) may
    // lie outside the source memory; the vector code reads it only masked.
    // Every other row's neighbour bytes lie in the rows beside it.
    bool guardFirst;
    bool guardLast;
};

inline std::uint64_t HighMask64(int r) { return 0x0101010101010101ull * ((0xFFu << r) & 0xFFu); }

template <bool kReplace, int kR>
inline void FullBytesTail(const std::uint8_t* s, std::uint8_t* d, int k, int count) {
    constexpr std::uint64_t hi = 0x0101010101010101ull * ((0xFFu << kR) & 0xFFu);
    for (; k + 8 <= count; k += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, s + k, 8);
        std::memcpy(&b, s + k + 1, 8);
        std::uint64_t v = ((a << kR) & hi) | ((b >> (8 - kR)) & ~hi);
        if (!kReplace) {
            std::uint64_t cur;
            std::memcpy(&cur, d + k, 8);
            v |= cur;
        }
        std::memcpy(d + k, &v, 8);
    }
    for (; k < count; ++k) {
        const auto v = static_cast<std::uint8_t>((s[k] << kR) | (s[k + 1] >> (8 - kR)));
        d[k] = kReplace ? v : static_cast<std::uint8_t>(d[k] | v);
    }
}

template <bool kReplace>
inline void EdgeBytes(const ShiftPlan& plan, const std::uint8_t* srow, std::uint8_t* drow) {
    const int r = plan.r;
    const std::uint8_t* s = srow + plan.srcByte;
    std::uint8_t* d = drow + plan.dstByte;
    const unsigned before = plan.firstHasHigh ? s[-1] : 0u;
    const auto first = static_cast<std::uint8_t>((before << r) | (s[0] >> (8 - r)));
    const unsigned after = plan.lastHasLow ? s[plan.full + 1] : 0u;
    const auto last = static_cast<std::uint8_t>((s[plan.full] << r) | (after >> (8 - r)));
    const std::uint8_t fm = plan.firstMask, lm = plan.lastMask;
    if (kReplace) {
        d[-1] = static_cast<std::uint8_t>((first & fm) | (d[-1] & ~fm));
        d[plan.full] = static_cast<std::uint8_t>((last & lm) | (d[plan.full] & ~lm));
    } else {
        d[-1] = static_cast<std::uint8_t>(d[-1] | (first & fm));
        d[plan.full] = static_cast<std::uint8_t>(d[plan.full] | (last & lm));
    }
}

// Portable rows: edge bytes, then the full bytes 16 at a time with SSE2 (part
// of every x86-64 processor), else 8; the last 16 overlap the ones before
// when allowed (the operation gives the same bytes when it runs twice). Only
// bytes of the copied run are read. r is a template argument, so that every
// shift is by an immediate.
template <bool kReplace, int kR>
void ShiftedRowsPortable(const ShiftPlan& shared, const std::uint8_t* s, std::ptrdiff_t sStride, std::uint8_t* d,
                         std::ptrdiff_t dStride, int rows) {
    const ShiftPlan plan = shared;  // a local copy: stores through d could alias the fields
    const int count = plan.full;
#if defined(__SSE2__)
    const __m128i hi = _mm_set1_epi64x(static_cast<long long>(HighMask64(kR)));
    auto one = [hi](const std::uint8_t* sp, std::uint8_t* dp) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sp));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sp + 1));
        __m128i v = _mm_or_si128(_mm_and_si128(_mm_slli_epi64(a, kR), hi), _mm_andnot_si128(hi, _mm_srli_epi64(b, 8 - kR)));
        if (!kReplace) v = _mm_or_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(dp)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dp), v);
    };
#endif
    for (int y = 0; y < rows; ++y, s += sStride, d += dStride) {
        EdgeBytes<kReplace>(plan, s, d);
        const std::uint8_t* sp = s + plan.srcByte;
        std::uint8_t* dp = d + plan.dstByte;
        int k = 0;
#if defined(__SSE2__)
        for (; k + 16 <= count; k += 16) one(sp + k, dp + k);
        if (k == count) continue;
        if (plan.overlapTail && count >= 16) {
            one(sp + count - 16, dp + count - 16);
            continue;
        }
#endif
        FullBytesTail<kReplace, kR>(sp, dp, k, count);
    }
}

// ---- AVX-512 rows (chosen at run time), for rows of more than 64 bytes ----
// The destination span of a row (edge bytes included) goes in 64-byte
// vectors; the last one (64 or 16 bytes) ends with the span and overlaps the
// one before (the operation gives the same bytes when it runs twice). The
// destination under the edge bytes is read before any store of the row, and
// merged in registers: never with masked stores, whose masked-off lanes would
// stall the loads of the next row. The AVX-512BW rows read the bytes just
// before and after a row's run: only a guarded row (plan.guardFirst /
// guardLast) loads them masked, as 0 (their bits fall under the edge masks);
// every other row reads them with plain loads. The AVX-512VBMI rows read only
// the bytes of the run (see there).
#define GR_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))
#define GR_AVX512_INLINE __attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline
#define GR_VBMI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi")))
#define GR_VBMI_INLINE __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi"), always_inline)) inline

constexpr int kPickAWhereC = 0xE4;  // ternary logic: C ? A : B, bit by bit
constexpr int kAOrBAndC = 0xF8;     // ternary logic: A | (B & C)
constexpr int kAAndBOrNotB = 0xF3;  // ternary logic: (A & B) | ~B

// What every AVX-512BW row of one copy shares: where the vectors of a span
// lie and the loads of a guarded row.
struct SpanLayout {
    int lastAt;            // offset of the last vector in the span
    int wholeEnd;          // end of the whole vectors between the first and the last
    __mmask64 firstLoad;   // the first vector's source: the byte before the run only when it is copied
    __mmask64 lastLoad;    // the last 64-byte vector's source: the byte after the run likewise
    __mmask16 lastLoad16;  // the same for a 16-byte last vector
};

inline SpanLayout SpanLayoutOf(const ShiftPlan& plan, bool shortTail) {
    const int span = plan.full + 2;
    const int whole = span / 64;
    const int rest = span - 64 * whole;
    const __mmask64 all = ~__mmask64{0};
    SpanLayout k;
    k.lastAt = span - (shortTail ? 16 : 64);
    k.wholeEnd = rest == 0 ? 64 * (whole - 1) : 64 * whole;  // the last vector stands apart
    k.firstLoad = plan.firstHasHigh ? all : all << 1;
    k.lastLoad = plan.lastHasLow ? all : all >> 1;
    k.lastLoad16 = plan.lastHasLow ? __mmask16{0xFFFF} : __mmask16{0x7FFF};
    return k;
}

// ---- AVX-512BW: the shifts by immediates (r a template argument) ----
template <int kR>
GR_AVX512_INLINE __m512i Shifted64(__m512i a, __m512i b, __m512i hi) {
    // The zero-masking forms (all lanes kept) are the same instructions; g++
    // sees no undefined vector behind them.
    constexpr __mmask8 kAll = 0xFF;
    return _mm512_ternarylogic_epi64(_mm512_maskz_slli_epi64(kAll, a, kR), _mm512_maskz_srli_epi64(kAll, b, 8 - kR), hi,
                                     kPickAWhereC);
}

template <int kR>
GR_AVX512_INLINE __m128i Shifted16(__m128i a, __m128i b, __m128i hi) {
    return _mm_ternarylogic_epi64(_mm_slli_epi64(a, kR), _mm_srli_epi64(b, 8 - kR), hi, kPickAWhereC);
}

// The new bits where edges has them set, the destination's elsewhere (copy);
// the destination with the new bits ORed in where edges has them set (or).
template <bool kReplace>
GR_AVX512_INLINE __m512i Merge64(__m512i v, __m512i cur, __m512i edges) {
    return kReplace ? _mm512_ternarylogic_epi64(v, cur, edges, kPickAWhereC)
                    : _mm512_ternarylogic_epi64(cur, v, edges, kAOrBAndC);
}

template <bool kReplace>
GR_AVX512_INLINE __m128i Merge16(__m128i v, __m128i cur, __m128i edges) {
    return kReplace ? _mm_ternarylogic_epi64(v, cur, edges, kPickAWhereC) : _mm_ternarylogic_epi64(cur, v, edges, kAOrBAndC);
}

// Replacing needs the destination only under the first edge byte: a 16-byte
// load serves.
template <bool kReplace>
GR_AVX512_INLINE __m512i FirstDest(const std::uint8_t* dst) {
    return kReplace ? _mm512_zextsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dst)))
                    : _mm512_loadu_si512(dst);
}

// A row's source loads: src + offset; the first vector's a (the byte before
// the run masked in a guarded row) and the last vector's a and b (b's byte
// after the run likewise), for a last vector of 16 or 64 bytes.
inline const void* SourceAt(std::uintptr_t src, int offset) {
    return reinterpret_cast<const void*>(src + static_cast<std::uintptr_t>(offset));
}

template <bool kGuard>
GR_AVX512_INLINE __m512i FirstSource(const SpanLayout& k, std::uintptr_t src) {
    return kGuard ? _mm512_maskz_loadu_epi8(k.firstLoad, SourceAt(src, 0)) : _mm512_loadu_si512(SourceAt(src, 0));
}

template <bool kGuard>
GR_AVX512_INLINE void LastSource(const SpanLayout& k, std::uintptr_t src, __m128i* a, __m128i* b) {
    *a = _mm_loadu_si128(static_cast<const __m128i*>(SourceAt(src, k.lastAt)));
    *b = kGuard ? _mm_maskz_loadu_epi8(k.lastLoad16, SourceAt(src, k.lastAt + 1))
                : _mm_loadu_si128(static_cast<const __m128i*>(SourceAt(src, k.lastAt + 1)));
}

template <bool kGuard>
GR_AVX512_INLINE void LastSource(const SpanLayout& k, std::uintptr_t src, __m512i* a, __m512i* b) {
    *a = _mm512_loadu_si512(SourceAt(src, k.lastAt));
    *b = kGuard ? _mm512_maskz_loadu_epi8(k.lastLoad, SourceAt(src, k.lastAt + 1))
                : _mm512_loadu_si512(SourceAt(src, k.lastAt + 1));
}

struct Avx512Consts {
    __m512i hi, firstEdges, lastEdges;
    __m128i hi16, lastEdges16;
};

template <bool kReplace, int kR, bool kShortTail, bool kGuard>
GR_AVX512_INLINE void Avx512Row(const SpanLayout& k, const Avx512Consts& c, std::uintptr_t src, std::uint8_t* dst) {
    const int lastAt = k.lastAt;
    const __m512i firstOut = Merge64<kReplace>(
        Shifted64<kR>(FirstSource<kGuard>(k, src), _mm512_loadu_si512(SourceAt(src, 1)), c.hi), FirstDest<kReplace>(dst),
        c.firstEdges);
    // The last vector's destination is read before the vectors before it are written.
    __m128i lastOut16 = c.hi16;
    __m512i lastOut = c.hi;
    if (kShortTail) {
        __m128i a, b;
        LastSource<kGuard>(k, src, &a, &b);
        lastOut16 = Merge16<kReplace>(Shifted16<kR>(a, b, c.hi16),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + lastAt)), c.lastEdges16);
    } else {
        __m512i a, b;
        LastSource<kGuard>(k, src, &a, &b);
        lastOut = Merge64<kReplace>(Shifted64<kR>(a, b, c.hi), _mm512_loadu_si512(dst + lastAt), c.lastEdges);
    }
    // The short tail goes first: the bytes of the first vector that it
    // overlaps are written again with the same values.
    if (kShortTail) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + lastAt), lastOut16);
    _mm512_storeu_si512(dst, firstOut);
    if (k.wholeEnd > 64) {
        for (int o = 64; o < k.wholeEnd; o += 64) {
            __m512i v = Shifted64<kR>(_mm512_loadu_si512(SourceAt(src, o)), _mm512_loadu_si512(SourceAt(src, o + 1)), c.hi);
            if (!kReplace) v = _mm512_or_si512(v, _mm512_loadu_si512(dst + o));
            _mm512_storeu_si512(dst + o, v);
        }
    }
    if (!kShortTail) _mm512_storeu_si512(dst + lastAt, lastOut);
}

// Whole vectors from the start of the span; the rest (1 to 64 bytes) in a
// last vector of 16 (kShortTail) or 64 bytes.
template <bool kReplace, int kR, bool kShortTail>
GR_AVX512 void ShiftedRowsAvx512(const ShiftPlan& plan, const std::uint8_t* s, std::ptrdiff_t sStride, std::uint8_t* d,
                                 std::ptrdiff_t dStride, int rows) {
    // Locals: stores through d could alias the plan's fields.
    const SpanLayout k = SpanLayoutOf(plan, kShortTail);
    Avx512Consts c;
    c.hi = _mm512_set1_epi64(static_cast<long long>(HighMask64(kR)));
    c.firstEdges = _mm512_mask_set1_epi8(_mm512_set1_epi8(-1), 1, static_cast<char>(plan.firstMask));
    c.lastEdges = _mm512_mask_set1_epi8(_mm512_set1_epi8(-1), __mmask64{1} << 63, static_cast<char>(plan.lastMask));
    c.hi16 = _mm_set1_epi64x(static_cast<long long>(HighMask64(kR)));
    c.lastEdges16 = _mm_mask_set1_epi8(_mm_set1_epi8(-1), __mmask16{1} << 15, static_cast<char>(plan.lastMask));
    // The first and the last row guarded when the plan says so, the rows
    // between with plain loads; src and dst at the span's start (one byte
    // before the first full byte).
    std::uintptr_t src = reinterpret_cast<std::uintptr_t>(s) + static_cast<std::uintptr_t>(plan.srcByte) - 1;
    std::uint8_t* dst = d + plan.dstByte - 1;
    const auto srcStep = static_cast<std::uintptr_t>(sStride);
    int plain = rows;
    if (plan.guardFirst) {
        Avx512Row<kReplace, kR, kShortTail, true>(k, c, src, dst);
        src += srcStep;
        dst += dStride;
        --plain;
    }
    const bool guardLast = plan.guardLast && plain > 0;
    if (guardLast) --plain;
    for (std::uint8_t* const end = dst + plain * dStride; dst != end; src += srcStep, dst += dStride)
        Avx512Row<kReplace, kR, kShortTail, false>(k, c, src, dst);
    if (guardLast) Avx512Row<kReplace, kR, kShortTail, true>(k, c, src, dst);
}

// ---- AVX2 rows (chosen at run time), for rows of more than 16 bytes ----
// 16-byte vectors in the three-operand (VEX) form. The processors that take
// this path may split each 32-byte operation into two of 16 bytes; then
// 16-byte vectors cost the same per byte and waste less on a row's last
// vector (a 73-byte span is five vectors of 16, against six halves of
// three vectors of 32). Each vector takes the source bytes at q and at q + 1;
// the left part is a 16-bit multiply by 2^r and the right part a 16-bit
// shift, so that the two run on the multiplier and the shifter side by side;
// a mask picks each byte's bits of either. The first vector starts at the
// span's first (edge) byte, the last ends with its last edge byte and may
// overlap the ones before (the operation gives the same bytes when it runs
// twice); both edge bytes are merged in registers with the destination, read
// before any store of the row, through masks that fold the edge mask into
// the byte masks.
// Only bytes of the copied run are read. An edge byte that takes its bits
// from one source byte (no plan.firstHasHigh, no plan.lastHasLow) does not
// load the byte beside the run: its vector is the other load moved by one
// byte, the lane that would hold that byte zero (its bits fall under the
// edge mask). So no row reads outside the source memory, and none needs the
// guarded form.
// What bounds a row on a processor that splits 32-byte operations (measured
// on one): the vector stores and the 16-bit shifts issue on one unit, the
// multiplies (low and high halves alike) on another, and the 36 vector
// operations of a 73-byte row fill all four units; the two loads a vector
// fill the two address units. Moving right parts to high-half multiplies,
// the last 16 bytes to 64-bit integer words, or the edge vectors' byte
// shifts to loads beside the run each traded one limit for another and was
// no faster; so was taking two or three of the middle vectors' right parts
// as high-half multiplies (by 2^(8 + r)) to even out the two units. The
// count of vector operations is what bounds a row: 36 over four units is 9
// cycles, twice what a block copy of the row's bytes takes (one 16-byte
// store a cycle). A timing probe leaving out the middle vectors' masks (9
// operations, wrong bits) ran a tenth faster.
#define GR_AVX2 __attribute__((target("avx2")))
#define GR_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

struct Avx2Consts {
    __m128i hi;    // the bits the left part gives each byte
    __m128i up;    // 2^r in every 16-bit lane
    __m128i down;  // 8 - r, the right part's shift count
    // The first (last) vector: hi and its complement, each limited to the
    // edge mask in lane 0 (lane 15), and the edge masks (all set elsewhere).
    __m128i firstHi, firstLo, firstEdges;
    __m128i lastHi, lastLo, lastEdges;
    int lastAt;  // offset of the last vector in the span
};

// The left and right parts of a vector, from the source bytes at q (a) and q + 1 (b).
GR_AVX2_INLINE __m128i LeftPart(const Avx2Consts& c, __m128i a) { return _mm_mullo_epi16(a, c.up); }
GR_AVX2_INLINE __m128i RightPart(const Avx2Consts& c, __m128i b) { return _mm_srl_epi16(b, c.down); }

GR_AVX2_INLINE __m128i ShiftedVec16(const Avx2Consts& c, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(LeftPart(c, a), c.hi), _mm_andnot_si128(c.hi, RightPart(c, b)));
}

// An edge vector: the new bits where the edge mask has them set, the
// destination's elsewhere (copy); the destination with the new bits ORed in
// (or). hiE and loE are the byte masks limited to the edge mask.
template <bool kReplace>
GR_AVX2_INLINE __m128i EdgeVec16(const Avx2Consts& c, __m128i a, __m128i b, __m128i cur, __m128i hiE, __m128i loE,
                                 __m128i edges) {
    const __m128i v = _mm_or_si128(_mm_and_si128(LeftPart(c, a), hiE), _mm_and_si128(RightPart(c, b), loE));
    return _mm_or_si128(v, kReplace ? _mm_andnot_si128(edges, cur) : cur);
}

inline __m128i LoadVec16(std::uintptr_t src, int offset) {
    return _mm_loadu_si128(static_cast<const __m128i*>(SourceAt(src, offset)));
}

template <bool kReplace>
GR_AVX2_INLINE void WholeVec16(const Avx2Consts& c, std::uintptr_t src, std::uint8_t* dst, int o) {
    __m128i v = ShiftedVec16(c, LoadVec16(src, o), LoadVec16(src, o + 1));
    if (!kReplace) v = _mm_or_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + o)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + o), v);
}

// One row; src and dst at the span's start. kFirstOne: the first edge byte
// takes its bits from one source byte; kLastOne: the last edge byte likewise.
// kWhole: the whole vectors between the edge vectors, 0 to 3 written out
// (no branch within the row), -1 for a loop over any number.
template <bool kReplace, bool kFirstOne, bool kLastOne, int kWhole>
GR_AVX2_INLINE void Avx2Row(const Avx2Consts& c, std::uintptr_t src, std::uint8_t* dst) {
    const int lastAt = c.lastAt;
    const __m128i firstCur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst));
    const __m128i lastCur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + lastAt));
    const __m128i b0 = LoadVec16(src, 1);
    const __m128i a0 = kFirstOne ? _mm_slli_si128(b0, 1) : LoadVec16(src, 0);
    const __m128i aLast = LoadVec16(src, lastAt);
    const __m128i bLast = kLastOne ? _mm_srli_si128(aLast, 1) : LoadVec16(src, lastAt + 1);
    const __m128i firstOut = EdgeVec16<kReplace>(c, a0, b0, firstCur, c.firstHi, c.firstLo, c.firstEdges);
    const __m128i lastOut = EdgeVec16<kReplace>(c, aLast, bLast, lastCur, c.lastHi, c.lastLo, c.lastEdges);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), firstOut);
    if constexpr (kWhole < 0) {
        for (int o = 16; o < lastAt; o += 16) WholeVec16<kReplace>(c, src, dst, o);
    } else {
        if constexpr (kWhole > 0) WholeVec16<kReplace>(c, src, dst, 16);
        if constexpr (kWhole > 1) WholeVec16<kReplace>(c, src, dst, 32);
        if constexpr (kWhole > 2) WholeVec16<kReplace>(c, src, dst, 48);
    }
    // Where the last vector overlaps the ones before, it writes the bytes
    // they wrote again with the same values.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + lastAt), lastOut);
}

// What the rows of one copy share that go straight from the clip to their
// vector code (the AVX2 and the AVX-512VBMI rows), packed to travel in one
// register: the shift r (1 to 7), the bit columns of the first and the last
// edge byte (the destination's first bit & 7 and last bit & 7) and the offset
// of the last vector in the span (span - 16; span - 64 for a last vector of
// 64 bytes).
struct ShiftShape {
    std::uint8_t r;
    std::uint8_t firstBit, lastBit;
    std::int32_t lastAt;
};

// The constants of each shift r (0 unused) and of each edge byte's column,
// ready to load: no per-copy building of vectors.
struct alignas(16) Avx2ShiftTable {
    std::uint8_t hi[16];
    std::uint16_t up[8];
    std::uint64_t down[2];
};

constexpr Avx2ShiftTable Avx2ShiftTableOf(int r) {
    Avx2ShiftTable t{};
    for (auto& b : t.hi) b = static_cast<std::uint8_t>((0xFFu << r) & 0xFFu);
    for (auto& u : t.up) u = static_cast<std::uint16_t>(1u << r);
    t.down[0] = static_cast<std::uint64_t>(8 - r);
    return t;
}

constexpr Avx2ShiftTable kAvx2Shift[8] = {Avx2ShiftTableOf(0), Avx2ShiftTableOf(1), Avx2ShiftTableOf(2),
                                          Avx2ShiftTableOf(3), Avx2ShiftTableOf(4), Avx2ShiftTableOf(5),
                                          Avx2ShiftTableOf(6), Avx2ShiftTableOf(7)};

// All set, but the first edge byte's mask in lane 0 (the last's in the last
// lane), for each bit column of the edge byte; vectors of 16 and of 64 bytes.
template <int kBytes>
struct alignas(kBytes) EdgeVector {
    std::uint8_t b[kBytes];
};

template <int kBytes, bool kLast>
constexpr std::array<EdgeVector<kBytes>, 8> EdgeVectorsOf() {
    std::array<EdgeVector<kBytes>, 8> edges{};
    for (int bit = 0; bit < 8; ++bit) {
        for (auto& b : edges[static_cast<std::size_t>(bit)].b) b = 0xFF;
        edges[static_cast<std::size_t>(bit)].b[kLast ? kBytes - 1 : 0] = kLast ? MaskTo(bit + 1) : MaskFrom(bit);
    }
    return edges;
}

constexpr std::array<EdgeVector<16>, 8> kFirstEdges = EdgeVectorsOf<16, false>();
constexpr std::array<EdgeVector<16>, 8> kLastEdges = EdgeVectorsOf<16, true>();

GR_AVX2_INLINE __m128i Load16(const void* p) { return _mm_load_si128(static_cast<const __m128i*>(p)); }

template <bool kReplace, bool kFirstOne, bool kLastOne, int kWhole>
GR_AVX2 void ShiftedRowsAvx2(std::uintptr_t src, std::ptrdiff_t sStride, std::uint8_t* dst, std::ptrdiff_t dStride,
                             int rows, ShiftShape shape) {
    Avx2Consts c;
    const Avx2ShiftTable& t = kAvx2Shift[shape.r & 7];
    c.hi = Load16(t.hi);
    c.up = Load16(t.up);
    c.down = Load16(t.down);
    c.firstEdges = Load16(kFirstEdges[shape.firstBit & 7].b);
    c.lastEdges = Load16(kLastEdges[shape.lastBit & 7].b);
    c.firstHi = _mm_and_si128(c.hi, c.firstEdges);
    c.firstLo = _mm_andnot_si128(c.hi, c.firstEdges);
    c.lastHi = _mm_and_si128(c.hi, c.lastEdges);
    c.lastLo = _mm_andnot_si128(c.hi, c.lastEdges);
    c.lastAt = shape.lastAt;
    const auto srcStep = static_cast<std::uintptr_t>(sStride);
    // Two rows a step: fewer loop branches, and the work of both in flight.
    for (std::uint8_t* const end = dst + (rows & ~1) * dStride; dst != end; src += 2 * srcStep, dst += 2 * dStride) {
        Avx2Row<kReplace, kFirstOne, kLastOne, kWhole>(c, src, dst);
        Avx2Row<kReplace, kFirstOne, kLastOne, kWhole>(c, src + srcStep, dst + dStride);
    }
    if ((rows & 1) != 0) Avx2Row<kReplace, kFirstOne, kLastOne, kWhole>(c, src, dst);
}

#undef GR_AVX2_INLINE
#undef GR_AVX2

// ---- AVX-512VBMI: half of the shifts by byte-wise bit-field gathers ----
// Some processors run 512-bit shifts on one execution port only, so of the two
// parts of each byte one comes from a qword shift and the other from a
// byte-wise bit-field gather (vpmultishiftqb), which runs on another port
// there (others run both at about two a cycle); the shift count is a
// register, not a template argument. Gather controls, for the byte k of a
// qword: (8k - r) mod 64 picks the bits a << r brings into it (its own low
// 8 - r bits, at the top); 8k + 8 - r picks the top r bits of b's byte k, at
// the bottom.
// These rows come straight from the clip (ShiftedCopyDirect), as the AVX2
// ones do: the shift, the edge bytes' columns and the last vector's offset
// (ShiftShape), the constants loaded from tables. Like the AVX2 rows they
// read only bytes of the copied run, so that no row needs a guarded form: an
// edge byte that takes its bits from one source byte (firstOne, lastOne) does
// not load the byte beside the run; the vector that would hold it is the
// other load moved by one byte (a byte permute, or a byte shift for a 16-byte
// last vector), the lane of that byte holding bits that fall under the edge
// mask.
// When the first edge byte takes its bits from one source byte, they all come
// from b, so the destination's byte can stand in for the a part of that byte:
// the gather merges it in under a byte mask and the select takes it where the
// edge mask is clear. Likewise the last edge byte that takes its bits from
// one source byte takes them from a only, and the destination's byte stands
// in for its b part. Copying then needs no merge step for these edges: three
// operations a vector.
// What bounds a row (measured on a processor that runs 512-bit operations
// at full width): its loads and stores, not its vector operations. A row of
// a 576-dot band shifted by 3 dots (a 73-byte span: the first vector and a
// 16-byte last one, both edge bytes from one source byte) is four loads (the
// source's 64 bytes from the first full byte on and its last 16, the
// destination under the two edge bytes), eight operations and two stores;
// with the bytes beside the run loaded as well (six loads, six operations)
// the rows took about 1.4 times as long. Where two instructions use one
// load, g++ folds it into both as memory operands and loads the bytes twice
// (Held keeps it in its register). Rows two at a time, and the edge bytes'
// destination read as single bytes and broadcast, were no faster.
struct VbmiConsts {
    __m512i countA, countB;         // r and 8 - r in every qword
    __m512i ctrlA, ctrlB;           // the gather controls
    __m512i hi;                     // the bits a << r gives each byte
    __m512i selFirst, selLast;      // hi, with the first (last) edge byte's select
    __m512i firstEdges, lastEdges;  // all set, with the first (last) edge byte's mask
    __m512i byteBefore, byteAfter;  // permute indices: each lane takes the byte before (after) it
    // The same for a 16-byte last vector (the last edge byte in its last lane).
    __m128i countA16, ctrlB16, hi16, selLast16, lastEdges16;
    int lastAt;  // offset of the last vector in the span
};

// The constants of each shift r (1 to 7), ready to load.
struct alignas(64) VbmiShiftTable {
    std::uint8_t ctrlA[64];
    std::uint8_t ctrlB[64];
    std::uint8_t hi[64];
    std::uint64_t countA[8];
    std::uint64_t countB[8];
};

constexpr VbmiShiftTable VbmiShiftTableOf(int r) {
    VbmiShiftTable t{};
    for (int i = 0; i < 64; ++i) {
        const int bit = 8 * (i % 8);
        t.ctrlA[i] = static_cast<std::uint8_t>((bit - r) & 63);
        t.ctrlB[i] = static_cast<std::uint8_t>(bit + 8 - r);
        t.hi[i] = static_cast<std::uint8_t>((0xFFu << r) & 0xFFu);
    }
    for (int i = 0; i < 8; ++i) {
        t.countA[i] = static_cast<std::uint64_t>(r);
        t.countB[i] = static_cast<std::uint64_t>(8 - r);
    }
    return t;
}

constexpr VbmiShiftTable kVbmiShift[8] = {VbmiShiftTableOf(0), VbmiShiftTableOf(1), VbmiShiftTableOf(2),
                                          VbmiShiftTableOf(3), VbmiShiftTableOf(4), VbmiShiftTableOf(5),
                                          VbmiShiftTableOf(6), VbmiShiftTableOf(7)};

constexpr std::array<EdgeVector<64>, 8> kFirstEdges64 = EdgeVectorsOf<64, false>();
constexpr std::array<EdgeVector<64>, 8> kLastEdges64 = EdgeVectorsOf<64, true>();

// Permute indices moving a vector up (down) by one byte: lane i takes lane
// i - 1 (i + 1); the first (last) lane keeps its own.
struct alignas(64) ByteMoves {
    std::uint8_t before[64];
    std::uint8_t after[64];
};

constexpr ByteMoves ByteMovesOf() {
    ByteMoves m{};
    for (int i = 0; i < 64; ++i) {
        m.before[i] = static_cast<std::uint8_t>(i == 0 ? 0 : i - 1);
        m.after[i] = static_cast<std::uint8_t>(i == 63 ? 63 : i + 1);
    }
    return m;
}

constexpr ByteMoves kByteMoves = ByteMovesOf();

// The shifts and gathers in their zero-masking forms with every lane kept:
// the same instructions, and g++ sees no undefined vector behind them.
GR_VBMI_INLINE __m512i ShiftUp(__m512i a, __m512i count) { return _mm512_maskz_sllv_epi64(0xFF, a, count); }
GR_VBMI_INLINE __m512i ShiftDown(__m512i a, __m512i count) { return _mm512_maskz_srlv_epi64(0xFF, a, count); }
GR_VBMI_INLINE __m512i Gather(__m512i ctrl, __m512i a) {
    return _mm512_maskz_multishift_epi64_epi8(~__mmask64{0}, ctrl, a);
}
GR_VBMI_INLINE __m128i Gather(__m128i ctrl, __m128i a) { return _mm_maskz_multishift_epi64_epi8(0xFFFF, ctrl, a); }
GR_VBMI_INLINE __m512i Permute(__m512i index, __m512i a) {
    return _mm512_maskz_permutexvar_epi8(~__mmask64{0}, index, a);
}
GR_VBMI_INLINE __m512i Load64(std::uintptr_t src, int offset) { return _mm512_loadu_si512(SourceAt(src, offset)); }

// A loaded vector kept in its register. Where two instructions use one load,
// g++ folds it into both as memory operands, loading the bytes twice; the
// loads are what bounds a row.
template <typename V>
GR_VBMI_INLINE V Held(V v) {
    __asm__("" : "+v"(v));
    return v;
}

// One row; src and dst at the span's start. kShortTail: a last vector of 16
// bytes; kFirstOne: the first edge byte takes its bits from one source byte;
// kLastOne: the last edge byte likewise; kMiddle: whole vectors lie between
// the first and the last (without, a row has no loop and no test of its own).
template <bool kReplace, bool kShortTail, bool kFirstOne, bool kLastOne, bool kMiddle>
GR_VBMI_INLINE void VbmiRow(const VbmiConsts& c, std::uintptr_t src, std::uint8_t* dst) {
    constexpr __mmask64 kAll = ~__mmask64{0};
    const int lastAt = c.lastAt;
    const __m512i b0 = kFirstOne ? Held(Load64(src, 1)) : Load64(src, 1);
    const __m512i a0 = kFirstOne ? Permute(c.byteBefore, b0) : Load64(src, 0);
    __m512i firstOut;
    if (kReplace && kFirstOne) {
        const __m512i cur = _mm512_zextsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dst)));
        const __m512i x = _mm512_mask_multishift_epi64_epi8(cur, kAll << 1, c.ctrlA, a0);
        firstOut = _mm512_ternarylogic_epi64(x, ShiftDown(b0, c.countB), c.selFirst, kPickAWhereC);
    } else {
        const __m512i v = _mm512_ternarylogic_epi64(ShiftUp(a0, c.countA), Gather(c.ctrlB, b0), c.hi, kPickAWhereC);
        firstOut = Merge64<kReplace>(v, FirstDest<kReplace>(dst), c.firstEdges);
    }
    // The last vector's destination is read before the vectors before it are written.
    __m128i lastOut16 = c.hi16;
    __m512i lastOut = c.hi;
    if (kShortTail) {
        const __m128i a = kLastOne ? Held(LoadVec16(src, lastAt)) : LoadVec16(src, lastAt);
        const __m128i b = kLastOne ? _mm_srli_si128(a, 1) : LoadVec16(src, lastAt + 1);
        const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + lastAt));
        const __m128i x = _mm_sllv_epi64(a, c.countA16);
        if (kReplace && kLastOne) {
            const __m128i y = _mm_mask_multishift_epi64_epi8(cur, __mmask16{0x7FFF}, c.ctrlB16, b);
            lastOut16 = _mm_ternarylogic_epi64(x, y, c.selLast16, kPickAWhereC);
        } else {
            const __m128i v = _mm_ternarylogic_epi64(x, Gather(c.ctrlB16, b), c.hi16, kPickAWhereC);
            lastOut16 = Merge16<kReplace>(v, cur, c.lastEdges16);
        }
    } else {
        const __m512i a = kLastOne ? Held(Load64(src, lastAt)) : Load64(src, lastAt);
        const __m512i b = kLastOne ? Permute(c.byteAfter, a) : Load64(src, lastAt + 1);
        const __m512i cur = _mm512_loadu_si512(dst + lastAt);
        const __m512i x = ShiftUp(a, c.countA);
        if (kReplace && kLastOne) {
            const __m512i y = _mm512_mask_multishift_epi64_epi8(cur, kAll >> 1, c.ctrlB, b);
            lastOut = _mm512_ternarylogic_epi64(x, y, c.selLast, kPickAWhereC);
        } else {
            const __m512i v = _mm512_ternarylogic_epi64(x, Gather(c.ctrlB, b), c.hi, kPickAWhereC);
            lastOut = Merge64<kReplace>(v, cur, c.lastEdges);
        }
    }
    // The short tail goes first, as in the AVX-512BW rows.
    if (kShortTail) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + lastAt), lastOut16);
    _mm512_storeu_si512(dst, firstOut);
    if constexpr (kMiddle) {
        for (int o = 64; o < lastAt; o += 64) {
            __m512i v = _mm512_ternarylogic_epi64(ShiftUp(Load64(src, o), c.countA),
                                                  Gather(c.ctrlB, Load64(src, o + 1)), c.hi, kPickAWhereC);
            if (!kReplace) v = _mm512_or_si512(v, _mm512_loadu_si512(dst + o));
            _mm512_storeu_si512(dst + o, v);
        }
    }
    if (!kShortTail) _mm512_storeu_si512(dst + lastAt, lastOut);
}

template <bool kReplace, bool kShortTail, bool kFirstOne, bool kLastOne, bool kMiddle>
GR_VBMI void ShiftedRowsVbmi(std::uintptr_t src, std::ptrdiff_t sStride, std::uint8_t* dst, std::ptrdiff_t dStride,
                             int rows, ShiftShape shape) {
    const VbmiShiftTable& t = kVbmiShift[shape.r & 7];
    VbmiConsts c;
    c.countA = _mm512_load_si512(t.countA);
    c.countB = _mm512_load_si512(t.countB);
    c.ctrlA = _mm512_load_si512(t.ctrlA);
    c.ctrlB = _mm512_load_si512(t.ctrlB);
    c.hi = _mm512_load_si512(t.hi);
    c.firstEdges = _mm512_load_si512(kFirstEdges64[shape.firstBit & 7].b);
    c.lastEdges = _mm512_load_si512(kLastEdges64[shape.lastBit & 7].b);
    // The selects take x where hi has its bits, but at the edge byte: x
    // outside the first edge mask, whose bits all lie outside hi there
    // ((hi & edges) | ~edges); x inside the last one, within hi there.
    c.selFirst = _mm512_ternarylogic_epi64(c.hi, c.firstEdges, c.firstEdges, kAAndBOrNotB);
    c.selLast = _mm512_and_si512(c.hi, c.lastEdges);
    c.byteBefore = _mm512_load_si512(kByteMoves.before);
    c.byteAfter = _mm512_load_si512(kByteMoves.after);
    c.countA16 = _mm_load_si128(reinterpret_cast<const __m128i*>(t.countA));
    c.ctrlB16 = _mm_load_si128(reinterpret_cast<const __m128i*>(t.ctrlB));
    c.hi16 = _mm_load_si128(reinterpret_cast<const __m128i*>(t.hi));
    c.lastEdges16 = _mm_load_si128(reinterpret_cast<const __m128i*>(kLastEdges64[shape.lastBit & 7].b + 48));
    c.selLast16 = _mm_and_si128(c.hi16, c.lastEdges16);
    c.lastAt = shape.lastAt;
    const auto srcStep = static_cast<std::uintptr_t>(sStride);
    for (std::uint8_t* const end = dst + rows * dStride; dst != end; src += srcStep, dst += dStride)
        VbmiRow<kReplace, kShortTail, kFirstOne, kLastOne, kMiddle>(c, src, dst);
}
#undef GR_VBMI_INLINE
#undef GR_VBMI
#undef GR_AVX512_INLINE
#undef GR_AVX512

// ---- choosing the rows' code ----
bool HasAvx2() { return __builtin_cpu_supports("avx2") != 0; }

bool HasAvx512() {
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
           __builtin_cpu_supports("avx512vl") != 0;
}

// The vector code of shifted rows: 0 portable, 1 AVX2, 2 AVX-512BW, 3 AVX-512VBMI as well.
enum ShiftPath { kPathPortable, kPathAvx2, kPathAvx512, kPathVbmi };
int BestShiftPath() {
    static const int best = !HasAvx512()                               ? (HasAvx2() ? kPathAvx2 : kPathPortable)
                            : __builtin_cpu_supports("avx512vbmi") != 0 ? kPathVbmi
                                                                         : kPathAvx512;
    return best;
}
std::atomic<int> g_simdLevel{-1};  // the highest path allowed; -1: the best the processor has
// The path the level and the processor give, kept so that a copy reads one
// word; -1 until the first copy after a change of level.
std::atomic<int> g_shiftPath{-1};

__attribute__((noinline)) int ShiftPathChoose() {
    const int level = g_simdLevel.load(std::memory_order_relaxed);
    const int path = level < 0 ? BestShiftPath() : std::min(level, BestShiftPath());
    g_shiftPath.store(path, std::memory_order_relaxed);
    return path;
}

// The row routines: AVX-512BW and portable ones by kind, transfer (or, copy)
// and shift (1 to 7). One indirect call per copy.
using ShiftRowsFn = void (*)(const ShiftPlan&, const std::uint8_t*, std::ptrdiff_t, std::uint8_t*, std::ptrdiff_t, int);
enum ShiftKind { kPortable, kAvx512, kAvx512ShortTail, kShiftKinds };

template <int kKind, bool kReplace, int kR>
constexpr ShiftRowsFn ShiftRowsOf() {
    if constexpr (kKind == kPortable) {
        return &ShiftedRowsPortable<kReplace, kR>;
    } else {
        return &ShiftedRowsAvx512<kReplace, kR, kKind == kAvx512ShortTail>;
    }
}

template <int kKind, bool kReplace, std::size_t... kI>
constexpr std::array<ShiftRowsFn, 7> ShiftRowsByShift(std::index_sequence<kI...>) {
    return {ShiftRowsOf<kKind, kReplace, static_cast<int>(kI) + 1>()...};
}

template <int kKind>
constexpr std::array<std::array<ShiftRowsFn, 7>, 2> ShiftRowsByMode() {
    return {ShiftRowsByShift<kKind, false>(std::make_index_sequence<7>{}),
            ShiftRowsByShift<kKind, true>(std::make_index_sequence<7>{})};
}

constexpr std::array<std::array<std::array<ShiftRowsFn, 7>, 2>, kShiftKinds> kShiftRows{
    ShiftRowsByMode<kPortable>(), ShiftRowsByMode<kAvx512>(), ShiftRowsByMode<kAvx512ShortTail>()};

// The rows that go straight from the clip (the shift is a register there):
// src and dst at the span's start, the strides, the row count and the shape.
using DirectRowsFn = void (*)(std::uintptr_t, std::ptrdiff_t, std::uint8_t*, std::ptrdiff_t, int, ShiftShape);

// The AVX2 ones by transfer, the edges' sources and the whole vectors between
// the edge vectors (0 to 3, 4: more).
// Index: 20 * copy + 10 * (first edge from one byte) + 5 * (last edge from one byte) + whole.
template <std::size_t kI>
constexpr DirectRowsFn Avx2RowsOf() {
    constexpr bool kReplace = kI / 20 != 0, kFirstOne = (kI / 10) % 2 != 0, kLastOne = (kI / 5) % 2 != 0;
    constexpr int kWhole = kI % 5 == 4 ? -1 : static_cast<int>(kI % 5);
    return &ShiftedRowsAvx2<kReplace, kFirstOne, kLastOne, kWhole>;
}

template <std::size_t... kI>
constexpr std::array<DirectRowsFn, 40> Avx2RowsTable(std::index_sequence<kI...>) {
    return {Avx2RowsOf<kI>()...};
}

constexpr std::array<DirectRowsFn, 40> kAvx2Rows = Avx2RowsTable(std::make_index_sequence<40>{});

// The AVX-512VBMI ones by the whole vectors between the first and the last
// (none, any), tail, transfer and the edges' sources.
// Index: 16 * (whole vectors between) + 8 * short tail + 4 * copy + 2 * (first edge from one byte) +
// (last edge from one byte).
template <std::size_t kI>
constexpr DirectRowsFn VbmiRowsOf() {
    return &ShiftedRowsVbmi<(kI & 4) != 0, (kI & 8) != 0, (kI & 2) != 0, (kI & 1) != 0, (kI & 16) != 0>;
}

template <std::size_t... kI>
constexpr std::array<DirectRowsFn, 32> VbmiRowsTable(std::index_sequence<kI...>) {
    return {VbmiRowsOf<kI>()...};
}

constexpr std::array<DirectRowsFn, 32> kVbmiRows = VbmiRowsTable(std::make_index_sequence<32>{});

// The AVX2 rows of a span of more than 16 bytes; src and dst at the span's
// start (one byte before the first full byte). firstOne (lastOne): the first
// (last) edge byte takes its bits from one source byte.
inline void Avx2RowsRun(bool replace, bool firstOne, bool lastOne, int span, ShiftShape shape, std::uintptr_t src,
                        std::ptrdiff_t sStride, std::uint8_t* dst, std::ptrdiff_t dStride, int rows) {
    const int whole = (span - 17) / 16;  // between the edge vectors
    const std::size_t index = (replace ? 20u : 0u) + (firstOne ? 10u : 0u) + (lastOne ? 5u : 0u) +
                              static_cast<std::size_t>(std::min(whole, 4));
    kAvx2Rows[index](src, sStride, dst, dStride, rows, shape);
}

// A 64-byte last vector, or one of 16 bytes when the span's last 64-byte
// part holds 1 to 16 bytes.
inline bool ShortTail(int span) {
    const int rest = span % 64;
    return rest != 0 && rest <= 16;
}

// The vector rows that take a shifted copy of rows spanning span destination
// bytes straight from the clip, on a path: none for a span of at most 16
// bytes; the AVX2 rows on the AVX2 path, and on a wider one for a span of at
// most 64 bytes; the AVX-512VBMI rows for a longer span on that path; none
// (the plan's rows) on the others.
inline GrShiftedRows DirectRowsFor(int path, int span) {
    if (span <= 16) return GrShiftedRows::kPlan;
    if (path == kPathAvx2 || (path > kPathAvx2 && span <= 64)) return GrShiftedRows::kAvx2;
    return path == kPathVbmi ? GrShiftedRows::kVbmi : GrShiftedRows::kPlan;
}

// A shifted copy of n bits a row, from source bit sb of srow to destination
// bit db of drow ((sb ^ db) & 7 != 0), straight to the vector rows that take
// it (DirectRowsFor) when the rows do not alias. It computes only what those
// rows need. False when it did not copy.
inline bool ShiftedCopyDirect(const std::uint8_t* srow, int sb, std::ptrdiff_t sStride, std::uint8_t* drow, int db,
                              std::ptrdiff_t dStride, int n, int rows, bool replace) {
    const int dFirst = db >> 3;
    const int dEnd = db + n - 1;  // the last destination bit
    const int span = (dEnd >> 3) - dFirst + 1;
    if (span <= 16) return false;
    int path = g_shiftPath.load(std::memory_order_relaxed);
    if (path < 0) path = ShiftPathChoose();
    const GrShiftedRows direct = DirectRowsFor(path, span);
    if (direct == GrShiftedRows::kPlan) return false;
    const bool avx2 = direct == GrShiftedRows::kAvx2;
    const int p0 = sb + ((dFirst + 1) * 8 - db);  // source bit of the first full byte's first bit
    const int srcByte = p0 >> 3;
    const bool firstOne = srcByte - 1 < (sb >> 3);
    const bool lastOne = srcByte + span - 1 > ((sb + n - 1) >> 3);
    const auto src = reinterpret_cast<std::uintptr_t>(srow) + static_cast<std::uintptr_t>(srcByte) - 1;
    std::uint8_t* const dst = drow + dFirst;
    if (avx2) {
        const ShiftShape shape{static_cast<std::uint8_t>(p0 & 7), static_cast<std::uint8_t>(db & 7),
                               static_cast<std::uint8_t>(dEnd & 7), span - 16};
        Avx2RowsRun(replace, firstOne, lastOne, span, shape, src, sStride, dst, dStride, rows);
        return true;
    }
    const bool shortTail = ShortTail(span);
    const ShiftShape shape{static_cast<std::uint8_t>(p0 & 7), static_cast<std::uint8_t>(db & 7),
                           static_cast<std::uint8_t>(dEnd & 7), span - (shortTail ? 16 : 64)};
    const std::size_t index = (shape.lastAt > 64 ? 16u : 0u) + (shortTail ? 8u : 0u) + (replace ? 4u : 0u) +
                              (firstOne ? 2u : 0u) + (lastOne ? 1u : 0u);
    kVbmiRows[index](src, sStride, dst, dStride, rows, shape);
    return true;
}

// Rows of a shifted copy with at least one full destination byte each. The
// AVX-512BW code takes rows of more than one 64-byte vector whose last vector
// may overlap the one before. Rows the AVX2 and AVX-512VBMI code takes went
// to it from the clip (ShiftedCopyDirect) and do not come here; the others
// that come here on those paths (rows within one bitmap, rows of at most 16
// bytes) are copied portably.
__attribute__((always_inline)) inline void ShiftedRows(const ShiftPlan& plan, const std::uint8_t* s,
                                                       std::ptrdiff_t sStride, std::uint8_t* d, std::ptrdiff_t dStride,
                                                       int rows) {
    const int span = plan.full + 2;
    int path = kPathPortable;
    if (span > 64 && plan.overlapTail) {
        path = g_shiftPath.load(std::memory_order_relaxed);
        if (path < 0) path = ShiftPathChoose();
        if (path <= kPathAvx2) path = kPathPortable;
    }
    const int kind = path == kPathPortable ? kPortable : ShortTail(span) ? kAvx512ShortTail : kAvx512;
    kShiftRows[static_cast<std::size_t>(kind)][plan.replace ? 1 : 0][static_cast<std::size_t>(plan.r - 1)](
        plan, s, sStride, d, dStride, rows);
}

// The plan of a shifted copy of n bits from source bit sb to destination bit
// db ((sb ^ db) & 7 != 0); false when a row has no full destination byte.
// Every row is guarded until the caller says which rows may read beside their run.
inline bool ShiftPlanMake(int sb, int db, int n, bool replace, bool aliased, ShiftPlan* plan) {
    const int dFirst = db >> 3;
    const int dLast = (db + n - 1) >> 3;
    if (dLast - dFirst < 2) return false;
    const int p0 = sb + ((dFirst + 1) * 8 - db);   // source bit of the first full byte's first bit
    plan->srcByte = p0 >> 3;
    plan->dstByte = dFirst + 1;
    plan->full = dLast - dFirst - 1;
    plan->r = p0 & 7;
    plan->firstMask = MaskFrom(db & 7);
    plan->lastMask = static_cast<std::uint8_t>(~MaskFrom(((db + n - 1) & 7) + 1));
    plan->firstHasHigh = plan->srcByte - 1 >= (sb >> 3);
    plan->lastHasLow = plan->srcByte + plan->full + 1 <= ((sb + n - 1) >> 3);
    plan->overlapTail = !aliased;
    plan->replace = replace;
    plan->guardFirst = true;
    plan->guardLast = true;
    return true;
}

// Copies n bits of a source row starting at bit sb into a destination row at bit db.
// replace: the destination takes the source bits; otherwise set source bits are ORed.
void RowCopy(const std::uint8_t* s, int sb, std::uint8_t* d, int db, int n, bool replace) {
    if (n <= 0) return;
    const int dFirst = db >> 3;
    const int dLast = (db + n - 1) >> 3;
    const std::uint8_t firstMask = MaskFrom(db & 7);
    const std::uint8_t lastMask = static_cast<std::uint8_t>(~MaskFrom(((db + n - 1) & 7) + 1));
    if (((sb ^ db) & 7) == 0) {
        // Same bit alignment: whole bytes move unchanged.
        const std::uint8_t* sp = s + (sb >> 3);
        std::uint8_t* dp = d + dFirst;
        const int count = dLast - dFirst + 1;
        if (count == 1) {
            const std::uint8_t m = static_cast<std::uint8_t>(firstMask & lastMask);
            dp[0] = replace ? static_cast<std::uint8_t>((sp[0] & m) | (dp[0] & ~m)) : static_cast<std::uint8_t>(dp[0] | (sp[0] & m));
            return;
        }
        if (replace) {
            dp[0] = static_cast<std::uint8_t>((sp[0] & firstMask) | (dp[0] & ~firstMask));
            if (count > 2) std::memcpy(dp + 1, sp + 1, static_cast<std::size_t>(count - 2));
            dp[count - 1] = static_cast<std::uint8_t>((sp[count - 1] & lastMask) | (dp[count - 1] & ~lastMask));
        } else {
            dp[0] = static_cast<std::uint8_t>(dp[0] | (sp[0] & firstMask));
            int k = 1;
            for (; k + 8 <= count - 1; k += 8) {
                std::uint64_t a, b;
                std::memcpy(&a, dp + k, 8);
                std::memcpy(&b, sp + k, 8);
                a |= b;
                std::memcpy(dp + k, &a, 8);
            }
            for (; k < count - 1; ++k) dp[k] = static_cast<std::uint8_t>(dp[k] | sp[k]);
            dp[count - 1] = static_cast<std::uint8_t>(dp[count - 1] | (sp[count - 1] & lastMask));
        }
        return;
    }
    // Shifted rows with full bytes between their edges.
    ShiftPlan plan{};
    if (ShiftPlanMake(sb, db, n, replace, true, &plan)) {
        ShiftedRows(plan, s, 0, d, 0, 1);
        return;
    }
    // Shifted, at most two destination bytes: each takes eight source bits
    // from two source bytes. Only bytes that hold copied bits are read.
    const int sFirst = sb >> 3;
    const int sLast = (sb + n - 1) >> 3;
    auto edgeByte = [&](int k) {
        const int p = sb + (k * 8 - db);   // source bit of the destination byte's first bit
        const int q = p >= 0 ? (p >> 3) : -((-p + 7) >> 3);
        const int r = p - q * 8;
        const unsigned hi = (q >= sFirst && q <= sLast) ? s[q] : 0u;
        const unsigned lo = (q + 1 >= sFirst && q + 1 <= sLast) ? s[q + 1] : 0u;
        const std::uint8_t v = static_cast<std::uint8_t>(((hi << 8) | lo) >> (8 - r));
        std::uint8_t m = 0xFF;
        if (k == dFirst) m &= firstMask;
        if (k == dLast) m &= lastMask;
        d[k] = replace ? static_cast<std::uint8_t>((v & m) | (d[k] & ~m)) : static_cast<std::uint8_t>(d[k] | (v & m));
    };
    edgeByte(dFirst);
    if (dLast != dFirst) edgeByte(dLast);
}

using AxisRun = GrAxisRun;

}  // namespace grbit1

int GrCopyBits1SimdSet(int level) {
    const int previous =
        grbit1::g_simdLevel.exchange(level < 0 ? -1 : std::min(level, static_cast<int>(grbit1::kPathVbmi)));
    grbit1::g_shiftPath.store(-1, std::memory_order_relaxed);
    return previous;
}

int GrCopyBits1SimdPath() {
    const int path = grbit1::g_shiftPath.load(std::memory_order_relaxed);
    return path < 0 ? grbit1::ShiftPathChoose() : path;
}

GrShiftedRows GrCopyBits1DirectRows(int path, int span) { return grbit1::DirectRowsFor(path, span); }

void GrAxisMap(int ls, int ld, std::vector<GrAxisRun>& out) {
    using grbit1::AxisRun;
    out.assign(static_cast<std::size_t>(ld > 0 ? ld : 0), AxisRun{0, -1});
    if (ls <= 0 || ld <= 0) return;
    int e = -(ls >> 1);
    int s = -1;
    int d = 0;
    while (d < ld) {
        const int first = s + 1;
        do {
            ++s;
            e += ld;
        } while (e <= 0 && s < ls - 1);
        if (s >= ls) s = ls - 1;
        do {
            out[static_cast<std::size_t>(d)] = AxisRun{first, s};
            ++d;
            e -= ls;
        } while (e >= 0 && d < ld);
        if (s >= ls - 1 && d < ld) {
            // Source used up (rounding): the rest repeats the last index.
            for (; d < ld; ++d) out[static_cast<std::size_t>(d)] = AxisRun{s, s};
        }
    }
}

namespace grbit1 {

// How destination axes take source pixels.
//   swap: destination x runs along source rows (y) and destination y along columns.
//   revX / revY: the source index of that destination axis counts backwards
//   from the far edge of the source rectangle.
struct Orient {
    bool swap;
    bool revX;
    bool revY;
};

// Copy through axis maps. dstRect gives the extent; src spans the source rectangle
// whose size the maps were made for. Writes only set source pixels (OR).
void MappedCopy(const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect& srcRect, const TYgrRect& dstRect,
                const TYgrRect& clip, const std::vector<AxisRun>& xmap, const std::vector<AxisRun>& ymap, Orient o) {
    // The source pixels that may be read: inside the source rectangle and the bitmap.
    const TYgrRect sv = GrRectAnd(srcRect, src->bounds);
    if (GrRectIsEmpty(sv)) return;
    const TYgrRect c = GrRectAnd(clip, dstRect);
    if (GrRectIsEmpty(c)) return;
    const bool whole = c.left == dstRect.left && c.top == dstRect.top && c.right == dstRect.right &&
                       c.bottom == dstRect.bottom;
    const int dw = dstRect.right - dstRect.left;
    const int dh = dstRect.bottom - dstRect.top;

    // Source coordinate of axis index k: forwards from the rectangle's near edge or backwards from its far edge.
    const int sxNear = srcRect.left, sxFar = srcRect.right - 1;
    const int syNear = srcRect.top, syFar = srcRect.bottom - 1;

    // Source pixel test in source coordinates, clear outside the readable area.
    auto pix = [&](int sx, int sy) -> bool {
        if (sx < sv.left || sx >= sv.right || sy < sv.top || sy >= sv.bottom) return false;
        return BitGet(RowPtr(*src, sy - src->bounds.top), sx - src->bounds.left);
    };

    const int j0 = whole ? 0 : c.top - dstRect.top;
    const int j1 = whole ? dh : c.bottom - dstRect.top;
    const int i0 = whole ? 0 : c.left - dstRect.left;
    const int i1 = whole ? dw : c.right - dstRect.left;
    for (int j = j0; j < j1; ++j) {
        const AxisRun& yr = ymap[static_cast<std::size_t>(j)];
        if (yr.last < yr.first) continue;
        // The destination row's source line: the last index read for it.
        const int line = yr.last;
        std::uint8_t* drow = RowPtr(*dst, dstRect.top + j - dst->bounds.top);
        const int dxBase = dstRect.left - dst->bounds.left;
        // Running byte and mask: bits are gathered per destination byte and ORed in once.
        int curByte = -1;
        std::uint8_t acc = 0;
        for (int i = i0; i < i1; ++i) {
            const AxisRun& xr = xmap[static_cast<std::size_t>(i)];
            bool v = false;
            for (int k = xr.first; k <= xr.last && !v; ++k) {
                int sx, sy;
                if (!o.swap) {
                    sx = o.revX ? sxFar - k : sxNear + k;
                    sy = o.revY ? syFar - line : syNear + line;
                } else {
                    sy = o.revX ? syFar - k : syNear + k;
                    sx = o.revY ? sxFar - line : sxNear + line;
                }
                v = pix(sx, sy);
            }
            const int col = dxBase + i;
            if ((col >> 3) != curByte) {
                if (curByte >= 0 && acc != 0) drow[curByte] = static_cast<std::uint8_t>(drow[curByte] | acc);
                curByte = col >> 3;
                acc = 0;
            }
            if (v) acc = static_cast<std::uint8_t>(acc | (0x80u >> (col & 7)));
        }
        if (curByte >= 0 && acc != 0) drow[curByte] = static_cast<std::uint8_t>(drow[curByte] | acc);
    }
}

void IdentityMap(int n, std::vector<AxisRun>& out) {
    out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    for (int k = 0; k < n; ++k) out[static_cast<std::size_t>(k)] = AxisRun{k, k};
}

inline bool CopyArgsBad(const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect, const TYgrRect* dstRect) {
    return src == nullptr || dst == nullptr || srcRect == nullptr || dstRect == nullptr || src->baseAddr == nullptr ||
           dst->baseAddr == nullptr || src->bitsPixel != 1 || dst->bitsPixel != 1;
}

// The one-to-one turned copies: the destination rectangle gives the extent; the
// source rectangle is the area that may be read (its corner anchors the turn).
KelErr TurnedCopy(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                  const TYgrRect* dstRect, const TYgrRect* clip, Orient o) {
    if (CopyArgsBad(src, dst, srcRect, dstRect)) return KEL_OK;
    if (GrRectIsEmpty(*dstRect)) return KEL_OK;
    const TYgrRect c = CopyClip(port, dst, clip);
    if (GrRectIsEmpty(c)) return KEL_OK;
    std::vector<AxisRun> xmap, ymap;
    IdentityMap(dstRect->right - dstRect->left, xmap);
    IdentityMap(dstRect->bottom - dstRect->top, ymap);
    MappedCopy(src, dst, *srcRect, *dstRect, c, xmap, ymap, o);
    return KEL_OK;
}

KelErr ScaledCopy(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                  const TYgrRect* dstRect, const TYgrRect* clip, Orient o) {
    if (CopyArgsBad(src, dst, srcRect, dstRect)) return KEL_OK;
    if (GrRectIsEmpty(*dstRect) || GrRectIsEmpty(*srcRect)) return KEL_OK;
    const TYgrRect c = CopyClip(port, dst, clip);
    if (GrRectIsEmpty(c)) return KEL_OK;
    const int sw = srcRect->right - srcRect->left;
    const int sh = srcRect->bottom - srcRect->top;
    const int dw = dstRect->right - dstRect->left;
    const int dh = dstRect->bottom - dstRect->top;
    std::vector<AxisRun> xmap, ymap;
    // Turned by a quarter: destination x runs along source rows, y along columns.
    GrAxisMap(o.swap ? sh : sw, dw, xmap);
    GrAxisMap(o.swap ? sw : sh, dh, ymap);
    MappedCopy(src, dst, *srcRect, *dstRect, c, xmap, ymap, o);
    return KEL_OK;
}

}  // namespace grbit1

// ---------------------------------------------------------------------------
// Pixel and pattern fill
// ---------------------------------------------------------------------------
KelErr GrGetPixel1(TYgrPort* port, TYgrPoint point, std::uint32_t* rgb) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    const TYgrBitMap& bm = port->portBits;
    if (bm.baseAddr == nullptr) return GR_ERR_NO_BITMAP;
    const TYgrRect ext = GrBitsExtent(bm);
    if (point.x < ext.left || point.x >= ext.right || point.y < ext.top || point.y >= ext.bottom) return GR_ERR_EMPTY;
    const bool set = grbit1::BitGet(grbit1::RowPtr(bm, point.y), point.x);
    if (rgb != nullptr) *rgb = set ? 0u : 0xFFFFFFu;
    return KEL_OK;
}

KelErr GrPatFill1(TYgrPort* port, const TYgrRect* rect, std::uint32_t mode, const std::uint8_t* pattern) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    const TYgrBitMap& bm = port->portBits;
    if (bm.baseAddr == nullptr) return GR_ERR_NO_BITMAP;
    if (rect == nullptr || pattern == nullptr) return KEL_OK;
    const TYgrRect r = GrRectAnd(*rect, GrBitsExtent(bm));
    if (GrRectIsEmpty(r)) return KEL_OK;
    const int op = static_cast<int>(mode & 3);
    const bool invert = (mode & 4) != 0;
    // Whole rows with a pattern whose rows are one repeated byte: one memset.
    if (op == 0 && r.left == 0 && r.right == bm.rowBytes * 8) {
        bool uniform = true;
        for (int k = 1; k < 32 && uniform; ++k) uniform = pattern[k] == pattern[0];
        if (uniform) {
            const std::uint8_t v = static_cast<std::uint8_t>(invert ? ~pattern[0] : pattern[0]);
            std::memset(grbit1::RowPtr(bm, r.top), v,
                        static_cast<std::size_t>(r.bottom - r.top) * static_cast<std::size_t>(bm.rowBytes));
            return KEL_OK;
        }
    }
    const int b0 = r.left >> 3;
    const int b1 = (r.right - 1) >> 3;
    const std::uint8_t firstMask = grbit1::MaskFrom(r.left & 7);
    const std::uint8_t lastMask = grbit1::MaskTo(((r.right - 1) & 7) + 1);
    // Replacing whole rows: rows 16 apart are equal, so the first 16 are built
    // and then copied down in blocks.
    const bool replicate = op == 0 && r.left == 0 && r.right == bm.rowBytes * 8 && r.bottom - r.top > 16;
    const int buildEnd = replicate ? r.top + 16 : r.bottom;
    for (int y = r.top; y < buildEnd; ++y) {
        // The pattern row is read little-endian: its second byte holds the left
        // eight pixels of each 16-pixel group, which starts on an even byte.
        const int pr = (y & 15) * 2;
        std::uint16_t word = static_cast<std::uint16_t>(pattern[pr] | (pattern[pr + 1] << 8));
        if (invert) word = static_cast<std::uint16_t>(~word);
        const std::uint8_t evenByte = static_cast<std::uint8_t>(word >> 8);
        const std::uint8_t oddByte = static_cast<std::uint8_t>(word & 0xFF);
        std::uint8_t* row = grbit1::RowPtr(bm, y);
        auto apply = [op](std::uint8_t d, std::uint8_t p, std::uint8_t m) -> std::uint8_t {
            switch (op) {
                case 0: return static_cast<std::uint8_t>((p & m) | (d & ~m));
                case 1: return static_cast<std::uint8_t>(d | (p & m));
                case 2: return static_cast<std::uint8_t>(d ^ (p & m));
                default: return static_cast<std::uint8_t>(d & ~(p & m));
            }
        };
        auto patAt = [&](int k) { return (k & 1) ? oddByte : evenByte; };
        if (b0 == b1) {
            row[b0] = apply(row[b0], patAt(b0), static_cast<std::uint8_t>(firstMask & lastMask));
            continue;
        }
        row[b0] = apply(row[b0], patAt(b0), firstMask);
        int k = b0 + 1;
        const int end = b1;   // exclusive: the last byte is masked below
        if (k < end) {
            // Whole bytes, eight at a time: a 64-bit word of the pattern in memory order.
            std::uint8_t lane[8];
            for (int t = 0; t < 8; ++t) lane[t] = patAt(k + t);
            std::uint64_t p64;
            std::memcpy(&p64, lane, 8);
            if (op == 0 && (evenByte == oddByte)) {
                std::memset(row + k, evenByte, static_cast<std::size_t>(end - k));
                k = end;
            }
            for (; k + 8 <= end; k += 8) {
                std::uint64_t d;
                std::memcpy(&d, row + k, 8);
                switch (op) {
                    case 0: d = p64; break;
                    case 1: d |= p64; break;
                    case 2: d ^= p64; break;
                    default: d &= ~p64; break;
                }
                std::memcpy(row + k, &d, 8);
            }
            for (; k < end; ++k) row[k] = apply(row[k], patAt(k), 0xFF);
        }
        row[b1] = apply(row[b1], patAt(b1), lastMask);
    }
    if (replicate) {
        const std::size_t block = static_cast<std::size_t>(16) * static_cast<std::size_t>(bm.rowBytes);
        const std::uint8_t* first = grbit1::RowPtr(bm, r.top);
        for (int y = r.top + 16; y < r.bottom; y += 16) {
            const int rows = r.bottom - y < 16 ? r.bottom - y : 16;
            std::memcpy(grbit1::RowPtr(bm, y), first,
                        rows == 16 ? block : static_cast<std::size_t>(rows) * static_cast<std::size_t>(bm.rowBytes));
        }
    }
    return KEL_OK;
}

// ---------------------------------------------------------------------------
// Bit copies
// ---------------------------------------------------------------------------
namespace grbit1 {

// The one-to-one unturned copy (GrCopyBits1R0), also called by GrCopyBits1
// directly: it runs for every glyph and band.
inline KelErr OneToOneCopy(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                           const TYgrRect* dstRect, std::uint32_t mode, const TYgrRect* clip) {
    if (CopyArgsBad(src, dst, srcRect, dstRect)) return KEL_OK;
    // The source covers the destination's size from its corner, limited to the
    // source rectangle and bitmap; moved into destination coordinates, and
    // cut by the destination rectangle and bitmap and by the clip (the given
    // one, else the port's). (Plain integers, no calls: this runs for every
    // glyph and band.)
    const TYgrRect& sr = *srcRect;
    const TYgrRect& dr = *dstRect;
    const TYgrRect& sbd = src->bounds;
    const TYgrRect& dbd = dst->bounds;
    const int ox = dr.left - sr.left;
    const int oy = dr.top - sr.top;
    // The destination rectangle, bitmap and clip cut one another in 16-bit
    // lanes (SSE2, part of every x86-64 processor): the near edges' maximum
    // and the far edges' minimum. The source's limits, moved into destination
    // coordinates, may leave the 16-bit range and are taken as integers; on
    // the near edges only the source bitmap's is new (the source rectangle's
    // corner moved is the destination rectangle's).
    __m128i nearMax = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&dr));
    __m128i farMin = nearMax;
    auto cut = [&nearMax, &farMin](const TYgrRect& r) {
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&r));
        nearMax = _mm_max_epi16(nearMax, v);
        farMin = _mm_min_epi16(farMin, v);
    };
    cut(dbd);
    if (clip != nullptr) {
        cut(*clip);
    } else if (port != nullptr) {
        cut(port->clipRect);
        cut(port->visRect);
    }
    const auto nearEdges = static_cast<std::uint64_t>(_mm_cvtsi128_si64(nearMax));
    const auto farEdges = static_cast<std::uint64_t>(_mm_cvtsi128_si64(farMin));
    auto lane = [](std::uint64_t edges, int k) { return static_cast<int>(static_cast<std::int16_t>(edges >> (16 * k))); };
    const int cl = std::max(lane(nearEdges, 0), sbd.left + ox);
    const int ct = std::max(lane(nearEdges, 1), sbd.top + oy);
    const int cr = std::min(lane(farEdges, 2), std::min(sr.right, sbd.right) + ox);
    const int cb = std::min(lane(farEdges, 3), std::min(sr.bottom, sbd.bottom) + oy);
    if (cl >= cr || ct >= cb) return KEL_OK;
    const int sb = cl - ox - sbd.left;
    const int db = cl - dbd.left;
    // Shifted rows go straight to their vector code where it takes them.
    if (((sb ^ db) & 7) != 0 && src->baseAddr != dst->baseAddr &&
        ShiftedCopyDirect(RowPtr(*src, ct - oy - sbd.top), sb, src->rowBytes, RowPtr(*dst, ct - dbd.top), db,
                          dst->rowBytes, cr - cl, cb - ct, mode == GR_MODE_COPY)) {
        return KEL_OK;
    }
    const bool replace = mode == GR_MODE_COPY;
    const int n = cr - cl;
    const int rows = cb - ct;
    const int sy = ct - oy - sbd.top;
    const int dy = ct - dbd.top;
    const bool aliased = src->baseAddr == dst->baseAddr;
    // Whole rows of equal layout replaced: one block copy.
    if (replace && sb == 0 && db == 0 && src->rowBytes == dst->rowBytes && n == dst->rowBytes * 8 && !aliased) {
        std::memcpy(RowPtr(*dst, dy), RowPtr(*src, sy),
                    static_cast<std::size_t>(rows) * static_cast<std::size_t>(dst->rowBytes));
        return KEL_OK;
    }
    ShiftPlan plan;
    if (((sb ^ db) & 7) != 0 && ShiftPlanMake(sb, db, n, replace, aliased, &plan)) {
        // Only the first row's byte before its run and the last row's byte
        // after it can lie outside the source memory (its rows, from baseAddr).
        plan.guardFirst = sy == 0 && plan.srcByte == 0;
        plan.guardLast = sy + rows == sbd.bottom - sbd.top && plan.srcByte + plan.full + 1 >= src->rowBytes;
        ShiftedRows(plan, RowPtr(*src, sy), src->rowBytes, RowPtr(*dst, dy), dst->rowBytes, rows);
        return KEL_OK;
    }
    const std::uint8_t* srow = RowPtr(*src, sy);
    std::uint8_t* drow = RowPtr(*dst, dy);
    for (int y = 0; y < rows; ++y, srow += src->rowBytes, drow += dst->rowBytes) {
        RowCopy(srow, sb, drow, db, n, replace);
    }
    return KEL_OK;
}

}  // namespace grbit1

KelErr GrCopyBits1R0(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                     const TYgrRect* dstRect, std::uint32_t mode, const TYgrRect* clip) {
    return grbit1::OneToOneCopy(port, src, dst, srcRect, dstRect, mode, clip);
}

KelErr GrCopyBits1R0S(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                      const TYgrRect* dstRect, std::uint32_t, const TYgrRect* clip) {
    return grbit1::ScaledCopy(port, src, dst, srcRect, dstRect, clip, grbit1::Orient{false, false, false});
}

KelErr GrCopyBits1R90(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                      const TYgrRect* dstRect, std::uint32_t, const TYgrRect* clip) {
    // (dx0 + i, dy0 + j) takes (src.left + j, src.bottom - 1 - i).
    return grbit1::TurnedCopy(port, src, dst, srcRect, dstRect, clip, grbit1::Orient{true, true, false});
}

KelErr GrCopyBits1R90S(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                       const TYgrRect* dstRect, std::uint32_t, const TYgrRect* clip) {
    return grbit1::ScaledCopy(port, src, dst, srcRect, dstRect, clip, grbit1::Orient{true, true, false});
}

KelErr GrCopyBits1R180(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                       const TYgrRect* dstRect, std::uint32_t, const TYgrRect* clip) {
    // (dx0 + i, dy0 + j) takes (src.right - 1 - i, src.bottom - 1 - j).
    return grbit1::TurnedCopy(port, src, dst, srcRect, dstRect, clip, grbit1::Orient{false, true, true});
}

KelErr GrCopyBits1R180S(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                        const TYgrRect* dstRect, std::uint32_t, const TYgrRect* clip) {
    return grbit1::ScaledCopy(port, src, dst, srcRect, dstRect, clip, grbit1::Orient{false, true, true});
}

KelErr GrCopyBits1R270(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                       const TYgrRect* dstRect, std::uint32_t, const TYgrRect* clip) {
    // (dx0 + i, dy0 + j) takes (src.right - 1 - j, src.top + i).
    return grbit1::TurnedCopy(port, src, dst, srcRect, dstRect, clip, grbit1::Orient{true, false, true});
}

KelErr GrCopyBits1R270S(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                        const TYgrRect* dstRect, std::uint32_t, const TYgrRect* clip) {
    return grbit1::ScaledCopy(port, src, dst, srcRect, dstRect, clip, grbit1::Orient{true, false, true});
}

KelErr GrCopyBits1(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                   const TYgrRect* dstRect, std::uint32_t mode, const TYgrRect* clip) {
    if (srcRect == nullptr || dstRect == nullptr) return KEL_OK;
    if (port == nullptr) return GrCopyBits1R0S(port, src, dst, srcRect, dstRect, mode, clip);
    const bool scaled = (dstRect->right - dstRect->left) != (srcRect->right - srcRect->left) ||
                        (dstRect->bottom - dstRect->top) != (srcRect->bottom - srcRect->top);
    static const GrCopyBitsFunc routines[8] = {&GrCopyBits1R0,   &GrCopyBits1R0S,   &GrCopyBits1R90,
                                               &GrCopyBits1R90S, &GrCopyBits1R180,  &GrCopyBits1R180S,
                                               &GrCopyBits1R270, &GrCopyBits1R270S};
    const int index = 2 * (port->txDir & 3) + (scaled ? 1 : 0);
    if (index == 0) return grbit1::OneToOneCopy(port, src, dst, srcRect, dstRect, mode, clip);
    return routines[index](port, src, dst, srcRect, dstRect, mode, clip);
}
