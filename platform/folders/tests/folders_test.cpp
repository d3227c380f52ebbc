#include "platform/folders/folders.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct EnvGuard {
    explicit EnvGuard(const char* n) : name(n) {
        const char* v = std::getenv(n);
        had = v != nullptr;
        if (had) old = v;
    }
    ~EnvGuard() {
        if (had) setenv(name, old.c_str(), 1); else unsetenv(name);
    }
    const char* name;
    bool had = false;
    std::string old;
};

TEST(Folders, RootMovesEveryFolderAndVariablesWin) {
    EnvGuard root("KOV_ROOT"), rt("KOV_RUNTIME_ROOT"), font("KOV_FONT_DIR"), store("KOV_STORECARD_DIR"),
        firmware("KOV_FIRMWARE_DIR");
    setenv("KOV_ROOT", "/x/root/", 1);
    setenv("KOV_RUNTIME_ROOT", "/x/run", 1);
    unsetenv("KOV_STORECARD_DIR");
    unsetenv("KOV_FIRMWARE_DIR");
    EXPECT_EQ(kov::FolderGet(kov::Folder::Firmware), "/x/root/korvane/printer/fw");
    setenv("KOV_FIRMWARE_DIR", "/opt/fw/", 1);
    EXPECT_EQ(kov::FolderGet(kov::Folder::Firmware), "/opt/fw");
    setenv("KOV_FONT_DIR", "/elsewhere/fonts/", 1);
    EXPECT_EQ(kov::FolderGet(kov::Folder::StoreCard), "/x/root/storecard");
    EXPECT_EQ(kov::FolderGet(kov::Folder::CommonData), "/x/root");
    EXPECT_EQ(kov::FolderGet(kov::Folder::Runtime), "/x/run");
    EXPECT_EQ(kov::FolderGet(kov::Folder::Fonts), "/elsewhere/fonts");
}

TEST(Folders, EnsureCreatesParentsWithMode0750) {
    auto base = std::filesystem::temp_directory_path() / ("kovfolders" + std::to_string(getpid()));
    auto deep = base / "a" / "b";
    mode_t old = umask(022);
    ASSERT_TRUE(kov::FolderEnsure(deep.string()));
    umask(old);
    auto perms = std::filesystem::status(deep).permissions() & std::filesystem::perms::all;
    EXPECT_EQ(perms, std::filesystem::perms(0750));
    EXPECT_TRUE(kov::FolderEnsure(deep.string()));  // existing folder is fine
    std::filesystem::remove_all(base);
}

}  // namespace
