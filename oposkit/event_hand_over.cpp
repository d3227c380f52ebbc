// EventHandOver: the event window, the raising thread's wait and the firing
// on the creating thread.
#include "oposkit/event_hand_over.h"

namespace oposkit {

using namespace kov::com;

namespace hand_over_detail {

// Carries events raised on other threads over to the thread that created the event window and
// fires them there. A callback such as DirectIO calls DoEvent, which records the arguments in
// posted_, posts a message and blocks; the window procedure passes that message to
// EventWindowProc, which fires it, writes the results back and wakes the waiting thread.
// postedLock_ guards the recorded arguments, raiseMutex_ admits one hand-over at a time, and
// deliver_ with done_ lets Stop and Pause break the wait. EventInit comes before any event, and
// the creating thread must dispatch messages for the events to arrive.
constexpr UINT kFirstPrivateMessage = WM_USER;
constexpr UINT kLastPrivateMessage = 0x7FFF;

// The window data holds the hand-over: one pointer.
LRESULT EventWindowClassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        // CreateWindowEx was given the EventHandOver as its parameter; storing it in the window's
        // extra bytes lets later messages find their object.
        const auto* create = reinterpret_cast<const CREATESTRUCT*>(lParam);
        SetWindowLongPtr(hwnd, 0, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return 0;
    }
    // The range test relies on the event messages having adjacent numbers, with DirectIO first and
    // StatusUpdate last.
    if (message >= kDirectIOEventMessage && message <= kStatusUpdateEventMessage) {
        auto* handOver = reinterpret_cast<EventHandOver*>(GetWindowLongPtr(hwnd, 0));
        if (handOver != nullptr) {
            handOver->EventWindowProc(message, wParam, lParam);
            return 0;
        }
    }
    return DefWindowProc(hwnd, message, wParam, lParam);
}

// Going through intptr_t extends the sign, so -1 fills the whole WPARAM and FromWParam turns it
// back into -1.
WPARAM ToWParam(std::int32_t value) { return static_cast<WPARAM>(static_cast<std::intptr_t>(value)); }
std::int32_t FromWParam(WPARAM value) { return static_cast<std::int32_t>(static_cast<std::intptr_t>(value)); }

}  // namespace hand_over_detail

namespace hd = hand_over_detail;

// ---- the window class ----------------------------------------------------------------------
std::int32_t EventWindowClass::LiveCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return live_;
}

bool EventWindowClass::CountIn() {
    std::lock_guard<std::mutex> guard(lock_);
    // Registering and counting happen under one lock, so two threads starting together cannot both
    // register the class. If registration fails, live_ stays 0 and a later call tries again.
    if (live_ == 0 &&
        !RegisterClass(WNDCLASS{&hd::EventWindowClassProc, static_cast<int>(sizeof(void*)), name_})) {
        return false;
    }
    ++live_;
    return true;
}

void EventWindowClass::CountOut() {
    std::lock_guard<std::mutex> guard(lock_);
    // Has to be matched with a successful CountIn, since the last one out removes the class for
    // all.
    if (--live_ == 0) UnregisterClass(name_);
}

// ---- set-up and end ------------------------------------------------------------------------
HRESULT EventHandOver::EventInit() {
    // This thread becomes the one on which events are fired, so it must be the one that creates
    // the window and runs its message loop.
    creatingThread_ = GetCurrentThreadId();
    deliver_ = false;
    fired_ = false;
    if (!windowClass_.CountIn()) {
        delivery_.HandOverStep(EventDelivery::Stage::kRegisterFailed, 0);
        return E_UNEXPECTED;
    }
    // Set before the window is tried, so that End gives the class count back even when the window
    // cannot be created.
    counted_ = true;
    window_ = CreateWindowEx(windowClass_.Name(), windowClass_.Name(), this);
    if (window_ == nullptr) {
        delivery_.HandOverStep(EventDelivery::Stage::kWindowFailed, 0);
        return E_UNEXPECTED;
    }
    return S_OK;
}

