// The kit's symbols read back from the rows it hands over: QR format
// information, versions and sizes, refusals, GS1 input, memory functions.
#include <gtest/gtest.h>
#include <zint.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/barcodekit/barcodekit.h"
#include "platform/barcodekit/barcodekit_gs1.h"

namespace {

// Drives the kit through its handle interface and judges each symbol by the text rows its draw
// callback receives. Most tests run one course: Start allocates a handle and sets its type,
// setters narrow the symbol, Create hands over the text and encodes, and Draw gathers the rows
// through CollectRow. Expected symbols come from the layout rules of the symbologies or from
// libzint called directly with equal input. The fixture holds one handle in h_, so a test that
// starts several must free each before the next. The GS1 conversion is also tested alone, without
// a handle.
struct Rows {
    std::vector<std::string> rows;
    // Rows count from 0, so -1 matches none and the drawing runs to its end.
    int stopAt = -1;  // row at which the callback answers 1
};

// The row number must equal the count of rows already held, so a skipped, repeated or reordered
// row fails. The length check also requires a zero-terminated pattern with no zero inside.
std::int32_t CollectRow(void* data, int row, const char* pattern, int length) {
    auto* r = static_cast<Rows*>(data);
    EXPECT_EQ(row, static_cast<int>(r->rows.size()));
    EXPECT_EQ(static_cast<int>(std::strlen(pattern)), length);
    r->rows.emplace_back(pattern, static_cast<std::size_t>(length));
    // The row is stored before the answer is given, so the row that stops the drawing is still
    // among those collected.
    return row == r->stopAt ? 1 : 0;
}

class Kit : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(BCInitLibrary(), BC_OK); }
    // Frees a handle the test left behind, before the kit is stopped. A test that frees its handle
    // itself must set h_ to null, or it would be freed twice here.
    void TearDown() override {
        if (h_ != nullptr) {
            EXPECT_EQ(BCFree(h_), BC_OK);
        }
        BCDeInitLibrary();
    }

    // Overwrites h_ without freeing what it held. A failed ASSERT leaves only this helper, not the
    // test that called it.
    void Start(int type) {
        ASSERT_EQ(BCAlloc(&h_), BC_OK);
        ASSERT_EQ(BCSetBCType(h_, type), BC_OK);
    }
    // The length is passed explicitly, so the data may hold any byte, separators included. Setting
    // the text must succeed even for data that is refused later; the answer of BCCreate goes back
    // to the test.
    BCErr Create(const std::string& data) {
        EXPECT_EQ(BCSetText(h_, data.data(), static_cast<int>(data.size())), BC_OK);
        return BCCreate(h_);
    }
    // The handle is left with the address of the local r, so a later drawing must first set its
    // callback data again, as each call of Draw does.
    Rows Draw() {
        Rows r;
        EXPECT_EQ(BCSetFuncDrawRow(h_, CollectRow), BC_OK);
        EXPECT_EQ(BCSetFuncCBData(h_, &r), BC_OK);
        const BCRect rect{0, 30000, 50000, 0};
        EXPECT_EQ(BCDrawCB(h_, nullptr, &rect), BC_OK);
        return r;
    }

    BCHandle h_ = nullptr;
};

// Indexes without a range check: callers compare the symbol's size first.
bool Dark(const Rows& r, int row, int col) { return r.rows[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)] == 'A'; }

// The 15 format bits beside the top-left finder, unmasked: level bits (L 01,
// M 00, Q 11, H 10) and the mask number.
void FormatRead(const Rows& r, int* levelBits, int* mask) {
    // The module read first ends as bit 14. Row 8 gives bits 14 to 7 and column 8, read upwards,
    // bits 6 to 0; index 6 is left out of both because the timing patterns cross there.
    int f = 0;
    for (int c : {0, 1, 2, 3, 4, 5, 7, 8}) f = (f << 1) | (Dark(r, 8, c) ? 1 : 0);
    for (int row : {7, 5, 4, 3, 2, 1, 0}) f = (f << 1) | (Dark(r, row, 8) ? 1 : 0);
    // The XOR must come off before the fields are cut out. For level L with mask 4 the top five
    // bits are then 01 100, so the level bits are 1 and the mask 4; the ten check bits below are
    // ignored.
    f ^= 0x5412;
    *levelBits = f >> 13;
    *mask = (f >> 10) & 7;
}

