// libprinterctl.so as a host meets it: the keys its registration writes and
// removes, creation by ProgID, one load for many objects, the unload answer,
// and the names and interfaces of both classes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "oposkit/testing/opos_device_kit.h"
#include "oposkit/testing/server_test_kit.h"
#include "platform/com/activation.h"
#include "platform/com/dispatch.h"
#include "platform/com/message_queue.h"
#include "platform/com/object.h"
#include "platform/com/typeinfo.h"
#include "platform/folders/testing/temp_root.h"
#include "platform/registry/registry.h"
#include "printerctl/common/pos_printer_ids.h"

using namespace kov::com;
namespace reg = kov::reg;

namespace {

using opos_test::RegistryKeyExists;

// The zeroed address leaves the port at 0, which asks the kernel to pick a free one on the
// loopback interface; getsockname then reads back the number it chose. The socket is closed before
// the return so that another program can bind that port, which means the number is picked but not
// reserved.
int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    return ntohs(addr.sin_port);
}

// What the library needs at load time is shared by the suite through static members, and the
// library is loaded once. Each test gets its own folder and its own CoInitialize, so a test that
// needs registry keys calls registerServer itself instead of relying on an earlier test.
class ModuleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The library makes the process's protocol client when it is loaded:
        // its settings must be in place before.
        suiteTree_ = std::make_unique<kov::testing::TempRoot>("pctlmodsuite");
        suiteDir_ = suiteTree_->Dir();
        port_ = FreePort();
        // The last argument, 1, replaces a value inherited from the environment. The service
        // folder named next does not exist yet: the test with the fake printgate creates and fills
        // it before it opens the device.
        setenv("PRINTERCTL_ENDPOINT", ("tcp://127.0.0.1:" + std::to_string(port_)).c_str(), 1);
        setenv("PRINTERCTL_SERVICE_DIR", (suiteDir_ + "/bin").c_str(), 1);
        setenv("PRINTERCTL_REPLY_TIMEOUT_MS", "20000", 1);
        server_ = opos_test::LoadedServer::Load(PRINTERCTL_MODULE_PATH);
    }
    void SetUp() override {
        folder_.Make("pctlmod", false);
        // The load result is checked here because a failure has to stop each test body before it
        // calls through server_.
        ASSERT_TRUE(server_.Complete());
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }
    void TearDown() override {
        // The ComPtr locals of a test body are already released when this runs, so no object
        // outlives the COM set-up of its thread.
        CoUninitialize();
        folder_.Remove();
    }
    // One description serves the checks after registering and after unregistering, so a changed
    // name or id is edited once. The values are positional and must stay in the field order of
    // ExpectedServer.
    static opos_test::ExpectedServer Expected() {
        return {u"OPOS.POSPrinter",
                u"KorvaneOPOS.POSPrinterCtrl",
                u"KorvaneOPOS.POSPrinterSO",
                u"Korvane OPOS POSPrinter Control 1.0",
                u"Korvane OPOS POSPrinter Service Object 1.0",
                u"Korvane OPOS 1.0. Build 001; 2010/07/21",
                u"Korvane OPOS Printer Library",
                u"win32",
                printerctl::CLSID_OPOSPOSPrinter,
                printerctl::CLSID_KPOSPrinterSO,
                printerctl::LIBID_OposPOSPrinterLib,
                opos_test::ResolvedModulePath(PRINTERCTL_MODULE_PATH)};
    }

    static void TearDownTestSuite() {
        // Ends a fake printgate that is still running (it ends on Exit otherwise).
        std::ifstream starts(suiteDir_ + "/starts.txt");
        std::string word;
        // A record in starts.txt is read as three fields separated by white space, and the middle
        // one is the process id: "a 4711 b" sends SIGTERM to 4711. The outer fields are only
        // stepped over. Without the file the first read fails and nothing is signalled.
        int pid = 0;
        while (starts >> word >> pid >> word) kill(pid, SIGTERM);
        // Dropped last, since starts.txt lies inside this tree.
        suiteTree_.reset();
    }

    opos_test::TestFolder folder_;
    // A pointer, so that the tree is made in SetUpTestSuite and dropped in TearDownTestSuite and
    // not at static initialisation and process exit.
    static inline std::unique_ptr<kov::testing::TempRoot> suiteTree_;
    static inline std::string suiteDir_;
    static inline int port_ = 0;
    static inline opos_test::LoadedServer server_;
};

