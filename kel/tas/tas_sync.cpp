// Critical sections, mutexes, semaphores, named semaphores, event-flag groups
// and diagnostic mutexes of the TAS manager.
//
// Every table is a fixed array of entries; an entry's own small lock guards
// its id and object pointer, and the objects are shared so that a wait that
// races with a delete keeps its object alive and fails with 51 or 49.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "kel/base/kel_hooks.h"
#include "kel/tas/tas.h"
#include "kel/tas/tas_internal.h"

// ---- Critical sections -------------------------------------------------
struct TasCS {
    // Recursive, so the holding thread may enter again; it must leave as often as it entered.
    std::recursive_mutex m;
};

KelErr TasCScreate(TasCS** cs) {
    if (cs == nullptr) return TAS_ERR_ARG;
    *cs = new (std::nothrow) TasCS();
    return *cs != nullptr ? KEL_OK : TAS_ERR_CREATE;
}

KelErr TasCSdelete(TasCS** cs) {
    if (cs == nullptr) return TAS_ERR_ARG;
    // No thread may be inside at this point, since destroying a locked mutex is undefined.
    // Deleting a null pointer does nothing.
    delete *cs;
    *cs = nullptr;
    return KEL_OK;
}

void TasCSenter(TasCS* cs) {
    // Waits without limit, and since this is no Waitable, a stop request doesn't end the wait.
    if (cs != nullptr) cs->m.lock();
}

void TasCSleave(TasCS* cs) {
    // Must be called by the thread that entered.
    if (cs != nullptr) cs->m.unlock();
}

namespace tas_sync_detail {

using tas_internal::Waitable;
using tas_internal::WaitOn;
using tas_internal::WaitResult;

// Returns a pointer into the given string, not a copy, so the string must live as long as the
// entry that stores it; __FILE__ literals do. For "a/b/c.cpp" the result is "c.cpp"; a name
// without a separator comes back whole.
const char* SyncFileTail(const char* file) {
    if (file == nullptr) return nullptr;
    const char* tail = file;
    for (const char* p = file; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') tail = p + 1;
    }
    return tail;
}

// Translates the outcome of WaitOn. A deleted object counts as Ready there, because the predicates
// include deleted, so callers must check for it separately.
KelErr WaitCode(WaitResult r) {
    switch (r) {
        case WaitResult::Ready: return KEL_OK;
        case WaitResult::Timeout: return TAS_ERR_TIMEOUT;
        case WaitResult::Stopped: return TAS_ERR_WAIT;
    }
    return TAS_ERR_WAIT;
}

// One table entry: the object is shared with waiters in flight.
template <class Obj>
struct Entry {
    // Guards the other fields. It is held only briefly and not while waiting on the object.
    std::mutex em;
    bool inUse = false;
    std::uint32_t id = 0;
    std::shared_ptr<Obj> obj;
    std::int16_t creator = 0;
    // Points into the creator's string; the entry doesn't own it.
    const char* file = nullptr;
    int line = 0;
    bool pinned = false;  // event-flag groups only

    // The caller must hold em. Only the table's reference to the object is dropped; waiters keep
    // theirs.
    void Clear() {
        inUse = false;
        id = 0;
        obj.reset();
        creator = 0;
        file = nullptr;
        line = 0;
        pinned = false;
    }
};

// Fixed table whose ids 1..N are the indexes, with entry 0 unused. Locks are taken in the order
// table lock, entry lock; Get needs only the entry lock and so isn't held up by a long Stop.
template <class Obj, std::size_t N>
struct Table {
    std::mutex lock;  // creation, deletion, stop and pool count
    Entry<Obj> entries[N + 1];

    // The object of a live id: 18 outside 1..N, 49 for a free or other id.
    KelErr Get(std::uint32_t id, std::shared_ptr<Obj>* out) {
        if (id < 1 || id > N) return TAS_ERR_ARG;
        Entry<Obj>& e = entries[id];
        std::lock_guard<std::mutex> g(e.em);
        // Checked together under em, so a caller gets either a live object or an error. The object
        // may still be closed right after, which the callers find out through deleted.
        if (!e.inUse || e.id != id || !e.obj) return TAS_ERR_ID;
        *out = e.obj;
        return KEL_OK;
    }

