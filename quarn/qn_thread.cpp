#include "quarn/qn_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <string>

#include "platform/clock/clock.h"
#include "quarn/qn_diag.h"
#include "quarn/qn_exception.h"

namespace qnthread_detail {

thread_local std::uint16_t t_taskId = 0;

// Automatic ids come from 256..511, round robin.
std::uint16_t NextAutomaticId() {
    static std::atomic<std::uint32_t> cursor{0};
    return static_cast<std::uint16_t>(256 + cursor.fetch_add(1) % 256);
}

// Named semaphores of the process.
std::mutex& NamedLock() {
    static std::mutex lock;
    return lock;
}
std::map<std::string, std::shared_ptr<CQnSemaphore::Counter>>& Named() {
    static std::map<std::string, std::shared_ptr<CQnSemaphore::Counter>> table;
    return table;
}

void TraceFailure(std::uint32_t sourceId, std::uint16_t line, const char* text, std::uint16_t code) {
    CQnString formatted;
    CQnUInt16(code).FormatTo(formatted, CQnString(), nullptr, nullptr);
    const CQnString message = CQnString(text) + formatted + ")";
    QnDiagLine(sourceId, 1, line, message.GetText());
}

}  // namespace qnthread_detail

// ---- CQnThread ----

CQnThread::CQnThread(std::uint16_t requestedId)
    : taskId_(requestedId), requestedId_(requestedId), state_(std::make_shared<State>()) {}

void CQnThread::Entry(CQnThread* self, std::shared_ptr<State> state, std::uint16_t taskId) {
    qnthread_detail::t_taskId = taskId;
    // Resolve the body while the object is whole, and only then let Start return:
    // a destructor that starts right after Start can no longer meet a half-destroyed object here.
    using Body = std::uint32_t (*)(CQnThread*);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpmf-conversions"
    const Body body = reinterpret_cast<Body>(self->*(&CQnThread::Run));
#pragma GCC diagnostic pop
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->entered = true;
        state->ended.notify_all();
    }
    const std::uint32_t result = body(self);
    std::lock_guard<std::mutex> guard(state->lock);
    state->result = result;
    state->running = false;
    state->finished = true;
    state->ended.notify_all();
}

TQuarnResult CQnThread::Start() {
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (state_->running) return QN_ERR_FAILED;
    }
    if (thread_.joinable()) thread_.join();  // an earlier run has ended
    const std::uint16_t id = requestedId_ == kAutomaticId ? qnthread_detail::NextAutomaticId() : requestedId_;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->running = true;
        state_->finished = false;
        state_->stop = false;
        state_->entered = false;
    }
    try {
        thread_ = std::thread(&CQnThread::Entry, this, state_, id);
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->running = false;
        return QN_ERR_FAILED;
    }
    taskId_ = id;
    std::unique_lock<std::mutex> lock(state_->lock);
    state_->ended.wait(lock, [this] { return state_->entered; });
    return QN_OK;
}

TQuarnResult CQnThread::Join(std::uint32_t milliseconds) {
    if (thread_.get_id() == std::this_thread::get_id()) return QN_ERR_FAILED;
    {
        std::unique_lock<std::mutex> lock(state_->lock);
        const std::int64_t timeout = milliseconds == 0 ? -1 : QnTicksNs(milliseconds);
        if (!kov::ClockWaitFor(state_->ended, lock, timeout, [this] { return !state_->running; })) {
            return QN_ERR_TIMEOUT;
        }
    }
    if (thread_.joinable()) thread_.join();
    return QN_OK;
}

TQuarnResult CQnThread::Sleep(std::uint32_t milliseconds) {
    kov::ClockGet().SleepNs(QnTicksNs(milliseconds));
    return QN_OK;
}

bool CQnThread::IsStopRequested() const { return state_->stop.load(); }

void CQnThread::RequestStop() { state_->stop = true; }

std::uint32_t CQnThread::GetResult() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->result;
}

bool CQnThread::IsRunning() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->running;
}

CQnThread::~CQnThread() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // destroyed by its own body: the thread ends when Run returns
        return;
    }
    RequestStop();
    if (Join(static_cast<std::uint32_t>(kDestructorJoinMs)) != QN_OK) {
        qnthread_detail::TraceFailure(QN_FILEID_THREAD, 103, "Cannot delete thread (internal error:", 10);
        thread_.detach();
    }
}

