// Paper out and cover open as a POS application meets them: the control made
// by its ProgID from libprinterctl.so, on a root that kovsetup prepared, with
// the printgate it starts on the simulated USB printers of a KOV_USB_SIM
// scenario. Whatever the print data ends with (the README's receipt, whose
// attributes are switched off just before its closing feed, a bold switch
// before a feed, a bare feed, ...) and whichever output method prints the
// text that waits for its line end, the printer's state answers as itself:
// ResultCode 114 with ResultCodeExtended 203 "out of paper error" or 201
// "Cover open!", and nothing of the calls is written to the bitmap folder,
// which shows what the printer printed. With paper and the cover shut the
// same calls answer 0 and each prints.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "oposkit/testing/opos_device_kit.h"
#include "platform/com/activation.h"
#include "platform/com/object.h"
#include "platform/folders/testing/temp_root.h"
#include "printerctl/module/tests/control_tree.h"
#include "printerctl/module/tests/dispatch_calls.h"

using namespace kov::com;
namespace fs = std::filesystem;
namespace pmt = printerctl_module_test;

namespace {

constexpr std::int32_t kReceipt = 2;          // PTR_S_RECEIPT
constexpr std::int32_t kTransaction = 11;     // PTR_TP_TRANSACTION
constexpr std::int32_t kTransactionEnd = 12;  // PTR_TP_NORMAL
constexpr std::int32_t kPageCancel = 4;       // PTR_PM_CANCEL
constexpr std::int32_t kTopLogo = 1;          // PTR_L_TOP
constexpr std::int32_t kStateIdle = 2;        // OPOS_S_IDLE
constexpr std::int32_t kStateError = 4;       // OPOS_S_ERROR

// The README's receipt (tests/install/receipt_app.cpp) without its closing feed.
const std::string kReceiptLines =
    "\x1b|cA\x1b|bC\x1b|4CKOV SHOP\n"
    "\x1b|NBread             2.10\n"
    "Milk              2.10\n"
    "\x1b|uCTotal             4.20\n"
    "\x1b|N";

// A print's data: the text before its closing feed, and the feed.
struct Ending {
    const char* name;
    std::string held;  // what a call of its own leaves waiting for its line end
    std::string feed;
    std::int32_t feedRows;  // the rows the feed prints (a line feed is a row)
};

const Ending kEndings[] = {
    {"the README's receipt", kReceiptLines, "\x1b|40lF", 40},
    {"ESC|N before a feed", "\x1b|N", "\x1b|20lF", 20},
    {"ESC|bC before a feed", "\x1b|bC", "\x1b|20lF", 20},
    {"a line, then ESC|N before a feed", "Total 4.20\n\x1b|N", "\x1b|40lF", 40},
    {"a line before a feed", "A\n", "\x1b|20lF", 20},
    {"a bare feed", "", "\x1b|20lF", 20},
};
constexpr std::size_t kBareFeed = 5;  // the ending without text

// True when text holds a complete line: a call of its own prints it.
bool PrintsALine(const std::string& text) { return text.find('\n') != std::string::npos; }
// True when a call of its own leaves some of text waiting for its line end.
bool LeavesText(const std::string& text) { return !text.empty() && text.back() != '\n'; }

// The height in rows of each BMP file of a folder.
std::vector<std::int32_t> BitmapHeights(const fs::path& folder) {
    std::vector<std::int32_t> heights;
    if (!fs::is_directory(folder)) return heights;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        char header[26] = {};
        in.read(header, sizeof header);
        std::int32_t height = 0;
        std::memcpy(&height, header + 22, sizeof height);
        heights.push_back(height < 0 ? -height : height);
    }
    return heights;
}

// A 1 x 1 bitmap of 24 bits, black.
std::string OneDotBmp() {
    std::string bmp = "BM";
    const auto put = [&bmp](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) bmp += static_cast<char>(value >> (8 * i) & 0xFF);
    };
    put(58, 4), put(0, 4), put(54, 4);                       // file size, reserved, pixel offset
    put(40, 4), put(1, 4), put(1, 4), put(1, 2), put(24, 2);  // info header, 1 x 1, 24 bits
    put(0, 4), put(4, 4), put(2835, 4), put(2835, 4), put(0, 4), put(0, 4);
    put(0, 4);  // the one pixel, its row padded to four bytes
    return bmp;
}

VARIANT Text(const std::string& utf8) { return VariantBstr(SysAllocStringUtf8(utf8)); }

// What the application reads after a call.
struct Answer {
    std::int32_t result, resultCode, extended;
    std::string errorString;
};

class ControlPaperStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        pmt::PrepareControlTree(tree_);
        scenario_ = tree_.Path("printers.sim");
        tree_.Set("KOV_USB_SIM", scenario_);
        bitmap_ = tree_.Path("dot.bmp");
        std::ofstream(bitmap_, std::ios::binary) << OneDotBmp();
        ASSERT_TRUE(opos_test::RegisterServerLibrary(PRINTERCTL_MODULE_PATH));
        ASSERT_EQ(pmt::RunProgram({KOVSETUP_PATH, "--printer", "Line=1", "--printer", "R5=3"}), 0);
        ASSERT_EQ(pmt::MakeControl(control_), S_OK);
    }
    void TearDown() override { pmt::EndControl(control_); }

    // The printers of the scenario, read by the printgate that the next Open starts.
    void Scenario(const std::string& line, const std::string& r5) {
        std::ofstream(scenario_) << "printer product=" << line << " serial=SN0001\n"
                                 << "r5 serial=R50001 " << r5 << "\n";
    }
    // Opened, claimed and enabled, as an application starts a sale.
    void Ready(const char16_t* device) { ASSERT_EQ(pmt::ReadyControl(control_.Get(), device), ""); }
    void Close() { pmt::CloseControl(control_.Get()); }
    std::int32_t Call(const char16_t* name, std::vector<VARIANT> args) {
        return pmt::CallMethod(control_.Get(), name, std::move(args));
    }
    Answer Read(std::int32_t result) {
        return {result, pmt::GetNumber(control_.Get(), u"ResultCode"),
                pmt::GetNumber(control_.Get(), u"ResultCodeExtended"), ErrorString()};
    }
    std::string ErrorString() { return pmt::GetText(control_.Get(), u"ErrorString"); }
    fs::path Receipts() const { return fs::path(tree_.Path("dumps")) / "receipt"; }
    void EmptyReceipts() {
        fs::remove_all(Receipts());
        fs::create_directories(Receipts());
    }

    std::int32_t PrintNormal(const std::string& data) { return Call(u"PrintNormal", {VariantI4(kReceipt), Text(data)}); }

    // The output methods that print the waiting text before their own
    // output: each ends the data held by the call before it (held) and
    // answers for what it prints.
    // What a road prints besides the text: the ending's feed, output of its
    // own that is the same whatever the ending (a barcode, a bitmap), or
    // nothing (only the text left waiting).
    enum class Own { Feed, Fixed, None };
    struct Road {
        const char* name;
        bool heldByACallBefore;  // the text before the feed is left by a PrintNormal of its own
        Own own;
        std::function<std::int32_t(const Ending&)> call;
    };
    std::vector<Road> Roads() {
        const std::string bitmap = bitmap_;
        return {
            {"PrintNormal with the whole data", false, Own::Feed, [this](const Ending& e) { return PrintNormal(e.held + e.feed); }},
            {"PrintNormal of the feed", true, Own::Feed, [this](const Ending& e) { return PrintNormal(e.feed); }},
            // A logo prints its text through a conversion of its own.
            {"PrintNormal of a logo", false, Own::Feed,
             [this](const Ending& e) {
                 EXPECT_EQ(Call(u"SetLogo", {VariantI4(kTopLogo), Text(e.held + e.feed)}), 0) << ErrorString();
                 return PrintNormal("\x1b|tL");
             }},
            {"PrintBarCode", true, Own::Fixed,
             [this](const Ending&) {
                 return Call(u"PrintBarCode", {VariantI4(kReceipt), Text("4006381333931"), VariantI4(104),
                                               VariantI4(80), VariantI4(2), VariantI4(-2), VariantI4(-13)});
             }},
            {"PrintBitmap", true, Own::Fixed,
             [this, bitmap](const Ending&) {
                 return Call(u"PrintBitmap", {VariantI4(kReceipt), Text(bitmap), VariantI4(-11), VariantI4(-2)});
             }},
            {"PrintMemoryBitmap", true, Own::Fixed,
             [this](const Ending&) {
                 const std::string bytes = OneDotBmp();
                 VARIANT memory;
                 VariantInit(&memory);
                 memory.vt = VT_BSTR;
                 memory.bstrVal = SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size()));
                 return Call(u"PrintMemoryBitmap",
                             {VariantI4(kReceipt), memory, VariantI4(1), VariantI4(-11), VariantI4(-2)});
             }},
            {"PageModePrint cancel", true, Own::None,
             [this](const Ending&) { return Call(u"PageModePrint", {VariantI4(kPageCancel)}); }},
            // The transaction collects the whole data and prints it at its end.
            {"TransactionPrint end", false, Own::Feed,
             [this](const Ending& e) {
                 EXPECT_EQ(Call(u"TransactionPrint", {VariantI4(kReceipt), VariantI4(kTransaction)}), 0);
                 EXPECT_EQ(PrintNormal(e.held + e.feed), 0) << ErrorString();
                 return Call(u"TransactionPrint", {VariantI4(kReceipt), VariantI4(kTransactionEnd)});
             }},
            {"TransactionPrint end after the waiting text", false, Own::None,
             [this](const Ending& e) {
                 EXPECT_EQ(Call(u"TransactionPrint", {VariantI4(kReceipt), VariantI4(kTransaction)}), 0);
                 EXPECT_EQ(PrintNormal(e.held), 0) << ErrorString();
                 return Call(u"TransactionPrint", {VariantI4(kReceipt), VariantI4(kTransactionEnd)});
             }},
        };
    }

    // Every ending through every road on the printer of device: what the
    // application reads, and that nothing is written for what the printer
    // did not print (expected: ResultCodeExtended 203 or 201 and its text;
    // 0 with paper and the cover shut, and then the rows written are those
    // of the text, once, and of what the road prints of its own).
    void EveryEndingThroughEveryRoad(const char16_t* device, std::int32_t state, const std::string& text) {
        Ready(device);
        const std::vector<Road> roads = Roads();
        std::vector<std::vector<std::int32_t>> rows(roads.size(), std::vector<std::int32_t>(std::size(kEndings), -1));
        for (std::size_t ri = 0; ri < roads.size(); ++ri) {
            const Road& road = roads[ri];
            for (std::size_t ei = 0; ei < std::size(kEndings); ++ei) {
                const Ending& e = kEndings[ei];
                // Without text left waiting such a road has nothing to print.
                if (road.own == Own::None && !LeavesText(e.held)) continue;
                SCOPED_TRACE(std::string(road.name) + ", " + e.name);
                EmptyReceipts();
                if (road.heldByACallBefore && !e.held.empty()) {
                    // The call that leaves the text meets the state itself only when it prints a line.
                    const Answer before = Read(PrintNormal(e.held));
                    const bool fails = state != 0 && PrintsALine(e.held);
                    EXPECT_EQ(before.result, fails ? 114 : 0) << before.errorString;
                    EXPECT_EQ(before.extended, fails ? state : 0);
                }
                const Answer a = Read(road.call(e));
                EXPECT_EQ(a.result, state != 0 ? 114 : 0) << a.errorString;
                EXPECT_EQ(a.resultCode, a.result);
                EXPECT_EQ(a.extended, state);
                EXPECT_EQ(a.errorString, text);
                // The device is in error after the state, and idle after a print.
                EXPECT_EQ(pmt::GetNumber(control_.Get(), u"State"), state != 0 ? kStateError : kStateIdle);
                const std::vector<std::int32_t> heights = BitmapHeights(Receipts());
                if (state != 0) {
                    EXPECT_EQ(heights, std::vector<std::int32_t>{}) << "nothing printed, nothing written";
                } else {
                    EXPECT_FALSE(heights.empty()) << "what printed is written";
                    rows[ri][ei] = 0;
                    for (std::int32_t h : heights) rows[ri][ei] += h;
                }
            }
        }
        Close();
        if (state != 0) return;
        // The first road prints the whole data in one call: the text's rows
        // are what it prints besides the feed.
        for (std::size_t ri = 0; ri < roads.size(); ++ri) {
            for (std::size_t ei = 0; ei < std::size(kEndings); ++ei) {
                if (rows[ri][ei] < 0) continue;
                SCOPED_TRACE(std::string(roads[ri].name) + ", " + kEndings[ei].name);
                const std::int32_t textRows = rows[0][ei] - kEndings[ei].feedRows;
                const std::int32_t own = roads[ri].own == Own::Feed    ? kEndings[ei].feedRows
                                         : roads[ri].own == Own::Fixed ? rows[ri][kBareFeed]
                                                                        : 0;
                EXPECT_EQ(rows[ri][ei], textRows + own) << "the waiting text prints once, with the call that ends it";
            }
        }
        EXPECT_EQ(rows[0][kBareFeed], kEndings[kBareFeed].feedRows);
    }

    kov::testing::TempRoot tree_{"pctlstate", kov::testing::TempRoot::Layout::Split};
    std::string scenario_, bitmap_;
    ComPtr<IDispatch> control_;
};

