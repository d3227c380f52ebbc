// MaxiCode: the code-set and module-map tables against the standards'
// files, GF(64) check codewords against an independent long division and a
// reference symbol, the structured carrier message, the code-set switching,
// mode selection, refusals, geometry, INFO and PAINT, and painted symbols
// read back by ZXingReader.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kel/code/code.h"
#include "kel/code/code_maxicode.h"
#include "kel/code/tests/code_test_image.h"
#include "kel/font/font.h"
#include "kel/gr/gr.h"

namespace {

std::string g_maxiDir;
const auto* const g_maxiEnv =
    ::testing::AddGlobalTestEnvironment(new CodeTestEnv("kov_code_maxi_", &g_maxiDir));

std::string MaxiStandardsDir() {
    std::string here = __FILE__;  // .../main/kel/code/tests/code_maxicode_test.cpp
    for (int i = 0; i < 5; ++i) here = here.substr(0, here.rfind('/'));
    return here + "/shared/standards";
}

// Rows of a CSV file without its header, split at commas.
std::vector<std::vector<std::string>> CsvRows(const std::string& name) {
    std::ifstream in(MaxiStandardsDir() + "/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, ',')) cells.push_back(cell);
        if (!line.empty() && line.back() == ',') cells.emplace_back();
        rows.push_back(cells);
    }
    return rows;
}

// The integer lists that follow `key` in a JSON file, in order.
std::vector<std::vector<int>> JsonLists(const std::string& name, const std::string& key) {
    std::ifstream in(MaxiStandardsDir() + "/" + name);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<int>> lists;
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        // Only a key followed by a list, not the same word inside a text.
        const std::size_t open = text.find_first_not_of(" :", at + key.size());
        if (open == std::string::npos || text[open] != '[') continue;
        const std::size_t close = text.find(']', open);
        std::vector<int> list;
        std::stringstream ss(text.substr(open + 1, close - open - 1));
        std::string item;
        while (std::getline(ss, item, ',')) list.push_back(std::stoi(item));
        lists.push_back(list);
    }
    return lists;
}

// GF(64) arithmetic written out: shift and add, reduced by x^6 + x + 1.
int Gf64Mul(int a, int b) {
    int product = 0;
    for (int i = 0; i < 6; ++i) {
        if ((b >> i) & 1) product ^= a << i;
    }
    for (int bit = 11; bit >= 6; --bit) {
        if ((product >> bit) & 1) product ^= 0x43 << (bit - 6);
    }
    return product;
}

int Gf64Pow2(int e) {
    int v = 1;
    for (int i = 0; i < e; ++i) v = Gf64Mul(v, 2);
    return v;
}

// g(x) = (x + 2^1) ... (x + 2^k), highest degree first, leading 1 included.
std::vector<int> GeneratorByHand(int k) {
    std::vector<int> g{1};
    for (int i = 1; i <= k; ++i) {
        std::vector<int> next(g.size() + 1, 0);
        const int root = Gf64Pow2(i);
        for (std::size_t j = 0; j < g.size(); ++j) {
            next[j] ^= g[j];
            next[j + 1] ^= Gf64Mul(g[j], root);
        }
        g = next;
    }
    return g;
}

// The remainder of data(x) x^k divided by g(x), by long division.
std::vector<int> RemainderByHand(const std::vector<int>& data, int k) {
    const std::vector<int> g = GeneratorByHand(k);
    std::vector<int> work(data);
    work.resize(data.size() + static_cast<std::size_t>(k), 0);
    for (std::size_t i = 0; i < data.size(); ++i) {
        const int factor = work[i];
        if (factor == 0) continue;
        for (std::size_t j = 0; j < g.size(); ++j) work[i + j] ^= Gf64Mul(g[j], factor);
    }
    return std::vector<int>(work.end() - k, work.end());
}

std::vector<int> Secondary(const std::string& text, int* set = nullptr, KelErr* err = nullptr) {
    std::uint8_t out[200] = {};
    int count = 0;
    int s = -1;
    const KelErr e = CodeMaxiSecondary(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<int>(text.size()),
                                       out, 200, &count, &s);
    if (err != nullptr) {
        *err = e;
    } else {
        EXPECT_EQ(e, 0) << text;
    }
    if (set != nullptr) *set = s;
    return std::vector<int>(out, out + count);
}

std::vector<std::uint8_t> Encoded(const std::string& data, int* mode, KelErr expect = 0) {
    std::vector<std::uint8_t> cw(CODE_MAXI_CODEWORDS, 0);
    EXPECT_EQ(CodeMaxiEncode(reinterpret_cast<const std::uint8_t*>(data.data()), static_cast<int>(data.size()),
                             cw.data(), mode),
              expect)
        << data;
    return cw;
}

