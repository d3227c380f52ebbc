// A DataBar Expanded Stacked symbol with four AIs (GTIN, net weight, best
// before date, lot), encoded and painted into a 576-dot band, next to
// libzint encoding and rendering the same data to its bitmap.
#include <benchmark/benchmark.h>
#include <zint.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kel/code/code.h"
#include "kel/gr/gr.h"
#include "platform/folders/testing/temp_root.h"

namespace {

struct DatabarBand {
    std::uint16_t id = 0;
    TYgrPort port{};
    DatabarBand() {
        static const kov::testing::TempRoot tree("kov_databar_bench_");
        static bool started = [] {
            GrInit();
            CodeInit();
            return true;
        }();
        (void)started;
        GrDevCreateSimple(576, 400, GR_COLOR_MONO, 0, "databarbench", &id);
        GrPortInit(GrDevGet(id), &port);
    }
    ~DatabarBand() { GrDevDispose(id); }
};

// FNC1 (0x80) separates the variable-length lot from nothing after it; the
// other fields have fixed lengths.
const std::string kKelData = std::string("0195012345678903") + "3103000123" + "15211231" + "10LOT4711";
constexpr const char* kZintData = "[01]95012345678903[3103]000123[15]211231[10]LOT4711";

void BM_KelDatabarExpandedStacked(benchmark::State& state) {
    DatabarBand band;
    std::string data = kKelData;
    for (auto _ : state) {
        TYcodeBlk b{};
        b.codeID = CODE_TYPE_RSSX;
        b.codeStr = data.data();
        b.codeDots = 2;
        b.codeHeight = 2 * 71;
        b.codeCols = 2;
        b.codeRect = TYgrRect{0, 0, 576, 400};
        b.grafHdl = &band.port;
        if (CodePaint(&b) != 0) {
            state.SkipWithError("paint failed");
            break;
        }
        benchmark::DoNotOptimize(band.port.portBits.baseAddr);
    }
}

void BM_ZintDatabarExpandedStacked(benchmark::State& state) {
    for (auto _ : state) {
        zint_symbol* s = ZBarcode_Create();
        s->symbology = BARCODE_DBAR_EXPSTK;
        s->input_mode = GS1_MODE;
        s->option_2 = 4;  // four pairs (eight characters) per row
        s->scale = 1;
        s->show_hrt = 0;
        benchmark::DoNotOptimize(ZBarcode_Encode_and_Buffer(s, reinterpret_cast<const unsigned char*>(kZintData),
                                                            static_cast<int>(std::strlen(kZintData)), 0));
        benchmark::DoNotOptimize(s->bitmap);
        ZBarcode_Delete(s);
    }
}

}  // namespace

BENCHMARK(BM_KelDatabarExpandedStacked);
BENCHMARK(BM_ZintDatabarExpandedStacked);
