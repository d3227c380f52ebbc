// The task table, task creation with its start gate, the thread index, join,
// self-delete, priorities, processor time, the TAS report and the TAS
// manager's start and stop.
//
// Tasks are detached pthreads. A task's own slot is cached in a thread-local
// (slot, generation) pair, so finding the calling task needs no table scan.
// Every occupation of a slot raises its generation: a thread that outlived
// its entry (it did not stop in time and was given up) never touches the
// entry of a later task in the same slot.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "kel/base/kel_base.h"
#include "kel/base/kel_hooks.h"
#include "kel/tas/tas.h"
#include "kel/tas/tas_internal.h"

namespace tas_task_detail {

using tas_internal::Waitable;

// Bounded wait for a task that was asked to stop (ticks of 10 ms).
constexpr std::uint32_t kStopWaitTicks = 200;

struct TaskSlot {
    // Creation and registration store this last, with release order, so a thread that reads it as
    // true in SelfSlot also sees the generation written before it.
    std::atomic<bool> inUse{false};
    // Goes up by one at each occupation and is left alone by ClearTask. Slot 300 at generation 4
    // becomes 5 for its next task, so a leftover thread still holding 4 no longer matches.
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> stop{false};
    // 1 for tasks started by CreateTask, 0 for threads that registered themselves through
    // TasThreadIdxSet. Deletion, the stop sweep in TasTexit and the clean-up in TasMgrExit all
    // branch on it.
    std::uint8_t createdByKel = 0;
    // The caller's pointer is stored without copying the text, so the string has to stay valid for
    // as long as the entry can be reported.
    const char* name = nullptr;
    const void* routine = nullptr;
    std::int16_t id = 0;
    std::uint16_t prio = 0;
    std::uint32_t suspended = 0;
    std::int32_t platformPrio = 0;
    // Stays 0 until the new thread has passed its start gate; users of the value test for 0 first.
    std::uint32_t nativeTid = 0;
    // Tells whether cs and flagId exist. They belong to the slot rather than to one task and are
    // reused by later occupants until TasTexit deletes them.
    bool syncCreated = false;
    TasCS* cs = nullptr;
    // Event-flag group whose bit 1 is the end flag: cleared before a slot is occupied, set when
    // its task ends, and waited on by join, delete and the manager stop.
    std::uint32_t flagId = 0;
    // What the task waits on now, so that a stop request can wake it.
    std::mutex waitMu;
    // Guarded by waitMu, not by the table lock, so a task can enter and leave a wait without
    // contending for the whole table. Shared ownership keeps the object alive while RequestStop
    // notifies it.
    std::shared_ptr<Waitable> waitingOn;

