// VariantArg, ArgArray and the conversion of results.
#include "printerctl/ctl/variant_arg.h"

#include <cassert>

namespace printerctl {

using namespace kov::com;

void VariantArg::Long(std::int32_t value) {
    Clear();
    v_.vt = VT_I4;
    v_.lVal = value;
}

// The pointer itself is stored, so the integer must outlive each call that uses this argument.
void VariantArg::LongRef(std::int32_t* value) {
    Clear();
    v_.vt = VT_I4 | VT_BYREF;
    v_.plVal = value;
}

void VariantArg::TextRef(BSTR* text) {
    Clear();
    v_.vt = VT_BSTR | VT_BYREF;
    v_.pbstrVal = text;
}

bool VariantArg::BorrowedText(BSTR text) {
    Clear();
    if (text == nullptr) {
        text = SysAllocString(u"");
        if (text == nullptr) return false;
        // Set only for the substitute made here; a BSTR from the caller stays the caller's to free
        // and must outlive this argument's use.
        owned_ = true;
    }
    v_.vt = VT_BSTR;
    v_.bstrVal = text;
    return true;
}

bool VariantArg::OwnedText(BSTR text) {
    Clear();
    BSTR copy = text != nullptr ? SysCopyString(text) : SysAllocString(u"");
    if (copy == nullptr) return false;
    v_.vt = VT_BSTR;
    v_.bstrVal = copy;
    owned_ = true;
    return true;
}

void VariantArg::Dispatch(IDispatch* object) {
    Clear();
    // The added reference is the one owned_ stands for; without it, clearing would drop the
    // caller's own.
    if (object != nullptr) object->AddRef();
    v_.vt = VT_DISPATCH;
    v_.pdispVal = object;
    owned_ = true;
}

void VariantArg::Boolean(bool value) {
    Clear();
    v_.vt = VT_BOOL;
    v_.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

ArgArray::ArgArray(std::span<const VariantArg> args) {
    assert(args.size() <= kMaxArgs);
    // With assert compiled out, the clamp still keeps writes inside items_: ten arguments give
    // count_ 8.
    count_ = static_cast<UINT>(args.size() <= kMaxArgs ? args.size() : kMaxArgs);
    // With three arguments, args[0] lands in items_[2] and args[2] in items_[0]. The entries are
    // shallow, so the VariantArgs must outlive this array.
    for (UINT i = 0; i < count_; ++i) items_[count_ - 1 - i] = args[i].Get();
}

HRESULT ResultToLong(const VARIANT& result, std::int32_t* out) {
    if (out == nullptr) return E_POINTER;
    VARIANT v;
    VariantInit(&v);
    *out = SUCCEEDED(VariantChangeType(&v, &result, 0, VT_I4)) ? v.lVal : 0;
    VariantClear(&v);
    // A failed conversion also ends here, so callers cannot tell it from a real 0.
    return S_OK;
}

HRESULT ResultToText(const VARIANT& result, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    VARIANT v;
    VariantInit(&v);
    const HRESULT hr = VariantChangeType(&v, &result, 0, VT_BSTR);
    *out = SUCCEEDED(hr) ? v.bstrVal : nullptr;
    // v is deliberately not cleared: its BSTR now belongs to the caller.
    return hr;
}

HRESULT ResultToULongLong(const VARIANT& result, std::uint64_t* out) {
    if (out == nullptr) return E_POINTER;
    VARIANT v;
    VariantInit(&v);
    const HRESULT hr = VariantChangeType(&v, &result, 0, VT_UI8);
    // On failure *out keeps its previous value, unlike in the other two conversions.
    if (SUCCEEDED(hr)) *out = v.ullVal;
    return hr;
}

}  // namespace printerctl