struct MaxiCanvas {
    std::uint16_t id = 0;
    TYgrPort port{};
    MaxiCanvas(int width, int height) {
        EXPECT_EQ(GrDevCreateSimple(static_cast<std::int16_t>(width), static_cast<std::int16_t>(height), GR_COLOR_MONO,
                                    0, "maxitest", &id),
                  0);
        TYgrDevBlk* dev = GrDevGet(id);
        EXPECT_NE(dev, nullptr);
        GrPortInit(dev, &port);
    }
    ~MaxiCanvas() { GrDevDispose(id); }
    bool Dark(int x, int y) const {
        const TYgrBitMap& bm = port.portBits;
        return ((bm.baseAddr[y * bm.rowBytes + x / 8] >> (7 - x % 8)) & 1) != 0;
    }
    std::vector<std::uint8_t> Bits() const {
        const TYgrBitMap& bm = port.portBits;
        return std::vector<std::uint8_t>(bm.baseAddr, bm.baseAddr + bm.rowBytes * (bm.bounds.bottom - bm.bounds.top));
    }
};

TYcodeBlk MaxiBlock(std::string* data, TYgrPort* port, int dp10mm) {
    TYcodeBlk b{};
    b.codeID = CODE_TYPE_MAXICODE;
    b.codeStr = data->data();
    b.codeStringSizeLinear = static_cast<std::uint16_t>(data->size());
    b.codeDp10mm = static_cast<std::int16_t>(dp10mm);
    b.codeRect = TYgrRect{20, 20, 360, 360};
    b.grafHdl = port;
    return b;
}

const std::string kGs = "\x1d";

std::string Repeat(const std::string& s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += s;
    return out;
}
const std::string kHeader = "[)>\x1e" "01\x1d";

}  // namespace

TEST(MaxiCodeTables, CodeSetsAndModuleMapEqualTheStandardsFiles) {
    const auto sets = CsvRows("maxicode_code_sets.csv");
    ASSERT_EQ(sets.size(), 64u);
    for (const auto& row : sets) {
        const int value = std::stoi(row[0]);
        for (int s = 0; s < 5; ++s) {
            const std::string& cell = row[1 + static_cast<std::size_t>(s)];
            const bool isByte = !cell.empty() && cell.find_first_not_of("0123456789") == std::string::npos;
            EXPECT_EQ(kCodeMaxiSets[s][value], isByte ? std::stoi(cell) : -1) << "set " << s << " value " << value;
        }
    }
    const auto map = CsvRows("maxicode_module_map.csv");
    ASSERT_EQ(map.size(), 990u);
    int data = 0;
    int dark = 0;
    for (const auto& row : map) {
        const int r = std::stoi(row[0]);
        const int c = std::stoi(row[1]);
        const std::string& kind = row[2];
        const int expect = kind == "data" ? std::stoi(row[3]) : kind == "fixed_dark" ? -1 : 0;
        EXPECT_EQ(kCodeMaxiModuleMap[r][c], expect) << "row " << r << " column " << c;
        data += kind == "data";
        dark += kind == "fixed_dark";
    }
    EXPECT_EQ(data, 864);
    EXPECT_EQ(dark, 13);
    // Every byte has a set; space takes the first value of each set that has it.
    for (int b = 0; b < 256; ++b) {
        bool any = false;
        for (int s = 0; s < 5; ++s) any = any || CodeMaxiValue(s, b) >= 0;
        EXPECT_TRUE(any) << b;
    }
    EXPECT_EQ(CodeMaxiValue(CODE_MAXI_SET_A, ' '), 32);
    EXPECT_EQ(CodeMaxiValue(CODE_MAXI_SET_B, ' '), 47);
    EXPECT_EQ(CodeMaxiValue(CODE_MAXI_SET_E, 0x1D), 33);
    EXPECT_EQ(CodeMaxiValue(5, 'A'), -1);
}

