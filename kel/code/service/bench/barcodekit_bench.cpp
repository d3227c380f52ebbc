// QR Code and Aztec Code of 100 characters through the kit and the handler
// into a 576-dot band, beside libzint's own encode and raster of the same
// symbol at the same module size.
#include <benchmark/benchmark.h>
#include <zint.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kel/code/service/code_service.h"
#include "kel/gr/gr.h"
#include "platform/folders/testing/temp_root.h"

namespace {

constexpr int kBandWidth = 576;
constexpr int kBandHeight = 576;
constexpr int kDots = 8;  // module size: a 100-character QR symbol (37 modules) fills half the band

const std::string& Data() {
    static const std::string data = [] {
        std::string d;
        for (int i = 0; i < 100; ++i) d += static_cast<char>('A' + (i * 7) % 26);
        return d;
    }();
    return data;
}

struct Band {
    std::uint16_t id = 0;
    TYgrPort port{};
    Band() {
        static const kov::testing::TempRoot tree("kov_barcodekit_bench_");
        static bool started = [] {
            GrInit();
            CodeInit();
            CodeServiceInstall();
            return true;
        }();
        (void)started;
        GrDevCreateSimple(kBandWidth, kBandHeight, GR_COLOR_MONO, 0, "band", &id);
        GrPortInit(GrDevGet(id), &port);
    }
    ~Band() { GrDevDispose(id); }
};

void Handler(benchmark::State& state, TYcodeType type) {
    Band band;
    std::string data = Data();
    for (auto _ : state) {
        TYcodeBlk b{};
        b.codeID = type;
        b.codeStr = data.data();
        b.codeDots = kDots;
        b.codeFlags = CODE_RUHEL | CODE_RUHER | CODE_RUHET | CODE_RUHEB;
        b.codeMask = -1;
        // QR at level M, as libzint is asked below, so both make one symbol.
        if (type == CODE_TYPE_QR) b.codeCorrLevel = 1;
        b.codeRect = TYgrRect{0, 0, kBandWidth, kBandHeight};
        b.grafHdl = &band.port;
        const KelErr err = CodePaint(&b);
        if (err != 0) state.SkipWithError("paint failed");
        benchmark::DoNotOptimize(band.port.portBits.baseAddr[0]);
    }
}

void Libzint(benchmark::State& state, int symbology) {
    const std::string& data = Data();
    for (auto _ : state) {
        zint_symbol* z = ZBarcode_Create();
        z->symbology = symbology;
        if (symbology == BARCODE_QRCODE) z->option_1 = 2;
        z->scale = kDots / 2.0f;  // libzint's raster: two pixels a module at scale 1
        const int err = ZBarcode_Encode_and_Buffer(z, reinterpret_cast<const unsigned char*>(data.data()),
                                                   static_cast<int>(data.size()), 0);
        if (err >= ZINT_ERROR) state.SkipWithError(z->errtxt);
        benchmark::DoNotOptimize(z->bitmap);
        ZBarcode_Delete(z);
    }
}

void BM_QrKitAndHandler(benchmark::State& s) { Handler(s, CODE_TYPE_QR); }
void BM_QrLibzintRaster(benchmark::State& s) { Libzint(s, BARCODE_QRCODE); }
void BM_AztecKitAndHandler(benchmark::State& s) { Handler(s, CODE_TYPE_AZTEC); }
void BM_AztecLibzintRaster(benchmark::State& s) { Libzint(s, BARCODE_AZTEC); }

BENCHMARK(BM_QrKitAndHandler);
BENCHMARK(BM_QrLibzintRaster);
BENCHMARK(BM_AztecKitAndHandler);
BENCHMARK(BM_AztecLibzintRaster);

}  // namespace
