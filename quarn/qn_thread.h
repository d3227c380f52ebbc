// Threads, recursive mutexes and counting semaphores of the framework, on
// Kel tasks, Kel mutexes and Kel semaphores (kel/tas). Time arguments are
// milliseconds rounded up to Kel ticks of 10 ms; every wait and sleep goes
// through the replaceable clock.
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
    // How long the destructor waits for a running thread before it lets it go:
    // the bounded wait of the Kel task stop (200 ticks).
    static constexpr std::int64_t kDestructorJoinMs = 2000;

    explicit CQnThread(std::uint16_t requestedId = kAutomaticId);
    CQnThread(const CQnThread&) = delete;
    CQnThread& operator=(const CQnThread&) = delete;
    // Asks a running thread to stop (the flag below and the Kel task stop,
    // which wakes its Kel waits and sleeps), waits a bounded time and never
    // kills it; a thread that does not end is left running with a trace line.
    // By then the derived part is gone: a class whose body uses the object
    // stops it in its own destructor (RequestStop, Join), as the beep worker does.
    ~CQnThread() override;

    // Starts Run as a new Kel task ("QnThreadFn", priority 64); 0 or 100000.
    TQuarnResult Start();
    // Waits for the end of the task: 0, 100006 on time-out, 100000 on other
    // failures; 0 ms waits without limit.
    TQuarnResult Join(std::uint32_t milliseconds);
    // Sleeps (ms + 9) / 10 ticks (a task's sleep ends early when it is asked to stop).
    static TQuarnResult Sleep(std::uint32_t milliseconds);
    // Set by the destructor (and by RequestStop): bodies that loop check it.
    bool IsStopRequested() const;
    void RequestStop();

    // The Kel task id: the requested id until Start, then the task's own.
    std::uint16_t GetTaskId() const { return taskId_; }
    std::uint32_t GetResult() const;
    bool IsRunning() const;

    const char* GetClassName() const override { return "CQnThread"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out, 1); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override;
    // The thread body.
    virtual std::uint32_t Run() = 0;

    // The Kel task id of the calling thread (0 for threads that are no Kel task).
    static std::uint16_t CurrentTaskId();

private:
    // Shared with the running task, so that it never touches the object after Run returns.
    struct State {
        std::mutex lock;
        std::condition_variable ended;
        bool running = false;
        bool entered = false;
        bool finished = false;
        std::atomic<bool> stop{false};
        std::uint32_t result = 0;
    };
    struct StartRecord;
    static std::int32_t Entry(std::intptr_t startRecord);

    std::uint16_t taskId_;
    std::uint16_t requestedId_;
    bool started_ = false;
    std::shared_ptr<State> state_;
};

// A recursive mutex: one Kel mutex.
class CQnMutex : public CQnObject {
public:
    // Throws CQnKelException (10017, 82) when no Kel mutex can be made.
    CQnMutex();
    CQnMutex(const CQnMutex&) = delete;
    CQnMutex& operator=(const CQnMutex&) = delete;
    ~CQnMutex() override;
    // Waits without limit: 0, 100006, 100000.
    TQuarnResult Lock();
    // 0, or 100000 when the caller does not hold it.
    TQuarnResult Unlock();
    bool TryLock();
    std::uint32_t GetKelId() const { return kelId_; }
    const char* GetClassName() const override { return "CQnMutex"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out, 1); }
    TQuarnResult Dump(CQnStringBase& out) const override { return DumpCompact(out); }
    TQuarnResult DumpCompact(CQnStringBase& out) const override {
        out += "CQnMutex";
        return QN_OK;
    }

private:
    std::uint32_t kelId_ = 0;
};

// A counting semaphore: a private Kel semaphore, or a Kel named semaphore
// shared by name inside the process.
class CQnSemaphore : public CQnObject {
public:
    static constexpr std::uint32_t kMaxNameChars = 23;
    // An empty name makes a private semaphore; throws CQnKelException (code 18,
    // line 99) for a name longer than 23 characters, and with the Kel code when
    // no semaphore can be made.
    CQnSemaphore(std::uint16_t initialCount, const CQnStringBase& name);
    CQnSemaphore(const CQnSemaphore&) = delete;
    CQnSemaphore& operator=(const CQnSemaphore&) = delete;
    ~CQnSemaphore() override;
    // Waits without limit: 0, 100006, 100000 (also when the waiting task is asked to stop).
    TQuarnResult Wait();
    // Waits at most the milliseconds (rounded up to ticks; 0 waits without limit): 0, 100006, 100000.
    TQuarnResult WaitFor(std::uint32_t milliseconds);
    TQuarnResult Signal();
    std::uint32_t GetKelId() const { return kelId_; }
    const char* GetClassName() const override { return "CQnSemaphore"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out, 1); }
    TQuarnResult Dump(CQnStringBase& out) const override { return DumpCompact(out); }
    TQuarnResult DumpCompact(CQnStringBase& out) const override {
        out += "CQnSemaphore";
        return QN_OK;
    }

private:
    std::uint32_t kelId_ = 0;
    CQnString* name_ = nullptr;
};

// Rounds milliseconds up to whole 10 ms ticks, in nanoseconds.
inline std::int64_t QnTicksNs(std::uint32_t milliseconds) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(milliseconds) + 9) / 10) * 10'000'000;
}
