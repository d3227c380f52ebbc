// Arguments of dispatch calls: a VARIANT that knows whether it owns what it
// holds, the helpers that fill and read it, and the DISPPARAMS built from an
// array of them.
//
// Setters that allocate (a BSTR copy, an AddRef'd IDispatch, a VariantCopyInd
// result) own their contents; setters that borrow (a caller's BSTR, any
// by-reference pointer, plain numbers) do not, so the caller's data is never
// freed. Every setter clears the target first. The HRESULT out-argument
// (null: not wanted) receives E_POINTER for a null pointer, E_OUTOFMEMORY
// when an allocation fails and E_INVALIDARG for a type mismatch; it is left
// alone on success.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/com/interfaces.h"
#include "printerctl/common/owned_variant.h"

namespace drawerctl {

using kov::com::BSTR;
using kov::com::HRESULT;
using kov::com::VARIANT;
using kov::com::VARIANT_BOOL;
using kov::com::VARTYPE;

// Clear (frees the contents only when owned; the variant is then empty),
// Owned and the const Get come from printerctl's OwnedVariant.
class VariantArg : public printerctl::OwnedVariant {
public:
    using OwnedVariant::Get;
    VARIANT& Get() { return v_; }

    void SetBool(bool value);  // VARIANT_TRUE for true
    void SetBoolRef(VARIANT_BOOL* value, HRESULT* hr);
    void SetLong(std::int32_t value);
    void SetLongRef(std::int32_t* value, HRESULT* hr);
    void SetCurrency(kov::com::CY value);
    void SetCurrencyRef(kov::com::CY* value, HRESULT* hr);
    // The caller's BSTR, not owned; a null BSTR becomes an owned empty one.
    void SetStringBorrowed(BSTR text, HRESULT* hr);
    // A new copy of the same byte length (empty for null), owned.
    void SetStringCopy(BSTR text, HRESULT* hr);
    // A new BSTR of a NUL-terminated wide text (empty for null), owned.
    void SetStringFromWide(const kov::com::OLECHAR* text, HRESULT* hr);
    void SetStringRef(BSTR* text, HRESULT* hr);
    // For an out-only argument: by reference, and the caller's BSTR becomes null.
    void SetStringOutRef(BSTR* text, HRESULT* hr);
    // One AddRef, owned.
    void SetDispatch(kov::com::IDispatch* object, HRESULT* hr);
    // VariantCopyInd of a source whose type, without the by-reference bit, is type; owned.
    void CopyAsType(const VARIANT& source, VARTYPE type, HRESULT* hr);
    // The same from a reference; an empty source (or none) leaves the target empty.
    void CopyAsTypeFromRef(VARIANT* const* source, VARTYPE type, HRESULT* hr);

};

// VariantChangeType to VT_I4 / VT_CY / VT_BSTR; on failure *out is 0 or null
// and *hr the failure; a null out gives E_POINTER. The string read hands the
// new BSTR to the caller.
void ReadLong(const VARIANT& value, std::int32_t* out, HRESULT* hr);
void ReadCurrency(const VARIANT& value, kov::com::CY* out, HRESULT* hr);
void ReadString(const VARIANT& value, BSTR* out, HRESULT* hr);
// The long, 0 when it cannot be read.
std::int32_t ReadLong(const VARIANT& value);

// True when two BSTRs hold the same bytes (byte length and content).
bool SameBstrBytes(BSTR a, BSTR b);

// The DISPPARAMS of a VariantArg array: the VARIANTs copied bit for bit in
// the same order (so the array is given in dispatch order, last argument
// first), no named arguments; an empty list has no array. The VariantArgs
// keep ownership of the contents.
class ArgArray {
public:
    explicit ArgArray(std::span<const VariantArg> args);
    ArgArray(const ArgArray&) = delete;
    ArgArray& operator=(const ArgArray&) = delete;
    kov::com::DISPPARAMS* Params() { return &params_; }

private:
    std::vector<VARIANT> items_;
    kov::com::DISPPARAMS params_{};
};

}  // namespace drawerctl
