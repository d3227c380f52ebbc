// Numbered files: a later process goes on past the highest number in the
// folder, a taken name is skipped and kept as it was, and writers at once
// never share a name.
#include "platform/folders/numbered.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace numbered_test {

namespace fs = std::filesystem;

// A file that cannot be opened reads as "", so a match with non-empty text also proves the file
// exists.
std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the text can be read back by the
// next check.
void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The names in a folder, sorted, one a line.
std::string Names(const fs::path& folder) {
    // Directory iteration has no fixed order; the set sorts names as text, which puts "1000"
    // before "999".
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    std::string out;
    for (const std::string& n : names) out += n + "\n";
    return out;
}

class NumberedTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("kovnumbered" + std::to_string(::getpid()));
        // Clears what an earlier run with the same process id may have left, since old numbers
        // would shift every expected name.
        fs::remove_all(root_);
        fs::create_directories(root_ / "dumps");
    }
    void TearDown() override { fs::remove_all(root_); }

    // Writes text as a new file meant for the form's next number and moves it
    // into place under the first free one: the name it took, "" when none.
    std::string WriteNumbered(kov::FileNumbers& numbers, const kov::NumberedName& form, const std::string& text) {
        const std::string base = root_.string();
        kov::BeneathOptions options;
        // Lets the replacement be opened although its name is already held, as l000.bmp is in a
        // later test. Whether the name is free is decided at the commit.
        options.replaceAny = true;
        // Each call uses up one number. It supplies the first name here, and CommitUnderFreeName
        // calls it again for each name found taken.
        const auto take = [&] { return form.Of(numbers.Take(base, "dumps", form)); };
        const std::string first = take();
        kov::BeneathReplace file(base, "dumps/" + first, options);
        // Returning here destroys the replacement uncommitted, so a failed or short write leaves
        // no numbered file.
        if (!file.ok() || ::write(file.fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
        std::string taken;
        // The name returned may differ from the first one, which only says where the attempts
        // began.
        return kov::CommitUnderFreeName(file, first, take, &taken) == 0 ? taken : "";
    }

    fs::path root_;
};

TEST_F(NumberedTest, HighestNumberCountsOnlyNamesOfTheForm) {
    const kov::NumberedName form{"gr_00003_", 3, ".bmp"};
    struct Case {
        const char* what;
        std::vector<const char*> names;
        std::int64_t highest;
    };
    // -1 means no name counts, which leaves 0 as the first number. Signs, blanks and letters among
    // the digits rule a name out, and a number above 4294967280 is passed over, not cut down to
    // the limit. Digits are compared by value: 0999 counts as 999, so 1000 is the highest in its
    // row.
    const Case cases[] = {
        {"an empty folder", {}, -1},
        {"names of other forms only",
         {"gr_00004_050.bmp", "gr_00003_050.txt", "xgr_00003_050.bmp", "gr_00003_.bmp", "gr_00003_12a.bmp",
          "gr_00003_+12.bmp", "gr_00003_ 12.bmp", "gr_00003_99999999999.bmp"},
         -1},
        {"numbers in any order", {"gr_00003_007.bmp", "gr_00003_000.bmp", "gr_00003_005.bmp"}, 7},
        {"past the digits of the form", {"gr_00003_999.bmp", "gr_00003_1000.bmp", "gr_00003_0999.bmp"}, 1000},
        {"a number without its zeros", {"gr_00003_12.bmp"}, 12},
        {"the largest number counted", {"gr_00003_4294967280.bmp", "gr_00003_4294967281.bmp"}, 4294967280},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each row, or a higher number from an earlier row would hide the result.
        fs::remove_all(root_ / "dumps");
        fs::create_directories(root_ / "dumps");
        for (const char* n : c.names) Write(root_ / "dumps" / n, "x");
        EXPECT_EQ(kov::HighestNumberBeneath(root_.string(), "dumps", form), c.highest);
    }
    EXPECT_EQ(kov::HighestNumberBeneath(root_.string(), "missing", form), -1);
    // This path leads back to the same folder, which still holds 4294967280 from the last row. The
    // -1 therefore comes from refusing "..", not from finding nothing.
    EXPECT_EQ(kov::HighestNumberBeneath(root_.string(), "../" + root_.filename().string() + "/dumps", form), -1)
        << "a folder outside the base is not read";
}

TEST_F(NumberedTest, ALaterProcessGoesOnAndATakenNameIsSkippedAndKept) {
    const kov::NumberedName form{"b0003_000_", 3, ".bmp"};
    kov::FileNumbers first;
    EXPECT_EQ(WriteNumbered(first, form, "one"), "b0003_000_000.bmp");
    EXPECT_EQ(WriteNumbered(first, form, "two"), "b0003_000_001.bmp");
    // A later process starts past the highest number in the folder.
    kov::FileNumbers second;
    // The new counter finds 001 as the highest number in the folder and so begins at 002.
    EXPECT_EQ(WriteNumbered(second, form, "three"), "b0003_000_002.bmp");
    // Files planted under the next names (taken after the process counted):
    // each is kept byte for byte and skipped.
    Write(root_ / "dumps" / "b0003_000_003.bmp", "planted file");
    fs::create_directories(root_ / "dumps" / "b0003_000_004.bmp");
    // The link points at the first file written, so a write through it would destroy "one"; that
    // file is read back below.
    fs::create_symlink(root_ / "dumps" / "b0003_000_000.bmp", root_ / "dumps" / "b0003_000_005.bmp");
    EXPECT_EQ(WriteNumbered(second, form, "four"), "b0003_000_006.bmp");
    EXPECT_EQ(Read(root_ / "dumps" / "b0003_000_003.bmp"), "planted file");
    EXPECT_TRUE(fs::is_directory(root_ / "dumps" / "b0003_000_004.bmp"));
    EXPECT_TRUE(fs::is_symlink(root_ / "dumps" / "b0003_000_005.bmp"));
    EXPECT_EQ(Read(root_ / "dumps" / "b0003_000_000.bmp"), "one");
    // Forgetting is a new process's start; a second form counts on its own.
    second.Forget();
    // Planted after Forget, so the next Take has to count the folder again: the highest is 999,
    // which gives 1000.
    Write(root_ / "dumps" / "b0003_000_999.bmp", "last of three digits");
    EXPECT_EQ(WriteNumbered(second, form, "five"), "b0003_000_1000.bmp") << "past the digits, the number grows";
    EXPECT_EQ(WriteNumbered(second, {"b0003_001_", 3, ".bmp"}, "six"), "b0003_001_000.bmp");
    // The form's next number would be 1001, and atLeast raises it to 2000. Only the number is
    // taken, so no such file appears in the listing below.
    EXPECT_EQ(second.Take(root_.string(), "dumps", form, 2000), 2000u) << "never below atLeast";
    EXPECT_EQ(Names(root_ / "dumps"),
              "b0003_000_000.bmp\nb0003_000_001.bmp\nb0003_000_002.bmp\nb0003_000_003.bmp\nb0003_000_004.bmp\n"
              "b0003_000_005.bmp\nb0003_000_006.bmp\nb0003_000_1000.bmp\nb0003_000_999.bmp\nb0003_001_000.bmp\n")
        << "no temporary file is left";
    EXPECT_EQ(Read(root_ / "dumps" / "b0003_000_1000.bmp"), "five");
}

TEST_F(NumberedTest, AWriterThatFindsEveryNameTakenGivesUpAndLeavesNothing) {
    Write(root_ / "dumps" / "l000.bmp", "kept");
    kov::BeneathOptions options;
    options.replaceAny = true;
    {
        // The inner scope matters: the uncommitted replacement must be destroyed before the folder
        // is listed, or its temporary file could still be there.
        kov::BeneathReplace file(root_.string(), "dumps/l000.bmp", options);
        ASSERT_TRUE(file.ok());
        int asked = 0;
        const auto same = [&asked] {
            ++asked;
            return std::string("l000.bmp");
        };
        EXPECT_EQ(kov::CommitUnderFreeName(file, "l000.bmp", same, nullptr, 5), -EEXIST);
        // Five attempts are allowed, and the first uses the name passed in, so only four more
        // names are asked for.
        EXPECT_EQ(asked, 4);
    }
    EXPECT_EQ(Names(root_ / "dumps"), "l000.bmp\n");
    EXPECT_EQ(Read(root_ / "dumps" / "l000.bmp"), "kept");
}

TEST_F(NumberedTest, WritersAtOnceNeverShareAName) {
    // Each writer has numbers of its own, as a process of its own would.
    const kov::NumberedName form{"gr_00001_", 3, ".bmp"};
    constexpr int kWriters = 4, kFiles = 40;
    std::vector<std::thread> writers;
    // Sized before any thread starts, and each writer appends only to its own element, so no lock
    // is needed.
    std::vector<std::vector<std::string>> taken(kWriters);
    for (int w = 0; w < kWriters; ++w) {
        // w is captured by value because the loop changes it while the threads run.
        writers.emplace_back([&, w] {
            // Separate counters may offer the same number to several writers, so unique names have
            // to come from the commit, not from a shared count.
            kov::FileNumbers numbers;
            for (int i = 0; i < kFiles; ++i)
                taken[w].push_back(WriteNumbered(numbers, form, std::to_string(w) + "." + std::to_string(i)));
        });
    }
    for (std::thread& t : writers) t.join();
    std::set<std::string> names;
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kFiles; ++i) {
            const std::string& name = taken[w][i];
            ASSERT_FALSE(name.empty());
            EXPECT_TRUE(names.insert(name).second) << name << " given twice";
            // The contents name the writer and its file, such as "2.17", so a file overwritten by
            // another writer is noticed even if the names differ.
            EXPECT_EQ(Read(root_ / "dumps" / name), std::to_string(w) + "." + std::to_string(i)) << name;
        }
    }
    // Exactly 4 * 40 = 160 entries: a lost file would lower the count and a leftover temporary one
    // would raise it.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "dumps"), fs::directory_iterator()), kWriters * kFiles);
}

}  // namespace numbered_test
