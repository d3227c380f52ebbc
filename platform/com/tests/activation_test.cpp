// Activation: ProgIDs, the loading of in-process servers and their checks.
#include "platform/com/activation.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/com/message_queue.h"
#include "platform/com/object.h"
#include "platform/com/registrar.h"
#include "platform/registry/registry.h"

using namespace kov::com;

namespace {

// The two class ids differ only in their last byte, 0x7D against 0x7E.
constexpr CLSID kClsidTestObject = {0x5E8B1C1A, 0x7F44, 0x4B0E, {0x9B, 0x1E, 0x2D, 0x3C, 0x4A, 0x5B, 0x6C, 0x7D}};
// A class id the server does not make.
constexpr CLSID kClsidOther = {0x5E8B1C1A, 0x7F44, 0x4B0E, {0x9B, 0x1E, 0x2D, 0x3C, 0x4A, 0x5B, 0x6C, 0x7E}};

// Registers clsid with server path (and ProgID "Test.Object" for the test object).
void RegisterClass(const CLSID& clsid, const std::string& path) {
    // The tables are built from the innermost outwards. Each RegistrarKey only views its values
    // and subkeys, so these arrays must live until RegistrarRegister returns.
    const RegistrarValue threading[] = {{u"ThreadingModel", u"Apartment"}};
    const RegistrarKey inproc[] = {{u"InprocServer32", RegistrarRule::Normal, u"%MODULE%", threading}};
    // ForceRemove clears the class key first, so registering the same class again with another
    // path leaves nothing of the earlier entry.
    const RegistrarKey classKey[] = {{u"%CLSID%", RegistrarRule::ForceRemove, u"Test", {}, inproc}};
    const RegistrarKey progIdClsid[] = {{u"CLSID", RegistrarRule::Normal, u"%CLSID%"}};
    const RegistrarKey keys[] = {{u"CLSID", RegistrarRule::NoRemove, nullptr, {}, classKey},
                                 {u"Test.Object", RegistrarRule::Normal, u"Test", {}, progIdClsid}};
    // "%CLSID%" serves twice: as the name of the class key and as the text below the ProgID.
    const RegistrarReplacement repl[] = {{u"%MODULE%", Utf8ToUtf16(path)}, {u"%CLSID%", GuidToWideString(clsid)}};
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(RegistrarRegister(kov::reg::HKEY_CLASSES_ROOT, keys, repl), S_OK);
}

class ActivationTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/comactXXXXXX";
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Set before anything touches the registry, so each test works with a file in its own
        // temporary folder.
        setenv("KOV_REGISTRY_FILE", (dir_ + "/registry.reg").c_str(), 1);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }
    void TearDown() override {
        // Undoes SetUp in reverse: the apartment is left before the variable and the folder go.
        CoUninitialize();
        unsetenv("KOV_REGISTRY_FILE");
        std::filesystem::remove_all(dir_);
    }
    // A copy of the server below dir_ with the given file and folder modes.
    std::string CopyOfServer(const std::string& name, mode_t fileMode, mode_t folderMode) {
        const std::string folder = dir_ + "/" + name;
        std::filesystem::create_directories(folder);
        const std::string path = folder + "/libserver.so";
        std::filesystem::copy_file(TEST_SERVER_PATH, path);
        // chmod ignores the umask, so the copy has exactly the modes the case asks for, whatever
        // the environment.
        chmod(path.c_str(), fileMode);
        chmod(folder.c_str(), folderMode);
        return path;
    }
    std::string dir_;
};

