// UTF-8 walkers, conversions, compares, copies and the formatter.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kel/str/str.h"

namespace {

// An encoder written from the UTF-8 definition, independent of the library's.
std::string RefEncode(std::uint32_t cp) {
    // The lead byte tells the length and each later byte carries six bits. U+20AC takes the
    // three-byte branch: 0xE0 | 2 is E2, 0x80 | 2 is 82 and 0x80 | 0x2C is AC. Surrogates and
    // values above U+10FFFF are not refused here, so the caller has to keep them out.
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// A strict decoder: shortest form only, no surrogates, at most U+10FFFF.
bool StrictValid(const unsigned char* p, int* len) {
    // Reading stops at the first byte that is not a continuation byte, so a terminator inside the
    // sequence ends it. The length is 1 when the bytes do not form a sequence, but the full n when
    // only the decoded value is refused.
    const unsigned b = p[0];
    int n;
    std::uint32_t cp;
    if (b < 0x80) { *len = 1; return true; }
    // C0 and C1 are left out because they could only start overlong forms of values below 0x80.
    // Leads from F5 up would give values above U+10FFFF.
    if (b >= 0xC2 && b <= 0xDF) { n = 2; cp = b & 0x1F; }
    else if (b >= 0xE0 && b <= 0xEF) { n = 3; cp = b & 0x0F; }
    else if (b >= 0xF0 && b <= 0xF4) { n = 4; cp = b & 0x07; }
    else { *len = 1; return false; }
    for (int i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) { *len = 1; return false; }
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    *len = n;
    // Indexed by sequence length, this is the smallest value that needs that many bytes. E0 80 80
    // decodes to 0, which is below 0x800, and is refused as overlong.
    static const std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    return true;
}

TEST(StrUtf8, EncoderMatchesAnIndependentEncoderForEveryScalarValue) {
    char buf[8];
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // Surrogates are not scalar values and have no UTF-8 form.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const int n = StrChrPutUtf8(buf, cp);
        const std::string ref = RefEncode(cp);
        // The string is built from the returned length and not up to a terminator, so code point 0
        // is compared as one zero byte.
        ASSERT_EQ(std::string(buf, static_cast<std::size_t>(n)), ref) << std::hex << cp;
        ASSERT_EQ(StrChrSizeUtf8(cp), n);
        if (cp != 0) { ASSERT_EQ(StrChrGetUtf8(buf), cp); }
    }
}

TEST(StrUtf8, CheckAgreesWithAStrictDecoderExceptOverlongsAndNoncharacters) {
    // Every 1- to 3-byte sequence of interesting bytes, and a sample of 4-byte ones.
    const std::vector<unsigned> interesting = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                               0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xF8, 0xFC, 0xFE, 0xFF};
    int disagreements = 0;
    for (unsigned a : interesting)
        for (unsigned b : interesting)
            for (unsigned c : interesting)
                for (unsigned d : {0x80u, 0xBFu, 0x41u}) {
                    // The two zero bytes at the end give a lead byte that announces five or six
                    // bytes a terminator within the array.
                    const unsigned char s[6] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                                static_cast<unsigned char>(c), static_cast<unsigned char>(d), 0, 0};
                    if (a == 0) continue;
                    int len = 0;
                    const bool strict = StrictValid(s, &len);
                    const bool ours = StrChrCheckUtf8(reinterpret_cast<const char*>(s)) == 0;
                    if (strict == ours) continue;
                    // Allowed: overlong forms and 5/6-byte forms of small values are accepted,
                    // noncharacters are refused.
                    std::uint32_t cp = StrChrGetUtf8(reinterpret_cast<const char*>(s));
                    // The mask drops the plane and the lowest bit, so the last two code points of
                    // a plane match: 0x1FFFF & 0xFFFE is 0xFFFE.
                    const bool nonchar = (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
                    // An accepted value above U+10FFFF does not fall under this allowance and is
                    // reported as a disagreement.
                    const bool overlong = ours && !strict && cp <= 0x10FFFF;
                    if (!(overlong || (nonchar && strict && !ours))) {
                        ++disagreements;
                        // ADD_FAILURE lets the loops go on, so one run lists all the offending
                        // sequences.
                        ADD_FAILURE() << std::hex << a << " " << b << " " << c << " " << d;
                    }
                }
    EXPECT_EQ(disagreements, 0);
}

