// A small program that plays one process of the system in the multi-process
// tests of the shared services. It runs its arguments as commands, in order,
// and answers each on standard output (one line, flushed):
//   init            start the services under "PROC_GLOBAL_INIT_LOCK"  -> "init=<code> attach=<n>"
//   exit            stop them under the same lock file                 -> "exit=<code>"
//   open NAME       open the named lock                                 -> "open=<code> gid=<pid>-<tid>-<count>"
//   lock NAME / unlock NAME / close NAME                                -> "lock=<code>" ...
//   wait            read one line from standard input, then go on       -> (nothing)
//   hang            block until killed                                  -> "hanging"
// The name prefix and the folders come from the environment the test sets.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "quarn/proc/proc_kobj.h"
#include "quarn/proc/proc_lock.h"
#include "quarn/proc/proc_start.h"

namespace {

void Answer(const char* format, unsigned a, const ProcGid* gid = nullptr) {
    if (gid) {
        std::printf("%s=%u gid=%x-%x-%x\n", format, a, gid->pid, gid->tid, gid->count);
    } else {
        std::printf("%s=%u\n", format, a);
    }
    std::fflush(stdout);
}

KelErr UnderInitLock(KelErr (*fn)()) {
    int fd = PROC_MTX_FILE_NONE;
    if (ProcMtxFileLockWait("PROC_GLOBAL_INIT_LOCK", &fd) != 0) return PROC_MTX_FILE_ERR;
    const KelErr e = fn();
    ProcMtxFileUnlock(&fd);
    return e;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, ProcGid> locks;
    for (int i = 1; i < argc; ++i) {
        const std::string cmd = argv[i];
        const bool named = cmd == "open" || cmd == "lock" || cmd == "unlock" || cmd == "close";
        if (named && i + 1 >= argc) return 2;
        const std::string name = named ? argv[++i] : "";
        if (cmd == "init") {
            const KelErr e = UnderInitLock(ProcHdlMgrInit);
            ProcHdlMgrTable* t = ProcHdlMgrTableGet();
            std::printf("init=%u attach=%u\n", unsigned(e), t ? ProcShmAttachCount(t->base) : 0u);
            std::fflush(stdout);
        } else if (cmd == "exit") {
            Answer("exit", UnderInitLock(ProcHdlMgrExit));
        } else if (cmd == "open") {
            ProcGid& h = locks[name];
            const KelErr e = ProcSyncMgrOpenLock(&h, name.c_str(), 0);
            Answer("open", e, &h);
        } else if (cmd == "lock") {
            Answer("lock", ProcSyncMgrLockLock(&locks[name]));
        } else if (cmd == "unlock") {
            Answer("unlock", ProcSyncMgrUnlockLock(&locks[name]));
        } else if (cmd == "close") {
            Answer("close", ProcSyncMgrCloseLock(&locks[name]));
        } else if (cmd == "wait") {
            char line[64];
            if (!std::fgets(line, sizeof line, stdin)) return 3;
        } else if (cmd == "hang") {
            std::printf("hanging\n");
            std::fflush(stdout);
            for (;;) pause();
        } else {
            return 2;
        }
    }
    return 0;
}
