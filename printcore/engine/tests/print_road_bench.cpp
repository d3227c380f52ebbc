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
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>

#include "platform/ipc/ipc.h"
#include "printcore/device/kovlineprn.h"
#include "printcore/engine/core/engine_config.h"
#include "printcore/engine/core/engine_instance.h"
#include "printcore/engine/core/engine_label_print.h"
#include "printcore/engine/core/engine_label_store.h"
#include "printcore/engine/core/engine_printer.h"
#include "printcore/engine/label/field_data.h"
#include "printcore/engine/label/label.h"
#include "printcore/engine/printcore_exports.h"
#include "quarn/qn_namespace.h"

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

namespace print_road_bench {

namespace fs = std::filesystem;

constexpr int kLines = 40;
constexpr int kLineDots = 30;
constexpr double kPrinterMmPerSecond = 300.0;
constexpr double kRowsPerMm = 8.0;

// The engine started on a folder of its own with instance 3 claimed on the
// virtual printer.
struct Bench {
    fs::path root;
    std::string prefix;
    std::uint32_t handle = 3;
    long long instanceBytes = 0;
    bool ok = false;

    Bench() {
        char pattern[] = "/tmp/printroadbenchXXXXXX";
        const char* dir = mkdtemp(pattern);
        if (dir == nullptr) return;
        root = dir;
        prefix = "prb" + std::to_string(getpid());
        fs::create_directories(root / "run");
        fs::create_directories(root / "bitmaps");
        setenv("KOV_ROOT", root.c_str(), 1);
        setenv("KOV_RUNTIME_ROOT", (root / "run").c_str(), 1);
        setenv("KOV_IPC_PREFIX", prefix.c_str(), 1);
        setenv("KOV_DUMP_DIR", (root / "bitmaps").c_str(), 1);
        kov::ipc::IpcPrefixSet("");
        CQnPrivateNamespace::SetAvailable(true);
        if (PrintcoreInit() != 0) return;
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
        PrintcoreExit();
        kov::ipc::IpcRemoveAll(prefix);
        std::error_code ec;
        fs::remove_all(root, ec);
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
        for (const auto& entry : fs::directory_iterator(folder)) {
            std::ifstream in(entry.path(), std::ios::binary);
            unsigned char header[26] = {};
            in.read(reinterpret_cast<char*>(header), sizeof header);
            const std::int32_t height = static_cast<std::int32_t>(header[22] | header[23] << 8 | header[24] << 16 |
                                                                  static_cast<std::uint32_t>(header[25]) << 24);
            return height < 0 ? -height : height;
        }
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
    double seconds = 0;
    long long prints = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!bench.PrintReceipt()) {
            state.SkipWithError("a print failed");
            break;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++prints;
    }
    const double printerMs = rows / kRowsPerMm / kPrinterMmPerSecond * 1000.0;
    const double engineMs = prints > 0 ? seconds / static_cast<double>(prints) * 1000.0 : 0;
    state.counters["label_rows"] = rows;
    state.counters["printer_ms"] = printerMs;
    state.counters["engine_ms"] = engineMs;
    state.counters["ratio"] = engineMs / printerMs;
    state.counters["instance_bytes"] = static_cast<double>(bench.instanceBytes);
    state.counters["memory_ratio"] = static_cast<double>(bench.instanceBytes) / KOVLINEPRN_BAND_MEMORY_SIZE;
}
BENCHMARK(BM_Receipt40LinesRenderAndPrint)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace print_road_bench
