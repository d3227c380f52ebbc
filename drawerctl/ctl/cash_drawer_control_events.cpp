// The event delivery of COPOSCashDrawer: the service object's callbacks
// (handed over to the creating thread by the OPOS kit through the hidden
// window "HW_OPOSCashDrawer", with the hand-over's trace lines), and the
// connection point that fires DirectIOEvent and StatusUpdateEvent to every sink.
#include <cinttypes>

#include "drawerctl/ctl/cash_drawer_control.h"
#include "drawerctl/trace/control_trace.h"

namespace drawerctl {

using namespace kov::com;
using namespace oposkit;

namespace control_events {

// What the window calls report when they fail (the system's numbers).
constexpr std::int32_t kClassAlreadyExists = 1410;
constexpr std::int32_t kCannotFindWindowClass = 1407;

// The live controls of this library: the first registers the window class,
// the last removes it.
oposkit::EventWindowClass g_windowClass(kEventWindowClass);

}  // namespace control_events

using namespace control_events;

// Gives code outside this file the one window class object defined above, so registration and the
// live count always concern the same instance.
oposkit::EventWindowClass& CashDrawerEventWindowClass() { return g_windowClass; }

Long LiveControlCount() { return g_windowClass.LiveCount(); }

// ---- set-up and teardown ----------------------------------------------------------------------
void COPOSCashDrawer::EventPreCloseRelease() {
    TraceLine("*EventPreCloseRelease");
    handOver_.Stop();
}

void COPOSCashDrawer::EventClose() {
    TraceLine("*EventClose");
    handOver_.DrainEventMessages();
}

// ---- the service object's callbacks -----------------------------------------------------------
HRESULT COPOSCashDrawer::SODirectIO(Long EventNumber, Long* pData, Text* pString) {
    // Both pointers are checked first because the trace lines below already dereference them.
    if (pData == nullptr || pString == nullptr) return E_POINTER;
    // Numbers are traced in decimal and hex. The cast gives %X the unsigned value it expects, so
    // an event number of -1 reads "-1 (0xFFFFFFFF)".
    TraceLine("+DirectIOEvent: Event %d (0x%X), Data %d (0x%X)", EventNumber, static_cast<unsigned>(EventNumber),
              *pData, static_cast<unsigned>(*pData));
    TraceText(binaryConversion_, "    String.", *pString);
    // The string travels by reference and a handler may replace it, so a copy is kept from before
    // the hand-over. Comparing the two afterwards decides whether the text is traced a second time
    // or only noted as unchanged.
    const ComBstr before = ComBstr::Copy(*pString);
    handOver_.DirectIO(EventNumber, pData, pString);
    if (SameBstrBytes(before.Get(), *pString)) {
        TraceLine("-DirectIOEvent: Data %d (0x%X); String Unchanged", *pData, static_cast<unsigned>(*pData));
    } else {
        TraceLine("-DirectIOEvent: Data %d (0x%X)", *pData, static_cast<unsigned>(*pData));
        TraceText(binaryConversion_, "    String.", *pString);
    }
    // The service object gets S_OK whatever the sinks did. Their answer travels back only through
    // *pData and *pString.
    return S_OK;
}

HRESULT COPOSCashDrawer::SOStatusUpdate(Long Data) {
    TraceLine("+StatusUpdateEvent: Data %d", Data);
    handOver_.StatusUpdate(Data);
    TraceLine("-StatusUpdateEvent");
    return S_OK;
}

// ---- what the hand-over asks of the control ----------------------------------------------------
void COPOSCashDrawer::FireDirectIOEvent(Long eventNumber, Long* pData, Text* pString) {
    // Without a connection point the event is dropped silently, and pData and pString keep the
    // values the service object passed in.
    if (eventPoint_ != nullptr) eventPoint_->FireDirectIOEvent(eventNumber, pData, pString);
}

void COPOSCashDrawer::FireStatusUpdateEvent(Long data) {
    if (eventPoint_ != nullptr) eventPoint_->FireStatusUpdateEvent(data);
}

// The service object's other events do not reach this control (SOErrorDummy,
// SOOutputCompleteDummy): nothing to fire.
void COPOSCashDrawer::FireErrorEvent(Long, Long, Long, Long*) {}
void COPOSCashDrawer::FireOutputCompleteEvent(Long) {}

// Trace only: each stage the hand-over reports becomes one line, and no stage changes any state
// here. The message number is used by kRaise, kRaised and kFire; the other stages ignore it.
void COPOSCashDrawer::HandOverStep(Stage stage, UINT message) {
    switch (stage) {
        case Stage::kRaise: TraceLine("+DoEvent: Msg 0x%X", message); break;
        case Stage::kPost: TraceLine("*DoEvent: Posting event firing message"); break;
        case Stage::kRaised: TraceLine("-DoEvent: Msg 0x%X", message); break;
        case Stage::kFire:
            // Two callbacks in this file pass events to the hand-over, SODirectIO and
            // SOStatusUpdate, so a message other than WM_OPOS_DIRECTIO_EVENT is named as a status
            // update. A third kind of event would need its own text here.
            TraceLine(message == WM_OPOS_DIRECTIO_EVENT ? "*EventWindowProc: Firing DirectIOEvent"
                                                        : "*EventWindowProc: Firing StatusUpdateEvent");
            break;
        case Stage::kRegisterFailed:
            TraceSystemError("  EventInit: Failed RegisterClass %u\n    %s", kClassAlreadyExists);
            break;
        case Stage::kWindowFailed:
            TraceSystemError("  EventInit: Failed CreateWindowEx %u\n    %s", kCannotFindWindowClass);
            break;
    }
}

// ---- the connection point ------------------------------------------------------------------------
DrawerEventsConnectionPoint::DrawerEventsConnectionPoint(ComModule& module, COPOSCashDrawer* control)
    : ComObjectBase(module), control_(control) {}

DrawerEventsConnectionPoint::~DrawerEventsConnectionPoint() {
    // Each filled slot still owns the reference that Advise got from QueryInterface. Slots emptied
    // by Unadvise are null and were released there.
    for (IDispatch* sink : slots_) {
        if (sink != nullptr) sink->Release();
    }
}

// Cuts the link back to the control. It takes the same lock as GetConnectionPointContainer, so a
// caller there gets either a control with a reference added or E_UNEXPECTED, never a pointer
// cleared halfway.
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
    // The reference is added while the lock is still held. Otherwise DetachControl could run
    // between reading the pointer and counting it.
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
        // The lock is taken only now, so the sink's QueryInterface above ran without it and could
        // call back into this object.
        std::lock_guard<std::mutex> guard(lock_);
        // The first empty slot is reused before the list grows. With slots {A, null, C} the new
        // sink gets slot 1 and cookie 2; with {A, B} one is appended and the cookie is 3. Counting
        // from 1 keeps 0 free as "no connection".
        std::size_t slot = 0;
        while (slot < slots_.size() && slots_[slot] != nullptr) ++slot;
        if (slot == slots_.size()) slots_.push_back(nullptr);
        // No AddRef here: the slot takes over the reference that QueryInterface returned.
        slots_[slot] = static_cast<IDispatch*>(asked);
        *cookie = static_cast<DWORD>(slot + 1);
    }
    // Traces the pointer the caller passed in. FireTheEvent traces the IDispatch kept in the slot,
    // so the two addresses of one sink may differ in the log.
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
        // The slot is emptied, not erased. A cookie is its slot index plus one, so removing the
        // element would shift the cookies of the sinks behind it.
        slots_[cookie - 1] = nullptr;
        // The event ids are cached for the first slot's sink: the next sink
        // there asks for its own.
        if (cookie == 1) {
            directIOId_ = -1;
            statusUpdateId_ = -1;
        }
    }
    // Released after the lock is gone: this may be the last reference, and a sink's teardown may
    // call back into this object, whose std::mutex can't be locked twice by one thread.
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
            // Every CONNECTDATA entry carries a reference of its own, so the list stays usable if
            // a sink unadvises while someone is still enumerating.
            slots_[slot]->AddRef();
            items.push_back({slots_[slot], static_cast<DWORD>(slot + 1)});
        }
    }
    return kov::com::EnumerateConnections(Module(), std::move(items), out);
}