TEST(StrUtf8, CharacterEdgeCases) {
    struct Case {
        const char* bytes;
        KelErr check;
    } cases[] = {
        {"\xC0\x80", 0},                    // overlong zero is accepted
        {"\xED\xA0\x80", STR_ERR_UTF8},     // surrogate
        {"\xF4\x90\x80\x80", STR_ERR_UTF8}, // above U+10FFFF
        {"\xEF\xB7\x90", STR_ERR_UTF8},     // U+FDD0
        {"\xEF\xBF\xBE", STR_ERR_UTF8},     // U+FFFE
        {"\xF0\x9F\xBF\xBF", STR_ERR_UTF8}, // U+1FFFF
        {"\xF0\x9F\x98\x80", 0},            // U+1F600
        {"\x80", STR_ERR_UTF8},
        {"\xFE", STR_ERR_UTF8},
        {"\xE3\x81", STR_ERR_UTF8},         // cut by the terminator
    };
    for (const auto& c : cases) EXPECT_EQ(StrChrCheckUtf8(c.bytes), c.check) << c.bytes;
    // The getter is as lenient as the check: C0 80 gives 0, the same value as a terminator, and
    // not STR_CHR_INVALID.
    EXPECT_EQ(StrChrGetUtf8("\xC0\x80"), 0u);
    EXPECT_EQ(StrChrGetUtf8("\x80"), STR_CHR_INVALID);
    EXPECT_EQ(StrCheckUtf8(nullptr), STR_ERR_NULL);
    EXPECT_EQ(StrCheckUtf8("ab\xC3\xA4"), 0);
    EXPECT_EQ(StrCheckUtf8("ab\xC3"), STR_ERR_UTF8);
}

TEST(StrUtf8, AWalkNeverPassesTheTerminatorOfACutSequence) {
    // "a", E3, 00, then bytes that must never be reached.
    const char text[] = {'a', '\xE3', '\0', 'X', 'Y', 'Z', '\0'};
    std::uint16_t size = 0;
    ASSERT_EQ(StrMemSize(text, &size), 0);
    // Three bytes are "a", the lone E3 and the terminator, which StrMemSize counts.
    EXPECT_EQ(size, 3);
    // E3 announces three bytes, but the step ends at the terminator one byte on. From the
    // terminator itself the walk does not move, so a loop has to test for zero to end.
    EXPECT_EQ(StrChrNextUtf8(text + 1), text + 2);
    EXPECT_EQ(StrChrNextUtf8(text + 2), text + 2);
    EXPECT_EQ(StrCmp(text, "a\xE3", 0), 0);
    EXPECT_EQ(StrCmp(text, "a", 0), STR_GREATER);
    std::int32_t index = 0;
    // X stands behind the terminator, so finding it would show an overrun. A miss sets the index
    // to -1.
    EXPECT_EQ(StrFindAny(text, "X", 0, 0, &index), STR_ERR_NOTFOUND);
    EXPECT_EQ(index, -1);
    std::uint16_t count = 0;
    // Walking and comparing tolerate the cut sequence, while counting characters refuses it and
    // gives no partial count.
    EXPECT_EQ(StrSize(text, &count), STR_ERR_UTF8);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(StrCheckUtf8(text), STR_ERR_UTF8);
}

TEST(StrUtf8, PrevFindsTheCharacterEndingHere) {
    // The characters start at bytes 0, 1, 3 and 6. The literal is split because "b" would be read
    // as a further hex digit.
    const char* t = "a\xC3\xA4\xE2\x82\xAC" "b";
    EXPECT_EQ(StrChrPrevUtf8(t + 1, t), t);
    EXPECT_EQ(StrChrPrevUtf8(t + 3, t), t + 1);
    EXPECT_EQ(StrChrPrevUtf8(t + 6, t), t + 3);
    EXPECT_EQ(StrChrPrevUtf8(t, t), t);         // nothing before the start
    EXPECT_EQ(StrChrPrevUtf8(t + 2, t), t + 2); // inside a character: p itself
}

