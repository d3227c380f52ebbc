// Arguments of dispatch calls: a VARIANT that knows whether it owns what it
// holds, the helpers that fill and read it, and the DISPPARAMS built from an
// array of them. Both controls pass their calls to the service object and
// their events to the sinks this way.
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

namespace oposkit {

using kov::com::BSTR;
using kov::com::HRESULT;
using kov::com::VARIANT;
using kov::com::VARIANT_BOOL;
using kov::com::VARTYPE;

// Not copyable: the contents are freed once.
class VariantArg {
public:
    VariantArg() { kov::com::VariantInit(&v_); }
    VariantArg(const VariantArg&) = delete;
    VariantArg& operator=(const VariantArg&) = delete;
    ~VariantArg() { Clear(); }

    // Frees the contents only when owned; the variant is then empty.
    void Clear();
    bool Owned() const { return owned_; }
    const VARIANT& Get() const { return v_; }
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

    // By the C++ type of a forwarded member's parameter. A by-reference
    // pointer travels as it is, null too (the receiver answers a null
    // reference); a text that cannot be packed leaves the variant empty.
    void Pack(std::int32_t value) { SetLong(value); }
    void Pack(std::int32_t* value);
    void Pack(BSTR text) { SetStringBorrowed(text, nullptr); }
    void Pack(BSTR* text);

private:
    VARIANT v_;
    bool owned_ = false;
};

// VariantChangeType to VT_I4 / VT_CY / VT_BSTR; on failure *out is 0 or null
// and *hr the failure; a null out gives E_POINTER. The string read hands the
// new BSTR to the caller.
void ReadLong(const VARIANT& value, std::int32_t* out, HRESULT* hr);
void ReadCurrency(const VARIANT& value, kov::com::CY* out, HRESULT* hr);
void ReadString(const VARIANT& value, BSTR* out, HRESULT* hr);
// VariantChangeType to VT_UI8; on failure *out is left as it was.
void ReadULongLong(const VARIANT& value, std::uint64_t* out, HRESULT* hr);
// The long, 0 when it cannot be read.
std::int32_t ReadLong(const VARIANT& value);

// True when two BSTRs hold the same bytes (byte length and content).
bool SameBstrBytes(BSTR a, BSTR b);

// The order an argument list is given in: as IDispatch::Invoke wants it
// (the last argument first), or in the member's own order (reversed here).
enum class ArgOrder { kDispatch, kMember };

// The DISPPARAMS of a VariantArg array: the VARIANTs copied bit for bit in
// dispatch order, no named arguments; an empty list has no array. The
// VariantArgs keep ownership of the contents.
class ArgArray {
public:
    explicit ArgArray(std::span<const VariantArg> args, ArgOrder order = ArgOrder::kDispatch);
    ArgArray(const ArgArray&) = delete;
    ArgArray& operator=(const ArgArray&) = delete;
    kov::com::DISPPARAMS* Params() { return &params_; }

private:
    std::vector<VARIANT> items_;
    kov::com::DISPPARAMS params_{};
};

}  // namespace oposkit
