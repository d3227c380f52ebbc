// The one 1-bit BMP encoder, byte for byte, in the forms of its three
// writers: the printed bitmaps (top-down), SaveMonoBmp (bottom-up, masked
// past the width) and a 1-bit DIB (bottom-up, its own two colours).
#include "platform/imaging/mono_bmp.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using kov::imaging::MonoBmpForm;
using kov::imaging::MonoBmpRows;

// What MonoBmpWrite puts into a file.
std::vector<std::uint8_t> Written(const MonoBmpForm& form, const MonoBmpRows& rows, int* result) {
    // A file that exists only in memory gives the writer a real descriptor and needs no path or
    // clean-up.
    const int fd = ::memfd_create("mono_bmp_test", 0);
    EXPECT_GE(fd, 0);
    *result = kov::imaging::MonoBmpWrite(fd, form, rows);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size > 0 ? size : 0));
    // Reads from offset 0 whatever the file position, which the seek above has moved to the end.
    EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return bytes;
}

// Builds the expected 62 bytes field by field without calling the encoder: 14 for the file header,
// 40 for the info header and 8 for two palette entries.
std::vector<std::uint8_t> Header(std::uint32_t fileSize, std::int32_t height, std::uint32_t ppm, std::uint32_t used,
                                 std::uint32_t important, std::uint32_t colour0, std::uint32_t colour1) {
    std::vector<std::uint8_t> h;
    // Appends the low byte first, so a height of -2 becomes FE FF FF FF.
    auto le = [&h](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) h.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    h.push_back('B');
    h.push_back('M');
    le(fileSize, 4);
    le(0, 4);
    le(62, 4);
    le(40, 4);
    le(10, 4);  // the width of every case
    // The sign carries the row order: negative means top-down, positive bottom-up.
    le(static_cast<std::uint32_t>(height), 4);
    le(1, 2);
    le(1, 2);
    le(0, 4);
    // What follows the header: 70 - 62 = 8 bytes, two rows of 4.
    le(fileSize - 62, 4);
    le(ppm, 4);
    le(ppm, 4);
    le(used, 4);
    le(important, 4);
    // Written low byte first, 0x123456 becomes 56 34 12 00, the blue, green, red, zero order of a
    // BMP palette.
    le(colour0, 4);
    le(colour1, 4);
    return h;
}

TEST(MonoBmpTest, TheFormsOfItsWritersByteForByte) {
    // Two rows of 10 dots, 3 bytes apart, with set bits past the width; as
    // a DIB holds them, 4 bytes apart.
    const std::uint8_t source[] = {0xFF, 0xFF, 0xAA, 0x81, 0x7F, 0x55};
    const std::uint8_t dibSource[] = {0xFF, 0xFF, 0xAA, 0x00, 0x81, 0x7F, 0x55, 0x00};
    MonoBmpForm printed;
    printed.width = 10;
    printed.rows = 2;
    printed.topDown = true;
    printed.pixelsPerMetre = 8000;
    printed.coloursUsed = 0;
    printed.palette[0] = 0xFFFFFF;
    printed.palette[1] = 0x000000;
    // Each form starts as a copy of the one before, so a change to printed also reaches saved and
    // dib unless they set that field again.
    MonoBmpForm saved = printed;
    saved.topDown = false;
    saved.pixelsPerMetre = 2835;
    saved.coloursUsed = 2;
    saved.coloursImportant = 2;
    MonoBmpForm dib = saved;
    dib.pixelsPerMetre = 0;
    dib.coloursImportant = 0;
    dib.palette[0] = 0x123456;
    dib.palette[1] = 0xABCDEF;
    struct Case {
        const char* writer;
        MonoBmpForm form;
        MonoBmpRows rows;
        std::vector<std::uint8_t> expected;
    };
    auto with = [](std::vector<std::uint8_t> header, std::vector<std::uint8_t> rows) {
        header.insert(header.end(), rows.begin(), rows.end());
        return header;
    };
    // 10 dots take 2 bytes, padded to 4, so each file is 62 + 2 * 4 = 70 bytes. The rows give the
    // source, the distance between rows, the bytes taken from each and whether to mask. Masking
    // keeps the top two bits of the second byte: 0x7F becomes 0x40 and 0xFF becomes 0xC0. Taking 4
    // bytes carries the DIB's third byte along, taking 2 leaves zeros there.
    const Case cases[] = {
        {"printed bitmap: top-down, the rows' bytes as given",
         printed,
         {source, 3, 2, false},
         with(Header(70, -2, 8000, 0, 0, 0xFFFFFF, 0), {0xFF, 0xFF, 0, 0, 0x81, 0x7F, 0, 0})},
        {"SaveMonoBmp: bottom-up, the dots past the width cleared",
         saved,
         {source, 3, 2, true},
         with(Header(70, 2, 2835, 2, 2, 0xFFFFFF, 0), {0x81, 0x40, 0, 0, 0xFF, 0xC0, 0, 0})},
        {"1-bit DIB: bottom-up, its padded rows whole, its colours",
         dib,
         {dibSource, 4, 4, false},
         with(Header(70, 2, 0, 2, 0, 0x123456, 0xABCDEF), {0x81, 0x7F, 0x55, 0, 0xFF, 0xFF, 0xAA, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.writer);
        // Starts at a value other than success, so the 0 expected below must come from the call.
        int result = -1;
        EXPECT_EQ(Written(c.form, c.rows, &result), c.expected);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(kov::imaging::MonoBmpFileBytes(c.form), c.expected.size());
    }
}

TEST(MonoBmpTest, TheHeaderAloneAndWhatCannotBeWritten) {
    MonoBmpForm form;
    form.width = 576;
    form.rows = 3;
    form.topDown = true;
    int result = -1;
    const std::vector<std::uint8_t> none = Written(form, MonoBmpRows{}, &result);
    // The form promises 3 rows but the source is empty, which is reported as a negative errno
    // value.
    EXPECT_EQ(result, -EINVAL) << "rows named but none given";
    EXPECT_EQ(none.size(), 62u) << "the header is written first";
    // The height sits at offset 22, low byte first; 3 rows top-down are stored as -3.
    EXPECT_EQ(none[22] | none[23] << 8 | none[24] << 16 | none[25] << 24, -3);
    const int fd = ::memfd_create("mono_bmp_header", 0);
    ASSERT_GE(fd, 0);
    // 576 dots are 72 bytes, already a multiple of 4, so the file is 62 + 216 = 278 bytes long
    // before its header is written.
    ASSERT_EQ(::ftruncate(fd, 62 + 3 * 72), 0);
    EXPECT_EQ(kov::imaging::MonoBmpHeaderWrite(fd, form), 0);
    std::uint8_t header[62] = {};
    ASSERT_EQ(::pread(fd, header, sizeof header, 0), 62);
    std::uint8_t expected[kov::imaging::kMonoBmpHeaderBytes];
    kov::imaging::MonoBmpHeader(form, expected);
    // Ties the two header functions together: what reaches the file must equal what MonoBmpHeader
    // puts into memory.
    EXPECT_EQ(std::vector<std::uint8_t>(header, header + 62), std::vector<std::uint8_t>(expected, expected + 62));
    // The size field counts the rows although only the header was written: 278 is 0x0116, stored
    // as 16 01.
    EXPECT_EQ(header[2] | header[3] << 8, 62 + 3 * 72);
    ::close(fd);
    EXPECT_NE(kov::imaging::MonoBmpWrite(-1, form, MonoBmpRows{}), 0) << "a descriptor that cannot be written";
}

}  // namespace
