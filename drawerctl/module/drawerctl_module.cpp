// libdrawerctl.so: the object tables (the control, and the service object
// the OPOS registry names), the four exports of an in-process server, and
// the registration scripts of both classes and of the type library.
#include <string>

#include "drawerctl/client/uposcashdrawer_zmq_client.h"
#include "drawerctl/ctl/cash_drawer_control.h"
#include "drawerctl/so/cash_drawer_so.h"
#include "platform/com/activation.h"
#include "platform/com/object.h"
#include "platform/com/registrar.h"

namespace drawerctl {

using namespace kov::com;

namespace module_detail {

ComModule g_module;

// The process's protocol client is made when the library is loaded.
const bool g_clientMade = (UposCashDrawerZMQClientGet(), true);

// ---- REGISTRY 102: the control ------------------------------------------------------------
constexpr char16_t kControlText[] = u"Korvane OPOS POSCashDrawer Control 1.0";
const RegistrarKey kClassIdOnly[] = {{u"CLSID", RegistrarRule::Normal, u"%CLSID%"}};
const RegistrarKey kOposProgId[] = {{u"CLSID", RegistrarRule::Normal, u"%CLSID%"},
                                    {u"CurVer", RegistrarRule::Normal, u"OPOS.CashDrawer.1.13"}};
const RegistrarKey kControlProgId[] = {{u"CLSID", RegistrarRule::Normal, u"%CLSID%"},
                                       {u"CurVer", RegistrarRule::Normal, u"KorvaneOPOS.POSCashDrawerCtrl.1.0"}};
const RegistrarValue kApartment[] = {{u"ThreadingModel", u"Apartment"}};
const RegistrarKey kMiscStatus[] = {{u"1", RegistrarRule::Normal, u"132497"}};
const RegistrarKey kControlClassKeys[] = {
    {u"ProgID", RegistrarRule::Normal, u"KorvaneOPOS.POSCashDrawerCtrl.1.0"},
    {u"VersionIndependentProgID", RegistrarRule::Normal, u"KorvaneOPOS.POSCashDrawerCtrl"},
    {u"Programmable", RegistrarRule::ForceRemove},
    {u"InprocServer32", RegistrarRule::Normal, u"%MODULE%", kApartment},
    {u"Control", RegistrarRule::ForceRemove},
    {u"Insertable", RegistrarRule::ForceRemove},
    {u"ToolboxBitmap32", RegistrarRule::ForceRemove, u"%MODULE%, 101"},
    {u"MiscStatus", RegistrarRule::Normal, u"0", {}, kMiscStatus},
    {u"TypeLib", RegistrarRule::Normal, u"%LIBID%"},
    {u"Version", RegistrarRule::Normal, u"1.0"},
    {u"BuildInformation", RegistrarRule::Normal, u"OPOS 1.13. Build 000; 2009/12/31."},
};
const RegistrarKey kControlClass[] = {{u"%CLSID%", RegistrarRule::ForceRemove, kControlText, {}, kControlClassKeys}};
const RegistrarKey kControlScript[] = {
    {u"OPOS.CashDrawer.1.13", RegistrarRule::Normal, kControlText, {}, kClassIdOnly},
    {u"OPOS.CashDrawer", RegistrarRule::Normal, kControlText, {}, kOposProgId},
    {u"KorvaneOPOS.POSCashDrawerCtrl.1.0", RegistrarRule::Normal, kControlText, {}, kClassIdOnly},
    {u"KorvaneOPOS.POSCashDrawerCtrl", RegistrarRule::Normal, kControlText, {}, kControlProgId},
    {u"CLSID", RegistrarRule::NoRemove, nullptr, {}, kControlClass},
};

// ---- REGISTRY 203: the service object -------------------------------------------------------
constexpr char16_t kServiceText[] = u"Korvane OPOS POSCashDrawer Service Object 1.0";
const RegistrarKey kServiceProgId[] = {{u"CLSID", RegistrarRule::Normal, u"%CLSID%"},
                                       {u"CurVer", RegistrarRule::Normal, u"KorvaneOPOS.POSCashDrawerSO.1"}};
const RegistrarKey kServiceClassKeys[] = {
    {u"ProgID", RegistrarRule::Normal, u"KorvaneOPOS.POSCashDrawerSO.1"},
    {u"VersionIndependentProgID", RegistrarRule::Normal, u"KorvaneOPOS.POSCashDrawerSO"},
    {u"Programmable", RegistrarRule::ForceRemove},
    {u"InprocServer32", RegistrarRule::Normal, u"%MODULE%", kApartment},
    {u"TypeLib", RegistrarRule::Normal, u"%LIBID%"},
};
const RegistrarKey kServiceClass[] = {{u"%CLSID%", RegistrarRule::ForceRemove, kServiceText, {}, kServiceClassKeys}};
const RegistrarKey kServiceScript[] = {
    {u"KorvaneOPOS.POSCashDrawerSO.1", RegistrarRule::Normal, kServiceText, {}, kClassIdOnly},
    {u"KorvaneOPOS.POSCashDrawerSO", RegistrarRule::Normal, kServiceText, {}, kServiceProgId},
    {u"CLSID", RegistrarRule::NoRemove, nullptr, {}, kServiceClass},
};

// ---- TYPELIB 1: the type library's entry ----------------------------------------------------
const RegistrarKey kTypeLibWin64[] = {{u"win64", RegistrarRule::Normal, u"%MODULE%"}};
const RegistrarKey kTypeLibVersionKeys[] = {
    {u"0", RegistrarRule::Normal, nullptr, {}, kTypeLibWin64},
    {u"FLAGS", RegistrarRule::Normal, u"0"},
    {u"HELPDIR", RegistrarRule::Normal, u"%MODULEDIR%"},
};
const RegistrarKey kTypeLibVersion[] = {
    {u"1.0", RegistrarRule::Normal, u"Korvane OPOS CashDrawer Library", {}, kTypeLibVersionKeys}};
const RegistrarKey kTypeLibId[] = {{u"%LIBID%", RegistrarRule::Normal, nullptr, {}, kTypeLibVersion}};
const RegistrarKey kTypeLibScript[] = {{u"TypeLib", RegistrarRule::NoRemove, nullptr, {}, kTypeLibId}};

struct Script {
    std::span<const RegistrarKey> keys;
    const CLSID* clsid;
};
// The object table's class, the automatic object table's class, then the type library.
const Script kScripts[] = {{kControlScript, &CLSID_OPOSCashDrawer},
                           {kServiceScript, &CLSID_KPOSCashDrawerSO},
                           {kTypeLibScript, nullptr}};

// Runs every script with "%MODULE%" the absolute path of this library; a
// registration stops at the first failure.
HRESULT RunScripts(bool registering) {
    const std::u16string path = ModulePathOf(reinterpret_cast<const void*>(&RunScripts));
    if (path.empty()) return E_UNEXPECTED;
    const std::u16string folder = path.substr(0, path.find_last_of(u'/'));
    HRESULT result = S_OK;
    for (const Script& script : kScripts) {
        const RegistrarReplacement replacements[] = {
            {u"%MODULEDIR%", folder},
            {u"%MODULE%", path},
            {u"%CLSID%", script.clsid != nullptr ? GuidToWideString(*script.clsid) : std::u16string()},
            {u"%LIBID%", GuidToWideString(LIBID_OposCashDrawerLib)},
        };
        const HRESULT hr = registering
                               ? RegistrarRegister(kov::reg::HKEY_CLASSES_ROOT, script.keys, replacements)
                               : RegistrarUnregister(kov::reg::HKEY_CLASSES_ROOT, script.keys, replacements);
        if (FAILED(hr)) {
            if (registering) return hr;
            result = hr;
        }
    }
    return result;
}

}  // namespace module_detail

}  // namespace drawerctl

using namespace kov::com;
using drawerctl::module_detail::g_module;

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return g_module.CanUnloadNow(); }

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (clsid == drawerctl::CLSID_OPOSCashDrawer) {
        return ComCreate<ComClassFactory<drawerctl::COPOSCashDrawer>>(riid, ppv, g_module);
    }
    if (clsid == drawerctl::CLSID_KPOSCashDrawerSO) {
        return ComCreate<ComClassFactory<drawerctl::CKPOSCashDrawerSO>>(riid, ppv, g_module);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    return drawerctl::module_detail::RunScripts(true);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    return drawerctl::module_detail::RunScripts(false);
}
