// Named kernel objects shared between processes: shared memory, robust
// recursive mutexes, auto-reset events and lock files.
//
// Names are given in the Windows form the system uses ("Global\\X",
// "QUARN\\X" or a bare "X") and mapped to POSIX shared-memory names below a
// configurable prefix, so parallel test runs never meet:
//   "Global\\X" -> "/<prefix>.G.X", "QUARN\\X" -> "/<prefix>.Q.X", "X" -> "/<prefix>.S.X"
// where every character of X outside [A-Za-z0-9_-] is written as "%XX".
//
// Every object is one POSIX shared-memory object: a page of our own header
// (magic, kind, user count, a guard mutex) followed by the object's body
// (the mutex, the event, or the caller's bytes). An object is made complete
// under a name of its own ("/<prefix>.T.<pid>.<n>", mode 0600, or 0660 when a
// group is configured) and then linked under its name, so no process ever
// sees half an object. Every open checks the owner, the mode, the size and
// the header before anything is used; the object is unlinked when its last
// user closes it. Objects left by a crashed run are removed with IpcRemoveAll.
//
// What others may plant under a name of the system's (an object of another
// user, one open to other users, one of the wrong size or with contents that
// are not of this layout) is never used: a Create puts its own object in its
// place (one atomic exchange of the two names, given back at once should the
// name meanwhile hold another object, so a live peer's good object is never
// removed), and where this user cannot remove what is there (another user's,
// in the sticky /dev/shm) the Create is refused at once with a text that
// names the object and why (IpcRefusalLast). Lock files are treated alike.
//
// This folder is a platform stand-in: it includes no system code.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace kov::ipc {

enum class IpcResult {
    Ok = 0,
    Exists,     // create: an object of that name exists already
    NotFound,   // open: no object of that name (or it is being removed)
    Denied,     // open: wrong owner, mode or group
    Invalid,    // bad name, bad argument, or an object whose header is not ours / not of that kind
    TimedOut,   // a timed wait ended without the object
    Error,      // any other platform failure (errno kept in IpcLastErrno)
};

// The errno of the last failing platform call in this thread (0 when none).
int IpcLastErrno();

// ---- names -----------------------------------------------------------------
// The prefix in force: set by IpcPrefixSet, else the environment variable
// KOV_IPC_PREFIX, else "kov". Only [A-Za-z0-9_-], 1 to 64 characters.
std::string IpcPrefixGet();
// Sets the prefix for this process; false (and nothing changed) for a bad one.
// An empty text goes back to the environment / default.
bool IpcPrefixSet(std::string_view prefix);

// The POSIX name of a Windows-form name under the prefix in force, or "" when
// the result would not be a valid name (too long, empty).
std::string IpcPosixName(std::string_view windowsName);

// Access of created objects: mode 0600, or 0660 with a group: the one set
// here, else the environment variable KOV_IPC_GROUP (number or name). -1
// goes back to the environment.
void IpcGroupSet(gid_t group);
// The group in force (IpcGroupSet, else KOV_IPC_GROUP), or -1 for none.
gid_t IpcGroupGet();
// Removes every object under "/<prefix>." whose name (after the prefix and the
// kind letter, e.g. "G.") begins with one of the given name starts (all
// objects when the list is empty) and that this user owns, named semaphores
// under the prefix included. Returns the count.
int IpcRemoveAll(std::string_view prefix, std::initializer_list<std::string_view> nameStarts = {});
// True when an object of that Windows-form name exists under the prefix.
bool IpcExists(std::string_view windowsName);
// Number of objects under "/<prefix>." other than named semaphores (for tests
// and diagnostics).
int IpcCount(std::string_view prefix);

// ---- what lies under a name ---------------------------------------------------
// Why an object or lock file under one of the system's names is not this
// user's own, in the order they are looked for.
enum class IpcFault {
    None,
    OtherOwner,     // "another user's object"
    OpenToOthers,   // "open to other users": access for others beyond the configured group
    WrongSize,      // "of the wrong size"
    WrongContents,  // "not of this system's layout": header, magic, version or kind
};
const char* IpcFaultText(IpcFault fault);
// The owner and access of a file that must be this user's own: OtherOwner,
// OpenToOthers or None. Group access is this user's only with the configured
// group (IpcGroupGet) as the file's group.
IpcFault IpcAccessFault(const struct stat& st);
// The last object or lock file this process refused because it could not
// put its own in its place: "<path> refused: <cause>, and this user cannot
// remove it (<reason>)"; empty when none since IpcRefusalClear. Each
// refusal, and each replacement ("<path> refused: <cause>: replaced"), is
// also said on the standard output, after "IPC: ".
std::string IpcRefusalLast();
void IpcRefusalClear();
// Puts temp (a complete object or file of this user's, in the folder open at
// dirFd, AT_FDCWD for absolute paths) under name in place of what lay there
// when it was looked at (found, its lstat): the two names are exchanged in
// one step, and when the name held something else by then (another process
// put its own in place meanwhile), that goes back at once, so nothing but
// what was looked at is ever removed. 0: temp's file lies under name and
// what was there is gone; EEXIST: the name holds something else, left there
// (temp is still the caller's); ENOENT: nothing lies under the name now;
// else the errno of the exchange (EPERM, EACCES: what lies there is not
// this user's to remove).
int IpcPutInPlace(int dirFd, const char* temp, const char* name, const struct stat& found);

