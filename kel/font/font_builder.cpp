// The bitmap font builder: collects glyphs from Kel fonts and TrueType faces
// and writes a complete, self-checking font binary.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kel/font/font.h"
#include "kel/font/font_be.h"
#include "kel/base/kel_base.h"
#include "kel/text/text.h"
#include "kel/util/util.h"
#include "kel/trace/trace.h"
#include "platform/folders/beneath.h"
#include "platform/folders/write_all.h"

namespace kelfontbm {
// Written into every builder by KelFontBmCreate and compared by FontBmOk, so a handle whose mark
// differs is refused with FONT_ERR_HANDLE.
constexpr std::uint32_t kFontBmMark = 0x12345678;
// One past the highest code, 0xFFFF. The sets and the glyph table have this many entries and are
// indexed by the code itself. Code 0 is never stored, which lets KelFontBmMissingNext return 0 for
// "no more".
constexpr std::uint32_t kFontBmCodes = 0x10000;

// One collected bitmap, owned by the builder's glyph table. Rows are top first, the leftmost pixel
// in the high bit, and bits holds exactly rows * pitch bytes.
struct FontBmGlyph {
    std::uint16_t width, rows, pitch;
    std::int16_t horiBearingX, horiBearingY, horiAdvance;
    std::vector<std::uint8_t> bits;
    // Set by KelFontBmGlyphsFromTt on the glyphs it renders; KelFontBmBuild reads it.
    bool keepBearing = false;  // written as rendered, without the bearing fix
};
}  // namespace kelfontbm

using kelfontbm::FontBmGlyph;
using kelfontbm::kFontBmCodes;
using kelfontbm::kFontBmMark;

// The state of one font under construction. The setters fill in the wishes, GlyphAdd, GlyphsFromTt
// and the two converters fill the glyph table and the statistics, and KelFontBmBuild turns both
// into the binary that Get, Take and WriteBinary hand out. A glyph or setting changed after a
// build reaches the binary only with the next build.
struct TYfontBm {
    std::uint32_t mark;
    char hdrName[17];
    std::uint32_t fontNo;
    // Range of the stored codes. lowCode starts at 0x10000, above any code, so that the first
    // stored glyph always pulls it down.
    std::uint32_t lowCode, highCode;
    // Running maxima over the stored glyphs, kept by FontBmStore; ascentLine instead follows the
    // digit 0 or a fallback.
    std::uint16_t ascent, descent, maxWidth, ascentLine;
    // True once a glyph for '0' was stored; the converters then leave ascentLine alone.
    bool haveAscentLine;
    std::int32_t slant, weight, width, dpiX, dpiY, pointSize;
    std::uint8_t spacing;
    // Codes asked for, less those found missing by a converter. It is not the number of glyphs
    // written: KelFontBmBuild and KelFontBmGlyphCountGet count the table itself.
    std::uint32_t glyphCount;
    char creator[32], generic[48], family[128], fullName[256], fontName[256];
    int hinting;
    bool bearingFix;
    std::uint32_t height;
    int unit;
    std::uint32_t pixelSize, widthPercent;
    // Both are indexed by code. wanted only grows during the life of the builder, while missing is
    // cleared at the start of each conversion.
    std::vector<bool> wanted, missing;
    std::uint32_t missingCount;
    // Last code reported by KelFontBmMissingNext; the search goes on at the code after it.
    std::uint32_t missingCursor;
    std::vector<std::uint8_t> binary;
    // True from a build until KelFontBmBinaryTake has handed the bytes out.
    bool ownsBinary;
    // Indexed by code, with null where no glyph is stored.
    std::vector<std::unique_ptr<FontBmGlyph>> glyphs;
    // Header values that replace the computed ones in KelFontBmBuild when its set member is
    // nonzero.
    TYfontBmHdrForce force;
    int trace;
};