TEST(MaxiCodeReedSolomon, GeneratorsAndChecksAgainstLongDivision) {
    // The generators equal both the standards' lists and the product of
    // their roots multiplied out here.
    const auto lists = JsonLists("maxicode_rs_generators.json", "\"coefficients_high_to_low\"");
    ASSERT_EQ(lists.size(), 3u);
    const int ks[3] = {10, 20, 28};
    for (int i = 0; i < 3; ++i) {
        std::uint8_t g[28] = {};
        ASSERT_EQ(CodeMaxiGenerator(ks[i], g), 0);
        const std::vector<int> byHand = GeneratorByHand(ks[i]);
        for (int j = 0; j < ks[i]; ++j) {
            EXPECT_EQ(g[j], lists[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)]) << ks[i] << " " << j;
            EXPECT_EQ(g[j], byHand[static_cast<std::size_t>(j) + 1]) << ks[i] << " " << j;
        }
    }
    std::uint8_t g[28];
    EXPECT_EQ(CodeMaxiGenerator(12, g), CODE_DAT_E);

    // A tiny division written out: with the roots 2 and 4,
    // g2(x) = (x + 2)(x + 4) = x^2 + 6x + 8. Data (1, 0) is x, times x^2 is
    // x^3 = x (6x + 8) = 6x^2 + 8x = 6 (6x + 8) + 8x mod g2, and in GF(64)
    // 6 * 6 = (x^2 + x)^2 = x^4 + x^2 = 20 and 6 * 8 = x^5 + x^4 = 48, so the
    // remainder is (20 + 8) x + 48 = 28x + 48.
    EXPECT_EQ(Gf64Mul(6, 6), 20);
    EXPECT_EQ(Gf64Mul(6, 8), 48);
    EXPECT_EQ(RemainderByHand({1, 0}, 2), (std::vector<int>{28, 48}));

    // A whole symbol of each mode: the primary block and both secondary
    // blocks carry the remainder of their data, and the reference symbol's
    // check codewords come out again from its data codewords.
    for (const std::string& data : {std::string("Short one"), std::string(80, 'W'),
                                   "152382802" + kGs + "840" + kGs + "001" + kGs + "1Z00004951"}) {
        int mode = 0;
        const auto cw = Encoded(data, &mode);
        const int secData = mode == 5 ? 68 : 84;
        const int checks = mode == 5 ? 28 : 20;
        EXPECT_EQ(RemainderByHand(std::vector<int>(cw.begin(), cw.begin() + 10), 10),
                  std::vector<int>(cw.begin() + 10, cw.begin() + 20))
            << data;
        for (int block = 0; block < 2; ++block) {
            std::vector<int> blockData;
            std::vector<int> blockChecks;
            for (int i = block; i < secData; i += 2) blockData.push_back(cw[20 + static_cast<std::size_t>(i)]);
            for (int i = block; i < 2 * checks; i += 2) {
                blockChecks.push_back(cw[20 + static_cast<std::size_t>(secData + i)]);
            }
            EXPECT_EQ(RemainderByHand(blockData, checks), blockChecks) << data << " block " << block;
        }
    }
    const auto reference = JsonLists("reference_symbols.json", "\"codewords\"");
    std::vector<int> ref;
    for (const auto& l : reference) {
        if (l.size() == 144) ref = l;
    }
    ASSERT_EQ(ref.size(), 144u);
    std::vector<std::uint8_t> cw(ref.begin(), ref.end());
    std::fill(cw.begin() + 10, cw.begin() + 20, 0);
    std::fill(cw.begin() + 104, cw.end(), 0);
    ASSERT_EQ(CodeMaxiErrorCorrection(cw.data(), 4), 0);
    EXPECT_EQ(std::vector<int>(cw.begin(), cw.end()), ref);
    EXPECT_EQ(CodeMaxiErrorCorrection(cw.data(), 6), CODE_DAT_E);
    EXPECT_EQ(CodeMaxiErrorCorrection(cw.data(), 1), CODE_DAT_E);
}

TEST(MaxiCodePrimary, BitLayoutOfTheStructuredCarrierMessage) {
    // Worked out from the standard's bit layout: mode 2, 152382802 (9 digits),
    // country 840, class 001; mode 3, "B1050 ", 056, 999.
    std::uint8_t cw[10] = {};
    ASSERT_EQ(CodeMaxiPrimary(cw, 2, "152382802", 9, 840, 1), 0);
    EXPECT_EQ(std::vector<int>(cw, cw + 10), (std::vector<int>{34, 20, 45, 20, 17, 18, 2, 18, 7, 0}));
    ASSERT_EQ(CodeMaxiPrimary(cw, 3, "B1050", 5, 56, 999), 0);
    EXPECT_EQ(std::vector<int>(cw, cw + 10), (std::vector<int>{3, 8, 28, 13, 28, 44, 0, 14, 28, 62}));

    // More fields, each bit put where the layout file says.
    const auto layout = CsvRows("maxicode_primary_message.csv");
    ASSERT_EQ(layout.size(), 60u);
    const struct {
        int mode;
        const char* postcode;
        int country, service;
    } cases[] = {
        {2, "0", 0, 0}, {2, "999999999", 999, 999}, {2, "12345", 276, 12}, {3, "AB1 CD", 826, 345}, {3, "Z", 1, 2},
    };
    for (const auto& c : cases) {
        const int len = static_cast<int>(std::strlen(c.postcode));
        ASSERT_EQ(CodeMaxiPrimary(cw, c.mode, c.postcode, len, c.country, c.service), 0) << c.postcode;
        auto field = [&](const std::string& name) -> long long {
            if (name == "mode") return c.mode;
            if (name == "country") return c.country;
            if (name == "service") return c.service;
            if (name == "postcode") return std::atoll(c.postcode);
            if (name == "postcode_length") return len;
            const int k = name[4] - '1';  // charN
            const int ch = k < len ? static_cast<unsigned char>(c.postcode[k]) : ' ';
            return CodeMaxiValue(CODE_MAXI_SET_A, ch);
        };
        int expect[10] = {};
        for (const auto& row : layout) {
            const std::string& cell = row[c.mode == 2 ? 2 : 3];
            const std::size_t colon = cell.find(':');
            const long long v = field(cell.substr(0, colon));
            if ((v >> std::stoi(cell.substr(colon + 1))) & 1) expect[std::stoi(row[0])] |= 1 << std::stoi(row[1]);
        }
        EXPECT_EQ(std::vector<int>(cw, cw + 10), std::vector<int>(expect, expect + 10)) << c.postcode;
    }

    // Refusals: the module's bad-data code.
    const struct {
        int mode;
        const char* postcode;
        int country, service;
    } bad[] = {
        {2, "12A45", 840, 1},       // letter in a numeric code
        {2, "1234567890", 840, 1},  // ten digits
        {2, "", 840, 1},            // empty
        {3, "ab123", 840, 1},       // lower case is not in code set A
        {3, "ABCDEFG", 840, 1},     // seven characters
        {3, "AB\x1d" "C", 840, 1},  // GS ends a postal code
        {2, "12345", 1000, 1},      // country of four digits
        {3, "AB", 840, 1000},       // service class of four digits
        {4, "12345", 840, 1},       // no structured carrier message in mode 4
        {1, "12345", 840, 1},
    };
    for (const auto& c : bad) {
        EXPECT_EQ(CodeMaxiPrimary(cw, c.mode, c.postcode, static_cast<int>(std::strlen(c.postcode)), c.country,
                                  c.service),
                  CODE_DAT_E)
            << c.mode << " " << c.postcode;
    }
}

