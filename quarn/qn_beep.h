// The process-wide beeper: plays the numbered tone patterns directly or, in
// asynchronous mode, through a worker thread that plays queued patterns 50 ms
// apart. Patterns are played by the Kel TON manager (TonBeep), or by a beeper
// that a test installs in its place.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "quarn/qn_containers.h"
#include "quarn/qn_thread.h"

// Plays one tone pattern and returns when it has finished; the Kel TON code back.
class IQnBeeper {
public:
    virtual ~IQnBeeper() = default;
    virtual std::uint16_t Play(std::uint32_t pattern) = 0;
};

// The beeper in force: without one installed, patterns play through TonBeep
// (3507 for a pattern outside 0..18). Null restores that default.
void QnBeeperSet(IQnBeeper* beeper);
std::uint16_t QnBeeperPlay(std::uint32_t pattern);
constexpr std::uint16_t QN_TON_ERR_BAD_PATTERN = 3507;
constexpr std::uint32_t QN_TON_LAST_PATTERN = 18;

class CQnBeepWorkerThread : public CQnThread {
public:
    static constexpr std::uint32_t kGapMs = 50;
    CQnBeepWorkerThread();
    ~CQnBeepWorkerThread() override;
    std::uint32_t Run() override;
    virtual TQuarnResult Request(std::uint32_t pattern);
    // One round of stopping: clears the running flag and wakes the worker.
    void PokeStop();
    void ClearQueue();
    bool IsLoopRunning() const { return running_.load() != 0; }

private:
    std::atomic<std::int32_t> running_;
    CQnSemaphore requests_;
    CQnMutex queueLock_;
    CQnDeque<std::uint32_t> queue_;
};

class CQnBeepSingleton : public CQnObject {
public:
    static std::shared_ptr<CQnBeepSingleton> Instance();
    ~CQnBeepSingleton() override;

    // Plays pattern n (synchronous: the TON code) or queues it (0).
    virtual TQuarnResult Beep(std::uint32_t pattern);
    TQuarnResult EnsureWorker();
    TQuarnResult StopWorker();
    void SetAsyncMode(bool on) { asyncMode_ = on ? 1 : 0; }
    bool IsAsyncMode() const { return asyncMode_ != 0; }
    bool HasWorker() const;

    const char* GetClassName() const override { return "CQnBeepSingleton"; }
    TQuarnResult GetVersion(CQnVersion& out) const override { return QnStoreVersion(out); }
    TQuarnResult Dump(CQnStringBase& out) const override;
    TQuarnResult DumpCompact(CQnStringBase& out) const override;

private:
    CQnBeepSingleton();
    mutable std::mutex workerLock_;
    CQnBeepWorkerThread* worker_ = nullptr;
    std::int32_t asyncMode_ = 0;
};
