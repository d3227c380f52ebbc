// The external health check against the printer it runs on: the whole test
// ticket, printed on the virtual printer "TEST1", must take far less time
// than a 300 mm/s printer needs for it.
//
// Counters: ticket_rows (rows of the bitmaps one check printed, read back
// in the same run), printer_ms (the time a 300 mm/s printer takes for them
// at 8 rows per mm), engine_ms (one level-2 check here, without bitmap
// files), ratio = engine_ms / printer_ms (target below 0.1).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "printcore/engine/core/engine_config.h"
#include "printcore/engine/core/engine_instance.h"
#include "printcore/engine/tests/engine_bench_env.h"
#include "quarn/kelcfg/qn_config.h"

namespace health_bench {

namespace fs = std::filesystem;

// The engine started on folders of its own with "TEST1" open and claimed.
struct Bench : engine_bench::Test1Bench {
    Bench() : Test1Bench("hb", "dumps") {
        if (failure == nullptr) fs::create_directories(root / "dumps" / "ticket");
    }

    bool Check() {
        bool healthy = false;
        CQnString text;
        return PrintcoreCheckHealth(&handle, 2, healthy, text) == 0 && healthy;
    }

    // The rows of the bitmaps one check writes into the bitmap folder.
    int TicketRows() {
        const fs::path folder = root / "dumps" / "ticket";
        PrintcoreInstance& r = PrintcoreInstanceAt(handle);
        r.configCache.bitmapPath = CQnFilePath((folder.string() + "/").c_str(), CQnFilePath::kKindDirectory);
        CQnConfig::SetString(PRINTCORE_SECTION_DRIVER, "bitmappath", (folder.string() + "/").c_str());
        const bool checked = Check();
        CQnConfig::SetString(PRINTCORE_SECTION_DRIVER, "bitmappath", "");
        r.configCache.bitmapPath = CQnFilePath();
        if (!checked) return 0;
        int rows = 0;
        for (const auto& entry : fs::directory_iterator(folder)) rows += engine_bench::BmpRows(entry.path());
        return rows;
    }
};

void BM_ExternalHealthCheckOnTest1(benchmark::State& state) {
    Bench bench;
    if (bench.failure != nullptr) {
        state.SkipWithError(bench.failure);
        return;
    }
    const int rows = bench.TicketRows();
    if (rows == 0) {
        state.SkipWithError("the check printed no bitmap");
        return;
    }
    const double engineMs = engine_bench::MeanStepMs(state, "a check failed", [&] { return bench.Check(); });
    const double printerMs = engine_bench::PrinterMs(rows);
    state.counters["ticket_rows"] = rows;
    state.counters["printer_ms"] = printerMs;
    state.counters["engine_ms"] = engineMs;
    state.counters["ratio"] = printerMs > 0 ? engineMs / printerMs : 0;
}
BENCHMARK(BM_ExternalHealthCheckOnTest1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace health_bench
