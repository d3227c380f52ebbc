// What a POS application is told after drawerhub ended: the control made by
// its ProgID from libdrawerctl.so, opened, claimed and enabled on the real
// drawerhub it starts (on the simulated drawer library, a free port, a root
// and IPC prefix of its own), drawerhub killed and its end awaited by pidfd.
// Whatever the application asks first after the end, that call answers 111
// with the end in ErrorString, and so does every call after it; ReleaseDevice
// and Close answer 0.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "oposkit/testing/opos_device_kit.h"
#include "oposkit/testing/service_life_kit.h"
#include "platform/com/activation.h"
#include "platform/com/object.h"
#include "platform/reqserver/testing/zmq_test_client.h"

using namespace kov::com;
namespace fs = std::filesystem;

namespace {

DISPID IdOf(IDispatch* object, const char16_t* name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = DISPID_UNKNOWN;
    object->GetIDsOfNames(IID_NULL, names, 1, 0x400, &id);
    return id;
}

// A method's 32-bit result (its arguments in their order, cleared after);
// -1 when the call itself failed.
std::int32_t Call(IDispatch* object, const char16_t* name, std::vector<VARIANT> args = {}) {
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    VARIANT result;
    VariantInit(&result);
    const HRESULT hr =
        object->Invoke(IdOf(object, name), IID_NULL, 0x400, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    for (VARIANT& v : reversed) VariantClear(&v);
    const std::int32_t rc = SUCCEEDED(hr) && result.vt == VT_I4 ? result.lVal : -1;
    VariantClear(&result);
    return rc;
}

HRESULT Put(IDispatch* object, const char16_t* name, VARIANT value) {
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params{&value, &put, 1, 1};
    return object->Invoke(IdOf(object, name), IID_NULL, 0x400, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr,
                          nullptr);
}

VARIANT Get(IDispatch* object, const char16_t* name) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT value;
    VariantInit(&value);
    object->Invoke(IdOf(object, name), IID_NULL, 0x400, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr);
    return value;
}

// A number or flag property; -2 when it is neither.
std::int32_t Number(IDispatch* object, const char16_t* name) {
    VARIANT value = Get(object, name);
    const std::int32_t number = value.vt == VT_I4 ? value.lVal : value.vt == VT_BOOL ? value.boolVal : -2;
    VariantClear(&value);
    return number;
}

std::string Text(IDispatch* object, const char16_t* name) {
    VARIANT value = Get(object, name);
    std::string text = value.vt == VT_BSTR && value.bstrVal != nullptr
                           ? Utf16ToUtf8(std::u16string(value.bstrVal, SysStringLen(value.bstrVal)))
                           : std::string();
    VariantClear(&value);
    return text;
}

// The pid of the drawerhub serving port, -1 when none runs.
pid_t DrawerhubOn(const std::string& port) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        std::string program, first;
        std::getline(cmdline, program, '\0');
        std::getline(cmdline, first, '\0');
        if (fs::path(program).filename() == "drawerhub" && first == port) return static_cast<pid_t>(std::stoi(name));
    }
    return -1;
}

// Sends sig to pid and waits on its pidfd until it has ended.
bool KillAndAwait(pid_t pid, int sig) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return false;
    bool ended = false;
    if (kill(pid, sig) == 0) {
        pollfd item{fd, POLLIN, 0};
        ended = poll(&item, 1, 10000) == 1;
    }
    close(fd);
    return ended;
}

class DrawerServiceEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = kov::reqserver_testing::FreePort();
        root_.Set("KOV_LIB_DIR", KOVHAL_DIR);
        root_.Set("DRAWERCTL_SERVICE_DIR", DRAWERHUB_DIR);
        root_.Set("DRAWERCTL_ENDPOINT", "tcp://127.0.0.1:" + port_);
        // A call that waited for a reply from the ended drawerhub fails the
        // bound below; the time-out keeps such a failure short.
        root_.Set("DRAWERCTL_REPLY_TIMEOUT_MS", "5000");
        ASSERT_TRUE(opos_test::RegisterServerLibrary(DRAWERCTL_MODULE_PATH));
        ASSERT_TRUE(
            opos_test::WriteOposDevice(u"CashDrawer", u"Drawer1", u"KorvaneOPOS.POSCashDrawerSO", u"KorvaneCashDrawer1"));
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(u"OPOS.CashDrawer", &clsid), S_OK);
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, control_.PutVoid()), S_OK);
    }
    void TearDown() override {
        if (control_) {
            Call(control_.Get(), u"ReleaseDevice");
            Call(control_.Get(), u"Close");
            control_ = ComPtr<IDispatch>();
        }
        CoUninitialize();
        // Close ends the drawerhub the control started; one left is stopped here.
        const pid_t left = DrawerhubOn(port_);
        if (left > 0) KillAndAwait(left, SIGKILL);
    }
    // Opened, claimed and enabled, as an application starts a sale: "" when
    // it is, else the step that failed with its ErrorString.
    std::string Ready() {
        IDispatch* c = control_.Get();
        if (Call(c, u"Open", {VariantBstr(SysAllocString(u"Drawer1"))}) != 0) return "Open: " + Text(c, u"ErrorString");
        if (Call(c, u"ClaimDevice", {VariantI4(1000)}) != 0) return "ClaimDevice: " + Text(c, u"ErrorString");
        Put(c, u"DeviceEnabled", VariantBool(true));
        if (Number(c, u"ResultCode") != 0) return "DeviceEnabled: " + Text(c, u"ErrorString");
        return "";
    }

    opos_test::ServiceRoot root_{"dctlend"};
    std::string port_;
    ComPtr<IDispatch> control_;
};

