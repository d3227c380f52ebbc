// Named locks over the shared handle table, and lock files.
#include "quarn/proc/proc_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/clock/clock.h"
#include "platform/folders/folders.h"
#include "platform/ipc/ipc.h"
#include "quarn/proc/proc_hdl.h"
#include "quarn/proc/proc_trace_hook.h"

namespace proc_lock_detail {

// Biased reference counts above this mean a table that loops or is broken.
constexpr std::uint32_t kRefSane = 1000;
// The pause of the callers' loop around ProcMtxFileLock (one tick).
constexpr int kWaitTickMs = 10;

// Opens the lock file at path. The runtime folder belongs to the services:
// when it (or a parent) is missing it is made (mode 0750) and the open is
// tried once more. A lock file that still cannot be opened is named on the
// console, since the start that needed it fails without a trace writer.
int OpenLockFile(const std::string& path) {
    int fd = kov::ipc::IpcLockFileOpen(path);
    // ENOENT is the one error that making the folder can cure. Any other, such as EACCES, goes
    // straight to the message below.
    if (fd < 0 && kov::ipc::IpcLastErrno() == ENOENT) {
        const std::string folder = kov::FolderGet(kov::Folder::Runtime);
        if (kov::FolderEnsure(folder)) fd = kov::ipc::IpcLockFileOpen(path);
    }
    if (fd < 0) {
        // Read before anything is printed, since console output can itself change errno.
        const int error = kov::ipc::IpcLastErrno();
        std::printf("ProcMtxFileLock: cannot open the lock file %s: %s (runtime folder: KOV_RUNTIME_DIR, "
                    "else KOV_RUNTIME_ROOT)\n",
                    path.c_str(), std::strerror(error));
        std::fflush(stdout);
    }
    return fd;
}

// Drops a lookup's private copy (lookups of a lock give a pointer in place).
void DropCopy(KelErr e, ProcHdlStruct* rec) {
    if (e == 0) ProcHdlMgrFreeCopy(rec);
}

}  // namespace proc_lock_detail

// ---- named locks ----------------------------------------------------------------
KelErr ProcSyncMgrOpenLock(ProcGid* handle, const char* name, int localFlag) {
    // Tries three ways in turn: the handle the caller already has, then the name, then a new
    // entry. A stale handle therefore does no harm, because the name search replaces it.
    if (ProcSyncMgrIsShuttingDown()) return PROC_SHUTDOWN_E;
    if (!handle) return PROC_NULL_ARG_E;
    ProcHdlStruct* rec = nullptr;
    // A null handle counts as "no entry" without a lookup. The last argument 1 makes the lookup
    // take a reference, which the opened lock then keeps until ProcSyncMgrCloseLock.
    KelErr e = ProcSyncMgrGidIsNull(handle) ? KelErr(PROC_HDL_NO_ENTRY) : ProcHdlMgrLookUpHdlByID(handle, &rec, 1);
    if (e == 0) {
        // The handle names a segment, not a lock: give the reference back.
        proc_lock_detail::DropCopy(e, rec);
        // Closing can set a handle to null when its entry goes, so it works on a copy and the
        // caller's handle keeps its value.
        ProcGid other = *handle;
        ProcHdlMgrCloseHdl(&other, nullptr);
        return PROC_NOT_FOUND_E;
    }
    if (e != PROC_HDL_FOUND_IN_PLACE) {
        if (e == PROC_NOT_INIT_E) return e;
        ProcGid found{};
        const KelErr r = ProcHdlMgrLookUpIDByNameAndType(&found, name ? name : "", PROC_TYPE_LOCK, localFlag);
        if (r == PROC_HDL_FOUND_IN_PLACE) {
            *handle = found;
            rec = nullptr;
            e = ProcHdlMgrLookUpHdlByID(handle, &rec, 1);
            // The name search has just found this entry, so "no entry" here means that it went
            // away between the two calls.
            if (e == PROC_HDL_NO_ENTRY) return PROC_NOT_FOUND_E;
            if (e != PROC_HDL_FOUND_IN_PLACE) {
                proc_lock_detail::DropCopy(e, rec);
                return e == 0 ? PROC_NOT_FOUND_E : e;
            }
        } else if (r != 0) {
            return r;
        } else {
            // A 0 from the name search means that no entry has this name. The result of the
            // creation is passed on, so 0 tells the caller that it made the lock, while
            // PROC_EXISTS_E further down tells it that it joined one.
            ProcHdlStruct tmpl{};
            tmpl.size = sizeof(ProcHdlStruct);
            tmpl.refCount = PROC_REF_BIAS;
            tmpl.type = PROC_TYPE_LOCK;
            tmpl.localName = localFlag ? 1 : 0;
            return ProcHdlMgrCreateEntry(&tmpl, handle, name ? name : "");
        }
    }
    if (ProcSyncMgrUseObj(rec) != 0) {
        PROC_TRACE(PROC_TRC_FID_LOCK, 1,
                   "ProcSyncMgrOpenLock() other process deleted res without removing it from the shm");
        return PROC_NOT_FOUND_E;
    }
    return PROC_EXISTS_E;
}