TEST(StrCompare, Table) {
    // Rows with 0x100 compare without regard to case. "ABC" is less than "abd" either way, but for
    // different reasons: folded, c comes before d; unfolded, A comes before a.
    struct Case {
        const char* a;
        const char* b;
        std::uint32_t flags;
        KelErr result;
    } cases[] = {
        {"ABC", "abd", 0x100, STR_LESS},
        {"ABC", "abd", 0, STR_LESS},
        {"abc", "ab", 0, STR_GREATER},
        {"ab", "abc", 0, STR_LESS},
        {"\xC3\x84pfel", "\xC3\xA4PFEL", 0x100, 0},          // Ä folds to ä
        {"\xD0\x81", "\xD1\x91", 0x100, 0},                   // Ё / ё
        {"\xC5\xB8", "\xC3\xBF", 0x100, 0},                   // Ÿ / ÿ
        {"\xF0\x9F\x98\x80", "\xEF\xBF\xBD", 0, STR_GREATER}, // whole code points: U+1F600 > U+FFFD
        {"\xF0\x90\x80\x81", "\xF0\x91\x80\x81", 0, STR_LESS},// differ above the low 16 bits
        {"", "", 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(StrCmp(c.a, c.b, c.flags), c.result) << c.a << " / " << c.b;
    // The limit counts characters, so X and Y matter only from a limit of 4. A limit of 0 compares
    // nothing and gives equal.
    EXPECT_EQ(StrNCmp("abcX", "abcY", 3, 0), 0);
    EXPECT_EQ(StrNCmp("abcX", "abcY", 4, 0), STR_LESS);
    EXPECT_EQ(StrNCmp("a", "b", 0, 0), 0);
    // Errors share the return value with the ordering, so a caller must tell STR_ERR_NULL from
    // STR_LESS and STR_GREATER.
    EXPECT_EQ(StrNCmp(nullptr, "b", 1, 0), STR_ERR_NULL);
    EXPECT_EQ(StrCmpRaw("ab", "ab"), 0);
    EXPECT_EQ(StrCmpRaw("ab", "aB"), 0xFFFF);
}

TEST(StrCompare, FoldTableHas194PairsWithTheListedOddities) {
    int folded = 0;
    for (std::uint32_t c = 0; c <= 0xFFFF; ++c) {
        std::uint32_t x = c;
        // A return of 0 means the table has an entry, not that the value changed: U+0390 below
        // returns 0 and stays as it is.
        if (StrChrFold(&x) == 0) ++folded;
    }
    EXPECT_EQ(folded, 193);  // 194 pairs, U+017B listed twice
    struct Case {
        std::uint32_t in, out;
        KelErr e;
    } cases[] = {{'A', 'a', 0}, {'a', 'a', STR_FOLD_NONE}, {0xD7, 0xD7, STR_FOLD_NONE}, {0x130, 0x131, 0},
                 {0x178, 0xFF, 0}, {0x18F, 0x259, 0}, {0x390, 0x390, 0}, {0x3A2, 0x3A2, STR_FOLD_NONE},
                 {0x40E, 0x45E, 0}, {0x405, 0x405, STR_FOLD_NONE}, {0x4E8, 0x4E9, 0}, {0x108, 0x108, STR_FOLD_NONE},
                 {0x1F600, 0x1F600, STR_FOLD_NONE}};
    for (const auto& c : cases) {
        // StrChrFold changes its argument in place, so it works on a copy and the row can still
        // name its input.
        std::uint32_t x = c.in;
        EXPECT_EQ(StrChrFold(&x), c.e) << std::hex << c.in;
        EXPECT_EQ(x, c.out) << std::hex << c.in;
    }
}

TEST(StrSearch, FindAnyForwardBackwardAndFolded) {
    std::int32_t i = 0;
    // The index counts characters: y is character 2 although it starts at byte 3. The order of the
    // set "zy" does not matter, as the earliest hit in the text wins.
    EXPECT_EQ(StrFindAny("x\xC3\xA4yz", "zy", 0, 0, &i), 0);
    EXPECT_EQ(i, 2);
    EXPECT_EQ(StrFindAny("abcabc", "a", 1, 0, &i), 0);
    EXPECT_EQ(i, 3);
    // Going backward, the start is the upper end of the search: from 4 the nearest "a" is at 3,
    // from 2 it is at 0.
    EXPECT_EQ(StrFindAny("abcabc", "a", 4, STR_FLAG_BACKWARD, &i), 0);
    EXPECT_EQ(i, 3);
    EXPECT_EQ(StrFindAny("abcabc", "a", 2, STR_FLAG_BACKWARD, &i), 0);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(StrFindAny("ABC", "c", 0, STR_FLAG_FOLD, &i), 0);
    EXPECT_EQ(i, 2);
    EXPECT_EQ(StrFindAny("ABC", "c", 0, 0, &i), STR_ERR_NOTFOUND);
    EXPECT_EQ(i, -1);
    // A start behind the end of the text is a plain miss, not an error of its own.
    EXPECT_EQ(StrFindAny("abc", "a", 7, 0, &i), STR_ERR_NOTFOUND);
}

TEST(StrCopy, BoundedCopiesCutAtWholeCharactersAndTerminate) {
    char d[6];
    EXPECT_EQ(StrCpyN(d, sizeof d, "abc"), 0);
    EXPECT_STREQ(d, "abc");
    // In six bytes "abcd" and the terminator leave one free, and the euro sign needs three.
    EXPECT_EQ(StrCpyN(d, sizeof d, "abcd\xE2\x82\xAC"), STR_ERR_NOFIT);  // the euro sign does not fit
    EXPECT_STREQ(d, "abcd");
    EXPECT_EQ(StrCpyN(d, 0, "a"), STR_ERR_SIZE);
    EXPECT_EQ(StrCpyN(nullptr, 4, "a"), STR_ERR_NULL);

    char c[8] = "ab";
    EXPECT_EQ(StrCatN(c, sizeof c, "cd"), 0);
    EXPECT_STREQ(c, "abcd");
    // "abcd" and the first letter take six bytes. The second would fill all eight and leave no
    // room for the terminator.
    EXPECT_EQ(StrCatN(c, sizeof c, "\xC3\xA4\xC3\xB6"), STR_ERR_NOFIT);  // ä fits, ö does not
    EXPECT_STREQ(c, "abcd\xC3\xA4");
    // The text already in the destination is checked as well, so the call fails although the
    // appended "b" is valid.
    char bad[8] = "a\xFF";
    EXPECT_EQ(StrCatN(bad, sizeof bad, "b"), STR_ERR_UTF8);
    char e[8] = "a";
    // A bad byte in the source is found while copying: the "b" before it has been appended and
    // stays.
    EXPECT_EQ(StrCatN(e, sizeof e, "b\x80z"), STR_ERR_UTF8);
    EXPECT_STREQ(e, "ab");
    char arr[4];
    EXPECT_EQ(StrCpy(arr, "abcdef"), STR_ERR_NOFIT);
    EXPECT_STREQ(arr, "abc");
}

TEST(StrCopy, NCpyKeepsCharacterBytesAndLeavesACutCopyOpen) {
    char d[16];
    // The fill makes a missing terminator visible, since an untouched byte still reads Q.
    std::memset(d, 'Q', sizeof d);
    // The count is in characters: two of them here are 1 + 4 bytes, so d[5] is the first byte not
    // written.
    EXPECT_EQ(StrNCpy(d, "a\xF0\x9F\x98\x80" "b", 2), 0);
    EXPECT_EQ(std::string(d, 5), "a\xF0\x9F\x98\x80");
    EXPECT_EQ(d[5], 'Q');  // not terminated
    std::memset(d, 'Q', sizeof d);
    // The source ends before the count is used up, and in that case the terminator is written.
    EXPECT_EQ(StrNCpy(d, "ab", 5), 0);
    EXPECT_STREQ(d, "ab");
    EXPECT_EQ(StrNCpy(d, nullptr, 1), STR_ERR_NULL);

    // Here the limit is in bytes and includes the terminator. "a" and the two-byte letter would
    // need four with it, so a limit of three keeps only "a".
    EXPECT_EQ(StrNCpyBytes(d, "a\xC3\xA4" "b", 3), STR_ERR_NOFIT);
    EXPECT_STREQ(d, "a");
    EXPECT_EQ(StrNCpyBytes(d, "a\xC3\xA4" "b", 5), 0);
    EXPECT_STREQ(d, "a\xC3\xA4" "b");
    EXPECT_EQ(StrNCpyBytes(d, "a\xFF", 5), STR_ERR_UTF8);
    EXPECT_STREQ(d, "a");
    EXPECT_EQ(StrNCpyBytes(d, "a", 0), STR_ERR_SIZE);
}

TEST(StrSizes, CountsAndBytes) {
    std::uint16_t n = 0;
    EXPECT_EQ(StrSize("a\xC3\xA4\xF0\x9F\x98\x80", &n), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(StrSize(nullptr, &n), STR_ERR_NULL);
    // Bytes and not characters, with the terminator: 1 + 2 + 1. StrByteLen below counts the
    // terminator too.
    EXPECT_EQ(StrMemSize("a\xC3\xA4", &n), 0);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(StrByteLen("abc"), 4u);
    EXPECT_EQ(StrByteLen(nullptr), 0u);
}

TEST(StrConvert, SixteenBitTextsUseSurrogatePairs) {
    char16_t w[16];
    ASSERT_EQ(StrUtf8ToWcsAll(w, "a\xC3\xA4\xF0\x9F\x98\x80"), 0);
    EXPECT_EQ(std::u16string(w), std::u16string(u"a\u00E4\U0001F600"));
    char back[32];
    ASSERT_EQ(StrWcsToUtf8(w, back), 0);
    EXPECT_STREQ(back, "a\xC3\xA4\xF0\x9F\x98\x80");

    std::int32_t max = 4;  // room for 3 units and the terminator: the pair fits after a and ä
    // On entry max is the room in 16-bit units including the terminator, on return the units
    // written. Two letters leave one unit free, and the pair needs two.
    ASSERT_EQ(StrUtf8ToWcs(w, "a\xC3\xA4\xF0\x9F\x98\x80" "b", &max), STR_ERR_NOFIT);
    EXPECT_EQ(max, 2);     // the pair is never split
    EXPECT_EQ(std::u16string(w), std::u16string(u"a\u00E4"));
    // No room at all is not an error here, unlike in the UTF-8 copies, which refuse size 0.
    max = 0;
    EXPECT_EQ(StrUtf8ToWcs(w, "abc", &max), 0);
    EXPECT_EQ(max, 0);

    const char16_t units[] = {u'x', 0xD83D, 0xDE00, u'y', 0};
    // The count is in 16-bit units, so 3 covers x and both halves of the pair and leaves y out.
    std::int32_t n = 3;
    ASSERT_EQ(StrWcsToUtf8Ex(units, back, &n), 0);
    EXPECT_STREQ(back, "x\xF0\x9F\x98\x80");
    EXPECT_EQ(n, 3);
    // Four bytes hold x and the terminator with two to spare, too few for the four-byte character.
    EXPECT_EQ(StrWcsToUtf8N(units, back, 4), STR_ERR_NOFIT);
    EXPECT_STREQ(back, "x");
}

TEST(StrConvert, CodePageZeroToUtf8StopsAtAByteWithoutCharacter) {
    char out[32];
    const std::uint8_t ok[] = {'A', 0x93, 0xE4, 0};
    ASSERT_EQ(StrKovToUtf8N(ok, out, sizeof out), 0);
    EXPECT_STREQ(out, "A\xE2\x82\xAC\xC3\xA4");  // A, euro (0x93), ä
    // The conversion ends at 0x80 and does not skip it, so B is missing from the output.
    const std::uint8_t bad[] = {'A', 0x80, 'B', 0};
    EXPECT_NE(StrKovToUtf8N(bad, out, sizeof out), 0);
    EXPECT_STREQ(out, "A");
    // Of three bytes, A and the terminator leave one, and the euro sign needs three.
    EXPECT_EQ(StrKovToUtf8N(ok, out, 3), STR_ERR_NOFIT);
    EXPECT_STREQ(out, "A");
    char16_t v = 0;
    EXPECT_EQ(StrChrKovToUni(&v, 0x93), 0);
    EXPECT_EQ(v, 0x20AC);
}

}  // namespace
