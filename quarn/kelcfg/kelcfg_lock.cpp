#include "quarn/kelcfg/kelcfg_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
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
#include "platform/folders/beneath.h"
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
    // The lock folder, opened beneath its root with no link on the way (-1
    // until first used); the lock files are opened in it by name.
    std::atomic<int> folderFd{-1};
    std::atomic<sem_t*> readers{SEM_FAILED};
    std::atomic<sem_t*> wakeup{SEM_FAILED};
    LockCell processLock;
    // The shared lock on the reader count's file that says this process uses
    // the two semaphores (opened by usersPid; a forked child takes its own).
    LockCell users;
    pid_t usersPid = 0;
    bool ended = false;          // ProtocolEnd ran: the store is not used again in this process
    bool endRegistered = false;  // ProtocolEnd is registered to run at exit
    std::atomic<pid_t> registeredPid{0};  // set last, once everything above is in place
    // The mapped change counter of the folder (null: none); a mapping of an
    // earlier folder is never unmapped, as a reader may still look at it.
    std::atomic<std::atomic<std::uint64_t>*> generation{nullptr};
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

std::atomic<std::uint64_t> g_lockFileOpens{0};

// Says once per text that the lock folder or a named object is refused, and why.
void ReportRefusal(const std::string& what, const char* cause) {
    static std::mutex mutex;
    static std::string* last = new std::string();  // lives until the process ends
    const std::string line = "KELCFG: " + what + " refused: " + cause;
    TraceOut(kTraceMgr, 1, __FILE__, __LINE__, "\n%s", line.c_str());
    std::lock_guard<std::mutex> guard(mutex);
    if (line == *last) return;
    *last = line;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Why the store's turn-taking was last refused (see StoreRefusal).
std::mutex g_refusalMutex;
std::string* const g_refusal = new std::string();  // lives until the process ends

void RefusalKeep(const std::string& text) {
    std::lock_guard<std::mutex> guard(g_refusalMutex);
    *g_refusal = text;
}

// What is named was had after all: a refusal of it no longer stands.
void RefusalDrop(const std::string& what) {
    std::lock_guard<std::mutex> guard(g_refusalMutex);
    if (g_refusal->rfind(what + " refused: ", 0) == 0) g_refusal->clear();
}

// Says that what is named is refused and keeps it as the store's refusal.
void Refuse(const std::string& what, const std::string& cause) {
    ReportRefusal(what, cause.c_str());
    RefusalKeep(what + " refused: " + cause);
}

// The lock folder's descriptor: opened (and made) at its first use beneath
// its root, no link on the way (platform/folders); a refusal is said once,
// naming the folder. -1 with errno when it cannot be had. fresh: the folder
// open before is gone (removed with its files), open it again by its path.
int FolderFd(bool fresh = false) {
    ProtocolState& s = State();
    int fd = s.folderFd.load();
    if (fd >= 0 && !fresh) return fd;
    const std::string& folder = s.folder;
    const int opened = kov::OpenFolderAt(folder.substr(0, folder.size() > 1 ? folder.size() - 1 : 1), true);
    if (opened < 0) {
        Refuse(folder, kov::BeneathCause(-opened));
        errno = -opened;
        return -1;
    }
    // Another thread may have opened it meanwhile: one descriptor is kept. The
    // one replaced after a removal stays open, as a thread may still use it.
    RefusalDrop(folder);
    if (s.folderFd.compare_exchange_strong(fd, opened)) return opened;
    ::close(opened);
    return fd;
}

// Opens (or makes) a lock file in the lock folder as platform/ipc opens lock
// files: never through a symbolic link (a dangling one is not made either),
// only a regular file (a FIFO under the name is refused without blocking the
// open), and only this user's own: one of another user's or open to others
// is replaced, or refused by name where it cannot be removed. A folder
// removed since it was opened is opened (made) again. -1 with errno otherwise.
int OpenLockFile(const std::string& name) {
    g_lockFileOpens.fetch_add(1, std::memory_order_relaxed);
    const int folder = FolderFd();
    if (folder < 0) return -1;
    const std::string shown = State().folder + name;
    int fd = kov::ipc::IpcLockFileOpenAt(folder, name, shown);
    if (fd < 0 && kov::ipc::IpcLastErrno() == ENOENT) {
        const int again = FolderFd(true);
        if (again < 0) return -1;
        fd = kov::ipc::IpcLockFileOpenAt(again, name, shown);
    }
    if (fd < 0) errno = kov::ipc::IpcLastErrno();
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
        cell.fd = OpenLockFile(kLockPrefix + std::string(name));
        if (cell.fd < 0) {
            // A lock file refused by name (another user's, where it cannot be removed).
            const std::string refused = kov::ipc::IpcRefusalLast();
            if (refused.rfind(path + " refused: ", 0) == 0) RefusalKeep(refused);
            std::printf("KELCFG_MTX_... _open failed, check common path (%s,%d)!!!\n", path.c_str(), errno);
            std::fflush(stdout);
            return KELCFG_ERR_FAILED;
        }
        RefusalDrop(path);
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

// The file of a named semaphore: "/dev/shm/sem." and its name without the "/".
std::string SemaphoreFile(const std::string& name) { return "/dev/shm/sem." + name.substr(1); }

// The bytes of a fresh process-shared semaphore after its count (glibc
// keeps the count and its waiters in the first 8 bytes, then whether it is
// shared between processes, then nothing): what every semaphore of the store
// holds there, whatever its count.
const unsigned char* SharedSemaphoreTail() {
    static const auto* tail = [] {
        auto* made = new unsigned char[sizeof(sem_t)]();  // lives until the process ends
        ::sem_init(reinterpret_cast<sem_t*>(made), 1, 0);
        return made;
    }();
    return tail;
}
constexpr std::size_t kSemaphoreCountBytes = 8;

// What the file of a named semaphore is: 0 one of this user's, made as this
// process makes them (a semaphore's size and layout, no access for others
// beyond the configured group) or missing; else why it is not to be used:
// EPERM another user's, EACCES open to others, EINVAL not a semaphore (a
// FIFO or link, another size, bytes no semaphore holds). found: its lstat.
int SemaphoreFileCheck(const std::string& file, struct stat* found = nullptr) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return 0;
    if (found != nullptr) *found = st;
    switch (kov::ipc::IpcAccessFault(st)) {
        case kov::ipc::IpcFault::None: break;
        case kov::ipc::IpcFault::OtherOwner: return EPERM;
        default: return EACCES;
    }
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(sizeof(sem_t))) return EINVAL;
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : EINVAL;
    unsigned char bytes[sizeof(sem_t)];
    struct stat opened {};
    const bool whole = ::fstat(fd, &opened) == 0 && opened.st_ino == st.st_ino && opened.st_dev == st.st_dev &&
                      ::pread(fd, bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes);
    ::close(fd);
    const unsigned char* tail = SharedSemaphoreTail() + kSemaphoreCountBytes;
    if (!whole || std::memcmp(bytes + kSemaphoreCountBytes, tail, sizeof bytes - kSemaphoreCountBytes) != 0) {
        return EINVAL;
    }
    std::uint32_t count = 0;
    std::memcpy(&count, bytes, sizeof count);
    return count > static_cast<std::uint32_t>(SEM_VALUE_MAX) ? EINVAL : 0;
}

