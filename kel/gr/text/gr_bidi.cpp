// Bidirectional reordering (explicit levels, weak and neutral types,
// implicit levels, whitespace, mirroring and reversal) and Arabic joining.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kel/gr/text/gr_text.h"
#include "kel/trace/trace.h"

namespace grbidi {

// Turns text from reading order into drawing order and picks the connected shapes of Arabic
// letters. GrBidiReorder classifies characters through a sorted table, assigns embedding levels,
// lets ResolveRun refine each run of equal level, and then reverses by level, rewriting the text
// in place. Its working arrays sit in one thread-local object. The joining half works from
// constant tables and keeps no state; GrArabicShapeLine expects visual order, so it belongs after
// the reordering, and there the letter on the left is the one read next.
struct Range {
    std::uint32_t lo, hi;
    std::uint8_t cls;
};

// Ranges in ascending order; everything not listed is ON.
constexpr Range kBidiRanges[] = {
    {0x0009, 0x0009, GR_BIDI_S},   {0x000A, 0x000A, GR_BIDI_B},    {0x000B, 0x000B, GR_BIDI_S},
    {0x000C, 0x000C, GR_BIDI_WS},  {0x000D, 0x000D, GR_BIDI_B},    {0x001C, 0x001E, GR_BIDI_B},
    {0x001F, 0x001F, GR_BIDI_S},   {0x0020, 0x0020, GR_BIDI_WS},   {0x0023, 0x0025, GR_BIDI_ET},
    {0x002B, 0x002B, GR_BIDI_ET},  {0x002C, 0x002C, GR_BIDI_CS},   {0x002D, 0x002D, GR_BIDI_ET},
    {0x002E, 0x002E, GR_BIDI_CS},  {0x002F, 0x002F, GR_BIDI_ES},   {0x0030, 0x0039, GR_BIDI_EN},
    {0x003A, 0x003A, GR_BIDI_CS},  {0x0041, 0x005A, GR_BIDI_L},    {0x0061, 0x007A, GR_BIDI_L},
    {0x007F, 0x007F, GR_BIDI_BN},  {0x0085, 0x0085, GR_BIDI_B},    {0x00A0, 0x00A0, GR_BIDI_CS},
    {0x00A2, 0x00A5, GR_BIDI_ET},  {0x00AA, 0x00AA, GR_BIDI_L},    {0x00B0, 0x00B1, GR_BIDI_ET},
    {0x00B2, 0x00B3, GR_BIDI_EN},  {0x00B5, 0x00B5, GR_BIDI_L},    {0x00B9, 0x00B9, GR_BIDI_EN},
    {0x00BA, 0x00BA, GR_BIDI_L},   {0x00C0, 0x00D6, GR_BIDI_L},    {0x00D8, 0x00F6, GR_BIDI_L},
    {0x00F8, 0x02FF, GR_BIDI_L},   {0x0300, 0x036F, GR_BIDI_NSM},  {0x0370, 0x0482, GR_BIDI_L},
    {0x0483, 0x0489, GR_BIDI_NSM}, {0x048A, 0x058F, GR_BIDI_L},
    // Hebrew: letters R, points NSM.
    {0x0590, 0x0590, GR_BIDI_R},   {0x0591, 0x05BD, GR_BIDI_NSM},  {0x05BE, 0x05BE, GR_BIDI_R},
    {0x05BF, 0x05BF, GR_BIDI_NSM}, {0x05C0, 0x05C0, GR_BIDI_R},    {0x05C1, 0x05C2, GR_BIDI_NSM},
    {0x05C3, 0x05C3, GR_BIDI_R},   {0x05C4, 0x05C5, GR_BIDI_NSM},  {0x05C6, 0x05C6, GR_BIDI_R},
    {0x05C7, 0x05C7, GR_BIDI_NSM}, {0x05C8, 0x05FF, GR_BIDI_R},
    // Arabic.
    {0x0600, 0x0603, GR_BIDI_AN},  {0x0604, 0x0605, GR_BIDI_AL},   {0x0606, 0x0607, GR_BIDI_ON},
    {0x0608, 0x0608, GR_BIDI_AL},  {0x0609, 0x060A, GR_BIDI_ET},   {0x060B, 0x060B, GR_BIDI_AL},
    {0x060C, 0x060C, GR_BIDI_CS},  {0x060D, 0x060D, GR_BIDI_AL},   {0x060E, 0x060F, GR_BIDI_ON},
    {0x0610, 0x061A, GR_BIDI_NSM}, {0x061B, 0x064A, GR_BIDI_AL},   {0x064B, 0x065E, GR_BIDI_NSM},
    {0x065F, 0x065F, GR_BIDI_AL},  {0x0660, 0x0669, GR_BIDI_AN},   {0x066A, 0x066A, GR_BIDI_ET},
    {0x066B, 0x066C, GR_BIDI_AN},  {0x066D, 0x066F, GR_BIDI_AL},   {0x0670, 0x0670, GR_BIDI_NSM},
    {0x0671, 0x06D5, GR_BIDI_AL},  {0x06D6, 0x06DC, GR_BIDI_NSM},  {0x06DD, 0x06DD, GR_BIDI_AN},
    {0x06DE, 0x06E4, GR_BIDI_NSM}, {0x06E5, 0x06E6, GR_BIDI_AL},   {0x06E7, 0x06E8, GR_BIDI_NSM},
    {0x06E9, 0x06E9, GR_BIDI_ON},  {0x06EA, 0x06ED, GR_BIDI_NSM},  {0x06EE, 0x06EF, GR_BIDI_AL},
    {0x06F0, 0x06F9, GR_BIDI_EN},  {0x06FA, 0x06FF, GR_BIDI_AL},
    {0x0E00, 0x0E7F, GR_BIDI_L},
    {0x200E, 0x200E, GR_BIDI_L},   {0x200F, 0x200F, GR_BIDI_R},    {0x202A, 0x202A, GR_BIDI_LRE},
    {0x202B, 0x202B, GR_BIDI_RLE}, {0x202C, 0x202C, GR_BIDI_PDF},  {0x202D, 0x202D, GR_BIDI_LRO},
    {0x202E, 0x202E, GR_BIDI_RLO}, {0x20A0, 0x20CF, GR_BIDI_ET},
    {0xFB1D, 0xFB1D, GR_BIDI_R},   {0xFB1E, 0xFB1E, GR_BIDI_NSM},  {0xFB1F, 0xFB4F, GR_BIDI_R},
    {0xFB50, 0xFDFF, GR_BIDI_AL},  {0xFE70, 0xFEFE, GR_BIDI_AL},
    {0xFFB0, 0xFFB9, GR_BIDI_EN},  // substituted digits
};

bool IsStrongRtl(std::uint8_t t) { return t == GR_BIDI_R || t == GR_BIDI_AL; }

// Step traces ("--kel-gr-trace-bidi"): one line per step with the type or the
// level of every character the step looked at.
const char* TypeName(std::uint8_t t) {
    // Indexed by the GR_BIDI_ value, so the order of the names has to follow those constants; a
    // value past the end prints as "?".
    static const char* const kNames[] = {"ON", "L",  "R",  "AN", "EN",  "AL",  "NSM", "CS",  "ES", "ET",
                                         "BN", "S",  "WS", "B",  "RLO", "RLE", "LRO", "LRE", "PDF"};
    return t < sizeof(kNames) / sizeof(kNames[0]) ? kNames[t] : "?";
}
void TraceTypes(const char* step, const std::vector<int>& at, const std::vector<std::uint8_t>& t) {
    // Leaves before the string is built. The reordering also passes an empty index list while
    // tracing is off, so both trace helpers then cost no more than a call.
    if (!g_GrTraceBidi) return;
    std::string line;
    for (int i : at) {
        line += ' ';
        line += TypeName(t[static_cast<std::size_t>(i)]);
    }
    KEL_TRACE(KEL_MGR_GR, 1, "GrBidiReorder %-6s types:%s\n", step, line.c_str());
}
void TraceLevels(const char* step, const std::vector<int>& at, const std::vector<std::uint8_t>& lev) {
    if (!g_GrTraceBidi) return;
    std::string line;
    for (int i : at) line += ' ' + std::to_string(lev[static_cast<std::size_t>(i)]);
    KEL_TRACE(KEL_MGR_GR, 1, "GrBidiReorder %-6s levels:%s\n", step, line.c_str());
}
std::vector<int> Indices(int n) {
    std::vector<int> all(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) all[static_cast<std::size_t>(i)] = i;
    return all;
}

std::uint32_t Mirror(std::uint32_t c) {
    switch (c) {
        case '(': return ')';
        case ')': return '(';
        case '<': return '>';
        case '>': return '<';
        case '[': return ']';
        case ']': return '[';
        case '{': return '}';
        case '}': return '{';
        default: return c;
    }
}

// Weak, neutral and implicit resolution of one level run (indices into the
// text, BN already left out).
void ResolveRun(const std::vector<int>& run, std::vector<std::uint8_t>& t, std::vector<std::uint8_t>& lev,
                std::uint8_t sor, std::uint8_t eor) {
    // Everything below goes through run, so neighbours k - 1 and k + 1 are the nearest characters
    // that were kept, even when removed ones stand between them in the text. The steps must stay
    // in this order, as each reads the types the one before has written.
    const int n = static_cast<int>(run.size());
    if (n == 0) return;
    // The whole run still shares one embedding level here; lev is first changed in the last step,
    // I1 and I2.
    const std::uint8_t level = lev[run[0]];
    if (g_GrTraceBidi)
        KEL_TRACE(KEL_MGR_GR, 1, "GrBidiReorder run %d..%d level=%d sor=%s eor=%s\n", run[0], run[n - 1], level,
                  TypeName(sor), TypeName(eor));
    // A reference into t, so an assignment is seen by the next k as well: in W1 the second of two
    // marks after a letter copies the type the first has just taken.
    auto T = [&](int k) -> std::uint8_t& { return t[run[k]]; };
    // W1
    for (int k = 0; k < n; ++k)
        if (T(k) == GR_BIDI_NSM) T(k) = k == 0 ? sor : T(k - 1);
    TraceTypes("W1", run, t);
    // W2, W3
    std::uint8_t lastStrong = sor;
    // Has to run while AL and R still differ: digits after an Arabic letter become AN, digits
    // after a Hebrew one stay EN. Numbers leave lastStrong alone, so both halves of 12.50 after an
    // Arabic letter change, and W4 then finds AN on either side of the point.
    for (int k = 0; k < n; ++k) {
        const std::uint8_t c = T(k);
        if (c == GR_BIDI_L || c == GR_BIDI_R || c == GR_BIDI_AL) lastStrong = c;
        else if (c == GR_BIDI_EN && lastStrong == GR_BIDI_AL) T(k) = GR_BIDI_AN;
    }
    for (int k = 0; k < n; ++k)
        if (T(k) == GR_BIDI_AL) T(k) = GR_BIDI_R;
    TraceTypes("W2-W3", run, t);
    // W4
    for (int k = 1; k + 1 < n; ++k) {
        // Only a single separator between two numbers of the same kind joins them. 12.50 is EN CS
        // EN and becomes EN throughout; in 1,,2 each comma has the other as a neighbour and stays
        // CS. The loop bounds leave out the first and last character, which lack a second
        // neighbour.
        const std::uint8_t a = T(k - 1), b = T(k + 1);
        if (T(k) == GR_BIDI_ES && a == GR_BIDI_EN && b == GR_BIDI_EN) T(k) = GR_BIDI_EN;
        else if (T(k) == GR_BIDI_CS && a == b && (a == GR_BIDI_EN || a == GR_BIDI_AN)) T(k) = a;
    }
    TraceTypes("W4", run, t);
    // W5
    for (int k = 0; k < n; ++k) {
        if (T(k) != GR_BIDI_ET) continue;
        int e = k;
        while (e < n && T(e) == GR_BIDI_ET) ++e;
        // The stretch k..e-1 is decided as a whole: in $$5 the types ET ET EN all become EN,
        // although the first sign does not touch the digit. An AN beside it does not count.
        const bool touches = (k > 0 && T(k - 1) == GR_BIDI_EN) || (e < n && T(e) == GR_BIDI_EN);
        if (touches)
            for (int m = k; m < e; ++m) T(m) = GR_BIDI_EN;
        // The loop's own ++k then lands on e, the first character after the stretch.
        k = e - 1;
    }
    TraceTypes("W5", run, t);
    // W6
    for (int k = 0; k < n; ++k)
        if (T(k) == GR_BIDI_ES || T(k) == GR_BIDI_ET || T(k) == GR_BIDI_CS) T(k) = GR_BIDI_ON;
    TraceTypes("W6", run, t);
    // W7
    lastStrong = sor;
    // Digits in left-to-right context turn into L here, so in "abc 12" at level 0 they stay at
    // level 0 with the letters. Digits after R remain EN and are raised in I1 and I2.
    for (int k = 0; k < n; ++k) {
        const std::uint8_t c = T(k);
        if (c == GR_BIDI_L || c == GR_BIDI_R) lastStrong = c;
        else if (c == GR_BIDI_EN && lastStrong == GR_BIDI_L) T(k) = GR_BIDI_L;
    }
    TraceTypes("W7", run, t);
    // N1, N2: numbers count as R.
    auto dirOf = [](std::uint8_t c) -> int {
        // Returns -1 for a neutral. sor and eor go through it too; they are L or R, so a run edge
        // has a direction like any resolved neighbour.
        if (c == GR_BIDI_L) return GR_BIDI_L;
        if (c == GR_BIDI_R || c == GR_BIDI_AN || c == GR_BIDI_EN) return GR_BIDI_R;
        return -1;
    };
    for (int k = 0; k < n; ++k) {
        if (dirOf(T(k)) >= 0) continue;
        int e = k;
        while (e < n && dirOf(T(e)) < 0) ++e;
        // Both sides of a neutral stretch are compared. A space between two Hebrew words becomes R
        // and is reversed with them; between a Latin and a Hebrew word the sides differ, so it
        // takes the direction of the level, L at level 0.
        const int before = k == 0 ? dirOf(sor) : dirOf(T(k - 1));
        const int after = e == n ? dirOf(eor) : dirOf(T(e));
        const std::uint8_t fill = (before == after && before >= 0) ? static_cast<std::uint8_t>(before)
                                                                   : static_cast<std::uint8_t>((level & 1) ? GR_BIDI_R : GR_BIDI_L);
        for (int m = k; m < e; ++m) T(m) = fill;
        k = e - 1;
    }
    TraceTypes("N1-N2", run, t);
    // I1, I2
    for (int k = 0; k < n; ++k) {
        std::uint8_t& l = lev[run[k]];
        const std::uint8_t c = T(k);
        // An odd level is drawn right to left, so a character running against its level moves to
        // the next one up, and numbers end on an even level to keep their digits left to right. At
        // level 0, R goes to 1 and EN to 2; at level 1, L, EN and AN go to 2 and R stays.
        if ((l & 1) == 0) {
            if (c == GR_BIDI_R) l += 1;
            else if (c == GR_BIDI_AN || c == GR_BIDI_EN) l += 2;
        } else if (c == GR_BIDI_L || c == GR_BIDI_EN || c == GR_BIDI_AN) {
            l += 1;
        }
    }
    TraceLevels("I1-I2", run, lev);
}

// The working arrays of a reordering, kept per thread for the next one, so
// that a line costs no allocation once a line as long has been reordered.
struct ReorderScratch {
    // GrBidiReorder holds references to these for its whole run, so nothing it calls may start
    // another reordering on the same thread. Contents do not carry over: each array is refilled or
    // cleared before it is read.
    std::vector<std::uint8_t> orig, t, lev, embedding;
    std::vector<int> live, run, order;
    std::vector<std::uint32_t> visual;
};
thread_local ReorderScratch t_reorder;

}  // namespace grbidi

