// Why a call failed, as a POS application reads it: the ErrorString of the
// control, printed by the sample applications (oposprint, postestapp) beside
// every result that is not 0, on the real services the controls start.
//   - a printer held by another live application (the simulated line
//     printer of a KOV_USB_SIM scenario, held by a control of this process),
//     and a drawer held the same way;
//   - a port that another program holds (printer and drawer): the bind
//     failure and the port;
//   - a device name that the OPOS registry lacks, and a registered one whose
//     device the service does not know (printer and drawer);
//   - kovsetup refusing a device name that no back-end or drawer lists.
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/com/activation.h"
#include "tools/oposhost/opos_host.h"
#include "tools/postestapp/tests/pos_fixture.h"

namespace {

using postestapp_test::ChildRun;
using postestapp_test::RunToEnd;

// A TCP listener on 127.0.0.1:port that speaks no ZeroMQ: another program on the service's port.
class PortHolder {
public:
    explicit PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        held_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(fd_, 8) == 0;
    }
    ~PortHolder() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

class CausesTest : public postestapp_test::PosFixture {
protected:
    void SetUp() override {
        PosFixture::SetUp();
        if (HasFatalFailure()) return;
        // The simulated line printer of the till: kov-setup --printer LP=1.
        WriteDevice(u"SOFTWARE\\OLEforRetail\\ServiceOPOS\\POSPrinter\\LP", u"KorvaneOPOS.POSPrinterSO", u"1");
    }
    static std::string Oposprint(const std::vector<std::string>& args) {
        std::vector<std::string> all{OPOSPRINT_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::string output;
        RunToEnd(all, &output);
        return output;
    }
    static std::string Postestapp(const std::vector<std::string>& args) {
        std::vector<std::string> all{POSTESTAPP_PATH, "--wait-ms", "2000"};
        all.insert(all.end(), args.begin(), args.end());
        std::string output;
        RunToEnd(all, &output);
        return output;
    }
    std::string Port(int port) const { return std::to_string(port); }
    // Application A: a control of this process created by its ProgID, with
    // the device opened and claimed; null when a step failed.
    static kov::com::ComPtr<kov::com::IDispatch> Holder(const char16_t* progId, const std::string& device) {
        using namespace kov::com;
        CLSID clsid{};
        ComPtr<IDispatch> control;
        if (FAILED(CLSIDFromProgID(progId, &clsid)) ||
            FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, control.PutVoid()))) {
            ADD_FAILURE() << "no control";
            return {};
        }
        oposhost::DispatchDriver holder("A", control.Get());
        if (holder.Call("Open(\"" + device + "\")", u"Open", {oposhost::Text(device)}) != 0 ||
            holder.Call("ClaimDevice(1000)", u"ClaimDevice", {VariantI4(1000)}) != 0) {
            ADD_FAILURE() << "A did not open and claim " << device;
            return {};
        }
        return control;
    }
};

#define EXPECT_LINE(output, line) \
    EXPECT_NE((output).find(line), std::string::npos) << "missing: " << (line) << "in:\n" << (output)

// Application A (a control of this process) holds the simulated line printer
// "LP"; application B (oposprint) is told that another application holds it,
// and claims and prints once A released it.
TEST_F(CausesTest, APrinterHeldByALiveApplicationSaysSoToTheNext) {
    const std::string scenario = dir_ + "/usb.sim";
    { std::ofstream(scenario) << "printer product=0x66 serial=SN0001\n"; }
    Set("KOV_USB_SIM", scenario);
    ASSERT_EQ(kov::com::CoInitialize(nullptr), kov::com::S_OK);
    {
        const kov::com::ComPtr<kov::com::IDispatch> a = Holder(u"OPOS.POSPrinter", "LP");
        ASSERT_TRUE(a);
        oposhost::DispatchDriver holder("A", a.Get());

        const std::string held = Oposprint({"--device", "LP"});
        EXPECT_LINE(held, "ClaimDevice(1000) = 112\n");
        EXPECT_LINE(held, "ClaimDevice(1000) ErrorString: cannot open printer driver: the printer is held by "
                          "another application\n");

        ASSERT_EQ(holder.Call("ReleaseDevice", u"ReleaseDevice", {}), 0);
        const std::string free = Oposprint({"--device", "LP"});
        EXPECT_LINE(free, "ClaimDevice(1000) = 0\n");
        EXPECT_LINE(free, "PrintNormal = 0\n");
        EXPECT_EQ(free.find("ErrorString"), std::string::npos) << free;
        holder.Call("Close", u"Close", {});
    }
    kov::com::CoUninitialize();
    EXPECT_TRUE(ServicesGone());
}

