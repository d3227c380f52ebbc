// postestapp: the road every POS application walks, as a test host. It
// creates the POS-printer control ("OPOS.POSPrinter") and the cash-drawer
// control ("OPOS.CashDrawer") by ProgID, advises an event sink on each, and
// through IDispatch prints a short receipt with an EAN-13 barcode and opens
// the cash drawer, waiting (pumping its message queue, so events arrive on
// this thread) until the drawer reports open and, once closed, closed again.
// It prints a transcript: one line per step with its result, one per event.
//
//   postestapp [--printer NAME] [--drawer NAME] [--no-printer] [--no-drawer]
//              [--wait-file PATH] [--wait-ms MS]
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/com/message_queue.h"
#include "platform/com/object.h"
#include "platform/com/typeinfo.h"
#include "tools/oposhost/opos_host.h"

using namespace kov::com;
using namespace oposhost;

namespace {

// Drives a printer and a drawer control through late-bound calls and turns results and events into
// a transcript and an exit status. main settles help and options, then hands Run to HostMain. Run
// attaches a sink to each control in use, opens the devices, optionally waits for a file, works
// the printer and then the drawer, and finally detaches the sinks. Events reach EventSink::Invoke,
// whose list of status updates is what AwaitStatus watches while messages are pumped. A failed
// step does not stop the later ones of its device; the verdict is formed at the end.
constexpr std::int32_t kStationReceipt = 2;  // PTR_S_RECEIPT
constexpr std::int32_t kEan13 = 104;         // PTR_BCS_EAN13
constexpr std::int32_t kCenter = -2;         // PTR_BC_CENTER
constexpr std::int32_t kTextBelow = -13;     // PTR_BC_TEXT_BELOW
constexpr std::int32_t kErrorClear = 12;     // OPOS_ER_CLEAR
// The last digit is the EAN-13 check digit: 4+0+3+1+3+9 = 20, plus three times 0+6+8+3+3+3 = 23,
// gives 89, and 1 more reaches the next multiple of ten.
constexpr char kBarcode[] = "4006381333931";
// A short receipt: centred bold heading, items, total.
constexpr char kReceipt[] =
    "\x1b|cA\x1b|bCKorvane Market\x1b|N\n"
    "Coffee                 2.50\n"
    "Croissant              1.80\n"
    "\x1b|bCTOTAL                  4.30\x1b|N\n";

// Static, so that it outlives the sinks that Run creates with it.
ComModule g_module;

// One sink for both controls. It answers no names, so each control invokes
// it with the standard DISPIDs of the OPOS events.
class EventSink final : public ComObjectBase, public IDispatch {
public:
    // Only the pointer to the label is kept, so the text must outlive the sink; the callers pass
    // string literals.
    EventSink(ComModule& module, const char* device) : ComObjectBase(module), device_(device) {}
    KOV_COM_IUNKNOWN_IMPL({&IID_IDispatch, static_cast<IDispatch*>(this)})
    HRESULT GetTypeInfoCount(UINT* count) override {
        *count = 0;
        // A count of 0 tells callers that there is no type information, in line with GetTypeInfo
        // refusing.
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // Each event is handled only with its expected number of arguments; otherwise it is passed
    // over, and the control still gets S_OK. This check must come before arg is used, as arg
    // itself tests no bounds.
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
        // DISPPARAMS hold the last argument first.
        auto arg = [&](UINT i) -> const VARIANT& { return params->rgvarg[params->cArgs - 1 - i]; };
        // arg turns the reversed array round: with four arguments, arg(0) reads rgvarg[3] and
        // arg(3) reads rgvarg[0].
        switch (id) {
            case 2:
                // Data is passed by reference, so it is read through plVal, while the event number
                // is a plain value.
                if (params->cArgs == 3) {
                    std::printf("%s event DirectIOEvent EventNumber=%d Data=%d on %s\n", device_, arg(0).lVal,
                                *arg(1).plVal, Where());
                }
                break;
            case 3:
                // The fourth argument points to the control's response variable; writing through
                // it is how the sink's answer gets back.
                if (params->cArgs == 4) {
                    std::printf("%s event ErrorEvent ResultCode=%d ResultCodeExtended=%d on %s; answered clear\n",
                                device_, arg(0).lVal, arg(1).lVal, Where());
                    *arg(3).plVal = kErrorClear;
                }
                break;
            case 4:
                if (params->cArgs == 1) std::printf("%s event OutputCompleteEvent OutputID=%d on %s\n", device_, arg(0).lVal, Where());
                break;
            case 5:
                if (params->cArgs == 1) {
                    std::printf("%s event StatusUpdateEvent Data=%d on %s\n", device_, arg(0).lVal, Where());
                    // Besides being printed, the value is stored, because AwaitStatus looks at the
                    // list and not at the transcript.
                    statusUpdates.push_back(arg(0).lVal);
                }
                break;
            default: break;
        }
        return S_OK;
    }
    // Only appended to, in order of arrival, so an index taken earlier still marks the same place.
    std::vector<std::int32_t> statusUpdates;

private:
    const char* device_;
};

struct Options {
    std::string printer = "Printer1";
    std::string drawer = "CashDrawer1";
    bool usePrinter = true;
    bool useDrawer = true;
    std::string waitFile;
    // Applies to each wait separately: with the default, the file, the opening and the closing may
    // take 60 s each, 180 s in all.
    std::int64_t waitMs = 60000;
};

// A control by ProgID with a sink advised on its event interface.
struct Attached : AttachedControl {
    // Keeps the sink within reach after attaching, since Run reads its status updates through this
    // pointer.
    ComPtr<EventSink> sink;
};

bool AttachWithSink(const char16_t* progId, const char* label, Attached* out) {
    // The sink is stored before Attach is called, so it is ready for the first event. Attach fills
    // the AttachedControl part of out.
    out->sink = ComPtr<EventSink>(new EventSink(g_module, label));
    return Attach(progId, label, "", static_cast<IDispatch*>(out->sink.Get()), out);
}

bool FileExists(const std::string& path) {
    struct stat st {};
    // Any kind of entry counts, a folder too; a stat that fails for another reason, such as a
    // closed parent folder, reads as not there yet.
    return ::stat(path.c_str(), &st) == 0;
}

// Waits, pumping, until the sink has seen the status value (or time runs out).
bool AwaitStatus(DispatchDriver& device, EventSink& sink, std::int32_t value, std::int64_t ms) {
    // Only updates that arrive from here on count. If the list already holds {1}, from is 1, and a
    // wait for 1 needs a further update.
    const std::size_t from = sink.statusUpdates.size();
    const bool seen = PumpUntil(
        [&] {
            for (std::size_t i = from; i < sink.statusUpdates.size(); ++i) {
                if (sink.statusUpdates[i] == value) return true;
            }
            return false;
        },
        ms);
    std::printf("%s waiting for StatusUpdateEvent %d: %s\n", device.Label().c_str(), value, seen ? "seen" : "not seen");
    // A missing event produces no result code, so the time-out is put on the device's record by
    // hand.
    if (!seen) device.Fail();
    return seen;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: postestapp [--printer NAME] [--drawer NAME] [--no-printer] [--no-drawer]\n"
                 "                  [--wait-file PATH] [--wait-ms MS]\n"
                 "       postestapp --help\n");
    // 2 marks a wrong command line, apart from the 1 of a run that failed.
    return 2;
}

