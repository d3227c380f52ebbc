// Named kernel objects over POSIX shared memory (see ipc.h).
#include "platform/ipc/ipc.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/clock/clock.h"
#include "platform/folders/beneath.h"

namespace kov::ipc {

namespace ipc_detail {

thread_local int lastErrno = 0;

constexpr std::uint32_t kMagic = 0x4350494Bu;  // "KIPC"
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kKindShm = 1;
constexpr std::uint32_t kKindMutex = 2;
constexpr std::uint32_t kKindEvent = 3;
constexpr std::size_t kHeaderBytes = 4096;  // one page: the data of a segment starts page-aligned
constexpr std::size_t kMaxBody = std::size_t(1) << 34;  // 16 GiB: anything larger is not ours
constexpr const char* kShmDir = "/dev/shm";
// Spins while a creator finishes the object it has just made (microseconds).
constexpr int kReadyTries = 20000;

struct Header {
    std::uint32_t magic;      // kMagic once the creator finished
    std::uint32_t version;
    std::uint32_t kind;
    std::uint32_t closing;    // 1 once the last user unlinked the name
    std::uint64_t bodySize;   // shared memory: the caller's bytes
    std::int64_t users;       // open handles in all processes
    pthread_mutex_t guard;    // guards users and closing
    pthread_mutex_t mutex;    // the lock of a mutex or event
    pthread_cond_t cond;      // event only
    std::uint32_t signalled;  // event only
};
static_assert(sizeof(Header) <= kHeaderBytes);

std::mutex gConfigMutex;
std::string gPrefix;  // empty: environment or default
gid_t gGroup = gid_t(-1);
bool gGroupSet = false;

int Fail(int e) {
    lastErrno = e;
    return e;
}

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
    if (end && *end == '\0') return gid_t(n);
    group grp;
    group* found = nullptr;
    char buf[4096];
    if (getgrnam_r(env, &grp, buf, sizeof buf, &found) == 0 && found) return found->gr_gid;
    return gid_t(-1);
}

mode_t CreateMode(gid_t* group) {
    std::lock_guard<std::mutex> lock(gConfigMutex);
    *group = gGroupSet ? gGroup : EnvironmentGroup();
    return *group != gid_t(-1) ? 0660 : 0600;
}

// Checks that an opened object is ours: a regular file of this user with
// exactly the mode we create (and our group when one is configured).
bool OwnerOk(int fd, struct stat* st) {
    if (fstat(fd, st) != 0) return false;
    if (!S_ISREG(st->st_mode) || st->st_uid != geteuid()) return false;
    gid_t group;
    const mode_t mode = CreateMode(&group);
    if ((st->st_mode & 07777) != mode) return false;
    if (mode == 0660 && st->st_gid != group) return false;
    return true;
}

int LockRobust(pthread_mutex_t* m) {
    int rc = pthread_mutex_lock(m);
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(m);
        rc = 0;
    }
    return rc;
}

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
    if (mine.st_ino == named.st_ino && mine.st_dev == named.st_dev) shm_unlink(posixName.c_str());
}

struct Opened {
    int fd = -1;
    Header* header = nullptr;
    std::size_t fileSize = 0;
    std::string name;
};

void CloseOpened(Opened* o, bool counted) {
    if (o->header) {
        if (counted) {
            bool last = false;
            if (LockRobust(&o->header->guard) == 0) {
                last = --o->header->users <= 0 && o->header->closing == 0;
                if (last) o->header->closing = 1;
                pthread_mutex_unlock(&o->header->guard);
            }
            if (last) UnlinkIfSame(o->name, o->fd);
        }
        munmap(o->header, kHeaderBytes);
        o->header = nullptr;
    }
    if (o->fd >= 0) close(o->fd);
    o->fd = -1;
}

