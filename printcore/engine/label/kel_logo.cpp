// Logos from image files through the imaging layer, and the 1-bit BMP writer.
#include "printcore/engine/label/kel_logo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/imaging/imaging.h"

namespace kellogo {

// Compared with the low 24 bits of a palette entry; FromDecoded masks the top byte off first, so
// its content does not matter.
constexpr std::uint32_t kWhite = 0xFFFFFF;

// The imaging layer's message goes to standard output, as the icon
// library has always reported failed conversions.
void ReportFailure(const std::string& message) {
    if (message.empty()) return;
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The mask of the dots of a row's last byte that lie inside the width.
std::uint8_t TailMask(std::int32_t width) {
    // used is 1 to 8, never 0, so a width that fills its last byte keeps all of it. Width 10: used
    // = 2, 0xFF00 >> 2 = 0x3FC0, low byte 0xC0. Width 8: used = 8, mask 0xFF.
    const int used = ((width - 1) & 7) + 1;
    return static_cast<std::uint8_t>(0xFF00u >> used);
}

}  // namespace kellogo

// Leaves failure_ alone; the two loaders reset it themselves. Running this before the input checks
// is what makes a failed load end as a 0 x 0 logo instead of the previous one.
void CKelLogo::Clear() {
    width_ = height_ = rowBytes_ = 0;
    dataSize_ = 0;
    rows_.clear();
}

bool CKelLogo::LoadFile(const CQnFilePath& path) {
    Clear();
    failure_.clear();
    const CQnString full = path.GetFullPath();
    if (full.IsEmpty() || path.IsDirectory()) {
        failure_ = "no image file";
        return false;
    }
    kov::imaging::MonoImage image;
    std::string message;
    // The same text goes to standard output and into failure_, so Failure() repeats what was
    // printed.
    if (kov::imaging::LoadMonoFile(full.GetText(), image, &message) != kov::imaging::Result::Ok) {
        kellogo::ReportFailure(message);
        failure_ = message;
        return false;
    }
    return FromDecoded(image);
}

bool CKelLogo::LoadMemory(const std::uint8_t* bytes, std::size_t size, std::int32_t imageType) {
    Clear();
    failure_.clear();
    if (bytes == nullptr || size == 0) {
        failure_ = "no image data";
        return false;
    }
    kov::imaging::MonoImage image;
    std::string message;
    if (kov::imaging::DecodeMono(std::span<const std::uint8_t>(bytes, size), imageType, image, &message) !=
        kov::imaging::Result::Ok) {
        kellogo::ReportFailure(message);
        failure_ = message;
        return false;
    }
    return FromDecoded(image);
}

// Shared end of both loaders: checks the sides against the imaging limit before FromImage
// multiplies them, and picks the polarity from palette entry 0.
bool CKelLogo::FromDecoded(const kov::imaging::MonoImage& image) {
    // An image without dots is a failed conversion.
    if (image.width <= 0 || image.height <= 0 || image.width > kov::imaging::kMaxSide ||
        image.height > kov::imaging::kMaxSide) {
        failure_ = "the image gave no dots";
        return false;
    }
    // Pixel value 0 is normally black: then set bits become the dark dots.
    const bool invert = (image.palette[0] & 0xFFFFFF) != kellogo::kWhite;
    // With palette[0] = 0x000000 invert is true and a 0 pixel becomes a set, printed bit; with
    // 0xFFFFFF the 1 pixels are already the dark ones and the bits are copied as they are.
    return FromImage(&image, invert);
}

// Null leaves the present logo as it was; the later refusals come after Clear() and leave it
// empty.
bool CKelLogo::FromImage(const kov::imaging::MonoImage* image, bool invert) {
    if (image == nullptr) return false;
    Clear();
    if (image->width <= 0 || image->height <= 0 || image->rowBytes <= 0) return false;
    const std::size_t needed = static_cast<std::size_t>(image->rowBytes) * static_cast<std::size_t>(image->height);
    // The bits must cover every source row, since the copy loop reads rows by offset without
    // further checks.
    if (image->bits.size() < needed) return false;
    width_ = image->width;
    height_ = image->height;
    rowBytes_ = KelLogoRowBytes(width_);
    // Example: 100 x 50 dots give 14 row bytes and 700 data bytes.
    dataSize_ = static_cast<std::uint32_t>(height_) * static_cast<std::uint32_t>(rowBytes_);
    rows_.assign(dataSize_, 0);
    // Source rows may be padded differently, so only the shorter of the two row lengths is copied;
    // bytes not reached stay 0 from assign().
    const std::size_t copy = static_cast<std::size_t>(std::min(rowBytes_, image->rowBytes));
    // Bytes that hold dots, which can be one less than the row bytes: width 17 uses 3 of 4. The
    // fourth may have received flipped source padding, so the loop's last step zeroes it.
    const std::int32_t usedBytes = (width_ + 7) / 8;
    const std::uint8_t tail = kellogo::TailMask(width_);
    const std::uint8_t flip = invert ? 0xFF : 0x00;
    for (std::int32_t y = 0; y < height_; ++y) {
        const std::uint8_t* src = image->bits.data() + static_cast<std::size_t>(y) * image->rowBytes;
        std::uint8_t* dst = rows_.data() + static_cast<std::size_t>(y) * rowBytes_;
        for (std::size_t i = 0; i < copy; ++i) dst[i] = static_cast<std::uint8_t>(src[i] ^ flip);
        // Padding bits stay 0 whichever way the bits were turned.
        dst[usedBytes - 1] &= tail;
        for (std::int32_t i = usedBytes; i < rowBytes_; ++i) dst[i] = 0;
    }
    return true;
}

// A null out only asks for the size; otherwise out must hold that many bytes, as nothing here can
// check it. An empty logo gives 4 zero bytes.
std::uint32_t CKelLogo::Serialize(std::uint8_t* out) const {
    const std::uint32_t total = dataSize_ + 4;
    if (out == nullptr) return total;
    out[0] = static_cast<std::uint8_t>((width_ >> 8) & 0xFF);
    out[1] = static_cast<std::uint8_t>(width_ & 0xFF);
    out[2] = static_cast<std::uint8_t>((height_ >> 8) & 0xFF);
    out[3] = static_cast<std::uint8_t>(height_ & 0xFF);
    if (dataSize_ != 0) std::memcpy(out + 4, rows_.data(), dataSize_);
    return total;
}

// Looks at the header and the length only, not at the dots. size is also filled when the length
// does not match, but not on the early return. Width 10, height 3: (25 >> 3) & ~1 = 2 row bytes, 2
// * 3 + 4 = 10.
bool CKelLogo::CheckBuffer(const std::uint8_t* bytes, std::size_t length, std::uint32_t* size) const {
    if (bytes == nullptr || length < 4) return false;
    const std::uint32_t width = (static_cast<std::uint32_t>(bytes[0]) << 8) | bytes[1];
    const std::uint32_t height = (static_cast<std::uint32_t>(bytes[2]) << 8) | bytes[3];
    const std::uint32_t needed = (((width + 15) >> 3) & ~1u) * height + 4;
    if (size != nullptr) *size = needed;
    return length == needed;
}

// The load result can be ignored because a failed load leaves the logo empty, which serializes to
// the 4-byte form. Each call converts the file again, so asking for the size and then filling
// costs two conversions.
std::uint32_t LogoFileToBuffer(const CQnFilePath& path, std::uint8_t* out) {
    CKelLogo logo;
    logo.LoadFile(path);
    return logo.Serialize(out);
}

std::uint32_t LogoMemoryToBuffer(const std::uint8_t* bytes, std::size_t size, std::int32_t imageType,
                                 std::uint8_t* out) {
    CKelLogo logo;
    logo.LoadMemory(bytes, size, imageType);
    return logo.Serialize(out);
}

bool SaveMonoBitmap(const CQnString& path, const std::uint8_t* bits, std::int32_t width, std::int32_t height,
                    std::int32_t bytesPerRow) {
    if (path.IsEmpty() || bits == nullptr) return false;
    return kov::imaging::SaveMonoBmp(path.GetText(), bits, width, height, bytesPerRow) == kov::imaging::Result::Ok;
}

const char* KelIconLibVersion() { return "01.0004"; }
