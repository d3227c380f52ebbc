// The 1-bit copies in every turn, one to one and scaled, against a reference
// that maps pixel by pixel; clipped against unclipped; the 8-bit copies.
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "kel/gr/gr.h"
#include "kel/gr/gr_internal.h"
#include "kel/gr/tests/gr_test_util.h"

namespace {

using grtest::Bits1;

// For each destination index the source indices read, by the integer error term:
// read sources (adding ld) until the error is positive, then emit destinations
// (subtracting ls) while it stays at or above zero.
std::vector<std::vector<int>> RefRuns(int ls, int ld) {
    std::vector<std::vector<int>> runs;
    int e = -(ls >> 1);
    int s = 0;
    std::vector<int> pending;
    while (static_cast<int>(runs.size()) < ld) {
        while (s < ls) {
            pending.push_back(s++);
            e += ld;
            if (e > 0) break;
        }
        do {
            runs.push_back(pending);
            e -= ls;
        } while (e >= 0 && static_cast<int>(runs.size()) < ld);
        pending.clear();
        if (s >= ls) {
            while (static_cast<int>(runs.size()) < ld) runs.push_back({ls - 1});
        }
    }
    return runs;
}

// A port that only selects the routine (its own clip is unlimited).
TYgrPort OpenPort() {
    TYgrPort port{};
    port.clipRect = GR_RECT_UNLIMITED;
    port.visRect = GR_RECT_UNLIMITED;
    return port;
}

bool Inside(const TYgrRect& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

// Reference copy into ref (a copy of the destination before the call).
void RefCopy(const Bits1& src, Bits1& ref, const TYgrRect& sr, const TYgrRect& dr, int dir, std::uint32_t mode,
             const TYgrRect& clip) {
    const int dw = dr.right - dr.left, dh = dr.bottom - dr.top;
    const int sw = sr.right - sr.left, sh = sr.bottom - sr.top;
    const bool scaled = dw != sw || dh != sh;
    const bool swap = (dir & 1) != 0;
    std::vector<std::vector<int>> xr, yr;
    if (scaled) {
        xr = RefRuns(swap ? sh : sw, dw);
        yr = RefRuns(swap ? sw : sh, dh);
    }
    for (int j = 0; j < dh; ++j) {
        for (int i = 0; i < dw; ++i) {
            const int dx = dr.left + i, dy = dr.top + j;
            if (!Inside(clip, dx, dy) || !Inside(ref.bm.bounds, dx, dy)) continue;
            // The source pixels this destination pixel reads.
            std::vector<std::pair<int, int>> srcs;
            if (!scaled) {
                switch (dir) {
                    case 0: srcs.push_back({sr.left + i, sr.top + j}); break;
                    case 1: srcs.push_back({sr.left + j, sr.bottom - 1 - i}); break;
                    case 2: srcs.push_back({sr.right - 1 - i, sr.bottom - 1 - j}); break;
                    default: srcs.push_back({sr.right - 1 - j, sr.top + i}); break;
                }
            } else {
                const int line = yr[static_cast<std::size_t>(j)].back();
                for (int k : xr[static_cast<std::size_t>(i)]) {
                    switch (dir) {
                        case 0: srcs.push_back({sr.left + k, sr.top + line}); break;
                        case 1: srcs.push_back({sr.left + line, sr.bottom - 1 - k}); break;
                        case 2: srcs.push_back({sr.right - 1 - k, sr.bottom - 1 - line}); break;
                        default: srcs.push_back({sr.right - 1 - line, sr.top + k}); break;
                    }
                }
            }
            bool readable = false, any = false;
            for (auto [sx, sy] : srcs) {
                if (!Inside(sr, sx, sy) || !Inside(src.bm.bounds, sx, sy)) continue;
                readable = true;
                any = any || src.Get(sx, sy);
            }
            if (!readable) continue;
            if (!scaled && dir == 0 && mode == 0) {
                ref.Set(dx, dy, any);
            } else if (any) {
                ref.Set(dx, dy, true);
            }
        }
    }
}

void ExpectSame(const Bits1& a, const Bits1& b, const char* what) {
    for (int y = a.bm.bounds.top; y < a.bm.bounds.bottom; ++y)
        for (int x = a.bm.bounds.left; x < a.bm.bounds.right; ++x)
            ASSERT_EQ(a.Get(x, y), b.Get(x, y)) << what << " at " << x << "," << y;
}

TEST(GrCopyBits1, EveryTurnAndScaleMatchesReferenceOnRandomBitmaps) {
    std::mt19937 rng(99);
    TYgrPort port = OpenPort();
    for (int iter = 0; iter < 1200; ++iter) {
        const int dir = iter % 4;
        Bits1 src(1 + static_cast<int>(rng() % 40), 1 + static_cast<int>(rng() % 30), static_cast<int>(rng() % 7) - 3,
                  static_cast<int>(rng() % 5) - 2);
        Bits1 dst(1 + static_cast<int>(rng() % 70), 1 + static_cast<int>(rng() % 40), static_cast<int>(rng() % 9) - 4, 0);
        src.Randomize(rng);
        dst.Randomize(rng);
        // Source rectangles may stick out of the source bitmap; destinations out of the destination.
        const TYgrRect sr = grtest::RandomRect(rng, -4, 42);
        if (GrRectEmpty(&sr)) continue;
        TYgrRect dr;
        const int kind = static_cast<int>(rng() % 3);
        const int sw = sr.right - sr.left, sh = sr.bottom - sr.top;
        if (kind == 0) {   // same size unturned: the one-to-one routine
            const int x = static_cast<int>(rng() % 80) - 10, y = static_cast<int>(rng() % 50) - 10;
            dr = TYgrRect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::int16_t>(x + sw),
                          static_cast<std::int16_t>(y + sh)};
        } else {
            dr = grtest::RandomRect(rng, -10, 80);
            if (GrRectEmpty(&dr)) continue;
        }
        const std::uint32_t mode = static_cast<std::uint32_t>(rng() % 8);   // every transfer mode
        const TYgrRect clip = (rng() % 2) ? grtest::RandomRect(rng, -10, 80) : GR_RECT_UNLIMITED;
        Bits1 ref = dst;
        ref.bm.baseAddr = ref.mem.data();
        port.txDir = static_cast<std::uint16_t>(dir);
        ASSERT_EQ(GrCopyBits1(&port, &src.bm, &dst.bm, &sr, &dr, mode, &clip), 0);
        RefCopy(src, ref, sr, dr, dir, mode, clip);
        ExpectSame(ref, dst, "copy");
        if (HasFatalFailure()) {
            ADD_FAILURE() << "iter " << iter << " dir " << dir << " kind " << kind << " mode " << mode;
            return;
        }
    }
}

TEST(GrCopyBits1, ClippedAndUnclippedLoopsGiveTheSamePixels) {
    std::mt19937 rng(4242);
    TYgrPort port = OpenPort();
    for (int iter = 0; iter < 400; ++iter) {
        port.txDir = static_cast<std::uint16_t>(iter % 4);
        Bits1 src(37, 23), a(90, 60), b(90, 60);
        src.Randomize(rng);
        a.Randomize(rng);
        std::memcpy(b.mem.data(), a.mem.data(), a.mem.size());
        const Bits1 orig = a;
        const TYgrRect sr{2, 1, 35, 20};
        const TYgrRect dr = (iter % 2) ? TYgrRect{5, 7, 38, 26} : grtest::RandomRect(rng, 0, 90);
        if (GrRectEmpty(&dr)) continue;
        const TYgrRect clip = grtest::RandomRect(rng, -5, 95);
        ASSERT_EQ(GrCopyBits1(&port, &src.bm, &a.bm, &sr, &dr, 0, &clip), 0);
        ASSERT_EQ(GrCopyBits1(&port, &src.bm, &b.bm, &sr, &dr, 0, &GR_RECT_UNLIMITED), 0);
        for (int y = 0; y < 60; ++y)
            for (int x = 0; x < 90; ++x) {
                const bool want = Inside(clip, x, y) ? b.Get(x, y) : orig.Get(x, y);
                ASSERT_EQ(a.Get(x, y), want) << iter << " " << x << "," << y;
            }
    }
}

TEST(GrCopyBits1, SmallCasesOfModesTurnsAndShrinking) {
    TYgrPort port = OpenPort();
    // 3 x 2 into 3 x 2, direction 0: mode 0 clears where the source is clear, mode 1 keeps.
    for (std::uint32_t mode : {0u, 1u}) {
        Bits1 src(3, 2), dst(3, 2);
        src.Set(0, 0, true);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) dst.Set(x, y, true);
        const TYgrRect r{0, 0, 3, 2};
        port.txDir = 0;
        GrCopyBits1(&port, &src.bm, &dst.bm, &r, &r, mode, nullptr);
        EXPECT_TRUE(dst.Get(0, 0));
        EXPECT_EQ(dst.Get(2, 1), mode == 1);
    }
    // Direction 1: a 2 x 3 source into 3 x 2 turns clockwise at 1:1.
    {
        Bits1 src(2, 3), dst(3, 2);
        src.Set(0, 2, true);   // bottom-left
        src.Set(1, 0, true);   // top-right
        const TYgrRect sr{0, 0, 2, 3}, dr{0, 0, 3, 2};
        port.txDir = 1;
        GrCopyBits1(&port, &src.bm, &dst.bm, &sr, &dr, 1, nullptr);
        EXPECT_TRUE(dst.Get(0, 0));
        EXPECT_TRUE(dst.Get(2, 1));
        EXPECT_FALSE(dst.Get(1, 0));
        EXPECT_FALSE(dst.Get(0, 1));
    }
    // Shrinking 4 x 1 to 2 x 1 keeps thin strokes.
    struct Shrink {
        const char* in;
        bool out0, out1;
    } shrinks[] = {{"0100", true, false}, {"1000", true, false}, {"0010", false, true}, {"0000", false, false}};
    for (const Shrink& c : shrinks) {
        Bits1 src(4, 1), dst(2, 1);
        for (int x = 0; x < 4; ++x) src.Set(x, 0, c.in[x] == '1');
        const TYgrRect sr{0, 0, 4, 1}, dr{0, 0, 2, 1};
        port.txDir = 0;
        GrCopyBits1(&port, &src.bm, &dst.bm, &sr, &dr, 1, nullptr);
        EXPECT_EQ(dst.Get(0, 0), c.out0) << c.in;
        EXPECT_EQ(dst.Get(1, 0), c.out1) << c.in;
    }
    // Without a port the scaled routine runs and the destination bitmap clips.
    Bits1 src(2, 2), dst(3, 3);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) src.Set(x, y, true);
    const TYgrRect sr{0, 0, 2, 2}, dr{1, 1, 5, 5};
    EXPECT_EQ(GrCopyBits1(nullptr, &src.bm, &dst.bm, &sr, &dr, 0, nullptr), 0);
    EXPECT_FALSE(dst.Get(0, 0));
    EXPECT_TRUE(dst.Get(2, 2));
}

