/*
 * Turns a pipe name into a socket file path and gives the server and the client their ends of a
 * stream connection there. Both sides derive the path with the same functions, so a change to the
 * encoding must reach both at once. The server readies the folder, takes the lock file, and only
 * then removes a leftover socket and binds its own; Accept, Suspend and Resume work under that one
 * lock. A connected descriptor is handed out on either side only after the peer's credentials have
 * been checked. Results give the broad outcome and errno the detail, so cleanup must not disturb
 * errno on the way out.
 */
#include "platform/ipc/pipe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/folders/folders.h"

namespace kov::ipc {

namespace pipe_detail {

// Failures leave their reason in errno.
IpcResult FailWith(IpcResult result, int e) {
    errno = e;
    return result;
}

// The first character may not be a dot, so the names "." and ".." can't come out of the encoding.
// Slashes, "%" and "~" aren't kept either: "a/b" becomes "a%2Fb" and stays inside the folder, and
// "%" becomes "%25", so two names never encode alike.
bool NameCharKept(unsigned char c, bool first) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') return true;
    return c == '.' && !first;
}

std::string NameEncode(std::string_view name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Unsigned, because a negative char would index outside kHex after the shift.
        const auto c = static_cast<unsigned char>(name[i]);
        if (NameCharKept(c, i == 0)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Two FNV-1a passes with different starts: 128 bits as 32 hex digits.
std::string NameDigest(std::string_view name) {
    // The second start is the first with its 32-bit halves swapped; the multiplication wraps
    // modulo 2^64.
    std::uint64_t h[2] = {0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL};
    for (std::uint64_t& v : h) {
        for (char c : name) {
            v ^= static_cast<unsigned char>(c);
            v *= 0x100000001b3ULL;
        }
    }
    char text[40];
    // The "~" keeps digests apart from encoded names, where that character is written "%7E". The
    // text takes 34 bytes with its terminator.
    std::snprintf(text, sizeof text, "~%016llx%016llx", static_cast<unsigned long long>(h[0]),
                  static_cast<unsigned long long>(h[1]));
    return text;
}

constexpr std::size_t kSunPathSize = sizeof(sockaddr_un{}.sun_path);

bool IsSlash(char c) { return c == '\\' || c == '/'; }

// The folder's mode and group from the configured group.
mode_t FolderMode(gid_t* group) {
    *group = IpcGroupGet();
    return *group != gid_t(-1) ? 0770 : 0700;
}

// Creates the pipe folder or checks an existing one: a real folder of this
// user with exactly our mode.
bool FolderReady(const std::string& folder) {
    const std::size_t slash = folder.rfind('/');
    if (slash != std::string::npos && slash > 0 && !FolderEnsure(folder.substr(0, slash))) return false;
    gid_t group;
    const mode_t mode = FolderMode(&group);
    if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat doesn't follow a link, so a link planted under the folder's name fails the directory
    // test.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    if (group != gid_t(-1) && st.st_gid != group && chown(folder.c_str(), uid_t(-1), group) != 0) return false;
    // The umask may have cut the mode given to mkdir, and an older folder may carry another one,
    // so the exact bits are set here.
    if ((st.st_mode & 07777) != mode && chmod(folder.c_str(), mode) != 0) return false;
    return true;
}

bool AddressFill(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() + 1 > kSunPathSize) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace pipe_detail

using namespace pipe_detail;

bool PipeNameSplit(std::string_view pipeName, std::string* name) {
    // "\\.\pipe\" with either slash.
    constexpr std::size_t kLead = 9;
    // The lead is 2 slashes, a dot, a slash, "pipe" and a slash: 9 characters. A longer text has a
    // non-empty name and makes the index reads below stay in range.
    if (pipeName.size() <= kLead) return false;
    if (!IsSlash(pipeName[0]) || !IsSlash(pipeName[1]) || pipeName[2] != '.' || !IsSlash(pipeName[3]) ||
        !IsSlash(pipeName[8]))
        return false;
    // Setting bit 0x20 folds upper case to lower: 'P' (0x50) becomes 'p' (0x70).
    for (std::size_t i = 0; i < 4; ++i)
        if ((pipeName[4 + i] | 0x20) != "pipe"[i]) return false;
    if (name != nullptr) *name = std::string(pipeName.substr(kLead));
    return true;
}

std::string PipeFolderGet() { return FolderGet(Folder::Runtime) + "/pipe"; }

std::string PipeSocketPath(std::string_view pipeName) {
    std::string name;
    if (!PipeNameSplit(pipeName, &name)) return {};
    const std::string folder = PipeFolderGet();
    std::string path = folder + "/" + NameEncode(name);
    // The lock file beside the socket is longer; both must be usable.
    if (path.size() + 1 > kSunPathSize) path = folder + "/" + NameDigest(name);
    // Below a long folder even the 33-character digest name may not fit, so callers must check the
    // length again, as Create and AddressFill do.
    return path;
}

bool PipePeerTrusted(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return false;
    if (cred.uid == geteuid()) return true;
    const gid_t group = IpcGroupGet();
    // Only the peer's effective group counts; membership through a supplementary group isn't seen
    // here.
    return group != gid_t(-1) && cred.gid == group;
}

// ---- server end ------------------------------------------------------------------

PipeListener::~PipeListener() {
    if (fd_ >= 0) close(fd_);
    // Unlinked while the lock is still held; after its release a new server could have bound the
    // same path, and this would remove its socket.
    if (!path_.empty()) unlink(path_.c_str());
    // The lock file stays: removing it could let two servers lock two files.
    if (lockFd_ >= 0) IpcLockFileClose(lockFd_);
}

IpcResult PipeListener::Create(std::string_view pipeName, std::unique_ptr<PipeListener>* out) {
    if (out == nullptr) return FailWith(IpcResult::Invalid, EINVAL);
    // A listener already in *out goes first: its lock would make a new one of the same name Busy,
    // even within this process.
    out->reset();
    const std::string path = PipeSocketPath(pipeName);
    if (path.empty() || path.size() + 1 > kSunPathSize) return FailWith(IpcResult::Invalid, EINVAL);
    if (!FolderReady(PipeFolderGet())) return FailWith(IpcResult::Denied, errno != 0 ? errno : EACCES);
    std::unique_ptr<PipeListener> listener(new PipeListener());
    listener->lockFd_ = IpcLockFileOpen(path + ".lock");
    if (listener->lockFd_ < 0) return FailWith(IpcResult::Denied, IpcLastErrno());
    switch (IpcLockFileTryLock(listener->lockFd_)) {
    case LockResult::Acquired: break;
    case LockResult::Busy: return FailWith(IpcResult::Exists, EADDRINUSE);
    default: return FailWith(IpcResult::Error, IpcLastErrno());
    }
    // Holding the lock, any socket file is a leftover of a server that died.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return FailWith(IpcResult::Error, errno);
    // Set only once the lock is held, since the destructor unlinks path_ and a refused Create must
    // leave the live server's socket alone.
    listener->path_ = path;
    const IpcResult listened = listener->Listen();
    if (listened != IpcResult::Ok) {
        // Listen has cleaned up already; a second unlink in the destructor would replace its errno
        // with ENOENT.
        listener->path_.clear();
        return listened;
    }
    *out = std::move(listener);
    return IpcResult::Ok;
}

IpcResult PipeListener::Listen() {
    sockaddr_un addr{};
    if (!AddressFill(path_, &addr)) return FailWith(IpcResult::Invalid, ENAMETOOLONG);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return FailWith(IpcResult::Error, errno);
    gid_t group = IpcGroupGet();
    const mode_t mode = group != gid_t(-1) ? 0660 : 0600;
    // listen comes last, so no client can connect before the mode and group are in place.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || chmod(path_.c_str(), mode) != 0 ||
        (group != gid_t(-1) && chown(path_.c_str(), uid_t(-1), group) != 0) || listen(fd, 4) != 0) {
        const int e = errno;
        close(fd);
        unlink(path_.c_str());
        return FailWith(IpcResult::Error, e);
    }
    fd_ = fd;
    return IpcResult::Ok;
}

IpcResult PipeListener::Accept(int* fd) {
    if (fd == nullptr) return FailWith(IpcResult::Invalid, EINVAL);
    *fd = -1;
    if (fd_ < 0) return FailWith(IpcResult::TimedOut, EAGAIN);
    const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
        // A client that gave up before being accepted, or an interrupting signal, counts as nobody
        // waiting, so the caller simply tries again.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            return FailWith(IpcResult::TimedOut, EAGAIN);
        return FailWith(IpcResult::Error, errno);
    }
    if (!PipePeerTrusted(client)) {
        close(client);
        return FailWith(IpcResult::Denied, EACCES);
    }
    *fd = client;
    return IpcResult::Ok;
}

// Clients still queued are dropped. The socket file and the lock stay, so new clients get
// ECONNREFUSED and no other server can take the name.
void PipeListener::Suspend() {
    if (fd_ < 0) return;
    close(fd_);
    fd_ = -1;
}

IpcResult PipeListener::Resume() {
    if (fd_ >= 0) return IpcResult::Ok;
    if (path_.empty()) return FailWith(IpcResult::Invalid, EINVAL);
    // bind fails on an existing file, even one nobody listens on. If Listen then fails, path_
    // remains and Resume may be called again.
    unlink(path_.c_str());
    return Listen();
}

// ---- client end -------------------------------------------------------------------

IpcResult PipeConnect(std::string_view pipeName, int* fd) {
    if (fd == nullptr) return FailWith(IpcResult::Invalid, EINVAL);
    *fd = -1;
    const std::string path = PipeSocketPath(pipeName);
    sockaddr_un addr{};
    if (path.empty() || !AddressFill(path, &addr)) return FailWith(IpcResult::Invalid, EINVAL);
    // Non-blocking, so a server whose queue is full refuses at once.
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return FailWith(IpcResult::Error, errno);
    if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int e = errno;
        close(s);
        // No file, nobody listening or a full queue: for the client these all mean that no server
        // is free now.
        if (e == ENOENT || e == ECONNREFUSED || e == EAGAIN || e == ENOTDIR) return FailWith(IpcResult::NotFound, e);
        if (e == EACCES || e == EPERM) return FailWith(IpcResult::Denied, e);
        return FailWith(IpcResult::Error, e);
    }
    if (!PipePeerTrusted(s)) {
        close(s);
        return FailWith(IpcResult::Denied, EACCES);
    }
    // Only the connect had to be non-blocking; the other status flags are kept.
    const int flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int e = errno;
        close(s);
        return FailWith(IpcResult::Error, e);
    }
    *fd = s;
    return IpcResult::Ok;
}

}  // namespace kov::ipc
