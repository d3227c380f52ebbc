/*
 * Checks how the store card, base, dia and pers folders are chosen and how file names are built
 * from them. An option wins over an environment variable, which wins over the default. The
 * defaults form a chain: the base folder follows the store card, and dia and pers follow the base
 * folder. File names add either an option's value or the program name with a new extension.
 * Environment, parsed options and program name are process-wide, so tests set them before they
 * call a getter.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kel/base/util_env.h"
#include "kel/init/kel_init.h"
#include "kel_init_fixture.h"
#include "platform/folders/folders.h"

namespace {

class KelPaths : public kel_init_test::KelFolderFixture {
protected:
    // Options and program name would otherwise carry over from the test before. The name set here
    // supplies the "oem1f" in the file names expected further down.
    void SetUp() override {
        KelFolderFixture::SetUp();
        KelInitArgClear();
        KelInitProgNameSet("oem1f.exe");
    }
    // Uses EXPECT_EQ because ASSERT_EQ returns without a value on failure and does not compile in
    // a function that returns a string.
    static std::string Get(KelErr (*fn)(char*, std::size_t)) {
        char buffer[512];
        EXPECT_EQ(fn(buffer, sizeof buffer), 0);
        return buffer;
    }
};

TEST_F(KelPaths, DefaultsComeFromTheFolderResolver) {
    EXPECT_EQ(Get(KelStoreCardPathGet), kov::FolderGet(kov::Folder::StoreCard));
    EXPECT_EQ(Get(KelStoreCardPathGet), Root() + "/storecard");
    EXPECT_EQ(Get(KelPathGet), Root() + "/storecard/korvane/kel");
    EXPECT_EQ(Get(KelDiaPathGet), Root() + "/storecard/korvane/kel");
    EXPECT_EQ(Get(KelPersPathGet), Root() + "/storecard/korvane/kel");
}

TEST_F(KelPaths, VariablesReplaceFoldersAndOptionsWinOverVariables) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> variables;
        const char* options;
        const char* storeCard;
        const char* kel;
        const char* dia;
        const char* pers;
    };
    // A null expectation stands for the default, worked out in the loop below. Quotes in an option
    // string keep a value with a space together, as in the pers folder of the "every option" case.
    const std::vector<Case> cases = {
        {"store card variable moves everything", {{"KEL_INIT_KOVSTORECARD", "/sc"}}, "", "/sc", "/sc/korvane/kel",
         "/sc/korvane/kel", "/sc/korvane/kel"},
        {"base variable replaces the whole base folder", {{"KEL_INIT_KELPATH", "/base"}}, "", nullptr, "/base",
         "/base", "/base"},
        {"dia and pers variables", {{"KEL_INIT_DIAPATH", "/dia"}, {"KEL_INIT_PERSPATH", "/pers"}}, "", nullptr,
         nullptr, "/dia", "/pers"},
        {"base option wins over base variable", {{"KEL_INIT_KELPATH", "/env"}}, "--kel-init-kelpath /opt -%+",
         nullptr, "/opt", "/opt", "/opt"},
        {"every option", {{"KEL_INIT_KOVSTORECARD", "/envsc"}},
         "--kel-init-kovstorecard /o/sc --kel-init-diapath /o/dia --kel-init-perspath 'c:\\pers dir' -%+", "/o/sc",
         "/o/sc/korvane/kel", "/o/dia", "c:\\pers dir"},
        {"an empty variable counts as unset", {{"KEL_INIT_KELPATH", ""}}, "", nullptr, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // Each case starts without the variables of the case before. Options need no separate
        // clearing, since a new parse replaces the earlier ones: the last case parses an empty
        // string and expects plain defaults again.
        for (const char* name : kKelVariables) ::unsetenv(name);
        for (const auto& [name, value] : c.variables) ::setenv(name, value, 1);
        KelInitArgParse(c.options);
        std::string storeDefault = Root() + "/storecard";
        // The base default moves with the store card: "/sc" gives "/sc/korvane/kel", which dia and
        // pers then share unless a case names its own.
        std::string kelDefault = (c.storeCard != nullptr ? std::string(c.storeCard) : storeDefault) + "/korvane/kel";
        EXPECT_EQ(Get(KelStoreCardPathGet), c.storeCard != nullptr ? c.storeCard : storeDefault) << c.what;
        EXPECT_EQ(Get(KelPathGet), c.kel != nullptr ? c.kel : kelDefault) << c.what;
        EXPECT_EQ(Get(KelDiaPathGet), c.dia != nullptr ? c.dia : kelDefault) << c.what;
        EXPECT_EQ(Get(KelPersPathGet), c.pers != nullptr ? c.pers : kelDefault) << c.what;
    }
}

TEST_F(KelPaths, FoldersAreCutToTheBuffer) {
    ::setenv("KEL_INIT_KELPATH", "/0123456789", 1);
    // The path has 11 characters. Eight bytes hold seven of them and the terminator, and the cut
    // is reported as an error; twelve bytes are the smallest buffer that succeeds.
    char buffer[8];
    EXPECT_NE(KelPathGet(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "/012345");
    char exact[12];
    EXPECT_EQ(KelPathGet(exact, sizeof exact), 0);
    EXPECT_STREQ(exact, "/0123456789");
}

TEST_F(KelPaths, FileNamesUseTheProgramNameLessItsExtensionOrTheOption) {
    ::setenv("KEL_INIT_KELPATH", "/kel", 1);
    ::setenv("KEL_INIT_PERSPATH", "/pers/", 1);
    KelInitArgParse("--kel-trace-file my.trace -%+");
    struct Case {
        bool pers;
        const char* option;
        const char* ext;
        const char* expected;
    };
    // An option that was not given falls back to the program name, so "oem1f.exe" with ".trace"
    // becomes "oem1f.trace". The pers folder is set with a trailing slash, and the result must
    // still hold only one.
    const Case cases[] = {
        {false, nullptr, ".arg", "/kel/oem1f.arg"},
        {false, "--kel-trace-file", ".trace", "/kel/my.trace"},  // option value joined, no extension
        {false, "--kel-absent", ".trace", "/kel/oem1f.trace"},
        {true, nullptr, ".pers", "/pers/oem1f.pers"},
        {true, "--kel-trace-file", ".pers", "/pers/my.trace"},
    };
    for (const Case& c : cases) {
        char buffer[128];
        KelErr err = c.pers ? KelPersFileNameBuild(buffer, sizeof buffer, c.option, c.ext)
                            : KelInitFileNameBuild(buffer, sizeof buffer, c.option, c.ext);
        EXPECT_EQ(err, 0) << c.expected;
        EXPECT_STREQ(buffer, c.expected);
    }
    // "/kel/oem1f.arg" needs 15 bytes and only 10 are there. Unlike the folder getters, the file
    // name builder writes nothing rather than a cut name.
    char small[10] = "unchanged";
    EXPECT_NE(KelInitFileNameBuild(small, sizeof small, nullptr, ".arg"), 0);
    EXPECT_STREQ(small, "unchanged") << "a name that does not fit leaves the buffer as it was";
}

TEST_F(KelPaths, ProgramNameKeepsTheBaseNameOnly) {
    struct Case {
        const char* given;
        const char* stored;
    };
    // Both slash and backslash separate folders, and the last of either kind counts.
    const Case cases[] = {{"C:\\Programs\\oem2a.exe", "oem2a.exe"},
                          {"/usr/lib/kov/printgate", "printgate"},
                          {"mixed/dir\\name.bin", "name.bin"}};
    for (const Case& c : cases) {
        EXPECT_EQ(KelInitProgNameSet(c.given), 0);
        EXPECT_STREQ(KelInitProgNameGet(), c.stored);
    }
    std::string tooLong = "/d/" + std::string(300, 'n');
    // The result is 0 although the name is dropped, so a caller can notice this only by reading
    // the name back.
    EXPECT_EQ(KelInitProgNameSet(tooLong.c_str()), 0);
    EXPECT_STREQ(KelInitProgNameGet(), "name.bin") << "a name that does not fit is not stored";
    // Null and empty both drop the stored name. The expected text is the name of the test
    // executable and has to change with it.
    KelInitProgNameSet(nullptr);
    EXPECT_STREQ(KelInitProgNameGet(), "kel_init_tests") << "the running program's own name";
    KelInitProgNameSet("");
    EXPECT_STREQ(KelInitProgNameGet(), "kel_init_tests");
}

TEST(UtilGetEnv, GivesTheValueOrNull) {
    ::setenv("KEL_TEST_UTIL_ENV", "value one", 1);
    EXPECT_STREQ(UtilGetEnv("KEL_TEST_UTIL_ENV"), "value one");
    ::setenv("KEL_TEST_UTIL_ENV", "", 1);
    // Set but empty differs from unset at this level; it is the path getters that treat both
    // alike.
    EXPECT_STREQ(UtilGetEnv("KEL_TEST_UTIL_ENV"), "");
    ::unsetenv("KEL_TEST_UTIL_ENV");
    EXPECT_EQ(UtilGetEnv("KEL_TEST_UTIL_ENV"), nullptr);
    EXPECT_EQ(UtilGetEnv(""), nullptr);
    EXPECT_EQ(UtilGetEnv(nullptr), nullptr);
}

}  // namespace
