#include "quarn/qn_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "kel/tas/tas.h"
#include "platform/clock/clock.h"
#include "quarn/qn_diag.h"
#include "quarn/qn_exception.h"

namespace qnthread_detail {

constexpr std::int16_t kKelPriorityNormal = 64;
constexpr std::uint32_t kRestartWaitTicks = 100;

inline std::uint32_t Ticks(std::uint32_t milliseconds) {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(milliseconds) + 9) / 10);
}

// Kel wait results in framework codes: 0, 100006 for the Kel time-out, else 100000.
inline TQuarnResult WaitResult(KelErr err) {
    if (err == KEL_OK) return QN_OK;
    return err == TAS_ERR_TIMEOUT ? QN_ERR_TIMEOUT : QN_ERR_FAILED;
}

void TraceFailure(std::uint32_t sourceId, std::uint16_t line, const char* text, std::uint16_t code) {
    CQnString formatted;
    CQnUInt16(code).FormatTo(formatted, CQnString(), nullptr, nullptr);
    const CQnString message = CQnString(text) + formatted + ")";
    QnDiagLine(sourceId, 1, line, message.GetText());
}

// The function that a call of `member` on `self` reaches, resolved now. The
// thread's entry takes it while the object is whole, before Start returns: a
// virtual call made later could meet an object whose destruction has begun,
// where Run is the base's pure function. A pointer to a member function is
// laid out as the Itanium C++ ABI says (g++ and clang on Linux): a function
// address, or 1 + the byte offset of the virtual function's slot in the
// vtable, followed by the adjustment of `this`.
using Body = std::uint32_t (*)(CQnThread*);
struct MemberFunctionRep {
    std::uintptr_t ptr;
    std::ptrdiff_t adj;
};
static_assert(sizeof(std::uint32_t (CQnThread::*)()) == sizeof(MemberFunctionRep));

Body BodyResolve(CQnThread*& self, std::uint32_t (CQnThread::*member)()) {
    MemberFunctionRep rep{};
    std::memcpy(&rep, &member, sizeof rep);
    auto* object = reinterpret_cast<char*>(self) + rep.adj;
    self = reinterpret_cast<CQnThread*>(object);
    std::uintptr_t address = rep.ptr;
    if ((rep.ptr & 1u) != 0) {
        const char* vtable = nullptr;
        std::memcpy(&vtable, object, sizeof vtable);
        std::memcpy(&address, vtable + (rep.ptr - 1), sizeof address);
    }
    return reinterpret_cast<Body>(address);
}

}  // namespace qnthread_detail

// ---- CQnThread ----

struct CQnThread::StartRecord {
    CQnThread* self;
    std::shared_ptr<State> state;
};

CQnThread::CQnThread(std::uint16_t requestedId)
    : taskId_(requestedId), requestedId_(requestedId), state_(std::make_shared<State>()) {}

std::int32_t CQnThread::Entry(std::intptr_t startRecord) {
    auto* record = reinterpret_cast<StartRecord*>(startRecord);
    CQnThread* self = record->self;
    const std::shared_ptr<State> state = std::move(record->state);
    delete record;
    // Resolve the body while the object is whole, and only then let Start return:
    // a destructor that starts right after Start can no longer meet a half-destroyed object here.
    const qnthread_detail::Body body = qnthread_detail::BodyResolve(self, &CQnThread::Run);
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
    return 0;
}

TQuarnResult CQnThread::Start() {
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (state_->running) return QN_ERR_FAILED;
    }
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->running = true;
        state_->finished = false;
        state_->stop = false;
        state_->entered = false;
    }
    auto* record = new (std::nothrow) StartRecord{this, state_};
    std::int16_t id = -1;
    const auto requested = static_cast<std::int16_t>(requestedId_);  // 0xFFFF is -1: automatic
    auto create = [&] {
        return TasTcreate(&CQnThread::Entry, "QnThreadFn", requested, qnthread_detail::kKelPriorityNormal,
                          reinterpret_cast<std::intptr_t>(record), &id);
    };
    KelErr err = record == nullptr ? TAS_ERR_NO_MEMORY : create();
    if (err == TAS_ERR_TASK && started_ && requested > 0 && requested == static_cast<std::int16_t>(taskId_)) {
        // The fixed id is still held by the Kel entry of this object's earlier
        // run, whose body has returned: give it a bounded time to end.
        TasTjoin(requested, qnthread_detail::kRestartWaitTicks);
        err = create();
    }
    if (err != KEL_OK) {
        delete record;
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->running = false;
        return QN_ERR_FAILED;
    }
    taskId_ = static_cast<std::uint16_t>(id);
    started_ = true;
    std::unique_lock<std::mutex> lock(state_->lock);
    state_->ended.wait(lock, [this] { return state_->entered; });
    return QN_OK;
}

