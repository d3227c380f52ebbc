// The FS module: files and folders over POSIX descriptors, the errno map,
// numbered history files and the optional per-file statistics.
//
// Sharing: every open of a regular file takes a non-blocking flock, shared
// for a sharing open and exclusive for a "no sharing" open (0x10), so that
// a conflicting open - in this process or another - fails with 7332.
#include "kel/fs/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "kel/base/fs_path.h"
#include "kel/base/kel_base.h"
#include "kel/log/log.h"
#include "kel/tas/tas.h"
#include "platform/folders/beneath.h"
#include "platform/folders/write_all.h"

namespace fs_detail {

// Wraps POSIX calls in functions that return a KelErr, with errno values translated by FsErrMap. A
// handle is the plain descriptor: FsFileOpen locks it, read and write work on it, and
// FsFileCloseEx flushes and closes it. When statistics are on, these calls also report to
// StatOpen, StatIo and StatClose, which share one table under g_statMutex. FsMgrInit has to run
// before statistics can be counted, and FsMgrExit takes the shared state down again. Renames and
// create-or-truncate opens go through folder descriptors instead of whole paths.
constexpr int kStatSlots = 20;
constexpr int kStatTotals = 200;
constexpr int kDirListSlots = 20;
constexpr std::size_t kDirListSlotSize = 568;

struct StatCounts {
    std::uint32_t reads = 0;
    std::int64_t bytesRead = 0;
    std::uint32_t writes = 0;
    std::int64_t bytesWritten = 0;
    std::uint32_t opens = 0;
    std::uint32_t closes = 0;
};

// Counts live under the handle while a file is open and move to its path on close. The path is
// kept as the caller spelled it, so two spellings of one file are counted apart.
struct FileStats {
    std::map<FsHandle, std::pair<std::string, StatCounts>> open;  // at most kStatSlots
    std::map<std::string, StatCounts> totals;                     // at most kStatTotals
};

// Atomic because the Stat functions test it before they take the mutex, which keeps the cost low
// when statistics are off.
std::atomic<bool> g_statActive{false};
// Allocated by FsMgrInit only when the statistics switch is given, and deleted by FsMgrExit.
FileStats* g_stats = nullptr;
TasDiaMutex g_statMutex{};
TasDiaMutex g_fsMutex{};
void* g_dirListSlots = nullptr;

// The length has to stay below FS_PATH_MAX so that the terminating zero still fits a buffer of
// that size.
bool PathOk(const char* path) { return path != nullptr && path[0] != '\0' && std::strlen(path) < FS_PATH_MAX; }

// Both slash kinds count as separators, so "a/b\c.txt" gives "c.txt". A path that ends in a
// separator gives an empty string, and the result points into the argument.
const char* NameTail(const char* path) {
    const char* tail = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') tail = p + 1;
    }
    return tail;
}

// A file that finds no free slot is logged but stays open for the caller. StatIo and StatClose
// later find no entry for its handle and do nothing.
void StatOpen(FsHandle h, const char* path) {
    if (!g_statActive || g_stats == nullptr) return;
    TasDiaMutexLock(&g_statMutex, 0);
    if (g_stats->open.size() >= kStatSlots) {
        LogErrEx(FS_ERR_BUFFER, 3, nullptr, NameTail(path), __FILE__, __LINE__);
    } else if (g_stats->open.count(h) != 0) {
        LogErrEx(FS_ERR_BUFFER, 3, nullptr, NameTail(path), __FILE__, __LINE__);
    } else {
        StatCounts c;
        c.opens = 1;
        g_stats->open.emplace(h, std::make_pair(std::string(path), c));
    }
    TasDiaMutexUnlock(&g_statMutex);
}

