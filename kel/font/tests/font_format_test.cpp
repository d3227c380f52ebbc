// The Kel font format: builder output, checks, checksum and refusal of
// damaged data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "kel/font/tests/font_test_util.h"

using fonttest::Glyph;
using fonttest::MakeFont;
using fonttest::OpenResult;
using fonttest::Rd16;
using fonttest::Rd32;
using fonttest::Wr16;
using fonttest::Wr32;

namespace {

// Each row gives code, width, rows, left bearing, top bearing and advance, then the picture with
// '#' for a set pixel. The codes are out of order on purpose or not, but the tests rely on the
// builder sorting them. The 'g' has 6 rows and top bearing 4, so it reaches 2 rows below the
// baseline.
std::vector<Glyph> SmallGlyphs() {
    return {
        {'A', 5, 7, 0, 7, 6, {"..#..", ".#.#.", "#...#", "#####", "#...#", "#...#", "#...#"}},
        {'M', 5, 7, 0, 7, 6, {"#...#", "##.##", "#.#.#", "#...#", "#...#", "#...#", "#...#"}},
        {'g', 4, 6, 0, 4, 5, {".###", "#..#", "#..#", ".###", "...#", "###."}},
        {'0', 4, 7, 0, 7, 5, {".##.", "#..#", "#..#", "#..#", "#..#", "#..#", ".##."}},
    };
}

class FontFormatTest : public fonttest::FontFixture {};

TEST_F(FontFormatTest, BuiltFontOpensChecksAndReadsBack) {
    const auto font = MakeFont(SmallGlyphs(), 0x0101, "small", "Small");
    TYfontBlk* h = nullptr;
    ASSERT_EQ(KelFontNew(&h), 0);
    ASSERT_EQ(KelFontPtrSet(h, font.data(), static_cast<std::uint32_t>(font.size())), 0);
    ASSERT_EQ(KelFontOpen(h), 0);
    EXPECT_EQ(KelFontCheck(h), 0);
    EXPECT_EQ(h->fontChk, FONT_CHECKSUM_TARGET);
    EXPECT_EQ(h->flags, FONT_FLAG_FMT1 | FONT_FLAG_MISC | FONT_FLAG_CHECKSUM);
    // The range comes from the smallest and largest code, not from the order in which the glyphs
    // were given.
    EXPECT_EQ(h->lowCode, '0');
    EXPECT_EQ(h->highCode, 'g');
    // The tallest top bearing is 7 and 'g' hangs 6 - 4 = 2 rows below the baseline, which makes a
    // height of 9.
    EXPECT_EQ(h->ascent, 7);
    EXPECT_EQ(h->descent, 2);
    EXPECT_EQ(h->height, 9);
    EXPECT_EQ(h->ascentLine, 7);  // the rows of '0'
    EXPECT_EQ(KelFontHdrChkSizeGet(font.data()), font.size());
    // The directory: index right behind three entries (52), GLYPHS right behind it.
    EXPECT_EQ(Rd32(font, 48), 3u);
    EXPECT_EQ(Rd32(font, 56), 52u);
    // Offsets count from byte 48, where the directory starts. Its count and three 16-byte entries
    // take 4 + 48 = 52 bytes; the index adds a 16-byte head and 6 bytes for each of the 4 glyphs,
    // so GLYPHS starts at 92.
    EXPECT_EQ(Rd32(font, 72), 52u + 16 + 6 * 4);
    ASSERT_EQ(KelFontGlyph(h, 'g'), 0);
    EXPECT_EQ(h->fc->width, 4);
    EXPECT_EQ(h->fc->rows, 6);
    EXPECT_EQ(h->fc->horiBearingY, 4);
    // Four pixels fit in one byte per row, so byte 5 is the last row.
    EXPECT_EQ(h->fc->srcPtr[5], 0xE0);  // "###." in the top bits
    // 'B' lies inside the code range and 'z' above it; both must be reported as missing and not
    // replaced by a neighbour.
    EXPECT_EQ(KelFontGlyph(h, 'B'), FONT_ERR_GLYPH_MISSING);
    EXPECT_EQ(KelFontGlyph(h, 'z'), FONT_ERR_GLYPH_MISSING);
    const char* text = nullptr;
    EXPECT_EQ(KelFontFamilyNameGet(h, &text), 0);
    EXPECT_STREQ(text, "Small");
    EXPECT_EQ(KelFontFullNameGet(h, &text), 0);
    EXPECT_STREQ(text, "KEL-Small--0-100-7--203-203-0");
    KelFontDispose(h);
}

// The builder's binary is written byte for byte to a new file renamed over
// the name: a symbolic link or a hard link planted there is replaced and its
// file keeps its bytes; the file opens as a font. No path writes nothing; a
// missing folder, a folder under the name or an unbuilt font fail with 6361.
TEST_F(FontFormatTest, TheWrittenBinaryIsTheBuiltFontOverWhateverItsNameHeld) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(fonttest::TempDir()) / "written";
    fs::create_directories(dir);
    TYfontBm* b = nullptr;
    ASSERT_EQ(KelFontBmCreate(&b), 0);
    // Nothing has been built yet, so there is no binary to write.
    EXPECT_EQ(KelFontBmWriteBinary(b, (dir / "unbuilt.bin").c_str()), FONT_ERR_WRITE);
    KelFontBmFontNrSet(b, 0x0101);
    for (const Glyph& g : SmallGlyphs()) {
        // Rounds up to whole bytes per row: width 5 gives 12 / 8 = 1, width 9 would give 2.
        const auto pitch = static_cast<std::uint16_t>((g.width + 7) / 8);
        ASSERT_EQ(KelFontBmGlyphAdd(b, g.code, g.width, g.rows, g.bx, g.by, g.adv, pitch,
                                    fonttest::Bits(g, pitch).data()),
                  0);
    }
    ASSERT_EQ(KelFontBmBuild(b), 0);
    std::uint32_t size = 0;
    const std::uint8_t* data = KelFontBmBinaryGet(b, &size);
    // Keeps a separate copy to compare each written file with.
    const std::string built(reinterpret_cast<const char*>(data), size);
    auto slurp = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The file the planted links lead to. Writing through a link instead of replacing it would
    // change its "keep".
    const fs::path victim = dir / "victim.bin";
    struct Plant {
        const char* name;
        void (*make)(const fs::path& victim, const fs::path& name);
    } plants[] = {
        {"new.bin", [](const fs::path&, const fs::path&) {}},
        {"old.bin", [](const fs::path&, const fs::path& name) { std::ofstream(name) << std::string(9000, 'x'); }},
        {"link.bin", [](const fs::path& v, const fs::path& name) { fs::create_symlink(v, name); }},
        {"hard.bin", [](const fs::path& v, const fs::path& name) { fs::create_hard_link(v, name); }},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.name);
        // Written afresh for each plant, so every round starts from the same content.
        std::ofstream(victim) << "keep";
        plant.make(victim, dir / plant.name);
        ASSERT_EQ(KelFontBmWriteBinary(b, (dir / plant.name).c_str()), 0);
        EXPECT_FALSE(fs::is_symlink(dir / plant.name));
        // An exact comparison also shows any tail left over from the 9000 old bytes.
        EXPECT_EQ(slurp(dir / plant.name), built);
        EXPECT_EQ(slurp(victim), "keep");
        const std::string written = slurp(dir / plant.name);
        EXPECT_EQ(OpenResult(reinterpret_cast<const std::uint8_t*>(written.data()), written.size()), 0);
    }
    // A file cannot be renamed over a folder, so this write has to fail at its last step, when a
    // temporary file may already exist.
    fs::create_directories(dir / "folder.bin" / "inner");
    EXPECT_EQ(KelFontBmWriteBinary(b, (dir / "folder.bin").c_str()), FONT_ERR_WRITE);
    EXPECT_EQ(KelFontBmWriteBinary(b, (dir / "missing" / "x.bin").c_str()), FONT_ERR_WRITE);
    // The failed write must not create the missing folder either.
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_EQ(KelFontBmWriteBinary(b, nullptr), 0);
    int hidden = 0;
    // Counts only names that begin with a dot, so a temporary file named in another way would go
    // unnoticed. It runs after the failed writes to cover their clean-up as well.
    for (const auto& entry : fs::directory_iterator(dir)) hidden += entry.path().filename().string()[0] == '.';
    EXPECT_EQ(hidden, 0) << "no temporary file is left";
    KelFontBmDispose(b);
}

