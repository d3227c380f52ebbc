// The hand-over of a service object's events to the thread that created the
// control. A callback on the creating thread fires at once. One raised on
// another thread posts a message to the control's hidden event window and
// waits until the creating thread pumps its queue and the application's
// handler has run; a refusal (events frozen) is offered again every 100 ms;
// stopping delivery ends the wait and drops the event. The handler works on
// copies of the raising thread's by-reference arguments, written back while
// that thread still waits; only the message of the hand-over that still
// waits is fired, so a message left behind by one that gave up is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/com/com_types.h"
#include "platform/com/message_queue.h"
#include "platform/com/sync.h"

namespace oposkit {

// The window messages of the hand-over, one per event (1125 to 1128).
constexpr kov::com::UINT kDirectIOEventMessage = kov::com::WM_USER + 101;
constexpr kov::com::UINT kErrorEventMessage = kov::com::WM_USER + 102;
constexpr kov::com::UINT kOutputCompleteEventMessage = kov::com::WM_USER + 103;
constexpr kov::com::UINT kStatusUpdateEventMessage = kov::com::WM_USER + 104;
// A refused hand-over is offered again after this long.
constexpr kov::com::DWORD kEventRepostMs = 100;

// The window class of one control library's event windows: the first
// control registers it, the last removes it.
class EventWindowClass {
public:
    explicit EventWindowClass(const char16_t* name) : name_(name) {}
    EventWindowClass(const EventWindowClass&) = delete;
    EventWindowClass& operator=(const EventWindowClass&) = delete;

    const char16_t* Name() const { return name_; }
    // The number of live controls of the library.
    std::int32_t LiveCount();
    // Counts a control in (registering the class for the first); false,
    // and not counted, when the class cannot be registered.
    bool CountIn();
    void CountOut();

private:
    const char16_t* name_;
    std::mutex lock_;
    std::int32_t live_ = 0;
};

// What the control gives the hand-over: whether it takes events now, the
// firing to its sinks (on the creating thread) and, for a control that
// traces them, the steps.
class EventDelivery {
public:
    enum class Stage {
        kRaise,           // a foreign thread begins a hand-over (message)
        kPost,            // it posts the message (again)
        kRaised,          // it is done (message)
        kFire,            // the window procedure fires the event (message)
        kRegisterFailed,  // the window class cannot be registered
        kWindowFailed,    // the event window cannot be made
    };
    virtual bool EventsFrozen() const = 0;
    virtual void FireDirectIOEvent(std::int32_t eventNumber, std::int32_t* pData,
                                   kov::com::BSTR* pString) = 0;
    virtual void FireErrorEvent(std::int32_t resultCode, std::int32_t resultCodeExtended,
                                std::int32_t errorLocus, std::int32_t* pErrorResponse) = 0;
    virtual void FireOutputCompleteEvent(std::int32_t outputId) = 0;
    virtual void FireStatusUpdateEvent(std::int32_t data) = 0;
    virtual void HandOverStep(Stage, kov::com::UINT /*message*/) {}

protected:
    ~EventDelivery() = default;
};

class EventHandOver {
public:
    EventHandOver(EventWindowClass& windowClass, EventDelivery& delivery)
        : windowClass_(windowClass), delivery_(delivery) {}
    EventHandOver(const EventHandOver&) = delete;
    EventHandOver& operator=(const EventHandOver&) = delete;
    ~EventHandOver() { End(); }

    // On the creating thread: counts the control in and makes its event
    // window; E_UNEXPECTED when either fails. Delivery starts stopped.
    kov::com::HRESULT EventInit();
    // Stops delivery, destroys the event window and counts the control out.
    void End();
    bool OnCreatingThread() const { return kov::com::GetCurrentThreadId() == creatingThread_; }

    // Delivery on; off ends a waiting hand-over (its event is dropped).
    void Allow() { deliver_ = true; }
    void Stop();
    // Off for a call that may wait for the service object's threads; the
    // answer is what Resume restores.
    bool Pause();
    void Resume(bool was) { deliver_ = was; }
    // Removes the hand-over messages left in the window's queue.
    void DrainEventMessages();

    // The service object's callbacks: fired at once on the creating thread,
    // handed over from any other.
    void DirectIO(std::int32_t eventNumber, std::int32_t* pData, kov::com::BSTR* pString);
    void Error(std::int32_t resultCode, std::int32_t resultCodeExtended, std::int32_t errorLocus,
               std::int32_t* pErrorResponse);
    void OutputComplete(std::int32_t outputId);
    void StatusUpdate(std::int32_t data);

    // The window procedure's part for the hand-over messages.
    void EventWindowProc(kov::com::UINT message, kov::com::WPARAM wParam, kov::com::LPARAM lParam);

private:
    // The arguments that do not fit into the message.
    struct Pending {
        kov::com::BSTR* string = nullptr;
        std::int32_t errorLocus = 0;
        std::int32_t* errorResponse = nullptr;
    };
    void DoEvent(kov::com::UINT message, kov::com::WPARAM wParam, kov::com::LPARAM lParam,
               const Pending& pending);
    void Fire(kov::com::UINT message, kov::com::WPARAM wParam, kov::com::LPARAM lParam,
              std::int32_t errorLocus, std::int32_t* data, kov::com::BSTR* text, std::int32_t* response);

    EventWindowClass& windowClass_;
    EventDelivery& delivery_;
    kov::com::DWORD creatingThread_ = 0;
    kov::com::HWND window_ = nullptr;
    bool counted_ = false;
    std::atomic<bool> deliver_{false};
    std::atomic<bool> fired_{false};
    kov::com::Event done_{true, false};
    std::mutex raiseMutex_;  // one foreign thread at a time hands an event over
    // The hand-over in progress, guarded by postedLock_: what was posted and
    // the arguments that do not fit into the message.
    std::mutex postedLock_;
    struct Posted {
        bool waiting = false;
        std::uint64_t serial = 0;
        kov::com::UINT message = 0;
        kov::com::WPARAM wParam = 0;
        kov::com::LPARAM lParam = 0;
        Pending pending;
    } posted_;
};

}  // namespace oposkit