    // Frees the entry but deliberately keeps the generation, the critical section and the flag
    // group, which outlive a single occupation. The caller holds the table lock, as the plain
    // fields have no other protection.
    void ClearTask() {
        createdByKel = 0;
        name = nullptr;
        routine = nullptr;
        id = 0;
        prio = 0;
        suspended = 0;
        platformPrio = 0;
        nativeTid = 0;
        stop.store(false);
        inUse.store(false, std::memory_order_release);
    }
};

std::recursive_mutex g_tableLock;
TaskSlot g_slots[TAS_TABLE_SIZE];
// Next candidate for automatic ids, kept within 256..511 and changed under the table lock. Moving
// it on after each pick delays the reuse of a number just freed.
int g_cursor = 256;
std::atomic<bool> g_started{false};
std::atomic<bool> g_prioAllNormal{false};
std::atomic<bool> g_prioAllStatic{false};
std::atomic<bool> g_kernelTrace{false};
std::atomic<bool> g_useTls{false};

// 0 means this thread was never entered in the table. A nonzero value is just a hint until
// SelfSlot has checked it against the entry's generation.
thread_local int t_slot = 0;
thread_local std::uint64_t t_generation = 0;
// Platform priority the thread was started with. TasThreadIdxSet reads it when a thread registers
// itself; a thread not started by CreateTask has the default 0, which maps to priority 64.
thread_local std::int32_t t_platformPrio = 0;

// The kernel's thread id, unlike pthread_t, is what setpriority and the /proc/self/task directory
// understand.
std::uint32_t NativeTid() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

// The calling thread's slot, 0 when it is no task.
int SelfSlot() {
    // Works without the table lock: the cached slot counts only if the entry is in use and carries
    // this thread's generation. An entry that was given up, or given to a later task, therefore
    // yields 0.
    const int slot = t_slot;
    if (slot <= 0 || slot >= TAS_TABLE_SIZE) return 0;
    TaskSlot& s = g_slots[slot];
    if (!s.inUse.load(std::memory_order_acquire)) return 0;
    if (s.generation.load(std::memory_order_acquire) != t_generation) return 0;
    return slot;
}

// The slot of a task id (0 = the calling task), 0 when none. Table lock held.
int SlotOf(std::int16_t id) {
    if (id == 0) return SelfSlot();
    if (id < 0 || id >= TAS_TABLE_SIZE) return 0;
    TaskSlot& s = g_slots[id];
    // Comparing the stored id as well as inUse means an entry is found by number only when it
    // really carries that number.
    return s.inUse.load() && s.id == id ? id : 0;
}

// Nice value used to apply a platform priority (best effort).
int NiceOf(int platformPrio) {
    // Nice values run the other way round: the higher the platform priority, the lower the nice
    // value. Platform 15 gives -20, the strongest, and -15 gives 19, the weakest; unknown values
    // are treated as normal.
    switch (platformPrio) {
        case 15: return -20;
        case 2: return -10;
        case 1: return -5;
        case 0: return 0;
        case -1: return 5;
        case -2: return 10;
        case -15: return 19;
        default: return 0;
    }
}

void ApplyPriority(std::uint32_t tid, int platformPrio) {
    // Raising a priority needs privileges that a POS host rarely has: a refusal is not an error.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), NiceOf(platformPrio));
}

// Picks a slot: a fixed id, or the round robin over 256..511. Table lock held.
KelErr PickSlot(std::int16_t requested, int maxFixed, int* slot) {
    // A fixed id names its slot directly and fails if that slot is occupied, instead of falling
    // back to another one. The cursor is not touched on this path.
    if (requested > 0) {
        if (requested > maxFixed) return TAS_ERR_ARG;
        if (g_slots[requested].inUse.load()) return TAS_ERR_TASK;
        *slot = requested;
        return KEL_OK;
    }
    // Tries each of the 256 automatic slots once, starting at the cursor. With the cursor at 500
    // and n = 20 the candidate is 520, which wraps to 264. If all are taken the search ends with
    // TAS_ERR_NO_TASK_ID.
    for (int n = 0; n < 256; ++n) {
        int candidate = g_cursor + n;
        if (candidate > 511) candidate -= 256;
        if (!g_slots[candidate].inUse.load()) {
            *slot = candidate;
            // Picking 511 sends the cursor back to 256; picking 300 moves it to 301.
            g_cursor = candidate + 1 > 511 ? 256 : candidate + 1;
            return KEL_OK;
        }
    }
    return TAS_ERR_NO_TASK_ID;
}

// Creates the slot's critical section and event-flag group once. Table lock held.
KelErr EnsureSync(TaskSlot& s) {
    // A slot that had an earlier occupant still has its objects, so they are taken over as they
    // are. The caller must then clear the end flag itself.
    if (s.syncCreated) return KEL_OK;
    KelErr err = TasCScreate(&s.cs);
    if (err != KEL_OK) return err;
    err = TasFcreate(&s.flagId, __FILE__, __LINE__);
    // The critical section is undone if the flag group cannot be made, so syncCreated stands for
    // both objects or neither and a later attempt starts afresh.
    if (err != KEL_OK) {
        TasCSdelete(&s.cs);
        return err;
    }
    s.syncCreated = true;
    return KEL_OK;
}

// Heap-allocated hand-over from creator to new thread. The thread owns and frees it once
// pthread_create has succeeded; on failure the creator still owns it.
struct StartRecord {
    TasRoutine routine;
    TasRoutineFixed fixedRoutine;
    std::intptr_t arg;
    int slot;
    std::uint64_t generation;
    std::int32_t platformPrio;
};

// Ends the calling task's entry and sets its end flag (waking joiners).
void EndTask(int slot, std::uint64_t generation) {
    std::uint32_t flagId = 0;
    {
        std::lock_guard<std::recursive_mutex> g(g_tableLock);
        TaskSlot& s = g_slots[slot];
        // If TasTdelete gave this task up in the meantime, the entry is free or belongs to a newer
        // generation. Returning here keeps the late thread from ending another task's entry or
        // setting its end flag.
        if (!s.inUse.load() || s.generation.load() != generation) return;
        flagId = s.flagId;
        s.ClearTask();
    }
    // Set after the table lock is released, so joiners that wake up can take the lock at once. The
    // id was copied while the entry was still known to be this task's.
    if (flagId != 0) TasFset(flagId, 1);
}

// Ends the entry from a destructor, so it happens both when the routine returns and when
// pthread_exit unwinds the stack from deep inside it.
struct TaskEndGuard {
    int slot;
    std::uint64_t generation;
    ~TaskEndGuard() { EndTask(slot, generation); }
};

void* TaskThreadMain(void* p) {
    // The record is copied to the stack and freed before the routine runs, so a task that leaves
    // through pthread_exit does not leak it.
    StartRecord rec = *static_cast<StartRecord*>(p);
    delete static_cast<StartRecord*>(p);
    {
        // Start gate: the creator holds the table lock until the entry is complete.
        std::lock_guard<std::recursive_mutex> g(g_tableLock);
        // These two values make SelfSlot recognise the thread as a task; from here on, calls with
        // id 0 refer to this entry.
        t_slot = rec.slot;
        t_generation = rec.generation;
        g_slots[rec.slot].nativeTid = NativeTid();
    }
    t_platformPrio = rec.platformPrio;
    if (!g_prioAllNormal) ApplyPriority(NativeTid(), rec.platformPrio);
    // Must be constructed before the routine is called, because TasTdelete on the calling task
    // relies on this destructor to free the entry and wake joiners.
    TaskEndGuard guard{rec.slot, rec.generation};
    if (rec.routine != nullptr) {
        (void)rec.routine(rec.arg);
    } else if (rec.fixedRoutine != nullptr) {
        rec.fixedRoutine();
    }
    return nullptr;
}

KelErr CreateTask(TasRoutine routine, TasRoutineFixed fixedRoutine, const char* name, std::int16_t requestedId,
                  std::int16_t prio, std::intptr_t arg, std::int16_t* outId) {
    // Preset so that every failure below leaves -1 with the caller.
    if (outId != nullptr) *outId = -1;
    if (routine == nullptr && fixedRoutine == nullptr) return TAS_ERR_ARG;
    // -1 asks for an automatic slot from 256..511. Fixed ids for created tasks stop at 255, which
    // keeps the two ranges apart.
    if (requestedId < -1 || requestedId > 255) return TAS_ERR_ARG;
    if (prio < 0 || prio > 255) return TAS_ERR_ARG;
    // Held until return. The new thread blocks on the same lock at its start gate, so it cannot
    // run its routine, or end and clear the entry, before creation is finished.
    std::lock_guard<std::recursive_mutex> g(g_tableLock);
    int slot = 0;
    KelErr err = PickSlot(requestedId, 255, &slot);
    if (err != KEL_OK) return err;
    auto* rec = new (std::nothrow) StartRecord();
    if (rec == nullptr) return TAS_ERR_NO_MEMORY;
    TaskSlot& s = g_slots[slot];
    err = EnsureSync(s);
    if (err != KEL_OK) {
        delete rec;
        return TAS_ERR_NO_TASK_ID;
    }
    // The previous occupant left its end flag set. Without clearing it, a join on the new task
    // would return at once.
    TasFclear(s.flagId, 1, nullptr);
    int platformPrio = 0;
    if (TasPrioToPlatform(prio, &platformPrio) != KEL_OK) {
        delete rec;
        return TAS_ERR_ARG;
    }
    if (g_prioAllNormal) platformPrio = 0;
    // Raised before the entry is marked in use, and passed on in the start record so that the
    // thread and its entry agree on the same number.
    const std::uint64_t generation = s.generation.load() + 1;
    s.generation.store(generation);
    s.createdByKel = 1;
    s.name = name;
    s.routine = routine != nullptr ? reinterpret_cast<const void*>(routine)
                                   : reinterpret_cast<const void*>(fixedRoutine);
    s.id = requestedId == -1 ? static_cast<std::int16_t>(slot) : requestedId;
    s.prio = static_cast<std::uint16_t>(prio);
    s.suspended = 0;
    s.platformPrio = platformPrio;
    s.nativeTid = 0;
    s.stop.store(false);
    s.inUse.store(true, std::memory_order_release);
    *rec = StartRecord{routine, fixedRoutine, arg, slot, generation, platformPrio};

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // No thread is ever joined through pthreads; waiting for the end goes through the slot's flag
    // instead, so a detached thread's resources are released by the system when it ends.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, TaskThreadMain, rec);
    pthread_attr_destroy(&attr);
    // No thread exists to take the record or end the entry, so both are undone here. The
    // generation stays raised, which does no harm since it just has to differ from earlier ones.
    if (rc != 0) {
        delete rec;
        s.ClearTask();
        return TAS_ERR_NO_TASK_ID;
    }
    // Read while the table lock is still held; after that a short task could already have ended
    // and reset the id to 0.
    if (outId != nullptr) *outId = s.id;
    return KEL_OK;
}

// Asks the task in the slot to stop and wakes what it waits on.
void RequestStop(TaskSlot& s) {
    // Set before waitingOn is read. A task that registers its wait too late to be seen below can
    // still find the stop flag if it checks the flag after registering.
    s.stop.store(true);
    std::shared_ptr<Waitable> w;
    {
        std::lock_guard<std::mutex> g(s.waitMu);
        w = s.waitingOn;
    }
    // Taking and releasing the waitable's mutex first means a waiter is either before its check of
    // the stop flag or already blocked on the condition variable. Notifying without that step
    // could fall between check and block and be lost.
    if (w) {
        { std::lock_guard<std::mutex> g(w->m); }
        w->cv.notify_all();
    }
}

// Processor time of a thread in ms: the caller's own clock, or /proc for others.
bool CpuTimeMs(std::uint32_t tid, std::uint64_t* ms) {
    // The thread clock is available just for the calling thread and is finer than the /proc
    // counters, which advance in clock ticks.
    if (tid == NativeTid()) {
        timespec ts{};
        if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return false;
        *ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
        return true;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%u/stat", tid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return false;
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The thread name stands in parentheses and may itself contain spaces or ')', so the last ')'
    // is searched for. Two characters further on is the state letter, where the fixed fields
    // begin.
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) return false;
    unsigned long long utime = 0, stime = 0;
    // Fields after the name: state(3) ... utime(14) stime(15).
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return false;
    // The two times are in clock ticks. At 100 ticks per second, utime 150 and stime 50 give 200 *
    // 1000 / 100 = 2000 ms.
    const long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0) return false;
    *ms = (utime + stime) * 1000ull / static_cast<unsigned long long>(hz);
    return true;
}

}  // namespace tas_task_detail

