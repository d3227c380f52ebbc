// The Kel bitmap font format: layout checks, the font handle, the checksum
// and the header operations.
#include <cstdlib>
#include <cstring>

#include "kel/font/font.h"
#include "kel/font/font_be.h"
#include "kel/trace/trace.h"

namespace kelfont {

namespace {

// Checks one glyph record at offset in the GLYPHS section.
bool FormatGlyphFits(const std::uint8_t* glyphs, std::uint32_t glyphsSize, std::uint32_t offset) {
    // The sum is taken in 64 bits, because an offset near 0xFFFFFFFF plus the head size would wrap
    // in 32 bits and pass as a small number.
    if (std::uint64_t{offset} + FONT_GLYPH_HEAD_SIZE > glyphsSize) return false;
    const std::uint8_t* g = glyphs + offset;
    const std::uint16_t gflags = Be16(g);
    const std::uint32_t width = Be16(g + 4), rows = Be16(g + 6), pitch = Be16(g + 14), size = Be16(g + 16);
    if (std::uint64_t{offset} + FONT_GLYPH_HEAD_SIZE + size > glyphsSize) return false;
    // Pitch is the byte count of one row and must hold all its pixels: a width of 17 needs a pitch
    // of 3 (24 bits), while 2 (16 bits) is refused.
    if (pitch * 8 < width) return false;
    // Both factors are at most 0xFFFF, so the product fits in 32 bits.
    const std::uint32_t bitmapBytes = rows * pitch;
    if (bitmapBytes > size) return false;
    if (gflags & FONT_FLAG_VECTOR) {
        // A vector glyph carries a rectangle list behind its bitmap: a 16-bit count, then 8 bytes
        // per rectangle. Three rectangles need 2 + 24 = 26 bytes beyond the bitmap. FontChrGet and
        // FontGlyphFill read the list without comparing it with the record size, so it has to be
        // settled here.
        if (bitmapBytes + 2 > size) return false;
        const std::uint8_t* v = g + FONT_GLYPH_HEAD_SIZE + bitmapBytes;
        const std::uint32_t used = Be16(v);
        if (used > FONT_VEC_MAX || bitmapBytes + 2 + 8 * used > size) return false;
        for (std::uint32_t i = 0; i < used; ++i) {
            const std::uint8_t* r = v + 2 + 8 * i;
            const std::uint32_t x = Be16(r), y = Be16(r + 2), w = Be16(r + 4), h = Be16(r + 6);
            // The values were widened to 32 bits, so the sums cannot wrap: x = 0xFFFF with w = 2
            // gives 0x10001 and is refused.
            if (x + w > width || y + h > rows) return false;
        }
    }
    return true;
}

}  // namespace

// A stored value wins; without one, font numbers 0x2800 to 0x5BFF carry the value in their low ten
// bits, and other fonts fall back to the ascent. Font 0x2C10 with nothing stored gives 0x2C10 &
// 0x3FF = 16; 0x2800 gives 0.
std::uint16_t AscentLineOf(std::uint16_t stored, std::uint16_t fontNo, std::uint16_t ascent) {
    if (stored != 0) return stored;
    if (fontNo >= 0x2800 && fontNo <= 0x5BFF) return fontNo & 0x3FF;
    return ascent;
}

// out must have room for n + 1 characters: a field that fills all n bytes has no zero of its own,
// and the terminator then goes to out[n].
void FieldCopy(char* out, const std::uint8_t* field, int n) {
    int i = 0;
    for (; i < n && field[i] != 0; ++i) out[i] = static_cast<char>(field[i]);
    out[i] = 0;
}

// Fills out after the last check has passed, so a refused font leaves the Layout cleared. The
// pointers in it lead into data, which must stay in place as long as they are used. IndexLookup
// and the glyph readers count on the offsets accepted here.
KelErr LayoutParse(const std::uint8_t* data, std::uint32_t size, Layout* out) {
    *out = Layout{};
    if (data == nullptr) return FONT_ERR_PARAM;
    // The four bytes beyond the header are the entry count that starts the directory.
    if (size < FONT_HEADER_SIZE + 4) return FONT_ERR_INVALID;
    if (Be32(data + kHdrMark) != FONT_MARK) return FONT_ERR_PARAM;
    const std::uint16_t flags = Be16(data + kHdrFlags);
    // This tests the length the checksum covers, not the sum itself; KelFontCheck does that.
    if (flags & FONT_FLAG_CHECKSUM) {
        const std::uint32_t check = Be32(data + kHdrCheck);
        if (check > size) return FONT_ERR_INVALID;
    }
    // Section offsets count from the directory, not from the start of the font, so they are
    // measured against dirSpace.
    const std::uint8_t* dir = data + FONT_HEADER_SIZE;
    const std::uint32_t dirSpace = size - FONT_HEADER_SIZE;
    const std::uint32_t n = Be32(dir);
    if (n == 0 || n > 3) return FONT_ERR_INVALID;
    // A count word and 16 bytes per entry: three entries end at 4 + 48 = 52. The limit on n keeps
    // this from overflowing.
    const std::uint32_t dirEnd = 4 + 16 * n;
    if (dirEnd > dirSpace) return FONT_ERR_INVALID;
    std::uint32_t sectionOffset[4] = {0, 0, 0, 0};
    std::uint32_t sectionSize[4] = {0, 0, 0, 0};
    bool seen[4] = {false, false, false, false};
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint8_t* e = dir + 4 + 16 * k;
        const std::uint32_t kind = Be32(e), offset = Be32(e + 4), secSize = Be32(e + 8);
        // The kind indexes the arrays above, so its range is tested first: 1 is the index, 2 the
        // glyphs, 3 the misc section. A second entry of the same kind is refused, since it would
        // replace the first.
        if (kind < 1 || kind > 3 || seen[kind]) return FONT_ERR_INVALID;
        // The index section sits right behind the directory, wherever its entry stands.
        if (kind == 1 && offset != dirEnd) return FONT_ERR_INVALID;
        if (offset < dirEnd || std::uint64_t{offset} + secSize > dirSpace) return FONT_ERR_INVALID;
        seen[kind] = true;
        sectionOffset[kind] = offset;
        sectionSize[kind] = secSize;
    }
    // Index and glyphs are required; a font without a misc section is accepted and gets a null
    // misc pointer.
    if (!seen[1] || !seen[2]) return FONT_ERR_INVALID;
    if (seen[3] && sectionSize[3] < FONT_MISC_SIZE) return FONT_ERR_INVALID;

