// Printing through PrintNormal and the other print exports on the virtual
// printer "TEST1" (BMP files read back with Pillow) and on the device
// layer's scripted back-end (paper, cover and cutter) or a simulated USB line
// printer.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>

#include <csignal>

#include <fstream>
#include <functional>

#include "printcore/engine/convert/tests/convert_test_env.h"
#include "printcore/engine/core/engine_label_print.h"
#include "sim/lineprinter/lineprinter_sim.h"

namespace convert_print_test {

using namespace convert_test;

using PrintNormalTest = ConvertTest;

// What reached the printer, a letter a call: W rows written (a run of them
// as one), F flush, f feed, C cut.
template <class Backend>
std::string SentOrder(const Backend& backend) {
    std::string out;
    for (const auto& call : backend.Calls()) {
        char c = 0;
        if (call.slot == Slot::WriteToPrinterBuffer) {
            c = call.args[0] == 0 ? 'F' : 'W';
        } else if (call.slot == Slot::Feed) {
            c = 'f';
        } else if (call.slot == Slot::PaperCut) {
            c = 'C';
        } else {
            continue;
        }
        if (c == 'W' && !out.empty() && out.back() == 'W') continue;
        out += c;
    }
    return out;
}

// A black box of width x height on white, written by Pillow.
void WritePng(const fs::path& file, int width, int height) {
    const std::string script = "from PIL import Image, ImageDraw; im = Image.new('L', (" + std::to_string(width + 20) +
                               ", " + std::to_string(height + 20) + "), 255); ImageDraw.Draw(im).rectangle((10, 10, " +
                               std::to_string(width + 9) + ", " + std::to_string(height + 9) + "), fill=0); im.save('" +
                               file.string() + "')";
    Command("/usr/bin/python3 -c \"" + script + "\"");
}

std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(PrintNormalTest, TextWaitsForItsLineEndThenPrintsOneLabel) {
    Ready();
    EXPECT_EQ(Print("abc"), 0) << Text(text_);
    EXPECT_TRUE(Bitmaps().empty());
    EXPECT_NE(std::string(R().textCache.GetText()).find("abc"), std::string::npos);
    EXPECT_EQ(Print("def\n"), 0) << Text(text_);
    ASSERT_EQ(Bitmaps(), (std::vector<std::string>{"prn100_0001.bmp"}));
    const Picture p = ReadPicture(BitmapPath("prn100_0001.bmp"));
    EXPECT_EQ(p.width, 576);
    EXPECT_GT(p.ink, 50);
    EXPECT_STREQ(Text(R().textCache), "");
    EXPECT_EQ(R().state, PRINTCORE_STATE_IDLE);

    // "one\ntwo": one prints, two waits behind the prefix of its font.
    EXPECT_EQ(Print("one\ntwo"), 0);
    EXPECT_EQ(Bitmaps().size(), 2u);
    const std::string cache = Text(R().textCache);
    EXPECT_EQ(cache.rfind("\x1b|1fT", 0), 0u) << cache;
    EXPECT_EQ(cache.substr(cache.size() - 3), "two");
}

// The main road: a receipt with a logo, text in several fonts and sizes,
// a bitmap and two barcodes prints, and its symbols read back.
TEST_F(PrintNormalTest, AReceiptPrintsAndItsBarcodesRead) {
    Ready();
    const fs::path png = root_ / "logo.png";
    WritePng(png, 200, 30);
    ASSERT_EQ(PrintcoreSetBitmap(&h_, 1, CQnFilePath(png.string().c_str(), CQnFilePath::kKindFile), -11, -2, text_),
              0);
    const std::string logo = "\x1b|1B\x1b|cA\x1b|bCKORVANE MARKET\x1b|!bC\n";
    ASSERT_EQ(PrintcoreSetLogo(&h_, 1, logo.data(), 0, text_), 0);
    std::string receipt = "\x1b|tL\x1b|*9EKOVCPL;44";
    for (int i = 1; i <= 5; ++i) receipt += "Article " + std::to_string(i) + "  ........  " + std::to_string(i) + ".99\n";
    receipt += "\x1b|2CTOTAL  15.95\x1b|1C\n\x1b|1lF";
    const std::string code = "Rs110h60w2a-2t-13dRCPT-0042";
    receipt += "\x1b|*" + std::to_string(code.size()) + code + "e\x1b|cAThank you\n";
    ASSERT_EQ(Print(receipt), 0) << Text(text_);
    std::int32_t extended = 0;
    ASSERT_EQ(PrintcorePrintBarcode(&h_, "4006381333931", 0, 104, 80, 2, -2, -13, &extended, text_), 0);
    std::string decoded;
    long ink = 0;
    for (const auto& name : Bitmaps()) {
        decoded += Command("zbarimg -q " + BitmapPath(name) + " 2>/dev/null") + "\n";
        ink += ReadPicture(BitmapPath(name)).ink;
    }
    EXPECT_NE(decoded.find("CODE-128:RCPT-0042"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("EAN-13:4006381333931"), std::string::npos) << decoded;
    EXPECT_GT(ink, 6000 + 2000) << "the logo's box and the text have ink";
}

TEST_F(PrintNormalTest, ACachedLinePrintsTheSameAsTheLineItself) {
    Ready();
    ASSERT_EQ(Print("abc\n"), 0);
    ASSERT_EQ(Print("abc"), 0);
    ASSERT_EQ(Bitmaps().size(), 1u);
    EXPECT_EQ(PrintcoreFinalizeCache(&h_, text_), 0) << Text(text_);
    const auto names = Bitmaps();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(ReadAll(bitmaps_ / names[0]), ReadAll(bitmaps_ / names[1]));
    EXPECT_STREQ(Text(R().textCache), "");
}

TEST_F(PrintNormalTest, RefusesWhatItCannotPrint) {
    Ready();
    ASSERT_EQ(CQnConfig::SetUInt8(PrinterSection().c_str(), "lines_to_paper_cut", 120), 0);
    struct Case {
        std::string data;
        std::int32_t result;
        const char* message;
    };
    for (const Case& c : std::vector<Case>{
             {"^[12;", 106, "found a field id which is not allowed, aborting...: ^[12; at byte 0"},
             {"\x1b|3B", 106, "Path is empty/referenced bitmap not found: ESC|3B at byte 0"},
             {"\x1b|99999uF", 106, "feed sequence too long: ESC|99999uF at byte 0"},
             {"\x1b|40000lF", 106, "feed sequence too long: ESC|40000lF at byte 0"},
             {"\x1b|Zq", 106,
              "PrintcoreGetUPOSEscTypeFromThisPos internal error, no ESC where ESC should be: ESC|Z at byte 0"},
             {"ab\x1b|Zq\n", 106, "PrintcoreUPOSTypeFollows was not successful - no valid esc sequence: ESC|Z at byte 2"},
             {"abc\x1b|100Pdef\n", 106, "PrintcoreUPOSTypeFollows there are still unhandled ESCs: ESC|100P at byte 3"},
         }) {
        std::int32_t extended = 0;
        EXPECT_EQ(Print(c.data, &extended), c.result) << c.data;
        EXPECT_STREQ(Text(text_), c.message) << c.data;
        EXPECT_EQ(extended, c.result) << c.data;
        EXPECT_EQ(R().state, PRINTCORE_STATE_ERROR) << c.data;
        R().textCache = "";
    }
    EXPECT_TRUE(Bitmaps().empty());
    // An empty text prints nothing and succeeds; length 0 measures up to the NUL.
    std::int32_t extended = -1;
    EXPECT_EQ(PrintcorePrintNormal(&h_, "", 0, &extended, text_), 0);
    EXPECT_EQ(extended, -1) << "untouched by the empty call";
    EXPECT_EQ(PrintcorePrintNormal(&h_, "x\n", 0, &extended, text_), 0);
    EXPECT_EQ(Bitmaps().size(), 1u);
    // Guards: not enabled, closed.
    R().deviceEnabled = 0;
    EXPECT_EQ(Print("x\n"), 105);
    EXPECT_STREQ(Text(text_), "printer not enabled!");
    std::uint32_t closed = 20;
    EXPECT_EQ(PrintcorePrintNormal(&closed, "x\n", 0, &extended, text_), 101);
}

// The call trace shows a call's data up to its first NUL. A call whose data
// alone pass what a trace record holds (0xFFFF bytes) has no entry line, as
// the trace could not hold it; its exit line is written all the same.
TEST_F(PrintNormalTest, TheEntryLineShowsTheDataUpToItsNul) {
    Ready();
    const auto count = [](const std::string& prefix) {
        int n = 0;
        for (const auto& t : Traces()) n += t.text.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    };
    const std::string entry = "Entering.. PrintcorePrintNormal with", exit = "Leaving... PrintcorePrintNormal with ret= 0000000000";
    struct Case {
        std::string data;
        const char* shown;  // what the entry line shows, null: no entry line
    };
    for (const Case& c : std::vector<Case>{
             {std::string("ab\0cd\n", 6), ",_str=ab ,_len=0x00000006 "},
             {std::string(0xFFFF, 'x') + "\n", nullptr},
         }) {
        SCOPED_TRACE(c.data.size());
        const int entries = count(entry), exits = count(exit);
        std::int32_t extended = 0;
        ASSERT_EQ(PrintcorePrintNormal(&h_, c.data.data(), static_cast<std::uint32_t>(c.data.size()), &extended, text_),
                  0)
            << Text(text_);
        EXPECT_EQ(count(exit), exits + 1);
        EXPECT_EQ(count(entry), entries + (c.shown != nullptr ? 1 : 0));
        if (c.shown != nullptr) {
            EXPECT_TRUE(HasTraceStarting(entry + " insthdl=0x00000003 " + c.shown)) << c.shown;
        }
    }
}

// The lines a print call traces for its render, its bands and its paper
// poll, whole, with their level and source.
TEST_F(PrintNormalTest, APrintCallTracesItsRenderBandsAndPaperPoll) {
    Ready();
    const std::size_t before = Traces().size();
    ASSERT_EQ(Print("one line\n"), 0) << Text(text_);
    const std::vector<TraceLine> all = Traces();
    const std::vector<TraceLine> call(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    struct Case {
        std::uint32_t severity, sourceId;
        const char* text;
    };
    for (const Case& c : {
             Case{PRINTCORE_SEV_INFO, PRINTCORE_SRC_MAIN, "Entering.. PrintcoreRender"},
             Case{PRINTCORE_SEV_INFO, PRINTCORE_SRC_MAIN, "Leaving.. PrintcoreRender"},
             Case{PRINTCORE_SEV_DETAIL, PRINTCORE_SRC_PRINTER, "Entering.. KovLinePrnWriteToPrinterBuffer"},
             Case{PRINTCORE_SEV_DETAIL, PRINTCORE_SRC_PRINTER, "Entering.. PrintcoreIsPaperPresentAndCoverClosed"},
             Case{PRINTCORE_SEV_POLL, PRINTCORE_SRC_MAIN,
                  "PaperState successfully polled: paperout=0 nolabelfound=0 InternalPaperEmpty=2 InternalLabelEmpty=2"},
         }) {
        const bool found = std::any_of(call.begin(), call.end(), [&](const TraceLine& t) {
            return t.text == c.text && t.severity == c.severity && t.sourceId == c.sourceId;
        });
        EXPECT_TRUE(found) << c.text;
    }
}

TEST_F(PrintNormalTest, FeedsAreWhiteRowsOfTheirLength) {
    Ready();
    ASSERT_EQ(CQnConfig::SetUInt8(PrinterSection().c_str(), "lines_to_paper_cut", 120), 0);
    ASSERT_EQ(Print("\x1b|2uF"), 0) << Text(text_);
    Picture p = OnlyPicture();
    EXPECT_EQ(p.height, 240);
    EXPECT_EQ(p.ink, 0);
    ClearBitmaps();
    // A feed between two lines: both lines and the rows between them, one flush.
    ASSERT_EQ(Print("one\n\x1b|30lFtwo\n"), 0) << Text(text_);
    p = OnlyPicture();
    EXPECT_GT(p.height, 30 + 2 * 7);
    ClearBitmaps();
    ASSERT_EQ(Print("one\ntwo\n"), 0);
    EXPECT_EQ(OnlyPicture().height + 30, p.height);
}

class WholeCallTest : public ConvertTest {
protected:
    // The rows of a BMP file: its header's height.
    static long RowsIn(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        unsigned char header[26] = {};
        in.read(reinterpret_cast<char*>(header), sizeof header);
        const auto height = static_cast<std::int32_t>(header[22] | header[23] << 8 | header[24] << 16 |
                                                      static_cast<std::uint32_t>(header[25]) << 24);
        return height < 0 ? -height : height;
    }
    // The rows of the BMP files printed since the last look (their headers'
    // heights); the files are removed.
    long Rows() {
        long rows = 0;
        for (const auto& name : Bitmaps()) {
            rows += RowsIn(bitmaps_ / name);
            fs::remove(bitmaps_ / name);
        }
        return rows;
    }
    // The rows one call printed; it must answer 0.
    long RowsOf(const std::string& data) {
        EXPECT_EQ(Print(data), 0) << Text(text_);
        return Rows();
    }
    static std::string Times(const std::string& part, int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += part;
        return out;
    }
};

// Every row a call was given is printed in that call: feeds in a row (one
// white label for as many as its height allows), and more lines than one
// label holds, in as many labels as they need, with the font in force
// where each label begins.
TEST_F(WholeCallTest, ACallPrintsAllItWasGivenInThatCall) {
    Ready();
    ASSERT_EQ(CQnConfig::SetUInt8(PrinterSection().c_str(), "lines_to_paper_cut", 120), 0);
    const long line = RowsOf("x\n");
    const long doubled = RowsOf("\x1b|4Cx\n");
    ASSERT_GT(line, 0);
    ASSERT_GT(doubled, line);
    struct Case {
        const char* name;
        std::string data;
        long rows;
    };
    std::string mixed;  // the font changes at line 121, inside the second label of lines
    for (int i = 1; i <= 250; ++i) mixed += (i == 121 ? "\x1b|4Cx\n" : "x\n");
    for (const Case& c : std::vector<Case>{
             {"1000 line feeds", Times("\x1b|lF", 1000), 1000},
             {"feeds past one label's height", Times("\x1b|1000lF", 40), 40000},
             {"line and unit feeds between lines", "x\n\x1b|30lF\x1b|2uF\x1b|5lFx\n", 2 * line + 30 + 240 + 5},
             {"3000 lines, more than one label holds", Times("x\n", 3000), 3000 * line},
             {"a font change that holds across labels", mixed, 120 * line + 130 * doubled},
         }) {
        EXPECT_EQ(RowsOf(c.data), c.rows) << c.name;
        EXPECT_EQ(RowsOf("x\n"), line) << "the call after " << c.name << " prints its own line only";
    }
    // Waiting text prints behind the feeds before it.
    ASSERT_EQ(Print("\x1b|20lFab"), 0) << Text(text_);
    EXPECT_EQ(Rows(), 20);
    EXPECT_EQ(RowsOf("\x1b|20lF"), line + 20);
}

// A request whose bitmaps would pass "maxbitmapbytes" is refused with 106:
// by its feeds before anything renders, else at the band that passes the
// bound; nothing of it is written, and the next call prints.
TEST_F(WholeCallTest, ARequestPastItsBitmapBoundIsRefused) {
    Ready();
    ASSERT_EQ(CQnConfig::SetUInt32(PRINTCORE_SECTION_DRIVER, "maxbitmapbytes", 72 * 1000), 0);
    ASSERT_EQ(PrintcoreConfigCache::Load(&h_, text_), 0);
    const long line = RowsOf("x\n");
    struct Case {
        const char* name;
        std::string data;
        std::int32_t result;
        long rows;
    };
    for (const Case& c : std::vector<Case>{
             {"feeds within the bound", Times("\x1b|100lF", 9) + "\x1b|99lF", 0, 999},
             {"feeds of exactly the bound", Times("\x1b|100lF", 10), 0, 1000},
             {"feeds past the bound", "x\n" + Times("\x1b|100lF", 10), 106, 0},
             {"lines past the bound", Times("x\n", 1000 / static_cast<int>(line) + 1), 106, 0},
             {"a logo past the bound", "x\n\x1b|tL", 106, 0},
         }) {
        if (std::string(c.name) == "a logo past the bound") {
            const std::string logo = Times("x\n", 1000 / static_cast<int>(line) + 1);
            ASSERT_EQ(PrintcoreSetLogo(&h_, 1, logo.data(), 0, text_), 0);
        }
        EXPECT_EQ(Print(c.data), c.result) << c.name << ": " << Text(text_);
        if (c.result != 0) {
            EXPECT_NE(std::string(Text(text_)).find("maxbitmapbytes"), std::string::npos) << c.name << ": " << Text(text_);
            EXPECT_EQ(R().state, PRINTCORE_STATE_ERROR) << c.name;
        }
        EXPECT_EQ(Rows(), c.rows) << c.name;
        EXPECT_EQ(RowsOf("x\n"), line) << "after " << c.name;
    }
    // Validating prints nothing and so passes no bound.
    EXPECT_TRUE(PrintcoreValidateEscString(&h_, Times("\x1b|100lF", 20).c_str(), 0, text_)) << Text(text_);
    // 0 means no bound.
    ASSERT_EQ(CQnConfig::SetUInt32(PRINTCORE_SECTION_DRIVER, "maxbitmapbytes", 0), 0);
    ASSERT_EQ(PrintcoreConfigCache::Load(&h_, text_), 0);
    EXPECT_EQ(RowsOf(Times("\x1b|100lF", 20)), 2000);
}

// Validating prints nothing and so is given no bound: data whose feeds,
// stored bitmaps or label pass the bound validate as printable data does,
// and the next call prints.
TEST_F(WholeCallTest, ValidatingIsGivenNoBound) {
    Ready();
    ASSERT_EQ(CQnConfig::SetUInt32(PRINTCORE_SECTION_DRIVER, "maxbitmapbytes", 72 * 1000), 0);
    ASSERT_EQ(PrintcoreConfigCache::Load(&h_, text_), 0);
    const long line = RowsOf("x\n");
    const fs::path tall = root_ / "tall.png";
    WritePng(tall, 556, 1500);  // 1520 dots high: past the bound alone
    ASSERT_EQ(PrintcoreSetBitmap(&h_, 1, CQnFilePath(tall.string().c_str(), CQnFilePath::kKindFile), -11, -2, text_),
              0);
    for (const std::string& data : {Times("\x1b|100lF", 20), std::string("\x1b|1B"),
                                    Times("x\n", 1000 / static_cast<int>(line) + 1)}) {
        SCOPED_TRACE(data.substr(0, 8));
        text_ = "";
        EXPECT_TRUE(PrintcoreValidateEscString(&h_, data.c_str(), 0, text_)) << Text(text_);
        EXPECT_TRUE(Bitmaps().empty());
        EXPECT_EQ(Print(data), 106) << "printing it passes the bound";
        EXPECT_EQ(RowsOf("x\n"), line);
    }
}

// Without a bitmap folder nothing bounds a request: a receipt far past
// "maxbitmapbytes" prints (it answers 0), and so does the call after it.
TEST_F(WholeCallTest, NoBitmapFolderNoBound) {
    Ready();
    ASSERT_EQ(CQnConfig::SetUInt32(PRINTCORE_SECTION_DRIVER, "maxbitmapbytes", 72 * 100), 0);
    SetString(PRINTCORE_SECTION_DRIVER, "bitmappath", "");
    ASSERT_EQ(PrintcoreConfigCache::Load(&h_, text_), 0);
    ASSERT_TRUE(R().configCache.bitmapPath.GetDirectory().IsEmpty());
    const std::string receipt = Times("Article  ........  1.99\n", 200);
    text_ = "";
    EXPECT_EQ(Print(receipt), 0) << Text(text_);
    EXPECT_STREQ(Text(text_), "");
    EXPECT_EQ(Print("x\n"), 0) << Text(text_);
    EXPECT_EQ(R().state, PRINTCORE_STATE_IDLE);
}

// A bounded request whose band the printer cannot take (its bitmap file
// stops at the file size limit when the band memory fills) fails with 111
// at its end, leaves no file, and leaves none of its rows in the printer's
// buffer: the next call's bitmap holds its own line only. Its later bands
// go nowhere: none is handed to the printer after the refused one.
TEST_F(WholeCallTest, ARefusedBandLeavesNothingForTheNextRequest) {
    Ready();
    ASSERT_EQ(CQnConfig::SetUInt32(PRINTCORE_SECTION_DRIVER, "maxbitmapbytes", 72 * 100000), 0);
    ASSERT_EQ(PrintcoreConfigCache::Load(&h_, text_), 0);
    const long line = RowsOf("x\n");
    // Past one band memory (2730 rows), whose file cannot be written, and
    // lines for two more after it.
    const std::string lines = Times("x\n", static_cast<int>(3 * 2730 / line));
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*const oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    text_ = "";
    const std::size_t tracedBefore = Traces().size();
    const std::int32_t result = Print(lines);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(result, 111);
    const std::vector<TraceLine> traced = Traces();
    const auto refused = std::find_if(
        traced.begin() + static_cast<std::ptrdiff_t>(tracedBefore), traced.end(),
        [](const TraceLine& t) { return t.text == "Leaving.. KovLinePrnWriteToPrinterBuffer with error"; });
    ASSERT_NE(refused, traced.end());
    EXPECT_EQ(std::count_if(
                  refused, traced.end(),
                  [](const TraceLine& t) { return t.text == "Entering.. KovLinePrnWriteToPrinterBuffer"; }),
              0)
        << "no band after the refused one reaches the printer";
    EXPECT_NE(std::string(Text(text_)).find("error call KovLinePrnWriteToPrinterBuffer"), std::string::npos)
        << Text(text_);
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(bitmaps_)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 0u) << "no file, not even one waiting beside its name";
    EXPECT_EQ(RowsOf("x\n"), line) << "the next call prints its own line only";
}

// Only a printer whose output is its bitmap files is bounded: the line
// printer "1" (a simulated USB line printer, bound to its own record), with
// the same bitmap folder and a "maxbitmapbytes" far below the call, takes
// every row of a call that the virtual printer refuses.
TEST_F(WholeCallTest, APrinterWithPaperIsNotBoundedByMaxBitmapBytes) {
    Ready();
    ASSERT_EQ(CQnConfig::SetUInt32(PRINTCORE_SECTION_DRIVER, "maxbitmapbytes", 72 * 100), 0);
    ASSERT_EQ(PrintcoreConfigCache::Load(&h_, text_), 0);
    const std::string lines = Times("x\n", 50);
    EXPECT_EQ(Print(lines), 106) << "the virtual printer";
    EXPECT_TRUE(Bitmaps().empty());
    kov::sim::LinePrinterConfig config;
    config.product = 0x66;
    config.serial = "PAPER1";
    const auto printer = kov::sim::LinePrinterSim::Create(config);
    std::uint32_t paper = 4;
    OpenInstance(paper, "1");
    ClaimInstance(paper, true, true, KovLinePrnPrinterIdOfDevice("1"));
    PrintcoreInstance& r = PrintcoreInstanceAt(paper);
    r.deviceEnabled = 1;
    ASSERT_FALSE(r.configCache.bitmapPath.GetDirectory().IsEmpty()) << "the bitmap folder is set";
    printer->ClearWrites();
    std::int32_t extended = 0;
    EXPECT_EQ(PrintcorePrintNormal(&paper, lines.data(), static_cast<std::uint32_t>(lines.size()), &extended, text_), 0)
        << Text(text_);
    std::size_t bytes = 0;
    for (const auto& band : printer->Bands()) bytes += band.size();
    EXPECT_GT(bytes, 72u * 100 * 5) << "every row of the call reached the printer";
    ReleaseInstance(paper);
}

// A request refused for its bound leaves no file of it, whichever way it
// reaches the printer (the exports, a logo, the cache, page mode, a
// transaction, a print-to-file path set inside it) and whatever output it
// has (the bitmap folder, a print-to-file path): the files below the dump
// folder are the same before and after it, and the next call prints. The
// bound lies past the band memory (2730 rows), which a refused request has
// filled twice before the band that passes the bound.
TEST_F(WholeCallTest, ARequestRefusedForItsBoundLeavesNoFile) {
    Ready();
    constexpr long kBoundRows = 6000;
    ASSERT_EQ(CQnConfig::SetUInt32(PRINTCORE_SECTION_DRIVER, "maxbitmapbytes", 72 * kBoundRows), 0);
    ASSERT_EQ(PrintcoreConfigCache::Load(&h_, text_), 0);
    const fs::path dumps = root_ / "dumps";
    fs::create_directories(dumps / "p");
    const std::string printToFile = (dumps / "p" / "f.bmp").string();
    const auto files = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dumps))
            if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dumps).string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto clear = [&] {
        for (const std::string& name : files()) fs::remove(dumps / name);
    };
    // The rows of the files below the dump folder (their headers' heights).
    const auto rows = [&] {
        long sum = 0;
        for (const std::string& name : files()) sum += RowsIn(dumps / name);
        return sum;
    };
    const long line = RowsOf("x\n");
    const std::string lines = Times("x\n", static_cast<int>(kBoundRows / line) + 1);
    const fs::path tall = root_ / "tall.png", huge = root_ / "huge.png", page = root_ / "page.xml";
    WritePng(tall, 556, 2500);  // 576 x 2520 dots: three of them pass the bound
    WritePng(huge, 556, 7000);
    const std::string hugeBytes = ReadAll(huge);
    std::ofstream(page) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LABELFILE>"
                           "<LAYOUT SIZE_X=\"72000\" SIZE_Y=\"1000000\" NAME=\"tall\">"
                           "<FIELD ID=\"5\" TYPE=\"4\" POS_X=\"2000\" POS_Y=\"1000\" WIDTH=\"60000\" HEIGHT=\"5000\">"
                           "<ATTRS FONT=\"20503\"/><DATA TEXT=\"-\"/></FIELD></LAYOUT></LABELFILE>\n";
    ASSERT_EQ(PrintcoreSetBitmap(&h_, 1, CQnFilePath(tall.string().c_str(), CQnFilePath::kKindFile), -11, -2, text_),
              0);
    const auto asIs = static_cast<uint32_t>(-11), centred = static_cast<uint32_t>(-2);
    const std::string kovtst = "KOVTST=" + printToFile;
    std::int32_t extended = 0;
    struct Entry {
        const char* name;
        std::function<std::int32_t()> refused;  // the call refused for its bound
        std::size_t printed = 0;                // the files of the earlier calls it stands among
    };
    const std::vector<Entry> entries = {
        {"PrintNormal of lines", [&] { return Print(lines); }},
        {"PrintNormal of stored bitmaps (measured before rendering)", [&] { return Print(Times("\x1b|1B", 3)); }},
        {"PrintBarCode", [&] {
             return PrintcorePrintBarcode(&h_, "KOV-0042", 0, 110, 6500, 2, -2, -13, &extended, text_);
         }},
        {"PrintBitmap", [&] {
             return PrintcorePrintBitmap(&h_, CQnFilePath(huge.string().c_str(), CQnFilePath::kKindFile), asIs,
                                         centred, text_);
         }},
        {"PrintMemoryBitmap", [&] {
             return PrintcorePrintMemoryBitmap(&h_, reinterpret_cast<const uint8_t*>(hugeBytes.data()),
                                               static_cast<uint32_t>(hugeBytes.size()), 0, asIs, centred, text_);
         }},
        {"a logo", [&] {
             EXPECT_EQ(PrintcoreSetLogo(&h_, 1, lines.data(), 0, text_), 0);
             const std::int32_t result = Print("\x1b|tL");
             EXPECT_EQ(PrintcoreSetLogo(&h_, 1, nullptr, 0, text_), 0);
             return result;
         }},
        {"the cached text of the call", [&] {
             EXPECT_EQ(Print("waiting"), 0);
             return Print("\x1b|lF" + lines);
         }},
        {"a print-to-file path set inside it", [&] {
             return Print("\x1b|*" + std::to_string(kovtst.size()) + "E" + kovtst + lines);
         }},
        {"a print-to-file path set inside it, with no bitmap folder before", [&] {
             SetString(PRINTCORE_SECTION_DRIVER, "bitmappath", "");
             EXPECT_EQ(PrintcoreConfigCache::Load(&h_, text_), 0);
             const std::int32_t result = Print("\x1b|*" + std::to_string(kovtst.size()) + "E" + kovtst + lines);
             const CQnString refusal = text_;
             SetString(PRINTCORE_SECTION_DRIVER, "bitmappath", bitmaps_.string() + "/");
             EXPECT_EQ(PrintcoreConfigCache::Load(&h_, text_), 0);
             text_ = refusal;
             return result;
         }},
        {"page mode with an XML label", [&] {
             CQnFilePath layout(page.string().c_str(), CQnFilePath::kKindFile);
             EXPECT_EQ(PrintcoreLoadLayout(layout, &h_, text_), 0) << Text(text_);
             EXPECT_EQ(PrintcorePageModePrint(&h_, 1, text_), 0) << Text(text_);
             EXPECT_EQ(Print("^[5;Total"), 0) << Text(text_);
             return PrintcorePageModePrint(&h_, 3, text_);
         }},
        {"a transaction", [&] {
             EXPECT_EQ(PrintcoreTransactionPrint(&h_, 11, text_), 0);
             EXPECT_EQ(Print("x\n"), 0);
             const std::int32_t result = Print(lines);
             const CQnString refusal = text_;
             EXPECT_EQ(PrintcoreTransactionPrint(&h_, 12, text_), 0) << Text(text_);
             EXPECT_EQ(rows(), line) << "the transaction's file holds its line, no row of the refused call";
             text_ = refusal;
             return result;
         },
         1},
    };
    struct Output {
        const char* name;
        bool toFile;
    };
    for (const Output& output : {Output{"the bitmap folder", false}, Output{"print to file", true}}) {
        for (const Entry& e : entries) {
            SCOPED_TRACE(std::string(e.name) + ", " + output.name);
            ASSERT_EQ(PrintcoreConfigCache::Load(&h_, text_), 0);  // the bitmap folder, no print-to-file path
            if (output.toFile) {
                ASSERT_EQ(PrintcoreConfigCache::SetPrintToFilePath(&h_, printToFile.c_str(), text_), 0);
            }
            clear();
            text_ = "";
            EXPECT_EQ(e.refused(), 106);
            EXPECT_NE(std::string(Text(text_)).find("maxbitmapbytes"), std::string::npos) << Text(text_);
            const std::vector<std::string> after = files();
            EXPECT_EQ(after.size(), e.printed) << "files after the refused call: " << after.size()
                                              << (after.empty() ? "" : ", the first " + after.front());
            // The next call prints (under the print-to-file name it replaces that name's file).
            EXPECT_EQ(Print("x\n"), 0) << Text(text_);
            EXPECT_EQ(files().size(), output.toFile ? 1 : e.printed + 1);
        }
    }
    EXPECT_EQ(R().labelOpen, 0);
    EXPECT_EQ(R().transactionActive, 0);
}

