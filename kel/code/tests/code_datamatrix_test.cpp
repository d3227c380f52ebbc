// Data Matrix: codewords of the encodation modes, sizes, error correction,
// the module matrix of known symbols, INFO and PAINT through the registry,
// and symbols painted to BMP files read back by ZXingReader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kel/code/code.h"
#include "kel/code/code_datamatrix.h"
#include "kel/code/tests/code_test_image.h"
#include "kel/font/font.h"
#include "kel/gr/gr.h"

namespace {

// Declared before g_dmEnv on purpose: the environment takes its address during static
// initialisation, and within one file that runs from top to bottom. The decode test writes its BMP
// files under this path.
std::string g_dmDir;
// GoogleTest takes ownership of the registered environment and deletes it, so nothing here may
// delete g_dmEnv.
const auto* const g_dmEnv =
    ::testing::AddGlobalTestEnvironment(new CodeTestEnv("kov_code_dm_", &g_dmDir));

// Cuts five parts off the source path: the file name, tests, code, kel and main. The result is the
// directory beside main that holds shared/standards. Moving this file to another depth means
// changing the count of five, otherwise the table tests stop at opening their files.
std::string StandardsDir() {
    std::string here = __FILE__;  // .../main/kel/code/tests/code_datamatrix_test.cpp
    for (int i = 0; i < 5; ++i) here = here.substr(0, here.rfind('/'));
    return here + "/shared/standards";
}

// Runs the encoder together with its choice of symbol size, so the result includes the pads that
// fill the chosen symbol; Raw gives the codewords alone. The length is passed explicitly, so bytes
// of 0x80 and above or a NUL are ordinary data. The check is EXPECT because ASSERT cannot be used
// in a function that returns a value.
std::vector<int> Encode(const std::string& data, bool gs1 = false, int* size = nullptr) {
    std::vector<std::uint8_t> cw;
    int s = 0;
    const KelErr err = CodeDMencodationTest(reinterpret_cast<const std::uint8_t*>(data.data()),
                                            static_cast<int>(data.size()), gs1, &s, false, &cw);
    EXPECT_EQ(err, 0) << data;
    if (size != nullptr) *size = s;
    return std::vector<int>(cw.begin(), cw.end());
}

// Unpadded codewords against a roomy symbol.
std::vector<int> Raw(const std::string& data, bool gs1 = false, int capacity = 1558) {
    std::vector<std::uint8_t> cw;
    // The capacity matters even without padding, because the rules for the end of the data depend
    // on how many codewords are left. The default of 1558 is the data size of the largest square
    // symbol, which keeps short test strings away from those rules.
    EXPECT_EQ(CodeDMencodeRaw(reinterpret_cast<const std::uint8_t*>(data.data()), static_cast<int>(data.size()), gs1,
                              capacity, &cw),
              0)
        << data;
    return std::vector<int>(cw.begin(), cw.end());
}

// A monochrome off-screen device with a port on it, alive for as long as the object. A height of 0
// means a square. The destructor disposes the device by id, so pass a Canvas by reference: a copy
// would dispose the same id a second time.
struct Canvas {
    std::uint16_t id = 0;
    TYgrPort port{};
    explicit Canvas(int size = 900, int height = 0) {
        EXPECT_EQ(GrDevCreateSimple(static_cast<std::int16_t>(size), static_cast<std::int16_t>(height ? height : size),
                                    GR_COLOR_MONO, 0, "dmtest", &id),
                  0);
        TYgrDevBlk* dev = GrDevGet(id);
        EXPECT_NE(dev, nullptr);
        GrPortInit(dev, &port);
    }
    ~Canvas() { GrDevDispose(id); }
    // Pixels are packed eight to a byte with the leftmost in the highest bit: x = 20 is byte 2,
    // shifted right by 7 - 4 = 3. There is no range check, so callers must stay inside the bitmap.
    bool Dark(int x, int y) const {
        const TYgrBitMap& bm = port.portBits;
        return ((bm.baseAddr[y * bm.rowBytes + x / 8] >> (7 - x % 8)) & 1) != 0;
    }
};

// The block keeps the caller's pointer, so the buffer must outlive every use of the block. The
// rectangle suits the default 900-dot canvas; most tests with another canvas replace it. The
// length field stays zero, so data containing a NUL needs codeStringSizeLinear set as well.
TYcodeBlk Block(char* data, TYgrPort* port, int dots, int angle) {
    TYcodeBlk b{};
    b.codeID = CODE_TYPE_DATAMATRIX;
    b.codeStr = data;
    b.codeDots = static_cast<std::uint16_t>(dots);
    b.codeRect = TYgrRect{20, 20, 880, 880};
    b.codeAngle = static_cast<std::uint16_t>(angle);
    b.grafHdl = port;
    return b;
}

// Module rows of a symbol painted with one dot per module at (20, 20).
std::vector<std::string> Rows(Canvas& c, int rows, int cols) {
    std::vector<std::string> out;
    for (int y = 0; y < rows; ++y) {
        std::string r;
        // The offset of 20 has to match the left and top of the rectangle used for painting, and a
        // module must be exactly one dot, otherwise the text no longer lines up with the modules.
        for (int x = 0; x < cols; ++x) r += c.Dark(20 + x, 20 + y) ? '1' : '0';
        out.push_back(r);
    }
    return out;
}

}  // namespace

