// Opening beneath a base folder: every way out of the folder refused, by the
// kernel's resolution and by the component walk alike.
#include "platform/folders/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Every file below a folder, links not followed, with its contents.
std::string Listing(const fs::path& folder) {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        out += e.path().lexically_relative(folder).string();
        if (e.is_regular_file() && !e.is_symlink()) out += "=" + Read(e.path());
        out += "\n";
    }
    return out;
}

// base/ "dumps" with sub/, a note, a bitmap, a FIFO and links of every kind;
// "dumps-x" beside it and "outside" elsewhere, both with a victim file.
class BeneathTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        kov::BeneathForceWalk(GetParam());
        root_ = fs::temp_directory_path() / ("kovbeneath" + std::to_string(::getpid()) + (GetParam() ? "w" : "k"));
        fs::remove_all(root_);
        base_ = root_ / "dumps";
        fs::create_directories(base_ / "sub" / "deep");
        fs::create_directories(root_ / "dumps-x");
        fs::create_directories(root_ / "outside");
        Write(root_ / "dumps-x" / "victim.txt", "sibling");
        Write(root_ / "outside" / "victim.txt", "outside");
        Write(base_ / "note.txt", "thirty bytes of precious text");
        Write(base_ / "old.bmp", "BMold");
        Write(base_ / "sub" / "deep" / "in.txt", "inside");
        ASSERT_EQ(::mkfifo((base_ / "fifo").c_str(), 0600), 0);
        fs::create_symlink(root_ / "outside", base_ / "outlink");           // a folder link leading out
        fs::create_symlink("sub", base_ / "sublink");                       // a folder link staying inside
        fs::create_symlink(root_ / "outside" / "victim.txt", base_ / "sub" / "file.lnk");
        fs::create_symlink("/dev/null", base_ / "null");
        fs::create_symlink(root_ / "outside" / "new.bmp", base_ / "dangling.bmp");
        outsideBefore_ = Listing(root_ / "outside") + Listing(root_ / "dumps-x");
    }
    void TearDown() override {
        EXPECT_EQ(Listing(root_ / "outside") + Listing(root_ / "dumps-x"), outsideBefore_) << "written outside";
        kov::BeneathForceWalk(false);
        fs::remove_all(root_);
    }
    fs::path root_, base_;
    std::string outsideBefore_;
};

TEST_P(BeneathTest, EveryWayOutIsRefused) {
    using kov::Beneath;
    const std::string b = base_.string(), r = root_.string();
    struct Case {
        std::string path;
        Beneath how;
        int error;  // 0: opened
    };
    const Case cases[] = {
        // inside, relative and absolute, files and folders
        {"sub/deep/in.txt", Beneath::Read, 0},
        {b + "/sub/deep/in.txt", Beneath::Read, 0},
        {b + "//sub/./deep/in.txt", Beneath::Read, 0},
        {"sub/deep", Beneath::Folder, 0},
        {"", Beneath::Folder, 0},
        {"sub/new.bmp", Beneath::Replace, 0},
        {"old.bmp", Beneath::Replace, 0},
        {"sub/deep/log.txt", Beneath::Append, 0},
        {"made/a/b", Beneath::FolderMake, 0},
        // ".." anywhere, even where it would come back inside
        {"..", Beneath::Folder, EXDEV},
        {"../outside/victim.txt", Beneath::Read, EXDEV},
        {"sub/../note.txt", Beneath::Read, EXDEV},
        {"sub/deep/../../../outside/victim.txt", Beneath::Append, EXDEV},
        {b + "/../outside/victim.txt", Beneath::Replace, EXDEV},
        {"sub/..", Beneath::FolderMake, EXDEV},
        // absolute paths outside, the sibling whose name starts with the base's
        {r + "/outside/victim.txt", Beneath::Read, EXDEV},
        {r + "/dumps-x/victim.txt", Beneath::Append, EXDEV},
        {r + "/dumps-x", Beneath::FolderMake, EXDEV},
        {"/dev/null", Beneath::Append, EXDEV},
        // a link at each component: first, middle, last, dangling, inside too
        {"outlink/victim.txt", Beneath::Append, ELOOP},
        {"outlink", Beneath::Folder, ELOOP},
        {"outlink/new", Beneath::FolderMake, ELOOP},
        {"sublink/deep/in.txt", Beneath::Read, ELOOP},
        {"sub/file.lnk", Beneath::Replace, ELOOP},
        {"sub/file.lnk", Beneath::Read, ELOOP},
        {"dangling.bmp", Beneath::Replace, ELOOP},
        {"null", Beneath::Append, ELOOP},
        // a FIFO, a folder where a file is wanted, a file where a folder is
        {"fifo", Beneath::Append, EINVAL},
        {"fifo", Beneath::Read, EINVAL},
        {"sub", Beneath::Replace, EISDIR},
        {"sub", Beneath::Read, EISDIR},
        {"", Beneath::Append, EISDIR},
        {"note.txt", Beneath::Folder, ENOTDIR},
        {"note.txt/x.bmp", Beneath::Replace, ENOTDIR},
        // an existing file of another kind is not emptied
        {"note.txt", Beneath::Replace, EEXIST},
        {"missing.txt", Beneath::Read, ENOENT},
        {"missing/x.bmp", Beneath::Replace, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " as " + std::to_string(static_cast<int>(c.how)));
        kov::BeneathOptions options;
        options.signature = "BM";
        kov::BeneathFd fd(kov::OpenBeneath(b, c.path, c.how, options));
        EXPECT_EQ(fd.error(), c.error) << kov::BeneathCause(fd.error());
        if (c.error == 0) {
            struct stat st{};
            ASSERT_EQ(::fstat(fd.get(), &st), 0);
            EXPECT_EQ(S_ISDIR(st.st_mode), c.how == Beneath::Folder || c.how == Beneath::FolderMake);
            EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
            EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
        }
    }
    EXPECT_EQ(Read(base_ / "note.txt"), "thirty bytes of precious text");
    EXPECT_EQ(Read(base_ / "old.bmp"), "") << "a bitmap is replaced";
    EXPECT_TRUE(fs::is_directory(base_ / "made" / "a" / "b"));
    EXPECT_EQ(fs::status(base_ / "made" / "a").permissions() & fs::perms::others_all, fs::perms::none);
}

