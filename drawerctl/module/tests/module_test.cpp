// libdrawerctl.so as a host meets it: the keys its registration writes and
// removes, the six ProgIDs, creation of both classes from one loaded module,
// the unload answer, the DISPIDs and the type library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "drawerctl/common/cash_drawer_ids.h"
#include "oposkit/testing/opos_device_kit.h"
#include "oposkit/testing/server_test_kit.h"
#include "platform/com/activation.h"
#include "platform/com/object.h"
#include "platform/com/typeinfo.h"
#include "platform/registry/registry.h"

using namespace kov::com;
namespace reg = kov::reg;

namespace {

using opos_test::DispIdOf;
using opos_test::RegistryKeyExists;

// The library is loaded once for the whole suite, while each test gets its own folder and its own
// CoInitialize. Tests therefore share the module's state and must release every object they
// create.
class ModuleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = opos_test::LoadedServer::Load(DRAWERCTL_MODULE_PATH); }
    void SetUp() override {
        folder_.Make("dctlmod", true);
        // A load that failed in SetUpTestSuite shows up here, before a test calls through one of
        // the library's entry points.
        ASSERT_TRUE(server_.Complete());
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }
    // Undoes SetUp in reverse order: COM is shut down while the folder still exists.
    void TearDown() override {
        CoUninitialize();
        folder_.Remove();
    }
    // The values are written out again instead of being taken from the module's kServerNames, so
    // an unintended change there makes the tests fail. Change both together.
    static opos_test::ExpectedServer Expected() {
        return {u"OPOS.CashDrawer",
                u"KorvaneOPOS.POSCashDrawerCtrl",
                u"KorvaneOPOS.POSCashDrawerSO",
                u"Korvane OPOS POSCashDrawer Control 1.0",
                u"Korvane OPOS POSCashDrawer Service Object 1.0",
                u"OPOS 1.13. Build 000; 2009/12/31.",
                u"Korvane OPOS CashDrawer Library",
                u"win64",
                drawerctl::CLSID_OPOSCashDrawer,
                drawerctl::CLSID_KPOSCashDrawerSO,
                drawerctl::LIBID_OposCashDrawerLib,
                opos_test::ResolvedModulePath(DRAWERCTL_MODULE_PATH)};
    }

    opos_test::TestFolder folder_;
    static inline opos_test::LoadedServer server_;
};

TEST_F(ModuleTest, RegistrationWritesBothScriptsAndTheLibrary) {
    ASSERT_EQ(server_.registerServer(), S_OK);
    opos_test::ExpectRegistered(Expected());

    // All six ProgIDs resolve.
    for (const char16_t* progId : {u"OPOS.CashDrawer", u"OPOS.CashDrawer.1.13", u"KorvaneOPOS.POSCashDrawerCtrl",
                                   u"KorvaneOPOS.POSCashDrawerCtrl.1.0"}) {
        // Cleared on each pass, so a lookup that fails cannot pass the comparison with the class
        // id left by the previous name.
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
    ASSERT_TRUE(opos_test::WriteOposDevice(u"CashDrawer", u"D1", u"KorvaneOPOS.POSCashDrawerSO", nullptr));
    ASSERT_EQ(server_.unregisterServer(), S_OK);
    opos_test::ExpectUnregistered(Expected());
    EXPECT_TRUE(RegistryKeyExists(u"CLSID"));
    reg::HKEY device = nullptr;
    // Opening the key for reading is the existence check; nothing is read from it.
    EXPECT_EQ(reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, u"SOFTWARE\\OLEforRetail\\ServiceOPOS\\CashDrawer\\D1", 0,
                                reg::KEY_READ, &device),
              reg::ERROR_SUCCESS);
    reg::RegCloseKey(device);
}