TEST_F(ModuleTest, RegistrationWritesTheKeysOfBothClassesAndTheLibrary) {
    ASSERT_EQ(server_.registerServer(), S_OK);
    opos_test::ExpectRegistered(Expected());
    const std::u16string cls = u"CLSID\\" + GuidToWideString(printerctl::CLSID_OPOSPOSPrinter);

    // a and b take the control's two ProgIDs, which must lead to one class; c takes the service
    // object's.
    CLSID a{}, b{}, c{};
    ASSERT_EQ(CLSIDFromProgID(u"OPOS.POSPrinter", &a), S_OK);
    ASSERT_EQ(CLSIDFromProgID(u"KorvaneOPOS.POSPrinterCtrl", &b), S_OK);
    ASSERT_EQ(CLSIDFromProgID(u"KorvaneOPOS.POSPrinterSO", &c), S_OK);
    EXPECT_EQ(a, b);
    EXPECT_EQ(c, printerctl::CLSID_KPOSPrinterSO);

    // A key left below a class key is gone after registering again.
    reg::HKEY stale = nullptr;
    ASSERT_EQ(reg::RegCreateKeyEx(reg::HKEY_CLASSES_ROOT, (cls + u"\\Stale").c_str(), 0, nullptr, 0,
                                  reg::KEY_ALL_ACCESS, nullptr, &stale, nullptr),
              reg::ERROR_SUCCESS);
    reg::RegCloseKey(stale);
    ASSERT_EQ(server_.registerServer(), S_OK);
    EXPECT_FALSE(RegistryKeyExists(cls + u"\\Stale"));

    ASSERT_EQ(server_.unregisterServer(), S_OK);
    opos_test::ExpectUnregistered(Expected());
    // Unregistering may remove only the library's own entries: CLSID and TypeLib are parents that
    // other servers' keys share.
    EXPECT_TRUE(RegistryKeyExists(u"CLSID")) << "the class root stays";
    EXPECT_TRUE(RegistryKeyExists(u"TypeLib"));
    EXPECT_EQ(CLSIDFromProgID(u"OPOS.POSPrinter", &a), CO_E_CLASSSTRING);
}