    // Walk the index tables; every glyph they name must lie inside GLYPHS.
    const std::uint8_t* index = dir + sectionOffset[1];
    const std::uint32_t indexSize = sectionSize[1];
    const std::uint8_t* glyphs = dir + sectionOffset[2];
    const std::uint32_t glyphsSize = sectionSize[2];
    std::uint32_t pos = 0;
    std::uint32_t tables = 1;
    // With the cluster flag the index starts with a table count; without it there is one table at
    // offset 0. Dividing the space avoids a product that could wrap: an index of 100 bytes allows
    // at most (100 - 4) / 16 = 6 tables.
    if (flags & FONT_FLAG_CLUSTER) {
        if (indexSize < 4) return FONT_ERR_INVALID;
        tables = Be32(index);
        pos = 4;
        if (tables > (indexSize - 4) / 16) return FONT_ERR_INVALID;
    }
    for (std::uint32_t t = 0; t < tables; ++t) {
        if (std::uint64_t{pos} + 16 > indexSize) return FONT_ERR_INVALID;
        const std::uint8_t* th = index + pos;
        const std::uint32_t kind = Be32(th), low = Be32(th + 4), high = Be32(th + 8), count = Be32(th + 12);
        // A linear table (kind 0) holds bare 4-byte offsets; the others hold a 2-byte code and a
        // 4-byte offset per entry.
        const std::uint32_t entrySize = kind == 0 ? 4 : 6;
        pos += 16;
        // pos is at most indexSize after the header test above, so the subtraction cannot wrap.
        if (std::uint64_t{count} * entrySize > indexSize - pos) return FONT_ERR_INVALID;
        if (count != 0) {
            if (low > high || high > 0xFFFF) return FONT_ERR_INVALID;
            // A linear table has one entry for each code of its range, as IndexLookup uses code -
            // low as the position: 0x20 to 0x7E needs exactly 95 entries.
            if (kind == 0 && count != high - low + 1) return FONT_ERR_INVALID;
        }
        std::uint32_t previous = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint8_t* en = index + pos + entrySize * i;
            std::uint32_t offset;
            if (kind == 0) {
                offset = Be32(en);
            } else {
                const std::uint32_t code = Be16(en);
                // Codes must rise strictly, or the binary search in IndexLookup could miss an
                // entry.
                if ((i > 0 && code <= previous) || code < low || code > high) return FONT_ERR_INVALID;
                previous = code;
                offset = Be32(en + 2);
            }
            // This offset marks a code without a glyph, so there is no record to check.
            if (offset == 0xFFFFFFFFu) continue;
            if (!FormatGlyphFits(glyphs, glyphsSize, offset)) return FONT_ERR_INVALID;
        }
        pos += count * entrySize;
    }
    // Readers find GLYPHS where the index ends.
    if (pos != indexSize || sectionOffset[2] != sectionOffset[1] + indexSize) return FONT_ERR_INVALID;

    out->dir = dir;
    out->index = index;
    out->indexSize = indexSize;
    out->glyphs = glyphs;
    out->glyphsSize = glyphsSize;
    out->misc = seen[3] ? dir + sectionOffset[3] : nullptr;
    return 0;
}

