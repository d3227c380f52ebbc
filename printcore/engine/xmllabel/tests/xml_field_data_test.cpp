// The content of fields read from DATA elements: encoded texts, hexadecimal
// bytes, numbers of every form, each field kind's attribute set, document
// order and the barcode size limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "printcore/engine/xmllabel/tests/xml_test_env.h"
#include "printcore/engine/xmllabel/xml_field_data.h"

namespace xmlfielddatatest {

using namespace xmltest;

// An "@" takes the next two characters as a hexadecimal byte. With fewer than two left it stays as
// it is, so "A@3" is unchanged; a pair without hexadecimal digits is dropped but its "@" stays, so
// "@zz1" becomes "@1".
TEST(XmlFieldDataTest, EncodedTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {"A@3CB", "A<B"}, {"A@3", "A@3"},    {"@zz1", "@1"},  {"@41@42", "AB"},
        {"x@", "x@"},     {"@4", "@4"},      {"@7e", "~"},    {"@1G", "\x01"},  // "1G": strtol reads 1
        {"ab@00cd", "ab"},                                                 // a zero byte ends the text
        {"@C3@A4", "\xC3\xA4"},                                            // bytes of UTF-8
        {"", ""},
    };
    // The comparison ends at the first zero byte, so for "ab@00cd" it shows what a reader of the C
    // string gets.
    for (const auto& [in, out] : cases) EXPECT_STREQ(DecodeEncText(in).GetText(), out) << in;
}

TEST(XmlFieldDataTest, HexadecimalBytes) {
    struct Case {
        const char* text;
        std::vector<std::uint8_t> bytes;
    };
    // Digits are taken in pairs and a single one left over makes a byte of its own: "414" gives
    // 0x41 and 0x04. An unreadable pair gives a zero byte and decoding goes on, so "zz41" still
    // has two bytes.
    const Case cases[] = {
        {"414", {0x41, 0x04}}, {"41", {0x41}},     {"ff00A0", {0xFF, 0x00, 0xA0}},
        {"zz41", {0x00, 0x41}}, {"4z", {0x04}},     {"", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> buffer;
        // Starting at -1 proves that the count is written even for an empty text, where it must be
        // 0.
        std::int32_t count = -1;
        EXPECT_EQ(DecodeHexBytes(c.text, buffer, count), static_cast<std::int32_t>(c.bytes.size())) << c.text;
        EXPECT_EQ(count, static_cast<std::int32_t>(c.bytes.size()));
        // The buffer is sized by the text, not by the bytes decoded: "414" gives 5 bytes of which
        // 2 count. Callers must go by the count, not by the buffer's size.
        ASSERT_EQ(buffer.size(), std::strlen(c.text) + 2);  // always zero-terminated
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + count), c.bytes) << c.text;
        EXPECT_EQ(buffer[static_cast<std::size_t>(count)], 0);
    }
}

TEST(XmlFieldDataTest, Numbers) {
    // This reader knows decimal only: "0x10" stops at the "x" and gives 0, and a leading zero
    // means nothing. Numbers out of range end at the nearest 32-bit limit instead of wrapping.
    const std::pair<const char*, std::int32_t> decimal[] = {
        {"12", 12}, {"  -7x", -7}, {"+3", 3}, {"0x10", 0}, {"010", 10}, {"abc", 0}, {"", 0},
        {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN},
    };
    for (const auto& [text, value] : decimal) EXPECT_EQ(XmlReadInt(text), value) << text;
    // Here the prefix picks the base, so "010" is 8 where the decimal reader gives 10. A negative
    // number wraps to its unsigned 32-bit form.
    const std::pair<const char*, std::uint32_t> anyBase[] = {
        {"0x10", 16}, {"010", 8}, {"10", 10}, {"0X1f", 31}, {"-1", 0xFFFFFFFFu}, {"0x80000", 0x80000}, {"q", 0},
    };
    for (const auto& [text, value] : anyBase) EXPECT_EQ(XmlReadIntAnyBase(text), value) << text;
}

