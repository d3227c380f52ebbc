// Named pipes ("\\.\pipe\NAME") as Unix domain stream sockets.
//
// A pipe name maps to the socket "<runtime folder>/pipe/NAME" (the runtime
// folder is KOV_RUNTIME_DIR, default $KOV_RUNTIME_ROOT). NAME keeps the
// characters [A-Za-z0-9_.-] (a leading "." excepted) and writes every other
// byte as "%XX"; when the socket path would not fit into a socket address,
// the file is named "~" + 32 hexadecimal digits of a digest of the name.
//
// Access: the pipe folder is created with mode 0700 and each socket with
// 0600 (0770 and 0660 with the group of KOV_IPC_GROUP / IpcGroupSet). Both
// ends check the peer's credentials (SO_PEERCRED): the peer must run under
// our user id, or in the configured group. A server holds a lock file
// ("<socket>.lock", an open-file-description lock) for its whole life, so a
// second server of the same name fails while the first lives, and a socket
// file left by a crashed server is removed by the next one.
//
// One client at a time: while a server serves a client it does not listen,
// so further clients are refused (they retry) until it listens again.
//
// This folder is a platform stand-in: it includes no system code.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/ipc/ipc.h"

namespace kov::ipc {

// True for "\\.\pipe\NAME" (either slash, "pipe" in any case) with a
// non-empty NAME; *name receives NAME.
bool PipeNameSplit(std::string_view pipeName, std::string* name);
// The folder of the pipe sockets: "<runtime folder>/pipe".
std::string PipeFolderGet();
// The socket path of a pipe name, or "" when the text is not a pipe name.
std::string PipeSocketPath(std::string_view pipeName);

// True when the peer of a connected socket runs under our user id or in
// the configured group.
bool PipePeerTrusted(int fd);

class PipeListener {
public:
    ~PipeListener();
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    // Ok; Exists when a live server holds the name; Invalid for a text that
    // is not a pipe name; Denied when the pipe folder is not ours; Error
    // otherwise (errno tells why, after any failure).
    static IpcResult Create(std::string_view pipeName, std::unique_ptr<PipeListener>* out);

    // The listening socket (non-blocking, close-on-exec); -1 while suspended.
    int Fd() const { return fd_; }
    // Takes one waiting client: Ok with its connected socket (blocking,
    // close-on-exec); TimedOut when none waits; Denied when the peer is
    // refused (its connection is closed); Error.
    IpcResult Accept(int* fd);
    // Stops listening: clients are refused until Resume.
    void Suspend();
    // Listens again (a suspended listener only): Ok or Error.
    IpcResult Resume();
    const std::string& SocketPath() const { return path_; }

private:
    PipeListener() = default;
    IpcResult Listen();
    int fd_ = -1;
    int lockFd_ = -1;
    std::string path_;
};

// Connects to the server of a pipe: Ok with the connected socket (blocking,
// close-on-exec); NotFound when no server listens (or it serves another
// client); Denied when the server is not trusted or the socket may not be
// reached; Invalid for a text that is not a pipe name; Error.
IpcResult PipeConnect(std::string_view pipeName, int* fd);

}  // namespace kov::ipc
