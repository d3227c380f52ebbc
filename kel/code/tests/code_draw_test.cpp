// Drawing helpers: angle mapping, size checks, direct fills, bars, and the
// overflow results of the painters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kel/code/code.h"
#include "kel/font/font.h"
#include "kel/font/tests/font_test_util.h"
#include "kel/gr/gr.h"
#include "kel/gr/text/gr_text.h"
#include "platform/folders/testing/temp_root.h"

namespace {

class DrawEnv : public ::testing::Environment {
public:
    void SetUp() override {
        tree_ = std::make_unique<kov::testing::TempRoot>("kov_code_draw_");
        ASSERT_EQ(GrInit(), 0);
        FontInstallBuiltin();
        ASSERT_EQ(CodeInit(), 0);
    }

private:
    std::unique_ptr<kov::testing::TempRoot> tree_;  // lives as long as the program
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new DrawEnv);

struct Canvas {
    std::uint16_t id = 0;
    TYgrPort port{};
    explicit Canvas(int w = 256, int h = 256) {
        EXPECT_EQ(GrDevCreateSimple(static_cast<std::int16_t>(w), static_cast<std::int16_t>(h), GR_COLOR_MONO, 0, "draw", &id), 0);
        GrPortInit(GrDevGet(id), &port);
    }
    ~Canvas() { GrDevDispose(id); }
    bool At(int x, int y) const {
        return (port.portBits.baseAddr[y * port.portBits.rowBytes + (x >> 3)] & (0x80u >> (x & 7))) != 0;
    }
    int Count() const {
        int n = 0;
        for (int y = 0; y < port.portBits.bounds.bottom; ++y)
            for (int x = 0; x < port.portBits.bounds.right; ++x) n += At(x, y) ? 1 : 0;
        return n;
    }
};

// A request for a symbol of the data, drawn on the canvas's port, its
// rectangle still to be set.
TYcodeBlk Request(Canvas& c, TYcodeType type, std::uint32_t flags, std::string& data, int dots, int height) {
    TYcodeBlk b{};
    b.codeID = type;
    b.codeStr = data.data();
    b.codeFlags = flags;
    b.codeDots = static_cast<std::uint16_t>(dots);
    b.codeHeight = static_cast<std::uint16_t>(height);
    b.grafHdl = &c.port;
    return b;
}

}  // namespace

TEST(CodeDraw, RectMappingByAngle) {
    TYcodeBlk b{};
    b.codeRect = TYgrRect{10, 20, 110, 220};
    const TYgrRect s{1, 2, 5, 9};
    const TYgrRect want[4] = {{11, 22, 15, 29}, {101, 21, 108, 25}, {105, 211, 109, 218}, {12, 215, 19, 219}};
    for (int a = 0; a < 4; ++a) {
        b.codeAngle = static_cast<std::uint16_t>(a);
        const TYgrRect r = CodeRectMap(&b, s);
        EXPECT_EQ(r.left, want[a].left) << a;
        EXPECT_EQ(r.top, want[a].top) << a;
        EXPECT_EQ(r.right, want[a].right) << a;
        EXPECT_EQ(r.bottom, want[a].bottom) << a;
    }
}