TEST_F(FontFormatTest, BearingFixMovesNegativeBearingsIntoTheAdvance) {
    struct Case {
        bool fix;
        std::int16_t bx, adv;
        std::int16_t wantBx, wantAdv;
    } cases[] = {
        {true, -2, 9, 0, 11},   // advance grows by the bearing
        {false, -2, 9, -2, 9},  // unchanged without the fix
        {true, 1, 5, 1, 11},    // advance reaches bearing + width
        {true, 0, 12, 0, 12},
    };
    // The glyph is 10 wide. With the fix, bearing -2 becomes 0 and the advance 9 + 2 = 11; bearing
    // 1 with advance 5 is raised to 1 + 10 = 11; advance 12 already covers the width and stays.
    for (const Case& c : cases) {
        Glyph g = fonttest::Block('X', 10, 4, c.adv);
        g.bx = c.bx;
        const auto font = MakeFont({g}, 0x0101, "b", "B", c.fix);
        TYfontBlk* h = nullptr;
        KelFontNew(&h);
        KelFontPtrSet(h, font.data(), static_cast<std::uint32_t>(font.size()));
        ASSERT_EQ(KelFontOpen(h), 0);
        ASSERT_EQ(KelFontGlyph(h, 'X'), 0);
        EXPECT_EQ(h->fc->horiBearingX, c.wantBx) << c.bx << " " << c.adv;
        EXPECT_EQ(h->fc->horiAdvance, c.wantAdv) << c.bx << " " << c.adv;
        KelFontDispose(h);
    }
}

