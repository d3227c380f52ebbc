// Every symbology painted through the registry at all four angles and two
// module sizes into a 1-bit device, written as a BMP file and read back by
// two independent decoders (ZXingReader and zbarimg).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kel/code/code.h"
#include "kel/font/font.h"
#include "kel/code/tests/code_test_image.h"
#include "kel/gr/gr.h"

namespace {

// Each test hands a table of symbols to DecodeAll, which turns every entry into a paint request
// with Block, paints it on a fresh Canvas and compares what the decoders read with the text the
// entry expects. The add-on test runs its own loop because it has to place two symbols on one
// canvas. What the tests share is g_dir, the directory their bitmaps go to, so file names must
// differ between tests.
std::string g_dir;
// Registered during static initialisation, so that GoogleTest runs its set-up before the first
// test. GoogleTest owns the environment, which must not be deleted here. g_dir stands above
// because its address is passed on.
const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new CodeTestEnv("kov_code_decode_", &g_dir));

struct Symbol {
    TYcodeType type;
    std::string data;
    std::uint32_t flags;
    int ratio;
    std::string expect;       // decoded text
    const char* zxingFormat;  // nullptr: zbarimg only
};

struct Canvas {
    std::uint16_t id = 0;
    TYgrPort port{};
    Canvas() {
        EXPECT_EQ(GrDevCreateSimple(1400, 1400, GR_COLOR_MONO, 0, "codetest", &id), 0);
        TYgrDevBlk* dev = GrDevGet(id);
        EXPECT_NE(dev, nullptr);
        GrPortInit(dev, &port);
    }
    ~Canvas() { GrDevDispose(id); }
};

// The block keeps bare pointers to data and port, so both must outlive the painting. Bar height
// grows with the module: 120 dots at 2, 180 at 3.
TYcodeBlk Block(const Symbol& s, char* data, TYgrPort* port, int dots, int angle) {
    TYcodeBlk b{};
    b.codeID = s.type;
    b.codeStr = data;
    b.codeFlags = s.flags | CODE_RUHEL | CODE_RUHER | CODE_TEXT;
    b.codeDots = static_cast<std::uint16_t>(dots);
    b.codeHeight = static_cast<std::uint16_t>(60 * dots);
    b.codeRatio = static_cast<std::int16_t>(s.ratio);
    b.codeRect = TYgrRect{60, 60, 1340, 1340};
    b.codeAngle = static_cast<std::uint16_t>(angle);
    b.grafHdl = port;
    return b;
}

// The counter runs on across symbols, sizes and angles, so each symbol takes eight files: five EAN
// entries give ean0.bmp to ean39.bmp. A failed paint ends the whole table, while a wrong decode
// lets it go on.
void DecodeAll(const std::vector<Symbol>& symbols, const char* name) {
    int n = 0;
    for (const Symbol& s : symbols) {
        for (int dots : {2, 3}) {
            for (int angle = 0; angle < 4; ++angle) {
                Canvas c;
                // codeStr needs a writable, zero-terminated string, hence a copy for each round.
                std::vector<char> data(s.data.begin(), s.data.end());
                data.push_back(0);
                TYcodeBlk b = Block(s, data.data(), &c.port, dots, angle);
                ASSERT_EQ(CodePaint(&b), 0) << s.expect;
                const std::string file = g_dir + "/" + name + std::to_string(n++) + ".bmp";
                CodeTestBmpWrite(file, c.port.portBits);
                // Error output is dropped here because the result must equal the expected text
                // exactly.
                const std::string zbar = CodeTestCommandLine("zbarimg -q --raw " + file + " 2>/dev/null");
                EXPECT_EQ(zbar, s.expect) << "zbarimg " << file << " dots " << dots << " angle " << angle;
                if (s.zxingFormat != nullptr) {
                    const std::string zx = CodeTestCommandLine(std::string("ZXingReader -1 -noscale -format ") + s.zxingFormat + " " + file + " 2>&1");
                    // The reader shows the GS1 separator as <GS>.
                    std::string want;
                    for (char ch : s.expect) want += ch == '\x1d' ? std::string("<GS>") : std::string(1, ch);
                    // The reader prints more than the text, so the text is searched for together
                    // with its quotes; a longer or shorter decode does not match.
                    EXPECT_NE(zx.find("\"" + want + "\""), std::string::npos)
                        << "ZXingReader " << zx << " for " << s.expect << " dots " << dots << " angle " << angle;
                }
            }
        }
    }
}

}  // namespace

TEST(CodeDecode, Ean) {
    DecodeAll({{CODE_TYPE_EAN13, "5901234123457", 0, 0, "5901234123457", "EAN-13"},
               {CODE_TYPE_EAN13, "4006381333931", 0, 0, "4006381333931", "EAN-13"},
               {CODE_TYPE_EAN8, "96385074", 0, 0, "96385074", "EAN-8"},
               // Check digit 0.
               {CODE_TYPE_EAN13, "5901234123440", 0, 0, "5901234123440", "EAN-13"},
               {CODE_TYPE_EAN8, "96385050", 0, 0, "96385050", "EAN-8"}},
              "ean");
}