TEST_F(Kit, QrFormatInformationCarriesEveryLevelAndMaskAsked) {
    // Indexed by the kit's level number, which is not the value in the symbol: level 3 (H) is
    // stored as binary 10, so 2.
    const int levelBits[4] = {1, 0, 3, 2};  // L, M, Q, H
    for (int level = 0; level < 4; ++level) {
        for (int mask = -1; mask < 8; ++mask) {
            SCOPED_TRACE(testing::Message() << "level " << level << " mask " << mask);
            Start(BC_TYPE_QRCODE);
            ASSERT_EQ(BCSet_QR_ECLevel(h_, level), BC_OK);
            ASSERT_EQ(BCSet_QR_Mask(h_, mask), BC_OK);
            ASSERT_EQ(Create("HELLO"), BC_OK);
            const Rows r = Draw();
            // The text fits version 1 at every level, 17 + 4 = 21 modules. ASSERT ends the test
            // here before FormatRead could index missing rows.
            ASSERT_EQ(r.rows.size(), 21u);
            int bits = -1;
            int m = -1;
            FormatRead(r, &bits, &m);
            EXPECT_EQ(bits, levelBits[level]);
            // With -1 the kit picks the mask itself, so only the level is known beforehand.
            if (mask >= 0) {
                EXPECT_EQ(m, mask);
            }
            BCFree(h_);
            h_ = nullptr;
        }
    }
}

TEST_F(Kit, RowsComeTopFirstAsTextsOfOneCharacterPerModule) {
    Start(BC_TYPE_QRCODE);
    ASSERT_EQ(Create("HELLO"), BC_OK);
    const Rows r = Draw();
    ASSERT_EQ(r.rows.size(), 21u);
    // Finder patterns at the top left and top right, the separator row below them.
    EXPECT_EQ(r.rows[0].substr(0, 8), "AAAAAAA.");
    // Columns 13 to 20: the light separator, then the seven modules of the top-right finder.
    EXPECT_EQ(r.rows[0].substr(13), ".AAAAAAA");
    EXPECT_EQ(r.rows[1].substr(0, 8), "A.....A.");
    EXPECT_EQ(r.rows[7].substr(0, 8), "........");
    // Only the bottom-left finder in the last row.
    EXPECT_EQ(r.rows[20].substr(0, 8), "AAAAAAA.");
    for (const std::string& row : r.rows) EXPECT_EQ(row.find_first_not_of("A."), std::string::npos);
}

// The short text would fit version 1, so the larger sizes show that the version asked for is kept:
// version 7 gives 17 + 28 = 45 modules.
TEST_F(Kit, QrVersionGivesSeventeenPlusFourModulesPerVersion) {
    for (int v : {1, 2, 7, 10, 25, 40}) {
        SCOPED_TRACE(v);
        Start(BC_TYPE_QRCODE);
        ASSERT_EQ(BCSet_QR_Version(h_, v), BC_OK);
        ASSERT_EQ(Create("HELLO"), BC_OK);
        const Rows r = Draw();
        EXPECT_EQ(r.rows.size(), static_cast<std::size_t>(17 + 4 * v));
        EXPECT_EQ(r.rows[0].size(), static_cast<std::size_t>(17 + 4 * v));
        BCFree(h_);
        h_ = nullptr;
    }
}

