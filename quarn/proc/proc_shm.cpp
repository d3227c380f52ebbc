// Named shared-memory segments and the process list (layouts in proc_shm.h).
#include "quarn/proc/proc_shm.h"

#include <atomic>
#include <cstring>

#include "quarn/proc/proc_hdl.h"
#include "quarn/proc/proc_heap_trace.h"
#include "quarn/proc/proc_start.h"

namespace proc_shm_impl {

constexpr const char* kListMagic = "XOPL";
constexpr const char* kListGone = "XXXX";
constexpr std::uint32_t kProcModule = 7;  // this proc module's counter

// What this process knows about the shared list. `area` doubles as the started flag: it is null
// until a start has succeeded and again after the last stop, and the module counter calls refuse
// to work while it is null.
struct ProcList {
    ProcShmHdl rec{};
    ProcHandleCacheEntry mapping{};
    std::uint8_t* area = nullptr;
    std::uint32_t size = 0;
    std::uint32_t starts = 0;  // starts of this process; the last stop unregisters it
};

ProcList& List() {
    static ProcList list;
    return list;
}

// The attach word lies in the segment header, just before the address callers hold: with an 8-byte
// header and the word at +4, it is the 4 bytes ending at `userArea`. The pointer must therefore be
// the start of a mapped user area, not an address inside it.
std::uint32_t* AttachWord(std::uint8_t* userArea) {
    return reinterpret_cast<std::uint32_t*>(userArea - PROC_SHM_HEADER_SIZE + PROC_SHM_HDR_ATTACH);
}

// Counters are u16, so module 7 lies at 44 + 2 * 7 = 58. The number is not checked here; it must
// be below 101, which ModuleCounter ensures for numbers that come from callers.
std::uint8_t* Counter(std::uint8_t* area, std::uint32_t module) {
    return area + PROC_LIST_COUNTERS_OFF + 2 * module;
}

// The list's counter of the module with that base (module base / 100);
// null for a number past the last counter or while no list is open.
std::uint8_t* ModuleCounter(std::uint16_t moduleBase) {
    // Integer division: bases 700 to 799 all share counter 7. The first base refused is 10100,
    // which gives 101.
    const std::uint32_t n = moduleBase / 100u;
    if (n >= PROC_LIST_MODULES || List().area == nullptr) return nullptr;
    return Counter(List().area, n);
}

}  // namespace proc_shm_impl

void ProcShmAttachSet(std::uint8_t* userArea, std::uint32_t value) {
    if (userArea == nullptr) return;
    std::atomic_ref<std::uint32_t>(*proc_shm_impl::AttachWord(userArea)).store(value);
}

// fetch_add yields the value before the addition, so n is added once more for the result. A
// negative n works through unsigned wrap-around: a counter of 12 with n = -1 becomes and returns
// 11. Unlike ProcCloseShm, nothing stops it at the bias.
std::uint32_t ProcShmAttachAdd(std::uint8_t* userArea, std::int32_t n) {
    if (userArea == nullptr) return 0;
    return std::atomic_ref<std::uint32_t>(*proc_shm_impl::AttachWord(userArea)).fetch_add(std::uint32_t(n)) +
           std::uint32_t(n);
}

void ProcShmemInitParams(ProcShmHdl* rec) {
    if (rec == nullptr) return;
    std::memset(rec, 0, sizeof *rec);
    rec->size = sizeof(ProcShmHdl);
    rec->type = PROC_TYPE_SHM;
}

