// Widths of text pieces for the markup walk, answered from a table of
// character widths per font state, and whether a piece's ink passes the
// line its font state gives.
//
// The walk measures every piece of a line in its CALC pass and again in its
// DRAW pass, and a TEXT field's lines are walked once more when the field is
// measured for its rectangle: without the table each character is measured
// three to four times for every time it is drawn. Text output measures a
// line that is not mirrored character by character and adds the widths (a
// character's width depends on the port's text state and its font, not on
// its neighbours), so a piece's width is the sum of its characters' widths
// as text output answers them one at a time.
//
// The walk also asks of every piece it places how far its ink reaches, so
// that a line is as high and as deep as what it prints. Most characters
// keep inside the ascent and descent of their font, which give the line its
// pitch; the table tells, per character below U+0100, whether its ink passes
// them, so that text output is asked for the reach of a piece only where a
// character of it may pass (or is from U+0100 on).
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "kel/font/font.h"
#include "kel/gr/text/gr_text.h"
#include "kel/lay/lay_text.h"

namespace laytextwidth {

namespace {

// Characters the table holds: the single-byte ones of UTF-8.
constexpr int kCodes = 0x80;

// A table entry: the character's width, or one of these marks.
constexpr std::int32_t kNotYet = INT32_MIN;       // not measured in this state yet
constexpr std::int32_t kMeasure = INT32_MIN + 1;  // no glyph of its own (or NUL): measured every time, as before

// A character's ink against its line (codes below U+0100): not looked at
// yet, inside the ascent and descent the font state gives the line, passing
// them (by its reach, kept in the table), or to be asked of text output with
// the piece it stands in (the font lacks it: what stands in for it may change
// with the glyph cache).
constexpr int kReachCodes = 0x100;
enum class Ink : std::uint8_t { kNotYet, kInside, kPasses, kAsk };

// The widths of one font state: everything the width of a character is
// made of (the port's text parameters and its resolved font: the font
// record, the table generation it was looked up at, cell width, bold offset,
// heights), and where the ink of its characters lies against the line.
struct Table {
    bool used = false;
    GrTextInfo text{};
    TYgrFontInfo font{};
    std::uint32_t lastUse = 0;
    std::int32_t width[kCodes] = {};
    bool lineKnown = false;
    std::int16_t lineAscent = 0, lineDescent = 0;  // the font state's metrics, as GrFontInfo answers them
    Ink ink[kReachCodes] = {};
    std::int16_t above[kReachCodes] = {}, below[kReachCodes] = {};  // the reach of a kPasses code
};

// The text parameters are twelve 16-bit words without padding.
static_assert(sizeof(GrTextInfo) == 24);
bool SameText(const GrTextInfo& a, const GrTextInfo& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool SameFont(const TYgrFontInfo& a, const TYgrFontInfo& b) {
    return a.ascent == b.ascent && a.descent == b.descent && a.height == b.height && a.cellWidth == b.cellWidth &&
           a.boldOffset == b.boldOffset && a.markOffsetH == b.markOffsetH && a.markOffsetV == b.markOffsetV &&
           a.fontNumber == b.fontNumber && a.loaded == b.loaded && a.font == b.font &&
           a.fontGeneration == b.fontGeneration;
}

bool Holds(const Table& t, const TYgrPort* port) {
    return t.used && SameText(t.text, port->txParam) && SameFont(t.font, port->txFontInfo);
}

// A few font states per thread (a receipt uses one or two; a size command
// switches between them): the one used longest ago is replaced.
constexpr int kTables = 4;
thread_local Table t_tables[kTables];
thread_local Table* t_last = nullptr;
thread_local std::uint32_t t_clock = 0;

Table& TableFor(const TYgrPort* port) {
    if (t_last != nullptr && Holds(*t_last, port)) return *t_last;
    ++t_clock;
    Table* oldest = &t_tables[0];
    for (Table& t : t_tables) {
        if (Holds(t, port)) {
            t.lastUse = t_clock;
            return *(t_last = &t);
        }
        if (!t.used || (oldest->used && t.lastUse < oldest->lastUse)) oldest = &t;
    }
    Table& t = *oldest;
    t.used = true;
    t.text = port->txParam;
    t.font = port->txFontInfo;
    t.lastUse = t_clock;
    std::fill(std::begin(t.width), std::end(t.width), kNotYet);
    t.lineKnown = false;
    std::fill(std::begin(t.ink), std::end(t.ink), Ink::kNotYet);
    return *(t_last = &t);
}

// Finds where a character's ink lies against the line, once per font state:
// text output's reach of the character alone (the characters below U+0100
// are drawn the same wherever they stand: none of them is a mark) against
// the font state's ascent and descent; on a mirrored line, of the character
// and its mirror image (a bracket is drawn as either, by its level in the
// line). The port's previous character stays.
Ink LearnInk(Table& t, TYgrPort* port, std::uint32_t c) {
    // Controls and the blank print nothing, whether the font has a blank or not.
    if (c <= ' ') return t.ink[c] = Ink::kInside;
    if (!t.lineKnown) {
        TYgrFontMetrics m{};
        if (GrFont1Info(port, &m) != 0) return t.ink[c] = Ink::kAsk;
        t.lineAscent = m.ascent;
        t.lineDescent = m.descent;
        t.lineKnown = true;
    }
    const auto* info = static_cast<const TYfontInfo*>(port->txFontInfo.font);
    const std::uint32_t mirror = (port->txParam.txFlags & GR_TXF_MIRROR) ? GrBidiMirror(c) : c;
    if (FontChrExist(info, c) != 0 || FontChrExist(info, mirror) != 0) return t.ink[c] = Ink::kAsk;
    char text[5] = {};
    int n = 0;
    for (const std::uint32_t one : {c, mirror}) {
        if (one < 0x80) {
            text[n++] = static_cast<char>(one);
        } else {
            text[n++] = static_cast<char>(0xC0 | (one >> 6));
            text[n++] = static_cast<char>(0x80 | (one & 0x3F));
        }
        if (mirror == c) break;
    }
    const std::uint32_t previous = port->txPrevChr;
    std::int16_t above = 0, below = 0;
    const KelErr err = GrTextInkReach(port, mirror == c ? 1 : 2, text, &above, &below);
    port->txPrevChr = previous;
    if (err) return t.ink[c] = Ink::kAsk;
    if (above <= t.lineAscent && below <= t.lineDescent) return t.ink[c] = Ink::kInside;
    t.above[c] = above;
    t.below[c] = below;
    return t.ink[c] = Ink::kPasses;
}

// Measures a character into the table, its width and where its ink lies.
// A character the font has no glyph for is left to text output every time,
// which reports it missing as it measures.
std::int32_t Learn(Table& t, TYgrPort* port, unsigned char c) {
    const auto* info = static_cast<const TYfontInfo*>(port->txFontInfo.font);
    if (c == 0 || FontChrExist(info, c) != 0) return t.width[c] = kMeasure;
    const char one[2] = {static_cast<char>(c), 0};
    std::int16_t w = 0;
    if (GrTextWidth(port, 1, one, &w) != 0) return t.width[c] = kMeasure;
    if (t.ink[c] == Ink::kNotYet) LearnInk(t, port, c);
    return t.width[c] = w;
}

// The reach of the characters of a piece that pass the line, from the table
// (0 and 0 where every character keeps inside it); false where text output
// must tell it: a character from U+0100 on, or one the font lacks.
bool TableReach(Table& t, TYgrPort* port, int count, const char* text, int* above, int* below) {
    *above = *below = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (int i = 0; i < count && *p; ++i) {
        std::uint32_t c = *p++;
        if (c >= 0x80) {
            // U+0080..U+00FF are two bytes, C2 or C3 and one more.
            if ((c & 0xFE) != 0xC2 || (*p & 0xC0) != 0x80) return false;
            c = ((c & 0x1F) << 6) | (*p++ & 0x3F);
        }
        Ink ink = t.ink[c];
        if (ink == Ink::kNotYet) ink = LearnInk(t, port, c);
        if (ink == Ink::kAsk) return false;
        if (ink == Ink::kPasses) {
            *above = std::max<int>(*above, t.above[c]);
            *below = std::max<int>(*below, t.below[c]);
        }
    }
    return true;
}

// Whether a character of the piece may pass the line.
bool InkMayPass(Table& t, TYgrPort* port, int count, const char* text) {
    int above = 0, below = 0;
    return !TableReach(t, port, count, text, &above, &below) || above > 0 || below > 0;
}

}  // namespace

}  // namespace laytextwidth

KelErr LayTextPieceWidth(TYgrPort* port, int count, const char* text, std::int16_t* width, bool* inkMayPass) {
    if (width) *width = 0;
    if (inkMayPass) *inkMayPass = true;
    // Mirrored lines are reordered and shaped as a whole; empty and null
    // pieces answer as text output answers them.
    if (port == nullptr || text == nullptr || count <= 0 || (port->txParam.txFlags & GR_TXF_MIRROR))
        return GrTextWidth(port, count, text, width);
    // While a font trace must see every glyph lookup, text output makes each one.
    if (FontGlyphLookupTraced() || GrFontSwap(port) != 0 || !port->txFontInfo.loaded ||
        port->txFontInfo.font == nullptr)
        return GrTextWidth(port, count, text, width);
    laytextwidth::Table& t = laytextwidth::TableFor(port);
    // Summed as text output sums: '\r' takes no room, and the sum stops once
    // it passes the largest coordinate.
    int total = 0;
    bool pass = false;
    std::uint32_t last = port->txPrevChr;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    int i = 0;
    for (; i < count && *p && total <= GR_COORD_MAX; ++i, ++p) {
        const unsigned char c = *p;
        if (c == '\r') continue;
        std::int32_t w = c < laytextwidth::kCodes ? t.width[c] : laytextwidth::kMeasure;
        if (w == laytextwidth::kNotYet) w = laytextwidth::Learn(t, port, c);
        if (w == laytextwidth::kMeasure) {
            if (inkMayPass) *inkMayPass = laytextwidth::InkMayPass(t, port, count, text);
            return GrTextWidth(port, count, text, width);
        }
        // A character with a width in the table has its ink there too.
        pass |= t.ink[c] != laytextwidth::Ink::kInside;
        total += w;
        last = c;
    }
    // Text output keeps the last character it measured as the previous one.
    port->txPrevChr = last;
    if (width) *width = static_cast<std::int16_t>(total < -GR_COORD_MAX ? -GR_COORD_MAX
                                                  : total > GR_COORD_MAX ? GR_COORD_MAX
                                                                         : total);
    // A measure that stopped early did not look at the rest.
    if (inkMayPass) *inkMayPass = pass || (i < count && *p);
    return 0;
}

KelErr LayTextPieceInkReach(TYgrPort* port, int count, const char* text, std::int16_t* above,
                            std::int16_t* below) {
    if (above) *above = 0;
    if (below) *below = 0;
    if (port == nullptr || text == nullptr || count <= 0)
        return GrTextInkReach(port, count, text, above, below);
    if (FontGlyphLookupTraced() || GrFontSwap(port) != 0 || !port->txFontInfo.loaded ||
        port->txFontInfo.font == nullptr)
        return GrTextInkReach(port, count, text, above, below);
    laytextwidth::Table& t = laytextwidth::TableFor(port);
    int up = 0, down = 0;
    if (!laytextwidth::TableReach(t, port, count, text, &up, &down))
        return GrTextInkReach(port, count, text, above, below);
    if (above) *above = static_cast<std::int16_t>(up);
    if (below) *below = static_cast<std::int16_t>(down);
    return 0;
}
