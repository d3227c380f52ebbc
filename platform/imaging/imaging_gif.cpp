// GIF through giflib: the first frame, interlaced or not, with its
// transparency. A frame of at most two colours without transparency keeps
// its bits and palette.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/imaging/imaging_internal.h"

namespace kov::imaging::detail {

namespace gifdecode {

// The input and the read position that giflib hands back to ReadFromMemory through UserData. pos
// moves only by what was copied, so it does not pass the end of data. The object must live as long
// as the GIF handle.
struct Source {
    std::span<const std::uint8_t> data;
    std::size_t pos = 0;
};

// giflib's read callback. At the end of the input it returns fewer bytes than asked for, down to
// 0, and giflib treats a short read as an error; that is how a truncated file comes to fail.
int ReadFromMemory(GifFileType* gif, GifByteType* buffer, int count) {
    auto* src = static_cast<Source*>(gif->UserData);
    if (count <= 0) return 0;
    const std::size_t n = std::min(static_cast<std::size_t>(count), src->data.size() - src->pos);
    std::memcpy(buffer, src->data.data() + src->pos, n);
    src->pos += n;
    return static_cast<int>(n);
}

// Lets unique_ptr close the handle on each return path. The close error is dropped because the
// result is settled by then.
struct Closer {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

}  // namespace gifdecode

Result DecodeGif(std::span<const std::uint8_t> data, Decoded& out, std::string* message) {
    // Declared before the handle, so it is destroyed after it.
    gifdecode::Source source{data, 0};
    int error = 0;
    std::unique_ptr<GifFileType, gifdecode::Closer> gif(DGifOpen(&source, gifdecode::ReadFromMemory, &error));
    if (gif == nullptr) return Fail(message, Result::Corrupt, GifErrorString(error));
    auto failed = [&]() {
        const char* text = GifErrorString(gif->Error);
        return Fail(message, Result::Corrupt, text != nullptr ? text : "corrupt GIF data");
    };
    int transparent = -1;
    // Walks the records up to the first image descriptor. Extensions on the way are consumed, and
    // the last graphic control before the image decides the transparency.
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return failed();
        if (type == TERMINATE_RECORD_TYPE) return Fail(message, Result::Corrupt, "GIF without image");
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return failed();
            // Graphic control: flags, delay (2), transparent index.
            if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4)
                transparent = (ext[1] & 1) ? ext[4] : -1;
            // The remaining sub-blocks must be read to their end, where giflib sets ext to null;
            // otherwise the next record type would be read from the middle of an extension.
            while (ext != nullptr)
                if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return failed();
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return failed();
        break;
    }
    const GifImageDesc& desc = gif->Image;
    // The size is the frame's own, not that of the logical screen, and it is checked before the
    // index buffer is allocated.
    Result res = CheckDimensions(desc.Width, desc.Height, message);
    if (res != Result::Ok) return res;
    // A colour table of the frame takes precedence over the global one.
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr || map->Colors == nullptr || map->ColorCount <= 0)
        return Fail(message, Result::Corrupt, "GIF without colour table");
    const std::int32_t w = desc.Width, h = desc.Height;
    std::vector<GifPixelType> indices(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    auto row = [&](std::int32_t y) { return indices.data() + static_cast<std::size_t>(y) * w; };
    if (desc.Interlace) {
        // Lines arrive in four passes. With 10 rows they are 0 and 8, then 4, then 2 and 6, then
        // 1, 3, 5, 7 and 9, so each row is filled once.
        static constexpr std::int32_t kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (std::int32_t y = kStart[pass]; y < h; y += kStep[pass])
                if (DGifGetLine(gif.get(), row(y), w) == GIF_ERROR) return failed();
    } else {
        for (std::int32_t y = 0; y < h; ++y)
            if (DGifGetLine(gif.get(), row(y), w) == GIF_ERROR) return failed();
    }
    // An index beyond the colour table gives black, which keeps lookups inside the table.
    auto rgb = [&](int i) -> std::uint32_t {
        if (i >= map->ColorCount) return 0x000000;
        const GifColorType& c = map->Colors[i];
        return (static_cast<std::uint32_t>(c.Red) << 16) | (c.Green << 8) | c.Blue;
    };
    // The table's size decides, not the colours in use: a two-colour picture with a 256-entry
    // table takes the luminance path. So does one with a transparent index, since its transparent
    // dots must become white.
    if (map->ColorCount <= 2 && transparent < 0) {
        AllocMono(out, w, h);
        out.image.palette[0] = rgb(0);
        out.image.palette[1] = rgb(1);
        const auto stride = static_cast<std::size_t>(out.image.rowBytes);
        for (std::int32_t y = 0; y < h; ++y) {
            const GifPixelType* src = row(y);
            std::uint8_t* dst = out.image.bits.data() + static_cast<std::size_t>(y) * stride;
            for (std::int32_t x = 0; x < w; ++x)
                if (src[x] & 1) dst[x >> 3] = static_cast<std::uint8_t>(dst[x >> 3] | (0x80u >> (x & 7)));
        }
        return Result::Ok;
    }
    std::uint8_t luma[256];
    // Filled for all 256 byte values, so no pixel index can fall outside it. The transparent index
    // is tested first and becomes white whatever colour the table gives it.
    for (int i = 0; i < 256; ++i) {
        const std::uint32_t c = rgb(i);
        luma[i] = i == transparent ? 255 : Luma(c >> 16, (c >> 8) & 0xFF, c & 0xFF);
    }
    AllocLuma(out, w, h);
    for (std::size_t i = 0; i < indices.size(); ++i) out.luma[i] = luma[indices[i]];
    return Result::Ok;
}

}  // namespace kov::imaging::detail
