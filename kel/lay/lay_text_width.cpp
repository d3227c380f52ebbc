// Widths of text pieces for the markup walk, answered from a table of
// character widths per font state.
//
// The walk measures every piece of a line in its CALC pass and again in its
// DRAW pass, and a TEXT field's lines are walked once more when the field is
// measured for its rectangle: without the table each character is measured
// three to four times for every time it is drawn. Text output measures a
// line that is not mirrored character by character and adds the widths (a
// character's width depends on the port's text state and its font, not on
// its neighbours), so a piece's width is the sum of its characters' widths
// as text output answers them one at a time.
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

// The widths of one font state: everything the width of a character is
// made of (the port's text parameters and its resolved font: the font
// record, the table generation it was looked up at, cell width, bold offset,
// heights).
struct Table {
    bool used = false;
    GrTextInfo text{};
    TYgrFontInfo font{};
    std::uint32_t lastUse = 0;
    std::int32_t width[kCodes] = {};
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
    return *(t_last = &t);
}

// Measures a character into the table. A character the font has no glyph for
// is left to text output every time, which reports it missing as it measures.
std::int32_t Learn(Table& t, TYgrPort* port, unsigned char c) {
    const auto* info = static_cast<const TYfontInfo*>(port->txFontInfo.font);
    if (c == 0 || FontChrExist(info, c) != 0) return t.width[c] = kMeasure;
    const char one[2] = {static_cast<char>(c), 0};
    std::int16_t w = 0;
    if (GrTextWidth(port, 1, one, &w) != 0) return t.width[c] = kMeasure;
    return t.width[c] = w;
}

}  // namespace

}  // namespace laytextwidth

KelErr LayTextPieceWidth(TYgrPort* port, int count, const char* text, std::int16_t* width) {
    if (width) *width = 0;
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
    std::uint32_t last = port->txPrevChr;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (int i = 0; i < count && *p && total <= GR_COORD_MAX; ++i, ++p) {
        const unsigned char c = *p;
        if (c == '\r') continue;
        std::int32_t w = c < laytextwidth::kCodes ? t.width[c] : laytextwidth::kMeasure;
        if (w == laytextwidth::kNotYet) w = laytextwidth::Learn(t, port, c);
        if (w == laytextwidth::kMeasure) return GrTextWidth(port, count, text, width);
        total += w;
        last = c;
    }
    // Text output keeps the last character it measured as the previous one.
    port->txPrevChr = last;
    if (width) *width = static_cast<std::int16_t>(total < -GR_COORD_MAX ? -GR_COORD_MAX
                                                  : total > GR_COORD_MAX ? GR_COORD_MAX
                                                                         : total);
    return 0;
}
