// Clock conversions against the C library's calendar.
#include <gtest/gtest.h>

#include <ctime>
#include <random>

#include "kel/uhr/uhr.h"
#include "platform/clock/clock.h"

namespace {

// Checks the conversion between seconds since 1970 and calendar fields in both directions, with
// gmtime_r as the reference. This helper splits a value, compares each field, converts back and
// must arrive at the same second. The tests feed it boundary and random values, then cover
// rejected input, two-digit years and the weekday limits. The last test replaces the clock to show
// that the current time is read through it.
void CheckAgainstGmtime(std::int32_t secs) {
    UhrTime t{};
    ASSERT_EQ(UhrSecsToTime(secs, &t), 0);
    const std::time_t tt = secs;
    std::tm ref{};
    gmtime_r(&tt, &ref);
    ASSERT_EQ(t.year, ref.tm_year + 1900) << secs;
    ASSERT_EQ(t.month, ref.tm_mon + 1) << secs;
    ASSERT_EQ(t.day, ref.tm_mday) << secs;
    ASSERT_EQ(t.hour, ref.tm_hour) << secs;
    ASSERT_EQ(t.min, ref.tm_min) << secs;
    ASSERT_EQ(t.sec, ref.tm_sec) << secs;
    ASSERT_EQ(t.wday, ref.tm_wday) << secs;
    ASSERT_EQ(t.yday, ref.tm_yday + 1) << secs;
    ASSERT_EQ(t.leap, (ref.tm_year + 1900) % 4 == 0 ? 1 : 0);
    ASSERT_EQ(t.am, ref.tm_hour < 12 ? 1 : 0);
    std::int32_t back = -1;
    ASSERT_EQ(UhrTimeToSecs(&t, &back), 0);
    ASSERT_EQ(back, secs);
    ASSERT_EQ(UhrDayOfYearGet(t.day, t.month, t.year), secs / 86400);
}

TEST(UhrConvert, BothWaysAgainstAnIndependentCalendar) {
    // The constant seed makes the random values repeat, so a failure can be reproduced; the
    // failing second is printed with most checks.
    std::mt19937 rng(3);
    // Mostly pairs around a boundary: 86399 and 86400 are the ends of the first day, 94694400
    // begins 1973 right after a leap year, 852076800 begins 1997. The largest value is the end of
    // the signed 32-bit range.
    const std::int32_t fixed[] = {0, 1, 86399, 86400, 852076799, 852076800, 951782400, 951825600, 2147483647,
                                  2147471999, 126230399, 126230400, 94694399, 94694400};
    for (std::int32_t s : fixed) CheckAgainstGmtime(s);
    std::uniform_int_distribution<std::int32_t> dist(0, INT32_MAX);
    for (int i = 0; i < 5000; ++i) CheckAgainstGmtime(dist(rng));
}

TEST(UhrConvert, EdgeCases) {
    UhrTime t{};
    ASSERT_EQ(UhrSecsToTime(0, &t), 0);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.year, 1970);
    // Weekdays count from Sunday as 0, so 4 is Thursday, 1 January 1970.
    EXPECT_EQ(t.wday, 4);
    EXPECT_EQ(t.yday, 1);
    EXPECT_EQ(t.week, 1);
    ASSERT_EQ(UhrSecsToTime(951782400, &t), 0);
    EXPECT_EQ(t.day, 29);
    EXPECT_EQ(t.month, 2);
    EXPECT_EQ(t.year, 2000);
    EXPECT_EQ(UhrSecsToTime(-1, &t), UHR_ERR_NEGATIVE);
    ASSERT_EQ(UhrSecsToTimeEx(951825600, &t, 1), 0);  // depth 1: year and month only
    EXPECT_EQ(t.month, 2);
    EXPECT_EQ(t.day, 0);

    struct Case {
        std::int16_t year, month, day, hour, min, sec;
        KelErr e;
        std::int32_t secs;
    } cases[] = {
        {2000, 2, 29, 12, 0, 0, 0, 951825600},
        {0, 2, 29, 12, 0, 0, 0, 951825600},        // two-digit year 0 is 2000
        {70, 1, 1, 0, 0, 0, 0, 0},
        {1970, 1, 1, 0, 0, 0, 0, 0},
        {2038, 1, 19, 3, 14, 7, 0, INT32_MAX},
        {2038, 1, 19, 3, 14, 8, UHR_ERR_RANGE, 0},  // one second past the 32-bit range
        {2101, 1, 1, 0, 0, 0, UHR_ERR_RANGE, 0},
        {2069, 1, 1, 0, 0, 0, UHR_ERR_RANGE, 0},
        {1969, 12, 31, 23, 59, 59, UHR_ERR_RANGE, 0},
        {2000, 13, 1, 0, 0, 0, UHR_ERR_RANGE, 0},
        {2000, 1, 32, 0, 0, 0, UHR_ERR_RANGE, 0},
        {2000, 1, 1, 25, 0, 0, UHR_ERR_RANGE, 0},
        {2000, 1, 1, 0, 61, 0, UHR_ERR_RANGE, 0},
        {2000, 1, 1, 0, 0, 61, UHR_ERR_RANGE, 0},
    };
    for (const auto& c : cases) {
        UhrTime in{};
        in.year = c.year;
        in.month = c.month;
        in.day = c.day;
        in.hour = c.hour;
        in.min = c.min;
        in.sec = c.sec;
        std::int32_t s = 0;
        EXPECT_EQ(UhrTimeToSecs(&in, &s), c.e) << c.year << "-" << c.month << "-" << c.day;
        // Rows that expect an error carry 0 as a filler, so the seconds are compared only for
        // accepted input.
        if (c.e == 0) { EXPECT_EQ(s, c.secs); }
    }
    std::int16_t w = 0;
    // This is midnight of 19 January 2038, the last day that 32 bits cover only in part. The
    // weekday function rejects it, though the conversion accepts seconds up to INT32_MAX.
    EXPECT_EQ(UhrWeekdayGet(2147472000, &w), UHR_ERR_ABOVE);
    EXPECT_EQ(UhrWeekdayGet(-5, &w), UHR_ERR_NEGATIVE);
    EXPECT_EQ(UhrWeekdayGet(0, &w), 0);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(UhrDaysInMonth(2, 2000), 29);
    EXPECT_EQ(UhrDaysInMonth(2, 2001), 28);
    EXPECT_EQ(UhrDaysInMonth(4, 2001), 30);
}

TEST(UhrClock, ReadsTheReplaceableClock) {
    kov::ScopedManualClock clock;
    // The manual clock works in nanoseconds, hence the factor; advancing by 5'000'000'000 must
    // show up as exactly 5 seconds.
    clock->SetRealtimeNs(951825600LL * 1'000'000'000);
    std::int32_t s = 0;
    EXPECT_EQ(UhrUtcSecsGet(&s), 0);
    EXPECT_EQ(s, 951825600);
    clock->Advance(5'000'000'000);
    EXPECT_EQ(UhrUtcSecsGet(&s), 0);
    EXPECT_EQ(s, 951825605);
}

}  // namespace
