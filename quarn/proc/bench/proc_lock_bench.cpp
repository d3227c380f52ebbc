// Lock and unlock of a named lock (the handle-table lookup, the cache lookup
// and the process-shared mutex), with the services started in this process.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/folders/testing/temp_root.h"
#include "platform/ipc/ipc.h"
#include "quarn/proc/proc_lock.h"
#include "quarn/proc/proc_start.h"

namespace {

void BM_NamedLockLockUnlock(benchmark::State& state) {
    kov::testing::TempRoot tree("plb", kov::testing::TempRoot::Layout::RunBelow);
    const std::string prefix = tree.OwnIpcPrefix();
    if (ProcHdlMgrInit() != 0) {
        state.SkipWithError("start failed");
        return;
    }
    ProcGid lock{};
    ProcSyncMgrOpenLock(&lock, "BenchLock", 0);
    for (auto _ : state) {
        ProcSyncMgrLockLock(&lock);
        ProcSyncMgrUnlockLock(&lock);
    }
    ProcSyncMgrCloseLock(&lock);
    ProcHdlMgrExit();
    kov::ipc::IpcRemoveAll(prefix);
}
BENCHMARK(BM_NamedLockLockUnlock);

}  // namespace