namespace {
bool FontBmOk(const TYfontBm* b) { return b != nullptr && b->mark == kFontBmMark; }

// Copies text cut to size - 1 characters and always terminated. A null text leaves the field as it
// was, so the setters cannot clear a field with null; an empty text does.
void FontBmText(char* field, std::size_t size, const char* text) {
    if (text == nullptr) return;
    std::snprintf(field, size, "%s", text);
}

// Counts afresh over all codes, for the places where many bits of wanted may have changed at once.
std::uint32_t FontBmWantedCount(const TYfontBm* b) {
    std::uint32_t n = 0;
    for (std::uint32_t c = 1; c < kFontBmCodes; ++c) n += b->wanted[c] ? 1 : 0;
    return n;
}

// Records a wanted code that got no glyph and takes it off glyphCount: 95 wanted codes with 2
// missing leave 93. The test for zero keeps the unsigned count from wrapping.
void FontBmMissingAdd(TYfontBm* b, std::uint32_t code) {
    if (!b->missing[code]) {
        b->missing[code] = true;
        ++b->missingCount;
    }
    if (b->glyphCount) --b->glyphCount;
    if (b->trace > 1) KEL_TRACE(KEL_MGR_FONT, 1, "WARNING: 0x%04X missing\n", code);
}

// Keeps one glyph and the statistics of the font.
KelErr FontBmStore(TYfontBm* b, std::uint32_t code, std::uint16_t width, std::uint16_t rows, std::int16_t bx,
                   std::int16_t by, std::int16_t adv, std::uint16_t pitch, const std::uint8_t* bits,
                   std::int32_t srcPitch) {
    // The glyph is built completely before it is moved into the table at the end, so the table
    // never holds a half-filled one.
    auto g = std::make_unique<FontBmGlyph>();
    g->width = width;
    g->rows = rows;
    g->horiBearingX = bx;
    g->horiBearingY = by;
    g->horiAdvance = adv;
    g->pitch = pitch;
    // Zero filled, so padding bytes beyond the copied row, and all rows when bits is null, come
    // out clear.
    g->bits.assign(std::size_t{rows} * pitch, 0);
    const std::uint16_t rowBytes = static_cast<std::uint16_t>((width + 7) / 8);
    for (std::uint16_t y = 0; y < rows && bits; ++y) {
        // A negative source pitch means the rows are stored bottom up. With 3 rows and a pitch of
        // -4, row 0 is read at byte 8, row 1 at 4 and row 2 at 0, so the stored glyph is top down
        // either way.
        const std::uint8_t* src = srcPitch >= 0 ? bits + std::size_t(y) * srcPitch
                                                : bits + std::ptrdiff_t(rows - 1 - y) * -srcPitch;
        std::memcpy(g->bits.data() + std::size_t(y) * pitch, src, rowBytes < pitch ? rowBytes : pitch);
        // Clear the bits right of the glyph's width.
        if (width % 8) g->bits[std::size_t(y) * pitch + rowBytes - 1] &= static_cast<std::uint8_t>(0xFF00 >> (width % 8));
    }
    // The statistics only widen and are not taken back if a glyph were replaced. The callers
    // therefore store only codes whose table entry is still null.
    if (code < b->lowCode) b->lowCode = code;
    if (code > b->highCode) b->highCode = code;
    if (by > static_cast<std::int16_t>(b->ascent)) b->ascent = static_cast<std::uint16_t>(by);
    // Rows below the baseline: 20 rows with a top bearing of 16 give a descent of 4. A glyph
    // wholly above the baseline gives a negative number, which never wins.
    if (rows - by > static_cast<int>(b->descent)) b->descent = static_cast<std::uint16_t>(rows - by);
    if (width > b->maxWidth) b->maxWidth = width;
    // The height of the digit 0 serves as the ascent line of the font.
    if (code == '0') {
        b->ascentLine = rows;
        b->haveAscentLine = true;
    }
    b->glyphs[code] = std::move(g);
    return 0;
}
}  // namespace

// Makes an empty builder with 203 dpi both ways, 100 percent width and the bearing fix on;
// everything else starts at zero or empty. The caller owns it and ends it with KelFontBmDispose.
// On failure *out is null.
KelErr KelFontBmCreate(TYfontBm** out) {
    if (out == nullptr) return FONT_ERR_PARAM;
    *out = nullptr;
    auto* b = new (std::nothrow) TYfontBm{};
    if (b == nullptr) return FONT_ERR_NO_MEMORY;
    b->trace = KelInitArgFlagGet("--kel-font-bm-trace");
    // Sized once here; the other functions index these by code without a check, relying on codes
    // below kFontBmCodes.
    b->wanted.assign(kFontBmCodes, false);
    b->missing.assign(kFontBmCodes, false);
    b->glyphs.resize(kFontBmCodes);
    b->lowCode = 0x10000;
    b->bearingFix = true;
    b->widthPercent = 100;
    b->dpiX = b->dpiY = 203;
    b->width = 100;
    b->mark = kFontBmMark;
    *out = b;
    return 0;
}

KelErr KelFontBmDispose(TYfontBm* b) {
    if (!FontBmOk(b)) return FONT_ERR_HANDLE;
    b->mark = 0;
    delete b;
    return 0;
}