    KelErr Create(std::uint32_t* outId, const char* file, int line, const std::shared_ptr<Obj>& obj) {
        if (outId == nullptr) return TAS_ERR_ARG;
        *outId = 0;
        // Asked before the table lock: the task table's lock is taken before this one elsewhere.
        const std::int16_t creator = tas_internal::SelfTaskId();
        std::lock_guard<std::mutex> g(lock);
        for (std::uint32_t i = 1; i <= N; ++i) {
            Entry<Obj>& e = entries[i];
            std::lock_guard<std::mutex> eg(e.em);
            // The lowest free entry wins, so ids of deleted objects are reused.
            if (e.inUse) continue;
            if (!obj) return TAS_ERR_CREATE;
            e.inUse = true;
            e.id = i;
            e.obj = obj;
            e.creator = creator;
            e.file = SyncFileTail(file);
            e.line = line;
            e.pinned = false;
            *outId = i;
            return KEL_OK;
        }
        return TAS_ERR_CREATE;
    }

    // Clears the entry and hands back its object (to be closed by the caller).
    KelErr Remove(std::uint32_t id, int flag, std::shared_ptr<Obj>* out) {
        // Both flag values have the same effect; others are refused.
        if ((flag != 0 && flag != 1) || id < 1 || id > N) return TAS_ERR_ARG;
        std::lock_guard<std::mutex> g(lock);
        Entry<Obj>& e = entries[id];
        std::lock_guard<std::mutex> eg(e.em);
        if (!e.inUse || e.id != id) return TAS_ERR_ID;
        *out = std::move(e.obj);
        // The object was moved out just before, so Clear has nothing to release and the caller
        // holds the table's former reference.
        e.Clear();
        return KEL_OK;
    }

    KelErr Pool(TasPool* pool) {
        if (pool == nullptr) return TAS_ERR_ARG;
        // Blocks creation and deletion during the count, so the three figures fit together.
        std::lock_guard<std::mutex> g(lock);
        std::uint32_t used = 0;
        for (std::uint32_t i = 1; i <= N; ++i) {
            std::lock_guard<std::mutex> eg(entries[i].em);
            if (entries[i].inUse) ++used;
        }
        pool->avail = N;
        pool->used = used;
        pool->free = N - used;
        return KEL_OK;
    }

    // Closes every entry in use (except pinned ones) through close(obj).
    template <class Close>
    KelErr Stop(Close close) {
        // Held for the whole run, so no new object can appear in an entry already passed.
        std::lock_guard<std::mutex> g(lock);
        KelErr result = KEL_OK;
        for (std::uint32_t i = 1; i <= N; ++i) {
            Entry<Obj>& e = entries[i];
            std::shared_ptr<Obj> obj;
            {
                std::lock_guard<std::mutex> eg(e.em);
                // Pinned groups stay usable by their task while the rest of the table is closed.
                if (!e.inUse || e.pinned) continue;
                obj = std::move(e.obj);
                e.Clear();
            }
            // Closed after the entry lock is released, though still under the table lock. The
            // value returned is that of the last close.
            if (obj) result = close(*obj);
        }
        return result;
    }
};

// ---- Mutex objects -----------------------------------------------------
struct MutexObj : Waitable {
    // A default-constructed id stands for no thread.
    std::thread::id owner;
    // Number of nested locks by the owner; 0 means free.
    std::uint32_t depth = 0;
    bool deleted = false;
    // Set when the owner's thread ended without unlocking; the next locker gets an error once and
    // clears it.
    bool abandoned = false;
};

// Mutexes held by the calling thread: when the thread ends while holding
// one, the mutex is marked abandoned so the next locker learns of it.
struct HeldMutexes {
    // Holds each mutex once however deep the nesting, because it is added only when depth goes
    // from 0 to 1.
    std::vector<std::shared_ptr<MutexObj>> held;
    // Runs when the thread ends. Without it a mutex still held would stay locked for all the
    // others.
    ~HeldMutexes() {
        const std::thread::id self = std::this_thread::get_id();
        for (auto& m : held) {
            std::lock_guard<std::mutex> g(m->m);
            // Only mutexes this thread really still owns are released.
            if (m->owner == self && m->depth > 0) {
                m->owner = std::thread::id();
                m->depth = 0;
                m->abandoned = true;
                m->cv.notify_all();
            }
        }
    }
};
// One list per thread, so adding and removing need no lock.
thread_local HeldMutexes t_heldMutexes;

void HeldAdd(const std::shared_ptr<MutexObj>& m) { t_heldMutexes.held.push_back(m); }
void HeldRemove(const MutexObj* m) {
    auto& v = t_heldMutexes.held;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->get() == m) {
            v.erase(it);
            return;
        }
    }
}

