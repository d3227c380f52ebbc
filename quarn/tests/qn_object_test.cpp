/*
 * Pins the exact texts and values that the small Quarn value classes give: boxed numbers,
 * characters, versions, country data, source positions and exceptions. The helpers FormatBox and
 * DumpOf turn a call with an out string into a returned std::string, so that many checks become
 * plain table rows. FormatTo and QnApplyNumberPicture follow the same picture syntax, in which the
 * last character of the spec picks the format and the digit picture stands before it. Texts are
 * mostly compared whole, so a change of padding, prefix or separator shows up here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "quarn/qn_exception.h"
#include "quarn/qn_intl.h"
#include "quarn/qn_object.h"
#include "quarn/qn_string.h"

namespace {

// The string starts as "untouched", so a FormatTo that wrote nothing is noticed. The null width
// means no padding. After an unknown spec the string has no buffer, and GetText must still return
// a readable empty text, because a std::string cannot be built from null.
template <class Box>
std::string FormatBox(const Box& box, const char* spec, const CQnInternationalInfo* locale = nullptr) {
    CQnString out("untouched");
    box.FormatTo(out, CQnString(spec), nullptr, locale);
    return out.GetText();
}

template <class Obj>
std::string DumpOf(const Obj& obj, bool compact) {
    CQnString out;
    if (compact) obj.DumpCompact(out);
    else obj.Dump(out);
    return out.GetText();
}

TEST(QnBoxedValues, DumpsOfEveryBox) {
    struct Row {
        std::string dump, compact, expectDump, expectCompact;
    };
    // A full dump is the class name, a colon and the compact dump. Hex values have two digits per
    // byte. Signed boxes dump in decimal behind a sign column, which is blank for 42, so that -5
    // and 42 line up. The value 0x123456789 needs more than 32 bits: a dump cut to the low half
    // would end in 23456789 with zeros before it.
    const Row rows[] = {
        {DumpOf(CQnUInt32(42), false), DumpOf(CQnUInt32(42), true), "CQnUInt32:0x0000002a", "0x0000002a"},
        {DumpOf(CQnUInt16(0xBEEF), false), DumpOf(CQnUInt16(0xBEEF), true), "CQnUInt16:0xbeef", "0xbeef"},
        {DumpOf(CQnUInt8(7), false), DumpOf(CQnUInt8(7), true), "CQnUInt8:0x07", "0x07"},
        {DumpOf(CQnInt32(-5), false), DumpOf(CQnInt32(-5), true), "CQnInt32:-0000000005", "-0000000005"},
        {DumpOf(CQnInt32(42), false), DumpOf(CQnInt32(42), true), "CQnInt32: 0000000042", " 0000000042"},
        {DumpOf(CQnBool(1), false), DumpOf(CQnBool(1), true), "CQnBool:QUARN_TRUE", "QUARN_TRUE"},
        {DumpOf(CQnBool(2), false), DumpOf(CQnBool(2), true), "CQnBool:QUARN_FALSE", "QUARN_FALSE"},
        // 64-bit boxes dump their value.
        {DumpOf(CQnUInt64(0x123456789ull), false), DumpOf(CQnUInt64(0x123456789ull), true),
         "CQnUInt64:0x0000000123456789", "0x0000000123456789"},
        {DumpOf(CQnInt64(-7), false), DumpOf(CQnInt64(-7), true), "CQnInt64:-00000000000000000007",
         "-00000000000000000007"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.dump, r.expectDump);
        EXPECT_EQ(r.compact, r.expectCompact);
    }
}

TEST(QnBoxedValues, DumpsAppendAndNeverClear) {
    CQnString out("x");
    CQnUInt8(1).Dump(out);
    CQnUInt8(2).DumpCompact(out);
    // The pieces are the old "x", the full dump and the compact dump, joined without a separator.
    EXPECT_STREQ(out.GetText(), "xCQnUInt8:0x010x02");
}

TEST(QnBoxedValues, FormatToBySpec) {
    struct Row {
        std::string got;
        const char* expected;
    };
    // An empty spec gives padded hex for the numbers. "x" pads 32-bit values too, but for 64-bit
    // values it writes the bare digits, as in 0x5. The sign stays outside the picture: -5 under
    // "000d" is 005 with the minus in front. The smallest signed values are included because their
    // magnitude does not fit the signed type, so a plain negation would overflow. A CQnBool of 2
    // formats as "true", although its dump says QUARN_FALSE.
    const Row rows[] = {
        {FormatBox(CQnUInt32(42), "d"), "42"},
        {FormatBox(CQnUInt32(42), ""), "0x0000002a"},
        {FormatBox(CQnUInt32(42), "X"), "0X0000002A"},
        {FormatBox(CQnUInt32(42), "x"), "0x0000002a"},
        {FormatBox(CQnUInt32(42), "q"), ""},
        {FormatBox(CQnUInt32(42), "00f"), "00"},  // the picture runs on the empty text
        {FormatBox(CQnUInt8(255), ""), "0xff"},
        {FormatBox(CQnUInt8(255), "X"), "0XFF"},
        {FormatBox(CQnUInt16(6), "d"), "6"},
        {FormatBox(CQnUInt16(6), ""), "0x0006"},
        {FormatBox(CQnInt32(-5), "000d"), "-005"},
        {FormatBox(CQnInt32(-1), "x"), "0xffffffff"},
        {FormatBox(CQnInt32(std::numeric_limits<std::int32_t>::min()), "d"), "-2147483648"},
        {FormatBox(CQnInt32(std::numeric_limits<std::int32_t>::min()), "#,###,###,##0d"), "-2,147,483,648"},
        {FormatBox(CQnUInt64(5), "x"), "0x5"},
        {FormatBox(CQnUInt64(5), ""), "0x0000000000000005"},
        {FormatBox(CQnUInt64(0xABCull), "X"), "0XABC"},
        {FormatBox(CQnUInt64(0xABCull), "q"), ""},
        {FormatBox(CQnUInt64(18446744073709551615ull), "d"), "18446744073709551615"},
        {FormatBox(CQnInt64(5000000000ll), "d"), "5000000000"},
        {FormatBox(CQnInt64(std::numeric_limits<std::int64_t>::min()), "d"), "-9223372036854775808"},
        {FormatBox(CQnInt64(-1), ""), "0xFFFFFFFFFFFFFFFF"},
        {FormatBox(CQnBool(1), "d"), "1"},
        {FormatBox(CQnBool(0), "x"), "0"},
        {FormatBox(CQnBool(1), ""), "true"},
        {FormatBox(CQnBool(2), "s"), "true"},
        {FormatBox(CQnBool(0), ""), "false"},
    };
    for (const Row& r : rows) EXPECT_EQ(r.got, r.expected);
}

TEST(QnBoxedValues, UnknownSpecLeavesStringWithoutBuffer) {
    CQnString out("before");
    CQnUInt32(1).FormatTo(out, CQnString("q"), nullptr, nullptr);
    // FormatBox sees an empty text either way, so the missing buffer has to be checked on the
    // string itself.
    EXPECT_FALSE(out.HasBuffer());
}

TEST(QnBoxedValues, BoolPadsToWidth) {
    CQnString out;
    const std::int16_t six = 6;
    const std::int16_t minusSix = -6;
    CQnBool(1).FormatTo(out, CQnString(""), &six, nullptr);
    // A positive width pads in front and a negative one behind: "true" has 4 characters and gets 2
    // blanks, "false" has 5 and gets 1.
    EXPECT_STREQ(out.GetText(), "  true");
    CQnBool(0).FormatTo(out, CQnString(""), &minusSix, nullptr);
    EXPECT_STREQ(out.GetText(), "false ");
}

TEST(QnNumberPictures, PictureTable) {
    struct Row {
        std::uint32_t value;
        const char* spec;
        const char* expected;
    };
    // A "0" position writes a digit in any case, a "#" only when a digit or an earlier "0" has
    // come before it or falls on it: 5 under "0#0" gives 005. Surplus digits go out at the first
    // position, so 1234567, with 7 digits for the 4 positions of "#,##0", gives 1234, the comma
    // and then 567. The "." stands for the decimal separator, printed here as ",", and it vanishes
    // when no fraction digit follows, as for 5 under "0.##".
    const Row rows[] = {
        {23, "0000d", "0023"},     {12345, "000d", "12345"}, {5, "#,##0d", ",5"},
        {105, "#0d", "105"},       {1005, "#0d", "1005"},    {5, "0#0d", "005"},
        {0, "0##d", "000"},        {105, "##0d", "105"},     {5, "0.00d", "5,00"},
        {5, "0.##d", "5"},         {5, "0.0#-d", "5,0-"},
        // Every digit is written, and held zeros keep their positions.
        {150, "#d", "150"},        {1000, "#,##0d", "1,000"}, {10000, "#,##0d", "10,000"},
        {1234567, "#,##0d", "1234,567"}, {5, ".00d", "5,00"}, {0, "#d", ""},
        {100, "###d", "100"},      {7, "d", "7"},
    };
    for (const Row& r : rows) EXPECT_EQ(FormatBox(CQnUInt32(r.value), r.spec), r.expected) << r.spec;
}

TEST(QnNumberPictures, DirectCallsOnTextWithFraction) {
    struct Row {
        const char* number;
        const char* spec;
        const char* expected;
        TQuarnResult result;
    };
    // The numbers come in with "." and go out with ",", because no locale is passed. For 12.50
    // under "0.0#" the 5 is written at "0", the zero at "#" is held back, and as no digit follows
    // it is dropped.
    const Row rows[] = {
        {"12.50", "0.0#f", "12,5", QN_OK},   // trailing zero under '#' vanishes
        {"12.05", "0.##f", "12,05", QN_OK},  // a held zero is released by the digit after it
        {"3.14159", "0.00f", "3,14", QN_OK}, // extra fraction digits are dropped, not rounded
        {"42", "00x", "42", QN_ERR_FAILED},  // not a picture spec
        {"42", "f", "42", QN_OK},            // empty picture
    };
    for (const Row& r : rows) {
        CQnString number(r.number);
        // The text is edited in place, and a failed call must leave it as it was, which the "00x"
        // row checks.
        EXPECT_EQ(QnApplyNumberPicture(number, CQnString(r.spec), nullptr), r.result);
        EXPECT_STREQ(number.GetText(), r.expected) << r.spec;
    }
}

TEST(QnNumberPictures, DecimalSeparatorComesFromLocale) {
    CQnInternationalInfo english;
    english.SetSepDecimal(CQnChar('.'));
    EXPECT_EQ(FormatBox(CQnUInt32(5), "0.00d", &english), "5.00");
    CQnInternationalInfo german;
    // The default info already has the comma, so this gives the same text as a null locale does.
    EXPECT_EQ(FormatBox(CQnUInt32(5), "0.00d", &german), "5,00");
}

TEST(QnObjects, CloneCopyAndVersions) {
    CQnUInt32 a(9);
    CQnUInt32* copy = nullptr;
    // The caller owns the clone and has to delete it.
    ASSERT_EQ(a.Clone(&copy), QN_OK);
    EXPECT_EQ(copy->GetValue(), 9u);
    delete copy;
    CQnUInt32 target(1);
    // The value goes from a into target, not the other way round.
    a.CopyTo(target);
    EXPECT_EQ(target.GetValue(), 9u);
    CQnUInt32 ten(100);
    ten /= CQnUInt32(10);
    EXPECT_EQ(ten.GetValue(), 10u);

    // One object is enough, since each GetVersion call overwrites it. CQnString answers 101 and
    // CQnStringBase 100, so the string class needs its own answer.
    CQnVersion v;
    EXPECT_EQ(CQnInt64(1).GetVersion(v), QN_OK);
    EXPECT_EQ(v.GetValue(), 100);
    CQnString().GetVersion(v);
    EXPECT_EQ(v.GetValue(), 101);
    CQnStringBase().GetVersion(v);
    EXPECT_EQ(v.GetValue(), 100);
    EXPECT_EQ(DumpOf(CQnVersion(100), true), "100");
    // Two digits are the least width: 7 becomes 07, while 100 stays as it is. Unlike the boxes,
    // the full dump carries no class name.
    EXPECT_EQ(DumpOf(CQnVersion(7), false), "07");
    EXPECT_STREQ(CQnInt32(1).GetClassName(), "CQnInt32");
}

TEST(QnObjects, CharAndCountryKey) {
    char* utf8 = CQnChar(0x20ACu).ToUtf8();
    ASSERT_NE(utf8, nullptr);
    EXPECT_EQ(std::string(utf8), "\xE2\x82\xAC");
    EXPECT_EQ(utf8[3], '\0');
    // The text returned by ToUtf8 belongs to the caller and goes back through FreeCopy, which also
    // sets the caller's pointer to null, so that it cannot be freed twice by mistake.
    CQnStringBase::FreeCopy(utf8);
    EXPECT_EQ(utf8, nullptr);

    // One character is taken from the text: three UTF-8 bytes form 0x20AC, and the x behind them
    // is ignored.
    EXPECT_EQ(CQnChar("\xE2\x82\xAC" "x", QUARN_ENC_UTF8).GetCodePoint(), 0x20ACu);
    EXPECT_EQ(CQnChar("\x93", QUARN_ENC_CODEPAGE).GetCodePoint(), 0x20ACu);
    EXPECT_EQ(CQnChar("\xE4", QUARN_ENC_UTF16).GetCodePoint(), 0xE4u);
    // An encoding number that is not known gives code point 0 instead of an exception.
    EXPECT_EQ(CQnChar("a", 9).GetCodePoint(), 0u);
    EXPECT_TRUE(CQnChar().IsNull());
    EXPECT_EQ(CQnChar('a'), CQnChar(0x61u));
    EXPECT_EQ(CQnChar(0x263Au).GetValue().GetValue(), 0x263Au);
    EXPECT_EQ(DumpOf(CQnChar('z'), false), ",Value=z");

    CQnCountryKey key(CQnString("de"));
    EXPECT_EQ(DumpOf(key, true), ",CQnCountryKey:de");
    EXPECT_EQ(DumpOf(key, false), ",CQnCountryKey:,CQnCountryKey:de");
    CQnCountryKey other;
    other = key;
    EXPECT_EQ(DumpOf(other, true), ",CQnCountryKey:de");
    EXPECT_EQ(DumpOf(CQnSecCon(), false), ",CQnSecCon:CQnSecCon::DumpCompact not implemented yet");
}

TEST(QnObjects, AtomicCounters) {
    std::int32_t counter = 10;
    // Both functions return the value after the change. A caller can act on that result without
    // reading the counter again, when another thread may already have moved it.
    EXPECT_EQ(QnAtomicIncrement(&counter), 11);
    EXPECT_EQ(QnAtomicDecrement(&counter), 10);
    EXPECT_EQ(QnAtomicDecrement(&counter), 9);
}

TEST(QnExceptions, DumpsAndCopies) {
    const CQnSourcePos pos(10013, 1642);
    // 10013 is 0x271d and 1642 is 0x66a; the file id is padded to eight digits and the line number
    // to four.
    EXPECT_EQ(DumpOf(pos, true), ",CQnSourcePos:FileId:0x0000271d,LineNo:0x066a");
    EXPECT_EQ(DumpOf(pos, false), DumpOf(pos, true));
    const CQnException e(pos);
    // The exception writes its own prefix and then the dump of the position it holds.
    EXPECT_EQ(DumpOf(e, false), ",CQnException:,CQnSourcePos:FileId:0x0000271d,LineNo:0x066a");
    const CQnKelException k(CQnSourcePos(10019, 99), 42);
    // The dumps of this class show the error code, 42 as 0x002a, but not the position, so that is
    // read through GetSourcePos below.
    EXPECT_EQ(DumpOf(k, true), ",CQnKelException:error 0x002a");
    EXPECT_EQ(DumpOf(k, false), ",CQnKelException:,CQnKelException:error 0x002a");
    try {
        // Throwing copies k, so the handler looks at a different object. The code and the position
        // must both survive the copy.
        throw k;
    } catch (const CQnKelException& copy) {
        EXPECT_EQ(copy.GetKelCode(), 42);
        EXPECT_EQ(copy.GetSourcePos().GetFileId(), 10019u);
        EXPECT_EQ(copy.GetSourcePos().GetLineNo(), 99);
    }
    EXPECT_STREQ(k.GetClassName(), "CQnKelException");
}

TEST(QnInternationalInfo, DefaultsAndDumps) {
    CQnInternationalInfo info;
    CQnChar sep;
    info.GetSepThousands(sep);
    EXPECT_EQ(sep, CQnChar('.'));
    info.GetSepDecimal(sep);
    EXPECT_EQ(sep, CQnChar(','));
    // Months are counted from 0, so 8 is the ninth month.
    EXPECT_STREQ(info.GetMonthName(8).GetText(), "September");
    EXPECT_EQ(DumpOf(info, true), ",CQnInternationalInfo: CQnCountryKey = de_DE; TimeZone = 0");
    const std::string dump = DumpOf(info, false);
    // Searching backwards from index 0 can match only at the very front, so this tests the start
    // of the dump without spelling out the rest.
    EXPECT_EQ(dump.rfind(",CQnInternationalInfo: TimeZone = 0; CQnCountryKey = de_DE; SepThousands = .; "
                         "SepDecimal = ,; Currency = EUR; FormatTime = %02H:%02M; FormatDate = %02t.%02m.%Y; "
                         "FormatDateTime = %02t.%02m.%Y %02H:%02M; WeekDays = {Sonntag;Montag;",
                         0),
              0u);
    // Each entry of a list is closed by ";", the last one too, and the short name for March is
    // written without an umlaut.
    EXPECT_NE(dump.find("MonthNamesShort = {Jan;Feb;Mae;Apr;Mai;Jun;Jul;Aug;Sep;Okt;Nov;Dez;}; "), std::string::npos);
}

}  // namespace