// ---- Internal services for the other TAS files --------------------------
tas_internal::WaitRegistration::WaitRegistration(const std::shared_ptr<Waitable>& w)
    : slot_(tas_task_detail::SelfSlot()) {
    // A thread that is no task cannot be asked to stop, so it registers nothing; slot_ stays 0 and
    // the destructor does nothing either.
    if (slot_ == 0) return;
    auto& s = tas_task_detail::g_slots[slot_];
    std::lock_guard<std::mutex> g(s.waitMu);
    s.waitingOn = w;
}

tas_internal::WaitRegistration::~WaitRegistration() {
    if (slot_ == 0) return;
    auto& s = tas_task_detail::g_slots[slot_];
    std::lock_guard<std::mutex> g(s.waitMu);
    s.waitingOn.reset();
}

bool tas_internal::SelfStopRequested() {
    const int slot = tas_task_detail::SelfSlot();
    // Threads outside the table get false, so code shared with them can poll this freely.
    return slot != 0 && tas_task_detail::g_slots[slot].stop.load();
}

std::int16_t tas_internal::SelfTaskId() {
    TasTinfo info{};
    // Asking for id 0 resolves the calling thread's own entry; 0 as the result means the caller is
    // no task.
    if (TasTinfoGet(&info, 0) != KEL_OK) return 0;
    return info.id;
}