// Tries the tables in order and takes the first that has a glyph for the code; a table that marks
// the code as missing does not end the search. *offset is written only on success. cluster must
// match the font's flag, since it decides whether a table count is read first.
bool IndexLookup(const std::uint8_t* index, std::uint32_t indexSize, bool cluster, std::uint32_t code,
                 std::uint32_t* offset, bool traced) {
    std::uint32_t pos = 0;
    std::uint32_t tables = 1;
    if (cluster) {
        if (indexSize < 4) return false;
        tables = Be32(index);
        pos = 4;
    }
    const bool trace = traced && g_fontTrace.cluster != 0;
    if (trace) KEL_TRACE(KEL_MGR_FONT, 1, "IndexLookup: c1=0x%4.4x anz=%u p1=%p\n", code, tables, static_cast<const void*>(index));
    for (std::uint32_t t = 0; t < tables; ++t) {
        if (std::uint64_t{pos} + 16 > indexSize) return false;
        const std::uint8_t* th = index + pos;
        const std::uint32_t kind = Be32(th), low = Be32(th + 4), high = Be32(th + 8), count = Be32(th + 12);
        const std::uint32_t entrySize = kind == 0 ? 4 : 6;
        const std::uint8_t* entries = th + 16;
        pos += 16;
        if (std::uint64_t{count} * entrySize > indexSize - pos) return false;
        // pos moves to the next table before the range test, so that each continue below lands on
        // the right header.
        pos += count * entrySize;
        if (trace)
            KEL_TRACE(KEL_MGR_FONT, 1, "  table %u: lowCode=0x%4.4x highCode=0x%4.4x count=%u %s\n", t, low, high,
                      count, kind == 0 ? "linear" : "binaer");
        if (code < low || code > high || count == 0) continue;
        if (kind == 0) {
            const std::uint32_t i = code - low;
            if (i >= count) continue;
            const std::uint32_t o = Be32(entries + 4 * i);
            if (trace) KEL_TRACE(KEL_MGR_FONT, 1, "  linear c1=0x%4.4x ofs=0x%x\n", code, o);
            if (o == 0xFFFFFFFFu) continue;
            *offset = o;
            return true;
        }
        // The bounds are signed because a code below the first entry drives hi to -1, which ends
        // the loop. With five entries the search probes position 2, then 0 or 3.
        std::int64_t lo = 0, hi = static_cast<std::int64_t>(count) - 1;
        while (lo <= hi) {
            const std::int64_t mid = (lo + hi) / 2;
            const std::uint8_t* en = entries + 6 * mid;
            const std::uint32_t c = Be16(en);
            if (trace) KEL_TRACE(KEL_MGR_FONT, 1, "  binaer lo=%lld hi=%lld c1=0x%4.4x\n", static_cast<long long>(lo),
                                 static_cast<long long>(hi), c);
            if (c == code) {
                const std::uint32_t o = Be32(en + 2);
                if (trace) KEL_TRACE(KEL_MGR_FONT, 1, "  binaer c1=0x%4.4x ofs=0x%x\n", code, o);
                // This leaves the search in this table only; the following tables are still tried.
                if (o == 0xFFFFFFFFu) break;
                *offset = o;
                return true;
            }
            if (code < c) hi = mid - 1;
            else lo = mid + 1;
        }
    }
    return false;
}

}  // namespace kelfont

