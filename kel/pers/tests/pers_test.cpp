// The persistence store: record order and in-place changes, the files as an
// independent reader sees them, the choice between primary and mirror at a
// restart, a full record area, write failures, the application magic and the
// clock manager's values across starts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "kel/init/kel_init.h"
#include "kel/pers/pers.h"
#include "kel/sys/sys.h"
#include "kel/uhr/uhr.h"
#include "platform/clock/clock.h"
#include "platform/folders/testing/temp_root.h"
#include "sim/kovhal/kovhal_state.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A file that is missing or cannot be opened gives an empty vector, so the result alone does not
// tell absence from zero length.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncation makes the file exactly as long as the bytes given, which the 100-byte primary case
// needs. The stream closes at the end of the function, so the content is on disk before the next
// start reads it.
void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// stat succeeds for a folder as well as a file and follows links, so a link without a target
// counts as absent.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Low byte first, as the image header stores its 16-bit fields: 9632 (0x25A0) at offset 14 becomes
// A0 25. The caller must pass a buffer that reaches at least to at + 1.
void Put16(Bytes& b, std::size_t at, unsigned v) {
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}

// The environment variable wins at run time; without it the folder fixed at build time is used, so
// that macro must be a string literal.
std::string ParserPath() {
    if (const char* src = std::getenv("KOV_SOURCE_DIR")) return std::string(src) + "/kel/pers/tests/pers_file_check.py";
    return KEL_PERS_TEST_DIR "/pers_file_check.py";
}

// The independent reader's lines for the files.
std::vector<std::string> Parse(const std::vector<std::string>& files) {
    // Each path is quoted so that spaces in it do not split it into several arguments.
    std::string command = "/usr/bin/python3 '" + ParserPath() + "'";
    for (const std::string& f : files) command += " '" + f + "'";
    std::vector<std::string> lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    // No pipe means an empty list, which then fails the comparisons in the tests instead of
    // stopping the program.
    if (pipe == nullptr) return lines;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string s(line);
        // The newline goes so that the lines compare equal to the expected strings. A line longer
        // than 4095 characters would arrive as several entries.
        if (!s.empty() && s.back() == '\n') s.pop_back();
        lines.push_back(s);
    }
    ::pclose(pipe);
    return lines;
}

// Fixture for the store. Each test gets a new object and so its own folder setup; a restart within
// a test is a PersMgrExit followed by another Start, with the files left in place between them.
class PersStore : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tree_.Dir();
        tree_.Set("KEL_INIT_KELPATH", dir_);
        // Primary() and Mirror() expect the files directly in dir_, so a persistence path
        // inherited from the caller's environment must not apply.
        tree_.Unset("KEL_INIT_PERSPATH");
        KelInitProgNameSet("perstest");
    }
    void TearDown() override {
        // Several tests have already ended the store here. A second exit finds g_lockCreated false
        // and deletes no mutex again.
        PersMgrExit();
        KelInitArgClear();
    }
    // A start of the store alone, with the options given.
    void Start(const std::string& args) {
        // The options must be parsed first, because PersMgrInit reads "--kel-pers" once and keeps
        // the answer for the whole run. A failed ASSERT leaves only this helper, not the test that
        // called it.
        ASSERT_EQ(KelInitArgParse(args.c_str()), 0);
        ASSERT_EQ(PersMgrInit(), 0);
    }
    std::string Primary() const { return dir_ + "/perstest.pers"; }
    // The store forms the mirror's name by adding "2" to the primary's name; this must follow any
    // change there.
    std::string Mirror() const { return dir_ + "/perstest.pers2"; }
    std::string FileLine(const std::string& path, const std::string& rest) const {
        return "file " + path + " " + rest;
    }
    kov::testing::TempRoot tree_{"kel_pers_test_"};
    std::string dir_;
};

