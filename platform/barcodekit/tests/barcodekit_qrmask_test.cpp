// The kit's own choice of the QR Code mask against libzint's: the printed
// symbol must stay libzint's, module for module.
#include <gtest/gtest.h>
#include <zint.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/barcodekit/barcodekit.h"
#include "platform/barcodekit/barcodekit_qrmask.h"

namespace {

enum class Data { Numeric, Alphanumeric, Bytes, ShiftJisKanji, Gs1 };

struct Case {
    Data data;
    int level;    // 0 L .. 3 H
    int version;  // 0 smallest
    std::string text;
};

std::string Describe(const Case& c) {
    std::ostringstream s;
    s << "data kind " << static_cast<int>(c.data) << " level " << c.level << " version " << c.version << " length "
      << c.text.size();
    return s.str();
}

std::string Text(Data kind, int length, std::mt19937& rng) {
    static const char kAlnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
    std::string t;
    for (int i = 0; i < length; ++i) {
        switch (kind) {
            case Data::Numeric: t += static_cast<char>('0' + rng() % 10); break;
            case Data::Alphanumeric: t += kAlnum[rng() % 45]; break;
            case Data::Bytes: t += static_cast<char>(rng() % 256); break;
            case Data::ShiftJisKanji:  // double-byte characters of the first Kanji rows
                t += static_cast<char>(0x88 + rng() % 0x10);
                t += static_cast<char>(0x40 + rng() % 0x3F);
                break;
            case Data::Gs1: t += static_cast<char>('0' + rng() % 10); break;
        }
    }
    return t;
}

// libzint's own symbol, its mask chosen by libzint; empty when it refuses the data.
std::vector<std::string> LibzintRows(const Case& c, std::string* debug = nullptr) {
    zint_symbol* z = ZBarcode_Create();
    z->symbology = BARCODE_QRCODE;
    z->option_1 = c.level + 1;
    z->option_2 = c.version;
    std::string input = c.text;
    if (c.data == Data::Gs1) {
        z->input_mode = GS1_MODE;
        input = "[10]" + c.text;  // a batch number, up to 20 digits
    } else {
        z->input_mode = DATA_MODE;
    }
    if (debug != nullptr) {
        z->debug = ZINT_DEBUG_PRINT;
        testing::internal::CaptureStdout();
    }
    const int err = ZBarcode_Encode(z, reinterpret_cast<const unsigned char*>(input.data()), static_cast<int>(input.size()));
    if (debug != nullptr) *debug = testing::internal::GetCapturedStdout();
    std::vector<std::string> rows;
    if (err < ZINT_ERROR) {
        for (int r = 0; r < z->rows; ++r) {
            std::string row(static_cast<std::size_t>(z->width), '.');
            for (int m = 0; m < z->width; ++m) {
                if (((z->encoded_data[r][m >> 3] >> (m & 7)) & 1) != 0) row[static_cast<std::size_t>(m)] = 'A';
            }
            rows.push_back(row);
        }
    }
    ZBarcode_Delete(z);
    return rows;
}

std::int32_t AppendRow(void* data, int, const char* pattern, int length) {
    static_cast<std::vector<std::string>*>(data)->emplace_back(pattern, static_cast<std::size_t>(length));
    return 0;
}

// The kit's symbol with an automatic mask; empty when it refuses the data.
std::vector<std::string> KitRows(const Case& c) {
    BCHandle h = nullptr;
    EXPECT_EQ(BCAlloc(&h), BC_OK);
    EXPECT_EQ(BCSetBCType(h, BC_TYPE_QRCODE), BC_OK);
    EXPECT_EQ(BCSet_QR_ECLevel(h, c.level), BC_OK);
    EXPECT_EQ(BCSet_QR_Version(h, c.version), BC_OK);
    EXPECT_EQ(BCSet_QR_Mask(h, -1), BC_OK);
    std::string text = c.text;
    if (c.data == Data::Gs1) {
        EXPECT_EQ(BCSet_QR_Format(h, 1), BC_OK);
        text = "10" + c.text;
    }
    EXPECT_EQ(BCSetText(h, text.data(), static_cast<int>(text.size())), BC_OK);
    std::vector<std::string> rows;
    if (BCCreate(h) == BC_OK) {
        EXPECT_EQ(BCSetFuncDrawRow(h, AppendRow), BC_OK);
        EXPECT_EQ(BCSetFuncCBData(h, &rows), BC_OK);
        EXPECT_EQ(BCDrawCB(h, nullptr, nullptr), BC_OK);
    }
    BCFree(h);
    return rows;
}

// The mask a symbol's format information names.
int MaskOf(const std::vector<std::string>& rows) {
    int f = 0;
    for (int c : {0, 1, 2, 3, 4, 5, 7, 8}) f = (f << 1) | (rows[8][static_cast<std::size_t>(c)] == 'A' ? 1 : 0);
    for (int r : {7, 5, 4, 3, 2, 1, 0}) f = (f << 1) | (rows[static_cast<std::size_t>(r)][8] == 'A' ? 1 : 0);
    return ((f ^ 0x5412) >> 10) & 7;
}

// Every version at every level with each kind of data, then symbols of the
// smallest version for random data of random lengths, and a few that drive
// one rule hard: long runs of one digit (runs, blocks, the dark share) and
// the shortest data.
std::vector<Case> Table() {
    std::mt19937 rng(6318);
    std::vector<Case> cases;
    const Data kinds[] = {Data::Numeric, Data::Alphanumeric, Data::Bytes, Data::ShiftJisKanji};
    for (int version = 1; version <= 40; ++version) {
        for (int level = 0; level < 4; ++level) {
            for (Data kind : kinds) {
                // Above version 10, one kind a level in turn, to keep the large symbols few.
                if (version > 10 && kind != kinds[(version + level) % 4]) continue;
                // Up to about what the version holds at level L, so that some fill it and some are padded.
                const int most = (kind == Data::Numeric ? 3 : kind == Data::Alphanumeric ? 2 : 1) * version * version * 9 / 2 + 17;
                cases.push_back({kind, level, version, Text(kind, 1 + static_cast<int>(rng() % static_cast<unsigned>(most)), rng)});
            }
        }
    }
    for (int i = 0; i < 2000; ++i) {
        const Data kind = kinds[rng() % 4];
        const int length = 1 + static_cast<int>(rng() % (rng() % 8 == 0 ? 600U : 80U));
        cases.push_back({kind, static_cast<int>(rng() % 4), 0, Text(kind, length, rng)});
    }
    for (int i = 0; i < 40; ++i) cases.push_back({Data::Gs1, i % 4, 0, Text(Data::Gs1, 1 + i % 20, rng)});
    for (int level = 0; level < 4; ++level) {
        for (int length : {1, 7, 40, 300, 1200}) {
            cases.push_back({Data::Numeric, level, 0, std::string(static_cast<std::size_t>(length), '0')});
            cases.push_back({Data::Bytes, level, 0, std::string(static_cast<std::size_t>(length), '\xFF')});
        }
    }
    return cases;
}

class KitMask : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(BCInitLibrary(), BC_OK); }
    void TearDown() override { BCDeInitLibrary(); }
};