// One field of the kind with a DATA element; the loaded field's data.
template <typename Data>
const Data* LoadedData(const std::string& field, std::unique_ptr<CLabel>& keep) {
    // The result points into the label held by keep. The next call with the same keep replaces
    // that label, so a pointer from an earlier call must not be used after it.
    keep = LoadText(Layout(field));
    // A refused field leaves the count at 0, so callers see a null pointer for it just as for a
    // failed load.
    if (keep == nullptr || keep->GetFieldCount() != 1) return nullptr;
    // The cast gives null for data of another class, so a non-null result also proves which class
    // the TYPE led to.
    return dynamic_cast<const Data*>(keep->GetFieldAt(0)->GetData());
}
// The leading blank lets this follow the TYPE attribute directly. The box must not be empty, or
// the field would be refused.
const std::string kBox = " POS_X=\"1000\" POS_Y=\"1000\" WIDTH=\"40000\" HEIGHT=\"10000\"";

TEST(XmlFieldDataTest, TextsTimesIconsAndRegions) {
    std::unique_ptr<CLabel> keep;
    // Text: the later of TEXT and ENCTEXT wins; FORMAT kept; HOUR ignored.
    const auto* text = LoadedData<CKelLayFieldTextData>(
        "<FIELD TYPE=\"4\"" + kBox + "><DATA TEXT=\"first\" HOUR=\"5\" ENCTEXT=\"A@3CB\" FORMAT=\"%s\"/></FIELD>", keep);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text->GetText().GetText(), "A<B");
    EXPECT_STREQ(text->GetFormat().GetText(), "%s");
    // Two DATA elements: the later overrides.
    text = LoadedData<CKelLayFieldTextData>(
        "<FIELD TYPE=\"4\"" + kBox + "><DATA ENCTEXT=\"@zz1\"/><DATA TEXT=\"second\"/></FIELD>", keep);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text->GetText().GetText(), "second");
    // A simple text decodes ENCTEXT like a text field does, here with an incomplete "@" that
    // stays, and FORMAT does not disturb it.
    const auto* simple = LoadedData<CKelLayFieldSimpleTextData>(
        "<FIELD TYPE=\"11\"" + kBox + "><DATA ENCTEXT=\"A@3\" FORMAT=\"x\"/></FIELD>", keep);
    ASSERT_NE(simple, nullptr);
    EXPECT_STREQ(simple->GetText().GetText(), "A@3");
    for (const char* kind : {"28", "40"}) {
        const auto* time = LoadedData<CKelLayFieldTimeData>(std::string("<FIELD TYPE=\"") + kind + "\"" + kBox +
                                                                "><DATA HOUR=\"13\" MINUTE=\"65573\" SECOND=\"7s\" "
                                                                "TEXT=\"t\"/></FIELD>",
                                                            keep);
        ASSERT_NE(time, nullptr) << kind;
        EXPECT_EQ(time->GetHour(), 13);
        EXPECT_EQ(time->GetMinute(), 37);  // 16 bits of 65573
        // Reading stops at the first character that is no digit, so "7s" is 7.
        EXPECT_EQ(time->GetSecond(), 7);
        EXPECT_STREQ(time->GetText().GetText(), "t");
    }
    const auto* icon =
        LoadedData<CKelLayFieldIconData>("<FIELD TYPE=\"7\"" + kBox + "><DATA RSCID=\"010\" TEXT=\"x\"/></FIELD>", keep);
    ASSERT_NE(icon, nullptr);
    // RSCID goes by its prefix, so "010" is octal and means 8.
    EXPECT_EQ(icon->GetResourceId(), 8);
    // Loading an icon field also enters its resource id in the label's own list, where index 0 is
    // the first one.
    std::uint32_t registered = 0;
    EXPECT_TRUE(keep->GetRegisteredIcon(&registered, 0));
    EXPECT_EQ(registered, 8u);
    const auto* region =
        LoadedData<CKelLayFieldRgnData>("<FIELD TYPE=\"10\"" + kBox + "><DATA RSCID=\"0x3\"/></FIELD>", keep);
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(region->GetRegion(), 3);
    // Lines take no data (and nothing breaks).
    ASSERT_NE(LoadedData<CKelLayFieldLineData>("<FIELD TYPE=\"1\"" + kBox + "><DATA TEXT=\"x\"/></FIELD>", keep),
              nullptr);
}

