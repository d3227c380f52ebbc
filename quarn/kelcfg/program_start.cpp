/*
 * Starts helper programs after checking their location, owner and permissions, and collects ended
 * children without blocking. ProcStartProgram hands out the child's process id as the handle;
 * ProcCloseHandle gives it up and puts a child that still runs on g_unreaped, which ReapEnded
 * sweeps at each later start or close. g_mutex guards that list and the folder setting. It is not
 * recursive, so ProcCloseHandle leaves its guarded block before it calls ReapEnded.
 */
#include "quarn/kelcfg/program_start.h"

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
#include "platform/proc/proc.h"

namespace program_start_detail {

constexpr std::uint16_t kTraceMgr = 5400;
// ProcStartProgram adds 3 for two quotes and a blank, so program and arguments may have 255
// characters together.
constexpr std::size_t kMaxCommandLine = 258;  // characters without the NUL

std::mutex g_mutex;
std::string g_programFolder;    // empty: the running program's folder
// Without a later waitpid each of these would stay a zombie once it ends.
std::vector<pid_t> g_unreaped;  // let go while still running

void ReapEnded() {
    std::lock_guard<std::mutex> guard(g_mutex);
    for (std::size_t i = 0; i < g_unreaped.size();) {
        int status = 0;
        const pid_t got = ::waitpid(g_unreaped[i], &status, WNOHANG);
        // WNOHANG gives 0 while the child runs, so the entry stays. ECHILD means there is no such
        // child left to collect, and keeping the entry would retry it for ever. After an erase the
        // next entry sits at i, hence no step.
        if (got == g_unreaped[i] || (got < 0 && errno == ECHILD)) {
            g_unreaped.erase(g_unreaped.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

// Resolves links and ".."; an empty result means the path could not be resolved.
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
    // The added "/" ends the match at a folder boundary: with the folder "/opt/app",
    // "/opt/app2/tool" is refused.
    if (real.compare(0, folder.size() + 1, folder + "/") != 0) return "outside the program folder";
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "not owned by root or the service user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
    if (::access(real.c_str(), X_OK) != 0) return "not executable";
    return nullptr;
}

// Runs of blanks give no empty arguments, and quotes are ordinary characters, so an argument
// cannot contain a blank.
std::vector<std::string> SplitArguments(const char* arguments) {
    std::vector<std::string> out;
    std::string current;
    for (const char* p = arguments; *p != '\0'; ++p) {
        if (*p == ' ' || *p == '\t') {
            if (!current.empty()) out.push_back(std::move(current));
            // A moved-from string has an unspecified content, so it is emptied before reuse.
            current.clear();
        } else {
            current.push_back(*p);
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

}  // namespace program_start_detail

void ProcProgramFolderSet(const std::string& folder) {
    std::lock_guard<std::mutex> guard(program_start_detail::g_mutex);
    // Stored as given; a folder that cannot be resolved shows only at the next start, as "not
    // found".
    program_start_detail::g_programFolder = folder;
}

std::string ProcProgramFolderGet() {
    std::lock_guard<std::mutex> guard(program_start_detail::g_mutex);
    return program_start_detail::g_programFolder.empty() ? kov::ProgramFolderGet()
                                                         : program_start_detail::g_programFolder;
}

KelErr ProcStartProgram(ProcHandle* handle, const char* program, const char* arguments, int mode) {
    namespace d = program_start_detail;
    d::ReapEnded();
    if (handle == nullptr || program == nullptr || arguments == nullptr) return 65535;
    // The command line of the system's own form: "program" + blank + arguments.
    if (std::strlen(program) + 3 + std::strlen(arguments) > d::kMaxCommandLine) return 65535;
    if (const char* why = d::Untrusted(program)) {
        TraceOut(d::kTraceMgr, 1, __FILE__, __LINE__, "\nProcStartProgram: %s refused (%s)", program, why);
        return 65535;
    }
    std::vector<std::string> argv = d::SplitArguments(arguments);
    // By convention the first entry names the program itself.
    argv.insert(argv.begin(), program);
    // Mode 2: in the background, in a session of its own with its standard
    // streams on /dev/null; any other mode inherits this process's settings.
    kov::proc::StartSetup setup;
    setup.ownSession = mode == 2;
    setup.standardStreamsToNull = mode == 2;
    pid_t pid = -1;
    // The handle is set only after this succeeds, so a failed start leaves the caller's value
    // alone.
    const int err = kov::proc::StartProcess(program, argv, setup, &pid);
    if (err != 0) {
        TraceOut(d::kTraceMgr, 1, __FILE__, __LINE__, "\nProcStartProgram: %s not started (%d)", program,
                 err);
        return 65535;
    }
    *handle = pid;
    return KEL_OK;
}

KelErr ProcCloseHandle(ProcHandle* handle) {
    namespace d = program_start_detail;
    // The handle is invalidated below, so closing it twice does nothing the second time.
    if (handle == nullptr || *handle == PROC_INVALID_HANDLE) return KEL_OK;
    const auto pid = static_cast<pid_t>(*handle);
    *handle = PROC_INVALID_HANDLE;
    int status = 0;
    // Only 0 means still running; a child that has ended is collected by this very call.
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        std::lock_guard<std::mutex> guard(d::g_mutex);
        d::g_unreaped.push_back(pid);
    }
    d::ReapEnded();
    return KEL_OK;
}