TEST(DataMatrixEncodation, AsciiDigitsAndPadding) {
    // Digit pairs, upper shift, a single pad and the randomised pads after it.
    EXPECT_EQ(Encode("123456"), (std::vector<int>{142, 164, 186}));
    // A lone digit is coded as a character, '1' + 1 = 50, not as half a pair. The two codewords
    // leave one of the three places in the smallest symbol, filled by the pad 129.
    EXPECT_EQ(Encode("A1"), (std::vector<int>{66, 50, 129}));
    // The literal is split because a hex escape takes every hex digit that follows; written
    // together, the 'a' would become part of the number.
    EXPECT_EQ(Raw("\xE9" "a"), (std::vector<int>{235, 0xE9 - 127, 'a' + 1}));
    // 12 x 12 holds 5: "HELLO" fills it without pad.
    EXPECT_EQ(Encode("HELLO"), (std::vector<int>{73, 70, 77, 77, 80}));
    int size = 0;
    // Three codewords fill size 0 exactly, so there is no pad. The four of "HIJK" below no longer
    // fit and move to size 1, whose fifth place takes the pad.
    EXPECT_EQ(Encode("HI7", false, &size), (std::vector<int>{73, 74, 56}));
    EXPECT_EQ(size, 0);
    EXPECT_EQ(Encode("HIJK", false, &size), (std::vector<int>{73, 74, 75, 76, 129}));
    EXPECT_EQ(size, 1);
    std::vector<std::uint8_t> pads(8, 0);
    // Two codewords count as used and the other six are padded. Positions count from 1 while the
    // array counts from 0, so pads[3] is position 4: 596 mod 253 = 90, and 129 + 90 + 1 = 220.
    CodeDMfillPadding(pads.data(), 2, 8);
    // Position p = 4: 129 + (149 x 4 mod 253) + 1 = 220.
    EXPECT_EQ(pads[2], 129);
    EXPECT_EQ(pads[3], 220);
}

TEST(DataMatrixEncodation, ModeLatchesAndValues) {
    // In C40, Text and X12 three values v1, v2, v3 become 1600*v1 + 40*v2 + v3 + 1, split into a
    // high and a low byte. "AIM" is 14, 22, 26, giving 23307 = 91*256 + 11, hence the repeated 91,
    // 11. The closing 254 is the unlatch back to ASCII.
    const struct {
        const char* data;
        std::vector<int> codewords;  // unpadded, roomy symbol
    } cases[] = {
        // C40: latch 230, "THE" = 1600*33+40*21+18+1, one character left over in ASCII.
        {"THE QUICK BROWN FOX", {230, 209, 155, 23, 147, 140, 25, 21, 56, 180, 188, 21, 213, 254, 89}},
        // A C40/X12 tie at the end goes to X12 (same packing, latch 238).
        {"AIMAIMAIM", {238, 91, 11, 91, 11, 91, 11, 254}},
        // Text for lower case: "aim" in the basic set.
        {"aimaimaim", {239, 91, 11, 91, 11, 91, 11, 254}},
        // X12 with its terminator characters: "*>\r" = 1, 2, 0.
        {"ABC*>\rABC*>\r", {238, 89, 233, 6, 145, 89, 233, 6, 145, 254}},
        // EDIFACT: four 6-bit values in three codewords; "AIM" + unlatch 31 at the end.
        {"AIM.AIM.AIM", {240, 4, 147, 110, 4, 147, 110, 4, 147, 95}},
    };
    for (const auto& c : cases) { EXPECT_EQ(Raw(c.data), c.codewords) << c.data; }
}

TEST(DataMatrixEncodation, EdifactEnd) {
    // In the first case 240 and two full groups make seven codewords; the unlatch stands alone as
    // 31*4 = 124, and "AI" follows as 66, 74. In the second, 240 and three groups make exactly the
    // ten codewords allowed, so the unlatch must share the last group with "AIM".
    const struct {
        const char* data;
        int capacity;
        std::vector<int> codewords;
    } cases[] = {
        // Fewer than three bytes left at a group boundary: unlatch (31 and two zero bits), ASCII.
        {"AIM.AIM.AI", 1558, {240, 4, 147, 110, 4, 147, 110, 124, 66, 74}},
        // Three values pending at the end: they and the unlatch fill three codewords.
        {"AIM.AIM.AIM", 10, {240, 4, 147, 110, 4, 147, 110, 4, 147, 95}},
    };
    for (const auto& c : cases) { EXPECT_EQ(Raw(c.data, false, c.capacity), c.codewords) << c.data; }
}

