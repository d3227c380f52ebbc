/*
 * Checks the option table of kel/init: cutting a line into tokens, storing names with values,
 * reading them back as text or numbers, and building the line from parts and option files. The
 * table belongs to the whole process and a parse empties it before filling it, so a test first
 * parses or clears and then looks at the result through KelInitArgGet or TableEntries. The counter
 * behind the positional names survives a parse, so those names are compared by pattern or relative
 * to the first one seen. The file tests write their option files into the fixture's folder tree
 * and append them to a line buffer the test owns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kel/init/kel_init.h"
#include "kel_init_fixture.h"

namespace {

// Holds copies instead of the pointers KelInitArgEnum hands out, so a test can parse again and
// still compare the earlier entries.
struct Entry {
    std::string name;
    std::string value;
};

// Counts the index up from 0 until KelInitArgEnum returns 0. The second argument 1 includes the
// kel and trace options, which 0 would pass over, so the vector mirrors the whole table in stored
// order.
std::vector<Entry> TableEntries() {
    std::vector<Entry> entries;
    const char* name = nullptr;
    const char* value = nullptr;
    for (int i = 0; KelInitArgEnum(i, 1, &name, &value); ++i) entries.push_back({name, value});
    return entries;
}

// Positional names differ by process history; "VALUE*" stands for any of them.
bool NameMatches(const std::string& expected, const std::string& actual) {
    if (expected == "VALUE*") {
        // The size test asks for at least one digit, because a search that starts at the end of a
        // bare "VALUE" also returns npos. VALUE7 matches; VALUE and VALUE7a do not.
        return actual.rfind("VALUE", 0) == 0 && actual.size() > 5 &&
               actual.find_first_not_of("0123456789", 5) == std::string::npos;
    }
    return expected == actual;
}

struct ParseCase {
    const char* line;
    // In table order, since the test compares by index.
    std::vector<Entry> expected;
};

TEST(KelInitArgParse, TokensBecomeOptionsAndPositionalValues) {
    // An option still waiting for its value gets "1" when another option, a marker or the end of
    // the line comes. The name ends at the first '=', so --k=a=b stores a=b. A quote joins words
    // only at the start of a token, so --name='two words' falls apart into 'two and a positional
    // words'. A token that begins with '=' is dropped.
    const std::vector<ParseCase> cases = {
        {"--a=1 --a=2 -%+", {{"--a", "2"}}},
        {"--flag -%+", {{"--flag", "1"}}},
        {"--name='two words' -%+", {{"--name", "'two"}, {"VALUE*", "words'"}}},
        {"--name 'two words' -%+", {{"--name", "two words"}}},
        {"--trcreaderon FALSE --kel-init-nokovhal -%+", {{"--trcreaderon", "FALSE"}, {"--kel-init-nokovhal", "1"}}},
        {"--x -y --z=", {{"--x", "1"}, {"-y", "1"}, {"--z", "1"}}},
        {"=ignored --o v", {{"--o", "v"}}},
        {"--p =stray", {{"--p", "1"}}},
        {"--k=a=b", {{"--k", "a=b"}}},
        {"  --spaced    'x  y'   plain  ", {{"--spaced", "x  y"}, {"VALUE*", "plain"}}},
        {"--open 'no end", {{"--open", "no end"}}},
        // The marker ends a part: its pending option takes "1" and the next
        // part's first plain token is a positional value of its own.
        {"--last -%+ plain -%+", {{"--last", "1"}, {"VALUE*", "plain"}}},
        {"", {}},
    };
    for (const ParseCase& c : cases) {
        ASSERT_EQ(KelInitArgParse(c.line), 0) << c.line;
        std::vector<Entry> got = TableEntries();
        // Must stop the test on a mismatch, because the loop below uses the indexes of got on
        // expected.
        ASSERT_EQ(got.size(), c.expected.size()) << c.line;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_TRUE(NameMatches(c.expected[i].name, got[i].name)) << c.line << ": " << got[i].name;
            EXPECT_EQ(got[i].value, c.expected[i].value) << c.line << ": " << got[i].name;
        }
    }
}

// The scan sees what the parse stores: the last value of each named option
// is the table's value, positional values come with no name, markers with
// neither; and the options that name folders or files are known by name.
TEST(KelInitArgScan, SeesTheValuesTheParseStoresWithoutTouchingTheTable) {
    // options keeps repeated names in the order they were reported; the comparison below depends
    // on that order.
    struct Seen {
        std::vector<Entry> options;
        int positional = 0;
        int markers = 0;
    };
    const char* lines[] = {"--a=1 --a=2 -%+", "--name='two words' -%+", "--x -y --z=",
                           "--p =stray --o v", "--last -%+ plain -%+ --kel-init-kelpath /k --kel-init-kelpath"};
    for (const char* line : lines) {
        // Puts a known entry in the table, so that the check after the scan would notice a scan
        // that cleared or refilled it.
        ASSERT_EQ(KelInitArgParse("--kept 1"), 0);
        Seen seen;
        KelInitArgScan(
            line,
            [](void* context, const char* name, const char* value) {
                // The lambda captures nothing; its results travel through the context pointer.
                Seen& s = *static_cast<Seen*>(context);
                // The value has to be tested first: a marker has no name either, and would
                // otherwise be counted as a positional value.
                if (value == nullptr) {
                    ++s.markers;
                } else if (name == nullptr) {
                    ++s.positional;
                } else {
                    s.options.push_back({name, value});
                }
            },
            &seen);
        EXPECT_STREQ(KelInitArgGet("--kept"), "1") << "the table is untouched";
        ASSERT_EQ(KelInitArgParse(line), 0);
        int positional = 0;
        for (const Entry& e : TableEntries()) {
            if (NameMatches("VALUE*", e.name)) {
                ++positional;
                continue;
            }
            // The scan reports a repeated option each time, while the table has one entry per
            // name, so the last report is the one to compare. For --a=1 --a=2 the scan sees 1 and
            // then 2, and the table holds 2. A name the scan missed leaves last empty, which no
            // stored value can equal because the table refuses empty values.
            std::string last;
            for (const Entry& o : seen.options) {
                if (o.name == e.name) last = o.value;
            }
            EXPECT_EQ(last, e.value) << line << ": " << e.name;
        }
        EXPECT_EQ(seen.positional, positional) << line;
        // Counting '%' counts the markers, because in these lines the character occurs nowhere
        // else.
        EXPECT_EQ(seen.markers, static_cast<int>(std::count(line, line + std::strlen(line), '%'))) << line;
    }
    for (const char* path : {"--kel-init-kovstorecard", "--kel-init-kelpath", "--kel-init-diapath",
                             "--kel-init-perspath", "--kel-trace-configfile"}) {
        EXPECT_TRUE(KelInitArgNamesPath(path)) << path;
    }
    // The names must match exactly, case included: one extra letter at the end or an upper-case
    // spelling is enough to be refused.
    for (const char* other : {"--kel-trace", "--kel-log", "--trcfile", "--kel-init-kelpathx", "", "--KEL-INIT-KELPATH"}) {
        EXPECT_FALSE(KelInitArgNamesPath(other)) << other;
    }
    EXPECT_FALSE(KelInitArgNamesPath(nullptr));
}

TEST(KelInitArgParse, PositionalNamesCountUpAcrossPartsAndParses) {
    KelInitArgParse("a -%+ b -%+");
    std::vector<Entry> first = TableEntries();
    ASSERT_EQ(first.size(), 2u);
    // Earlier tests in the same process may have used up numbers, so the start is read from the
    // first name, with substr(5) skipping "VALUE". What counts is that the next names are n + 1
    // and n + 2.
    int n = std::stoi(first[0].name.substr(5));
    EXPECT_EQ(first[0].value, "a");
    EXPECT_EQ(first[1].name, "VALUE" + std::to_string(n + 1));
    EXPECT_EQ(first[1].value, "b");
    // A later parse empties the table but keeps counting.
    KelInitArgParse("c");
    std::vector<Entry> second = TableEntries();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].name, "VALUE" + std::to_string(n + 2));
}

TEST(KelInitArgParse, LaterPartsWinAndSourcesCountTheMarkers) {
    // Three parts in the order KelInitEx uses: pre-arguments, option file, arguments. --both is
    // given in each of them and must end with the value of the last.
    KelInitArgParse("--both pre --a=1 -%+ --both file -%+ --both arg --a=2 -%+");
    EXPECT_STREQ(KelInitArgGet("--both"), "arg");
    EXPECT_STREQ(KelInitArgGet("--a"), "2");
    EXPECT_EQ(TableEntries().size(), 2u);  // replaced in place, no second entry
    testing::internal::CaptureStdout();
    KelInitArgTraceI();
    std::string printed = testing::internal::GetCapturedStdout();
    // Both options were last stored in the third part (source 2, letter C).
    EXPECT_EQ(printed, "\nKelInitArgTraceI:\n 0: C \"--both\" \"arg\" \n 1: C \"--a\"    \"2\" \n");
}

TEST(KelInitArgTraceI, PrintsEveryEntryWithItsPartLetterAligned) {
    // Each marker raises the source number, even after an empty part. The two bare markers after
    // --x=1 use up sources 3 and 4, so --y is stored under source 5. The values line up one blank
    // after the longest quoted name: "--kel-init-nokovhal" takes 21 characters, so "--x" with its
    // 5 is followed by 17 blanks.
    KelInitArgParse("--trcreaderon FALSE -%+ --kel-init-nokovhal -%+ --x=1 -%+ -%+ -%+ --y -%+");
    testing::internal::CaptureStdout();
    KelInitArgTraceI();
    std::string printed = testing::internal::GetCapturedStdout();
    const std::string expected =
        "\nKelInitArgTraceI:"
        "\n 0: I \"--trcreaderon\"       \"FALSE\" "
        "\n 1: F \"--kel-init-nokovhal\" \"1\" "
        "\n 2: C \"--x\"                 \"1\" "
        "\n 3: I \"--y\"                 \"1\" "  // source 5 wraps to the first letter
        "\n";
    EXPECT_EQ(printed, expected);

    testing::internal::CaptureStdout();
    // With --kel-init-printargs the parse prints the table itself. The print comes after the whole
    // line is stored, since --v, which stands behind the option, is in it too.
    KelInitArgParse("--kel-init-printargs --v=2");
    printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("\"--kel-init-printargs\""), std::string::npos) << printed;
    EXPECT_NE(printed.find("\"--v\""), std::string::npos) << printed;
}

TEST(KelInitArgTokenGet, CutsRunsAt255CharactersAndReadsTheRestAsTheNextToken) {
    // The run of 300 comes back as 255 and 45 characters. The quoted run of 260 loses its opening
    // quote and gives 255, which leaves five q and the closing quote.
    std::string run(300, 'r');
    std::string quoted = "'" + std::string(260, 'q') + "'";
    std::string line = run + " " + quoted + " end";
    // The token function moves cursor along the line from call to call, so line has to stay
    // unchanged while tokens are read.
    const char* cursor = line.c_str();
    char token[KEL_INIT_TOKEN_SIZE];
    std::vector<std::string> tokens;
    while (KelInitArgTokenGet(&cursor, token, sizeof token)) tokens.push_back(token);
    ASSERT_EQ(tokens.size(), 5u);
    EXPECT_EQ(tokens[0], std::string(255, 'r'));
    EXPECT_EQ(tokens[1], std::string(45, 'r'));
    EXPECT_EQ(tokens[2], std::string(255, 'q'));
    EXPECT_EQ(tokens[3], std::string(5, 'q') + "'");  // the rest of a cut quoted run is a plain token
    EXPECT_EQ(tokens[4], "end");
}

TEST(KelInitArgSet, RefusesBadNamesValuesAndA31stOption) {
    // Entries left by an earlier test would otherwise take places in the table.
    KelInitArgClear();
    struct Case {
        const char* name;
        std::string value;
        KelErr expected;
    };
    // A value may have up to 254 characters. Anything too long or empty is refused as a whole, not
    // cut, and leaves no entry behind.
    const std::vector<Case> cases = {
        {"--ok", std::string(254, 'v'), 0},
        {"--long", std::string(255, 'v'), KEL_ERR_ARG_INVALID},
        {"--empty", "", KEL_ERR_ARG_INVALID},
        {"", "1", KEL_ERR_ARG_INVALID},
        {"-123456789012345678901234567890", "1", 0},                 // 31 characters fit the name field
        {"-1234567890123456789012345678901", "1", KEL_ERR_ARG_INVALID},  // 32 do not
    };
    for (const Case& c : cases) EXPECT_EQ(KelInitArgSet(c.name, c.value.c_str()), c.expected) << c.name;
    EXPECT_EQ(KelInitArgSet(nullptr, "1"), KEL_ERR_ARG_INVALID);
    EXPECT_EQ(KelInitArgSet("--n", nullptr), KEL_ERR_ARG_INVALID);
    EXPECT_EQ(KelInitArgGet("--long"), nullptr);
    EXPECT_EQ(std::strlen(KelInitArgGet("--ok")), 254u);
    EXPECT_EQ(KelInitArgGet(""), nullptr);
    EXPECT_EQ(KelInitArgGet(nullptr), nullptr);

    // The cases above stored entries, and the loop needs all places free. It fills them with --o0
    // to --o29, which makes --o30 the first name without a place.
    KelInitArgClear();
    for (int i = 0; i < KEL_INIT_ARG_COUNT; ++i) {
        ASSERT_EQ(KelInitArgSet(("--o" + std::to_string(i)).c_str(), "1"), 0) << i;
    }
    EXPECT_EQ(KelInitArgSet("--o30", "1"), KEL_ERR_ARG_TABLE_FULL);
    EXPECT_EQ(KelInitArgSet("--o7", "changed"), 0) << "a known name is still replaced in a full table";
    EXPECT_STREQ(KelInitArgGet("--o7"), "changed");
    EXPECT_EQ(KelInitArgGet("--o30"), nullptr);
}

TEST(KelInitArgParse, DropsOversizedValuesNamesAndOptionsBeyondTheTable) {
    // A refused option leaves nothing behind: --long does not turn into a flag with "1", and
    // neither it nor the overlong name takes a place. The parse goes on after each of them, so
    // --ok and --o0 to --o28 still fill the table.
    std::string line = "--ok " + std::string(254, 'v') + " --long " + std::string(255, 'w') +
                       " --a234567890123456789012345678901=x";  // 32-character name
    for (int i = 0; i < 30; ++i) line += " --o" + std::to_string(i);
    line += " -%+";
    KelInitArgParse(line.c_str());
    EXPECT_EQ(std::strlen(KelInitArgGet("--ok")), 254u);
    EXPECT_EQ(KelInitArgGet("--long"), nullptr);
    EXPECT_EQ(KelInitArgGet("--a234567890123456789012345678901"), nullptr);
    EXPECT_NE(KelInitArgGet("--o28"), nullptr);    // --ok and 29 others fill the 30 entries
    EXPECT_EQ(KelInitArgGet("--o29"), nullptr);    // the 31st distinct option is dropped
    EXPECT_EQ(TableEntries().size(), 30u);
}

TEST(KelInitArgToInt, ReadsDecimalAndHexadecimalUpToTheFirstOtherCharacter) {
    struct Case {
        const char* text;
        std::int32_t value;
    };
    // Digits are read from the first character on, so a sign or a leading blank already ends the
    // number and gives 0. A leading 0 does not mean octal: "010" is 10. Text without a number is
    // no error; the function still returns 0.
    const Case cases[] = {{"0x1F", 31},  {"0X1f", 31}, {"0xff0z", 0xff0}, {"010", 10},    {"12ab", 12},
                          {"TRUE", 0},   {"FALSE", 0}, {"", 0},           {"0x", 0},      {"-5", 0},
                          {" 7", 0},     {"1", 1},     {"2147483647", 2147483647},        {"0x7FFFFFFF", 2147483647}};
    for (const Case& c : cases) {
        // A start value no case expects, so that a call which leaves value unwritten is noticed.
        std::int32_t value = -99;
        EXPECT_EQ(KelInitArgToInt(c.text, &value), 0) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    std::int32_t value = -99;
    EXPECT_EQ(KelInitArgToInt(nullptr, &value), KEL_ERR_ARG_INVALID);
    // A null text is refused, yet the output is still set to 0.
    EXPECT_EQ(value, 0);

    // KelInitArgFlagGet gives 0 for an absent option, for "0" and for a word such as TRUE alike,
    // so it cannot tell these apart. --on has no value and reads as 1 because the parse stored
    // "1".
    KelInitArgParse("--level 0x10 --on --off 0 --word TRUE -%+");
    EXPECT_EQ(KelInitArgFlagGet("--level"), 16);
    EXPECT_EQ(KelInitArgFlagGet("--on"), 1);
    EXPECT_EQ(KelInitArgFlagGet("--off"), 0);
    EXPECT_EQ(KelInitArgFlagGet("--word"), 0);
    EXPECT_EQ(KelInitArgFlagGet("--absent"), 0);
}

TEST(KelInitArgEnum, SkipsKelAndTraceOptionsUnlessAskedFor) {
    KelInitArgParse("--kel-trace 1 --trcsize 4 --x 5 --kel-mem 1 --y 6 -%+");
    const char* name = nullptr;
    const char* value = nullptr;
    // The index counts the entries that pass the filter, not the places in the table. With 0 the
    // entries are --x and --y, so --y is number 1; with 1 nothing is passed over and number 1 is
    // --trcsize.
    ASSERT_EQ(KelInitArgEnum(0, 0, &name, &value), 1);
    EXPECT_STREQ(name, "--x");
    EXPECT_STREQ(value, "5");
    ASSERT_EQ(KelInitArgEnum(1, 0, &name, &value), 1);
    EXPECT_STREQ(name, "--y");
    EXPECT_EQ(KelInitArgEnum(2, 0, &name, &value), 0);
    // An index past the end also sets both outputs to null, so no pointer from an earlier call
    // remains.
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(value, nullptr);
    ASSERT_EQ(KelInitArgEnum(1, 1, &name, &value), 1);
    EXPECT_STREQ(name, "--trcsize");
    EXPECT_EQ(KelInitArgEnum(5, 1, &name, &value), 0);
    EXPECT_EQ(KelInitArgEnum(-1, 1, &name, &value), 0);
}

TEST(KelInitArgLineAdd, AppendsPartsWithMarkersAndDropsAPartThatDoesNotFit) {
    char line[40] = "";
    // A null or empty part adds nothing, not even a marker.
    EXPECT_EQ(KelInitArgLineAdd(line, sizeof line, nullptr), 0);
    EXPECT_EQ(KelInitArgLineAdd(line, sizeof line, ""), 0);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(KelInitArgLineAdd(line, sizeof line, "--a 1"), 0);
    EXPECT_STREQ(line, "--a 1 -%+");
    // The part has 30 characters. With the 9 already there, a blank before it, " -%+" after it and
    // the terminator it would need 45 of the 40 bytes.
    EXPECT_EQ(KelInitArgLineAdd(line, sizeof line, "--this-part-is-too-long-to-fit"), KEL_ERR_ARG_LINE_FULL);
    EXPECT_STREQ(line, "--a 1 -%+") << "a part that does not fit is dropped whole";
    EXPECT_EQ(KelInitArgLineAdd(line, sizeof line, "--b"), 0);
    EXPECT_STREQ(line, "--a 1 -%+ --b -%+");
    // 39 characters and the terminator fill the buffer exactly.
    char exact[12] = "";
    // Seven characters, four for " -%+" and one for the terminator make up the 12 bytes of exact.
    EXPECT_EQ(KelInitArgLineAdd(exact, sizeof exact, "1234567"), 0);
    EXPECT_STREQ(exact, "1234567 -%+");
}

class KelInitArgFile : public kel_init_test::KelFolderFixture {};

TEST_F(KelInitArgFile, ReadsOptionLinesSkipsCommentsAndQuotesValuesWithBlanks) {
    std::string path = Root() + "/prog.arg";
    {
        // Binary mode keeps the \r\n endings as written on any platform, and the enclosing block
        // closes the file before it is read.
        std::ofstream file(path, std::ios::binary);
        file << "# a comment line\n"
                "; another comment\n"
                "   --kel-trace-level 5\n"
                "\n"
                "    \r\n"
                "--printer Kitchen printer 2\n"
                "--quoted 'already quoted'\n"
                "--dos two words\r\n"
                "--single word\n"
                "plain";
    }
    char line[KEL_INIT_ARG_LINE_SIZE] = "--pre 1 -%+";
    char note[KEL_INIT_NOTE_SIZE];
    EXPECT_EQ(KelInitArgFileRead(line, sizeof line, path.c_str(), note, sizeof note), 0);
    EXPECT_EQ(std::string(note), "\"" + path + "\" found");
    // The file is appended to what the line already holds, as one part with one marker. Leading
    // blanks and the \r are gone, and a value with blanks gets quotes unless it already has them;
    // without them the parse would take "Kitchen" as the value and the rest as positional. The
    // last line counts although no newline ends it.
    EXPECT_STREQ(line,
                 "--pre 1 -%+ --kel-trace-level 5 --printer 'Kitchen printer 2' --quoted 'already quoted' "
                 "--dos 'two words' --single word plain -%+");
    KelInitArgParse(line);
    EXPECT_STREQ(KelInitArgGet("--printer"), "Kitchen printer 2");
    EXPECT_STREQ(KelInitArgGet("--quoted"), "already quoted");
    EXPECT_STREQ(KelInitArgGet("--dos"), "two words");
    EXPECT_STREQ(KelInitArgGet("--single"), "word");
    EXPECT_EQ(KelInitArgGet("plain"), nullptr);
    EXPECT_EQ(KelInitArgGet("#"), nullptr);
    EXPECT_EQ(TableEntries().size(), 7u);  // --pre, six file options, and "plain" as a positional value
}

TEST_F(KelInitArgFile, MissingFileAddsNothingAndSaysNotFound) {
    std::string path = Root() + "/absent.arg";
    char line[64] = "--pre 1 -%+";
    char note[KEL_INIT_NOTE_SIZE];
    // A missing file is no error: the result is 0 and the line stays as it was, without an extra
    // marker.
    EXPECT_EQ(KelInitArgFileRead(line, sizeof line, path.c_str(), note, sizeof note), 0);
    EXPECT_EQ(std::string(note), "\"" + path + "\" not found");
    EXPECT_STREQ(line, "--pre 1 -%+");

    std::string empty = Root() + "/empty.arg";
    { std::ofstream file(empty); file << "# only a comment\n"; }
    // The note is optional; a null buffer with size 0 is accepted.
    EXPECT_EQ(KelInitArgFileRead(line, sizeof line, empty.c_str(), nullptr, 0), 0);
    EXPECT_STREQ(line, "--pre 1 -%+ -%+") << "a found file always ends its part";
}

TEST_F(KelInitArgFile, LinesThatDoNotFitAreDroppedWhole) {
    std::string path = Root() + "/big.arg";
    {
        std::ofstream file(path);
        file << "--first 1\n--second " << std::string(100, 'x') << "\n--third 3\n";
    }
    char line[48] = "";
    // The long --second line can never fit into 48 bytes. It is left out, reading goes on with
    // --third, and the error still reaches the caller, so a non-zero result does not mean that the
    // line is empty.
    EXPECT_EQ(KelInitArgFileRead(line, sizeof line, path.c_str(), nullptr, 0), KEL_ERR_ARG_LINE_FULL);
    EXPECT_STREQ(line, "--first 1 --third 3 -%+");
}

}  // namespace