struct SemObj : Waitable {
    // Free units; 64-bit, though TasSsignal stops it at 2147483647.
    std::int64_t count = 0;
    std::uint16_t initial = 0;
    int flag = 0;
    bool deleted = false;
};

struct FlagObj : Waitable {
    // The group's 32 bits, each set and cleared independently.
    std::uint32_t flags = 0;
    bool deleted = false;
};

// Each kind has its own table and numbering, so a mutex and a semaphore can both have id 1.
Table<MutexObj, TAS_MUTEX_COUNT> g_mutexTable;
Table<SemObj, TAS_SEM_COUNT> g_semTable;
Table<FlagObj, TAS_FLAG_COUNT> g_flagTable;

// Shared by all three kinds. Setting deleted under the object's lock and waking everyone makes
// blocked calls return TAS_ERR_WAIT; the memory goes with the last reference.
template <class Obj>
KelErr CloseObj(Obj& o) {
    std::lock_guard<std::mutex> g(o.m);
    o.deleted = true;
    o.cv.notify_all();
    return KEL_OK;
}

// Named semaphores.
struct NamedSem {
    // 0 marks the slot as free.
    std::uint32_t semId = 0;
    // Opens not yet matched by a close; the semaphore is deleted by the close that finds it at 1.
    std::uint32_t useCount = 0;
    // Room for 23 characters and the terminator, the limit NamedNameOk enforces.
    char name[24] = {};
};
// Held across the calls that create and delete the semaphore, so it comes before the semaphore
// table's lock.
std::mutex g_namedLock;
NamedSem g_named[TAS_NAMED_SEM_COUNT];

bool NamedNameOk(const char* name) {
    if (name == nullptr) return false;
    // Looks at 25 characters at most, enough to tell a name of 23, which fits, from one of 24,
    // which does not.
    const std::size_t n = strnlen(name, 25);
    return n >= 1 && n <= 23;
}

// Maps a time to one of seven histogram cells. Upper limits are exclusive: 4 ms falls into cell 1,
// 5 ms into cell 2, 99 ms into cell 5, and 100 ms or more into cell 6.
int DiaBucket(std::uint32_t ms) {
    if (ms == 0) return 0;
    if (ms < 5) return 1;
    if (ms < 10) return 2;
    if (ms < 20) return 3;
    if (ms < 50) return 4;
    if (ms < 100) return 5;
    return 6;
}

}  // namespace tas_sync_detail

// ---- Mutexes -----------------------------------------------------------
KelErr TasMinit() {
    using namespace tas_sync_detail;
    // Starting also closes whatever is left in the table, so waiters from before are woken rather
    // than left behind.
    g_mutexTable.Stop(CloseObj<MutexObj>);
    return KEL_OK;
}

KelErr TasMexit() {
    using namespace tas_sync_detail;
    return g_mutexTable.Stop(CloseObj<MutexObj>);
}

KelErr TasMcreate(int kind, std::uint32_t* outId, const char* file, int line) {
    using namespace tas_sync_detail;
    if (outId != nullptr) *outId = 0;
    // The kind is checked for its range only; all three give the same recursive mutex.
    if (kind < 0 || kind > 2 || outId == nullptr) return TAS_ERR_ARG;
    return g_mutexTable.Create(outId, file, line, std::make_shared<MutexObj>());
}