TEST(XmlFieldDataTest, BarcodeParametersAndData) {
    std::unique_ptr<CLabel> keep;
    const auto* code = LoadedData<CKelLayFieldCodeData>(
        "<FIELD TYPE=\"6\"" + kBox +
            "><DATA CODE_ID=\"7\" CODE_ID_LINEAR=\"65539\" CODE_DOTS=\"3\" CODE_HEIGHT=\"40\" CODE_RATIO=\"-2\" "
            "CODE_FLAGS=\"0x10\" CODE_COLS=\"0x10\" CODE_CORR_LEV=\"4\" CODE_UPC_SUPSC=\"2\" CODE_ROWS=\"5\" "
            "CODE_DP10MM=\"80\" CODE_PRINT_LIN=\"257\" CODE_BSTR=\"414\" CODE_STR_COMPO=\"cc\" "
            "CODE_OCR_STR=\"4F4B004142\"/></FIELD>",
        keep);
    ASSERT_NE(code, nullptr);
    const CodeParameterBlock& p = *code->GetParameterBlock();
    EXPECT_EQ(p.codeID, 7);
    // CODE_ID_LINEAR keeps its low 16 bits: 65539 - 65536 = 3.
    EXPECT_EQ(p.codeIdLinear, 3);
    EXPECT_EQ(p.codeDots, 3);
    EXPECT_EQ(p.codeHeight, 40);
    EXPECT_EQ(p.codeRatio, -2);
    EXPECT_EQ(p.codeFlags, 16u);
    // CODE_COLS is read as decimal and stops at the "x", while the same text "0x10" in CODE_FLAGS
    // above gives 16.
    EXPECT_EQ(p.codeCols, 0);
    EXPECT_EQ(p.codeCorrLevel, 4);
    EXPECT_EQ(p.codeUpcSupsc, 2);
    EXPECT_EQ(p.codeRows, 5);
    EXPECT_EQ(p.codeDp10mm, 80);
    EXPECT_EQ(p.codePrintLinear, 1);
    const std::uint8_t* bytes = nullptr;
    std::uint16_t size = 0;
    code->GetLinearData(&bytes, &size);
    // The hexadecimal "414" is stored as its two bytes, with no zero byte counted, unlike the text
    // form below.
    ASSERT_EQ(size, 2);
    EXPECT_EQ(bytes[0], 0x41);
    EXPECT_EQ(bytes[1], 0x04);
    code->GetCompositeData(&bytes, &size);
    EXPECT_EQ(size, 3);  // "cc" and its zero byte
    // The bytes go on after "OK" with a zero and two more; the zero ends the text.
    EXPECT_STREQ(code->GetOcrText(), "OK");

    // Sizes set directly and by the data setters: the later one counts (a
    // new barcode field holds "1234326056090" as linear and composite text).
    constexpr std::uint16_t kDefaultSize = 14;
    struct Order {
        const char* attrs;
        std::uint16_t linear;
        std::uint16_t composite;
    };
    // Attributes work in document order. "12345" sets the size to 6 with its zero byte, so a later
    // CODE_SSIZE_LIN of 3 shortens it, while an earlier one is overwritten. Linear and composite
    // sizes do not touch each other.
    const Order orders[] = {
        {"CODE_STR=\"12345\" CODE_SSIZE_LIN=\"3\"", 3, kDefaultSize},
        {"CODE_SSIZE_LIN=\"3\" CODE_STR=\"12345\"", 6, kDefaultSize},
        {"CODE_SSIZE_LIN=\"3\" CODE_BSTR=\"0102\"", 2, kDefaultSize},
        {"CODE_BSTR_COMPO=\"010203\" CODE_SSIZE_COMP=\"2\"", kDefaultSize, 2},
        {"CODE_SSIZE_COMP=\"9\" CODE_BSTR_COMPO=\"010203\"", kDefaultSize, 3},
    };
    for (const Order& o : orders) {
        code = LoadedData<CKelLayFieldCodeData>(
            "<FIELD TYPE=\"6\"" + kBox + "><DATA CODE_ID=\"1\" " + o.attrs + "/></FIELD>", keep);
        ASSERT_NE(code, nullptr) << o.attrs;
        EXPECT_EQ(code->GetLinearSize(), o.linear) << o.attrs;
        EXPECT_EQ(code->GetCompositeSize(), o.composite) << o.attrs;
    }
}

