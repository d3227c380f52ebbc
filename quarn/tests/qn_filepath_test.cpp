/*
 * Checks how CQnFilePath takes a path text apart and changes it. The parsing rows go through
 * Parse, which builds one path and copies its parts into plain strings, so that a failing row
 * shows which part differs. The other tests ask the object directly about the length limit, the
 * mark on refused texts, the directory queries, the changing calls and the static string helpers.
 * Paths may be given with backslashes and come out with forward slashes.
 */
#include <gtest/gtest.h>

#include <string>

#include "quarn/qn_filepath.h"

namespace {

// The order of the fields matters: Parse and the table rows fill this struct by position, and
// since all of them are strings, a swap would still compile.
struct Parsed {
    std::string drive, directory, base, extension, full;
};

Parsed Parse(const std::string& text, int kind) {
    const CQnFilePath p(CQnString(text.c_str()), kind);
    return {p.GetDrive().GetText(), p.GetDirectoryPart().GetText(), p.GetBaseName().GetText(),
            p.GetExtension().GetText(), p.GetFullPath().GetText()};
}

TEST(QnFilePath, ParsingTable) {
    struct Row {
        const char* text;
        int kind;
        Parsed expected;
    };
    // Kind 2 closes a text that has no final separator, so "/var/lib/kov" becomes a directory and
    // "" becomes "/". Kind 0 adds nothing: "/a/README" keeps README as its base name. The
    // extension starts after the last dot, as "b.tar" and "gz" show, and the drive runs up to and
    // including the colon, even where that colon stands further in.
    const Row rows[] = {
        {"c:/data/logo.bmp", 1, {"c:", "/data/", "logo", "bmp", "c:/data/logo.bmp"}},
        {"c:\\data\\logo.bmp", 1, {"c:", "/data/", "logo", "bmp", "c:/data/logo.bmp"}},
        {"C:data\\x", 0, {"C:", "data/", "x", "", "C:data/x"}},
        {"data/fonts/", 0, {"", "data/fonts/", "", "", "data/fonts/"}},
        {"data\\fonts\\", 0, {"", "data/fonts/", "", "", "data/fonts/"}},
        {"/var/lib/kov", 2, {"", "/var/lib/kov/", "", "", "/var/lib/kov/"}},
        {"logo.bmp", 1, {"", "", "logo", "bmp", "logo.bmp"}},
        {"", 2, {"", "/", "", "", "/"}},
        {"", 0, {"", "", "", "", ""}},
        {"/home/u/.profile", 1, {"", "/home/u/", "", "", "/home/u/"}},
        {"/a/..", 0, {"", "/a/", "", "", "/a/"}},
        {"/a/b.tar.gz", 1, {"", "/a/", "b.tar", "gz", "/a/b.tar.gz"}},
        {"/a/README", 0, {"", "/a/", "README", "", "/a/README"}},
        {"/a/b:c/d.txt", 1, {"/a/b:", "c/", "d", "txt", "/a/b:c/d.txt"}},
        // Invalid texts give an empty path.
        {"//server/share/x.txt", 1, {"", "", "", "", ""}},
        {"\\\\server\\share\\", 0, {"", "", "", "", ""}},
        {"/a//b/x.txt", 1, {"", "", "", "", ""}},
        {"/da|ta/x.txt", 1, {"", "", "", "", ""}},
        {"/da<ta>/", 2, {"", "", "", "", ""}},
        {"/tab\there/x", 1, {"", "", "", "", ""}},
        {"/q\"uote/", 0, {"", "", "", "", ""}},
        {"/wild*?/x", 1, {"", "/wild*?/", "x", "", "/wild*?/x"}},
    };
    for (const Row& r : rows) {
        const Parsed got = Parse(r.text, r.kind);
        // EXPECT lets the loop go on after a mismatch, and the streamed text tells which row it
        // was.
        EXPECT_EQ(got.drive, r.expected.drive) << r.text;
        EXPECT_EQ(got.directory, r.expected.directory) << r.text;
        EXPECT_EQ(got.base, r.expected.base) << r.text;
        EXPECT_EQ(got.extension, r.expected.extension) << r.text;
        EXPECT_EQ(got.full, r.expected.full) << r.text;
    }
}

TEST(QnFilePath, LengthLimit) {
    const std::string longest = "/" + std::string(921, 'a');  // 922 bytes, 923 with the NUL
    // The limit counts the text as given, not the result: 922 bytes pass, and kind 2 then adds a
    // separator, so the stored directory is 923 bytes long.
    EXPECT_EQ(Parse(longest, 2).directory, longest + "/");
    EXPECT_EQ(Parse(longest + "b", 2).full, "");  // 923 bytes: empty, no error
    EXPECT_EQ(Parse(longest + "bc", 1).full, "");
}

// A text that is no path leaves an empty path that says so, so that a caller
// never takes it for "" (the current folder, or "no file").
TEST(QnFilePath, RefusedTextsAreMarkedAndTheMarkTravelsWithCopies) {
    const std::string longest = "/" + std::string(917, 'a') + ".bmp";  // 922 bytes, 923 with the NUL
    struct Row {
        std::string text;
        int kind;
        // A text that is too long is also refused, but not the other way round: a double separator
        // or a forbidden character sets the first flag alone.
        bool refused, tooLong;
    };
    const Row rows[] = {
        {longest, 1, false, false},
        {longest + "x", 1, true, true},
        {"/" + std::string(4000, 'a'), 0, true, true},
        {"/a//b/x.txt", 1, true, false},
        {"/da|ta/", 2, true, false},
        {"", 0, false, false},
        {"", 2, false, false},
        {"logo.bmp", 1, false, false},
    };
    for (const Row& r : rows) {
        const CQnFilePath p(CQnString(r.text.c_str()), r.kind);
        // The message is cut to 40 characters because the longest row has 4001.
        EXPECT_EQ(p.IsRefused(), r.refused) << r.text.substr(0, 40);
        EXPECT_EQ(p.IsTooLong(), r.tooLong) << r.text.substr(0, 40);
        if (r.refused) {
            EXPECT_STREQ(p.GetFullPath().GetText(), "") << r.text.substr(0, 40);
        }
        // Assignment and copy construction are checked in a chain: the mark must pass from p to
        // copy and from there to the temporary.
        CQnFilePath copy;
        copy = p;
        EXPECT_EQ(CQnFilePath(copy).IsTooLong(), r.tooLong);
    }
    EXPECT_FALSE(CQnFilePath().IsRefused());

    // A refused name changes nothing; a later good path is no longer refused.
    CQnFilePath p(CQnString("/data/logo.bmp"), 1);
    // The name alone has 934 bytes, over the limit whatever directory stands before it.
    EXPECT_EQ(p.SetFileName(CQnString((std::string(930, 'n') + ".bmp").c_str())), QN_ERR_INVALID_ARG);
    EXPECT_EQ(p.SetFileName(CQnString("x//y.bmp")), QN_ERR_INVALID_ARG);
    EXPECT_STREQ(p.GetFullPath().GetText(), "/data/logo.bmp");
    CQnFilePath refused(CQnString((longest + "x").c_str()), 1);
    // Assignment replaces the mark along with the text, so an object that held a refused path can
    // be used again.
    refused = p;
    EXPECT_FALSE(refused.IsRefused());
}

TEST(QnFilePath, DirectoryTests) {
    struct Row {
        const char* text;
        int kind;
        bool relative, directory, fileNameEmpty;
    };
    // IsRelativeDirectory is more than IsDirectory without a leading separator: "x.bin" gives
    // false because it names a file, while the empty path gives true although it is no directory.
    const Row rows[] = {
        {"data/fonts/", 0, true, true, true},   {"/data/fonts/", 0, false, true, true},
        {"\\data\\", 0, false, true, true},     {"/data/x.bin", 1, false, false, false},
        {"x.bin", 1, false, false, false},      {"", 0, true, false, true},
        {"c:/data/", 0, false, true, true},
    };
    for (const Row& r : rows) {
        const CQnFilePath p(CQnString(r.text), r.kind);
        EXPECT_EQ(p.IsRelativeDirectory(), r.relative) << r.text;
        EXPECT_EQ(p.IsDirectory(), r.directory) << r.text;
        EXPECT_EQ(p.IsFileNameEmpty(), r.fileNameEmpty) << r.text;
        EXPECT_EQ(p.HasFileName(), !r.fileNameEmpty) << r.text;
    }
}

TEST(QnFilePath, Changes) {
    CQnFilePath p(CQnString("c:/data/logo.bmp"), 1);
    // Just the last part of the given text is used: "sub/" is dropped and the path keeps its own
    // directory.
    EXPECT_EQ(p.SetFileName(CQnString("sub/x.txt")), QN_OK);
    EXPECT_STREQ(p.GetFullPath().GetText(), "c:/data/x.txt");
    EXPECT_STREQ(p.GetFileName().GetText(), "x.txt");
    // An empty name is accepted and takes the file name away, which leaves the directory.
    EXPECT_EQ(p.SetFileName(CQnString()), QN_OK);
    EXPECT_STREQ(p.GetFullPath().GetText(), "c:/data/");
    EXPECT_STREQ(p.GetDirectory().GetText(), "c:/data/");

    CQnFilePath dir(CQnString("/ProgramData/"), 0);
    EXPECT_EQ(dir.AppendDirectory(CQnString("korvane/commondata/")), QN_OK);
    EXPECT_STREQ(dir.GetFullPath().GetText(), "/ProgramData/korvane/commondata/");
    EXPECT_EQ(dir.AppendDirectory(CQnString("a|b")), QN_ERR_INVALID_ARG);
    // Unlike SetFileName, AppendDirectory treats an empty text as an error. Neither failed call
    // may change the path, which the next comparison checks.
    EXPECT_EQ(dir.AppendDirectory(CQnString("")), QN_ERR_INVALID_ARG);
    EXPECT_STREQ(dir.GetFullPath().GetText(), "/ProgramData/korvane/commondata/");

    CQnString name;
    CQnFilePath nested(CQnString("\\a\\b\\c\\"), 0);
    nested.SplitOffLastDirectory(name);
    EXPECT_STREQ(name.GetText(), "c");
    EXPECT_STREQ(nested.GetDirectory().GetText(), "/a/b/");
    CQnFilePath flat(CQnString("abc\\"), 0);
    // With a single directory there is no earlier separator to split at. The "c" left in name from
    // above is emptied, and the directory stays in the path but loses its closing separator.
    flat.SplitOffLastDirectory(name);
    EXPECT_STREQ(name.GetText(), "");
    EXPECT_STREQ(flat.GetDirectory().GetText(), "abc");

    CQnFilePath cwd;
    // The folder depends on where the tests are started, so only its form is checked.
    ASSERT_EQ(cwd.AssignCurrentDirectory(), QN_OK);
    EXPECT_FALSE(cwd.IsRelativeDirectory());
    EXPECT_TRUE(cwd.IsDirectory());
}

TEST(QnFilePath, HelpersAndDumps) {
    EXPECT_STREQ(CQnFilePath::GetSeparator().GetText(), "/");
    CQnString text("abc\\");
    // This string has not been normalised by a path, so the helper must know the backslash too.
    // The second call finds no separator and changes nothing.
    CQnFilePath::RemoveTrailingSeparator(text);
    EXPECT_STREQ(text.GetText(), "abc");
    CQnFilePath::RemoveTrailingSeparator(text);
    EXPECT_STREQ(text.GetText(), "abc");
    CQnFilePath::AddTrailingSeparator(text);
    // The second call must notice the separator written by the first, or the text would end in a
    // double one, which makes a path invalid.
    CQnFilePath::AddTrailingSeparator(text);
    EXPECT_STREQ(text.GetText(), "abc/");
    EXPECT_TRUE(CQnFilePath::IsValid(CQnString("c:/a*?")));
    // A slash followed by a backslash counts as a double separator too.
    EXPECT_FALSE(CQnFilePath::IsValid(CQnString("a/\\b")));
    EXPECT_FALSE(CQnFilePath::IsValid(CQnString()));

    CQnString out;
    CQnFilePath(CQnString("/a/b.c"), 1).Dump(out);
    // The full dump writes the class prefix and then the compact dump, which brings its own
    // prefix, so the name appears twice.
    EXPECT_STREQ(out.GetText(), ",CQnFilePath:,CQnFilePath::/a/b.c");
    CQnFilePath copy;
    // The right-hand side is destroyed at the end of this statement, so the copy must keep its
    // text alive without it.
    copy = CQnFilePath(CQnString("/x/"), 0);
    EXPECT_STREQ(copy.GetFullPath().GetText(), "/x/");
}

}  // namespace
