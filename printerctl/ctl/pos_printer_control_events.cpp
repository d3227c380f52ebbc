// The event delivery of COPOSPOSPrinter: the service object's callbacks, the
// hand-over of events raised on other threads to the creating thread through
// the hidden window "HW_OPOSPOSPrinter", and the firing to the sinks.
#include <string>

#include "printerctl/ctl/pos_printer_control.h"

namespace printerctl {

using namespace kov::com;

namespace control_events {

constexpr DWORD kRepostMs = 100;
constexpr UINT kFirstPrivateMessage = WM_USER;
constexpr UINT kLastPrivateMessage = 0x7FFF;
constexpr LCID kSinkLocale = 0x400;

// The live controls of this module; the first registers the window class,
// the last removes it.
std::mutex g_classLock;
Long g_liveControls = 0;

LRESULT EventWindowClassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCT*>(lParam);
        SetWindowLongPtr(hwnd, 0, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return 0;
    }
    if (message >= WM_OPOS_DIRECTIO_EVENT && message <= WM_OPOS_STATUSUPDATE_EVENT) {
        auto* control = reinterpret_cast<COPOSPOSPrinter*>(GetWindowLongPtr(hwnd, 0));
        if (control != nullptr && control->EventWindowProc(message, wParam, lParam)) return 0;
    }
    return DefWindowProc(hwnd, message, wParam, lParam);
}

}  // namespace control_events

using namespace control_events;

Long LiveControlCount() {
    std::lock_guard<std::mutex> guard(g_classLock);
    return g_liveControls;
}

HRESULT COPOSPOSPrinter::EventInit() {
    firing_ = false;
    fired_ = false;
    deliverEvents_ = false;
    creatingThread_ = GetCurrentThreadId();
    bool registered = true;
    {
        std::lock_guard<std::mutex> guard(g_classLock);
        if (g_liveControls == 0) {
            // The window data holds the control: one pointer.
            registered = RegisterClass(
                WNDCLASS{&EventWindowClassProc, static_cast<int>(sizeof(COPOSPOSPrinter*)), kEventWindowClass});
        }
        ++g_liveControls;  // also when the set-up fails: the destructor counts it down
        counted_ = true;
    }
    if (!registered) return E_UNEXPECTED;
    eventWindow_ = CreateWindowEx(kEventWindowClass, kEventWindowClass, this);
    return eventWindow_ != nullptr ? S_OK : E_UNEXPECTED;
}

void COPOSPOSPrinter::EventEnd() {
    StopDelivery();
    if (eventWindow_ != nullptr) DestroyWindow(eventWindow_);
    eventWindow_ = nullptr;
    if (!counted_) return;
    counted_ = false;
    std::lock_guard<std::mutex> guard(g_classLock);
    if (--g_liveControls == 0) UnregisterClass(kEventWindowClass);
}

void COPOSPOSPrinter::DrainEventMessages() {
    MSG msg;
    while (eventWindow_ != nullptr &&
           PeekMessage(&msg, eventWindow_, kFirstPrivateMessage, kLastPrivateMessage, PM_REMOVE)) {
    }
}

// ---- the service object's callbacks ---------------------------------------------------------
HRESULT COPOSPOSPrinter::SODirectIO(Long EventNumber, Long* pData, Text* pString) {
    if (OnCreatingThread()) {
        FireDirectIOEvent(EventNumber, pData, pString);
    } else {
        DoEvent(WM_OPOS_DIRECTIO_EVENT, static_cast<WPARAM>(EventNumber), reinterpret_cast<LPARAM>(pData),
                Pending{pString, 0, nullptr});
    }
    return S_OK;
}

HRESULT COPOSPOSPrinter::SOError(Long ResultCode, Long ResultCodeExtended, Long ErrorLocus, Long* pErrorResponse) {
    if (OnCreatingThread()) {
        FireErrorEvent(ResultCode, ResultCodeExtended, ErrorLocus, pErrorResponse);
    } else {
        DoEvent(WM_OPOS_ERROR_EVENT, static_cast<WPARAM>(ResultCode), static_cast<LPARAM>(ResultCodeExtended),
                Pending{nullptr, ErrorLocus, pErrorResponse});
    }
    return S_OK;
}

