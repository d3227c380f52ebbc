// Text output: font selection of a port, character widths and glyph drawing
// in four directions, and the text loop with right-to-left lines.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "kel/font/font.h"
#include "kel/gr/gr_internal.h"
#include "kel/gr/text/gr_text.h"
#include "kel/tas/tas.h"
#include "kel/trace/trace.h"
#include "platform/clock/clock.h"

namespace grtext {

// Opened fonts shared by all ports: one record per font in use, to which a
// port keeps a pointer between text calls. A record stays as it is while its
// font is installed. A port remembers the font-table generation it looked its
// font up at and looks it up again once the generation has moved on
// (GrFontSwap), so it never reads the record of a font replaced or removed
// since; such records are taken again when every record has been used.
constexpr int kGrTextFontSlots = 512;
static_assert(kGrTextFontSlots > FONT_TABLE_SIZE, "a record for every installed font");
struct FontSlot {
    bool used;
    TYfontInfo info;
    // The glyphs of info's codes below FONT_DIRECT_CODES, decoded when info
    // is stored (made on the slot's first use and kept; null when no memory).
    TYfontGlyph* glyphs;
};
FontSlot g_grTextFonts[kGrTextFontSlots];
// Guards the shared font records: a TAS mutex made on first use (0: none yet).
std::atomic<std::uint32_t> g_grTextFontLockId{0};

// Takes the font-record lock, waiting without limit. A mutex that TAS no
// longer knows (TAS was started again) is replaced by a fresh one; a mutex
// whose owner ended while holding it is free again and taken on the retry.
// Returns the id held, 0 when the lock could not be had.
std::uint32_t FontSlotLock() {
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::uint32_t id = g_grTextFontLockId.load();
        if (id == 0) {
            std::uint32_t fresh = 0;
            if (TasMcreate(0, &fresh, __FILE__, __LINE__) != KEL_OK) return 0;
            if (g_grTextFontLockId.compare_exchange_strong(id, fresh)) {
                id = fresh;
            } else {
                TasMdelete(fresh, 0);  // another caller made one first
            }
        }
        const KelErr err = TasMlock(id, 0);
        if (err == KEL_OK) return id;
        if (err == TAS_ERR_ID) g_grTextFontLockId.compare_exchange_strong(id, 0);
    }
    return 0;
}

// Stores info in a slot and decodes its glyph table.
void FontSlotFill(FontSlot& s, const TYfontInfo& info) {
    s.info = info;
    if (s.glyphs == nullptr) s.glyphs = new (std::nothrow) TYfontGlyph[FONT_DIRECT_CODES];
    if (s.glyphs != nullptr) FontGlyphTableFill(&s.info, s.glyphs);
}

// The shared record of an opened font (found by its data and number, else a
// free record, else one whose font is no longer installed) with its decoded
// glyphs: 0 and *out, *glyphs set, FONT_ERR_LOCK or FONT_ERR_TABLE_FULL.
KelErr FontSlotStore(const TYfontInfo& info, const TYfontInfo** out, const TYfontGlyph** glyphs) {
    *out = nullptr;
    *glyphs = nullptr;
    const std::uint32_t lockId = FontSlotLock();
    if (lockId == 0) {
        KEL_TRACE(KEL_MGR_GR, 1, "FontSlotStore: ERROR: font record lock not taken\n");
        return FONT_ERR_LOCK;
    }
    struct Unlock {
        std::uint32_t id;
        ~Unlock() { TasMunlock(id); }
    } unlock{lockId};
    int freeSlot = -1;
    for (int i = 0; i < kGrTextFontSlots; ++i) {
        FontSlot& s = g_grTextFonts[i];
        if (s.used && s.info.data == info.data && s.info.fontNo == info.fontNo) {
            // Differs only when the record's font was removed and new font
            // data took its address: its ports look their font up again.
            if (std::memcmp(&s.info, &info, sizeof(info)) != 0) FontSlotFill(s, info);
            *out = &s.info;
            *glyphs = s.glyphs;
            return 0;
        }
        if (!s.used && freeSlot < 0) freeSlot = i;
    }
    if (freeSlot < 0) {
        // Every record is used: free those of fonts that are gone. A record of
        // an installed font is never taken from its ports.
        for (int i = 0; i < kGrTextFontSlots; ++i) {
            FontSlot& s = g_grTextFonts[i];
            if (FontDataInstalled(s.info.data)) continue;
            s.used = false;
            if (freeSlot < 0) freeSlot = i;
        }
    }
    if (freeSlot < 0) {
        KEL_TRACE(KEL_MGR_GR, 1, "FontSlotStore: ERROR: no free font record\n");
        return FONT_ERR_TABLE_FULL;
    }
    FontSlot& s = g_grTextFonts[freeSlot];
    s.used = true;
    FontSlotFill(s, info);
    *out = &s.info;
    *glyphs = s.glyphs;
    return 0;
}

const TYfontInfo* PortFont(const TYgrPort* port) {
    return port->txFontInfo.loaded ? static_cast<const TYfontInfo*>(port->txFontInfo.font) : nullptr;
}

// The port's font for the calls that read it outside a text call: a font
// looked up before the font table changed is looked up again first; null
// without a loaded font (also when the font is gone).
const TYfontInfo* PortFontCurrent(TYgrPort* port) {
    if (!port->txFontInfo.loaded) return nullptr;
    if (port->txFontInfo.fontGeneration != FontTableGenerationGet() && GrFontSwap(port) != 0) return nullptr;
    return PortFont(port);
}

bool IsFormatChar(std::uint32_t c) {
    if (c >= 32 && c < 127) return false;
    return c < 32 || c == 127 || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           c == 0x2066 || c == 0x2068 || c == 0x2069 || c == 0xFFFE;
}
bool IsArabicRange(std::uint32_t c) { return (c >= 0x0600 && c <= 0x06FF) || (c >= 0xFB00 && c <= 0xFEFC); }