// Looks for the segment in three steps: by the id in *handle, then by name, and only then creates
// it. Whichever lookup succeeds leads to the same reopening code, so on 750 the caller holds one
// more reference, to be dropped with ProcShmemClose.
KelErr ProcShmemCreate(ProcGid* handle, std::uint8_t** userArea, const char* name, std::uint32_t userSize,
                       int openOnly) {
    if (handle == nullptr || userArea == nullptr) return PROC_NULL_ARG_E;
    *userArea = nullptr;
    if (ProcSyncMgrIsShuttingDown()) return PROC_SHUTDOWN_E;
    ProcHdlStruct* rec = nullptr;
    // The last argument 1 makes the lookup add a reference, so each later path that does not hand
    // the segment to the caller has to give it back.
    KelErr found = ProcHdlMgrLookUpHdlByID(handle, &rec, 1);
    if (found == PROC_NOT_INIT_E) return found;
    if (found == PROC_HDL_FOUND_IN_PLACE) {
        // The handle names a lock or event, not a segment: give the reference back.
        ProcAtomicAddU32(&rec->refCount, -1);
        return PROC_NOT_FOUND_E;
    }
    // An id that is not in the table is no error yet, since the name may still find the segment.
    // Without a name the code goes straight on to creation, or to 751 when openOnly is 1.
    if (found != 0 && name != nullptr && name[0] != '\0') {
        ProcGid byName{};
        // Here 1 means the name was found and 0 that it is unknown; any other code is a failure.
        // In the unknown case `found` keeps its non-zero value from the first lookup, which is
        // what leads on to creation.
        KelErr named = ProcHdlMgrLookUpIDByNameAndType(&byName, name, PROC_TYPE_SHM, 0);
        if (named == 1) {
            *handle = byName;
            found = ProcHdlMgrLookUpHdlByID(handle, &rec, 1);
            if (found == PROC_HDL_FOUND_IN_PLACE) {
                ProcAtomicAddU32(&rec->refCount, -1);
                return PROC_NOT_FOUND_E;
            }
            // The name was known a moment ago but its entry could not be looked up, so the code is
            // returned instead of creating a second segment.
            if (found != 0) return found;
        } else if (named != 0) {
            return named;
        }
    }
    if (found == 0) {
        // An existing segment: map it here with the creator's size.
        ProcHandleCacheEntry entry;
        KelErr used = ProcSyncMgrUseObj(rec, &entry);
        // The lookup returned a copy of the record. It is needed only for the mapping, so it is
        // freed before the result is judged and no path can leak it.
        ProcHdlMgrFreeCopy(rec);
        if (used != 0 || entry.userArea == nullptr) {
            PROC_STORE_TRACE(PROC_TRC_FILE_SEG, 1,
                             "ProcShmemCreate() reopen should work => other process deleted res without removing it "
                             "from the shm");
            PROC_STORE_TRACE(PROC_TRC_FILE_SEG, 1, "ASSERTION FAILED:FALSE");
            // Closing works on a copy of the id, so whatever it does to its argument does not
            // reach the caller's handle.
            ProcGid mine = *handle;
            ProcHdlMgrCloseHdl(&mine, nullptr);  // gives back the reference the lookup added
            return PROC_NOT_FOUND_E;
        }
        *userArea = entry.userArea;
        std::uint32_t refs = 0;
        ProcHdlMgrGetRefCount(&refs, handle, 1);
        PROC_STORE_TRACE(PROC_TRC_FILE_SEG, 9,
                         "ProcShmemCreate() reopened %s                     with resid=%x shm returning %d, refcount=%d",
                         name != nullptr ? name : "", handle->count, int(PROC_EXISTS_E), int(refs));
        return PROC_EXISTS_E;
    }
    if (openOnly == 1) return PROC_NOT_FOUND_E;

    ProcShmHdl tmpl;
    ProcShmemInitParams(&tmpl);
    tmpl.userSize = userSize;
    // The template gets an id of its own. The mapping is stored under this id, while the caller
    // receives the id that the handle table assigns to the new entry.
    ProcSyncMgrNewGid(&tmpl.ID);
    ProcHandleCacheEntry entry;
    KelErr e = ProcSyncMgrCreateNewShmem(&tmpl, "", &entry);
    if (e != 0) return e;
    e = ProcSyncMgrStoreHandle(&tmpl.ID, &entry, nullptr);
    if (e != 0) {
        // Nothing refers to the new mapping yet, so closing the entry is all the undoing needed at
        // this point.
        ProcSyncMgrCloseEntry(&entry);
        return e;
    }
    ProcGid created{};
    e = ProcHdlMgrCreateEntry(reinterpret_cast<ProcHdlStruct*>(&tmpl), &created, name);
    if (e != 0) {
        // A failed creation leaves no entry and no mapping behind.
        ProcCloseShm(&entry, name);
        ProcSyncMgrRemoveHandle(&tmpl.ID);
        return e;
    }
    // The table's id is expected to differ from the template's. Equal ids are only traced; the
    // creation still succeeds.
    if (created.count == tmpl.ID.count && created.pid == tmpl.ID.pid && created.tid == tmpl.ID.tid)
        PROC_STORE_TRACE(PROC_TRC_FILE_SEG, 1, "ASSERTION FAILED:shmHdl.ID.count!=globalObjHdl->count");
    *handle = created;
    *userArea = entry.userArea;
    PROC_STORE_TRACE(PROC_TRC_FILE_SEG, 5, "ProcShmemCreate() created %s with resid=%x shm returning %d",
                     name != nullptr ? name : "", created.count, int(e));
    return e;
}

