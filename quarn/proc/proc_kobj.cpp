// Process-shared kernel objects and the per-process handle cache.
#include "quarn/proc/proc_kobj.h"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "kel/mem/mem.h"
#include "platform/ipc/ipc.h"
#include "quarn/proc/proc_trace_hook.h"
#include "quarn/qn_namespace.h"

namespace proc_kobj_detail {

// Must stay 8 as long as Chain masks with 7: the mask picks the index, so changing one without the
// other leaves chains unused or indexes past the array.
constexpr int kChains = 8;
// Counts the terminating zero. ProcSyncMgrObjName caps its output here even when the caller passes
// a larger buffer.
constexpr std::size_t kNameMax = 260;
// Largest user size of one segment (the 32-bit layout holds sizes in u32).
constexpr std::uint32_t kShmUserMax = 0x40000000u;

// Node of one chain, holding the same object twice: entry.handle is the raw pointer handed out in
// copies, owner is what keeps it alive. refs counts the stores of the identity in this process and
// decides when the node leaves the cache; the object itself can outlive the node while a Pin
// result still holds it.
struct CacheNode {
    CacheNode* next = nullptr;
    CacheNode* prev = nullptr;
    ProcGid id{};
    ProcHandleCacheEntry entry{};
    std::uint32_t refs = 0;
    // Keeps the object alive while a thread waits on it, even when another
    // thread drops the last cache reference meanwhile.
    std::shared_ptr<void> owner;
};

// ProcSyncMgrNewGid adds one and then uses the new value, so the first count after a start is 2.
std::atomic<std::uint32_t> gSeq{1};
std::atomic<bool> gShutdown{false};
std::mutex gCacheMutex;  // guards gChains and every node
CacheNode* gChains[kChains] = {};
// Objects of nodes dropped without closing; kept (never destroyed) so that
// they are not closed on this process's behalf.
std::vector<std::shared_ptr<void>>* const gDropped = new std::vector<std::shared_ptr<void>>();

// Uses only the low three bits of count, so count 13 lands in chain 5. Identities from different
// processes or threads can share a chain, which is why Find compares all three fields.
int Chain(const ProcGid* gid) { return int(gid->count & 7u); }

// A small number that names a handle in trace lines.
int HandleNumber(const void* handle) { return int(reinterpret_cast<std::uintptr_t>(handle) & 0x7fffffff); }

// The cast to the concrete class comes before the conversion to void, because shared_ptr records
// its deleter from the pointer type it is given. An unknown type yields an empty owner, and the
// handle is then not owned by the cache.
std::shared_ptr<void> MakeOwner(void* handle, std::uint16_t type) {
    switch (type) {
        case PROC_TYPE_SHM:
            return std::shared_ptr<void>(static_cast<kov::ipc::SharedMemory*>(handle));
        case PROC_TYPE_LOCK:
            return std::shared_ptr<void>(static_cast<kov::ipc::NamedMutex*>(handle));
        case PROC_TYPE_EVENT:
            return std::shared_ptr<void>(static_cast<kov::ipc::NamedEvent*>(handle));
        default:
            return {};
    }
}

// For objects that were not put in the cache. A stored handle belongs to its node's owner, and
// deleting it here as well would destroy it twice.
void DeleteHandle(void* handle, std::uint16_t type) {
    switch (type) {
        case PROC_TYPE_SHM:
            delete static_cast<kov::ipc::SharedMemory*>(handle);
            break;
        case PROC_TYPE_LOCK:
            delete static_cast<kov::ipc::NamedMutex*>(handle);
            break;
        case PROC_TYPE_EVENT:
            delete static_cast<kov::ipc::NamedEvent*>(handle);
            break;
        default:
            break;
    }
}

// Caller holds gCacheMutex.
CacheNode* Find(const ProcGid* gid) {
    for (CacheNode* n = gChains[Chain(gid)]; n; n = n->next) {
        if (ProcSyncMgrGidEqual(&n->id, gid)) return n;
    }
    return nullptr;
}

// Caller holds gCacheMutex.
void Unlink(CacheNode* n) {
    // A node without a predecessor is the head of its chain, and the chain is found again from its
    // id, so the id must not change while the node is linked. Both links are cleared afterwards,
    // so a caller that walks on must not rely on n->next.
    if (n->prev) {
        n->prev->next = n->next;
    } else {
        gChains[Chain(&n->id)] = n->next;
    }
    if (n->next) n->next->prev = n->prev;
    n->next = n->prev = nullptr;
}

// The pool returns raw memory, so the node is constructed in place to give the shared_ptr member a
// valid start. It must go back through FreeNode, not delete.
CacheNode* NewNode() {
    void* p = nullptr;
    if (KEL_MEM_CALLOC(MEM_POOL_HU, sizeof(CacheNode), &p) != 0 || !p) return nullptr;
    return new (p) CacheNode();
}

void FreeNode(CacheNode* n) {
    // Running the destructor drops the owner reference, which closes the object unless a pin
    // remains. FreeNode does not unlink, so the node must already be out of its chain or its chain
    // must be discarded as a whole.
    n->~CacheNode();
    MemFreeDbg(MEM_POOL_HU, n, __FILE__, __LINE__);
}

// The cached object of an identity, pinned for the caller (null when absent).
std::shared_ptr<void> Pin(const ProcGid* gid, std::uint16_t* type) {
    // The owner is copied under the mutex, which is released on return. The caller can then block
    // on the object for any length of time without stopping other users of the cache.
    std::lock_guard<std::mutex> lock(gCacheMutex);
    CacheNode* n = Find(gid);
    if (!n) return {};
    if (type) *type = n->entry.type;
    return n->owner;
}

// The prefix becomes part of the object name, so two processes meet on the same object only when
// both get the same answer here.
const char* Namespace() { return CQnPrivateNamespace::IsAvailable() ? "QUARN\\" : "Global\\"; }

bool FillShmEntry(std::unique_ptr<kov::ipc::SharedMemory> shm, ProcShmHdl* rec, ProcHandleCacheEntry* out) {
    // The lower bound is tested first because the subtraction is unsigned: a size of 4 would wrap
    // to a huge number instead of going below zero.
    if (shm->Size() < PROC_SHM_HEADER_SIZE || shm->Size() - PROC_SHM_HEADER_SIZE > kShmUserMax) return false;
    // The size is taken from the mapping, not from the record: a mapping of 4104 bytes gives a
    // user size of 4096.
    rec->userSize = std::uint32_t(shm->Size() - PROC_SHM_HEADER_SIZE);
    out->type = PROC_TYPE_SHM;
    out->userArea = shm->Data() + PROC_SHM_HEADER_SIZE;
    out->userSize = rec->userSize;
    // From here the raw pointer in the entry is the only owner. On the failure path above, shm is
    // still held by the parameter, so the object is destroyed on return.
    out->handle = shm.release();
    return true;
}

}  // namespace proc_kobj_detail

