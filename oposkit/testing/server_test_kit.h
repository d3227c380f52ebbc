// Test support for a control library as a host meets it: the library loaded
// with its exports, and the keys its registration must write.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "oposkit/testing/opos_test_kit.h"
#include "platform/com/activation.h"

namespace opos_test {

// A control library loaded by path with the three exports the tests call.
struct LoadedServer {
    void* handle = nullptr;
    kov::com::DllRegisterServerFunction registerServer = nullptr;
    kov::com::DllRegisterServerFunction unregisterServer = nullptr;
    kov::com::DllCanUnloadNowFunction canUnload = nullptr;

    static LoadedServer Load(const char* path) {
        LoadedServer server;
        server.handle = dlopen(path, RTLD_NOW);
        EXPECT_NE(server.handle, nullptr) << dlerror();
        if (server.handle == nullptr) return server;
        server.registerServer =
            reinterpret_cast<kov::com::DllRegisterServerFunction>(dlsym(server.handle, "DllRegisterServer"));
        server.unregisterServer =
            reinterpret_cast<kov::com::DllRegisterServerFunction>(dlsym(server.handle, "DllUnregisterServer"));
        server.canUnload = reinterpret_cast<kov::com::DllCanUnloadNowFunction>(dlsym(server.handle, "DllCanUnloadNow"));
        return server;
    }
    bool Complete() const { return registerServer && unregisterServer && canUnload; }
};

// The absolute path of a library, links resolved, as the registration writes it.
inline std::u16string ResolvedModulePath(const char* path) {
    char resolved[PATH_MAX];
    return kov::com::Utf8ToUtf16(realpath(path, resolved));
}

// What a control library's registration is expected to name.
struct ExpectedServer {
    std::u16string oposProgId;     // "OPOS.POSPrinter"
    std::u16string controlProgId;  // "KorvaneOPOS.POSPrinterCtrl"
    std::u16string serviceProgId;  // "KorvaneOPOS.POSPrinterSO"
    std::u16string controlText;
    std::u16string serviceText;
    std::u16string buildInformation;
    std::u16string typeLibText;
    std::u16string typeLibPlatform;  // "win32" / "win64"
    kov::com::CLSID control;
    kov::com::CLSID service;
    kov::com::GUID typeLibrary;
    std::u16string module;  // the library's resolved path
};

struct ExpectedKey {
    std::u16string path;  // below HKEY_CLASSES_ROOT
    std::u16string text;  // its default text, or "<no value>"
};

// Every key of both classes and the type library with its default text.
inline std::vector<ExpectedKey> ExpectedRegistrationKeys(const ExpectedServer& s) {
    using kov::com::GuidToWideString;
    const std::u16string control = GuidToWideString(s.control);
    const std::u16string service = GuidToWideString(s.service);
    const std::u16string lib = GuidToWideString(s.typeLibrary);
    const std::u16string cls = u"CLSID\\" + control;
    const std::u16string so = u"CLSID\\" + service;
    const std::u16string opos = s.oposProgId + u".1.13";
    const std::u16string ctl = s.controlProgId + u".1.0";
    const std::u16string sov = s.serviceProgId + u".1";
    return {
        {opos, s.controlText},
        {opos + u"\\CLSID", control},
        {s.oposProgId, s.controlText},
        {s.oposProgId + u"\\CLSID", control},
        {s.oposProgId + u"\\CurVer", opos},
        {ctl, s.controlText},
        {ctl + u"\\CLSID", control},
        {s.controlProgId + u"\\CLSID", control},
        {s.controlProgId + u"\\CurVer", ctl},
        {cls, s.controlText},
        {cls + u"\\ProgID", ctl},
        {cls + u"\\VersionIndependentProgID", s.controlProgId},
        {cls + u"\\Programmable", u"<no value>"},
        {cls + u"\\InprocServer32", s.module},
        {cls + u"\\Control", u"<no value>"},
        {cls + u"\\Insertable", u"<no value>"},
        {cls + u"\\ToolboxBitmap32", s.module + u", 101"},
        {cls + u"\\MiscStatus", u"0"},
        {cls + u"\\MiscStatus\\1", u"132497"},
        {cls + u"\\TypeLib", lib},
        {cls + u"\\Version", u"1.0"},
        {cls + u"\\BuildInformation", s.buildInformation},
        {sov, s.serviceText},
        {sov + u"\\CLSID", service},
        {s.serviceProgId, s.serviceText},
        {s.serviceProgId + u"\\CLSID", service},
        {s.serviceProgId + u"\\CurVer", sov},
        {so, s.serviceText},
        {so + u"\\ProgID", sov},
        {so + u"\\VersionIndependentProgID", s.serviceProgId},
        {so + u"\\Programmable", u"<no value>"},
        {so + u"\\InprocServer32", s.module},
        {so + u"\\TypeLib", lib},
        {u"TypeLib\\" + lib + u"\\1.0", s.typeLibText},
        {u"TypeLib\\" + lib + u"\\1.0\\0\\" + s.typeLibPlatform, s.module},
        {u"TypeLib\\" + lib + u"\\1.0\\FLAGS", u"0"},
    };
}

// Checks every expected key and both classes' threading model.
inline void ExpectRegistered(const ExpectedServer& s) {
    using kov::com::GuidToWideString;
    for (const ExpectedKey& k : ExpectedRegistrationKeys(s)) {
        EXPECT_EQ(RegistryText(k.path), k.text) << kov::com::Utf16ToUtf8(k.path);
    }
    for (const kov::com::CLSID& clsid : {s.control, s.service}) {
        EXPECT_EQ(RegistryText(u"CLSID\\" + GuidToWideString(clsid) + u"\\InprocServer32", u"ThreadingModel"),
                  u"Apartment");
    }
}

// Checks that none of the expected keys is left.
inline void ExpectUnregistered(const ExpectedServer& s) {
    for (const ExpectedKey& k : ExpectedRegistrationKeys(s)) {
        EXPECT_FALSE(RegistryKeyExists(k.path)) << kov::com::Utf16ToUtf8(k.path);
    }
}

}  // namespace opos_test