// KelFontBmBuild puts the low 16 bits into the header and the whole number into the MISC section.
// KelFontBmConvertFont replaces it with the number of the font it reads, so to renumber a
// converted font this must be called after the conversion.
KelErr KelFontBmFontNrSet(TYfontBm* b, std::uint32_t number) {
    if (!FontBmOk(b)) return FONT_ERR_HANDLE;
    b->fontNo = number;
    return 0;
}
// Holds up to 16 characters. KelFontBmConvertFont overwrites it with the source font's name,
// whereas KelFontBmConvertTt fills it only when it is empty.
KelErr KelFontBmHdrNameSet(TYfontBm* b, const char* name) {
    if (!FontBmOk(b)) return FONT_ERR_HANDLE;
    FontBmText(b->hdrName, sizeof(b->hdrName), name);
    return 0;
}
KelErr KelFontBmFamilyNameSet(TYfontBm* b, const char* text) {
    if (!FontBmOk(b)) return FONT_ERR_HANDLE;
    FontBmText(b->family, sizeof(b->family), text);
    return 0;
}
// When this is left empty, FontBmNames uses the generated full name instead.
KelErr KelFontBmFontNameSet(TYfontBm* b, const char* text) {
    if (!FontBmOk(b)) return FONT_ERR_HANDLE;
    FontBmText(b->fontName, sizeof(b->fontName), text);
    return 0;
}
KelErr KelFontBmHintingSet(TYfontBm* b, int mode) {
    if (!FontBmOk(b)) return FONT_ERR_HANDLE;
    b->hinting = mode;
    return 0;
}
KelErr KelFontBmBearingFixSet(TYfontBm* b, int on) {
    if (!FontBmOk(b)) return FONT_ERR_HANDLE;
    b->bearingFix = on != 0;
    return 0;
}

// Adds the codes of the pattern to those already wanted, so several calls build a union. A null or
// empty pattern changes nothing; if no code at all is wanted, the converters take every code the
// source offers.
KelErr KelFontBmCharsetSet(TYfontBm* b, const char* pattern) {
    if (!FontBmOk(b)) return FONT_ERR_HANDLE;
    if (pattern == nullptr || pattern[0] == 0) return 0;
    // The character-class pattern language of the text module: named classes
    // ("[:ascii:]", "[:arabic:]", ...), bracket sets with ranges and escapes
    // ("[&#x20;-&#x7e;]"), and single characters.
    UtilBits set{};
    if (UtilBitsCreate(&set, kFontBmCodes) != 0) return FONT_ERR_NO_MEMORY;
    TextBitsPattern(&set, pattern);
    for (std::uint32_t c = 1; c < kFontBmCodes; ++c)
        if (UtilBitsTest(&set, c)) b->wanted[c] = true;
    UtilBitsFree(&set);
    b->glyphCount = FontBmWantedCount(b);
    return 0;
}

// Adds a single code; glyphCount moves only when the code is new, so adding it twice does no harm.
KelErr KelFontBmCharAdd(TYfontBm* b, std::uint32_t code) {
    if (!FontBmOk(b)) return FONT_ERR_HANDLE;
    if (code == 0 || code >= kFontBmCodes) return FONT_ERR_PARAM;
    if (!b->wanted[code]) {
        b->wanted[code] = true;
        ++b->glyphCount;
    }
    return 0;
}

// Must come before the TrueType calls, which read these values when they open the face. Zero for
// the width percentage or a resolution selects 100 or 203, while a zero height is refused.
KelErr KelFontBmSizeSet(TYfontBm* b, std::uint32_t height, int unit, std::uint32_t widthPercent, std::uint32_t resX,
                        std::uint32_t resY) {
    if (!FontBmOk(b)) return FONT_ERR_HANDLE;
    if (height == 0) return FONT_ERR_PARAM;
    b->height = height;
    b->unit = unit;
    b->widthPercent = widthPercent ? widthPercent : 100;
    b->dpiX = static_cast<std::int32_t>(resX ? resX : 203);
    b->dpiY = static_cast<std::int32_t>(resY ? resY : 203);
    b->width = static_cast<std::int32_t>(b->widthPercent);
    return 0;
}

// Stores a ready bitmap whose rows are top down. The first glyph for a code wins: a later call
// returns 0 without changing it, and the converters skip the code too, so glyphs added beforehand
// override those of the source font.
KelErr KelFontBmGlyphAdd(TYfontBm* b, std::uint32_t code, std::uint16_t width, std::uint16_t rows, std::int16_t bx,
                         std::int16_t by, std::int16_t adv, std::uint16_t pitch, const std::uint8_t* bits) {
    if (!FontBmOk(b)) return FONT_ERR_HANDLE;
    // The pitch must hold the whole width: width 17 needs at least 3 bytes. Null bits are accepted
    // only when there are no bytes to copy, as for a space.
    if (code == 0 || code >= kFontBmCodes || pitch * 8 < width || (bits == nullptr && rows * pitch > 0))
        return FONT_ERR_PARAM;
    if (b->glyphs[code]) return 0;
    return FontBmStore(b, code, width, rows, bx, by, adv, pitch, bits, pitch);
}

