// GeBE StatusGet (request, the reader thread's 20 ms reads, the status
// event) against one 10 ms sleep of the clock.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/clock/clock.h"
#include "platform/folders/testing/temp_root.h"
#include "printcore/device/gebe/kovgebe.h"
#include "printcore/device/kovlineprn.h"

namespace {

// Adds one printer to the simulator and opens it through the driver before the timed loop, so the
// figure holds only the status round trip, without open or close.
void BM_GebeStatusGet(benchmark::State& state) {
    kov::testing::TempRoot tree("kov_gebe_bench_");
    tree.Set("KOV_LIB_DIR", GEBE_SIM_DIR);
    // Loading the same file twice in one process gives the same instance, so the printer added
    // through this handle is the one the driver finds under KOV_LIB_DIR.
    void* sim = dlopen(GEBE_SIM_DIR "/libGebeUsbControl.so", RTLD_NOW);
    auto add = sim != nullptr ? reinterpret_cast<int (*)(const char*, int)>(dlsym(sim, "GebeSimPrinterAdd")) : nullptr;
    auto reset = sim != nullptr ? reinterpret_cast<void (*)()>(dlsym(sim, "GebeSimReset")) : nullptr;
    if (add == nullptr || reset == nullptr) {
        state.SkipWithError("no GeBE simulator");
        return;
    }
    reset();
    add("GB0001", 0x4FDD);
    const int handle = KovLinePrnOpen(KOVLINEPRN_ID_GEBE1);
    if (handle == 0) {
        state.SkipWithError("no GeBE printer");
        return;
    }
    KovLinePrnStatus status{};
    for (auto _ : state) benchmark::DoNotOptimize(KovLinePrnStatusGet(handle, &status));
    KovLinePrnClose(handle);
    reset();
    dlclose(sim);
}
// Real time is reported because the calling thread mostly waits for the answer, and CPU time would
// leave that waiting out.
BENCHMARK(BM_GebeStatusGet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClockSleep10ms(benchmark::State& state) {
    for (auto _ : state) kov::ClockSleepMs(10);
}
BENCHMARK(BM_ClockSleep10ms)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
