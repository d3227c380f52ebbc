// Line classes, names, typed value texts and the in-memory edits of the store file.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quarn/kelcfg/fuzz/kelcfg_text_fuzz.h"
#include "quarn/kelcfg/kelcfg_text.h"
#include "quarn/kelcfg/tests/kelcfg_check.h"

namespace {

using kelcfg::LineClass;

// Checks the text rules of the store format with tables of literal input and expected output,
// going from single lines over names and typed values up to lookups and edits in a whole store.
// The last two tests change method: one holds the library's idea of a section header against an
// independent checker, the other feeds mutated stores to the fuzz entry point. The tests share no
// state, since each builds its own strings and readers, so they can run in any order. Failed
// checks inside the table loops mostly print the input or case name, which leads back to the row.
TEST(KelCfgText, LineClasses) {
    struct Case {
        const char* line;
        LineClass cls;
    };
    // The class follows from counting and position, not from a full parse. A key line needs
    // exactly two "=" before its first ":", so "key=UI16:8" has one too few and "key===UI16:8" one
    // too many, while "key==STR0:a=b:c" passes because its third "=" comes after that ":".
    const Case cases[] = {
        {"", LineClass::Comment},
        {"# a comment == : (x/)", LineClass::Comment},
        {"(./)", LineClass::Section},
        {"(./kel/mgrs/) text after", LineClass::Section},
        {"(nokeyslash)", LineClass::Invalid},  // no "/"
        {"((./)", LineClass::Invalid},         // two "("
        {"(./))", LineClass::Invalid},         // two ")"
        {"key==UI16:8", LineClass::Key},
        {"key==UI16:8 #default", LineClass::Key},
        {"key==STR0:a=b:c", LineClass::Key},   // "=" and ":" after the first ":" do not count
        {"key=UI16:8", LineClass::Invalid},    // one "=" before the ":"
        {"key===UI16:8", LineClass::Invalid},  // three
        {"key==UI16", LineClass::Invalid},     // no ":"
        {"k:ey==UI16:8", LineClass::Invalid},  // ":" before the "=="
        {"a=b=UI08:1", LineClass::Key},        // two "=" apart still count
        {" (./)", LineClass::Invalid},         // a section must start at the first byte
        {"just text", LineClass::Invalid},
    };
    for (const Case& c : cases) EXPECT_EQ(kelcfg::ClassifyLine(c.line), c.cls) << c.line;
    // The path is what stands between the brackets; the text after ")" is dropped, although the
    // line as a whole still counts as a section.
    EXPECT_EQ(kelcfg::SectionPathOf("(./kel/) tail"), "./kel/");
}

TEST(KelCfgText, NameNormalisation) {
    struct Case {
        const char* in;
        const char* key;
        const char* section;
    };
    // Upper case is folded, and a byte outside letters, digits and "." "/" "_" "*" becomes "x".
    // The mapping goes byte by byte, so the length of a key is kept. Different names can therefore
    // meet in one key: "my-app" and "myxapp" are the same to the store.
    const Case cases[] = {
        {"CacheSize", "cachesize", "cachesize/"},
        {"./my-app/", "./myxapp/", "./myxapp/"},
        {"./kel/mgrs", "./kel/mgrs", "./kel/mgrs/"},
        {"a b\tc", "axbxc", "axbxc/"},
        {"\xC3\xA4", "xx", "xx/"},  // both bytes of a non-ASCII character
        {"AZaz09./_*", "azaz09./_*", "azaz09./_*/"},
        {"(x)=:#", "xxxxxx", "xxxxxx/"},
        {"", "", "/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kelcfg::NormaliseKey(c.in), c.key) << c.in;
        // A section gets the same mapping plus a closing "/", added only where it is absent:
        // "./my-app/" keeps its single slash, and the empty name turns into "/".
        EXPECT_EQ(kelcfg::NormaliseSection(c.in), c.section) << c.in;
    }
}

TEST(KelCfgText, KeyLinesWithEveryPrefix) {
    struct Case {
        const char* line;
        const char* key;
        KelCfgKind kind;
        const char* value;
    };
    // The parser splits but does not judge the value. "8 #default" keeps its suffix, and an
    // unknown prefix yields KELCFG_KIND_NONE with the prefix left in the value, so "XY12:5" comes
    // back whole.
    const Case cases[] = {
        {"a==UI08:7", "a", KELCFG_KIND_UI08, "7"},
        {"a==UI16:8 #default", "a", KELCFG_KIND_UI16, "8 #default"},
        {"a==UI32:0x3E8", "a", KELCFG_KIND_UI32, "0x3E8"},
        {"a==UI64:1", "a", KELCFG_KIND_UI64, "1"},
        {"a==I008:1", "a", KELCFG_KIND_I008, "1"},
        {"a==I016:-1", "a", KELCFG_KIND_I016, "-1"},
        {"a==I032:1", "a", KELCFG_KIND_I032, "1"},
        {"a==I064:1", "a", KELCFG_KIND_I064, "1"},
        {"a==BOOL:TRUE", "a", KELCFG_KIND_BOOL, "TRUE"},
        {"a==STR0:x y:z", "a", KELCFG_KIND_STR0, "x y:z"},
        {"a==KEY0:", "a", KELCFG_KIND_KEY0, ""},
        {"a==XY12:5", "a", KELCFG_KIND_NONE, "XY12:5"},
        {"a==ui16:5", "a", KELCFG_KIND_NONE, "ui16:5"},  // prefixes are upper case
        {"a)b==UI08:1", "a", KELCFG_KIND_UI08, "1"},     // ")" ends the key too
    };
    for (const Case& c : cases) {
        const kelcfg::KeyLine parsed = kelcfg::ParseKeyLine(c.line);
        EXPECT_EQ(parsed.key, c.key) << c.line;
        EXPECT_EQ(parsed.kind, c.kind) << c.line;
        EXPECT_EQ(parsed.value, c.value) << c.line;
    }
    // The suffix is added only for kinds whose value readers stop before it. A string value runs
    // to the end of the line, so a suffix there would be read back as part of the text.
    EXPECT_EQ(kelcfg::BuildKeyLine("k", KELCFG_KIND_UI16, "8", true), "k==UI16:8 #default");
    EXPECT_EQ(kelcfg::BuildKeyLine("k", KELCFG_KIND_BOOL, "TRUE", true), "k==BOOL:TRUE #default");
    EXPECT_EQ(kelcfg::BuildKeyLine("k", KELCFG_KIND_STR0, "abc", true),
              "k==STR0:abc");  // no suffix on strings
    EXPECT_EQ(kelcfg::BuildKeyLine("k", KELCFG_KIND_UI32, "9", false), "k==UI32:9");
}

TEST(KelCfgText, NumberTexts) {
    struct Case {
        const char* text;
        std::uint64_t max;
        KelErr result;
        std::uint64_t value;
    };
    // Two failures are kept apart: KELCFG_ERR_KIND when no number can be read, KELCFG_ERR_FAILED
    // when one is read but exceeds max. "0x10000" is 65536, one above 0xFFFF, and fails by range;
    // "0x" has no digit after the prefix and fails by kind. Leading blanks, a "+" and trailing
    // text are accepted.
    const Case cases[] = {
        {"8 #default", 0xFFFF, 0, 8},
        {"0x3E8", 0xFFFFFFFF, 0, 1000},
        {"0XfF", 0xFF, 0, 255},
        {"  42", 0xFF, 0, 42},
        {"+5", 0xFF, 0, 5},
        {"12abc", 0xFF, 0, 12},
        {"255", 0xFF, 0, 255},
        {"256", 0xFF, KELCFG_ERR_FAILED, 0},      // out of range for UI08
        {"70000", 0xFFFF, KELCFG_ERR_FAILED, 0},  // out of range for UI16
        {"0x10000", 0xFFFF, KELCFG_ERR_FAILED, 0},
        {"4294967296", 0xFFFFFFFF, KELCFG_ERR_FAILED, 0},
        {"18446744073709551615", UINT64_MAX, 0, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, KELCFG_ERR_FAILED, 0},
        {"abc", 0xFFFF, KELCFG_ERR_KIND, 0},  // no number at all
        {"", 0xFFFF, KELCFG_ERR_KIND, 0},
        {"0x", 0xFFFF, KELCFG_ERR_KIND, 0},
        {"-1", 0xFFFF, KELCFG_ERR_KIND, 0},  // no sign for unsigned kinds
    };
    for (const Case& c : cases) {
        // The start value 12345 is no expected result in the table, so finding it again after an
        // error proves that a failed parse leaves the output alone.
        std::uint64_t value = 12345;
        EXPECT_EQ(kelcfg::ParseUnsigned(c.text, c.max, value), c.result) << c.text;
        EXPECT_EQ(value, c.result == 0 ? c.value : 12345u) << c.text;
    }
    struct SignedCase {
        const char* text;
        KelErr result;
        std::int16_t value;
    };
    // Hexadecimal text is taken as the 16-bit pattern, decimal text as a signed number. "0xFFFF"
    // is thus 65535 - 65536 = -1, while decimal "32768" is one above the largest value and fails.
    const SignedCase signedCases[] = {
        {"-5", 0, -5},
        {"32767", 0, 32767},
        {"-32768", 0, -32768},
        {"0xFFFF", 0, -1},
        {"32768", KELCFG_ERR_FAILED, 0},
        {"-40000", KELCFG_ERR_FAILED, 0},
        {"x", KELCFG_ERR_KIND, 0},
    };
    for (const SignedCase& c : signedCases) {
        // As with the unsigned kinds, 77 must survive a failed parse.
        std::int16_t value = 77;
        EXPECT_EQ(kelcfg::ParseInt16(c.text, value), c.result) << c.text;
        EXPECT_EQ(value, c.result == 0 ? c.value : 77) << c.text;
    }
    // Case does not matter and a suffix after the word is tolerated; an empty text reads as false
    // rather than as an error.
    EXPECT_TRUE(kelcfg::ParseBool("true"));
    EXPECT_TRUE(kelcfg::ParseBool("TRUE #default"));
    EXPECT_FALSE(kelcfg::ParseBool("FALSE"));
    EXPECT_FALSE(kelcfg::ParseBool(""));
}

TEST(KelCfgText, HeaderAndLineEnds) {
    struct Case {
        std::string text;
        KelErr result;
        std::size_t end;
    };
    // The end is the offset of the first byte after the header line. The header text has 22 bytes,
    // so CR LF gives 24, a lone LF 23 and CR CR LF 25. The "x" behind it shows that the line end
    // is consumed but nothing more.
    const Case cases[] = {
        {"# KELCFG VERSION 1.00#\r\nx", 0, 24},   {"# KELCFG VERSION 1.00#\nx", 0, 23},
        {"# KELCFG VERSION 1.00#\r\r\nx", 0, 25}, {"# KELCFG VERSION 1.01#\r\nx", KELCFG_ERR_FAILED, 0},
        {"# KELCFG", KELCFG_ERR_FAILED, 0},
    };
    for (const Case& c : cases) {
        std::size_t end = 0;
        EXPECT_EQ(kelcfg::CheckHeader(c.text, end), c.result) << c.text;
        // The offset means something only on success, so it is not compared for a refused header.
        if (c.result == 0) {
            EXPECT_EQ(end, c.end) << c.text;
        }
    }
    // CR LF is one line end, and so is a CR or LF on its own. In "d\r\r\n" the first CR ends "d"
    // and the remaining CR LF ends an empty line, which makes six lines; the last one, "e", has no
    // end at all.
    const std::vector<kelcfg::Line> lines = kelcfg::SplitLines("a\r\nb\nc\rd\r\r\ne");
    // This must stop the test on a mismatch, because the loop below indexes two arrays of six
    // entries.
    ASSERT_EQ(lines.size(), 6u);
    const char* texts[] = {"a", "b", "c", "d", "", "e"};
    const char* ends[] = {"\r\n", "\n", "\r", "\r", "\r\n", ""};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].text, texts[i]);
        EXPECT_EQ(lines[i].end, ends[i]);
    }
}

