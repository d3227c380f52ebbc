// JPEG through libjpeg: grey, RGB (YCbCr) and CMYK (YCCK) images. A file
// that ends before its image data is complete fails (libjpeg would fill the
// rest with grey and only warn).
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "platform/imaging/imaging_internal.h"

namespace kov::imaging::detail {

namespace jpegdecode {

// libjpeg's error manager with the state its callbacks need. pub must stay the first member:
// libjpeg holds only a pointer to it, and the callbacks cast that pointer back to the whole
// struct.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
    bool truncated;
};

// libjpeg requires that this callback does not return. The text is formatted before the jump,
// because Decode destroys the decompressor on landing.
[[noreturn]] void ErrorExit(j_common_ptr info) {
    auto* err = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, err->text);
    std::longjmp(err->jump, 1);
}

// A negative level is a warning, others are trace output and are dropped. Warnings other than the
// early end are only counted, so such an image still loads. The early end is recorded rather than
// jumped on, and Decode tests the flag.
void EmitMessage(j_common_ptr info, int level) {
    auto* err = reinterpret_cast<ErrorManager*>(info->err);
    if (level < 0) {
        // Warnings: a premature end of the data fails the load.
        if (info->err->msg_code == JWRN_JPEG_EOF) {
            err->truncated = true;
            (*info->err->format_message)(info, err->text);
        }
        ++info->err->num_warnings;
    }
}

// Replaces libjpeg's default, which prints to stderr.
void OutputMessage(j_common_ptr) {}

// The decode proper. Only trivially destructible objects live here, so the
// error jump leaves nothing behind but the buffer freed by the caller.
bool Decode(const std::uint8_t* data, std::size_t size, ErrorManager& err, std::uint8_t** pixels,
            std::int32_t* width, std::int32_t* height, int* components, bool* adobeCmyk, bool* tooLarge) {
    jpeg_decompress_struct info;
    // jpeg_std_error fills in the whole table, so the own callbacks have to be set after it.
    info.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = ErrorExit;
    err.pub.emit_message = EmitMessage;
    err.pub.output_message = OutputMessage;
    err.truncated = false;
    err.text[0] = 0;
    // The jump target must be set before the first libjpeg call that can fail. The pixel buffer is
    // reached through the caller's pointer: a local variable changed after setjmp would have an
    // indeterminate value after the jump.
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    // Tested on the header alone, before libjpeg sets up decompression and before the pixel buffer
    // is allocated.
    if (info.image_width > static_cast<JDIMENSION>(kMaxSide) || info.image_height > static_cast<JDIMENSION>(kMaxSide) ||
        static_cast<std::int64_t>(info.image_width) * info.image_height > kMaxPixels) {
        *tooLarge = true;
        // JDIMENSION is at most 65500 here: the sizes fit.
        *width = static_cast<std::int32_t>(info.image_width);
        *height = static_cast<std::int32_t>(info.image_height);
        jpeg_destroy_decompress(&info);
        return false;
    }
    // libjpeg turns YCCK into CMYK but has no conversion from there to RGB, so DecodeJpeg does
    // that last step itself.
    switch (info.jpeg_color_space) {
        case JCS_GRAYSCALE: info.out_color_space = JCS_GRAYSCALE; break;
        case JCS_CMYK:
        case JCS_YCCK: info.out_color_space = JCS_CMYK; break;
        default: info.out_color_space = JCS_RGB; break;
    }
    jpeg_start_decompress(&info);
    const std::size_t stride = static_cast<std::size_t>(info.output_width) * info.output_components;
    *pixels = static_cast<std::uint8_t*>(std::malloc(stride * info.output_height));
    if (*pixels == nullptr) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = *pixels + static_cast<std::size_t>(info.output_scanline) * stride;
        jpeg_read_scanlines(&info, &row, 1);
        if (err.truncated) break;
    }
    *width = static_cast<std::int32_t>(info.output_width);
    *height = static_cast<std::int32_t>(info.output_height);
    *components = info.output_components;
    *adobeCmyk = info.saw_Adobe_marker != 0;
    // Finishing before all rows are read is itself an error in libjpeg, so it is left out after a
    // truncation. Finishing also reads on to the end marker and can set truncated, which is why
    // the return tests the flag again.
    if (!err.truncated) jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return !err.truncated;
}

}  // namespace jpegdecode

Result DecodeJpeg(std::span<const std::uint8_t> data, Decoded& out, std::string* message) {
    jpegdecode::ErrorManager err;
    std::uint8_t* pixels = nullptr;
    std::int32_t w = 0, h = 0;
    int comps = 0;
    bool adobe = false, tooLarge = false;
    const bool ok = jpegdecode::Decode(data.data(), data.size(), err, &pixels, &w, &h, &comps, &adobe, &tooLarge);
    if (!ok) {
        // pixels is still null when decoding failed before the allocation, and free accepts that.
        std::free(pixels);
        if (tooLarge) {
            if (message != nullptr) *message = TooLargeText(w, h);
            return Result::TooLarge;
        }
        if (message != nullptr) *message = err.text[0] != 0 ? err.text : "corrupt JPEG data";
        return Result::Corrupt;
    }
    const Result res = CheckDimensions(w, h, message);
    if (res != Result::Ok) {
        std::free(pixels);
        return res;
    }
    AllocLuma(out, w, h);
    const std::size_t dots = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const std::uint8_t* p = pixels;
    std::uint8_t* dst = out.luma.data();
    // A grey JPEG already stores full-range luminance, so the samples are copied unchanged.
    if (comps == 1) {
        std::memcpy(dst, p, dots);
    } else if (comps == 3) {
        for (std::size_t i = 0; i < dots; ++i, p += 3) dst[i] = Luma(p[0], p[1], p[2]);
    } else {
        // CMYK; Adobe files store the values inverted.
        for (std::size_t i = 0; i < dots; ++i, p += 4) {
            std::uint32_t c = p[0], m = p[1], y = p[2], k = p[3];
            // After this step 255 means no ink in both cases. An unmarked pixel of 0, 0, 0, 0
            // becomes four times 255 and ends up white.
            if (!adobe) {
                c = 255 - c;
                m = 255 - m;
                y = 255 - y;
                k = 255 - k;
            }
            // Each colour is scaled by the black channel: c 128 with k 128 gives 64, and k 0 gives
            // black whatever the other inks are.
            dst[i] = Luma(c * k / 255, m * k / 255, y * k / 255);
        }
    }
    std::free(pixels);
    return Result::Ok;
}

}  // namespace kov::imaging::detail