std::uint8_t GrBidiClass(std::uint32_t c) {
    // Binary search over the half-open part first..last, which relies on the ranges being
    // ascending and disjoint. An exclamation mark, U+0021, falls between 0x0020 and
    // 0x0023..0x0025, so the part shrinks to nothing and the result is ON.
    const auto* first = std::begin(grbidi::kBidiRanges);
    const auto* last = std::end(grbidi::kBidiRanges);
    while (first < last) {
        const auto* mid = first + (last - first) / 2;
        if (c < mid->lo) last = mid;
        else if (c > mid->hi) first = mid + 1;
        else return mid->cls;
    }
    return GR_BIDI_ON;
}

std::uint32_t GrBidiMirror(std::uint32_t c) { return grbidi::Mirror(c); }

KelErr GrBidiReorder(std::uint16_t textFlags, std::uint32_t* text, int count, int* positions, std::uint8_t* levelsOut,
                     std::uint8_t* typesOut) {
    // Tested before the empty case, so a null text fails even with count 0. With a valid text and
    // count 0 the call succeeds and leaves the output arrays untouched.
    if (text == nullptr || count < 0) return GR_ERR_NO_BITMAP;
    if (count == 0) return 0;
    const int n = count;
    grbidi::ReorderScratch& w = grbidi::t_reorder;
    std::vector<std::uint8_t>& orig = w.orig;
    std::vector<std::uint8_t>& t = w.t;
    std::vector<std::uint8_t>& lev = w.lev;
    orig.assign(static_cast<std::size_t>(n), 0);
    t.assign(static_cast<std::size_t>(n), 0);
    lev.assign(static_cast<std::size_t>(n), 0);
    for (int i = 0; i < n; ++i) orig[i] = GrBidiClass(text[i]);
    // The paragraph ends with its first separator; what follows keeps its order.
    int end = n;
    for (int i = 0; i < n; ++i)
        if (orig[i] == GR_BIDI_B) {
            end = i + 1;
            break;
        }
    for (int i = 0; i < n; ++i) {
        const std::uint8_t c = orig[i];
        // From here t holds the type being resolved, while orig keeps the class from the table.
        // Blanks and tabs act as plain neutrals in t, and the separator becomes BN to stay out of
        // the level runs; the whitespace step near the end can recognise them only through orig.
        t[i] = (c == GR_BIDI_S || c == GR_BIDI_WS) ? static_cast<std::uint8_t>(GR_BIDI_ON) : c;
        if (c == GR_BIDI_B) t[i] = GR_BIDI_BN;
    }
    // Every index, for the step traces only.
    const std::vector<int> all = g_GrTraceBidi ? grbidi::Indices(n) : std::vector<int>();
    grbidi::TraceTypes("P", all, orig);
    std::uint8_t base = 0;
    // The flag forces a right-to-left base. Without it the first strong letter up to end decides:
    // "12" followed by a Hebrew word gives 1, because digits are not strong, and a text without
    // strong letters gives 0.
    if (textFlags & GR_TXF_RTL_BASE) {
        base = 1;
    } else {
        for (int i = 0; i < end; ++i) {
            if (orig[i] == GR_BIDI_L) break;
            if (grbidi::IsStrongRtl(orig[i])) {
                base = 1;
                break;
            }
        }
    }
    // Explicit embeddings and overrides.
    struct Entry {
        std::uint8_t level;
        std::uint8_t override;  // 0 none, else L or R
    };
    // A push needs depth of at most GR_BIDI_MAX_LEVEL, so that is also the highest index written,
    // one below the last entry.
    Entry stack[GR_BIDI_MAX_LEVEL + 2];
    int depth = 0;
    int overflow = 0;
    Entry cur{base, 0};
    for (int i = 0; i < end; ++i) {
        const std::uint8_t c = t[i];
        if (c == GR_BIDI_RLE || c == GR_BIDI_RLO || c == GR_BIDI_LRE || c == GR_BIDI_LRO) {
            const bool rtl = c == GR_BIDI_RLE || c == GR_BIDI_RLO;
            // The next higher odd level for right to left, the next higher even one for left to
            // right: from level 0 these are 1 and 2, from level 1 they are 3 and 2.
            const int next = rtl ? ((cur.level + 1) | 1) : ((cur.level + 2) & ~1);
            if (next <= GR_BIDI_MAX_LEVEL && depth < GR_BIDI_MAX_LEVEL + 1) {
                stack[depth++] = cur;
                cur.level = static_cast<std::uint8_t>(next);
                cur.override = (c == GR_BIDI_RLO) ? GR_BIDI_R : (c == GR_BIDI_LRO) ? GR_BIDI_L : 0;
            } else {
                // A code that would go beyond the limit opens nothing but is counted, so that its
                // PDF takes back the count instead of closing an embedding that is still open.
                ++overflow;
            }
            lev[i] = cur.level;
            t[i] = GR_BIDI_BN;
        } else if (c == GR_BIDI_PDF) {
            // A PDF with nothing open changes nothing.
            if (overflow > 0) --overflow;
            else if (depth > 0) cur = stack[--depth];
            lev[i] = cur.level;
            t[i] = GR_BIDI_BN;
        } else {
            lev[i] = cur.level;
            // An override replaces the class itself, so Latin letters under RLO are resolved as R.
            // BN has to stay BN, or a character meant to be left out would enter the level runs.
            if (cur.override && c != GR_BIDI_BN) t[i] = cur.override;
        }
    }
    if (g_GrTraceBidi) KEL_TRACE(KEL_MGR_GR, 1, "GrBidiReorder base level=%d end=%d\n", base, end);
    grbidi::TraceTypes("X1-X10", all, t);
    grbidi::TraceLevels("X1-X10", all, lev);
    // Level runs without BN; each is resolved with its start and end types,
    // which come from the embedding levels beside it (the run before has
    // already raised its own levels by then).
    std::vector<int>& live = w.live;
    std::vector<int>& run = w.run;
    live.clear();
    for (int i = 0; i < end; ++i)
        if (t[i] != GR_BIDI_BN) live.push_back(i);
    // Run borders must be judged by the embedding levels, but ResolveRun raises lev as it goes. If
    // a level 0 run ends in an Arabic number, that number is now at 2; read from lev, the
    // following level 1 run would see a maximum of 2 and start as L instead of R.
    w.embedding = lev;
    const std::vector<std::uint8_t>& embedding = w.embedding;
    for (std::size_t k = 0; k < live.size();) {
        std::size_t e = k;
        while (e < live.size() && embedding[live[e]] == embedding[live[k]]) ++e;
        const std::uint8_t level = embedding[live[k]];
        const std::uint8_t prev = k == 0 ? base : embedding[live[k - 1]];
        const std::uint8_t next = e == live.size() ? base : embedding[live[e]];
        // The higher of the two levels at a border sets the direction there, and base stands in at
        // the ends of the text. A level 1 run inside level 0 text has R at both ends; the level 0
        // run beside it has R on that side too.
        const std::uint8_t sor = ((level > prev ? level : prev) & 1) ? GR_BIDI_R : GR_BIDI_L;
        const std::uint8_t eor = ((level > next ? level : next) & 1) ? GR_BIDI_R : GR_BIDI_L;
        run.assign(live.begin() + static_cast<long>(k), live.begin() + static_cast<long>(e));
        grbidi::ResolveRun(run, t, lev, sor, eor);
        k = e;
    }
    // Removed characters take the level of the character before them.
    for (int i = 0; i < end; ++i)
        if (t[i] == GR_BIDI_BN) lev[i] = i > 0 ? lev[i - 1] : base;
    // Text after the paragraph separator is neither mirrored nor reversed, as the line loop below
    // stops at end; it only needs a level for levelsOut.
    for (int i = end; i < n; ++i) lev[i] = base;
    // Whitespace and separators per line (lines end at 0x15).
    int lineStart = 0;
    std::vector<int>& order = w.order;
    order.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) order[i] = i;
    while (lineStart < end) {
        int lineEnd = lineStart;
        while (lineEnd < end && text[lineEnd] != 0x15) ++lineEnd;
        // The 0x15 belongs to the line it ends, so it is levelled and reordered with that line and
        // the next one starts after it.
        const int stop = lineEnd < end ? lineEnd + 1 : end;
        bool trailing = true;
        // Walks from the right so that a blank knows whether only blanks follow it. Trailing ones
        // drop to the base level: spaces at the end of a level 1 embedding go back to 0 in a
        // left-to-right line and stay at its right end. A tab or separator starts a new trailing
        // stretch for the blanks before it.
        for (int i = stop - 1; i >= lineStart; --i) {
            const std::uint8_t c = orig[i];
            // The comparison with GR_BIDI_RLO takes in all embedding codes and PDF, which relies
            // on their constants being the last ones.
            const bool white = c == GR_BIDI_WS || c == GR_BIDI_BN || c >= GR_BIDI_RLO || text[i] == 0x15;
            if (c == GR_BIDI_S || c == GR_BIDI_B) {
                lev[i] = base;
                trailing = true;
            } else if (white && trailing) {
                lev[i] = base;
            } else {
                trailing = false;
            }
        }
        if (g_GrTraceBidi) {
            std::vector<int> line;
            for (int i = lineStart; i < stop; ++i) line.push_back(i);
            grbidi::TraceLevels("L1", line, lev);
        }
        // lowestOdd starts beyond the embedding limit, so a line with level 0 throughout skips the
        // reversal loop.
        std::uint8_t highest = 0, lowestOdd = GR_BIDI_MAX_LEVEL + 2;
        for (int i = lineStart; i < stop; ++i) {
            if (lev[i] > highest) highest = lev[i];
            if ((lev[i] & 1) && lev[i] < lowestOdd) lowestOdd = lev[i];
            // Done while text is still in reading order, where index i fits lev[i]. An opening
            // bracket at an odd level becomes the closing glyph, so it still faces what it
            // encloses after the reversal.
            if (lev[i] & 1) text[i] = grbidi::Mirror(text[i]);
        }
        // Reverses each stretch at or above the level, from the highest level down. For levels 0 0
        // 1 1 2 2, level 2 turns order into 0 1 2 3 5 4 and level 1 into 0 1 4 5 3 2: the two
        // digits, reversed twice, read left to right again.
        for (int level = highest; level >= lowestOdd && level > 0; --level) {
            for (int i = lineStart; i < stop;) {
                if (lev[order[i]] < level) {
                    ++i;
                    continue;
                }
                int e = i;
                while (e < stop && lev[order[e]] >= level) ++e;
                // Only the indices in order move; text, lev and t stay in reading order until the
                // results are written out.
                for (int a = i, b = e - 1; a < b; ++a, --b) std::swap(order[a], order[b]);
                i = e;
            }
        }
        lineStart = stop;
    }
    std::vector<std::uint32_t>& visual = w.visual;
    visual.resize(static_cast<std::size_t>(n));
    // Gathered in a separate array, since writing straight into text would overwrite characters
    // that are still to be fetched.
    for (int i = 0; i < n; ++i) visual[i] = text[order[i]];
    for (int i = 0; i < n; ++i) {
        text[i] = visual[i];
        // positions[i] is the reading-order index of the character now drawn at i. Levels and
        // resolved types come out in the same visual order, and each of the three arrays may be
        // null.
        if (positions) positions[i] = order[i];
        if (levelsOut) levelsOut[i] = lev[order[i]];
        if (typesOut) typesOut[i] = t[order[i]];
    }
    if (g_GrTraceBidi) {
        for (int i = 0; i < n; ++i)
            KEL_TRACE(KEL_MGR_GR, 1, "GrBidiReorder L2-L4  %2d <- %2d U+%04X level=%d type=%s\n", i, order[i],
                      visual[i], lev[order[i]], grbidi::TypeName(t[order[i]]));
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Arabic joining.

namespace grbidi {

// How a character joins its neighbours: dual-joining letters of
// U+0600..U+06FF join the letters on both sides, right-joining ones only the
// letter before them, TATWEEL and ZERO WIDTH JOINER (U+200D) make both
// neighbours join them; every other character (ZERO WIDTH NON-JOINER,
// U+200C, among them) joins nothing.
enum class Joining : std::uint8_t { kNone, kRight, kDual, kCausing };
struct JoiningRange {
    std::uint16_t lo, hi;
    Joining joining;
};
constexpr JoiningRange kJoiningRanges[] = {
    {0x0620, 0x0620, Joining::kDual},  {0x0622, 0x0625, Joining::kRight}, {0x0626, 0x0626, Joining::kDual},
    {0x0627, 0x0627, Joining::kRight}, {0x0628, 0x0628, Joining::kDual},  {0x0629, 0x0629, Joining::kRight},
    {0x062A, 0x062E, Joining::kDual},  {0x062F, 0x0632, Joining::kRight}, {0x0633, 0x063F, Joining::kDual},
    {0x0640, 0x0640, Joining::kCausing}, {0x0641, 0x0647, Joining::kDual}, {0x0648, 0x0648, Joining::kRight},
    {0x0649, 0x064A, Joining::kDual},  {0x066E, 0x066F, Joining::kDual},  {0x0671, 0x0673, Joining::kRight},
    {0x0675, 0x0677, Joining::kRight}, {0x0678, 0x0687, Joining::kDual},  {0x0688, 0x0699, Joining::kRight},
    {0x069A, 0x06BF, Joining::kDual},  {0x06C0, 0x06C0, Joining::kRight}, {0x06C1, 0x06C2, Joining::kDual},
    {0x06C3, 0x06CB, Joining::kRight}, {0x06CC, 0x06CC, Joining::kDual},  {0x06CD, 0x06CD, Joining::kRight},
    {0x06CE, 0x06CE, Joining::kDual},  {0x06CF, 0x06CF, Joining::kRight}, {0x06D0, 0x06D1, Joining::kDual},
    {0x06D2, 0x06D3, Joining::kRight}, {0x06D5, 0x06D5, Joining::kRight}, {0x06EE, 0x06EF, Joining::kRight},
    {0x06FA, 0x06FC, Joining::kDual},  {0x06FF, 0x06FF, Joining::kDual},
};
constexpr std::uint32_t kZeroWidthJoiner = 0x200D;
// A presentation form such as U+FE91 is in no range and so joins nothing. Neighbours must
// therefore be looked at as the original letters, before they are shaped.
Joining JoiningOf(std::uint32_t c) {
    if (c == kZeroWidthJoiner) return Joining::kCausing;
    for (const JoiningRange& r : kJoiningRanges)
        if (c >= r.lo && c <= r.hi) return r.joining;
    return Joining::kNone;
}
// Whether c joins the letter after it (in visual order the one on its left).
bool JoinsNext(std::uint32_t c) {
    const Joining j = JoiningOf(c);
    return j == Joining::kDual || j == Joining::kCausing;
}
// Whether c joins the letter before it (in visual order the one on its right).
bool JoinsPrevious(std::uint32_t c) { return JoiningOf(c) != Joining::kNone; }

// The joining forms of every letter that has them in U+FB50..U+FDFF and
// U+FE70..U+FEFF (0: none; a letter is drawn isolated as itself), and the
// LAM-ALEF ligatures as letters with a final form.
struct JoinRow {
    // A right-joining letter has only a final form, so its initial and medial are 0.
    std::uint16_t letter, initial, medial, final;
};
constexpr JoinRow kJoinRows[] = {
    {0x0622, 0, 0, 0xFE82}, {0x0623, 0, 0, 0xFE84}, {0x0624, 0, 0, 0xFE86}, {0x0625, 0, 0, 0xFE88},
    {0x0626, 0xFE8B, 0xFE8C, 0xFE8A}, {0x0627, 0, 0, 0xFE8E}, {0x0628, 0xFE91, 0xFE92, 0xFE90},
    {0x0629, 0, 0, 0xFE94}, {0x062A, 0xFE97, 0xFE98, 0xFE96}, {0x062B, 0xFE9B, 0xFE9C, 0xFE9A},
    {0x062C, 0xFE9F, 0xFEA0, 0xFE9E}, {0x062D, 0xFEA3, 0xFEA4, 0xFEA2}, {0x062E, 0xFEA7, 0xFEA8, 0xFEA6},
    {0x062F, 0, 0, 0xFEAA}, {0x0630, 0, 0, 0xFEAC}, {0x0631, 0, 0, 0xFEAE}, {0x0632, 0, 0, 0xFEB0},
    {0x0633, 0xFEB3, 0xFEB4, 0xFEB2}, {0x0634, 0xFEB7, 0xFEB8, 0xFEB6}, {0x0635, 0xFEBB, 0xFEBC, 0xFEBA},
    {0x0636, 0xFEBF, 0xFEC0, 0xFEBE}, {0x0637, 0xFEC3, 0xFEC4, 0xFEC2}, {0x0638, 0xFEC7, 0xFEC8, 0xFEC6},
    {0x0639, 0xFECB, 0xFECC, 0xFECA}, {0x063A, 0xFECF, 0xFED0, 0xFECE}, {0x0641, 0xFED3, 0xFED4, 0xFED2},
    {0x0642, 0xFED7, 0xFED8, 0xFED6}, {0x0643, 0xFEDB, 0xFEDC, 0xFEDA}, {0x0644, 0xFEDF, 0xFEE0, 0xFEDE},
    {0x0645, 0xFEE3, 0xFEE4, 0xFEE2}, {0x0646, 0xFEE7, 0xFEE8, 0xFEE6}, {0x0647, 0xFEEB, 0xFEEC, 0xFEEA},
    {0x0648, 0, 0, 0xFEEE}, {0x0649, 0xFBE8, 0xFBE9, 0xFEF0}, {0x064A, 0xFEF3, 0xFEF4, 0xFEF2},
    {0x0671, 0, 0, 0xFB51}, {0x0679, 0xFB68, 0xFB69, 0xFB67}, {0x067A, 0xFB60, 0xFB61, 0xFB5F},
    {0x067B, 0xFB54, 0xFB55, 0xFB53}, {0x067E, 0xFB58, 0xFB59, 0xFB57}, {0x067F, 0xFB64, 0xFB65, 0xFB63},
    {0x0680, 0xFB5C, 0xFB5D, 0xFB5B}, {0x0683, 0xFB78, 0xFB79, 0xFB77}, {0x0684, 0xFB74, 0xFB75, 0xFB73},
    {0x0686, 0xFB7C, 0xFB7D, 0xFB7B}, {0x0687, 0xFB80, 0xFB81, 0xFB7F}, {0x0688, 0, 0, 0xFB89},
    {0x068C, 0, 0, 0xFB85}, {0x068D, 0, 0, 0xFB83}, {0x068E, 0, 0, 0xFB87}, {0x0691, 0, 0, 0xFB8D},
    {0x0698, 0, 0, 0xFB8B}, {0x06A4, 0xFB6C, 0xFB6D, 0xFB6B}, {0x06A6, 0xFB70, 0xFB71, 0xFB6F},
    {0x06A9, 0xFB90, 0xFB91, 0xFB8F}, {0x06AD, 0xFBD5, 0xFBD6, 0xFBD4}, {0x06AF, 0xFB94, 0xFB95, 0xFB93},
    {0x06B1, 0xFB9C, 0xFB9D, 0xFB9B}, {0x06B3, 0xFB98, 0xFB99, 0xFB97}, {0x06BA, 0, 0, 0xFB9F},
    {0x06BB, 0xFBA2, 0xFBA3, 0xFBA1}, {0x06BE, 0xFBAC, 0xFBAD, 0xFBAB}, {0x06C0, 0, 0, 0xFBA5},
    {0x06C1, 0xFBA8, 0xFBA9, 0xFBA7}, {0x06C5, 0, 0, 0xFBE1}, {0x06C6, 0, 0, 0xFBDA}, {0x06C7, 0, 0, 0xFBD8},
    {0x06C8, 0, 0, 0xFBDC}, {0x06C9, 0, 0, 0xFBE3}, {0x06CB, 0, 0, 0xFBDF}, {0x06CC, 0xFBFE, 0xFBFF, 0xFBFD},
    {0x06D0, 0xFBE6, 0xFBE7, 0xFBE5}, {0x06D2, 0, 0, 0xFBAF}, {0x06D3, 0, 0, 0xFBB1},
    // LAM-ALEF: with madda, hamza above, hamza below, plain alef.
    {0xFEF5, 0, 0, 0xFEF6}, {0xFEF7, 0, 0, 0xFEF8}, {0xFEF9, 0, 0, 0xFEFA}, {0xFEFB, 0, 0, 0xFEFC},
};
// Finds a LAM-ALEF ligature as well, because its isolated form stands in the letter column. The
// result points into the constant table, or is null for a letter without forms.
const JoinRow* JoinFind(std::uint32_t letter) {
    for (const JoinRow& r : kJoinRows)
        if (r.letter == letter) return &r;
    return nullptr;
}
bool IsArabicLetter(std::uint32_t c) { return c >= 0x0600 && c <= 0x06FF; }

constexpr std::uint32_t kLam = 0x0644;
// The isolated LAM-ALEF ligature of LAM and an alef (its final form is in
// the joining table); 0 when c is no alef.
std::uint32_t LamAlefOf(std::uint32_t c) {
    // Every ligature returned here needs a row in kJoinRows: the callers use the result of
    // JoinFind on it without a null test, so a new alef has to be added in both places.
    switch (c) {
        case 0x0622: return 0xFEF5;
        case 0x0623: return 0xFEF7;
        case 0x0625: return 0xFEF9;
        case 0x0627: return 0xFEFB;
        default: return 0;
    }
}

}  // namespace grbidi

// Gives 1 for a base letter or isolated ligature, 2 for an initial, 3 for a medial and 4 for a
// final form, 0 for anything else: U+0628 gives 1 and U+FE92 gives 3. Empty columns are skipped,
// so c = 0 does not match a missing form.
int GrArabicJoinClass(std::uint32_t c) {
    for (const grbidi::JoinRow& r : grbidi::kJoinRows) {
        if (r.letter == c) return 1;
        if (r.initial && r.initial == c) return 2;
        if (r.medial && r.medial == c) return 3;
        if (r.final && r.final == c) return 4;
    }
    return 0;
}

// Writes the forms a letter may be replaced by and returns how many. The ligatures are listed
// under the alef, not under LAM: U+0627 yields its final form U+FE8E, then U+FEFB and U+FEFC, so
// 3. The isolated form is left out, being the letter itself.
int GrArabicFormsOf(std::uint32_t letter, std::uint32_t forms[GR_ARABIC_FORMS_MAX]) {
    int n = 0;
    if (!grbidi::IsArabicLetter(letter)) return 0;
    if (const grbidi::JoinRow* row = grbidi::JoinFind(letter)) {
        for (const std::uint16_t form : {row->initial, row->medial, row->final})
            if (form != 0) forms[n++] = form;
    }
    if (const std::uint32_t ligature = grbidi::LamAlefOf(letter); ligature != 0) {
        forms[n++] = ligature;
        forms[n++] = grbidi::JoinFind(ligature)->final;
    }
    return n;
}

// Picks the form from the two visual neighbours; a join needs both letters to allow it. BEH,
// U+0628, with another BEH on its left and nothing on its right becomes the initial U+FE91; with
// one on each side it becomes the medial U+FE92.
std::uint32_t GrArabicShape(std::uint32_t g, std::uint32_t left, std::uint32_t right) {
    if (!grbidi::IsArabicLetter(g)) return g;
    const grbidi::JoinRow* row = grbidi::JoinFind(g);
    if (row == nullptr) return g;
    // In visual order the letter after g stands on its left, the one before on its right.
    const bool joinsLeft = grbidi::JoinsNext(g) && grbidi::JoinsPrevious(left);
    const bool joinsRight = grbidi::JoinsPrevious(g) && grbidi::JoinsNext(right);
    const std::uint32_t form = joinsLeft && joinsRight ? row->medial
                               : joinsRight            ? row->final
                               : joinsLeft             ? row->initial
                                                       : 0;
    // Some joining letters lack a form in the table, such as U+06BA, which has only a final one;
    // they stay as they are.
    return form != 0 ? form : g;
}

// Shapes a line in place without changing its length. Take alef, LAM, BEH from left to right: BEH
// becomes the initial U+FE91, then LAM and alef become the final ligature U+FEFC in the LAM's
// place, with GR_ARABIC_NOTHING in the alef's. A null hasGlyph means every form may be used;
// context is handed to it unchanged.
void GrArabicShapeLine(std::uint32_t* text, int count, bool (*hasGlyph)(std::uint32_t, const void*),
                       const void* context) {
    if (text == nullptr || count <= 0) return;
    auto has = [&](std::uint32_t form) { return hasGlyph == nullptr || hasGlyph(form, context); };
    // The line is shaped from its right end: the characters on the left of
    // i are still as they came, the one on its right is remembered (before
    // it was shaped). U+064B is passed over; 0 stands for the line's end.
    auto left = [&](int i) -> std::uint32_t {
        for (int k = i - 1; k >= 0; --k)
            if (text[k] != 0x064B) return text[k];
        return 0;
    };
    std::uint32_t right = 0;
    for (int i = count - 1; i >= 0; --i) {
        const std::uint32_t c = text[i];
        // The alef must stand directly on the left of the LAM; a U+064B between them prevents the
        // ligature.
        const std::uint32_t ligature = c == grbidi::kLam && i > 0 ? grbidi::LamAlefOf(text[i - 1]) : 0;
        if (ligature != 0) {
            // Final when the letter before the LAM joins it.
            const std::uint32_t form = grbidi::JoinsNext(right) ? grbidi::JoinFind(ligature)->final : ligature;
            // Without a glyph for the ligature, control falls through and the LAM is shaped as an
            // ordinary letter, joined to the alef on its left.
            if (has(form)) {
                text[i] = form;
                // Remembers the alef and steps onto its slot, so the loop goes on to its left. As
                // an alef does not join the letter after it, the next letter correctly finds no
                // join on its right.
                right = text[--i];
                text[i] = GR_ARABIC_NOTHING;  // the alef is part of the ligature
                continue;
            }
        }
        // A form the font lacks is drawn as the letter.
        const std::uint32_t form = GrArabicShape(c, left(i), right);
        text[i] = form == c || has(form) ? form : c;
        // Stores the letter as it came, not its form, because JoinsNext knows only base letters.
        // Skipping U+064B lets the letters on both sides of it still join.
        if (c != 0x064B) right = c;
    }
}
