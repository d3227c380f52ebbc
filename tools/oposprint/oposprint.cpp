// oposprint: a small OPOS host. Creates the POS-printer control by its
// ProgID, advises an event sink, and runs Open, ClaimDevice, DeviceEnabled,
// PrintNormal, PrintBarCode, ReleaseDevice and Close through IDispatch,
// pumping its message queue so that events arrive on this thread. Prints each
// result and each event; exits 0 when every step answered 0.
//
//   oposprint [--device NAME] [--async] [--text TEXT] [--barcode DATA] [--wait-ms MS]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/dispatch.h"
#include "platform/com/message_queue.h"
#include "platform/com/object.h"
#include "platform/com/typeinfo.h"

using namespace kov::com;

namespace {

constexpr std::int32_t kStationReceipt = 2;   // PTR_S_RECEIPT
constexpr std::int32_t kCode128 = 110;        // PTR_BCS_Code128
constexpr std::int32_t kCenter = -2;          // PTR_BC_CENTER
constexpr std::int32_t kTextBelow = -13;      // PTR_BC_TEXT_BELOW

ComModule g_module;
DWORD g_mainThread = 0;
int g_outputsCompleted = 0;

const char* Where() { return GetCurrentThreadId() == g_mainThread ? "the creating thread" : "another thread"; }

// The printer's events as this host takes them.
struct IPrinterEvents : IDispatch {
    virtual HRESULT DirectIOEvent(std::int32_t number, std::int32_t* data, BSTR* text) = 0;
    virtual HRESULT ErrorEvent(std::int32_t rc, std::int32_t extended, std::int32_t locus, std::int32_t* response) = 0;
    virtual HRESULT OutputCompleteEvent(std::int32_t outputId) = 0;
    virtual HRESULT StatusUpdateEvent(std::int32_t data) = 0;
};

class EventSink final : public ComObjectBase, public DispatchImpl<IPrinterEvents, EventSink> {
public:
    explicit EventSink(ComModule& module) : ComObjectBase(module) {}
    KOV_COM_IUNKNOWN_IMPL({&IID_IDispatch, static_cast<IPrinterEvents*>(this)})
    static const DispatchTable& DispatchTableGet() {
        static constexpr DispMember kMembers[] = {
            DispMethod<&EventSink::DirectIOEvent, false>(u"DirectIOEvent", 2),
            DispMethod<&EventSink::ErrorEvent, false>(u"ErrorEvent", 3),
            DispMethod<&EventSink::OutputCompleteEvent, false>(u"OutputCompleteEvent", 4),
            DispMethod<&EventSink::StatusUpdateEvent, false>(u"StatusUpdateEvent", 5),
        };
        static constexpr DispatchTable kTable{kMembers};
        return kTable;
    }
    HRESULT DirectIOEvent(std::int32_t number, std::int32_t* data, BSTR*) override {
        std::printf("event DirectIOEvent EventNumber=%d Data=%d on %s\n", number, *data, Where());
        return S_OK;
    }
    HRESULT ErrorEvent(std::int32_t rc, std::int32_t extended, std::int32_t locus, std::int32_t* response) override {
        std::printf("event ErrorEvent ResultCode=%d ResultCodeExtended=%d ErrorLocus=%d on %s; answered clear\n", rc,
                    extended, locus, Where());
        *response = 12;  // OPOS_ER_CLEAR: give the output up
        return S_OK;
    }
    HRESULT OutputCompleteEvent(std::int32_t outputId) override {
        std::printf("event OutputCompleteEvent OutputID=%d on %s\n", outputId, Where());
        ++g_outputsCompleted;
        return S_OK;
    }
    HRESULT StatusUpdateEvent(std::int32_t data) override {
        std::printf("event StatusUpdateEvent Data=%d on %s\n", data, Where());
        return S_OK;
    }
};

struct Options {
    std::string device = "Printer1";
    bool async = false;
    std::string text = "Hello from oposprint\n";
    std::string barcode = "4006381333931";
    std::int64_t waitMs = 30000;
};

class Host {
public:
    explicit Host(IDispatch* control) : control_(control) {}