// Creates the object: O_EXCL, our mode, header initialised and counted once.
IpcResult CreateObject(std::string_view windowsName, std::uint32_t kind, std::size_t bodySize, Opened* out) {
    out->name = IpcPosixName(windowsName);
    if (out->name.empty() || bodySize > kMaxBody) {
        Fail(EINVAL);
        return IpcResult::Invalid;
    }
    gid_t group;
    const mode_t mode = CreateMode(&group);
    const int fd = shm_open(out->name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        const int e = Fail(errno);
        return e == EEXIST ? IpcResult::Exists : e == EACCES ? IpcResult::Denied : IpcResult::Error;
    }
    out->fd = fd;
    auto undo = [&](int e) {
        Fail(e);
        shm_unlink(out->name.c_str());
        if (out->header) munmap(out->header, kHeaderBytes);
        out->header = nullptr;
        close(fd);
        out->fd = -1;
        return IpcResult::Error;
    };
    if (fchmod(fd, mode) != 0) return undo(errno);
    if (mode == 0660 && fchown(fd, uid_t(-1), group) != 0) return undo(errno);
    out->fileSize = kHeaderBytes + (kind == kKindShm ? bodySize : 0);
    if (ftruncate(fd, off_t(out->fileSize)) != 0) return undo(errno);
    void* p = mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return undo(errno);
    out->header = static_cast<Header*>(p);
    Header* h = out->header;
    h->version = kVersion;
    h->kind = kind;
    h->closing = 0;
    h->bodySize = kind == kKindShm ? bodySize : 0;
    h->users = 1;
    if (!InitMutex(&h->guard, false)) return undo(EINVAL);
    if (kind != kKindShm && !InitMutex(&h->mutex, kind == kKindMutex)) return undo(EINVAL);
    if (kind == kKindEvent && !InitCond(&h->cond)) return undo(EINVAL);
    h->signalled = 0;
    std::atomic_ref<std::uint32_t>(h->magic).store(kMagic, std::memory_order_release);
    return IpcResult::Ok;
}

// Opens an existing object after checking owner, mode, size and header.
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
    if (!OwnerOk(fd, &st)) {
        Fail(EPERM);
        CloseOpened(out, false);
        return IpcResult::Denied;
    }
    // A creator may still be sizing and filling in the object.
    for (int i = 0; std::size_t(st.st_size) < kHeaderBytes && i < kReadyTries; ++i) {
        sched_yield();
        if (fstat(fd, &st) != 0) break;
    }
    if (std::size_t(st.st_size) < kHeaderBytes) {
        Fail(EINVAL);
        CloseOpened(out, false);
        return IpcResult::Invalid;
    }
    void* p = mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        Fail(errno);
        CloseOpened(out, false);
        return IpcResult::Error;
    }
    out->header = static_cast<Header*>(p);
    Header* h = out->header;
    std::atomic_ref<std::uint32_t> magic(h->magic);
    for (int i = 0; magic.load(std::memory_order_acquire) != kMagic && i < kReadyTries; ++i) sched_yield();
    if (magic.load(std::memory_order_acquire) != kMagic || h->version != kVersion || h->kind != kind) {
        Fail(EINVAL);
        CloseOpened(out, false);
        return IpcResult::Invalid;
    }
    if (fstat(fd, &st) != 0) {
        Fail(errno);
        CloseOpened(out, false);
        return IpcResult::Error;
    }
    const std::uint64_t body = h->bodySize;
    const std::uint64_t wanted = kind == kKindShm ? body : 0;
    if (body > kMaxBody || std::uint64_t(st.st_size) < kHeaderBytes + wanted) {
        Fail(EINVAL);
        CloseOpened(out, false);
        return IpcResult::Invalid;
    }
    out->fileSize = kHeaderBytes + std::size_t(wanted);
    if (LockRobust(&h->guard) != 0) {
        Fail(EINVAL);
        CloseOpened(out, false);
        return IpcResult::Error;
    }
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

