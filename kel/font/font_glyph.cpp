// Glyph access: the font info record, glyph lookups through the index tables,
// the glyph cache and glyph rectangle lists.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kel/font/font.h"
#include "kel/font/font_be.h"
#include "kel/trace/trace.h"

using kelfont::Be16;
using kelfont::Be16s;
using kelfont::Be32;

namespace {

// The metrics of a glyph record's header (g: its first byte), read into any
// of the glyph views (TYfontChrBlk1, TYfontChr, TYfontGlyph).
template <class Glyph>
void ReadGlyphMetrics(const std::uint8_t* g, Glyph* out) {
    out->width = Be16(g + 4);
    out->rows = Be16(g + 6);
    // Bearings and advance are signed, unlike the sizes: a glyph may start left of its origin.
    out->horiBearingX = Be16s(g + 8);
    out->horiBearingY = Be16s(g + 10);
    out->horiAdvance = Be16s(g + 12);
    out->pitch = Be16(g + 14);
}

}  // namespace

// Reads the header, has LayoutParse check the font, then looks up the low codes once so that
// FontChrGet can skip the index for them. The record points into d and copies no glyphs, so the
// font data must outlive it.
KelErr Font1Get(TYfontInfo* info, const std::uint8_t* d, std::uint32_t size) {
    if (info == nullptr || d == nullptr || size < FONT_HEADER_SIZE) return FONT_ERR_PARAM;
    // Switched off first, so that a table from earlier use of the record is not consulted while it
    // is being rebuilt.
    info->directReady = 0;
    info->fontNo = Be16(d + kelfont::kHdrFontNo);
    info->flags = Be16(d + kelfont::kHdrFlags);
    info->lowCode = Be16(d + kelfont::kHdrLow);
    info->highCode = Be16(d + kelfont::kHdrHigh);
    info->ascent = Be16(d + kelfont::kHdrAscent);
    info->descent = Be16(d + kelfont::kHdrDescent);
    info->height = Be16(d + kelfont::kHdrHeight);
    info->maxWidth = Be16(d + kelfont::kHdrMaxWidth);
    if (Be32(d + kelfont::kHdrMark) != FONT_MARK) return info->err = FONT_ERR_PARAM;
    if (kelfont::g_fontTrace.font) KEL_TRACE(KEL_MGR_FONT, 1, "Font1Get(%#4.4x)\n", info->fontNo);
    info->ascentLine = kelfont::AscentLineOf(Be16(d + kelfont::kHdrAscentLine), info->fontNo, info->ascent);
    info->bold = Be16(d + kelfont::kHdrBold);
    kelfont::Layout layout;
    const KelErr err = kelfont::LayoutParse(d, size, &layout);
    if (err) return info->err = err;
    info->data = d;
    info->dataSize = size;
    info->p0 = d;
    info->pd = layout.dir;
    info->p1 = layout.index;
    info->p2 = layout.glyphs;
    info->p2Size = layout.glyphsSize;
    info->p3 = layout.misc;
    // The index size is what lies between the index and GLYPHS.
    const auto indexSize = static_cast<std::uint32_t>(info->p2 - info->p1);
    // LayoutParse insists that GLYPHS starts right where the index ends, which makes the
    // difference above the exact size.
    const bool cluster = (info->flags & FONT_FLAG_CLUSTER) != 0;
    for (std::uint32_t code = 0; code < FONT_DIRECT_CODES; ++code) {
        std::uint32_t offset = FONT_DIRECT_NONE;
        if (code < info->lowCode || code > info->highCode ||
            !kelfont::IndexLookup(info->p1, indexSize, cluster, code, &offset, false))
            offset = FONT_DIRECT_NONE;
        info->directOffset[code] = offset;
    }
    // Set before the FontChrGet calls below, which may then take their offsets from the finished
    // table.
    info->directReady = 1;
    TYfontChrBlk1 chr;
    info->thaiWidth = info->thaiRows = info->emAdvance = 0;
    // The call with a null record comes first because it fails for a code the font's own index
    // lacks, before the cache or FontGlyphGenerate is tried. Opening a font therefore generates no
    // glyphs, and the second call finds the code in the font itself.
    if (FontChrGet(info, 0x0E4B, nullptr) == 0 && FontChrGet(info, 0x0E4B, &chr) == 0) {
        info->thaiWidth = static_cast<std::uint16_t>(chr.width + 1);
        info->thaiRows = chr.rows;
    }
    // Same two steps as above: emAdvance stays 0 if the font has no M of its own.
    if (FontChrGet(info, 'M', nullptr) == 0 && FontChrGet(info, 'M', &chr) == 0)
        info->emAdvance = static_cast<std::uint16_t>(chr.horiAdvance);
    info->err = 0;
    return 0;
}