// Print to file keeps every row of a call: each part the call hands to the
// printer is a numbered file of its own ("f.bmp", "f_2.bmp", ...), a part
// past the band memory is one file, and when a part's file cannot be
// written the call fails saying why, and nothing goes to a numbered file of
// the printer instead.
TEST_F(WholeCallTest, PrintToFileKeepsEveryRowOfACall) {
    Ready();
    const fs::path folder = root_ / "dumps" / "p";
    fs::create_directories(folder);
    const std::string path = (folder / "f.bmp").string();
    // The rows of the call's files in the print-to-file folder, in part
    // order (f.bmp, f_2.bmp, ...); the files are removed.
    const auto parts = [&] {
        std::vector<long> rows;
        for (int n = 1;; ++n) {
            const fs::path file = folder / (n == 1 ? std::string("f.bmp") : "f_" + std::to_string(n) + ".bmp");
            if (!fs::exists(file)) break;
            rows.push_back(RowsIn(file));
            fs::remove(file);
        }
        EXPECT_TRUE(fs::is_empty(folder)) << "no file but the parts";
        return rows;
    };
    const auto sum = [](const std::vector<long>& rows) {
        long total = 0;
        for (long r : rows) total += r;
        return total;
    };
    struct Case {
        const char* name;
        std::string data;
        std::size_t parts;
    };
    for (const Case& c : std::vector<Case>{
             {"text and feeds: the cached text prints before each feed", Times("abc\x1b|1lF", 100), 101},
             {"3500 lines, past the band memory", Times("x\n", 3500), 1},
         }) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(PrintcoreConfigCache::Load(&h_, text_), 0);
        const long rows = RowsOf(c.data);  // the call into the bitmap folder
        ASSERT_EQ(PrintcoreConfigCache::SetPrintToFilePath(&h_, path.c_str(), text_), 0) << Text(text_);
        EXPECT_EQ(Print(c.data), 0) << Text(text_);
        const std::vector<long> printed = parts();
        EXPECT_EQ(printed.size(), c.parts);
        EXPECT_EQ(sum(printed), rows) << "every row of the call";
        EXPECT_TRUE(Bitmaps().empty()) << "nothing in the printer's own numbered files";
    }
    // The second part's name holds a file of another kind: the call fails
    // with 111 naming it, and that file is kept.
    std::ofstream(folder / "f_2.bmp") << "notes";
    EXPECT_EQ(Print(Times("abc\x1b|1lF", 3)), 111);
    EXPECT_EQ(std::string(Text(text_)), "error call KovLinePrnFlush: the print-to-file part " + (folder / "f_2.bmp").string() +
                                            " cannot be written (a file of another kind)");
    EXPECT_EQ(ReadAll(folder / "f_2.bmp"), "notes");
    EXPECT_TRUE(Bitmaps().empty());
}