const char* SemaphoreFileCause(int error) {
    switch (error) {
        case EPERM: return "another user's object";
        case EACCES: return "open to other users";
        default: return "not a semaphore";
    }
}

// Makes this user's semaphore under a name of its own ("/<prefix>.T.<pid>.<n>")
// and puts it in the place of what was found under file (IpcPutInPlace): the
// semaphore, now under the store's name, or SEM_FAILED with *placed the
// reason (EEXIST or ENOENT: something else came or it went meanwhile, to be
// looked at again; EPERM or EACCES: what lies there cannot be removed).
sem_t* PutOwnSemaphore(const std::string& file, const struct stat& found, unsigned initial, int* placed) {
    static std::atomic<unsigned> made{0};
    sem_t* sem = SEM_FAILED;
    std::string temp;
    // A name left by an ended process of the same pid gives way to the next one.
    for (int tries = 0; sem == SEM_FAILED && tries < 8; ++tries) {
        temp = "/" + kov::ipc::IpcPrefixGet() + ".T." + std::to_string(CurrentPid()) + "." +
               std::to_string(made.fetch_add(1));
        sem = ::sem_open(temp.c_str(), O_CREAT | O_EXCL, 0600, initial);
        if (sem == SEM_FAILED && errno != EEXIST) break;
    }
    if (sem == SEM_FAILED) {
        *placed = errno;
        return SEM_FAILED;
    }
    *placed = kov::ipc::IpcPutInPlace(AT_FDCWD, SemaphoreFile(temp).c_str(), file.c_str(), found);
    if (*placed == 0) return sem;
    ::sem_close(sem);
    ::sem_unlink(temp.c_str());
    return SEM_FAILED;
}

