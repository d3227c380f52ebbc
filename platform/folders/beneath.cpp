#include "platform/folders/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/folders/folders.h"
#include "platform/folders/write_all.h"

namespace kov {
namespace {

std::atomic<bool> g_forceWalk{false};
std::atomic<bool> g_noOpenat2{false};  // the kernel answered ENOSYS once

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kFolderMode = 0750;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(-1); }
    int get() const { return fd_; }
    void Reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The parts of a path without empty and "." parts; false for a ".." part.
bool Split(std::string_view path, std::vector<std::string_view>* parts) {
    parts->clear();
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(at, end - at);
        if (part == "..") return false;
        if (!part.empty() && part != ".") parts->push_back(part);
        at = end + 1;
    }
    return true;
}

std::string Join(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (!out.empty()) out += '/';
        out.append(parts[i]);
    }
    return out;
}

// True when base's parts lead path's parts; relative gets the rest.
bool StripBase(const std::vector<std::string_view>& base, const std::vector<std::string_view>& path,
               std::string* relative) {
    if (base.size() > path.size()) return false;
    for (std::size_t i = 0; i < base.size(); ++i) {
        if (base[i] != path[i]) return false;
    }
    *relative = Join(path, base.size(), path.size());
    return true;
}

// The kernel's resolution of a whole relative path: the descriptor, -errno,
// or -ENOSYS where the kernel lacks openat2.
int Openat2(int dirFd, const std::string& path, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno == EINTR || errno == EAGAIN) continue;  // EAGAIN: a rename raced the lookup
        return -errno;
    }
}

// One component below dirFd, never through a link: the descriptor or -errno.
int OpenOne(int dirFd, std::string_view name, int flags, mode_t mode) {
    const std::string part(name);
    int fd;
    do {
        fd = ::openat(dirFd, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return fd;
    const int error = errno;
    // A link opened with O_DIRECTORY | O_NOFOLLOW answers ENOTDIR: call it a link.
    struct stat st{};
    if (error == ENOTDIR && ::fstatat(dirFd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return -ELOOP;
    return -error;
}

bool UseOpenat2() { return !g_forceWalk.load() && !g_noOpenat2.load(); }

// Opens the relative parts [0, count) below baseFd as folders, making the
// missing ones when make is set: the descriptor or -errno. count 0 gives a
// duplicate of baseFd.
int FolderOpen(int baseFd, const std::vector<std::string_view>& parts, std::size_t count, bool make) {
    if (count == 0) {
        const int fd = ::fcntl(baseFd, F_DUPFD_CLOEXEC, 0);
        return fd >= 0 ? fd : -errno;
    }
    if (UseOpenat2()) {
        // ENOTDIR may be a link at the end (O_DIRECTORY is checked before
        // O_NOFOLLOW) and ENOENT a folder to make: the walk tells and does.
        const int fd = Openat2(baseFd, Join(parts, 0, count), kFolderFlags, 0);
        if (fd >= 0 || (fd != -ENOSYS && fd != -ENOTDIR && (fd != -ENOENT || !make))) return fd;
        if (fd == -ENOSYS) g_noOpenat2.store(true);
    }
    // The walk: one folder at a time from the base, each made where missing.
    Fd dir(::fcntl(baseFd, F_DUPFD_CLOEXEC, 0));
    if (dir.get() < 0) return -errno;
    for (std::size_t i = 0; i < count; ++i) {
        int fd = OpenOne(dir.get(), parts[i], kFolderFlags, 0);
        if (fd == -ENOENT && make) {
            const std::string part(parts[i]);
            if (::mkdirat(dir.get(), part.c_str(), kFolderMode) != 0 && errno != EEXIST) return -errno;
            fd = OpenOne(dir.get(), parts[i], kFolderFlags, 0);
        }
        if (fd < 0) return fd;
        dir.Reset(fd);
    }
    return dir.Release();
}

int FileFlags(Beneath how) {
    switch (how) {
        case Beneath::Read: return O_RDONLY;
        case Beneath::Append: return O_WRONLY | O_APPEND | O_CREAT;
        case Beneath::Update: return O_RDWR | O_CREAT;
        default: return O_RDONLY;
    }
}

// Checks what was opened as a file: a regular file, with one name when it
// is written (oneName); the descriptor made blocking.
int FileAccept(int fd, bool oneName) {
    Fd file(fd);
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return -errno;
    if (S_ISDIR(st.st_mode)) return -EISDIR;
    if (!S_ISREG(st.st_mode)) return -EINVAL;
    if (oneName && st.st_nlink > 1) return -EMLINK;
    const int status = ::fcntl(file.get(), F_GETFL);
    if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return -errno;
    return file.Release();
}

// The end of a name that tells its kind (".bmp", ".ini"): from its last dot,
// or the whole name when it has none.
std::string_view KindOf(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? name : name.substr(dot);
}

// The leftovers of a kind are looked for once per folder and process, when
// the first file of that kind is replaced there.
void SweepOnFirstUse(int folderFd, const std::string& name) {
    // The folder by its device, inode and (where the file system keeps it)
    // birth time, so that a new folder that got a removed one's inode counts
    // as new.
    struct statx st{};
    if (::statx(folderFd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &st) != 0) return;
    const std::string key = std::to_string(st.stx_dev_major) + ":" + std::to_string(st.stx_dev_minor) + ":" +
                            std::to_string(st.stx_ino) + ":" +
                            ((st.stx_mask & STATX_BTIME) != 0 ? std::to_string(st.stx_btime.tv_sec) + "." +
                                                                    std::to_string(st.stx_btime.tv_nsec)
                                                              : std::string()) +
                            ":" + std::string(KindOf(name));
    static std::mutex mutex;
    static std::set<std::string>* swept = new std::set<std::string>();  // lives until the process ends
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!swept->insert(key).second) return;
    }
    RemoveLeftoversBeneath(folderFd, {KindOf(name)});
}

// The seconds since the epoch when the system started (/proc/stat "btime"), 0 unknown.
time_t BootTime() {
    static const time_t boot = [] {
        std::FILE* f = std::fopen("/proc/stat", "re");
        if (f == nullptr) return time_t{0};
        char line[256];
        long long value = 0;
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::sscanf(line, "btime %lld", &value) == 1) break;
        }
        std::fclose(f);
        return static_cast<time_t>(value);
    }();
    return boot;
}

}  // namespace

