// The event queue and its thread "EQT".
#include "printerctl/so/event_queue.h"

#include <exception>

#include "oposkit/errors.h"
#include "printerctl/so/thread_stop.h"

namespace printerctl {

using namespace kov::com;
using namespace oposkit;

// ---- events ------------------------------------------------------------------
QueuedEvent QueuedEvent::Error(std::int32_t resultCode, std::int32_t extended, std::int32_t locus) {
    QueuedEvent e;
    // The slots are result code, extended code and locus, in that order; ErrorValues reads them
    // back by the same positions, so both must change together.
    e.kind_ = kEventError;
    e.values_[0] = resultCode;
    e.values_[1] = extended;
    e.values_[2] = locus;
    return e;
}

QueuedEvent QueuedEvent::OutputComplete(std::int32_t outputId) {
    QueuedEvent e;
    e.kind_ = kEventOutputComplete;
    e.values_[0] = outputId;
    return e;
}

QueuedEvent QueuedEvent::StatusUpdate(std::int32_t data) {
    QueuedEvent e;
    e.kind_ = kEventStatusUpdate;
    e.values_[0] = data;
    return e;
}

void QueuedEvent::ErrorValues(std::int32_t* resultCode, std::int32_t* extended, std::int32_t* locus) const {
    // Asking an event of another kind throws instead of handing out values that mean something
    // else. Deliver switches on Kind first, so it calls the accessor that fits.
    if (kind_ != kEventError) throw OposEventError("Invalid Error Event");
    *resultCode = values_[0];
    *extended = values_[1];
    *locus = values_[2];
}

std::int32_t QueuedEvent::OutputId() const {
    if (kind_ != kEventOutputComplete) throw OposEventError("Invalid OutputComplete Event");
    return values_[0];
}

std::int32_t QueuedEvent::StatusData() const {
    if (kind_ != kEventStatusUpdate) throw OposEventError("Invalid StatusUpdate Event");
    return values_[0];
}

// ---- the control's callbacks -----------------------------------------------------
void ControlObjectEvents::BindControl(IDispatch* control) {
    // ids_ is filled by position here and read by Callback value in Call, so these names must stay
    // in the order of that enum.
    static const char16_t* const kNames[kCallbackCount] = {u"SOData", u"SODirectIO", u"SOError", u"SOStatusUpdate",
                                                          u"SOOutputComplete"};
    DISPID ids[kCallbackCount] = {0, 0, 0, 0, 0};
    if (control != nullptr) {
        for (int i = 0; i < kCallbackCount; ++i) {
            LPOLESTR name = const_cast<LPOLESTR>(kNames[i]);
            DISPID id = 0;
            if (SUCCEEDED(control->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_SYSTEM_DEFAULT, &id))) ids[i] = id;
        }
    }
    // The names are looked up before the lock is taken, so the control's own code does not run
    // under it. The pointer and its ids then change together, and Call cannot pair one control
    // with the ids of another.
    std::lock_guard<std::mutex> guard(lock_);
    control_ = control;
    for (int i = 0; i < kCallbackCount; ++i) ids_[i] = ids[i];
}

IDispatch* ControlObjectEvents::Control() const {
    std::lock_guard<std::mutex> guard(lock_);
    return control_;
}

void ControlObjectEvents::Call(Callback which, VARIANT* args, UINT count, const char* failure) {
    IDispatch* control = nullptr;
    DISPID id = 0;
    {
        // Control and id are copied under the lock and invoked after it is released, so a callback
        // that comes back into BindControl or Control does not deadlock.
        std::lock_guard<std::mutex> guard(lock_);
        control = control_;
        id = ids_[which];
    }
    if (control == nullptr) throw OposEventError(failure);
    DISPPARAMS params{args, nullptr, count, 0};
    VARIANT result;
    VariantInit(&result);
    const HRESULT hr =
        control->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    // Whatever the callback returned is released before the failure check, which may throw.
    VariantClear(&result);
    if (FAILED(hr)) throw OposEventError(failure);
}

void ControlObjectEvents::FireError(std::int32_t resultCode, std::int32_t extended, std::int32_t locus,
                                    std::int32_t* response) {
    VARIANT args[4];  // last argument first
    VariantInit(&args[0]);
    // The response travels by reference: the control writes through this pointer during Invoke,
    // and a handler that leaves it alone leaves the caller's preset value standing.
    args[0].vt = VT_I4 | VT_BYREF;
    args[0].plVal = response;
    args[1] = VariantI4(locus);
    args[2] = VariantI4(extended);
    args[3] = VariantI4(resultCode);
    Call(kSOError, args, 4, "Error firing Error event.");
}

void ControlObjectEvents::FireOutputComplete(std::int32_t outputId) {
    VARIANT arg = VariantI4(outputId);
    Call(kSOOutputComplete, &arg, 1, "Error firing OutputComplete event.");
}

void ControlObjectEvents::FireStatusUpdate(std::int32_t data) {
    VARIANT arg = VariantI4(data);
    Call(kSOStatusUpdate, &arg, 1, "Error firing StatusUpdate event.");
}

// ---- the queue --------------------------------------------------------------------
namespace event_queue_detail {
// Upper limit for one wait of the event thread; after it the thread looks at the stop flags and
// the queue even without a wake-up.
constexpr DWORD kWakeMs = 2000;
}  // namespace event_queue_detail

