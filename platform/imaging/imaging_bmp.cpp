// BMP files and the device-independent bitmaps inside ICO files: 1, 2, 4, 8,
// 16, 24 and 32 bits per pixel, RLE4 and RLE8, bit fields, both row orders;
// and ICO directories (the largest entry, a DIB or a PNG inside).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/imaging/imaging_internal.h"

namespace kov::imaging::detail {

namespace bmpdecode {

// Values of the header's compression field. Rows stored plainly are accepted at each supported
// depth, RLE only at its own depth of 8 or 4 bits, and the two bit-field kinds only at 16 or 32
// bits. DecodeDibAt turns other values and combinations away before it reads a palette or pixels.
constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6;

// The header fields DecodeDibAt works from, filled by ReadHeader. The sign of the stored height
// moves into topDown, so height itself is not negative. Sizes are 64 bits wide because a stored
// height of -2147483648 has no positive 32-bit counterpart. A 12-byte header leaves compression,
// colorsUsed and the masks at their defaults: plain rows and a full palette.
struct Header {
    std::uint32_t headerSize = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;   // positive: bottom-up
    bool topDown = false;
    std::uint16_t bpp = 0;
    std::uint32_t compression = kRgb;
    std::uint32_t colorsUsed = 0;
    std::uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
    bool hasMasks = false;
};

// Colours in red, green, blue order. Only the first count entries come from the input; DecodeDibAt
// draws an index at or past count as black.
struct Palette {
    std::uint32_t count = 0;
    std::uint8_t rgb[256][3] = {};
};

// One channel of a bit-field pixel, scaled to 0..255.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    // Largest value of the channel once shifted down to bit 0; 0 marks a channel that is absent,
    // for which Get returns 0.
    std::uint32_t max = 0;
    // Finds the channel's lowest bit and its range. For 0x7C00 the loop stops at shift 10 and max
    // becomes 31. The test for zero has to come first, because the loop ends only at a set bit.
    void Set(std::uint32_t m) {
        mask = m;
        shift = 0;
        max = 0;
        if (m == 0) return;
        while (((m >> shift) & 1u) == 0) ++shift;
        max = m >> shift;
    }
    // Scales to 0..255 with rounding: with max 31, a raw 16 gives (16 * 255 + 15) / 31 = 132, and
    // 31 gives 255. The product is formed in 64 bits because a mask may cover up to 32 bits.
    std::uint32_t Get(std::uint32_t pixel) const {
        if (max == 0) return 0;
        const std::uint64_t v = (pixel & mask) >> shift;
        return static_cast<std::uint32_t>((v * 255 + max / 2) / max);
    }
};

// Reads either the 12-byte header with its 16-bit sizes or one of 40 bytes and more, and leaves
// the reader where the palette starts. ReadPalette depends on that position. The values are only
// read here; DecodeDibAt checks size, depth and compression.
Result ReadHeader(Reader& r, Header& h, std::string* message) {
    if (!r.U32le(h.headerSize)) return Fail(message, Result::Corrupt, "truncated bitmap header");
    if (h.headerSize == 12) {
        std::uint16_t w = 0, ht = 0, planes = 0, bpp = 0;
        if (!r.U16le(w) || !r.U16le(ht) || !r.U16le(planes) || !r.U16le(bpp))
            return Fail(message, Result::Corrupt, "truncated bitmap header");
        h.width = w;
        h.height = ht;
        h.bpp = bpp;
        return Result::Ok;
    }
    if (h.headerSize < 40 || h.headerSize > 4096) return Fail(message, Result::Unsupported, "format not supported");
    // headerSize counts from its own first byte, and those four bytes have already been read.
    const std::size_t start = r.Pos() - 4;
    std::int32_t w = 0, ht = 0;
    std::uint16_t planes = 0;
    std::uint32_t sizeImage = 0, xppm = 0, yppm = 0, important = 0;
    if (!r.I32le(w) || !r.I32le(ht) || !r.U16le(planes) || !r.U16le(h.bpp) || !r.U32le(h.compression) ||
        !r.U32le(sizeImage) || !r.U32le(xppm) || !r.U32le(yppm) || !r.U32le(h.colorsUsed) || !r.U32le(important))
        return Fail(message, Result::Corrupt, "truncated bitmap header");
    h.width = w;
    h.topDown = ht < 0;
    // Widened before the negation, since negating the lowest 32-bit value would overflow.
    h.height = ht < 0 ? -static_cast<std::int64_t>(ht) : ht;
    if (h.headerSize >= 52 || h.compression == kBitfields || h.compression == kAlphaBitfields) {
        // Masks inside a longer header, or right after a 40-byte one.
        const int count = (h.headerSize >= 56 || h.compression == kAlphaBitfields) ? 4 : 3;
        for (int i = 0; i < count; ++i)
            if (!r.U32le(h.masks[i])) return Fail(message, Result::Corrupt, "truncated bitmap masks");
        h.hasMasks = true;
    }
    // Passes over the fields of a longer header that are not used here. A 40-byte header must not
    // take this seek: masks that follow it lie outside its stated size, and going back to start +
    // 40 would read them as palette entries.
    if (h.headerSize > 40 && !r.Seek(start + h.headerSize))
        return Fail(message, Result::Corrupt, "truncated bitmap header");
    return Result::Ok;
}

// Reads the colour table right behind the header and leaves the reader after it, which is where
// the pixels begin when no offset is given. The depth must have been checked before, because it is
// used as a shift count. Above 8 bits nothing is read and count stays 0.
Result ReadPalette(Reader& r, const Header& h, Palette& pal, std::string* message) {
    if (h.bpp > 8) return Result::Ok;
    const std::uint32_t full = 1u << h.bpp;
    // A colour count of 0 means a full table, and a larger one is cut to what the depth can
    // address. At 4 bits, 0 gives 16 entries, 10 gives 10 and 200 gives 16.
    pal.count = h.colorsUsed != 0 && h.colorsUsed < full ? h.colorsUsed : full;
    if (h.colorsUsed > 256) return Fail(message, Result::Corrupt, "bitmap palette too large");
    // The 12-byte header goes with three-byte entries; the longer ones add a fourth byte, which is
    // skipped.
    const std::size_t entry = h.headerSize == 12 ? 3 : 4;
    if (r.Left() < entry * pal.count) return Fail(message, Result::Corrupt, "truncated bitmap palette");
    for (std::uint32_t i = 0; i < pal.count; ++i) {
        const std::uint8_t* p = r.Here();
        // Entries are stored blue first, so the order is turned round here.
        pal.rgb[i][0] = p[2];
        pal.rgb[i][1] = p[1];
        pal.rgb[i][2] = p[0];
        r.Skip(entry);
    }
    return Result::Ok;
}

std::uint32_t Rgb(const std::uint8_t* c) {
    return (static_cast<std::uint32_t>(c[0]) << 16) | (static_cast<std::uint32_t>(c[1]) << 8) | c[2];
}

// Indices (one byte per pixel, row order top first) from RLE data.
Result DecodeRle(Reader& r, const Header& h, std::vector<std::uint8_t>& idx, std::string* message) {
    const auto w = static_cast<std::int32_t>(h.width), ht = static_cast<std::int32_t>(h.height);
    // Dots that the data skips, by a delta or an early end of line, keep index 0 and so take the
    // first palette colour.
    idx.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(ht), 0);
    const bool rle4 = h.compression == kRle4;
    std::int32_t x = 0, row = 0;  // row counts from the bottom
    // Row 0 is the bottom row of the picture, so with ht 10 it lands in row 9 of idx. The column
    // advances for each dot, whether or not it was stored.
    auto put = [&](std::uint8_t v) {
        if (x < w && row < ht) idx[static_cast<std::size_t>(ht - 1 - row) * w + x] = v;
        ++x;
    };
    for (;;) {
        std::uint8_t count = 0, value = 0;
        if (!r.U8(count) || !r.U8(value)) return Fail(message, Result::Corrupt, "truncated RLE data");
        if (count != 0) {
            // An RLE4 run alternates the two halves of the value byte, high half first: count 5
            // with value 0x3A gives 3, A, 3, A, 3. An RLE8 run repeats the whole byte.
            for (int i = 0; i < count; ++i)
                put(rle4 ? static_cast<std::uint8_t>((i & 1) ? (value & 0x0F) : (value >> 4)) : value);
            continue;
        }
        // A count of 0 makes the second byte a command: 0, 1 and 2 have fixed meanings, and from 3
        // upwards it is the number of literal dots that follow.
        if (value == 0) {  // end of line
            x = 0;
            ++row;
        } else if (value == 1) {  // end of bitmap
            return Result::Ok;
        } else if (value == 2) {  // delta
            std::uint8_t dx = 0, dy = 0;
            if (!r.U8(dx) || !r.U8(dy)) return Fail(message, Result::Corrupt, "truncated RLE data");
            x += dx;
            row += dy;
        } else {  // absolute run, padded to 16 bits
            // Five 4-bit dots take (5 + 1) / 2 = 3 bytes, and the padding makes the step to the
            // next command 4.
            const std::size_t bytes = rle4 ? (value + 1u) / 2u : value;
            if (r.Left() < bytes) return Fail(message, Result::Corrupt, "truncated RLE data");
            const std::uint8_t* p = r.Here();
            for (int i = 0; i < value; ++i)
                put(rle4 ? static_cast<std::uint8_t>((i & 1) ? (p[i / 2] & 0x0F) : (p[i / 2] >> 4)) : p[i]);
            r.Skip(bytes + (bytes & 1));
        }
        // A row equal to ht is still normal, because the last row may have its own end of line
        // before the end-of-bitmap command.
        if (row > ht) return Result::Ok;  // past the last row: the rest would be lost anyway
    }
}

