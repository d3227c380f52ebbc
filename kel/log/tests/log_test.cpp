// The error log: recording, merging, LRU order, control, the file images,
// warm and cold start, and the checks on a loaded file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kel/base/kel_hooks.h"
#include "kel/init/kel_init.h"
#include "kel/log/log.h"
#include "kel/sys/sys.h"
#include "kel/tas/tas.h"
#include "kel/tas/tests/tas_fixture.h"
#include "kel/trace/trace.h"
#include "platform/clock/clock.h"

namespace {

namespace fs = std::filesystem;

// A path that can't be opened gives an empty vector, not an exception, so callers see a missing
// file as a wrong size or wrong content.
std::vector<std::uint8_t> ReadBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds the value from single bytes, low byte first, so the result depends neither on the host's
// byte order nor on the alignment of p.
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// The top byte is made unsigned before its shift: as an int, a byte of 0x80 or more moved up by 24
// would run into the sign bit.
std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Codes of the ring's entries in order of use, least recently used first.
std::vector<std::uint16_t> RingCodes() {
    // Static keeps the 16520 bytes off the stack. Each call overwrites the buffer, so the codes
    // are copied out into the returned vector.
    static std::uint8_t ring[LOG_RING_SIZE];
    LogRingImageGet(ring);
    std::vector<std::uint16_t> codes;
    // The ring starts with 8 bytes, then come 250 entries of 64 bytes (up to 16008) and 250
    // two-byte slot numbers in order of use (up to 16508), then the number of entries in use.
    const int count = Le16(ring + 16508);
    for (int i = 0; i < count; ++i) {
        // The order table holds slot numbers, not entries: if its element i is 3, the code lies at
        // 8 + 64 * 3 = 200. Elements past count are not read, as they need not name a slot.
        const auto n = static_cast<std::int16_t>(Le16(ring + 16008 + 2 * i));
        codes.push_back(Le16(ring + 8 + 64 * n));
    }
    return codes;
}

// Sleeps jump as on a manual clock, but timed waits run on real time: they
// end as soon as what they wait for happens (the writer task's end), so a
// busy writer is never given up for a jumped time-out.
class EventClock : public kov::ManualClock {
public:
    bool IsSystem() const override { return true; }
};
// Installs the clock for a scope. It has to be declared before Start and outlive Stop, so that the
// writer task starts and ends under it; the destructor deregisters it because clock_ dies with
// this object.
class ScopedEventClock {
public:
    ScopedEventClock() { kov::ClockSet(&clock_); }
    ~ScopedEventClock() { kov::ClockSet(nullptr); }

private:
    EventClock clock_;
};

// The log takes plain function pointers with no context argument, so the callbacks can deliver
// their results only through globals. SetUp empties them for each test.
std::vector<LogReport> g_reports;
// Stores a copy, text and file arrays included, so a report taken early keeps the state of its
// moment even after later repeats change the entry.
void CollectReport(const LogReport* r) { g_reports.push_back(*r); }
std::vector<KelErr> g_hooked;
void CollectHook(KelErr code) { g_hooked.push_back(code); }

// Runs each test in a directory tree of its own, with the task manager and the log started by
// Start and stopped by Stop. Tests pick their options, and the files they leave behind can't reach
// another test.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tas_test::PrivateRoot(&tree_, "kel_log");
        KelInitProgNameSet("logtest.exe");
        // Zero means a cold start. Tests that want the ring loaded from the file set
        // KEL_MAGIC_VALID themselves, after this and before their Start.
        SysKelMagicSet(0);
        g_reports.clear();
        g_hooked.clear();
    }
    void TearDown() override {
        // Covers tests that leave without calling Stop, be it by design or after a failed ASSERT.
        // It comes first because stopping can still write log files, which need the tree that is
        // removed last.
        if (started_) Stop();
        KelInitArgClear();
        SysKelMagicSet(0);
        tree_.reset();
    }
    // The task manager goes first, since an error is recorded under the id of the calling task and
    // a thread that is no task is refused. A failed ASSERT here leaves only this function: the
    // calling test goes on, with started_ still false.
    void Start(const std::string& options) {
        KelInitArgParse((options + " -%+").c_str());
        ASSERT_EQ(TasMgrInit(), KEL_OK);
        ASSERT_EQ(LogStatusInit(), KEL_OK);
        started_ = true;
    }
    void Stop() {
        // Reverse order of Start: the log may have a writer task to end, so the task manager has
        // to outlast it. EXPECT rather than ASSERT lets the second step run even when the first
        // fails.
        EXPECT_EQ(LogStatusExit(), KEL_OK);
        EXPECT_EQ(TasMgrExit(), KEL_OK);
        started_ = false;
    }
    fs::path LogFile() const {
        char name[512];
        KelInitFileNameBuild(name, sizeof name, nullptr, ".log");
        return fs::path(name);
    }
    std::optional<kov::testing::TempRoot> tree_;
    fs::path root_;
    bool started_ = false;
};

