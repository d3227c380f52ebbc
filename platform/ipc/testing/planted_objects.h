// What others may plant under a name of the system's before a service makes
// its own there, for the tests of everything that makes named objects and
// lock files: the four faults (another user's object, one open to other
// users, one of the wrong size, one with contents that are not of the
// layout) as files written by hand, and a child process that runs as
// another user, for the cases a user cannot remove. Header only, without
// GoogleTest.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kov::ipc_testing {

// The user a root test plants as, and runs a refused service as.
constexpr uid_t kNobody = 65534;

// Another user's object can be planted only by root.
inline bool CanPlantAsAnotherUser() { return geteuid() == 0; }
inline const char* NotRootWhy() { return "planting another user's object needs root (chown to uid 65534)"; }

struct Planting {
    const char* fault;  // the row's name
    uid_t owner;        // kNobody for another user's object, else this user
    mode_t mode;
    std::size_t size;
    unsigned char fill;
    const char* cause;  // the text that names the fault
};

// The four faults of a name whose sound object is rightSize bytes long:
// another user's (right size, zeros, 0600), open to others (this user's,
// 0666), of the wrong size (100 bytes) and garbage (right size, all 0xFF).
inline std::vector<Planting> Plantings(std::size_t rightSize) {
    const uid_t me = geteuid();
    return {
        {"another owner", kNobody, 0600, rightSize, 0x00, "another user's object"},
        {"mode 0666", me, 0666, rightSize, 0x00, "open to other users"},
        {"wrong size", me, 0600, 100, 0x00, "of the wrong size"},
        {"garbage", me, 0600, rightSize, 0xFF, "not of this system's layout"},
    };
}

// Writes the planting's file at path in place of whatever lay there. False
// when it cannot be written as asked.
inline bool Plant(const std::string& path, const Planting& p) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string bytes(p.size, static_cast<char>(p.fill));
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ok = ok && ::fchown(fd, p.owner, p.owner) == 0 && ::fchmod(fd, p.mode) == 0;
    ::close(fd);
    return ok;
}

// Holds a write lock on the first byte of the file at path for as long as
// the descriptor stays open, as its planter would (-1 when it cannot).
inline int HoldAsPlanter(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The owner and mode of what lies under path (-1 and 0 when nothing does).
struct Owned {
    long owner = -1;
    unsigned mode = 0;
    long long size = -1;
    ino_t inode = 0;
};
inline Owned OwnerOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return {static_cast<long>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777), static_cast<long long>(st.st_size),
            st.st_ino};
}

// Runs body in a child process that has become kNobody (group too); its
// standard output goes to the file out. The child's exit code: body's
// answer, 125 when the change of user failed, 128 + signal when killed.
inline int AsNobody(const std::string& out, const std::function<int()>& body) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0) ::dup2(fd, 1);
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(125);
        const int answer = body();
        std::fflush(stdout);
        ::_exit(answer);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace kov::ipc_testing
