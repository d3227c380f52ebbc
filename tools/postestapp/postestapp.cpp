// postestapp: the road every POS application walks, as a test host. It
// creates the POS-printer control ("OPOS.POSPrinter") and the cash-drawer
// control ("OPOS.CashDrawer") by ProgID, advises an event sink on each, and
// through IDispatch prints a short receipt with an EAN-13 barcode and opens
// the cash drawer, waiting (pumping its message queue, so events arrive on
// this thread) until the drawer reports open and, once closed, closed again.
// It prints a transcript: one line per step with its result, one per event.
//
//   postestapp [--printer NAME] [--drawer NAME] [--no-printer] [--no-drawer]
//              [--wait-file PATH] [--wait-ms MS]
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/message_queue.h"
#include "platform/com/object.h"
#include "platform/com/sync.h"
#include "platform/com/typeinfo.h"

using namespace kov::com;

namespace {

constexpr std::int32_t kStationReceipt = 2;  // PTR_S_RECEIPT
constexpr std::int32_t kEan13 = 104;         // PTR_BCS_EAN13
constexpr std::int32_t kCenter = -2;         // PTR_BC_CENTER
constexpr std::int32_t kTextBelow = -13;     // PTR_BC_TEXT_BELOW
constexpr std::int32_t kErrorClear = 12;     // OPOS_ER_CLEAR
constexpr char kBarcode[] = "4006381333931";
// A short receipt: centred bold heading, items, total.
constexpr char kReceipt[] =
    "\x1b|cA\x1b|bCKorvane Market\x1b|N\n"
    "Coffee                 2.50\n"
    "Croissant              1.80\n"
    "\x1b|bCTOTAL                  4.30\x1b|N\n";

ComModule g_module;
DWORD g_mainThread = 0;

const char* Where() { return GetCurrentThreadId() == g_mainThread ? "the creating thread" : "another thread"; }

// One sink for both controls. It answers no names, so each control invokes
// it with the standard DISPIDs of the OPOS events.
class EventSink final : public ComObjectBase, public IDispatch {
public:
    EventSink(ComModule& module, const char* device) : ComObjectBase(module), device_(device) {}
    KOV_COM_IUNKNOWN_IMPL({&IID_IDispatch, static_cast<IDispatch*>(this)})
    HRESULT GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
        // DISPPARAMS hold the last argument first.
        auto arg = [&](UINT i) -> const VARIANT& { return params->rgvarg[params->cArgs - 1 - i]; };
        switch (id) {
            case 2:
                if (params->cArgs == 3) {
                    std::printf("%s event DirectIOEvent EventNumber=%d Data=%d on %s\n", device_, arg(0).lVal,
                                *arg(1).plVal, Where());
                }
                break;
            case 3:
                if (params->cArgs == 4) {
                    std::printf("%s event ErrorEvent ResultCode=%d ResultCodeExtended=%d on %s; answered clear\n",
                                device_, arg(0).lVal, arg(1).lVal, Where());
                    *arg(3).plVal = kErrorClear;
                }
                break;
            case 4:
                if (params->cArgs == 1) std::printf("%s event OutputCompleteEvent OutputID=%d on %s\n", device_, arg(0).lVal, Where());
                break;
            case 5:
                if (params->cArgs == 1) {
                    std::printf("%s event StatusUpdateEvent Data=%d on %s\n", device_, arg(0).lVal, Where());
                    statusUpdates.push_back(arg(0).lVal);
                }
                break;
            default: break;
        }
        return S_OK;
    }
    std::vector<std::int32_t> statusUpdates;

private:
    const char* device_;
};

struct Options {
    std::string printer = "Printer1";
    std::string drawer = "KorvaneCashDrawer1";
    bool usePrinter = true;
    bool useDrawer = true;
    std::string waitFile;
    std::int64_t waitMs = 60000;
};

// One control, driven by name through IDispatch.
class Device {
public:
    Device(const char* label, IDispatch* control) : label_(label), control_(control) {}

    std::int32_t Call(const std::string& step, const char16_t* name, std::vector<VARIANT> args) {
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
    std::int32_t Put(const std::string& step, const char16_t* name, VARIANT value) {
        const HRESULT hr = Invoke(name, DISPATCH_PROPERTYPUT, {value}, nullptr);
        VARIANT rc;
        VariantInit(&rc);
        Invoke(u"ResultCode", DISPATCH_PROPERTYGET, {}, &rc);
        Report(step, hr, rc.lVal);
        PumpMessages(0);
        return SUCCEEDED(hr) ? rc.lVal : -1;
    }
    bool AllZero() const { return ok_; }
    void Fail() { ok_ = false; }
    const char* Label() const { return label_; }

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
    void Report(const std::string& step, HRESULT hr, std::int32_t rc) {
        if (FAILED(hr)) {
            std::printf("%s %s: call failed: 0x%08X\n", label_, step.c_str(), static_cast<unsigned>(hr));
            ok_ = false;
            return;
        }
        std::printf("%s %s = %d\n", label_, step.c_str(), rc);
        if (rc != 0) ok_ = false;
    }

    const char* label_;
    IDispatch* control_;
    bool ok_ = true;
};

VARIANT Text(const std::string& s) { return VariantBstr(SysAllocStringUtf8(s)); }

// A control by ProgID with a sink advised on its event interface.
struct Attached {
    ComPtr<IDispatch> control;
    ComPtr<EventSink> sink;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
};

bool Attach(const char16_t* progId, const char* label, Attached* out) {
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(progId, &clsid);
    if (FAILED(hr)) {
        std::printf("%s: %s is not registered (0x%08X)\n", label, Utf16ToUtf8(progId).c_str(),
                    static_cast<unsigned>(hr));
        return false;
    }
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, out->control.PutVoid());
    if (FAILED(hr)) {
        std::printf("%s: the control cannot be created: 0x%08X\n", label, static_cast<unsigned>(hr));
        return false;
    }
    // The event interface comes from the class information.
    ComPtr<IProvideClassInfo2> classInfo;
    ComPtr<IConnectionPointContainer> container;
    GUID events{};
    out->sink = ComPtr<EventSink>(new EventSink(g_module, label));
    if (FAILED(out->control->QueryInterface(IID_IProvideClassInfo2, classInfo.PutVoid())) ||
        FAILED(classInfo->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &events)) ||
        FAILED(out->control->QueryInterface(IID_IConnectionPointContainer, container.PutVoid())) ||
        FAILED(container->FindConnectionPoint(events, out->point.Put())) ||
        FAILED(out->point->Advise(static_cast<IDispatch*>(out->sink.Get()), &out->cookie))) {
        std::printf("%s: the event sink cannot be advised\n", label);
        return false;
    }
    return true;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Waits, pumping, until the sink has seen the status value (or time runs out).
