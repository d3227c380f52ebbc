#include "platform/folders/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/folders/folders.h"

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

// Checks what was opened as a file: a regular file; the descriptor made
// blocking.
int FileAccept(int fd) {
    Fd file(fd);
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return -errno;
    if (S_ISDIR(st.st_mode)) return -EISDIR;
    if (!S_ISREG(st.st_mode)) return -EINVAL;
    const int status = ::fcntl(file.get(), F_GETFL);
    if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return -errno;
    return file.Release();
}

}  // namespace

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
    if (UseOpenat2() && !options.makeFolders) {
        const int fd = Openat2(baseFd, Join(parts, 0, parts.size()), flags, options.mode);
        if (fd >= 0) return FileAccept(fd);
        if (fd != -ENOSYS) return fd == -ENXIO ? -EINVAL : fd;  // ENXIO: a FIFO without reader or a device
        g_noOpenat2.store(true);
    }
    Fd dir(FolderOpen(baseFd, parts, parts.size() - 1, options.makeFolders && how != Beneath::Read));
    if (dir.get() < 0) return dir.Release();
    const int fd = OpenOne(dir.get(), parts.back(), flags, options.mode);
    if (fd < 0) return fd == -ENXIO ? -EINVAL : fd;
    return FileAccept(fd);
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
    Fd baseFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (baseFd.get() < 0 && errno == ENOENT && how != Beneath::Read && how != Beneath::Folder &&
        FolderEnsure(base)) {
        baseFd.Reset(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (baseFd.get() < 0) return -errno;
    return OpenBeneath(baseFd.get(), relative, how, options);
}

BeneathReplace::BeneathReplace(int baseFd, std::string_view path, const BeneathOptions& options) {
    Start(baseFd, path, options);
}

BeneathReplace::BeneathReplace(const std::string& base, std::string_view path, const BeneathOptions& options) {
    std::string relative;
    error_ = PathBeneath(base, path, &relative);
    if (error_ != 0) return;
    Fd baseFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (baseFd.get() < 0 && errno == ENOENT && FolderEnsure(base))
        baseFd.Reset(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (baseFd.get() < 0) {
        error_ = errno;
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
    // What the name holds now: nothing, an empty file or one of the caller's
    // kind. It is only looked at; a hard link under the name keeps its file.
    const int held = OpenBeneath(folderFd_, name_, Beneath::Read);
    if (held >= 0) {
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
    // The new file beside the name, under a hidden name of its own.
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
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
        case ENOENT: return "missing";
        case EACCES: return "access denied";
        default: return "cannot be opened";
    }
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
