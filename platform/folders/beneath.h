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
// symbolic link at any component (a base folder given as a path is reached
// as OpenFolderAt reaches it: through links only up to its root, which is
// configuration). Files are regular files
// only: a FIFO, a device or a socket is refused and never blocks the open.
//
// A file written whole is never written in place: BeneathReplace writes a new
// file beside the name and renames it over the name when it is complete, so
// a hard link planted under the name is replaced, never written through, and
// a reader never sees half a file.
//
// A file that is appended to or written in place has one name: a file with a
// second name (a hard link planted under the name) is refused, so that
// nothing reaches the file behind the other name. A log the system keeps
// (OpenLogBeneath) is appended to only while the name holds the process's
// own file; anything else under its name is moved aside and a new file made.
//
// One sign for failures throughout: every function here whose int answer
// tells success or failure answers a descriptor (>= 0) or 0 for success and
// -errno for a failure; an errno handed in (BeneathCause, BeneathRotateNote) or kept in a
// field or accessor named so (BeneathLog's error, found and asideError,
// BeneathFd::error(), BeneathReplace::error()) is the errno itself, as errno
// holds it.
//
// Results are a descriptor (>= 0, close-on-exec, blocking) or -errno:
//   EXDEV   the path leaves the base (a ".." part, an absolute path elsewhere)
//   ELOOP   a symbolic link at some component
//   EISDIR  a folder where a file is wanted
//   ENOTDIR a file where a folder is wanted
//   EINVAL  not a regular file (a FIFO, a device, a socket)
//   EMLINK  a file with a second name (Append, Update)
//   EEXIST  BeneathReplace found a file of another kind (left untouched)
//   ENOENT  a component is missing (for Read and Folder)
// or the open's own errno (EACCES, ...).
#pragma once

