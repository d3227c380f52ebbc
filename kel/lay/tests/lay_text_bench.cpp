// Lays out and draws a 40-line receipt text (576 dots wide) with the markup
// engine: prices in the price column, a tab, sizes and decorations.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "kel/font/font.h"
#include "kel/lay/lay_text.h"
#include "platform/folders/testing/temp_root.h"

namespace {

std::string ReceiptText() {
    std::string t = "^Ac;^X2;KEL MARKET^X1;\n^t40;^tr560;";
    for (int i = 0; i < 36; ++i)
        t += "Article number " + std::to_string(i) + " with a name^Pric;" + std::to_string(i) + ".99\n";
    t += "2\tx\t1.98\n^u+Total^u-^Pric;^X2;123.45\n^i+ PAID ^i- by card, thank you";
    return t;
}

void BM_LayTextReceipt(benchmark::State& state) {
    const kov::testing::TempRoot tree("kellay_text_bench_");
    FontInit();
    GrInit();
    FontInstallBuiltin();
    const std::string text = ReceiptText();
    std::uint16_t id = 0;
    GrDevCreateSimple(576, 1000, GR_COLOR_MONO, 0, "bench", &id);
    TYgrPort port{};
    GrPortInit(GrDevGet(id), &port);
    const TYgrRect r{0, 0, 576, 1000};
    std::uint16_t tabs[LAY_TEXT_TABS_MAX];
    for (auto _ : state) {
        GrTextInfoDefault(&port, nullptr);
        LayTextInst inst;
        LayTextInstSetup(&inst, &port, &r, 0, LAY_ATTR_AUTO | LAY_ATTR_AUTOLINE, nullptr, 0, FONT_ID_500C, false,
                         tabs, text.c_str());
        benchmark::DoNotOptimize(LayTextRun(&inst));
    }
    GrDevDispose(id);
}
BENCHMARK(BM_LayTextReceipt)->Unit(benchmark::kMicrosecond);

}  // namespace