// ---- identities -------------------------------------------------------------------
KelErr ProcSyncMgrNewGid(ProcGid* gid) {
    if (!gid) return PROC_NULL_ARG_E;
    // The atomic step gives each thread its own count. Together with the process and thread ids,
    // this separates identities made at the same moment in different processes.
    gid->count = proc_kobj_detail::gSeq.fetch_add(1) + 1;
    ProcGetCurrentProcessId(&gid->pid);
    ProcGetCurrentThreadId(&gid->tid);
    return 0;
}

KelErr ProcGetCurrentProcessId(std::uint32_t* out) {
    if (!out) return PROC_NULL_ARG_E;
    *out = std::uint32_t(getpid());
    return 0;
}

// This is the kernel's thread id, not a pthread handle, so it also tells apart threads of
// different processes.
KelErr ProcGetCurrentThreadId(std::uint32_t* out) {
    if (!out) return PROC_NULL_ARG_E;
    *out = std::uint32_t(gettid());
    return 0;
}

void ProcSyncMgrGidClear(ProcGid* gid) {
    if (gid) *gid = ProcGid{};
}

// A null pointer equals nothing, not even another null pointer.
bool ProcSyncMgrGidEqual(const ProcGid* a, const ProcGid* b) {
    return a && b && a->pid == b->pid && a->tid == b->tid && a->count == b->count;
}

bool ProcSyncMgrGidIsNull(const ProcGid* gid) { return !gid || (gid->pid == 0 && gid->tid == 0 && gid->count == 0); }

std::int32_t ProcAtomicAdd(std::int32_t* counter, std::int32_t n) {
    // Works in place on a plain integer, which lets the counter sit in a shared record; the
    // pointer must be valid and suitably aligned.
    return std::atomic_ref<std::int32_t>(*counter).fetch_add(n);
}

std::uint32_t ProcAtomicAddU32(std::uint32_t* counter, std::int32_t n) {
    // A negative n converts modulo 2^32, so adding -1 to 12 gives 11. The result is computed from
    // the value fetched, not read again, so each caller sees the outcome of its own addition even
    // when others change the counter meanwhile.
    return std::atomic_ref<std::uint32_t>(*counter).fetch_add(std::uint32_t(n)) + std::uint32_t(n);
}

