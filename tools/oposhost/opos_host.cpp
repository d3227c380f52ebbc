#include "tools/oposhost/opos_host.h"

#include <cstdio>
#include <utility>

#include "platform/com/activation.h"
#include "platform/com/message_queue.h"
#include "platform/com/sync.h"
#include "platform/com/typeinfo.h"

using namespace kov::com;

namespace oposhost {

namespace {

DWORD g_creatingThread = 0;

// "<label>: " or nothing.
std::string LinePrefix(const std::string& label) { return label.empty() ? std::string() : label + ": "; }

}  // namespace

int HostMain(const std::function<int()>& run) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    CoInitialize(nullptr);
    g_creatingThread = GetCurrentThreadId();
    const int rc = run();
    CoUninitialize();
    return rc;
}

const char* Where() { return GetCurrentThreadId() == g_creatingThread ? "the creating thread" : "another thread"; }

VARIANT Text(const std::string& text) { return VariantBstr(SysAllocStringUtf8(text)); }

void AttachedControl::Unadvise() {
    if (point) point->Unadvise(cookie);
}

bool Attach(const char16_t* progId, const std::string& label, const std::string& hint, IUnknown* sink,
            AttachedControl* out) {
    const std::string prefix = LinePrefix(label);
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(progId, &clsid);
    if (FAILED(hr)) {
        const std::string tail = hint.empty() ? std::string() : ": " + hint;
        std::printf("%s%s is not registered (0x%08X)%s\n", prefix.c_str(), Utf16ToUtf8(progId).c_str(),
                    static_cast<unsigned>(hr), tail.c_str());
        return false;
    }
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, out->control.PutVoid());
    if (FAILED(hr)) {
        std::printf("%sthe control cannot be created: 0x%08X\n", prefix.c_str(), static_cast<unsigned>(hr));
        return false;
    }
    // The event interface comes from the class information.
    ComPtr<IProvideClassInfo2> classInfo;
    ComPtr<IConnectionPointContainer> container;
    GUID events{};
    if (FAILED(out->control->QueryInterface(IID_IProvideClassInfo2, classInfo.PutVoid())) ||
        FAILED(classInfo->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &events)) ||
        FAILED(out->control->QueryInterface(IID_IConnectionPointContainer, container.PutVoid())) ||
        FAILED(container->FindConnectionPoint(events, out->point.Put())) ||
        FAILED(out->point->Advise(sink, &out->cookie))) {
        std::printf("%sthe event sink cannot be advised\n", prefix.c_str());
        return false;
    }
    return true;
}

DispatchDriver::DispatchDriver(std::string label, IDispatch* control) : label_(std::move(label)), control_(control) {}

std::int32_t DispatchDriver::Call(const std::string& step, const char16_t* name, std::vector<VARIANT> args) {
    VARIANT result;
    VariantInit(&result);
    const HRESULT hr = Invoke(name, DISPATCH_METHOD, std::move(args), &result);
    std::int32_t rc = -1;
    VARIANT v;
    VariantInit(&v);
    if (SUCCEEDED(hr) && SUCCEEDED(VariantChangeType(&v, &result, 0, VT_I4))) rc = v.lVal;
    VariantClear(&result);
    Report(step, hr, rc);
    PumpMessages(0);
    return SUCCEEDED(hr) ? rc : -1;
}

std::int32_t DispatchDriver::Put(const std::string& step, const char16_t* name, VARIANT value) {
    const HRESULT hr = Invoke(name, DISPATCH_PROPERTYPUT, {value}, nullptr);
    VARIANT rc;
    VariantInit(&rc);
    Invoke(u"ResultCode", DISPATCH_PROPERTYGET, {}, &rc);
    Report(step, hr, rc.lVal);
    PumpMessages(0);
    return SUCCEEDED(hr) ? rc.lVal : -1;
}

HRESULT DispatchDriver::Invoke(const char16_t* name, WORD kind, std::vector<VARIANT> args, VARIANT* result) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = 0;
    HRESULT hr = control_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (SUCCEEDED(hr)) {
        // DISPPARAMS hold the last argument first.
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());
        DISPID put = DISPID_PROPERTYPUT;
        const bool isPut = kind == DISPATCH_PROPERTYPUT;
        DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), isPut ? &put : nullptr,
                          static_cast<UINT>(reversed.size()), isPut ? 1u : 0u};
        hr = control_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, kind, &params, result, nullptr, nullptr);
    }
    for (VARIANT& v : args) VariantClear(&v);
    return hr;
}

void DispatchDriver::Report(const std::string& step, HRESULT hr, std::int32_t rc) {
    const std::string line = label_.empty() ? step : label_ + " " + step;
    if (FAILED(hr)) {
        std::printf("%s: call failed: 0x%08X\n", line.c_str(), static_cast<unsigned>(hr));
        ok_ = false;
        return;
    }
    std::printf("%s = %d\n", line.c_str(), rc);
    if (rc == 0) return;
    ok_ = false;
    // Why, as the application reads it: the control's ErrorString (a control
    // without that property leaves the line as it is).
    VARIANT text;
    VariantInit(&text);
    if (SUCCEEDED(Invoke(u"ErrorString", DISPATCH_PROPERTYGET, {}, &text)) && text.vt == VT_BSTR) {
        std::printf("%s ErrorString: %s\n", line.c_str(), Utf16ToUtf8(BstrView(text.bstrVal)).c_str());
    }
    VariantClear(&text);
}

}  // namespace oposhost
