// Logo conversion against libpng's own decode of the same file, and the
// label's bitmap copy against a memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <png.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "kel/code/code.h"
#include "kel/font/font.h"
#include "kel/lay/lay.h"
#include "platform/folders/testing/temp_root.h"
#include "printcore/engine/label/kel_logo.h"
#include "printcore/engine/label/label.h"
#include "printcore/engine/label/label_bridge.h"

namespace labelbench {

// A 576 x 400 RGB logo: a grey gradient, a dark disk and bars.
std::vector<std::uint8_t> LogoPng() {
    // BM_LibpngDecode repeats this width and height as plain numbers for its pixel buffer, so both
    // places must change together.
    const int w = 576, h = 400;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * w + x) * 3;
            const int dx = x - 150, dy = y - 200;
            // The gradient falls from 255 at x = 0 to 56 at x = 575 (575 * 200 / 576 = 199), and
            // the disk and the bars then overwrite it.
            int v = 255 - (x * 200 / w);
            if (dx * dx + dy * dy < 120 * 120) v = 20;
            // Bars and gaps are 12 dots wide: x / 12 is 27 for 331 to 335, so the first bar covers
            // x = 336 to 347.
            if (x > 330 && (x / 12) % 2 == 0 && y > 60 && y < 340) v = 0;
            p[0] = static_cast<std::uint8_t>(v);
            // For v = 255 the sum is 285, which the cast would wrap to 29 without the cap.
            p[1] = static_cast<std::uint8_t>(std::min(255, v + 30));
            p[2] = static_cast<std::uint8_t>(v / 2);
        }
    png_image image;
    // libpng's simplified interface needs a zeroed structure with its version set before the first
    // call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // Without output memory the call reports the size needed, and the second call writes into a
    // buffer of that size. A row stride of 0 means packed rows.
    png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr);
    std::vector<std::uint8_t> out(size);
    png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), 0, nullptr);
    out.resize(size);
    return out;
}

const std::vector<std::uint8_t>& Png() {
    // Encoded on the first call and then kept. The benchmarks fetch it before their loops, so
    // encoding is not timed.
    static const std::vector<std::uint8_t> png = LogoPng();
    return png;
}

void BM_PngToLogoBuffer(benchmark::State& state) {
    const auto& png = Png();
    // The buffer is sized once, outside the timed loop, so an iteration covers the decode, the
    // conversion and the serializing.
    std::vector<std::uint8_t> out(LogoMemoryToBuffer(png.data(), png.size(), 0, nullptr));
    for (auto _ : state) {
        CKelLogo logo;
        logo.LoadMemory(png.data(), png.size(), 0);
        benchmark::DoNotOptimize(logo.Serialize(out.data()));
    }
    state.SetLabel(std::to_string(out.size()) + " logo bytes");
}
BENCHMARK(BM_PngToLogoBuffer)->Unit(benchmark::kMillisecond);

void BM_LibpngDecode(benchmark::State& state) {
    const auto& png = Png();
    std::vector<std::uint8_t> pixels(576 * 400 * 3);
    for (auto _ : state) {
        png_image image;
        std::memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
        png_image_begin_read_from_memory(&image, png.data(), png.size());
        // Set after the begin call, which fills the format in from the file's header; the finish
        // call converts to the format found here.
        image.format = PNG_FORMAT_RGB;
        png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
        benchmark::DoNotOptimize(pixels.data());
    }
}
BENCHMARK(BM_LibpngDecode)->Unit(benchmark::kMillisecond);

CLabel* BenchLabel() {
    // Declared before the label, so the temporary tree exists when the label and the libraries are
    // set up, and it lives until the process ends.
    static const kov::testing::TempRoot tree("kov_label_bench_");
    // Set up once for both bitmap benchmarks; the label is not deleted.
    static CLabel* label = [] {
        FontInit();
        PrintcoreRenderInit();
        CodeInit();
        LayInit();
        PrintcoreRenderDeviceCreate(640);
        return new CLabel(80000, 60000, nullptr, nullptr, nullptr, nullptr, false);
    }();
    return label;
}

void BM_GetBitmap(benchmark::State& state) {
    CLabel* label = BenchLabel();
    std::vector<std::uint8_t> out(label->GetBitmap(nullptr, 0));
    for (auto _ : state) benchmark::DoNotOptimize(label->GetBitmap(out.data(), static_cast<std::uint32_t>(out.size())));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_GetBitmap)->Unit(benchmark::kMicrosecond);

void BM_MemcpySameBytes(benchmark::State& state) {
    CLabel* label = BenchLabel();
    const std::size_t size = label->GetBitmap(nullptr, 0);
    // The device queried here is created by BenchLabel, so that call has to come first.
    TYgrBitMap info{};
    GrDevInfoGet(PrintcoreRenderDeviceId(), &info);
    std::vector<std::uint8_t> out(size);
    for (auto _ : state) {
        std::memcpy(out.data(), info.baseAddr, size);
        benchmark::DoNotOptimize(out.data());
        // Makes the copied bytes count as read, so the compiler can't drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMicrosecond);

}  // namespace labelbench
