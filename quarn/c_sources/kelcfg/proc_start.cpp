/*
 * Starts programs from one permitted folder and collects their exit status so that no zombies pile
 * up. A start checks the command line length and the program file, splits the arguments and
 * spawns; the process id becomes the handle. Closing a handle does not end the process: one still
 * running goes on a shared list, which every later close and start goes through.
 */
#include "quarn/c_sources/kelcfg/proc_start.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "kel/trace/trace.h"
#include "platform/folders/folders.h"

extern char** environ;

namespace proc_start_detail {

constexpr std::uint16_t kTraceMgr = 5400;
constexpr std::size_t kMaxCommandLine = 258;  // characters without the NUL

// Guards both variables below. It is not recursive, so a function that takes it must not be called
// while it is held.
std::mutex g_mutex;
std::string g_programFolder;    // empty: the running program's folder
std::vector<pid_t> g_unreaped;  // let go while still running

void ReapEnded() {
    std::lock_guard<std::mutex> guard(g_mutex);
    for (std::size_t i = 0; i < g_unreaped.size();) {
        int status = 0;
        const pid_t got = ::waitpid(g_unreaped[i], &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, so the entry goes as well. A
        // result of 0 means still running and keeps it.
        if (got == g_unreaped[i] || (got < 0 && errno == ECHILD)) {
            g_unreaped.erase(g_unreaped.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

// Resolves links and ".." parts; an empty result stands for any failure, such as a missing file.
std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// Why the program may not be started, or null when it may.
const char* Untrusted(const std::string& program) {
    if (program.empty() || program[0] != '/') return "not an absolute path";
    const std::string folder = RealPath(ProcProgramFolderGet());
    const std::string real = RealPath(program);
    if (folder.empty() || real.empty()) return "not found";
    // Both paths are resolved before this compare. The added slash keeps a sibling out: with
    // folder /opt/app, /opt/app2/tool does not match "/opt/app/".
    if (real.compare(0, folder.size() + 1, folder + "/") != 0) return "outside the program folder";
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "not owned by root or the service user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
    if (::access(real.c_str(), X_OK) != 0) return "not executable";
    return nullptr;
}

// Splits at blanks and tabs, and runs of them yield no empty words. Quotes have no special
// meaning: "a b" in quotes becomes two words.
std::vector<std::string> SplitArguments(const char* arguments) {
    std::vector<std::string> out;
    std::string current;
    for (const char* p = arguments; *p != '\0'; ++p) {
        if (*p == ' ' || *p == '\t') {
            if (!current.empty()) out.push_back(std::move(current));
            // A moved-from string has unspecified content, so it is cleared before reuse.
            current.clear();
        } else {
            current.push_back(*p);
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

}  // namespace proc_start_detail

void ProcProgramFolderSet(const std::string& folder) {
    std::lock_guard<std::mutex> guard(proc_start_detail::g_mutex);
    proc_start_detail::g_programFolder = folder;
}

std::string ProcProgramFolderGet() {
    std::lock_guard<std::mutex> guard(proc_start_detail::g_mutex);
    return proc_start_detail::g_programFolder.empty() ? kov::ProgramFolderGet()
                                                      : proc_start_detail::g_programFolder;
}

KelErr ProcStartProgram(ProcHandle* handle, const char* program, const char* arguments, int mode) {
    namespace d = proc_start_detail;
    d::ReapEnded();
    if (handle == nullptr || program == nullptr || arguments == nullptr) return 65535;
    // The command line of the system's own form: "program" + blank + arguments.
    if (std::strlen(program) + 3 + std::strlen(arguments) > d::kMaxCommandLine) return 65535;
    if (const char* why = d::Untrusted(program)) {
        TraceOut(d::kTraceMgr, 1, __FILE__, __LINE__, "\nProcStartProgram: %s refused (%s)", program, why);
        return 65535;
    }
    std::vector<std::string> words = d::SplitArguments(arguments);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    // argv points into words, so words must stay unchanged until the spawn.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    // Mode 2 detaches the child: it gets a session of its own, and its standard streams go to
    // /dev/null. In other modes it inherits them.
    if (mode == 2) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, program, &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself. On failure *handle stays untouched.
    if (err != 0) {
        TraceOut(d::kTraceMgr, 1, __FILE__, __LINE__, "\nProcStartProgram: %s not started (%d)", program,
                 err);
        return 65535;
    }
    *handle = pid;
    return KEL_OK;
}

KelErr ProcCloseHandle(ProcHandle* handle) {
    namespace d = proc_start_detail;
    if (handle == nullptr || *handle == PROC_INVALID_HANDLE) return KEL_OK;
    const auto pid = static_cast<pid_t>(*handle);
    *handle = PROC_INVALID_HANDLE;
    int status = 0;
    // 0 means the child still runs. If it has ended, this call has already collected it and
    // nothing is listed. The guard's scope closes before ReapEnded, which locks the same mutex.
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        std::lock_guard<std::mutex> guard(d::g_mutex);
        d::g_unreaped.push_back(pid);
    }
    d::ReapEnded();
    return KEL_OK;
}
