// UHR (base 3700): the clock manager, broken-down times and conversions
// between them and seconds since 1970-01-01 00:00:00.
#pragma once

#include <cstdint>

#include "kel/base/kel_types.h"

constexpr KelErr UHR_ERR_ABOVE = 3701;       // weekday: value above 2147471999
constexpr KelErr UHR_ERR_NEGATIVE = 3702;    // negative seconds
constexpr KelErr UHR_ERR_NOT_STARTED = 3704;
constexpr KelErr UHR_ERR_KIND = 3719;        // callback kind other than 4..10
constexpr KelErr UHR_ERR_RANGE = 3752;       // time outside 1970-01-01 00:00:00 .. 2038-01-19 03:14:07

struct UhrTime {
    std::int16_t sec;
    std::int16_t min;
    std::int16_t hour;
    std::int16_t day;    // 1..31
    std::int16_t month;  // 1..12
    std::int16_t year;   // four digits; below 100 a two-digit year for UhrTimeToSecs
    std::int16_t week;
    std::int16_t wday;   // 0 = Sunday
    std::int16_t yday;   // 1..366
    std::uint8_t am;     // hours below 12
    std::uint8_t leap;
};

// Seconds to a broken-down time (depth 7: everything). 3702 for negative seconds.
KelErr UhrSecsToTime(std::int32_t secs, UhrTime* out);
// Depth 0: year and leap flag; 1 month; 2 day; 3 hour; 4 minute; 5 second;
// 6 day of the year and week number; 7 weekday and before-noon flag.
KelErr UhrSecsToTimeEx(std::int32_t secs, UhrTime* out, int depth);
// Days from 1.1.1970 to the date (1.1.1970 is 0).
std::int32_t UhrDayOfYearGet(int day, int month, int year);
// 3702 negative, 3701 above 2147471999; 0 = Sunday.
KelErr UhrWeekdayGet(std::int32_t secs, std::int16_t* wday);
// 3752 for any time outside 1970-01-01 00:00:00 .. 2038-01-19 03:14:07 or a bad field.
KelErr UhrTimeToSecs(const UhrTime* time, std::int32_t* secs);
KelErr UhrSecsGet(std::int32_t* secs);     // local time
KelErr UhrUtcSecsGet(std::int32_t* secs);  // UTC
int UhrDaysInMonth(int month, int year);

using UhrCallbackFn = void (*)();
// Kinds 4..10 each store a function (3719 otherwise; 3704 when UHR is not started).
KelErr UhrCallbackSet(int kind, UhrCallbackFn fn);
UhrCallbackFn UhrCallbackGet(int kind);

// Clock start values: UTC seconds of the first start since the persistent state
// became valid, and the hardware date-time offset.
std::int32_t UhrStartTimeGet();
std::int32_t UhrDateTimeOffsetGet();

KelErr UhrMgrInit();
KelErr UhrMgrExit();
