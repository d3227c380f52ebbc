// Registry, check digits, error cases, Reed-Solomon, GS1 text, tables and
// the module patterns of the linear symbols.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kel/code/code.h"
#include "kel/code/code_tables.h"
#include "platform/folders/testing/temp_root.h"

namespace {

// Drives the code module from single helpers up to whole symbols: registry, check digits, data
// checks, encoders, sizes and finally shutdown. The tests share one process-wide registry, which
// CodeInit fills here before the first of them runs; the registry tests then put handlers into
// free types, and the lifecycle test stops the module and starts it again. Most cases build a Blk,
// send it through CodeInfo, CodeDef or CodeModulesGet, and compare the answer with a table row.
// Expected values come from CSV tables, literal module strings or a decoder written independently
// below.
class CodeEnv : public ::testing::Environment {
public:
    void SetUp() override {
        tree_ = std::make_unique<kov::testing::TempRoot>("kov_code_test_");
        ASSERT_EQ(CodeInit(), 0);
    }

private:
    std::unique_ptr<kov::testing::TempRoot> tree_;  // lives as long as the program
};
// Registration happens while globals are initialised, before the tests start. GoogleTest takes
// ownership of the environment and deletes it, so nothing here may.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new CodeEnv);

// Binds a block to a string it owns. The handlers write through codeStr, so a check digit they set
// shows up in data, and a copied Blk would still point at the original string. The explicit length
// stays 0; tests whose data holds a zero byte or needs an exact length set codeStringSizeLinear
// themselves.
struct Blk {
    TYcodeBlk b{};
    std::string data;
    Blk(TYcodeType type, std::string d, std::uint32_t flags = 0) : data(std::move(d)) {
        b.codeID = type;
        b.codeStr = data.data();
        b.codeFlags = flags;
        b.codeDots = 2;
        b.codeHeight = 40;
    }
};

// Returns the modules as a string of 1 and 0, or err and the number when the encoder refuses. A
// failed comparison then shows the error code instead of an empty string.
std::string Modules(TYcodeType type, const std::string& data, std::uint32_t flags = 0, int ratio = 0) {
    Blk k(type, data, flags);
    k.b.codeRatio = static_cast<std::int16_t>(ratio);
    char out[2048];
    const KelErr err = CodeModulesGet(&k.b, out, sizeof out);
    return err == 0 ? std::string(out) : "err " + std::to_string(err);
}

std::vector<std::vector<std::string>> Csv(const std::string& name) {
    std::ifstream f(std::string(KOV_STANDARDS_DIR) + "/" + name);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    // The first line holds the column names and is dropped.
    std::getline(f, line);
    while (std::getline(f, line)) {
        std::vector<std::string> cells;
        std::stringstream ss(line);
        std::string c;
        while (std::getline(ss, c, ',')) cells.push_back(c);
        // Splitting with getline yields no cell after a trailing comma: the line a,b, gives only a
        // and b. The empty cell is added back so that callers can index the last column.
        if (!line.empty() && line.back() == ',') cells.push_back("");
        rows.push_back(cells);
    }
    return rows;
}

// Writes the n low bits with the highest first and keeps leading zeros, as the tables do: Bits(5,
// 4) is 0101.
std::string Bits(std::uint32_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s += ((v >> i) & 1u) ? '1' : '0';
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
TEST(CodeTables, EqualTheStandardTables) {
    const auto c128 = Csv("code128_symbols.csv");
    // Values 0 to 105 and the stop character 106 make 107 rows. Asserting the count first catches
    // a table that is missing or cut short, which the loop alone would let pass.
    ASSERT_EQ(c128.size(), 107u);
    for (const auto& r : c128) {
        const int v = std::stoi(r[0]);
        // The stop character has 13 modules because it ends in an extra bar; the others have 11.
        EXPECT_EQ(Bits(kelcode::kCode128Patterns[v], v == 106 ? 13 : 11), r[2]) << v;
    }
    const auto c39 = Csv("code39_characters.csv");
    ASSERT_EQ(c39.size(), 44u);
    // Table and file are compared by position, so both must list the characters in the same order.
    for (std::size_t i = 0; i < c39.size(); ++i) {
        const auto& e = kelcode::kCode39Chars[i];
        EXPECT_EQ(e.ascii, std::stoi(c39[i][0]));
        EXPECT_EQ(e.elements, c39[i][3]);
        // A character has nine elements, three of them wide. With wide elements of 2 modules that
        // is 6 + 3 * 2 = 12, and with 3 modules 6 + 3 * 3 = 15.
        EXPECT_EQ(Bits(e.wide2, 12), c39[i][4]);
        EXPECT_EQ(Bits(e.wide3, 15), c39[i][5]);
        // A character that takes no part in the check sum has an empty cell, and std::stoi would
        // throw on it.
        if (!c39[i][2].empty()) { EXPECT_EQ(e.checkValue, std::stoi(c39[i][2])); }
    }
    for (const auto& r : Csv("itf_patterns.csv")) {
        // The two named rows are sorted out first, since the last branch turns the key into a
        // digit index and std::stoi would throw on START or STOP.
        if (r[0] == "START") { EXPECT_EQ(kelcode::kItfStartElements, r[1]); }
        else if (r[0] == "STOP") { EXPECT_EQ(kelcode::kItfStopElements, r[1]); }
        else EXPECT_EQ(kelcode::kItfDigitElements[std::stoi(r[0])], r[1]);
    }
    for (const auto& r : Csv("ean_upc_digits.csv")) {
        const int d = std::stoi(r[0]);
        EXPECT_EQ(Bits(kelcode::kEanSetA[d], 7), r[2]);
        EXPECT_EQ(Bits(kelcode::kEanSetB[d], 7), r[4]);
        EXPECT_EQ(Bits(kelcode::kEanSetC[d], 7), r[6]);
    }
    for (const auto& r : Csv("ean13_leading_digit_parity.csv")) { EXPECT_EQ(kelcode::kEan13LeadingParity[std::stoi(r[0])], r[1]); }
    for (const auto& r : Csv("ean_addon_parity.csv")) {
        // The first column picks the table by add-on length, and the second is the index into it.
        // For two digits the index is the number modulo 4; for five it is the check value.
        const char* p = r[0] == "2" ? kelcode::kAddOn2Parity[std::stoi(r[1])] : kelcode::kAddOn5Parity[std::stoi(r[1])];
        EXPECT_EQ(p, r[2]);
    }
}

// ---------------------------------------------------------------------------
namespace {
// Accepts Init but never calls CodeDefPut. The registry test uses it to show that a successful
// Init alone does not fill a slot.
KelErr InitOnlyHandler(TYcodeDef*, TYcodeMsg msg, TYcodeBlk*) { return msg == TYcodeMsg::Init ? 0 : CODE_FKT_E; }
int g_infoCalls = 0;
int g_closeCalls = 0;
// Declared ahead because the definition below needs the handler's address while the handler needs
// the definition's.
KelErr CountingHandler(TYcodeDef*, TYcodeMsg msg, TYcodeBlk*);
// Has static storage, because the registry is handed its address and later calls in the test still
// reach the handler through it. Despite its name it is entered for CODE_TYPE_AZTEC.
TYcodeDef g_qrDef{0, 10, 0, 0, 0, CountingHandler, {0, 0}};
KelErr CountingHandler(TYcodeDef*, TYcodeMsg msg, TYcodeBlk*) {
    // A handler enters its own definition when it receives Init, which is the step CodeFktSet
    // relies on.
    if (msg == TYcodeMsg::Init) return CodeDefPut(CODE_TYPE_AZTEC, &g_qrDef);
    if (msg == TYcodeMsg::Info) ++g_infoCalls;
    if (msg == TYcodeMsg::Close) ++g_closeCalls;
    return 0;
}
}  // namespace

TEST(CodeRegistry, SlotsNamesAndDispatch) {
    TYcodeDef* def = nullptr;
    TYcodeDef extra{0, 1, 0, 0, 0, InitOnlyHandler, {0, 0}};
    // The last type is 19, so 20 is the first number past the end of the registry.
    EXPECT_EQ(CodeDefPut(20, &extra), CODE_ID_E);
    EXPECT_EQ(CodeDefPut(CODE_TYPE_EAN13, &extra), CODE_ID_E);  // taken
    ASSERT_EQ(CodeDefGet(CODE_TYPE_EAN13, &def), 0);
    EXPECT_EQ(def->maxSize, 13);
    EXPECT_EQ(def->handler, CodeEan13Handler);
    EXPECT_EQ(CodeDefGet(20, &def), CODE_ID_E);
    // The pointer still held the EAN13 definition from the call above, so null here shows that a
    // refused lookup clears its output.
    EXPECT_EQ(def, nullptr);
    // Types 17..19 have names but no handler built in.
    EXPECT_EQ(CodeDefGet(CODE_TYPE_QR, &def), 0);
    // A known type without a handler answers 0 with a null definition, unlike an unknown type,
    // which answers an error. Callers have to test both.
    EXPECT_EQ(def, nullptr);
    Blk qr(CODE_TYPE_QR, "x");
    EXPECT_EQ(CodeInfo(&qr.b), CODE_ID_E);
    EXPECT_EQ(CodeFktSet(CODE_TYPE_QR, InitOnlyHandler), 0);
    EXPECT_EQ(CodeDefGet(CODE_TYPE_QR, &def), 0);
    EXPECT_EQ(def, nullptr);  // the handler did not register itself
    // EAN8 already has a handler, and a taken slot is refused rather than replaced.
    EXPECT_EQ(CodeFktSet(CODE_TYPE_EAN8, InitOnlyHandler), CODE_ID_E);
    EXPECT_EQ(CodeFktSet(CODE_TYPE_AZTEC, CountingHandler), 0);
    Blk az(CODE_TYPE_AZTEC, "x");
    EXPECT_EQ(CodeInfo(&az.b), 0);
    // CodeInfo sends Info and then Close, whereas CodeInfoSend sends Info alone. After one call of
    // each, the counters stand at two Info and one Close.
    EXPECT_EQ(CodeInfoSend(&az.b), 0);
    EXPECT_EQ(g_infoCalls, 2);
    EXPECT_EQ(g_closeCalls, 1);  // only CodeInfo closes

    // The pairs take both ends of the type range and the first number outside it on either side,
    // 20 and -1, which must give the placeholder instead of reading past the table.
    const std::pair<TYcodeType, const char*> names[] = {{0, "EAN13"}, {4, "25INT"}, {7, "EAND3"}, {14, "UPCADDON5"},
                                                        {19, "AZTEC"}, {20, "???"}, {-1, "???"}};
    for (const auto& [t, n] : names) { EXPECT_STREQ(CodeIdName(t), n); }
    EXPECT_STREQ(CodeMsgName(TYcodeMsg::Varpz), "VARPZ");
    EXPECT_STREQ(CodeMsgName(static_cast<TYcodeMsg>(4799)), "???");
    EXPECT_STREQ(CodeErrName(CODE_DAT_SIZE_E), "CODE_DAT_SIZE_E");
    EXPECT_STREQ(CodeErrName(4702), "???");

    // Starts at 7, so that the 0 expected below has to come from CodePatchGet.
    std::int32_t v = 7;
    CodePatchSet(3);
    CodePatchGet(3, &v);
    EXPECT_EQ(v, 0);

    // Messages a built-in handler does not support.
    Blk c39(CODE_TYPE_CODE39, "ABC");
    EXPECT_EQ(CodeCheck(&c39.b), CODE_FKT_E);
    Blk c128(CODE_TYPE_CODE128, "ABC");
    EXPECT_EQ(CodeCheck(&c128.b), CODE_FKT_E);
}

TEST(CodeRegistry, BlockCopyOwnsItsTexts) {
    Blk k(CODE_TYPE_CODE128, std::string("AB\0C", 4), CODE_TEXT);
    // The data holds a zero byte, so the length is given explicitly; counting up to the terminator
    // would copy only AB.
    k.b.codeStringSizeLinear = 4;
    char ocr[] = "human";
    k.b.codeOcrStr = ocr;
    TYcodeBlk* c = CodeBlkCopy(&k.b, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    // The copy must hold a buffer of its own, since the original's text belongs to the local
    // string. The comparison below runs over all four bytes to show that the part behind the zero
    // came along.
    EXPECT_NE(c->codeStr, k.b.codeStr);
    EXPECT_EQ(std::memcmp(c->codeStr, "AB\0C", 4), 0);
    EXPECT_STREQ(c->codeOcrStr, "human");
    EXPECT_EQ(c->codeStrComposite, nullptr);
    EXPECT_EQ(c->codeFlags, CODE_TEXT);
    EXPECT_EQ(CodeBlkFree(c), 0);
    EXPECT_EQ(CodeBlkCopy(nullptr, nullptr, nullptr), nullptr);
}

// ---------------------------------------------------------------------------
TEST(CodeErrors, CheckDigitsAndDataErrors) {
    struct Case {
        TYcodeType type;
        const char* data;
        std::uint32_t flags;
        TYcodeMsg msg;
        KelErr want;
        const char* after;  // data afterwards (nullptr: unchanged)
    };
    const Case cases[] = {
        {CODE_TYPE_EAN13, "5901234123457", 0, TYcodeMsg::Check, 0, nullptr},
        {CODE_TYPE_EAN13, "5901234123458", 0, TYcodeMsg::Check, CODE_CHECK_E, nullptr},
        {CODE_TYPE_EAN13, "5901234123450", CODE_CHKDIGIT, TYcodeMsg::Check, 0, "5901234123457"},
        {CODE_TYPE_EAN13, "590123412345", 0, TYcodeMsg::Check, CODE_DAT_E, nullptr},
        {CODE_TYPE_EAN13, "59012341234A7", 0, TYcodeMsg::Check, CODE_DAT_E, nullptr},
        {CODE_TYPE_EAN13, "5901234x2345?", CODE_CHKDIGIT, TYcodeMsg::Check, CODE_DAT_E, nullptr},
        {CODE_TYPE_EAN8, "96385074", 0, TYcodeMsg::Check, 0, nullptr},
        {CODE_TYPE_EAN8, "9638507?", CODE_CHKDIGIT, TYcodeMsg::Check, 0, "96385074"},
        // Check digit 0 (a sum that is a multiple of ten), not 10.
        {CODE_TYPE_EAN13, "5901234123440", 0, TYcodeMsg::Check, 0, nullptr},
        {CODE_TYPE_EAN13, "5901234123449", CODE_CHKDIGIT, TYcodeMsg::Check, 0, "5901234123440"},
        {CODE_TYPE_EAN13, "5901234123441", 0, TYcodeMsg::Check, CODE_CHECK_E, nullptr},
        {CODE_TYPE_EAN8, "96385050", 0, TYcodeMsg::Check, 0, nullptr},
        {CODE_TYPE_EAN8, "96385057", CODE_CHKDIGIT, TYcodeMsg::Check, 0, "96385050"},
        // Price check digits: one place and four or five price digits.
        {CODE_TYPE_EAN13, "?2875", 0, TYcodeMsg::Varpz, 0, "92875"},
        {CODE_TYPE_EAN13, "?14685", 0, TYcodeMsg::Varpz, 0, "614685"},
        {CODE_TYPE_EAN13, "?287", 0, TYcodeMsg::Varpz, CODE_DAT_SIZE_E, nullptr},
        {CODE_TYPE_EAN13, "?123456", 0, TYcodeMsg::Varpz, CODE_DAT_SIZE_E, nullptr},
        {CODE_TYPE_EAN13, "?12345678", 0, TYcodeMsg::Varpz, CODE_DAT_SIZE_E, nullptr},
        {CODE_TYPE_EAN13, "?2a75", 0, TYcodeMsg::Varpz, CODE_DAT_E, nullptr},
        {CODE_TYPE_EAND3, "?2875", 0, TYcodeMsg::Varpz, CODE_FKT_E, nullptr},
        {CODE_TYPE_EAND3, "123456789012345678901234", 0, TYcodeMsg::Check, CODE_FKT_E, nullptr},
        // Linear codes.
        {CODE_TYPE_25INT, "123", 0, TYcodeMsg::Info, CODE_DAT_E, nullptr},
        {CODE_TYPE_25INT, "12a4", 0, TYcodeMsg::Paint, CODE_DAT_E, nullptr},
        {CODE_TYPE_ITF, "1234567", 0, TYcodeMsg::Info, CODE_DAT_SIZE_E, nullptr},
        {CODE_TYPE_ITF, "", 0, TYcodeMsg::Info, CODE_DAT_E, nullptr},
        {CODE_TYPE_CODE39, "", 0, TYcodeMsg::Info, CODE_DAT_E, nullptr},
        {CODE_TYPE_CODE39, "abc", 0, TYcodeMsg::Info, 0, nullptr},
        {CODE_TYPE_CODE128, "", 0, TYcodeMsg::Info, CODE_DAT_E, nullptr},
        {CODE_TYPE_CODE128, "A\x90", 0, TYcodeMsg::Info, CODE_DAT_E, nullptr},
        {CODE_TYPE_CODE128, "{C12345", CODE_UPOSESC, TYcodeMsg::Info, CODE_DAT_E, nullptr},
        {CODE_TYPE_CODE128, "{C12", CODE_UPOSESC, TYcodeMsg::Info, CODE_DAT_E, nullptr},
        {CODE_TYPE_CODE128, "AB", CODE_UPOSESC, TYcodeMsg::Info, CODE_DAT_E, nullptr},
        {CODE_TYPE_UPCADDON2, "1A", 0, TYcodeMsg::Info, 0, nullptr},
        {CODE_TYPE_UPCADDON5, "12345", 0, TYcodeMsg::Open, CODE_FKT_E, nullptr},
    };
    for (const Case& c : cases) {
        Blk k(c.type, c.data, c.flags);
        char mod[2048];
        // The block has no port to draw on, so rows marked Paint run the encoder through
        // CodeModulesGet. All other messages go to the handler through CodeDef.
        const KelErr err = c.msg == TYcodeMsg::Paint ? CodeModulesGet(&k.b, mod, sizeof mod) : CodeDef(&k.b, c.msg);
        EXPECT_EQ(err, c.want) << c.data;
        // Checked for failing rows too: a refused message must leave the data as it was, so
        // 5901234x2345? keeps its question mark.
        EXPECT_EQ(k.data.c_str(), std::string(c.after != nullptr ? c.after : c.data)) << c.data;
    }
    char buf[8] = "12";
    // Starts at -1, because the expected result for 12 is 0 (12 modulo 4) and would not stand out
    // from a zeroed variable.
    int value = -1;
    EXPECT_EQ(CodeUpcAddOnCheck(buf, 2, &value), 0);
    EXPECT_EQ(value, 0);
    // The five-digit value weights the odd places by 3 and the even ones by 9: 3 * (5 + 4 + 5) + 9
    // * (2 + 9) = 141, and the last digit is 1.
    EXPECT_EQ(CodeUpcAddOnCheck("52495", 5, &value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(CodeUpcAddOnCheck("1A", 2, &value), CODE_DAT_E);
    EXPECT_EQ(CodeUpcAddOnCheck("123", 3, &value), CODE_DAT_SIZE_E);
}

// The limit counts different things by type. Plain Code 128 counts data characters: 127 pass, and
// so do 60 that switch between control and lower-case characters, although the shifts add symbol
// characters. EAN128 also limits the symbol characters: 48 digits pack into 24 pairs and pass,
// while 36 letters do not.
TEST(CodeErrors, LengthLimitsAnswer4709) {
    const std::string digits49(49, '7');
    const std::string long128(128, 'A');
    const std::string alternating = [] {
        std::string s;
        // Even places hold a control character that only set A has, odd places a lower-case letter
        // that only set B has, so each neighbour needs the other set.
        for (int i = 0; i < 60; ++i) s += (i % 2) ? 'a' : '\x01';
        return s;
    }();
    struct Case {
        TYcodeType type;
        std::string data;
        std::uint32_t flags;
        KelErr want;
    } cases[] = {
        {CODE_TYPE_EAN128, digits49, 0, CODE_DAT_SIZE_E},
        {CODE_TYPE_EAN128, std::string(48, '7'), 0, 0},
        {CODE_TYPE_EAN128, std::string(36, 'A'), 0, CODE_DAT_SIZE_E},  // 36 symbol characters
        {CODE_TYPE_CODE128, long128, 0, CODE_DAT_SIZE_E},
        {CODE_TYPE_CODE128, std::string(127, 'A'), 0, 0},
        {CODE_TYPE_CODE128, alternating, 0, 0},
        {CODE_TYPE_CODE128, "{B" + long128, CODE_UPOSESC, CODE_DAT_SIZE_E},
        {CODE_TYPE_CODE128, long128, CODE_UPOSAUTO, CODE_DAT_E},
        {CODE_TYPE_CODE128, std::string(36, 'A'), CODE_UPOSAUTO, CODE_DAT_SIZE_E},
    };
    for (auto& c : cases) {
        Blk k(c.type, c.data, c.flags);
        EXPECT_EQ(CodeInfo(&k.b), c.want) << c.data.size() << " flags " << c.flags;
    }
}

// A module image past the 512 bytes CodeModulesGet lends the encoder is
// refused before anything is written: about 300 Code 39 characters need
// more than its 4096 modules.
TEST(CodeErrors, ModuleImagesLargerThanTheBufferAnswer4709) {
    struct Case {
        std::size_t characters;
        int ratio;       // 0: wide 2 modules (13 a character), 1: wide 3 (16)
        std::uint32_t flags;
        KelErr want;
    } cases[] = {
        {300, 1, 0, CODE_DAT_SIZE_E},            // 16 x 301 + 15 = 4831 modules
        {300, 0, CODE_CHKDIGIT, 0},              // 13 x 302 + 12 = 3938
        {320, 0, 0, CODE_DAT_SIZE_E},            // 13 x 321 + 12 = 4185
        {250, 1, 0, 0},                          // 16 x 251 + 15 = 4031
        {2000, 0, 0, CODE_DAT_SIZE_E},
    };
    for (const auto& c : cases) {
        Blk k(CODE_TYPE_CODE39, std::string(c.characters, 'K'), c.flags);
        k.b.codeRatio = static_cast<std::int16_t>(c.ratio);
        // At 8192 bytes the caller's buffer is larger than any image of 4096 modules, so a refusal
        // can only come from the limit inside CodeModulesGet.
        std::vector<char> out(8192, '\0');
        EXPECT_EQ(CodeModulesGet(&k.b, out.data(), out.size()), c.want) << c.characters << " ratio " << c.ratio;
        if (c.want == 0) {
            const int wide = c.ratio == 1 ? 3 : 2;
            // Start and stop characters always join the data, and the check character joins when
            // it is asked for.
            const std::size_t symbols = c.characters + 2 + ((c.flags & CODE_CHKDIGIT) ? 1 : 0);
            // A character is six narrow and three wide elements plus a one-module gap, so 3 * wide
            // + 7, and the last one has no gap behind it. For 300 characters with a check that is
            // 303 * 13 - 1 = 3938.
            EXPECT_EQ(std::strlen(out.data()), symbols * (3 * wide + 7) - 1) << c.characters;
        }
    }
}

// Heights are checked like widths: a bar of 40,000 dots is no 16-bit
// coordinate, and INFO refuses it for every symbology instead of cutting it.
TEST(CodeErrors, SymbolsHigherThanTheLargestCoordinateAnswer4709) {
    Blk direct(CODE_TYPE_CODE128, "ABC");
    // A marker value: if either refused call stored anything, the 7 checked below would be gone.
    direct.b.codeInfo.codeHoehe = 7;
    EXPECT_EQ(CodeInfoSizeSet(&direct.b, 100, 40000), CODE_DAT_SIZE_E);
    EXPECT_EQ(CodeInfoSizeSet(&direct.b, 40000, 100), CODE_DAT_SIZE_E);
    EXPECT_EQ(direct.b.codeInfo.codeHoehe, 7) << "nothing written";
    // The limit itself is still accepted; only values above it are refused.
    EXPECT_EQ(CodeInfoSizeSet(&direct.b, 100, CODE_EXTENT_MAX), 0);
    EXPECT_EQ(direct.b.codeInfo.codeHoehe, CODE_EXTENT_MAX);

    struct Case {
        TYcodeType type;
        const char* data;
        std::uint32_t flags;
    } cases[] = {
        {CODE_TYPE_EAN13, "5901234123457", 0},
        {CODE_TYPE_EAN8, "96385074", CODE_TEXT},
        {CODE_TYPE_CODE39, "ABC", 0},
        {CODE_TYPE_CODE128, "ABC", 0},
        {CODE_TYPE_CODE128, "{BAB", CODE_UPOSESC},
        {CODE_TYPE_25INT, "123456", 0},
        {CODE_TYPE_UPCADDON5, "52495", 0},
    };
    for (const auto& c : cases) {
        // 40000 fits the unsigned codeHeight but not a signed 16-bit coordinate. 32000 leaves room
        // for the text line and guard bars that some types add, so the same rows must pass.
        for (const std::uint16_t height : {std::uint16_t{40000}, std::uint16_t{32000}}) {
            Blk k(c.type, c.data, c.flags);
            k.b.codeHeight = height;
            // One dot a module keeps the widths small, so that only the height can cause the
            // refusal.
            k.b.codeDots = 1;
            const KelErr err = CodeInfo(&k.b);
            if (height == 40000) {
                EXPECT_EQ(err, CODE_DAT_SIZE_E) << CodeIdName(c.type) << " " << c.data;
            } else {
                EXPECT_EQ(err, 0) << CodeIdName(c.type) << " " << c.data;
                // Not an equality, because some types add text or longer bars to the requested
                // height.
                EXPECT_GE(k.b.codeInfo.codeHoehe, 32000) << CodeIdName(c.type);
            }
        }
    }
}

// The data check names what each linear encoder refuses: the first
// character outside its set (its byte) or a length it cannot take, and it
// agrees with the encoder, which refuses the same data.
TEST(CodeDataCheck, NamesTheCharacterOrTheLengthTheEncoderRefuses) {
    // A row gives the answer, the byte offset of the first refused character and the text that
    // says what would be accepted. In {BA{C123 the offset is 5, the first digit after the second
    // escape, because three digits cannot form pairs. A length fault has no single place, so its
    // position is -1.
    struct Case {
        TYcodeType type;
        std::string data;
        std::uint32_t flags;
        KelErr want;
        std::int64_t position;  // -1: a length fault
        const char* need;
    } cases[] = {
        {CODE_TYPE_EAN13, "4006381333931", 0, 0, -1, ""},
        {CODE_TYPE_EAN13, "400638133393X", 0, CODE_DAT_E, 12, "digits 0-9 only"},
        {CODE_TYPE_EAN13, "400638133393X", CODE_CHKDIGIT, 0, -1, ""},  // the check place is written
        {CODE_TYPE_EAN13, "4A06381333931", CODE_CHKDIGIT, CODE_DAT_E, 1, "digits 0-9 only"},
        {CODE_TYPE_EAN13, "40063", 0, CODE_DAT_SIZE_E, -1, "13 digits"},
        {CODE_TYPE_EAN13, "40063813339310000000", 0, CODE_DAT_SIZE_E, -1, "13 digits"},
        {CODE_TYPE_EAN13, std::string(70000, '4'), 0, CODE_DAT_SIZE_E, -1, "13 digits"},
        {CODE_TYPE_EAN8, "1234567012345", 0, CODE_DAT_SIZE_E, -1, "8 digits"},
        {CODE_TYPE_EAN8, std::string("1234\0" "670", 8), 0, CODE_DAT_E, 4, "digits 0-9 only"},
        {CODE_TYPE_25INT, "123456789", 0, CODE_DAT_SIZE_E, -1, "an even number of digits"},
        {CODE_TYPE_25INT, "", 0, CODE_DAT_SIZE_E, -1, "an even number of digits"},
        {CODE_TYPE_ITF, "12345", 0, 0, -1, ""},
        {CODE_TYPE_ITF, "1234", 0, CODE_DAT_SIZE_E, -1, "5, 6 or 13 to 18 digits"},
        {CODE_TYPE_ITF, "1234567", 0, CODE_DAT_SIZE_E, -1, "5, 6 or 13 to 18 digits"},
        {CODE_TYPE_ITF, "1234a6", 0, CODE_DAT_E, 4, "digits 0-9 only"},
        {CODE_TYPE_25INT, "12345a", 0, CODE_DAT_E, 5, "digits 0-9 only"},
        {CODE_TYPE_CODE39, "KOV-39", 0, 0, -1, ""},
        {CODE_TYPE_CODE39, "KOv", 0, CODE_DAT_E, 2, "0-9, A-Z, space and - . $ / + % only"},
        {CODE_TYPE_CODE39, "A*B", 0, CODE_DAT_E, 1, "0-9, A-Z, space and - . $ / + % only"},
        {CODE_TYPE_CODE128, "Kov-128", CODE_OCRTEXT | CODE_CHKDIGIT, 0, -1, ""},
        {CODE_TYPE_CODE128, "A\xc3\x84\xe2\x82\xac", 0, CODE_DAT_E, 1, "ASCII characters only"},
        {CODE_TYPE_CODE128, std::string(128, 'A'), 0, CODE_DAT_SIZE_E, -1, "at most 127 characters"},
        {CODE_TYPE_CODE128, "{BAb{C1234", CODE_UPOSESC, 0, -1, ""},
        {CODE_TYPE_CODE128, "AB", CODE_UPOSESC, CODE_DAT_E, 0, "{A, {B or {C first"},
        {CODE_TYPE_CODE128, "{Aab", CODE_UPOSESC, CODE_DAT_E, 2, "ASCII 0-95 in code set A"},
        {CODE_TYPE_CODE128, "{BA{C123", CODE_UPOSESC, CODE_DAT_E, 5,
         "digit runs of an even count, 4 or more, in code set C"},
        {CODE_TYPE_CODE128, "{B\xc3\x84", CODE_UPOSESC, CODE_DAT_E, 2, "ASCII 32-127 in code set B"},
        {CODE_TYPE_CODE128, "{B", CODE_UPOSESC, CODE_DAT_SIZE_E, -1, "a code set escape and at least 1 character"},
        {CODE_TYPE_CODE128, "{C12", CODE_UPOSESC, CODE_DAT_E, 2, "digit runs of an even count, 4 or more, in code set C"},
        {CODE_TYPE_CODE128, "{C1234{B12", CODE_UPOSESC, 0, -1, ""},
        {CODE_TYPE_CODE128, "{AA{Sb", CODE_UPOSESC, 0, -1, ""},  // {S: one character of set B
        {CODE_TYPE_CODE128, "{AA{S", CODE_UPOSESC, CODE_DAT_E, 3, "a character after {S"},
        {CODE_TYPE_CODE128, "ab\xc3", CODE_UPOSAUTO, CODE_DAT_E, 2, "ASCII characters only"},
        {CODE_TYPE_EAN128, "0104006381333931", 0, 0, -1, ""},
        {CODE_TYPE_EAN128, std::string(48, '1'), 0, 0, -1, ""},
        {CODE_TYPE_EAN128, "\x80" + std::string(48, '1'), 0, 0, -1, ""},
        {CODE_TYPE_EAN128, std::string(49, '1'), 0, CODE_DAT_SIZE_E, -1, "at most 48 characters besides FNC1"},
        {CODE_TYPE_EAN128, std::string(48, '2'), CODE_UPOSAUTO, 0, -1, ""},
        {CODE_TYPE_EAN128, std::string(49, '2'), CODE_UPOSAUTO, CODE_DAT_SIZE_E, -1, "at most 48 characters"},
        {CODE_TYPE_RSS14, "0400638133393", 0, 0, -1, ""},
        {CODE_TYPE_RSS14, "040063813339", 0, CODE_DAT_SIZE_E, -1, "13 or 14 digits, or 01 and 13 or 14 digits"},
        {CODE_TYPE_RSS14, "04006381333A3", 0, CODE_DAT_E, 11, "digits 0-9 only"},
        {CODE_TYPE_RSSX, "0104006381333931\x80" "10ABC", 0, 0, -1, ""},
        {CODE_TYPE_RSSX, "01\x01", 0, CODE_DAT_E, 2, "the GS1 character set and {1 only"},
        {CODE_TYPE_QR, "", 0, CODE_DAT_SIZE_E, -1, "at least 1 character"},
        {CODE_TYPE_QR, std::string(65536, 'q'), 0, CODE_DAT_SIZE_E, -1, "at most 65535 bytes"},
    };
    // The types that are also run through their encoder below; the others are only checked by
    // CodeDataCheck.
    const std::set<TYcodeType> linear = {CODE_TYPE_EAN13, CODE_TYPE_EAN8, CODE_TYPE_25INT, CODE_TYPE_ITF,
                                         CODE_TYPE_CODE39, CODE_TYPE_CODE128, CODE_TYPE_EAN128};
    for (const auto& c : cases) {
        TYcodeDataFault fault;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.data.data());
        const KelErr err = CodeDataCheck(c.type, c.flags, bytes, c.data.size(), &fault);
        const std::string shown = std::string(CodeIdName(c.type)) + " " + c.data.substr(0, 24);
        EXPECT_EQ(err, c.want) << shown;
        // The length is reported on success as well, and as a 64-bit number, so 70000 bytes come
        // back uncut.
        EXPECT_EQ(fault.length, static_cast<std::int64_t>(c.data.size())) << shown;
        if (err != 0) {
            EXPECT_EQ(fault.position, c.position) << shown;
            EXPECT_STREQ(fault.need, c.need) << shown;
        }
        // The bound keeps the very long rows out: the block stores its length in 16 bits, where
        // 70000 would turn into 4464.
        if (linear.count(c.type) != 0 && c.data.size() < 1000) {
            Blk k(c.type, c.data, c.flags);
            k.b.codeStringSizeLinear = static_cast<std::uint16_t>(c.data.size());
            char out[4096];
            // CodeCheck has to run first: with CODE_CHKDIGIT it writes the check digit into the
            // data, and CodeModulesGet then sees digits only. Its other answers, such as
            // CODE_FKT_E from a type without that message, do not decide the matter, and the
            // encoder is still asked.
            const KelErr encoded =
                CodeCheck(&k.b) == CODE_DAT_E ? KelErr{CODE_DAT_E} : CodeModulesGet(&k.b, out, sizeof out);
            // Only acceptance is compared, not the code. An odd digit count in 25INT is a length
            // fault for the data check but CODE_DAT_E for the handler.
            EXPECT_EQ(encoded == 0, err == 0) << shown << ": the encoder answers " << encoded;
        }
    }
}

// ---------------------------------------------------------------------------
TEST(CodeEncoders, SymbolValuesOfCode128) {
    // Values are symbol numbers, not characters. 12345 starts in set C with 105, packs 12 and 34,
    // then switches with 100 to set B, where the digit 5 is 53 - 32 = 21. FNC1 is the byte 0x80 in
    // the data and 102 in the symbol.
    struct Case {
        TYcodeType type;
        std::string data;
        std::uint32_t flags;
        std::vector<int> values;  // without check and stop
    } cases[] = {
        {CODE_TYPE_CODE128, "12345", 0, {105, 12, 34, 100, 21}},
        {CODE_TYPE_CODE128, "1234\x80" "5678", 0, {105, 12, 34, 102, 56, 78}},
        {CODE_TYPE_CODE128, "X", 0, {104, 56}},
        {CODE_TYPE_CODE128, "ab\x01" "cd", 0, {104, 65, 66, 98, 65, 67, 68}},
        {CODE_TYPE_CODE128, "-12\x01", 0, {103, 13, 17, 18, 65}},
        {CODE_TYPE_CODE128, "Hello123456", 0, {104, 40, 69, 76, 76, 79, 99, 12, 34, 56}},
        {CODE_TYPE_EAN128, "0112345678901231", 0, {105, 102, 1, 12, 34, 56, 78, 90, 12, 31}},
        // UPOS escapes.
        {CODE_TYPE_CODE128, "{BAB", CODE_UPOSESC, {104, 33, 34}},
        {CODE_TYPE_CODE128, "{BAB{4CD", CODE_UPOSESC, {104, 33, 34, 100, 35, 36}},
        {CODE_TYPE_CODE128, "{BAB{ACD", CODE_UPOSESC, {104, 33, 34, 101, 35, 36}},
        {CODE_TYPE_CODE128, "{C1234", CODE_UPOSESC, {105, 12, 34}},
        {CODE_TYPE_CODE128, "{AAB{Bcd", CODE_UPOSESC, {103, 33, 34, 100, 67, 68}},
        {CODE_TYPE_CODE128, "{B{{", CODE_UPOSESC, {104, 91}},
        {CODE_TYPE_CODE128, "{AA{Sb", CODE_UPOSESC, {103, 33, 98, 66}},
        {CODE_TYPE_CODE128, "Hello123456", CODE_UPOSAUTO, {104, 40, 69, 76, 76, 79, 99, 12, 34, 56}},
        {CODE_TYPE_CODE128, "12345", CODE_UPOSAUTO, {105, 12, 34, 100, 21}},
        {CODE_TYPE_CODE128, "ab\x01" "c", CODE_UPOSAUTO, {104, 65, 66, 98, 65, 67}},
        {CODE_TYPE_CODE128, "AB12CD", CODE_UPOSAUTO, {104, 33, 34, 17, 18, 35, 36}},
    };
    for (auto& c : cases) {
        Blk k(c.type, c.data, c.flags);
        std::uint8_t v[400];
        int n = 0;
        const bool upos = (c.flags & (CODE_UPOSESC | CODE_UPOSAUTO)) != 0;
        // The two encoders have separate entry points, so the flags decide which one is called. An
        // UPOS flag handed to the wrong one would test nothing of the escapes.
        ASSERT_EQ(upos ? Code128UposValues(&k.b, v, 400, &n) : Code128Values(&k.b, v, 400, &n), 0) << c.data;
        ASSERT_GE(n, 2);
        EXPECT_EQ(std::vector<int>(v, v + n - 2), c.values) << c.data;
        // Code 128 always carries its check character.
        int sum = v[0];
        // The start value counts once and each later value by its place. For X that is 104 + 56 *
        // 1 = 160, and 160 modulo 103 gives the check value 57.
        for (int i = 1; i < n - 2; ++i) sum += v[i] * i;
        EXPECT_EQ(v[n - 2], sum % 103) << c.data;
        EXPECT_EQ(v[n - 1], 106);
        // INFO's width equals the drawn module count.
        ASSERT_EQ(CodeInfo(&k.b), 0);
        char m[4096];
        ASSERT_EQ(CodeModulesGet(&k.b, m, sizeof m), 0);
        // Without an UPOS flag the reported width includes 10 quiet modules on each side, which
        // the module string leaves out. The UPOS widths add quiet zones only when a flag asks for
        // them, and none of these rows does.
        if (!upos) { EXPECT_EQ(k.b.codeInfo.codeBreite, (std::strlen(m) + 20) * k.b.codeDots) << c.data; }
        else EXPECT_EQ(k.b.codeInfo.codeBreite, std::strlen(m) * k.b.codeDots) << c.data;
    }
}

// Code set choice of both Code 128 encoders: the symbol values (without
// check and stop) for data that exercise digit runs, odd digit counts,
// SHIFT, FNC1 and the start set.
TEST(CodeEncoders, Code128SetSelection) {
    // Rows sit on both sides of each switching rule. Two digits stay in set B, while four start in
    // set C. An odd run inside text gives up its first digit, so a1234567 is a, 1, then CODE C
    // with 23, 45, 67; at the start of the data the odd digit comes last instead. A lone foreign
    // character takes SHIFT (98), a longer stretch a change of set.
    struct Case {
        TYcodeType type;
        std::string data;
        std::uint32_t flags;
        std::vector<int> values;
    } cases[] = {
        // Layout encoder.
        {CODE_TYPE_CODE128, "12", 0, {104, 17, 18}},      // too short for set C
        {CODE_TYPE_CODE128, "1234", 0, {105, 12, 34}},
        {CODE_TYPE_CODE128, "1234567", 0, {105, 12, 34, 56, 100, 23}},
        {CODE_TYPE_CODE128, "12345ab", 0, {105, 12, 34, 100, 21, 65, 66}},
        {CODE_TYPE_CODE128, "a1234567", 0, {104, 65, 17, 99, 23, 45, 67}},
        {CODE_TYPE_CODE128, "ab12345cd", 0, {104, 65, 66, 17, 99, 23, 45, 100, 67, 68}},
        {CODE_TYPE_CODE128, "ab\x01" "12345cd", 0, {104, 65, 66, 101, 65, 17, 99, 23, 45, 100, 67, 68}},
        {CODE_TYPE_CODE128, "x", 0, {104, 88}},
        {CODE_TYPE_CODE128, "\x01", 0, {103, 65}},
        {CODE_TYPE_CODE128, "\x01" "abc", 0, {103, 65, 100, 65, 66, 67}},
        {CODE_TYPE_CODE128, "\x01" "a\x01" "a", 0, {103, 65, 98, 65, 65, 98, 65}},
        {CODE_TYPE_CODE128, "AB\x01" "CD", 0, {103, 33, 34, 65, 35, 36}},
        // Only the characters set A encodes join the following set-A run.
        {CODE_TYPE_CODE128, "ab-12\x01", 0, {104, 65, 66, 101, 13, 17, 18, 65}},
        {CODE_TYPE_CODE128, "\x80" "1234", 0, {104, 102, 99, 12, 34}},
        {CODE_TYPE_CODE128, "1234\x80" "5", 0, {105, 12, 34, 100, 102, 21}},
        {CODE_TYPE_CODE128, "ab\x01" "1234", 0, {104, 65, 66, 98, 65, 99, 12, 34}},  // CODE C after a SHIFT
        {CODE_TYPE_EAN128, "10ABC\x80" "3103000250", 0,
         {104, 102, 17, 16, 33, 34, 35, 102, 99, 31, 3, 0, 2, 50}},
        // Automatic UPOS sets.
        {CODE_TYPE_CODE128, "A\x01" "B", CODE_UPOSAUTO, {104, 33, 98, 65, 34}},
        {CODE_TYPE_CODE128, "\x01\x01" "ab", CODE_UPOSAUTO, {103, 65, 65, 100, 65, 66}},
        {CODE_TYPE_CODE128, "12\x80" "34", CODE_UPOSAUTO, {105, 12, 102, 34}},
        {CODE_TYPE_CODE128, "1234\x80" "5", CODE_UPOSAUTO, {105, 12, 34, 102, 100, 21}},
        {CODE_TYPE_CODE128, "1234567", CODE_UPOSAUTO, {105, 12, 34, 56, 100, 23}},
        {CODE_TYPE_CODE128, "a12345", CODE_UPOSAUTO, {104, 65, 17, 99, 23, 45}},
        {CODE_TYPE_CODE128, "\x81" "AB", CODE_UPOSAUTO, {104, 97, 33, 34}},
        {CODE_TYPE_CODE128, "123", CODE_UPOSAUTO, {104, 17, 18, 19}},
        {CODE_TYPE_EAN128, "0112345678901231", CODE_UPOSAUTO, {105, 102, 1, 12, 34, 56, 78, 90, 12, 31}},
        {CODE_TYPE_CODE128, std::string(35, 'A'), CODE_UPOSAUTO, [] {
             // In set B the letter A is 65 - 32 = 33, so the row is the start value and 35 times
             // 33. One letter more is refused in this mode, as the length test shows.
             std::vector<int> v{104};
             v.insert(v.end(), 35, 33);
             return v;
         }()},
    };
    for (auto& c : cases) {
        Blk k(c.type, c.data, c.flags);
        std::uint8_t v[400];
        int n = 0;
        const bool upos = (c.flags & CODE_UPOSAUTO) != 0;
        ASSERT_EQ(upos ? Code128UposValues(&k.b, v, 400, &n) : Code128Values(&k.b, v, 400, &n), 0) << c.data;
        ASSERT_GE(n, 2);
        EXPECT_EQ(std::vector<int>(v, v + n - 2), c.values) << c.data << " flags " << c.flags;
    }
}

// Reads the symbol values back into data bytes (FNC codes as 0x80..0x83);
// "bad" for a value that is not valid where it stands.
std::string Code128Decoded(const std::uint8_t* v, int n, bool gs1) {
    // At least a start, a check and a stop value are needed, and the start must be 103, 104 or 105
    // for set A, B or C. Testing this first keeps the reads below inside the array.
    if (n < 3 || v[n - 1] != 106 || v[0] < 103 || v[0] > 105) return "bad start/stop";
    int sum = v[0];
    for (int i = 1; i < n - 2; ++i) sum += v[i] * i;
    if (sum % 103 != v[n - 2]) return "bad check";
    int set = v[0] - 103;  // 0 A, 1 B, 2 C
    int i = 1;
    if (gs1) {
        // FNC1 right after the start marks a GS1 symbol and is not part of the data, so it is
        // checked and stepped over. Any later FNC1 is returned as 0x80.
        if (v[1] != 102) return "bad FNC1";
        i = 2;
    }
    std::string out;
    bool shifted = false;
    for (; i < n - 2; ++i) {
        const int x = v[i];
        // SHIFT swaps A and B, 0 and 1, for a single value. It cannot arise in set C, where 98 is
        // a digit pair, so 1 - set is always 0 or 1.
        const int use = shifted ? 1 - set : set;
        shifted = false;
        if (use == 2) {
            // In set C values below 100 are digit pairs: 34 gives 3 and 4, and 5 gives 0 and 5.
            if (x < 100) {
                out += static_cast<char>('0' + x / 10);
                out += static_cast<char>('0' + x % 10);
            } else if (x == 100) set = 1;
            else if (x == 101) set = 0;
            else if (x == 102) out += '\x80';
            else return "bad value in C";
            // Set C is finished here, because the values from 96 up mean something else in sets A
            // and B.
            continue;
        }
        // Set B adds 32 throughout, so 65 is the letter a. Set A does so only below 64, and from
        // there subtracts 64, which turns the same 65 into the control character 1.
        if (x < 96) out += static_cast<char>(use == 0 ? (x < 64 ? x + 32 : x - 64) : x + 32);
        else if (x == 96) out += '\x82';
        else if (x == 97) out += '\x81';
        else if (x == 98) {
            // The last two places are check and stop, so a SHIFT right before them would have no
            // character to act on.
            if (i + 1 >= n - 2) return "bad SHIFT";
            shifted = true;
        } else if (x == 99) set = 2;
        else if (x == 100) { if (use == 1) out += '\x83'; else set = 1; }
        else if (x == 101) { if (use == 0) out += '\x83'; else set = 0; }
        else if (x == 102) out += '\x80';
        else return "bad value";
    }
    return out;
}

// Every datum comes back unchanged from the symbol values of both encoders,
// for data built from control characters, digits, upper- and lower-case
// characters and FNC codes in many mixes.
TEST(CodeEncoders, Code128ValuesReadBackToTheData) {
    // Holds control characters that only set A has, lower-case letters that only set B has,
    // characters common to both, digits for set C and two function codes, so random mixes force
    // each kind of switch.
    const char alphabet[] = {'\x01', '\x1f', '0', '1', '7', '9', 'A', '-', ' ', 'a', 'z', '~', '\x80', '\x81'};
    // The seed is constant, so a failing datum turns up again in the next run.
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // Takes the upper bits, because the low bits of such a generator repeat after a very short
        // period. The result lies between 0 and 32767.
        return (seed >> 16) & 0x7fff;
    };
    int checked = 0;
    for (int round = 0; round < 3000; ++round) {
        // Between 1 and 24 characters are aimed at. A digit run begun just before the end may
        // overshoot, so the data can reach 23 + 7 = 30.
        const int len = 1 + static_cast<int>(next() % 24);
        std::string data;
        // Digits come in runs so that set C is chosen often.
        while (static_cast<int>(data.size()) < len) {
            const char c = alphabet[next() % sizeof alphabet];
            const int repeat = (c >= '0' && c <= '9') ? 1 + static_cast<int>(next() % 7) : 1;
            // Inside a run each digit is drawn afresh, so the pairs in set C vary instead of
            // repeating one digit.
            for (int r = 0; r < repeat; ++r) data += (c >= '0' && c <= '9') ? static_cast<char>('0' + next() % 10) : c;
        }
        if (data[0] == 0) continue;
        // Flag 0 selects the layout encoder and CODE_UPOSAUTO the automatic UPOS one. Each datum
        // goes through both and through both types, up to 12000 symbols in all.
        for (const std::uint32_t flags : {0u, static_cast<std::uint32_t>(CODE_UPOSAUTO)}) {
            for (const TYcodeType type : {CODE_TYPE_CODE128, CODE_TYPE_EAN128}) {
                Blk k(type, data, flags);
                k.b.codeStringSizeLinear = static_cast<std::uint16_t>(data.size());
                std::uint8_t v[400];
                int n = 0;
                const KelErr err =
                    flags != 0 ? Code128UposValues(&k.b, v, 400, &n) : Code128Values(&k.b, v, 400, &n);
                // Long mixes can pass the symbol length limit, which is a proper answer here. Any
                // other error ends the test.
                if (err == CODE_DAT_SIZE_E) continue;  // too long for the type
                ASSERT_EQ(err, 0) << data << " flags " << flags;
                ASSERT_EQ(Code128Decoded(v, n, type == CODE_TYPE_EAN128), data) << "flags " << flags;
                ++checked;
            }
        }
    }
    // Makes sure that the skipped lengths did not leave the loop without real work: more than half
    // of the possible symbols must have been read back.
    EXPECT_GT(checked, 6000);
}

// Complete bar patterns written out, so any change to a table, a separator or a check digit shows
// as a changed string. They hold no quiet zones: the EAN-13 row is 95 modules, while INFO reports
// 113.
TEST(CodeEncoders, GoldenModuleStrings) {
    struct Case {
        TYcodeType type;
        const char* data;
        int ratio;
        std::uint32_t flags;
        const char* modules;
    } cases[] = {
        {CODE_TYPE_CODE128, "Hello123456", 0, 0,
         "11010010000110001010001011001000011001010000110010100001000111101010111011110101100111001000101100011100010110111100100101100011101011"},
        {CODE_TYPE_CODE128, "12345", 0, 0, "1101001110010110011100100010110001011110111011011100100111010110001100011101011"},
        {CODE_TYPE_CODE39, "ABC", 0, 0, "1001011011010110101001011010110100101101101101001010100101101101"},
        {CODE_TYPE_CODE39, "CODE-39 $/+%", 1, 0,
         "1000101110111010111011101000101011101011101000101010111000101110111010111000101010001010111011101110111000101010101110001011101010001110101110101000100010001010100010001010001010001010001000101010001000100010100010111011101"},
        {CODE_TYPE_ITF, "1234567890123", 1, 0,
         "101011101000101011100011101110100010100011101000111000101010001010111000111010111010001110001011101000101011100011100011101010100011101"},
        {CODE_TYPE_EAN13, "5901234123457", 0, 0,
         "10100010110100111011001100100110111101001110101010110011011011001000010101110010011101000100101"},
        {CODE_TYPE_UPCADDON5, "52495", 0, 0, "10110111001010010011010011101010001011010110001"},
        {CODE_TYPE_UPCADDON2, "12", 0, 0, "10110011001010010011"},
        {CODE_TYPE_UPCADDON2, "15", 0, 0, "10110110011010111001"},
        // EAND3: the 4-digit half (BAAB, end 10101, one space), 9 light
        // modules, the EAN-8 part (ABAB / CCCC), 9, the 12-digit part (AAABBB / CCCCCC).
        {CODE_TYPE_EAND3, "123456789012345678901234", 0, 0,
         "1010110011001001101111010011101101010000000000101011000100001010111011000100101010111010011100101100110110110010100000000010101111010100011011000100001010010001000100101010111010011100101100110110110010000101011100101"},
    };
    for (const auto& c : cases) { EXPECT_EQ(Modules(c.type, c.data, c.flags, c.ratio), c.modules) << c.data; }
    // Code 39: ABC is 64 modules at 2:1 and 79 at 3:1, one character more with a check.
    EXPECT_EQ(Modules(CODE_TYPE_CODE39, "ABC", 0, 0).size(), 64u);
    // Five characters with start and stop, each 15 modules and a gap, less the last gap: 5 * 16 -
    // 1 = 79. A check character adds 16 more.
    EXPECT_EQ(Modules(CODE_TYPE_CODE39, "ABC", 0, 1).size(), 79u);
    EXPECT_EQ(Modules(CODE_TYPE_CODE39, "ABC", CODE_CHKDIGIT, 1).size(), 95u);
    // 25INT: pairs only.
    EXPECT_EQ(Modules(CODE_TYPE_25INT, "1234").size(), static_cast<std::size_t>((3 + 4) * 4 + 2 + 6));
}

// ---------------------------------------------------------------------------
TEST(CodeReedSolomon, TablesAndChecks) {
    std::int32_t power[255];
    std::int32_t log[256];
    // 301 is the field polynomial. The eighth power of 2 is 256, which it reduces to 256 xor 301 =
    // 45, so power[8] and log[45] must point at each other.
    ASSERT_EQ(CodeErrCorInitLogTables(256, 301, power, log), 0);
    EXPECT_EQ(power[1], 2);
    EXPECT_EQ(power[8], 45);
    EXPECT_EQ(log[45], 8);
    // Three data codewords in an array of eight: the five checks are written directly behind them.
    std::uint8_t cw[8] = {142, 164, 186};
    const std::uint8_t gen[5] = {62, 111, 15, 48, 228};
    ASSERT_EQ(CodeErrCorCalcChecks(cw, gen, 3, 5, 1, 255, power, log), 0);
    const std::uint8_t want[5] = {114, 25, 5, 88, 102};
    EXPECT_EQ(std::memcmp(cw + 3, want, 5), 0);
    std::uint8_t zero[16] = {};
    // Two interleaved blocks of 3 data and 5 check codewords, so the checks begin at 6 and end at
    // 15. Zero data must give zero checks, and the 0xAA filled in beforehand shows that all ten
    // places are really written.
    std::memset(zero + 6, 0xAA, 10);
    ASSERT_EQ(CodeErrCorCalcChecks(zero, gen, 3, 5, 2, 255, power, log), 0);
    for (int i = 6; i < 16; ++i) { EXPECT_EQ(zero[i], 0) << i; }
}

TEST(CodeBits, WritersAndCompares) {
    std::uint8_t buf[4] = {};
    std::uint8_t* cur = buf;
    int off = 0;
    CodeBitsAppend(&cur, &off, 0x5, 3);
    // Runs across a byte boundary: 101 and then 011111 give 10101111 and a single 1 in the next
    // byte. Pointer and offset move on together, to the second byte with one bit used.
    CodeBitsAppend(&cur, &off, 0x1F, 6);
    EXPECT_EQ(buf[0], 0xAF);
    EXPECT_EQ(buf[1], 0x80);
    EXPECT_EQ(cur, buf + 1);
    EXPECT_EQ(off, 1);
    std::uint8_t f[4] = {};
    cur = f;
    off = 0;
    EXPECT_EQ(CodeBitFieldPut(&cur, &off, 0x3F, 6, 6), 0);
    // Each byte carries one field of 6 bits in its low end, filled from the top. The two bits 01
    // become 010000, which is 0x10, while the full field before them reads 0x3F.
    EXPECT_EQ(CodeBitFieldPut(&cur, &off, 0x1, 2, 6), 0);
    EXPECT_EQ(f[0], 0x3F);
    EXPECT_EQ(f[1], 0x10);
    // Seven bits cannot fit a field of six, and the call answers an error.
    EXPECT_EQ(CodeBitFieldPut(&cur, &off, 0, 7, 6), CODE_DAT_E);
    std::uint8_t u[4] = {};
    cur = u;
    off = 0;
    // Here each byte uses only its upper 4 bits. Three ones and one more fill the first byte to
    // 0xF0, so the next bit opens the second byte as 0x80.
    CodeBitsPut(&cur, &off, 0x7, 3, 4);
    CodeBitsPut(&cur, &off, 0x1, 1, 4);
    CodeBitsPut(&cur, &off, 0x1, 1, 4);
    EXPECT_EQ(u[0], 0xF0);
    EXPECT_EQ(u[1], 0x80);
    EXPECT_EQ(CodeBitsPut(&cur, &off, 0, 5, 4), CODE_DAT_E);
    // Only the first character is compared, so the difference in the second must not count.
    EXPECT_EQ(CodeStrCmpN("ab", "ax", 1), 0);
    EXPECT_EQ(CodeStrCmpN("ab", "aa", 2), CODE_CMP_GREATER);
    EXPECT_EQ(CodeStrCmpN("aa", "ab", 2), CODE_CMP_LESS);
    char out[8];
    int n = 0;
    // With 0 as the replacement, characters that cannot be shown are dropped; with a dot they keep
    // their place. The count in n gives the length of the result, and the strings are built from
    // it.
    CodeHriText(out, "a\x01" "b\x80", 0, 4, &n);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), "ab");
    CodeHriText(out, "a\x01" "b\x80", '.', 4, &n);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), "a.b.");
    const std::uint8_t m1[] = {1, 2, 3};
    const std::uint8_t m2[] = {1, 2, 4};
    EXPECT_EQ(CodeBytesCompare(m1, m2, 2), 0);
    EXPECT_NE(CodeBytesCompare(m1, m2, 3), 0);
    std::uint8_t src[2] = {0xC0, 0x80};  // 110000001 over 9 bits
    std::uint8_t dst[2] = {};
    // Reverses exactly 9 bits across the byte boundary: 110000001 becomes 100000011, which is
    // stored as 0x81 and 0x80. The unused low bits of the last byte stay zero.
    CodeBitsMirror(src, dst, 9);
    EXPECT_EQ(dst[0], 0x81);
    EXPECT_EQ(dst[1], 0x80);
}

