// The settings a test of the control through its ProgID gives a temporary
// root before the library is loaded (its protocol client is made then): the
// registry file, the bitmaps' dump folder, an IPC prefix of its own and the
// printgate the control starts on a free port; and the start of a program
// (kovsetup) that prepares the root.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/object.h"
#include "platform/folders/testing/temp_root.h"
#include "platform/reqserver/testing/zmq_test_client.h"
#include "printerctl/module/tests/dispatch_calls.h"

namespace printerctl_module_test {

inline void PrepareControlTree(kov::testing::TempRoot& tree) {
    tree.Set("KOV_REGISTRY_FILE", tree.Path("registry.reg"));
    tree.SetFolder("KOV_DUMP_DIR", "dumps");
    tree.OwnIpcPrefix();
    tree.Set("PRINTERCTL_SERVICE_DIR", PRINTGATE_DIR);
    tree.Set("PRINTERCTL_ENDPOINT", "tcp://127.0.0.1:" + kov::reqserver_testing::FreePort());
    tree.Set("PRINTERCTL_REPLY_TIMEOUT_MS", "30000");
}

// COM for this thread and the control as a host makes it, by its ProgID:
// S_OK with the control in control, else the failing step's HRESULT.
inline kov::com::HRESULT MakeControl(kov::com::ComPtr<kov::com::IDispatch>& control) {
    using namespace kov::com;
    HRESULT hr = CoInitialize(nullptr);
    CLSID clsid{};
    if (hr == S_OK) hr = CLSIDFromProgID(u"OPOS.POSPrinter", &clsid);
    if (hr == S_OK) hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, control.PutVoid());
    return hr;
}

// Opened for device, claimed and enabled, as an application starts a sale:
// "" when it is, else the step that failed with its ErrorString.
inline std::string ReadyControl(kov::com::IDispatch* control, const char16_t* device) {
    using namespace kov::com;
    if (CallMethod(control, u"Open", {VariantBstr(SysAllocString(device))}) != 0)
        return "Open: " + GetText(control, u"ErrorString");
    if (CallMethod(control, u"ClaimDevice", {VariantI4(1000)}) != 0)
        return "ClaimDevice: " + GetText(control, u"ErrorString");
    if (PutProperty(control, u"DeviceEnabled", VariantBool(true)) != S_OK) return "DeviceEnabled refused";
    return "";
}

// ReleaseDevice and Close: the Close stops the printgate the control started.
inline void CloseControl(kov::com::IDispatch* control) {
    CallMethod(control, u"ReleaseDevice", {});
    CallMethod(control, u"Close", {});
}

// The application's end: ReleaseDevice and Close (which stops the printgate
// the control started), the control let go and COM ended for the thread.
inline void EndControl(kov::com::ComPtr<kov::com::IDispatch>& control) {
    if (control) {
        CloseControl(control.Get());
        control = kov::com::ComPtr<kov::com::IDispatch>();
    }
    kov::com::CoUninitialize();
}

// Runs a program (kovsetup) with this process's environment and waits for
// it: its exit status, -1 when it did not run or end.
inline int RunProgram(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace printerctl_module_test
