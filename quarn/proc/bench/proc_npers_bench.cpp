// npers put and find: through a started proc module (shared segment and named
// lock) and over a heap in plain memory (the table alone).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/folders/testing/temp_root.h"
#include "platform/ipc/ipc.h"
#include "quarn/proc/proc_heap.h"
#include "quarn/proc/proc_npers.h"
#include "quarn/proc/proc_shm.h"
#include "quarn/proc/proc_start.h"

namespace {

// One started module for the whole run, under a name prefix and folders of its own.
class NPersBenchModule {
public:
    NPersBenchModule() {
        prefix_ = "pnb" + std::to_string(getpid());
        kov::ipc::IpcPrefixSet(prefix_);
        ok_ = ProcHdlMgrInit() == 0;
    }
    ~NPersBenchModule() {
        if (ok_) ProcHdlMgrExit();
        kov::ipc::IpcRemoveAll(prefix_);
    }
    bool Ok() const { return ok_; }

private:
    kov::testing::TempRoot tree_{"proc_npers_bench_"};
    std::string prefix_;
    bool ok_ = false;
};

NPersBenchModule& Module() {
    static NPersBenchModule module;
    return module;
}

void Fill(int entries) {
    ProcNPersDeleteModule(5100, 2);
    for (int i = 0; i < entries; ++i) ProcNPersPut(5100, "BENCH:", std::to_string(i).c_str(), "value", 1);
}

void BM_NPersPutShared(benchmark::State& state) {
    if (!Module().Ok()) {
        state.SkipWithError("proc module did not start");
        return;
    }
    const int entries = int(state.range(0));
    Fill(entries);
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ProcNPersPut(5100, "BENCH:", std::to_string(i % entries).c_str(), "other", 1));
        ++i;
    }
    ProcNPersDeleteModule(5100, 2);
}
BENCHMARK(BM_NPersPutShared)->Arg(10)->Arg(200);

// The search behind listing, over the store's segment, for a key in the middle.
void BM_NPersFindShared(benchmark::State& state) {
    if (!Module().Ok()) {
        state.SkipWithError("proc module did not start");
        return;
    }
    const int entries = int(state.range(0));
    Fill(entries);
    ProcGid seg{};
    std::uint8_t* area = nullptr;
    ProcVHeap heap;
    if (ProcShmemCreate(&seg, &area, PROC_NPERS_SHM_NAME, 0, 1) != PROC_EXISTS_E ||
        ProcShmemGetHeapDesc(&seg, &heap) != 0) {
        state.SkipWithError("store segment not found");
        return;
    }
    const std::string key = "0x00000033BENCH:" + std::to_string(entries / 2);
    char buf[128];
    for (auto _ : state) {
        ProcMemHdl entry = 0;
        benchmark::DoNotOptimize(ProcNPersFind(key.c_str(), &entry, 0, 0, &heap, buf, sizeof buf));
        benchmark::DoNotOptimize(entry);
    }
    ProcShmemClose(&seg);
    ProcNPersDeleteModule(5100, 2);
}
BENCHMARK(BM_NPersFindShared)->Arg(10)->Arg(200);

// Listing: the first entry of the module and prefix, under the store lock.
void BM_NPersGetNextShared(benchmark::State& state) {
    if (!Module().Ok()) {
        state.SkipWithError("proc module did not start");
        return;
    }
    const int entries = int(state.range(0));
    Fill(entries);
    char buf[128];
    for (auto _ : state) {
        buf[0] = '\0';
        benchmark::DoNotOptimize(ProcNPersGetNext(5100, "BENCH:", "", 0, buf, sizeof buf, 1, 0));
    }
    ProcNPersDeleteModule(5100, 2);
}
BENCHMARK(BM_NPersGetNextShared)->Arg(10)->Arg(200);

}  // namespace