// ---- names ---------------------------------------------------------------------------
bool ProcSyncMgrObjName(std::uint16_t type, const ProcGid* gid, bool localName, const char* suffix, char* out,
                        std::size_t outSize) {
    if (!gid || !out || outSize == 0) return false;
    // Capping at the smaller of both sizes makes a name succeed or fail by the same limit for
    // large buffers.
    const std::size_t room = outSize < proc_kobj_detail::kNameMax ? outSize : proc_kobj_detail::kNameMax;
    int n;
    switch (type) {
        case PROC_TYPE_LOCK:
            // The order is count, pid, tid, each as eight hex digits, unlike the pid-tid-count
            // order of the trace lines. Count 2, pid 0x4d2 and tid 0x4d3 end in
            // 00000002000004d2000004d3. localName and suffix have no effect on a lock.
            n = std::snprintf(out, room, "%sSYNCMGR_MUTEX_%08x%08x%08x", proc_kobj_detail::Namespace(), gid->count,
                              gid->pid, gid->tid);
            break;
        case PROC_TYPE_EVENT:
            // A process-local event loses the namespace prefix, so the flag must be the same when
            // the event is created and when it is opened.
            n = std::snprintf(out, room, "%sSYNCMGR_EVENT_%08x%08x%08x",
                              localName ? "" : proc_kobj_detail::Namespace(), gid->count, gid->pid, gid->tid);
            break;
        case PROC_TYPE_SHM:
            // The underscore is written even without a suffix. A null and an empty suffix give the
            // same name, and a segment can be opened only with the suffix it was created with.
            n = std::snprintf(out, room, "%sPROC_SHMEM_%08x%08x%08x_%s", proc_kobj_detail::Namespace(), gid->count,
                              gid->pid, gid->tid, suffix ? suffix : "");
            break;
        default:
            out[0] = '\0';
            return false;
    }
    // snprintf returns the length it needed, so a value equal to room already means the last
    // character was cut. The buffer is emptied because a shortened name could refer to a different
    // object.
    if (n < 0 || std::size_t(n) >= room) {
        out[0] = '\0';
        return false;
    }
    return true;
}

// ---- creating and opening ---------------------------------------------------------------
KelErr ProcSyncMgrCreateNewSem(ProcHdlStruct* rec, ProcHandleCacheEntry* out) {
    if (!rec || !out) return PROC_NULL_ARG_E;
    char name[proc_kobj_detail::kNameMax];
    if (!ProcSyncMgrObjName(PROC_TYPE_LOCK, &rec->ID, false, nullptr, name, sizeof name)) return PROC_MUTEX_E;
    std::unique_ptr<kov::ipc::NamedMutex> mutex;
    // Any result but Ok ends in PROC_MUTEX_E, Exists included; falling back to opening the
    // existing object is done for segments only.
    const kov::ipc::IpcResult r = kov::ipc::NamedMutex::Create(name, &mutex);
    if (r != kov::ipc::IpcResult::Ok) {
        PROC_TRACE(PROC_TRC_FID_KOBJ, 1, "ProcSyncMgrCreateNewSem(%s) can't create (%d) returning PROC_MUTEX_E", name,
                   kov::ipc::IpcLastErrno());
        return PROC_MUTEX_E;
    }
    *out = ProcHandleCacheEntry{};
    out->type = PROC_TYPE_LOCK;
    // The caller now owns the object through the entry and must either store it in the cache or
    // give it to ProcSyncMgrCloseEntry.
    out->handle = mutex.release();
    PROC_TRACE(PROC_TRC_FID_KOBJ, 9, "ProcSyncMgrCreateNewSem(%s) created sem", name);
    return 0;
}

KelErr ProcSyncMgrCreateNewEvent(ProcHdlStruct* rec, ProcHandleCacheEntry* out) {
    if (!rec || !out) return PROC_NULL_ARG_E;
    char name[proc_kobj_detail::kNameMax];
    if (!ProcSyncMgrObjName(PROC_TYPE_EVENT, &rec->ID, rec->localName == 1, nullptr, name, sizeof name)) {
        return PROC_EVENT_E;
    }
    std::unique_ptr<kov::ipc::NamedEvent> event;
    const kov::ipc::IpcResult r = kov::ipc::NamedEvent::Create(name, &event);
    if (r != kov::ipc::IpcResult::Ok) {
        PROC_TRACE(PROC_TRC_FID_KOBJ, 1, "ProcSyncMgrCreateNewEvent(%s) can't create (%d) returning PROC_EVENT_E",
                   name, kov::ipc::IpcLastErrno());
        return PROC_EVENT_E;
    }
    *out = ProcHandleCacheEntry{};
    out->type = PROC_TYPE_EVENT;
    out->handle = event.release();
    PROC_TRACE(PROC_TRC_FID_KOBJ, 9, "ProcSyncMgrCreateNewEvent(%s) h=%d", name,
               proc_kobj_detail::HandleNumber(out->handle));
    return 0;
}

