// TextStr, TextFind, TextMatchWild, TextBitsPattern and the compare tables; INTL names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <cstring>
#include <string>

#include "kel/intl/intl.h"
#include "kel/str/str.h"
#include "kel/text/text.h"
#include "platform/folders/testing/temp_root.h"

namespace {

// Follows one record from TextStrInit to TextStrFree. Inserting "b" at character 1 of "ac" gives
// "abc", with size 4 because the terminator is counted and length 3 because it is not.
TEST(TextStrTest, InsertTakesANewBlockAndCounts) {
    TextStr s;
    ASSERT_EQ(TextStrInit(&s), 0);
    std::uint32_t n = 9;
    // n starts at 9 so that the next check proves the getter clears its output even when it fails.
    EXPECT_EQ(TextStrLenGet(&s, &n), STR_ERR_NULL);  // no text yet
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(TextStrInsert(&s, "ac", 0), 0);
    ASSERT_EQ(TextStrInsert(&s, "b", 1), 0);
    EXPECT_STREQ(TextStrPtrGet(&s), "abc");
    EXPECT_EQ(TextStrSizeGet(&s, &n), 0);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(TextStrLenGet(&s, &n), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_NE(s.flags & TEXT_STR_INSERTED, 0);
    ASSERT_EQ(TextStrInsert(&s, "\xC3\xA4", 99), 0);  // beyond the end: appended
    EXPECT_STREQ(TextStrPtrGet(&s), "abc\xC3\xA4");
    // The string now holds five bytes but four characters, since the two-byte ä counts once.
    EXPECT_EQ(s.count, 4u);
    EXPECT_EQ(s.count2, 4u);
    EXPECT_EQ(TextStrFree(&s), 0);
    EXPECT_EQ(s.mark, 0u);
    // TextStrFree zeroes the mark as well, so the record needs a new TextStrInit before it can
    // take text again.
    EXPECT_EQ(TextStrInsert(&s, "x", 0), STR_ERR_NULL);  // cleared record is not valid
}

TEST(TextFindTest, Table) {
    // start, from and to are character indexes, not bytes. to is from plus the number of
    // characters in the pattern, whatever length of text was matched: "xab" found in "x^B+ab"
    // gives 0 and 3, and the pattern "x^F=a+b;ab" gives 10 because its markup is counted too.
    struct Case {
        const char* text;
        const char* pattern;
        std::int32_t start;
        std::uint32_t flags;
        KelErr e;
        std::int32_t from, to;
    } cases[] = {
        {"xxab", "ab", 0, 0, 0, 2, 4},
        {"xxab", "ab", 3, TEXT_FIND_BACKWARD, 0, 2, 4},
        {"abxab", "ab", 4, TEXT_FIND_BACKWARD, 0, 3, 5},
        {"abxab", "ab", 2, TEXT_FIND_BACKWARD, 0, 0, 2},
        {"abxab", "ab", 1, 0, 0, 3, 5},
        {"xxab", "ab", 4, 0, TEXT_ERR_NOTFOUND, 0, 0},
        {"xxab", "", 0, 0, TEXT_ERR_NOTFOUND, 0, 0},
        {"", "a", 0, 0, TEXT_ERR_NOTFOUND, 0, 0},
        {"x^B+ab", "xab", 0, TEXT_FIND_SKIP_MARKUP, 0, 0, 3},
        {"x^B+ab", "xab", 0, 0, TEXT_ERR_NOTFOUND, 0, 0},
        {"xab", "x^F=a+b;ab", 0, 0, 0, 0, 10},        // markup in the pattern is skipped
        {"&$ABCD12;ab", "ab", 0, TEXT_FIND_SKIP_VARS, 0, 0, 2},
        {"&$ABC12;ab", "ab", 0, TEXT_FIND_SKIP_VARS, 0, 8, 10},  // 3 letters: not a placeholder
        {"\xC3\xA4" "b", "\xC3\x84" "B", 0, TEXT_FIND_FOLD, 0, 0, 2},
        {"\xC3\xA4" "b", "\xC3\x84" "B", 0, 0, TEXT_ERR_NOTFOUND, 0, 0},
        {"x  ab", " \tab", 1, TEXT_FIND_SKIP_BLANKS, 0, 1, 5},  // end: start + pattern characters
        {"file.txt", "*.txt", 0, TEXT_FIND_WILD, 0, 0, 5},
        {"file.txt", "*.bin", 0, TEXT_FIND_WILD, TEXT_ERR_NOTFOUND, 0, 0},
        {"a\xE3", "b", 0, 0, TEXT_ERR_NOTFOUND, 0, 0},  // a cut sequence ends the walk
    };
    // TextFind writes from and to only on success, so they are compared only in rows that expect
    // 0.
    for (const auto& c : cases) {
        std::int32_t from = -1, to = -1;
        EXPECT_EQ(TextFind(c.text, c.pattern, c.start, c.flags, nullptr, 0, &from, &to), c.e)
            << c.text << " / " << c.pattern;
        if (c.e == 0) {
            EXPECT_EQ(from, c.from) << c.text << " / " << c.pattern;
            EXPECT_EQ(to, c.to) << c.text << " / " << c.pattern;
        }
    }
    char copy[8] = "zzzzzzz";
    std::int32_t from = 0, to = 0;
    // The copy needs room for the terminator too: "ab" takes 3 bytes. With 2 the search still
    // succeeds, but the buffer is left as it was instead of receiving a cut string.
    EXPECT_EQ(TextFind("xxab", "ab", 0, 0, copy, 2, &from, &to), 0);
    EXPECT_STREQ(copy, "zzzzzzz");  // too small: not copied
    EXPECT_EQ(TextFind("xxab", "ab", 0, 0, copy, 3, &from, &to), 0);
    EXPECT_STREQ(copy, "ab");
}

TEST(TextFindTest, MarkupHelpers) {
    const char* cmd = "^B+rest";
    // Before any '=' a '+' or '-' closes the command, so "^B+" is skipped as three characters.
    EXPECT_EQ(LayMarkupSkip(cmd), cmd + 3);
    const char* assign = "^F=a+b;rest";
    // After '=' the '+' belongs to the value and only ';' closes, which puts the end behind the
    // seventh character.
    EXPECT_EQ(LayMarkupSkip(assign), assign + 7);
    const char* open = "^Fabc";
    EXPECT_EQ(LayMarkupSkip(open), open);
    // Comparing with a std::string checks the content, as two equal literals need not share an
    // address.
    EXPECT_EQ(LayMarkupSkip("x"), std::string("x"));
    const char* var = "&$ABCD123;x";
    // Two lead characters, four letters, three digits and the ';' make 10. The cases below fail on
    // a tenth digit, a digit among the letters and a missing ';'.
    EXPECT_EQ(LayVarSkip(var), var + 10);
    EXPECT_EQ(LayVarSkip("&$ABCD1234567890;"), nullptr);  // 10 digits
    EXPECT_EQ(LayVarSkip("&$AB1D;"), nullptr);
    EXPECT_EQ(LayVarSkip("&$ABCD"), nullptr);
    EXPECT_STREQ(LaySkipBlanks(" \t x"), "x");
}

TEST(TextWild, Table) {
    // A pattern has to cover the whole text, not just a part of it. That is why "*abd" matches
    // "abcabd" but not "abcab", and why an empty pattern rejects "a".
    struct Case {
        const char* text;
        const char* pattern;
        int match;
    } cases[] = {
        {"", "", 1},           {"a", "", 0},          {"", "*", 1},          {"abc", "a*", 1},
        {"abc", "*c", 1},      {"abc", "a**c", 1},    {"abc", "a?c", 1},     {"ac", "a?c", 0},
        {"abc", "[a-c]bc", 1}, {"dbc", "[a-c]bc", 0}, {"dbc", "[^a-c]bc", 1}, {"a*c", "a\\*c", 1},
        {"abc", "a\\*c", 0},   {"abcabd", "*abd", 1}, {"abcab", "*abd", 0},  {"a[c", "a[c", 1},
        {"mississippi", "m*iss*ppi", 1}, {"mississippi", "m*iss*pi*x", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(TextMatchWild(c.text, c.pattern), c.match) << c.text << " / " << c.pattern;
}

TEST(TextWild, ManyStarsDoNotBacktrackExponentially) {
    // The text has no 'b', so the match must fail after trying the last star at every position.
    // Moving the earlier stars as well would multiply the attempts beyond any usable run time.
    const std::string text(20000, 'a');
    std::string pattern;
    for (int i = 0; i < 200; ++i) pattern += "*a";
    pattern += "b";
    EXPECT_EQ(TextMatchWild(text.c_str(), pattern.c_str()), 0);  // linear per star: finishes at once
}

// Gives each test an empty set for code points below 0x10000. Tests that need several sets free
// and recreate set_ themselves, and TearDown then releases the last one.
class Bits : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(UtilBitsCreate(&set_, 0x10000), 0); }
    void TearDown() override { UtilBitsFree(&set_); }
    // Joins the members as UTF-8 in the order in which the set is walked, which is by rising code
    // point. Expected strings must be sorted the same way, for example "-ab" for the pattern
    // "[ab-]".
    std::string Members() {
        std::string s;
        std::uint32_t n = 0;
        for (KelErr e = UtilBitsFirst(&set_, &n); e == 0; e = UtilBitsNext(&set_, &n)) {
            char b[8];
            StrChrToUtf8(b, n);
            s += b;
        }
        return s;
    }
    UtilBits set_{};
};

TEST_F(Bits, CharactersEscapesAndBracketSets) {
    // A later negated set takes members away from what was collected before: "[a-c][^b]" first
    // gives a, b and c and then loses b. A '-' just before the ']' stands for itself.
    struct Case {
        const char* pattern;
        const char* members;
    } cases[] = {
        {"&#x41;&#66;", "AB"},
        {"[a-c]x", "abcx"},
        {"[a-c][^b]", "ac"},
        {"[ab-]", "-ab"},
        {"z\xC3\xA4", "z\xC3\xA4"},
        {"[&#x61;-&#99;]", "abc"},
        {"&#xZ;", "#&;Zx"},          // not an escape: its characters
        {"[:abc", ":abc"},           // not closed: a bracket set from the ':'
        {"[:a!b:]", "!:ab"},         // a name with another character: a bracket set
    };
    for (const auto& c : cases) {
        // A fresh set for each row keeps the members of one pattern out of the next result.
        UtilBitsFree(&set_);
        ASSERT_EQ(UtilBitsCreate(&set_, 0x10000), 0);
        EXPECT_EQ(TextBitsPattern(&set_, c.pattern), 0);
        EXPECT_EQ(Members(), c.members) << c.pattern;
    }
}

TEST_F(Bits, NamedClasses) {
    // Counts are written as sums of ranges where a class has gaps: latin1 is 95 characters from
    // 0x20 to 0x7E plus 96 from 0xA0 to 0xFF. An empty set shows lowest 0xFFFF and highest 0,
    // which is what the last two rows expect.
    struct Case {
        const char* pattern;
        std::uint32_t count, lowest, highest;
    } cases[] = {
        {"[:hangul:]", 0xD7A3 - 0xAC00 + 1, 0xAC00, 0xD7A3},
        {"[:ascii:]", 95, 0x20, 0x7E},
        {"[:latin1:]", 95 + 96, 0x20, 0xFF},
        {"[:thai:]", 256, 0x0E00, 0x0EFF},
        {"[:hebrew:]", 113, 0x0590, 0x20AA},
        {"[:arabic:]", 256 + (0xFEFC - 0xFB00 + 1), 0x0600, 0xFEFC},
        {"[:lw10:]", 0, 0xFFFF, 0},
        {"[:nosuchfile:]", 0, 0xFFFF, 0},
    };
    for (const auto& c : cases) {
        UtilBitsFree(&set_);
        ASSERT_EQ(UtilBitsCreate(&set_, 0x10000), 0);
        TextBitsPattern(&set_, c.pattern);
        EXPECT_EQ(set_.count, c.count) << c.pattern;
        EXPECT_EQ(set_.lowest, c.lowest) << c.pattern;
        EXPECT_EQ(set_.highest, c.highest) << c.pattern;
    }
    UtilBitsFree(&set_);
    ASSERT_EQ(UtilBitsCreate(&set_, 0x10000), 0);
    TextBitsPattern(&set_, "[:lw0:]");
    EXPECT_TRUE(UtilBitsTest(&set_, 0x20AC));
    EXPECT_TRUE(UtilBitsTest(&set_, 'A'));
    EXPECT_FALSE(UtilBitsTest(&set_, 0x7F));
    EXPECT_FALSE(UtilBitsTest(&set_, 0xE005));  // private use left out
    EXPECT_FALSE(UtilBitsTest(&set_, 0x10));    // below 32
    UtilBitsFree(&set_);
    ASSERT_EQ(UtilBitsCreate(&set_, 0x10000), 0);
    TextBitsPattern(&set_, "[:big5:]");
    // The class must hold as many members as the Big5 list has entries; the two limits below are
    // bounds, not exact ends.
    EXPECT_EQ(set_.count, TextBig5Count());
    EXPECT_GE(set_.lowest, 0x02C7u);
    EXPECT_LE(set_.highest, 0xFF64u);
    EXPECT_TRUE(UtilBitsTest(&set_, 0x4E00));  // 一
    UtilBitsFree(&set_);
    ASSERT_EQ(UtilBitsCreate(&set_, 0x10000), 0);
    TextBitsPattern(&set_, "[:gb2312:]");
    EXPECT_EQ(set_.count, 6763u);  // the GB2312 hanzi
    EXPECT_TRUE(UtilBitsTest(&set_, 0x4E2D));   // 中
    // 0x4E02 lies between the members 0x4E00 and 0x4E2D, so this fails if the class is ever filled
    // as one plain range.
    EXPECT_FALSE(UtilBitsTest(&set_, 0x4E02));
}

TEST_F(Bits, ClassFileIsReadFromTheKelBaseFolder) {
    kov::testing::TempRoot tree("kel_text_test_");
    const std::string dir = tree.Dir();
    // The folder has to be set before the pattern is read, because the class name "mine" is looked
    // up there as mine.txt.
    tree.Set("KEL_INIT_KELPATH", dir);
    {
        // The inner block closes the stream, so the lines are on disk before TextBitsPattern reads
        // them.
        std::ofstream f(dir + "/mine.txt");
        // Each line is a hexadecimal code point without prefix. "zz" is no number and is passed
        // over, while the line after it still counts.
        f << "41\n20ac\nzz\n3b1\n";
    }
    TextBitsPattern(&set_, "[:mine:]x");
    // Sorted by code point: A (0x41), x (0x78) from the pattern itself, alpha (0x3B1) and the euro
    // sign (0x20AC).
    EXPECT_EQ(Members(), "Ax\xCE\xB1\xE2\x82\xAC");
}

TEST(TextTables, CompareTableSelectionAndExpansions) {
    EXPECT_EQ(TextCmpTabSet2(0, "he", 0), 0);
    EXPECT_EQ(TextCmpTabSet2(1, "vt", 0), TEXT_ERR_CMPTAB);
    EXPECT_EQ(TextCmpTabSet2(1, "ar", 0), 0);
    EXPECT_EQ(TextCmpTabSet2(0, "ew", 0), 0);
    // The weights come from the last successful selection, here kind 0 with "ew".
    const std::uint16_t* t = TextCmpTabGet();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t['a'], t['A']);           // case folded
    EXPECT_LT(t['a'], t['b']);
    EXPECT_LT(t['A'], t[0xC4]);          // Ä after A ...
    EXPECT_LT(t[0xC4], t['B']);          // ... and before B
    EXPECT_STREQ(TextCmpExpansionGet(0x00C4), "Ae");
    EXPECT_STREQ(TextCmpExpansionGet(0x00DF), "ss");
    EXPECT_EQ(TextCmpExpansionGet(u'A'), nullptr);
}

TEST(Intl, GermanNamesByKind) {
    // Indexes start at 0, with Sunday as the first weekday and January as the first month. Month
    // 12 is therefore the first index out of range and gives the same error as an unknown kind.
    struct Case {
        std::uint32_t kind;
        int index;
        KelErr e;
        const char* name;
    } cases[] = {
        {INTL_KIND_WEEKDAY, 0, 0, "Sonntag"}, {INTL_KIND_WEEKDAY, 6, 0, "Samstag"},
        {INTL_KIND_MONTH, 2, 0, "Maerz"},     {INTL_KIND_WEEKDAY_ABBR, 1, 0, "Mo"},
        {INTL_KIND_MONTH_ABBR, 2, 0, "Mae"},  {INTL_KIND_SEPARATOR, 0, 0, ","},
        {INTL_KIND_SEPARATOR, 1, 0, "."},     {INTL_KIND_SEPARATOR, 2, 0, ";"},
        {IntlKind('X', 'O', 'N', 'A'), 0, INTL_ERR_KIND, nullptr},
        {INTL_KIND_MONTH, 12, INTL_ERR_KIND, nullptr},
    };
    for (const auto& c : cases) {
        const char* name = nullptr;
        std::uint16_t len = 0;
        EXPECT_EQ(IntlNameGet(c.kind, c.index, nullptr, 0, &name, &len), c.e);
        if (c.e == 0) {
            EXPECT_STREQ(name, c.name);
            EXPECT_EQ(len, std::strlen(c.name));
        }
    }
    char buf[4];
    // Four bytes hold three characters of "September" and the terminator. Cutting is not an error,
    // and the name and length outputs may be null.
    EXPECT_EQ(IntlNameGet(INTL_KIND_MONTH, 8, buf, sizeof buf, nullptr, nullptr), 0);
    EXPECT_STREQ(buf, "Sep");  // cut to the buffer
    const IntlNames* names = IntlNamesGet();
    EXPECT_STREQ(names->names[INTL_DATE_FORMAT], "%02t.%02m.%Y");
    EXPECT_STREQ(names->names[INTL_TIME_FORMAT], "%2H:%02M");
    EXPECT_STREQ(names->names[INTL_CURRENCY], "DM");
}

}  // namespace
