// The external health check against the printer it runs on: the whole test
// ticket, printed on the virtual printer "TEST1", must take far less time
// than a 300 mm/s printer needs for it.
//
// Counters: ticket_rows (rows of the bitmaps one check printed, read back
// in the same run), printer_ms (the time a 300 mm/s printer takes for them
// at 8 rows per mm), engine_ms (one level-2 check here, without bitmap
// files), ratio = engine_ms / printer_ms (target below 0.1).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/ipc/ipc.h"
#include "printcore/engine/core/engine_config.h"
#include "printcore/engine/core/engine_instance.h"
#include "printcore/engine/printcore_exports.h"
#include "quarn/qn_config.h"
#include "quarn/qn_namespace.h"

namespace health_bench {

namespace fs = std::filesystem;

constexpr double kPrinterMmPerSecond = 300.0;
constexpr double kRowsPerMm = 8.0;

// The engine started on folders of its own with "TEST1" open and claimed.
struct Bench {
    fs::path root;
    std::string prefix;
    std::uint32_t handle = 0;
    const char* failure = nullptr;

    Bench() {
        char pattern[] = "/tmp/healthbenchXXXXXX";
        const char* dir = mkdtemp(pattern);
        if (dir == nullptr) {
            failure = "no temporary folder";
            return;
        }
        root = dir;
        prefix = "hb" + std::to_string(getpid());
        fs::create_directories(root / "run");
        fs::create_directories(root / "dumps" / "ticket");
        setenv("KOV_ROOT", root.c_str(), 1);
        setenv("KOV_RUNTIME_ROOT", (root / "run").c_str(), 1);
        setenv("KOV_IPC_PREFIX", prefix.c_str(), 1);
        setenv("KOV_DUMP_DIR", (root / "dumps").c_str(), 1);
        kov::ipc::IpcPrefixSet("");
        CQnPrivateNamespace::SetAvailable(true);
        const std::string store = (root / "kelcfg.ini").string() + "*--trcreaderon FALSE --kel-init-nokovhal";
        if (PrintcoreOptionalPreInit(store.c_str()) != 0 || PrintcoreInit() != 0) {
            failure = "the engine did not start";
            return;
        }
        CQnString text;
        std::int32_t extended = 0;
        std::uint32_t probe = 1;
        if (PrintcorePrintNormal(&probe, "x", 0, &extended, text) == 106 &&
            std::string(text.GetText()) == "not available in this build") {
            failure = "PrintNormal and PrintBarcode are not in this build";
            return;
        }
        if (PrintcoreOpen("TEST1", &handle, text) != 0 || PrintcoreClaim(&handle, 1000, text) != 0) {
            failure = "TEST1 did not open";
        }
    }

    ~Bench() {
        CQnString text;
        if (handle != 0) PrintcoreClose(&handle, text);
        PrintcoreExit();
        kov::ipc::IpcRemoveAll(prefix);
        std::error_code ec;
        fs::remove_all(root, ec);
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
        for (const auto& entry : fs::directory_iterator(folder)) {
            std::ifstream in(entry.path(), std::ios::binary);
            unsigned char header[26] = {};
            in.read(reinterpret_cast<char*>(header), sizeof header);
            const std::int32_t height = static_cast<std::int32_t>(header[22] | header[23] << 8 | header[24] << 16 |
                                                                  static_cast<std::uint32_t>(header[25]) << 24);
            rows += height < 0 ? -height : height;
        }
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
    double seconds = 0;
    long long checks = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!bench.Check()) {
            state.SkipWithError("a check failed");
            break;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++checks;
    }
    const double printerMs = rows / kRowsPerMm / kPrinterMmPerSecond * 1000.0;
    const double engineMs = checks > 0 ? seconds / static_cast<double>(checks) * 1000.0 : 0;
    state.counters["ticket_rows"] = rows;
    state.counters["printer_ms"] = printerMs;
    state.counters["engine_ms"] = engineMs;
    state.counters["ratio"] = printerMs > 0 ? engineMs / printerMs : 0;
}
BENCHMARK(BM_ExternalHealthCheckOnTest1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace health_bench
