// The printer log and the configuration file with its counters.
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>

#include "platform/clock/clock.h"
#include "printcore/device/kovlineprn_cfg.h"
#include "printcore/device/tests/device_test_env.h"
#include "printcore/device/virtual/kovvirtual.h"

namespace {

using namespace devtest;

class PrnLogTest : public DeviceTest {};

TEST_F(PrnLogTest, LevelsAreNumbersForLinesAndMasksForDumps) {
    KovLinePrnTraceLevelSet(49);  // 0x31: errors, begin and end, and the dumps
    PrnLogPrintf(16, "error line\n");
    PrnLogPrintf(32, "begin line\n");
    PrnLogPrintf(64, "detail line\n");
    PrnLogHexDump(1, 3, "KovLinePrnDataWrite", "\x01\x20", 2);
    PrnLogHexDump(2, 3, "masked", "x", 1);
    const std::string log = Log();
    EXPECT_NE(log.find(" error line\n"), std::string::npos);
    EXPECT_NE(log.find(" begin line\n"), std::string::npos);
    EXPECT_EQ(log.find("detail line"), std::string::npos);
    EXPECT_NE(log.find(" Pr-ID: 3  KovLinePrnDataWrite: <\x01\x20>\r\n"), std::string::npos);
    EXPECT_EQ(log.find("masked"), std::string::npos);
    // Every line starts with the local date and time to the millisecond,
    // then the log's own time stamp "DD.MM.YYYY hh:mm:ss.tttt".
    const std::string first = log.substr(0, log.find('\n'));
    const std::string shape = "dddd-dd-dd dd:dd:dd.ddd dd.dd.dddd dd:dd:dd.dddd error line";
    ASSERT_EQ(first.size(), shape.size()) << first;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' && i < 48)
            EXPECT_TRUE(first[i] >= '0' && first[i] <= '9') << first;
        else
            EXPECT_EQ(first[i], shape[i]) << first;
    }
}

// Both stamps come from one reading of the clock; the dump lines and the
// line a new file starts with carry them too.
TEST_F(PrnLogTest, TheTimeStampComesFromTheClock) {
    kov::ScopedManualClock clock;
    setenv("TZ", "UTC", 1);
    tzset();
    clock->SetRealtimeNs(1'700'000'000'042'000'000LL);  // 14.11.2023 22:13:20.042 UTC
    KovLinePrnTraceLevelSet(17);
    PrnLogPrintf(16, "at a known time\n");
    PrnLogHexDump(1, 3, "KovLinePrnDataWrite", "\x01", 1);
    const std::string log = Log();
    EXPECT_EQ(log.rfind("2023-11-14 22:13:20.042 14.11.2023 22:13:20.", 0), 0u) << log;
    EXPECT_NE(log.find(" at a known time\n2023-11-14 22:13:20.042 14.11.2023 22:13:20."), std::string::npos) << log;
    EXPECT_NE(log.find(" Pr-ID: 3  KovLinePrnDataWrite: <\x01>\r\n"), std::string::npos) << log;
    std::filesystem::remove(logPath_);
    std::filesystem::create_directory(logPath_);
    clock->SetRealtimeNs(1'700'000'061'000'000'000LL);
    PrnLogPrintf(16, "past a folder\n");
    EXPECT_EQ(Log().rfind("2023-11-14 22:14:21.000 14.11.2023 22:14:21.", 0), 0u) << Log();
    EXPECT_NE(Log().find(" printer.log was a folder"), std::string::npos) << Log();
    unsetenv("TZ");
    tzset();
}

TEST_F(PrnLogTest, NothingIsWrittenWithoutAFileOrBelowTheLevel) {
    KovLinePrnTraceLevelSet(64);
    EXPECT_EQ(KovLinePrnTraceFileSet(""), 0);
    PrnLogPrintf(16, "lost\n");
    EXPECT_FALSE(FileExists(logPath_));
    EXPECT_STREQ(PrnLogFileNameGet(), "");
    EXPECT_EQ(KovLinePrnTraceFileSet("printer.log"), 0);
    KovLinePrnTraceLevelSet(0);
    PrnLogPrintf(16, "lost too\n");
    EXPECT_FALSE(FileExists(logPath_));
}

TEST_F(PrnLogTest, ALongNameSwitchesTheLogOff) {
    const std::string name(511, 'n');
    EXPECT_EQ(KovLinePrnTraceFileSet(name.c_str()), -10);
    EXPECT_STREQ(PrnLogFileNameGet(), "");
    EXPECT_EQ(KovLinePrnTraceFileSet(std::string(510, 'n').c_str()), 0);
    // A relative name lies in the log folder, and so must an absolute one.
    EXPECT_EQ(std::string(PrnLogFileNameGet()), dir_ + "/log/" + std::string(510, 'n'));
    EXPECT_EQ(KovLinePrnTraceFileSet((dir_ + "/log/abs.log").c_str()), 0);
    EXPECT_EQ(std::string(PrnLogFileNameGet()), dir_ + "/log/abs.log");
}

