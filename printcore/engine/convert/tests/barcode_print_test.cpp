// Barcodes printed on the virtual printer "TEST1", from PrintBarcode and
// from the barcode sequence in print data, read back from the printed
// bitmap by zbarimg and ZXingReader.
#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kel/code/code.h"
#include "printcore/engine/convert/barcode_request.h"
#include "printcore/engine/convert/tests/convert_test_env.h"
#include "printcore/engine/core/engine_label_print.h"
#include "printcore/engine/label/field_data.h"

namespace barcode_print_test {

using namespace convert_test;

// Where the human-readable line of an upright linear symbol stands on the
// printed bitmap: the columns of the bars, the guard bars that reach down
// beside the digits, and the column stretches of the digits' dark dots.
struct Stretch {
    int first = 0, last = 0;
};
struct HumanReadable {
    int barsLeft = -1, barsRight = -1;
    int barsBottom = -1, guardsBottom = -1;  // last rows of the shortest and the longest bar
    std::vector<Stretch> guards, digits;
    int textTop = -1, textBottom = -1;
};

inline HumanReadable ReadHumanReadable(const std::string& file) {
    HumanReadable r;
    std::istringstream lines(Probe("hri " + file));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string what;
        in >> what;
        if (what == "bars") in >> r.barsLeft >> r.barsRight;
        if (what == "bottom") in >> r.barsBottom >> r.guardsBottom;
        if (what == "rows") in >> r.textTop >> r.textBottom;
        if (what != "guards" && what != "digits") continue;
        for (std::string s; in >> s;) {
            const Stretch st{std::stoi(s), std::stoi(s.substr(s.find('-') + 1))};
            (what == "guards" ? r.guards : r.digits).push_back(st);
        }
    }
    return r;
}

class BarcodePrintTest : public ConvertTest {
protected:
    void SetUp() override {
        ConvertTest::SetUp();
        Ready();
    }
    static std::string Zbar(const std::string& file) { return Command("zbarimg -q " + file + " 2>/dev/null"); }
    static std::string Zxing(const std::string& file) { return Command("ZXingReader -noscale " + file + " 2>&1"); }
    // The sequence PrintBarcode builds, for the same request in print data.
    static std::string Sequence(int symbology, const std::string& data, int height = 80, int width = 2,
                                int alignment = -2, int textPosition = -13) {
        const std::string head = "Rs" + std::to_string(symbology) + "h" + std::to_string(height) + "w" +
                                 std::to_string(width) + "a" + std::to_string(alignment) + "t" +
                                 std::to_string(textPosition) + "d";
        return "\x1b|*" + std::to_string(head.size() + data.size()) + head + data + "e";
    }
    static std::string Options(const std::string& options) {
        const std::string data = "KOVBCD;" + options;
        return "\x1b|*" + std::to_string(data.size()) + "E" + data + "\xc0\x80";
    }
    std::int32_t Barcode(int symbology, const std::string& data, int alignment = -2) {
        std::int32_t extended = 0;
        text_ = "";
        return PrintcorePrintBarcode(&h_, data.data(), 0, symbology, 80, 2, alignment, -13, &extended, text_);
    }
    // The error text of a refused sequence: the message, then the sequence
    // (its head, cut at 24 bytes) and where the call holds it.
    void ExpectRefused(const std::string& message, std::size_t at) {
        const std::string text = Text(text_);
        EXPECT_EQ(text.substr(0, message.size() + 7), message + ": ESC|*") << text;
        const std::string end = " at byte " + std::to_string(at);
        EXPECT_TRUE(text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0) << text;
    }
    // Digits of an EAN/UPC symbol counted by where they stand: left of the
    // bars (the left quiet zone), under the left half (between the left and
    // the centre guard), under the right half and right of the bars.
    // kTouching: digits stand there, too close to count one by one at this
    // module width.
    static constexpr int kTouching = -1;
    using Zones = std::array<int, 4>;
    static void ExpectDigitsStand(const HumanReadable& h, int dots, const Zones& want) {
        ASSERT_EQ(h.guards.size(), 6u) << "left, centre and right guard reach down beside the digits";
        // Each zone lies between the guard columns around it.
        const int left[4] = {-1, h.guards[1].last, h.guards[3].last, h.guards[5].last};
        const int right[4] = {h.guards[0].first, h.guards[2].first, h.guards[4].first, 1 << 20};
        int count[4] = {};
        int first[4] = {1 << 20, 1 << 20, 1 << 20, 1 << 20};
        int last[4] = {-1, -1, -1, -1};
        for (const Stretch& d : h.digits) {
            int zone = -1;
            for (int z = 0; z < 4; ++z) {
                // One light column at least between a digit and a guard.
                if (d.first > left[z] + 1 && d.last < right[z] - 1) zone = z;
            }
            ASSERT_GE(zone, 0) << "digit ink at " << d.first << "-" << d.last << " touches or crosses a guard";
            ++count[zone];
            first[zone] = std::min(first[zone], d.first);
            last[zone] = std::max(last[zone], d.last);
        }
        for (int z = 0; z < 4; ++z) {
            if (want[z] == kTouching) {
                EXPECT_GT(count[z], 0) << "zone " << z;
            } else {
                EXPECT_EQ(count[z], want[z]) << "zone " << z;
            }
            // The digits under a half stand centred under it, within a module.
            if ((z == 1 || z == 2) && count[z] > 0) {
                EXPECT_LE(std::abs((first[z] + last[z]) - (left[z] + right[z])), 2 * dots)
                    << "zone " << z << ": digits " << first[z] << "-" << last[z] << " between guards " << left[z]
                    << " and " << right[z];
            }
        }
        EXPECT_GT(h.textTop, h.barsBottom) << "the digits stand below the bars";
        EXPECT_LE(h.textBottom, h.guardsBottom) << "the guards reach down beside the digits";
    }
    // The narrowest dark run across the symbol, a few rows below its top.
    int NarrowestBar(const std::string& file) {
        const Picture p = ReadPicture(file);
        const std::vector<int> runs = Runs(file, "runs", p.top + 10);
        return runs.empty() ? 0 : *std::min_element(runs.begin(), runs.end());
    }
};

