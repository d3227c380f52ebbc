// Starting programs and the folder of a module.
//
// Every program of the tree is started here, with posix_spawn from an
// argument vector (no shell, no quoting) and this process's environment.
// StartProcess is the launcher itself: the caller says how the child starts
// out and reaps it. Spawn is the services' form on top of it: in a session of
// their own, with stdin, stdout and stderr on /dev/null (stderr on a pipe
// read by this layer when asked) and no other inherited descriptor, the
// signal mask and dispositions reset; a thread of this layer waits for each
// child so that no zombie stays. Spawn starts only a regular executable file
// that neither it nor its folder lets group or others write.
//
// This folder is a platform stand-in: it includes no system code.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kov::proc {

// The folder (absolute, no trailing "/") of the executable or shared library
// that holds address; "" when it cannot be found.
std::string ModuleFolderOf(const void* address);

// Empty when path may be started; otherwise why not.
std::string CheckExecutable(const std::string& path);

// A started child. Its exit is awaited (and the child reaped) in the
// background whether or not anyone asks.
class Child {
public:
    pid_t Pid() const;
    // Waits up to ms milliseconds of the clock (-1: no limit) for the child
    // to end and be reaped; true when it has, with its wait status.
    bool WaitExit(std::int64_t ms, int* status = nullptr) const;
    // A pidfd of the child (pidfd_open), readable once the child has ended,
    // so a poll can wait for its end beside other descriptors; -1 when the
    // kernel offers none. It stays open as long as this object lives.
    int PidFd() const;
    // What the child wrote to its standard error when it was captured: the
    // last kErrorOutputLimit bytes; complete once WaitExit has returned true.
    std::string ErrorOutput() const;
    static constexpr std::size_t kErrorOutputLimit = 4096;

    struct State;
    explicit Child(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

struct SpawnResult {
    bool started = false;
    std::shared_ptr<Child> child;  // set when started
    int error = 0;                 // errno of the failure, when not started
    std::string message;           // what failed, when not started
};

// A process's own descriptor (pidfd_open, close-on-exec), readable once it
// has ended, so that its end is never mistaken for a later process with the
// same pid: the descriptor, or -1 with errno set (ESRCH: no such process).
int OpenPidFd(pid_t pid);
// True once the process of pidfd has ended; looks without waiting.
bool PidFdEnded(int pidfd);
// True when pid has ended or never ran; a process that cannot be looked at
// for another reason counts as running.
bool ProcessHasEnded(pid_t pid);

// How a wait status reads: "exited with status 1", "killed by signal 9 (Killed)".
std::string DescribeExit(int status);

struct SpawnOptions {
    // The child's standard error goes to a pipe that this layer reads all
    // the time (so the child never blocks on it), keeping its last bytes
    // for Child::ErrorOutput: why a service that ended at once did.
    bool captureStandardError = false;
    // NAME=value entries the child has in its environment besides this
    // process's (in place of this process's value of NAME).
    std::vector<std::string> environment;
};

// Starts path with the complete argument vector args (args[0] is what the
// program sees as its name; empty args give {path}).
SpawnResult Spawn(const std::string& path, const std::vector<std::string>& args, const SpawnOptions& options = {});

// How StartProcess sets a child up. Each field left at its default keeps
// what the child inherits from this process (session, descriptors, signal
// mask and dispositions), as a plain posix_spawn would.
struct StartSetup {
    bool ownSession = false;             // a session of its own (POSIX_SPAWN_SETSID)
    bool standardStreamsToNull = false;  // stdin, stdout and stderr on /dev/null ...
    int standardErrorFd = -1;            // ... stderr on this descriptor instead, when >= 0
    bool closeOtherDescriptors = false;  // no descriptor above 2 reaches the child
    bool resetSignals = false;           // an empty signal mask, every disposition the default
    const std::vector<std::string>* environment = nullptr;  // NAME=value entries besides this process's
};

// The launcher: starts path (as given, unchecked) with the argument vector
// args (args[0] is what the program sees as its name; empty args give
// {path}). 0 with *pid set, or the errno of the failed start. The caller
// reaps the child (waitpid).
int StartProcess(const std::string& path, const std::vector<std::string>& args, const StartSetup& setup,
                 pid_t* pid);

// Starts like StartProcess and waits for the child to end; 0 with its wait
// status in *status, or the errno of the failed start or wait.
int RunToEnd(const std::string& path, const std::vector<std::string>& args, const StartSetup& setup,
             int* status);

}  // namespace kov::proc