TEST_F(PrnLogTest, TheLogStaysBelowTheLogFolder) {
    KovLinePrnTraceLevelSet(16);
    const std::string outside = dir_ + "/outside";
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(dir_ + "/log-x");
    std::filesystem::create_symlink(outside, dir_ + "/log/out");
    // Refused when set: the log is off and nothing is written anywhere.
    for (const std::string& name : {outside + "/p.log", dir_ + "/log-x/p.log", std::string("../outside/p.log"),
                                    dir_ + "/log/../outside/p.log", std::string("/dev/null")}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(KovLinePrnTraceFileSet(name.c_str()), -10);
        EXPECT_STREQ(PrnLogFileNameGet(), "");
        PrnLogPrintf(16, "refused\n");
    }
    // Refused when written: a link on the way, or a folder swapped for one after the name was set.
    std::filesystem::create_directories(dir_ + "/log/sub");
    ASSERT_EQ(KovLinePrnTraceFileSet("sub/p.log"), 0);
    PrnLogPrintf(16, "inside\n");
    EXPECT_NE(FileRead(dir_ + "/log/sub/p.log").find("inside\n"), std::string::npos);
    std::filesystem::rename(dir_ + "/log/sub", dir_ + "/log/moved");
    std::filesystem::create_symlink(outside, dir_ + "/log/sub");
    ASSERT_EQ(KovLinePrnTraceFileSet("out/q.log"), 0);
    testing::internal::CaptureStderr();
    PrnLogPrintf(16, "through the link\n");
    ASSERT_EQ(KovLinePrnTraceFileSet("sub/p.log"), 0);
    PrnLogPrintf(16, "through the swapped folder\n");
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/log-x"));
}