TEST_F(BarcodePrintTest, PrintBarcodeBuildsTheUposSequence) {
    ASSERT_EQ(Barcode(104, "4006381333931"), 0) << Text(text_);
    const std::string expected = "\x1b|*31Rs104h80w2a-2t-13d4006381333931e";
    EXPECT_EQ(Sequence(104, "4006381333931"), expected);
    bool seen = false;
    for (const auto& t : Traces()) {
        if (t.text.find("Entering.. PrintcorePrintNormal with") == 0 &&
            t.text.find(",_str=" + expected + " ,") != std::string::npos) {
            seen = true;
        }
    }
    EXPECT_TRUE(seen) << "PrintNormal got exactly the sequence";
    const Picture p = OnlyPicture();
    EXPECT_NEAR(p.left, 576 - 1 - p.right, 12) << "centred (quiet zones differ left and right)";
    EXPECT_EQ(Zbar(BitmapPath(Bitmaps()[0])), "EAN-13:4006381333931");
}

TEST_F(BarcodePrintTest, EverySymbologyReadsBackFromBothRoads) {
    struct Case {
        int symbology;
        std::string data;
        std::string zbar;   // zbarimg's line
        std::string zxing;  // the text ZXingReader shows
    };
    const std::vector<Case> cases = {
        {103, "40123455", "EAN-8:40123455", "40123455"},
        {104, "4006381333931", "EAN-13:4006381333931", "4006381333931"},
        {106, "1234567890", "I2/5:1234567890", "1234567890"},
        {108, "KOV-39", "CODE-39:KOV-39", "KOV-39"},
        {110, "Kov-128", "CODE-128:Kov-128", "Kov-128"},
        {120, "0104006381333931", "CODE-128:0104006381333931", "0104006381333931"},
        {131, "0400638133393", "DataBar:0104006381333931", "04006381333931"},
        {132, "0104006381333931{1" "10ABC123", "DataBar-Exp:0104006381333931\x1d" "10ABC123",
         "(01)04006381333931(10)ABC123"},
    };
    for (const Case& c : cases) {
        ClearBitmaps();
        ASSERT_EQ(Barcode(c.symbology, c.data), 0) << c.symbology << ": " << Text(text_);
        ASSERT_EQ(Print(Sequence(c.symbology, c.data)), 0) << c.symbology << ": " << Text(text_);
        const auto names = Bitmaps();
        ASSERT_EQ(names.size(), 2u) << c.symbology;
        for (const auto& name : names) {
            const std::string file = BitmapPath(name);
            EXPECT_EQ(Zbar(file), c.zbar) << c.symbology << " " << name;
            const std::string zxing = Zxing(file);
            EXPECT_NE(zxing.find("Text:       \"" + c.zxing + "\""), std::string::npos)
                << c.symbology << " " << name << "\n" << zxing;
        }
    }
}

