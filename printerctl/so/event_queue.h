// The event queue of a service object: OutputComplete and StatusUpdate events
// wait here and are handed to the control, one at a time and in order, by
// the thread "EQT"; and the binding to the control's callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "platform/com/interfaces.h"
#include "platform/com/sync.h"
#include "printerctl/so/so_interfaces.h"

namespace printerctl {

enum EventKind : std::int32_t {
    kEventData = 1,
    kEventDirectIO = 2,
    kEventError = 4,
    kEventOutputComplete = 8,
    kEventStatusUpdate = 16,
};
// Error, OutputComplete and StatusUpdate: the kinds of the printer.
constexpr std::int32_t kPrinterEventKinds = kEventError | kEventOutputComplete | kEventStatusUpdate;

class QueuedEvent {
public:
    QueuedEvent() = default;
    static QueuedEvent Error(std::int32_t resultCode, std::int32_t extended, std::int32_t locus);
    static QueuedEvent OutputComplete(std::int32_t outputId);
    static QueuedEvent StatusUpdate(std::int32_t data);

    std::int32_t Kind() const { return kind_; }
    // Each raises OposEventError when the event is of another kind.
    void ErrorValues(std::int32_t* resultCode, std::int32_t* extended, std::int32_t* locus) const;
    std::int32_t OutputId() const;
    std::int32_t StatusData() const;

private:
    std::int32_t kind_ = 0;
    std::int32_t values_[3] = {0, 0, 0};
    std::string text_;
};

// The control's dispatch interface (not referenced: the control outlives the
// open service object) and the DISPIDs of its five callbacks.
class ControlObjectEvents {
public:
    // Resolves "SOData", "SODirectIO", "SOError", "SOStatusUpdate",
    // "SOOutputComplete", one name per request; an unknown name keeps DISPID 0.
    void BindControl(IDispatch* control);
    IDispatch* Control() const;
    // Each raises OposEventError when the call fails (no control, or the
    // control's Invoke fails).
    void FireError(std::int32_t resultCode, std::int32_t extended, std::int32_t locus, std::int32_t* response);
    void FireOutputComplete(std::int32_t outputId);
    void FireStatusUpdate(std::int32_t data);

private:
    enum Callback { kSOData, kSODirectIO, kSOError, kSOStatusUpdate, kSOOutputComplete, kCallbackCount };
    void Call(Callback which, kov::com::VARIANT* args, kov::com::UINT count, const char* failure);
    mutable std::mutex lock_;
    IDispatch* control_ = nullptr;
    kov::com::DISPID ids_[kCallbackCount] = {0, 0, 0, 0, 0};
};

class EventQueue {
public:
    explicit EventQueue(Tracer& tracer);
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Masks of 32 or more raise OposQueueError.
    void SetAllowableEvents(std::int32_t mask);
    void SetEnabledEvents(std::int32_t mask);
    // Raises OposQueueError for a kind that is not allowable.
    void QueueEvent(const QueuedEvent& event);
    void StartEventThread();
    // Waits until EQT ends (marking a forced stop after 60000 ms, and tracing
    // each further 60000 ms), then discards what was not delivered.
    void StopEventThread();

    ControlObjectEvents& Binding() { return binding_; }
    std::size_t Pending() const;
    bool Running() const { return thread_.Running(); }

private:
    void Run();
    void Deliver(const QueuedEvent& event);
    void Trace(const std::string& text, std::uint32_t line);

    Tracer& tracer_;
    mutable std::mutex lock_;
    std::deque<QueuedEvent> events_;
    std::atomic<std::int32_t> allowable_{0};
    std::int32_t enabled_ = 0;  // under lock_
    kov::com::Event wake_{false, false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> forced_{false};
    kov::com::NamedThread thread_;
    ControlObjectEvents binding_;
};

}  // namespace printerctl