// Decodes one UTF-8 character; malformed bytes give U+FFFD and advance by one.
std::uint32_t Utf8Next(const unsigned char*& p) {
    const unsigned c = *p;
    auto cont = [&](int i) { return (p[i] & 0xC0) == 0x80; };
    if (c < 0x80) {
        ++p;
        return c;
    }
    if (c >= 0xC2 && c < 0xE0 && cont(1)) {
        const std::uint32_t v = ((c & 0x1F) << 6) | (p[1] & 0x3F);
        p += 2;
        return v;
    }
    if (c >= 0xE0 && c < 0xF0 && cont(1) && cont(2)) {
        const std::uint32_t v = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        if (v >= 0x800) {
            p += 3;
            return v;
        }
    }
    if (c >= 0xF0 && c < 0xF5 && cont(1) && cont(2) && cont(3)) {
        const std::uint32_t v = ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        if (v >= 0x10000 && v <= 0x10FFFF) {
            p += 4;
            return v;
        }
    }
    ++p;
    return 0xFFFD;
}

std::int16_t ScaleX(const TYgrPort* port, int v) {
    const int sx = port->txParam.txWidthX, sy = port->txParam.txWidthY;
    if (sx == sy || sy == 0) return static_cast<std::int16_t>(v);
    return static_cast<std::int16_t>(v * sx / sy);
}
int FontHeight(const TYgrPort* port) { return port->txFontInfo.height > 0 ? port->txFontInfo.height : 1; }
int CharHeight(const TYgrPort* port) {
    return port->txParam.txHeight > 0 ? port->txParam.txHeight : FontHeight(port);
}
int ScaleY(const TYgrPort* port, int v) {
    const int fh = FontHeight(port), th = CharHeight(port);
    return fh == th ? v : v * th / fh;
}

// The glyph of a character with the fallbacks of text output: a missing blank
// uses '0' (advance only), any other missing character U+E023.
enum class Lookup { kGlyph, kAdvanceOnly, kNone };
struct Found {
    Lookup lookup;
    const TYfontGlyph* glyph;  // set unless kNone
    // The answer stays the same for this code while the font table and the
    // glyph cache keep their generations (a glyph of the font itself, or a
    // blank the font and the glyph cache lack, answered by the font's '0').
    bool fixed;
};

// The lean view of a glyph record.
void GlyphOf(const TYfontChrBlk1& chr, TYfontGlyph* g) {
    g->bits = chr.srcPtr;
    g->width = chr.width;
    g->rows = chr.rows;
    g->pitch = chr.pitch;
    g->horiBearingX = chr.horiBearingX;
    g->horiBearingY = chr.horiBearingY;
    g->horiAdvance = chr.horiAdvance;
}

// Looks the glyph up through the font manager (every code it holds in no
// table, misses, and every lookup while the font trace shows them).
Found GlyphFindSlow(const TYfontInfo* info, std::uint32_t c, TYfontGlyph* scratch) {
    TYfontChrBlk1 chr;
    Lookup lookup = Lookup::kNone;
    bool fixed = false;
    KelErr err = FontChrGet(info, c, &chr);
    if (err == 0) {
        lookup = Lookup::kGlyph;
    } else if (c == ' ') {
        // A miss that no lock failure caused, of a '0' from the font's own glyphs.
        fixed = err == FONT_ERR_GLYPH_MISSING;
        if (FontChrGet(info, '0', &chr) == 0) lookup = Lookup::kAdvanceOnly;
        fixed = fixed && lookup == Lookup::kAdvanceOnly && chr.pp != nullptr;
    } else {
        FontChrInfo(info, c, &chr);  // reports the miss
        if (FontChrGet(info, 0xE023, &chr) == 0) lookup = Lookup::kGlyph;
    }
    if (lookup == Lookup::kNone) return {lookup, nullptr, false};
    GlyphOf(chr, scratch);
    return {lookup, scratch, fixed};
}

// A code below FONT_DIRECT_CODES that the font holds is read from the port's
// table of decoded glyphs; every other lookup is the font manager's.
inline Found GlyphFind(const TYgrPort* port, const TYfontInfo* info, std::uint32_t c, TYfontGlyph* scratch) {
    const auto* table = static_cast<const TYfontGlyph*>(port->txFontInfo.glyphs);
    if (c < FONT_DIRECT_CODES && table != nullptr && table[c].bits != nullptr &&
        info == port->txFontInfo.font && !FontGlyphLookupTraced())
        return {Lookup::kGlyph, &table[c], true};
    return GlyphFindSlow(info, c, scratch);
}

std::int16_t BoldOffset(const TYgrPort* port) {
    if (!(port->txParam.txStyle & GR_TXS_BOLD)) return 0;
    int off = port->txFontInfo.boldOffset;
    if (off == 0) off = 1;
    if (off < 0) return 0;
    return ScaleX(port, off);
}