void StatIo(FsHandle h, bool write, std::uint32_t bytes) {
    if (!g_statActive || g_stats == nullptr) return;
    TasDiaMutexLock(&g_statMutex, 0);
    auto it = g_stats->open.find(h);
    if (it != g_stats->open.end()) {
        StatCounts& c = it->second.second;
        if (write) {
            ++c.writes;
            c.bytesWritten += bytes;
        } else {
            ++c.reads;
            c.bytesRead += bytes;
        }
    }
    TasDiaMutexUnlock(&g_statMutex);
}

// Adds the handle's counts to the totals of its path. A file opened twice, with 3 reads and then
// 2, ends with 5 reads, 2 opens and 2 closes.
void StatClose(FsHandle h) {
    if (!g_statActive || g_stats == nullptr) return;
    TasDiaMutexLock(&g_statMutex, 0);
    auto it = g_stats->open.find(h);
    if (it != g_stats->open.end()) {
        StatCounts c = it->second.second;
        ++c.closes;
        auto total = g_stats->totals.find(it->second.first);
        if (total != g_stats->totals.end()) {
            StatCounts& t = total->second;
            t.reads += c.reads;
            t.bytesRead += c.bytesRead;
            t.writes += c.writes;
            t.bytesWritten += c.bytesWritten;
            t.opens += c.opens;
            t.closes += c.closes;
        } else if (g_stats->totals.size() >= kStatTotals - 1) {
            LogErr(621, 3, __FILE__, __LINE__);  // no room for another name: the numbers are dropped
        } else {
            g_stats->totals.emplace(it->second.first, c);
        }
        g_stats->open.erase(it);
    }
    TasDiaMutexUnlock(&g_statMutex);
}

// A create-or-truncate open: a new file made beside the name and renamed
// over it (platform/folders), so that whatever stood under the name - a
// symbolic link, a hard link's other file, a FIFO - is replaced, never
// followed or emptied; the folder is reached as configuration is, with no
// link below its root. A file under the name that another open holds against
// this one's sharing stays as it is (EWOULDBLOCK). The handle is the new file
// opened anew through its descriptor with the open's own access flags, locked
// before it takes the name; the file's mode is createMode less the umask.
// A descriptor or -errno.
int CreateAnew(const char* path, int oflags, mode_t createMode, int lockKind) {
    const kov::FolderAndName at = kov::SplitFolderName(path);
    // These two names stand for folders and cannot be replaced by a file, so they are refused
    // before anything is opened.
    if (at.name == "." || at.name == "..") return -EISDIR;
    const kov::BeneathFd folder(kov::OpenFolderAt(at.folder, false));
    if (!folder.ok()) return -folder.error();
    {
        // This lock is only a probe on the file now under the name and ends with the block. A name
        // that cannot be opened for reading, such as one that does not exist yet, skips the probe.
        const kov::BeneathFd now(kov::OpenBeneath(folder.get(), at.name, kov::Beneath::Read));
        if (now.ok() && ::flock(now.get(), lockKind | LOCK_NB) != 0) return -errno;
    }
    kov::BeneathOptions options;
    options.replaceAny = true;
    options.mode = createMode | S_IRUSR | S_IWUSR;  // so that the handle below can open it
    kov::BeneathReplace file(folder.get(), at.name, options);
    if (!file.ok()) return -file.error();
    struct stat made {};
    if (::fstat(file.fd(), &made) != 0) return -errno;
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd());
    // Opening through /proc gives a separate open file description with the caller's access flags,
    // and flock belongs to that description. The lock therefore stays with the returned handle and
    // does not depend on the descriptor inside the replace object.
    const int fd = ::open(self.c_str(), oflags & ~(O_CREAT | O_TRUNC));
    if (fd < 0) return -errno;
    kov::BeneathFd handle(fd);
    // The umask took its bits from the new file's mode: createMode keeps only those left.
    if (::flock(fd, lockKind | LOCK_NB) != 0 || ::fchmod(fd, createMode & made.st_mode & 07777) != 0) return -errno;
    if (const int committed = file.Commit(); committed != 0) return committed;
    // Ownership passes to the caller only here. On the earlier returns the wrapper still holds the
    // descriptor.
    return handle.release();
}