KelErr TasMdelete(std::uint32_t id, int flag) {
    using namespace tas_sync_detail;
    std::shared_ptr<MutexObj> obj;
    KelErr err = g_mutexTable.Remove(id, flag, &obj);
    if (err != KEL_OK) return err;
    // Closed after the table's locks are released. Callers blocked in TasMlock get TAS_ERR_WAIT,
    // while new calls with this id get TAS_ERR_ID.
    return CloseObj(*obj);
}

KelErr TasMlock(std::uint32_t id, std::uint32_t ticks) {
    using namespace tas_sync_detail;
    std::shared_ptr<MutexObj> m;
    KelErr err = g_mutexTable.Get(id, &m);
    if (err != KEL_OK) return err;
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m->m);
    // Must come before the wait: the owner's own depth keeps the condition below false, so a
    // nested lock would wait for itself.
    if (m->owner == self && m->depth > 0) {
        ++m->depth;
        return KEL_OK;
    }
    std::shared_ptr<Waitable> w = m;
    // Three things end the wait: deletion, an owner that ended, or the mutex being free. The
    // checks below tell them apart, deletion first.
    WaitResult r = WaitOn(w, lock, tas_internal::TicksToNs(ticks),
                          [&] { return m->deleted || m->abandoned || m->depth == 0; });
    if (r != WaitResult::Ready) return WaitCode(r);
    if (m->deleted) return TAS_ERR_WAIT;
    if (m->abandoned) {
        // The owner ended while holding it: report once, the mutex is free again.
        m->abandoned = false;
        // The mutex is free but this caller doesn't take it, so other waiters are woken to try.
        m->cv.notify_all();
        return TAS_ERR_WAIT;
    }
    m->owner = self;
    m->depth = 1;
    lock.unlock();
    // Recorded for the thread's end. The list belongs to this thread, so the mutex's lock is no
    // longer needed.
    HeldAdd(m);
    return KEL_OK;
}

KelErr TasMtry(std::uint32_t id) {
    using namespace tas_sync_detail;
    std::shared_ptr<MutexObj> m;
    KelErr err = g_mutexTable.Get(id, &m);
    if (err != KEL_OK) return err;
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m->m);
    if (m->deleted) return TAS_ERR_WAIT;
    if (m->owner == self && m->depth > 0) {
        ++m->depth;
        return KEL_OK;
    }
    // Same single report as in TasMlock: this call fails without taking the mutex, and the next
    // try can succeed.
    if (m->abandoned) {
        m->abandoned = false;
        return TAS_ERR_WAIT;
    }
    // Held by another thread; a nested call by the owner has already returned above.
    if (m->depth > 0) return TAS_ERR_BUSY;
    m->owner = self;
    m->depth = 1;
    lock.unlock();
    HeldAdd(m);
    return KEL_OK;
}

KelErr TasMunlock(std::uint32_t id) {
    using namespace tas_sync_detail;
    std::shared_ptr<MutexObj> m;
    KelErr err = g_mutexTable.Get(id, &m);
    if (err != KEL_OK) return err;
    std::unique_lock<std::mutex> lock(m->m);
    // Only the owning thread may unlock, and not more often than it locked.
    if (m->depth == 0 || m->owner != std::this_thread::get_id()) return TAS_ERR_RELEASE;
    // After two locks the first unlock leaves depth 1 and the mutex still held; the second one
    // frees it and wakes the waiters.
    if (--m->depth == 0) {
        m->owner = std::thread::id();
        m->cv.notify_all();
        lock.unlock();
        // Taken off the list so that the thread's end doesn't touch it; the local reference keeps
        // the object alive until here.
        HeldRemove(m.get());
    }
    return KEL_OK;
}

KelErr TasMpoolGet(TasPool* pool) { return tas_sync_detail::g_mutexTable.Pool(pool); }

// ---- Semaphores --------------------------------------------------------
KelErr TasSinit() {
    using namespace tas_sync_detail;
    g_semTable.Stop(CloseObj<SemObj>);
    return KEL_OK;
}

