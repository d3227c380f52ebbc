// UHR: the clock manager and the conversions between seconds since 1970 and
// broken-down times.
#include "kel/uhr/uhr.h"

#include <cstring>
#include <ctime>

#include "kel/base/kel_base.h"
#include "kel/pers/pers.h"
#include "kel/sys/sys.h"
#include "kel/trace/trace.h"
#include "platform/clock/clock.h"

namespace uhr_main {

constexpr std::int32_t kDay = 86400;
constexpr std::int32_t kYear = 31536000;
constexpr std::int32_t kLeapYear = 31622400;
constexpr std::int32_t kFourYears = 126230400;
constexpr std::int32_t k1997 = 852076800;
constexpr int kFirstCallbackKind = 4;
constexpr int kLastCallbackKind = 10;
constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

UhrCallbackFn g_callbacks[kLastCallbackKind + 1] = {};
std::int32_t g_startTime = 0;
std::int32_t g_offset = 0;

bool IsLeap(int year) { return year % 4 == 0; }

}  // namespace uhr_main

int UhrDaysInMonth(int month, int year) {
    if (month < 1 || month > 12) return 0;
    if (month == 2 && uhr_main::IsLeap(year)) return 29;
    return uhr_main::kMonthDays[month - 1];
}

std::int32_t UhrDayOfYearGet(int day, int month, int year) {
    std::int32_t days = 0;
    for (int y = 1970; y < year; ++y) days += uhr_main::IsLeap(y) ? 366 : 365;
    for (int m = 1; m < month && m <= 12; ++m) days += UhrDaysInMonth(m, year);
    return days + day - 1;
}

KelErr UhrWeekdayGet(std::int32_t secs, std::int16_t* wday) {
    if (secs < 0) return UHR_ERR_NEGATIVE;
    if (secs > 2147471999) return UHR_ERR_ABOVE;
    if (wday != nullptr) *wday = static_cast<std::int16_t>((secs / uhr_main::kDay + 719163) % 7);
    return 0;
}

KelErr UhrSecsToTimeEx(std::int32_t secs, UhrTime* out, int depth) {
    if (out == nullptr) return UHR_ERR_RANGE;
    std::memset(out, 0, sizeof(*out));
    // Negative values have no broken-down form here (the walk below assumes a rest >= 0).
    if (secs < 0) return UHR_ERR_NEGATIVE;
    int year = 1970;
    std::int32_t rest = secs;
    if (secs >= uhr_main::k1997) {
        year = 1997;
        rest = secs - uhr_main::k1997;
    }
    for (;;) {
        const bool leap = uhr_main::IsLeap(year);
        if (leap && rest > uhr_main::kFourYears - 1) {
            rest -= uhr_main::kFourYears;
            year += 4;
            continue;
        }
        const std::int32_t len = leap ? uhr_main::kLeapYear : uhr_main::kYear;
        if (rest >= len) {
            rest -= len;
            ++year;
            continue;
        }
        break;
    }
    out->year = static_cast<std::int16_t>(year);
    out->leap = uhr_main::IsLeap(year) ? 1 : 0;
    if (depth < 1) return 0;
    int month = 1;
    while (month < 12 && rest >= UhrDaysInMonth(month, year) * uhr_main::kDay) {
        rest -= UhrDaysInMonth(month, year) * uhr_main::kDay;
        ++month;
    }
    out->month = static_cast<std::int16_t>(month);
    if (depth < 2) return 0;
    out->day = static_cast<std::int16_t>(rest / uhr_main::kDay + 1);
    rest %= uhr_main::kDay;
    if (depth < 3) return 0;
    out->hour = static_cast<std::int16_t>(rest / 3600);
    if (depth < 4) return 0;
    out->min = static_cast<std::int16_t>(rest % 3600 / 60);
    if (depth < 5) return 0;
    out->sec = static_cast<std::int16_t>(rest % 60);
    if (depth < 6) return 0;
    const std::int32_t jan1 = UhrDayOfYearGet(1, 1, year);
    out->yday = static_cast<std::int16_t>(secs / uhr_main::kDay - jan1 + 1);
    const int w = (jan1 + 719163) % 7;
    out->week = static_cast<std::int16_t>((w + out->yday - 1) / 7 + (w < 5 ? 1 : 0));
    if (depth < 7) return 0;
    out->wday = static_cast<std::int16_t>((secs / uhr_main::kDay + 719163) % 7);
    out->am = out->hour < 12 ? 1 : 0;
    return 0;
}

KelErr UhrSecsToTime(std::int32_t secs, UhrTime* out) { return UhrSecsToTimeEx(secs, out, 7); }