TEST(GrCopyBits1, TurnedOneToOneCopiesOfNonSquareSourcesStayInsideTheSource) {
    // The source bitmap is exactly its rows: a read outside would be caught by the sanitizer.
    TYgrPort port = OpenPort();
    for (int dir = 1; dir < 4; ++dir) {
        Bits1 src(8, 3);
        for (auto& b : src.mem) b = 0xFF;
        Bits1 dst(40, 40);
        const TYgrRect sr{0, 0, 8, 3};
        const TYgrRect dr{10, 10, 18, 13};   // same size unturned: the one-to-one routine
        port.txDir = static_cast<std::uint16_t>(dir);
        ASSERT_EQ(GrCopyBits1(&port, &src.bm, &dst.bm, &sr, &dr, 1, nullptr), 0);
        int set = 0;
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x)
                if (dst.Get(x, y)) {
                    ++set;
                    EXPECT_TRUE(Inside(dr, x, y)) << dir;
                }
        // Only destination pixels whose source lies in the 8 x 3 source are written.
        EXPECT_EQ(set, dir == 2 ? 24 : 9) << dir;
    }
}

TEST(GrCopyBits8, DirectAndScaledWithHandlersAndClipping) {
    grtest::DevPort dp(12, 6, GR_COLOR_PAL8);
    ASSERT_EQ(dp.err, 0);
    GrFgColorPalSet(&dp.port, 9);
    GrBkColorPalSet(&dp.port, 200);
    std::uint8_t* d = dp.port.portBits.baseAddr;
    const int rb = dp.port.portBits.rowBytes;
    Bits1 mono(4, 1);
    mono.Set(1, 0, true);
    mono.Set(3, 0, true);
    struct Case {
        std::uint32_t mode;
        std::uint8_t want[4];
    } cases[] = {
        {0, {200, 9, 200, 9}}, {1, {50, 9, 50, 9}}, {3, {50, 200, 50, 200}}, {4, {9, 200, 9, 200}},
        {2, {50, static_cast<std::uint8_t>(~50), 50, static_cast<std::uint8_t>(~50)}},
    };
    const TYgrRect sr{0, 0, 4, 1}, dr{0, 0, 4, 1};
    for (const Case& c : cases) {
        std::memset(d, 50, static_cast<std::size_t>(rb) * 6);
        ASSERT_EQ(GrCopyBits8(&dp.port, &mono.bm, &dp.port.portBits, &sr, &dr, c.mode, nullptr), 0);
        for (int x = 0; x < 4; ++x) { EXPECT_EQ(d[x], c.want[x]) << c.mode << " x " << x; }
    }
    // 8-bit source: copy, or (skips the background index), scaled by two.
    std::uint8_t srcMem[4] = {1, 200, 3, 4};
    TYgrBitMap s8{srcMem, 4, TYgrRect{0, 0, 4, 1}, 1, 8};
    std::memset(d, 50, static_cast<std::size_t>(rb) * 6);
    ASSERT_EQ(GrCopyBits8(&dp.port, &s8, &dp.port.portBits, &sr, &dr, 1, nullptr), 0);
    EXPECT_EQ(d[0], 1);
    EXPECT_EQ(d[1], 50);
    const TYgrRect big{2, 1, 10, 3};
    ASSERT_EQ(GrCopyBits8(&dp.port, &s8, &dp.port.portBits, &sr, &big, 0, nullptr), 0);
    const std::uint8_t row1[] = {50, 50, 1, 1, 200, 200, 3, 3, 4, 4, 50, 50};
    for (int x = 0; x < 12; ++x) {
        EXPECT_EQ(d[rb + x], row1[x]) << x;
        EXPECT_EQ(d[2 * rb + x], row1[x]) << x;
    }
    EXPECT_EQ(d[3 * rb + 2], 50);
    // Outside visRect: nothing drawn, success.
    std::memset(d, 50, static_cast<std::size_t>(rb) * 6);
    const TYgrRect away{40, 40, 44, 41};
    EXPECT_EQ(GrCopyBits8(&dp.port, &s8, &dp.port.portBits, &sr, &away, 0, nullptr), 0);
    for (int i = 0; i < rb * 6; ++i) { ASSERT_EQ(d[i], 50); }
    // Failures are reported: an unsupported source depth, a missing bitmap.
    TYgrBitMap s4{srcMem, 4, TYgrRect{0, 0, 4, 1}, 0, 4};
    EXPECT_EQ(GrCopyBits8(&dp.port, &s4, &dp.port.portBits, &sr, &dr, 0, nullptr), GR_ERR_NO_BITMAP);
    TYgrBitMap none{nullptr, 4, TYgrRect{0, 0, 4, 1}, 1, 8};
    EXPECT_EQ(GrCopyBits8(&dp.port, &none, &dp.port.portBits, &sr, &dr, 0, nullptr), GR_ERR_NO_BITMAP);
}

}  // namespace

