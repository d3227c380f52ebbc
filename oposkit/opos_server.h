// The in-process server kit of an OPOS control library: the registration
// scripts of its two classes (the control and its service object) and of its
// type library, the class-object lookup behind DllGetClassObject and the four
// exports themselves. Each control library gives its module, its two classes
// and its names and ids in an OposServerNames, and writes
// OPOSKIT_SERVER_EXPORTS once.
#pragma once

#include "platform/com/object.h"

namespace oposkit {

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

}  // namespace oposkit

// The four exports of an in-process server (nothing else is exported):
// DllCanUnloadNow (S_OK when no object of the module lives), DllGetClassObject
// (the factories of Control and ServiceObject), DllRegisterServer and
// DllUnregisterServer (the scripts of names). Written once, at file scope, in
// the control library.
#define OPOSKIT_SERVER_EXPORTS(module, names, Control, ServiceObject)                                           \
    extern "C" __attribute__((visibility("default"))) kov::com::HRESULT DllCanUnloadNow() {                      \
        return (module).CanUnloadNow();                                                                          \
    }                                                                                                            \
    extern "C" __attribute__((visibility("default"))) kov::com::HRESULT DllGetClassObject(                       \
        kov::com::REFCLSID clsid, kov::com::REFIID riid, void** ppv) {                                           \
        return oposkit::GetOposClassObject<Control, ServiceObject>((module), (names), clsid, riid, ppv);         \
    }                                                                                                            \
    extern "C" __attribute__((visibility("default"))) kov::com::HRESULT DllRegisterServer() {                    \
        return oposkit::RunOposServerScripts((names), true);                                                     \
    }                                                                                                            \
    extern "C" __attribute__((visibility("default"))) kov::com::HRESULT DllUnregisterServer() {                  \
        return oposkit::RunOposServerScripts((names), false);                                                    \
    }
