// PrintNormal of a 40-line receipt with a Code 128 symbol on the virtual
// printer "TEST1", without a bitmap folder (nothing is written), against
// the time a 300 mm/s thermal printer needs to print its length. The length
// comes from the BMP of the same receipt, printed once at the start.
//
// Counters: printer_ms (the printer's time for the receipt), ratio (engine
// time / printer time; the target is below 0.01).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/folders/testing/temp_root.h"
#include "platform/ipc/ipc.h"
#include "printcore/device/kovlineprn.h"
#include "printcore/engine/convert/bench/bench_receipt.h"
#include "printcore/engine/core/engine_instance.h"
#include "printcore/engine/printcore_exports.h"
#include "quarn/kelcfg/qn_config.h"

namespace receipt_bench {

namespace fs = std::filesystem;

constexpr double kPrinterMmPerSecond = 300.0;
constexpr double kDotsPerMm = 8.0;

using printcore_bench::Receipt;

// The engine started on folders of its own, one instance claimed and enabled on "TEST1".
class Engine {
public:
    Engine() {
        root_ = tree_.Root();
        // Bitmaps are written only beneath the dump folder.
        bitmaps_ = tree_.SetFolder("KOV_DUMP_DIR", "dumps") + "/bitmaps";
        fs::create_directories(bitmaps_);
        tree_.OwnIpcPrefix();
        kov::ipc::IpcPrefixSet("");
        const std::string store = (root_ / "kelcfg.ini").string() + "*--trcreaderon FALSE --kel-init-nokovhal";
        ok_ = PrintcoreOptionalPreInit(store.c_str()) == 0 && PrintcoreInit() == 0;
        if (!ok_) return;
        PrintcoreGlobals& g = PrintcoreGlobalsGet();
        g.fontsPath = ((root_ / "fonts").string() + "/").c_str();
        CQnConfig::SetString("./oemprinter/posprinter/driver/", "bitmappath",
                             (bitmaps_.string() + "/").c_str());
        CQnString text;
        ok_ = PrintcoreOpen("TEST1", &h_, text) == 0 && PrintcoreClaim(&h_, 1000, text) == 0 &&
              PrintcoreSetDeviceEnabled(&h_, true, text) == 0;
    }
    ~Engine() {
        CQnString text;
        if (ok_) PrintcoreClose(&h_, text);
        PrintcoreExit();
        kov::ipc::IpcRemoveAll(tree_.IpcPrefix());
    }
    bool Ok() const { return ok_; }
    std::uint32_t* Handle() { return &h_; }
    // Rows of the receipt's BMP (printed with the bitmap folder set), then the folder is dropped.
    int ReceiptRows(const std::string& receipt) {
        std::int32_t extended = 0;
        CQnString text;
        if (PrintcorePrintNormal(&h_, receipt.data(), static_cast<std::uint32_t>(receipt.size()), &extended, text) !=
            0) {
            return 0;
        }
        int rows = 0;
        for (const auto& e : fs::directory_iterator(bitmaps_)) {
            std::ifstream in(e.path(), std::ios::binary);
            char header[26] = {};
            in.read(header, sizeof header);
            std::int32_t height = 0;
            std::memcpy(&height, header + 22, 4);
            rows += height < 0 ? -height : height;
        }
        PrintcoreInstanceAt(h_).configCache.bitmapPath = CQnFilePath();
        KovLinePrnBmpPathSet("");
        return rows;
    }

private:
    kov::testing::TempRoot tree_{"rcptbench", kov::testing::TempRoot::Layout::RunBelow};
    fs::path root_;
    fs::path bitmaps_;
    std::uint32_t h_ = 0;
    bool ok_ = false;
};

void BM_ReceiptOnTest1(benchmark::State& state) {
    Engine engine;
    if (!engine.Ok()) {
        state.SkipWithError("engine or printer not ready");
        return;
    }
    const std::string receipt = Receipt();
    const int rows = engine.ReceiptRows(receipt);
    if (rows == 0) {
        state.SkipWithError("the receipt did not print");
        return;
    }
    const double printerSeconds = rows / kDotsPerMm / kPrinterMmPerSecond;
    std::int32_t extended = 0;
    CQnString text;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const std::int32_t result =
            PrintcorePrintNormal(engine.Handle(), receipt.data(), static_cast<std::uint32_t>(receipt.size()),
                                 &extended, text);
        if (result != 0) {
            state.SkipWithError(text.GetText());
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["rows"] = rows;
    state.counters["printer_ms"] = printerSeconds * 1000.0;
    if (state.iterations() > 0) state.counters["ratio"] = seconds / static_cast<double>(state.iterations()) / printerSeconds;
}
BENCHMARK(BM_ReceiptOnTest1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace receipt_bench
