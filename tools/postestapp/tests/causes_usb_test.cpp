// A printer whose device node gives its user no rights, as a till without
// the udev rule has it: the simulated line printer shown as a USB device on
// a umockdev testbed (sim/usbemu), reached over libusb by the printgate the
// control starts, as on a till. oposprint's ClaimDevice answers 112 and its
// ErrorString names the missing rights. Run under sim/usbemu/run-emulated.
#include <sys/stat.h>

#include "sim/lineprinter/lineprinter_sim.h"
#include "sim/usbemu/usb_emulator.h"
#include "tools/postestapp/tests/pos_fixture.h"

namespace {

using postestapp_test::RunToEnd;

class CausesUsbTest : public postestapp_test::PosFixture {
protected:
    void SetUp() override {
        if (!kov::sim::UsbEmulator::Available()) GTEST_SKIP() << "needs the umockdev preload (run-emulated)";
        PosFixture::SetUp();
        if (HasFatalFailure()) return;
        emulator_ = std::make_unique<kov::sim::UsbEmulator>();
        // printgate as a user's printgate runs: a root one gives up the right
        // to pass by file permissions, or a node without rights would open.
        const std::string wrapper = tree_.MakeFolder("wrapper") + "/printgate";
        {
            std::ofstream script(wrapper);
            script << "#!/bin/sh\n"
                      "if [ \"$(id -u)\" = 0 ]; then\n"
                      "  exec /usr/bin/setpriv --bounding-set=-dac_override,-dac_read_search " PRINTGATE_DIR
                      "/printgate \"$@\"\n"
                      "fi\n"
                      "exec " PRINTGATE_DIR "/printgate \"$@\"\n";
        }
        ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
        Set("PRINTERCTL_SERVICE_DIR", dir_ + "/wrapper");
        WriteDevice(u"SOFTWARE\\OLEforRetail\\ServiceOPOS\\POSPrinter\\LP", u"KorvaneOPOS.POSPrinterSO", u"1");
    }
    void TearDown() override {
        if (emulator_ == nullptr) return;
        printer_.reset();
        emulator_.reset();
        PosFixture::TearDown();
    }

    std::unique_ptr<kov::sim::UsbEmulator> emulator_;
    std::shared_ptr<kov::sim::LinePrinterSim> printer_;
};

TEST_F(CausesUsbTest, APrinterWhoseNodeGivesNoRightsSaysSo) {
    kov::sim::LinePrinterConfig config;
    config.product = 0x66;
    config.serial = "NORIGHTS";
    printer_ = kov::sim::LinePrinterSim::Create(config);
    emulator_->Sync();
    emulator_->SetNoAccess(printer_->PrinterPath());

    std::string output;
    RunToEnd({OPOSPRINT_PATH, "--device", "LP"}, &output);
    EXPECT_NE(output.find("Open(\"LP\") = 0\n"), std::string::npos) << output;
    EXPECT_NE(output.find("ClaimDevice(1000) = 112\n"
                          "ClaimDevice(1000) ErrorString: cannot open printer driver: no access rights to the "
                          "printer\n"),
              std::string::npos)
        << output;
    EXPECT_TRUE(ServicesGone());
}

}  // namespace
