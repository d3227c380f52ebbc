// The event delivery of COPOSCashDrawer: the service object's callbacks, the
// hand-over of an event raised on another thread to the creating thread
// through the hidden window "HW_OPOSCashDrawer", and the connection point
// that fires DirectIOEvent and StatusUpdateEvent to every sink.
#include <cinttypes>

#include "drawerctl/ctl/cash_drawer_control.h"
#include "drawerctl/trace/control_trace.h"

namespace drawerctl {

using namespace kov::com;

namespace control_events {

constexpr UINT kFirstPrivateMessage = WM_USER;
constexpr UINT kLastPrivateMessage = 0x7FFF;
// What the window calls report when they fail (the system's numbers).
constexpr std::int32_t kClassAlreadyExists = 1410;
constexpr std::int32_t kCannotFindWindowClass = 1407;

// The live controls of this library: the first registers the window class,
// the last removes it.
std::mutex g_classLock;
Long g_liveControls = 0;

LRESULT EventWindowClassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCT*>(lParam);
        SetWindowLongPtr(hwnd, 0, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return DefWindowProc(hwnd, message, wParam, lParam);
    }
    auto* control = reinterpret_cast<COPOSCashDrawer*>(GetWindowLongPtr(hwnd, 0));
    if (control != nullptr && control->EventWindowProc(message, wParam, lParam)) return 0;
    return DefWindowProc(hwnd, message, wParam, lParam);
}

WPARAM ToWParam(Long value) { return static_cast<WPARAM>(static_cast<std::intptr_t>(value)); }
Long FromWParam(WPARAM value) { return static_cast<Long>(static_cast<std::intptr_t>(value)); }

}  // namespace control_events

using namespace control_events;

Long LiveControlCount() {
    std::lock_guard<std::mutex> guard(g_classLock);
    return g_liveControls;
}

// ---- set-up and teardown ----------------------------------------------------------------------
HRESULT COPOSCashDrawer::EventInit() {
    creatingThread_ = GetCurrentThreadId();
    eventsAllowed_ = false;
    fired_ = false;
    {
        std::lock_guard<std::mutex> guard(g_classLock);
        if (g_liveControls == 0 &&
            !RegisterClass(WNDCLASS{&EventWindowClassProc, static_cast<int>(sizeof(COPOSCashDrawer*)),
                                    kEventWindowClass})) {
            TraceSystemError("  EventInit: Failed RegisterClass %u\n    %s", kClassAlreadyExists);
            return E_UNEXPECTED;
        }
        ++g_liveControls;
        counted_ = true;
    }
    eventWindow_ = CreateWindowEx(kEventWindowClass, kEventWindowClass, this);
    if (eventWindow_ == nullptr) {
        TraceSystemError("  EventInit: Failed CreateWindowEx %u\n    %s", kCannotFindWindowClass);
        return E_UNEXPECTED;
    }
    return S_OK;
}

void COPOSCashDrawer::EventPreCloseRelease() {
    TraceLine("*EventPreCloseRelease");
    eventsAllowed_ = false;
    done_.Set();
}

void COPOSCashDrawer::DrainEventMessages() {
    MSG msg;
    while (eventWindow_ != nullptr &&
           PeekMessage(&msg, eventWindow_, kFirstPrivateMessage, kLastPrivateMessage, PM_REMOVE)) {
    }
}

void COPOSCashDrawer::EventClose() {
    TraceLine("*EventClose");
    DrainEventMessages();
}

void COPOSCashDrawer::EventTeardown() {
    eventsAllowed_ = false;
    done_.Set();
    if (eventWindow_ != nullptr) DestroyWindow(eventWindow_);
    eventWindow_ = nullptr;
    if (!counted_) return;
    counted_ = false;
    std::lock_guard<std::mutex> guard(g_classLock);
    if (--g_liveControls == 0) UnregisterClass(kEventWindowClass);
}

// ---- the service object's callbacks -----------------------------------------------------------
HRESULT COPOSCashDrawer::SODirectIO(Long EventNumber, Long* pData, Text* pString) {
    if (pData == nullptr || pString == nullptr) return E_POINTER;
    TraceLine("+DirectIOEvent: Event %d (0x%X), Data %d (0x%X)", EventNumber, static_cast<unsigned>(EventNumber),
              *pData, static_cast<unsigned>(*pData));
    TraceText(binaryConversion_, "    String.", *pString);
    const ComBstr before = ComBstr::Copy(*pString);
    if (OnCreatingThread()) {
        if (eventPoint_ != nullptr) eventPoint_->FireDirectIOEvent(EventNumber, pData, pString);
    } else {
        DoEvent(WM_OPOS_DIRECTIO_EVENT, ToWParam(EventNumber), reinterpret_cast<LPARAM>(pData), pString);
    }
    if (SameBstrBytes(before.Get(), *pString)) {
        TraceLine("-DirectIOEvent: Data %d (0x%X); String Unchanged", *pData, static_cast<unsigned>(*pData));
    } else {
        TraceLine("-DirectIOEvent: Data %d (0x%X)", *pData, static_cast<unsigned>(*pData));
        TraceText(binaryConversion_, "    String.", *pString);
    }
    return S_OK;
}

