// The TRACE module: options and filters, the level check made before any
// formatting, the per-line trace file with its rotation to ".bak", the
// log4cplus binding through liblog4cplus4c.so, ticks, KelPathCreate and
// TraceTimeGet.
#include "kel/trace/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "kel/base/kel_base.h"
#include "kel/base/kel_hooks.h"
#include "kel/base/sys_dll.h"
#include "kel/tas/tas.h"
#include "platform/clock/clock.h"
#include "platform/folders/beneath.h"
#include "platform/folders/folders.h"
#include "platform/log4cplus4c/log4cplus4c.h"

// The tick counters (kel/base) answer a null output with the trace's 851.
static_assert(KEL_ERR_TICK_NO_OUT == TRACE_ERR_L4C_CONFIG);

namespace trace_detail {

// Turns a manager, a level and a printf format into one diagnostic line and sends it either to the
// trace file or to log4cplus. TraceInit must run first: it resets the shared options, reads the
// arguments and picks the target. Each TraceOut call then goes through TraceLevelCheck, formatting
// into a bounded buffer, the capture function if one is set, and last TraceL4cLog or BuildLine
// with WriteFileLine. The options are atomics read without a lock, while the file state and the
// log4cplus binding each have a mutex. TraceExit closes the path, and lines reach the file again
// only after another TraceInit.
constexpr std::size_t kMessageSize = 452;
// Compared with ">" before a line is written, so a file takes 10001 counted lines before the next
// one starts a new file.
constexpr std::int32_t kRotateLines = 10000;
constexpr int kFilterEntries = 10;

struct FilterEntry {
    std::atomic<char> mark{0};
    std::atomic<std::uint16_t> mgr{0};
    std::atomic<std::int16_t> level{0};
};

std::atomic<std::int16_t> g_level{0};
// 0: the global level alone decides. 1: only managers in the filter table are written. 2: the
// table decides for its managers and the global level for the others. A global level of 0 silences
// the trace in each mode.
std::atomic<std::uint16_t> g_filterMode{0};
FilterEntry g_filter[kFilterEntries];
std::atomic<int> g_filterCount{0};
// Quick pre-check indexed by manager modulo 64. Managers 6 and 70 share slot 6, so a set flag only
// means that the table is worth searching.
std::atomic<bool> g_filterFlags[64];
std::atomic<bool> g_utc{false};
std::atomic<bool> g_usec{true};
std::atomic<int> g_map{0};
std::atomic<bool> g_l4cMode{false};
std::atomic<bool> g_taskIdent{false};
// Id of the lock made by TraceTasEnable; 0 means there is none, and lines are then ordered by
// g_fileMutex alone.
std::atomic<std::uint32_t> g_traceLock{0};

// File state, guarded by g_fileMutex (the Kel trace lock orders tasks on top).
std::mutex g_fileMutex;
char g_fileName[256] = {};
// Line feeds are written before a line, not after it. This flag keeps the very first line from
// starting with an empty one.
bool g_firstLine = true;
// False makes the next write start a new file instead of appending to the one found there.
bool g_fileStarted = false;
std::int32_t g_lineCount = 0;

std::atomic<TraceCaptureFn> g_captureFn{nullptr};
std::atomic<void*> g_captureContext{nullptr};

// log4cplus binding.
struct L4c {
    // Null means not loaded; TraceL4cLoad sets it together with all the function pointers, so a
    // non-null module implies that they can be called.
    void* module = nullptr;
    Log4cplus4cVersionGetFn versionGet = nullptr;
    Log4cplus4cConfigFn config = nullptr;
    Log4cplus4cLevelGetFn levelGet = nullptr;
    Log4cplus4cLevelSetFn levelSet = nullptr;
    Log4cplus4cLevelCheckFn levelCheck = nullptr;
    Log4cplus4cTimestampGetFn timestampGet = nullptr;
    Log4cplus4cThreadIdGetFn threadIdGet = nullptr;
    Log4cplus4cForcedLogFn forcedLog = nullptr;
    Log4cplus4cInternalLogFn internalLog = nullptr;
    bool configured = false;
    // Lowest log4cplus level that is passed on. It is read once in TraceL4cConfig; 0 lets each
    // mapped level through.
    int threshold = 0;
    char logger[16] = "kel";
    char configName[256] = {};
};
std::mutex g_l4cMutex;
L4c g_l4c;

void ResetFilter() {
    for (auto& e : g_filter) {
        e.mark = 0;
        e.mgr = 0;
        e.level = 0;
    }
    for (auto& f : g_filterFlags) f = false;
    g_filterCount = 0;
}

// Appends the text to out, escaping as the map flag asks: printable ASCII as
// itself, tab/line feed/form feed/carriage return as \t \n \f \r, anything
// else as "&#x%4.4x;" of its code point.
void AppendMapped(std::string& out, const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        std::uint32_t cp = *p;
        int len = 1;
        // Decodes UTF-8 sequences of two to four bytes. The && chain stops at the first byte that
        // is no continuation byte, so the terminating zero is never passed. A stray byte keeps len
        // 1 and stands for its own value: 0xFF becomes "&#x00ff;".
        if (cp >= 0xC2 && cp <= 0xDF && (p[1] & 0xC0) == 0x80) {
            // For example the bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9, written as "&#x00e9;".
            cp = ((cp & 0x1F) << 6) | (p[1] & 0x3F);
            len = 2;
        } else if (cp >= 0xE0 && cp <= 0xEF && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
            cp = ((cp & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
            len = 3;
        } else if (cp >= 0xF0 && cp <= 0xF4 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 &&
                   (p[3] & 0xC0) == 0x80) {
            cp = ((cp & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
            len = 4;
        }
        p += len;
        if (cp >= 0x20 && cp <= 0x7E) {
            out.push_back(static_cast<char>(cp));
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\f') {
            out += "\\f";
        } else if (cp == '\r') {
            out += "\\r";
        } else {
            char esc[16];
            std::snprintf(esc, sizeof esc, "&#x%4.4x;", static_cast<unsigned>(cp));
            out += esc;
        }
    }
}

void TimeParts(tm* parts, int* ms) {
    // Seconds and milliseconds come from one clock reading, so they cannot disagree around a
    // change of second.
    const std::int64_t ns = kov::ClockGet().RealtimeNs();
    const time_t secs = static_cast<time_t>(ns / 1'000'000'000);
    *ms = static_cast<int>((ns / 1'000'000) % 1000);
    if (g_utc) {
        gmtime_r(&secs, parts);
    } else {
        localtime_r(&secs, parts);
    }
}

// The line without its leading line feed.
std::string BuildLine(std::uint16_t mgr, std::int16_t level, const char* message) {
    tm parts{};
    int ms = 0;
    TimeParts(&parts, &ms);
    // The head is built piece by piece, n being the length so far. With milliseconds on and task
    // identification off, manager 12 at level 3 gives "29.02.2000 12:00:00.005 ---    12  3 "
    // before the text.
    char head[96];
    int n = std::snprintf(head, sizeof head, "%2.2d.%2.2d.%4.4d %2.2d:%2.2d:%2.2d", parts.tm_mday,
                          parts.tm_mon + 1, parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    if (g_usec) n += std::snprintf(head + n, sizeof head - n, ".%3.3d", ms);
    n += std::snprintf(head + n, sizeof head - n, " ");
    if (!g_taskIdent) {
        n += std::snprintf(head + n, sizeof head - n, "--- ");
    } else {
        TasTinfo info{};
        if (mgr == KEL_MGR_TAS || TasTinfoGet(&info, 0) != KEL_OK) {
            n += std::snprintf(head + n, sizeof head - n, "??? ");
        } else {
            n += std::snprintf(head + n, sizeof head - n, "%03d ", static_cast<int>(info.id));
        }
    }
    std::snprintf(head + n, sizeof head - n, "%5d %2d ", static_cast<int>(mgr), static_cast<int>(level));
    std::string line = head;
    // A leading line feed in the message is dropped here, because WriteFileLine puts the separator
    // before each line itself.
    const char* text = message[0] == '\n' ? message + 1 : message;
    if (g_map != 0) {
        AppendMapped(line, text);
    } else {
        line += text;
    }
    return line;
}

// Opens the trace file for appending as the system opens its logs
// (platform/folders): in its configured folder, only the trace's own file
// under the name is appended to (a regular file with one link); a file
// with a second name, a FIFO or a folder there is moved to ".bak" and a new
// file is made, never following a link. fresh: the file
// starts anew and the one before becomes ".bak". note gets the trace lines
// that say what was moved aside or lost. Null when it cannot be opened (a
// symbolic link under the name is left alone). Under g_fileMutex.
FILE* OpenTraceFile(const char* path, bool fresh, std::string* note) {
    const kov::FolderAndName at = kov::SplitFolderName(path);
    // The folder beneath its root with no link on the way.
    const int dir = kov::OpenFolderAt(at.folder, false);
    kov::BeneathOptions options;
    options.mode = KEL_FILE_MODE;
    const std::string backup = at.name + ".bak";
    kov::BeneathLog log;
    // A negative dir is a negated error code. It is kept as the cause in case the folder could not
    // be opened, and replaced by the result of the log's opening otherwise.
    log.error = -dir;
    if (dir >= 0) {
        log = kov::OpenLogBeneath(dir, at.name, backup, fresh, options);
        ::close(dir);
    }
    // A file that cannot be had loses its lines; the process's log is told
    // once why (a link planted under the name is neither followed nor moved).
    static int lastRefusal = 0;
    // Since the file is reopened for each line, a lasting failure would repeat this message each
    // time. It is printed only when the cause differs from the last one, and a successful opening
    // resets that memory.
    if (log.fd < 0 && log.error != lastRefusal) {
        std::printf("Kel trace: %s not written: %s\n", path, kov::BeneathCause(log.error));
        std::fflush(stdout);
    }
    lastRefusal = log.fd < 0 ? log.error : 0;
    if (log.fd < 0) return nullptr;
    const std::string said = kov::BeneathLogNote(log, at.name, backup);
    // Splits the note into its lines and gives each one a normal trace head at level 1. Each
    // starts with a line feed, which the callers skip when the note opens the output.
    for (std::size_t at = 0; at < said.size();) {
        const std::size_t end = said.find('\n', at);
        *note += "\n" + BuildLine(KEL_MGR_TRACE, 1, said.substr(at, end - at).c_str());
        at = end == std::string::npos ? said.size() : end + 1;
    }
    // On success the stream owns the descriptor and fclose closes it; only a failed fdopen leaves
    // it to be closed here.
    FILE* f = ::fdopen(log.fd, "a");
    if (f == nullptr) ::close(log.fd);
    return f;
}

void WriteFileLine(const std::string& line) {
    const bool useLock = g_taskIdent && g_traceLock != 0;
    // The id is copied so that the signal at the end goes to the lock that was waited for, even if
    // TraceTasDisable clears g_traceLock meanwhile.
    const std::uint32_t lockId = g_traceLock;
    // The task lock is taken before g_fileMutex and released after it; keep this order. If the
    // wait fails, the line is still written under the mutex alone.
    const bool locked = useLock && TasSwait(lockId, 0) == KEL_OK;
    {
        std::lock_guard<std::mutex> g(g_fileMutex);
        if (g_fileName[0] != '\0') {
            FILE* f = nullptr;
            std::string note;
            // The file is opened and closed for each line, so a written line does not wait in a
            // buffer. A new file begins with the first line after TraceInit set the name, or once
            // the line count exceeds the limit.
            if (!g_fileStarted || g_lineCount > kRotateLines) {
                char folder[256];
                std::snprintf(folder, sizeof folder, "%s", g_fileName);
                char* slash = std::strrchr(folder, '/');
                // A slash at position 0 is the root folder: cutting there would leave an empty
                // path, and the root needs no creating.
                if (slash != nullptr && slash != folder) {
                    *slash = '\0';
                    KelPathCreate(folder, KEL_DIR_MODE);
                }
                // The file before becomes the ".bak" one, a new file begins.
                f = OpenTraceFile(g_fileName, true, &note);
                g_fileStarted = true;
                g_lineCount = 0;
            } else {
                f = OpenTraceFile(g_fileName, false, &note);
            }
            if (f != nullptr) {
                // A note comes before the line that caused the opening. Its own leading line feed
                // is skipped when nothing was written before, and the next statement then
                // separates note and line.
                if (!note.empty()) std::fputs(g_firstLine ? note.c_str() + 1 : note.c_str(), f);
                if (!g_firstLine || !note.empty()) std::fputc('\n', f);
                std::fputs(line.c_str(), f);
                std::fflush(f);
                std::fclose(f);
                g_firstLine = false;
                // Stops at the largest 32-bit value instead of overflowing. Note lines are not
                // counted.
                if (g_lineCount < 2147483647) ++g_lineCount;
            }
        }
    }
    if (locked) TasSsignal(lockId);
}

// Reads a 16-bit number at the start of text ("%hd"); false when none.
bool ReadShort(const char* text, std::int16_t* value, const char** end) {
    char* stop = nullptr;
    errno = 0;
    const long v = std::strtol(text, &stop, 10);
    if (stop == text) return false;
    *value = static_cast<std::int16_t>(v);
    if (end != nullptr) *end = stop;
    return true;
}

// The library's candidates: the configured library folder, then the program's folder.
void* LoadL4cModule() {
    std::string dirs[2] = {kov::FolderGet(kov::Folder::Libraries), kov::ProgramFolderGet()};
    for (const std::string& dir : dirs) {
        // Only absolute folders are tried, so the library is never looked up relative to the
        // current directory. An unreadable or unloadable candidate just leads to the next one.
        if (dir.empty() || dir[0] != '/') continue;
        const std::string path = dir + "/" + LOG4CPLUS4C_LIBRARY;
        if (::access(path.c_str(), R_OK) != 0) continue;
        void* module = SysDllOpen(path.c_str());
        if (module != nullptr) return module;
    }
    return nullptr;
}

}  // namespace trace_detail

// ---- Capture, check and output --------------------------------------------
void TraceCaptureSet(TraceCaptureFn fn, void* context) {
    // The context is stored first. TraceOutV loads the function before the context, so a call that
    // sees the new function cannot pair it with the context from before it.
    trace_detail::g_captureContext.store(context);
    trace_detail::g_captureFn.store(fn);
}

int TraceLevelCheck(std::uint16_t mgr, std::int16_t level) {
    using namespace trace_detail;
    const std::int16_t global = g_level.load(std::memory_order_relaxed);
    if (global == 0) return 0;
    const std::uint16_t mode = g_filterMode.load(std::memory_order_relaxed);
    if (mode == 0) return level <= global ? 1 : 0;
    const int count = g_filterCount.load(std::memory_order_relaxed);
    // The flag spares most managers the search through the table. The search still compares the
    // full id, because several managers share a flag.
    if (count > 0 && g_filterFlags[mgr % 64].load(std::memory_order_relaxed)) {
        for (int i = 0; i < count; ++i) {
            if (g_filter[i].mgr.load(std::memory_order_relaxed) != mgr) continue;
            // The first entry for a manager decides, so a later duplicate has no effect. Its level
            // replaces the global one and may be higher: with global level 3 and an entry of 7,
            // level 5 is written.
            return (g_filter[i].mark.load() == '+' && level <= g_filter[i].level.load()) ? 1 : 0;
        }
    }
    if (mode == 2) return level <= global ? 1 : 0;
    return 0;
}

KelErr TraceOutV(std::uint16_t mgr, std::int16_t level, const char* file, int line, const char* format,
                 va_list args) {
    using namespace trace_detail;
    // The check comes before any formatting, so a suppressed line costs a few atomic loads.
    // Suppressed lines and a null format return 0 just like written ones.
    if (!TraceLevelCheck(mgr, level) || format == nullptr) return 0;
    // Bounded: a longer message is cut at the buffer's end.
    char text[kMessageSize];
    std::vsnprintf(text, sizeof text, format, args);
    TraceCaptureFn capture = g_captureFn.load();
    if (capture != nullptr) capture(mgr, level, text, g_captureContext.load());
    // With log4cplus active the trace file gets nothing. The leading line feed is removed since
    // each message is a separate record there.
    if (g_l4cMode) {
        const char* message = text[0] == '\n' ? text + 1 : text;
        TraceL4cLog("kel", TraceLevelToLog4cplus(level), file, line, message);
        return 0;
    }
    WriteFileLine(BuildLine(mgr, level, text));
    return 0;
}

KelErr TraceOut(std::uint16_t mgr, std::int16_t level, const char* file, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    KelErr err = TraceOutV(mgr, level, file, line, format, args);
    va_end(args);
    return err;
}

// Entries are separated by ";", manager and level by "," or ":". "@12:5;30" empties the table,
// then adds manager 12 with level 5 and manager 30 with the default level 4. Without "@" the
// entries are added to those already there.
KelErr TraceFilterParse(const char* list) {
    using namespace trace_detail;
    if (list == nullptr) return 0;
    const char* p = list;
    if (*p == '@') {
        ResetFilter();
        ++p;
    }
    while (*p != '\0') {
        const char* end = std::strchr(p, ';');
        const std::string entry = end != nullptr ? std::string(p, end) : std::string(p);
        p = end != nullptr ? end + 1 : p + entry.size();
        if (entry.empty()) continue;
        const std::size_t sep = entry.find_first_of(",:");
        const std::string mgrText = entry.substr(0, sep);
        std::int16_t number = 0;
        const char* numEnd = nullptr;
        std::uint16_t mgr = 0;
        if (ReadShort(mgrText.c_str(), &number, &numEnd)) {
            // Ids above 32767 survive the signed reading: 40000 is read as -25536 and the cast
            // turns it back into 40000.
            mgr = static_cast<std::uint16_t>(number);
        } else {
            mgr = KelMgrIdFind(mgrText.c_str());
            // An unknown manager name drops its entry only; parsing goes on and the result stays
            // 0.
            if (mgr == KEL_MGR_ID_NONE) continue;
        }
        std::int16_t level = 4;
        // When no number follows the separator, ReadShort leaves level untouched and the default
        // of 4 remains.
        if (sep != std::string::npos) ReadShort(entry.c_str() + sep + 1, &level, nullptr);
        const int count = g_filterCount.load();
        // Entries beyond the tenth are ignored without an error.
        if (count >= kFilterEntries) continue;
        g_filter[count].mgr = mgr;
        g_filter[count].level = level;
        g_filter[count].mark = '+';
        g_filterFlags[mgr % 64] = true;
        // The count goes up last, after the entry and its flag are filled in, because
        // TraceLevelCheck reads entries only below the count.
        g_filterCount = count + 1;
    }
    return 0;
}

namespace trace_detail {
// The modules below the trace (kel/tas, and kel/base's library loading) write
// their lines through the hook in kel/base: the writer is installed as soon
// as the program is loaded, and again by every TraceInit.
[[maybe_unused]] const bool g_hookInstalled = (KelTraceHookSet(TraceOutV), true);
}  // namespace trace_detail

// Returns the buffer itself, not a copy: its content changes with TraceInit and TraceExit.
const char* TraceFileNameGet() { return trace_detail::g_fileName; }

KelErr TraceInit() {
    using namespace trace_detail;
    KelTraceHookSet(TraceOutV);
    g_level = 0;
    g_filterMode = 0;
    ResetFilter();
    {
        std::lock_guard<std::mutex> g(g_fileMutex);
        g_fileName[0] = '\0';
        g_lineCount = 0;
    }
    g_utc = false;
    g_usec = true;
    g_l4cMode = false;
    g_taskIdent = false;
    KelErr result = 0;
    if (KelInitArgFlagGet("--kel-trace-log4cplus") != 0) {
        // A failed load is returned at the end, but the remaining options are still read and lines
        // go to the trace file. A failed configuration also falls back to the file, without
        // changing the result.
        result = TraceL4cLoad();
        if (result == 0) {
            // Must follow the load, which resets the logger name to "kel", and precede the
            // configuration, which reads the threshold of the logger named here.
            TraceL4cLoggerSet(KelInitArgGet("--kel-trace-loggername"));
            g_l4cMode = TraceL4cConfig(KelInitArgGet("--kel-trace-configfile")) == 0;
        }
    }
    g_utc = KelInitArgGet("--kel-trace-utc") != nullptr;
    g_map = KelInitArgFlagGet("--kel-trace-map");
    const char* levelText = KelInitArgGet("--kel-trace-level");
    const char* filterText = KelInitArgGet("--kel-trace-filter");
    if (KelInitArgFlagGet("--kel-trace") != 0 || levelText != nullptr || filterText != nullptr) {
        g_level = g_l4cMode ? 4 : 3;
        if (levelText != nullptr) {
            std::int16_t value = 0;
            // A leading number up to 10 is the global level, and anything after ";" is a filter
            // list: "5;12,7" means level 5 in general and 7 for manager 12. Other text is a filter
            // list as a whole: "12,5" starts with a number above 10, so it names manager 12 with
            // level 5 and the default global level stays.
            if (levelText[0] >= '0' && levelText[0] <= '9' && ReadShort(levelText, &value, nullptr) && value <= 10) {
                g_level = value;
                const char* rest = std::strchr(levelText, ';');
                if (rest != nullptr) {
                    g_filterMode = 2;
                    TraceFilterParse(rest + 1);
                }
            } else {
                g_filterMode = 2;
                TraceFilterParse(levelText);
            }
        }
        // This option is stricter and overrides mode 2: managers outside the table are no longer
        // written. Entries from the level option stay unless the list starts with "@".
        if (filterText != nullptr && filterText[0] != '\0' && g_level > 0) {
            g_filterMode = 1;
            TraceFilterParse(filterText);
        }
        char name[256] = {};
        if (KelInitFileNameBuild(name, sizeof name, nullptr, ".trace") == 0) {
            std::lock_guard<std::mutex> g(g_fileMutex);
            // g_fileName was emptied above, so a non-empty name differs from it and the next line
            // starts a new file, even when the path is the same as before.
            if (std::strcmp(name, g_fileName) != 0) g_fileStarted = false;
            std::snprintf(g_fileName, sizeof g_fileName, "%s", name);
        }
    }
    return result;
}

KelErr TraceExit() {
    using namespace trace_detail;
    if (g_l4cMode) {
        // The mode is switched off before the binding is dropped, so that new lines no longer head
        // for log4cplus.
        g_l4cMode = false;
        TraceL4cUnload();
        return 0;
    }
    std::lock_guard<std::mutex> g(g_fileMutex);
    if (g_fileName[0] != '\0') {
        std::string note;
        // If no line was written since TraceInit, the file is started anew here, so the old one
        // becomes the backup and the new one holds little more than the final line feed.
        FILE* f = OpenTraceFile(g_fileName, !g_fileStarted, &note);
        if (f != nullptr) {
            if (!note.empty()) std::fputs(g_firstLine ? note.c_str() + 1 : note.c_str(), f);
            std::fputc('\n', f);
            std::fclose(f);
        }
    }
    // Later lines go nowhere until the next TraceInit.
    g_fileName[0] = '\0';
    g_fileStarted = false;
    g_firstLine = true;
    return 0;
}

KelErr TraceTasEnable() {
    using namespace trace_detail;
    if (g_traceLock == 0) {
        std::uint32_t id = 0;
        // If the lock cannot be created the id stays 0: identification is still switched on, and
        // lines are ordered by g_fileMutex only.
        if (TasScreate(1, 0, &id, __FILE__, __LINE__) == KEL_OK) g_traceLock = id;
    }
    g_taskIdent = true;
    TraceOut(KEL_MGR_TRACE, 5, __FILE__, __LINE__, "TraceTasEnable()");
    return 0;
}

KelErr TraceTasDisable() {
    using namespace trace_detail;
    // Written first, while task identification and lock are still in place. Identification goes
    // off before the lock is deleted, so that new lines stop waiting for it.
    TraceOut(KEL_MGR_TRACE, 3, __FILE__, __LINE__, "TraceTasDisable()");
    g_taskIdent = false;
    // The exchange hands the id to one caller only, so two calls cannot delete the same lock.
    const std::uint32_t id = g_traceLock.exchange(0);
    if (id != 0) TasSdelete(id, 0);
    return 0;
}

int TraceTasEnableGet() { return trace_detail::g_taskIdent ? 1 : 0; }

// ---- log4cplus ---------------------------------------------------------------
int TraceLevelToLog4cplus(int level) {
    // log4cplus values grow with severity while trace levels grow with detail: 60000 is off, 40000
    // error, 30000 warning, 20000 info and 10000 debug. Negative levels also end in the default
    // case.
    switch (level) {
        case 0: return 60000;
        case 1: return 40000;
        case 2: return 30000;
        case 3:
        case 4: return 20000;
        default: return 10000;
    }
}

KelErr TraceL4cLoad() {
    using namespace trace_detail;
    std::lock_guard<std::mutex> g(g_l4cMutex);
    if (g_l4c.module != nullptr) return 0;
    void* module = LoadL4cModule();
    if (module == nullptr) return TRACE_ERR_L4C_LOAD;
    // Filled locally and copied to g_l4c only when all functions were found, so a half-bound
    // library is never visible. The copy also resets logger name, threshold and configuration
    // state.
    L4c l;
    l.module = module;
    l.versionGet = reinterpret_cast<Log4cplus4cVersionGetFn>(SysDllSym(module, "Log4cplus4cVersionGet"));
    l.config = reinterpret_cast<Log4cplus4cConfigFn>(SysDllSym(module, "Log4cplus4cConfig"));
    l.levelGet = reinterpret_cast<Log4cplus4cLevelGetFn>(SysDllSym(module, "Log4cplus4cLevelGet"));
    l.levelSet = reinterpret_cast<Log4cplus4cLevelSetFn>(SysDllSym(module, "Log4cplus4cLevelSet"));
    l.levelCheck = reinterpret_cast<Log4cplus4cLevelCheckFn>(SysDllSym(module, "Log4cplus4cLevelCheck"));
    l.timestampGet = reinterpret_cast<Log4cplus4cTimestampGetFn>(SysDllSym(module, "Log4cplus4cTimestampGet"));
    l.threadIdGet = reinterpret_cast<Log4cplus4cThreadIdGetFn>(SysDllSym(module, "Log4cplus4cThreadIdGet"));
    l.forcedLog = reinterpret_cast<Log4cplus4cForcedLogFn>(SysDllSym(module, "Log4cplus4cForcedLog"));
    l.internalLog = reinterpret_cast<Log4cplus4cInternalLogFn>(SysDllSym(module, "Log4cplus4cInternalLog"));
    if (l.versionGet == nullptr || l.config == nullptr || l.levelGet == nullptr || l.levelSet == nullptr ||
        l.levelCheck == nullptr || l.timestampGet == nullptr || l.threadIdGet == nullptr ||
        l.forcedLog == nullptr || l.internalLog == nullptr) {
        SysDllClose(module);
        return TRACE_ERR_L4C_LOAD;
    }
    g_l4c = l;
    return 0;
}

KelErr TraceL4cUnload() {
    using namespace trace_detail;
    std::lock_guard<std::mutex> g(g_l4cMutex);
    // The module stays mapped: log4cplus keeps threads and static objects
    // that must not lose their code; only the binding is dropped.
    g_l4c = L4c();
    return 0;
}

KelErr TraceL4cLoggerSet(const char* name) {
    using namespace trace_detail;
    // A missing option arrives as null and keeps the current name. Longer names are cut to 15
    // characters.
    if (name == nullptr || name[0] == '\0') return 0;
    std::lock_guard<std::mutex> g(g_l4cMutex);
    std::snprintf(g_l4c.logger, sizeof g_l4c.logger, "%s", name);
    return 0;
}

KelErr TraceL4cFileCheck(const char* fileName) {
    if (fileName == nullptr) return TRACE_ERR_L4C_CONFIG;
    FILE* f = std::fopen(fileName, "r");
    if (f == nullptr) return TRACE_ERR_L4C_CONFIG;
    std::fclose(f);
    return 0;
}

KelErr TraceL4cConfig(const char* fileName) {
    using namespace trace_detail;
    std::lock_guard<std::mutex> g(g_l4cMutex);
    // TraceL4cFileCheck takes no lock, so it may be called while g_l4cMutex is held.
    if (g_l4c.module == nullptr || fileName == nullptr || TraceL4cFileCheck(fileName) != 0) {
        return TRACE_ERR_L4C_CONFIG;
    }
    if (g_l4c.config(fileName) != 0) return TRACE_ERR_L4C_CONFIG;
    std::snprintf(g_l4c.configName, sizeof g_l4c.configName, "%s", fileName);
    g_l4c.configured = true;
    int threshold = 0;
    // If the level cannot be read, the former threshold stays. A logger name set after this point
    // does not update the threshold.
    if (g_l4c.levelGet(g_l4c.logger, &threshold) == 0) g_l4c.threshold = threshold;
    return 0;
}

KelErr TraceL4cConfigNameGet(char* buffer, std::size_t size) {
    using namespace trace_detail;
    if (buffer == nullptr || size == 0) return TRACE_ERR_L4C_CONFIG;
    std::lock_guard<std::mutex> g(g_l4cMutex);
    std::snprintf(buffer, size, "%s", g_l4c.configName);
    return 0;
}

KelErr TraceL4cVersionGet(char* buffer, std::size_t size) {
    using namespace trace_detail;
    // Emptied before the load check, so the caller has a valid string even when an error is
    // returned.
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    std::lock_guard<std::mutex> g(g_l4cMutex);
    if (g_l4c.module == nullptr) return TRACE_ERR_L4C_LOAD;
    Log4cplus4cVersion record{};
    g_l4c.versionGet(&record);
    // The library filled this record; the forced terminator bounds the copy below.
    record.text[sizeof record.text - 1] = '\0';
    if (buffer != nullptr && size > 0) std::snprintf(buffer, size, "%s", record.text);
    return 0;
}

int TraceL4cActive() {
    using namespace trace_detail;
    std::lock_guard<std::mutex> g(g_l4cMutex);
    return g_l4c.module != nullptr && g_l4c.configured ? 1 : 0;
}

KelErr TraceL4cLog(const char* tag, int mappedLevel, const char* file, int line, const char* message) {
    using namespace trace_detail;
    L4c l;
    {
        std::lock_guard<std::mutex> g(g_l4cMutex);
        // Works on a copy so that the mutex is not held during the library calls. The copied
        // pointers stay usable if TraceL4cUnload runs meanwhile, because the module remains
        // mapped.
        l = g_l4c;
    }
    if (l.module == nullptr || !l.configured || mappedLevel < l.threshold) return 0;
    std::uint32_t seconds = 0, micros = 0;
    TraceTimeGet(&seconds, &micros, nullptr, nullptr);
    std::uint32_t threadId = 0;
    l.threadIdGet(&threadId);
    int taskId = 0, taskPrio = 0;
    if (g_taskIdent) {
        TasTinfo info{};
        if (TasTinfoGet(&info, 0) == KEL_OK) {
            taskId = info.id;
            taskPrio = info.prio;
        }
    }
    char context[64];
    // Tag, task id, thread id and task priority, for example "[kel] 007 4711 010". Task id and
    // priority stay 0 while identification is off or no task information is available.
    std::snprintf(context, sizeof context, "[%s] %03d %03u %03d", tag != nullptr ? tag : "kel", taskId, threadId,
                  taskPrio);
    char shortFile[20] = {};
    if (file != nullptr) {
        const char* tail = file;
        // Keeps what follows the last slash or backslash, then cuts it to 19 characters.
        for (const char* p = file; *p != '\0'; ++p) {
            if (*p == '/' || *p == '\\') tail = p + 1;
        }
        std::snprintf(shortFile, sizeof shortFile, "%s", tail);
    }
    // Messages are cut to 79 characters here, well below what the trace file takes.
    char shortMessage[80];
    std::snprintf(shortMessage, sizeof shortMessage, "%s", message != nullptr ? message : "");
    l.internalLog(l.logger, mappedLevel, shortMessage, shortFile, line, seconds, micros, context);
    return 0;
}

// ---- Time ------------------------------------------------------------------
KelErr TraceTimeGet(std::uint32_t* seconds, std::uint32_t* microseconds, std::int32_t* zoneMinutes, int* daylight) {
    // All outputs derive from this one reading, and each pointer may be null. The local calendar
    // is computed only when zone or daylight is asked for.
    const std::int64_t ns = kov::ClockGet().RealtimeNs();
    if (seconds != nullptr) *seconds = static_cast<std::uint32_t>(ns / 1'000'000'000);
    if (microseconds != nullptr) *microseconds = static_cast<std::uint32_t>((ns / 1000) % 1'000'000);
    if (zoneMinutes != nullptr || daylight != nullptr) {
        const time_t secs = static_cast<time_t>(ns / 1'000'000'000);
        tm local{};
        localtime_r(&secs, &local);
        // The sign is inverted: minutes are positive west of UTC. One hour east has tm_gmtoff 3600
        // and gives -60. The offset includes daylight saving time when it applies.
        if (zoneMinutes != nullptr) *zoneMinutes = static_cast<std::int32_t>(-local.tm_gmtoff / 60);
        if (daylight != nullptr) *daylight = local.tm_isdst > 0 ? 1 : 0;
    }
    return 0;
}
