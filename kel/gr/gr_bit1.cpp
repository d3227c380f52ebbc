// The 1-bit renderer: pixel read, pattern fill and the eight bit-copy
// routines (0, 90, 180 and 270 degrees, one to one and scaled).
//
// Every copy is clipped to the clip rectangle, to the destination bitmap and
// to the source: a destination pixel is written only when the source pixel it
// takes lies inside the source rectangle and the source bitmap. Each routine
// keeps a loop for a destination wholly inside the clip and one that skips
// clipped positions; both give the same pixels.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include <immintrin.h>

#include "kel/gr/gr_internal.h"

namespace grbit1 {

inline std::uint8_t* RowPtr(const TYgrBitMap& bm, int row) {
    return bm.baseAddr + static_cast<std::ptrdiff_t>(row) * bm.rowBytes;
}

inline bool BitGet(const std::uint8_t* row, int col) { return (row[col >> 3] & (0x80u >> (col & 7))) != 0; }

// Leading-edge mask of a byte: bits from column (c & 7) on; trailing: bits before (c & 7).
inline std::uint8_t MaskFrom(int bit) { return static_cast<std::uint8_t>(0xFFu >> bit); }
inline std::uint8_t MaskTo(int bit) { return static_cast<std::uint8_t>(~(0xFFu >> bit)); }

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
// destination bytes are merged through their edge masks. r is a template
// argument, so that every shift is by an immediate.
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
// when allowed (the operation gives the same bytes when it runs twice).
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

// Rows with AVX-512BW (chosen at run time), for rows of more than 64 bytes:
// the destination span of a row (edge bytes included) in 64-byte vectors,
// the last one overlapping the one before (the operation gives the same bytes
// when it runs twice). Masked loads keep the first and last vector from
// reading source bytes outside the copied run (they load as 0; their bits
// fall under the edge masks); the destination is read before it is written,
// and never with masked stores, whose masked-off lanes would stall the loads
// of the next row.
template <int kR>
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline __m512i Shifted64(__m512i a, __m512i b, __m512i hi) {
    constexpr int kSelect = 0xCA;  // ternary logic: a ? b : c, bit by bit
    // The zero-masking forms (all lanes kept) are the same instructions; g++
    // sees no undefined vector behind them.
    constexpr __mmask8 kAll = 0xFF;
    return _mm512_ternarylogic_epi64(hi, _mm512_maskz_slli_epi64(kAll, a, kR), _mm512_maskz_srli_epi64(kAll, b, 8 - kR),
                                     kSelect);
}

template <bool kReplace>
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline __m512i Merge64(__m512i v, __m512i cur, __m512i edges) {
    constexpr int kSelect = 0xCA;  // a ? b : c
    constexpr int kOrAnd = 0xF8;   // a | (b & c)
    return kReplace ? _mm512_ternarylogic_epi64(edges, v, cur, kSelect) : _mm512_ternarylogic_epi64(cur, v, edges, kOrAnd);
}

// The row's last bytes, up to its last edge byte, in a 16-byte vector.
template <bool kReplace, int kR>
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline void Tail16(std::uintptr_t src, std::uint8_t* dst,
                                                                         __mmask16 lastLoad, std::uint8_t lastMask) {
    constexpr int kSelect = 0xCA;  // a ? b : c
    constexpr int kOrAnd = 0xF8;   // a | (b & c)
    const __m128i hi = _mm_set1_epi64x(static_cast<long long>(HighMask64(kR)));
    const __m128i edges = _mm_mask_set1_epi8(_mm_set1_epi8(-1), __mmask16{1} << 15, static_cast<char>(lastMask));
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i b = _mm_maskz_loadu_epi8(lastLoad, reinterpret_cast<const void*>(src + 1));
    const __m128i v = _mm_ternarylogic_epi64(hi, _mm_slli_epi64(a, kR), _mm_srli_epi64(b, 8 - kR), kSelect);
    // Replacing needs the destination only under the edge byte: its byte
    // broadcast (one short load) serves.
    const __m128i cur = kReplace ? _mm_set1_epi8(static_cast<char>(dst[15]))
                                 : _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst));
    const __m128i out = kReplace ? _mm_ternarylogic_epi64(edges, v, cur, kSelect) : _mm_ternarylogic_epi64(cur, v, edges, kOrAnd);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), out);
}

