// claim_host: a POS application as the tests of claims that end with their
// application need one. It creates the POS-printer or the cash-drawer control
// by its ProgID, opens the device key DEVICE, claims it (ClaimDevice(1000))
// and enables it through IDispatch, and then, as the last argument says:
//   hold  prints "holding" and lives, pumping its messages, until killed;
//   exit  leaves the process (exit 0) without DeviceEnabled = FALSE,
//         ReleaseDevice or Close, as an application that forgets them;
//   use   prints a line (printer) or opens the drawer (drawer), then
//         disables, releases and closes as an application should;
//   wait  (drawer) opens the drawer, prints "waiting" and waits for it to
//         close (WaitForDrawerClose without tones) until killed;
//   outputs BITMAP  (printer) calls every output method once, the bitmap
//         methods with the BMP file BITMAP, each followed by the line
//         "<method> ResultCodeExtended = <n>", then releases and closes.
// One line per step, "<step> = <result>" (and the control's ErrorString
// after a result that is not 0). Exit code 0 when every step answered 0, 1
// otherwise, 2 for a wrong command line.
//
//   claim_host printer|drawer DEVICE hold|exit|use
//   claim_host drawer DEVICE wait
//   claim_host printer DEVICE outputs BITMAP
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/message_queue.h"
#include "platform/com/object.h"
#include "tools/oposhost/opos_host.h"

using namespace kov::com;
using namespace oposhost;

namespace {

constexpr std::int32_t kStationReceipt = 2;  // PTR_S_RECEIPT
constexpr std::int32_t kEan13 = 104;         // PTR_BCS_EAN13
constexpr std::int32_t kCenter = -2;         // PTR_BC_CENTER, PTR_BM_CENTER
constexpr std::int32_t kTextBelow = -13;     // PTR_BC_TEXT_BELOW
constexpr std::int32_t kBitmapAsIs = -11;    // PTR_BM_ASIS
constexpr std::int32_t kBitmapTypeBmp = 1;   // PTR_BMT_BMP
constexpr std::int32_t kTransaction = 11;    // PTR_TP_TRANSACTION
constexpr std::int32_t kTransactionEnd = 12; // PTR_TP_NORMAL
constexpr std::int32_t kPageMode = 1;        // PTR_PM_PAGE_MODE
constexpr std::int32_t kPageCancel = 4;      // PTR_PM_CANCEL

// A property of the control as a number, as the application reads it.
std::int32_t ReadNumber(IDispatch* control, const char16_t* name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = 0;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT value;
    VariantInit(&value);
    std::int32_t number = -1;
    if (SUCCEEDED(control->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id)) &&
        SUCCEEDED(control->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &value, nullptr,
                                  nullptr)) &&
        value.vt == VT_I4) {
        number = value.lVal;
    }
    VariantClear(&value);
    return number;
}

std::string FileBytes(const std::string& path) {
    std::string bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
        std::fclose(f);
    }
    return bytes;
}

// Every output method once; the printer may have no paper, so the results
// are what the test reads, not a reason to stop.
void CallEveryOutput(DispatchDriver& host, IDispatch* control, const std::string& bitmap) {
    const auto station = [] { return VariantI4(kStationReceipt); };
    const auto call = [&](const char* step, const char16_t* name, std::vector<VARIANT> args) {
        host.Call(step, name, std::move(args));
        std::printf("%s ResultCodeExtended = %d\n", step, ReadNumber(control, u"ResultCodeExtended"));
    };
    call("PrintNormal", u"PrintNormal", {station(), Text("a line\n")});
    call("PrintBarCode", u"PrintBarCode",
         {station(), Text("4006381333931"), VariantI4(kEan13), VariantI4(80), VariantI4(2), VariantI4(kCenter),
          VariantI4(kTextBelow)});
    call("PrintBitmap", u"PrintBitmap", {station(), Text(bitmap), VariantI4(kBitmapAsIs), VariantI4(kCenter)});
    const std::string bytes = FileBytes(bitmap);
    VARIANT memory;
    VariantInit(&memory);
    memory.vt = VT_BSTR;
    memory.bstrVal = SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size()));
    call("PrintMemoryBitmap", u"PrintMemoryBitmap",
         {station(), memory, VariantI4(kBitmapTypeBmp), VariantI4(kBitmapAsIs), VariantI4(kCenter)});
    call("CutPaper", u"CutPaper", {VariantI4(100)});
    call("MarkFeed", u"MarkFeed", {VariantI4(1)});
    call("TransactionPrint start", u"TransactionPrint", {station(), VariantI4(kTransaction)});
    call("PrintNormal in the transaction", u"PrintNormal", {station(), Text("in a transaction\n")});
    call("TransactionPrint end", u"TransactionPrint", {station(), VariantI4(kTransactionEnd)});
    call("PageModePrint page mode", u"PageModePrint", {VariantI4(kPageMode)});
    call("PageModePrint cancel", u"PageModePrint", {VariantI4(kPageCancel)});
    call("RotatePrint", u"RotatePrint", {station(), VariantI4(0)});
    call("PrintTwoNormal", u"PrintTwoNormal", {station(), Text("one\n"), Text("two\n")});
    call("PrintImmediate", u"PrintImmediate", {station(), Text("now\n")});
    call("ValidateData", u"ValidateData", {station(), Text("a line\n")});
}

int Run(bool printer, const std::string& device, const std::string& then, const std::string& bitmap) {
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
    if (then == "wait") {
        host.Call("OpenDrawer", u"OpenDrawer", {});
        std::printf("waiting\n");
        host.Call("WaitForDrawerClose", u"WaitForDrawerClose",
                  {VariantI4(-1), VariantI4(1000), VariantI4(100), VariantI4(300)});
        return 1;  // killed before the drawer closes
    }
    if (then == "exit") {
        std::printf("leaving without ReleaseDevice and Close\n");
        std::exit(host.AllZero() ? 0 : 1);
    }
    if (then == "outputs") {
        CallEveryOutput(host, control.Get(), bitmap);
    } else if (printer) {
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
    const std::string kind = argc >= 4 ? argv[1] : "";
    const std::string then = argc >= 4 ? argv[3] : "";
    const bool outputs = argc == 5 && kind == "printer" && then == "outputs";
    const bool wait = argc == 4 && kind == "drawer" && then == "wait";
    if (!outputs && !wait &&
        (argc != 4 || (kind != "printer" && kind != "drawer") || (then != "hold" && then != "exit" && then != "use"))) {
        std::fprintf(stderr, "usage: claim_host printer|drawer DEVICE hold|exit|use\n"
                             "       claim_host drawer DEVICE wait\n"
                             "       claim_host printer DEVICE outputs BITMAP\n");
        return 2;
    }
    const std::string bitmap = outputs ? argv[4] : "";
    return HostMain([&] { return Run(kind == "printer", argv[2], then, bitmap); });
}
