// The event delivery of COPOSPOSPrinter: the service object's callbacks
// (handed over to the creating thread by the OPOS kit through the hidden
// window "HW_OPOSPOSPrinter"), and the firing to the sinks through the
// event source CProxy_IOPOSEvents.
#include <string>

#include "printerctl/ctl/pos_printer_control.h"

namespace printerctl {

using namespace kov::com;
using namespace oposkit;

namespace control_events {

constexpr LCID kSinkLocale = 0x400;

// The live controls of this module; the first registers the window class,
// the last removes it.
oposkit::EventWindowClass g_windowClass(kEventWindowClass);

}  // namespace control_events

using namespace control_events;

oposkit::EventWindowClass& PosPrinterEventWindowClass() { return g_windowClass; }

Long LiveControlCount() { return g_windowClass.LiveCount(); }

// ---- the service object's callbacks: handed over by the kit --------------------------------
HRESULT COPOSPOSPrinter::SODirectIO(Long EventNumber, Long* pData, Text* pString) {
    handOver_.DirectIO(EventNumber, pData, pString);
    return S_OK;
}

HRESULT COPOSPOSPrinter::SOError(Long ResultCode, Long ResultCodeExtended, Long ErrorLocus, Long* pErrorResponse) {
    handOver_.Error(ResultCode, ResultCodeExtended, ErrorLocus, pErrorResponse);
    return S_OK;
}

HRESULT COPOSPOSPrinter::SOOutputComplete(Long OutputID) {
    handOver_.OutputComplete(OutputID);
    return S_OK;
}

HRESULT COPOSPOSPrinter::SOStatusUpdate(Long Data) {
    handOver_.StatusUpdate(Data);
    return S_OK;
}

// ---- firing: through the control's event source -------------------------------------------------
void COPOSPOSPrinter::FireDirectIOEvent(Long eventNumber, Long* pData, Text* pString) {
    events_.FireDirectIOEvent(eventNumber, pData, pString);
}

void COPOSPOSPrinter::FireErrorEvent(Long resultCode, Long resultCodeExtended, Long errorLocus, Long* pErrorResponse) {
    events_.FireErrorEvent(resultCode, resultCodeExtended, errorLocus, pErrorResponse);
}

void COPOSPOSPrinter::FireOutputCompleteEvent(Long outputId) { events_.FireOutputCompleteEvent(outputId); }

void COPOSPOSPrinter::FireStatusUpdateEvent(Long data) { events_.FireStatusUpdateEvent(data); }

// ---- CProxy_IOPOSEvents -----------------------------------------------------------------------------
bool CProxy_IOPOSEvents::Create(ComModule& module, IConnectionPointContainer* container) {
    Detach();
    point_ = new (std::nothrow) ConnectionPoint(module, DIID__IOPOSPOSPrinterEvents, container);
    if (point_ == nullptr) return false;
    point_->AddRef();
    return true;
}

void CProxy_IOPOSEvents::Detach() {
    if (point_ == nullptr) return;
    point_->DetachContainer();
    point_->Release();
    point_ = nullptr;
}

void CProxy_IOPOSEvents::FireDirectIOEvent(std::int32_t eventNumber, std::int32_t* pData, BSTR* pString) {
    VariantArg args[3];
    args[0].SetLong(eventNumber);
    args[1].Pack(pData);
    args[2].Pack(pString);
    FireToSinks(kSlotDirectIO, u"DirectIOEvent", kDispidDirectIOEvent, args);
}

void CProxy_IOPOSEvents::FireErrorEvent(std::int32_t resultCode, std::int32_t resultCodeExtended,
                                        std::int32_t errorLocus, std::int32_t* pErrorResponse) {
    VariantArg args[4];
    args[0].SetLong(resultCode);
    args[1].SetLong(resultCodeExtended);
    args[2].SetLong(errorLocus);
    args[3].Pack(pErrorResponse);
    FireToSinks(kSlotError, u"ErrorEvent", kDispidErrorEvent, args);
}

void CProxy_IOPOSEvents::FireOutputCompleteEvent(std::int32_t outputId) {
    VariantArg args[1];
    args[0].SetLong(outputId);
    FireToSinks(kSlotOutputComplete, u"OutputCompleteEvent", kDispidOutputCompleteEvent, args);
}

void CProxy_IOPOSEvents::FireStatusUpdateEvent(std::int32_t data) {
    VariantArg args[1];
    args[0].SetLong(data);
    FireToSinks(kSlotStatusUpdate, u"StatusUpdateEvent", kDispidStatusUpdateEvent, args);
}

void CProxy_IOPOSEvents::FireToSinks(EventSlot slot, const char16_t* name, DISPID standardId,
                                     std::span<const VariantArg> args) {
    if (point_ == nullptr) return;
    // A snapshot with a reference on each sink: a handler may unadvise.
    DWORD firstCookie = 0;
    const std::vector<ComPtr<IUnknown>> sinks = point_->Sinks(firstCookie);
    // The ids are cached for the first sink; when another sink has become
    // the first, it is asked for its own.
    if (firstCookie != cachedSink_) {
        for (DISPID& id : cachedIds_) id = -1;
        cachedSink_ = firstCookie;
    }
    for (std::size_t i = 0; i < sinks.size(); ++i) {
        // Each sink was advised as the event interface or IDispatch.
        auto* sink = static_cast<IDispatch*>(static_cast<void*>(sinks[i].Get()));
        InvokeSink(i, sink, slot, name, standardId, args);
    }
}

void CProxy_IOPOSEvents::InvokeSink(std::size_t sinkIndex, IDispatch* sink, EventSlot slot, const char16_t* name,
                                    DISPID standardId, std::span<const VariantArg> args) {
    DISPID id = DISPID_UNKNOWN;
    if (sinkIndex == 0 && cachedIds_[slot] >= 0) {
        id = cachedIds_[slot];
    } else {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        const HRESULT hr = sink->GetIDsOfNames(IID_NULL, names, 1, kSinkLocale, &id);
        if (hr == E_NOTIMPL) {
            id = standardId;
        } else if (FAILED(hr)) {
            return;  // a sink that does not know the event is skipped
        }
        if (sinkIndex == 0) cachedIds_[slot] = id;
    }
    ArgArray array(args, ArgOrder::kMember);
    sink->Invoke(id, IID_NULL, kSinkLocale, DISPATCH_METHOD, array.Params(), nullptr, nullptr, nullptr);
}

}  // namespace printerctl