TEST_F(FontFormatTest, ChecksumCatchesEveryChangedByte) {
    const auto font = MakeFont(SmallGlyphs());
    std::uint16_t sum = 0;
    KelFontChkCompute(font.data(), static_cast<std::uint32_t>(font.size()), &sum);
    // A finished font sums to one fixed target, so checking needs no stored sum to compare with.
    EXPECT_EQ(sum, FONT_CHECKSUM_TARGET);
    // A byte in the name, the index, a bitmap, the MISC section and the last byte.
    for (std::size_t pos : {std::size_t{3}, std::size_t{100 + 2}, font.size() - 1100, font.size() - 1}) {
        auto bad = font;
        // Flipping one bit changes a 16-bit sum by 0x40 or 0x4000, which can never cancel out to
        // zero.
        bad[pos] ^= 0x40;
        TYfontBlk* h = nullptr;
        KelFontNew(&h);
        KelFontPtrSet(h, bad.data(), static_cast<std::uint32_t>(bad.size()));
        // The result is ignored because some of these changes also break the structure. The check
        // has to name the checksum whether or not the font opened.
        KelFontOpen(h);
        EXPECT_EQ(KelFontCheck(h), FONT_ERR_CHECKSUM) << pos;
        KelFontDispose(h);
        EXPECT_EQ(FontInstall(0, 0, nullptr, bad.data(), static_cast<std::uint32_t>(bad.size())), FONT_ERR_CHECKSUM)
            << pos;
    }
    // Odd lengths count the last byte as a high byte.
    const std::uint8_t odd[3] = {0x12, 0x34, 0x56};
    // The sum takes big-endian 16-bit words: 0x1234, then 0x56 filled up to 0x5600, together
    // 0x6834.
    KelFontChkCompute(odd, 3, &sum);
    EXPECT_EQ(sum, 0x1234 + 0x5600);
    // Data without FMT1 is left alone.
    std::vector<std::uint8_t> old(64, 0);
    const auto before = old;
    // Zero bytes carry no FMT1 flag, so the call succeeds without writing a checksum.
    EXPECT_EQ(KelFontChkSet(old.data(), 64), 0);
    EXPECT_EQ(old, before);
}