// Tells whether the icon mask has its bit set at image column x, row y. The mask is stored in the
// same row order as the pixels, hence topDown. Column 10 is tested in byte 1 with 0x80 >> 2 =
// 0x20.
bool MaskTransparent(const std::uint8_t* mask, std::size_t maskStride, std::int32_t height, std::int32_t y,
                     std::int32_t x, bool topDown) {
    if (mask == nullptr) return false;
    const std::int32_t row = topDown ? y : height - 1 - y;
    return (mask[static_cast<std::size_t>(row) * maskStride + (x >> 3)] & (0x80u >> (x & 7))) != 0;
}

// Common path for BMP files and icon entries. data starts at the bitmap header and pixelOffset
// counts from there; SIZE_MAX means that the pixels follow the palette directly. Size and depth
// are checked before anything is computed or allocated from them. Afterwards the image takes one
// of two ways out: 1-bit rows copied with their palette, or a luminance plane.
Result DecodeDibAt(std::span<const std::uint8_t> data, std::size_t pixelOffset, bool icoEntry, Decoded& out,
                   std::string* message) {
    Reader r(data);
    Header h;
    Result res = ReadHeader(r, h, message);
    if (res != Result::Ok) return res;
    // A 32 x 32 icon states a height of 64. Halving has to come before the size check and the row
    // arithmetic, or twice the pixel rows would be expected.
    if (icoEntry) h.height /= 2;  // the XOR image; the AND mask follows
    res = CheckDimensions(h.width, h.height, message);
    if (res != Result::Ok) return res;
    const bool rle = h.compression == kRle8 || h.compression == kRle4;
    const bool known = h.compression == kRgb || h.compression == kBitfields || h.compression == kAlphaBitfields ||
                       (h.compression == kRle8 && h.bpp == 8) || (h.compression == kRle4 && h.bpp == 4);
    const bool bppOk =
        h.bpp == 1 || h.bpp == 2 || h.bpp == 4 || h.bpp == 8 || h.bpp == 16 || h.bpp == 24 || h.bpp == 32;
    if (!known || !bppOk) return Fail(message, Result::Unsupported, "format not supported");
    if ((h.compression == kBitfields || h.compression == kAlphaBitfields) && h.bpp != 16 && h.bpp != 32)
        return Fail(message, Result::Corrupt, "bit fields need 16 or 32 bits per pixel");
    Palette pal;
    res = ReadPalette(r, h, pal, message);
    if (res != Result::Ok) return res;
    if (pixelOffset != SIZE_MAX && !r.Seek(pixelOffset))
        return Fail(message, Result::Corrupt, "bitmap data offset outside the file");

    const auto w = static_cast<std::int32_t>(h.width), ht = static_cast<std::int32_t>(h.height);
    // Rows are padded to 32 bits: 10 dots of 24 bits are 240 bits, (240 + 31) / 32 = 8 words, so
    // 32 bytes of which 30 hold dots.
    const std::size_t stride = ((static_cast<std::size_t>(w) * h.bpp + 31) / 32) * 4;
    std::vector<std::uint8_t> indices;  // RLE images, top row first
    const std::uint8_t* bits = nullptr;
    if (rle) {
        res = DecodeRle(r, h, indices, message);
        if (res != Result::Ok) return res;
    } else {
        // One check for the whole pixel block, so that the row loops below can read through rowOf
        // without checks of their own.
        if (r.Left() < stride * static_cast<std::size_t>(ht))
            return Fail(message, Result::Corrupt, "truncated bitmap data");
        bits = r.Here();
        r.Skip(stride * static_cast<std::size_t>(ht));
    }
    const std::uint8_t* mask = nullptr;
    // The mask has one bit per dot whatever the depth of the image, and its rows are padded to 32
    // bits too: 48 dots take 8 bytes.
    const std::size_t maskStride = ((static_cast<std::size_t>(w) + 31) / 32) * 4;
    // 32-bit icons carry their transparency in the alpha channel; their mask
    // may be left out.
    if (icoEntry && !(h.bpp == 32 && r.Left() == 0)) {
        if (r.Left() < maskStride * static_cast<std::size_t>(ht))
            return Fail(message, Result::Corrupt, "truncated icon mask");
        mask = r.Here();
        // Dropping a mask without a set bit lets a 1-bit icon still take the path that keeps its
        // bits and palette.
        if (std::all_of(mask, mask + maskStride * static_cast<std::size_t>(ht), [](std::uint8_t b) { return b == 0; }))
            mask = nullptr;  // opaque
    }
    // Stored row of image row y.
    auto rowOf = [&](std::int32_t y) -> const std::uint8_t* {
        // bits stays null for RLE images, so rowOf may only be used when rle is false.
        return bits + static_cast<std::size_t>(h.topDown ? y : ht - 1 - y) * stride;
    };

    // A masked icon cannot go this way: its transparent dots must turn white, and its two-colour
    // palette need not contain white.
    if (h.bpp == 1 && !rle && mask == nullptr) {
        AllocMono(out, w, ht);
        out.image.palette[0] = pal.count > 0 ? Rgb(pal.rgb[0]) : 0x000000;
        out.image.palette[1] = pal.count > 1 ? Rgb(pal.rgb[1]) : 0x000000;
        const std::size_t used = static_cast<std::size_t>(out.image.rowBytes);
        // Keeps the 1 to 8 used bits of a row's last byte. For width 10, 0xFF00 >> 2 ends in 0xC0,
        // which keeps two bits; for width 8 it is 0xFF. File padding may hold anything, while
        // MonoImage requires zeros there.
        const auto tail = static_cast<std::uint8_t>(0xFF00u >> (((w - 1) & 7) + 1));
        for (std::int32_t y = 0; y < ht; ++y) {
            std::uint8_t* dst = out.image.bits.data() + static_cast<std::size_t>(y) * used;
            std::memcpy(dst, rowOf(y), used);
            dst[used - 1] &= tail;
        }
        return Result::Ok;
    }

    AllocLuma(out, w, ht);
    Channel ch[4];
    if (h.bpp == 16) {
        ch[0].Set(h.hasMasks ? h.masks[0] : 0x7C00);
        ch[1].Set(h.hasMasks ? h.masks[1] : 0x03E0);
        ch[2].Set(h.hasMasks ? h.masks[2] : 0x001F);
        ch[3].Set(h.hasMasks ? h.masks[3] : 0);
    } else if (h.bpp == 32) {
        ch[0].Set(h.hasMasks ? h.masks[0] : 0xFF0000);
        ch[1].Set(h.hasMasks ? h.masks[1] : 0x00FF00);
        ch[2].Set(h.hasMasks ? h.masks[2] : 0x0000FF);
        // An icon's 32-bit pixels carry alpha in the top byte.
        ch[3].Set(h.hasMasks ? h.masks[3] : (icoEntry ? 0xFF000000u : 0));
    }
    bool useAlpha = false;
    if ((h.bpp == 16 || h.bpp == 32) && ch[3].mask != 0) {
        // An alpha channel that is zero everywhere means "no alpha".
        const std::size_t bytesPerPixel = h.bpp / 8;
        // Stops at the first pixel with alpha. Without this scan, an image whose alpha bits were
        // left at zero would be composited to plain white.
        for (std::int32_t y = 0; y < ht && !useAlpha; ++y) {
            const std::uint8_t* row = rowOf(y);
            for (std::int32_t x = 0; x < w; ++x) {
                const std::uint8_t* p = row + static_cast<std::size_t>(x) * bytesPerPixel;
                const std::uint32_t v =
                    bytesPerPixel == 2 ? kov::bytes::LoadLe16(p) : kov::bytes::LoadLe32(p);
                if ((v & ch[3].mask) != 0) {
                    useAlpha = true;
                    break;
                }
            }
        }
    }
    std::uint8_t palLuma[256];
    // Computing luminance once per palette entry leaves the row loops a table lookup. The table
    // has 256 entries, so a byte from RLE data stays inside it even when the palette is shorter.
    for (std::uint32_t i = 0; i < 256; ++i)
        palLuma[i] = i < pal.count ? Luma(pal.rgb[i][0], pal.rgb[i][1], pal.rgb[i][2]) : 0;
    for (std::int32_t y = 0; y < ht; ++y) {
        std::uint8_t* dst = out.luma.data() + static_cast<std::size_t>(y) * w;
        if (rle) {
            const std::uint8_t* src = indices.data() + static_cast<std::size_t>(y) * w;
            for (std::int32_t x = 0; x < w; ++x) dst[x] = palLuma[src[x]];
        } else {
            const std::uint8_t* row = rowOf(y);
            switch (h.bpp) {
                case 1:
                case 2:
                case 4:
                case 8: {
                    const int per = 8 / h.bpp;
                    const std::uint32_t m = (1u << h.bpp) - 1;
                    for (std::int32_t x = 0; x < w; ++x) {
                        const std::uint8_t b = row[x / per];
                        // The leftmost dot sits in the highest bits. At 2 bits, dot 5 is in byte 1
                        // with shift 8 - 2 * (1 + 1) = 4.
                        const int shift = 8 - h.bpp * (x % per + 1);
                        dst[x] = palLuma[(b >> shift) & m];
                    }
                    break;
                }
                case 24:
                    for (std::int32_t x = 0; x < w; ++x) {
                        const std::uint8_t* p = row + 3 * static_cast<std::size_t>(x);
                        dst[x] = Luma(p[2], p[1], p[0]);
                    }
                    break;
                default: {
                    const std::size_t bytesPerPixel = h.bpp / 8;
                    for (std::int32_t x = 0; x < w; ++x) {
                        const std::uint8_t* p = row + static_cast<std::size_t>(x) * bytesPerPixel;
                        const std::uint32_t v =
                            bytesPerPixel == 2 ? kov::bytes::LoadLe16(p) : kov::bytes::LoadLe32(p);
                        // When the alpha channel is absent or unused, 255 is passed, which makes
                        // the pixel opaque.
                        dst[x] = LumaOverWhite(ch[0].Get(v), ch[1].Get(v), ch[2].Get(v), useAlpha ? ch[3].Get(v) : 255);
                    }
                    break;
                }
            }
        }
        // The mask counts only where no alpha is in use; with alpha, the transparency is already
        // blended in above.
        if (mask != nullptr && !useAlpha) {
            for (std::int32_t x = 0; x < w; ++x)
                if (MaskTransparent(mask, maskStride, ht, y, x, h.topDown)) dst[x] = 255;
        }
    }
    return Result::Ok;
}

}  // namespace bmpdecode

