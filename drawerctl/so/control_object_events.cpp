/*
 * Turns the service object's events into late-bound IDispatch calls on the control. Attach
 * resolves the callback names to DISPIDs once; later each FireX method packs its arguments and
 * hands them to Fire, which looks up the DISPID and invokes it synchronously. Failures leave here
 * as OposEventError carrying the text of the event concerned.
 */
#include "drawerctl/so/control_object_events.h"

#include "oposkit/errors.h"

namespace drawerctl {

using namespace kov::com;
using namespace oposkit;

namespace object_events_detail {

// Indexed by Callback, so the order must match the enum: kStatusUpdate is 3 and has to find
// SOStatusUpdate.
constexpr const char16_t* kCallbackNames[ControlObjectEvents::kCallbackCount] = {
    u"SOData", u"SODirectIO", u"SOError", u"SOStatusUpdate", u"SOOutputComplete"};

}  // namespace object_events_detail

// Only control_ is atomic, ids_ is a plain array: an Attach must not overlap a Fire on another
// thread.
void ControlObjectEvents::Attach(IDispatch* control) {
    control_ = control;
    for (int i = 0; i < kCallbackCount; ++i) {
        // Cleared first, so that a detach or a failed lookup leaves no DISPID of the previous
        // control behind.
        ids_[i] = 0;
        if (control == nullptr) continue;
        LPOLESTR names[] = {const_cast<LPOLESTR>(object_events_detail::kCallbackNames[i])};
        DISPID id = 0;
        if (SUCCEEDED(control->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id))) ids_[i] = id;
    }
}

void ControlObjectEvents::Fire(Callback which, std::span<const VariantArg> args, const char* failure) {
    // Loaded once, so the null check and the Invoke see the same pointer.
    IDispatch* control = control_.load();
    if (control == nullptr) throw oposkit::OposEventError(failure);
    ArgArray array(args);
    VARIANT result;
    VariantInit(&result);
    const HRESULT hr =
        control->Invoke(ids_[which], IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, array.Params(), &result, nullptr,
                        nullptr);
    // The callback's return value is not used, but it is cleared before the throw so that both
    // paths release what it may hold.
    VariantClear(&result);
    if (FAILED(hr)) throw oposkit::OposEventError(failure);
}

void ControlObjectEvents::FireData(std::int32_t status) {
    VariantArg args[1];
    args[0].SetLong(status);
    Fire(kData, args, "Error firing Data event.");
}

void ControlObjectEvents::FireDirectIO(std::int32_t eventNumber, std::int32_t* pData, BSTR* pString) {
    VariantArg args[3];
    HRESULT hr = S_OK;
    // DISPPARAMS takes arguments last first: args[0] is pString and args[2] eventNumber, which the
    // control receives as (eventNumber, pData, pString).
    args[0].SetStringRef(pString, &hr);
    args[1].SetLongRef(pData, &hr);
    args[2].SetLong(eventNumber);
    if (FAILED(hr)) throw oposkit::OposEventError("Error firing DirectIO event.");
    Fire(kDirectIO, args, "Error firing DirectIO event.");
}

void ControlObjectEvents::FireError(std::int32_t resultCode, std::int32_t resultCodeExtended,
                                    std::int32_t errorLocus, std::int32_t* pErrorResponse) {
    VariantArg args[4];
    HRESULT hr = S_OK;
    args[0].SetLongRef(pErrorResponse, &hr);
    args[1].SetLong(errorLocus);
    args[2].SetLong(resultCodeExtended);
    args[3].SetLong(resultCode);
    if (FAILED(hr)) throw oposkit::OposEventError("Error firing Error event.");
    Fire(kError, args, "Error firing Error event.");
}

void ControlObjectEvents::FireStatusUpdate(std::int32_t data) {
    VariantArg args[1];
    args[0].SetLong(data);
    Fire(kStatusUpdate, args, "Error firing StatusUpdate event.");
}

void ControlObjectEvents::FireOutputComplete(std::int32_t outputId) {
    VariantArg args[1];
    args[0].SetLong(outputId);
    Fire(kOutputComplete, args, "Error firing OutputComplete event.");
}

}  // namespace drawerctl
