#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "printcore/engine/records/engine_records.h"

namespace {

TEST(EngineRecords, DefaultsOfNewRecords) {
    const TYUPOSAllFontStruct font;
    EXPECT_TRUE(font.ttfPath.IsEmpty());
    EXPECT_TRUE(font.addedChars.IsEmpty());
    EXPECT_EQ(font.height, 0u);
    EXPECT_EQ(font.fontData, nullptr);
    EXPECT_TRUE(font.extend);
    const TYUPOSTTFContainerStruct family;
    for (const auto& style : family.styles) {
        EXPECT_EQ(style.style, 100u);
        EXPECT_EQ(style.heightMap.GetCount(), 0u);
    }
    const TYUPOSIconStruct icon;
    EXPECT_EQ(icon.path[0], '\0');
    EXPECT_EQ(icon.alignment, -1);
    EXPECT_EQ(icon.width, 0);
}

TEST(EngineRecords, MapsOfRecordsCopyByValue) {
    CQnMap<std::uint32_t, TYUPOSTTFContainerStruct> families;
    TYUPOSTTFContainerStruct family;
    family.familyName = "DejaVu";
    family.styles[1].heightMap.Set((24ull << 32) | 576, 20);
    family.styles[1].nameMap.Set((24ull << 32) | 576, CQnString("DejaVu_V1_H20"));
    families.Set(3, family);
    family.styles[1].heightMap.Set((24ull << 32) | 576, 99);  // the stored copy keeps its own maps

    TYUPOSTTFContainerStruct stored;
    ASSERT_EQ(families.Get(3, stored), QN_OK);
    std::uint32_t height = 0;
    ASSERT_EQ(stored.styles[1].heightMap.Get((24ull << 32) | 576, height), QN_OK);
    EXPECT_EQ(height, 20u);
    EXPECT_STREQ(stored.familyName.GetText(), "DejaVu");

    CQnMap<std::uint32_t, TYUPOSIconStruct> icons;
    TYUPOSIconStruct icon;
    std::strcpy(icon.path, "/fonts/logo.bmp");
    icons[7] = icon;
    EXPECT_STREQ(icons[7].path, "/fonts/logo.bmp");
    EXPECT_EQ(icons[8].alignment, -1);  // a missing slot is inserted as a new record

    CQnMap<std::uint32_t, TYUPOSAllFontStruct> cache;
    TYUPOSAllFontStruct entry;
    entry.variantHeightName = "DejaVu_V0_H20";
    cache.Set(16384 + 20 * 256, entry);
    CQnString out;
    cache.Dump(out);
    EXPECT_TRUE(std::regex_search(std::string(out.GetText()),
                                  std::regex("elem# 0000000000\\(TQuarnUInt32:0x00005400@0x[0-9a-f]{8,}=>class or "
                                             "struct@0x[0-9a-f]{8,}\\)\r\n$")))
        << out.GetText();
    EXPECT_EQ(cache.Remove(1), QN_ERR_FAILED);
}

TEST(EngineRecords, ListOfFontDescriptionsDumpsExactly) {
    CQnList<LoadableFontDescription> fonts;
    LoadableFontDescription a;
    a.fileName = "user1.ttf";
    a.key = 1;
    LoadableFontDescription b = a;
    b.fileName = "user2.ttf";
    fonts.Append(a);
    fonts.Append(b);
    CQnString out;
    fonts.Dump(out);
    const std::string name = QnTypeName(typeid(LoadableFontDescription).name()).GetText();
    const std::regex dump("\r\nList: type is " + name +
                          "\\(Native class or struct compatible\\)\r\n"
                          "elem# 0000000000:class or struct@0x[0-9a-f]{8,}\r\n"
                          "elem# 0000000001:class or struct@0x[0-9a-f]{8,}\r\n");
    EXPECT_TRUE(std::regex_match(std::string(out.GetText()), dump)) << out.GetText();
    std::string files;
    for (const auto& f : fonts) files += std::string(f.fileName.GetText()) + ";";
    EXPECT_EQ(files, "user1.ttf;user2.ttf;");
    fonts.RemoveAll();
    EXPECT_TRUE(fonts.IsEmpty());
}

}  // namespace
