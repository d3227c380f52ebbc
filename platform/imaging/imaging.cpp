// Format detection, dispatch, dithering, file reading and the 1-bit BMP writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/folders/beneath.h"
#include "platform/imaging/imaging_internal.h"
#include "platform/imaging/mono_bmp.h"

namespace kov::imaging {

namespace detail {

Result Fail(std::string* message, Result result, const char* text) {
    if (message != nullptr) *message = text;
    return result;
}

Result CheckDimensions(std::int64_t width, std::int64_t height, std::string* message) {
    if (width <= 0 || height <= 0) return Fail(message, Result::Corrupt, "image has no dots");
    if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels) {
        if (message != nullptr) *message = TooLargeText(width, height);
        return Result::TooLarge;
    }
    return Result::Ok;
}

std::string TooLargeText(std::int64_t width, std::int64_t height) {
    // The size as the image gives it, and the limit it passes.
    std::string text = "image too large: " + std::to_string(width) + " dots wide and " + std::to_string(height) +
                       " rows high, ";
    if (height > kMaxSide) return text + "more than the " + std::to_string(kMaxSide) + " rows an image may have";
    if (width > kMaxSide) return text + "more than the " + std::to_string(kMaxSide) + " dots a row may have";
    return text + "more than the " + std::to_string(kMaxPixels) + " dots an image may have";
}

void AllocLuma(Decoded& out, std::int32_t width, std::int32_t height, std::uint8_t fill) {
    out.mono = false;
    out.width = width;
    out.height = height;
    out.luma.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), fill);
}

void AllocMono(Decoded& out, std::int32_t width, std::int32_t height) {
    out.mono = true;
    out.width = width;
    out.height = height;
    out.image.width = width;
    out.image.height = height;
    out.image.rowBytes = (width + 7) / 8;
    out.image.palette[0] = 0x000000;
    out.image.palette[1] = 0xFFFFFF;
    out.image.bits.assign(static_cast<std::size_t>(out.image.rowBytes) * static_cast<std::size_t>(height), 0);
}

namespace dither {

// One row of the error diffusion. Errors are in sixteenths. The row below
// takes 3, 5 and 1 sixteenths of the errors of the pixels right, at and left
// of each of its cells: a cell is written once, when its three errors are
// known (e2, e1 and e in turn), so that row needs no clearing.
struct Row {
    const std::uint8_t* src;
    const std::int32_t* above;  // this row's share of the errors of the row above
    std::int32_t* below;
    std::uint8_t* dst;
    std::uint32_t acc = 0;
    std::int32_t carry = 0;  // 7 sixteenths of the left pixel's error
    std::int32_t e1 = 0, e2 = 0;

    void Step(std::int32_t x) {
        const std::int32_t v = src[x] + ((above[x] + carry + 8) >> 4);
        const std::int32_t white = v >= 128 ? 1 : 0;
        const std::int32_t e = v - white * 255;
        acc = (acc << 1) | static_cast<std::uint32_t>(white);
        if ((x & 7) == 7) {
            dst[x >> 3] = static_cast<std::uint8_t>(acc);
            acc = 0;
        }
        carry = e * 7;
        if (x > 0) below[x - 1] = e2 + e1 * 5 + e * 3;
        e2 = e1;
        e1 = e;
    }
    void Finish(std::int32_t w) {
        below[w - 1] = e2 + e1 * 5;
        if ((w & 7) != 0) dst[w >> 3] = static_cast<std::uint8_t>(acc << (8 - (w & 7)));
    }
};

}  // namespace dither

