// Diagnostic output of the font module: handle dumps with MISC attributes,
// glyph records with their bitmaps, index lookups and rectangle pictures,
// read back through the trace capture sink.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kel/font/tests/font_test_util.h"
#include "kel/init/kel_init.h"
#include "kel/trace/trace.h"

namespace {

// Collects trace messages in memory and checks which text a given set of command-line switches
// lets through. FontTraceLines is the sink, and the fixture's Switch parses new arguments, sets
// trace and font switches up again and points the sink at the fixture's own lines. Each test
// switches first, then makes font calls, then searches the joined text. Lines pile up until a test
// clears them, so a test that runs several cases clears them after each switch.
struct FontTraceLines {
    std::vector<std::string> lines;
    static void Capture(std::uint16_t, std::int16_t, const char* message, void* context) {
        static_cast<FontTraceLines*>(context)->lines.emplace_back(message);
    }
    // Joins the messages without a separator, so a searched part may run across two messages. A
    // "\n" in a searched part has to come from the messages themselves.
    std::string All() const {
        std::string s;
        for (const auto& l : lines) s += l;
        return s;
    }
    bool Has(const std::string& part) const { return All().find(part) != std::string::npos; }
};

class FontTraceTest : public fonttest::FontFixture {
protected:
    // The old arguments are cleared first so that switches from an earlier call do not add up.
    // Parsing comes before TraceInit and FontArgInit, which put the new arguments into effect, and
    // the sink is registered last.
    void Switch(const char* args) {
        KelInitArgClear();
        KelInitArgParse(args);
        TraceInit();
        FontArgInit();
        TraceCaptureSet(&FontTraceLines::Capture, &lines);
    }
    // The sink holds a pointer to this fixture's lines, so it is removed before the object goes
    // away. Setting up again without arguments keeps a test's switches from leaking into the next
    // one.
    void TearDown() override {
        TraceCaptureSet(nullptr, nullptr);
        KelInitArgClear();
        TraceInit();
        FontArgInit();
        fonttest::FontFixture::TearDown();
    }
    FontTraceLines lines;
};

// Each call writes the same path and truncates what was there, so the tests can share the name.
// Building the font also emits the builder's trace, which is all that BuilderTraceLevels wants
// from it.
std::string WriteSmallFont() {
    const std::vector<fonttest::Glyph> glyphs = {
        {'A', 3, 3, 0, 3, 4, {"###", ".#.", ".#."}},
        {'B', 2, 2, 0, 2, 3, {"##", "#."}},
    };
    const auto font = fonttest::MakeFont(glyphs, 0x0207, "small", "Small");
    const std::string path = fonttest::TempDir() + "/trace_small.bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(font.data(), 1, font.size(), f);
    std::fclose(f);
    return path;
}

TEST_F(FontTraceTest, InfoLevelTwoDumpsHandleFieldsMiscAndGlyphs) {
    const std::string path = WriteSmallFont();
    Switch("--kel-trace-level 5 --kel-font-trace-info 2");
    TYfontBlk* h = nullptr;
    ASSERT_EQ(KelFontNew(&h), 0);
    ASSERT_EQ(KelFontRead(h, path.c_str(), true), 0);
    EXPECT_TRUE(lines.Has("KelFontRead("));
    ASSERT_EQ(KelFontOpen(h), 0);
    ASSERT_EQ(KelFontGlyph(h, 'A'), 0);
    // Reading the file again frees the data the glyph record points into;
    // the dump of the next open must not show (read) that glyph.
    ASSERT_EQ(KelFontRead(h, path.c_str(), true), 0);
    ASSERT_EQ(KelFontOpen(h), 0);
    KelFontDispose(h);
    for (const char* field :
         {"fontBlk->mark", "fontBlk->fmt", "fontBlk->iflags", "fontBlk->filePath", "fontBlk->fileSize",
          "fontBlk->fontPtr", "fontBlk->fontSize", "fontBlk->fontId", "fontBlk->lowCode", "fontBlk->highCode",
          "fontBlk->ascent", "fontBlk->descent", "fontBlk->height", "fontBlk->width", "fontBlk->ascentLine",
          "fontBlk->bold", "fontBlk->p0", "fontBlk->pd", "fontBlk->p1", "fontBlk->p2", "fontBlk->p3", "fontBlk->fc",
          "buildname:  \"", "family:     \"Small\"", "slant:      normal", "fc->chrW", "fc->horiAdvance"})
        EXPECT_TRUE(lines.Has(field)) << field;
    EXPECT_TRUE(lines.Has("KelFontOpen(")) << lines.All();
    EXPECT_TRUE(lines.Has("KelFontClose("));
    EXPECT_TRUE(lines.Has(" FMT1")) << "flag names follow the flags";
    EXPECT_TRUE(lines.Has(" MISC"));
    EXPECT_TRUE(lines.Has("0x0041 'A'"));
    // The bitmap of 'A' under its column digits.
    EXPECT_TRUE(lines.Has("    012\n"));
    // Each picture row is its row number, a blank and one character per pixel, here '*' for set
    // and '.' for clear. Row 0 of 'A' is "###" and becomes "  0 ***".
    EXPECT_TRUE(lines.Has("  0 ***\n"));
    EXPECT_TRUE(lines.Has("  1 .*.\n"));
    EXPECT_TRUE(lines.Has("  2 .*.\n"));
}

TEST_F(FontTraceTest, SwitchesSelectTheirLinesOnly) {
    const std::string path = WriteSmallFont();
    std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    ASSERT_EQ(FontFileRead(path.c_str(), &data, &size, true), 0);
    // The buffer is installed as owned, so the test does not free it. This font serves the
    // FontInfoGet and FontChrGet calls below, while the handle reads the file itself.
    ASSERT_EQ(FontInstall(0x0207, FONT_FLAG_OWNED, "small", data, size), 0);
    struct Case {
        const char* args;
        // May be null for a case that expects silence. The absent text has to be set in each case,
        // because it is turned into a std::string without a check.
        const char* present;
        const char* absent;
    } cases[] = {
        {"--kel-trace-level 5 --kel-font-trace-info 1", "fc->chrW", "fontBlk->mark"},
        {"--kel-trace-level 5 --kel-font-trace-chr 1", "fc->width", "fontBlk->mark"},
        {"--kel-trace-level 5 --kel-font-trace-cluster 1", "binaer", "fc->width"},
        {"--kel-trace-level 5 --kel-font-trace-chr 1", "fontChrBlk1", "fontBlk->mark"},
        {"--kel-trace-level 0 --kel-font-trace-info 2", nullptr, "fontBlk->mark"},
        {"", nullptr, "fc->"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Switch(c.args);
        lines.lines.clear();
        TYfontBlk* h = nullptr;
        ASSERT_EQ(KelFontNew(&h), 0);
        ASSERT_EQ(KelFontRead(h, path.c_str(), true), 0);
        ASSERT_EQ(KelFontOpen(h), 0);
        // Each case walks both ways to a glyph, through a handle and through the installed table,
        // so the absent text is checked against the output of both.
        ASSERT_EQ(KelFontGlyph(h, 'B'), 0);
        KelFontDispose(h);
        TYfontInfo info;
        TYfontChrBlk1 chr{};
        ASSERT_EQ(FontInfoGet(&info, 0x0207), 0);
        ASSERT_EQ(FontChrGet(&info, 'A', &chr), 0);
        if (c.present) { EXPECT_TRUE(lines.Has(c.present)) << lines.All(); }
        EXPECT_FALSE(lines.Has(c.absent)) << lines.All();
    }
}

TEST_F(FontTraceTest, VectorTraceShowsRunsMergesAndNumberedPicture) {
    Switch("--kel-trace-level 5 --kel-font-trace-vector 1");
    fonttest::Glyph g{'T', 3, 3, 0, 3, 4, {"###", ".#.", ".#."}};
    const auto bits = fonttest::Bits(g, 1);
    TYfontChrBlk1 chr{};
    chr.code = 'T';
    chr.width = 3;
    chr.rows = 3;
    chr.pitch = 1;
    chr.srcPtr = bits.data();
    ASSERT_EQ(Font1ChrVectorCreate(&chr), 0);
    // Row 0 is one run and becomes rectangle 0. Row 1 has a narrower run, which starts rectangle
    // 1, and the equal run in row 2 extends it, so three runs end as two rectangles.
    ASSERT_EQ(chr.vecUsed, 2);
    EXPECT_TRUE(lines.Has("NEW used= 1"));
    EXPECT_TRUE(lines.Has("OLD    i= 1"));  // the stem's second row joins rectangle 1
    EXPECT_TRUE(lines.Has("horizontal"));
    EXPECT_TRUE(lines.Has("  0 000\n")) << lines.All();
    EXPECT_TRUE(lines.Has("  1 .1.\n"));
    EXPECT_TRUE(lines.Has("  2 .1.\n"));
    // Glyphs of 30 pixels or more get no picture.
    lines.lines.clear();
    // Thirty pixels need 30 bits, hence a pitch of 4 bytes. The single full row still gives one
    // rectangle, so the count is traced although the picture is left out.
    fonttest::Glyph wide{'W', 30, 1, 0, 1, 30, {std::string(30, '#')}};
    const auto wideBits = fonttest::Bits(wide, 4);
    TYfontChrBlk1 w{};
    w.width = 30;
    w.rows = 1;
    w.pitch = 4;
    w.srcPtr = wideBits.data();
    ASSERT_EQ(Font1ChrVectorCreate(&w), 0);
    EXPECT_TRUE(lines.Has("rectangles used= 1"));
    EXPECT_FALSE(lines.Has("  0 0000"));
}

TEST_F(FontTraceTest, BuilderTraceLevels) {
    struct Case {
        const char* args;
        std::vector<const char*> present, absent;
    } cases[] = {
        {"--kel-trace-level 5 --kel-font-bm-trace 5",
         {"INFO: section 1 at 52, ", "INFO: section 3 at ", "INFO: height = 3\n", "INFO: glyphCount = 2\n",
          "INFO: binSize = ", "INFO: glyph 0x0041 ofs=0 width=3 rows=3", "  0 ***\n"},
         {}},
        {"--kel-trace-level 5 --kel-font-bm-trace 4", {"INFO: glyph 0x0042 ofs="}, {"  0 ***\n"}},
        {"--kel-trace-level 5 --kel-font-bm-trace 3", {"INFO: binSize = "}, {"INFO: glyph 0x"}},
        {"--kel-trace-level 5 --kel-font-bm-trace 2", {}, {"INFO:"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Switch(c.args);
        lines.lines.clear();
        // The font has to be built after the switch and the clearing, since the lines under test
        // come from the build and not from reading the file.
        WriteSmallFont();
        for (const char* p : c.present) { EXPECT_TRUE(lines.Has(p)) << p << lines.All(); }
        for (const char* p : c.absent) { EXPECT_FALSE(lines.Has(p)) << p; }
    }
}

}  // namespace