KelErr ProcSyncMgrInternalOpenShmem(ProcShmHdl* rec, const char* suffix, ProcHandleCacheEntry* out) {
    if (!rec || !out) return PROC_NULL_ARG_E;
    *out = ProcHandleCacheEntry{};
    char name[proc_kobj_detail::kNameMax];
    if (!ProcSyncMgrObjName(PROC_TYPE_SHM, &rec->ID, false, suffix, name, sizeof name)) return PROC_SHM_E;
    std::unique_ptr<kov::ipc::SharedMemory> shm;
    const kov::ipc::IpcResult r = kov::ipc::SharedMemory::Open(name, &shm);
    if (r != kov::ipc::IpcResult::Ok) {
        PROC_TRACE(PROC_TRC_FID_KOBJ, 5, "ProcSyncMgrInternalOpenShmem(%s) returning PROC_SHM_E because %d", name,
                   kov::ipc::IpcLastErrno());
        return PROC_SHM_E;
    }
    // Both values are read before shm is moved away. The pointer stays usable after a successful
    // FillShmEntry, because the same object lives on in out->handle.
    std::uint8_t* mapping = shm->Data();
    const std::size_t mapped = shm->Size();
    // This check must precede the header writes below, since only it proves that the eight header
    // bytes lie inside the mapping.
    if (!proc_kobj_detail::FillShmEntry(std::move(shm), rec, out)) {
        PROC_TRACE(PROC_TRC_FID_KOBJ, 1, "ProcSyncMgrInternalOpenShmem(%s) bad size %zu", name, mapped);
        return PROC_SHM_E;
    }
    // The creator leaves the counter at 11, so the first process to open the segment brings it to
    // 12.
    ProcAtomicAddU32(reinterpret_cast<std::uint32_t*>(mapping + PROC_SHM_HDR_ATTACH), 1);
    std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(mapping + PROC_SHM_HDR_MAPPED_SIZE))
        .store(rec->userSize + PROC_SHM_HEADER_SIZE);
    PROC_TRACE(PROC_TRC_FID_KOBJ, 9, "ProcSyncMgrInternalOpenShmem(%s) created shm @%p h=%d", name,
               static_cast<void*>(out->userArea), proc_kobj_detail::HandleNumber(out->handle));
    return 0;
}

KelErr ProcSyncMgrCreateNewShmem(ProcShmHdl* rec, const char* suffix, ProcHandleCacheEntry* out) {
    if (!rec || !out) return PROC_NULL_ARG_E;
    *out = ProcHandleCacheEntry{};
    char name[proc_kobj_detail::kNameMax];
    if (!ProcSyncMgrObjName(PROC_TYPE_SHM, &rec->ID, false, suffix, name, sizeof name)) return PROC_SHM_E;
    // The limit also keeps the sum with the header inside 32 bits: 0x40000000 + 8 still fits the
    // mapped-size field.
    if (rec->userSize > proc_kobj_detail::kShmUserMax) {
        PROC_TRACE(PROC_TRC_FID_KOBJ, 1, "ProcSyncMgrCreateNewShmem(%s) leaving with PROC_SHM_E", name);
        return PROC_SHM_E;
    }
    std::unique_ptr<kov::ipc::SharedMemory> shm;
    const kov::ipc::IpcResult r =
        kov::ipc::SharedMemory::Create(name, std::size_t(rec->userSize) + PROC_SHM_HEADER_SIZE, &shm);
    if (r == kov::ipc::IpcResult::Exists) {
        // The name is taken: open and map what is there (never success without memory).
        PROC_TRACE(PROC_TRC_FID_KOBJ, 5, "ProcSyncMgrCreateNewShmem(%s) exists, opening", name);
        // rec->userSize is replaced by the size of the existing segment, which may differ from the
        // size asked for, so callers must read it again after the call.
        return ProcSyncMgrInternalOpenShmem(rec, suffix, out);
    }
    if (r != kov::ipc::IpcResult::Ok) {
        PROC_TRACE(PROC_TRC_FID_KOBJ, 1, "ProcSyncMgrCreateNewShmem(%s) leaving with PROC_SHM_E (%d)", name,
                   kov::ipc::IpcLastErrno());
        return PROC_SHM_E;
    }
    std::uint8_t* mapping = shm->Data();
    // A new object is zero-filled by the platform; the header is written here.
    auto* attach = reinterpret_cast<std::uint32_t*>(mapping + PROC_SHM_HDR_ATTACH);
    // Starts at the bias of 10, meaning no reference, and the next line adds the creator's own
    // attachment to reach 11.
    std::atomic_ref<std::uint32_t>(*attach).store(PROC_REF_BIAS);
    ProcAtomicAddU32(attach, 1);
    std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(mapping + PROC_SHM_HDR_MAPPED_SIZE))
        .store(rec->userSize + PROC_SHM_HEADER_SIZE);
    if (!proc_kobj_detail::FillShmEntry(std::move(shm), rec, out)) return PROC_SHM_E;
    PROC_TRACE(PROC_TRC_FID_LOCK, 5, "ProcSyncMgrCreateNewShmem(%s) *** created at %p h=%d", name,
               static_cast<void*>(out->userArea), proc_kobj_detail::HandleNumber(out->handle));
    return 0;
}

// Each failure gives null, whether the name did not fit or the lock could not be opened. The
// returned pointer must be treated as a NamedMutex, the type DeleteHandle and MakeOwner cast it
// back to.
void* SyncMgrInternalOpenSem(const ProcGid* gid) {
    char name[proc_kobj_detail::kNameMax];
    if (!ProcSyncMgrObjName(PROC_TYPE_LOCK, gid, false, nullptr, name, sizeof name)) return nullptr;
    std::unique_ptr<kov::ipc::NamedMutex> mutex;
    if (kov::ipc::NamedMutex::Open(name, &mutex) != kov::ipc::IpcResult::Ok) return nullptr;
    PROC_TRACE(PROC_TRC_FID_KOBJ, 9, "SyncMgrInternalOpenSem(%s) opened sem", name);
    return mutex.release();
}