TEST_F(BarcodePrintTest, DotWidthOptionSetsTheNarrowestBar) {
    const std::string code = Sequence(110, "DOTS-3");
    ASSERT_EQ(Print(Options("DOTWIDTH=3") + code), 0) << Text(text_);
    ASSERT_EQ(Print(Options("DOTWIDTH=DEFAULT") + code), 0) << Text(text_);
    const auto names = Bitmaps();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(NarrowestBar(BitmapPath(names[0])), 3);
    EXPECT_EQ(NarrowestBar(BitmapPath(names[1])), 2);
    for (const auto& name : names) EXPECT_EQ(Zbar(BitmapPath(name)), "CODE-128:DOTS-3");
}

TEST_F(BarcodePrintTest, AngleTurnsTheNextSymbolWhichStillReads) {
    ASSERT_EQ(Print(Options("ANGLE=90") + Sequence(110, "TURN-90")), 0) << Text(text_);
    EXPECT_EQ(R().barcodeOptions.angle, 2);
    const Picture turned = OnlyPicture();
    const std::string file = BitmapPath(Bitmaps()[0]);
    EXPECT_GT(turned.bottom - turned.top, turned.right - turned.left) << "bars run across the paper";
    EXPECT_EQ(Zbar(file), "CODE-128:TURN-90");
    EXPECT_NE(Zxing(file).find("TURN-90"), std::string::npos);
    const struct {
        const char* option;
        int rotation;
        const char* data;
    } kTurns[] = {{"ANGLE=180", 4, "TURN-180"}, {"ANGLE=270", 8, "TURN-270"}};
    for (const auto& turn : kTurns) {
        ASSERT_EQ(Print(Options(turn.option) + Sequence(110, turn.data)), 0) << Text(text_);
        EXPECT_EQ(R().barcodeOptions.angle, turn.rotation) << turn.option;
        EXPECT_EQ(Zbar(BitmapPath(Bitmaps().back())), std::string("CODE-128:") + turn.data) << turn.option;
    }
    ASSERT_EQ(Print(Options("ANGLE=45")), 0);
    EXPECT_EQ(R().barcodeOptions.angle, 8) << "no quarter turn: the angle stays";
    ASSERT_EQ(Print(Options("ANGLE=DEFAULT")), 0);
    EXPECT_EQ(R().barcodeOptions.angle, 0);
}

