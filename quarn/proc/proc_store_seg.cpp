// Opening and closing the segment and named lock of a store.
#include "quarn/proc/proc_store_seg.h"

#include "quarn/proc/proc_hdl.h"
#include "quarn/proc/proc_lock.h"
#include "quarn/proc/proc_shm.h"

KelErr ProcStoreSegOpenLock(ProcStoreSeg* seg, const char* lockName) {
    KelErr lockResult = ProcSyncMgrOpenLock(&seg->lock, lockName, 0);
    // PROC_EXISTS_E is accepted as success, so a store can join a lock whose name is already
    // there. Any other nonzero result gives up the segment as well.
    if (lockResult != 0 && lockResult != PROC_EXISTS_E) {
        ProcStoreSegCloseShm(seg);
        return lockResult;
    }
    seg->lockOpen = true;
    ProcHdlStruct* rec = nullptr;
    KelErr found = ProcHdlMgrLookUpHdlByID(&seg->lock, &rec, 0);
    if (found != PROC_HDL_FOUND_IN_PLACE) {
        // A private copy is no record to lock through.
        if (found == 0) ProcHdlMgrFreeCopy(rec);
        ProcSyncMgrCloseLock(&seg->lock);
        seg->lockOpen = false;
        ProcStoreSegCloseShm(seg);
        // Result 0 stands for a copy here, and passing it on would read as success, so it becomes
        // 0xFFFF. Other codes go back unchanged.
        return found == 0 ? KelErr(0xFFFF) : found;
    }
    seg->lockRec = rec;
    return 0;
}

void ProcStoreSegCloseShm(ProcStoreSeg* seg) {
    ProcShmemClose(&seg->shm);
    ProcSyncMgrGidClear(&seg->shm);
}

// Copes with a half-opened store: the null test and lockOpen skip what is not open, and resetting
// both makes a second call close nothing.
void ProcStoreSegClose(ProcStoreSeg* seg) {
    if (!ProcSyncMgrGidIsNull(&seg->shm)) ProcShmemClose(&seg->shm);
    ProcSyncMgrGidClear(&seg->shm);
    if (seg->lockOpen) ProcSyncMgrCloseLock(&seg->lock);
    seg->lockOpen = false;
    seg->lockRec = nullptr;
    ProcSyncMgrGidClear(&seg->lock);
}