TEST(KelCfgText, LookupTakesTheFirstMatchOfItsSection) {
    // The line ends are mixed on purpose and the last line has none, so the lookups also run
    // across each form of line end. The comment and the garbage line inside the first section must
    // not end the search for "k".
    const std::string body =
        "top==UI08:1\r\n"  // above every section: never found
        "(./a/)\r\n"
        "# comment\r\n"
        "garbage\r\n"
        "k==UI08:2\r\n"
        "k==UI08:3\r\n"  // a later duplicate is never seen
        "(./b/)\n"
        "k==STR0:in b\r"
        "top==UI08:4\r\n"
        "(./a/)\r\n"  // a later header of a path is never looked into
        "later==UI08:5";
    struct Case {
        const char* section;
        const char* key;
        KelErr result;
        KelCfgKind kind;
        const char* value;
    };
    // An empty key asks for the section itself: "./a/" exists and answers with kind KEY0 and no
    // value, "./c/" does not and gives KELCFG_ERR_NOT_FOUND. A key that is not found reports
    // KELCFG_KIND_NONE and an empty value.
    const Case cases[] = {
        {"./a/", "k", 0, KELCFG_KIND_UI08, "2"},
        {"./b/", "k", 0, KELCFG_KIND_STR0, "in b"},
        {"./b/", "top", 0, KELCFG_KIND_UI08, "4"},
        {"./a/", "top", KELCFG_ERR_NOT_FOUND, KELCFG_KIND_NONE, ""},
        {"./a/", "", 0, KELCFG_KIND_KEY0, ""},
        {"./c/", "", KELCFG_ERR_NOT_FOUND, KELCFG_KIND_NONE, ""},
        {"./a/", "later", KELCFG_ERR_NOT_FOUND, KELCFG_KIND_NONE, ""},
    };
    // The scan and the index of the body find the same.
    kelcfg::MemoryLineReader all(body);
    const kelcfg::LookupIndex index(all);
    for (const Case& c : cases) {
        kelcfg::MemoryLineReader reader(body);
        // Both ways of looking up run through the same three checks, so a rule changed in the scan
        // must be changed in the index too.
        for (const kelcfg::Lookup& found : {kelcfg::LookupIn(reader, c.section, c.key), index.Find(c.section, c.key)}) {
            EXPECT_EQ(found.result, c.result) << c.section << c.key;
            EXPECT_EQ(found.kind, c.kind) << c.section << c.key;
            EXPECT_EQ(found.value, c.value) << c.section << c.key;
        }
    }
    // A line over 1023 bytes is skipped, never cut into two lines.
    const std::string longBody = "(./a/)\r\nk==STR0:" + std::string(1100, 'z') + "k==UI08:5\r\n";
    kelcfg::MemoryLineReader reader(longBody);
    EXPECT_EQ(kelcfg::LookupIn(reader, "./a/", "k").result, KELCFG_ERR_NOT_FOUND);
    kelcfg::MemoryLineReader again(longBody);
    EXPECT_EQ(kelcfg::LookupIndex(again).Find("./a/", "k").result, KELCFG_ERR_NOT_FOUND);
}

