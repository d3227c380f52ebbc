// claim_host: a POS application as the tests of claims that end with their
// application need one. It creates the POS-printer or the cash-drawer control
// by its ProgID, opens the device key DEVICE, claims it (ClaimDevice(1000))
// and enables it through IDispatch, and then, as the last argument says:
//   hold  prints "holding" and lives, pumping its messages, until killed;
//   exit  leaves the process (exit 0) without DeviceEnabled = FALSE,
//         ReleaseDevice or Close, as an application that forgets them;
//   use   prints a line (printer) or opens the drawer (drawer), then
//         disables, releases and closes as an application should.
// One line per step, "<step> = <result>". Exit code 0 when every step
// answered 0, 1 otherwise, 2 for a wrong command line.
//
//   claim_host printer|drawer DEVICE hold|exit|use
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/com/activation.h"
#include "platform/com/message_queue.h"
#include "platform/com/object.h"
#include "tools/oposhost/opos_host.h"

using namespace kov::com;
using namespace oposhost;

namespace {

constexpr std::int32_t kStationReceipt = 2;  // PTR_S_RECEIPT

int Run(bool printer, const std::string& device, const std::string& then) {
    CLSID clsid{};
    ComPtr<IDispatch> control;
    const char16_t* progId = printer ? u"OPOS.POSPrinter" : u"OPOS.CashDrawer";
    if (FAILED(CLSIDFromProgID(progId, &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, control.PutVoid()))) {
        std::printf("the control %s cannot be created\n", Utf16ToUtf8(progId).c_str());
        return 1;
    }
    DispatchDriver host("", control.Get());
    if (host.Call("Open(\"" + device + "\")", u"Open", {Text(device)}) != 0) return 1;
    host.Call("ClaimDevice(1000)", u"ClaimDevice", {VariantI4(1000)});
    host.Put("DeviceEnabled = TRUE", u"DeviceEnabled", VariantBool(true));
    if (then == "hold") {
        std::printf("holding\n");
        for (;;) PumpMessages(1000);
    }
    if (then == "exit") {
        std::printf("leaving without ReleaseDevice and Close\n");
        std::exit(host.AllZero() ? 0 : 1);
    }
    if (printer) {
        host.Call("PrintNormal", u"PrintNormal", {VariantI4(kStationReceipt), Text("claimed and printed\n")});
    } else {
        host.Call("OpenDrawer", u"OpenDrawer", {});
    }
    host.Put("DeviceEnabled = FALSE", u"DeviceEnabled", VariantBool(false));
    host.Call("ReleaseDevice", u"ReleaseDevice", {});
    host.Call("Close", u"Close", {});
    return host.AllZero() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string kind = argc == 4 ? argv[1] : "";
    const std::string then = argc == 4 ? argv[3] : "";
    if ((kind != "printer" && kind != "drawer") || (then != "hold" && then != "exit" && then != "use")) {
        std::fprintf(stderr, "usage: claim_host printer|drawer DEVICE hold|exit|use\n");
        return 2;
    }
    return HostMain([&] { return Run(kind == "printer", argv[2], then); });
}
