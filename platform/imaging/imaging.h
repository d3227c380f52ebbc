// Reading image files into 1-bit images, and writing 1-bit BMP files.
//
// Formats: BMP (1-32 bit, RLE4/RLE8, bottom-up and top-down), GIF (first
// frame), ICO (largest entry, BMP or PNG inside), JPEG (grey, RGB, CMYK),
// PCX (1, 8 and 24 bit), PNG (every colour type, 16-bit, interlaced,
// transparency), TGA (raw and RLE, both origins) and WBMP (type 0). The format
// comes from the content's signature; the caller's type is only a hint.
//
// Images that are not 1 bit per pixel are dithered: BT.601 luminance, alpha
// over white, Floyd-Steinberg at threshold 128, palette black (value 0) then
// white (value 1), so pure black and pure white map exactly. 1-bit images
// keep their bits and their palette.
//
// Every failure is a result with a message; a truncated file or a header that
// lies fails the load without reading past the input. Images may be at most
// 32767 dots a side and 32 million dots in all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kov::imaging {

enum class Result {
    Ok = 0,
    NotFound,      // the file does not exist or cannot be opened
    NotAFile,      // a directory or other non-regular file
    ReadError,
    Unsupported,   // format not recognised or not supported (WMF, SKA)
    Corrupt,       // truncated data or a header that does not agree with it
    TooLarge,      // beyond the size limits
    NoMemory,
    WriteError,
};

// The text of a result ("format not supported", ...).
const char* ResultText(Result result);

// Hints of the caller (UnifiedPOS bitmap types); the content decides.
constexpr int kTypeUnknown = 0;
constexpr int kTypeBmp = 1;
constexpr int kTypeJpeg = 2;
constexpr int kTypeGif = 3;

constexpr std::int32_t kMaxSide = 32767;
constexpr std::int64_t kMaxPixels = 32'000'000;

// A 1-bit image: rows top first, rowBytes apart; column c of a row is bit
// 0x80 >> (c & 7) of byte c >> 3; padding bits are 0. palette[v] is the colour
// (0xRRGGBB) of pixel value v.
struct MonoImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t rowBytes = 0;
    std::uint32_t palette[2] = {0x000000, 0xFFFFFF};
    std::vector<std::uint8_t> bits;
};

enum class Format { Unknown, Bmp, Gif, Ico, Jpeg, Pcx, Png, Tga, Wbmp, Wmf, Ska };
// The format the content shows: its signature, or for TGA and WBMP (which
// have none) their headers. The caller's type hint is not used.
Format DetectFormat(std::span<const std::uint8_t> data, int typeHint);

// Decodes an image file held in memory into a 1-bit image.
Result DecodeMono(std::span<const std::uint8_t> data, int typeHint, MonoImage& out, std::string* message);
// Reads a regular file (UTF-8 path, used unchanged) and decodes it.
Result LoadMonoFile(const char* path, MonoImage& out, std::string* message);
// Writes a 1-bit BMP: bits rows top first, bytesPerRow apart, a set bit
// written black. Saved through a temporary file and a rename.
Result SaveMonoBmp(const char* path, const std::uint8_t* bits, std::int32_t width, std::int32_t height,
                   std::int32_t bytesPerRow);

}  // namespace kov::imaging