namespace {
// Builds the full name from the collected attributes, so it has to run after the ascent line,
// weight, slant, sizes and resolution are final.
void FontBmNames(TYfontBm* b) {
    FontBmText(b->creator, sizeof(b->creator), "KEL");
    KelFontNameBuildEx(b->fullName, sizeof(b->fullName), 0, b->creator, b->family, b->weight, b->slant, b->width,
                       b->ascentLine, b->pointSize, b->dpiX, b->dpiY, b->spacing);
    if (b->fontName[0] == 0) FontBmText(b->fontName, sizeof(b->fontName), b->fullName);
}
}  // namespace

// Fills the builder from a Kel font file. It does not build the binary, so the caller goes on to
// KelFontBmBuild. Missing glyphs do not stop it: the rest is still collected and
// FONT_ERR_GLYPH_MISSING is returned at the end.
KelErr KelFontBmConvertFont(TYfontBm* b, const char* fontFile, bool trusted) {
    if (!FontBmOk(b)) return FONT_ERR_HANDLE;
    std::fill(b->missing.begin(), b->missing.end(), false);
    b->missingCount = 0;
    TYfontBlk* h = nullptr;
    KelErr err = KelFontNew(&h);
    if (err) return err;
    err = KelFontRead(h, fontFile, trusted);
    if (!err) err = KelFontOpen(h);
    if (err) {
        KelFontDispose(h);
        return err;
    }
    KelFontSlantGet(h, &b->slant);
    KelFontWeightGet(h, &b->weight);
    KelFontSpacingGet(h, &b->spacing);
    const char* text = nullptr;
    // A family set by the caller stays; the name and number below always come from the source
    // font.
    if (b->family[0] == 0 && KelFontFamilyNameGet(h, &text) == 0) FontBmText(b->family, sizeof(b->family), text);
    if (KelFontNameGet(h, &text) == 0) FontBmText(b->hdrName, sizeof(b->hdrName), text);
    std::uint32_t nr = 0;
    KelFontNrGet(h, &nr);
    b->fontNo = nr;
    // With no code chosen, all codes in the source's index become wanted. The header range is
    // tested first, which spares a lookup for codes that lie outside it.
    if (FontBmWantedCount(b) == 0) {
        for (std::uint32_t c = 1; c < kFontBmCodes; ++c)
            if (c >= h->lowCode && c <= h->highCode) {
                std::uint32_t off;
                if (kelfont::IndexLookup(h->p1, h->p1Size, (h->flags & FONT_FLAG_CLUSTER) != 0, c, &off))
                    b->wanted[c] = true;
            }
    }
    b->glyphCount = FontBmWantedCount(b);
    KelErr result = 0;
    for (std::uint32_t c = 1; c < kFontBmCodes; ++c) {
        if (!b->wanted[c] || b->glyphs[c]) continue;
        if (KelFontGlyph(h, c) != 0) {
            FontBmMissingAdd(b, c);
            result = FONT_ERR_GLYPH_MISSING;
            continue;
        }
        // KelFontGlyph leaves its result in the handle; the pixels are copied by FontBmStore
        // before the next round asks for another glyph.
        const TYfontChr* fc = h->fc;
        FontBmStore(b, c, fc->width, fc->rows, fc->horiBearingX, fc->horiBearingY, fc->horiAdvance, fc->pitch,
                    fc->srcPtr, fc->pitch);
    }
    if (!b->haveAscentLine) b->ascentLine = b->ascent;
    // Only a font with this section supplies pixel size, width and resolution; otherwise the
    // builder's own values stand.
    if (h->p3) {
        std::uint32_t px = 0, dx = 0, dy = 0;
        KelFontPixelSizeGet(h, &px);
        KelFontWidthGet(h, &b->width);
        KelFontDpiGet(h, &dx, &dy);
        b->pixelSize = px;
        b->dpiX = static_cast<std::int32_t>(dx);
        b->dpiY = static_cast<std::int32_t>(dy);
    }
    FontBmNames(b);
    KelFontDispose(h);
    return result;
}