KelErr ProcSyncMgrLockLock(ProcGid* handle) {
    if (ProcSyncMgrIsShuttingDown()) return PROC_SHUTDOWN_E;
    ProcHdlStruct* rec = nullptr;
    // Passes 0 where open passes 1: locking must leave the reference count as it is, since nothing
    // here gives a reference back. A plain 0 result means a private copy, and waiting on a copied
    // mutex would exclude nobody, so just an entry found in place is accepted.
    KelErr e = ProcHdlMgrLookUpHdlByID(handle, &rec, 0);
    if (e != PROC_HDL_FOUND_IN_PLACE) {
        proc_lock_detail::DropCopy(e, rec);
        ProcAssertFailed(PROC_TRC_FID_LOCK, __LINE__, "1==e");
        return e == 0 ? PROC_NOT_FOUND_E : e;
    }
    e = ProcSyncMgrInternalLockLock(rec);
    PROC_TRACE(PROC_TRC_FID_LOCK, 6, "ProcSyncMgrInternalLockLock(0x%08x)", handle->count);
    return e;
}

KelErr ProcSyncMgrUnlockLock(ProcGid* handle) {
    // Unlike lock, this does not ask whether the shutdown has begun, so a thread that got the lock
    // earlier can still release it afterwards.
    ProcHdlStruct* rec = nullptr;
    KelErr e = ProcHdlMgrLookUpHdlByID(handle, &rec, 0);
    if (e != PROC_HDL_FOUND_IN_PLACE) {
        proc_lock_detail::DropCopy(e, rec);
        return e == 0 ? PROC_NOT_FOUND_E : e;
    }
    e = ProcSyncMgrInternalUnlockLock(rec);
    PROC_TRACE(PROC_TRC_FID_LOCK, 6, "ProcSyncMgrUnlockLock(0x%08x)", handle->count);
    return e;
}

KelErr ProcSyncMgrCloseLock(ProcGid* handle) {
    if (!handle) return 0;
    // The count serves the diagnosis alone. A failed read or an absurd count is reported, and the
    // close goes on all the same.
    std::uint32_t refs = 0;
    KelErr e = ProcHdlMgrGetRefCount(&refs, handle, 1);
    if (e != 0) {
        ProcAssertFailed(PROC_TRC_FID_LOCK, __LINE__, "e==RET_OK");
        PROC_TRACE(PROC_TRC_FID_LOCK, 1, "ProcSyncMgrCloseLock() ProcHdlMgrGetRefCount %d", int(e));
    }
    if (refs > proc_lock_detail::kRefSane) {
        PROC_TRACE(PROC_TRC_FID_LOCK, 1, "ProcSyncMgrCloseLock(%x-%x-%x) ref=%d infinite loop detected", handle->pid,
                   handle->tid, handle->count, int(refs));
    }
    ProcHdlStruct* work = nullptr;
    e = ProcHdlMgrCloseHdl(handle, &work);
    // PROC_HDL_CLOSED is a normal answer as well as 0. Other codes are reported but do not reach
    // the caller.
    if (e != 0 && e != PROC_HDL_CLOSED) ProcAssertFailed(PROC_TRC_FID_LOCK, __LINE__, "(e==RET_OK)||(e==3)");
    return 0;
}