TEST(MaxiCodeSecondary, CodeSetSwitchingNumericShiftAndPadding) {
    const struct {
        std::string text;
        std::vector<int> codewords;
        int endSet;
    } cases[] = {
        {"AB", {1, 2}, CODE_MAXI_SET_A},
        {"Ab", {1, 59, 2}, CODE_MAXI_SET_A},                      // shift B for one character
        {"abc", {63, 1, 2, 3}, CODE_MAXI_SET_B},                  // latch B for more
        {"abA", {63, 1, 2, 59, 1}, CODE_MAXI_SET_B},              // shift A
        {"ab12cd", {63, 1, 2, 56, 49, 50, 3, 4}, CODE_MAXI_SET_B},  // 2 shift A
        {"ab123c", {63, 1, 2, 57, 49, 50, 51, 3}, CODE_MAXI_SET_B},  // 3 shift A
        {"ab1234", {63, 1, 2, 63, 49, 50, 51, 52}, CODE_MAXI_SET_A},  // latch A
        {"123456789", {31, 7, 22, 60, 52, 21}, CODE_MAXI_SET_A},  // 123456789 in base 64: 7 22 60 52 21
        {"A123456789B", {1, 31, 7, 22, 60, 52, 21, 2}, CODE_MAXI_SET_A},
        {"12345678", {49, 50, 51, 52, 53, 54, 55, 56}, CODE_MAXI_SET_A},  // eight digits stay single
        {"\xC0", {60, 0}, CODE_MAXI_SET_A},                       // shift C
        {"\xC0\xC1", {60, 0, 60, 1}, CODE_MAXI_SET_A},
        {"\xC0\xC1\xC2" "A", {60, 60, 0, 1, 2, 58, 1}, CODE_MAXI_SET_A},  // lock C, latch A
        {"\xC0\xC1\xC2" "ab", {60, 60, 0, 1, 2, 63, 1, 2}, CODE_MAXI_SET_B},  // the longer run: B
        {"\xC0\xC1\xC2,", {60, 60, 0, 1, 2, 63, 48}, CODE_MAXI_SET_B},    // a tie goes to B
        {"\x01", {62, 1}, CODE_MAXI_SET_A},                       // control characters: shift E
        {"\x01\x02\x03", {62, 62, 1, 2, 3}, CODE_MAXI_SET_E},        // lock E
        {"a\xE0", {59, 1, 61, 0}, CODE_MAXI_SET_A},               // shift B, then shift D from A
        {"ab\xE0", {63, 1, 2, 61, 0}, CODE_MAXI_SET_B},           // shift D from B
    };
    for (const auto& c : cases) {
        int set = -1;
        EXPECT_EQ(Secondary(c.text, &set), c.codewords) << c.text;
        EXPECT_EQ(set, c.endSet) << c.text;  // a shift leaves the set as it was
    }
    // Bounded output: 4709 when the text needs more codewords than allowed.
    std::uint8_t out[4];
    int count = 0;
    int set = 0;
    EXPECT_EQ(CodeMaxiSecondary(reinterpret_cast<const std::uint8_t*>("abcde"), 5, out, 4, &count, &set),
              CODE_DAT_SIZE_E);
    EXPECT_LE(count, 4);

    const struct {
        int set;
        std::vector<int> pads;
    } pads[] = {
        {CODE_MAXI_SET_A, {33, 33, 33}},
        {CODE_MAXI_SET_B, {33, 33, 33}},
        {CODE_MAXI_SET_C, {58, 33, 33}},
        {CODE_MAXI_SET_D, {58, 33, 33}},
        {CODE_MAXI_SET_E, {29, 29, 29}},
    };
    for (const auto& p : pads) {
        std::uint8_t buf[3] = {};
        ASSERT_EQ(CodeMaxiPadding(buf, 3, p.set), 0);
        EXPECT_EQ(std::vector<int>(buf, buf + 3), p.pads) << p.set;
    }
    std::uint8_t many[100];
    EXPECT_EQ(CodeMaxiPadding(many, 94, CODE_MAXI_SET_A), CODE_DAT_E);
}