TEST_F(ActivationTest, ProgIdLeadsToAnObjectOfTheServer) {
    RegisterClass(kClsidTestObject, TEST_SERVER_PATH);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"test.OBJECT", &clsid), S_OK) << "ProgIDs ignore case";
    EXPECT_EQ(clsid, kClsidTestObject);
    ComPtr<IDispatch> object;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, object.PutVoid()), S_OK);
    // The interface takes names as non-const pointers, hence the cast.
    LPOLESTR name = const_cast<LPOLESTR>(u"Add");
    DISPID id = 0;
    ASSERT_EQ(object->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
    // DISPPARAMS lists arguments last first, so 4 is the first parameter here; the expected sum of
    // 7 is the same in either order.
    VARIANT args[2] = {VariantI4(3), VariantI4(4)};
    DISPPARAMS params{args, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(object->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.lVal, 7);
}

TEST_F(ActivationTest, AServerIsLoadedOnceAndKnowsWhileItsObjectsLive) {
    RegisterClass(kClsidTestObject, TEST_SERVER_PATH);
    ComPtr<IUnknown> first, second;
    ASSERT_EQ(CoCreateInstance(kClsidTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, first.PutVoid()), S_OK);
    // Compared with itself later instead of with a fixed number, because other tests in this
    // process may have loaded modules too.
    const std::size_t loaded = CoLoadedModuleCount();
    ASSERT_EQ(CoCreateInstance(kClsidTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, second.PutVoid()), S_OK);
    EXPECT_EQ(CoLoadedModuleCount(), loaded) << "the same path is not loaded again";

    // RTLD_NOLOAD gives a handle only when the library is already in the process, so it proves the
    // load without causing one. It still adds a reference, which dlclose gives back.
    void* handle = dlopen(TEST_SERVER_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr) << "the server is loaded";
    auto canUnload = reinterpret_cast<DllCanUnloadNowFunction>(dlsym(handle, "DllCanUnloadNow"));
    ASSERT_NE(canUnload, nullptr);
    // Two objects live, then one, then none: the server must answer S_FALSE twice and S_OK only
    // after the last release.
    EXPECT_EQ(canUnload(), S_FALSE);
    first.Reset();
    EXPECT_EQ(canUnload(), S_FALSE);
    second.Reset();
    EXPECT_EQ(canUnload(), S_OK);
    dlclose(handle);
}

TEST_F(ActivationTest, EachRefusalHasItsCode) {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(u"No.Such.ProgId", &clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(CLSIDFromProgID(u"", &clsid), CO_E_CLASSSTRING);
    ComPtr<IUnknown> object;
    // This has to run before the first RegisterClass call, while the test's registry has no such
    // class.
    EXPECT_EQ(CoCreateInstance(kClsidTestObject, nullptr, CLSCTX_ALL, IID_IUnknown, object.PutVoid()),
              REGDB_E_CLASSNOTREG)
        << "nothing registered";

    RegisterClass(kClsidOther, TEST_SERVER_PATH);
    // Here the class is registered and its server loads, but the server doesn't make that id, so
    // the code differs from the unregistered case.
    EXPECT_EQ(CoCreateInstance(kClsidOther, nullptr, CLSCTX_ALL, IID_IUnknown, object.PutVoid()),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(CoCreateInstance(kClsidOther, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, object.PutVoid()),
              REGDB_E_CLASSNOTREG)
        << "only in-process servers exist";

    struct Case {
        const char* what;
        std::string path;
        HRESULT expected;
    };
    // The copies are made while this array is initialised, before any case runs. 0664 differs from
    // the last case by the group's write bit, and 0777 tests the folder while the file itself
    // stays at 0755. The last case uses the same helper with 0755 for both, which shows that the
    // refusals come from the modes and not from copying or the temporary folder.
    const Case cases[] = {
        {"relative path", "libserver.so", E_ACCESSDENIED},
        {"file writable by others", CopyOfServer("open-file", 0666, 0755), E_ACCESSDENIED},
        {"file writable by the group", CopyOfServer("group-file", 0664, 0755), E_ACCESSDENIED},
        {"folder writable by others", CopyOfServer("open-folder", 0755, 0777), E_ACCESSDENIED},
        {"missing file", dir_ + "/missing/libserver.so", E_MOD_NOT_FOUND},
        {"no DllGetClassObject", SLOTS_LIBRARY_PATH, CO_E_ERRORINDLL},
        {"a safe copy", CopyOfServer("safe", 0755, 0755), S_OK},
    };
    for (const Case& c : cases) {
        // Every case reuses one class id, so each registration replaces the path of the case
        // before.
        RegisterClass(kClsidTestObject, c.path);
        EXPECT_EQ(CoCreateInstance(kClsidTestObject, nullptr, CLSCTX_ALL, IID_IUnknown, object.PutVoid()), c.expected)
            << c.what;
    }
}

UINT g_received = 0;
LRESULT ReceiverProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Messages below WM_USER, such as those a window gets on creation or destruction, are not
    // recorded.
    if (message >= WM_USER) g_received = message;
    return DefWindowProc(hwnd, message, wParam, lParam);
}

TEST_F(ActivationTest, QueuesAndThreadIdsAreOnePerProcess) {
    // The server holds its own copy of this layer; a host pumps for both.
    RegisterClass(kClsidTestObject, TEST_SERVER_PATH);
    ComPtr<IUnknown> object;  // loads the server
    ASSERT_EQ(CoCreateInstance(kClsidTestObject, nullptr, CLSCTX_ALL, IID_IUnknown, object.PutVoid()), S_OK);
    void* handle = dlopen(TEST_SERVER_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    // These functions run inside the server, on its own copy of the layer.
    auto post = reinterpret_cast<bool (*)(HWND, UINT)>(dlsym(handle, "TestServerPost"));
    auto threadId = reinterpret_cast<DWORD (*)()>(dlsym(handle, "TestServerThreadId"));
    ASSERT_TRUE(post != nullptr && threadId != nullptr);
    EXPECT_EQ(threadId(), GetCurrentThreadId());

    // Qualified because the helper RegisterClass in this file's unnamed namespace hides the one
    // that registers window classes.
    ASSERT_TRUE(::kov::com::RegisterClass(WNDCLASS{&ReceiverProc, 0, u"HW_Receiver"}));
    HWND hwnd = CreateWindowEx(u"HW_Receiver", u"", nullptr);
    ASSERT_NE(hwnd, nullptr);
    g_received = 0;
    EXPECT_TRUE(post(hwnd, WM_USER + 5));
    // One message posted through the server's copy must come out of the queue pumped by the test's
    // copy. A queue per copy would give 0 here and leave g_received at 0.
    EXPECT_EQ(PumpMessages(0), 1);
    EXPECT_EQ(g_received, WM_USER + 5);
    // The window goes before the class it was made from.
    DestroyWindow(hwnd);
    UnregisterClass(u"HW_Receiver");
    dlclose(handle);
}

TEST_F(ActivationTest, ApartmentsNest) {
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE) << "SetUp entered it already";
    // The S_FALSE call counts as an entry too and needs its own exit; TearDown balances only the
    // one from SetUp.
    CoUninitialize();
    // A refused call enters nothing, so no CoUninitialize follows.
    EXPECT_EQ(CoInitializeEx(nullptr, 77), E_INVALIDARG);
}

}  // namespace
