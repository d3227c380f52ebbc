// Real symbols of the service build (libzint kit) painted through the
// registry, written as BMP files and read back by ZXingReader and zbarimg.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kel/code/service/code_kit.h"
#include "kel/code/service/code_service.h"
#include "kel/code/service/tests/code_service_env.h"

namespace svc_test_decode {

struct Symbol {
    const char* name;
    TYcodeType type;
    std::string data;
    std::uint32_t flags;
    int corr;
    int size;
    const char* zxingFormat;  // nullptr: not read by ZXingReader
    bool zbar;                // read by zbarimg too
    std::string expect;       // the decoded bytes
    std::string zxingLine;    // not empty: ZXingReader's one-line text instead of its bytes
};

// Paints the symbol into a room of its own size with a white margin, so
// that it lies in the middle of the image (where the Aztec reader looks).
std::string Painted(const Symbol& s, int angle, int dots) {
    std::vector<char> data(s.data.begin(), s.data.end());
    data.push_back('\0');
    TYcodeBlk b{};
    b.codeID = s.type;
    b.codeStr = data.data();
    b.codeStringSizeLinear = static_cast<std::uint16_t>(s.data.size());
    b.codeFlags = s.flags | CODE_RUHEL | CODE_RUHER | CODE_RUHET | CODE_RUHEB;
    b.codeDots = static_cast<std::uint16_t>(dots);
    b.codeHeight = static_cast<std::uint16_t>(40 * dots);
    b.codeCorrLevel = static_cast<std::int16_t>(s.corr);
    b.codeSymbolSize = static_cast<std::int16_t>(s.size);
    b.codeMask = -1;
    b.codeRect = TYgrRect{0, 0, 2000, 2000};
    b.codeAngle = static_cast<std::uint16_t>(angle);
    EXPECT_EQ(CodeInfo(&b), 0) << s.name;
    int w = b.codeInfo.codeBreite;
    int h = b.codeInfo.codeHoehe;
    if (s.type != CODE_TYPE_CODABAR) {
        w = h = std::max(w, h);
    } else if (angle % 2 != 0) {
        std::swap(w, h);
    }
    constexpr int kMargin = 24;
    b.codeRect = TYgrRect{kMargin, kMargin, static_cast<std::int16_t>(kMargin + w), static_cast<std::int16_t>(kMargin + h)};
    CodeServiceCanvas canvas(w + 2 * kMargin, h + 2 * kMargin);
    b.grafHdl = &canvas.port;
    EXPECT_EQ(CodePaint(&b), 0) << s.name << " angle " << angle;
    const std::string file =
        CodeServiceTestDir() + "/" + s.name + "_" + std::to_string(angle) + "_" + std::to_string(dots) + ".bmp";
    CodeTestBmpWrite(file, canvas.port.portBits);
    return file;
}

// The decoders' view: ZXingReader as bytes (-bytes) or as its one-line text
// (-1, non-graphical characters escaped), zbarimg as bytes (-Sbinary).
void ExpectDecoded(const Symbol& s, int angle, int dots) {
    const std::string file = Painted(s, angle, dots);
    const std::string where = std::string(s.name) + " angle " + std::to_string(angle) + " dots " + std::to_string(dots);
    if (s.zxingFormat != nullptr) {
        if (s.zxingLine.empty()) {
            const std::string zx = CodeTestCommandOutput(std::string("ZXingReader -noscale -bytes -format ") +
                                                         s.zxingFormat + " " + file + " 2>/dev/null");
            EXPECT_EQ(zx, s.expect) << "ZXingReader (" << where << ")";
        } else {
            const std::string zx = CodeTestCommandLine(std::string("ZXingReader -1 -noscale -format ") + s.zxingFormat +
                                                       " " + file + " 2>&1");
            EXPECT_NE(zx.find("\"" + s.zxingLine + "\""), std::string::npos) << "ZXingReader: " << zx << " (" << where << ")";
        }
    }
    if (s.zbar) {
        const std::string zbar = CodeTestCommandLine("zbarimg -q --raw -Sbinary " + file + " 2>/dev/null");
        EXPECT_EQ(zbar, s.expect) << "zbarimg (" << where << ")";
    }
}

std::string Text300() {
    std::string t;
    for (int i = 0; i < 300; ++i) t += static_cast<char>('!' + (i * 7) % 90);
    return t;
}

TEST(CodeServiceDecode, QrCodeReadsBackAtFourAngles) {
    CodeKitSet(nullptr);
    const std::string utf8 = "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln \xe6\x9d\xb1\xe4\xba\xac";
    const std::string text300 = Text300();
    const std::vector<Symbol> symbols = {
        {"qr_hello", CODE_TYPE_QR, "HELLO", 0, 1, 0, "QRCode", true, "HELLO", ""},
        {"qr_utf8", CODE_TYPE_QR, utf8, 0, 2, 0, "QRCode", true, utf8, ""},
        {"qr_300", CODE_TYPE_QR, text300, 0, 0, 0, "QRCode", true, text300, ""},
        // No separator after the fixed-length 01, one after the variable 10.
        {"qr_gs1", CODE_TYPE_QR, CodeTestGs1("^0109501101530003^10ABC123^21XYZ"), CODE_GS1, 1, 0, "QRCode", true,
         "010950110153000310ABC123\x1d" "21XYZ", ""},
    };
    for (const Symbol& s : symbols) {
        for (int angle = 0; angle < 4; ++angle) ExpectDecoded(s, angle, s.data.size() > 100 ? 2 : 3);
    }
}

TEST(CodeServiceDecode, AztecCodeCompactFullAndGs1) {
    CodeKitSet(nullptr);
    const std::vector<Symbol> symbols = {
        {"aztec_compact", CODE_TYPE_AZTEC, "Aztec 1234", 0, 23, 3, "Aztec", false, "Aztec 1234", ""},
        {"aztec_full", CODE_TYPE_AZTEC, "Full range Aztec symbol 0123456789", 0, 50, 10, "Aztec", false,
         "Full range Aztec symbol 0123456789", ""},
        {"aztec_gs1", CODE_TYPE_AZTEC, CodeTestGs1("^0109501101530003^10ABC123^21XYZ"), CODE_GS1, 23, 0, "Aztec",
         false, "010950110153000310ABC123\x1d" "21XYZ", ""},
    };
    for (const Symbol& s : symbols) {
        for (int angle = 0; angle < 4; ++angle) ExpectDecoded(s, angle, 3);
    }
}

TEST(CodeServiceDecode, CodaBarWithItsCheckCharacter) {
    const std::vector<Symbol> symbols = {
        // ZXingReader shows CodaBar data without the start and stop characters.
        {"codabar_check", CODE_TYPE_CODABAR, "A1234B", CODE_CHKDIGIT | CODE_TEXT, 0, 0, "Codabar", true, "A12345B",
         "12345"},
        {"codabar_plain", CODE_TYPE_CODABAR, "C0-$:/.+9D", CODE_TEXT, 0, 0, "Codabar", true, "C0-$:/.+9D",
         "0-$:/.+9"},
    };
    for (const Symbol& s : symbols) {
        for (int angle = 0; angle < 4; ++angle) ExpectDecoded(s, angle, 2);
    }
}

}  // namespace svc_test_decode
