// CProxy_IOPOSEvents: the event source of one POS-printer control, the
// connection point of _IOPOSPOSPrinterEvents with the DISPIDs of the four
// events cached for its first sink. The control fires through it on its own
// thread (the hand-over brings foreign-thread events there first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "oposkit/variant_arg.h"
#include "platform/com/object.h"

namespace printerctl {

class CProxy_IOPOSEvents {
public:
    CProxy_IOPOSEvents() = default;
    CProxy_IOPOSEvents(const CProxy_IOPOSEvents&) = delete;
    CProxy_IOPOSEvents& operator=(const CProxy_IOPOSEvents&) = delete;
    ~CProxy_IOPOSEvents() { Detach(); }

    // Makes the connection point of the control `container`; false when out of memory.
    bool Create(kov::com::ComModule& module, kov::com::IConnectionPointContainer* container);
    // Cuts the point off its control and drops the control's reference.
    void Detach();
    kov::com::IConnectionPoint* Point() const { return point_; }

    // Each fires its event to every connected sink, in the order of advising.
    void FireDirectIOEvent(std::int32_t eventNumber, std::int32_t* pData, kov::com::BSTR* pString);
    void FireErrorEvent(std::int32_t resultCode, std::int32_t resultCodeExtended, std::int32_t errorLocus,
                        std::int32_t* pErrorResponse);
    void FireOutputCompleteEvent(std::int32_t outputId);
    void FireStatusUpdateEvent(std::int32_t data);

private:
    enum EventSlot { kSlotDirectIO, kSlotError, kSlotOutputComplete, kSlotStatusUpdate, kSlotCount };
    // args are in the member's order; they are reversed for each sink.
    void FireToSinks(EventSlot slot, const char16_t* name, kov::com::DISPID standardId,
                     std::span<const oposkit::VariantArg> args);
    // One sink: the cached DISPID for the first sink, else the sink's own
    // (E_NOTIMPL: the standard one; another failure skips the sink).
    void InvokeSink(std::size_t sinkIndex, kov::com::IDispatch* sink, EventSlot slot, const char16_t* name,
                    kov::com::DISPID standardId, std::span<const oposkit::VariantArg> args);

    kov::com::ConnectionPoint* point_ = nullptr;  // referenced
    kov::com::DISPID cachedIds_[kSlotCount] = {-1, -1, -1, -1};
    kov::com::DWORD cachedSink_ = 0;  // cookie of the sink the ids belong to
};

}  // namespace printerctl