TEST(DataMatrixEncodation, Base256LengthAndRandomising) {
    std::string bin;
    // The bytes run from 0x80 to 0xBF. All lie above ASCII, where each would cost two codewords,
    // so Base 256 wins: a latch, one length codeword and ten data codewords make twelve.
    for (int i = 0; i < 10; ++i) bin += static_cast<char>(0x80 + i * 7);
    const std::vector<int> got = Raw(bin);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(got[0], 231);
    // Un-randomise at position p: v - ((149 p) mod 255) - 1.
    auto plain = [](int v, int p) {
        // Positions count from 1 and include the latch, so got[i] sits at position i + 1. The byte
        // 0x80 at position 3 is stored as 128 + 192 + 1 - 256 = 65; undoing it gives 65 - 192 - 1
        // = -128, and the added 256 restores 128.
        int r = v - ((149 * p) % 255) - 1;
        return r < 0 ? r + 256 : r;
    };
    EXPECT_EQ(plain(got[1], 2), 10);
    for (int i = 0; i < 10; ++i) { EXPECT_EQ(plain(got[2 + i], 3 + i), 0x80 + i * 7); }

    // 250 bytes: a two-byte length field 250 / 250 + 249, 250 mod 250.
    const std::string big(250, '\xF0');
    const std::vector<int> b = Raw(big);
    // One latch, two length codewords and 250 data bytes. The second length codeword moves the
    // data to start at position 4, which shifts the randomising of every byte compared with a
    // shorter run.
    ASSERT_EQ(b.size(), 253u);
    EXPECT_EQ(b[0], 231);
    EXPECT_EQ(plain(b[1], 2), 250);
    EXPECT_EQ(plain(b[2], 3), 0);
    EXPECT_EQ(plain(b[3], 4), 0xF0);
    EXPECT_EQ(plain(b[252], 253), 0xF0);

    // More than 1555 bytes in one run is refused.
    const std::string huge(1556, '\xF0');
    std::vector<std::uint8_t> cw;
    int s = 0;
    // The latch and two length codewords leave 1558 - 3 = 1555 bytes in the largest symbol, so
    // 1556 is the first length over the limit. It is reported as a data error, while the much
    // longer input in SizeSelection gives the size error.
    EXPECT_EQ(CodeDMencodationTest(reinterpret_cast<const std::uint8_t*>(huge.data()), 1556, false, &s, false, &cw),
              CODE_DAT_E);
}

TEST(DataMatrixEncodation, Gs1AndByte128) {
    // GS1: leading FNC1, digit pairs, 0x80 as FNC1, only ASCII.
    EXPECT_EQ(Raw("01034531200000111719112510ABCD1234", true),
              (std::vector<int>{232, 131, 133, 175, 161, 150, 130, 130, 141, 147, 149, 141, 155, 140, 66, 67, 68,
                                69, 142, 164}));
    // The leading 232 is added by the encoder and is not in the data; the second one comes from
    // the 0x80. The digits on either side of it are still paired: "10" gives 140 and "17" gives
    // 147.
    EXPECT_EQ(Raw("10AB\x80" "17", true), (std::vector<int>{232, 140, 66, 67, 232, 147}));
    // Lower-case text in GS1 mode stays in ASCII.
    EXPECT_EQ(Raw("abcd1234", true), (std::vector<int>{232, 98, 99, 100, 101, 142, 164}));
    // Default mode: 0x80 is the character 128 (upper shift, 1) in ASCII.
    EXPECT_EQ(Raw("A\x80", false), (std::vector<int>{66, 235, 1}));
    std::vector<std::uint8_t> cw;
    int s = 0;
    const std::string bad = "12\xC3";
    // A byte above 0x80 is refused in GS1 mode, although the default mode would encode it with an
    // upper shift.
    EXPECT_EQ(CodeDMencodationTest(reinterpret_cast<const std::uint8_t*>(bad.data()), 3, true, &s, false, &cw),
              CODE_DAT_E);
}

TEST(DataMatrixEncodation, C40TextX12ValuesMatchTheTable) {
    std::ifstream csv(StandardsDir() + "/datamatrix_c40_text_x12_values.csv");
    ASSERT_TRUE(csv.good());
    std::string line;
    // The first line holds the column names and must be skipped, since std::stoi would throw on
    // them.
    std::getline(csv, line);
    int rows = 0;
    while (std::getline(csv, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, ',')) f.push_back(cell);
        const int c = std::stoi(f[0]);
        for (bool text : {false, true}) {
            const int set = std::stoi(f[text ? 3 : 1]);
            const int value = std::stoi(f[text ? 4 : 2]);
            // Set 0 is the basic set and needs one value. Any other set needs a shift first,
            // numbered one lower than the set: a character in set 2 becomes shift 1 and then its
            // value.
            std::vector<int> want = set == 0 ? std::vector<int>{value} : std::vector<int>{set - 1, value};
            // Four is the longest expansion: two values for the upper shift, then a shift and a
            // value for the remaining character.
            int got[4];
            const int n = CodeDMc40Values(c, text, got);
            EXPECT_EQ(std::vector<int>(got, got + n), want) << c << (text ? " text" : " c40");
            // A byte of 128 or more: upper shift, then the values of byte - 128.
            want.insert(want.begin(), {1, 30});
            const int m = CodeDMc40Values(c + 128, text, got);
            EXPECT_EQ(std::vector<int>(got, got + m), want) << c + 128;
        }
        // A character without an X12 value has an empty last cell. Splitting with getline yields
        // no cell after a trailing comma, so the row may have only five cells; both forms mean -1.
        const int x12 = f.size() > 5 && !f[5].empty() ? std::stoi(f[5]) : -1;
        EXPECT_EQ(CodeDMx12Value(c), x12) << c;
        ++rows;
    }
    // Without this count a shortened table would pass, as the loop checks only the rows it finds.
    EXPECT_EQ(rows, 128);
}