bool AwaitStatus(Device& device, EventSink& sink, std::int32_t value, std::int64_t ms) {
    const std::size_t from = sink.statusUpdates.size();
    const bool seen = PumpUntil(
        [&] {
            for (std::size_t i = from; i < sink.statusUpdates.size(); ++i) {
                if (sink.statusUpdates[i] == value) return true;
            }
            return false;
        },
        ms);
    std::printf("%s waiting for StatusUpdateEvent %d: %s\n", device.Label(), value, seen ? "seen" : "not seen");
    if (!seen) device.Fail();
    return seen;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: postestapp [--printer NAME] [--drawer NAME] [--no-printer] [--no-drawer]\n"
                 "                  [--wait-file PATH] [--wait-ms MS]\n");
    return 2;
}

bool ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--no-printer") {
            o->usePrinter = false;
        } else if (a == "--no-drawer") {
            o->useDrawer = false;
        } else if (a == "--printer" && hasValue) {
            o->printer = argv[++i];
        } else if (a == "--drawer" && hasValue) {
            o->drawer = argv[++i];
        } else if (a == "--wait-file" && hasValue) {
            o->waitFile = argv[++i];
        } else if (a == "--wait-ms" && hasValue) {
            char* end = nullptr;
            o->waitMs = std::strtoll(argv[++i], &end, 10);
            if (end == nullptr || *end != '\0' || o->waitMs <= 0) return false;
        } else {
            return false;
        }
    }
    return o->usePrinter || o->useDrawer;
}

int Run(const Options& o) {
    Attached printer;
    Attached drawer;
    if (o.usePrinter && !Attach(u"OPOS.POSPrinter", "printer", &printer)) return 1;
    if (o.useDrawer && !Attach(u"OPOS.CashDrawer", "drawer", &drawer)) return 1;
    Device printerDevice("printer", printer.control.Get());
    Device drawerDevice("drawer", drawer.control.Get());

    bool printerOpen = false;
    bool drawerOpen = false;
    if (o.usePrinter) printerOpen = printerDevice.Call("Open(\"" + o.printer + "\")", u"Open", {Text(o.printer)}) == 0;
    if (o.useDrawer) drawerOpen = drawerDevice.Call("Open(\"" + o.drawer + "\")", u"Open", {Text(o.drawer)}) == 0;

    bool waited = true;
    if (!o.waitFile.empty()) {
        // Held open until told to go on: another POS process may come and go meanwhile.
        std::printf("waiting for %s\n", o.waitFile.c_str());
        const bool go = PumpUntil([&] { return FileExists(o.waitFile); }, o.waitMs);
        std::printf("%s\n", go ? "going on" : "gave up waiting");
        waited = go;
    }

    if (printerOpen) {
        printerDevice.Call("ClaimDevice(1000)", u"ClaimDevice", {VariantI4(1000)});
        printerDevice.Put("DeviceEnabled = TRUE", u"DeviceEnabled", VariantBool(true));
        printerDevice.Call("PrintNormal", u"PrintNormal", {VariantI4(kStationReceipt), Text(kReceipt)});
        printerDevice.Call("PrintBarCode", u"PrintBarCode",
                           {VariantI4(kStationReceipt), Text(kBarcode), VariantI4(kEan13), VariantI4(80),
                            VariantI4(2), VariantI4(kCenter), VariantI4(kTextBelow)});
        printerDevice.Call("ReleaseDevice", u"ReleaseDevice", {});
        printerDevice.Call("Close", u"Close", {});
    }
    if (drawerOpen) {
        drawerDevice.Call("ClaimDevice(1000)", u"ClaimDevice", {VariantI4(1000)});
        drawerDevice.Put("DeviceEnabled = TRUE", u"DeviceEnabled", VariantBool(true));
        if (drawerDevice.Call("OpenDrawer", u"OpenDrawer", {}) == 0 &&
            AwaitStatus(drawerDevice, *drawer.sink.Get(), 1, o.waitMs)) {
            std::printf("drawer is open: close it to go on\n");
            AwaitStatus(drawerDevice, *drawer.sink.Get(), 0, o.waitMs);
        }
        drawerDevice.Call("ReleaseDevice", u"ReleaseDevice", {});
        drawerDevice.Call("Close", u"Close", {});
    }
    if (printer.point) printer.point->Unadvise(printer.cookie);
    if (drawer.point) drawer.point->Unadvise(drawer.cookie);
    const bool ok = waited && (!o.usePrinter || (printerOpen && printerDevice.AllZero())) &&
                    (!o.useDrawer || (drawerOpen && drawerDevice.AllZero()));
    std::printf("postestapp %s\n", ok ? "succeeded" : "failed");
    return ok ? 0 : 1;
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
