// Calls by name on a control's IDispatch, as a host makes them; the tests
// and the benchmark of this folder share them.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/com/object.h"

namespace printerctl_module_test {

inline kov::com::DISPID DispatchId(kov::com::IDispatch* object, const char16_t* name) {
    kov::com::LPOLESTR names[] = {const_cast<kov::com::LPOLESTR>(name)};
    kov::com::DISPID id = kov::com::DISPID_UNKNOWN;
    object->GetIDsOfNames(kov::com::IID_NULL, names, 1, 0x400, &id);
    return id;
}

// A method's 32-bit result, arguments in their order (they are cleared);
// -1 when the call itself failed.
inline std::int32_t CallMethod(kov::com::IDispatch* object, const char16_t* name,
                               std::vector<kov::com::VARIANT> args) {
    using namespace kov::com;
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    VARIANT result;
    VariantInit(&result);
    const HRESULT hr =
        object->Invoke(DispatchId(object, name), IID_NULL, 0x400, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    for (VARIANT& v : reversed) VariantClear(&v);
    const std::int32_t rc = SUCCEEDED(hr) && result.vt == VT_I4 ? result.lVal : -1;
    VariantClear(&result);
    return rc;
}

}  // namespace printerctl_module_test