TEST(DataMatrixEncodation, LookAhead) {
    const struct {
        int current;
        const char* data;
        int expect;
    } cases[] = {
        {CODE_DM_ASCII, "", CODE_DM_END},
        {CODE_DM_BASE256, "", CODE_DM_ASCII},
        {CODE_DM_ASCII, "1234567890", CODE_DM_ASCII},
        {CODE_DM_ASCII, "ABCDEFGHIJKLMNOPQRST", CODE_DM_C40},
        {CODE_DM_ASCII, "abcdefghijklmnopqrst", CODE_DM_TEXT},
        {CODE_DM_ASCII, "AB*CD>EF\rGH*IJ>KL\r", CODE_DM_X12},
        {CODE_DM_ASCII, "\xF0\xF1\xF2\xF3\xF4\xF5\xF6\xF7", CODE_DM_BASE256},
        {CODE_DM_C40, "ABC", CODE_DM_C40},
        {CODE_DM_C40, "12", CODE_DM_ASCII},
        // Four lower-case letters then digits: ASCII wins the count.
        {CODE_DM_ASCII, "abcd123456", CODE_DM_ASCII},
    };
    // With no data left, the look-ahead answers CODE_DM_END from ASCII but CODE_DM_ASCII from
    // another mode, because that mode has to be left first. The current mode also decides short
    // inputs: "ABC" stays in C40, while "12" returns to ASCII as one digit pair.
    for (const auto& c : cases) {
        EXPECT_EQ(CodeDMlookAheadTest(c.current, reinterpret_cast<const std::uint8_t*>(c.data),
                                      static_cast<int>(std::strlen(c.data))),
                  c.expect)
            << c.current << " " << c.data;
    }
}

TEST(DataMatrixEncodation, C40EndRules) {
    // Two values pending and exactly two codewords left: a shift completes the triple.
    // 230, six triples, "XY" pending; capacity 15 leaves 2: "XY" + shift = 1600*37+40*38+0+1.
    const std::vector<int> head = {230, 209, 155, 23, 147, 140, 25, 21, 56, 180, 188, 21, 213};
    // The head is the latch and six triples, 13 codewords, so a capacity of 15 leaves exactly two.
    // The completed triple is 59200 + 1520 + 0 + 1 = 60721 = 237*256 + 49, and no unlatch follows
    // because the symbol is full.
    std::vector<int> full = head;
    full.insert(full.end(), {237, 49});
    EXPECT_EQ(Raw("THE QUICK BROWN FOXY", false, 15), full);
    // Otherwise unlatch and the pending characters in ASCII.
    std::vector<int> room = head;
    room.insert(room.end(), {254, 89, 90});
    EXPECT_EQ(Raw("THE QUICK BROWN FOXY", false, 1558), room);
    // A character whose values span a finished triple goes back whole to ASCII.
    const std::vector<int> split = Raw("AIMAIMA\xC1");
    // 0xC1 is upper shift plus 'A', the values 1, 30, 14. After two triples one 'A' is pending, so
    // 1 and 30 would finish the third triple and 14 would fall into the next. The character is
    // therefore taken back whole and ends as 235, 193 - 127 = 66. Only this tail is checked.
    ASSERT_GE(split.size(), 3u);
    EXPECT_EQ(split.back(), 0xC1 - 127);
    EXPECT_EQ(split[split.size() - 2], 235);
}

TEST(DataMatrixSymbol, SizesAndGeneratorsMatchTheTables) {
    std::ifstream csv(StandardsDir() + "/datamatrix_sizes.csv");
    ASSERT_TRUE(csv.good()) << StandardsDir();
    std::string line;
    std::getline(csv, line);
    int n = 0;
    while (std::getline(csv, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, ',')) f.push_back(cell);
        // The highest column read below is f[12], so a shorter row must stop the test before it is
        // indexed.
        ASSERT_GE(f.size(), 13u);
        const int i = std::stoi(f[0]);
        const TYcodeDMsize& s = CodeDMsize[i];
        EXPECT_EQ(s.rows, std::stoi(f[1])) << i;
        EXPECT_EQ(s.cols, std::stoi(f[2])) << i;
        EXPECT_EQ(s.regionsDown, std::stoi(f[6])) << i;
        EXPECT_EQ(s.regionsAcross, std::stoi(f[7])) << i;
        EXPECT_EQ(s.dataCodewords, std::stoi(f[10])) << i;
        EXPECT_EQ(s.ecCodewords, std::stoi(f[11])) << i;
        EXPECT_EQ(s.blocks, std::stoi(f[12])) << i;
        ++n;
    }
    // The loop compares only the sizes listed in the file; the count shows up a size present in
    // one table and absent from the other.
    EXPECT_EQ(n, CODE_DM_SIZE_COUNT);

    // Generators: "k": {..., "coefficients_high_to_low": [...]} for each k.
    std::ifstream js(StandardsDir() + "/datamatrix_rs_generators.json");
    std::stringstream all;
    all << js.rdbuf();
    const std::string text = all.str();
    int checked = 0;
    for (int k : {5, 7, 10, 11, 12, 14, 18, 20, 24, 28, 36, 42, 48, 56, 62, 68}) {
        // Sized for the largest k in the list; a larger one needs a larger array here and below.
        std::uint8_t g[68];
        ASSERT_EQ(CodeDMgenerator(k, g), 0);
        // The coefficients are written out as a JSON list and searched for as text, with blanks
        // and line breaks removed on both sides so that the layout of the file does not matter.
        // The brackets are part of the search, so a list cannot match a piece of a longer one.
        std::string want = "[";
        for (int j = 0; j < k; ++j) want += (j ? ", " : "") + std::to_string(g[j]);
        want += "]";
        std::string compact;
        for (char ch : text) if (ch != ' ' && ch != '\n') compact += ch;
        std::string wantCompact;
        for (char ch : want) if (ch != ' ') wantCompact += ch;
        EXPECT_NE(compact.find(wantCompact), std::string::npos) << "k " << k;
        ++checked;
    }
    EXPECT_EQ(checked, 16);
    std::uint8_t g[68];
    EXPECT_EQ(CodeDMgenerator(6, g), CODE_DAT_E);
}