// Cells a character takes on a line of fixed pitch: 0 for the characters
// that keep their own advance (Thai, whose marks combine with the letter
// before them, and Arabic, whose letters join), 2 for the wide characters of
// the East Asian scripts, 1 for every other.
int PitchCells(std::uint32_t c) {
    if (c < 0x0600) return 1;
    if ((c >= 0x0E00 && c <= 0x0E7F) || IsArabicRange(c)) return 0;
    if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
        (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
        (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
        (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD))
        return 2;
    return 1;
}

// The cell of a character on a line of the port's fixed pitch, scaled as
// widths are: its whole advance, bold or not. 0 without a pitch, for a
// character that keeps its own advance and for a glyph of no advance.
int PitchCell(const TYgrPort* port, std::uint32_t c, const TYfontGlyph& chr) {
    if (port->txParam.txPitch == 0 || chr.horiAdvance <= 0) return 0;
    return ScaleX(port, port->txParam.txPitch * PitchCells(c));
}

// Advance of a character whose glyph was found (no bold, no fixed pitch).
int AdvanceOf(const TYgrPort* port, std::uint32_t c, const TYfontGlyph& chr) {
    const bool mono = port->txParam.txFlags & GR_TXF_MONO;
    if (GrThaiClass(c) & 0x1FF80) return 0;
    int adv = mono ? port->txFontInfo.cellWidth : chr.horiAdvance;
    adv = ScaleX(port, adv);
    if ((port->txParam.txFlags & GR_TXF_MIRROR) && IsArabicRange(c)) {
        const int jc = GrArabicJoinClass(c);
        if (jc == 1 || jc == 2) return ScaleX(port, chr.horiBearingX + chr.width);
    }
    if (!mono) {
        adv += c == ' ' ? port->txParam.spExtra : port->txParam.charExtra;
        if (port->txFontInfo.height != port->txFontInfo.ascent) {
            const int sy = port->txParam.txWidthY ? port->txParam.txWidthY : 1;
            adv += port->txParam.txOffset - port->txParam.txWidthX / sy;
        }
    }
    return adv;
}

// Sets one device pixel given in port coordinates, inside the clip.
struct Target {
    TYgrPort* port;
    TYgrRect clip;  // port coordinates, right/bottom exclusive
    std::uint8_t* base;
    int rowBytes, bitsPixel;
    int originX, originY;
};

bool TargetInit(TYgrPort* port, Target* t) {
    t->port = port;
    const TYgrBitMap& bm = port->portBits;
    t->base = bm.baseAddr;
    t->rowBytes = bm.rowBytes;
    t->bitsPixel = bm.bitsPixel ? bm.bitsPixel : 1;
    t->originX = bm.bounds.left;
    t->originY = bm.bounds.top;
    TYgrRect c = port->clipRect;
    const TYgrRect& v = port->visRect;
    if (v.left > c.left) c.left = v.left;
    if (v.top > c.top) c.top = v.top;
    if (v.right < c.right) c.right = v.right;
    if (v.bottom < c.bottom) c.bottom = v.bottom;
    if (bm.bounds.left > c.left) c.left = bm.bounds.left;
    if (bm.bounds.top > c.top) c.top = bm.bounds.top;
    if (bm.bounds.right < c.right) c.right = bm.bounds.right;
    if (bm.bounds.bottom < c.bottom) c.bottom = bm.bounds.bottom;
    t->clip = c;
    return c.left < c.right && c.top < c.bottom;
}

inline void TargetPixel(Target& t, int x, int y) {
    if (x < t.clip.left || x >= t.clip.right || y < t.clip.top || y >= t.clip.bottom) return;
    const int col = x - t.originX, row = y - t.originY;
    if (t.base && t.bitsPixel == 1) {
        t.base[row * t.rowBytes + (col >> 3)] |= static_cast<std::uint8_t>(0x80 >> (col & 7));
    } else if (t.base && t.bitsPixel == 8) {
        t.base[row * t.rowBytes + col] = static_cast<std::uint8_t>(t.port->fgColor);
    } else {
        TYgrRect r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::int16_t>(x + 1),
                   static_cast<std::int16_t>(y + 1)};
        GrRectPaintMode(t.port, &r, GR_MODE_OR);
    }
}

// ORs rows glyph rows of Bytes bytes each (all 8 bits of each), the first at
// s, onto the device rows from d on, shift pixels right of d's first bit,
// where every pixel lies inside the clip: each row as one big-endian word
// shifted to the pixel offset, written back byte by byte (Bytes + 1 bytes
// when the offset is not 0).
// wide: the device row holds 8 bytes from d on, so that each row is ORed
// as one 8-byte word (the bytes past the glyph take an OR of 0).
template <int Bytes>
void BlitRowsInside(std::uint8_t* d, int rowBytes, int shift, const std::uint8_t* s, int pitch, int rows, bool wide) {
    for (int r = 0; r < rows; ++r, s += pitch, d += rowBytes) {
        std::uint64_t v = 0;
        for (int i = 0; i < Bytes; ++i) v |= std::uint64_t{s[i]} << (56 - 8 * i);
        if (v == 0) continue;
        v >>= shift;
        if (wide) {
            std::uint64_t word;
            std::memcpy(&word, d, sizeof word);
            word |= __builtin_bswap64(v);
            std::memcpy(d, &word, sizeof word);
            continue;
        }
        for (int i = 0; i < Bytes; ++i) d[i] |= static_cast<std::uint8_t>(v >> (56 - 8 * i));
        if (shift) d[Bytes] |= static_cast<std::uint8_t>(v >> (56 - 8 * Bytes));
    }
}

// ORs an unscaled, unrotated 1-bit glyph row by row: a glyph whose whole
// bytes lie inside the clip a word a row, any other a byte at a time with the
// bytes at the clip's edges pixel by pixel.
void BlitFast(Target& t, const std::uint8_t* src, int pitch, int w, int x0, int y0, int rowFrom, int rowTo) {
    const int bytes = (w + 7) / 8;
    if (rowFrom < t.clip.top - y0) rowFrom = t.clip.top - y0;
    if (rowTo > t.clip.bottom - y0) rowTo = t.clip.bottom - y0;
    if (rowFrom >= rowTo) return;
    if (x0 >= t.clip.left && x0 + bytes * 8 <= t.clip.right) {
        const int col = x0 - t.originX, shift = col & 7, n = rowTo - rowFrom;
        std::uint8_t* d = t.base + (y0 + rowFrom - t.originY) * t.rowBytes + (col >> 3);
        const std::uint8_t* s = src + rowFrom * pitch;
        const bool wide = (col >> 3) + 8 <= t.rowBytes;
        switch (bytes) {
            case 1: return BlitRowsInside<1>(d, t.rowBytes, shift, s, pitch, n, wide);
            case 2: return BlitRowsInside<2>(d, t.rowBytes, shift, s, pitch, n, wide);
            case 3: return BlitRowsInside<3>(d, t.rowBytes, shift, s, pitch, n, wide);
            case 4: return BlitRowsInside<4>(d, t.rowBytes, shift, s, pitch, n, wide);
            case 5: return BlitRowsInside<5>(d, t.rowBytes, shift, s, pitch, n, wide);
            case 6: return BlitRowsInside<6>(d, t.rowBytes, shift, s, pitch, n, wide);
            case 7: return BlitRowsInside<7>(d, t.rowBytes, shift, s, pitch, n, wide);
            default: break;
        }
    }
    for (int r = rowFrom; r < rowTo; ++r) {
        const int y = y0 + r;
        const std::uint8_t* s = src + r * pitch;
        std::uint8_t* drow = t.base + (y - t.originY) * t.rowBytes;
        for (int bx = 0; bx < bytes; ++bx) {
            std::uint8_t bits = s[bx];
            if (!bits) continue;
            const int x = x0 + bx * 8;
            if (x >= t.clip.left && x + 8 <= t.clip.right) {
                const int col = x - t.originX;
                const int shift = col & 7;
                drow[col >> 3] |= static_cast<std::uint8_t>(bits >> shift);
                if (shift) {
                    const int next = (col >> 3) + 1;
                    const std::uint8_t spill = static_cast<std::uint8_t>(bits << (8 - shift));
                    if (spill) drow[next] |= spill;
                }
            } else {
                for (int k = 0; k < 8; ++k)
                    if (bits & (0x80 >> k)) TargetPixel(t, x + k, y);
            }
        }
    }
}

}  // namespace grtext

