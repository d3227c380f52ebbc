// Lock and unlock of a named lock (the handle-table lookup, the cache lookup
// and the process-shared mutex), with the services started in this process.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/ipc/ipc.h"
#include "quarn/c_sources/proc/proc_lock.h"
#include "quarn/c_sources/proc/proc_start.h"

namespace {

void BM_NamedLockLockUnlock(benchmark::State& state) {
    const std::string prefix = "plb" + std::to_string(getpid());
    const auto root = std::filesystem::temp_directory_path() / prefix;
    std::filesystem::create_directories(root / "run");
    setenv("KOV_IPC_PREFIX", prefix.c_str(), 1);
    setenv("KOV_ROOT", root.c_str(), 1);
    setenv("KOV_RUNTIME_ROOT", (root / "run").c_str(), 1);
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
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_NamedLockLockUnlock);

}  // namespace