TEST(DataMatrixSymbol, ChecksOfTheWorkedExample) {
    // The array holds data and checks together: three data codewords, then five places that
    // CodeDMCalcChecks fills. The 12 x 12 symbol below has five and seven in the same way.
    std::uint8_t cw[8] = {142, 164, 186};
    ASSERT_EQ(CodeDMCalcChecks(0, cw), 0);
    EXPECT_EQ(std::vector<int>(cw + 3, cw + 8), (std::vector<int>{114, 25, 5, 88, 102}));
    std::uint8_t hello[12] = {73, 70, 77, 77, 80};
    ASSERT_EQ(CodeDMCalcChecks(1, hello), 0);
    EXPECT_EQ(std::vector<int>(hello + 5, hello + 12), (std::vector<int>{0, 243, 147, 138, 104, 121, 219}));
}

TEST(DataMatrixSymbol, InterleavingOf144) {
    // Each block's checks are computed on its own data (k mod 10) and land
    // at data + 10 j + (b + 2) mod 10.
    std::vector<std::uint8_t> all(1558 + 620, 0);
    for (int i = 0; i < 1558; ++i) all[i] = static_cast<std::uint8_t>((i * 37 + 11) & 0xFF);
    ASSERT_EQ(CodeDMCalcChecks(CODE_DM_LAST_SQUARE, all.data()), 0);
    // Block 9 alone (155 data codewords) through the same field arithmetic.
    std::vector<std::uint8_t> one(155 + 62, 0);
    // Block 9 owns every tenth codeword starting at index 9, the last being 154*10 + 9 = 1549. The
    // 1558 data codewords do not divide evenly by ten: blocks 0 to 7 get 156 and the last two 155,
    // so this picks one of the short blocks.
    for (int j = 0; j < 155; ++j) one[j] = all[j * 10 + 9];
    std::uint8_t g[68];
    ASSERT_EQ(CodeDMgenerator(62, g), 0);
    std::int32_t power[255], log[256];
    CodeErrCorInitLogTables(256, 301, power, log);
    ASSERT_EQ(CodeErrCorCalcChecks(one.data(), g, 155, 62, 1, 255, power, log), 0);
    // For block 9 the offset is (9 + 2) mod 10 = 1, so its checks lie at 1559, 1569 and so on.
    // Plain interleaving would put them at offset 9.
    for (int j = 0; j < 62; ++j) { EXPECT_EQ(all[1558 + 10 * j + (9 + 2) % 10], one[155 + j]) << j; }
}

TEST(DataMatrixSymbol, PlacementMatchesKnownSymbols) {
    const struct {
        int size;
        std::vector<int> data;  // data codewords with pads
        std::vector<int> checks;
        std::vector<std::string> modules;
    } cases[] = {
        {0, {142, 164, 186}, {114, 25, 5, 88, 102},
         {"1010101010", "1100101101", "1100000100", "1100011101", "1100001000", "1000001111", "1110110000",
          "1111011001", "1001110100", "1111111111"}},
        {1, {73, 70, 77, 77, 80}, {0, 243, 147, 138, 104, 121, 219},
         {"101010101010", "101101001011", "100001101000", "111001001001", "110000010110", "110001000011",
          "110000010100", "110100101111", "111010110010", "101011011101", "100101011010", "111111111111"}},
        {25, {73, 102, 109, 109, 112, 33, 57, 121, 162, 129}, {166, 233, 89, 33, 180, 134, 35, 170, 196, 125, 38},
         {"10101010101010101010101010101010", "10110110101010011000010000001011",
          "11000110111110001011000011011100", "11101100000110011010011001110101",
          "10000001111111001011100110000010", "11100010011011011001101101001001",
          "10001101010011001010010110101100", "11111111111111111111111111111111"}},
    };
    for (const auto& c : cases) {
        const TYcodeDMsize& s = CodeDMsize[c.size];
        std::vector<std::uint8_t> all(c.data.begin(), c.data.end());
        // The added places are zero and are filled by CodeDMCalcChecks. The expected checks are
        // used only for comparison, so the drawing below runs on calculated values.
        all.resize(all.size() + c.checks.size());
        ASSERT_EQ(CodeDMCalcChecks(c.size, all.data()), 0);
        EXPECT_EQ(std::vector<int>(all.begin() + static_cast<long>(c.data.size()), all.end()), c.checks) << c.size;
        Canvas canvas(100);
        TYcodeBlk b{};
        b.codeDots = 1;
        b.grafHdl = &canvas.port;
        b.codeRect = TYgrRect{20, 20, 80, 80};
        // Drawing straight from codewords leaves the encoder out, so a mismatch in the rows points
        // to placement or borders. The registry loop below then tests the whole path against the
        // same module rows.
        ASSERT_EQ(CodeDMdraw(&b, c.size, all.data()), 0);
        EXPECT_EQ(Rows(canvas, s.rows, s.cols), c.modules) << c.size;
    }
    // The encoder reaches the first two through the registry as well.
    for (const char* text : {"123456", "HELLO"}) {
        Canvas canvas(100);
        std::string data = text;
        TYcodeBlk b = Block(data.data(), &canvas.port, 1, 0);
        ASSERT_EQ(CodePaint(&b), 0);
        const int n = text[0] == '1' ? 10 : 12;
        EXPECT_EQ(Rows(canvas, n, n), cases[n == 10 ? 0 : 1].modules) << text;
    }
}

