/*
 * Checks the quarn time classes against fixed instants. A time value is one 64-bit number with the
 * seconds since 1970 in its upper half and the nanoseconds in its lower half, and the tests build
 * such values by shifting. They send them through the calendar and nanosecond formatters, the
 * field conversion and the dumps. The last test replaces the real clock with a manual one and
 * follows the carry from nanoseconds into seconds.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/clock/clock.h"
#include "quarn/qn_time.h"

namespace {

// 2024-03-05 14:07:09 counted as seconds since 1970.
constexpr std::uint32_t kSample = 1709647629;

class QnTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fixes the zone so that the expected hours do not depend on the machine; tzset makes the
        // C library read the changed variable.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// The output string starts as "old", so a formatter that appended to it or left it alone would
// show in the comparison.
std::string CalendarText(std::uint32_t seconds, const char* format, TQuarnResult* result = nullptr) {
    CQnString out("old");
    const TQuarnResult r = CQnCalendar(CQnTimeNanoSeconds(static_cast<std::uint64_t>(seconds) << 32))
                               .FormatTo(out, CQnString(format));
    if (result != nullptr) *result = r;
    return out.GetText();
}

TEST_F(QnTimeTest, CalendarFormats) {
    struct Row {
        std::uint32_t seconds;
        const char* format;
        const char* expected;
    };
    // An empty format selects a default layout that pads the hour with a blank and leaves the
    // seconds unpadded. A width aligns right and a minus sign aligns left, and the day and month
    // names are German.
    const Row rows[] = {
        {0, "", "01.01.1970, 0:00:0"},
        {kSample, "", "05.03.2024,14:07:9"},
        {kSample, "%02t.%02m.%Y", "05.03.2024"},
        {kSample, "%t/%m/%y", "5/03/24"},
        {kSample, "%H:%02M:%02S", "14:07:09"},
        {kSample, "%A, %t. %B %Y", "Dienstag, 5. Maerz 2024"},
        {kSample, "%a %b", "Di Mae"},
        {kSample, "%w", "2"},
        {kSample, "%.3A", "Die"},
        {951782400, "%t.%m.%Y", "29.02.2000"},
        {1000000000, "%02t.%02m.%Y %02H:%02M", "09.09.2001 01:46"},
        {kSample, "1%Y-", "2024"},  // text before the first and after the last conversion is not copied
        {kSample, "%5H", "   14"},
        {kSample, "%-5H %M", "14    7"},
    };
    for (const Row& r : rows) EXPECT_EQ(CalendarText(r.seconds, r.format), r.expected) << r.format;
}

TEST_F(QnTimeTest, CalendarRejectsCharactersOutsideItsSet) {
    // The last format fails for its semicolon alone, since %H and %M are valid. A refused format
    // also empties the output.
    for (const char* format : {"%Q", "%D", "abc", "%H;%M"}) {
        TQuarnResult r = QN_OK;
        EXPECT_EQ(CalendarText(kSample, format, &r), "") << format;
        EXPECT_EQ(r, QN_ERR_FAILED) << format;
    }
}

// Weekdays count from Sunday as 0, so Thursday, 1 January 1970, is 4.
TEST_F(QnTimeTest, FieldsFollowTheFourYearLeapRule) {
    const QnCalendarFields epoch = QnSecondsToFields(0);
    EXPECT_EQ(epoch.weekday, 4);
    EXPECT_EQ(epoch.year, 1970);
    // 2100 counts as a leap year here: 29 February 2100 exists.
    const QnCalendarFields f = QnSecondsToFields(4107542400u);  // 1 March 2100 in the Gregorian calendar
    EXPECT_EQ(f.year, 2100);
    EXPECT_EQ(f.month, 2);
    EXPECT_EQ(f.day, 29);
}

TEST_F(QnTimeTest, NanoSecondFormats) {
    const CQnTimeNanoSeconds t((static_cast<std::uint64_t>(kSample) << 32) + 500'000'000u);
    struct Row {
        const char* format;
        const char* expected;
    };
    // The text after "part" selects the unit: 500000000 ns become 500 msec or 500000 usec. An
    // unknown unit still leaves the comma.
    const Row rows[] = {
        {"", "05.03.2024,14:07:9,500000000nsec"},
        {"%02t.%02m.%Y partms", "05.03.2024,500msec"},
        {"%02t.%02m.%Y partus", "05.03.2024,500000usec"},
        {"%Ypartns", "2024,500000000nsec"},
        {"%Y", "2024"},
        {"%Ypartxx", "2024,"},
    };
    for (const Row& r : rows) {
        CQnString out;
        EXPECT_EQ(t.FormatTo(out, CQnString(r.format)), QN_OK);
        EXPECT_STREQ(out.GetText(), r.expected) << r.format;
    }
}

TEST_F(QnTimeTest, ValuesDumpsAndConversions) {
    const CQnTimeNanoSeconds fromDate{CQnDateGreg70(86400)};
    EXPECT_EQ(fromDate.GetSeconds(), 86400u);
    EXPECT_EQ(fromDate.GetNanoSeconds(), 0u);
    CQnString out;
    CQnDateGreg70(86400).Dump(out);
    EXPECT_STREQ(out.GetText(), ",CQnDateGreg70:");
    out.Release();
    CQnTimeNanoSeconds((5ull << 32) + 7).Dump(out);
    // 5 * 4294967296 + 7 = 21474836487, the raw 64-bit value.
    EXPECT_STREQ(out.GetText(), ",CQnTimeNanoSeconds:21474836487");
    out.Release();
    CQnCalendar(fromDate).Dump(out);
    EXPECT_STREQ(out.GetText(), ",CQnCalendar:");
    out.Release();
    CQnInitCache<CQnTimeNanoSeconds>().Dump(out);
    EXPECT_STREQ(out.GetText(), "CQnInitCache:CQnTimeNanoSeconds");
    CQnVersion v;
    CQnTime().GetVersion(v);
    EXPECT_EQ(v.GetValue(), 101);
}

TEST_F(QnTimeTest, SetToNowCountsFromTheTimeBase) {
    kov::ScopedManualClock clock;
    clock->SetRealtimeNs(static_cast<std::int64_t>(kSample) * 1'000'000'000);
    // Drops a time base left by an earlier test; the result is ignored because there may be none.
    CQnInitCache<CQnTimeNanoSeconds>().Exit();
    CQnTimeNanoSeconds t;
    ASSERT_EQ(t.SetToNow(), QN_OK);
    EXPECT_EQ(t.GetSeconds(), kSample);
    EXPECT_EQ(t.GetNanoSeconds(), 0u);
    clock->Advance(1'500'000'000);
    t.SetToNow();
    EXPECT_EQ(t.GetSeconds(), kSample + 1);
    EXPECT_EQ(t.GetNanoSeconds(), 500'000'000u);
    // Exactly one second moves into the seconds half.
    clock->Advance(500'000'000);
    t.SetToNow();
    EXPECT_EQ(t.GetSeconds(), kSample + 2);
    EXPECT_EQ(t.GetNanoSeconds(), 0u);
    // 999999999 is the largest nanosecond part; one more would carry.
    clock->Advance(999'999'999);
    t.SetToNow();
    EXPECT_EQ(t.GetSeconds(), kSample + 2);
    EXPECT_EQ(t.GetNanoSeconds(), 999'999'999u);
    // SetToNow has already initialised the class, so a further ClassInit is refused and exactly
    // one Exit succeeds.
    EXPECT_EQ(CQnTimeNanoSeconds().ClassInit(), QN_ERR_ALREADY);
    EXPECT_EQ(CQnInitCache<CQnTimeNanoSeconds>().Exit(), QN_OK);
    EXPECT_EQ(CQnInitCache<CQnTimeNanoSeconds>().Exit(), QN_ERR_NOT_INIT);
}

}  // namespace
