// A Code 128 symbol drawn by the barcode library, handed to the virtual
// printer in 64-row bands like the engine's renderer does, and read back
// from the printed bitmap by two independent decoders.
#include <cstdio>

#include "kel/code/code.h"
#include "kel/font/font.h"
#include "kel/gr/gr.h"
#include "printcore/device/tests/device_test_env.h"
#include "printcore/device/virtual/kovvirtual.h"

namespace {

using namespace devtest;

// Hands back what the command wrote to its standard output, with the line ends at the tail cut off
// so that a decoder's answer compares equal to the bare text. A pipe that can't be opened gives an
// empty string, and the exit status is dropped, so a decoder that fails shows up only as a
// mismatch in the caller's comparison.
std::string CommandOutput(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return "";
    std::string out;
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

class Code128PrintTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        ASSERT_EQ(GrInit(), 0);
        FontInstallBuiltin();
        ASSERT_EQ(CodeInit(), 0);
    }
    void TearDown() override {
        // Takes down in the reverse order of SetUp: the code library goes before the graphics it
        // was started on.
        CodeExit();
        GrExit();
        DeviceTest::TearDown();
    }
};

TEST_F(Code128PrintTest, PrintedInBandsAndDecodedFromTheBitmap) {
    constexpr int kWidth = 576, kHeight = 256, kBand = 64;
    std::uint16_t dev = 0;
    ASSERT_EQ(GrDevCreateSimple(kWidth, kHeight, GR_COLOR_MONO, 0, "c128band", &dev), 0);
    TYgrPort port{};
    GrPortInit(GrDevGet(dev), &port);
    char data[] = "KOV-4711-0815";
    TYcodeBlk b{};
    b.codeID = CODE_TYPE_CODE128;
    b.codeStr = data;
    b.codeFlags = CODE_RUHEL | CODE_RUHER;
    b.codeDots = 2;
    b.codeHeight = 160;
    b.codeRect = TYgrRect{40, 40, kWidth - 40, kHeight - 40};
    b.grafHdl = &port;
    ASSERT_EQ(CodePaint(&b), 0);

    const std::string folder = dir_ + "/dumps/dump";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(KovLinePrnBmpPathSet(folder.c_str()), 0);
    const int h = KovLinePrnOpen(KOVLINEPRN_ID_VIRTUAL);
    ASSERT_NE(h, 0);
    const TYgrBitMap& bits = port.portBits;
    const int rowBytes = bits.rowBytes;
    // 256 rows make exactly four bands of 64, so no short band is handled here; a height that
    // isn't a multiple of kBand would read past the bitmap.
    for (int y = 0; y < kHeight; y += kBand)
        ASSERT_GE(KovLinePrnWriteToPrinterBuffer(h, kBand * rowBytes, bits.baseAddr + y * rowBytes, rowBytes), 0);
    // The flush counts 72 bytes for each row (576 pixels / 8), 18432 in all, while the bands were
    // handed over with the bitmap's own rowBytes as stride.
    EXPECT_EQ(KovLinePrnFlush(h, "code128.bmp"), kHeight * 72);
    KovLinePrnClose(h);
    GrDevDispose(dev);

    const std::string file = folder + "/code128.bmp";
    ASSERT_TRUE(FileExists(file));
    EXPECT_EQ(CommandOutput("zbarimg -q --raw " + file + " 2>/dev/null"), "KOV-4711-0815");
    // Standard error is merged in here, so that the failure message shows what the decoder
    // complained about.
    const std::string zx = CommandOutput("ZXingReader -1 -format Code128 " + file + " 2>&1");
    EXPECT_NE(zx.find("\"KOV-4711-0815\""), std::string::npos) << zx;
}

}  // namespace