EventQueue::EventQueue(Tracer& tracer) : tracer_(tracer) {}

EventQueue::~EventQueue() { StopEventThread(); }

void EventQueue::Trace(const std::string& text, std::uint32_t line) { tracer_.Trace(4, text, kTraceEventQueue, line); }

void EventQueue::SetAllowableEvents(std::int32_t mask) {
    // The mask has five bits, 0 to 31. It is checked when an event is queued; the enabled mask is
    // checked when one is delivered.
    if (mask < 0 || mask >= 32) throw OposQueueError("Invalid event type passed to SetAllowableEvents.");
    allowable_ = mask;
}

void EventQueue::SetEnabledEvents(std::int32_t mask) {
    if (mask < 0 || mask >= 32) throw OposQueueError("Invalid event type passed to SetEnabledEvents.");
    {
        std::lock_guard<std::mutex> guard(lock_);
        enabled_ = mask;
    }
    // Events queued while their kind was disabled are still waiting; the wake-up lets newly
    // enabled ones go out now instead of after the wait runs out.
    wake_.Set();
}

void EventQueue::QueueEvent(const QueuedEvent& event) {
    if ((event.Kind() & allowable_.load()) == 0) throw OposQueueError("Unable to queue the specified event type.");
    {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(event);
    }
    wake_.Set();
}

std::size_t EventQueue::Pending() const {
    std::lock_guard<std::mutex> guard(lock_);
    return events_.size();
}

void EventQueue::StartEventThread() {
    if (thread_.Started()) {
        if (thread_.Running()) return;
        thread_.Join(INFINITE);  // ended on its own: make room for a new one
    }
    // Both flags may still be set from an earlier stop, and Run would then leave its loop at once;
    // they must be cleared before the thread starts.
    stop_ = false;
    forced_ = false;
    if (!thread_.Start("EQT", [this] { Run(); })) Trace("EQT could not be started", __LINE__);
}

void EventQueue::StopEventThread() {
    if (!thread_.Started()) return;
    // Set before the wake-up, so that the woken thread finds it when it returns to the outer loop.
    stop_ = true;
    wake_.Set();
    AwaitThreadEnd(thread_, forced_, [this] { Trace("EQT still running after a stop request: forced stop", __LINE__); });
    std::lock_guard<std::mutex> guard(lock_);
    // Events still queued, such as those of a disabled kind, are dropped here so that a later
    // start does not deliver them.
    events_.clear();
}

void EventQueue::Deliver(const QueuedEvent& event) {
    switch (event.Kind()) {
        case kEventError: {
            std::int32_t rc = 0, ext = 0, locus = 0;
            event.ErrorValues(&rc, &ext, &locus);
            Trace("EQT firing EE Error:" + std::to_string(rc) + "ErrorExtended:" + std::to_string(ext) +
                      "ErrorLocus:" + std::to_string(locus),
                  __LINE__);
            // Retry is the answer when the handler sets none.
            std::int32_t response = OPOS_ER_RETRY;
            binding_.FireError(rc, ext, locus, &response);
            Trace("EQT ErrorResponse:" + std::to_string(response), __LINE__);
            break;
        }
        case kEventOutputComplete:
            Trace("EQT firing OCE " + std::to_string(event.OutputId()), __LINE__);
            binding_.FireOutputComplete(event.OutputId());
            break;
        case kEventStatusUpdate:
            Trace("EQT firing SUE " + std::to_string(event.StatusData()), __LINE__);
            binding_.FireStatusUpdate(event.StatusData());
            break;
        default:
            break;  // Data and DirectIO events are removed without being fired
    }
}

void EventQueue::Run() {
    try {
        Trace("EQT Starting EventQueue Thread", __LINE__);
        while (!stop_ && !forced_) {
            wake_.Wait(event_queue_detail::kWakeMs);
            // This loop does not look at stop_: if a stop arrives during the wait with three
            // enabled events queued, the three are still fired before the thread ends. forced_
            // ends it after the event in hand.
            while (!forced_) {
                QueuedEvent event;
                bool found = false;
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    for (auto it = events_.begin(); it != events_.end(); ++it) {
                        // Takes the oldest enabled event and passes over disabled ones, which keep
                        // their place. With a status update queued before an output complete and
                        // status updates disabled, the output complete goes out first.
                        if ((it->Kind() & enabled_) != 0) {
                            event = *it;
                            // Copied and removed before delivery, so a failed callback is not
                            // repeated, and the lock is free while the callback runs: it may queue
                            // further events.
                            events_.erase(it);
                            found = true;
                            break;
                        }
                    }
                }
                if (!found) break;
                try {
                    Deliver(event);
                } catch (const std::exception& e) {
                    // A failed callback costs that event, never the thread.
                    Trace(std::string("EQT event dropped: ") + e.what(), __LINE__);
                }
            }
        }
        Trace("EQT Exiting EventQueue Thread", __LINE__);
    } catch (const std::exception& e) {
        // An error that gets this far ends the thread; the next StartEventThread finds it no
        // longer running, joins it and starts another.
        Trace(std::string("EQT ended by an error: ") + e.what(), __LINE__);
    }
}

}  // namespace printerctl