// Renames oldPath to target, each reached as a file of the system's own in
// its folder: the folders as configuration, with no link below their root,
// the names in them (a link under either name is renamed or replaced, never
// followed). 0 or -errno.
int RenameAt(const char* oldPath, const char* target) {
    const kov::FolderAndName from = kov::SplitFolderName(oldPath);
    const kov::FolderAndName to = kov::SplitFolderName(target);
    const kov::BeneathFd fromFolder(kov::OpenFolderAt(from.folder, false));
    if (!fromFolder.ok()) return -fromFolder.error();
    // Declared outside the branch so that the second folder's descriptor is still open when
    // renameat uses it.
    kov::BeneathFd toFolder;
    if (to.folder != from.folder) {
        toFolder = kov::BeneathFd(kov::OpenFolderAt(to.folder, false));
        if (!toFolder.ok()) return -toFolder.error();
    }
    const int toFd = to.folder != from.folder ? toFolder.get() : fromFolder.get();
    return ::renameat(fromFolder.get(), from.name.c_str(), toFd, to.name.c_str()) == 0 ? 0 : -errno;
}

}  // namespace fs_detail

// Takes a positive errno value, so callers holding a -errno result negate it first. Zero maps to
// KEL_OK, which lets a rename result be passed straight through, and unlisted values are logged
// before they become FS_ERR_OTHER.
KelErr FsErrMap(int platformError) {
    switch (platformError) {
        case 0: return KEL_OK;
        case ENOENT:
        case ENOTDIR: return FS_ERR_NO_FILE;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
        case ENAMETOOLONG:
        case ELOOP: return FS_ERR_PATH;
        case EWOULDBLOCK: return FS_ERR_SHARING;
        case EDEADLK:
        case ENOLCK: return FS_ERR_LOCK;
        case EEXIST:
        case ENOTEMPTY: return FS_ERR_EXISTS;
        case EINVAL: return FS_ERR_NOT_FOUND;  // a seek before the start
        case EBADF: return FS_ERR_HANDLE;
        default:
            LogErr(static_cast<KelErr>(platformError), 1, __FILE__, __LINE__);
            return FS_ERR_OTHER;
    }
}

KelErr FsFileOpen(const char* path, std::uint32_t mode, std::uint32_t flags, FsHandle* handle) {
    using namespace fs_detail;
    if (handle == nullptr || !PathOk(path)) return FS_ERR_PATH;
    int oflags = O_CLOEXEC;
    bool directory = false;
    // The directory mode is a value of the two low bits, not a flag, so it is compared before the
    // write bits are tested. Clearing mode then switches off creating, appending and the other
    // options for a folder.
    if ((mode & 0x03) == FS_MODE_DIRECTORY) {
        directory = true;
        oflags |= O_RDONLY | O_DIRECTORY;
        mode = 0;
    } else if (mode & FS_MODE_READWRITE) {
        oflags |= O_RDWR;
    } else if (mode & FS_MODE_WRITE) {
        oflags |= O_WRONLY;
    } else {
        oflags |= O_RDONLY;
    }
    const bool createAnew = (mode & FS_MODE_CREATE_TRUNCATE) != 0;
    if (!createAnew && (mode & FS_MODE_OPEN_OR_CREATE)) oflags |= O_CREAT;
    if (mode & FS_MODE_WRITE_THROUGH) oflags |= O_SYNC;
    if (mode & FS_MODE_NO_BUFFERING) oflags |= O_DSYNC;
    // Without the normal-attributes flag a new file is read-only. The open that creates it may
    // still write, because the mode bits apply only to later opens.
    const mode_t createMode = (flags & FS_FLAG_NORMAL_ATTRIBUTES) != 0 ? KEL_FILE_MODE : 0444;
    const int lockKind = (mode & FS_MODE_NO_SHARING) != 0 ? LOCK_EX : LOCK_SH;
    if (createAnew) {
        const int made = CreateAnew(path, oflags, createMode, lockKind);
        if (made < 0) return FsErrMap(-made);
        if (mode & FS_MODE_APPEND) ::lseek(made, 0, SEEK_END);
        *handle = made;
        StatOpen(made, path);
        return KEL_OK;
    }
    const int fd = ::open(path, oflags, createMode);
    if (fd < 0) return FsErrMap(errno);
    if (!directory) {
        if (::flock(fd, lockKind | LOCK_NB) != 0) {
            // errno is saved first because close may overwrite it.
            const int err = errno;
            ::close(fd);
            return err == EWOULDBLOCK ? FS_ERR_SHARING : FsErrMap(err);
        }
    }
    // Appending only sets the starting position. O_APPEND is not used, so a later FsFileSeek also
    // moves where the next write goes.
    if (mode & FS_MODE_APPEND) ::lseek(fd, 0, SEEK_END);
    *handle = fd;
    StatOpen(fd, path);
    return KEL_OK;
}