bool TasTstopRequested() { return tas_internal::SelfStopRequested(); }

// ---- Priorities ----------------------------------------------------------
KelErr TasPrioToPlatform(int kelPrio, int* platformPrio) {
    if (platformPrio == nullptr || kelPrio < 0 || kelPrio > 255) return TAS_ERR_ARG;
    // Kel priorities fall from 0 (most urgent) to 255, and whole bands share one platform value:
    // 2..63 give 1, 64..191 give 0, 192..253 give -1.
    if (kelPrio == 0) *platformPrio = 15;
    else if (kelPrio == 1) *platformPrio = 2;
    else if (kelPrio <= 63) *platformPrio = 1;
    else if (kelPrio <= 191) *platformPrio = 0;
    else if (kelPrio <= 253) *platformPrio = -1;
    else if (kelPrio == 254) *platformPrio = -2;
    else *platformPrio = -15;
    return KEL_OK;
}

KelErr TasPrioFromPlatform(int platformPrio, int* kelPrio) {
    if (kelPrio == nullptr) return TAS_ERR_ARG;
    // Returns the most urgent kel priority of each band, so a round trip is not exact: 100 maps to
    // platform 0 and comes back as 64. An unknown value sets 64 and also reports an error.
    switch (platformPrio) {
        case 15: *kelPrio = 0; return KEL_OK;
        case 2: *kelPrio = 1; return KEL_OK;
        case 1: *kelPrio = 2; return KEL_OK;
        case 0: *kelPrio = 64; return KEL_OK;
        case -1: *kelPrio = 192; return KEL_OK;
        case -2: *kelPrio = 254; return KEL_OK;
        case -15: *kelPrio = 255; return KEL_OK;
        default: *kelPrio = 64; return TAS_ERR_ARG;
    }
}

// ---- Tasks -----------------------------------------------------------------
KelErr TasTcreate(TasRoutine routine, const char* name, std::int16_t requestedId, std::int16_t prio,
                  std::intptr_t arg, std::int16_t* outId) {
    if (routine == nullptr) {
        if (outId != nullptr) *outId = -1;
        return TAS_ERR_ARG;
    }
    return tas_task_detail::CreateTask(routine, nullptr, name, requestedId, prio, arg, outId);
}

KelErr TasTcreateFixed(TasRoutineFixed routine, const char* name, std::int16_t requestedId, std::int16_t prio) {
    // -1 is refused here because there is no output parameter to tell the caller which id was
    // picked.
    if (routine == nullptr || requestedId < 0) return TAS_ERR_ARG;
    return tas_task_detail::CreateTask(nullptr, routine, name, requestedId, prio, 0, nullptr);
}

