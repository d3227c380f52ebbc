// PNG through libpng's simplified reader: every colour type and bit depth,
// interlaced images and transparency. 1-bit grey and 1-bit palette images
// without transparency keep their bits and palette.
#include <png.h>

#include <cstring>
#include <memory>

#include "platform/imaging/imaging_internal.h"

namespace kov::imaging::detail {

namespace pngdecode {

std::uint32_t Be32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// libpng's simplified reader does not report the file's bit depth, which DecodePng needs to choose
// its 1-bit path, so these fields are read by hand.
struct Ihdr {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t depth = 0;
    std::uint8_t colorType = 0;
    bool transparency = false;  // a tRNS chunk before the image data
};

// The 33 bytes are the 8-byte signature and the IHDR chunk: length, type, 13 bytes of data and
// checksum. Signature and checksum are not tested here; that is left to libpng.
bool ReadIhdr(std::span<const std::uint8_t> d, Ihdr& h) {
    if (d.size() < 33 || Be32(d.data() + 8) != 13 || std::memcmp(d.data() + 12, "IHDR", 4) != 0) return false;
    h.width = Be32(d.data() + 16);
    h.height = Be32(d.data() + 20);
    h.depth = d[24];
    h.colorType = d[25];
    // The chunks before the first IDAT, walked within the data.
    std::size_t pos = 8;
    // 12 bytes are the length, type and checksum of an empty chunk. The first step passes IHDR
    // itself, from 8 to 33.
    while (d.size() - pos >= 12) {
        const std::uint32_t len = Be32(d.data() + pos);
        const std::uint8_t* type = d.data() + pos + 4;
        if (std::memcmp(type, "IDAT", 4) == 0) break;
        if (std::memcmp(type, "tRNS", 4) == 0) h.transparency = true;
        // Tested before moving on, so pos stays within the data and the subtraction in the loop
        // condition cannot wrap. A chunk cut short ends the walk without an error here.
        if (len > d.size() - pos - 12) break;
        pos += 12 + static_cast<std::size_t>(len);
    }
    return true;
}

// Releases what libpng holds behind the image, not the struct itself, which lives on DecodePng's
// stack.
struct ImageFree {
    void operator()(png_image* image) const { png_image_free(image); }
};

}  // namespace pngdecode

Result DecodePng(std::span<const std::uint8_t> data, Decoded& out, std::string* message) {
    using namespace pngdecode;
    Ihdr ihdr;
    if (!ReadIhdr(data, ihdr)) return Fail(message, Result::Corrupt, "PNG without header");
    Result res = CheckDimensions(ihdr.width, ihdr.height, message);
    if (res != Result::Ok) return res;

    png_image image;
    // libpng expects the struct cleared and its version set before the first call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
        // The message lies inside image, so it is passed on before the release. The guard does not
        // exist yet, hence the release by hand.
        Fail(message, Result::Corrupt, image.message);
        png_image_free(&image);
        return Result::Corrupt;
    }
    std::unique_ptr<png_image, ImageFree> guard(&image);
    const auto w = static_cast<std::int32_t>(image.width), h = static_cast<std::int32_t>(image.height);
    const std::size_t dots = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    auto finished = [&](void* buffer, void* colormap) {
        // A stride of 0 means rows without padding. The caller must set image.format first and
        // size the buffer to match. No background is given, as the formats chosen below keep any
        // alpha the file has.
        if (png_image_finish_read(&image, nullptr, buffer, 0, colormap)) return true;
        Fail(message, Result::Corrupt, image.message);
        return false;
    };
    const bool oneBit = ihdr.depth == 1 && (ihdr.colorType == 0 || ihdr.colorType == 3) && !ihdr.transparency;

    if (oneBit) {
        std::vector<std::uint8_t> values(dots);
        std::uint8_t colormap[256 * 3] = {};
        const bool palette = ihdr.colorType == 3;
        image.format = palette ? PNG_FORMAT_RGB_COLORMAP : PNG_FORMAT_GRAY;
        if (!finished(values.data(), palette ? colormap : nullptr)) return Result::Corrupt;
        AllocMono(out, w, h);
        if (palette) {
            for (int i = 0; i < 2; ++i) {
                const std::uint8_t* c = colormap + 3 * i;
                // A palette with a single entry leaves the colour of a set bit black.
                out.image.palette[i] = i < static_cast<int>(image.colormap_entries)
                                           ? (static_cast<std::uint32_t>(c[0]) << 16) | (c[1] << 8) | c[2]
                                           : 0x000000;
            }
        }
        const auto stride = static_cast<std::size_t>(out.image.rowBytes);
        for (std::int32_t y = 0; y < h; ++y) {
            const std::uint8_t* src = values.data() + static_cast<std::size_t>(y) * w;
            std::uint8_t* dst = out.image.bits.data() + static_cast<std::size_t>(y) * stride;
            for (std::int32_t x = 0; x < w; ++x) {
                // Palette values are indexes, while libpng widens 1-bit grey to 0 or 255, so 128
                // parts the two.
                const bool one = palette ? (src[x] & 1) != 0 : src[x] >= 128;
                // Bits are only set, never cleared, so this counts on AllocMono giving zeroed
                // rows. x = 10 sets 0x20 in byte 1.
                if (one) dst[x >> 3] = static_cast<std::uint8_t>(dst[x >> 3] | (0x80u >> (x & 7)));
            }
        }
        return Result::Ok;
    }

    // These flags describe the file only until image.format is overwritten below, so they are read
    // first. The alpha flag is also set for a tRNS chunk.
    const bool colour = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
    const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    if (!colour && !alpha) {
        // Grey without transparency is its own luminance (8 bits whatever
        // the file's depth).
        image.format = PNG_FORMAT_GRAY;
        AllocLuma(out, w, h);
        if (!finished(out.luma.data(), nullptr)) return Result::Corrupt;
        return Result::Ok;
    }
    image.format = colour ? (alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB) : PNG_FORMAT_GA;
    // The count follows the format just chosen: 3 for RGB, 4 for RGBA, 2 for grey with alpha.
    const std::size_t channels = PNG_IMAGE_PIXEL_CHANNELS(image.format);
    std::vector<std::uint8_t> pixels(dots * channels);
    if (!finished(pixels.data(), nullptr)) return Result::Corrupt;
    AllocLuma(out, w, h);
    const std::uint8_t* p = pixels.data();
    std::uint8_t* dst = out.luma.data();
    if (channels == 3) {
        for (std::size_t i = 0; i < dots; ++i, p += 3) dst[i] = Luma(p[0], p[1], p[2]);
    } else if (channels == 4) {
        for (std::size_t i = 0; i < dots; ++i, p += 4) dst[i] = LumaOverWhite(p[0], p[1], p[2], p[3]);
    } else {
        for (std::size_t i = 0; i < dots; ++i, p += 2) dst[i] = LumaOverWhite(p[0], p[0], p[0], p[1]);
    }
    return Result::Ok;
}

}  // namespace kov::imaging::detail