// Application A (a control of this process) holds the drawer; application B
// (postestapp) waits its time-out out and is told that it is claimed.
TEST_F(CausesTest, ADrawerHeldByALiveApplicationSaysSoToTheNext) {
    ASSERT_EQ(kov::com::CoInitialize(nullptr), kov::com::S_OK);
    {
        const kov::com::ComPtr<kov::com::IDispatch> a = Holder(u"OPOS.CashDrawer", "CashDrawer1");
        ASSERT_TRUE(a);
        oposhost::DispatchDriver holder("A", a.Get());

        const std::string held = Postestapp({"--no-printer"});
        EXPECT_LINE(held, "drawer ClaimDevice(1000) = 102\n");
        EXPECT_LINE(held, "drawer ClaimDevice(1000) ErrorString: RETURN:[102] Device already claimed\n");
        holder.Call("Close", u"Close", {});
    }
    kov::com::CoUninitialize();
    EXPECT_TRUE(ServicesGone());
}

// Another program holds the service's port: Open answers 111 at once, and
// ErrorString names the bind failure and the port.
TEST_F(CausesTest, OpenOnAPortAnotherProgramHoldsNamesTheBindFailure) {
    PortHolder printerPort(printerPort_);
    PortHolder drawerPort(drawerPort_);
    ASSERT_TRUE(printerPort.Held() && drawerPort.Held());

    const std::string printer = Oposprint({});
    EXPECT_LINE(printer, "Open(\"Printer1\") = 111\n");
    EXPECT_LINE(printer, "Open(\"Printer1\") ErrorString: printgate could not bind tcp://127.0.0.1:" +
                             Port(printerPort_) +
                             ": Address already in use (and the program on that port does not answer as "
                             "printgate)\n");

    const std::string drawer = Postestapp({"--no-printer"});
    EXPECT_LINE(drawer, "drawer Open(\"CashDrawer1\") = 111\n");
    EXPECT_LINE(drawer, "drawer Open(\"CashDrawer1\") ErrorString: RETURN:[111] drawerhub could not bind "
                        "tcp://127.0.0.1:" +
                            Port(drawerPort_) +
                            ": Address already in use (and the program on that port does not answer as "
                            "drawerhub)\n");
    EXPECT_TRUE(ServicesGone());
}