TEST_F(PrintNormalTest, DoubleSizesHoldAfterTheFont) {
    Ready();
    ASSERT_EQ(Print("WIDE\n"), 0);
    ASSERT_EQ(Print("\x1b|2CWIDE\n"), 0);
    ASSERT_EQ(Print("\x1b|4CWIDE\n"), 0);
    const auto names = Bitmaps();
    ASSERT_EQ(names.size(), 3u);
    const Picture normal = ReadPicture(BitmapPath(names[0]));
    const Picture wide = ReadPicture(BitmapPath(names[1]));
    const Picture both = ReadPicture(BitmapPath(names[2]));
    const int w = normal.right - normal.left + 1;
    EXPECT_GE(wide.right - wide.left + 1, 2 * w - 4);
    EXPECT_EQ(wide.bottom - wide.top, normal.bottom - normal.top);
    EXPECT_GT(both.bottom - both.top, normal.bottom - normal.top + 4);
}

TEST_F(PrintNormalTest, LogosPrintTheirTextButNeverThemselves) {
    Ready();
    EXPECT_EQ(Print("\x1b|tL"), 0) << "no top logo: nothing to print";
    EXPECT_TRUE(Bitmaps().empty());
    const std::string bottom = "bottom\n";
    ASSERT_EQ(PrintcoreSetLogo(&h_, 2, bottom.data(), 0, text_), 0);
    EXPECT_EQ(R().bottomLogoLength, bottom.size()) << "the logo is stored without its NUL";
    const std::string top = "top\n\x1b|bL";
    ASSERT_EQ(PrintcoreSetLogo(&h_, 1, top.data(), static_cast<std::uint32_t>(top.size()), text_), 0);
    EXPECT_EQ(Print("\x1b|tL"), 0) << Text(text_);
    EXPECT_FALSE(Bitmaps().empty());
    ClearBitmaps();
    const std::string self = "again\n\x1b|tL";
    ASSERT_EQ(PrintcoreSetLogo(&h_, 1, self.data(), 0, text_), 0);
    EXPECT_EQ(Print("\x1b|tL"), 106);
    EXPECT_STREQ(Text(text_), "recursive logo reference: ESC|tL at byte 6, in the top logo: ESC|tL at byte 0");
    const std::string ping = "\x1b|bL", pong = "\x1b|tL";
    ASSERT_EQ(PrintcoreSetLogo(&h_, 1, ping.data(), 0, text_), 0);
    ASSERT_EQ(PrintcoreSetLogo(&h_, 2, pong.data(), 0, text_), 0);
    EXPECT_EQ(Print("\x1b|tL"), 106);
    EXPECT_STREQ(Text(text_), "recursive logo reference: ESC|tL at byte 0, in the bottom logo: ESC|bL at byte 0, in the "
                              "top logo: ESC|tL at byte 0");
    EXPECT_EQ(PrintcoreSetLogo(&h_, 3, ping.data(), 0, text_), 106);
}

