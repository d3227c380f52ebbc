// OwnedVariant: a VARIANT that knows whether it owns what it holds, the
// common part of both controls' call arguments (their VariantArg classes add
// the setters). Clear frees the contents only when owned; the variant is
// then empty. Not copyable: the contents are freed once.
#pragma once

#include "platform/com/com_types.h"

namespace printerctl {

class OwnedVariant {
public:
    OwnedVariant() { kov::com::VariantInit(&v_); }
    OwnedVariant(const OwnedVariant&) = delete;
    OwnedVariant& operator=(const OwnedVariant&) = delete;
    ~OwnedVariant() { Clear(); }

    void Clear() {
        if (owned_) kov::com::VariantClear(&v_);
        kov::com::VariantInit(&v_);
        owned_ = false;
    }
    bool Owned() const { return owned_; }
    const kov::com::VARIANT& Get() const { return v_; }

protected:
    kov::com::VARIANT v_;
    bool owned_ = false;
};

}  // namespace printerctl