TEST(DataMatrixSymbol, SizeSelection) {
    const struct {
        int rows, cols;
        const char* data;
        KelErr err;
        int width;  // modules, with codeDots 1 and no quiet zone
        int height;
    } cases[] = {
        {12, 12, "ABCDE", 0, 12, 12},
        {12, 12, "aBcDeF", CODE_DAT_SIZE_E, 0, 0},  // six ASCII codewords
        {0, 1, "aBcDeF", 0, 32, 8},                 // 8 x 18 holds 5, so 8 x 32
        {0, 1, "AB", 0, 18, 8},
        {13, 12, "AB", CODE_DAT_E, 0, 0},  // odd rows
        {12, 14, "AB", CODE_DAT_E, 0, 0},  // no such size
        {12, 0, "AB", CODE_DAT_E, 0, 0},
        {16, 48, "AB", 0, 48, 16},
        {0, 0, "", CODE_DAT_E, 0, 0},
    };
    for (const auto& c : cases) {
        std::string data = c.data;
        // No port is set yet: CodeInfoSend has to answer without one. The same block is then given
        // a port and painted, and both calls must return the same error.
        TYcodeBlk b{};
        b.codeID = CODE_TYPE_DATAMATRIX;
        b.codeStr = data.data();
        b.codeDots = 1;
        b.codeRows = static_cast<std::int16_t>(c.rows);
        b.codeCols = static_cast<std::int16_t>(c.cols);
        EXPECT_EQ(CodeInfoSend(&b), c.err) << c.rows << "x" << c.cols << " " << c.data;
        if (c.err == 0) {
            EXPECT_EQ(b.codeInfo.codeBreite, c.width) << c.data;
            EXPECT_EQ(b.codeInfo.codeHoehe, c.height) << c.data;
        }
        Canvas canvas(200);
        b.grafHdl = &canvas.port;
        b.codeRect = TYgrRect{0, 0, 200, 200};
        EXPECT_EQ(CodePaint(&b), c.err) << c.data;
    }
    // Automatic sizes end at 144 x 144.
    const std::string tooLong(3200, '7');
    std::vector<std::uint8_t> cw;
    int s = 0;
    // 3200 digits make 1600 codewords, more than the 1558 of the largest square. The 3116 digits
    // tested below make exactly 1558 and must still fit.
    EXPECT_EQ(CodeDMencodationTest(reinterpret_cast<const std::uint8_t*>(tooLong.data()), 3200, false, &s, false, &cw),
              CODE_DAT_SIZE_E);
    const std::string longBinary(20000, '\xF0');
    EXPECT_EQ(CodeDMencodationTest(reinterpret_cast<const std::uint8_t*>(longBinary.data()), 20000, false, &s, false,
                                   &cw),
              CODE_DAT_SIZE_E);
    const std::string fits(3116, '7');
    // Reset so that a size left over from the calls above cannot satisfy the check that follows.
    s = 0;
    EXPECT_EQ(CodeDMencodationTest(reinterpret_cast<const std::uint8_t*>(fits.data()), 3116, false, &s, false, &cw), 0);
    EXPECT_EQ(s, CODE_DM_LAST_SQUARE);
}

TEST(DataMatrixSymbol, InfoQuietZonesAndRoom) {
    char data[] = "123456";
    TYcodeBlk b{};
    b.codeID = CODE_TYPE_DATAMATRIX;
    b.codeStr = data;
    b.codeDots = 4;
    b.codeFlags = CODE_RUHEL | CODE_RUHER;
    ASSERT_EQ(CodeInfoSend(&b), 0);
    // Ten modules and one quiet module on each side, times 4 dots, give 48. The height has no
    // quiet zone here, since only the left and right flags are set, and stays at 40.
    EXPECT_EQ(b.codeInfo.codeBreite, 48);
    EXPECT_EQ(b.codeInfo.codeHoehe, 40);
    EXPECT_EQ(b.codeInfo.codeZeile, 13);

    // Room: 10 x 10 modules of 4 dots plus a left and right quiet module.
    const struct {
        int angle;
        TYgrRect rect;
        KelErr err;
    } rooms[] = {
        {0, {0, 0, 48, 40}, 0},  {0, {0, 0, 47, 40}, CODE_OVF_E}, {0, {0, 0, 48, 39}, CODE_OVF_E},
        {1, {0, 0, 40, 48}, 0},  {1, {0, 0, 48, 40}, CODE_OVF_E}, {3, {0, 0, 40, 48}, 0},
    };
    // The quiet zones turn with the symbol, so a quarter turn needs 40 by 48 and the unturned room
    // of 48 by 40 is refused. One dot too few in either direction already counts as overflow.
    for (const auto& r : rooms) {
        Canvas canvas(100);
        b.grafHdl = &canvas.port;
        b.codeAngle = static_cast<std::uint16_t>(r.angle);
        b.codeRect = r.rect;
        EXPECT_EQ(CodePaint(&b), r.err) << r.angle << " " << r.rect.right << "x" << r.rect.bottom;
    }
}

