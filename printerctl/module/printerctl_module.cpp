// libprinterctl.so: the object map (the control and the service object)
// and the names the registration of both classes and the type library
// writes; the four exports and the scripts are the OPOS kit's.
#include "oposkit/opos_server.h"
#include "platform/com/object.h"
#include "printerctl/client/uposprinter_zmq_client.h"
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
const oposkit::OposServerNames kServerNames = {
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

OPOSKIT_SERVER_EXPORTS(printerctl::module_detail::g_module, printerctl::module_detail::kServerNames,
                       printerctl::COPOSPOSPrinter, printerctl::CKPOSPrinterSO)