TEST_F(FontFormatTest, DamagedFontsAreRefused) {
    const auto good = MakeFont(SmallGlyphs());
    ASSERT_EQ(OpenResult(good.data(), good.size()), 0);
    // The directory stores offsets from byte 48, so for these glyphs GLYPHS begins at 48 + 92 =
    // 140.
    const std::size_t glyphsAt = 48 + Rd32(good, 72);
    // The positions used below follow the layout: header up to 48, entry count at 48, entries of
    // 16 bytes from 52 (kind, offset, size), index at 100 with its count at 112, and 6-byte
    // records of code and offset from 116. Changing the builder's layout moves all of them.
    struct Case {
        const char* what;
        void (*damage)(std::vector<std::uint8_t>&, std::size_t glyphsAt);
        KelErr want;
    } cases[] = {
        {"wrong mark", [](auto& d, std::size_t) { d[33] = 'x'; }, FONT_ERR_PARAM},
        {"code range reversed", [](auto& d, std::size_t) { Wr16(d, 20, 0x100), Wr16(d, 22, 0xFF); }, FONT_ERR_INVALID},
        {"unknown flag 0x1", [](auto& d, std::size_t) { Wr16(d, 18, Rd16(d, 18) | 1); }, FONT_ERR_INVALID},
        {"not FMT1", [](auto& d, std::size_t) { Wr16(d, 18, Rd16(d, 18) & ~2u); }, FONT_ERR_INVALID},
        {"ascent and descent above height", [](auto& d, std::size_t) { Wr16(d, 28, 3); }, FONT_ERR_INVALID},
        {"huge directory count", [](auto& d, std::size_t) { Wr32(d, 48, 0x10000000); }, FONT_ERR_INVALID},
        {"unknown section kind", [](auto& d, std::size_t) { Wr32(d, 52 + 32, 7); }, FONT_ERR_INVALID},
        {"index not behind the directory", [](auto& d, std::size_t) { Wr32(d, 56, 36); }, FONT_ERR_INVALID},
        {"section beyond the data", [](auto& d, std::size_t) { Wr32(d, 60 + 32, 0x7FFFFFF0); }, FONT_ERR_INVALID},
        {"huge index count", [](auto& d, std::size_t) { Wr32(d, 100 + 12, 0x40000000); }, FONT_ERR_INVALID},
        {"glyph offset beyond GLYPHS", [](auto& d, std::size_t) { Wr32(d, 100 + 16 + 2, 0x00FFFFFF); }, FONT_ERR_INVALID},
        {"glyph size beyond GLYPHS", [](auto& d, std::size_t g) { Wr16(d, g + 16, 0xFFFF); }, FONT_ERR_INVALID},
        {"pitch narrower than the width", [](auto& d, std::size_t g) { Wr16(d, g + 4, 200); }, FONT_ERR_INVALID},
        {"rows beyond the glyph", [](auto& d, std::size_t g) { Wr16(d, g + 6, 900); }, FONT_ERR_INVALID},
        {"sorted codes out of order", [](auto& d, std::size_t) { Wr16(d, 100 + 16, 'z'); }, FONT_ERR_INVALID},
        {"check length beyond the data", [](auto& d, std::size_t) { Wr32(d, 36, 0x7FFFFFFF); }, FONT_ERR_INVALID},
        {"MISC section too small", [](auto& d, std::size_t) { Wr32(d, 52 + 32 + 8, 16); }, FONT_ERR_INVALID},
    };
    for (const Case& c : cases) {
        // Each case damages a fresh copy, so one fault cannot hide behind another.
        auto bad = good;
        c.damage(bad, glyphsAt);
        EXPECT_EQ(OpenResult(bad.data(), bad.size()), c.want) << c.what;
        // Only a refusal is asked for, not a certain code: the damage also breaks the checksum, so
        // install may stop for a different reason than open.
        EXPECT_NE(FontInstall(0, 0, nullptr, bad.data(), static_cast<std::uint32_t>(bad.size())), 0) << c.what;
    }
    // A refused install must leave no entry behind.
    EXPECT_EQ(FontCountGet(), 0);
    // Every truncation is refused.
    for (std::size_t n = 0; n < good.size(); n += (n < 200 ? 1 : 97))
        EXPECT_NE(OpenResult(good.data(), n), 0) << n;
    // Null data is a parameter error even when a size is given, unlike damaged data.
    EXPECT_EQ(OpenResult(nullptr, 100), FONT_ERR_PARAM);
}