constexpr char kHelp[] =
    "usage: postestapp [--printer NAME] [--drawer NAME] [--no-printer] [--no-drawer]\n"
    "                  [--wait-file PATH] [--wait-ms MS]\n"
    "  Prints a short receipt with an EAN-13 symbol on the POS printer and opens the cash drawer,\n"
    "  then waits until the drawer reports open and, once closed, closed again. One line per step\n"
    "  with its result, one per event; ends with \"postestapp succeeded\" and exit 0, else exit 1.\n"
    "  --printer NAME   the printer's OPOS device key (default Printer1)\n"
    "  --drawer NAME    the drawer's OPOS device key (default CashDrawer1)\n"
    "  --no-printer     leave the printer out\n"
    "  --no-drawer      leave the drawer out (not both)\n"
    "  --wait-file PATH before opening the drawer, wait until the file PATH exists\n"
    "  --wait-ms MS     the longest wait for the file and for each drawer event (default 60000)\n"
    "  -h, --help       print this text and exit\n"
    "  The controls' diagnostic lines go to standard error with KOV_DEBUG_OUTPUT=1.\n";

bool AsksForHelp(int argc, char** argv) {
    // Help is given only when asked for alone; beside another option, --help reaches ParseOptions
    // and is refused as unknown.
    return argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
}

bool ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that lacks its value matches no branch below and ends in the final return
        // false. A value is taken as it stands, even one that begins with a dash.
        const bool hasValue = i + 1 < argc;
        if (a == "--no-printer") {
            o->usePrinter = false;
        } else if (a == "--no-drawer") {
            o->useDrawer = false;
        } else if (a == "--printer" && hasValue) {
            o->printer = argv[++i];
        } else if (a == "--drawer" && hasValue) {
            o->drawer = argv[++i];
        } else if (a == "--wait-file" && hasValue) {
            o->waitFile = argv[++i];
        } else if (a == "--wait-ms" && hasValue) {
            char* end = nullptr;
            o->waitMs = std::strtoll(argv[++i], &end, 10);
            // The whole text must be a positive number: "2s" stops at the s, and an empty value
            // leaves 0, so both are refused.
            if (end == nullptr || *end != '\0' || o->waitMs <= 0) return false;
        } else {
            return false;
        }
    }
    // Leaving out both devices would leave nothing to do, so it counts as a usage error.
    return o->usePrinter || o->useDrawer;
}