TEST_F(ModuleTest, ControlsComeByProgIdFromOneLoadedModule) {
    ASSERT_EQ(server_.registerServer(), S_OK);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"OPOS.POSPrinter", &clsid), S_OK);
    // Asked before the first object exists, this gives the starting state that the last canUnload
    // of this test must return to.
    EXPECT_EQ(server_.canUnload(), S_OK);
    ComPtr<IDispatch> first, second;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, first.PutVoid()), S_OK);
    // Counted after the first creation, because that call may itself load the module. The second
    // creation is compared with this count, so the test depends on no absolute number.
    const std::size_t loaded = CoLoadedModuleCount();
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, second.PutVoid()), S_OK);
    EXPECT_EQ(CoLoadedModuleCount(), loaded) << "the module is loaded once";
    EXPECT_EQ(server_.canUnload(), S_FALSE) << "while a control lives";

    struct Name {
        const char16_t* name;
        DISPID id;
    };
    // A host that bound early calls by number and never looks the name up, so a changed id would
    // break it even while the name still resolves.
    for (const Name& n : {Name{u"Open", 37}, Name{u"PrintNormal", 168}, Name{u"OpenResult", 49},
                          Name{u"DebugINIFile", 500}, Name{u"Test", 601}}) {
        EXPECT_EQ(opos_test::DispIdOf(first.Get(), n.name, 0x400), n.id) << Utf16ToUtf8(n.name);
    }
    for (const IID* iid : {&printerctl::IID_IOPOSPOSPrinter, &printerctl::IID_IOPOSPOSPrinter_1_13,
                           &printerctl::IID_IOPOSPOSPrinter_1_10, &printerctl::IID_IOPOSPOSPrinter_1_10_zz,
                           &printerctl::IID_IOPOSPOSPrinter_1_9, &printerctl::IID_IOPOSPOSPrinter_1_8,
                           &printerctl::IID_IOPOSPOSPrinter_1_7, &printerctl::IID_IOPOSPOSPrinter_1_5,
                           &oposkit::IID_IKOV_ControlUtilityFunctions}) {
        // Scoped to one pass, so each reference from QueryInterface is released at once and does
        // not disturb the canUnload answers below.
        ComPtr<IUnknown> p;
        EXPECT_EQ(first->QueryInterface(*iid, p.PutVoid()), S_OK) << GuidToString(*iid);
    }

    ComPtr<IDispatch> service;
    ASSERT_EQ(CoCreateInstance(printerctl::CLSID_KPOSPrinterSO, nullptr, CLSCTX_ALL, IID_IDispatch,
                               service.PutVoid()),
              S_OK);
    for (const Name& n : {Name{u"PrintNormal", 21}, Name{u"GetOpenResult", 39}}) {
        EXPECT_EQ(opos_test::DispIdOf(service.Get(), n.name, 0x800), n.id) << Utf16ToUtf8(n.name);
    }
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(service->GetTypeInfo(0, 0, info.Put()), S_OK);
    BSTR name = nullptr;
    // The name comes back as a BSTR owned by the caller, hence the SysFreeString after the
    // comparison.
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(BstrView(name), u"IKPOSPrinterSO");
    SysFreeString(name);
    EXPECT_EQ(server_.canUnload(), S_FALSE) << "a held type info keeps the module";
    // Released one at a time: with the type info, the service and the first control gone, the
    // second control alone must still hold the module, and only its release turns the answer to
    // S_OK.
    info.Reset();
    service.Reset();
    first.Reset();
    EXPECT_EQ(server_.canUnload(), S_FALSE);
    second.Reset();
    EXPECT_EQ(server_.canUnload(), S_OK) << "nothing of the module lives";
    // A type library id is not a class id, so creation must fail. first can take the result
    // because it was reset above.
    EXPECT_EQ(CoCreateInstance(printerctl::LIBID_OposPOSPrinterLib, nullptr, CLSCTX_ALL, IID_IUnknown,
                               first.PutVoid()),
              REGDB_E_CLASSNOTREG);
}

// An event sink that keeps the names of the events it got.
struct IEvents : IDispatch {
    virtual HRESULT DirectIOEvent(std::int32_t, std::int32_t*, BSTR*) = 0;
    virtual HRESULT ErrorEvent(std::int32_t, std::int32_t, std::int32_t, std::int32_t*) = 0;
    virtual HRESULT OutputCompleteEvent(std::int32_t) = 0;
    virtual HRESULT StatusUpdateEvent(std::int32_t) = 0;
};
// Events arrive through IDispatch under the ids in the table, and each handler only records its
// name through Add, so a test can ask which events were delivered.
class NamesSink final : public ComObjectBase, public DispatchImpl<IEvents, NamesSink> {
public:
    explicit NamesSink(ComModule& module) : ComObjectBase(module) {}
    // The map lists IID_IDispatch and has no entry for the events interface id; the Advise in the
    // test below must succeed with that.
    KOV_COM_IUNKNOWN_IMPL({&IID_IDispatch, static_cast<IEvents*>(this)})
    static const DispatchTable& DispatchTableGet() {
        static constexpr DispMember kMembers[] = {
            DispMethod<&NamesSink::DirectIOEvent, false>(u"DirectIOEvent", 2),
            DispMethod<&NamesSink::ErrorEvent, false>(u"ErrorEvent", 3),
            DispMethod<&NamesSink::OutputCompleteEvent, false>(u"OutputCompleteEvent", 4),
            DispMethod<&NamesSink::StatusUpdateEvent, false>(u"StatusUpdateEvent", 5),
        };
        static constexpr DispatchTable kTable{kMembers};
        return kTable;
    }
    HRESULT DirectIOEvent(std::int32_t, std::int32_t*, BSTR*) override { return Add("DirectIO"); }
    HRESULT ErrorEvent(std::int32_t, std::int32_t, std::int32_t, std::int32_t*) override { return Add("Error"); }
    HRESULT OutputCompleteEvent(std::int32_t) override { return Add("OutputComplete"); }
    HRESULT StatusUpdateEvent(std::int32_t) override { return Add("StatusUpdate"); }
    std::vector<std::string> events;

private:
    HRESULT Add(const char* name) {
        events.push_back(name);
        return S_OK;
    }
};

