// The small formats read by our own code: PCX (1, 8 and 24 bit), TGA (raw
// and RLE, colour-mapped, true-colour and grey, both origins) and WBMP
// (type 0).
#include <algorithm>
#include <cstring>

#include "platform/imaging/imaging_internal.h"

namespace kov::imaging::detail {

// ---------------------------------------------------------------------------
// PCX
// ---------------------------------------------------------------------------
namespace pcxdecode {

// Unpacks RLE (or copies raw) bytes until `out` is full; false when the data ends first.
bool Unpack(Reader& r, bool rle, std::vector<std::uint8_t>& out) {
    // The whole image is unpacked as one stream, so a run may cross from one line into the next.
    std::size_t n = 0;
    while (n < out.size()) {
        std::uint8_t b = 0;
        if (!r.U8(b)) return false;
        // With both top bits set the byte is a run mark and its low six bits are the count: 0xC5
        // 0x07 gives five bytes of 0x07. A plain value of 0xC0 or more must therefore be stored as
        // a run of one.
        if (rle && (b & 0xC0) == 0xC0) {
            std::uint8_t v = 0;
            if (!r.U8(v)) return false;
            // Clipping to the room left keeps memset inside out when the last run is too long. A
            // count of zero writes nothing.
            const std::size_t count = std::min<std::size_t>(b & 0x3F, out.size() - n);
            std::memset(out.data() + n, v, count);
            n += count;
        } else {
            out[n++] = b;
        }
    }
    return true;
}

}  // namespace pcxdecode

Result DecodePcx(std::span<const std::uint8_t> data, Decoded& out, std::string* message) {
    using kov::bytes::LoadLe16;
    if (data.size() < 128) return Fail(message, Result::Corrupt, "truncated PCX header");
    const std::uint8_t* hd = data.data();
    const std::uint8_t encoding = hd[2], bpp = hd[3], planes = hd[65];
    const std::int64_t xmin = LoadLe16(hd + 4), ymin = LoadLe16(hd + 6), xmax = LoadLe16(hd + 8),
                       ymax = LoadLe16(hd + 10);
    const std::uint16_t bytesPerLine = LoadLe16(hd + 66);
    if (xmax < xmin || ymax < ymin) return Fail(message, Result::Corrupt, "PCX image has no dots");
    // The corners are inclusive: xmin 0 and xmax 99 make 100 dots.
    const std::int64_t width = xmax - xmin + 1, height = ymax - ymin + 1;
    Result res = CheckDimensions(width, height, message);
    if (res != Result::Ok) return res;
    const bool mono = bpp == 1 && planes == 1, indexed = bpp == 8 && planes == 1, rgb = bpp == 8 && planes == 3;
    if (!mono && !indexed && !rgb) return Fail(message, Result::Unsupported, "format not supported");
    // A line holds the image's bytes, padded to an even count (a few more
    // bytes are tolerated, no more).
    const std::int64_t needed = (width * bpp + 7) / 8;
    // 100 dots at 1 bit need 13 bytes, so 13 to 21 are accepted. The lower bound keeps the row
    // loops below from reading past a line.
    if (bytesPerLine < needed || bytesPerLine > needed + 8)
        return Fail(message, Result::Corrupt, "PCX line length does not fit the image");
    const auto w = static_cast<std::int32_t>(width), h = static_cast<std::int32_t>(height);
    const std::size_t line = static_cast<std::size_t>(bytesPerLine) * planes;
    Reader r(data.subspan(128));
    // Two bytes of RLE data give at most 63 bytes: more than the data can
    // hold is a lie of the header, refused before the buffer is made.
    const std::size_t total = line * static_cast<std::size_t>(h);
    // The factor 32 is 63 / 2 rounded up, so this only refuses what cannot fit; Unpack finds the
    // finer shortages. Encodings other than 1 are taken as raw.
    if (total > (encoding == 1 ? r.Left() * 32 : r.Left()))
        return Fail(message, Result::Corrupt, "truncated PCX data");
    std::vector<std::uint8_t> pixels(total);
    if (!pcxdecode::Unpack(r, encoding == 1, pixels)) return Fail(message, Result::Corrupt, "truncated PCX data");

    if (mono) {
        AllocMono(out, w, h);  // 0 black, 1 white
        const auto stride = static_cast<std::size_t>(out.image.rowBytes);
        // Keeps the used bits of a row's last byte: w = 10 shifts by 2 and gives 0xC0, w = 16
        // shifts by 8 and gives 0xFF.
        const auto tail = static_cast<std::uint8_t>(0xFF00u >> (((w - 1) & 7) + 1));
        for (std::int32_t y = 0; y < h; ++y) {
            std::uint8_t* dst = out.image.bits.data() + static_cast<std::size_t>(y) * stride;
            // Copying stride bytes drops the file's padding. Copy and mask both count on rowBytes
            // being the width rounded up to whole bytes.
            std::memcpy(dst, pixels.data() + static_cast<std::size_t>(y) * line, stride);
            dst[stride - 1] &= tail;
        }
        return Result::Ok;
    }
    AllocLuma(out, w, h);
    if (indexed) {
        // The 256-colour palette follows the image data behind the mark 0x0C;
        // a file that ends right after the image data is grey. Anything else
        // is a file cut short.
        std::uint8_t luma[256];
        const std::size_t after = r.Left();
        // 769 is the mark plus 256 entries of 3 bytes. The palette is found from the end of the
        // file, so extra bytes between the image data and the mark are tolerated.
        const bool palette = after >= 769 && data[data.size() - 769] == 0x0C;
        if (!palette && after != 0) return Fail(message, Result::Corrupt, "truncated PCX palette");
        for (int i = 0; i < 256; ++i) {
            if (palette) {
                const std::uint8_t* c = data.data() + data.size() - 768 + 3 * i;
                luma[i] = Luma(c[0], c[1], c[2]);
            } else {
                luma[i] = static_cast<std::uint8_t>(i);
            }
        }
        for (std::int32_t y = 0; y < h; ++y) {
            const std::uint8_t* src = pixels.data() + static_cast<std::size_t>(y) * line;
            std::uint8_t* dst = out.luma.data() + static_cast<std::size_t>(y) * w;
            for (std::int32_t x = 0; x < w; ++x) dst[x] = luma[src[x]];
        }
        return Result::Ok;
    }
    // A line holds a full row of red, then green, then blue, so the three parts of a dot lie
    // bytesPerLine apart, not side by side.
    for (std::int32_t y = 0; y < h; ++y) {
        const std::uint8_t* src = pixels.data() + static_cast<std::size_t>(y) * line;
        std::uint8_t* dst = out.luma.data() + static_cast<std::size_t>(y) * w;
        for (std::int32_t x = 0; x < w; ++x)
            dst[x] = Luma(src[x], src[bytesPerLine + x], src[2 * static_cast<std::size_t>(bytesPerLine) + x]);
    }
    return Result::Ok;
}

// ---------------------------------------------------------------------------
// TGA
// ---------------------------------------------------------------------------
namespace tgadecode {

// Read fills this by position, so the field order must match the order of the values in its
// braces.
struct Header {
    std::uint8_t idLength, cmType, type;
    std::uint16_t cmFirst, cmLength;
    std::uint8_t cmEntry;
    std::uint16_t width, height;
    std::uint8_t depth, descriptor;
};

Header Read(const std::uint8_t* p) {
    auto le16 = [&](int o) { return kov::bytes::LoadLe16(p + o); };
    return Header{p[0], p[1], p[2], le16(3), le16(5), p[7], le16(12), le16(14), p[16], p[17]};
}

bool EntryBitsOk(int bits) { return bits == 15 || bits == 16 || bits == 24 || bits == 32; }

// A colour of 15/16, 24 or 32 bits (BGR order) as RGBA.
void Colour(const std::uint8_t* p, int bits, std::uint8_t rgba[4]) {
    if (bits <= 16) {
        const unsigned v = kov::bytes::LoadLe16(p);
        // Five bits are stretched to eight so that 31 becomes exactly 255; 16 becomes 131.
        rgba[0] = static_cast<std::uint8_t>(((v >> 10) & 31) * 255 / 31);
        rgba[1] = static_cast<std::uint8_t>(((v >> 5) & 31) * 255 / 31);
        rgba[2] = static_cast<std::uint8_t>((v & 31) * 255 / 31);
        // The top bit is the alpha, all or nothing. DecodeTga overrides it with 255 when no alpha
        // is in use, as with 15-bit pixels.
        rgba[3] = (v & 0x8000) ? 255 : 0;
    } else {
        rgba[0] = p[2];
        rgba[1] = p[1];
        rgba[2] = p[0];
        rgba[3] = bits == 32 ? p[3] : 255;
    }
}

}  // namespace tgadecode

// A TGA file has no mark at its start, so it is recognised by whether its header fields agree.
// DecodeTga uses this as its gate and depends on the depths let through: they keep a pixel between
// 1 and 4 bytes.
bool TgaHeaderPlausible(std::span<const std::uint8_t> d) {
    if (d.size() < 18) return false;
    const tgadecode::Header h = tgadecode::Read(d.data());
    // Clearing bit 3 folds the RLE types onto the raw ones: 10 becomes 2. Type 18 stays 18 and
    // fails the range test.
    const int base = h.type & ~8;
    if (h.cmType > 1 || (h.type != base && h.type != base + 8) || base < 1 || base > 3) return false;
    if (h.width == 0 || h.height == 0 || (h.descriptor & 0xC0) != 0) return false;
    if (base == 1) return h.cmType == 1 && h.depth == 8 && tgadecode::EntryBitsOk(h.cmEntry) && h.cmLength > 0;
    if (base == 2) return h.depth == 15 || h.depth == 16 || h.depth == 24 || h.depth == 32;
    return h.depth == 8 || h.depth == 16;
}

Result DecodeTga(std::span<const std::uint8_t> data, Decoded& out, std::string* message) {
    using namespace tgadecode;
    if (!TgaHeaderPlausible(data)) return Fail(message, Result::Unsupported, "format not supported");
    const Header h = Read(data.data());
    Result res = CheckDimensions(h.width, h.height, message);
    if (res != Result::Ok) return res;
    Reader r(data);
    if (!r.Skip(18 + static_cast<std::size_t>(h.idLength))) return Fail(message, Result::Corrupt, "truncated TGA header");
    const int base = h.type & ~8;
    const bool rle = (h.type & 8) != 0;
    // The colour map (its entries may be present for any image type).
    std::vector<std::uint8_t> map;
    if (h.cmType == 1) {
        // TgaHeaderPlausible tests the entry size only for colour-mapped images, so a true-colour
        // or grey file that carries a map is first checked here.
        if (!EntryBitsOk(h.cmEntry)) return Fail(message, Result::Corrupt, "TGA colour map entry size");
        const std::size_t entryBytes = (h.cmEntry + 7u) / 8u;
        const std::size_t bytes = entryBytes * h.cmLength;
        if (r.Left() < bytes) return Fail(message, Result::Corrupt, "truncated TGA colour map");
        // The map is laid out from entry 0 so that a pixel's value indexes it directly. With
        // cmFirst 16 and cmLength 240 it holds 256 entries, the first 16 all zero.
        map.assign(static_cast<std::size_t>(h.cmFirst + h.cmLength) * 4, 0);
        for (std::size_t i = 0; i < h.cmLength; ++i)
            Colour(r.Here() + i * entryBytes, h.cmEntry, map.data() + (h.cmFirst + i) * 4);
        r.Skip(bytes);
    }
    const std::size_t pixelBytes = (h.depth + 7u) / 8u;
    const std::size_t dots = static_cast<std::size_t>(h.width) * h.height;
    // A packet of 1 + pixelBytes bytes gives at most 128 pixels.
    if ((!rle && r.Left() < dots * pixelBytes) || (rle && dots > r.Left() / (1 + pixelBytes) * 128 + 128))
        return Fail(message, Result::Corrupt, "truncated TGA data");
    // By now the size is bounded by the data: 1000 bytes of 24-bit RLE allow 1000 / 4 * 128 + 128
    // = 32128 dots. The extra 128 makes up for the division rounding down.
    std::vector<std::uint8_t> raw(dots * pixelBytes);
    if (!rle) {
        if (r.Left() < raw.size()) return Fail(message, Result::Corrupt, "truncated TGA data");
        std::memcpy(raw.data(), r.Here(), raw.size());
    } else {
        std::size_t n = 0;
        while (n < dots) {
            std::uint8_t packet = 0;
            if (!r.U8(packet)) return Fail(message, Result::Corrupt, "truncated TGA data");
            // The low seven bits hold the count less one: 0x83 repeats one pixel 4 times, 0x02 is
            // followed by 3 separate pixels. Packets may span rows, and a last one that goes past
            // the image is cut to the dots still missing.
            const std::size_t count = std::min<std::size_t>((packet & 0x7F) + 1u, dots - n);
            if (packet & 0x80) {
                if (r.Left() < pixelBytes) return Fail(message, Result::Corrupt, "truncated TGA data");
                for (std::size_t i = 0; i < count; ++i) std::memcpy(raw.data() + (n + i) * pixelBytes, r.Here(), pixelBytes);
                r.Skip(pixelBytes);
            } else {
                if (r.Left() < count * pixelBytes) return Fail(message, Result::Corrupt, "truncated TGA data");
                std::memcpy(raw.data() + n * pixelBytes, r.Here(), count * pixelBytes);
                r.Skip(count * pixelBytes);
            }
            n += count;
        }
    }
    const int alphaBits = h.descriptor & 15;
    const bool rightToLeft = (h.descriptor & 0x10) != 0, topDown = (h.descriptor & 0x20) != 0;
    // An alpha channel that is zero everywhere means "no alpha".
    bool useAlpha = false;
    // Colour-mapped images are left out: their alpha is in the map entries, and alphaBits alone
    // decides below whether it counts.
    if (alphaBits != 0 && (base == 2 || base == 3) && (h.depth == 32 || h.depth == 16)) {
        for (std::size_t i = 0; i < dots && !useAlpha; ++i) {
            const std::uint8_t* p = raw.data() + i * pixelBytes;
            // In 16-bit colour the alpha is the top bit, which little-endian order puts in the
            // second byte.
            useAlpha = base == 3 ? p[1] != 0 : (h.depth == 32 ? p[3] != 0 : (p[1] & 0x80) != 0);
        }
    }
    const std::int32_t w = h.width, ht = h.height;
    AllocLuma(out, w, ht);
    for (std::int32_t sy = 0; sy < ht; ++sy) {
        // sy and sx follow the file's order and index raw; y and x are the place in the picture
        // and index dst. With 4 rows stored bottom-up, stored row 0 lands in row 3.
        const std::int32_t y = topDown ? sy : ht - 1 - sy;
        std::uint8_t* dst = out.luma.data() + static_cast<std::size_t>(y) * w;
        for (std::int32_t sx = 0; sx < w; ++sx) {
            const std::int32_t x = rightToLeft ? w - 1 - sx : sx;
            const std::uint8_t* p = raw.data() + (static_cast<std::size_t>(sy) * w + sx) * pixelBytes;
            std::uint8_t c[4] = {0, 0, 0, 255};
            if (base == 1) {
                const std::size_t index =
                    pixelBytes == 1 ? p[0] : static_cast<std::size_t>(kov::bytes::LoadLe16(p));
                // An index past the map keeps the opaque black set above: index 200 would need 804
                // bytes, and a map of 100 entries has 400.
                if (index * 4 + 4 <= map.size()) std::memcpy(c, map.data() + index * 4, 4);
                if (alphaBits == 0) c[3] = 255;
            } else if (base == 3) {
                c[0] = c[1] = c[2] = p[0];
                c[3] = h.depth == 16 && useAlpha ? p[1] : 255;
            } else {
                Colour(p, h.depth, c);
                if (!useAlpha) c[3] = 255;
            }
            dst[x] = LumaOverWhite(c[0], c[1], c[2], c[3]);
        }
    }
    return Result::Ok;
}

// ---------------------------------------------------------------------------
// WBMP
// ---------------------------------------------------------------------------
namespace wbmpdecode {

// Reads a number in groups of seven bits, highest first; a set top bit says another byte follows,
// so 0x81 0x48 is 1 * 128 + 72 = 200. It fails when the data ends or the fifth byte still asks for
// more, and pos has moved by then.
bool MultiByte(std::span<const std::uint8_t> d, std::size_t& pos, std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 5; ++i) {
        if (pos >= d.size()) return false;
        const std::uint8_t b = d[pos++];
        value = (value << 7) | (b & 0x7F);
        if ((b & 0x80) == 0) return true;
    }
    return false;
}

}  // namespace wbmpdecode