TEST(KelCfgText, EditsKeepTheFileSound) {
    const std::string h(kelcfg::kHeaderLine);
    struct Case {
        const char* name;
        std::string before;
        const char* key;
        const char* line;
        bool onlyIfMissing;
        KelErr result;
        std::string after;
    };
    // A written line gets CR LF whatever the old one had, while its neighbours keep their own
    // ends. Invalid lines are removed only up to the place of the edit: "bad=line" and "k=x:1" go,
    // "bad2" after the key stays. When the last line has no end, it gets CR LF first, or the new
    // key would be glued to it.
    const Case cases[] = {
        {"replace grows", h + "(./a/)\r\nk==UI08:1\r\nn==UI08:2\r\n", "k", "k==UI16:1000", false, 0,
         h + "(./a/)\r\nk==UI16:1000\r\nn==UI08:2\r\n"},
        {"replace shrinks", h + "(./a/)\r\nk==STR0:a long old value\r\nn==UI08:2\r\n", "k", "k==STR0:x",
         false, 0, h + "(./a/)\r\nk==STR0:x\r\nn==UI08:2\r\n"},
        {"LF line gets CR LF", h + "(./a/)\nk==UI08:1\nn==UI08:2\n", "k", "k==UI08:9", false, 0,
         h + "(./a/)\nk==UI08:9\r\nn==UI08:2\n"},
        {"lone CR keeps the next line", h + "(./a/)\rk==UI08:1\rn==UI08:2\r", "k", "k==UI08:9", false, 0,
         h + "(./a/)\rk==UI08:9\r\nn==UI08:2\r"},
        {"append before next section", h + "(./a/)\r\nx==UI08:1\r\n(./b/)\r\n", "k", "k==UI08:9", false, 0,
         h + "(./a/)\r\nx==UI08:1\r\nk==UI08:9\r\n(./b/)\r\n"},
        {"append after a last line without end", h + "(./a/)\r\nx==UI08:1", "k", "k==UI08:9", false, 0,
         h + "(./a/)\r\nx==UI08:1\r\nk==UI08:9\r\n"},
        {"invalid lines on the way go, later ones stay",
         h + "bad=line\r\n(./a/)\r\nk=x:1\r\nk==UI08:1\r\nbad2\r\n", "k", "k==UI08:2", false, 0,
         h + "(./a/)\r\nk==UI08:2\r\nbad2\r\n"},
        {"a default never overwrites", h + "(./a/)\r\nk==UI08:1\r\n", "k", "k==UI08:8 #default", true, 0,
         h + "(./a/)\r\nk==UI08:1\r\n"},
        {"a default replaces an empty string", h + "(./a/)\r\nk==STR0:\r\n", "k", "k==STR0:d", true, 0,
         h + "(./a/)\r\nk==STR0:d\r\n"},
        {"missing section", h + "(./b/)\r\n", "k", "k==UI08:1", false, KELCFG_ERR_NOT_FOUND,
         h + "(./b/)\r\n"},
        {"bad header", "# KELCFG VERSION 9.99#\r\n(./a/)\r\n", "k", "k==UI08:1", false, KELCFG_ERR_FAILED,
         "# KELCFG VERSION 9.99#\r\n(./a/)\r\n"},
    };
    for (const Case& c : cases) {
        std::string content = c.before;
        bool changed = false;
        // The content is compared after failures as well: with a missing section or a bad header
        // the text must come out exactly as it went in.
        EXPECT_EQ(kelcfg::EditSetKey(content, "./a/", c.key, c.line, c.onlyIfMissing, changed), c.result)
            << c.name;
        EXPECT_EQ(content, c.after) << c.name;
    }
}