KelErr TasTdelete(std::int16_t id, int flag) {
    using namespace tas_task_detail;
    if (flag != 0) return TAS_ERR_ARG;
    if (id < 0 || id >= TAS_TABLE_SIZE) return TAS_ERR_TASK;
    const int self = SelfSlot();
    // Both 0 and the caller's own number mean self-delete. It must not reach the code below, where
    // the task would wait for its own end.
    if (id == 0 || (self != 0 && g_slots[self].id == id)) {
        // A thread that only registered itself was not started by CreateTask and has no end guard,
        // so it may not be ended this way.
        if (self == 0 || g_slots[self].createdByKel == 0) return TAS_ERR_TASK;
        // The entry is ended by the thread's own end guard while it unwinds.
        pthread_exit(nullptr);
    }
    // Flag and generation are copied under the lock and the wait happens outside it, since the
    // ending task needs the same lock in EndTask before it can set the flag. The wait lasts at
    // most 200 ticks, that is 2 seconds.
    std::uint32_t flagId = 0;
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::recursive_mutex> g(g_tableLock);
        TaskSlot& s = g_slots[id];
        if (!s.inUse.load() || s.id != id || s.createdByKel == 0) return TAS_ERR_TASK;
        flagId = s.flagId;
        generation = s.generation.load();
        RequestStop(s);
    }
    // A task is never killed: it gets a bounded time to see the stop request.
    if (TasFwait(flagId, kStopWaitTicks, 1, TAS_FLAG_ANY, nullptr) == KEL_OK) return KEL_OK;
    {
        std::lock_guard<std::recursive_mutex> g(g_tableLock);
        TaskSlot& s = g_slots[id];
        // The task may have ended just after the timeout, and its slot may even have a new
        // occupant. The generation tells these cases apart, so a newer task is not cleared by
        // mistake.
        if (!s.inUse.load() || s.generation.load() != generation) return KEL_OK;
        KelTraceOut(KEL_MGR_TAS, 2, __FILE__, __LINE__,
                 "\nTasTdelete: Thread did not stop, detached, tID=%d", static_cast<int>(id));
        s.ClearTask();
    }
    // Joiners of the abandoned task are released too, since its own EndTask will find the entry
    // gone and return without setting the flag.
    TasFset(flagId, 1);
    return KEL_OK;
}

KelErr TasTresume(std::int16_t id, int flag) {
    using namespace tas_task_detail;
    if (flag != 0) return TAS_ERR_ARG;
    if (id < 0 || id >= TAS_TABLE_SIZE) return TAS_ERR_TASK;
    std::lock_guard<std::recursive_mutex> g(g_tableLock);
    const int slot = SlotOf(id);
    // An unknown explicit id counts as nothing to resume and succeeds, while id 0 from a thread
    // that is no task is an error.
    if (slot == 0) return id == 0 ? TAS_ERR_TASK : KEL_OK;
    // There is no suspend operation: resuming only clears the flag.
    g_slots[slot].suspended = 0;
    return KEL_OK;
}

KelErr TasTjoin(std::int16_t id, std::uint32_t ticks) {
    using namespace tas_task_detail;
    if (id < 1 || id >= TAS_TABLE_SIZE) return TAS_ERR_TASK;
    std::uint32_t flagId = 0;
    {
        std::lock_guard<std::recursive_mutex> g(g_tableLock);
        TaskSlot& s = g_slots[id];
        // A task that has no entry is taken as already ended, so joining it succeeds without
        // waiting.
        if (!s.inUse.load() || s.id != id) return KEL_OK;
        flagId = s.flagId;
    }
    // The table lock is already released here; holding it would block the very task that is to
    // end.
    return TasFwait(flagId, ticks, 1, TAS_FLAG_ANY, nullptr);
}

KelErr TasTpriority(std::int16_t id, std::int16_t prio) {
    using namespace tas_task_detail;
    if (id < 0 || id >= TAS_TABLE_SIZE) return TAS_ERR_TASK;
    int taskId = 0;
    {
        std::lock_guard<std::recursive_mutex> g(g_tableLock);
        const int slot = SlotOf(id);
        if (slot == 0) return TAS_ERR_TASK;
        TaskSlot& s = g_slots[slot];
        // With static priorities the request changes nothing and prio is not range-checked, yet
        // the traces below still appear and the call succeeds.
        if (!g_prioAllStatic) {
            int platformPrio = 0;
            if (TasPrioToPlatform(prio, &platformPrio) != KEL_OK) return TAS_ERR_ARG;
            // The stored kel priority still follows the request in this mode; just the platform
            // value is forced to normal.
            if (g_prioAllNormal) platformPrio = 0;
            if (s.nativeTid != 0) ApplyPriority(s.nativeTid, platformPrio);
            s.platformPrio = platformPrio;
            s.prio = static_cast<std::uint16_t>(prio);
        }
        // Copied so that tracing can run after the table lock is released.
        taskId = s.id;
    }
    if (prio == 0) {
        KelTraceOut(KEL_MGR_TAS, 2, __FILE__, __LINE__, "\nTasTpriority: Thread wants prio TIME_CRITICAL, tID=%d prio=%d",
                 taskId, static_cast<int>(prio));
    } else if (prio >= 1 && prio <= 63) {
        KelTraceOut(KEL_MGR_TAS, 5, __FILE__, __LINE__,
                 "\nTasTpriority: Thread wants prio higher than NORMAL, tID=%d prio=%d", taskId,
                 static_cast<int>(prio));
    }
    return KEL_OK;
}

KelErr TasTinfoGet(TasTinfo* info, std::int16_t id) {
    using namespace tas_task_detail;
    if (info == nullptr) return TAS_ERR_ARG;
    if (id < 0 || id >= TAS_TABLE_SIZE) return TAS_ERR_TASK;
    std::lock_guard<std::recursive_mutex> g(g_tableLock);
    const int slot = SlotOf(id);
    if (slot == 0) return TAS_ERR_TASK;
    const TaskSlot& s = g_slots[slot];
    info->id = s.id;
    info->prio = s.prio;
    info->suspended = s.suspended == 1;
    return KEL_OK;
}