TEST(MaxiCodeMode, SelectionAndTheSymbolsCodewords) {
    const struct {
        std::string data;
        int mode;  // after the encodation (mode 5 for short mode-4 data)
        bool header;
        std::string postcode;
    } cases[] = {
        {"152382802" + kGs + "840" + kGs + "001" + kGs + "rest", 2, false, "152382802"},
        {"12345" + kGs + "840" + kGs + "001" + kGs, 2, false, "12345"},  // a numeric code of five digits
        {"B1050" + kGs + "056" + kGs + "999" + kGs + "x", 3, false, "B1050"},
        {"AB1 CD" + kGs + "826" + kGs + "345" + kGs + "x", 3, false, "AB1 CD"},
        {kHeader + "96" + "123456789" + kGs + "840" + kGs + "001" + kGs + "1234567X", 2, true, "123456789"},
        {kHeader + "96" + "W1T1JY" + kGs + "826" + kGs + "001" + kGs + "more", 3, true, "W1T1JY"},
        // Malformed carrier fields: mode 4 (here short enough for mode 5).
        {kHeader + "9A" + "123456789" + kGs + "840" + kGs + "001" + kGs, 5, false, ""},  // year not digits
        {"1234567890" + kGs + "840" + kGs + "001" + kGs, 5, false, ""},  // ten digits, seven or more for mode 3
        {"12345" + kGs + "84" + kGs + "001" + kGs, 5, false, ""},        // two-digit country
        {"12345" + kGs + "840" + kGs + "001", 5, false, ""},             // no GS after the class
        {"ab123" + kGs + "840" + kGs + "001" + kGs, 5, false, ""},       // lower case postal code
        {kGs + "840" + kGs + "001" + kGs, 5, false, ""},                 // empty postal code
        {std::string(50, 'A'), 5, false, ""},
        {std::string(80, 'A'), 4, false, ""},
        {std::string(76, 'A'), 5, false, ""},  // 77 codewords with the mode: 462 bits
        {std::string(77, 'A'), 4, false, ""},
    };
    for (const auto& c : cases) {
        TYcodeMaxiSelect sel;
        CodeMaxiModeGet(reinterpret_cast<const std::uint8_t*>(c.data.data()), static_cast<int>(c.data.size()), &sel);
        EXPECT_EQ(sel.header, c.header) << c.data;
        EXPECT_EQ(std::string(sel.postcode, static_cast<std::size_t>(sel.postcodeLength)), c.postcode) << c.data;
        int mode = 0;
        const auto cw = Encoded(c.data, &mode);
        EXPECT_EQ(mode, c.mode) << c.data;
        EXPECT_EQ(cw[0] & 15, c.mode) << c.data;
    }
    // The header and year lead the secondary message; year and the seven
    // digits behind the primary fields form one numeric shift (961234567).
    int mode = 0;
    const auto cw = Encoded(kHeader + "96" + "123456789" + kGs + "840" + kGs + "001" + kGs + "1234567X", &mode);
    const std::vector<int> lead(cw.begin() + 20, cw.begin() + 36);
    EXPECT_EQ(lead, (std::vector<int>{59, 42, 41, 59, 40, 30, 48, 49, 29, 31, 57, 18, 52, 26, 7, 24}));
    // Mode 4: nine data codewords in the primary message, the rest from 20 on.
    const auto m4 = Encoded(std::string(80, 'B'), &mode);
    EXPECT_EQ(std::vector<int>(m4.begin() + 1, m4.begin() + 10), std::vector<int>(9, 2));
    EXPECT_EQ(std::vector<int>(m4.begin() + 20, m4.begin() + 91), std::vector<int>(71, 2));
    EXPECT_EQ(std::vector<int>(m4.begin() + 91, m4.begin() + 104), std::vector<int>(13, 33));
}

