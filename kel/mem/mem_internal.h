// MEM inside: the locks of the pools and of the report, and the priority
// changes around pool-0 list updates and the report. Only kel/mem includes it.
//
// A lock is a Kel mutex once MEM started while TAS was running (a diagnostic
// mutex for the pools, which measures waiting and holding times, a plain Kel
// mutex for the report). Before MEM starts, after it stops, or when TAS was
// not running at MEM start, the lock falls back to a process-local recursive
// mutex, so that the pools can be used in heap mode before KelInitEx (tests and
// early callers). A Kel mutex that fails (TAS stopped under MEM) is logged and
// the lock falls back for good until MEM starts again.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "kel/base/kel_types.h"
#include "kel/tas/tas.h"

namespace mem_lock {

struct Lock {
    Lock(const char* lockName, bool withStatistics) : name(lockName), diagnostic(withStatistics) {}
    const char* name;
    bool diagnostic;            // diagnostic mutex (pools) or plain Kel mutex (report)
    TasDiaMutex dia{};          // the Kel mutex; dia.mutexId also serves the plain one
    std::atomic<bool> kelActive{false};
    std::recursive_mutex fallback;
    bool heldKel = false;       // which one the holder took; read only by the holder
};

// Creates the Kel mutex when TAS runs (replacing an older one); false when
// the lock stays on its fallback.
bool Create(Lock& lock);
// Deletes the Kel mutex (its statistics go to the trace); the fallback remains.
void Delete(Lock& lock);
// Takes / gives back the lock; never fails (a Kel mutex failure is logged at level 1).
void Take(Lock& lock);
void Give(Lock& lock);
// True while the lock is served by its Kel mutex.
bool UsesKelMutex(const Lock& lock);

class Guard {
public:
    explicit Guard(Lock& lock) : lock_(lock) { Take(lock_); }
    ~Guard() { Give(lock_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    Lock& lock_;
};

// The report's module lock.
Lock& ModuleLock();
// The pool's lock (pool 0 or 1).
Lock& PoolLock(std::uint16_t pool);

// Sets the calling task's Kel priority for the scope's life and restores it
// afterwards; best effort: nothing happens for a thread that is not a Kel task.
// onlyLower: change it only when the task runs above the priority (a smaller number).
class PrioScope {
public:
    PrioScope(std::int16_t prio, bool onlyLower);
    ~PrioScope();
    PrioScope(const PrioScope&) = delete;
    PrioScope& operator=(const PrioScope&) = delete;

private:
    std::int16_t taskId_ = 0;
    std::int16_t saved_ = -1;  // -1: nothing to restore
};

constexpr std::int16_t kPool0Prio = 3;    // pool-0 list updates
constexpr std::int16_t kReportPrio = 70;  // the statistics report

}  // namespace mem_lock