TEST_F(FontFormatTest, DirectoryWithIndexSecondAndHighFlagsIsAccepted) {
    // Two entries: GLYPHS first, then the index at 4 + 16 x 2 = 36.
    auto font = MakeFont({fonttest::Block('A', 3, 3, 4)}, 0x0101);
    // Reads the sizes from the first and second directory entries, before the directory is rebuilt
    // with the two swapped.
    const std::uint32_t indexSize = Rd32(font, 60);
    const std::uint32_t glyphBytes = Rd32(font, 76);
    // Keeps the 48 header bytes and makes room for a directory of 4 + 2 * 16 = 36 bytes; the index
    // and the glyphs are appended once it is filled in.
    std::vector<std::uint8_t> d(font.begin(), font.begin() + 48);
    d.resize(48 + 36, 0);
    // Bit 0x4000 must be tolerated, while the damaged-font test expects 0x1 to be refused. The
    // MISC and CHECKSUM flags are dropped, because that section is not copied and the old sum no
    // longer fits.
    Wr16(d, 18, FONT_FLAG_FMT1 | 0x4000);
    Wr32(d, 48, 2);
    // Kind 2, the glyphs, comes first in the directory although its data lies behind the index.
    Wr32(d, 52, 2), Wr32(d, 56, 36 + indexSize), Wr32(d, 60, glyphBytes);
    Wr32(d, 68, 1), Wr32(d, 72, 36), Wr32(d, 76, indexSize);
    d.insert(d.end(), font.begin() + 100, font.begin() + 100 + indexSize + glyphBytes);
    EXPECT_EQ(OpenResult(d.data(), d.size()), 0);
    // The index must start where this directory really ends, at 36, and not at the fixed 4 + 3 *
    // 16 = 52.
    Wr32(d, 72, 52);  // where a three-entry directory would end
    EXPECT_EQ(OpenResult(d.data(), d.size()), FONT_ERR_INVALID);
}

TEST_F(FontFormatTest, RandomMutationsNeverCrashOpenInstallOrLookup) {
    const auto good = MakeFont(SmallGlyphs());
    // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
    std::mt19937 rng(1234);
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        auto d = good;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // Bias the edits to the header, the directory and the index.
            const std::size_t limit = (rng() % 2) ? 160 : d.size();
            d[rng() % limit] = static_cast<std::uint8_t>(rng());
        }
        // About one round in eight also cuts the data, possibly down to nothing; the remainder is
        // always smaller than the size, so it never grows.
        if (rng() % 8 == 0) d.resize(rng() % d.size());
        TYfontBlk* h = nullptr;
        KelFontNew(&h);
        KelFontPtrSet(h, d.data(), static_cast<std::uint32_t>(d.size()));
        if (KelFontOpen(h) == 0) {
            KelFontCheck(h);
            // Asks for the four codes the font was built with and for 0xFFFF, the highest 16-bit
            // code. The results do not matter, only that the lookups survive.
            for (std::uint32_t c : {0x30u, 0x41u, 0x4Du, 0x67u, 0xFFFFu}) KelFontGlyph(h, c);
        }
        KelFontDispose(h);
        // Empties the cache so that characters kept from an earlier round cannot answer for this
        // round's data.
        FontChrCacheClear();
        if (FontInstall(0, 0, nullptr, d.data(), static_cast<std::uint32_t>(d.size())) == 0) {
            ++accepted;
            TYfontInfo info;
            // Looks up the number found in the changed data, since an edit may have hit that field
            // too.
            if (FontInfoGet(&info, Rd16(d, 16)) == 0) {
                TYfontChrBlk1 chr;
                for (std::uint32_t c : {0x30u, 0x41u, 0x4Du, 0x67u}) FontChrGet(&info, c, &chr);
            }
            // The font has to be removed before d goes out of scope at the end of the round,
            // because the install refers to that buffer.
            FontFreeFnt(d.data());
        }
    }
    // Shows that each accepted install was undone and that no refused one left an entry.
    EXPECT_EQ(FontCountGet(), 0);
    // Guards the test itself: if every round were accepted, the edits would not be reaching
    // anything that is checked.
    EXPECT_LT(accepted, 3000);
}