using grtext::PortFont;

std::uint32_t GrThaiClass(std::uint32_t c) {
    if (c < 0x0E00 || c > 0x0E5F) return 0x1;
    static const struct {
        std::uint16_t lo, hi;
        std::uint32_t cls;
    } rows[] = {
        {0x0E00, 0x0E00, 0x1},    {0x0E01, 0x0E23, 0x2},     {0x0E24, 0x0E24, 0x20},   {0x0E25, 0x0E25, 0x2},
        {0x0E26, 0x0E26, 0x20},   {0x0E27, 0x0E2E, 0x2},     {0x0E2F, 0x0E2F, 0x1},    {0x0E30, 0x0E30, 0x8},
        {0x0E31, 0x0E31, 0x8000}, {0x0E32, 0x0E33, 0x8},     {0x0E34, 0x0E34, 0x4000}, {0x0E35, 0x0E35, 0x10000},
        {0x0E36, 0x0E36, 0x8000}, {0x0E37, 0x0E37, 0x10000}, {0x0E38, 0x0E38, 0x80},   {0x0E39, 0x0E39, 0x100},
        {0x0E3A, 0x0E3A, 0x200},  {0x0E3B, 0x0E3F, 0x1},     {0x0E40, 0x0E44, 0x4},    {0x0E45, 0x0E45, 0x10},
        {0x0E46, 0x0E46, 0x1},    {0x0E47, 0x0E47, 0x1000},  {0x0E48, 0x0E4B, 0x400},  {0x0E4C, 0x0E4D, 0x800},
        {0x0E4E, 0x0E4E, 0x2000}, {0x0E4F, 0x0E5E, 0x1},     {0x0E5F, 0x0E5F, 0x40},
    };
    for (const auto& r : rows)
        if (c >= r.lo && c <= r.hi) return r.cls;
    return 0x1;
}

KelErr GrFontSet(TYgrPort* port, std::uint16_t fontId) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (port->txParam.txFont != fontId || port->txFontName[0]) {
        port->txParam.txFont = fontId;
        port->txFontName[0] = 0;
        port->changeFlags |= GR_CHG_FONT;
    }
    return 0;
}

KelErr GrFontNameSet(TYgrPort* port, const char* name) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (name == nullptr || std::strlen(name) > GR_FONT_NAME_SIZE - 1) return GR_ERR_NO_BITMAP;
    if (std::strcmp(port->txFontName, name) == 0) return 0;
    std::strcpy(port->txFontName, name);
    TYfontInfo info;
    const KelErr err = KelFontGetName(&info, name);
    if (err == 0) port->txParam.txFont = info.fontNo;
    port->changeFlags |= GR_CHG_FONT;
    return err;
}

KelErr GrCharHeightSet(TYgrPort* port, std::int16_t height) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (port->txParam.txHeight != height) {
        port->txParam.txHeight = height;
        port->changeFlags |= GR_CHG_FONT | GR_CHG_TXPARAM;
    }
    return 0;
}

KelErr GrTextOffsetSet(TYgrPort* port, std::int16_t offset) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    port->txParam.txOffset = offset;
    port->changeFlags |= GR_CHG_TXPARAM;
    return 0;
}

KelErr GrCharScaleSet(TYgrPort* port, std::int16_t sx, std::int16_t sy) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (port->txParam.txWidthX != sx || port->txParam.txWidthY != sy) port->changeFlags |= GR_CHG_TXPARAM;
    port->txParam.txWidthX = sx;
    port->txParam.txWidthY = sy;
    return 0;
}

KelErr GrTextWidthSet(TYgrPort* port, std::int16_t sx, std::int16_t sy) { return GrCharScaleSet(port, sx, sy); }

KelErr GrTextDirSet(TYgrPort* port, std::uint16_t direction) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    port->txDir = direction & 3;
    return 0;
}

KelErr GrFontSwap(TYgrPort* port) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (port->txParam.txFont == 0 && port->txFontName[0] == 0) return GR_ERR_NO_FONT;
    // A font replaced under its number or removed since the port looked it up
    // moved the table's generation on: the port's record is looked up again.
    const std::uint32_t generation = FontTableGenerationGet();
    if (!(port->changeFlags & GR_CHG_FONT) && port->txFontInfo.loaded && port->txFontInfo.fontGeneration == generation)
        return 0;
    TYfontInfo info;
    KelErr err;
    if (port->txFontName[0]) err = KelFontGetName(&info, port->txFontName);
    else err = FontInfoGet(&info, port->txParam.txFont);
    if (err) {
        std::memset(&port->txFontInfo, 0, sizeof(port->txFontInfo));
        return err;
    }
    const TYfontInfo* shared = nullptr;
    const TYfontGlyph* glyphs = nullptr;
    err = grtext::FontSlotStore(info, &shared, &glyphs);
    if (err) {
        std::memset(&port->txFontInfo, 0, sizeof(port->txFontInfo));
        return err;
    }
    TYgrFontInfo& f = port->txFontInfo;
    f.ascent = static_cast<std::int16_t>(info.ascent);
    f.descent = static_cast<std::int16_t>(info.descent);
    f.height = static_cast<std::int16_t>(info.ascentLine);
    f.cellWidth = static_cast<std::int16_t>(info.emAdvance ? info.emAdvance : info.maxWidth);
    f.boldOffset = static_cast<std::int16_t>(info.bold);
    f.markOffsetH = static_cast<std::int16_t>(info.thaiWidth);
    f.markOffsetV = static_cast<std::int16_t>(info.thaiRows);
    f.fontNumber = info.fontNo;
    f.loaded = 1;
    f.font = const_cast<TYfontInfo*>(shared);
    f.fontGeneration = generation;
    f.glyphs = glyphs;
    port->changeFlags &= ~GR_CHG_FONT;
    if (g_GrTraceFont) KEL_TRACE(KEL_MGR_GR, 1, "GrFontSwap: FONT_CHANGED\n");
    return 0;
}