KelErr UhrTimeToSecs(const UhrTime* time, std::int32_t* secs) {
    if (time == nullptr || secs == nullptr) return UHR_ERR_RANGE;
    int year = time->year;
    if (year >= 0 && year < 100) year += year >= 70 ? 1900 : 2000;
    if (year < 1970 || year > 2100) return UHR_ERR_RANGE;
    if (time->month < 0 || time->month > 12) return UHR_ERR_RANGE;
    if (time->day < 0 || time->day > 31 || time->hour < 0 || time->hour > 24 || time->min < 0 || time->min > 60 ||
        time->sec < 0 || time->sec > 60)
        return UHR_ERR_RANGE;
    std::int64_t days = 0;
    for (int y = 1970; y < year; ++y) days += uhr_main::IsLeap(y) ? 366 : 365;
    if (time->month >= 2) {
        days += uhr_main::kDaysBefore[time->month - 1];
        if (time->month >= 3 && uhr_main::IsLeap(year)) days += 1;
    }
    const std::int64_t total = days * uhr_main::kDay + (static_cast<std::int64_t>(time->day) - 1) * uhr_main::kDay +
                               time->hour * 3600LL + time->min * 60LL + time->sec;
    // Only 1970-01-01 00:00:00 .. 2038-01-19 03:14:07 fit the signed 32-bit count.
    if (total < 0 || total > INT32_MAX) return UHR_ERR_RANGE;
    *secs = static_cast<std::int32_t>(total);
    return 0;
}

KelErr UhrUtcSecsGet(std::int32_t* secs) {
    if (secs == nullptr) return UHR_ERR_RANGE;
    *secs = static_cast<std::int32_t>(kov::ClockGet().RealtimeNs() / 1'000'000'000);
    return 0;
}

KelErr UhrSecsGet(std::int32_t* secs) {
    if (secs == nullptr) return UHR_ERR_RANGE;
    const std::time_t utc = static_cast<std::time_t>(kov::ClockGet().RealtimeNs() / 1'000'000'000);
    std::tm local{};
    localtime_r(&utc, &local);
    *secs = static_cast<std::int32_t>(utc + local.tm_gmtoff);
    return 0;
}

KelErr UhrCallbackSet(int kind, UhrCallbackFn fn) {
    if (KelMgrCheck(KEL_MGR_UHR) != 0) return UHR_ERR_NOT_STARTED;
    if (kind < uhr_main::kFirstCallbackKind || kind > uhr_main::kLastCallbackKind) return UHR_ERR_KIND;
    uhr_main::g_callbacks[kind] = fn;
    return 0;
}

UhrCallbackFn UhrCallbackGet(int kind) {
    if (kind < uhr_main::kFirstCallbackKind || kind > uhr_main::kLastCallbackKind) return nullptr;
    return uhr_main::g_callbacks[kind];
}

std::int32_t UhrStartTimeGet() { return uhr_main::g_startTime; }
std::int32_t UhrDateTimeOffsetGet() { return uhr_main::g_offset; }

KelErr UhrMgrInit() {
    if (KelMgrCheck(KEL_MGR_UHR) == 0) return 0;
    std::int32_t now = 0;
    UhrUtcSecsGet(&now);
    std::int32_t offset = 0;
    if (SysDateTimeOffsetGet(&offset) != 0) offset = 0;
    // A valid KEL magic means the persistent state is trusted: the first start
    // time and the offset come back from the store. Otherwise (or when either
    // value is missing) the current ones are stored fresh and kept.
    KelErr result = 0;
    std::uint32_t magic = 0;
    SysKelMagicGet(&magic);
    std::uint32_t storedStart = 0;
    std::uint32_t storedOffset = 0;
    if (magic == KEL_MAGIC_VALID && PersGet(PERS_ID_UHR_START_TIME, &storedStart) == 0 &&
        PersGet(PERS_ID_UHR_OFFSET, &storedOffset) == 0) {
        uhr_main::g_startTime = static_cast<std::int32_t>(storedStart);
        uhr_main::g_offset = static_cast<std::int32_t>(storedOffset);
    } else {
        uhr_main::g_startTime = now;
        uhr_main::g_offset = offset;
        PersPut(PERS_ID_UHR_START_TIME, static_cast<std::uint32_t>(now));
        result = PersPut(PERS_ID_UHR_OFFSET, static_cast<std::uint32_t>(offset));
    }
    KelMgrInitSet(KEL_MGR_UHR, UhrMgrInit);
    return result;
}

KelErr UhrMgrExit() {
    KelMgrInitClear(KEL_MGR_UHR);
    return 0;
}