TEST(KelCfgText, SectionsGoToTheirSortedPlaceWithTheirParents) {
    struct Step {
        const char* add;
        std::vector<std::string> headers;  // the headers afterwards, in file order
    };
    // The steps build on each other, as one content goes through all of them. The first adds four
    // headers at once, since each parent up to "./" is created too. "./kel/b/" then lands between
    // "./kel/" and "./kel/mgrs/", so a parent stays ahead of its children.
    const Step steps[] = {
        {"./kel/mgrs/kelcfg/", {"(./)", "(./kel/)", "(./kel/mgrs/)", "(./kel/mgrs/kelcfg/)"}},
        {"./a/", {"(./)", "(./a/)", "(./kel/)", "(./kel/mgrs/)", "(./kel/mgrs/kelcfg/)"}},
        {"./quarn/", {"(./)", "(./a/)", "(./kel/)", "(./kel/mgrs/)", "(./kel/mgrs/kelcfg/)", "(./quarn/)"}},
        {"./kel/b/",
         {"(./)", "(./a/)", "(./kel/)", "(./kel/b/)", "(./kel/mgrs/)", "(./kel/mgrs/kelcfg/)", "(./quarn/)"}},
        {"./kel/",
         {"(./)", "(./a/)", "(./kel/)", "(./kel/b/)", "(./kel/mgrs/)", "(./kel/mgrs/kelcfg/)", "(./quarn/)"}},
    };
    std::string content(kelcfg::kHeaderLine);
    for (const Step& s : steps) {
        bool changed = false;
        ASSERT_EQ(kelcfg::EditAddSections(content, s.add, changed), 0);
        std::vector<std::string> headers;
        // Skips the header line, 22 bytes of text plus CR LF, so that only section lines are left
        // to split.
        const std::string body = content.substr(24);
        for (const kelcfg::Line& l : kelcfg::SplitLines(body)) {
            EXPECT_EQ(l.end, "\r\n");
            headers.emplace_back(l.text);
        }
        EXPECT_EQ(headers, s.headers) << s.add;
        // The last step adds a section that is already there, which must succeed without reporting
        // a change.
        EXPECT_EQ(changed, std::string(s.add) != "./kel/");
    }
}

