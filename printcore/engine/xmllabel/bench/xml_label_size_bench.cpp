// What loading an XML label costs as its field count grows: DirectIO 4
// (load layout) of a label file with N fields on the virtual printer
// "TEST1", for N from 5,000 to 100,000. The time should grow with N:
// 20,000 fields within 4 times 5,000 fields and under 2 s.
//
// Counters: fields, us_per_field.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "printcore/engine/printcore_exports.h"
#include "printcore/engine/tests/engine_bench_env.h"

namespace xml_label_size_bench {

// Texts, barcodes, lines, rectangles and icons in turn, 20 a row 4 mm wide,
// rows 0.75 mm apart: 100,000 fields fit in a label's longest 32,766 dots.
constexpr long kColumns = 20;
constexpr long kPitchUm = 750;

std::string LabelOfFields(long count) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LABELFILE><LAYOUT SIZE_X=\"80000\" SIZE_Y=\"" +
                      std::to_string((count / kColumns + 1) * kPitchUm) + "\">";
    xml.reserve(static_cast<std::size_t>(count) * 170);
    for (long i = 0; i < count; ++i) {
        const long y = (i / kColumns) * kPitchUm, x = (i % kColumns) * 4000;
        char geometry[160];
        std::snprintf(geometry, sizeof geometry, "ID=\"%ld\" POS_X=\"%ld\" POS_Y=\"%ld\" WIDTH=\"3800\" HEIGHT=\"625\"",
                      i + 1, x, y);
        switch (i % 5) {
            case 0:
                xml += std::string("<FIELD ") + geometry + " TYPE=\"4\"><ATTRS FONT=\"20499\" ADJUST_H=\"2\"/>" +
                       "<DATA TEXT=\"Article " + std::to_string(i) + "\" FORMAT=\"%s\"/></FIELD>";
                break;
            case 1:
                xml += std::string("<FIELD ") + geometry + " TYPE=\"6\"><DATA CODE_ID=\"3\" CODE_DOTS=\"2\" " +
                       "CODE_FLAGS=\"0xA1\" CODE_DP10MM=\"80\" CODE_STR=\"ART-" + std::to_string(1000 + i) +
                       "\"/></FIELD>";
                break;
            case 2: xml += std::string("<FIELD ") + geometry + " TYPE=\"1\"><ATTRS SIZE=\"2\"/></FIELD>"; break;
            case 3:
                xml += std::string("<FIELD ") + geometry + " TYPE=\"2\"><ATTRS FRAME=\"8\" FILL=\"1\"/></FIELD>";
                break;
            default:
                xml += std::string("<FIELD ") + geometry + " TYPE=\"11\"><DATA ENCTEXT=\"Price @2412.50\"/></FIELD>";
                break;
        }
    }
    return xml + "</LAYOUT></LABELFILE>\n";
}

void BM_LoadLayoutOfFields(benchmark::State& state) {
    engine_bench::Test1Bench engine("xmlsize", "dumps");
    if (engine.failure != nullptr) {
        state.SkipWithError(engine.failure);
        return;
    }
    // DirectIO answers only an enabled device.
    CQnString enableText;
    if (PrintcoreSetDeviceEnabled(&engine.handle, true, enableText) != 0) {
        state.SkipWithError("TEST1 could not be enabled");
        return;
    }
    const long fields = state.range(0);
    const std::string file = (engine.root / ("fields" + std::to_string(fields) + ".xml")).string();
    std::ofstream(file) << LabelOfFields(fields);
    const double ms = engine_bench::MeanStepMs(state, "the layout did not load", [&] {
        std::int32_t command = 4, data = 0;
        CQnString text(file.c_str()), error;
        const bool loaded = PrintcoreDirectIO(&engine.handle, &command, &data, text, error) == 0;
        if (!loaded) std::fprintf(stderr, "DirectIO 4: %s\n", error.GetText());
        return loaded;
    });
    state.counters["fields"] = static_cast<double>(fields);
    state.counters["ms"] = ms;
    state.counters["us_per_field"] = ms * 1000.0 / static_cast<double>(fields);
}
BENCHMARK(BM_LoadLayoutOfFields)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(25000)
    ->Arg(40000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace xml_label_size_bench