namespace {
// Renders one glyph of the open face and stores it with the tightest pitch, (width + 7) / 8,
// whatever pitch or row order the renderer used. Any load or render failure is reported as a
// missing glyph.
KelErr FontBmTtGlyphRender(TYfontBm* b, TYfontTt* tt, std::uint32_t code, std::uint32_t glyphIndex) {
    if (KelFontTtGlyphLoad(tt, glyphIndex)) return FONT_ERR_GLYPH_MISSING;
    TYfontTtGlyph g{};
    if (KelFontTtGlyphRender(tt, &g)) return FONT_ERR_GLYPH_MISSING;
    const std::uint16_t pitch = static_cast<std::uint16_t>((g.width + 7) / 8);
    return FontBmStore(b, code, g.width, g.rows, g.horiBearingX, g.horiBearingY, g.horiAdvance, pitch, g.bitmap,
                       g.pitch);
}

// Opens a TrueType face at the builder's size and hinting.
KelErr FontBmTtOpen(TYfontBm* b, const char* ttPath, int faceIndex, int styleFlags, TYfontTt** out,
                    std::uint32_t* inPixel, std::uint32_t* inPoint) {
    TYfontTt* tt = nullptr;
    KelErr err = KelFontTtCreate(&tt);
    if (err) {
        if (tt) KelFontTtDispose(tt);
        return err;
    }
    err = KelFontTtLoadEx(tt, ttPath, faceIndex, styleFlags);
    KelFontTtHintingSet(tt, b->hinting);
    if (!err) err = KelFontTtSizeSet(tt, b->height ? b->height : 12, b->unit, b->widthPercent,
                                     static_cast<std::uint32_t>(b->dpiX), static_cast<std::uint32_t>(b->dpiY), inPixel,
                                     inPoint);
    if (err) {
        KelFontTtDispose(tt);
        return err;
    }
    *out = tt;
    return 0;
}
}  // namespace

// Fills gaps in low..high from one face: only codes already wanted and still without a glyph are
// rendered. Calling it before KelFontBmConvertTt lets a font mix several faces, since that
// conversion skips what is stored here. It neither records missing codes nor sets names or builds.
KelErr KelFontBmGlyphsFromTt(TYfontBm* b, const char* ttPath, int faceIndex, int styleFlags, std::uint32_t low,
                             std::uint32_t high, bool keepBearings) {
    if (!FontBmOk(b)) return FONT_ERR_HANDLE;
    if (low == 0 || low > high || high >= kFontBmCodes) return FONT_ERR_PARAM;
    TYfontTt* tt = nullptr;
    std::uint32_t inPixel = 0, inPoint = 0;
    if (KelErr err = FontBmTtOpen(b, ttPath, faceIndex, styleFlags, &tt, &inPixel, &inPoint)) return err;
    KelErr result = 0;
    for (std::uint32_t c = low; c <= high; ++c) {
        if (!b->wanted[c] || b->glyphs[c]) continue;
        const std::uint32_t gi = KelFontTtCharIndexGet(tt, c);
        const KelErr e = gi == 0 ? FONT_ERR_GLYPH_MISSING : FontBmTtGlyphRender(b, tt, c, gi);
        // Running out of memory ends the loop, whereas a missing glyph is only remembered and the
        // next code is tried.
        if (e == FONT_ERR_NO_MEMORY) {
            result = e;
            break;
        }
        if (e && !result) result = FONT_ERR_GLYPH_MISSING;
        if (!e) b->glyphs[c]->keepBearing = keepBearings;
    }
    KelFontTtDispose(tt);
    return result;
}

// Converts a whole face and, unlike KelFontBmConvertFont, builds the binary itself. The binary is
// built even when glyphs are missing, and a glyph error is returned in preference to the build's
// result.
KelErr KelFontBmConvertTt(TYfontBm* b, const char* ttPath, int faceIndex, int styleFlags) {
    if (!FontBmOk(b)) return FONT_ERR_HANDLE;
    std::fill(b->missing.begin(), b->missing.end(), false);
    b->missingCount = 0;
    TYfontTt* tt = nullptr;
    std::uint32_t inPixel = 0, inPoint = 0;
    if (KelErr err = FontBmTtOpen(b, ttPath, faceIndex, styleFlags, &tt, &inPixel, &inPoint)) return err;
    b->pixelSize = inPixel;
    b->pointSize = static_cast<std::int32_t>(inPoint);
    b->slant = (tt->italic || tt->simItalic) ? 100 : 0;
    b->weight = (tt->bold || tt->simBold) ? 200 : 80;
    b->spacing = tt->fixedWidth;
    // Must be copied now, as the face is disposed of before the build.
    if (b->family[0] == 0) FontBmText(b->family, sizeof(b->family), tt->displayName);
    if (b->hdrName[0] == 0) FontBmText(b->hdrName, sizeof(b->hdrName), "KELFONT");
    if (FontBmWantedCount(b) == 0) {
        std::uint32_t gi = 0;
        // A glyph index of 0 ends the walk through the face's characters. Codes of 0x10000 and
        // above are passed over, because the table has no place for them.
        for (std::uint32_t c = KelFontTtFirstChar(tt, &gi, 0); gi != 0; c = KelFontTtNextChar(tt, c, &gi, 0))
            if (c > 0 && c < kFontBmCodes) b->wanted[c] = true;
    }
    // Code 0xE023 is always included and gets glyph 0 of the face, which in TrueType is the glyph
    // shown for missing characters. Since index 0 otherwise means "not in the face", the loop
    // below has to treat this code apart.
    b->wanted[0xE023] = true;
    b->glyphCount = FontBmWantedCount(b);
    KelErr result = 0;
    for (std::uint32_t c = 1; c < kFontBmCodes; ++c) {
        if (!b->wanted[c] || b->glyphs[c]) continue;
        const std::uint32_t gi = c == 0xE023 ? 0 : KelFontTtCharIndexGet(tt, c);
        KelErr e = (gi == 0 && c != 0xE023) ? FONT_ERR_GLYPH_MISSING : FontBmTtGlyphRender(b, tt, c, gi);
        if (e == FONT_ERR_NO_MEMORY) {
            result = e;
            break;
        }
        if (e) {
            FontBmMissingAdd(b, c);
            if (!result) result = FONT_ERR_GLYPH_MISSING;
        }
    }
    // Without a digit 0 the height of 'A' is taken, and without that the largest ascent.
    if (!b->haveAscentLine) {
        if (b->glyphs['A']) b->ascentLine = b->glyphs['A']->rows;
        else b->ascentLine = b->ascent;
    }
    FontBmNames(b);
    KelFontTtDispose(tt);
    const KelErr buildErr = KelFontBmBuild(b);
    return result ? result : buildErr;
}

