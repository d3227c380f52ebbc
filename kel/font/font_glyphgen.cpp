// Generated glyphs: an installed bitmap font can be given a TrueType face that
// supplies the glyphs the font lacks. A glyph the font does not hold is
// rendered from the face at the font's pixel size (its ascent line) once and
// kept in the glyph cache, where later lookups find it.
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "kel/font/font.h"
#include "kel/font/font_be.h"
#include "kel/trace/trace.h"

namespace kelfontgen {

// A slot owns its face: tt passes to it in FontGlyphSourceSet and is disposed of in
// GlyphSourceDrop. Only used tells a live slot from a free one.
struct GlyphSource {
    bool used;
    std::uint16_t fontNo;
    std::uint32_t pixelSize;
    TYfontTt* tt;
};
constexpr int kGlyphSources = 16;
GlyphSource g_glyphSources[kGlyphSources];
// Guards the sources and their FreeType faces (a face serves one thread at a time).
std::mutex g_glyphSourceMutex;
// Changed only under the mutex but read without it, so FontGlyphGenerate can turn lookups away
// without locking while no source is set.
std::atomic<int> g_glyphSourceCount{0};

// The caller holds g_glyphSourceMutex, and the returned slot may be used only while it stays held.
GlyphSource* GlyphSourceFind(std::uint16_t fontNo) {
    for (auto& s : g_glyphSources)
        if (s.used && s.fontNo == fontNo) return &s;
    return nullptr;
}

void GlyphSourceDrop(GlyphSource* s) {
    if (s->tt) KelFontTtDispose(s->tt);
    *s = GlyphSource{};
    --g_glyphSourceCount;
    kelfont::GlyphCacheGenerationBump();
}

}  // namespace kelfontgen

// The new face is loaded and sized before the table is touched, so a failed load leaves the font's
// earlier source in place. A null or empty ttPath removes the source and returns 0 even when there
// was none.
KelErr FontGlyphSourceSet(std::uint16_t fontNo, const char* ttPath, int faceIndex, int styleFlags, bool trusted) {
    using kelfontgen::GlyphSource;
    if (ttPath == nullptr || ttPath[0] == 0) {
        std::lock_guard<std::mutex> guard(kelfontgen::g_glyphSourceMutex);
        if (GlyphSource* s = kelfontgen::GlyphSourceFind(fontNo)) kelfontgen::GlyphSourceDrop(s);
        return 0;
    }
    TYfontInfo info;
    const KelErr infoErr = FontInfoGet(&info, fontNo);
    if (infoErr) return infoErr;
    if (info.ascentLine == 0) return FONT_ERR_PARAM;
    char resolved[FONT_PATH_MAX + FONT_NAME_MAX + 2];
    // The result has three cases: negative rejects the path, 0 loads ttPath as given, and a
    // positive value loads the path written to resolved.
    const int found = FontPathX(resolved, sizeof(resolved), ttPath, trusted);
    if (found < 0) return FONT_ERR_PARAM;
    TYfontTt* tt = nullptr;
    KelErr err = KelFontTtCreate(&tt);
    if (!err) err = KelFontTtLoadEx(tt, found ? resolved : ttPath, faceIndex, styleFlags);
    if (!err) err = KelFontTtSizeSet(tt, info.ascentLine, FONT_TT_UNIT_PIXEL, 100, 203, 203, nullptr, nullptr);
    if (err) {
        if (tt) KelFontTtDispose(tt);
        return err;
    }
    std::lock_guard<std::mutex> guard(kelfontgen::g_glyphSourceMutex);
    GlyphSource* s = kelfontgen::GlyphSourceFind(fontNo);
    // Replacing reuses the font's own slot, so it works even when all 16 are taken.
    if (s) {
        kelfontgen::GlyphSourceDrop(s);
    } else {
        for (auto& free : kelfontgen::g_glyphSources)
            if (!free.used) {
                s = &free;
                break;
            }
    }
    // The face never reached a slot, so it is still owned here and must be disposed of.
    if (s == nullptr) {
        KelFontTtDispose(tt);
        return FONT_ERR_TABLE_FULL;
    }
    *s = GlyphSource{true, fontNo, info.ascentLine, tt};
    ++kelfontgen::g_glyphSourceCount;
    kelfont::GlyphCacheGenerationBump();
    if (kelfont::g_fontTrace.info)
        KEL_TRACE(KEL_MGR_FONT, 1, "FontGlyphSourceSet(0x%4.4x,\"%s\"): %u pixels\n", fontNo, ttPath,
                  info.ascentLine);
    return 0;
}