// Keeps the two results apart: the return value tells whether the call was made, rc what the
// method answered. rc is -1 when the result is no VT_I4, and may be null, as for property puts.
HRESULT Invoke(IDispatch* object, const char16_t* name, WORD kind, std::vector<VARIANT> args, std::int32_t* rc) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = 0;
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, 0x400, &id);
    if (FAILED(hr)) return hr;
    // DISPPARAMS takes the last argument first: PrintNormal(2, text) is passed as text, 2. The
    // copies share their BSTRs with args, so only this vector is cleared, after the call.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    const bool isPut = kind == DISPATCH_PROPERTYPUT;
    // A property put must name its value with DISPID_PROPERTYPUT; a method call has no named
    // argument.
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), isPut ? &put : nullptr,
                      static_cast<UINT>(reversed.size()), isPut ? 1u : 0u};
    VARIANT result;
    VariantInit(&result);
    hr = object->Invoke(id, IID_NULL, 0x400, kind, &params, &result, nullptr, nullptr);
    if (rc != nullptr) *rc = result.vt == VT_I4 ? result.lVal : -1;
    VariantClear(&result);
    for (VARIANT& v : reversed) VariantClear(&v);
    return hr;
}

// The real service object against the recording fake printgate, which it
// starts itself: a failing asynchronous print raises an Error event on the
// job thread; disabling the device meanwhile returns instead of waiting for
// that thread, which waits for this one.
TEST_F(ModuleTest, DisablingWhileTheJobThreadHandsAnErrorOverReturns) {
    ASSERT_EQ(server_.registerServer(), S_OK);
    std::filesystem::create_directories(suiteDir_ + "/bin");
    chmod((suiteDir_ + "/bin").c_str(), 0700);
    std::filesystem::copy_file(FAKE_PRINTGATE_SCRIPT, suiteDir_ + "/bin/printgate",
                               std::filesystem::copy_options::overwrite_existing);
    chmod((suiteDir_ + "/bin/printgate").c_str(), 0755);
    // One scripted reply under key 19: code 111 with the text "jam". The temporary stream closes
    // at the end of the statement, so the file is complete before the fake starts.
    std::ofstream(suiteDir_ + "/config.json") << R"({"replies": {"19": [{"errorCode": 111, "errorText": "jam"}]}})";
    // The fake inherits these variables when it is started, so they must be set before Open.
    setenv("FAKE_PRINTGATE_PROTO", FAKE_PRINTGATE_PROTO_FILE, 1);
    setenv("FAKE_PRINTGATE_PROTOC", FAKE_PRINTGATE_PROTOC_PATH, 1);
    setenv("FAKE_PRINTGATE_RECORD", (suiteDir_ + "/record.txt").c_str(), 1);
    setenv("FAKE_PRINTGATE_CONFIG", (suiteDir_ + "/config.json").c_str(), 1);
    setenv("FAKE_PRINTGATE_STARTS", (suiteDir_ + "/starts.txt").c_str(), 1);
    setenv("FAKE_PRINTGATE_WORKDIR", suiteDir_.c_str(), 1);
    // Links the name Printer1 to the service object's ProgID, which is how Open below reaches the
    // real service object.
    ASSERT_TRUE(opos_test::WriteOposDevice(u"POSPrinter", u"Printer1", u"KorvaneOPOS.POSPrinterSO", u"TEST1"));

    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"OPOS.POSPrinter", &clsid), S_OK);
    ComPtr<IDispatch> control;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, control.PutVoid()), S_OK);
    // The sink counts against its own module, not the library's. It is declared before the sink
    // because it must outlive it.
    ComModule sinkModule;
    ComPtr<NamesSink> sink(new NamesSink(sinkModule));
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(control->QueryInterface(IID_IConnectionPointContainer, container.PutVoid()), S_OK);
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(printerctl::DIID__IOPOSPOSPrinterEvents, point.Put()), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(static_cast<IEvents*>(sink.Get()), &cookie), S_OK);

    std::int32_t rc = -1;
    ASSERT_EQ(Invoke(control.Get(), u"Open", DISPATCH_METHOD, {VariantBstr(SysAllocString(u"Printer1"))}, &rc), S_OK);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(Invoke(control.Get(), u"ClaimDevice", DISPATCH_METHOD, {VariantI4(1000)}, &rc), S_OK);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(Invoke(control.Get(), u"DeviceEnabled", DISPATCH_PROPERTYPUT, {VariantBool(true)}, nullptr), S_OK);
    // Must precede PrintNormal: only an asynchronous print answers 0 at once and reports its
    // failure later as an event.
    ASSERT_EQ(Invoke(control.Get(), u"AsyncMode", DISPATCH_PROPERTYPUT, {VariantBool(true)}, nullptr), S_OK);
    ASSERT_EQ(Invoke(control.Get(), u"PrintNormal", DISPATCH_METHOD,
                     {VariantI4(2), VariantBstr(SysAllocString(u"will jam"))}, &rc),
              S_OK);
    EXPECT_EQ(rc, 0) << "queued";

    // The job thread's Error event waits in this thread's queue.
    constexpr UINT kErrorMessage = WM_USER + 102;
    MSG msg;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // PM_NOREMOVE only looks, so the hand-over stays pending and the job thread stays blocked,
    // which is the state under test. Equal bounds let no other message match, and the deadline
    // turns a missing hand-over into a failure instead of an endless loop.
    while (!PeekMessage(&msg, nullptr, kErrorMessage, kErrorMessage, PM_NOREMOVE)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no Error hand-over";
        std::this_thread::yield();
    }
    // This thread dispatches nothing during the call, so a disable that waited for the job thread
    // would never return.
    EXPECT_EQ(Invoke(control.Get(), u"DeviceEnabled", DISPATCH_PROPERTYPUT, {VariantBool(false)}, nullptr), S_OK);
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    // Checked after the queue is drained, so an event still waiting there would have reached the
    // sink by now.
    EXPECT_TRUE(std::find(sink->events.begin(), sink->events.end(), "Error") == sink->events.end())
        << "the hand-over gave up: its event is dropped";

    ASSERT_EQ(Invoke(control.Get(), u"ReleaseDevice", DISPATCH_METHOD, {}, &rc), S_OK);
    ASSERT_EQ(Invoke(control.Get(), u"Close", DISPATCH_METHOD, {}, &rc), S_OK);
    EXPECT_EQ(rc, 0);
    // Ends the control's hold on the sink first. Locals are destroyed in reverse order, so sink
    // and sinkModule go before control, which would otherwise still be connected to a sink whose
    // module is gone.
    point->Unadvise(cookie);
}

}  // namespace
