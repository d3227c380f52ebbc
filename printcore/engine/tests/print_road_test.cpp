// The whole label print road on the virtual printer "TEST1": a page-mode
// label with a text and a Code 128 field is rendered band by band into the
// printer's buffer and printed; the printer writes it as a BMP file, in
// which the text has ink and the symbol reads back with two decoders.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kel/code/code.h"
#include "printcore/engine/core/engine_label_print.h"
#include "printcore/engine/core/engine_label_store.h"
#include "printcore/engine/core/tests/engine_test_env.h"
#include "printcore/engine/label/field_data.h"
#include "printcore/engine/label/label.h"
#include "printcore/engine/tests/command_output.h"

namespace print_road_test {

using namespace engine_test;
using engine_test_tools::CommandOutput;

// A 1-bit BMP as the virtual printer writes it.
struct Bitmap {
    std::int32_t width = 0, height = 0;
    std::uint16_t bitsPerPixel = 0;
    std::uint32_t stride = 0;
    std::vector<std::uint8_t> pixels;  // rows as stored
    bool Dark(int x, int row) const {
        return (pixels[static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(x / 8)] >> (7 - x % 8)) & 1;
    }
};

std::uint32_t Le32(const std::vector<std::uint8_t>& f, std::size_t at) {
    return std::uint32_t(f[at]) | std::uint32_t(f[at + 1]) << 8 | std::uint32_t(f[at + 2]) << 16 |
           std::uint32_t(f[at + 3]) << 24;
}

Bitmap ReadBmp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bitmap b;
    if (f.size() < 62 || f[0] != 'B' || f[1] != 'M') return b;
    b.width = static_cast<std::int32_t>(Le32(f, 18));
    b.height = static_cast<std::int32_t>(Le32(f, 22));
    b.bitsPerPixel = static_cast<std::uint16_t>(f[28] | f[29] << 8);
    b.stride = (static_cast<std::uint32_t>(b.width) + 31) / 32 * 4;
    b.pixels.assign(f.begin() + Le32(f, 10), f.end());
    return b;
}

using PrintRoadTest = EngineTest;

TEST_F(PrintRoadTest, APageModeLabelWithTextAndCode128PrintsAsOneReadableBitmap) {
    Start();
    const fs::path folder = root_ / "dumps" / "bitmaps";
    fs::create_directories(folder);
    SetString(PRINTCORE_SECTION_DRIVER, "bitmappath", folder.string() + "/");
    OpenInstance(3);
    ClaimInstance(3, /*real=*/true);
    std::uint32_t h = 3;
    CQnString text;
    PrintcoreInstance& r = PrintcoreInstanceAt(3);
    ASSERT_NE(r.printerHandle, 0);
    EXPECT_EQ(r.configCache.maxDotsPerLine, 576u);

    // Page mode: the instance holds the label across the calls.
    const std::int32_t labelWidth = 576, labelHeight = 320;
    ASSERT_EQ(CreateLabel(&h, &r.currentLabel, PRINTCORE_UNIT_DOTS, text, &labelHeight, &labelWidth, nullptr, nullptr),
              0);
    r.labelOpen = 1;
    CKelLayFieldTextData words;
    words.SetText("PRINTCORE 42");
    const std::int32_t tx = 16, ty = 16, tw = 400, th = 48;
    ASSERT_EQ(AddFieldToLabel(&h, r.currentLabel.get(), PRINTCORE_UNIT_DOTS, &tx, &ty, &tw, &th, 1, &words, text), 0)
        << Text(text);
    // The converter picks the text's font; here a built-in one, 23 dots high.
    CLayoutField* textField = nullptr;
    r.currentLabel->FindField(1, 4, &textField);
    ASSERT_NE(textField, nullptr);
    textField->GetAttrs()->font = 0x5017;
    textField->ApplyAttrs();
    CKelLayFieldCodeData code;
    const std::string data = "KOV12345";
    code.SetCodeId(CODE_TYPE_CODE128);
    code.SetCodeDots(3);
    code.SetCodeHeight(120);
    code.SetCodeFlags(CODE_RUHEL | CODE_RUHER);  // quiet zones left and right
    code.SetCodeDp10mm(80);
    code.SetLinearData(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    const std::int32_t cx = 16, cy = 120, cw = 540, ch = 180;
    ASSERT_EQ(AddFieldToLabel(&h, r.currentLabel.get(), PRINTCORE_UNIT_DOTS, &cx, &cy, &cw, &ch, 2, &code, text), 0)
        << Text(text);

    for (std::size_t i = 0; i < r.currentLabel->GetFieldCount(); ++i) r.currentLabel->GetFieldAt(i)->Prepare();

    ASSERT_EQ(PrintcoreRender(&h, r.currentLabel.get(), false, ""), 0);
    EXPECT_EQ(r.outputWritten, 1);
    ASSERT_EQ(PrintcorePrintLabel(&h, text), 0) << Text(text);

    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().filename().string());
    ASSERT_EQ(files, (std::vector<std::string>{"prn100_0001.bmp"}));
    const std::string file = (folder / files[0]).string();
    const Bitmap bmp = ReadBmp(file);
    EXPECT_EQ(bmp.width, 576);
    EXPECT_EQ(bmp.bitsPerPixel, 1);
    ASSERT_LT(bmp.height, 0) << "rows stored top-down";
    const int rows = -bmp.height;
    ASSERT_GE(rows, cy + ch);

    // Ink where the text stands; none above it.
    int textInk = 0;
    for (int y = ty; y < ty + th; ++y) {
        for (int x = tx; x < tx + tw; ++x) textInk += bmp.Dark(x, y) ? 1 : 0;
    }
    EXPECT_GT(textInk, 50);
    for (int y = 0; y < ty; ++y) {
        for (int x = 0; x < 576; ++x) ASSERT_FALSE(bmp.Dark(x, y)) << x << "," << y;
    }
    const std::string zxing = CommandOutput("ZXingReader -1 -noscale -format Code128 " + file + " 2>&1");
    EXPECT_NE(zxing.find("\"" + data + "\""), std::string::npos) << zxing;
    EXPECT_EQ(CommandOutput("zbarimg -q --raw " + file + " 2>/dev/null"), data);
}

}  // namespace print_road_test
