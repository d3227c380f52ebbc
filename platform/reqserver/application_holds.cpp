#include "platform/reqserver/application_holds.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/proc/proc.h"
#include "platform/reqserver/request_server.h"

namespace kov::reqserver {

// One application as the service can follow it: the connection its handle
// came over (empty when not known) and the process watched through a pidfd
// of its own (-1 when none could be watched). It has ended once the
// connection has closed and the process has ended; with no process to
// watch, once the connection has closed and no connection of the same
// application (the pid its identity names, the same user) has come back
// within kReconnectGraceMs.
// pid, pidfd and connection are set before the watching thread is given
// it; the rest is the serving thread's but seen, the watching thread's.
constexpr std::int64_t kWatchedConnectionMs = 50;

struct ApplicationHolds::Watched {
    int pid = 0;
    int pidfd = -1;
    bool ended = false;
    std::atomic<bool> seen{false};  // the watching thread saw the pidfd readable
    ConnectionEnds connection;
    bool connectionClosed = false;
    std::int64_t closedMs = 0;  // when its connection was seen closed (no process to watch)
    std::int64_t lookedMs = 0;  // the last look at its connection by a look at the thread's marks
    bool processGone = false;   // its process had ended before its pidfd could be opened
    int named = 0;              // the pid its identity names
    unsigned uid = 0;           // the owner of its peer socket

    ~Watched() {
        if (pidfd >= 0) ::close(pidfd);
    }
    bool Blind() const { return pidfd < 0 && !connection.empty(); }
    // True once nothing is left of the application; looks without waiting.
    bool HasEnded(Look look) {
        if (ended) return true;
        if (pidfd >= 0) {
            const bool processEnded = seen.load(std::memory_order_acquire) || (look == Look::kNow && proc::PidFdEnded(pidfd));
            if (!processEnded) return false;
            // A process that ended hands its connection on to nobody but a
            // process it gave it to (a worker), which holds the connection.
            if (connection.empty()) return ended = true;
        }
        // The connection is looked up in the socket table: by an exact look,
        // and by a look at the thread's marks once its process was seen to
        // end, at most every kWatchedConnectionMs (a worker may hold it long).
        if (look != Look::kNow) {
            if (pidfd < 0 && !processGone) return false;
            const std::int64_t now = ClockMonotonicMs();
            if (lookedMs != 0 && now - lookedMs < kWatchedConnectionMs) return false;
            lookedMs = now;
        }
        if (!connectionClosed) {
            connectionClosed = ConnectionHasEnded(connection);
            if (!connectionClosed) return false;
            closedMs = ClockMonotonicMs();
        }
        if (pidfd < 0 && named > 0 && ClockMonotonicMs() - closedMs < kReconnectGraceMs) return false;
        return ended = true;
    }
};

// The thread that blocks in poll on the holders' pidfds and an eventfd that
// wakes it when the set changes or the holds end. It keeps the holders it
// polls alive (their pidfds open) until it has been given another set.
class ApplicationHolds::Watcher {
public:
    Watcher() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (wake_ < 0) return;
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            // No thread: the holds look exactly at every step, as without one.
        }
    }
    ~Watcher() {
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stop_ = true;
            }
            Wake();
            thread_.join();
        }
        if (wake_ >= 0) ::close(wake_);
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // False when no thread could be started: every look must then be exact.
    bool Running() const { return thread_.joinable(); }

    void Give(std::vector<std::shared_ptr<Watched>> holders) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            holders_ = std::move(holders);
        }
        Wake();
    }

private:
    void Wake() {
        const std::uint64_t one = 1;
        while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    void Run() {
        std::vector<std::shared_ptr<Watched>> polled;
        std::vector<pollfd> items;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_) return;
                polled = holders_;
            }
            // A holder seen ended is not polled again: its pidfd stays readable.
            polled.erase(std::remove_if(polled.begin(), polled.end(),
                                        [](const std::shared_ptr<Watched>& w) {
                                            return w->seen.load(std::memory_order_relaxed);
                                        }),
                         polled.end());
            items.assign(1, pollfd{wake_, POLLIN, 0});
            for (const auto& holder : polled) items.push_back(pollfd{holder->pidfd, POLLIN, 0});
            if (::poll(items.data(), items.size(), -1) < 0) continue;  // EINTR: look again
            if (items[0].revents != 0) {
                std::uint64_t count = 0;
                while (::read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
                }
            }
            for (std::size_t i = 1; i < items.size(); ++i) {
                if (items[i].revents != 0) polled[i - 1]->seen.store(true, std::memory_order_release);
            }
        }
    }

    const int wake_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Watched>> holders_;
    bool stop_ = false;
};

