// CQnString append and compare against std::string.
#include <benchmark/benchmark.h>

#include <string>

#include "quarn/qn_string.h"

namespace {

// Each iteration starts from an empty string, so the cost of growing is part of the time. Argument
// 16 builds 16 * 8 = 128 characters, 256 builds 2048.
void BM_QnStringAppend(benchmark::State& state) {
    const auto pieces = static_cast<int>(state.range(0));
    for (auto _ : state) {
        CQnString s;
        for (int i = 0; i < pieces; ++i) s += "abcdefgh";
        benchmark::DoNotOptimize(s.GetText());
    }
    // Counts appended pieces, not strings, which makes the rates for 16 and 256 comparable.
    state.SetItemsProcessed(state.iterations() * pieces);
}
BENCHMARK(BM_QnStringAppend)->Arg(16)->Arg(256);

void BM_StdStringAppend(benchmark::State& state) {
    const auto pieces = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::string s;
        for (int i = 0; i < pieces; ++i) s += "abcdefgh";
        benchmark::DoNotOptimize(s.data());
    }
    state.SetItemsProcessed(state.iterations() * pieces);
}
BENCHMARK(BM_StdStringAppend)->Arg(16)->Arg(256);

// The texts first differ at index 200, 'l' against 'r', so an ordering compare has to pass the
// whole prefix. Their lengths, 204 and 205, differ too, so an equality test may end early.
const std::string kLeft = std::string(200, 'k') + "left";
const std::string kRight = std::string(200, 'k') + "right";

void BM_QnStringCompare(benchmark::State& state) {
    // Built outside the loop, so only the compares are timed.
    const CQnString a(kLeft.c_str()), b(kRight.c_str());
    for (auto _ : state) {
        benchmark::DoNotOptimize(a < b);
        benchmark::DoNotOptimize(a == b);
    }
}
BENCHMARK(BM_QnStringCompare);

void BM_StdStringCompare(benchmark::State& state) {
    const std::string a(kLeft), b(kRight);
    for (auto _ : state) {
        benchmark::DoNotOptimize(a < b);
        benchmark::DoNotOptimize(a == b);
    }
}
BENCHMARK(BM_StdStringCompare);

// Texts with a shared prefix of two-byte characters: the compare walks them by code point.
std::string Umlauts(const char* tail) {
    std::string text;
    // 100 characters of two bytes give 200 bytes, the same prefix size as in kLeft.
    for (int i = 0; i < 100; ++i) text += "\xC3\xA4";
    return text + tail;
}
const std::string kWideLeft = Umlauts("left");
const std::string kWideRight = Umlauts("right");

void BM_QnStringCompareNonAscii(benchmark::State& state) {
    const CQnString a(kWideLeft.c_str()), b(kWideRight.c_str());
    for (auto _ : state) {
        benchmark::DoNotOptimize(a < b);
        benchmark::DoNotOptimize(a == b);
    }
}
BENCHMARK(BM_QnStringCompareNonAscii);

// std::string compares bytes without regard to characters, which makes this the baseline for the
// code point walk.
void BM_StdStringCompareNonAscii(benchmark::State& state) {
    const std::string a(kWideLeft), b(kWideRight);
    for (auto _ : state) {
        benchmark::DoNotOptimize(a < b);
        benchmark::DoNotOptimize(a == b);
    }
}
BENCHMARK(BM_StdStringCompareNonAscii);

void BM_QnStringCopy(benchmark::State& state) {
    const CQnString a(kLeft.c_str());
    for (auto _ : state) {
        CQnString copy(a);
        benchmark::DoNotOptimize(copy.GetText());
    }
}
BENCHMARK(BM_QnStringCopy);

// At 204 characters the text exceeds the usual in-place buffer, so the time includes allocating
// and freeing.
void BM_StdStringCopy(benchmark::State& state) {
    const std::string a(kLeft);
    for (auto _ : state) {
        std::string copy(a);
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_StdStringCopy);

}  // namespace