KelErr GrFont1Info(TYgrPort* port, TYgrFontMetrics* m) {
    if (port == nullptr || m == nullptr) return GR_ERR_NULL_PORT;
    if (grtext::PortFontCurrent(port) == nullptr) return GR_ERR_NO_FONT;
    const TYgrFontInfo& f = port->txFontInfo;
    int ascent = f.ascent, descent = f.descent;
    const int clip = port->txParam.txFlags & GR_TXF_CLIP_MASK;
    if (clip == GR_TXF_CLIP_ABOVE_HEIGHT) ascent = f.height;
    if (clip == GR_TXF_CLIP_BELOW_BASELINE) descent = 0;
    int leading = f.height * 2 / 10;
    if (port->txParam.txHeight > 0 && port->txParam.txHeight != f.height && f.height > 0) {
        ascent = ascent * port->txParam.txHeight / f.height;
        descent = descent * port->txParam.txHeight / f.height;
        leading = leading * port->txParam.txHeight / f.height;
    }
    m->ascent = static_cast<std::int16_t>(ascent);
    m->descent = static_cast<std::int16_t>(descent);
    m->leading = static_cast<std::int16_t>(leading);
    // The cell width scaled as drawing scales it (once by sx / sy).
    m->width = grtext::ScaleX(port, port->txParam.txPitch != 0 ? port->txParam.txPitch : f.cellWidth);
    return 0;
}

KelErr GrFontInfo(TYgrPort* port, TYgrFontMetrics* m) {
    if (m) std::memset(m, 0, sizeof(*m));
    const KelErr err = GrFontSwap(port);
    if (err) return err;
    return GrFont1Info(port, m);
}

namespace grtext {

// The advance of the character drawn last (an Arabic mark steps back over it).
thread_local int t_prevAdvance = 0;

// Where and how one character is drawn, relative to the pen, and how far it
// moves the pen (its measured width).
struct Plan {
    bool format;     // a format character: nothing drawn, no move
    Lookup lookup;
    const TYfontGlyph* glyph;  // kGlyph: the glyph drawn
    int u, v, w2, h2;          // the glyph's top-left along / below the line, and its size
    int bold;                  // the bold stroke's offset (0: none)
    int boldU;                 // u of the bold stroke
    int adv;                   // the advance an Arabic mark after it steps back over
    int move;                  // the pen's move, and the character's width
    bool fixed;                // the same for the code while the generations hold
};

// The plan of one character in the port's font info (looked up by the
// caller): the glyph's lookup with its fallbacks, cells of a fixed pitch,
// scaling, bold, combining marks and mirroring. glyph may point at scratch.
Plan PlanOf(const TYgrPort* port, const TYfontInfo* info, std::uint32_t c, TYfontGlyph* scratch) {
    Plan plan{};
    if (IsFormatChar(c)) {
        plan.format = true;
        plan.lookup = Lookup::kNone;
        plan.fixed = true;
        return plan;
    }
    const Found found = GlyphFind(port, info, c, scratch);
    plan.lookup = found.lookup;
    plan.fixed = found.fixed;
    if (found.lookup == Lookup::kNone) return plan;
    const TYfontGlyph& chr = *found.glyph;
    const bool mirrored = port->txParam.txFlags & GR_TXF_MIRROR;
    // On a line of fixed pitch the bold stroke stays inside the cell.
    const int cell = PitchCell(port, c, chr);
    const int adv = cell > 0 ? cell : AdvanceOf(port, c, chr);
    const int bold = BoldOffset(port);
    plan.adv = adv;
    plan.move = cell > 0 ? cell : adv + bold;
    plan.bold = bold;
    if (found.lookup != Lookup::kGlyph) return plan;
    plan.glyph = found.glyph;
    int bx = chr.horiBearingX;
    if (port->txParam.txFlags & GR_TXF_MONO) bx = (port->txFontInfo.cellWidth - chr.width - bx) / 2;
    int w2 = ScaleX(port, chr.width);
    const int h2 = ScaleY(port, chr.rows);
    int u = ScaleX(port, bx);
    if (cell > 0) {
        // Centred in its cell; a glyph that with its bold stroke is
        // wider than the cell is narrowed to it, so that no glyph
        // reaches into the next cell or past the line's last one.
        if (w2 + bold > cell) w2 = cell - bold > 0 ? cell - bold : 1;
        u = (cell - w2 - bold) / 2;
    }
    int v = -ScaleY(port, chr.horiBearingY);
    // Combining marks: Thai tone marks and Arabic marks sit on the previous letter.
    const std::uint32_t cls = GrThaiClass(c);
    if (cls == 0x400) {
        plan.fixed = false;
        const std::uint32_t prev = port->txPrevChr;
        if (prev == 0x0E1B || prev == 0x0E1F) u -= port->txFontInfo.markOffsetH / 2;
        const std::uint32_t pc = GrThaiClass(prev);
        if (pc != 0x4000 && pc != 0x8000 && pc != 0x10000) v += ScaleY(port, port->txFontInfo.markOffsetV);
    }
    if (c >= 0x064B && c <= 0x0655) {
        plan.fixed = false;
        u -= t_prevAdvance;
    }
    if (mirrored) u = -adv + u;
    plan.u = u;
    plan.v = v;
    plan.w2 = w2;
    plan.h2 = h2;
    plan.boldU = u + (mirrored ? -bold : bold);
    return plan;
}

// The width of one character in the port's font info (looked up by the caller).
KelErr ChrWidthWith(TYgrPort* port, const TYfontInfo* info, std::uint32_t c, std::int16_t* width) {
    if (width) *width = 0;
    if (IsFormatChar(c)) return 0;
    if (info == nullptr) return GR_ERR_NO_FONT;
    TYfontGlyph scratch;
    const Plan plan = PlanOf(port, info, c, &scratch);
    if (plan.lookup == Lookup::kNone) return 0;
    if (width) *width = static_cast<std::int16_t>(plan.move);
    return 0;
}

}  // namespace grtext