namespace kelfont {
namespace {

// The records FontInfoGet made last, each valid while the font table keeps
// the generation it was made at (a font replaced or removed moves it on).
// Opening a font checks its whole glyph index; without these records every
// new port (a label of one feed is one) would pay that for the same font.
struct OpenedFont {
    // Part of the key together with the number, so entries of an older table state stop matching
    // without being removed.
    std::uint32_t generation = 0;  // 0: empty (the table starts at 1)
    std::uint16_t number = 0;
    TYfontInfo info{};
};
constexpr int kOpenedFonts = 16;
std::mutex g_openedLock;
OpenedFont g_opened[kOpenedFonts];
// The next slot to overwrite; guarded by g_openedLock, like the slots.
int g_openedNext = 0;

// Copies the record out while the lock is held, so the caller's copy is unaffected when the slot
// is overwritten later.
bool OpenedFind(std::uint16_t number, std::uint32_t generation, TYfontInfo* info) {
    const std::lock_guard<std::mutex> hold(g_openedLock);
    for (const OpenedFont& o : g_opened) {
        if (o.generation != generation || o.number != number) continue;
        *info = o.info;
        return true;
    }
    return false;
}

// Fills the slots in turn; the seventeenth record replaces the first. Two threads opening the same
// font at once may each store it, and OpenedFind then takes the first match.
void OpenedKeep(std::uint16_t number, std::uint32_t generation, const TYfontInfo& info) {
    const std::lock_guard<std::mutex> hold(g_openedLock);
    g_opened[g_openedNext] = OpenedFont{generation, number, info};
    g_openedNext = (g_openedNext + 1) % kOpenedFonts;
}

}  // namespace
}  // namespace kelfont

// Returns a kept record if the table is unchanged; otherwise it finds the font, asks ProvideFont
// for one that is not in the table, and opens it with Font1Get.
KelErr FontInfoGet(TYfontInfo* info, std::uint16_t number) {
    if (info == nullptr) return FONT_ERR_PARAM;
    // Read before the search, so that the test at the end notices a change made meanwhile,
    // including one made by ProvideFont. In that case the record is returned but not kept, and a
    // later call opens the font again.
    const std::uint32_t generation = FontTableGenerationGet();
    if (kelfont::OpenedFind(number, generation, info)) return 0;
    std::memset(info, 0, sizeof(*info));
    const TYfontEntry* e = FontEntryGet(nullptr, number);
    if (e == nullptr && number != 0 && kelfont::ProvideFont(number, nullptr)) e = FontEntryGet(nullptr, number);
    if (e == nullptr) return info->err = FONT_ERR_INVALID;
    const KelErr err = Font1Get(info, e->data, e->size);
    // Kept only when the table did not change while the font was opened.
    if (err == 0 && FontTableGenerationGet() == generation) kelfont::OpenedKeep(number, generation, *info);
    return err;
}