TEST_F(LogTest, RepeatsMergeIntoOneEntryKeepingTheFirstTime) {
    kov::ScopedManualClock clock;
    Start("");
    LogCtrl(LOG_CTRL_CLEAR, nullptr);
    LogCtrl(LOG_CTRL_REPORT, reinterpret_cast<const void*>(&CollectReport));
    for (int i = 0; i < 3; ++i) {
        // Extra value and line change with each round while code, task and level stay the same.
        // The merged entry should therefore end with the last round's values, 102 and 42.
        const std::uint32_t extra = 100 + i;
        EXPECT_EQ(LogErrEx(2351, 2, &extra, "first", "dir\\sub/mem_pool.cpp", 40 + i), KEL_OK);
        // Five seconds in nanoseconds. The three errors fall at t, t + 5 and t + 10, which gives
        // the difference of 10 between lastTime and firstTime below.
        clock->Advance(5'000'000'000);
    }
    EXPECT_EQ(LogErr(2351, 3, "x.cpp", 1), KEL_OK);  // another level: another entry
    ASSERT_EQ(g_reports.size(), 4u);
    // One report is made per recorded error, so index 2 is the entry as it stood after the third
    // merge, and index 0 as it was when new.
    const LogReport& r = g_reports[2];
    EXPECT_EQ(r.code, 2351);
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.taskId, 7);
    EXPECT_EQ(r.level, 2);
    EXPECT_EQ(r.lastTime - r.firstTime, 10u);
    EXPECT_EQ(r.firstTime, g_reports[0].firstTime);
    EXPECT_EQ(r.extra, 102u);
    EXPECT_EQ(r.line, 42);
    // Both kinds of separator in "dir\\sub/mem_pool.cpp" are cut away, leaving the bare name.
    EXPECT_STREQ(r.file, "mem_pool.cpp");
    EXPECT_STREQ(r.text, "first");
    EXPECT_EQ(g_reports[3].count, 1);
    EXPECT_EQ(RingCodes(), (std::vector<std::uint16_t>{2351, 2351}));
}

// kel/tas stands below the error log and records its errors through the hook
// in kel/base: once the log has started they reach the ring as before, with
// the task module's file, line and the mutex name as text.
TEST_F(LogTest, ErrorsOfTheTaskModuleReachTheRingThroughTheHook) {
    Start("");
    LogCtrl(LOG_CTRL_CLEAR, nullptr);
    LogCtrl(LOG_CTRL_REPORT, reinterpret_cast<const void*>(&CollectReport));
    TasDiaMutex dia{};
    ASSERT_EQ(TasDiaMutexCreate("HookedMutex", &dia), KEL_OK);
    EXPECT_EQ(TasDiaMutexUnlock(&dia), TAS_ERR_RELEASE);  // not held: refused and logged
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].code, TAS_ERR_RELEASE);
    EXPECT_EQ(g_reports[0].level, 2);
    EXPECT_STREQ(g_reports[0].file, "tas_sync.cpp");
    EXPECT_STREQ(g_reports[0].text, "HookedMutex");
    EXPECT_EQ(RingCodes(), (std::vector<std::uint16_t>{TAS_ERR_RELEASE}));

    // Without a recorder installed the hook records nothing and answers 0.
    KelErrLogHookSet(nullptr);
    // The caller gets the same refusal as before: the result of the unlock does not depend on
    // whether anyone records it. The unchanged report count below shows that nothing was recorded.
    EXPECT_EQ(TasDiaMutexUnlock(&dia), TAS_ERR_RELEASE);
    EXPECT_EQ(KelErrLog(2352, 2, nullptr, nullptr, "mem.cpp", 10), KEL_OK);
    EXPECT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(TasDiaMutexDelete(&dia), KEL_OK);
    // Every start of the log installs it again.
    Stop();
    Start("");
    LogCtrl(LOG_CTRL_REPORT, reinterpret_cast<const void*>(&CollectReport));
    // Drops the report from before the restart, so that the count of 1 below stands for the new
    // unlock alone.
    g_reports.clear();
    ASSERT_EQ(TasDiaMutexCreate("Again", &dia), KEL_OK);
    EXPECT_EQ(TasDiaMutexUnlock(&dia), TAS_ERR_RELEASE);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_STREQ(g_reports[0].text, "Again");
    EXPECT_EQ(TasDiaMutexDelete(&dia), KEL_OK);
}