RootedPath RootOf(const std::string& path) {
    std::vector<std::string_view> parts;
    if (path.empty() || path.front() != '/' || !Split(path, &parts)) return {path, ""};
    // The roots first, the nearer one winning; then the folders set by their own variables.
    const auto nearest = [&](std::initializer_list<std::string> bases, RootedPath* out) {
        std::size_t best = 0;
        bool found = false;
        for (const std::string& base : bases) {
            std::vector<std::string_view> baseParts;
            std::string rest;
            if (base.empty() || base.front() != '/' || !Split(base, &baseParts)) continue;
            if (StripBase(baseParts, parts, &rest) && (!found || baseParts.size() > best)) {
                found = true;
                best = baseParts.size();
                *out = {"/" + Join(baseParts, 0, baseParts.size()), rest};
            }
        }
        return found;
    };
    const auto env = [](const char* name, const char* fallback) {
        const char* value = std::getenv(name);
        return std::string(value != nullptr && value[0] != '\0' ? value : fallback);
    };
    RootedPath rooted;
    if (nearest({env("KOV_ROOT", "/var/lib/kov"), env("KOV_RUNTIME_ROOT", "/run/kov")}, &rooted)) return rooted;
    const auto folder = [&](Folder f) { return env(FolderVariable(f), ""); };
    if (nearest({folder(Folder::StoreCard), folder(Folder::CommonData), folder(Folder::Fonts), folder(Folder::Logs),
                 folder(Folder::Dumps), folder(Folder::Runtime), folder(Folder::Firmware)},
                &rooted))
        return rooted;
    return {path, ""};
}

