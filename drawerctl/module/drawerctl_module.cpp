// libdrawerctl.so: the object tables (the control, and the service object
// the OPOS registry names), the four exports of an in-process server, and
// the names its registration writes (the scripts are printerctl_server's).
#include "drawerctl/client/uposcashdrawer_zmq_client.h"
#include "drawerctl/ctl/cash_drawer_control.h"
#include "drawerctl/so/cash_drawer_so.h"
#include "platform/com/object.h"
#include "printerctl/common/opos_server.h"

namespace drawerctl {

using namespace kov::com;

namespace module_detail {

ComModule g_module;

// The process's protocol client is made when the library is loaded.
const bool g_clientMade = (UposCashDrawerZMQClientGet(), true);

// "%MODULE%" is the library holding g_module.
const printerctl::OposServerNames kServerNames = {
    u"OPOS.CashDrawer",
    u"KorvaneOPOS.POSCashDrawerCtrl",
    u"KorvaneOPOS.POSCashDrawerSO",
    u"Korvane OPOS POSCashDrawer Control 1.0",
    u"Korvane OPOS POSCashDrawer Service Object 1.0",
    u"OPOS 1.13. Build 000; 2009/12/31.",
    u"Korvane OPOS CashDrawer Library",
    u"win64",
    &CLSID_OPOSCashDrawer,
    &CLSID_KPOSCashDrawerSO,
    &LIBID_OposCashDrawerLib,
    &g_module,
};

}  // namespace module_detail

}  // namespace drawerctl

using namespace kov::com;
using drawerctl::module_detail::g_module;

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return g_module.CanUnloadNow(); }

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    return printerctl::GetOposClassObject<drawerctl::COPOSCashDrawer, drawerctl::CKPOSCashDrawerSO>(
        g_module, drawerctl::module_detail::kServerNames, clsid, riid, ppv);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    return printerctl::RunOposServerScripts(drawerctl::module_detail::kServerNames, true);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    return printerctl::RunOposServerScripts(drawerctl::module_detail::kServerNames, false);
}
