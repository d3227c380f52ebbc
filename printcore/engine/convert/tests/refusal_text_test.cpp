// What a refused call tells the application: every refusal of the
// converter keeps its message and names the refused bytes as they were sent
// (ESC as "ESC", other control and non-ASCII bytes escaped, at most 24
// bytes) and their byte offset in the call. A validation names them alike.
#include <fstream>

#include "printcore/engine/convert/tests/convert_test_env.h"

namespace refusal_text_test {

using namespace convert_test;

using RefusalTextTest = ConvertTest;

// A UPOS barcode sequence with a short head.
std::string Barcode(int symbology, const std::string& data, int height = 8) {
    const std::string head = "Rs" + std::to_string(symbology) + "h" + std::to_string(height) + "w2a0t-11d";
    return "\x1b|*" + std::to_string(head.size() + data.size()) + head + data + "e";
}

// n lines "x".
std::string Lines(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "x\n";
    return out;
}

TEST_F(RefusalTextTest, EveryRefusalNamesWhatItRefusesAndWhere) {
    Ready();
    ASSERT_EQ(CQnConfig::SetUInt8(PrinterSection().c_str(), "lines_to_paper_cut", 120), 0);
    const fs::path notAnImage = root_ / "not-an-image.png";
    std::ofstream(notAnImage) << "no image\n";
    ASSERT_EQ(PrintcoreSetBitmap(&h_, 4, CQnFilePath(notAnImage.string().c_str(), CQnFilePath::kKindFile), -11, -2,
                                 text_),
              0);
    const std::string top = "top\n\x1b|99Z\n", bottom = "\x1b|bL";
    ASSERT_EQ(PrintcoreSetLogo(&h_, 1, top.data(), 0, text_), 0);
    ASSERT_EQ(PrintcoreSetLogo(&h_, 2, bottom.data(), 0, text_), 0);
    const std::string unreadable = "PrintcoreUPOSTypeFollows was not successful - no valid esc sequence";
    const std::string unhandled = "PrintcoreUPOSTypeFollows there are still unhandled ESCs";
    const std::string parsing = "PrintcoreGetUPOSBarcodeFromThisPos failed while parsing barcode esc sequence";
    const std::string sequencePrints = "the sequence prints 103, 104, 106, 108, 110, 120, 123, 131, 132, 133, 134, 204 and 206";
    const std::string code39 = "Code 39 cannot encode \"o\" at position 2: it takes 0-9, A-Z, space and - . $ / + % only";

    struct Case {
        std::string data;
        std::int32_t result;
        std::string text;
        bool validationToo;  // ValidateEscString refuses it with the same text
    };
    const std::vector<Case> cases = {
        // The sequences themselves: where they stand, as they were sent.
        {"Total 12.70\n\x1b|99Zmore\n", 106, unreadable + ": ESC|99Z at byte 12", true},
        {"\x1b|99Zmore\n", 106,
         "PrintcoreGetUPOSEscTypeFromThisPos internal error, no ESC where ESC should be: ESC|99Z at byte 0", true},
        {"x\xc0\x80y\n\x1b|99Z", 106, unreadable + ": ESC|99Z at byte 5", true},
        {"\xc3\xa9\n\x1b|\xc3\xa9Z\n", 106, unreadable + ": ESC|\\xc3 at byte 3", true},
        {"\x1b|" + std::string(30, '1') + "Z", 106,
         "PrintcoreGetUPOSEscTypeFromThisPos internal error, no ESC where ESC should be: ESC|" + std::string(22, '1') +
             "... at byte 0",
         true},
        {"Sum\n\x1b|12", 106, unreadable + ": ESC|12 at byte 4", true},
        {"ab^[12;cd\n", 106, "found a field id which is not allowed, aborting...: ^[12; at byte 2", true},
        {"abc\x1b|100Pdef\n", 106, unhandled + ": ESC|100P at byte 3", true},
        {"Total\x1b\n", 106, unhandled + ": ESC at byte 5", true},
        {"ab\x1b|*6EKOVCxxcd\n", 106, unhandled + ": ESC|*6EKOVCxx at byte 2", true},
        {"ab\x1b\xc0\x80|1Bcd\n", 106, unreadable + ": ESC at byte 2", true},
        // DEL is a control byte; a folded NUL shows as the pair it was sent
        // as; the pairs before a refused part count with both their bytes.
        {"ab\x1b|*6EKOVC\x7fxcd\n", 106, unhandled + ": ESC|*6EKOVC\\x7fx at byte 2", true},
        {"ab\x1b|*6EKOVC\xc0\x80xcd\n", 106, unhandled + ": ESC|*6EKOVC\\xc0\\x80x at byte 2", true},
        {"x\xc0\x80y\xc0\x80\x1b|99Z\n", 106, unreadable + ": ESC|99Z at byte 6", true},
        {Lines(120) + "y\x1bz\n", 106, unhandled + ": ESC at byte 241", true},  // more lines than a label holds
        {"y\x1bz\n" + Lines(120), 106, unhandled + ": ESC at byte 1", true},    // in the first of the labels
        // Break sequences that cannot be carried out.
        {"Line\n\x1b|3B", 106, "Path is empty/referenced bitmap not found: ESC|3B at byte 5", true},
        {"\x1b|4B", 106, "referenced bitmap could not be read:" + notAnImage.string() + ": ESC|4B at byte 0", true},
        {"\x1b|40000lF", 106, "feed sequence too long: ESC|40000lF at byte 0", true},
        {"a\n\x1b|300uF", 106, "feed sequence too long: ESC|300uF at byte 2", true},
        {"\x1b|40000rF", 106, "feed sequence too long: ESC|40000rF at byte 0", true},
        {"Head\n\x1b|tL", 106, unreadable + ": ESC|99Z at byte 4, in the top logo: ESC|tL at byte 5", true},
        {"\x1b|bL", 106, "recursive logo reference: ESC|bL at byte 0, in the bottom logo: ESC|bL at byte 0", true},
        {"\x1b|P", 106, "paper cut refused: the printer TEST1 has no cutter: ESC|P at byte 0", true},
        // Barcodes.
        {Barcode(104, ""), 106, "EAN-13 data is empty: there is nothing to encode: ESC|*16Rs104h8w2a0t-11de at byte 0",
         true},
        // A symbology or text position the sequence does not take is named
        // with where it prints, if anywhere; a malformed request is not.
        {Barcode(201, "1"), 106,
         parsing + ": PDF417 (201) is printed neither by PrintBarCode nor by the barcode sequence ESC|*#R; " +
             sequencePrints + ": ESC|*17Rs201h8w2a0t-11d1e at byte 0",
         true},
        {Barcode(203, "1"), 106,
         parsing + ": Data Matrix (203) is printed neither by PrintBarCode nor by the barcode sequence ESC|*#R; " +
             sequencePrints + ": ESC|*17Rs203h8w2a0t-11d1e at byte 0",
         true},
        {Barcode(999, "1"), 106,
         parsing + ": the symbology 999 is printed neither by PrintBarCode nor by the barcode sequence ESC|*#R; " +
             sequencePrints + ": ESC|*17Rs999h8w2a0t-11d1e at byte 0",
         true},
        {"\x1b|*17Rs104h8w2a0t-12d1e", 106,
         parsing + ": the text position -12 is neither -11 (none) nor -13 (below): ESC|*17Rs104h8w2a0t-12d1e at byte 0",
         true},
        {"\x1b|*17Rs104h8w2a0t-11d1x", 106, parsing + ": ESC|*17Rs104h8w2a0t-11d1x at byte 0", true},
        {Barcode(108, "A", 0), 106, "invalid argument >height<: ESC|*17Rs108h0w2a0t-11dAe at byte 0", true},
        {"ok\n" + Barcode(108, "A", 40000), 106,
         "invalid argument >height<: a bar height of 40000 dots is more than the 32765 a symbol can have: "
         "ESC|*21Rs108h40000w2a0t-11... at byte 3",
         true},
        {Barcode(108, "Kov"), 106, code39 + ": ESC|*19Rs108h8w2a0t-11dKov... at byte 0", true},
        {Barcode(108, std::string(2000, 'A')), 106,
         "Barcode data too long for Code 39 (Kel error 4709): ESC|*2016Rs108h8w2a0t-11dA... at byte 0", false},
        {"\x1b|*18EKOVBCD;DOTWIDTH=20\xc0\x80" + Barcode(110, "TOO-WIDE-FOR-THE-PAPER"), 111,
         "Barcode or other content too big for field: ESC|*38Rs110h8w2a0t-11dTOO... at byte 26", false},
        // Embedded data.
        {"\x1b|*11EKOVTout.bmp", 106,
         "relative specified, only absolute paths to files are allowed!: ESC|*11EKOVTout.bmp at byte 0", true},
        {"\x1b|*19EKOVTST=/tmp/out.bmp", 106,
         "print-to-file path outside the dump folder: /tmp/out.bmp: ESC|*19EKOVTST=/tmp/out.bm... at byte 0", true},
        {"x\n\x1b|*12EKOVBCD;MASK=1", 106, "EMBEDDED LAYOUT SEQ last character was not 0: ESC|*12EKOVBCD;MASK= at byte 2",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::int32_t extended = 0;
        EXPECT_EQ(Print(c.data, &extended), c.result);
        EXPECT_EQ(Text(text_), c.text);
        R().textCache = "";
        if (!c.validationToo) continue;
        text_ = "";
        EXPECT_FALSE(PrintcoreValidateEscString(&h_, c.data.data(), static_cast<std::uint32_t>(c.data.size()), text_));
        EXPECT_EQ(Text(text_), c.text);
    }

    // What the engine builds itself names nothing: the application sent no sequence.
    std::int32_t extended = 0;
    EXPECT_EQ(PrintcorePrintBarcode(&h_, "Kov", 0, 108, 80, 2, -2, -13, &extended, text_), 106);
    EXPECT_EQ(Text(text_), code39);
    EXPECT_EQ(PrintcorePrintBitmap(&h_, CQnFilePath(notAnImage.string().c_str(), CQnFilePath::kKindFile),
                                   static_cast<std::uint32_t>(-11), static_cast<std::uint32_t>(-2), text_),
              106);
    EXPECT_EQ(Text(text_), "referenced bitmap could not be read:" + notAnImage.string());
}

// The header of a 1-bit BMP of width x height dots and its palette,
// followed by rowsGiven rows of white dots (the file's rows may be fewer
// than its header says).
std::string MonoBmp(std::int32_t width, std::int32_t height, std::int32_t rowsGiven) {
    const std::uint32_t rowBytes = ((static_cast<std::uint32_t>(width) + 31) / 32) * 4;
    std::string bmp = "BM";
    const auto put = [&bmp](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) bmp += static_cast<char>(value >> (8 * i) & 0xFF);
    };
    put(62 + rowBytes * static_cast<std::uint32_t>(rowsGiven), 4), put(0, 4), put(62, 4);
    put(40, 4), put(static_cast<std::uint32_t>(width), 4), put(static_cast<std::uint32_t>(height), 4);
    put(1, 2), put(1, 2), put(0, 4), put(rowBytes * static_cast<std::uint32_t>(height), 4);
    put(2835, 4), put(2835, 4), put(2, 4), put(0, 4);
    put(0x000000, 4), put(0xFFFFFF, 4);  // black, white
    bmp.append(rowBytes * static_cast<std::size_t>(rowsGiven), '\xFF');
    return bmp;
}

// PrintMemoryBitmap names why the bitmap it was given could not be read:
// the image's size with the limit it passes, a format not taken, data that
// ends too soon, no data. Nothing prints.
TEST_F(RefusalTextTest, PrintMemoryBitmapNamesWhyTheBitmapCannotBeRead) {
    Ready();
    const std::string refused = "referenced bitmap could not be read from memory: ";
    struct Case {
        const char* what;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"69,443 rows", MonoBmp(400, 69443, 0),
         refused + "image too large: 400 dots wide and 69443 rows high, more than the 32767 rows an image may have"},
        {"32,768 rows", MonoBmp(8, 32768, 0),
         refused + "image too large: 8 dots wide and 32768 rows high, more than the 32767 rows an image may have"},
        {"40,000 dots wide", MonoBmp(40000, 10, 0),
         refused + "image too large: 40000 dots wide and 10 rows high, more than the 32767 dots a row may have"},
        {"6,000 x 6,000 dots", MonoBmp(6000, 6000, 0),
         refused + "image too large: 6000 dots wide and 6000 rows high, more than the 32000000 dots an image may have"},
        {"rows missing", MonoBmp(8, 10, 2), refused + "truncated bitmap data"},
        {"no image", "not an image at all", refused + "format not supported"},
        {"no bytes", "", refused + "no image data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        text_ = "";
        EXPECT_EQ(PrintcorePrintMemoryBitmap(&h_, reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                             static_cast<std::uint32_t>(c.bytes.size()), 1, static_cast<std::uint32_t>(-11),
                                             static_cast<std::uint32_t>(-2), text_),
                  106);
        EXPECT_EQ(Text(text_), c.text);
    }
    EXPECT_TRUE(Bitmaps().empty()) << "nothing printed";
    // The largest image it takes prints.
    const std::string tallest = MonoBmp(8, 32767, 32767);
    EXPECT_EQ(PrintcorePrintMemoryBitmap(&h_, reinterpret_cast<const std::uint8_t*>(tallest.data()),
                                         static_cast<std::uint32_t>(tallest.size()), 1, static_cast<std::uint32_t>(-11),
                                         static_cast<std::uint32_t>(-2), text_),
              0)
        << Text(text_);
}

}  // namespace refusal_text_test
