// DirectIO and the zone checks against what they stand on, measured in the
// same run:
// - BM_StrobeTimeThroughDirectIO: command 12 (the strobe time of the store)
//   against CQnConfig::GetUInt8 of the same key. Counters: directio_ns,
//   store_ns, ratio = directio_ns / store_ns (target within 1.3).
// - BM_CalibzoneCheckOf40Fields: the calibration-zone check of a layout of
//   40 fields against the check load of the same file. Counters: check_us,
//   load_us, ratio = check_us / load_us (target below 0.1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "printcore/engine/core/engine_config.h"
#include "printcore/engine/printcore_exports.h"
#include "printcore/engine/tests/engine_bench_env.h"
#include "quarn/kelcfg/qn_config.h"

namespace directio_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Ns(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// The engine started on folders of its own with "TEST1" open and claimed.
struct Bench : engine_bench::Test1Bench {
    Bench() : Test1Bench("db", "dumps") {}
};

void BM_StrobeTimeThroughDirectIO(benchmark::State& state) {
    Bench bench;
    if (bench.failure != nullptr) {
        state.SkipWithError(bench.failure);
        return;
    }
    const CQnString section = PrintcorePrinterSection("TEST1");
    std::int32_t id = 11, data = 90;
    CQnString string, text;
    if (PrintcoreDirectIO(&bench.handle, &id, &data, string, text) != 0) {
        state.SkipWithError("the strobe time could not be set");
        return;
    }
    double directioNs = 0, storeNs = 0;
    for (auto _ : state) {
        id = 12;
        string = "";
        auto start = Clock::now();
        const std::int32_t result = PrintcoreDirectIO(&bench.handle, &id, &data, string, text);
        directioNs += Ns(start);
        std::uint8_t value = 0;
        start = Clock::now();
        const TQuarnResult read = CQnConfig::GetUInt8(section, "strobe_time_percent", value, nullptr);
        storeNs += Ns(start);
        if (result != 0 || read != 0 || data != 90 || value != 90) {
            state.SkipWithError("the strobe time did not read back");
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["directio_ns"] = n > 0 ? directioNs / n : 0;
    state.counters["store_ns"] = n > 0 ? storeNs / n : 0;
    state.counters["ratio"] = storeNs > 0 ? directioNs / storeNs : 0;
}
BENCHMARK(BM_StrobeTimeThroughDirectIO);

// 40 fields: the zone, three listed text fields inside it, 36 others around.
std::string FortyFieldLayout() {
    std::string xml =
        "<LABELFILE><LAYOUT DPM=\"8000\" SIZE_X=\"80000\" SIZE_Y=\"120000\" REVERSION=\"1\">"
        "<FIELD ID=\"239\" TYPE=\"2\" POS_X=\"5000\" POS_Y=\"60000\" WIDTH=\"70000\" HEIGHT=\"50000\"/>";
    const auto field = [&xml](int id, int type, int x, int y, int w, int h) {
        xml += "<FIELD ID=\"" + std::to_string(id) + "\" TYPE=\"" + std::to_string(type) + "\" POS_X=\"" +
               std::to_string(x) + "\" POS_Y=\"" + std::to_string(y) + "\" WIDTH=\"" + std::to_string(w) +
               "\" HEIGHT=\"" + std::to_string(h) + "\">";
        if (type == 4) xml += "<ATTRS FONT=\"3\"/><DATA TEXT=\"1,99 EUR\"/>";
        xml += "</FIELD>";
    };
    field(1, 4, 10000, 65000, 20000, 8000);
    field(5, 4, 10000, 80000, 20000, 8000);
    field(7, 4, 40000, 65000, 20000, 8000);
    for (int i = 0; i < 36; ++i)
        field(100 + i, i % 2 == 0 ? 4 : 2, 2000 + (i % 6) * 12000, 2000 + (i / 6) * 9000, 10000, 7000);
    return xml + "</LAYOUT></LABELFILE>";
}

void BM_CalibzoneCheckOf40Fields(benchmark::State& state) {
    Bench bench;
    if (bench.failure != nullptr) {
        state.SkipWithError(bench.failure);
        return;
    }
    const fs::path file = bench.root / "forty.xml";
    std::ofstream(file) << FortyFieldLayout();
    const CQnFilePath path(file.c_str(), CQnFilePath::kKindFile);
    CQnString text;
    double loadNs = 0, checkNs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        const std::int32_t loaded = PrintcoreCZLoadLayoutForCheck(path, text);
        loadNs += Ns(start);
        start = Clock::now();
        const std::int32_t checked = PrintcoreCZCheckCurrentLayoutCalibzone(nullptr, text);
        checkNs += Ns(start);
        if (loaded != 0 || checked != 0) {
            state.SkipWithError(text.GetText());
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["load_us"] = n > 0 ? loadNs / n / 1000 : 0;
    state.counters["check_us"] = n > 0 ? checkNs / n / 1000 : 0;
    state.counters["ratio"] = loadNs > 0 ? checkNs / loadNs : 0;
}
BENCHMARK(BM_CalibzoneCheckOf40Fields);

}  // namespace directio_bench
