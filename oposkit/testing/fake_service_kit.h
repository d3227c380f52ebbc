// Test support for the fake service objects both controls' tests load from
// modules of their own: the log of the calls a fake received, the text of
// its VARIANT arguments and of a whole call, the object base of a fake and
// its class factory. Needs only the component model (no test framework).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "oposkit/utility_interfaces.h"
#include "platform/com/com_types.h"
#include "platform/com/object.h"

namespace opos_test {

// A VARIANT as text and as a number, as the fakes record their arguments
// ("?" and 0 when it does not convert).
inline std::string VariantText(const kov::com::VARIANT& v) {
    using namespace kov::com;
    VARIANT copy;
    VariantInit(&copy);
    std::string out = "?";
    if (SUCCEEDED(VariantChangeType(&copy, &v, 0, VT_BSTR))) out = Utf16ToUtf8(BstrView(copy.bstrVal));
    VariantClear(&copy);
    return out;
}

inline std::int32_t VariantNumber(const kov::com::VARIANT& v) {
    using namespace kov::com;
    VARIANT copy;
    VariantInit(&copy);
    std::int32_t out = 0;
    if (SUCCEEDED(VariantChangeType(&copy, &v, 0, VT_I4))) out = copy.lVal;
    VariantClear(&copy);
    return out;
}

// The calls a fake service object received, in order, under a lock (the
// fake runs on the test's thread and on its own threads). A record of a
// fake module derives from it and adds what the fake answers.
struct FakeCallLog {
    std::mutex lock;
    std::vector<std::string> calls;  // "ClaimDevice(1000)", "GetPropertyNumber(8)", ...

    void Add(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
    // The calls whose text starts with prefix.
    std::vector<std::string> CallsStartingWith(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& c : Calls()) {
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        }
        return out;
    }
};

// A call as a fake records it: "Name(arg,arg,...)" with the arguments in
// their own order (DISPPARAMS holds the last first); by-reference numbers
// and texts as "&value", an object as dispatchText.
inline std::string RecordedCall(const std::string& name, const kov::com::DISPPARAMS* params,
                                const char* dispatchText) {
    using namespace kov::com;
    std::string call = name + "(";
    for (UINT i = 0; i < params->cArgs; ++i) {
        const VARIANT& a = params->rgvarg[params->cArgs - 1 - i];
        if (i > 0) call += ",";
        if (a.vt == VT_DISPATCH) {
            call += dispatchText;
        } else if (a.vt == (VT_I4 | VT_BYREF)) {
            call += '&';
            call += std::to_string(*a.plVal);
        } else if (a.vt == (VT_BSTR | VT_BYREF)) {
            call += '&';
            call += Utf16ToUtf8(BstrView(*a.pbstrVal));
        } else {
            call += VariantText(a);
        }
    }
    return call + ")";
}

// The object side of a fake service object: IDispatch without type
// information and the service utility interface; the fake answers the names,
// the calls and put_DebugINIFile.
class FakeServiceBase : public kov::com::ComObjectBase,
                        public kov::com::IDispatch,
                        public oposkit::IKOV_ServiceUtilityFunctions {
public:
    explicit FakeServiceBase(kov::com::ComModule& module) : kov::com::ComObjectBase(module) {}
    KOV_COM_IUNKNOWN_IMPL({&kov::com::IID_IDispatch, static_cast<kov::com::IDispatch*>(this)},
                          {&oposkit::IID_IKOV_ServiceUtilityFunctions,
                           static_cast<oposkit::IKOV_ServiceUtilityFunctions*>(this)})

    kov::com::HRESULT GetTypeInfoCount(kov::com::UINT* count) override {
        *count = 0;
        return kov::com::S_OK;
    }
    kov::com::HRESULT GetTypeInfo(kov::com::UINT, kov::com::LCID, kov::com::ITypeInfo**) override {
        return kov::com::E_NOTIMPL;
    }
};

// The class factory of a fake Service made with a Behaviour; a Behaviour
// with refuseCreation set makes creation fail with E_OUTOFMEMORY.
template <class Service, class Behaviour>
class FakeFactory final : public kov::com::ComObjectBase, public kov::com::IClassFactory {
public:
    FakeFactory(kov::com::ComModule& module, const Behaviour& b) : kov::com::ComObjectBase(module), b_(b) {}
    KOV_COM_IUNKNOWN_IMPL({&kov::com::IID_IClassFactory, static_cast<kov::com::IClassFactory*>(this)})
    kov::com::HRESULT CreateInstance(kov::com::IUnknown*, kov::com::REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if constexpr (requires { b_.refuseCreation; }) {
            if (b_.refuseCreation) return kov::com::E_OUTOFMEMORY;
        }
        return kov::com::ComCreate<Service>(riid, ppv, Module(), b_);
    }
    kov::com::HRESULT LockServer(kov::com::BOOL) override { return kov::com::S_OK; }

private:
    const Behaviour& b_;
};

}  // namespace opos_test