// Opens a store semaphore, made when missing. An object under the name that
// is not this user's own (planted by another user, open to others, not a
// semaphore) is never used or waited on: the store's own takes its place in
// one exchange (so a good one another process put there meanwhile stays),
// and where it cannot be removed (another user's, in the sticky /dev/shm)
// it is refused at once, naming it. SEM_FAILED then, with errno.
sem_t* OpenSemaphore(const std::string& name, unsigned initial) {
    if (name.empty()) {
        std::printf("KelCfgOpenSemaphore 8 error which should never occur: %d\n", EINVAL);
        std::fflush(stdout);
        return SEM_FAILED;
    }
    const std::string file = SemaphoreFile(name);
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat found {};
        const int planted = SemaphoreFileCheck(file, &found);
        if (planted != 0) {
            int placed = 0;
            sem_t* own = PutOwnSemaphore(file, found, initial, &placed);
            if (own != SEM_FAILED) {
                ReportRefusal(file, (std::string(SemaphoreFileCause(planted)) + ": replaced").c_str());
                RefusalDrop(file);
                return own;
            }
            if (placed == EEXIST || placed == ENOENT) continue;
            Refuse(file, std::string(SemaphoreFileCause(planted)) + ", and this user cannot remove it (" +
                             std::strerror(placed) + ")");
            errno = planted;
            return SEM_FAILED;
        }
        sem_t* sem = ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, initial);
        if (sem == SEM_FAILED && errno == EEXIST) sem = ::sem_open(name.c_str(), 0);
        if (sem == SEM_FAILED) {
            std::printf("KelCfgOpenSemaphore 8 error which should never occur: %d\n", errno);
            std::fflush(stdout);
            return sem;
        }
        // Made between the look and the open by someone else: looked at again.
        if (SemaphoreFileCheck(file) == 0) {
            RefusalDrop(file);
            return sem;
        }
        ::sem_close(sem);
    }
    Refuse(file, "replaced by another user's object again and again");
    errno = EPERM;
    return SEM_FAILED;
}

// Whether the open file is still the one the path names.
bool SameFile(int fd, const std::string& path) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

std::atomic<void (*)()> g_readersOpenedHook{nullptr};

void Drain(sem_t* sem);