// Looks for the code in the direct table or the index, then in the glyph cache, and last has the
// glyph generated. A null chr only asks whether the font's own index has the code; neither the
// cache nor the generator is tried then.
KelErr FontChrGet(const TYfontInfo* info, std::uint32_t code, TYfontChrBlk1* chr) {
    if (info == nullptr || info->p1 == nullptr) return FONT_ERR_PARAM;
    std::uint32_t offset = 0;
    bool found = false;
    // Tracing of the index turns this shortcut off, so that the full lookup runs and can be
    // traced.
    if (code < FONT_DIRECT_CODES && info->directReady && !kelfont::g_fontTrace.cluster) {
        offset = info->directOffset[code];
        found = offset != FONT_DIRECT_NONE;
    } else if (code >= info->lowCode && code <= info->highCode) {
        const auto indexSize = static_cast<std::uint32_t>(info->p2 - info->p1);
        found = kelfont::IndexLookup(info->p1, indexSize, (info->flags & FONT_FLAG_CLUSTER) != 0, code, &offset);
        if (kelfont::g_fontTrace.cluster)
            KEL_TRACE(KEL_MGR_FONT, 1, "FontChrGet c1=0x%4.4x ofs=%s 0x%x\n", code, found ? "yes" : "no", offset);
    }
    if (!found) {
        // A missing glyph gives this error when no record is passed, not FONT_ERR_GLYPH_MISSING,
        // which comes from the cache lookup below.
        if (chr == nullptr) return FONT_ERR_PARAM;
        KelErr err = FontChrCacheGet(info, code, chr);
        // A glyph the font lacks may be made from the font's TrueType source.
        if (err == FONT_ERR_GLYPH_MISSING && FontGlyphGenerate(info->fontNo, code) == 0)
            err = FontChrCacheGet(info, code, chr);
        return err;
    }
    if (chr == nullptr) return 0;
    const std::uint8_t* pp = info->p2 + offset;
    chr->info = info;
    chr->code = code;
    chr->fontNo = info->fontNo;
    chr->offset = offset;
    chr->flags = Be16(pp);
    ReadGlyphMetrics(pp, chr);
    chr->size = Be16(pp + 16);
    chr->pp = pp;
    // Points at the bitmap inside the font data, directly behind the glyph head.
    chr->srcPtr = pp + FONT_GLYPH_HEAD_SIZE;
    // The Arabic block and the range with the presentation forms get no left bearing. This changes
    // the caller's record, not the font; FontGlyphFill returns the stored value.
    if ((code >= 0x0600 && code <= 0x06FF) || (code >= 0xFB00 && code <= 0xFEFC)) chr->horiBearingX = 0;
    if ((code >= 0x0590 && code <= 0x05FF) || code == 0x20AA) {
        // A Hebrew letter or the sheqel sign whose pixels reach right up to its advance gets one
        // more column, or the next glyph would touch it. Bearing 1, width 9 and advance 10 give an
        // advance of 11.
        if (chr->width + chr->horiBearingX == chr->horiAdvance) {
            ++chr->horiAdvance;
            if (kelfont::g_fontTrace.chr) KEL_TRACE(KEL_MGR_FONT, 1, "inc horiAdvance = %d\n", chr->horiAdvance);
        }
    }
    if (chr->flags & FONT_FLAG_VECTOR) {
        // The rectangle list follows the last bitmap row: a count word, then four 16-bit values
        // per rectangle. vecPtr keeps the big-endian original, vec receives the decoded numbers.
        const std::uint8_t* v = chr->srcPtr + std::uint32_t{chr->rows} * chr->pitch;
        chr->vecUsed = static_cast<std::int16_t>(Be16(v));
        chr->vecPtr = v + 2;
        for (int i = 0; i < chr->vecUsed && i < FONT_VEC_MAX; ++i)
            for (int k = 0; k < 4; ++k) chr->vec[i][k] = Be16(chr->vecPtr + 8 * i + 2 * k);
    } else {
        chr->vecUsed = 0;
        chr->vecPtr = nullptr;
    }
    if (kelfont::g_fontTrace.chr || kelfont::g_fontTrace.info) {
        KEL_TRACE(KEL_MGR_FONT, 1, "FontChrGet(%p,0x%4.4x): fontChrBlk1 %p font=0x%4.4x ofs=0x%x\n",
                  static_cast<const void*>(info), code, static_cast<void*>(chr), chr->fontNo, chr->offset);
        const TYfontChr view{0,           chr->flags,        static_cast<std::uint16_t>(code),
                             chr->width,  chr->rows,         chr->horiBearingX,
                             chr->horiBearingY, chr->horiAdvance, chr->pitch,
                             chr->srcPtr, static_cast<std::uint16_t>(chr->vecUsed), chr->vecPtr};
        kelfont::TraceGlyph(&view);
    }
    return 0;
}