void* SyncMgrInternalOpenEvent(const ProcGid* gid, bool localName) {
    char name[proc_kobj_detail::kNameMax];
    if (!ProcSyncMgrObjName(PROC_TYPE_EVENT, gid, localName, nullptr, name, sizeof name)) return nullptr;
    std::unique_ptr<kov::ipc::NamedEvent> event;
    if (kov::ipc::NamedEvent::Open(name, &event) != kov::ipc::IpcResult::Ok) return nullptr;
    PROC_TRACE(PROC_TRC_FID_KOBJ, 9, "SyncMgrInternalOpenEvent(%s)", name);
    return event.release();
}

// The entry is reset after the delete, so closing it a second time does nothing. Copies of the
// entry are not reset and must not be used afterwards.
void ProcSyncMgrCloseEntry(ProcHandleCacheEntry* entry) {
    if (!entry) return;
    proc_kobj_detail::DeleteHandle(entry->handle, entry->type);
    *entry = ProcHandleCacheEntry{};
}

// The unmap acts on the object that all copies of the entry point at, while only the entry passed
// in has its userArea cleared. Type and handle are kept so that the object can still be closed.
void ProcSyncMgrUnmapEntry(ProcHandleCacheEntry* entry) {
    if (!entry) return;
    if (entry->type == PROC_TYPE_SHM && entry->handle) static_cast<kov::ipc::SharedMemory*>(entry->handle)->Unmap();
    entry->userArea = nullptr;
}

KelErr ProcSyncMgrInitObj(ProcHdlStruct* rec) {
    if (!rec) return PROC_NULL_ARG_E;
    // A record without an identity gets a fresh one. A record that has one is first looked up, and
    // if this process has no handle for it, creation goes on below under the identity already in
    // the record.
    if (ProcSyncMgrGidIsNull(&rec->ID)) {
        ProcGid id;
        ProcSyncMgrNewGid(&id);
        // The identity is written before the object exists and stays in the record if creation
        // fails; a later call then tries again with the same name.
        rec->ID = id;
    } else {
        ProcHandleCacheEntry cached;
        const KelErr e = ProcSyncMgrLookupHandle(&rec->ID, &cached);
        if (e == 0) {
            std::uint32_t refs = 0;
            // Storing the handle that is already cached adds a reference and nothing else, since
            // an equal handle is not taken as a duplicate.
            ProcSyncMgrStoreHandle(&rec->ID, &cached, &refs);
            PROC_TRACE(PROC_TRC_FID_KOBJ, 9, "ProcSyncMgrInitObj(gid:%x-%x-%x) referencing living obj now ref=%d",
                       rec->ID.pid, rec->ID.tid, rec->ID.count, int(refs));
            // This result still leaves the caller with a reference, which needs its own
            // ProcSyncMgrRemoveHandle.
            return PROC_EXISTS_E;
        }
        if (e != PROC_NOT_FOUND_E) return e;
    }
    ProcHandleCacheEntry entry;
    if (rec->type == PROC_TYPE_LOCK) {
        const KelErr e = ProcSyncMgrCreateNewSem(rec, &entry);
        if (e != 0) return e;
        PROC_TRACE(PROC_TRC_FID_KOBJ, 9, "ProcSyncMgrInitObj(gid:%x-%x-%x) created sem", rec->ID.pid, rec->ID.tid,
                   rec->ID.count);
    } else if (rec->type == PROC_TYPE_EVENT) {
        const KelErr e = ProcSyncMgrCreateNewEvent(rec, &entry);
        if (e != 0) return e;
        PROC_TRACE(PROC_TRC_FID_KOBJ, 9, "ProcSyncMgrInitObj(gid:%x-%x-%x) created event", rec->ID.pid, rec->ID.tid,
                   rec->ID.count);
    } else {
        // Only locks and events are made here. Segments need a size and a suffix and are created
        // by ProcSyncMgrCreateNewShmem.
        return PROC_NULL_ARG_E;
    }
    const ProcGid id = rec->ID;
    return ProcSyncMgrStoreHandle(&id, &entry, nullptr);
}

