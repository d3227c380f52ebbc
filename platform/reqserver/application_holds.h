// ApplicationHolds: the instances of a service that applications hold, and
// the end of those applications. Each open instance (the service's handle)
// keeps its device name, the application that opened it (its owner: the
// process at the other end of the connection its Open came over, and that
// connection) and the application that holds it: the one that opened it,
// or the one that claimed it last. An application ends only on what the
// kernel shows: the connection its hold came over has closed and the
// process watched for it (through a pidfd of its own, so never mistaken for
// a later process with the same pid) has ended. A control that reconnects
// keeps its holds (its process lives); a worker that keeps an application's
// connection after the application exited keeps them (the connection lives).
// A process this service may not look into (PeerProcess kUnknown) is
// watched by the pid its identity names where that lives; with no process
// to watch, its hold follows its connection, then a connection of the same
// identity pid and user that comes within kReconnectGraceMs, and ends once
// the last of them closed and the grace is over. The first such application
// costs one line (UnseenLine), given by the next EndEnded.
//
// The service notes what each request did to the holds (NoteHolds: the
// commands of its protocol that open, claim, close and end) and ends what
// TakeEnded() gives as a release and a close of its own would, saying so
// with EndedLine() in its own words (EndEnded does both). Used on the
// serving thread only.
//
// The pidfds are watched by a thread of the holds' own (started by the
// first look that asks for its marks), which blocks in poll on them and
// marks each process it sees end: a look at what that thread has seen
// (Look::kWatched, the look of a step that has a request to answer) makes
// no system call but for a holder the thread saw end, whose connection it
// looks up (at most every 50 ms while a worker still holds it).
// An exact look (Look::kNow) asks each pidfd itself and looks the
// connections up in the socket table (sock_diag), so a process seen ended
// by a wait of this process (or of its parent) is ended by it for certain:
// the look of an idle step and the one made before a request that begins a
// hold (BeginsHold).
//
// A request on a handle is its owner's (OpenedByAnother false) when it comes
// over the connection the handle was opened over, or from the process that
// opened it (any connection of it: a control that reconnects); from any other
// process, or from one that cannot be told on another connection (unless
// that connection's identity names the same pid, of the same user, as the
// opening one's where the opener could not be looked into), it is another
// application's, and the service answers it as a handle that process
// does not hold (AnswerForAnotherApplicationsHandle). A claim never moves
// the owner.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/reqserver/peer_process.h"

namespace kov::reqserver {

enum class StepResult;  // request_server.h

// The commands of a service's protocol that begin and end holds.
struct HoldCommands {
    int open = -1;   // opens an instance (the reply's handle, the request's first text names the device)
    int claim = -1;  // claims the request's handle
    int close = -1;  // closes the request's handle
    int exit = -1;   // the service's last exit ends every instance
};

// How a service ends an instance whose application ended.
struct InstanceEnd {
    std::function<bool(std::int64_t)> claimed;  // whether the handle is claimed
    std::function<void(std::int64_t)> release;  // disables and releases a claimed handle
    std::function<void(std::int64_t)> close;    // closes the handle
};

// The service's words in the line of an instance whose application ended.
struct EndedWords {
    std::string service;     // names the service: "printgate"
    std::string leftUndone;  // the calls the application did not make
    std::string instance;    // what an instance is
};

class ApplicationHolds {
public:
    // How a look at the holders' ends is made.
    enum class Look {
        kNow,      // asks each holder's pidfd or connection (a system call for each)
        kWatched,  // what the watching thread has seen (no system call)
    };

    // An instance whose application has ended.
    struct Ended {
        std::int64_t handle = 0;
        std::string device;
        int pid = 0;
    };

    ApplicationHolds();
    ~ApplicationHolds();
    ApplicationHolds(const ApplicationHolds&) = delete;
    ApplicationHolds& operator=(const ApplicationHolds&) = delete;

    // handle is open on device for the application by (in place of whatever
    // held that handle before), opened over the connection of over (null: by
    // nobody that can be told, whose handle any request may use).
    void Opened(std::int64_t handle, const std::string& device, const PeerProcess& by,
                const RequestPeer* over = nullptr);
    // handle was claimed by the application by, which holds it from now on;
    // a claimer that cannot be told leaves the handle to nobody.
    void Claimed(std::int64_t handle, const PeerProcess& by);
    // handle is closed.
    void Closed(std::int64_t handle);
    // Every instance is gone (the service's last Exit).
    void Clear();

    // The instances whose application has ended by now (without waiting),
    // in the order of their handles; they leave the table. A holder watched
    // by its connection is looked at by either look.
    std::vector<Ended> TakeEnded(Look look = Look::kNow);
    // Ends each of them through end (released first when claimed, then
    // closed) and gives the log line of each (EndedLine in words).
    std::vector<std::string> EndEnded(const EndedWords& words, const InstanceEnd& end, Look look = Look::kNow);
    // The pid of the application that holds handle; 0 for none.
    int HolderOf(std::int64_t handle) const;
    // Whether a request of peer on handle comes from another application
    // than the one that opened handle: false for a handle that is not open,
    // one opened by nobody that can be told, and a request without a peer.
    // The connection's holder is looked for at its first such request only
    // (ConnectionHolder); a request over the opening connection costs no look.
    bool OpenedByAnother(std::int64_t handle, const RequestPeer* peer);
    // A request came over peer: where it is the reconnect of an application
    // followed by its connection alone whose connection closed, that
    // application is followed by this connection from now on.
    void Heard(const RequestPeer& peer);

