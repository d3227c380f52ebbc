#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

struct ToolRun {
    int status;
    std::string out;
};

ToolRun Command(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    ToolRun run{-1, ""};
    if (p == nullptr) return run;
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) run.out += buffer;
    const int status = pclose(p);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class LinePrnToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kov_lineprn_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("KOV_ROOT", dir_.c_str(), 1);
        setenv("KOV_RUNTIME_ROOT", dir_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_F(LinePrnToolTest, PrintsTheRulerAndTheBarcodeAndNamesTheBitmap) {
    const ToolRun run = Command(std::string(LINEPRN_TOOL) + " print --folder " + dir_ + " --code128 LINE-0042");
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string file = dir_ + "/prn100_0001.bmp";
    EXPECT_EQ(run.out, file + "\n");
    // 48 ruler rows and 200 symbol rows of 72 bytes.
    EXPECT_EQ(std::filesystem::file_size(file), 62u + 248u * 72u);
    const ToolRun zbar = Command("zbarimg -q --raw " + file + " 2>/dev/null");
    EXPECT_EQ(zbar.out, "LINE-0042\n");
}

TEST_F(LinePrnToolTest, RulerOnlyAndBadCommandLines) {
    const ToolRun run = Command(std::string(LINEPRN_TOOL) + " print --folder " + dir_ + "/");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, dir_ + "/prn100_0001.bmp\n");
    EXPECT_EQ(std::filesystem::file_size(dir_ + "/prn100_0001.bmp"), 62u + 48u * 72u);
    EXPECT_EQ(Command(std::string(LINEPRN_TOOL) + " print 2>/dev/null").status, 2);
    EXPECT_EQ(Command(std::string(LINEPRN_TOOL) + " draw --folder x 2>/dev/null").status, 2);
    // A folder that does not exist: the print fails and says so.
    EXPECT_EQ(Command(std::string(LINEPRN_TOOL) + " print --folder " + dir_ + "/missing 2>/dev/null").status, 1);
}

}  // namespace