// The log folder itself is reached beneath the root: a link planted in its
// place is refused, the lines go to standard error after one line naming
// the folder, and nothing is written where the link leads.
TEST_F(PrnLogTest, ALinkInPlaceOfTheLogFolderIsRefused) {
    const std::string outside = dir_ + "/outside";
    std::filesystem::create_directories(outside);
    std::filesystem::remove_all(dir_ + "/log");
    std::filesystem::create_directory_symlink(outside, dir_ + "/log");
    KovLinePrnTraceLevelSet(16);
    testing::internal::CaptureStderr();
    PrnLogPrintf(16, "to standard error\n");
    PrnLogPrintf(16, "and the next\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/log"));
    const std::string why = "printer.log cannot be written: the log folder " + dir_ + "/log: a symbolic link on the way\n";
    EXPECT_EQ(err.rfind(why, 0), 0u) << err;
    EXPECT_EQ(err.find(why, 1), std::string::npos) << "said once: " << err;
    EXPECT_NE(err.find(" to standard error\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" and the next\n"), std::string::npos) << err;
}

TEST_F(PrnLogTest, ALogAbove256KiBIsMovedAsideBeforeTheNextLine) {
    {
        std::ofstream big(logPath_, std::ios::binary);
        big << std::string(262145, 'o');
    }
    { std::ofstream(logPath_ + ".bak") << "older backup"; }
    PrnLogPrintf(16, "fresh start\n");
    EXPECT_EQ(std::filesystem::file_size(logPath_ + ".bak"), 262145u);
    const std::string log = Log();
    EXPECT_EQ(log.find('o'), std::string::npos);
    EXPECT_NE(log.find("fresh start\n"), std::string::npos);
    // Exactly 256 KiB stays.
    {
        std::ofstream big(logPath_, std::ios::binary);
        big << std::string(262144, 'k');
    }
    PrnLogPrintf(16, "appended\n");
    EXPECT_GT(std::filesystem::file_size(logPath_), 262144u);
}

// A full log whose ".bak" name holds a folder with files cannot be kept:
// it is removed, and the new log's first line says why, then the line.
TEST_F(PrnLogTest, AFullLogWhoseBackupIsAFolderStartsAnewAndSaysWhy) {
    {
        std::ofstream big(logPath_, std::ios::binary);
        big << std::string(262145, '#');
    }
    std::filesystem::create_directories(logPath_ + ".bak/inside");
    PrnLogPrintf(16, "next\n");
    const std::string log = Log();
    EXPECT_EQ(log.find('#'), std::string::npos) << "the full log is gone";
    const std::size_t note = log.find("printer.log.bak is a folder, not a file: the old printer.log was removed\n");
    ASSERT_NE(note, std::string::npos) << log;
    EXPECT_EQ(log.find('\n'), log.find('\n', note)) << "the note is the first line: " << log;
    EXPECT_NE(log.find("next\n", note), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::is_directory(logPath_ + ".bak/inside"));
}

TEST_F(PrnLogTest, ALinkInPlaceOfTheLogIsNotFollowed) {
    const std::string target = dir_ + "/target";
    { std::ofstream(target) << "keep"; }
    std::filesystem::create_symlink(target, logPath_);
    testing::internal::CaptureStderr();
    PrnLogPrintf(16, "to standard error\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(FileRead(target), "keep");
    EXPECT_NE(err.find("to standard error\n"), std::string::npos);
}

// A hard link in place of the log shares the file of another name: the log
// is moved aside and goes on in a file of its own, the other file is kept.
TEST_F(PrnLogTest, AHardLinkInPlaceOfTheLogIsMovedAsideNotWrittenThrough) {
    const std::string target = dir_ + "/target";
    { std::ofstream(target) << "keep"; }
    std::filesystem::remove(logPath_);
    std::filesystem::create_hard_link(target, logPath_);
    PrnLogPrintf(16, "a line of its own\n");
    EXPECT_EQ(FileRead(target), "keep");
    EXPECT_NE(Log().find("a line of its own\n"), std::string::npos);
    EXPECT_EQ(std::filesystem::hard_link_count(logPath_), 1u);
    PrnLogPrintf(16, "and the next\n");
    EXPECT_NE(Log().find("a line of its own\n"), std::string::npos) << "a log of its own is not moved again";
}

// ---- KovLinePrn.cfg ----------------------------------------------------------------------

class CfgTest : public DeviceTest {
protected:
    std::string CfgPath() const { return dir_ + "/storecard/KovLinePrn.cfg"; }
};

TEST_F(CfgTest, ReadFindsTheExactKeyAndKeepsTheLineFeed) {
    { std::ofstream(CfgPath()) << "no equals sign\nKey_10=1\nKey_1=250\nKey_1=999\nOther=a=b\n"; }
    EXPECT_EQ(KovLinePrnCfgRead("Key_1"), std::optional<std::string>("250\n"));
    EXPECT_EQ(KovLinePrnCfgRead("Other"), std::optional<std::string>("a"));
    EXPECT_EQ(KovLinePrnCfgRead("Key"), std::nullopt);
    EXPECT_EQ(KovLinePrnCfgRead("Missing"), std::nullopt);
    std::filesystem::remove(CfgPath());
    EXPECT_EQ(KovLinePrnCfgRead("Key_1"), std::nullopt);
}

TEST_F(CfgTest, WriteReplacesInPlaceAndKeepsEveryOtherLine) {
    { std::ofstream(CfgPath()) << "first\nLastPosition_0165010=7\nLastPosition_016501=1\nlast=x"; }
    EXPECT_EQ(KovLinePrnCfgWrite("LastPosition_016501", "250"), 0);
    EXPECT_EQ(FileRead(CfgPath()), "first\nLastPosition_0165010=7\nLastPosition_016501=250\nlast=x\n");
    EXPECT_EQ(KovLinePrnCfgWrite("New", "1"), 0);
    EXPECT_EQ(FileRead(CfgPath()), "first\nLastPosition_0165010=7\nLastPosition_016501=250\nlast=x\nNew=1\n");
    EXPECT_EQ(KovLinePrnCfgWrite("Bad=Key", "1"), -10);
    EXPECT_EQ(KovLinePrnCfgWrite("Key", "two\nlines"), -10);
}

TEST_F(CfgTest, AKillBeforeTheRenameKeepsTheOldFile) {
    { std::ofstream(CfgPath()) << "Keep=1\n"; }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        g_kovLinePrnCfgBeforeRename = [] { raise(SIGKILL); };
        KovLinePrnCfgWrite("Keep", "2");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(FileRead(CfgPath()), "Keep=1\n");
    // The next write goes through and replaces the left-over temporary file.
    EXPECT_EQ(KovLinePrnCfgWrite("Keep", "3"), 0);
    EXPECT_EQ(FileRead(CfgPath()), "Keep=3\n");
}

TEST_F(CfgTest, ALinkUnderTheTemporaryNameIsRemovedNotWrittenThrough) {
    const std::string victim = dir_ + "/victim";
    { std::ofstream(victim) << "keep"; }
    std::filesystem::create_hard_link(victim, CfgPath() + ".tmp");
    EXPECT_EQ(KovLinePrnCfgWrite("Key", "1"), 0);
    std::filesystem::create_symlink(victim, CfgPath() + ".tmp");
    EXPECT_EQ(KovLinePrnCfgWrite("Key", "2"), 0);
    EXPECT_EQ(FileRead(CfgPath()), "Key=2\n");
    EXPECT_EQ(FileRead(victim), "keep");
    // A FIFO under the file's name is no file to read, and never waited on.
    std::filesystem::remove(CfgPath());
    ASSERT_EQ(::mkfifo(CfgPath().c_str(), 0600), 0);
    EXPECT_EQ(KovLinePrnCfgRead("Key"), std::nullopt);
}

// The store card folder planted as a link to a folder outside the root:
// a printer's close does not write its counters there (the printer log says
// why, naming the file), its open reads nothing from there, and the printer
// works all the same.
TEST_F(CfgTest, AStoreCardFolderPlantedAsALinkIsNeitherWrittenNorRead) {
    const std::string outside = dir_ + "/outside";
    std::filesystem::create_directories(outside);
    { std::ofstream(outside + "/KovLinePrn.cfg") << "LastPosition_016501=77\n"; }
    std::filesystem::remove_all(dir_ + "/storecard");
    std::filesystem::create_directory_symlink(outside, dir_ + "/storecard");
    for (int round = 0; round < 2; ++round) {
        ScriptedBackend backend(1);
        backend.SetDeviceIds(0x11B2, 0x65);
        backend.SetKind(KovLinePrnKind{1, 0, 2, 1, 1, 0, 0});
        const int h = KovLinePrnOpen(1);
        ASSERT_NE(h, 0);
        EXPECT_EQ(kov::lineprn_test::RecordGet(h)->params->lastPosition, 0) << "read through the link";
        kov::lineprn_test::RecordGet(h)->params->lastPosition = 250;
        KovLinePrnClose(h);
    }
    EXPECT_EQ(FileRead(outside + "/KovLinePrn.cfg"), "LastPosition_016501=77\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), std::filesystem::directory_iterator()), 1);
    // One line for each open's read and each close's write.
    EXPECT_EQ(LogCount("Error - " + CfgPath() + " refused (a symbolic link on the way)"), 4) << Log();
}

TEST_F(CfgTest, ClosingAPrinterSavesItsLastPositionAndOpeningLoadsIt) {
    { std::ofstream(CfgPath()) << "Other=1\nLastPosition_0165010=5\n"; }
    {
        ScriptedBackend backend(1);
        backend.SetDeviceIds(0x11B2, 0x65);
        backend.SetKind(KovLinePrnKind{1, 0, 2, 1, 1, 0, 0});
        const int h = KovLinePrnOpen(1);
        ASSERT_NE(h, 0);
        kov::lineprn_test::RecordGet(h)->params->lastPosition = 250;
        KovLinePrnClose(h);
    }
    EXPECT_EQ(FileRead(CfgPath()), "Other=1\nLastPosition_0165010=5\nLastPosition_016501=250\n");
    {
        ScriptedBackend backend(1);
        backend.SetDeviceIds(0x11B2, 0x65);
        backend.SetKind(KovLinePrnKind{1, 0, 2, 1, 1, 0, 0});
        const int h = KovLinePrnOpen(1);
        ASSERT_NE(h, 0);
        EXPECT_EQ(kov::lineprn_test::RecordGet(h)->params->lastPosition, 250);
        KovLinePrnClose(h);
    }
    // A device with product id 0 writes nothing.
    std::filesystem::remove(CfgPath());
    const int v = KovLinePrnOpen(KOVLINEPRN_ID_VIRTUAL);
    KovLinePrnClose(v);
    EXPECT_FALSE(FileExists(CfgPath()));
}

TEST_F(CfgTest, GebeCountersTravelAsUnsignedNumbers) {
    ScriptedBackend backend(5);
    backend.SetDeviceIds(0x19DB, 0x02);
    const int h = KovLinePrnOpen(5);
    ASSERT_NE(h, 0);
    auto& params = *kov::lineprn_test::RecordGet(h)->params;
    params.nearPaperEndPosition = 18446744073709551615ull;
    params.remainingLinesAfterNearPaperEnd = 4000;
    KovLinePrnClose(h);
    EXPECT_EQ(FileRead(CfgPath()),
              "NearPaperEndDetectedAt_0502=18446744073709551615\nRemainingLinesAfterNearPaperEnd_0502=4000\n");
    const int again = KovLinePrnOpen(5);
    ASSERT_NE(again, 0);
    EXPECT_EQ(kov::lineprn_test::RecordGet(again)->params->nearPaperEndPosition, 18446744073709551615ull);
    EXPECT_EQ(kov::lineprn_test::RecordGet(again)->params->remainingLinesAfterNearPaperEnd, 4000u);
    KovLinePrnClose(again);
}

}  // namespace