TEST_F(DrawerServiceEndTest, TheFirstCallAfterDrawerhubEndedAnswers111WithTheEnd) {
    struct FirstCall {
        const char* name;
        std::function<std::int32_t(IDispatch*)> call;
        std::int32_t answers;  // the method's result or the property's value
    };
    const std::vector<FirstCall> cases = {
        {"get DrawerOpened", [](IDispatch* c) { return Number(c, u"DrawerOpened"); }, 0},
        {"get DeviceEnabled", [](IDispatch* c) { return Number(c, u"DeviceEnabled"); }, 0},
        {"get Claimed", [](IDispatch* c) { return Number(c, u"Claimed"); }, 0},
        {"get State", [](IDispatch* c) { return Number(c, u"State"); }, 0},
        {"OpenDrawer", [](IDispatch* c) { return Call(c, u"OpenDrawer"); }, 111},
        {"WaitForDrawerClose",
         [](IDispatch* c) {
             return Call(c, u"WaitForDrawerClose", {VariantI4(1000), VariantI4(800), VariantI4(100), VariantI4(100)});
         },
         111},
        {"DirectIO",
         [](IDispatch* c) {
             VARIANT data;
             VariantInit(&data);
             std::int32_t number = 0;
             data.vt = VT_I4 | VT_BYREF;
             data.plVal = &number;
             VARIANT text;
             VariantInit(&text);
             BSTR string = SysAllocString(u"");
             text.vt = VT_BSTR | VT_BYREF;
             text.pbstrVal = &string;
             const std::int32_t rc = Call(c, u"DirectIO", {VariantI4(1), data, text});
             SysFreeString(string);
             return rc;
         },
         111},
        {"put DeviceEnabled FALSE",
         [](IDispatch* c) {
             return SUCCEEDED(Put(c, u"DeviceEnabled", VariantBool(false))) ? 0 : -1;
         },
         0},
    };
    for (const FirstCall& first : cases) {
        SCOPED_TRACE(first.name);
        ASSERT_EQ(Ready(), "");
        IDispatch* c = control_.Get();
        // A good call before: the ResultCode a faulty first call would leave.
        ASSERT_EQ(Number(c, u"DrawerOpened"), 0);
        ASSERT_EQ(Number(c, u"ResultCode"), 0);
        const pid_t pid = DrawerhubOn(port_);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(KillAndAwait(pid, SIGTERM));

        const opos_test::Stopwatch watch;
        EXPECT_EQ(first.call(c), first.answers);
        const std::int32_t resultCode = Number(c, u"ResultCode");
        const std::string text = Text(c, u"ErrorString");
        opos_test::Report(std::string(first.name) + ", the first call after drawerhub was killed", resultCode,
                          watch.Ms());
        EXPECT_EQ(resultCode, 111) << text;
        EXPECT_NE(text.find("drawerhub (pid " + std::to_string(pid) + ") ended: killed by signal 15"), std::string::npos)
            << text;
        EXPECT_LT(watch.Ms(), 2000) << "at once, not after a reply time-out";
        // The call after it answers the same.
        EXPECT_EQ(Number(c, u"DrawerOpened"), 0);
        EXPECT_EQ(Number(c, u"ResultCode"), 111);
        // The recovery's first steps answer 0; Close then ends the device.
        EXPECT_EQ(Call(c, u"ReleaseDevice"), 0) << Text(c, u"ErrorString");
        EXPECT_EQ(Call(c, u"Close"), 0) << Text(c, u"ErrorString");
    }
}

}  // namespace
