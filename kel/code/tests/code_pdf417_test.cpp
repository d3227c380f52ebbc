// PDF417: data codewords of the compaction modes, the check codewords over
// GF(929), the symbol size rules, the handler's answers and printed symbols
// read back by ZXingReader at all four angles.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kel/code/code.h"
#include "kel/code/code_pdf417.h"
#include "kel/code/tests/code_test_image.h"
#include "kel/font/font.h"
#include "kel/gr/gr.h"

namespace {

// Takes PDF417 data through the encoder, the check codewords, the size rules and the painter, and
// compares each stage with known numbers before whole symbols are printed and read back. The
// encoder tests work on the plain codeword list, while the size and paint tests wrap their data in
// a PdfBlock. This string names the directory the decode test writes its bitmaps to. Its address
// goes to the environment registered next, so it has to be defined first: objects of one source
// file are constructed in the order they are written.
std::string g_pdfDir;
const auto* const g_pdfEnv =
    ::testing::AddGlobalTestEnvironment(new CodeTestEnv("kov_code_pdf417_", &g_pdfDir));

// Reads the environment variable at each call and falls back to the working directory, so an unset
// variable gives ./../shared/standards. The tests that open a file there assert on the stream
// first, because an unopened file would simply yield no lines.
std::string StandardsDir() {
    const char* src = std::getenv("KOV_SOURCE_DIR");
    return std::string(src != nullptr ? src : ".") + "/../shared/standards";
}

// The list from the descriptor to the last codeword.
std::vector<int> Encode(const std::string& data, int ratio, KelErr* err = nullptr) {
    // The list has two leading places before the data: list[0] is a state flag and list[1] the
    // symbol length descriptor, which counts itself. For ABC the descriptor is 5: itself, the
    // latch 901 and three bytes.
    std::vector<std::uint16_t> list(CODE_PDF_LIST_SIZE, 0);
    int len = static_cast<int>(data.size());
    const KelErr e = CodePdfEncode(CODE_TYPE_PDF417, reinterpret_cast<const std::uint8_t*>(data.data()), &len,
                                   list.data(), CODE_PDF_MAX_CODEWORDS, ratio);
    if (err != nullptr) *err = e;
    // A refused encoding returns an empty vector and leaves the list unread, so a caller tells
    // failure from success by emptiness and gets the reason through err.
    std::vector<int> out;
    if (e != 0) return out;
    // EXPECT rather than ASSERT, because the fatal form returns without a value and does not
    // compile in a function that returns a vector.
    EXPECT_EQ(list[0], 1) << "last codeword left half filled";
    for (int i = 1; i <= list[1]; ++i) out.push_back(list[i]);
    return out;
}

// Text codewords pack two values as 30 * first + second. ABCDE gives 0,1 then 2,3 then 4 with the
// fill 29, so 1, 63 and 149. In the lower-case row, 865 is 28 * 30 + 25: the latch to Mixed, then
// the latch to Punctuation. Numeric codewords are base 900 digits of the run with a 1 put in
// front, which is what keeps leading zeros: 000213298174000 becomes 1000213298174000.
TEST(Pdf417Encode, CompactionModesGiveTheExpectedCodewords) {
    struct Case {
        const char* name;
        std::string data;
        int ratio;
        std::vector<int> words;  // descriptor first
    };
    // Six bytes pack into five base 900 codewords and a remainder goes one byte to a codeword. The
    // seventh byte 0x86 therefore ends its list as plain 134, and the latch is 901 instead of the
    // 924 used for whole groups of six.
    const std::string bytes7 = "\x80\x81\x82\x83\x84\x85\x86";
    const std::vector<Case> cases = {
        {"three text characters go to bytes", "ABC", 2, {5, 901, 65, 66, 67}},
        {"five text characters, last closed with ps", "ABCDE", 2, {4, 1, 63, 149}},
        {"13 digits numeric", "1234567890123", 2, {7, 902, 17, 110, 836, 811, 223}},
        {"leading zeros kept by the leading 1", "000213298174000", 2, {8, 902, 1, 624, 434, 632, 282, 200}},
        {"13 digits as text without numeric", "1234567890123", 0, {8, 841, 63, 125, 187, 249, 1, 63}},
        {"single byte shifts inside text", "ABCDE\x80" "FGHIJ", 2, {9, 1, 63, 149, 913, 128, 156, 218, 299}},
        {"seven bytes latch 901", bytes7, 2, {8, 901, 215, 318, 502, 193, 33, 134}},
        {"six bytes latch 924", bytes7.substr(0, 6), 2, {7, 924, 215, 318, 502, 193, 33}},
        {"lower to punctuation through mixed", "abc;<>de", 2, {8, 810, 32, 865, 1, 89, 813, 149}},
        {"alpha shift inside lower", "abcdEfgh", 2, {6, 810, 32, 117, 125, 187}},
        // The fill 29 in front of the shift latches Punctuation back to Alpha,
        // so the next run starts again from Alpha: ml pl for ';'.
        {"byte shift after punctuation", "AB;<>\x80;;;;;", 2, {11, 1, 865, 1, 89, 913, 128, 865, 0, 0, 29}},
    };
    for (const Case& c : cases) { EXPECT_EQ(Encode(c.data, c.ratio), c.words) << c.name; }
}

TEST(Pdf417Encode, DigitRunsInsideAndAfterText) {
    // 13 digits stay inside the text run; 14 end it before the numeric latch.
    const std::vector<int> thirteen = Encode("ABCDE1234567890123", 2);
    ASSERT_FALSE(thirteen.empty());
    for (int w : thirteen) { EXPECT_NE(w, 902); }
    // Five letters, the Mixed latch and 13 digits make 19 text values; one fill value brings them
    // to 20, which is ten codewords, and the descriptor is the eleventh.
    EXPECT_EQ(thirteen[0], 11);
    const std::vector<int> fourteen = Encode("ABCDE12345678901234", 2);
    ASSERT_GE(fourteen.size(), 5u);
    // The text run must be closed before the latch: E is paired with the fill 29 to give 149, and
    // 902 follows as a codeword of its own.
    EXPECT_EQ(std::vector<int>(fourteen.begin() + 1, fourteen.begin() + 5), (std::vector<int>{1, 63, 149, 902}));
    // Digits beyond 44 continue in a second numeric run: the decimal number
    // of each run starts with its own leading 1.
    const std::vector<int> long_run = Encode(std::string(60, '7'), 2);
    ASSERT_FALSE(long_run.empty());
    EXPECT_EQ(long_run[0], static_cast<int>(long_run.size()));
}

TEST(Pdf417Encode, CapacityIsRefusedNeverCut) {
    KelErr err = 0;
    // 929 codewords hold at most 928 data codewords: 1200 bytes need 1000.
    EXPECT_TRUE(Encode(std::string(1200, '\xC3'), 2, &err).empty());
    EXPECT_EQ(err, CODE_DAT_SIZE_E);
    // Text holds two characters a codeword, so 1900 letters need about 950. The 2800 digits below
    // need about 955, at 15 codewords for each 44 digits. Each mode has to answer with the size
    // error and no partial list.
    EXPECT_TRUE(Encode(std::string(1900, 'a'), 2, &err).empty());
    EXPECT_EQ(err, CODE_DAT_SIZE_E);
    EXPECT_TRUE(Encode(std::string(2800, '5'), 2, &err).empty());
    EXPECT_EQ(err, CODE_DAT_SIZE_E);
}

TEST(Pdf417Encode, CompositeComponentStartsWithTheLinkFlag) {
    std::vector<std::uint16_t> list(CODE_PDF_LIST_SIZE, 0);
    const std::string data = "ABCDE";
    int len = 5;
    ASSERT_EQ(CodePdfEncode(CODE_TYPE_PDFCC, reinterpret_cast<const std::uint8_t*>(data.data()), &len, list.data(),
                            CODE_PDF_MAX_CODEWORDS, 2),
              0);
    // The descriptor counts the link flag as well: itself, 920 and the three text codewords of
    // ABCDE make 5.
    EXPECT_EQ(list[1], 5);
    EXPECT_EQ(list[2], 920);
    EXPECT_EQ(list[3], 1);
}

TEST(Pdf417Tables, ClustersStartAndStopMatchTheStandardTables) {
    std::ifstream f(StandardsDir() + "/pdf417_codewords.csv");
    ASSERT_TRUE(f) << StandardsDir();
    std::string line;
    std::getline(f, line);
    int rows = 0;
    while (std::getline(f, line)) {
        std::stringstream s(line);
        std::string cluster, value, widths, modules;
        std::getline(s, cluster, ',');
        std::getline(s, value, ',');
        std::getline(s, widths, ',');
        std::getline(s, modules, ',');
        // The clusters are numbered 0, 3 and 6, while the table is indexed 0, 1 and 2. The widths
        // column is read only to get past it to the module string, which is parsed as a binary
        // number.
        const int ci = std::stoi(cluster) / 3;
        ASSERT_EQ(kCodePdfClusters[ci][std::stoi(value)], std::stoul(modules, nullptr, 2)) << line;
        ++rows;
    }
    // The loop alone would pass on a truncated table. The count demands a row for each of the 929
    // values in the three clusters.
    EXPECT_EQ(rows, 3 * 929);
    EXPECT_EQ(CODE_PDF_START, std::stoul("11111111010101000", nullptr, 2));
    EXPECT_EQ(CODE_PDF_STOP, std::stoul("111111101000101001", nullptr, 2));
}

TEST(Pdf417Checks, GeneratorsMatchTheStandardPolynomials) {
    std::ifstream f(StandardsDir() + "/gf929_generator_polynomials.json");
    ASSERT_TRUE(f);
    std::stringstream all;
    all << f.rdbuf();
    const std::string text = all.str();
    int seen = 0;
    // Scans the JSON as text: each key k is followed by the next bracketed list, which must belong
    // to the same entry. The 4 added to the position skips the quoted key and its colon.
    for (std::size_t at = text.find("\"k\":"); at != std::string::npos; at = text.find("\"k\":", at + 1)) {
        const int k = std::atoi(text.c_str() + at + 4);
        const std::size_t open = text.find('[', at);
        const std::size_t close = text.find(']', open);
        std::stringstream list(text.substr(open + 1, close - open - 1));
        std::vector<std::int32_t> want;
        std::string item;
        while (std::getline(list, item, ',')) want.push_back(std::stoi(item));
        // A polynomial of degree k has k + 1 coefficients, but the list holds k because the
        // leading 1 is left out.
        ASSERT_EQ(static_cast<int>(want.size()), k);
        std::vector<std::int32_t> got(static_cast<std::size_t>(k));
        ASSERT_EQ(CodePdfGeneratorGet(k, got.data()), 0);
        EXPECT_EQ(got, want) << "k " << k;
        ++seen;
    }
    // Correction levels 0 to 8 use 2 to 512 check codewords, nine generators in all. A search that
    // matched nothing would otherwise pass.
    EXPECT_GE(seen, 9);
}

// Evaluates the whole codeword polynomial at x: zero at every root of g.
int PolyAt(const std::vector<std::uint16_t>& words, int x) {
    int v = 0;
    // Horner's scheme with the first codeword as the highest power: 5, 453 at x = 3 gives 5 * 3 +
    // 453 = 468. Reducing at each step keeps the product below 929 * 929, well inside an int.
    for (std::uint16_t w : words) v = (v * x + w) % 929;
    return v;
}

TEST(Pdf417Checks, CodewordsVanishAtEveryRootForAllLevels) {
    std::vector<std::uint16_t> data = {5, 453, 178, 121, 239};
    std::vector<std::uint16_t> words(data);
    // The check codewords are written behind the data in the same array, so the room for them has
    // to exist before the call.
    words.resize(data.size() + 4);
    ASSERT_EQ(CodeFehlerkorrekturEx(5, 4, words.data()), 0);
    // The standard's example "PDF417" at level 1.
    EXPECT_EQ(std::vector<std::uint16_t>(words.begin() + 5, words.end()),
              (std::vector<std::uint16_t>{452, 327, 657, 619}));
    for (int level = 0; level <= 8; ++level) {
        const int k = 1 << (level + 1);
        std::vector<std::uint16_t> cw(300 + static_cast<std::size_t>(k), 0);
        // Spreads the values over the whole range 0 to 928 instead of repeating a short pattern.
        // The first place is then overwritten with the descriptor, which counts the 300 data
        // codewords including itself.
        for (int i = 0; i < 300; ++i) cw[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>((i * 37 + 11) % 929);
        cw[0] = 300;
        if (300 + k >= 929) {
            EXPECT_EQ(CodeFehlerkorrekturEx(300, k, cw.data()), CODE_DAT_SIZE_E);
            continue;
        }
        ASSERT_EQ(CodeFehlerkorrekturEx(300, k, cw.data()), 0);
        int root = 1;
        for (int i = 1; i <= k; ++i) {
            // The roots are successive powers of 3 modulo 929: 3, 9, 27, 81, 243, 729, then 2187 -
            // 2 * 929 = 329. One wrong check codeword leaves a remainder at some root.
            root = root * 3 % 929;
            ASSERT_EQ(PolyAt(cw, root), 0) << "level " << level << " root 3^" << i;
        }
    }
}

// A ready block for one symbol that keeps its data alive. The block points into the string of the
// same object, so a copied or moved PdfBlock would still point at the old one; the tests build
// each in place. The defaults are set first, so that the values assigned after them stand.
struct PdfBlock {
    std::string data;
    TYcodeBlk blk{};
    explicit PdfBlock(std::string text) : data(std::move(text)) {
        CodeBlkDefault(&blk);
        blk.codeID = CODE_TYPE_PDF417;
        blk.codeStr = data.data();
        blk.codeStringSizeLinear = static_cast<std::uint16_t>(data.size());
        blk.codeDots = 2;
        blk.codeHeight = 60;
        blk.codeRatio = 2;
        blk.codeRect = TYgrRect{0, 0, 400, 400};
    }
};

// A symbol is 17 * (columns + 4) + 1 modules wide and has at least 3 rows. ABCDE gives 4 data and
// 2 check codewords, so 2 columns by 3 rows with no pad and 103 modules of 2 dots, 206. Seven
// columns take 376 dots and eight would take 410, past the field of 400, which is why 20 asked
// columns become 7. The row height is 60 divided by the rows.
TEST(Pdf417Size, ColumnsRowsPadsAndDots) {
    struct Case {
        const char* name;
        int cols;
        std::uint32_t flags;
        int level;
        int wantCols, wantRows, wantPad, wantWidth, wantRowHeight;
    };
    const std::vector<Case> cases = {
        {"columns chosen", 0, 0, 0, 2, 3, 0, 206, 20},
        {"five columns asked", 5, 0, 0, 5, 3, 9, 308, 20},
        {"more columns asked than fit", 20, 0, 0, 7, 3, 15, 376, 20},
        {"quiet zones", 0, CODE_RUHEL | CODE_RUHER, 0, 2, 3, 0, 214, 20},
        {"fixed columns from 30, narrowed by the rows", 0, CODE_FIXCOLS, 0, 2, 3, 0, 206, 20},
        {"fixed columns wider than the field", 25, CODE_FIXCOLS, 0, 25, 3, 69, 988, 20},
        {"level 3", 0, 0, 3, 7, 3, 1, 376, 20},
        {"level 3, two columns", 2, 0, 3, 2, 10, 0, 206, 6},
    };
    for (const Case& c : cases) {
        PdfBlock p("ABCDE");
        p.blk.codeCols = static_cast<std::int16_t>(c.cols);
        p.blk.codeFlags = c.flags;
        p.blk.codeCorrLevel = static_cast<std::int16_t>(c.level);
        std::vector<std::uint16_t> list(CODE_PDF_LIST_SIZE, 0);
        int len = 5;
        ASSERT_EQ(CodePdfEncode(CODE_TYPE_PDF417, reinterpret_cast<const std::uint8_t*>("ABCDE"), &len, list.data(),
                                CODE_PDF_MAX_CODEWORDS, 2),
                  0);
        TYcodePdfLayout lay{};
        ASSERT_EQ(CodePdfLayoutGet(&p.blk, list.data(), &lay), 0) << c.name;
        EXPECT_EQ(lay.cols, c.wantCols) << c.name;
        EXPECT_EQ(lay.rows, c.wantRows) << c.name;
        EXPECT_EQ(lay.pad, c.wantPad) << c.name;
        // The number of checks doubles with the level: 2 at level 0 and 16 at level 3, where 4 +
        // 16 codewords fill 20 of the 21 places in 7 by 3.
        EXPECT_EQ(lay.checks, 2 << c.level) << c.name;
        EXPECT_EQ(lay.width, c.wantWidth) << c.name;
        EXPECT_EQ(lay.rowHeight, c.wantRowHeight) << c.name;
        // INFO reports the same size, with FIXCOLS too.
        ASSERT_EQ(CodeInfoSend(&p.blk), 0) << c.name;
        EXPECT_EQ(p.blk.codeInfo.codeBreite, c.wantWidth) << c.name;
        EXPECT_EQ(p.blk.codeInfo.codeHoehe, c.wantRows * c.wantRowHeight) << c.name;
        EXPECT_EQ(p.blk.codeInfo.balkenHeight, c.wantRowHeight) << c.name;
    }
}

TEST(Pdf417Size, NoSymbolHoldsMoreThan928Codewords) {
    // 902 data and 2 check codewords: 30 columns would need 31 rows (930
    // codewords); a free column count narrows to 29 x 32, a fixed one is refused.
    std::vector<std::uint16_t> list(CODE_PDF_LIST_SIZE, 0);
    // 1802 letters make 901 pairs, and the descriptor brings the list to exactly 902. The accepted
    // 29 by 32 holds 928, so 928 - 904 leaves 24 pads.
    const std::string text(1802, 'A');
    int len = static_cast<int>(text.size());
    ASSERT_EQ(CodePdfEncode(CODE_TYPE_PDF417, reinterpret_cast<const std::uint8_t*>(text.data()), &len, list.data(),
                            CODE_PDF_MAX_CODEWORDS, 2),
              0);
    ASSERT_EQ(list[1], 902);
    PdfBlock p(text);
    p.blk.codeDots = 1;
    p.blk.codeHeight = 200;
    p.blk.codeRect = TYgrRect{0, 0, 1000, 1000};
    TYcodePdfLayout lay{};
    ASSERT_EQ(CodePdfLayoutGet(&p.blk, list.data(), &lay), 0);
    EXPECT_EQ(lay.cols, 29);
    EXPECT_EQ(lay.rows, 32);
    EXPECT_EQ(lay.pad, 24);
    p.blk.codeFlags = CODE_FIXCOLS;
    EXPECT_EQ(CodePdfLayoutGet(&p.blk, list.data(), &lay), CODE_DAT_SIZE_E);
}

// Two refusals sit just past a limit. A height of 17 over 3 rows leaves 5 dots a row, below three
// modules of 2 dots. One column needs 17 * 5 + 1 = 86 modules or 172 dots, which a field of 170
// cannot take.
TEST(Pdf417Size, RefusedRequests) {
    struct Case {
        const char* name;
        std::string data;
        int cols;
        std::uint32_t flags;
        int level;
        int height;
        int rectWidth;
        KelErr want;
    };
    const std::vector<Case> cases = {
        {"empty data", "", 0, 0, 0, 60, 400, CODE_DAT_E},
        {"31 columns", "ABCDE", 31, 0, 0, 60, 400, CODE_ERR},
        {"level 9", "ABCDE", 0, 0, 9, 60, 400, CODE_ERR},
        {"rows lower than three modules", "ABCDE", 0, 0, 0, 17, 400, CODE_OVF_E},
        {"no column fits", "ABCDE", 0, 0, 0, 60, 170, CODE_OVF_E},
        // 1 column: 89 data and 2 check codewords need 91 rows.
        {"91 rows", std::string(175, 'A') + "B", 1, CODE_FIXCOLS, 0, 2000, 400, CODE_DAT_SIZE_E},
        {"more than 928 codewords with checks", std::string(900, '\xC3'), 0, 0, 8, 2000, 1200, CODE_DAT_SIZE_E},
    };
    for (const Case& c : cases) {
        PdfBlock p(c.data);
        p.blk.codeCols = static_cast<std::int16_t>(c.cols);
        p.blk.codeFlags = c.flags;
        p.blk.codeCorrLevel = static_cast<std::int16_t>(c.level);
        p.blk.codeHeight = static_cast<std::uint16_t>(c.height);
        p.blk.codeRect.right = static_cast<std::int16_t>(c.rectWidth);
        EXPECT_EQ(CodeInfoSend(&p.blk), c.want) << c.name;
    }
}

TEST(Pdf417Handler, MessagesAndFitOnThePort) {
    TYcodeDef* def = nullptr;
    ASSERT_EQ(CodeDefGet(CODE_TYPE_PDF417, &def), 0);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->maxSize, 929);
    PdfBlock p("ABCDE");
    for (TYcodeMsg m : {TYcodeMsg::Exit, TYcodeMsg::Open, TYcodeMsg::Close}) {
        EXPECT_EQ(CodePdfHandler(def, m, &p.blk), CODE_FKT_E) << CodeMsgName(m);
    }
    EXPECT_EQ(CodePdfHandler(def, TYcodeMsg::Check, &p.blk), 0);
    std::uint16_t dev = 0;
    ASSERT_EQ(GrDevCreateSimple(600, 600, GR_COLOR_MONO, 0, "pdf417fit", &dev), 0);
    TYgrPort port{};
    GrPortInit(GrDevGet(dev), &port);
    p.blk.grafHdl = &port;
    // 206 dots wide: too wide for a field of 200.
    p.blk.codeRect = TYgrRect{10, 10, 210, 400};
    p.blk.codeCols = 2;
    p.blk.codeFlags = CODE_FIXCOLS;
    EXPECT_EQ(CodePaint(&p.blk), CODE_OVF_E);
    // The field is now 216 - 10 = 206 dots, exactly the symbol width, so an exact fit has to be
    // accepted.
    p.blk.codeRect = TYgrRect{10, 10, 216, 400};
    EXPECT_EQ(CodePaint(&p.blk), 0);
    GrDevDispose(dev);
}

// ---------------------------------------------------------------------------
// Printed symbols read back by ZXingReader.
// ---------------------------------------------------------------------------

std::string ReaderBytes(const std::string& file) {
    return CodeTestCommandOutput("ZXingReader -bytes -format PDF417 " + file + " 2>/dev/null");
}

TEST(Pdf417Decode, PrintedSymbolsReadBackAtAllAngles) {
    std::string binary;
    // The step 53 is odd, so the 40 bytes are all different: 128, 181, 234, 31 and so on. They mix
    // control, printable and high bytes.
    for (int i = 0; i < 40; ++i) binary += static_cast<char>((i * 53 + 128) & 0xFF);
    struct Case {
        std::string data;
        int level;
        int cols;
        int ratio;
    };
    const std::vector<Case> cases = {
        {"Receipt 0042: Total EUR 12.50, thank you!", 0, 0, 2},
        {"abc;<>de MIXED mixed 12+34=46 {a|b} ~tilde\t\r\nend", 1, 3, 2},
        {"ORDER 123456789012345678901234567890 done", 2, 4, 2},
        {"1234567890123456789012345678901234567890123456789", 3, 5, 2},
        {"Digits as text 12345678901234567890", 4, 6, 0},
        {binary, 5, 8, 2},
        {"Caf\xE9 A\x80" "BCDEF " + binary.substr(0, 13), 6, 10, 2},
        {"L7", 7, 12, 2},
        {"level eight", 8, 14, 2},
        {"AB;<>\x80;;;;;", 2, 2, 2},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The field is square, so the same block fits in all four directions. Each angle gets its
        // own device and its own numbered bitmap, which keeps one symbol from showing up in the
        // next reading.
        for (int angle = 0; angle < 4; ++angle) {
            std::uint16_t dev = 0;
            ASSERT_EQ(GrDevCreateSimple(1400, 1400, GR_COLOR_MONO, 0, "pdf417decode", &dev), 0);
            TYgrPort port{};
            GrPortInit(GrDevGet(dev), &port);
            PdfBlock p(c.data);
            p.blk.codeDots = 3;
            p.blk.codeHeight = 900;
            p.blk.codeRatio = static_cast<std::int16_t>(c.ratio);
            p.blk.codeCorrLevel = static_cast<std::int16_t>(c.level);
            p.blk.codeCols = static_cast<std::int16_t>(c.cols);
            p.blk.codeFlags = CODE_RUHEL | CODE_RUHER | CODE_RUHET | CODE_RUHEB | CODE_MINIMAL_HEIGHT;
            p.blk.codeRect = TYgrRect{60, 60, 1340, 1340};
            p.blk.codeAngle = static_cast<std::uint16_t>(angle);
            p.blk.grafHdl = &port;
            ASSERT_EQ(CodePaint(&p.blk), 0) << "level " << c.level << " angle " << angle;
            const std::string file = g_pdfDir + "/pdf" + std::to_string(n++) + ".bmp";
            // The bits are taken from the port after painting and before the device they were set
            // up from is disposed of.
            CodeTestBmpWrite(file, port.portBits);
            EXPECT_EQ(ReaderBytes(file), c.data) << file << " level " << c.level << " angle " << angle;
            GrDevDispose(dev);
        }
    }
}

}  // namespace
