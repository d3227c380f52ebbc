// posix_spawn with checks, background reaping, and module folders.
#include "platform/proc/proc.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/clock/clock.h"

// Starts programs, watches for their end and finds the folder of a loaded module. StartProcess
// turns a setup into posix_spawn actions and attributes; RunToEnd adds a wait in the calling
// thread, while Spawn adds checks of the path, an optional pipe for standard error and a detached
// thread that reaps the child. That thread and the Child handed to the caller share one State: the
// thread fills in output and wait status under its lock, then wakes whoever is in WaitExit.
extern char** environ;

namespace kov::proc {

namespace proc_detail {

std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    // On failure errno is left as realpath set it; CheckExecutable puts it in its message.
    if (realpath(path.c_str(), buf) == nullptr) return std::string();
    return buf;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    // "/opt/x/app" gives "/opt/x"; "/app" has its slash at 0 and gives "/" rather than an empty
    // string.
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace proc_detail

// Owned jointly by Child and the reaper thread, so the pidfd is closed when the last owner lets
// go. pid and pidfd are set before the thread starts and do not change afterwards, which is why
// they are read without the lock; done and status need it just as errorOutput does.
struct Child::State {
    ~State() {
        if (pidfd >= 0) close(pidfd);
    }
    pid_t pid = -1;
    int pidfd = -1;
    std::string errorOutput;  // under lock
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    int status = 0;
};

pid_t Child::Pid() const { return state_->pid; }

int Child::PidFd() const { return state_->pidfd; }

std::string Child::ErrorOutput() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->errorOutput;
}

namespace proc_detail {

// Appends what can be read from fd now (or, blocking, until its end) to the
// child's error output, keeping its last bytes; false at the pipe's end.
bool ReadErrorOutput(Child::State& state, int fd) {
    char buffer[1024];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        if (n <= 0) return false;
        // Taken for the append only, not across the read, so ErrorOutput never has to wait for a
        // read that blocks.
        std::lock_guard<std::mutex> guard(state.lock);
        state.errorOutput.append(buffer, static_cast<std::size_t>(n));
        if (state.errorOutput.size() > Child::kErrorOutputLimit) {
            // With 4000 bytes held and 500 just read, the size is 4500, so the oldest 404 go and
            // 4096 stay.
            state.errorOutput.erase(0, state.errorOutput.size() - Child::kErrorOutputLimit);
        }
    }
}

// Reads the child's standard error until the child has ended: while it
// lives, whenever the pipe has data; then what is left in it (a program the
// child started may hold the pipe open: its end is not waited for).
void DrainErrorOutput(Child::State& state, int fd) {
    // Without a pidfd there is no descriptor that tells of the child's end, so the pipe is read
    // until its writers have closed it.
    if (state.pidfd < 0) {
        while (ReadErrorOutput(state, fd)) {
        }
        return;
    }
    pollfd items[2] = {{fd, POLLIN, 0}, {state.pidfd, POLLIN, 0}};
    bool open = true;
    while (open) {
        const int n = poll(items, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if ((items[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) open = ReadErrorOutput(state, fd);
        if ((items[1].revents & POLLIN) != 0) break;
    }
    if (open) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        ReadErrorOutput(state, fd);
    }
}

}  // namespace proc_detail

int OpenPidFd(pid_t pid) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    return pidfd;
}

bool PidFdEnded(int pidfd) {
    pollfd item{pidfd, POLLIN, 0};
    // A timeout of 0 makes poll return at once; a failed poll counts as not ended.
    return poll(&item, 1, 0) == 1 && (item.revents & POLLIN) != 0;
}

bool ProcessHasEnded(pid_t pid) {
    const int pidfd = OpenPidFd(pid);
    if (pidfd < 0) return errno == ESRCH;
    // A pidfd turns readable when the process exits, even before it is reaped, so a zombie counts
    // as ended.
    const bool ended = PidFdEnded(pidfd);
    close(pidfd);
    return ended;
}

std::string DescribeExit(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* name = strsignal(sig);
        return "killed by signal " + std::to_string(sig) + (name != nullptr ? std::string(" (") + name + ")" : "");
    }
    return "ended (wait status " + std::to_string(status) + ")";
}

bool Child::WaitExit(std::int64_t ms, int* status) const {
    std::unique_lock<std::mutex> guard(state_->lock);
    // The wait is given in nanoseconds: 250 ms become 250000000, and any negative ms becomes -1.
    // The predicate tests done, so a child reaped before this call is seen as well.
    const bool done =
        ClockWaitFor(state_->ended, guard, ms < 0 ? -1 : ms * 1'000'000, [this] { return state_->done; });
    // On a timeout *status keeps what the caller had in it.
    if (done && status != nullptr) *status = state_->status;
    return done;
}

std::string ModuleFolderOf(const void* address) {
    Dl_info info{};
    std::string file;
    if (dladdr(address, &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] != 0) {
        file = proc_detail::RealPath(info.dli_fname);
    }
    if (file.empty()) {
        // the main program can be named as it was invoked; its own link is exact
        file = proc_detail::RealPath("/proc/self/exe");
    }
    return proc_detail::FolderOf(file);
}