using kelfont::Be16;
using kelfont::Be32;

// The mark tells a live handle from other memory: KelFontNew sets it and KelFontDispose clears it.
// The handle functions call this before they touch any other field.
KelErr KelFontBlkCheck(const TYfontBlk* handle) {
    return (handle != nullptr && handle->mark == FONT_BLK_MARK) ? 0 : FONT_ERR_HANDLE;
}

// When no record can be had, *handle is set to null, so the caller is not left with an old
// pointer.
KelErr KelFontNew(TYfontBlk** handle) {
    if (handle == nullptr) return FONT_ERR_PARAM;
    auto* h = static_cast<TYfontBlk*>(kelfont::RecordTake(sizeof(TYfontBlk)));
    *handle = h;
    if (h == nullptr) return FONT_ERR_NONE;
    h->mark = FONT_BLK_MARK;
    return 0;
}

namespace {
// Gives the block back only if the handle owns it, then clears the flag so that a second release
// does not free it again. The section pointers go too, as they lead into the same data.
void FontBlkReleaseData(TYfontBlk* h) {
    if (h->iflags & FONT_IFLAG_MEM) kelfont::MemGive(h->ownedBlock);
    h->ownedBlock = nullptr;
    h->iflags &= ~(FONT_IFLAG_MEM | FONT_IFLAG_RSC);
    h->fontPtr = nullptr;
    h->fontSize = 0;
    h->p0 = h->pd = h->p1 = h->p2 = h->p3 = nullptr;
    h->p1Size = h->p2Size = 0;
}
}  // namespace

// The handle keeps the pointer without copying or owning the data, so the caller must keep it in
// place until it is replaced or the handle closed. The sections stay null until the font is
// opened.
KelErr KelFontPtrSet(TYfontBlk* handle, const std::uint8_t* data, std::uint32_t size) {
    if (KelFontBlkCheck(handle)) return FONT_ERR_HANDLE;
    FontBlkReleaseData(handle);
    handle->fontPtr = data;
    handle->fontSize = data ? size : 0;
    return 0;
}

// Needs fontId to be set already, as KelFontOpen does, because the ascent line may be derived from
// it.
KelErr KelFontOpen1(TYfontBlk* h) {
    if (KelFontBlkCheck(h)) return FONT_ERR_HANDLE;
    const std::uint8_t* d = h->fontPtr;
    if (d == nullptr) return FONT_ERR_PARAM;
    if (h->fontSize < FONT_HEADER_SIZE + 4) return FONT_ERR_INVALID;
    h->ascent = Be16(d + kelfont::kHdrAscent);
    h->descent = Be16(d + kelfont::kHdrDescent);
    h->height = Be16(d + kelfont::kHdrHeight);
    h->width = Be16(d + kelfont::kHdrMaxWidth);
    // Cleared before the layout check, so after a refused layout FontGlyphFill finds no index and
    // refuses too, although the metrics above are already set.
    h->p0 = h->pd = h->p1 = h->p2 = h->p3 = nullptr;
    h->p1Size = h->p2Size = 0;
    kelfont::Layout layout;
    const KelErr err = kelfont::LayoutParse(d, h->fontSize, &layout);
    if (err) return err;
    h->ascentLine = kelfont::AscentLineOf(Be16(d + kelfont::kHdrAscentLine), h->fontId, h->ascent);
    h->bold = Be16(d + kelfont::kHdrBold);
    // This is the header's stored word; KelFontCheck later puts the computed sum in the same
    // field.
    h->fontChk = Be16(d + kelfont::kHdrRes4);
    h->p0 = d;
    h->pd = layout.dir;
    h->p1 = layout.index;
    h->p1Size = layout.indexSize;
    h->p2 = layout.glyphs;
    h->p2Size = layout.glyphsSize;
    h->p3 = layout.misc;
    return 0;
}