TEST_F(Kit, AztecSizesAreCompactThenFullRange) {
    // Sizes 1-4: compact symbols of 1 to 4 layers; from 5 full-range ones,
    // with reference lines from 5 layers on.
    const struct {
        // A compact symbol of L layers has 11 + 4L modules a side, so size 4 gives 27. Size n from
        // 5 on has L = n - 4 layers and 14 + 4L modules plus its reference lines: size 8 gives 30
        // + 1 = 31, size 9 gives 34 + 3 = 37, size 33 gives 130 + 9 = 139. Hence the drop from
        // size 4 to size 5.
        int size;
        std::size_t modules;
    } cases[] = {{1, 15}, {4, 27}, {5, 19}, {8, 31}, {9, 37}, {33, 139}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Start(BC_TYPE_AZTEC);
        ASSERT_EQ(BCSet_Aztec_Size(h_, c.size), BC_OK);
        ASSERT_EQ(Create("AZ"), BC_OK);
        const Rows r = Draw();
        EXPECT_EQ(r.rows.size(), c.modules);
        EXPECT_EQ(r.rows[0].size(), c.modules);
        BCFree(h_);
        h_ = nullptr;
    }
}

TEST_F(Kit, AztecCorrectionPercentagesChooseTheFourLevels) {
    // 60 digits: each level needs a symbol of its own size, growing with the level.
    const std::string data(60, '7');
    // The level is seen only through the symbol's side length. Each call uses a handle of its own,
    // so no percentage carries over to the next.
    auto modules = [&](int percent) {
        Start(BC_TYPE_AZTEC);
        EXPECT_EQ(BCSet_Aztec_ErrorCorrection(h_, percent), BC_OK);
        EXPECT_EQ(Create(data), BC_OK);
        const std::size_t n = Draw().rows.size();
        BCFree(h_);
        h_ = nullptr;
        return n;
    };
    const std::size_t l10 = modules(10), l23 = modules(23), l36 = modules(36), l50 = modules(50);
    // Only the lowest and highest level must differ in size; neighbours may share one.
    EXPECT_LT(l10, l50);
    EXPECT_LE(l10, l23);
    EXPECT_LE(l23, l36);
    EXPECT_LE(l36, l50);
    // A percentage is raised to the next of 10, 23, 36 and 50: 11 becomes 23, 24 becomes 36. Above
    // 50 it stays at 50, and 0 stands for 23.
    EXPECT_EQ(modules(0), l23);
    EXPECT_EQ(modules(11), l23);
    EXPECT_EQ(modules(1), l10);
    EXPECT_EQ(modules(24), l36);
    EXPECT_EQ(modules(37), l50);
    EXPECT_EQ(modules(89), l50);
}

TEST_F(Kit, RefusalsAnswerTheirCodes) {
    Start(BC_TYPE_QRCODE);
    EXPECT_EQ(Create(std::string(8000, 'a')), BC_E_TOO_LONG);
    // Pins the number itself, since comparisons by name would still pass if the code were
    // renumbered.
    EXPECT_EQ(static_cast<std::uint32_t>(BC_E_TOO_LONG), 0x8007007Au);
    // Callback and symbol are both missing here, so this also fixes that the callback is checked
    // first.
    EXPECT_EQ(BCDrawCB(h_, nullptr, nullptr), BC_E_INVALIDARG);  // no row callback
    Rows r;
    BCSetFuncDrawRow(h_, CollectRow);
    BCSetFuncCBData(h_, &r);
    EXPECT_EQ(BCDrawCB(h_, nullptr, nullptr), BC_E_NOT_READY);  // nothing created
    ASSERT_EQ(BCSet_QR_Version(h_, 1), BC_OK);
    EXPECT_EQ(Create(std::string(40, 'a')), BC_E_TOO_LONG);      // too long for version 1
    // The empty text is accepted when set and refused only on creation.
    EXPECT_EQ(Create(""), BC_E_INVALID_DATA);
    // Values out of range change nothing.
    EXPECT_EQ(BCSet_QR_Version(h_, 41), BC_E_INVALIDARG);
    EXPECT_EQ(BCSet_QR_ECLevel(h_, 4), BC_E_INVALIDARG);
    EXPECT_EQ(BCSet_QR_Mask(h_, 8), BC_E_INVALIDARG);
    EXPECT_EQ(BCSet_QR_Mask(h_, -2), BC_E_INVALIDARG);
    EXPECT_EQ(BCSet_Aztec_ErrorCorrection(h_, 90), BC_E_INVALIDARG);
    EXPECT_EQ(BCSet_Aztec_Size(h_, 34), BC_E_INVALIDARG);
    EXPECT_EQ(BCSetBCType(h_, 71), BC_E_INVALIDARG);
    EXPECT_EQ(BCSetText(h_, nullptr, 3), BC_E_INVALIDARG);
    EXPECT_EQ(BCSetText(nullptr, "a", 1), BC_E_INVALIDARG);
    BCFree(h_);
    h_ = nullptr;

    Start(BC_TYPE_AZTEC);
    EXPECT_EQ(Create(std::string(5000, 'a')), BC_E_TOO_LONG);
    // One compact layer has 104 bits, while 30 lower-case letters at five bits each need 150.
    ASSERT_EQ(BCSet_Aztec_Size(h_, 1), BC_OK);
    EXPECT_EQ(Create(std::string(30, 'a')), BC_E_TOO_LONG);
}