// The printers: the line printer "1" without paper, the R5 "3"
// with its cover open.
TEST_F(ControlPaperStateTest, PaperOutOnTheLinePrinterAnswersAsItselfWhateverTheDataEndsWith) {
    Scenario("0x66 paper=out", "cover=open");
    EveryEndingThroughEveryRoad(u"Line", 203, "out of paper error");
}

TEST_F(ControlPaperStateTest, CoverOpenOnTheR5AnswersAsItselfWhateverTheDataEndsWith) {
    Scenario("0x66 paper=out", "cover=open");
    EveryEndingThroughEveryRoad(u"R5", 201, "Cover open!");
}

// The other way round: the R5 without paper, the line printer with a cover
// sensor (0x68) and its cover open.
TEST_F(ControlPaperStateTest, PaperOutOnTheR5AndCoverOpenOnTheLinePrinterAnswerAsThemselves) {
    Scenario("0x68 cover=open", "paper=out");
    EveryEndingThroughEveryRoad(u"R5", 203, "out of paper error");
    EveryEndingThroughEveryRoad(u"Line", 201, "Cover open!");
}

// With paper and the cover shut every call answers 0, and what each printed
// is written: the held text and the feed print with the call that ends them.
TEST_F(ControlPaperStateTest, WithPaperEveryRoadPrints) {
    Scenario("0x66", "");
    EveryEndingThroughEveryRoad(u"Line", 0, "");
    EveryEndingThroughEveryRoad(u"R5", 0, "");
}