TEST_F(BarcodePrintTest, BadRequestsAndBadDataFail) {
    EXPECT_EQ(Barcode(104, "4006381333931", 10), 106);
    EXPECT_STREQ(Text(text_), "invalid argument >align<");
    // A symbology PrintBarcode does not print names itself and where it prints, if anywhere.
    EXPECT_EQ(Barcode(204, "QR"), 106);
    EXPECT_STREQ(Text(text_), "invalid argument >symbology<: QR Code (204) prints through the barcode sequence "
                              "ESC|*#R in print data, not through PrintBarCode");
    EXPECT_EQ(Barcode(206, "AZ"), 106);
    EXPECT_STREQ(Text(text_), "invalid argument >symbology<: Aztec Code (206) prints through the barcode sequence "
                              "ESC|*#R in print data, not through PrintBarCode");
    EXPECT_EQ(Barcode(201, "PDF"), 106);
    EXPECT_STREQ(Text(text_), "invalid argument >symbology<: PDF417 (201) is printed neither by PrintBarCode nor by "
                              "the barcode sequence ESC|*#R; PrintBarCode prints 103, 104, 106, 108, 110, 120, 123, "
                              "131, 132, 133 and 134");
    std::int32_t extended = 0;
    EXPECT_EQ(PrintcorePrintBarcode(&h_, "1", 0, 110, 80, 2, -1, -12, &extended, text_), 106);
    EXPECT_STREQ(Text(text_), "invalid argument >textpos<");
    EXPECT_TRUE(Bitmaps().empty());

    // The sequence takes what PrintBarcode refuses.
    EXPECT_EQ(Print(Sequence(104, "4006381333931", 0)), 106);
    EXPECT_STREQ(Text(text_), "invalid argument >height<: ESC|*30Rs104h0w2a-2t-13d40... at byte 0");
    EXPECT_EQ(Print(Sequence(201, "1")), 106);
    EXPECT_STREQ(Text(text_), "PrintcoreGetUPOSBarcodeFromThisPos failed while parsing barcode esc sequence: PDF417 "
                              "(201) is printed neither by PrintBarCode nor by the barcode sequence ESC|*#R; the "
                              "sequence prints 103, 104, 106, 108, 110, 120, 123, 131, 132, 133, 134, 204 and 206: "
                              "ESC|*19Rs201h80w2a-2t-13d1... at byte 0");

    EXPECT_EQ(Print(Options("DOTWIDTH=20") + Sequence(110, "TOO-WIDE-FOR-THE-PAPER")), 111);
    EXPECT_STREQ(Text(text_), "Barcode or other content too big for field: ESC|*40Rs110h80w2a-2t-13dT... at byte 26");
    EXPECT_EQ(R().state, PRINTCORE_STATE_ERROR);
}