TQuarnResult CQnThread::Join(std::uint32_t milliseconds) {
    if (!started_) return QN_OK;
    if (IsRunning() && CurrentTaskId() == taskId_) return QN_ERR_FAILED;  // a task cannot join itself
    const std::uint32_t ticks = qnthread_detail::Ticks(milliseconds);
    if (!IsRunning()) {
        // The body has returned; its Kel entry ends right behind it. The wait is
        // bounded: by now the id may belong to another task.
        const std::uint32_t limit = qnthread_detail::kRestartWaitTicks;
        TasTjoin(static_cast<std::int16_t>(taskId_), ticks == 0 || ticks > limit ? limit : ticks);
        return QN_OK;
    }
    const TQuarnResult joined = qnthread_detail::WaitResult(TasTjoin(static_cast<std::int16_t>(taskId_), ticks));
    if (joined != QN_OK) return joined;
    // The Kel entry is gone. Its body may still run when an earlier bounded
    // stop gave the task up: then wait for the body itself.
    std::unique_lock<std::mutex> lock(state_->lock);
    const std::int64_t timeout = milliseconds == 0 ? -1 : QnTicksNs(milliseconds);
    return kov::ClockWaitFor(state_->ended, lock, timeout, [this] { return !state_->running; }) ? QN_OK
                                                                                                 : QN_ERR_TIMEOUT;
}

TQuarnResult CQnThread::Sleep(std::uint32_t milliseconds) {
    TasTsleep(qnthread_detail::Ticks(milliseconds));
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
    if (!started_ || !IsRunning()) return;
    // Destroyed by its own body: the task ends when Run returns.
    if (CurrentTaskId() == taskId_) return;
    RequestStop();
    // The Kel stop wakes the task's Kel waits, waits a bounded time for its end
    // and otherwise gives the task up; it never kills it.
    TasTdelete(static_cast<std::int16_t>(taskId_), 0);
    if (IsRunning()) {
        qnthread_detail::TraceFailure(QN_FILEID_THREAD, 103, "Cannot delete thread (internal error:", TAS_ERR_TIMEOUT);
    }
}

std::uint16_t CQnThread::CurrentTaskId() {
    std::int16_t id = 0;
    if (TasTidGet(&id) != KEL_OK || id < 0) return 0;
    return static_cast<std::uint16_t>(id);
}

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

CQnMutex::CQnMutex() {
    const KelErr err = TasMcreate(0, &kelId_, "qnmutex", 67);
    if (err != KEL_OK) {
        qnthread_detail::TraceFailure(QN_FILEID_MUTEX, 78,
                                      "Cannot create mutex, probably out of resources (internal error:", err);
        throw CQnKelException(CQnSourcePos(QN_FILEID_MUTEX, 82), err);
    }
}

CQnMutex::~CQnMutex() {
    // Neither a mutex held by the destroying thread nor a free one blocks here.
    TasMtry(kelId_);
    TasMunlock(kelId_);
    const KelErr err = TasMdelete(kelId_, 0);
    if (err != KEL_OK) qnthread_detail::TraceFailure(QN_FILEID_MUTEX, 110, "Cannot delete mutex (internal error:", err);
}

TQuarnResult CQnMutex::Lock() { return qnthread_detail::WaitResult(TasMlock(kelId_, 0)); }

bool CQnMutex::TryLock() { return TasMtry(kelId_) == KEL_OK; }

TQuarnResult CQnMutex::Unlock() { return TasMunlock(kelId_) == KEL_OK ? QN_OK : QN_ERR_FAILED; }

// ---- CQnSemaphore ----

CQnSemaphore::CQnSemaphore(std::uint16_t initialCount, const CQnStringBase& name) {
    KelErr err = KEL_OK;
    std::uint16_t line = 0;
    if (name.IsEmpty()) {
        err = TasScreate(initialCount, 0, &kelId_, "qnsemaphore", 72);
        line = 75;
    } else if (name.GetLength() > kMaxNameChars) {
        err = TAS_ERR_ARG;
        line = 99;
    } else {
        name_ = new CQnString(name);
        err = TasSnamedOpen(name_->GetText(), initialCount, 0, &kelId_);
        line = 94;
        if (err != KEL_OK) {
            delete name_;
            name_ = nullptr;
        }
    }
    if (err != KEL_OK) {
        qnthread_detail::TraceFailure(QN_FILEID_SEMAPHORE, line,
                                      "Cannot create semaphore, probably out of resources (internal error:", err);
        throw CQnKelException(CQnSourcePos(QN_FILEID_SEMAPHORE, line), err);
    }
}

CQnSemaphore::~CQnSemaphore() {
    KelErr err;
    std::uint16_t line;
    if (name_ != nullptr) {
        err = TasSnamedClose(name_->GetText(), kelId_, 0);
        line = 152;
        delete name_;
    } else {
        err = TasSdelete(kelId_, 0);
        line = 138;
    }
    if (err != KEL_OK) {
        qnthread_detail::TraceFailure(QN_FILEID_SEMAPHORE, line, "Cannot delete semaphore (internal error:", err);
    }
}

TQuarnResult CQnSemaphore::Wait() { return qnthread_detail::WaitResult(TasSwait(kelId_, 0)); }

TQuarnResult CQnSemaphore::WaitFor(std::uint32_t milliseconds) {
    return qnthread_detail::WaitResult(TasSwait(kelId_, qnthread_detail::Ticks(milliseconds)));
}

TQuarnResult CQnSemaphore::Signal() { return TasSsignal(kelId_) == KEL_OK ? QN_OK : QN_ERR_FAILED; }
