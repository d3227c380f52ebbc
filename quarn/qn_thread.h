// Threads, recursive mutexes and counting semaphores of the framework. Time
// arguments are milliseconds rounded up to ticks of 10 ms; every wait and
// sleep goes through the replaceable clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "quarn/qn_string.h"

class CQnThread : public CQnObject {
public:
    static constexpr std::uint16_t kAutomaticId = 0xFFFF;
    // How long the destructor waits for a running thread before it lets it go.
    static constexpr std::int64_t kDestructorJoinMs = 1000;

    explicit CQnThread(std::uint16_t requestedId = kAutomaticId);
    CQnThread(const CQnThread&) = delete;
    CQnThread& operator=(const CQnThread&) = delete;
    // Asks a running thread to stop, waits a bounded time and never kills it;
    // a thread that does not end is left running with a trace line. By then the
    // derived part is gone: a class whose body uses the object stops it in its
    // own destructor (RequestStop, Join), as the beep worker does.
    ~CQnThread() override;

    // Starts Run in a new thread; 0 or 100000.
    TQuarnResult Start();
    // Waits for the end of Run: 0, 100006 on time-out; 0 ms waits without limit.
    TQuarnResult Join(std::uint32_t milliseconds);
    // Sleeps (ms + 9) / 10 ticks.
    static TQuarnResult Sleep(std::uint32_t milliseconds);
    // Set by the destructor (and by RequestStop): bodies that loop check it.
    bool IsStopRequested() const;
    void RequestStop();

    std::uint16_t GetTaskId() const { return taskId_; }
    std::uint32_t GetResult() const;
    bool IsRunning() const;

    const char* GetClassName() const override { return "CQnThread"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out, 1); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override;
    // The thread body.
    virtual std::uint32_t Run() = 0;

    // The framework task id of the calling thread (0 for threads not started here).
    static std::uint16_t CurrentTaskId();

private:
    // Shared with the running thread, so that it never touches the object after Run returns.
    struct State {
        std::mutex lock;
        std::condition_variable ended;
        bool running = false;
        bool entered = false;
        bool finished = false;
        std::atomic<bool> stop{false};
        std::uint32_t result = 0;
    };
    static void Entry(CQnThread* self, std::shared_ptr<State> state, std::uint16_t taskId);

    std::uint16_t taskId_;
    std::uint16_t requestedId_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// A recursive mutex.
class CQnMutex : public CQnObject {
public:
    CQnMutex();
    CQnMutex(const CQnMutex&) = delete;
    CQnMutex& operator=(const CQnMutex&) = delete;
    ~CQnMutex() override;
    TQuarnResult Lock();
    TQuarnResult Unlock();
    bool TryLock();
    const char* GetClassName() const override { return "CQnMutex"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out, 1); }
    TQuarnResult Dump(CQnStringBase& out) const override { return DumpCompact(out); }
    TQuarnResult DumpCompact(CQnStringBase& out) const override {
        out += "CQnMutex";
        return QN_OK;
    }

private:
    std::mutex lock_;
    std::condition_variable free_;
    std::thread::id owner_;
    std::uint32_t depth_ = 0;
};

// A counting semaphore, private or shared by name inside the process.
class CQnSemaphore : public CQnObject {
public:
    static constexpr std::uint32_t kMaxNameChars = 23;
    // An empty name makes a private semaphore; throws CQnKelException (code 18,
    // line 99) for a name longer than 23 characters.
    CQnSemaphore(std::uint16_t initialCount, const CQnStringBase& name);
    CQnSemaphore(const CQnSemaphore&) = delete;
    CQnSemaphore& operator=(const CQnSemaphore&) = delete;
    ~CQnSemaphore() override;
    TQuarnResult Wait();
    // Waits at most the milliseconds (rounded up to ticks): 0 or 100006.
    TQuarnResult WaitFor(std::uint32_t milliseconds);
    TQuarnResult Signal();
    const char* GetClassName() const override { return "CQnSemaphore"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out, 1); }
    TQuarnResult Dump(CQnStringBase& out) const override { return DumpCompact(out); }
    TQuarnResult DumpCompact(CQnStringBase& out) const override {
        out += "CQnSemaphore";
        return QN_OK;
    }

    struct Counter {
        std::mutex lock;
        std::condition_variable signalled;
        std::uint32_t count = 0;
        std::uint32_t users = 0;
    };

private:
    std::shared_ptr<Counter> counter_;
    CQnString* name_ = nullptr;
};

// Rounds milliseconds up to whole 10 ms ticks, in nanoseconds.
inline std::int64_t QnTicksNs(std::uint32_t milliseconds) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(milliseconds) + 9) / 10) * 10'000'000;
}