// Reduces the table's answer to two results: 753 when the entry was closed and 0 for every other
// code, so 0 alone does not tell why the entry was not closed.
KelErr ProcShmemClose(ProcGid* handle) {
    if (handle == nullptr) return PROC_NULL_ARG_E;
    KelErr e = ProcHdlMgrCloseHdl(handle, nullptr);
    return e == PROC_HDL_CLOSED ? PROC_NO_REFERENCES_ANY_MORE_E : KelErr(0);
}

KelErr ProcCloseShm(ProcHandleCacheEntry* mapping, const char* name) {
    if (mapping == nullptr) return PROC_NULL_ARG_E;
    if (mapping->userArea == nullptr) return PROC_NOT_FOUND_E;
    std::uint8_t* area = mapping->userArea;
    // Never below the bias: a counter of 10 means nobody has it mapped.
    std::atomic_ref<std::uint32_t> attach(*proc_shm_impl::AttachWord(area));
    std::uint32_t old = attach.load();
    // A failed exchange reloads `old`, so the bound is tested again against what another process
    // just wrote. Counting 11 gives 10, while a counter already at 10 is left alone. A plain
    // subtraction after the test could go below 10 when two processes close together.
    while (old > PROC_REF_BIAS && !attach.compare_exchange_weak(old, old - 1)) {
    }
    const std::uint32_t now = old > PROC_REF_BIAS ? old - 1 : old;
    const char* shown = name != nullptr ? name : "";
    if (now != PROC_REF_BIAS)
        PROC_STORE_TRACE(PROC_TRC_FILE_SHM, 5,
                         "ProcCloseShm(%s)still referenced by other                 processes...(hdl:%x,refcount=%d)",
                         shown, 0u, int(now));
    else
        PROC_STORE_TRACE(PROC_TRC_FILE_SHM, 5,
                         "ProcCloseShm(%s) closing shm for this process             (hdl:%x,refcount=%d;@%X)", shown,
                         0u, int(now), 0u);
    ProcSyncMgrUnmapEntry(mapping);
    // With the address cleared, a second call on the same mapping returns 751 instead of counting
    // down twice.
    mapping->userArea = nullptr;
    return 0;
}

KelErr ProcShmemGetHeapDesc(const ProcGid* handle, ProcVHeap* out) {
    if (out == nullptr) return PROC_NULL_ARG_E;
    *out = ProcVHeap{};
    ProcHdlStruct* rec = nullptr;
    // Passes 0 where creation passes 1, and accordingly no path here gives a reference back.
    KelErr e = ProcHdlMgrLookUpHdlByID(handle, &rec, 0);
    if (e == PROC_HDL_FOUND_IN_PLACE) return PROC_NOT_FOUND_E;  // not a segment
    if (e != 0) return e;
    // The id is taken from the record, not from the caller's handle, because creation stored the
    // mapping under the record's id. It must be copied before the record is freed.
    const ProcGid id = rec->ID;
    ProcHdlMgrFreeCopy(rec);
    // Size and address of this process's own mapping, never the shared record's.
    ProcHandleCacheEntry entry;
    if (ProcSyncMgrLookupHandle(&id, &entry) != 0 || entry.userArea == nullptr) return PROC_NOT_FOUND_E;
    out->size = entry.userSize;
    out->base = entry.userArea;
    return 0;
}