namespace {

// The root of a configured folder (at.base), made as given where missing
// when make is set: the descriptor or -errno.
int RootOpen(const RootedPath& at, bool make) {
    Fd base(::open(at.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (base.get() < 0 && errno == ENOENT && make) {
        // The base is configuration: made as given, links on the way followed.
        for (std::size_t pos = 1; pos <= at.base.size(); ++pos) {
            if (pos != at.base.size() && at.base[pos] != '/') continue;
            if (::mkdir(at.base.substr(0, pos).c_str(), kFolderMode) != 0 && errno != EEXIST) return -errno;
        }
        base.Reset(::open(at.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    return base.get() < 0 ? -errno : base.Release();
}

}  // namespace

int OpenFolderAt(const std::string& path, bool make) {
    const RootedPath at = RootOf(path);
    Fd base(RootOpen(at, make));
    if (base.get() < 0) return base.Release();
    if (at.rest.empty()) return base.Release();
    return OpenBeneath(base.get(), at.rest, make ? Beneath::FolderMake : Beneath::Folder);
}

bool TempNameParse(std::string_view entry, TempName* out) {
    // ".<name>.<pid>.<n>.tmp", name not empty.
    constexpr std::string_view kEnd = ".tmp";
    if (entry.size() < 1 + 1 + 2 * 2 + kEnd.size() || entry.front() != '.' ||
        entry.substr(entry.size() - kEnd.size()) != kEnd)
        return false;
    std::string_view rest = entry.substr(1, entry.size() - 1 - kEnd.size());
    const auto number = [&](unsigned long long* value) {
        const std::size_t dot = rest.rfind('.');
        if (dot == std::string_view::npos || dot + 1 == rest.size() || rest.size() - dot > 20) return false;
        *value = 0;
        for (const char c : rest.substr(dot + 1)) {
            if (c < '0' || c > '9') return false;
            *value = *value * 10 + static_cast<unsigned>(c - '0');
        }
        rest = rest.substr(0, dot);
        return true;
    };
    unsigned long long count = 0, pid = 0;
    if (!number(&count) || !number(&pid) || rest.empty() || pid == 0 || pid > INT_MAX) return false;
    out->pid = static_cast<pid_t>(pid);
    out->name = std::string(rest);
    return true;
}

bool ProcessAliveSince(pid_t pid, time_t since) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    // The start of the process now holding the pid: /proc/<pid>/stat's 22nd
    // field, in clock ticks after the system's start. Unknown: taken as alive.
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (f == nullptr) return errno != ENOENT;
    char text[1024];
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    const char* close = std::strrchr(text, ')');  // the command may hold spaces and parentheses
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const time_t boot = BootTime();
    unsigned long long startTicks = 0;
    if (close == nullptr || ticksPerSecond <= 0 || boot == 0 ||
        std::sscanf(close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                    &startTicks) != 1)
        return true;
    const time_t started = boot + static_cast<time_t>(startTicks / static_cast<unsigned long long>(ticksPerSecond));
    // The boot time is whole seconds: a file counts as the process's unless
    // it is clearly older than the process.
    return started <= since + 2;
}

int RemoveLeftoversBeneath(int folderFd, std::initializer_list<std::string_view> nameEnds) {
    const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return 0;
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        ::close(listFd);
        return 0;
    }
    std::vector<std::string> gone;
    while (const dirent* entry = ::readdir(dir)) {
        TempName temp;
        if (!TempNameParse(entry->d_name, &temp)) continue;
        bool ofKind = nameEnds.size() == 0;
        for (const std::string_view end : nameEnds) {
            ofKind = ofKind || (temp.name.size() >= end.size() && temp.name.compare(temp.name.size() - end.size(),
                                                                                    end.size(), end) == 0);
        }
        struct stat st{};
        if (!ofKind || ::fstatat(folderFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (!ProcessAliveSince(temp.pid, st.st_mtime)) gone.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    int removed = 0;
    for (const std::string& name : gone) {
        if (::unlinkat(folderFd, name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

int OpenBeneath(int baseFd, std::string_view path, Beneath how, const BeneathOptions& options) {
    if (baseFd < 0) return -EBADF;
    if (!path.empty() && path.front() == '/') return -EXDEV;
    std::vector<std::string_view> parts;
    if (!Split(path, &parts)) return -EXDEV;
    if (how == Beneath::Folder || how == Beneath::FolderMake)
        return FolderOpen(baseFd, parts, parts.size(), how == Beneath::FolderMake);
    if (parts.empty()) return -EISDIR;

    // O_NONBLOCK: a FIFO must not block the open; it is refused afterwards.
    const int flags = FileFlags(how) | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    const bool oneName = how != Beneath::Read;
    if (UseOpenat2() && !options.makeFolders) {
        const int fd = Openat2(baseFd, Join(parts, 0, parts.size()), flags, options.mode);
        if (fd >= 0) return FileAccept(fd, oneName);
        if (fd != -ENOSYS) return fd == -ENXIO ? -EINVAL : fd;  // ENXIO: a FIFO without reader or a device
        g_noOpenat2.store(true);
    }
    Fd dir(FolderOpen(baseFd, parts, parts.size() - 1, options.makeFolders && how != Beneath::Read));
    if (dir.get() < 0) return dir.Release();
    const int fd = OpenOne(dir.get(), parts.back(), flags, options.mode);
    if (fd < 0) return fd == -ENXIO ? -EINVAL : fd;
    return FileAccept(fd, oneName);
}

int PathBeneath(const std::string& base, std::string_view path, std::string* relative) {
    std::vector<std::string_view> parts;
    if (!Split(path, &parts)) return EXDEV;
    if (path.empty() || path.front() != '/') {
        *relative = Join(parts, 0, parts.size());
        return 0;
    }
    std::vector<std::string_view> baseParts;
    if (Split(base, &baseParts) && StripBase(baseParts, parts, relative)) return 0;
    char resolved[PATH_MAX];
    if (::realpath(base.c_str(), resolved) == nullptr) return EXDEV;
    const std::string real(resolved);
    if (Split(real, &baseParts) && StripBase(baseParts, parts, relative)) return 0;
    return EXDEV;
}

int OpenBeneath(const std::string& base, std::string_view path, Beneath how, const BeneathOptions& options) {
    std::string relative;
    const int refused = PathBeneath(base, path, &relative);
    if (refused != 0) return -refused;
    if (how == Beneath::Folder || how == Beneath::FolderMake) {
        // A folder below a configured one: the configured folder's part below
        // its root and the path are opened as one path beneath the root, under
        // the same rules as each part alone (no link, nothing outside), so a
        // bitmap or log folder costs one lookup from the root, not one per part.
        const RootedPath at = RootOf(base);
        Fd root(RootOpen(at, how == Beneath::FolderMake));
        if (root.get() < 0) return root.Release();
        std::string whole = at.rest;
        if (!whole.empty() && !relative.empty()) whole.push_back('/');
        whole.append(relative);
        if (whole.empty()) return root.Release();
        return OpenBeneath(root.get(), whole, how, options);
    }
    Fd baseFd(OpenFolderAt(base, how != Beneath::Read && how != Beneath::Folder));
    if (baseFd.get() < 0) return baseFd.Release();
    return OpenBeneath(baseFd.get(), relative, how, options);
}

BeneathReplace::BeneathReplace(int baseFd, std::string_view path, const BeneathOptions& options) {
    Start(baseFd, path, options);
}

BeneathReplace::BeneathReplace(const std::string& base, std::string_view path, const BeneathOptions& options) {
    std::string relative;
    error_ = PathBeneath(base, path, &relative);
    if (error_ != 0) return;
    Fd baseFd(OpenFolderAt(base, true));
    if (baseFd.get() < 0) {
        error_ = -baseFd.get();
        return;
    }
    Start(baseFd.get(), relative, options);
}

void BeneathReplace::Start(int baseFd, std::string_view path, const BeneathOptions& options) {
    static std::atomic<unsigned> g_tempCount{0};
    if (baseFd < 0) {
        error_ = EBADF;
        return;
    }
    std::vector<std::string_view> parts;
    if ((!path.empty() && path.front() == '/') || !Split(path, &parts)) {
        error_ = EXDEV;
        return;
    }
    if (parts.empty()) {
        error_ = EISDIR;
        return;
    }
    const int folder = FolderOpen(baseFd, parts, parts.size() - 1, options.makeFolders);
    if (folder < 0) {
        error_ = -folder;
        return;
    }
    folderFd_ = folder;
    name_ = std::string(parts.back());
    if (options.tempSuffix.empty()) SweepOnFirstUse(folderFd_, name_);
    // What the name holds now: nothing, an empty file or one of the caller's
    // kind. It is only looked at; a hard link under the name keeps its file.
    // A name of the caller's own takes the new file whatever it holds but a
    // folder; nothing under it is opened.
    struct stat own{};
    const int held = options.replaceAny ? -ENOENT : OpenBeneath(folderFd_, name_, Beneath::Read);
    if (options.replaceAny) {
        if (::fstatat(folderFd_, name_.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(own.st_mode))
            error_ = EISDIR;
    } else if (held >= 0) {
        Fd file(held);
        struct stat st{};
        if (::fstat(file.get(), &st) != 0) {
            error_ = errno;
        } else if (st.st_size > 0) {
            const std::string_view want = options.signature;
            std::string head(want.size(), '\0');
            if (want.empty() || static_cast<std::size_t>(st.st_size) < want.size() ||
                ::pread(file.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()) || head != want)
                error_ = EEXIST;
        }
    } else if (held != -ENOENT) {
        error_ = -held;
    }
    if (error_ != 0) {
        Discard();
        return;
    }
    // The new file beside the name, under a hidden name of its own or the
    // caller's temporary name.
    int fd = -1;
    if (!options.tempSuffix.empty()) {
        temp_ = name_ + std::string(options.tempSuffix);
        ::unlinkat(folderFd_, temp_.c_str(), 0);
        fd = ::openat(folderFd_, temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
        if (fd < 0 && errno == EEXIST) errno = EBUSY;  // what stands there could not be removed
    }
    for (int attempt = 0; fd < 0 && options.tempSuffix.empty() && attempt < 100; ++attempt) {
        temp_ = "." + name_.substr(0, 200) + "." + std::to_string(::getpid()) + "." + std::to_string(g_tempCount++) +
                ".tmp";
        fd = ::openat(folderFd_, temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        error_ = errno;
        temp_.clear();
        Discard();
        return;
    }
    fd_ = fd;
}

int BeneathReplace::Commit() {
    if (error_ != 0) return -error_;
    if (fd_ < 0) return -EBADF;
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0 || ::renameat(folderFd_, temp_.c_str(), folderFd_, name_.c_str()) != 0) {
        error_ = errno;
        Discard();
        return -error_;
    }
    temp_.clear();
    Discard();
    return 0;
}

int BeneathReplace::CommitUnderNewName(std::string_view name) {
    if (error_ != 0) return -error_;
    if (fd_ >= 0) {
        const int closed = ::close(fd_);
        fd_ = -1;
        if (closed != 0) {
            error_ = errno;
            Discard();
            return -error_;
        }
    }
    if (temp_.empty()) return -EBADF;
    const std::string target(name);
    if (::renameat2(folderFd_, temp_.c_str(), folderFd_, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return -EEXIST;
        error_ = errno;
        Discard();
        return -error_;
    }
    name_ = target;
    temp_.clear();
    Discard();
    return 0;
}

void BeneathReplace::Discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty() && folderFd_ >= 0) ::unlinkat(folderFd_, temp_.c_str(), 0);
    temp_.clear();
    if (folderFd_ >= 0) ::close(folderFd_);
    folderFd_ = -1;
}

BeneathReplace::BeneathReplace(BeneathReplace&& other) noexcept
    : error_(other.error_), folderFd_(other.folderFd_), fd_(other.fd_), temp_(std::move(other.temp_)),
      name_(std::move(other.name_)) {
    other.folderFd_ = -1;
    other.fd_ = -1;
    other.temp_.clear();
    other.error_ = EBADF;
}

BeneathReplace& BeneathReplace::operator=(BeneathReplace&& other) noexcept {
    if (this != &other) {
        Discard();
        error_ = other.error_;
        folderFd_ = other.folderFd_;
        fd_ = other.fd_;
        temp_ = std::move(other.temp_);
        name_ = std::move(other.name_);
        other.folderFd_ = -1;
        other.fd_ = -1;
        other.temp_.clear();
        other.error_ = EBADF;
    }
    return *this;
}

BeneathReplace::~BeneathReplace() { Discard(); }

const char* BeneathCause(int error) {
    switch (error) {
        case EXDEV: return "outside its folder";
        case ELOOP: return "a symbolic link on the way";
        case EISDIR: return "a folder, not a file";
        case ENOTDIR: return "a file, not a folder";
        case EINVAL: return "not a regular file";
        case EEXIST: return "a file of another kind";
        case EMLINK: return "a file with a second name";
        case EPERM: return "another user's file";
        case ESTALE: return "replaced by another file";
        case EBUSY: return "taken by something that cannot be removed";
        case ENOENT: return "missing";
        case EACCES: return "access denied";
        default: return std::strerror(error);  // the system's own words: "Read-only file system", ...
    }
}

namespace {

// What stands under a log's name when the open for appending, without
// O_CREAT, answered error (ENOENT: nothing).
int LogFound(int error) {
    switch (error) {
        case ENOENT: return 0;
        case ELOOP: return ELOOP;
        case EISDIR: return EISDIR;
        case ENXIO: return EINVAL;  // a FIFO without reader, a device
        default: return EPERM;
    }
}

// Opens an existing log for appending when it is the process's own: the
// descriptor, or -(what stands under the name in its place); -ENOENT: nothing.
int LogOpenOwn(int folderFd, const std::string& name, struct stat* st) {
    int fd;
    do {
        fd = ::openat(folderFd, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno == ENOENT ? -ENOENT : -LogFound(errno);
    Fd file(fd);
    if (::fstat(file.get(), st) != 0) return -EPERM;
    if (S_ISDIR(st->st_mode)) return -EISDIR;
    if (!S_ISREG(st->st_mode)) return -EINVAL;
    if (st->st_nlink != 1) return -EMLINK;
    if (st->st_uid != ::geteuid()) return -EPERM;
    const int status = ::fcntl(file.get(), F_GETFL);
    if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return -EPERM;
    return file.Release();
}

}  // namespace

BeneathLog OpenLogBeneath(int folderFd, std::string_view nameView, std::string_view asideView, bool fresh,
                          const BeneathOptions& options) {
    BeneathLog log;
    const std::string name(nameView), aside(asideView);
    if (folderFd < 0 || name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        log.error = folderFd < 0 ? EBADF : EINVAL;
        return log;
    }
    // Two rounds: another process of the same log may make the file between
    // the look and the exclusive create; its file is then appended to.
    for (int round = 0; round < 2; ++round) {
        struct stat st{};
        int found = 0;
        if (!fresh || round > 0) {
            const int fd = LogOpenOwn(folderFd, name, &st);
            if (fd >= 0) {
                log.fd = fd;
                log.device = st.st_dev;
                log.inode = st.st_ino;
                return log;
            }
            found = fd == -ENOENT ? 0 : -fd;
            if (found == ELOOP) {
                log.error = ELOOP;  // a symbolic link is left as it is
                return log;
            }
        } else if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // A fresh start: the old file goes aside too, the log's own or not.
            if (S_ISLNK(st.st_mode)) {
                log.error = ELOOP;  // a symbolic link is left as it is
                return log;
            }
            found = S_ISDIR(st.st_mode)    ? EISDIR
                    : !S_ISREG(st.st_mode) ? EINVAL
                    : st.st_nlink != 1     ? EMLINK
                    : st.st_uid != ::geteuid() ? EPERM
                                               : -1;
        }
        if (found != 0) {
            if (found > 0) log.found = found;
            const int moved = MoveAsideBeneath(folderFd, name, aside);
            if (moved != 0) log.asideError = -moved;
        }
        int fd;
        do {
            fd = ::openat(folderFd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          options.mode);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            if (::fstat(fd, &st) == 0) {
                log.fd = fd;
                log.device = st.st_dev;
                log.inode = st.st_ino;
                return log;
            }
            log.error = errno;
            ::close(fd);
            return log;
        }
        log.error = errno;
        if (log.error != EEXIST) return log;
    }
    return log;
}

int LogStillNamed(int folderFd, std::string_view name, const BeneathLog& log, off_t* size) {
    if (log.fd < 0) return -EBADF;
    struct stat st{};
    const std::string path(name);
    if (::fstatat(folderFd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    if (st.st_dev != log.device || st.st_ino != log.inode) return -ESTALE;
    if (st.st_nlink != 1) return -EMLINK;
    if (size != nullptr) *size = st.st_size;
    return 0;
}

int MoveAsideBeneath(int folderFd, std::string_view nameView, std::string_view asideView) {
    const std::string name(nameView), aside(asideView);
    const auto renamed = [&] { return ::renameat(folderFd, name.c_str(), folderFd, aside.c_str()) == 0; };
    if (!aside.empty() && renamed()) return 0;
    int error = aside.empty() ? ENOENT : errno;
    // A folder under the name cannot replace the file or link under aside
    // (the last rotation's file): that one is removed and the folder moved.
    if (error == ENOTDIR && ::unlinkat(folderFd, aside.c_str(), 0) == 0) {
        if (renamed()) return 0;
        error = errno;
    }
    if (error == ENOENT && !aside.empty()) return 0;  // nothing under the name
    // The name is cleared for the new file: a file or a link is removed, an
    // empty folder too; a folder with files stays (the create then fails).
    if (::unlinkat(folderFd, name.c_str(), 0) != 0 && errno != ENOENT) ::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR);
    return aside.empty() ? 0 : -error;
}

FolderAndName SplitFolderName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

int OpenFileAt(const std::string& path) {
    const FolderAndName at = SplitFolderName(path);
    return OpenBeneath(at.folder, at.name, Beneath::Read);
}

BeneathReplace ReplaceOwnFile(const std::string& path, std::string_view tempSuffix, mode_t mode) {
    const FolderAndName at = SplitFolderName(path);
    BeneathOptions options;
    options.replaceAny = true;
    options.tempSuffix = tempSuffix;
    options.mode = mode;
    return BeneathReplace(at.folder, at.name, options);
}

int ReplaceFileWhole(const std::string& path, std::string_view data, bool durable, const BeneathOptions& options) {
    const FolderAndName at = SplitFolderName(path);
    BeneathOptions own = options;
    own.replaceAny = true;
    BeneathReplace file(at.folder, at.name, own);
    if (!file.ok()) return -file.error();
    if (const int wrote = WriteAll(file.fd(), data); wrote != 0) return wrote;
    if (durable && ::fsync(file.fd()) != 0) return -errno;
    const int committed = file.Commit();
    if (committed != 0 || !durable) return committed;
    Fd dir(::open(at.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return 0;
}

std::string BeneathLogNote(const BeneathLog& log, std::string_view name, std::string_view aside) {
    if (log.found == 0) return BeneathRotateNote(log.asideError, name, aside);
    const char* what = log.found == EISDIR   ? "a folder"
                       : log.found == EINVAL ? "not a regular file"
                                             : BeneathCause(log.found);
    std::string note = std::string(name) + " was " + what;
    if (log.asideError == 0) return note + ": moved to " + std::string(aside) + "\n";
    return note + ": removed (" + std::string(aside) + ": " + BeneathCause(log.asideError) + ")\n";
}

std::string BeneathRotateNote(int error, std::string_view name, std::string_view aside) {
    if (error == 0) return std::string();
    return std::string(aside) + " is " + BeneathCause(error) + ": the old " + std::string(name) + " was removed\n";
}

void BeneathForceWalk(bool on) { g_forceWalk.store(on); }

BeneathFd& BeneathFd::operator=(BeneathFd&& other) noexcept {
    if (this != &other) {
        if (result_ >= 0) ::close(result_);
        result_ = other.result_;
        other.result_ = -1;
    }
    return *this;
}

BeneathFd::~BeneathFd() {
    if (result_ >= 0) ::close(result_);
}

int BeneathFd::release() {
    const int fd = result_ >= 0 ? result_ : -1;
    result_ = -1;
    return fd;
}

}  // namespace kov