TEST_F(Kit, TheRowCallbackCanStopTheDrawing) {
    Start(BC_TYPE_QRCODE);
    ASSERT_EQ(Create("HELLO"), BC_OK);
    Rows r;
    r.stopAt = 3;
    BCSetFuncDrawRow(h_, CollectRow);
    BCSetFuncCBData(h_, &r);
    EXPECT_EQ(BCDrawCB(h_, nullptr, nullptr), BC_E_ABORT);
    // Rows 0 to 3: the answer 1 on row 3 comes after that row was stored, and no further row may
    // follow.
    EXPECT_EQ(r.rows.size(), 4u);
}

TEST_F(Kit, RecordedSettingsLeaveTheSymbolAsItIs) {
    Start(BC_TYPE_QRCODE);
    ASSERT_EQ(Create("RECORDED"), BC_OK);
    const Rows plain = Draw();
    // h_ needs no reset here because the next Start replaces it at once.
    BCFree(h_);
    Start(BC_TYPE_QRCODE);
    EXPECT_EQ(BCSetEncodingMode(h_, 1), BC_OK);
    EXPECT_EQ(BCSetTranslateEsc(h_, false), BC_OK);
    EXPECT_EQ(BCSetSizeMode(h_, 1), BC_OK);
    EXPECT_EQ(BCSetModWidthN(h_, 508.0), BC_OK);
    EXPECT_EQ(BCSet_QR_KanjiChineseCompaction(h_, false), BC_OK);
    ASSERT_EQ(Create("RECORDED"), BC_OK);
    EXPECT_EQ(Draw().rows, plain.rows);
}

// In the literal the letter e is written \x65, because a plain e after \x9f would be read as one
// more hex digit.
TEST_F(Kit, DataGoAsBytesWithoutEci) {
    // Bytes above 127 are neither converted nor flagged with an ECI: the
    // symbol equals libzint's binary-mode symbol of the same bytes.
    const std::string data = "Gr\xc3\xbc\xc3\x9f\x65 \x80\xff";
    Start(BC_TYPE_QRCODE);
    ASSERT_EQ(Create(data), BC_OK);
    const Rows kit = Draw();
    zint_symbol* z = ZBarcode_Create();
    z->symbology = BARCODE_QRCODE;
    // Correction level M, which the kit must use by default, as this test sets no level on the
    // handle.
    z->option_1 = 2;
    ASSERT_LT(ZBarcode_Encode(z, reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())),
              ZINT_ERROR);
    ASSERT_EQ(kit.rows.size(), static_cast<std::size_t>(z->rows));
    for (int r = 0; r < z->rows; ++r)
        for (int c = 0; c < z->width; ++c)
            EXPECT_EQ(Dark(kit, r, c), ((z->encoded_data[r][c >> 3] >> (c & 7)) & 1) != 0) << r << "," << c;
    ZBarcode_Delete(z);
}