// Opens the two semaphores as one of their users. Every process that uses
// them holds a shared lock on the reader count's own file for as long as it
// lives, and the last one removes both names only while it holds that lock
// alone (ProtocolEnd), so no process ever counts or waits on a semaphore
// whose name is gone while others make new ones. The lock is taken before the
// names are trusted: a name removed meanwhile is made anew and tried again.
// A process that finds itself the only user sets the counts back to 0 (what
// a crashed process left). False when the semaphores cannot be had.
bool OpenSemaphores(ProtocolState& s) {
    const std::string readersName = SemaphoreNameReaders();
    const std::string readersFile = SemaphoreFile(readersName);
    for (int attempt = 0; attempt < 100; ++attempt) {
        sem_t* readers = OpenSemaphore(readersName, 0);
        if (readers == SEM_FAILED) return false;
        if (void (*hook)() = g_readersOpenedHook.load()) hook();
        LockCell users;
        users.fd = ::open(readersFile.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        // Only this user's own file is waited on (another user's could be held for good).
        struct stat held {};
        bool ours = users.fd >= 0 && ::fstat(users.fd, &held) == 0 && held.st_uid == ::geteuid() &&
                    WaitByte(users.fd, F_RDLCK) == 0 && SameFile(users.fd, readersFile);
        if (ours) {
            // The name is held now: what it names is what this process opened.
            sem_t* probe = ::sem_open(readersName.c_str(), 0);
            ours = probe == readers;
            if (probe != SEM_FAILED) ::sem_close(probe);
        }
        if (!ours) {
            if (users.fd >= 0) CloseCell(users);
            ::sem_close(readers);
            continue;
        }
        sem_t* wakeup = OpenSemaphore(SemaphoreNameWakeup(), 0);
        if (wakeup == SEM_FAILED) {
            CloseCell(users);
            ::sem_close(readers);
            return false;
        }
        if (TryByte(users.fd, F_WRLCK) == 0) {
            Drain(readers);
            Drain(wakeup);
            TryByte(users.fd, F_RDLCK);  // back to a shared hold (the change is atomic)
        }
        s.readers = readers;
        s.wakeup = wakeup;
        s.users = users;
        s.usersPid = CurrentPid();
        return true;
    }
    return false;
}

// A forked child uses the semaphores it inherited and says so with a lock of
// its own on the same file (the inherited descriptor is its parent's: through
// it the parent could not see the child).
bool TakeOverSemaphores(ProtocolState& s) {
    const int own = ::open(("/proc/self/fd/" + std::to_string(s.users.fd)).c_str(), O_RDWR | O_CLOEXEC);
    ::close(s.users.fd);
    s.users.fd = own;
    if (own < 0 || WaitByte(own, F_RDLCK) != 0) return false;
    s.usersPid = CurrentPid();
    return true;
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
        const int folder = FolderFd();
        const int listFd = folder < 0 ? -1 : ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
        DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
        if (dir == nullptr) {
            if (listFd >= 0) ::close(listFd);
            return 0;
        }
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
            if (::unlinkat(folder, std::string(name).c_str(), 0) == 0) {
                again = true;
                break;
            }
        }
        ::closedir(dir);
    }
    return alive;
}

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the change counter is shared between processes");

// Maps the change counter of the lock folder in force (opened as a lock file
// is: no link, only a regular file), made 8 bytes long when shorter. Null
// when it cannot be had.
std::atomic<std::uint64_t>* MapGeneration() {
    const int fd = OpenLockFile("KELCFG_GENERATION");
    if (fd < 0) return nullptr;
    struct stat st {};
    void* mapped = MAP_FAILED;
    if (::fstat(fd, &st) == 0 &&
        (st.st_size >= static_cast<off_t>(sizeof(std::uint64_t)) ||
         ::ftruncate(fd, sizeof(std::uint64_t)) == 0)) {
        mapped = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    ::close(fd);
    return mapped == MAP_FAILED ? nullptr : static_cast<std::atomic<std::uint64_t>*>(mapped);
}

// Under the registration mutex: the counter of the folder in force.
void GenerationOpen(ProtocolState& s) {
    if (s.generation.load() == nullptr) s.generation.store(MapGeneration());
}

// A change begins: every content read before it is out of date.
void GenerationBump(ProtocolState& s) {
    if (std::atomic<std::uint64_t>* word = s.generation.load()) word->fetch_add(1);
}

// The store files' temporary files that ended processes left in the lock
// folder (which holds the common store): "kelcfg.ini" and "kelcfg.bak" being
// written when their writer was killed.
void SweepLeftovers() {
    const int folder = FolderFd();
    if (folder >= 0) kov::RemoveLeftoversBeneath(folder, {".ini", ".bak"});
}

}  // namespace kelcfg_lock_detail

bool LockFolderEnsure(const std::string& folder) {
    const int fd = kov::OpenFolderAt(folder.substr(0, folder.size() > 1 ? folder.size() - 1 : 1), true);
    if (fd < 0) {
        kelcfg_lock_detail::ReportRefusal(folder, kov::BeneathCause(-fd));
        return false;
    }
    ::close(fd);
    return true;
}

Tuning& TuningGet() { return kelcfg_lock_detail::g_tuning; }