// ---------------------------------------------------------------------------
TEST(CodeGs1Text, ElementStrings) {
    // A separator ends an element of variable length and does not appear in the text. Elements of
    // known length need none, but one that is present is swallowed. From an unknown identifier on,
    // the rest is copied without brackets, as in 8943.
    struct Case {
        std::string data;
        std::size_t capacity;
        KelErr want;
        std::string text;
    } cases[] = {
        {"0112345678901231" "10ABC123", 64, 0, "(01)12345678901231(10)ABC123"},
        {"10ABC\x80" "2112", 64, 0, "(10)ABC(21)12"},
        {"10" + std::string(20, 'X') + "\x80" "2199", 64, 0, "(10)" + std::string(20, 'X') + "(21)99"},
        {"01123456789012318943", 64, 0, "(01)12345678901231" "8943"},  // unknown AI: rest unconverted
        {"89123", 64, 0, "89123"},
        {"4212761234\x80" "42312345", 64, 0, "(421)2761234(423)12345"},
        {"0112345678901231\x80" "17250101", 64, 0, "(01)12345678901231(17)250101"},  // separator after fixed
        {"3103001234", 64, 0, "(3103)001234"},
        {"0112345678901231", 18, CODE_DAT_SIZE_E, ""},
        {"0112345678901231", 19, 0, "(01)12345678901231"},
    };
    for (const auto& c : cases) {
        // Eight marker characters lie behind the capacity. The first of them must survive both
        // success and failure.
        std::vector<char> out(c.capacity + 8, '#');
        // The capacity includes the terminator: (01)12345678901231 has 18 characters, so a
        // capacity of 18 is refused and 19 is enough.
        const KelErr err = CodeGs1TextGet(out.data(), c.capacity, c.data.c_str());
        EXPECT_EQ(err, c.want) << c.data;
        if (err == 0) { EXPECT_EQ(std::string(out.data()), c.text) << c.data; }
        EXPECT_EQ(out[c.capacity], '#') << "wrote past the capacity: " << c.data;
    }
}

