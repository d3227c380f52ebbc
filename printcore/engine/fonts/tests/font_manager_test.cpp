// Font records and the font cache: family registration and indices, font
// numbers, variant keys, lookups, the built-in height table.
#include <gtest/gtest.h>

#include <set>

#include "printcore/engine/fonts/font_manager.h"
#include "printcore/engine/fonts/font_prepare.h"
#include "printcore/engine/fonts/tests/font_test_env.h"

namespace {

using fonttestenv::FontEnv;
using FontManager = FontEnv;

// Registers one style under the name FamilyVariantName builds and returns the family's index. A
// failed registration is reported without ending the test.
std::uint32_t Register(const char* file, std::uint32_t style, const char* family) {
    std::uint32_t index = 0;
    EXPECT_EQ(FontManagerRegisterStyle(file, style, family, FamilyVariantName(family, style), index), 0u);
    return index;
}

// Families are identified by name and numbered from 1; 0 stands for no family.
TEST_F(FontManager, FamiliesKeepTheirIndexAndStyles) {
    EXPECT_EQ(FontManagerFamilyByName("Sun", 0), 0u) << "nothing registered";
    EXPECT_EQ(Register("/f/sun.ttf", 0, "Sun"), 1u);
    EXPECT_EQ(Register("/f/arial.ttf", 0, "Arial"), 2u);
    // The bold style of a known family joins it and leaves regular as it was.
    EXPECT_EQ(Register("/f/sun-bold.ttf", 1, "Sun"), 1u);
    EXPECT_STREQ(FontManagerStyleFile(1, 0).GetText(), "/f/sun.ttf");
    EXPECT_STREQ(FontManagerStyleFile(1, 1).GetText(), "/f/sun-bold.ttf");
    // The same style under the same family-variant name changes nothing.
    EXPECT_EQ(Register("/f/other.ttf", 1, "Sun"), 1u);
    EXPECT_STREQ(FontManagerStyleFile(1, 1).GetText(), "/f/sun-bold.ttf");
    // Found only in a style it was registered with.
    EXPECT_EQ(FontManagerFamilyByName("Sun", 1), 1u);
    // Arial is known but was registered with style 0 only, so asking for its bold style gives 0.
    EXPECT_EQ(FontManagerFamilyByName("Arial", 1), 0u);
    EXPECT_EQ(FontManagerFamilyByName("Arial", 0), 2u);
    EXPECT_STREQ(FontManagerStyleFileByName("Arial", 0).GetText(), "/f/arial.ttf");
    EXPECT_TRUE(FontManagerStyleFileByName("Arial", 2).IsEmpty());

    // A later initialisation: known names keep their index, a new one gets the largest + 1.
    FontManagerResetFamilies();
    // Arial now comes before Sun, yet keeps index 2: the name decides, not the order of
    // registration. The newcomer gets 3 because the largest index so far is 2.
    EXPECT_EQ(Register("/f/arial.ttf", 0, "Arial"), 2u);
    EXPECT_EQ(Register("/f/new.ttf", 0, "Newcomer"), 3u);
    EXPECT_EQ(Register("/f/sun.ttf", 0, "Sun"), 1u);
    // Only Sun's regular style was registered after the reset, so its bold file must have survived
    // it.
    EXPECT_STREQ(FontManagerStyleFile(1, 1).GetText(), "/f/sun-bold.ttf");
    EXPECT_TRUE(FontManagerHasFamily(3));
    EXPECT_FALSE(FontManagerHasFamily(4));
    EXPECT_FALSE(FontManagerHasFamily(0));
    // Styles run from 0 to 3; 4 is the first one refused.
    std::uint32_t index = 0;
    EXPECT_EQ(FontManagerRegisterStyle("/f/x.ttf", 4, "X", "X_V4", index), FONT_RESULT_FAILED);
}

// Each combination of family, height and style gets the next free number, starting at 54, and
// asking again returns the same one.
TEST_F(FontManager, FontNumbersAreGivenOnceAndKept) {
    const std::uint32_t sun = Register("/f/sun.ttf", 0, "Sun");
    EXPECT_EQ(FontManagerFontNrGet(sun, 0, 21), 54);
    EXPECT_EQ(FontManagerFontNrGet(sun, 0, 19), 55);
    EXPECT_EQ(FontManagerFontNrGet(sun, 0, 21), 54);
    EXPECT_EQ(FontManagerFontNrGet(sun, 1, 21), 56);
    // Family 0 gets no number, and a number never given out maps back to key 0.
    EXPECT_EQ(FontManagerFontNrGet(0, 0, 21), 0);
    EXPECT_EQ(FontManagerKeyOfFontNr(55), FontVariantKey(sun, 19, 0));
    EXPECT_EQ(FontManagerKeyOfFontNr(99), 0u);
    std::uint16_t number = 0;
    // 0x13 is 19, the height that received number 55. The lookup gives out nothing itself: height
    // 18 was never requested, so it fails.
    EXPECT_EQ(FontNrMapFind(FontVariantKey(sun, 0x13, 0), number), 0u);
    EXPECT_EQ(number, 55);
    EXPECT_EQ(FontNrMapFind(FontVariantKey(sun, 18, 0), number), FONT_RESULT_FAILED);
}

TEST_F(FontManager, TallHeightsKeepVariantKeysApart) {
    // Heights reach 99: family f at h + 64 must not meet family f + 1 at h.
    std::set<std::uint32_t> keys;
    for (std::uint32_t family = 1; family <= 3; ++family)
        for (std::uint32_t height = 4; height <= 99; ++height)
            for (std::uint32_t style = 0; style < 4; ++style) {
                // 3 families, 96 heights and 4 styles make 1152 keys. The insert reports a
                // duplicate, and the split below must return the three parts unchanged.
                const std::uint32_t key = FontVariantKey(family, height, style);
                EXPECT_TRUE(keys.insert(key).second) << family << " " << height << " " << style;
                const FontVariantKeyParts parts = FontVariantKeySplit(key);
                EXPECT_EQ(parts.familyIndex, family);
                EXPECT_EQ(parts.height, height);
                EXPECT_EQ(parts.style, style);
            }
    const std::uint32_t a = Register("/f/a.ttf", 0, "A"), b = Register("/f/b.ttf", 0, "B");
    // Heights 80 and 16 differ by exactly 64 in neighbouring families, the pair that would collide
    // if a height of 64 or more carried into the family part.
    EXPECT_NE(FontManagerFontNrGet(a, 0, 80), FontManagerFontNrGet(b, 0, 16));
    // 0x1FFC0 is 1 * 65536 + 255 * 256 + 3 * 64, so even the largest learned height leaves the
    // family part alone.
    EXPECT_EQ(FontVariantKey(1, 255, 3), 0x1FFC0u);
}

// Follows a line width to its height, and from there to the variant name and font number.
TEST_F(FontManager, VariantsHeightsAndNames) {
    const std::uint32_t sun = Register("/f/sun.ttf", 1, "Sun");
    EXPECT_EQ(FontManagerAddVariant(sun, 1, 40, 640, 23, "Sun_V1_H23"), 0u);
    EXPECT_EQ(FontManagerAddVariant(sun, 1, 44, 640, 20, "Sun_V1_H20"), 0u);
    // A second line width with the same height, 23, shares the variant name and, further down, the
    // font number.
    EXPECT_EQ(FontManagerAddVariant(sun, 1, 36, 576, 23, "Sun_V1_H23"), 0u);
    // The two failures differ: index 0 means no family at all, while 7 is an index nobody
    // registered.
    EXPECT_EQ(FontManagerAddVariant(0, 1, 40, 640, 23, "x"), FONT_RESULT_NO_FAMILY);
    EXPECT_EQ(FontManagerAddVariant(7, 1, 40, 640, 23, "x"), FONT_RESULT_FAILED);
    EXPECT_EQ(FontManagerHeightOf(sun, 1, 40, 640), 23u);
    // Heights belong to one head width: 40 characters were added for 640 dots only, so 576 gives
    // 0.
    EXPECT_EQ(FontManagerHeightOf(sun, 1, 40, 576), 0u);
    EXPECT_EQ(FontManagerHeightOf(sun, 0, 40, 640), 0u);
    EXPECT_EQ(FontManagerHeightOf(0, 1, 40, 640), 0u);
    EXPECT_STREQ(FontManagerVariantNameOfHeight(sun, 1, 20).GetText(), "Sun_V1_H20");
    EXPECT_TRUE(FontManagerVariantNameOfHeight(sun, 1, 21).IsEmpty());
    // No number is given out by the query.
    EXPECT_EQ(FontManagerFontNrOf(sun, 1, 40, 640), 0);
    // The number exists only from this call on. Both widths of height 23 then report it, 40 on 640
    // dots and 36 on 576.
    const std::uint16_t number = FontManagerFontNrGet(sun, 1, 23);
    EXPECT_EQ(FontManagerFontNrOf(sun, 1, 40, 640), number);
    EXPECT_EQ(FontManagerFontNrOf(sun, 1, 36, 576), number);
    EXPECT_EQ(FontManagerFontNrOf(0, 1, 40, 640), 0);
    // This lookup takes no head width as an argument, so the instance must be given its 640 dots
    // first. 44 characters then lead to height 20, and a handle without an instance gives an empty
    // name.
    host.Set(handle, 640, fonttestenv::kWidths640);
    EXPECT_STREQ(FontManagerVariantNameFor(&handle, sun, 1, 44).GetText(), "Sun_V1_H20");
    std::uint32_t none = 9;
    EXPECT_TRUE(FontManagerVariantNameFor(&none, sun, 1, 44).IsEmpty());
    TYUPOSTTFContainerStruct family;
    EXPECT_EQ(FontManagerFamilyFind(sun, family), 0u);
    EXPECT_STREQ(family.familyName.GetText(), "Sun");
    // Only the bold style was registered, so the regular slot is still marked unset.
    EXPECT_EQ(family.styles[0].style, FONT_STYLE_UNSET);
    EXPECT_EQ(FontManagerFamilyFind(0, family), FONT_RESULT_FAILED);
    EXPECT_STREQ(VariantHeightName("My_Font", 3, 99).GetText(), "My_Font_V3_H99");
    // Bold counts 1 and italic 2, hence 3 for both and 2 for italic alone.
    EXPECT_EQ(StyleOfBoldItalic(true, true), 3u);
    EXPECT_EQ(StyleOfBoldItalic(false, true), 2u);
}

// The store call takes no key; the entry's family index, height and style determine it. The second
// store therefore replaces the first, and the count stays 1.
TEST_F(FontManager, CacheEntriesStoreUnderTheirOwnKey) {
    TYUPOSAllFontStruct entry;
    entry.familyIndex = 2;
    entry.height = 80;
    entry.style = 3;
    entry.variantHeightName = "A_V3_H80";
    FontCacheStore(entry);
    entry.variantHeightName = "A_V3_H80 again";
    FontCacheStore(entry);
    TYUPOSAllFontStruct found;
    EXPECT_EQ(FontCacheFind(FontVariantKey(2, 80, 3), found), 0u);
    EXPECT_STREQ(found.variantHeightName.GetText(), "A_V3_H80 again");
    EXPECT_EQ(FontCacheTable().GetCount(), 1u);
    // Family 3 at height 16 is the neighbour that family 2 at height 80 would meet if heights
    // wrapped at 64.
    EXPECT_EQ(FontCacheFind(FontVariantKey(3, 16, 3), found), FONT_RESULT_FAILED);
    TYUPOSAllFontStruct viaPair;
    // The wrapped form takes key and destination as one pair and writes the entry through the
    // pointer.
    EXPECT_EQ(FontCacheFindWrap({FontVariantKey(2, 80, 3), &viaPair}), 0u);
    EXPECT_EQ(viaPair.height, 80u);
}

TEST(FontHeightTable, SpotValuesOfEveryBlock) {
    const struct {
        std::uint32_t family, style, stretch, chars, dots, height;
    } cases[] = {
        {1, 0, 100, 40, 640, 21},  {1, 0, 100, 16, 432, 36},  {1, 1, 100, 43, 512, 16}, {1, 3, 100, 81, 576, 9},
        {2, 2, 100, 26, 576, 26},  {2, 3, 100, 24, 512, 23},  {2, 1, 100, 30, 640, 27}, {2, 0, 100, 61, 432, 9},
        {3, 3, 75, 61, 432, 10},   {3, 1, 75, 53, 640, 19},   {3, 2, 75, 72, 512, 12},  {3, 0, 75, 26, 576, 35},
        // Only the stretch the family is prepared with is found.
        {3, 0, 100, 26, 576, 0},   {1, 0, 75, 40, 640, 0},
        // A width outside the table, and another head width.
        {1, 0, 100, 25, 640, 0},   {1, 0, 100, 40, 600, 0},
        // 90 characters carry into the family bits: SimSunBM's 90 is ArialUnicodeBM's 26.
        {2, 0, 100, 26, 640, 9},
    };
    // An expected height of 0 means the key is absent. For the carried case, 1 * 64 + 90 and 2 *
    // 64 + 26 are both 154, so the two keys are equal.
    for (const auto& c : cases)
        EXPECT_EQ(BuiltinHeightLookup(HeightTableKey(c.family, c.style, c.stretch, c.chars, c.dots)), c.height)
            << c.family << "/" << c.style << "/" << c.chars << "@" << c.dots;
    // 640 dots add 0x8000 and nothing in the low bits: 32768 + 104 * 64 = 39424.
    EXPECT_EQ(HeightTableKey(1, 0, 100, 40, 640), 0x8000u + ((64 + 40) * 4) * 16);
    // 432 dots add 2 and a stretch other than 100 adds 1: (208 * 4 + 2) * 16 + 3 = 13347.
    EXPECT_EQ(HeightTableKey(3, 2, 75, 16, 432), ((192u + 16) * 4 + 2) * 16 + 2 + 1);
}

}  // namespace