TEST_F(KitMask, AnAutomaticMaskPrintsLibzintsOwnSymbolModuleForModule) {
    int wins[8] = {};
    int symbols = 0;
    std::vector<bool> versions(41, false);
    for (Case c : Table()) {
        std::vector<std::string> theirs = LibzintRows(c);
        std::vector<std::string> ours = KitRows(c);
        while (theirs.empty() && c.version != 0 && c.text.size() > 1) {
            // Data the forced version cannot hold: the kit refuses them too; half of them next.
            EXPECT_TRUE(ours.empty()) << Describe(c);
            c.text.resize(c.text.size() / 2);
            theirs = LibzintRows(c);
            ours = KitRows(c);
        }
        ASSERT_FALSE(theirs.empty()) << Describe(c);
        ASSERT_EQ(ours, theirs) << Describe(c);
        ++symbols;
        ++wins[MaskOf(theirs)];
        versions[(theirs.size() - 17) / 4] = true;
    }
    // The table reaches every version, and every mask wins somewhere: each is
    // reached by re-masking the kit's encoded symbol.
    for (int v = 1; v <= 40; ++v) EXPECT_TRUE(versions[static_cast<std::size_t>(v)]) << "version " << v;
    for (int m = 0; m < 8; ++m) EXPECT_GT(wins[m], 0) << "mask " << m;
    EXPECT_GT(symbols, 2300);
}

// libzint prints its eight penalties when asked to debug: the kit's scores
// must be the same numbers, not only the same winner, so near ties decide alike.
TEST_F(KitMask, EachMaskScoresWhatLibzintScoresIt) {
    std::mt19937 rng(77);
    for (int i = 0; i < 240; ++i) {
        const Data kind = static_cast<Data>(rng() % 4);
        const Case c{kind, static_cast<int>(rng() % 4), 0, Text(kind, 1 + static_cast<int>(rng() % 120), rng)};
        std::string debug;
        const std::vector<std::string> theirs = LibzintRows(c, &debug);
        ASSERT_FALSE(theirs.empty()) << Describe(c);
        const std::size_t at = debug.find("(automatic)");
        ASSERT_NE(at, std::string::npos) << debug;
        int expected[8];
        std::istringstream in(debug.substr(at + std::strlen("(automatic)")));
        for (int m = 0; m < 8; ++m) {
            int mask = -1;
            char colon = 0;
            in >> mask >> colon >> expected[m];
            ASSERT_EQ(mask, m) << debug;
        }
        std::vector<bc_qrmask::Row> rows(theirs.size());
        for (std::size_t r = 0; r < theirs.size(); ++r) {
            std::memset(rows[r], 0, sizeof(bc_qrmask::Row));
            for (std::size_t m = 0; m < theirs[r].size(); ++m) {
                if (theirs[r][m] == 'A') rows[r][m >> 3] = static_cast<unsigned char>(rows[r][m >> 3] | (1U << (m & 7)));
            }
        }
        int penalties[8];
        bc_qrmask::QrMaskPenalties(rows.data(), static_cast<int>(theirs.size()), penalties);
        for (int m = 0; m < 8; ++m) EXPECT_EQ(penalties[m], expected[m]) << Describe(c) << " mask " << m;
    }
}

}  // namespace