TEST_F(PrintNormalTest, BitmapsAreAlignedAndCentred) {
    Ready();
    const fs::path png = root_ / "box.png";
    WritePng(png, 100, 40);
    const CQnFilePath file(png.string().c_str(), CQnFilePath::kKindFile);
    ASSERT_EQ(PrintcoreSetBitmap(&h_, 1, file, -11, -2, text_), 0) << Text(text_);
    ASSERT_EQ(Print("\x1b|1B"), 0) << Text(text_);
    Picture p = OnlyPicture();
    EXPECT_EQ(p.right - p.left + 1, 100);
    EXPECT_EQ(p.bottom - p.top + 1, 40);
    EXPECT_NEAR(p.left, 576 - 1 - p.right, 2) << "centred";
    ClearBitmaps();

    ASSERT_EQ(PrintcoreSetBitmap(&h_, 2, file, -11, 50, text_), 0);
    ASSERT_EQ(Print("\x1b|2B"), 0);
    p = OnlyPicture();
    EXPECT_EQ(p.left, 60) << "dot position 50, the image's own margin 10";
    ClearBitmaps();

    // PrintBitmap and PrintMemoryBitmap use a slot of their own for the call.
    ASSERT_EQ(PrintcorePrintBitmap(&h_, file, static_cast<uint32_t>(-11), static_cast<uint32_t>(-3), text_), 0)
        << Text(text_);
    p = OnlyPicture();
    EXPECT_NEAR(576 - 1 - p.right, 10, 2) << "right aligned";
    ClearBitmaps();
    const std::string bytes = ReadAll(png);
    ASSERT_EQ(PrintcorePrintMemoryBitmap(&h_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                         static_cast<uint32_t>(bytes.size()), 0, static_cast<uint32_t>(-11),
                                         static_cast<uint32_t>(-2), text_),
              0)
        << Text(text_);
    p = OnlyPicture();
    EXPECT_NEAR(p.left, 576 - 1 - p.right, 2);
    EXPECT_EQ(R().memoryBitmapState.slot, -1);
    EXPECT_FALSE(PrintcoreIconExists(R(), 3)) << "the call's slot is freed";
    EXPECT_TRUE(PrintcoreIconExists(R(), 1));
    EXPECT_EQ(PrintcorePrintBitmap(&h_, CQnFilePath("box.png", CQnFilePath::kKindFile), 0, 0, text_), 106);
}