TEST_F(FontFormatTest, CharsetTakesTheCharacterClassPatterns) {
    struct Case {
        const char* pattern;
        // The exact size of the set, so a surplus code is caught even when out does not list it.
        std::uint32_t count;
        std::vector<std::uint32_t> in, out;
    };
    // The counts follow from the ranges: ASCII runs from 0x20 to 0x7E, which is 95 codes, and
    // Latin-1 adds the 96 from 0xA0 to 0xFF. A group starting with ^ takes codes away from what
    // came before, 95 - 26 = 69, and a hyphen at the end of a group stands for itself.
    const Case cases[] = {
        {"[:ascii:]", 95, {0x20, 0x41, 0x7E}, {0x1F, 0x7F}},
        {"[:latin1:]", 95 + 96, {0x20, 0xA0, 0xFF}, {0x7F, 0x9F, 0x100}},
        {"[:hebrew:]", 0x70 + 1, {0x5D0, 0x20AA}, {0x58F, 0x600}},
        {"[:arabic:]", 0x100 + 0xFEFD - 0xFB00, {0x627, 0xFB00, 0xFEFC}, {0xFEFD, 0x700}},
        {"[:thai:]", 0x100, {0xE01, 0xEFF}, {0xDFF, 0xF00}},
        {"[A-C]", 3, {'A', 'C'}, {'D'}},
        {"[&#x410;-&#x44f;]", 64, {0x410, 0x44F}, {0x450}},
        {"[&#x20;-&#x7e;][^a-z]", 95 - 26, {'A', '~'}, {'a', 'z'}},
        {"xy&#65;&#x20AC;", 4, {'x', 'y', 'A', 0x20AC}, {'z'}},
        {"[a-]", 2, {'a', '-'}, {'b'}},
        {"[:no-such-class:]", 0, {}, {'n', ':'}},  // no class file: nothing added
        {"", 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        TYfontBm* b = nullptr;
        ASSERT_EQ(KelFontBmCreate(&b), 0);
        EXPECT_EQ(KelFontBmCharsetSet(b, c.pattern), 0);
        // The wanted codes are what a conversion asks for: convert from an
        // empty source and read them back as the missing list.
        std::vector<std::uint32_t> wanted;
        // The only glyph is 0xE000, which none of the patterns selects, so every wanted code turns
        // up as missing.
        const auto src = MakeFont({fonttest::Block(0xE000, 1, 1, 1)});
        const std::string path = fonttest::TempDir() + "/charset.bin";
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(src.data(), 1, src.size(), f);
        std::fclose(f);
        // With no codes chosen the conversion is not tried; wanted stays empty and the checks on
        // out still hold.
        if (c.count) {
            EXPECT_EQ(KelFontBmConvertFont(b, path.c_str(), true), FONT_ERR_GLYPH_MISSING);
            // Zero ends the list, so code 0 could not be reported this way.
            for (std::uint32_t m = KelFontBmMissingFirst(b); m; m = KelFontBmMissingNext(b)) wanted.push_back(m);
            EXPECT_EQ(wanted.size(), c.count);
        }
        for (std::uint32_t code : c.in) { EXPECT_NE(std::find(wanted.begin(), wanted.end(), code), wanted.end()) << code; }
        for (std::uint32_t code : c.out) { EXPECT_EQ(std::find(wanted.begin(), wanted.end(), code), wanted.end()) << code; }
        KelFontBmDispose(b);
    }
    // Null patterns and bad builders.
    TYfontBm* b = nullptr;
    ASSERT_EQ(KelFontBmCreate(&b), 0);
    // A null pattern is accepted and adds nothing to report, while a null builder is a handle
    // error.
    EXPECT_EQ(KelFontBmCharsetSet(b, nullptr), 0);
    KelFontBmDispose(b);
    EXPECT_EQ(KelFontBmCharsetSet(nullptr, "[:ascii:]"), FONT_ERR_HANDLE);
}

}  // namespace
