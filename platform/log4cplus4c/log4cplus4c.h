// The flat C interface of liblog4cplus4c.so: nine functions that a program
// resolves by name at run time and that forward to the real log4cplus.
// Levels are log4cplus levels (TRACE 0, DEBUG 10000, INFO 20000, WARN 30000,
// ERROR 40000, FATAL 50000, OFF 60000). Every function returns 0 on success.
#pragma once

#include <cstdint>

// The version record: its text (log4cplus's version) stands at offset 12.
struct Log4cplus4cVersion {
    std::uint32_t size;   // 92
    std::uint32_t major;  // log4cplus version numbers
    std::uint32_t minor;
    char text[80];
};
static_assert(sizeof(Log4cplus4cVersion) == 92);

extern "C" {
int Log4cplus4cVersionGet(Log4cplus4cVersion* record);
// Configures log4cplus from a property file; 1 when the file cannot be read.
int Log4cplus4cConfig(const char* fileName);
// The logger's effective level.
int Log4cplus4cLevelGet(const char* logger, int* level);
int Log4cplus4cLevelSet(const char* logger, int level);
// 1 when the logger takes events of that level, else 0.
int Log4cplus4cLevelCheck(const char* logger, int level);
int Log4cplus4cTimestampGet(std::uint32_t* seconds, std::uint32_t* microseconds);
int Log4cplus4cThreadIdGet(std::uint32_t* threadId);
// Logs without the level check, time stamped now.
int Log4cplus4cForcedLog(const char* logger, int level, const char* message, const char* file, int line);
// Logs an event with the caller's time stamp; the context text becomes the event's NDC.
int Log4cplus4cInternalLog(const char* logger, int level, const char* message, const char* file, int line,
                           std::uint32_t seconds, std::uint32_t microseconds, const char* context);
}

using Log4cplus4cVersionGetFn = int (*)(Log4cplus4cVersion*);
using Log4cplus4cConfigFn = int (*)(const char*);
using Log4cplus4cLevelGetFn = int (*)(const char*, int*);
using Log4cplus4cLevelSetFn = int (*)(const char*, int);
using Log4cplus4cLevelCheckFn = int (*)(const char*, int);
using Log4cplus4cTimestampGetFn = int (*)(std::uint32_t*, std::uint32_t*);
using Log4cplus4cThreadIdGetFn = int (*)(std::uint32_t*);
using Log4cplus4cForcedLogFn = int (*)(const char*, int, const char*, const char*, int);
using Log4cplus4cInternalLogFn = int (*)(const char*, int, const char*, const char*, int, std::uint32_t,
                                         std::uint32_t, const char*);

// The library's file name on this platform.
constexpr const char* LOG4CPLUS4C_LIBRARY = "liblog4cplus4c.so";