KelErr TasSexit() {
    using namespace tas_sync_detail;
    return g_semTable.Stop(CloseObj<SemObj>);
}

KelErr TasScreate(std::uint16_t initial, int flag, std::uint32_t* outId, const char* file, int line) {
    using namespace tas_sync_detail;
    if (outId != nullptr) *outId = 0;
    if ((flag != 0 && flag != 1) || outId == nullptr) return TAS_ERR_ARG;
    auto s = std::make_shared<SemObj>();
    // Set without the lock, since no other thread can reach the object before Create puts it into
    // the table.
    s->count = initial;
    s->initial = initial;
    s->flag = flag;
    return g_semTable.Create(outId, file, line, s);
}

KelErr TasSdelete(std::uint32_t id, int flag) {
    using namespace tas_sync_detail;
    std::shared_ptr<SemObj> obj;
    KelErr err = g_semTable.Remove(id, flag, &obj);
    if (err != KEL_OK) return err;
    return CloseObj(*obj);
}

KelErr TasSwait(std::uint32_t id, std::uint32_t ticks) {
    using namespace tas_sync_detail;
    std::shared_ptr<SemObj> s;
    KelErr err = g_semTable.Get(id, &s);
    if (err != KEL_OK) return err;
    std::unique_lock<std::mutex> lock(s->m);
    std::shared_ptr<Waitable> w = s;
    // Deletion also ends the wait, so a blocked task doesn't hang on a semaphore that is gone.
    WaitResult r = WaitOn(w, lock, tas_internal::TicksToNs(ticks), [&] { return s->deleted || s->count > 0; });
    if (r != WaitResult::Ready) return WaitCode(r);
    // Checked before the count: units left on a deleted semaphore are not given out.
    if (s->deleted) return TAS_ERR_WAIT;
    // Taken under the same lock as the check, so one unit serves one waiter.
    --s->count;
    return KEL_OK;
}

KelErr TasSsignal(std::uint32_t id) {
    using namespace tas_sync_detail;
    std::shared_ptr<SemObj> s;
    KelErr err = g_semTable.Get(id, &s);
    if (err != KEL_OK) return err;
    std::lock_guard<std::mutex> lock(s->m);
    // The limit keeps the count within 31 bits; a refused signal changes nothing.
    if (s->deleted || s->count >= 0x7fffffff) return TAS_ERR_RELEASE;
    ++s->count;
    // One signal adds one unit, so one waiter is enough to wake.
    s->cv.notify_one();
    return KEL_OK;
}

KelErr TasSpoolGet(TasPool* pool) { return tas_sync_detail::g_semTable.Pool(pool); }

// ---- Named semaphores --------------------------------------------------
KelErr TasSnamedInit() {
    using namespace tas_sync_detail;
    std::lock_guard<std::mutex> g(g_namedLock);
    // Only forgets the names; the semaphores themselves are closed by the semaphore table's own
    // start and stop.
    for (auto& e : g_named) e = NamedSem();
    return KEL_OK;
}

KelErr TasSnamedExit() {
    using namespace tas_sync_detail;
    std::lock_guard<std::mutex> g(g_namedLock);
    for (auto& e : g_named) {
        // Deletes regardless of the use count, so openers that haven't closed yet lose the
        // semaphore too.
        if (e.semId != 0) TasSdelete(e.semId, 0);
        e = NamedSem();
    }
    return KEL_OK;
}