TEST(CodeDecode, Code128) {
    DecodeAll({{CODE_TYPE_CODE128, "Hello123456", 0, 0, "Hello123456", "Code128"},
               {CODE_TYPE_CODE128, "12345", 0, 0, "12345", "Code128"},
               {CODE_TYPE_CODE128, "abc-XYZ 0987654321 ~!", 0, 0, "abc-XYZ 0987654321 ~!", "Code128"}},
              "c128_");
}

TEST(CodeDecode, UposCode128) {
    // The brace pairs choose the code set and are not data: {B, AB, {C, 123456, {B, xy reads back
    // as AB123456xy.
    DecodeAll({{CODE_TYPE_CODE128, "{BAB{C123456{Bxy", CODE_UPOSESC, 0, "AB123456xy", "Code128"},
               {CODE_TYPE_CODE128, "Order 4711-0815", CODE_UPOSAUTO, 0, "Order 4711-0815", "Code128"}},
              "upos");
}

TEST(CodeDecode, Code39) {
    DecodeAll({{CODE_TYPE_CODE39, "CODE-39 $/+%.", 0, 0, "CODE-39 $/+%.", "Code39"},
               {CODE_TYPE_CODE39, "0123456789ABCDEFGHIJ", CODE_CHKDIGIT, 1, "0123456789ABCDEFGHIJI", "Code39"},
               {CODE_TYPE_CODE39, "KLMNOPQRSTUVWXYZ", 0, 1, "KLMNOPQRSTUVWXYZ", "Code39"}},
              "c39_");
}

TEST(CodeDecode, Interleaved2of5AndItf) {
    // ITF is given 13 digits and adds the check digit: 3 * 29 + 22 = 109, so 1 follows.
    DecodeAll({{CODE_TYPE_25INT, "12345678", 0, 0, "12345678", "ITF"},
               {CODE_TYPE_25INT, "00123456789012", 0, 1, "00123456789012", "ITF"},
               {CODE_TYPE_ITF, "1234567890123", 0, 1, "12345678901231", "ITF"}},
              "itf");
}

TEST(CodeDecode, Gs1_128) {
    // FNC1 after the start (GS1-128) and as the separator after variable fields.
    const std::string data = std::string("0112345678901231") + "10ABC123\x80" + "3103000250";
    DecodeAll({{CODE_TYPE_EAN128, data, 0, 0, "0112345678901231" "10ABC123\x1d" "3103000250", "Code128"}},
              "gs1_");
}

// EAN-13 with an add-on 9 light modules to its right, as a reader expects them.
TEST(CodeDecode, AddOns) {
    const struct {
        TYcodeType type;
        const char* digits;
    } cases[] = {{CODE_TYPE_UPCADDON5, "52495"}, {CODE_TYPE_UPCADDON2, "12"}, {CODE_TYPE_UPCADDON2, "15"},
                 {CODE_TYPE_UPCADDON5, "90000"}};
    int n = 0;
    for (const auto& c : cases) {
        for (int dots : {2, 3}) {
            for (int angle = 0; angle < 4; ++angle) {
                Canvas canvas;
                char ean[] = "5901234123457";
                char add[8];
                std::strcpy(add, c.digits);
                Symbol main{CODE_TYPE_EAN13, ean, 0, 0, "", nullptr};
                TYcodeBlk outer = Block(main, ean, &canvas.port, dots, angle);
                outer.codeRect = TYgrRect{100, 100, 1300, 1300};
                // Replaces the quiet zone and text flags set by Block, so that the gap to the
                // add-on comes from the rectangles alone.
                outer.codeFlags = CODE_NOBAR;
                TYcodeBlk b = outer;
                const int h = outer.codeHeight + dots + 20;
                // The rectangles are laid out as for angle 0, relative to outer, and CodeRectMap
                // turns them. At 2 dots the main symbol takes 0 to 190 and the add-on starts at
                // 208, 18 dots or 9 modules later.
                b.codeRect = CodeRectMap(&outer, TYgrRect{0, 0, static_cast<std::int16_t>(95 * dots), static_cast<std::int16_t>(h)});
                ASSERT_EQ(CodePaint(&b), 0);
                TYcodeBlk a = outer;
                a.codeID = c.type;
                a.codeStr = add;
                a.codeFlags = CODE_NOBAR;
                a.codeRect = CodeRectMap(&outer, TYgrRect{static_cast<std::int16_t>(104 * dots), 0,
                                                         static_cast<std::int16_t>(160 * dots), static_cast<std::int16_t>(h)});
                ASSERT_EQ(CodePaint(&a), 0);
                const std::string file = g_dir + "/addon" + std::to_string(n++) + ".bmp";
                CodeTestBmpWrite(file, canvas.port.portBits);
                const std::string zbar =
                    CodeTestCommandLine("zbarimg -q --raw -Sean2.enable -Sean5.enable " + file + " 2>/dev/null");
                EXPECT_NE(zbar.find(c.digits), std::string::npos) << zbar << " " << file << " angle " << angle;
                EXPECT_NE(zbar.find("5901234123457"), std::string::npos) << zbar << " " << file;
            }
        }
    }
}
