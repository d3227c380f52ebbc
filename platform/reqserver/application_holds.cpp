#include "platform/reqserver/application_holds.h"

#include <unistd.h>

#include <cerrno>

#include "platform/proc/proc.h"

namespace kov::reqserver {

// One application process, watched through its pidfd (-1 once it is known
// to have ended when it was first seen).
// A peer of this host whose process could not be told is watched by its
// connection (pid 0) until the connection ends.
struct ApplicationHolds::Watched {
    int pid = 0;
    int pidfd = -1;
    bool ended = false;
    std::string connection;

    ~Watched() {
        if (pidfd >= 0) ::close(pidfd);
    }
    // True once the process (or the connection) has ended; looks without waiting.
    bool HasEnded() {
        if (!ended) ended = pidfd >= 0 ? proc::PidFdEnded(pidfd) : ConnectionHasEnded(connection);
        return ended;
    }
};

ApplicationHolds::ApplicationHolds() = default;
ApplicationHolds::~ApplicationHolds() = default;

std::shared_ptr<ApplicationHolds::Watched> ApplicationHolds::Watch(const PeerProcess& process) {
    if (process.state == PeerProcess::State::kLeft) {
        // The sender left before its answer: what it began ends at once.
        auto left = std::make_shared<Watched>();
        left->ended = true;
        return left;
    }
    if (process.state == PeerProcess::State::kUnknown && !process.connection.empty()) {
        auto connection = std::make_shared<Watched>();
        connection->connection = process.connection;
        return connection;
    }
    if (process.state == PeerProcess::State::kUnknown || process.pid <= 0) return nullptr;
    // A running process is watched once for all its instances. A pid that
    // ended stays with the instances of that process: a later process with
    // the same pid is another application.
    if (process.state == PeerProcess::State::kRunning) {
        for (auto& [handle, hold] : holds_) {
            if (hold.holder && hold.holder->pid == process.pid && !hold.holder->HasEnded()) return hold.holder;
        }
    }
    auto watched = std::make_shared<Watched>();
    watched->pid = process.pid;
    if (process.state == PeerProcess::State::kEnded) {
        watched->ended = true;
        return watched;
    }
    watched->pidfd = proc::OpenPidFd(process.pid);
    if (watched->pidfd < 0) {
        // Gone already; without a pidfd for another reason it cannot be watched.
        if (errno != ESRCH) return nullptr;
        watched->ended = true;
    }
    return watched;
}

void ApplicationHolds::Opened(std::int64_t handle, const std::string& device, const PeerProcess& by) {
    holds_[handle] = Hold{device, Watch(by)};
}

void ApplicationHolds::Claimed(std::int64_t handle, const PeerProcess& by) { holds_[handle].holder = Watch(by); }

void ApplicationHolds::Closed(std::int64_t handle) { holds_.erase(handle); }

void ApplicationHolds::Clear() { holds_.clear(); }

std::vector<ApplicationHolds::Ended> ApplicationHolds::TakeEnded() {
    std::vector<Ended> ended;
    for (auto it = holds_.begin(); it != holds_.end();) {
        if (it->second.holder && it->second.holder->HasEnded()) {
            ended.push_back(Ended{it->first, it->second.device, it->second.holder->pid});
            it = holds_.erase(it);
        } else {
            ++it;
        }
    }
    return ended;
}

std::vector<std::string> ApplicationHolds::EndEnded(const EndedWords& words, const InstanceEnd& end) {
    std::vector<std::string> lines;
    for (const Ended& ended : TakeEnded()) {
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

std::string EndedLine(const EndedWords& words, const ApplicationHolds::Ended& ended, bool wasClaimed) {
    const std::string who = ended.pid > 0 ? "the application of pid " + std::to_string(ended.pid)
                                          : std::string("an application whose connection closed");
    return words.service + ": " + who + " ended without " +
           words.leftUndone + ": " + words.instance + " \"" + ended.device + "\" (handle " +
           std::to_string(ended.handle) + ") " + (wasClaimed ? "released and closed" : "closed") + "\n";
}

}  // namespace kov::reqserver