KelErr TasSnamedOpen(const char* name, std::uint16_t initial, int flag, std::uint32_t* outId) {
    using namespace tas_sync_detail;
    if (outId != nullptr) *outId = 0;
    if (!NamedNameOk(name) || outId == nullptr) return TAS_ERR_ARG;
    // Held over both the search and the creation, so two tasks opening the same new name end up
    // sharing one semaphore.
    std::lock_guard<std::mutex> g(g_namedLock);
    for (auto& e : g_named) {
        if (std::strcmp(e.name, name) == 0 && e.name[0] != '\0') {
            if (e.semId == 0) return TAS_ERR_CREATE;
            // The name exists, so initial and flag are ignored; they matter only to the first
            // opener.
            ++e.useCount;
            *outId = e.semId;
            return KEL_OK;
        }
    }
    // A new slot is taken only after the whole table was searched, because the name may stand
    // behind a free slot.
    for (auto& e : g_named) {
        if (e.semId != 0) continue;
        std::uint32_t id = 0;
        KelErr err = TasScreate(initial, flag, &id, __FILE__, __LINE__);
        // The slot hasn't been touched yet, so it stays free after a failure.
        if (err != KEL_OK) return err;
        e.semId = id;
        e.useCount = 1;
        std::snprintf(e.name, sizeof e.name, "%s", name);
        *outId = id;
        return KEL_OK;
    }
    return TAS_ERR_CREATE;
}

KelErr TasSnamedClose(const char* name, std::uint32_t id, int flag) {
    using namespace tas_sync_detail;
    if (!NamedNameOk(name)) return TAS_ERR_ARG;
    if (id < 1 || id > TAS_SEM_COUNT) return TAS_ERR_ID;
    std::lock_guard<std::mutex> g(g_namedLock);
    for (auto& e : g_named) {
        if (e.semId == 0 || std::strcmp(e.name, name) != 0) continue;
        // Name and id must belong together; a mismatch leaves the use count alone.
        if (e.semId != id) return TAS_ERR_ID;
        // After three opens, two closes bring the count from 3 to 1, and the third goes on to
        // delete the semaphore.
        if (e.useCount > 1) {
            --e.useCount;
            return KEL_OK;
        }
        KelErr err = TasSdelete(e.semId, flag);
        // The slot is freed even when the delete fails, for instance because the semaphore was
        // already removed by id, so the name can be opened again.
        e = NamedSem();
        return err;
    }
    return TAS_ERR_ID;
}

// ---- Event-flag groups -------------------------------------------------
KelErr TasFinit() {
    using namespace tas_sync_detail;
    // Pinned groups are skipped and keep their id and bits.
    g_flagTable.Stop(CloseObj<FlagObj>);
    return KEL_OK;
}

KelErr TasFexit() {
    using namespace tas_sync_detail;
    return g_flagTable.Stop(CloseObj<FlagObj>);
}

KelErr TasFcreate(std::uint32_t* outId, const char* file, int line) {
    using namespace tas_sync_detail;
    if (outId == nullptr) return TAS_ERR_ARG;
    return g_flagTable.Create(outId, file, line, std::make_shared<FlagObj>());
}

KelErr TasFdelete(std::uint32_t id, int flag) {
    using namespace tas_sync_detail;
    std::shared_ptr<FlagObj> obj;
    // A pin protects only against the table stop; deleting by id works on a pinned group too.
    KelErr err = g_flagTable.Remove(id, flag, &obj);
    if (err != KEL_OK) return err;
    return CloseObj(*obj);
}

KelErr TasFset(std::uint32_t id, std::uint32_t bits) {
    using namespace tas_sync_detail;
    std::shared_ptr<FlagObj> f;
    KelErr err = g_flagTable.Get(id, &f);
    if (err != KEL_OK) return err;
    std::lock_guard<std::mutex> lock(f->m);
    if (f->deleted) return TAS_ERR_RELEASE;
    // True if any of the bits was set before. TAS_ERR_FLAG_SET is then a notice, not a refusal:
    // with flags 1 and bits 3 the group still becomes 3 and waiters are woken.
    const bool already = (f->flags & bits) != 0;
    f->flags |= bits;
    // Every waiter wakes and re-checks its own condition.
    f->cv.notify_all();
    return already ? TAS_ERR_FLAG_SET : KEL_OK;
}