HRESULT COPOSPOSPrinter::SOOutputComplete(Long OutputID) {
    if (OnCreatingThread()) {
        FireOutputCompleteEvent(OutputID);
    } else {
        DoEvent(WM_OPOS_OUTPUTCOMPLETE_EVENT, static_cast<WPARAM>(OutputID), 0, Pending{});
    }
    return S_OK;
}

HRESULT COPOSPOSPrinter::SOStatusUpdate(Long Data) {
    if (OnCreatingThread()) {
        FireStatusUpdateEvent(Data);
    } else {
        DoEvent(WM_OPOS_STATUSUPDATE_EVENT, static_cast<WPARAM>(Data), 0, Pending{});
    }
    return S_OK;
}

// ---- the hand-over -----------------------------------------------------------------------------
void COPOSPOSPrinter::DoEvent(UINT message, WPARAM wParam, LPARAM lParam, const Pending& pending) {
    std::lock_guard<std::mutex> serial(eventMutex_);
    {
        // The pending arguments belong to this hand-over only once the event
        // mutex is ours.
        std::lock_guard<std::mutex> guard(pendingLock_);
        pending_ = pending;
        ++posted_.sequence;
        posted_.waiting = true;
        posted_.message = message;
        posted_.wParam = wParam;
        posted_.lParam = lParam;
    }
    fired_ = false;
    done_.Reset();
    // Delivery is checked after each reset of the done event: whoever stops
    // delivery clears it before setting the event, so no stop is missed.
    while (deliverEvents_) {
        if (!PostMessage(eventWindow_, message, wParam, lParam)) break;
        done_.Wait(INFINITE);
        if (fired_ || !deliverEvents_) break;
        Sleep(kRepostMs);  // refused while frozen: offered again
        done_.Reset();
    }
    std::lock_guard<std::mutex> guard(pendingLock_);
    posted_.waiting = false;
    pending_ = Pending{};
}

bool COPOSPOSPrinter::EventWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // Only the message of the hand-over that still waits is fired: a message
    // left in the queue by a hand-over that gave up points at arguments that
    // are gone.
    std::uint64_t sequence = 0;
    Long data = 0;
    Long response = 0;
    ComBstr text;
    Pending pending;
    {
        std::lock_guard<std::mutex> guard(pendingLock_);
        if (!posted_.waiting || posted_.message != message || posted_.wParam != wParam || posted_.lParam != lParam) {
            return true;
        }
        sequence = posted_.sequence;
        pending = pending_;
    }
    if (!deliverEvents_ || applicationFreeze_ || containerFreeze_ != 0) {
        done_.Set();
        return true;
    }
    // The handler works on copies of the raising thread's by-reference
    // arguments; they are written back while that thread still waits.
    {
        std::lock_guard<std::mutex> guard(pendingLock_);
        if (!posted_.waiting || posted_.sequence != sequence) return true;  // the raising thread gave up meanwhile
        if (message == WM_OPOS_DIRECTIO_EVENT) {
            if (lParam != 0) data = *reinterpret_cast<Long*>(lParam);
            if (pending.string != nullptr) text = ComBstr::Copy(*pending.string);
        } else if (message == WM_OPOS_ERROR_EVENT && pending.errorResponse != nullptr) {
            response = *pending.errorResponse;
        }
    }
    firing_ = true;
    switch (message) {
        case WM_OPOS_DIRECTIO_EVENT: {
            BSTR value = text.Detach();
            FireDirectIOEvent(static_cast<Long>(wParam), &data, &value);
            text = ComBstr(value);
            break;
        }
        case WM_OPOS_ERROR_EVENT:
            FireErrorEvent(static_cast<Long>(wParam), static_cast<Long>(lParam), pending.errorLocus, &response);
            break;
        case WM_OPOS_OUTPUTCOMPLETE_EVENT: FireOutputCompleteEvent(static_cast<Long>(wParam)); break;
        default: FireStatusUpdateEvent(static_cast<Long>(wParam)); break;
    }
    firing_ = false;
    std::lock_guard<std::mutex> guard(pendingLock_);
    if (!posted_.waiting || posted_.sequence != sequence) return true;  // the raising thread gave up meanwhile
    if (message == WM_OPOS_DIRECTIO_EVENT) {
        if (lParam != 0) *reinterpret_cast<Long*>(lParam) = data;
        if (pending_.string != nullptr) {
            SysFreeString(*pending_.string);
            *pending_.string = text.Detach();
        }
    } else if (message == WM_OPOS_ERROR_EVENT && pending_.errorResponse != nullptr) {
        *pending_.errorResponse = response;
    }
    fired_ = true;
    done_.Set();
    return true;
}