// The independent checker takes a line for a section header only where the
// library does, so it never accepts a file whose sections the library drops.
TEST(KelCfgCheck, HeaderLinesFollowTheLibrarysRule) {
    const std::string h(kelcfg::kHeaderLine);
    // The third entry holds a NUL byte, so its length of 6 is given explicitly; without it the
    // string would end after "((".
    const std::vector<std::string> lines = {
        "(./)", "(./a/)", std::string("((\0./)", 6), "((./)", "(./))", "(./a/)(./b/)", "(x)", "(./a)", "(./a/) tail",
    };
    for (const std::string& line : lines) {
        const bool library = kelcfg::ClassifyLine(line) == kelcfg::LineClass::Section;
        // Alone, and after the root section.
        for (const std::string& before : {std::string(), std::string("(./)\r\n")}) {
            const kelcfg_test::CheckedStore checked = kelcfg_test::CheckStoreText(h + before + line + "\r\n");
            // The rule runs one way only. The checker may refuse a line the library accepts, but
            // must not accept one the library does not class as a section.
            if (!library) {
                EXPECT_NE(checked.error, "") << "accepted as a header what the library drops: " << line;
            }
            if (checked.error.empty()) {
                EXPECT_TRUE(library) << line;
            }
        }
    }
    // A checker that refused everything would pass the loop above; this sound store rules that
    // out.
    EXPECT_EQ(kelcfg_test::CheckStoreText(h + "(./)\r\n(./a/)\r\nk==UI08:1\r\n").error, "");
}