KelErr TasTentryGet(TasTentry* entry, std::int16_t id) {
    using namespace tas_task_detail;
    if (entry == nullptr) return TAS_ERR_ARG;
    if (id < 0 || id >= TAS_TABLE_SIZE) return TAS_ERR_TASK;
    std::lock_guard<std::recursive_mutex> g(g_tableLock);
    // An explicit id is used as a slot index without checking that it is occupied. A free slot
    // therefore returns KEL_OK with inUse 0, and callers have to test that field.
    const int slot = id == 0 ? SelfSlot() : id;
    if (slot == 0) return TAS_ERR_TASK;
    const TaskSlot& s = g_slots[slot];
    entry->inUse = s.inUse.load() ? 1 : 0;
    entry->createdByKel = s.createdByKel;
    entry->name = s.name;
    entry->routine = s.routine;
    entry->platformPrio = s.platformPrio;
    entry->nativeTid = s.nativeTid;
    return KEL_OK;
}

KelErr TasTstatGet(TasTinfo* info, std::int16_t id, std::uint32_t* ms) {
    using namespace tas_task_detail;
    // Preset as a recognisable "no value", which remains if any later step fails.
    if (ms != nullptr) *ms = 999999999;
    if (info == nullptr || ms == nullptr) return TAS_ERR_ARG;
    if (id < 0 || id >= TAS_TABLE_SIZE) return TAS_ERR_TASK;
    // Copied out under the lock so that reading /proc does not hold up the whole table. The info
    // fields are already filled if that reading then fails.
    std::uint32_t tid = 0;
    {
        std::lock_guard<std::recursive_mutex> g(g_tableLock);
        const int slot = SlotOf(id);
        if (slot == 0) return TAS_ERR_TASK;
        const TaskSlot& s = g_slots[slot];
        info->id = s.id;
        info->prio = s.prio;
        info->suspended = s.suspended == 1;
        tid = s.nativeTid;
    }
    // Gathered in 64 bits and narrowed for the caller, so the result wraps after about 49.7 days
    // of processor time.
    std::uint64_t total = 0;
    if (tid == 0 || !CpuTimeMs(tid, &total)) return TAS_ERR_TASK;
    *ms = static_cast<std::uint32_t>(total);
    return KEL_OK;
}

KelErr TasTidGet(std::int16_t* id) {
    if (id == nullptr) return TAS_ERR_ARG;
    TasTinfo info{};
    if (TasTinfoGet(&info, 0) != KEL_OK) {
        *id = 0;
        return TAS_ERR_TASK;
    }
    *id = info.id;
    return KEL_OK;
}

KelErr TasTsleep(std::uint32_t ticks) {
    if (ticks == 0) return KEL_OK;
    // Nobody can send a stop request to a thread without an entry, so a plain sleep is enough; 5
    // ticks become 50 ms.
    if (tas_task_detail::SelfSlot() == 0) {
        kov::ClockSleepMs(static_cast<std::int64_t>(ticks) * 10);
        return KEL_OK;
    }
    // A task's sleep ends early when it is asked to stop.
    thread_local std::shared_ptr<tas_internal::Waitable> sleeper = std::make_shared<tas_internal::Waitable>();
    // Each thread keeps one private waitable for all its sleeps. The condition passed to WaitOn is
    // constantly false, so the sleep does not end by being fulfilled.
    std::unique_lock<std::mutex> lock(sleeper->m);
    tas_internal::WaitOn(sleeper, lock, tas_internal::TicksToNs(ticks), [] { return false; });
    return KEL_OK;
}

KelErr TasThreadIdxSet(std::int16_t requestedId) {
    using namespace tas_task_detail;
    // -1 picks an automatic slot, and unlike created tasks a registering thread may also name a
    // fixed id above 255.
    if (requestedId == 0 || requestedId < -1 || requestedId >= TAS_TABLE_SIZE) return TAS_ERR_ARG;
    std::lock_guard<std::recursive_mutex> g(g_tableLock);
    // One thread holds at most one entry; a second registration would overwrite the cached slot
    // and orphan the first entry.
    if (SelfSlot() != 0) return TAS_ERR_TASK;
    int slot = 0;
    KelErr err = PickSlot(requestedId, 511, &slot);
    if (err != KEL_OK) return err;
    TaskSlot& s = g_slots[slot];
    int kelPrio = 64;
    if (TasPrioFromPlatform(t_platformPrio, &kelPrio) != KEL_OK) return TAS_ERR_ARG;
    if (EnsureSync(s) != KEL_OK) return TAS_ERR_NO_TASK_ID;
    TasFclear(s.flagId, 1, nullptr);
    const std::uint64_t generation = s.generation.load() + 1;
    s.generation.store(generation);
    // Marks the entry as a registered thread. Nothing ends it together with the thread: it lasts
    // until the manager is stopped or started again.
    s.createdByKel = 0;
    s.name = nullptr;
    s.routine = nullptr;
    s.id = static_cast<std::int16_t>(slot);
    s.prio = static_cast<std::uint16_t>(kelPrio);
    s.suspended = 0;
    s.platformPrio = t_platformPrio;
    s.nativeTid = NativeTid();
    s.stop.store(false);
    s.inUse.store(true, std::memory_order_release);
    // Cached by the thread itself while it still holds the lock, so from the next call on SelfSlot
    // finds the new entry.
    t_slot = slot;
    t_generation = generation;
    return KEL_OK;
}