TEST(CodeDraw, SizeChecksAndFills) {
    const TYgrRect r{0, 0, 20, 100};
    EXPECT_EQ(CodeRectCheckVer(100, 20, &r), 0);
    EXPECT_EQ(CodeRectCheckHor(100, 20, &r), CODE_OVF_E);
    EXPECT_EQ(CodeRectCheckHor(20, 100, &r), 0);
    Canvas c;
    const TYgrRect narrow{10, 3, 13, 5};  // left and right in one byte
    CodeRectFill(&c.port, &narrow, 1);
    EXPECT_EQ(c.port.portBits.baseAddr[3 * c.port.portBits.rowBytes + 1], 0x38);
    EXPECT_EQ(c.Count(), 6);
    const TYgrRect wide{5, 10, 30, 11};
    CodeRectFill(&c.port, &wide, 1);
    EXPECT_EQ(c.Count(), 6 + 25);
    const TYgrRect outside{250, 250, 400, 400};  // clamped to the bitmap
    CodeRectFill(&c.port, &outside, 1);
    EXPECT_EQ(c.Count(), 6 + 25 + 36);

    TYcodeBlk b{};
    b.grafHdl = &c.port;
    b.codeDots = 2;
    b.codeRect = TYgrRect{0, 100, 256, 256};
    const int before = c.Count();
    CodeBalkenPaint(&b, 0, 0, 0, 10);
    EXPECT_EQ(c.Count(), before);
    CodeBalkenPaint(&b, 4, 1, 3, 10);
    EXPECT_EQ(c.Count(), before + 60);
    EXPECT_TRUE(c.At(4, 101));
    EXPECT_FALSE(c.At(3, 101));
}

TEST(CodeDraw, RowPainterAllAngles) {
    // 95 modules of an EAN-13 at angle 2 are the mirror image flush with the
    // right and bottom edges; angles 1 and 3 turn the same bars.
    for (int a = 0; a < 4; ++a) {
        Canvas c(300, 300);
        std::uint8_t image[35] = {};
        ASSERT_EQ(CodeEan13Encode("901234123457", image, 5, 0), 0);
        TYcodeBlk b{};
        b.grafHdl = &c.port;
        b.codeDots = 1;
        b.codeHeight = 20;
        b.codeImage = image;
        b.codeAngle = static_cast<std::uint16_t>(a);
        b.codeRect = TYgrRect{50, 50, 250, 250};
        ASSERT_EQ(CodeRowPaint(&b, 95, 0, 0, 0), 0);
        for (int i = 0; i < 95; ++i) {
            const bool bar = (image[i >> 3] & (0x80u >> (i & 7))) != 0;
            int x = 0, y = 0;
            switch (a) {
                case 0: x = 50 + i; y = 50; break;
                case 1: x = 249; y = 50 + i; break;
                case 2: x = 249 - i; y = 249; break;
                default: x = 50; y = 249 - i; break;
            }
            EXPECT_EQ(c.At(x, y), bar) << "angle " << a << " module " << i;
        }
        int dark = 0;
        for (int i = 0; i < 95; ++i) dark += (image[i >> 3] & (0x80u >> (i & 7))) ? 1 : 0;
        EXPECT_EQ(c.Count(), 20 * dark) << a;  // nothing outside the bars
    }
}

TEST(CodeDraw, OverflowIsReportedAlsoWhenDrawn) {
    struct Case {
        TYcodeType type;
        const char* data;
        std::uint32_t flags;
    } cases[] = {
        {CODE_TYPE_CODE128, "ABCDEFGH", CODE_TEXT}, {CODE_TYPE_CODE128, "ABCDEFGH", CODE_UPOSAUTO},
        {CODE_TYPE_EAN128, "0112345678901231", 0},   {CODE_TYPE_CODE39, "ABC", CODE_TEXT},
        {CODE_TYPE_25INT, "123456", 0},              {CODE_TYPE_ITF, "1234567890123", 0},
        {CODE_TYPE_EAN13, "5901234123457", 0},       {CODE_TYPE_EAN8, "96385074", 0},
        {CODE_TYPE_UPCADDON5, "52495", 0},
    };
    for (const auto& k : cases) {
        for (std::uint32_t ovf : {0u, CODE_OVFDRAW}) {
            Canvas c;
            std::string data = k.data;
            TYcodeBlk b{};
            b.codeID = k.type;
            b.codeStr = data.data();
            b.codeFlags = k.flags | ovf;
            b.codeDots = 2;
            b.codeHeight = 30;
            b.codeRect = TYgrRect{0, 0, 40, 200};  // too narrow for any of them
            b.grafHdl = &c.port;
            EXPECT_EQ(CodePaint(&b), CODE_OVF_E) << k.data << " " << ovf;
            EXPECT_EQ(c.Count() > 0, ovf != 0) << k.data << " " << ovf;
        }
    }
}

