// MEM: the pool and report locks (Kel mutexes with a process-local fallback)
// and the priority scopes around pool-0 list updates and the report.
#include <cstring>

#include "kel/base/kel_base.h"
#include "kel/log/log.h"
#include "kel/mem/mem.h"
#include "kel/mem/mem_internal.h"
#include "kel/tas/tas.h"

namespace mem_lock {

constexpr int kLockAttempts = 2;  // an abandoned Kel mutex is free again after one refusal

bool Create(Lock& lock) {
    Delete(lock);
    if (KelMgrCheck(KEL_MGR_TAS) != 0) return false;  // TAS not running: stay on the fallback
    KelErr err = 0;
    if (lock.diagnostic) {
        err = TasDiaMutexCreate(lock.name, &lock.dia);
    } else {
        std::memset(&lock.dia, 0, sizeof lock.dia);
        err = TasMcreate(0, &lock.dia.mutexId, __FILE__, __LINE__);
    }
    if (err != 0 || lock.dia.mutexId == 0) {
        LogErrEx(err != 0 ? err : MEM_ERR_POOL, 1, nullptr, lock.name, __FILE__, __LINE__);
        std::memset(&lock.dia, 0, sizeof lock.dia);
        return false;
    }
    lock.kelActive.store(true);
    return true;
}

void Delete(Lock& lock) {
    // Called at MEM start and stop, when no other thread holds the lock.
    const bool live = lock.kelActive.exchange(false);
    if (lock.dia.mutexId == 0) return;
    // A Kel mutex that already failed belongs to a stopped TAS: its id may name
    // another object by now, so it is only forgotten.
    if (live && lock.diagnostic) {
        TasDiaMutexDelete(&lock.dia);  // writes the DIA_ statistics lines
    } else if (live) {
        TasMdelete(lock.dia.mutexId, 0);
    }
    std::memset(&lock.dia, 0, sizeof lock.dia);
}

void Take(Lock& lock) {
    if (lock.kelActive.load()) {
        KelErr err = 0;
        for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
            err = lock.diagnostic ? TasDiaMutexLock(&lock.dia, 0) : TasMlock(lock.dia.mutexId, 0);
            if (err == 0) {
                lock.heldKel = true;
                return;
            }
        }
        // The Kel mutex is gone (TAS stopped under MEM): the fallback serves from now on.
        LogErrEx(err, 1, nullptr, lock.name, __FILE__, __LINE__);
        lock.kelActive.store(false);
    }
    lock.fallback.lock();
    lock.heldKel = false;
}

void Give(Lock& lock) {
    if (lock.heldKel) {
        const KelErr err = lock.diagnostic ? TasDiaMutexUnlock(&lock.dia) : TasMunlock(lock.dia.mutexId);
        if (err != 0) LogErrEx(err, 1, nullptr, lock.name, __FILE__, __LINE__);
        return;
    }
    lock.fallback.unlock();
}

bool UsesKelMutex(const Lock& lock) { return lock.kelActive.load(); }

// The locks are made on first use and never destroyed: static constructors
// and destructors of other files may allocate and free around them.
Lock& ModuleLock() {
    static Lock* const lock = new Lock("MEM", false);
    return *lock;
}

Lock& PoolLock(std::uint16_t pool) {
    static Lock* const locks = new Lock[MEM_POOL_COUNT]{{"USER_HB", true}, {"USER_HU", true}};
    return locks[pool < MEM_POOL_COUNT ? pool : MEM_POOL_HU];
}

PrioScope::PrioScope(std::int16_t prio, bool onlyLower) {
    std::int16_t id = 0;
    if (TasTidGet(&id) != 0 || id <= 0) return;
    TasTinfo info{};
    if (TasTinfoGet(&info, id) != 0) return;
    const int current = info.prio;
    if (current == prio || (onlyLower && current > prio)) return;
    if (TasTpriority(id, prio) != 0) return;
    taskId_ = id;
    saved_ = static_cast<std::int16_t>(current);
}

PrioScope::~PrioScope() {
    if (saved_ >= 0) (void)TasTpriority(taskId_, saved_);
}

}  // namespace mem_lock