KelErr ProcShmemInit() {
    namespace impl = proc_shm_impl;
    impl::ProcList& list = impl::List();
    if (list.area != nullptr) {
        // A repeated start of this process: counted, the process stays listed once.
        std::uint8_t* counter = impl::Counter(list.area, impl::kProcModule);
        std::uint16_t users = ProcHeapGetLe16(counter);
        // The counter stops growing at 201: 200 still becomes 201, but 201 stays. `starts` counts
        // on regardless, so the stops of this process still pair with its starts.
        if (users <= PROC_LIST_COUNTER_MAX) ProcHeapPutLe16(counter, std::uint16_t(users + 1));
        ++list.starts;
        return 0;
    }
    ProcShmemInitParams(&list.rec);
    list.rec.userSize = ProcShmemSizeSettingKb("proclist_size_kbytes", PROC_LIST_DEFAULT_KBYTES) * 1024u;
    if (list.rec.userSize < PROC_LIST_USED_SIZE) list.rec.userSize = PROC_LIST_USED_SIZE;
    // Opening comes first and creation only follows when it fails, so a running system's list is
    // joined. The error branch needs both to fail.
    if (ProcSyncMgrInternalOpenShmem(&list.rec, PROC_PROCLIST_SHM_SUFFIX, &list.mapping) != 0 &&
        ProcSyncMgrCreateNewShmem(&list.rec, PROC_PROCLIST_SHM_SUFFIX, &list.mapping) != 0) {
        list = impl::ProcList{};
        return 0xFFFF;
    }
    if (list.mapping.userArea == nullptr || list.mapping.userSize < PROC_LIST_USED_SIZE) {
        // A list too small for its own layout is not used.
        ProcSyncMgrCloseEntry(&list.mapping);
        list = impl::ProcList{};
        return 0xFFFF;
    }
    list.area = list.mapping.userArea;
    list.size = list.mapping.userSize;
    std::uint8_t* area = list.area;
    KelErr result = 0;
    // The mark is missing in a new segment and reads "XXXX" after the last user left. Both cases
    // start the list afresh, dropping old process ids and counts; the attach counter becomes 11,
    // the bias plus this process.
    if (std::memcmp(area + PROC_LIST_MAGIC_OFF, impl::kListMagic, 4) != 0) {
        ProcShmAttachSet(area, PROC_REF_BIAS + 1);
        std::memcpy(area + PROC_LIST_MAGIC_OFF, impl::kListMagic, 4);
        std::memset(area + PROC_LIST_PIDS_OFF, 0, PROC_LIST_USED_SIZE - PROC_LIST_PIDS_OFF);  // all 101 counters
        result = PROC_NOT_FOUND_E;
    }
    std::uint32_t pid = 0;
    ProcGetCurrentProcessId(&pid);
    // One pass finds both the lowest free slot and whether this process is already listed, so its
    // id is never entered twice. With all ten slots held by others the process stays unlisted, but
    // the start still succeeds and is counted.
    int freeSlot = -1;
    bool listed = false;
    for (std::uint32_t i = 0; i < PROC_LIST_PID_SLOTS; ++i) {
        std::uint32_t held = ProcHeapGetLe32(area + PROC_LIST_PIDS_OFF + 4 * i);
        if (held == pid) listed = true;
        if (held == 0 && freeSlot < 0) freeSlot = int(i);
    }
    if (!listed && freeSlot >= 0) ProcHeapPutLe32(area + PROC_LIST_PIDS_OFF + 4 * std::uint32_t(freeSlot), pid);
    std::uint8_t* counter = impl::Counter(area, impl::kProcModule);
    std::uint16_t users = ProcHeapGetLe16(counter);
    if (users <= PROC_LIST_COUNTER_MAX) ProcHeapPutLe16(counter, std::uint16_t(users + 1));
    list.starts = 1;
    return result;
}