KelErr TasFclear(std::uint32_t id, std::uint32_t bits, std::uint32_t* previous) {
    using namespace tas_sync_detail;
    std::shared_ptr<FlagObj> f;
    KelErr err = g_flagTable.Get(id, &f);
    if (err != KEL_OK) return err;
    std::lock_guard<std::mutex> lock(f->m);
    // Read under the same lock as the clear, so no set can slip in between: clearing 2 in a group
    // of 7 reports 7 and leaves 5.
    if (previous != nullptr) *previous = f->flags;
    // No wake-up is needed, since clearing bits can't make a waiter's condition true.
    f->flags &= ~bits;
    return KEL_OK;
}

KelErr TasFwait(std::uint32_t id, std::uint32_t ticks, std::uint32_t bits, int mode, std::uint32_t* flags) {
    using namespace tas_sync_detail;
    // An empty mask has no useful meaning: "any" could never hold and "all" would hold at once.
    if (bits == 0 || (mode != TAS_FLAG_ANY && mode != TAS_FLAG_ALL)) return TAS_ERR_ARG;
    std::shared_ptr<FlagObj> f;
    KelErr err = g_flagTable.Get(id, &f);
    if (err != KEL_OK) return err;
    std::unique_lock<std::mutex> lock(f->m);
    auto holds = [&] {
        // With bits 6 and flags 2, "any" holds but "all" waits until bit 4 is set as well.
        return mode == TAS_FLAG_ANY ? (f->flags & bits) != 0 : (f->flags & bits) == bits;
    };
    std::shared_ptr<Waitable> w = f;
    WaitResult r = WaitOn(w, lock, tas_internal::TicksToNs(ticks), [&] { return f->deleted || holds(); });
    // Reported on a time-out or stop too, so the caller can see which bits had arrived. The wait
    // itself clears nothing; that takes a TasFclear.
    if (flags != nullptr) *flags = f->flags;
    if (r != WaitResult::Ready) return WaitCode(r);
    return f->deleted ? TAS_ERR_WAIT : KEL_OK;
}

KelErr TasFpoolGet(TasPool* pool) { return tas_sync_detail::g_flagTable.Pool(pool); }

void tas_internal::FlagPin(std::uint32_t id, bool pinned) {
    using namespace tas_sync_detail;
    if (id < 1 || id > TAS_FLAG_COUNT) return;
    // Taken before the entry lock as elsewhere, and it also keeps the pin from changing in the
    // middle of a table stop.
    std::lock_guard<std::mutex> g(g_flagTable.lock);
    auto& e = g_flagTable.entries[id];
    std::lock_guard<std::mutex> eg(e.em);
    // A free entry is left alone, and Create resets the pin, so it doesn't pass on to a later
    // group with the same id.
    if (e.inUse && e.id == id) e.pinned = pinned;
}

const char* tas_internal::FileTail(const char* file) { return tas_sync_detail::SyncFileTail(file); }

// ---- Diagnostic mutex --------------------------------------------------
KelErr TasDiaMutexCreate(const char* name, TasDiaMutex* record) {
    if (record == nullptr) return TAS_ERR_ARG;
    // Wipes the histograms and maxima too, so the record must not be in use at this time.
    std::memset(record, 0, sizeof *record);
    KelErr err = TasMcreate(0, &record->mutexId, __FILE__, __LINE__);
    if (err != KEL_OK) return err;
    // At most 15 characters, always terminated.
    if (name != nullptr) std::snprintf(record->name, sizeof record->name, "%s", name);
    return KEL_OK;
}

KelErr TasDiaMutexLock(TasDiaMutex* record, std::uint32_t ticks) {
    using namespace tas_sync_detail;
    if (record == nullptr) return TAS_ERR_ARG;
    // The clock is cut to 32 bits, but the unsigned difference stays right across a wrap: from
    // 0xFFFFFFFE to 3 gives 5 ms.
    const std::uint32_t start = static_cast<std::uint32_t>(tas_internal::NowMs());
    KelErr err = TasMlock(record->mutexId, ticks);
    if (err != KEL_OK) {
        // An id of 0 means the record holds no mutex; the error is returned but not logged.
        if (record->mutexId != 0) KelErrLog(err, 2, nullptr, record->name, __FILE__, __LINE__);
        return err;
    }
    const std::uint32_t now = static_cast<std::uint32_t>(tas_internal::NowMs());
    // From here on the mutex is held, and it is what protects the record's times and counters.
    record->lockTime = now;
    const std::uint32_t latency = now - start;
    ++record->latency[DiaBucket(latency)];
    // Only a longer wait replaces the maximum, so on a tie the first task stays recorded.
    if (latency > record->latencyMax) {
        record->latencyMax = latency;
        record->latencyMaxTid = static_cast<std::uint32_t>(tas_internal::SelfTaskId());
    }
    return KEL_OK;
}

