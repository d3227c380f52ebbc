// The system's own folders reached beneath their root, and the leftovers of
// killed writers swept from a folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/folders/beneath.h"
#include "platform/folders/folders.h"
#include "platform/folders/testing/temp_root.h"

namespace rooted_test {

namespace fs = std::filesystem;

void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(RootOf, PathsAreReachedBeneathTheirRootOrTheirOwnVariablesFolder) {
    kov::testing::TempRoot tree("rooted-", kov::testing::TempRoot::Layout::RunBelow);
    const std::string root = tree.Root();
    tree.Set("KOV_STORECARD_DIR", "/elsewhere/cards");
    tree.Unset("KOV_COMMONDATA_DIR");
    struct Case {
        std::string path, base, rest;
    };
    const Case cases[] = {
        {root + "/korvane/commondata", root, "korvane/commondata"},
        {root + "//korvane/./commondata/", root, "korvane/commondata"},
        {root, root, ""},
        {root + "/run/x", root + "/run", "x"},  // the runtime root is the nearer one
        {"/elsewhere/cards/korvane/kel", "/elsewhere/cards", "korvane/kel"},
        {"/elsewhere/cards-x/kel", "/elsewhere/cards-x/kel", ""},  // no root: its own base
        {root + "-x/storecard", root + "-x/storecard", ""},
        {root + "/../escape", root + "/../escape", ""},  // a ".." part: as given
        {"relative/folder", "relative/folder", ""},
    };
    for (const Case& c : cases) {
        const kov::RootedPath at = kov::RootOf(c.path);
        EXPECT_EQ(at.base, c.base) << c.path;
        EXPECT_EQ(at.rest, c.rest) << c.path;
    }
}

// Each of the folders a service writes in, planted as a link to a folder
// outside the root: refused (ELOOP), nothing made outside; the same folder
// as a real one is made and opened. A folder set by its own variable outside
// the root is its own base: the variable may itself be a link (it is
// configuration), a link below it is refused.
TEST(OpenFolderAt, AFolderPlantedAsALinkBelowItsBaseIsRefused) {
    kov::testing::TempRoot tree("rooted-");
    const fs::path root = tree.Root();
    const fs::path outside = tree.MakeFolder("outside");
    struct Case {
        const char* planted;  // the link below the root
        const char* folder;   // the folder opened, below the root
    };
    const Case cases[] = {
        {"korvane", "korvane/commondata"},
        {"korvane/commondata", "korvane/commondata"},
        {"storecard", "storecard"},
        {"storecard", "storecard/korvane/kel"},
        {"storecard/korvane/kel", "storecard/korvane/kel"},
        {"dumps", "dumps/receipt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.planted);
        fs::create_directories((root / c.planted).parent_path());
        fs::create_directory_symlink(outside, root / c.planted);
        for (const bool make : {true, false}) {
            EXPECT_EQ(kov::OpenFolderAt((root / c.folder).string(), make), -ELOOP);
            EXPECT_FALSE(kov::FolderEnsure((root / c.folder).string()));
        }
        EXPECT_TRUE(fs::is_empty(outside)) << "made outside";
        fs::remove(root / c.planted);
        const kov::BeneathFd made(kov::OpenFolderAt((root / c.folder).string(), true));
        EXPECT_TRUE(made.ok()) << made.error();
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / c.folder)));
        fs::remove_all(root / fs::path(c.planted).begin()->string());
    }

    // A store card folder of its own variable, outside the root, reached
    // through a link; inside the root, the variable's folder is the root's.
    tree.Set("KOV_ROOT", tree.MakeFolder("root"));
    tree.Set("KOV_RUNTIME_ROOT", tree.MakeFolder("run"));
    fs::create_directory_symlink(outside, tree.Path("root/cards"));
    tree.Set("KOV_STORECARD_DIR", tree.Path("root/cards"));
    EXPECT_EQ(kov::OpenFolderAt(tree.Path("root/cards/korvane/kel"), true), -ELOOP);
    const fs::path cards = tree.MakeFolder("cards");
    fs::create_directory_symlink(cards, tree.Path("cards-link"));
    tree.Set("KOV_STORECARD_DIR", tree.Path("cards-link"));
    EXPECT_TRUE(kov::BeneathFd(kov::OpenFolderAt(tree.Path("cards-link/korvane/kel"), true)).ok());
    EXPECT_TRUE(fs::is_directory(cards / "korvane" / "kel"));
    fs::remove_all(cards / "korvane");
    fs::create_directory_symlink(outside, cards / "korvane");
    EXPECT_EQ(kov::OpenFolderAt(tree.Path("cards-link/korvane/kel"), true), -ELOOP);
    EXPECT_TRUE(fs::is_empty(outside));
}

