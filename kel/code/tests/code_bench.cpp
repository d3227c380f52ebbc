// Encoding and drawing an EAN-13, a 20-character Code 128, a 40-character
// Data Matrix and a 100-character PDF417 into a 576-dot band, next to libzint
// encoding and rendering the same data to its bitmap.
#include <benchmark/benchmark.h>
#include <zint.h>

#include <cstdlib>
#include <cstring>

#include "kel/code/code.h"
#include "kel/gr/gr.h"
#include "platform/folders/testing/temp_root.h"

namespace {

// Set up once per benchmark run, ahead of the timed loop, so creating the device and port is not
// measured. The destructor gives the device back, and the port set up from it must not be used
// after that.
struct Band {
    std::uint16_t id = 0;
    TYgrPort port{};
    Band() {
        // Both statics are set up by the first Band and shared by later ones. The order matters:
        // the temporary tree is in place before GrInit and CodeInit run, and it stays until the
        // program exits.
        static const kov::testing::TempRoot tree("kov_code_bench_");
        static bool started = [] {
            GrInit();
            CodeInit();
            return true;
        }();
        (void)started;
        GrDevCreateSimple(576, 400, GR_COLOR_MONO, 0, "bench", &id);
        GrPortInit(GrDevGet(id), &port);
    }
    ~Band() { GrDevDispose(id); }
};

void KelPaint(benchmark::State& state, TYcodeType type, const char* text) {
    Band band;
    // codeStr takes a writable pointer, hence the copy. The text may have at most 127 characters
    // plus the terminator; the longest one here, kPdf, has 100.
    char data[128];
    std::strcpy(data, text);
    for (auto _ : state) {
        // Zeroed afresh in each round, so nothing an earlier CodePaint left in the block carries
        // over; filling it is part of the measured time.
        TYcodeBlk b{};
        b.codeID = type;
        b.codeStr = data;
        b.codeDots = 2;
        b.codeHeight = 100;
        b.codeFlags = CODE_RUHEL | CODE_RUHER;
        b.codeRatio = 2;
        b.codeStringSizeLinear = static_cast<std::uint16_t>(std::strlen(data));
        b.codeRect = TYgrRect{0, 0, 576, 400};
        if (type == CODE_TYPE_PDF417) b.codeCorrLevel = 2;  // as libzint is asked below
        b.grafHdl = &band.port;
        if (CodePaint(&b) != 0) {
            state.SkipWithError("paint failed");
            // SkipWithError does not leave the loop by itself, so the break is needed.
            break;
        }
    }
}

void ZintPaint(benchmark::State& state, int symbology, const char* text) {
    for (auto _ : state) {
        // A symbol is created and deleted in each round, so libzint's allocation and release count
        // towards its time.
        zint_symbol* s = ZBarcode_Create();
        s->symbology = symbology;
        s->height = 50;
        // At scale 1 libzint draws a module 2 pixels wide, so 50 modules of height give 100 pixel
        // rows, matching codeDots 2 and codeHeight 100 in KelPaint.
        s->scale = 1;
        s->show_hrt = 0;
        if (symbology == BARCODE_PDF417) s->option_1 = 2;  // error correction level 2
        benchmark::DoNotOptimize(
            ZBarcode_Encode_and_Buffer(s, reinterpret_cast<const unsigned char*>(text), static_cast<int>(std::strlen(text)), 0));
        // Has to come before ZBarcode_Delete, which frees the bitmap.
        benchmark::DoNotOptimize(s->bitmap);
        ZBarcode_Delete(s);
    }
}

constexpr const char* kEan = "5901234123457";
// Without the check digit, which libzint adds: 17 + 3 x 22 = 83, so 7, the last digit of kEan.
constexpr const char* kZintEan = "590123412345";
constexpr const char* k128 = "KOV-2026/Order 12345";
constexpr const char* kMatrix = "KOV label 2026-12-15 lot 4711 price 3.99";
constexpr const char* kPdf =
    "Korvane receipt 2026-12-15 store 0042 till 07 cashier 113 total EUR 47.11 paid card 1234 thank you!!";

void BM_KelEan13(benchmark::State& s) { KelPaint(s, CODE_TYPE_EAN13, kEan); }
void BM_ZintEan13(benchmark::State& s) { ZintPaint(s, BARCODE_EANX, kZintEan); }
void BM_KelCode128(benchmark::State& s) { KelPaint(s, CODE_TYPE_CODE128, k128); }
void BM_ZintCode128(benchmark::State& s) { ZintPaint(s, BARCODE_CODE128, k128); }
void BM_KelDatamatrix40(benchmark::State& s) { KelPaint(s, CODE_TYPE_DATAMATRIX, kMatrix); }
void BM_ZintDatamatrix40(benchmark::State& s) { ZintPaint(s, BARCODE_DATAMATRIX, kMatrix); }
void BM_KelPdf417_100(benchmark::State& s) { KelPaint(s, CODE_TYPE_PDF417, kPdf); }
void BM_ZintPdf417_100(benchmark::State& s) { ZintPaint(s, BARCODE_PDF417, kPdf); }

// MaxiCode has a fixed size set by the printer resolution (here 203 dpi);
// the text needs mode 4, the mode libzint uses by default.
constexpr const char* kMaxi = "KOV PARCEL 2026-12-15 STORE 0042 TILL 07 ORDER 4711 WEIGHT 2.5 KG TO BERLIN DE 10115 THANKS";
void BM_KelMaxiCode(benchmark::State& state) {
    Band band;
    char data[128];
    std::strcpy(data, kMaxi);
    for (auto _ : state) {
        TYcodeBlk b{};
        b.codeID = CODE_TYPE_MAXICODE;
        b.codeStr = data;
        // 203 dpi is about 8 dots per mm, so 80 per 10 mm; this replaces the codeDots and
        // codeHeight of KelPaint.
        b.codeDp10mm = 80;
        b.codeFlags = CODE_RUHEL | CODE_RUHER | CODE_RUHET | CODE_RUHEB;
        b.codeRect = TYgrRect{0, 0, 576, 400};
        b.grafHdl = &band.port;
        if (CodePaint(&b) != 0) {
            state.SkipWithError("paint failed");
            break;
        }
    }
}
void BM_ZintMaxiCode(benchmark::State& s) { ZintPaint(s, BARCODE_MAXICODE, kMaxi); }

}  // namespace

// Benchmarks run in the order they are registered, which puts each pair side by side in the
// report.
BENCHMARK(BM_KelEan13);
BENCHMARK(BM_ZintEan13);
BENCHMARK(BM_KelCode128);
BENCHMARK(BM_ZintCode128);
BENCHMARK(BM_KelDatamatrix40);
BENCHMARK(BM_ZintDatamatrix40);
BENCHMARK(BM_KelPdf417_100);
BENCHMARK(BM_ZintPdf417_100);
BENCHMARK(BM_KelMaxiCode);
BENCHMARK(BM_ZintMaxiCode);
