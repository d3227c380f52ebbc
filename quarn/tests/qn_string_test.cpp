/*
 * Checks the string class from the outside: what text comes back, how large the buffer is and
 * which strings share one. Two kinds of empty run through the cases, a string without a buffer and
 * one whose buffer holds an empty text; they compare equal, yet HasBuffer tells them apart. Copies
 * share a counted buffer until one of them is written, so many cases keep a copy and look at it
 * again after the change. Capacities and byte sizes include the terminating 0, while GetLength and
 * character positions count whole characters, not bytes. Tables of rows drive the larger cases,
 * and the compare is also checked against the Kel library's StrCmp.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kel/str/str.h"
#include "quarn/qn_exception.h"
#include "quarn/qn_intl.h"
#include "quarn/qn_string.h"

namespace {

// A string without a buffer reports the capacity of the shared empty buffer, 10, so a result of 10
// alone does not prove that the string owns one.
std::uint32_t CapacityOf(const CQnStringBase& s) { return s.GetBuffer()->GetCapacity(); }

TEST(QnString, EmptyFormsAndTheSharedEmptyBuffer) {
    const CQnString none;
    const CQnString built("", QUARN_ENC_UTF8);
    // Equality goes by the text, so a missing buffer equals a buffer with an empty text.
    EXPECT_TRUE(none == built);
    EXPECT_EQ(none.GetLength(), 0u);
    EXPECT_EQ(built.GetLength(), 0u);
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_TRUE(built.IsEmpty());
    EXPECT_FALSE(none.HasBuffer());
    EXPECT_TRUE(built.HasBuffer());
    // Strings without a buffer hand out the one shared empty buffer.
    const CQnString other;
    EXPECT_EQ(none.GetBuffer().get(), other.GetBuffer().get());
    EXPECT_EQ(none.GetBuffer()->GetCapacity(), 10u);
    EXPECT_STREQ(none.GetBuffer()->GetData(), "");
    EXPECT_NE(built.GetBuffer().get(), none.GetBuffer().get());
    std::uint32_t size = 0;
    // GetSize counts bytes with the terminating 0, which is why a string of length 0 has size 1.
    none.GetSize(size);
    EXPECT_EQ(size, 1u);
    // A null text given together with an encoding still makes a buffer, unlike the default
    // constructor above. The cast gives the argument the type const char*.
    CQnString fromNull(static_cast<const char*>(nullptr), QUARN_ENC_UTF8);
    EXPECT_TRUE(fromNull.HasBuffer());
}

TEST(QnString, CopyOnWriteKeepsCopiesApart) {
    CQnString original("abc", QUARN_ENC_UTF8);
    CQnString copy(original);
    EXPECT_EQ(copy.GetBuffer().get(), original.GetBuffer().get());  // shared, not copied
    // The first write through the copy detaches it: it gets its own buffer, and the original keeps
    // the old one with the old bytes.
    copy += "def";
    EXPECT_STREQ(original.GetText(), "abc");
    EXPECT_STREQ(copy.GetText(), "abcdef");
    EXPECT_NE(copy.GetBuffer().get(), original.GetBuffer().get());

    // The private copy made for writing has max(old length, 10) bytes, then
    // grows to exactly the new length.
    CQnString longText("0123456789abcdef", QUARN_ENC_UTF8);  // length 17
    // The copy still shares the 17 bytes here. The insert first makes a private block of max(17,
    // 10) = 17 bytes, then needs one more for 'x', hence 18 below.
    CQnString sharer(longText);
    sharer.InsertChar(0, CQnChar('x'));
    EXPECT_EQ(CapacityOf(sharer), 18u);
    EXPECT_STREQ(longText.GetText(), "0123456789abcdef");
    CQnString small("ab", QUARN_ENC_UTF8);
    CQnString smallSharer(small);
    // "ab" takes 3 bytes with its terminator, so the private copy gets the minimum of 10. "abc"
    // needs 4 and fits without growing.
    smallSharer += "c";
    EXPECT_EQ(CapacityOf(smallSharer), 10u);

    // Writing the original leaves the copy alone as well.
    CQnString a("keep", QUARN_ENC_UTF8);
    CQnString b = a;
    a.Remove(0, 2);
    EXPECT_STREQ(a.GetText(), "ep");
    EXPECT_STREQ(b.GetText(), "keep");
}

TEST(QnString, GrowthRules) {
    CQnString s;
    s += "";
    EXPECT_TRUE(s.HasBuffer());  // appending nothing still makes a buffer
    EXPECT_EQ(CapacityOf(s), 10u);
    // Nine characters and the terminator fill the 10 bytes exactly; one more character is the
    // first that has to grow the block.
    s += "123456789";  // length 10 fits
    EXPECT_EQ(CapacityOf(s), 10u);
    s += "a";  // grows to exactly 11
    EXPECT_EQ(CapacityOf(s), 11u);
    // 18 characters and the terminator make 19. Assignment does not round up, and neither does
    // Mid: "much" below gets 4 + 1 = 5 bytes, without the minimum of 10 that appending applies.
    s = "a much longer text";  // assignment allocates exactly its size
    EXPECT_EQ(CapacityOf(s), 19u);
    EXPECT_EQ(CapacityOf(s.Mid(2, 4)), 5u);
    // Assigning an empty text gives the buffer up, whereas appending an empty text to a string
    // without one creates it.
    s = "";
    EXPECT_FALSE(s.HasBuffer());
    // The sum needs only 5 bytes but has the minimum capacity of 10, as an appended string does.
    // Two operands without buffers give a sum without one.
    CQnString concat = CQnString("ab") + CQnString("cd");
    EXPECT_STREQ(concat.GetText(), "abcd");
    EXPECT_EQ(CapacityOf(concat), 10u);
    EXPECT_FALSE((CQnString() + CQnString()).HasBuffer());
}

// Short texts lie in the buffer itself, longer ones in a block of their
// own: every change that crosses that limit, either way, keeps the bytes a
// plain std::string keeps, and copies stay apart.
TEST(QnString, ChangesAcrossTheShortTextLimitKeepTheBytes) {
    // Each round runs the same steps on the string and on the model. For length 2: "ab", "ab+",
    // "<ab+", "<0123456789ab+", then "ab+" again after the removal. The text thus grows by 1, 1
    // and 10 bytes and shrinks by 11, from every starting length.
    for (std::size_t length = 0; length <= 40; ++length) {
        std::string model;
        for (std::size_t i = 0; i < length; ++i) model += static_cast<char>('a' + i % 26);
        SCOPED_TRACE("length " + std::to_string(length));
        const std::string original = model;
        CQnString s(model.c_str());
        // Taken before the first change, so it shares the starting buffer. The check at the end of
        // the round shows that none of the writes reached it.
        const CQnString copy(s);
        EXPECT_STREQ(s.GetText(), model.c_str());
        s += "+";
        model += "+";
        EXPECT_STREQ(s.GetText(), model.c_str());
        s.InsertChar(0, CQnChar('<'));
        model.insert(0, "<");
        EXPECT_STREQ(s.GetText(), model.c_str());
        // The size 11 counts the terminating 0 of the ten digits, and the last argument is the
        // position. The model inserts ten characters, so the terminator must not end up inside the
        // text.
        s.InsertBytes("0123456789", 11, 1);
        model.insert(1, "0123456789");
        EXPECT_STREQ(s.GetText(), model.c_str());
        // Takes away the '<' and the ten digits, 11 bytes in all, which brings a long text back to
        // a short one for small lengths.
        s.Remove(0, 11);
        model.erase(0, 11);
        EXPECT_STREQ(s.GetText(), model.c_str());
        // The model holds at least the "+" here, so substr(1, 30) stays in range even for length
        // 0; std::string throws when the start lies beyond the end.
        EXPECT_STREQ(s.Mid(1, 30).GetText(), model.substr(1, 30).c_str());
        // A text taken from the string's own bytes, shorter or as long.
        s = s.GetText() + (model.size() > 3 ? 3 : 0);
        // The condition is read before the erase, so it sees the same size as the line above and
        // both sides drop the same count. "abcd+" becomes "d+", while a text of three characters
        // or fewer is assigned to itself whole.
        model.erase(0, model.size() > 3 ? 3 : 0);
        EXPECT_STREQ(s.GetText(), model.c_str());
        s = model.c_str();
        EXPECT_STREQ(s.GetText(), model.c_str());
        EXPECT_EQ(s.GetLength(), model.size());
        EXPECT_STREQ(copy.GetText(), original.c_str());
    }
}

TEST(QnString, EncodingsRoundTrip) {
    // U+00E4, U+20AC, U+1F600 (outside the 16-bit plane).
    const char* utf8 = "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";
    // U+1F600 takes two units here: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. All three arrays
    // spell the same four characters.
    const char16_t utf16[] = {u'a', 0x00E4, 0x20AC, 0xD83D, 0xDE00, 0};
    const char32_t ucs4[] = {U'a', 0x00E4, 0x20AC, 0x1F600, 0};
    const CQnString fromUtf8(utf8, QUARN_ENC_UTF8);
    const CQnString fromUtf16(utf16, QUARN_ENC_UTF16);
    const CQnString fromUcs4(ucs4, QUARN_ENC_UCS4);
    EXPECT_STREQ(fromUtf16.GetText(), utf8);
    EXPECT_STREQ(fromUcs4.GetText(), utf8);
    // Four characters, although the UTF-8 text has 1 + 2 + 3 + 4 = 10 bytes.
    EXPECT_EQ(fromUtf8.GetLength(), 4u);
    EXPECT_EQ(fromUtf8.GetCharAt(3).GetCodePoint(), 0x1F600u);
    EXPECT_EQ(fromUtf8.GetCharAt(2).GetCodePoint(), 0x20ACu);
    // An index at or past the end gives code point 0 instead of failing, so a caller cannot tell
    // it from a character by the call's success.
    EXPECT_EQ(fromUtf8.GetCharAt(4).GetCodePoint(), 0u);
    EXPECT_EQ(fromUtf8.GetCharAt(99).GetCodePoint(), 0u);

    // A null block asks the call to allocate one. The caller then owns it and hands it back
    // through FreeCopy.
    char16_t* units = nullptr;
    std::uint32_t bytes = 0;
    ASSERT_EQ(fromUtf8.GetUtf16Copy(&units, &bytes), QN_OK);
    EXPECT_EQ(bytes, 12u);  // five units and the terminating 0
    EXPECT_EQ(std::memcmp(units, utf16, sizeof utf16), 0);
    EXPECT_STREQ(CQnString(units, QUARN_ENC_UTF16).GetText(), utf8);
    CQnStringBase::FreeCopy(units);
    // A block that is not null belongs to the caller, and the size passed in is its room in bytes:
    // four units are 8 bytes, but 12 are needed.
    char16_t tooSmall[4];
    char16_t* callerBlock = tooSmall;
    std::uint32_t callerSize = sizeof tooSmall;
    EXPECT_EQ(fromUtf8.GetUtf16Copy(&callerBlock, &callerSize), QN_ERR_BUFFER_TOO_SMALL);

    // The 8-bit code page: the euro sign at 0x93, Latin-1 above 0xA0; a byte
    // without a character leaves the string without a buffer.
    const CQnString page("\x93\xE4", QUARN_ENC_CODEPAGE);
    EXPECT_STREQ(page.GetText(), "\xE2\x82\xAC\xC3\xA4");
    // The valid 'a' in front is given up too: one byte without a character rejects the whole text,
    // not just that byte.
    const CQnString rejected("a\x80", QUARN_ENC_CODEPAGE);
    EXPECT_FALSE(rejected.HasBuffer());
    // Unknown encodings copy the bytes.
    EXPECT_STREQ(CQnString("raw", 77).GetText(), "raw");
}

TEST(QnString, ComparisonsAndOrdering) {
    struct Row {
        const char* a;
        const char* b;
        bool less, greater, equal;
    };
    // The first differing character decides, not the length: "ab" sorts before "b". A text that is
    // a prefix of the other sorts first, and capitals sort before small letters because 'B' is
    // 0x42 and 'a' is 0x61.
    const Row rows[] = {
        {"", "a", true, false, false},  {"a", "", false, true, false},   {"ab", "b", true, false, false},
        {"a", "ab", true, false, false}, {"B", "a", true, false, false}, {"abc", "abc", false, false, true},
        {"\xC3\xA4", "z", false, true, false},
    };
    for (const Row& r : rows) {
        const CQnString a(r.a, QUARN_ENC_UTF8), b(r.b, QUARN_ENC_UTF8);
        EXPECT_EQ(a < b, r.less) << r.a << " < " << r.b;
        EXPECT_EQ(a > b, r.greater) << r.a << " > " << r.b;
        EXPECT_EQ(a == b, r.equal);
        EXPECT_EQ(a != b, !r.equal);
    }
    // Without a buffer on either side.
    EXPECT_TRUE(CQnString() < CQnString("a"));
    // A missing buffer orders like an empty text, before any text with characters.
    EXPECT_FALSE(CQnString("a") < CQnString());
    EXPECT_TRUE(CQnString("a") > CQnString());
    EXPECT_FALSE(CQnString() > CQnString("a"));
}

TEST(QnString, Substrings) {
    const CQnString abc("abc");
    struct Row {
        CQnString got;
        const char* expected;
        bool hasBuffer;
    };
    // The empty results differ in their buffers: a count of 0 or a source without a buffer gives
    // none, while a start past the end, or Right asking for more than there is, gives an empty
    // text in a buffer. Left cuts its count to the length instead. The last row skips one
    // character of two bytes, not one byte.
    const Row rows[] = {
        {abc.Right(5), "", true},  {abc.Left(5), "abc", true}, {abc.Mid(7, 2), "", true},
        {abc.Mid(1, 1), "b", true}, {abc.Mid(1, 0), "", false}, {abc.Right(0), "", false},
        {abc.Right(2), "bc", true}, {CQnString().Mid(0, 3), "", false},
        {CQnString("\xC3\xA4\xC3\xB6\xC3\xBC").Mid(1, 5), "\xC3\xB6\xC3\xBC", true},
    };
    for (const Row& r : rows) {
        EXPECT_STREQ(r.got.GetText(), r.expected);
        EXPECT_EQ(r.got.HasBuffer(), r.hasBuffer) << r.expected;
    }
    // Skips by characters: one step passes both bytes of U+00E4 and lands on 'x'. A null text
    // comes back as null.
    EXPECT_STREQ(CQnStringBase::SkipChars("\xC3\xA4xy", 1), "xy");
    EXPECT_EQ(CQnStringBase::SkipChars(nullptr, 3), nullptr);
}

TEST(QnString, FindAndFindOneOf) {
    // Find takes its start counted from 0 but returns a position counted from 1, with 0 for not
    // found. The third argument asks for exact case, and a last argument of 1 searches backwards.
    // From start 3 backwards the 'b' at the start itself is found, as position 4; from start 2 it
    // is the one at position 2.
    const CQnString s("abcb");
    EXPECT_EQ(s.Find(CQnString("b"), 0, true, 0), 2u);
    EXPECT_EQ(s.Find(CQnString("b"), 3, true, 1), 4u);
    EXPECT_EQ(s.Find(CQnString("b"), 2, true, 1), 2u);
    EXPECT_EQ(s.Find(CQnString("b"), 2, true, 0), 4u);
    EXPECT_EQ(s.Find(CQnString("x"), 0, true, 0), 0u);
    EXPECT_EQ(s.Find(CQnString(""), 0, true, 0), 0u);
    EXPECT_EQ(s.Find(CQnString(), 0, true, 0), 0u);
    EXPECT_EQ(s.Find(CQnString("B"), 0, true, 0), 0u);
    EXPECT_EQ(s.Find(CQnString("B"), 0, false, 0), 2u);
    // The result counts characters: U+00C4 is the second one, although its bytes and those of the
    // pattern differ.
    EXPECT_EQ(CQnString("x\xC3\x84y").Find(CQnString("\xC3\xA4Y"), 0, false, 0), 2u);

    // Unlike Find, FindOneOf counts its start from 1, and its first argument is a set of
    // characters, any of which matches. Forwards the start character is included. Backwards from 1
    // gives nothing, even though the first character is a dot.
    const CQnString dotted(".a.b");
    EXPECT_EQ(dotted.FindOneOf(".", 1, true, 1), 0u);  // backwards from the first character: nothing
    EXPECT_EQ(dotted.FindOneOf(".", 0, true, 0), 1u);  // start 0 counts as 1
    EXPECT_EQ(dotted.FindOneOf(".", 2, true, 0), 3u);
    EXPECT_EQ(dotted.FindOneOf(".", 4, true, 1), 3u);
    EXPECT_EQ(dotted.FindOneOf(".", 2, true, 1), 1u);
    EXPECT_EQ(dotted.FindOneOf(".", 5, true, 0), 0u);
    EXPECT_EQ(dotted.FindOneOf("AB", 1, false, 0), 2u);
    EXPECT_EQ(dotted.FindOneOf("AB", 1, true, 0), 0u);
    EXPECT_EQ(CQnString().FindOneOf(".", 1, true, 0), 0u);
}

TEST(QnString, ReplaceRemoveInsert) {
    struct Row {
        const char* text;
        const char* from;
        const char* to;
        bool firstOnly;
        const char* expected;
    };
    // Replacement runs from left to right over matches that do not overlap, and inserted text is
    // not searched again: "aaaa" with "aa" to "b" gives "bb". Replacing "a" by "a" therefore ends.
    // An empty search text changes nothing and still returns QN_OK.
    const Row rows[] = {
        {"banana", "a", "xy", false, "bxynxynxy"}, {"banana", "a", "xy", true, "bxynana"},
        {"banana", "a", "a", false, "banana"},    {"banana", "", "x", false, "banana"},
        {"aaaa", "aa", "b", false, "bb"},          {"banana", "an", "", false, "ba"},
        {"abc", "abc", "", false, ""},
    };
    for (const Row& r : rows) {
        CQnString s(r.text);
        // Shares the buffer with s, so Replace has to detach before it writes.
        CQnString copy(s);
        EXPECT_EQ(s.Replace(CQnString(r.from), CQnString(r.to), r.firstOnly), QN_OK);
        EXPECT_STREQ(s.GetText(), r.expected);
        EXPECT_STREQ(copy.GetText(), r.text);
    }
    CQnString banana("banana");
    // The argument is a set of characters: each 'a' and each 'n' goes, leaving "b". Replacing the
    // text "an" by nothing leaves "ba" in the table above.
    banana.RemoveChars("an");
    EXPECT_STREQ(banana.GetText(), "b");
    CQnString unchanged("xyz");
    unchanged.RemoveChars("q");
    EXPECT_STREQ(unchanged.GetText(), "xyz");

    CQnString s("hello");
    s.Remove(1, 3);
    EXPECT_STREQ(s.GetText(), "ho");
    // A start past the end removes nothing, and a count that runs past the end, as in the next
    // call, is cut to what is left.
    s.Remove(9, 1);
    EXPECT_STREQ(s.GetText(), "ho");
    s.Remove(1, 100);
    EXPECT_STREQ(s.GetText(), "h");
    // Positions count characters: the '-' at position 1 goes behind both bytes of U+00E4. A
    // position past the end appends, so "h" becomes the expected text step by step.
    s.InsertString(0, CQnString("\xC3\xA4"));
    s.InsertChar(1, CQnChar('-'));
    s.InsertString(99, CQnString("!"));
    EXPECT_STREQ(s.GetText(), "\xC3\xA4-h!");
}

TEST(QnString, NonAsciiCaseFoldFollowsTheKelTable) {
    // Folded searches pair exactly the characters of the library's fold table.
    struct Row {
        const char* text;
        const char* pattern;
        std::uint32_t folded;  // Find without case, 1-based, 0 not found
    };
    const Row rows[] = {
        {"x\xC5\xB8", "\xC3\xBF", 2},              // U+0178 folds to U+00FF
        {"x\xC4\xB0", "\xC4\xB1", 2},              // U+0130 folds to U+0131
        {"\xD0\x81!", "\xD1\x91", 1},              // Cyrillic U+0401 and U+0451
        {"\xCE\x91\xCE\xA9", "\xCE\xB1\xCF\x89", 1},  // Greek capitals and small letters
        {"\xC4\x88", "\xC4\x89", 0},               // U+0108 has no pair in the table
        {"\xCE\xAA", "\xCF\x8A", 0},               // nor has U+03AA
        {"\xC3\x9F", "SS", 0},                      // no expansions in a search
    };
    for (const Row& r : rows) {
        const CQnString text(r.text);
        EXPECT_EQ(text.Find(CQnString(r.pattern), 0, false, 0), r.folded) << r.text;
        // The same search with exact case must find nothing, which shows that the hits above come
        // from folding alone.
        EXPECT_EQ(text.Find(CQnString(r.pattern), 0, true, 0), 0u) << r.text;
    }
    EXPECT_EQ(CQnString("ab\xC5\xB8").FindOneOf("\xC3\xBF", 1, false, 0), 3u);
    EXPECT_EQ(CQnString("ab\xC5\xB8").FindOneOf("\xC3\xBF", 1, true, 0), 0u);
    // The literal is split because a hex escape takes in all hex digits that follow, and 'a' and
    // 'b' are hex digits. The search runs backwards from the third character to the first.
    EXPECT_EQ(CQnString("\xC5\xB8" "ab").FindOneOf("\xC3\xBF", 3, false, 1), 1u);
}

TEST(QnString, CompareByCodePointKeepsDistinctBytesApart) {
    // The Kel compare reads an invalid sequence above every character and an
    // overlong form by its value; distinct bytes never compare equal.
    struct Row {
        const char* a;
        const char* b;
        bool less, equal;
    };
    const Row rows[] = {
        {"\xC3\xA4", "\x80", true, false},    // invalid sorts last, byte order says otherwise
        {"\xC0\x80", "\x01", true, false},    // overlong U+0000 before U+0001
        {"\x80", "\x81", true, false},         // both invalid: the bytes decide
        {"a\xFF", "a\xFE", false, false},
        {"\xE2\x82\xAC", "\xF0\x9F\x98\x80", true, false},
        {"\x80", "\x80", false, true},
    };
    for (const Row& r : rows) {
        const CQnString a(r.a), b(r.b);
        EXPECT_EQ(a < b, r.less) << r.a << " / " << r.b;
        // The reversed compare must agree: when neither text is less and they are not equal, the
        // second one has to be less.
        EXPECT_EQ(b < a, !r.less && !r.equal) << r.a << " / " << r.b;
        EXPECT_EQ(a > b, !r.less && !r.equal) << r.a << " / " << r.b;
        EXPECT_EQ(a == b, r.equal) << r.a << " / " << r.b;
    }
    // The same answers behind long shared prefixes, plain or not.
    const std::string ascii = "abcdefghijklmnopq";
    // Starts with a two-byte character, so the shared prefix is no longer plain ASCII and the same
    // rows run behind both kinds of prefix.
    const std::string wide = "\xC3\xA4" + ascii;
    for (const std::string& prefix : {ascii, wide}) {
        for (const Row& r : rows) {
            const CQnString a((prefix + r.a).c_str()), b((prefix + r.b).c_str());
            EXPECT_EQ(a < b, r.less) << prefix << r.a << " / " << r.b;
            EXPECT_EQ(a > b, !r.less && !r.equal) << prefix << r.a << " / " << r.b;
            EXPECT_EQ(a == b, r.equal) << prefix << r.a << " / " << r.b;
        }
    }
    // A lead byte in the prefix that swallows the differing byte: one invalid
    // character on each side, told apart by the bytes.
    EXPECT_TRUE(CQnString("x\xC3" "A") < CQnString("x\xC3" "B"));
    // The texts part at 'b' against 'a' after 17 shared letters. The high bytes further on, and
    // the greater length, must not count.
    EXPECT_TRUE(CQnString((ascii + "b").c_str()) > CQnString((ascii + "a\xC3\xA4").c_str()));
    // Against the plain walk of the Kel compare over random texts of lead,
    // continuation and plain bytes (ties of distinct bytes broken by the bytes).
    std::mt19937 random(7);
    // An array of single characters without a terminating 0, so sizeof is the number of choices,
    // 8.
    const char alphabet[] = {'a', 'b', '\x80', '\xA4', '\xC3', '\xE2', '\xF0', '\xFE'};
    for (int round = 0; round < 3000; ++round) {
        std::string x = ascii.substr(0, random() % 12), y;
        for (int i = static_cast<int>(random() % 6); i > 0; --i) x += alphabet[random() % sizeof alphabet];
        // y starts with a random part of x, from nothing to all of it. Independent texts would
        // often part at once and seldom test a difference behind a shared stretch or inside a
        // broken sequence.
        y = x.substr(0, random() % (x.size() + 1));
        for (int i = static_cast<int>(random() % 6); i > 0; --i) y += alphabet[random() % sizeof alphabet];
        KelErr expected = StrCmp(x.c_str(), y.c_str(), 0);
        // StrCmp can call distinct invalid bytes equal, such as 0x80 and 0x81. std::string
        // compares bytes as unsigned values, so its order settles these ties.
        if (expected == 0 && x != y) expected = x < y ? STR_LESS : STR_GREATER;
        const CQnString a(x.c_str()), b(y.c_str());
        ASSERT_EQ(a < b, expected == STR_LESS) << round;
        ASSERT_EQ(a > b, expected == STR_GREATER) << round;
        ASSERT_EQ(a == b, expected == 0) << round;
    }
    // An assignment between two invalid texts is made, not skipped as "equal".
    CQnString target("\x80");
    target = CQnString("\x81");
    EXPECT_STREQ(target.GetText(), "\x81");
}

TEST(QnString, SearchesMatchMarkupAndPlaceholdersLiterally) {
    struct Row {
        const char* text;
        const char* pattern;
        std::uint32_t found;
        const char* replacedByDash;
    };
    const Row rows[] = {
        {"abc", "^B;", 0, "abc"},  // a pattern of layout markup is not skipped
        {"a^B;b", "^B;", 2, "a-b"},
        {"x&$ABCD1;y&$ABCD1;", "&$ABCD1;", 2, "x-y-"},
        {"abc", "&$ABCD1;", 0, "abc"},
        {"a^^b", "^", 2, "a--b"},
    };
    // Each pattern runs through both Find and Replace, since markup characters must count as plain
    // text in both. In "a^^b" each '^' is a match of its own, which gives "a--b".
    for (const Row& r : rows) {
        CQnString s(r.text);
        EXPECT_EQ(s.Find(CQnString(r.pattern), 0, true, 0), r.found) << r.text;
        s.Replace(CQnString(r.pattern), CQnString("-"), false);
        EXPECT_STREQ(s.GetText(), r.replacedByDash) << r.text;
    }
    // Start 3 is the last 'B'. Going backwards, the first place where the folded pattern fits is
    // the second '^', position 3.
    EXPECT_EQ(CQnString("^b^B").Find(CQnString("^b"), 3, false, 1), 3u);
}

TEST(QnString, ConcatenationOperators) {
    const CQnString a("ab");
    EXPECT_STREQ((a + "cd").GetText(), "abcd");
    // The code point is written as UTF-8, three bytes for U+20AC.
    EXPECT_STREQ((a + CQnChar(0x20ACu)).GetText(), "ab\xE2\x82\xAC");
    EXPECT_STREQ(("x" + a).GetText(), "xab");
    EXPECT_STREQ(a.GetText(), "ab");
    CQnString self("ha");
    // Source and target are the same buffer here, so growing it must not lose the bytes still to
    // be appended.
    self += self;
    EXPECT_STREQ(self.GetText(), "haha");
    // A null text appends nothing and leaves the string as it was.
    self += static_cast<const char*>(nullptr);
    EXPECT_STREQ(self.GetText(), "haha");
    CQnString fromChar(CQnChar('q'));
    EXPECT_STREQ(fromChar.GetText(), "q");
    EXPECT_EQ(CapacityOf(fromChar), 10u);
}

TEST(QnString, CopiesOut) {
    const CQnString abc("abc");
    char small[3];
    char* block = small;
    // The size goes in as the room of the block: "abc" needs 4 bytes with its terminator and 3 are
    // offered.
    std::uint32_t size = sizeof small;
    EXPECT_EQ(abc.GetUtf8Copy(&block, &size), QN_ERR_BUFFER_TOO_SMALL);
    char* allocated = nullptr;
    size = 0;
    ASSERT_EQ(abc.GetUtf8Copy(&allocated, &size), QN_OK);
    EXPECT_EQ(size, 4u);
    EXPECT_STREQ(allocated, "abc");
    CQnStringBase::FreeCopy(allocated);
    char* emptyCopy = nullptr;
    size = 0;
    // A string without a buffer still yields a real block, one byte holding the terminating 0,
    // which has to be freed like any other copy.
    CQnString().GetUtf8Copy(&emptyCopy, &size);
    EXPECT_EQ(size, 1u);
    EXPECT_STREQ(emptyCopy, "");
    CQnStringBase::FreeCopy(emptyCopy);

    char* ascii = nullptr;
    size = 0;
    // Characters outside ASCII are left out, not replaced: 'a', 'b' and the terminator make size
    // 3. The literal is split so that 'b' is not read as part of the hex escape.
    ASSERT_EQ(CQnString("a\xC3\xA4" "b").GetAsciiCopy(&ascii, &size), QN_OK);
    EXPECT_STREQ(ascii, "ab");
    EXPECT_EQ(size, 3u);
    CQnStringBase::FreeCopy(ascii);
    char tiny[8] = {};
    char* tinyBlock = tiny;
    // The stated size counts, not the array's 8 bytes: 3 is refused and 5 is exactly enough for
    // "abcd". It is set again before the second call because the call can write to it.
    size = 3;
    ASSERT_EQ(CQnString("abcd").GetAsciiCopy(&tinyBlock, &size), QN_ERR_BUFFER_TOO_SMALL);
    size = 5;
    ASSERT_EQ(CQnString("abcd").GetAsciiCopy(&tinyBlock, &size), QN_OK);
    EXPECT_STREQ(tiny, "abcd");
}

TEST(QnString, FieldFormatterPadsAndCuts) {
    struct Row {
        std::int16_t width;
        const char* expected;
    };
    // The sign of the width picks the side. A positive width pads on the left and, when too small,
    // keeps the end of the text: 2 gives "bc". A negative one pads on the right and keeps the
    // beginning: -2 gives "ab". Width 0 leaves an empty text.
    const Row rows[] = {{5, "  abc"}, {-5, "abc  "}, {2, "bc"}, {-2, "ab"}, {0, ""}, {3, "abc"}, {-3, "abc"}};
    const CQnString abc("abc");
    for (const Row& r : rows) {
        CQnString out("old");
        // The result replaces the old content of out, and the format text has no effect on it.
        EXPECT_EQ(abc.FormatTo(out, CQnString("ignored"), &r.width, nullptr), QN_OK);
        EXPECT_STREQ(out.GetText(), r.expected) << r.width;
    }
    CQnString out("old");
    // Without a width the text comes out whole, neither padded nor cut.
    EXPECT_EQ(abc.FormatTo(out, CQnString(), nullptr, nullptr), QN_OK);
    EXPECT_STREQ(out.GetText(), "abc");
    // Locale information is refused by the checked formatter; CQnString's own
    // FormatTo does not pass it on.
    const CQnInternationalInfo info;
    CQnString kept("kept");
    // A refused call leaves the target as it was, so its old content can still be used.
    EXPECT_EQ(abc.FormatToChecked(kept, CQnString(), nullptr, &info), QN_ERR_INVALID_ARG);
    EXPECT_STREQ(kept.GetText(), "kept");
    EXPECT_EQ(abc.FormatTo(kept, CQnString(), nullptr, &info), QN_OK);
    // The base class does pass the locale information on, so the same call that CQnString accepts
    // fails here. FormatOrThrow turns that failure into an exception.
    const CQnStringBase base("abc");
    EXPECT_EQ(base.FormatTo(kept, CQnString(), nullptr, &info), QN_ERR_INVALID_ARG);
    EXPECT_THROW(base.FormatOrThrow(CQnString(), nullptr, &info), CQnException);
    const std::int16_t four = 4;
    EXPECT_STREQ(abc.Format(CQnString(), &four, nullptr).GetText(), " abc");
}

TEST(QnString, DumpsCloneAndNames) {
    CQnString out;
    // Both dumps append: Dump writes ",Content:" before the text and DumpCompact the text alone,
    // so out collects "x" and then "y".
    CQnString("x").Dump(out);
    CQnString("y").DumpCompact(out);
    EXPECT_STREQ(out.GetText(), ",Content:xy");
    // Clone hands back a new object through the pointer, and the caller deletes it. The class name
    // shows that the copy keeps its real type behind the CQnDatatype pointer.
    CQnDatatype* clone = nullptr;
    CQnString("z").Clone(&clone);
    EXPECT_STREQ(clone->GetClassName(), "CQnString");
    delete clone;
    EXPECT_STREQ(CQnStringBase().GetClassName(), "CQnStringBase");
    // The temporary string is gone after this line; the counted pointer alone keeps the buffer
    // alive.
    CQnSharedPtr<CQnStringUTF8Buffer> buffer = CQnString("t").GetBuffer();
    CQnString name("overwritten");
    // Here the dump replaces the content of name, while the dumps of the strings above append to
    // theirs.
    buffer.DumpCompact(name);
    EXPECT_STREQ(name.GetText(), buffer.GetClassName());
    EXPECT_NE(std::string(name.GetText()).find("CQnStringUTF8Buffer"), std::string::npos);
    CQnVersion v(7);
    EXPECT_EQ(buffer.GetVersion(v), 101u);
    EXPECT_EQ(v.GetValue(), 7);
}

TEST(QnString, SharedBuffersAcrossThreads) {
    const CQnString shared("shared text");
    std::vector<std::thread> threads;
    // Each thread copies the one shared string, which raises the count on its buffer, and then
    // writes, which detaches the copy and lowers it again. The four threads do this at the same
    // time, so the count has to be atomic.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&shared] {
            for (int i = 0; i < 2000; ++i) {
                CQnString copy(shared);
                copy += "!";
                ASSERT_STREQ(shared.GetText(), "shared text");
            }
        });
    }
    for (auto& t : threads) t.join();
    // Read only after the joins, when no copy is left. A lost or doubled count update would show
    // here as a number other than 2.
    EXPECT_EQ(shared.GetBuffer().use_count(), 2);  // the string and the handed-out pointer
}

}  // namespace
