/*
 * Checks how folder paths follow from the KOV_* variables, how folders are made, and which links
 * on the way to a log folder are refused. The variables belong to the whole process, so tests that
 * change them first create EnvGuard objects, which put the old values back at scope end. Path
 * lookups are compared as strings, while making and opening work on real trees under the temporary
 * folder. The last test runs a table: each row plants an obstacle in a fresh tree, opens the log
 * folder, and then looks at what appeared on disk.
 */
#include "platform/folders/folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/folders/testing/temp_root.h"

namespace {

// Holds a variable's state from construction to scope end; it changes nothing itself, so it must
// be created before the first setenv or unsetenv of that name. Only the name pointer is kept, so
// the string passed in must outlive the guard.
struct EnvGuard {
    explicit EnvGuard(const char* n) : name(n) {
        const char* v = std::getenv(n);
        had = v != nullptr;
        // Copied because a later setenv may invalidate the pointer getenv returned.
        if (had) old = v;
    }
    ~EnvGuard() {
        if (had) setenv(name, old.c_str(), 1); else unsetenv(name);
    }
    const char* name;
    // Tells an unset variable from one set to empty: the first is removed again on restore, the
    // second set back to "".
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
    // With its own variable unset the firmware folder hangs below the root, and the "/" that ends
    // "/x/root/" is not doubled. Once KOV_FIRMWARE_DIR is set, two lines below, the root no longer
    // matters for it.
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
    // The expected value is resolved too, since the temporary folder may itself lie behind a link.
    // The missing root is compared as written, less its trailing "/".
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
    // With no variable set, the built-in default root is returned.
    EXPECT_EQ(kov::RootFolderGet(), "/var/lib/kov");
    std::filesystem::remove_all(base);
}

TEST(Folders, EnsureCreatesParentsWithMode0750) {
    auto base = std::filesystem::temp_directory_path() / ("kovfolders" + std::to_string(getpid()));
    auto deep = base / "a" / "b";
    // A fixed mask makes the result independent of the caller's: 0750 keeps all its bits under
    // 022, while a folder made with 0777 would show up as 0755.
    mode_t old = umask(022);
    ASSERT_TRUE(kov::FolderEnsure(deep.string()));
    umask(old);
    auto perms = std::filesystem::status(deep).permissions() & std::filesystem::perms::all;
    EXPECT_EQ(perms, std::filesystem::perms(0750));
    EXPECT_TRUE(kov::FolderEnsure(deep.string()));  // existing folder is fine
    std::filesystem::remove_all(base);
}

// A folder below the root is reached beneath it: a link planted on the way
// (in place of "log", or of a folder above a deeper log folder) is refused
// and nothing is made where it leads; the root and a folder set outside it
// are configuration, reached as given.
TEST(Folders, AFolderBelowTheRootIsOpenedWithNoLinkOnTheWay) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        // Runs once the row's tree exists and before the open; it may also set variables.
        std::function<void(kov::testing::TempRoot&)> plant;
        int error;            // 0: opened
        const char* inside;   // the folder that must hold the probe when opened ("" none)
    };
    const Case cases[] = {
        {"missing: made", [](kov::testing::TempRoot&) {}, 0, "root/log"},
        {"a link in place of log",
         [](kov::testing::TempRoot& t) { fs::create_directory_symlink(t.MakeFolder("outside"), t.Path("root/log")); },
         ELOOP, ""},
        {"a dangling link in place of log",
         [](kov::testing::TempRoot& t) { fs::create_directory_symlink(t.Path("outside"), t.Path("root/log")); },
         ELOOP, ""},
        {"a file in place of log", [](kov::testing::TempRoot& t) { std::ofstream(t.Path("root/log")) << "x"; },
         ENOTDIR, ""},
        {"a link above a log folder set below the root",
         [](kov::testing::TempRoot& t) {
             // The link stands one level above the wanted folder, so following it would make
             // "outside/log", which the loop checks for.
             fs::create_directory_symlink(t.MakeFolder("outside"), t.Path("root/var"));
             setenv("KOV_LOG_DIR", t.Path("root/var/log").c_str(), 1);
         },
         ELOOP, ""},
        {"the root reached through a link",
         [](kov::testing::TempRoot& t) {
             fs::create_directory_symlink(t.Path("root"), t.Path("root-link"));
             setenv("KOV_ROOT", t.Path("root-link").c_str(), 1);
         },
         0, "root/log"},
        {"a log folder set outside the root, through a link",
         [](kov::testing::TempRoot& t) {
             // This link is accepted because the configured folder lies outside the root; the
             // probe must then turn up in "elsewhere".
             fs::create_directory_symlink(t.MakeFolder("elsewhere"), t.Path("elsewhere-link"));
             setenv("KOV_LOG_DIR", t.Path("elsewhere-link").c_str(), 1);
         },
         0, "elsewhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Created anew for each row, so a KOV_LOG_DIR set by one plant does not reach the next
        // row. The variable is cleared before planting, because planting may set it.
        EnvGuard logs("KOV_LOG_DIR");
        unsetenv("KOV_LOG_DIR");
        kov::testing::TempRoot tree("folder-open-test-", kov::testing::TempRoot::Layout::Split);
        c.plant(tree);
        const int fd = kov::FolderOpen(kov::Folder::Logs, true);
        if (c.error != 0) {
            // Failure comes back as a negative errno in place of a descriptor, so a link in the
            // way gives -ELOOP.
            EXPECT_EQ(fd, -c.error);
            EXPECT_FALSE(fs::exists(tree.Path("outside/log"))) << "nothing made through the link";
            // The dangling link's target must still be absent; where a row made the target folder,
            // it must still be empty.
            if (fs::exists(tree.Path("outside"))) {
                EXPECT_TRUE(fs::is_empty(tree.Path("outside")));
            }
            if (fd >= 0) ::close(fd);
            continue;
        }
        ASSERT_GE(fd, 0) << -fd;
        // Made relative to the descriptor and then looked up by path, the probe shows which folder
        // was really opened. O_EXCL makes sure the file is new.
        const int probe = ::openat(fd, "probe", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(probe, 0);
        if (probe >= 0) ::close(probe);
        ::close(fd);
        EXPECT_TRUE(fs::exists(tree.Path(std::string(c.inside) + "/probe")));
    }
    // Without make a missing folder is no folder.
    kov::testing::TempRoot tree("folder-open-test-", kov::testing::TempRoot::Layout::Split);
    EXPECT_EQ(kov::FolderOpen(kov::Folder::Logs, false), -ENOENT);
    EXPECT_FALSE(fs::exists(tree.Path("root/log")));
}

}  // namespace
