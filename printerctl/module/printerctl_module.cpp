// libprinterctl.so: the object map (the control and the service object),
// the four exports of an in-process server, and the names the registration
// of both classes and the type library writes (the scripts are
// printerctl_server's).
#include "platform/com/object.h"
#include "printerctl/client/uposprinter_zmq_client.h"
#include "printerctl/common/opos_server.h"
#include "printerctl/ctl/pos_printer_control.h"
#include "printerctl/so/pos_printer_so.h"

namespace printerctl {

using namespace kov::com;

namespace module_detail {

ComModule g_module;

kov::com::ITypeInfo* ServiceObjectTypeInfo(ComModule& module) {
    return StaticTypeInfo(module, PosPrinterTypeLibrary(), IID_IKPOSPrinterSO);
}

// When the library is loaded: the process's protocol client is made, and the
// service object learns where its type information is.
const bool g_loaded = (PrinterClient(), CKPOSPrinterSO::SetTypeInfoSource(&ServiceObjectTypeInfo), true);

// "%MODULE%" is the library holding g_module.
const OposServerNames kServerNames = {
    u"OPOS.POSPrinter",
    u"KorvaneOPOS.POSPrinterCtrl",
    u"KorvaneOPOS.POSPrinterSO",
    u"Korvane OPOS POSPrinter Control 1.0",
    u"Korvane OPOS POSPrinter Service Object 1.0",
    u"Korvane OPOS 1.0. Build 001; 2010/07/21",
    u"Korvane OPOS Printer Library",
    u"win32",
    &CLSID_OPOSPOSPrinter,
    &CLSID_KPOSPrinterSO,
    &LIBID_OposPOSPrinterLib,
    &g_module,
};

}  // namespace module_detail

}  // namespace printerctl

using namespace kov::com;
using printerctl::module_detail::g_module;

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return g_module.CanUnloadNow(); }

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    return printerctl::GetOposClassObject<printerctl::COPOSPOSPrinter, printerctl::CKPOSPrinterSO>(
        g_module, printerctl::module_detail::kServerNames, clsid, riid, ppv);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    return printerctl::RunOposServerScripts(printerctl::module_detail::kServerNames, true);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    return printerctl::RunOposServerScripts(printerctl::module_detail::kServerNames, false);
}