TEST_F(PersStore, FilesHoldTheImageAtItsOffsetsInIdOrder) {
    Start("--kel-pers 1");
    EXPECT_FALSE(Exists(Primary()));  // a fresh image is written with the first change
    ASSERT_EQ(PersPut(0x250102, 7), 0);
    // The smaller id belongs at offset 32, so the 16 bytes of 0x250102 move up to offset 48. The
    // next put lands between the two and moves 0x250102 again, to offset 64.
    ASSERT_EQ(PersPut(0x10207, 0x45544831), 0);
    ASSERT_EQ(PersPut(0x170101, 42), 0);
    // Used end is 32 + 3 * 16 = 80. The reader prints values in decimal: 0x45544831 is 1163151409.
    const std::string three = "size 8192 sound 1 count 3 used 80 records 10207:I:4:1163151409,170101:I:4:42,250102:I:4:";
    ASSERT_EQ(Parse({Primary(), Mirror()}),
              (std::vector<std::string>{FileLine(Primary(), three + "7"), FileLine(Mirror(), three + "7"), "same 1"}));
    // An existing id changes in place: count and used end stay.
    ASSERT_EQ(PersPut(0x250102, 8), 0);
    EXPECT_EQ(Parse({Primary(), Mirror()}),
              (std::vector<std::string>{FileLine(Primary(), three + "8"), FileLine(Mirror(), three + "8"), "same 1"}));
    std::uint32_t value = 0;
    EXPECT_EQ(PersGet(0x10207, &value), 0);
    EXPECT_EQ(value, 0x45544831u);
    // A nonzero start value shows that PersGet itself clears the output when the id is absent.
    value = 1;
    EXPECT_EQ(PersGet(0x10203, &value), PERS_ERR_ABSENT);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(PersPut(0, 1), 119);  // id 0 would end the record list
}

// Each pass starts from the same two good images, damages copies of them, writes those out and
// restarts the store, so no case depends on the one before.
TEST_F(PersStore, RestartTakesTheSoundCopyAndRepairsTheOther) {
    // Each case damages the files after 0x250101 = 5 was stored; a damaged
    // primary also carries another value, so that the mirror's shows.
    struct Case {
        const char* name;
        std::function<void(Bytes& primary, Bytes& mirror)> damage;
        bool removePrimary;
        bool removeMirror;
        // False where neither copy passes the check, so the store has to begin with an empty
        // image.
        bool valueKept;
    };
    // Offset 44 is the low byte of the first record's value (record at 32, value at 12 within it).
    // If a damaged primary were accepted, 0x250101 would read as 99 instead of 5.
    auto otherValue = [](Bytes& b) { b[32 + 12] = 99; };
    // The count case fails because 32 + 16 * 3 is 80 while the used end is still 64. With 600
    // records the used end 9632 agrees with the count, so it is the limit of 509 records that
    // rejects it. In the broken mirror case byte 8188 is not one that Valid looks at; the mirror
    // is renewed because its bytes differ from the primary's.
    const Case cases[] = {
        {"trailer mark of the primary", [&](Bytes& p, Bytes&) { otherValue(p); p[8184] ^= 0xFF; }, false, false, true},
        {"header mark of the primary", [&](Bytes& p, Bytes&) { otherValue(p); p[4] = 0; }, false, false, true},
        {"version of the primary", [&](Bytes& p, Bytes&) { otherValue(p); p[8] = 2; }, false, false, true},
        {"count disagrees with used end", [&](Bytes& p, Bytes&) { otherValue(p); Put16(p, 12, 3); }, false, false, true},
        {"used end past the limit",
         [&](Bytes& p, Bytes&) { otherValue(p); Put16(p, 12, 600); Put16(p, 14, 32 + 16 * 600); }, false, false, true},
        {"ids descend",
         [&](Bytes& p, Bytes&) {
             // Only the low byte of the first id changes, so count and used end still agree and
             // the check of ascending ids has to find it.
             otherValue(p);
             p[32] = 0x09;  // 0x250109 before 0x250102
         }, false, false, true},
        {"short primary", [&](Bytes& p, Bytes&) { p.resize(100); }, false, false, true},
        {"primary missing", [](Bytes&, Bytes&) {}, true, false, true},
        {"mirror broken, primary sound", [](Bytes&, Bytes& m) { m[8188] = 'X'; }, false, false, true},
        {"both broken", [](Bytes& p, Bytes& m) { p[4] = 0; m[8184] = 0; }, false, false, false},
        {"both missing", [](Bytes&, Bytes&) {}, true, true, false},
    };
    Start("--kel-pers 1");
    ASSERT_EQ(PersPut(0x250101, 5), 0);
    ASSERT_EQ(PersPut(0x250102, 6), 0);
    PersMgrExit();
    // Each put has already written both files, so this is the complete image with two records; the
    // exit adds nothing to it.
    const Bytes written = ReadFile(Primary());
    ASSERT_EQ(ReadFile(Mirror()), written);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes primary = written;
        Bytes mirror = written;
        c.damage(primary, mirror);
        WriteFile(Primary(), primary);
        WriteFile(Mirror(), mirror);
        // Removal comes after the writes, since WriteFile would create the file again.
        if (c.removePrimary) std::remove(Primary().c_str());
        if (c.removeMirror) std::remove(Mirror().c_str());

        Start("--kel-pers 1");
        std::uint32_t value = 77;
        if (c.valueKept) {
            EXPECT_EQ(PersGet(0x250101, &value), 0);
            EXPECT_EQ(value, 5u);
            const std::string good = "size 8192 sound 1 count 2 used 64 records 250101:I:4:5,250102:I:4:6";
            // No put has happened since the start, so equal files here show that the load itself
            // repaired the other copy.
            EXPECT_EQ(Parse({Primary(), Mirror()}),
                      (std::vector<std::string>{FileLine(Primary(), good), FileLine(Mirror(), good), "same 1"}));
        } else {
            EXPECT_EQ(PersGet(0x250101, &value), PERS_ERR_ABSENT);
            EXPECT_EQ(value, 0u);
            // Until this put the fresh image exists in memory only and the damaged files stay as
            // they are.
            ASSERT_EQ(PersPut(0x10207, 1), 0);  // the fresh image reaches both files
            const std::string fresh = "size 8192 sound 1 count 1 used 48 records 10207:I:4:1";
            EXPECT_EQ(Parse({Primary(), Mirror()}),
                      (std::vector<std::string>{FileLine(Primary(), fresh), FileLine(Mirror(), fresh), "same 1"}));
        }
        PersMgrExit();
    }
}

