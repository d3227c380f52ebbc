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
#include "platform/folders/folders.h"

namespace prnlog_detail {

constexpr std::size_t kMaxNameLength = 510;
constexpr off_t kRotateSize = 262144;  // 256 KiB

std::mutex g_mutex;
std::uint16_t g_level = 0;
char g_path[4096] = {};  // the resolved path, "" = off

// Opens the log for appending; renames a file above the limit to ".bak"
// first. Never follows a symbolic link; -1 when it cannot be opened.
int LogOpen(const char* path) {
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = ::open(path, flags, 0640);
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    if (st.st_size > kRotateSize) {
        ::close(fd);
        const std::string backup = std::string(path) + ".bak";
        if (::rename(path, backup.c_str()) != 0) ::unlink(path);
        fd = ::open(path, flags | O_TRUNC, 0640);
        if (fd < 0) return -1;
    }
    return fd;
}

// Writes one piece of log output to the file, or to standard error when
// the file cannot be opened.
void LogWrite(const char* data, std::size_t size) {
    int fd = LogOpen(g_path);
    const bool toStderr = fd < 0;
    if (toStderr) fd = STDERR_FILENO;
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) break;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    if (!toStderr) ::close(fd);
}

void TimeStampFormat(char (&out)[40]) {
    kov::Clock& clock = kov::ClockGet();
    const std::time_t seconds = static_cast<std::time_t>(clock.RealtimeNs() / 1'000'000'000);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    const long ticks = static_cast<long>((clock.MonotonicNs() / 1'000'000) % 1000);
    // Formatted into room for any field values, then cut to the stamp's size.
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%2.2d.%2.2d.%4.4d %2.2d:%2.2d:%2.2d.%04ld", tm.tm_mday, tm.tm_mon + 1,
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, ticks);
    std::snprintf(out, sizeof out, "%.39s", stamp);
}

}  // namespace prnlog_detail

using namespace prnlog_detail;

void PrnLogLevelSet(std::uint16_t level) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_level = level;
}

std::uint16_t PrnLogLevelGet() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_level;
}

int PrnLogFileSet(const char* name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_path[0] = '\0';
    if (name == nullptr || name[0] == '\0') return 0;
    if (std::strlen(name) > kMaxNameLength) return -10;
    std::string path(name);
    for (char& c : path)
        if (c == '\\') c = '/';
    if (path.size() >= 2 && path[1] == ':') path.erase(0, 2);  // a drive has no meaning here
    if (path.empty()) return 0;
    if (path[0] != '/') path = kov::FolderGet(kov::Folder::Logs) + "/" + path;
    if (path.size() >= sizeof g_path) return -10;
    std::memcpy(g_path, path.c_str(), path.size() + 1);
    return 0;
}

void PrnLogPrintf(std::uint16_t level, const char* format, ...) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_level < level || g_path[0] == '\0' || format == nullptr) return;
    char stamp[40];
    TimeStampFormat(stamp);
    char line[2048];
    int n = std::snprintf(line, sizeof line, "%s ", stamp);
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
    std::lock_guard<std::mutex> lock(g_mutex);
    if ((g_level & mask) != mask || g_path[0] == '\0') return;
    char stamp[40];
    TimeStampFormat(stamp);
    std::string line(stamp);
    char head[600];
    std::snprintf(head, sizeof head, " Pr-ID: %d  %s: <", printerId, name != nullptr ? name : "");
    line += head;
    if (bytes != nullptr) line.append(static_cast<const char*>(bytes), count);
    line += ">\r\n";
    LogWrite(line.data(), line.size());
}

const char* PrnLogFileNameGet() { return g_path; }

const char* PrnLogTimeStamp() {
    thread_local char stamp[40];
    TimeStampFormat(stamp);
    return stamp;
}
