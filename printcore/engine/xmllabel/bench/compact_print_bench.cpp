// What printing a compact label costs as its field count grows: a label of
// N fields loaded with DirectIO 4 on the virtual printer "TEST1", then
// PageModePrint 1, the layout option CLIPEMPTYFIELDS=TRUE and PageModePrint 3,
// for N from 1,000 to 100,000, with the fields in document order and in a
// random order. The time should grow with N: 20,000 fields within 5 times
// 5,000 fields in either order, 100,000 fields within 4.4 times 25,000 (4x
// the fields) and within a minute. Only the print is timed; the load before
// it is not.
//
// Counters: fields, ms (one print), us_per_field, load_ms (the load before
// it, not timed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "printcore/engine/printcore_exports.h"
#include "printcore/engine/tests/engine_bench_env.h"
#include "quarn/kelcfg/qn_config.h"

namespace compact_print_bench {

namespace fs = std::filesystem;

constexpr long kColumns = 20;       // 4 mm wide each on an 80 mm label
constexpr long kPitchUm = 750;      // 6 dots from row to row
constexpr long kHeightUm = 625;     // 5 dots high: the rows do not touch

// Rows of 20 fields: texts (every other one empty, so that the compact render
// drops it), lines and rectangles in turn. Each row is one cluster; a row of
// empty texts only vanishes.
std::string LabelOfFields(long count, bool shuffled) {
    std::vector<std::string> fields;
    fields.reserve(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i) {
        const long y = (i / kColumns) * kPitchUm, x = (i % kColumns) * 4000;
        char geometry[160];
        std::snprintf(geometry, sizeof geometry, "ID=\"%ld\" POS_X=\"%ld\" POS_Y=\"%ld\" WIDTH=\"3800\" HEIGHT=\"%ld\"",
                      i + 1, x, y, kHeightUm);
        switch (i % 4) {
            case 0:
                fields.push_back(std::string("<FIELD ") + geometry + " TYPE=\"4\"><ATTRS FONT=\"20487\"/><DATA TEXT=\"" +
                                 std::to_string(i % 1000) + "\" FORMAT=\"%s\"/></FIELD>");
                break;
            case 1:
                fields.push_back(std::string("<FIELD ") + geometry +
                                 " TYPE=\"4\"><ATTRS FONT=\"20487\"/><DATA TEXT=\"\" FORMAT=\"%s\"/></FIELD>");
                break;
            case 2: fields.push_back(std::string("<FIELD ") + geometry + " TYPE=\"1\"><ATTRS SIZE=\"1\"/></FIELD>"); break;
            default: fields.push_back(std::string("<FIELD ") + geometry + " TYPE=\"2\"><ATTRS FRAME=\"8\"/></FIELD>"); break;
        }
    }
    if (shuffled) {
        std::mt19937 random(55);
        std::shuffle(fields.begin(), fields.end(), random);
    }
    const long rows = (count + kColumns - 1) / kColumns;
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LABELFILE><LAYOUT SIZE_X=\"80000\" SIZE_Y=\"" +
                      std::to_string(rows * kPitchUm + 1000) + "\">";
    xml.reserve(static_cast<std::size_t>(count) * 140);
    for (const std::string& f : fields) xml += f;
    return xml + "</LAYOUT></LABELFILE>\n";
}

void CompactPrint(benchmark::State& state, bool shuffled) {
    engine_bench::Test1Bench engine(shuffled ? "cmprnd" : "cmpdoc", "dumps");
    if (engine.failure != nullptr) {
        state.SkipWithError(engine.failure);
        return;
    }
    // The printed label is written as a BMP, as the virtual printer does for a shop.
    const fs::path bitmaps = engine.root / "dumps" / "bitmaps";
    fs::create_directories(bitmaps);
    CQnConfig::SetString("./oemprinter/posprinter/driver/", "bitmappath", (bitmaps.string() + "/").c_str());
    CQnString enableText;
    if (PrintcoreSetDeviceEnabled(&engine.handle, true, enableText) != 0) {
        state.SkipWithError("TEST1 could not be enabled");
        return;
    }
    const long fields = state.range(0);
    const std::string file = (engine.root / ("compact" + std::to_string(fields) + ".xml")).string();
    std::ofstream(file) << LabelOfFields(fields, shuffled);
    const std::string options = "CLIPEMPTYFIELDS=TRUE";
    const std::string clip = "\x1b|*" + std::to_string(7 + options.size()) + "EKOVLAY;" + options + "\xc0\x80";
    double seconds = 0, loadSeconds = 0;
    long long prints = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::int32_t command = 4, data = 0, extended = 0;
        CQnString text(file.c_str()), error;
        const auto loadStart = std::chrono::steady_clock::now();
        const bool loaded = PrintcoreDirectIO(&engine.handle, &command, &data, text, error) == 0;
        loadSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();
        state.ResumeTiming();
        if (!loaded) {
            state.SkipWithError("the layout did not load");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        const std::int32_t result =
            PrintcorePageModePrint(&engine.handle, 1, error) != 0 ? 1
            : PrintcorePrintNormal(&engine.handle, clip.data(), static_cast<std::uint32_t>(clip.size()), &extended,
                                   error) != 0 ? 2
            : PrintcorePageModePrint(&engine.handle, 3, error);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++prints;
        if (result != 0) {
            static std::string why;
            why = "the compact label did not print (" + std::to_string(result) + "): " + error.GetText();
            state.SkipWithError(why.c_str());
            break;
        }
    }
    const double ms = prints > 0 ? seconds / static_cast<double>(prints) * 1000.0 : 0;
    state.counters["fields"] = static_cast<double>(fields);
    state.counters["ms"] = ms;
    state.counters["us_per_field"] = ms * 1000.0 / static_cast<double>(fields);
    state.counters["load_ms"] = prints > 0 ? loadSeconds / static_cast<double>(prints) * 1000.0 : 0;
}

void BM_CompactPrintDocumentOrder(benchmark::State& state) { CompactPrint(state, false); }
void BM_CompactPrintRandomOrder(benchmark::State& state) { CompactPrint(state, true); }

void FieldCounts(benchmark::internal::Benchmark* b) {
    for (const long fields : {1000, 5000, 20000, 25000, 100000}) b->Arg(fields);
    b->Unit(benchmark::kMillisecond)->Iterations(3);
}
BENCHMARK(BM_CompactPrintDocumentOrder)->Apply(FieldCounts);
BENCHMARK(BM_CompactPrintRandomOrder)->Apply(FieldCounts);

}  // namespace compact_print_bench