TEST_F(PersStore, FullAreaRefusesNewIdsAndKeepsTheImage) {
    Start("");  // persistence off: the same store, in memory only
    // Descending ids: every put moves all records before it up by one.
    for (std::uint32_t i = 509; i >= 1; --i) ASSERT_EQ(PersPut(i * 2, i), 0) << i;
    // The area is full: 32 + 509 * 16 = 8176, the limit, with the even ids 2 to 1018. The first
    // two puts meet a larger id and are refused before any record moves; 5000 passes all slots
    // without finding a place.
    EXPECT_EQ(PersPut(1, 1), PERS_ERR_FULL);      // before all
    EXPECT_EQ(PersPut(501, 1), PERS_ERR_FULL);    // in the middle
    EXPECT_EQ(PersPut(5000, 1), PERS_ERR_FULL);   // after all
    EXPECT_EQ(PersPut(1018, 1234), 0);            // an existing id still changes
    for (std::uint32_t i = 1; i <= 509; ++i) {
        std::uint32_t value = 0;
        ASSERT_EQ(PersGet(i * 2, &value), 0) << i;
        // Record i has id 2 * i and value i, so a record shifted or overwritten by a refused put
        // would show up here.
        EXPECT_EQ(value, i == 509 ? 1234u : i);
    }
    std::uint32_t value = 9;
    EXPECT_EQ(PersGet(501, &value), PERS_ERR_ABSENT);
    // With persistence off a flush reports success without trying to write.
    EXPECT_EQ(PersFlush(), 0);
    EXPECT_FALSE(Exists(Primary()));
    EXPECT_FALSE(Exists(Mirror()));
}

