// The whole road of a POS application (the CTest test postestapp_end_to_end):
// postestapp prints a receipt with an EAN-13 barcode through the POS-printer
// control and printgate on the virtual printer, and opens the drawer through
// the cash-drawer control and drawerhub on the simulated hardware library; a
// second POS process keeps printing and opening after the first exits; the
// receipt's bitmap decodes with zbarimg and ZXingReader; afterwards no
// printgate, drawerhub or zombie remains.
//
// Before the POS processes run, a printgate of the test's own prints a probe
// line on the virtual printer; when a step of that fails, the test fails
// naming the step and printgate's answer.
#include <functional>
#include <sstream>

#include "printerctl/client/uposprinter_zmq_client.h"
#include "tools/postestapp/tests/pos_fixture.h"

namespace {

using postestapp_test::ChildRun;
using postestapp_test::RunToEnd;

// Prepares the engine's store and asks a printgate of its own whether the
// engine prints: Init, the folder of printed bitmaps (kept in the store for
// the printgate the controls start later), Open of the virtual printer,
// Claim, enable, PrintNormal. Empty when it prints; otherwise the step that
// failed and its answer.
std::string PrintgateCannotPrint(const std::string& bitmaps) {
    const int port = postestapp_test::FreePort();
    ChildRun printgate({std::string(PRINTGATE_DIR) + "/printgate", std::to_string(port)});
    printerctl::ClientSettings settings;
    settings.endpoint = "tcp://127.0.0.1:" + std::to_string(port);
    settings.replyTimeoutMs = 20000;
    std::ostringstream console;
    printerctl::UposPrinterZMQClient client(settings, &console);
    std::uint32_t handle = 0;
    std::string text;
    std::int32_t extended = 0;
    const char probe[] = "probe\n";
    struct Step {
        const char* name;
        std::function<int()> run;
    } steps[] = {
        {"Init", [&] { return client.PrintcoreInit(); }},
        {"ConfigValueSet bitmappath",
         [&] { return client.PrintcoreConfigValueSet("./oemprinter/posprinter/driver/", "bitmappath", bitmaps + "/"); }},
        {"Open(\"TEST1\")", [&] { return client.PrintcoreOpen("TEST1", &handle, &text); }},
        {"Claim", [&] { return client.PrintcoreClaim(handle, 1000, &text); }},
        {"SetDeviceEnabled", [&] { return client.PrintcoreSetDeviceEnabled(handle, true, &text); }},
        {"PrintNormal", [&] { return client.PrintcorePrintNormal(handle, probe, sizeof probe - 1, &extended, &text); }},
    };
    std::string missing;
    for (const Step& step : steps) {
        text.clear();
        const int rc = step.run();
        if (rc != 0) {
            missing = std::string(step.name) + " answers " + std::to_string(rc) + " \"" + text + "\"";
            break;
        }
    }
    client.PrintcoreReleaseDevice(handle, &text);
    client.PrintcoreClose(handle, &text);
    client.PrintcoreExit();
    printgate.Wait();
    return missing;
}

std::vector<std::string> Bitmaps(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().extension() == ".bmp") out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// One of the bitmaps in folder decodes as the receipt's EAN-13 symbol, with
// zbarimg and with ZXingReader.
void ExpectBarcodeInBitmaps(const std::string& folder) {
    const std::vector<std::string> bitmaps = Bitmaps(folder);
    ASSERT_FALSE(bitmaps.empty()) << "the virtual printer wrote no bitmap";
    bool zbar = false;
    bool zxing = false;
    for (const std::string& bmp : bitmaps) {
        std::string output;
        RunToEnd({"/usr/bin/zbarimg", "-q", bmp}, &output);
        zbar |= output.find("EAN-13:4006381333931") != std::string::npos;
        RunToEnd({"/usr/bin/ZXingReader", "-1", "-format", "EAN13", bmp}, &output);
        zxing |= output.find("\"4006381333931\"") != std::string::npos;
    }
    EXPECT_TRUE(zbar) << "zbarimg finds EAN-13:4006381333931 in none of " << bitmaps.size() << " bitmaps";
    EXPECT_TRUE(zxing) << "ZXingReader finds 4006381333931 in none of " << bitmaps.size() << " bitmaps";
}

using PosEndToEnd = postestapp_test::PosFixture;

TEST_F(PosEndToEnd, ReceiptBarcodeAndDrawerOfTwoPosProcesses) {
    const std::string missing = PrintgateCannotPrint(dir_ + "/dumps");
    std::filesystem::remove_all(dir_ + "/dumps");
    std::filesystem::create_directories(dir_ + "/dumps");
    ASSERT_TRUE(missing.empty()) << "printgate cannot print: " << missing;

    const std::string go = dir_ + "/go";
    ChildRun second({POSTESTAPP_PATH, "--wait-file", go});
    ASSERT_TRUE(second.WaitForLine("waiting for " + go + "\n")) << second.Output();

    ChildRun first({POSTESTAPP_PATH});
    CloseDrawerWhenOpen(first);
    EXPECT_EQ(first.Wait(), 0) << first.Output();
    std::size_t at = 0;
    for (const char* line : {"printer Open(\"Printer1\") = 0\n", "printer ClaimDevice(1000) = 0\n",
                             "printer DeviceEnabled = TRUE = 0\n", "printer PrintNormal = 0\n",
                             "printer PrintBarCode = 0\n", "printer ReleaseDevice = 0\n", "printer Close = 0\n"}) {
        const std::size_t found = first.Output().find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing, in order: " << line << "in:\n" << first.Output();
        if (found != std::string::npos) at = found;
    }
    ExpectDrawerTranscript(first.Output());

    // The receipt's bitmap carries the barcode, for both decoders.
    ExpectBarcodeInBitmaps(dir_ + "/dumps");
    for (const std::string& bmp : Bitmaps(dir_ + "/dumps")) std::filesystem::remove(bmp);

    // The second process goes on printing and opening after the first has gone.
    { std::ofstream(go) << "go\n"; }
    CloseDrawerWhenOpen(second);
    EXPECT_EQ(second.Wait(), 0) << second.Output();
    EXPECT_NE(second.Output().find("printer PrintBarCode = 0\n"), std::string::npos) << second.Output();
    ExpectDrawerTranscript(second.Output());
    ExpectBarcodeInBitmaps(dir_ + "/dumps");

    EXPECT_TRUE(ServicesGone()) << "the last close ends printgate and drawerhub";
    EXPECT_EQ(postestapp_test::OwnZombies(), 0);
}

}  // namespace
