// The label print road against the printer it feeds: a 40-line receipt
// label rendered and printed on the virtual printer "TEST1" must take far
// less time than a 300 mm/s printer needs to print it, and a claimed engine
// instance must hold far less memory than its printer's band memory.
//
// Counters: label_rows (rows of the printed bitmap, read back from the BMP
// of one print in the same run), printer_ms (the time a 300 mm/s printer
// takes for them at 8 rows per mm), engine_ms (one render and print here),
// ratio = engine_ms / printer_ms (target below 0.01), instance_bytes (the
// instance record and what the claim left allocated for it) and
// memory_ratio = instance_bytes / 0x30000 (target below 0.25).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "printcore/device/kovlineprn.h"
#include "printcore/device/kovlineprn_backend.h"
#include "printcore/device/virtual/kovvirtual.h"
#include "printcore/engine/core/engine_config.h"
#include "printcore/engine/core/engine_instance.h"
#include "printcore/engine/core/engine_label_print.h"
#include "printcore/engine/core/engine_label_store.h"
#include "printcore/engine/core/engine_printer.h"
#include "printcore/engine/label/field_data.h"
#include "printcore/engine/label/label.h"
#include "printcore/engine/printcore_exports.h"
#include "printcore/engine/tests/engine_bench_env.h"

// Live heap bytes of the process, for the instance's memory.
namespace print_road_bench_heap {
std::atomic<long long> gLive{0};
}

void* operator new(std::size_t size) {
    void* p = std::malloc(size + 16);
    if (p == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = size;
    print_road_bench_heap::gLive += static_cast<long long>(size);
    return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    char* block = static_cast<char*>(p) - 16;
    print_road_bench_heap::gLive -= static_cast<long long>(*reinterpret_cast<std::size_t*>(block));
    std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
// The nothrow forms too, so that every block these deletes free was counted
// by the new above (a sanitizer build would otherwise hand them its own).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace print_road_bench {

namespace fs = std::filesystem;

constexpr int kLines = 40;
constexpr int kLineDots = 30;

// The engine started on a folder of its own with instance 3 claimed on the
// virtual printer.
struct Bench : engine_bench::BenchEngine {
    std::uint32_t handle = 3;
    long long instanceBytes = 0;
    bool ok = false;

    Bench() : BenchEngine("prb", "bitmaps") {
        if (failure != nullptr) return;
        // Each repetition has a root of its own, so the store is named.
        if (!StartWithStore()) return;
        PrintcoreInstance& r = PrintcoreInstanceAt(handle);
        PrintcoreResetInstance(r);
        r.deviceName = "TEST1";
        r.index = static_cast<std::int32_t>(handle);
        r.state = PRINTCORE_STATE_IDLE;
        r.printerHandle = KovLinePrnOpen(KOVLINEPRN_ID_VIRTUAL);
        if (r.printerHandle == 0) return;
        // The engine's part of the claim, measured on the heap.
        const long long before = print_road_bench_heap::gLive.load();
        CQnString text;
        std::uint32_t dots = 432;
        PrintcoreGetPrinterMaxDotsPerLine(&handle, dots, text);
        r.configCache.maxDotsPerLine = dots;
        for (int id = 1; id <= 8; ++id) PrintcoreReadCapCache(r, id, text);
        PrintcoreSetPrinterMode(&handle, PRINTCORE_MODE_TICKET, text);
        PrintcoreConfigCache::Load(&handle, text);
        instanceBytes = static_cast<long long>(sizeof(PrintcoreInstance)) + print_road_bench_heap::gLive.load() - before;
        ok = true;
    }

    ~Bench() {
        PrintcoreInstance& r = PrintcoreInstanceAt(handle);
        if (r.printerHandle != 0) KovLinePrnClose(r.printerHandle);
        r.printerHandle = 0;
    }

    // One receipt: 40 lines of text, rendered and printed in page mode.
    bool PrintReceipt() {
        PrintcoreInstance& r = PrintcoreInstanceAt(handle);
        CQnString text;
        const std::int32_t width = 576, height = kLines * kLineDots;
        if (CreateLabel(&handle, &r.currentLabel, PRINTCORE_UNIT_DOTS, text, &height, &width, nullptr, nullptr) != 0) {
            return false;
        }
        r.labelOpen = 1;
        for (int line = 0; line < kLines; ++line) {
            CKelLayFieldTextData data;
            char words[64];
            std::snprintf(words, sizeof words, "%02d  ARTICLE %04d          %3d.%02d EUR", line + 1, 1000 + line,
                          line * 3 + 1, line * 7 % 100);
            data.SetText(words);
            const std::int32_t x = 0, y = line * kLineDots, w = 576, h = kLineDots;
            if (AddFieldToLabel(&handle, r.currentLabel.get(), PRINTCORE_UNIT_DOTS, &x, &y, &w, &h, line + 1, &data,
                                text) != 0) {
                return false;
            }
            // The converter picks the font; here a built-in one, 23 dots high.
            CLayoutField* field = nullptr;
            r.currentLabel->FindField(line + 1, 4, &field);
            if (field == nullptr) return false;
            field->GetAttrs()->font = 0x5017;
            field->ApplyAttrs();
        }
        const bool printed =
            PrintcoreRender(&handle, r.currentLabel.get(), true, "") == 0 && PrintcorePrintLabel(&handle, text) == 0;
        r.currentLabel.reset();
        r.labelOpen = 0;
        return printed;
    }

    // The rows of the bitmap one print writes into the bitmap folder.
    int PrintedRows() {
        PrintcoreInstance& r = PrintcoreInstanceAt(handle);
        const fs::path folder = root / "bitmaps";
        r.configCache.bitmapPath = CQnFilePath((folder.string() + "/").c_str(), CQnFilePath::kKindDirectory);
        const bool printed = PrintReceipt();
        r.configCache.bitmapPath = CQnFilePath();
        KovLinePrnBmpPathSet("");
        if (!printed) return 0;
        for (const auto& entry : fs::directory_iterator(folder)) return engine_bench::BmpRows(entry.path());
        return 0;
    }
};

void BM_Receipt40LinesRenderAndPrint(benchmark::State& state) {
    Bench bench;
    if (!bench.ok) {
        state.SkipWithError("the engine did not start on the virtual printer");
        return;
    }
    const int rows = bench.PrintedRows();
    if (rows == 0) {
        state.SkipWithError("no bitmap was printed");
        return;
    }
    const double engineMs = engine_bench::MeanStepMs(state, "a print failed", [&] { return bench.PrintReceipt(); });
    const double printerMs = engine_bench::PrinterMs(rows);
    state.counters["label_rows"] = rows;
    state.counters["printer_ms"] = printerMs;
    state.counters["engine_ms"] = engineMs;
    state.counters["ratio"] = engineMs / printerMs;
    state.counters["instance_bytes"] = static_cast<double>(bench.instanceBytes);
    state.counters["memory_ratio"] = static_cast<double>(bench.instanceBytes) / KOVLINEPRN_BAND_MEMORY_SIZE;
}
BENCHMARK(BM_Receipt40LinesRenderAndPrint)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace print_road_bench
