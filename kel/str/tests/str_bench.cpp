// Speed of the formatter and of the UTF-8 walk.
#include <benchmark/benchmark.h>

#include <string>

#include "kel/str/str.h"

namespace {

// Times the formatter on a seven-directive format and on a bare %d, then a character walk and a
// validity check over texts of at least 64 KiB. The texts are built outside the timed loops, and
// DoNotOptimize keeps the compiler from dropping work whose result is unused.
void BM_StrPrintfMixed(benchmark::State& state) {
    char out[256];
    for (auto _ : state) {
        StrPrintfN(out, sizeof out, "%s %5d %#.2f %#x %D %T %O", "Artikel", 42, 1234567, 0xBEEF, 951825600, 951825600,
                   171);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_StrPrintfMixed);

void BM_StrPrintfDecimal(benchmark::State& state) {
    char out[64];
    std::int32_t v = 0;
    for (auto _ : state) {
        StrPrintfN(out, sizeof out, "%d", v++);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_StrPrintfDecimal);

void BM_Utf8Walk(benchmark::State& state) {
    // One repeat is 23 bytes and 16 characters and mixes sequences of one to four bytes. The
    // literal is split before "e" because a hex escape would take that letter as a further digit.
    std::string text;
    while (text.size() < 64 * 1024) text += "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC 12,50 \xF0\x9F\x98\x80 ";
    for (auto _ : state) {
        std::uint16_t n = 0;
        std::uint32_t chars = 0;
        for (const char* p = text.c_str(); *p != '\0'; p = StrChrNextUtf8(p)) ++chars;
        StrMemSize(text.c_str(), &n);
        benchmark::DoNotOptimize(chars);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Utf8Walk);

void BM_StrCheckUtf8(benchmark::State& state) {
    std::string text;
    while (text.size() < 64 * 1024) text += "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC 12,50 ";
    for (auto _ : state) benchmark::DoNotOptimize(StrCheckUtf8(text.c_str()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_StrCheckUtf8);

}  // namespace
