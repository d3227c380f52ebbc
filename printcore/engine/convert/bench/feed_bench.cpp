// What a feed costs: one PrintNormal of 100,000 line feed sequences (ESC|lF,
// each a white label of one line) beside one of 100,000 line feed
// characters, on the virtual printer "TEST1" without a bitmap folder. A
// feed's label needs a device only as high as the line it feeds, so both
// requests should take about the same time.
#include <benchmark/benchmark.h>

#include <string>

#include "printcore/engine/printcore_exports.h"
#include "printcore/engine/tests/engine_bench_env.h"

namespace feed_bench {

constexpr int kFeeds = 100000;

std::string Repeated(const std::string& part) {
    std::string out;
    out.reserve(part.size() * kFeeds);
    for (int i = 0; i < kFeeds; ++i) out += part;
    return out;
}

void PrintInOneRequest(benchmark::State& state, const std::string& data) {
    engine_bench::Test1Bench engine("feed", "dumps");
    CQnString text;
    if (engine.failure == nullptr && PrintcoreSetDeviceEnabled(&engine.handle, true, text) != 0) {
        engine.failure = "TEST1 could not be enabled";
    }
    if (engine.failure != nullptr) {
        state.SkipWithError(engine.failure);
        return;
    }
    for (auto _ : state) {
        std::int32_t extended = 0;
        if (PrintcorePrintNormal(&engine.handle, data.data(), static_cast<std::uint32_t>(data.size()), &extended,
                                 text) != 0) {
            state.SkipWithError(text.GetText());
            break;
        }
    }
    state.counters["request_bytes"] = static_cast<double>(data.size());
}

void BM_100000FeedSequencesInOneRequest(benchmark::State& state) { PrintInOneRequest(state, Repeated("\x1b|lF")); }
void BM_100000LineFeedsInOneRequest(benchmark::State& state) { PrintInOneRequest(state, Repeated("\n")); }

BENCHMARK(BM_100000FeedSequencesInOneRequest)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_100000LineFeedsInOneRequest)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace feed_bench
