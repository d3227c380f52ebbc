// The trace manager: the process's use of the shared trace module.
#include "quarn/trc/trc_manager.h"

#include "kel/base/kel_base.h"
#include "quarn/proc/proc_lock.h"
#include "quarn/proc/proc_manager.h"
#include "quarn/proc/proc_npers.h"
#include "quarn/proc/proc_shm.h"
#include "quarn/trc/trc.h"
#include "quarn/trc/trc_reader.h"

namespace trc_manager_detail {

constexpr const char* kTraceInitLock = "TRACE_GLOBAL_INIT_LOCK";

std::uint32_t gTraceUsers = 0;
bool gTraceStopping = false;
ProcGid gTraceGlobalLock{};

bool TraceStarted() { return KelMgrCheck(KEL_MGR_TRC) == 0; }

}  // namespace trc_manager_detail

std::uint32_t QnTraceManagerUsers() { return trc_manager_detail::gTraceUsers; }
ProcGid* QnTraceGlobalLockGet() { return &trc_manager_detail::gTraceGlobalLock; }

KelErr QnTraceManagerStart() {
    namespace d = trc_manager_detail;
    InitLockFile lock(d::kTraceInitLock);
    if (lock.Result() != 0) return lock.Result();
    if (d::TraceStarted()) {
        const KelErr e = QnProcManagerStart();
        if (e != 0) return e;
        ++d::gTraceUsers;
        return 0;
    }
    const KelErr p = QnProcManagerStart();
    if (p != 0) return p;
    d::gTraceUsers = 1;
    d::gTraceStopping = false;
    bool failed = ProcShmemModuleUp(KEL_MGR_TRC) != 0;
    if (!failed) {
        const KelErr o = ProcSyncMgrOpenLock(&d::gTraceGlobalLock, "TRACE_GLOBAL_LOCK", 0);
        if (o != 0 && o != PROC_EXISTS_E) {
            ProcNPersDeleteModule(KEL_MGR_TRC, 3);
            ProcSyncMgrGidClear(&d::gTraceGlobalLock);
            ProcShmemModuleDown(KEL_MGR_TRC);
            failed = true;
        }
    }
    if (failed) {
        d::gTraceUsers = 0;
        QnProcManagerStop();
        return TRC_ERR_NOT_INIT;
    }
    KelMgrInitSet(KEL_MGR_TRC, &QnTraceManagerStart);
    const KelErr g = TrcGlobalBufferInit(lock.Descriptor());
    if (g == TRC_OPENED && TrcGlobalHandleGet()->data == nullptr) {
        // A set-up already running in this process: stand in for the
        // reference that the global buffer's own open would have taken.
        QnProcManagerStart();
        ++d::gTraceUsers;
        return 0;
    }
    if (g != 0 && g != TRC_OPENED) {
        const KelErr del = ProcNPersDeleteModule(KEL_MGR_TRC, 3);
        ProcSyncMgrCloseLock(&d::gTraceGlobalLock);
        ProcSyncMgrGidClear(&d::gTraceGlobalLock);
        ProcShmemModuleDown(KEL_MGR_TRC);
        d::gTraceUsers = 0;
        QnProcManagerStop();
        KelMgrInitClear(KEL_MGR_TRC);
        return del == 0 ? KelErr(TRC_ERR_NOT_INIT) : del;
    }
    // The global trace reader, when its options ask for one (they also set
    // the global buffer's writer filter). The manager is up and holds its
    // users whatever the reader does: a failed reader start is a diagnostic
    // line, not a failed start that callers would never balance with a stop.
    const KelErr r = TrcGlobalReaderStart();
    if (r != 0) TrcDebugPrintf(__FILE__, __LINE__, "TrcReaderStart() of the global debug buffer failed rc=%d", int(r));
    return 0;
}

KelErr QnTraceManagerStop() {
    namespace d = trc_manager_detail;
    InitLockFile lock(d::kTraceInitLock);
    if (lock.Result() != 0) return lock.Result();
    if (!d::TraceStarted()) return TRC_ERR_NOT_INIT;
    if (!d::gTraceStopping && d::gTraceUsers > 0) --d::gTraceUsers;
    // While the global buffer is being set up, the reference a create or open
    // gives back is not the buffer's own: only the count goes down.
    if (d::gTraceStopping || d::gTraceUsers > 1 || (d::gTraceUsers == 1 && TrcGlobalBufferInitRunning())) {
        QnProcManagerStop();
        return 0;
    }
    // The one reference left is the global debug buffer's own.
    d::gTraceStopping = true;
    TrcGlobalBufferExit(lock.Descriptor());
    KelErr result = 0;
    ProcSyncMgrLockLock(&d::gTraceGlobalLock);
    const KelErr down = ProcShmemModuleDown(KEL_MGR_TRC);
    if (down == PROC_NO_REFERENCES_ANY_MORE_E) ProcNPersDeleteModule(KEL_MGR_TRC, 3);
    const KelErr u = ProcSyncMgrUnlockLock(&d::gTraceGlobalLock);
    if (u != 0) result = u;
    ProcSyncMgrCloseLock(&d::gTraceGlobalLock);
    ProcSyncMgrGidClear(&d::gTraceGlobalLock);
    KelMgrInitClear(KEL_MGR_TRC);
    d::gTraceStopping = false;
    d::gTraceUsers = 0;
    QnProcManagerStop();
    return result;
}