// Copies the values, so the caller's structure may go away. Null returns to computed header
// values. The change shows at the next KelFontBmBuild.
KelErr KelFontBmHdrForce(TYfontBm* b, const TYfontBmHdrForce* force) {
    if (!FontBmOk(b)) return FONT_ERR_HANDLE;
    b->force = force ? *force : TYfontBmHdrForce{};
    return 0;
}

// Lays out header, directory, index, glyphs and, unless suppressed, the MISC section in one
// buffer. It leaves the glyphs as they are and may be repeated after changes; each run replaces
// the previous binary.
KelErr KelFontBmBuild(TYfontBm* b) {
    if (!FontBmOk(b)) return FONT_ERR_HANDLE;
    using kelfont::Put16;
    using kelfont::Put32;
    // Sizes come from the glyph table itself.
    std::uint32_t count = 0, glyphBytes = 0;
    for (std::uint32_t c = 1; c < kFontBmCodes; ++c)
        if (const auto& g = b->glyphs[c]) {
            ++count;
            glyphBytes += FONT_GLYPH_HEAD_SIZE + static_cast<std::uint32_t>(g->bits.size());
        }
    if (b->ascentLine == 0) b->ascentLine = b->ascent;
    // The full name is generated only if a converter has not done so already; a family name set
    // later does not alter it.
    if (b->fullName[0] == 0) FontBmNames(b);
    const bool misc = !(b->force.set && b->force.noMisc);
    const std::uint32_t dirEntries = misc ? 3 : 2;
    // A count word and 16 bytes for each section. With MISC and 2 glyphs the directory takes 52
    // bytes and the index 28, so the index starts at 52 and the glyphs at 80, counted from the
    // directory and not from the start of the file.
    const std::uint32_t dirSize = 4 + 16 * dirEntries;
    const std::uint32_t indexSize = 16 + 6 * count;
    const std::uint32_t miscSize = misc ? FONT_MISC_SIZE : 0;
    const std::uint32_t size = FONT_HEADER_SIZE + dirSize + indexSize + glyphBytes + miscSize;
    // The zero fill matters: reserved fields, the last word of each directory entry and the ends
    // of the text fields are not written below. Pointers from KelFontBmBinaryGet end here.
    b->binary.assign(size, 0);
    b->ownsBinary = true;
    std::uint8_t* d = b->binary.data();
    const TYfontBmHdrForce& f = b->force;
    // A name of 16 characters fills the field without a terminator.
    std::memcpy(d, b->hdrName, std::strlen(b->hdrName) < 16 ? std::strlen(b->hdrName) : 16);
    // With no glyphs the range is made empty, its low end above its high end.
    std::uint32_t low = count ? b->lowCode : 0x10000, high = count ? b->highCode : 0;
    Put16(d + 16, b->fontNo);
    Put16(d + 18, f.set ? f.flags : (FONT_FLAG_FMT1 | FONT_FLAG_MISC));
    Put16(d + 20, f.set ? f.lowCode : low);
    Put16(d + 22, f.set ? f.highCode : high);
    Put16(d + 24, f.set ? f.ascent : b->ascent);
    Put16(d + 26, f.set ? f.descent : b->descent);
    Put16(d + 28, f.set ? f.height : b->ascent + b->descent);
    Put16(d + 30, f.set ? f.maxWidth : b->maxWidth);
    Put32(d + 32, FONT_MARK);
    // The check field stays zero until KelFontChkSet fills it at the end.
    Put32(d + 36, 0);
    Put16(d + 40, f.set ? f.version : 1);
    Put16(d + 42, f.set ? f.ascentLine : b->ascentLine);
    Put16(d + 44, f.set ? f.bold : 0);
    std::uint8_t* dir = d + FONT_HEADER_SIZE;
    Put32(dir, dirEntries);
    const std::uint32_t offIndex = dirSize, offGlyphs = dirSize + indexSize, offMisc = offGlyphs + glyphBytes;
    const std::uint32_t entries[3][3] = {{1, offIndex, indexSize}, {2, offGlyphs, glyphBytes}, {3, offMisc, miscSize}};
    for (std::uint32_t k = 0; k < dirEntries; ++k) {
        Put32(dir + 4 + 16 * k, entries[k][0]);
        Put32(dir + 8 + 16 * k, entries[k][1]);
        Put32(dir + 12 + 16 * k, entries[k][2]);
    }
    std::uint8_t* idx = dir + offIndex;
    Put32(idx, 1);
    Put32(idx + 4, low);
    Put32(idx + 8, high);
    Put32(idx + 12, count);
    std::uint8_t* entry = idx + 16;
    std::uint8_t* glyph = dir + offGlyphs;
    std::uint32_t offset = 0;
    // Ascending order of codes gives a sorted index, with each glyph's record in the same order in
    // the glyph section.
    for (std::uint32_t c = 1; c < kFontBmCodes; ++c) {
        const auto& g = b->glyphs[c];
        if (!g) continue;
        Put16(entry, c);
        // Offset from the start of the glyph section, not from the directory.
        Put32(entry + 2, offset);
        entry += 6;
        std::int32_t bx = g->horiBearingX, adv = g->horiAdvance;
        // Removes a negative left bearing and makes the advance cover the bitmap. A bearing of -2
        // with advance 10 becomes 0 and 12; a bearing of 1 with width 12 and advance 10 gets
        // advance 13. Only the written copy changes, so the fix can be switched and the font built
        // again.
        if (b->bearingFix && !g->keepBearing) {
            if (bx < 0) {
                adv -= bx;
                bx = 0;
            }
            if (adv < bx + g->width) adv = bx + g->width;
        }
        Put16(glyph, 0);
        Put16(glyph + 2, c);
        Put16(glyph + 4, g->width);
        Put16(glyph + 6, g->rows);
        Put16(glyph + 8, static_cast<std::uint16_t>(bx));
        Put16(glyph + 10, static_cast<std::uint16_t>(g->horiBearingY));
        Put16(glyph + 12, static_cast<std::uint16_t>(adv));
        Put16(glyph + 14, g->pitch);
        Put16(glyph + 16, static_cast<std::uint32_t>(g->bits.size()));
        if (!g->bits.empty()) std::memcpy(glyph + FONT_GLYPH_HEAD_SIZE, g->bits.data(), g->bits.size());
        if (b->trace > 3) {
            KEL_TRACE(KEL_MGR_FONT, 1, "INFO: glyph 0x%04X ofs=%u width=%u rows=%u bx=%d by=%d adv=%d pitch=%u\n", c,
                      offset, g->width, g->rows, bx, g->horiBearingY, adv, g->pitch);
            if (b->trace > 4) kelfont::TraceBitmap(g->width, g->rows, g->pitch, g->bits.data());
        }
        // Must agree with the sum made for glyphBytes above, or the records would run into the
        // MISC section.
        const std::uint32_t step = FONT_GLYPH_HEAD_SIZE + static_cast<std::uint32_t>(g->bits.size());
        glyph += step;
        offset += step;
    }
    if (misc) {
        std::uint8_t* m = dir + offMisc;
        Put32(m, 0x00010000);
        Put32(m + 4, FONT_MISC_SIZE);
        Put32(m + 8, b->fontNo);
        Put32(m + 12, b->ascentLine);
        Put32(m + 16, static_cast<std::uint32_t>(b->slant));
        Put32(m + 20, static_cast<std::uint32_t>(b->weight));
        Put32(m + 24, static_cast<std::uint32_t>(b->width));
        Put32(m + 28, static_cast<std::uint32_t>(b->dpiX));
        Put32(m + 32, static_cast<std::uint32_t>(b->dpiY));
        Put32(m + 36, static_cast<std::uint32_t>(b->pointSize));
        m[40] = b->spacing;
        Put32(m + 44, count);
        // The texts are copied without their terminators, which the zero fill supplies. The
        // builder's arrays are as large as the fields here (32 bytes from 48, 48 from 80, 128 from
        // 128, 256 each from 512 and 768), so enlarging an array would let its text run into what
        // follows.
        std::memcpy(m + 48, b->creator, std::strlen(b->creator));
        std::memcpy(m + 80, b->generic, std::strlen(b->generic));
        std::memcpy(m + 128, b->family, std::strlen(b->family));
        std::memcpy(m + 512, b->fullName, std::strlen(b->fullName));
        std::memcpy(m + 768, b->fontName, std::strlen(b->fontName));
    }
    // Has to stay the last write to the buffer, since later changes would not be reflected in the
    // check field.
    KelFontChkSet(d, size);
    if (b->trace > 2) {
        for (std::uint32_t k = 0; k < dirEntries; ++k)
            KEL_TRACE(KEL_MGR_FONT, 1, "INFO: section %u at %u, %u bytes\n", entries[k][0], entries[k][1],
                      entries[k][2]);
        KEL_TRACE(KEL_MGR_FONT, 1, "INFO: height = %d\n", b->ascent + b->descent);
        KEL_TRACE(KEL_MGR_FONT, 1, "INFO: width = %d\n", b->maxWidth);
        KEL_TRACE(KEL_MGR_FONT, 1, "INFO: glyphCount = %u\n", count);
        KEL_TRACE(KEL_MGR_FONT, 1, "INFO: binSize = %u\n", size);
    }
    return 0;
}