TEST(CodeDraw, DataAccessors) {
    TYcodeBlk b{};
    char data[] = "ABCDEF";
    char ocr[] = "human";
    b.codeStr = data;
    b.codeOcrStr = ocr;
    const char* t = nullptr;
    std::uint16_t n = 99;
    CodeOcrStrGet(&b, &t, &n);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(n, 0);
    b.codeFlags = CODE_TEXT;
    CodeOcrStrGet(&b, &t, &n);
    EXPECT_EQ(t, data);
    EXPECT_EQ(n, 6);
    b.codeFlags = CODE_TEXT | CODE_OCRTEXT;
    CodeOcrStrGet(&b, &t, &n);
    EXPECT_EQ(t, ocr);
    b.codeStringSizeLinear = 3;
    CodeStrGet(&b, &t, &n);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(CodeStrLen(nullptr), 0);
    // An angle above 3 is painted as 0 and stays 0.
    Canvas c;
    char ean[] = "5901234123457";
    TYcodeBlk e{};
    e.codeID = CODE_TYPE_EAN13;
    e.codeStr = ean;
    e.codeDots = 1;
    e.codeHeight = 20;
    e.codeAngle = 5;
    e.codeRect = TYgrRect{0, 0, 250, 250};
    e.grafHdl = &c.port;
    EXPECT_EQ(CodePaint(&e), 0);
    EXPECT_EQ(e.codeAngle, 0);
    EXPECT_TRUE(c.At(0, 2));  // the left guard at the left edge
}

// The text line of the UPOS Code 128 encoder stands where the ascent of its
// own font puts it, also on a port that drew with another font before.
TEST(CodeDraw, UposTextLineFollowsItsOwnFontOnAUsedPort) {
    const auto paint = [](Canvas& c) {
        std::string data = "ABC123";
        TYcodeBlk b{};
        b.codeID = CODE_TYPE_CODE128;
        b.codeStr = data.data();
        b.codeFlags = CODE_UPOSAUTO | CODE_TEXT;
        b.codeDots = 2;
        b.codeHeight = 30;
        b.codeRect = TYgrRect{0, 0, 256, 256};
        b.grafHdl = &c.port;
        EXPECT_EQ(CodePaint(&b), 0);
    };
    Canvas fresh;
    paint(fresh);
    Canvas used;
    GrFontSet(&used.port, 0x5009);
    GrCharHeightSet(&used.port, 9);
    ASSERT_EQ(GrTextMoveTo(&used.port, 1, "A", 10, 10), 0);
    std::memset(used.port.portBits.baseAddr, 0, static_cast<std::size_t>(used.port.portBits.rowBytes) * 256u);
    paint(used);
    ASSERT_GT(fresh.Count(), 0);
    EXPECT_EQ(std::memcmp(fresh.port.portBits.baseAddr, used.port.portBits.baseAddr,
                          static_cast<std::size_t>(fresh.port.portBits.rowBytes) * 256u),
              0);
}

