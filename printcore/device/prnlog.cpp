#include "printcore/device/prnlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/clock/clock.h"
#include "platform/folders/beneath.h"
#include "platform/folders/folders.h"
#include "platform/folders/write_all.h"
#include "printcore/device/kovlineprn.h"

namespace prnlog_detail {

constexpr std::size_t kMaxNameLength = 510;
constexpr off_t kRotateSize = 262144;  // 256 KiB

std::mutex g_logMutex;
std::uint16_t g_level = 0;
char g_path[4096] = {};  // the log folder's path and the relative path, "" = off
std::string g_relative;  // the file below the log folder

// Room for a line's head: the local stamp, a blank and the log's own stamp.
constexpr std::size_t kHeadSize = kov::kClockStampChars + 1 + 40;
void HeadFormat(char (&out)[kHeadSize]);

// Opens the log for appending, beneath the log folder at this moment (no
// "..", no link on the way). The name is appended to only while it holds
// the log's own file (a regular file with one link): a file with a second
// name (whose other name must not get the log's lines), a FIFO or a folder
// under it is moved to ".bak" and a new file begins, with a line that says
// so; a file above the limit is renamed to ".bak" first. A symbolic link
// under the name is left alone: -1, and refusal says why.
int LogOpen(const std::string& relative, std::string* refusal) {
    const std::size_t slash = relative.rfind('/');
    const std::string folderPart = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    const std::string backup = name + ".bak";
    // The log folder itself is reached beneath the root with no link on the
    // way, so a link planted in place of it leads nowhere.
    const kov::BeneathFd logs(kov::FolderOpen(kov::Folder::Logs, false));
    if (!logs.ok()) {
        *refusal = relative + " cannot be written: the log folder " + kov::FolderGet(kov::Folder::Logs) + ": " +
                   kov::BeneathCause(logs.error()) + "\n";
        return -1;
    }
    const kov::BeneathFd folder(kov::OpenBeneath(logs.get(), folderPart, kov::Beneath::Folder));
    if (!folder.ok()) {
        *refusal = relative + " cannot be written: " + kov::BeneathCause(folder.error()) + "\n";
        return -1;
    }
    kov::BeneathLog log = kov::OpenLogBeneath(folder.get(), name, backup, false);
    std::string note = kov::BeneathLogNote(log, name, backup);
    struct stat st{};
    if (log.fd >= 0 && ::fstat(log.fd, &st) == 0 && st.st_size > kRotateSize) {
        ::close(log.fd);
        note += kov::BeneathRotateNote(-kov::MoveAsideBeneath(folder.get(), name, backup), name, backup);
        log = kov::OpenLogBeneath(folder.get(), name, backup, false);
        note += kov::BeneathLogNote(log, name, backup);
    }
    if (log.fd < 0) *refusal = relative + " cannot be written: " + kov::BeneathCause(log.error) + "\n";
    if (log.fd >= 0 && !note.empty()) {
        char head[kHeadSize];
        HeadFormat(head);
        const std::string line = std::string(head) + " " + note;
        kov::WriteAll(log.fd, line);  // a note that cannot be written is lost with the line that follows
    }
    return log.fd;
}

// Writes one piece of log output to the file, or to standard error when
// the file cannot be opened (after the line that says why, once while the
// reason stays the same).
void LogWrite(const char* data, std::size_t size) {
    static std::string lastRefusal;
    std::string refusal;
    int fd = LogOpen(g_relative, &refusal);
    const bool toStderr = fd < 0;
    if (toStderr) {
        fd = STDERR_FILENO;
        if (refusal != lastRefusal && ::write(fd, refusal.data(), refusal.size()) < 0) {
            // Standard error itself is gone: nothing to tell.
        }
    }
    lastRefusal = refusal;
    kov::WriteAll(fd, data, size);  // what the file cannot take is dropped
    if (!toStderr) ::close(fd);
}

// The log's own time stamp "DD.MM.YYYY hh:mm:ss.tttt" of realtimeNs (the
// local time, then the clock's milliseconds modulo 1000 as a tick count).
void TimeStampFormat(std::int64_t realtimeNs, char (&out)[40]) {
    const std::time_t seconds = static_cast<std::time_t>(realtimeNs / 1'000'000'000);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    const long ticks = static_cast<long>((kov::ClockGet().MonotonicNs() / 1'000'000) % 1000);
    // Formatted into room for any field values, then cut to the stamp's size.
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%2.2d.%2.2d.%4.4d %2.2d:%2.2d:%2.2d.%04ld", tm.tm_mday, tm.tm_mon + 1,
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, ticks);
    std::snprintf(out, sizeof out, "%.39s", stamp);
}

// What every line starts with: the local date and time to the millisecond
// ("2026-12-16 18:05:07.123", as the services' logs start their lines),
// a blank and the log's own time stamp, of one reading of the clock.
void HeadFormat(char (&out)[kHeadSize]) {
    const std::int64_t now = kov::ClockGet().RealtimeNs();
    char local[kov::kClockStampChars + 1];
    kov::ClockLocalStamp(now, local);
    char stamp[40];
    TimeStampFormat(now, stamp);
    std::snprintf(out, sizeof out, "%s %s", local, stamp);
}

}  // namespace prnlog_detail

