// The service build's additions: the typeface list with all, one and no
// built-in fonts, the self-test command, and types 17-19 registered by the
// service build's start (and not by the plain one).
#include <string>

#include "kel/code/code.h"
#include "kel/font/font.h"
#include "printcore/engine/core/tests/engine_test_env.h"
#include "printcore/engine/service/printcore_service.h"

namespace service_test {

using namespace engine_test;

using PrintcoreServiceTest = EngineTest;

// The fonts of entries 2 to 34 of the built-in character-size table, by the
// names their headers carry, then the fixed names.
const std::string kBuiltinNames =
    "500a,3c0f,500e,3c13,5017,5017,501b,5017,500a,3c13,3c13,3c0f,5007,5017,500f,5017,500e,5017,5017,500a,5017,"
    "3c0f,3c0f,5017,500e,5017,5017,5007,3c0f,3c13,5017,501b,5017";
const std::string kFixedTail =
    ",china16,china18,china24,universal52,universal75,universal75,universal75,universal101,universal101,"
    "universal101,universal101,lw70,lw70,lw71,lw72,lw73,lw74,lw75,lw76,lw77,lw78,SimSun,Arial Unicode,Andale Mono";

std::string TypefaceList(const char* given = "") {
    std::uint32_t h = 3;
    CQnString list(given);
    EXPECT_EQ(PrintcoreGetFontTypefaceList(&h, list), 0);
    return list.GetText();
}

bool CodeTypeInstalled(TYcodeType type) {
    TYcodeDef* def = nullptr;
    return CodeDefGet(type, &def) == 0 && def != nullptr;
}

TEST_F(PrintcoreServiceTest, TypefaceListWithAllOneAndNoBuiltinFonts) {
    Start();
    EXPECT_EQ(TypefaceList(), kBuiltinNames + kFixedTail);
    EXPECT_EQ(CountTraces("Entering.. PrintcoreGetFontTypefaceList with insthdl=0x00000003 ,fonts="), 1);
    EXPECT_EQ(CountTraces("Leaving... PrintcoreGetFontTypefaceList with ret= 0000000000 ,fonts=" + kBuiltinNames +
                          kFixedTail),
              1);

    // Only 0x500F: it stands in entry 16.
    ASSERT_EQ(FontFreeAll(), 0);
    std::uint32_t size = 0;
    const std::uint8_t* data = FontBuiltinData(FONT_ID_500F, &size);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(FontInstall(FONT_ID_500F, 0, "500f", data, size), 0);
    EXPECT_EQ(TypefaceList(), "500f" + kFixedTail);
    // A text given by the caller is kept in front.
    EXPECT_EQ(TypefaceList("mine"), "mine,500f" + kFixedTail);

    // No built-in font: nothing, and no fixed names either.
    ASSERT_EQ(FontFreeAll(), 0);
    EXPECT_EQ(TypefaceList(), "");
}

TEST_F(PrintcoreServiceTest, TheServiceStartInstallsQrCodaBarAndAztecThePlainStartDoesNot) {
    Start();
    for (TYcodeType type : {17, 18, 19}) EXPECT_FALSE(CodeTypeInstalled(type)) << type;
    ASSERT_EQ(PrintcoreExit(), 0);

    ASSERT_EQ(PrintcoreOptionalPreInit(CQnString((StoreFile() + "*" + kTestOptions).c_str())), 0);
    ASSERT_EQ(PrintcoreServiceInit(), 0);
    for (TYcodeType type : {17, 18, 19}) EXPECT_TRUE(CodeTypeInstalled(type)) << type;
    // Every later start of this process installs them again.
    ASSERT_EQ(PrintcoreExit(), 0);
    Start();
    for (TYcodeType type : {17, 18, 19}) EXPECT_TRUE(CodeTypeInstalled(type)) << type;
}

TEST_F(PrintcoreServiceTest, TestCommandPassesTheSelfTestResultOn) {
    Start();
    std::uint32_t h = 1;
    const fs::path folder = root_ / "dumps" / "t1";
    fs::create_directories(folder / "ref");
    std::ofstream(folder / "a.bin") << "same";
    std::ofstream(folder / "ref" / "a.bin") << "same";
    const CQnString inside((folder.string() + "/").c_str());
    EXPECT_EQ(PrintcoreTest(&h, inside), 0);
    std::ofstream(folder / "ref" / "a.bin") << "other";
    EXPECT_EQ(PrintcoreTest(&h, inside), 111);
    // A folder outside the dump folder reads as missing.
    EXPECT_EQ(PrintcoreTest(&h, CQnString((root_.string() + "/").c_str())), 109);
}

}  // namespace service_test
