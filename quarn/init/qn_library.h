// Start and stop of the framework in one process.
//
// CQnLibrary::Init makes the process-shared services usable: it serialises
// the start across processes with a lock file, starts (or joins) the
// process-shared services manager (Kel base 700) and the shared trace manager
// (base 5100), creates the resource manager, starts the beep worker and opens
// the library's debug trace writer. Exit undoes it in reverse. The managers
// (quarn/proc/proc_manager.h, quarn/trc/trc_manager.h) count their users per
// process, so every Init is balanced by one Exit.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "kel/base/kel_types.h"
#include "quarn/qn_containers.h"
#include "quarn/qn_object.h"
#include "quarn/qn_string.h"

class CQnMutex;

// One class's process-wide one-time resources, released at library end.
class IQnInitCache : public CQnObject {
public:
    // Releases the class's resources; 100004 when they were not set up.
    virtual TQuarnResult Exit() = 0;
};

// The library lock: the lock file "QNLIBRARY_MTX_GLOBAL_INIT_LOCK" in the
// common data folder's "korvane/commondata/", tried every 250 ms of the
// replaceable clock for "init_max_wait" ms.
class CQnLibLock {
public:
    CQnLibLock() = default;
    CQnLibLock(const CQnLibLock&) = delete;
    CQnLibLock& operator=(const CQnLibLock&) = delete;
    ~CQnLibLock() { Unlock(); }
    // 0 held; 100000 the file cannot be opened; 100006 still locked after the wait.
    TQuarnResult Lock();
    // Unlocks and closes when held; nothing otherwise.
    void Unlock();
    bool IsHeld() const { return descriptor_ >= 0; }
    // The lock file's path.
    static std::string Path();

private:
    int descriptor_ = -1;  // -1: no file open
};

class CQnLibrary : public CQnObject {
public:
    CQnLibrary();
    ~CQnLibrary() override;

    // 0; 100004 when the proc manager is not running at the end; the lock's
    // error when the library lock cannot be taken; with "give_internal_errs"
    // the first error of the proc or trace manager start.
    static TQuarnResult Init();
    // 0; the lock's error; with "give_internal_errs" the first error of the
    // trace or proc manager stop.
    static TQuarnResult Exit();
    // 100003 for null; else 0 (the cache is owned from now on; one of the same
    // Dump name is deleted and replaced).
    static TQuarnResult RegisterInitCache(IQnInitCache* cache);
    // "6.0023".
    static TQuarnResult GetVersionString(CQnStringBase& out);
    static bool IsInitDone();
    // Why the last Init of this process failed, added to its result: the
    // named object or lock file it refused and why ("<path> refused:
    // another user's object, and this user cannot remove it (...)"), or the
    // step that failed; empty after an Init that succeeded.
    static const std::string& InitFailureText();
    // Forgets the cause of an earlier failed Init (and the named objects it
    // refused), so that a start that fails before it reaches Init carries
    // no cause of another start.
    static void InitFailureForget();
    // The first library object constructed in the process (null before).
    static CQnLibrary* GetLibraryObject();

    const char* GetClassName() const override { return "CQnLibrary"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out, 100); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override;

private:
    std::uint32_t reserved1_ = 0;
    std::uint32_t reserved2_ = 0;
};

// A resource registered with the resource manager.
class CQnResource {
public:
    virtual ~CQnResource() = default;
    virtual TQuarnResult Release() = 0;
};

class CQnResourceMgrSingleton : public CQnObject {
public:
    static CQnResourceMgrSingleton* GetInstance();
    // Creates the mutex when missing; 0.
    TQuarnResult Init();
    // Releases every registered resource; the last release's result, or
    // 100000 when nothing was released or there is no mutex.
    TQuarnResult CleanUp();
    // Registers a resource (owned from now on); 100004 without a mutex.
    TQuarnResult Register(CQnResource* resource);

    const char* GetClassName() const override { return "CQnResourceMgrSingleton"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out, 100); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase&) const override { return QN_OK; }

private:
    CQnResourceMgrSingleton() = default;
    CQnMutex* mutex_ = nullptr;
    CQnList<CQnResource*> resources_;
};

// The module manager table that nothing in this system fills: all zero.
struct QnModuleManagerEntry {
    std::uint16_t base;
    KelMgrFunc init;
    KelMgrFunc exit;
};
constexpr int QN_MODULE_MANAGER_ENTRIES = 32;
extern "C" const QnModuleManagerEntry* GetModuleManagerList();
