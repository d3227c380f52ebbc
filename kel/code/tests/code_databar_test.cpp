// GS1 DataBar-14 and DataBar Expanded: reference symbols, data forms and
// errors, the encodation methods, sizes and heights, and symbols painted to
// BMP files and read back by zbarimg and ZXingReader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kel/code/code.h"
#include "kel/code/code_composite.h"
#include "kel/code/code_databar.h"
#include "kel/code/tests/code_test_image.h"
#include "kel/font/font.h"
#include "kel/gr/gr.h"

namespace {

std::string g_dir;
const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new CodeTestEnv("kov_code_databar_", &g_dir));

std::string Modules(const std::vector<int>& elements) {
    std::string s;
    bool dark = false;
    for (int w : elements) {
        s.append(static_cast<std::size_t>(w), dark ? '1' : '0');
        dark = !dark;
    }
    return s;
}

struct Canvas {
    std::uint16_t id = 0;
    TYgrPort port{};
    Canvas(int w = 1600, int h = 1000) {
        EXPECT_EQ(GrDevCreateSimple(static_cast<std::int16_t>(w), static_cast<std::int16_t>(h), GR_COLOR_MONO, 0,
                                    "databar", &id),
                  0);
        TYgrDevBlk* dev = GrDevGet(id);
        EXPECT_NE(dev, nullptr);
        GrPortInit(dev, &port);
    }
    ~Canvas() { GrDevDispose(id); }
};