TEST_P(BeneathTest, AFolderSwappedForALinkAfterItWasAcceptedLeadsNowhere) {
    // The path was accepted (and its folder opened) before the swap.
    std::string relative;
    ASSERT_EQ(kov::PathBeneath(base_.string(), base_.string() + "/sub/deep/x.bmp", &relative), 0);
    EXPECT_EQ(relative, "sub/deep/x.bmp");
    kov::BeneathFd held(kov::OpenBeneath(base_.string(), "sub/deep", kov::Beneath::Folder));
    ASSERT_TRUE(held.ok());
    fs::rename(base_ / "sub", base_ / "moved");
    fs::create_symlink(root_ / "outside", base_ / "sub");
    fs::create_directories(root_ / "outside" / "deep");
    outsideBefore_ = Listing(root_ / "outside") + Listing(root_ / "dumps-x");

    kov::BeneathOptions options;
    options.signature = "BM";
    options.makeFolders = true;
    EXPECT_EQ(kov::BeneathFd(kov::OpenBeneath(base_.string(), relative, kov::Beneath::Replace, options)).error(),
              ELOOP);
    // The folder held open still names the folder that was accepted.
    kov::BeneathFd file(kov::OpenBeneath(held.get(), "x.bmp", kov::Beneath::Replace, options));
    ASSERT_TRUE(file.ok());
    EXPECT_TRUE(fs::exists(base_ / "moved" / "deep" / "x.bmp"));
    EXPECT_EQ(kov::BeneathFd(kov::OpenBeneath(held.get(), "/etc/passwd", kov::Beneath::Read)).error(), EXDEV);
}

TEST_P(BeneathTest, MissingFoldersAreMadeOnlyWhenAsked) {
    kov::BeneathOptions options;
    options.signature = "BM";
    EXPECT_EQ(kov::BeneathFd(kov::OpenBeneath(base_.string(), "new/one/x.bmp", kov::Beneath::Replace, options)).error(),
              ENOENT);
    options.makeFolders = true;
    EXPECT_TRUE(kov::BeneathFd(kov::OpenBeneath(base_.string(), "new/one/x.bmp", kov::Beneath::Replace, options)).ok());
    EXPECT_TRUE(fs::is_regular_file(base_ / "new" / "one" / "x.bmp"));
    // A missing base is made for writing, never for reading.
    const std::string fresh = (root_ / "fresh" / "logs").string();
    EXPECT_EQ(kov::BeneathFd(kov::OpenBeneath(fresh, "a.log", kov::Beneath::Read)).error(), ENOENT);
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_TRUE(kov::BeneathFd(kov::OpenBeneath(fresh, "a.log", kov::Beneath::Append)).ok());
    EXPECT_TRUE(fs::is_regular_file(fresh + "/a.log"));
}

TEST(BeneathPath, AbsolutePathsCountBelowTheBaseAsGivenOrResolved) {
    const fs::path real = fs::temp_directory_path() / ("kovbeneathp" + std::to_string(::getpid()));
    const fs::path link = real.string() + "-link";
    fs::create_directories(real / "dumps");
    fs::create_symlink(real, link);
    const std::string viaLink = (link / "dumps").string();
    struct Case {
        std::string path;
        int error;
        const char* relative;
    };
    const Case cases[] = {
        {viaLink + "/a/b.bmp", 0, "a/b.bmp"},
        {(real / "dumps" / "a" / "b.bmp").string(), 0, "a/b.bmp"},
        {viaLink + "/", 0, ""},
        {"a//./b.bmp", 0, "a/b.bmp"},
        {viaLink + "-x/b.bmp", EXDEV, ""},
        {link.string(), EXDEV, ""},
        {"a/../b.bmp", EXDEV, ""},
        {"/", EXDEV, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string relative = "?";
        EXPECT_EQ(kov::PathBeneath(viaLink, c.path, &relative), c.error);
        if (c.error == 0) {
            EXPECT_EQ(relative, c.relative);
        }
    }
    fs::remove(link);
    fs::remove_all(real);
}

INSTANTIATE_TEST_SUITE_P(KernelAndWalk, BeneathTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

}  // namespace
