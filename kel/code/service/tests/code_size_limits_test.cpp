// Symbol sizes never wrap: every symbology of the registry, at the data
// lengths and module widths where its width crosses 2^15, 2^16 and 2^31
// dots, is refused with its length error by INFO and by PAINT (drawn even
// when too large or not; not drawn, a symbol larger than its room may get
// that answer first), nothing is written outside the canvas (ASan), and
// the same symbology still prints a normal symbol afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel/code/service/code_service.h"
#include "kel/code/service/tests/code_service_env.h"

namespace {

struct SizeCase {
    const char* what;
    TYcodeType type;
    std::string data;
    std::uint16_t dots;
    TYcodeType linear = 0;  // composites: the linear type, data is the 2D part
    std::string linearData = {};
    std::uint32_t flags = 0;
    // INFO's and PAINT's answers. MaxiCode's size does not depend on its
    // data, so only PAINT, which encodes them, refuses too many. PDF417 and
    // the 2D part of composites take their columns from the room: a module
    // too wide for one column is too large for the room (4701), drawn or not.
    KelErr info = CODE_DAT_SIZE_E;
    KelErr paint = CODE_DAT_SIZE_E;
};

std::string Repeat(const std::string& part, std::size_t times) {
    std::string out;
    out.reserve(part.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

// A normal symbol of each type: the data of the too-large cases at 2 dots.
struct Normal {
    TYcodeType type;
    std::string data;
    TYcodeType linear = 0;
    std::string linearData = {};
};

const std::vector<Normal>& Normals() {
    static const std::vector<Normal> normals = {
        {CODE_TYPE_EAN13, "5901234123457"},
        {CODE_TYPE_EAN8, "96385074"},
        {CODE_TYPE_EAN128, CodeTestGs1("^0112345678901231")},
        {CODE_TYPE_CODE128, "ABCDEFGH"},
        {CODE_TYPE_25INT, "123456"},
        {CODE_TYPE_CODE39, "ABC"},
        {CODE_TYPE_ITF, "1234567890123"},
        {CODE_TYPE_EAND3, "123456789012345678901234"},
        {CODE_TYPE_PDF417, "KOV PDF417"},
        {CODE_TYPE_RSS14, "0123456789012"},
        {CODE_TYPE_RSSX, CodeTestGs1("0195012345678903")},
        {CODE_TYPE_COMPOSITE, CodeTestGs1("10ABC"), CODE_TYPE_EAN13, "5901234123457"},
        {CODE_TYPE_PDFCC, CodeTestGs1("10ABC"), CODE_TYPE_EAN13},
        {CODE_TYPE_UPCADDON2, "52"},
        {CODE_TYPE_UPCADDON5, "52495"},
        {CODE_TYPE_DATAMATRIX, "KOV DATAMATRIX"},
        {CODE_TYPE_MAXICODE, "KOV PARCEL"},
        {CODE_TYPE_QR, "https://kov.example/qr"},
        {CODE_TYPE_CODABAR, "A40156B"},
        {CODE_TYPE_AZTEC, "KOV AZTEC"},
    };
    return normals;
}

TYcodeBlk Block(TYcodeType type, std::string* data, std::uint16_t dots, TYcodeType linear, std::string* linearData,
                std::uint32_t flags, TYgrPort* port) {
    TYcodeBlk b{};
    b.codeID = type;
    if (type == CODE_TYPE_COMPOSITE) {
        b.codeStr = linearData->data();
        b.codeStrComposite = data->data();
    } else {
        b.codeStr = data->data();
    }
    b.codeIdLinear = linear;
    b.codeFlags = flags;
    b.codeCols = (flags & CODE_FIXCOLS) != 0 ? 2 : 0;
    b.codeDots = dots;
    b.codeHeight = 50;
    b.codeDp10mm = 80;
    b.codeRect = TYgrRect{0, 0, static_cast<std::int16_t>(port->portBits.bounds.right),
                          static_cast<std::int16_t>(port->portBits.bounds.bottom)};
    b.grafHdl = port;
    return b;
}

}  // namespace

TEST(CodeSizeLimits, SymbolsTooLargeForPortCoordinatesAreRefusedByEverySymbology) {
    // Widths in modules (wide-to-narrow ratio 0): Code 39 13 per character
    // + 45 (start, stop, gaps, quiet zones), 2 of 5 7 per digit + 8. The
    // 2^31 rows take the widest module (65535 dots) with data of more than
    // 32768 modules; symbologies with a length limit get the widest module
    // and data far beyond their limit (the 65535 bytes the engine hands on).
    const std::string longest(65535, '1');
    const std::vector<SizeCase> cases = {
        {"CODE39 2^15", CODE_TYPE_CODE39, std::string(1261, '1'), 2},
        {"CODE39 2^16", CODE_TYPE_CODE39, std::string(2521, '1'), 2},
        {"CODE39 2^31", CODE_TYPE_CODE39, std::string(2520, '1'), 65535},
        {"CODE39 40,330 bytes", CODE_TYPE_CODE39, std::string(40330, '1'), 2},
        {"CODE39 100,000 bytes", CODE_TYPE_CODE39, std::string(100000, '9'), 2},
        {"25INT 2^15", CODE_TYPE_25INT, std::string(2340, '1'), 2},
        {"25INT 2^16", CODE_TYPE_25INT, std::string(4682, '1'), 2},
        {"25INT 2^31", CODE_TYPE_25INT, std::string(4682, '1'), 65535},
        {"CODE128 2^15", CODE_TYPE_CODE128, "ABCDEFGH", 300},
        {"CODE128 2^16", CODE_TYPE_CODE128, "ABCDEFGH", 600},
        {"CODE128 widest module", CODE_TYPE_CODE128, Repeat("AB", 63), 65535},
        {"CODE128 long", CODE_TYPE_CODE128, longest, 2},
        {"EAN128 2^16", CODE_TYPE_EAN128, CodeTestGs1("^0112345678901231"), 600},
        {"EAN128 long", CODE_TYPE_EAN128, CodeTestGs1("^01" + longest), 2},
        {"EAN13 2^15", CODE_TYPE_EAN13, "5901234123457", 300},
        {"EAN13 2^16", CODE_TYPE_EAN13, "5901234123457", 600},
        {"EAN8 2^16", CODE_TYPE_EAN8, "96385074", 810},
        {"EAND3 2^16", CODE_TYPE_EAND3, "123456789012345678901234", 300},
        {"ITF 2^16", CODE_TYPE_ITF, "1234567890123", 700},
        {"UPCADDON2 2^16", CODE_TYPE_UPCADDON2, "52", 3500},
        {"UPCADDON5 2^16", CODE_TYPE_UPCADDON5, "52495", 1500},
        {"PDF417 2^16", CODE_TYPE_PDF417, "KOV PDF417", 1000, 0, {}, 0, CODE_OVF_E, CODE_OVF_E},
        {"PDF417 2 columns 2^16", CODE_TYPE_PDF417, "KOV PDF417", 1000, 0, {}, CODE_FIXCOLS | CODE_MINIMAL_HEIGHT},
        {"PDF417 long", CODE_TYPE_PDF417, longest, 2},
        {"RSS14 2^16", CODE_TYPE_RSS14, "0123456789012", 1000},
        {"RSSX 2^16", CODE_TYPE_RSSX, CodeTestGs1("0195012345678903"), 1000},
        {"RSSX long", CODE_TYPE_RSSX, CodeTestGs1("0195012345678903^10" + longest), 2},
        {"COMPOSITE 2^16", CODE_TYPE_COMPOSITE, CodeTestGs1("10ABC"), 1000, CODE_TYPE_EAN13, "5901234123457", 0,
         CODE_OVF_E, CODE_OVF_E},
        {"PDFCC 2^16", CODE_TYPE_PDFCC, CodeTestGs1("10ABC"), 1000, CODE_TYPE_EAN13, {}, 0, CODE_OVF_E, CODE_OVF_E},
        {"DATAMATRIX 2^15", CODE_TYPE_DATAMATRIX, "KOV DATAMATRIX", 2500},
        {"DATAMATRIX 2^16", CODE_TYPE_DATAMATRIX, "KOV DATAMATRIX", 5000},
        {"DATAMATRIX long", CODE_TYPE_DATAMATRIX, longest, 2},
        {"MAXICODE long", CODE_TYPE_MAXICODE, longest, 2, 0, {}, 0, 0},
        {"QR 2^16", CODE_TYPE_QR, "https://kov.example/qr", 3000},
        {"QR long", CODE_TYPE_QR, longest, 2},
        {"CODABAR 2^16", CODE_TYPE_CODABAR, "A40156B", 1000},
        {"CODABAR long", CODE_TYPE_CODABAR, "A" + longest + "B", 2},
        {"AZTEC 2^16", CODE_TYPE_AZTEC, "KOV AZTEC", 5000},
        {"AZTEC long", CODE_TYPE_AZTEC, longest, 2},
    };
    CodeServiceCanvas canvas(640, 400);
    std::vector<bool> seen(CODE_TYPE_COUNT, false);
    for (const SizeCase& c : cases) {
        seen[static_cast<std::size_t>(c.type)] = true;
        for (std::uint32_t draw : {0u, CODE_OVFDRAW}) {
            SCOPED_TRACE(std::string(c.what) + (draw != 0 ? " drawn when too large" : ""));
            std::string data = c.data;
            std::string linearData = c.linearData;
            // Not drawn when too large, a symbology that checks its room
            // first (PDF417 takes its columns from it) may answer that.
            const auto refused = [&](KelErr err, KelErr expected) {
                return err == expected || (expected == CODE_DAT_SIZE_E && draw == 0 && err == CODE_OVF_E);
            };
            TYcodeBlk info = Block(c.type, &data, c.dots, c.linear, &linearData, c.flags | draw, &canvas.port);
            const KelErr infoErr = CodeInfo(&info);
            EXPECT_TRUE(refused(infoErr, c.info)) << infoErr;
            TYcodeBlk paint = Block(c.type, &data, c.dots, c.linear, &linearData, c.flags | draw, &canvas.port);
            const KelErr paintErr = CodePaint(&paint);
            EXPECT_TRUE(refused(paintErr, c.paint)) << paintErr;
        }
    }
    for (std::size_t type = 0; type < seen.size(); ++type) EXPECT_TRUE(seen[type]) << "no case of type " << type;

    // Each symbology still prints its normal symbol.
    for (const Normal& n : Normals()) {
        SCOPED_TRACE(CodeIdName(n.type));
        CodeServiceCanvas fresh(640, 400);
        std::string data = n.data;
        std::string linearData = n.linearData;
        TYcodeBlk b = Block(n.type, &data, 2, n.linear, &linearData, 0, &fresh.port);
        EXPECT_EQ(CodePaint(&b), 0);
        EXPECT_GT(fresh.DotCount(), 0);
    }
}

TEST(CodeSizeLimits, LinearSymbolsUpToTheLimitArePrinted) {
    // Just below 32767 dots: Code 39 of 1255 characters at 2 dots is
    // (1255 * 13 + 45) * 2 = 32720 dots wide, 2 of 5 of 2336 digits
    // (2336 * 7 + 8) * 2 = 32720 dots.
    struct Case {
        TYcodeType type;
        std::size_t length;
    };
    for (const Case& c : {Case{CODE_TYPE_CODE39, 1255}, Case{CODE_TYPE_25INT, 2336}}) {
        SCOPED_TRACE(CodeIdName(c.type));
        CodeServiceCanvas canvas(640, 100);
        std::string data(c.length, '1');
        std::string none;
        TYcodeBlk b = Block(c.type, &data, 2, 0, &none, CODE_OVFDRAW, &canvas.port);
        ASSERT_EQ(CodeInfo(&b), 0);
        EXPECT_GT(b.codeInfo.codeBreite, 32000);
        EXPECT_LE(b.codeInfo.codeBreite, CODE_EXTENT_MAX);
        TYcodeBlk p = Block(c.type, &data, 2, 0, &none, CODE_OVFDRAW, &canvas.port);
        EXPECT_EQ(CodePaint(&p), CODE_OVF_E);  // drawn, clipped to the canvas, and reported
        EXPECT_GT(canvas.DotCount(), 0);
    }
}
