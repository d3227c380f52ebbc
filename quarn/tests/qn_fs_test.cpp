/*
 * Runs the directory, file and special-folder calls against real files in a temporary tree. The
 * fixture gives each test a root and builds paths below it; the tests put files there with plain
 * system or stream calls, act through CQnFs or CQnFile, and compare result codes, out values and
 * the content on disk. A listing runs from OpenDir through ReadDir until that fails, then
 * CloseDir; a CQnFile is constructed first and opened afterwards. Several checks make sure that a
 * call which does nothing leaves its out value alone.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <iterator>
#include <fstream>
#include <set>
#include <string>

#include "platform/folders/testing/temp_root.h"
#include "quarn/qn_exception.h"
#include "quarn/qn_fs.h"

namespace {

class QnFsTest : public ::testing::Test {
protected:
    // The variables are set before the test body runs, so that folder lookups land in the tree and
    // not in the folders of the machine. Nothing may be created in the root here, since the first
    // test expects to find it empty.
    void SetUp() override {
        root_ = tree_.Dir();
        tree_.Set("KOV_TEMP_DIR", tree_.Path("tmp"));
        tree_.Unset("KOV_COMMONDATA_DIR");
    }

    std::string Write(const std::string& name, const std::string& content) {
        const std::string path = root_ + "/" + name;
        // The stream is a temporary, so it is closed and its data handed over by the end of this
        // statement, before a caller opens the file.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Without an argument the text ends in "/" and means the root itself. With "sub" it has no
    // final separator, and the kind makes it a directory path.
    CQnFilePath Dir(const std::string& sub = "") const {
        return CQnFilePath(CQnString((root_ + "/" + sub).c_str()), CQnFilePath::kKindDirectory);
    }
    CQnFilePath File(const std::string& name) const {
        return CQnFilePath(CQnString((root_ + "/" + name).c_str()), CQnFilePath::kKindFile);
    }

    kov::testing::TempRoot tree_{"qnfs_"};
    std::string root_;
};

TEST_F(QnFsTest, ListsEmptyDirectoryWithDotEntries) {
    CQnFs fs;
    ASSERT_EQ(fs.OpenDir(Dir(), CQnSecCon()), QN_OK);
    // No preparation is needed: this call reports that it is not supported, and the ReadDir loop
    // below works regardless.
    EXPECT_EQ(fs.PrepareReadDir(), QN_ERR_NOT_SUPPORTED);
    // A set is used because the system returns directory entries in no fixed order.
    std::set<std::string> names;
    CQnFsDirEntry entry;
    while (fs.ReadDir(entry) == QN_OK) {
        names.insert(entry.GetName().GetText());
        EXPECT_FALSE(entry.IsFile());
    }
    EXPECT_EQ(names, (std::set<std::string>{".", ".."}));
    // Reading on after the end fails again instead of starting over, and so does reading after
    // CloseDir.
    EXPECT_EQ(fs.ReadDir(entry), QN_ERR_FAILED);
    EXPECT_EQ(fs.CloseDir(), QN_OK);
    EXPECT_EQ(fs.ReadDir(entry), QN_ERR_FAILED);
    // x.txt does not exist either, yet the code differs from the one for the missing directory,
    // because the kind of the path is judged and not its presence on disk.
    EXPECT_EQ(fs.OpenDir(File("x.txt"), CQnSecCon()), QN_ERR_INVALID_ARG);
    EXPECT_EQ(fs.OpenDir(Dir("missing"), CQnSecCon()), QN_ERR_FAILED);
}

TEST_F(QnFsTest, ListingSkipsInvalidNamesAndReportsKindsAndTimes) {
    Write("a.txt", "1");
    // The file system accepts "|" in a name, but CQnFilePath refuses it. ReadDir must pass over
    // such an entry and go on, as stopping there could lose the entries behind it.
    Write("bad|name", "2");
    ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0700), 0);
    const time_t when = 1'700'000'000;
    struct timespec times[2] = {{when, 0}, {when, 0}};
    // The time is set after the file has been written, since writing would move it again.
    utimensat(AT_FDCWD, (root_ + "/a.txt").c_str(), times, 0);
    setenv("TZ", "UTC", 1);
    // The C library takes up the changed TZ here. With a fixed zone, a conversion through local
    // time gives the same result on each machine.
    tzset();

    CQnFs fs;
    ASSERT_EQ(fs.OpenDir(Dir(), CQnSecCon()), QN_OK);
    std::set<std::string> files, dirs;
    CQnFsDirEntry entry;
    while (fs.ReadDir(entry) == QN_OK) {
        (entry.IsFile() ? files : dirs).insert(entry.GetName().GetText());
        // The check sits inside the loop because the next ReadDir overwrites entry.
        if (std::string(entry.GetName().GetText()) == "a.txt") {
            EXPECT_EQ(entry.GetLastModified().GetSeconds(), static_cast<std::uint32_t>(when));
            CQnString dump;
            entry.DumpCompact(dump);
            EXPECT_STREQ(dump.GetText(), ",CQnFsDirEntry:a.txt");
        }
    }
    EXPECT_EQ(files, (std::set<std::string>{"a.txt"}));
    EXPECT_EQ(dirs, (std::set<std::string>{".", "..", "sub"}));
}

TEST_F(QnFsTest, ExistsDeleteSizeAndTime) {
    Write("data.bin", std::string(1234, 'x'));
    ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0700), 0);
    const CQnSecCon sec;
    struct Row {
        CQnFilePath path;
        int isFile;
        bool exists;
    };
    const Row rows[] = {
        {File("data.bin"), 1, true}, {File("nothing.bin"), 1, false}, {Dir("sub"), 0, true},
        {File("sub"), 1, true},      // a file query finds a directory of that name too
        {Dir("nothing"), 0, false},  {File("data.bin"), 0, false},   // a directory query needs a directory path
    };
    for (const Row& r : rows) EXPECT_EQ(CQnFs::Exists(r.path, sec, r.isFile), r.exists) << r.path.GetFullPath().GetText();

    std::uint64_t size = 0;
    EXPECT_EQ(CQnFs::GetFileSize(File("data.bin"), size, 1), QN_OK);
    EXPECT_EQ(size, 1234u);
    // The flag has to agree with the kind of path. A file path with 0 is an invalid argument, a
    // directory with 0 is not supported, and a directory with 1 ends in an exception instead of a
    // code, so callers have to expect both.
    EXPECT_EQ(CQnFs::GetFileSize(File("data.bin"), size, 0), QN_ERR_INVALID_ARG);
    EXPECT_EQ(CQnFs::GetFileSize(Dir("sub"), size, 0), QN_ERR_NOT_SUPPORTED);
    EXPECT_EQ(CQnFs::GetFileSize(File("nothing.bin"), size, 1), QN_ERR_NOT_EXIST);
    EXPECT_THROW(CQnFs::GetFileSize(Dir("sub"), size, 1), CQnException);

    CQnTime modified;
    EXPECT_EQ(CQnFs::GetLastModified(File("data.bin"), modified, 1), QN_OK);
    EXPECT_GT(modified.GetSeconds(), 1'600'000'000u);
    // The same missing file gives QN_ERR_NOT_EXIST from GetFileSize but the general failure code
    // here.
    EXPECT_EQ(CQnFs::GetLastModified(File("nothing.bin"), modified, 1), QN_ERR_FAILED);
    EXPECT_EQ(CQnFs::GetLastModified(File("data.bin"), modified, 0), QN_ERR_INVALID_ARG);

    // The wrong flag must not delete anything: the next line still finds the directory to remove.
    EXPECT_EQ(CQnFs::Delete(File("sub"), 0), QN_ERR_INVALID_ARG);
    EXPECT_EQ(CQnFs::Delete(Dir("sub"), 0), QN_OK);
    EXPECT_FALSE(CQnFs::Exists(Dir("sub"), sec, 0));
    EXPECT_EQ(CQnFs::Delete(File("data.bin"), 1), QN_OK);
    EXPECT_EQ(CQnFs::Delete(File("data.bin"), 1), QN_ERR_FAILED);
}

TEST_F(QnFsTest, FileReadSeekTellAndEndOfFile) {
    Write("f.txt", "hello world");
    EXPECT_THROW(CQnFile(Dir("x"), CQnSecCon()), CQnException);
    try {
        CQnFile(Dir("x"), CQnSecCon());
    } catch (const CQnException& e) {
        // Both numbers are pinned, so they must not move when lines are added to the throwing
        // source.
        EXPECT_EQ(e.GetSourcePos().GetFileId(), 10011u);
        EXPECT_EQ(e.GetSourcePos().GetLineNo(), 77);
    }
    // The constructor accepts a file that does not exist; the error comes from Open.
    CQnFile missing(File("missing.txt"), CQnSecCon());
    EXPECT_EQ(missing.Open(CQnFile::kModeReadWrite, 0), QN_ERR_NOT_EXIST);
    EXPECT_NE(access((root_ + "/missing.txt").c_str(), F_OK), 0);  // never created

    CQnFile file(File("f.txt"), CQnSecCon());
    ASSERT_EQ(file.Open(CQnFile::kModeReadOnly, 0), QN_OK);
    char buffer[32] = {};
    std::int64_t got = -1;
    const std::int64_t five = 5, zero = 0, ignored = 0;
    EXPECT_EQ(file.Read(buffer, ignored, zero, got), QN_OK);
    EXPECT_EQ(got, -1);  // a count of 0 reads nothing and leaves the count out alone
    EXPECT_EQ(file.Read(buffer, ignored, five, got), QN_OK);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    // Origin 2 counts from the end: 11 bytes minus 5 gives position 6, the start of "world".
    EXPECT_EQ(file.Seek(-5, 2), QN_OK);
    std::int64_t position = 0;
    EXPECT_EQ(file.Tell(position), QN_OK);
    EXPECT_EQ(position, 6);
    // A count above 32 bits is taken whole, not cut to its low half.
    // (A reserve of that size, of which the read touches only the bytes it gets.)
    const std::int64_t huge = 1ll << 32;
    void* reserve = mmap(nullptr, static_cast<std::size_t>(huge), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(reserve, MAP_FAILED);
    EXPECT_EQ(file.Read(reserve, ignored, huge, got), QN_OK);
    EXPECT_EQ(got, 5);
    // The count alone would not prove the point. The low half of 1 << 32 is 0, and a read of 0
    // bytes would leave got at the 5 of the earlier read, but the reserve would then still hold
    // zero bytes.
    EXPECT_EQ(std::string(static_cast<char*>(reserve), 5), "world");
    munmap(reserve, static_cast<std::size_t>(huge));
    // The position is now 11, the end of the file. Unlike a count of 0, this sets got to 0 and has
    // its own code.
    EXPECT_EQ(file.Read(buffer, ignored, five, got), QN_ERR_FILE_EOF);
    EXPECT_EQ(got, 0);
    // Seeking beyond the end is allowed and needs an offset wider than 32 bits. The failed seek to
    // -1 must leave the position alone, which the dump shows with 8589934592.
    EXPECT_EQ(file.Seek(1ll << 33, 0), QN_OK);
    EXPECT_EQ(file.Tell(position), QN_OK);
    EXPECT_EQ(position, 1ll << 33);
    EXPECT_EQ(file.Seek(-1, 0), QN_ERR_FAILED);
    CQnString dump;
    file.Dump(dump);
    EXPECT_EQ(std::string(dump.GetText()), ",CQnFile:" + root_ + "/f.txt (ReadOnly)\nCurrent position: 8589934592");
    EXPECT_EQ(file.Close(), QN_OK);
    EXPECT_EQ(file.Close(), QN_ERR_FAILED);

    CQnFile appender(File("f.txt"), CQnSecCon());
    // With 1 as the second argument the file opens positioned at its end, here behind the 11 bytes
    // of "hello world".
    ASSERT_EQ(appender.Open(CQnFile::kModeReadWrite, 1), QN_OK);
    EXPECT_EQ(appender.Tell(position), QN_OK);
    EXPECT_EQ(position, 11);
}

TEST_F(QnFsTest, WritesTimesAndSharingGoThroughTheKelFileLayer) {
    const std::string path = Write("w.txt", "xxxxx");
    // Last-write times come from the Kel file layer, which holds none before 1980.
    struct Row {
        std::time_t mtime;
        std::uint32_t seconds;
    };
    // A time of 1000 is raised to 315532800; that value itself and later ones come back unchanged.
    const Row rows[] = {{1000, 315532800u}, {315532800, 315532800u}, {1'700'000'000, 1'700'000'000u}};
    for (const Row& r : rows) {
        const timespec times[2] = {{r.mtime, 0}, {r.mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        CQnTime modified;
        ASSERT_EQ(CQnFs::GetLastModified(File("w.txt"), modified, 1), QN_OK);
        EXPECT_EQ(modified.GetSeconds(), r.seconds) << r.mtime;
    }

    CQnFile writer(File("w.txt"), CQnSecCon());
    ASSERT_EQ(writer.Open(CQnFile::kModeReadWrite, 0), QN_OK);
    // The unshared opening keeps the time query's shared opening out.
    CQnTime modified;
    EXPECT_EQ(CQnFs::GetLastModified(File("w.txt"), modified, 1), QN_ERR_FAILED);
    const std::int64_t three = 3, zero = 0;
    std::int64_t written = -1;
    EXPECT_EQ(writer.Write("abc", zero, written), QN_OK);
    EXPECT_EQ(written, -1);
    // These bytes replace the first three of "xxxxx" and leave "abcxx", so opening for writing
    // neither empties the file nor inserts. The "!" goes behind them after the seek to the end.
    EXPECT_EQ(writer.Write("abc", three, written), QN_OK);
    EXPECT_EQ(written, 3);
    ASSERT_EQ(writer.Seek(0, 2), QN_OK);
    EXPECT_EQ(writer.Write("!", 1, written), QN_OK);
    EXPECT_EQ(writer.Close(), QN_OK);
    // Once Close has given up the unshared opening, the same query succeeds.
    EXPECT_EQ(CQnFs::GetLastModified(File("w.txt"), modified, 1), QN_OK);
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "abcxx!");

    CQnFile reader(File("w.txt"), CQnSecCon());
    ASSERT_EQ(reader.Open(CQnFile::kModeReadOnly, 0), QN_OK);
    EXPECT_EQ(reader.Write("abc", three, written), QN_ERR_FAILED);  // opened for reading only
}

TEST_F(QnFsTest, UnsharedOpenAgainstAnotherProcess) {
    const std::string path = Write("held.txt", "data");
    // Two pipes order the processes without timed waits: through ready the child reports that it
    // holds the lock, and closing release lets it go.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(release[1]);  // else the child would hold its own release pipe open
        close(ready[0]);
        const int fd = open(path.c_str(), O_RDWR);
        // LOCK_NB keeps the child from waiting for the lock. A failure is reported as '0', which
        // stops the parent at its ASSERT.
        const char ok = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
        (void)!write(ready[1], &ok, 1);
        char c;
        (void)!read(release[0], &c, 1);  // holds the file until the parent closes the pipe
        // _exit skips the exit handlers and the flushing of stream buffers inherited from the
        // parent, which could otherwise print the same output twice.
        _exit(0);
    }
    // Without its own copy of the write end, the parent reads an end of file if the child dies
    // before reporting, instead of blocking for good.
    close(ready[1]);
    close(release[0]);
    char ok = '0';
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');

    CQnFile writer(File("held.txt"), CQnSecCon());
    EXPECT_EQ(writer.Open(CQnFile::kModeReadWrite, 0), QN_ERR_FILE_IN_USE);
    CQnFile reader(File("held.txt"), CQnSecCon());
    EXPECT_EQ(reader.Open(CQnFile::kModeReadOnly, 0), QN_ERR_FILE_IN_USE);

    close(release[1]);
    int status = 0;
    // The lock ends with the child's descriptor, so the parent waits for the child before it tries
    // again. The same CQnFile is used: a failed Open does not spoil the object.
    waitpid(child, &status, 0);
    close(ready[0]);
    EXPECT_EQ(writer.Open(CQnFile::kModeReadWrite, 0), QN_OK);
    // Within the process the unshared opening excludes a second one too.
    CQnFile second(File("held.txt"), CQnSecCon());
    // A lock owned by the process as a whole, such as an fcntl record lock, would let this second
    // opening through.
    EXPECT_EQ(second.Open(CQnFile::kModeReadOnly, 0), QN_ERR_FILE_IN_USE);
}

TEST_F(QnFsTest, SpecialFoldersAndNumbers) {
    CQnFilePath temp;
    ASSERT_EQ(QnGetSpecialFolder(QN_SPECIAL_FOLDER_TEMP, temp), QN_OK);
    EXPECT_EQ(std::string(temp.GetFullPath().GetText()), root_ + "/tmp/");
    EXPECT_TRUE(temp.IsDirectory());
    CQnFilePath common;
    ASSERT_EQ(QnGetSpecialFolder(QN_SPECIAL_FOLDER_COMMON_APPDATA, common), QN_OK);
    // With its variable unset in SetUp, the common folder is expected to be the root of the tree.
    EXPECT_EQ(std::string(common.GetFullPath().GetText()), root_ + "/");
    CQnFilePath untouched(CQnString("/keep/"), 0);
    EXPECT_EQ(QnGetSpecialFolder(7, untouched), QN_ERR_FAILED);
    EXPECT_STREQ(untouched.GetFullPath().GetText(), "/keep/");

    struct Row {
        const char* text;
        std::uint16_t code;
        std::uint32_t value;
    };
    // The value starts at 7, so a 7 in the last column means that the failed parse wrote nothing.
    // 4294967295 is the largest 32-bit value; one more gives 5001, while an empty text or one with
    // a character that is no digit gives 5003.
    const Row rows[] = {{"0", 0, 0}, {"4294967295", 0, 4294967295u}, {"4294967296", 5001, 7},
                        {"12a", 5003, 7}, {"", 5003, 7}, {"-1", 5003, 7}};
    for (const Row& r : rows) {
        std::uint32_t value = 7;
        EXPECT_EQ(QnParseUInt32(r.text, value), r.code) << r.text;
        EXPECT_EQ(value, r.value) << r.text;
    }
}

TEST_F(QnFsTest, Dumps) {
    CQnFs fs;
    CQnString out;
    fs.Dump(out);
    EXPECT_STREQ(out.GetText(), ",CQnFs:Handle:0x0xffffffff sdata:0x0x00000000  m_b=FALSE");
    ASSERT_EQ(fs.OpenDir(Dir(), CQnSecCon()), QN_OK);
    // Dumps append, so the string has to be emptied before the next one is compared as a whole.
    out.Release();
    fs.DumpCompact(out);
    EXPECT_EQ(std::string(out.GetText()), ",CQnFs:" + root_ + "/");
    out.Release();
    fs.Dump(out);
    // The handle printed for an open directory is not predictable, so only the flag is looked for.
    EXPECT_NE(std::string(out.GetText()).find(" m_b=TRUE"), std::string::npos);
}

}  // namespace
