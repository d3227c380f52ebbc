// CheckHealth: the internal level on the scripted back-end, the external
// level's ticket as it reaches the print calls (recorded at the health
// check's call table), and the whole ticket printed on "TEST1".
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "printcore/device/virtual/kovvirtual.h"
#include "printcore/engine/lifecycle/tests/lifecycle_test_env.h"
#include "printcore/engine/tests/command_output.h"

namespace health_test {

using namespace lifecycle_test;

// What the check handed to the print calls, in order.
struct Recorded {
    char kind;  // 'N' PrintNormal, 'B' PrintBarcode, 'L' SetRecLineChars, 'D' DirectIO, 'C' ClearPrintArea
    std::string data;
    // The meaning depends on kind. For B they are symbology, height, width, alignment and text
    // position; for L, a is the number of characters; for D, a is the command and b its data.
    std::int32_t a = 0, b = 0, c = 0, d = 0, e = 0;
};

// The recorders are free functions without access to the fixture, so the log and the failure
// settings are global. SetUp must empty them, or one test's entries would count in the next.
std::vector<Recorded> gLog;
std::string gFailPrint;    // a PrintNormal whose data holds this fails
std::string gFailBarcode;  // a PrintBarcode of this data fails
constexpr std::int32_t kScriptedFailure = 111;

std::int32_t RecordPrint(std::uint32_t*, const char* data, std::uint32_t length, std::int32_t* extended,
                         CQnString& text) {
    // Length 0 means text up to its terminator; any other length is taken as it is.
    const std::string s = length == 0 ? std::string(data) : std::string(data, length);
    // The print is logged before the failure is decided, so a failing print still shows in the
    // counts.
    gLog.push_back({'N', s});
    *extended = 0;
    // An empty string is found in every text, so without the first condition every print would
    // fail.
    if (!gFailPrint.empty() && s.find(gFailPrint) != std::string::npos) {
        text = "scripted print failure";
        return kScriptedFailure;
    }
    return 0;
}

std::int32_t RecordBarcode(std::uint32_t*, const char* data, std::uint32_t length, std::int32_t symbology,
                           std::uint32_t height, std::uint32_t width, std::int32_t alignment, std::int32_t textPosition,
                           std::int32_t* extended, CQnString& text) {
    gLog.push_back({'B', data, symbology, static_cast<std::int32_t>(height), static_cast<std::int32_t>(width), alignment,
                    textPosition});
    EXPECT_EQ(length, 0u) << "the data length is measured";
    *extended = 0;
    // The whole data must match, unlike the partial match for prints, and every symbol with this
    // data fails.
    if (gFailBarcode == data) {
        text = "scripted barcode failure";
        return kScriptedFailure;
    }
    return 0;
}

std::int32_t RecordLineChars(std::uint32_t*, std::int32_t chars, CQnString&) {
    gLog.push_back({'L', "", chars});
    return 0;
}

std::int32_t RecordDirectIO(std::uint32_t*, std::int32_t* command, std::int32_t* data, CQnString&, CQnString&) {
    // The values behind the pointers are copied now, since the caller may reuse its variables for
    // the next command.
    gLog.push_back({'D', "", *command, *data});
    return 0;
}

std::int32_t RecordClear(std::uint32_t*, CQnString&) {
    gLog.push_back({'C', ""});
    return 0;
}

// Every font but Bulgarian's list holds fonts 7 and 8.
void FontsWithChar(std::uint32_t*, CQnString& list, std::uint32_t) { list += "7,8"; }

class HealthTest : public LifecycleTest {
protected:
    void SetUp() override {
        LifecycleTest::SetUp();
        Start();
        gLog.clear();
        gFailPrint.clear();
        gFailBarcode.clear();
    }
    // Call this before the check whose prints are to be read from gLog. The last test leaves it
    // out, because it needs the ticket drawn on the virtual printer.
    void Record() {
        PrintcoreHealthCalls calls;
        calls.printNormal = RecordPrint;
        calls.printBarcode = RecordBarcode;
        calls.setRecLineChars = RecordLineChars;
        calls.directIO = RecordDirectIO;
        calls.clearPrintArea = RecordClear;
        calls.listFontsWithChar = FontsWithChar;
        PrintcoreHealthCallsSet(&calls);
    }
    // An open, unclaimed TEST1 on the scripted back-end with a 432-dot head
    // (kind 1 a ticket printer, 2 a label printer).
    std::uint32_t OpenScripted(std::uint8_t kind = 1) {
        // The back-end of SetUp is replaced here, and anything scripted on it goes with it. Set a
        // status or queue a result only after this call.
        backend_ = std::make_unique<ScriptedBackend>(KOVLINEPRN_ID_VIRTUAL);
        backend_->SetKind({kind, 0, 1, 1, 0, 0, 0});
        std::uint32_t h = 0;
        EXPECT_EQ(PrintcoreOpen("TEST1", &h, text_), 0);
        return h;
    }
    static std::vector<std::string> Prints() {
        std::vector<std::string> out;
        for (const Recorded& r : gLog) {
            // Positions in this list differ from those in gLog, as the other kinds of call are
            // left out.
            if (r.kind == 'N') out.push_back(r.data);
        }
        return out;
    }
    static int CountPrintsWith(const std::string& part) {
        int n = 0;
        // A print counts once, however often it holds the part.
        for (const std::string& s : Prints()) n += s.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    std::string HealthText(std::uint32_t h) {
        CQnString t;
        // This reads the stored text of the last check, separate from the text argument the check
        // filled. It is also used with a handle that was not opened.
        EXPECT_EQ(PrintcoreGetCheckHealthText(&h, t), 0);
        return Text(t);
    }
    // The ruler printed after the width line, up to its line end.
    static std::string RulerAfter(const std::string& widthLine) {
        const std::vector<std::string> prints = Prints();
        auto it = std::find(prints.begin(), prints.end(), widthLine);
        std::string ruler;
        // A width line that was not printed gives an empty ruler, which fails the caller's
        // comparison.
        if (it == prints.end()) return ruler;
        // The ruler may arrive in several prints; they are joined until a print that is a line
        // feed alone.
        for (++it; it != prints.end() && *it != "\n"; ++it) ruler += *it;
        return ruler;
    }
    CQnString text_;
};

TEST_F(HealthTest, TheInternalLevelClaimsAnUnclaimedInstanceForTheCheckOnly) {
    std::uint32_t h = OpenScripted();
    bool healthy = false;
    EXPECT_EQ(PrintcoreCheckHealth(&h, 1, healthy, text_), 0);
    EXPECT_TRUE(healthy);
    EXPECT_EQ(HealthText(h), "CheckHealth INTERNAL completed successfully.");
    EXPECT_EQ(PrintcoreInstanceAt(h).printerHandle, 0) << "released again";
    // One open and one close show that the check's own claim was taken once and given back.
    EXPECT_EQ(backend_->Count(Slot::Open), 1);
    EXPECT_EQ(backend_->Count(Slot::Close), 1);

    // Now the caller holds the claim. The check must use it and leave it in place, or the caller
    // would lose the printer without notice.
    ASSERT_EQ(PrintcoreClaim(&h, 1000, text_), 0);
    EXPECT_EQ(PrintcoreCheckHealth(&h, 1, healthy, text_), 0);
    EXPECT_NE(PrintcoreInstanceAt(h).printerHandle, 0) << "a claim of the caller stays";
}

TEST_F(HealthTest, FailuresBeforeTheCheckFillTheHealthText) {
    std::uint32_t h = OpenScripted();
    // Starts as true so that the false below must come from the call; the same is done again for
    // the next failure.
    bool healthy = true;
    EXPECT_EQ(PrintcoreCheckHealth(&h, 3, healthy, text_), 106);
    EXPECT_FALSE(healthy);
    EXPECT_STREQ(Text(text_), "CheckHealth failed!invalid level");
    EXPECT_EQ(HealthText(h), "CheckHealth failed!invalid level");
    EXPECT_EQ(backend_->Count(Slot::Open), 0) << "nothing claimed for another level";

    // No printer is open under 9, yet the failure text can still be read back for it.
    std::uint32_t free = 9;
    healthy = true;
    EXPECT_EQ(PrintcoreCheckHealth(&free, 1, healthy, text_), 101);
    EXPECT_FALSE(healthy);
    EXPECT_EQ(HealthText(free), "CheckHealth failed!printer not opened!");

    // One failing open makes the check's own claim fail, and the external level ends with 112
    // before it prints.
    backend_->Queue(Slot::Open, {-10});
    EXPECT_EQ(PrintcoreCheckHealth(&h, 2, healthy, text_), 112);
    EXPECT_EQ(HealthText(h), "CheckHealth failed!cannot open printer driver");
}

TEST_F(HealthTest, TheTicketInTicketModeShowsTheStatusRulersLanguagesAndBarcodes) {
    Record();
    std::uint32_t h = OpenScripted();
    bool healthy = false;
    ASSERT_EQ(PrintcoreCheckHealth(&h, 2, healthy, text_), 0) << Text(text_);
    EXPECT_TRUE(healthy);
    EXPECT_EQ(HealthText(h), "External health check completed successfully.");

    const std::vector<std::string> prints = Prints();
    // The checks below index the list, so an empty one must end the test here.
    ASSERT_FALSE(prints.empty());
    EXPECT_EQ(prints[0], "\033|6fTKorvane UPOS printer driver\n");
    EXPECT_EQ(prints[1], "\033|5fT\n\033|uCStatus:\033|!uC\n");
    EXPECT_EQ(prints[2], "Hardware type:ticket\n");
    // One width line in all and one for ticket: together they show that no other paper kind is
    // listed.
    EXPECT_EQ(CountPrintsWith("\033|4fTWidth for "), 1);
    EXPECT_EQ(CountPrintsWith("\033|4fTWidth for ticket:"), 1);
    EXPECT_EQ(CountPrintsWith("\033|4fTDensity:8 dots per mm\n"), 1);
    EXPECT_EQ(CountPrintsWith("\033|4fTThreshold paper end sensor:"), 1);
    for (int n : {1, 45, 46, 54}) {
        // The label is set in font 4 and the sample behind it in font n, so a font line for 45
        // switches from 4fT to 45fT.
        const std::string line = "\033|4fTFont #" + std::to_string(n) + ":\033|" + std::to_string(n) + "fTabcABC123890\n";
        EXPECT_EQ(std::count(prints.begin(), prints.end(), line), 1) << n;
    }
    // With the samples above this pins the count: one line for each of the 54 fonts.
    EXPECT_EQ(CountPrintsWith("\033|4fTFont #"), 54);
    EXPECT_EQ(CountPrintsWith("\033|43fTnormal \033|bCbold "), 1);
    EXPECT_EQ(CountPrintsWith("\033|51fT\033|iCItalic \033|bC\033|iCBold_Italic\n"), 1);

    // The 432-dot widths; 61 characters: 1234567890, five blocks ending in 2..6, then 1.
    EXPECT_EQ(RulerAfter("\033|4fT61:\n"),
              "1234567890mmmmmmmmm2mmmmmmmmm3mmmmmmmmm4mmmmmmmmm5mmmmmmmmm61");
    EXPECT_EQ(RulerAfter("\033|4fT61:\n").size(), 61u);
    // The last part of a ruler counts up from 1 again: 16 is the ten digits and then 123456, as 61
    // is 10 + 5 x 10 + 1.
    EXPECT_EQ(RulerAfter("\033|4fT16:\n"), "1234567890123456");
    // The second range fills its blocks with spaces where the first prints m; the digits stand at
    // the same places.
    EXPECT_EQ(RulerAfter("\033|51fT61:\n"),
              "1234567890         2         3         4         5         61");
    std::vector<std::int32_t> lineChars;
    for (const Recorded& r : gLog) {
        if (r.kind == 'L') lineChars.push_back(r.a);
    }
    // Nine widths for each of the two font ranges make 18 selections, in this order both times.
    const std::vector<std::int32_t> widths = {61, 43, 36, 33, 30, 27, 20, 18, 16};
    std::vector<std::int32_t> twice = widths;
    twice.insert(twice.end(), widths.begin(), widths.end());
    EXPECT_EQ(lineChars, twice) << "each width is selected before its ruler, in both ranges";

    EXPECT_EQ(std::count(prints.begin(), prints.end(),
                         "\033|29fTBulgarian: (available in font numbers: )\n"),
              1)
        << "Bulgarian has no glyph check";
    EXPECT_EQ(std::count(prints.begin(), prints.end(), "\033|29fTSwedish: (available in font numbers: 7,8)\n"), 1);
    // The right-to-left samples are framed by DirectIO 37 with 1 and 2.
    std::vector<std::pair<std::int32_t, std::int32_t>> directIo;
    for (const Recorded& r : gLog) {
        if (r.kind == 'D') directIo.emplace_back(r.a, r.b);
    }
    EXPECT_EQ(directIo.size(), 8u) << "four right-to-left samples";
    // Entries alternate: 1 opens a right-to-left sample and 2 closes it, so four samples give
    // eight calls.
    for (std::size_t i = 0; i < directIo.size(); ++i) {
        EXPECT_EQ(directIo[i], std::make_pair(37, i % 2 == 0 ? 1 : 2));
    }
    // The bound keeps i + 3 inside the log. Each opening command must be followed by the text, the
    // closing command and a lone line feed; the line feed has to lie outside the frame.
    for (std::size_t i = 0; i + 3 < gLog.size(); ++i) {
        if (gLog[i].kind == 'D' && gLog[i].b == 1) {
            // Searching backwards from position 0 can match at the start only, so this tests the
            // beginning of the text.
            EXPECT_EQ(gLog[i + 1].data.rfind("\033|rA\033|41fT", 0), 0u);
            EXPECT_EQ(gLog[i + 2].kind, 'D');
            EXPECT_EQ(gLog[i + 3].data, "\n");
        }
    }

    std::vector<Recorded> barcodes;
    for (const Recorded& r : gLog) {
        if (r.kind == 'B') barcodes.push_back(r);
    }
    // Symbols 0, 3 and 9 are looked at singly below, so the count has to be right before they are
    // indexed. The loop after them covers what all ten have in common.
    ASSERT_EQ(barcodes.size(), 10u);
    EXPECT_EQ(barcodes[0].data, "1234567890123");
    EXPECT_EQ(barcodes[0].a, 104);
    EXPECT_EQ(barcodes[3].data, "123456789");
    EXPECT_EQ(barcodes[3].a, 108);
    EXPECT_EQ(barcodes[9].data, "010401234512345610123456");
    EXPECT_EQ(barcodes[9].a, 134);
    EXPECT_EQ(barcodes[9].b, 75);
    for (const Recorded& b : barcodes) {
        EXPECT_EQ(b.c, 0) << "width";
        EXPECT_EQ(b.d, -2) << "centred";
        EXPECT_EQ(b.e, -13) << "text below";
    }
    // The last print after the barcodes sets the text back to normal; OnlyTheLastBarcodeDecides
    // shows that it is left out when the last symbol fails.
    EXPECT_EQ(prints.back(), "\033|N\n");

    // The end: the transaction printed once, the cut, the settings put back.
    EXPECT_EQ(PrintcoreInstanceAt(h).transactionActive, 0);
    EXPECT_EQ(backend_->Count(Slot::PaperCut), 1);
    EXPECT_EQ(std::count_if(gLog.begin(), gLog.end(), [](const Recorded& r) { return r.kind == 'C'; }), 1);
    EXPECT_EQ(PrintcoreInstanceAt(h).printerHandle, 0) << "the check's own claim is released";
}

TEST_F(HealthTest, LabelModeShowsFiveWidthsAndTheReducedTestLeavesOutStatusSensorsAndCut) {
    Record();
    std::uint32_t h = OpenScripted(/*kind=*/2);
    // The caller claims the printer before the mode is set, so the check runs on that claim and
    // has a label mode to restore.
    ASSERT_EQ(PrintcoreClaim(&h, 1000, text_), 0);
    ASSERT_EQ(PrintcoreSetPrinterMode(&h, PRINTCORE_MODE_LABEL, text_), 0) << Text(text_);
    bool healthy = false;
    ASSERT_EQ(PrintcoreCheckHealth(&h, 2, healthy, text_), 0) << Text(text_);
    // Five width lines in all, and each of the five names once. The colon in the search keeps
    // linerless from also matching the two longer names.
    EXPECT_EQ(CountPrintsWith("\033|4fTWidth for "), 5);
    for (const char* name : {"ticket", "label", "linerless", "linerless_blackmark_bottom", "linerless_blackmark_top"}) {
        EXPECT_EQ(CountPrintsWith(std::string("\033|4fTWidth for ") + name + ":"), 1) << name;
    }
    std::uint8_t mode = 0;
    ASSERT_EQ(PrintcoreGetPrinterMode(&h, mode, text_), 0);
    EXPECT_EQ(mode, PRINTCORE_MODE_LABEL) << "the printer mode is put back";
    EXPECT_EQ(PrintcoreInstanceAt(h).deviceEnabled, 0) << "DeviceEnabled is put back";

    // DirectIO 1000 asks for the reduced test.
    gLog.clear();
    // Log and call list are both emptied, or the status lines and the cut of the first ticket
    // would spoil the zero counts below.
    backend_->ClearCalls();
    std::int32_t command = 1000, data = 0;
    CQnString io;
    ASSERT_EQ(PrintcoreDirectIO(&h, &command, &data, io, text_), 0) << Text(text_);
    // The command only sets a flag on the instance; the ticket is printed by the check that
    // follows.
    ASSERT_EQ(PrintcoreInstanceAt(h).reducedSelfTest, 1);
    ASSERT_EQ(PrintcoreCheckHealth(&h, 2, healthy, text_), 0);
    EXPECT_EQ(CountPrintsWith("Status:"), 0);
    EXPECT_EQ(CountPrintsWith("Threshold paper end sensor"), 0);
    EXPECT_EQ(CountPrintsWith("AD value for labels gap"), 0);
    // The reduced ticket still shows every font line; it is shortened elsewhere.
    EXPECT_EQ(CountPrintsWith("\033|4fTFont #"), 54);
    EXPECT_EQ(backend_->Count(Slot::PaperCut), 0) << "no final cut";
}

TEST_F(HealthTest, AFailingFontLineStopsTheTicketAndTheCleanUpEndsTheTransaction) {
    Record();
    // The failure is placed in the middle of the font list, while the transaction is still open
    // and the check holds its own claim.
    gFailPrint = "\033|4fTFont #7:";
    std::uint32_t h = OpenScripted();
    bool healthy = true;
    EXPECT_EQ(PrintcoreCheckHealth(&h, 2, healthy, text_), kScriptedFailure);
    EXPECT_FALSE(healthy);
    EXPECT_EQ(HealthText(h), "CheckHealth failed!scripted print failure");
    // Fonts 1 to 6 and the failing line of font 7, which the recorder logs before it fails.
    EXPECT_EQ(CountPrintsWith("\033|4fTFont #"), 7) << "no font line after the failing one";
    EXPECT_EQ(CountPrintsWith("Barcodes:"), 0);
    EXPECT_EQ(PrintcoreInstanceAt(h).transactionActive, 0) << "the clean-up ended the transaction";
    // The claim taken by the check is released on the failure path too.
    EXPECT_EQ(PrintcoreInstanceAt(h).printerHandle, 0);
}

TEST_F(HealthTest, OnlyTheLastBarcodeDecides) {
    Record();
    std::uint32_t h = OpenScripted();
    // The first symbol fails, but later ones succeed and replace its result, so the check ends
    // with 0.
    gFailBarcode = "1234567890123";  // the first symbol
    bool healthy = false;
    EXPECT_EQ(PrintcoreCheckHealth(&h, 2, healthy, text_), 0);
    EXPECT_TRUE(healthy);
    // The same data is used by symbols 9 and 10, so the final one fails as well and its result is
    // the one returned.
    gFailBarcode = "010401234512345610123456";  // the last two symbols share their data
    // Without this the closing line of the first, successful ticket would be counted at the end.
    gLog.clear();
    EXPECT_EQ(PrintcoreCheckHealth(&h, 2, healthy, text_), kScriptedFailure);
    EXPECT_FALSE(healthy);
    EXPECT_EQ(HealthText(h), "CheckHealth failed!scripted barcode failure");
    EXPECT_EQ(CountPrintsWith("\033|N\n"), 0);
}

TEST_F(HealthTest, PaperStillOutAfterOneFeedFailsTheCheck) {
    Record();
    std::uint32_t h = OpenScripted();
    KovLinePrnStatus out{};
    out.flags = KOVLINEPRN_STATUS_PAPER_OUT;
    // The status stays at paper out however often it is read, so the feed cannot cure it.
    backend_->SetStatus(out);
    bool healthy = true;
    EXPECT_EQ(PrintcoreCheckHealth(&h, 2, healthy, text_), 111);
    EXPECT_EQ(HealthText(h), "CheckHealth failed!out of paper error");
    // The check tries one feed, then gives up before the first line is printed.
    EXPECT_EQ(backend_->Count(Slot::Feed), 1);
    EXPECT_TRUE(Prints().empty());
}

// ---- the ticket on the virtual printer ----------------------------------------------------------

// Everything a decoder writes, line ends kept: the outputs of several files are joined.
std::string CommandLine(const std::string& command) { return engine_test_tools::CommandOutput(command, false); }

// Reads one format with ZXingReader from strips of an image (file, format, strip file).
const char kStripReader[] =
    "import subprocess, sys\n"
    "from PIL import Image\n"
    "image = Image.open(sys.argv[1])\n"
    "width, height = image.size\n"
    "for top in range(0, height, 60):\n"
    "    image.crop((0, top, width, min(height, top + 120))).save(sys.argv[3])\n"
    "    run = subprocess.run(['ZXingReader', '-1', '-noscale', '-format', sys.argv[2], sys.argv[3]],\n"
    "                         capture_output=True, text=True)\n"
    "    sys.stdout.write(run.stdout)\n";

TEST_F(HealthTest, TheTicketOnTest1DecodesWithBothReaders) {
    const fs::path folder = root_ / "dumps" / "ticket";
    fs::create_directories(folder);
    // The folder is configured before TEST1 is opened, and the bitmaps of the ticket are then
    // looked for there. The path ends in a slash to mark it as a folder.
    SetString(PRINTCORE_SECTION_DRIVER, "bitmappath", folder.string() + "/");
    std::uint32_t h = 0;
    ASSERT_EQ(PrintcoreOpen("TEST1", &h, text_), 0);
    bool healthy = false;
    ASSERT_EQ(PrintcoreCheckHealth(&h, 2, healthy, text_), 0) << Text(text_);
    EXPECT_EQ(HealthText(h), "External health check completed successfully.");
    // The ticket may span several bitmaps (the printer's band memory); each
    // symbol must read back from one of them.
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().string());
    // Without a bitmap the searches below would fail with a misleading message about the symbols.
    ASSERT_FALSE(files.empty());
    struct Symbol {
        const char* format;  // ZXingReader's name
        const char* text;
    };
    std::string zbar;
    std::vector<std::string> zbarOfFile;
    for (const std::string& file : files) {
        // One output per file, in the order of files, so index i means the same bitmap in both
        // lists. The joined text in zbar serves the final comparison.
        zbarOfFile.push_back(CommandLine("zbarimg -q " + file + " 2>/dev/null"));
        zbar += zbarOfFile.back();
    }
    for (const Symbol& s : {Symbol{"Code39", "123456789"}, Symbol{"Code128", "abc123def4568"},
                            Symbol{"EAN-8", "12345670"}, Symbol{"DataBar", "04012345123456"}}) {
        std::string zxing;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string& file = files[i];
            // Strips start every 60 rows and are 120 high, so a symbol up to 60 rows high lies
            // whole in one of them: rows 100 to 150 are cut by the strip 0 to 120 but complete in
            // 60 to 180. The script stands between double quotes on the shell line, so it must not
            // hold any itself.
            if (std::string(s.format) != "DataBar") {
                zxing += CommandLine(std::string("ZXingReader -1 -noscale -format ") + s.format + " " + file + " 2>&1");
            } else if (zbarOfFile[i].find("DataBar:") != std::string::npos) {
                // ZXingReader 1.4 aborts on an image that holds two DataBar
                // symbols of one datum (the Omnidirectional and the Stacked
                // sample), so DataBar is read in strips of 120 rows.
                zxing += CommandLine("/usr/bin/python3 -c \"" + std::string(kStripReader) + "\" " + file +
                                     " DataBar " + (root_ / "strip.png").string() + " 2>/dev/null");
            }
        }
        // The outputs of all files are joined, so it does not matter which bitmap holds the
        // symbol. Both readers must find it, and the failure message shows what they did read.
        EXPECT_NE(zxing.find(s.text), std::string::npos) << s.format << "\n" << zxing;
        EXPECT_NE(zbar.find(s.text), std::string::npos) << s.format << "\n" << zbar;
    }
}

}  // namespace health_test