HRESULT COPOSCashDrawer::SOStatusUpdate(Long Data) {
    TraceLine("+StatusUpdateEvent: Data %d", Data);
    if (OnCreatingThread()) {
        if (eventPoint_ != nullptr) eventPoint_->FireStatusUpdateEvent(Data);
    } else {
        DoEvent(WM_OPOS_STATUSUPDATE_EVENT, ToWParam(Data), 0, nullptr);
    }
    TraceLine("-StatusUpdateEvent");
    return S_OK;
}

// ---- the hand-over ------------------------------------------------------------------------------
void COPOSCashDrawer::DoEvent(UINT message, WPARAM wParam, LPARAM lParam, Text* pendingString) {
    std::lock_guard<std::mutex> serial(eventMutex_);
    TraceLine("+DoEvent: Msg 0x%X", message);
    fired_ = false;
    {
        std::lock_guard<std::mutex> guard(handOverLock_);
        handOver_ = HandOver{true, handOver_.serial + 1, message, wParam, lParam, pendingString};
    }
    for (;;) {
        // Whoever stops delivery clears the flag before it sets the done event,
        // so no stop is missed between this reset and the wait.
        done_.Reset();
        if (!eventsAllowed_) break;
        TraceLine("*DoEvent: Posting event firing message");
        if (!PostMessage(eventWindow_, message, wParam, lParam)) break;
        done_.Wait(INFINITE);
        if (fired_ || !eventsAllowed_) break;
        Sleep(kEventRepostMs);  // refused while frozen: offered again
    }
    {
        std::lock_guard<std::mutex> guard(handOverLock_);
        handOver_.waiting = false;
        handOver_.pendingString = nullptr;
    }
    TraceLine("-DoEvent: Msg 0x%X", message);
}

bool COPOSCashDrawer::EventWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_OPOS_DIRECTIO_EVENT && message != WM_OPOS_STATUSUPDATE_EVENT) return false;
    HandOver current;
    {
        std::lock_guard<std::mutex> guard(handOverLock_);
        current = handOver_;
    }
    // A message of a hand-over that gave up points at arguments that are gone.
    if (!current.waiting || current.message != message || current.wParam != wParam || current.lParam != lParam) {
        return true;
    }
    if (!eventsAllowed_ || applicationFreeze_ || containerFreeze_ != 0) {
        done_.Set();  // refused: the raising thread offers it again
        return true;
    }
    if (message == WM_OPOS_DIRECTIO_EVENT) {
        TraceLine("*EventWindowProc: Firing DirectIOEvent");
        // The sinks work on copies; they go back while the raising thread still waits.
        Long data = *reinterpret_cast<Long*>(lParam);
        BSTR text = current.pendingString != nullptr ? SysCopyString(*current.pendingString) : nullptr;
        if (eventPoint_ != nullptr) eventPoint_->FireDirectIOEvent(FromWParam(wParam), &data, &text);
        std::lock_guard<std::mutex> guard(handOverLock_);
        if (handOver_.waiting && handOver_.serial == current.serial) {
            *reinterpret_cast<Long*>(lParam) = data;
            if (handOver_.pendingString != nullptr) {
                SysFreeString(*handOver_.pendingString);
                *handOver_.pendingString = text;
                text = nullptr;
            }
        }
        SysFreeString(text);
    } else {
        TraceLine("*EventWindowProc: Firing StatusUpdateEvent");
        if (eventPoint_ != nullptr) eventPoint_->FireStatusUpdateEvent(FromWParam(wParam));
    }
    {
        std::lock_guard<std::mutex> guard(handOverLock_);
        if (handOver_.serial == current.serial) fired_ = true;
    }
    done_.Set();
    return true;
}

// ---- the connection point ------------------------------------------------------------------------
DrawerEventsConnectionPoint::DrawerEventsConnectionPoint(ComModule& module, COPOSCashDrawer* control)
    : ComObjectBase(module), control_(control) {}

DrawerEventsConnectionPoint::~DrawerEventsConnectionPoint() {
    for (IDispatch* sink : slots_) {
        if (sink != nullptr) sink->Release();
    }
}

void DrawerEventsConnectionPoint::DetachControl() {
    std::lock_guard<std::mutex> guard(lock_);
    control_ = nullptr;
}

HRESULT DrawerEventsConnectionPoint::GetConnectionInterface(IID* iid) {
    if (iid == nullptr) return E_POINTER;
    *iid = DIID__IOPOSCashDrawerEvents;
    return S_OK;
}