// The data cover a leading separator, an element of predefined length followed directly by the
// next (01, then 10), one ended by a separator, and one ended by the end of the data. Round
// brackets are plain data; only square ones mark identifiers.
TEST_F(Kit, Gs1FormatsTurnSeparatedElementsIntoLibzintInput) {
    const std::string gs(1, bc_gs1::kGroupSeparator);
    const std::string data = gs + "0109501101530003" + "10ABC" + gs + "3103000123" + "21X(1)";
    for (int type : {BC_TYPE_QRCODE, BC_TYPE_AZTEC}) {
        for (int format : {1, 2}) {
            SCOPED_TRACE(testing::Message() << type << " format " << format);
            Start(type);
            ASSERT_EQ(type == BC_TYPE_QRCODE ? BCSet_QR_Format(h_, format) : BCSet_Aztec_Format(h_, format, 0), BC_OK);
            ASSERT_EQ(Create(data), BC_OK);
            const Rows kit = Draw();
            zint_symbol* z = ZBarcode_Create();
            z->symbology = type == BC_TYPE_QRCODE ? BARCODE_QRCODE : BARCODE_AZTEC;
            z->input_mode = GS1_MODE;
            if (type == BC_TYPE_QRCODE) z->option_1 = 2;
            // Length 0 makes libzint measure the zero-terminated text itself.
            ASSERT_LT(ZBarcode_Encode(z, reinterpret_cast<const unsigned char*>("[01]09501101530003[10]ABC[3103]000123[21]X(1)"), 0), ZINT_ERROR)
                << z->errtxt;
            ASSERT_EQ(kit.rows.size(), static_cast<std::size_t>(z->rows));
            for (int r = 0; r < z->rows; ++r)
                for (int c = 0; c < z->width; ++c)
                    ASSERT_EQ(Dark(kit, r, c), ((z->encoded_data[r][c >> 3] >> (c & 7)) & 1) != 0);
            ZBarcode_Delete(z);
            BCFree(h_);
            h_ = nullptr;
        }
    }
    Start(BC_TYPE_QRCODE);
    ASSERT_EQ(BCSet_QR_Format(h_, 1), BC_OK);
    EXPECT_EQ(Create("0512345"), BC_E_INVALID_DATA);  // no identifier begins with 05
}

// Identifiers of two to four digits are covered. In the 410 case the element ends after 3 + 13
// characters, so 240 starts with no separator between. Literals are split after \x1d so that the
// digits that follow are not read as part of the escape.
TEST(KitGs1, ElementsEndAfterTheirPredefinedLengthOrAtTheSeparator) {
    const struct {
        std::string data;
        std::string want;  // empty: refused
    } cases[] = {
        {"0109501101530003", "[01]09501101530003"},
        {"01095011015300031721123110ABC", "[01]09501101530003[17]211231[10]ABC"},
        {"10ABC\x1d" "21XYZ", "[10]ABC[21]XYZ"},
        {"\x1d" "00012345678901234567" "\x1d" "3922123", "[00]012345678901234567[3922]123"},
        {"4101234567890123" "2409", "[410]1234567890123[240]9"},
        {"7030123ABC\x1d" "7101", "[7030]123ABC[710]1"},
        {"8200http", "[8200]http"},
        {"99A[B", ""},
        {"05123", ""},
        {"1", ""},
        {"AB", ""},
    };
    for (const auto& c : cases) {
        std::vector<char> out(bc_gs1::BracketedSize(static_cast<int>(c.data.size())));
        const BCErr err = bc_gs1::ToBracketed(c.data.data(), static_cast<int>(c.data.size()), out.data());
        // After a refusal the output buffer is not looked at.
        if (c.want.empty()) {
            EXPECT_EQ(err, BC_E_INVALID_DATA) << c.data;
        } else {
            EXPECT_EQ(err, BC_OK) << c.data;
            EXPECT_EQ(std::string(out.data()), c.want);
        }
    }
}