struct IpcObjectAccess {
    template <class T>
    static void Adopt(T* object, ipc_detail::Opened& o) {
        object->fd_ = o.fd;
        object->header_ = o.header;
        object->posixName_ = o.name;
        o.fd = -1;
        o.header = nullptr;
    }
    template <class T>
    static void Release(T* object) {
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
        if (size == 0) return IpcResult::Ok;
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
        if (!ipc_detail::gPrefix.empty()) return ipc_detail::gPrefix;
    }
    const char* env = std::getenv("KOV_IPC_PREFIX");
    if (env && ipc_detail::PrefixValid(env)) return env;
    return "kov";
}

bool IpcPrefixSet(std::string_view prefix) {
    if (!prefix.empty() && !ipc_detail::PrefixValid(prefix)) return false;
    std::lock_guard<std::mutex> lock(ipc_detail::gConfigMutex);
    ipc_detail::gPrefix = std::string(prefix);
    return true;
}

std::string IpcPosixName(std::string_view windowsName) {
    char kind = 'S';
    if (windowsName.starts_with("Global\\")) {
        kind = 'G';
        windowsName.remove_prefix(7);
    } else if (windowsName.starts_with("QUARN\\")) {
        kind = 'Q';
        windowsName.remove_prefix(6);
    }
    if (windowsName.empty()) return {};
    std::string out = "/";
    out.append(IpcPrefixGet()).append(1, '.').append(1, kind).append(1, '.');
    static const char kHex[] = "0123456789ABCDEF";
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
    ipc_detail::gGroupSet = group != gid_t(-1);
}

namespace ipc_detail {
// Calls fn(file, rest) for each file "<lead><prefix>.<rest>" of the object
// folder ("sem." is the lead of named semaphores) and counts its true answers.
template <class Fn>
int ForEachUnderPrefix(std::string_view prefix, Fn fn, std::string_view lead = {}) {
    if (!PrefixValid(prefix)) return 0;
    const std::string start = std::string(lead) + std::string(prefix) + ".";
    DIR* dir = opendir(kShmDir);
    if (!dir) return 0;
    int count = 0;
    while (dirent* e = readdir(dir)) {
        std::string_view n(e->d_name);
        if (!n.starts_with(start)) continue;
        if (fn(n, n.substr(start.size()))) ++count;
    }
    closedir(dir);
    return count;
}
}  // namespace ipc_detail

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
                if (!match) return false;
                struct stat st;
                const std::string path = std::string(ipc_detail::kShmDir).append("/").append(file);
                if (lstat(path.c_str(), &st) != 0 || st.st_uid != geteuid()) return false;
                if (semaphores) return sem_unlink(std::string("/").append(file.substr(4)).c_str()) == 0;
                return shm_unlink(std::string("/").append(file).c_str()) == 0;
            },
            semaphores ? "sem." : "");
    }
    return removed;
}

bool IpcExists(std::string_view windowsName) {
    const std::string name = IpcPosixName(windowsName);
    if (name.empty()) return false;
    struct stat st;
    return lstat((std::string(ipc_detail::kShmDir) + name).c_str(), &st) == 0;
}

int IpcCount(std::string_view prefix) {
    return ipc_detail::ForEachUnderPrefix(prefix, [](std::string_view, std::string_view) { return true; });
}

// ---- shared memory ----------------------------------------------------------------
SharedMemory::~SharedMemory() {
    Unmap();
    IpcObjectAccess::Release(this);
}

void SharedMemory::Unmap() {
    if (data_) munmap(data_, size_);
    data_ = nullptr;
}

