// Named kernel objects over POSIX shared memory (see ipc.h).
#include "platform/ipc/ipc.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/clock/clock.h"
#include "platform/folders/beneath.h"

namespace kov::ipc {

namespace ipc_detail {

// Kept per thread and written only by Fail, so a later success does not clear it; the value means
// something only right after a call that failed.
thread_local int lastErrno = 0;

constexpr std::uint32_t kMagic = 0x4350494Bu;  // "KIPC"
// ObjectFault accepts only an equal version, so a change to the layout of Header needs a new
// number here to keep processes with different layouts apart.
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kKindShm = 1;
constexpr std::uint32_t kKindMutex = 2;
constexpr std::uint32_t kKindEvent = 3;
// MapData also passes this as the mmap offset, which must be a multiple of the page size. A mutex
// or an event is a file of exactly these bytes.
constexpr std::size_t kHeaderBytes = 4096;  // one page: the data of a segment starts page-aligned
// The bound is tested before kHeaderBytes is added to a body size, so the sum cannot wrap.
constexpr std::size_t kMaxBody = std::size_t(1) << 34;  // 16 GiB: anything larger is not ours
constexpr const char* kShmDir = "/dev/shm";
// How often a name is looked at again when the objects under it change
// while a Create or a lock file's open puts its own in place.
constexpr int kPlaceTries = 3;
// Temporary names tried for one new object or lock file.
constexpr int kTempTries = 8;

// Lies at offset 0 of each object's file and is mapped by every process that has it open. It holds
// no pointers of ours, since each process maps it at its own address. The guard is apart from the
// mutex so that opening and closing handles need not wait for whoever holds the named lock.
struct Header {
    std::uint32_t magic;      // kMagic once the creator finished
    std::uint32_t version;
    std::uint32_t kind;
    // Goes from 0 to 1 and is not set back; a Create under the same name then makes a new object
    // instead of reviving this one.
    std::uint32_t closing;    // 1 once the last user unlinked the name
    std::uint64_t bodySize;   // shared memory: the caller's bytes
    std::int64_t users;       // open handles in all processes
    pthread_mutex_t guard;    // guards users and closing
    pthread_mutex_t mutex;    // the lock of a mutex or event
    pthread_cond_t cond;      // event only
    // 0 or 1, changed only with mutex held; it is a flag and not a count, so several Sets before a
    // Wait release one Wait.
    std::uint32_t signalled;  // event only
};
static_assert(sizeof(Header) <= kHeaderBytes);

// Guards gPrefix, gGroup and gGroupSet. CreateMode holds it while calling EnvironmentGroup, so
// that function must not take it.
std::mutex gConfigMutex;
std::string gPrefix;  // empty: environment or default
gid_t gGroup = gid_t(-1);
bool gGroupSet = false;

// Returns its argument so that a caller can record errno and go on deciding by it before another
// call changes it.
int Fail(int e) {
    lastErrno = e;
    return e;
}

// A dot is refused because it separates prefix, kind and name in the file names, and a slash
// because the name must stay one path component. "kov-1" passes, "a.b" does not.
bool PrefixValid(std::string_view p) {
    if (p.empty() || p.size() > 64) return false;
    for (char c : p) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

// The group of KOV_IPC_GROUP (a number or a group name), or -1.
gid_t EnvironmentGroup() {
    const char* env = std::getenv("KOV_IPC_GROUP");
    if (!env || !*env) return gid_t(-1);
    char* end = nullptr;
    const unsigned long n = std::strtoul(env, &end, 10);
    // Text that is a number to its end is taken as the id without looking the group up. For "1000"
    // end reaches the final zero byte; for "staff" it stays at the first letter and the name
    // lookup follows.
    if (end && *end == '\0') return gid_t(n);
    group grp;
    group* found = nullptr;
    char buf[4096];
    // getgrnam_r also returns 0 when there is no such group and then leaves found null, so both
    // must be tested.
    if (getgrnam_r(env, &grp, buf, sizeof buf, &found) == 0 && found) return found->gr_gid;
    return gid_t(-1);
}

// Mode and group are chosen together under one lock: 0660 goes with a real group, 0600 with -1.
// MakeObject and MakeLockFile rely on this pairing when they change the group only for 0660.
mode_t CreateMode(gid_t* group) {
    std::lock_guard<std::mutex> lock(gConfigMutex);
    *group = gGroupSet ? gGroup : EnvironmentGroup();
    return *group != gid_t(-1) ? 0660 : 0600;
}

// Takes over a lock whose holder died. Without pthread_mutex_consistent the next unlock would make
// the mutex unusable for good. The caller is not told about the death; the named mutex goes
// through MapLock instead, which reports it.
int LockRobust(pthread_mutex_t* m) {
    int rc = pthread_mutex_lock(m);
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(m);
        rc = 0;
    }
    return rc;
}

// The mutex lies in shared memory, so it must be process-shared, and robust so that the death of a
// holder shows up as EOWNERDEAD instead of blocking the others forever. A recursive one can be
// locked again by its holder and needs as many unlocks.
bool InitMutex(pthread_mutex_t* m, bool recursive) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_settype(&attr, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL) == 0 &&
              pthread_mutex_init(m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

// The condition counts time on CLOCK_MONOTONIC because MonotonicIn builds its deadlines on that
// clock; with the default clock those deadlines would mean another time altogether.
bool InitCond(pthread_cond_t* c) {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return false;
    bool ok = pthread_condattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(c, &attr) == 0;
    pthread_condattr_destroy(&attr);
    return ok;
}

timespec MonotonicIn(std::int64_t ns) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Adding in whole nanoseconds and splitting afterwards keeps tv_nsec below one second: 5 s
    // 900000000 ns plus 200000000 ns is 6100000000, which becomes 6 s 100000000 ns.
    std::int64_t total = std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec + ns;
    ts.tv_sec = time_t(total / 1'000'000'000);
    ts.tv_nsec = long(total % 1'000'000'000);
    return ts;
}

// Removes the name only while it still names the object behind fd (so a
// newer object of the same name is never removed by an older one's close).
void UnlinkIfSame(const std::string& posixName, int fd) {
    struct stat mine;
    struct stat named;
    const std::string path = std::string(kShmDir) + posixName;
    if (fstat(fd, &mine) != 0 || lstat(path.c_str(), &named) != 0) return;
    // Inode numbers are unique only within one file system, so the device is compared too. lstat
    // above keeps a symbolic link under the name from passing for its target.
    if (mine.st_ino == named.st_ino && mine.st_dev == named.st_dev) shm_unlink(posixName.c_str());
}

// Turns "/kov.G.X" into "/dev/shm/kov.G.X": the shm_ calls take the short form, while lstat, open
// and linkat need the full path.
std::string ObjectFile(const std::string& posixName) { return std::string(kShmDir) + posixName; }

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// ---- what lies under a name, and putting one's own in its place ----

std::mutex gReportMutex;
std::string* const gLastRefusal = new std::string();  // lives until the process ends

// Takes gReportMutex itself, so it must be called without that mutex held.
void Report(const std::string& line) {
    std::lock_guard<std::mutex> lock(gReportMutex);
    std::printf("IPC: %s\n", line.c_str());
    // Flushed at once, since stdout to a pipe or file is buffered and the line could be lost if
    // the process ended abruptly.
    std::fflush(stdout);
}

void ReportReplaced(const std::string& shown, IpcFault fault) {
    Report(shown + " refused: " + IpcFaultText(fault) + ": replaced");
}

// What lies under the name could not be put aside (error): the name is
// refused, said and kept as the last refusal.
void Refuse(const std::string& shown, IpcFault fault, int error) {
    const std::string text = shown + " refused: " + IpcFaultText(fault) + ", and this user cannot remove it (" +
                             std::strerror(error) + ")";
    {
        // This block ends before Report is called, which locks the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(gReportMutex);
        *gLastRefusal = text;
    }
    Report(text);
    // The caller sees EPERM whatever the error was; the real one stands only in the text.
    Fail(EPERM);
}

// Why the object of that kind open at fd (st its stat) is not one of this
// user's sound objects; ending: a sound object whose last user is removing it.
IpcFault ObjectFault(int fd, const struct stat& st, std::uint32_t kind, bool* ending) {
    *ending = false;
    // Ownership and mode come first, so nothing is read from an object that fails on them.
    if (IpcFault f = IpcAccessFault(st); f != IpcFault::None) return f;
    if (!S_ISREG(st.st_mode)) return IpcFault::WrongContents;
    // Compared before the read, so that a complete Header can be expected from pread.
    if (std::size_t(st.st_size) < kHeaderBytes) return IpcFault::WrongSize;
    // A copy taken without the guard, through a descriptor that may be read-only. Its closing and
    // users can be out of date a moment later, which is why OpenObject tests them again under the
    // guard.
    Header h;
    if (pread(fd, &h, sizeof h, 0) != ssize_t(sizeof h)) return IpcFault::WrongContents;
    if (h.magic != kMagic || h.version != kVersion || h.kind != kind) return IpcFault::WrongContents;
    const std::uint64_t body = kind == kKindShm ? h.bodySize : 0;
    // The file must be exactly header plus body: shared memory of 100 bytes is a file of 4196, a
    // mutex or event one of 4096 with bodySize 0.
    if (h.bodySize > kMaxBody || (kind != kKindShm && h.bodySize != 0) ||
        std::uint64_t(st.st_size) != kHeaderBytes + body)
        return IpcFault::WrongSize;
    *ending = h.closing != 0 || h.users <= 0;
    return IpcFault::None;
}

// CreateObject reads this in order: gone first, then fault, then ending. The fault of a name that
// is gone carries no meaning.
struct Found {
    bool gone = false;  // nothing lies under the name now
    IpcFault fault = IpcFault::None;
    bool ending = false;
    // The identity of what was looked at; IpcPutInPlace displaces only this very file.
    struct stat st {};
};

// Looks at what lies under an object's name (its file in /dev/shm).
Found LookAt(const std::string& file, std::uint32_t kind) {
    Found found;
    // Every failure of lstat counts as gone; CreateObject then simply tries again, within
    // kPlaceTries.
    if (lstat(file.c_str(), &found.st) != 0) {
        found.gone = true;
        return found;
    }
    found.fault = IpcAccessFault(found.st);
    if (found.fault != IpcFault::None) return found;
    // O_NOFOLLOW refuses a link that took the place since lstat, and O_NONBLOCK keeps a FIFO from
    // holding up the open.
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // The name can vanish between lstat and open; that is an empty place and not a bad object.
        found.gone = errno == ENOENT;
        found.fault = IpcFault::WrongContents;
        return found;
    }
    struct stat st;
    // The opened file must be the one lstat saw, otherwise the verdict would concern one file and
    // found.st another.
    found.fault = fstat(fd, &st) == 0 && SameFile(st, found.st) ? ObjectFault(fd, st, kind, &found.ending)
                                                                 : IpcFault::WrongContents;
    close(fd);
    return found;
}

// A plain handle without a destructor: whoever has it must end it with CloseOpened or Discard, or
// pass it on with Adopt. A copy shares the descriptor and the mapping, so only one of the copies
// may be closed.
struct Opened {
    int fd = -1;
    Header* header = nullptr;
    // Size of the whole file with its header; SharedMemory::Open takes the header off to get the
    // caller's size.
    std::size_t fileSize = 0;
    std::string name;
};

// counted tells whether this handle is to be taken out of users. Handles that never got into the
// count, or whose object is thrown away, pass false and leave count and name alone.
void CloseOpened(Opened* o, bool counted) {
    if (o->header) {
        if (counted) {
            bool last = false;
            if (LockRobust(&o->header->guard) == 0) {
                // With users at 2 the count falls to 1 and the object stays; from 1 it falls to 0
                // and this handle is the last. The test of closing lets only one handle take the
                // part of removing the name.
                last = --o->header->users <= 0 && o->header->closing == 0;
                // Set while the guard is held, so a process that opened the file but has not
                // counted itself yet finds it closing and gives up.
                if (last) o->header->closing = 1;
                pthread_mutex_unlock(&o->header->guard);
            }
            // Must come before the descriptor is closed, because UnlinkIfSame identifies the
            // object through it.
            if (last) UnlinkIfSame(o->name, o->fd);
        }
        munmap(o->header, kHeaderBytes);
        o->header = nullptr;
    }
    if (o->fd >= 0) close(o->fd);
    o->fd = -1;
}

// An object made but not placed: its temporary name goes with it.
void Discard(Opened* o) {
    shm_unlink(o->name.c_str());
    CloseOpened(o, false);
}

// The name of an object being made: "/<prefix>.T.<pid>.<n>" (the kind letter
// T is never one of a name of the system's).
std::string TempPosixName() {
    // Atomic, so threads making objects at once get different names. With prefix "kov" and pid
    // 4321 the first is "/kov.T.4321.0" and the second "/kov.T.4321.1".
    static std::atomic<unsigned> count{0};
    std::string name(1, '/');
    name.append(IpcPrefixGet()).append(".T.").append(std::to_string(getpid()));
    return name.append(1, '.').append(std::to_string(count.fetch_add(1)));
}

// Makes a complete object under a temporary name: our mode, header
// initialised and counted once.
IpcResult MakeObject(std::uint32_t kind, std::size_t bodySize, Opened* out) {
    gid_t group;
    const mode_t mode = CreateMode(&group);
    int fd = -1;
    // A name taken (left by an ended process of the same pid) gives way to the next one.
    for (int tries = 0; fd < 0 && tries < kTempTries; ++tries) {
        out->name = TempPosixName();
        fd = shm_open(out->name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        // Only a taken name is worth another try; any other error would meet the next name as
        // well.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int e = Fail(errno);
        return e == EACCES ? IpcResult::Denied : IpcResult::Error;
    }
    out->fd = fd;
    // The error is passed in by value because the calls inside Discard may overwrite errno before
    // Fail records it.
    auto undo = [&](int e) {
        Discard(out);
        Fail(e);
        return IpcResult::Error;
    };
    // The mode given to shm_open is cut by the umask, 0660 under 022 becoming 0640, so the exact
    // mode is set afterwards.
    if (fchmod(fd, mode) != 0) return undo(errno);
    // An owner of -1 leaves the owner as it is; only the group changes.
    if (mode == 0660 && fchown(fd, uid_t(-1), group) != 0) return undo(errno);
    out->fileSize = kHeaderBytes + (kind == kKindShm ? bodySize : 0);
    // Growing the file fills it with zeros, so magic reads as 0 until the last step below.
    if (ftruncate(fd, off_t(out->fileSize)) != 0) return undo(errno);
    // Only the header is mapped here; the body of shared memory is mapped by MapData once an
    // object owns the handle.
    void* p = mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return undo(errno);
    out->header = static_cast<Header*>(p);
    Header* h = out->header;
    h->version = kVersion;
    h->kind = kind;
    h->closing = 0;
    h->bodySize = kind == kKindShm ? bodySize : 0;
    // The creator's own handle; the matching decrement comes from CloseOpened with counted true.
    h->users = 1;
    if (!InitMutex(&h->guard, false)) return undo(EINVAL);
    // Only a named mutex is recursive. The mutex of an event is held just around its flag and its
    // wait.
    if (kind != kKindShm && !InitMutex(&h->mutex, kind == kKindMutex)) return undo(EINVAL);
    if (kind == kKindEvent && !InitCond(&h->cond)) return undo(EINVAL);
    h->signalled = 0;
    // Written last and with release order, so whoever sees the magic also sees the fields and
    // locks set before it.
    std::atomic_ref<std::uint32_t>(h->magic).store(kMagic, std::memory_order_release);
    return IpcResult::Ok;
}

// Creates the object: made complete, then linked under its name (Exists
// when a sound object of ours lies there); what else lies there is replaced
// or, where it cannot be removed, refused (Denied).
IpcResult CreateObject(std::string_view windowsName, std::uint32_t kind, std::size_t bodySize, Opened* out) {
    out->name = IpcPosixName(windowsName);
    // An empty name here means that IpcPosixName rejected the caller's name as empty or too long.
    if (out->name.empty() || bodySize > kMaxBody) {
        Fail(EINVAL);
        return IpcResult::Invalid;
    }
    const std::string file = ObjectFile(out->name);
    IpcFault last = IpcFault::None;
    for (int attempt = 0; attempt < kPlaceTries; ++attempt) {
        Opened made;
        const IpcResult r = MakeObject(kind, bodySize, &made);
        if (r != IpcResult::Ok) return r;
        const std::string temp = ObjectFile(made.name);
        // linkat fails with EEXIST rather than replace anything, so of several creators only one
        // gets the name, and the object appears under it already complete.
        int placed = linkat(AT_FDCWD, temp.c_str(), AT_FDCWD, file.c_str(), 0) == 0 ? 0 : errno;
        Found found;
        if (placed == EEXIST) {
            found = LookAt(file, kind);
            if (found.gone) {
                Discard(&made);
                continue;
            }
            // A live sound object is left alone and not opened; the caller gets Exists and has to
            // call Open for it.
            if (found.fault == IpcFault::None && !found.ending) {
                Discard(&made);
                Fail(EEXIST);
                return IpcResult::Exists;
            }
            // Remembered for the refusal after the loop, when every attempt has been overtaken.
            last = found.fault;
            // Reached for a faulty object and for a sound one in its ending. In the second case
            // the last user's UnlinkIfSame later finds a different inode under the name and leaves
            // the new object there.
            placed = IpcPutInPlace(AT_FDCWD, temp.c_str(), file.c_str(), found.st);
            if (placed == 0 && found.fault != IpcFault::None) ReportReplaced(file, found.fault);
        } else if (placed == 0) {
            // The object now has two names; dropping the temporary one leaves it under its own.
            // IpcPutInPlace does the same for the other branch.
            shm_unlink(made.name.c_str());
        }
        if (placed == 0) {
            // The handle must carry the final name before it is copied, since CloseOpened unlinks
            // by this name.
            made.name = out->name;
            *out = made;
            return IpcResult::Ok;
        }
        Discard(&made);
        // Both errors mean that the name changed hands in between, so the next attempt looks again
        // with a fresh object.
        if (placed == EEXIST || placed == ENOENT) continue;
        // No fault means nothing foreign was in the way: the link itself failed or an ending
        // object could not be displaced, which is a plain error and no refusal.
        if (found.fault == IpcFault::None) {
            Fail(placed);
            return IpcResult::Error;
        }
        Refuse(file, found.fault, placed);
        return IpcResult::Denied;
    }
    // Other objects came under the name again and again while ours was put there.
    Refuse(file, last == IpcFault::None ? IpcFault::WrongContents : last, EAGAIN);
    return IpcResult::Denied;
}

// Opens an existing object after checking owner, mode, size and header;
// nothing under the name is ever removed here.
IpcResult OpenObject(std::string_view windowsName, std::uint32_t kind, Opened* out) {
    out->name = IpcPosixName(windowsName);
    if (out->name.empty()) {
        Fail(EINVAL);
        return IpcResult::Invalid;
    }
    const int fd = shm_open(out->name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) {
        const int e = Fail(errno);
        return e == ENOENT ? IpcResult::NotFound : e == EACCES ? IpcResult::Denied : IpcResult::Error;
    }
    out->fd = fd;
    struct stat st;
    bool ending = false;
    const IpcFault fault = fstat(fd, &st) == 0 ? ObjectFault(fd, st, kind, &ending) : IpcFault::WrongContents;
    if (fault != IpcFault::None || ending) {
        // Only a wrong owner or too open a mode counts as Denied; a wrong size or layout gives
        // Invalid, and an object in its ending looks to the caller like one that is absent.
        const bool denied = fault == IpcFault::OtherOwner || fault == IpcFault::OpenToOthers;
        Fail(ending ? ENOENT : denied ? EPERM : EINVAL);
        // Not counted: users has not been raised yet, so the count must stay as it is.
        CloseOpened(out, false);
        return ending ? IpcResult::NotFound : denied ? IpcResult::Denied : IpcResult::Invalid;
    }
    void* p = mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        Fail(errno);
        CloseOpened(out, false);
        return IpcResult::Error;
    }
    out->header = static_cast<Header*>(p);
    Header* h = out->header;
    out->fileSize = std::size_t(st.st_size);
    if (LockRobust(&h->guard) != 0) {
        Fail(EINVAL);
        CloseOpened(out, false);
        return IpcResult::Error;
    }
    // The last user may have set closing since ObjectFault read the header. Testing and counting
    // under one hold of the guard means that users is not raised on an object whose name is being
    // removed.
    const bool closing = h->closing != 0 || h->users <= 0;
    if (!closing) ++h->users;
    pthread_mutex_unlock(&h->guard);
    if (closing) {
        Fail(ENOENT);
        CloseOpened(out, false);
        return IpcResult::NotFound;
    }
    return IpcResult::Ok;
}

// Both Acquired and Abandoned mean that the caller holds the lock and must unlock it. Abandoned
// adds that the former holder died, so the data behind the lock may be half changed. Only the
// Error outcome records an errno.
LockResult MapLock(int rc, pthread_mutex_t* m) {
    if (rc == 0) return LockResult::Acquired;
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(m);
        return LockResult::Abandoned;
    }
    if (rc == EBUSY) return LockResult::Busy;
    if (rc == ETIMEDOUT) return LockResult::TimedOut;
    Fail(rc);
    return LockResult::Error;
}

}  // namespace ipc_detail

// Moves handles between Opened and the three object classes, so that counting, unlinking and
// closing are done in one way for all of them.
struct IpcObjectAccess {
    template <class T>
    static void Adopt(T* object, ipc_detail::Opened& o) {
        object->fd_ = o.fd;
        object->header_ = o.header;
        object->posixName_ = o.name;
        // The handle is emptied so that the object alone will close it.
        o.fd = -1;
        o.header = nullptr;
    }
    template <class T>
    static void Release(T* object) {
        // Rebuilds the Opened that Adopt took apart and closes it as a counted handle. An object
        // with fd -1 and no header passes through without effect.
        ipc_detail::Opened o;
        o.fd = object->fd_;
        o.header = static_cast<ipc_detail::Header*>(object->header_);
        o.name = object->posixName_;
        ipc_detail::CloseOpened(&o, true);
        object->fd_ = -1;
        object->header_ = nullptr;
    }
    // Creates (O_EXCL) or opens the named mutex or event of that kind and
    // hands it to *out; *out is empty unless the result is Ok.
    template <class T>
    static IpcResult CreateOrOpen(std::string_view windowsName, std::uint32_t kind, bool create,
                                  std::unique_ptr<T>* out) {
        if (!out) return IpcResult::Invalid;
        // Comes before the create or open, so a handle already in *out is closed first; if it was
        // the last one on the same name, that name is free again.
        out->reset();
        ipc_detail::Opened o;
        const IpcResult r = create ? ipc_detail::CreateObject(windowsName, kind, 0, &o)
                                   : ipc_detail::OpenObject(windowsName, kind, &o);
        if (r != IpcResult::Ok) return r;
        out->reset(new T());
        Adopt(out->get(), o);
        return IpcResult::Ok;
    }
    static IpcResult MapData(SharedMemory* shm, std::size_t size) {
        shm->size_ = size;
        // mmap rejects a length of 0, so empty shared memory is valid but gets no mapping.
        if (size == 0) return IpcResult::Ok;
        // Starts after the header, so the caller's byte 0 is byte 4096 of the file.
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, shm->fd_, off_t(ipc_detail::kHeaderBytes));
        if (p == MAP_FAILED) {
            ipc_detail::Fail(errno);
            return IpcResult::Error;
        }
        shm->data_ = static_cast<std::uint8_t*>(p);
        return IpcResult::Ok;
    }
};

