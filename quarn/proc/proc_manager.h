// The proc manager (Kel base 700): the process's start and stop of the
// process-shared services, counted per process and serialised across
// processes by the lock file "PROC_GLOBAL_INIT_LOCK". The library start and
// the trace manager hold a user each while they run.
#pragma once

#include <cstdint>
#include <string>

#include "kel/base/kel_types.h"
#include "quarn/proc/proc_lock.h"

// Under the lock file "PROC_GLOBAL_INIT_LOCK": the first start of the process
// starts the process-shared services and marks base 700; later ones count.
KelErr QnProcManagerStart();
// 704 when base 700 is not started; the last stop of the process stops them.
KelErr QnProcManagerStop();
// Users of the manager in this process (for tests and diagnostics).
std::uint32_t QnProcManagerUsers();
// Why the last first start of this process failed: the named object or lock
// file it refused and why ("<path> refused: another user's object, and this
// user cannot remove it (...)"), the lock file that could not be opened, or
// the code of the step that failed; empty after a start that succeeded.
const std::string& QnProcManagerFailureText();

// Holds a lock file for a scope; waits while it answers busy (the managers'
// init locks).
class InitLockFile {
public:
    explicit InitLockFile(const char* name) { result_ = ProcMtxFileLockWait(name, &fd_); }
    InitLockFile(const InitLockFile&) = delete;
    InitLockFile& operator=(const InitLockFile&) = delete;
    ~InitLockFile() { Release(); }
    void Release() {
        if (fd_ != PROC_MTX_FILE_NONE) ProcMtxFileUnlock(&fd_);
    }
    KelErr Result() const { return result_; }
    int* Descriptor() { return &fd_; }

private:
    int fd_ = PROC_MTX_FILE_NONE;
    KelErr result_ = 0;
};
