// KelInitEx, KelExit, KelExitStatus and AtExit: the library's start-up and
// stop sequences over the base managers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kel/init/kel_init.h"
#include "kel/init/kel_mgrs.h"
#include "kel/trace/trace.h"

namespace kel_init_state {

// Only the call that raises this from 0 to 1 starts anything, and only the one that brings it back
// to 0 stops anything. A failed start sets it to 0 again.
std::uint32_t g_initCount = 0;  // KelInitEx calls not yet matched by KelExit
// Set only once the managers and the callback have all succeeded. KelExit clears it before a
// pending reset or shutdown, because those leave through std::exit, which runs AtExit.
bool g_started = false;         // read by AtExit
// A handler given to std::atexit cannot be taken back, so one registration serves repeated start
// and stop cycles. If registering fails, this stays false and the next start tries again.
bool g_atExitRegistered = false;
char g_argFileNote[KEL_INIT_NOTE_SIZE];
char g_argLine[KEL_INIT_ARG_LINE_SIZE];

// One base manager of the start and stop sequences.
struct BaseMgr {
    // A multiple of 100; base / 100 is the manager's slot in the started arrays, so base 900 would
    // use slot 9. The quotient must stay below KEL_MGR_SLOTS.
    std::uint16_t base;
    KelMgrFunc init;
    KelMgrFunc exit;
};

// Started before the magic check, in this order.
const BaseMgr kFirstMgrs[] = {
    {KEL_MGR_SYS, SysMgrInit, SysMgrExit},
    {KEL_MGR_RSC, RscMgrInit, RscFreeAll},
    {KEL_MGR_TAS, TasMgrInit, TasMgrExit},
    {KEL_MGR_PERS, PersMgrInit, PersMgrExit},
};

// INTL's start inside KelInitEx: INTL, then text's compare table "ew" of kind
// 0. INTL stands below TEXT, so the starter selects the table; an INTL that
// is already started keeps the table in effect.
KelErr IntlStartWithCmpTab() {
    // Asked before IntlStatusInit runs, since afterwards INTL would count as started and the table
    // would not be selected.
    const bool started = KelMgrCheck(KEL_MGR_INTL) == 0;
    KelErr err = IntlStatusInit();
    if (!started) TextCmpTabSet2(0, "ew", 0);
    return err;
}

// Started after the magic check, in this order.
const BaseMgr kLaterMgrs[] = {
    {KEL_MGR_MEM, MemCreate, MemExit},           {KEL_MGR_LOG, LogStatusInit, LogStatusExit},
    {KEL_MGR_TCP, TcpMgrInit, TcpMgrExit},       {KEL_MGR_DGRAM, DgramMgrInit, DgramMgrExit},
    {KEL_MGR_FS, FsMgrInit, FsMgrExit},          {KEL_MGR_UTIL, UtilStatusInit, UtilStatusExit},
    {KEL_MGR_STR, StrStatusInit, StrStatusExit}, {KEL_MGR_TEXT, TextStatusInit, TextStatusExit},
    {KEL_MGR_INTL, IntlStartWithCmpTab, IntlStatusExit}, {KEL_MGR_UHR, UhrMgrInit, UhrMgrExit},
};

// Upper managers stopped through their exit slots, in this order.
const std::uint16_t kUpperExitOrder[] = {6800, 6400, 5300, 4500, 6500, 4600, 1100, 1300, 7000, 1000, 6600,
                                         5700, 4300, 3900, 4100, 4400, 8300, 7400, 2100, 2000, 3500, 3100,
                                         2400, 4200, 4700, 3300, 6300, 3400, 5100, 700,  8400, 5600};

// Base managers stopped before task identification is switched off, in this order.
const std::uint16_t kBaseExitOrder[] = {KEL_MGR_UHR, KEL_MGR_INTL, KEL_MGR_TEXT, KEL_MGR_STR,
                                        KEL_MGR_UTIL, KEL_MGR_FS,  KEL_MGR_DGRAM, KEL_MGR_TCP,
                                        KEL_MGR_LOG, KEL_MGR_MEM, KEL_MGR_PERS};
// ... and after it.
const std::uint16_t kLastExitOrder[] = {KEL_MGR_TAS, KEL_MGR_RSC, KEL_MGR_SYS};

// Searches both start tables, so a base manager's stop function is stated once, in its row. Upper
// managers have no row and give nullptr.
inline KelMgrFunc ExitFuncOf(std::uint16_t base) {
    for (const BaseMgr& mgr : kFirstMgrs)
        if (mgr.base == base) return mgr.exit;
    for (const BaseMgr& mgr : kLaterMgrs)
        if (mgr.base == base) return mgr.exit;
    return nullptr;
}

// The text goes through "%s", so a percent sign in it is printed as it stands.
inline void TraceInitLine(const char* text) { TraceOut(KEL_MGR_INIT, 3, __FILE__, __LINE__, "%s", text); }

inline void TraceLineFull(const char* what) {
    TraceOut(KEL_MGR_INIT, 2, __FILE__, __LINE__, "\nWARNING: argument line full, %s dropped", what);
}

// Only runs and traces the start; marking the manager as started is left to the caller.
inline KelErr StartOne(const BaseMgr& mgr) {
    KelErr err = mgr.init();
    TraceOut(mgr.base, 3, __FILE__, __LINE__, "\nKelInitStatus: mgr=%-8s err=%d", KelMgrNameGet(mgr.base), err);
    return err;
}

// Takes the stop function from the tables, not from the exit slots as KelExitStatus does. SYS, RSC
// and PERS register no exit slot, so the slots would miss them.
inline KelErr StopOne(std::uint16_t base) {
    KelMgrFunc exit = ExitFuncOf(base);
    KelErr err = exit != nullptr ? exit() : 0;
    TraceOut(base, 3, __FILE__, __LINE__, "\nKelExitStatus: mgr=%-8s err=%d", KelMgrNameGet(base), err);
    return err;
}

// Writes one line of the task report into the trace: cut at its first line
// feed and at 79 characters.
KelErr TraceReportLine(const char* line, void*) {
    if (line == nullptr) return 0;
    // Without a line feed this gives the whole length. "abc\ndef" gives 3, and the precision in
    // "%.*s" then prints just "abc" without copying or changing the line.
    std::size_t len = std::strcspn(line, "\n");
    if (len > 79) len = 79;
    TraceOut(KEL_MGR_INIT, 3, __FILE__, __LINE__, "\n%.*s", static_cast<int>(len), line);
    return 0;
}

// Stops the upper managers and those base managers marked in started, in the
// stop order; returns the SYS stop's result (0 when SYS did not start).
KelErr StopManagers(const bool (&started)[KEL_MGR_SLOTS], bool tasTraceOn) {
    // Needs no started mark: a manager without a registered exit function is passed over with 0.
    for (std::uint16_t base : kUpperExitOrder) KelExitStatus(base);
    for (std::uint16_t base : kBaseExitOrder) {
        if (started[base / 100]) StopOne(base);
    }
    // Mirrors the start, which switches identification on right after the TAS start; it has to go
    // off before TAS is stopped below.
    if (tasTraceOn) TraceTasDisable();
    KelErr sysErr = 0;
    for (std::uint16_t base : kLastExitOrder) {
        if (!started[base / 100]) continue;
        KelErr err = StopOne(base);
        // The other stops' results appear only in the trace.
        if (base == KEL_MGR_SYS) sysErr = err;
    }
    return sysErr;
}

// Reports only and changes no setting. A missing shared object does not end the report; the
// configuration file is still checked.
void TraceLog4cplusStatus() {
    if (KelInitArgFlagGet("--kel-trace-log4cplus") == 0) {
        TraceInitLine("\nLOG4CPLUS not activated.");
        return;
    }
    TraceInitLine("\nLOG4CPLUS activated.");
    char version[64];
    if (TraceL4cVersionGet(version, sizeof version) != 0) {
        TraceOut(KEL_MGR_INIT, 2, __FILE__, __LINE__, "\nWARNING: LOG4CPLUS shared object not found!");
    } else {
        TraceOut(KEL_MGR_INIT, 3, __FILE__, __LINE__, "\nLOG4CPLUS4C-Version: %s", version);
    }
    const char* configFile = KelInitArgGet("--kel-trace-configfile");
    if (configFile == nullptr) {
        TraceInitLine("\nLOG4CPLUS-Configfile: not specified");
        return;
    }
    TraceInitLine("\nLOG4CPLUS-Configfile: specified");
    TraceOut(KEL_MGR_INIT, 3, __FILE__, __LINE__, "\n%s", configFile);
    // Opened only to find out whether it can be read; nothing is read from it, and a failure only
    // adds warnings.
    std::FILE* file = std::fopen(configFile, "r");
    if (file != nullptr) {
        std::fclose(file);
        return;
    }
    TraceOut(KEL_MGR_INIT, 2, __FILE__, __LINE__, "\nWARNING: Cannot open file!");
    TraceOut(KEL_MGR_INIT, 2, __FILE__, __LINE__, "\nWARNING: Do not use LOG4CPLUS!");
}

void TraceBanner() {
    TraceInitLine("+++ KEL TRACE BEGIN");
    // The precisions pad with zeros: major 3 and minor 12 would print as 03.0012.0.
    TraceOut(KEL_MGR_INIT, 3, __FILE__, __LINE__, "\nKEL-Version: %2.2d.%4.4d.%d", KEL_VERSION_MAJOR,
             KEL_VERSION_MINOR, 0);
    if (g_argFileNote[0] != '\0') TraceOut(KEL_MGR_INIT, 3, __FILE__, __LINE__, "\nArg-File: %s", g_argFileNote);
    TraceLog4cplusStatus();
    const char* name = nullptr;
    const char* value = nullptr;
    for (int i = 0; KelInitArgEnum(i, 1, &name, &value); ++i) {
        TraceOut(KEL_MGR_INIT, 3, __FILE__, __LINE__, "\nARG[%d]: \"%s\"=\"%s\" ", i, name, value);
    }
}

}  // namespace kel_init_state

