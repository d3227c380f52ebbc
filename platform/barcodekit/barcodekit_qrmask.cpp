// The QR Code mask choice of the kit (see barcodekit_qrmask.h).
//
// A symbol's modules are either function modules (finder patterns and their
// separators, timing patterns, alignment patterns, format and version
// information, the dark module) or data modules; a mask inverts the data
// modules where its pattern holds. The choice holds the symbol as lines of
// bits, its rows and its columns, one to three 64-bit words a line, so that
// each rule scores a whole line with a few word operations.
#include "platform/barcodekit/barcodekit_qrmask.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace bc_qrmask {
namespace {

constexpr int kMaxSize = 177;
constexpr int kMaxWords = 3;
constexpr int kPeriod = 12;  // every mask repeats after 12 rows and after 12 columns

// Whether mask `m` inverts the module at row `i`, column `j`.
bool MaskHolds(int m, int i, int j) {
    switch (m) {
        case 0: return (i + j) % 2 == 0;
        case 1: return i % 2 == 0;
        case 2: return j % 3 == 0;
        case 3: return (i + j) % 3 == 0;
        case 4: return (i / 2 + j / 3) % 2 == 0;
        case 5: return (i * j) % 2 + (i * j) % 3 == 0;
        case 6: return ((i * j) % 2 + (i * j) % 3) % 2 == 0;
        default: return ((i + j) % 2 + (i * j) % 3) % 2 == 0;
    }
}

// The masks' patterns as lines of bits: rows by the row's place in the
// period, columns by the column's.
struct Patterns {
    std::uint64_t rows[8][kPeriod][kMaxWords] = {};
    std::uint64_t columns[8][kPeriod][kMaxWords] = {};
    Patterns() {
        for (int m = 0; m < 8; ++m) {
            for (int p = 0; p < kPeriod; ++p) {
                for (int k = 0; k < kMaxWords * 64; ++k) {
                    const std::uint64_t bit = std::uint64_t{1} << (k & 63);
                    if (MaskHolds(m, p, k)) rows[m][p][k >> 6] |= bit;
                    if (MaskHolds(m, k, p)) columns[m][p][k >> 6] |= bit;
                }
            }
        }
    }
};

const Patterns& MaskPatterns() {
    static const Patterns patterns;
    return patterns;
}

template <int W>
struct Line {
    std::uint64_t w[W];
};

template <int W>
inline Line<W> operator&(Line<W> a, const Line<W>& b) {
    for (int i = 0; i < W; ++i) a.w[i] &= b.w[i];
    return a;
}
template <int W>
inline Line<W> operator|(Line<W> a, const Line<W>& b) {
    for (int i = 0; i < W; ++i) a.w[i] |= b.w[i];
    return a;
}
template <int W>
inline Line<W> operator^(Line<W> a, const Line<W>& b) {
    for (int i = 0; i < W; ++i) a.w[i] ^= b.w[i];
    return a;
}
template <int W>
inline Line<W> operator~(Line<W> a) {
    for (int i = 0; i < W; ++i) a.w[i] = ~a.w[i];
    return a;
}
// Bit k of the result is bit k + n of the line (modules further along move back).
template <int W>
inline Line<W> Down(const Line<W>& a, int n) {
    Line<W> out;
    for (int i = 0; i < W; ++i) out.w[i] = (a.w[i] >> n) | (i + 1 < W ? a.w[i + 1] << (64 - n) : 0);
    return out;
}
// Bit k of the result is bit k - n of the line; nothing comes in before the first module.
template <int W>
inline Line<W> Up(const Line<W>& a, int n) {
    Line<W> out;
    for (int i = 0; i < W; ++i) out.w[i] = (a.w[i] << n) | (i > 0 ? a.w[i - 1] >> (64 - n) : 0);
    return out;
}
template <int W>
inline int Count(const Line<W>& a) {
    int n = 0;
    for (int i = 0; i < W; ++i) n += __builtin_popcountll(a.w[i]);
    return n;
}

template <int W>
inline Line<W> FromWords(const std::uint64_t* words) {
    Line<W> l;
    for (int i = 0; i < W; ++i) l.w[i] = words[i];
    return l;
}

// The symbol unmasked as rows and columns, its function modules, and the
// lines under the mask being scored.
template <int W>
struct Grid {
    int size = 0;
    Line<W> valid{};  // the bits of a line's modules
    Line<W> function[kMaxSize];  // the same as rows and as columns: the layout is symmetric
    Line<W> rows[kMaxSize];
    Line<W> columns[kMaxSize];
    Line<W> maskedRows[kMaxSize];
    Line<W> maskedColumns[kMaxSize];
};

template <int W>
inline void SetBit(Line<W>* lines, int line, int k, bool on) {
    const std::uint64_t bit = std::uint64_t{1} << (k & 63);
    if (on) {
        lines[line].w[k >> 6] |= bit;
    } else {
        lines[line].w[k >> 6] &= ~bit;
    }
}

template <int W>
void Fill(Grid<W>& g, int r0, int c0, int rows, int cols) {
    for (int r = r0; r < r0 + rows; ++r) {
        for (int c = c0; c < c0 + cols; ++c) SetBit(g.function, r, c, true);
    }
}

// Marks the function modules of the symbol.
template <int W>
void FunctionModules(Grid<W>& g) {
    const int size = g.size;
    for (int r = 0; r < size; ++r) g.function[r] = Line<W>{};
    const int version = (size - 17) / 4;
    // Finder patterns with their separators and the format information beside them.
    Fill(g, 0, 0, 9, 9);
    Fill(g, 0, size - 8, 9, 8);
    Fill(g, size - 8, 0, 8, 9);
    // Timing patterns.
    Fill(g, 6, 0, 1, size);
    Fill(g, 0, 6, size, 1);
    // Alignment patterns: centres at every pair of the positions, but those on the finders.
    if (version >= 2) {
        const int count = version / 7 + 2;
        const int step = version == 32 ? 26 : (version * 4 + count * 2 + 1) / (count * 2 - 2) * 2;
        int at[7];
        at[0] = 6;
        for (int i = count - 1, p = size - 7; i >= 1; --i, p -= step) at[i] = p;
        for (int a = 0; a < count; ++a) {
            for (int b = 0; b < count; ++b) {
                if ((a == 0 && b == 0) || (a == 0 && b == count - 1) || (a == count - 1 && b == 0)) continue;
                Fill(g, at[a] - 2, at[b] - 2, 5, 5);
            }
        }
    }
    // Version information.
    if (version >= 7) {
        Fill(g, size - 11, 0, 3, 6);
        Fill(g, 0, size - 11, 6, 3);
    }
}

// The 15 format bits of a level and a mask: the level's two bits (L 01,
// M 00, Q 11, H 10) and the mask's three, their BCH(15,5) remainder, XOR 0x5412.
int FormatBits(int levelBits, int mask) {
    const int data = (levelBits << 3) | mask;
    int rem = data;
    for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ (((rem >> 9) & 1) * 0x537);
    return ((data << 10) | (rem & 0x3FF)) ^ 0x5412;
}

struct Place {
    int r;
    int c;
};
// The places of the 15 format bits beside the top-left finder, bit 0 first.
constexpr Place kFormatPlaces[15] = {{0, 8}, {1, 8}, {2, 8}, {3, 8}, {4, 8}, {5, 8}, {7, 8}, {8, 8},
                                     {8, 7}, {8, 5}, {8, 4}, {8, 3}, {8, 2}, {8, 1}, {8, 0}};
// The place of bit i of the second copy: along row 8 from the right edge
// (bits 0-7), then down column 8 from 7 modules above the bottom edge (bits 8-14).
Place SecondFormatPlace(int size, int i) { return i < 8 ? Place{8, size - 1 - i} : Place{size - 15 + i, 8}; }

// Writes both copies of the format information into rows and columns.
template <int W>
void PlaceFormat(Line<W>* rows, Line<W>* columns, int size, int bits) {
    for (int i = 0; i < 15; ++i) {
        const bool on = ((bits >> i) & 1) != 0;
        for (const Place p : {kFormatPlaces[i], SecondFormatPlace(size, i)}) {
            SetBit(rows, p.r, p.c, on);
            SetBit(columns, p.c, p.r, on);
        }
    }
}

bool Dark(const Row* rows, int r, int c) { return ((rows[r][c >> 3] >> (c & 7)) & 1) != 0; }

// The level bits and the mask the symbol's format information names.
void ReadFormat(const Row* rows, int* levelBits, int* mask) {
    int bits = 0;
    for (int i = 0; i < 15; ++i) bits |= (Dark(rows, kFormatPlaces[i].r, kFormatPlaces[i].c) ? 1 : 0) << i;
    bits ^= 0x5412;
    *mask = (bits >> 10) & 7;
    *levelBits = bits >> 13;
}

// Reads the symbol into the grid, its data unmasked from `encodedMask`.
template <int W>
void Unmask(const Row* in, Grid<W>& g, int encodedMask) {
    const int size = g.size;
    g.valid = Line<W>{};
    for (int k = 0; k < size; ++k) SetBit(&g.valid, 0, k, true);
    FunctionModules(g);
    const Patterns& pat = MaskPatterns();
    for (int r = 0; r < size; ++r) {
        std::uint64_t words[kMaxWords] = {};
        std::memcpy(words, in[r], static_cast<std::size_t>(size + 7) / 8);
        const Line<W> mask = FromWords<W>(pat.rows[encodedMask][r % kPeriod]) & ~g.function[r] & g.valid;
        g.rows[r] = FromWords<W>(words) ^ mask;
        g.columns[r] = Line<W>{};
    }
    for (int r = 0; r < size; ++r) {
        for (int c = 0; c < size; ++c) {
            if (((g.rows[r].w[c >> 6] >> (c & 63)) & 1) != 0) SetBit(g.columns, c, r, true);
        }
    }
}

// The symbol under `mask`, with its format information, into the masked lines.
template <int W>
void Masked(Grid<W>& g, int levelBits, int mask) {
    const Patterns& pat = MaskPatterns();
    for (int k = 0; k < g.size; ++k) {
        const Line<W> keep = ~g.function[k] & g.valid;
        g.maskedRows[k] = g.rows[k] ^ (FromWords<W>(pat.rows[mask][k % kPeriod]) & keep);
        g.maskedColumns[k] = g.columns[k] ^ (FromWords<W>(pat.columns[mask][k % kPeriod]) & keep);
    }
    PlaceFormat(g.maskedRows, g.maskedColumns, g.size, FormatBits(levelBits, mask));
}

// Rules 1 and 3 over one line of dark modules `x`:
// rule 1, each run of five or more modules of one colour scores its length
// less two (each window of five alike counts one, each run's first window
// two more);
// rule 3, each dark-light-dark-dark-dark-light-dark run with four light
// modules before or after it (outside the symbol counts as light) scores 40.
template <int W>
int LinePenalty(const Line<W>& x, const Line<W>& valid) {
    int score = 0;
    for (const Line<W>& v : {x, ~x & valid}) {
        const Line<W> five = v & Down(v, 1) & Down(v, 2) & Down(v, 3) & Down(v, 4);
        score += Count(five) + 2 * Count(five & ~Up(five, 1));
    }
    const Line<W> finder = x & ~Down(x, 1) & Down(x, 2) & Down(x, 3) & Down(x, 4) & ~Down(x, 5) & Down(x, 6);
    if (Count(finder) != 0) {
        const Line<W> lightBefore = ~(Up(x, 1) | Up(x, 2) | Up(x, 3) | Up(x, 4));
        const Line<W> lightAfter = ~(Down(x, 7) | Down(x, 8) | Down(x, 9) | Down(x, 10));
        score += 40 * Count(finder & (lightBefore | lightAfter));
    }
    return score;
}

template <int W>
int Score(const Grid<W>& g) {
    const int size = g.size;
    int score = 0;
    int dark = 0;
    for (int k = 0; k < size; ++k) {
        score += LinePenalty(g.maskedRows[k], g.valid) + LinePenalty(g.maskedColumns[k], g.valid);
        dark += Count(g.maskedRows[k]);
    }
    // Rule 2: each 2x2 block of one colour scores 3.
    for (int r = 0; r + 1 < size; ++r) {
        const Line<W>& a = g.maskedRows[r];
        const Line<W> alike = ~(a ^ g.maskedRows[r + 1]) & g.valid;
        score += 3 * Count(alike & Down(alike, 1) & ~(a ^ Down(a, 1)));
    }
    // Rule 4: 10 for each whole 5 % the dark modules lie away from half.
    const int total = size * size;
    score += 10 * (std::abs(dark * 20 - total * 10) / total);
    return score;
}

// Scores the masks of the symbol in `rows`; with `rewrite`, rewrites it to the winner.
template <int W>
int Choose(const Row* rows, int size, int penalties[8], Row* rewrite) {
    Grid<W> g;  // at most 21 KB, on the stack as libzint keeps its own grids
    g.size = size;
    int levelBits = 0;
    int encodedMask = 0;
    ReadFormat(rows, &levelBits, &encodedMask);
    Unmask(rows, g, encodedMask);
    int best = 0;
    for (int m = 0; m < 8; ++m) {
        Masked(g, levelBits, m);
        penalties[m] = Score(g);
        if (penalties[m] < penalties[best]) best = m;
    }
    if (rewrite != nullptr && best != encodedMask) {
        Masked(g, levelBits, best);
        for (int r = 0; r < size; ++r) std::memcpy(rewrite[r], g.maskedRows[r].w, static_cast<std::size_t>(size + 7) / 8);
    }
    return best;
}

int ChooseBySize(const Row* rows, int size, int penalties[8], Row* rewrite) {
    if (size <= 64) return Choose<1>(rows, size, penalties, rewrite);
    if (size <= 128) return Choose<2>(rows, size, penalties, rewrite);
    return Choose<3>(rows, size, penalties, rewrite);
}

}  // namespace

void QrMaskPenalties(const Row* rows, int size, int penalties[8]) {
    ChooseBySize(rows, size, penalties, nullptr);
}

int QrMaskChoose(Row* rows, int size) {
    int penalties[8];
    return ChooseBySize(rows, size, penalties, rows);
}

}  // namespace bc_qrmask