// ---- shared memory -----------------------------------------------------------
class SharedMemory {
public:
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Creates a new zero-filled object of `size` bytes (O_EXCL: Exists when the
    // name is taken) and maps it.
    static IpcResult Create(std::string_view windowsName, std::size_t size, std::unique_ptr<SharedMemory>* out);
    // Opens and maps an existing object; its size is the creator's.
    static IpcResult Open(std::string_view windowsName, std::unique_ptr<SharedMemory>* out);

    // The caller's bytes (null after Unmap) and their count.
    std::uint8_t* Data() const { return data_; }
    std::size_t Size() const { return size_; }
    // Drops this process's view of the bytes; the object stays open (and
    // counted) until the handle is destroyed.
    void Unmap();
    const std::string& PosixName() const { return posixName_; }

private:
    SharedMemory() = default;
    friend struct IpcObjectAccess;
    int fd_ = -1;
    void* header_ = nullptr;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::string posixName_;
};

// ---- robust recursive mutex --------------------------------------------------
// A process-shared mutex: the owning thread may lock it again and must unlock
// it as often; a mutex whose owner died is handed to the next locker
// (LockResult::Abandoned), already made consistent.
enum class LockResult { Acquired, Abandoned, Busy, TimedOut, Error };

class NamedMutex {
public:
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    static IpcResult Create(std::string_view windowsName, std::unique_ptr<NamedMutex>* out);
    static IpcResult Open(std::string_view windowsName, std::unique_ptr<NamedMutex>* out);

    // Waits without limit.
    LockResult Lock();
    // Does not wait (Busy when another thread holds it).
    LockResult TryLock();
    // Waits at most timeoutMs of kov::ClockGet() time.
    LockResult LockFor(std::int64_t timeoutMs);
    // false when the calling thread does not hold the mutex.
    bool Unlock();
    const std::string& PosixName() const { return posixName_; }

private:
    NamedMutex() = default;
    friend struct IpcObjectAccess;
    int fd_ = -1;
    void* header_ = nullptr;
    std::string posixName_;
};

// ---- auto-reset event ----------------------------------------------------------
// Set wakes one waiter (or the next one to wait) and resets itself.
class NamedEvent {
public:
    ~NamedEvent();
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    // Created not signalled.
    static IpcResult Create(std::string_view windowsName, std::unique_ptr<NamedEvent>* out);
    static IpcResult Open(std::string_view windowsName, std::unique_ptr<NamedEvent>* out);

    bool Set();
    bool Reset();
    // Waits until set (timeoutMs < 0: without limit) and consumes the signal.
    // Ok, TimedOut or Error.
    IpcResult Wait(std::int64_t timeoutMs);
    const std::string& PosixName() const { return posixName_; }

private:
    NamedEvent() = default;
    friend struct IpcObjectAccess;
    int fd_ = -1;
    void* header_ = nullptr;
    std::string posixName_;
};

// ---- lock files ------------------------------------------------------------------
// A lock on the first byte of a file, held by the open file description
// (F_OFD_SETLK): two openings exclude each other even in one process, and the
// lock dies with the holder. Its folder is reached beneath its root with no
// link on the way (ELOOP otherwise); the file is opened
// O_RDWR|O_NOFOLLOW|O_CLOEXEC (a FIFO never blocks the open: it is refused,
// EINVAL, as a link is, ELOOP). A missing file is made with the objects'
// mode (0600, 0660 with the group) beside its name and linked under it. A
// regular file under the name that is another user's or open to others
// (anyone who can open it can lock it, and hold the lock for good) is
// replaced by a new one of this user's, never taken; where it cannot be
// removed the open is refused (EPERM) with the text IpcRefusalLast names.
// Returns the descriptor, or -1 (IpcLastErrno tells why).
int IpcLockFileOpen(const std::string& path);
// The same for the lock file name in the folder open at folderFd; shown is
// the path the refusals and replacements name.
int IpcLockFileOpenAt(int folderFd, const std::string& name, const std::string& shown);
// Does not wait: Acquired, Busy or Error.
LockResult IpcLockFileTryLock(int fd);
// Unlocks the byte (the descriptor stays open); false on a bad descriptor.
bool IpcLockFileUnlock(int fd);
// Closes the descriptor (its lock goes with it).
void IpcLockFileClose(int fd);

}  // namespace kov::ipc
