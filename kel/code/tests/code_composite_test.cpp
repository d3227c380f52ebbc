// GS1 composite symbols: the 2D component's bit strings, codewords, sizes,
// rows and check codewords against lists worked out from the encodation
// rules; the composite's errors; and composites painted to BMP files whose
// linear component zbarimg and ZXingReader read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kel/code/code.h"
#include "kel/code/code_composite.h"
#include "kel/code/tests/code_test_image.h"
#include "kel/font/font.h"
#include "kel/gr/gr.h"

namespace {

std::string g_dir;
const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new CodeTestEnv("kov_code_composite_", &g_dir));

KelErr Encode(const std::string& data, int columns, bool allowC, TYcodeCcSymbol* sym) {
    const std::string d = CodeTestGs1(data);
    return CodeCcEncode(reinterpret_cast<const std::uint8_t*>(d.data()), static_cast<int>(d.size()), columns, allowC, sym);
}

std::string Bits(std::uint32_t v, int width) {
    std::string s;
    for (int b = width - 1; b >= 0; --b) s += ((v >> b) & 1u) ? '1' : '0';
    return s;
}

// Padding of the 2D component: 00100 repeated, cut at the capacity.
std::string Padded(std::string bits, int capacity) {
    for (int i = 0; static_cast<int>(bits.size()) < capacity; ++i) bits += "00100"[i % 5];
    return bits;
}

// "21" then lower-case letters: method 0, the pair 21, latches to
// alphanumeric and ISO/IEC 646, 7 bits per letter.
std::string LettersBits(const std::string& letters) {
    std::string s = "0" + Bits(11 * 2 + 1 + 8, 7) + "0000" + "00100";
    for (char c : letters) s += Bits(static_cast<std::uint32_t>(90 + (c - 'a')), 7);
    return s;
}

// Byte compaction: 920, the latch, 6 bytes into 5 base-900 codewords.
std::vector<int> ByteCodewords(const std::string& bits) {
    std::vector<int> bytes;
    for (std::size_t i = 0; i + 8 <= bits.size(); i += 8) bytes.push_back(std::stoi(bits.substr(i, 8), nullptr, 2));
    std::vector<int> out = {920, bytes.size() % 6 == 0 ? 924 : 901};
    std::size_t i = 0;
    for (; i + 6 <= bytes.size(); i += 6) {
        unsigned long long v = 0;
        for (int j = 0; j < 6; ++j) v = v * 256 + static_cast<unsigned>(bytes[i + static_cast<std::size_t>(j)]);
        int group[5];
        for (int j = 4; j >= 0; --j) {
            group[j] = static_cast<int>(v % 900);
            v /= 900;
        }
        out.insert(out.end(), group, group + 5);
    }
    for (; i < bytes.size(); ++i) out.push_back(bytes[i]);
    return out;
}

// The check codewords make the codeword polynomial vanish at 3^1 .. 3^k.
void ExpectCheckCodewords(const TYcodeCcSymbol& sym) {
    const int n = sym.dataCount + sym.ecCount;
    for (int j = 1; j <= sym.ecCount; ++j) {
        long long root = 1;
        for (int i = 0; i < j; ++i) root = root * 3 % 929;
        long long v = 0;
        for (int i = 0; i < n; ++i) v = (v * root + sym.codewords[i]) % 929;
        // The code stores the negated remainder: c(x) = d(x) x^k + r(x) with -r.
        EXPECT_EQ(v, 0) << "root 3^" << j;
    }
}

struct Canvas {
    std::uint16_t id = 0;
    TYgrPort port{};
    Canvas() {
        EXPECT_EQ(GrDevCreateSimple(1400, 1400, GR_COLOR_MONO, 0, "composite", &id), 0);
        TYgrDevBlk* dev = GrDevGet(id);
        EXPECT_NE(dev, nullptr);
        GrPortInit(dev, &port);
    }
    ~Canvas() { GrDevDispose(id); }
};