Result DecodeDib(std::span<const std::uint8_t> data, bool icoEntry, Decoded& out, std::string* message) {
    return bmpdecode::DecodeDibAt(data, SIZE_MAX, icoEntry, out, message);
}

Result DecodeBmp(std::span<const std::uint8_t> data, Decoded& out, std::string* message) {
    Reader r(data);
    std::uint16_t magic = 0;
    std::uint32_t fileSize = 0, reserved = 0, offBits = 0;
    if (!r.U16le(magic) || !r.U32le(fileSize) || !r.U32le(reserved) || !r.U32le(offBits))
        return Fail(message, Result::Corrupt, "truncated bitmap file header");
    // The smallest possible offset is the 14-byte file header plus a 12-byte bitmap header. This
    // also keeps the subtraction of 14 below from wrapping.
    if (offBits < 14 + 12 || offBits > data.size()) return Fail(message, Result::Corrupt, "bitmap data offset outside the file");
    // The file counts the offset from its own start, DecodeDibAt from the bitmap header, hence 14
    // less.
    return bmpdecode::DecodeDibAt(data.subspan(14), offBits - 14, false, out, message);
}

// Picks one directory entry and decodes only that. The choice rests on the sizes and depths stated
// in the directory; the image's own header decides what is then decoded.
Result DecodeIco(std::span<const std::uint8_t> data, Decoded& out, std::string* message) {
    Reader r(data);
    std::uint16_t reserved = 0, type = 0, count = 0;
    if (!r.U16le(reserved) || !r.U16le(type) || !r.U16le(count) || count == 0)
        return Fail(message, Result::Corrupt, "truncated icon directory");
    // The largest entry (by dots, then by colour depth).
    std::uint64_t bestDots = 0;
    std::uint16_t bestBpp = 0;
    std::uint32_t bestOffset = 0, bestSize = 0;
    bool found = false;
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint8_t w = 0, h = 0, colours = 0, res = 0;
        std::uint16_t planes = 0, bpp = 0;
        std::uint32_t size = 0, offset = 0;
        if (!r.U8(w) || !r.U8(h) || !r.U8(colours) || !r.U8(res) || !r.U16le(planes) || !r.U16le(bpp) ||
            !r.U32le(size) || !r.U32le(offset))
            return Fail(message, Result::Corrupt, "truncated icon directory");
        // A side of 0 stands for 256, which does not fit in the byte.
        const std::uint64_t dots = static_cast<std::uint64_t>(w == 0 ? 256 : w) * (h == 0 ? 256 : h);
        // A 32 x 32 entry of 4 bits beats a 16 x 16 one of 32 bits and loses to a later 32 x 32
        // one of 8 bits. On a full tie the earlier entry stays.
        if (!found || dots > bestDots || (dots == bestDots && bpp > bestBpp)) {
            found = true;
            bestDots = dots;
            bestBpp = bpp;
            bestOffset = offset;
            bestSize = size;
        }
    }
    // The largest entry cut off by the file's end is a truncated file.
    if (!found || bestOffset >= data.size() || bestSize == 0 || bestSize > data.size() - bestOffset)
        return Fail(message, Result::Corrupt, "icon entry outside the file");
    const auto entry = data.subspan(bestOffset, bestSize);
    static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // A PNG entry is a complete PNG file, with no halved height or separate mask, so it goes to
    // the PNG decoder as it is.
    if (entry.size() >= sizeof kPng && std::memcmp(entry.data(), kPng, sizeof kPng) == 0)
        return DecodePng(entry, out, message);
    return DecodeDib(entry, true, out, message);
}

}  // namespace kov::imaging::detail