KelErr GrFont1ChrWidth(TYgrPort* port, std::uint32_t c, std::int16_t* width) {
    if (port == nullptr) {
        if (width) *width = 0;
        return GR_ERR_NULL_PORT;
    }
    return grtext::ChrWidthWith(port, grtext::PortFontCurrent(port), c, width);
}

namespace grtext {

// GlyphPaint of a glyph turned, scaled or drawn on a device that is not a
// 1-bit bitmap: pixel by pixel.
void GlyphPaintPixels(Target& t, int dir, const TYfontGlyph& chr, int u, int v, int w2, int h2, int penX, int penY,
                      int vFrom, int vTo) {
    const int w = chr.width, h = chr.rows;
    for (int gy = 0; gy < h2; ++gy) {
        const int vv = v + gy;
        if (vv < vFrom || vv >= vTo) continue;
        const std::uint8_t* srow = chr.bits + (gy * h / h2) * chr.pitch;
        for (int gx = 0; gx < w2; ++gx) {
            const int sx = gx * w / w2;
            if (!(srow[sx >> 3] & (0x80 >> (sx & 7)))) continue;
            const int uu = u + gx;
            int x, y;
            switch (dir) {
                case 0: x = penX + uu, y = penY + vv; break;
                case 1: x = penX - vv, y = penY + uu; break;
                case 2: x = penX - uu, y = penY - vv; break;
                default: x = penX + vv, y = penY - uu; break;
            }
            TargetPixel(t, x, y);
        }
    }
}

// Draws the glyph with its top-left at (u, v) in text coordinates relative
// to the pen (u along the line, v down from the baseline).
inline void GlyphPaint(Target& t, const TYgrPort* port, const TYfontGlyph& chr, int u, int v, int w2, int h2,
                       int penX, int penY, int vFrom, int vTo) {
    const int dir = port->txDir & 3;
    const int w = chr.width, h = chr.rows;
    if (w == 0 || h == 0 || w2 <= 0 || h2 <= 0) return;
    if (dir == 0 && w2 == w && h2 == h && t.base && t.bitsPixel == 1) {
        const int rowFrom = vFrom - v > 0 ? vFrom - v : 0;
        const int rowTo = vTo - v < h ? vTo - v : h;
        if (rowFrom < rowTo) BlitFast(t, chr.bits, chr.pitch, w, penX + u, penY + v, rowFrom, rowTo);
        return;
    }
    GlyphPaintPixels(t, dir, chr, u, v, w2, h2, penX, penY, vFrom, vTo);
}

// The rows of the glyph that the line's clip lets through, along the glyph
// from vFrom to vTo below the baseline.
struct LineClip {
    int vFrom = -32768, vTo = 32767;
};
LineClip LineClipOf(const TYgrPort* port) {
    LineClip clip;
    const int flags = port->txParam.txFlags & GR_TXF_CLIP_MASK;
    if (flags == GR_TXF_CLIP_ABOVE_HEIGHT) clip.vFrom = -ScaleY(port, port->txFontInfo.height);
    if (flags == GR_TXF_CLIP_BELOW_BASELINE) clip.vTo = 0;
    return clip;
}

// Draws a planned character at the pen and moves the pen past it (with the
// pen's trace line when penTraced).
inline void DrawPlanned(TYgrPort* port, Target* target, const Plan& plan, const LineClip& clip, bool penTraced) {
    if (plan.format || plan.lookup == Lookup::kNone) return;
    if (plan.lookup == Lookup::kGlyph && target != nullptr) {
        const int penX = port->pnInfo.pnLoc.x, penY = port->pnInfo.pnLoc.y;
        GlyphPaint(*target, port, *plan.glyph, plan.u, plan.v, plan.w2, plan.h2, penX, penY, clip.vFrom, clip.vTo);
        if (plan.bold)
            GlyphPaint(*target, port, *plan.glyph, plan.boldU, plan.v, plan.w2, plan.h2, penX, penY, clip.vFrom,
                       clip.vTo);
    }
    t_prevAdvance = plan.adv;
    if (penTraced) GrTextMoveH(port, nullptr, static_cast<std::int16_t>(plan.move));
    else grport::TextMoveHUntraced(port, &port->pnInfo.pnLoc, static_cast<std::int16_t>(plan.move));
}

bool TargetDrawable(const Target& t) { return t.clip.left < t.clip.right && t.clip.top < t.clip.bottom; }

// Draws one character in the port's font info (looked up by the caller).
KelErr ChrDrawWith(TYgrPort* port, const TYfontInfo* info, std::uint32_t c) {
    if (IsFormatChar(c)) return 0;
    if (info == nullptr) return GR_ERR_NO_FONT;
    TYfontGlyph scratch;
    const Plan plan = PlanOf(port, info, c, &scratch);
    Target target;
    const bool drawable = plan.lookup == Lookup::kGlyph && TargetInit(port, &target);
    DrawPlanned(port, drawable ? &target : nullptr, plan, LineClipOf(port), true);
    return 0;
}

}  // namespace grtext

KelErr GrFont1ChrDraw(TYgrPort* port, std::uint32_t c) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    return grtext::ChrDrawWith(port, grtext::PortFontCurrent(port), c);
}