// A composite of linear data `lin` and 2D data `cc` (both kept alive by the
// caller) painted into `port`.
TYcodeBlk CompositeBlock(TYcodeType linear, std::string* lin, std::string* cc, std::uint32_t flags, int dots,
                         int height, const TYgrRect& rect, TYgrPort* port) {
    TYcodeBlk b{};
    b.codeID = CODE_TYPE_COMPOSITE;
    b.codeStr = lin->data();
    b.codeStrComposite = cc->data();
    b.codeIdLinear = linear;
    b.codeFlags = flags;
    b.codeDots = static_cast<std::uint16_t>(dots);
    b.codeHeight = static_cast<std::uint16_t>(height);
    b.codeRect = rect;
    b.grafHdl = port;
    return b;
}

// The kind of 2D component (CC-A, CC-B or CC-C) the block's 2D data take.
void ExpectCcKind(const TYcodeBlk& b, int expect, const std::string& what) {
    TYcodeBlk probe = b;
    probe.codeID = CODE_TYPE_PDFCC;
    probe.codeStr = b.codeStrComposite;
    int kind = 0;
    ASSERT_EQ(CodeCcKindGet(&probe, &kind), 0) << what;
    EXPECT_EQ(kind, expect) << what;
}

}  // namespace

// ---------------------------------------------------------------------------
// CC-A: base-928 compaction, sizes, rows.
// ---------------------------------------------------------------------------
TEST(CodeComposite, CcAWorkedExample) {
    // AI 10 with lot ABC: method 10, no date (11), the lot from numeric mode:
    // latch 0000, A B C as 32 33 34 in 6 bits; 26 bits need 3 codewords, the
    // smallest 4-column CC-A holds 8 (78 bits): padded, then 69 bits into 7
    // base-928 codewords and the last 9 bits into one.
    TYcodeCcSymbol sym;
    ASSERT_EQ(Encode("10ABC", 4, false, &sym), 0);
    EXPECT_EQ(sym.kind, CODE_CC_A);
    EXPECT_EQ(sym.method, 2);
    EXPECT_EQ(sym.dataBits, 26);
    const std::string bits = Padded("10" "11" "0000" "100000" "100001" "100010", 78);
    EXPECT_EQ(sym.bits.Text(), bits);
    EXPECT_EQ(sym.rows, 3);
    EXPECT_EQ(sym.dataCount, 8);
    EXPECT_EQ(sym.ecCount, 4);
    const int expect[8] = {637, 227, 707, 259, 301, 401, 641, 16};
    for (int i = 0; i < 8; ++i) { EXPECT_EQ(sym.codewords[i], expect[i]) << i; }
    ExpectCheckCodewords(sym);
    // Rows: L, cw, cw, C, cw, cw, R and a stop module; RAPs 40, 20, 52 in
    // the first row, each one further per row, clusters 0, 3, 6.
    const char* kSide40 = "1101101110";    // left/right RAP 40 (widths 212131)
    const char* kCentre21 = "1001100100";  // centre RAP 21 (widths 122212)
    TYcodeRssRow row;
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(CodeCcRowGet(sym, r, &row), 99);
        EXPECT_EQ(row.Text().back(), '1');
    }
    CodeCcRowGet(sym, 0, &row);
    EXPECT_EQ(row.Text().substr(0, 10), kSide40);
    CodeCcRowGet(sym, 1, &row);
    EXPECT_EQ(row.Text().substr(44, 10), kCentre21);
}

