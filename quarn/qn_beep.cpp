#include "quarn/qn_beep.h"

#include <atomic>

#include "kel/tas/tas.h"
#include "kel/ton/ton.h"

static_assert(QN_TON_ERR_BAD_PATTERN == TON_ERR_INDEX && QN_TON_LAST_PATTERN + 1 == TON_PATTERN_COUNT,
              "the beeper's pattern range is the TON manager's");

namespace qnbeep_detail {

std::atomic<IQnBeeper*> g_beeper{nullptr};

}  // namespace qnbeep_detail

void QnBeeperSet(IQnBeeper* beeper) { qnbeep_detail::g_beeper = beeper; }

std::uint16_t QnBeeperPlay(std::uint32_t pattern) {
    IQnBeeper* beeper = qnbeep_detail::g_beeper.load();
    if (beeper != nullptr) return beeper->Play(pattern);
    if (pattern > QN_TON_LAST_PATTERN) return QN_TON_ERR_BAD_PATTERN;
    return TonBeep(static_cast<int>(pattern));
}

// ---- worker ----

// The running flag is raised here rather than when the loop starts, so that a
// stop request made before the loop runs is never overwritten.
CQnBeepWorkerThread::CQnBeepWorkerThread() : CQnThread(kAutomaticId), running_(1), requests_(0, CQnString()) {}

CQnBeepWorkerThread::~CQnBeepWorkerThread() {
    ClearQueue();
    // The loop uses the queue, mutex and semaphore: it must end before they go away.
    while (IsRunning()) {
        PokeStop();
        if (Join(500) == QN_OK) break;
    }
}

std::uint32_t CQnBeepWorkerThread::Run() {
    do {
        // A Kel stop request makes every Kel wait of this task fail: leave then.
        if (requests_.Wait() != QN_OK && (TasTstopRequested() || IsStopRequested())) break;
        queueLock_.Lock();
        std::uint32_t pattern = 0;
        while (queue_.PopFront(pattern) == QN_OK) {
            queueLock_.Unlock();
            QnBeeperPlay(pattern);  // an invalid pattern is dropped silently
            queueLock_.Lock();
            if (!queue_.IsEmpty()) CQnThread::Sleep(kGapMs);
        }
        queueLock_.Unlock();
    } while (running_.load() != 0);
    return 0;
}

TQuarnResult CQnBeepWorkerThread::Request(std::uint32_t pattern) {
    queueLock_.Lock();
    queue_.PushBack(pattern);
    queueLock_.Unlock();
    requests_.Signal();
    return QN_OK;
}

void CQnBeepWorkerThread::PokeStop() {
    running_ = 0;
    requests_.Signal();
}

void CQnBeepWorkerThread::ClearQueue() {
    queueLock_.Lock();
    queue_.RemoveAll();
    queueLock_.Unlock();
}

// ---- singleton ----

std::shared_ptr<CQnBeepSingleton> CQnBeepSingleton::Instance() {
    static std::mutex creation;
    static std::shared_ptr<CQnBeepSingleton> instance;
    std::lock_guard<std::mutex> guard(creation);
    if (!instance) instance.reset(new CQnBeepSingleton);  // a throwing constructor leaves it unset
    return instance;
}

CQnBeepSingleton::CQnBeepSingleton() { EnsureWorker(); }

CQnBeepSingleton::~CQnBeepSingleton() {
    // At process end: stop the worker so that no thread outlives the object it uses.
    StopWorker();
}

bool CQnBeepSingleton::HasWorker() const {
    std::lock_guard<std::mutex> guard(workerLock_);
    return worker_ != nullptr;
}

TQuarnResult CQnBeepSingleton::EnsureWorker() {
    std::lock_guard<std::mutex> guard(workerLock_);
    if (worker_ != nullptr) return QN_OK;
    auto* worker = new CQnBeepWorkerThread;
    const TQuarnResult r = worker->Start();
    if (r != QN_OK) {
        delete worker;
        return r;
    }
    worker_ = worker;
    return QN_OK;
}

TQuarnResult CQnBeepSingleton::StopWorker() {
    CQnBeepWorkerThread* worker;
    {
        std::lock_guard<std::mutex> guard(workerLock_);
        worker = worker_;
        worker_ = nullptr;
    }
    if (worker == nullptr) return QN_OK;
    do {
        worker->PokeStop();
    } while (worker->Join(500) != QN_OK);
    worker->ClearQueue();
    delete worker;
    return QN_OK;
}

TQuarnResult CQnBeepSingleton::Beep(std::uint32_t pattern) {
    if (asyncMode_ == 0) return QnBeeperPlay(pattern);
    const TQuarnResult r = EnsureWorker();
    if (r != QN_OK) return r;
    std::lock_guard<std::mutex> guard(workerLock_);
    return worker_ != nullptr ? worker_->Request(pattern) : QN_ERR_FAILED;
}

TQuarnResult CQnBeepSingleton::Dump(CQnStringBase& out) const {
    out += ",CQnBeepSingleton:Version ";
    CQnVersion version;
    GetVersion(version);
    return version.DumpCompact(out);
}

TQuarnResult CQnBeepSingleton::DumpCompact(CQnStringBase& out) const {
    out += ",";
    out += GetClassName();
    out += ":";
    return QN_OK;
}