namespace grtext {

// Plans of the codes below FONT_DIRECT_CODES made with one font and one set
// of text parameters, kept per thread for the next text calls. Such a plan
// depends only on the glyph (from the port's table of decoded glyphs, fixed
// while the font table keeps its generation; a blank the font lacks, while
// the glyph cache keeps its generation too), the port's text parameters,
// direction and the font metrics it reads. Any other code (the glyph cache or
// the fallbacks answer, the miss is reported) is planned every time.
struct PlanCache {
    const void* glyphs = nullptr;  // null: unused
    std::uint32_t generation = 0, glyphGeneration = 0;
    GrTextInfo param{};
    std::int16_t cellWidth = 0, boldOffset = 0, height = 0, ascent = 0;
    std::uint16_t dir = 0;
    bool known[FONT_DIRECT_CODES];
    Plan plans[FONT_DIRECT_CODES];
    int widths[FONT_DIRECT_CODES];  // what a measure adds for each known code
    // A glyph drawn at another size than its own is kept at that size, so
    // that it is drawn as an unscaled one (its rows copied, not its pixels).
    TYfontGlyph scaled[FONT_DIRECT_CODES];
    std::vector<std::uint8_t> scaledBits[FONT_DIRECT_CODES];
};

// Largest scaled glyph kept (bytes); a larger one is drawn pixel by pixel.
constexpr std::size_t kScaledGlyphMax = 4096;

// Makes *out the glyph g at w2 x h2 pixels, each pixel taken from the glyph's
// pixel that GlyphPaint samples for it; false when it would be too large.
bool ScaleGlyph(const TYfontGlyph& g, int w2, int h2, std::vector<std::uint8_t>* bits, TYfontGlyph* out) {
    const int pitch2 = (w2 + 7) / 8;
    if (static_cast<std::size_t>(pitch2) * h2 > kScaledGlyphMax) return false;
    bits->assign(static_cast<std::size_t>(pitch2) * h2, 0);
    const int w = g.width, h = g.rows;
    for (int gy = 0; gy < h2; ++gy) {
        const std::uint8_t* srow = g.bits + (gy * h / h2) * g.pitch;
        std::uint8_t* drow = bits->data() + static_cast<std::size_t>(gy) * pitch2;
        for (int gx = 0; gx < w2; ++gx) {
            const int sx = gx * w / w2;
            if (srow[sx >> 3] & (0x80 >> (sx & 7))) drow[gx >> 3] |= static_cast<std::uint8_t>(0x80 >> (gx & 7));
        }
    }
    *out = g;
    out->bits = bits->data();
    out->width = static_cast<std::uint16_t>(w2);
    out->rows = static_cast<std::uint16_t>(h2);
    out->pitch = static_cast<std::uint16_t>(pitch2);
    return true;
}
constexpr int kPlanCaches = 4;
// Made on a thread's first text call (null when no memory: no cache).
thread_local std::unique_ptr<PlanCache[]> t_planCaches;
thread_local int t_planCacheNext = 0;
thread_local PlanCache* t_planCacheLast = nullptr;

// The two sets of text parameters are the same, compared as three words.
inline bool SameParams(const GrTextInfo& a, const GrTextInfo& b) {
    std::uint64_t wa[3], wb[3];
    std::memcpy(wa, &a, sizeof wa);
    std::memcpy(wb, &b, sizeof wb);
    return ((wa[0] ^ wb[0]) | (wa[1] ^ wb[1]) | (wa[2] ^ wb[2])) == 0;
}
static_assert(sizeof(GrTextInfo) == 3 * sizeof(std::uint64_t), "the parameters compared as three words");

// The plan cache of the port's font and parameters (made when none
// matches), null when the port has no table of decoded glyphs or the font
// trace shows each lookup.
PlanCache* PlanCacheFor(const TYgrPort* port) {
    const TYgrFontInfo& f = port->txFontInfo;
    if (f.glyphs == nullptr || FontGlyphLookupTraced()) return nullptr;
    const std::uint32_t glyphGeneration = FontGlyphCacheGenerationGet();
    auto matches = [&](const PlanCache& w) {
        return w.glyphs == f.glyphs && w.generation == f.fontGeneration && w.glyphGeneration == glyphGeneration &&
               w.cellWidth == f.cellWidth && w.boldOffset == f.boldOffset && w.height == f.height &&
               w.ascent == f.ascent && w.dir == port->txDir && SameParams(w.param, port->txParam);
    };
    // The cache of the last text call first: a line is measured piece by piece.
    if (t_planCacheLast != nullptr && matches(*t_planCacheLast)) return t_planCacheLast;
    if (t_planCaches == nullptr) t_planCaches.reset(new (std::nothrow) PlanCache[kPlanCaches]);
    if (t_planCaches == nullptr) return nullptr;
    for (int i = 0; i < kPlanCaches; ++i)
        if (matches(t_planCaches[i])) return t_planCacheLast = &t_planCaches[i];
    PlanCache& w = t_planCaches[t_planCacheNext];
    t_planCacheNext = (t_planCacheNext + 1) % kPlanCaches;
    w.glyphs = f.glyphs;
    w.generation = f.fontGeneration;
    w.glyphGeneration = glyphGeneration;
    w.param = port->txParam;
    w.cellWidth = f.cellWidth;
    w.boldOffset = f.boldOffset;
    w.height = f.height;
    w.ascent = f.ascent;
    w.dir = port->txDir;
    std::memset(w.known, 0, sizeof w.known);
    return t_planCacheLast = &w;
}

// The plan of c, through the cache when there is one: the cache's plan, or
// the one made in *made (whose glyph may be scratch) when it is not kept.
const Plan* PlanWith(const TYgrPort* port, const TYfontInfo* info, PlanCache* cache, std::uint32_t c, Plan* made,
                     TYfontGlyph* scratch) {
    const bool cached = cache != nullptr && c < FONT_DIRECT_CODES;
    if (cached && cache->known[c]) return &cache->plans[c];
    *made = PlanOf(port, info, c, scratch);
    if (!cached || !made->fixed || (made->lookup == Lookup::kGlyph && made->glyph == scratch)) return made;
    Plan& kept = cache->plans[c];
    kept = *made;
    if (kept.lookup != Lookup::kGlyph || kept.glyph == nullptr) {
        kept.glyph = nullptr;
    } else if ((kept.w2 != kept.glyph->width || kept.h2 != kept.glyph->rows) && kept.w2 > 0 && kept.h2 > 0 &&
               kept.glyph->width > 0 && kept.glyph->rows > 0 &&
               ScaleGlyph(*kept.glyph, kept.w2, kept.h2, &cache->scaledBits[c], &cache->scaled[c])) {
        kept.glyph = &cache->scaled[c];
    }
    cache->widths[c] = kept.format || kept.lookup == Lookup::kNone ? 0 : kept.move;
    cache->known[c] = true;
    return &kept;
}

// Whether the font (a TYfontInfo) has the glyph of a shaped Arabic form.
bool FontHasForm(std::uint32_t form, const void* font) {
    return font != nullptr && FontChrExist(static_cast<const TYfontInfo*>(font), form) == 0;
}

// Draws or measures up to count characters. A measure stops once its sum
// passes stopAbove (a line that is reordered as a whole is measured whole).
KelErr TextRun(TYgrPort* port, int count, const char* text, bool draw, int* width, int stopAbove = INT_MAX) {
    // The font is resolved once per text call (its generation checked there).
    KelErr err = GrFontSwap(port);
    if (err) return err;
    const TYfontInfo* info = PortFont(port);
    // The port's clip, bitmap and parameters stay as they are during the call.
    Target target;
    const bool drawable = draw && TargetInit(port, &target) && TargetDrawable(target);
    const LineClip clip = draw ? LineClipOf(port) : LineClip{};
    const bool penTraced = draw && TraceLevelCheck(KEL_MGR_GR, 1) != 0;
    PlanCache* plans = info != nullptr ? PlanCacheFor(port) : nullptr;
    int total = 0;
    auto one = [&](std::uint32_t c) -> KelErr {
        if (info == nullptr && !IsFormatChar(c)) return GR_ERR_NO_FONT;
        Plan made;
        TYfontGlyph scratch;
        const Plan& plan = plans != nullptr && c < FONT_DIRECT_CODES && plans->known[c]
                               ? plans->plans[c]
                               : *PlanWith(port, info, plans, c, &made, &scratch);
        if (draw) {
            DrawPlanned(port, drawable ? &target : nullptr, plan, clip, penTraced);
        } else if (!plan.format && plan.lookup != Lookup::kNone) {
            total += plan.move;
        }
        port->txPrevChr = c;
        return 0;
    };
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    if (!(port->txParam.txFlags & GR_TXF_MIRROR)) {
        int i = 0;
        if (!draw && plans != nullptr) {
            // A measure sums the kept widths while its characters have them.
            for (; i < count && *p && total <= stopAbove; ++i) {
                const unsigned char b = *p;
                if (b == '\r') {
                    ++p;
                    continue;
                }
                if (b >= 0x80 || !plans->known[b]) break;
                ++p;
                total += plans->widths[b];
                port->txPrevChr = b;
            }
        }
        for (; i < count && *p && total <= stopAbove; ++i) {
            const std::uint32_t c = *p < 0x80 ? *p++ : Utf8Next(p);
            if (c == '\r') continue;
            if ((err = one(c)) != 0) break;
        }
    } else {
        std::vector<std::uint32_t> cps;
        for (int i = 0; i < count && *p; ++i) cps.push_back(Utf8Next(p));
        if (port->txParam.txFlags & GR_TXF_DIGITS)
            for (auto& c : cps)
                if (c >= '0' && c <= '9') c = 0xFFB0 + (c - '0');
        const int n = static_cast<int>(cps.size());
        GrBidiReorder(port->txParam.txFlags, cps.data(), n, nullptr, nullptr, nullptr);
        if (port->txParam.txFlags & GR_TXF_ARABIC) GrArabicShapeLine(cps.data(), n, FontHasForm, info);
        for (int i = n - 1; i >= 0; --i) {
            const std::uint32_t c = cps[i];
            if (c == GR_ARABIC_NOTHING || c == 0x11 || c == 0x14 || c == '\r') continue;
            if ((err = one(c)) != 0) break;
        }
    }
    if (width) *width = total;
    return err;
}

}  // namespace grtext

