/*
 * Checks that a TempRoot makes its tree, points the KOV_ variables at it and undoes both when it
 * goes out of scope. Each test keeps the paths or the prefix in strings declared outside the inner
 * block, so they can still be checked after the destructor has run. The environment and the folder
 * of named objects are shared by the whole process and beyond, so the tests clean up what they put
 * there themselves.
 */
#include "platform/folders/testing/temp_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/folders/folders.h"

namespace {

// Gives an unset variable a text of its own, so that the checks can tell it from one that is set
// but empty.
std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "<unset>";
}

TEST(TempRoot, MovesTheFoldersAndPutsTheEnvironmentBack) {
    // Two variables start with a value and two without one, so that both ways of putting back are
    // checked: restoring the old text and unsetting again.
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
        // The run's lead (tools/run-tests) comes first.
        const char* lead = std::getenv("KOV_TEST_IPC_LEAD");
        const std::string first = lead != nullptr ? lead : "";
        // The default name comes from the tree's own, with its final dot turned into an underscore
        // and the pid added.
        EXPECT_EQ(root.OwnIpcPrefix(), first + "temp-root-test_" + std::to_string(getpid()));
        EXPECT_EQ(Env("KOV_IPC_PREFIX"), root.IpcPrefix());
        // A name given by the caller gets no pid; the slash and the space become underscores.
        EXPECT_EQ(root.OwnIpcPrefix("a/b c"), first + "a_b_c");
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
        // rfind from position 0 can match at the start alone, so this is a test for the prefix.
        EXPECT_EQ(inner.rfind(tmp, 0), 0u) << inner;
        EXPECT_EQ(root.Root(), inner);
        EXPECT_EQ(root.Runtime(), inner);
        root.MakeFolder("a/b/c");
        EXPECT_TRUE(std::filesystem::is_directory(root.Path("a/b/c")));
    }
    EXPECT_FALSE(std::filesystem::exists(inner));
    // Nested trees unwind one level at a time: the inner one brings back the outer one's value,
    // not the value from before both.
    EXPECT_EQ(Env("KOV_ROOT"), outer.Root());
    {
        kov::testing::TempRoot below("temp-root-test-", kov::testing::TempRoot::Layout::RunBelow);
        EXPECT_EQ(below.Root(), below.Dir());
        EXPECT_EQ(Env("KOV_RUNTIME_ROOT"), below.Dir() + "/run");
        EXPECT_TRUE(std::filesystem::is_directory(below.Runtime()));
        // Removed early, the tree is already gone when the destructor runs, and Dir() still tells
        // its path.
        EXPECT_TRUE(below.Remove());
        EXPECT_FALSE(std::filesystem::exists(below.Dir()));
    }
    EXPECT_EQ(Env("KOV_RUNTIME_ROOT"), outer.Runtime());
}

// What a killed service left under the test's prefix goes with the tree;
// another prefix that merely starts with the same text stays.
TEST(TempRoot, RemovesTheNamedObjectsOfItsPrefixAtItsEnd) {
    namespace fs = std::filesystem;
    const fs::path shm = kov::testing::IpcObjectFolder();
    std::string prefix;
    const std::string pid = std::to_string(getpid());
    fs::path other;
    {
        kov::testing::TempRoot root("temp-root-test-");
        prefix = root.OwnIpcPrefix("tro" + pid);
        // Starts with the prefix, but an x follows where the names below have a dot, so it is not
        // an object of this prefix.
        other = shm / (prefix + "x.G.KEEP");
        for (const std::string& name : {prefix + ".G.SHM", "sem." + prefix + ".Q.KELCFG_READER_CNT", prefix + ".S.M"}) {
            std::FILE* f = std::fopen((shm / name).c_str(), "w");
            ASSERT_NE(f, nullptr) << name;
            std::fclose(f);
        }
        std::FILE* f = std::fopen(other.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        // As root the file gets another owner and must still be removed at the end; any other user
        // may not give files away, so the call fails and the file stays its own.
        ASSERT_EQ(::chown((shm / (prefix + ".S.M")).c_str(), 65534, 65534), getuid() == 0 ? 0 : -1);
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(shm)) {
        if (kov::testing::IsIpcObjectOf(entry.path().filename().string(), prefix))
            left.push_back(entry.path().filename().string());
    }
    // The message is built only when the check fails, so front() is not called on an empty vector.
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_TRUE(fs::exists(other)) << "another prefix stays";
    fs::remove(other);
}

}  // namespace