HRESULT DrawerEventsConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
    if (container == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    *container = control_;
    if (control_ == nullptr) return E_UNEXPECTED;
    control_->AddRef();
    return S_OK;
}

HRESULT DrawerEventsConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    if (sink == nullptr || cookie == nullptr) return E_POINTER;
    *cookie = 0;
    void* asked = nullptr;
    if (FAILED(sink->QueryInterface(DIID__IOPOSCashDrawerEvents, &asked)) || asked == nullptr) {
        // Event interfaces are plain dispinterfaces: IDispatch will do.
        if (FAILED(sink->QueryInterface(IID_IDispatch, &asked)) || asked == nullptr) return CONNECT_E_CANNOTCONNECT;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::size_t slot = 0;
        while (slot < slots_.size() && slots_[slot] != nullptr) ++slot;
        if (slot == slots_.size()) slots_.push_back(nullptr);
        slots_[slot] = static_cast<IDispatch*>(asked);
        *cookie = static_cast<DWORD>(slot + 1);
    }
    TraceLine("*Advise: Sink 0x%" PRIXPTR "; Cookie 0x%X", reinterpret_cast<std::uintptr_t>(sink),
              static_cast<unsigned>(*cookie));
    return S_OK;
}

HRESULT DrawerEventsConnectionPoint::Unadvise(DWORD cookie) {
    TraceLine("*Unadvise: Cookie 0x%X", static_cast<unsigned>(cookie));
    IDispatch* sink = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (cookie == 0 || cookie > slots_.size() || slots_[cookie - 1] == nullptr) return CONNECT_E_NOCONNECTION;
        sink = slots_[cookie - 1];
        slots_[cookie - 1] = nullptr;
        // The event ids are cached for the first slot's sink: the next sink
        // there asks for its own.
        if (cookie == 1) {
            directIOId_ = -1;
            statusUpdateId_ = -1;
        }
    }
    sink->Release();
    return S_OK;
}

HRESULT DrawerEventsConnectionPoint::EnumConnections(IEnumConnections** out) {
    if (out == nullptr) return E_POINTER;
    std::vector<CONNECTDATA> items;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
            if (slots_[slot] == nullptr) continue;
            slots_[slot]->AddRef();
            items.push_back({slots_[slot], static_cast<DWORD>(slot + 1)});
        }
    }
    return kov::com::EnumerateConnections(Module(), std::move(items), out);
}

void DrawerEventsConnectionPoint::FireTheEvent(std::size_t slot, IDispatch* sink, std::span<const VariantArg> args,
                                               const char16_t* name, std::atomic<DISPID>& cachedId,
                                               DISPID defaultId) {
    DISPID id = cachedId.load();
    if (slot != 0 || id < 0) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        const HRESULT hr = sink->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        if (hr == E_NOTIMPL) {
            id = defaultId;
        } else if (FAILED(hr)) {
            return;  // a sink that does not know the event is skipped
        }
        if (slot == 0) cachedId = id;
    }
    TraceLine("*FireTheEvent: Delivering %s; Sink 0x%" PRIXPTR "; DispID %d", Utf16ToUtf8(name).c_str(),
              reinterpret_cast<std::uintptr_t>(sink), id);
    ArgArray array(args);
    sink->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, array.Params(), nullptr, nullptr, nullptr);
}

void DrawerEventsConnectionPoint::Fire(std::span<const VariantArg> args, const char16_t* name,
                                       std::atomic<DISPID>& cachedId, DISPID defaultId) {
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        count = slots_.size();
    }
    for (std::size_t slot = 0; slot < count; ++slot) {
        // Each sink with a reference of its own: a handler may unadvise.
        ComPtr<IDispatch> sink;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (slot < slots_.size()) sink = ComPtr<IDispatch>(slots_[slot]);
        }
        if (!sink) continue;
        FireTheEvent(slot, sink.Get(), args, name, cachedId, defaultId);
    }
}

void DrawerEventsConnectionPoint::FireDirectIOEvent(Long eventNumber, Long* pData, Text* pString) {
    VariantArg args[3];  // dispatch order: pString, pData, EventNumber
    HRESULT hr = S_OK;
    args[0].SetStringRef(pString, &hr);
    args[1].SetLongRef(pData, &hr);
    args[2].SetLong(eventNumber);
    if (FAILED(hr)) return;
    Fire(args, u"DirectIOEvent", directIOId_, kDispidDirectIOEvent);
}

void DrawerEventsConnectionPoint::FireStatusUpdateEvent(Long data) {
    VariantArg args[1];
    args[0].SetLong(data);
    Fire(args, u"StatusUpdateEvent", statusUpdateId_, kDispidStatusUpdateEvent);
}

}  // namespace drawerctl
