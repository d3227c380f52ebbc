// UTF-8 <-> UTF-16: valid, invalid and empty input, and the whole-character cut.
#include <gtest/gtest.h>

#include <string>

#include "platform/utf16/utf16.h"

namespace {

// Each row of the first table runs in both directions, so it must be valid text that survives the
// round trip. Invalid input cannot round-trip, because U+FFFD comes back as its own three bytes EF
// BF BD, so it has one table for each direction.
TEST(Utf16, ConvertsBothWaysAndReplacesWhatIsInvalid) {
    struct Case {
        const char* what;
        std::string utf8;
        std::u16string utf16;
    } both[] = {
        {"empty", "", u""},
        {"ASCII", "abc", u"abc"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"\u00e9\u20ac\U0001F600"},
    };
    for (const Case& c : both) {
        EXPECT_EQ(kov::Utf8ToUtf16(c.utf8), c.utf16) << c.what;
        EXPECT_EQ(kov::Utf16ToUtf8(c.utf16), c.utf8) << c.what;
    }
    // A bad sequence costs one U+FFFD for each byte the decoder skips, not one for the whole
    // sequence. ED A0 80 gives three: the lead is refused as a surrogate, then A0 and 80 are each
    // met as stray continuation bytes.
    struct From8 {
        const char* what;
        std::string utf8;
        std::u16string utf16;
    } from8[] = {
        {"a truncated sequence", "a\xC3", u"a\uFFFD"},
        {"an overlong form, one per byte", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"an encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"a stray continuation byte", "\x80z", u"\uFFFDz"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const From8& c : from8) EXPECT_EQ(kov::Utf8ToUtf16(c.utf8), c.utf16) << c.what;
    struct From16 {
        const char* what;
        std::u16string utf16;
        std::string utf8;
    } from16[] = {
        {"a lone high surrogate", std::u16string{0xD800, u'x'}, "\xEF\xBF\xBDx"},
        {"a lone low surrogate", std::u16string{u'x', 0xDC00}, "x\xEF\xBF\xBD"},
        {"a reversed pair", std::u16string{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const From16& c : from16) EXPECT_EQ(kov::Utf16ToUtf8(c.utf16), c.utf8) << c.what;
}

TEST(Utf16, TheWholeCharacterCutNeverPartsACharacter) {
    // room is the limit in bytes and whole the expected cut. With "a\xC3\xA9" and room 2 the cut
    // would fall before A9, so it moves back to 1, in front of the lead C3.
    struct Case8 {
        const char* what;
        std::string text;
        std::size_t room;
        std::size_t whole;
    } cases8[] = {
        {"empty", "", 4, 0},
        {"room for all", "abc", 8, 3},
        {"no room", "abc", 0, 0},
        {"ASCII cut", "abcdef", 4, 4},
        {"before a two-byte character", "a\xC3\xA9", 2, 1},
        {"after a two-byte character", "a\xC3\xA9z", 3, 3},
        {"inside a four-byte character", "\xF0\x9F\x98\x80", 3, 0},
        {"continuation bytes without a lead", "a\x80\x80\x80", 2, 0},
    };
    for (const Case8& c : cases8) EXPECT_EQ(kov::Utf8WholePrefix(c.text, c.room), c.whole) << c.what;
    // Here both numbers count 16-bit units, so U+1F600 takes two of them and room 2 after "a"
    // would split the pair.
    struct Case16 {
        const char* what;
        std::u16string text;
        std::size_t room;
        std::size_t whole;
    } cases16[] = {
        {"empty", u"", 2, 0},
        {"room for all", u"ab", 5, 2},
        {"inside a surrogate pair", u"a\U0001F600", 2, 1},
        {"after a surrogate pair", u"a\U0001F600b", 3, 3},
        {"a lone low surrogate is no pair", std::u16string{u'a', u'b', 0xDC00}, 2, 2},
    };
    for (const Case16& c : cases16) EXPECT_EQ(kov::Utf16WholePrefix(c.text, c.room), c.whole) << c.what;
}

}  // namespace
