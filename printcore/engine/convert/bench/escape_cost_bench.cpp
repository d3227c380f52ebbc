// What in-line sequences cost as the request grows, on the virtual printer
// "TEST1" without a bitmap folder:
// - PrintNormal of N bold sequences (ESC|bC) followed by "x\n", for N from
//   100,000 to 1,000,000: the time should grow with N (400k within 4.5 times
//   100k);
// - ValidateEscString beside PrintNormal of the same repeated line
//   "ESC|bCx\n" (6 MB and 60 MB): the validation parses what PrintNormal
//   parses and renders nothing, so it should take no longer.
//
// Counters: bytes (the request's size), ns_per_byte.
#include <benchmark/benchmark.h>

#include <string>

#include "printcore/engine/printcore_exports.h"
#include "printcore/engine/tests/engine_bench_env.h"

namespace escape_cost_bench {

std::string Repeated(const std::string& part, long count) {
    std::string out;
    out.reserve(part.size() * static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i) out += part;
    return out;
}

// TEST1 open, claimed and enabled; failure names what went wrong.
struct EnabledTest1 : engine_bench::Test1Bench {
    EnabledTest1() : Test1Bench("esccost", "dumps") {
        CQnString text;
        if (failure == nullptr && PrintcoreSetDeviceEnabled(&handle, true, text) != 0) {
            failure = "TEST1 could not be enabled";
        }
    }
};

void Counters(benchmark::State& state, const std::string& data, double ms) {
    state.counters["bytes"] = static_cast<double>(data.size());
    state.counters["ms"] = ms;
    if (!data.empty()) state.counters["ns_per_byte"] = ms * 1e6 / static_cast<double>(data.size());
}

void PrintOnce(benchmark::State& state, const std::string& data) {
    EnabledTest1 engine;
    if (engine.failure != nullptr) {
        state.SkipWithError(engine.failure);
        return;
    }
    CQnString text;
    const double ms = engine_bench::MeanStepMs(state, "PrintNormal failed", [&] {
        std::int32_t extended = 0;
        return PrintcorePrintNormal(&engine.handle, data.data(), static_cast<std::uint32_t>(data.size()), &extended,
                                    text) == 0;
    });
    Counters(state, data, ms);
}

void ValidateOnce(benchmark::State& state, const std::string& data) {
    EnabledTest1 engine;
    if (engine.failure != nullptr) {
        state.SkipWithError(engine.failure);
        return;
    }
    CQnString text;
    const double ms = engine_bench::MeanStepMs(state, "ValidateEscString refused the data", [&] {
        return PrintcoreValidateEscString(&engine.handle, data.data(), static_cast<std::uint32_t>(data.size()), text);
    });
    Counters(state, data, ms);
}

// N bold sequences, then one short line.
void BM_PrintNormalBoldSequences(benchmark::State& state) {
    PrintOnce(state, Repeated("\x1b|bC", state.range(0)) + "x\n");
}
BENCHMARK(BM_PrintNormalBoldSequences)
    ->Arg(100000)
    ->Arg(200000)
    ->Arg(400000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The line "ESC|bCx\n" repeated to state.range(0) bytes.
std::string BoldLines(long bytes) {
    const std::string line = "\x1b|bCx\n";
    return Repeated(line, bytes / static_cast<long>(line.size()));
}

void BM_ValidateEscStringBoldLines(benchmark::State& state) { ValidateOnce(state, BoldLines(state.range(0))); }
void BM_PrintNormalBoldLines(benchmark::State& state) { PrintOnce(state, BoldLines(state.range(0))); }

BENCHMARK(BM_ValidateEscStringBoldLines)->Arg(6000000)->Arg(24000000)->Arg(60000000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PrintNormalBoldLines)->Arg(6000000)->Arg(60000000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace escape_cost_bench