TEST(MaxiCodeMode, RefusedData) {
    const struct {
        std::string data;
        KelErr err;
    } cases[] = {
        {"", CODE_DAT_E},
        {std::string(94, 'A'), CODE_DAT_SIZE_E},   // 95 codewords with the mode
        {std::string(93, 'A'), 0},                 // exactly full
        {Repeat("\x01" "A", 31), 0},                 // each control character costs a shift: 93
        {Repeat("\x01" "A", 32), CODE_DAT_SIZE_E},
        {"152382802" + kGs + "840" + kGs + "001" + kGs + std::string(85, 'A'), CODE_DAT_SIZE_E},
        {"152382802" + kGs + "840" + kGs + "001" + kGs + std::string(84, 'A'), 0},
    };
    for (const auto& c : cases) {
        int mode = 0;
        Encoded(c.data, &mode, c.err);
    }
}

TEST(MaxiCodeGeometry, PitchesBitmapsAndBullseye) {
    const struct {
        int dp10mm;
        int pitch, rowPitch, moduleWidth, moduleHeight, side;
    } cases[] = {
        {80, 7, 6, 9, 8, 61},
        {120, 10, 9, 10, 12, 93},
        {55, 5, 4, 9, 6, 43},  // the first candidate fails; the search finds 5
    };
    for (const auto& c : cases) {
        TYcodeMaxiGeometry g;
        ASSERT_EQ(CodeMaxiGeometry(c.dp10mm, &g), 0) << c.dp10mm;
        EXPECT_EQ(g.pitch, c.pitch) << c.dp10mm;
        EXPECT_EQ(g.rowPitch, c.rowPitch) << c.dp10mm;
        EXPECT_EQ(g.moduleWidth, c.moduleWidth) << c.dp10mm;
        EXPECT_EQ(g.moduleHeight, c.moduleHeight) << c.dp10mm;
        EXPECT_EQ(g.bullseyeSide, c.side) << c.dp10mm;
    }
    TYcodeMaxiGeometry g;
    EXPECT_EQ(CodeMaxiGeometry(10, &g), CODE_INIT_E);
    EXPECT_EQ(CodeMaxiGeometry(0, &g), CODE_INIT_E);

    // At 80: rings 4 dots wide at outer radii 30, 20 and 9; the centre light.
    const int side = 61;
    const int rowBytes = 8;
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(rowBytes * side), 0);
    CodeMaxiBullseye(80, side, bits.data());
    auto dark = [&](int x, int y) { return ((bits[static_cast<std::size_t>(y * rowBytes + x / 8)] >> (7 - x % 8)) & 1) != 0; };
    const int c = 30;
    const struct {
        int radius;
        bool dark;
    } radii[] = {{0, false}, {3, false}, {6, true}, {8, true}, {11, false}, {15, false}, {17, true}, {20, true},
                 {22, false}, {25, false}, {27, true}, {30, true}};
    for (const auto& r : radii) {
        for (const auto& d : {std::pair<int, int>{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
            EXPECT_EQ(dark(c + d.first * r.radius, c + d.second * r.radius), r.dark) << r.radius;
        }
    }
    // No pinholes: every pixel strictly inside a ring is dark.
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const int d2 = (x - c) * (x - c) + (y - c) * (y - c);
            for (const int outer : {30, 20, 9}) {
                if (d2 < outer * outer && d2 > (outer - 3) * (outer - 3)) {
                    EXPECT_TRUE(dark(x, y)) << x << "," << y;
                }
            }
        }
    }
}

TEST(MaxiCodeHandler, InfoPaintRoomAndResolution) {
    std::string data = "Room and resolution";
    MaxiCanvas canvas(400, 400);
    const struct {
        int dp10mm;
        std::uint32_t flags;
        int width, height;
        KelErr err;
    } cases[] = {
        {80, CODE_RUHEL | CODE_RUHER | CODE_RUHET | CODE_RUHEB, 220, 220, 0},
        {80, 0, 210, 210, 0},
        {80, CODE_RUHEL, 215, 210, 0},
        {120, CODE_RUHET | CODE_RUHEB, 300, 310, 0},
        {100, 0, 0, 0, CODE_RES_E},
        {0, 0, 0, 0, CODE_RES_E},
    };
    for (const auto& c : cases) {
        TYcodeBlk b = MaxiBlock(&data, &canvas.port, c.dp10mm);
        b.codeFlags = c.flags;
        EXPECT_EQ(CodeInfoSend(&b), c.err) << c.dp10mm;
        EXPECT_EQ(CodePaint(&b), c.err) << c.dp10mm;
        if (c.err != 0) continue;
        EXPECT_EQ(b.codeInfo.codeBreite, c.width);
        EXPECT_EQ(b.codeInfo.codeHoehe, c.height);
        // PAINT needs exactly the room INFO reports.
        b.codeRect = TYgrRect{0, 0, static_cast<std::int16_t>(c.width), static_cast<std::int16_t>(c.height)};
        EXPECT_EQ(CodePaint(&b), 0);
        b.codeRect.right = static_cast<std::int16_t>(c.width - 1);
        EXPECT_EQ(CodePaint(&b), CODE_OVF_E);
        b.codeRect.right = static_cast<std::int16_t>(c.width);
        b.codeRect.bottom = static_cast<std::int16_t>(c.height - 1);
        EXPECT_EQ(CodePaint(&b), CODE_OVF_E);
    }
    std::string empty;
    TYcodeBlk b = MaxiBlock(&empty, &canvas.port, 80);
    b.codeStringSizeLinear = 0;
    EXPECT_EQ(CodePaint(&b), CODE_DAT_E);
    EXPECT_EQ(CodeCheck(&b), 0);
    std::string tooLong(120, 'Q');
    b = MaxiBlock(&tooLong, &canvas.port, 80);
    EXPECT_EQ(CodePaint(&b), CODE_DAT_SIZE_E);
}

