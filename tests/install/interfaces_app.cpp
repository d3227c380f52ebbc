// interfaces_app: a POS application that calls both controls through their
// installed dual interfaces, by slot: it creates "OPOS.POSPrinter" and
// "OPOS.CashDrawer" by their ProgIDs, asks each for its current interface
// (printerctl::IOPOSPOSPrinter, drawerctl::IOPOSCashDrawer) and calls the
// methods and properties the installed headers declare, in their argument
// order, without a name lookup. One line per step ("printer ClaimDevice =
// 0"), the control's ErrorString after a step that did not answer 0,
// "interfaces_app succeeded" and exit code 0 when every step answered 0.
//
//   interfaces_app [PRINTER [DRAWER]]     (default "Printer1", "CashDrawer1")
#include <cstdint>
#include <cstdio>
#include <string>

#include "drawerctl/ctl/cash_drawer_interfaces.h"
#include "oposkit/opos_constants.h"
#include "platform/com/activation.h"
#include "platform/com/message_queue.h"
#include "platform/com/object.h"
#include "printerctl/ctl/pos_printer_interfaces.h"

using namespace kov::com;

namespace {

bool g_ok = true;

// Prints "<step> = <rc>" (or the failed HRESULT) and, after a result that is
// not 0, the control's ErrorString; pumps the thread's queue once.
template <typename Control>
void Report(Control* control, const std::string& step, HRESULT hr, std::int32_t rc) {
    if (FAILED(hr)) {
        std::printf("%s: call failed: 0x%08X\n", step.c_str(), static_cast<unsigned>(hr));
        g_ok = false;
    } else {
        std::printf("%s = %d\n", step.c_str(), rc);
        if (rc != opos::OPOS_SUCCESS) {
            g_ok = false;
            BSTR text = nullptr;
            if (SUCCEEDED(control->get_ErrorString(&text))) {
                std::printf("%s ErrorString: %s\n", step.c_str(), Utf16ToUtf8(BstrView(text)).c_str());
            }
            SysFreeString(text);
        }
    }
    PumpMessages(0);
}

// A property put answers through ResultCode.
template <typename Control>
void ReportPut(Control* control, const std::string& step, HRESULT hr) {
    std::int32_t rc = -1;
    if (SUCCEEDED(hr)) control->get_ResultCode(&rc);
    Report(control, step, hr, rc);
}

template <typename Interface>
bool Create(const char16_t* progId, const IID& iid, ComPtr<Interface>& out) {
    CLSID clsid{};
    ComPtr<IDispatch> control;
    if (FAILED(CLSIDFromProgID(progId, &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, control.PutVoid()))) {
        std::printf("%s cannot be created: run kov-setup\n", Utf16ToUtf8(progId).c_str());
        return false;
    }
    if (FAILED(control->QueryInterface(iid, out.PutVoid()))) {
        std::printf("%s does not offer the installed interface\n", Utf16ToUtf8(progId).c_str());
        return false;
    }
    return true;
}

void Print(IDispatch* control, const std::string& device) {
    ComPtr<printerctl::IOPOSPOSPrinter> printer;
    control->QueryInterface(printerctl::IID_IOPOSPOSPrinter, printer.PutVoid());
    std::int32_t rc = 0;
    BSTR name = SysAllocStringUtf8(device);
    Report(printer.Get(), "printer Open(\"" + device + "\")", printer->Open(name, &rc), rc);
    SysFreeString(name);
    if (rc != opos::OPOS_SUCCESS) return;
    printer->ClaimDevice(1000, &rc);  // rc: the OPOS result, 0 when claimed
    Report(printer.Get(), "printer ClaimDevice", S_OK, rc);
    ReportPut(printer.Get(), "printer DeviceEnabled = TRUE", printer->put_DeviceEnabled(VARIANT_TRUE));
    ReportPut(printer.Get(), "printer RecLineChars = 44", printer->put_RecLineChars(44));
    std::int32_t chars = 0;
    Report(printer.Get(), "printer get RecLineChars", printer->get_RecLineChars(&chars), opos::OPOS_SUCCESS);
    std::printf("printer RecLineChars %d\n", chars);
    BSTR data = SysAllocStringUtf8("\x1b|cAKOV SHOP\nTotal             4.20\n\x1b|20lF");
    Report(printer.Get(), "printer PrintNormal", printer->PrintNormal(opos::PTR_S_RECEIPT, data, &rc), rc);
    SysFreeString(data);
    ReportPut(printer.Get(), "printer DeviceEnabled = FALSE", printer->put_DeviceEnabled(VARIANT_FALSE));
    Report(printer.Get(), "printer ReleaseDevice", printer->ReleaseDevice(&rc), rc);
    Report(printer.Get(), "printer Close", printer->Close(&rc), rc);
}

void OpenDrawer(drawerctl::IOPOSCashDrawer* drawer, const std::string& device) {
    std::int32_t rc = 0;
    BSTR name = SysAllocStringUtf8(device);
    Report(drawer, "drawer Open(\"" + device + "\")", drawer->Open(name, &rc), rc);
    SysFreeString(name);
    if (rc != opos::OPOS_SUCCESS) return;
    Report(drawer, "drawer ClaimDevice", drawer->ClaimDevice(1000, &rc), rc);
    ReportPut(drawer, "drawer DeviceEnabled = TRUE", drawer->put_DeviceEnabled(VARIANT_TRUE));
    Report(drawer, "drawer OpenDrawer", drawer->OpenDrawer(&rc), rc);
    VARIANT_BOOL opened = VARIANT_FALSE;
    Report(drawer, "drawer get DrawerOpened", drawer->get_DrawerOpened(&opened), opos::OPOS_SUCCESS);
    std::printf("drawer DrawerOpened %s\n", opened != VARIANT_FALSE ? "TRUE" : "FALSE");
    ReportPut(drawer, "drawer DeviceEnabled = FALSE", drawer->put_DeviceEnabled(VARIANT_FALSE));
    Report(drawer, "drawer ReleaseDevice", drawer->ReleaseDevice(&rc), rc);
    Report(drawer, "drawer Close", drawer->Close(&rc), rc);
}

int Run(const std::string& printerDevice, const std::string& drawerDevice) {
    ComPtr<IDispatch> printer;
    ComPtr<drawerctl::IOPOSCashDrawer> drawer;
    if (!Create(u"OPOS.POSPrinter", IID_IDispatch, printer) ||
        !Create(u"OPOS.CashDrawer", drawerctl::IID_IOPOSCashDrawer, drawer)) {
        return 1;
    }
    Print(printer.Get(), printerDevice);
    OpenDrawer(drawer.Get(), drawerDevice);
    return g_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3) {
        std::fprintf(stderr, "usage: interfaces_app [PRINTER [DRAWER]]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    CoInitialize(nullptr);
    const int rc = Run(argc > 1 ? argv[1] : "Printer1", argc > 2 ? argv[2] : "CashDrawer1");
    CoUninitialize();
    std::printf("interfaces_app %s\n", rc == 0 ? "succeeded" : "failed");
    return rc;
}