TEST(CodeComposite, ComponentChoiceAndMethods) {
    struct Case {
        const char* data;
        int columns;
        bool allowC;
        KelErr err;
        int kind;
        int rows;
        int method;
    };
    const Case cases[] = {
        {"11100101" "10XYZ", 4, false, 0, CODE_CC_A, 3, 2},       // date 1 January 2010 and lot
        {"17100131" "10XYZ", 4, false, 0, CODE_CC_A, 3, 2},       // day 31 accepted
        {"17101331" "10XYZ", 4, false, 0, CODE_CC_A, 3, 0},       // month 13: no compressed date
        {"21ABCDEFGHIJKLMNO", 4, false, 0, CODE_CC_A, 4, 0},
        {"21abcdefghijklmnopqrstuvwxyzab", 3, false, 0, CODE_CC_B, 20, 0},  // over 17 codewords (EAN-8)
        {"21abcd", 2, false, 0, CODE_CC_A, 5, 0},                  // DataBar-14 Stacked: 2 columns
        {"21abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz"
         "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz",
         4, false, CODE_DAT_SIZE_E, 0, 0, 0},                      // too long over EAN-13
        {"21abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz"
         "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz",
         4, true, 0, CODE_CC_C, 0, 0},                             // the same over GS1-128
        {"21ab~", 4, false, CODE_DAT_E, 0, 0, 0},
        {"", 4, false, CODE_DAT_E, 0, 0, 0},
    };
    for (const Case& c : cases) {
        TYcodeCcSymbol sym;
        ASSERT_EQ(Encode(c.data, c.columns, c.allowC, &sym), c.err) << c.data;
        if (c.err != 0) continue;
        EXPECT_EQ(sym.kind, c.kind) << c.data;
        if (c.kind != CODE_CC_C) {
            EXPECT_EQ(sym.rows, c.rows) << c.data;
            ExpectCheckCodewords(sym);
            // Row layouts: a 3-column CC-A has no left pattern, MicroPDF417
            // rows of 3 columns a centre one after the first codeword.
            const int modules = c.kind == CODE_CC_A ? (c.columns == 2 ? 55 : c.columns == 3 ? 72 : 99)
                                                    : (c.columns == 2 ? 55 : c.columns == 3 ? 82 : 99);
            TYcodeRssRow row;
            for (int r = 0; r < sym.rows; ++r) { EXPECT_EQ(CodeCcRowGet(sym, r, &row), modules) << c.data << " row " << r; }
        }
        EXPECT_EQ(sym.method, c.method) << c.data;
    }
    // Date and lot: method 10, (YY x 12 + MM - 1) x 32 + DD in 16 bits, 0
    // for AI 11, then the lot.
    TYcodeCcSymbol sym;
    ASSERT_EQ(Encode("11100101" "10XYZ", 4, false, &sym), 0);
    EXPECT_EQ(sym.bits.Text().substr(0, 19), "10" + Bits((10 * 12 + 0) * 32 + 1, 16) + "0");
    // A date without lot marks the empty lot: a digit next pairs with FNC1.
    ASSERT_EQ(Encode("17100101" "21XY", 4, false, &sym), 0);
    EXPECT_EQ(sym.bits.Text().substr(0, 26), "10" + Bits(3841, 16) + "1" + Bits(11 * 10 + 2 + 8, 7));
    ASSERT_EQ(Encode("17100101" "^91XY", 4, false, &sym), 0);
    // AI 90: method 11, the mode of the rest of the AI 90 data (10 numeric,
    // 11 letters), what follows (0 nothing, 10 AI 21), then the number and
    // letter: 12B short (5-bit number, 4-bit index of B in
    // BDHIJKLNPQRSTVWZ), 12A long (11111, 10-bit number, 5-bit letter).
    struct Ai90Case {
        const char* data;
        std::string bits;
    };
    const Ai90Case ai90[] = {
        {"9012A", "11" "10" "0" "11111" + Bits(12, 10) + "00000"},
        {"9012B", "11" "10" "0" "01100" "0000"},
        {"9012BXYZ^21ABC", "11" "11" "10" "01100" "0000" + Bits(23, 5) + Bits(24, 5) + Bits(25, 5) + "11111" + "0000" +
                                Bits(32, 6) + Bits(33, 6) + Bits(34, 6)},
        {"90012B", "0" + Bits(11 * 9 + 0 + 8, 7) + Bits(11 * 0 + 1 + 8, 7)},  // a leading zero: method 0
    };
    for (const Ai90Case& c : ai90) {
        ASSERT_EQ(Encode(c.data, 4, false, &sym), 0) << c.data;
        EXPECT_EQ(sym.bits.Text().substr(0, c.bits.size()), c.bits) << c.data;
    }
    EXPECT_EQ(sym.method, 0);
    ASSERT_EQ(Encode("9012B", 4, false, &sym), 0);
    EXPECT_EQ(sym.method, 3);
    // Column counts by linear type.
    EXPECT_EQ(CodeCcColumns(CODE_TYPE_EAN13, 0), 4);
    EXPECT_EQ(CodeCcColumns(CODE_TYPE_EAN8, 0), 3);
    EXPECT_EQ(CodeCcColumns(CODE_TYPE_RSS14, CODE_STACKED), 2);
    EXPECT_EQ(CodeCcColumns(CODE_TYPE_RSS14, 0), 4);
    EXPECT_EQ(CodeCcColumns(CODE_TYPE_CODE128, 0), -1);
}