// An error raised below the log with an extra value (as the task module
// raises it through the hook in kel/base) keeps that value: in the report
// and in the ring's entry, beside the module's file, line and text.
TEST_F(LogTest, TheExtraValueOfAnErrorThroughTheHookReachesTheRing) {
    Start("");
    LogCtrl(LOG_CTRL_CLEAR, nullptr);
    LogCtrl(LOG_CTRL_REPORT, reinterpret_cast<const void*>(&CollectReport));
    // The first value has its top bit set and four different bytes, so a sign error, a cut to 16
    // bits or a swapped byte order would show.
    const std::uint32_t extras[] = {0xC0FFEE01u, 7u};
    EXPECT_EQ(KelErrLog(TAS_ERR_RELEASE, 2, &extras[0], "HookedExtra", "kel/tas/tas_sync.cpp", 611), KEL_OK);
    EXPECT_EQ(KelErrLog(TAS_ERR_Q_COUNT, 3, &extras[1], nullptr, "kel/tas/tas_queue.cpp", 96), KEL_OK);
    EXPECT_EQ(KelErrLog(TAS_ERR_Q_EMPTY_WAKE, 3, nullptr, nullptr, "kel/tas/tas_queue.cpp", 259), KEL_OK);
    ASSERT_EQ(g_reports.size(), 3u);
    EXPECT_EQ(g_reports[0].extra, 0xC0FFEE01u);
    EXPECT_STREQ(g_reports[0].text, "HookedExtra");
    EXPECT_STREQ(g_reports[0].file, "tas_sync.cpp");
    EXPECT_EQ(g_reports[0].line, 611);
    EXPECT_EQ(g_reports[1].extra, 7u);
    EXPECT_EQ(g_reports[2].extra, 0u) << "none given";
    // The ring's entries, least recently used first: the extra value at offset 16.
    static std::uint8_t ring[LOG_RING_SIZE];
    LogRingImageGet(ring);
    ASSERT_EQ(Le16(ring + 16508), 3);
    const std::uint32_t want[] = {0xC0FFEE01u, 7u, 0u};
    for (int i = 0; i < 3; ++i) {
        // The entry is found through the order table, as in RingCodes, because its slot number
        // need not equal its place in the order of use.
        const std::uint8_t* entry = ring + 8 + 64 * static_cast<std::int16_t>(Le16(ring + 16008 + 2 * i));
        EXPECT_EQ(Le32(entry + 16), want[i]) << "entry " << i << ", code " << Le16(entry);
    }
}

TEST_F(LogTest, TheTwoHundredFiftyFirstErrorReplacesTheLeastRecentlyUsed) {
    Start("");
    LogCtrl(LOG_CTRL_CLEAR, nullptr);
    // Fills all 250 slots with codes 1000 to 1249, each a distinct key, so the next new code has
    // to push one out.
    for (int code = 1000; code < 1250; ++code) ASSERT_EQ(LogErr(code, 1, "a.cpp", 1), KEL_OK);
    ASSERT_EQ(RingCodes().size(), 250u);
    LogErr(1000, 1, "a.cpp", 2);  // 1000 becomes the most recent; 1001 is now the oldest
    LogErr(2000, 1, "a.cpp", 3);
    const std::vector<std::uint16_t> codes = RingCodes();
    ASSERT_EQ(codes.size(), 250u);
    // After the two calls the order is 1002 to 1249 at indexes 0 to 247, then 1000 at 248 and 2000
    // at 249. The repeat of 1000 merged although its line differs, since the line is not part of
    // the key.
    EXPECT_EQ(codes.front(), 1002);
    EXPECT_EQ(codes[248], 1000);
    EXPECT_EQ(codes.back(), 2000);
    for (std::uint16_t c : codes) EXPECT_NE(c, 1001);
}