    // Calls a method by name; arguments in their order; answers its result.
    std::int32_t Call(const char* label, const char16_t* name, std::vector<VARIANT> args) {
        VARIANT result;
        VariantInit(&result);
        const HRESULT hr = Invoke(name, DISPATCH_METHOD, std::move(args), &result);
        std::int32_t rc = -1;
        if (SUCCEEDED(hr)) {
            VARIANT v;
            VariantInit(&v);
            if (SUCCEEDED(VariantChangeType(&v, &result, 0, VT_I4))) rc = v.lVal;
        }
        VariantClear(&result);
        Report(label, hr, rc);
        PumpMessages(0);
        return rc;
    }
    std::int32_t Put(const char* label, const char16_t* name, VARIANT value) {
        const HRESULT hr = Invoke(name, DISPATCH_PROPERTYPUT, {value}, nullptr);
        VARIANT rc;
        VariantInit(&rc);
        Invoke(u"ResultCode", DISPATCH_PROPERTYGET, {}, &rc);
        Report(label, hr, rc.lVal);
        PumpMessages(0);
        return SUCCEEDED(hr) ? rc.lVal : -1;
    }
    bool AllZero() const { return ok_; }

private:
    HRESULT Invoke(const char16_t* name, WORD kind, std::vector<VARIANT> args, VARIANT* result) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID id = 0;
        HRESULT hr = control_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        if (SUCCEEDED(hr)) {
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
    void Report(const char* label, HRESULT hr, std::int32_t rc) {
        if (FAILED(hr)) {
            std::printf("%s: call failed: 0x%08X\n", label, static_cast<unsigned>(hr));
            ok_ = false;
            return;
        }
        std::printf("%s = %d\n", label, rc);
        if (rc != 0) ok_ = false;
    }

    IDispatch* control_;
    bool ok_ = true;
};

VARIANT Text(const std::string& s) { return VariantBstr(SysAllocStringUtf8(s)); }

int Usage() {
    std::fprintf(stderr,
                 "usage: oposprint [--device NAME] [--async] [--text TEXT] [--barcode DATA] [--wait-ms MS]\n");
    return 2;
}

bool ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--async") {
            o->async = true;
        } else if (a == "--device" && hasValue) {
            o->device = argv[++i];
        } else if (a == "--text" && hasValue) {
            o->text = argv[++i];
        } else if (a == "--barcode" && hasValue) {
            o->barcode = argv[++i];
        } else if (a == "--wait-ms" && hasValue) {
            o->waitMs = std::strtoll(argv[++i], nullptr, 10);
        } else {
            return false;
        }
    }
    return true;
}

int Run(const Options& o) {
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(u"OPOS.POSPrinter", &clsid);
    if (FAILED(hr)) {
        std::printf("OPOS.POSPrinter is not registered (0x%08X): run regsvr on libprinterctl.so\n",
                    static_cast<unsigned>(hr));
        return 1;
    }
    ComPtr<IDispatch> control;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, control.PutVoid());
    if (FAILED(hr)) {
        std::printf("the control cannot be created: 0x%08X\n", static_cast<unsigned>(hr));
        return 1;
    }

    // The event interface comes from the class information.
    ComPtr<IProvideClassInfo2> classInfo;
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    GUID events{};
    DWORD cookie = 0;
    ComPtr<EventSink> sink(new EventSink(g_module));
    if (FAILED(control->QueryInterface(IID_IProvideClassInfo2, classInfo.PutVoid())) ||
        FAILED(classInfo->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &events)) ||
        FAILED(control->QueryInterface(IID_IConnectionPointContainer, container.PutVoid())) ||
        FAILED(container->FindConnectionPoint(events, point.Put())) ||
        FAILED(point->Advise(static_cast<IPrinterEvents*>(sink.Get()), &cookie))) {
        std::printf("the event sink cannot be advised\n");
        return 1;
    }

    Host host(control.Get());
    const std::string device = "Open(\"" + o.device + "\")";
    bool opened = host.Call(device.c_str(), u"Open", {Text(o.device)}) == 0;
    if (opened) {
        host.Call("ClaimDevice(1000)", u"ClaimDevice", {VariantI4(1000)});
        host.Put("DeviceEnabled = TRUE", u"DeviceEnabled", VariantBool(true));
        if (o.async) host.Put("AsyncMode = TRUE", u"AsyncMode", VariantBool(true));
        host.Call("PrintNormal", u"PrintNormal", {VariantI4(kStationReceipt), Text(o.text)});
        host.Call("PrintBarCode", u"PrintBarCode",
                  {VariantI4(kStationReceipt), Text(o.barcode), VariantI4(kCode128), VariantI4(80), VariantI4(2),
                   VariantI4(kCenter), VariantI4(kTextBelow)});
        bool completed = true;
        if (o.async) {
            completed = PumpUntil([] { return g_outputsCompleted >= 2; }, o.waitMs);
            std::printf("outputs completed: %d\n", g_outputsCompleted);
        }
        host.Put("DeviceEnabled = FALSE", u"DeviceEnabled", VariantBool(false));
        host.Call("ReleaseDevice", u"ReleaseDevice", {});
        host.Call("Close", u"Close", {});
        if (!completed) opened = false;
    }
    point->Unadvise(cookie);
    return opened && host.AllZero() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) return Usage();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    CoInitialize(nullptr);
    g_mainThread = GetCurrentThreadId();
    const int rc = Run(options);
    CoUninitialize();
    return rc;
}
