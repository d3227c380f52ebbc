// Cost of one cached read, one read without cache and one write of the store.
#include <benchmark/benchmark.h>

#include <semaphore.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/folders/testing/temp_root.h"
#include "quarn/kelcfg/kelcfg.h"
#include "quarn/kelcfg/kelcfg_lock.h"
#include "quarn/kelcfg/kelcfg_store.h"

namespace {

// A store of about 60 settings in a temporary folder, as a service would have.
class BenchStore {
  public:
    // Setting i goes into section s(i % 6), so key59 with value 59 lies in s5 and key33 in s3; the
    // benchmarks name these pairs and must follow a change of the spread.
    BenchStore() {
        tree_.OwnIpcPrefix("kcfgb" + std::to_string(getpid()));
        // The folder carries its closing "/" because the store joins folder and name as they are.
        KelCfgOpenFile((tree_.Dir() + "/").c_str(), "bench");
        for (int i = 0; i < 60; ++i) {
            KelCfgSetUInt32(("./oemprinter/posprinter/s" + std::to_string(i % 6) + "/").c_str(),
                            ("key" + std::to_string(i)).c_str(), static_cast<std::uint32_t>(i));
        }
    }
    // This body runs before tree_ is destroyed, so the semaphore names are built while the
    // temporary folder still exists.
    ~BenchStore() {
        sem_unlink(kelcfg::SemaphoreNameReaders().c_str());
        sem_unlink(kelcfg::SemaphoreNameWakeup().c_str());
    }

  private:
    kov::testing::TempRoot tree_{"kelcfg_bench_"};
};

// Built on the first call, outside the timed loops, then shared by the benchmarks until the
// process exits.
BenchStore& Store() {
    static BenchStore store;
    return store;
}

void BM_KelCfgCachedRead(benchmark::State& state) {
    Store();
    kelcfg::CacheSizeSet(8 * 1024);
    std::uint32_t value = 0;
    for (auto _ : state) {
        const KelErr err = KelCfgGetUInt32("./oemprinter/posprinter/s5/", "key59", &value, nullptr);
        benchmark::DoNotOptimize(err);
    }
    if (value != 59) state.SkipWithError("wrong value");
}
BENCHMARK(BM_KelCfgCachedRead);

void BM_KelCfgByteRead(benchmark::State& state) {
    Store();
    // The size applies to the whole process, so it is put back after the loop.
    kelcfg::CacheSizeSet(0);
    std::uint32_t value = 0;
    for (auto _ : state) {
        const KelErr err = KelCfgGetUInt32("./oemprinter/posprinter/s5/", "key59", &value, nullptr);
        benchmark::DoNotOptimize(err);
    }
    kelcfg::CacheSizeSet(8 * 1024);
    if (value != 59) state.SkipWithError("wrong value");
}
BENCHMARK(BM_KelCfgByteRead);

void BM_KelCfgWrite(benchmark::State& state) {
    Store();
    std::uint32_t i = 0;
    for (auto _ : state) {
        // Counting up makes each pass of a run store another number than the pass before.
        const KelErr err = KelCfgSetUInt32("./oemprinter/posprinter/s3/", "key33", ++i);
        benchmark::DoNotOptimize(err);
    }
}
BENCHMARK(BM_KelCfgWrite);

}  // namespace