// A device name that the OPOS registry lacks, and one whose device key names
// a device the service does not know: ErrorString says which name.
TEST_F(CausesTest, OpenOfAnUnknownDeviceSaysWhichNameWasNotFound) {
    // Written by hand (kovsetup refuses them): keys whose device does not exist.
    WriteDevice(u"SOFTWARE\\OLEforRetail\\ServiceOPOS\\POSPrinter\\Ghost", u"KorvaneOPOS.POSPrinterSO", u"NOPRN1");
    WriteDevice(u"SOFTWARE\\OLEforRetail\\ServiceOPOS\\CashDrawer\\GhostDrawer", u"KorvaneOPOS.POSCashDrawerSO",
                u"NoSuchDrawer1");
    struct Case {
        const char* what;
        bool printer;
        const char* device;
        const char* result;
        const char* errorString;
    };
    const Case cases[] = {
        {"printer missing from the registry", true, "Missing", "Open(\"Missing\") = 109\n",
         "Open(\"Missing\") ErrorString: no OPOS device \"Missing\": the registry has no key "
         "SOFTWARE\\OLEforRetail\\ServiceOPOS\\POSPrinter\\Missing\n"},
        {"printer the engine does not know", true, "Ghost", "Open(\"Ghost\") = 109\n",
         "Open(\"Ghost\") ErrorString: Unknown device name: \"NOPRN1\" (the UPOSDeviceName of POSPrinter\\Ghost)\n"},
        {"drawer missing from the registry", false, "NoSuchDrawer", "drawer Open(\"NoSuchDrawer\") = 109\n",
         "drawer Open(\"NoSuchDrawer\") ErrorString: no OPOS device \"NoSuchDrawer\": the registry has no key "
         "SOFTWARE\\OLEforRetail\\ServiceOPOS\\CashDrawer\\NoSuchDrawer\n"},
        {"drawer drawerhub does not know", false, "GhostDrawer", "drawer Open(\"GhostDrawer\") = 109\n",
         "drawer Open(\"GhostDrawer\") ErrorString: RETURN:[109] Unknown device name: \"NoSuchDrawer1\" (the "
         "UPOSDeviceName of CashDrawer\\GhostDrawer)\n"},
    };
    for (const Case& c : cases) {
        const std::string output = c.printer ? Oposprint({"--device", c.device})
                                             : Postestapp({"--no-printer", "--drawer", c.device});
        EXPECT_LINE(output, c.result) << c.what;
        EXPECT_LINE(output, c.errorString) << c.what;
    }
    EXPECT_TRUE(ServicesGone());
}

// kovsetup writes no key for a device that nothing lists, and names the ones it knows.
TEST_F(CausesTest, KovsetupRefusesADeviceNameThatNoBackEndLists) {
    struct Case {
        std::vector<std::string> args;
        const char* named;
    };
    const Case cases[] = {
        {{"--printer", "Ghost=NOPRN1"},
         "kovsetup: no POS printer is named \"NOPRN1\"; the devices are 1, 2, 3, 4, 5, 6, 20, 30, TEST1\n"},
        {{"--drawer", "Till2=KorvaneCashDrawer9"},
         "kovsetup: no cash drawer is named \"KorvaneCashDrawer9\"; the devices are KorvaneCashDrawer, "
         "KorvaneCashDrawer1, KorvaneCashDrawer2, KorvaneCashDrawerBixolon1, KorvaneCashDrawerTest\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> all{KOVSETUP_PATH};
        all.insert(all.end(), c.args.begin(), c.args.end());
        std::string output;
        EXPECT_EQ(RunToEnd(all, &output), 2) << output;
        EXPECT_LINE(output, c.named);
    }
    // Nothing was written for them; the devices there are are taken.
    namespace reg = kov::reg;
    reg::HKEY key = nullptr;
    for (const char16_t* missing : {u"SOFTWARE\\OLEforRetail\\ServiceOPOS\\POSPrinter\\Ghost",
                                    u"SOFTWARE\\OLEforRetail\\ServiceOPOS\\CashDrawer\\Till2"}) {
        EXPECT_NE(reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, missing, 0, reg::KEY_READ, &key), reg::ERROR_SUCCESS);
    }
    std::string output;
    EXPECT_EQ(RunToEnd({KOVSETUP_PATH, "--printer", "Shop=1", "--printer", "Virtual=TEST1", "--drawer",
                        "Till=KorvaneCashDrawerTest"},
                       &output),
              0)
        << output;
    EXPECT_LINE(output, "device POSPrinter\\Shop UPOSDeviceName = 1\n");
    EXPECT_LINE(output, "device CashDrawer\\Till UPOSDeviceName = KorvaneCashDrawerTest\n");
}

}  // namespace