KelErr ProcShmemExit() {
    namespace impl = proc_shm_impl;
    impl::ProcList& list = impl::List();
    if (list.area == nullptr) return PROC_NOT_INIT_E;
    std::uint8_t* area = list.area;
    std::uint8_t* counter = impl::Counter(area, impl::kProcModule);
    std::uint16_t users = ProcHeapGetLe16(counter);
    if (users != 0) {
        ProcHeapPutLe16(counter, std::uint16_t(users - 1));
        // The count has just gone from 1 to 0. Replacing the mark makes the next start clear the
        // list and report 751, even if the segment still exists then.
        if (users == 1) std::memcpy(area + PROC_LIST_MAGIC_OFF, impl::kListGone, 4);
    }
    // Earlier starts of this process are still open, so it stays listed and mapped. `starts` is at
    // least 1 here because `area` is set only by a successful start.
    if (--list.starts > 0) return 0;
    std::uint32_t pid = 0;
    ProcGetCurrentProcessId(&pid);
    for (std::uint32_t i = 0; i < PROC_LIST_PID_SLOTS; ++i) {
        if (ProcHeapGetLe32(area + PROC_LIST_PIDS_OFF + 4 * i) == pid) {
            ProcHeapPutLe32(area + PROC_LIST_PIDS_OFF + 4 * i, 0);
            break;
        }
    }
    // The view goes first, as ProcCloseShm needs the mapped header to count the attach counter
    // down.
    ProcCloseShm(&list.mapping, PROC_PROCLIST_SHM_SUFFIX);
    // The object is closed too, so that the last process leaves nothing behind.
    ProcSyncMgrCloseEntry(&list.mapping);
    list = impl::ProcList{};
    return 0;
}

// Accepts counts up to 200, so the highest value reached is 201; the next call fails and leaves
// the counter unchanged.
KelErr ProcShmemModuleUp(std::uint16_t moduleBase) {
    namespace impl = proc_shm_impl;
    std::uint8_t* counter = impl::ModuleCounter(moduleBase);
    if (counter == nullptr) return 0xFFFF;
    std::uint16_t users = ProcHeapGetLe16(counter);
    if (users > PROC_LIST_COUNTER_MAX) return 0xFFFF;
    ProcHeapPutLe16(counter, std::uint16_t(users + 1));
    return 0;
}

KelErr ProcShmemModuleDown(std::uint16_t moduleBase) {
    namespace impl = proc_shm_impl;
    std::uint8_t* counter = impl::ModuleCounter(moduleBase);
    if (counter == nullptr) return 0xFFFF;
    std::uint16_t users = ProcHeapGetLe16(counter);
    // Counting down from 0 would wrap the u16 to 65535, so an unmatched call is refused instead.
    if (users == 0) return 0xFFFF;
    ProcHeapPutLe16(counter, std::uint16_t(users - 1));
    return users == 1 ? PROC_NO_REFERENCES_ANY_MORE_E : PROC_ERR_OTHER_REFERENCES_EXIST;
}

KelErr ProcShmemModuleGet(std::uint16_t moduleBase, std::uint8_t* out) {
    namespace impl = proc_shm_impl;
    const std::uint8_t* counter = impl::ModuleCounter(moduleBase);
    if (out == nullptr || counter == nullptr) return 0xFFFF;
    *out = std::uint8_t(ProcHeapGetLe16(counter));
    return 0;
}

// Works on any mapped area handed in, so a list can be read without this process having started
// its own. Ids are packed to the front: slots 0, 40, 0, 52 give 40, 52 and the result 2. Elements
// of `pids` past the result are not written.
std::uint32_t ProcShmemListPids(const std::uint8_t* userArea, std::uint32_t userSize,
                                std::uint32_t pids[PROC_LIST_PID_SLOTS]) {
    if (userArea == nullptr || pids == nullptr || userSize < PROC_LIST_USED_SIZE ||
        std::memcmp(userArea, proc_shm_impl::kListMagic, 4) != 0)
        return 0;
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < PROC_LIST_PID_SLOTS; ++i) {
        std::uint32_t pid = ProcHeapGetLe32(userArea + PROC_LIST_PIDS_OFF + 4 * i);
        if (pid != 0) pids[n++] = pid;
    }
    return n;
}

std::uint8_t* ProcShmemListArea() { return proc_shm_impl::List().area; }