TEST(CodeComposite, CcBAndCcCByteCompaction) {
    // CC-B: 227 bits, 29 bytes, 25 codewords: the 4-column size of 28 (12
    // rows) holds 33 bytes; 920, 901 and the bytes.
    const std::string letters = "abcdefghijklmnopqrstuvwxyzabcd";
    TYcodeCcSymbol sym;
    ASSERT_EQ(Encode("21" + letters, 4, false, &sym), 0);
    ASSERT_EQ(sym.kind, CODE_CC_B);
    EXPECT_EQ(sym.rows, 12);
    EXPECT_EQ(sym.dataBits, 227);
    const std::string bits = Padded(LettersBits(letters), 33 * 8);
    EXPECT_EQ(sym.bits.Text(), bits);
    const std::vector<int> cb = ByteCodewords(bits);
    ASSERT_EQ(sym.dataCount, static_cast<int>(cb.size()));
    EXPECT_EQ(sym.dataCount, 30);
    for (int i = 0; i < sym.dataCount; ++i) { EXPECT_EQ(sym.codewords[i], cb[static_cast<std::size_t>(i)]) << i; }
    EXPECT_EQ(sym.ecCount, 18);
    ExpectCheckCodewords(sym);
    // CC-C (over GS1-128): 920, the latch and the byte-compacted bit string,
    // not a text compaction of the raw data.
    std::string many;
    for (int i = 0; i < 200; ++i) many += static_cast<char>('a' + i % 26);
    ASSERT_EQ(Encode("21" + many, 4, true, &sym), 0);
    ASSERT_EQ(sym.kind, CODE_CC_C);
    const std::string bitsC = Padded(LettersBits(many), 8 * ((static_cast<int>(LettersBits(many).size()) + 7) / 8));
    const std::vector<int> cc = ByteCodewords(bitsC);
    ASSERT_EQ(sym.dataCount, static_cast<int>(cc.size()));
    for (int i = 0; i < sym.dataCount; ++i) { EXPECT_EQ(sym.codewords[i], cc[static_cast<std::size_t>(i)]) << i; }
}

TEST(CodeComposite, HandlerErrors) {
    char linear[] = "5901234123457";
    char cc[] = "10ABC";
    struct Case {
        TYcodeType linearType;
        int height;
        KelErr err;
    };
    const Case cases[] = {
        {CODE_TYPE_CODE128, 0, CODE_DAT_E},   // not a GS1 linear type
        {CODE_TYPE_EAN13, 10, CODE_DAT_E},    // a height below the 2D component
        {CODE_TYPE_EAN13, 0, 0},
        {CODE_TYPE_EAN13, 100, 0},
    };
    for (const Case& c : cases) {
        TYcodeBlk b{};
        b.codeID = CODE_TYPE_COMPOSITE;
        b.codeStr = linear;
        b.codeStrComposite = cc;
        b.codeIdLinear = c.linearType;
        b.codeDots = 2;
        b.codeHeight = static_cast<std::uint16_t>(c.height);
        b.codeRect = TYgrRect{0, 0, 400, 300};
        EXPECT_EQ(CodeInfo(&b), c.err) << c.linearType << " " << c.height;
    }
    // A symbol that does not fit its rectangle.
    TYcodeBlk b{};
    b.codeID = CODE_TYPE_COMPOSITE;
    b.codeStr = linear;
    b.codeStrComposite = cc;
    b.codeIdLinear = CODE_TYPE_EAN13;
    b.codeDots = 2;
    b.codeHeight = 100;
    b.codeRect = TYgrRect{0, 0, 150, 300};
    EXPECT_EQ(CodeInfo(&b), CODE_OVF_E);
}