namespace {

// The vector code of shifted rows for the scope of a test (GrCopyBits1SimdSet).
struct SimdLevelScope {
    explicit SimdLevelScope(int level) : previous(GrCopyBits1SimdSet(level)) {}
    ~SimdLevelScope() { GrCopyBits1SimdSet(previous); }
    SimdLevelScope(const SimdLevelScope&) = delete;
    SimdLevelScope& operator=(const SimdLevelScope&) = delete;
    int previous;
};
// The best the processor has, AVX-512VBMI, AVX-512BW, AVX2, the portable code
// (a level the processor lacks runs the best one below it).
constexpr int kSimdLevels[] = {-1, 3, 2, 1, 0};

// A random band of srcW x 9 dots copied one to one, without a clip of its
// own, to dot dx of a random band dstW dots wide: the reference's pixels
// within the rectangle the copy keeps to.
void BandCopyMatches(TYgrPort& port, std::mt19937& rng, int srcW, int dstW, int dx, std::uint32_t mode,
                     const TYgrRect& keptTo, const char* what) {
    Bits1 src(srcW, 9), dst(dstW, 9);
    src.Randomize(rng);
    dst.Randomize(rng);
    Bits1 ref = dst;
    ref.bm.baseAddr = ref.mem.data();
    const TYgrRect sr{0, 0, static_cast<std::int16_t>(srcW), 9};
    const TYgrRect dr{static_cast<std::int16_t>(dx), 0, static_cast<std::int16_t>(dx + srcW), 9};
    ASSERT_EQ(GrCopyBits1(&port, &src.bm, &dst.bm, &sr, &dr, mode, nullptr), 0);
    RefCopy(src, ref, sr, dr, 0, mode, keptTo);
    ExpectSame(ref, dst, what);
}

// Bands whose rows are exactly the band's bytes, on every vector path: the
// shifted copies of the first and last rows must not read the byte before or
// after the band's memory (the sanitizer sees such a read). Widths and shifts
// give last vectors of 16 and of 64 bytes and spans of whole vectors; the edge
// bytes take their bits from one source byte each (the random test below has
// edges that take them from two).
TEST(GrCopyBits1, WholeRowBandsCopyAsBlocksAndShiftedBandsMatch) {
    std::mt19937 rng(5);
    TYgrPort port = OpenPort();
    struct Case {
        int srcW, dstW, dx;
        std::uint32_t mode;
    } cases[] = {{576, 576, 0, 0}, {576, 576, 0, 1}, {576, 640, 3, 0}, {576, 640, 13, 1}, {64, 64, 0, 0},
                 {576, 640, 7, 0}, {512, 640, 5, 0}, {512, 640, 2, 1}, {544, 640, 1, 0},
                 {640, 704, 3, 0}, {640, 704, 6, 1}, {1000, 1024, 4, 0}, {1000, 1024, 9, 1}};
    for (int level : kSimdLevels) {
        const SimdLevelScope scope(level);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "level " << level << " width " << c.srcW << " dx " << c.dx);
            BandCopyMatches(port, rng, c.srcW, c.dstW, c.dx, c.mode, GR_RECT_UNLIMITED, "band");
            if (HasFatalFailure()) return;
        }
    }
}

