// ControlObjectEvents: the service object's way back to its control. It keeps
// the control's IDispatch (not reference-counted: the control holds the
// service object, and a counted reference back would make a cycle; the
// control closes the service object before it goes) and the DISPIDs of the
// control's five callbacks, and invokes them. A callback that fails, or a
// Fire without an attached control, throws OposEventError.
#pragma once

#include <atomic>
#include <cstdint>

#include "oposkit/variant_arg.h"
#include "platform/com/interfaces.h"

namespace drawerctl {

class ControlObjectEvents {
public:
    // The callbacks by name, in this order.
    enum Callback { kData, kDirectIO, kError, kStatusUpdate, kOutputComplete, kCallbackCount };

    ControlObjectEvents() { Attach(nullptr); }

    // Keeps control (null: none) and asks it for the DISPID of each callback;
    // a name that does not resolve keeps DISPID 0.
    void Attach(kov::com::IDispatch* control);
    kov::com::IDispatch* Control() const { return control_.load(); }
    kov::com::DISPID Dispid(Callback which) const { return ids_[which]; }

    void FireData(std::int32_t status);
    void FireDirectIO(std::int32_t eventNumber, std::int32_t* pData, kov::com::BSTR* pString);
    void FireError(std::int32_t resultCode, std::int32_t resultCodeExtended, std::int32_t errorLocus,
                   std::int32_t* pErrorResponse);
    void FireStatusUpdate(std::int32_t data);
    void FireOutputComplete(std::int32_t outputId);

private:
    // args in dispatch order (the last argument first).
    void Fire(Callback which, std::span<const oposkit::VariantArg> args, const char* failure);

    std::atomic<kov::com::IDispatch*> control_{nullptr};
    kov::com::DISPID ids_[kCallbackCount] = {};
};

}  // namespace drawerctl
