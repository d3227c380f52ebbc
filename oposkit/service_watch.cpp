#include "oposkit/service_watch.h"

#include <poll.h>
#include <sys/wait.h>

#include "platform/clock/clock.h"

namespace oposkit {

namespace service_watch_detail {
// The reaper collects a child right after its pidfd turns readable.
constexpr std::int64_t kReapWaitMs = 1000;
// How long a program that exited before a connection was up leaves for a
// connection to another one that serves the port.
constexpr std::int64_t kUnconnectedGraceMs = 500;

// The last line a program wrote to its standard error ("" when none).
std::string LastLine(const std::string& output) {
    std::size_t end = output.size();
    while (end > 0 && (output[end - 1] == '\n' || output[end - 1] == '\r')) --end;
    const std::size_t start = output.rfind('\n', end == 0 ? 0 : end - 1);
    return output.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}
}  // namespace service_watch_detail

void ServiceWatch::Begin(std::shared_ptr<kov::proc::Child> child) {
    std::lock_guard<std::mutex> guard(lock_);
    child_ = std::move(child);
    gone_ = false;
    why_.clear();
    exitedUnconnected_ = false;
    ++life_;
}

int ServiceWatch::PidFd() const {
    std::lock_guard<std::mutex> guard(lock_);
    return child_ ? child_->PidFd() : -1;
}

void ServiceWatch::SocketMade() {
    std::lock_guard<std::mutex> guard(lock_);
    connected_ = false;
}

void ServiceWatch::Connected() {
    std::lock_guard<std::mutex> guard(lock_);
    connected_ = true;
    exitedUnconnected_ = false;
}

bool ServiceWatch::IsConnected() const {
    std::lock_guard<std::mutex> guard(lock_);
    return connected_;
}

void ServiceWatch::Disconnected(const std::string& endpoint) {
    std::lock_guard<std::mutex> guard(lock_);
    const bool was = connected_;
    connected_ = false;
    // While the started program lives it serves the port: its end decides.
    // Before the first life nothing is watched.
    if (!was || child_ || gone_ || life_.load() == 0) return;
    why_ = "the connection to " + program_ + " at " + endpoint + " closed: the service ended";
    gone_ = true;
}

void ServiceWatch::Check(int waitMs) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!child_ || gone_) return;
    const int fd = child_->PidFd();
    if (fd >= 0) {
        pollfd item{fd, POLLIN, 0};
        if (poll(&item, 1, waitMs) <= 0) return;
    } else if (!child_->WaitExit(waitMs)) {
        return;
    }
    ChildEnded();
}

void ServiceWatch::ChildEnded() {
    int status = 0;
    if (!child_->WaitExit(service_watch_detail::kReapWaitMs, &status)) return;
    const std::string how = kov::proc::DescribeExit(status);
    const std::string who = program_ + " (pid " + std::to_string(child_->Pid()) + ")";
    const std::shared_ptr<kov::proc::Child> child = std::move(child_);
    if (WIFSIGNALED(status)) {
        why_ = who + " ended: " + how;
        gone_ = true;
        return;
    }
    // A program that exited may never have served (the port was taken by
    // another one, which then serves): from now on the connection tells.
    if (!connected_) {
        exitedUnconnected_ = true;
        exitedAtMs_ = kov::ClockMonotonicMs();
        const std::string cause = service_watch_detail::LastLine(child->ErrorOutput());
        exitText_ = cause.empty() ? who + " " + how + " and no other " + program_ + " answers"
                                  : cause + " (and the program on that port does not answer as " + program_ + ")";
    }
}

bool ServiceWatch::Gone(std::string* why) {
    Check();
    if (!gone_) {
        std::lock_guard<std::mutex> guard(lock_);
        if (!exitedUnconnected_ || connected_ ||
            kov::ClockMonotonicMs() - exitedAtMs_ < service_watch_detail::kUnconnectedGraceMs) {
            return false;
        }
        exitedUnconnected_ = false;
        why_ = exitText_;
        gone_ = true;
    }
    if (why != nullptr) {
        std::lock_guard<std::mutex> guard(lock_);
        *why = why_;
    }
    return true;
}

}  // namespace oposkit