ApplicationHolds::ApplicationHolds() = default;
ApplicationHolds::~ApplicationHolds() = default;

void ApplicationHolds::WatchHolders() {
    if (!watcher_) return;
    std::vector<std::shared_ptr<Watched>> holders;
    for (const auto& [handle, hold] : holds_) {
        const std::shared_ptr<Watched>& holder = hold.holder;
        if (!holder || holder->pidfd < 0 || holder->ended) continue;
        if (std::find(holders.begin(), holders.end(), holder) == holders.end()) holders.push_back(holder);
    }
    // The holders last given stay alive in the watcher until it is given
    // others, so no new holder can have the address of one of them.
    std::vector<const Watched*> watching;
    for (const auto& holder : holders) watching.push_back(holder.get());
    if (watching == watching_) return;
    watching_ = std::move(watching);
    watcher_->Give(std::move(holders));
}

std::shared_ptr<ApplicationHolds::Watched> ApplicationHolds::Watch(const PeerProcess& process) {
    if (process.state == PeerProcess::State::kLeft) {
        // The sender left before its answer: what it began ends at once.
        auto left = std::make_shared<Watched>();
        left->ended = true;
        return left;
    }
    if (process.state == PeerProcess::State::kUnknown && !process.unseen.empty() && !noticed_) {
        noticed_ = true;
        unseen_ = process;
    }
    if (process.state == PeerProcess::State::kUnknown && !process.connection.empty()) {
        // Followed by its connection, and by the process its identity names
        // where that is all that can be had.
        auto connection = std::make_shared<Watched>();
        connection->connection = process.connection;
        connection->named = process.named;
        connection->uid = process.uid;
        if (process.pid > 0) {
            connection->pid = process.pid;
            connection->pidfd = proc::OpenPidFd(process.pid);
            if (connection->pidfd < 0) connection->pid = 0;
        }
        return connection;
    }
    if (process.state == PeerProcess::State::kUnknown || process.pid <= 0) return nullptr;
    // A running process is watched once for all its instances. A pid that
    // ended stays with the instances of that process: a later process with
    // the same pid is another application.
    if (process.state == PeerProcess::State::kRunning) {
        for (auto& [handle, hold] : holds_) {
            if (hold.holder && hold.holder->pid == process.pid && hold.holder->connection == process.connection &&
                !hold.holder->HasEnded(Look::kNow)) {
                return hold.holder;
            }
        }
    }
    auto watched = std::make_shared<Watched>();
    watched->pid = process.pid;
    watched->connection = process.connection;
    if (process.state == PeerProcess::State::kEnded) {
        watched->ended = true;
        return watched;
    }
    watched->pidfd = proc::OpenPidFd(process.pid);
    if (watched->pidfd < 0) {
        // Gone already: what is left is its connection, held by a process
        // it gave it to, if any. Without a pidfd for another reason it is
        // followed by its connection alone.
        const bool gone = errno == ESRCH;
        if (!gone && watched->connection.empty()) return nullptr;
        watched->processGone = gone;
        if (watched->connection.empty()) watched->ended = true;
    }
    return watched;
}

void ApplicationHolds::Opened(std::int64_t handle, const std::string& device, const PeerProcess& by,
                              const RequestPeer* over) {
    Hold hold{device, Watch(by), nullptr, 0};
    if (over != nullptr) {
        hold.openedOver = ConnectionNumber(*over);
        if ((by.state == PeerProcess::State::kRunning || by.state == PeerProcess::State::kUnknown) && hold.holder &&
            hold.holder->pid == by.pid) {
            hold.opener = hold.holder;
        }
    }
    holds_[handle] = std::move(hold);
    WatchHolders();
}

void ApplicationHolds::Claimed(std::int64_t handle, const PeerProcess& by) {
    holds_[handle].holder = Watch(by);
    WatchHolders();
}

void ApplicationHolds::Closed(std::int64_t handle) {
    if (holds_.erase(handle) != 0) WatchHolders();
}

void ApplicationHolds::Clear() {
    holds_.clear();
    WatchHolders();
}

std::vector<ApplicationHolds::Ended> ApplicationHolds::TakeEnded(Look look) {
    if (look == Look::kWatched && !watcher_) {
        // The first look that would take the thread's marks starts it (a
        // service that always looks exactly has none); it has seen nothing yet.
        watcher_ = std::make_unique<Watcher>();
        WatchHolders();
        look = Look::kNow;
    }
    // Without a watching thread nothing is seen but by an exact look.
    if (!watcher_ || !watcher_->Running()) look = Look::kNow;
    std::vector<Ended> ended;
    for (auto it = holds_.begin(); it != holds_.end();) {
        if (it->second.holder && it->second.holder->HasEnded(look)) {
            ended.push_back(Ended{it->first, it->second.device, it->second.holder->pid});
            it = holds_.erase(it);
        } else {
            ++it;
        }
    }
    if (!ended.empty()) WatchHolders();
    return ended;
}

