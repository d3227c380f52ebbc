// Auto-reset events and worker threads with bounded joins.
//
// Every wait goes through the replaceable clock (platform/clock), so a test
// clock turns a 10 s wait into an instant. No thread is ever killed: a
// worker is asked to stop, joined with a time-out, and when it does not end
// it is detached and keeps its shared state alive until it returns.
//
// This folder is a platform stand-in: it includes no system code.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kov {

enum class WaitResult { Signalled, TimedOut, Failed };

// An event that releases one waiter and clears itself; initially clear.
class AutoResetEvent {
public:
    AutoResetEvent() = default;
    AutoResetEvent(const AutoResetEvent&) = delete;
    AutoResetEvent& operator=(const AutoResetEvent&) = delete;

    void Set();
    void Reset();
    // Waits up to ms milliseconds of the clock (negative: without limit).
    WaitResult Wait(std::int64_t ms);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_ = false;
};

// A thread started after its owner has set everything up. The body gets a
// stop predicate; RequestStop sets it (the body must look at it between its
// blocking waits, which all carry a stop signal or a time-out).
class WorkerThread {
public:
    using Body = std::function<void(const std::function<bool()>& stopRequested)>;

    WorkerThread() = default;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    // Requests a stop; joins a thread that has ended, detaches one that has not
    // (never blocks, never kills).
    ~WorkerThread();

    // Starts the body on a new thread; false when the thread cannot be created.
    bool Start(Body body);
    void RequestStop();
    bool StopRequested() const;
    // Waits up to ms milliseconds of the clock for the body to return; true
    // when it did (the thread is joined), false when it still runs.
    bool Join(std::int64_t ms);
    // Gives up a thread that does not end: it runs on with its state alive.
    void Detach();
    // True between Start and the end of the body.
    bool Running() const;
    // True when the calling thread is this worker.
    bool IsCurrentThread() const;

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        std::atomic<bool> stop{false};
        bool finished = false;
        Body body;
    };
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace kov
