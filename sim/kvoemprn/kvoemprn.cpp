/*
 * Answers the adapter's calls with preset results and keeps a list of the names called, so that a
 * test can check which calls were made and in what order. Entry points hand their result to Note,
 * which adds the name and passes the result through. Status and version come from globals that the
 * KvoemprnTest functions set, and KvoemprnTestReset puts those back to their start values. The
 * trace log is written to whatever file the library's own name buffer holds.
 */
#include "sim/kvoemprn/kvoemprn.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Not recursive, and Note locks it too: an entry point that touches the globals closes its locked
// block before it calls Note, or it would hang on itself.
std::mutex g_mutex;
std::string g_calls;
int g_versionMajor = 2;
// The status record StatusGet answers: paper, label and cover flags and the
// near-end byte as a test sets them; label taken is always reported.
unsigned char g_status[15] = {0, 0, 1};
// Only the pointer is kept, so the buffer must outlive its use here, and a new path written into
// it takes effect with the next line.
const char* g_logName = nullptr;   // the printer log's file-name buffer
const char* g_folder = nullptr;    // the bitmap folder buffer

int Note(const char* name, int result) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls += name;
    g_calls += '\n';
    return result;
}

// Appends one line to the log the library handed over (its buffer holds the
// path of the log in force; "" is off).
void LogLine(const char* text) {
    if (g_logName == nullptr || g_logName[0] == '\0') return;
    const int fd = ::open(g_logName, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return;
    const std::size_t n = std::strlen(text);
    if (::write(fd, text, n) != static_cast<ssize_t>(n)) {
        // The line is lost; the log never fails the caller.
    }
    ::close(fd);
}

}  // namespace

