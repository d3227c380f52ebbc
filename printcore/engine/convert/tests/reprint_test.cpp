// Receipts printed one after another on one instance while their fonts,
// sizes and styles change between them: each print's BMP is pinned by a
// golden image, so that nothing kept from an earlier print (the widths the
// layout measured, the bands a dry run drew) shows in a later one. A
// TrueType face is made at its first print, which so draws again after its
// dry run; the same receipt again hands out its dry run's bands.
#include <fstream>
#include <iterator>

#include "kel/gr/tests/gr_test_canvas.h"
#include "printcore/engine/convert/tests/convert_test_env.h"
#include "printcore/engine/fonts/font_manager.h"

namespace reprint_test {

using namespace convert_test;

class ReprintTest : public ConvertTest {
protected:
    // The font tables live for the process; the next test starts without these families.
    void TearDown() override {
        ConvertTest::TearDown();
        FontTablesReset();
    }
};

std::string Lines(const std::string& head) {
    std::string r = head;
    for (int i = 1; i <= 6; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "Article %02d  Qty %d  ....  %3d.%02d EUR\n", i, i % 4 + 1, i * 3, i * 7 % 100);
        r += line;
    }
    return r;
}

TEST_F(ReprintTest, EachReceiptPrintsItsOwnBitmapWhateverPrintedBefore) {
    Ready(true);
    PlaceDejaVu();
    PrintcoreFontInit(&h_);
    const std::string builtIn = Lines("\x1b|cA\x1b|bCMARKET\x1b|!bC\n") + "\x1b|2CTOTAL 12.34\x1b|1C\n";
    // Characters past ASCII: measured by text output, not from the layout's table.
    const std::string trueType = Lines("\x1b|40fT\x1b|cAM\xc3\xa4rkte \xe2\x82\xac \xe2\x99\xa5\n") + "\x1b|bCTOTAL 12.34\x1b|!bC\n";
    const struct {
        const char* golden;
        const std::string& data;
    } prints[] = {
        {"reprint_builtin.bmp", builtIn},
        {"reprint_truetype.bmp", trueType},
        {"reprint_truetype.bmp", trueType},  // the face made now
        {"reprint_narrow.bmp", Lines("\x1b|46fT\x1b|uC") + "\x1b|!uC\x1b|rAend\n"},
        // The narrow face stays in force: the same text prints in it now.
        {"reprint_after_narrow_double.bmp", "\x1b|bC\x1b|3C" + Lines("") + "\x1b|1C\x1b|!bCend\n"},
        {"reprint_after_narrow.bmp", "\x1b|!bC" + builtIn},
        {"reprint_builtin.bmp", "\x1b|1fT\x1b|!bC" + builtIn},
    };
    for (const auto& p : prints) {
        SCOPED_TRACE(p.golden);
        ClearBitmaps();
        ASSERT_EQ(Print(p.data), 0) << Text(text_);
        const auto names = Bitmaps();
        ASSERT_EQ(names.size(), 1u);
        std::ifstream in(BitmapPath(names[0]), std::ios::binary);
        const std::vector<std::uint8_t> bmp((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        grtest::ExpectGoldenBmp(bmp, "printcore/engine/convert/tests/golden/", p.golden);
    }
}

}  // namespace reprint_test
