// What the npers store and the context stacks share: a store kept in a named
// segment of its own, guarded by a named lock whose record the store finds
// in place in the shared handle table, and the scoped hold of that lock.
#pragma once

#include "kel/base/kel_types.h"
#include "quarn/proc/proc_kobj.h"

// The kernel objects of one store (the store's own state derives from it).
struct ProcStoreSeg {
    ProcGid shm{};
    ProcGid lock{};
    bool lockOpen = false;
    ProcHdlStruct* lockRec = nullptr;  // the lock's record in the handle table
};

// Opens the store's named lock and finds its record in place. On failure
// the lock and the segment are closed again and the error is returned.
KelErr ProcStoreSegOpenLock(ProcStoreSeg* seg, const char* lockName);
// Closes the segment and clears its handle (the lock is not open yet).
void ProcStoreSegCloseShm(ProcStoreSeg* seg);
// Closes whatever is open, segment and lock, and clears both handles.
void ProcStoreSegClose(ProcStoreSeg* seg);

// Holds a store's lock for a scope; no lock record (a store over an attached
// heap) holds nothing. Waits on the lock's mutex directly (as the stop still
// must after the shutdown flag is set): a lock whose owner ended is taken over.
class ProcStoreSegLock {
public:
    // `failure` is the store's own code for a lock that could not be taken.
    ProcStoreSegLock(ProcHdlStruct* rec, KelErr failure) {
        if (rec != nullptr) {
            rec_ = rec;
            result_ = ProcSyncMgrInternalLockLock(rec_);
            if (result_ != 0) result_ = failure;
        }
    }
    ~ProcStoreSegLock() {
        if (rec_ != nullptr && result_ == 0) ProcSyncMgrInternalUnlockLock(rec_);
    }
    ProcStoreSegLock(const ProcStoreSegLock&) = delete;
    ProcStoreSegLock& operator=(const ProcStoreSegLock&) = delete;
    KelErr Result() const { return result_; }

private:
    ProcHdlStruct* rec_ = nullptr;
    KelErr result_ = 0;
};