// Covers glyphs in the font's own index only, not cached or generated ones. The table is zeroed
// before the other checks, so a code without a glyph, or a failed call with a valid table, leaves
// bits null.
KelErr FontGlyphTableFill(const TYfontInfo* info, TYfontGlyph table[FONT_DIRECT_CODES]) {
    if (table == nullptr) return FONT_ERR_PARAM;
    std::memset(table, 0, sizeof(TYfontGlyph) * FONT_DIRECT_CODES);
    if (info == nullptr || info->p1 == nullptr || !info->directReady) return FONT_ERR_PARAM;
    // The same fields FontChrGet reads from a glyph's header; no code below
    // FONT_DIRECT_CODES has the bearing or advance fixes of Arabic or Hebrew.
    for (std::uint32_t code = 0; code < FONT_DIRECT_CODES; ++code) {
        const std::uint32_t offset = info->directOffset[code];
        if (offset == FONT_DIRECT_NONE) continue;
        const std::uint8_t* pp = info->p2 + offset;
        TYfontGlyph& g = table[code];
        ReadGlyphMetrics(pp, &g);
        g.bits = pp + FONT_GLYPH_HEAD_SIZE;
    }
    return 0;
}

// True when one of the switches that FontChrGet traces under is on; a reader of the filled table
// bypasses those trace lines.
bool FontGlyphLookupTraced() {
    const auto& t = kelfont::g_fontTrace;
    return t.chr || t.info || t.cluster;
}

// Answers for the font's own index: with a null record FontChrGet stops before the cache, so a
// code that could be generated still counts as absent.
KelErr FontChrExist(const TYfontInfo* info, std::uint32_t code) {
    const KelErr err = FontChrGet(info, code, nullptr);
    if (kelfont::g_fontTrace.info) KEL_TRACE(KEL_MGR_FONT, 1, "FontChrExist(%p,0x%4.4x): err=%d\n",
                                              static_cast<const void*>(info), code, err);
    return err;
}

KelErr FontChrInfo(const TYfontInfo* info, std::uint32_t code, TYfontChrBlk1* chr) {
    const KelErr err = FontChrGet(info, code, chr);
    // A missing space is returned as an error but not reported to the callback.
    if (err && code != 0x20) {
        TYfontCb record{err, info ? info->data : nullptr, static_cast<std::uint16_t>(code), __FILE__, __LINE__,
                        "FontChrInfo"};
        FontCallback(2, code, &record);
    }
    return err;
}

// Succeeds even if the font cannot be opened; the height then comes from the low ten bits of the
// number, so 0x2C10 gives 16. Numbers up to 10 have height 0 and are not looked up.
KelErr FontHeightGet(const void*, std::uint16_t number, std::uint16_t* height) {
    if (height == nullptr) return FONT_ERR_PARAM;
    if (number <= 10) {
        *height = 0;
        return 0;
    }
    TYfontInfo info;
    if (FontInfoGet(&info, number) == 0) *height = info.ascentLine;
    else *height = number & 0x3FF;
    return 0;
}

// ---------------------------------------------------------------------------
// Glyph of a font handle.