TEST_F(ModuleTest, BothClassesComeFromOneLoadedModuleWithTheirDispids) {
    // Registers again for itself, since the registration test ends with the server unregistered.
    ASSERT_EQ(server_.registerServer(), S_OK);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"OPOS.CashDrawer", &clsid), S_OK);
    // The baseline: with no object alive the library may go. The same question is asked again with
    // both objects alive and after their release.
    EXPECT_EQ(server_.canUnload(), S_OK);
    ComPtr<IDispatch> control;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, control.PutVoid()), S_OK);
    // Counted after the control exists, so its module is already included; an unchanged count
    // after the second creation means the service object came from the same one.
    const std::size_t loaded = CoLoadedModuleCount();
    ComPtr<IDispatch> service;
    ASSERT_EQ(CLSIDFromProgID(u"KorvaneOPOS.POSCashDrawerSO", &clsid), S_OK);
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, service.PutVoid()), S_OK);
    EXPECT_EQ(CoLoadedModuleCount(), loaded) << "one module for both";
    // S_FALSE is also a success code, so only an exact comparison tells "in use" from "may
    // unload".
    EXPECT_EQ(server_.canUnload(), S_FALSE) << "while a control or service object lives";

    struct Name {
        const char16_t* name;
        DISPID id;
    };
    // Clients may have these numbers compiled in, so a changed id breaks them even though lookup
    // by name still works.
    for (const Name& n : {Name{u"SODirectIO", 2}, Name{u"SOStatusUpdate", 5}, Name{u"SOProcessID", 9},
                          Name{u"OpenResult", 49}, Name{u"Open", 37}, Name{u"OpenDrawer", 60},
                          Name{u"WaitForDrawerClose", 61}, Name{u"CapStatusMultiDrawerDetect", 52},
                          Name{u"UpdateFirmware", 47}, Name{u"DebugINIFile", 500}}) {
        EXPECT_EQ(DispIdOf(control.Get(), n.name), n.id) << Utf16ToUtf8(n.name);
    }
    EXPECT_EQ(DispIdOf(control.Get(), u"SOData"), DISPID_UNKNOWN) << "the callbacks it does not take end in Dummy";
    // The service object numbers its methods separately: WaitForDrawerClose is 13 here but 61 on
    // the control, and UpdateFirmware is 23 against 47.
    for (const Name& n : {Name{u"COFreezeEvents", 1}, Name{u"OpenService", 6}, Name{u"WaitForDrawerClose", 13},
                          Name{u"ResetStatistics", 19}, Name{u"UpdateFirmware", 23}}) {
        EXPECT_EQ(DispIdOf(service.Get(), n.name), n.id) << Utf16ToUtf8(n.name);
    }
    EXPECT_EQ(DispIdOf(service.Get(), u"GetOpenResult"), DISPID_UNKNOWN);

    // The type library describes the control's class and its event interface.
    ComPtr<IProvideClassInfo2> info;
    // From here each step leads to the next: the control gives its class info, that gives the
    // library containing it, and the library gives the event interface by its id.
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
    // Index -1 asks for the name and description of the library itself instead of one of its
    // types. Both strings belong to the caller and are freed below.
    ASSERT_EQ(library->GetDocumentation(-1, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(std::u16string(BstrView(name)), u"OposCashDrawerLib");
    EXPECT_EQ(std::u16string(BstrView(doc)), u"Korvane OPOS CashDrawer Library");
    SysFreeString(name);
    SysFreeString(doc);
    ComPtr<ITypeInfo> eventInfo;
    ASSERT_EQ(library->GetTypeInfoOfGuid(drawerctl::DIID__IOPOSCashDrawerEvents, eventInfo.Put()), S_OK);
    TYPEATTR* attr = nullptr;
    // The attributes belong to the type info, so they are handed back through ReleaseTypeAttr
    // before eventInfo is reset.
    ASSERT_EQ(eventInfo->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->cFuncs, 2);
    eventInfo->ReleaseTypeAttr(attr);
    // Every reference is dropped before the last canUnload, since one still held could keep the
    // module in use and turn the expected S_OK into S_FALSE.
    eventInfo.Reset();
    library.Reset();
    classInfo.Reset();
    info.Reset();

    service.Reset();
    control.Reset();
    EXPECT_EQ(server_.canUnload(), S_OK) << "nothing of the module lives";
}

}  // namespace