// Files opened and written by their path take the same road.
TEST(OpenFolderAt, FilesByPathAreRefusedBelowAPlantedFolder) {
    kov::testing::TempRoot tree("rooted-");
    const fs::path root = tree.Root();
    const fs::path outside = tree.MakeFolder("outside");
    Write(outside / "kelcfg.ini", "# outside\n");
    fs::create_directories(root / "korvane");
    fs::create_directory_symlink(outside, root / "korvane" / "commondata");
    const std::string ini = (root / "korvane" / "commondata" / "kelcfg.ini").string();
    EXPECT_EQ(kov::OpenFileAt(ini), -ELOOP);
    EXPECT_EQ(kov::ReplaceFileWhole(ini, "new", false), -ELOOP);
    EXPECT_EQ(kov::BeneathReplace((root / "korvane" / "commondata").string(), "kelcfg.ini").error(), ELOOP);
    EXPECT_EQ(kov::OpenBeneath(root.string(), "korvane/commondata/kelcfg.ini", kov::Beneath::Append), -ELOOP);
    EXPECT_EQ(Names(outside), std::vector<std::string>{"kelcfg.ini"});
}

TEST(Leftovers, TemporaryNamesTellTheirProcessAndName) {
    struct Case {
        const char* entry;
        bool parsed;
        pid_t pid;
        const char* name;
    };
    const Case cases[] = {
        {".kelcfg.ini.4711.0.tmp", true, 4711, "kelcfg.ini"},
        {".prn100_0002.bmp.12.345.tmp", true, 12, "prn100_0002.bmp"},
        {".a.b.c.1.2.tmp", true, 1, "a.b.c"},
        {"kelcfg.ini.4711.0.tmp", false, 0, ""},   // not hidden
        {".kelcfg.ini.tmp", false, 0, ""},         // no pid and count
        {".kelcfg.ini.47x1.0.tmp", false, 0, ""},  // not a number
        {"..1.2.tmp", false, 0, ""},               // no name
        {".x.0.1.tmp", false, 0, ""},              // pid 0
        {"KovLinePrn.cfg.tmp", false, 0, ""},
    };
    for (const Case& c : cases) {
        kov::TempName got;
        EXPECT_EQ(kov::TempNameParse(c.entry, &got), c.parsed) << c.entry;
        if (!c.parsed) continue;
        EXPECT_EQ(got.pid, c.pid) << c.entry;
        EXPECT_EQ(got.name, c.name) << c.entry;
    }
}

// The temporary files of a process that is gone, or of a pid reused by a
// later process, go; a living process's stay, and so do other kinds and
// names of other forms.
TEST(Leftovers, OnlyTheFilesOfEndedProcessesOfTheKindGo) {
    kov::testing::TempRoot tree("rooted-");
    const fs::path folder = tree.MakeFolder("store");
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string self = std::to_string(getpid());
    const std::string dead = std::to_string(gone);
    struct Case {
        std::string name;
        bool old;   // last written long before any process now running started
        bool stays;
    };
    const std::vector<Case> cases = {
        {".kelcfg.ini." + dead + ".0.tmp", false, false},
        {".kelcfg.bak." + dead + ".3.tmp", false, false},
        {".kelcfg.ini." + self + ".1.tmp", false, true},   // this process's, being written
        {".kelcfg.ini." + self + ".2.tmp", true, false},   // an earlier process's under the same pid
        {".kelcfg.ini.1.0.tmp", false, true},              // pid 1 lives
        {".prn100_0002.bmp." + dead + ".0.tmp", false, true},  // another kind
        {"kelcfg.ini", true, true},
        {"KovLinePrn.cfg.tmp", true, true},
    };
    for (const Case& c : cases) {
        Write(folder / c.name, "x");
        if (c.old) {
            const struct timespec times[2] = {{86400, 0}, {86400, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (folder / c.name).c_str(), times, 0), 0);
        }
    }
    const kov::BeneathFd fd(kov::OpenBeneath(folder.string(), "", kov::Beneath::Folder));
    ASSERT_TRUE(fd.ok());
    EXPECT_EQ(kov::RemoveLeftoversBeneath(fd.get(), {".ini", ".bak"}), 3);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(folder / c.name), c.stays) << c.name;
    EXPECT_EQ(kov::RemoveLeftoversBeneath(fd.get()), 1) << "every kind: the bitmap's goes too";
}

