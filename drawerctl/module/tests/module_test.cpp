// libdrawerctl.so as a host meets it: the keys its registration writes and
// removes, the six ProgIDs, creation of both classes from one loaded module,
// the unload answer, the DISPIDs and the type library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "drawerctl/common/cash_drawer_ids.h"
#include "platform/com/activation.h"
#include "platform/com/object.h"
#include "platform/com/typeinfo.h"
#include "platform/registry/registry.h"

using namespace kov::com;
namespace reg = kov::reg;

namespace {

std::u16string Text(const std::u16string& path, const char16_t* name = nullptr) {
    reg::HKEY key = nullptr;
    std::u16string value = u"<none>";
    if (reg::RegOpenKeyEx(reg::HKEY_CLASSES_ROOT, path.c_str(), 0, reg::KEY_READ, &key) == reg::ERROR_SUCCESS) {
        if (reg::RegGetString(key, name, &value) != reg::ERROR_SUCCESS) value = u"<no value>";
        reg::RegCloseKey(key);
    }
    return value;
}

bool Exists(const std::u16string& path) { return Text(path) != u"<none>"; }

DISPID IdOf(IDispatch* object, const char16_t* name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = DISPID_UNKNOWN;
    object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id);
    return id;
}

class ModuleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        handle_ = dlopen(DRAWERCTL_MODULE_PATH, RTLD_NOW);
        ASSERT_NE(handle_, nullptr) << dlerror();
        registerServer_ = reinterpret_cast<DllRegisterServerFunction>(dlsym(handle_, "DllRegisterServer"));
        unregisterServer_ = reinterpret_cast<DllRegisterServerFunction>(dlsym(handle_, "DllUnregisterServer"));
        canUnload_ = reinterpret_cast<DllCanUnloadNowFunction>(dlsym(handle_, "DllCanUnloadNow"));
    }
    void SetUp() override {
        char tmpl[] = "/tmp/dctlmodXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("KOV_REGISTRY_FILE", (dir_ + "/registry.reg").c_str(), 1);
        setenv("KOV_LOG_DIR", (dir_ + "/log").c_str(), 1);
        ASSERT_TRUE(registerServer_ && unregisterServer_ && canUnload_);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }
    void TearDown() override {
        CoUninitialize();
        unsetenv("KOV_REGISTRY_FILE");
        unsetenv("KOV_LOG_DIR");
        std::filesystem::remove_all(dir_);
    }
    static std::u16string ModulePath() {
        char resolved[PATH_MAX];
        return Utf8ToUtf16(realpath(DRAWERCTL_MODULE_PATH, resolved));
    }

    std::string dir_;
    static inline void* handle_ = nullptr;
    static inline DllRegisterServerFunction registerServer_ = nullptr;
    static inline DllRegisterServerFunction unregisterServer_ = nullptr;
    static inline DllCanUnloadNowFunction canUnload_ = nullptr;
};

