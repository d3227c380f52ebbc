// The font state of an instance (typefaces, styles, line widths, heights,
// glyph questions) and the markup made from in-line sequences.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "printcore/engine/convert/markup.h"
#include "printcore/engine/convert/tests/convert_test_env.h"
#include "printcore/engine/fonts/font_manager.h"

namespace font_markup_test {

using namespace convert_test;

// Checks how an instance turns face, line width and styles into a font number, and how in-line
// sequences become markup while changing that same state. The fixture opens the instance on the
// scripted back-end, and the tests write its fields directly through R() before calling in.
// Because the state outlives a call, Fresh must run before a case that expects the defaults, and
// Markup guards the conversion with a time limit. The TrueType fixture further down goes through
// the real font set-up instead and measures what the virtual printer produced.
class FontStateTest : public ConvertTest {
protected:
    void SetUp() override {
        ConvertTest::SetUp();
        Ready(false);
    }
    // The font state after an open: face 0, no styles, no line width.
    void Fresh() {
        // Selecting a face clears the styles and the line width but turns face 0 into face 1. The
        // index is therefore put back to 0 afterwards; the other order would leave 1.
        PrintcoreSetFaceIndex(&h_, 0, text_);
        R().faceIndex = 0;
        R().recLineChars = 0;
        // A font chosen by name in an earlier case leaves this at 0, and the font number would
        // then no longer follow face and width.
        R().fontRecalc = 1;
        R().fontName = "";
        R().fontVariant = "";
    }
    // The markup of in, made on a thread of its own that the test waits
    // for at most kMarkupLimit: a walk over the text that never ends fails
    // at once, naming the text, instead of holding the test until ctest
    // gives up. The process ends then (the walk cannot be stopped while it
    // runs over the test's data).
    std::string Markup(const std::string& in) {
        // The conversion rewrites its argument in place, so the walker thread works on this copy
        // while the original stays intact for the failure message.
        std::string text = in;
        std::packaged_task<void()> task([&] { PrintcoreEscToMarkupText(&h_, text); });
        // The future has to be taken before the task is moved into the thread; afterwards the
        // local task has no shared state left.
        std::future<void> done = task.get_future();
        std::thread walker(std::move(task));
        if (done.wait_for(kMarkupLimit) != std::future_status::ready) {
            std::string shown;
            for (const char c : in) {
                char part[8];
                // Control bytes are written as four visible characters, such as \x1b, so the
                // sequences can be read in the message. With the terminator that fits the eight
                // bytes of the buffer.
                std::snprintf(part, sizeof part, static_cast<unsigned char>(c) < 0x20 ? "\\x%02x" : "%c", c);
                shown += part;
            }
            std::fprintf(stderr, "FAILED: the markup of \"%s\" was not made within %lld s: its walk does not end\n",
                         shown.c_str(), static_cast<long long>(kMarkupLimit.count()));
            // _Exit runs no destructors and need not flush streams, so the message is pushed out
            // first. A normal return would destroy a thread that is still joinable, which ends the
            // process through std::terminate without a clean exit code.
            std::fflush(stderr);
            std::_Exit(1);
        }
        // The join comes before the text is returned, because the thread's task holds a reference
        // to that local.
        walker.join();
        return text;
    }
    static constexpr std::chrono::seconds kMarkupLimit{10};
};

TEST_F(FontStateTest, FaceIndexSelectsAndKeepsLineWidthOnlyForUserFonts) {
    R().recLineChars = 44;
    EXPECT_EQ(PrintcoreSetFaceIndex(&h_, 0, text_), 0);
    EXPECT_EQ(R().faceIndex, 1);
    EXPECT_EQ(R().recLineChars, 0);
    // Set again because the call above cleared it. Face 1 is built in and drops the line width;
    // face 60 is a user font and keeps 44.
    R().recLineChars = 44;
    R().styleFlags[PRINTCORE_STYLE_BOLD] = 1;
    EXPECT_EQ(PrintcoreSetFaceIndex(&h_, 60, text_), 0);
    EXPECT_EQ(R().faceIndex, 60);
    EXPECT_EQ(R().recLineChars, 44);
    EXPECT_EQ(R().styleFlags[PRINTCORE_STYLE_BOLD], 0) << "styles cleared";
    EXPECT_EQ(R().fontNumber, 60) << "user font 6 is not registered";
    // The environment opens instance 3 alone, so 20 stands for a closed one, which is answered
    // with 101.
    std::uint32_t closed = 20;
    EXPECT_EQ(PrintcoreSetFaceIndex(&closed, 1, text_), 101);
}

TEST_F(FontStateTest, LineWidthPicksTheFontOfItsClass) {
    EXPECT_EQ(R().configCache.maxDotsPerLine, 576u);
    // Face 3 and 44 characters disagree on purpose. 44 is the fourth entry of the 576-dot classes,
    // so the font number becomes 4. With 42, which matches no class, the number falls back to the
    // face's own 3.
    R().faceIndex = 3;
    R().recLineChars = 44;
    std::int32_t number = 0;
    CQnString markup;
    ASSERT_EQ(PrintcoreRecalculateFontNr(&h_, &number, &markup, text_), 0);
    EXPECT_EQ(number, 4);
    EXPECT_EQ(R().faceIndex, 3) << "the face stays; the number follows the width";
    EXPECT_STREQ(Text(markup), "^b-^4;");
    R().recLineChars = 42;  // no class has 42 characters
    ASSERT_EQ(PrintcoreRecalculateFontNr(&h_, &number, nullptr, text_), 0);
    EXPECT_EQ(number, 3);
    // With the recalculation off, the call still succeeds but leaves the stored number alone.
    R().fontRecalc = 0;  // a font chosen by name stays
    R().fontNumber = 77;
    ASSERT_EQ(PrintcoreRecalculateFontNr(&h_, &number, nullptr, text_), 0);
    EXPECT_EQ(R().fontNumber, 77);
}

// A style is a sum of bits: 1 double width, 2 double height, 4 bold, 8 italic. A positive value
// adds to what is set, a negative one clears, and 0 clears all four. The two size bits may be
// combined, but 5 (width and bold) is refused and changes no flag.
TEST_F(FontStateTest, StylesSetClearOrRefuse) {
    struct Case {
        std::int32_t style;
        std::int32_t result;
        std::uint8_t flags[4];  // double width, double height, bold, italic
    };
    // Bold and italic start switched on, so both a wrongful clearing and a missing one would show
    // in the flags.
    const std::uint8_t start[4] = {0, 0, 1, 1};
    for (const Case& c : std::vector<Case>{{3, 0, {1, 1, 1, 1}},
                                           {-3, 0, {0, 0, 1, 1}},
                                           {1, 0, {1, 0, 1, 1}},
                                           {2, 0, {0, 1, 1, 1}},
                                           {-4, 0, {0, 0, 0, 1}},
                                           {-8, 0, {0, 0, 1, 0}},
                                           {0, 0, {0, 0, 0, 0}},
                                           {5, 106, {0, 0, 1, 1}},
                                           {-16, 106, {0, 0, 1, 1}}}) {
        std::copy(start, start + 4, R().styleFlags);
        text_ = "";
        EXPECT_EQ(PrintcoreUpdateFontStyles(&h_, c.style, text_), c.result) << c.style;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(R().styleFlags[i], c.flags[i]) << c.style << " flag " << i;
        EXPECT_STREQ(Text(text_), c.result == 0 ? "" : "User wanted to set impssible font style") << c.style;
    }
    std::uint32_t closed = 25;
    EXPECT_EQ(PrintcoreUpdateFontStyles(&closed, 1, text_), 101);

    // The filler 9 reveals which entries the reset writes: entry 7 keeps it, entry 1 becomes 1 and
    // the others 0. The reset also moves face 0 to face 1.
    for (auto& a : R().textAttributes) a = 9;
    R().faceIndex = 0;
    EXPECT_EQ(PrintcoreResetTextAttributes(&h_), 0);
    const std::uint8_t reset[9] = {0, 1, 0, 0, 0, 0, 0, 9, 0};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(R().textAttributes[i], reset[i]) << i;
    EXPECT_EQ(R().faceIndex, 1);
}

TEST_F(FontStateTest, HeightsOfFontNamesNumbersAndMarkupTexts) {
    struct NameCase {
        const char* id;
        std::uint32_t um;
    };
    // The height is read from the name's last _V.._H.. group at 125 micrometres a dot: H24 gives
    // 24 * 125 = 3000 and H16 gives 2000. A name without a complete group gives 0, not an error.
    for (const NameCase& c : std::vector<NameCase>{{"F_V1_H24", 3000},
                                                   {"ArialUnicodeBM_V0_H16", 2000},
                                                   {"My_Font_V2_H8_V1_H24", 3000},  // the last group wins
                                                   {"F_V1_X24", 0},
                                                   {"F_V1_H", 0},
                                                   {"plain", 0}}) {
        EXPECT_EQ(GetFontHeightInUMByFontID(&h_, c.id, static_cast<std::uint32_t>(std::strlen(c.id)), text_), c.um)
            << c.id;
    }
    // Built-in numbers: entry n of the character-size table (font 1: 15 dots,
    // font 9: 23 dots, font 34: 23 dots); others only when installed.
    EXPECT_EQ(PrintcoreFontHeightInUM(8, 1), 1875u);
    EXPECT_EQ(PrintcoreFontHeightInUM(8, 9), 2875u);
    EXPECT_EQ(PrintcoreFontHeightInUM(8, 34), 2875u);
    EXPECT_EQ(PrintcoreFontHeightInUM(8, 0), 0u);
    EXPECT_EQ(PrintcoreFontHeightInUM(8, 57), 0u) << "a number that is no installed font has no height";
    // Starts at 1 so the check after the call can tell that a failed lookup sets the height to 0.
    std::uint32_t height = 1;
    EXPECT_EQ(GetFontHeightInUMByFontNumber(&h_, 57, height, text_), 109);
    EXPECT_EQ(height, 0u);
    EXPECT_EQ(GetFontHeightInUMByFontNumber(&h_, 9, height, text_), 0);
    EXPECT_EQ(height, 2875u);

    struct TextCase {
        std::string text;
        std::uint32_t um;
    };
    const std::string longName(300, 'n');
    // The smallest height of the fonts named in the text wins, even when no characters follow the
    // font: the first case takes 2000 over 3000. Default font 9 counts when no usable font is
    // named, as with a doubled caret, a missing semicolon or a name of over 300 characters. "^x;"
    // is read as font 0, whose height is 0.
    for (const TextCase& c : std::vector<TextCase>{{"^Fn=F_V1_H24;abc^Fn=G_V0_H16;", 2000},
                                                   {"^9;x^4;y", 1750},
                                                   {"plain text", 2875},        // the default font 9
                                                   {"^^4;literal", 2875},
                                                   {"^Fn=" + longName + "_V0_H8;x", 2875},
                                                   {"^x;only font 0", 0},
                                                   {"^12 no end", 2875}}) {
        EXPECT_EQ(PrintcoreGetMinFontHeightInText(&h_, c.text.data(), static_cast<std::uint32_t>(c.text.size()), 9),
                  c.um)
            << c.text;
    }
}

TEST_F(FontStateTest, GlyphQuestionsOfBuiltInFonts) {
    bool exists = false;
    // The answer comes twice: 110 goes with true, 109 with false. A caller that treats nonzero
    // results as failures would misread a character that is there.
    EXPECT_EQ(PrintcoreExistsInFont(&h_, CQnChar(std::uint32_t{'A'}), 1, exists, text_), 110);
    EXPECT_TRUE(exists);
    EXPECT_EQ(PrintcoreExistsInFont(&h_, CQnChar(std::uint32_t{0x4E2D}), 1, exists, text_), 109);
    EXPECT_FALSE(exists);
    EXPECT_STREQ(Text(text_), "Character does not exist in font");
    EXPECT_EQ(PrintcoreExistsInFont(&h_, CQnChar(std::uint32_t{'A'}), 40, exists, text_), 109)
        << "no TrueType family registered";
    CQnString list;
    PrintcoreListFontsWithChar(&h_, list, 'A');
    const std::string fonts = Text(list);
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // Face 35 must be absent because no TrueType family has been registered in this fixture.
    EXPECT_EQ(fonts.rfind("1,2,3,", 0), 0u) << fonts;
    EXPECT_EQ(fonts.find("35"), std::string::npos) << fonts;
}

TEST_F(FontStateTest, LineWidthClassesFillTheirFonts) {
    for (std::uint32_t c = 1; c <= 9; ++c) EXPECT_EQ(R().recLineCharsList[c - 1], kClasses576[c - 1]);
    // Class 4 has 44 characters, and setting it once has to reach its font in each of these
    // groups. The list is indexed from 0, so font 4 is entry 3.
    for (int font : {4, 18, 26, 36, 41, 49}) EXPECT_EQ(R().fontLineChars[font - 1].chars, 44) << font;
    EXPECT_EQ(R().fontLineChars[54].chars, 21) << "the 55th entry belongs to class 9";
    EXPECT_EQ(R().lineCharClasses[0].chars, 81);
    EXPECT_EQ(R().lineCharClasses[0].fontNumber, 29);
    // Classes run from 1 to 9. Numbers on either side must be ignored, because the class minus one
    // is used as an index.
    PrintcoreSetLineCharClass(10, 99, &h_);
    PrintcoreSetLineCharClass(0, 99, &h_);
    for (std::uint32_t c = 1; c <= 9; ++c) EXPECT_EQ(R().recLineCharsList[c - 1], kClasses576[c - 1]);
}

TEST_F(FontStateTest, InlineSequencesBecomeMarkup) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Bold is followed by the font number because a style change selects the font anew; underline
    // and reverse need no such step. Double sizes come after the number, as choosing a font would
    // undo them. Breaks such as the paper cut, and sequences that cannot be read, stay in the text
    // unchanged.
    const std::vector<Case> cases = {
        {"\x1b|bCTotal\x1b|!bC", "^b+^1;Total^b-^1;"},
        {"\x1b|2uCa\x1b|!uCb\x1b|uCc", "^u+a^u-b^u+c"},
        {"\x1b|iCx", "^b-^1;x"},  // built-in faces have no italic
        {"\x1b|N", "^b-^1;^i-^x-^u-^g-^b-"},
        {"\x1b|*9EKOVCPL;44x", "^b-^4;x"},
        {"\x1b|cAx\x1b|rAy\x1b|lAz", "^Ac;x^Ar;y^Al;z"},
        {"\x1b|sCa\x1b|0sCb\x1b|!sCc", "^g+a^g-b^g-c"},
        {"\x1b|stCa\x1b|!stCb\x1b|rvCc\x1b|!rvCd", "^x+a^x-b^i+c^i-d"},
        {"\x1b|2Cw\x1b|1Cn", "^b-^1;^W2;w^b-^1;n"},  // the size follows the font
        {"\x1b|4Cx", "^b-^1;^X2;x"},
        {"\x1b|3Cx", "^b-^1;^H2;x"},
        {"\x1b|5fTx", "^b-^5;x"},
        {"cut\x1b|100Pz", "cut\x1b|100Pz"},
        {"\x1b|Zq", "\x1b|Zq"},
    };
    for (const Case& c : cases) {
        Fresh();
        EXPECT_EQ(Markup(c.in), c.out) << c.in;
    }
    Fresh();
    // Two calls without Fresh between them: attributes set by one piece of text must still hold
    // for the next, until a normal sequence resets them.
    Markup("\x1b|bC\x1b|2C");
    EXPECT_EQ(R().styleFlags[PRINTCORE_STYLE_BOLD], 1);
    EXPECT_EQ(R().styleFlags[PRINTCORE_STYLE_DOUBLE_WIDTH], 1);
    Markup("\x1b|N");
    EXPECT_EQ(R().styleFlags[PRINTCORE_STYLE_BOLD], 0) << "normal resets the attributes";