// Delivery stops first to release a waiting thread, and the window goes before the class, which
// cannot be unregistered while a window of it exists. A second call finds window_ null and
// counted_ false and leaves the count alone.
void EventHandOver::End() {
    Stop();
    if (window_ != nullptr) DestroyWindow(window_);
    window_ = nullptr;
    if (!counted_) return;
    counted_ = false;
    windowClass_.CountOut();
}

void EventHandOver::Stop() {
    deliver_ = false;
    done_.Set();
}

// Works like Stop but returns the earlier state, so the caller can tell whether delivery was on.
bool EventHandOver::Pause() {
    const bool was = deliver_.exchange(false);
    done_.Set();
    return was;
}

void EventHandOver::DrainEventMessages() {
    MSG msg;
    // Messages are removed without being dispatched, so nothing is fired. PeekMessage sees just
    // the calling thread's queue, so this has to run on the creating thread.
    while (window_ != nullptr &&
           PeekMessage(&msg, window_, hd::kFirstPrivateMessage, hd::kLastPrivateMessage, PM_REMOVE)) {
    }
}

// ---- the service object's callbacks ---------------------------------------------------------
void EventHandOver::DirectIO(std::int32_t eventNumber, std::int32_t* pData, BSTR* pString) {
    // On the creating thread the event is fired directly; waiting in DoEvent would block the very
    // thread that has to dispatch the message.
    if (OnCreatingThread()) return delivery_.FireDirectIOEvent(eventNumber, pData, pString);
    // The caller's pointers travel without being copied. They stay valid because DoEvent does not
    // return while the hand-over is waiting.
    DoEvent(kDirectIOEventMessage, hd::ToWParam(eventNumber), reinterpret_cast<LPARAM>(pData),
          Pending{pString, 0, nullptr});
}

void EventHandOver::Error(std::int32_t resultCode, std::int32_t resultCodeExtended, std::int32_t errorLocus,
                          std::int32_t* pErrorResponse) {
    if (OnCreatingThread())
        return delivery_.FireErrorEvent(resultCode, resultCodeExtended, errorLocus, pErrorResponse);
    // A message has room for two values, so the locus and the response pointer go along in
    // Pending.
    DoEvent(kErrorEventMessage, hd::ToWParam(resultCode), static_cast<LPARAM>(resultCodeExtended),
          Pending{nullptr, errorLocus, pErrorResponse});
}

void EventHandOver::OutputComplete(std::int32_t outputId) {
    if (OnCreatingThread()) return delivery_.FireOutputCompleteEvent(outputId);
    DoEvent(kOutputCompleteEventMessage, hd::ToWParam(outputId), 0, Pending{});
}

void EventHandOver::StatusUpdate(std::int32_t data) {
    if (OnCreatingThread()) return delivery_.FireStatusUpdateEvent(data);
    DoEvent(kStatusUpdateEventMessage, hd::ToWParam(data), 0, Pending{});
}

// ---- the hand-over ---------------------------------------------------------------------------
void EventHandOver::DoEvent(UINT message, WPARAM wParam, LPARAM lParam, const Pending& pending) {
    std::lock_guard<std::mutex> serial(raiseMutex_);
    delivery_.HandOverStep(EventDelivery::Stage::kRaise, message);
    {
        // The pending arguments belong to this hand-over only once the raise
        // mutex is ours.
        std::lock_guard<std::mutex> guard(postedLock_);
        // The serial grows with each hand-over, which tells two events with equal arguments apart.
        posted_ = Posted{true, posted_.serial + 1, message, wParam, lParam, pending};
    }
    fired_ = false;
    for (;;) {
        // Whoever stops delivery clears it before setting the done event, so
        // no stop is missed between this reset and the wait.
        done_.Reset();
        if (!deliver_) break;
        delivery_.HandOverStep(EventDelivery::Stage::kPost, message);
        if (!PostMessage(window_, message, wParam, lParam)) break;
        // Woken by a fired event, by a refusal, or by Stop or Pause; the test that follows tells
        // these apart.
        done_.Wait(INFINITE);
        if (fired_ || !deliver_) break;
        Sleep(kEventRepostMs);  // refused while frozen: offered again
    }
    {
        std::lock_guard<std::mutex> guard(postedLock_);
        // Cleared under the lock before returning, because the caller's pointers may die
        // afterwards; a message that arrives late finds waiting false and is dropped.
        posted_.waiting = false;
        posted_.pending = Pending{};
    }
    delivery_.HandOverStep(EventDelivery::Stage::kRaised, message);
}

