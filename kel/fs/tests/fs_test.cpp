// File operations of the FS module: modes, sharing, errors, renames,
// history rotation, folders and the statistics.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>

#include "kel/fs/fs.h"
#include "kel/init/kel_init.h"
#include "kel/tas/tas.h"
#include "kel/tas/tests/tas_fixture.h"
#include "platform/clock/clock.h"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are. A file that cannot be opened also reads as "", so tests
// that must tell missing from empty ask fs::exists.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next call opens it. An existing file is emptied first.
void WriteText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Gives each test its own root with a folder "files" in it. Tests work in dir_ and put what must
// stay untouched beside it, directly under root_.
class FsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tas_test::PrivateRoot(&tree_, "kel_fs");
        dir_ = root_ / "files";
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        // The owner's rights are put back before tree_ is let go, in case a test took them away;
        // the error_code overload keeps a failure here from throwing.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
        tree_.reset();
    }
    // Returns a temporary, so P(...).c_str() is valid only to the end of the full expression that
    // uses it.
    std::string P(const std::string& name) const { return (dir_ / name).string(); }
    std::optional<kov::testing::TempRoot> tree_;
    fs::path root_;
    fs::path dir_;
};

TEST_F(FsTest, WriteReadSeekAndTime) {
    FsHandle h = FS_INVALID_HANDLE;
    ASSERT_EQ(FsFileOpen(P("data.bin").c_str(), FS_MODE_READWRITE | FS_MODE_CREATE_TRUNCATE,
                         FS_FLAG_NORMAL_ATTRIBUTES, &h),
              KEL_OK);
    ASSERT_NE(h, FS_INVALID_HANDLE);
    std::uint32_t n = 0;
    EXPECT_EQ(FsFileWrite(h, "0123456789", 10, &n), KEL_OK);
    EXPECT_EQ(n, 10u);
    struct Case {
        std::int32_t distance;
        int method;
        std::uint32_t want;
    };
    // The rows build on each other: 3 from the start, 3 + 2 = 5 from the current position, 10 - 4
    // = 6 from the end, then 1 from the start again. Reordering them changes the second result.
    const Case cases[] = {{3, 0, 3}, {2, 1, 5}, {-4, 2, 6}, {1, 9, 1} /* unknown method: from the start */};
    for (const Case& c : cases) {
        std::uint32_t pos = 99;
        EXPECT_EQ(FsFileSeek(h, c.distance, c.method, &pos), KEL_OK);
        EXPECT_EQ(pos, c.want) << c.distance << "/" << c.method;
    }
    char buf[16] = {};
    EXPECT_EQ(FsFileRead(h, buf, sizeof buf, &n), KEL_OK);
    // The last seek left the position at 1, so 9 of the 10 bytes remain; a read that meets the end
    // succeeds with a count below the 16 wanted.
    EXPECT_EQ(std::string(buf, n), "123456789");
    std::uint32_t pos = 0;
    EXPECT_EQ(FsFileSeek(h, -20, 0, &pos), FS_ERR_NOT_FOUND);  // before the start
    std::uint32_t secs = 0;
    EXPECT_EQ(FsFileTimeGet(h, &secs), KEL_OK);
    // The file time is in seconds on the same scale as time(); the margin of 120 allows for a slow
    // run.
    EXPECT_NEAR(static_cast<double>(secs), static_cast<double>(::time(nullptr)), 120.0);
    EXPECT_EQ(FsFileClose(h), KEL_OK);

    // Append moves to the end after opening.
    ASSERT_EQ(FsFileOpen(P("data.bin").c_str(), FS_MODE_WRITE | FS_MODE_APPEND, 0, &h), KEL_OK);
    // Written at position 0, the two bytes would give "AB23456789" instead of following the ten
    // digits.
    EXPECT_EQ(FsFileWrite(h, "AB", 2, &n), KEL_OK);
    EXPECT_EQ(FsFileCloseEx(h, 0), KEL_OK);
    EXPECT_EQ(ReadAll(P("data.bin")), "0123456789AB");
}