    Fresh();
    EXPECT_EQ(Markup("a^Fn=Mine;b"), "a^Fn=Mine;b");
    EXPECT_STREQ(Text(R().fontName), "Mine");
    EXPECT_EQ(R().fontRecalc, 0);
    Fresh();
    Markup("a^^Fn=Mine;b");
    EXPECT_EQ(R().fontRecalc, 1) << "a literal caret opens no font name";
    // Font names between sequences, each met in its place.
    Fresh();
    // After "^Fn=One;" the number is no longer recalculated, so switching bold off writes "^b-"
    // without the "^1;" seen earlier. The name behind the doubled caret is passed over, and the
    // last real one, Two, stays in the state.
    EXPECT_EQ(Markup("\x1b|bCa^Fn=One;b\x1b|!bCc^^Fn=No;^Fn=Two;d\x1b|bC"),
              "^b+^1;a^Fn=One;b^b-c^^Fn=No;^Fn=Two;d^b+");
    EXPECT_STREQ(Text(R().fontName), "Two");
}

TEST_F(FontStateTest, PrefixRestoresFontAndAttributes) {
    Fresh();
    R().faceIndex = 9;
    R().recLineChars = 42;
    R().styleFlags[PRINTCORE_STYLE_BOLD] = 1;
    const std::string upos = PrintcoreAttributePrefixText(&h_, true);
    // The order matters when the prefix is read back: choosing a face clears the styles and, for a
    // built-in face, the line width. The face must therefore come first, then the width, then the
    // styles.
    EXPECT_EQ(upos, "\x1b|9fT\x1b|*9EKOVCPL;42\x1b|bC");
    EXPECT_NE(upos.find("\x1b|*9EKOVCPL;42"), std::string::npos);
    R().styleFlags[PRINTCORE_STYLE_DOUBLE_WIDTH] = 1;
    R().styleFlags[PRINTCORE_STYLE_DOUBLE_HEIGHT] = 1;
    const std::string wide = PrintcoreAttributePrefixText(&h_, true);
    EXPECT_EQ(wide.substr(wide.size() - 4), "\x1b|4C");

    // The UPOS form read back gives the same state.
    Fresh();
    // The round trip starts from defaults, so each value checked below can have come only from the
    // prefix. The single sequence "|4C" has to restore both double flags.
    Markup(wide);
    EXPECT_EQ(R().faceIndex, 9);
    EXPECT_EQ(R().recLineChars, 42);
    EXPECT_EQ(R().styleFlags[PRINTCORE_STYLE_BOLD], 1);
    EXPECT_EQ(R().styleFlags[PRINTCORE_STYLE_DOUBLE_WIDTH], 1);
    EXPECT_EQ(R().styleFlags[PRINTCORE_STYLE_DOUBLE_HEIGHT], 1);

    // The markup forms of TrueType faces.
    struct Case {
        std::int32_t number;
        const char* name;
        std::uint8_t recalc;
        const char* variant;
        std::int32_t aux;
        const char* markup;
    };
    // The cases show the order of preference: a font number first, then a font name, then family
    // and height, and last the face number itself. With the recalculation off the named font is
    // not repeated and just the bold state is written.
    for (const Case& c : std::vector<Case>{{57, "", 1, "", 0, "^57;"},
                                           {0, "ArialUnicodeBM_V0_H20", 1, "", 0, "^Fn=ArialUnicodeBM_V0_H20;"},
                                           {0, "ArialUnicodeBM_V0_H20", 0, "", 0, "^b-"},
                                           {0, "", 1, "Fam", 24, "^Ff=Fam;^Fh24;"},
                                           {0, "", 1, "", 0, "^40;"}}) {
        Fresh();
        R().faceIndex = 40;
        R().fontNumber = c.number;
        R().fontName = c.name;
        R().fontRecalc = c.recalc;
        R().fontVariant = c.variant;
        R().fontAux = c.aux;
        EXPECT_EQ(PrintcoreAttributePrefixText(&h_, false), c.markup) << c.markup;
    }
    Fresh();
    R().faceIndex = 40;
    R().styleFlags[PRINTCORE_STYLE_ITALIC] = 1;
    EXPECT_EQ(PrintcoreAttributePrefixText(&h_, true), "\x1b|40fT\x1b|iC");
}