KelErr TasTpoolGet(TasPool* pool) {
    using namespace tas_task_detail;
    if (pool == nullptr) return TAS_ERR_ARG;
    std::lock_guard<std::recursive_mutex> g(g_tableLock);
    std::uint32_t used = 0;
    // Slot 0 means "no task" and is left out. The field avail reports the total capacity, so with
    // 10 entries in use the result is avail 511, used 10, free 501.
    for (int i = 1; i < TAS_TABLE_SIZE; ++i) used += g_slots[i].inUse.load() ? 1 : 0;
    pool->avail = 511;
    pool->used = used;
    pool->free = 511 - used;
    return KEL_OK;
}

// ---- Manager start and stop ----------------------------------------------
KelErr TasTexit() {
    using namespace tas_task_detail;
    const int self = SelfSlot();
    // Collected under the lock but waited on after it is released, so the stopping tasks can get
    // through EndTask. 0 marks slots that need no wait.
    std::uint32_t waitFlags[TAS_TABLE_SIZE] = {};
    {
        std::lock_guard<std::recursive_mutex> g(g_tableLock);
        for (int i = 1; i < TAS_TABLE_SIZE; ++i) {
            TaskSlot& s = g_slots[i];
            if (!s.inUse.load() || s.createdByKel == 0 || i == self) continue;
            KelTraceOut(KEL_MGR_TAS, 2, __FILE__, __LINE__, "TasTexit: Thread still running, tID=%d",
                     static_cast<int>(s.id));
            RequestStop(s);
            waitFlags[i] = s.flagId;
        }
    }
    // Give the remaining tasks one bounded time to end.
    const std::int64_t deadline = tas_internal::NowMs() + static_cast<std::int64_t>(kStopWaitTicks) * 10;
    for (int i = 1; i < TAS_TABLE_SIZE; ++i) {
        if (waitFlags[i] == 0) continue;
        // All tasks share a single deadline, so many slow tasks do not add up to 2 seconds each.
        // With 1995 ms left the wait is 199 ticks; once time is up, each further task still gets
        // one tick.
        const std::int64_t left = deadline - tas_internal::NowMs();
        const std::uint32_t ticks = left <= 10 ? 1 : static_cast<std::uint32_t>(left / 10);
        TasFwait(waitFlags[i], ticks, 1, TAS_FLAG_ANY, nullptr);
    }
    std::lock_guard<std::recursive_mutex> g(g_tableLock);
    for (int i = 1; i < TAS_TABLE_SIZE; ++i) {
        TaskSlot& s = g_slots[i];
        if (!s.syncCreated) continue;
        // The entry is read again, since the result of the wait was ignored. Slots of ended tasks,
        // registered threads and the caller itself go on to lose their objects below.
        if (s.inUse.load() && s.createdByKel != 0 && i != self) {
            // Still running: its objects stay alive for it.
            KelTraceOut(KEL_MGR_TAS, 2, __FILE__, __LINE__, "TasTexit: Thread kept, tID=%d", static_cast<int>(s.id));
            tas_internal::FlagPin(s.flagId, true);
            continue;
        }
        TasFdelete(s.flagId, 0);
        TasCSdelete(&s.cs);
        s.flagId = 0;
        s.syncCreated = false;
    }
    return KEL_OK;
}

KelErr TasMgrInit() {
    using namespace tas_task_detail;
    g_prioAllNormal = KelInitArgFlagGet("--kel-tas-prioallnormal") != 0;
    g_prioAllStatic = KelInitArgFlagGet("--kel-tas-prioallstatic") != 0;
    g_kernelTrace = KelInitArgFlagGet("--kel-tas-kerneltrace") != 0;
    g_useTls = KelInitArgFlagGet("--kel-tas-usetls") != 0;  // accepted: the thread-local cache is always on
    // Collected rather than returned at once: every step below still runs after a failure, and the
    // manager counts as started so that TasMgrExit can take down what was built.
    bool failed = false;
    failed |= TasMinit() != KEL_OK;
    failed |= TasSinit() != KEL_OK;
    failed |= TasSnamedInit() != KEL_OK;
    failed |= TasFinit() != KEL_OK;
    failed |= TasBoxInit() != KEL_OK;
    failed |= TasQinit() != KEL_OK;
    {
        std::lock_guard<std::recursive_mutex> g(g_tableLock);
        for (int i = 0; i < TAS_TABLE_SIZE; ++i) {
            TaskSlot& s = g_slots[i];
            // Generations survive this sweep, so threads left from before the start cannot match
            // an entry made after it.
            s.ClearTask();
            // A task made before the start leaves its critical section here;
            // a task still running keeps it (its flags went with the flag table).
            if (s.cs != nullptr && !s.inUse.load()) TasCSdelete(&s.cs);
            s.syncCreated = false;
            s.cs = nullptr;
            s.flagId = 0;
        }
        g_cursor = 256;
    }
    // Has to follow the sweep: an old entry of this thread would make the registration fail, and a
    // new one would be wiped. It also needs the flag service started above for its end flag.
    failed |= TasThreadIdxSet(TAS_STARTUP_TASK_ID) != KEL_OK;
    g_started = true;
    KelMgrInitSet(KEL_MGR_TAS, TasMgrInit);
    return failed ? TAS_ERR_MGR : KEL_OK;
}