// Makes a single read call, so fewer bytes than wanted may arrive. At the end of the file the
// result is KEL_OK with a count of 0, and that call still counts as a read in the statistics.
KelErr FsFileRead(FsHandle handle, void* buffer, std::uint32_t wanted, std::uint32_t* read) {
    if (read != nullptr) *read = 0;
    if (handle == FS_INVALID_HANDLE) return FS_ERR_HANDLE;
    if (buffer == nullptr && wanted > 0) return FS_ERR_PATH;
    const ssize_t n = ::read(handle, buffer, wanted);
    if (n < 0) return FsErrMap(errno);
    if (read != nullptr) *read = static_cast<std::uint32_t>(n);
    fs_detail::StatIo(handle, false, static_cast<std::uint32_t>(n));
    return KEL_OK;
}

KelErr FsFileWrite(FsHandle handle, const void* buffer, std::uint32_t bytes, std::uint32_t* written) {
    if (written != nullptr) *written = 0;
    if (handle == FS_INVALID_HANDLE) return FS_ERR_HANDLE;
    if (buffer == nullptr && bytes > 0) return FS_ERR_PATH;
    std::size_t done = 0;
    const int wrote = kov::WriteAll(handle, buffer, bytes, &done);
    // Set before the error check so that the caller learns how much was written when a write fails
    // part way. The statistics count only writes that completed.
    if (written != nullptr) *written = static_cast<std::uint32_t>(done);
    if (wrote != 0) return FsErrMap(-wrote);
    fs_detail::StatIo(handle, true, static_cast<std::uint32_t>(done));
    return KEL_OK;
}

// A method other than 1 or 2 seeks from the start. A target before the start makes lseek fail with
// EINVAL, which comes back as FS_ERR_NOT_FOUND.
KelErr FsFileSeek(FsHandle handle, std::int32_t distance, int method, std::uint32_t* position) {
    if (handle == FS_INVALID_HANDLE) return FS_ERR_HANDLE;
    const int whence = method == 1 ? SEEK_CUR : method == 2 ? SEEK_END : SEEK_SET;
    const off_t at = ::lseek(handle, distance, whence);
    if (at < 0) return FsErrMap(errno);
    // The position is handed out in 32 bits, so an offset above 4294967295 is reported as an error
    // and not cut off.
    if (at > 0xFFFFFFFFLL) return FS_ERR_OTHER;
    if (position != nullptr) *position = static_cast<std::uint32_t>(at);
    return KEL_OK;
}

