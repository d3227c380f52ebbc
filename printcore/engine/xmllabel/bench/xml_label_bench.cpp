// LoadXmlLabelFile of a label file with 100 fields against libxml2's parse of
// the same file alone (target: within 3 times).
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "kel/code/code.h"
#include "kel/font/font.h"
#include "kel/lay/lay.h"
#include "platform/folders/testing/temp_root.h"
#include "printcore/engine/label/label.h"
#include "printcore/engine/label/label_bridge.h"
#include "printcore/engine/xmllabel/xml_label.h"

namespace xmllabelbench {

// Texts, barcodes, lines, rectangles and icons in turn, on a 80 x 200 mm label.
std::string HundredFields() {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LABELFILE><LAYOUT SIZE_X=\"80000\" SIZE_Y=\"200000\">";
    for (int i = 0; i < 100; ++i) {
        // Two columns 40000 apart and rows 4000 apart: i = 99 gives x = 40000 and y = 196000, so
        // with its height of 3500 the last field ends at 199500, still inside SIZE_Y.
        const int y = (i / 2) * 4000, x = (i % 2) * 40000;
        char geometry[160];
        std::snprintf(geometry, sizeof geometry, "ID=\"%d\" POS_X=\"%d\" POS_Y=\"%d\" WIDTH=\"38000\" HEIGHT=\"3500\"",
                      i + 1, x, y);
        // Each kind comes up 20 times in 100. As 5 is odd, a kind changes column from one turn to
        // the next: texts fall on i = 0, 5, 10, at x = 0, 40000, 0.
        switch (i % 5) {
            case 0:
                // The %s goes into the file as it stands, since this string is appended and never
                // passed through snprintf.
                xml += std::string("<FIELD ") + geometry + " TYPE=\"4\"><ATTRS FONT=\"20499\" ADJUST_H=\"2\"/>" +
                       "<DATA TEXT=\"Article " + std::to_string(i) + "\" FORMAT=\"%s\"/></FIELD>";
                break;
            case 1:
                xml += std::string("<FIELD ") + geometry + " TYPE=\"6\"><DATA CODE_ID=\"3\" CODE_DOTS=\"2\" " +
                       "CODE_FLAGS=\"0xA1\" CODE_DP10MM=\"80\" CODE_STR=\"ART-" + std::to_string(1000 + i) + "\"/></FIELD>";
                break;
            case 2:
                xml += std::string("<FIELD ") + geometry + " TYPE=\"1\"><ATTRS SIZE=\"2\"/></FIELD>";
                break;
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

// The render environment and the file, made once; the folder is made first,
// so it outlives every static object made after it.
const std::string& LabelFile() {
    static kov::testing::TempRoot tree("kov_xmllabel_bench_");
    static const std::string path = [] {
        const std::string dir = tree.Dir();
        tree.Set("KOV_DUMP_DIR", dir);
        // The chain stops at the first step that fails, and the abort keeps either benchmark from
        // timing a half-started environment.
        if (FontInit() != 0 || PrintcoreRenderInit() != 0 || CodeInit() != 0 || LayInit() != 0 ||
            PrintcoreRenderDeviceCreate(640) != 0)
            std::abort();
        const std::string file = dir + "/hundred.xml";
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before its path is handed out.
        std::ofstream(file) << HundredFields();
        return file;
    }();
    return path;
}

void BM_LoadXmlLabelFile(benchmark::State& state) {
    // Fetched before the loop, so that the one-time set-up on the first call is not timed.
    const std::string& file = LabelFile();
    for (auto _ : state) {
        auto label = std::make_unique<CLabel>(80000, 60000, nullptr, nullptr, nullptr, nullptr, false);
        // The count is checked too, because a load that dropped fields would look faster than it
        // is. The label is new in each pass, so its making and destruction are part of the time.
        if (!LoadXmlLabelFile(file.c_str(), label.get()) || label->GetFieldCount() != 100) {
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(label.get());
    }
}
BENCHMARK(BM_LoadXmlLabelFile)->Unit(benchmark::kMicrosecond);

// libxml2 alone, with the framework's options, the library kept running.
void BM_Libxml2ParseOnly(benchmark::State& state) {
    const std::string& file = LabelFile();
    xmlInitParser();
    for (auto _ : state) {
        xmlDocPtr doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS);
        if (doc == nullptr) {
            state.SkipWithError("parse failed");
            break;
        }
        // Freed inside the loop, so the tree's release is timed as the label's is above, and
        // memory does not grow with the iterations.
        xmlFreeDoc(doc);
    }
}
BENCHMARK(BM_Libxml2ParseOnly)->Unit(benchmark::kMicrosecond);

}  // namespace xmllabelbench