// Reads the identity and code range, lets KelFontOpen1 check the layout and set the sections, then
// makes the glyph record that KelFontGlyph fills. The data must have been set before, for example
// by KelFontPtrSet.
KelErr KelFontOpen(TYfontBlk* h) {
    if (KelFontBlkCheck(h)) return FONT_ERR_HANDLE;
    const std::uint8_t* d = h->fontPtr;
    if (d == nullptr) return FONT_ERR_PARAM;
    if (h->fontSize < FONT_HEADER_SIZE) return FONT_ERR_INVALID;
    h->fontId = Be16(d + kelfont::kHdrFontNo);
    h->flags = Be16(d + kelfont::kHdrFlags);
    h->lowCode = Be16(d + kelfont::kHdrLow);
    h->highCode = Be16(d + kelfont::kHdrHigh);
    if (h->lowCode > h->highCode) return FONT_ERR_INVALID;
    // Only the current format can be read safely; older layouts are refused.
    if (!(h->flags & FONT_FLAG_FMT1)) return FONT_ERR_INVALID;
    if (h->flags & ~FONT_FLAGS_FMT1_KNOWN) return FONT_ERR_INVALID;
    KelErr result = KelFontOpen1(h);
    if (result) return result;
    if (std::uint32_t{h->ascent} + h->descent > h->height) return FONT_ERR_INVALID;
    // A record left from an earlier open is used again; KelFontClose gives it back.
    if (h->fc == nullptr) {
        h->fc = static_cast<TYfontChr*>(kelfont::RecordTake(sizeof(TYfontChr)));
        if (h->fc == nullptr) return FONT_ERR_NO_MEMORY;
    }
    if (kelfont::g_fontTrace.info >= 2) kelfont::TraceHandle(h, "KelFontOpen");
    return 0;
}

// The handle itself stays valid and can take new data; KelFontDispose is what ends it.
KelErr KelFontClose(TYfontBlk* h) {
    if (KelFontBlkCheck(h)) return FONT_ERR_HANDLE;
    // Traced before the release below clears the fields.
    if (kelfont::g_fontTrace.info >= 2 && h->fontPtr != nullptr) kelfont::TraceHandle(h, "KelFontClose");
    kelfont::MemGive(h->filePath);
    h->filePath = nullptr;
    FontBlkReleaseData(h);
    kelfont::RecordGive(h->fc);
    h->fc = nullptr;
    return 0;
}

KelErr KelFontDispose(TYfontBlk* h) {
    if (KelFontBlkCheck(h)) return FONT_ERR_HANDLE;
    KelFontClose(h);
    // Cleared before the record is given back, so that the mark no longer vouches for it.
    h->mark = 0;
    kelfont::RecordGive(h);
    return 0;
}

// Adds the data as big-endian 16-bit words and keeps the low 16 bits. An odd last byte counts as a
// high byte: 01 02 03 gives 0x0102 + 0x0300 = 0x0402.
KelErr KelFontChkCompute(const std::uint8_t* data, std::uint32_t length, std::uint16_t* sum) {
    std::uint32_t s = 0;
    std::uint32_t i = 0;
    for (; i + 1 < length; i += 2) s += (std::uint32_t{data[i]} << 8) | data[i + 1];
    if (i < length) s += std::uint32_t{data[i]} << 8;
    if (sum) *sum = static_cast<std::uint16_t>(s);
    return 0;
}