void DrawerEventsConnectionPoint::FireTheEvent(std::size_t slot, IDispatch* sink, std::span<const VariantArg> args,
                                               const char16_t* name, std::atomic<DISPID>& cachedId,
                                               DISPID defaultId) {
    // The cache is atomic because firing reads and writes it without the lock, while Unadvise may
    // reset it to -1.
    DISPID id = cachedId.load();
    // Only slot 0 uses the cache. Its first event finds -1, asks the sink by name and stores the
    // answer; later events skip the question. Sinks in other slots are asked each time, since
    // their ids may differ.
    if (slot != 0 || id < 0) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        const HRESULT hr = sink->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        if (hr == E_NOTIMPL) {
            // A sink that doesn't implement name lookup is assumed to use the ids of the type
            // library. For slot 0 this default is cached too, whereas a failed lookup is not and
            // is repeated at the next event.
            id = defaultId;
        } else if (FAILED(hr)) {
            return;  // a sink that does not know the event is skipped
        }
        if (slot == 0) cachedId = id;
    }
    TraceLine("*FireTheEvent: Delivering %s; Sink 0x%" PRIXPTR "; DispID %d", Utf16ToUtf8(name).c_str(),
              reinterpret_cast<std::uintptr_t>(sink), id);
    ArgArray array(args);
    // The result is ignored and no exception details are requested, so a failing handler doesn't
    // keep the event from the next sink.
    sink->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, array.Params(), nullptr, nullptr, nullptr);
}

void DrawerEventsConnectionPoint::Fire(std::span<const VariantArg> args, const char16_t* name,
                                       std::atomic<DISPID>& cachedId, DISPID defaultId) {
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The number of slots is fixed at the start. A sink appended by a handler during this
        // round first hears the next event, while one placed in an empty slot still ahead is
        // reached in this round.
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
    // String and data go by reference to the service object's own variables. With several sinks,
    // each one sees what the sinks before it left there.
    args[0].SetStringRef(pString, &hr);
    args[1].SetLongRef(pData, &hr);
    args[2].SetLong(eventNumber);
    // If either reference can't be set up, no sink is called at all.
    if (FAILED(hr)) return;
    Fire(args, u"DirectIOEvent", directIOId_, kDispidDirectIOEvent);
}

void DrawerEventsConnectionPoint::FireStatusUpdateEvent(Long data) {
    VariantArg args[1];
    args[0].SetLong(data);
    Fire(args, u"StatusUpdateEvent", statusUpdateId_, kDispidStatusUpdateEvent);
}

}  // namespace drawerctl
