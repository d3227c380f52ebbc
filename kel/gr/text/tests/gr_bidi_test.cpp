// Bidirectional reordering and Arabic joining forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel/gr/gr.h"
#include "kel/gr/text/gr_text.h"
#include "kel/gr/text/tests/gr_text_test_util.h"
#include "kel/init/kel_init.h"
#include "kel/trace/trace.h"

namespace {

// Checks bidirectional reordering, bidi character classes, Arabic joining forms and the bidi trace
// on short lines held in tables. Cps turns each literal into the code point array that the text
// calls read and change in place, so a test compares that same array, turned back into a string,
// after the call. Shaping works on text already in visual order, so its cases are reversed before
// the call instead of going through GrBidiReorder. No fonts or canvas are needed.
std::vector<std::uint32_t> Cps(const std::u32string& s) { return {s.begin(), s.end()}; }

TEST(GrBidiTest, MixedLinesReachTheirVisualOrder) {
    struct Case {
        const char* what;
        // 0 lets the first strong letter set the base level; GR_TXF_RTL_BASE forces a
        // right-to-left base even where the line holds Latin letters alone.
        std::uint16_t flags;
        // Both strings have the same length, because embedding marks are moved and not removed. In
        // "digits after an embedding" the base level is 1, abc inside the embedding rises to 4,
        // and the space and digits after it return to 1 and 2, so the digits land at the left end.
        std::u32string logical, visual;
    } cases[] = {
        {"latin stays", 0, U"abc 12", U"abc 12"},
        {"hebrew run reversed", 0, U"אבג", U"גבא"},
        {"hebrew inside latin", 0, U"abc אבג def", U"abc גבא def"},
        {"numbers, percent and shekel inside hebrew", 0, U"מחיר 50% ₪12.50", U"₪12.50 50% ריחמ"},
        {"hebrew points stay with their letter", 0, U"ש\u05B8\u05C1לו\u05B9ם", U"ם\u05B9ול\u05C1\u05B8ש"},
        {"right-to-left mark is strong", 0, U"\u200F12 ab", U"ab 12\u200F"},
        {"european digits inside hebrew keep their order", 0, U"א 123 ב", U"ב 123 א"},
        {"arabic-indic digits", 0, U"ب ١٢٣", U"١٢٣ ب"},
        {"european digits after arabic", 0, U"ب 123", U"123 ب"},
        {"brackets mirrored at odd levels", GR_TXF_RTL_BASE, U"א(ב)", U"(ב)א"},
        {"forced base level reverses neutral ends", GR_TXF_RTL_BASE, U"ab!", U"!ab"},
        {"override", 0, U"a\u202Ebc\u202Cd", U"a\u202E\u202Ccbd"},
        {"text after a paragraph separator keeps its order", 0, U"אב\u0085גד", U"\u0085באגד"},
        // The run after an embedding starts from the level outside it, not
        // from the levels the embedding's letters were raised to.
        {"digits after an embedding", GR_TXF_RTL_BASE, U"\u202Babc\u202C 123", U"123 abc\u202C\u202B"},
        {"mark after an embedding", 0, U"\u202Ba\u202C\u064B", U"\u202B\u064Ba\u202C"},
    };
    for (const Case& c : cases) {
        // The reorder call overwrites its input, so each case works on its own copy and the table
        // stays as written.
        auto text = Cps(c.logical);
        std::vector<int> pos(text.size());
        ASSERT_EQ(GrBidiReorder(c.flags, text.data(), static_cast<int>(text.size()), pos.data(), nullptr, nullptr), 0);
        EXPECT_EQ(std::u32string(text.begin(), text.end()), c.visual) << c.what;
    }
}

// Covers the base level without and with the flag, then the ceiling on nested embeddings.
TEST(GrBidiTest, LevelsBaseLevelAndEmbeddingLimit) {
    auto text = Cps(U"ab");
    std::vector<std::uint8_t> levels(2);
    GrBidiReorder(0, text.data(), 2, nullptr, levels.data(), nullptr);
    EXPECT_EQ(levels[0], 0);
    GrBidiReorder(GR_TXF_RTL_BASE, text.data(), 2, nullptr, levels.data(), nullptr);
    // The forced base is level 1, and a left-to-right letter at an odd level goes up by one, to 2.
    // An even level reads left to right, so the text is still "ab" below.
    EXPECT_EQ(levels[0], 2);
    EXPECT_EQ(std::u32string(text.begin(), text.end()), U"ab");
    // Seventy embeddings: levels stop at 61.
    std::u32string deep(70, U'\u202B');
    // The Hebrew letter makes the base level 1, so each right-to-left embedding moves to the next
    // odd level: 3, 5, up to 61 after thirty of them. The remaining forty must leave the level
    // there.
    deep += U"א";
    auto d = Cps(deep);
    std::vector<std::uint8_t> lv(d.size());
    std::vector<int> pos(d.size());
    ASSERT_EQ(GrBidiReorder(0, d.data(), static_cast<int>(d.size()), pos.data(), lv.data(), nullptr), 0);
    // The letter is searched for in the array as the call left it, since reordering may have moved
    // it from the end.
    for (std::size_t i = 0; i < d.size(); ++i)
        if (d[i] == U'א') { EXPECT_EQ(lv[i], GR_BIDI_MAX_LEVEL); }
}

TEST(GrBidiTest, ClassesFollowTheUnicodeTable) {
    const struct {
        std::uint32_t c;
        std::uint8_t cls;
    } cases[] = {{'A', GR_BIDI_L},      {'5', GR_BIDI_EN},     {'%', GR_BIDI_ET},     {',', GR_BIDI_CS},
                 {'/', GR_BIDI_ES},     {' ', GR_BIDI_WS},     {'!', GR_BIDI_ON},     {0x05D0, GR_BIDI_R},
                 {0x05B8, GR_BIDI_NSM}, {0x200F, GR_BIDI_R},   {0x20AA, GR_BIDI_ET},  {0x20AC, GR_BIDI_ET},
                 {0x0627, GR_BIDI_AL},  {0x0661, GR_BIDI_AN},  {0x064B, GR_BIDI_NSM}, {0x202E, GR_BIDI_RLO},
                 {0x0085, GR_BIDI_B},   {0x0416, GR_BIDI_L},   {0xFEFB, GR_BIDI_AL}};
    for (const auto& c : cases) { EXPECT_EQ(GrBidiClass(c.c), c.cls) << std::hex << c.c; }
}

// Each form depends on both neighbours: the right one is the letter read before, the left one the
// letter read after.
TEST(GrBidiTest, ArabicJoiningForms) {
    // Visual order: left neighbour, letter, right neighbour.
    const struct {
        // A neighbour of 0 means the line ends there; want equals g where no joined form applies.
        std::uint32_t g, left, right, want;
    } cases[] = {
        {0x0628, 0x0628, 0, 0xFE91},       // initial: joins the letter on its left
        {0x0628, 0x0628, 0x0628, 0xFE92},  // medial
        {0x0628, 0, 0x0628, 0xFE90},       // final
        {0x0628, 0, 0, 0x0628},            // isolated
        {0x0627, 0x0628, 0x0628, 0xFE8E},  // alef has no initial form: final only
        {0x0627, 0x0628, 0, 0x0627},
        {0x0628, 0x0627, 0, 0xFE91},       // alef to the left has a final form
        {0x0628, 'a', 'b', 0x0628},        // non-Arabic neighbours
        {'a', 0x0628, 0x0628, 'a'},
    };
    for (const auto& c : cases) { EXPECT_EQ(GrArabicShape(c.g, c.left, c.right), c.want) << std::hex << c.g; }
    // The class tells which form a code point is: 1 isolated, 2 initial, 3 medial, 4 final, 0 for
    // a character that does not join.
    EXPECT_EQ(GrArabicJoinClass(0x0628), 1);
    EXPECT_EQ(GrArabicJoinClass(0xFE91), 2);
    EXPECT_EQ(GrArabicJoinClass(0xFE92), 3);
    EXPECT_EQ(GrArabicJoinClass(0xFE90), 4);
    EXPECT_EQ(GrArabicJoinClass('a'), 0);
}

// Lines in visual order as text output shapes them: the forms of the
// joining types, the LAM-ALEF ligature by whether the letter before the LAM
// joins it, and the letters themselves where the font lacks a form.
TEST(GrBidiTest, ShapedLinesKeepToTheFormsTheFontHas) {
    struct Case {
        const char* what;
        std::u32string logical;
        std::u32string lacking;  // forms the font has no glyph for
        std::u32string visual;
    };
    using namespace std::string_literals;  // the alef's place of a ligature holds U+0000
    // A ligature goes in the LAM's place and U+0000 in the ALEF's, so the line keeps its length.
    // The s suffix is needed there: a plain literal would end at that leading zero and give an
    // empty string.
    const Case cases[] = {
        {"yeh with hamza joins", U"\u0628\u0626", U"", U"\uFE8A\uFE91"},
        {"waw with hamza takes its final form", U"\u0628\u0624", U"", U"\uFE86\uFE91"},
        {"lam-alef with madda", U"\u0644\u0622", U"", U"\u0000\uFEF5"s},
        {"lam-alef after alef maksura, which joins it", U"\u0649\u0644\u0627", U"", U"\u0000\uFEFC\uFBE8"s},
        {"lam-alef after tatweel", U"\u0640\u0644\u0627", U"", U"\u0000\uFEFC\u0640"s},
        {"lam-alef after alef, which does not join it", U"\u0627\u0644\u0627", U"", U"\u0000\uFEFB\u0627"s},
        {"a form the font lacks stays the letter", U"\u0628\u0626", U"\uFE8A", U"\u0626\uFE91"},
        {"a ligature the font lacks is two letters", U"\u0628\u0644\u0622", U"\uFEF6",
         U"\uFE82\uFEE0\uFE91"},
        {"fathatan between two letters keeps them joined", U"\u0628\u064B\u0628", U"", U"\uFE90\u064B\uFE91"},
        {"fathatan on a medial letter", U"\u0628\u0628\u064B\u0628", U"", U"\uFE90\u064B\uFE92\uFE91"},
        {"zero width joiner joins lam and alef without their ligature", U"\u0644\u200D\u0627", U"",
         U"\uFE8E\u200D\uFEDF"},
        {"zero width joiner joins a letter to nothing", U"\u0628\u200D", U"", U"\u200D\uFE91"},
        {"zero width non-joiner parts lam and alef", U"\u0644\u200C\u0627", U"", U"\u0627\u200C\u0644"},
        {"zero width non-joiner inside a Persian word", U"\u0645\u06CC\u200C\u0634\u0648\u062F", U"",
         U"\u062F\uFEEE\uFEB7\u200C\uFBFD\uFEE3"},
    };
    for (const Case& c : cases) {
        // These lines are wholly right-to-left, so plain reversal gives their visual order.
        std::vector<std::uint32_t> line(c.logical.rbegin(), c.logical.rend());
        // The lambda captures nothing, so it can serve as a plain callback; the case's list of
        // lacking forms reaches it through the untyped pointer.
        auto has = [](std::uint32_t form, const void* lacking) {
            return static_cast<const std::u32string*>(lacking)->find(static_cast<char32_t>(form)) == std::u32string::npos;
        };
        GrArabicShapeLine(line.data(), static_cast<int>(line.size()), has, &c.lacking);
        EXPECT_EQ(std::u32string(line.begin(), line.end()), c.visual) << c.what;
    }
}

// Runs the same line with the switch on and then off, and looks for one line per step of the
// algorithm.
TEST(GrBidiTest, TraceShowsEveryStep) {
    grtexttest::TraceText trace(5);
    // A reference, not a copy, so that it shows the text captured by later calls.
    const std::string& out = trace.text;
    auto text = Cps(U"\u05D0\u05D1 12");
    g_GrTraceBidi = 1;
    ASSERT_EQ(GrBidiReorder(0, text.data(), static_cast<int>(text.size()), nullptr, nullptr, nullptr), 0);
    g_GrTraceBidi = 0;
    auto text2 = Cps(U"\u05D0\u05D1 12");
    // The captured text must not grow during the second call, so its length is taken on both sides
    // of it.
    const std::size_t before = out.size();
    ASSERT_EQ(GrBidiReorder(0, text2.data(), static_cast<int>(text2.size()), nullptr, nullptr, nullptr), 0);
    const std::size_t after = out.size();
    trace.Stop();
    EXPECT_EQ(before, after) << "no lines without the switch";
    // The space lies between Hebrew and digits, which count as right-to-left here, so it turns
    // from ON to R. The digits rise from level 1 to 2. Reversing level 2 and then the whole line
    // gives the logical order 3 4 2 1 0, hence 0 <- 3 and 4 <- 0.
    for (const char* line : {
             "GrBidiReorder P      types: R R WS EN EN\n",
             "GrBidiReorder base level=1 end=5\n",
             "GrBidiReorder X1-X10 types: R R ON EN EN\n",
             "GrBidiReorder X1-X10 levels: 1 1 1 1 1\n",
             "GrBidiReorder run 0..4 level=1 sor=R eor=R\n",
             "GrBidiReorder W1     types: R R ON EN EN\n",
             "GrBidiReorder W7     types: R R ON EN EN\n",
             "GrBidiReorder N1-N2  types: R R R EN EN\n",
             "GrBidiReorder I1-I2  levels: 1 1 1 2 2\n",
             "GrBidiReorder L1     levels: 1 1 1 2 2\n",
             "GrBidiReorder L2-L4   0 <-  3 U+0031 level=2 type=EN\n",
             "GrBidiReorder L2-L4   4 <-  0 U+05D0 level=1 type=R\n",
         })
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

}  // namespace