TEST_F(PersStore, RecordOfAnotherTypeIsNotOverwritten) {
    Start("--kel-pers 1");
    ASSERT_EQ(PersPut(0x170101, 3), 0);
    PersMgrExit();
    for (const std::string& path : {Primary(), Mirror()}) {
        Bytes b = ReadFile(path);
        // Offset 36 is the type byte of the first record. The load accepts a type other than 0, so
        // both files still count as sound, and being equal neither is rewritten at the start.
        b[32 + 4] = 'S';
        WriteFile(path, b);
    }
    const Bytes before = ReadFile(Primary());
    Start("--kel-pers 1");
    // The type is compared before the value is stored and before the flush, so neither image nor
    // files change.
    EXPECT_EQ(PersPut(0x170101, 4), PERS_ERR_TYPE);
    std::uint32_t value = 0;
    // PersGet does not compare the type; just a type byte of 0 ends its walk.
    EXPECT_EQ(PersGet(0x170101, &value), 0);
    EXPECT_EQ(value, 3u);
    EXPECT_EQ(ReadFile(Primary()), before);
}

TEST_F(PersStore, WriteFailuresCountOnlyWhenBothCopiesFail) {
    // A regular file where a folder should be makes every write below it fail;
    // a folder in place of the mirror's temporary file makes only the mirror fail.
    WriteFile(dir_ + "/blocker", Bytes{1});
    Start("--kel-pers 1 --kel-init-perspath " + dir_ + "/blocker/sub");
    // The value is stored in the image before the flush, and a failed flush does not take it back.
    EXPECT_EQ(PersPut(0x250101, 11), PERS_ERR_WRITE);
    std::uint32_t value = 0;
    EXPECT_EQ(PersGet(0x250101, &value), 0);  // the image keeps the new value
    EXPECT_EQ(value, 11u);
    PersMgrExit();

    ASSERT_EQ(::mkdir((Mirror() + ".tmp").c_str(), 0700), 0);
    Start("--kel-pers 1");
    EXPECT_EQ(PersPut(0x250101, 12), 0);
    EXPECT_FALSE(Exists(Mirror()));
    const std::vector<std::string> lines = Parse({Primary()});
    // A single file still gives a second line after its own; only the file's own line matters
    // here.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], FileLine(Primary(), "size 8192 sound 1 count 1 used 48 records 250101:I:4:12"));
}

TEST_F(PersStore, AppMagicAreasAndPowerFailWithoutHardware) {
    for (int on : {0, 1}) {
        SCOPED_TRACE(on);
        // Removed before each start, so that what is found afterwards comes from this pass alone.
        std::remove((dir_ + "/perstest.appmagic").c_str());
        Start(on ? "--kel-pers 1" : "");
        EXPECT_EQ(SysAppMagicSet(0x12345678), 0);
        if (on) {
            EXPECT_EQ(ReadFile(dir_ + "/perstest.appmagic"), (Bytes{0x78, 0x56, 0x34, 0x12}));
        } else {
            EXPECT_FALSE(Exists(dir_ + "/perstest.appmagic"));
        }
        PersMgrExit();
    }
    // Runs one past each end of the valid range 1 to 6. The outputs start at 1 to show that they
    // are cleared even when the area is refused with 119.
    for (int area = 0; area <= 7; ++area) {
        std::uintptr_t address = 1;
        std::uint32_t size = 1;
        EXPECT_EQ(PersAreaGet(area, &address, &size), area >= 1 && area <= 6 ? 0 : 119) << area;
        EXPECT_EQ(address, 0u);
        EXPECT_EQ(size, 0u);
    }
    // No hardware library: no power failure and nothing to wait for.
    kov::ScopedManualClock clock;
    EXPECT_EQ(SysPowerFailCheck(), 0);
    EXPECT_EQ(SysPowerFailWait(), 0);
    EXPECT_EQ(clock->SleptNs(), 0);
}

