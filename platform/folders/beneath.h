// Opening files and folders beneath a base folder, resolved by the kernel at
// the moment of use.
//
// Every path that comes from outside (a setting, a peer's request) and must
// stay inside one of the system's folders is opened here, never checked as a
// string first and opened by name later: the base folder is opened, and the
// path is resolved from its descriptor with openat2 (RESOLVE_BENEATH,
// RESOLVE_NO_SYMLINKS, RESOLVE_NO_MAGICLINKS), so nothing swapped in between
// a check and the use can lead elsewhere. Where the kernel lacks openat2
// (ENOSYS), the path is walked one component at a time with O_NOFOLLOW and
// O_DIRECTORY from the base's descriptor, which refuses the same paths.
//
// Refused everywhere: a ".." part, an absolute path outside the base, a
// symbolic link at any component (the base folder itself, which comes from
// the configuration, may be reached through links). Files are regular files
// only: a FIFO, a device or a socket is refused and never blocks the open.
//
// A file written whole is never written in place: BeneathReplace writes a new
// file beside the name and renames it over the name when it is complete, so
// a hard link planted under the name is replaced, never written through, and
// a reader never sees half a file.
//
// Results are a descriptor (>= 0, close-on-exec, blocking) or -errno:
//   EXDEV   the path leaves the base (a ".." part, an absolute path elsewhere)
//   ELOOP   a symbolic link at some component
//   EISDIR  a folder where a file is wanted
//   ENOTDIR a file where a folder is wanted
//   EINVAL  not a regular file (a FIFO, a device, a socket)
//   EEXIST  BeneathReplace found a file of another kind (left untouched)
//   ENOENT  a component is missing (for Read and Folder)
// or the open's own errno (EACCES, ...).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace kov {

enum class Beneath {
    Read,        // an existing regular file, read only
    Append,      // a regular file for appending, created when missing
    Update,      // a regular file for reading and writing in place, created when missing, never emptied
    Folder,      // an existing folder: a descriptor to open further paths beneath
    FolderMake,  // a folder, made (mode 0750) with every missing folder on the way
};

struct BeneathOptions {
    // BeneathReplace: an existing non-empty file is replaced only when it
    // starts with these bytes (the kind of file the caller writes, "BM" for
    // a bitmap); any other file is refused with EEXIST. Empty: an existing
    // non-empty file is always refused.
    std::string_view signature;
    // Append, Update and BeneathReplace: make the missing folders of the path first (0750).
    bool makeFolders = false;
    // The mode of a file created by Append, Update or BeneathReplace (less the umask).
    mode_t mode = 0640;
};

// Opens path beneath the folder open at baseFd; path is relative (an
// absolute one is EXDEV). "" or "." names the base itself (Folder kinds).
int OpenBeneath(int baseFd, std::string_view path, Beneath how, const BeneathOptions& options = {});

// Opens path beneath the folder base. An absolute path must lie below base,
// compared component by component with base as given or as resolved; a
// relative one is taken from base. The base is made (0750) when missing for
// every kind but Read and Folder.
int OpenBeneath(const std::string& base, std::string_view path, Beneath how, const BeneathOptions& options = {});

// The part of path below base, with no empty, "." or ".." parts ("" for base
// itself): 0, or EXDEV for a ".." part or an absolute path outside base.
int PathBeneath(const std::string& base, std::string_view path, std::string* relative);

// Text for a refusal's errno, for trace lines ("outside its folder", ...).
const char* BeneathCause(int error);

// Resolves by the component walk even where the kernel offers openat2, so
// that tests cover the fallback as well. Off by default.
void BeneathForceWalk(bool on);

// An owned descriptor: closed when it goes out of scope.
class BeneathFd {
public:
    BeneathFd() = default;
    explicit BeneathFd(int result) : result_(result) {}
    BeneathFd(BeneathFd&& other) noexcept : result_(other.result_) { other.result_ = -1; }
    BeneathFd& operator=(BeneathFd&& other) noexcept;
    BeneathFd(const BeneathFd&) = delete;
    BeneathFd& operator=(const BeneathFd&) = delete;
    ~BeneathFd();
    bool ok() const { return result_ >= 0; }
    int get() const { return result_ >= 0 ? result_ : -1; }
    // The errno of a refusal, 0 when open.
    int error() const { return result_ >= 0 ? 0 : -result_; }
    // Hands the descriptor over; -1 afterwards.
    int release();

private:
    int result_ = -1;
};

// A file that replaces the one under a name beneath a folder. The path is
// resolved as OpenBeneath resolves it; the name may be missing, or hold an
// empty file or one that starts with options.signature (a link, a folder, a
// FIFO or device, or a file of another kind is refused as above). The new
// file is made beside the name (a hidden temporary name in the same folder)
// and written through fd(); Commit() renames it over the name in the
// folder's descriptor. Until then the name keeps what it held; a
// replacement that is not committed removes its new file.
class BeneathReplace {
public:
    BeneathReplace(const std::string& base, std::string_view path, const BeneathOptions& options = {});
    BeneathReplace(int baseFd, std::string_view path, const BeneathOptions& options = {});
    BeneathReplace(BeneathReplace&& other) noexcept;
    BeneathReplace& operator=(BeneathReplace&& other) noexcept;
    BeneathReplace(const BeneathReplace&) = delete;
    BeneathReplace& operator=(const BeneathReplace&) = delete;
    ~BeneathReplace();
    bool ok() const { return error_ == 0; }
    // The errno of a refusal or of a failed commit, 0 otherwise.
    int error() const { return error_; }
    // The new file, open for reading and writing; -1 when refused or committed.
    int fd() const { return fd_; }
    // Closes the new file and renames it over the name: 0 or -errno (the
    // name keeps what it held and the new file is removed).
    int Commit();

private:
    void Start(int baseFd, std::string_view path, const BeneathOptions& options);
    void Discard();
    int error_ = 0;
    int folderFd_ = -1;
    int fd_ = -1;
    std::string temp_, name_;
};

}  // namespace kov
