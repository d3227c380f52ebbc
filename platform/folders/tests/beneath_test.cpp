// Opening beneath a base folder: every way out of the folder refused, by the
// kernel's resolution and by the component walk alike.
#include "platform/folders/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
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
        Write(root_ / "outside" / "victim.bmp", "BM a bitmap outside");
        fs::create_hard_link(root_ / "outside" / "victim.bmp", base_ / "prn100_0001.bmp");  // next bitmap's name
        fs::create_hard_link(root_ / "outside" / "victim.txt", base_ / "linked.txt");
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

// The ways a row of the table opens its path: OpenBeneath's kinds, and a
// replacement (BeneathReplace, written "BMnew" and committed).
enum class Way { Read, Append, Update, Folder, FolderMake, Replace };

// Opens as the row asks and checks what was opened: the errno, 0 when opened.
int OpenAs(const std::string& base, const std::string& path, Way way) {
    kov::BeneathOptions options;
    options.signature = "BM";
    if (way == Way::Replace) {
        kov::BeneathReplace replacement(base, path, options);
        if (!replacement.ok()) return replacement.error();
        EXPECT_EQ(::fcntl(replacement.fd(), F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(replacement.fd(), F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(::write(replacement.fd(), "BMnew", 5), 5);
        return -replacement.Commit();
    }
    const kov::Beneath how = way == Way::Read     ? kov::Beneath::Read
                             : way == Way::Append ? kov::Beneath::Append
                             : way == Way::Update ? kov::Beneath::Update
                             : way == Way::Folder ? kov::Beneath::Folder
                                                  : kov::Beneath::FolderMake;
    kov::BeneathFd fd(kov::OpenBeneath(base, path, how, options));
    if (fd.ok()) {
        struct stat st{};
        EXPECT_EQ(::fstat(fd.get(), &st), 0);
        EXPECT_EQ(S_ISDIR(st.st_mode), way == Way::Folder || way == Way::FolderMake);
        EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    }
    return fd.error();
}

// OpenAs with a bound on its wait: an open that blocks (a FIFO opened
// without O_NONBLOCK waits for its other end) fails the row within seconds.
// The FIFOs below base are then opened for both ends, which lets the stuck
// open return, so that nothing is left waiting.
int OpenAsBounded(const std::string& base, const std::string& path, Way way) {
    auto opened = std::async(std::launch::async, OpenAs, base, path, way);
    if (opened.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return opened.get();
    ADD_FAILURE() << path << ": the open waited (a FIFO opened blocking)";
    for (const auto& e : fs::recursive_directory_iterator(base)) {
        if (!e.is_symlink() && e.is_fifo()) {
            const int release = ::open(e.path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            opened.wait();
            if (release >= 0) ::close(release);
        }
    }
    opened.get();
    return -1;
}

TEST_P(BeneathTest, EveryWayOutIsRefused) {
    const std::string b = base_.string(), r = root_.string();
    struct Case {
        std::string path;
        Way how;
        int error;  // 0: opened
    };
    const Case cases[] = {
        // inside, relative and absolute, files and folders
        {"sub/deep/in.txt", Way::Read, 0},
        {b + "/sub/deep/in.txt", Way::Read, 0},
        {b + "//sub/./deep/in.txt", Way::Read, 0},
        {"sub/deep", Way::Folder, 0},
        {"", Way::Folder, 0},
        {"sub/new.bmp", Way::Replace, 0},
        {"old.bmp", Way::Replace, 0},
        {"sub/deep/log.txt", Way::Append, 0},
        {"made/a/b", Way::FolderMake, 0},
        // ".." anywhere, even where it would come back inside
        {"..", Way::Folder, EXDEV},
        {"../outside/victim.txt", Way::Read, EXDEV},
        {"sub/../note.txt", Way::Read, EXDEV},
        {"sub/deep/../../../outside/victim.txt", Way::Append, EXDEV},
        {b + "/../outside/victim.txt", Way::Replace, EXDEV},
        {"sub/..", Way::FolderMake, EXDEV},
        // absolute paths outside, the sibling whose name starts with the base's
        {r + "/outside/victim.txt", Way::Read, EXDEV},
        {r + "/dumps-x/victim.txt", Way::Append, EXDEV},
        {r + "/dumps-x", Way::FolderMake, EXDEV},
        {"/dev/null", Way::Append, EXDEV},
        // a link at each component: first, middle, last, dangling, inside too
        {"outlink/victim.txt", Way::Append, ELOOP},
        {"outlink", Way::Folder, ELOOP},
        {"outlink/new", Way::FolderMake, ELOOP},
        {"sublink/deep/in.txt", Way::Read, ELOOP},
        {"sub/file.lnk", Way::Replace, ELOOP},
        {"sub/file.lnk", Way::Read, ELOOP},
        {"dangling.bmp", Way::Replace, ELOOP},
        {"null", Way::Append, ELOOP},
        // a FIFO, a folder where a file is wanted, a file where a folder is
        {"fifo", Way::Append, EINVAL},
        {"fifo", Way::Read, EINVAL},
        {"sub", Way::Replace, EISDIR},
        {"sub", Way::Read, EISDIR},
        {"", Way::Append, EISDIR},
        {"note.txt", Way::Folder, ENOTDIR},
        {"note.txt/x.bmp", Way::Replace, ENOTDIR},
        // a file with a second name is never appended to or written in place
        {"linked.txt", Way::Append, EMLINK},
        {"linked.txt", Way::Update, EMLINK},
        {"linked.txt", Way::Read, 0},
        // an existing file of another kind is not emptied
        {"note.txt", Way::Replace, EEXIST},
        {"linked.txt", Way::Replace, EEXIST},
        // a hard link to a bitmap outside: the name is replaced, the file outside kept
        {"prn100_0001.bmp", Way::Replace, 0},
        {"missing.txt", Way::Read, ENOENT},
        {"missing/x.bmp", Way::Replace, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " as " + std::to_string(static_cast<int>(c.how)));
        const int error = OpenAsBounded(b, c.path, c.how);
        EXPECT_EQ(error, c.error) << kov::BeneathCause(error);
    }
    EXPECT_EQ(Read(base_ / "note.txt"), "thirty bytes of precious text");
    EXPECT_EQ(Read(base_ / "old.bmp"), "BMnew") << "a bitmap is replaced";
    EXPECT_EQ(Read(base_ / "prn100_0001.bmp"), "BMnew");
    EXPECT_EQ(fs::hard_link_count(root_ / "outside" / "victim.bmp"), 1u) << "the link was replaced";
    EXPECT_EQ(Read(base_ / "linked.txt"), "outside");
    for (const auto& e : fs::recursive_directory_iterator(base_))
        EXPECT_NE(e.path().filename().string().front(), '.') << "a new file left behind: " << e.path();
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
    EXPECT_EQ(kov::BeneathReplace(base_.string(), relative, options).error(), ELOOP);
    // The folder held open still names the folder that was accepted.
    kov::BeneathReplace file(held.get(), "x.bmp", options);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file.Commit(), 0);
    EXPECT_TRUE(fs::exists(base_ / "moved" / "deep" / "x.bmp"));
    EXPECT_EQ(kov::BeneathFd(kov::OpenBeneath(held.get(), "/etc/passwd", kov::Beneath::Read)).error(), EXDEV);
}

TEST_P(BeneathTest, MissingFoldersAreMadeOnlyWhenAsked) {
    kov::BeneathOptions options;
    options.signature = "BM";
    EXPECT_EQ(kov::BeneathReplace(base_.string(), "new/one/x.bmp", options).error(), ENOENT);
    options.makeFolders = true;
    EXPECT_EQ(kov::BeneathReplace(base_.string(), "new/one/x.bmp", options).Commit(), 0);
    EXPECT_TRUE(fs::is_regular_file(base_ / "new" / "one" / "x.bmp"));
    // A missing base is made for writing, never for reading.
    const std::string fresh = (root_ / "fresh" / "logs").string();
    EXPECT_EQ(kov::BeneathFd(kov::OpenBeneath(fresh, "a.log", kov::Beneath::Read)).error(), ENOENT);
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_TRUE(kov::BeneathFd(kov::OpenBeneath(fresh, "a.log", kov::Beneath::Append)).ok());
    EXPECT_TRUE(fs::is_regular_file(fresh + "/a.log"));
}

TEST_P(BeneathTest, AReplacementTakesTheNameOnlyWhenCommitted) {
    kov::BeneathOptions options;
    options.signature = "BM";
    const auto hidden = [&] {
        int count = 0;
        for (const auto& e : fs::directory_iterator(base_)) count += e.path().filename().string().front() == '.';
        return count;
    };
    {
        kov::BeneathReplace dropped(base_.string(), "old.bmp", options);
        ASSERT_TRUE(dropped.ok());
        ASSERT_EQ(::write(dropped.fd(), "BMhalf", 6), 6);
        EXPECT_EQ(Read(base_ / "old.bmp"), "BMold") << "the name keeps its file while the new one is written";
        EXPECT_EQ(hidden(), 1);
    }
    EXPECT_EQ(Read(base_ / "old.bmp"), "BMold") << "an uncommitted replacement changes nothing";
    EXPECT_EQ(hidden(), 0);

    // The name turned into a folder meanwhile: the commit fails, nothing is left.
    kov::BeneathReplace late(base_.string(), "late.bmp", options);
    ASSERT_TRUE(late.ok());
    fs::create_directories(base_ / "late.bmp" / "inner");
    EXPECT_NE(late.Commit(), 0);
    EXPECT_NE(late.error(), 0);
    EXPECT_EQ(hidden(), 0);
    EXPECT_TRUE(fs::is_directory(base_ / "late.bmp" / "inner"));

    // A new file gets the mode asked for, and replaces an empty file too.
    Write(base_ / "empty.bmp", "");
    options.mode = 0600;
    kov::BeneathReplace empty(base_.string(), "empty.bmp", options);
    ASSERT_TRUE(empty.ok());
    ASSERT_EQ(::write(empty.fd(), "BM", 2), 2);
    ASSERT_EQ(empty.Commit(), 0);
    EXPECT_EQ(Read(base_ / "empty.bmp"), "BM");
    EXPECT_EQ(fs::status(base_ / "empty.bmp").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A log is appended to only while its name holds the process's own file;
// what stands there in its place goes aside and a new file begins; a link
// is left alone. Each open is bounded: a FIFO must never hold it.
TEST_P(BeneathTest, ALogAppendsOnlyToItsOwnFile) {
    const kov::BeneathFd folder(kov::OpenBeneath(base_.string(), "", kov::Beneath::Folder));
    ASSERT_TRUE(folder.ok());
    const auto open = [&](const std::string& name, const std::string& aside, bool fresh) {
        auto opened = std::async(std::launch::async, kov::OpenLogBeneath, folder.get(), name, aside, fresh,
                                 kov::BeneathOptions{});
        if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << name << ": the open waited";
            const int release = ::open((base_ / name).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            opened.wait();
            if (release >= 0) ::close(release);
        }
        return opened.get();
    };
    const auto append = [](const kov::BeneathLog& log, const std::string& text) {
        ASSERT_GE(log.fd, 0);
        ASSERT_EQ(::write(log.fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        EXPECT_NE(::fcntl(log.fd, F_GETFD) & FD_CLOEXEC, 0);
        ::close(log.fd);
    };
    Write(base_ / "own.log", "old\n");
    append(open("own.log", "own.log.bak", false), "new\n");
    EXPECT_EQ(Read(base_ / "own.log"), "old\nnew\n") << "its own file is appended to";

    struct Case {
        const char* name;
        int found;  // what went aside, ELOOP: refused
    };
    fs::create_directories(base_ / "folder.log" / "inside");
    const Case cases[] = {
        {"linked.txt", EMLINK}, {"fifo", EINVAL}, {"folder.log", EISDIR}, {"null", ELOOP}, {"dangling.bmp", ELOOP}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string aside = std::string(c.name) + ".bak";
        const kov::BeneathLog log = open(c.name, aside, false);
        if (c.found == ELOOP) {
            EXPECT_EQ(log.fd, -1);
            EXPECT_EQ(log.error, ELOOP);
            EXPECT_TRUE(fs::is_symlink(base_ / c.name)) << "a link is left as it is";
            continue;
        }
        EXPECT_EQ(log.found, c.found);
        EXPECT_EQ(log.asideError, 0);
        EXPECT_NE(kov::BeneathLogNote(log, c.name, aside).find(std::string(c.name) + " was "), std::string::npos);
        EXPECT_TRUE(fs::exists(fs::symlink_status(base_ / aside)));
        append(log, "mine\n");
        EXPECT_EQ(Read(base_ / c.name), "mine\n");
        EXPECT_EQ(fs::hard_link_count(base_ / c.name), 1u);
    }
    EXPECT_EQ(Read(root_ / "outside" / "victim.txt"), "outside");
    // A folder planted after a rotation: the last file or link under aside
    // gives way to the folder, the log begins again.
    Write(base_ / "rotated.log.bak", "rotated\n");
    fs::create_symlink(root_ / "outside" / "victim.txt", base_ / "linked.log.bak");
    for (const char* name : {"rotated.log", "linked.log"}) {
        SCOPED_TRACE(name);
        const std::string aside = std::string(name) + ".bak";
        fs::create_directories(base_ / name / "inside");
        const kov::BeneathLog log = open(name, aside, false);
        EXPECT_EQ(log.found, EISDIR);
        EXPECT_EQ(log.asideError, 0);
        EXPECT_EQ(kov::BeneathLogNote(log, name, aside), std::string(name) + " was a folder: moved to " + aside + "\n");
        append(log, "mine\n");
        EXPECT_EQ(Read(base_ / name), "mine\n");
        EXPECT_TRUE(fs::is_directory(base_ / aside / "inside"));
    }
    EXPECT_EQ(Read(root_ / "outside" / "victim.txt"), "outside");

    // A fresh start puts the file before aside; a folder there loses it.
    append(open("own.log", "own.log.bak", true), "fresh\n");
    EXPECT_EQ(Read(base_ / "own.log"), "fresh\n");
    EXPECT_EQ(Read(base_ / "own.log.bak"), "old\nnew\n");
    fs::remove(base_ / "own.log.bak");
    fs::create_directories(base_ / "own.log.bak" / "inside");
    const kov::BeneathLog lost = open("own.log", "own.log.bak", true);
    EXPECT_EQ(lost.found, 0);
    EXPECT_EQ(lost.asideError, EISDIR);
    EXPECT_EQ(kov::BeneathLogNote(lost, "own.log", "own.log.bak"),
              "own.log.bak is a folder, not a file: the old own.log was removed\n");
    append(lost, "after\n");
    EXPECT_EQ(Read(base_ / "own.log"), "after\n");
    // No aside: what is not the log's own is removed.
    fs::create_hard_link(root_ / "outside" / "victim.txt", base_ / "nolog");
    append(open("nolog", "", false), "x");
    EXPECT_EQ(Read(base_ / "nolog"), "x");
    EXPECT_EQ(Read(root_ / "outside" / "victim.txt"), "outside");
}

TEST_P(BeneathTest, ALogOpenStaysItsNamesFileUntilMovedReplacedOrLinked) {
    const kov::BeneathFd folder(kov::OpenBeneath(base_.string(), "", kov::Beneath::Folder));
    ASSERT_TRUE(folder.ok());
    kov::BeneathLog log = kov::OpenLogBeneath(folder.get(), "kept.log", "kept.log.bak", false);
    ASSERT_GE(log.fd, 0);
    ASSERT_EQ(::write(log.fd, "12345", 5), 5);
    off_t size = 0;
    EXPECT_EQ(kov::LogStillNamed(folder.get(), "kept.log", log, &size), 0);
    EXPECT_EQ(size, 5);
    fs::create_hard_link(base_ / "kept.log", base_ / "second");
    EXPECT_EQ(kov::LogStillNamed(folder.get(), "kept.log", log), -EMLINK);
    fs::remove(base_ / "second");
    EXPECT_EQ(kov::MoveAsideBeneath(folder.get(), "kept.log", "kept.log.bak"), 0);
    EXPECT_EQ(kov::LogStillNamed(folder.get(), "kept.log", log), -ENOENT);
    Write(base_ / "kept.log", "another");
    EXPECT_EQ(kov::LogStillNamed(folder.get(), "kept.log", log), -ESTALE);
    ::close(log.fd);
    // A rotation onto a folder removes the full log instead.
    fs::create_directories(base_ / "kept.log.bak2" / "inside");
    EXPECT_EQ(kov::MoveAsideBeneath(folder.get(), "kept.log", "kept.log.bak2"), -EISDIR);
    EXPECT_FALSE(fs::exists(base_ / "kept.log"));
}

// Files of the caller's own written whole: anything under the name but a
// folder is replaced, never written through; a fixed temporary name is
// cleared first, and what cannot be cleared fails the write.
TEST_P(BeneathTest, AnOwnFileWrittenWholeReplacesWhateverItsNameHolds) {
    for (const char* name : {"linked.txt", "note.txt", "fifo", "null", "dangling.bmp"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(kov::ReplaceFileWhole((base_ / name).string(), "whole", true), 0);
        EXPECT_EQ(Read(base_ / name), "whole");
        EXPECT_FALSE(fs::is_symlink(base_ / name));
    }
    EXPECT_EQ(kov::ReplaceFileWhole((base_ / "sub").string(), "whole", false), -EISDIR);
    EXPECT_EQ(Read(root_ / "outside" / "victim.txt"), "outside");
    EXPECT_EQ(fs::hard_link_count(root_ / "outside" / "victim.txt"), 1u);

    kov::BeneathOptions options;
    options.tempSuffix = ".tmp";
    fs::create_symlink(root_ / "outside" / "victim.txt", base_ / "counters.tmp");
    EXPECT_EQ(kov::ReplaceFileWhole((base_ / "counters").string(), "n=1", false, options), 0);
    EXPECT_EQ(Read(base_ / "counters"), "n=1");
    EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "counters.tmp")));
    fs::create_directories(base_ / "counters.tmp" / "inside");
    EXPECT_EQ(kov::ReplaceFileWhole((base_ / "counters").string(), "n=2", false, options), -EBUSY);
    EXPECT_EQ(Read(base_ / "counters"), "n=1");

    const kov::BeneathFd read(kov::OpenFileAt((base_ / "counters").string()));
    EXPECT_TRUE(read.ok());
    EXPECT_EQ(kov::BeneathFd(kov::OpenFileAt((base_ / "null").string())).error(), 0) << "replaced above";
    EXPECT_EQ(kov::BeneathFd(kov::OpenFileAt((base_ / "sub" / "file.lnk").string())).error(), ELOOP);
}

// A folder below a configured folder that lies under the root (KOV_ROOT):
// the configured folder's part below the root and the path are one path
// beneath the root, and a link in either part is refused as in the other.
TEST_P(BeneathTest, AFolderBelowAConfiguredFolderUnderTheRootKeepsEveryRule) {
    const char* saved = std::getenv("KOV_ROOT");
    const std::string savedRoot = saved != nullptr ? saved : "";
    ::setenv("KOV_ROOT", root_.c_str(), 1);
    struct Case {
        fs::path configured;
        const char* path;
        kov::Beneath how;
        int error;          // 0: opened
        fs::path expected;  // the folder opened (or made)
    };
    const Case cases[] = {
        {base_, "sub/deep", kov::Beneath::Folder, 0, base_ / "sub" / "deep"},
        {base_ / "sub", "deep", kov::Beneath::Folder, 0, base_ / "sub" / "deep"},
        {base_, "", kov::Beneath::Folder, 0, base_},
        {base_ / "outlink", "", kov::Beneath::Folder, ELOOP, {}},
        {base_ / "outlink", "made", kov::Beneath::FolderMake, ELOOP, {}},
        {base_, "outlink/made", kov::Beneath::FolderMake, ELOOP, {}},
        {base_ / "sublink", "deep", kov::Beneath::Folder, ELOOP, {}},
        {base_, "sub/../../outside", kov::Beneath::Folder, EXDEV, {}},
        {base_ / "fresh", "a/b", kov::Beneath::Folder, ENOENT, {}},
        {base_ / "fresh", "a/b", kov::Beneath::FolderMake, 0, base_ / "fresh" / "a" / "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured.string() + " + " + c.path);
        const kov::BeneathFd fd(kov::OpenBeneath(c.configured.string(), c.path, c.how));
        EXPECT_EQ(fd.ok() ? 0 : fd.error(), c.error);
        if (c.error != 0 || !fd.ok()) continue;
        struct stat opened{}, expected{};
        ASSERT_EQ(::fstat(fd.get(), &opened), 0);
        ASSERT_EQ(::stat(c.expected.c_str(), &expected), 0);
        EXPECT_EQ(opened.st_ino, expected.st_ino);
    }
    EXPECT_FALSE(fs::exists(root_ / "outside" / "made")) << "nothing was made through the link";
    if (saved != nullptr) ::setenv("KOV_ROOT", savedRoot.c_str(), 1);
    else ::unsetenv("KOV_ROOT");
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