KelErr FsFileCloseEx(FsHandle handle, int flush) {
    if (handle == FS_INVALID_HANDLE) return FS_ERR_HANDLE;
    struct stat st {};
    const bool haveAttributes = ::fstat(handle, &st) == 0;
    const bool readOnly = haveAttributes && (st.st_mode & 0222) == 0;
    // Only a regular file with at least one write permission bit is flushed, judged by the file's
    // mode and not by how it was opened. A failed flush is at most logged, and the close goes
    // ahead.
    if (flush == 1 && !readOnly && haveAttributes && S_ISREG(st.st_mode)) {
        if (::fsync(handle) != 0 && errno != EACCES && errno != EINVAL && errno != EBADF) {
            char text[32];
            std::snprintf(text, sizeof text, "err=%d,att=%x", errno, static_cast<unsigned>(st.st_mode));
            LogErrEx(FS_ERR_FLUSH, 2, nullptr, text, __FILE__, __LINE__);
        }
    }
    // The entry goes before the descriptor does. Once closed, the number can be given to another
    // open at once, and StatOpen would then find the handle already taken.
    fs_detail::StatClose(handle);
    if (::close(handle) != 0) return FsErrMap(errno);
    return KEL_OK;
}

KelErr FsFileClose(FsHandle handle) { return FsFileCloseEx(handle, 1); }

// Gives the last modification in whole seconds since 1970, with the fraction dropped and early
// times raised to a floor, so a success never yields less than 315532800.
KelErr FsFileTimeGet(FsHandle handle, std::uint32_t* seconds) {
    if (seconds == nullptr) return FS_ERR_PATH;
    if (handle == FS_INVALID_HANDLE) return FS_ERR_HANDLE;
    struct stat st {};
    if (::fstat(handle, &st) != 0) return FsErrMap(errno);
    // Times before 1980 cannot be held by the file system's record: 1980-01-01 00:00:00 then.
    const std::int64_t t = st.st_mtim.tv_sec;
    *seconds = t < 315532800 ? 315532800u : static_cast<std::uint32_t>(t);
    return KEL_OK;
}

// Removes the name itself, so a symbolic link is deleted and its target stays. A folder is
// refused; FsDirRemove is for those.
KelErr FsFileDelete(const char* path) {
    if (!fs_detail::PathOk(path)) return FS_ERR_PATH;
    return ::unlink(path) == 0 ? KEL_OK : FsErrMap(errno);
}

KelErr FsFileRename(const char* oldPath, const char* newName) {
    if (!fs_detail::PathOk(oldPath) || !fs_detail::PathOk(newName)) return FS_ERR_PATH;
    // The new name's folder is dropped: a rename never moves a file elsewhere.
    char target[FS_PATH_MAX * 2];
    KelErr err = FsDirNameGet(oldPath, target, sizeof target);
    if (err != KEL_OK) return err;
    const bool hadDir = std::strpbrk(oldPath, "/\\") != nullptr;
    // An empty folder is ambiguous: for a bare "a.txt" it means the current folder, but when the
    // old path had a separator it means the root. Without the slash, a file in the root would get
    // a relative target.
    if (hadDir && target[0] == '\0') std::snprintf(target, sizeof target, "/");
    err = FsPathCat(target, fs_detail::NameTail(newName), sizeof target);
    if (err != KEL_OK) return err;
    // The buffer is twice the limit so that joining has room, and the result is then held to the
    // same length rule as PathOk.
    if (std::strlen(target) >= FS_PATH_MAX) return FS_ERR_PATH;
    return FsErrMap(-fs_detail::RenameAt(oldPath, target));
}

// Creates only the last part of the path. A missing parent gives FS_ERR_NO_FILE and a name already
// in use gives FS_ERR_EXISTS.
KelErr FsDirCreate(const char* path) {
    if (!fs_detail::PathOk(path)) return FS_ERR_PATH;
    return ::mkdir(path, KEL_DIR_MODE) == 0 ? KEL_OK : FsErrMap(errno);
}

