// What the decoders share: a bounded byte reader, size checks and the two
// forms a decoder hands back (a 1-bit image that keeps its palette, or a
// luminance plane already composited over white that is dithered).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/bytes/bytes.h"
#include "platform/imaging/imaging.h"

namespace kov::imaging::detail {

// A decoder's answer.
struct Decoded {
    bool mono = false;          // true: `image` holds the bits and palette
    MonoImage image;            // mono images
    std::int32_t width = 0;     // luminance images
    std::int32_t height = 0;
    std::vector<std::uint8_t> luma;  // width x height, 0 black .. 255 white
};

// Sets the message and returns the result.
Result Fail(std::string* message, Result result, const char* text);

// Checks a size before anything is allocated for it.
Result CheckDimensions(std::int64_t width, std::int64_t height, std::string* message);
// "image too large: <w> dots wide and <h> rows high, more than the 32767
// rows an image may have" (or the dots a row, or the dots in all).
std::string TooLargeText(std::int64_t width, std::int64_t height);

// Allocates a luminance plane of width x height (checked before).
void AllocLuma(Decoded& out, std::int32_t width, std::int32_t height, std::uint8_t fill = 255);
// Allocates a 1-bit image; palette {black, white} unless changed.
void AllocMono(Decoded& out, std::int32_t width, std::int32_t height);

// BT.601 luminance of 8-bit sRGB values, exact for pure black and white.
inline std::uint8_t Luma(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return static_cast<std::uint8_t>((19595u * r + 38470u * g + 7471u * b + 32768u) >> 16);
}
// Luminance with alpha composited over white.
inline std::uint8_t LumaOverWhite(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
    const std::uint32_t y = Luma(r, g, b);
    if (a == 255) return static_cast<std::uint8_t>(y);
    return static_cast<std::uint8_t>((y * a + 255u * (255u - a) + 127u) / 255u);
}

// Bounded little- and big-endian reads; every read past the end fails.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
    std::size_t Size() const { return data_.size(); }
    std::size_t Pos() const { return pos_; }
    std::size_t Left() const { return pos_ <= data_.size() ? data_.size() - pos_ : 0; }
    bool Seek(std::size_t pos) {
        if (pos > data_.size()) return false;
        pos_ = pos;
        return true;
    }
    bool Skip(std::size_t n) { return n <= Left() && Seek(pos_ + n); }
    bool U8(std::uint8_t& v) {
        if (Left() < 1) return false;
        v = data_[pos_++];
        return true;
    }
    bool U16le(std::uint16_t& v) {
        if (!kov::bytes::LoadLe16At(data_, pos_, &v)) return false;
        pos_ += 2;
        return true;
    }
    bool U32le(std::uint32_t& v) {
        if (!kov::bytes::LoadLe32At(data_, pos_, &v)) return false;
        pos_ += 4;
        return true;
    }
    bool I32le(std::int32_t& v) {
        std::uint32_t u = 0;
        if (!U32le(u)) return false;
        v = static_cast<std::int32_t>(u);
        return true;
    }
    const std::uint8_t* Here() const { return data_.data() + pos_; }
    std::span<const std::uint8_t> Rest() const { return data_.subspan(pos_); }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// Decoders. Each checks its input and fails with a result and a message.
Result DecodeBmp(std::span<const std::uint8_t> data, Decoded& out, std::string* message);
// A device-independent bitmap without file header. For an ICO entry the
// header's height counts the XOR image and the AND mask that follows it.
Result DecodeDib(std::span<const std::uint8_t> data, bool icoEntry, Decoded& out, std::string* message);
Result DecodeIco(std::span<const std::uint8_t> data, Decoded& out, std::string* message);
Result DecodePng(std::span<const std::uint8_t> data, Decoded& out, std::string* message);
Result DecodeJpeg(std::span<const std::uint8_t> data, Decoded& out, std::string* message);
Result DecodeGif(std::span<const std::uint8_t> data, Decoded& out, std::string* message);
Result DecodePcx(std::span<const std::uint8_t> data, Decoded& out, std::string* message);
Result DecodeTga(std::span<const std::uint8_t> data, Decoded& out, std::string* message);
Result DecodeWbmp(std::span<const std::uint8_t> data, Decoded& out, std::string* message);

// WBMP header: type 0, fixed header 0, width and height as multi-byte
// integers. False when the data is no WBMP of exactly the right size.
bool WbmpHeader(std::span<const std::uint8_t> data, std::uint32_t* width, std::uint32_t* height,
                std::size_t* offset);
// A plausible TGA header.
bool TgaHeaderPlausible(std::span<const std::uint8_t> data);

// Floyd-Steinberg at threshold 128 into a 1-bit image {black, white}.
void Dither(const Decoded& luma, MonoImage& out);

}  // namespace kov::imaging::detail