// The digits EAN-13 prints outside its bars stay inside the rectangle that
// INFO asks for: the leading digit (and a UPC-A number system digit) in the
// left quiet zone with patch 1 on or off, the UPC-A check digit right of the
// bars with patch 1 on. Painted into a rectangle of INFO's width, the digit
// ink lies left (and right) of the bars, clear of the rectangle's edges.
TEST(CodeDraw, EanDigitsOutsideTheBarsStayInsideTheSymbolRectangle) {
    struct Case {
        int patch;
        std::uint32_t flags;
        const char* data;
        int modules;  // INFO's width
        bool right;   // a digit right of the bars
    } cases[] = {
        {0, CODE_TEXT | CODE_EAN_OUTSIDE, "5901234123457", 113, false},
        {1, CODE_TEXT | CODE_EAN_OUTSIDE, "5901234123457", 11 + 95, false},
        {1, CODE_TEXT | CODE_EAN_OUTSIDE | CODE_RUHER, "5901234123457", 11 + 95 + 7, false},
        {1, CODE_TEXT | CODE_EAN_OUTSIDE | CODE_UPCA, "0036000291452", 11 + 95 + 11, true},
        {1, CODE_TEXT | CODE_EAN_OUTSIDE | CODE_UPCA | CODE_RUHER, "0036000291452", 11 + 95 + 11, true},
    };
    const int saved = g_CodePatch[1];
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.patch) + " " + std::to_string(k.flags));
        g_CodePatch[1] = k.patch;
        for (int dots : {2, 3}) {
            Canvas c(400, 140);
            std::string data = k.data;
            TYcodeBlk b = Request(c, CODE_TYPE_EAN13, k.flags, data, dots, 60);
            ASSERT_EQ(CodeInfo(&b), 0);
            EXPECT_EQ(b.codeInfo.codeBreite, k.modules * dots) << dots;
            const int left = 20;
            b.codeRect = TYgrRect{left, 10, static_cast<std::int16_t>(left + b.codeInfo.codeBreite),
                                  static_cast<std::int16_t>(10 + b.codeInfo.codeHoehe)};
            ASSERT_EQ(CodePaint(&b), 0) << dots;
            const int barRow = 10 + 2 * dots + 30;
            int barsLeft = -1, barsRight = -1;
            for (int x = 0; x < 400; ++x) {
                if (!c.At(x, barRow)) continue;
                if (barsLeft < 0) barsLeft = x;
                barsRight = x;
            }
            EXPECT_EQ(barsLeft, left + 11 * dots) << "the bars stand after the left quiet zone";
            const auto inkBetween = [&](int x0, int x1) {
                int n = 0;
                for (int y = barRow; y < 140; ++y)
                    for (int x = x0; x <= x1; ++x) n += c.At(x, y) ? 1 : 0;
                return n;
            };
            EXPECT_GT(inkBetween(left, barsLeft - 1), 0) << "a digit left of the bars, dots " << dots;
            EXPECT_EQ(inkBetween(barsRight + 1, 399) > 0, k.right) << "dots " << dots;
            // No digit is cut by the rectangle's edges.
            EXPECT_EQ(inkBetween(left, left), 0) << "dots " << dots;
            if (k.right) {
                EXPECT_EQ(inkBetween(b.codeRect.right - 1, b.codeRect.right - 1), 0) << "dots " << dots;
            }
        }
    }
    g_CodePatch[1] = saved;
}