#include <sys/types.h>

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kov {

enum class Beneath {
    Read,        // an existing regular file, read only
    Append,      // a regular file with one name for appending, created when missing
    Update,      // a regular file with one name for reading and writing in place, created when missing, never emptied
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
    // BeneathReplace: the name is the caller's own (a log image, a backup, a
    // registry): whatever it holds (a file of any kind, a symbolic link, a
    // FIFO) is replaced by the rename, never opened or followed; only a
    // folder is refused (EISDIR). signature is not looked at.
    bool replaceAny = false;
    // BeneathReplace: the new file takes the name with this suffix (".tmp")
    // instead of a hidden name of its own; whatever stands under that name
    // (a leftover of a writer that died, a link) is removed first, and what
    // cannot be removed (a folder) makes the replacement fail (EBUSY, said
    // of the temporary name).
    std::string_view tempSuffix;
};

// Opens path beneath the folder open at baseFd; path is relative (an
// absolute one is EXDEV). "" or "." names the base itself (Folder kinds).
int OpenBeneath(int baseFd, std::string_view path, Beneath how, const BeneathOptions& options = {});

// Opens path beneath the folder base. An absolute path must lie below base,
// compared component by component with base as given or as resolved; a
// relative one is taken from base. The base is opened as OpenFolderAt opens
// it (no link below its root) and made (0750) when missing for every kind
// but Read and Folder.
int OpenBeneath(const std::string& base, std::string_view path, Beneath how, const BeneathOptions& options = {});

// The part of path below base, with no empty, "." or ".." parts ("" for base
// itself): 0, or EXDEV for a ".." part or an absolute path outside base.
int PathBeneath(const std::string& base, std::string_view path, std::string* relative);

// Text for a refusal's errno, for trace lines and error texts ("outside its
// folder", "a symbolic link on the way", ...); an errno that is no refusal of
// these primitives in the system's words (strerror: "No space left on device").
const char* BeneathCause(int error);

// A log the system appends to, name in the folder open at folderFd. The
// name is appended to only when it holds the process's own file: a regular
// file with one link, of the process's user. Nothing else under it is ever
// opened for writing. A symbolic link (dangling or not) is neither followed
// nor touched: the log is refused (ELOOP) and its caller says so. Anything
// else (a file with a second name, a FIFO or device, a folder, another
// user's file) is renamed to aside in the same folder (removed when that
// rename fails) and a new file is made (O_CREAT | O_EXCL | O_NOFOLLOW,
// options.mode). fresh: the log starts anew, whatever file the name holds
// is moved aside (the start of a trace, whose old file becomes its ".bak"),
// a symbolic link still refused. An empty aside: what is moved aside is
// removed. Nothing blocks: a FIFO is probed non-blocking.
struct BeneathLog {
    int fd = -1;            // open for appending (close-on-exec, blocking); -1 when it cannot be had
    int error = 0;          // why fd is -1: ELOOP a symbolic link under the name, or the errno of the last step
    int found = 0;          // what stood under the name in place of the log and was moved aside:
                            // EMLINK a file with a second name, EINVAL a FIFO or device, EISDIR a
                            // folder, EPERM another user's file or one that cannot be written; 0 none
    int asideError = 0;     // the moving aside failed with this errno, and the name was removed
    dev_t device = 0;       // the file open at fd
    ino_t inode = 0;
};
BeneathLog OpenLogBeneath(int folderFd, std::string_view name, std::string_view aside, bool fresh,
                          const BeneathOptions& options = {});

// Whether name in the folder open at folderFd still holds the log open at
// log.fd alone: 0, or why not: -ENOENT (moved away or removed), -ESTALE
// (another file under the name), -EMLINK (a second name). size (optional)
// gets the file's size. One stat of the name, nothing opened.
int LogStillNamed(int folderFd, std::string_view name, const BeneathLog& log, off_t* size = nullptr);

// A path's folder ("." for a bare name, "/" at the top) and its last part,
// for the files whose folder is configuration and whose name is their own.
struct FolderAndName {
    std::string folder, name;
};
FolderAndName SplitFolderName(const std::string& path);

// The regular file at path opened for reading, its folder reached as given
// (configuration) and its name opened as OpenBeneath's Read opens it: no
// link followed, a FIFO or folder refused without waiting. A descriptor or
// -errno.
int OpenFileAt(const std::string& path);

// A file of the caller's own written whole at path (a registry of counters,
// a persistence image, a mark): its folder is configuration, reached as
// given and made (0750) when missing; the data goes to a new file beside the
// name (options.mode) that is renamed over it, so whatever stood under the
// name (a link, a hard link's other file, a FIFO) is replaced, never written
// through; a folder there is refused (EISDIR). durable: the file and the
// folder are flushed to the disk. 0 or -errno.
int ReplaceFileWhole(const std::string& path, std::string_view data, bool durable, const BeneathOptions& options = {});

// The line a log starts with when OpenLogBeneath found something else under
// its name ("printer.log was a symbolic link: moved to printer.log.bak\n")
// or could not keep the file before (as BeneathRotateNote); "" otherwise.
std::string BeneathLogNote(const BeneathLog& log, std::string_view name, std::string_view aside);

// The line a log starts with when its rotation could not keep the full file
// (MoveAsideBeneath answered -error): "" for 0.
std::string BeneathRotateNote(int error, std::string_view name, std::string_view aside);

// Moves a log aside (a rotation): renames name to aside in the folder open
// at folderFd; a file or a link under aside is replaced, never followed,
// also when name is a folder (the file or link is removed first). When the
// rename fails (a folder under aside), name is removed instead (a
// file, a link or an empty folder) and the rename's -errno is answered; 0
// when renamed or nothing was there. An empty aside: name is removed.
int MoveAsideBeneath(int folderFd, std::string_view name, std::string_view aside);

// The folder a path of the system's own is reached beneath, and the rest of
// the path below it. A path below KOV_ROOT or KOV_RUNTIME_ROOT (the nearer
// one when both hold it) is reached beneath that root; else a path below a
// folder set by its own variable (KOV_STORECARD_DIR, KOV_COMMONDATA_DIR, ...,
// the longest one that holds it) beneath that folder; else (a relative path,
// a ".." part, a folder of no root) the path is its own base. The base is
// configuration and may be reached through links; the rest never is.
struct RootedPath {
    std::string base, rest;
};
RootedPath RootOf(const std::string& path);

// Opens the folder at path as RootOf tells: the base as given (made, 0750,
// when missing and make is set), every part below it beneath the base with no
// link on the way (made where missing when make is set). A descriptor or
// -errno (ELOOP a symbolic link below the base, ENOTDIR a file there).
int OpenFolderAt(const std::string& path, bool make);

// The hidden temporary names BeneathReplace makes: ".<name>.<pid>.<n>.tmp".
// A name of that form gives the pid that made it and the name it was for.
struct TempName {
    pid_t pid = 0;
    std::string name;
};
bool TempNameParse(std::string_view entry, TempName* out);

// Removes the leftovers in the folder open at folderFd: the temporary files
// of BeneathReplace whose name ends with one of nameEnds (every one when the
// list is empty) and whose process is gone, or whose pid now belongs to a
// process that started after the file was last written (the pid was reused).
// The temporary files of a living process stay. Answers how many went.
int RemoveLeftoversBeneath(int folderFd, std::initializer_list<std::string_view> nameEnds = {});

// Whether the process pid is alive and started no later than the time given
// (seconds since the epoch, the last change of a file it may have made),
// give or take 2 s as its start is known to the whole second: false for a
// pid that is gone, or reused by a process started more than 2 s later.
bool ProcessAliveSince(pid_t pid, time_t since);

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
    // Closes the new file and moves it into place under name, in the same
    // folder, only when name holds nothing (renameat2 RENAME_NOREPLACE): no
    // file, link or folder there is ever replaced. -EEXIST when name is
    // taken: the new file stays, for another try under another name; 0 or
    // another -errno end the replacement as Commit does.
    int CommitUnderNewName(std::string_view name);

private:
    void Start(int baseFd, std::string_view path, const BeneathOptions& options);
    void Discard();
    int error_ = 0;
    int folderFd_ = -1;
    int fd_ = -1;
    std::string temp_, name_;
};

// A file of the caller's own at path (a registry, a counters file) replaced
// whole: its folder reached as BeneathReplace(base, ...) reaches a base,
// whatever the name holds replaced (options.replaceAny), the new file named
// "<name><tempSuffix>" (whatever stood there removed first) with mode.
BeneathReplace ReplaceOwnFile(const std::string& path, std::string_view tempSuffix, mode_t mode);

}  // namespace kov