TEST(MaxiCodeHandler, DrawnInsideItsSquareUnturnedWithThePenRestored) {
    std::string data = "152382802" + kGs + "840" + kGs + "001" + kGs + "Drawn where INFO says";
    for (int dp : {80, 120}) {
        std::vector<std::uint8_t> first;
        for (int angle = 0; angle < 4; ++angle) {
            MaxiCanvas canvas(400, 400);
            canvas.port.pnInfo.pnMode = GR_MODE_XOR;
            TYcodeBlk b = MaxiBlock(&data, &canvas.port, dp);
            b.codeFlags = CODE_RUHEL | CODE_RUHET;
            b.codeAngle = static_cast<std::uint16_t>(angle);
            ASSERT_EQ(CodePaint(&b), 0);
            EXPECT_EQ(canvas.port.pnInfo.pnMode, GR_MODE_XOR);
            const auto bits = canvas.Bits();
            if (angle == 0) {
                first = bits;
                // Dark pixels only inside the square behind the quiet zones,
                // and the symbol reaches both its sides.
                const int side = dp == 80 ? 210 : 300;
                int minX = 400, maxX = -1, minY = 400, maxY = -1;
                for (int y = 0; y < 400; ++y) {
                    for (int x = 0; x < 400; ++x) {
                        if (!canvas.Dark(x, y)) continue;
                        minX = std::min(minX, x);
                        maxX = std::max(maxX, x);
                        minY = std::min(minY, y);
                        maxY = std::max(maxY, y);
                    }
                }
                EXPECT_GE(minX, 25);
                EXPECT_GE(minY, 25);
                EXPECT_LT(maxX, 25 + side);
                EXPECT_LT(maxY, 25 + side);
                EXPECT_GT(maxX - minX, side - 10) << dp;
                EXPECT_GT(maxY - minY, side - 20) << dp;
            } else {
                EXPECT_EQ(bits, first) << "angle " << angle;
            }
        }
    }
}

namespace {

// The bytes ZXingReader reports for a MaxiCode symbol in file.
std::string MaxiReadBack(const std::string& file) {
    const std::string report = CodeTestCommandOutput("ZXingReader -format MaxiCode " + file + " 2>&1");
    const std::size_t at = report.find("\nBytes:");
    if (at == std::string::npos) return "(nothing read) " + report;
    const std::size_t end = report.find('\n', at + 1);
    std::stringstream hex(report.substr(at + 7, end - at - 7));
    std::string out;
    std::string item;
    while (hex >> item) out += static_cast<char>(std::stoi(item, nullptr, 16));
    return out;
}

}  // namespace

