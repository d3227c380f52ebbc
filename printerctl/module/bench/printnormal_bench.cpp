// PrintNormal through the control (libprinterctl.so made by its ProgID, the
// service object, the protocol client) against the raw REQ/REP round trip of
// the same request to the same server, in one run.
//
// The server is PRINTERCTL_BENCH_ENDPOINT when it is set (a running printgate
// with an openable printer), else a responder in this process that answers
// every request at once. The benchmark links no protocol code of its own
// (the library holds it): the raw request is encoded here by hand.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <zmq.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/com/activation.h"
#include "platform/com/object.h"
#include "platform/registry/registry.h"
#include "printerctl/common/testing/opos_device_kit.h"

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

// Answers every request with {instHdl: 1, errorText: "", errorCode: 0}.
class Responder {
public:
    explicit Responder(void* context) : socket_(zmq_socket(context, ZMQ_REP)) {
        zmq_bind(socket_, "tcp://127.0.0.1:*");
        char endpoint[256];
        size_t size = sizeof endpoint;
        zmq_getsockopt(socket_, ZMQ_LAST_ENDPOINT, endpoint, &size);
        endpoint_ = endpoint;
        thread_ = std::thread([this] { Run(); });
    }
    ~Responder() {
        stop_ = true;
        thread_.join();
        zmq_close(socket_);
    }
    const std::string& Endpoint() const { return endpoint_; }

private:
    void Run() {
        static const char kReply[] = {0x10, 0x01, 0x4A, 0x00, 0x50, 0x00};
        char buffer[65536];
        while (!stop_) {
            zmq_pollitem_t item{socket_, 0, ZMQ_POLLIN, 0};
            if (zmq_poll(&item, 1, 50) <= 0) continue;
            if (zmq_recv(socket_, buffer, sizeof buffer, 0) < 0) continue;
            zmq_send(socket_, kReply, sizeof kReply, 0);
        }
    }
    void* socket_;
    std::string endpoint_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The control, opened, claimed and enabled, against the server.
struct Setup {
    Setup() {
        char tmpl[] = "/tmp/pctlbenchXXXXXX";
        dir = mkdtemp(tmpl);
        std::filesystem::create_directories(dir + "/empty");
        setenv("KOV_REGISTRY_FILE", (dir + "/registry.reg").c_str(), 1);
        setenv("KOV_ROOT", dir.c_str(), 1);
        setenv("PRINTERCTL_SERVICE_DIR", (dir + "/empty").c_str(), 1);  // nothing to start: the server runs
        context = zmq_ctx_new();
        const char* external = std::getenv("PRINTERCTL_BENCH_ENDPOINT");
        if (external != nullptr && *external != 0) {
            endpoint = external;
        } else {
            responder = new Responder(context);
            endpoint = responder->Endpoint();
        }
        setenv("PRINTERCTL_ENDPOINT", endpoint.c_str(), 1);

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
        raw = zmq_socket(rawContext, ZMQ_REQ);
        zmq_connect(raw, endpoint.c_str());
    }
    DISPID Id(const char16_t* name) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID id = DISPID_UNKNOWN;
        control->GetIDsOfNames(IID_NULL, names, 1, 0x400, &id);
        return id;
    }
    std::int32_t Call(const char16_t* name, std::vector<VARIANT> args) {
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());
        DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
        VARIANT result;
        VariantInit(&result);
        const HRESULT hr = control->Invoke(Id(name), IID_NULL, 0x400, DISPATCH_METHOD, &params, &result, nullptr,
                                           nullptr);
        for (VARIANT& v : reversed) VariantClear(&v);
        return SUCCEEDED(hr) && result.vt == VT_I4 ? result.lVal : -1;
    }

    std::string dir;
    std::string endpoint;
    std::string error;
    void* context = nullptr;
    void* rawContext = nullptr;
    void* raw = nullptr;
    Responder* responder = nullptr;
    ComPtr<IDispatch> control;
    DISPID printNormal = DISPID_UNKNOWN;
};

std::string g_benchDir;

Setup& TheSetup() {
    static Setup* setup = [] {
        auto* s = new Setup();  // lives for the run: the control's threads use it to the end
        g_benchDir = s->dir;
        std::atexit([] { std::filesystem::remove_all(g_benchDir); });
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