KelErr KelFontCheck(TYfontBlk* h) {
    if (h == nullptr) return FONT_ERR_PARAM;
    if (KelFontBlkCheck(h)) return FONT_ERR_HANDLE;
    const std::uint8_t* d = h->fontPtr;
    if (d == nullptr || h->fontSize < FONT_HEADER_SIZE) return FONT_ERR_PARAM;
    const std::uint16_t flags = Be16(d + kelfont::kHdrFlags);
    // A result of 0 thus also covers fonts that carry no checksum.
    if (!(flags & FONT_FLAG_FMT1) || !(flags & FONT_FLAG_CHECKSUM)) return 0;
    const std::uint32_t check = Be32(d + kelfont::kHdrCheck);
    if (check == 0) return FONT_ERR_NONE;
    // A check length beyond the data would read outside it.
    if (check > h->fontSize) return FONT_ERR_INVALID;
    std::uint16_t sum = 0;
    KelFontChkCompute(d, check, &sum);
    h->fontChk = sum;
    return sum == FONT_CHECKSUM_TARGET ? 0 : FONT_ERR_CHECKSUM;
}

// Changes the header in place. A font without the format flag is left untouched, and the result is
// still 0.
KelErr KelFontChkSet(std::uint8_t* data, std::uint32_t size) {
    if (data == nullptr || size < FONT_HEADER_SIZE) return FONT_ERR_PARAM;
    const std::uint16_t flags = Be16(data + kelfont::kHdrFlags);
    if (!(flags & FONT_FLAG_FMT1)) return 0;
    // The length and the flag are part of the summed bytes, so they must be written before the sum
    // is taken.
    kelfont::Put32(data + kelfont::kHdrCheck, size);
    kelfont::Put16(data + kelfont::kHdrFlags, flags | FONT_FLAG_CHECKSUM);
    // The balancing word must count as zero while the sum is computed, or an old value would spoil
    // the result.
    kelfont::Put16(data + kelfont::kHdrRes4, 0);
    std::uint16_t sum = 0;
    KelFontChkCompute(data, size, &sum);
    // Adding this word brings the 16-bit total to the target, with wrapping included: for a sum of
    // 0xFFFE the word is the target plus 2.
    kelfont::Put16(data + kelfont::kHdrRes4, static_cast<std::uint16_t>(FONT_CHECKSUM_TARGET - sum));
    return 0;
}

// No size is passed, so the caller must provide at least the 48 bytes read here. The fields are
// copied as stored; unlike KelFontHdrAscentLineGet, a zero ascent line is not replaced.
KelErr KelFontHdrInfoGet(const std::uint8_t* d, TYfontHdr* hdr) {
    if (d == nullptr || hdr == nullptr) return FONT_ERR_NULL;
    if (Be32(d + kelfont::kHdrMark) != FONT_MARK) return FONT_ERR_PARAM;
    kelfont::FieldCopy(hdr->fontname, d, 16);
    hdr->fontNo = Be16(d + 16);
    hdr->flags = Be16(d + 18);
    hdr->lowCode = Be16(d + 20);
    hdr->highCode = Be16(d + 22);
    hdr->ascent = Be16(d + 24);
    hdr->descent = Be16(d + 26);
    hdr->height = Be16(d + 28);
    hdr->maxWidth = Be16(d + 30);
    hdr->check = Be32(d + 36);
    hdr->version = Be16(d + 40);
    hdr->ascentLine = Be16(d + 42);
    hdr->bold = Be16(d + 44);
    hdr->res4 = Be16(d + 46);
    return 0;
}

// Does not look at the font mark, so d must already be known to be a header.
KelErr KelFontHdrNrGet(const std::uint8_t* d, std::uint16_t* number) {
    if (d == nullptr) return FONT_ERR_NULL;
    if (number) *number = Be16(d + kelfont::kHdrFontNo);
    return 0;
}

KelErr KelFontHdrAscentLineGet(const std::uint8_t* d, std::uint16_t* ascentLine) {
    if (d == nullptr) return FONT_ERR_NULL;
    if (ascentLine)
        *ascentLine = kelfont::AscentLineOf(Be16(d + kelfont::kHdrAscentLine), Be16(d + kelfont::kHdrFontNo),
                                            Be16(d + kelfont::kHdrAscent));
    return 0;
}

std::uint32_t KelFontHdrChkSizeGet(const std::uint8_t* d) { return d ? Be32(d + kelfont::kHdrCheck) : 0; }