TEST_F(LogTest, ControlKindsAndSpecialCodes) {
    Start("");
    LogCtrl(LOG_CTRL_CLEAR, nullptr);
    LogCtrl(LOG_CTRL_HOOK, reinterpret_cast<const void*>(&CollectHook));
    // The minimum is inclusive: level 2 is dropped below, level 3 is recorded. The call still
    // answers KEL_OK for a dropped error.
    const std::uint8_t minLevel = 3;
    EXPECT_EQ(LogCtrl(LOG_CTRL_MIN_LEVEL, &minLevel), KEL_OK);
    EXPECT_EQ(LogErr(500, 2, "a.cpp", 1), KEL_OK);  // below the minimum: not recorded
    // The last code is noted even for an error that the level filter drops, so it can name a code
    // that the ring does not hold.
    EXPECT_EQ(LogLastCodeGet(), 500);
    EXPECT_EQ(LogErr(501, 3, "a.cpp", 1), KEL_OK);
    EXPECT_EQ(LogErr(0, 4, "a.cpp", 1), KEL_OK);  // code 0 is recorded as 366
    EXPECT_EQ(RingCodes(), (std::vector<std::uint16_t>{501, LOG_ERR_CODE_ZERO}));
    // The hook runs only for errors that pass the filter, and it gets the code as recorded: 366 in
    // place of 0.
    EXPECT_EQ(g_hooked, (std::vector<KelErr>{501, LOG_ERR_CODE_ZERO}));
    // 1 is the gap between the defined kinds and 6 the first number past them.
    EXPECT_EQ(LogCtrl(1, nullptr), LOG_ERR_CTRL_KIND);
    EXPECT_EQ(LogCtrl(6, nullptr), LOG_ERR_CTRL_KIND);
    LogCtrl(LOG_CTRL_HOOK, nullptr);
    // Hook and minimum level are put back by hand, as TearDown resets neither and a later test in
    // the same process could lose its low-level errors.
    const std::uint8_t none = 0;
    LogCtrl(LOG_CTRL_MIN_LEVEL, &none);
}

TEST_F(LogTest, TextKeepsWholeCharactersWithinNineteenBytes) {
    Start("");
    LogCtrl(LOG_CTRL_REPORT, reinterpret_cast<const void*>(&CollectReport));
    struct Case {
        const char* text;
        const char* want;
    };
    // The field has 20 bytes, one of them for the closing zero. 19 characters pass whole and 20
    // lose one. Ten two-byte characters make 20 bytes: a cut at 19 would split the tenth, so it is
    // dropped entirely. A null text becomes an empty one.
    const Case cases[] = {
        {"short", "short"},
        {"exactly-nineteen-ch", "exactly-nineteen-ch"},
        {"twenty-characters-xx", "twenty-characters-x"},
        {"\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4",
         "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"},  // 18 bytes, not 19
        {nullptr, ""},
    };
    int code = 3000;
    for (const Case& c : cases) {
        // A new code for each case gives each an entry of its own, so no case merges into the one
        // before. The file name obeys the same limit of 19 bytes.
        LogErrEx(code++, 1, nullptr, c.text, "a_very_long_source_file_name.cpp", 1);
        ASSERT_FALSE(g_reports.empty());
        EXPECT_STREQ(g_reports.back().text, c.want);
        EXPECT_STREQ(g_reports.back().file, "a_very_long_source_");
    }
}

TEST_F(LogTest, ThreadThatIsNoTaskIsRefused) {
    Start("");
    KelErr err = 0;
    // A bare std::thread is not registered with the task module, so the log has no task id to
    // record for it. The join on the same line makes err safe to read afterwards.
    std::thread([&] { err = LogErr(700, 1, "a.cpp", 1); }).join();
    EXPECT_EQ(err, LOG_ERR_BROKEN);
}

