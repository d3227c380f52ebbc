// The proc manager: the process's start and stop of the process-shared services.
#include "quarn/proc/proc_manager.h"

#include "kel/base/kel_base.h"
#include "quarn/proc/proc_kobj.h"
#include "quarn/proc/proc_start.h"

namespace proc_manager_detail {

constexpr const char* kProcInitLock = "PROC_GLOBAL_INIT_LOCK";

std::uint32_t gProcUsers = 0;

bool ProcStarted() { return KelMgrCheck(KEL_MGR_PROC) == 0; }

}  // namespace proc_manager_detail

KelErr QnProcManagerStart() {
    namespace d = proc_manager_detail;
    InitLockFile lock(d::kProcInitLock);
    if (lock.Result() != 0) return lock.Result();
    if (d::ProcStarted()) {
        ++d::gProcUsers;
        return 0;
    }
    d::gProcUsers = 1;
    const KelErr e = ProcHdlMgrInit();
    if (e == 0) {
        KelMgrInitSet(KEL_MGR_PROC, &ProcHdlMgrInit);
    } else {
        d::gProcUsers = 0;
    }
    return e;
}

KelErr QnProcManagerStop() {
    namespace d = proc_manager_detail;
    InitLockFile lock(d::kProcInitLock);
    if (lock.Result() != 0) return lock.Result();
    if (!d::ProcStarted()) return PROC_NOT_INIT_E;
    const std::uint32_t before = d::gProcUsers;
    if (d::gProcUsers > 0) --d::gProcUsers;
    if (before != 1) return 0;
    ProcHdlMgrExit();
    KelMgrInitClear(KEL_MGR_PROC);
    d::gProcUsers = 0;
    return 0;
}

std::uint32_t QnProcManagerUsers() { return proc_manager_detail::gProcUsers; }
