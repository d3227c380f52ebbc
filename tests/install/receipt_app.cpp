// receipt_app: a POS application as a shop writes one against an
// installation, with nothing but the installed headers and the pkg-config
// file (see the README, "A POS application of your own"). It creates the
// POS-printer control by its ProgID, advises its event sink, opens a printer,
// prints a short receipt with the README's print-data sequences, a Code 128
// and a QR Code symbol on the receipt station and closes again, pumping its
// thread's message queue after every step so that
// the control's events reach it. One line per step ("PrintBarCode = 0"),
// after a step that did not answer 0 the control's ErrorString
// ("ClaimDevice ErrorString: ..."), "receipt_app succeeded" and exit code 0
// when every step answered 0.
//
//   receipt_app [DEVICE [BARCODE]]     (default "Printer1", "KOV-0123456789")
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "oposkit/opos_constants.h"
#include "oposkit/opos_events.h"
#include "platform/com/activation.h"
#include "platform/com/dispatch.h"
#include "platform/com/message_queue.h"
#include "platform/com/object.h"
#include "platform/com/typeinfo.h"

using namespace kov::com;

namespace {

ComModule g_module;

// The printer's events as the installed header declares them.
using opos::IOPOSPOSPrinterEvents;

class EventSink final : public ComObjectBase, public DispatchImpl<IOPOSPOSPrinterEvents, EventSink> {
public:
    explicit EventSink(ComModule& module) : ComObjectBase(module) {}
    KOV_COM_IUNKNOWN_IMPL({&opos::DIID__IOPOSPOSPrinterEvents, static_cast<IOPOSPOSPrinterEvents*>(this)},
                          {&IID_IDispatch, static_cast<IOPOSPOSPrinterEvents*>(this)})
    static const DispatchTable& DispatchTableGet() {
        static constexpr DispMember kMembers[] = {
            DispMethod<&EventSink::DirectIOEvent, false>(u"DirectIOEvent", opos::DISPID_DIRECTIOEVENT),
            DispMethod<&EventSink::ErrorEvent, false>(u"ErrorEvent", opos::DISPID_ERROREVENT),
            DispMethod<&EventSink::OutputCompleteEvent, false>(u"OutputCompleteEvent",
                                                               opos::DISPID_OUTPUTCOMPLETEEVENT),
            DispMethod<&EventSink::StatusUpdateEvent, false>(u"StatusUpdateEvent", opos::DISPID_STATUSUPDATEEVENT),
        };
        static constexpr DispatchTable kTable{kMembers};
        return kTable;
    }
    HRESULT DirectIOEvent(std::int32_t eventNumber, std::int32_t* data, BSTR*) override {
        std::printf("event DirectIOEvent EventNumber=%d Data=%d\n", eventNumber, *data);
        return S_OK;
    }
    HRESULT ErrorEvent(std::int32_t rc, std::int32_t extended, std::int32_t locus, std::int32_t* response) override {
        const char* why = rc != opos::OPOS_E_EXTENDED                ? ""
                          : extended == opos::OPOS_EPTR_COVER_OPEN ? " (cover open)"
                          : extended == opos::OPOS_EPTR_REC_EMPTY  ? " (receipt empty)"
                          : extended == opos::KOV_EPTR_NO_LABEL    ? " (no label)"
                                                                   : "";
        std::printf("event ErrorEvent ResultCode=%d ResultCodeExtended=%d%s ErrorLocus=%d\n", rc, extended, why,
                    locus);
        *response = opos::OPOS_ER_CLEAR;
        return S_OK;
    }
    HRESULT OutputCompleteEvent(std::int32_t outputId) override {
        std::printf("event OutputCompleteEvent OutputID=%d\n", outputId);
        return S_OK;
    }
    HRESULT StatusUpdateEvent(std::int32_t data) override {
        std::printf("event StatusUpdateEvent Data=%d%s\n", data, data == opos::PTR_SUE_IDLE ? " (idle)" : "");
        return S_OK;
    }
};

VARIANT Text(const std::string& text) { return VariantBstr(SysAllocStringUtf8(text)); }

// Calls a method or puts a property by name; prints "<step> = <result>" and
// pumps once. The result, -1 when the call itself failed.
class Printer {
public:
    explicit Printer(IDispatch* control) : control_(control) {}

    std::int32_t Call(const char* step, const char16_t* name, std::vector<VARIANT> args) {
        VARIANT result;
        VariantInit(&result);
        const HRESULT hr = Invoke(name, DISPATCH_METHOD, std::move(args), &result);
        VARIANT rc;
        VariantInit(&rc);
        const bool number = SUCCEEDED(hr) && SUCCEEDED(VariantChangeType(&rc, &result, 0, VT_I4));
        VariantClear(&result);
        return Report(step, hr, number ? rc.lVal : -1);
    }

    std::int32_t Put(const char* step, const char16_t* name, VARIANT value) {
        const HRESULT hr = Invoke(name, DISPATCH_PROPERTYPUT, {value}, nullptr);
        VARIANT rc;
        VariantInit(&rc);
        if (SUCCEEDED(hr)) Invoke(u"ResultCode", DISPATCH_PROPERTYGET, {}, &rc);
        return Report(step, hr, rc.vt == VT_I4 ? rc.lVal : -1);
    }