// Hands out a copy in a block from MemTake, which then belongs to the caller, and drops the
// builder's own bytes. A second call, KelFontBmBinaryGet or KelFontBmWriteBinary then finds
// nothing until the next build. If no block is to be had, the builder keeps its binary.
std::uint8_t* KelFontBmBinaryTake(TYfontBm* b, std::uint32_t* size) {
    if (size) *size = 0;
    if (!FontBmOk(b) || !b->ownsBinary || b->binary.empty()) return nullptr;
    auto* out = static_cast<std::uint8_t*>(kelfont::MemTake(b->binary.size(), false));
    if (out == nullptr) return nullptr;
    std::memcpy(out, b->binary.data(), b->binary.size());
    if (size) *size = static_cast<std::uint32_t>(b->binary.size());
    b->binary.clear();
    b->ownsBinary = false;
    return out;
}

// Lends the builder's own bytes; the pointer holds until the next build, KelFontBmBinaryTake or
// KelFontBmDispose.
const std::uint8_t* KelFontBmBinaryGet(TYfontBm* b, std::uint32_t* size) {
    if (size) *size = 0;
    if (!FontBmOk(b) || b->binary.empty()) return nullptr;
    if (size) *size = static_cast<std::uint32_t>(b->binary.size());
    return b->binary.data();
}