KelErr FontGlyphGenerate(std::uint16_t fontNo, std::uint32_t code) {
    if (kelfontgen::g_glyphSourceCount.load() == 0) return FONT_ERR_GLYPH_MISSING;
    if (code == 0 || code > 0xFFFF) return FONT_ERR_GLYPH_MISSING;
    // Held until return, so no other thread can drop the face or render another glyph with it
    // while its bitmap is copied.
    std::lock_guard<std::mutex> guard(kelfontgen::g_glyphSourceMutex);
    kelfontgen::GlyphSource* s = kelfontgen::GlyphSourceFind(fontNo);
    if (s == nullptr) return FONT_ERR_GLYPH_MISSING;
    const std::uint32_t index = KelFontTtCharIndexGet(s->tt, code);
    // Glyph 0 of a TrueType face is its missing-character shape, so it counts as not found and is
    // not cached.
    if (index == 0) return FONT_ERR_GLYPH_MISSING;
    TYfontTtGlyph g{};
    if (KelFontTtGlyphLoad(s->tt, index) || KelFontTtGlyphRender(s->tt, &g)) return FONT_ERR_GLYPH_MISSING;
    // Repack the rows to whole bytes, top row first, as font glyphs are stored.
    const std::uint16_t pitch = static_cast<std::uint16_t>((g.width + 7) / 8);
    std::vector<std::uint8_t> bits(std::size_t{pitch} * g.rows, 0);
    for (std::uint16_t y = 0; y < g.rows && g.bitmap && pitch; ++y) {
        // A negative source pitch means the rows lie bottom first: with 10 rows and pitch -4, row
        // 0 is read at offset 36.
        const std::uint8_t* src = g.pitch >= 0 ? g.bitmap + std::ptrdiff_t(y) * g.pitch
                                               : g.bitmap + std::ptrdiff_t(g.rows - 1 - y) * -g.pitch;
        std::memcpy(bits.data() + std::size_t{y} * pitch, src, pitch);
        // Clears the padding bits after the last pixel. For width 13 the shift is 5 and the mask
        // 0xF8, which keeps the top five bits.
        if (g.width % 8) bits[std::size_t{y} * pitch + pitch - 1] &= static_cast<std::uint8_t>(0xFF00 >> (g.width % 8));
    }
    TYfontChrBlk1 chr{};
    chr.code = code;
    chr.fontNo = fontNo;
    chr.width = g.width;
    chr.rows = g.rows;
    chr.horiBearingX = g.horiBearingX;
    chr.horiBearingY = g.horiBearingY;
    chr.horiAdvance = g.horiAdvance;
    chr.pitch = pitch;
    chr.size = static_cast<std::uint16_t>(bits.size());
    // bits dies when this function returns, so the pointer is good only during the FontChrCachePut
    // call.
    chr.srcPtr = bits.data();
    const KelErr err = FontChrCachePut(fontNo, &chr);
    if (kelfont::g_fontTrace.chr)
        KEL_TRACE(KEL_MGR_FONT, 1, "FontGlyphGenerate(0x%4.4x,0x%4.4x): err=%d\n", fontNo, code, err);
    return err;
}

// Locks once around the whole loop, because GlyphSourceDrop relies on its caller holding the
// mutex.
KelErr FontGlyphSourceFreeAll() {
    std::lock_guard<std::mutex> guard(kelfontgen::g_glyphSourceMutex);
    for (auto& s : kelfontgen::g_glyphSources)
        if (s.used) kelfontgen::GlyphSourceDrop(&s);
    return 0;
}