using namespace prnlog_detail;

void PrnLogLevelSet(std::uint16_t level) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_level = level;
}

std::uint16_t PrnLogLevelGet() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_level;
}

int PrnLogFileSet(const char* name) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_path[0] = '\0';
    g_relative.clear();
    if (name == nullptr || name[0] == '\0') return 0;
    if (std::strlen(name) > kMaxNameLength) return KOVLINEPRN_ERR_GENERAL;
    std::string path(name);
    for (char& c : path)
        if (c == '\\') c = '/';
    if (path.size() >= 2 && path[1] == ':') path.erase(0, 2);  // a drive has no meaning here
    if (path.empty()) return 0;
    // The log lies below the log folder: a path elsewhere or with a ".."
    // part switches it off (its file is opened beneath the folder anyway).
    const std::string logs = kov::FolderGet(kov::Folder::Logs);
    std::string relative;
    if (kov::PathBeneath(logs, path, &relative) != 0 || relative.empty()) return KOVLINEPRN_ERR_GENERAL;
    const std::string full = logs + "/" + relative;
    if (full.size() >= sizeof g_path) return KOVLINEPRN_ERR_GENERAL;
    std::memcpy(g_path, full.c_str(), full.size() + 1);
    g_relative = relative;
    return 0;
}

void PrnLogPrintf(std::uint16_t level, const char* format, ...) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_level < level || g_path[0] == '\0' || format == nullptr) return;
    char head[kHeadSize];
    HeadFormat(head);
    char line[2048];
    int n = std::snprintf(line, sizeof line, "%s ", head);
    va_list ap;
    va_start(ap, format);
    const int m = std::vsnprintf(line + n, sizeof line - static_cast<std::size_t>(n), format, ap);
    va_end(ap);
    if (m < 0) return;
    std::size_t size = static_cast<std::size_t>(n) + static_cast<std::size_t>(m);
    if (size >= sizeof line) size = sizeof line - 1;
    LogWrite(line, size);
}

void PrnLogHexDump(std::uint16_t mask, int printerId, const char* name, const void* bytes, std::size_t count) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    if ((g_level & mask) != mask || g_path[0] == '\0') return;
    char head[kHeadSize];
    HeadFormat(head);
    std::string line(head);
    char dump[600];
    std::snprintf(dump, sizeof dump, " Pr-ID: %d  %s: <", printerId, name != nullptr ? name : "");
    line += dump;
    if (bytes != nullptr) line.append(static_cast<const char*>(bytes), count);
    line += ">\r\n";
    LogWrite(line.data(), line.size());
}

const char* PrnLogFileNameGet() { return g_path; }

const char* PrnLogTimeStamp() {
    thread_local char stamp[40];
    TimeStampFormat(kov::ClockGet().RealtimeNs(), stamp);
    return stamp;
}