// Counting allocation functions.
int g_live = 0;
int g_calls = 0;
// Despite the name, it stays in force until cleared: every allocation fails while it is true, and
// none of them is counted.
bool g_failNext = false;
void* CountAlloc(std::size_t n) {
    if (g_failNext) return nullptr;
    ++g_live;
    ++g_calls;
    return std::malloc(n);
}
void* CountCalloc(std::size_t c, std::size_t n) {
    if (g_failNext) return nullptr;
    ++g_live;
    ++g_calls;
    return std::calloc(c, n);
}
// Only a null pointer makes a new block; resizing an old one leaves the live count alone, so one
// free still balances it.
void* CountRealloc(void* p, std::size_t n) {
    if (g_failNext) return nullptr;
    if (p == nullptr) ++g_live;
    ++g_calls;
    return std::realloc(p, n);
}
void CountFree(void* p) {
    if (p != nullptr) --g_live;
    std::free(p);
}

// The functions are set before Start, so that the handle too is allocated and freed through them.
// The GS1 format is chosen to bring in the conversion's buffer.
TEST_F(Kit, TheKitsOwnMemoryComesFromTheGivenFunctions) {
    const BCMemoryFunctions f{CountAlloc, CountCalloc, CountRealloc, CountFree};
    ASSERT_EQ(BCSetMemoryFunctions(&f), BC_OK);
    Start(BC_TYPE_QRCODE);
    ASSERT_EQ(BCSet_QR_Format(h_, 1), BC_OK);
    ASSERT_EQ(Create("0109501101530003"), BC_OK);
    Draw();
    Draw();
    EXPECT_GE(g_calls, 4);  // handle, text, GS1 input, row text
    BCFree(h_);
    h_ = nullptr;
    // Each block taken for the handle, its data and both drawings must have been returned by now.
    EXPECT_EQ(g_live, 0);

    g_failNext = true;
    BCHandle h = nullptr;
    EXPECT_EQ(BCAlloc(&h), BC_E_OUTOFMEMORY);
    EXPECT_EQ(h, nullptr);
    g_failNext = false;
    // The functions are set for the whole kit, so they are withdrawn before other tests run.
    BCSetMemoryFunctions(nullptr);
}

// Does without the fixture, because the first BCAlloc must meet a kit that is not started. It
// therefore relies on earlier tests in the same process having stopped theirs.
TEST(KitLibrary, HandlesNeedTheStartedKitAndTheVersionNamesLibzint) {
    BCHandle h = nullptr;
    EXPECT_EQ(BCAlloc(&h), BC_E_NOT_READY);
    EXPECT_EQ(BCInitLibrary(), BC_OK);
    EXPECT_EQ(BCInitLibrary(), BC_OK);  // a second start only counts
    EXPECT_EQ(BCAlloc(&h), BC_OK);
    int major = -1, minor = -1, patch = -1, revision = -1;
    const char* date = nullptr;
    EXPECT_EQ(BCGetLibraryVersion(&major, &minor, &patch, &revision, &date), BC_OK);
    EXPECT_EQ(major, BC_VERSION_MAJOR);
    EXPECT_EQ(revision, ZBarcode_Version());
    ASSERT_NE(date, nullptr);
    EXPECT_GT(std::strlen(date), 0u);
    EXPECT_EQ(BCDeInitLibrary(), BC_OK);
    EXPECT_EQ(BCDeInitLibrary(), BC_E_NOT_READY);
    EXPECT_EQ(BCFree(h), BC_OK);  // a handle outlives the stop
    EXPECT_EQ(BCFree(nullptr), BC_E_INVALIDARG);
}

}  // namespace