// The fuzz case of the text functions with a set, bounded: mutations of sound
// stores and of odd ones (every rule it checks must hold for each).
TEST(KelCfgText, RandomMutationsOfContentAndSetKeepEveryRule) {
    const std::string h(kelcfg::kHeaderLine);
    // Sound and odd stores are mixed, with lone LF and CR ends, an invalid line, a NUL byte and an
    // empty content. The length 22 in the third seed is 6 + 8 + 8 bytes for its three lines and
    // keeps the text after the NUL.
    const std::vector<std::string> seeds = {
        kelcfg_fuzz::MakeTextFuzzInput(false, "./a/b/", "Key", "value", h + "(./)\r\n(./a/)\r\nk==UI08:1\r\n"),
        kelcfg_fuzz::MakeTextFuzzInput(true, "./kel/", "k", "v", "(./)\n(./kel/)\nk==STR0:old\n# c\nbad\r"),
        kelcfg_fuzz::MakeTextFuzzInput(true, "./x-y/", "a b", "1", std::string("(./)\r\n((\0./)\r\n(./x/)\r\n", 22)),
        kelcfg_fuzz::MakeTextFuzzInput(false, "./z/", "q", "", h + "(./z/)\r\nq==STR0:\r\n(./y/)\r\nq==UI16:1\r\n"),
        kelcfg_fuzz::MakeTextFuzzInput(true, "./", "n", "w", ""),
    };
    // The fixed seed makes each run use the same inputs. The generator runs on from round to
    // round, so repeating a failed round means replaying the ones before it.
    std::mt19937 rng(4321);
    // Mostly characters with a meaning in the format, so that edits often hit its rules. The
    // length 17 is needed because of the NUL in the middle.
    const std::string alphabet("()/=:#.\r\n\0aZ_*- x", 17);
    for (int round = 0; round < 20000; ++round) {
        std::string in = seeds[static_cast<std::size_t>(round) % seeds.size()];
        const int edits = static_cast<int>(rng() % 5);
        // Up to four edits are made, and none leaves the seed as it is. The empty check matters
        // because erasing can use up the input, and the remainder by a size of zero is undefined.
        for (int e = 0; e < edits && !in.empty(); ++e) {
            const std::size_t at = rng() % in.size();
            switch (rng() % 4) {
                case 0: in[at] = static_cast<char>(rng()); break;
                case 1: in[at] = alphabet[rng() % alphabet.size()]; break;
                case 2: in.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
                default: in.erase(at, 1); break;
            }
        }
        std::string failure;
        ASSERT_TRUE(kelcfg_fuzz::KelCfgTextFuzzOne(reinterpret_cast<const std::uint8_t*>(in.data()), in.size(),
                                                   &failure))
            << failure << " (round " << round << ")";
    }
}

}  // namespace