TEST_F(ModuleTest, RegistrationWritesBothScriptsAndTheLibrary) {
    ASSERT_EQ(registerServer_(), S_OK);
    const std::u16string control = GuidToWideString(drawerctl::CLSID_OPOSCashDrawer);
    const std::u16string service = GuidToWideString(drawerctl::CLSID_KPOSCashDrawerSO);
    const std::u16string lib = GuidToWideString(drawerctl::LIBID_OposCashDrawerLib);
    const std::u16string module = ModulePath();
    const std::u16string controlText = u"Korvane OPOS POSCashDrawer Control 1.0";
    const std::u16string serviceText = u"Korvane OPOS POSCashDrawer Service Object 1.0";
    const std::u16string cls = u"CLSID\\" + control;
    const std::u16string so = u"CLSID\\" + service;
    struct Key {
        std::u16string path;
        std::u16string text;
    };
    const Key keys[] = {
        {u"OPOS.CashDrawer.1.13", controlText},
        {u"OPOS.CashDrawer.1.13\\CLSID", control},
        {u"OPOS.CashDrawer", controlText},
        {u"OPOS.CashDrawer\\CLSID", control},
        {u"OPOS.CashDrawer\\CurVer", u"OPOS.CashDrawer.1.13"},
        {u"KorvaneOPOS.POSCashDrawerCtrl.1.0", controlText},
        {u"KorvaneOPOS.POSCashDrawerCtrl.1.0\\CLSID", control},
        {u"KorvaneOPOS.POSCashDrawerCtrl\\CLSID", control},
        {u"KorvaneOPOS.POSCashDrawerCtrl\\CurVer", u"KorvaneOPOS.POSCashDrawerCtrl.1.0"},
        {cls, controlText},
        {cls + u"\\ProgID", u"KorvaneOPOS.POSCashDrawerCtrl.1.0"},
        {cls + u"\\VersionIndependentProgID", u"KorvaneOPOS.POSCashDrawerCtrl"},
        {cls + u"\\Programmable", u"<no value>"},
        {cls + u"\\InprocServer32", module},
        {cls + u"\\Control", u"<no value>"},
        {cls + u"\\Insertable", u"<no value>"},
        {cls + u"\\ToolboxBitmap32", module + u", 101"},
        {cls + u"\\MiscStatus", u"0"},
        {cls + u"\\MiscStatus\\1", u"132497"},
        {cls + u"\\TypeLib", lib},
        {cls + u"\\Version", u"1.0"},
        {cls + u"\\BuildInformation", u"OPOS 1.13. Build 000; 2009/12/31."},
        {u"KorvaneOPOS.POSCashDrawerSO.1", serviceText},
        {u"KorvaneOPOS.POSCashDrawerSO.1\\CLSID", service},
        {u"KorvaneOPOS.POSCashDrawerSO", serviceText},
        {u"KorvaneOPOS.POSCashDrawerSO\\CLSID", service},
        {u"KorvaneOPOS.POSCashDrawerSO\\CurVer", u"KorvaneOPOS.POSCashDrawerSO.1"},
        {so, serviceText},
        {so + u"\\ProgID", u"KorvaneOPOS.POSCashDrawerSO.1"},
        {so + u"\\VersionIndependentProgID", u"KorvaneOPOS.POSCashDrawerSO"},
        {so + u"\\Programmable", u"<no value>"},
        {so + u"\\InprocServer32", module},
        {so + u"\\TypeLib", lib},
        {u"TypeLib\\" + lib + u"\\1.0", u"Korvane OPOS CashDrawer Library"},
        {u"TypeLib\\" + lib + u"\\1.0\\0\\win64", module},
    };
    for (const Key& k : keys) EXPECT_EQ(Text(k.path), k.text) << Utf16ToUtf8(k.path);
    EXPECT_EQ(Text(cls + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
    EXPECT_EQ(Text(so + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");

    // All six ProgIDs resolve.
    for (const char16_t* progId : {u"OPOS.CashDrawer", u"OPOS.CashDrawer.1.13", u"KorvaneOPOS.POSCashDrawerCtrl",
                                   u"KorvaneOPOS.POSCashDrawerCtrl.1.0"}) {
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK) << Utf16ToUtf8(progId);
        EXPECT_EQ(clsid, drawerctl::CLSID_OPOSCashDrawer) << Utf16ToUtf8(progId);
    }
    for (const char16_t* progId : {u"KorvaneOPOS.POSCashDrawerSO", u"KorvaneOPOS.POSCashDrawerSO.1"}) {
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK) << Utf16ToUtf8(progId);
        EXPECT_EQ(clsid, drawerctl::CLSID_KPOSCashDrawerSO) << Utf16ToUtf8(progId);
    }

    // Unregistration removes the scripts' keys and leaves the OPOS device
    // entries and the class root.
    reg::HKEY device = nullptr;
    ASSERT_EQ(reg::RegCreateKeyEx(reg::HKEY_LOCAL_MACHINE, u"SOFTWARE\\OLEforRetail\\ServiceOPOS\\CashDrawer\\D1", 0,
                                  nullptr, 0, reg::KEY_ALL_ACCESS, nullptr, &device, nullptr),
              reg::ERROR_SUCCESS);
    reg::RegSetString(device, nullptr, u"KorvaneOPOS.POSCashDrawerSO");
    reg::RegCloseKey(device);
    ASSERT_EQ(unregisterServer_(), S_OK);
    for (const Key& k : keys) EXPECT_FALSE(Exists(k.path)) << Utf16ToUtf8(k.path);
    EXPECT_TRUE(Exists(u"CLSID"));
    EXPECT_EQ(reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, u"SOFTWARE\\OLEforRetail\\ServiceOPOS\\CashDrawer\\D1", 0,
                                reg::KEY_READ, &device),
              reg::ERROR_SUCCESS);
    reg::RegCloseKey(device);
}

TEST_F(ModuleTest, BothClassesComeFromOneLoadedModuleWithTheirDispids) {
    ASSERT_EQ(registerServer_(), S_OK);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"OPOS.CashDrawer", &clsid), S_OK);
    EXPECT_EQ(canUnload_(), S_OK);
    ComPtr<IDispatch> control;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, control.PutVoid()), S_OK);
    const std::size_t loaded = CoLoadedModuleCount();
    ComPtr<IDispatch> service;
    ASSERT_EQ(CLSIDFromProgID(u"KorvaneOPOS.POSCashDrawerSO", &clsid), S_OK);
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, service.PutVoid()), S_OK);
    EXPECT_EQ(CoLoadedModuleCount(), loaded) << "one module for both";
    EXPECT_EQ(canUnload_(), S_FALSE) << "while a control or service object lives";

    struct Name {
        const char16_t* name;
        DISPID id;
    };
    for (const Name& n : {Name{u"SODirectIO", 2}, Name{u"SOStatusUpdate", 5}, Name{u"SOProcessID", 9},
                          Name{u"OpenResult", 49}, Name{u"Open", 37}, Name{u"OpenDrawer", 60},
                          Name{u"WaitForDrawerClose", 61}, Name{u"CapStatusMultiDrawerDetect", 52},
                          Name{u"UpdateFirmware", 47}, Name{u"DebugINIFile", 500}}) {
        EXPECT_EQ(IdOf(control.Get(), n.name), n.id) << Utf16ToUtf8(n.name);
    }
    EXPECT_EQ(IdOf(control.Get(), u"SOData"), DISPID_UNKNOWN) << "the callbacks it does not take end in Dummy";
    for (const Name& n : {Name{u"COFreezeEvents", 1}, Name{u"OpenService", 6}, Name{u"WaitForDrawerClose", 13},
                          Name{u"ResetStatistics", 19}, Name{u"UpdateFirmware", 23}}) {
        EXPECT_EQ(IdOf(service.Get(), n.name), n.id) << Utf16ToUtf8(n.name);
    }
    EXPECT_EQ(IdOf(service.Get(), u"GetOpenResult"), DISPID_UNKNOWN);

    // The type library describes the control's class and its event interface.
    ComPtr<IProvideClassInfo2> info;
    ASSERT_EQ(control->QueryInterface(IID_IProvideClassInfo2, info.PutVoid()), S_OK);
    GUID events{};
    ASSERT_EQ(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &events), S_OK);
    EXPECT_EQ(events, drawerctl::DIID__IOPOSCashDrawerEvents);
    ComPtr<ITypeInfo> classInfo;
    ASSERT_EQ(info->GetClassInfo(classInfo.Put()), S_OK);
    ComPtr<ITypeLib> library;
    UINT index = 0;
    ASSERT_EQ(classInfo->GetContainingTypeLib(library.Put(), &index), S_OK);
    BSTR name = nullptr;
    BSTR doc = nullptr;
    ASSERT_EQ(library->GetDocumentation(-1, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(std::u16string(BstrView(name)), u"OposCashDrawerLib");
    EXPECT_EQ(std::u16string(BstrView(doc)), u"Korvane OPOS CashDrawer Library");
    SysFreeString(name);
    SysFreeString(doc);
    ComPtr<ITypeInfo> eventInfo;
    ASSERT_EQ(library->GetTypeInfoOfGuid(drawerctl::DIID__IOPOSCashDrawerEvents, eventInfo.Put()), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(eventInfo->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->cFuncs, 2);
    eventInfo->ReleaseTypeAttr(attr);
    eventInfo.Reset();
    library.Reset();
    classInfo.Reset();
    info.Reset();

    service.Reset();
    control.Reset();
    EXPECT_EQ(canUnload_(), S_OK) << "nothing of the module lives";
}

}  // namespace