namespace {
// Fills the handle's single glyph record, so each successful call overwrites the glyph before it.
// It needs an opened handle: the index and the record are set by KelFontOpen.
KelErr FontGlyphFill(TYfontBlk* h, std::uint32_t code) {
    if (h->fontPtr == nullptr || h->p1 == nullptr || h->fc == nullptr) return FONT_ERR_PARAM;
    if (code < h->lowCode || code > h->highCode) return FONT_ERR_GLYPH_MISSING;
    std::uint32_t offset = 0;
    if (!kelfont::IndexLookup(h->p1, h->p1Size, (h->flags & FONT_FLAG_CLUSTER) != 0, code, &offset)) {
        if (kelfont::g_fontTrace.chr) KEL_TRACE(KEL_MGR_FONT, 1, "char is missing 0x%4.4x\n", code);
        return FONT_ERR_GLYPH_MISSING;
    }
    const std::uint8_t* g = h->p2 + offset;
    const std::uint16_t gflags = Be16(g);
    // LayoutParse checks where a record lies but not which code it names, so a record that belongs
    // to another code, or has other flags, is refused here.
    if ((gflags != 0 && gflags != FONT_FLAG_VECTOR) || Be16(g + 2) != code) return FONT_ERR_INVALID;
    TYfontChr* fc = h->fc;
    fc->bitOffset = 0;
    fc->flags = gflags;
    fc->chrW = static_cast<std::uint16_t>(code);
    ReadGlyphMetrics(g, fc);
    fc->srcPtr = g + FONT_GLYPH_HEAD_SIZE;
    if (gflags & FONT_FLAG_VECTOR) {
        const std::uint8_t* v = fc->srcPtr + std::uint32_t{fc->rows} * fc->pitch;
        fc->vecUsed = Be16(v);
        fc->vecPtr = v + 2;
    } else {
        fc->vecUsed = 0;
        fc->vecPtr = nullptr;
    }
    if (kelfont::g_fontTrace.chr || kelfont::g_fontTrace.info) kelfont::TraceGlyph(fc);
    return 0;
}
}  // namespace

// Reports each failed lookup to the callback, missing glyphs included; the handle check comes
// first because the report reads the font pointer.
KelErr KelFontGlyph(TYfontBlk* h, std::uint32_t code) {
    if (KelFontBlkCheck(h)) return FONT_ERR_HANDLE;
    const KelErr err = FontGlyphFill(h, code);
    if (err) {
        TYfontCb record{err, h->fontPtr, static_cast<std::uint16_t>(code), __FILE__, __LINE__, "KelFontGlyph"};
        FontCallback(2, err, &record);
    }
    return err;
}

// ---------------------------------------------------------------------------
// Glyph cache: glyphs made by the library itself, keyed by font and code.

namespace {
constexpr int kFontCacheSlots = 200;
// A slot owns its bitmap: bits is the block to give back, and chr.srcPtr points at the same bytes
// for readers.
struct FontCacheSlot {
    bool used;
    std::uint16_t fontNo;
    std::uint32_t code;
    TYfontChrBlk1 chr;
    std::uint8_t* bits;
};
FontCacheSlot g_fontCache[kFontCacheSlots];
// Slots in use, changed under the font lock. A lookup while it is 0 (no
// glyph made yet, the usual case of a font that holds what it prints) is a
// miss without taking the lock.
std::atomic<int> g_fontCacheUsed{0};
// Moves on when glyphs are put, dropped, cleared or freed, so a reader that remembers the number
// can tell that the cache has changed since.
std::atomic<std::uint32_t> g_glyphCacheGeneration{1};
}  // namespace

void kelfont::GlyphCacheGenerationBump() { g_glyphCacheGeneration.fetch_add(1); }

// A relaxed load gives the number alone; it does not order any other memory access.
std::uint32_t FontGlyphCacheGenerationGet() { return g_glyphCacheGeneration.load(std::memory_order_relaxed); }

KelErr FontChrCacheClear() {
    std::memset(g_fontCache, 0, sizeof(g_fontCache));
    g_fontCacheUsed.store(0);
    kelfont::GlyphCacheGenerationBump();
    return 0;
}

// Releases the bitmaps, so records from FontChrCacheGet must not be used for their pixels
// afterwards.
KelErr FontChrCacheFree() {
    for (auto& slot : g_fontCache) {
        kelfont::MemGive(slot.bits);
        slot = FontCacheSlot{};
    }
    g_fontCacheUsed.store(0);
    kelfont::GlyphCacheGenerationBump();
    return 0;
}