// ---- firing --------------------------------------------------------------------------------------
void COPOSPOSPrinter::FireDirectIOEvent(Long eventNumber, Long* pData, Text* pString) {
    VariantArg args[3];
    args[0].Long(eventNumber);
    args[1].LongRef(pData);
    args[2].TextRef(pString);
    FireToSinks(kSlotDirectIO, u"DirectIOEvent", kDispidDirectIOEvent, args);
}

void COPOSPOSPrinter::FireErrorEvent(Long resultCode, Long resultCodeExtended, Long errorLocus, Long* pErrorResponse) {
    VariantArg args[4];
    args[0].Long(resultCode);
    args[1].Long(resultCodeExtended);
    args[2].Long(errorLocus);
    args[3].LongRef(pErrorResponse);
    FireToSinks(kSlotError, u"ErrorEvent", kDispidErrorEvent, args);
}

void COPOSPOSPrinter::FireOutputCompleteEvent(Long outputId) {
    VariantArg args[1];
    args[0].Long(outputId);
    FireToSinks(kSlotOutputComplete, u"OutputCompleteEvent", kDispidOutputCompleteEvent, args);
}

void COPOSPOSPrinter::FireStatusUpdateEvent(Long data) {
    VariantArg args[1];
    args[0].Long(data);
    FireToSinks(kSlotStatusUpdate, u"StatusUpdateEvent", kDispidStatusUpdateEvent, args);
}

void COPOSPOSPrinter::FireToSinks(EventSlot slot, const char16_t* name, DISPID standardId,
                                  std::span<const VariantArg> args) {
    if (eventPoint_ == nullptr) return;
    // A snapshot with a reference on each sink: a handler may unadvise.
    DWORD firstCookie = 0;
    const std::vector<ComPtr<IUnknown>> sinks = eventPoint_->Sinks(firstCookie);
    // The ids are cached for the first sink; when another sink has become
    // the first, it is asked for its own.
    if (firstCookie != cachedEventSink_) {
        for (DISPID& id : cachedEventIds_) id = -1;
        cachedEventSink_ = firstCookie;
    }
    for (std::size_t i = 0; i < sinks.size(); ++i) {
        // Each sink was advised as the event interface or IDispatch.
        auto* sink = static_cast<IDispatch*>(static_cast<void*>(sinks[i].Get()));
        InvokeSink(i, sink, slot, name, standardId, args);
    }
}

void COPOSPOSPrinter::InvokeSink(std::size_t sinkIndex, IDispatch* sink, EventSlot slot, const char16_t* name,
                                 DISPID standardId, std::span<const VariantArg> args) {
    DISPID id = DISPID_UNKNOWN;
    if (sinkIndex == 0 && cachedEventIds_[slot] >= 0) {
        id = cachedEventIds_[slot];
    } else {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        const HRESULT hr = sink->GetIDsOfNames(IID_NULL, names, 1, kSinkLocale, &id);
        if (hr == E_NOTIMPL) {
            id = standardId;
        } else if (FAILED(hr)) {
            return;  // a sink that does not know the event is skipped
        }
        if (sinkIndex == 0) cachedEventIds_[slot] = id;
    }
    ArgArray array(args);
    DISPPARAMS params = array.Params();
    sink->Invoke(id, IID_NULL, kSinkLocale, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
}

}  // namespace printerctl