KelErr ProcSyncMgrUseObj(ProcHdlStruct* rec, ProcHandleCacheEntry* out) {
    if (!rec) return PROC_NULL_ARG_E;
    // The record is in shared memory, so the identity is copied once and the lookup, the open and
    // the store all work with the same value.
    const ProcGid id = rec->ID;
    PROC_TRACE(PROC_TRC_FID_KOBJ, 9, "ProcSyncMgrUseObj(gid:%x-%x-%x)", id.pid, id.tid, id.count);
    if (ProcSyncMgrGidIsNull(&id)) return PROC_NOT_FOUND_E;
    ProcHandleCacheEntry entry;
    if (ProcSyncMgrLookupHandle(&id, &entry) != 0) {
        const std::uint16_t type = rec->type;
        if (type == PROC_TYPE_SHM) {
            // Work on a copy: a shared record keeps no process-local values.
            ProcShmHdl copy;
            // Reads 60 bytes, so a record of type 10 must really be a ProcShmHdl and not the
            // 32-byte form.
            std::memcpy(&copy, rec, sizeof copy);
            if (ProcSyncMgrInternalOpenShmem(&copy, "", &entry) != 0) return PROC_NOT_FOUND_E;
        } else if (type == PROC_TYPE_LOCK) {
            entry.type = type;
            entry.handle = SyncMgrInternalOpenSem(&id);
        } else if (type == PROC_TYPE_EVENT) {
            entry.type = type;
            entry.handle = SyncMgrInternalOpenEvent(&id, rec->localName == 1);
        }
        // Also catches a record of unknown type, for which no branch above has set a handle.
        if (!entry.handle) return PROC_NOT_FOUND_E;
    }
    // Runs on a cache hit too, so each successful call adds one reference and must be matched by
    // one ProcSyncMgrRemoveHandle.
    const KelErr e = ProcSyncMgrStoreHandle(&id, &entry, nullptr);
    // Looked up again instead of copying entry: if another thread stored the same identity first,
    // the object opened here has just been closed as a duplicate and the cached one must be used.
    if (out) ProcSyncMgrLookupHandle(&id, out);
    return e;
}

// ---- the handle cache ---------------------------------------------------------------------
KelErr ProcSyncMgrStoreHandle(const ProcGid* gid, const ProcHandleCacheEntry* entry, std::uint32_t* references) {
    if (!gid || !entry) return PROC_NULL_ARG_E;
    using proc_kobj_detail::CacheNode;
    // No trace line while the cache mutex is held: the trace gate may take a
    // named lock, which looks in this cache.
    ProcHandleCacheEntry duplicate{};
    std::uint32_t refs;
    bool added;
    const void* handle;
    const int chain = proc_kobj_detail::Chain(gid);
    {
        std::lock_guard<std::mutex> lock(proc_kobj_detail::gCacheMutex);
        // The search and the insertion share one hold of the mutex, so two threads storing the
        // same identity end with one node and two references.
        CacheNode* n = proc_kobj_detail::Find(gid);
        added = n == nullptr;
        if (n) {
            refs = ++n->refs;
            // A second object of an identity already cached is not kept.
            if (entry->handle && entry->handle != n->entry.handle) duplicate = *entry;
        } else {
            n = proc_kobj_detail::NewNode();
            // Nothing has been cached at this point, so the entry's object still belongs to the
            // caller.
            if (!n) return MEM_ERR_NOMEM;
            n->id = *gid;
            n->entry = *entry;
            n->refs = refs = 1;
            n->owner = proc_kobj_detail::MakeOwner(entry->handle, entry->type);
            n->next = proc_kobj_detail::gChains[chain];
            if (n->next) n->next->prev = n;
            proc_kobj_detail::gChains[chain] = n;
        }
        // Copied for the trace lines below, because another thread may remove and free the node
        // once the mutex is released.
        handle = n->entry.handle;
    }
    if (added) {
        PROC_TRACE(PROC_TRC_FID_KOBJ, 11, "ProcSyncMgrStoreHandle(gid:%x-%x-%x) h=%d ref=%d, idx=%d)", gid->pid,
                   gid->tid, gid->count, proc_kobj_detail::HandleNumber(handle), int(refs), chain * 100);
    } else {
        PROC_TRACE(PROC_TRC_FID_KOBJ, 11, "ProcSyncMgrStoreHandle(gid:%x-%x-%x) addrefd h=%d ref=%d, idx=%d)",
                   gid->pid, gid->tid, gid->count, proc_kobj_detail::HandleNumber(handle), int(refs), chain * 100);
    }
    // Done after the mutex is released, so closing the object does not hold up other users of the
    // cache.
    if (duplicate.handle) ProcSyncMgrCloseEntry(&duplicate);
    if (references) *references = refs;
    return 0;
}

KelErr ProcSyncMgrGetCacheEntry(const ProcGid* gid, ProcHandleCacheEntry* out, std::uint32_t* references) {
    if (!gid) return PROC_NULL_ARG_E;
    std::lock_guard<std::mutex> lock(proc_kobj_detail::gCacheMutex);
    proc_kobj_detail::CacheNode* n = proc_kobj_detail::Find(gid);
    if (!n) return PROC_NOT_FOUND_E;
    // The copy carries a raw handle without a pin; it is good only while a reference to the
    // identity is held. On a miss, out is left as it was.
    if (out) *out = n->entry;
    if (references) *references = n->refs;
    return 0;
}

KelErr ProcSyncMgrLookupHandle(const ProcGid* gid, ProcHandleCacheEntry* out) {
    const KelErr e = ProcSyncMgrGetCacheEntry(gid, out, nullptr);
    // The trace comes after ProcSyncMgrGetCacheEntry has released the mutex. A null gid returns a
    // different code, so the trace does not dereference it.
    if (e == PROC_NOT_FOUND_E) {
        PROC_TRACE(PROC_TRC_FID_KOBJ, 11, "ProcSyncMgrLookupHandle(gid:%x-%x-%x) h %d not found", gid->pid, gid->tid,
                   gid->count, 0);
    }
    return e;
}