TEST_F(FsTest, ErrorsMapToFsCodes) {
    // A recognisable value that no open here returns, to show below that a failing open leaves the
    // output alone.
    FsHandle h = 1234;
    struct Case {
        const char* what;
        KelErr got;
        KelErr want;
    };
    std::uint32_t n = 7;
    char buf[4];
    const std::string longPath(1024, 'a');
    WriteText(P("exists.txt"), "x");
    fs::create_directories(dir_ / "full");
    WriteText(dir_ / "full" / "inner", "x");
    // The calls run while the table is being built, in row order, so the files and folders they
    // need must exist before this point. The loop below only compares the stored results.
    const Case cases[] = {
        {"missing file", FsFileOpen(P("missing.txt").c_str(), FS_MODE_READ, 0, &h), FS_ERR_NO_FILE},
        {"missing folder", FsFileOpen(P("nodir/x.txt").c_str(), FS_MODE_WRITE | FS_MODE_OPEN_OR_CREATE, 2, &h),
         FS_ERR_NO_FILE},
        {"empty path", FsFileOpen("", FS_MODE_READ, 0, &h), FS_ERR_PATH},
        {"null path", FsFileOpen(nullptr, FS_MODE_READ, 0, &h), FS_ERR_PATH},
        {"1024 characters", FsFileOpen(longPath.c_str(), FS_MODE_READ, 0, &h), FS_ERR_PATH},
        {"read -1", FsFileRead(FS_INVALID_HANDLE, buf, 4, &n), FS_ERR_HANDLE},
        {"write -1", FsFileWrite(FS_INVALID_HANDLE, buf, 4, &n), FS_ERR_HANDLE},
        {"close -1", FsFileClose(FS_INVALID_HANDLE), FS_ERR_HANDLE},
        {"delete missing", FsFileDelete(P("missing.txt").c_str()), FS_ERR_NO_FILE},
        {"mkdir existing", FsDirCreate(P("full").c_str()), FS_ERR_EXISTS},
        {"rmdir not empty", FsDirRemove(P("full").c_str()), FS_ERR_EXISTS},
        {"rmdir missing", FsDirRemove(P("gone").c_str()), FS_ERR_NO_FILE},
        {"file as folder", FsFileOpen(P("exists.txt/x").c_str(), FS_MODE_READ, 0, &h), FS_ERR_NO_FILE},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(h, 1234);  // never touched by a failing open
    // The 7 set above is gone: a transfer refused for its handle still reports 0 bytes.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(FsErrMap(0), KEL_OK);
    EXPECT_EQ(FsErrMap(EACCES), FS_ERR_PATH);
    EXPECT_EQ(FsErrMap(EWOULDBLOCK), FS_ERR_SHARING);
    EXPECT_EQ(FsErrMap(EDEADLK), FS_ERR_LOCK);
    // EIO has no FS code of its own and so takes the catch-all.
    EXPECT_EQ(FsErrMap(EIO), FS_ERR_OTHER);
}

TEST_F(FsTest, CreateWithoutNormalAttributesIsReadOnly) {
    FsHandle h = FS_INVALID_HANDLE;
    // Flags of 0 leave out FS_FLAG_NORMAL_ATTRIBUTES, which makes the new file read-only.
    ASSERT_EQ(FsFileOpen(P("ro.txt").c_str(), FS_MODE_WRITE | FS_MODE_CREATE_TRUNCATE, 0, &h), KEL_OK);
    std::uint32_t n = 0;
    EXPECT_EQ(FsFileWrite(h, "abc", 3, &n), KEL_OK);  // the creating open may still write
    EXPECT_EQ(FsFileClose(h), KEL_OK);
    struct stat st {};
    ASSERT_EQ(::stat(P("ro.txt").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    // Root may write to a file of mode 0444, so the refusal can be checked only for other users.
    if (::geteuid() != 0) {
        EXPECT_EQ(FsFileOpen(P("ro.txt").c_str(), FS_MODE_WRITE, 0, &h), FS_ERR_PATH);
    }
    ASSERT_EQ(FsFileOpen(P("rw.txt").c_str(), FS_MODE_WRITE | FS_MODE_OPEN_OR_CREATE, FS_FLAG_NORMAL_ATTRIBUTES, &h),
              KEL_OK);
    EXPECT_EQ(FsFileClose(h), KEL_OK);
    ASSERT_EQ(::stat(P("rw.txt").c_str(), &st), 0);
    // Normal attributes mean read and write for the owner, read for the group and nothing for
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A create-or-truncate open makes a new file under the name: a symbolic
// link or a hard link planted there is replaced, its file keeps its bytes,
// and the name holds what was written; a folder there is refused as before.
// The handle has the open's own access (a write-only one cannot read).
TEST_F(FsTest, CreatingAFileAnewReplacesWhatStandsUnderItsNameNeverWritingThroughIt) {
    const fs::path victim = root_ / "victim.txt";
    // make prepares what stands under the name before the open. The lambdas capture nothing, so
    // they convert to plain function pointers and get both paths as arguments.
    struct Plant {
        const char* what;
        void (*make)(const fs::path& victim, const fs::path& name);
        KelErr want;
    } plants[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}, KEL_OK},
        {"a file", [](const fs::path&, const fs::path& name) { WriteText(name, "a longer old text"); }, KEL_OK},
        {"a symbolic link", [](const fs::path& v, const fs::path& name) { fs::create_symlink(v, name); }, KEL_OK},
        {"a dangling link",
         [](const fs::path& v, const fs::path& name) { fs::create_symlink(v.parent_path() / "made.txt", name); },
         KEL_OK},
        {"a hard link", [](const fs::path& v, const fs::path& name) { fs::create_hard_link(v, name); }, KEL_OK},
        {"a folder", [](const fs::path&, const fs::path& name) { fs::create_directories(name / "inner"); },
         FS_ERR_PATH},
    };
    int number = 0;
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.what);
        WriteText(victim, "keep");
        // Each row has a name of its own, so what one row leaves behind cannot affect the next.
        const fs::path name = dir_ / ("anew" + std::to_string(number++) + ".txt");
        plant.make(victim, name);
        FsHandle h = FS_INVALID_HANDLE;
        ASSERT_EQ(FsFileOpen(name.c_str(), FS_MODE_WRITE | FS_MODE_CREATE_TRUNCATE, FS_FLAG_NORMAL_ATTRIBUTES, &h),
                  plant.want);
        // Checked before anything is written: an open that truncated through a link would already
        // have emptied the victim.
        EXPECT_EQ(ReadAll(victim), "keep");
        // Opening through the dangling link would have created its target.
        EXPECT_FALSE(fs::exists(root_ / "made.txt"));
        if (plant.want != KEL_OK) {
            EXPECT_EQ(h, FS_INVALID_HANDLE);
            // The refused folder must also keep its content, not just its name.
            EXPECT_TRUE(fs::is_directory(name / "inner"));
            continue;
        }
        std::uint32_t n = 0;
        EXPECT_EQ(FsFileWrite(h, "new", 3, &n), KEL_OK);
        char buf[4];
        // The descriptor is open, but reading from it gives the same code as an invalid handle.
        EXPECT_EQ(FsFileRead(h, buf, sizeof buf, &n), FS_ERR_HANDLE) << "a write-only handle";
        EXPECT_EQ(FsFileClose(h), KEL_OK);
        struct stat st {};
        // lstat looks at the name itself; stat would follow a symbolic link that was left in place
        // and report a regular file.
        ASSERT_EQ(::lstat(name.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // A name still sharing its file with the victim would have a count of 2.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        EXPECT_EQ(ReadAll(name), "new");
        EXPECT_EQ(ReadAll(victim), "keep");
    }
    // Nothing but the files named is left in the folder (no temporary file).
    int entries = 0;
    // Each comparison adds 0 or 1, so this counts names beginning with "."; the iterator itself
    // leaves out "." and "..".
    for (const auto& entry : fs::directory_iterator(dir_)) entries += entry.path().filename().string()[0] == '.';
    EXPECT_EQ(entries, 0);
}

// A file that another open holds unshared is not emptied by a create-or-
// truncate open: that open fails with the sharing code and the file keeps
// its bytes; one held shared is replaced for a sharing open.
TEST_F(FsTest, CreatingAnewAFileHeldUnsharedFailsAndKeepsIt) {
    // held is the mode of the first open, anew that of the second, which gets
    // FS_MODE_CREATE_TRUNCATE added at the call. Either side asking for no sharing is enough for a
    // conflict.
    struct Case {
        std::uint32_t held, anew;
        KelErr want;
        const char* after;
    } cases[] = {
        {FS_MODE_READ | FS_MODE_NO_SHARING, FS_MODE_WRITE, FS_ERR_SHARING, "old bytes"},
        {FS_MODE_READ, FS_MODE_WRITE | FS_MODE_NO_SHARING, FS_ERR_SHARING, "old bytes"},
        {FS_MODE_READ, FS_MODE_WRITE, KEL_OK, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "held " << c.held << " anew " << c.anew);
        // Written anew for each row, so every row starts from the same bytes.
        WriteText(P("held.txt"), "old bytes");
        FsHandle held = FS_INVALID_HANDLE, anew = FS_INVALID_HANDLE;
        ASSERT_EQ(FsFileOpen(P("held.txt").c_str(), c.held, 0, &held), KEL_OK);
        EXPECT_EQ(FsFileOpen(P("held.txt").c_str(), c.anew | FS_MODE_CREATE_TRUNCATE, 2, &anew), c.want);
        if (anew != FS_INVALID_HANDLE) FsFileClose(anew);
        FsFileClose(held);
        // held is closed by now, and the name is read afresh: "" in the last row is the new file,
        // to which nothing was written.
        EXPECT_EQ(ReadAll(P("held.txt")), c.after);
    }
}

// The folder of a created or renamed file is reached with no symbolic link
// below the root: a link planted on the way is refused (7376) and nothing is
// made or moved where it leads.
TEST_F(FsTest, ALinkOnTheWayToTheFolderOfACreateOrARenameIsRefused) {
    fs::create_directories(root_ / "elsewhere");
    WriteText(root_ / "elsewhere" / "a.txt", "theirs");
    // "via" stands inside the test folder but leads out of it, to a file that a followed link
    // would empty or rename.
    fs::create_directory_symlink(root_ / "elsewhere", dir_ / "via");
    FsHandle h = FS_INVALID_HANDLE;
    EXPECT_EQ(FsFileOpen(P("via/a.txt").c_str(), FS_MODE_WRITE | FS_MODE_CREATE_TRUNCATE, 2, &h), FS_ERR_PATH);
    EXPECT_EQ(h, FS_INVALID_HANDLE);
    // The same link is refused on the rename path, so the file keeps its old name as well as its
    // bytes.
    EXPECT_EQ(FsFileRename(P("via/a.txt").c_str(), "b.txt"), FS_ERR_PATH);
    EXPECT_EQ(ReadAll(root_ / "elsewhere" / "a.txt"), "theirs");
    EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "b.txt"));
}

