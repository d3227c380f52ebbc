// Start and stop of the process-shared services in one process.
#include "quarn/proc/proc_start.h"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "platform/clock/clock.h"
#include "platform/ipc/ipc.h"
#include "quarn/kelcfg/kelcfg.h"
#include "quarn/proc/proc_hdl.h"
#include "quarn/proc/proc_heap.h"
#include "quarn/proc/proc_lock.h"
#include "quarn/proc/proc_npers.h"
#include "quarn/proc/proc_shm.h"
#include "quarn/proc/proc_stack.h"
#include "quarn/proc/proc_trace_hook.h"

namespace proc_hdlmgr_start_detail {

constexpr const char* kShmemSection = "./kel/mgrs/proc/shmem/";
constexpr const char* kSizeKey = "hdlmgr_size_kbytes";
constexpr const char* kLockName = "HdlMgr";
constexpr int kOpenTries = 5;
constexpr int kOpenRetryMs = 250;
// Size settings outside this range are not used (the default is).
constexpr std::uint32_t kMinKb = 1;
constexpr std::uint32_t kMaxKb = 1024 * 1024;
// The kernel names of the objects of these services, below the name prefix.
constexpr std::string_view kObjectNameStarts[] = {"PROC_SHMEM_", "SYNCMGR_MUTEX_", "SYNCMGR_EVENT_"};

ProcHdlMgrTable* gTable = nullptr;

bool PidAlive(std::uint32_t pid) {
    if (pid == 0 || pid == std::uint32_t(getpid())) return false;  // our own pid here is a stale entry
    return kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

std::uint32_t* AttachWord(std::uint8_t* userArea) {
    return reinterpret_cast<std::uint32_t*>(userArea - PROC_SHM_HEADER_SIZE + PROC_SHM_HDR_ATTACH);
}

// Before the first start of this process: when the process list names no
// live process, whatever a crashed run left under the name prefix is removed,
// so this start begins as the first of the system.
void RecoverStaleObjects() {
    ProcShmHdl rec{};
    rec.size = sizeof rec;
    rec.type = PROC_TYPE_SHM;
    ProcHandleCacheEntry list;
    std::uint32_t alive = 0;
    std::uint32_t listed = 0;
    if (ProcSyncMgrInternalOpenShmem(&rec, PROC_PROCLIST_SHM_SUFFIX, &list) == 0) {
        std::uint32_t pids[PROC_LIST_PID_SLOTS] = {};
        listed = ProcShmemListPids(list.userArea, list.userSize, pids);
        for (std::uint32_t i = 0; i < listed && i < PROC_LIST_PID_SLOTS; ++i) {
            if (PidAlive(pids[i])) ++alive;
        }
        // Give back the attach taken by this look.
        std::atomic_ref<std::uint32_t> attach(*AttachWord(list.userArea));
        std::uint32_t old = attach.load();
        while (old > PROC_REF_BIAS && !attach.compare_exchange_weak(old, old - 1)) {
        }
        ProcSyncMgrCloseEntry(&list);
    }
    if (alive > 0) return;
    const std::string prefix = kov::ipc::IpcPrefixGet();
    const int removed = kov::ipc::IpcRemoveAll(prefix, {kObjectNameStarts[0], kObjectNameStarts[1],
                                                        kObjectNameStarts[2]});
    if (removed > 0) {
        PROC_TRACE(PROC_TRC_FID_LOCK, 1, "ProcHdlMgrInit() no live process of %u listed: removed %d stale objects",
                   listed, removed);
    }
}

ProcVHeap LocalHeap(ProcHdlMgrTable* t) {
    ProcVHeap heap{};
    heap.size = t->size;
    heap.base = t->base;
    return heap;
}

void FreeTable(ProcHdlMgrTable* t) {
    if (t->mapping.handle) {
        if (t->mapping.userArea) ProcCloseShm(&t->mapping, PROC_HDLMGR_SHM_SUFFIX);
        ProcSyncMgrCloseEntry(&t->mapping);
    }
    delete t;
}

// A later process joins the table that the first one formatted.
KelErr JoinTable(ProcHdlMgrTable* t) {
    t->base = t->mapping.userArea;
    t->size = t->mapping.userSize;
    // The lock record must be where every process expects it.
    ProcVHeap heap = LocalHeap(t);
    std::uint32_t blockSize = 0;
    if (ProcVHeapMemBlockSize(PROC_HDLMGR_LOCK_REC_HDL, &blockSize, &heap) != 0 || blockSize < sizeof(ProcHdlStruct)) {
        PROC_TRACE(PROC_TRC_FID_LOCK, 1, "ProcHdlMgrInit() table lock record missing");
        return PROC_SHM_E;
    }
    auto* lockRec = reinterpret_cast<ProcHdlStruct*>(t->base + PROC_HDLMGR_LOCK_REC_HDL);
    if (lockRec->type != PROC_TYPE_LOCK || lockRec->size != sizeof(ProcHdlStruct)) {
        PROC_TRACE(PROC_TRC_FID_LOCK, 1, "ProcHdlMgrInit() table lock record broken");
        return PROC_SHM_E;
    }
    // The table lock guards every table operation, the open below included:
    // make its mutex usable here first.
    if (ProcSyncMgrUseObj(lockRec) != 0) return PROC_NOT_FOUND_E;
    t->lockMemHdl = PROC_HDLMGR_LOCK_REC_HDL;
    t->startCount += 1;
    gTable = t;
    ProcVHeap locked;
    ProcHdlMgrHeapDesc(&locked);
    ProcGid lockGid{};
    ProcHdlMgrGetGidOfHdl(PROC_HDLMGR_LOCK_REC_HDL, &lockGid, &locked);
    const KelErr e = ProcSyncMgrOpenLock(&lockGid, kLockName, 0);
    if (e != PROC_EXISTS_E) {
        PROC_TRACE(PROC_TRC_FID_LOCK, 1, "ProcHdlMgrInit() table lock not opened (%d)", int(e));
        ProcSyncMgrRemoveHandle(&lockRec->ID);
        gTable = nullptr;
        return e == 0 ? PROC_NOT_FOUND_E : e;
    }
    // One cache reference of the lock is this process's, as in the first process.
    ProcSyncMgrRemoveHandle(&lockRec->ID);
    t->lockHandle = lockGid;
    return 0;
}

// The first process creates and formats the table.
KelErr CreateTable(ProcHdlMgrTable* t) {
    t->record.userSize = ProcShmemSizeSettingKb(kSizeKey, PROC_HDLMGR_DEFAULT_KBYTES) * 1024;
    if (t->mapping.handle == nullptr) {
        const KelErr e = ProcSyncMgrCreateNewShmem(&t->record, PROC_HDLMGR_SHM_SUFFIX, &t->mapping);
        if (e != 0) return e;
    }
    // A segment that outlived its process list is reused as this run's.
    std::atomic_ref<std::uint32_t>(*AttachWord(t->mapping.userArea)).store(PROC_REF_BIAS + 1);
    t->base = t->mapping.userArea;
    t->size = t->mapping.userSize;
    ProcVHeap heap = LocalHeap(t);
    KelErr e = ProcVHeapMemCreate(t->size - PROC_VHEAP_RESERVE, 0, PROC_VHEAP_ACCESS_LOCAL, &heap);
    if (e != 0) return e;
    ProcMemHdl firstNode = 0;
    e = ProcVHeapMemAlloc(4, &firstNode, PROC_VHEAP_ACCESS_LOCAL, &heap);
    if (e != 0) return e;
    if (firstNode != HDLMGR_SHMEM_FIRST_NODE_HDL) {
        ProcAssertFailed(PROC_TRC_FID_LOCK, __LINE__, "mhdl_FirstNode==HDLMGR_SHMEM_FIRST_NODE_HDL");
    }
    ProcVHeapMemWriteWord(PROC_VHEAP_ACCESS_LOCAL, firstNode, 0, &heap);
    ProcHdlStruct tmpl{};
    tmpl.size = sizeof tmpl;
    tmpl.refCount = PROC_REF_BIAS;
    tmpl.type = PROC_TYPE_LOCK;
    ProcGid lockGid{};
    e = ProcHdlMgrCreateHdl(&tmpl, &lockGid, &heap, PROC_HDLMGR_SHM_SUFFIX);
    if (e != 0) return e;
    std::uint32_t content = 0;
    e = ProcHdlMgrFindHdlByGid(&lockGid, &heap, &content);
    if (e != 0) return e;
    if (content != PROC_HDLMGR_LOCK_REC_HDL) {
        ProcAssertFailed(PROC_TRC_FID_LOCK, __LINE__, "mhdl_Lock==HDLMGR_SHMEM_LOCK_HDL");
    }
    t->lockMemHdl = content;
    t->lockHandle = lockGid;
    t->startCount += 1;
    gTable = t;
    return 0;
}

}  // namespace proc_hdlmgr_start_detail

ProcHdlMgrTable* ProcHdlMgrTableGet() { return proc_hdlmgr_start_detail::gTable; }

std::uint32_t ProcShmAttachCount(const std::uint8_t* userArea) {
    if (!userArea) return 0;
    return std::atomic_ref<std::uint32_t>(
               *proc_hdlmgr_start_detail::AttachWord(const_cast<std::uint8_t*>(userArea)))
        .load();
}

std::uint32_t ProcShmemSizeSettingKb(const char* key, std::uint32_t defaultKb) {
    std::uint32_t kb = defaultKb;
    if (KelCfgGetUInt32(proc_hdlmgr_start_detail::kShmemSection, key, &kb, &defaultKb) != 0) kb = defaultKb;
    if (kb < proc_hdlmgr_start_detail::kMinKb || kb > proc_hdlmgr_start_detail::kMaxKb) {
        PROC_TRACE(PROC_TRC_FID_LOCK, 1, "%s=%u out of range, using %u", key, kb, defaultKb);
        kb = defaultKb;
    }
    return kb;
}

KelErr ProcHdlMgrInit() {
    namespace d = proc_hdlmgr_start_detail;
    if (d::gTable) {
        // A repeated start of this process joins what it has; the process
        // list counts processes, so it is not joined again.
        d::gTable->startCount += 1;
        const KelErr n = ProcNPersInit(0);
        ProcContextStackInit(0);
        return n == PROC_EXISTS_E ? KelErr(0) : n;
    }
    d::RecoverStaleObjects();
    auto* t = new ProcHdlMgrTable();
    t->record.size = sizeof(ProcShmHdl);
    t->record.type = PROC_TYPE_SHM;
    KelErr e = ProcShmemInit();
    const bool first = e == PROC_NOT_FOUND_E;
    if (e != 0 && !first) {
        delete t;
        return e;
    }
    ProcSyncMgrInternalInit();
    t->startCount = PROC_REF_BIAS;
    t->record.userSize = ProcShmemSizeSettingKb(d::kSizeKey, PROC_HDLMGR_DEFAULT_KBYTES) * 1024;

    e = ProcSyncMgrInternalOpenShmem(&t->record, PROC_HDLMGR_SHM_SUFFIX, &t->mapping);
    for (int attempt = 1; e == PROC_SHM_E && !first && attempt < d::kOpenTries; ++attempt) {
        kov::ClockSleepMs(d::kOpenRetryMs);
        e = ProcSyncMgrInternalOpenShmem(&t->record, PROC_HDLMGR_SHM_SUFFIX, &t->mapping);
    }
    if (first) {
        e = d::CreateTable(t);
    } else if (e == 0) {
        e = d::JoinTable(t);
    }
    if (e != 0) {
        // The module stays down: nothing of this process stays registered.
        d::gTable = nullptr;
        ProcSyncMgrInternalExit();
        d::FreeTable(t);
        ProcShmemExit();
        return e;
    }
    KelErr result = ProcNPersInit(first ? 1 : 0);
    ProcContextStackInit(first ? 1 : 0);
    // From now on the lines of these modules follow each thread's trace level.
    ProcTraceGateSet(ProcContextStackTraceLevel);
    if (!first && result == PROC_EXISTS_E) result = 0;
    if (result != 0) {
        PROC_TRACE(PROC_TRC_FID_LOCK, 1, "ProcHdlMgrInit() ProcNPersInit %d", int(result));
        ProcHdlMgrExit();
    }
    return result;
}

KelErr ProcHdlMgrExit() {
    namespace d = proc_hdlmgr_start_detail;
    ProcHdlMgrTable* t = d::gTable;
    if (!t) return PROC_NOT_INIT_E;
    t->startCount -= 1;
    if (t->startCount > PROC_REF_BIAS) return 0;  // an inner stop: the process stays a user
    ProcSyncMgrShutdown();
    {
        const bool last = ProcShmAttachCount(t->base) <= PROC_REF_BIAS + 1;
        ProcNPersExit(last ? 1 : 0);
        ProcTraceGateSet(nullptr);
        ProcContextStackExit(last ? 1 : 0);
        ProcVHeap heap;
        ProcHdlMgrHeapDesc(&heap);
        ProcGid lockGid{};
        ProcHdlMgrGetGidOfHdl(t->lockMemHdl, &lockGid, &heap);
        ProcHdlStruct* work = nullptr;
        ProcHdlMgrCloseHdl(&lockGid, &work);
        t->lockMemHdl = 0;
        ProcSyncMgrGidClear(&t->lockHandle);
        if (last) {
            ProcVHeap local = d::LocalHeap(t);
            if (ProcHdlMgrGetFirstNodeValue(&local) != 0) {
                ProcHdlMgrDump();
                ProcAssertFailed(PROC_TRC_FID_LOCK, __LINE__, "ProcHdlMgrGetFirstNodeValue( & base) ==0");
            }
            ProcVHeapMemExit(PROC_VHEAP_ACCESS_LOCAL, &local);
        }
        ProcSyncMgrInternalExit();
        d::gTable = nullptr;
        d::FreeTable(t);
    }
    return ProcShmemExit();
}