// A one-to-one copy given no clip of its own keeps inside the port's clip
// rectangle and its visible rectangle, each limiting it alone, both, or
// leaving nothing; for bands copied as they lie, shifted, and short rows.
TEST(GrCopyBits1, CopiesWithoutTheirOwnClipKeepInsideThePortsClipAndVisibleRectangles) {
    std::mt19937 rng(63);
    struct Limits {
        TYgrRect clipRect, visRect;
    } limits[] = {{GR_RECT_UNLIMITED, TYgrRect{5, 2, 600, 7}},  {TYgrRect{9, 1, 570, 8}, GR_RECT_UNLIMITED},
                  {TYgrRect{0, 3, 300, 9}, TYgrRect{100, 0, 640, 6}}, {TYgrRect{0, 0, 200, 9}, TYgrRect{300, 0, 640, 9}},
                  {TYgrRect{-50, -5, 700, 20}, TYgrRect{-9, -9, 900, 90}}};
    struct Copy {
        int srcW, dx;
        std::uint32_t mode;
    } copies[] = {{576, 0, 0}, {576, 3, 0}, {576, 13, 1}, {40, 5, 0}};
    for (int level : kSimdLevels) {
        const SimdLevelScope scope(level);
        for (const Limits& l : limits) {
            for (const Copy& c : copies) {
                SCOPED_TRACE(::testing::Message() << "level " << level << " clip " << l.clipRect.left << ","
                                                  << l.clipRect.top << " vis " << l.visRect.left << ","
                                                  << l.visRect.top << " width " << c.srcW << " dx " << c.dx);
                TYgrPort port = OpenPort();
                port.clipRect = l.clipRect;
                port.visRect = l.visRect;
                BandCopyMatches(port, rng, c.srcW, 640, c.dx, c.mode, GrRectAnd(l.clipRect, l.visRect), "port clip");
                if (HasFatalFailure()) return;
            }
        }
    }
}

}  // namespace

