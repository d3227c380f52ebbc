/*
 * Builds, reads and orders the VARIANT arguments of dispatch calls. A setter first empties its
 * VariantArg, then fills the variant and sets owned_ only when the contents must be freed, which
 * is what Clear goes by. The Read functions share Convert and hand back plain values. ArgArray
 * comes last in a call: it lays the filled arguments out for Invoke without taking over their
 * contents.
 */
#include "oposkit/variant_arg.h"

#include <algorithm>
#include <cstring>

namespace oposkit {

using namespace kov::com;

namespace variant_arg_detail {

void Fail(HRESULT* hr, HRESULT code) {
    if (hr != nullptr) *hr = code;
}

}  // namespace variant_arg_detail

namespace vd = variant_arg_detail;

void VariantArg::Clear() {
    // A borrowed BSTR or by-reference pointer is only forgotten by the VariantInit below;
    // VariantClear on it would free the caller's BSTR.
    if (owned_) VariantClear(&v_);
    VariantInit(&v_);
    owned_ = false;
}

void VariantArg::SetBool(bool value) {
    Clear();
    v_.vt = VT_BOOL;
    v_.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

void VariantArg::SetBoolRef(VARIANT_BOOL* value, HRESULT* hr) {
    Clear();
    if (value == nullptr) return vd::Fail(hr, E_POINTER);
    v_.vt = VT_BOOL | VT_BYREF;
    v_.pboolVal = value;
}

void VariantArg::SetLong(std::int32_t value) {
    Clear();
    v_.vt = VT_I4;
    v_.lVal = value;
}

void VariantArg::SetLongRef(std::int32_t* value, HRESULT* hr) {
    Clear();
    if (value == nullptr) return vd::Fail(hr, E_POINTER);
    v_.vt = VT_I4 | VT_BYREF;
    v_.plVal = value;
}

void VariantArg::SetCurrency(CY value) {
    Clear();
    v_.vt = VT_CY;
    v_.cyVal = value;
}

void VariantArg::SetCurrencyRef(CY* value, HRESULT* hr) {
    Clear();
    if (value == nullptr) return vd::Fail(hr, E_POINTER);
    v_.vt = VT_CY | VT_BYREF;
    v_.pcyVal = value;
}

void VariantArg::SetStringBorrowed(BSTR text, HRESULT* hr) {
    // The detour allocates an empty BSTR, so this setter can report E_OUTOFMEMORY for a null text
    // only.
    if (text == nullptr) return SetStringFromWide(nullptr, hr);
    Clear();
    v_.vt = VT_BSTR;
    v_.bstrVal = text;
}

void VariantArg::SetStringCopy(BSTR text, HRESULT* hr) {
    // Clearing comes before the copy, so text must not be the BSTR this variant already owns.
    Clear();
    BSTR copy = text != nullptr ? SysCopyString(text) : SysAllocString(u"");
    if (copy == nullptr) return vd::Fail(hr, E_OUTOFMEMORY);
    v_.vt = VT_BSTR;
    v_.bstrVal = copy;
    owned_ = true;
}

void VariantArg::SetStringFromWide(const OLECHAR* text, HRESULT* hr) {
    Clear();
    BSTR made = SysAllocString(text != nullptr ? text : u"");
    if (made == nullptr) return vd::Fail(hr, E_OUTOFMEMORY);
    v_.vt = VT_BSTR;
    v_.bstrVal = made;
    owned_ = true;
}

void VariantArg::SetStringRef(BSTR* text, HRESULT* hr) {
    Clear();
    if (text == nullptr) return vd::Fail(hr, E_POINTER);
    v_.vt = VT_BSTR | VT_BYREF;
    v_.pbstrVal = text;
}

void VariantArg::SetStringOutRef(BSTR* text, HRESULT* hr) {
    SetStringRef(text, hr);
    // The old BSTR is dropped, not freed; the caller must have released it before.
    if (text != nullptr) *text = nullptr;
}

void VariantArg::Pack(std::int32_t* value) {
    Clear();
    v_.vt = VT_I4 | VT_BYREF;
    v_.plVal = value;
}

void VariantArg::Pack(BSTR* text) {
    Clear();
    v_.vt = VT_BSTR | VT_BYREF;
    v_.pbstrVal = text;
}

void VariantArg::SetDispatch(IDispatch* object, HRESULT* hr) {
    Clear();
    if (object == nullptr) return vd::Fail(hr, E_POINTER);
    // Clear gives this reference back through VariantClear, because owned_ is set below.
    object->AddRef();
    v_.vt = VT_DISPATCH;
    v_.pdispVal = object;
    owned_ = true;
}

void VariantArg::CopyAsType(const VARIANT& source, VARTYPE type, HRESULT* hr) {
    Clear();
    // A by-reference long (0x4003) without VT_BYREF (0x4000) is 3, VT_I4, and so passes for type
    // VT_I4.
    if (static_cast<VARTYPE>(source.vt & ~VT_BYREF) != type) return vd::Fail(hr, E_INVALIDARG);
    // The copy follows a by-reference source to its value, so the result no longer depends on the
    // caller's variable.
    const HRESULT copied = VariantCopyInd(&v_, &source);
    if (FAILED(copied)) {
        VariantInit(&v_);
        return vd::Fail(hr, copied == E_OUTOFMEMORY ? E_OUTOFMEMORY : E_INVALIDARG);
    }
    owned_ = true;
}

void VariantArg::CopyAsTypeFromRef(VARIANT* const* source, VARTYPE type, HRESULT* hr) {
    Clear();
    if (source == nullptr) return vd::Fail(hr, E_POINTER);
    // Leaves *hr alone, so a missing value does not count as a failure.
    if (*source == nullptr || (*source)->vt == VT_EMPTY) return;
    CopyAsType(**source, type, hr);
}

namespace variant_arg_detail {

// VariantChangeType into a local; the failure (or E_POINTER) in *hr.
bool Convert(const VARIANT& value, VARTYPE type, bool haveOut, VARIANT* converted, HRESULT* hr) {
    // VariantChangeType clears its destination first, so that must be a valid variant before the
    // call.
    VariantInit(converted);
    // Tested before converting, since a BSTR made without an out pointer would have no owner to
    // free it.
    if (!haveOut) {
        Fail(hr, E_POINTER);
        return false;
    }
    const HRESULT result = VariantChangeType(converted, &value, 0, type);
    if (FAILED(result)) {
        Fail(hr, result);
        return false;
    }
    return true;
}

}  // namespace variant_arg_detail

void ReadLong(const VARIANT& value, std::int32_t* out, HRESULT* hr) {
    VARIANT converted;
    const bool ok = vd::Convert(value, VT_I4, out != nullptr, &converted, hr);
    if (out != nullptr) *out = ok ? converted.lVal : 0;
}

void ReadCurrency(const VARIANT& value, CY* out, HRESULT* hr) {
    VARIANT converted;
    const bool ok = vd::Convert(value, VT_CY, out != nullptr, &converted, hr);
    if (out != nullptr) *out = ok ? converted.cyVal : CY{0};
}

void ReadString(const VARIANT& value, BSTR* out, HRESULT* hr) {
    VARIANT converted;
    const bool ok = vd::Convert(value, VT_BSTR, out != nullptr, &converted, hr);
    // converted is not cleared afterwards: that would free the BSTR the caller has just received.
    if (out != nullptr) *out = ok ? converted.bstrVal : nullptr;
}

void ReadULongLong(const VARIANT& value, std::uint64_t* out, HRESULT* hr) {
    VARIANT converted;
    // Convert is true only for a non-null out, so the write needs no test of its own.
    if (vd::Convert(value, VT_UI8, out != nullptr, &converted, hr)) *out = converted.ullVal;
}

std::int32_t ReadLong(const VARIANT& value) {
    std::int32_t out = 0;
    HRESULT hr = S_OK;
    ReadLong(value, &out, &hr);
    return out;
}

bool SameBstrBytes(BSTR a, BSTR b) {
    const UINT length = SysStringByteLen(a);
    // Length 0 on both sides is equal without memcmp, whatever the pointers are. Embedded NULs
    // count as content.
    return length == SysStringByteLen(b) && (length == 0 || std::memcmp(a, b, length) == 0);
}

ArgArray::ArgArray(std::span<const VariantArg> args, ArgOrder order) {
    items_.reserve(args.size());
    // These are shallow copies, so the VariantArgs must stay alive and unchanged until the call
    // has returned.
    for (const VariantArg& a : args) items_.push_back(a.Get());
    // Member order (a, b, c) becomes (c, b, a).
    if (order == ArgOrder::kMember) std::reverse(items_.begin(), items_.end());
    // Taken once items_ is complete, because rgvarg points into the vector's storage.
    params_ = DISPPARAMS{items_.empty() ? nullptr : items_.data(), nullptr, static_cast<UINT>(items_.size()), 0};
}

}  // namespace oposkit