// The digits EAN-13, UPC-A and EAN-8 print under their halves stand inside
// their half (clear of the guards) and apart from each other (a blank
// column between neighbours) at modules of 3 to 8 dots: the human-readable
// font doubles their width only where all of them fit so with a dot between
// neighbours, and prints them at single width where they would not. Checked
// with the built-in human-readable font and with fonts of solid digits in
// its place (advances of 12 and 14 dots, whose doubled groups fill a half's
// room to within a dot or two at modules of 4 dots), where digits whose
// cells touch run into each other.
TEST(CodeDraw, EanDigitsStandApartInsideTheirHalves) {
    struct Half {
        int from, to;  // modules between the guards' bars
        int digits;
    };
    struct Case {
        TYcodeType type;
        std::uint32_t flags;
        const char* data;
        Half halves[2];
        std::vector<int> guardSpaces;  // modules
    } cases[] = {
        {CODE_TYPE_EAN13, CODE_TEXT, "5901234123457", {{3, 46, 7}, {49, 92, 6}}, {1, 45, 47, 49, 93}},
        {CODE_TYPE_EAN13, CODE_TEXT | CODE_UPCA, "0036000291452", {{3, 46, 6}, {49, 92, 6}}, {1, 45, 47, 49, 93}},
        {CODE_TYPE_EAN13, CODE_TEXT | CODE_EAN_OUTSIDE, "5901234123457", {{3, 46, 6}, {49, 92, 6}}, {1, 45, 47, 49, 93}},
        {CODE_TYPE_EAN8, CODE_TEXT, "96385074", {{3, 32, 4}, {35, 64, 4}}, {1, 31, 33, 35, 65}},
    };
    constexpr std::uint16_t kHri = FONT_ID_HRI_LARGE;
    std::uint32_t builtinSize = 0;
    const std::uint8_t* builtin = FontBuiltinData(kHri, &builtinSize);
    ASSERT_NE(builtin, nullptr);
    const auto solidDigits = [](int advance) {
        std::vector<fonttest::Glyph> digits;
        for (char c = '0'; c <= '9'; ++c) {
            // Ink one dot narrower than the advance, as the built-in
            // digits keep a dot of bearing, and a descent, as they have.
            digits.push_back(fonttest::Block(static_cast<unsigned char>(c), static_cast<std::uint16_t>(advance - 1), 16,
                                             static_cast<std::int16_t>(advance)));
            digits.back().by = 13;
        }
        return fonttest::MakeFont(digits, kHri, "solid", "Solid");
    };
    const std::vector<std::uint8_t> solid12 = solidDigits(12), solid14 = solidDigits(14);
    const struct {
        const char* name;
        const std::vector<std::uint8_t>* data;  // null: the built-in font
    } fonts[] = {{"built-in", nullptr}, {"solid 12", &solid12}, {"solid 14", &solid14}};
    ASSERT_TRUE(FontDataInstalled(builtin));
    const std::uint8_t* installed = builtin;
    for (const auto& font : fonts) {
        if (font.data != nullptr) {
            ASSERT_EQ(FontFreeFnt(installed), 0);
            installed = font.data->data();
            ASSERT_EQ(FontInstall(kHri, 0, "solid", installed, static_cast<std::uint32_t>(font.data->size())), 0);
        }
        for (const Case& k : cases)
            for (int d = 3; d <= 8; ++d) {
                SCOPED_TRACE(std::string(font.name) + " " + k.data + " flags " + std::to_string(k.flags) + " dots " +
                             std::to_string(d));
                Canvas c(1000, 200);
                std::string data = k.data;
                TYcodeBlk b = Request(c, k.type, k.flags, data, d, 40);
                ASSERT_EQ(CodeInfo(&b), 0);
                b.codeRect = TYgrRect{10, 10, static_cast<std::int16_t>(10 + b.codeInfo.codeBreite),
                                      static_cast<std::int16_t>(10 + b.codeInfo.codeHoehe)};
                ASSERT_EQ(CodePaint(&b), 0);
                // The bars start with the left guard; the digits lie below
                // the bars, where only the guards go on.
                int xoff = 10;
                while (xoff < 1000 && !c.At(xoff, 10 + 2 * d + 1)) ++xoff;
                const int top = 10 + b.codeHeight + 2 * d, bottom = 10 + b.codeInfo.codeHoehe;
                const auto inked = [&](int x) {
                    for (int y = top; y < bottom; ++y)
                        if (c.At(x, y)) return true;
                    return false;
                };
                for (const int module : k.guardSpaces)
                    for (int x = xoff + module * d; x < xoff + (module + 1) * d; ++x)
                        EXPECT_FALSE(inked(x)) << "digit ink in the guards' space at " << x;
                for (const Half& h : k.halves) {
                    const int from = xoff + h.from * d, to = xoff + h.to * d;
                    EXPECT_FALSE(inked(from) || inked(to - 1)) << "a digit against a guard in " << from << ".." << to;
                    int runs = 0;
                    bool in = false;
                    for (int x = from; x < to; ++x) {
                        const bool ink = inked(x);
                        runs += ink && !in;
                        in = ink;
                    }
                    EXPECT_EQ(runs, h.digits) << "digits run together in " << from << ".." << to;
                }
            }
    }
    ASSERT_EQ(FontFreeFnt(installed), 0);
    ASSERT_EQ(FontInstall(kHri, 0, nullptr, builtin, builtinSize), 0);
}