bool WbmpHeader(std::span<const std::uint8_t> d, std::uint32_t* width, std::uint32_t* height, std::size_t* offset) {
    std::size_t pos = 0;
    std::uint32_t type = 0, w = 0, h = 0;
    if (!wbmpdecode::MultiByte(d, pos, type) || type != 0) return false;
    if (pos >= d.size() || d[pos++] != 0) return false;  // fixed header, no extensions
    if (!wbmpdecode::MultiByte(d, pos, w) || !wbmpdecode::MultiByte(d, pos, h)) return false;
    // Limiting both sides first keeps the size computed below from overflowing.
    if (w == 0 || h == 0 || w > static_cast<std::uint32_t>(kMaxSide) || h > static_cast<std::uint32_t>(kMaxSide))
        return false;
    const std::uint64_t bytes = ((w + 7u) / 8u) * static_cast<std::uint64_t>(h);
    // The format has no signature, so the length must match exactly: 200 by 2 dots need 25 * 2 =
    // 50 bytes after the header. The outputs are written only once this holds.
    if (d.size() - pos != bytes) return false;
    *width = w;
    *height = h;
    *offset = pos;
    return true;
}

Result DecodeWbmp(std::span<const std::uint8_t> data, Decoded& out, std::string* message) {
    std::uint32_t w = 0, h = 0;
    std::size_t offset = 0;
    if (!WbmpHeader(data, &w, &h, &offset)) return Fail(message, Result::Corrupt, "corrupt WBMP data");
    Result res = CheckDimensions(w, h, message);
    if (res != Result::Ok) return res;
    AllocMono(out, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h));  // 0 black, 1 white
    const auto stride = static_cast<std::size_t>(out.image.rowBytes);
    const auto tail = static_cast<std::uint8_t>(0xFF00u >> (((w - 1) & 7) + 1));
    // One copy does for all rows because the file packs them without padding; it needs rowBytes to
    // be (w + 7) / 8 as well.
    std::memcpy(out.image.bits.data(), data.data() + offset, stride * h);
    // Clears the bits past the width; for w = 37 the mask is 0xF8, five bits.
    for (std::uint32_t y = 0; y < h; ++y) out.image.bits[y * stride + stride - 1] &= tail;
    return Result::Ok;
}

}  // namespace kov::imaging::detail
