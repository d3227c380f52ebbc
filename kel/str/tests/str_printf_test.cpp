// The formatter: one table of (format, value, text) per argument kind.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kel/str/str.h"

namespace {

// Checks StrPrintfN by result code and by text. A table covers the conversions of one 32-bit value
// (integers, fixed-point numbers, dates, weights), a second test covers directives that take text,
// pointers or an argument width, and a third covers errors together with what stays in the buffer.
struct IntCase {
    const char* format;
    std::int32_t value;
    const char* text;
};

TEST(StrPrintf, IntegerAndTimeConversions) {
    // The f rows treat the integer as scaled: 1234567 with two decimals and # gives 12.345,67. The
    // O and Z rows split the value by 128 and then by 8: 171 is 128 + 5 * 8 + 3, hence 1, 05 and
    // 3/8.
    const IntCase cases[] = {
        {"%d", 42, "42"},
        {"%5d", 42, "   42"},
        {"%-5d|", 42, "42   |"},
        {"%05d", -42, "-0042"},
        {"%+d", 7, "+7"},
        {"%+d", -7, "-7"},
        {"%_5d", 42, "___42"},
        {"%x", 255, "ff"},
        {"%X", 255, "FF"},
        {"%#x", 255, "0xff"},
        {"%#X", 255, "0XFF"},
        {"%$x", 255, "$ff"},
        {"%.2X", 0x1234, "34"},
        {"%x", 0, "0"},
        {"%08x", 0xBEEF, "0000beef"},
        {"%x", -1, "ffffffff"},
        {"%c", 0xE4, "\xC3\xA4"},
        {"%c", 0x1F600, "\xF0\x9F\x98\x80"},
        {"%.2f", 12345, "123,45"},
        {"%#.2f", 1234567, "12.345,67"},
        {"%.2f", 5, "0,05"},
        {"%:2f", 12345, "123:45"},
        {"%.2f", -5, "-0,05"},
        {"%+.1f", 15, "+1,5"},
        {"%f", 12, "12"},
        {"%#f", 1234567, "1.234.567"},
        {"%8.2f", 12345, "  123,45"},
        {"%qS", 0x44434241, "ABCD"},
        {"%D", 0, "01.01.1970"},
        {"%T", 3600, " 1:00"},
        {"%t.%m.%Y", 951825600, "29.02.2000"},
        {"%y", 951825600, "00"},
        {"%H:%M:%S", 951825600 + 3 * 60 + 9, "12:3:9"},
        {"%02H:%02M:%02S", 951825600 + 3 * 60 + 9, "12:03:09"},
        {"%w", 0, "4"},
        {"%A", 0, "Donnerstag"},
        {"%.3A", 0, "Don"},
        {"%a", 0, "Do"},
        {"%B", 951825600, "Februar"},
        {"%b", 951825600, "Feb"},
        {"%O", 171, "  1 053/8"},
        {"%o", 171, "1 053"},
        {"%O", -171, " -1 053/8"},
        {"%O", 128 * 12 + 8 * 11 + 4, " 12 111/2"},
        {"%O", 128, "  1 00 / "},
        {"%06Z", 171, "01 05\xC5\x93"},  // eighths 3 is byte 0xB3 of code page 0 (U+0153)
        {"%Z", 128, "1 00 "},
    };
    for (const auto& c : cases) {
        char out[64];
        // The value is passed three times because a format like %H:%M:%S takes one argument per
        // directive; shorter formats leave the rest unread.
        const KelErr e = StrPrintfN(out, sizeof out, c.format, c.value, c.value, c.value);
        EXPECT_EQ(e, 0) << c.format;
        EXPECT_STREQ(out, c.text) << c.format << " " << c.value;
    }
}

TEST(StrPrintf, TextPointerAndArgumentWidthConversions) {
    char out[64];
    EXPECT_EQ(StrPrintfN(out, sizeof out, "[%s]", "abc"), 0);
    EXPECT_STREQ(out, "[abc]");
    // Precision counts characters too: two of the three letters stay, which is four bytes.
    EXPECT_EQ(StrPrintfN(out, sizeof out, "[%.2s]", "\xC3\xA4\xC3\xB6\xC3\xBC"), 0);
    EXPECT_STREQ(out, "[\xC3\xA4\xC3\xB6]");
    EXPECT_EQ(StrPrintfN(out, sizeof out, "[%4s]", "\xC3\xA4"), 0);  // width counts characters
    EXPECT_STREQ(out, "[   \xC3\xA4]");
    // The star takes its number from the arguments ahead of the value, so 4 is the width and 7 is
    // printed.
    EXPECT_EQ(StrPrintfN(out, sizeof out, "[%*d]", 4, 7), 0);
    EXPECT_STREQ(out, "[   7]");
    EXPECT_EQ(StrPrintfN(out, sizeof out, "[%.*s]", 1, "xyz"), 0);
    EXPECT_STREQ(out, "[x]");
    // The F forms read a 64-bit value through a pointer, so the address is passed and not the
    // number.
    const std::uint64_t big = 123456789012345ull;
    EXPECT_EQ(StrPrintfN(out, sizeof out, "%#.2F", &big), 0);
    EXPECT_STREQ(out, "1.234.567.890.123,45");
    EXPECT_EQ(StrPrintfN(out, sizeof out, "%#,2F", &big), 0);
    EXPECT_STREQ(out, "1.234.567.890.123,45");
    // With a colon as separator the # adds no dots between the thousands.
    EXPECT_EQ(StrPrintfN(out, sizeof out, "%#:2F", &big), 0);
    EXPECT_STREQ(out, "1234567890123:45");
    EXPECT_EQ(StrPrintfN(out, sizeof out, "%U", "12345"), 0);
    EXPECT_STREQ(out, "12 345");
    EXPECT_EQ(StrPrintfN(out, sizeof out, "%V", "1053"), 0);  // 1 lb 5 oz 3/8 as glyph 0xB3
    EXPECT_STREQ(out, "1 05\xC5\x93");
    EXPECT_EQ(StrPrintfN(out, sizeof out, "100%%"), 0);
    EXPECT_STREQ(out, "100%");
}

TEST(StrPrintf, ErrorsAndCutOutput) {
    char out[32];
    EXPECT_EQ(StrPrintfN(out, sizeof out, "ab%kcd", 1), STR_ERR_CONV);
    EXPECT_STREQ(out, "ab");  // the text before the directive stays
    // A format that ends inside a directive is refused like an unknown conversion.
    EXPECT_EQ(StrPrintfN(out, sizeof out, "ab%5", 1), STR_ERR_CONV);
    EXPECT_EQ(StrPrintfN(out, sizeof out, "%qX", 1), STR_ERR_CONV);
    EXPECT_EQ(StrPrintfN(out, sizeof out, "%D", -1), 3702);
    // Five bytes hold four bytes of text and the terminator.
    char small[5];
    EXPECT_EQ(StrPrintfN(small, sizeof small, "%s", "abcdef"), STR_ERR_NOFIT);
    EXPECT_STREQ(small, "abcd");
    // After "abc" one byte is free before the terminator, and the letter needs two.
    EXPECT_EQ(StrPrintfN(small, sizeof small, "abc%s", "\xC3\xA4"), STR_ERR_NOFIT);  // never half a character
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(StrPrintfN(small, sizeof small, "%9999999d", 1), STR_ERR_NOFIT);
    EXPECT_EQ(StrPrintf(small, "%d", 1234), 0);  // array form takes the array's size
    EXPECT_STREQ(small, "1234");
    // Size 0 has no room even for a terminator, so it has its own error instead of counting as cut
    // output.
    EXPECT_EQ(StrPrintfN(out, 0, "x"), STR_ERR_SIZE);
}

}  // namespace
