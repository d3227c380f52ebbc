// Arguments of the calls the control makes to its service object: a VARIANT
// that knows whether it owns what it holds, and the DISPPARAMS array built
// from them in reverse (IDispatch::Invoke wants the last argument first).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/com/interfaces.h"
#include "printerctl/common/owned_variant.h"

namespace printerctl {

// Clear, Owned and Get come from OwnedVariant.
class VariantArg : public OwnedVariant {
public:
    void Long(std::int32_t value);                // VT_I4
    void LongRef(std::int32_t* value);            // VT_I4 by reference
    void TextRef(kov::com::BSTR* text);           // VT_BSTR by reference
    // The caller's BSTR without a copy; a null BSTR becomes an owned empty one.
    // False when that empty BSTR cannot be made.
    bool BorrowedText(kov::com::BSTR text);
    bool OwnedText(kov::com::BSTR text);          // a copy, owned
    void Dispatch(kov::com::IDispatch* object);   // referenced, owned
    void Boolean(bool value);                     // VT_BOOL, -1 or 0

    // By the C++ type of a member's parameter.
    void Pack(std::int32_t value) { Long(value); }
    void Pack(std::int32_t* value) { LongRef(value); }
    void Pack(kov::com::BSTR text) { BorrowedText(text); }
    void Pack(kov::com::BSTR* text) { TextRef(text); }

};

// The plain VARIANT array of a DISPPARAMS, last argument first; the
// VariantArgs keep ownership.
class ArgArray {
public:
    static constexpr std::size_t kMaxArgs = 8;
    explicit ArgArray(std::span<const VariantArg> args);
    kov::com::DISPPARAMS Params() { return {count_ == 0 ? nullptr : items_.data(), nullptr, count_, 0}; }

private:
    std::array<kov::com::VARIANT, kMaxArgs> items_{};
    kov::com::UINT count_ = 0;
};

// A result VARIANT converted: to a long (0 when it cannot be), to a BSTR
// (the caller owns it; null when it cannot be), to an unsigned 64-bit value.
// E_POINTER for a null output.
kov::com::HRESULT ResultToLong(const kov::com::VARIANT& result, std::int32_t* out);
kov::com::HRESULT ResultToText(const kov::com::VARIANT& result, kov::com::BSTR* out);
kov::com::HRESULT ResultToULongLong(const kov::com::VARIANT& result, std::uint64_t* out);

}  // namespace printerctl