KelErr GrText(TYgrPort* port, int count, const char* text) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (text == nullptr || (port->portBits.baseAddr == nullptr && !(port->device && (port->device->flags & GR_DEVF_GDI))))
        return GR_ERR_NO_BITMAP;
    if (count == 0) return 0;
    const std::int64_t startNs = g_GrTraceTime ? kov::ClockGet().MonotonicNs() : 0;
    const KelErr err = grtext::TextRun(port, count, text, true, nullptr);
    if (g_GrTraceTime)
        KEL_TRACE(KEL_MGR_GR, 1, "GrText: time=%lld us\n",
                  static_cast<long long>((kov::ClockGet().MonotonicNs() - startNs) / 1000));
    if (g_GrTraceInfo) KEL_TRACE(KEL_MGR_GR, 1, "GrText(%p,%d): \"%.*s\"  GrText(): err=%d\n", static_cast<void*>(port), count, count, text, err);
    return err;
}

KelErr GrTextWidth(TYgrPort* port, int count, const char* text, std::int16_t* width) {
    if (width) *width = 0;
    if (port == nullptr) return GR_ERR_NULL_PORT;
    if (text == nullptr) return GR_ERR_NO_BITMAP;
    if (count == 0) return 0;
    // A sum beyond 16 bits answers the largest width (it never wraps round
    // to a small or negative one), and measuring stops there.
    int w = 0;
    const KelErr err = grtext::TextRun(port, count, text, false, &w, GR_COORD_MAX);
    if (width) *width = static_cast<std::int16_t>(std::clamp<int>(w, -GR_COORD_MAX, GR_COORD_MAX));
    return err;
}

KelErr GrTextMoveTo(TYgrPort* port, int count, const char* text, std::int16_t x, std::int16_t y) {
    if (port == nullptr) return GR_ERR_NULL_PORT;
    GrMoveTo(port, x, y);
    return GrText(port, count, text);
}

KelErr GrString(TYgrPort* port, const char* text) {
    if (text == nullptr || text[0] == 0) return 0;
    return GrText(port, 255, text);
}
