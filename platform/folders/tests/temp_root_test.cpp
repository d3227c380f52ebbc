#include "platform/folders/testing/temp_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/folders/folders.h"

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "<unset>";
}

TEST(TempRoot, MovesTheFoldersAndPutsTheEnvironmentBack) {
    setenv("KOV_ROOT", "/before/root", 1);
    unsetenv("KOV_RUNTIME_ROOT");
    unsetenv("KOV_IPC_PREFIX");
    setenv("KOV_DUMP_DIR", "/before/dumps", 1);
    std::string dir;
    {
        kov::testing::TempRoot root("temp-root-test.", kov::testing::TempRoot::Layout::Split);
        dir = root.Dir();
        EXPECT_TRUE(std::filesystem::is_directory(root.Root()));
        EXPECT_TRUE(std::filesystem::is_directory(root.Runtime()));
        EXPECT_EQ(root.Root(), dir + "/root");
        EXPECT_EQ(kov::FolderGet(kov::Folder::Logs), dir + "/root/log");
        EXPECT_EQ(kov::FolderGet(kov::Folder::Runtime), dir + "/run");
        EXPECT_EQ(root.SetFolder("KOV_DUMP_DIR", "dumps"), dir + "/dumps");
        EXPECT_TRUE(std::filesystem::is_directory(dir + "/dumps"));
        root.Set("KOV_DUMP_DIR", "/twice");  // the first value before it is the one that comes back
        EXPECT_EQ(root.OwnIpcPrefix(), "temp-root-test_" + std::to_string(getpid()));
        EXPECT_EQ(Env("KOV_IPC_PREFIX"), root.IpcPrefix());
        EXPECT_EQ(root.OwnIpcPrefix("a/b c"), "a_b_c");
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_EQ(Env("KOV_ROOT"), "/before/root");
    EXPECT_EQ(Env("KOV_RUNTIME_ROOT"), "<unset>");
    EXPECT_EQ(Env("KOV_IPC_PREFIX"), "<unset>");
    EXPECT_EQ(Env("KOV_DUMP_DIR"), "/before/dumps");
    unsetenv("KOV_ROOT");
    unsetenv("KOV_DUMP_DIR");
}

TEST(TempRoot, FlatTreesAreFreshBelowTmpdirAndRemovedWithWhatTheyHold) {
    const std::string tmp = std::filesystem::temp_directory_path().string();
    kov::testing::TempRoot outer("temp-root-test-");
    std::string inner;
    {
        kov::testing::TempRoot root("temp-root-test-");
        inner = root.Dir();
        EXPECT_NE(inner, outer.Dir());
        EXPECT_EQ(inner.rfind(tmp, 0), 0u) << inner;
        EXPECT_EQ(root.Root(), inner);
        EXPECT_EQ(root.Runtime(), inner);
        root.MakeFolder("a/b/c");
        EXPECT_TRUE(std::filesystem::is_directory(root.Path("a/b/c")));
    }
    EXPECT_FALSE(std::filesystem::exists(inner));
    EXPECT_EQ(Env("KOV_ROOT"), outer.Root());
    {
        kov::testing::TempRoot below("temp-root-test-", kov::testing::TempRoot::Layout::RunBelow);
        EXPECT_EQ(below.Root(), below.Dir());
        EXPECT_EQ(Env("KOV_RUNTIME_ROOT"), below.Dir() + "/run");
        EXPECT_TRUE(std::filesystem::is_directory(below.Runtime()));
        EXPECT_TRUE(below.Remove());
        EXPECT_FALSE(std::filesystem::exists(below.Dir()));
    }
    EXPECT_EQ(Env("KOV_RUNTIME_ROOT"), outer.Runtime());
}

}  // namespace
