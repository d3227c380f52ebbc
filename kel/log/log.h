// LOG (base 300): the error log. A ring of 250 entries, one per distinct
// (code, task id, level), counting repeats; with "--kel-log" above 0 the
// writer task LogTask mirrors it into the ".log" and ".log2" files of the
// Kel base folder so that it survives a restart.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel/base/kel_types.h"

constexpr KelErr LOG_ERR_FILE = 324;        // log file error (the number as text)
constexpr KelErr LOG_ERR_NOT_WRITTEN = 325; // log file not written
constexpr KelErr LOG_ERR_LOCKED = 356;      // ring locked
constexpr KelErr LOG_ERR_BROKEN = 357;      // ring broken, no task, or power failure
constexpr KelErr LOG_ERR_CTRL_KIND = 360;   // LogCtrl kind unknown
constexpr KelErr LOG_ERR_CODE_ZERO = 366;   // code 0 recorded
constexpr KelErr LOG_ERR_STARTED = 375;     // log started
constexpr KelErr LOG_ERR_FILE_INVALID = 376;
constexpr KelErr LOG_ERR_FILE_OPEN = 377;
constexpr KelErr LOG_ERR_STOPPED = 385;

constexpr int LOG_RING_CAPACITY = 250;
constexpr std::uint32_t LOG_MARK = 0x12345678u;
constexpr std::size_t LOG_ENTRY_SIZE = 64;
constexpr std::size_t LOG_RING_SIZE = 16520;
constexpr std::size_t LOG_IMAGE_SIZE = 16552;
constexpr std::int16_t LOG_TASK_ID = 4;
constexpr std::int16_t LOG_TASK_PRIO = 70;

// One entry as kept in memory (the file layout is written byte by byte).
struct LogEntry {
    std::uint16_t code;
    std::int16_t taskId;
    std::uint16_t taskPrio;
    std::uint8_t level;
    std::uint32_t firstTime;  // seconds since 1970, local time
    std::uint32_t lastTime;
    std::uint32_t extra;
    std::uint16_t count;
    std::uint16_t line;
    char file[20];
    char text[20];
};

// The copy handed to the report function.
struct LogReport {
    std::uint16_t code;
    std::int16_t taskId;
    std::uint16_t taskPrio;
    std::uint8_t level;
    std::uint32_t firstTime;
    std::uint32_t lastTime;
    std::uint16_t count;
    std::uint32_t extra;
    std::uint32_t zero1;
    std::uint32_t zero2;
    std::uint16_t line;
    char file[20];
    char text[20];
};

using LogHookFn = void (*)(KelErr code);
using LogReportFn = void (*)(const LogReport* entry);

// LogCtrl kinds.
constexpr int LOG_CTRL_MIN_LEVEL = 0;  // value: const uint8_t*
constexpr int LOG_CTRL_HOOK = 2;       // value: LogHookFn
constexpr int LOG_CTRL_CLEAR = 3;      // value ignored
constexpr int LOG_CTRL_REPORT = 4;     // value: LogReportFn
constexpr int LOG_CTRL_DELAY = 5;      // value: const uint32_t* (tens of ms)

KelErr LogErrEx(KelErr code, std::uint8_t level, const std::uint32_t* extra, const char* text, const char* file,
                int line);
KelErr LogErr(KelErr code, std::uint8_t level, const char* file, int line);
KelErr LogCtrl(int kind, const void* value);
KelErr LogStatusInit();
KelErr LogStatusExit();
void LogTask();

// The ring as its 16520-byte little-endian image (for tools and tests).
KelErr LogRingImageGet(std::uint8_t (&image)[LOG_RING_SIZE]);
// The code recorded last.
KelErr LogLastCodeGet();

#define KEL_LOG_ERR(code, level) LogErr((code), (level), __FILE__, __LINE__)