void LockFolderSet(const std::string& folder) {
    kelcfg_lock_detail::ProtocolState& s = kelcfg_lock_detail::State();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.folder != folder) {
        s.folder = folder;
        s.registeredPid = 0;  // register again in the new folder
        s.generation = nullptr;
        // The former folder's descriptor stays open: a thread may still be
        // opening a lock file through it (as after a removal, see FolderFd).
        s.folderFd.store(-1);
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
    if (s.ended) return KELCFG_ERR_FAILED;
    if (s.processLock.fd >= 0 && s.registeredPid != pid) {
        // Inherited over fork: the lock belongs to the parent's opening; drop our reference only.
        kelcfg_lock_detail::CloseCell(s.processLock);
    }
    LockCell init;
    if (d::Take("INITLOCK", init, 0, F_WRLCK) != KEL_OK) return KELCFG_ERR_FAILED;
    d::SweepProcessLocks();
    d::SweepLeftovers();
    bool semaphores = s.users.fd >= 0 && s.usersPid == pid;
    if (!semaphores) semaphores = s.users.fd >= 0 ? d::TakeOverSemaphores(s) : d::OpenSemaphores(s);
    KelErr result = semaphores ? KEL_OK : KELCFG_ERR_FAILED;
    if (result == KEL_OK && s.processLock.fd < 0) {
        const std::string name = "PROCLOCK_" + std::to_string(pid);
        if (d::Take(name, s.processLock, 1, F_WRLCK) != KEL_OK) result = KELCFG_ERR_FAILED;
    }
    LockRelease(init);
    if (result == KEL_OK) d::GenerationOpen(s);
    if (result == KEL_OK) {
        s.registeredPid = pid;
        if (!s.endRegistered) {
            s.endRegistered = true;
            std::atexit(ProtocolEnd);
        }
    }
    return result;
}

void ProtocolEnd() {
    namespace d = kelcfg_lock_detail;
    d::ProtocolState& s = d::State();
    // A thread still registering holds the mutex: the end does not wait for
    // it and leaves the names, as a crash would.
    std::unique_lock<std::mutex> guard(s.mutex, std::try_to_lock);
    if (!guard.owns_lock() || s.ended || s.users.fd < 0 || s.usersPid != d::CurrentPid()) return;
    s.ended = true;
    s.registeredPid = 0;
    if (s.processLock.fd >= 0) {
        const std::string own = d::kProcLockStart + std::to_string(d::CurrentPid());
        LockRelease(s.processLock);
        const int folder = d::FolderFd();
        if (folder >= 0) ::unlinkat(folder, own.c_str(), 0);
    }
    // Alone on the reader count's file, and it is still the named one: the
    // last user; the wake-up goes first, so that a process that comes now
    // makes both anew.
    const std::string readersName = SemaphoreNameReaders();
    if (d::TryByte(s.users.fd, F_WRLCK) == 0 && d::SameFile(s.users.fd, d::SemaphoreFile(readersName))) {
        ::sem_unlink(SemaphoreNameWakeup().c_str());
        ::sem_unlink(readersName.c_str());
    }
    LockRelease(s.users);
}

int ReaderCountGet() { return kelcfg_lock_detail::Value(kelcfg_lock_detail::State().readers); }

bool GenerationGet(std::uint64_t& generation) {
    const std::atomic<std::uint64_t>* word = kelcfg_lock_detail::State().generation.load();
    if (word == nullptr) return false;
    generation = word->load();
    return true;
}

std::uint64_t LockFileOpenCount() { return kelcfg_lock_detail::g_lockFileOpens.load(); }

std::string StoreRefusal() {
    std::lock_guard<std::mutex> guard(kelcfg_lock_detail::g_refusalMutex);
    return *kelcfg_lock_detail::g_refusal;
}

void ReadersOpenedHookSet(void (*hook)()) { kelcfg_lock_detail::g_readersOpenedHook.store(hook); }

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
        d::GenerationBump(s);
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
    d::GenerationBump(s);
    return KEL_OK;
}

void WriterEnd(WriterTicket& ticket) { LockRelease(ticket.start); }

}  // namespace kelcfg
