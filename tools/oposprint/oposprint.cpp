// oposprint: a small OPOS host. Creates the POS-printer control by its
// ProgID, advises an event sink, and runs Open, ClaimDevice, DeviceEnabled,
// PrintNormal, PrintBarCode, ReleaseDevice and Close through IDispatch,
// pumping its message queue so that events arrive on this thread. Prints each
// result and each event; exits 0 when every step answered 0.
//
//   oposprint [--device NAME] [--async] [--text TEXT] [--barcode DATA] [--wait-ms MS]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/com/dispatch.h"
#include "platform/com/message_queue.h"
#include "platform/com/object.h"
#include "platform/com/typeinfo.h"
#include "tools/oposhost/opos_host.h"

using namespace kov::com;
using namespace oposhost;

namespace {

constexpr std::int32_t kStationReceipt = 2;   // PTR_S_RECEIPT
constexpr std::int32_t kCode128 = 110;        // PTR_BCS_Code128
constexpr std::int32_t kCenter = -2;          // PTR_BC_CENTER
constexpr std::int32_t kTextBelow = -13;      // PTR_BC_TEXT_BELOW

ComModule g_module;
int g_outputsCompleted = 0;

// The printer's events as this host takes them.
struct IPrinterEvents : IDispatch {
    virtual HRESULT DirectIOEvent(std::int32_t number, std::int32_t* data, BSTR* text) = 0;
    virtual HRESULT ErrorEvent(std::int32_t rc, std::int32_t extended, std::int32_t locus, std::int32_t* response) = 0;
    virtual HRESULT OutputCompleteEvent(std::int32_t outputId) = 0;
    virtual HRESULT StatusUpdateEvent(std::int32_t data) = 0;
};

class EventSink final : public ComObjectBase, public DispatchImpl<IPrinterEvents, EventSink> {
public:
    explicit EventSink(ComModule& module) : ComObjectBase(module) {}
    KOV_COM_IUNKNOWN_IMPL({&IID_IDispatch, static_cast<IPrinterEvents*>(this)})
    static const DispatchTable& DispatchTableGet() {
        static constexpr DispMember kMembers[] = {
            DispMethod<&EventSink::DirectIOEvent, false>(u"DirectIOEvent", 2),
            DispMethod<&EventSink::ErrorEvent, false>(u"ErrorEvent", 3),
            DispMethod<&EventSink::OutputCompleteEvent, false>(u"OutputCompleteEvent", 4),
            DispMethod<&EventSink::StatusUpdateEvent, false>(u"StatusUpdateEvent", 5),
        };
        static constexpr DispatchTable kTable{kMembers};
        return kTable;
    }
    HRESULT DirectIOEvent(std::int32_t number, std::int32_t* data, BSTR*) override {
        std::printf("event DirectIOEvent EventNumber=%d Data=%d on %s\n", number, *data, Where());
        return S_OK;
    }
    HRESULT ErrorEvent(std::int32_t rc, std::int32_t extended, std::int32_t locus, std::int32_t* response) override {
        std::printf("event ErrorEvent ResultCode=%d ResultCodeExtended=%d ErrorLocus=%d on %s; answered clear\n", rc,
                    extended, locus, Where());
        *response = 12;  // OPOS_ER_CLEAR: give the output up
        return S_OK;
    }
    HRESULT OutputCompleteEvent(std::int32_t outputId) override {
        std::printf("event OutputCompleteEvent OutputID=%d on %s\n", outputId, Where());
        ++g_outputsCompleted;
        return S_OK;
    }
    HRESULT StatusUpdateEvent(std::int32_t data) override {
        std::printf("event StatusUpdateEvent Data=%d on %s\n", data, Where());
        return S_OK;
    }
};

struct Options {
    std::string device = "Printer1";
    bool async = false;
    std::string text = "Hello from oposprint\n";
    std::string barcode = "4006381333931";
    std::int64_t waitMs = 30000;
};

int Usage() {
    std::fprintf(stderr,
                 "usage: oposprint [--device NAME] [--async] [--text TEXT] [--barcode DATA] [--wait-ms MS]\n"
                 "       oposprint --help\n");
    return 2;
}

constexpr char kHelp[] =
    "usage: oposprint [--device NAME] [--async] [--text TEXT] [--barcode DATA] [--wait-ms MS]\n"
    "  Opens the POS printer NAME through the control \"OPOS.POSPrinter\", claims and enables it,\n"
    "  prints a text and a Code 128 symbol, then releases and closes it. One line per step with\n"
    "  its result, one per event; exit 0 when every step answered 0, 1 otherwise.\n"
    "  --device NAME   the OPOS device key to open (default Printer1)\n"
    "  --async         asynchronous output (AsyncMode on): waits for the OutputCompleteEvent\n"
    "  --text TEXT     the text printed with PrintNormal\n"
    "  --barcode DATA  the data of the Code 128 symbol printed with PrintBarCode\n"
    "  --wait-ms MS    how long to wait for the events of asynchronous output (default 30000)\n"
    "  -h, --help      print this text and exit\n"
    "  The controls' diagnostic lines go to standard error with KOV_DEBUG_OUTPUT=1.\n";

bool AsksForHelp(int argc, char** argv) {
    return argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
}

bool ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--async") {
            o->async = true;
        } else if (a == "--device" && hasValue) {
            o->device = argv[++i];
        } else if (a == "--text" && hasValue) {
            o->text = argv[++i];
        } else if (a == "--barcode" && hasValue) {
            o->barcode = argv[++i];
        } else if (a == "--wait-ms" && hasValue) {
            o->waitMs = std::strtoll(argv[++i], nullptr, 10);
        } else {
            return false;
        }
    }
    return true;
}

int Run(const Options& o) {
    ComPtr<EventSink> sink(new EventSink(g_module));
    AttachedControl printer;
    if (!Attach(u"OPOS.POSPrinter", "", "run regsvr on libprinterctl.so", static_cast<IPrinterEvents*>(sink.Get()),
                &printer)) {
        return 1;
    }

    DispatchDriver host("", printer.control.Get());
    const std::string device = "Open(\"" + o.device + "\")";
    bool opened = host.Call(device.c_str(), u"Open", {Text(o.device)}) == 0;
    if (opened) {
        host.Call("ClaimDevice(1000)", u"ClaimDevice", {VariantI4(1000)});
        host.Put("DeviceEnabled = TRUE", u"DeviceEnabled", VariantBool(true));
        if (o.async) host.Put("AsyncMode = TRUE", u"AsyncMode", VariantBool(true));
        host.Call("PrintNormal", u"PrintNormal", {VariantI4(kStationReceipt), Text(o.text)});
        host.Call("PrintBarCode", u"PrintBarCode",
                  {VariantI4(kStationReceipt), Text(o.barcode), VariantI4(kCode128), VariantI4(80), VariantI4(2),
                   VariantI4(kCenter), VariantI4(kTextBelow)});
        bool completed = true;
        if (o.async) {
            completed = PumpUntil([] { return g_outputsCompleted >= 2; }, o.waitMs);
            std::printf("outputs completed: %d\n", g_outputsCompleted);
        }
        host.Put("DeviceEnabled = FALSE", u"DeviceEnabled", VariantBool(false));
        host.Call("ReleaseDevice", u"ReleaseDevice", {});
        host.Call("Close", u"Close", {});
        if (!completed) opened = false;
    }
    printer.Unadvise();
    return opened && host.AllZero() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (AsksForHelp(argc, argv)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (!ParseOptions(argc, argv, &options)) return Usage();
    return HostMain([&] { return Run(options); });
}