// The expected sizes are written as sums to show their parts. EAN-13 is 95 modules and 18 quiet
// ones, 113. Its height adds one module, 20 dots for the text and two modules for the longer bars,
// and CODE_NOBAR drops those last two. ITF with 13 digits is computed for 14, as its check digit
// is added, and with both quiet zones it gains 11 modules on each side.
TEST(CodeSizes, InfoWidthsAndHeights) {
    struct Case {
        TYcodeType type;
        const char* data;
        std::uint32_t flags;
        int dots;
        int width;
        int height;  // codeHeight 40
    } cases[] = {
        {CODE_TYPE_EAN13, "5901234123457", 0, 2, 113 * 2, 40 + 2 + 20 + 4},
        {CODE_TYPE_EAN13, "5901234123457", CODE_RUHEL | CODE_NOBAR, 1, 113, 40 + 1 + 20},
        {CODE_TYPE_EAN8, "96385074", 0, 3, 81 * 3, 40 + 3 + 20 + 6},
        {CODE_TYPE_EAND3, "123456789012345678901234", 0, 2, 235 * 2, 40 + 2 + 20 + 4},
        {CODE_TYPE_EAND3, "123456789012345678901234", CODE_STACKED, 2, 131 * 2, 2 * 66 + 20},
        {CODE_TYPE_CODE39, "ABC", CODE_TEXT, 2, (64 + 20) * 2, 40 + 2 + 20},
        {CODE_TYPE_25INT, "123456", CODE_RUHEL, 2, 10 * 2 + 2 * ((3 + 4) * 6 + 2 + 6), 40},
        {CODE_TYPE_ITF, "1234567890123", 0, 2, 2 * ((3 + 4) * 14 + 2 + 6), 40 + 8},
        {CODE_TYPE_ITF, "1234567890123", CODE_TEXT | CODE_RUHEL | CODE_RUHER, 3, 22 * 3 + 3 * ((3 + 4) * 14 + 8), 40 + 12 + 50},
        {CODE_TYPE_UPCADDON2, "12", CODE_TEXT, 2, 40, 40 + 8 + 20},
        {CODE_TYPE_UPCADDON5, "52495", CODE_RUHEL | CODE_RUHER | CODE_NOBAR, 1, 47 + 7, 40},
        {CODE_TYPE_CODE128, "{BAB", CODE_UPOSESC | CODE_RUHEL | CODE_TEXT, 1, 11 * 5 + 2 + 10, 40 + 1 + 23},
    };
    for (const auto& c : cases) {
        Blk k(c.type, c.data, c.flags);
        k.b.codeDots = static_cast<std::uint16_t>(c.dots);
        ASSERT_EQ(CodeInfo(&k.b), 0) << c.data;
        EXPECT_EQ(k.b.codeInfo.codeBreite, c.width) << c.data << " flags " << c.flags;
        EXPECT_EQ(k.b.codeInfo.codeHoehe, c.height) << c.data << " flags " << c.flags;
    }
    // Ratio 2 with odd dots: rounded down to even and stored back; stable.
    Blk r(CODE_TYPE_25INT, "1234");
    r.b.codeRatio = 2;
    r.b.codeDots = 5;
    ASSERT_EQ(CodeInfo(&r.b), 0);
    const int first = r.b.codeInfo.codeBreite;
    EXPECT_EQ(r.b.codeDots, 4);
    // Ratio 2 makes wide elements 2.5 times the narrow ones. Counted in half modules of 2 dots, a
    // narrow element is 2 and a wide one 5, so a digit is 6 + 10, and start and stop are 5 + 12.
    // Only an even dot count can be halved, which is why 5 became 4.
    EXPECT_EQ(first, 2 * ((6 + 10) * 4 + 5 + 12));
    // A second call works on the dot count stored by the first. The width must not shrink again,
    // since a caller may ask for the size more than once before painting.
    ASSERT_EQ(CodeInfo(&r.b), 0);
    EXPECT_EQ(r.b.codeInfo.codeBreite, first);
    Blk big(CODE_TYPE_CODE39, "ABC");
    // No such ratio exists, and CodeInfo puts 0 in its place inside the caller's block.
    big.b.codeRatio = 5;
    CodeInfo(&big.b);
    EXPECT_EQ(big.b.codeRatio, 0);
}

// Stops the module that the environment started. It has to be started again before the test ends,
// because tests that run afterwards in the same process expect a filled registry.
TEST(CodeLifecycle, ExitAndRestart) {
    EXPECT_TRUE(CodeStarted());
    EXPECT_EQ(CodeExit(), 0);
    EXPECT_FALSE(CodeStarted());
    // A second exit without a start in between is an error rather than a silent success.
    EXPECT_EQ(CodeExit(), CODE_INIT_E);
    EXPECT_EQ(CodeInit(), 0);
    TYcodeDef* def = nullptr;
    // A definition found again after the restart shows that CodeInit fills the registry anew and
    // does not merely set the started flag.
    EXPECT_EQ(CodeDefGet(CODE_TYPE_ITF, &def), 0);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->quietLeft, 11);
}