KelErr KelExitStatus(std::uint16_t base) {
    KelMgrFunc exit = nullptr;
    if (KelMgrExitGet(base, &exit) != 0 || exit == nullptr) return 0;
    KelErr err = exit();
    TraceOut(base, 3, __FILE__, __LINE__, "\nKelExitStatus: mgr=%-8s err=%d", KelMgrNameGet(base), err);
    return err;
}

// Only writes a trace line; it stops no manager.
void AtExit() {
    if (kel_init_state::g_started) {
        TraceOut(KEL_MGR_INIT, 1, __FILE__, __LINE__, "AtExit: Error, Exit() without KelExit()");
    }
}

KelErr KelInitEx(const char* progName, const char* args, KelInitCallback callback, const char* preArgs) {
    using namespace kel_init_state;
    ++g_initCount;
    // A nested call only counts, and its arguments are ignored. After two calls the count is 2;
    // the first KelExit lowers it to 1 and leaves everything running, the second stops the
    // managers.
    if (g_initCount > 1) {
        TraceInitLine("KelInitEx() ...");
        TraceInitLine("WARNING: KEL already initialized!");
        TraceOut(KEL_MGR_INIT, 3, __FILE__, __LINE__, "increment init counter to %lu",
                 static_cast<unsigned long>(g_initCount));
        TraceInitLine("KelInitEx() done.");
        return 0;
    }

    KelInitProgNameSet(progName);

    // Both buffers outlive a stop, so text from an earlier start must be cleared before the line
    // is built up from pre-arguments, argument file and arguments, in that order.
    g_argLine[0] = '\0';
    g_argFileNote[0] = '\0';
    // What does not fit the line is dropped whole; reported once the trace is set up.
    const bool preDropped = KelInitArgLineAdd(g_argLine, sizeof g_argLine, preArgs) != 0;
    char argFile[4096];
    if (KelInitFileNameBuild(argFile, sizeof argFile, nullptr, ".arg") != 0) argFile[0] = '\0';
    const bool fileDropped =
        KelInitArgFileRead(g_argLine, sizeof g_argLine, argFile, g_argFileNote, sizeof g_argFileNote) != 0;
    const bool argsDropped = KelInitArgLineAdd(g_argLine, sizeof g_argLine, args) != 0;

    // Must come before TraceBanner, which looks up options and lists the parsed arguments.
    KelInitArgParse(g_argLine);

    TraceInit();
    TraceBanner();
    if (preDropped) TraceLineFull("pre-arguments");
    if (fileDropped) TraceLineFull("argument file lines");
    if (argsDropped) TraceLineFull("arguments");
    TraceInitLine("KelInitEx() ...");

    bool started[KEL_MGR_SLOTS] = {};
    bool tasTraceOn = false;
    KelErr result = 0;
    // All of these are started even if one fails, and the first error is kept: results 0, 5, 7, 0
    // give 5. The later managers stop at their first error instead.
    for (const BaseMgr& mgr : kFirstMgrs) {
        KelErr err = StartOne(mgr);
        if (err == 0) started[mgr.base / 100] = true;
        if (result == 0) result = err;
        if (mgr.base == KEL_MGR_TAS) {
            TraceTasEnable();
            tasTraceOn = true;
        }
    }

    if (SysSramMatchCheck(1) == KEL_ERR_MGR_BASE_INVALID) SysKelMagicSet(0);

    if (result == 0) {
        if (KelInitArgFlagGet("--kel-init-clearmagic") != 0) SysKelMagicSet(0);
        std::uint32_t magic = 0;
        // SysKelMagicGet returns SYS_ERR_MAGIC_READ even when it delivers the value, so the value
        // decides, not the result. The 0 set beforehand covers a read that delivers nothing.
        SysKelMagicGet(&magic);
        if (magic != KEL_MAGIC_VALID) {
            // The magic stays 0 until the managers and the callback have succeeded, so a start
            // that breaks off does not leave it valid. The application magic falls with it, before
            // the later managers start.
            SysKelMagicSet(0);
            SysAppMagicSet(0);
        }
        for (const BaseMgr& mgr : kLaterMgrs) {
            result = StartOne(mgr);
            // The manager that failed is not marked, so the clean-up below does not call its stop
            // function.
            if (result != 0) break;
            started[mgr.base / 100] = true;
        }
    }

    // Runs with all base managers up; an error from it undoes the whole start, just as a manager's
    // would.
    if (result == 0 && callback != nullptr) result = callback();

    if (result == 0) {
        std::uint32_t magic = 0;
        SysKelMagicGet(&magic);
        if (magic != KEL_MAGIC_VALID) {
            TraceInitLine("set KELMAGIC");
            SysKelMagicSet(KEL_MAGIC_VALID);
        }
        g_started = true;
        if (!g_atExitRegistered) {
            g_atExitRegistered = std::atexit(AtExit) == 0;
        }
    } else {
        // A failed start leaves nothing running: stop what did start and undo
        // the count, so that a later KelInitEx really starts again.
        StopManagers(started, tasTraceOn);
        // Set to 0 rather than decremented, which also drops counts that the callback may have
        // added through nested calls.
        g_initCount = 0;
    }

    TraceInitLine("KelInitEx() done.");
    // Closed last so that the stops are still traced. After a successful start the trace stays
    // open until KelExit.
    if (result != 0) TraceExit();
    return result;
}