// A print's labels are as wide as the paper width in force when it is
// made: one written between two calls centres the second call's line on it.
TEST_F(PrintNormalTest, APaperWidthWrittenBetweenTwoCallsCentresTheSecond) {
    Ready();
    ASSERT_EQ(Print("\x1b|cAWWWW\n"), 0) << Text(text_);
    Picture p = OnlyPicture();
    EXPECT_NEAR(p.left, 576 - 1 - p.right, 2) << "centred on the printer's 576 dots";
    ClearBitmaps();
    std::uint32_t paperType = 0;
    ASSERT_EQ(PrintcoreGetPaperType(&h_, paperType, text_), 0);
    ASSERT_EQ(PrintcoreSetPaperWidth(&h_, 288, paperType, text_), 0) << Text(text_);
    ASSERT_EQ(Print("\x1b|cAWWWW\n"), 0) << Text(text_);
    p = OnlyPicture();
    EXPECT_NEAR(p.left, 288 - 1 - p.right, 2) << "centred on the 288 dots written";
}

TEST_F(PrintNormalTest, SetBitmapChecksItsArguments) {
    Ready();
    const fs::path png = root_ / "box.png";
    WritePng(png, 10, 10);
    const fs::path fifo = root_ / "fifo.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::int32_t width, alignment, result;
        const char* message;
    };
    for (const Case& c : std::vector<Case>{
             {png.string(), 300, -2, 106, "SetBitmap invalid argument >width<"},
             {png.string(), -11, -4, 106, "SetBitmap invalid argument >align<"},
             {png.string(), -11, 50, 0, ""},
             {"", 300, -4, 0, ""},  // deletes the slot whatever the checks say
             {"box.png", -11, -1, 106, ""},
             {(root_ / "missing.png").string(), -11, -1, 109, "SetBitmap file not found:"},
             {fifo.string(), -11, -1, 109, "SetBitmap file not found:"},
             {root_.string() + "/", -11, -1, 109, "SetBitmap file not found:"},
         }) {
        text_ = "";
        const CQnFilePath file(c.path.c_str(), CQnFilePath::kKindAuto);
        EXPECT_EQ(PrintcoreSetBitmap(&h_, 4, file, c.width, c.alignment, text_), c.result) << c.path.substr(0, 80);
        EXPECT_EQ(std::string(Text(text_)).rfind(c.message, 0), 0u) << Text(text_);
    }
    EXPECT_FALSE(PrintcoreIconExists(R(), 4)) << "the empty path deleted slot 4";
    EXPECT_EQ(Print("\x1b|4B"), 106);
}