std::string CheckExecutable(const std::string& path) {
    if (path.empty() || path[0] != '/') return "not an absolute path: " + path;
    // The checks below look at the resolved path, so a symbolic link is judged by its target and
    // by the target's folder.
    const std::string real = proc_detail::RealPath(path);
    if (real.empty()) return "cannot resolve " + path + ": " + std::strerror(errno);
    struct stat st;
    if (stat(real.c_str(), &st) != 0) return "cannot stat " + real + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file: " + real;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others: " + real;
    if (access(real.c_str(), X_OK) != 0) return "not executable: " + real;
    // Whoever can write the folder can put another file in this one's place, whatever the file's
    // own mode says.
    const std::string folder = proc_detail::FolderOf(real);
    struct stat fs;
    if (stat(folder.c_str(), &fs) != 0) return "cannot stat " + folder + ": " + std::strerror(errno);
    if ((fs.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "folder writable by group or others: " + folder;
    return std::string();
}

int StartProcess(const std::string& path, const std::vector<std::string>& args, const StartSetup& setup,
                 pid_t* pid) {
    // argv holds pointers into these strings, so the copy must stay alive and unchanged until
    // posix_spawn has returned. It is a copy because posix_spawn takes char* and args is const.
    std::vector<std::string> argvText = args.empty() ? std::vector<std::string>{path} : args;
    std::vector<char*> argv;
    for (std::string& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (setup.standardStreamsToNull) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (setup.standardErrorFd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, setup.standardErrorFd, 2);
        } else {
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
    }
    // File actions run in the order they were added, so this must follow the dup2: closing from 3
    // up first would take away the descriptor that is to become stderr.
    if (setup.closeOtherDescriptors) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    short flags = 0;
    if (setup.ownSession) flags |= POSIX_SPAWN_SETSID;
    if (setup.resetSignals) {
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    }
    // The signal sets stored in attr take effect only through their flags.
    if (flags != 0) posix_spawnattr_setflags(&attr, flags);

    // The environment: this process's, with each entry given in place of its name's.
    std::vector<char*> envp;
    std::vector<std::string> added;
    if (setup.environment != nullptr && !setup.environment->empty()) {
        added = *setup.environment;
        auto named = [&](const char* entry) {
            for (const std::string& a : added) {
                const std::size_t eq = a.find('=');
                // Comparing eq + 1 characters takes in the "=": a given "PATH=/x" compares 5
                // characters and displaces "PATH=/bin" but not "PATHS=1". An entry without "="
                // displaces nothing and is simply added.
                if (eq != std::string::npos && std::strncmp(entry, a.c_str(), eq + 1) == 0) return true;
            }
            return false;
        };
        for (char** e = environ; *e != nullptr; ++e) {
            if (!named(*e)) envp.push_back(*e);
        }
        for (std::string& a : added) envp.push_back(a.data());
        envp.push_back(nullptr);
    }
    // envp is empty only when no entries were given, since otherwise it holds at least the closing
    // null; the child then gets environ as it is. posix_spawn makes no PATH search.
    const int rc = posix_spawn(pid, path.c_str(), &actions, &attr, argv.data(), envp.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

int RunToEnd(const std::string& path, const std::vector<std::string>& args, const StartSetup& setup,
             int* status) {
    pid_t pid = -1;
    if (const int rc = StartProcess(path, args, setup, &pid); rc != 0) return rc;
    int got = 0;
    while (waitpid(pid, &got, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    if (status != nullptr) *status = got;
    return 0;
}

SpawnResult Spawn(const std::string& path, const std::vector<std::string>& args, const SpawnOptions& options) {
    SpawnResult result;
    const std::string why = CheckExecutable(path);
    if (!why.empty()) {
        result.error = EACCES;
        result.message = why;
        return result;
    }
    const std::string real = proc_detail::RealPath(path);

    int errorPipe[2] = {-1, -1};
    // Close-on-exec keeps both ends out of programs that other threads start meanwhile; the dup2
    // onto 2 gives this child a copy without that flag.
    if (options.captureStandardError && pipe2(errorPipe, O_CLOEXEC) != 0) {
        result.error = errno;
        result.message = std::string("cannot make a pipe for ") + real + ": " + std::strerror(errno);
        return result;
    }
    StartSetup setup;
    setup.ownSession = true;
    setup.standardStreamsToNull = true;
    setup.standardErrorFd = errorPipe[1];
    setup.closeOtherDescriptors = true;
    setup.resetSignals = true;
    setup.environment = &options.environment;
    pid_t pid = -1;
    // The resolved file is what runs, but with empty args the program sees the path as the caller
    // wrote it.
    const int rc = StartProcess(real, args.empty() ? std::vector<std::string>{path} : args, setup, &pid);
    // The child has its own copy by now. While this process kept the write end open, the read end
    // could never report the pipe's end.
    if (errorPipe[1] >= 0) close(errorPipe[1]);
    if (rc != 0) {
        if (errorPipe[0] >= 0) close(errorPipe[0]);
        result.error = rc;
        result.message = "cannot start " + real + ": " + std::strerror(rc);
        return result;
    }

    auto state = std::make_shared<Child::State>();
    state->pid = pid;
    // Taken before the reaper can reap the child, so the pid cannot be reused meanwhile.
    state->pidfd = OpenPidFd(pid);
    // The reaper: waits for this child only, so other children of the host are left alone.
    const int errorRead = errorPipe[0];
    // The lambda holds its own reference to the state, so the child is reaped even when the caller
    // drops the Child at once.
    std::thread([state, errorRead] {
        if (errorRead >= 0) {
            // Reading comes before waitpid and before done is set, so the output is no longer
            // growing when WaitExit returns true.
            proc_detail::DrainErrorOutput(*state, errorRead);
            close(errorRead);
        }
        int status = 0;
        while (waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
        }
        {
            // Status and done change under one lock, so a waiter that sees done also sees the
            // final status.
            std::lock_guard<std::mutex> guard(state->lock);
            state->status = status;
            state->done = true;
        }
        state->ended.notify_all();
    }).detach();
    result.started = true;
    result.child = std::make_shared<Child>(state);
    return result;
}

}  // namespace kov::proc