TEST(MaxiCodeDecode, ModesTwoThreeFourAndFiveReadBackByZXing) {
    if (std::system("command -v ZXingReader > /dev/null 2>&1") != 0) GTEST_SKIP() << "ZXingReader not installed";
    const struct {
        std::string data;
        std::string expect;  // what the reader reports
        int mode;
    } cases[] = {
        {"152382802" + kGs + "840" + kGs + "001" + kGs + "1Z00004951" + kGs + "UPSN" + kGs + "06X610",
         "152382802" + kGs + "840" + kGs + "001" + kGs + "1Z00004951" + kGs + "UPSN" + kGs + "06X610", 2},
        {"12345" + kGs + "840" + kGs + "001" + kGs + "Five digit ZIP", "12345" + kGs + "840" + kGs + "001" + kGs +
         "Five digit ZIP", 2},
        {"00501" + kGs + "840" + kGs + "002" + kGs + "Leading zeros", "00501" + kGs + "840" + kGs + "002" + kGs +
         "Leading zeros", 2},
        {"AB1 CD" + kGs + "826" + kGs + "345" + kGs + "Parcel for Mr. Smith, 3rd floor",
         "AB1 CD" + kGs + "826" + kGs + "345" + kGs + "Parcel for Mr. Smith, 3rd floor", 3},
        // A short alphanumeric code is sent padded with spaces to six.
        {"B1050" + kGs + "056" + kGs + "999" + kGs + "x", "B1050 " + kGs + "056" + kGs + "999" + kGs + "x", 3},
        {kHeader + "96" + "123456789" + kGs + "840" + kGs + "001" + kGs + "1234567" + kGs + "UPSN" + kGs + "\x1e\x04",
         kHeader + "96" + "123456789" + kGs + "840" + kGs + "001" + kGs + "1234567" + kGs + "UPSN" + kGs + "\x1e\x04", 2},
        {kHeader + "01" + "W1T1JY" + kGs + "826" + kGs + "001" + kGs + "Header and mode 3",
         kHeader + "01" + "W1T1JY" + kGs + "826" + kGs + "001" + kGs + "Header and mode 3", 3},
        {"MAXICODE TABLE CHECK 0123456789 THE QUICK BROWN FOX jumps over the lazy dog! 3.14 EUR \xC4\xE9\x01",
         "MAXICODE TABLE CHECK 0123456789 THE QUICK BROWN FOX jumps over the lazy dog! 3.14 EUR \xC4\xE9\x01", 4},
        {"Short mode five", "Short mode five", 5},
    };
    int n = 0;
    for (int dp : {80, 120}) {
        for (const auto& c : cases) {
            int mode = 0;
            Encoded(c.data, &mode);
            EXPECT_EQ(mode, c.mode) << c.data;
            std::string data = c.data;
            const int side = dp == 80 ? 220 : 310;
            MaxiCanvas canvas(side, side);
            TYcodeBlk b = MaxiBlock(&data, &canvas.port, dp);
            b.codeFlags = CODE_RUHEL | CODE_RUHER | CODE_RUHET | CODE_RUHEB;
            b.codeRect = TYgrRect{0, 0, static_cast<std::int16_t>(side), static_cast<std::int16_t>(side)};
            ASSERT_EQ(CodePaint(&b), 0) << c.data;
            const std::string file = g_maxiDir + "/maxi" + std::to_string(n++) + ".bmp";
            CodeTestBmpWrite(file, canvas.port.portBits);
            EXPECT_EQ(MaxiReadBack(file), c.expect) << "dp " << dp << " file " << file;
        }
    }
}

TEST(MaxiCodeDecode, AnyBytesReadBackAndNoTextOverrunsTheSymbol) {
    // Pseudo-random texts over all 256 byte values: every one is either
    // encoded or refused as too long, and the encoded ones read back whole
    // (every code set, shift and lock in use). CR is left out: the reader
    // reports value 0 of code set A, which is CR, as LF.
    std::uint32_t seed = 4711;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>((seed >> 16) & 0x7FFF);
    };
    std::vector<std::string> readable;
    for (int i = 0; i < 400; ++i) {
        std::string text;
        const int length = 1 + next() % 120;
        const int alphabet = i % 4 == 0 ? 256 : i % 4 == 1 ? 96 : i % 4 == 2 ? 10 : 40;
        for (int k = 0; k < length; ++k) {
            const int r = next() % alphabet;
            const int byte = alphabet == 96 ? 32 + r : alphabet == 10 ? '0' + r : alphabet == 40 ? "ABCabc01\x1d "[r % 10] : r;
            text += static_cast<char>(byte == '\r' ? '\t' : byte);
        }
        int mode = 0;
        std::vector<std::uint8_t> cw(CODE_MAXI_CODEWORDS, 0);
        const KelErr err = CodeMaxiEncode(reinterpret_cast<const std::uint8_t*>(text.data()),
                                          static_cast<int>(text.size()), cw.data(), &mode);
        ASSERT_TRUE(err == 0 || err == CODE_DAT_SIZE_E) << err;
        for (std::uint8_t w : cw) { EXPECT_LT(w, 64); }
        if (err == 0 && readable.size() < 12 && (i % 4 == 0 || readable.size() < 6)) readable.push_back(text);
    }
    if (std::system("command -v ZXingReader > /dev/null 2>&1") != 0) GTEST_SKIP() << "ZXingReader not installed";
    int n = 0;
    for (std::string data : readable) {
        MaxiCanvas canvas(220, 220);
        TYcodeBlk b = MaxiBlock(&data, &canvas.port, 80);
        b.codeFlags = CODE_RUHEL | CODE_RUHER | CODE_RUHET | CODE_RUHEB;
        b.codeRect = TYgrRect{0, 0, 220, 220};
        ASSERT_EQ(CodePaint(&b), 0);
        const std::string file = g_maxiDir + "/any" + std::to_string(n++) + ".bmp";
        CodeTestBmpWrite(file, canvas.port.portBits);
        EXPECT_EQ(MaxiReadBack(file), data) << file;
    }
}