// Whole vectors from the start of the span; the rest (1 to 64 bytes) in a
// last vector of 16 (kShortTail) or 64 bytes that ends with the span and
// overlaps the one before.
template <bool kReplace, int kR, bool kShortTail>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void ShiftedRowsAvx512(const ShiftPlan& plan,
                                                                            const std::uint8_t* s,
                                                                            const std::ptrdiff_t sStride,
                                                                            std::uint8_t* d,
                                                                            const std::ptrdiff_t dStride,
                                                                            const int rows) {
    // Locals: stores through d could alias the plan's fields.
    const int srcByte = plan.srcByte, dstByte = plan.dstByte;
    const std::uint8_t lastMask = plan.lastMask;
    const int span = plan.full + 2;
    const int whole = span / 64;
    const int rest = span - 64 * whole;
    const int lastAt = span - (kShortTail ? 16 : 64);
    const int wholeEnd = rest == 0 ? 64 * (whole - 1) : 64 * whole;  // the last vector stands apart
    const __mmask64 all = ~__mmask64{0};
    const __mmask64 firstLoad = plan.firstHasHigh ? all : all << 1;
    const __mmask64 lastLoad = plan.lastHasLow ? all : all >> 1;
    const __mmask16 lastLoad16 = plan.lastHasLow ? __mmask16{0xFFFF} : __mmask16{0x7FFF};
    const __m512i hi = _mm512_set1_epi64(static_cast<long long>(HighMask64(kR)));
    const __m512i ones = _mm512_set1_epi8(-1);
    const __m512i firstEdges = _mm512_mask_set1_epi8(ones, 1, static_cast<char>(plan.firstMask));
    const __m512i lastEdges = _mm512_mask_set1_epi8(ones, __mmask64{1} << 63, static_cast<char>(plan.lastMask));
    for (int y = 0; y < rows; ++y, s += sStride, d += dStride) {
        // The span starts one byte before the first full byte, in both rows.
        const std::uintptr_t src = reinterpret_cast<std::uintptr_t>(s) + static_cast<std::uintptr_t>(srcByte) - 1;
        std::uint8_t* dst = d + dstByte - 1;
        auto at = [src](int offset) { return reinterpret_cast<const void*>(src + static_cast<std::uintptr_t>(offset)); };
        const __m512i first = Shifted64<kR>(_mm512_maskz_loadu_epi8(firstLoad, at(0)), _mm512_loadu_si512(at(1)), hi);
        // Replacing needs the destination only under the edge bytes: their
        // bytes broadcast (one short load each) serve.
        const __m512i firstOut = Merge64<kReplace>(
            first, kReplace ? _mm512_set1_epi8(static_cast<char>(dst[0])) : _mm512_loadu_si512(dst), firstEdges);
        // The last vector's destination is read before the vectors before it are written.
        __m512i lastOut = ones;
        if (kShortTail) {
            Tail16<kReplace, kR>(src + static_cast<std::uintptr_t>(lastAt), dst + lastAt, lastLoad16, lastMask);
        } else {
            const __m512i last =
                Shifted64<kR>(_mm512_loadu_si512(at(lastAt)), _mm512_maskz_loadu_epi8(lastLoad, at(lastAt + 1)), hi);
            lastOut = Merge64<kReplace>(
                last, kReplace ? _mm512_set1_epi8(static_cast<char>(dst[lastAt + 63])) : _mm512_loadu_si512(dst + lastAt),
                lastEdges);
        }
        _mm512_storeu_si512(dst, firstOut);
        for (int o = 64; o < wholeEnd; o += 64) {
            __m512i v = Shifted64<kR>(_mm512_loadu_si512(at(o)), _mm512_loadu_si512(at(o + 1)), hi);
            if (!kReplace) v = _mm512_or_si512(v, _mm512_loadu_si512(dst + o));
            _mm512_storeu_si512(dst + o, v);
        }
        if (!kShortTail) _mm512_storeu_si512(dst + lastAt, lastOut);
    }
}

bool HasAvx512() {
    static const bool has = __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
                            __builtin_cpu_supports("avx512vl") != 0;
    return has;
}
std::atomic<int> g_simdLevel{-1};  // -1: the best the processor has

template <bool kReplace, int kR>
void ShiftedRowsBy(const ShiftPlan& plan, const std::uint8_t* s, std::ptrdiff_t sStride, std::uint8_t* d,
                   std::ptrdiff_t dStride, int rows) {
    const int level = g_simdLevel.load(std::memory_order_relaxed);
    const int span = plan.full + 2;
    if (level != 0 && span > 64 && plan.overlapTail && HasAvx512()) {
        const int rest = span % 64;
        if (rest != 0 && rest <= 16) {
            ShiftedRowsAvx512<kReplace, kR, true>(plan, s, sStride, d, dStride, rows);
        } else {
            ShiftedRowsAvx512<kReplace, kR, false>(plan, s, sStride, d, dStride, rows);
        }
    } else {
        ShiftedRowsPortable<kReplace, kR>(plan, s, sStride, d, dStride, rows);
    }
}

template <bool kReplace>
void ShiftedRowsMode(const ShiftPlan& plan, const std::uint8_t* s, std::ptrdiff_t sStride, std::uint8_t* d,
                     std::ptrdiff_t dStride, int rows) {
    switch (plan.r) {
        case 1: ShiftedRowsBy<kReplace, 1>(plan, s, sStride, d, dStride, rows); break;
        case 2: ShiftedRowsBy<kReplace, 2>(plan, s, sStride, d, dStride, rows); break;
        case 3: ShiftedRowsBy<kReplace, 3>(plan, s, sStride, d, dStride, rows); break;
        case 4: ShiftedRowsBy<kReplace, 4>(plan, s, sStride, d, dStride, rows); break;
        case 5: ShiftedRowsBy<kReplace, 5>(plan, s, sStride, d, dStride, rows); break;
        case 6: ShiftedRowsBy<kReplace, 6>(plan, s, sStride, d, dStride, rows); break;
        default: ShiftedRowsBy<kReplace, 7>(plan, s, sStride, d, dStride, rows); break;
    }
}