// The output methods that reach the printer without printing text first:
// CutPaper, MarkFeed and print data that only cuts, alone or inside a
// transaction (whose end sends what it collected). With the paper out or
// the cover open each answers the printer's state as a print does, and the
// printer is neither fed nor cut: the R5's transcript shows no cut and no
// print job of the call, the bitmap folder no file. With paper the R5 cuts
// once for each cut, after the line collected before it; the line printer,
// which has no cutter, refuses every cut as before, whatever its paper, and
// a transaction's end answers its state; MarkFeed feeds nothing on either
// (no mark sensor) and answers 0.
TEST_F(ControlPaperStateTest, CutsAndMarkFeedsMetByAStateAnswerAsItselfAndNothingIsCutOrFed) {
    const std::string transcript = tree_.Path("r5.transcript");
    const auto transcriptText = [&] {
        std::ifstream in(transcript);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    // A transaction collects the call's cut (and line) and its end answers:
    // the call inside is read back as inner.
    Answer inner{};
    const auto inTransaction = [this, &inner](std::function<std::int32_t()> call) {
        EXPECT_EQ(Call(u"TransactionPrint", {VariantI4(kReceipt), VariantI4(kTransaction)}), 0) << ErrorString();
        inner = Read(call());
        return Call(u"TransactionPrint", {VariantI4(kReceipt), VariantI4(kTransactionEnd)});
    };
    struct Method {
        const char* name;
        std::function<std::int32_t()> call;
        bool cuts;         // with paper the R5 cuts once
        bool transaction;  // the cut is made inside a transaction, whose end answers
        bool prints;       // with paper a printer that takes the call prints rows (before its cut)
    };
    const std::string bitmap = bitmap_;
    const Method methods[] = {
        {"CutPaper(100)", [this] { return Call(u"CutPaper", {VariantI4(100)}); }, true, false, false},
        {"CutPaper(50)", [this] { return Call(u"CutPaper", {VariantI4(50)}); }, true, false, false},
        {"MarkFeed(1)", [this] { return Call(u"MarkFeed", {VariantI4(1)}); }, false, false, false},
        {"MarkFeed(8)", [this] { return Call(u"MarkFeed", {VariantI4(8)}); }, false, false, false},
        {"PrintNormal ESC|fP", [this] { return PrintNormal("\x1b|fP"); }, true, false, false},
        {"PrintNormal ESC|100P", [this] { return PrintNormal("\x1b|100P"); }, true, false, false},
        {"TransactionPrint around CutPaper(100)",
         [&, this] { return inTransaction([this] { return Call(u"CutPaper", {VariantI4(100)}); }); }, true, true,
         false},
        {"TransactionPrint around ESC|fP",
         [&, this] { return inTransaction([this] { return PrintNormal("\x1b|fP"); }); }, true, true, false},
        {"TransactionPrint around a line and a cut",
         [&, this] { return inTransaction([this] { return PrintNormal("Total 4.20\n\x1b|fP"); }); }, true, true, true},
        // What else a transaction's end sends: feeds, barcodes, bitmaps.
        {"TransactionPrint around a feed",
         [&, this] { return inTransaction([this] { return PrintNormal("\x1b|20lF"); }); }, false, true, true},
        {"TransactionPrint around PrintBarCode",
         [&, this] {
             return inTransaction([this] {
                 return Call(u"PrintBarCode", {VariantI4(kReceipt), Text("4006381333931"), VariantI4(104),
                                               VariantI4(80), VariantI4(2), VariantI4(-2), VariantI4(-13)});
             });
         },
         false, true, true},
        {"TransactionPrint around PrintBitmap",
         [&, this] {
             return inTransaction([this, &bitmap] {
                 return Call(u"PrintBitmap", {VariantI4(kReceipt), Text(bitmap), VariantI4(-11), VariantI4(-2)});
             });
         },
         false, true, true},
    };
    struct Printer {
        const char* what;
        const char* line;  // the scenario's line printer and R5
        const char* r5;
        const char16_t* device;
        std::int32_t state;
        const char* text;
    };
    const Printer printers[] = {
        {"R5, paper out", "0x66", "paper=out", u"R5", 203, "out of paper error"},
        {"R5, cover open", "0x66", "cover=open", u"R5", 201, "Cover open!"},
        {"R5 with paper", "0x66", "", u"R5", 0, ""},
        {"line printer, paper out", "0x66 paper=out", "", u"Line", 203, "out of paper error"},
        {"line printer, cover open", "0x68 cover=open", "", u"Line", 201, "Cover open!"},
        {"line printer with paper", "0x66", "", u"Line", 0, ""},
    };
    for (const Printer& p : printers) {
        SCOPED_TRACE(p.what);
        const bool r5 = std::u16string(p.device) == u"R5";
        fs::remove(transcript);
        Scenario(p.line, std::string(p.r5) + " transcript=" + transcript);
        Ready(p.device);
        for (const Method& m : methods) {
            SCOPED_TRACE(m.name);
            EmptyReceipts();
            const std::string before = transcriptText();
            const Answer a = Read(m.call());
            const std::string sent = transcriptText().substr(before.size());
            const bool isCut = m.cuts;
            // No cutter: the cut is refused as such, paper or not; inside a
            // transaction the call that cuts is refused and the end answers.
            const auto refusedCut = [](const Answer& refused) {
                EXPECT_EQ(refused.result, 106) << refused.errorString;
                EXPECT_EQ(refused.errorString.rfind("paper cut refused: the printer 1 has no cutter", 0), 0u)
                    << refused.errorString;
            };
            const bool noCutter = !r5 && isCut;
            if (m.transaction) {
                if (noCutter) {
                    refusedCut(inner);
                } else {
                    EXPECT_EQ(inner.result, 0) << "collected: " << inner.errorString;
                }
            }
            if (noCutter && !m.transaction) {
                refusedCut(a);
            } else {
                EXPECT_EQ(a.result, p.state != 0 ? 114 : 0) << a.errorString;
                EXPECT_EQ(a.resultCode, a.result);
                EXPECT_EQ(a.extended, p.state);
                EXPECT_EQ(a.errorString, p.text);
                EXPECT_EQ(pmt::GetNumber(control_.Get(), u"State"), p.state != 0 ? kStateError : kStateIdle);
            }
            const bool cut = r5 && p.state == 0 && isCut;
            const bool printed = p.state == 0 && m.prints && !noCutter;
            if (printed) {
                EXPECT_FALSE(BitmapHeights(Receipts()).empty()) << "what printed is written";
            } else {
                EXPECT_EQ(BitmapHeights(Receipts()), std::vector<std::int32_t>{}) << "nothing printed or fed";
            }
            EXPECT_EQ(count(sent, "> Paper.Cut"), cut ? 1u : 0u) << sent;
            if (r5 && printed) {
                EXPECT_GE(count(sent, "> Start.Printjob"), 1u) << sent;
                if (cut) {
                    EXPECT_LT(sent.find("> Start.Printjob"), sent.find("> Paper.Cut"))
                        << "the rows, then the cut: " << sent;
                }
            } else if (!cut) {
                EXPECT_EQ(count(sent, "> Start.Printjob"), 0u) << sent;
            }
            if (p.state != 0) {
                EXPECT_EQ(count(sent, "> Paper.Feed"), 0u) << "not fed: " << sent;
            }
        }
        Close();
    }
}

}  // namespace