TYcodeBlk Block(TYcodeType type, char* data, std::uint32_t flags, int dots, int height) {
    TYcodeBlk b{};
    b.codeID = type;
    b.codeStr = data;
    b.codeFlags = flags;
    b.codeDots = static_cast<std::uint16_t>(dots);
    b.codeHeight = static_cast<std::uint16_t>(height);
    b.codeRect = TYgrRect{0, 0, 1500, 900};
    return b;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reference symbols: elements and modules confirmed by decoders.
// ---------------------------------------------------------------------------
TEST(CodeDatabar, Rss14ReferenceSymbols) {
    struct Case {
        const char* data;
        const char* modules;
    };
    const Case cases[] = {
        {"0123456789012", "010100010001000001011100000000010111011100111010100110111011100101111111000111000110100110011101"},
        {"2001234567890", "010100011101000001001111111000010100110110111110110000010010100101100000000111000110110110001101"},
    };
    for (const Case& c : cases) {
        TYcodeRss14Symbol sym;
        ASSERT_EQ(CodeRss14Build(c.data, 13, false, &sym), 0) << c.data;
        EXPECT_EQ(sym.row.Text(), c.modules) << c.data;
        // The stacked rows are the two halves with their joining elements.
        EXPECT_EQ(sym.top.Text(), std::string(c.modules).substr(0, 48) + "10") << c.data;
        EXPECT_EQ(sym.bottom.Text(), "10" + std::string(c.modules).substr(48)) << c.data;
    }
}

TEST(CodeDatabar, ExpandedReferenceSymbols) {
    struct Case {
        const char* data;
        std::vector<int> values;  // check value first
        std::vector<int> elements;
    };
    const Case cases[] = {
        {"0195012345678903",
         {475, 1175, 3406, 2701, 3962, 33},
         {1, 1, 1, 1, 2, 3, 5, 1, 2, 2, 1, 8, 4, 1, 1, 2, 1, 1, 2, 3, 4, 1, 3, 1, 2, 2, 3, 2, 5, 1, 1, 1, 1, 4,
          6, 3, 3, 1, 1, 2, 4, 2, 1, 3, 3, 4, 1, 2, 1, 1, 1, 4, 3, 6, 4, 1, 1, 1, 4, 2, 5, 1, 2, 1, 1, 1, 1}},
        {"01950123456789031012345678",
         {974, 1175, 3406, 2701, 3962, 613, 1388, 1466},
         {1, 1, 3, 1, 1, 2, 1, 3, 5, 1, 1, 8, 4, 1, 1, 2, 1, 1, 2, 3, 4, 1, 3, 1, 2, 2, 3, 2, 5, 1, 1, 1, 1, 6,
          4, 3, 3, 1, 1, 2, 4, 2, 1, 3, 3, 4, 1, 2, 1, 1, 1, 4, 3, 6, 4, 1, 1, 2, 3, 2, 2, 2, 4, 1, 1, 1, 1, 1,
          1, 2, 2, 4, 5, 1, 1, 8, 2, 3, 1, 3, 4, 3, 2, 1, 2, 1, 1, 1}},
        {"019501234567890310123456789012",
         {1343, 1175, 3406, 2701, 3962, 613, 1388, 1467, 2762, 2064},
         {1, 1, 4, 2, 3, 3, 1, 1, 2, 1, 1, 8, 4, 1, 1, 2, 1, 1, 2, 3, 4, 1, 3, 1, 2, 2, 3, 2, 5, 1, 1, 1, 1, 5,
          6, 2, 3, 1, 1, 2, 4, 2, 1, 3, 3, 4, 1, 2, 1, 1, 1, 4, 3, 6, 4, 1, 1, 2, 3, 2, 2, 2, 4, 1, 1, 1, 1, 1,
          1, 2, 2, 4, 5, 1, 1, 8, 2, 3, 3, 3, 1, 3, 3, 1, 2, 1, 3, 2, 3, 1, 1, 5, 1, 1, 3, 4, 6, 1, 1, 5, 3, 2,
          2, 1, 1, 1, 2, 1, 1}},
    };
    for (const Case& c : cases) {
        TYcodeRssXSymbol sym;
        const std::string data = c.data;
        ASSERT_EQ(CodeRssXBuild(reinterpret_cast<const std::uint8_t*>(data.data()), static_cast<int>(data.size()),
                                false, 0, &sym),
                  0)
            << data;
        ASSERT_EQ(sym.chars, static_cast<int>(c.values.size())) << data;
        for (int i = 0; i < sym.chars; ++i) { EXPECT_EQ(sym.values[i], c.values[static_cast<std::size_t>(i)]) << data << " " << i; }
        EXPECT_EQ(sym.lines[0].Text(), Modules(c.elements)) << data;
    }
}

// ---------------------------------------------------------------------------
// DataBar-14 data forms, check digits and errors (CHECK and INFO).
// ---------------------------------------------------------------------------
TEST(CodeDatabar, Rss14DataFormsAndCheckDigit) {
    TYcodeRss14Symbol ref;
    ASSERT_EQ(CodeRss14Build("0123456789012", 13, false, &ref), 0);
    struct Case {
        const char* data;
        KelErr build;   // INFO and PAINT
        KelErr check;   // CHECK
    };
    const Case cases[] = {
        {"0123456789012", 0, 0},
        {"01234567890128", 0, 0},
        {"010123456789012", 0, 0},
        {"0101234567890128", 0, 0},
        {"01234567890127", CODE_CHECK_E, CODE_CHECK_E},    // a given check digit is verified
        {"0101234567890120", CODE_CHECK_E, CODE_CHECK_E},
        {"0123456789012X", CODE_DAT_E, CODE_DAT_E},       // and must be a digit
        {"0201234567890128", CODE_DAT_SIZE_E, CODE_DAT_SIZE_E},
        {"012345678901A", CODE_DAT_E, CODE_DAT_E},
        {"012345678901", CODE_DAT_SIZE_E, CODE_DAT_SIZE_E},
        {"01012345678901281", CODE_DAT_SIZE_E, CODE_DAT_SIZE_E},
    };
    for (const Case& c : cases) {
        std::string data = c.data;
        TYcodeRss14Symbol sym;
        EXPECT_EQ(CodeRss14Build(data.c_str(), static_cast<int>(data.size()), false, &sym), c.build) << c.data;
        if (c.build == 0) {
            EXPECT_EQ(sym.row.Text(), ref.row.Text()) << c.data;
        }
        // CHECK never changes a data digit, with or without CHKDIGIT.
        for (std::uint32_t flags : {0u, CODE_CHKDIGIT}) {
            TYcodeBlk b = Block(CODE_TYPE_RSS14, data.data(), flags, 2, 66);
            EXPECT_EQ(CodeCheck(&b), c.check) << c.data;
            EXPECT_EQ(data, c.data);
        }
    }
    // The linkage flag adds 10^13 and changes characters and finders.
    TYcodeRss14Symbol linked;
    ASSERT_EQ(CodeRss14Build("0123456789012", 13, true, &linked), 0);
    EXPECT_EQ(linked.value, ref.value + 10000000000000ULL);
    EXPECT_NE(linked.row.Text(), ref.row.Text());
    EXPECT_NE(linked.checksum, ref.checksum);
}

TEST(CodeDatabar, Rss14HeightsAndInfo) {
    char data[] = "0123456789012";
    struct Case {
        std::uint32_t flags;
        int height;   // in modules of 2 dots
        KelErr info;
        int width;    // modules
    };
    const Case cases[] = {
        {0, 33, 0, 96},
        {CODE_STACKED, 13, 0, 50},
        {CODE_STACKED, 12, CODE_OVF_E, 50},
        {CODE_STACKED | CODE_FREEHEIGHT, 6, 0, 50},
        {CODE_STACKED | CODE_FREEHEIGHT, 5, CODE_OVF_E, 50},   // rows below 2X
        {CODE_STACKED | CODE_FREEHEIGHT, 4, CODE_OVF_E, 50},
        {CODE_STACKED | CODE_OMNI, 69, 0, 50},
        {CODE_STACKED | CODE_OMNI, 68, CODE_OVF_E, 50},
        {CODE_STACKED | CODE_OMNI | CODE_FREEHEIGHT, 7, 0, 50},
    };
    for (const Case& c : cases) {
        TYcodeBlk b = Block(CODE_TYPE_RSS14, data, c.flags, 2, 2 * c.height);
        EXPECT_EQ(CodeInfo(&b), c.info) << c.flags << " " << c.height;
        if (c.info != 0) continue;
        EXPECT_EQ(b.codeInfo.codeBreite, 2 * c.width);
        // The room of the top bar is part of the reported height.
        EXPECT_EQ(b.codeInfo.codeHoehe, 2 * c.height + 4);
        b.codeFlags |= CODE_NOBAR | CODE_TEXT;
        ASSERT_EQ(CodeInfo(&b), 0);
        EXPECT_EQ(b.codeInfo.codeHoehe, 2 * c.height + (2 + 24) * ((c.flags & CODE_STACKED) ? 2 : 1));
    }
    // A height taken from the rectangle leaves room for the bar.
    TYcodeBlk b = Block(CODE_TYPE_RSS14, data, CODE_TEXT, 3, 0);
    b.codeRect = TYgrRect{0, 0, 400, 100};
    ASSERT_EQ(CodeInfo(&b), 0);
    EXPECT_EQ(b.codeHeight, 100 - 27 - 6);
    EXPECT_EQ(b.codeInfo.codeHoehe, 100);
}

TEST(CodeDatabar, Rss14StackedRowsAndSeparators) {
    char data[] = "0123456789012";
    // Stacked with 13X: rows 5X and 7X around a separator of X; with 40X the
    // separator takes the rest.
    for (int h : {13, 40}) {
        Canvas cv(300, 200);
        TYcodeBlk b = Block(CODE_TYPE_RSS14, data, CODE_STACKED | CODE_NOBAR, 2, 2 * h);
        b.grafHdl = &cv.port;
        b.codeRect = TYgrRect{0, 0, 300, 200};
        ASSERT_EQ(CodePaint(&b), 0);
        TYcodeRss14Symbol sym;
        ASSERT_EQ(CodeRss14Build(data, 13, false, &sym), 0);
        TYcodeRssRow sep;
        CodeRss14SeparatorStacked(sym.top, sym.bottom, &sep);
        auto rowAt = [&](int y) {
            std::string s;
            for (int m = 0; m < 50; ++m) {
                const int px = 2 * m;
                s += (cv.port.portBits.baseAddr[y * cv.port.portBits.rowBytes + px / 8] & (0x80 >> (px % 8))) ? '1' : '0';
            }
            return s;
        };
        EXPECT_EQ(rowAt(0), sym.top.Text());
        EXPECT_EQ(rowAt(9), sym.top.Text());
        EXPECT_EQ(rowAt(10), sep.Text());
        EXPECT_EQ(rowAt(2 * h - 14 - 1), sep.Text());
        EXPECT_EQ(rowAt(2 * h - 14), sym.bottom.Text());
        EXPECT_EQ(rowAt(2 * h - 1), sym.bottom.Text());
        EXPECT_EQ(sep.Text().substr(0, 4), "0000");
        EXPECT_EQ(sep.Text().substr(46), "0000");
    }
    // Omnidirectional: complement rows broken over the finders, a middle row
    // of alternating modules.
    TYcodeRss14Symbol sym;
    ASSERT_EQ(CodeRss14Build(data, 13, false, &sym), 0);
    TYcodeRssRow seps[3];
    CodeRss14SeparatorOmni(sym.top, sym.bottom, seps);
    const std::string top = sym.top.Text();
    const std::string up = seps[0].Text();
    EXPECT_EQ(seps[1].Text(), "0000" + std::string("0101010101010101010101010101010101010101010").substr(0, 42) + "0000");
    for (int i = 4; i < 46; ++i) {
        if (i >= 18 && i <= 30) {
            EXPECT_FALSE(up[i] == '1' && up[i + 1] == '1' && i + 1 <= 30) << i;
            if (top[i] == '1') {
                EXPECT_EQ(up[i], '0') << i;
            }
        } else {
            EXPECT_EQ(up[i], top[i] == '1' ? '0' : '1') << i;
        }
    }
}

// The lower separator of Stacked Omnidirectional below row 2's finder. With
// finder value 3 row 2 reads 1 0 111111111 0 111 over modules 17 to 31; the
// complement would leave one dark separator module, over the one-module
// space (module 28): it moves over the start of the three-module bar
// (module 29). Other finders keep the complement with its dark runs broken.
TEST(CodeDatabar, Rss14OmniLowerSeparatorOverFinder) {
    struct Case {
        const char* data;
        int rightFinder;
        const char* bottom;   // row 2
        const char* lower;    // its separator row; nullptr: checked by rule only
    };
    const Case cases[] = {
        {"0000055433123", 3, "10110100111110010101111111110111010010111111001101",
         "00001011000001101010000000000100101101000000110000"},
        {"0000245489123", 3, "10100011011110110101111111110111001101111001110101",
         "00001100100001001010000000000100110010000110000000"},
        {"0123456789012", 2, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        TYcodeRss14Symbol sym;
        ASSERT_EQ(CodeRss14Build(c.data, 13, false, &sym), 0) << c.data;
        EXPECT_EQ(sym.rightFinder, c.rightFinder) << c.data;
        TYcodeRssRow seps[3];
        CodeRss14SeparatorOmni(sym.top, sym.bottom, seps);
        const std::string bottom = sym.bottom.Text();
        const std::string lower = seps[2].Text();
        if (c.bottom != nullptr) { EXPECT_EQ(bottom, c.bottom) << c.data; }
        if (c.lower != nullptr) { EXPECT_EQ(lower, c.lower) << c.data; }
        EXPECT_EQ(lower.substr(0, 4), "0000") << c.data;
        EXPECT_EQ(lower.substr(46), "0000") << c.data;
        for (int i = 4; i < 46; ++i) {
            if (i < 19 || i > 31) {
                EXPECT_EQ(lower[i], bottom[i] == '1' ? '0' : '1') << c.data << " module " << i;
            } else {
                if (i < 31) { EXPECT_FALSE(lower[i] == '1' && lower[i + 1] == '1') << c.data << " module " << i; }
                // Over the finder a dark module stands only over a light one,
                // but for the moved module over the three-module bar.
                if (lower[i] == '1' && !(c.rightFinder == 3 && i == 29)) {
                    EXPECT_EQ(bottom[i], '0') << c.data << " module " << i;
                }
            }
        }
        // The symbol as painted carries the same rows (X = 2, 69X, no top
        // bar: row 1 66 dots, three separator rows of 2 dots, row 2).
        Canvas cv(300, 200);
        std::string data = c.data;
        TYcodeBlk b = Block(CODE_TYPE_RSS14, data.data(), CODE_STACKED | CODE_OMNI | CODE_NOBAR, 2, 138);
        b.grafHdl = &cv.port;
        b.codeRect = TYgrRect{0, 0, 300, 200};
        ASSERT_EQ(CodePaint(&b), 0) << c.data;
        auto rowAt = [&](int y) {
            std::string s;
            for (int m = 0; m < 50; ++m) {
                const int px = 2 * m;
                s += (cv.port.portBits.baseAddr[y * cv.port.portBits.rowBytes + px / 8] & (0x80 >> (px % 8))) ? '1' : '0';
            }
            return s;
        };
        const struct {
            int y;
            std::string modules;
        } rows[] = {{0, sym.top.Text()},      {65, sym.top.Text()}, {66, seps[0].Text()}, {68, seps[1].Text()},
                    {70, lower},              {71, lower},          {72, bottom},         {137, bottom}};
        for (const auto& r : rows) { EXPECT_EQ(rowAt(r.y), r.modules) << c.data << " y " << r.y; }
        EXPECT_EQ(rowAt(138), std::string(50, '0')) << c.data;
    }
}

// ---------------------------------------------------------------------------
// DataBar Expanded: methods, sizes, capacity, rows.
// ---------------------------------------------------------------------------
TEST(CodeDatabar, ExpandedMethodChoice) {
    struct Case {
        const char* data;
        int method;
        int startBits;    // bits before the general-purpose part (or all)
    };
    const Case cases[] = {
        {"0195012345678903", 1, 48},
        {"10ABC", 0, 5},
        {"01995012345678943103001234", 4, 60},
        {"01995012345678943103032768", 56, 84},
        {"01995012345678943103123456", 1, 48},            // weight 100000 or more
        {"01995012345678943202009999", 5, 60},
        {"01995012345678943203022767", 5, 60},
        {"01995012345678943203022768", 57, 84},
        {"0199501234567894310312345611060101", 1, 48},    // weight digit beyond five
        {"0199501234567894310301234511060101", 56, 84},
        {"0199501234567894320201234517060101", 63, 84},
        {"0199501234567894310301234511060101^10AB", 1, 48},  // data after the date
        {"0199501234567894310301234513061301", 1, 48},    // month 13
        {"01995012345678943922123", 12, 50},
        {"019950123456789439339781234", 13, 60},
    };
    for (const Case& c : cases) {
        const std::string d = CodeTestGs1(c.data);
        TYcodeRssXPlan plan;
        ASSERT_EQ(CodeRssXPlanGet(reinterpret_cast<const std::uint8_t*>(d.data()), static_cast<int>(d.size()), &plan), 0)
            << c.data;
        EXPECT_EQ(plan.method, c.method) << c.data;
        TYcodeRssXSymbol sym;
        ASSERT_EQ(CodeRssXBuild(reinterpret_cast<const std::uint8_t*>(d.data()), static_cast<int>(d.size()), false, 0,
                                &sym),
                  0)
            << c.data;
        if (plan.gpStart < 0) {
            EXPECT_EQ(sym.dataBits, c.startBits) << c.data;
        } else {
            EXPECT_GE(sym.dataBits, c.startBits) << c.data;
        }
    }
    // Weight and date: the date field holds YY x 384 + (MM - 1) x 32 + DD.
    const std::string d = "0199501234567894310301234511060101";
    TYcodeRssXSymbol sym;
    ASSERT_EQ(CodeRssXBuild(reinterpret_cast<const std::uint8_t*>(d.data()), 34, false, 0, &sym), 0);
    EXPECT_EQ(sym.bits.Read(1, 7), 56u);
    EXPECT_EQ(sym.bits.Read(48, 20), 312345u);
    EXPECT_EQ(sym.bits.Read(68, 16), 6u * 384 + 1);
    const std::string nodate = "01995012345678943103032768";
    ASSERT_EQ(CodeRssXBuild(reinterpret_cast<const std::uint8_t*>(nodate.data()), 26, false, 0, &sym), 0);
    EXPECT_EQ(sym.bits.Read(68, 16), 38400u);
}

TEST(CodeDatabar, ExpandedEncodationAndCapacity) {
    struct Case {
        const char* data;
        int rows;
        KelErr err;
        int chars;
        int columns;
    };
    const Case cases[] = {
        {"0195012345678903", 0, 0, 6, 6},     // 48 bits: 5 characters raised to 6
        {"10A", 0, 0, 4, 4},                  // 5 + 4 + 5 + ... raised to 36 bits
        {"0195012345678903", 2, 0, 6, 4},
        {"01950123456789031012345678", 2, 0, 8, 4},
        {"01950123456789031012345678901234", 2, 0, 10, 6},  // c = 5 raised to 6
        {"0195012345678903101234567890123456", 2, 0, 12, 6},  // 11 characters: one more
        {"01950123456789031012345678", 3, 0, 8, 4},
        {"0195012345678903^10ABCDEFGHIJKLMNOPQRST^21abcdefghijklmnopqrst", 0, CODE_DAT_SIZE_E, 0, 0},
        {"0195012345678903^10abc~", 0, CODE_DAT_E, 0, 0},
        {"0195012345678904", 0, CODE_CHECK_E, 0, 0},   // a wrong GTIN check digit would be lost
        {"10ABC", -1, CODE_DAT_E, 0, 0},
    };
    for (const Case& c : cases) {
        const std::string d = CodeTestGs1(c.data);
        TYcodeRssXSymbol sym;
        ASSERT_EQ(CodeRssXBuild(reinterpret_cast<const std::uint8_t*>(d.data()), static_cast<int>(d.size()), false,
                                c.rows, &sym),
                  c.err)
            << c.data;
        if (c.err != 0) continue;
        EXPECT_EQ(sym.chars, c.chars) << c.data;
        EXPECT_EQ(sym.columns, c.columns) << c.data;
        EXPECT_EQ(sym.bits.count, 12 * (sym.chars - 1)) << c.data;
        EXPECT_LE(sym.dataBits, sym.bits.count) << c.data;
    }
    // Every length up to the capacity: what fits is built in full, what does
    // not is refused, and the data never exceeds its characters.
    for (int len = 1; len < 60; ++len) {
        std::string d = "10";
        for (int i = 0; i < len; ++i) d += static_cast<char>(i % 3 == 0 ? 'a' + i % 26 : 'A' + i % 26);
        TYcodeRssXSymbol sym;
        const KelErr e = CodeRssXBuild(reinterpret_cast<const std::uint8_t*>(d.data()), static_cast<int>(d.size()),
                                       false, 0, &sym);
        if (e == 0) {
            EXPECT_LE(sym.dataBits, 12 * (sym.chars - 1)) << len;
            EXPECT_LE(sym.chars, 22) << len;
        } else {
            EXPECT_EQ(e, CODE_DAT_SIZE_E) << len;
        }
    }
}

TEST(CodeDatabar, ExpandedGeneralPurposeModes) {
    struct Case {
        const char* data;
        const char* bits;
    };
    // Numeric pairs 11 d1 + d2 + 8; latch 0000 to alphanumeric; letters
    // from 32 in 6 bits; a lower-case letter latches to ISO (00100); a final
    // single digit pairs with FNC1 (value 10).
    const Case cases[] = {
        {"12", "0010101"},
        {"1A", "0000" "00110" "100000"},
        {"1a", "0000" "00110" "00100" "1011010"},
        {"123", "0010101" "0110011"},
    };
    for (const Case& c : cases) {
        const std::string d = CodeTestGs1(c.data);
        TYcodeBits bits;
        int mode = 0;
        ASSERT_EQ(CodeGpEncode(reinterpret_cast<const std::uint8_t*>(d.data()), static_cast<int>(d.size()), 0,
                               CODE_GP_NUMERIC, 1000, &bits, &mode),
                  0)
            << c.data;
        EXPECT_EQ(bits.Text(), c.bits) << c.data;
    }
    // The final digit takes 4 bits when 4 to 6 bits close the region.
    TYcodeBits bits;
    int mode = 0;
    const std::uint8_t one[] = {'7'};
    ASSERT_EQ(CodeGpEncode(one, 1, 0, CODE_GP_NUMERIC, 5, &bits, &mode), 0);
    EXPECT_EQ(bits.Text(), "1000");
    CodeGpPad(&bits, 20, mode);
    EXPECT_EQ(bits.Text(), "1000" "0000" "00100" "00100" "00");
}

TEST(CodeDatabar, ExpandedStackedRowsAndHeights) {
    // Rows of 4 characters (two pairs): a full second row is reversed; a
    // second row of one pair (an odd finder count) is shifted by one module.
    struct Case {
        const char* data;
        bool reversed;
        int shift;
        int modules;   // of row 2
    };
    const Case rows[] = {
        {"01950123456789031012345678", true, 0, 17 * 4 + 15 * 2 + 4},
        {"0195012345678903", false, 1, 17 * 2 + 15 + 4 + 1},
    };
    for (const Case& c : rows) {
        const std::string d = CodeTestGs1(c.data);
        TYcodeRssXSymbol sym;
        ASSERT_EQ(CodeRssXBuild(reinterpret_cast<const std::uint8_t*>(d.data()), static_cast<int>(d.size()), false, 2, &sym), 0);
        ASSERT_EQ(sym.rows, 2) << c.data;
        ASSERT_EQ(sym.columns, 4) << c.data;
        EXPECT_FALSE(sym.lineReversed[0]);
        EXPECT_EQ(sym.lineReversed[1], c.reversed) << c.data;
        EXPECT_EQ(sym.lineShift[1], c.shift) << c.data;
        EXPECT_EQ(sym.lines[0].modules, sym.width);
        EXPECT_EQ(sym.lines[1].modules, c.modules) << c.data;
        // Row 2 starts dark, or light with one module more when shifted.
        EXPECT_EQ(sym.lines[1].Text().substr(0, 3), c.shift ? "001" : "101") << c.data;
        for (int r = 0; r < 2; ++r) {
            const std::string s = sym.seps[r].Text();
            EXPECT_EQ(s.substr(0, 4), "0000");
            EXPECT_EQ(s.substr(s.size() - 4), "0000");
        }
    }
    // A reversed row holds the pair's elements in reverse: its finders read
    // backwards. Row 1 of the one-row symbol's pairs 2 and 3 are row 2 here.
    const std::string d8 = CodeTestGs1("01950123456789031012345678");
    TYcodeRssXSymbol one;
    TYcodeRssXSymbol two;
    ASSERT_EQ(CodeRssXBuild(reinterpret_cast<const std::uint8_t*>(d8.data()), 26, false, 0, &one), 0);
    ASSERT_EQ(CodeRssXBuild(reinterpret_cast<const std::uint8_t*>(d8.data()), 26, false, 2, &two), 0);
    const std::string pairs23 = one.lines[0].Text().substr(2 + 49 * 2, 98);
    std::string back(pairs23.rbegin(), pairs23.rend());
    EXPECT_EQ(two.lines[1].Text().substr(2, 98), back);

    const std::string d = CodeTestGs1("01950123456789031012345678901234");
    char data[64];
    std::strcpy(data, d.c_str());
    struct HeightCase {
        std::uint32_t flags;
        int height;   // modules
        KelErr info;
    };
    const HeightCase cases[] = {
        {0, 108, 0}, {0, 107, CODE_OVF_E}, {CODE_FREEHEIGHT, 12, 0}, {CODE_FREEHEIGHT, 11, CODE_OVF_E},
    };
    for (const HeightCase& c : cases) {
        TYcodeBlk b = Block(CODE_TYPE_RSSX, data, c.flags, 2, 2 * c.height);
        b.codeCols = 3;
        EXPECT_EQ(CodeInfo(&b), c.info) << c.height;
    }
    TYcodeBlk b = Block(CODE_TYPE_RSSX, data, 0, 2, 200);
    b.codeCols = -1;
    EXPECT_EQ(CodeInfo(&b), CODE_DAT_E);
}

// Three rows, module by module: each row holds its pairs as the one-row
// symbol has them (reversed in even rows when a row holds a multiple of 4
// characters), between guards whose colours continue the alternation; each
// separator row is the complement of its data row, light over the finders'
// dark modules and alternating from dark over their light elements (from
// the reading side), with 4 light modules at each end; the painted symbol
// stacks row, complement, alternating middle row, complement, row.
TEST(CodeDatabar, ExpandedStackedThreeRowsModules) {
    struct Case {
        const char* data;
        int chars;
        int columns;
        bool reversed[3];
    };
    const Case cases[] = {
        {"0195012345678903101234567890123456789012", 12, 4, {false, true, false}},
        {"01950123456789031012345678901234", 10, 4, {false, true, false}},   // last row: one pair
        {"01950123456789033103000123^15211231^10ABC123", 16, 6, {false, false, false}},
    };
    for (const Case& c : cases) {
        const std::string d = CodeTestGs1(c.data);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(d.data());
        TYcodeRssXSymbol sym;
        TYcodeRssXSymbol one;
        ASSERT_EQ(CodeRssXBuild(bytes, static_cast<int>(d.size()), false, 3, &sym), 0) << c.data;
        ASSERT_EQ(CodeRssXBuild(bytes, static_cast<int>(d.size()), false, 0, &one), 0) << c.data;
        ASSERT_EQ(sym.rows, 3) << c.data;
        ASSERT_EQ(sym.chars, c.chars) << c.data;
        ASSERT_EQ(one.chars, c.chars) << c.data;
        ASSERT_EQ(sym.columns, c.columns) << c.data;
        const int perRow = c.columns / 2;
        const int pairs = c.chars / 2;
        const std::string line = one.lines[0].Text();
        EXPECT_EQ(sym.width, 2 + 49 * perRow + 2) << c.data;
        for (int r = 0; r < 3; ++r) {
            const std::string what = std::string(c.data) + " row " + std::to_string(r + 1);
            const int p0 = r * perRow;
            const int n = std::min(pairs, p0 + perRow) - p0;
            EXPECT_EQ(sym.lineReversed[r], c.reversed[r]) << what;
            EXPECT_EQ(sym.lineShift[r], 0) << what;
            std::string data = line.substr(static_cast<std::size_t>(2 + 49 * p0), static_cast<std::size_t>(49 * n));
            if (c.reversed[r]) data = std::string(data.rbegin(), data.rend());
            const std::string guardLeft = data.front() == '1' ? "10" : "01";
            const std::string guardRight = data.back() == '1' ? "01" : "10";
            const std::string row = sym.lines[r].Text();
            EXPECT_EQ(row, guardLeft + data + guardRight) << what;
            // The separator row of this data row.
            const std::string sep = sym.seps[r].Text();
            ASSERT_EQ(sep.size(), row.size()) << what;
            std::vector<bool> finder(row.size(), false);
            for (int j = 0; j < n; ++j) {
                const int at = c.reversed[r] ? 2 + 49 * n - (49 * j + 17) - 15 : 2 + 49 * j + 17;
                int run = 0;
                for (int k = 0; k < 15; ++k) {
                    const int i = c.reversed[r] ? at + 14 - k : at + k;
                    finder[static_cast<std::size_t>(i)] = true;
                    run = row[static_cast<std::size_t>(i)] == '1' ? 0 : run + 1;
                    EXPECT_EQ(sep[static_cast<std::size_t>(i)], run % 2 == 1 ? '1' : '0') << what << " module " << i;
                }
            }
            const int m = static_cast<int>(row.size());
            for (int i = 0; i < m; ++i) {
                if (finder[static_cast<std::size_t>(i)]) continue;
                const char want = (i < 4 || i >= m - 4) ? '0' : (row[static_cast<std::size_t>(i)] == '1' ? '0' : '1');
                EXPECT_EQ(sep[static_cast<std::size_t>(i)], want) << what << " module " << i;
            }
        }
        // Painted with X = 2 and 108X: rows of 34X, separator rows of X.
        Canvas cv(400, 300);
        std::vector<char> text(d.begin(), d.end());
        text.push_back(0);
        TYcodeBlk b = Block(CODE_TYPE_RSSX, text.data(), 0, 2, 216);
        b.codeCols = 3;
        b.codeRect = TYgrRect{0, 0, 400, 300};
        b.grafHdl = &cv.port;
        ASSERT_EQ(CodePaint(&b), 0) << c.data;
        const int w = sym.width;
        auto rowAt = [&](int y) {
            std::string s;
            for (int k = 0; k < w; ++k) {
                const int px = 2 * k;
                s += (cv.port.portBits.baseAddr[y * cv.port.portBits.rowBytes + px / 8] & (0x80 >> (px % 8))) ? '1' : '0';
            }
            return s;
        };
        auto padded = [&](const TYcodeRssRow& row) { return row.Text() + std::string(static_cast<std::size_t>(w - row.modules), '0'); };
        std::string middle = "0000";
        for (int i = 4; i < w - 4; ++i) middle += (i & 1) ? '1' : '0';
        middle += "0000";
        const struct {
            int from, to;
            std::string modules;
        } bands[] = {
            {0, 68, padded(sym.lines[0])},    {68, 70, padded(sym.seps[0])},   {70, 72, middle},
            {72, 74, padded(sym.seps[1])},    {74, 142, padded(sym.lines[1])}, {142, 144, padded(sym.seps[1])},
            {144, 146, middle},               {146, 148, padded(sym.seps[2])}, {148, 216, padded(sym.lines[2])},
            {216, 220, std::string(static_cast<std::size_t>(w), '0')},
        };
        for (const auto& band : bands) {
            EXPECT_EQ(rowAt(band.from), band.modules) << c.data << " y " << band.from;
            EXPECT_EQ(rowAt(band.to - 1), band.modules) << c.data << " y " << band.to - 1;
        }
    }
}

TEST(CodeDatabar, ExpandedTextLines) {
    // Patch 8 off: lines by a character count of the symbol's width; 1 and 2
    // measure greedily against the rectangle or the symbol; 3 and 4 break
    // only before "(AI)". The text has 51 characters; with X = 1 the symbol
    // (16 characters) is 396 dots wide: the AI parts of 292, 190, 156 and
    // 167 dots make 3 lines; in 200 dots the greedy cut gives lines of 12,
    // 11, 12, 12 and 3 characters.
    const std::string d = CodeTestGs1("0195012345678903310300012315211231^10LOT4711");
    struct Case {
        int patch;
        int dots;
        int width;   // rectangle width
        int lines;
    };
    const Case cases[] = {
        {0, 2, 1500, 1}, {0, 1, 1500, 2}, {2, 1, 1500, 3}, {4, 1, 1500, 3}, {3, 2, 1500, 1}, {1, 2, 200, 5},
    };
    for (const Case& c : cases) {
        g_CodePatch[8] = c.patch;
        std::vector<char> data(d.begin(), d.end());
        data.push_back(0);
        TYcodeBlk b = Block(CODE_TYPE_RSSX, data.data(), CODE_TEXT, c.dots, 40);
        b.codeRect = TYgrRect{0, 0, static_cast<std::int16_t>(c.width), 900};
        EXPECT_EQ(CodeInfo(&b), 0) << c.patch;
        EXPECT_EQ(b.codeInfo.codeTextLines, c.lines) << "patch " << c.patch << " dots " << c.dots;
        EXPECT_EQ(b.codeInfo.codeHoehe, 40 + c.lines * (c.dots + 24) + 2 * c.dots);
    }
    g_CodePatch[8] = 0;
}

// Measured text (patch 8 on): INFO without a port measures on a device of its
// own. The lines it counts and the height it reports are those PAINT then
// draws: one band of text per line, all within the reported height.
TEST(CodeDatabar, ExpandedMeasuredTextInfoMatchesPaint) {
    const std::string d = CodeTestGs1("0195012345678903310300012315211231^10LOT4711");
    struct Case {
        int patch;
        int dots;
        int width;   // extent of the rectangle along the bars
        int angle;
        int lines;
    };
    const Case cases[] = {
        {1, 1, 420, 0, 2}, {2, 1, 1500, 0, 3}, {3, 1, 420, 0, 3}, {4, 1, 1500, 0, 3},
        {1, 2, 800, 0, 2}, {4, 2, 1500, 0, 2}, {1, 1, 420, 1, 2}, {3, 2, 800, 1, 2},
    };
    constexpr int kHeight = 40;
    for (const Case& c : cases) {
        g_CodePatch[8] = c.patch;
        const std::string what = "patch " + std::to_string(c.patch) + " dots " + std::to_string(c.dots) + " angle " +
                                 std::to_string(c.angle);
        std::vector<char> data(d.begin(), d.end());
        data.push_back(0);
        TYcodeBlk b = Block(CODE_TYPE_RSSX, data.data(), CODE_TEXT, c.dots, kHeight);
        b.codeAngle = static_cast<std::uint16_t>(c.angle);
        b.codeRect = c.angle == 0 ? TYgrRect{0, 0, static_cast<std::int16_t>(c.width), 400}
                                  : TYgrRect{0, 0, 400, static_cast<std::int16_t>(c.width)};
        ASSERT_EQ(b.grafHdl, nullptr);
        ASSERT_EQ(CodeInfo(&b), 0) << what;
        const int lines = b.codeInfo.codeTextLines;
        const int height = b.codeInfo.codeHoehe;
        EXPECT_EQ(lines, c.lines) << what;
        EXPECT_EQ(b.codeInfo.codeTextHeight, lines * (c.dots + 24)) << what;
        EXPECT_EQ(height, kHeight + lines * (c.dots + 24) + 2 * c.dots) << what;

        Canvas cv(c.angle == 0 ? c.width : 400, c.angle == 0 ? 400 : c.width);
        TYcodeBlk p = Block(CODE_TYPE_RSSX, data.data(), CODE_TEXT, c.dots, kHeight);
        p.codeAngle = b.codeAngle;
        p.codeRect = b.codeRect;
        p.grafHdl = &cv.port;
        ASSERT_EQ(CodePaint(&p), 0) << what;
        EXPECT_EQ(p.codeInfo.codeTextLines, lines) << what;
        // Dark pixels per distance from the top edge of the symbol (for angle
        // 1 the top edge is the rectangle's right side).
        const TYgrBitMap& bm = cv.port.portBits;
        auto dark = [&](int px, int py) { return ((bm.baseAddr[py * bm.rowBytes + px / 8] >> (7 - px % 8)) & 1) != 0; };
        std::vector<int> across(400, 0);
        for (int down = 0; down < 400; ++down) {
            for (int along = 0; along < c.width; ++along) {
                const bool on = c.angle == 0 ? dark(along, down) : dark(399 - down, along);
                across[static_cast<std::size_t>(down)] += on ? 1 : 0;
            }
        }
        int bands = 0;
        int deepest = -1;
        for (int down = kHeight; down < 400; ++down) {
            if (across[static_cast<std::size_t>(down)] == 0) continue;
            if (across[static_cast<std::size_t>(down - 1)] == 0 || down == kHeight) ++bands;
            deepest = down;
        }
        EXPECT_EQ(bands, lines) << what;
        EXPECT_LT(deepest, height) << what;
        EXPECT_GE(deepest, height - 2 * c.dots - (c.dots + 24)) << what;
    }
    g_CodePatch[8] = 0;
}

// ---------------------------------------------------------------------------
// The faults found in the described behaviour, as they are decided.
// ---------------------------------------------------------------------------
TEST(CodeDatabar, DecidedFaults) {
    struct Case {
        const char* what;
        std::function<KelErr()> run;
        KelErr expect;
    };
    auto rss14 = [](const char* text, std::uint32_t flags, TYcodeMsg msg) {
        return [=]() -> KelErr {
            std::string data = text;
            Canvas cv(400, 300);
            TYcodeBlk b = Block(CODE_TYPE_RSS14, data.data(), flags, 2, 66);
            b.grafHdl = &cv.port;
            const KelErr e = CodeDef(&b, msg);
            // No message ever changes a data digit.
            if (data != text) return CODE_ERR;
            return e;
        };
    };
    auto rssx = [](const char* text, TYcodeMsg msg) {
        return [=]() -> KelErr {
            std::string data = CodeTestGs1(text);
            Canvas cv(1600, 400);
            TYcodeBlk b = Block(CODE_TYPE_RSSX, data.data(), 0, 2, 68);
            b.grafHdl = &cv.port;
            return CodeDef(&b, msg);
        };
    };
    std::string tooLong = "0195012345678903^10ABCDEFGHIJKLMNOPQRST^21abcdefghijklmnopqrst";
    const Case cases[] = {
        {"CHECK with CHKDIGIT keeps the 13 data digits", rss14("0123456789012", CODE_CHKDIGIT, TYcodeMsg::Check), 0},
        {"CHECK compares a 14th character", rss14("01234567890127", CODE_CHKDIGIT, TYcodeMsg::Check), CODE_CHECK_E},
        {"CHECK accepts the right 14th character", rss14("01234567890128", 0, TYcodeMsg::Check), 0},
        {"INFO verifies a given check digit", rss14("0101234567890129", 0, TYcodeMsg::Info), CODE_CHECK_E},
        {"PAINT verifies a given check digit", rss14("01234567890127", 0, TYcodeMsg::Paint), CODE_CHECK_E},
        {"INFO reserves the top bar PAINT draws",
         [] {
             char data[] = "0123456789012";
             TYcodeBlk b = Block(CODE_TYPE_RSS14, data, 0, 2, 66);
             const KelErr e = CodeInfo(&b);
             return e != 0 ? e : (b.codeInfo.codeHoehe == 66 + 4 ? KelErr{0} : KelErr{CODE_ERR});
         },
         0},
        {"weight and date with data after the date: method 1, nothing dropped",
         [] {
             const std::string d = CodeTestGs1("0199501234567894310301234511060101^10AB");
             TYcodeRssXSymbol sym;
             const KelErr e = CodeRssXBuild(reinterpret_cast<const std::uint8_t*>(d.data()), static_cast<int>(d.size()),
                                            false, 0, &sym);
             // Method 1 carries the 14 digits after the GTIN in the general part.
             return e != 0 ? e : (sym.plan.method == 1 && sym.dataBits > 48 + 7 * 9 ? KelErr{0} : KelErr{CODE_ERR});
         },
         0},
        {"data beyond the capacity is refused by INFO", rssx(tooLong.c_str(), TYcodeMsg::Info), CODE_DAT_SIZE_E},
        {"data beyond the capacity is refused by PAINT", rssx(tooLong.c_str(), TYcodeMsg::Paint), CODE_DAT_SIZE_E},
        {"CC-C starts with 920 and byte compaction",
         [] {
             std::string d = "21";
             for (int i = 0; i < 200; ++i) d += static_cast<char>('a' + i % 26);
             TYcodeCcSymbol sym;
             const KelErr e = CodeCcEncode(reinterpret_cast<const std::uint8_t*>(d.data()), static_cast<int>(d.size()), 4,
                                           true, &sym);
             if (e != 0) return e;
             return sym.kind == CODE_CC_C && sym.codewords[0] == 920 && (sym.codewords[1] == 901 || sym.codewords[1] == 924)
                        ? KelErr{0}
                        : KelErr{CODE_ERR};
         },
         0},
    };
    for (const Case& c : cases) { EXPECT_EQ(c.run(), c.expect) << c.what; }
}

// ---------------------------------------------------------------------------
// Decoding.
// ---------------------------------------------------------------------------
namespace {

struct DecodeCase {
    TYcodeType type;
    std::string data;      // "^" = FNC1
    std::uint32_t flags;
    int rows;              // codeCols
    int height;            // bar height in modules
    std::string expect;    // zbarimg's text, GS separator as "\x1d"
    const char* zxing;     // ZXingReader's text; nullptr: zbarimg only
};

void DecodeAll(const std::vector<DecodeCase>& cases, const char* name) {
    int k = 0;
    for (const DecodeCase& c : cases) {
        for (int angle = 0; angle < 4; ++angle) {
            Canvas cv(1400, 1400);
            std::string data = CodeTestGs1(c.data);
            std::vector<char> buf(data.begin(), data.end());
            buf.push_back(0);
            TYcodeBlk b = Block(c.type, buf.data(), c.flags | CODE_TEXT, 3, 3 * c.height);
            b.codeCols = static_cast<std::int16_t>(c.rows);
            b.codeRect = TYgrRect{60, 60, 1340, 1340};
            b.codeAngle = static_cast<std::uint16_t>(angle);
            b.grafHdl = &cv.port;
            ASSERT_EQ(CodePaint(&b), 0) << c.data;
            const std::string file = g_dir + "/" + name + std::to_string(k++) + ".bmp";
            CodeTestBmpWrite(file, cv.port.portBits);
            EXPECT_EQ(CodeTestCommandLine("zbarimg -q --raw " + file + " 2>/dev/null"), c.expect) << "zbarimg " << file << " angle " << angle;
            if (c.zxing != nullptr) {
                const std::string zx = CodeTestCommandLine(std::string("ZXingReader -1 -noscale ") + file + " 2>&1");
                EXPECT_NE(zx.find(std::string("\"") + c.zxing + "\""), std::string::npos)
                    << "ZXingReader " << zx << " angle " << angle;
            }
        }
    }
}

}  // namespace

TEST(CodeDatabarDecode, Rss14AllForms) {
    DecodeAll({{CODE_TYPE_RSS14, "0123456789012", 0, 0, 33, "0101234567890128", "01234567890128"},
               {CODE_TYPE_RSS14, "0100614141999996", CODE_STACKED, 0, 13, "0100614141999996", "00614141999996"},
               {CODE_TYPE_RSS14, "2001234567890", CODE_STACKED | CODE_OMNI, 0, 69, "0120012345678909", "20012345678909"},
               // Row 2 with finder value 3: the moved separator module.
               {CODE_TYPE_RSS14, "0000055433123", CODE_STACKED | CODE_OMNI, 0, 69, "0100000554331230", "00000554331230"}},
              "rss14_");
}

TEST(CodeDatabarDecode, ExpandedOneRow) {
    // Weight, price and dates; data after a date; an ISO/IEC 646 run.
    DecodeAll({{CODE_TYPE_RSSX, "01950123456789033103000123", 0, 0, 34, "01950123456789033103000123",
                "(01)95012345678903(3103)000123"},
               {CODE_TYPE_RSSX, "0195012345678903^3922795^15991231", 0, 0, 34, "0195012345678903\x1d" "3922795\x1d" "15991231",
                "(01)95012345678903(3922)795(15)991231"},
               {CODE_TYPE_RSSX, "0199501234567894310301234511060101", 0, 0, 34, "0199501234567894310301234511060101",
                "(01)99501234567894(3103)012345(11)060101"},
               {CODE_TYPE_RSSX, "0199501234567894310301234517060101^10LOT42ab", 0, 0, 34,
                "0199501234567894310301234517060101\x1d" "10LOT42ab", "(01)99501234567894(3103)012345(17)060101(10)LOT42ab"}},
              "rssx_");
}

TEST(CodeDatabarDecode, ExpandedStacked) {
    // zbarimg reads two rows: rows of 5 and 3 pairs, a reversed second row
    // and a shifted one. (It reads no symbol of three rows or more, whoever
    // printed it; their rows are checked in ExpandedStackedThreeRowsModules.)
    DecodeAll({{CODE_TYPE_RSSX, "01950123456789033103000123^15211231^10ABC123^21xyz", 0, 2, 71,
                "01950123456789033103000123\x1d" "15211231\x1d" "10ABC123\x1d" "21xyz", nullptr},
               {CODE_TYPE_RSSX, "0195012345678903101234567890123456789012", 0, 2, 71,
                "0195012345678903101234567890123456789012", nullptr},
               {CODE_TYPE_RSSX, "01950123456789031012345678", 0, 2, 71, "01950123456789031012345678", nullptr},
               {CODE_TYPE_RSSX, "0195012345678903", 0, 2, 71, "0195012345678903", nullptr}},
              "rssxs_");
}
