#include "quarn/kelcfg/kelcfg_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "kel/trace/trace.h"
#include "platform/clock/clock.h"
#include "platform/ipc/ipc.h"
#include "quarn/kelcfg/kelcfg.h"
#include "quarn/qn_namespace.h"

namespace kelcfg {

namespace kelcfg_lock_detail {

constexpr std::uint16_t kTraceMgr = 5400;
constexpr const char* kLockPrefix = "KELCFG_MTX_";
constexpr const char* kProcLockStart = "KELCFG_MTX_PROCLOCK_";

// Registration writes under the mutex; operations read the atomics without it.
struct ProtocolState {
    std::mutex mutex;  // guards registration inside the process
    std::string folder;
    std::atomic<sem_t*> readers{SEM_FAILED};
    std::atomic<sem_t*> wakeup{SEM_FAILED};
    LockCell processLock;
    std::atomic<pid_t> registeredPid{0};  // set last, once everything above is in place
};

ProtocolState& State() {
    static ProtocolState* state = new ProtocolState();  // lives until the process ends
    return *state;
}

Tuning g_tuning;

// The process id, kept so that every lock take need not ask the kernel; a
// forked child refreshes it before it runs any code of its own.
std::atomic<pid_t> g_pid{0};
void RefreshPid() { g_pid.store(::getpid()); }
pid_t CurrentPid() {
    static const bool registered = [] {
        RefreshPid();
        ::pthread_atfork(nullptr, nullptr, RefreshPid);
        return true;
    }();
    (void)registered;
    return g_pid.load(std::memory_order_relaxed);
}

std::string LockPath(std::string_view name) { return State().folder + kLockPrefix + std::string(name); }

// Opens (or makes) a lock file: never through a symbolic link (a dangling
// one is not made either), and only a regular file; a FIFO under the name is
// refused without blocking the open. -1 with errno otherwise.
int OpenLockFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// The first byte of a lock file as one range for fcntl.
struct flock FirstByte(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    return fl;
}

// One attempt at the first byte: 0 taken, 1 held elsewhere, -1 error.
int TryByte(int fd, short type) {
    struct flock fl = FirstByte(type);
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    return (errno == EAGAIN || errno == EACCES) ? 1 : -1;
}

// Waits in the kernel until the first byte is ours: 0 taken, -1 error. The
// kernel wakes a waiter the moment the holder lets go, so a waiting process
// competes for every release instead of looking once a second and finding
// the lock taken again by the others each time.
int WaitByte(int fd, short type) {
    struct flock fl = FirstByte(type);
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLKW, &fl) == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

void CloseCell(LockCell& cell) {
    ::close(cell.fd);
    cell.fd = -1;
}

// Takes a lock of the given type on "KELCFG_MTX_" + name; mode 0 polls, 1 tries once.
KelErr Take(std::string_view name, LockCell& cell, int mode, short type) {
    if (cell.fd < 0) {
        const std::string path = LockPath(name);
        cell.fd = OpenLockFile(path);
        if (cell.fd < 0) {
            std::printf("KELCFG_MTX_... _open failed, check common path (%s,%d)!!!\n", path.c_str(), errno);
            std::fflush(stdout);
            return KELCFG_ERR_FAILED;
        }
    }
    const int got = mode == 1 ? TryByte(cell.fd, type) : WaitByte(cell.fd, type);
    if (got == 0) return KEL_OK;
    CloseCell(cell);
    return got < 0 ? KELCFG_ERR_FAILED : kLockHeld;
}

// The POSIX name of a store semaphore: "QUARN\\" + base while the framework's
// private namespace is in use, else "Global\\" + base, below the IPC prefix.
std::string SemName(std::string_view base) {
    const std::string windowsName =
        (CQnPrivateNamespace::IsAvailable() ? std::string("QUARN\\") : std::string("Global\\")) +
        std::string(base);
    return kov::ipc::IpcPosixName(windowsName);
}

sem_t* OpenSemaphore(const std::string& name, unsigned initial) {
    if (name.empty()) {
        std::printf("KelCfgOpenSemaphore 8 error which should never occur: %d\n", EINVAL);
        std::fflush(stdout);
        return SEM_FAILED;
    }
    sem_t* sem = ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, initial);
    if (sem == SEM_FAILED && errno == EEXIST) sem = ::sem_open(name.c_str(), 0);
    if (sem == SEM_FAILED) {
        std::printf("KelCfgOpenSemaphore 8 error which should never occur: %d\n", errno);
        std::fflush(stdout);
    }
    return sem;
}

void Drain(sem_t* sem) {
    while (::sem_trywait(sem) == 0) {
    }
}

int Value(sem_t* sem) {
    int value = 0;
    if (sem == SEM_FAILED || ::sem_getvalue(sem, &value) != 0) return -1;
    return value < 0 ? 0 : value;
}

// Removes the process locks of ended processes; counts the live ones of others.
int SweepProcessLocks() {
    const std::string own = std::string(kProcLockStart) + std::to_string(CurrentPid());
    int alive = 0;
    bool again = true;
    while (again) {
        again = false;
        alive = 0;
        DIR* dir = ::opendir(State().folder.c_str());
        if (dir == nullptr) return 0;
        while (dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name.rfind(kProcLockStart, 0) != 0 || name == own) continue;
            LockCell probe;
            const KelErr got = Take(name.substr(std::strlen(kLockPrefix)), probe, 1, F_WRLCK);
            if (got == kLockHeld) {
                ++alive;
                continue;
            }
            if (got != KEL_OK) break;  // the lock file cannot be opened: stop listing
            LockRelease(probe);
            if (::unlink((State().folder + std::string(name)).c_str()) == 0) {
                again = true;
                break;
            }
        }
        ::closedir(dir);
    }
    return alive;
}

}  // namespace kelcfg_lock_detail