// Stores a copy of the glyph and its bitmap, so the caller keeps its own. Putting a glyph that is
// already there succeeds and changes nothing; a full table gives FONT_ERR_TABLE_FULL, as no old
// glyph is pushed out.
KelErr FontChrCachePut(std::uint16_t fontNo, const TYfontChrBlk1* chr) {
    if (chr == nullptr) return FONT_ERR_PARAM;
    const std::size_t bytes = std::size_t{chr->rows} * chr->pitch;
    // The copy is made before the lock is taken, which keeps the locked part short; every path
    // that does not store it must give it back.
    auto* bits = static_cast<std::uint8_t*>(kelfont::MemTake(bytes, false));
    if (bits == nullptr) return FONT_ERR_NO_MEMORY;
    if (bytes) std::memcpy(bits, chr->srcPtr, bytes);
    if (!kelfont::LockTake("FontChrCachePut")) {
        kelfont::MemGive(bits);
        return FONT_ERR_LOCK;
    }
    FontCacheSlot* target = nullptr;
    bool cached = false;
    for (auto& slot : g_fontCache) {
        if (slot.used && slot.fontNo == fontNo && slot.code == chr->code) {
            cached = true;
            break;
        }
        // The first free slot is only noted, and the scan goes on, since the same glyph may sit in
        // a later slot.
        if (!slot.used && target == nullptr) target = &slot;
    }
    KelErr err = 0;
    if (cached || target == nullptr) {
        // A glyph already cached stays as it is: records handed out point at
        // its bitmap until the cache is emptied.
        if (!cached) err = FONT_ERR_TABLE_FULL;
        kelfont::MemGive(bits);
    } else {
        target->used = true;
        target->fontNo = fontNo;
        target->code = chr->code;
        target->chr = *chr;
        target->chr.fontNo = fontNo;
        // The cached glyph has no record in a font and the slot keeps only its bitmap, so both the
        // record pointer and the rectangle list are emptied.
        target->chr.pp = nullptr;
        target->chr.vecUsed = 0;
        target->chr.vecPtr = nullptr;
        target->bits = bits;
        target->chr.srcPtr = bits;
        g_fontCacheUsed.fetch_add(1);
        kelfont::GlyphCacheGenerationBump();
    }
    kelfont::LockRelease();
    return err;
}

// Frees all cached glyphs of one font; records handed out for them lose their bitmaps. The
// generation moves on even if no slot matched.
KelErr FontChrCacheDrop(std::uint16_t fontNo) {
    if (!kelfont::LockTake("FontChrCacheDrop")) return FONT_ERR_LOCK;
    for (auto& slot : g_fontCache) {
        if (!slot.used || slot.fontNo != fontNo) continue;
        kelfont::MemGive(slot.bits);
        slot = FontCacheSlot{};
        g_fontCacheUsed.fetch_sub(1);
    }
    kelfont::GlyphCacheGenerationBump();
    kelfont::LockRelease();
    return 0;
}

// Hands out a copy of the record, but its srcPtr still leads to the bitmap owned by the slot.
KelErr FontChrCacheGet(const TYfontInfo* info, std::uint32_t code, TYfontChrBlk1* chr) {
    if (info == nullptr || chr == nullptr) return FONT_ERR_PARAM;
    if (g_fontCacheUsed.load() == 0) return FONT_ERR_GLYPH_MISSING;
    if (!kelfont::LockTake("FontChrCacheGet")) return FONT_ERR_LOCK;
    KelErr err = FONT_ERR_GLYPH_MISSING;
    for (const auto& slot : g_fontCache) {
        if (slot.used && slot.fontNo == info->fontNo && slot.code == code) {
            // userWord belongs to the caller and must survive the copy. info is replaced below
            // too, since the stored one came from whoever put the glyph.
            const std::uint16_t userWord = chr->userWord;
            *chr = slot.chr;
            chr->userWord = userWord;
            chr->info = info;
            err = 0;
            break;
        }
    }
    kelfont::LockRelease();
    return err;
}

// ---------------------------------------------------------------------------
// Glyph rectangles.