// The three TrueType families on DejaVu stand-ins: registered at the
// claim's font set-up, chosen by typeface and line width, printable.
class TrueTypeFontTest : public ConvertTest {
protected:
    // The font tables live for the process; the next test starts without these families.
    void TearDown() override {
        // The base class shuts the engine down first; the font tables are emptied after that, when
        // the instance no longer works with them.
        ConvertTest::TearDown();
        FontTablesReset();
    }
};

TEST_F(TrueTypeFontTest, FontInitRegistersTheFamiliesAndFacesUseThem) {
    // Ready sets the font folder's path and creates the folder, so it has to run before the files
    // are placed. The font set-up comes last because it reads them.
    Ready(true);
    PlaceDejaVu();
    std::filesystem::remove(fonts_ / "simsunbm.ttf");  // a missing file is traced and skipped
    PrintcoreFontInit(&h_);
    // One leaving trace shows that the set-up ran to its end in spite of the missing file.
    EXPECT_EQ(CountTraces("Leaving.. PrintcoreFontInit"), 1);
    const std::uint32_t arial = PrintcoreFamilyIdOfFace(38);
    const std::uint32_t andale = PrintcoreFamilyIdOfFace(46);
    ASSERT_NE(arial, 0u);
    ASSERT_NE(andale, 0u);
    EXPECT_EQ(arial, FontManagerFamilyByName("ArialUnicodeBM", FONT_STYLE_REGULAR));

    // Face 46 with no line width: class 1 (81 characters); face 54: class 9.
    PrintcoreSetFaceIndex(&h_, 46, text_);
    EXPECT_NE(R().fontNumber, 0);
    EXPECT_EQ(R().fontNumber, FontManagerFontNrOf(andale, FONT_STYLE_REGULAR, 81, 576));
    PrintcoreSetFaceIndex(&h_, 54, text_);
    EXPECT_EQ(R().fontNumber, FontManagerFontNrOf(andale, FONT_STYLE_REGULAR, 21, 576));
    EXPECT_NE(std::string(Text(R().fontName)).find("_H"), std::string::npos) << Text(R().fontName);
    // Bold is a variant of its own.
    const std::int32_t regular = R().fontNumber;
    // Setting the style alone changes just the flag. The recalculation in the next statement turns
    // it into a new font number, here the bold variant with 21 characters on 576 dots.
    PrintcoreUpdateFontStyles(&h_, 4, text_);
    PrintcoreRecalculateFontNr(&h_, nullptr, nullptr, text_);
    EXPECT_NE(R().fontNumber, regular);
    EXPECT_EQ(R().fontNumber, FontManagerFontNrOf(andale, FONT_STYLE_BOLD, 21, 576));

    bool exists = false;
    EXPECT_EQ(PrintcoreExistsInFont(&h_, CQnChar(std::uint32_t{'A'}), 40, exists, text_), 110);
    EXPECT_EQ(PrintcoreExistsInFont(&h_, CQnChar(std::uint32_t{'A'}), 35, exists, text_), 109) << "no SimSunBM";
    // DirectIO 30 with a TrueType family name: data 1 when the character is
    // there, 2 when it is not, result 0 both times; the string is emptied.
    struct DirectCase {
        std::int32_t character;
        std::int32_t data;
    };
    for (const DirectCase& c : {DirectCase{'A', 1}, DirectCase{0x4E2D, 2}}) {
        std::int32_t command = 30;
        // The same variable carries the character in and the answer out, so it is set anew for
        // each case, as is the family name that the call empties.
        std::int32_t data = c.character;
        CQnString family("ArialUnicodeBM");
        CQnString error;
        EXPECT_EQ(PrintcoreDirectIO(&h_, &command, &data, family, error), 0) << c.character << " " << Text(error);
        EXPECT_EQ(data, c.data) << c.character;
        EXPECT_STREQ(Text(family), "") << c.character;
    }

    // A wide face prints bigger characters than a narrow one of the same family.
    PrintcoreUpdateFontStyles(&h_, 0, text_);
    ASSERT_EQ(Print("\x1b|54fTWide\n"), 0) << Text(text_);
    ASSERT_EQ(Print("\x1b|46fTWide\n"), 0) << Text(text_);
    // The names are sorted, and the test relies on that order being the order of printing: the
    // first is the wide line, the second the narrow one.
    const auto names = Bitmaps();
    ASSERT_EQ(names.size(), 2u);
    const Picture wide = ReadPicture(BitmapPath(names[0]));
    const Picture narrow = ReadPicture(BitmapPath(names[1]));
    EXPECT_GT(wide.ink, 0);
    EXPECT_GT(narrow.ink, 0);
    EXPECT_GT(wide.bottom - wide.top, narrow.bottom - narrow.top);
    // Face 54 fits 21 characters on the line and face 46 fits 81, a ratio of about 3.9. Asking for
    // more than twice the width leaves room for rounding and for the shapes of the letters.
    EXPECT_GT(wide.right - wide.left, 2 * (narrow.right - narrow.left));
}

}  // namespace font_markup_test