TEST_F(PrintNormalTest, LineWidthsOfThePrinter) {
    Ready();
    CQnString list;
    EXPECT_EQ(PrintcoreGetRecLineCharsList(&h_, list), 0);
    EXPECT_STREQ(Text(list), "81,57,48,44,40,36,26,24,21");
    std::int32_t chars = 0;
    EXPECT_EQ(PrintcoreGetRecLineChars(&h_, chars, text_), 0);
    EXPECT_EQ(chars, 48) << "face 0 counts as 1, of class 3";
    EXPECT_EQ(PrintcoreSetRecLineChars(&h_, 42, text_), 0);
    EXPECT_EQ(PrintcoreGetRecLineChars(&h_, chars, text_), 0);
    EXPECT_EQ(chars, 44);
    EXPECT_EQ(R().fontNumber, 4) << "the font of 44 characters";
    const std::string cache = Text(R().textCache);
    EXPECT_NE(cache.find("\x1b|*9EKOVCPL;44"), std::string::npos) << "the next output restores the width";
    // The width survives the text cache: a line printed now uses font 4.
    ASSERT_EQ(Print("wide line\n"), 0);
    EXPECT_EQ(R().recLineChars, 44);
    EXPECT_EQ(PrintcoreSetRecLineChars(&h_, 100, text_), 0);
    EXPECT_EQ(R().recLineChars, 0);
    std::uint32_t bad = 20;
    EXPECT_EQ(PrintcoreSetRecLineChars(&bad, 42, text_), 101);
    EXPECT_STREQ(Text(text_), "printer not opened!");
    EXPECT_EQ(PrintcoreGetRecLineCharsList(&bad, list), 101);
    EXPECT_EQ(PrintcoreAsyncMode(&bad, true, text_), 101);
    EXPECT_EQ(PrintcoreAsyncMode(&h_, true, text_), 0);
    EXPECT_EQ(R().asyncMode, 1);
}

TEST_F(PrintNormalTest, PropertiesAndPageModeControls) {
    Ready();
    bool claimed = false;
    EXPECT_EQ(PrintcoreGetClaimed(&h_, claimed, text_), 0);
    EXPECT_TRUE(claimed);
    std::uint32_t other = 5;
    OpenInstance(other);
    EXPECT_EQ(PrintcoreGetClaimed(&other, claimed, text_), 0);
    EXPECT_FALSE(claimed);
    EXPECT_STREQ(Text(text_), "printer not claimed!");
    std::int32_t state = 0;
    std::uint32_t free = 9;
    EXPECT_EQ(PrintcoreGetState(&free, state, text_), 101);
    EXPECT_EQ(state, PRINTCORE_STATE_CLOSED);
    EXPECT_EQ(PrintcoreGetState(&h_, state, text_), 0);
    EXPECT_EQ(state, PRINTCORE_STATE_IDLE);

    EXPECT_EQ(PrintcorePageModePrint(&h_, 5, text_), 106);
    EXPECT_STREQ(Text(text_), "illegal control code for page mode print");
    EXPECT_EQ(R().state, PRINTCORE_STATE_ERROR);
    EXPECT_EQ(PrintcorePageModePrint(&h_, 2, text_), 0);
    EXPECT_STREQ(Text(text_), "PTR_PM_PRINT_SAVE, but no layout was loaded?");
    EXPECT_EQ(R().state, PRINTCORE_STATE_IDLE);
    std::int32_t position = 7;
    EXPECT_EQ(PrintcoreGetPageModeVerticalPosition(&h_, position, text_), 0);
    EXPECT_EQ(position, 0) << "outside page mode";
    EXPECT_EQ(PrintcoreSetPageModeVerticalPosition(&h_, 10, text_), 0);
    EXPECT_STREQ(Text(text_), "label not available");

    ASSERT_EQ(Print("pending"), 0);
    EXPECT_EQ(PrintcoreClearPrintArea(&h_, text_), 0);
    EXPECT_STREQ(Text(R().textCache), "");
}

TEST_F(PrintNormalTest, ValidationPrintsAndChangesNothing) {
    Ready();
    ASSERT_EQ(Print("kept"), 0);
    const std::string cache = Text(R().textCache);
    EXPECT_TRUE(PrintcoreValidateEscString(&h_, "\x1b|bCabc\n\x1b|1lF\x1b|*17EKOVBCD;DOTWIDTH=3\xc0\x80", 0, text_))
        << Text(text_);
    EXPECT_TRUE(PrintcoreValidateEscString(&h_, "more", 0, text_));
    EXPECT_FALSE(PrintcoreValidateEscString(&h_, "\x1b|Zq", 0, text_));
    EXPECT_FALSE(PrintcoreValidateEscString(&h_, "^[3;x", 0, text_));
    EXPECT_TRUE(Bitmaps().empty());
    EXPECT_EQ(Text(R().textCache), cache);
    EXPECT_EQ(R().barcodeOptions.dotWidth, -1);
    EXPECT_EQ(R().styleFlags[PRINTCORE_STYLE_BOLD], 0);
    R().deviceEnabled = 0;
    EXPECT_TRUE(PrintcoreValidateEscString(&h_, "x\n", 0, text_)) << "validation needs no enabled device";
}

TEST_F(PrintNormalTest, PrintToFileStaysInTheDumpFolder) {
    Ready();
    const fs::path dumps = root_ / "dumps";
    const std::string inside = "\x1b|*" + std::to_string(7 + (dumps / "out.bmp").string().size()) + "EKOVTST=" +
                               (dumps / "out.bmp").string();
    ASSERT_EQ(Print(inside + "to file\n"), 0) << Text(text_);
    EXPECT_TRUE(fs::exists(dumps / "out.bmp"));
    const std::string outside = "\x1b|*19EKOVTST=/tmp/out.bmp";
    EXPECT_EQ(Print(outside + "x\n"), 106);
    EXPECT_NE(std::string(Text(text_)).find("print-to-file path outside the dump folder: /tmp/out.bmp"), std::string::npos)
        << Text(text_);
    const std::string relative = "\x1b|*11EKOVTout.bmp";
    EXPECT_EQ(Print(relative), 106);
    EXPECT_STREQ(Text(text_), "relative specified, only absolute paths to files are allowed!: ESC|*11EKOVTout.bmp at byte 0");
    // The test tag and unknown tags are ignored.
    EXPECT_EQ(Print("\x1b|*7EKOVTST;"), 0);
    EXPECT_EQ(Print("\x1b|*5EHELLO"), 0);
    EXPECT_STREQ(Text(text_), "unknown embedded escape sequence found (\\033|*#E), ignored...");
}

