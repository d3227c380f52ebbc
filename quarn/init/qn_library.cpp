// Start and stop of the framework in one process.
#include "quarn/init/qn_library.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "kel/base/kel_base.h"
#include "platform/clock/clock.h"
#include "platform/folders/beneath.h"
#include "platform/folders/folders.h"
#include "platform/ipc/ipc.h"
#include "quarn/kelcfg/kelcfg.h"
#include "quarn/proc/proc_manager.h"
#include "quarn/qn_beep.h"
#include "quarn/qn_namespace.h"
#include "quarn/qn_thread.h"
#include "quarn/qn_time.h"
#include "quarn/qn_xml.h"
#include "quarn/trc/qn_trace.h"
#include "quarn/trc/trc_manager.h"

namespace qn_library_detail {

constexpr const char* kSection = "./quarn/classes/qnlibrary/";
constexpr std::uint32_t kDefaultMaxWaitMs = 900000;
constexpr std::int64_t kLockRetryMs = 250;

CQnLibrary* gLibraryObject = nullptr;
// Set by an Init that succeeds and cleared by an Exit that gets as far as both manager stops; a
// failed Init leaves the earlier value as it was.
bool gInitDone = false;
// Read on each Init that gets the lock. Exit uses the value stored by that Init and does not read
// the configuration again.
bool gGiveInternalErrors = false;
// Owns its caches, keyed by the text their Dump gives. The sorted order of std::map is what makes
// Exit end them in name order.
std::map<std::string, IQnInitCache*> gInitCaches;
QnModuleManagerEntry gModuleManagers[QN_MODULE_MANAGER_ENTRIES] = {};

// The library's own caches of the time base and the XML library.
class TimeInitCache : public IQnInitCache {
public:
    const char* GetClassName() const override { return "CQnInitCache"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override {
        out += "CQnInitCache:CQnTimeNanoSeconds";
        return QN_OK;
    }
    TQuarnResult DumpCompact(CQnStringBase& out) const override { return Dump(out); }
    TQuarnResult Exit() override { return CQnInitCache<CQnTimeNanoSeconds>().Exit(); }
};

class XmlInitCache : public IQnInitCache {
public:
    const char* GetClassName() const override { return "CQnInitCache"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override {
        out += "CQnInitCache:CQnXmlInitObj";
        return QN_OK;
    }
    TQuarnResult DumpCompact(CQnStringBase& out) const override { return Dump(out); }
    TQuarnResult Exit() override { return QnXmlLibraryExit(); }
};

// Asks the manager itself instead of relying on the start's return code, so Init can tell a
// running manager even when start errors are not passed on.
bool ProcStarted() { return KelMgrCheck(KEL_MGR_PROC) == 0; }

// Drops the line when no writer is open, so Init may call it after the trace buffer could not be
// opened.
void WriteLine(std::uint32_t fileId, std::uint16_t line, const char* text) {
    CQnTrcWriter* w = QnLibraryTrcWriterGet();
    if (w != nullptr) w->Write(TRC_SEV_INFO, CQnString(text), fileId, line);
}

const char* kDashes = "--------------------------------------------------";  // 50

// The text is changed in place, so a reference from InitFailureText shows the cause of a later
// Init too; copy it to keep an older one.
std::string* const gInitFailure = new std::string();  // lives until the process ends

// Why the library lock was not had: the lock file refused (named by the
// named objects' layer), one that cannot be opened, or one held too long.
std::string LockFailureText(TQuarnResult locked) {
    // A remembered refusal wins over the other causes, which is right only because Init clears the
    // last one before it tries the lock.
    const std::string refused = kov::ipc::IpcRefusalLast();
    if (!refused.empty()) return refused;
    if (locked == QN_ERR_TIMEOUT) return "the lock file " + CQnLibLock::Path() + " is held by another process";
    // Uses the errno kept by the ipc layer, since the printf and fflush in Lock may have changed
    // the global one by now.
    return "the lock file " + CQnLibLock::Path() + " cannot be opened: " + kov::BeneathCause(kov::ipc::IpcLastErrno());
}

}  // namespace qn_library_detail

// ---- the library lock ----

std::string CQnLibLock::Path() {
    // Built anew on each call, so a start follows a common data folder that was changed since the
    // last one.
    return kov::FolderGet(kov::Folder::CommonData) + "/korvane/commondata/QNLIBRARY_MTX_GLOBAL_INIT_LOCK";
}

TQuarnResult CQnLibLock::Lock() {
    namespace d = qn_library_detail;
    if (descriptor_ < 0) {
        const std::string path = Path();
        // Cuts the path at its last slash, because the folder must be there before the lock file
        // can be created. The result is not looked at: a folder that could not be made shows as
        // the failed open below.
        kov::FolderEnsure(path.substr(0, path.rfind('/')));
        descriptor_ = kov::ipc::IpcLockFileOpen(path);
        if (descriptor_ < 0) {
            std::printf("CQnLibLock open failed, check common path!!!\n");
            std::fflush(stdout);
            return QN_ERR_FAILED;
        }
    }
    std::uint32_t maxWait = d::kDefaultMaxWaitMs;
    // A setting that cannot be read does not stop the start; the wait is then 900000 ms, which is
    // 15 minutes.
    if (KelCfgGetUInt32(d::kSection, "init_max_wait", &maxWait, &d::kDefaultMaxWaitMs) != 0) {
        std::printf("CQnLibLock cfg get init_max_wait failed\n");
        std::fflush(stdout);
        maxWait = d::kDefaultMaxWaitMs;
    }
    const std::int64_t start = kov::ClockMonotonicMs();
    // Tries at 0, 250, 500 ms ... until the elapsed time exceeds the wait.
    for (;;) {
        if (kov::ipc::IpcLockFileTryLock(descriptor_) == kov::ipc::LockResult::Acquired) return QN_OK;
        // Tested after a try and with ">", so even a wait of 0 gets a second try when the clock
        // moves only in the pauses: 0 > 0 goes on, the pause adds 250 ms, the next try runs, and
        // 250 > 0 ends the loop.
        if (kov::ClockMonotonicMs() - start > std::int64_t(maxWait)) break;
        kov::ClockSleepMs(d::kLockRetryMs);
    }
    std::printf("CQnLibLock lock failed\n");
    std::fflush(stdout);
    // Closing here leaves the object in its "not held" state: IsHeld answers false, the destructor
    // does nothing, and a later Lock opens the file again.
    kov::ipc::IpcLockFileClose(descriptor_);
    descriptor_ = -1;
    return QN_ERR_TIMEOUT;
}

void CQnLibLock::Unlock() {
    // Makes a repeated Unlock harmless. Init and Exit unlock by hand and the destructor then calls
    // this a second time.
    if (descriptor_ < 0) return;
    kov::ipc::IpcLockFileUnlock(descriptor_);
    kov::ipc::IpcLockFileClose(descriptor_);
    descriptor_ = -1;
}

// ---- the library ----

CQnLibrary::CQnLibrary() {
    if (qn_library_detail::gLibraryObject == nullptr) qn_library_detail::gLibraryObject = this;
}

CQnLibrary::~CQnLibrary() {
    // The pointer becomes null even when other library objects are still alive; the next one
    // constructed takes the place.
    if (qn_library_detail::gLibraryObject == this) qn_library_detail::gLibraryObject = nullptr;
}

CQnLibrary* CQnLibrary::GetLibraryObject() { return qn_library_detail::gLibraryObject; }
bool CQnLibrary::IsInitDone() { return qn_library_detail::gInitDone; }
const std::string& CQnLibrary::InitFailureText() { return *qn_library_detail::gInitFailure; }

// Both memories have to go together: Init prefers a remembered refusal to every other cause, so
// one left behind would be given for a new failure.
void CQnLibrary::InitFailureForget() {
    qn_library_detail::gInitFailure->clear();
    kov::ipc::IpcRefusalClear();
}

TQuarnResult CQnLibrary::Dump(CQnStringBase& out) const {
    out += ",CQnLibrary:";
    CQnVersion v;
    if (GetVersion(v) == QN_OK) {
        out += "Version=";
        v.DumpCompact(out);
        out += " ";
    }
    return DumpCompact(out);
}

TQuarnResult CQnLibrary::DumpCompact(CQnStringBase& out) const {
    out += qn_library_detail::gInitDone ? "InitDone True" : "InitDone False";
    return QN_OK;
}

TQuarnResult CQnLibrary::GetVersionString(CQnStringBase& out) {
    char text[16];
    std::snprintf(text, sizeof text, "%d.%04d", 6, 23);
    out = text;
    return QN_OK;
}

TQuarnResult CQnLibrary::RegisterInitCache(IQnInitCache* cache) {
    if (cache == nullptr) return QN_ERR_INVALID_ARG;
    CQnString name;
    cache->Dump(name);
    auto& caches = qn_library_detail::gInitCaches;
    auto it = caches.find(name.GetText());
    if (it != caches.end()) {
        // The older cache is deleted without a call of its Exit, as happens to the XmlInitCache of
        // a first Init when a second one registers its own. The comparison keeps a cache that is
        // registered twice from being deleted while the map still holds it.
        if (it->second != cache) delete it->second;
        it->second = cache;
    } else {
        caches.emplace(name.GetText(), cache);
    }
    return QN_OK;
}

TQuarnResult CQnLibrary::Init() {
    namespace d = qn_library_detail;
    InitFailureForget();
    CQnLibLock lock;
    const TQuarnResult locked = lock.Lock();
    if (locked != QN_OK) {
        *d::gInitFailure = d::LockFailureText(locked);
        // Neither manager has been started yet, so this failed Init leaves no start for an Exit to
        // balance.
        return locked;
    }
    CQnPrivateNamespace::GetInstance();
    std::uint8_t give = 0;
    const std::uint8_t noByDefault = 0;
    if (KelCfgGetBool(d::kSection, "give_internal_errs", &give, &noByDefault) != 0) give = 0;
    d::gGiveInternalErrors = give != 0;

    const KelErr r1 = QnProcManagerStart();
    // Done whatever r1 says. An Init that fails after this point therefore still needs an Exit to
    // stop the worker and release the resources.
    CQnBeepSingleton::Instance()->EnsureWorker();
    CQnResourceMgrSingleton::GetInstance()->Init();

    TQuarnResult result = QN_OK;
    // Without the flag a failed start is passed over here, but a proc manager that is not running
    // is still caught by ProcStarted below and gives QN_ERR_NOT_INIT. A trace manager that fails
    // to start does not fail Init in that case.
    if (d::gGiveInternalErrors && r1 != 0) {
        result = r1;
    } else {
        const KelErr r2 = QnTraceManagerStart();
        if (d::gGiveInternalErrors && r2 != 0) {
            result = r2;
        } else if (!d::ProcStarted()) {
            result = QN_ERR_NOT_INIT;
        } else {
            // A second Init keeps the writer that is open.
            if (QnLibraryTrcWriterGet() == nullptr) {
                auto* writer = new CQnTrcWriter();
                const TQuarnResult o = writer->OpenLocalDebugTraceBuffer();
                // Two answers count as an open buffer. With any other the writer is deleted and
                // Init still succeeds, only without a library writer.
                if (o == QN_OK || o == QN_TRC_OPENED) {
                    QnLibraryTrcWriterSet(writer);
                    d::WriteLine(10014, 70, d::kDashes);
                } else {
                    delete writer;
                }
            }
            d::WriteLine(10006, 294, "CQnLibrary::Init OK");
            d::gInitDone = true;
        }
    }
    lock.Unlock();
    if (result != QN_OK) {
        // The causes go from the most exact to the most general: a refused object by name, then
        // the proc manager's own text when it is not running, then the trace manager with the
        // result code.
        const std::string refused = kov::ipc::IpcRefusalLast();
        *d::gInitFailure = !refused.empty()       ? refused
                           : !d::ProcStarted() ? QnProcManagerFailureText()
                                               : "the shared trace manager did not start (" + std::to_string(result) + ")";
    }
    // The first reading sets up the time base; its cache closes it at Exit.
    CQnTimeNanoSeconds now;
    if (now.SetToNow() == QN_OK && result == QN_OK) {
        RegisterInitCache(new d::TimeInitCache());
    }
    if (result == QN_OK) RegisterInitCache(new d::XmlInitCache());
    return result;
}

TQuarnResult CQnLibrary::Exit() {
    namespace d = qn_library_detail;
    // These two come before the lock, so they are done even when Exit returns the lock's error;
    // the caches, the writer and the managers then stay as they are.
    CQnBeepSingleton::Instance()->StopWorker();
    CQnResourceMgrSingleton::GetInstance()->CleanUp();
    CQnLibLock lock;
    const TQuarnResult locked = lock.Lock();
    if (locked != QN_OK) return locked;
    while (!d::gInitCaches.empty()) {
        auto it = d::gInitCaches.begin();
        IQnInitCache* cache = it->second;
        // Taken out of the map before its Exit runs, and the loop starts again at begin(), so a
        // cache that changes the map while it ends cannot upset the walk.
        d::gInitCaches.erase(it);
        cache->Exit();
        delete cache;
    }
    if (CQnTrcWriter* writer = QnLibraryTrcWriterGet()) {
        // Cleared first, so that whoever asks for the writer from now on gets null and not an
        // object about to be deleted. The writer is not counted: the first of two Exits closes it,
        // while the managers run on for the second.
        QnLibraryTrcWriterSet(nullptr);
        writer->Write(TRC_SEV_INFO, CQnString("CQnLibrary::Exit"), 10014, 83);
        writer->Write(TRC_SEV_INFO, CQnString(d::kDashes), 10014, 84);
        writer->Close();
        delete writer;
    }
    TQuarnResult result = QN_OK;
    // The managers stop in the reverse of their start order, after the writer that uses the trace
    // manager is closed. Without the flag both stop codes are dropped and Exit answers QN_OK.
    const KelErr r1 = QnTraceManagerStop();
    if (d::gGiveInternalErrors && r1 != 0) {
        result = r1;
    } else {
        const KelErr r2 = QnProcManagerStop();
        if (d::gGiveInternalErrors && r2 != 0) {
            result = r2;
        } else {
            d::gInitDone = false;
        }
    }
    lock.Unlock();
    return result;
}

// ---- resource manager ----

CQnResourceMgrSingleton* CQnResourceMgrSingleton::GetInstance() {
    static CQnResourceMgrSingleton* instance = new CQnResourceMgrSingleton();
    return instance;
}

TQuarnResult CQnResourceMgrSingleton::Init() {
    if (mutex_ == nullptr) {
        // A mutex that cannot be made is not reported here; it shows later, when Register answers
        // QN_ERR_NOT_INIT.
        try {
            mutex_ = new CQnMutex();
        } catch (...) {
            mutex_ = nullptr;
        }
    }
    return QN_OK;
}

TQuarnResult CQnResourceMgrSingleton::Register(CQnResource* resource) {
    // Ownership passes only with QN_OK. A resource refused here stays with the caller.
    if (mutex_ == nullptr) return QN_ERR_NOT_INIT;
    mutex_->Lock();
    resources_.Append(resource);
    mutex_->Unlock();
    return QN_OK;
}

TQuarnResult CQnResourceMgrSingleton::CleanUp() {
    if (mutex_ == nullptr) {
        if (CQnTrcWriter* w = QnLibraryTrcWriterGet()) {
            w->Write(TRC_SEV_WARN,
                     CQnString("CQnResourceMgrSingleton::CleanUp()-->No synchronisation possible. mutex==null"), 10025,
                     190);
        }
        return QN_ERR_FAILED;
    }
    mutex_->Lock();
    TQuarnResult result = QN_ERR_FAILED;
    CQnList<CQnResource*> kept;
    for (CQnResource* r : resources_) {
        if (r == nullptr) {
            kept.Append(r);
            continue;
        }
        result = r->Release();
        delete r;
    }
    // The list is replaced after the walk instead of being changed during it, so the loop's
    // iterators stay valid. Null entries are carried over and the deleted ones are gone.
    resources_ = kept;
    mutex_->Unlock();
    // Unlocked before it is deleted. Register is refused from here until the next Init creates a
    // new mutex.
    delete mutex_;
    mutex_ = nullptr;
    return result;
}

TQuarnResult CQnResourceMgrSingleton::Dump(CQnStringBase& out) const {
    out += ",CQnResourceMgrSingleton:Version ";
    CQnVersion v;
    GetVersion(v);
    return v.DumpCompact(out);
}

extern "C" const QnModuleManagerEntry* GetModuleManagerList() { return qn_library_detail::gModuleManagers; }