    bool AllSucceeded() const { return ok_; }

private:
    HRESULT Invoke(const char16_t* name, WORD kind, std::vector<VARIANT> args, VARIANT* result) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID id = 0;
        HRESULT hr = control_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        if (SUCCEEDED(hr)) {
            std::vector<VARIANT> reversed(args.rbegin(), args.rend());  // DISPPARAMS hold the last one first
            DISPID put = DISPID_PROPERTYPUT;
            const bool isPut = kind == DISPATCH_PROPERTYPUT;
            DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), isPut ? &put : nullptr,
                              static_cast<UINT>(reversed.size()), isPut ? 1u : 0u};
            hr = control_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, kind, &params, result, nullptr, nullptr);
        }
        for (VARIANT& v : args) VariantClear(&v);
        return hr;
    }

    std::int32_t Report(const char* step, HRESULT hr, std::int32_t rc) {
        if (FAILED(hr)) {
            std::printf("%s: call failed: 0x%08X\n", step, static_cast<unsigned>(hr));
            ok_ = false;
        } else {
            std::printf("%s = %d\n", step, rc);
            if (rc != opos::OPOS_SUCCESS) {
                ok_ = false;
                PrintErrorString(step);
            }
        }
        PumpMessages(0);
        return rc;
    }

    // Why a step failed, in the control's own words.
    void PrintErrorString(const char* step) {
        VARIANT text;
        VariantInit(&text);
        if (SUCCEEDED(Invoke(u"ErrorString", DISPATCH_PROPERTYGET, {}, &text)) && text.vt == VT_BSTR) {
            std::printf("%s ErrorString: %s\n", step, Utf16ToUtf8(BstrView(text.bstrVal)).c_str());
        }
        VariantClear(&text);
    }

    IDispatch* control_;
    bool ok_ = true;
};

// A centred, bold, double-size header, then normal lines; ESC|N ends
// the header's attributes, ESC|uC underlines the total.
const std::string kReceipt =
    "\x1b|cA\x1b|bC\x1b|4CKOV SHOP\n"
    "\x1b|NBread             2.10\n"
    "Milk              2.10\n"
    "\x1b|uCTotal             4.20\n"
    "\x1b|N\x1b|40lF";

// ESC|*#R with the request s#h#w#a#t#d<data>e; # counts from "s" to "e".
std::string QrCodeSequence(const std::string& data) {
    std::string request = "s204h200w5a-2t-11d";
    request += data;
    request += "e";
    std::string sequence = "\x1b|*";
    sequence += std::to_string(request.size());
    sequence += "R";
    sequence += request;
    return sequence;
}

int Run(const std::string& device, const std::string& barcode) {
    CLSID clsid{};
    if (FAILED(CLSIDFromProgID(u"OPOS.POSPrinter", &clsid))) {
        std::printf("OPOS.POSPrinter is not registered: run kov-setup\n");
        return 1;
    }
    ComPtr<IDispatch> control;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, control.PutVoid()))) {
        std::printf("the control cannot be created\n");
        return 1;
    }
    // The event interface is the default source of the control's class
    // information: the one the installed header declares.
    ComPtr<EventSink> sink(new EventSink(g_module));
    ComPtr<IProvideClassInfo2> classInfo;
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    GUID events{};
    DWORD cookie = 0;
    if (FAILED(control->QueryInterface(IID_IProvideClassInfo2, classInfo.PutVoid())) ||
        FAILED(classInfo->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &events))) {
        std::printf("the control names no event interface\n");
        return 1;
    }
    if (!(events == opos::DIID__IOPOSPOSPrinterEvents)) {
        std::printf("the control's events are not opos::IOPOSPOSPrinterEvents\n");
        return 1;
    }
    if (FAILED(control->QueryInterface(IID_IConnectionPointContainer, container.PutVoid())) ||
        FAILED(container->FindConnectionPoint(opos::DIID__IOPOSPOSPrinterEvents, point.Put())) ||
        FAILED(point->Advise(static_cast<IOPOSPOSPrinterEvents*>(sink.Get()), &cookie))) {
        std::printf("the event sink cannot be advised\n");
        return 1;
    }

    Printer printer(control.Get());
    const std::string open = "Open(\"" + device + "\")";
    if (printer.Call(open.c_str(), u"Open", {Text(device)}) == opos::OPOS_SUCCESS) {
        printer.Call("ClaimDevice", u"ClaimDevice", {VariantI4(1000)});
        printer.Put("DeviceEnabled = TRUE", u"DeviceEnabled", VariantBool(true));
        printer.Call("PrintNormal", u"PrintNormal", {VariantI4(opos::PTR_S_RECEIPT), Text(kReceipt)});
        printer.Call("PrintBarCode", u"PrintBarCode",
                     {VariantI4(opos::PTR_S_RECEIPT), Text(barcode), VariantI4(opos::PTR_BCS_Code128), VariantI4(80),
                      VariantI4(2), VariantI4(opos::PTR_BC_CENTER), VariantI4(opos::PTR_BC_TEXT_BELOW)});
        printer.Call("PrintNormal QR Code", u"PrintNormal",
                     {VariantI4(opos::PTR_S_RECEIPT), Text(QrCodeSequence("RECEIPT 0042") + "\n")});
        printer.Put("DeviceEnabled = FALSE", u"DeviceEnabled", VariantBool(false));
        printer.Call("ReleaseDevice", u"ReleaseDevice", {});
        printer.Call("Close", u"Close", {});
    }
    point->Unadvise(cookie);
    return printer.AllSucceeded() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3) {
        std::fprintf(stderr, "usage: receipt_app [DEVICE [BARCODE]]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    CoInitialize(nullptr);
    const int rc = Run(argc > 1 ? argv[1] : "Printer1", argc > 2 ? argv[2] : "KOV-0123456789");
    CoUninitialize();
    std::printf("receipt_app %s\n", rc == 0 ? "succeeded" : "failed");
    return rc;
}