// Floyd-Steinberg, two rows at a time: the lower row runs two pixels behind
// the upper one, as soon as the errors it takes are complete, so the two
// rows' chains of dependent steps overlap.
void Dither(const Decoded& in, MonoImage& out) {
    const std::int32_t w = in.width, h = in.height;
    out.width = w;
    out.height = h;
    out.rowBytes = (w + 7) / 8;
    out.palette[0] = 0x000000;
    out.palette[1] = 0xFFFFFF;
    out.bits.assign(static_cast<std::size_t>(out.rowBytes) * static_cast<std::size_t>(h), 0);
    std::vector<std::int32_t> buffers[3];
    for (auto& b : buffers) b.assign(static_cast<std::size_t>(w), 0);
    int above = 0;  // the buffer holding the errors for the next row
    auto row = [&](std::int32_t y, int from, int to) {
        return dither::Row{in.luma.data() + static_cast<std::size_t>(y) * w, buffers[from].data(),
                           buffers[to].data(), out.bits.data() + static_cast<std::size_t>(y) * out.rowBytes};
    };
    std::int32_t y = 0;
    for (; y + 1 < h; y += 2) {
        const int mid = (above + 1) % 3, low = (above + 2) % 3;
        dither::Row a = row(y, above, mid), b = row(y + 1, mid, low);
        for (std::int32_t x = 0; x < w; ++x) {
            a.Step(x);
            if (x >= 2) b.Step(x - 2);
        }
        a.Finish(w);
        for (std::int32_t x = std::max(0, w - 2); x < w; ++x) b.Step(x);
        b.Finish(w);
        above = low;
    }
    if (y < h) {
        dither::Row a = row(y, above, (above + 1) % 3);
        for (std::int32_t x = 0; x < w; ++x) a.Step(x);
        a.Finish(w);
    }
}

}  // namespace detail

using detail::Fail;

const char* ResultText(Result result) {
    switch (result) {
        case Result::Ok: return "ok";
        case Result::NotFound: return "file not found";
        case Result::NotAFile: return "not a regular file";
        case Result::ReadError: return "read error";
        case Result::Unsupported: return "format not supported";
        case Result::Corrupt: return "corrupt image data";
        case Result::TooLarge: return "image too large";
        case Result::NoMemory: return "out of memory";
        case Result::WriteError: return "write error";
    }
    return "unknown";
}

namespace imagingdetect {

bool Starts(std::span<const std::uint8_t> d, std::initializer_list<std::uint8_t> sig) {
    if (d.size() < sig.size()) return false;
    std::size_t i = 0;
    for (std::uint8_t b : sig)
        if (d[i++] != b) return false;
    return true;
}

bool TgaFooter(std::span<const std::uint8_t> d) {
    static constexpr char kFooter[] = "TRUEVISION-XFILE.";
    constexpr std::size_t n = sizeof kFooter;  // with its zero byte
    return d.size() >= 18 + n && std::memcmp(d.data() + d.size() - n, kFooter, n) == 0;
}

}  // namespace imagingdetect

