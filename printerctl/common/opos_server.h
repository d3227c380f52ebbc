// The in-process server kit of an OPOS control library: the registration
// scripts of its two classes (the control and its service object) and of its
// type library, and the class-object lookup behind DllGetClassObject. Each
// control library gives its names and ids in an OposServerNames and keeps its
// four exports as one-line calls into this kit.
#pragma once

#include "platform/com/object.h"

namespace printerctl {

// What tells one control library's registration from another's.
struct OposServerNames {
    const char16_t* oposProgId;        // "OPOS.POSPrinter" (also "<it>.1.13")
    const char16_t* controlProgId;     // "KorvaneOPOS.POSPrinterCtrl" (also "<it>.1.0")
    const char16_t* serviceProgId;     // "KorvaneOPOS.POSPrinterSO" (also "<it>.1")
    const char16_t* controlText;       // default text of the control's keys
    const char16_t* serviceText;       // default text of the service object's keys
    const char16_t* buildInformation;  // the control class's "BuildInformation"
    const char16_t* typeLibText;       // the type library's version key text
    const char16_t* typeLibPlatform;   // "win32" or "win64": the key naming the library file
    const kov::com::CLSID* controlClass;
    const kov::com::CLSID* serviceClass;
    const kov::com::GUID* typeLibrary;
    // An address inside the control library, whose path "%MODULE%" becomes.
    const void* moduleAddress;
};

// Writes (registering) or removes the keys of both classes and the type
// library below HKEY_CLASSES_ROOT. A registration stops at the first failure;
// an unregistration goes on and answers the last failure.
kov::com::HRESULT RunOposServerScripts(const OposServerNames& names, bool registering);

// The class factory of Control or ServiceObject, as DllGetClassObject answers.
template <class Control, class ServiceObject>
kov::com::HRESULT GetOposClassObject(kov::com::ComModule& module, const OposServerNames& names,
                                     kov::com::REFCLSID clsid, kov::com::REFIID riid, void** ppv) {
    using namespace kov::com;
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (clsid == *names.controlClass) return ComCreate<ComClassFactory<Control>>(riid, ppv, module);
    if (clsid == *names.serviceClass) return ComCreate<ComClassFactory<ServiceObject>>(riid, ppv, module);
    return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace printerctl