extern "C" {

int KovEpsonOpenIntern(void*) { return Note("KovEpsonOpenIntern", 0); }
int KovEpsonCloseIntern(void*) { return Note("KovEpsonCloseIntern", 0); }
int KovEpsonIdGetIntern(void*) { return Note("KovEpsonIdGetIntern", 8); }
int KovEpsonSetReverseModeNormalIntern(void*) { return Note("KovEpsonSetReverseModeNormalIntern", 2); }
int KovEpsonSetReverseModeIgnoreIntern(void*) { return Note("KovEpsonSetReverseModeIgnoreIntern", 2); }
int KovEpsonMoveInPaperIntern(void*, unsigned char) { return Note("KovEpsonMoveInPaperIntern", 1); }
int KovEpsonFeedIntern(void*, unsigned char) { return Note("KovEpsonFeedIntern", 1); }
int KovEpsonSpeedSetIntern(void*) { return Note("KovEpsonSpeedSetIntern", 1); }
int KovEpsonSpeedGetIntern(void*, unsigned char* out) {
    if (out != nullptr) *out = 4;
    return Note("KovEpsonSpeedGetIntern", out != nullptr ? 1 : -10);
}
int KovEpsonGapBetweenLabelsSetIntern(void*) { return Note("KovEpsonGapBetweenLabelsSetIntern", 1); }
int KovEpsonGapBetweenLabelsGetIntern(void*, unsigned char* out) {
    if (out != nullptr) *out = 255;
    return Note("KovEpsonGapBetweenLabelsGetIntern", out != nullptr ? 1 : -10);
}
int KovEpsonThresholdSensorValuePaperEndSetIntern(void*) { return Note("KovEpsonThresholdSensorValuePaperEndSetIntern", 1); }
int KovEpsonFormFeedToCuttingEdgeSetIntern(void*) { return Note("KovEpsonFormFeedToCuttingEdgeSetIntern", 2); }
int KovEpsonMaxDistanceBetweenLabelsSetIntern(void*) { return Note("KovEpsonMaxDistanceBetweenLabelsSetIntern", 2); }
int KovEpsonModeSetIntern(void*) { return Note("KovEpsonModeSetIntern", 2); }
// Needs room for 15 bytes; with null nothing is copied and the result is still 15.
int KovEpsonStatusGetIntern(void*, unsigned char* status15) {
    if (status15 != nullptr) {
        std::lock_guard<std::mutex> lock(g_mutex);
        std::memcpy(status15, g_status, sizeof g_status);
    }
    return Note("KovEpsonStatusGetIntern", 15);
}
#ifndef KVOEMPRN_NO_VERSIONGET
// A build with KVOEMPRN_NO_VERSIONGET has no such symbol, so a lookup by name fails. Six bytes are
// written, the major version in the first and zeros in the rest.
int KovEpsonVersionGetIntern(void*, unsigned char* version6) {
    int major;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        major = g_versionMajor;
    }
    if (version6 != nullptr) {
        std::memset(version6, 0, 6);
        version6[0] = static_cast<unsigned char>(major);
    }
    return Note("KovEpsonVersionGetIntern", version6 != nullptr ? 6 : -10);
}
#endif
int KovEpsonAdValueGetIntern(void*, unsigned char* out) {
    if (out != nullptr) *out = 0;
    return Note("KovEpsonAdValueGetIntern", 1);
}
int KovEpsonPosValueCorrectionGetIntern(void*, unsigned char* out) {
    if (out != nullptr) *out = 0;
    return Note("KovEpsonPosValueCorrectionGetIntern", 1);
}
int KovEpsonStrobeTimeIntern(void*) { return Note("KovEpsonStrobeTimeIntern", 1); }
int KovEpsonTrainIntern(void*) { return Note("KovEpsonTrainIntern", 0); }
int KovEpsonMotorStopped(void*, int*) { return Note("KovEpsonMotorStopped", 0); }
// Reports all size bytes as taken without reading rows; null rows or a size of 0 or less gives 0.
int KovEpsonWriteToPrinterBufferIntern(void*, int size, const unsigned char* rows, int, const char*) {
    return Note("KovEpsonWriteToPrinterBufferIntern", rows != nullptr && size > 0 ? size : 0);
}
int KovEpsonResyncIntern(void*) { return Note("KovEpsonResyncIntern", 0); }
int KovLinePrnSetBitmapDirectory(void*, const char* folder) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_folder = folder;
    }
    return Note("KovLinePrnSetBitmapDirectory", 0);
}
int PrnTraceSetPointer(void*, const char* logFileName) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_logName = logFileName;
    }
    // Comes after the pointer is set, so the line goes to the new log; with a null or empty name
    // nothing is written.
    LogLine("kvoemprn: trace pointer set\n");
    return Note("PrnTraceSetPointer", 0);
}
int KovEpsonPaperCutIntern(void*, unsigned char, unsigned char) { return Note("KovEpsonPaperCutIntern", 1); }

void KvoemprnTestVersionMajorSet(int major) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_versionMajor = major;
}

void KvoemprnTestStatusSet(int flags, int nearPaperEnd) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_status[0] = static_cast<unsigned char>(flags);
    g_status[11] = nearPaperEnd != 0 ? 1 : 0;
}

// The result is the full length even when the copy is cut: with 20 characters noted and size 10, 9
// are copied plus the NUL and 20 comes back. A caller can pass null first and then allocate the
// length plus one.
int KvoemprnTestCallsGet(char* buffer, int size) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (buffer != nullptr && size > 0) {
        const std::size_t n = std::min(g_calls.size(), static_cast<std::size_t>(size - 1));
        std::memcpy(buffer, g_calls.data(), n);
        buffer[n] = '\0';
    }
    return static_cast<int>(g_calls.size());
}

void KvoemprnTestReset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
    g_versionMajor = 2;
    std::memset(g_status, 0, sizeof g_status);
    // The clearing above also wiped the label-taken byte, which must be 1 again.
    g_status[2] = 1;
    g_logName = nullptr;
    g_folder = nullptr;
}
}