std::uint32_t KelFontBmMissingCountGet(TYfontBm* b) { return FontBmOk(b) ? b->missingCount : 0; }

// Returns the next missing code in ascending order, or 0 at the end.
std::uint32_t KelFontBmMissingNext(TYfontBm* b) {
    if (!FontBmOk(b)) return 0;
    for (std::uint32_t c = b->missingCursor + 1; c < kFontBmCodes; ++c)
        if (b->missing[c]) {
            b->missingCursor = c;
            return c;
        }
    // Parked past the last code, so further calls keep returning 0 until KelFontBmMissingFirst
    // starts over.
    b->missingCursor = kFontBmCodes;
    return 0;
}

std::uint32_t KelFontBmMissingFirst(TYfontBm* b) {
    if (!FontBmOk(b)) return 0;
    b->missingCursor = 0;
    return KelFontBmMissingNext(b);
}

// Counts the glyphs actually stored, including those added without being wanted.
std::uint32_t KelFontBmGlyphCountGet(TYfontBm* b) {
    if (!FontBmOk(b)) return 0;
    std::uint32_t n = 0;
    for (const auto& g : b->glyphs) n += g ? 1 : 0;
    return n;
}

// Writes the binary of the last build, which must still be held by the builder. A null path is no
// error and writes nothing.
KelErr KelFontBmWriteBinary(TYfontBm* b, const char* path) {
    if (!FontBmOk(b)) return FONT_ERR_HANDLE;
    if (path == nullptr) return 0;
    if (b->binary.empty()) return FONT_ERR_WRITE;
    // A new file renamed over the name when complete (platform/folders):
    // whatever stood under it (a link, a hard link's other file) is replaced,
    // never written through, and no reader sees half a font. The folder is
    // reached as given and must be there.
    const kov::FolderAndName at = kov::SplitFolderName(path);
    const kov::BeneathFd folder(kov::OpenFolderAt(at.folder, false));
    if (!folder.ok()) return FONT_ERR_WRITE;
    kov::BeneathOptions options;
    options.replaceAny = true;
    options.mode = 0666;  // less the umask, as a file the C library creates
    kov::BeneathReplace file(folder.get(), at.name, options);
    if (!file.ok() || kov::WriteAll(file.fd(), b->binary.data(), b->binary.size()) != 0) return FONT_ERR_WRITE;
    // The name is switched only here, after all bytes were written; an earlier return leaves the
    // file under that name as it was.
    return file.Commit() == 0 ? 0 : FONT_ERR_WRITE;
}