KelErr TasMgrExit() {
    using namespace tas_task_detail;
    if (!g_started) return TAS_ERR_MGR;
    // Runs before the services are shut down, because it still waits on flags and deletes flag
    // groups and critical sections.
    TasTexit();
    {
        // Registered threads (the start-up thread among them) leave the table.
        std::lock_guard<std::recursive_mutex> g(g_tableLock);
        for (int i = 1; i < TAS_TABLE_SIZE; ++i) {
            if (g_slots[i].createdByKel == 0) g_slots[i].ClearTask();
        }
    }
    // Services go down in the reverse order of their start in TasMgrInit.
    TasQexit();
    TasBoxExit();
    TasFexit();
    TasSnamedExit();
    TasSexit();
    TasMexit();
    g_started = false;
    KelMgrInitClear(KEL_MGR_TAS);
    return KEL_OK;
}

// ---- Report ----------------------------------------------------------------
KelErr TasReport(TasReportLineFn lineFn, void* user) {
    using namespace tas_task_detail;
    if (!g_started) return TAS_ERR_MGR;
    if (lineFn == nullptr) return TAS_ERR_ARG;
    char line[160];
    KelErr result = lineFn("\n-begin-------- TAS --------------", user);
    const std::int64_t ns = kov::ClockGet().RealtimeNs();
    const time_t secs = static_cast<time_t>(ns / 1'000'000'000);
    tm local{};
    localtime_r(&secs, &local);
    std::snprintf(line, sizeof line, "%02d.%02d.%04d %02d.%02d:%02d", local.tm_mday, local.tm_mon + 1,
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    // This line's result decides whether the sections are printed. Results of the lines inside
    // them are ignored; the closing line is sent either way and its result is returned.
    result = lineFn(line, user);
    if (result == KEL_OK) {
        lineFn("\n---------- Pool Stats -----------", user);
        // Pairs each format with its getter so that one loop prints all pools; a pool whose getter
        // fails is left out.
        struct PoolLine {
            const char* format;
            KelErr (*get)(TasPool*);
        };
        const PoolLine pools[] = {
            {"Mbox : avail=%-5d used=%-5d free=%-5d", TasBoxPoolGet},
            {"Flag : avail=%-5d used=%-5d free=%-5d", TasFpoolGet},
            {"Sem  : avail=%-5d used=%-5d free=%-5d", TasSpoolGet},
            {"Mutex: avail=%-5d used=%-5d free=%-5d", TasMpoolGet},
            {"Queue: avail=%-5d used=%-5d free=%-5d", TasQpoolGet},
            {"Task : avail=%-5d used=%-5d free=%-5d", TasTpoolGet},
        };
        for (const PoolLine& p : pools) {
            TasPool pool{};
            if (p.get(&pool) != KEL_OK) continue;
            std::snprintf(line, sizeof line, p.format, static_cast<int>(pool.avail), static_cast<int>(pool.used),
                          static_cast<int>(pool.free));
            lineFn(line, user);
        }
        lineFn("\n---------- Task Infos -----------", user);
        for (int id = 1; id < TAS_TABLE_SIZE; ++id) {
            TasTinfo info{};
            std::uint32_t ms = 0;
            // Skips free slots as well as tasks whose processor time cannot be read, for instance
            // because the thread ended in between.
            if (TasTstatGet(&info, static_cast<std::int16_t>(id), &ms) != KEL_OK) continue;
            std::snprintf(line, sizeof line, "tid=%-3d: tpri=%-3d time=%09u ms", id, static_cast<int>(info.prio), ms);
            lineFn(line, user);
        }
        lineFn("\n---------- Task Names -----------", user);
        for (int id = 1; id < TAS_TABLE_SIZE; ++id) {
            TasTentry e{};
            // TasTentryGet succeeds for free slots too, so inUse has to be tested separately here
            // and in the next loop.
            if (TasTentryGet(&e, static_cast<std::int16_t>(id)) != KEL_OK || e.inUse == 0) continue;
            std::snprintf(line, sizeof line, "tid=%-3d: name=%s", id, e.name != nullptr ? e.name : "----");
            lineFn(line, user);
        }
        lineFn("\n----- Native Thread Mapping -----", user);
        for (int id = 1; id < TAS_TABLE_SIZE; ++id) {
            TasTentry e{};
            if (TasTentryGet(&e, static_cast<std::int16_t>(id)) != KEL_OK || e.inUse == 0) continue;
            std::snprintf(line, sizeof line, "tid=%-3d: native tid=%08lx prio=%-3d", id,
                          static_cast<unsigned long>(e.nativeTid), static_cast<int>(e.platformPrio));
            lineFn(line, user);
        }
    }
    result = lineFn("\n-------------- TAS ----------end-", user);
    return result;
}
