/*
 * Runs whole starts and stops of the library through KelInitEx and KelExit and judges them by the
 * trace lines a TraceRecorder collects, the option table, the manager states and the files left in
 * the test's folder. A start brings up the base managers in a fixed order and then calls the
 * optional callback; a stop takes down the managers registered above them first and then the base
 * managers in reverse. The library and its start counter belong to the whole process, so the
 * KelStartup fixture exits until no start is left. In the callback tests the upper managers are
 * small stop functions that note their calls in g_callbackLog. The last tests call KelVersionGet
 * and KelExitStatus without a start.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kel/init/kel_init.h"
#include "kel/init/kel_mgrs.h"
#include "kel/ton/ton.h"
#include "kel/uhr/uhr.h"
#include "platform/clock/clock.h"
#include "kel_init_fixture.h"
#include "sim/kovhal/kovhal_state.h"

namespace {

using kel_init_test::InOrder;
using kel_init_test::TraceLine;
using kel_init_test::TraceRecorder;

// Switches every trace line on, whichever trace module is linked.
constexpr const char* kTraceOn = "--kel-trace-level 5";
// Passed as the fourth argument of KelInitEx, the pre-arguments, so these two options take the
// first places in the table.
constexpr const char* kEngineOptions = "--trcreaderon FALSE --kel-init-nokovhal";

// Names as the status lines show them once the padding is cut off.
const std::vector<std::string> kStartOrder = {"SYS_", "RSC_", "TAS_", "PERS_", "MEM_", "LOG_", "TCP_",
                                              "DGRAM_", "FS_", "UTIL_", "STR_", "TEXT_", "INTL_", "UHR_"};
// kStartOrder backwards, written out by hand: a new base manager has to be entered in both lists.
const std::vector<std::string> kExitOrder = {"UHR_", "INTL_", "TEXT_", "STR_", "UTIL_", "FS_", "DGRAM_",
                                             "TCP_", "LOG_", "MEM_", "PERS_", "TAS_", "RSC_", "SYS_"};

std::string StatusLine(const char* kind, const std::string& name, int err) {
    char text[64];
    // Must stay the same as the library's format, including the padding of the name to 8
    // characters: SYS_ is followed by five blanks before "err=".
    std::snprintf(text, sizeof text, "\n%s: mgr=%-8s err=%d", kind, name.c_str(), err);
    return text;
}

// The "KelInitStatus"/"KelExitStatus" result lines, as manager names in order.
std::vector<std::string> StatusNames(const TraceRecorder& trace, const char* kind) {
    std::vector<std::string> names;
    for (const TraceLine& line : trace.Matching(std::string("\n") + kind + ": mgr=", " err=")) {
        // The 7 covers the newline and ": mgr=", and 8 is the padded width of the name. For
        // KelInitStatus with its 13 characters the name begins at 20.
        std::string name = line.text.substr(std::strlen(kind) + 7, 8);
        // Cuts the padding, so that "UHR_    " compares equal to "UHR_".
        name.erase(name.find_last_not_of(' ') + 1);
        names.push_back(name);
    }
    return names;
}

class KelStartup : public kel_init_test::KelFolderFixture {
protected:
    // KelExit returns 0 for each start it takes back and an error once none is left, which ends
    // the loop. The base TearDown comes last because it removes the folder tree, and a stop can
    // still write its trace there.
    void TearDown() override {
        // Leave the library stopped for the next test, whatever happened.
        while (KelExit() == 0) {
        }
        KelFolderFixture::TearDown();
    }
};

TEST_F(KelStartup, StartsTheBaseManagersInOrderAndStopsThemInReverse) {
    TraceRecorder trace;
    ASSERT_EQ(KelInitEx("oem1f.exe", kTraceOn, nullptr, kEngineOptions), 0);

    std::vector<std::string> lines = trace.Texts();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "+++ KEL TRACE BEGIN");
    EXPECT_EQ(lines.back(), "KelInitEx() done.");
    // The option file takes its name from the program, with .exe replaced by .arg. Nothing wrote
    // one here, so the start reports it as not found and goes on.
    std::string argFile = KelFolder() + "/oem1f.arg";
    // InOrder allows other lines in between, so this fixes the sequence and not the complete
    // trace. The pre-arguments are parsed first, which puts --kel-trace-level in third place.
    EXPECT_TRUE(InOrder(lines, {"+++ KEL TRACE BEGIN", "\nKEL-Version: 25.0016.0",
                                "\nArg-File: \"" + argFile + "\" not found", "\nLOG4CPLUS not activated.",
                                "\nARG[0]: \"--trcreaderon\"=\"FALSE\" ",
                                "\nARG[1]: \"--kel-init-nokovhal\"=\"1\" ",
                                "\nARG[2]: \"--kel-trace-level\"=\"5\" ", "KelInitEx() ...",
                                StatusLine("KelInitStatus", "SYS_", 0), StatusLine("KelInitStatus", "UHR_", 0),
                                "KelInitEx() done."}));
    EXPECT_EQ(StatusNames(trace, "KelInitStatus"), kStartOrder);
    for (const TraceLine& line : trace.Matching("\nKelInitStatus: mgr=", " err=")) {
        // The name starts right behind the prefix and ends at the first blank. KelMgrIdFind turns
        // it back into the manager's base, which must be the one the line was traced under.
        const std::size_t at = std::strlen("\nKelInitStatus: mgr=");
        std::string name = line.text.substr(at, line.text.find(' ', at) - at);
        EXPECT_EQ(line.mgr, KelMgrIdFind(name.c_str())) << "traced under the manager's own base: " << line.text;
        EXPECT_EQ(line.level, 3);
    }
    // The task identification is switched on right after TAS.
    int tas = trace.IndexOf(StatusLine("KelInitStatus", "TAS_", 0));
    int pers = trace.IndexOf(StatusLine("KelInitStatus", "PERS_", 0));
    int tasOn = trace.IndexOf("TraceTasEnable()");
    EXPECT_TRUE(tas < tasOn && tasOn < pers) << tas << " " << tasOn << " " << pers;

    // The managers that register themselves are marked started; STR and UTIL never register.
    for (std::uint16_t base : {KEL_MGR_SYS, KEL_MGR_RSC, KEL_MGR_TAS, KEL_MGR_TCP, KEL_MGR_DGRAM, KEL_MGR_TEXT,
                               KEL_MGR_INTL, KEL_MGR_UHR}) {
        EXPECT_EQ(KelMgrCheck(base), 0) << base;
    }
    EXPECT_EQ(KelMgrCheck(KEL_MGR_STR), KEL_ERR_MGR_NOT_STARTED);
    EXPECT_EQ(KelMgrCheck(KEL_MGR_UTIL), KEL_ERR_MGR_NOT_STARTED);
    EXPECT_STREQ(KelInitArgGet("--trcreaderon"), "FALSE");

    trace.Clear();
    EXPECT_EQ(KelExit(), 0);
    lines = trace.Texts();
    EXPECT_EQ(StatusNames(trace, "KelExitStatus"), kExitOrder);
    EXPECT_TRUE(InOrder(lines, {"KelExit() ...", StatusLine("KelExitStatus", "PERS_", 0), "TraceTasDisable()",
                                StatusLine("KelExitStatus", "TAS_", 0), StatusLine("KelExitStatus", "SYS_", 0),
                                "KelExit() done.", "Checking reboot state ...", "Check done, no reboot."}));
    // The task report stands between "KelExit() ..." and the first stop, one
    // trace line per report line, each cut to one line of at most 79 characters.
    int reportEnd = trace.IndexOf(StatusLine("KelExitStatus", "UHR_", 0));
    // Above 0 means that the line was found and that something stands before it; IndexOf gives -1
    // for a missing line.
    ASSERT_GT(reportEnd, 0);
    for (int i = 1; i < reportEnd; ++i) {
        const TraceLine& line = trace.Lines()[i];
        if (line.mgr != KEL_MGR_INIT) continue;
        ASSERT_FALSE(line.text.empty());
        EXPECT_EQ(line.text[0], '\n') << line.text;
        EXPECT_EQ(line.text.find('\n', 1), std::string::npos) << line.text;
        // 79 characters of text and the newline in front.
        EXPECT_LE(line.text.size(), 80u) << line.text;
    }
    // The single start has been used up, so a further exit finds nothing to stop.
    EXPECT_EQ(KelExit(), KEL_ERR_NOT_INITIALIZED);
}

TEST_F(KelStartup, ASecondStartOnlyCountsAndEachExitMatchesOneStart) {
    TraceRecorder trace;
    ASSERT_EQ(KelInitEx("oem1f.exe", kTraceOn, nullptr, kEngineOptions), 0);
    trace.Clear();
    EXPECT_EQ(KelInitEx("other.exe", "--other 1", nullptr, nullptr), 0);
    // Compares the complete trace, so a manager started a second time would show up as an extra
    // line.
    EXPECT_EQ(trace.Texts(), (std::vector<std::string>{"KelInitEx() ...", "WARNING: KEL already initialized!",
                                                       "increment init counter to 2", "KelInitEx() done."}));
    EXPECT_STREQ(KelInitProgNameGet(), "oem1f.exe") << "a counted start changes nothing";
    EXPECT_EQ(KelInitArgGet("--other"), nullptr);

    trace.Clear();
    EXPECT_EQ(KelExit(), 0);
    // The first of two exits traces just the counter; no manager is stopped until the counter has
    // come down to the last start.
    EXPECT_EQ(trace.Texts(), (std::vector<std::string>{"KelExit() ...", "WARNING: KEL initialized more than once!",
                                                       "decrement init counter to 1", "KelExit() done."}));
    EXPECT_EQ(KelMgrCheck(KEL_MGR_SYS), 0) << "still running after the first exit";

    trace.Clear();
    EXPECT_EQ(KelExit(), 0);
    EXPECT_EQ(StatusNames(trace, "KelExitStatus"), kExitOrder);

    trace.Clear();
    EXPECT_EQ(KelExit(), KEL_ERR_NOT_INITIALIZED);
    EXPECT_EQ(trace.Texts(), (std::vector<std::string>{"KelExit() ...", "ERROR: KEL not initialized!",
                                                       "init counter is 0", "KelExit() done."}));
}

// What the start-up callbacks below saw and did.
struct CallbackLog {
    int calls = 0;
    int statusLinesAtCall = 0;
    std::vector<std::uint16_t> stopped;
    // Belongs to the test. CallbackOk uses it without a check, so it must be set before KelInitEx
    // runs.
    TraceRecorder* trace = nullptr;
};
// Global because the callbacks take no arguments. A test that uses it first resets it and then
// sets trace to its own recorder.
CallbackLog g_callbackLog;

// Notes the call and takes back both registrations, as a manager does when it stops. After that
// KelMgrCheck reports it as not started, and a later KelExit does not call its stop function
// again.
KelErr RecordStop(std::uint16_t base) {
    g_callbackLog.stopped.push_back(base);
    KelMgrInitClear(base);
    KelMgrExitClear(base);
    return 0;
}
// One function per manager, since a stop function gets no argument that would tell it which
// manager is meant.
KelErr StopTon() { return RecordStop(KEL_MGR_TON); }
KelErr StopLay() { return RecordStop(KEL_MGR_LAY); }
KelErr StopCode() { return RecordStop(KEL_MGR_CODE); }
KelErr StopGr() { return RecordStop(KEL_MGR_GR); }
KelErr StopFont() { return RecordStop(KEL_MGR_FONT); }
// Has nothing to start; it is registered so that the manager counts as started.
KelErr StartMark() { return 0; }

// Registers the rendering managers, in an order unlike their stop order.
void RegisterUpperManagers() {
    const std::pair<std::uint16_t, KelMgrFunc> managers[] = {
        {KEL_MGR_FONT, StopFont}, {KEL_MGR_GR, StopGr}, {KEL_MGR_TON, StopTon},
        {KEL_MGR_CODE, StopCode}, {KEL_MGR_LAY, StopLay}};
    // Neither this order nor its reverse is TON, LAY, CODE, GR, FONT, so a stop that simply
    // followed the registrations would be noticed.
    for (const auto& [base, stop] : managers) {
        KelMgrInitSet(base, StartMark);
        KelMgrExitSet(base, stop);
    }
}

KelErr CallbackOk() {
    ++g_callbackLog.calls;
    // Counts the status lines traced so far. With all base managers up there are 14.
    g_callbackLog.statusLinesAtCall = static_cast<int>(StatusNames(*g_callbackLog.trace, "KelInitStatus").size());
    RegisterUpperManagers();
    return 0;
}

// Registers the managers before it fails, so that the failed start has upper managers to stop as
// well. The number must come back from KelInitEx unchanged.
KelErr CallbackFails() {
    CallbackOk();
    return 4703;
}

TEST_F(KelStartup, TheCallbackRunsLastAndItsManagersStopFirstInTheFixedOrder) {
    TraceRecorder trace;
    g_callbackLog = {};
    g_callbackLog.trace = &trace;
    ASSERT_EQ(KelInitEx("oem1f.exe", kTraceOn, CallbackOk, nullptr), 0);
    EXPECT_EQ(g_callbackLog.calls, 1);
    EXPECT_EQ(g_callbackLog.statusLinesAtCall, static_cast<int>(kStartOrder.size()))
        << "the callback runs after every base manager";
    trace.Clear();
    ASSERT_EQ(KelExit(), 0);
    EXPECT_EQ(g_callbackLog.stopped, (std::vector<std::uint16_t>{KEL_MGR_TON, KEL_MGR_LAY, KEL_MGR_CODE,
                                                                 KEL_MGR_GR, KEL_MGR_FONT}));
    std::vector<std::string> expected = {"TON_", "LAY_", "CODE_", "GR_", "FONT_"};
    // The upper managers stop first because they were started last, on top of the base managers.
    expected.insert(expected.end(), kExitOrder.begin(), kExitOrder.end());
    EXPECT_EQ(StatusNames(trace, "KelExitStatus"), expected);
}

TEST_F(KelStartup, AFailingCallbackFailsTheStartStopsWhatStartedAndAllowsARealRetry) {
    TraceRecorder trace;
    g_callbackLog = {};
    g_callbackLog.trace = &trace;
    EXPECT_EQ(KelInitEx("oem1f.exe", kTraceOn, CallbackFails, nullptr), 4703);
    std::vector<std::string> lines = trace.Texts();
    // The mark stands for a complete start, so a failed one must not set it.
    EXPECT_FALSE(trace.Has("set KELMAGIC"));
    EXPECT_EQ(lines.back(), "KelInitEx() done.");
    // Everything that started is stopped again, the callback's managers first.
    std::vector<std::string> expected = {"TON_", "LAY_", "CODE_", "GR_", "FONT_"};
    // The failed start cleans up by itself, in the same order as KelExit, although the test never
    // called KelExit.
    expected.insert(expected.end(), kExitOrder.begin(), kExitOrder.end());
    EXPECT_EQ(StatusNames(trace, "KelExitStatus"), expected);
    EXPECT_EQ(KelMgrCheck(KEL_MGR_TAS), KEL_ERR_MGR_NOT_STARTED);
    EXPECT_EQ(KelMgrCheck(KEL_MGR_CODE), KEL_ERR_MGR_NOT_STARTED);

    // Not started: AtExit has nothing to report, and KelExit has nothing to stop.
    trace.Clear();
    AtExit();
    EXPECT_TRUE(trace.Lines().empty());
    EXPECT_EQ(KelExit(), KEL_ERR_NOT_INITIALIZED);

    // The retry really starts.
    trace.Clear();
    ASSERT_EQ(KelInitEx("oem1f.exe", kTraceOn, CallbackOk, nullptr), 0);
    // A failed start must not raise the counter; otherwise this call would just count and start
    // nothing.
    EXPECT_FALSE(trace.Has("WARNING: KEL already initialized!"));
    EXPECT_EQ(StatusNames(trace, "KelInitStatus"), kStartOrder);
    // One call from the failed start and one from the retry, as the log was not reset in between.
    EXPECT_EQ(g_callbackLog.calls, 2);
    EXPECT_EQ(KelExit(), 0);
    // Confirms that the failed start left no count behind: one exit was enough.
    EXPECT_EQ(KelExit(), KEL_ERR_NOT_INITIALIZED);
}

TEST_F(KelStartup, AtExitReportsAStartWithoutKelExit) {
    TraceRecorder trace;
    ASSERT_EQ(KelInitEx("oem1f.exe", kTraceOn, nullptr, nullptr), 0);
    trace.Clear();
    // AtExit reports the open start but does not stop anything, so the KelExit below still
    // succeeds.
    AtExit();
    ASSERT_EQ(trace.Lines().size(), 1u);
    EXPECT_EQ(trace.Lines()[0].text, "AtExit: Error, Exit() without KelExit()");
    EXPECT_EQ(trace.Lines()[0].mgr, KEL_MGR_INIT);
    EXPECT_EQ(trace.Lines()[0].level, 1);
    ASSERT_EQ(KelExit(), 0);
    trace.Clear();
    AtExit();
    EXPECT_TRUE(trace.Lines().empty());
}

TEST_F(KelStartup, TheMagicIsSetAfterACompleteStartAndClearedByTheOption) {
    TraceRecorder trace;
    ASSERT_EQ(KelInitEx("oem1f.exe", kTraceOn, nullptr, nullptr), 0);
    ASSERT_EQ(KelExit(), 0);
    // Removes the "set KELMAGIC" line of the first start, which would otherwise be found below.
    trace.Clear();
    ASSERT_EQ(KelInitEx("oem1f.exe", kTraceOn, nullptr, nullptr), 0);
    EXPECT_FALSE(trace.Has("set KELMAGIC")) << "the mark of the previous start stands";
    ASSERT_EQ(KelExit(), 0);
    trace.Clear();
    // The option clears the mark during the start, so the start has to set it again at its end.
    ASSERT_EQ(KelInitEx("oem1f.exe", "--kel-trace-level 5 --kel-init-clearmagic 1", nullptr, nullptr), 0);
    EXPECT_TRUE(trace.Has("set KELMAGIC"));
    ASSERT_EQ(KelExit(), 0);
}

TEST_F(KelStartup, OptionsComeFromPreArgumentsFileAndArgumentsWithTheLaterWinning) {
    std::filesystem::create_directories(KelFolder());
    {
        std::ofstream file(KelFolder() + "/oem1f.arg");
        file << "# printer settings\n--both file\n--from-file Kitchen printer 2\n";
    }
    TraceRecorder trace;
    // The folder is cut off at the backslashes, which leaves oem1f.exe as the program name and
    // oem1f.arg as the option file. --both comes from all three sources.
    ASSERT_EQ(KelInitEx("C:\\Programs\\oem1f.exe", "--kel-trace-level 5 --both arg", nullptr, "--both pre --pre 1"),
              0);
    EXPECT_STREQ(KelInitProgNameGet(), "oem1f.exe");
    EXPECT_STREQ(KelInitArgGet("--both"), "arg");
    EXPECT_STREQ(KelInitArgGet("--pre"), "1");
    EXPECT_STREQ(KelInitArgGet("--from-file"), "Kitchen printer 2");
    EXPECT_TRUE(trace.Has("\nArg-File: \"" + KelFolder() + "/oem1f.arg\" found"));
    // --both keeps place 0, which the pre-arguments gave it, but carries the value of the
    // arguments: a later value replaces the earlier one in its place.
    EXPECT_TRUE(InOrder(trace.Texts(), {"\nARG[0]: \"--both\"=\"arg\" ", "\nARG[1]: \"--pre\"=\"1\" ",
                                        "\nARG[2]: \"--from-file\"=\"Kitchen printer 2\" "}));
    ASSERT_EQ(KelExit(), 0);
}

TEST_F(KelStartup, APartTooLongForTheLineIsDroppedAndTheRestStillParsed) {
    // Each value stays below the limit of 254 characters; it is the whole of 9562 characters that
    // is too long. --huge stands first, so it would be stored if the part were cut to size instead
    // of dropped.
    std::string huge = "--huge " + std::string(250, 'h');
    for (int i = 0; i < 45; ++i) huge += " --h" + std::to_string(i) + " " + std::string(200, 'x');
    // Guards the premise: if the line buffer grows beyond the text, the test stops here instead of
    // failing for an unclear reason.
    ASSERT_GT(huge.size(), KEL_INIT_ARG_LINE_SIZE);
    TraceRecorder trace;
    ASSERT_EQ(KelInitEx("oem1f.exe", kTraceOn, nullptr, huge.c_str()), 0);
    EXPECT_EQ(KelInitArgGet("--huge"), nullptr);
    EXPECT_STREQ(KelInitArgGet("--kel-trace-level"), "5");
    EXPECT_TRUE(trace.Has("\nWARNING: argument line full, pre-arguments dropped"));
    EXPECT_FALSE(trace.Has("\nWARNING: argument line full, arguments dropped"));
    ASSERT_EQ(KelExit(), 0);
}

TEST_F(KelStartup, Log4cplusStatusLinesFollowTheOptions) {
    TraceRecorder trace;
    std::string missing = Root() + "/absent.properties";
    std::string args = std::string(kTraceOn) + " --kel-trace-log4cplus 1 --kel-trace-configfile " + missing;
    ASSERT_EQ(KelInitEx("oem1f.exe", args.c_str(), nullptr, nullptr), 0);
    std::vector<std::string> lines = trace.Texts();
    EXPECT_TRUE(trace.Has("\nLOG4CPLUS activated."));
    // Whether the shared object is there depends on the machine, so either line will do.
    EXPECT_TRUE(trace.Has("\nWARNING: LOG4CPLUS shared object not found!") ||
                !trace.Matching("\nLOG4CPLUS4C-Version: ").empty());
    // The configuration file is checked in both cases. A missing one gives warnings, but the start
    // goes on.
    EXPECT_TRUE(InOrder(lines, {"\nLOG4CPLUS activated.", "\nLOG4CPLUS-Configfile: specified", "\n" + missing,
                                "\nWARNING: Cannot open file!", "\nWARNING: Do not use LOG4CPLUS!",
                                "KelInitEx() ..."}));
    ASSERT_EQ(KelExit(), 0);
}

TEST_F(KelStartup, StartsWithoutNameArgumentsOrCallback) {
    ASSERT_EQ(KelInitEx(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(KelInitProgNameGet(), "kel_init_tests") << "the running program's own name";
    // Also shows that null output pointers are accepted.
    EXPECT_EQ(KelInitArgEnum(0, 1, nullptr, nullptr), 0) << "no options at all";
    EXPECT_EQ(KelMgrCheck(KEL_MGR_SYS), 0);
    EXPECT_EQ(KelExit(), 0);
}

// A file that cannot be opened gives an empty vector, so the comparisons fail without an
// exception.
std::vector<std::uint8_t> FileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Lowest byte first: the bytes 01 02 00 00 give 513. The casts come before the shifts because a
// byte would otherwise be widened to a signed int, and a high byte shifted by 24 would run into
// the sign bit. The caller makes sure that at + 3 lies within bytes.
std::uint32_t Le32At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// The value of a persistence record, read straight from the file image.
bool PersRecordIn(const std::vector<std::uint8_t>& image, std::uint32_t id, std::uint32_t* value) {
    // Records of 16 bytes begin at offset 32, with the id in the first four bytes and the value in
    // the last four. The bound leaves room for 509 of them, and an id of 0 ends the list early.
    // The image must have its full size, which the caller checks first, and value stays untouched
    // when the id is not found.
    for (std::size_t at = 32; at + 16 <= 8176; at += 16) {
        std::uint32_t recordId = Le32At(image, at);
        if (recordId == 0) return false;
        if (recordId == id) {
            *value = Le32At(image, at + 12);
            return true;
        }
    }
    return false;
}

TEST_F(KelStartup, AFullStartWritesEveryManagersLinesAndItsFilesAndTheNextStartIsWarm) {
    const char* options = "--kel-trace 1 --kel-log 1 --kel-pers 1";
    const std::string base = KelFolder() + "/oem1f";
    TraceRecorder trace;
    ASSERT_EQ(KelInitEx("oem1f.exe", options, nullptr, kEngineOptions), 0);
    EXPECT_EQ(StatusNames(trace, "KelInitStatus"), kStartOrder);
    for (const std::string& name : kStartOrder) EXPECT_TRUE(trace.Has(StatusLine("KelInitStatus", name, 0))) << name;
    EXPECT_TRUE(InOrder(trace.Texts(), {"+++ KEL TRACE BEGIN", "\nKOVHAL-Version: kovhal not found",
                                        StatusLine("KelInitStatus", "SYS_", 0), StatusLine("KelInitStatus", "UHR_", 0),
                                        "set KELMAGIC", "KelInitEx() done."}));
    // Read while the library is running, for comparison with the store and with the next start.
    const std::int32_t firstStart = UhrStartTimeGet();
    ASSERT_EQ(KelExit(), 0);
    EXPECT_EQ(StatusNames(trace, "KelExitStatus"), kExitOrder);
    for (const std::string& name : kExitOrder) EXPECT_TRUE(trace.Has(StatusLine("KelExitStatus", name, 0))) << name;

    // The files of a complete start.
    EXPECT_EQ(FileBytes(base + ".kelmagic"), (std::vector<std::uint8_t>{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(FileBytes(base + ".appmagic"), (std::vector<std::uint8_t>{0, 0, 0, 0})) << "a cold start clears it";
    std::vector<std::uint8_t> pers = FileBytes(base + ".pers");
    ASSERT_EQ(pers.size(), 8192u);
    // The second file is a byte for byte copy of the first.
    EXPECT_EQ(FileBytes(base + ".pers2"), pers);
    std::uint32_t stored = 0;
    EXPECT_TRUE(PersRecordIn(pers, PERS_ID_UHR_START_TIME, &stored));
    EXPECT_EQ(static_cast<std::int32_t>(stored), firstStart);
    EXPECT_TRUE(std::filesystem::exists(base + ".log"));
    std::ifstream traceFile(base + ".trace");
    std::string traceText((std::istreambuf_iterator<char>(traceFile)), std::istreambuf_iterator<char>());
    for (const char* line : {"+++ KEL TRACE BEGIN", "KelInitStatus: mgr=UHR_     err=0", "set KELMAGIC",
                             "KelExitStatus: mgr=SYS_     err=0", "Check done, no reboot."}) {
        EXPECT_NE(traceText.find(line), std::string::npos) << line;
    }
    EXPECT_FALSE(std::filesystem::exists(base + ".log.reset")) << "no earlier log to keep";

    // The second start in the same folder is warm: the mark stands, the clock's
    // first start time comes back from the store and the log is kept.
    trace.Clear();
    kov::ScopedManualClock later;
    // Sets the clock to 2,000,000,000 seconds, a date in 2033, so a start time taken afresh would
    // differ from firstStart. The product, 2 * 10^18, needs the 64-bit operand. The clock stays
    // set for the cold start below as well.
    later->SetRealtimeNs(std::int64_t{2'000'000'000} * 1'000'000'000);
    ASSERT_EQ(KelInitEx("oem1f.exe", options, nullptr, kEngineOptions), 0);
    EXPECT_FALSE(trace.Has("set KELMAGIC"));
    EXPECT_EQ(UhrStartTimeGet(), firstStart);
    EXPECT_FALSE(std::filesystem::exists(base + ".log.reset"));
    ASSERT_EQ(KelExit(), 0);

    // A cleared mark makes the next start cold again.
    trace.Clear();
    std::string cold = std::string(options) + " --kel-init-clearmagic 1";
    ASSERT_EQ(KelInitEx("oem1f.exe", cold.c_str(), nullptr, kEngineOptions), 0);
    EXPECT_TRUE(trace.Has("set KELMAGIC"));
    // Without the mark the stored time is not taken over, so the manual clock shows through.
    EXPECT_NE(UhrStartTimeGet(), firstStart) << "the clock stores fresh values";
    EXPECT_TRUE(std::filesystem::exists(base + ".log.reset")) << "the cold start keeps the old log aside";
    ASSERT_EQ(KelExit(), 0);
}

TEST_F(KelStartup, WithTheSimulatedKovhalTheStartShowsItsVersionAndBeepsGoToIt) {
    // The destructor also runs when an ASSERT leaves the test early, so the variables do not reach
    // later tests.
    struct HalEnvironment {
        HalEnvironment(const std::string& state) {
            ::setenv("KOV_LIB_DIR", KOVHAL_TEST_LIB_DIR, 1);
            ::setenv("KOV_KOVHAL_STATE", state.c_str(), 1);
        }
        ~HalEnvironment() {
            ::unsetenv("KOV_LIB_DIR");
            ::unsetenv("KOV_KOVHAL_STATE");
        }
    } environment(Root() + "/hal.state");
    // The version has to be in place before the start, which traces it.
    kovhal_sim::StateUpdate([](kovhal_sim::State& s) { s.versionText = "KOVHAL 4.2"; });
    TraceRecorder trace;
    // Leaves out --kel-init-nokovhal, which the other tests pass with kEngineOptions.
    ASSERT_EQ(KelInitEx("oem1f.exe", kTraceOn, nullptr, "--trcreaderon FALSE"), 0);
    EXPECT_TRUE(trace.Has("\nKOVHAL-Version: KOVHAL 4.2"));
    EXPECT_EQ(TonBeep(0), 0);
    EXPECT_EQ(kovhal_sim::StateRead().beeps, (std::vector<kovhal_sim::Beep>{{0, 0}, {1, 1}}));
    trace.Clear();
    ASSERT_EQ(KelExit(), 0);
    // TON is not a base manager and no callback registers it here, yet after the beep it is
    // stopped, ahead of the base managers.
    std::vector<std::string> expected = {"TON_"};
    expected.insert(expected.end(), kExitOrder.begin(), kExitOrder.end());
    EXPECT_EQ(StatusNames(trace, "KelExitStatus"), expected) << "the beep's manager stops first";
}

// Tells the test what the host was asked and which managers still ran then.
class ReportingExecutor : public SysHostExecutor {
public:
    SysHostOutcome Reboot() override {
        // Written to stderr because EXPECT_EXIT matches its pattern against the stderr of the
        // child process.
        std::fprintf(stderr, "REBOOT after stop: sys=%d tas=%d\n", KelMgrCheck(KEL_MGR_SYS), KelMgrCheck(KEL_MGR_TAS));
        return SysHostOutcome::Done;
    }
    SysHostOutcome PowerOff() override {
        std::fprintf(stderr, "POWEROFF after stop: sys=%d\n", KelMgrCheck(KEL_MGR_SYS));
        // A failed outcome makes the process end with code 1, a done one with code 0.
        return SysHostOutcome::Failed;
    }
};

TEST_F(KelStartup, APendingRequestIsCarriedOutAfterEveryManagerStopped) {
    ASSERT_EQ(KelInitEx("oem1f.exe", "--kel-pers 1", nullptr, kEngineOptions), 0);
    ReportingExecutor executor;
    SysHostExecutorSet(&executor);
    SysResetRequest(1);
    // EXPECT_EXIT runs the call in a child process, so the managers stop and the process ends
    // there. In the test process the library keeps running and the request stays pending, which is
    // why more requests can be added below. 150 is what KelMgrCheck gives for a manager that is no
    // longer started.
    EXPECT_EXIT(KelExit(), ::testing::ExitedWithCode(0), "REBOOT after stop: sys=150 tas=150");
    SysShutdownRequest();
    SysResetRequest(0);
    // Only the reset is carried out when both are pending.
    EXPECT_EXIT(KelExit(), ::testing::ExitedWithCode(0), "REBOOT");
    // With a request still pending, the KelExit below would end the test process itself instead of
    // returning.
    SysRequestsCancel();
    ASSERT_EQ(KelExit(), 0);
    ASSERT_EQ(KelInitEx("oem1f.exe", "--kel-pers 1", nullptr, kEngineOptions), 0);
    SysShutdownRequest();
    EXPECT_EXIT(KelExit(), ::testing::ExitedWithCode(1), "POWEROFF after stop: sys=150");
    SysRequestsCancel();
    ASSERT_EQ(KelExit(), 0);
    // The executor is a local object, so it has to be taken out before it goes out of scope.
    SysHostExecutorSet(nullptr);
}

TEST(KelVersionGet, WritesTheVersionCutToTheBuffer) {
    char buffer[16];
    EXPECT_EQ(KelVersionGet(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "25.0016");
    // Three bytes hold two characters and the terminator. A cut version is no error.
    char small[3];
    EXPECT_EQ(KelVersionGet(small, sizeof small), 0);
    EXPECT_STREQ(small, "25");
}

class KelExitStatusTest : public kel_init_test::KelFolderFixture {};

TEST_F(KelExitStatusTest, CallsOnlyARegisteredExitAndTracesItsResult) {
    // Starts just the trace module, not the library. The options are parsed first so that the
    // trace level is in the table when TraceInit runs.
    KelInitArgParse(kTraceOn);
    TraceInit();
    TraceRecorder trace;
    struct Case {
        std::uint16_t base;
        KelMgrFunc exit;
        KelErr expected;
        bool traced;
    };
    auto fails = []() -> KelErr { return 4204; };
    // Base 150 has no registration, 4200 is set to a null function first and then to one that
    // fails. The first two return 0 and trace nothing; the last returns 4204, and the same number
    // appears in the line for LAY_.
    const Case cases[] = {{150, nullptr, 0, false}, {4200, nullptr, 0, false}, {4200, fails, 4204, true}};
    for (const Case& c : cases) {
        trace.Clear();
        if (c.base == 4200) KelMgrExitSet(c.base, c.exit);
        EXPECT_EQ(KelExitStatus(c.base), c.expected) << c.base;
        EXPECT_EQ(trace.Has(StatusLine("KelExitStatus", "LAY_", 4204)), c.traced) << c.base;
    }
    // A registration left behind would be called by the next real KelExit in this process.
    KelMgrExitClear(4200);
    TraceExit();
}

}  // namespace