TEST_F(FsTest, NoSharingConflictsInThisProcess) {
    WriteText(P("shared.txt"), "x");
    struct Case {
        std::uint32_t first;
        std::uint32_t second;
        KelErr want;
    };
    // An unshared open conflicts whether it comes first (second row) or second (third row); two
    // plain opens get along.
    const Case cases[] = {
        {FS_MODE_READ, FS_MODE_READ, KEL_OK},
        {FS_MODE_READ | FS_MODE_NO_SHARING, FS_MODE_READ, FS_ERR_SHARING},
        {FS_MODE_WRITE, FS_MODE_READ | FS_MODE_NO_SHARING, FS_ERR_SHARING},
        {FS_MODE_WRITE | FS_MODE_NO_SHARING, FS_MODE_WRITE | FS_MODE_NO_SHARING, FS_ERR_SHARING},
    };
    for (const Case& c : cases) {
        FsHandle a = FS_INVALID_HANDLE, b = FS_INVALID_HANDLE;
        ASSERT_EQ(FsFileOpen(P("shared.txt").c_str(), c.first, 0, &a), KEL_OK);
        EXPECT_EQ(FsFileOpen(P("shared.txt").c_str(), c.second, 0, &b), c.want) << c.first << "/" << c.second;
        // Both handles must be closed before the next row, or the lock of this one would decide
        // its result.
        if (b != FS_INVALID_HANDLE) FsFileClose(b);
        FsFileClose(a);
    }
    // After the close the file is free again.
    FsHandle h = FS_INVALID_HANDLE;
    EXPECT_EQ(FsFileOpen(P("shared.txt").c_str(), FS_MODE_READ | FS_MODE_NO_SHARING, 0, &h), KEL_OK);
    FsFileClose(h);
}