TEST_F(LogTest, FilesAreTwoIdenticalImagesWithTheSpecifiedLayout) {
    ScopedEventClock clock;
    Start("--kel-log 1");
    TasTinfo info{};
    // Has to be asked before Stop, which ends the writer task.
    ASSERT_EQ(TasTinfoGet(&info, LOG_TASK_ID), KEL_OK);
    EXPECT_EQ(info.prio, LOG_TASK_PRIO);
    for (int i = 0; i < 3; ++i) LogErr(2352, 2, "mem.cpp", 10);
    LogErr(4903, 1, "str.cpp", 20);
    Stop();
    const fs::path log = LogFile();
    const std::vector<std::uint8_t> a = ReadBytes(log);
    const std::vector<std::uint8_t> b = ReadBytes(log.string() + "2");
    // The image is a head of 16 bytes, the ring of 16520 bytes from offset 16 to 16536, and a tail
    // of 16 bytes: 16552 in all. Offsets written as 16 + x below are ring offsets moved past the
    // head.
    ASSERT_EQ(a.size(), LOG_IMAGE_SIZE);
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::memcmp(a.data(), "LOG ", 4), 0);
    EXPECT_EQ(Le32(a.data() + 4), LOG_MARK);
    EXPECT_EQ(Le32(a.data() + 16), LOG_MARK);
    EXPECT_EQ(Le16(a.data() + 20), 250);
    EXPECT_EQ(Le32(a.data() + 16 + 16516), LOG_MARK);
    EXPECT_EQ(Le32(a.data() + 16544), LOG_MARK);
    EXPECT_EQ(std::memcmp(a.data() + 16548, "OTTT", 4), 0);
    const char* src = std::getenv("KOV_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    // The script gets the expected contents as code:count pairs. The three equal errors appear as
    // 2352:3, and the log's own start (375) and stop (385) entries frame the test's errors.
    const std::string cmd = std::string("/usr/bin/python3 ") + src + "/kel/log/tests/log_image_check.py '" +
                            log.string() + "' 375:1 2352:3 4903:1 385:1 > /dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // The writer task has ended.
    EXPECT_EQ(TasTinfoGet(&info, LOG_TASK_ID), TAS_ERR_TASK);
}

TEST_F(LogTest, WithoutLogFilesNothingIsWrittenAndNoWriterRuns) {
    Start("");
    LogErr(2352, 2, "mem.cpp", 10);
    TasTinfo info{};
    EXPECT_EQ(TasTinfoGet(&info, LOG_TASK_ID), TAS_ERR_TASK);
    Stop();
    EXPECT_FALSE(fs::exists(LogFile()));
}

TEST_F(LogTest, WarmStartKeepsTheRingAndColdStartSavesTheFileAsReset) {
    ScopedEventClock clock;
    Start("--kel-log 1");
    LogErr(1234, 1, "first_run.cpp", 1);
    Stop();
    // Taken once and used for all three runs, since the program name and root stay the same and
    // each start works on the same file.
    const fs::path log = LogFile();
    ASSERT_TRUE(fs::exists(log));

    // The mark has to be set between Stop and Start, because Start decides by it whether the file
    // is loaded or put aside.
    SysKelMagicSet(KEL_MAGIC_VALID);  // warm start: the ring comes back from the file
    Start("--kel-log 1");
    std::vector<std::uint16_t> codes = RingCodes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), 1234), codes.end());
    EXPECT_TRUE(fs::exists(log.string() + ".bak"));
    Stop();

    SysKelMagicSet(0);  // cold start: previous file kept as ".reset", ring emptied
    Start("--kel-log 1");
    codes = RingCodes();
    EXPECT_EQ(std::find(codes.begin(), codes.end(), 1234), codes.end());
    // Compares the whole ring, not just the absence of 1234: after a cold start the start entry is
    // alone, so the earlier runs' start and stop entries are gone too.
    EXPECT_EQ(codes, (std::vector<std::uint16_t>{LOG_ERR_STARTED}));
    EXPECT_EQ(ReadBytes(log.string() + ".reset").size(), LOG_IMAGE_SIZE);
    Stop();
}