// Data that its symbology cannot hold is the caller's fault: 106 with a text
// naming the symbology and the character with its position, or the length
// it needs, from PrintBarcode and from the sequence alike; nothing prints
// and nothing is cut to fit.
TEST_F(BarcodePrintTest, DataItsSymbologyCannotHoldIsIllegalAndPrintsNothing) {
    struct Case {
        int symbology;
        std::string data;
        std::string message;
    };
    const std::vector<Case> cases = {
        {104, "400638133393X", "EAN-13 cannot encode \"X\" at position 13: it takes digits 0-9 only"},
        {104, "ABCDEFGHIJKLM", "EAN-13 cannot encode \"A\" at position 1: it takes digits 0-9 only"},
        {104, "40063", "EAN-13 needs 13 digits, the data has 5"},
        {104, "40063813339310000000", "EAN-13 needs 13 digits, the data has 20"},
        {104, std::string(70000, '4'), "EAN-13 needs 13 digits, the data has 70000"},
        {104, "", "EAN-13 data is empty: there is nothing to encode"},
        {103, "1234567012345", "EAN-8 needs 8 digits, the data has 13"},
        {110, "\xc3\x84\xe2\x82\xac", "Code 128 cannot encode \"\xc3\x84\" at position 1: it takes ASCII characters only"},
        {110, "Kov-\xe2\x82\xac", "Code 128 cannot encode \"\xe2\x82\xac\" at position 5: it takes ASCII characters only"},
        {110, "AB\xff", "Code 128 cannot encode byte 0xFF at position 3: it takes ASCII characters only"},
        {123, "{Aab", "Code 128 cannot encode \"a\" at position 3: it takes ASCII 0-95 in code set A"},
        {123, "{C123", "Code 128 cannot encode \"1\" at position 3: it takes digit runs of an even count, 4 or more, "
                       "in code set C"},
        {108, "Kov", "Code 39 cannot encode \"o\" at position 2: it takes 0-9, A-Z, space and - . $ / + % only"},
        // A character counts once, however many bytes it takes; a C1 control
        // character is no printable character and shows as its first byte.
        {108, "\xc3\xa9!", "Code 39 cannot encode \"\xc3\xa9\" at position 1: it takes 0-9, A-Z, space and - . $ / + % only"},
        {108, "\xc2\x85", "Code 39 cannot encode byte 0xC2 at position 1: it takes 0-9, A-Z, space and - . $ / + % only"},
        {110, "Kov\xc2\x9f", "Code 128 cannot encode byte 0xC2 at position 4: it takes ASCII characters only"},
        {106, "123", "Interleaved 2 of 5 needs an even number of digits, the data has 3"},
        {131, "04006381333A3", "GS1 DataBar cannot encode \"A\" at position 12: it takes digits 0-9 only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.symbology) + " " + c.data.substr(0, 20));
        EXPECT_EQ(Barcode(c.symbology, c.data), 106);
        EXPECT_EQ(Text(text_), c.message);
        EXPECT_EQ(R().state, PRINTCORE_STATE_ERROR);
        EXPECT_EQ(Print(Sequence(c.symbology, c.data)), 106);
        ExpectRefused(c.message, 0);
        // What was right before the bad symbol prints; the symbol does not.
        EXPECT_EQ(Print("before\n" + Sequence(c.symbology, c.data)), 106);
        ExpectRefused(c.message, 7);
    }
    const auto names = Bitmaps();
    ASSERT_EQ(names.size(), cases.size()) << "one bitmap of the line before each bad symbol";
    for (const auto& name : names) EXPECT_EQ(Zbar(BitmapPath(name)), "") << name;

    // A bar too high is refused with a text about the height.
    ClearBitmaps();
    const std::string high = "invalid argument >height<: a bar height of 40000 dots is more than the 32765 a symbol can have";
    std::int32_t extended = 0;
    EXPECT_EQ(PrintcorePrintBarcode(&h_, "4006381333931", 0, 104, 40000, 2, -2, -13, &extended, text_), 106);
    EXPECT_EQ(Text(text_), high);
    EXPECT_EQ(Print(Sequence(110, "HIGH", 40000)), 106);
    ExpectRefused(high, 0);
    EXPECT_EQ(Print(Sequence(110, "HIGH", 32766)), 106);
    EXPECT_NE(std::string(Text(text_)).find("32766 dots"), std::string::npos) << Text(text_);
    EXPECT_TRUE(Bitmaps().empty());

    // The same symbologies print their good data afterwards.
    ASSERT_EQ(Barcode(104, "4006381333931"), 0) << Text(text_);
    ASSERT_EQ(Print(Sequence(123, "{C1234{Bab")), 0) << Text(text_);
    const auto good = Bitmaps();
    ASSERT_EQ(good.size(), 2u);
    EXPECT_EQ(Zbar(BitmapPath(good[0])), "EAN-13:4006381333931");
    EXPECT_EQ(Zbar(BitmapPath(good[1])), "CODE-128:1234ab");
}

TEST_F(BarcodePrintTest, OptionsFillTheFieldData) {
    ASSERT_EQ(Print(Options("MASK=3;SYMBOLSIZE=7;WZ=1;TEXT2=\"Shown;text\";USETEXT2=TRUE;CHECKDIGIT=TRUE;"
                            "CLIP=TRUE;UNKNOWN=1;ROWS=4")),
              0);
    EXPECT_STREQ(Text(R().barcodeText2), "Shown;text");
    const auto build = [&](int symbology, const std::string& data) {
        PrintcoreBarcodeRequest request;
        const std::string sequence = Sequence(symbology, data, 80, 2, -2, -11);
        const std::string text = sequence.substr(sequence.find('R') + 1);
        CQnString error;
        EXPECT_EQ(PrintcoreGetUPOSBarcodeFromThisPos(text.data(), static_cast<std::uint32_t>(text.size()), request,
                                                     static_cast<std::uint32_t>(text.size()), error),
                  0)
            << Text(error);
        CKelLayFieldCodeData code;
        PrintcoreBuildCodeFieldData(code, request, &h_, error);
        return code;
    };
    CKelLayFieldCodeData qr = build(204, "QR-DATA");
    EXPECT_EQ(qr.GetCodeId(), 17);
    EXPECT_EQ(qr.GetCodeMask(), 3);
    EXPECT_EQ(qr.GetCodeSymbolSize(), 7);
    EXPECT_EQ(qr.GetCodeVersion(), 7) << "QR takes the symbol size as its version";
    EXPECT_EQ(qr.GetCodeDots(), 5);
    EXPECT_EQ(qr.GetCodeRows(), 4);
    EXPECT_EQ(qr.GetCodeDp10mm(), 80);
    EXPECT_STREQ(qr.GetOcrText(), "Shown;text");
    const std::uint32_t flags = CODE_CHKDIGIT | CODE_OVFDRAW | CODE_RUHEL;
    EXPECT_EQ(qr.GetCodeFlags() & flags, flags);
    CKelLayFieldCodeData aztec = build(206, "AZ");
    EXPECT_EQ(aztec.GetCodeVersion(), 0) << "Aztec keeps its format";
    EXPECT_EQ(aztec.GetCodeCorrLevel(), 23);

    ASSERT_EQ(Print(Options("USETEXT2=FALSE;MASK=DEFAULT;CODEVERSION=DEFAULT;CHECKDIGIT=FALSE")), 0);
    CKelLayFieldCodeData expanded = build(132, "0104006381333931{110ABC{{1");
    const std::uint8_t* bytes = nullptr;
    std::uint16_t size = 0;
    expanded.GetLinearData(&bytes, &size);
    const std::string data(reinterpret_cast<const char*>(bytes), size);
    EXPECT_EQ(data, "0104006381333931\x80" "10ABC{1");
    EXPECT_STREQ(expanded.GetOcrText(), "(01)04006381333931(10)ABC{1");
    EXPECT_EQ(expanded.GetCodeMask(), -1);
    EXPECT_EQ(expanded.GetCodeSymbolSize(), 0);
    EXPECT_EQ(expanded.GetCodeFlags() & CODE_CHKDIGIT, 0u);
    ASSERT_EQ(Print(Options("CALCAI=FALSE")), 0);
    EXPECT_STREQ(build(132, "0104006381333931{110ABC").GetOcrText(), "010400638133393110ABC");
    EXPECT_STREQ(build(110, "{BAb{{c").GetOcrText(), "Ab{c") << "the Code 128 markers never show";

    ASSERT_EQ(Print(Options("CODEVERSION=DEFAULT;WZ=DEFAULT;ROWS=DEFAULT")), 0);
    EXPECT_EQ(R().barcodeOptions.symbolSize, -1);
    EXPECT_EQ(R().barcodeOptions.quietZone, 0);
    EXPECT_EQ(R().barcodeOptions.rows, 0);
    EXPECT_EQ(Print("\x1b|*12EKOVBCD;MASK=1"), 106) << "the options need their C0 80";
    EXPECT_STREQ(Text(text_), "EMBEDDED LAYOUT SEQ last character was not 0: ESC|*12EKOVBCD;MASK= at byte 0");
}

// The human-readable digits stand where the symbology places them, read on
// the bitmap PrintBarcode and the barcode sequence print: EAN-13's leading
// digit in the left quiet zone, left of the left guard, the others under
// their halves with light columns to the guards, which reach down beside
// them; EAN-8 four and four. The doubled digits of wide modules go back to
// single width where they would run into each other. "FIRSTDIGIT=FALSE"
// moves the leading digit in under the left half. A symbol aligned left
// keeps its quiet zone for the leading digit. Every symbol still reads.
TEST_F(BarcodePrintTest, EanDigitsStandWhereTheSymbologyPlacesThem) {
    struct Case {
        std::string options;
        int symbology;
        std::string data;
        int dots;
        Zones zones;
        std::string zbar;
        int alignment = -2;
    };
    const std::vector<Case> cases = {
        {"", 104, "4006381333931", 2, {1, kTouching, kTouching, 0}, "EAN-13:4006381333931"},
        {"", 104, "4006381333931", 2, {1, kTouching, kTouching, 0}, "EAN-13:4006381333931", -1},
        {"DOTWIDTH=3", 104, "4006381333931", 3, {1, 6, 6, 0}, "EAN-13:4006381333931", -3},
        {"DOTWIDTH=3", 104, "4006381333931", 3, {1, 6, 6, 0}, "EAN-13:4006381333931"},
        {"DOTWIDTH=4", 104, "5901234123457", 4, {1, 6, 6, 0}, "EAN-13:5901234123457"},
        {"DOTWIDTH=3;FIRSTDIGIT=FALSE", 104, "4006381333931", 3, {0, 7, 6, 0}, "EAN-13:4006381333931"},
        {"DOTWIDTH=3;FIRSTDIGIT=TRUE", 104, "4006381333931", 3, {1, 6, 6, 0}, "EAN-13:4006381333931"},
        {"", 103, "40123455", 2, {0, kTouching, kTouching, 0}, "EAN-8:40123455"},
        {"DOTWIDTH=3", 103, "40123455", 3, {0, 4, 4, 0}, "EAN-8:40123455"},
        {"DOTWIDTH=4", 103, "96385074", 4, {0, 4, 4, 0}, "EAN-8:96385074"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options + " " + c.data);
        ClearBitmaps();
        if (!c.options.empty()) {
            ASSERT_EQ(Print(Options(c.options)), 0) << Text(text_);
        }
        ASSERT_EQ(Barcode(c.symbology, c.data, c.alignment), 0) << Text(text_);
        ASSERT_EQ(Print(Sequence(c.symbology, c.data, 80, 2, c.alignment)), 0) << Text(text_);
        ASSERT_EQ(Print(Options("DOTWIDTH=DEFAULT;FIRSTDIGIT=DEFAULT")), 0);
        const auto names = Bitmaps();
        ASSERT_EQ(names.size(), 2u);
        for (const auto& name : names) {
            SCOPED_TRACE(name);
            const std::string file = BitmapPath(name);
            const HumanReadable h = ReadHumanReadable(file);
            ExpectDigitsStand(h, c.dots, c.zones);
            if (c.alignment == -1) {
                EXPECT_EQ(h.barsLeft, 11 * c.dots) << "the quiet zone before the bars holds the leading digit";
            }
            if (c.alignment == -3) {
                EXPECT_EQ(h.barsRight, 575) << "aligned right";
            }
            EXPECT_EQ(Zbar(file), c.zbar);
            const std::string zxing = Zxing(file);
            EXPECT_NE(zxing.find("Text:       \"" + c.data + "\""), std::string::npos) << zxing;
        }
    }
}

// A label file's barcode field keeps the flags the file gives: UPC-A
// (EAN-13 data with its leading 0, flags TEXT, first digit outside and
// UPC-A) prints the number system digit left and the check digit right of
// the bars, the ten others under the halves; the check digit has its room
// in the symbol's rectangle. An EAN-13 field without the first-digit flag
// keeps its leading digit under the left half.
TEST_F(BarcodePrintTest, LabelFileFieldsPlaceTheirDigitsByTheirFlags) {
    struct Case {
        const char* flags;
        const char* data;
        int dots;
        Zones zones;
        std::string zbar;
        std::string zxing;
    };
    const Case cases[] = {
        {"0x803", "0036000291452", 2, {1, kTouching, kTouching, 1}, "EAN-13:0036000291452", "036000291452"},
        {"0x803", "0036000291452", 3, {1, 5, 5, 1}, "EAN-13:0036000291452", "036000291452"},
        {"0x803", "0036000291452", 4, {1, 5, 5, 1}, "EAN-13:0036000291452", "036000291452"},
        {"0x1", "4006381333931", 3, {0, 7, 6, 0}, "EAN-13:4006381333931", "4006381333931"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.flags) + " " + c.data + " dots " + std::to_string(c.dots));
        ClearBitmaps();
        const fs::path file = root_ / "upc.xml";
        std::ofstream(file) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LABELFILE>"
                               "<LAYOUT SIZE_X=\"72000\" SIZE_Y=\"20000\" NAME=\"upc\">"
                               "<FIELD ID=\"6\" TYPE=\"6\" POS_X=\"2000\" POS_Y=\"1000\" WIDTH=\"68000\" HEIGHT=\"18000\">"
                               "<DATA CODE_ID=\"0\" CODE_DOTS=\""
                            << c.dots << "\" CODE_HEIGHT=\"80\" CODE_DP10MM=\"80\" CODE_FLAGS=\"" << c.flags
                            << "\" CODE_STR=\"" << c.data << "\"/></FIELD></LAYOUT></LABELFILE>\n";
        CQnFilePath path(file.string().c_str(), CQnFilePath::kKindFile);
        ASSERT_EQ(PrintcoreLoadLayout(path, &h_, text_), 0) << Text(text_);
        ASSERT_EQ(PrintcorePageModePrint(&h_, 1, text_), 0) << Text(text_);
        ASSERT_EQ(PrintcorePageModePrint(&h_, 2, text_), 0) << Text(text_);
        ASSERT_EQ(PrintcorePageModePrint(&h_, 4, text_), 0) << Text(text_);
        const auto names = Bitmaps();
        ASSERT_EQ(names.size(), 1u);
        const std::string bitmap = BitmapPath(names[0]);
        ExpectDigitsStand(ReadHumanReadable(bitmap), c.dots, c.zones);
        EXPECT_EQ(Zbar(bitmap), c.zbar);
        const std::string zxing = Zxing(bitmap);
        EXPECT_NE(zxing.find("Text:       \"" + c.zxing + "\""), std::string::npos) << zxing;
    }
}