// Rows of a shifted copy with at least one full destination byte each.
void ShiftedRows(const ShiftPlan& plan, const std::uint8_t* s, std::ptrdiff_t sStride, std::uint8_t* d,
                 std::ptrdiff_t dStride, int rows) {
    if (plan.replace) {
        ShiftedRowsMode<true>(plan, s, sStride, d, dStride, rows);
    } else {
        ShiftedRowsMode<false>(plan, s, sStride, d, dStride, rows);
    }
}

// The plan of a shifted copy of n bits from source bit sb to destination bit
// db ((sb ^ db) & 7 != 0); false when a row has no full destination byte.
bool ShiftPlanMake(int sb, int db, int n, bool replace, bool aliased, ShiftPlan* plan) {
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

int GrCopyBits1SimdSet(int level) { return grbit1::g_simdLevel.exchange(level < 0 ? -1 : 0); }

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

bool CopyArgsBad(const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect, const TYgrRect* dstRect) {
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
KelErr GrCopyBits1R0(TYgrPort* port, const TYgrBitMap* src, const TYgrBitMap* dst, const TYgrRect* srcRect,
                     const TYgrRect* dstRect, std::uint32_t mode, const TYgrRect* clip) {
    if (grbit1::CopyArgsBad(src, dst, srcRect, dstRect)) return KEL_OK;
    if (GrRectIsEmpty(*dstRect)) return KEL_OK;
    // The source covers the destination's size from its corner, limited to the
    // source rectangle and bitmap; moved into destination coordinates, and
    // cut by the clip and the destination rectangle. (Plain integers: this
    // runs for every glyph and band.)
    const int ox = dstRect->left - srcRect->left;
    const int oy = dstRect->top - srcRect->top;
    const TYgrRect clipRect = grbit1::CopyClip(port, dst, clip);
    const TYgrRect& sr = *srcRect;
    const TYgrRect& dr = *dstRect;
    const TYgrRect& sbd = src->bounds;
    const int cl = std::max({sr.left + ox, sbd.left + ox, static_cast<int>(clipRect.left), static_cast<int>(dr.left)});
    const int ct = std::max({sr.top + oy, sbd.top + oy, static_cast<int>(clipRect.top), static_cast<int>(dr.top)});
    const int cr = std::min({std::min(sr.right + ox, static_cast<int>(dr.right)), sbd.right + ox, static_cast<int>(clipRect.right)});
    const int cb = std::min({std::min(sr.bottom + oy, static_cast<int>(dr.bottom)), sbd.bottom + oy, static_cast<int>(clipRect.bottom)});
    if (cl >= cr || ct >= cb) return KEL_OK;
    const TYgrRect c{static_cast<std::int16_t>(cl), static_cast<std::int16_t>(ct), static_cast<std::int16_t>(cr),
                     static_cast<std::int16_t>(cb)};
    const bool replace = mode == GR_MODE_COPY;
    const int n = c.right - c.left;
    const int sb = c.left - ox - src->bounds.left;
    const int db = c.left - dst->bounds.left;
    int sy = c.top - oy - src->bounds.top;
    int dy = c.top - dst->bounds.top;
    // Whole rows of equal layout replaced: one block copy.
    if (replace && sb == 0 && db == 0 && src->rowBytes == dst->rowBytes && n == dst->rowBytes * 8 && src->baseAddr != dst->baseAddr) {
        std::memcpy(grbit1::RowPtr(*dst, dy), grbit1::RowPtr(*src, sy),
                    static_cast<std::size_t>(c.bottom - c.top) * static_cast<std::size_t>(dst->rowBytes));
        return KEL_OK;
    }
    grbit1::ShiftPlan plan{};
    if (((sb ^ db) & 7) != 0 && grbit1::ShiftPlanMake(sb, db, n, replace, src->baseAddr == dst->baseAddr, &plan)) {
        grbit1::ShiftedRows(plan, grbit1::RowPtr(*src, sy), src->rowBytes, grbit1::RowPtr(*dst, dy), dst->rowBytes,
                            c.bottom - c.top);
        return KEL_OK;
    }
    for (int y = c.top; y < c.bottom; ++y, ++sy, ++dy) {
        grbit1::RowCopy(grbit1::RowPtr(*src, sy), sb, grbit1::RowPtr(*dst, dy), db, n, replace);
    }
    return KEL_OK;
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
    return routines[index](port, src, dst, srcRect, dstRect, mode, clip);
}