// Writes a log image whose bytes the case then damages.
std::vector<std::uint8_t> ValidImage() {
    // Zero-filled, so fields not set below read as 0. The result is the smallest image that passes
    // the load checks with one entry in it, which lets each case break a single thing.
    std::vector<std::uint8_t> img(LOG_IMAGE_SIZE, 0);
    auto put16 = [&](std::size_t o, std::uint16_t v) {
        img[o] = v & 0xFF;
        img[o + 1] = v >> 8;
    };
    auto put32 = [&](std::size_t o, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) img[o + i] = (v >> (8 * i)) & 0xFF;
    };
    std::memcpy(img.data(), "LOG ", 4);
    put32(4, LOG_MARK);
    img[8] = img[9] = 1;
    put32(16, LOG_MARK);
    put16(20, 250);
    // Marks all order elements as unused; 0xFFFF reads as -1 when signed, which is no valid slot.
    // The first element is then set to 0 to name entry 0, matching the count of 1.
    for (int i = 0; i < 250; ++i) put16(16 + 16008 + 2 * i, 0xFFFF);
    put16(16 + 8, 4711);  // entry 0: code 4711, count 1
    put16(16 + 8 + 20, 1);
    put16(16 + 16008, 0);
    put16(16 + 16508, 1);
    put32(16 + 16516, LOG_MARK);
    put32(16544, LOG_MARK);
    std::memcpy(img.data() + 16548, "OTTT", 4);
    return img;
}

TEST_F(LogTest, DamagedOrForeignFilesAreNotLoaded) {
    struct Case {
        const char* name;
        void (*damage)(std::vector<std::uint8_t>&);
        bool loaded;
    };
    // Each case damages one property. Offset 16547 is the top byte of the end mark at 16544. 251
    // is one above the capacity, and 250 one past the last slot, 249. Both fit in the low byte, so
    // the high byte can stay 0.
    const Case cases[] = {
        {"sound", [](std::vector<std::uint8_t>&) {}, true},
        {"foreign head", [](std::vector<std::uint8_t>& i) { std::memcpy(i.data(), "XYZ ", 4); }, false},
        {"broken end mark", [](std::vector<std::uint8_t>& i) { i[16547] ^= 1; }, false},
        {"capacity 200", [](std::vector<std::uint8_t>& i) { i[16 + 4] = 200; }, false},
        {"count 251", [](std::vector<std::uint8_t>& i) { i[16 + 16508] = 251; }, false},
        {"order out of range", [](std::vector<std::uint8_t>& i) { i[16 + 16008] = 250; }, false},
        {"duplicate order", [](std::vector<std::uint8_t>& i) {
             i[16 + 16508] = 2;  // two in use, both entry 0
             // Both bytes need clearing, as the unused second element holds 0xFFFF; it then names
             // slot 0 a second time.
             i[16 + 16010] = 0;
             i[16 + 16011] = 0;
         }, false},
        {"short file", [](std::vector<std::uint8_t>& i) { i.resize(1000); }, false},
    };
    for (const Case& c : cases) {
        const fs::path log = LogFile();
        fs::create_directories(log.parent_path());
        // Leaves the damaged ".log" as the one file present, so that copies from the case before
        // can't affect what is loaded.
        fs::remove(log.string() + ".bak");
        fs::remove(log.string() + "2");
        std::vector<std::uint8_t> img = ValidImage();
        c.damage(img);
        // The temporary stream is closed at the end of this statement, so the bytes are on file
        // before Start reads them.
        std::ofstream(log, std::ios::binary).write(reinterpret_cast<const char*>(img.data()), img.size());
        // Without the warm mark the start would put the file aside unread, and the sound case
        // would fail while the damaged ones proved nothing.
        SysKelMagicSet(KEL_MAGIC_VALID);
        {
            ScopedEventClock clock;
            Start("--kel-log 1");
            const std::vector<std::uint16_t> codes = RingCodes();
            const bool has4711 = std::find(codes.begin(), codes.end(), 4711) != codes.end();
            EXPECT_EQ(has4711, c.loaded) << c.name;
            if (!c.loaded) {
                // A rejected file doesn't stop the log from starting: Start still succeeds, and
                // the refusal itself is recorded as 324.
                EXPECT_NE(std::find(codes.begin(), codes.end(), LOG_ERR_FILE), codes.end()) << c.name;
            }
            Stop();
        }
        fs::remove(log);
    }
}

