// libprinterctl.so: the object map (the control and the service object),
// the four exports of an in-process server, and the registration scripts of
// both classes and the type library.
#include <string>

#include "platform/com/activation.h"
#include "platform/com/object.h"
#include "platform/com/registrar.h"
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

// ---- registration script of the control -----------------------------------------------------
constexpr char16_t kControlText[] = u"Korvane OPOS POSPrinter Control 1.0";
const RegistrarKey kClassIdOnly[] = {{u"CLSID", RegistrarRule::Normal, u"%CLSID%"}};
const RegistrarKey kOposProgId[] = {{u"CLSID", RegistrarRule::Normal, u"%CLSID%"},
                                    {u"CurVer", RegistrarRule::Normal, u"OPOS.POSPrinter.1.13"}};
const RegistrarKey kControlProgId[] = {{u"CLSID", RegistrarRule::Normal, u"%CLSID%"},
                                       {u"CurVer", RegistrarRule::Normal, u"KorvaneOPOS.POSPrinterCtrl.1.0"}};
const RegistrarValue kApartment[] = {{u"ThreadingModel", u"Apartment"}};
const RegistrarKey kMiscStatus[] = {{u"1", RegistrarRule::Normal, u"132497"}};
const RegistrarKey kControlClassKeys[] = {
    {u"ProgID", RegistrarRule::Normal, u"KorvaneOPOS.POSPrinterCtrl.1.0"},
    {u"VersionIndependentProgID", RegistrarRule::Normal, u"KorvaneOPOS.POSPrinterCtrl"},
    {u"Programmable", RegistrarRule::ForceRemove},
    {u"InprocServer32", RegistrarRule::Normal, u"%MODULE%", kApartment},
    {u"Control", RegistrarRule::ForceRemove},
    {u"Insertable", RegistrarRule::ForceRemove},
    {u"ToolboxBitmap32", RegistrarRule::ForceRemove, u"%MODULE%, 101"},
    {u"MiscStatus", RegistrarRule::Normal, u"0", {}, kMiscStatus},
    {u"TypeLib", RegistrarRule::Normal, u"%LIBID%"},
    {u"Version", RegistrarRule::Normal, u"1.0"},
    {u"BuildInformation", RegistrarRule::Normal, u"Korvane OPOS 1.0. Build 001; 2010/07/21"},
};
const RegistrarKey kControlClass[] = {{u"%CLSID%", RegistrarRule::ForceRemove, kControlText, {}, kControlClassKeys}};
const RegistrarKey kControlScript[] = {
    {u"OPOS.POSPrinter.1.13", RegistrarRule::Normal, kControlText, {}, kClassIdOnly},
    {u"OPOS.POSPrinter", RegistrarRule::Normal, kControlText, {}, kOposProgId},
    {u"KorvaneOPOS.POSPrinterCtrl.1.0", RegistrarRule::Normal, kControlText, {}, kClassIdOnly},
    {u"KorvaneOPOS.POSPrinterCtrl", RegistrarRule::Normal, kControlText, {}, kControlProgId},
    {u"CLSID", RegistrarRule::NoRemove, nullptr, {}, kControlClass},
};

// ---- registration script of the service object ----------------------------------------------
constexpr char16_t kServiceText[] = u"Korvane OPOS POSPrinter Service Object 1.0";
const RegistrarKey kServiceProgId[] = {{u"CLSID", RegistrarRule::Normal, u"%CLSID%"},
                                       {u"CurVer", RegistrarRule::Normal, u"KorvaneOPOS.POSPrinterSO.1"}};
const RegistrarKey kServiceClassKeys[] = {
    {u"ProgID", RegistrarRule::Normal, u"KorvaneOPOS.POSPrinterSO.1"},
    {u"VersionIndependentProgID", RegistrarRule::Normal, u"KorvaneOPOS.POSPrinterSO"},
    {u"Programmable", RegistrarRule::ForceRemove},
    {u"InprocServer32", RegistrarRule::Normal, u"%MODULE%", kApartment},
    {u"TypeLib", RegistrarRule::Normal, u"%LIBID%"},
};
const RegistrarKey kServiceClass[] = {{u"%CLSID%", RegistrarRule::ForceRemove, kServiceText, {}, kServiceClassKeys}};
const RegistrarKey kServiceScript[] = {
    {u"KorvaneOPOS.POSPrinterSO.1", RegistrarRule::Normal, kServiceText, {}, kClassIdOnly},
    {u"KorvaneOPOS.POSPrinterSO", RegistrarRule::Normal, kServiceText, {}, kServiceProgId},
    {u"CLSID", RegistrarRule::NoRemove, nullptr, {}, kServiceClass},
};

// ---- the type library's registration ----------------------------------------------------------
const RegistrarKey kTypeLibWin32[] = {{u"win32", RegistrarRule::Normal, u"%MODULE%"}};
const RegistrarKey kTypeLibVersionKeys[] = {
    {u"0", RegistrarRule::Normal, nullptr, {}, kTypeLibWin32},
    {u"FLAGS", RegistrarRule::Normal, u"0"},
    {u"HELPDIR", RegistrarRule::Normal, u"%MODULEDIR%"},
};
const RegistrarKey kTypeLibVersion[] = {
    {u"1.0", RegistrarRule::Normal, u"Korvane OPOS Printer Library", {}, kTypeLibVersionKeys}};
const RegistrarKey kTypeLibId[] = {{u"%LIBID%", RegistrarRule::Normal, nullptr, {}, kTypeLibVersion}};
const RegistrarKey kTypeLibScript[] = {{u"TypeLib", RegistrarRule::NoRemove, nullptr, {}, kTypeLibId}};

struct Script {
    std::span<const RegistrarKey> keys;
    const CLSID* clsid;
};
const Script kScripts[] = {{kControlScript, &CLSID_OPOSPOSPrinter},
                           {kServiceScript, &CLSID_KPOSPrinterSO},
                           {kTypeLibScript, nullptr}};

// Runs every script with "%MODULE%" the absolute path of this library.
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
            {u"%LIBID%", GuidToWideString(LIBID_OposPOSPrinterLib)},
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

}  // namespace printerctl

using namespace kov::com;
using printerctl::module_detail::g_module;

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return g_module.CanUnloadNow(); }

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (clsid == printerctl::CLSID_OPOSPOSPrinter) {
        return ComCreate<ComClassFactory<printerctl::COPOSPOSPrinter>>(riid, ppv, g_module);
    }
    if (clsid == printerctl::CLSID_KPOSPrinterSO) {
        return ComCreate<ComClassFactory<printerctl::CKPOSPrinterSO>>(riid, ppv, g_module);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    return printerctl::module_detail::RunScripts(true);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    return printerctl::module_detail::RunScripts(false);
}
