#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/folders/testing/temp_root.h"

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
        dir_ = tree_.Dir();
    }
    kov::testing::TempRoot tree_{"kov_lineprn_"};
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

// The simulated printers of a scenario file are the USB devices of the tool.
TEST_F(LinePrnToolTest, StatusShowsASimulatedPrinterFromTheScenarioFile) {
    const std::string scenario = dir_ + "/usb.sim";
    FILE* f = std::fopen(scenario.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string transcript = dir_ + "/sn0001.hex";
    std::fputs(("printer product=0x66 serial=SN0001 kind=0x15 version=1.27 paper=out transcript=" + transcript +
                "\nprinter product=0x68 serial=SN0002 kind=0x86 cover=open\n")
                   .c_str(),
               f);
    std::fclose(f);
    const std::string env = "KOV_USB_SIM=" + scenario + " ";
    ToolRun run = Command(env + LINEPRN_TOOL + " status --printer 1");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("printer: 1\nkind: 1\ndots per line: 576\ndots per mm: 8\nfirmware: 1.27\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("paper out: yes\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("cover open: no\n"), std::string::npos);
    // The printer's hex transcript: identification, kind request and answer, status requests.
    std::string hex;
    if (FILE* t = std::fopen(transcript.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, t) != nullptr) hex += line;
        std::fclose(t);
    }
    EXPECT_EQ(hex.rfind("ioctl 2200C8 < B2 11 66 00", 0), 0u) << hex;
    EXPECT_NE(hex.find("\n> 00 02\n< 15\n"), std::string::npos) << hex;
    EXPECT_NE(hex.find("> 01 20\n< 01 00\n"), std::string::npos) << hex;
    run = Command(env + LINEPRN_TOOL + " status --printer 2");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("kind: 2\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("cover open: yes\n"), std::string::npos) << run.out;
    // No printer behind the id, no scenario, a bad command line; a failed open says why.
    struct Refused {
        std::string command;
        const char* why;
    } refusals[] = {
        {LINEPRN_TOOL + std::string(" status --printer 2 2>&1"),
         "lineprn: printer 2 cannot be opened: no USB line printer is connected (KOV_USB_SIM is not set)\n"},
        {"KOV_USB_SIM=" + dir_ + "/one.sim " + LINEPRN_TOOL + " status --printer 2 2>&1",
         "lineprn: printer 2 cannot be opened: 1 USB line printer is connected, none answers to number 2"},
        {env + LINEPRN_TOOL + " status --printer 7 2>&1", "lineprn: printer 7 cannot be opened: the id is unknown"},
    };
    f = std::fopen((dir_ + "/one.sim").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("printer product=0x66 serial=SN0003\n", f);
    std::fclose(f);
    for (const Refused& r : refusals) {
        run = Command(r.command);
        EXPECT_EQ(run.status, 1) << r.command;
        EXPECT_EQ(run.out.rfind(r.why, 0), 0u) << r.command << ":\n" << run.out;
    }
    EXPECT_EQ(Command(env + LINEPRN_TOOL + " status --printer x 2>/dev/null").status, 2);
    EXPECT_EQ(Command(env + LINEPRN_TOOL + " status 2>/dev/null").status, 2);
}

// "list" numbers each printer with the id "status --printer" opens it by: a
// line printer by the number in its kind byte, the first R5 printer as 3
// (not by its place in the list); a failed status names the ids there are.
TEST_F(LinePrnToolTest, ListNumbersEachPrinterAsStatusOpensIt) {
    // Serial, the number list gives it, and what its status shows.
    struct Printer {
        const char* serial;
        const char* id;
        const char* status;
    };
    const Printer lpOne{"LPONE", "1", "kind: 1\ndots per line: 576\ndots per mm: 8\n"};
    const Printer lpTwo{"LPTWO", "2", "kind: 1\ndots per line: 576\ndots per mm: 12\n"};
    const Printer r5{"RFIVE", "3", "kind: 5\ndots per line: 640\n"};
    const struct {
        const char* scenario;
        std::vector<Printer> listed;  // in the order of the list
        const char* ids;
        const char* noPrinterTwo;  // why status --printer 2 fails, or null
    } cases[] = {
        // The line printers are counted as such: the R5 printer is none of them.
        {"printer product=0x66 serial=LPONE\nr5 serial=RFIVE\n", {lpOne, r5}, "1 and 3",
         "lineprn: printer 2 cannot be opened: 1 USB line printer is connected, none answers to number 2"},
        {"printer product=0x66 serial=LPTWO kind=0x12\nprinter product=0x66 serial=LPONE kind=0x15\nr5 serial=RFIVE\n",
         {lpTwo, lpOne, r5}, "1, 2 and 3", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        const std::string scenario = dir_ + "/mixed.sim";
        FILE* f = std::fopen(scenario.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(c.scenario, f);
        std::fclose(f);
        const std::string env = "KOV_USB_SIM=" + scenario + " ";
        const ToolRun list = Command(env + LINEPRN_TOOL + " list");
        ASSERT_EQ(list.status, 0) << list.out;
        std::size_t at = 0;
        for (const Printer& p : c.listed) {
            const std::string line = std::string(p.id) + ": " + (p.serial[0] == 'R' ? "11B2:0069 " : "11B2:0066 ") + p.serial;
            const std::size_t found = list.out.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << " in\n" << list.out;
            EXPECT_TRUE(found == 0 || list.out[found - 1] == '\n') << list.out;
            at = found + line.size();
            const ToolRun status = Command(env + LINEPRN_TOOL + " status --printer " + p.id);
            ASSERT_EQ(status.status, 0) << p.serial << ": " << status.out;
            EXPECT_NE(status.out.find(std::string("printer: ") + p.id + "\n" + p.status), std::string::npos)
                << p.serial << ":\n" << status.out;
        }
        const ToolRun five = Command(env + LINEPRN_TOOL + " status --printer 5 2>&1");
        EXPECT_EQ(five.status, 1);
        EXPECT_NE(five.out.find(std::string("; the printers found answer to ") + c.ids + " (lineprn list)\n"),
                  std::string::npos)
            << five.out;
        if (c.noPrinterTwo != nullptr) {
            const ToolRun two = Command(env + LINEPRN_TOOL + " status --printer 2 2>&1");
            EXPECT_EQ(two.status, 1);
            EXPECT_EQ(two.out.rfind(c.noPrinterTwo, 0), 0u) << two.out;
            EXPECT_NE(two.out.find("; the printers found answer to 1 and 3 (lineprn list)\n"), std::string::npos)
                << two.out;
        }
    }
}

}  // namespace