Tuning& TuningGet() { return kelcfg_lock_detail::g_tuning; }

void LockFolderSet(const std::string& folder) {
    kelcfg_lock_detail::ProtocolState& s = kelcfg_lock_detail::State();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.folder != folder) {
        s.folder = folder;
        s.registeredPid = 0;  // register again in the new folder
    }
}

const std::string& LockFolderGet() { return kelcfg_lock_detail::State().folder; }

KelErr LockTake(const char* name, LockCell& cell, int mode) {
    return kelcfg_lock_detail::Take(name, cell, mode, F_WRLCK);
}

void LockRelease(LockCell& cell) {
    if (cell.fd < 0) return;
    struct flock fl = kelcfg_lock_detail::FirstByte(F_UNLCK);
    ::fcntl(cell.fd, F_OFD_SETLK, &fl);
    kelcfg_lock_detail::CloseCell(cell);
}

std::string SemaphoreNameReaders() { return kelcfg_lock_detail::SemName("KELCFG_READER_CNT"); }
std::string SemaphoreNameWakeup() { return kelcfg_lock_detail::SemName("KELCFG_WRITERLOCK"); }

bool ProtocolReady() {
    const kelcfg_lock_detail::ProtocolState& s = kelcfg_lock_detail::State();
    return s.registeredPid == kelcfg_lock_detail::CurrentPid() && s.readers != SEM_FAILED &&
           s.wakeup != SEM_FAILED;
}

KelErr ProtocolRegister() {
    namespace d = kelcfg_lock_detail;
    d::ProtocolState& s = d::State();
    std::lock_guard<std::mutex> guard(s.mutex);
    const pid_t pid = d::CurrentPid();
    if (s.registeredPid == pid && s.readers != SEM_FAILED && s.wakeup != SEM_FAILED) return KEL_OK;
    if (s.folder.empty()) return KELCFG_ERR_FAILED;
    const bool firstInProcess = s.readers == SEM_FAILED;
    if (s.processLock.fd >= 0 && s.registeredPid != pid) {
        // Inherited over fork: the lock belongs to the parent's opening; drop our reference only.
        kelcfg_lock_detail::CloseCell(s.processLock);
    }
    LockCell init;
    if (d::Take("INITLOCK", init, 0, F_WRLCK) != KEL_OK) return KELCFG_ERR_FAILED;
    const int othersAlive = d::SweepProcessLocks();
    if (s.readers == SEM_FAILED) s.readers = d::OpenSemaphore(SemaphoreNameReaders(), 0);
    if (s.wakeup == SEM_FAILED) s.wakeup = d::OpenSemaphore(SemaphoreNameWakeup(), 0);
    KelErr result = (s.readers == SEM_FAILED || s.wakeup == SEM_FAILED) ? KELCFG_ERR_FAILED : KEL_OK;
    if (result == KEL_OK && othersAlive == 0 && firstInProcess) {
        // Nobody else uses the store: counts left by crashed processes go.
        d::Drain(s.readers);
        d::Drain(s.wakeup);
    }
    if (result == KEL_OK && s.processLock.fd < 0) {
        const std::string name = "PROCLOCK_" + std::to_string(pid);
        if (d::Take(name, s.processLock, 1, F_WRLCK) != KEL_OK) result = KELCFG_ERR_FAILED;
    }
    LockRelease(init);
    if (result == KEL_OK) s.registeredPid = pid;
    return result;
}

