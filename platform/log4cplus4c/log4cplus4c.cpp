// liblog4cplus4c.so: the nine flat functions over the real log4cplus.
#include "platform/log4cplus4c/log4cplus4c.h"

#include <log4cplus/configurator.h>
#include <log4cplus/helpers/timehelper.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>
#include <log4cplus/version.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>

namespace log4cplus4c_detail {

// Puts a plain C face on log4cplus: C strings and integers come in, are turned into log4cplus
// objects, and results go back through out pointers or the return value. Calls that name a logger
// share one lookup helper, which first makes sure that log4cplus is initialised, so callers need
// no set-up call of their own. The version, time stamp and thread id functions touch no logger and
// initialise nothing.
std::once_flag g_initOnce;
// Keeps log4cplus up until static destruction; the Initializer's destructor shuts it down, so this
// must not be reset while loggers are in use.
std::unique_ptr<log4cplus::Initializer> g_initializer;

void EnsureInitialized() {
    std::call_once(g_initOnce, [] { g_initializer = std::make_unique<log4cplus::Initializer>(); });
}

log4cplus::Logger LoggerOf(const char* name) {
    EnsureInitialized();
    return log4cplus::Logger::getInstance(LOG4CPLUS_C_STR_TO_TSTRING(name != nullptr ? name : ""));
}

}  // namespace log4cplus4c_detail

extern "C" {

int Log4cplus4cVersionGet(Log4cplus4cVersion* record) {
    if (record == nullptr) return 1;
    *record = Log4cplus4cVersion{};
    record->size = sizeof(Log4cplus4cVersion);
    // A packed value of 2001002 gives major 2 and then minor 2001 % 1000 = 1; its last three
    // digits show only in the text.
    record->major = LOG4CPLUS_VERSION / 1000000;
    record->minor = (LOG4CPLUS_VERSION / 1000) % 1000;
    std::snprintf(record->text, sizeof record->text, "log4cplus %s", LOG4CPLUS_VERSION_STR);
    return 0;
}

int Log4cplus4cConfig(const char* fileName) {
    if (fileName == nullptr) return 1;
    // doConfigure returns nothing, so opening the file first is what turns an unreadable one into
    // a 1, before anything is initialised.
    std::ifstream probe(fileName);
    if (!probe) return 1;
    log4cplus4c_detail::EnsureInitialized();
    // No exception may cross the C boundary, so a throw from the configurator becomes the error
    // code.
    try {
        log4cplus::PropertyConfigurator::doConfigure(LOG4CPLUS_C_STR_TO_TSTRING(fileName));
    } catch (...) {
        return 1;
    }
    return 0;
}

int Log4cplus4cLevelGet(const char* logger, int* level) {
    if (level == nullptr) return 1;
    *level = log4cplus4c_detail::LoggerOf(logger).getChainedLogLevel();
    return 0;
}

int Log4cplus4cLevelSet(const char* logger, int level) {
    log4cplus4c_detail::LoggerOf(logger).setLogLevel(level);
    return 0;
}

int Log4cplus4cLevelCheck(const char* logger, int level) {
    // The result is the answer and not a status: 0 means disabled here.
    return log4cplus4c_detail::LoggerOf(logger).isEnabledFor(level) ? 1 : 0;
}

int Log4cplus4cTimestampGet(std::uint32_t* seconds, std::uint32_t* microseconds) {
    if (seconds == nullptr || microseconds == nullptr) return 1;
    // The clock is read once and then split, so both parts belong to one instant: 1700000000123456
    // gives 1700000000 and 123456.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    *seconds = static_cast<std::uint32_t>(us / 1000000);
    *microseconds = static_cast<std::uint32_t>(us % 1000000);
    return 0;
}

int Log4cplus4cThreadIdGet(std::uint32_t* threadId) {
    if (threadId == nullptr) return 1;
    *threadId = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    return 0;
}

int Log4cplus4cForcedLog(const char* logger, int level, const char* message, const char* file, int line) {
    log4cplus4c_detail::LoggerOf(logger).forcedLog(level, LOG4CPLUS_C_STR_TO_TSTRING(message != nullptr ? message : ""),
                                                   file, line);
    return 0;
}

int Log4cplus4cInternalLog(const char* logger, int level, const char* message, const char* file, int line,
                           std::uint32_t seconds, std::uint32_t microseconds, const char* context) {
    log4cplus::Logger l = log4cplus4c_detail::LoggerOf(logger);
    // forcedLog below makes no level check of its own, so it is made here; a dropped event still
    // returns 0.
    if (!l.isEnabledFor(level)) return 0;
    const log4cplus::helpers::Time time =
        log4cplus::helpers::time_from_parts(static_cast<std::time_t>(seconds), static_cast<long>(microseconds));
    std::uint32_t tid = 0;
    Log4cplus4cThreadIdGet(&tid);
    const log4cplus::tstring thread = LOG4CPLUS_C_STR_TO_TSTRING(std::to_string(tid));
    log4cplus::spi::InternalLoggingEvent event(
        l.getName(), level, LOG4CPLUS_C_STR_TO_TSTRING(context != nullptr ? context : ""),
        log4cplus::MappedDiagnosticContextMap(), LOG4CPLUS_C_STR_TO_TSTRING(message != nullptr ? message : ""),
        thread, thread, time, LOG4CPLUS_C_STR_TO_TSTRING(file != nullptr ? file : ""), line);
    l.forcedLog(event);
    return 0;
}

}  // extern "C"