    // How long an application that no process can be watched for keeps
    // what it holds after its connection closed, for its reconnect.
    static constexpr std::int64_t kReconnectGraceMs = 10000;

private:
    struct Watched;
    struct Hold {
        std::string device;
        std::shared_ptr<Watched> holder;  // null: nobody the service can watch
        // The owner: the process that opened it (null when it could not be
        // told) and the number of the connection it was opened over (0:
        // opened by nobody that can be told).
        std::shared_ptr<Watched> opener;
        std::uint64_t openedOver = 0;
    };
    class Watcher;
    std::shared_ptr<Watched> Watch(const PeerProcess& process);
    // Gives the watching thread the pidfds of the holders not yet ended,
    // when they changed (a system call then, at a change of the holds only).
    void WatchHolders();

    std::map<std::int64_t, Hold> holds_;
    std::vector<const Watched*> watching_;  // what the watching thread was last given
    std::unique_ptr<Watcher> watcher_;       // started by the first Look::kWatched
    static bool SameApplication(const Watched& application, const RequestPeer& peer);
    bool noticed_ = false;                   // the line of an application that cannot be followed was made
    std::optional<PeerProcess> unseen_;      // that application, until EndEnded says so
};

// The service's line, once, for the first application whose process it
// cannot follow: why, what it keeps and what to do.
std::string UnseenLine(const EndedWords& words, const PeerProcess& application);

// The look of a poll step that gave result: a step with a request to answer
// takes what the watching thread saw (no system call); any other step (an
// idle one waited its poll interval) looks exactly.
ApplicationHolds::Look LookOfStep(StepResult result);

// Whether command begins a hold (an open or a claim): what an ended
// application held is ended by an exact look before such a request runs, so
// that the next application finds the device free.
inline bool BeginsHold(const HoldCommands& commands, int command) {
    return command == commands.open || command == commands.claim;
}

// What request did to the holds, by its command and reply (a message with
// the fields cmd, instHdl, strParam and errorCode): a successful open or
// claim begins a hold of the sender (PeerProcessOf(peer)), a close ends the
// handle's, the last exit (stopping) ends every one.
template <class Params>
void NoteHolds(ApplicationHolds& holds, const HoldCommands& commands, const Params& request, const Params& reply,
               int success, bool stopping, const RequestPeer* peer) {
    // The sender is looked for only where a hold begins.
    if (peer != nullptr) holds.Heard(*peer);
    const int command = static_cast<int>(request.cmd());
    const bool succeeded = reply.errorcode() == success;
    if (command == commands.open && succeeded) {
        const PeerProcess by = PeerProcessOf(peer);
        if (peer != nullptr) NoteConnectionHolder(*peer, by);
        holds.Opened(static_cast<std::int64_t>(reply.insthdl()), request.strparam_size() > 0 ? request.strparam(0) : "",
                     by, peer);
    } else if (command == commands.claim && succeeded) {
        const PeerProcess by = PeerProcessOf(peer);
        if (peer != nullptr) NoteConnectionHolder(*peer, by);
        holds.Claimed(static_cast<std::int64_t>(request.insthdl()), by);
    } else if (command == commands.close) {
        holds.Closed(static_cast<std::int64_t>(request.insthdl()));
    } else if (command == commands.exit && stopping) {
        holds.Clear();
    }
}

// What follows the service's own text in the answer to a request on another
// application's handle: "handle 3 is another application's".
std::string AnotherApplicationsHandle(std::int64_t handle);

// The answer to a request on handle, another application's, that the
// service ran with unknown (a handle it has no instance for) in its place:
// the handle the request named where the reply gives unknown back, and,
// when refused says so and the answer is a failure or says something (a
// check that answers success with its refusal's text), the service's text
// followed by AnotherApplicationsHandle ("printer not opened!: handle 3 is
// another application's"; the cause alone when the service gave no text).
// A success without a text (a command that never looks at the instance)
// stays as it is.
template <class Params>
void AnswerForAnotherApplicationsHandle(Params& reply, std::uint32_t handle, std::uint32_t unknown, int success,
                                        bool refused = true) {
    if (reply.has_insthdl() && reply.insthdl() == unknown) reply.set_insthdl(handle);
    if (!refused || (reply.errorcode() == success && reply.errortext().empty())) return;
    const std::string cause = AnotherApplicationsHandle(handle);
    reply.set_errortext(reply.errortext().empty() ? cause : reply.errortext() + ": " + cause);
}

// The service's log line for an instance whose application ended:
// "<service>: the application of pid 4711 ended without <leftUndone>:
// <instance> "1" (handle 3) released and closed" ("closed" alone when it was
// not claimed; "an application whose connection closed" in place of the
// pid when the hold was watched by its connection, or its sender had left
// before the request was read).
std::string EndedLine(const EndedWords& words, const ApplicationHolds::Ended& ended, bool wasClaimed);

}  // namespace kov::reqserver