int ReaderCountGet() { return kelcfg_lock_detail::Value(kelcfg_lock_detail::State().readers); }

KelErr ReaderBegin(ReaderTicket& ticket) {
    namespace d = kelcfg_lock_detail;
    d::ProtocolState& s = d::State();
    if (!ProtocolReady()) return KELCFG_ERR_FAILED;
    LockCell start, count;
    if (d::Take("READER_START_LOCK", start, 0, F_WRLCK) != KEL_OK) return KELCFG_ERR_FAILED;
    KelErr result = d::Take("READER_COUNT_LOCK", count, 0, F_WRLCK);
    if (result == KEL_OK) result = d::Take("READERS", ticket.alive, 0, F_RDLCK);
    if (result == KEL_OK) {
        if (::sem_post(s.readers) == 0) {
            ticket.counted = true;
        } else {
            result = KELCFG_ERR_FAILED;
            LockRelease(ticket.alive);
        }
    }
    LockRelease(count);
    LockRelease(start);
    return result == KEL_OK ? KEL_OK : KELCFG_ERR_FAILED;
}

void ReaderEnd(ReaderTicket& ticket) {
    namespace d = kelcfg_lock_detail;
    d::ProtocolState& s = d::State();
    if (!ticket.counted) {
        LockRelease(ticket.alive);
        return;
    }
    LockCell count;
    if (d::Take("READER_COUNT_LOCK", count, 0, F_WRLCK) == KEL_OK) {
        ::sem_trywait(s.readers);
        if (d::Value(s.readers) == 0) {
            LockCell waiting;
            const KelErr got = d::Take("WRITER_WAITING_LOCK", waiting, 1, F_WRLCK);
            if (got == kLockHeld) {
                if (d::Value(s.wakeup) == 0) ::sem_post(s.wakeup);
            } else {
                LockRelease(waiting);
            }
        }
    }
    // Uncounted only after the count is down, so a live reader is never taken for dead.
    ticket.counted = false;
    LockRelease(ticket.alive);
    LockRelease(count);
}

KelErr WriterBegin(WriterTicket& ticket) {
    namespace d = kelcfg_lock_detail;
    d::ProtocolState& s = d::State();
    if (!ProtocolReady()) return KELCFG_ERR_FAILED;
    if (d::Take("READER_START_LOCK", ticket.start, 0, F_WRLCK) != KEL_OK) return KELCFG_ERR_FAILED;
    LockCell count, waiting;
    if (d::Take("READER_COUNT_LOCK", count, 0, F_WRLCK) != KEL_OK) {
        LockRelease(ticket.start);
        return KELCFG_ERR_FAILED;
    }
    if (d::Value(s.readers) == 0) {
        LockRelease(count);
        return KEL_OK;
    }
    d::Drain(s.wakeup);  // a wake-up left from an earlier round means nothing now
    if (d::Take("WRITER_WAITING_LOCK", waiting, 0, F_WRLCK) != KEL_OK) {
        LockRelease(count);
        LockRelease(ticket.start);
        return KELCFG_ERR_FAILED;
    }
    LockRelease(count);
    std::int64_t since = kov::ClockMonotonicMs();
    for (;;) {
        if (::sem_trywait(s.wakeup) == 0) break;
        if (kov::ClockMonotonicMs() - since >= d::g_tuning.readerRepairMs) {
            // Readers hold a shared lock on the readers file while counted: when
            // nobody does, every counted reader has died.
            LockCell probe;
            if (d::Take("READERS", probe, 1, F_WRLCK) == KEL_OK) {
                LockCell recount;
                if (d::Take("READER_COUNT_LOCK", recount, 0, F_WRLCK) == KEL_OK) {
                    const int stale = d::Value(s.readers);
                    d::Drain(s.readers);
                    TraceOut(d::kTraceMgr, 2, __FILE__, __LINE__,
                             "\nKELCFG: reader count %d of ended readers reset", stale);
                    LockRelease(recount);
                }
                LockRelease(probe);
                break;
            }
            since = kov::ClockMonotonicMs();
        }
        kov::ClockSleepMs(d::g_tuning.wakePollMs);
    }
    LockRelease(waiting);
    return KEL_OK;
}

void WriterEnd(WriterTicket& ticket) { LockRelease(ticket.start); }

}  // namespace kelcfg
