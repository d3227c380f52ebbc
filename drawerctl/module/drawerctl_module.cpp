// libdrawerctl.so: the object tables (the control, and the service object
// the OPOS registry names) and the names its registration writes; the four
// exports and the scripts are the OPOS kit's.
#include "drawerctl/client/uposcashdrawer_zmq_client.h"
#include "drawerctl/ctl/cash_drawer_control.h"
#include "drawerctl/so/cash_drawer_so.h"
#include "oposkit/opos_server.h"
#include "platform/com/object.h"

namespace drawerctl {

using namespace kov::com;

namespace module_detail {

ComModule g_module;

// The process's protocol client is made when the library is loaded.
const bool g_clientMade = (UposCashDrawerZMQClientGet(), true);

// "%MODULE%" is the library holding g_module.
const oposkit::OposServerNames kServerNames = {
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

OPOSKIT_SERVER_EXPORTS(drawerctl::module_detail::g_module, drawerctl::module_detail::kServerNames,
                       drawerctl::COPOSCashDrawer, drawerctl::CKPOSCashDrawerSO)