// Data longer than the 16-bit size holds is ignored, not cut short.
TEST(XmlFieldDataTest, BarcodeDataBeyondSixteenBitsIsIgnored) {
    const std::string longest(XML_CODE_DATA_MAX - 1, '7');  // stored with its zero byte: the limit
    const std::string tooLong(XML_CODE_DATA_MAX, '7');
    // Two digits make one byte and no zero byte is counted, so this is exactly the limit. One more
    // digit in the next text makes one more byte and goes over it.
    const std::string hexLongest(2 * XML_CODE_DATA_MAX, 'A');
    const std::string hexTooLong(2 * XML_CODE_DATA_MAX + 1, 'A');
    constexpr auto kMax = static_cast<std::uint16_t>(XML_CODE_DATA_MAX);
    constexpr std::uint16_t kDefaultSize = 14;
    struct Case {
        std::string attr;
        std::uint16_t linear;
        std::uint16_t composite;
    };
    const Case cases[] = {
        {"CODE_STR=\"" + longest + "\"", kMax, kDefaultSize},
        {"CODE_STR=\"" + tooLong + "\"", kDefaultSize, kDefaultSize},  // the field's own text stays
        {"CODE_BSTR=\"" + hexLongest + "\"", kMax, kDefaultSize},
        {"CODE_BSTR=\"" + hexTooLong + "\"", kDefaultSize, kDefaultSize},
        {"CODE_STR_COMPO=\"" + longest + "\"", kDefaultSize, kMax},
        {"CODE_STR_COMPO=\"" + tooLong + "\"", kDefaultSize, kDefaultSize},
        {"CODE_BSTR_COMPO=\"" + hexTooLong + "\"", kDefaultSize, kDefaultSize},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CLabel> keep;
        const auto* code = LoadedData<CKelLayFieldCodeData>(
            "<FIELD TYPE=\"6\"" + kBox + "><DATA CODE_ID=\"1\" " + c.attr + "/></FIELD>", keep);
        ASSERT_NE(code, nullptr);
        // The values run to tens of thousands of characters; 20 are enough to show the attribute's
        // name in a failure message.
        EXPECT_EQ(code->GetLinearSize(), c.linear) << c.attr.substr(0, 20);
        EXPECT_EQ(code->GetCompositeSize(), c.composite) << c.attr.substr(0, 20);
    }
}

// The reader carries the layout's font page and device type from one field to the next. It starts
// with both at 0 and hands back the values set, without applying the font-page rule to them.
TEST(XmlFieldDataTest, ReaderKeepsLayoutValuesAndIgnoresNulls) {
    CXmlFieldData reader;
    EXPECT_EQ(reader.GetFontPage(), 0);
    EXPECT_EQ(reader.GetDeviceType(), 0);
    reader.SetFontPage(3);
    reader.SetDeviceType(8);
    EXPECT_EQ(reader.GetFontPage(), 3);
    EXPECT_EQ(reader.GetDeviceType(), 8);
    CKelLayFieldTextData text;
    // A missing element leaves the data untouched.
    reader.Read(nullptr, 4, &text);
    EXPECT_STREQ(text.GetText().GetText(), "");
    // With the data missing too there is nothing to compare; the call only has to return.
    reader.Read(nullptr, 4, nullptr);
}

}  // namespace xmlfielddatatest