int Run(const Options& o) {
    Attached printer;
    Attached drawer;
    if (o.usePrinter && !AttachWithSink(u"OPOS.POSPrinter", "printer", &printer)) return 1;
    if (o.useDrawer && !AttachWithSink(u"OPOS.CashDrawer", "drawer", &drawer)) return 1;
    // For a device left out there is no control behind the driver. No call goes through it,
    // because its open flag below stays false.
    DispatchDriver printerDevice("printer", printer.control.Get());
    DispatchDriver drawerDevice("drawer", drawer.control.Get());

    bool printerOpen = false;
    bool drawerOpen = false;
    // A failed Open skips the remaining steps of that device only; the other one is still worked.
    if (o.usePrinter) printerOpen = printerDevice.Call("Open(\"" + o.printer + "\")", u"Open", {Text(o.printer)}) == 0;
    if (o.useDrawer) drawerOpen = drawerDevice.Call("Open(\"" + o.drawer + "\")", u"Open", {Text(o.drawer)}) == 0;

    bool waited = true;
    if (!o.waitFile.empty()) {
        // Held open until told to go on: another POS process may come and go meanwhile.
        std::printf("waiting for %s\n", o.waitFile.c_str());
        // Both devices are open but not yet claimed here, and pumping keeps events flowing during
        // the wait. Giving up does not skip the steps below, but it makes the run fail.
        const bool go = PumpUntil([&] { return FileExists(o.waitFile); }, o.waitMs);
        std::printf("%s\n", go ? "going on" : "gave up waiting");
        waited = go;
    }

    if (printerOpen) {
        // OPOS wants a printer claimed before it is enabled, and enabled before it prints. Results
        // are not tested one by one, so ReleaseDevice and Close are reached even after a failed
        // print.
        printerDevice.Call("ClaimDevice(1000)", u"ClaimDevice", {VariantI4(1000)});
        printerDevice.Put("DeviceEnabled = TRUE", u"DeviceEnabled", VariantBool(true));
        printerDevice.Call("PrintNormal", u"PrintNormal", {VariantI4(kStationReceipt), Text(kReceipt)});
        // The arguments follow the OPOS order: station, data, symbology, height 80, width 2,
        // alignment, text position.
        printerDevice.Call("PrintBarCode", u"PrintBarCode",
                           {VariantI4(kStationReceipt), Text(kBarcode), VariantI4(kEan13), VariantI4(80),
                            VariantI4(2), VariantI4(kCenter), VariantI4(kTextBelow)});
        printerDevice.Call("ReleaseDevice", u"ReleaseDevice", {});
        printerDevice.Call("Close", u"Close", {});
    }
    if (drawerOpen) {
        drawerDevice.Call("ClaimDevice(1000)", u"ClaimDevice", {VariantI4(1000)});
        drawerDevice.Put("DeviceEnabled = TRUE", u"DeviceEnabled", VariantBool(true));
        // Status 1 means open and 0 closed. The closing is awaited only after the opening was
        // seen; otherwise a drawer that never opened would cost a second full wait.
        if (drawerDevice.Call("OpenDrawer", u"OpenDrawer", {}) == 0 &&
            AwaitStatus(drawerDevice, *drawer.sink.Get(), 1, o.waitMs)) {
            std::printf("drawer is open: close it to go on\n");
            // The return value is not needed, as AwaitStatus has already recorded a time-out on
            // the device.
            AwaitStatus(drawerDevice, *drawer.sink.Get(), 0, o.waitMs);
        }
        drawerDevice.Call("ReleaseDevice", u"ReleaseDevice", {});
        drawerDevice.Call("Close", u"Close", {});
    }
    // Detaches the sinks while they still exist; they are let go when printer and drawer leave
    // scope.
    printer.Unadvise();
    drawer.Unadvise();
    // A device left out cannot fail the run: with --no-drawer the last bracket is true at once.
    // One in use must have opened and have a clean record.
    const bool ok = waited && (!o.usePrinter || (printerOpen && printerDevice.AllZero())) &&
                    (!o.useDrawer || (drawerOpen && drawerDevice.AllZero()));
    std::printf("postestapp %s\n", ok ? "succeeded" : "failed");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // Must come before ParseOptions, which knows no help option and would answer with the usage
    // error.
    if (AsksForHelp(argc, argv)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (!ParseOptions(argc, argv, &options)) return Usage();
    return HostMain([&] { return Run(options); });
}
