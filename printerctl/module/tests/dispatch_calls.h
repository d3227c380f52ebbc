// Calls by name on a control's IDispatch, as a host makes them; the tests
// and the benchmark of this folder share them.
#pragma once

#include <cstdint>
#include <string>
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

inline kov::com::HRESULT PutProperty(kov::com::IDispatch* object, const char16_t* name, kov::com::VARIANT value) {
    using namespace kov::com;
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params{&value, &put, 1, 1};
    return object->Invoke(DispatchId(object, name), IID_NULL, 0x400, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr,
                          nullptr);
}

// A property's value as a host reads it (DISPATCH_PROPERTYGET); the caller
// clears it.
inline kov::com::VARIANT GetProperty(kov::com::IDispatch* object, const char16_t* name) {
    using namespace kov::com;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT value;
    VariantInit(&value);
    object->Invoke(DispatchId(object, name), IID_NULL, 0x400, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr);
    return value;
}

// A 32-bit property (ResultCode, ResultCodeExtended, ...); -1 when it is none.
inline std::int32_t GetNumber(kov::com::IDispatch* object, const char16_t* name) {
    using namespace kov::com;
    VARIANT value = GetProperty(object, name);
    const std::int32_t number = value.vt == VT_I4 ? value.lVal : value.vt == VT_BOOL ? value.boolVal : -1;
    VariantClear(&value);
    return number;
}

// A text property (ErrorString, RecLineCharsList, ...) in UTF-8.
inline std::string GetText(kov::com::IDispatch* object, const char16_t* name) {
    using namespace kov::com;
    VARIANT value = GetProperty(object, name);
    std::string text = value.vt == VT_BSTR && value.bstrVal != nullptr
                           ? Utf16ToUtf8(std::u16string(value.bstrVal, SysStringLen(value.bstrVal)))
                           : std::string();
    VariantClear(&value);
    return text;
}

}  // namespace printerctl_module_test