void EventHandOver::EventWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // Only the message of the hand-over that still waits is fired: a message
    // left in the queue by a hand-over that gave up points at arguments that
    // are gone.
    std::uint64_t serial = 0;
    std::int32_t errorLocus = 0;
    {
        std::lock_guard<std::mutex> guard(postedLock_);
        if (!posted_.waiting || posted_.message != message || posted_.wParam != wParam ||
            posted_.lParam != lParam) {
            return;
        }
        // Kept so that the later steps can tell whether this same hand-over is still waiting once
        // the lock has been let go.
        serial = posted_.serial;
        errorLocus = posted_.pending.errorLocus;
    }
    if (!deliver_ || delivery_.EventsFrozen()) {
        done_.Set();  // refused: the raising thread offers it again
        return;
    }
    // The handler works on copies of the raising thread's by-reference
    // arguments; they are written back while that thread still waits.
    std::int32_t data = 0;
    std::int32_t response = 0;
    ComBstr text;
    {
        // While this lock is held the raising thread cannot finish DoEvent, so its pointers can be
        // read here.
        std::lock_guard<std::mutex> guard(postedLock_);
        if (!posted_.waiting || posted_.serial != serial) return;  // the raising thread gave up meanwhile
        if (message == kDirectIOEventMessage) {
            if (lParam != 0) data = *reinterpret_cast<std::int32_t*>(lParam);
            if (posted_.pending.string != nullptr) text = ComBstr::Copy(*posted_.pending.string);
        } else if (message == kErrorEventMessage && posted_.pending.errorResponse != nullptr) {
            response = *posted_.pending.errorResponse;
        }
    }
    delivery_.HandOverStep(EventDelivery::Stage::kFire, message);
    BSTR value = text.Detach();
    // Fired without postedLock_, so a slow handler does not keep the raising thread from leaving
    // after a Stop. In that case the results are discarded below.
    Fire(message, wParam, lParam, errorLocus, &data, &value, &response);
    text = ComBstr(value);
    std::lock_guard<std::mutex> guard(postedLock_);
    if (!posted_.waiting || posted_.serial != serial) return;  // the raising thread gave up meanwhile
    if (message == kDirectIOEventMessage) {
        if (lParam != 0) *reinterpret_cast<std::int32_t*>(lParam) = data;
        if (posted_.pending.string != nullptr) {
            // The caller's old string is freed before its pointer is replaced, or it would leak.
            SysFreeString(*posted_.pending.string);
            *posted_.pending.string = text.Detach();
        }
    } else if (message == kErrorEventMessage && posted_.pending.errorResponse != nullptr) {
        *posted_.pending.errorResponse = response;
    }
    // Must precede the Set: a thread that woke and still saw fired_ false would take this for a
    // refusal and post the event again.
    fired_ = true;
    done_.Set();
}

void EventHandOver::Fire(UINT message, WPARAM wParam, LPARAM lParam, std::int32_t errorLocus,
                         std::int32_t* data, BSTR* text, std::int32_t* response) {
    switch (message) {
        case kDirectIOEventMessage:
            delivery_.FireDirectIOEvent(hd::FromWParam(wParam), data, text);
            break;
        case kErrorEventMessage:
            delivery_.FireErrorEvent(hd::FromWParam(wParam), static_cast<std::int32_t>(lParam), errorLocus,
                                     response);
            break;
        case kOutputCompleteEventMessage:
            delivery_.FireOutputCompleteEvent(hd::FromWParam(wParam));
            break;
        // StatusUpdate is the one message left of the four that the callbacks hand to DoEvent.
        default:
            delivery_.FireStatusUpdateEvent(hd::FromWParam(wParam));
            break;
    }
}

}  // namespace oposkit