namespace {
// Once overflow is set, the list stays empty and takes no more runs: a partial list would describe
// only part of the glyph.
struct FontVecList {
    int used = 0;
    bool overflow = false;
    std::uint16_t r[FONT_VEC_MAX][4];
};

// Adds a run; vertical runs widen a rectangle on their left, horizontal runs
// heighten one above them.
void FontVecAdd(FontVecList& list, int x, int y, int w, int h, bool vertical) {
    if (list.overflow) return;
    const bool trace = kelfont::g_fontTrace.vector != 0;
    if (trace) KEL_TRACE(KEL_MGR_FONT, 1, "%s run x=%2d y=%2d w=%2d h=%2d ", vertical ? "V" : "H", x, y, w, h);
    for (int i = 0; i < list.used; ++i) {
        auto& r = list.r[i];
        if (vertical && r[1] == y && r[3] == h && r[0] + r[2] == x) {
            ++r[2];
            if (trace) KEL_TRACE(KEL_MGR_FONT, 1, "OLD    i=%2d \n", i);
            return;
        }
        if (!vertical && r[0] == x && r[2] == w && r[1] + r[3] == y) {
            ++r[3];
            if (trace) KEL_TRACE(KEL_MGR_FONT, 1, "OLD    i=%2d \n", i);
            return;
        }
    }
    if (list.used == FONT_VEC_MAX) {
        if (trace) KEL_TRACE(KEL_MGR_FONT, 1, "MAX ERROR=%2d \n", FONT_ERR_INVALID);
        list.used = 0;
        list.overflow = true;
        return;
    }
    auto& r = list.r[list.used++];
    r[0] = static_cast<std::uint16_t>(x);
    r[1] = static_cast<std::uint16_t>(y);
    r[2] = static_cast<std::uint16_t>(w);
    r[3] = static_cast<std::uint16_t>(h);
    if (trace) KEL_TRACE(KEL_MGR_FONT, 1, "NEW used=%2d \n", list.used);
}

// The leftmost pixel is the top bit of a byte: x = 10 reads byte 1 with mask 0x80 >> 2 = 0x20.
// There is no bounds check, so x and y must lie inside the glyph.
bool FontVecPixel(const TYfontChrBlk1* chr, int x, int y) {
    return (chr->srcPtr[y * chr->pitch + x / 8] & (0x80 >> (x % 8))) != 0;
}
}  // namespace

// Splits the glyph into rectangles twice, by columns and by rows, and keeps the shorter list. A 3
// by 3 L shape gives two rectangles either way, and a tie goes to the vertical list. If both
// overflow, or the glyph is blank, vecUsed is 0 and the call still succeeds.
KelErr Font1ChrVectorCreate(TYfontChrBlk1* chr) {
    if (chr == nullptr || (chr->srcPtr == nullptr && chr->rows > 0)) return FONT_ERR_PARAM;
    FontVecList vertical, horizontal;
    for (int x = 0; x < chr->width; ++x) {
        int y = 0;
        while (y < chr->rows) {
            if (!FontVecPixel(chr, x, y)) {
                ++y;
                continue;
            }
            int n = 0;
            while (y + n < chr->rows && FontVecPixel(chr, x, y + n)) ++n;
            FontVecAdd(vertical, x, y, 1, n, true);
            // Skips the whole run just added, so that each pixel is counted once per direction.
            y += n;
        }
    }
    for (int y = 0; y < chr->rows; ++y) {
        int x = 0;
        while (x < chr->width) {
            if (!FontVecPixel(chr, x, y)) {
                ++x;
                continue;
            }
            int n = 0;
            while (x + n < chr->width && FontVecPixel(chr, x + n, y)) ++n;
            FontVecAdd(horizontal, x, y, n, 1, false);
            x += n;
        }
    }
    const FontVecList* keep = nullptr;
    if (!vertical.overflow && !horizontal.overflow)
        keep = horizontal.used < vertical.used ? &horizontal : &vertical;
    else if (!vertical.overflow)
        keep = &vertical;
    else if (!horizontal.overflow)
        keep = &horizontal;
    chr->vecUsed = 0;
    chr->vecPtr = nullptr;
    if (keep == nullptr || keep->used == 0) return 0;
    chr->vecUsed = static_cast<std::int16_t>(keep->used);
    // The lists are local, so the rectangles are copied into the record. vecPtr stays null, as no
    // font data stands behind them.
    std::memcpy(chr->vec, keep->r, sizeof(keep->r[0]) * keep->used);
    if (kelfont::g_fontTrace.vector) {
        KEL_TRACE(KEL_MGR_FONT, 1, "Font1ChrVectorCreate(0x%4.4x): %s\n", chr->code,
                  keep == &horizontal ? "horizontal" : "vertical");
        kelfont::TraceRectangles(chr->width, chr->rows, chr->vec, chr->vecUsed);
    }
    return 0;
}