// Only an empty folder can be removed; one with entries gives FS_ERR_EXISTS.
KelErr FsDirRemove(const char* path) {
    if (!fs_detail::PathOk(path)) return FS_ERR_PATH;
    return ::rmdir(path) == 0 ? KEL_OK : FsErrMap(errno);
}

KelErr FsCurDirGet(char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) return FS_ERR_CURDIR;
    char cwd[FS_PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return errno == ERANGE ? FS_ERR_CURDIR : FsErrMap(errno);
    const std::size_t n = std::strlen(cwd);
    // The path is copied only if it fits whole with its terminator, so the caller's buffer is
    // untouched on failure.
    if (n >= FS_PATH_MAX - 1 || n + 1 > size) return FS_ERR_CURDIR;
    std::memcpy(buffer, cwd, n + 1);
    return KEL_OK;
}

// Shifts the numbered files up by one and leaves number 0 free. With count 3, file 2 is deleted, 1
// becomes 2 and 0 becomes 1; with count 1, only file 0 is deleted.
KelErr FsFileHistory(const char* directory, const char* base, const char* extension, int count) {
    if (directory == nullptr || base == nullptr || extension == nullptr) return FS_ERR_PATH;
    char stem[FS_PATH_MAX];
    std::snprintf(stem, sizeof stem, "%s", directory);
    KelErr err = FsPathCat(stem, base, sizeof stem);
    if (err != KEL_OK) {
        LogErrEx(err, 1, nullptr, base, __FILE__, __LINE__);
        return err;
    }
    char oldest[FS_PATH_MAX + 32];
    std::snprintf(oldest, sizeof oldest, "%s%d.%s", stem, count - 1, extension);
    (void)FsFileDelete(oldest);
    KelErr result = KEL_OK;
    // Runs from the highest number down so that each target has already been vacated. Upwards,
    // file 0 would replace file 1 before that was moved.
    for (int c = count - 1; c >= 1; --c) {
        char from[FS_PATH_MAX + 32];
        char to[FS_PATH_MAX];
        std::snprintf(from, sizeof from, "%s%d.%s", stem, c - 1, extension);
        // Built from the base name alone, since FsFileRename keeps the folder of the old path.
        std::snprintf(to, sizeof to, "%s%d.%s", base, c, extension);
        // Each pass overwrites the result, so gaps among the older numbers do not count and the
        // return value tells whether file 0 became file 1.
        result = FsFileRename(from, to);
    }
    return result;
}

KelErr FsMgrInit() {
    using namespace fs_detail;
    TasDiaMutexCreate("FsFkt", &g_fsMutex);
    g_dirListSlots = std::calloc(kDirListSlots, kDirListSlotSize);
    // A failed allocation is logged, and the rest of the setup still runs and returns KEL_OK.
    if (g_dirListSlots == nullptr) LogErr(FS_ERR_DIRLIST, 3, __FILE__, __LINE__);
    g_statActive = false;
    if (KelInitArgFlagGet("--kel-fs-stat") != 0) {
        g_stats = new (std::nothrow) FileStats();
        if (g_stats != nullptr) {
            TasDiaMutexCreate("FileStatistik", &g_statMutex);
            // Set last, when both the table and its mutex exist, because the Stat functions go by
            // this flag. If the allocation fails, statistics simply stay off.
            g_statActive = true;
        }
    }
    KelMgrInitSet(KEL_MGR_FS, FsMgrInit);
    return KEL_OK;
}

KelErr FsMgrExit() {
    using namespace fs_detail;
    std::free(g_dirListSlots);
    g_dirListSlots = nullptr;
    TasDiaMutexDelete(&g_fsMutex);
    if (g_statActive) {
        // Cleared before the mutex and the table go, so that a later Stat call returns at its
        // first test.
        g_statActive = false;
        TasDiaMutexDelete(&g_statMutex);
        delete g_stats;
        g_stats = nullptr;
    }
    KelMgrInitClear(KEL_MGR_FS);
    return KEL_OK;
}
