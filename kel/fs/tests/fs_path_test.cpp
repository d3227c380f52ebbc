/*
 * Runs the path helpers over tables of inputs and expected texts, then over buffers that are just
 * large enough or too small. The tables mix both separators, since the helpers accept either. The
 * size tests also look at what a refused call leaves behind: an unchanged path, an empty text, or
 * untouched bytes beyond the given size.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kel/fs/fs.h"
#include "kel/log/log.h"

namespace {

// One join: path is the buffer's content before the call, expected its content after it.
struct CatCase {
    const char* path;
    const char* part;
    const char* expected;
};

TEST(FsPathCat, JoinsWithExactlyOneSlash) {
    const CatCase cases[] = {
        {"c:\\dir\\", "\\\\file", "c:\\dir/file"},  // one trailing separator replaced, leading ones skipped
        {"", "\\file", "\\file"},                    // empty path takes the part unchanged
        {"/var/lib", "kel", "/var/lib/kel"},
        {"/var/lib/", "/kel", "/var/lib/kel"},
        {"/var/lib//", "kel", "/var/lib//kel"},      // only one trailing separator goes
        {"a", "", "a/"},
        {"/", "x", "/x"},
    };
    for (const CatCase& c : cases) {
        char buffer[64];
        // FsPathCat writes into its first argument, so each row's literal is copied to a writable
        // buffer with room to grow.
        std::snprintf(buffer, sizeof buffer, "%s", c.path);
        EXPECT_EQ(FsPathCat(buffer, c.part, sizeof buffer), 0) << c.path << " + " << c.part;
        EXPECT_STREQ(buffer, c.expected) << c.path << " + " << c.part;
    }
}

TEST(FsPathCat, LeavesThePathUnchangedWhenTheResultDoesNotFit) {
    char buffer[8] = "/abc";
    // "/abc/def" needs 9 bytes with its terminator.
    EXPECT_EQ(FsPathCat(buffer, "def", sizeof buffer), FS_PATH_ERR_TOO_SMALL);
    EXPECT_STREQ(buffer, "/abc");
    // 4 + 1 + 2 + 1 = 8 bytes fill the buffer exactly; the join also shows that the refused call
    // above left a usable path.
    EXPECT_EQ(FsPathCat(buffer, "de", sizeof buffer), 0);
    EXPECT_STREQ(buffer, "/abc/de");

    char empty[4] = "";
    // This takes the branch for an empty path, where no separator is added: 4 characters and the
    // terminator need 5 bytes.
    EXPECT_EQ(FsPathCat(empty, "abcd", sizeof empty), FS_PATH_ERR_TOO_SMALL);
    EXPECT_STREQ(empty, "");
}

// dir keeps its closing separator, so dir and name together give the path again, except where a
// name beginning with "." is dropped.
struct SplitCase {
    const char* path;
    const char* dir;
    const char* name;
};

TEST(FsPathSplit, SplitsBehindTheLastSeparatorOfEitherKind) {
    const SplitCase cases[] = {
        {"c:\\dir\\.pers", "c:\\dir\\", ""},  // a name that begins with "." is no name
        {"/a/b/c.txt", "/a/b/", "c.txt"},
        {"/a\\b/c", "/a\\b/", "c"},
        {"name.ext", "", "name.ext"},
        {"/a/b/", "/a/b/", ""},
        {"", "", ""},
    };
    for (const SplitCase& c : cases) {
        char dir[64];
        char name[64];
        EXPECT_EQ(FsPathSplit(c.path, dir, sizeof dir, name, sizeof name), 0) << c.path;
        EXPECT_STREQ(dir, c.dir) << c.path;
        EXPECT_STREQ(name, c.name) << c.path;
    }
    char name[8];
    // A null output is skipped and not treated as too small, so its size of 0 causes no error.
    EXPECT_EQ(FsPathSplit("/x/y", nullptr, 0, name, sizeof name), 0);
    EXPECT_STREQ(name, "y");
}

TEST(FsPathSplit, RefusesADirectoryOf1024CharactersAndSmallBuffers) {
    std::string longDir(1023, 'd');
    longDir += "/name";  // directory part with its separator: 1024 characters
    // Larger than the directory part, so the refusal comes from the 1024 limit and not from the
    // buffer size.
    char dir[2048];
    char name[64];
    EXPECT_EQ(FsPathSplit(longDir.c_str(), dir, sizeof dir, name, sizeof name), FS_PATH_ERR_DIR_TOO_LONG);
    EXPECT_EQ(LogLastCodeGet(), FS_PATH_ERR_DIR_TOO_LONG) << "the refusal goes to the error log";

    // 1022 characters and the separator make 1023, the longest directory part that is accepted.
    std::string fits(1022, 'd');
    fits += "/name";
    EXPECT_EQ(FsPathSplit(fits.c_str(), dir, sizeof dir, name, sizeof name), 0);
    EXPECT_STREQ(name, "name");

    char smallDir[4];
    // "/abc/" needs 6 bytes and fails, yet the name is still delivered beside the error.
    EXPECT_EQ(FsPathSplit("/abc/def", smallDir, sizeof smallDir, name, sizeof name), FS_PATH_ERR_TOO_SMALL);
    EXPECT_STREQ(smallDir, "");
    EXPECT_STREQ(name, "def");
}

// One row per path: what each getter gives.
struct PartsCase {
    // base and ext together give fileName; dirName lacks the separator that FsPathSplit would
    // keep.
    const char* path;
    const char* fileName;
    const char* base;
    const char* ext;  // null: no extension (7303)
    const char* dirName;
};

TEST(FsPathParts, NameBaseExtensionAndDirectory) {
    const PartsCase cases[] = {
        {"c:\\a.b\\name", "name", "name", nullptr, "c:\\a.b"},  // the dot sits in a directory
        {"/var/lib/oem1f.exe", "oem1f.exe", "oem1f", ".exe", "/var/lib"},
        {"archive.tar.gz", "archive.tar.gz", "archive.tar", ".gz", ""},
        {"/x/.pers", ".pers", "", ".pers", "/x"},
        {"dir\\sub/file.", "file.", "file", ".", "dir\\sub"},
        {"/top", "top", "top", nullptr, ""},
        {"", "", "", nullptr, ""},
    };
    for (const PartsCase& c : cases) {
        char buffer[64];
        EXPECT_EQ(FsFileNameGet(c.path, buffer, sizeof buffer), 0) << c.path;
        EXPECT_STREQ(buffer, c.fileName) << c.path;
        EXPECT_EQ(FsFileBaseGet(c.path, buffer, sizeof buffer), 0) << c.path;
        EXPECT_STREQ(buffer, c.base) << c.path;
        if (c.ext == nullptr) {
            EXPECT_EQ(FsFileExtGet(c.path, buffer, sizeof buffer), FS_PATH_ERR_NO_EXTENSION) << c.path;
            // The buffer still holds the base name from the call before, so "" shows that the
            // failing getter clears it.
            EXPECT_STREQ(buffer, "") << c.path;
        } else {
            EXPECT_EQ(FsFileExtGet(c.path, buffer, sizeof buffer), 0) << c.path;
            EXPECT_STREQ(buffer, c.ext) << c.path;
        }
        EXPECT_EQ(FsDirNameGet(c.path, buffer, sizeof buffer), 0) << c.path;
        EXPECT_STREQ(buffer, c.dirName) << c.path;
    }
}

TEST(FsPathParts, ResultsNeverWriteBeyondTheGivenSize) {
    char buffer[8];
    // The filler makes any write behind the given size visible.
    std::memset(buffer, 'X', sizeof buffer);
    // "abcdefgh" needs 9 bytes; only the first 5 may be touched.
    EXPECT_EQ(FsFileNameGet("/d/abcdefgh", buffer, 5), FS_PATH_ERR_TOO_SMALL);
    EXPECT_EQ(buffer[0], '\0');
    // Index 5 is the first byte outside the size of 5 passed in.
    EXPECT_EQ(buffer[5], 'X');
    // Four characters and the terminator use all 5 bytes, the largest result that fits.
    EXPECT_EQ(FsFileNameGet("/d/abcd", buffer, 5), 0);
    EXPECT_STREQ(buffer, "abcd");
    // The base "abcde" needs 6 bytes; below, ".12345" needs 7 and the directory "abcde" 6.
    EXPECT_EQ(FsFileBaseGet("abcde.x", buffer, 5), FS_PATH_ERR_TOO_SMALL);
    EXPECT_EQ(FsFileExtGet("a.12345", buffer, 5), FS_PATH_ERR_TOO_SMALL);
    EXPECT_EQ(FsDirNameGet("abcde/f", buffer, 5), FS_PATH_ERR_TOO_SMALL);
    EXPECT_EQ(FsFileNameGet("x", nullptr, 5), FS_PATH_ERR_TOO_SMALL);
}

TEST(FsPathSepPut, WritesTheSlash) {
    char buffer[4] = "zzz";
    EXPECT_EQ(FsPathSepPut(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "/");
    // One byte has room for the terminator only, not for the separator as well.
    char tiny[1];
    EXPECT_EQ(FsPathSepPut(tiny, sizeof tiny), FS_PATH_ERR_TOO_SMALL);
}

}  // namespace