KelErr KelExit() {
    using namespace kel_init_state;
    TraceInitLine("KelExit() ...");
    if (g_initCount == 0) {
        TraceInitLine("ERROR: KEL not initialized!");
        TraceInitLine("init counter is 0");
        TraceInitLine("KelExit() done.");
        return KEL_ERR_NOT_INITIALIZED;
    }
    --g_initCount;
    if (g_initCount > 0) {
        TraceInitLine("WARNING: KEL initialized more than once!");
        TraceOut(KEL_MGR_INIT, 3, __FILE__, __LINE__, "decrement init counter to %lu",
                 static_cast<unsigned long>(g_initCount));
        TraceInitLine("KelExit() done.");
        return 0;
    }

    // Has to run while TAS is still up, so it comes before StopManagers.
    TasReport(TraceReportLine, nullptr);

    bool all[KEL_MGR_SLOTS];
    // A failed start resets the count and never gets this far, so every base manager can be marked
    // as started.
    for (bool& slot : all) slot = true;
    KelErr sysErr = StopManagers(all, true);

    TraceInitLine("KelExit() done.");
    g_started = false;
    TraceInitLine("Checking reboot state ...");
    int resetMode = 0;
    // SysReset and SysShutdown end the process, so they come after the managers are stopped; the
    // lines below are then not reached.
    if (SysResetPendingGet(&resetMode)) SysReset(resetMode);
    if (SysShutdownPendingGet()) SysShutdown();
    TraceInitLine("Check done, no reboot.");

    TraceExit();
    return sysErr;
}
