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

// Two processes serve one root when their roots resolve to one folder: a link
// to the root, a ".." part and a trailing "/" are the same root; a root not
// made yet is taken as written.
TEST(Folders, CanonicalRootResolvesLinksAndDotsAndKeepsARootNotMade) {
    EnvGuard root("KOV_ROOT");
    const auto base = std::filesystem::temp_directory_path() / ("kovroot" + std::to_string(getpid()));
    std::filesystem::create_directories(base / "real" / "sub");
    std::filesystem::create_directory_symlink(base / "real", base / "link");
    const std::string real = std::filesystem::canonical(base / "real").string();
    struct Case {
        std::string root;
        std::string canonical;
    };
    const Case cases[] = {
        {(base / "real").string() + "/", real},
        {(base / "link").string(), real},
        {(base / "real" / "sub" / "..").string(), real},
        {(base / "missing").string() + "/", (base / "missing").string()},
    };
    for (const Case& c : cases) {
        setenv("KOV_ROOT", c.root.c_str(), 1);
        EXPECT_EQ(kov::RootFolderCanonical(), c.canonical) << c.root;
    }
    unsetenv("KOV_ROOT");
    EXPECT_EQ(kov::RootFolderGet(), "/var/lib/kov");
    std::filesystem::remove_all(base);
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