// ---------------------------------------------------------------------------
// EAN/UPC composites: the 2D component's stop bar ends 2 modules right of
// the linear component's last bar, whatever the quiet zones; the separator
// marks stand at the guards' outer bars and one module beyond them.
// ---------------------------------------------------------------------------
TEST(CodeComposite, AlignmentOverEanUpc) {
    std::string ccB = "21abcdefghijklmnopqrstuvwxyzabcd";
    struct Case {
        const char* what;
        TYcodeType linear;
        const char* data;
        const char* cc;
        std::uint32_t flags;
        int kind;
        int modules;    // of the linear bars
        int dark2d;     // dark modules of a 2D row, left RAP (or first codeword) to the stop bar
    };
    const Case cases[] = {
        {"EAN-13 + CC-A", CODE_TYPE_EAN13, "5901234123457", "10ABC", 0, CODE_CC_A, 95, 99},
        {"EAN-13 + CC-B", CODE_TYPE_EAN13, "5901234123457", ccB.c_str(), 0, CODE_CC_B, 95, 99},
        {"UPC-A + CC-A", CODE_TYPE_EAN13, "0036000291452", "10ABC", CODE_UPCA, CODE_CC_A, 95, 99},
        {"EAN-8 + CC-A", CODE_TYPE_EAN8, "55123457", "10ABC", 0, CODE_CC_A, 67, 72},
        {"EAN-8 + CC-B", CODE_TYPE_EAN8, "55123457", "21abcdefghijklmnopqrstuvwxyzab", 0, CODE_CC_B, 67, 82},
    };
    constexpr int X = 2;
    constexpr int kLeft = 40;
    for (const Case& c : cases) {
        for (std::uint32_t quiet : {0u, CODE_RUHEL, CODE_RUHER, CODE_RUHEL | CODE_RUHER}) {
            const std::string what = std::string(c.what) + " quiet " + std::to_string(quiet);
            Canvas cv;
            std::string lin = c.data;
            std::string cc = CodeTestGs1(c.cc);
            TYcodeBlk b = CompositeBlock(c.linear, &lin, &cc, c.flags | quiet, X, 200,
                                         TYgrRect{kLeft, 20, 700, 400}, &cv.port);
            ASSERT_NO_FATAL_FAILURE(ExpectCcKind(b, c.kind, what));
            ASSERT_EQ(CodeInfo(&b), 0) << what;
            const int width = b.codeInfo.codeBreite;
            ASSERT_EQ(CodePaint(&b), 0) << what;
            // Per pixel row: dark count, first and last dark column.
            struct Row {
                int count = 0, first = -1, last = -1;
            };
            const TYgrBitMap& bm = cv.port.portBits;
            std::vector<Row> rows;
            for (int y = 0; y < 420; ++y) {
                Row r;
                for (int px = 0; px < 720; ++px) {
                    if ((bm.baseAddr[y * bm.rowBytes + px / 8] >> (7 - px % 8)) & 1) {
                        if (r.count++ == 0) r.first = px;
                        r.last = px;
                    }
                }
                rows.push_back(r);
            }
            int top = 0;
            while (top < 420 && rows[top].count == 0) ++top;
            int bottom = 419;
            while (bottom > 0 && rows[bottom].count == 0) --bottom;
            ASSERT_LT(top, bottom) << what;
            // The separator band: six module rows holding only the two marks.
            int sep = top;
            while (sep < bottom && rows[sep].count != 2 * X) ++sep;
            ASSERT_LT(sep + 6 * X, bottom) << what;
            const Row& cc2d = rows[top];
            const Row& bars = rows[bottom];
            EXPECT_EQ(bars.last - bars.first + 1, c.modules * X) << what;
            EXPECT_EQ(cc2d.last - cc2d.first + 1, c.dark2d * X) << what;
            EXPECT_EQ(cc2d.last, bars.last + 2 * X) << what;
            for (int m = 0; m < 6; ++m) {
                const Row& r = rows[sep + m * X];
                EXPECT_EQ(r.count, 2 * X) << what << " separator row " << m;
                const int out = (m == 2 || m == 3) ? X : 0;
                EXPECT_EQ(r.first, bars.first - out) << what << " separator row " << m;
                EXPECT_EQ(r.last, bars.last + out) << what << " separator row " << m;
            }
            EXPECT_EQ(rows[sep + 6 * X].count, bars.count) << what;   // the bars begin below the band
            // Quiet zones: 11 (EAN-13) or 7 (EAN-8) modules left, 7 right; the
            // 2D component keeps one light module at each side.
            const int quietLeft = (quiet & CODE_RUHEL) ? (c.linear == CODE_TYPE_EAN13 ? 11 : 7) * X : 0;
            const int quietRight = (quiet & CODE_RUHER) ? 7 * X : 0;
            EXPECT_EQ(std::min(cc2d.first - X, bars.first - quietLeft), kLeft) << what;
            EXPECT_EQ(kLeft + width - 1, std::max(cc2d.last + X, bars.last + quietRight)) << what;
        }
    }
}