KelErr ProcSyncMgrRemoveHandle(const ProcGid* gid) {
    if (!gid) return PROC_NULL_ARG_E;
    PROC_TRACE(PROC_TRC_FID_KOBJ, 11, "ProcSyncMgrRemoveHandle(gid:%x-%x-%x)", gid->pid, gid->tid, gid->count);
    proc_kobj_detail::CacheNode* n;
    {
        std::lock_guard<std::mutex> lock(proc_kobj_detail::gCacheMutex);
        n = proc_kobj_detail::Find(gid);
        if (!n) return PROC_NOT_FOUND_E;
        // With two references the count drops to 1, the node stays and the result is 754; with one
        // it drops to 0, the node is unlinked and the result is 753. Callers must not expect 0
        // from a successful removal.
        if (--n->refs > 0) n = nullptr;
        else proc_kobj_detail::Unlink(n);
    }
    if (!n) {
        PROC_TRACE(PROC_TRC_FID_KOBJ, 11, "ProcSyncMgrRemoveHandle(gid:%x-%x-%x) PROC_ERR_OTHER_REFERENCES_EXIST",
                   gid->pid, gid->tid, gid->count);
        return PROC_ERR_OTHER_REFERENCES_EXIST;
    }
    // The node is out of its chain, so no other thread can reach it and it is read here without
    // the mutex.
    PROC_TRACE(PROC_TRC_FID_KOBJ, 9, "ProcSyncMgrRemoveHandle(gid:%x-%x-%x) closing h=%d", gid->pid, gid->tid,
               gid->count, proc_kobj_detail::HandleNumber(n->entry.handle));
    proc_kobj_detail::FreeNode(n);  // the object closes with its last pin
    return PROC_NO_REFERENCES_ANY_MORE_E;
}

void ProcSyncMgrDestroyHandleCache() {
    PROC_TRACE(PROC_TRC_FID_KOBJ, 9, "ProcSyncMgrDestroyHandleCache()");
    // Nodes are first gathered in this private list under the mutex, then traced and freed without
    // it, because a trace line may take a named lock that looks in the cache.
    proc_kobj_detail::CacheNode* all = nullptr;
    {
        std::lock_guard<std::mutex> lock(proc_kobj_detail::gCacheMutex);
        for (auto& head : proc_kobj_detail::gChains) {
            while (proc_kobj_detail::CacheNode* n = head) {
                // Unlink moves the chain head forward, which drives the loop, and it clears
                // n->next, so the link into the private list has to be set after it.
                proc_kobj_detail::Unlink(n);
                n->next = all;
                all = n;
            }
        }
    }
    while (all) {
        proc_kobj_detail::CacheNode* n = all;
        all = n->next;
        PROC_TRACE(PROC_TRC_FID_KOBJ, 9, "ProcSyncMgrDestroyHandleCache() ref exists:gid:%x-%x-%x h=%d ref=%d)",
                   n->id.pid, n->id.tid, n->id.count, proc_kobj_detail::HandleNumber(n->entry.handle), int(n->refs));
        // Freed whatever its reference count is. An object some thread is still waiting on stays
        // open until that thread's pin goes.
        proc_kobj_detail::FreeNode(n);
    }
}

std::uint32_t ProcSyncMgrCacheSize() {
    std::lock_guard<std::mutex> lock(proc_kobj_detail::gCacheMutex);
    std::uint32_t count = 0;
    for (auto* head : proc_kobj_detail::gChains) {
        for (auto* n = head; n; n = n->next) ++count;
    }
    return count;
}

// ---- locking ---------------------------------------------------------------------------------
KelErr ProcSyncMgrInternalLockLock(ProcHdlStruct* rec) {
    if (!rec) return PROC_NULL_ARG_E;
    const ProcGid id = rec->ID;
    std::uint16_t type = 0;
    std::shared_ptr<void> pinned = proc_kobj_detail::Pin(&id, &type);
    // Only objects already in this process's cache can be locked, so ProcSyncMgrInitObj or
    // ProcSyncMgrUseObj must have run here first; the lock is not opened on demand.
    if (!pinned || type != PROC_TYPE_LOCK) {
        PROC_TRACE(PROC_TRC_FID_KOBJ, 11, "ProcSyncMgrLookupHandle(gid:%x-%x-%x) h %d not found", id.pid, id.tid,
                   id.count, 0);
        return PROC_NOT_FOUND_E;
    }
    PROC_TRACE(PROC_TRC_FID_KOBJ, 11, "ProcSyncMgrInternalLockLock(0x%08x) try...", id.count);
    // May block without limit. The cache mutex is not held, and the pin keeps the lock object
    // alive if its last cache reference is dropped meanwhile.
    const kov::ipc::LockResult r = static_cast<kov::ipc::NamedMutex*>(pinned.get())->Lock();
    // Falls through to the success return, since the caller now holds the lock. The former owner
    // may have ended halfway through an update of the data it protects, and only this trace line
    // tells of it.
    if (r == kov::ipc::LockResult::Abandoned) {
        PROC_TRACE(PROC_TRC_FID_KOBJ, 1, "ProcSyncMgrInternalLockLock(0x%08x) abandoned by its owner, taken over",
                   id.count);
    } else if (r != kov::ipc::LockResult::Acquired) {
        PROC_TRACE(PROC_TRC_FID_KOBJ, 1, "ProcSyncMgrInternalLockLock(0x%08x) failed (%d)", id.count,
                   kov::ipc::IpcLastErrno());
        return PROC_MUTEX_E;
    }
    PROC_TRACE(PROC_TRC_FID_KOBJ, 11, "ProcSyncMgrInternalLockLock(0x%08x)", id.count);
    return 0;
}

