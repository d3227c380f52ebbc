/*
 * Builds an auto-reset event and a worker thread on standard mutexes and condition variables, with
 * waits that go through ClockWaitFor. A worker and its thread share one block that holds the stop
 * flag, the finished flag and the body; both sides own a reference, so either may go first.
 * RequestStop just raises a flag, so a body blocked in a wait must also be woken before it can see
 * it. Join waits for the finished flag with a limit and then joins the std::thread, which has no
 * timed join.
 */
#include "platform/thread/thread.h"

#include <system_error>

#include "platform/clock/clock.h"

namespace kov {

void AutoResetEvent::Set() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A flag, not a count: two Set calls before a Wait release one Wait.
        signalled_ = true;
    }
    cv_.notify_one();
}

void AutoResetEvent::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
}

WaitResult AutoResetEvent::Wait(std::int64_t ms) {
    try {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::int64_t ns = ms < 0 ? -1 : ms * 1'000'000;
        if (!ClockWaitFor(cv_, lock, ns, [this] { return signalled_; })) return WaitResult::TimedOut;
        signalled_ = false;
        return WaitResult::Signalled;
    } catch (const std::system_error&) {
        return WaitResult::Failed;
    }
}

WorkerThread::~WorkerThread() {
    if (!thread_.joinable()) return;
    RequestStop();
    bool finished;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        finished = shared_->finished;
    }
    // Once finished is set the thread has little more than its last notify left, so this join is
    // brief.
    if (finished && !IsCurrentThread())
        thread_.join();
    else
        thread_.detach();
}

bool WorkerThread::Start(Body body) {
    if (thread_.joinable()) return false;
    // A fresh block for each start: a restart after Join or Detach begins with clear flags and
    // leaves those of the old thread alone.
    auto shared = std::make_shared<Shared>();
    shared->body = std::move(body);
    try {
        // The thread holds its own reference: a detached worker keeps its state.
        thread_ = std::thread([shared] {
            shared->body([&shared] { return shared->stop.load(); });
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->finished = true;
                shared->body = nullptr;
            }
            shared->cv.notify_all();
        });
    } catch (const std::system_error&) {
        return false;
    }
    shared_ = std::move(shared);
    return true;
}

void WorkerThread::RequestStop() {
    if (shared_) shared_->stop = true;
}

bool WorkerThread::StopRequested() const { return shared_ && shared_->stop.load(); }

bool WorkerThread::Join(std::int64_t ms) {
    if (!thread_.joinable()) return true;
    if (IsCurrentThread()) return false;
    {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        const std::int64_t ns = ms < 0 ? -1 : ms * 1'000'000;
        if (!ClockWaitFor(shared_->cv, lock, ns, [this] { return shared_->finished; })) return false;
    }
    thread_.join();
    return true;
}

void WorkerThread::Detach() {
    if (thread_.joinable()) thread_.detach();
}

bool WorkerThread::Running() const {
    if (!shared_) return false;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return !shared_->finished;
}

bool WorkerThread::IsCurrentThread() const { return thread_.joinable() && thread_.get_id() == std::this_thread::get_id(); }

}  // namespace kov