Format DetectFormat(std::span<const std::uint8_t> d, int typeHint) {
    (void)typeHint;  // every supported format but TGA and WBMP carries a signature
    using imagingdetect::Starts;
    if (Starts(d, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return Format::Png;
    if (Starts(d, {0xFF, 0xD8, 0xFF})) return Format::Jpeg;
    if (Starts(d, {'G', 'I', 'F', '8'}) && d.size() >= 6 && (d[4] == '7' || d[4] == '9') && d[5] == 'a')
        return Format::Gif;
    if (Starts(d, {'B', 'M'})) return Format::Bmp;
    if (Starts(d, {0x00, 0x00, 0x01, 0x00}) || Starts(d, {0x00, 0x00, 0x02, 0x00})) {
        // An icon or cursor directory with at least one entry.
        if (d.size() >= 6 && kov::bytes::LoadLe16(d.data() + 4) != 0) return Format::Ico;
    }
    if (Starts(d, {0xD7, 0xCD, 0xC6, 0x9A}) || Starts(d, {0x01, 0x00, 0x09, 0x00}) ||
        Starts(d, {0x02, 0x00, 0x09, 0x00}))
        return Format::Wmf;
    if (d.size() >= 44 && Starts(d, {0x01, 0x00, 0x00, 0x00}) && std::memcmp(d.data() + 40, " EMF", 4) == 0)
        return Format::Wmf;
    if (d.size() >= 128 && d[0] == 0x0A && d[1] <= 5 && d[2] <= 1) return Format::Pcx;
    if (imagingdetect::TgaFooter(d)) return Format::Tga;
    std::uint32_t w = 0, h = 0;
    std::size_t off = 0;
    if (detail::WbmpHeader(d, &w, &h, &off)) return Format::Wbmp;
    if (detail::TgaHeaderPlausible(d)) return Format::Tga;
    return Format::Unknown;
}

Result DecodeMono(std::span<const std::uint8_t> data, int typeHint, MonoImage& out, std::string* message) {
    out = MonoImage{};
    if (message != nullptr) message->clear();
    if (data.empty()) return Fail(message, Result::Corrupt, "no image data");
    detail::Decoded decoded;
    Result r;
    try {
        switch (DetectFormat(data, typeHint)) {
            case Format::Bmp: r = detail::DecodeBmp(data, decoded, message); break;
            case Format::Gif: r = detail::DecodeGif(data, decoded, message); break;
            case Format::Ico: r = detail::DecodeIco(data, decoded, message); break;
            case Format::Jpeg: r = detail::DecodeJpeg(data, decoded, message); break;
            case Format::Pcx: r = detail::DecodePcx(data, decoded, message); break;
            case Format::Png: r = detail::DecodePng(data, decoded, message); break;
            case Format::Tga: r = detail::DecodeTga(data, decoded, message); break;
            case Format::Wbmp: r = detail::DecodeWbmp(data, decoded, message); break;
            default: return Fail(message, Result::Unsupported, "format not supported");
        }
        if (r != Result::Ok) return r;
        if (decoded.mono) {
            out = std::move(decoded.image);
        } else {
            detail::Dither(decoded, out);
        }
    } catch (const std::bad_alloc&) {
        out = MonoImage{};
        return Fail(message, Result::NoMemory, "out of memory");
    }
    return Result::Ok;
}

namespace imagingfile {

constexpr std::size_t kMaxFileSize = 256u << 20;

bool HasExtension(const char* path, const char* ext) {
    const std::size_t n = std::strlen(path), e = std::strlen(ext);
    return n > e && strcasecmp(path + n - e, ext) == 0;
}

}  // namespace imagingfile

Result LoadMonoFile(const char* path, MonoImage& out, std::string* message) {
    out = MonoImage{};
    if (message != nullptr) message->clear();
    if (path == nullptr || path[0] == 0) return Fail(message, Result::NotFound, "no file name");
    // SKA images carry no signature; their name is all that tells them.
    if (imagingfile::HasExtension(path, ".ska")) return Fail(message, Result::Unsupported, "format not supported");
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return Fail(message, Result::NotFound, "file not found");
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Fail(message, Result::NotAFile, "not a regular file");
    }
    if (static_cast<std::uint64_t>(st.st_size) > imagingfile::kMaxFileSize) {
        ::close(fd);
        return Fail(message, Result::TooLarge, "file too large");
    }
    std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != data.size()) return Fail(message, Result::ReadError, "read error");
    return DecodeMono(data, kTypeUnknown, out, message);
}

Result SaveMonoBmp(const char* path, const std::uint8_t* bits, std::int32_t width, std::int32_t height,
                   std::int32_t bytesPerRow) {
    if (path == nullptr || path[0] == 0 || bits == nullptr) return Result::WriteError;
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide || bytesPerRow < (width + 7) / 8)
        return Result::WriteError;
    // Bottom-up rows at 72 dpi, both colours used and important, a set bit black.
    MonoBmpForm form;
    form.width = width;
    form.rows = height;
    form.pixelsPerMetre = 2835;
    form.coloursUsed = 2;
    form.coloursImportant = 2;
    form.palette[0] = 0xFFFFFF;
    form.palette[1] = 0x000000;
    MonoBmpRows rows;
    rows.rows = bits;
    rows.stride = static_cast<std::size_t>(bytesPerRow);
    rows.used = static_cast<std::size_t>((width + 7) / 8);
    rows.maskTail = true;
    // Written beside the target and renamed over it, so a reader never sees
    // half a file and a link or a hard link under the name is replaced, never
    // written through. The folder must exist: it is not made here.
    const kov::FolderAndName at = kov::SplitFolderName(path);
    const kov::BeneathFd folder(::open(at.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.ok()) return Result::WriteError;
    kov::BeneathOptions options;
    options.replaceAny = true;
    options.mode = 0644;
    kov::BeneathReplace target(folder.get(), at.name, options);
    const bool ok = target.ok() && MonoBmpWrite(target.fd(), form, rows) == 0 && ::fsync(target.fd()) == 0 &&
                    target.Commit() == 0;
    return ok ? Result::Ok : Result::WriteError;
}

}  // namespace kov::imaging