// On the scripted back-end: paper, cover and the cutter.
TEST_F(PrintNormalTest, PaperAndCoverEndTheCall) {
    Ready(false);
    struct Case {
        std::uint8_t flags;
        std::int32_t result, extended;
    };
    for (const Case& c : std::vector<Case>{{KOVLINEPRN_STATUS_PAPER_OUT, 114, 203},
                                           {KOVLINEPRN_STATUS_NO_LABEL, 114, 261},
                                           {KOVLINEPRN_STATUS_COVER_OPEN, 201, 201},
                                           // the cover ranks first when both hold
                                           {KOVLINEPRN_STATUS_COVER_OPEN | KOVLINEPRN_STATUS_PAPER_OUT, 201, 201},
                                           {0, 0, 0}}) {
        KovLinePrnStatus status{};
        status.flags = c.flags;
        backend_->SetStatus(status);
        std::int32_t extended = -1;
        EXPECT_EQ(Print("line\n", &extended), c.result) << int(c.flags);
        EXPECT_EQ(extended, c.extended) << int(c.flags);
        EXPECT_EQ(R().state, c.result == 0 ? PRINTCORE_STATE_IDLE : PRINTCORE_STATE_ERROR);
    }
}

TEST_F(PrintNormalTest, CutsOpenTheirSegmentAndWhatFollowsPrints) {
    Ready(false);
    ASSERT_EQ(CQnConfig::SetUInt8(PrinterSection().c_str(), "lines_to_paper_cut", 60), 0);
    const auto cuts = [&] {
        std::vector<std::intptr_t> percent;
        for (const auto& call : backend_->Calls()) {
            if (call.slot == Slot::PaperCut) percent.push_back(call.args[0]);
        }
        return percent;
    };
    backend_->ClearCalls();
    ASSERT_EQ(Print("\x1b|150P"), 0) << Text(text_);
    EXPECT_EQ(cuts(), (std::vector<std::intptr_t>{100}));

    backend_->ClearCalls();
    ASSERT_EQ(Print("\x1b|100PThank you\n"), 0) << Text(text_);
    EXPECT_EQ(cuts(), (std::vector<std::intptr_t>{100}));
    EXPECT_GT(backend_->Count(Slot::WriteToPrinterBuffer), 0) << "the text after the cut prints";

    backend_->ClearCalls();
    ASSERT_EQ(Print("\x1b|fP\x1b|50Pabc\n"), 0);
    EXPECT_EQ(cuts(), (std::vector<std::intptr_t>{100, 50}));
    EXPECT_GT(backend_->Count(Slot::Feed), 0) << "fP feeds to the cutter first";

    // A cutter that fails keeps the cut's codes under its text.
    for (const auto& [cutResult, result] : {std::pair<int, std::int32_t>{KOVLINEPRN_ERR_UNSUPPORTED, 110}, {-10, 111}}) {
        SCOPED_TRACE(cutResult);
        backend_->SetResult(Slot::PaperCut, cutResult);
        EXPECT_EQ(Print("\x1b|P"), result);
        EXPECT_STREQ(Text(text_), "Cutter failde: ESC|P at byte 0");
    }

    // Without a cutter nothing of the call prints, nor of a logo that cuts,
    // and the validation says the same; a cut inside an unfinished line is
    // refused as the text it stands in.
    KovLinePrnClose(R().printerHandle);
    backend_->Empty(Slot::PaperCut);
    R().printerHandle = KovLinePrnOpen(KOVLINEPRN_ID_VIRTUAL);
    ASSERT_NE(R().printerHandle, 0);
    const std::string logo = "Shop\n\x1b|P";
    ASSERT_EQ(PrintcoreSetLogo(&h_, 1, logo.data(), 0, text_), 0);
    struct Case {
        const char* data;
        const char* message;
    };
    const Case cases[] = {
        {"Thank you\n\x1b|fP", "paper cut refused: the printer TEST1 has no cutter: ESC|fP at byte 10"},
        {"\x1b|2lFTotal\n\x1b|tL",
         "paper cut refused: the printer TEST1 has no cutter, in the top logo: ESC|tL at byte 11"},
        {"abc\x1b|100Pdef\n", "PrintcoreUPOSTypeFollows there are still unhandled ESCs: ESC|100P at byte 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        backend_->ClearCalls();
        EXPECT_EQ(Print(c.data), 106);
        EXPECT_STREQ(Text(text_), c.message);
        EXPECT_EQ(backend_->Count(Slot::WriteToPrinterBuffer), 0) << "nothing printed";
        EXPECT_EQ(backend_->Count(Slot::Feed), 0) << "nothing fed";
        text_ = "";
        EXPECT_FALSE(PrintcoreValidateEscString(&h_, c.data, 0, text_));
        EXPECT_STREQ(Text(text_), c.message);
    }
    EXPECT_EQ(Print("no cut\n"), 0) << "data without a cut prints as before";
}

// Every call answers for itself: a cut behind complete lines is carried out
// in its own call, an escape that would wait in the text cache fails its own
// call, and what a failed call rendered before the failure prints in that
// call (TEST1 has no cutter: data that cuts there is refused whole, 106).
TEST_F(PrintNormalTest, AFailedCallLeavesNothingForTheNext) {
    Ready();
    ASSERT_EQ(Print("Second call\n"), 0);
    const Picture alone = OnlyPicture();
    ClearBitmaps();
    struct Case {
        std::string data;
        std::int32_t result;
        std::size_t printed;  // bitmaps written by the call itself
        const char* message;
    };
    for (const Case& c : std::vector<Case>{
             {"Line one\n\x1b|100fP", 106, 0,
              "paper cut refused: the printer TEST1 has no cutter: ESC|100fP at byte 9"},
             {"Third\n\x1b|fP", 106, 0, "paper cut refused: the printer TEST1 has no cutter: ESC|fP at byte 6"},
             {"x\n\x1b|1lF\x1b|fPafter fcut\n\x1b|1lF", 106, 0,
              "paper cut refused: the printer TEST1 has no cutter: ESC|fP at byte 7"},
             {"abc\x1b", 106, 0, "PrintcoreUPOSTypeFollows there are still unhandled ESCs: ESC at byte 3"},
             {"abc\x1b|", 106, 0, "PrintcoreUPOSTypeFollows was not successful - no valid esc sequence: ESC| at byte 3"},
             {"abc\x1b|10", 106, 0,
              "PrintcoreUPOSTypeFollows was not successful - no valid esc sequence: ESC|10 at byte 3"},
             {"ab\x1b" "cd", 106, 0, "PrintcoreUPOSTypeFollows there are still unhandled ESCs: ESC at byte 2"},
             {"one\ntwo\x1b", 106, 0, "PrintcoreUPOSTypeFollows there are still unhandled ESCs: ESC at byte 7"},
             {"abc\x1b|100Pdef\n", 106, 0, "PrintcoreUPOSTypeFollows there are still unhandled ESCs: ESC|100P at byte 3"},
             {"done\n\x1b|2lF\x1b|3B", 106, 1, "Path is empty/referenced bitmap not found: ESC|3B at byte 10"},
         }) {
        SCOPED_TRACE(c.data);
        ClearBitmaps();
        EXPECT_EQ(Print(c.data), c.result);
        EXPECT_STREQ(Text(text_), c.message);
        EXPECT_EQ(Bitmaps().size(), c.printed);
        EXPECT_STREQ(Text(R().textCache), "") << "nothing of the call waits";
        ClearBitmaps();
        ASSERT_EQ(Print("Second call\n"), 0) << Text(text_);
        const Picture next = OnlyPicture();
        EXPECT_EQ(next.height, alone.height) << "the next receipt holds its own line only";
        EXPECT_EQ(next.ink, alone.ink);
    }
    // A refused text keeps what waited before the call; it prints later.
    ClearBitmaps();
    ASSERT_EQ(Print("Second call"), 0);
    const std::string waiting = Text(R().textCache);
    EXPECT_EQ(Print(" more\x1b"), 106);
    EXPECT_EQ(Text(R().textCache), waiting);
    ASSERT_EQ(Print("\n"), 0) << Text(text_);
    const Picture later = OnlyPicture();
    EXPECT_EQ(later.ink, alone.ink);

    // An ESC that no sequence accounts for survives the markup of a finished
    // line: the line is refused, prints nothing and the cache keeps what
    // waited before it (nothing, or a text that prints later).
    for (const std::string before : {"", "Second call"}) {
        SCOPED_TRACE(before);
        ClearBitmaps();
        R().textCache = "";
        if (!before.empty()) {
            ASSERT_EQ(Print(before), 0);
        }
        const std::string cache = Text(R().textCache);
        EXPECT_EQ(Print("ab\x1b" "cd\n"), 106);
        EXPECT_STREQ(Text(text_), "PrintcoreUPOSTypeFollows there are still unhandled ESCs: ESC at byte 2");
        EXPECT_EQ(Text(R().textCache), cache);
        EXPECT_TRUE(Bitmaps().empty());
    }
    ASSERT_EQ(Print("\n"), 0) << Text(text_);
    EXPECT_EQ(OnlyPicture().ink, alone.ink) << "the waiting text prints alone";
}

// On a printer with a cutter the lines before a cut reach the paper first:
// W rows written, F flush, f feed to the cutter, C cut.
TEST_F(PrintNormalTest, ACutFollowsTheLinesBeforeIt) {
    Ready(false);
    ASSERT_EQ(CQnConfig::SetUInt8(PrinterSection().c_str(), "lines_to_paper_cut", 60), 0);
    const auto order = [&] { return SentOrder(*backend_); };
    struct Case {
        std::string data;
        const char* order;
    };
    for (const Case& c : std::vector<Case>{
             {"Line one\n\x1b|100fP", "WFfC"},
             {"Line one\n\x1b|bC\x1b|P", "WFC"},
             {"Thank you\n\x1b|50PNext receipt\n", "WFCWF"},
             {"x\n\x1b|1lF\x1b|fPafter fcut\n\x1b|1lF", "WFfCWF"},
             {"\x1b|fPabc\n", "fCWF"},
         }) {
        backend_->ClearCalls();
        EXPECT_EQ(Print(c.data), 0) << c.data << ": " << Text(text_);
        EXPECT_EQ(order(), c.order) << c.data;
    }
    // Paper and cover are checked after a cut that flushed the call's lines.
    KovLinePrnStatus paperOut{};
    paperOut.flags = KOVLINEPRN_STATUS_PAPER_OUT;
    backend_->SetStatus(paperOut);
    std::int32_t extended = 0;
    EXPECT_EQ(Print("Last line\n\x1b|P", &extended), 114);
    EXPECT_EQ(extended, 203);
    backend_->SetStatus(KovLinePrnStatus{});
    // Without a cutter the cut's error is the call's; the lines before it printed.
    backend_->SetResult(Slot::PaperCut, KOVLINEPRN_ERR_UNSUPPORTED);
    backend_->ClearCalls();
    EXPECT_EQ(Print("Line one\n\x1b|P"), 110);
    EXPECT_EQ(order(), "WFC");
    backend_->ClearCalls();
    ASSERT_EQ(Print("Second call\n"), 0) << Text(text_);
    EXPECT_EQ(order(), "WF");
}

// Text that waits for its line end (an attribute switch) prints before a
// feed, a bitmap or a barcode through a print of its own, which checks paper
// and cover at its end: a state of the printer met there answers for the
// call with its own code and text, and nothing more is sent to the printer
// (W rows written, F flush). A failure of that print that is no state of
// the printer ends the call with 106 "failed".
TEST_F(PrintNormalTest, APrinterStateMetByTheWaitingTextAnswersAsItself) {
    Ready(false);
    const auto order = [&] {
        std::string out;
        for (const auto& call : backend_->Calls()) {
            if (call.slot != Slot::WriteToPrinterBuffer) continue;
            const char c = call.args[0] == 0 ? 'F' : 'W';
            if (c == 'W' && !out.empty() && out.back() == 'W') continue;
            out += c;
        }
        return out;
    };
    struct State {
        std::uint8_t flags;
        std::int32_t result, extended;
        const char* text;
    };
    for (const State& s : {State{KOVLINEPRN_STATUS_PAPER_OUT, 114, 203, "out of paper error"},
                           State{KOVLINEPRN_STATUS_NO_LABEL, 114, 261, "paper ok, but no label found!"},
                           State{KOVLINEPRN_STATUS_COVER_OPEN, 201, 201, "Cover open!"}}) {
        for (const char* data : {"\x1b|N\x1b|40lF", "Total 4.20\n\x1b|bC\x1b|20lF", "\x1b|N\x1b|1B"}) {
            SCOPED_TRACE(std::string(s.text) + ", " + data);
            KovLinePrnStatus status{};
            status.flags = s.flags;
            backend_->SetStatus(status);
            backend_->ClearCalls();
            std::int32_t extended = 0;
            EXPECT_EQ(Print(data, &extended), s.result);
            EXPECT_EQ(extended, s.extended);
            EXPECT_STREQ(Text(text_), s.text);
            EXPECT_EQ(order(), "WF") << "the waiting text's print only";
            EXPECT_EQ(R().state, PRINTCORE_STATE_ERROR);
            EXPECT_STREQ(Text(R().textCache), "");
        }
    }
    backend_->SetStatus(KovLinePrnStatus{});
    backend_->SetResult(Slot::StatusGet, KOVLINEPRN_ERR_GENERAL);
    std::int32_t extended = 0;
    EXPECT_EQ(Print("\x1b|N\x1b|20lF", &extended), 106);
    EXPECT_EQ(extended, 106);
    EXPECT_STREQ(Text(text_), "failed");
}

// Paper out met in the middle of a call ends it there: no band of the call
// goes to the printer after the state was read (W rows written, F flush, f
// feed, C cut), no feed or cut is sent to a printer without paper, and
// nothing of the call is left for the next one, which prints only its own
// line once the paper is back.
TEST_F(PrintNormalTest, PaperOutEndsTheCallAndLeavesNothingForTheNext) {
    Ready(false);
    const auto order = [&] { return SentOrder(*backend_); };
    struct Case {
        std::string data;
        const char* order;  // what reaches the printer without paper
    };
    const Case cases[] = {
        // The waiting text meets the state before a feed, a bitmap, a barcode.
        {"\x1b|20lF\x1b|bC\x1b|1B", "WF"},
        {"\x1b|20lF\x1b|bC\x1b|20lF", "WF"},
        {"A\n\x1b|20lF\x1b|bC\x1b|20lF", "WF"},
        {"A\n\x1b|bC\x1b|20lF\x1b|N\x1b|20lF", "WF"},
        {"\x1b|20lF\x1b|bC\x1b|*31Rs104h80w2a-2t-11d4006381333931e", "WF"},
        // A cut: nothing fed, nothing cut.
        {"\x1b|fP", ""},
        {"\x1b|100P", ""},
        {"Total\n\x1b|fP", "WF"},
        {"Total\n\x1b|bC\x1b|fPnext\n", "WF"},
        {"\x1b|20lF\x1b|fP", "WF"},  // the feed is print data: it goes out before the cut
        {"A\n\x1b|20lF\x1b|P", "WF"},
        // The top logo prints its line and meets the state.
        {"\x1b|20lF\x1b|tL", "WF"},
        {"A\n\x1b|tL\x1b|20lF", "WF"},
    };
    const std::string logo = "Logo\n";
    ASSERT_EQ(PrintcoreSetLogo(&h_, 1, logo.data(), static_cast<std::uint32_t>(logo.size()), text_), 0);
    KovLinePrnStatus paperOut{};
    paperOut.flags = KOVLINEPRN_STATUS_PAPER_OUT;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        backend_->SetStatus(paperOut);
        backend_->ClearCalls();
        std::int32_t extended = 0;
        EXPECT_EQ(Print(c.data, &extended), 114) << Text(text_);
        EXPECT_EQ(extended, 203);
        EXPECT_STREQ(Text(text_), "out of paper error");
        EXPECT_EQ(order(), c.order);
        EXPECT_EQ(R().outputWritten, 0);
        EXPECT_EQ(R().state, PRINTCORE_STATE_ERROR);
        backend_->SetStatus(KovLinePrnStatus{});
        backend_->ClearCalls();
        ASSERT_EQ(Print("B\n"), 0) << Text(text_);
        EXPECT_EQ(order(), "WF") << "the next call prints its own line";
    }
}

}  // namespace convert_print_test