// The start of this process as the kernel records it, in whole seconds
// since the epoch: the boot time of /proc/stat and the start in clock ticks
// of /proc/self/stat (its 22nd field); 0 when unknown.
time_t RecordedStart() {
    std::ifstream stat("/proc/stat");
    std::string word;
    long long boot = 0;
    while (stat >> word && word != "btime") {
    }
    if (!(stat >> boot)) return 0;
    std::ifstream self("/proc/self/stat");
    const std::string text((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));  // from the 3rd field on
    std::string field;
    for (int i = 3; i < 22; ++i) rest >> field;
    unsigned long long ticks = 0;
    if (!(rest >> ticks)) return 0;
    return static_cast<time_t>(boot + static_cast<long long>(ticks / static_cast<unsigned long long>(sysconf(_SC_CLK_TCK))));
}

// A living process's temporary file last written up to 2 s before its
// recorded start is its own (the start is known to the whole second); one
// written earlier than that belongs to an earlier process of the same pid
// and goes.
TEST(Leftovers, ALivingWritersFileCountsAsItsOwnUpToTwoSecondsBeforeItsStart) {
    kov::testing::TempRoot tree("rooted-");
    const fs::path folder = tree.MakeFolder("store");
    const time_t started = RecordedStart();
    ASSERT_GT(started, 0);
    struct Case {
        int secondsBeforeStart;
        bool stays;
    };
    const Case cases[] = {{-5, true}, {0, true}, {1, true}, {2, true}, {3, false}, {60, false}};
    const auto fileOf = [&](const Case& c) {
        return folder / (".kelcfg.ini." + std::to_string(getpid()) + "." + std::to_string(c.secondsBeforeStart + 100) +
                         ".tmp");
    };
    for (const Case& c : cases) {
        const fs::path file = fileOf(c);
        Write(file, "x");
        const struct timespec times[2] = {{started - c.secondsBeforeStart, 0}, {started - c.secondsBeforeStart, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    const kov::BeneathFd fd(kov::OpenBeneath(folder.string(), "", kov::Beneath::Folder));
    ASSERT_TRUE(fd.ok());
    EXPECT_EQ(kov::RemoveLeftoversBeneath(fd.get()), 2);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(fileOf(c)), c.stays) << c.secondsBeforeStart << " s before the start";
}

// The first replacement of a kind in a folder sweeps that kind's leftovers:
// a bitmap left by a killed printer goes with the next bitmap written there.
TEST(Leftovers, TheFirstReplacementOfAKindInAFolderSweepsIt) {
    kov::testing::TempRoot tree("rooted-");
    const fs::path folder = tree.MakeFolder("dumps");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        kov::BeneathOptions options;
        options.signature = "BM";
        kov::BeneathReplace file(folder.string(), "prn100_0002.bmp", options);
        if (!file.ok() || ::write(file.fd(), "BM", 2) != 2) _exit(1);
        ::kill(::getpid(), SIGKILL);  // killed before the commit
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(Names(folder).size(), 1u);
    Write(folder / ("." + std::string("kelcfg.ini.") + std::to_string(child) + ".0.tmp"), "x");
    kov::BeneathOptions options;
    options.signature = "BM";
    kov::BeneathReplace next(folder.string(), "prn100_0003.bmp", options);
    ASSERT_TRUE(next.ok());
    ASSERT_EQ(::write(next.fd(), "BM", 2), 2);
    ASSERT_EQ(next.Commit(), 0);
    EXPECT_EQ(Names(folder), (std::vector<std::string>{".kelcfg.ini." + std::to_string(child) + ".0.tmp",
                                                       "prn100_0003.bmp"}));
}

}  // namespace rooted_test