// Code 128 and GS1-128 print their text line from the left edge of the
// bars, below them, on both encoders (the layout encoder of 110 and 120,
// the UPOS encoder of 123), at every module width.
TEST_F(BarcodePrintTest, Code128TextStartsAtTheLeftOfTheBars) {
    struct Case {
        std::string options;
        int symbology;
        std::string data;
        int dots;
        std::string zbar;
    };
    const std::vector<Case> cases = {
        {"", 110, "Kov-128", 2, "CODE-128:Kov-128"},
        {"DOTWIDTH=3", 110, "Kov-128", 3, "CODE-128:Kov-128"},
        {"", 120, "0104006381333931", 2, "CODE-128:0104006381333931"},
        {"", 123, "{BKov-{C1234", 2, "CODE-128:Kov-1234"},
        {"DOTWIDTH=3", 123, "{BKov-{C1234", 3, "CODE-128:Kov-1234"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options + " " + std::to_string(c.symbology) + " " + c.data);
        ClearBitmaps();
        if (!c.options.empty()) {
            ASSERT_EQ(Print(Options(c.options)), 0) << Text(text_);
        }
        ASSERT_EQ(Barcode(c.symbology, c.data), 0) << Text(text_);
        ASSERT_EQ(Print(Options("DOTWIDTH=DEFAULT")), 0);
        const std::string file = BitmapPath(Bitmaps()[0]);
        const HumanReadable h = ReadHumanReadable(file);
        EXPECT_TRUE(h.guards.empty());
        ASSERT_FALSE(h.digits.empty());
        EXPECT_GE(h.digits.front().first, h.barsLeft);
        EXPECT_LE(h.digits.front().first, h.barsLeft + 2 * c.dots) << "bars from " << h.barsLeft;
        EXPECT_LE(h.digits.back().last, h.barsRight);
        EXPECT_GT(h.textTop, h.barsBottom);
        EXPECT_EQ(Zbar(file), c.zbar);
    }
}

}  // namespace barcode_print_test
