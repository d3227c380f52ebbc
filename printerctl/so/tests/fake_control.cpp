/*
 * Records the event callbacks a service object makes and the trace lines it writes, so that a test
 * thread can wait for them and compare them. A callback looked up by name passes through the
 * dispatch table to its method, which hands the values to Record; Record stores them, wakes the
 * waiters and then runs the test's hook. SOError also takes its answer from the queued responses.
 * The control and the tracer each guard their lists with their own mutex, and readers get copies,
 * so worker threads can go on adding while a test inspects a result.
 */
#include "printerctl/so/tests/fake_control.h"

#include <chrono>

#include "platform/com/message_queue.h"

namespace printerctl_test {

using namespace kov::com;

namespace {
constexpr DispMember kFakeControlMembers[] = {
    DispMethod<&FakeControl::SODirectIO, false>(u"SODirectIO", 2),
    DispMethod<&FakeControl::SOError, false>(u"SOError", 3),
    DispMethod<&FakeControl::SOOutputComplete, false>(u"SOOutputComplete", 4),
    DispMethod<&FakeControl::SOStatusUpdate, false>(u"SOStatusUpdate", 5),
};
constexpr DispatchTable kFakeControlTable{kFakeControlMembers};
}  // namespace

const DispatchTable& FakeControl::DispatchTableGet() { return kFakeControlTable; }

FakeControl::FakeControl(ComModule& module, bool withStatusUpdate)
    : ComObjectBase(module), withStatusUpdate_(withStatusUpdate) {}

FakeControl* FakeControl::Create(ComModule& module, bool withStatusUpdate) {
    IDispatch* object = nullptr;
    if (FAILED(ComCreate<FakeControl>(IID_IDispatch, reinterpret_cast<void**>(&object), module, withStatusUpdate))) {
        return nullptr;
    }
    // FakeControl has several bases, so the pointer goes back through IFakeControl, the base it
    // was handed out as; static_cast applies the offset that a reinterpret_cast would miss.
    return static_cast<FakeControl*>(static_cast<IFakeControl*>(object));
}

HRESULT FakeControl::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) {
    // Only the first name is examined, and count is tested before names[0] is read. Other names
    // still resolve through the table.
    if (!withStatusUpdate_ && count > 0 && std::u16string_view(names[0]) == u"SOStatusUpdate") {
        ids[0] = DISPID_UNKNOWN;
        return DISP_E_UNKNOWNNAME;
    }
    return DispatchImpl::GetIDsOfNames(riid, names, count, lcid, ids);
}

void FakeControl::Record(Fired f) {
    f.thread = GetCurrentThreadId();
    std::function<void(const Fired&)> hook;
    {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(f);
        // The hook is copied under the lock and called after it is released, so it may itself call
        // Events or QueueResponses without deadlocking.
        hook = hook_;
    }
    changed_.notify_all();
    if (hook) hook(f);
}

HRESULT FakeControl::SODirectIO(std::int32_t number, std::int32_t* data, BSTR* text) {
    // Records the incoming value before it is changed: a caller passing 5 is recorded with b = 5
    // and gets 6 back.
    Record({"DirectIO", number, *data, 0});
    *data += 1;
    SysReAllocString(text, u"changed");
    return S_OK;
}

HRESULT FakeControl::SOError(std::int32_t rc, std::int32_t ext, std::int32_t locus, std::int32_t* response) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // With no response queued, *response keeps the value the caller put there. The lock ends
        // with this block because Record takes the same mutex, which is not recursive.
        if (!responses_.empty()) {
            *response = responses_.front();
            responses_.pop_front();
        }
    }
    Record({"Error", rc, ext, locus});
    return S_OK;
}

HRESULT FakeControl::SOOutputComplete(std::int32_t outputId) {
    Record({"OutputComplete", outputId, 0, 0});
    return S_OK;
}

HRESULT FakeControl::SOStatusUpdate(std::int32_t data) {
    Record({"StatusUpdate", data, 0, 0});
    return S_OK;
}

void FakeControl::QueueResponses(std::initializer_list<std::int32_t> responses) {
    std::lock_guard<std::mutex> guard(lock_);
    responses_.insert(responses_.end(), responses.begin(), responses.end());
}

void FakeControl::OnEvent(std::function<void(const Fired&)> hook) {
    std::lock_guard<std::mutex> guard(lock_);
    hook_ = std::move(hook);
}

std::vector<Fired> FakeControl::Events() const {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
}

// The predicate runs with lock_ held, so it must use the vector it is given and not call Events.
// It is tested before the first wait, so earlier events count.
bool FakeControl::WaitFor(const std::function<bool(const std::vector<Fired>&)>& pred) {
    // Real time on purpose: a test clock may jump while the threads work.
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return pred(events_); });
}

void RecordingTracer::Trace(std::int32_t level, const std::string& text, std::int32_t source, std::uint32_t) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(std::to_string(level) + " " + std::to_string(source) + " " + text);
    }
    changed_.notify_all();
}

bool RecordingTracer::WaitFor(const std::string& part) {
    std::unique_lock<std::mutex> guard(lock_);
    // Each wake-up searches from the first line, so a line traced before the call is found too.
    return changed_.wait_for(guard, std::chrono::seconds(20), [&] {
        for (const auto& l : lines_) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    });
}

std::vector<std::string> RecordingTracer::Lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
}

bool RecordingTracer::Has(const std::string& part) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& l : lines_) {
        if (l.find(part) != std::string::npos) return true;
    }
    return false;
}

}  // namespace printerctl_test