namespace {

// Shifted one-to-one copies (source and destination bit offsets differ) of
// rows from a few dots to beyond a 576-dot band, in every transfer mode, on
// the vector code the processor offers and on the portable code: the same
// pixels as the reference. Also within one bitmap (rows apart), where the
// last vector of a row may not overlap the one before.
TEST(GrCopyBits1, ShiftedRowsOfEveryModeMatchTheReferenceOnEveryVectorPath) {
    std::mt19937 rng(2024);
    TYgrPort port = OpenPort();
    for (int level : kSimdLevels) {
        const SimdLevelScope scope(level);
        for (int iter = 0; iter < 240; ++iter) {
            SCOPED_TRACE(::testing::Message() << "level " << level << " iter " << iter);
            const int width = 1 + static_cast<int>(rng() % 1100);
            const int srcX = static_cast<int>(rng() % 16) - 3;
            int dstX = static_cast<int>(rng() % 16) - 3;
            if (((srcX ^ dstX) & 7) == 0) ++dstX;   // shifted
            const int rows = 1 + static_cast<int>(rng() % 4);
            const std::uint32_t mode = static_cast<std::uint32_t>(iter % 8);
            const bool sameBitmap = iter % 5 == 4;
            Bits1 dst(1130 + static_cast<int>(rng() % 40), sameBitmap ? 2 * rows : rows + 2);
            Bits1 src(width + 20, rows + static_cast<int>(rng() % 3));
            dst.Randomize(rng);
            src.Randomize(rng);
            const Bits1 before = sameBitmap ? dst : src;   // what the copy reads
            const std::int16_t srcTop = 0;
            const std::int16_t dstTop = static_cast<std::int16_t>(sameBitmap ? rows : 1);
            const TYgrRect sr{static_cast<std::int16_t>(srcX), srcTop, static_cast<std::int16_t>(srcX + width),
                              static_cast<std::int16_t>(srcTop + rows)};
            const TYgrRect dr{static_cast<std::int16_t>(dstX), dstTop, static_cast<std::int16_t>(dstX + width),
                              static_cast<std::int16_t>(dstTop + rows)};
            const TYgrRect clip = (rng() % 3) == 0 ? grtest::RandomRect(rng, -5, 1200) : GR_RECT_UNLIMITED;
            Bits1 ref = dst;
            ref.bm.baseAddr = ref.mem.data();
            ASSERT_EQ(GrCopyBits1(&port, sameBitmap ? &dst.bm : &src.bm, &dst.bm, &sr, &dr, mode, &clip), 0);
            RefCopy(before, ref, sr, dr, 0, mode, clip);
            ExpectSame(ref, dst, "shifted copy");
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace

namespace {

// The best vector code of this processor, asked of it as the copy code asks:
// 0 portable, 1 AVX2, 2 AVX-512BW (with F and VL), 3 AVX-512VBMI as well.
int ProcessorBestLevel() {
    const bool avx512 = __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
                        __builtin_cpu_supports("avx512vl") != 0;
    if (!avx512) return __builtin_cpu_supports("avx2") != 0 ? 1 : 0;
    return __builtin_cpu_supports("avx512vbmi") != 0 ? 3 : 2;
}

// The path copies take at a level (-1: the best).
int PathOfLevel(int level) { return level < 0 ? ProcessorBestLevel() : std::min(level, ProcessorBestLevel()); }

// The levels' names in test names, and the code each runs.
constexpr const char* kLevelNames[] = {"Portable", "Avx2", "Avx512bw", "Avx512vbmi"};
constexpr const char* kLevelCode[] = {"portable", "AVX2", "AVX-512BW", "AVX-512VBMI"};

// Shifted rows of the given widths at every pair of source and destination
// bit offsets (every shift, edge bytes from one source byte and from two), in
// copy and or, on the vector code of one level: the same bytes as a
// bit-by-bit copy, bits outside the rectangle kept. The source memory is
// exactly its rows, the run starting at its first byte and ending in its
// last, so a read beside the run shows under the sanitizer.
void ShiftedRowsMatchABitCopy(TYgrPort& port, std::mt19937& rng, int level, const std::vector<int>& widths) {
    constexpr int kRows = 3;   // an odd count: rows go two at a time, and one is left
    const SimdLevelScope scope(level);
    ASSERT_EQ(GrCopyBits1SimdPath(), level) << "the copies do not take the level's code";
    for (int width : widths) {
        for (int srcX = 0; srcX < 8; ++srcX) {
            const int rowBytes = (srcX + width + 7) / 8;
            std::vector<std::uint8_t> srcMem(static_cast<std::size_t>(rowBytes) * kRows);
            for (auto& b : srcMem) b = static_cast<std::uint8_t>(rng());
            const TYgrBitMap src{srcMem.data(), static_cast<std::int16_t>(rowBytes),
                                 TYgrRect{0, 0, static_cast<std::int16_t>(rowBytes * 8), kRows}, 0, 1};
            auto srcBit = [&](int x, int y) {
                return (srcMem[static_cast<std::size_t>(y * rowBytes + (x >> 3))] & (0x80 >> (x & 7))) != 0;
            };
            for (int dstX = 0; dstX < 8; ++dstX) {
                for (std::uint32_t mode : {0u, 1u}) {
                    Bits1 dst(dstX + width + 9, kRows);
                    dst.Randomize(rng);
                    Bits1 ref = dst;
                    ref.bm.baseAddr = ref.mem.data();
                    for (int y = 0; y < kRows; ++y) {
                        for (int i = 0; i < width; ++i) {
                            const bool v = srcBit(srcX + i, y);
                            if (mode == 0 || v) ref.Set(dstX + i, y, v);
                        }
                    }
                    const TYgrRect sr{static_cast<std::int16_t>(srcX), 0, static_cast<std::int16_t>(srcX + width),
                                      kRows};
                    const TYgrRect dr{static_cast<std::int16_t>(dstX), 0, static_cast<std::int16_t>(dstX + width),
                                      kRows};
                    ASSERT_EQ(GrCopyBits1(&port, &src, &dst.bm, &sr, &dr, mode, nullptr), 0);
                    ASSERT_TRUE(dst.mem == ref.mem) << "level " << level << " width " << width << " from "
                                                    << srcX << " to " << dstX << " mode " << mode;
                }
            }
        }
    }
}

// The tables of shifted rows on one level of vector code each, every level
// this processor has; a level it lacks is skipped and says so.
class GrCopyBits1Level : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (GetParam() > ProcessorBestLevel())
            GTEST_SKIP() << "level " << GetParam() << " (" << kLevelCode[GetParam()]
                         << ") not run: this processor has no " << kLevelCode[GetParam()]
                         << "; its best vector code is level " << ProcessorBestLevel() << " ("
                         << kLevelCode[ProcessorBestLevel()] << ")";
    }
};

// Shifted rows of every span the 16-byte vector code splits in its own way
// (one vector plus a last one overlapping it by 1 to 15 bytes, then with
// whole vectors between), and the spans of one 64-byte vector and a little
// more that the wider code takes or leaves to the AVX2 rows (AVX-512
// processors take the AVX2 rows for spans up to 64 bytes).
TEST_P(GrCopyBits1Level, ShiftedRowTailsOfEveryLengthAtEveryShiftMatchABitCopy) {
    std::mt19937 rng(63);
    TYgrPort port = OpenPort();
    std::vector<int> widths;
    for (int w = 1; w <= 48; ++w) widths.push_back(w);
    // Every third (fifth) width: with every destination offset, still every
    // span and every end bit; spans of up to 97 bytes, so that every count of
    // whole vectors between the edge vectors is written out or looped over.
    for (int w = 112; w <= 400; w += 3) widths.push_back(w);
    for (int w = 505; w <= 775; w += 5) widths.push_back(w);
    ShiftedRowsMatchABitCopy(port, rng, GetParam(), widths);
}

// Shifted rows of more than one 64-byte vector: a first vector and a last one
// of 16 bytes overlapping it by 1 to 15 bytes or not at all, or one of 64
// bytes overlapping it or not, then the same with one, two and three whole
// vectors between (the AVX-512VBMI and AVX-512BW rows' kinds; the AVX2 and
// the portable rows take them too). Each width 8 * span - 4 gives spans of
// span and span + 1 bytes across the destination offsets.
TEST_P(GrCopyBits1Level, ShiftedRowsOfWideVectorsAtEverySpanKindAndShiftMatchABitCopy) {
    std::mt19937 rng(64);
    TYgrPort port = OpenPort();
    std::vector<int> widths;
    for (int span : {65, 66, 72, 79, 80, 81, 100, 127, 128, 129, 136, 143, 144, 145, 170, 191, 192, 193, 200, 207, 208,
                     209, 255, 256, 257, 264})
        widths.push_back(8 * span - 4);
    ShiftedRowsMatchABitCopy(port, rng, GetParam(), widths);
}

INSTANTIATE_TEST_SUITE_P(EveryVectorPath, GrCopyBits1Level, ::testing::Values(0, 1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) { return kLevelNames[info.param]; });

// A level set takes effect at the next copy, whatever path the copies before
// it took: the path the copies take is the level's, as far as the processor
// has it, from every level to every other.
TEST(GrCopyBits1, ALevelSetTakesEffectAtTheNextCopyFromEveryOtherLevel) {
    std::mt19937 rng(988);
    TYgrPort port = OpenPort();
    const SimdLevelScope restore(-1);
    for (int from = -1; from <= 3; ++from) {
        for (int to = -1; to <= 3; ++to) {
            SCOPED_TRACE(::testing::Message() << "from level " << from << " to " << to);
            GrCopyBits1SimdSet(from);
            BandCopyMatches(port, rng, 576, 640, 3, 0, GR_RECT_UNLIMITED, "before the switch");
            ASSERT_EQ(GrCopyBits1SimdPath(), PathOfLevel(from));
            GrCopyBits1SimdSet(to);
            ASSERT_EQ(GrCopyBits1SimdPath(), PathOfLevel(to));
            BandCopyMatches(port, rng, 576, 640, 3, 0, GR_RECT_UNLIMITED, "after the switch");
            ASSERT_EQ(GrCopyBits1SimdPath(), PathOfLevel(to));
        }
    }
}

// Which rows take an unaliased shifted copy on each path, by the bytes its
// rows span: on the AVX-512 paths a span of up to one 64-byte vector (64
// bytes included) goes to the AVX2 rows, only a longer one to the
// AVX-512VBMI rows or the AVX-512BW plan. This holds on any processor, so a
// wrong boundary shows here even where the processor cannot run the wide code.
TEST(GrCopyBits1, ShiftedCopiesGoToTheRowsOfTheirPathAndSpan) {
    using Rows = GrShiftedRows;
    struct Case {
        int path, span;
        Rows rows;
    } cases[] = {
        {0, 16, Rows::kPlan},  {0, 17, Rows::kPlan},  {0, 64, Rows::kPlan},  {0, 65, Rows::kPlan},
        {1, 16, Rows::kPlan},  {1, 17, Rows::kAvx2},  {1, 64, Rows::kAvx2},  {1, 65, Rows::kAvx2},  {1, 300, Rows::kAvx2},
        {2, 16, Rows::kPlan},  {2, 17, Rows::kAvx2},  {2, 63, Rows::kAvx2},  {2, 64, Rows::kAvx2},  {2, 65, Rows::kPlan},
        {3, 16, Rows::kPlan},  {3, 17, Rows::kAvx2},  {3, 63, Rows::kAvx2},  {3, 64, Rows::kAvx2},  {3, 65, Rows::kVbmi},
        {3, 300, Rows::kVbmi},
    };
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<int>(GrCopyBits1DirectRows(c.path, c.span)), static_cast<int>(c.rows))
            << "path " << c.path << " span " << c.span << " (0 the plan's rows, 1 AVX2, 2 AVX-512VBMI)";
}

}  // namespace