int IpcLastErrno() { return ipc_detail::lastErrno; }

// ---- names ---------------------------------------------------------------------
std::string IpcPrefixGet() {
    {
        std::lock_guard<std::mutex> lock(ipc_detail::gConfigMutex);
        // The copy is made while the lock is held, since IpcPrefixSet may change the string from
        // another thread.
        if (!ipc_detail::gPrefix.empty()) return ipc_detail::gPrefix;
    }
    const char* env = std::getenv("KOV_IPC_PREFIX");
    // The environment is read on each call, and an unfit value is passed over in favour of the
    // default. Names made before and after a change of prefix lie under different files.
    if (env && ipc_detail::PrefixValid(env)) return env;
    return "kov";
}

bool IpcPrefixSet(std::string_view prefix) {
    // An empty prefix is accepted as the way back to the environment or the default; an unfit one
    // leaves the old setting in place.
    if (!prefix.empty() && !ipc_detail::PrefixValid(prefix)) return false;
    std::lock_guard<std::mutex> lock(ipc_detail::gConfigMutex);
    ipc_detail::gPrefix = std::string(prefix);
    return true;
}

// With prefix "kov", "Global\My App" becomes "/kov.G.My%20App", while "My App" without a namespace
// becomes "/kov.S.My%20App". The kind letter keeps equal names of different namespaces apart. An
// empty result marks a name that cannot be used.
std::string IpcPosixName(std::string_view windowsName) {
    char kind = 'S';
    if (windowsName.starts_with("Global\\")) {
        kind = 'G';
        // 7 is the length of the namespace with its backslash; the other branch removes 6 in the
        // same way.
        windowsName.remove_prefix(7);
    } else if (windowsName.starts_with("QUARN\\")) {
        kind = 'Q';
        windowsName.remove_prefix(6);
    }
    if (windowsName.empty()) return {};
    std::string out = "/";
    out.append(IpcPrefixGet()).append(1, '.').append(1, kind).append(1, '.');
    static const char kHex[] = "0123456789ABCDEF";
    // Unsigned, so that bytes above 127 shift to a hex digit index from 0 to 15. The percent sign
    // and the dot are encoded too, as %25 and %2E, so two different names cannot end up as the
    // same file.
    for (unsigned char c : windowsName) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-';
        if (plain) {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    // A file name may have 255 bytes, not counting the leading slash. With "kov" the start
    // "kov.S." takes 6, leaving 249 plain characters or 83 encoded ones of three bytes each.
    if (out.size() - 1 > 255) return {};
    return out;
}

gid_t IpcGroupGet() {
    gid_t group;
    ipc_detail::CreateMode(&group);
    return group;
}

void IpcGroupSet(gid_t group) {
    std::lock_guard<std::mutex> lock(ipc_detail::gConfigMutex);
    ipc_detail::gGroup = group;
    // Setting -1 takes the choice back, and CreateMode asks the environment again.
    ipc_detail::gGroupSet = group != gid_t(-1);
}

namespace ipc_detail {
// Whether the maker of a temporary object "<pid>.<n>" has ended.
bool MakerEnded(std::string_view name) {
    const std::size_t dot = name.find('.');
    // At most ten digits may stand before the dot, which keeps the sum below from overflowing; a
    // missing dot is refused as well.
    if (dot == 0 || dot == std::string_view::npos || dot > 10) return false;
    long pid = 0;
    for (char c : name.substr(0, dot)) {
        if (c < '0' || c > '9') return false;
        pid = pid * 10 + (c - '0');
    }
    // Signal 0 sends nothing and only tests whether the process exists. A living process of
    // another user gives EPERM, so only ESRCH counts as ended.
    return pid > 0 && pid <= INT_MAX && kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// Calls fn(file, rest) for each file "<lead><prefix>.<rest>" of the object
// folder ("sem." is the lead of named semaphores) and counts its true answers.
template <class Fn>
int ForEachUnderPrefix(std::string_view prefix, Fn fn, std::string_view lead = {}) {
    // Without a valid prefix nothing is visited, so an empty one cannot widen a removal to foreign
    // files.
    if (!PrefixValid(prefix)) return 0;
    // The closing dot keeps "kov" from also matching files of a prefix such as "kov2".
    const std::string start = std::string(lead) + std::string(prefix) + ".";
    DIR* dir = opendir(kShmDir);
    if (!dir) return 0;
    int count = 0;
    while (dirent* e = readdir(dir)) {
        std::string_view n(e->d_name);
        if (!n.starts_with(start)) continue;
        // Both views point into the directory entry, which the next readdir may overwrite, so fn
        // must not keep them.
        if (fn(n, n.substr(start.size()))) ++count;
    }
    closedir(dir);
    return count;
}
}  // namespace ipc_detail

// An empty nameStarts matches every name. The starts are compared with the encoded form in the
// file name, so a space has to be given as %20. Neither users nor closing is looked at: processes
// that have an object open keep using it, but its name is gone. The result counts only names
// really removed.
int IpcRemoveAll(std::string_view prefix, std::initializer_list<std::string_view> nameStarts) {
    // Named semaphores under the prefix lie beside the other objects as
    // "sem.<prefix>.<kind>.<name>"; they go the same way.
    int removed = 0;
    for (const bool semaphores : {false, true}) {
        removed += ipc_detail::ForEachUnderPrefix(
            prefix,
            [&](std::string_view file, std::string_view rest) {
                // rest = "<kind>.<name>"
                if (rest.size() < 2 || rest[1] != '.') return false;
                const std::string_view name = rest.substr(2);
                bool match = nameStarts.size() == 0;
                for (std::string_view s : nameStarts) match = match || name.starts_with(s);
                // An object or semaphore being made ("T.<pid>.<n>") whose maker ended goes with any list.
                if (rest[0] == 'T') match = match || ipc_detail::MakerEnded(name);
                if (!match) return false;
                struct stat st;
                const std::string path = std::string(ipc_detail::kShmDir).append("/").append(file);
                // Files of other users are skipped and not counted, even where removing them would
                // be allowed.
                if (lstat(path.c_str(), &st) != 0 || st.st_uid != geteuid()) return false;
                // sem_unlink adds "sem." itself, so those 4 characters are cut: "sem.kov.S.X" is
                // removed as "/kov.S.X".
                if (semaphores) return sem_unlink(std::string("/").append(file.substr(4)).c_str()) == 0;
                return shm_unlink(std::string("/").append(file).c_str()) == 0;
            },
            semaphores ? "sem." : "");
    }
    return removed;
}

// Tells only that something lies under the name. Kind, owner and contents are not examined, so
// Open may still fail after a true answer.
bool IpcExists(std::string_view windowsName) {
    const std::string name = IpcPosixName(windowsName);
    if (name.empty()) return false;
    struct stat st;
    return lstat((std::string(ipc_detail::kShmDir) + name).c_str(), &st) == 0;
}

// Counts objects still being made under temporary names too, but not named semaphores, as no lead
// is passed.
int IpcCount(std::string_view prefix) {
    return ipc_detail::ForEachUnderPrefix(prefix, [](std::string_view, std::string_view) { return true; });
}

// ---- what lies under a name ----------------------------------------------------------
const char* IpcFaultText(IpcFault fault) {
    switch (fault) {
        case IpcFault::None: return "this user's own";
        case IpcFault::OtherOwner: return "another user's object";
        case IpcFault::OpenToOthers: return "open to other users";
        case IpcFault::WrongSize: return "of the wrong size";
        case IpcFault::WrongContents: return "not of this system's layout";
    }
    // Reached only by a value outside the enumerators; without a default label a compiler can
    // point out a new one that lacks a text.
    return "not of this system's layout";
}

IpcFault IpcAccessFault(const struct stat& st) {
    if (st.st_uid != geteuid()) return IpcFault::OtherOwner;
    const gid_t group = IpcGroupGet();
    // Group bits are tolerated only when the file has the configured group. Mode 0660 with that
    // group gives 0660 & 0007 = 0 and passes; with another group 0660 & 0077 = 0060 and the file
    // counts as open to others.
    const mode_t others = group != gid_t(-1) && st.st_gid == group ? 0007 : 0077;
    return (st.st_mode & others) != 0 ? IpcFault::OpenToOthers : IpcFault::None;
}

std::string IpcRefusalLast() {
    std::lock_guard<std::mutex> lock(ipc_detail::gReportMutex);
    return *ipc_detail::gLastRefusal;
}

void IpcRefusalClear() {
    std::lock_guard<std::mutex> lock(ipc_detail::gReportMutex);
    ipc_detail::gLastRefusal->clear();
}

// Returns 0 once temp's file stands under name and the temporary name is gone. On any error temp
// is left for the caller to remove. EEXIST means that something other than found lies there, so
// the caller should look again.
int IpcPutInPlace(int dirFd, const char* temp, const char* name, const struct stat& found) {
    using ipc_detail::SameFile;
    // The exchange is one atomic step, so the name is at no moment empty, and what was displaced
    // can be examined afterwards under temp.
    if (renameat2(dirFd, temp, dirFd, name, RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // A file system without exchanges: removed only while it still lies there.
        struct stat now;
        if (fstatat(dirFd, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        if (!SameFile(now, found)) return EEXIST;
        // unlinkat removes a directory only with AT_REMOVEDIR, and then only an empty one.
        if (unlinkat(dirFd, name, S_ISDIR(now.st_mode) ? AT_REMOVEDIR : 0) != 0) return errno;
        // Does not overwrite: if another process took the name after the removal, this returns
        // EEXIST and the caller tries again.
        if (linkat(dirFd, temp, dirFd, name, 0) != 0) return errno;
        unlinkat(dirFd, temp, 0);
        return 0;
    }
    struct stat out;
    // After the exchange temp names the displaced file; it is deleted only if it is the one the
    // caller had judged.
    if (fstatat(dirFd, temp, &out, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(out, found)) {
        unlinkat(dirFd, temp, S_ISDIR(out.st_mode) ? AT_REMOVEDIR : 0);
        return 0;
    }
    // Someone else's object came under the name since it was looked at: it goes back.
    renameat2(dirFd, temp, dirFd, name, RENAME_EXCHANGE);
    return EEXIST;
}

// ---- shared memory ----------------------------------------------------------------
SharedMemory::~SharedMemory() {
    Unmap();
    IpcObjectAccess::Release(this);
}

void SharedMemory::Unmap() {
    // munmap needs the length used for mapping, so size_ must not change while data_ is set.
    if (data_) munmap(data_, size_);
    data_ = nullptr;
}

IpcResult SharedMemory::Create(std::string_view windowsName, std::size_t size, std::unique_ptr<SharedMemory>* out) {
    if (!out) return IpcResult::Invalid;
    out->reset();
    ipc_detail::Opened o;
    const IpcResult r = ipc_detail::CreateObject(windowsName, ipc_detail::kKindShm, size, &o);
    if (r != IpcResult::Ok) return r;
    // From Adopt on, the destructor ends the handle on every way out, including a failed MapData.
    std::unique_ptr<SharedMemory> shm(new SharedMemory());
    IpcObjectAccess::Adopt(shm.get(), o);
    if (IpcObjectAccess::MapData(shm.get(), size) != IpcResult::Ok) return IpcResult::Error;  // shm's dtor unlinks
    *out = std::move(shm);
    return IpcResult::Ok;
}

IpcResult SharedMemory::Open(std::string_view windowsName, std::unique_ptr<SharedMemory>* out) {
    if (!out) return IpcResult::Invalid;
    out->reset();
    ipc_detail::Opened o;
    const IpcResult r = ipc_detail::OpenObject(windowsName, ipc_detail::kKindShm, &o);
    if (r != IpcResult::Ok) return r;
    // Cannot go below zero: ObjectFault has already required the file to be exactly header plus
    // bodySize.
    const std::size_t size = o.fileSize - ipc_detail::kHeaderBytes;
    std::unique_ptr<SharedMemory> shm(new SharedMemory());
    IpcObjectAccess::Adopt(shm.get(), o);
    if (IpcObjectAccess::MapData(shm.get(), size) != IpcResult::Ok) return IpcResult::Error;
    *out = std::move(shm);
    return IpcResult::Ok;
}

// ---- mutex ---------------------------------------------------------------------------
NamedMutex::~NamedMutex() { IpcObjectAccess::Release(this); }

IpcResult NamedMutex::Create(std::string_view windowsName, std::unique_ptr<NamedMutex>* out) {
    return IpcObjectAccess::CreateOrOpen(windowsName, ipc_detail::kKindMutex, true, out);
}

IpcResult NamedMutex::Open(std::string_view windowsName, std::unique_ptr<NamedMutex>* out) {
    return IpcObjectAccess::CreateOrOpen(windowsName, ipc_detail::kKindMutex, false, out);
}

// Waits without limit. After Abandoned the caller holds the lock just as after Acquired.
LockResult NamedMutex::Lock() {
    auto* h = static_cast<ipc_detail::Header*>(header_);
    return ipc_detail::MapLock(pthread_mutex_lock(&h->mutex), &h->mutex);
}

LockResult NamedMutex::TryLock() {
    auto* h = static_cast<ipc_detail::Header*>(header_);
    return ipc_detail::MapLock(pthread_mutex_trylock(&h->mutex), &h->mutex);
}

LockResult NamedMutex::LockFor(std::int64_t timeoutMs) {
    // A negative timeout means no limit. With 0 a free lock is still taken, because the timed lock
    // gives up only when it would have to wait.
    if (timeoutMs < 0) return Lock();
    auto* h = static_cast<ipc_detail::Header*>(header_);
    Clock& clock = ClockGet();
    // 1500 ms become 1500000000 ns, the unit of both MonotonicIn and the Clock.
    const std::int64_t timeoutNs = timeoutMs * 1'000'000;
    if (clock.IsSystem()) {
        const timespec ts = ipc_detail::MonotonicIn(timeoutNs);
        return ipc_detail::MapLock(pthread_mutex_clocklock(&h->mutex, CLOCK_MONOTONIC, &ts), &h->mutex);
    }
    // Test clock: short real slices; when a slice passes without the lock,
    // the clock jumps to the deadline and one last try decides.
    const std::int64_t deadline = clock.MonotonicNs() + timeoutNs;
    for (;;) {
        // 2 ms of real time, which gives other threads and processes a chance to release the lock
        // while the test clock stands still.
        const timespec ts = ipc_detail::MonotonicIn(2'000'000);
        LockResult r = ipc_detail::MapLock(pthread_mutex_clocklock(&h->mutex, CLOCK_MONOTONIC, &ts), &h->mutex);
        if (r != LockResult::TimedOut) return r;
        const std::int64_t left = deadline - clock.MonotonicNs();
        if (left <= 0) {
            r = TryLock();
            // Busy at this point means that the time ran out, which is the answer a caller of
            // LockFor expects.
            return r == LockResult::Busy ? LockResult::TimedOut : r;
        }
        // The loop then allows one more real slice before the deadline is found to be reached.
        clock.SleepNs(left);
    }
}

// Each successful lock needs its own Unlock, as the mutex is recursive. A thread that does not
// hold it gets false, with EPERM as the last errno.
bool NamedMutex::Unlock() {
    auto* h = static_cast<ipc_detail::Header*>(header_);
    const int rc = pthread_mutex_unlock(&h->mutex);
    if (rc != 0) ipc_detail::Fail(rc);
    return rc == 0;
}

// ---- event -------------------------------------------------------------------------------
NamedEvent::~NamedEvent() { IpcObjectAccess::Release(this); }

IpcResult NamedEvent::Create(std::string_view windowsName, std::unique_ptr<NamedEvent>* out) {
    return IpcObjectAccess::CreateOrOpen(windowsName, ipc_detail::kKindEvent, true, out);
}

IpcResult NamedEvent::Open(std::string_view windowsName, std::unique_ptr<NamedEvent>* out) {
    return IpcObjectAccess::CreateOrOpen(windowsName, ipc_detail::kKindEvent, false, out);
}

bool NamedEvent::Set() {
    auto* h = static_cast<ipc_detail::Header*>(header_);
    if (ipc_detail::LockRobust(&h->mutex) != 0) return false;
    // Set under the mutex, so a waiter cannot test the flag, miss the signal and then go to sleep.
    // With nobody waiting the flag stays for the next Wait.
    h->signalled = 1;
    pthread_cond_signal(&h->cond);
    pthread_mutex_unlock(&h->mutex);
    return true;
}

bool NamedEvent::Reset() {
    auto* h = static_cast<ipc_detail::Header*>(header_);
    if (ipc_detail::LockRobust(&h->mutex) != 0) return false;
    h->signalled = 0;
    pthread_mutex_unlock(&h->mutex);
    return true;
}

// Waits for the flag and takes it back on success, so each signal lets one waiter through. A
// negative timeout waits without limit. The mutex is released while the thread sleeps in the
// condition and held again whenever the flag is read.
IpcResult NamedEvent::Wait(std::int64_t timeoutMs) {
    auto* h = static_cast<ipc_detail::Header*>(header_);
    if (ipc_detail::LockRobust(&h->mutex) != 0) return IpcResult::Error;
    Clock& clock = ClockGet();
    const bool system = clock.IsSystem();
    const std::int64_t deadline = clock.MonotonicNs() + (timeoutMs < 0 ? 0 : timeoutMs * 1'000'000);
    IpcResult result = IpcResult::Ok;
    // The flag is tested before the deadline, so a timeout of 0 on a signalled event returns Ok.
    // The loop also absorbs wakeups that came without a signal.
    while (h->signalled == 0) {
        int rc;
        if (timeoutMs < 0) {
            rc = pthread_cond_wait(&h->cond, &h->mutex);
        } else if (system) {
            // Worked out anew on each round, so an early wakeup does not lengthen the total wait.
            const std::int64_t left = deadline - clock.MonotonicNs();
            if (left <= 0) {
                result = IpcResult::TimedOut;
                break;
            }
            const timespec ts = ipc_detail::MonotonicIn(left);
            rc = pthread_cond_timedwait(&h->cond, &h->mutex, &ts);
        } else {
            // Test clock: a short real slice, then the clock jumps to the deadline.
            if (clock.MonotonicNs() >= deadline) {
                result = IpcResult::TimedOut;
                break;
            }
            const timespec ts = ipc_detail::MonotonicIn(2'000'000);
            rc = pthread_cond_timedwait(&h->cond, &h->mutex, &ts);
            // The flag may have been set just as the slice ran out; the clock then must not jump,
            // and the loop ends with Ok.
            if (rc == ETIMEDOUT && h->signalled == 0) {
                const std::int64_t left = deadline - clock.MonotonicNs();
                if (left > 0) clock.SleepNs(left);
                rc = 0;
            }
        }
        // The condition locks the mutex again before it returns and may find that its last holder
        // died. The lock is held all the same and is made consistent before it is unlocked below.
        if (rc == EOWNERDEAD) {
            pthread_mutex_consistent(&h->mutex);
        } else if (rc != 0 && rc != ETIMEDOUT) {
            ipc_detail::Fail(rc);
            result = IpcResult::Error;
            break;
        }
    }
    // Still under the mutex, so no second waiter can see the same signal.
    if (result == IpcResult::Ok) h->signalled = 0;
    pthread_mutex_unlock(&h->mutex);
    return result;
}

// ---- lock files ---------------------------------------------------------------------------
namespace ipc_detail {

// Makes a lock file of ours (the objects' mode and group) beside name in
// the folder, as ".<name>.<pid>.<n>.tmp"; 0 and its name, or the errno.
int MakeLockFile(int folderFd, const std::string& name, std::string* temp) {
    static std::atomic<unsigned> count{0};
    gid_t group;
    const mode_t mode = CreateMode(&group);
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < kTempTries; ++tries) {
        temp->assign(1, '.');
        temp->append(name).append(1, '.').append(std::to_string(getpid())).append(1, '.');
        // For the name "run.lock" and pid 4321 the first temporary name is ".run.lock.4321.0.tmp";
        // the counter keeps threads of one process apart.
        temp->append(std::to_string(count.fetch_add(1))).append(".tmp");
        fd = openat(folderFd, temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return errno;
    const bool ok = fchmod(fd, mode) == 0 && (mode != 0660 || fchown(fd, uid_t(-1), group) == 0);
    // Saved before close, which may change errno.
    const int e = errno;
    close(fd);
    if (ok) return 0;
    unlinkat(folderFd, temp->c_str(), 0);
    return e;
}

}  // namespace ipc_detail

// Returns a descriptor for the caller to close, or -1 with the last errno set. Each attempt opens
// and checks what lies there; when a file had to be made or replaced, the next attempt opens it,
// so the descriptor returned has passed the checks as well. shown is used only in messages.
int IpcLockFileOpenAt(int folderFd, const std::string& name, const std::string& shown) {
    namespace d = ipc_detail;
    // A slash would lead out of the folder, so name must be a single component.
    if (folderFd < 0 || name.empty() || name.find('/') != std::string::npos) {
        d::Fail(EINVAL);
        return -1;
    }
    IpcFault last = IpcFault::None;
    for (int attempt = 0; attempt < d::kPlaceTries; ++attempt) {
        // O_NONBLOCK: a FIFO under the name never blocks the open.
        int fd = openat(folderFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        struct stat st;
        if (fd < 0) {
            const int e = errno;
            if (e == ENOENT) {
                // Made complete beside its name, so no process meets a file of another mode.
                std::string temp;
                const int made = d::MakeLockFile(folderFd, name, &temp);
                if (made != 0) {
                    d::Fail(made);
                    return -1;
                }
                // EEXIST means that another process was quicker; its file is then opened and
                // checked on the next attempt.
                const int linked = linkat(folderFd, temp.c_str(), folderFd, name.c_str(), 0) == 0 ? 0 : errno;
                unlinkat(folderFd, temp.c_str(), 0);
                if (linked != 0 && linked != EEXIST) {
                    d::Fail(linked);
                    return -1;
                }
                continue;
            }
            // Another user's file this user may not open is looked at by its name.
            if ((e != EACCES && e != EPERM) || fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                d::Fail(e);
                return -1;
            }
        } else if (fstat(fd, &st) != 0) {
            d::Fail(errno);
            close(fd);
            return -1;
        }
        // Unlike an object's name in CreateObject, a directory, FIFO or device under a lock file's
        // name is left in place and reported as EINVAL.
        if (!S_ISREG(st.st_mode)) {
            if (fd >= 0) close(fd);
            d::Fail(EINVAL);
            return -1;
        }
        IpcFault fault = IpcAccessFault(st);
        if (fault == IpcFault::None && fd < 0) fault = IpcFault::WrongContents;  // ours, but not made to be opened
        if (fault == IpcFault::None) {
            // Needed only for the open itself; the caller gets a descriptor in ordinary blocking
            // mode.
            if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
                d::Fail(errno);
                close(fd);
                return -1;
            }
            return fd;
        }
        if (fd >= 0) close(fd);
        last = fault;
        std::string temp;
        const int made = d::MakeLockFile(folderFd, name, &temp);
        if (made != 0) {
            d::Fail(made);
            return -1;
        }
        // st describes the file just judged, so a different one that has come under the name since
        // is not displaced.
        const int placed = IpcPutInPlace(folderFd, temp.c_str(), name.c_str(), st);
        if (placed == 0) {
            d::ReportReplaced(shown, fault);
            continue;
        }
        unlinkat(folderFd, temp.c_str(), 0);
        if (placed == EEXIST || placed == ENOENT) continue;
        d::Refuse(shown, fault, placed);
        return -1;
    }
    d::Refuse(shown, last == IpcFault::None ? IpcFault::WrongContents : last, EAGAIN);
    return -1;
}

int IpcLockFileOpen(const std::string& path) {
    if (path.empty()) {
        ipc_detail::Fail(EINVAL);
        return -1;
    }
    // The folder beneath its root with no link on the way (platform/folders),
    // the file in it by name, never through a link.
    const kov::FolderAndName at = kov::SplitFolderName(path);
    const int folder = kov::OpenFolderAt(at.folder, false);
    if (folder < 0) {
        // OpenFolderAt's negative result is taken as an errno with its sign turned.
        ipc_detail::Fail(-folder);
        return -1;
    }
    const int fd = IpcLockFileOpenAt(folder, at.name, path);
    // Only needed to find the file; the lock file's descriptor does not depend on it.
    close(folder);
    return fd;
}

// Does not wait. The lock belongs to the open file description and not to the process, so two
// separate opens exclude each other even within one process, and closing one does not drop the
// lock of the other.
LockResult IpcLockFileTryLock(int fd) {
    struct flock fl;
    // Open file description locks require l_pid to be 0, which this sets.
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // One byte at offset 0 stands for the whole lock; it may lie past the end of an empty file.
    // IpcLockFileUnlock must name the same range.
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return LockResult::Acquired;
    const int e = ipc_detail::Fail(errno);
    // A conflicting lock may be reported as either of these two errors.
    return (e == EAGAIN || e == EACCES) ? LockResult::Busy : LockResult::Error;
}

// Also returns true when the range was not locked, since unlocking a free range is no error.
bool IpcLockFileUnlock(int fd) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    ipc_detail::Fail(errno);
    return false;
}

// Accepts the -1 of a failed open. Closing the last descriptor of the open file also gives up its
// lock, while the file itself stays in the folder.
void IpcLockFileClose(int fd) {
    if (fd >= 0) close(fd);
}

}  // namespace kov::ipc
