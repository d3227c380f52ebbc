// What a call prints, measured from the BMP files the virtual printer "TEST1"
// wrote: the rows of a call of many feeds and of the unrelated line after
// it, the rows of a call of many text lines against the rows of its lines
// printed one by one, and what a request of long feeds writes. Each case
// runs once; the counters hold the rows (or bytes) printed and expected, the
// call's result and the process's peak resident size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "printcore/device/kovlineprn.h"
#include "printcore/engine/core/engine_instance.h"
#include "printcore/engine/printcore_exports.h"
#include "printcore/engine/tests/engine_bench_env.h"
#include "quarn/kelcfg/qn_config.h"

namespace call_output_bench {

namespace fs = std::filesystem;

// TEST1 claimed and enabled, printing into a bitmap folder below the dump folder.
class Printer : public engine_bench::Test1Bench {
public:
    fs::path bitmaps;

    Printer() : Test1Bench("callout", "dumps") {
        bitmaps = root / "dumps" / "bitmaps";
        fs::create_directories(bitmaps);
        if (failure != nullptr) return;
        CQnConfig::SetString("./oemprinter/posprinter/driver/", "bitmappath", (bitmaps.string() + "/").c_str());
        CQnString text;
        // The claim loaded the printer's settings before the bitmap folder was set.
        if (PrintcoreConfigCache::Load(&handle, text) != 0 || PrintcoreSetDeviceEnabled(&handle, true, text) != 0)
            failure = "TEST1 could not be enabled";
    }

    std::int32_t Print(const std::string& data) {
        std::int32_t extended = 0;
        CQnString text;
        return PrintcorePrintNormal(&handle, data.data(), static_cast<std::uint32_t>(data.size()), &extended, text);
    }

    // Rows and bytes of the BMP files written since the last call; the files are removed.
    struct Output {
        long rows = 0;
        long bytes = 0;
        long files = 0;
    };
    Output Take() {
        Output out;
        for (const auto& e : fs::directory_iterator(bitmaps)) {
            out.rows += engine_bench::BmpRows(e.path());
            out.bytes += static_cast<long>(fs::file_size(e.path()));
            ++out.files;
            fs::remove(e.path());
        }
        return out;
    }
};

double PeakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string Repeated(const std::string& part, long count) {
    std::string out;
    out.reserve(part.size() * static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i) out += part;
    return out;
}

// N line feed sequences in one call, then "hello" and a line feed in the next.
void BM_FeedsThenALine(benchmark::State& state) {
    Printer printer;
    if (printer.failure != nullptr) {
        state.SkipWithError(printer.failure);
        return;
    }
    const long feeds = state.range(0);
    printer.Print("hello\n");
    const long lineRows = printer.Take().rows;
    const std::string data = Repeated("\x1b|lF", feeds);
    for (auto _ : state) {
        state.counters["result"] = printer.Print(data);
        state.counters["call_rows"] = static_cast<double>(printer.Take().rows);
        state.counters["next_result"] = printer.Print("hello\n");
        state.counters["next_rows"] = static_cast<double>(printer.Take().rows);
    }
    state.counters["call_rows_expected"] = static_cast<double>(feeds);
    state.counters["next_rows_expected"] = static_cast<double>(lineRows);
    state.counters["peak_rss_MiB"] = PeakRssMiB();
}

// N numbered text lines in one call against the rows of one such line.
void BM_TextLines(benchmark::State& state) {
    Printer printer;
    if (printer.failure != nullptr) {
        state.SkipWithError(printer.failure);
        return;
    }
    const long lines = state.range(0);
    printer.Print("line 1\n");
    const long lineRows = printer.Take().rows;
    std::string data;
    for (long i = 1; i <= lines; ++i) data += "line " + std::to_string(i) + "\n";
    for (auto _ : state) {
        state.counters["result"] = printer.Print(data);
        state.counters["rows"] = static_cast<double>(printer.Take().rows);
    }
    state.counters["rows_expected"] = static_cast<double>(lines * lineRows);
    state.counters["peak_rss_MiB"] = PeakRssMiB();
}

// ESC|100lF N times: 100 N white rows, 72 bytes each.
void BM_LongFeeds(benchmark::State& state) {
    Printer printer;
    if (printer.failure != nullptr) {
        state.SkipWithError(printer.failure);
        return;
    }
    const long count = state.range(0);
    const std::string data = Repeated("\x1b|100lF", count);
    for (auto _ : state) {
        state.counters["result"] = printer.Print(data);
        const Printer::Output out = printer.Take();
        state.counters["rows"] = static_cast<double>(out.rows);
        state.counters["files"] = static_cast<double>(out.files);
        state.counters["MiB"] = static_cast<double>(out.bytes) / (1024.0 * 1024.0);
    }
    state.counters["request_KiB"] = static_cast<double>(data.size()) / 1024.0;
    state.counters["peak_rss_MiB"] = PeakRssMiB();
}

BENCHMARK(BM_FeedsThenALine)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TextLines)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LongFeeds)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace call_output_bench
