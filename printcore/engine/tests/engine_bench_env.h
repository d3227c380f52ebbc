// What the engine's benchmarks share: the engine started on a temporary root
// of its own (folders, IPC prefix, dump folder), optionally with "TEST1"
// open and claimed; the rows of a printed BMP; the time a 300 mm/s printer
// takes for them; and the mean time of one timed step.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/folders/testing/temp_root.h"
#include "platform/ipc/ipc.h"
#include "printcore/engine/printcore_exports.h"
#include "quarn/qn_namespace.h"

namespace engine_bench {

namespace fs = std::filesystem;

constexpr double kPrinterMmPerSecond = 300.0;
constexpr double kRowsPerMm = 8.0;

// The milliseconds a 300 mm/s printer at 8 rows per mm needs for rows.
inline double PrinterMs(int rows) { return rows / kRowsPerMm / kPrinterMmPerSecond * 1000.0; }

// The rows of a BMP file (its height, top-down or bottom-up); 0 when unreadable.
inline int BmpRows(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char header[26] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    const std::int32_t height = static_cast<std::int32_t>(header[22] | header[23] << 8 | header[24] << 16 |
                                                          static_cast<std::uint32_t>(header[25]) << 24);
    return height < 0 ? -height : height;
}

// A temporary root for the engine: KOV_ROOT is the root, KOV_RUNTIME_ROOT
// root/run, KOV_DUMP_DIR root/<dumps>, KOV_IPC_PREFIX tag + the pid. The
// destruction ends the engine and removes the named objects and the root.
class BenchEngine {
public:
    kov::testing::TempRoot tree;
    fs::path root;
    std::string prefix;
    const char* failure = nullptr;  // why the set-up failed, null when it did not

    BenchEngine(const std::string& tag, const std::string& dumps)
        : tree(tag + "bench", kov::testing::TempRoot::Layout::RunBelow), root(tree.Root()) {
        prefix = tree.OwnIpcPrefix(tag + std::to_string(getpid()));
        tree.SetFolder("KOV_DUMP_DIR", dumps);
        kov::ipc::IpcPrefixSet("");
        CQnPrivateNamespace::SetAvailable(true);
    }
    BenchEngine(const BenchEngine&) = delete;
    BenchEngine& operator=(const BenchEngine&) = delete;

    ~BenchEngine() {
        PrintcoreExit();
        kov::ipc::IpcRemoveAll(prefix);
    }

    // Starts the engine on a configuration store below the root, without the
    // trace reader and the hardware library.
    bool StartWithStore() {
        const std::string store = (root / "kelcfg.ini").string() + "*--trcreaderon FALSE --kel-init-nokovhal";
        return PrintcoreOptionalPreInit(store.c_str()) == 0 && PrintcoreInit() == 0;
    }
};

// The engine started on its store with the virtual printer "TEST1" open and
// claimed (closed again before the engine ends).
class Test1Bench : public BenchEngine {
public:
    std::uint32_t handle = 0;

    Test1Bench(const std::string& tag, const std::string& dumps) : BenchEngine(tag, dumps) {
        if (failure != nullptr) return;
        CQnString text;
        if (!StartWithStore()) {
            failure = "the engine did not start";
        } else if (PrintcoreOpen("TEST1", &handle, text) != 0 || PrintcoreClaim(&handle, 1000, text) != 0) {
            failure = "TEST1 did not open";
        }
    }
    ~Test1Bench() {
        CQnString text;
        if (handle != 0) PrintcoreClose(&handle, text);
    }
};

// Runs step once per iteration and answers the mean milliseconds of one;
// the first step that answers false ends the run with failure as the error.
template <class Step>
double MeanStepMs(benchmark::State& state, const char* failure, Step step) {
    double seconds = 0;
    long long steps = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!step()) {
            state.SkipWithError(failure);
            break;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++steps;
    }
    return steps > 0 ? seconds / static_cast<double>(steps) * 1000.0 : 0;
}

}  // namespace engine_bench
