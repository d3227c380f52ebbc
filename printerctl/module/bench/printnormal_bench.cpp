// PrintNormal through the control (libprinterctl.so made by its ProgID, the
// service object, the protocol client) against the raw REQ/REP round trip of
// the same request to the same printgate, in one run. The control starts
// printgate on a free port below a temporary root, with the virtual printer
// "TEST1" behind it; closing the control at the end stops it.
//
// The benchmark links no protocol code of its own (the library holds it):
// the raw request is encoded here by hand.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <zmq.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "oposkit/testing/opos_device_kit.h"
#include "platform/com/activation.h"
#include "platform/com/object.h"
#include "platform/folders/testing/temp_root.h"
#include "platform/registry/registry.h"
#include "platform/reqserver/testing/zmq_test_client.h"
#include "printerctl/module/tests/dispatch_calls.h"

using namespace kov::com;

namespace {

constexpr char kText[] = "Total                       12.50 EUR\n";
constexpr int kCommandPrintNormal = 19;

void Varint(std::string* out, std::uint64_t v) {
    while (v >= 0x80) {
        out->push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out->push_back(static_cast<char>(v));
}

// Params{cmd = 19, instHdl = handle, buffer = text}, as the client sends it.
std::string PrintNormalRequest(std::uint32_t handle, const std::string& text) {
    std::string out;
    out.push_back(0x08);  // field 1, varint
    Varint(&out, kCommandPrintNormal);
    out.push_back(0x10);  // field 2, varint
    Varint(&out, handle);
    out.push_back(0x42);  // field 8, bytes
    Varint(&out, text.size());
    out += text;
    return out;
}

// The control, opened, claimed and enabled, against the server.
struct Setup {
    Setup() {
        dir = tree.Dir();
        endpoint = "tcp://127.0.0.1:" + kov::reqserver_testing::FreePort();
        tree.Set("KOV_REGISTRY_FILE", tree.Path("registry.reg"));
        tree.SetFolder("KOV_DUMP_DIR", "dumps");
        tree.OwnIpcPrefix();
        setenv("PRINTERCTL_SERVICE_DIR", PRINTGATE_DIR, 1);
        setenv("PRINTERCTL_ENDPOINT", endpoint.c_str(), 1);
        setenv("PRINTERCTL_REPLY_TIMEOUT_MS", "30000", 1);

        if (!opos_test::RegisterServerLibrary(PRINTERCTL_MODULE_PATH)) {
            error = "libprinterctl.so cannot be registered";
            return;
        }
        opos_test::WriteOposDevice(u"POSPrinter", u"Bench", u"KorvaneOPOS.POSPrinterSO", u"TEST1");

        CoInitialize(nullptr);
        CLSID clsid{};
        if (FAILED(CLSIDFromProgID(u"OPOS.POSPrinter", &clsid)) ||
            FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, control.PutVoid()))) {
            error = "the control cannot be created";
            return;
        }
        printNormal = Id(u"PrintNormal");
        if (Call(u"Open", {VariantBstr(SysAllocString(u"Bench"))}) != 0 || Call(u"ClaimDevice", {VariantI4(1000)}) != 0) {
            error = "the control does not open the printer at " + endpoint;
            return;
        }
        DISPID put = DISPID_PROPERTYPUT;
        VARIANT enabled = VariantBool(true);
        DISPPARAMS params{&enabled, &put, 1, 1};
        control->Invoke(Id(u"DeviceEnabled"), IID_NULL, 0x400, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr,
                        nullptr);

        // The raw client has a context of its own, as the control's client has:
        // both reach the server through their own I/O thread.
        rawContext = zmq_ctx_new();
        // printgate hands out instance 1 to the control's open, the only one.
        raw = zmq_socket(rawContext, ZMQ_REQ);
        zmq_connect(raw, endpoint.c_str());
    }
    DISPID Id(const char16_t* name) { return printerctl_module_test::DispatchId(control.Get(), name); }
    std::int32_t Call(const char16_t* name, std::vector<VARIANT> args) {
        return printerctl_module_test::CallMethod(control.Get(), name, std::move(args));
    }

    kov::testing::TempRoot tree{"pctlbench", kov::testing::TempRoot::Layout::Split};
    std::string dir;
    std::string endpoint;
    std::string error;
    void* rawContext = nullptr;
    void* raw = nullptr;
    ComPtr<IDispatch> control;
    DISPID printNormal = DISPID_UNKNOWN;
};

std::string g_benchDir;
Setup* g_setup = nullptr;

Setup& TheSetup() {
    static Setup* setup = [] {
        auto* s = new Setup();  // lives for the run: the control's threads use it to the end
        g_benchDir = s->dir;
        g_setup = s;
        std::atexit([] {
            // Closing the control stops the printgate it started.
            if (g_setup->control) g_setup->Call(u"Close", {});
            std::filesystem::remove_all(g_benchDir);
        });
        return s;
    }();
    return *setup;
}

void BM_ControlPrintNormal(benchmark::State& state) {
    Setup& s = TheSetup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    VARIANT args[2] = {VariantBstr(SysAllocStringUtf8(kText)), VariantI4(2)};  // last first
    DISPPARAMS params{args, nullptr, 2, 0};
    for (auto _ : state) {
        VARIANT result;
        VariantInit(&result);
        s.control->Invoke(s.printNormal, IID_NULL, 0x400, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
        if (result.lVal != 0) {
            state.SkipWithError("PrintNormal failed");
            break;
        }
    }
    VariantClear(&args[0]);
}
BENCHMARK(BM_ControlPrintNormal)->UseRealTime();

void BM_RawRoundTrip(benchmark::State& state) {
    Setup& s = TheSetup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const std::string request = PrintNormalRequest(1, kText);
    char reply[4096];
    for (auto _ : state) {
        zmq_send(s.raw, request.data(), request.size(), 0);
        if (zmq_recv(s.raw, reply, sizeof reply, 0) < 0) {
            state.SkipWithError("no reply");
            break;
        }
    }
}
BENCHMARK(BM_RawRoundTrip)->UseRealTime();

}  // namespace