TEST(DataMatrixSymbol, RotationsAreTurnedImages) {
    // 12 x 12 has the fixed corner modules; each angle is the angle-0 image turned.
    char data[] = "ABCDE";
    const int n = 12;
    std::vector<std::string> base;
    for (int angle = 0; angle < 4; ++angle) {
        Canvas canvas(100);
        TYcodeBlk b{};
        b.codeID = CODE_TYPE_DATAMATRIX;
        b.codeStr = data;
        b.codeDots = 1;
        b.codeAngle = static_cast<std::uint16_t>(angle);
        b.grafHdl = &canvas.port;
        b.codeRect = TYgrRect{20, 20, 20 + n, 20 + n};
        ASSERT_EQ(CodePaint(&b), 0);
        const std::vector<std::string> rows = Rows(canvas, n, n);
        if (angle == 0) {
            base = rows;
            // The border takes up indexes 0 and 11, so the data area runs from 1 to 10. The two
            // cells checked are (9, 9) and (10, 10), on the diagonal into its bottom-right corner.
            EXPECT_EQ(base[n - 3][n - 3], '1');  // fixed corner: bottom-right data cell dark
            EXPECT_EQ(base[n - 2][n - 2], '1');
            continue;
        }
        for (int y = 0; y < n; ++y) {
            for (int x = 0; x < n; ++x) {
                char want = 0;
                // Each case names the angle-0 pixel that should appear at (x, y). For angle 1 the
                // top-left pixel comes from base[11][0], the old bottom-left corner, which is a
                // clockwise turn; for angle 3 it comes from base[0][11], the old top-right corner.
                switch (angle) {
                    case 1: want = base[n - 1 - x][y]; break;       // clockwise quarter turn
                    case 2: want = base[n - 1 - y][n - 1 - x]; break;
                    default: want = base[x][n - 1 - y]; break;
                }
                ASSERT_EQ(rows[y][x], want) << "angle " << angle << " at " << x << "," << y;
            }
        }
    }
}

namespace {



// The reader's "Bytes:" line as bytes (hex pairs).
std::string DmBytesOf(const std::string& report) {
    const std::size_t at = report.find("Bytes:");
    // A readable marker instead of an empty string, so a failed comparison shows that the reader
    // printed no result at all.
    if (at == std::string::npos) return "<no Bytes line>";
    std::string out;
    // The 6 skips the label itself. What remains of the line is split at blanks, so "Bytes: 31 32"
    // becomes "12".
    std::stringstream ss(report.substr(at + 6, report.find('\n', at) - at - 6));
    std::string hex;
    while (ss >> hex) out += static_cast<char>(std::stoi(hex, nullptr, 16));
    return out;
}

}  // namespace

