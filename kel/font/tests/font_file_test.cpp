// Font files on the font path, name building, patterns and name matching.
#include <gtest/gtest.h>

#include <filesystem>

#include "kel/font/tests/font_test_util.h"

namespace {

// Gives each test a folder named after the test, so files written by one cannot satisfy a lookup
// in another. The fonts folder starts empty and extra/sub lies one level deeper, which is what the
// path search needs.
class FontFileTest : public fonttest::FontFixture {
protected:
    std::string dir;
    void SetUp() override {
        fonttest::FontFixture::SetUp();
        dir = fonttest::TempDir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(dir + "/fonts");
        std::filesystem::create_directories(dir + "/extra/sub");
    }
    void Write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
        FILE* f = std::fopen(path.c_str(), "wb");
        // A fatal assertion leaves only this helper. The calling test runs on, and its later
        // checks fail too.
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
};

TEST_F(FontFileTest, PathSearchAndUnsafeNames) {
    const auto font = fonttest::MakeFont({fonttest::Block('A', 3, 3, 4)});
    Write(dir + "/extra/a.bin", font);
    Write(dir + "/extra/sub/b.bin", font);
    // The double colon puts an empty element between the two folders. The files exist only under
    // extra, so the search has to get past both the empty fonts folder and that element.
    ASSERT_EQ(FontPathSet((dir + "/fonts::" + dir + "/extra").c_str()), 0);
    char buf[1024];
    const struct {
        const char* name;
        bool trusted;
        int want;
        std::string resolved;
    } cases[] = {
        {"a.bin", false, 1, dir + "/extra/a.bin"},       // second element
        {"sub/b.bin", false, 1, dir + "/extra/sub/b.bin"},  // folders below the path
        {"none.bin", false, 0, ""},                       // caller uses the name as given
        {"../extra/a.bin", false, -1, ""},                // climbing is refused
        {"/etc/passwd", false, -1, ""},                   // absolute is refused
        {"C:\\fonts\\a.bin", false, -1, ""},
        {"sub\\..\\..\\x.bin", false, -1, ""},
        {"/etc/passwd", true, 1, "/etc/passwd"},          // configuration may name any file
    };
    for (const auto& c : cases) {
        // The result is 1 for a resolved name, 0 for one not found and -1 for a refused one. The
        // buffer is compared only for 1.
        EXPECT_EQ(FontPathX(buf, sizeof(buf), c.name, c.trusted), c.want) << c.name;
        if (c.want == 1) { EXPECT_EQ(std::string(buf), c.resolved) << c.name; }
    }
    // A buffer too small for the result is refused instead of overrun.
    char tiny[8];
    EXPECT_EQ(FontPathX(tiny, sizeof(tiny), "a.bin"), -1);
    EXPECT_EQ(FontFileInstall(0, 0, "a.bin"), 0);
    // A name that climbs out of the path is a parameter error, while a permitted name without a
    // file is a file error.
    EXPECT_EQ(FontFileInstall(0x0777, 0, "../extra/a.bin"), FONT_ERR_PARAM);
    EXPECT_EQ(FontFileInstall(0x0778, 0, "missing.bin"), FONT_ERR_FILE);
    // A path longer than 512 characters leaves the path unchanged.
    EXPECT_EQ(FontPathSet(std::string(600, 'x').c_str()), FONT_ERR_PARAM);
    // The path reads back exactly as it was set, empty element included, although the call before
    // it failed.
    EXPECT_EQ(std::string(FontPathGet()), dir + "/fonts::" + dir + "/extra");
}

TEST_F(FontFileTest, FileKindsResourceHeaderAndByteLists) {
    const auto font = fonttest::MakeFont({fonttest::Block('A', 3, 3, 4)});
    Write(dir + "/A.BIN", font);
    Write(dir + "/a.Fnt", font);
    Write(dir + "/b", font);
    Write(dir + "/a.txt", font);
    // A resource file here is a 44-byte header that starts with 0xFC 0x4A, followed by the plain
    // font.
    std::vector<std::uint8_t> rsc(44, 0);
    rsc[0] = 0xFC, rsc[1] = 0x4A;
    rsc.insert(rsc.end(), font.begin(), font.end());
    Write(dir + "/r.rsc", rsc);
    // Carries the resource mark but ends after 5 bytes, inside the header, and must be refused.
    Write(dir + "/short.rsc", std::vector<std::uint8_t>{0xFC, 0x4A, 1, 2, 3});
    // Mixes spaces, a tab and a last value without a comma; only the three bytes 1, 2 and 10 may
    // come out.
    const std::string list = "static const unsigned char f[] = \n{\n  0x01, 0x02,\n\t0x0a\n}\n";
    Write(dir + "/l.c", std::vector<std::uint8_t>(list.begin(), list.end()));
    const struct {
        const char* name;
        KelErr want;
    } cases[] = {{"A.BIN", 0}, {"a.Fnt", 0}, {"b", 0}, {"a.txt", FONT_ERR_PARAM}, {"r.rsc", 0},
                 {"short.rsc", FONT_ERR_PARAM}, {"l.c", 0}, {"", FONT_ERR_PARAM}, {"gone.bin", FONT_ERR_NONE}};
    // The suffix counts whatever its case, and a name without one is accepted, but .txt is refused
    // even though its content is a good font. An absent file gives FONT_ERR_NONE here.
    for (const auto& c : cases) {
        TYfontBlk* h = nullptr;
        KelFontNew(&h);
        EXPECT_EQ(KelFontRead(h, (c.name[0] ? dir + "/" + c.name : std::string()).c_str(), true), c.want) << c.name;
        // The byte list is left out because its three bytes are read correctly but are no font.
        if (c.want == 0 && std::string(c.name) != "l.c") { EXPECT_EQ(KelFontOpen(h), 0) << c.name; }
        if (std::string(c.name) == "r.rsc") {
            EXPECT_TRUE(h->iflags & FONT_IFLAG_RSC);
            // The size covers the font alone, without the 44 header bytes.
            EXPECT_EQ(h->fontSize, font.size());
        }
        if (std::string(c.name) == "l.c") {
            ASSERT_EQ(h->fontSize, 3u);
            EXPECT_EQ(h->fontPtr[0], 1);
            EXPECT_EQ(h->fontPtr[1], 2);
            EXPECT_EQ(h->fontPtr[2], 10);
        }
        KelFontDispose(h);  // frees the whole block, resource header included
    }
}

TEST_F(FontFileTest, NamesPatternsAndMatching) {
    char name[64];
    KelFontNameBuildEx(name, sizeof(name), 0, "KEL", "Sans", 80, 0, 100, 12, 9, 203, 203, 0);
    EXPECT_STREQ(name, "KEL-Sans-80-0-100-12-9-203-203-0");
    // With the pattern switch on, the maker is cut at the semicolon, and weight 0 and slope -1
    // turn into stars that match anything.
    KelFontNameBuildEx(name, sizeof(name), 1, "KEL;x", "Sans", 0, -1, 100, 12, 9, 203, 203, 0);
    EXPECT_STREQ(name, "KEL-Sans-*-*-100-12-9-203-203-0");
    // Nine bytes hold the eight characters of "KEL-Sans" and the terminator, so the rest is cut
    // off.
    KelFontNameBuildEx(name, 9, 0, "KEL", "Sans", 80, 0, 100, 12, 9, 203, 203, 0);
    EXPECT_STREQ(name, "KEL-Sans");
    const struct {
        const char* pattern;
        const char* name;
        int want;
    } matches[] = {{"*-Sans-*", "KEL-Sans-80-0-100-12-9-203-203-0", 1},
                   {"*-sans-*", "KEL-Sans-80-0-100-12-9-203-203-0", 0},
                   {"KEL-*-80", "KEL-Sans-80-0", 1},
                   {"KEL-*-*-*-*", "KEL-Sans", 0},  // more fields than the name
                   {"KEL-Sans-81", "KEL-Sans-80", 0},
                   {"KE", "KEL-Sans", 0}};
    // Matching goes field by field between the dashes. A pattern may stop early, as "KEL-*-80"
    // does against four fields, but each field must fit as a whole, so "KE" does not match "KEL".
    for (const auto& m : matches) { EXPECT_EQ(KelFontNameMatch(m.pattern, m.name), m.want) << m.pattern << " " << m.name; }
    EXPECT_EQ(KelFontStrCaseCmp("abc", "ABC"), 0);
    EXPECT_EQ(KelFontStrCaseCmp("abd", "ABC"), 1);
    EXPECT_EQ(KelFontStrCaseCmp("abc", "ABD"), -1);
    // Null sorts before any text.
    EXPECT_EQ(KelFontStrCaseCmp(nullptr, "a"), -1);
    EXPECT_EQ(KelFontStrCaseCmp("a", nullptr), 1);
    // Installed fonts by name and by pattern.
    auto sans = fonttest::MakeFont({fonttest::Block('A', 3, 3, 4)}, 0x0201, "s", "Sans");
    ASSERT_EQ(FontInstall(0, 0, nullptr, sans.data(), static_cast<std::uint32_t>(sans.size())), 0);
    const std::uint8_t* found = nullptr;
    EXPECT_EQ(KelFontMatch("*-Sans-*", &found), 0);
    // The installed font is the caller's own buffer and not a copy, so sans has to stay alive and
    // unmoved while it is installed.
    EXPECT_EQ(found, sans.data());
    // Case counts once a star makes the text a pattern, unlike in the plain name below.
    EXPECT_EQ(KelFontMatch("*-sans-*", &found), FONT_ERR_NO_MATCH);
    EXPECT_EQ(KelFontMatch("kel-sans--0-100-3--203-203-0", &found), 0);  // plain names ignore case
    EXPECT_EQ(KelFontMatch(nullptr, &found), FONT_ERR_PARAM);
    TYfontInfo info;
    EXPECT_EQ(KelFontGetName(&info, "*-Sans-*"), 0);
    EXPECT_EQ(info.fontNo, 0x0201);
    // Attributes.
    TYfontBlk* h = nullptr;
    KelFontNew(&h);
    KelFontPtrSet(h, sans.data(), static_cast<std::uint32_t>(sans.size()));
    ASSERT_EQ(KelFontOpen(h), 0);
    // Starts at a value the call should not give, so a call that wrote nothing would be noticed.
    std::int32_t style = -1;
    KelFontStyleGet(h, &style);
    EXPECT_EQ(style, 0);
    std::uint32_t nr = 0;
    KelFontNrGet(h, &nr);
    EXPECT_EQ(nr, 0x0201u);
    const char* weight = nullptr;
    EXPECT_EQ(KelFontWeightNameGet(200, &weight), 0);
    EXPECT_STREQ(weight, "bold");
    // Only known weights have a name; 81 is not rounded to a neighbour.
    EXPECT_EQ(KelFontWeightNameGet(81, &weight), FONT_ERR_NONE);
    EXPECT_EQ(KelFontMiscU32Get(h, 2000, &nr), FONT_ERR_PARAM);
    KelFontDispose(h);
}

}  // namespace