TEST_F(LogTest, FileCopyCopiesInPiecesAndSkipsMissingSources) {
    const fs::path src = root_ / "src.bin";
    const fs::path dst = root_ / "dst.bin";
    std::string content;
    // Multiples of 7 cut to a byte run through all 256 values within the first 256 steps, so zero
    // bytes and line ends are in the content and a copy that treats it as text would show.
    for (int i = 0; i < 1000; ++i) content += static_cast<char>(i * 7);
    std::ofstream(src, std::ios::binary) << content;
    EXPECT_EQ(KelFileCopy(src.c_str(), dst.c_str()), KEL_OK);
    const std::vector<std::uint8_t> got = ReadBytes(dst);
    EXPECT_EQ(std::string(got.begin(), got.end()), content);
    // The source is opened before the target is created, so a missing source leaves no empty
    // target behind.
    EXPECT_EQ(KelFileCopy((root_ / "missing").c_str(), (root_ / "never").c_str()), LOG_ERR_FILE_OPEN);
    EXPECT_FALSE(fs::exists(root_ / "never"));
}

// A copy to a ".bak" name replaces whatever was planted under that name: a
// link (its file untouched), a FIFO (never opened, so the copy cannot block),
// a hard link to a file elsewhere. Each copy runs with a bounded wait; a copy
// stuck on the FIFO is let go by opening the FIFO's other end.
TEST_F(LogTest, FileCopyReplacesWhatWasPlantedUnderTheCopysName) {
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside);
    const fs::path src = root_ / "kel.log";
    std::ofstream(src, std::ios::binary) << "the log's lines";
    struct Case {
        const char* name;
        void (*plant)(const fs::path& at, const fs::path& victim);
    };
    const Case cases[] = {
        {"a symbolic link to a file elsewhere", [](const fs::path& at, const fs::path& victim) { fs::create_symlink(victim, at); }},
        {"a dangling symbolic link", [](const fs::path& at, const fs::path& victim) { fs::create_symlink(victim.string() + ".new", at); }},
        {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"a hard link to a file elsewhere", [](const fs::path& at, const fs::path& victim) { fs::create_hard_link(victim, at); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bak = root_ / "kel.log.bak";
        const fs::path victim = outside / "victim.txt";
        // Removes the name itself, not what a link points to, and clears the previous case's copy
        // so that the next plant finds the name free.
        fs::remove(bak);
        std::ofstream(victim, std::ios::binary) << "not the log's";
        c.plant(bak, victim);
        // Runs on a thread of its own so that the test can give up waiting. The future is still
        // waited for in every case, since the lambda refers to local variables.
        auto copy = std::async(std::launch::async, [&] { return KelFileCopy(src.c_str(), bak.c_str()); });
        if (copy.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Opening a FIFO for reading with O_NONBLOCK returns at once, and having a reader
            // releases a writer stuck in its open.
            const int reader = ::open(bak.c_str(), O_RDONLY | O_NONBLOCK);
            ADD_FAILURE() << "the copy blocked";
            // The reader stays open until the copy is done, because writing to a FIFO without a
            // reader raises SIGPIPE, which would by default end the test program.
            copy.wait();
            if (reader >= 0) ::close(reader);
        }
        EXPECT_EQ(copy.get(), KEL_OK);
        // Read only when it is a file of its own: a FIFO left there would block the read.
        const bool own = fs::is_regular_file(fs::symlink_status(bak)) && fs::hard_link_count(bak) == 1;
        EXPECT_TRUE(own) << "the planted name was not replaced";
        const std::vector<std::uint8_t> got = own ? ReadBytes(bak) : std::vector<std::uint8_t>{};
        EXPECT_EQ(std::string(got.begin(), got.end()), "the log's lines");
        const std::vector<std::uint8_t> kept = ReadBytes(victim);
        EXPECT_EQ(std::string(kept.begin(), kept.end()), "not the log's") << "the file behind the planted name";
        // The dangling link points here: a copy that followed it would have created this file.
        EXPECT_FALSE(fs::exists(victim.string() + ".new"));
        fs::remove(victim);
    }
}

}  // namespace