// ---------------------------------------------------------------------------
// Turned symbols: angle 1, 2 and 3 are the picture of angle 0 turned by a
// quarter, a half and three quarters (clockwise), pixel for pixel.
// ---------------------------------------------------------------------------
TEST(CodeComposite, AnglesTurnThePicture) {
    struct Case {
        TYcodeType type;
        TYcodeType linear;
        const char* data;
        const char* cc;
        std::uint32_t flags;
        int cols;
    };
    std::string many = "21";
    for (int i = 0; i < 200; ++i) many += static_cast<char>('a' + i % 26);
    const Case cases[] = {
        {CODE_TYPE_COMPOSITE, CODE_TYPE_EAN13, "5901234123457", "10ABC", 0, 0},
        {CODE_TYPE_COMPOSITE, CODE_TYPE_EAN128, "0195012345678903^10ABC123", many.c_str(), 0, 0},
        {CODE_TYPE_COMPOSITE, CODE_TYPE_RSS14, "0123456789012", "21abcdefghijklmnopqrstuvwxyzabcd", CODE_STACKED, 0},
        {CODE_TYPE_RSSX, 0, "0195012345678903101234567890123456789012", nullptr, 0, 3},
    };
    constexpr int kSize = 1400;
    auto picture = [&](const Case& c, int angle) {
        Canvas cv;
        std::string lin = CodeTestGs1(c.data);
        std::string cc = c.cc != nullptr ? CodeTestGs1(c.cc) : std::string();
        TYcodeBlk b{};
        b.codeID = c.type;
        b.codeStr = lin.data();
        b.codeStrComposite = cc.data();
        b.codeIdLinear = c.linear;
        b.codeFlags = c.flags;
        b.codeCols = static_cast<std::int16_t>(c.cols);
        b.codeDots = 2;
        b.codeHeight = 240;
        b.codeRect = TYgrRect{60, 60, kSize - 60, kSize - 60};
        b.codeAngle = static_cast<std::uint16_t>(angle);
        b.grafHdl = &cv.port;
        EXPECT_EQ(CodePaint(&b), 0) << c.data << " angle " << angle;
        std::vector<std::uint8_t> px(static_cast<std::size_t>(kSize * kSize));
        const TYgrBitMap& bm = cv.port.portBits;
        for (int y = 0; y < kSize; ++y) {
            for (int x = 0; x < kSize; ++x) {
                px[static_cast<std::size_t>(y * kSize + x)] = (bm.baseAddr[y * bm.rowBytes + x / 8] >> (7 - x % 8)) & 1;
            }
        }
        return px;
    };
    for (const Case& c : cases) {
        const auto p0 = picture(c, 0);
        int dark = 0;
        for (std::uint8_t v : p0) dark += v;
        EXPECT_GT(dark, 1000) << c.data;
        for (int angle = 1; angle < 4; ++angle) {
            const auto pa = picture(c, angle);
            int wrong = 0;
            for (int r = 0; r < kSize; ++r) {
                for (int col = 0; col < kSize; ++col) {
                    int r0 = r;
                    int c0 = col;
                    if (angle == 1) {
                        r0 = kSize - 1 - col;
                        c0 = r;
                    } else if (angle == 2) {
                        r0 = kSize - 1 - r;
                        c0 = kSize - 1 - col;
                    } else {
                        r0 = col;
                        c0 = kSize - 1 - r;
                    }
                    wrong += pa[static_cast<std::size_t>(r * kSize + col)] != p0[static_cast<std::size_t>(r0 * kSize + c0)];
                }
            }
            EXPECT_EQ(wrong, 0) << c.data << " angle " << angle;
        }
    }
}

