// Rendering a 40-line receipt (576 dots wide) to bands, as the print engine
// does for each label: compact and plain layouts of TEXT fields with a price
// column, rules and a barcode.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kel/code/code.h"
#include "kel/font/font.h"
#include "kel/gr/gr.h"
#include "kel/lay/lay.h"
#include "platform/folders/testing/temp_root.h"

namespace {

// Holds the device, the layout and the data its fields show. No field is given LAY_ATTR_MEM, so
// the fields own no copies: the strings, the barcode block and its digits must stay in place while
// the layout is in use.
struct Receipt {
    kov::testing::TempRoot tree{"laycore_bench_"};
    std::uint16_t devId = 0;
    TYlayHdr* lay = nullptr;
    std::vector<std::string> texts;
    TYcodeBlk code{};
    char digits[16] = "4006381333931";

    explicit Receipt(TYlayAttr attr) {
        GrInit();
        FontInstallBuiltin();
        LayInit();
        GrDevCreateSimple(576, 1400, GR_COLOR_MONO, 0, "receipt", &devId);
        TYlayDef def;
        TYlayFrame frame;
        // Runs before the assignments below, which would otherwise be overwritten by the defaults.
        LayDefault(&def, &frame);
        frame.layRect = TYgrRect{0, 0, 576, 1400};
        frame.attr = attr;
        def.devId = static_cast<std::int16_t>(devId);
        LayPut(&def, &lay);
        texts.reserve(48);
        texts.push_back("^Ac;KEL STORE\n^Ac;Main Street 1");
        for (int i = 0; i < 40; ++i) {
            char line[96];
            // For i = 4 this gives "Article 05, 2 x 5.48", a tab and "10.48".
            std::snprintf(line, sizeof line, "^tr570;Article %02d, %d x %d.%02d\t%d.%02d", i + 1, 1 + i % 3, 1 + i,
                          (i * 37) % 100, (1 + i % 3) * (1 + i), (i * 37) % 100);
            texts.emplace_back(line);
        }
        texts.push_back("^tr570;TOTAL\t1234.56");
        Field(LAY_FTYP_TEXT, {0, 0, 576, 50}, LAY_ATTR_FIX, texts[0].c_str(), 9);
        // Item lines start at texts[1], after the heading. The last one covers rows 996 to 1020
        // and ends just above the rule at 1024.
        for (int i = 0; i < 40; ++i) {
            const auto top = static_cast<std::int16_t>(60 + 24 * i);
            Field(LAY_FTYP_TEXT, {0, top, 576, static_cast<std::int16_t>(top + 24)}, LAY_ATTR_FIX,
                  texts[1 + i].c_str(), 4);
        }
        TYlayForm* rule = Field(LAY_FTYP_LINE, {0, 1024, 576, 1028}, LAY_ATTR_FIX | (2u << LAY_ATTR_STIL_SHIFT), nullptr, 0);
        // Field passed size 0, and the thickness is set afterwards. That is early enough, because
        // without LAY_ATTR_SHOW the field is not drawn before the render.
        rule->feld.groesse = 2;
        Field(LAY_FTYP_TEXT, {0, 1032, 576, 1060}, LAY_ATTR_FIX, texts.back().c_str(), 9);
        CodeBlkDefault(&code);
        code.codeStr = digits;
        code.codeID = CODE_TYPE_EAN13;
        code.codeDots = 3;
        code.codeHeight = 80;
        Field(LAY_FTYP_CODE, {0, 1070, 576, 1200}, LAY_ATTR_FIX | LAY_ATTR_CENTER, &code, 0);
    }
    ~Receipt() {
        // The layout draws on the device, so it goes first.
        LayFree(lay);
        GrDevDispose(devId);
    }
    TYlayForm* Field(TYlayFtyp kind, TYgrRect r, TYlayAttr attr, const void* data, std::int16_t size) {
        TYlayFeldDef d;
        LayFeldDefault(&d);
        d.ftyp = kind;
        d.feldRect = r;
        d.attr = attr;
        d.data = data;
        d.groesse = size;
        // For text, 0xFFFF means no font number; for a line the same member is the fill pattern.
        d.font = kind == LAY_FTYP_TEXT ? 0xFFFF : 0;
        TYlayForm* f = nullptr;
        LayFeldPut(lay, &d, &f);
        LayFeldAktiv(f);
        return f;
    }
};

// The value is the address of the caller's counter, passed through LayRender as an integer. Each
// band adds its height, so the sum is the number of rows handed out.
KelErr CountRows(TYlayHdr*, std::uintptr_t value, const TYlayBand* band) {
    *reinterpret_cast<long*>(value) += band->rect.bottom - band->rect.top;
    return 0;
}

// The receipt is built once outside the timed loop, so only rendering is measured.
// LAY_LATTR_STATCLEAR is not set, so the fields keep their status and are drawn again in each
// pass.
void RenderReceipt(benchmark::State& state, TYlayAttr attr) {
    Receipt r(attr);
    long rows = 0;
    for (auto _ : state) {
        // Reset in each pass, so the reported counter is the rows of one receipt and not a total
        // over the iterations.
        rows = 0;
        const KelErr err = LayRender(r.lay, LAY_GEN, reinterpret_cast<std::uintptr_t>(&rows), &CountRows);
        if (err != 0) state.SkipWithError("render failed");
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = static_cast<double>(rows);
    // KOV_LAY_BENCH_SAVE=1 keeps the last receipt in the dump folder to look at.
    if (std::getenv("KOV_LAY_BENCH_SAVE")) LaySave(r.lay, attr ? "bench_compact.bmp" : "bench_plain.bmp");
}

// Both variants build the same fields; only the layout attribute differs, so the gap between their
// times is the cost of the compact render.
void BM_LayReceiptCompact(benchmark::State& state) { RenderReceipt(state, LAY_LATTR_COMPACTV); }
void BM_LayReceiptPlain(benchmark::State& state) { RenderReceipt(state, 0); }

}  // namespace

BENCHMARK(BM_LayReceiptCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayReceiptPlain)->Unit(benchmark::kMillisecond);
