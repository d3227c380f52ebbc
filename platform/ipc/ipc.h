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
// (the mutex, the event, or the caller's bytes). Objects are created with
// O_EXCL and mode 0600 (0660 when a group is configured); every open checks
// the owner, the mode and the header before anything is used; the object is
// unlinked when its last user closes it. Objects left by a crashed run are
// removed with IpcRemoveAll.
//
// This folder is a platform stand-in: it includes no system code.
#pragma once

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
// O_RDWR|O_NOFOLLOW|O_CLOEXEC (a FIFO never blocks the open), created with
// mode 0660 when missing, and must be a regular file of this user. Returns
// the descriptor, or -1 (IpcLastErrno tells why).
int IpcLockFileOpen(const std::string& path);
// Does not wait: Acquired, Busy or Error.
LockResult IpcLockFileTryLock(int fd);
// Unlocks the byte (the descriptor stays open); false on a bad descriptor.
bool IpcLockFileUnlock(int fd);
// Closes the descriptor (its lock goes with it).
void IpcLockFileClose(int fd);

}  // namespace kov::ipc