void ProcSyncMgrShutdown() { ProcSyncMgrInternalShutdown(); }

// ---- lock files -------------------------------------------------------------------
std::string ProcMtxFilePath(const char* name) {
    if (!name || !*name) return {};
    // Names are cut at 100 characters, so two names that differ only after that share one lock
    // file.
    std::string n(name, strnlen(name, PROC_MTX_FILE_NAME_MAX));
    // A plain file name only: the name never picks another folder.
    if (n == "." || n == ".." || n.find('/') != std::string::npos || n.find('\\') != std::string::npos) return {};
    // The name "PROC_GLOBAL_INIT_LOCK" gives "PROC_MTX_PROC_GLOBAL_INIT_LOCK" in the runtime
    // folder.
    return kov::FolderGet(kov::Folder::Runtime) + "/PROC_MTX_" + n;
}

KelErr ProcMtxFileLock(const char* name, int* descriptor) {
    if (!descriptor) return PROC_MTX_FILE_ERR;
    // A descriptor that is already open is used as it is, and the name is then ignored. Each
    // failure below closes it too, so after an error the variable holds PROC_MTX_FILE_NONE.
    if (*descriptor < 0) {
        const std::string path = ProcMtxFilePath(name);
        *descriptor = path.empty() ? -1 : proc_lock_detail::OpenLockFile(path);
        if (*descriptor < 0) {
            *descriptor = PROC_MTX_FILE_NONE;
            PROC_TRACE(PROC_TRC_FID_LOCK, 1, "ProcMtxFileLock(%s) can't open lock file (%d)", name ? name : "",
                       kov::ipc::IpcLastErrno());
            return PROC_MTX_FILE_ERR;
        }
    }
    for (int attempt = 1;; ++attempt) {
        const kov::ipc::LockResult r = kov::ipc::IpcLockFileTryLock(*descriptor);
        if (r == kov::ipc::LockResult::Acquired) return 0;
        // Waiting helps only against another holder, so any other answer ends the tries at once.
        if (r != kov::ipc::LockResult::Busy) {
            kov::ipc::IpcLockFileClose(*descriptor);
            *descriptor = PROC_MTX_FILE_NONE;
            return PROC_MTX_FILE_ERR;
        }
        // Leaves before the pause, so 41 tries have 40 pauses between them: 40 * 250 ms, about 10
        // seconds.
        if (attempt == PROC_MTX_FILE_TRIES) break;
        kov::ClockSleepMs(PROC_MTX_FILE_RETRY_MS);
    }
    kov::ipc::IpcLockFileClose(*descriptor);
    *descriptor = PROC_MTX_FILE_NONE;
    return PROC_MTX_FILE_BUSY;
}

KelErr ProcMtxFileLockWait(const char* name, int* descriptor) {
    // There is no upper limit: a busy lock file is tried for about 10 seconds, closed, and opened
    // again by name after the tick. Errors end the loop, since repeating them could go on for
    // ever.
    for (;;) {
        const KelErr e = ProcMtxFileLock(name, descriptor);
        if (e != PROC_MTX_FILE_BUSY) return e;
        kov::ClockSleepMs(proc_lock_detail::kWaitTickMs);
    }
}

KelErr ProcMtxFileUnlock(int* descriptor) {
    if (!descriptor || *descriptor < 0) return PROC_MTX_FILE_ERR;
    // The lock belongs to the open file description, which a forked child shares. The explicit
    // unlock frees it even while such a copy is open; closing alone would not.
    kov::ipc::IpcLockFileUnlock(*descriptor);
    kov::ipc::IpcLockFileClose(*descriptor);
    *descriptor = PROC_MTX_FILE_NONE;
    return 0;
}

KelErr ProcMtxFileClose(int* descriptor) {
    // With no unlock, the lock lasts until the last descriptor of the same open file description
    // is closed.
    if (!descriptor || *descriptor < 0) return PROC_MTX_FILE_ERR;
    kov::ipc::IpcLockFileClose(*descriptor);
    *descriptor = PROC_MTX_FILE_NONE;
    return 0;
}