TEST_F(PersStore, ClockStartValuesSurviveWarmStartsAndRenewOnClearedMagic) {
    kov::ScopedManualClock clock;
    struct Step {
        std::int64_t now;
        const char* args;
        std::int32_t expectedStart;
    };
    // The order matters, as each step starts on the files the previous one left: the second runs
    // 50,000 seconds later but must still report the first step's time.
    const Step steps[] = {
        {1'000'000'000, "--kel-pers 1", 1'000'000'000},                         // cold: stored fresh
        {1'000'050'000, "--kel-pers 1", 1'000'000'000},                         // warm: read back
        {1'000'090'000, "--kel-pers 1 --kel-init-clearmagic 1", 1'000'090'000},  // cleared: fresh again
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.now);
        // Steps count in seconds, the clock in nanoseconds; 10^9 * 10^9 = 10^18 still fits in 64
        // signed bits.
        clock->SetRealtimeNs(s.now * 1'000'000'000);
        ASSERT_EQ(KelInitEx("perstest", s.args, nullptr, "--kel-init-nokovhal"), 0);
        EXPECT_EQ(UhrStartTimeGet(), s.expectedStart);
        std::uint32_t stored = 0;
        EXPECT_EQ(PersGet(PERS_ID_UHR_START_TIME, &stored), 0);
        EXPECT_EQ(stored, static_cast<std::uint32_t>(s.expectedStart));
        ASSERT_EQ(KelExit(), 0);
        const std::vector<std::string> lines = Parse({Primary(), Mirror()});
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_NE(lines[0].find("sound 1"), std::string::npos) << lines[0];
        // A search rather than a full comparison, because the image may hold records besides the
        // start time.
        EXPECT_NE(lines[0].find("250101:I:4:" + std::to_string(s.expectedStart)), std::string::npos) << lines[0];
        EXPECT_EQ(lines[2], "same 1");
    }
}

// A test clock that ends the simulated power failure at its third sleep.
class PowerReturnsClock : public kov::ManualClock {
public:
    void SleepNs(std::int64_t ns) override {
        kov::ManualClock::SleepNs(ns);
        // The base call comes first, so the third sleep is counted before the power returns. The
        // test for exactly 3 means that later sleeps leave the simulated state alone.
        if (++sleeps == 3) kovhal_sim::StateUpdate([](kovhal_sim::State& s) { s.powerFail = 0; });
    }
    int sleeps = 0;
};

TEST_F(PersStore, PowerFailWatchFollowsTheHardwareLibrary) {
    ::setenv("KOV_LIB_DIR", KOVHAL_TEST_LIB_DIR, 1);
    ::setenv("KOV_KOVHAL_STATE", (dir_ + "/hal.state").c_str(), 1);
    kovhal_sim::StateReset();
    ASSERT_EQ(KelInitArgParse(""), 0);
    ASSERT_EQ(SysMgrInit(), 0);  // binds the simulated library
    PowerReturnsClock clock;
    // The clock is a local object, so it has to be taken out again with ClockSet(nullptr) before
    // the test returns.
    kov::ClockSet(&clock);
    EXPECT_EQ(SysPowerFailCheck(), 0);
    EXPECT_EQ(SysPowerFailWait(), 0);
    // With the supply present the wait returns before its first sleep.
    EXPECT_EQ(clock.sleeps, 0);
    kovhal_sim::StateUpdate([](kovhal_sim::State& s) { s.powerFail = 1; });
    EXPECT_EQ(SysPowerFailCheck(), PERS_ERR_POWER_FAIL);
    EXPECT_EQ(SysPowerFailWait(), 0);  // returns once the supply is back
    EXPECT_EQ(clock.sleeps, 3);
    // Three sleeps of 100 ms each.
    EXPECT_EQ(clock.SleptNs(), 300'000'000);  // 10 ticks between checks
    EXPECT_EQ(SysPowerFailCheck(), 0);
    // A failing status query counts as no power failure.
    kovhal_sim::StateUpdate([](kovhal_sim::State& s) {
        s.powerFail = 1;
        s.failMask = kovhal_sim::FAIL_POWERFAIL;
    });
    EXPECT_EQ(SysPowerFailCheck(), 0);
    // The counter already stands at 3, so this clock would not end another wait; the return has to
    // come from the failing query.
    EXPECT_EQ(SysPowerFailWait(), 0);
    kov::ClockSet(nullptr);
    // TearDown ends just the store, so the system manager started above is ended here.
    SysMgrExit();
    ::unsetenv("KOV_LIB_DIR");
    ::unsetenv("KOV_KOVHAL_STATE");
}

}  // namespace
