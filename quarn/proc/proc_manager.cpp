// The proc manager: the process's start and stop of the process-shared services.
#include "quarn/proc/proc_manager.h"

#include <cstring>
#include <string>

#include "kel/base/kel_base.h"
#include "platform/folders/beneath.h"
#include "platform/ipc/ipc.h"
#include "quarn/proc/proc_kobj.h"
#include "quarn/proc/proc_start.h"

namespace proc_manager_detail {

constexpr const char* kProcInitLock = "PROC_GLOBAL_INIT_LOCK";

std::uint32_t gProcUsers = 0;
std::string* const gFailure = new std::string();  // lives until the process ends

// Why a start failed: the object or lock file it refused (named by the
// named objects' layer), else the lock file that could not be opened, else
// the code of the step that failed.
std::string FailureText(KelErr e, bool lockFailed) {
    std::string text = kov::ipc::IpcRefusalLast();
    if (!text.empty()) return text;
    if (lockFailed) {
        return "the lock file " + ProcMtxFilePath(kProcInitLock) + " cannot be opened: " +
               kov::BeneathCause(kov::ipc::IpcLastErrno());
    }
    return "the process-shared services did not start (" + std::to_string(e) + ")";
}

bool ProcStarted() { return KelMgrCheck(KEL_MGR_PROC) == 0; }

}  // namespace proc_manager_detail

KelErr QnProcManagerStart() {
    namespace d = proc_manager_detail;
    if (!d::ProcStarted()) kov::ipc::IpcRefusalClear();
    InitLockFile lock(d::kProcInitLock);
    if (lock.Result() != 0) {
        if (!d::ProcStarted()) *d::gFailure = d::FailureText(lock.Result(), true);
        return lock.Result();
    }
    if (d::ProcStarted()) {
        ++d::gProcUsers;
        return 0;
    }
    d::gProcUsers = 1;
    const KelErr e = ProcHdlMgrInit();
    if (e == 0) {
        KelMgrInitSet(KEL_MGR_PROC, &ProcHdlMgrInit);
        d::gFailure->clear();
    } else {
        d::gProcUsers = 0;
        *d::gFailure = d::FailureText(e, false);
    }
    return e;
}

const std::string& QnProcManagerFailureText() { return *proc_manager_detail::gFailure; }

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