IpcResult SharedMemory::Create(std::string_view windowsName, std::size_t size, std::unique_ptr<SharedMemory>* out) {
    if (!out) return IpcResult::Invalid;
    out->reset();
    ipc_detail::Opened o;
    const IpcResult r = ipc_detail::CreateObject(windowsName, ipc_detail::kKindShm, size, &o);
    if (r != IpcResult::Ok) return r;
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

LockResult NamedMutex::Lock() {
    auto* h = static_cast<ipc_detail::Header*>(header_);
    return ipc_detail::MapLock(pthread_mutex_lock(&h->mutex), &h->mutex);
}

LockResult NamedMutex::TryLock() {
    auto* h = static_cast<ipc_detail::Header*>(header_);
    return ipc_detail::MapLock(pthread_mutex_trylock(&h->mutex), &h->mutex);
}

LockResult NamedMutex::LockFor(std::int64_t timeoutMs) {
    if (timeoutMs < 0) return Lock();
    auto* h = static_cast<ipc_detail::Header*>(header_);
    Clock& clock = ClockGet();
    const std::int64_t timeoutNs = timeoutMs * 1'000'000;
    if (clock.IsSystem()) {
        const timespec ts = ipc_detail::MonotonicIn(timeoutNs);
        return ipc_detail::MapLock(pthread_mutex_clocklock(&h->mutex, CLOCK_MONOTONIC, &ts), &h->mutex);
    }
    // Test clock: short real slices; when a slice passes without the lock,
    // the clock jumps to the deadline and one last try decides.
    const std::int64_t deadline = clock.MonotonicNs() + timeoutNs;
    for (;;) {
        const timespec ts = ipc_detail::MonotonicIn(2'000'000);
        LockResult r = ipc_detail::MapLock(pthread_mutex_clocklock(&h->mutex, CLOCK_MONOTONIC, &ts), &h->mutex);
        if (r != LockResult::TimedOut) return r;
        const std::int64_t left = deadline - clock.MonotonicNs();
        if (left <= 0) {
            r = TryLock();
            return r == LockResult::Busy ? LockResult::TimedOut : r;
        }
        clock.SleepNs(left);
    }
}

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

IpcResult NamedEvent::Wait(std::int64_t timeoutMs) {
    auto* h = static_cast<ipc_detail::Header*>(header_);
    if (ipc_detail::LockRobust(&h->mutex) != 0) return IpcResult::Error;
    Clock& clock = ClockGet();
    const bool system = clock.IsSystem();
    const std::int64_t deadline = clock.MonotonicNs() + (timeoutMs < 0 ? 0 : timeoutMs * 1'000'000);
    IpcResult result = IpcResult::Ok;
    while (h->signalled == 0) {
        int rc;
        if (timeoutMs < 0) {
            rc = pthread_cond_wait(&h->cond, &h->mutex);
        } else if (system) {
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
            if (rc == ETIMEDOUT && h->signalled == 0) {
                const std::int64_t left = deadline - clock.MonotonicNs();
                if (left > 0) clock.SleepNs(left);
                rc = 0;
            }
        }
        if (rc == EOWNERDEAD) {
            pthread_mutex_consistent(&h->mutex);
        } else if (rc != 0 && rc != ETIMEDOUT) {
            ipc_detail::Fail(rc);
            result = IpcResult::Error;
            break;
        }
    }
    if (result == IpcResult::Ok) h->signalled = 0;
    pthread_mutex_unlock(&h->mutex);
    return result;
}

// ---- lock files ---------------------------------------------------------------------------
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
        ipc_detail::Fail(-folder);
        return -1;
    }
    const int fd = openat(folder, at.name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0660);
    const int openError = errno;
    close(folder);
    if (fd < 0) {
        ipc_detail::Fail(openError);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        ipc_detail::Fail(EPERM);
        close(fd);
        return -1;
    }
    return fd;
}

LockResult IpcLockFileTryLock(int fd) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return LockResult::Acquired;
    const int e = ipc_detail::Fail(errno);
    return (e == EAGAIN || e == EACCES) ? LockResult::Busy : LockResult::Error;
}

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

void IpcLockFileClose(int fd) {
    if (fd >= 0) close(fd);
}

}  // namespace kov::ipc
