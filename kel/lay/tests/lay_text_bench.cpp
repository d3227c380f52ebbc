// Lays out and draws 40-line receipt texts (576 dots wide) with the markup
// engine: one with prices in the price column, a tab, sizes and
// decorations, and one in the form the print engine gives its receipts.
#include <benchmark/benchmark.h>

#include <cstdio>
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

// The form the print engine gives a receipt: plain article lines, the
// commands only in the heading and the total.
std::string PlainReceiptText() {
    std::string t = "^b-^1;^b-^4;^Ac;^b+^4;KEL MARKET^b-^4;\n^Ac;Main Street 1\n\n";
    for (int i = 1; i <= 40; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "Article %02d  Qty %d  ..........  %3d.%02d EUR\n", i, i % 4 + 1, i * 3,
                      i * 7 % 100);
        t += line;
    }
    return t + "^b-^4;^W2;TOTAL    1234.56 EUR^b-^4;\n";
}

void LayOutAndDraw(benchmark::State& state, const std::string& text) {
    const kov::testing::TempRoot tree("kellay_text_bench_");
    FontInit();
    GrInit();
    FontInstallBuiltin();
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
void BM_LayTextReceipt(benchmark::State& state) { LayOutAndDraw(state, ReceiptText()); }
void BM_LayTextPlainReceipt(benchmark::State& state) { LayOutAndDraw(state, PlainReceiptText()); }
BENCHMARK(BM_LayTextReceipt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LayTextPlainReceipt)->Unit(benchmark::kMicrosecond);

}  // namespace