KelErr ProcSyncMgrInternalUnlockLock(ProcHdlStruct* rec) {
    if (!rec) return PROC_NULL_ARG_E;
    const ProcGid id = rec->ID;
    std::uint16_t type = 0;
    std::shared_ptr<void> pinned = proc_kobj_detail::Pin(&id, &type);
    if (!pinned || type != PROC_TYPE_LOCK) return PROC_NOT_FOUND_E;
    if (!static_cast<kov::ipc::NamedMutex*>(pinned.get())->Unlock()) {
        // Releasing a lock this thread does not hold is an error, never a success.
        PROC_TRACE(PROC_TRC_FID_KOBJ, 1, "ProcSyncMgrInternalUnlockLock(0x%08x) not held (%d)", id.count,
                   kov::ipc::IpcLastErrno());
        return PROC_MUTEX_E;
    }
    PROC_TRACE(PROC_TRC_FID_KOBJ, 11, "ProcSyncMgrInternalUnlockLock(0x%08x)", id.count);
    return 0;
}

KelErr ProcSyncMgrInternalWaitEvent(ProcHdlStruct* rec, std::int64_t timeoutMs) {
    if (!rec) return PROC_NULL_ARG_E;
    const ProcGid id = rec->ID;
    std::uint16_t type = 0;
    std::shared_ptr<void> pinned = proc_kobj_detail::Pin(&id, &type);
    if (!pinned || type != PROC_TYPE_EVENT) return PROC_NOT_FOUND_E;
    const kov::ipc::IpcResult r = static_cast<kov::ipc::NamedEvent*>(pinned.get())->Wait(timeoutMs);
    // A timeout gives the same code as a failed wait, so callers cannot tell the two apart by the
    // result.
    if (r == kov::ipc::IpcResult::TimedOut) return PROC_EVENT_E;
    return r == kov::ipc::IpcResult::Ok ? 0 : PROC_EVENT_E;
}

KelErr ProcSyncMgrInternalSetEvent(ProcHdlStruct* rec) {
    if (!rec) return PROC_NULL_ARG_E;
    const ProcGid id = rec->ID;
    std::uint16_t type = 0;
    std::shared_ptr<void> pinned = proc_kobj_detail::Pin(&id, &type);
    if (!pinned || type != PROC_TYPE_EVENT) return PROC_NOT_FOUND_E;
    return static_cast<kov::ipc::NamedEvent*>(pinned.get())->Set() ? 0 : PROC_EVENT_E;
}

// ---- module state ------------------------------------------------------------------------------
KelErr ProcSyncMgrInternalInit() {
    // Clears the flag so that the module can be started again after a shutdown or exit.
    proc_kobj_detail::gShutdown.store(false);
    proc_kobj_detail::gSeq.store(1);
    // Nodes left from a state this process did not build (a forked child
    // inherits its parent's cache) are dropped without closing their objects:
    // they were never opened here.
    std::lock_guard<std::mutex> lock(proc_kobj_detail::gCacheMutex);
    for (auto& head : proc_kobj_detail::gChains) {
        for (auto* n = head; n;) {
            // Read before the node is freed, as FreeNode destroys the link.
            auto* next = n->next;
            // Moving the owner out leaves the node's destructor nothing to release, so the object
            // stays open. This applies to every node in the cache, so handles still in use must
            // not be expected there after this call.
            proc_kobj_detail::gDropped->push_back(std::move(n->owner));
            proc_kobj_detail::FreeNode(n);
            n = next;
        }
        // The nodes were freed without Unlink, so the head must be cleared by hand or Find would
        // walk freed memory.
        head = nullptr;
    }
    return 0;
}

// Only raises the flag; cached handles stay open and usable until ProcSyncMgrInternalExit.
KelErr ProcSyncMgrInternalShutdown() {
    proc_kobj_detail::gShutdown.store(true);
    return 0;
}

KelErr ProcSyncMgrInternalExit() {
    // Raised before the cache is emptied, so a thread that checks the flag can see the shutdown
    // before its handles disappear.
    proc_kobj_detail::gShutdown.store(true);
    ProcSyncMgrDestroyHandleCache();
    return 0;
}

bool ProcSyncMgrIsShuttingDown() { return proc_kobj_detail::gShutdown.load(); }