TEST(DataMatrixDecode, PaintedSymbolsReadBack) {
    std::string binary;
    for (int i = 0; i < 40; ++i) binary += static_cast<char>((i * 53 + 128) & 0xFF);
    std::string binary260;
    for (int i = 0; i < 260; ++i) binary260 += static_cast<char>((i * 131 + 7) & 0xFF);
    std::string digits1400;
    for (int i = 0; i < 1400; ++i) digits1400 += static_cast<char>('0' + (i * 7 + i / 10) % 10);
    std::string digits3000;
    for (int i = 0; i < 3000; ++i) digits3000 += static_cast<char>('0' + (i * 3 + i / 7) % 10);
    std::string mixed = "Order 4711: 3x Coffee, 2x Tea / total EUR 12.80 -- thank you!";
    // The expected bytes are a column of their own because of GS1: 0x80 in the input is painted as
    // FNC1, which the reader reports as 0x1D. In the other rows input and output are equal.
    const struct {
        std::string data;
        int rows, cols;     // 0, 0 automatic square; 0, 1 automatic rectangle
        std::uint32_t flags;
        std::string expect;  // bytes the reader reports
    } cases[] = {
        {"123456", 0, 0, 0, "123456"},
        {"0123456789012345678901234567890123456789", 0, 0, 0, "0123456789012345678901234567890123456789"},
        {"Hello 8x32", 0, 1, 0, "Hello 8x32"},
        {"THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG 0123456789", 0, 0, 0,
         "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG 0123456789"},
        {"the quick brown fox jumps over the lazy dog", 0, 1, 0, "the quick brown fox jumps over the lazy dog"},
        {"ABC*>\rDEF*>\r123*>\rXYZ*>\rABCDEFGH*>\r", 0, 0, 0, "ABC*>\rDEF*>\r123*>\rXYZ*>\rABCDEFGH*>\r"},
        {"AIM.AIM.AIM.A:B;C=D<E>F?G@H[I]J^K_L", 0, 0, 0, "AIM.AIM.AIM.A:B;C=D<E>F?G@H[I]J^K_L"},
        {binary, 0, 0, 0, binary},
        {mixed, 0, 0, 0, mixed},
        {"ABCDE", 12, 12, 0, "ABCDE"},
        {"Fixed 16 x 48 rectangle", 16, 48, 0, "Fixed 16 x 48 rectangle"},
        {std::string("0112345678901231") + "10ABC123\x80" "3103000250", 0, 0, CODE_GS1,
         std::string("0112345678901231") + "10ABC123\x1d" "3103000250"},
        {std::string(300, 'x') + std::string(200, '7'), 0, 0, 0, std::string(300, 'x') + std::string(200, '7')},
        // Base 256 with a two-byte length, 64 x 64 (two blocks).
        {binary260, 0, 0, 0, binary260},
        // 104 x 104 (six blocks) and 144 x 144 (ten blocks, the readers' order of its checks).
        {digits1400, 0, 0, 0, digits1400},
        {digits3000, 0, 0, 0, digits3000},
    };
    int n = 0;
    for (const auto& c : cases) {
        for (int angle = 0; angle < 4; ++angle) {
            const int dots = 3;
            std::string data = c.data;
            TYcodeBlk b = Block(data.data(), nullptr, dots, angle);
            // The length has to be explicit because the data may contain a NUL: in binary260 the
            // byte at index 211 is (211*131 + 7) mod 256 = 0.
            b.codeStringSizeLinear = static_cast<std::uint16_t>(data.size());
            b.codeRows = static_cast<std::int16_t>(c.rows);
            b.codeCols = static_cast<std::int16_t>(c.cols);
            b.codeFlags = c.flags | CODE_RUHEL | CODE_RUHER | CODE_RUHET | CODE_RUHEB;
            ASSERT_EQ(CodeInfoSend(&b), 0) << c.expect;
            // The reader finds symbols best in an image of about their own shape.
            const bool turned = angle == 1 || angle == 3;
            // CodeInfoSend reports the unturned size, so width and height are swapped here for a
            // quarter turn. The extra 40 leaves 20 dots on each side, matching the rectangle
            // below. The canvas can only be created after the info call, which supplies these
            // numbers.
            const int w = (turned ? b.codeInfo.codeHoehe : b.codeInfo.codeBreite) + 40;
            const int h = (turned ? b.codeInfo.codeBreite : b.codeInfo.codeHoehe) + 40;
            Canvas canvas(w, h);
            b.grafHdl = &canvas.port;
            b.codeRect = TYgrRect{20, 20, static_cast<std::int16_t>(w - 20), static_cast<std::int16_t>(h - 20)};
            ASSERT_EQ(CodePaint(&b), 0) << c.expect;
            const std::string file = g_dmDir + "/dm" + std::to_string(n++) + ".bmp";
            CodeTestBmpWrite(file, canvas.port.portBits);
            // ZXingReader must be installed and on the search path; without it there is no Bytes
            // line and the comparison fails. Error output is merged in so that it appears in the
            // failure message.
            const std::string report = CodeTestCommandOutput("ZXingReader -format DataMatrix " + file + " 2>&1");
            EXPECT_EQ(DmBytesOf(report), c.expect) << report << " angle " << angle << " file " << file;
            // GS1 symbols start with FNC1: the reader names them ]d2.
            EXPECT_EQ(report.find("]d2") != std::string::npos, (c.flags & CODE_GS1) != 0) << report;
        }
    }
}

TEST(DataMatrixSymbol, PortFillAndOverflowDrawing) {
    // Painting through the port's fill gives the same bitmap as direct writes.
    char data[] = "Patch 7 draws every module through the port";
    std::vector<std::uint8_t> direct;
    for (int patch : {0, 1}) {
        Canvas canvas(200);
        TYcodeBlk b = Block(data, &canvas.port, 3, 1);
        b.codeRect = TYgrRect{10, 10, 190, 190};
        g_CodePatch[7] = patch;
        const KelErr err = CodePaint(&b);
        // The patch is global, so it is cleared before the ASSERT: a failing ASSERT leaves the
        // function at once and would keep it switched on for the tests that follow.
        g_CodePatch[7] = 0;
        ASSERT_EQ(err, 0);
        const TYgrBitMap& bm = canvas.port.portBits;
        // Copied because the canvas and its bitmap are gone at the end of this pass, while the
        // next pass still compares with them.
        std::vector<std::uint8_t> bits(bm.baseAddr, bm.baseAddr + bm.rowBytes * 200);
        if (patch == 0) {
            direct = bits;
            // Guards the comparison in the second pass: two blank bitmaps would also be equal.
            EXPECT_NE(std::count(bits.begin(), bits.end(), 0), static_cast<long>(bits.size()));
        } else {
            EXPECT_EQ(bits, direct);
        }
    }
    // Too little room: 4701, nothing drawn; with CODE_OVFDRAW drawn anyway (clipped to
    // the port) and the overflow still reported.
    for (std::uint32_t flags : {0u, CODE_OVFDRAW}) {
        Canvas canvas(100);
        TYcodeBlk b = Block(data, &canvas.port, 3, 0);
        // The room is 20 by 20 dots. At 3 dots per module even the smallest symbol, 10 x 10, needs
        // 30, so the overflow does not depend on the size chosen for the text.
        b.codeRect = TYgrRect{10, 10, 30, 30};
        b.codeFlags = flags;
        EXPECT_EQ(CodePaint(&b), CODE_OVF_E);
        const TYgrBitMap& bm = canvas.port.portBits;
        // Counts bytes with at least one dark pixel, not pixels; that is enough to tell an
        // untouched bitmap from a drawn one.
        const long dark = std::count_if(bm.baseAddr, bm.baseAddr + bm.rowBytes * 100, [](std::uint8_t v) { return v != 0; });
        EXPECT_EQ(dark > 0, flags != 0);
    }
}