std::uint16_t CQnThread::CurrentTaskId() { return qnthread_detail::t_taskId; }

TQuarnResult CQnThread::Dump(CQnStringBase& out) const {
    DumpCompact(out);
    out += ";system's thread ID:";
    CQnString id;
    CQnUInt32(static_cast<std::uint32_t>(syscall(SYS_gettid))).FormatTo(id, CQnString(), nullptr, nullptr);
    out += id;
    return QN_OK;
}

TQuarnResult CQnThread::DumpCompact(CQnStringBase& out) const {
    out += "CQnThread";
    out += ";internal thread ID:";
    CQnString id;
    CQnUInt16(CurrentTaskId()).FormatTo(id, CQnString(), nullptr, nullptr);
    out += id;
    return QN_OK;
}

// ---- CQnMutex ----

CQnMutex::CQnMutex() = default;

CQnMutex::~CQnMutex() {
    // A mutex held by the destroying thread is let go first; nobody may wait on it now.
    if (TryLock()) {
        while (depth_ > 0) Unlock();
    }
}

TQuarnResult CQnMutex::Lock() {
    std::unique_lock<std::mutex> lock(lock_);
    const auto self = std::this_thread::get_id();
    if (depth_ > 0 && owner_ == self) {
        ++depth_;
        return QN_OK;
    }
    free_.wait(lock, [this] { return depth_ == 0; });
    owner_ = self;
    depth_ = 1;
    return QN_OK;
}

bool CQnMutex::TryLock() {
    std::lock_guard<std::mutex> guard(lock_);
    const auto self = std::this_thread::get_id();
    if (depth_ > 0 && owner_ != self) return false;
    owner_ = self;
    ++depth_;
    return true;
}

TQuarnResult CQnMutex::Unlock() {
    std::lock_guard<std::mutex> guard(lock_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return QN_ERR_FAILED;
    if (--depth_ == 0) {
        owner_ = std::thread::id();
        free_.notify_one();
    }
    return QN_OK;
}

// ---- CQnSemaphore ----

CQnSemaphore::CQnSemaphore(std::uint16_t initialCount, const CQnStringBase& name) {
    if (name.IsEmpty()) {
        counter_ = std::make_shared<Counter>();
        counter_->count = initialCount;
        return;
    }
    if (name.GetLength() > kMaxNameChars) {
        const std::uint16_t badArgument = 18;
        qnthread_detail::TraceFailure(QN_FILEID_SEMAPHORE, 99,
                                      "Cannot create semaphore, probably out of resources (internal error:",
                                      badArgument);
        throw CQnKelException(CQnSourcePos(QN_FILEID_SEMAPHORE, 99), badArgument);
    }
    name_ = new CQnString(name);
    std::lock_guard<std::mutex> guard(qnthread_detail::NamedLock());
    auto& slot = qnthread_detail::Named()[name.GetText()];
    if (!slot) {
        slot = std::make_shared<Counter>();
        slot->count = initialCount;
    }
    ++slot->users;
    counter_ = slot;
}

CQnSemaphore::~CQnSemaphore() {
    if (name_ != nullptr) {
        std::lock_guard<std::mutex> guard(qnthread_detail::NamedLock());
        auto& table = qnthread_detail::Named();
        const auto it = table.find(name_->GetText());
        if (it != table.end() && --it->second->users == 0) table.erase(it);
        delete name_;
    }
}

TQuarnResult CQnSemaphore::Wait() {
    std::unique_lock<std::mutex> lock(counter_->lock);
    counter_->signalled.wait(lock, [this] { return counter_->count > 0; });
    --counter_->count;
    return QN_OK;
}

TQuarnResult CQnSemaphore::WaitFor(std::uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(counter_->lock);
    if (!kov::ClockWaitFor(counter_->signalled, lock, QnTicksNs(milliseconds), [this] { return counter_->count > 0; })) {
        return QN_ERR_TIMEOUT;
    }
    --counter_->count;
    return QN_OK;
}

TQuarnResult CQnSemaphore::Signal() {
    std::lock_guard<std::mutex> guard(counter_->lock);
    if (counter_->count >= 0x7FFFFFFF) return QN_ERR_FAILED;
    ++counter_->count;
    counter_->signalled.notify_one();
    return QN_OK;
}
