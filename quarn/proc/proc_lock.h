// Named locks shared by all processes of the system, and lock files that
// serialise the start and stop of the shared services before any shared
// memory exists.
//
// A named lock is an entry of type 11 in the shared handle table backed by a
// process-shared robust recursive mutex. The caller keeps the entry's handle
// (a ProcGid, null while no lock is held open) in its own data.
//
// A lock file "PROC_MTX_" + name lives in the runtime folder of the service
// (kov::Folder::Runtime), mode 0660, opened O_NOFOLLOW|O_CLOEXEC; the lock is
// the file's first byte, held by the open file description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kel/base/kel_types.h"
#include "quarn/proc/proc_kobj.h"

// ---- named locks ----------------------------------------------------------------
// 0 created, 750 opened an existing lock, 748 shutting down, 751 the entry
// exists but its mutex is gone, or a code of the handle table.
KelErr ProcSyncMgrOpenLock(ProcGid* handle, const char* name, int localFlag);
// 0 once held (waits without limit); 748 shutting down; else the lookup result.
KelErr ProcSyncMgrLockLock(ProcGid* handle);
KelErr ProcSyncMgrUnlockLock(ProcGid* handle);
// Releases one reference; 0 always. The handle becomes null when the entry goes.
KelErr ProcSyncMgrCloseLock(ProcGid* handle);
// From now on open and lock (and segment creation) answer 748.
void ProcSyncMgrShutdown();

// ---- lock files -------------------------------------------------------------------
// A descriptor variable holds -1 while no lock file is open.
constexpr int PROC_MTX_FILE_NONE = -1;
constexpr KelErr PROC_MTX_FILE_BUSY = 47;       // still locked by another process after all tries
constexpr KelErr PROC_MTX_FILE_ERR = 0xFFFF;    // null pointer, no folder, or the file cannot be opened
constexpr int PROC_MTX_FILE_TRIES = 41;         // tries of one ProcMtxFileLock
constexpr int PROC_MTX_FILE_RETRY_MS = 250;     // pause between tries
constexpr std::size_t PROC_MTX_FILE_NAME_MAX = 100;

// The path of a lock file ("" when the name is empty or not a plain file name).
std::string ProcMtxFilePath(const char* name);
// 0 locked; 47 after all tries (file closed again, descriptor -1); 0xFFFF on
// a null pointer, a bad name or a file that cannot be opened (descriptor -1).
KelErr ProcMtxFileLock(const char* name, int* descriptor);
// The callers' loop: repeats ProcMtxFileLock while it answers 47, pausing one
// tick between calls. 0, or 0xFFFF: the caller must not go on without the lock.
KelErr ProcMtxFileLockWait(const char* name, int* descriptor);
// Unlocks, closes, sets the descriptor to -1; 0xFFFF for a null pointer or -1.
KelErr ProcMtxFileUnlock(int* descriptor);
// Closes without unlocking (the lock goes with the descriptor); 0 or 0xFFFF.
KelErr ProcMtxFileClose(int* descriptor);