TEST_F(FsTest, AnotherProcessHoldingTheFileMakesAnUnsharedOpenFail) {
    const std::string path = P("held.txt");
    WriteText(path, "x");
    // ready carries the child's report to the parent, release the parent's permission to end back
    // to the child.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child locks with plain open and flock and no FS call, so the conflict below shows
        // that FS respects flock locks of other processes.
        const int fd = ::open(path.c_str(), O_RDONLY);
        const char ok = (fd >= 0 && ::flock(fd, LOCK_SH) == 0) ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        // The child blocks here with its lock held until the parent writes to release.
        char c;
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char ok = 0;
    // Waiting for the report makes sure the lock is held before the open below; without it the two
    // processes would race.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    FsHandle h = FS_INVALID_HANDLE;
    // The child holds a shared lock, which rules out an exclusive one but not the further shared
    // one taken below.
    EXPECT_EQ(FsFileOpen(path.c_str(), FS_MODE_READ | FS_MODE_NO_SHARING, 0, &h), FS_ERR_SHARING);
    EXPECT_EQ(h, FS_INVALID_HANDLE);
    ASSERT_EQ(FsFileOpen(path.c_str(), FS_MODE_READ, 0, &h), KEL_OK);  // a sharing open still works
    FsFileClose(h);
    (void)!::write(release[1], "x", 1);
    // Waiting for the child to end makes sure its descriptor is closed and its lock gone before
    // the unshared open is tried again.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(FsFileOpen(path.c_str(), FS_MODE_READ | FS_MODE_NO_SHARING, 0, &h), KEL_OK);
    FsFileClose(h);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(FsTest, RenameStaysInTheOldFolder) {
    struct Case {
        const char* oldName;
        const char* newName;
        const char* want;
    };
    // A folder part in the new name is dropped, with either separator: "d:\y\f.txt" becomes
    // "f.txt" beside the old file.
    const Case cases[] = {
        {"a.txt", "b.txt", "b.txt"},
        {"c.txt", "/elsewhere/d.txt", "d.txt"},
        {"e.txt", "d:\\y\\f.txt", "f.txt"},
    };
    for (const Case& c : cases) {
        // Each file holds its own old name as text, so the content found under the new name shows
        // which file was moved.
        WriteText(P(c.oldName), c.oldName);
        EXPECT_EQ(FsFileRename(P(c.oldName).c_str(), c.newName), KEL_OK) << c.newName;
        EXPECT_FALSE(fs::exists(P(c.oldName)));
        EXPECT_EQ(ReadAll(P(c.want)), c.oldName) << c.newName;
    }
}

TEST_F(FsTest, HistoryRotatesNumberedFiles) {
    WriteText(P("mem0.log"), "newest");
    WriteText(P("mem1.log"), "middle");
    WriteText(P("mem2.log"), "oldest");
    // With a count of 3, number 2 is deleted, then 1 becomes 2 and 0 becomes 1. The highest number
    // has to move first, or a rename would land on a file not yet moved.
    EXPECT_EQ(FsFileHistory(dir_.c_str(), "mem", "log", 3), KEL_OK);
    EXPECT_FALSE(fs::exists(P("mem0.log")));
    EXPECT_EQ(ReadAll(P("mem1.log")), "newest");
    EXPECT_EQ(ReadAll(P("mem2.log")), "middle");
    EXPECT_FALSE(fs::exists(P("mem3.log")));
    // With gaps: a missing number gives that rename's error, the rest still moves.
    WriteText(P("mem0.log"), "again");
    // The folder is accepted with a closing separator too. All three numbers exist here: "middle"
    // is deleted, "newest" goes to 2 and "again" to 1.
    EXPECT_EQ(FsFileHistory((dir_.string() + "/").c_str(), "mem", "log", 3), KEL_OK);
    EXPECT_EQ(ReadAll(P("mem1.log")), "again");
    EXPECT_EQ(ReadAll(P("mem2.log")), "newest");
    // A count of 1 only deletes number 0.
    WriteText(P("one0.txt"), "x");
    EXPECT_EQ(FsFileHistory(dir_.c_str(), "one", "txt", 1), KEL_OK);
    EXPECT_FALSE(fs::exists(P("one0.txt")));
    // With no numbered file at all, the call reports the missing file instead of success.
    EXPECT_EQ(FsFileHistory(dir_.c_str(), "none", "txt", 2), FS_ERR_NO_FILE);
}

TEST_F(FsTest, FoldersAndCurrentFolder) {
    EXPECT_EQ(FsDirCreate(P("sub").c_str()), KEL_OK);
    EXPECT_TRUE(fs::is_directory(P("sub")));
    FsHandle h = FS_INVALID_HANDLE;
    // FS_MODE_DIRECTORY is the value 3 of the two low bits, not a flag of its own, so it equals
    // write and read-write combined. In this mode the create flag does not stop a folder from
    // being opened, whereas the write open of a folder is refused.
    EXPECT_EQ(FsFileOpen(P("sub").c_str(), FS_MODE_DIRECTORY | FS_MODE_CREATE_TRUNCATE, 0, &h), KEL_OK);
    EXPECT_EQ(FsFileCloseEx(h, 0), KEL_OK);
    EXPECT_EQ(FsDirRemove(P("sub").c_str()), KEL_OK);
    char cwd[FS_PATH_MAX];
    ASSERT_EQ(FsCurDirGet(cwd, sizeof cwd), KEL_OK);
    EXPECT_EQ(fs::path(cwd), fs::current_path());
    // Two bytes can hold only "/" and its terminator, so this check relies on a current folder
    // other than the root.
    char tiny[2];
    EXPECT_EQ(FsCurDirGet(tiny, sizeof tiny), FS_ERR_CURDIR);
}

TEST_F(FsTest, StatisticsRunUnderTheirDiagnosticMutex) {
    kov::ScopedManualClock clock;  // every lock then waits exactly 0 ms
    tas_test::TraceLines trace;
    // The arguments are parsed before TraceInit, and the task manager starts before FS; the
    // shutdown below runs in the opposite order.
    KelInitArgParse("--kel-fs-stat 1 --kel-trace-level 5 -%+");
    TraceInit();
    ASSERT_EQ(TasMgrInit(), KEL_OK);
    ASSERT_EQ(FsMgrInit(), KEL_OK);
    FsHandle h = FS_INVALID_HANDLE;
    ASSERT_EQ(FsFileOpen(P("s.txt").c_str(), FS_MODE_WRITE | FS_MODE_CREATE_TRUNCATE, 2, &h), KEL_OK);
    std::uint32_t n = 0;
    FsFileWrite(h, "abc", 3, &n);
    FsFileWrite(h, "def", 3, &n);
    FsFileClose(h);
    // The trace is examined after FS has shut down but before TasMgrExit and TraceExit.
    EXPECT_EQ(FsMgrExit(), KEL_OK);
    // Open, two writes and the close: four locks of "FileStatistik".
    EXPECT_TRUE(trace.Contains("DIA_ FileStatistik-Mutex, Handle"));
    // With each wait at 0 ms, all four locks fall into the first count and the others stay 0.
    EXPECT_TRUE(trace.Contains("DIA_ latency(4,0,0,0,0,0 | 0)"));
    EXPECT_FALSE(trace.Contains("DIA_ FsFkt-Mutex"));  // never locked
    TasMgrExit();
    TraceExit();
    KelInitArgClear();
    // The trace is started again with the arguments cleared, so the settings of this test do not
    // carry over to later ones.
    TraceInit();
}

}  // namespace
