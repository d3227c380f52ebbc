/*
 * Checks the tone log and the time a call takes, on a manual clock so that the tones pass without
 * a real wait; the log outlives a single test, so each test clears it before playing.
 */
#include <gtest/gtest.h>

#include "platform/beep/beep.h"
#include "platform/clock/clock.h"

namespace {

TEST(PlatformBeep, RecordsEachToneAndLetsItsDurationPassOnTheClock) {
    kov::ScopedManualClock clock;
    kov::BeepLogClear();
    const std::int64_t start = kov::ClockMonotonicMs();
    kov::Beep(2000, 50);
    kov::Beep(440, -5);
    kov::Beep(1000, 150);
    std::vector<kov::BeepTone> log = kov::BeepLogGet();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].frequencyHz, 2000);
    EXPECT_EQ(log[0].durationMs, 50);
    EXPECT_EQ(log[0].startMs, start);
    EXPECT_EQ(log[1].durationMs, 0) << "a negative duration counts as 0";
    EXPECT_EQ(log[1].startMs, start + 50);
    // The second tone was cut to 0 ms, so the third starts at the same time: 50 + 0 + 150 gives
    // the 200 ms below.
    EXPECT_EQ(log[2].startMs, start + 50);
    EXPECT_EQ(kov::ClockMonotonicMs(), start + 200) << "each call returns when its tone has ended";
}

TEST(PlatformBeep, KeepsOnlyTheLastTones) {
    kov::ScopedManualClock clock;
    kov::BeepLogClear();
    for (int i = 0; i < static_cast<int>(kov::kBeepLogSize) + 10; ++i) kov::Beep(i, 1);
    std::vector<kov::BeepTone> log = kov::BeepLogGet();
    ASSERT_EQ(log.size(), kov::kBeepLogSize);
    // 266 tones were played with i as the frequency, so 0 to 9 have been dropped.
    EXPECT_EQ(log.front().frequencyHz, 10);
    kov::BeepLogClear();
    EXPECT_TRUE(kov::BeepLogGet().empty());
}

}  // namespace