// ---------------------------------------------------------------------------
// Decoding: the linear component reads back, the 2D component above it.
// ---------------------------------------------------------------------------
TEST(CodeCompositeDecode, LinearComponentsRead) {
    std::string many;
    for (int i = 0; i < 200; ++i) many += static_cast<char>('a' + i % 26);
    struct Case {
        TYcodeType linear;
        const char* data;
        std::string cc;
        std::uint32_t flags;
        int expectKind;
        const char* zbar;
        const char* zxing;
    };
    const Case cases[] = {
        {CODE_TYPE_EAN13, "5901234123457", "10ABC", 0, CODE_CC_A, "5901234123457", "5901234123457"},
        {CODE_TYPE_EAN8, "55123457", "21abcdefghijklmnopqrstuvwxyzab", CODE_RUHEL | CODE_RUHER, CODE_CC_B, "55123457",
         "55123457"},
        {CODE_TYPE_EAN128, "0195012345678903^10ABC123", "10ABC", CODE_RUHEL, CODE_CC_A, "0195012345678903" "10ABC123",
         "0195012345678903" "10ABC123"},
        {CODE_TYPE_EAN128, "0195012345678903^10ABC123", "21" + many, 0, CODE_CC_C, "0195012345678903" "10ABC123",
         "0195012345678903" "10ABC123"},
        // ZXingReader knows no linkage flag: it shows the value with 10^13 added.
        {CODE_TYPE_RSS14, "0123456789012", "21abcdefghijklmnopqrstuvwxyzabcd", 0, CODE_CC_B, "0101234567890128",
         "101234567890127"},
        {CODE_TYPE_RSS14, "0123456789012", "10ABC", CODE_STACKED, CODE_CC_A, "0101234567890128", nullptr},
        {CODE_TYPE_RSSX, "0195012345678903", "10ABC", 0, CODE_CC_A, "0195012345678903", nullptr},
    };
    int k = 0;
    for (const Case& c : cases) {
        for (int angle = 0; angle < 4; ++angle) {
            Canvas cv;
            std::string lin = CodeTestGs1(c.data);
            std::string cc = CodeTestGs1(c.cc);
            TYcodeBlk b = CompositeBlock(c.linear, &lin, &cc, c.flags, 3, 0, TYgrRect{60, 60, 1340, 1340}, &cv.port);
            b.codeAngle = static_cast<std::uint16_t>(angle);
            ASSERT_NO_FATAL_FAILURE(ExpectCcKind(b, c.expectKind, c.data));
            b.codeHeight = 300;
            ASSERT_EQ(CodePaint(&b), 0) << c.data;
            const std::string file = g_dir + "/composite" + std::to_string(k++) + ".bmp";
            CodeTestBmpWrite(file, cv.port.portBits);
            const std::string zbar = CodeTestCommandLine("zbarimg -q --raw " + file + " 2>/dev/null");
            std::string flat;
            for (char ch : zbar) {
                if (ch != '\x1d') flat += ch;
            }
            EXPECT_EQ(flat, c.zbar) << "zbarimg " << file << " angle " << angle;
            if (c.zxing != nullptr) {
                const std::string zx = CodeTestCommandLine("ZXingReader -1 -noscale " + file + " 2>&1");
                std::string zflat;
                for (std::size_t i = 0; i < zx.size(); ++i) {
                    if (zx.compare(i, 4, "<GS>") == 0) i += 3;
                    else zflat += zx[i];
                }
                EXPECT_NE(zflat.find(std::string("\"") + c.zxing + "\""), std::string::npos)
                    << "ZXingReader " << zx << " angle " << angle;
            }
        }
    }
}