std::vector<std::string> ApplicationHolds::EndEnded(const EndedWords& words, const InstanceEnd& end, Look look) {
    std::vector<std::string> lines;
    if (unseen_.has_value()) {
        lines.push_back(UnseenLine(words, *unseen_));
        unseen_.reset();
    }
    for (const Ended& ended : TakeEnded(look)) {
        const bool claimed = end.claimed(ended.handle);
        if (claimed) end.release(ended.handle);
        end.close(ended.handle);
        lines.push_back(EndedLine(words, ended, claimed));
    }
    return lines;
}

int ApplicationHolds::HolderOf(std::int64_t handle) const {
    const auto it = holds_.find(handle);
    return it != holds_.end() && it->second.holder ? it->second.holder->pid : 0;
}

bool ApplicationHolds::OpenedByAnother(std::int64_t handle, const RequestPeer* peer) {
    if (peer == nullptr) return false;
    const auto it = holds_.find(handle);
    if (it == holds_.end() || it->second.openedOver == 0) return false;
    const Hold& hold = it->second;
    if (ConnectionNumber(*peer) == hold.openedOver) return false;
    // Another connection is the owner's when the owner's process holds it;
    // an owner seen ended owns nothing any more (its end comes next).
    Watched* opener = hold.opener.get();
    if (opener == nullptr || opener->HasEnded(Look::kWatched)) return true;
    if (opener->pid > 0 && ConnectionHolder(*peer, opener->pid) == opener->pid) return false;
    // An opener this service could not look into owns a connection of the
    // same application: its identity names the same pid, of the same user.
    return !SameApplication(*opener, *peer);
}

bool ApplicationHolds::SameApplication(const Watched& application, const RequestPeer& peer) {
    if (application.named <= 0 || application.connection.empty()) return false;
    if (PidOfIdentity(peer.routingId) != application.named || peer.connection.empty()) return false;
    unsigned uid = 0;
    return PeerSocketOwner(peer, uid) && uid == application.uid;
}

void ApplicationHolds::Heard(const RequestPeer& peer) {
    // A connection of an application that is followed by its connection
    // alone, once that closed, is its reconnect: it is followed by the new one.
    for (auto& [handle, hold] : holds_) {
        Watched* holder = hold.holder.get();
        if (holder == nullptr || holder->ended || !holder->connectionClosed || !holder->Blind()) continue;
        if (!SameApplication(*holder, peer)) continue;
        holder->connection = peer.connection;
        holder->connectionClosed = false;
    }
}

std::string AnotherApplicationsHandle(std::int64_t handle) {
    return "handle " + std::to_string(handle) + " is another application's";
}

ApplicationHolds::Look LookOfStep(StepResult result) {
    const bool answering =
        result == StepResult::kRequest || result == StepResult::kExtraFrames || result == StepResult::kOversized;
    return answering ? ApplicationHolds::Look::kWatched : ApplicationHolds::Look::kNow;
}

std::string UnseenLine(const EndedWords& words, const PeerProcess& application) {
    const std::string until =
        application.pid > 0
            ? "while its connection lives or pid " + std::to_string(application.pid) + " does"
            : "while its connection lives and for " + std::to_string(ApplicationHolds::kReconnectGraceMs / 1000) +
                  " s after it closed, for the application to reconnect";
    return words.service + ": the process of an application cannot be followed: " + application.unseen + "; its " +
           words.instance + "s are kept " + until + "; run " + words.service +
           " as the applications' user, in their pid namespace and with /proc mounted without hidepid to follow "
           "each application to its end (README: a service of its own user, in a container)\n";
}

std::string EndedLine(const EndedWords& words, const ApplicationHolds::Ended& ended, bool wasClaimed) {
    const std::string who = ended.pid > 0 ? "the application of pid " + std::to_string(ended.pid)
                                          : std::string("an application whose connection closed");
    return words.service + ": " + who + " ended without " +
           words.leftUndone + ": " + words.instance + " \"" + ended.device + "\" (handle " +
           std::to_string(ended.handle) + ") " + (wasClaimed ? "released and closed" : "closed") + "\n";
}

}  // namespace kov::reqserver
