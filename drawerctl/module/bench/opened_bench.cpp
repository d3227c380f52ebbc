// DrawerOpened through the cash-drawer control (IDispatch property get, the
// control's trace lines, the service object, the client and one exchange
// with drawerhub) against a raw Opened round trip of a REQ socket to the
// same drawerhub, in one run. Everything lives below a temporary root; the
// control starts drawerhub on a free port on the simulated hardware library.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <zmq.hpp>

#include "oposkit/testing/opos_device_kit.h"
#include "platform/com/activation.h"
#include "platform/com/object.h"
#include "platform/folders/testing/temp_root.h"
#include "platform/registry/registry.h"
#include "platform/reqserver/testing/zmq_test_client.h"

using namespace kov::com;
namespace reg = kov::reg;

namespace {

// The registered control, open on the first drawer, and the drawerhub it started.
class Setup {
public:
    Setup() {
        port_ = std::stoi(kov::reqserver_testing::FreePort());
        endpoint_ = "tcp://127.0.0.1:" + std::to_string(port_);
        tree_.OwnIpcPrefix();
        tree_.Set("KOV_REGISTRY_FILE", tree_.Path("registry.reg"));
        setenv("KOV_LIB_DIR", KOVHAL_DIR, 1);
        setenv("DRAWERCTL_SERVICE_DIR", DRAWERHUB_DIR, 1);
        setenv("DRAWERCTL_ENDPOINT", endpoint_.c_str(), 1);
        if (!opos_test::RegisterServerLibrary(DRAWERCTL_MODULE_PATH)) return;
        opos_test::WriteOposDevice(u"CashDrawer", u"Drawer1", u"KorvaneOPOS.POSCashDrawerSO", u"KorvaneCashDrawer1");
        CoInitialize(nullptr);
        CLSID clsid{};
        if (FAILED(CLSIDFromProgID(u"OPOS.CashDrawer", &clsid)) ||
            FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, control_.PutVoid()))) {
            return;
        }
        VARIANT name = VariantBstr(SysAllocString(u"Drawer1"));
        VARIANT result;
        VariantInit(&result);
        DISPPARAMS params{&name, nullptr, 1, 0};
        const HRESULT hr = control_->Invoke(Id(u"Open"), IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                                            &result, nullptr, nullptr);
        VariantClear(&name);
        opened_ = SUCCEEDED(hr) && result.lVal == 0;
        openedId_ = Id(u"DrawerOpened");
    }
    ~Setup() {
        if (control_) {
            VARIANT result;
            VariantInit(&result);
            DISPPARAMS none{nullptr, nullptr, 0, 0};
            control_->Invoke(Id(u"Close"), IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result, nullptr,
                             nullptr);
            control_.Reset();
        }
    }
    bool Ready() const { return opened_; }
    IDispatch* Control() const { return control_.Get(); }
    DISPID OpenedId() const { return openedId_; }
    const std::string& Endpoint() const { return endpoint_; }

private:
    DISPID Id(const char16_t* name) const {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID id = DISPID_UNKNOWN;
        control_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        return id;
    }

    kov::testing::TempRoot tree_{"dctlbench", kov::testing::TempRoot::Layout::Split};
    int port_ = 0;
    std::string endpoint_;
    ComPtr<IDispatch> control_;
    bool opened_ = false;
    DISPID openedId_ = DISPID_UNKNOWN;
};

// Made at the first benchmark; its end closes the control, which ends drawerhub.
Setup& TheSetup() {
    static Setup setup;
    return setup;
}

void BM_ControlDrawerOpened(benchmark::State& state) {
    Setup& s = TheSetup();
    if (!s.Ready()) {
        state.SkipWithError("the control cannot open the drawer");
        return;
    }
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    for (auto _ : state) {
        VARIANT result;
        VariantInit(&result);
        s.Control()->Invoke(s.OpenedId(), IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result, nullptr,
                            nullptr);
        benchmark::DoNotOptimize(result.boolVal);
    }
}
BENCHMARK(BM_ControlDrawerOpened)->UseRealTime();

// Protocol bytes by hand: the control library carries the generated message
// code already, and one process cannot register it twice.
std::string Varint(std::uint64_t value) {
    std::string out;
    do {
        unsigned char byte = value & 0x7F;
        value >>= 7;
        if (value != 0) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (value != 0);
    return out;
}

// cmd (field 1), instHdl (field 2) when not 0, one strParam (field 7) when not empty.
std::string Request(int cmd, std::uint32_t handle, const std::string& text = "") {
    std::string out(1, '\x08');
    out += Varint(static_cast<std::uint64_t>(cmd));
    if (handle != 0) {
        out.push_back('\x10');
        out += Varint(handle);
    }
    if (!text.empty()) {
        out.push_back('\x3A');
        out += Varint(text.size());
        out += text;
    }
    return out;
}

// instHdl of a reply (field 2), 0 when absent.
std::uint32_t HandleOf(const zmq::message_t& reply) {
    const auto* p = static_cast<const unsigned char*>(reply.data());
    const std::size_t n = reply.size();
    std::size_t i = 0;
    auto varint = [&]() {
        std::uint64_t v = 0;
        for (int shift = 0; i < n && shift < 64; shift += 7) {
            const unsigned char b = p[i++];
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) break;
        }
        return v;
    };
    while (i < n) {
        const std::uint64_t key = varint();
        const int field = static_cast<int>(key >> 3);
        const int wire = static_cast<int>(key & 7);
        if (wire == 0) {
            const std::uint64_t v = varint();
            if (field == 2) return static_cast<std::uint32_t>(v);
        } else if (wire == 2) {
            i += static_cast<std::size_t>(varint());
        } else {
            return 0;
        }
    }
    return 0;
}

constexpr int kOpen = 2;
constexpr int kClose = 3;
constexpr int kOpened = 14;

// The same request and reply on a socket of its own, with a handle of its own.
void BM_RawOpenedRoundTrip(benchmark::State& state) {
    Setup& s = TheSetup();
    if (!s.Ready()) {
        state.SkipWithError("drawerhub is not running");
        return;
    }
    zmq::context_t context(1);
    zmq::socket_t socket(context, zmq::socket_type::req);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect(s.Endpoint());
    auto exchange = [&](const std::string& request) {
        socket.send(zmq::buffer(request), zmq::send_flags::none);
        zmq::message_t reply;
        (void)socket.recv(reply, zmq::recv_flags::none);
        return reply;
    };
    const std::uint32_t handle = HandleOf(exchange(Request(kOpen, 0, "KorvaneCashDrawer1")));
    const std::string opened = Request(kOpened, handle);
    for (auto _ : state) {
        const zmq::message_t reply = exchange(opened);
        benchmark::DoNotOptimize(reply.size());
    }
    exchange(Request(kClose, handle));
}
BENCHMARK(BM_RawOpenedRoundTrip)->UseRealTime();

}  // namespace
