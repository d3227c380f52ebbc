// Speed of managed-mode allocation and release, and of heap mode.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "kel/mem/mem.h"

namespace {

// Times one 64-byte allocation and its release, in a managed pool over a local area and in heap
// mode. The managed argument sets how many blocks exist beforehand, the heap argument switches
// statistics.
void BM_ManagedAllocFree(benchmark::State& state) {
    std::vector<std::uint8_t> area(1 << 20);
    MemPoolInit(MEM_POOL_HU, area.data(), area.data() + area.size());
    std::vector<void*> live(static_cast<std::size_t>(state.range(0)), nullptr);
    // Keep some blocks allocated so the free list has holes to walk.
    for (auto& p : live) MemAllocDbg(MEM_POOL_HU, 48, &p, __FILE__, __LINE__);
    // Each hole has 48 + 4 = 52 bytes of room, too little for the 68 that a 64-byte request needs.
    for (std::size_t i = 0; i < live.size(); i += 2) MemFreeDbg(MEM_POOL_HU, live[i], __FILE__, __LINE__);
    for (auto _ : state) {
        void* p = nullptr;
        MemAllocDbg(MEM_POOL_HU, 64, &p, __FILE__, __LINE__);
        MemFreeDbg(MEM_POOL_HU, p, __FILE__, __LINE__);
    }
    // Detaches the pool from area before the vector is destroyed.
    MemPoolHeapSet(MEM_POOL_HU, 0);
}
BENCHMARK(BM_ManagedAllocFree)->Arg(0)->Arg(64)->Arg(1024);

void BM_HeapAllocFree(benchmark::State& state) {
    MemPoolHeapSet(MEM_POOL_HU, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        void* p = nullptr;
        MemAllocDbg(MEM_POOL_HU, 64, &p, __FILE__, __LINE__);
        MemFreeDbg(MEM_POOL_HU, p, __FILE__, __LINE__);
    }
    MemPoolHeapSet(MEM_POOL_HU, 0);
}
BENCHMARK(BM_HeapAllocFree)->Arg(0)->Arg(1);

}  // namespace