KelErr TasDiaMutexUnlockEx(TasDiaMutex* record, std::uint32_t* holdMs) {
    using namespace tas_sync_detail;
    if (record == nullptr) return TAS_ERR_ARG;
    const std::uint32_t now = static_cast<std::uint32_t>(tas_internal::NowMs());
    // The figures are updated before the unlock; afterwards the next owner may already be writing
    // the record.
    record->unlockTime = now;
    const std::uint32_t hold = now - record->lockTime;
    if (holdMs != nullptr) *holdMs = hold;
    ++record->dwell[DiaBucket(hold)];
    if (hold > record->dwellMax) {
        record->dwellMax = hold;
        record->dwellMaxTid = static_cast<std::uint32_t>(tas_internal::SelfTaskId());
    }
    KelErr err = TasMunlock(record->mutexId);
    // Logged when the caller doesn't hold the mutex, among other errors; the figures above have
    // been updated by then.
    if (err != KEL_OK) KelErrLog(err, 2, nullptr, record->name, __FILE__, __LINE__);
    return err;
}

KelErr TasDiaMutexUnlock(TasDiaMutex* record) { return TasDiaMutexUnlockEx(record, nullptr); }

KelErr TasDiaMutexDelete(TasDiaMutex* record) {
    if (record == nullptr) return TAS_ERR_ARG;
    bool any = false;
    // Any non-zero cell shows the mutex was used at least once; an unused one is deleted without a
    // report.
    for (int i = 0; i < 7; ++i) any = any || record->latency[i] != 0 || record->dwell[i] != 0;
    if (any) {
        const std::uint32_t* l = record->latency;
        const std::uint32_t* d = record->dwell;
        KelTraceOut(TAS_DIA_TRACE_MGR, 3, __FILE__, __LINE__, "DIA_ %s-Mutex, Handle %d:", record->name,
                 static_cast<int>(record->mutexId));
        // Six cells for the times below 100 ms; the one behind the bar counts 100 ms and more.
        KelTraceOut(TAS_DIA_TRACE_MGR, 3, __FILE__, __LINE__, "DIA_ latency(%d,%d,%d,%d,%d,%d | %d)", (int)l[0],
                 (int)l[1], (int)l[2], (int)l[3], (int)l[4], (int)l[5], (int)l[6]);
        KelTraceOut(TAS_DIA_TRACE_MGR, 3, __FILE__, __LINE__, "DIA_ latencyMax = %d msec", (int)record->latencyMax);
        KelTraceOut(TAS_DIA_TRACE_MGR, 3, __FILE__, __LINE__, "DIA_   dwell(%d,%d,%d,%d,%d,%d | %d)", (int)d[0],
                 (int)d[1], (int)d[2], (int)d[3], (int)d[4], (int)d[5], (int)d[6]);
        KelTraceOut(TAS_DIA_TRACE_MGR, 3, __FILE__, __LINE__, "DIA_   dwellMax = %d msec\n", (int)record->dwellMax);
    }
    KelErr err = TasMdelete(record->mutexId, 0);
    // A record without a mutex, or whose mutex is already gone, is not worth a log entry, but the
    // caller still gets the code.
    if (err != KEL_OK && err != TAS_ERR_ARG && err != TAS_ERR_ID) {
        KelErrLog(err, 2, nullptr, record->name, __FILE__, __LINE__);
    }
    // Puts the id back to 0, so a later lock on this record fails with TAS_ERR_ARG instead of
    // reaching a new mutex that got the same id.
    std::memset(record, 0, sizeof *record);
    return err;
}
