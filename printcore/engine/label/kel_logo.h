// Logos: monochrome bitmaps in the engine's logo format, made from image files
// (or image files held in memory) through the imaging layer, and the 1-bit
// BMP writer of the label's bitmap dump. This is the icon library of the
// version report ("keliconlib").
//
// Logo format: width and height in dots (16-bit big-endian each), then the
// rows, first row first; each row is padded to whole 16-bit words
// (row bytes = ((width + 15) / 16) * 2); the most significant bit of a byte is
// its leftmost dot; a set bit is a printed (dark) dot; padding bits are 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quarn/qn_filepath.h"
#include "quarn/qn_string.h"

namespace kov::imaging {
struct MonoImage;
}

class CKelLogo {
public:
    CKelLogo() = default;
    CKelLogo(const CKelLogo&) = delete;
    CKelLogo& operator=(const CKelLogo&) = delete;
    virtual ~CKelLogo() = default;

    // Converts an image file; false (logo left empty) when the path is empty,
    // names a directory, or the file cannot be read or converted.
    virtual bool LoadFile(const CQnFilePath& path);
    // The same for an image file held in memory; imageType is a hint only
    // (0 none, 1 BMP, 2 JPEG, 3 GIF): the content decides the format.
    virtual bool LoadMemory(const std::uint8_t* bytes, std::size_t size, std::int32_t imageType);
    // data size + 4; with a buffer writes the logo format.
    virtual std::uint32_t Serialize(std::uint8_t* out) const;
    // false when bytes is null or length < 4; size = the length the header
    // asks for; true when length equals it.
    virtual bool CheckBuffer(const std::uint8_t* bytes, std::size_t length, std::uint32_t* size) const;
    // Takes the rows of a 1-bit image (top row first), each byte inverted
    // when invert is true. False for null.
    virtual bool FromImage(const kov::imaging::MonoImage* image, bool invert);

    // Why the last load gave no logo (the imaging layer's text, such as
    // "image too large: ..."); empty after a load that gave one.
    const std::string& Failure() const { return failure_; }

    std::int32_t GetWidth() const { return width_; }
    std::int32_t GetHeight() const { return height_; }
    std::int32_t GetRowBytes() const { return rowBytes_; }
    std::uint32_t GetDataSize() const { return dataSize_; }

private:
    bool FromDecoded(const kov::imaging::MonoImage& image);
    void Clear();

    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    std::int32_t rowBytes_ = 0;
    std::uint32_t dataSize_ = 0;
    std::vector<std::uint8_t> rows_;
    std::string failure_;
};

// Byte count of the file's logo (4 for a file that could not be converted:
// width 0, height 0, no rows); with a buffer also writes it. Callers ask
// first without a buffer, then with one of that size.
std::uint32_t LogoFileToBuffer(const CQnFilePath& path, std::uint8_t* out);
std::uint32_t LogoMemoryToBuffer(const std::uint8_t* bytes, std::size_t size, std::int32_t imageType,
                                 std::uint8_t* out);
// Writes width x height dots (rows top first, set bit = dark dot) as a 1-bit
// BMP file in which dark dots are black. The path is UTF-8, used unchanged.
bool SaveMonoBitmap(const CQnString& path, const std::uint8_t* bits, std::int32_t width, std::int32_t height,
                    std::int32_t bytesPerRow);
const char* KelIconLibVersion();  // "01.0004"

// Row bytes of a logo of the given width.
constexpr std::int32_t KelLogoRowBytes(std::int32_t width) { return ((width + 15) / 16) * 2; }
